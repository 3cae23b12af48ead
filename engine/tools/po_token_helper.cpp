#include "tools/po_token_helper.h"

#include <QDir>

#include "core/data_layout.h"

namespace Vantrel {

namespace {

QString Join(const QString& folder, const QString& name) {
    return QDir(folder).filePath(name);
}

QString CacheHome(const QString& root) {
    return DataLayout::Cache(root);
}

}  // namespace

const QString PoTokenHelper::PluginArchive = "plugins/bgutil-ytdlp-pot-provider.zip";
const QString PoTokenHelper::Script = "server/src/generate_once.ts";
const QString PoTokenHelper::LibraryManifest = "server/node_modules/bgutils-js/package.json";
const QStringList PoTokenHelper::DroppedDependencies{"canvas", "express"};

PoTokenHelper::HelperPaths PoTokenHelper::In(const QString& toolDirectory, const QString& root) {
    const QString pluginFolder = PluginArchive.left(PluginArchive.lastIndexOf(u'/'));
    return HelperPaths{Join(toolDirectory, pluginFolder), Join(toolDirectory, "server"), root};
}

QStringList PoTokenHelper::Arguments(const std::optional<HelperPaths>& paths) {
    QStringList arguments{"--no-plugin-dirs"};
    if (paths)
        arguments << "--plugin-dirs" << paths->PluginDirectory << "--extractor-args"
                  << "youtubepot-bgutilscript:server_home=" + paths->ServerHome;
    return arguments;
}

EnvironmentMap PoTokenHelper::Environment(const QString& root) {
    const QString cache = CacheHome(root);
    return EnvironmentMap{{"XDG_CACHE_HOME", cache},
                          {"DENO_DIR", Join(cache, "deno")},
                          {"DENO_NO_UPDATE_CHECK", "1"},
                          {"DENO_NO_PROMPT", "1"},
                          {"NO_COLOR", "1"}};
}

QStringList PoTokenHelper::ScriptArguments(const HelperPaths& paths) {
    const QString modules = Join(paths.ServerHome, "node_modules");
    const QString cache = Join(CacheHome(paths.Root), "bgutil-ytdlp-pot-provider");
    return QStringList{"run",
                       "--allow-env",
                       "--allow-net",
                       "--allow-ffi=" + modules,
                       "--allow-write=" + cache,
                       "--allow-read=" + cache + "," + modules,
                       Join(Join(paths.ServerHome, "src"), "generate_once.ts")};
}

}  // namespace Vantrel
