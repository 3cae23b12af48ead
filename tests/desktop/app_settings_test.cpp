#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app_settings.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using Vantrel::Mode;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WriteFile;

// Two settings whose files differ in length, so that the new over the tail of
// the old would show.
AppSettings LongSettings() {
    AppSettings settings;
    settings.Mode = Mode::Audio;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/srv/media/") + QString(300, u'v');
    settings.AudioFolder = QStringLiteral("/srv/music/") + QString(200, u'a');
    settings.WindowBounds = QList<qint32>{10, 20, 540, 710};
    return settings;
}
AppSettings ShortSettings() {
    AppSettings settings;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/v");
    return settings;
}

class AppSettingsTest : public ::testing::Test {
protected:
    QString SettingsPath() const { return dir_.filePath(QStringLiteral("settings.json")); }
    QTemporaryDir dir_;
};

TEST_F(AppSettingsTest, WritesTheDefaultsWithEveryKeyInOrder) {
    AppSettings settings = AppSettings::Load(dir_.path());
    settings.Save();
    EXPECT_EQ(ReadFile(SettingsPath()),
              QByteArray("{\r\n"
                         "  \"Mode\": \"Video\",\r\n"
                         "  \"BestQuality\": false,\r\n"
                         "  \"VideoFolder\": null,\r\n"
                         "  \"AudioFolder\": null,\r\n"
                         "  \"WindowBounds\": null\r\n"
                         "}"));
}

TEST_F(AppSettingsTest, WritesEveryMemberWithArraysOneElementPerLineAndStringsEscaped) {
    AppSettings settings = AppSettings::Load(dir_.path());
    settings.Mode = Mode::Audio;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/home/ann/Vidéos & <clips>");
    settings.AudioFolder = QStringLiteral("C:\\Music \"x\" 🎵");
    settings.WindowBounds = QList<qint32>{-8, 0, 540, 710};
    settings.Save();
    EXPECT_EQ(ReadFile(SettingsPath()),
              QByteArray("{\r\n"
                         "  \"Mode\": \"Audio\",\r\n"
                         "  \"BestQuality\": true,\r\n"
                         "  \"VideoFolder\": \"/home/ann/Vid\\u00E9os \\u0026 \\u003Cclips\\u003E\",\r\n"
                         "  \"AudioFolder\": \"C:\\\\Music \\u0022x\\u0022 \\uD83C\\uDFB5\",\r\n"
                         "  \"WindowBounds\": [\r\n"
                         "    -8,\r\n"
                         "    0,\r\n"
                         "    540,\r\n"
                         "    710\r\n"
                         "  ]\r\n"
                         "}"));
    EXPECT_EQ(AppSettings::Load(dir_.path()), settings);
}

TEST_F(AppSettingsTest, ReadsTheFileByTheReadingRules) {
    AppSettings defaults;
    const auto with = [&](auto change) {
        AppSettings s = defaults;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        QByteArray content;
        AppSettings expected;
    };
    const Case cases[] = {
        {"only best quality", R"({"BestQuality": true})", with([](AppSettings& s) { s.BestQuality = true; })},
        {"mode as a number", R"({"Mode": 1})", with([](AppSettings& s) { s.Mode = Mode::Audio; })},
        {"mode as a name", R"({"Mode": "Audio"})", with([](AppSettings& s) { s.Mode = Mode::Audio; })},
        {"every member",
         R"({"Mode":"Audio","BestQuality":true,"VideoFolder":"/v","AudioFolder":"/a\u00e9","WindowBounds":[1,2,3,4]})",
         with([](AppSettings& s) {
             s.Mode = Mode::Audio;
             s.BestQuality = true;
             s.VideoFolder = QStringLiteral("/v");
             s.AudioFolder = QStringLiteral("/aé");
             s.WindowBounds = QList<qint32>{1, 2, 3, 4};
         })},
        {"nulls give none", R"({"VideoFolder": null, "AudioFolder": null, "WindowBounds": null})", defaults},
        {"the count of bounds is not checked", R"({"WindowBounds": [7, 8, 9]})",
         with([](AppSettings& s) { s.WindowBounds = QList<qint32>{7, 8, 9}; })},
        {"an empty bounds list", R"({"WindowBounds": []})",
         with([](AppSettings& s) { s.WindowBounds = QList<qint32>{}; })},
        {"unknown keys are ignored", R"({"Theme": "dark", "BestQuality": true, "Extra": [1, {"a": null}]})",
         with([](AppSettings& s) { s.BestQuality = true; })},
        {"keys match with case", R"({"bestQuality": true, "mode": "Audio"})", defaults},
        {"the document null", "null", defaults},
        {"an empty object", "{}", defaults},
        {"a byte-order mark and CRLF", "\xEF\xBB\xBF{\r\n  \"BestQuality\": true\r\n}\r\n",
         with([](AppSettings& s) { s.BestQuality = true; })},
        // Anything invalid makes the whole file count as absent, even the valid parts.
        {"a syntax error", R"({"BestQuality": true,,})", defaults},
        {"a comment", "{\"BestQuality\": true // on\n}", defaults},
        {"a trailing comma", R"({"BestQuality": true,})", defaults},
        {"null for best quality", R"({"Mode": "Audio", "BestQuality": null})", defaults},
        {"best quality as a string", R"({"Mode": "Audio", "BestQuality": "true"})", defaults},
        {"a fraction in the bounds", R"({"Mode": "Audio", "WindowBounds": [1, 2.5, 3, 4]})", defaults},
        {"a whole-valued fraction in the bounds", R"({"Mode": "Audio", "WindowBounds": [1, 2.0, 3, 4]})", defaults},
        {"bounds beyond 32 bits", R"({"Mode": "Audio", "WindowBounds": [2147483648, 0, 1, 1]})", defaults},
        {"null inside the bounds", R"({"Mode": "Audio", "WindowBounds": [1, null, 3, 4]})", defaults},
        {"bounds not an array", R"({"Mode": "Audio", "WindowBounds": "1,2,3,4"})", defaults},
        {"an unknown mode name", R"({"BestQuality": true, "Mode": "Both"})", defaults},
        {"a mode name in lower case", R"({"BestQuality": true, "Mode": "audio"})", defaults},
        {"a mode number out of range", R"({"BestQuality": true, "Mode": 2})", defaults},
        {"a mode number inside a string", R"({"BestQuality": true, "Mode": "1"})", defaults},
        {"a folder as a number", R"({"BestQuality": true, "VideoFolder": 5})", defaults},
        {"an array document", R"([{"BestQuality": true}])", defaults},
        {"text after the object", R"({"BestQuality": true} x)", defaults},
        {"an empty file", "", defaults},
        {"invalid UTF-8", "{\"VideoFolder\": \"\xFF\"}", defaults},
    };
    for (const Case& c : cases) {
        WriteFile(SettingsPath(), c.content);
        AppSettings expected = c.expected;
        expected.FilePath = SettingsPath();
        EXPECT_EQ(AppSettings::Load(dir_.path()), expected) << c.name;
    }
}

TEST_F(AppSettingsTest, AMissingOrUnreadableFileGivesTheDefaultsAndRemembersThePath) {
    const AppSettings missing = AppSettings::Load(dir_.filePath(QStringLiteral("no/such/folder")));
    EXPECT_EQ(missing.Mode, Mode::Video);
    EXPECT_FALSE(missing.BestQuality);
    EXPECT_EQ(missing.VideoFolder, std::nullopt);
    EXPECT_EQ(missing.AudioFolder, std::nullopt);
    EXPECT_EQ(missing.WindowBounds, std::nullopt);
    EXPECT_EQ(missing.FilePath, dir_.filePath(QStringLiteral("no/such/folder/settings.json")));

    // A folder where the file should be cannot be read as one.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("settings.json")));
    AppSettings unreadable = AppSettings::Load(dir_.path());
    AppSettings expected;
    expected.FilePath = SettingsPath();
    EXPECT_EQ(unreadable, expected);
}

TEST_F(AppSettingsTest, AModeNumberIsWrittenBackAsItsName) {
    WriteFile(SettingsPath(), R"({"Mode": 1})");
    AppSettings settings = AppSettings::Load(dir_.path());
    settings.Save();
    EXPECT_TRUE(ReadFile(SettingsPath()).startsWith("{\r\n  \"Mode\": \"Audio\",\r\n")) << ReadFile(SettingsPath()).constData();
}

TEST_F(AppSettingsTest, ABrokenFileIsOverwrittenWholeByTheNextSave) {
    // Longer than what replaces it, so a leftover tail would show.
    WriteFile(SettingsPath(), QByteArray(R"({"BestQuality": true, "VideoFolder": "/a very long folder name that is long",)"));
    AppSettings settings = AppSettings::Load(dir_.path());
    EXPECT_FALSE(settings.BestQuality);
    settings.Save();
    EXPECT_EQ(ReadFile(SettingsPath()), settings.Encode());
    EXPECT_EQ(AppSettings::Load(dir_.path()), settings);
}

TEST_F(AppSettingsTest, SaveCreatesTheFolderAndIgnoresAFolderThatCannotBeMade) {
    AppSettings nested = AppSettings::Load(dir_.filePath(QStringLiteral("a/b")));
    nested.BestQuality = true;
    nested.Save();
    EXPECT_TRUE(AppSettings::Load(dir_.filePath(QStringLiteral("a/b"))).BestQuality);

    // A file stands where the folder would be: the save fails quietly and the
    // object keeps its change.
    WriteFile(dir_.filePath(QStringLiteral("blocked")), "x");
    AppSettings blocked = AppSettings::Load(dir_.filePath(QStringLiteral("blocked/inner")));
    blocked.BestQuality = true;
    blocked.Save();
    EXPECT_TRUE(blocked.BestQuality);
    EXPECT_EQ(ReadFile(dir_.filePath(QStringLiteral("blocked"))), QByteArray("x"));
}

// A kill at any moment of a save leaves the old settings or the new, never a
// file that reads as the defaults. A forked child saves the two in turn until
// it is killed at a random moment.
TEST_F(AppSettingsTest, AKillDuringASaveKeepsOneWholeFile) {
    AppSettings saved[] = {LongSettings(), ShortSettings()};
    for (AppSettings& settings : saved) settings.FilePath = SettingsPath();
    saved[0].Save();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 2000);
    constexpr int kKills = 300;
    int lost = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (unsigned i = 0;; ++i) {
                saved[i % 2].Save();
                if (i == 0 && ::write(ready[1], "s", 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "the child never saved";

        const AppSettings loaded = AppSettings::Load(dir_.path());
        if (loaded != saved[0] && loaded != saved[1]) ++lost;
    }
    EXPECT_EQ(lost, 0) << "settings lost in " << lost << " of " << kKills << " kills";
    // Half-written copies do not pile up beside it: one at most, which the next save replaces.
    QStringList files = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
    files.removeAll("settings.json.tmp");
    EXPECT_EQ(files, QStringList{"settings.json"});
}

}  // namespace
}  // namespace Tarvio
