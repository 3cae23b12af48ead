/*
 * Reads the machine name via uname, empty on failure; IsArm64 compares it with "aarch64".
 */
#include "platform/architecture.h"

#include <sys/utsname.h>

namespace Vantrel::Platform {

QString MachineArchitecture() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return QString::fromLatin1(name.machine);
}

bool IsArm64() {
    return MachineArchitecture() == QLatin1String("aarch64");
}

}  // namespace Vantrel::Platform
