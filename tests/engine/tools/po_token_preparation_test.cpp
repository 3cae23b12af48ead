#include <functional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/cancellation.h"
#include "support/test_support.h"
#include "tools/po_token_helper.h"
#include "tools/tool_error.h"
#include "tools/tool_source.h"

namespace Vantrel {
namespace {

QString Deno() {
    return Testing::BuildDir() + "/deps/deno/bin/deno";
}

ToolError ErrorOf(const std::function<void()>& action) { return Testing::FailureOf<ToolException>(action); }

QString WhatOf(const ToolError& error) {
    if (const auto* unexpected = error.As<ToolError::UnexpectedRelease>()) return unexpected->What;
    if (const auto* notRunnable = error.As<ToolError::NotRunnable>())
        return "NotRunnable: " + notRunnable->Detail;
    return "another kind: " + error.Message();
}

TEST(PoTokenPackagesTest, ReadsKeysAndIntegrities) {
    const QByteArray lock = R"({"version":"4","npm":{
        "bgutils-js@3.2.0":{"integrity":"sha512-a"},
        "@scope/pkg@1.0.0_peer@2.0.0":{"integrity":"sha512-b"},
        "jsdom@26.1.0_canvas@3.1.0":{"integrity":null},
        "bgutils-js@3.2.0_x":{"integrity":"sha512-c"},
        "plain":{"integrity":"sha512-d"}}})";
    const std::map<QString, QString> expected{{"bgutils-js@3.2.0", "sha512-c"},
                                              {"@scope/pkg@1.0.0", "sha512-b"},
                                              {"jsdom@26.1.0", ""},
                                              {"plain", "sha512-d"}};
    EXPECT_EQ(PoTokenHelper::Packages(lock), expected);
    EXPECT_TRUE(PoTokenHelper::Packages(R"({"version":"4"})").empty());
}

TEST(PoTokenPackagesTest, DefectiveLockfilesFail) {
    for (const char* lock :
         {R"({"npm":[]})", R"({"npm":{"a@1":{}}})", "not json", R"({"npm":{"a@1":{"integrity":5}}})"})
        EXPECT_ANY_THROW(PoTokenHelper::Packages(lock)) << lock;
}

TEST(PoTokenLastLineTest, TakesTheLastLineWithText) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a\nb\n", "b"}, {"1.2.3\r\n\r\n  \n", "1.2.3"}, {"", ""}, {" \n\t\n", ""}, {"  only  ", "only"}};
    for (const auto& c : cases) EXPECT_EQ(PoTokenHelper::LastLine(c.text), c.expected) << c.text;
}

TEST(PoTokenLeaveOutUnusedTest, TrimsTheManifest) {
    QTemporaryDir dir;
    const QString path = dir.filePath("package.json");
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {R"({"name":"s","devDependencies":{"a":"1"},"dependencies":{"canvas":"3","bgutils-js":"3","express":"4"},"allowScripts":["x"],"type":"module"})",
         R"({"name":"s","dependencies":{"bgutils-js":"3"},"type":"module"})"},
        {R"({"name":"ü","dependencies":"none","devDependencies":{}})",
         R"({"name":"ü","dependencies":"none"})"},
        {R"({"allowScripts":true,"name":"s"})", R"({"name":"s"})"},
    };
    for (const auto& c : cases) {
        Testing::WriteFile(path, c.input);
        PoTokenHelper::LeaveOutUnused(path);
        EXPECT_EQ(Testing::ReadFile(path), QByteArray(c.output));
    }
    Testing::WriteFile(path, "null");
    try {
        PoTokenHelper::LeaveOutUnused(path);
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "empty package.json");
    }
    Testing::WriteFile(path, "{oops");
    EXPECT_ANY_THROW(PoTokenHelper::LeaveOutUnused(path));
}

TEST(PoTokenCheckLockfileTest, InstalledPackagesMustBeListedWithTheirIntegrity) {
    QTemporaryDir dir;
    const QString lockPath = dir.filePath("deno.lock");
    const QByteArray shipped =
        R"({"npm":{"a@1.0.0":{"integrity":"sha512-a"},"b@2.0.0":{"integrity":"sha512-b"}}})";
    Testing::WriteFile(lockPath, R"({"npm":{"a@1.0.0_peer@1":{"integrity":"sha512-a"}}})");
    PoTokenHelper::CheckLockfile(shipped, lockPath);  // fewer packages pass

    const struct {
        const char* installed;
        const char* what;
    } cases[] = {
        {R"({"npm":{"a@1.0.0":{"integrity":"sha512-X"}}})",
         "bgutil installed a@1.0.0, which its lockfile doesn't list"},
        {R"({"npm":{"c@3.0.0":{"integrity":"sha512-c"}}})",
         "bgutil installed c@3.0.0, which its lockfile doesn't list"},
    };
    for (const auto& c : cases) {
        Testing::WriteFile(lockPath, c.installed);
        EXPECT_EQ(WhatOf(ErrorOf([&] { PoTokenHelper::CheckLockfile(shipped, lockPath); })), c.what);
    }
    Testing::WriteFile(lockPath, R"({"npm":{"a@1":{}}})");
    EXPECT_TRUE(WhatOf(ErrorOf([&] {
                    PoTokenHelper::CheckLockfile(shipped, lockPath);
                })).startsWith("bgutil lockfile: "));
    EXPECT_TRUE(WhatOf(ErrorOf([&] {
                    PoTokenHelper::CheckLockfile(shipped, dir.filePath("gone.lock"));
                })).startsWith("bgutil lockfile: "));
}

// An unpacked source release as the installer leaves it before preparation.
class PreparationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.filePath("root");
        version_ = root_ + "/tools/bgutil/1.2.3";
        scratch_ = root_ + "/tmp/prepare";
        QDir().mkpath(scratch_);
        Testing::WriteFile(version_ + "/plugins/bgutil-ytdlp-pot-provider.zip", "plugin");
        WriteSource(R"(if (Deno.args.includes("--version")) console.log("1.2.3");)");
    }

    void WriteSource(const QByteArray& script,
                     const QByteArray& manifest =
                         R"({"name":"server","devDependencies":{"nope":"9"},"allowScripts":["x"]})",
                     const QByteArray& lock = R"({"version":"5"})") {
        const QString top = version_ + "/bgutil-ytdlp-pot-provider-1.2.3";
        Testing::WriteFile(top + "/server/src/generate_once.ts", script);
        Testing::WriteFile(top + "/server/src/utils.ts", "export {};\n");
        Testing::WriteFile(top + "/server/package.json", manifest);
        Testing::WriteFile(top + "/server/deno.lock", lock);
        Testing::WriteFile(top + "/server/README.md", "readme");
        Testing::WriteFile(top + "/LICENSE", "GPL");
        Testing::WriteFile(top + "/plugin/yt_dlp_plugins/x.py", "python");
    }

    ToolInstall Install(const QString& deno = Deno()) const {
        return {version_, "1.2.3", deno, root_, scratch_};
    }

    QStringList Layout() const {
        QStringList files;
        QDir base(version_);
        std::function<void(const QString&)> walk = [&](const QString& folder) {
            for (const QFileInfo& entry : QDir(folder).entryInfoList(
                     QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
                const QString relative = base.relativeFilePath(entry.filePath());
                if (relative.startsWith("server/node_modules")) continue;
                if (entry.isDir())
                    walk(entry.filePath());
                else
                    files.append(relative);
            }
        };
        walk(version_);
        return files;
    }

    QTemporaryDir dir_;
    QString root_, version_, scratch_;
};

TEST_F(PreparationTest, PreparesTheScriptWithRealDeno) {
    Testing::Await(PoTokenHelper::PrepareAsync(Install(), {}));
    EXPECT_EQ(Layout(),
              (QStringList{"LICENSE", "plugins/bgutil-ytdlp-pot-provider.zip", "server/deno.lock",
                           "server/package.json", "server/src/generate_once.ts", "server/src/utils.ts"}));
    EXPECT_EQ(Testing::ReadFile(version_ + "/server/package.json"), R"({"name":"server"})");
}

TEST_F(PreparationTest, SelfTestFailuresShowWhatTheScriptPrinted) {
    const struct {
        const char* script;
        const char* detail;
    } cases[] = {
        {R"(console.log("v1.2.3");)", R"(bgutil: expected 1.2.3, got "v1.2.3" (exit 0) )"},
        {R"(console.error("first"); console.error("boom"); Deno.exit(1);)",
         R"(bgutil: expected 1.2.3, got "" (exit 1) boom)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        QDir(version_ + "/server").removeRecursively();
        QFile::remove(version_ + "/LICENSE");
        WriteSource(c.script);
        EXPECT_EQ(WhatOf(ErrorOf([&] { Testing::Await(PoTokenHelper::PrepareAsync(Install(), {})); })),
                  QString("NotRunnable: ") + c.detail);
    }
}

TEST_F(PreparationTest, AVersionFollowedByABlankLinePasses) {
    QDir(version_ + "/bgutil-ytdlp-pot-provider-1.2.3").removeRecursively();
    WriteSource(R"(console.log("starting\n1.2.3\n");)");
    Testing::Await(PoTokenHelper::PrepareAsync(Install(), {}));
}

TEST_F(PreparationTest, SourceFailuresComeBeforeDenoRuns) {
    QDir(version_ + "/bgutil-ytdlp-pot-provider-1.2.3/server/src").removeRecursively();
    const ToolInstall install = Install("/nonexistent/deno");
    EXPECT_EQ(WhatOf(ErrorOf([&] { Testing::Await(PoTokenHelper::PrepareAsync(install, {})); })),
              "bgutil source: no server folder");

    QDir(version_).removeRecursively();
    WriteSource("", "null");
    EXPECT_EQ(WhatOf(ErrorOf([&] { Testing::Await(PoTokenHelper::PrepareAsync(install, {})); })),
              "bgutil source: empty package.json");
}

TEST_F(PreparationTest, DenoThatCannotStartOrInstallFails) {
    EXPECT_TRUE(WhatOf(ErrorOf([&] {
                    Testing::Await(PoTokenHelper::PrepareAsync(Install("/nonexistent/deno"), {}));
                })).startsWith("NotRunnable: "));

    QDir(version_).removeRecursively();
    WriteSource("", R"({"name":"server"})", "{corrupt");
    EXPECT_TRUE(WhatOf(ErrorOf([&] {
                    Testing::Await(PoTokenHelper::PrepareAsync(Install(), {}));
                })).startsWith("NotRunnable: bgutil packages didn't install: "));
}

TEST_F(PreparationTest, CancellationPassesThrough) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(Testing::Await(PoTokenHelper::PrepareAsync(Install(), stop.get_token())), OperationCanceled);
}

// The one test that needs the npm registry: a real package against the
// lockfile.
TEST_F(PreparationTest, InstallsLockedPackagesFromTheRegistry) {
    QDir(version_ + "/bgutil-ytdlp-pot-provider-1.2.3").removeRecursively();
    WriteSource(
        R"(import ms from "ms"; if (ms("1s") === 1000) console.log("1.2.3");)",
        R"({"name":"server","dependencies":{"ms":"2.1.3","canvas":"3.1.0"}})",
        R"({"version":"5","specifiers":{"npm:ms@2.1.3":"2.1.3"},"npm":{"ms@2.1.3":{"integrity":"sha512-6FlzubTLZG3J2a/NVCAleEhjzq5oxgHyaCU9yYXvcLsvoVaHJq/s5xXI6/XXP6tz7R9xAOtHnSO/tXtF3WRTlA=="}},"workspace":{"packageJson":{"dependencies":["npm:ms@2.1.3"]}}})");
    try {
        Testing::Await(PoTokenHelper::PrepareAsync(Install(), {}));
    } catch (const ToolException& error) {
        if (WhatOf(error.Error()).contains("didn't install"))
            GTEST_SKIP() << "registry unreachable: " << error.what();
        throw;
    }
    EXPECT_TRUE(QFileInfo(version_ + "/server/node_modules/ms/package.json").isFile());
}

}  // namespace
}  // namespace Vantrel
