#include "platform/known_folders.h"

#include <QDir>

namespace Vantrel::Platform {

QString LocalApplicationData() {
    // The XDG rule: a relative value is invalid and ignored.
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return QDir::cleanPath(xdg);
    return QDir::cleanPath(UserProfile() + "/.local/share");
}

QString UserProfile() {
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::homePath() : QDir::cleanPath(home);
}

}  // namespace Vantrel::Platform
