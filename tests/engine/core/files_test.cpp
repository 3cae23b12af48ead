#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/files.h"
#include "support/test_support.h"

using namespace Vantrel;
using Testing::WriteFile;

namespace {

// While a test counts them, the pauses its thread asks nanosleep for, in
// milliseconds: the retries show in them, whatever the machine's speed.
thread_local QList<long>* pauses = nullptr;

}  // namespace

// Every pause of the file helpers (std::this_thread::sleep_for) comes through here.
extern "C" int nanosleep(const struct timespec* duration, struct timespec* remaining) {
    using Sleep = int (*)(const struct timespec*, struct timespec*);
    static const auto real = reinterpret_cast<Sleep>(::dlsym(RTLD_NEXT, "nanosleep"));
    if (pauses) pauses->append(duration->tv_sec * 1000 + duration->tv_nsec / 1000000);
    return real(duration, remaining);
}

namespace {

// Runs the action and returns the pauses it made.
template <typename Action>
QList<long> PausesOf(Action action) {
    QList<long> made;
    pauses = &made;
    action();
    pauses = nullptr;
    return made;
}

// Ten attempts: nine pauses of 100 ms between them.
const QList<long> NineRetryPauses(9, 100);

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        // The unprivileged child must be able to reach the folder.
        QFile::setPermissions(temp_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                QFile::ExeOther);
    }
    QString Path(const QString& name) const { return temp_.filePath(name); }

    // A folder holding a file, inside a parent that nobody but its owner may change.
    QString LockedFolder() {
        const QString parent = Path("locked");
        WriteFile(parent + "/inner/file.txt", "x");
        QFile::setPermissions(parent,
                              QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        QFile::setPermissions(parent + "/inner",
                              QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        return parent + "/inner";
    }
    void TearDown() override {
        QFile::setPermissions(Path("locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(Path("locked/inner"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir temp_;
};

TEST_F(FilesTest, TryDeleteDirectoryRemovesFoldersOnlyAndNeverFollowsLinks) {
    WriteFile(Path("tree/a/b/deep.txt"), "deep");
    WriteFile(Path("tree/top.txt"), "top");
    Files::TryDeleteDirectory(Path("tree"));
    EXPECT_FALSE(QFileInfo::exists(Path("tree")));

    // A file at the path, or nothing at all, is left as it is, at once.
    WriteFile(Path("plain.txt"), "keep");
    EXPECT_EQ(PausesOf([&] {
                  Files::TryDeleteDirectory(Path("plain.txt"));
                  Files::TryDeleteDirectory(Path("missing"));
                  Files::TryDeleteDirectory(Path("missing/too/deep"));
              }),
              QList<long>());
    EXPECT_EQ(Testing::ReadFile(Path("plain.txt")), "keep");

    // A link to a folder goes; the folder it points to and its content stay.
    WriteFile(Path("target/kept.txt"), "kept");
    ASSERT_TRUE(QFile::link(Path("target"), Path("link")));
    Files::TryDeleteDirectory(Path("link"));
    EXPECT_FALSE(QFileInfo(Path("link")).isSymLink());
    EXPECT_EQ(Testing::ReadFile(Path("target/kept.txt")), "kept");

    // A link inside the tree is removed without touching its target.
    WriteFile(Path("tree2/file.txt"), "x");
    ASSERT_TRUE(QFile::link(Path("target"), Path("tree2/inner-link")));
    Files::TryDeleteDirectory(Path("tree2"));
    EXPECT_FALSE(QFileInfo::exists(Path("tree2")));
    EXPECT_EQ(Testing::ReadFile(Path("target/kept.txt")), "kept");
}

TEST_F(FilesTest, TryDeleteDirectoryGivesUpQuietlyAfterTenAttempts) {
    const QString folder = LockedFolder();
    const int code = Testing::RunUnprivileged(
        [&] {
            const QList<long> made = PausesOf([&] { Files::TryDeleteDirectory(folder); });
            if (!QFileInfo::exists(folder + "/file.txt")) return 3;
            if (made.size() < NineRetryPauses.size()) return 1;
            if (made.size() > NineRetryPauses.size()) return 2;
            return made == NineRetryPauses ? 0 : 4;
        },
        temp_.path());
    if (code == Testing::kUnreachable)
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary folder";
    EXPECT_EQ(code, 0) << "1: too few attempts, 2: too many, 3: deleted anyway, 4: pauses not 100 ms";
    EXPECT_TRUE(QFileInfo::exists(folder + "/file.txt"));
}

TEST_F(FilesTest, TryDeleteFileIgnoresMissingAndProtectedFiles) {
    WriteFile(Path("gone.txt"), "x");
    Files::TryDeleteFile(Path("gone.txt"));
    EXPECT_FALSE(QFileInfo::exists(Path("gone.txt")));

    Files::TryDeleteFile(Path("never-there.txt"));
    Files::TryDeleteFile(Path("no/such/folder/file.txt"));

    // A folder is not a file: it stays.
    QDir().mkpath(Path("folder"));
    Files::TryDeleteFile(Path("folder"));
    EXPECT_TRUE(QFileInfo(Path("folder")).isDir());

    const QString folder = LockedFolder();
    const int code = Testing::RunUnprivileged(
        [&] {
            Files::TryDeleteFile(folder + "/file.txt");
            return QFileInfo::exists(folder + "/file.txt") ? 0 : 1;
        },
        temp_.path());
    if (code == Testing::kUnreachable)
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary folder";
    EXPECT_EQ(code, 0);
}

TEST_F(FilesTest, MoveDirectoryMovesTheWholeFolder) {
    WriteFile(Path("from/sub/file.txt"), "content");
    Files::MoveDirectory(Path("from"), Path("to"));
    EXPECT_FALSE(QFileInfo::exists(Path("from")));
    EXPECT_EQ(Testing::ReadFile(Path("to/sub/file.txt")), "content");
}

TEST_F(FilesTest, MoveDirectoryRetriesThenReportsTheLastError) {
    struct Case {
        const char* name;
        bool createSource;
        int expectedErrno;
    };
    // An empty folder at the destination would be replaced by a plain rename.
    const Case cases[] = {{"destination exists", true, EEXIST}, {"source missing", false, ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = Path(QString("src-%1").arg(c.expectedErrno));
        const QString destination = Path(QString("dst-%1").arg(c.expectedErrno));
        if (c.createSource) WriteFile(source + "/file.txt", "mine");
        QDir().mkpath(destination);
        const QList<long> made = PausesOf([&] {
            try {
                Files::MoveDirectory(source, destination);
                ADD_FAILURE() << "no error";
            } catch (const std::filesystem::filesystem_error& error) {
                EXPECT_EQ(error.code().value(), c.expectedErrno);
            }
        });
        EXPECT_EQ(made, NineRetryPauses);
        if (c.createSource) {
            EXPECT_EQ(Testing::ReadFile(source + "/file.txt"), "mine");
        }
        EXPECT_TRUE(QDir(destination).isEmpty());
    }
}

TEST_F(FilesTest, RenameNoReplaceMovesOnceAndNeverReplaces) {
    WriteFile(Path("file.txt"), "file");
    WriteFile(Path("folder/inner.txt"), "inner");
    EXPECT_EQ(Files::RenameNoReplace(Path("file.txt"), Path("moved.txt")), 0);
    EXPECT_EQ(Files::RenameNoReplace(Path("folder"), Path("moved")), 0);
    EXPECT_EQ(Testing::ReadFile(Path("moved.txt")), "file");
    EXPECT_EQ(Testing::ReadFile(Path("moved/inner.txt")), "inner");

    // A file, or a link to nothing, at the destination fails at once.
    WriteFile(Path("taken.txt"), "taken");
    QFile::link(Path("nowhere"), Path("dangling"));
    EXPECT_EQ(PausesOf([&] {
                  EXPECT_EQ(Files::RenameNoReplace(Path("moved.txt"), Path("taken.txt")), EEXIST);
                  EXPECT_EQ(Files::RenameNoReplace(Path("moved.txt"), Path("dangling")), EEXIST);
                  EXPECT_EQ(Files::RenameNoReplace(Path("missing"), Path("other")), ENOENT);
              }),
              QList<long>());
    EXPECT_EQ(Testing::ReadFile(Path("moved.txt")), "file");
    EXPECT_EQ(Testing::ReadFile(Path("taken.txt")), "taken");
}

// A process that has ended, and whose number no other has taken yet.
pid_t EndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// What a save removes beside the file: what saves of it left that no running
// process may still be writing; never a folder, nor what a link names.
TEST_F(FilesTest, ReplaceFileRemovesOnlyWhatEndedSavesOfTheFileLeft) {
    const QString ended = QString::number(EndedProcess());
    const QString outside = WriteFile(Path("outside/file.txt"), "outside");
    struct Leftover {
        QString name;
        enum { File, Link, Folder } kind;
        bool removed;
    };
    const Leftover leftovers[] = {
        {"state.json.tmp", Leftover::File, true},
        {"state.json." + ended + "-a1.tmp", Leftover::File, true},
        {"state.json." + ended + "-b2.tmp", Leftover::Link, true},
        {"state.json." + ended + "-c3.tmp", Leftover::Folder, false},
        {"state.json.tmp.d", Leftover::Folder, false},
        // Still being written: by a process that runs, or by another thread of this one.
        {"state.json.1-d4.tmp", Leftover::File, false},
        {"state.json." + QString::number(::getpid()) + "-e5.tmp", Leftover::File, false},
        // Not a temporary of this file.
        {"state.json.bak", Leftover::File, false},
        {"state.json.12x-f6.tmp", Leftover::File, false},
        {"state.json.-g7.tmp", Leftover::File, false},
        {"state.json." + ended + "-.tmp", Leftover::File, false},
        {"other.json." + ended + "-h8.tmp", Leftover::File, false},
        {"state.jsonx." + ended + "-i9.tmp", Leftover::File, false},
    };
    for (const Leftover& leftover : leftovers) {
        const QString path = Path(leftover.name);
        if (leftover.kind == Leftover::File) WriteFile(path, "left");
        if (leftover.kind == Leftover::Link) {
            ASSERT_TRUE(QFile::link(outside, path));
        }
        if (leftover.kind == Leftover::Folder) {
            ASSERT_TRUE(QDir().mkpath(path));
        }
    }
    ASSERT_EQ(Files::ReplaceFile(Path("state.json"), "new"), 0);
    EXPECT_EQ(Testing::ReadFile(Path("state.json")), "new");
    for (const Leftover& leftover : leftovers) {
        const QFileInfo info(Path(leftover.name));
        EXPECT_EQ(!info.exists() && !info.isSymLink(), leftover.removed) << leftover.name.toStdString();
    }
    EXPECT_EQ(Testing::ReadFile(outside), "outside");
}

TEST_F(FilesTest, MalformedPathsReachTheCaller) {
    const QString withNul = Path("a") + QChar(0) + "b";
    EXPECT_THROW(Files::TryDeleteDirectory(withNul), std::invalid_argument);
    EXPECT_THROW(Files::TryDeleteFile(QString()), std::invalid_argument);
    EXPECT_THROW(Files::MoveDirectory(withNul, Path("x")), std::invalid_argument);
    EXPECT_THROW(Files::RenameNoReplace(Path("x"), QString()), std::invalid_argument);
    EXPECT_THROW(Files::ReplaceFile(withNul, "x"), std::invalid_argument);
}

}  // namespace
