/*
 * Runs a dbus-daemon child process from a config written into a temporary folder, reads the
 * address it prints as its first output line, and kills it on destruction. The default constructor
 * also exports that address as the session bus. StartMock launches python3-dbusmock on the session
 * bus and waits until its service name is registered.
 */
#include "desktop/support/private_bus.h"

#include <chrono>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "support/test_support.h"

namespace Tarvio::Testing {

PrivateBus::PrivateBus() {
    Start("unix:dir=" + dir_.path());
    // An empty address means the daemon did not start, and the environment is then left unchanged.
    if (!address_.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
}

PrivateBus::PrivateBus(const QString& socket) { Start("unix:path=" + socket); }

void PrivateBus::Start(const QString& listen) {
    // A session bus without service folders: nothing is started on demand.
    // clang-format off
    const QByteArray config = "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>" + listen.toUtf8() + "</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n";
    // clang-format on
    const QString file = Vantrel::Testing::WriteFile(dir_.filePath("bus.conf"), config);
    bus_.setStandardErrorFile(dir_.filePath("bus.err"));
    // --print-address=1 sends the address to standard output, where the wait below reads it as one
    // line; standard error goes to bus.err for Errors().
    bus_.start("dbus-daemon", {"--config-file=" + file, "--nofork", "--nopidfile", "--print-address=1"});
    // The wait also ends when the daemon exits, so a failed start yields an empty address without
    // waiting the full 60 seconds.
    Vantrel::Testing::WaitUntil([&] { return bus_.canReadLine() || bus_.state() == QProcess::NotRunning; },
                                std::chrono::seconds(60));
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
}

QString PrivateBus::Errors() const {
    return QString::fromUtf8(Vantrel::Testing::ReadFile(dir_.filePath("bus.err")));
}

PrivateBus::~PrivateBus() {
    // The mock is stopped before the bus it is connected to.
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
