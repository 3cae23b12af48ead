#include "start_environment.h"

#include <cstdio>

#include "app_model.h"
#include "platform/known_folders.h"
#include "session_bus.h"

namespace Tarvio {

namespace {

QString Unnamable(const char* variable) {
    return QStringLiteral("Tarvio can't use the folder in %1: its name isn't valid UTF-8.")
        .arg(QLatin1String(variable));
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

    SettleSessionBus();
    return std::nullopt;
}

}  // namespace Tarvio
