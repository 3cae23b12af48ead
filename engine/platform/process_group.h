#pragma once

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

// In the child, between fork and exec; only async-signal-safe calls. Makes
// the pipes' write ends its standard output and error, starts a new process
// group and asks for SIGKILL when the forking thread ends. A child that
// cannot do so, or whose parent is already gone, exits at once. `parent` is
// the program's process id, taken before the fork.
void PrepareChildProcess(pid_t parent, int output, int error) noexcept;

// Starts tracking a group for the kill at exit and for the guard.
void TrackProcessGroup(pid_t group);

// Stops tracking a group; call it only once the group can no longer run.
void UntrackProcessGroup(pid_t group) noexcept;

// SIGKILL to every process of the group; false when no process was reached.
bool KillProcessGroup(pid_t group) noexcept;

// SIGKILL to one process.
void KillProcess(pid_t process) noexcept;

// Kills every tracked group; registered to run at exit.
void KillTrackedProcessGroups() noexcept;

}  // namespace Vantrel::Platform
