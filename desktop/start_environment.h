#pragma once

#include <optional>

#include <QString>

namespace Tarvio {

// Puts the process's environment right before anything reads it, first thing in main: HOME
// from the account when it is unset or empty, and, when the desktop has no session bus, an
// address that keeps libdbus from launching one of its own, which would outlive the program.
// False, once it has said why (TellStartProblem), when Tarvio can't run: it has no home
// folder, or HOME or TRV_ROOT names a folder that a path here can't name (not UTF-8).
bool PrepareEnvironment(int& argc, char** argv);

// PrepareEnvironment without the telling: why Tarvio can't run, or none.
std::optional<QString> SettleEnvironment();

// Whether there is a session bus to use: an address is set, and it isn't the one above.
bool HasSessionBus();

}  // namespace Tarvio
