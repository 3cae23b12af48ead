#pragma once

#include <QString>

namespace Vantrel::Platform {

// The operating system's machine name as uname gives it ("x86_64", "aarch64").
QString MachineArchitecture();

// The operating system runs on Arm64 (not the program's own build).
bool IsArm64();

}  // namespace Vantrel::Platform
