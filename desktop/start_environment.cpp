#include "start_environment.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "app_model.h"
#include "core/data_layout.h"
#include "core/spawned_process.h"
#include "platform/known_folders.h"
#include "start_problem.h"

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
// a socket of this user's in a runtime folder that is.
bool HasUserBus() {
    const QString runtime = Vantrel::Platform::RuntimeFolder();
    if (runtime.isEmpty()) return false;
    const QByteArray socket = QFile::encodeName(runtime) + "/bus";
    struct stat status {};
    return ::lstat(socket.constData(), &status) == 0 && status.st_uid == ::getuid() && S_ISSOCK(status.st_mode);
}

}  // namespace

bool PrepareEnvironment(int& argc, char** argv) {
    const std::optional<QString> problem = SettleEnvironment();
    if (!problem) return true;
    TellStartProblem(argc, argv, *problem);
    return false;
}

std::optional<QString> SettleEnvironment() {
    // Qt reads HOME for every standard folder, and without it takes the file system's root; a
    // relative one it takes from the working folder.
    if (qEnvironmentVariableIsEmpty("HOME") || !qgetenv("HOME").startsWith('/')) {
        const std::optional<QByteArray> home = Vantrel::Platform::AccountHome();
        if (!home)
            return QStringLiteral("Tarvio can't find your home folder: HOME isn't set and the account has none.");
        qputenv("HOME", *home);
    }
    if (!Vantrel::Platform::DecodeFileName(qgetenv("HOME"))) return Unnamable("HOME");
    if (const QByteArray root = AppModel::ReadRootSetting(); !root.isEmpty() && !Vantrel::Platform::DecodeFileName(root))
        return Unnamable("TRV_ROOT");
    // Qt takes the XDG folders as they are: a relative one from the working folder, and one
    // whose name isn't UTF-8 as another folder, named with U+FFFD. Without them it uses the
    // folders in HOME. A runtime folder that isn't this user's alone is another user's to fill
    // (Qt then takes one of its own in the temporary folder, and checks it).
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::optional<QString> folder = Vantrel::Platform::DecodeFileName(qgetenv(variable));
        if (!folder || (!folder->isEmpty() && !folder->startsWith(u'/')))
            Vantrel::UnsetForThisProcessOnly(variable);
    }
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && Vantrel::Platform::RuntimeFolder().isEmpty())
        Vantrel::UnsetForThisProcessOnly("XDG_RUNTIME_DIR");
    // A data folder of its own keeps everything: Qt's caches (shaders, QML) too.
    if (const std::optional<QString> root = AppModel::ReadRoot())
        Vantrel::SetForThisProcessOnly(
            "XDG_CACHE_HOME", QFile::encodeName(QFileInfo(Vantrel::DataLayout::Cache(*root)).absoluteFilePath()));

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
