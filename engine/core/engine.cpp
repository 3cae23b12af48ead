/*
 * Builds the default data folder once, under the platform's local application data folder.
 */
#include "core/engine.h"

#include "platform/known_folders.h"

namespace Vantrel {

const QString& Engine::DataFolder() {
    static const QString folder = Platform::LocalApplicationData() + "/Zendrik/Tarvio";
    return folder;
}

}  // namespace Vantrel
