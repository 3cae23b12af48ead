/*
 * End-to-end tests of ToolManager::SetUpAsync against a local HTTPS server that stands in for the
 * release host. The fixture publishes a release for each of the four tools through ReleaseSource:
 * an archive or binary, a checksum file or record, and for the provider a source tree. It then
 * builds a ToolManager over a temporary root and runs setup synchronously through Testing::Await.
 * Each test inspects the returned Report, the folders under root/tools, state.json, the staging
 * folder root/tmp and the server's request log. Time moves only when a test assigns now_, which
 * every manager reads through its clock lambda on each call.
 */
#include <functional>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include "core/cancellation.h"
#include "support/archive_builder.h"
#include "support/local_https_server.h"
#include "support/release_source.h"
#include "support/test_support.h"
#include "support/tool_doubles.h"
#include "tools/http_fetcher.h"
#include "tools/tool_manager.h"
#include "tools/tool_setup.h"
#include "tools/tool_source.h"

namespace Vantrel {
namespace {

using Testing::ArchiveItem;
using Testing::FakeDeno;
using Testing::Script;
using Outcome = ToolManager::Outcome;

// Repository paths the fake host serves; the ffmpeg and provider ones are also passed into
// ToolHosts, while the other two must match the paths the catalogue builds by itself for its
// requests to reach the published files.
const QString kYtDlpRepo = "yt-dlp/yt-dlp";
const QString kFfmpegRepo = "shaka-project/static-ffmpeg-binaries";
const QString kDenoRepo = "denoland/deno";
const QString kBgutilRepo = "Brainicism/bgutil-ytdlp-pot-provider";


// Source files of the provider for one tag, with the version inside generate_once.ts so each tag's
// tree differs; the first test expects setup to leave server/package.json as {"name":"server"},
// dropping its devDependencies.
QList<std::pair<QString, QByteArray>> ProviderSource(const QString& version) {
    return {{"server/src/generate_once.ts", "console.log(\"" + version.toUtf8() + "\");\n"},
            {"server/src/utils.ts", "export {};\n"},
            {"server/package.json", R"({"name":"server","devDependencies":{"x":"1"}})"},
            {"server/deno.lock", R"({"version":"5"})"},
            {"LICENSE", "GPL\n"},
            {"README.md", "readme\n"}};
}

// Records every progress value; downloads report exactly 0.5 and 1.
class SteppedFetcher : public IFetcher {
public:
    explicit SteppedFetcher(IFetcher& inner) : inner_(inner) {}
    QCoro::Task<QUrl> RedirectTargetAsync(QUrl address, std::stop_token token) override {
        return inner_.RedirectTargetAsync(address, token);
    }
    QCoro::Task<QByteArray> DataAsync(QUrl address, std::stop_token token) override {
        return inner_.DataAsync(address, token);
    }
    // Swallows the inner fetcher's own progress, which depends on how the data arrives in chunks,
    // and reports 0.5 and then 1 only after the whole download, so the expected list in
    // ProgressRunsOverThePlanStepByStep is fixed.
    QCoro::Task<> DownloadAsync(QUrl address, QString path, std::function<void(double)> progress,
                                std::stop_token token) override {
        const std::function<void(double)> quiet = [](double) {};
        co_await inner_.DownloadAsync(address, path, quiet, token);
        progress(0.5);
        progress(1);
    }

private:
    // Not owned: the wrapped fetcher must outlive this wrapper, and the test passes *fetcher_,
    // which the fixture keeps alive.
    IFetcher& inner_;
};

class ToolSetUpTest : public ::testing::Test {
public:
    // Runs before each test body, so every test starts from the baseline versions that Installed()
    // expects, and a later Publish call replaces what managers built after it see.
    void SetUp() override {
        root_ = dir_.filePath("root");
        // A fixed clock with a one-hour offset from UTC; throttle checks compare against this
        // value plus whatever hours a test adds.
        now_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::OffsetFromUTC, 3600);
        fetcher_ = std::make_shared<HttpFetcher>(std::chrono::seconds(10), server_.Authorities());
        PublishYtDlp("2025.01.15");
        PublishFfmpeg("n8.1.2-1");
        PublishDeno("v2.1.4");
        PublishBgutil("1.2.3");
    }

    // The asset keeps its name whatever the format.
    void PublishYtDlp(const QString& tag, const QString& printed = {}, QList<ArchiveItem> extra = {},
                      bool tamper = false, Testing::ArchiveFormat format = Testing::ArchiveFormat::Zip) {
        // printed replaces what the script echoes, so the trial run can report a version other
        // than the tag; extra adds archive entries; with tamper set, one byte is appended to the
        // served asset while the sums file keeps the hash of the untouched archive.
        QList<ArchiveItem> items{
            Testing::Executable("yt-dlp_linux",
                                Script("echo " + (printed.isEmpty() ? tag : printed).toUtf8())),
            {"_internal/base_library.zip", "lib", ArchiveItem::File, 0644, {}}};
        items.append(extra);
        const QByteArray zip =
            Testing::ReadFile(Testing::WriteArchive(dir_.filePath("build/yt-dlp.zip"), items, format));
        github_.Latest(kYtDlpRepo, tag);
        github_.Asset(kYtDlpRepo, tag, "yt-dlp_linux.zip", tamper ? zip + "x" : zip);
        // The sums file carries a second line with a dummy 64-character hash for another asset, so
        // the digest must be picked by entry name rather than by taking the first line.
        github_.WebFile("/" + kYtDlpRepo + "/releases/download/" + tag + "/SHA2-256SUMS",
                        Testing::ReleaseSource::Sha256(zip) + "  yt-dlp_linux.zip\n" + QByteArray(64, 'a') +
                            "  other.zip\n");
    }

    void PublishFfmpeg(const QString& tag) {
        // Drops the build suffix after the last '-', e.g. "n8.1.2-1" gives "n8.1.2", which is the
        // version the fake binaries print in their banner.
        const QByteArray version = tag.left(tag.lastIndexOf('-')).toUtf8();
        github_.Latest(kFfmpegRepo, tag);
        const QString ffmpeg = github_.Asset(
            kFfmpegRepo, tag, "ffmpeg-linux-x64",
            Script("echo 'ffmpeg version " + version + " Copyright (c) the FFmpeg developers'"));
        const QString ffprobe = github_.Asset(kFfmpegRepo, tag, "ffprobe-linux-x64",
                                              Script("echo 'ffprobe version " + version + "'"));
        github_.Record(kFfmpegRepo, tag, {{"ffmpeg-linux-x64", ffmpeg}, {"ffprobe-linux-x64", ffprobe}});
    }

    // The checksum is published beside the asset as "<asset>.sha256sum", holding the digest that
    // Asset returned for the archive bytes.
    void PublishDeno(const QString& tag, QList<ArchiveItem> extra = {}) {
        QList<ArchiveItem> items{Testing::Executable("deno", FakeDeno())};
        items.append(extra);
        const QByteArray zip =
            Testing::ReadFile(Testing::WriteArchive(dir_.filePath("build/deno.zip"), items));
        const QString asset = "deno-x86_64-unknown-linux-gnu.zip";
        github_.Latest(kDenoRepo, tag);
        const QString sha = github_.Asset(kDenoRepo, tag, asset, zip);
        github_.WebFile("/" + kDenoRepo + "/releases/download/" + tag + "/" + asset + ".sha256sum",
                        sha.toUtf8() + "  " + asset.toUtf8() + "\n");
    }

    // `change` may alter the archive's files after the tree was taken from them.
    void PublishBgutil(const QString& tag,
                       const std::function<void(QList<std::pair<QString, QByteArray>>&)>& change = {}) {
        // The tree is recorded from the untouched files, and only after that does change run, so
        // any change makes the source archive disagree with the tree the API reports.
        github_.Latest(kBgutilRepo, tag);
        const QByteArray plugin = Testing::ReadFile(Testing::WriteArchive(
            dir_.filePath("build/plugin.zip"),
            {{"yt_dlp_plugins/extractor/getpot_bgutil.py", "py", ArchiveItem::File, 0644, {}}}));
        const QString digest = github_.Asset(kBgutilRepo, tag, "bgutil-ytdlp-pot-provider.zip", plugin);
        github_.Record(kBgutilRepo, tag, {{"bgutil-ytdlp-pot-provider.zip", digest}});
        auto files = ProviderSource(tag);
        github_.Tree(kBgutilRepo, tag, Testing::ReleaseSource::TreeOf(files));
        if (change) change(files);
        // The files sit under a top folder named after the repository and tag; the first test
        // checks that this folder does not remain in the install.
        const QList<ArchiveItem> items =
            Testing::ReleaseSource::SourceItems("bgutil-ytdlp-pot-provider-" + tag, files);
        github_.SourceArchive(
            kBgutilRepo, tag,
            Testing::ReadFile(Testing::WriteArchive(dir_.filePath("build/src.zip"), items)));
    }

    // The last argument false selects the x64 builds; ToolSourceTest passes true to get the Arm64
    // ones.
    QList<ToolSource> Sources(const QString& web, const QString& api) const {
        return ToolCatalogue(ToolHosts{web, api, kFfmpegRepo, kBgutilRepo}, false).Sources();
    }

    // An empty web or api host falls back to the fake server and a null fetcher to the shared
    // HttpFetcher; the offline tests pass DeadHost() for both hosts.
    std::unique_ptr<ToolManager> Manager(std::shared_ptr<IFetcher> fetcher = nullptr, const QString& web = {},
                                         const QString& api = {}) {
        // The clock lambda below captures this, so changes to now_ after construction still reach
        // the manager.
        std::shared_ptr<IFetcher> used = fetcher ? fetcher : fetcher_;
        return std::make_unique<ToolManager>(
            root_, used,
            Sources(web.isEmpty() ? github_.WebHost() : web, api.isEmpty() ? github_.ApiHost() : api),
            QStringList{}, [this] { return now_; });
    }

    // Awaits setup with no stop token; a ToolException or OperationCanceled thrown by setup
    // reaches the caller, which FailureOf and EXPECT_THROW rely on.
    ToolManager::Report SetUp(ToolManager& manager, bool force = false,
                              std::function<void(double)> progress = {}) {
        return Testing::Await(manager.SetUpAsync(force, progress, {}));
    }

    void InstallAll() {
        auto manager = Manager();
        const auto report = SetUp(*manager);
        // An assertion failing inside a helper returns only from the helper; the test is marked
        // failed, but the caller keeps running.
        ASSERT_EQ(report.Outcomes.size(), 4);
    }

    QByteArray StateFile() const { return Testing::ReadFile(root_ + "/tools/state.json"); }
    // root/tmp is the staging area; success, failure and cancellation are all expected to leave it
    // removed.
    bool TmpExists() const { return QFileInfo::exists(root_ + "/tmp"); }

    // Binds a free local port and releases it at once, so connections to the returned authority
    // should be refused, barring another process taking the port in between.
    static QString DeadHost() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        const quint16 port = probe.serverPort();
        probe.close();
        return "localhost:" + QString::number(port);
    }

    // server_ must be declared before github_, whose initializer takes it, because members are
    // built in declaration order.
    Testing::LocalHttpsServer server_;
    Testing::ReleaseSource github_{server_};
    QTemporaryDir dir_;
    QString root_;
    QDateTime now_;
    std::shared_ptr<HttpFetcher> fetcher_;
};

// The report after a first install, in catalogue order; deno's version lacks the tag's leading
// 'v', while ffmpeg's keeps the whole tag including its build suffix.
QList<std::pair<QString, Outcome>> Installed() {
    return {{"yt-dlp", Outcome{Outcome::Installed{"2025.01.15"}}},
            {"ffmpeg", Outcome{Outcome::Installed{"n8.1.2-1"}}},
            {"deno", Outcome{Outcome::Installed{"2.1.4"}}},
            {"bgutil", Outcome{Outcome::Installed{"1.2.3"}}}};
}

TEST_F(ToolSetUpTest, FirstStartInstallsAllFourAndPreparesTheProviderWithTheNewDeno) {
    auto manager = Manager();
    QList<double> progress;
    const auto report = SetUp(*manager, false, [&](double p) { progress.append(p); });

    EXPECT_FALSE(report.Throttled);
    EXPECT_EQ(report.Outcomes, Installed());
    const auto paths = manager->GetPaths();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->YtDlp, root_ + "/tools/yt-dlp/2025.01.15/yt-dlp_linux");
    EXPECT_TRUE(QFileInfo(root_ + "/tools/yt-dlp/2025.01.15/_internal/base_library.zip").isFile());
    EXPECT_EQ(paths->FfmpegDirectory, root_ + "/tools/ffmpeg/n8.1.2-1");
    EXPECT_TRUE(QFileInfo(paths->FfmpegDirectory + "/ffprobe").isExecutable());
    ASSERT_TRUE(paths->PoTokens.has_value());
    // node_modules is created by the provider's preparation step, which must run with the deno
    // just installed in the same setup.
    EXPECT_TRUE(
        QFileInfo(root_ + "/tools/bgutil/1.2.3/server/node_modules/bgutils-js/package.json").isFile());
    EXPECT_EQ(Testing::ReadFile(root_ + "/tools/bgutil/1.2.3/server/package.json"), R"({"name":"server"})");
    EXPECT_FALSE(QFileInfo::exists(root_ + "/tools/bgutil/1.2.3/bgutil-ytdlp-pot-provider-1.2.3"));
    EXPECT_FALSE(TmpExists());
    EXPECT_EQ(manager->LoadState().LastUpdateCheck, now_);

    // Progress must never go backwards and must end at exactly 1.
    ASSERT_FALSE(progress.isEmpty());
    for (qsizetype i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
}

TEST_F(ToolSetUpTest, ThrottleSkipsRecentChecksOnlyWhileAllFourAreInstalled) {
    InstallAll();
    const QDateTime checked = now_;
    const QByteArray installedState = StateFile();
    // From these cases, a run is throttled only when it is not forced, all four tools are
    // installed and the last check lies less than 23 to 25 hours back; a check recorded in the
    // future counts as recent.
    const struct {
        const char* name;
        qint64 hoursLater;
        bool force;
        bool removeProvider;
        bool throttled;
    } cases[] = {
        {"23 hours later", 23, false, false, true},  {"a last check in the future", -1, false, false, true},
        {"forced", 23, true, false, false},          {"optional provider missing", 23, false, true, false},
        {"25 hours later", 25, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unthrottled cases rewrite LastUpdateCheck, so each case first restores the state written
        // by InstallAll.
        Testing::WriteFile(root_ + "/tools/state.json", installedState);
        // Cases share one root: the provider removed here is reinstalled by this case's setup, so
        // the following case starts fully installed again.
        if (c.removeProvider) QDir(root_ + "/tools/bgutil/1.2.3/server/node_modules").removeRecursively();
        // hoursLater -1 puts the clock one hour before the recorded check, and 25 puts it a day
        // and an hour after it.
        now_ = checked.addSecs(c.hoursLater * 3600);
        const QByteArray before = StateFile();
        const qsizetype requests = server_.Requests().size();
        auto manager = Manager();
        const auto report = SetUp(*manager, c.force);
        EXPECT_EQ(report.Throttled, c.throttled);
        if (c.throttled) {
            EXPECT_TRUE(report.Outcomes.isEmpty());
            EXPECT_EQ(server_.Requests().size(), requests);
            EXPECT_EQ(StateFile(), before);
        } else {
            ASSERT_EQ(report.Outcomes.size(), 4);
            // yt-dlp is unchanged on the server, so it comes first as UpToDate; the provider is
            // Installed again only when its node_modules folder was removed.
            EXPECT_EQ(report.Outcomes[0].second, Outcome{Outcome::UpToDate{"2025.01.15"}});
            EXPECT_EQ(report.Outcomes.last().second, c.removeProvider ? Outcome{Outcome::Installed{"1.2.3"}}
                                                                      : Outcome{Outcome::UpToDate{"1.2.3"}});
            EXPECT_EQ(manager->LoadState().LastUpdateCheck, now_);
        }
    }
}

TEST_F(ToolSetUpTest, OfflineAtFirstStartFailsWithYtDlpsErrorAndRecordsNothing) {
    auto manager = Manager(nullptr, DeadHost(), DeadHost());
    // With no prior install there is nothing to keep, so the first tool's network failure ends
    // setup with an exception and no state.json is written.
    const ToolError error = Testing::FailureOf<ToolException>([&] { SetUp(*manager); });
    EXPECT_TRUE(error.Is<ToolError::Network>()) << error.Message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(root_ + "/tools/state.json"));
    EXPECT_FALSE(TmpExists());
}

TEST_F(ToolSetUpTest, OfflineLaterKeepsEveryToolCurrentAndRecordsTheCheck) {
    InstallAll();
    now_ = now_.addSecs(25 * 3600);
    auto manager = Manager(nullptr, DeadHost(), DeadHost());
    const auto report = SetUp(*manager);
    ASSERT_EQ(report.Outcomes.size(), 4);
    const QStringList versions{"2025.01.15", "n8.1.2-1", "2.1.4", "1.2.3"};
    for (qsizetype i = 0; i < 4; ++i) {
        // With a prior install, every tool keeps its version and carries the network error as its
        // Problem, instead of setup failing.
        const auto* kept = report.Outcomes[i].second.As<Outcome::KeptCurrent>();
        ASSERT_NE(kept, nullptr) << report.Outcomes[i].first.toStdString();
        EXPECT_EQ(kept->Version, versions[i]);
        EXPECT_TRUE(kept->Problem.Is<ToolError::Network>());
    }
    EXPECT_EQ(manager->LoadState().LastUpdateCheck, now_);
    // The failed run still recorded its check, so a run one hour later is throttled.
    now_ = now_.addSecs(3600);
    EXPECT_TRUE(SetUp(*manager).Throttled);
}

TEST_F(ToolSetUpTest, FailedUpdatesKeepTheVersionInUse) {
    InstallAll();
    const auto pathsBefore = Manager()->GetPaths();
    // Each case publishes a faulty 2025.02.01 over the previous one and moves the clock by 25
    // hours, so no run is throttled and each attempts the update.
    const struct {
        const char* name;
        std::function<void(ToolSetUpTest&)> publish;
        std::function<void(const ToolError&)> check;
    } cases[] = {
        {"tampered archive", [](ToolSetUpTest& t) { t.PublishYtDlp("2025.02.01", {}, {}, true); },
         [](const ToolError& e) {
             ASSERT_TRUE(e.Is<ToolError::ChecksumMismatch>());
             EXPECT_EQ(e.As<ToolError::ChecksumMismatch>()->Asset, "yt-dlp_linux.zip");
         }},
        {"trial run prints another version",
         [](ToolSetUpTest& t) { t.PublishYtDlp("2025.02.01", "2024.12.01"); },
         [](const ToolError& e) {
             ASSERT_TRUE(e.Is<ToolError::NotRunnable>());
             EXPECT_EQ(e.As<ToolError::NotRunnable>()->Detail,
                       "yt-dlp: expected 2025.02.01, got \"2024.12.01\" (exit 0)");
         }},
        {"entry escaping the staging folder",
         [](ToolSetUpTest& t) {
             t.PublishYtDlp("2025.02.01", {}, {{"../../escaped", "x", ArchiveItem::File, 0644, {}}});
         },
         [](const ToolError& e) {
             ASSERT_TRUE(e.Is<ToolError::Disk>()) << e.Message().toStdString();
             EXPECT_TRUE(e.As<ToolError::Disk>()->Detail.contains("outside the folder"));
         }},
        // Each link stays inside by its own text; together they lead from the
        // staging folder ("tmp/unpacked") to the root's "victim".
        {"executable that leads out through other links",
         [](ToolSetUpTest& t) {
             // Tracing from staging tmp/unpacked: d/p is tmp/unpacked, d/q is d/p/.. and so tmp,
             // and d/q/../victim is root/victim.
             t.PublishYtDlp("2025.02.01", {},
                            {{"d/p", {}, ArchiveItem::Symlink, 0777, ".."},
                             {"d/q", {}, ArchiveItem::Symlink, 0777, "p/.."},
                             {"yt-dlp_linux", {}, ArchiveItem::Symlink, 0777, "d/q/../victim"}});
         },
         [](const ToolError& e) {
             ASSERT_TRUE(e.Is<ToolError::Disk>()) << e.Message().toStdString();
             EXPECT_TRUE(e.As<ToolError::Disk>()->Detail.contains("outside the folder"));
         }},
        // A few kilobytes that declare one byte more than the bound, all but
        // one of them a hole: refused before anything is written.
        {"archive that unpacks to more than the bound",
         [](ToolSetUpTest& t) {
             ArchiveItem huge{"_internal/huge", "x", ArchiveItem::File, 0644, {}};
             // One data byte plus a hole of MaxUnpackedBytes declares exactly one byte over the
             // bound.
             huge.Hole = ToolSetup::MaxUnpackedBytes;
             t.PublishYtDlp("2025.02.01", {}, {huge}, false, Testing::ArchiveFormat::Tar);
         },
         [](const ToolError& e) {
             EXPECT_EQ(e.Message(), "Couldn't save the engine to disk (yt-dlp would unpack to more than 4 GiB).");
         }},
    };
    // A file of the user's that an escaping executable would reach.
    const QString victim = root_ + "/victim";
    // Prints the version being installed, so if it were ever run the trial would pass, and it
    // would also leave root/ran behind as proof.
    Testing::WriteFile(victim,
                       "#!/bin/sh\necho ran > '" + (root_ + "/ran").toUtf8() + "'\necho 2025.02.01\n");
    // Owner read and write only, so any execute bit found later shows setup marked it executable.
    QFile::setPermissions(victim, QFile::ReadOwner | QFile::WriteOwner);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish(*this);
        now_ = now_.addSecs(25 * 3600);
        auto manager = Manager();
        const auto report = SetUp(*manager);
        // Decided at install time, after the other tools' checks.
        ASSERT_NE(report.Find("yt-dlp"), nullptr);
        const auto* kept = report.Find("yt-dlp")->As<Outcome::KeptCurrent>();
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->Version, "2025.01.15");
        c.check(kept->Problem);
        // Beyond the kept version, no trace of the new one may remain: no version folder, no
        // escaped file, no touched victim, no tmp folder, and the same paths as before.
        EXPECT_FALSE(QFileInfo::exists(root_ + "/tools/yt-dlp/2025.02.01"));
        EXPECT_FALSE(QFileInfo::exists(root_ + "/escaped"));
        EXPECT_FALSE(QFileInfo::exists(root_ + "/tools/escaped"));
        EXPECT_FALSE(QFile::permissions(victim) & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther))
            << "marked executable";
        EXPECT_FALSE(QFileInfo::exists(root_ + "/ran")) << "run";
        EXPECT_FALSE(TmpExists());
        EXPECT_EQ(manager->GetPaths(), pathsBefore);
    }
}

TEST_F(ToolSetUpTest, SourceArchiveThatDoesNotMatchItsTreeIsNotInstalled) {
    // Changes generate_once.ts in the archive only, after the tree was recorded, so the two
    // disagree.
    PublishBgutil("1.2.3", [](auto& files) { files[0].second = "console.log(\"evil\");\n"; });
    auto manager = Manager();
    const auto report = SetUp(*manager);
    ASSERT_EQ(report.Outcomes.size(), 4);
    // The provider is optional, so its failure does not stop setup: deno still installs, the
    // provider is NotInstalled with the source archive named in the mismatch, and the check is
    // still recorded.
    EXPECT_EQ(report.Outcomes[2].second, Outcome{Outcome::Installed{"2.1.4"}});
    const auto* missing = report.Outcomes[3].second.As<Outcome::NotInstalled>();
    ASSERT_NE(missing, nullptr);
    ASSERT_TRUE(missing->Problem.Is<ToolError::ChecksumMismatch>());
    EXPECT_EQ(missing->Problem.As<ToolError::ChecksumMismatch>()->Asset, "1.2.3.zip");
    EXPECT_FALSE(QFileInfo::exists(root_ + "/tools/bgutil/1.2.3"));
    EXPECT_FALSE(manager->GetPaths()->PoTokens.has_value());
    EXPECT_EQ(manager->LoadState().LastUpdateCheck, now_);
}

TEST_F(ToolSetUpTest, KeepOnlyExecutablesKeepsTheCopyNearestTheTopAndNothingElse) {
    // A deeper copy that would fail the trial run.
    PublishYtDlp("2025.01.15", {}, {Testing::Executable("nested/yt-dlp_linux", Script("echo wrong"))});
    // Only this manager's yt-dlp source gets the flag; the rest of the catalogue is unchanged.
    QList<ToolSource> sources = Sources(github_.WebHost(), github_.ApiHost());
    sources[0].KeepOnlyExecutables = true;
    ToolManager manager(root_, fetcher_, sources, {}, [this] { return now_; });
    EXPECT_EQ(SetUp(manager).Outcomes, Installed());
    // _internal and the nested copy are both dropped, leaving just the top-level executable.
    EXPECT_EQ(QDir(root_ + "/tools/yt-dlp/2025.01.15").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"yt-dlp_linux"});
    EXPECT_FALSE(TmpExists());
}

TEST_F(ToolSetUpTest, CancellingMidDownloadLeavesNoTmpAndTheNextSetUpRuns) {
    // Replaces the archive route with 400000 bytes in 40 chunks with 0.1 s gaps, so the download
    // is still running when its first positive progress arrives.
    github_.WebFile("/" + kYtDlpRepo + "/releases/download/2025.01.15/yt-dlp_linux.zip",
                    QByteArray(400000, 'z'), {{"chunks", 40}, {"gap", 0.1}});
    auto manager = Manager();
    std::stop_source stop;
    const auto progress = [&](double p) {
        // The first positive progress value requests the stop, which should cancel setup
        // mid-download.
        if (p > 0) stop.request_stop();
    };
    EXPECT_THROW(Testing::Await(manager->SetUpAsync(false, progress, stop.get_token())), OperationCanceled);
    EXPECT_FALSE(TmpExists());
    EXPECT_FALSE(QFileInfo::exists(root_ + "/tools/state.json"));

    // Restores the real archive over the slow route so that the same manager can complete a setup.
    PublishYtDlp("2025.01.15");
    EXPECT_EQ(SetUp(*manager).Outcomes, Installed());
}

TEST_F(ToolSetUpTest, TwoSetUpsAtOnceRunOneAfterTheOther) {
    auto manager = Manager();
    QStringList finished;
    std::optional<ToolManager::Report> first, second;
    const auto run = [](ToolManager& m, std::optional<ToolManager::Report>& into, QStringList& log,
                        QString name) -> QCoro::Task<> {
        into = co_await m.SetUpAsync(false, {}, {});
        log.append(name);
    };
    // Both coroutines start before either finishes; the two tasks are held until the end of the
    // test so neither is destroyed while running.
    auto a = run(*manager, first, finished, "first");
    auto b = run(*manager, second, finished, "second");
    // Waits up to a minute for both tasks to log their names.
    ASSERT_TRUE(Testing::WaitUntil([&] { return finished.size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(finished, (QStringList{"first", "second"}));
    EXPECT_EQ(first->Outcomes, Installed());
    // The second waited for the first, whose recorded check now throttles it.
    EXPECT_TRUE(second->Throttled);
}

TEST_F(ToolSetUpTest, ProgressRunsOverThePlanStepByStep) {
    InstallAll();
    PublishYtDlp("2025.02.01");
    PublishBgutil("1.2.4");
    now_ = now_.addSecs(25 * 3600);
    // Only yt-dlp and the provider need work, giving four steps of a quarter each: yt-dlp's
    // download maps 0.5 and 1 to 0.125 and 0.25, the plugin to 0.375 and 0.5, the source archive
    // to 0.625 and 0.75, and preparation ends at 1.0.
    auto manager = Manager(std::make_shared<SteppedFetcher>(*fetcher_));
    QList<double> progress;
    const auto report = SetUp(*manager, false, [&](double p) { progress.append(p); });
    // Outcomes decided during the checks come first, so ffmpeg and deno, both up to date, take
    // indices 0 and 1, and the two updates follow.
    EXPECT_EQ(report.Outcomes.at(2).second, (Outcome{Outcome::Updated{"2025.01.15", "2025.02.01"}}));
    EXPECT_EQ(report.Outcomes.at(3).second, (Outcome{Outcome::Updated{"1.2.3", "1.2.4"}}));
    // yt-dlp: one artifact; the provider: two artifacts and its preparation; 4
    // steps.
    EXPECT_EQ(progress, (QList<double>{0.125, 0.25, 0.25, 0.375, 0.5, 0.625, 0.75, 0.75, 1.0}));
}

}  // namespace
}  // namespace Vantrel
