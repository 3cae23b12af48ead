#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <QString>

#include "platform/file_lock.h"

namespace Tarvio {

// One running copy per data folder. Two copies on one folder would each rewrite its history
// and settings from their own lists and clean up each other's running downloads; the folder's
// lock keeps a second start out, and a session-bus name, one per folder, lets it ask the
// running copy to show its window instead.
class SingleInstance {
public:
    // A lock that is there but cannot be judged: what is wrong with which path.
    class LockError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
        QString Message() const { return QString::fromUtf8(what()); }
    };

    enum class Claim {
        Owned,
        // Another living copy holds the folder.
        HeldElsewhere,
        // No lock could be made anywhere: the folder is this copy's as far as anyone can tell.
        Unlocked,
    };

    explicit SingleInstance(QString dataRoot);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the folder for this process, making it when missing: a lock in the folder, and
    // one in the user's runtime folder beside it, which also serves when the data folder
    // cannot hold one. Throws LockError.
    Claim Acquire();
    // Why the data folder's own lock could not be made, after Acquire answered Unlocked, or
    // Owned through the runtime folder's lock alone; empty while the folder's lock is held.
    const QString& UnlockedReason() const { return unlockedReason_; }

    // Whether the program this process becomes through exec, a restart into an update,
    // keeps the folders this process holds, so that no other start takes one in between.
    static void KeepAcrossExec(bool keep);

    // Answers later starts on the session bus by calling `show` on the main thread. Without
    // a session bus, nothing is published.
    void Listen(std::function<void()> show);
    // Asks the copy that holds the folder to show its window; false when none answered soon.
    bool AskToShow() const;

    // The folder's name on the session bus.
    static QString BusName(const QString& dataRoot);
    // The folder's lock in the user's runtime folder; empty when there is none.
    static QString RuntimeLock(const QString& dataRoot);

private:
    QString root_;
    Vantrel::Platform::FileLock folderLock_;
    Vantrel::Platform::FileLock runtimeLock_;
    QString unlockedReason_;
    class Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace Tarvio
