#pragma once

#include <QtQml/qqmlregistration.h>

#include "core/mode.h"

// The engine's Mode in QML, as Mode.Video and Mode.Audio; the Q_INVOKABLEs that take a mode
// take Vantrel::Mode itself.
namespace Tarvio::ModeType {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(Vantrel)
QML_NAMED_ELEMENT(Mode)
}  // namespace Tarvio::ModeType
