// The built program started where its environment lacks something or names something no path
// here can name: no home folder, a folder whose name isn't UTF-8, no session bus. It says why
// it can't run and writes nothing, or it runs where it should and leaves nothing running.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>

#include <dirent.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "desktop/support/private_bus.h"
#include "desktop/support/x_server.h"
#include "support/process_probe.h"
#include "support/test_support.h"

namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;

const QString kNoHome = "Tarvio can't find your home folder: HOME isn't set and the account has none.\n";

// `command` in a mount namespace of its own in which /etc/passwd is `passwd`: the account
// database says what the case needs, and the machine's stays as it is.
QStringList WithPasswd(const QString& passwd, const QStringList& command) {
    return QStringList{"unshare", "--mount", "/bin/sh", "-c", R"(mount --bind "$0" /etc/passwd && exec "$@")",
                       passwd} +
           command;
}

// `command` as the user `uid`, without root's groups.
QStringList AsUser(uid_t uid, const QStringList& command) {
    const QString id = QString::number(uid);
    return QStringList{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"} + command;
}

// `command` with `name` set to what printf makes of `format`: a QString can't carry bytes that
// aren't UTF-8 into an environment.
QStringList WithBytes(const QString& name, const QString& format, const QStringList& command) {
    return QStringList{"/bin/sh", "-c", R"sh(export "$0=$(printf "$1")" && shift && exec "$@")sh", name, format} +
           command;
}

// A user number that the machine's account database doesn't know.
uid_t UnknownUser() {
    uid_t uid = 4242;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

// The names in a folder as the bytes they are (QDir reads them as text), in order.
QList<QByteArray> Names(const QByteArray& folder) {
    QList<QByteArray> names;
    DIR* entries = ::opendir(folder.constData());
    if (!entries) return names;
    while (const dirent* entry = ::readdir(entries))
        if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0) names << entry->d_name;
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

class StartEnvironmentProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon", "unshare", "setpriv"})
            ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
                << tool << " is missing (scripts/setup installs it)";
        ASSERT_TRUE(QFileInfo(Program()).isExecutable());
        ASSERT_FALSE(bus_.Address().isEmpty()) << bus_.Errors().toStdString();
        ASSERT_FALSE(x_.Display().isEmpty()) << ReadFile(scratch_.filePath("xvfb.err")).toStdString();
        // Orphans of the program, such as a bus that it launched and that forked away, come
        // back to this process, where the check for what is left sees them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override { Stop(program_); }

    static QString Program() { return Vantrel::Testing::BuildDir() + "/desktop/tarvio"; }

    // The program's private environment without the variables named.
    QProcessEnvironment Environment(const QStringList& without = {}) const {
        QProcessEnvironment environment = ProgramEnvironment(x_.Display(), bus_.Address(), scratch_.path());
        for (const QString& name : without) environment.remove(name);
        return environment;
    }
    QString Home() const { return scratch_.filePath("home"); }

    void Start(const QStringList& command, const QProcessEnvironment& environment,
               const QString& folder = QString()) {
        program_.setProcessEnvironment(environment);
        if (!folder.isEmpty()) program_.setWorkingDirectory(folder);
        program_.start(command.first(), command.mid(1));
        ASSERT_TRUE(program_.waitForStarted(30000));
    }

    struct Ended {
        int Code = -1;
        QString Output;
        QString Errors;
    };
    // For a start that must end by itself.
    Ended End() {
        const bool ended = program_.waitForFinished(60000);
        EXPECT_TRUE(ended) << "it ends by itself";
        if (!ended) Stop(program_);
        return {program_.exitStatus() == QProcess::NormalExit ? program_.exitCode() : -1,
                QString::fromUtf8(program_.readAllStandardOutput()),
                QString::fromUtf8(program_.readAllStandardError())};
    }

    QString XdoTool(const QStringList& arguments) const {
        QProcess xdotool;
        xdotool.setProcessEnvironment(Environment());
        xdotool.start("xdotool", arguments);
        xdotool.waitForFinished(30000);
        return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
    }
    // Waits for the program's window, then closes it as a user would, with Ctrl+Q; true once
    // the program has ended by itself, having said nothing but `said` (no warning either).
    bool Quit(const QString& expected = QString()) {
        QString window;
        const QString pid = QString::number(program_.processId());
        if (!WaitUntil(
                [&] {
                    window = XdoTool({"search", "--onlyvisible", "--pid", pid}).section('\n', 0, 0);
                    return !window.isEmpty() || program_.state() == QProcess::NotRunning;
                },
                60s) ||
            window.isEmpty())
            return false;
        XdoTool({"windowfocus", "--sync", window, "key", "ctrl+q"});
        const bool ended = program_.waitForFinished(60000) && program_.exitStatus() == QProcess::NormalExit &&
                           program_.exitCode() == 0;
        const QString said = QString::fromUtf8(program_.readAllStandardOutput() + program_.readAllStandardError());
        EXPECT_EQ(said, expected);
        return ended;
    }
    // For a start that must end for a reason the user has to act on: waits for the window that
    // says why, which keeps the start from ending, then closes it with `key` as a user would.
    Ended Dismiss(const QString& key) {
        QString window;
        EXPECT_TRUE(WaitUntil(
            [&] {
                window = XdoTool({"search", "--onlyvisible", "--name", "^Tarvio$"}).section('\n', 0, 0);
                return !window.isEmpty() || program_.state() == QProcess::NotRunning;
            },
            60s));
        EXPECT_FALSE(window.isEmpty()) << "a window says why";
        EXPECT_EQ(program_.state(), QProcess::Running) << "until it is closed";
        if (!window.isEmpty()) XdoTool({"windowfocus", "--sync", window, "key", key});
        return End();
    }
    // Dismiss with `key`, or, with none, End of a start that has no display.
    Ended EndShown(const char* key) { return key ? Dismiss(key) : End(); }

    QTemporaryDir scratch_;
    PrivateBus bus_;
    XServer x_{scratch_.filePath("xvfb.err")};
    QProcess program_;
};

// With HOME unset the account's home is the home: Qt's own files and the data folder go there,
// not to the file system's root.
TEST_F(StartEnvironmentProgram, WithoutHomeItRunsInTheAccountsHome) {
    const QString account = scratch_.filePath("account");
    ASSERT_TRUE(QDir().mkpath(account));
    const QString passwd = WriteFile(scratch_.filePath("passwd"), "root:x:0:0:root:" + account.toUtf8() + ":/bin/sh\n");
    const QStringList atRoot = {"/.local/share/Zendrik/Tarvio", "/.cache/qtshadercache-x86_64-little_endian-lp64"};
    QList<bool> before;
    for (const QString& path : atRoot) before << QFileInfo::exists(path);

    Start(WithPasswd(passwd, {Program()}),
          Environment({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TRV_ROOT"}));
    const QString lock = account + "/.local/share/Zendrik/Tarvio/tarvio.lock";
    const QDir shaders(account + "/.cache/qtshadercache-x86_64-little_endian-lp64");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return (QFileInfo::exists(lock) && !shaders.isEmpty(QDir::Files)) ||
                   program_.state() == QProcess::NotRunning;
        },
        60s));
    EXPECT_TRUE(QFileInfo::exists(lock));
    EXPECT_FALSE(shaders.isEmpty(QDir::Files)) << "Qt's shader cache is in the account's home";
    EXPECT_TRUE(Quit()) << ReadFile(scratch_.filePath("xvfb.err")).toStdString();
    for (qsizetype i = 0; i < atRoot.size(); ++i) {
        if (before[i]) continue;
        EXPECT_FALSE(QFileInfo::exists(atRoot[i])) << atRoot[i].toStdString();
    }
}

// Without a home anywhere, the program says so and ends before it writes anything: on standard
// error, and, on a display, in a window that waits to be read (a start from the applications
// menu has no terminal).
TEST_F(StartEnvironmentProgram, WithoutAHomeAnywhereItSaysSoAndWritesNothing) {
    const uid_t user = UnknownUser();
    const QString entry = "ghost:x:" + QString::number(user) + ":" + QString::number(user);
    struct Case {
        const char* name;
        std::optional<QString> passwd;  // none: the machine's, without an entry
        const char* key;                // what closes the window that says it; none: no display
    };
    const Case cases[] = {
        {"no entry for the account", std::nullopt, "Return"},
        {"an empty home", entry + ":Ghost::/bin/sh\n", "Escape"},
        {"a relative home", entry + ":Ghost:home/ghost:/bin/sh\n", "space"},
        {"no display", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder anyone may write in, as the program's working and temporary folder.
        QTemporaryDir folder;
        ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
        QProcessEnvironment environment =
            Environment({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"});
        environment.insert("TMPDIR", folder.path());
        if (!c.key) environment.remove("DISPLAY");
        QStringList command = AsUser(user, {Program()});
        if (c.passwd) command = WithPasswd(WriteFile(scratch_.filePath("passwd"), c.passwd->toUtf8()), command);
        Start(command, environment, folder.path());
        const Ended ended = EndShown(c.key);
        EXPECT_EQ(ended.Code, 1);
        EXPECT_EQ(ended.Errors, kNoHome);
        EXPECT_EQ(ended.Output, "");
        EXPECT_TRUE(QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
}

// Read as text, "bad\xFF" and "bad\xFE" would both name the folder "bad\uFFFD": one that the
// user never named, and the same one for both. The program refuses such a name instead, in a
// window too on a display.
TEST_F(StartEnvironmentProgram, AFolderNameThatIsNotUtf8IsRefusedAndNothingIsMade) {
    const QString folders = scratch_.filePath("folders");
    ASSERT_TRUE(QDir().mkpath(folders));
    struct Case {
        const char* variable;
        QString format;  // printf's: \377 is the byte 0xFF
        QString message;
        const char* key;  // what closes the window that says it; none: no display
    };
    const QString root = "Tarvio can't use the folder in TRV_ROOT: its name isn't valid UTF-8.\n";
    const Case cases[] = {
        {"TRV_ROOT", folders + "/bad\\377", root, "Return"},
        {"TRV_ROOT", folders + "/bad\\376", root, nullptr},
        {"TRV_ROOT", folders + "/data-\\376/sub", root, "Escape"},
        {"HOME", folders + "/home-\\377", "Tarvio can't use the folder in HOME: its name isn't valid UTF-8.\n", "space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.toStdString());
        Start(WithBytes(c.variable, c.format, {Program()}), Environment(c.key ? QStringList{"TRV_ROOT"} : QStringList{"TRV_ROOT", "DISPLAY"}));
        const Ended ended = EndShown(c.key);
        EXPECT_EQ(ended.Code, 1);
        EXPECT_EQ(ended.Errors, c.message);
        EXPECT_TRUE(QDir(folders).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            << QDir(folders).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(Home() + "/.local/share/Zendrik")) << "nor the usual data folder";
    }
}

// A lock that can't be judged ends the start as the other reasons do: in a window too.
TEST_F(StartEnvironmentProgram, ALockThatCannotBeJudgedIsToldInAWindowToo) {
    const QString root = scratch_.filePath("data");
    ASSERT_TRUE(QDir().mkpath(root + "/tarvio.lock"));
    QProcessEnvironment environment = Environment();
    environment.insert("TRV_ROOT", root);
    Start({Program()}, environment);
    const Ended ended = Dismiss("Return");
    EXPECT_EQ(ended.Code, 1);
    EXPECT_EQ(ended.Errors, "Tarvio can't lock its data folder: " + root + "/tarvio.lock is a folder.\n");
}

// A relative HOME or XDG folder would move with the working folder, and a name that isn't
// UTF-8 would be read as another folder, named with U+FFFD: the program and Qt take neither,
// but the account's home and the folders in it.
TEST_F(StartEnvironmentProgram, AFolderNamedRelativelyOrNotInUtf8IsNotTaken) {
    const QString account = scratch_.filePath("account");
    const QString passwd = WriteFile(scratch_.filePath("passwd"), "root:x:0:0:root:" + account.toUtf8() + ":/bin/sh\n");
    const QString folders = scratch_.filePath("folders");
    const QByteArray bytes = QFile::encodeName(folders);
    ASSERT_TRUE(QDir().mkpath(folders));
    for (const char* name : {"/run-\xFF", "/cache-\xFF"}) ASSERT_EQ(::mkdir(bytes + name, 0700), 0);
    const QString work = scratch_.filePath("work");
    const QString shaderCache = "/.cache/qtshadercache-x86_64-little_endian-lp64";
    // Qt says where it makes its own runtime folder then.
    const QString noRuntime = "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\n";
    struct Case {
        const char* name;
        QStringList command;
        QMap<QString, QString> variables;
        QString said;
    };
    const Case cases[] = {
        {"a relative HOME", {Program()}, {{"HOME", "relhome"}}, ""},
        {"relative XDG folders", {Program()},
         {{"XDG_RUNTIME_DIR", "run"}, {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}},
         noRuntime},
        {"a runtime and a cache folder whose names aren't UTF-8",
         WithBytes("XDG_RUNTIME_DIR", folders + "/run-\\377", WithBytes("XDG_CACHE_HOME", folders + "/cache-\\377", {Program()})),
         {}, noRuntime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(account).removeRecursively() && QDir().mkpath(account));
        ASSERT_TRUE(QDir(work).removeRecursively() && QDir().mkpath(work));
        QProcessEnvironment environment = Environment({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TRV_ROOT"});
        for (auto it = c.variables.cbegin(); it != c.variables.cend(); ++it) environment.insert(it.key(), it.value());
        Start(WithPasswd(passwd, c.command), environment, work);
        const QString lock = account + "/.local/share/Zendrik/Tarvio/tarvio.lock";
        const QDir shaders(account + shaderCache);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return (QFileInfo::exists(lock) && !shaders.isEmpty(QDir::Files)) ||
                       program_.state() == QProcess::NotRunning;
            },
            60s));
        EXPECT_TRUE(QFileInfo::exists(lock)) << "the data folder is in the account's home";
        EXPECT_FALSE(shaders.isEmpty(QDir::Files)) << "and so is Qt's shader cache";
        EXPECT_TRUE(Quit(c.said));
        EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        EXPECT_EQ(Names(bytes), (QList<QByteArray>{"cache-\xFF", "run-\xFF"}))
            << "nothing named with U+FFFD beside them";
        EXPECT_EQ(Names(bytes + "/run-\xFF"), QList<QByteArray>()) << "nor is the runtime lock in it";
        EXPECT_FALSE(QFileInfo::exists("/relhome")) << "nothing at the file system's root";
        QDir("/relhome").removeRecursively();
    }
    for (const char* name : {"/run-\xFF", "/cache-\xFF"}) ::rmdir(bytes + name);
}

// With a data folder of its own, everything the program writes goes there, Qt's caches too.
TEST_F(StartEnvironmentProgram, WithTrvRootNothingIsWrittenInTheHomeFolder) {
    const QString root = scratch_.filePath("data");
    QProcessEnvironment environment = Environment();
    environment.insert("TRV_ROOT", root);
    Start({Program()}, environment);
    const QString lock = root + "/tarvio.lock";
    const QDir shaders(root + "/cache/qtshadercache-x86_64-little_endian-lp64");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return (QFileInfo::exists(lock) && !shaders.isEmpty(QDir::Files)) || program_.state() == QProcess::NotRunning;
        },
        60s));
    EXPECT_FALSE(shaders.isEmpty(QDir::Files)) << "Qt's shader cache is in the data folder";
    EXPECT_TRUE(Quit());
    QStringList written;
    QDirIterator it(Home(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) written << QDir(Home()).relativeFilePath(it.next());
    written.sort();
    EXPECT_EQ(written, (QStringList{".cache", ".config", ".local", ".local/share"})) << "the folders the test made";
}

// Without a session bus nothing launches one for the program (Qt's accessibility bridge would,
// through libdbus), so nothing it started runs on once it has ended; a user bus in the runtime
// folder is still found.
TEST_F(StartEnvironmentProgram, WithoutASessionBusNothingItStartsOutlivesIt) {
    const QString runtime = scratch_.filePath("runtime");
    struct Case {
        const char* name;
        std::optional<QString> address;  // none: unset
        bool userBus;
    };
    const Case cases[] = {
        {"no bus at all", std::nullopt, false},
        {"an empty address", "", false},
        {"a user bus in the runtime folder", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PrivateBus> user;
        QList<qint64> helpers = {bus_.Pid(), x_.Pid()};
        QDBusConnection client{QString()};
        if (c.userBus) {
            user.emplace(runtime + "/bus");
            ASSERT_FALSE(user->Address().isEmpty()) << user->Errors().toStdString();
            helpers << user->Pid();
            client = QDBusConnection::connectToBus(user->Address(), "user-bus");
            ASSERT_TRUE(client.isConnected());
        }
        QProcessEnvironment environment = Environment({"DBUS_SESSION_BUS_ADDRESS", "TRV_ROOT"});
        if (c.address) environment.insert("DBUS_SESSION_BUS_ADDRESS", *c.address);
        Start({Program()}, environment);
        if (c.userBus) {
            const auto connected = [&] {
                const QStringList names = client.interface()->registeredServiceNames().value();
                for (const QString& name : names)
                    if (client.interface()->servicePid(name).value() == program_.processId()) return true;
                return false;
            };
            EXPECT_TRUE(WaitUntil(connected, 60s)) << "the program uses the user bus";
        }
        EXPECT_TRUE(Quit());
        const QStringList strays = Vantrel::Testing::StraysLeft(helpers);
        EXPECT_TRUE(strays.isEmpty()) << strays.join('\n').toStdString();
        for (const QString& stray : strays) ::kill(stray.section(' ', 0, 0).toInt(), SIGKILL);
        client = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus("user-bus");
    }
}

}  // namespace
}  // namespace Tarvio::Testing
