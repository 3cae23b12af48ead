#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/environment_map.h"

namespace Vantrel {

// The token provider's part of every yt-dlp run: where its pieces live, the
// arguments that point yt-dlp to it (and away from every other plug-in), and
// the environment that yt-dlp and the deno it starts need. Its preparation at
// install time belongs to this class as well.
class PoTokenHelper {
public:
    // The provider's folders, for one installed version.
    struct HelperPaths {
        QString PluginDirectory;  // "plugins" in the tool folder
        QString ServerHome;       // "server" in the tool folder
        QString Root;             // the data root
        bool operator==(const HelperPaths&) const = default;
    };

    // Relative to the tool folder; the provider counts as installed when all three exist.
    static const QString PluginArchive;    // plugins/bgutil-ytdlp-pot-provider.zip
    static const QString Script;           // server/src/generate_once.ts
    static const QString LibraryManifest;  // server/node_modules/bgutils-js/package.json

    // Packages the script does not need, left out at preparation.
    static const QStringList DroppedDependencies;

    static HelperPaths In(const QString& toolDirectory, const QString& root);

    // "--no-plugin-dirs", then, with paths, the provider's plug-in folder and server home.
    static QStringList Arguments(const std::optional<HelperPaths>& paths);

    // A fresh map on every call; callers may change their copy.
    static EnvironmentMap Environment(const QString& root);

    // Runs the token script with narrow permissions: read its packages and
    // cache, write only its cache, load native code only from its packages.
    static QStringList ScriptArguments(const HelperPaths& paths);
};

}  // namespace Vantrel
