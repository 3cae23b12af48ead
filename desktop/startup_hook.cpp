#include "startup_hook.h"

#include <QStringList>

#include "app_updater.h"
#include "self_update.h"

namespace Tarvio {

void RunStartupHook(int argc, char** argv) {
    const std::optional<SelfUpdate::Install> install = SelfUpdate::Install::OfRunningExecutable();
    if (!install || !install->Pending()) return;
    try {
        install->ApplyPending();
    } catch (const SelfUpdate::UpdateError&) {
        // The running version stays; the marker is gone, so this happens once.
        return;
    }
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    AppUpdater::ExecProgram(install->CurrentExecutable(), arguments);
}

}  // namespace Tarvio
