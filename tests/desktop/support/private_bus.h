#pragma once

#include <QProcess>
#include <QString>

namespace Tarvio::Testing {

// A session bus of the test's own (its address goes into DBUS_SESSION_BUS_ADDRESS), so that
// no real desktop service is asked. Qt connects to the session bus once per process, so a
// test that uses one runs in a process of its own.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    QString Address() const { return address_; }

    // Starts python3-dbusmock as `service` with one object at `path` of `interface`, logging
    // its calls into `log`; true once the service is on the bus. Methods are added through
    // the mock's own interface ("org.freedesktop.DBus.Mock").
    bool StartMock(const QString& service, const QString& path, const QString& interface, const QString& log);

private:
    QProcess bus_;
    QProcess mock_;
    QString address_;
};

}  // namespace Tarvio::Testing
