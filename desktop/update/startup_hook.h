#pragma once

#include <optional>

#include <QString>

namespace Tarvio {

namespace SelfUpdate {
class Install;
}

// The self-updater's start-up step, run by the copy that holds its data
// folder before anything else. It may apply a waiting update and replace the
// process; it returns none when the program is to run normally, its version
// folder marked as in use, else why the start ends.
std::optional<QString> RunStartupHook(int argc, char** argv);

// The step's work on an install, for the version that runs: removes what
// updates that never finished left, applies a waiting release newer than it,
// discards one that is not, and removes old versions that no copy runs; all
// of it only when no other running copy is updating the install, and the
// release only while no other copy runs from the install. Returns the executable to
// start in place of this process, or none.
std::optional<QString> StartUp(const SelfUpdate::Install& install, const QString& runningVersion);

}  // namespace Tarvio
