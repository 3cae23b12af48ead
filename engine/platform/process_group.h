#pragma once

#include <chrono>
#include <optional>

#include <sys/types.h>

namespace Vantrel::Platform {

// Every child runs as the leader of its own process group, so that one signal
// ends it with everything it started. Groups the program still tracks are
// killed when it exits, and a small guard process kills them when the program
// dies without exiting (SIGKILL, crash).

// The two ends of a pipe that carries one of a child's output streams.
struct OutputPipe {
    int Read = -1;
    int Write = -1;
};

// Both ends close on exec and lie above the standard streams; the read end
// does not block, and the pipe holds 1 MB so that a chatty child blocks less
// often. Throws std::system_error.
OutputPipe OpenOutputPipe();

// Closes whichever ends are still open. Idempotent.
void CloseEnd(int& end) noexcept;

// Starts the guard, once; call it before starting a child, so that the
// child can tell it about its group before it runs its program.
void StartGuardProcess();

// In the child, between fork and exec; only async-signal-safe calls. Makes
// the pipes' write ends its standard output and error, starts a new process
// group, tells the guard about it and asks for SIGKILL when the forking
// thread ends. A child that cannot do so, or whose parent is already gone,
// exits at once. `parent` is the program's process id, taken before the fork.
void PrepareChildProcess(pid_t parent, int output, int error) noexcept;

// What a child reports when it cannot run its program.
struct ChildStartFailure {
    enum Steps : int { Folder = 1, Program = 2 };
    int Step = Program;
    int Error = 0;  // the errno of chdir or exec
};

// In the child, after PrepareChildProcess; only async-signal-safe calls.
// Enters the folder and runs the program with argv and envp (null: the
// inherited environment). If either fails, writes a ChildStartFailure to
// `report` (close-on-exec, so a child that runs its program writes nothing)
// and exits with 127.
[[noreturn]] void RunChildProgram(const char* folder, const char* program, char* const* argv,
                                  char* const* envp, int report) noexcept;

// In the parent, once the child has run its program or failed to: the
// failure the child reported, if any. `report` is the read end.
std::optional<ChildStartFailure> ReadChildStartFailure(int report) noexcept;

// Starts tracking a group for the kill at exit (the guard heard of it from
// the child itself).
void TrackProcessGroup(pid_t group);

// Stops tracking a group, also for the guard; call it only once the group
// can no longer run (a child that failed to start included).
void UntrackProcessGroup(pid_t group) noexcept;

// SIGKILL to every process of the group; false when no process was reached.
bool KillProcessGroup(pid_t group) noexcept;

// SIGKILL to one process.
void KillProcess(pid_t process) noexcept;

// Kills every tracked group; registered to run at exit.
void KillTrackedProcessGroups() noexcept;

// Before the program becomes another one through exec: ends everything it started, the
// guard and what its libraries started included, and reaps its children, so that none
// outlives it or lingers as a zombie of the new program. Waits at most `bound`; false when
// something was still there then. The next child starts a new guard.
bool EndChildProcesses(std::chrono::milliseconds bound) noexcept;

}  // namespace Vantrel::Platform
