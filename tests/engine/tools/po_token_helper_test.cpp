#include <gtest/gtest.h>

#include "core/process_runner.h"
#include "support/test_support.h"
#include "tools/po_token_helper.h"

using namespace Vantrel;
using namespace Vantrel::Testing;

namespace {

TEST(PoTokenHelper, PathsOfAnInstalledVersion) {
    const auto paths = PoTokenHelper::In("/data/tools/bgutil/1.2.3", "/data");
    EXPECT_EQ(paths, (PoTokenHelper::HelperPaths{"/data/tools/bgutil/1.2.3/plugins",
                                                 "/data/tools/bgutil/1.2.3/server", "/data"}));
    EXPECT_NE(paths, PoTokenHelper::In("/data/tools/bgutil/1.2.4", "/data"));
}

TEST(PoTokenHelper, ArgumentsSwitchOtherPluginsOffAndPointToTheProvider) {
    EXPECT_EQ(PoTokenHelper::Arguments(std::nullopt), QStringList{"--no-plugin-dirs"});
    const auto paths = PoTokenHelper::In("/my data/tools/bgutil/1.2.3", "/my data");
    const QStringList arguments = PoTokenHelper::Arguments(paths);
    EXPECT_EQ(arguments,
              (QStringList{"--no-plugin-dirs", "--plugin-dirs", "/my data/tools/bgutil/1.2.3/plugins",
                           "--extractor-args",
                           "youtubepot-bgutilscript:server_home=/my data/tools/bgutil/1.2.3/server"}));

    // A child receives each one whole, blanks and all.
    QStringList shell{"-c", R"(printf '[%s]\n' "$@")", "sh"};
    shell << arguments;
    const auto output = Await(ProcessRunner::RunAsync("/bin/sh", shell, {}));
    EXPECT_EQ(output.Stdout.split('\n', Qt::SkipEmptyParts).size(), 5);
    EXPECT_TRUE(
        output.Stdout.contains("[youtubepot-bgutilscript:server_home=/my data/tools/bgutil/1.2.3/server]\n"));
}

TEST(PoTokenHelper, EnvironmentIsAFreshMapInItsOrder) {
    EnvironmentMap environment = PoTokenHelper::Environment("/data");
    const EnvironmentMap expected{{"XDG_CACHE_HOME", "/data/cache"},
                                  {"DENO_DIR", "/data/cache/deno"},
                                  {"DENO_NO_UPDATE_CHECK", "1"},
                                  {"DENO_NO_PROMPT", "1"},
                                  {"NO_COLOR", "1"}};
    EXPECT_EQ(environment, expected);
    // Preparation points deno at its own cache in its copy only.
    environment.Set("DENO_DIR", "/scratch/deno");
    EXPECT_EQ(environment.Entries()[1].second, "/scratch/deno");
    EXPECT_EQ(PoTokenHelper::Environment("/data"), expected);
}

TEST(PoTokenHelper, ScriptArgumentsGrantOnlyWhatTheScriptNeeds) {
    const auto paths = PoTokenHelper::In("/data/tools/bgutil/1.2.3", "/data");
    EXPECT_EQ(
        PoTokenHelper::ScriptArguments(paths),
        (QStringList{
            "run", "--allow-env", "--allow-net", "--allow-ffi=/data/tools/bgutil/1.2.3/server/node_modules",
            "--allow-write=/data/cache/bgutil-ytdlp-pot-provider",
            "--allow-read=/data/cache/bgutil-ytdlp-pot-provider,/data/tools/bgutil/1.2.3/server/node_modules",
            "/data/tools/bgutil/1.2.3/server/src/generate_once.ts"}));
}

}  // namespace
