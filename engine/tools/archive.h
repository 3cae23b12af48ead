#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>

namespace Vantrel {

// An archive that cannot be read: corrupt, truncated, encrypted or of a format
// that is not accepted.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An archive whose files would hold more bytes than the caller allows.
class ArchiveTooLarge : public ArchiveError {
public:
    using ArchiveError::ArchiveError;
};

// Reading and unpacking the ZIP and tar archives that the tools are published
// in. Only ZIP and tar (plain, gzip, bzip2, xz) are read: other formats that
// libarchive knows can name files outside the archive.
//
// Every operation is synchronous and blocking: run it on a thread-pool thread.
class Archive {
public:
    // Far more entries than any tool's or this program's release holds.
    static constexpr qint64 MaxEntries = 100000;

    // The entry path made relative and clean ("a/./b//c/" gives "a/b/c"), or
    // none when it is absolute or climbs out with "..". The empty text names
    // the top folder itself.
    static std::optional<QString> SafeRelativePath(const QString& entryPath);

    // Unpacks every entry into destination, an existing folder, overwriting
    // files of the same name and keeping the permission bits (without set-id
    // bits). Names are the entries' bytes, UTF-8 or not. An entry that would
    // land outside destination (an absolute path, "..", a link that points
    // out, a path through a link) fails as an input/output error,
    // std::system_error with EIO whose text names the entry; so do a link with
    // no target, a hard link through a link, and a folder in which, once
    // unpacked, any link resolves outside it, through other links or not, or
    // leads into a loop of links or through more links than the kernel
    // follows, and a hard link to itself, each with its own text. Other
    // file-system failures are std::system_error with their errno, naming the
    // entry; an unreadable or damaged archive is ArchiveError (a ZIP entry
    // whose data is shorter than it says is damaged). Devices, pipes and
    // sockets are skipped.
    // Unpacking stops with ArchiveTooLarge before what it makes would take
    // more than maxBytes: the files' sizes (holes of sparse files included),
    // and for each entry and each folder made on the way, its name, its link
    // text and a block. It stops with ArchiveError, naming the archive,
    // before it makes more than maxEntries of them or more links than are
    // checked; when checking the links, or walking to the entries' folders,
    // would cost more than it may, it fails so too, and everything the unpack
    // made goes.
    // Whatever stops an unpack, no link left in destination leads out of it:
    // every link that does, or loops, goes, and so does what cannot be judged
    // (a link that cannot be followed, a folder that cannot be read), with an
    // error that names it; when even that cannot be done, everything the
    // unpack made goes. The other entries stay where they were unpacked.
    static void Unpack(const QString& archivePath, const QString& destination,
                       qint64 maxBytes = std::numeric_limits<qint64>::max(), qint64 maxEntries = MaxEntries);

    enum class EntryKind { File, Symlink, Hardlink };
    struct Entry {
        QString Path;  // as stored in the archive
        EntryKind Kind;
        QByteArray Content;  // a file's bytes, a link's target text
        bool operator==(const Entry&) const = default;
    };

    // Reads the archive's files, symbolic and hard links into memory one at a
    // time and hands each to visit; folders are not reported. A file larger
    // than maxEntryBytes fails as ArchiveError.
    static void ForEachEntry(const QString& archivePath, const std::function<void(const Entry&)>& visit,
                             qint64 maxEntryBytes = qint64(256) << 20);
};

}  // namespace Vantrel
