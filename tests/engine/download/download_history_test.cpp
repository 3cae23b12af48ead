/*
 * Tests DownloadHistory, a JSON file of entries, each holding a key, a mode, a saved file path and
 * a date. Record adds entries for each given key, and SavedFile returns the newest entry's file
 * that still exists. The history keeps working in memory whenever its file cannot be read or
 * written. A file that cannot be parsed reads as empty and is set aside as .bad before the first
 * rewrite. A rewrite must never leave a temporary file or damage the previous file, must keep the
 * file's permissions, and must merge entries from a file that becomes readable again.
 */
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "download/download_history.h"
#include "support/test_support.h"

using namespace Vantrel;
using Testing::ReadFile;
using Testing::WriteFile;

namespace {

class DownloadHistoryTest : public ::testing::Test {
protected:
    // The unprivileged child must be able to reach the folder.
    void SetUp() override { ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0); }
    QTemporaryDir dir;
    QString HistoryPath() const { return dir.filePath("state/history.json"); }
    QString Media(const QString& name) { return WriteFile(dir.filePath("media/" + name), "x"); }
    // What else is in the history's folder: what a write left behind.
    QStringList Beside() const {
        // Lists everything in the state folder other than history.json, so leftovers from a write,
        // such as temporary files or .bad copies, show up here.
        QStringList names =
            QDir(dir.filePath("state"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.removeAll("history.json");
        return names;
    }
};

}  // namespace

TEST_F(DownloadHistoryTest, UnreadableFilesReadAsEmptyAndAreRewritten) {
    // Empty input, truncated JSON, null, an object, numbers and an unknown mode all read as an
    // empty history rather than as an error.
    const QList<QByteArray> contents = {"",       "[{\"key\":\"a\",",
                                        "null",   "{\"key\":\"a\"}",
                                        "[1,2]",  "[{\"key\":\"a\",\"mode\":\"Sideways\"}]",
                                        "garbage"};
    const QString file = Media("a.mp4");
    for (const QByteArray& content : contents) {
        WriteFile(HistoryPath(), content);
        DownloadHistory history(HistoryPath());
        EXPECT_TRUE(history.Entries().isEmpty()) << content.toStdString();
        // Record must then replace the bad content with a valid file holding exactly the one new
        // entry.
        history.Record({"https://a.example/1"}, Mode::Video, file);
        DownloadHistory reread(HistoryPath());
        EXPECT_EQ(reread.Entries().size(), 1) << content.toStdString();
    }
    QFile::remove(HistoryPath());
    DownloadHistory missing(HistoryPath());
    EXPECT_TRUE(missing.Entries().isEmpty());
}

TEST_F(DownloadHistoryTest, WritesCompactEntriesInFileOrder) {
    const QString file = Media(QString::fromUtf8("caf\u00e9 <1>.mp4"));
    DownloadHistory history(HistoryPath());
    const QDateTime before = QDateTime::currentDateTime();
    history.Record({"https://a.example/w?v=1&x", "https://a.example/canonical"}, Mode::Audio, file);
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray bytes = ReadFile(HistoryPath());
    EXPECT_TRUE(
        bytes.startsWith("[{\"key\":\"https://a.example/w?v=1\\u0026x\",\"mode\":\"Audio\",\"path\":\""))
        << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("caf\\u00E9 \\u003C1\\u003E.mp4")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains('\n') || bytes.contains("\": "));
    EXPECT_EQ(Beside(), QStringList());

    const QList<DownloadHistory::Entry> entries = DownloadHistory(HistoryPath()).Entries();
    // Two keys given to one Record call become two entries sharing the path, mode and date.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].Key, "https://a.example/w?v=1&x");
    EXPECT_EQ(entries[1].Key, "https://a.example/canonical");
    EXPECT_EQ(entries[0].Path, file);
    EXPECT_EQ(entries[1].Mode, Mode::Audio);
    EXPECT_LE(before, entries[0].Date);
    EXPECT_LE(entries[0].Date, after);
    // Dates are stored with the local UTC offset, not converted to UTC.
    EXPECT_EQ(entries[0].Date.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
}

TEST_F(DownloadHistoryTest, FindsNewestExistingFileByAnyKeyAndMode) {
    const QString older = Media("older.mp4");
    const QString newer = Media("newer.mp4");
    const QString audio = Media("song.m4a");
    DownloadHistory history(HistoryPath());
    history.Record({"link", "canonical"}, Mode::Video, older);
    history.Record({"link"}, Mode::Audio, audio);
    EXPECT_EQ(history.SavedFile({"canonical"}, Mode::Video), older);
    EXPECT_EQ(history.SavedFile({"link"}, Mode::Audio), audio);
    // Keys match case-sensitively, so "LINK" does not find "link".
    EXPECT_EQ(history.SavedFile({"LINK"}, Mode::Video), std::nullopt);
    EXPECT_EQ(history.SavedFile({"other"}, Mode::Video), std::nullopt);

    // Recording again in one mode replaces that mode's entries and leaves the other mode's.
    history.Record({"link"}, Mode::Video, newer);
    EXPECT_EQ(history.SavedFile({"link"}, Mode::Video), newer);
    EXPECT_EQ(history.SavedFile({"link"}, Mode::Audio), audio);
    EXPECT_EQ(history.SavedFile({"canonical"}, Mode::Video), older);
    // After the second video record for "link", the entries are canonical/video (older),
    // link/audio and link/video (newer), three in all.
    EXPECT_EQ(history.Entries().size(), 3);

    // A deleted file is skipped in favour of an older entry whose file is still there.
    QFile::remove(newer);
    // The newest match is newer.mp4, which is now gone, so the older entry reached through
    // "canonical" wins.
    EXPECT_EQ(history.SavedFile({"link", "canonical"}, Mode::Video), older);
    QFile::remove(older);
    EXPECT_EQ(history.SavedFile({"link", "canonical"}, Mode::Video), std::nullopt);
    // SavedFile skips missing files but never deletes their entries.
    EXPECT_EQ(history.Entries().size(), 3);
}

TEST_F(DownloadHistoryTest, ModeAsNumberReadsAndRewritesAsName) {
    const QString file = Media("a.m4a");
    // The file stores the mode as the number 1 and carries an unknown "extra" field, which is
    // ignored when reading.
    WriteFile(HistoryPath(), "[{\"key\":\"k\",\"mode\":1,\"path\":" + QByteArray("\"") + file.toUtf8() +
                                 "\",\"date\":\"2024-05-01T13:04:05.25+02:00\",\"extra\":[1]}]");
    DownloadHistory history(HistoryPath());
    ASSERT_EQ(history.Entries().size(), 1);
    // 13:04:05.25 at +02:00 is 11:04:05.250 UTC, so the parsed date equals that instant.
    EXPECT_EQ(history.Entries()[0].Date, QDateTime(QDate(2024, 5, 1), QTime(11, 4, 5, 250), Qt::UTC));
    EXPECT_EQ(history.SavedFile({"k"}, Mode::Audio), file);
    history.Record({"other"}, Mode::Video, file);
    const QByteArray bytes = ReadFile(HistoryPath());
    EXPECT_TRUE(bytes.contains("\"mode\":\"Audio\"")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("\"date\":\"2024-05-01T13:04:05.25\\u002B02:00\"")) << bytes.toStdString();
}

TEST_F(DownloadHistoryTest, PrunesMissingFilesOnlyPastTheLimit) {
    const QString kept = Media("kept.mp4");
    QByteArray json = "[";
    // Odd-numbered entries point to kept.mp4 and even-numbered ones to gone.mp4, 2500 of each.
    for (int i = 0; i < 5000; ++i) {
        if (i) json += ',';
        const QString path = i % 2 ? kept : dir.filePath("gone.mp4");
        json += "{\"key\":\"k" + QByteArray::number(i) + "\",\"mode\":\"Video\",\"path\":\"" + path.toUtf8() +
                "\",\"date\":\"2024-01-01T00:00:00+00:00\"}";
    }
    json += "]";

    // All 5001 files exist: nothing goes.
    const QString gone = dir.filePath("gone.mp4");
    WriteFile(gone, "x");
    WriteFile(HistoryPath(), json);
    {
        DownloadHistory history(HistoryPath());
        history.Record({"new"}, Mode::Video, kept);
        // While every file exists, nothing is pruned: 5000 entries plus the new one make 5001.
        EXPECT_EQ(history.Entries().size(), 5001);
    }
    // Some files are gone: every entry of a missing file goes at once, of either mode.
    QFile::remove(gone);
    WriteFile(HistoryPath(), json);
    DownloadHistory history(HistoryPath());
    history.Record({"new"}, Mode::Audio, kept);
    // With gone.mp4 missing, all 2500 entries pointing to it go at once, whatever their mode: 2500
    // kept plus the new one make 2501, and the file on disk matches.
    EXPECT_EQ(history.Entries().size(), 2501);
    EXPECT_EQ(DownloadHistory(HistoryPath()).Entries().size(), 2501);
}

TEST_F(DownloadHistoryTest, UnwritableFolderKeepsWorkingInMemory) {
    // Root can write despite permission bits, so under root a regular file named "blocked" stands
    // where the folder should be, which still makes the write fail.
    if (geteuid() == 0) {
        // Root ignores permission bits: a file where the folder should be stops the write.
        WriteFile(dir.filePath("blocked"), "not a folder");
    } else {
        QDir().mkpath(dir.filePath("blocked"));
        QFile::setPermissions(dir.filePath("blocked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    const QString path = dir.filePath("blocked/history.json");
    const QString file = Media("a.mp4");
    DownloadHistory history(path);
    // A failed write must not throw, and the entry stays findable in memory.
    EXPECT_NO_THROW(history.Record({"k"}, Mode::Video, file));
    EXPECT_EQ(history.SavedFile({"k"}, Mode::Video), file);
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(DownloadHistoryTest, FailedRewriteLeavesThePreviousFileReadable) {
    const QString file = Media("a.mp4");
    DownloadHistory(HistoryPath()).Record({"first"}, Mode::Video, file);
    const QByteArray before = ReadFile(HistoryPath());
    // A folder the user may not write makes the write fail.
    const int code = Testing::RunUnprivileged(
        [&] {
            DownloadHistory history(HistoryPath());
            history.Record({"second"}, Mode::Video, file);
            return history.SavedFile({"second"}, Mode::Video) == file ? 0 : 1;
        },
        dir.path());
    if (code == Testing::kUnreachable) GTEST_SKIP() << "the unprivileged user cannot reach the folder";
    EXPECT_EQ(code, 0) << "the change was not kept in memory";
    // The earlier file must be byte-for-byte unchanged, and no temporary file may remain beside
    // it.
    EXPECT_EQ(ReadFile(HistoryPath()), before);
    EXPECT_EQ(Beside(), QStringList());
}

// What an earlier run or a crash left under the old fixed temporary name stops
// no write and is not written through; the file keeps its permissions.
TEST_F(DownloadHistoryTest, AStaleTemporaryFileNeitherStopsNorRedirectsAWrite) {
    const QString stale = HistoryPath() + ".tmp";
    const QString outside = dir.filePath("outside.txt");
    const QString file = Media("a.mp4");
    struct Case {
        const char* name;
        std::function<void()> leave;
        QStringList left;
    };
    const Case cases[] = {
        // A folder is left as it is; a link is removed as a link.
        {"a folder", [&] { QDir().mkpath(stale); }, {"history.json.tmp"}},
        {"a link", [&] { QFile::link(outside, stale); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.filePath("state")).removeRecursively();
        WriteFile(outside, "outside");
        DownloadHistory(HistoryPath()).Record({"first"}, Mode::Video, file);
        // 0600 differs from a freshly created file's mode, so the check below shows that the
        // rewrite kept the existing permissions.
        ASSERT_EQ(::chmod(QFile::encodeName(HistoryPath()).constData(), 0600), 0);
        c.leave();
        DownloadHistory(HistoryPath()).Record({"second"}, Mode::Video, file);
        EXPECT_EQ(DownloadHistory(HistoryPath()).SavedFile({"second"}, Mode::Video), file);
        EXPECT_FALSE(QFileInfo(HistoryPath()).isSymLink());
        EXPECT_EQ(ReadFile(outside), "outside");
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(HistoryPath()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(Beside(), c.left);
    }
}

TEST_F(DownloadHistoryTest, AnInvalidFileIsKeptAsideBeforeTheFirstWrite) {
    const QString aside = HistoryPath() + ".bad";
    const QString file = Media("a.mp4");
    for (const QByteArray& content :
         QList<QByteArray>{"[{\"key\":\"a\",", "[{\"key\":\"a\",\"mode\":\"Sideways\"}]", "garbage"}) {
        SCOPED_TRACE(content.toStdString());
        // Any earlier .bad file is replaced by the newly rejected content.
        WriteFile(aside, "an older one");
        WriteFile(HistoryPath(), content);
        DownloadHistory history(HistoryPath());
        // Merely opening the history moves nothing; the file is set aside only when a write
        // happens.
        EXPECT_EQ(ReadFile(HistoryPath()), content) << "nothing moves before a write";
        history.Record({"k"}, Mode::Video, file);
        EXPECT_EQ(ReadFile(aside), content);
        EXPECT_EQ(DownloadHistory(HistoryPath()).SavedFile({"k"}, Mode::Video), file);
        history.Record({"k2"}, Mode::Video, file);
        // Once a valid file has been written, later records do not set anything aside again, and
        // both entries are kept.
        EXPECT_EQ(ReadFile(aside), content) << "the valid file is not moved aside again";
        EXPECT_EQ(DownloadHistory(HistoryPath()).Entries().size(), 2);
    }
    // Nothing to keep: nothing goes aside.
    for (const QByteArray& content : QList<QByteArray>{"", "null", "[]"}) {
        QFile::remove(aside);
        WriteFile(HistoryPath(), content);
        DownloadHistory(HistoryPath()).Record({"k"}, Mode::Video, file);
        EXPECT_FALSE(QFile::exists(aside)) << content.toStdString();
    }
}

TEST_F(DownloadHistoryTest, NothingIsWrittenWhileTheFileCannotBeRead) {
    const QString first = Media("first.mp4");
    const QString second = Media("second.mp4");
    const QString again = Media("again.mp4");
    DownloadHistory(HistoryPath()).Record({"first"}, Mode::Video, first);
    const QByteArray saved = ReadFile(HistoryPath());

    // For a moment the file is there but cannot be read (a folder stands in its place).
    ASSERT_TRUE(QFile::remove(HistoryPath()));
    // A folder at the history path makes the file exist without being readable.
    ASSERT_TRUE(QDir().mkpath(HistoryPath()));
    DownloadHistory history(HistoryPath());
    EXPECT_TRUE(history.Entries().isEmpty());
    history.Record({"second"}, Mode::Video, second);
    EXPECT_EQ(history.SavedFile({"second"}, Mode::Video), second);
    // While the file cannot be read, Record keeps entries in memory only: no write, no temporary
    // file and no .bad copy, so the unreadable file is not replaced.
    EXPECT_EQ(Beside(), QStringList()) << "written while unreadable";
    EXPECT_FALSE(QFile::exists(HistoryPath() + ".bad"));

    // Readable again: its entries come back ahead of this run's, which win for their keys.
    ASSERT_TRUE(QDir(HistoryPath()).removeRecursively());
    WriteFile(HistoryPath(), saved);
    history.Record({"first"}, Mode::Audio, again);
    QStringList keys;
    for (const DownloadHistory::Entry& entry : DownloadHistory(HistoryPath()).Entries())
        keys << entry.Key + (entry.Mode == Mode::Audio ? " audio" : " video");
    // The next successful write merges: entries from the file come first, then this run's entries,
    // and for a given key and mode this run's entry wins.
    EXPECT_EQ(keys, QStringList({"first video", "second video", "first audio"}));
    history.Record({"second"}, Mode::Video, again);
    const DownloadHistory reread(HistoryPath());
    // Rerecording "second" as video replaces only that entry; "first" video still resolves to the
    // file recorded before the outage.
    EXPECT_EQ(reread.SavedFile({"first"}, Mode::Video), first);
    EXPECT_EQ(reread.SavedFile({"second"}, Mode::Video), again);
    EXPECT_EQ(reread.Entries().size(), 3);
}
