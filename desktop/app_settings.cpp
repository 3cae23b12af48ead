#include "app_settings.h"

namespace Tarvio {

AppSettings AppSettings::Load(const QString& folder) {
    AppSettings settings;
    settings.FilePath = folder + QStringLiteral("/settings.json");
    return settings;
}

void AppSettings::Save() const {}

QByteArray AppSettings::Encode() const {
    return {};
}

}  // namespace Tarvio
