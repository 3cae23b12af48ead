#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace Tarvio::Testing {

// A session bus of the test's own (its address goes into DBUS_SESSION_BUS_ADDRESS) that starts
// no service by itself, so that no real desktop service is asked. Qt connects to the session
// bus once per process, so a test that uses it through Qt runs in a process of its own.
class PrivateBus {
public:
    PrivateBus();
    // One that listens at `socket`, as a user bus does at $XDG_RUNTIME_DIR/bus; it is not made
    // this process's session bus.
    explicit PrivateBus(const QString& socket);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the bus did not start; Errors() then says why.
    QString Address() const { return address_; }
    QString Errors() const;
    qint64 Pid() const { return bus_.processId(); }

    // Starts python3-dbusmock as `service` with one object at `path` of `interface`, logging
    // its calls into `log`; true once the service is on the bus. Methods are added through
    // the mock's own interface ("org.freedesktop.DBus.Mock").
    bool StartMock(const QString& service, const QString& path, const QString& interface, const QString& log);

private:
    void Start(const QString& listen);

    QTemporaryDir dir_;
    QProcess bus_;
    QProcess mock_;
    QString address_;
};

}  // namespace Tarvio::Testing
