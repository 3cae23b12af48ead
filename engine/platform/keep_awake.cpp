#include "platform/keep_awake.h"

#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QFutureWatcher>
#include <QtConcurrent>

#include "platform/bus_probe.h"

namespace Vantrel {

namespace {

// A bus answers in a millisecond or so.
constexpr std::chrono::milliseconds kAnswerBound(2500);

struct Inhibitor {
    std::uint32_t flags = KeepAwake::Continuous;
    QString busAddress;
    int generation = 0;
    bool pending = false;
    // Closing the descriptor releases logind's inhibitor.
    std::optional<QDBusUnixFileDescriptor> held;
};

Inhibitor& State() {
    static Inhibitor state;
    return state;
}

bool Wanted() {
    return (State().flags & KeepAwake::SystemRequired) != 0;
}

// The name of the connection to a bus given by UseBus, fresh for each call of it.
QString ConnectionName(int generation) {
    return QStringLiteral("tarvio-keep-awake-%1").arg(generation);
}

QDBusConnection Bus() {
    const Inhibitor& state = State();
    if (state.busAddress.isEmpty()) return QDBusConnection::systemBus();
    return QDBusConnection::connectToBus(state.busAddress, ConnectionName(state.generation));
}

// The system bus as libdbus finds it.
QByteArray SystemBusAddress() {
    const Inhibitor& state = State();
    if (!state.busAddress.isEmpty()) return state.busAddress.toUtf8();
    const QByteArray set = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return set.isEmpty() ? QByteArrayLiteral("unix:path=/var/run/dbus/system_bus_socket") : set;
}

void Call(int generation) {
    Inhibitor& state = State();
    QDBusConnection bus = Bus();
    if (!bus.isConnected()) {
        state.pending = false;
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Tarvio")
         << QStringLiteral("Downloads are running") << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [generation](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         Inhibitor& current = State();
                         if (generation != current.generation) return;
                         current.pending = false;
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
                         // A refusal or a missing logind leaves the system as it is.
                         if (reply.isError() || !reply.value().isValid()) return;
                         // Released while the call was on its way: the descriptor closes here.
                         if (Wanted()) current.held = reply.value();
                     });
}

void Request() {
    Inhibitor& state = State();
    if (state.pending || state.held) return;
    state.pending = true;
    const int generation = state.generation;
    // Connecting waits for the bus's first answers without a limit, on this thread: a bus that
    // hangs is found out beforehand, on another thread, and left alone.
    auto* probe = new QFutureWatcher<bool>();
    QObject::connect(probe, &QFutureWatcher<bool>::finished, probe, [probe, generation] {
        probe->deleteLater();
        Inhibitor& current = State();
        if (generation != current.generation) return;
        if (probe->result())
            current.pending = false;
        else
            Call(generation);
    });
    probe->setFuture(QtConcurrent::run(&Platform::BusIsSilent, SystemBusAddress(), kAnswerBound));
}

void Release() {
    State().held.reset();
}

}  // namespace

std::uint32_t KeepAwake::SetThreadExecutionState(std::uint32_t flags) {
    Inhibitor& state = State();
    const std::uint32_t previous = state.flags;
    state.flags = flags;
    if (Wanted())
        Request();
    else
        Release();
    return previous;
}

void KeepAwake::UseBus(const QString& address) {
    Inhibitor& state = State();
    Release();
    if (!state.busAddress.isEmpty()) QDBusConnection::disconnectFromBus(ConnectionName(state.generation));
    ++state.generation;
    state.pending = false;
    state.busAddress = address;
}

}  // namespace Vantrel
