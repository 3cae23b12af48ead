#pragma once

#include <ostream>

#include "tools/tool_error.h"

namespace Vantrel {

// Lets GoogleTest show a ToolError by its message.
inline void PrintTo(const ToolError& error, std::ostream* out) {
    *out << error.Message().toStdString();
}

}  // namespace Vantrel
