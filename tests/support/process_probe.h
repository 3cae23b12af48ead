#pragma once

#include <chrono>

#include <QList>
#include <QStringList>

namespace Vantrel::Testing {

// Processes of the group that still run; zombies (ended, not yet reaped) do not count.
QList<qint64> LiveProcessesInGroup(qint64 group);

// Live processes below ancestor: its children, theirs, and so on. An orphan
// counts only where ancestor reaps orphans (PR_SET_CHILD_SUBREAPER).
QList<qint64> LiveDescendants(qint64 ancestor);

// Waits until no live process below this one runs but `helpers` (those the test started
// itself), and gives those that still ran when `timeout` (a hang guard) was up, each as its
// number and command line.
QStringList StraysLeft(const QList<qint64>& helpers, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether the process exists and is not a zombie.
bool ProcessRuns(qint64 process);

// Spins the event loop until nothing of the group runs; false on time-out
// (a hang guard).
bool GroupEnds(qint64 group, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace Vantrel::Testing
