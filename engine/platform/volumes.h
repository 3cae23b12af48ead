#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace Vantrel::Platform {

// The device of the nearest existing folder at or above the path (stat's
// st_dev); none when no folder on the way can be examined.
std::optional<std::uint64_t> VolumeOf(const QString& path);

// True when both volumes are known and equal. A volume that cannot be
// determined counts as another volume.
bool SameVolume(const QString& a, const QString& b);

}  // namespace Vantrel::Platform
