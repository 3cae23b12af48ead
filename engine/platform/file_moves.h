#pragma once

#include <cstddef>

#include <QString>

namespace Vantrel::Platform {

// How MoveFileWithoutReplacing begins; later methods are the fallbacks of
// file systems that refuse the earlier ones. Tests start further down.
enum class MoveMethod {
    Rename,   // renameat2 with RENAME_NOREPLACE
    Link,     // link, then unlink the source
    Reserve,  // create the target exclusively, then rename over it
};

// Moves a file (a rename on one file system) and never replaces an existing
// target. Returns 0 or the errno; EEXIST means the target exists, EXDEV that
// the two paths are on different file systems.
int MoveFileWithoutReplacing(const QString& from, const QString& to, MoveMethod first = MoveMethod::Rename);

// Copies a file's content, permission bits and times into a new file; fails
// with EEXIST when the target exists. The target is flushed to the disk
// before success is reported. Returns 0 or the errno; a failed copy may
// leave a part of the target behind for the caller to remove.
int CopyFileWithoutReplacing(const QString& from, const QString& to);

// Writes all of data, through interruptions and short writes. Returns 0 or the errno.
int WriteAll(int fd, const char* data, std::size_t size) noexcept;

// Creates the file exclusively, closes and deletes it at once. Returns 0 or the errno.
int ProbeNewFile(const QString& path);

// The operating system's text for an errno.
QString ErrorText(int error);

}  // namespace Vantrel::Platform
