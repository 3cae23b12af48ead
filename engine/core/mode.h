#pragma once

#include <QtCore/qobjectdefs.h>

namespace Vantrel {
// The namespace's meta-object carries Mode's names, so that the desktop can hand Mode to QML.
Q_NAMESPACE

// The download kind. Its JSON form is its name; see EngineJson.
enum class Mode { Video = 0, Audio = 1 };
Q_ENUM_NS(Mode)

}  // namespace Vantrel
