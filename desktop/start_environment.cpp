#include "start_environment.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "app_model.h"
#include "core/spawned_process.h"
#include "platform/known_folders.h"

namespace Tarvio {

namespace {

constexpr char kBusAddress[] = "DBUS_SESSION_BUS_ADDRESS";
// No transport has this name: libdbus and GLib fail to connect at once, and launch nothing.
constexpr char kNoBus[] = "disabled:";

QString Unnamable(const char* variable) {
    return QStringLiteral("Tarvio can't use the folder in %1: its name isn't valid UTF-8.")
        .arg(QLatin1String(variable));
}

// Where libdbus looks when no address is set, as it looks: $XDG_RUNTIME_DIR/bus, when that is
// a socket of this user's.
bool HasUserBus() {
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return false;
    const QByteArray socket = qgetenv("XDG_RUNTIME_DIR") + "/bus";
    struct stat status {};
    return ::lstat(socket.constData(), &status) == 0 && status.st_uid == ::getuid() && S_ISSOCK(status.st_mode);
}

}  // namespace

bool PrepareEnvironment() {
    const std::optional<QString> problem = SettleEnvironment();
    if (!problem) return true;
    std::fputs((*problem + u'\n').toUtf8().constData(), stderr);
    return false;
}

std::optional<QString> SettleEnvironment() {
    // Qt reads HOME for every standard folder, and without it takes the file system's root.
    if (qEnvironmentVariableIsEmpty("HOME")) {
        const std::optional<QByteArray> home = Vantrel::Platform::AccountHome();
        if (!home)
            return QStringLiteral("Tarvio can't find your home folder: HOME isn't set and the account has none.");
        qputenv("HOME", *home);
    }
    if (!Vantrel::Platform::DecodeFileName(qgetenv("HOME"))) return Unnamable("HOME");
    if (const QByteArray root = AppModel::ReadRootSetting(); !root.isEmpty() && !Vantrel::Platform::DecodeFileName(root))
        return Unnamable("TRV_ROOT");

    // Without an address (an empty one counts as none) or a user bus, libdbus launches a
    // session bus at the first call for one (Qt's accessibility bridge makes it), and that bus
    // outlives us. The tools we start go without the address, as they came. A restart into an
    // update finds it set already.
    if ((qEnvironmentVariableIsEmpty(kBusAddress) && !HasUserBus()) || qgetenv(kBusAddress) == kNoBus)
        Vantrel::SetForThisProcessOnly(kBusAddress, kNoBus);
    return std::nullopt;
}

bool HasSessionBus() {
    const QByteArray address = qgetenv(kBusAddress);
    return !address.isEmpty() && address != kNoBus;
}

}  // namespace Tarvio
