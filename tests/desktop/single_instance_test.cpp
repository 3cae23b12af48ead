// One copy of the program per data folder: the folder's lock, and the built program started
// twice on one folder under a private X server and session bus.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include <atomic>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app_settings.h"
#include "core/data_layout.h"
#include "core/mode.h"
#include "desktop/support/model_fixture.h"
#include "desktop/support/private_bus.h"
#include "desktop/support/x_server.h"
#include "platform/file_lock.h"
#include "self_update.h"
#include "tools/checksums.h"
#include "download/download_history.h"
#include "single_instance.h"
#include "support/silent_bus.h"
#include "support/test_support.h"

namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;

// The process that holds an exclusive flock on the file, as the kernel lists it; 0 for none.
qint64 LockHolder(const QString& path) {
    struct stat file {};
    if (::stat(QFile::encodeName(path).constData(), &file) != 0) return 0;
    const QByteArray id = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0') + ':' +
                          QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':' +
                          QByteArray::number(qulonglong(file.st_ino));
    for (const QByteArray& line : ReadFile("/proc/locks").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[3] == "WRITE" && fields[5] == id)
            return fields[4].toLongLong();
    }
    return 0;
}
qint64 LockOwner(const QString& root) { return LockHolder(Vantrel::DataLayout::InstanceLock(root)); }

// A lock file in QLockFile's form that names `pid` (and another machine when `elsewhere`), as
// earlier versions left it.
void LeaveLock(const QString& root, qint64 pid, bool elsewhere = false) {
    const QString file = Vantrel::DataLayout::InstanceLock(root);
    QList<QByteArray> lines;
    {
        QLockFile lock(file);
        ASSERT_TRUE(lock.tryLock());
        lines = ReadFile(file).split('\n');
    }
    // Its lines: the number, the program's name, the machine's name, its id, the boot's id.
    ASSERT_GE(lines.size(), 5);
    lines[0] = QByteArray::number(pid);
    if (elsewhere) {
        lines[2] = "elsewhere";
        lines[3] = "0123456789abcdef0123456789abcdef";
    }
    WriteFile(file, lines.join('\n'));
}

// A process number that no process has any more.
qint64 DeadPid() {
    QProcess process;
    process.start("sleep", {"1000"});
    EXPECT_TRUE(process.waitForStarted());
    const qint64 pid = process.processId();
    process.kill();
    process.waitForFinished();
    return pid;
}

// The lock file's identity and its folder's time of change, which a start that only looks
// at the lock leaves as they are.
struct Look {
    dev_t Device = 0;
    ino_t Inode = 0;
    timespec FolderChanged{};
    bool operator==(const Look& other) const {
        return Device == other.Device && Inode == other.Inode &&
               FolderChanged.tv_sec == other.FolderChanged.tv_sec &&
               FolderChanged.tv_nsec == other.FolderChanged.tv_nsec;
    }
};
Look LookAt(const QString& root) {
    struct stat file {}, folder {};
    ::stat(QFile::encodeName(Vantrel::DataLayout::InstanceLock(root)).constData(), &file);
    ::stat(QFile::encodeName(root).constData(), &folder);
    return {file.st_dev, file.st_ino, folder.st_mtim};
}

// The user's runtime folder, private to the test, for as long as it lives.
class RuntimeFolder {
public:
    RuntimeFolder() : old_(qgetenv("XDG_RUNTIME_DIR")) { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path())); }
    ~RuntimeFolder() {
        if (old_.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", old_);
    }
    QString Path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray old_;
};

using Claim = SingleInstance::Claim;

TEST(SingleInstance, AFolderHeldByALivingCopyKeepsASecondOneOutAndChangesNothing) {
    RuntimeFolder runtime;
    QTemporaryDir dir;
    const QString root = dir.filePath("data");
    auto first = std::make_unique<SingleInstance>(root);
    ASSERT_EQ(first->Acquire(), Claim::Owned);
    EXPECT_EQ(LockOwner(root), ::getpid());
    const Look before = LookAt(root);

    SingleInstance second(root);
    EXPECT_EQ(second.Acquire(), Claim::HeldElsewhere);
    EXPECT_EQ(LookAt(root), before) << "the lock file stays, and the folder is not written";
    EXPECT_EQ(ReadFile(Vantrel::DataLayout::InstanceLock(root)), "");
    // Another folder is another copy.
    EXPECT_EQ(SingleInstance(dir.filePath("other")).Acquire(), Claim::Owned);

    first.reset();
    EXPECT_EQ(second.Acquire(), Claim::Owned);
    EXPECT_EQ(LookAt(root), before);

    // A copy that could lock only the runtime folder keeps out one that can lock the folder.
    const QString third = dir.filePath("third");
    SingleInstance late(third);
    {
        const auto beside = Vantrel::Platform::FileLock::Try(SingleInstance::RuntimeLock(third),
                                                             Vantrel::Platform::FileLock::Kind::Exclusive, true);
        ASSERT_TRUE(beside.IsTaken());
        EXPECT_EQ(late.Acquire(), Claim::HeldElsewhere);
        EXPECT_EQ(LockOwner(third), 0) << "nothing stays held by a start that was kept out";
    }
    EXPECT_EQ(late.Acquire(), Claim::Owned);
}

// What earlier copies left behind: a lock file of any content that no living process holds
// keeps no start out, and stays where it is.
TEST(SingleInstance, ALockFileNoProcessHoldsDoesNotStopTheNextStart) {
    struct Case {
        const char* Name;
        std::function<void(const QString& root)> Leave;
    };
    const QString lockName = "tarvio.lock";
    const Case cases[] = {
        {"its copy was killed", [](const QString& root) { LeaveLock(root, DeadPid()); }},
        {"its number is a living process of the same name", [](const QString& root) { LeaveLock(root, ::getpid()); }},
        {"a copy on another machine named it", [](const QString& root) { LeaveLock(root, ::getpid(), true); }},
        {"it is empty", [&](const QString& root) { WriteFile(root + "/" + lockName, ""); }},
    };
    RuntimeFolder runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        const QString root = dir.path();
        c.Leave(root);
        const Look before = LookAt(root);
        SingleInstance next(root);
        EXPECT_EQ(next.Acquire(), Claim::Owned);
        EXPECT_EQ(LockOwner(root), ::getpid());
        EXPECT_EQ(LookAt(root), before);
        EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{lockName});
    }
}

// A forked child that runs `work`, as `user` when given, hands back its text and holds what
// it took until released.
class Child {
public:
    explicit Child(const std::function<QByteArray()>& work, const passwd* user = nullptr) {
        int answer[2], release[2];
        if (::pipe(answer) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(answer[0]);
            ::close(release[1]);
            if (user && (::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) ::_exit(2);
            const QByteArray text = work() + '\n';
            if (::write(answer[1], text.constData(), size_t(text.size())) != text.size()) ::_exit(3);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(release[0]);
        answer_ = answer[0];
        release_ = release[1];
    }
    ~Child() { Release(); }
    pid_t Pid() const { return pid_; }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Its answer; empty when it gave none within half a minute: it hangs.
    QByteArray Answer() const {
        pollfd wait{answer_, POLLIN, 0};
        if (::poll(&wait, 1, 30000) != 1) return {};
        char buffer[4096];
        const ssize_t got = ::read(answer_, buffer, sizeof buffer);
        return got > 0 ? QByteArray(buffer, int(got)).trimmed() : QByteArray();
    }
    void Release() {
        if (pid_ <= 0) return;
        ::close(release_);
        ::close(answer_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int answer_ = -1;
    int release_ = -1;
};

// What a start on the folder makes of it, in a child that holds what it took.
QByteArray Claimed(const QString& root) {
    auto* instance = new SingleInstance(root);  // lives as long as the child
    try {
        switch (instance->Acquire()) {
        case Claim::Owned: return "owned";
        case Claim::HeldElsewhere: return "held elsewhere";
        case Claim::Unlocked: return "unlocked: " + instance->UnlockedReason().toUtf8();
        }
    } catch (const SingleInstance::LockError& error) {
        return error.what();
    }
    return {};
}

// Whatever lies at the lock's name, a start says what is wrong with it and never hangs.
TEST(SingleInstance, ALockThatCannotBeJudgedIsToldWithItsPathAndNeverHangs) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* Name;
        std::function<void(const QString& lock)> Leave;
        const char* Says;
        const passwd* User;
    };
    const Case cases[] = {
        {"a named pipe", [](const QString& lock) { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0644), 0); },
         " isn't a regular file.", nullptr},
        {"a folder", [](const QString& lock) { ASSERT_TRUE(QDir().mkpath(lock)); }, " is a folder.", nullptr},
        {"a dangling link", [](const QString& lock) { ASSERT_TRUE(QFile::link(lock + ".gone", lock)); }, " is a link.",
         nullptr},
        {"a link to a file",
         [](const QString& lock) {
             WriteFile(lock + ".real", "");
             ASSERT_TRUE(QFile::link(lock + ".real", lock));
         },
         " is a link.", nullptr},
        {"another user's lock that cannot be read",
         [](const QString& lock) {
             WriteFile(lock, "");
             ASSERT_TRUE(QFile::setPermissions(lock, QFile::ReadOwner | QFile::WriteOwner));
         },
         " can't be opened (Permission denied).", nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RuntimeFolder runtime;
        ASSERT_EQ(::chmod(QFile::encodeName(runtime.Path()).constData(), 0777), 0);
        QTemporaryDir dir;
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString lock = Vantrel::DataLayout::InstanceLock(dir.path());
        c.Leave(lock);
        const Child start([&] { return Claimed(dir.path()); }, c.User);
        EXPECT_EQ(QString::fromUtf8(start.Answer()),
                  "Tarvio can't lock its data folder: " + lock + QString::fromUtf8(c.Says));
    }
}

// The runtime lock's name is one that anyone can work out. In a runtime folder that isn't this
// user's alone, another user's lock at that name keeps no start out; the locks a start makes
// are this user's alone, also one that an earlier version left open to all.
TEST(SingleInstance, ALockAnotherUserCanMakeOrOpenKeepsNoStartOut) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* Name;
        mode_t Mode;
        uid_t Owner;
    };
    const Case cases[] = {
        {"a runtime folder open to all, as /tmp is", 01777, ::geteuid()},
        {"another user's runtime folder", 0700, nobody->pw_uid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString root = dir.filePath("data");
        QString name;
        {
            RuntimeFolder own;
            name = QFileInfo(SingleInstance::RuntimeLock(root)).fileName();
        }
        const QString shared = dir.filePath("shared");
        ASSERT_TRUE(QDir().mkpath(shared));
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), c.Mode), 0);
        ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), c.Owner, gid_t(-1)), 0);
        const Vantrel::Testing::ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(shared));
        const Child other(
            [&] {
                auto* lock = new Vantrel::Platform::FileLock(Vantrel::Platform::FileLock::Try(
                    shared + "/" + name, Vantrel::Platform::FileLock::Kind::Exclusive, true));
                return QByteArray(lock->IsTaken() ? "held" : "not held");
            },
            nobody);
        ASSERT_EQ(other.Answer(), "held");
        SingleInstance start(root);
        EXPECT_EQ(start.Acquire(), Claim::Owned);
        EXPECT_EQ(LockOwner(root), ::getpid());
    }

    RuntimeFolder runtime;
    QTemporaryDir dir;
    const QString root = dir.filePath("data");
    ASSERT_TRUE(QDir().mkpath(root));
    const QByteArray old = QFile::encodeName(Vantrel::DataLayout::InstanceLock(root));
    WriteFile(QFile::decodeName(old), "");
    ASSERT_EQ(::chmod(old.constData(), 0644), 0);
    SingleInstance start(root);
    ASSERT_EQ(start.Acquire(), Claim::Owned);
    for (const QString& lock : {Vantrel::DataLayout::InstanceLock(root), SingleInstance::RuntimeLock(root)}) {
        SCOPED_TRACE(lock.toStdString());
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// A user who cannot write the top of its data folder still runs one copy at a time, through
// the lock in its runtime folder; with no runtime folder either, a copy runs without a lock
// and says why.
TEST(SingleInstance, AFolderWhoseTopCannotBeWrittenIsLockedInTheRuntimeFolder) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString root = dir.filePath("data");
    const QByteArray jobs = QFile::encodeName(Vantrel::DataLayout::Jobs(root));
    ASSERT_TRUE(QDir().mkpath(Vantrel::DataLayout::Jobs(root)));
    ASSERT_EQ(::chown(jobs.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    RuntimeFolder runtime;
    ASSERT_EQ(::chown(QFile::encodeName(runtime.Path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);

    Child first([&] { return Claimed(root); }, nobody);
    ASSERT_EQ(first.Answer(), "owned");
    Child second([&] { return Claimed(root); }, nobody);
    EXPECT_EQ(second.Answer(), "held elsewhere");
    first.Release();
    second.Release();
    EXPECT_FALSE(QFileInfo::exists(Vantrel::DataLayout::InstanceLock(root)));

    qunsetenv("XDG_RUNTIME_DIR");
    const Child alone([&] { return Claimed(root); }, nobody);
    EXPECT_EQ(QString::fromUtf8(alone.Answer()),
              "unlocked: " + Vantrel::DataLayout::InstanceLock(root) + ": Permission denied");
}

// Many copies taking and releasing one folder at once: never two at a time.
TEST(SingleInstance, ManyCopiesTakingTheFolderAtOnceNeverHoldItTogether) {
    RuntimeFolder runtime;
    QTemporaryDir dir;
    const QString root = dir.filePath("data");
    const QByteArray marker = QFile::encodeName(dir.filePath("held"));
    constexpr int kCopies = 48;
    constexpr int kRounds = 10;
    // Shared with the children: the times they held the folder, and the overlaps they met.
    auto* counts = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    counts[0] = 0;
    counts[1] = 0;
    std::vector<pid_t> children;
    for (int i = 0; i < kCopies; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int round = 0; round < kRounds;) {
                SingleInstance copy(root);
                if (copy.Acquire() != Claim::Owned) continue;
                const int held = ::open(marker.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (held < 0) ++counts[1];
                ++counts[0];
                ::usleep(5000);
                if (held >= 0) {
                    ::close(held);
                    ::unlink(marker.constData());
                }
                ++round;
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(counts[0].load(), kCopies * kRounds);
    EXPECT_EQ(counts[1].load(), 0) << "copies held the folder together";
    ::munmap(counts, 2 * sizeof(std::atomic<int>));
}

// The folder's bus name follows links to the folder itself, by its name's bytes: folders whose
// names aren't UTF-8, and so read the same as text, are still two folders.
TEST(SingleInstance, EachFolderHasItsOwnBusNameWhateverLinksLeadToIt) {
    QTemporaryDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    for (const QByteArray& name : {QByteArray("bad\xFF"), QByteArray("bad\xFE")}) {
        ASSERT_EQ(::mkdir(base + "/" + name, 0700), 0);
        ASSERT_EQ(::symlink(base + "/" + name, base + "/to-" + name.toHex()), 0);
        ASSERT_EQ(::symlink(base + "/" + name, base + "/also-to-" + name.toHex()), 0);
    }
    const auto nameOf = [&](const QString& link) { return SingleInstance::BusName(dir.filePath(link)); };
    EXPECT_NE(nameOf("to-626164ff"), nameOf("to-626164fe"));
    EXPECT_EQ(nameOf("to-626164ff"), nameOf("also-to-626164ff"));
    EXPECT_EQ(nameOf("to-626164fe"), nameOf("also-to-626164fe"));
    EXPECT_TRUE(nameOf("to-626164ff").startsWith("com.zendrik.Tarvio.Folder_"));
}

// ---- The built program ----

// Every file below the folder, a line each: its path, a hash of its content, its time of change.
QString Snapshot(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo file(it.next());
        const QByteArray hash =
            QCryptographicHash::hash(ReadFile(file.filePath()), QCryptographicHash::Sha256);
        files << QDir(folder).relativeFilePath(file.filePath()) + " " +
                     QString::fromLatin1(hash.toHex().left(16)) + " " +
                     QString::number(file.lastModified().toMSecsSinceEpoch());
    }
    files.sort();
    return files.join('\n');
}

class SingleInstanceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon"})
            ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
                << tool << " is missing (scripts/setup installs it)";
        ASSERT_TRUE(QFileInfo(Program()).isExecutable());
        ASSERT_FALSE(bus_.Address().isEmpty()) << bus_.Errors().toStdString();
        ASSERT_FALSE(x_.Display().isEmpty()) << ReadFile(scratch_.filePath("xvfb.err")).toStdString();
        client_ = QDBusConnection::connectToBus(bus_.Address(), "single-instance-test");
        ASSERT_TRUE(client_.isConnected());
    }
    void TearDown() override {
        for (auto& program : programs_) Stop(*program);
        client_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus("single-instance-test");
    }

    static QString Program() { return Vantrel::Testing::BuildDir() + "/desktop/tarvio"; }

    QProcessEnvironment Environment(const QString& root, bool withBus = true) const {
        QProcessEnvironment environment = ProgramEnvironment(x_.Display(), bus_.Address(), scratch_.path());
        if (!withBus || !sessionBus_)
            environment.remove("DBUS_SESSION_BUS_ADDRESS");
        else
            environment.insert("DBUS_SESSION_BUS_ADDRESS", *sessionBus_);
        if (!root.isEmpty()) environment.insert("TRV_ROOT", root);
        // An installed copy checks for updates: never beyond this machine.
        environment.insert("TRV_UPDATE_URL", "https://127.0.0.1:9/feed/");
        return environment;
    }

    // A copy on the folder, its output in `log`.
    QProcess& Start(const QString& root, const QString& log, const QString& executable = Program()) {
        return Start({executable}, Environment(root), log);
    }
    QProcess& Start(const QStringList& command, const QProcessEnvironment& environment, const QString& log) {
        QFile::setPermissions(scratch_.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto& program = *programs_.emplace_back(std::make_unique<QProcess>());
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setStandardOutputFile(scratch_.filePath(log));
        program.start(command.first(), command.mid(1));
        EXPECT_TRUE(program.waitForStarted(30000));
        return program;
    }
    // Its window is up once it answers for its folder on the bus.
    bool Answers(const QProcess& program, const QString& root) { return Answers(program, root, client_); }
    static bool Answers(const QProcess& program, const QString& root, const QDBusConnection& bus) {
        const QString name = SingleInstance::BusName(root);
        return WaitUntil([&] { return bus.interface()->servicePid(name).value() == program.processId(); }, 60s);
    }
    // Its window shows, whatever the bus does.
    bool Shows(const QProcess& program) const {
        return WaitUntil([&] { return !WindowsOf(program).isEmpty() || program.state() != QProcess::Running; },
                         60s) &&
               program.state() == QProcess::Running;
    }

    struct Ended {
        int Code = -1;
        QByteArray Output;
        QByteArray Errors;
    };
    // A start that must end by itself.
    // Without `display`, a start that ends with a problem says it on standard error alone
    // rather than in a window that waits for its OK.
    Ended StartBeside(const QString& root, bool withBus, const QString& executable = Program(), bool display = true) {
        QProcess program;
        QProcessEnvironment environment = Environment(root, withBus);
        if (!display) environment.remove("DISPLAY");
        program.setProcessEnvironment(environment);
        program.start(executable, {});
        const bool ended = program.waitForFinished(60000);
        EXPECT_TRUE(ended) << "it ends by itself";
        if (!ended) Stop(program);
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                program.readAllStandardOutput(), program.readAllStandardError()};
    }

    QString XdoTool(const QStringList& arguments) const {
        QProcess xdotool;
        xdotool.setProcessEnvironment(Environment({}));
        xdotool.start("xdotool", arguments);
        xdotool.waitForFinished(30000);
        return QString::fromUtf8(xdotool.readAllStandardOutput());
    }
    // The top-level window under the middle of the screen, where every copy opens.
    QString WindowInFront() const {
        const QStringList lines =
            XdoTool({"mousemove", "640", "512", "getmouselocation", "--shell"}).split('\n');
        for (const QString& line : lines)
            if (line.startsWith("WINDOW=")) return line.mid(7);
        return {};
    }
    QStringList WindowsOf(const QProcess& program) const {
        return XdoTool({"search", "--onlyvisible", "--pid", QString::number(program.processId())})
            .split('\n', Qt::SkipEmptyParts);
    }
    bool InFront(const QProcess& program) const {
        return WaitUntil([&] { return WindowsOf(program).contains(WindowInFront()); }, 60s);
    }

    QTemporaryDir scratch_;
    PrivateBus bus_;
    XServer x_{scratch_.filePath("xvfb.err")};
    QDBusConnection client_{QString()};
    // The address that the programs get for their session bus; none: it is unset.
    std::optional<QString> sessionBus_ = bus_.Address();
    std::vector<std::unique_ptr<QProcess>> programs_;
};

const QString kRunning = "Tarvio is already running.\n";
// What a second start says when the running copy's window stays where it is.
QString NotBroughtForward(const QString& why) {
    return "Tarvio is already running. Its window couldn't be brought forward: " + why + ".\n";
}

// A second start leaves the running copy's downloads, history and settings as they are, and
// ends at once with its message; with a bus, the running copy's window comes to the front.
TEST_F(SingleInstanceProgram, ASecondStartOnTheFolderShowsTheRunningWindowAndChangesNothing) {
    ModelFixture here;
    here.InstallTools();
    const QString root = here.Root();
    Vantrel::DownloadHistory(Vantrel::DataLayout::History(root))
        .Record({"https://media.example/a"}, Vantrel::Mode::Video, here.Folder("a.mp4"));
    AppSettings settings = AppSettings::Load(root);
    settings.VideoFolder = here.Folder("videos");
    settings.Save();

    QProcess& running = Start(root, "running.log");
    ASSERT_TRUE(Answers(running, root)) << ReadFile(scratch_.filePath("running.log")).toStdString();
    // A download under way, as the running copy keeps it.
    WriteFile(Vantrel::DataLayout::Jobs(root) + "/4b1d/clip.mp4.part", "half a clip");

    // A copy on another folder runs beside it, its window over the first one's.
    ModelFixture there;
    there.InstallTools();
    QProcess& beside = Start(there.Root(), "beside.log");
    ASSERT_TRUE(Answers(beside, there.Root())) << ReadFile(scratch_.filePath("beside.log")).toStdString();
    ASSERT_TRUE(InFront(beside));

    const QString before = Snapshot(root);
    for (const bool withBus : {false, true}) {
        SCOPED_TRACE(withBus ? "with a session bus" : "without a session bus");
        const Ended second = StartBeside(root, withBus);
        EXPECT_EQ(second.Code, 0);
        EXPECT_EQ(QString::fromUtf8(second.Errors),
                  withBus ? kRunning : NotBroughtForward("there is no session bus"));
        EXPECT_EQ(QString::fromUtf8(second.Output), "");
        EXPECT_EQ(Snapshot(root), before);
        EXPECT_EQ(LockOwner(root), running.processId());
    }
    EXPECT_TRUE(InFront(running)) << "the running copy's window comes to the front";
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(beside.state(), QProcess::Running);
    for (const char* log : {"running.log", "beside.log"})
        EXPECT_EQ(QString::fromUtf8(ReadFile(scratch_.filePath(log))), "") << log;
}

TEST_F(SingleInstanceProgram, ALockLeftByAKilledCopyDoesNotStopTheNextStart) {
    ModelFixture fixture;
    fixture.InstallTools();
    const QString root = fixture.Root();
    QProcess& killed = Start(root, "killed.log");
    ASSERT_TRUE(Answers(killed, root));
    ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(30000));
    ASSERT_TRUE(QFileInfo::exists(Vantrel::DataLayout::InstanceLock(root))) << "the lock stays behind";

    QProcess& next = Start(root, "next.log");
    ASSERT_TRUE(Answers(next, root)) << ReadFile(scratch_.filePath("next.log")).toStdString();
    EXPECT_EQ(LockOwner(root), next.processId());
    EXPECT_EQ(QString::fromUtf8(ReadFile(scratch_.filePath("next.log"))), "");
}

// With no address set, the user bus in the runtime folder is the session bus: the running copy
// answers on it, and a second start brings its window to the front.
TEST_F(SingleInstanceProgram, AUserBusInTheRuntimeFolderIsTheSessionBus) {
    ASSERT_TRUE(QDir().mkpath(scratch_.filePath("runtime")));
    PrivateBus user(scratch_.filePath("runtime/bus"));
    ASSERT_FALSE(user.Address().isEmpty()) << user.Errors().toStdString();
    sessionBus_ = std::nullopt;
    QDBusConnection client = QDBusConnection::connectToBus(user.Address(), "user-bus");
    ASSERT_TRUE(client.isConnected());
    ModelFixture here;
    here.InstallTools();
    QProcess& running = Start(here.Root(), "running.log");
    ASSERT_TRUE(Answers(running, here.Root(), client)) << ReadFile(scratch_.filePath("running.log")).toStdString();
    ModelFixture there;
    there.InstallTools();
    QProcess& beside = Start(there.Root(), "beside.log");
    ASSERT_TRUE(Answers(beside, there.Root(), client)) << ReadFile(scratch_.filePath("beside.log")).toStdString();
    ASSERT_TRUE(InFront(beside));

    const Ended second = StartBeside(here.Root(), true);
    EXPECT_EQ(QString::fromUtf8(second.Errors), kRunning);
    EXPECT_TRUE(InFront(running)) << "the running copy's window comes to the front";
    for (auto& program : programs_) Stop(*program);
    client = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus("user-bus");
}

// A session bus that takes connections and never answers, one that hangs or is stopped, holds
// up no start: the first copy shows its window, and a second one ends, saying that it couldn't
// bring that window forward.
TEST_F(SingleInstanceProgram, ASessionBusThatNeverAnswersHoldsUpNoStart) {
    Vantrel::Testing::SilentBus silent(scratch_.filePath("silent"));
    ASSERT_FALSE(silent.Address().isEmpty());
    PrivateBus stopped(scratch_.filePath("stopped"));
    ASSERT_FALSE(stopped.Address().isEmpty()) << stopped.Errors().toStdString();
    ::kill(pid_t(stopped.Pid()), SIGSTOP);
    struct Case {
        const char* Name;
        QString Address;
    };
    const Case cases[] = {{"a socket that never answers", silent.Address()}, {"a stopped bus", stopped.Address()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sessionBus_ = c.Address;
        ModelFixture fixture;
        fixture.InstallTools();
        QProcess& first = Start(fixture.Root(), "first.log");
        EXPECT_TRUE(Shows(first)) << ReadFile(scratch_.filePath("first.log")).toStdString();

        const Ended second = StartBeside(fixture.Root(), true);
        EXPECT_EQ(second.Code, 0);
        EXPECT_EQ(QString::fromUtf8(second.Errors), NotBroughtForward("the session bus doesn't answer"));
        EXPECT_EQ(LockOwner(fixture.Root()), first.processId());
        Stop(first);
        EXPECT_EQ(QString::fromUtf8(ReadFile(scratch_.filePath("first.log"))), "");
    }
    EXPECT_GE(silent.Taken(), 2) << "both starts tried the bus";
    ::kill(pid_t(stopped.Pid()), SIGCONT);
}

// `command` in a mount namespace of its own in which `folder` shows `real` with its top
// read-only and its folders as they are: no lock can be made in it.
QStringList WithReadOnlyTop(const QString& real, const QString& folder, const QStringList& command) {
    return QStringList{"unshare", "--mount", "/bin/sh", "-c",
                       R"sh(mount --bind "$0" "$1" && mount -o remount,bind,ro "$1" &&
                          for d in "$0"/*/; do mount --bind "$d" "$1/$(basename "$d")" || exit; done &&
                          shift && exec "$@")sh",
                       real, folder} +
           command;
}

// A copy started without the runtime folder runs on a folder whose top can't be written
// without any lock; one started with it takes only the runtime folder's lock. That copy runs
// beside the first and must leave what it is writing alone, as an unlocked copy does.
TEST_F(SingleInstanceProgram, ACopyThatHoldsOnlyTheRuntimeLockKeepsWhatEarlierRunsLeft) {
    ModelFixture fixture;
    fixture.InstallTools();
    const QString real = fixture.Root();
    ASSERT_TRUE(QDir().mkpath(Vantrel::DataLayout::Jobs(real)));
    const QString root = scratch_.filePath("read-only-top");
    ASSERT_TRUE(QDir().mkpath(root));

    QProcessEnvironment alone = Environment(root, false);
    alone.remove("XDG_RUNTIME_DIR");
    QProcess& unlocked = Start(WithReadOnlyTop(real, root, {Program()}), alone, "unlocked.log");
    ASSERT_TRUE(WaitUntil([&] { return !WindowsOf(unlocked).isEmpty(); }, 60s))
        << ReadFile(scratch_.filePath("unlocked.log")).toStdString();
    const QString partial = Vantrel::DataLayout::Jobs(real) + "/b1/clip.mp4.part";
    WriteFile(partial, "half a clip");

    QProcess& beside = Start(WithReadOnlyTop(real, root, {Program()}), Environment(root), "beside.log");
    ASSERT_TRUE(Answers(beside, root)) << ReadFile(scratch_.filePath("beside.log")).toStdString();
    const Vantrel::Testing::ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(scratch_.filePath("runtime")));
    EXPECT_EQ(LockHolder(SingleInstance::RuntimeLock(root)), beside.processId());
    EXPECT_FALSE(QFileInfo::exists(Vantrel::DataLayout::InstanceLock(real))) << "no lock could be made there";
    EXPECT_EQ(ReadFile(partial), "half a clip");
    EXPECT_EQ(unlocked.state(), QProcess::Running);
}

// ---- The installed program ----

// The install that scripts/install makes of the built program in the fixture's home.
class InstalledProgram : public SingleInstanceProgram {
protected:
    QString Folder() const { return scratch_.filePath("home/.local/lib/tarvio"); }
    SelfUpdate::Install Install() const { return SelfUpdate::Install(Folder()); }
    QString Current() const { return Folder() + "/current/tarvio"; }

    void InstallAs(const QString& version) {
        QProcess script;
        QProcessEnvironment environment = Environment({});
        environment.insert("TARVIO_INSTALL_VERSION", version);
        script.setProcessEnvironment(environment);
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral(TARVIO_SOURCE_DIR "/scripts/install"), {Program()});
        ASSERT_TRUE(script.waitForFinished(120000));
        ASSERT_EQ(script.exitCode(), 0) << script.readAll().toStdString();
    }

    // A release of `version` waiting in the install, its program `script` and its library
    // `libraryBytes` of zeros.
    void LeaveWaiting(const QString& version, const QByteArray& script, qint64 libraryBytes = 16) {
        const QString work = scratch_.filePath("release-" + version);
        const QString program = work + "/tarvio";
        WriteFile(program, script);
        QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
        QFile library(work + "/libtarvio_signin.so");
        ASSERT_TRUE(library.open(QIODevice::WriteOnly) && library.resize(libraryBytes));
        library.close();
        const QString name = "tarvio-" + version + ".tar";
        const QString package = Install().Packages() + "/" + name;
        ASSERT_EQ(QProcess::execute("tar", {"-C", work, "-cf", package, "tarvio", "libtarvio_signin.so"}), 0);
        SelfUpdate::Release release{version, name, QFileInfo(package).size(),
                                    Vantrel::Checksums::Sha256(package)};
        Install().SetPending(release);
    }

    // The install, byte for byte: its files, links and folders.
    QString InstallLook() const {
        QStringList entries;
        QDirIterator it(Folder(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo entry(it.next());
            QString line = QDir(Folder()).relativeFilePath(entry.filePath());
            if (entry.isSymLink())
                line += " -> " + entry.symLinkTarget();
            else if (entry.isFile())
                line += " " + QString::fromLatin1(
                                  QCryptographicHash::hash(ReadFile(entry.filePath()), QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(16));
            entries << line + " " + QString::number(entry.lastModified().toMSecsSinceEpoch());
        }
        entries.sort();
        return entries.join('\n');
    }
};

// A second start on the folder changes nothing of the install that the running copy runs
// from, not even the release waiting for its restart; a start on another folder applies no
// release over a running copy either.
TEST_F(InstalledProgram, AStartBesideARunningCopyLeavesTheInstallAsItIs) {
    ASSERT_NO_FATAL_FAILURE(InstallAs(AppModel::Version()));
    ModelFixture here;
    here.InstallTools();
    QProcess& running = Start(here.Root(), "running.log", Current());
    ASSERT_TRUE(Answers(running, here.Root())) << ReadFile(scratch_.filePath("running.log")).toStdString();
    ASSERT_NO_FATAL_FAILURE(LeaveWaiting("999.0.0", "#!/bin/sh\nexit 0\n"));
    // What a killed install left, which only a start that holds its folder may tidy.
    const QString left = Folder() + "/versions/.0.5.0.installing";
    WriteFile(left + "/tarvio", "half");
    QString before = InstallLook();

    const Ended second = StartBeside(here.Root(), true, Current());
    EXPECT_EQ(QString::fromUtf8(second.Errors), kRunning);
    EXPECT_EQ(InstallLook(), before);

    ASSERT_TRUE(QDir(left).removeRecursively());
    before = InstallLook();
    ModelFixture there;
    there.InstallTools();
    QProcess& beside = Start(there.Root(), "beside.log", Current());
    ASSERT_TRUE(Answers(beside, there.Root())) << ReadFile(scratch_.filePath("beside.log")).toStdString();
    EXPECT_EQ(InstallLook(), before);
    EXPECT_EQ(Install().Pending()->Version, "999.0.0");
    EXPECT_EQ(running.state(), QProcess::Running);
}

// What a flock of `operation` on `path` as this process gives: "taken", or why not.
QByteArray LockFile(const QString& path, int operation) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, operation | LOCK_NB) != 0) return std::strerror(errno);
    return "taken";  // held until the process ends
}

// Any user may read the installed program, and so lock it: that holds no start. The mark that
// a running copy holds instead is its user's alone; a process of that user that holds it keeps
// a start out only briefly, and is named.
TEST_F(InstalledProgram, AnotherUsersLockOnTheProgramHoldsNoStart) {
    ASSERT_NO_FATAL_FAILURE(InstallAs(AppModel::Version()));
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_TRUE(QFile::setPermissions(scratch_.path(), QFile::permissions(scratch_.path()) | QFile::ExeOther));
    const QString program = Folder() + "/versions/" + AppModel::Version() + "/tarvio";
    const QString mark = Install().InUseMark(AppModel::Version());
    Child locker([&] { return LockFile(program, LOCK_EX); }, nobody);
    ASSERT_EQ(locker.Answer(), "taken");

    ModelFixture fixture;
    fixture.InstallTools();
    QProcess& running = Start(fixture.Root(), "running.log", Current());
    ASSERT_TRUE(Answers(running, fixture.Root())) << ReadFile(scratch_.filePath("running.log")).toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(mark).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    Child opener([&] { return LockFile(mark, LOCK_EX); }, nobody);
    EXPECT_EQ(opener.Answer(), "Permission denied");

    Stop(running);
    Child holder([&] { return LockFile(mark, LOCK_EX); });
    ASSERT_EQ(holder.Answer(), "taken");
    const Ended held = StartBeside(fixture.Root(), true, Current(), false);
    EXPECT_EQ(held.Code, 1);
    const QString errors = QString::fromUtf8(held.Errors);
    EXPECT_TRUE(errors.startsWith(mark + " is held by process " + QString::number(holder.Pid()) + " ("))
        << errors.toStdString();
    EXPECT_TRUE(errors.endsWith(", so Tarvio can't mark its version as in use. Start Tarvio again once that has ended.\n"))
        << errors.toStdString();
    EXPECT_EQ(LockOwner(fixture.Root()), 0) << "the folder is free again";
}

// The folder of the version that a copy runs stays in place while it runs: installing that
// version again puts the build beside it, and a later start of a newer version, on another
// data folder, keeps it, however old.
TEST_F(InstalledProgram, TheVersionARunningCopyUsesStaysThroughAnInstallOfItAndNewerStarts) {
    ASSERT_NO_FATAL_FAILURE(InstallAs("0.0.1"));
    ModelFixture old;
    old.InstallTools();
    QProcess& running = Start(old.Root(), "old.log", Current());
    ASSERT_TRUE(Answers(running, old.Root())) << ReadFile(scratch_.filePath("old.log")).toStdString();
    const auto program = [&] { return QFileInfo(QString("/proc/%1/exe").arg(running.processId())).symLinkTarget(); };
    const QString used = Folder() + "/versions/0.0.1/tarvio";
    ASSERT_EQ(program(), used);
    const auto current = [&] { return QFileInfo(Folder() + "/current").symLinkTarget(); };

    for (int again = 0; again < 2; ++again) {
        ASSERT_NO_FATAL_FAILURE(InstallAs("0.0.1"));
        EXPECT_EQ(program(), used);
        EXPECT_EQ(current(), Folder() + "/versions/0.0.1+1");
        EXPECT_TRUE(QFileInfo(current() + "/tarvio").isExecutable());
    }
    for (const char* version : {"998.0.0", "999.0.0"}) ASSERT_NO_FATAL_FAILURE(InstallAs(version));
    ModelFixture other;
    other.InstallTools();
    QProcess& newer = Start(other.Root(), "newer.log", Current());
    ASSERT_TRUE(Answers(newer, other.Root())) << ReadFile(scratch_.filePath("newer.log")).toStdString();
    EXPECT_EQ(QDir(Folder() + "/versions").entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              (QStringList{"0.0.1", "998.0.0", "999.0.0"}));
    EXPECT_EQ(program(), used);
    EXPECT_EQ(running.state(), QProcess::Running);
}

// While a start applies a waiting release, another start on the folder does not take it: the
// first one holds it through the exec into the new version.
TEST_F(InstalledProgram, AStartWhileAnotherAppliesAReleaseDoesNotBecomeTheRunningCopy) {
    ASSERT_NO_FATAL_FAILURE(InstallAs(AppModel::Version()));
    const QString started = scratch_.filePath("new-version-started");
    // The new version answers its trial run, says that it runs, then keeps what it inherited.
    const QByteArray script = "#!/bin/sh\n[ \"$*\" = --version ] && { echo 999.0.0; exit 0; }\necho $$ > '" +
                              QFile::encodeName(started) + "'\nexec sleep 600\n";
    // A library big enough that its unpacking takes a while.
    ASSERT_NO_FATAL_FAILURE(LeaveWaiting("999.0.0", script, qint64(128) << 20));
    ModelFixture fixture;
    fixture.InstallTools();

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(Folder() + "/versions").constData(), IN_CREATE), 0);
    QProcess& first = Start(fixture.Root(), "first.log", Current());
    // Stopped as soon as its unpacking begins.
    bool unpacking = false;
    while (!unpacking) {
        pollfd wait{watch, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 60000), 1) << "the waiting release is never unpacked";
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len && QByteArray(event->name) == ".999.0.0.unpacking") unpacking = true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    ::kill(pid_t(first.processId()), SIGSTOP);
    ::close(watch);
    ASSERT_TRUE(QFileInfo::exists(Folder() + "/versions/.999.0.0.unpacking")) << "stopped as it unpacks";

    // Stopped before it answers on the bus.
    const Ended second = StartBeside(fixture.Root(), true, Current());
    EXPECT_EQ(QString::fromUtf8(second.Errors), NotBroughtForward("it didn't answer on the session bus"));
    ::kill(pid_t(first.processId()), SIGCONT);
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(started).isEmpty(); }, 60s)) << "the new version never ran";
    EXPECT_EQ(ReadFile(started).trimmed().toLongLong(), first.processId());
    EXPECT_EQ(LockOwner(fixture.Root()), first.processId()) << "the new version holds the folder";
    // `current` now names the new version: the old one starts again.
    const Ended third = StartBeside(fixture.Root(), true, Folder() + "/versions/" + AppModel::Version() + "/tarvio");
    EXPECT_EQ(QString::fromUtf8(third.Errors), NotBroughtForward("it didn't answer on the session bus"));
}

}  // namespace
}  // namespace Tarvio::Testing
