#pragma once

#include <functional>
#include <memory>

#include <QLockFile>
#include <QString>

namespace Tarvio {

// One running copy per data folder. Two copies on one folder would each rewrite its history
// and settings from their own lists and clean up each other's running downloads; the folder's
// lock keeps a second start out, and a session-bus name, one per folder, lets it ask the
// running copy to show its window instead.
class SingleInstance {
public:
    explicit SingleInstance(QString dataRoot);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the folder for this process, making it when missing. False only when another
    // living copy holds it; a folder that cannot hold a lock at all (read-only, full) is run
    // in as before, since no copy can write there either.
    bool Acquire();

    // Answers later starts on the session bus by calling `show` on the main thread. Without
    // a session bus, nothing is published.
    void Listen(std::function<void()> show);
    // Asks the copy that holds the folder to show its window; false when none answered soon.
    bool AskToShow() const;

    // The folder's name on the session bus.
    static QString BusName(const QString& dataRoot);

private:
    bool RemoveUnheldLock();

    QString root_;
    QLockFile lock_;
    class Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace Tarvio
