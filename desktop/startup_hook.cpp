#include "startup_hook.h"

namespace Tarvio {

void RunStartupHook(int, char**) {}

}  // namespace Tarvio
