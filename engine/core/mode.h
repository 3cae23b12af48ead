#pragma once

namespace Vantrel {

// The download kind. Its JSON form is its name; see EngineJson.
enum class Mode { Video = 0, Audio = 1 };

}  // namespace Vantrel
