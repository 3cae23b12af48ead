#pragma once

#include <map>
#include <optional>
#include <stop_token>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "core/environment_map.h"
#include "core/process_runner.h"

namespace Vantrel {

struct ToolInstall;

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

    // ---- preparation at install time ----

    // Turns the unpacked source in install.Directory into a runnable token
    // script: keeps the script, its manifest and lockfile, trims the
    // manifest, lets deno install the packages, checks them against the
    // shipped lockfile and runs the script once (the steps of
    // po_token_preparation.h). Throws ToolException; OperationCanceled passes through.
    static QCoro::Task<> PrepareAsync(ToolInstall install, std::stop_token token);

    // Moves server/src, server/package.json, server/deno.lock and LICENSE of
    // the first sub-folder holding server/src into place and deletes the rest
    // of it. Throws std::runtime_error ("no server folder") and
    // std::filesystem::filesystem_error; never overwrites.
    static void KeepScriptOnly(const QString& directory, const QString& serverHome);

    // Removes "devDependencies", "allowScripts" and the dropped dependencies
    // from the manifest and writes it back compact. Throws std::system_error,
    // nlohmann::json exceptions and std::runtime_error ("empty package.json").
    static void LeaveOutUnused(const QString& packageJsonPath);

    // Every package deno installed must be in the shipped lockfile with the
    // same integrity. Throws ToolException (UnexpectedRelease).
    static void CheckLockfile(const QByteArray& shippedLockBytes, const QString& lockPath);

    // A deno lockfile's npm packages: key (peer suffix dropped) to integrity.
    static std::map<QString, QString> Packages(const QByteArray& lockBytes);

    // One deno run; a deno that cannot start is ToolError::NotRunnable.
    static QCoro::Task<ProcessRunner::Output> Run(QString executable, QStringList arguments,
                                                  EnvironmentMap environment,
                                                  std::optional<QString> workingDirectory,
                                                  std::stop_token token);

    // The last line with text, trimmed; lines end at line feeds.
    static QString LastLine(const QString& text);
};

}  // namespace Vantrel
