#include "download/download_history.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "core/data_layout.h"
#include "core/engine_json.h"
#include "core/files.h"

namespace Vantrel {

namespace {

constexpr qsizetype PruneAbove = 5000;

// The local time fixed to its current offset: writing a local-time value asks the time zone
// database on every conversion, which dominates rewriting a long history.
QDateTime Now() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc());
}

bool FileExists(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// What the file held when it was read: entries, nothing (a missing or empty
// file, or null), content that does not decode, or a file that is there but
// cannot be read.
enum class Found { Entries, Nothing, Undecodable, Unreadable };

struct Loaded {
    Found What = Found::Nothing;
    QList<DownloadHistory::Entry> Entries;
};

Loaded Load(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT || errno == ENOTDIR ? Found::Nothing : Found::Unreadable, {}};
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return {Found::Unreadable, {}};
        }
        if (got == 0) break;
        bytes.append(buffer, qsizetype(got));
    }
    ::close(fd);
    if (bytes.isEmpty()) return {};
    QList<DownloadHistory::Entry> entries;
    try {
        const EngineJson::Json document = EngineJson::Parse(bytes);
        if (document.is_null()) return {};
        if (!document.is_array()) return {Found::Undecodable, {}};
        entries.reserve(qsizetype(document.size()));
        for (const EngineJson::Json& value : document) {
            const EngineJson::ObjectReader reader(value);
            DownloadHistory::Entry entry;
            // A missing date reads as the earliest moment, which still writes back.
            entry.Date = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
            std::optional<QString> key;
            std::optional<QString> entryPath;
            reader.Read("key", key);
            reader.Read("mode", entry.Mode);
            reader.Read("path", entryPath);
            reader.Read("date", entry.Date);
            entry.Key = key.value_or(QString());
            entry.Path = entryPath.value_or(QString());
            entries.append(entry);
        }
    } catch (const EngineJson::JsonError&) {
        return {Found::Undecodable, {}};
    } catch (const nlohmann::json::exception&) {
        return {Found::Undecodable, {}};
    }
    return {Found::Entries, std::move(entries)};
}

QByteArray Encode(const DownloadHistory::Entry& entry) {
    EngineJson::Json object = EngineJson::Json::object();
    object["key"] = EngineJson::ToJson(entry.Key);
    object["mode"] = EngineJson::ToJson(entry.Mode);
    object["path"] = EngineJson::ToJson(entry.Path);
    object["date"] = EngineJson::ToJson(entry.Date);
    return EngineJson::Serialize(object);
}

// The compact array is its compact elements joined by commas, so each entry is encoded once.
QByteArray Serialize(const QList<DownloadHistory::Entry>& entries, QList<QByteArray>& encoded) {
    qsizetype size = 2;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (encoded[i].isEmpty()) encoded[i] = Encode(entries[i]);
        size += encoded[i].size() + 1;
    }
    QByteArray bytes;
    bytes.reserve(size);
    bytes += '[';
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (i) bytes += ',';
        bytes += encoded[i];
    }
    bytes += ']';
    return bytes;
}

}  // namespace

DownloadHistory::DownloadHistory(std::optional<QString> path)
    : path_(path ? *path : DataLayout::History(DataLayout::Root(std::nullopt))) {
    Loaded loaded = Load(path_);
    entries_ = std::move(loaded.Entries);
    undecodable_ = loaded.What == Found::Undecodable;
    unreadable_ = loaded.What == Found::Unreadable;
}

bool DownloadHistory::MayWrite() {
    if (unreadable_) {
        // Read again: what the file holds now comes first, this run's entries after it.
        Loaded loaded = Load(path_);
        if (loaded.What == Found::Unreadable) return false;
        unreadable_ = false;
        undecodable_ = loaded.What == Found::Undecodable;
        if (!loaded.Entries.isEmpty()) {
            QList<Entry> merged;
            for (Entry& entry : loaded.Entries) {
                bool replaced = false;
                for (const Entry& recorded : entries_)
                    if (recorded.Mode == entry.Mode && recorded.Key == entry.Key) replaced = true;
                if (!replaced) merged.append(std::move(entry));
            }
            merged.append(entries_);
            entries_ = std::move(merged);
            encoded_ = QList<QByteArray>(entries_.size());
        }
    }
    if (undecodable_) {
        // Kept aside, replacing an older one, before anything is written over it.
        const QByteArray file = QFile::encodeName(path_);
        const QByteArray aside = QFile::encodeName(path_ + QStringLiteral(".bad"));
        if (std::rename(file.constData(), aside.constData()) != 0 && errno != ENOENT) return false;
        undecodable_ = false;
    }
    return true;
}

std::optional<QString> DownloadHistory::SavedFile(const QList<QString>& keys, Vantrel::Mode mode) const {
    const std::lock_guard guard(lock_);
    for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
        const Entry& entry = entries_[i];
        if (entry.Mode != mode || !keys.contains(entry.Key)) continue;
        if (FileExists(entry.Path)) return entry.Path;
    }
    return std::nullopt;
}

void DownloadHistory::Record(const QList<QString>& keys, Vantrel::Mode mode, const QString& path) {
    const std::lock_guard guard(lock_);
    encoded_.resize(entries_.size());
    // Drops entries in one pass, keeping the encoded texts in step.
    const auto removeWhere = [this](const auto& drop) {
        qsizetype kept = 0;
        for (qsizetype i = 0; i < entries_.size(); ++i) {
            if (drop(entries_[i])) continue;
            if (kept != i) {
                entries_[kept] = std::move(entries_[i]);
                encoded_[kept] = std::move(encoded_[i]);
            }
            ++kept;
        }
        entries_.resize(kept);
        encoded_.resize(kept);
    };
    removeWhere([&](const Entry& entry) { return entry.Mode == mode && keys.contains(entry.Key); });
    for (const QString& key : keys) {
        entries_.append(Entry{key, mode, path, Now()});
        encoded_.append(QByteArray());
    }
    if (!MayWrite()) return;
    if (entries_.size() > PruneAbove) removeWhere([](const Entry& entry) { return !FileExists(entry.Path); });
    // A failed write leaves the file as it was, and the change in memory.
    Files::ReplaceFile(path_, Serialize(entries_, encoded_));
}

QList<DownloadHistory::Entry> DownloadHistory::Entries() const {
    const std::lock_guard guard(lock_);
    return entries_;
}

}  // namespace Vantrel
