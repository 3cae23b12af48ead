/*
 * Tests AppSettings against a settings.json file in a folder. They check the exact CRLF, indented
 * JSON that Save writes, and the reading rules, under which one invalid value makes Load return
 * the defaults. They also check what a save leaves behind when it cannot write, when a stale
 * temporary file is in the way, when it is killed partway, or when another process saves at the
 * same moment. LongSettings and ShortSettings encode to files of very different lengths, so a
 * longer file left partly under a shorter one shows up. Leftovers lists any extra names a save
 * left in the folder. Saver forks children that save in a loop and count their saves in anonymous
 * shared memory, which is mapped before the fork.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <random>
#include <thread>

#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app_settings.h"
#include "support/test_support.h"

namespace Tarvio {

// Readable settings in failure messages: their file's text.
void PrintTo(const AppSettings& settings, std::ostream* out) {
    *out << settings.Encode().toStdString();
}

namespace {

using Vantrel::Mode;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WriteFile;

// Two settings whose files differ in length, so that the new over the tail of
// the old would show.
AppSettings LongSettings() {
    // Audio mode, best quality, two folders hundreds of characters long and four bounds, so the
    // encoded file is far longer than ShortSettings'.
    AppSettings settings;
    settings.Mode = Mode::Audio;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/srv/media/") + QString(300, u'v');
    settings.AudioFolder = QStringLiteral("/srv/music/") + QString(200, u'a');
    settings.WindowBounds = QList<qint32>{10, 20, 540, 710};
    return settings;
}
// Only BestQuality and a one-letter VideoFolder differ from the defaults; AudioFolder and
// WindowBounds stay null.
AppSettings ShortSettings() {
    AppSettings settings;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/v");
    return settings;
}

// Each test gets a fresh QTemporaryDir, which is removed with the fixture, so no settings file
// carries over between tests.
class AppSettingsTest : public ::testing::Test {
protected:
    // The unprivileged child must be able to reach the folder.
    void SetUp() override { ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0); }
    // Load(dir_.path()) reads this file, as the FilePath check in the missing-file test shows: the
    // folder plus "settings.json".
    QString SettingsPath() const { return dir_.filePath(QStringLiteral("settings.json")); }
    QTemporaryDir dir_;
};

// The names in the folder beside "settings.json": what saves left behind.
QStringList Leftovers(const QString& folder) {
    // Hidden and System make dot files and broken symlinks show as well, so a leftover temporary
    // file or dangling link is counted; NoDotAndDotDot drops "." and "..".
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral("settings.json"));
    return names;
}

// Even null members are written, in a fixed key order, with a two-space indent, CRLF line ends and
// no newline after the closing brace.
TEST_F(AppSettingsTest, WritesTheDefaultsWithEveryKeyInOrder) {
    AppSettings settings = AppSettings::Load(dir_.path());
    settings.Save();
    EXPECT_EQ(ReadFile(SettingsPath()), QByteArray("{\r\n"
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
    // The escaped file reads back to the same values, so writing and reading agree.
    EXPECT_EQ(AppSettings::Load(dir_.path()), settings);
}

// Each case writes its text as settings.json and compares what Load returns. Unless a case is
// valid as a whole, it expects the defaults.
TEST_F(AppSettingsTest, ReadsTheFileByTheReadingRules) {
    AppSettings defaults;
    // Copies the defaults and applies one change, so each expected value differs from the defaults
    // only where the case says.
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
        {"the count of bounds is not checked", R"({"WindowBounds": [7, 8, 9]})", with([](AppSettings& s) {
             s.WindowBounds = QList<qint32>{7, 8, 9};
         })},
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
        {"a whole-valued fraction in the bounds", R"({"Mode": "Audio", "WindowBounds": [1, 2.0, 3, 4]})",
         defaults},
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
    // The file is rewritten for each case, so no case sees the previous one's content.
    for (const Case& c : cases) {
        WriteFile(SettingsPath(), c.content);
        AppSettings expected = c.expected;
        // Load records the file path even when it falls back to the defaults, so the expected
        // value needs FilePath too; the table's values were built without it.
        expected.FilePath = SettingsPath();
        // The case name follows the failure message, which tells which row failed.
        EXPECT_EQ(AppSettings::Load(dir_.path()), expected) << c.name;
    }
}

// A folder that does not exist gives the defaults, and FilePath still points into it so that a
// later Save knows where to write.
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
    // A directory named settings.json cannot be read as a file, so Load gives the defaults with
    // the path.
    AppSettings unreadable = AppSettings::Load(dir_.path());
    AppSettings expected;
    expected.FilePath = SettingsPath();
    EXPECT_EQ(unreadable, expected);
}

// Mode 1 is read as Audio, and Save writes the name "Audio" rather than the number.
TEST_F(AppSettingsTest, AModeNumberIsWrittenBackAsItsName) {
    WriteFile(SettingsPath(), R"({"Mode": 1})");
    AppSettings settings = AppSettings::Load(dir_.path());
    settings.Save();
    EXPECT_TRUE(ReadFile(SettingsPath()).startsWith("{\r\n  \"Mode\": \"Audio\",\r\n"))
        << ReadFile(SettingsPath()).constData();
}

// The truncated JSON makes Load ignore the whole file, so BestQuality stays false even though the
// text sets it.
TEST_F(AppSettingsTest, ABrokenFileIsOverwrittenWholeByTheNextSave) {
    // Longer than what replaces it, so a leftover tail would show.
    WriteFile(SettingsPath(),
              QByteArray(R"({"BestQuality": true, "VideoFolder": "/a very long folder name that is long",)"));
    AppSettings settings = AppSettings::Load(dir_.path());
    EXPECT_FALSE(settings.BestQuality);
    settings.Save();
    // A byte-for-byte match with Encode shows that nothing of the longer old text remains past the
    // new end.
    EXPECT_EQ(ReadFile(SettingsPath()), settings.Encode());
    EXPECT_EQ(AppSettings::Load(dir_.path()), settings);
}

// Save creates the missing folders a and b, and the second Load sees the change.
TEST_F(AppSettingsTest, SaveCreatesTheFolderAndIgnoresAFolderThatCannotBeMade) {
    AppSettings nested = AppSettings::Load(dir_.filePath(QStringLiteral("a/b")));
    nested.BestQuality = true;
    nested.Save();
    EXPECT_TRUE(AppSettings::Load(dir_.filePath(QStringLiteral("a/b"))).BestQuality);

    // A file stands where the folder would be: the save fails and the object
    // keeps its change.
    WriteFile(dir_.filePath(QStringLiteral("blocked")), "x");
    // "blocked" is a file, so blocked/inner can never be created; Save returns false and the
    // in-memory change stays.
    AppSettings blocked = AppSettings::Load(dir_.filePath(QStringLiteral("blocked/inner")));
    blocked.BestQuality = true;
    EXPECT_FALSE(blocked.Save());
    EXPECT_TRUE(blocked.BestQuality);
    // The blocking file itself is untouched by the failed attempt.
    EXPECT_EQ(ReadFile(dir_.filePath(QStringLiteral("blocked"))), QByteArray("x"));
}

// Where the user may not write, the save fails, says so, and leaves the file as it was.
TEST_F(AppSettingsTest, ASaveThatCannotWriteSaysSoAndKeepsTheFile) {
    // The file holds the short settings; the long ones are about to be saved over it.
    WriteFile(SettingsPath(), ShortSettings().Encode());
    AppSettings settings = LongSettings();
    settings.FilePath = SettingsPath();
    // Static, because the message handler is a lambda with no captures (it must convert to a
    // function pointer), so it can only reach storage with static lifetime.
    static QString warning;
    // The child's return value comes back as the code: 0 means the save failed with the expected
    // warning, 1 means it saved, and 2 means the warning was wrong.
    const int code = Vantrel::Testing::RunUnprivileged(
        [&] {
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
                if (type == QtWarningMsg) warning += message;
            });
            if (settings.Save()) return 1;
            const QString expected =
                QStringLiteral("The settings couldn't be saved to %1: Permission denied").arg(SettingsPath());
            // startsWith allows the warning text to go on after the reason.
            return warning.startsWith(expected) ? 0 : 2;
        },
        dir_.path());
    // When the other user cannot reach the folder, the test cannot run at all and is skipped
    // rather than failed.
    if (code == Vantrel::Testing::kUnreachable)
        GTEST_SKIP() << "the unprivileged user cannot reach the folder";
    EXPECT_EQ(code, 0) << "1: saved, 2: no warning that names the file and the reason";
    EXPECT_EQ(ReadFile(SettingsPath()), ShortSettings().Encode());
    // A failed save leaves no temporary file beside settings.json.
    EXPECT_EQ(Leftovers(dir_.path()), QStringList());
}

// What an earlier run, another user or a crash can leave under the old fixed
// temporary name; none of it may stop a save or be written through. The save
// runs as an unprivileged user who owns the folder.
TEST_F(AppSettingsTest, AStaleTemporaryFileNeitherStopsNorRedirectsASave) {
    // The save runs as "nobody", and the folder, the settings file and the outside file are given
    // to that user, so only the stale item's kind and owner vary.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // settings.json.tmp, the name the stale items are left under.
    const QString stale = SettingsPath() + QStringLiteral(".tmp");
    const QString outside = dir_.filePath(QStringLiteral("outside/file.txt"));
    // lchown changes the owner of a link itself, not of its target.
    const auto own = [&](const QString& path) {
        return ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
    };
    // leave puts the stale item in place. staleStays tells whether it must still be there after
    // the save, as it must for a non-empty folder.
    struct Case {
        const char* name;
        std::function<void()> leave;
        bool staleStays;
    };
    const Case cases[] = {
        {"a folder", [&] { WriteFile(stale + QStringLiteral("/inside.txt"), "kept"); }, true},
        {"a read-only file of another user",
         [&] {
             // Written by the test process, so this file belongs to the test's user rather than
             // nobody, and it is made read-only for everyone.
             WriteFile(stale, "root's");
             QFile::setPermissions(stale, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
         },
         false},
        {"a link to a file the user may write", [&] { ASSERT_TRUE(QFile::link(outside, stale)); }, false},
        {"a link to nothing",
         [&] { ASSERT_TRUE(QFile::link(dir_.filePath(QStringLiteral("outside/new.txt")), stale)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty folder; removeRecursively deletes the folder itself, so
        // mkpath recreates it.
        QDir(dir_.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir_.path()));
        WriteFile(outside, "outside");
        WriteFile(SettingsPath(), ShortSettings().Encode());
        // Gives the folder, the outside file and the settings file to nobody, so the unprivileged
        // save may replace entries in the folder.
        for (const QString& path : {dir_.path(), outside, SettingsPath()}) ASSERT_TRUE(own(path));
        c.leave();

        AppSettings settings = LongSettings();
        settings.FilePath = SettingsPath();
        const int code =
            Vantrel::Testing::RunUnprivileged([&] { return settings.Save() ? 0 : 1; }, dir_.path());
        if (code == Vantrel::Testing::kUnreachable)
            GTEST_SKIP() << "the unprivileged user cannot reach the folder";
        EXPECT_EQ(code, 0) << "the save failed";

        // The long settings were saved in full, whatever the stale item was.
        EXPECT_EQ(AppSettings::Load(dir_.path()), settings);
        // settings.json must be a regular file, not a link left over from the stale item.
        EXPECT_FALSE(QFileInfo(SettingsPath()).isSymLink());
        // A link at the temporary name must not carry the written data into the file it points to.
        EXPECT_EQ(ReadFile(outside), QByteArray("outside"));
        // A dangling link must not make the save create its target.
        EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("outside/new.txt"))));
        // exists() follows links, so a dangling link is caught by isSymLink.
        EXPECT_EQ(QFileInfo(stale).exists() || QFileInfo(stale).isSymLink(), c.staleStays);
        QStringList left = Leftovers(dir_.path());
        // The "outside" folder is the test's own, not a leftover of the save.
        left.removeAll(QStringLiteral("outside"));
        EXPECT_EQ(left, c.staleStays ? QStringList{QStringLiteral("settings.json.tmp")} : QStringList());
    }
}

// A save keeps the owner and the permissions of the file it replaces; a new
// file gets the usual ones.
TEST_F(AppSettingsTest, ASaveKeepsTheFilesOwnerAndPermissions) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const QByteArray path = QFile::encodeName(SettingsPath());
    AppSettings settings = LongSettings();
    settings.FilePath = SettingsPath();
    // Each mode differs in its group and other bits; 0600 is the most restrictive, and 0664 adds
    // group write.
    for (const mode_t mode : {0600, 0640, 0604, 0664}) {
        // The mode is traced in octal so that a failure names it in the usual form.
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        WriteFile(SettingsPath(), "{}");
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
        // The file belongs to nobody while the save runs as the test's user, so a save that did
        // not keep the owner would show here.
        ASSERT_EQ(::chown(path.constData(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_TRUE(settings.Save());
        struct stat info {};
        ASSERT_EQ(::stat(path.constData(), &info), 0);
        // 07777 also covers the setuid, setgid and sticky bits, so no extra bit may appear either.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, nobody->pw_uid);
        EXPECT_EQ(info.st_gid, nobody->pw_gid);
        EXPECT_EQ(AppSettings::Load(dir_.path()), settings);
    }

    // With no file to copy from, the new file's mode follows the umask.
    QFile::remove(SettingsPath());
    // With umask 027, a file created as 0666 gets 0666 & ~027 = 0640, the value checked below.
    const mode_t mask = ::umask(027);
    const bool saved = settings.Save();
    ::umask(mask);
    ASSERT_TRUE(saved);
    struct stat info {};
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The seed of a test's random pauses: TRV_TEST_SEED replays a failed run.
unsigned PauseSeed() {
    // given stays false when TRV_TEST_SEED is unset or not a number, and then a fresh random seed
    // is used.
    bool given = false;
    const unsigned seed = qEnvironmentVariable("TRV_TEST_SEED").toUInt(&given);
    return given ? seed : std::random_device{}();
}

// A forked child that saves the two settings in turn, from saved[first], until
// it is killed; Counts()[first] goes up after each save. Returns once it has saved once.
class Saver {
public:
    // The constructor returns only after the child has finished its first save, or after the pipe
    // or the fork failed, in which case Started() is false.
    Saver(const AppSettings (&saved)[2], unsigned first) {
        // The mapping must exist before fork so that the parent and the child share it; mapping it
        // later would give each process its own copy.
        Counts();  // mapped before the fork, so that the parent sees the child's counts
        // The child writes one byte after its first save, and the parent blocks reading it, so the
        // file is known to be written once.
        int ready[2];
        // If the pipe fails, pid_ stays -1, nothing is forked, and Kill does nothing.
        if (::pipe(ready) != 0) return;
        // If fork fails, pid_ is -1, and the short-circuit in the started_ test skips the read.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The loop never ends by itself; it alternates saved[first] and the other settings
            // until SIGKILL, or _exit if the pipe write fails.
            for (unsigned i = first;; ++i) {
                saved[i % 2].Save();
                // The slot is chosen by first, so the savers started with 0 and with 1 count
                // separately.
                ++Counts()[first];
                if (i == first && ::write(ready[1], "s", 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // A read that returns 0 means the child exited without signalling, so Started() stays
        // false.
        started_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Killing in the destructor ends the child even when an assertion leaves the test early.
    ~Saver() { Kill(); }
    bool Started() const { return started_; }
    // waitpid reaps the child, and setting pid_ to -1 makes a second call, such as the
    // destructor's, do nothing.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // One count for each of two savers at once, kept in memory the children share.
    static constexpr int kCounts = 2;
    // Mapped once, on the first call. Anonymous shared memory starts zeroed and stays shared with
    // every child forked afterwards.
    static std::atomic<unsigned>* Counts() {
        static auto* counts = static_cast<std::atomic<unsigned>*>(
            ::mmap(nullptr, sizeof(std::atomic<unsigned>) * kCounts, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        return counts;
    }
    // Called between rounds so each round's counts start from zero.
    static void ResetCounts() {
        for (int i = 0; i < kCounts; ++i) Counts()[i] = 0;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// A kill at any moment of a save leaves the old settings or the new, never a
// file that reads as the defaults. A forked child saves the two in turn until
// it is killed at a random moment.
TEST_F(AppSettingsTest, AKillDuringASaveKeepsOneWholeFile) {
    // saved[0] is written first, so a file exists before any kill.
    AppSettings saved[] = {LongSettings(), ShortSettings()};
    for (AppSettings& settings : saved) settings.FilePath = SettingsPath();
    saved[0].Save();
    const unsigned seed = PauseSeed();
    // Printing the seed with failures lets TRV_TEST_SEED replay the same pauses.
    SCOPED_TRACE(testing::Message() << "TRV_TEST_SEED=" << seed);
    std::mt19937 random(seed);
    // Pauses of 0 to 2000 microseconds spread the kills over different moments of a save.
    std::uniform_int_distribution<int> pause(0, 2000);
    constexpr int kKills = 300;
    int lost = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // A new child each time, killed after the random pause while it is in some step of a save.
        Saver saver(saved, 0);
        if (saver.Started()) std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        saver.Kill();
        ASSERT_TRUE(saver.Started()) << "the child never saved";

        const AppSettings loaded = AppSettings::Load(dir_.path());
        // Counts loads that match neither settings, such as defaults from a half-written file.
        if (loaded != saved[0] && loaded != saved[1]) ++lost;
    }
    EXPECT_EQ(lost, 0) << "settings lost in " << lost << " of " << kKills << " kills";
    // Half-written copies do not pile up beside it: the last kill's at most,
    // which the next save removes.
    EXPECT_LE(Leftovers(dir_.path()).size(), 1) << Leftovers(dir_.path()).join(u' ').toStdString();
    // A fresh save must remove whatever the last kill left.
    saved[1].Save();
    EXPECT_EQ(Leftovers(dir_.path()), QStringList());
}

// Two copies of the program saving at once, while a third reads: every read
// finds one whole file, and killing both at any moment leaves one.
TEST_F(AppSettingsTest, TwoProcessesSavingAtOnceNeverShowAThirdAPartFile) {
    AppSettings saved[] = {LongSettings(), ShortSettings()};
    for (AppSettings& settings : saved) settings.FilePath = SettingsPath();
    saved[0].Save();
    const auto whole = [&] {
        const AppSettings loaded = AppSettings::Load(dir_.path());
        return loaded == saved[0] || loaded == saved[1];
    };
    constexpr int kRounds = 10;
    // Each round reads until both have saved this many times.
    constexpr unsigned kSaves = 200;
    int reads = 0, torn = 0, lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        Saver::ResetCounts();
        // The two children start with different settings, so both contents are written at the same
        // time.
        Saver one(saved, 0), two(saved, 1);
        ASSERT_TRUE(one.Started() && two.Started()) << "a child never saved";
        // The parent keeps loading until each child has saved 200 times; the atomic counts are
        // read from the shared memory.
        while (Saver::Counts()[0] < kSaves || Saver::Counts()[1] < kSaves) {
            ++reads;
            if (!whole()) ++torn;
        }
        one.Kill();
        two.Kill();
        // After both kills, one whole file must remain.
        if (!whole()) ++lost;
    }
    EXPECT_EQ(torn, 0) << torn << " of " << reads << " reads found no whole file";
    EXPECT_EQ(lost, 0) << "settings lost in " << lost << " of " << kRounds << " kills";
    saved[1].Save();
    // Saving once more clears any temporary files the killed children left.
    EXPECT_EQ(Leftovers(dir_.path()), QStringList());
}

}  // namespace
}  // namespace Tarvio
