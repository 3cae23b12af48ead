/*
 * Tests Delivery, which checks a destination folder and moves a finished scratch file into it
 * under a name made from a title, and the no-replace move helpers it relies on. A same-volume
 * delivery is expected to be a single rename, while a cross-volume or forced delivery copies into
 * a hidden partial file and renames that into place. Clashing names get numbered candidates, and
 * every failure must leave the source intact and no partial behind. FolderWatch records inotify
 * events so tests can check which names were created or renamed, and several tests fork or drop
 * privileges to reach states that ordinary setup cannot.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "download/delivery.h"
#include "download/delivery_error.h"
#include "platform/file_moves.h"
#include "platform/volumes.h"
#include "support/test_support.h"

using namespace Vantrel;
using Testing::ReadFile;
using Testing::WriteFile;

namespace {

// Partial copies must be hidden (leading dot), named by a lowercase UUID and end in .trv-partial,
// which is also what RemoveStalePartials looks for.
const QRegularExpression kPartialName(
    R"(^\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.trv-partial$)");

QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Yields 0 when stat fails, so inode comparisons only mean something for paths that exist.
ino_t Inode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

DeliveryError ErrorOf(const std::function<void()>& call) {
    return Testing::FailureOf<DeliveryException>(call);
}

// Records the names created and moved into a folder while it is watched.
class FolderWatch {
public:
    // IN_NONBLOCK lets Events drain the queue without blocking. The watch must be built before the
    // delivery runs, because only events that happen afterwards are queued.
    explicit FolderWatch(const QString& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, QFile::encodeName(folder).constData(),
                            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM);
    }
    ~FolderWatch() { ::close(fd_); }
    // Events as "create NAME", "from NAME", "to NAME".
    QStringList Events() {
        QStringList events;
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t length;
        // On a non-blocking descriptor, read returns -1 once the queue is empty, which ends the
        // loop.
        while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const QString name = QFile::decodeName(event->name);
                if (event->mask & IN_CREATE) events << "create " + name;
                if (event->mask & IN_MOVED_FROM) events << "from " + name;
                if (event->mask & IN_MOVED_TO) events << "to " + name;
                // Each record is the fixed header followed by len bytes of NUL-padded name, so the
                // cursor steps over both to reach the next event.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return events;
    }

private:
    int fd_;
};

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        // Opens the temporary folder so others can read and traverse it, which RunUnprivileged's
        // child needs in order to reach the paths below it.
        QFile::setPermissions(temp_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadOther | QFile::ExeOther);
    }
    QString Path(const QString& name) const { return temp_.filePath(name); }
    QString Source(const QByteArray& content = "media", const QString& name = "scratch/file.mp4") {
        return WriteFile(Path(name), content);
    }
    // A folder that only its owner may write into, made as root or as the user.
    QString ReadOnlyFolder(const QString& name) {
        const QString folder = Path(name);
        QDir().mkpath(folder);
        // Drops every write bit. Root ignores these bits, so such a folder only refuses writes to
        // an unprivileged user.
        QFile::setPermissions(folder,
                              QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        return folder;
    }

    QTemporaryDir temp_;
};

TEST(DeliveryErrorTest, MessagesAndEquality) {
    struct Case {
        DeliveryError error;
        const char* message;
    };
    const Case cases[] = {
        {DeliveryError{DeliveryError::DestinationUnavailable{"/media/usb/Videos/"}},
         "The folder /media/usb/Videos/ isn't available right now. If it's on an external drive, connect the "
         "drive."},
        {DeliveryError{DeliveryError::DestinationNotWritable{"/srv/media"}},
         "Tarvio isn't allowed to save into /srv/media."},
        {DeliveryError{DeliveryError::Failed{"No space left on device"}},
         "The finished file couldn't be moved into place (No space left on device)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.Message(), c.message);
        const DeliveryException exception(c.error);
        EXPECT_STREQ(exception.what(), c.message);
        EXPECT_EQ(exception.Error(), c.error);
    }
    // Errors carrying the same path but of different kinds must compare unequal, so equality looks
    // at the kind as well as the text.
    EXPECT_NE(cases[0].error, DeliveryError{DeliveryError::DestinationNotWritable{"/media/usb/Videos/"}});
}

TEST_F(DeliveryTest, PrepareCreatesOneLevelAndTellsUnavailableFromNotWritable) {
    Delivery::Prepare(temp_.path());
    // Prepare creates a missing folder only when its parent exists, and a trailing slash is
    // accepted.
    Delivery::Prepare(Path("new"));
    EXPECT_TRUE(QFileInfo(Path("new")).isDir());
    Delivery::Prepare(Path("new2/"));
    EXPECT_TRUE(QFileInfo(Path("new2")).isDir());

    WriteFile(Path("a-file"), "x");
    const QString locked = ReadOnlyFolder("locked");
    struct Case {
        QString folder;
        DeliveryError expected;
    };
    using E = DeliveryError;
    const Case cases[] = {
        {Path("missing/child/"), E{E::DestinationUnavailable{Path("missing/child/")}}},
        {Path("a-file"), E{E::DestinationUnavailable{Path("a-file")}}},
        {Path("a-file/"), E{E::DestinationUnavailable{Path("a-file/")}}},
        {Path("a-file/child"), E{E::DestinationUnavailable{Path("a-file/child")}}},
        {"/no-such-drive/Videos", E{E::DestinationUnavailable{"/no-such-drive/Videos"}}},
        {"", E{E::DestinationUnavailable{""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(ErrorOf([&] { Delivery::Prepare(c.folder); }), c.expected);
    }
    EXPECT_FALSE(QFileInfo::exists(Path("missing")));

    // Permission bits count only for an unprivileged user.
    const int code = Testing::RunUnprivileged(
        [&] {
            const auto inLocked = ErrorOf([&] { Delivery::Prepare(locked); });
            // Returns a distinct code for each failure, because only the child's exit code reaches
            // the parent process.
            if (inLocked != E{E::DestinationNotWritable{locked}}) return 1;
            const auto below = ErrorOf([&] { Delivery::Prepare(locked + "/sub"); });
            if (below != E{E::DestinationNotWritable{locked + "/sub"}}) return 2;
            return 0;
        },
        temp_.path());
    // kUnreachable means the unprivileged child could not get into the temporary folder, so the
    // check is skipped rather than failed.
    if (code == Testing::kUnreachable)
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary folder";
    EXPECT_EQ(code, 0) << "1: probe of an unwritable folder, 2: creating in an unwritable folder";
    // Prepare tests writability by creating a probe file, and that probe must be removed again
    // even though the folder is locked.
    EXPECT_TRUE(Entries(locked).isEmpty()) << "no probe file may remain";
}

TEST_F(DeliveryTest, SameVolumeDeliveryIsARenameUnderTheTitle) {
    const QString source = Source("movie bytes");
    const ino_t inode = Inode(source);
    QDir().mkpath(Path("out"));
    FolderWatch watch(Path("out"));
    // The title "My: Movie?" becomes "My- Movie": the colon turns into a dash, the question mark
    // is dropped, and the extension comes from the source.
    const QString delivered = Delivery::Deliver(source, "My: Movie?", Path("out"), false);
    EXPECT_EQ(delivered, Path("out/My- Movie.mp4"));
    EXPECT_EQ(ReadFile(delivered), "movie bytes");
    // An unchanged inode proves the file was renamed, not copied.
    EXPECT_EQ(Inode(delivered), inode) << "moved, not copied";
    EXPECT_FALSE(QFileInfo::exists(source));
    // Only the writability probe was created, and nothing but the source moved.
    const QStringList events = watch.Events();
    // A same-volume delivery renames the source straight to its final name, with no partial file
    // in between; the one create event is Prepare's probe.
    EXPECT_EQ(events.filter(QRegularExpression("^(from|to) ")), QStringList{"to My- Movie.mp4"});
    EXPECT_EQ(events.filter("create ").size(), 1);
}

TEST_F(DeliveryTest, ClashesTakeTheNextCandidate) {
    WriteFile(Path("out/Song.m4a"), "first");
    WriteFile(Path("out/Song (2).m4a"), "second");
    // With Song.m4a and Song (2).m4a taken, the next candidate is Song (3).m4a. Numbering starts
    // at 2 and never overwrites an existing file.
    EXPECT_EQ(Delivery::Deliver(Source("third", "s/a.m4a"), "Song", Path("out"), false),
              Path("out/Song (3).m4a"));
    EXPECT_EQ(ReadFile(Path("out/Song.m4a")), "first");
    EXPECT_EQ(ReadFile(Path("out/Song (2).m4a")), "second");
    EXPECT_EQ(ReadFile(Path("out/Song (3).m4a")), "third");

    // A source without an extension gives names without a dot.
    EXPECT_EQ(Delivery::Deliver(Source("x", "s/noext"), "Bare", Path("out"), false), Path("out/Bare"));
    EXPECT_EQ(Delivery::Deliver(Source("y", "s/noext"), "Bare", Path("out"), false), Path("out/Bare (2)"));
    // A folder with the name is a clash too.
    QDir().mkpath(Path("out/Dir.mp4"));
    // A folder called Dir.mp4 occupies the first candidate just as a file would, so the delivery
    // goes to Dir (2).mp4.
    EXPECT_EQ(Delivery::Deliver(Source(), "Dir", Path("out"), false), Path("out/Dir (2).mp4"));
    // A missing destination whose parent exists is created on the way.
    EXPECT_EQ(Delivery::Deliver(Source(), "New", Path("out/sub"), false), Path("out/sub/New.mp4"));
}

TEST_F(DeliveryTest, ConcurrentDeliveriesOfOneTitleAllLand) {
    constexpr int kRounds = 20;
    QDir().mkpath(Path("out"));
    for (int round = 0; round < kRounds; ++round) {
        const QString title = QString("Clip %1").arg(round);
        QString results[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            const QString source = Source(QByteArray::number(i), QString("s%1/%2.mp4").arg(i).arg(round));
            // The two threads race on one title, and the second forces a copy, so a rename and a
            // copy contend for the same first candidate. The lambda copies i and source; results,
            // title and this are shared by reference, and each thread writes only its own slot.
            threads.emplace_back(
                [&, i, source] { results[i] = Delivery::Deliver(source, title, Path("out"), i == 1); });
        }
        for (auto& thread : threads) thread.join();
        // Both deliveries must land, under different names, and each keeps its own content, so
        // neither overwrote the other.
        ASSERT_NE(results[0], results[1]);
        EXPECT_EQ(ReadFile(results[0]), "0");
        EXPECT_EQ(ReadFile(results[1]), "1");
        const QStringList expected = {title + " (2).mp4", title + ".mp4"};
        QStringList names = {QFileInfo(results[0]).fileName(), QFileInfo(results[1]).fileName()};
        names.sort();
        EXPECT_EQ(names, expected);
    }
    // Twenty rounds times two files means exactly 40 entries, so no partial or probe file survived
    // any of the races.
    EXPECT_EQ(Entries(Path("out")).size(), 2 * kRounds) << "no partial files left";
}

TEST_F(DeliveryTest, CrossVolumeDeliveryGoesThroughAHiddenPartialCopy) {
    QTemporaryDir shm("/dev/shm/trv-delivery-XXXXXX");
    // /dev/shm serves as a second file system. When it is missing or on the same volume as the
    // temporary folder, a real cross-volume move cannot be shown.
    if (!shm.isValid() || Platform::SameVolume(shm.path(), temp_.path()))
        GTEST_SKIP() << "no second file system: /dev/shm is missing or on the work folder's volume";
    const QByteArray content(3 * 1024 * 1024 + 17, 'm');
    const QString source = Source(content);
    // Gives the source non-default permissions so the test can check that the copy carries them
    // over.
    QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

    // The first destination really is on another volume, while "forced" shares the source's volume
    // and uses forceCopy, so both ways into the copy path are covered.
    for (const QString& destination : {shm.path(), Path("forced")}) {
        SCOPED_TRACE(destination.toStdString());
        QDir().mkpath(destination);
        FolderWatch watch(destination);
        const bool forced = destination != shm.path();
        const QString delivered = Delivery::Deliver(source, "Far away", destination, forced);
        EXPECT_EQ(delivered, QDir(destination).filePath("Far away.mp4"));
        EXPECT_EQ(ReadFile(delivered), content);
        EXPECT_EQ(QFileInfo(delivered).permissions(), QFileInfo(source).permissions());
        EXPECT_EQ(QFileInfo(delivered).lastModified(), QFileInfo(source).lastModified());
        // Different inodes show that the file was copied, not renamed.
        EXPECT_NE(Inode(delivered), Inode(source));

        // The copy lived under a hidden partial name until it was renamed.
        const QStringList events = watch.Events();
        QStringList created;
        for (const QString& event : events)
            if (event.startsWith("create ") && event.endsWith(".trv-partial")) created << event.mid(7);
        ASSERT_FALSE(created.isEmpty()) << events.join(", ").toStdString();
        const QString partial = created.last();
        EXPECT_TRUE(kPartialName.match(partial).hasMatch()) << partial.toStdString();
        // The last two events must be the partial renamed onto the final name, so the final name
        // never showed a half-written file.
        EXPECT_EQ(events.mid(events.size() - 2), (QStringList{"from " + partial, "to Far away.mp4"}));
        EXPECT_EQ(Entries(destination), QStringList{"Far away.mp4"});
    }
    // A copy does not remove its source; deleting the scratch file is left to the job.
    EXPECT_TRUE(QFileInfo::exists(source)) << "the scratch folder keeps its copy for the job to delete";
}

TEST_F(DeliveryTest, FailedDeliveriesKeepTheSourceAndLeaveNoPartial) {
    // Every name already taken.
    QDir().mkpath(Path("full"));
    WriteFile(Path("full/Same.mp4"), "0");
    // With Same.mp4 and Same (2).mp4 through Same (10000).mp4 all present, every candidate
    // clashes. NewOnly creates each file empty.
    for (int n = 2; n <= 10000; ++n)
        QFile(Path(QString("full/Same (%1).mp4").arg(n))).open(QIODevice::NewOnly);
    const QString source = Source("precious");
    for (bool forceCopy : {false, true}) {
        // Both the rename path and the copy path must give up with the same error, keep the source
        // and leave no partial file.
        EXPECT_EQ(ErrorOf([&] { Delivery::Deliver(source, "Same", Path("full"), forceCopy); }),
                  DeliveryError{DeliveryError::Failed{"too many files with the same name"}});
        EXPECT_EQ(ReadFile(source), "precious");
        EXPECT_EQ(Entries(Path("full")).filter(".trv-partial"), QStringList{});
    }

    // The source has gone missing.
    QDir().mkpath(Path("out"));
    for (bool forceCopy : {false, true}) {
        const DeliveryError error =
            ErrorOf([&] { Delivery::Deliver(Path("scratch/gone.mp4"), "T", Path("out"), forceCopy); });
        ASSERT_TRUE(error.Is<DeliveryError::Failed>());
        // The error detail is the system's message for ENOENT.
        EXPECT_EQ(error.As<DeliveryError::Failed>()->Detail, "No such file or directory");
        EXPECT_TRUE(Entries(Path("out")).isEmpty());
    }

    // Destination problems are reported before anything is touched.
    EXPECT_EQ(ErrorOf([&] { Delivery::Deliver(source, "T", Path("nowhere/at/all"), false); }),
              DeliveryError{DeliveryError::DestinationUnavailable{Path("nowhere/at/all")}});
    EXPECT_EQ(ReadFile(source), "precious");
}

// A copy that runs out of space: a small tmpfs in a private mount namespace.
TEST_F(DeliveryTest, ACopyThatFailsMidwayIsRemoved) {
    const QString small = Path("small");
    QDir().mkpath(small);
    const QString source = Source(QByteArray(256 * 1024, 's'));
    // The child takes its own mount namespace so the small tmpfs is visible only to it. Exit code
    // 77 marks a setup the environment refuses, which turns into a skip.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Making the root mount private and recursive keeps the tmpfs mount from spreading back to
        // the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        // A 64 KiB tmpfs cannot hold the 256 KiB source, so the cross-volume copy runs out of
        // space partway through.
        if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k") != 0) ::_exit(77);
        // _exit ends the child without running the test framework's or the process's exit
        // handlers.
        const auto error = ErrorOf([&] { Delivery::Deliver(source, "Big", small, false); });
        if (error != DeliveryError{DeliveryError::Failed{"No space left on device"}}) ::_exit(1);
        if (!Entries(small).isEmpty()) ::_exit(2);
        if (QFileInfo(source).size() != 256 * 1024) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: partial left behind, 3: source damaged";
}

TEST_F(DeliveryTest, LongDestinationsStillAllowSixteenCharacters) {
    QString folder = temp_.path();
    while (folder.size() < 245) folder += "/" + QString(40, 'd');
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString delivered = Delivery::Deliver(Source(), QString(100, 't'), folder, false);
    // A 100-character title is cut to 16 characters plus the source extension, so a name of that
    // length is still allowed however long the folder path is.
    EXPECT_EQ(QFileInfo(delivered).fileName(), QString(16, 't') + ".mp4");

    // A short folder gives the title room up to the byte limit.
    const QString roomy = Delivery::Deliver(Source(), QString(300, 't'), Path("o"), false);
    // Under a short folder, a 300-character title is cut to 200 characters before the extension is
    // added.
    EXPECT_EQ(QFileInfo(roomy).fileName(), QString(200, 't') + ".mp4");
}

TEST_F(DeliveryTest, RemoveStalePartialsDeletesOnlyHiddenPartialsAtTheTop) {
    const QStringList files = {".1b4e28ba-2fa1-11d2-883f-0016d3cca427.trv-partial",
                               ".x.trv-partial",
                               "visible.trv-partial",
                               "keep.mp4",
                               ".hidden",
                               "sub/.nested.trv-partial"};
    for (const QString& name : files) WriteFile(Path("v/" + name), "x");
    QDir().mkpath(Path("v/.folder.trv-partial"));
    Delivery::RemoveStalePartials(Path("v"));
    // Only hidden regular files at the top level ending in .trv-partial are removed. The UUID form
    // is not required (.x.trv-partial goes), while the visible one, the hidden folder and the
    // nested file all stay.
    EXPECT_EQ(Entries(Path("v")),
              (QStringList{".folder.trv-partial", ".hidden", "keep.mp4", "sub", "visible.trv-partial"}));
    EXPECT_TRUE(QFileInfo::exists(Path("v/sub/.nested.trv-partial")));
    // Neither a missing folder nor an empty path is an error.
    Delivery::RemoveStalePartials(Path("missing"));
    Delivery::RemoveStalePartials(QString());
}

TEST_F(DeliveryTest, AsyncFormsRunOffTheCallingThreadAndRethrow) {
    // Await blocks until the async result is ready and returns its value. A failure inside the
    // task is rethrown there as a DeliveryException.
    const QString delivered =
        Testing::Await(Delivery::DeliverAsync(Source("async"), "Async", Path("out"), false));
    EXPECT_EQ(ReadFile(delivered), "async");
    Testing::Await(Delivery::PrepareAsync(Path("out")));
    const DeliveryError missing = ErrorOf([&] { Testing::Await(Delivery::PrepareAsync(Path("no/such"))); });
    EXPECT_TRUE(missing.Is<DeliveryError::DestinationUnavailable>());
}

TEST_F(DeliveryTest, MovesNeverReplaceWhicheverMethodTheFileSystemAllows) {
    using Platform::MoveMethod;
    for (MoveMethod method : {MoveMethod::Rename, MoveMethod::Link, MoveMethod::Reserve}) {
        SCOPED_TRACE(static_cast<int>(method));
        const QString from = WriteFile(Path("m/from"), "new");
        const QString to = WriteFile(Path("m/to"), "old");
        // Every move method must refuse with EEXIST when the target exists and leave both files
        // untouched, succeed with 0 into a free name, and report ENOENT for a missing source
        // without creating the target.
        EXPECT_EQ(Platform::MoveFileWithoutReplacing(from, to, method), EEXIST);
        EXPECT_EQ(ReadFile(to), "old");
        EXPECT_EQ(ReadFile(from), "new");
        EXPECT_EQ(Platform::MoveFileWithoutReplacing(from, Path("m/free"), method), 0);
        EXPECT_EQ(ReadFile(Path("m/free")), "new");
        EXPECT_FALSE(QFileInfo::exists(from));
        EXPECT_EQ(Platform::MoveFileWithoutReplacing(Path("m/none"), Path("m/other"), method), ENOENT);
        EXPECT_FALSE(QFileInfo::exists(Path("m/other")));
        // Clearing the free target and the old target lets the next method start from the same
        // state; "m/from" is rewritten at the top of the loop.
        QFile::remove(Path("m/free"));
        QFile::remove(to);
    }
}

}  // namespace
