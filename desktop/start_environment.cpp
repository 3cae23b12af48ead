#include "start_environment.h"

#include <cstdio>

#include <QFile>
#include <QFileInfo>

#include "app_model.h"
#include "core/data_layout.h"
#include "core/spawned_process.h"
#include "platform/known_folders.h"
#include "session_bus.h"
#include "start_problem.h"

namespace Tarvio {

namespace {

QString Unnamable(const char* variable) {
    return QStringLiteral("Tarvio can't use the folder in %1: its name isn't valid UTF-8.")
        .arg(QLatin1String(variable));
}

}  // namespace

bool PrepareEnvironment(int& argc, char** argv) {
    const std::optional<QString> problem = SettleEnvironment();
    if (!problem) return true;
    TellStartProblem(argc, argv, *problem);
    return false;
}

namespace {

// Qt takes the XDG folders as they are: a relative one from the working folder, and one whose
// name isn't UTF-8 as another folder, named with U+FFFD. Without them it uses the folders in
// HOME. A runtime folder that isn't this user's alone is another user's to fill (Qt then takes
// one of its own in the temporary folder, and checks it).
void SettleXdgFolders() {
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::optional<QString> folder = Vantrel::Platform::DecodeFileName(qgetenv(variable));
        if (!folder || (!folder->isEmpty() && !folder->startsWith(u'/')))
            Vantrel::UnsetForThisProcessOnly(variable);
    }
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && Vantrel::Platform::RuntimeFolder().isEmpty())
        Vantrel::UnsetForThisProcessOnly("XDG_RUNTIME_DIR");
}

std::optional<QString> SettleFolders() {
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
    // A data folder of its own keeps everything: Qt's caches (shaders, QML) too.
    if (const std::optional<QString> root = AppModel::ReadRoot())
        Vantrel::SetForThisProcessOnly(
            "XDG_CACHE_HOME", QFile::encodeName(QFileInfo(Vantrel::DataLayout::Cache(*root)).absoluteFilePath()));
    return std::nullopt;
}

}  // namespace

std::optional<QString> SettleEnvironment() {
    SettleXdgFolders();
    const std::optional<QString> problem = SettleFolders();
    // Also when the start ends: the window that says why must not wait on a bus either.
    SettleSessionBus();
    return problem;
}

}  // namespace Tarvio
