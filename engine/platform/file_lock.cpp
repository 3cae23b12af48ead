#include "platform/file_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace Vantrel::Platform {

FileLock::FileLock(FileLock&& other) noexcept
    : outcome_(other.outcome_), error_(other.error_), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Close();
        outcome_ = other.outcome_;
        error_ = other.error_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { Close(); }

void FileLock::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileLock FileLock::Try(const QString& path, Kind kind, bool create, Access access) {
    const QByteArray name = QFile::encodeName(path);
    // Read access is enough for an flock, and lets a lock made by another user serve too.
    // Non-blocking, so that a pipe planted there cannot hold the open. Made for this user
    // alone: anyone who can open it can hold it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    const int fd = ::open(name.constData(), flags, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (::lstat(name.constData(), &info) != 0) return FileLock(Outcome::Missing, error);
        if (S_ISLNK(info.st_mode)) return FileLock(Outcome::Unusable, ELOOP);
        if (S_ISDIR(info.st_mode)) return FileLock(Outcome::Unusable, EISDIR);
        if (!S_ISREG(info.st_mode)) return FileLock(Outcome::Unusable, ENODEV);
        return FileLock(Outcome::Unusable, error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileLock(Outcome::Unusable, S_ISDIR(info.st_mode) ? EISDIR : ENODEV);
    }
    const bool own = info.st_uid == ::geteuid();
    if (access == Access::Owner && !own) {
        ::close(fd);
        return FileLock(Outcome::Unusable, EPERM);
    }
    // One that earlier versions made open to all is this user's alone from now on.
    if (own && (create || access == Access::Owner) && (info.st_mode & 077) != 0) ::fchmod(fd, info.st_mode & 0700);
    return TryDescriptor(fd, kind);
}

namespace {

int Operation(FileLock::Kind kind) { return kind == FileLock::Kind::Shared ? LOCK_SH : LOCK_EX; }

}  // namespace

FileLock FileLock::TryDescriptor(int descriptor, Kind kind) {
    FileLock lock(Outcome::Taken, 0, descriptor);
    if (::flock(descriptor, Operation(kind) | LOCK_NB) == 0) return lock;
    const int error = errno;
    lock.Close();
    lock.error_ = error;
    lock.outcome_ = error == EWOULDBLOCK ? Outcome::Busy : Outcome::Unsupported;
    return lock;
}

void FileLock::KeepAcrossExec(bool keep) const {
    if (fd_ < 0) return;
    const int flags = ::fcntl(fd_, F_GETFD);
    if (flags >= 0) ::fcntl(fd_, F_SETFD, keep ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC));
}

bool FileLock::IsLinked() const {
    struct stat info {};
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink > 0;
}

}  // namespace Vantrel::Platform
