/*
 * Loads and saves the user's settings as a JSON object. Load reads the settings file for a folder
 * and keeps the defaults when the file can't be read or decoded. Encode writes the fields back
 * under the same keys, and Save passes those bytes to Files::ReplaceFile at the path Load
 * recorded. A default-constructed object has an empty FilePath, so Save needs an object that came
 * from Load.
 */
#include "app_settings.h"

#include <cstdint>

#include <QDebug>
#include <QDir>
#include <QFile>

#include "core/data_layout.h"
#include "core/engine_json.h"
#include "core/files.h"
#include "platform/file_moves.h"

namespace Tarvio {

namespace {

using Vantrel::EngineJson;
using Json = EngineJson::Json;

std::optional<QList<qint32>> ReadBounds(const Json& value) {
    // A null value means no bounds, which is what Encode writes when WindowBounds is empty. An
    // array of any length is accepted: [10, 20] gives a two-element list, and the caller checks
    // the count.
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) throw EngineJson::JsonError("WindowBounds is not an array.");
    QList<qint32> bounds;
    bounds.reserve(static_cast<qsizetype>(value.size()));
    for (const auto& element : value) bounds.append(EngineJson::Read<std::int32_t>(element));
    return bounds;
}

// The settings the bytes describe; throws JsonError when they are not valid.
AppSettings Decode(const QByteArray& bytes) {
    AppSettings settings;
    const Json document = EngineJson::Parse(bytes);
    // A document that parses to null keeps every default.
    if (document.is_null()) return settings;
    const EngineJson::ObjectReader reader(document);
    reader.Read("Mode", settings.Mode);
    reader.Read("BestQuality", settings.BestQuality);
    reader.Read("VideoFolder", settings.VideoFolder);
    reader.Read("AudioFolder", settings.AudioFolder);
    // The bounds are decoded only when the key is present; a missing key leaves the empty
    // optional.
    if (const Json* bounds = reader.Find("WindowBounds")) settings.WindowBounds = ReadBounds(*bounds);
    return settings;
}

}  // namespace

AppSettings AppSettings::Load(const QString& folder) {
    const QString path = Vantrel::DataLayout::Settings(folder);
    AppSettings settings;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // A read error keeps the defaults, the same as a file that won't open.
        if (file.error() == QFileDevice::NoError) {
            try {
                settings = Decode(bytes);
            } catch (const EngineJson::JsonError&) {
                settings = AppSettings{};
            }
        }
    }
    // The path is set even when loading failed, so a later Save replaces a missing or invalid
    // file.
    settings.FilePath = path;
    return settings;
}

bool AppSettings::Save(QString* reason) const {
    if (FilePath.isEmpty()) return false;
    const int error = Vantrel::Files::ReplaceFile(FilePath, Encode());
    // A nonzero result is an error code; its text goes both to the log and to reason.
    if (error == 0) return true;
    const QString text = Vantrel::Platform::ErrorText(error);
    qWarning().noquote() << QStringLiteral("The settings couldn't be saved to %1: %2")
                                .arg(QDir::toNativeSeparators(FilePath), text);
    if (reason) *reason = text;
    return false;
}

QByteArray AppSettings::Encode() const {
    Json object = Json::object();
    object["Mode"] = EngineJson::ToJson(Mode);
    object["BestQuality"] = EngineJson::ToJson(BestQuality);
    object["VideoFolder"] = EngineJson::ToJson(VideoFolder);
    object["AudioFolder"] = EngineJson::ToJson(AudioFolder);
    if (WindowBounds) {
        Json bounds = Json::array();
        for (const qint32 value : *WindowBounds) bounds.push_back(EngineJson::ToJson(value));
        object["WindowBounds"] = std::move(bounds);
    } else {
        // An explicit null is written instead of leaving the key out, matching ReadBounds' null
        // case.
        object["WindowBounds"] = nullptr;
    }
    return EngineJson::SerializeIndented(object);
}

}  // namespace Tarvio
