/*
 * Tests ProcessRunner::RunAsync, which runs a program to its end and returns its exit status along
 * with the whole of each output stream as text. RunShell wraps /bin/sh -c, so a test can pass a
 * command line plus an optional environment map and working folder, and every result is taken
 * through Await. The cases cover line endings and decoding, large output, and start errors that
 * come back unchanged as std::system_error. They also cover cancellation through a
 * std::stop_token, after which the shell's process group and a grandchild it started must both be
 * gone.
 */
#include <gtest/gtest.h>

#include <stop_token>
#include <system_error>
#include <thread>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "core/cancellation.h"
#include "core/process_runner.h"
#include "support/process_probe.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace Vantrel::Testing;
using namespace std::chrono_literals;

namespace {

// Passing std::nullopt for the environment or the folder leaves those choices to RunAsync, and the
// default stop token never stops.
ProcessRunner::Output RunShell(const QString& command, std::stop_token token = {},
                               std::optional<EnvironmentMap> environment = std::nullopt,
                               std::optional<QString> folder = std::nullopt) {
    return Await(ProcessRunner::RunAsync("/bin/sh", {"-c", command}, token, environment, folder));
}

TEST(ProcessRunner, GathersEachStreamWithALineFeedAfterEveryLine) {
    // A CRLF becomes a line feed and an unterminated last line gets one, so 'a\r\nb' gathers as
    // "a\nb\n"; empty lines on stderr stay, and exit 3 comes back as Status.
    EXPECT_EQ(RunShell(R"(printf 'a\r\nb'; printf 'e\n\n' >&2; exit 3)"),
              (ProcessRunner::Output{3, "a\nb\n", "e\n\n"}));
    // No output at all gives empty strings, not a lone line feed.
    EXPECT_EQ(RunShell("true"), (ProcessRunner::Output{0, "", ""}));
}

TEST(ProcessRunner, PassesEnvironmentAndWorkingFolder) {
    QTemporaryDir folder;
    const EnvironmentMap map{{"TARVIO_TEST_VALUE", "given"}};
    EXPECT_EQ(RunShell(R"(pwd; echo "$TARVIO_TEST_VALUE")", {}, map, folder.path()).Stdout,
              folder.path() + "\ngiven\n");
}

TEST(ProcessRunner, GathersALotFromBothStreams) {
    constexpr int count = 100000;
    const auto output =
        Await(ProcessRunner::RunAsync(BuildDir() + "/tests/fixture_chatter", {QString::number(count)}, {}));
    EXPECT_EQ(output.Status, 0);
    EXPECT_EQ(output.Stdout.count(u'\n'), count + 1);
    EXPECT_EQ(output.Stderr.count(u'\n'), count + 1);
    EXPECT_TRUE(output.Stdout.startsWith("out 0\nout 1\n"));
    EXPECT_TRUE(output.Stderr.endsWith(QString("err %1\nerr end\n").arg(count - 1)));
}

// Megabytes of mixed lines, past the size where the gathered text moves to a
// block of its own: every line decoded on its own, nothing lost at a move,
// and the room reserved ahead given back.
TEST(ProcessRunner, GathersLargeOutputExactly) {
    const QList<QByteArray> kinds{"plain ascii progress line", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                  "broken \xFF here", "cut short \xE2\x82", ""};
    const QList<QByteArray> endings{"\n", "\r\n", "\r"};
    QByteArray data;
    QString expected;
    // Lines are added until the input reaches 6,000,000 bytes. With five kinds and three endings,
    // every kind meets every ending, and each expected line is decoded from its own bytes and
    // closed with a line feed.
    for (int line = 0; data.size() < 6'000'000; ++line) {
        const QByteArray text = kinds[line % kinds.size()] + ' ' + QByteArray::number(line);
        data += text + endings[line % endings.size()];
        expected += QString::fromUtf8(text) + u'\n';
    }
    QTemporaryDir folder;
    const QString file = folder.filePath("lines");
    WriteFile(file, data);
    const auto output = Await(ProcessRunner::RunAsync("/bin/cat", {file}, {}));
    EXPECT_EQ(output.Status, 0);
    // The size is asserted first, and the text is then compared with EXPECT_TRUE so a mismatch
    // does not print megabytes of it.
    ASSERT_EQ(output.Stdout.size(), expected.size());
    EXPECT_TRUE(output.Stdout == expected);
    // Spare capacity beyond the text must stay under 1 MiB.
    EXPECT_LT(output.Stdout.capacity() - output.Stdout.size(), 1 << 20);
    EXPECT_EQ(output.Stderr, "");
}

TEST(ProcessRunner, AStartFailurePassesThroughUnchanged) {
    QTemporaryDir folder;
    try {
        // The working folder does not exist, so the start fails and ENOENT must arrive as the
        // error number it was raised with.
        RunShell("true", {}, std::nullopt, folder.filePath("missing"));
        ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

// The script reports its group, starts a grandchild and waits for it.
struct Cancellation {
    QTemporaryDir Folder;
    QString Command() const {
        return QString(R"(echo $$ > '%1/group'; sleep 1000 & echo $! > '%1/grandchild'; wait)")
            .arg(Folder.path());
    }
    // An empty read parses as 0, which the tests take to mean the script never got that far.
    qint64 Read(const char* name) const { return ReadFile(Folder.filePath(name)).trimmed().toLongLong(); }
};

TEST(ProcessRunner, ATokenStoppedBeforehandEndsTheChildAtOnce) {
    Cancellation run;
    std::stop_source source;
    source.request_stop();
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(RunShell(run.Command(), source.get_token()), OperationCanceled);
    EXPECT_LT(clock.elapsed(), 30000);  // a hang guard: the child would sleep 1000 s
    // Killed before or after it got going; either way nothing of it is left.
    if (const qint64 group = run.Read("group"); group > 0) {
        EXPECT_TRUE(GroupEnds(group));
    }
    if (const qint64 grandchild = run.Read("grandchild"); grandchild > 0) {
        EXPECT_FALSE(ProcessRuns(grandchild));
    }
}

TEST(ProcessRunner, StoppingDuringTheRunEndsTheTreeAndThrows) {
    Cancellation run;
    // run and source are declared before stopper, so the jthread's destructor joins it before the
    // objects it uses are destroyed.
    std::stop_source source;
    // The stop comes from another thread, as a user's cancel can.
    std::jthread stopper;
    // A zero-delay timer fires only from a running event loop, so the stop cannot come before
    // RunShell has begun. The thread polls every 5 ms for the grandchild's number, gives up after
    // 30 s, and then requests the stop.
    QTimer::singleShot(0, [&] {
        stopper = std::jthread([&run, &source] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (run.Read("grandchild") <= 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            source.request_stop();
        });
    });
    EXPECT_THROW(RunShell(run.Command(), source.get_token()), OperationCanceled);
    // The stop comes only after the grandchild's number was written, so both files exist and,
    // unlike in the test before, these checks are unconditional.
    EXPECT_TRUE(GroupEnds(run.Read("group")));
    EXPECT_FALSE(ProcessRuns(run.Read("grandchild")));
}

}  // namespace
