// One copy of the program per data folder: the folder's lock, and the built program started
// twice on one folder under a private X server and session bus.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <signal.h>
#include <sys/stat.h>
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
#include "download/download_history.h"
#include "single_instance.h"
#include "support/test_support.h"

namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;

qint64 LockOwner(const QString& root) {
    qint64 pid = 0;
    QLockFile(Vantrel::DataLayout::InstanceLock(root)).getLockInfo(&pid, nullptr, nullptr);
    return pid;
}

// A lock file in QLockFile's own form that names `pid` (and another machine when `elsewhere`),
// as a copy leaves it when it ends without removing it.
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

TEST(SingleInstance, AFolderHeldByALivingCopyKeepsASecondOneOut) {
    QTemporaryDir dir;
    const QString root = dir.filePath("data");
    auto first = std::make_unique<SingleInstance>(root);
    ASSERT_TRUE(first->Acquire());
    const QByteArray held = ReadFile(Vantrel::DataLayout::InstanceLock(root));

    SingleInstance second(root);
    EXPECT_FALSE(second.Acquire());
    EXPECT_EQ(ReadFile(Vantrel::DataLayout::InstanceLock(root)), held);
    // Another folder is another copy.
    EXPECT_TRUE(SingleInstance(dir.filePath("other")).Acquire());

    first.reset();
    EXPECT_TRUE(second.Acquire());
}

// What a copy leaves behind when it does not end on its own: only a lock that its owner
// still holds keeps the next start out.
TEST(SingleInstance, ALockItsOwnerNoLongerHoldsDoesNotStopTheNextStart) {
    struct Case {
        const char* Name;
        std::function<void(const QString& root)> Leave;
        bool Runs;
    };
    const QString lockName = "tarvio.lock";
    const auto empty = [&](const QString& root, qint64 age) {
        QFile file(root + "/" + lockName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setFileTime(QDateTime::currentDateTime().addSecs(-age), QFileDevice::FileModificationTime);
    };
    const Case cases[] = {
        {"its copy was killed", [](const QString& root) { LeaveLock(root, DeadPid()); }, true},
        // After exec (a restart into an update), or a killed copy's number now another
        // process of the same name: the number lives on, its lock does not.
        {"its number is a living process of the same name",
         [](const QString& root) { LeaveLock(root, ::getpid()); }, true},
        {"its copy was killed as it made the file", [&](const QString& root) { empty(root, 60); }, true},
        {"a copy is making it right now", [&](const QString& root) { empty(root, 0); }, false},
        // A folder shared over the network may not share its flocks.
        {"a copy on another machine", [](const QString& root) { LeaveLock(root, ::getpid(), true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        const QString root = dir.path();
        c.Leave(root);
        SingleInstance next(root);
        EXPECT_EQ(next.Acquire(), c.Runs);
        if (c.Runs) {
            EXPECT_EQ(LockOwner(root), ::getpid());
        }
        EXPECT_FALSE(QFileInfo::exists(root + "/" + lockName + ".rmlock"));
    }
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
        if (!withBus) environment.remove("DBUS_SESSION_BUS_ADDRESS");
        environment.insert("TRV_ROOT", root);
        return environment;
    }

    // A copy on the folder, its output in `log`.
    QProcess& Start(const QString& root, const QString& log) {
        QFile::setPermissions(scratch_.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto& program = *programs_.emplace_back(std::make_unique<QProcess>());
        program.setProcessEnvironment(Environment(root));
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setStandardOutputFile(scratch_.filePath(log));
        program.start(Program(), {});
        EXPECT_TRUE(program.waitForStarted(30000));
        return program;
    }
    // Its window is up once it answers for its folder on the bus.
    bool Answers(const QProcess& program, const QString& root) {
        const QString name = SingleInstance::BusName(root);
        return WaitUntil([&] { return client_.interface()->servicePid(name).value() == program.processId(); },
                         60s);
    }

    struct Ended {
        int Code = -1;
        QByteArray Output;
        QByteArray Errors;
    };
    // A start that must end by itself.
    Ended StartBeside(const QString& root, bool withBus) {
        QProcess program;
        program.setProcessEnvironment(Environment(root, withBus));
        program.start(Program(), {});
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
    std::vector<std::unique_ptr<QProcess>> programs_;
};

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
        EXPECT_EQ(QString::fromUtf8(second.Errors), "Tarvio is already running.\n");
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

}  // namespace
}  // namespace Tarvio::Testing
