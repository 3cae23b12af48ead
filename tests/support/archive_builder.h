#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace Vantrel::Testing {

// One entry of an archive a test builds, hostile ones included.
struct ArchiveItem {
    enum Kind { File, Folder, Symlink, Hardlink };
    QString Path;
    QByteArray Content;  // a file's bytes
    Kind Type = File;
    int Mode = 0644;
    QString Link;  // the target of a link
    // A file's size past Content, declared but never written: a hole in tar,
    // a size that the data does not have in ZIP.
    qint64 Hole = 0;
    // When set, the entry's name or a link's target as these bytes, text or
    // not, in place of Path or Link.
    QByteArray PathBytes = {};
    QByteArray LinkBytes = {};
};

inline ArchiveItem Executable(const QString& path, const QByteArray& content) {
    return {path, content, ArchiveItem::File, 0755, {}};
}

enum class ArchiveFormat { Zip, Tar, TarXz };

// Writes an archive of the items, in order; tar is pax.
QString WriteArchive(const QString& path, const QList<ArchiveItem>& items, ArchiveFormat format);

// A ZIP, or with tar true a plain tar.
inline QString WriteArchive(const QString& path, const QList<ArchiveItem>& items, bool tar = false) {
    return WriteArchive(path, items, tar ? ArchiveFormat::Tar : ArchiveFormat::Zip);
}

}  // namespace Vantrel::Testing
