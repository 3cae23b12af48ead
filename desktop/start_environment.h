#pragma once

#include <optional>

#include <QString>

namespace Tarvio {

// Puts the process's environment right before anything reads it, first thing in main: HOME
// from the account when it is unset or empty, the XDG folders Qt reads left only when usable,
// and the session bus settled (session_bus.h). False, once it has said why
// (TellStartProblem), when Tarvio can't run: it has no home folder, or HOME or TRV_ROOT names
// a folder that a path here can't name (not UTF-8).
bool PrepareEnvironment(int& argc, char** argv);

// PrepareEnvironment without the telling: why Tarvio can't run, or none.
std::optional<QString> SettleEnvironment();

}  // namespace Tarvio
