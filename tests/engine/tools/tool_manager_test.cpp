#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include "core/sign_in.h"
#include "support/test_support.h"
#include "tools/tool_manager.h"

using namespace Vantrel;
using Testing::ReadFile;
using Testing::WriteFile;
using Origin = ToolManager::Origin;

namespace {

class ToolManagerTest : public ::testing::Test {
protected:
    QString ToolFolder(const QString& id) const { return root_ + "/tools/" + id; }
    QString VersionFolder(const QString& id, const QString& version) const {
        return ToolFolder(id) + "/" + version;
    }
    const ToolSource& SourceOf(const QString& id) const {
        for (const ToolSource& source : sources_)
            if (source.Id == id) return source;
        throw std::invalid_argument("no such tool");
    }

    // Puts the tool's executables into a folder (or only some of them).
    static void Put(const QString& folder, const QStringList& files) {
        for (const QString& file : files) WriteFile(folder + "/" + file, "#!/bin/sh\n");
    }
    void Unpack(const QString& id, const QString& version) {
        Put(VersionFolder(id, version), SourceOf(id).Executables);
    }
    void Record(const QString& id, const QString& version) {
        ToolManager::State state = manager_.LoadState();
        state.SetVersion(id, version);
        manager_.Save(state);
    }
    void Install(const QString& id, const QString& version) {
        Unpack(id, version);
        Record(id, version);
    }
    void InstallRequired() {
        Install("yt-dlp", "2025.01.15");
        Install("ffmpeg", "n8.1.2-1");
        Install("deno", "2.1.4");
    }
    Origin OriginOf(const QString& id) const {
        for (const auto& status : manager_.Status())
            if (status.Id == id) return status.Origin;
        throw std::invalid_argument("no such tool");
    }

    QTemporaryDir dir_;
    const QString root_ = dir_.filePath("data");
    const QString distribution_ = dir_.filePath("usr/bin");
    const QString brew_ = dir_.filePath("brew/bin");
    const QDateTime now_{QDate(2026, 3, 1), QTime(10, 30, 15), QTimeZone(7200)};
    const QList<ToolSource> sources_ = ToolCatalogue(ToolHosts::Fixed(), false).Sources();
    ToolManager manager_{root_, nullptr, sources_, {distribution_, brew_}, [this] { return now_; }};
};

TEST_F(ToolManagerTest, AFreshRootHasOnlyASystemFfmpeg) {
    EXPECT_EQ(manager_.Status(),
              (QList<ToolManager::ToolStatus>{{"yt-dlp", Origin::Missing{}, std::nullopt},
                                              {"ffmpeg", Origin::Missing{}, std::nullopt},
                                              {"deno", Origin::Missing{}, std::nullopt},
                                              {"bgutil", Origin::Missing{}, std::nullopt}}));
    const ToolManager::State state = manager_.LoadState();
    EXPECT_TRUE(state.Versions.isEmpty());
    EXPECT_EQ(state.LastUpdateCheck, std::nullopt);
    EXPECT_EQ(manager_.GetPaths(), std::nullopt);

    // A system folder with ffmpeg but no ffprobe is passed over for the next.
    Put(distribution_, {"ffmpeg", "yt-dlp_linux", "deno"});
    Put(brew_, {"ffmpeg", "ffprobe"});
    EXPECT_EQ(manager_.Status().at(1), (ToolManager::ToolStatus{"ffmpeg", Origin::System{}, brew_}));
    Put(distribution_, {"ffprobe"});
    EXPECT_EQ(manager_.Status().at(1), (ToolManager::ToolStatus{"ffmpeg", Origin::System{}, distribution_}));
    // yt-dlp and deno are never taken from the system.
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Missing{}));
    EXPECT_EQ(OriginOf("deno"), Origin(Origin::Missing{}));
}

TEST_F(ToolManagerTest, StatusReadsTheDiskAfreshOnEveryCall) {
    Install("yt-dlp", "2025.01.15");
    EXPECT_EQ(manager_.Status().at(0), (ToolManager::ToolStatus{"yt-dlp", Origin::Fetched{"2025.01.15"},
                                                                VersionFolder("yt-dlp", "2025.01.15")}));
    // Removed outside the program: missing at once; put back: usable at once.
    QFile::remove(VersionFolder("yt-dlp", "2025.01.15") + "/yt-dlp_linux");
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Missing{}));
    Unpack("yt-dlp", "2025.01.15");
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Fetched{"2025.01.15"}));

    // A version recorded by another process is seen at once too.
    Unpack("yt-dlp", "2025.02.01");
    ToolManager other(root_, nullptr, sources_, {}, [this] { return now_; });
    ToolManager::State state = other.LoadState();
    state.SetVersion("yt-dlp", "2025.02.01");
    other.Save(state);
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Fetched{"2025.02.01"}));

    // A folder standing where an executable should be does not count.
    QDir().mkpath(VersionFolder("deno", "2.1.4") + "/deno");
    Record("deno", "2.1.4");
    EXPECT_EQ(OriginOf("deno"), Origin(Origin::Missing{}));
}

TEST_F(ToolManagerTest, AFetchedFfmpegBeatsASystemOneAndAnIncompleteOneFallsBack) {
    Put(distribution_, {"ffmpeg", "ffprobe"});
    Install("ffmpeg", "n8.1.2-1");
    EXPECT_EQ(manager_.Status().at(1), (ToolManager::ToolStatus{"ffmpeg", Origin::Fetched{"n8.1.2-1"},
                                                                VersionFolder("ffmpeg", "n8.1.2-1")}));
    QFile::remove(VersionFolder("ffmpeg", "n8.1.2-1") + "/ffprobe");
    EXPECT_EQ(manager_.Status().at(1), (ToolManager::ToolStatus{"ffmpeg", Origin::System{}, distribution_}));
}

TEST_F(ToolManagerTest, AStateFileThatCannotBeReadCountsAsEmpty) {
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"JSON null", "null"},
        {"cut short", R"({"versions":{"yt-dlp":"2025.01.15","deno":"2.)"},
        {"empty", ""},
        {"not JSON", "versions: yt-dlp"},
        {"an array", R"([{"versions":{}}])"},
        {"versions an array", R"({"versions":[["yt-dlp","2025.01.15"]]})"},
        {"a version that is a number", R"({"versions":{"yt-dlp":2025}})"},
        {"a date that is not one", R"({"versions":{"yt-dlp":"2025.01.15"},"lastUpdateCheck":"yesterday"})"},
        {"a trailing comma", R"({"versions":{"yt-dlp":"2025.01.15"},})"},
    };
    Unpack("yt-dlp", "2025.01.15");
    for (const auto& c : cases) {
        WriteFile(manager_.StateFile(), c.content);
        const ToolManager::State state = manager_.LoadState();
        EXPECT_TRUE(state.Versions.isEmpty()) << c.name;
        EXPECT_EQ(state.LastUpdateCheck, std::nullopt) << c.name;
        EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Missing{})) << c.name;
    }
    // Something other than a file in its place.
    QFile::remove(manager_.StateFile());
    QDir().mkpath(manager_.StateFile());
    EXPECT_TRUE(manager_.LoadState().Versions.isEmpty());
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Missing{}));
}

TEST_F(ToolManagerTest, NullsInTheStateFileAreNotRecorded) {
    Unpack("yt-dlp", "2025.01.15");
    Unpack("deno", "2.1.4");
    WriteFile(manager_.StateFile(), R"({"versions":null,"lastUpdateCheck":null})");
    EXPECT_TRUE(manager_.LoadState().Versions.isEmpty());
    WriteFile(manager_.StateFile(), R"({"lastUpdateCheck":"2026-02-28T09:00:00+01:00","extra":1,)"
                                    R"("versions":{"yt-dlp":null,"deno":"2.1.4"}})");
    const ToolManager::State state = manager_.LoadState();
    EXPECT_EQ(state.Versions, (QList<std::pair<QString, QString>>{{"deno", "2.1.4"}}));
    EXPECT_EQ(state.LastUpdateCheck, QDateTime(QDate(2026, 2, 28), QTime(8, 0), QTimeZone::utc()));
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Missing{}));
    EXPECT_EQ(OriginOf("deno"), Origin(Origin::Fetched{"2.1.4"}));
}

TEST_F(ToolManagerTest, ARecordedVersionThatLeadsOutsideItsToolFolderIsIgnored) {
    Put(root_ + "/tools/elsewhere", {"yt-dlp_linux"});
    Put(root_ + "/tools/yt-dlp", {"yt-dlp_linux"});
    for (const QString version : {"../elsewhere", ".", ""}) {
        WriteFile(manager_.StateFile(), "{\"versions\":{\"yt-dlp\":\"" + version.toUtf8() + "\"}}");
        EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Missing{})) << version.toStdString();
    }
}

TEST_F(ToolManagerTest, SaveWritesTheStateFileWhole) {
    ToolManager::State state;
    state.SetVersion("yt-dlp", "2025.01.15");
    state.SetVersion("ffmpeg", "n8.1.2-1");
    manager_.Save(state);
    EXPECT_EQ(ReadFile(manager_.StateFile()).toStdString(),
              R"({"versions":{"yt-dlp":"2025.01.15","ffmpeg":"n8.1.2-1"},"lastUpdateCheck":null})");

    // Updating keeps each tool where it was first recorded.
    state.SetVersion("yt-dlp", "2025.02.01");
    state.LastUpdateCheck = now_;
    manager_.Save(state);
    EXPECT_EQ(ReadFile(manager_.StateFile()).toStdString(),
              R"({"versions":{"yt-dlp":"2025.02.01","ffmpeg":"n8.1.2-1"},)"
              // "+" is one of the characters the conventions always escape.
              R"("lastUpdateCheck":"2026-03-01T10:30:15\u002B02:00"})");
    EXPECT_EQ(QDir(root_ + "/tools").entryList(QDir::Files), QStringList{"state.json"});
    const ToolManager::State loaded = manager_.LoadState();
    EXPECT_EQ(loaded.Versions, state.Versions);
    EXPECT_EQ(loaded.LastUpdateCheck, now_);

    // A link left at the old temporary name is neither written through nor kept.
    const QString outside = root_ + "/outside.txt";
    WriteFile(outside, "untouched");
    ASSERT_TRUE(QFile::link(outside, manager_.StateFile() + ".tmp"));
    manager_.Save(state);
    EXPECT_EQ(ReadFile(outside), "untouched");
    EXPECT_FALSE(QFileInfo(manager_.StateFile()).isSymLink());
    EXPECT_EQ(QDir(root_ + "/tools").entryList(QDir::Files | QDir::System), QStringList{"state.json"});
    EXPECT_EQ(manager_.LoadState().Versions, state.Versions);
}

TEST_F(ToolManagerTest, RecordCheckKeepsTheVersionsAndIgnoresAFailedSave) {
    Record("deno", "2.1.4");
    manager_.RecordCheck();
    ToolManager::State state = manager_.LoadState();
    EXPECT_EQ(state.Versions, (QList<std::pair<QString, QString>>{{"deno", "2.1.4"}}));
    EXPECT_EQ(state.LastUpdateCheck, now_);

    // A folder the user may not write: the save fails, the check goes on, nothing changes.
    const QByteArray before = ReadFile(manager_.StateFile());
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);
    const int code = Testing::RunUnprivileged(
        [&] {
            try {
                manager_.Save(state);
                return 1;
            } catch (const std::system_error&) {
            }
            ToolManager later(root_, nullptr, sources_, {}, [] { return QDateTime::currentDateTime(); });
            try {
                later.RecordCheck();
            } catch (...) {
                return 2;
            }
            return 0;
        },
        root_);
    if (code == Testing::kUnreachable) GTEST_SKIP() << "the unprivileged user cannot reach the folder";
    EXPECT_EQ(code, 0) << "1: the save did not fail; 2: the check did not ignore the failure";
    EXPECT_EQ(ReadFile(manager_.StateFile()), before);
}

TEST_F(ToolManagerTest, GetPathsGivesWhatEveryRunNeeds) {
    InstallRequired();
    const ToolManager::Paths paths = manager_.GetPaths().value();
    EXPECT_EQ(paths,
              (ToolManager::Paths{VersionFolder("yt-dlp", "2025.01.15") + "/yt-dlp_linux",
                                  VersionFolder("ffmpeg", "n8.1.2-1"),
                                  VersionFolder("deno", "2.1.4") + "/deno", std::nullopt, std::nullopt}));
    // Unchanged tools give equal paths; a new yt-dlp gives other ones.
    EXPECT_EQ(manager_.GetPaths(), paths);
    Install("yt-dlp", "2025.02.01");
    EXPECT_NE(manager_.GetPaths(), paths);

    Install("bgutil", "1.2.3");
    EXPECT_EQ(manager_.GetPaths()->PoTokens, PoTokenHelper::In(VersionFolder("bgutil", "1.2.3"), root_));

    // The cookie file counts only while the off marker is absent.
    WriteFile(SignIn::CookiesFile(root_), "# Netscape HTTP Cookie File\n");
    EXPECT_EQ(manager_.GetPaths()->SignInCookies, SignIn::CookiesFile(root_));
    SignIn::SetEnabled(false, root_);
    EXPECT_EQ(manager_.GetPaths()->SignInCookies, std::nullopt);

    // Any of the three required tools missing: no paths.
    QFile::remove(VersionFolder("deno", "2.1.4") + "/deno");
    EXPECT_EQ(manager_.GetPaths(), std::nullopt);
}

TEST_F(ToolManagerTest, GetPathsTakesASystemFfmpegFolder) {
    Install("yt-dlp", "2025.01.15");
    Install("deno", "2.1.4");
    EXPECT_EQ(manager_.GetPaths(), std::nullopt);
    Put(brew_, {"ffmpeg", "ffprobe"});
    EXPECT_EQ(manager_.GetPaths()->FfmpegDirectory, brew_);
}

TEST_F(ToolManagerTest, PruneKeepsOnlyTheRecordedVersions) {
    Install("yt-dlp", "2025.02.01");
    Unpack("yt-dlp", "2025.01.15");
    QDir().mkpath(VersionFolder("yt-dlp", ".partial"));
    WriteFile(ToolFolder("yt-dlp") + "/notes.txt", "kept");
    // A recorded version whose folder is incomplete stays too.
    Record("deno", "2.1.4");
    QDir().mkpath(VersionFolder("deno", "2.1.4"));
    Unpack("deno", "2.1.3");
    // No recorded version: nothing of the tool is touched.
    Unpack("ffmpeg", "n8.0-1");

    manager_.PruneOldVersions();
    EXPECT_EQ(QDir(ToolFolder("yt-dlp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"2025.02.01", "notes.txt"}));
    EXPECT_EQ(QDir(ToolFolder("deno")).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"2.1.4"});
    EXPECT_TRUE(QFileInfo::exists(VersionFolder("ffmpeg", "n8.0-1") + "/ffmpeg"));
    EXPECT_EQ(OriginOf("yt-dlp"), Origin(Origin::Fetched{"2025.02.01"}));
}

TEST(ToolManager, TheShortConstructorUsesTheCatalogueAndTheDistributionFolders) {
    QTemporaryDir dir;
    const ToolManager manager(dir.path());
    EXPECT_EQ(manager.Root(), dir.path());
    EXPECT_EQ(manager.StateFile(), dir.path() + "/tools/state.json");
    QStringList ids;
    for (const auto& status : manager.Status()) ids.append(status.Id);
    EXPECT_EQ(ids, (QStringList{"yt-dlp", "ffmpeg", "deno", "bgutil"}));
    EXPECT_EQ(ToolManager::DefaultSystemDirectories(),
              (QStringList{"/usr/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"}));
    // This machine has Debian's ffmpeg, which the manager finds there.
    if (QFileInfo::exists("/usr/bin/ffmpeg") && QFileInfo::exists("/usr/bin/ffprobe")) {
        EXPECT_EQ(manager.Status().at(1), (ToolManager::ToolStatus{"ffmpeg", Origin::System{}, "/usr/bin"}));
    }
}

}  // namespace
