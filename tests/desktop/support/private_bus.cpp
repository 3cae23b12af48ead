#include "desktop/support/private_bus.h"

#include <chrono>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "support/test_support.h"

namespace Tarvio::Testing {

PrivateBus::PrivateBus() {
    bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    bus_.waitForReadyRead(30000);
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
}

PrivateBus::~PrivateBus() {
    if (mock_.state() != QProcess::NotRunning) {
        mock_.kill();
        mock_.waitForFinished();
    }
    bus_.kill();
    bus_.waitForFinished();
}

bool PrivateBus::StartMock(const QString& service, const QString& path, const QString& interface,
                           const QString& log) {
    mock_.start("/usr/bin/python3", {"-m", "dbusmock", "-l", log, service, path, interface});
    QDBusConnection bus = QDBusConnection::sessionBus();
    return Vantrel::Testing::WaitUntil([&] { return bus.interface()->isServiceRegistered(service).value(); },
                                       std::chrono::seconds(30));
}

}  // namespace Tarvio::Testing
