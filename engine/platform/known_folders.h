#pragma once

#include <QString>

namespace Vantrel::Platform {

// The per-user folder for application data ($XDG_DATA_HOME, else ~/.local/share).
QString LocalApplicationData();

// The user's own folder ($HOME).
QString UserProfile();

}  // namespace Vantrel::Platform
