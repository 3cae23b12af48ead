#pragma once

#include <mutex>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>

#include "core/mode.h"

namespace Vantrel {

// Which links were saved, in which mode and where, across runs; kept in "history.json".
// Safe to use from any thread.
class DownloadHistory {
public:
    struct Entry {
        // One link under which the download is known.
        QString Key;
        Vantrel::Mode Mode = Vantrel::Mode::Video;
        QString Path;
        // Local time with its offset.
        QDateTime Date;

        bool operator==(const Entry&) const = default;
    };

    // Without a path, "history.json" in the engine's data folder. An unreadable or invalid
    // file counts as an empty history; nothing of it is lost: an invalid file is moved aside
    // to "history.json.bad" before the first write, and nothing is written while the file is
    // there but cannot be read (once it can, its entries come back before this run's).
    explicit DownloadHistory(std::optional<QString> path = std::nullopt);

    // The newest entry's file for any of the keys in this mode, when that file still exists.
    std::optional<QString> SavedFile(const QList<QString>& keys, Vantrel::Mode mode) const;

    // Records one entry per key and rewrites the file. A file that can't be written leaves the
    // change in memory only.
    void Record(const QList<QString>& keys, Vantrel::Mode mode, const QString& path);

    QString FilePath() const { return path_; }
    QList<Entry> Entries() const;

private:
    // Whether the file may be written now; moves an invalid file aside first.
    bool MayWrite();

    QString path_;
    mutable std::mutex lock_;
    QList<Entry> entries_;
    // Each entry's JSON text once written (empty until then), in step with entries_.
    QList<QByteArray> encoded_;
    bool undecodable_ = false;
    bool unreadable_ = false;
};

}  // namespace Vantrel
