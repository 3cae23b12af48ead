#pragma once

#include <chrono>

#include <QList>

namespace Vantrel::Testing {

// Processes of the group that still run; zombies (ended, not yet reaped) do not count.
QList<qint64> LiveProcessesInGroup(qint64 group);

// Whether the process exists and is not a zombie.
bool ProcessRuns(qint64 process);

// Spins the event loop until nothing of the group runs; false on time-out.
bool GroupEnds(qint64 group, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace Vantrel::Testing
