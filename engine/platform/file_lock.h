#pragma once

#include <QString>

namespace Vantrel::Platform {

// An flock on an open file, held until the object or the process ends, however the process
// ends. The file itself stays: only the lock on it comes and goes, so no rule for stale
// locks is needed.
class FileLock {
public:
    enum class Kind { Shared, Exclusive };
    // How an attempt ended.
    enum class Outcome {
        Taken,
        // Another open file holds it.
        Busy,
        // The file is missing (and was not to be made) or cannot be made: Error says why.
        Missing,
        // Something that is not a regular file is there, or it cannot be opened: Error says why.
        Unusable,
        // The file system cannot lock it: Error says why.
        Unsupported,
    };

    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Who may open the file, and so lock it.
    enum class Access {
        // Whoever owns the file: a lock that other users' processes serve too.
        Anyone,
        // Only this user's own file counts (Error EPERM otherwise), so that no other user
        // can hold the lock.
        Owner,
    };

    // Opens `path`, made when `create` and missing (mode 0600; one of this user's that others
    // may open is closed to them), without following a link or waiting on a pipe, and locks it
    // without waiting. A link, a folder or any other file that is not a
    // regular one is Unusable (Error ELOOP, EISDIR or ENODEV).
    static FileLock Try(const QString& path, Kind kind, bool create, Access access = Access::Anyone);
    // Locks the open file `descriptor` without waiting; the lock closes it when it goes.
    static FileLock TryDescriptor(int descriptor, Kind kind);

    Outcome Result() const { return outcome_; }
    bool IsTaken() const { return outcome_ == Outcome::Taken; }
    // The errno behind anything but Taken and Busy.
    int Error() const { return error_; }
    int Descriptor() const { return fd_; }
    // Whether the program this process becomes through exec holds the lock on.
    void KeepAcrossExec(bool keep) const;
    // Whether the locked file still has a name: false once it has been removed.
    bool IsLinked() const;

private:
    FileLock(Outcome outcome, int error, int fd = -1) : outcome_(outcome), error_(error), fd_(fd) {}
    void Close();

    Outcome outcome_ = Outcome::Missing;
    int error_ = 0;
    int fd_ = -1;
};

}  // namespace Vantrel::Platform
