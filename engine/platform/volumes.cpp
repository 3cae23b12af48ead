/*
 * Finds a path's device number by climbing from it to the nearest folder that stat can examine,
 * and compares two paths by it; an unknown device on either side counts as different.
 */
#include "platform/volumes.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

namespace Vantrel::Platform {

std::optional<std::uint64_t> VolumeOf(const QString& path) {
    // A NUL would cut the name short that stat sees.
    if (path.isEmpty() || path.contains(QChar(0))) return std::nullopt;
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (true) {
        struct stat info {};
        if (::stat(QFile::encodeName(current).constData(), &info) == 0 && S_ISDIR(info.st_mode))
            return static_cast<std::uint64_t>(info.st_dev);
        const QString parent = QFileInfo(current).path();
        // The root is its own parent ("/a/b" gives "/a", then "/", then "/"), which ends the
        // climb.
        if (parent == current) return std::nullopt;
        current = parent;
    }
}

bool SameVolume(const QString& a, const QString& b) {
    const auto first = VolumeOf(a);
    const auto second = VolumeOf(b);
    return first && second && *first == *second;
}

}  // namespace Vantrel::Platform
