/*
 * Tests SpawnedProcess, which starts a program with its arguments, an optional environment map and
 * working folder. It hands each line of stdout and stderr to a callback and reports the exit code
 * through WaitAsync, with 128 plus the signal number for a killed child. The fixture takes
 * ProcessId as the id of the child's process group and checks in TearDown that every tracked group
 * has ended. Cases cover line splitting and decoding, heavy output, environment inheritance, start
 * failures that leak no descriptors, and ending the whole tree through KillTree or Dispose. Others
 * cover callbacks that throw or dispose, and the program itself dying while its children run.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <system_error>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include "core/spawned_process.h"
#include "platform/process_group.h"
#include "support/process_probe.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace Vantrel::Testing;
using namespace std::chrono_literals;
using Stream = SpawnedProcess::Stream;

namespace {

// Scripts come from the fixtures folder, and compiled helpers from the build folder under a
// fixture_ prefix.
QString Script(const QString& name) {
    return FixturesDir() + "/processes/" + name;
}
QString Program(const QString& name) {
    return BuildDir() + "/tests/fixture_" + name;
}

// Counts this process's open descriptors by listing /proc/self/fd, so a count taken before and
// after can be compared.
int OpenDescriptors() {
    return QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

// Collects delivered lines in order, with one list per stream.
struct Lines {
    QStringList Out;
    QStringList Err;
    // The callback captures this, so the Lines object must outlive the process that calls it.
    SpawnedProcess::LineCallback Callback() {
        return [this](Stream stream, const QString& line) {
            (stream == Stream::Stdout ? Out : Err).append(line);
        };
    }
};

// Every test checks that nothing it started is still running at its end.
class SpawnedProcessTest : public ::testing::Test {
protected:
    // Records the child's pid, which the tests treat as its group id, for TearDown and returns it
    // for the test's own checks.
    qint64 Track(const SpawnedProcess& process) {
        groups_.append(process.ProcessId());
        return process.ProcessId();
    }
    // Adds a failure for each recorded group that GroupEnds does not report as ended.
    void TearDown() override {
        for (qint64 group : groups_) EXPECT_TRUE(GroupEnds(group)) << "group " << group << " still runs";
    }

private:
    QList<qint64> groups_;
};

// One splitting case: a shell command plus the lines expected on each stream.
struct LineCase {
    const char* Name;
    QString Command;
    QStringList Out;
    QStringList Err;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.Name;
}

class LineSplitting : public SpawnedProcessTest, public ::testing::WithParamInterface<LineCase> {};

// Runs the case under /bin/sh -c and expects exit 0 with exactly the listed lines on each stream.
TEST_P(LineSplitting, DeliversEachLineOfEachStream) {
    const LineCase& c = GetParam();
    Lines lines;
    SpawnedProcess process("/bin/sh", {"-c", c.Command}, std::nullopt, lines.Callback());
    Track(process);
    EXPECT_EQ(Await(process.WaitAsync()), 0);
    EXPECT_EQ(lines.Out, c.Out);
    EXPECT_EQ(lines.Err, c.Err);
}

// A lone carriage return ends a line and a CRLF counts as one ending, so 'c\r\rd' gives c, an
// empty line and d, and an unterminated last line is still delivered. The split cases sleep 0.2 s
// between printf calls so the parts arrive in separate reads. Each invalid byte becomes a
// replacement character, and the cut-short sequence becomes two. cat ending at once shows the
// child's stdin is already at its end.
INSTANTIATE_TEST_SUITE_P(
    Endings, LineSplitting,
    ::testing::Values(
        LineCase{"Nothing", "true", {}, {}}, LineCase{"LineFeeds", R"(printf 'a\nb\n')", {"a", "b"}, {}},
        LineCase{"CarriageReturns", R"(printf 'a\rb\r')", {"a", "b"}, {}},
        LineCase{"CrLf", R"(printf 'a\r\nb\r\n')", {"a", "b"}, {}},
        LineCase{
            "EmptyLines", R"(printf '\na\n\nb\r\n\r\nc\r\rd\n')", {"", "a", "", "b", "", "c", "", "d"}, {}},
        LineCase{"UnterminatedLastLine", R"(printf 'a\nlast')", {"a", "last"}, {}},
        // The halves arrive in separate reads.
        LineCase{"CrLfSplitAcrossReads", R"(printf 'a\r'; sleep 0.2; printf '\nb\n')", {"a", "b"}, {}},
        LineCase{
            "CharacterSplitAcrossReads", R"(printf 'caf\303'; sleep 0.2; printf '\251\n')", {"café"}, {}},
        LineCase{"LineSplitAcrossReads",
                 R"(printf 'hel'; sleep 0.2; printf 'lo\nwor'; sleep 0.2; printf 'ld')",
                 {"hello", "world"},
                 {}},
        LineCase{"InvalidUtf8",
                 R"(printf 'ok\303\251 \377x\n\342\202\n')",
                 {QString::fromUtf8("oké \xEF\xBF\xBDx"), QString(2, QChar::ReplacementCharacter)},
                 {}},
        LineCase{"BothStreams", R"(printf 'o1\no2'; printf 'e1\r\ne2\n' >&2)", {"o1", "o2"}, {"e1", "e2"}},
        LineCase{"InputIsAtItsEnd", "cat; echo done", {"done"}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SpawnedProcessTest, ReadsALotFromBothStreamsAndWaitsForEveryLine) {
    // Far more than a pipe holds on either stream: a reader that favoured one
    // stream would stall the child.
    constexpr int count = 200000;
    Lines lines;
    // The chatter fixture writes count lines and then an end line to each stream, so each list
    // holds count + 1 entries.
    SpawnedProcess process(Program("chatter"), {QString::number(count)}, std::nullopt, lines.Callback());
    Track(process);
    EXPECT_EQ(Await(process.WaitAsync()), 0);
    ASSERT_EQ(lines.Out.size(), count + 1);
    ASSERT_EQ(lines.Err.size(), count + 1);
    EXPECT_EQ(lines.Out[12345], "out 12345");
    EXPECT_EQ(lines.Err[count - 1], QString("err %1").arg(count - 1));
    EXPECT_EQ(lines.Out.last(), "out end");
    EXPECT_EQ(lines.Err.last(), "err end");
}

TEST_F(SpawnedProcessTest, ReportsTheExitCode) {
    SpawnedProcess exits("/bin/sh", {"-c", "exit 7"}, std::nullopt, {});
    Track(exits);
    EXPECT_EQ(Await(exits.WaitAsync()), 7);
    // A second wait after the end returns at once with the same code.
    EXPECT_EQ(Await(exits.WaitAsync()), 7);

    // The shell sends SIGTERM to itself, so the reported code is 128 + SIGTERM.
    SpawnedProcess killed("/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt, {});
    Track(killed);
    EXPECT_EQ(Await(killed.WaitAsync()), 128 + SIGTERM);
}

TEST_F(SpawnedProcessTest, AppliesTheEnvironmentMapOnTopOfTheInheritedOne) {
    qputenv("TARVIO_TEST_KEPT", "inherited");
    qputenv("TARVIO_TEST_REPLACED", "inherited");
    qputenv("TARVIO_TEST_REMOVED", "inherited");
    const QString command =
        R"(echo "$TARVIO_TEST_KEPT ${TARVIO_TEST_REPLACED-unset} ${TARVIO_TEST_REMOVED-unset} ${TARVIO_TEST_NEW-unset}")";

    // In the map, a value replaces, std::nullopt removes and a new name adds; names not in the map
    // pass through unchanged.
    const EnvironmentMap map{{"TARVIO_TEST_REPLACED", "replaced"},
                             {"TARVIO_TEST_REMOVED", std::nullopt},
                             {"TARVIO_TEST_NEW", "new"}};
    Lines changed;
    SpawnedProcess withMap("/bin/sh", {"-c", command}, map, changed.Callback());
    Track(withMap);
    Await(withMap.WaitAsync());
    EXPECT_EQ(changed.Out, QStringList{"inherited replaced unset new"});

    Lines inherited;
    // Without a map, the child sees all three inherited values and no TARVIO_TEST_NEW.
    SpawnedProcess withoutMap("/bin/sh", {"-c", command}, std::nullopt, inherited.Callback());
    Track(withoutMap);
    Await(withoutMap.WaitAsync());
    EXPECT_EQ(inherited.Out, QStringList{"inherited inherited inherited unset"});

    // The program's own environment is untouched.
    EXPECT_EQ(qgetenv("TARVIO_TEST_REMOVED"), "inherited");
    // Unset afterwards so later tests start without these variables.
    for (const char* name : {"TARVIO_TEST_KEPT", "TARVIO_TEST_REPLACED", "TARVIO_TEST_REMOVED"})
        qunsetenv(name);
}

// A child gets this process's variables byte for byte, also those that aren't UTF-8, and those
// this process changed for itself alone as the process came with them.
TEST_F(SpawnedProcessTest, ChildrenGetTheEnvironmentAsItsBytesAndAsItCame) {
    qputenv("TARVIO_TEST_BYTES", "/data/bad\xFF\xFE");
    SetForThisProcessOnly("TARVIO_TEST_OWN", "mine");
    qputenv("TARVIO_TEST_CAME", "came");
    SetForThisProcessOnly("TARVIO_TEST_CAME", "mine");
    SetForThisProcessOnly("TARVIO_TEST_CAME", "mine again");
    qputenv("TARVIO_TEST_GONE", "came");
    UnsetForThisProcessOnly("TARVIO_TEST_GONE");
    // The first field is the hex dump of TARVIO_TEST_BYTES as the child received it, which must
    // match the bytes set above, including the ones that are not UTF-8.
    const QString command =
        R"(printf '%s' "$TARVIO_TEST_BYTES" | od -An -tx1 | tr -d ' \n'; echo " ${TARVIO_TEST_OWN-unset} ${TARVIO_TEST_NEW-unset} ${TARVIO_TEST_CAME-unset} ${TARVIO_TEST_GONE-unset}")";
    struct Case {
        const char* name;
        std::optional<EnvironmentMap> map;
        QString out;
    };
    // Without a map, OWN and the changes made to CAME and GONE for this process alone do not reach
    // the child. A map applies on top of the environment the process came with and can give OWN
    // and GONE values again.
    const Case cases[] = {
        {"inherited", std::nullopt, "2f646174612f626164fffe unset unset came came"},
        {"with changes", EnvironmentMap{{"TARVIO_TEST_NEW", "new"}}, "2f646174612f626164fffe unset new came came"},
        {"with the kept ones set again", EnvironmentMap{{"TARVIO_TEST_OWN", "given"}, {"TARVIO_TEST_GONE", "given"}},
         "2f646174612f626164fffe given unset came given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        SpawnedProcess child("/bin/sh", {"-c", command}, c.map, lines.Callback());
        Track(child);
        EXPECT_EQ(Await(child.WaitAsync()), 0);
        EXPECT_EQ(lines.Out, QStringList{c.out});
    }
    // Inside this process, its own changes still hold after the children ran.
    EXPECT_EQ(qgetenv("TARVIO_TEST_OWN"), "mine");
    EXPECT_EQ(qgetenv("TARVIO_TEST_CAME"), "mine again");
    EXPECT_FALSE(qEnvironmentVariableIsSet("TARVIO_TEST_GONE"));
    for (const char* name : {"TARVIO_TEST_BYTES", "TARVIO_TEST_OWN", "TARVIO_TEST_CAME"}) qunsetenv(name);
}

TEST_F(SpawnedProcessTest, PassesArgumentsOneByOneAndRunsInTheWorkingFolder) {
    QTemporaryDir folder;
    Lines given;
    // No shell in between: blanks, quotes and empty arguments arrive as they are.
    SpawnedProcess inFolder(
        "/bin/sh", {"-c", R"(pwd; for a in "$@"; do echo "[$a]"; done)", "sh", "a b", "", "\"q\" $HOME"},
        std::nullopt, given.Callback(), folder.path());
    Track(inFolder);
    Await(inFolder.WaitAsync());
    // The "sh" argument fills $0 of the -c script, so the brackets show only the three arguments
    // after it, in order.
    EXPECT_EQ(given.Out, (QStringList{folder.path(), "[a b]", "[]", "[\"q\" $HOME]"}));

    Lines fallback;
    // With no folder given, the child runs in the canonical path of the system temporary folder.
    SpawnedProcess inTemp("/bin/pwd", {}, std::nullopt, fallback.Callback());
    Track(inTemp);
    Await(inTemp.WaitAsync());
    EXPECT_EQ(fallback.Out, QStringList{QDir(QDir::tempPath()).canonicalPath()});
}

TEST_F(SpawnedProcessTest, AChildThatCannotStartThrowsAndLeavesNothingOpen) {
    QTemporaryDir folder;
    const QString notExecutable = WriteFile(folder.filePath("plain.txt"), "text");
    // Marked executable but no program: only running it tells.
    const QString garbage = WriteFile(folder.filePath("garbage"), "neither a script nor a program");
    QFile::setPermissions(garbage, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    struct Case {
        QString File;
        std::optional<QString> Folder;
        int Code;
        QStringList Arguments = {};
    };
    // Each case pairs a failure with its error number: a missing file, a file without execute
    // permission, a missing working folder, a file the kernel cannot run, and one
    // 200,000-character argument too long for the kernel to accept.
    const QList<Case> cases{{folder.filePath("missing"), std::nullopt, ENOENT},
                            {notExecutable, std::nullopt, EACCES},
                            {"/bin/true", folder.filePath("no-such-folder"), ENOENT},
                            {garbage, std::nullopt, ENOEXEC},
                            {"/bin/true", std::nullopt, E2BIG, {QString(200000, 'x')}}};
    // The guard's socket stays open for the program's life: opened first.
    Platform::StartGuardProcess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File.toStdString());
        // Counted inside the loop, so each case is compared with the state right before it.
        const int before = OpenDescriptors();
        bool called = false;
        try {
            SpawnedProcess process(
                c.File, c.Arguments, std::nullopt, [&called](Stream, const QString&) { called = true; },
                c.Folder);
            ADD_FAILURE() << "started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.Code) << error.what();
            // The message must name the missing folder when one was given, and the file otherwise.
            EXPECT_TRUE(QString(error.what()).contains(c.Folder ? *c.Folder : c.File)) << error.what();
        }
        // Spin allows 50 ms for anything closed late before the count is taken.
        Spin(50ms);
        EXPECT_EQ(OpenDescriptors(), before);
        // No line may reach the callback from a child that never started.
        EXPECT_FALSE(called);
    }
}

// One way of ending a running process, passed as a plain function pointer.
struct EndCase {
    const char* Name;
    void (*End)(SpawnedProcess&);
};

class EndingTheTree : public SpawnedProcessTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndingTheTree, EndsTheChildAndItsGrandchild) {
    Lines lines;
    SpawnedProcess process("/bin/sh", {Script("grandchild.sh")}, std::nullopt, lines.Callback());
    const qint64 group = Track(process);
    ASSERT_TRUE(WaitUntil([&] { return !lines.Out.isEmpty(); }));
    // grandchild.sh writes the grandchild's pid as its first line, and the group must then hold
    // exactly two live processes.
    const qint64 grandchild = lines.Out.first().toLongLong();
    ASSERT_TRUE(ProcessRuns(grandchild));
    ASSERT_EQ(LiveProcessesInGroup(group).size(), 2);

    GetParam().End(process);
    // Either way the child ends by SIGKILL, so the code is 128 + SIGKILL, and the grandchild goes
    // with it.
    EXPECT_EQ(Await(process.WaitAsync()), 128 + SIGKILL);
    EXPECT_TRUE(GroupEnds(group));
    EXPECT_FALSE(ProcessRuns(grandchild));
    // Ending again, in any order, does no harm.
    process.KillTree();
    process.Dispose();
    process.KillTree();
}

// Runs the test above once with KillTree and once with Dispose, each named after its Name.
INSTANTIATE_TEST_SUITE_P(Ways, EndingTheTree,
                         ::testing::Values(EndCase{"KillTree", [](SpawnedProcess& p) { p.KillTree(); }},
                                           EndCase{"Dispose", [](SpawnedProcess& p) { p.Dispose(); }}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SpawnedProcessTest, WhatAChildLeavesBehindEndsWithIt) {
    Lines lines;
    // With "leave", the script exits 0 while its grandchild still runs; after the wait, that
    // grandchild must be gone along with the group.
    SpawnedProcess process("/bin/sh", {Script("grandchild.sh"), "leave"}, std::nullopt, lines.Callback());
    const qint64 group = Track(process);
    EXPECT_EQ(Await(process.WaitAsync()), 0);
    ASSERT_EQ(lines.Out.size(), 1);
    EXPECT_TRUE(GroupEnds(group));
    EXPECT_FALSE(ProcessRuns(lines.Out.first().toLongLong()));
    // Disposing after the end, and twice, must neither throw nor fail a check.
    process.Dispose();
    process.Dispose();
}

TEST_F(SpawnedProcessTest, ADescendantThatKeepsWritingDoesNotHoldTheEndUp) {
    QStringList lines;
    // Only the first three stdout lines are kept; everything yes writes after them is dropped.
    auto onLine = [&lines](Stream stream, const QString& line) {
        if (stream == Stream::Stdout && lines.size() < 3) lines << line;
    };
    // The shell ends only once `yes` has written (its count of bytes written
    // says so), however late a loaded machine lets it run.
    const QString script =
        R"sh(yes & while [ "$(sed -n 's/^wchar: //p' /proc/$!/io)" -lt 6 ]; do sleep 0.01; done; sleep 0.3; )sh"
        R"sh(echo gone >&2)sh";
    SpawnedProcess process("/bin/sh", {"-c", script}, std::nullopt, onLine);
    const qint64 group = Track(process);
    // The wait must return the shell's code even though yes still holds the pipe, and the group,
    // yes included, must end.
    EXPECT_EQ(Await(process.WaitAsync()), 0);
    EXPECT_EQ(lines, (QStringList{"y", "y", "y"}));
    EXPECT_TRUE(GroupEnds(group));
}

// A program started with its standard streams closed hands out their numbers
// to the next descriptors it opens, here the child's pipes.
TEST_F(SpawnedProcessTest, WorksWhenTheProgramHasNoStandardStreams) {
    // Copies of the three standard streams are kept so they can be put back afterwards.
    const int savedIn = ::dup(STDIN_FILENO);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedIn, 0);
    ASSERT_GE(savedOut, 0);
    ASSERT_GE(savedErr, 0);
    // Closing 0, 1 and 2 makes them the lowest free numbers, so the child's pipes are given them.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
    Lines lines;
    int status = -1;
    try {
        SpawnedProcess process("/bin/sh", {"-c", "echo out; echo err >&2"}, std::nullopt, lines.Callback());
        Track(process);
        // Any exception is swallowed so the streams are back before an assertion writes to them;
        // status then stays -1 and the check below fails.
        status = Await(process.WaitAsync());
    } catch (...) {
    }
    ::dup2(savedIn, STDIN_FILENO);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    for (int fd : {savedIn, savedOut, savedErr}) ::close(fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines.Out, QStringList{"out"});
    EXPECT_EQ(lines.Err, QStringList{"err"});
}

TEST_F(SpawnedProcessTest, AThrowingCallbackEndsTheChildAndReachesTheWaiter) {
    int calls = 0;
    auto onLine = [&calls](Stream, const QString&) {
        ++calls;
        // Throws on every line, so the very first line already triggers it.
        throw std::runtime_error("parser broke");
    };
    SpawnedProcess process("/bin/sh", {"-c", "echo one; echo two; exec sleep 1000"}, std::nullopt, onLine);
    const qint64 group = Track(process);
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees a
    // std::runtime_error.
    EXPECT_THROW(
        {
            try {
                Await(process.WaitAsync());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "parser broke");
                throw;
            }
        },
        std::runtime_error);
    // One call only: no line is delivered after the throw, and the child, which has become sleep
    // 1000, is ended.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(GroupEnds(group));
}

TEST_F(SpawnedProcessTest, DisposingWhileWaitedForReleasesTheWaiter) {
    SpawnedProcess process("/bin/sleep", {"1000"}, std::nullopt, {});
    const qint64 group = Track(process);
    // Dispose comes from a timer while the process is being waited for, and the waiter gets 128 +
    // SIGKILL instead of hanging.
    QTimer::singleShot(50ms, [&process] { process.Dispose(); });
    EXPECT_EQ(Await(process.WaitAsync()), 128 + SIGKILL);
    EXPECT_TRUE(GroupEnds(group));
}

struct DisposeCase {
    const char* Name;
    QString Command;
    // The child has already exited when its lines are read, so the callback's
    // Dispose comes while its end is being handled.
    bool AfterExit;
};

class DisposingFromACallback : public SpawnedProcessTest,
                               public ::testing::WithParamInterface<DisposeCase> {};

TEST_P(DisposingFromACallback, StopsTheLinesAndGivesEveryWaiterOneCode) {
    QStringList lines;
    SpawnedProcess* self = nullptr;
    // Records the line and then disposes the process it came from, so self must be set before any
    // line arrives.
    auto onLine = [&lines, &self](Stream, const QString& line) {
        lines << line;
        self->Dispose();
    };
    SpawnedProcess process("/bin/sh", {"-c", GetParam().Command}, std::nullopt, onLine);
    self = &process;
    const qint64 group = Track(process);
    if (GetParam().AfterExit) {
        // Both the exit and the output are waiting by the time the loop runs next.
        for (int wait = 0; wait < 2000 && ProcessRuns(group); ++wait) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
    }
    // Even when the child exited with 3, disposing from the callback makes every wait report 128 +
    // SIGKILL, and only the first line arrives.
    const int first = Await(process.WaitAsync());
    EXPECT_EQ(first, 128 + SIGKILL);
    EXPECT_EQ(Await(process.WaitAsync()), first);
    EXPECT_EQ(lines, QStringList{"one"});
    EXPECT_TRUE(GroupEnds(group));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DisposingFromACallback,
    ::testing::Values(DisposeCase{"WhileItRuns", R"(printf 'one\ntwo\nthree\n'; exec sleep 1000)", false},
                      DisposeCase{"AfterItExited", R"(printf 'one\ntwo\n'; exit 3)", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The program itself ends without cleaning up: its children must not outlive it.
class WhenTheProgramEnds : public SpawnedProcessTest, public ::testing::WithParamInterface<const char*> {};

// The spawning_parent fixture runs with the script and the mode, and its first two lines must
// start with "child " and "grandchild ".
TEST_P(WhenTheProgramEnds, ItsChildAndGrandchildEnd) {
    const QString how = GetParam();
    Lines lines;
    SpawnedProcess parent(Program("spawning_parent"), {Script("grandchild.sh"), how}, std::nullopt,
                          lines.Callback());
    Track(parent);
    ASSERT_TRUE(WaitUntil([&] { return lines.Out.size() >= 2; })) << lines.Err.join('\n').toStdString();
    ASSERT_TRUE(lines.Out[0].startsWith("child ") && lines.Out[1].startsWith("grandchild "));
    // mid(6) skips "child " and mid(11) skips "grandchild ", which leaves the two pids.
    const qint64 child = lines.Out[0].mid(6).toLongLong();
    const qint64 grandchild = lines.Out[1].mid(11).toLongLong();

    // With "kill", the program dies by SIGKILL; with "exit", it ends by itself and is only waited
    // for.
    if (how == "kill") {
        ASSERT_TRUE(ProcessRuns(child));
        ASSERT_TRUE(ProcessRuns(grandchild));
        ::kill(static_cast<pid_t>(parent.ProcessId()), SIGKILL);
    }
    Await(parent.WaitAsync());
    // The child's pid serves as its group id: the whole group and the grandchild must be gone.
    EXPECT_TRUE(GroupEnds(child));
    EXPECT_FALSE(ProcessRuns(grandchild));
}

INSTANTIATE_TEST_SUITE_P(Ways, WhenTheProgramEnds, ::testing::Values("kill", "exit"));

// Whether a program may run at a real-time priority here (root can, on most machines).
bool RealTimeAllowed() {
    // True only when chrt could run /bin/true at FIFO priority 1 and it exited normally with 0
    // within 30 s.
    QProcess probe;
    probe.start("/usr/bin/chrt", {"-f", "1", "/bin/true"});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

TEST_F(SpawnedProcessTest, AProgramKilledAsItStartsAChildTakesTheChildsDescendantsAlong) {
    QTemporaryDir folder;
    const QString started = folder.filePath("started");
    // The child kills the program as soon as it runs. On one processor at a
    // real-time priority the child runs until it waits, so the program dies
    // before it is back from starting the child: whatever it does once the
    // start has returned comes too late.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    // Keeps the last allowed processor, so taskset pins the program and its child to that single
    // one.
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    QStringList arguments{"-c", QString::number(cpu)};
    // chrt is put in front only where a real-time priority is allowed; otherwise the run stays on
    // one processor at normal priority.
    if (RealTimeAllowed()) arguments += QStringList{"/usr/bin/chrt", "-f", "1"};
    arguments << Program("spawning_parent") << Script("kills_its_starter.sh");
    // TARVIO_TEST_STARTED tells the script which file to write its pids to.
    const EnvironmentMap environment{{"TARVIO_TEST_STARTED", started}};
    Lines lines;
    SpawnedProcess parent("/usr/bin/taskset", arguments, environment, lines.Callback());
    Track(parent);

    QList<qint64> pids;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QString text = QString::fromUtf8(ReadFile(started));
            // The file counts only once it ends in a line feed, so a half-written line is never
            // parsed. It holds two pids separated by a blank, the child's and then the
            // grandchild's.
            if (!text.endsWith('\n')) return false;
            for (const QString& pid : text.split(' ')) pids << pid.trimmed().toLongLong();
            return true;
        },
        30s))
        << lines.Err.join('\n').toStdString();
    ASSERT_EQ(pids.size(), 2);
    // The program itself dies by SIGKILL, and within 30 s neither of the two pids may still be
    // running.
    EXPECT_EQ(Await(parent.WaitAsync()), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(pids[0]) && !ProcessRuns(pids[1]); }, 30s))
        << "the child " << pids[0] << " or the grandchild " << pids[1] << " outlived the program";
}

}  // namespace
