#include "core/files.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace Vantrel
