#include "download/download_history.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/data_layout.h"
#include "core/engine_json.h"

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

QList<DownloadHistory::Entry> Load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    QList<DownloadHistory::Entry> entries;
    try {
        const EngineJson::Json document = EngineJson::Parse(bytes);
        if (document.is_null()) return {};
        if (!document.is_array()) return {};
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
        return {};
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return entries;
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

// Writes through "<path>.tmp" and renames it over the file, so a failed write leaves the
// previous file whole.
void Rewrite(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) return;
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written) return;
    std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData());
}

}  // namespace

DownloadHistory::DownloadHistory(std::optional<QString> path)
    : path_(path ? *path : DataLayout::History(DataLayout::Root(std::nullopt))),
      entries_(Load(path_)) {}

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
    if (entries_.size() > PruneAbove) removeWhere([](const Entry& entry) { return !FileExists(entry.Path); });
    Rewrite(path_, Serialize(entries_, encoded_));
}

QList<DownloadHistory::Entry> DownloadHistory::Entries() const {
    const std::lock_guard guard(lock_);
    return entries_;
}

}  // namespace Vantrel
