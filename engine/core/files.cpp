#include "core/files.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRandomGenerator>

#include "platform/file_moves.h"

namespace Vantrel {

namespace {

constexpr int kAttempts = 10;
constexpr auto kPause = std::chrono::milliseconds(100);

std::filesystem::path ToPath(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(0))) throw std::invalid_argument("The path is not valid.");
    return std::filesystem::path(path.toStdString());
}

bool IsRealDirectory(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the process still runs; one that may not be signalled does.
bool Runs(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The process that made "<name>.<pid>-<random>.tmp", 0 for the old fixed
// "<name>.tmp", or -1 when the entry is no temporary of the file's.
pid_t MakerOf(const std::string& entry, const std::string& name) {
    const std::string prefix = name + ".", suffix = ".tmp";
    if (entry.size() < prefix.size() + suffix.size() - 1 || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    if (entry == name + suffix) return 0;
    const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9 || dash + 1 == middle.size()) return -1;
    pid_t pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (middle[i] < '0' || middle[i] > '9') return -1;
        pid = pid * 10 + (middle[i] - '0');
    }
    return pid;
}

// Removes what earlier saves of the file left in the folder, never one that a
// running process (this one included) may still be writing.
void RemoveLeftovers(const std::filesystem::path& folder, const std::string& name) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    const int at = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t maker = MakerOf(entry->d_name, name);
        if (maker < 0 || (maker > 0 && (maker == ::getpid() || Runs(maker)))) continue;
        struct stat info {};
        if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
            ::unlinkat(at, entry->d_name, 0);
    }
    ::closedir(listing);
}

// A new file of its own in the folder, or -1 with errno set.
int CreateTemporary(const std::filesystem::path& target, mode_t mode, std::string& created) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString unique = QString::number(::getpid()) + u'-' +
                               QString::number(QRandomGenerator::system()->generate64(), 36);
        created = target.string() + "." + unique.toStdString() + ".tmp";
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

void Files::TryDeleteDirectory(const QString& path) {
    const auto target = ToPath(path);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) return;
        if (S_ISLNK(info.st_mode)) {
            // A link to a folder: remove the link, never what it points to.
            struct stat pointed {};
            if (::stat(target.c_str(), &pointed) != 0 || !S_ISDIR(pointed.st_mode)) return;
            if (::unlink(target.c_str()) == 0 || errno == ENOENT) return;
        } else {
            if (!S_ISDIR(info.st_mode)) return;
            std::error_code error;
            std::filesystem::remove_all(target, error);
            if (!error || !IsRealDirectory(target)) return;
        }
        if (attempt < kAttempts) std::this_thread::sleep_for(kPause);
    }
}

void Files::TryDeleteFile(const QString& path) {
    const auto target = ToPath(path);
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
    ::unlink(target.c_str());
}

void Files::MoveDirectory(const QString& source, const QString& destination) {
    const auto from = ToPath(source);
    const auto to = ToPath(destination);
    for (int attempt = 1;; ++attempt) {
        const int error = RenameNoReplace(source, destination);
        if (error == 0) return;
        if (attempt == kAttempts)
            throw std::filesystem::filesystem_error("Cannot move the folder", from, to,
                                                    std::error_code(error, std::generic_category()));
        std::this_thread::sleep_for(kPause);
    }
}

int Files::RenameNoReplace(const QString& source, const QString& destination) {
    const auto from = ToPath(source);
    const auto to = ToPath(destination);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // The file system refuses the flag: check, then rename (folders cannot be hard-linked).
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Files::ReplaceFile(const QString& path, const QByteArray& bytes) {
    const auto target = ToPath(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return made.value();
    RemoveLeftovers(folder, target.filename().string());

    struct stat old {};
    const bool replacing = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // Private until it has the old file's owner and permissions.
    std::string temporary;
    const int fd = CreateTemporary(target, replacing ? 0600 : 0666, temporary);
    if (fd < 0) return errno;
    int error = 0;
    if (replacing) {
        // Only root may give a file away; anyone else is refused and keeps it as their own.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            error = errno;
        if (error == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
    }
    if (error == 0) error = Platform::WriteAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace Vantrel
