/*
 * Moves or copies a file without ever replacing an existing target, and reports 0 or an errno
 * instead of throwing. A move tries renameat2 with RENAME_NOREPLACE first, then a hard link plus
 * unlink, then an exclusively created placeholder that a plain rename overwrites; each step runs
 * only when the one before it was refused as unsupported. A copy opens both files through the
 * Descriptor guard, copies the content with CopyContent, then sets mode and times and syncs the
 * new file.
 */
#include "platform/file_moves.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace Vantrel::Platform {

namespace {

// Errors that mean renameat2 or its flag is refused here; any other errno, such as EEXIST or
// EXDEV, ends the move.
bool Unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Errors taken to mean the file system refuses hard links, which sends the move on to the
// reservation route.
bool NoHardLinks(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK;
}

// Owns one descriptor and closes it when it goes, unless Close already has.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }
    // Gives close's errno, which CopyFileWithoutReplacing returns as its own result.
    int Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

int CopyContent(int in, int out) {
    // copy_file_range is fast on one file system; across them the plain loop runs.
    while (true) {
        // With null offsets both file positions advance, so after a break the read loop resumes
        // where the copied part ended.
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (copied == 0) return 0;
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)
                break;
            return errno;
        }
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (const int error = WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) return error;
    }
}

}  // namespace

int WriteAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write only moves the pointer on; the loop writes the rest.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int MoveFileWithoutReplacing(const QString& from, const QString& to, MoveMethod first) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (first == MoveMethod::Rename) {
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
            return 0;
        if (!Unsupported(errno)) return errno;
        first = MoveMethod::Link;
    }
    if (first == MoveMethod::Link) {
        if (::link(source.constData(), target.constData()) == 0) {
            // The file is in place; a source that stays behind is only a leftover.
            ::unlink(source.constData());
            return 0;
        }
        // EEXIST from link ends the move here, since the target already exists.
        if (!NoHardLinks(errno)) return errno;
    }
    // The exclusive create decides the race; the rename then only replaces our own empty file.
    const int reservation = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (reservation < 0) return errno;
    ::close(reservation);
    if (::rename(source.constData(), target.constData()) == 0) return 0;
    // Saved before unlink can overwrite errno; the placeholder is removed so that a failed move
    // leaves no empty target.
    const int error = errno;
    ::unlink(target.constData());
    return error;
}

int CopyFileWithoutReplacing(const QString& from, const QString& to) {
    Descriptor in(::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) return errno;
    struct stat info {};
    if (::fstat(in.Get(), &info) != 0) return errno;
    Descriptor out(::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.Get() < 0) return errno;
    if (const int error = CopyContent(in.Get(), out.Get())) return error;
    // Some file systems (FAT, exFAT) have no permission bits or times to set: not an error.
    ::fchmod(out.Get(), info.st_mode & 0777);
    // futimens takes access time first, then modification time.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out.Get(), times);
    // EINVAL and EROFS are read as a file that cannot be synced, not as a failed copy.
    if (::fsync(out.Get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return out.Close();
}

// Checks that a new file can be made at this path, leaving nothing behind on success.
int ProbeNewFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(name.constData());
    return 0;
}

QString ErrorText(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

}  // namespace Vantrel::Platform
