#pragma once

#include <chrono>

#include <QList>

namespace Vantrel::Testing {

// Processes of the group that still run; zombies (ended, not yet reaped) do not count.
QList<qint64> LiveProcessesInGroup(qint64 group);

// Live processes below ancestor: its children, theirs, and so on. An orphan
// counts only where ancestor reaps orphans (PR_SET_CHILD_SUBREAPER).
QList<qint64> LiveDescendants(qint64 ancestor);

// Whether the process exists and is not a zombie.
bool ProcessRuns(qint64 process);

// Spins the event loop until nothing of the group runs; false on time-out
// (a hang guard).
bool GroupEnds(qint64 group, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace Vantrel::Testing
