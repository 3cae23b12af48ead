#pragma once

namespace Tarvio {

// The self-updater's start-up step, run first thing in main. It may apply a
// waiting update and replace or end the process; it returns when the program
// is to run normally.
void RunStartupHook(int argc, char** argv);

}  // namespace Tarvio
