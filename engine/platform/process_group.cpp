#include "platform/process_group.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vantrel::Platform {

namespace {

// Far more children than the program ever runs at once.
constexpr int MaxGroups = 4096;
constexpr int OutputPipeSize = 1 << 20;

// Lock-free, so that the kill at exit never waits for a thread that is gone.
std::atomic<pid_t> tracked[MaxGroups];
std::atomic<int> guardSocket{-1};
std::once_flag atExit;
std::mutex guardMutex;
bool guardStarted = false;

void Tell(std::int32_t message) noexcept {
    const int socket = guardSocket.load();
    if (socket >= 0) (void)::send(socket, &message, sizeof message, MSG_NOSIGNAL);
}

void CloseFrom(int first) noexcept {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

// The guard lives in its own group, away from terminal signals, holding one end
// of a socket. When the program dies, however it dies, the socket reaches its
// end and the guard kills every group it was told about. Only async-signal-safe
// calls: it runs in a forked copy of a threaded program.
[[noreturn]] void RunGuard(int socket) noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(signal, &ignore, nullptr);
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0)
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (socket != 3) ::dup2(socket, 3);
    CloseFrom(4);

    static pid_t groups[MaxGroups];
    for (;;) {
        std::int32_t message = 0;
        const ssize_t got = ::recv(3, &message, sizeof message, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (got != sizeof message) continue;
        if (message == 0) {
            for (pid_t& group : groups) group = 0;
        } else if (message > 0) {
            for (pid_t& group : groups)
                if (group == 0) {
                    group = message;
                    break;
                }
        } else {
            for (pid_t& group : groups)
                if (group == -message) group = 0;
        }
    }
    for (pid_t group : groups)
        if (group > 1) ::kill(-group, SIGKILL);
    ::_exit(0);
}

void StartGuard() noexcept {
    std::call_once(atExit, [] { std::atexit(KillTrackedProcessGroups); });
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t guard = ::fork();
    if (guard == 0) RunGuard(ends[1]);
    // Both sides set the guard's group: it must be out of ours before anything kills ours.
    if (guard > 0) ::setpgid(guard, guard);
    ::close(ends[1]);
    if (guard < 0) {
        // Without a guard, children still die with the program; only what they
        // started may outlive a killed program.
        ::close(ends[0]);
        return;
    }
    guardSocket = ends[0];
}

}  // namespace

OutputPipe OpenOutputPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    OutputPipe pipe{ends[0], ends[1]};
    // A program started without its standard streams hands out their numbers,
    // which the child's own streams would overwrite.
    for (int* end : {&pipe.Read, &pipe.Write}) {
        if (*end > STDERR_FILENO) continue;
        const int moved = ::fcntl(*end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(*end);
        *end = moved;
        if (moved < 0) {
            CloseEnd(pipe.Read);
            CloseEnd(pipe.Write);
            throw std::system_error(error, std::generic_category(), "pipe");
        }
    }
    ::fcntl(pipe.Read, F_SETFL, ::fcntl(pipe.Read, F_GETFL) | O_NONBLOCK);
    // Refused past the system's limit, which leaves the usual size.
    ::fcntl(pipe.Write, F_SETPIPE_SZ, OutputPipeSize);
    return pipe;
}

void CloseEnd(int& end) noexcept {
    if (end < 0) return;
    ::close(end);
    end = -1;
}

void StartGuardProcess() {
    const std::lock_guard lock(guardMutex);
    if (guardStarted) return;
    guardStarted = true;
    StartGuard();
}

void PrepareChildProcess(pid_t parent, int output, int error) noexcept {
    if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0) ::_exit(127);
    if (::setpgid(0, 0) != 0) ::_exit(127);
    // Known to the guard before anything it starts can outlive the program.
    Tell(::getpid());
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request took hold.
    if (::getppid() != parent) ::_exit(127);
}

void RunChildProgram(const char* folder, const char* program, char* const* argv, char* const* envp,
                     int report) noexcept {
    ChildStartFailure failure;
    if (::chdir(folder) != 0) {
        failure = {ChildStartFailure::Folder, errno};
    } else {
        if (envp != nullptr)
            ::execve(program, argv, envp);
        else
            ::execv(program, argv);
        failure = {ChildStartFailure::Program, errno};
    }
    (void)::write(report, &failure, sizeof failure);
    ::_exit(127);
}

std::optional<ChildStartFailure> ReadChildStartFailure(int report) noexcept {
    ChildStartFailure failure;
    ssize_t got = 0;
    do {
        got = ::read(report, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof failure)) return std::nullopt;
    return failure;
}

void TrackProcessGroup(pid_t group) {
    if (group <= 1) return;
    StartGuardProcess();
    for (auto& slot : tracked) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) break;
    }
}

void UntrackProcessGroup(pid_t group) noexcept {
    if (group <= 1) return;
    for (auto& slot : tracked) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) break;
    }
    Tell(-group);
}

bool KillProcessGroup(pid_t group) noexcept {
    // kill(0) or kill(-1) would reach the program's own group or everything.
    if (group <= 1) return false;
    return ::kill(-group, SIGKILL) == 0;
}

void KillProcess(pid_t process) noexcept {
    if (process > 1) ::kill(process, SIGKILL);
}

void KillTrackedProcessGroups() noexcept {
    for (auto& slot : tracked) {
        const pid_t group = slot.exchange(0);
        if (group > 1) ::kill(-group, SIGKILL);
    }
    Tell(0);
}

namespace {

// This process's descendants that are still alive, as /proc lists them now.
std::vector<pid_t> LiveDescendants() {
    struct Entry {
        pid_t Pid;
        pid_t Parent;
        bool Zombie;
    };
    std::vector<Entry> entries;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* item = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(item->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            const int file = ::open(path, O_RDONLY | O_CLOEXEC);
            if (file < 0) continue;
            char text[512];
            const ssize_t got = ::read(file, text, sizeof text - 1);
            ::close(file);
            if (got <= 0) continue;
            text[got] = '\0';
            // "pid (name) state parent ...": the name may hold anything, even ") ".
            const char* close = std::strrchr(text, ')');
            char state = 0;
            long parent = 0;
            if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
            entries.push_back({pid_t(pid), pid_t(parent), state == 'Z' || state == 'X'});
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const Entry& entry : entries)
            if (entry.Parent == parent) {
                parents.push_back(entry.Pid);
                if (!entry.Zombie) found.push_back(entry.Pid);
            }
    }
    return found;
}

}  // namespace

bool EndChildProcesses(std::chrono::milliseconds bound) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    KillTrackedProcessGroups();
    {
        // Told to forget every group, the guard ends with its socket; a later child starts a new one.
        const std::lock_guard lock(guardMutex);
        const int socket = guardSocket.exchange(-1);
        if (socket >= 0) ::close(socket);
        guardStarted = false;
    }
    try {
        for (;;) {
            // Whatever the program's libraries started too (a browser's helpers), and what
            // those started.
            for (const pid_t process : LiveDescendants()) ::kill(process, SIGKILL);
            int status = 0;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
            }
            if (reaped < 0 && errno == ECHILD && LiveDescendants().empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (...) {
        return false;
    }
}

}  // namespace Vantrel::Platform
