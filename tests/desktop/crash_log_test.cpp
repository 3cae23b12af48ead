/*
 * Checks the crash log that InstallCrashLog sets up, mostly through death tests whose child must
 * die by SIGABRT. An exception escaping an event handler, one escaping a detached coroutine, and a
 * bare std::terminate must each append exactly one entry: a UTC stamp and version, the type and
 * message with stack frames, then a blank line, leaving earlier content untouched. Children run
 * with TZ set to Tokyo, so a local-time stamp would fail the check. A folder that cannot be made,
 * or cannot be written by an unprivileged user, must leave no file and no error.
 */
#include <cmath>
#include <csignal>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include "app_model.h"
#include "crash_log.h"
#include "core/detached.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WriteFile;

// The same for the test and the child that re-runs it.
QString LogIn(const QString& test) {
    // A fixed path under the build folder, so the parent and the child re-run by the death test
    // name the same file.
    return Vantrel::Testing::BuildDir() + "/tests/crash_log/" + test + "/data/crash.log";
}

void Fresh(const QString& file) {
    // Removes the test's whole folder, one level above data, so the log's own folder is missing
    // too and must be made by the crash log.
    QDir(QFileInfo(file).path() + "/..").removeRecursively();
}

// The event loop runs below a frame that lets nothing out, as main() does in
// the program; the test framework's own catch would see it otherwise.
void RunLoop() noexcept { QCoreApplication::exec(); }

void ThrowFromAnEventHandler(const QString& file) {
    InstallCrashLog(file);
    // The zero-delay timer fires once the loop runs; the exception leaves the handler and reaches
    // the noexcept RunLoop, which calls std::terminate.
    QTimer::singleShot(0, [] { throw std::runtime_error("thrown from an event handler"); });
    RunLoop();
}

QCoro::Task<> FailAfterAWait() {
    // Waiting on a timer makes the throw happen after StartDetached has returned, when no caller
    // is awaiting the task.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(10);
    co_await timer;
    throw std::logic_error("lost in a coroutine nobody awaited");
}

void ThrowFromADetachedCoroutine(const QString& file) {
    InstallCrashLog(file);
    Vantrel::StartDetached(FailAfterAWait());
    RunLoop();
}

void TerminateWithoutAnException(const QString& file) {
    InstallCrashLog(file);
    std::terminate();
}

// Matches for example 2025-03-01 14:05:09Z, the form of the earlier entry written in the first
// test.
const QString kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z)";

// One entry: time and version, the text (type, message, at least one stack
// frame) and a blank line; nothing else.
void ExpectOneEntry(const QString& file, const QByteArray& before, const QString& text) {
    const QByteArray bytes = ReadFile(file);
    // The earlier content must stay byte for byte as the prefix; the new entry is whatever follows
    // it.
    ASSERT_TRUE(bytes.startsWith(before));
    const QString entry = QString::fromUtf8(bytes.mid(before.size()));
    // Anchored from start to end, so nothing may precede or follow; with empty text, as after a
    // bare terminate, the entry is the stamp line followed by two newlines.
    const QRegularExpression form("^(" + kStamp + ") " + QRegularExpression::escape(AppModel::Version()) +
                                  "\n" + text + "\n\n$");
    const auto match = form.match(entry);
    ASSERT_TRUE(match.hasMatch()) << entry.toStdString();
    EXPECT_FALSE(entry.contains('\r'));
    // Exactly one line starts with a stamp, so only one entry was appended.
    EXPECT_EQ(entry.count(QRegularExpression("^" + kStamp, QRegularExpression::MultilineOption)), 1);
    // Written in UTC whatever the zone (the child runs in Tokyo).
    QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss'Z'");
    stamp.setTimeZone(QTimeZone::utc());
    // Within an hour of now: a Tokyo local time labelled Z would be off by nine hours.
    EXPECT_LT(std::abs(stamp.secsTo(QDateTime::currentDateTimeUtc())), 3600) << match.captured(1).toStdString();
}

// One or more frame lines, the last without its newline, which the entry pattern supplies.
const QString kFrames = R"((?:[^\n]+\n)*[^\n]+)";

class CrashLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Set before EXPECT_EXIT so the child inherits the zone.
        qputenv("TZ", "Asia/Tokyo");
    }
    void TearDown() override { qunsetenv("TZ"); }
};

TEST_F(CrashLogTest, AnExceptionOutOfAnEventHandlerAppendsItsEntryAndTheProcessAborts) {
    const QString file = LogIn("event_handler");
    Fresh(file);
    const QByteArray before = "2025-03-01 14:05:09Z 0.0.9\nan earlier entry\n\n";
    WriteFile(file, before);
    EXPECT_EXIT(ThrowFromAnEventHandler(file), ::testing::KilledBySignal(SIGABRT),
                "terminate called after throwing an instance of 'std::runtime_error'");
    ExpectOneEntry(file, before, "std::runtime_error: thrown from an event handler\n" + kFrames);
}

TEST_F(CrashLogTest, AnExceptionOutOfADetachedCoroutineIsLoggedOnce) {
    const QString file = LogIn("coroutine");
    Fresh(file);
    // The folder is made when it is missing.
    EXPECT_EXIT(ThrowFromADetachedCoroutine(file), ::testing::KilledBySignal(SIGABRT),
                "terminate called after throwing an instance of 'std::logic_error'");
    ExpectOneEntry(file, {}, "std::logic_error: lost in a coroutine nobody awaited\n" + kFrames);
}

TEST_F(CrashLogTest, TerminateWithoutAnExceptionWritesAnEntryWithoutText) {
    const QString file = LogIn("terminate");
    Fresh(file);
    EXPECT_EXIT(TerminateWithoutAnException(file), ::testing::KilledBySignal(SIGABRT),
                "terminate called without an active exception");
    ExpectOneEntry(file, {}, "");
}

TEST_F(CrashLogTest, AFolderThatCannotBeMadeLeavesNoFileAndTheProcessAbortsAsItWould) {
    const QString base = Vantrel::Testing::BuildDir() + "/tests/crash_log/blocked";
    QDir(base).removeRecursively();
    WriteFile(base + "/a-file", "x");
    const QString file = base + "/a-file/data/crash.log";
    EXPECT_EXIT(ThrowFromAnEventHandler(file), ::testing::KilledBySignal(SIGABRT),
                "terminate called after throwing an instance of 'std::runtime_error'");
    // Only the plain file remains: its data folder could not be made, and no log appeared anywhere
    // else.
    EXPECT_EQ(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"a-file"});
}

TEST(CrashLog, AFolderThatCannotBeWrittenLeavesNoFileAndNothingFails) {
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    QDir().mkpath(dir.filePath("existing"));
    for (const QString& file : {dir.filePath("missing/crash.log"), dir.filePath("existing/crash.log")}) {
        SCOPED_TRACE(file.toStdString());
        const int code = Vantrel::Testing::RunUnprivileged(
            [&file] {
                InstallCrashLog(file);
                // WriteCrashLog is called directly, without terminating, so the child must still
                // return 0 after failing to write.
                WriteCrashLog(std::make_exception_ptr(std::runtime_error("x")));
                return 0;
            },
            dir.path());
        // kUnreachable means the child could not drop privileges, so the case is skipped rather
        // than failed.
        if (code == Vantrel::Testing::kUnreachable) GTEST_SKIP() << "no user to drop to";
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(QFileInfo::exists(file));
    }
    // No missing folder was made while trying to write into it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"existing"});
}

}  // namespace
}  // namespace Tarvio
