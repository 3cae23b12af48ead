#pragma once

#include <QString>

namespace Vantrel {

class Engine {
public:
    // The default per-user data folder; computed once, never created here.
    static const QString& DataFolder();
};

}  // namespace Vantrel
