#pragma once

#include <QString>

namespace Tarvio {

// Tells why the start ends, for the user to act on: on standard error, and, when there is a
// display, in a small window with an OK button too, so that a start from the applications
// menu shows it. Returns once the window is closed, or at once without one. Writes no file.
void TellStartProblem(int& argc, char** argv, const QString& message);

}  // namespace Tarvio
