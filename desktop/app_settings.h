#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "core/mode.h"

namespace Tarvio {

// The user's choices, kept in "settings.json" and written back whole after
// every change. Only touched on the UI thread.
class AppSettings {
public:
    Vantrel::Mode Mode = Vantrel::Mode::Video;
    bool BestQuality = false;
    std::optional<QString> VideoFolder;
    std::optional<QString> AudioFolder;
    // X, Y, Width, Height in physical pixels; its user checks the count.
    std::optional<QList<qint32>> WindowBounds;
    // Where it was loaded from; not part of the file.
    QString FilePath;

    // Never fails: a missing, unreadable or invalid file gives the defaults.
    static AppSettings Load(const QString& folder);

    // Replaces the file whole, keeping its permissions; a kill, or another
    // copy saving at the same moment, leaves the old file or the new. A failure
    // leaves the file as it was, is said as a warning on the log, and gives
    // false (and the error's text in reason); the object keeps its values.
    bool Save(QString* reason = nullptr) const;

    // The file's exact bytes for these settings.
    QByteArray Encode() const;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace Tarvio
