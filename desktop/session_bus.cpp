#include "session_bus.h"

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "core/spawned_process.h"
#include "platform/bus_probe.h"
#include "platform/known_folders.h"

namespace Tarvio {

namespace {

constexpr char kBusAddress[] = "DBUS_SESSION_BUS_ADDRESS";
// No transport has this name: libdbus and GLib fail to connect at once, and launch nothing.
constexpr char kNoBus[] = "disabled:";
// A bus answers a connection in a millisecond or so; a start waits this long at most.
constexpr std::chrono::milliseconds kAnswerBound(2500);

bool silent = false;

// Where libdbus looks when no address is set, as it looks: $XDG_RUNTIME_DIR/bus, when that is
// a socket of this user's in a runtime folder that is this user's alone.
std::optional<QByteArray> UserBus() {
    const QString runtime = Vantrel::Platform::RuntimeFolder();
    if (runtime.isEmpty()) return std::nullopt;
    const QByteArray socket = QFile::encodeName(runtime) + "/bus";
    struct stat status {};
    if (::lstat(socket.constData(), &status) != 0 || status.st_uid != ::getuid() || !S_ISSOCK(status.st_mode))
        return std::nullopt;
    return "unix:path=" + socket.toPercentEncoding("/\\*", "~");
}

}  // namespace

void SettleSessionBus() {
    // Without an address (an empty one counts as none) or a user bus, libdbus launches a
    // session bus at the first call for one (Qt's accessibility bridge makes it). The setting
    // is this process's alone: a restart into an update judges the bus afresh.
    const std::optional<QByteArray> address = SessionBusAddress();
    silent = address && Vantrel::Platform::BusIsSilent(*address, kAnswerBound);
    if (!address || silent) Vantrel::SetForThisProcessOnly(kBusAddress, kNoBus);
}

std::optional<QByteArray> SessionBusAddress() {
    const QByteArray address = qgetenv(kBusAddress);
    if (address == kNoBus) return std::nullopt;
    if (!address.isEmpty()) return address;
    return UserBus();
}

bool HasSessionBus() { return SessionBusAddress().has_value(); }

QString NoSessionBusReason() {
    if (HasSessionBus()) return {};
    return silent ? QStringLiteral("the session bus doesn't answer") : QStringLiteral("there is no session bus");
}

}  // namespace Tarvio
