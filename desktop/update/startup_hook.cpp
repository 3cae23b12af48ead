#include "startup_hook.h"

#include <QStringList>

#include "app_model.h"
#include "app_updater.h"
#include "self_update.h"

namespace Tarvio {

std::optional<QString> StartUp(const SelfUpdate::Install& install, const QString& runningVersion) {
    bool applied = false;
    try {
        applied = install.ApplyPending(runningVersion);
    } catch (const SelfUpdate::UpdateError&) {
        // The running version stays; the release is gone, so this happens once.
    }
    install.PruneVersions(runningVersion);
    if (!applied) return std::nullopt;
    return install.CurrentExecutable();
}

void RunStartupHook(int argc, char** argv) {
    const std::optional<SelfUpdate::Install> install = SelfUpdate::Install::OfRunningExecutable();
    if (!install) return;
    const std::optional<QString> executable = StartUp(*install, AppModel::Version());
    if (!executable) return;
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    AppUpdater::ExecProgram(*executable, arguments);
}

}  // namespace Tarvio
