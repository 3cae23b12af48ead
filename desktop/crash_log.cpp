#include "crash_log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "core/detached.h"

namespace Tarvio {
namespace {

// Everything the crash path needs is made at install time: when it runs, the
// heap may be the very thing that failed.
std::string& LogFile() {
    static std::string file;
    return file;
}
std::terminate_handler previousTerminate = nullptr;
// One entry per crash: the detached-coroutine handler writes it and then
// terminates, and the terminate handler must not write it again.
std::atomic<bool> entryWritten{false};

void Put(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= size_t(written);
    }
}
void Put(int fd, const char* text) { Put(fd, text, std::strlen(text)); }

// Makes every missing folder above the file; false when one cannot be made.
bool MakeFolders(const std::string& file) {
    char path[4096];
    if (file.size() >= sizeof(path)) return false;
    std::memcpy(path, file.c_str(), file.size() + 1);
    char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) return true;
    *slash = '\0';
    for (char* p = path + 1;; ++p) {
        const bool end = *p == '\0';
        if (*p == '/' || end) {
            const char kept = *p;
            *p = '\0';
            if (::mkdir(path, 0777) != 0 && errno != EEXIST) return false;
            *p = kept;
        }
        if (end) break;
    }
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The exception's type, message and stack, each line ended; called while it
// is being handled. False when there is no exception.
bool PutException(int fd) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return false;
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    Put(fd, readable && status == 0 ? readable : type->name());
    std::free(readable);
    try {
        throw;
    } catch (const std::exception& error) {
        Put(fd, ": ");
        Put(fd, error.what());
    } catch (...) {
    }
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    Put(fd, "\n");
    if (count > 0) ::backtrace_symbols_fd(frames, count, fd);
    return true;
}

void AppendEntry() noexcept {
    const std::string& file = LogFile();
    if (file.empty() || !MakeFolders(file)) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    if (::gmtime_r(&now, &utc) && std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%SZ", &utc) > 0)
        Put(fd, stamp);
    Put(fd, " " TARVIO_VERSION "\n");
    bool wrote = false;
    try {
        wrote = PutException(fd);
    } catch (...) {
    }
    // The text's own last line feed is the first of the two that end an entry.
    Put(fd, wrote ? "\n" : "\n\n");
    ::close(fd);
}

[[noreturn]] void OnTerminate() {
    if (!entryWritten.exchange(true)) AppendEntry();
    if (previousTerminate) previousTerminate();
    std::abort();
}

// Ends the process as an uncaught exception does, with the failure current.
[[noreturn]] void Rethrow(std::exception_ptr failure) noexcept { std::rethrow_exception(std::move(failure)); }

}  // namespace

void InstallCrashLog(const QString& file) {
    LogFile() = QFile::encodeName(file).toStdString();
    // The first backtrace loads the unwinder; do it now rather than mid-crash.
    void* frames[2];
    ::backtrace(frames, 2);
    // No application subclass catches in notify(): an exception that leaves
    // an event handler unwinds to nobody, and std::terminate then sees it with
    // the stack still intact, which a catch would have lost.
    const std::terminate_handler previous = std::set_terminate(OnTerminate);
    if (previous != OnTerminate) previousTerminate = previous;
    Vantrel::SetDetachedFailureHandler([](std::exception_ptr failure) {
        if (!entryWritten.exchange(true)) WriteCrashLog(failure);
        Rethrow(std::move(failure));
    });
}

void WriteCrashLog(std::exception_ptr failure) noexcept {
    if (!failure) {
        AppendEntry();
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        AppendEntry();
    }
}

}  // namespace Tarvio
