#include "startup_hook.h"

#include <QByteArray>
#include <QList>

#include "app_model.h"
#include "app_updater.h"
#include "self_update.h"

namespace Tarvio {

namespace {

// None while another process holds the lock, or when it cannot be taken at all.
std::optional<SelfUpdate::UpdateLock> LockIfFree(const SelfUpdate::Install& install) {
    try {
        return install.TryLock();
    } catch (const SelfUpdate::UpdateError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<QString> StartUp(const SelfUpdate::Install& install, const QString& runningVersion) {
    const std::optional<SelfUpdate::UpdateLock> lock = LockIfFree(install);
    // Another running copy is downloading or unpacking into this install: what
    // lies there is its own, and a later start tidies up.
    if (!lock) return std::nullopt;
    install.RemoveLeftovers(*lock);
    bool applied = false;
    // Not over a copy that runs: its own restart applies the release, or the first start
    // after it ends.
    if (!install.AnyVersionInUse()) {
        try {
            applied = install.ApplyPending(runningVersion, *lock);
        } catch (const SelfUpdate::UpdateError&) {
            // The running version stays; the release is gone, so this happens once.
        }
    }
    install.PruneVersions(runningVersion, *lock);
    if (!applied) return std::nullopt;
    return install.CurrentExecutable();
}

std::optional<QString> RunStartupHook(int argc, char** argv) {
    const std::optional<SelfUpdate::Install> install = SelfUpdate::Install::OfRunningExecutable();
    if (!install) return std::nullopt;
    const QByteArray before = install->CurrentTarget();
    if (const std::optional<QString> executable = StartUp(*install, AppModel::Version())) {
        // As given, before Qt takes its own options out.
        QList<QByteArray> arguments;
        for (int i = 1; i < argc; ++i) arguments.append(QByteArray(argv[i]));
        AppUpdater::ExecProgram(*executable, arguments);
        // Tried, yet it didn't start: this start goes on with the version that runs.
        try {
            install->GiveUpCurrent(before);
        } catch (const SelfUpdate::UpdateError&) {
        }
    }
    return SelfUpdate::Install::MarkRunningVersion();
}

}  // namespace Tarvio
