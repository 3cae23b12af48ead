#pragma once

#include <optional>

#include <QString>

#include "core/mode.h"
#include "tools/tool_manager.h"

namespace Vantrel {

// What one yt-dlp download run needs.
struct RunRequest {
    QString Url;
    Vantrel::Mode Mode = Vantrel::Mode::Video;
    // Best-quality video selector; ignored for audio.
    bool BestQuality = false;
    // The run's scratch folder; its parent holds the shared "cache".
    QString WorkDirectory;
    ToolManager::Paths Tools;
    // A lookup file with yt-dlp's JSON description of the link.
    std::optional<QString> InfoFile;
    bool EmbedCover = false;
    // Pass the sign-in cookie file, when the tools have one.
    bool SignedIn = false;

    bool operator==(const RunRequest&) const = default;
};

}  // namespace Vantrel
