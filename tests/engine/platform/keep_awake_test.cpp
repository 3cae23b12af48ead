/*
 * Checks KeepAwake's sleep inhibitor against a private dbus-daemon, on which python-dbusmock's
 * logind template serves as the system bus. KeepAwake::UseBus points KeepAwake at that bus.
 * SetThreadExecutionState with SystemRequired takes the inhibitor, and the same call without it
 * releases the inhibitor. The mock's ListInhibitors and its recorded Inhibit calls show what
 * happened. The fixture skips when the bus or the mock cannot start, and TearDown releases the
 * inhibitor and clears the bus address so no test leaks state. Further tests show DownloadQueue
 * holding the inhibitor while any download runs, and show that a silent bus blocks nothing.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QProcess>
#include <QTemporaryDir>

#include "core/delay.h"
#include "download/download_queue.h"
#include "platform/keep_awake.h"
#include "support/silent_bus.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Testing::Spin;
using Testing::WaitUntil;

namespace {

// A private bus with python-dbusmock's logind standing in for the system's.
class MockLogind {
public:
    // With no --address, the daemon picks its own address and prints it as its first line of
    // output. The observer connection is registered under its own name so the destructor can drop
    // it.
    MockLogind() {
        bus_.setProgram("dbus-daemon");
        bus_.setArguments({"--session", "--print-address=1", "--nofork", "--nopidfile"});
        bus_.start();
        if (!bus_.waitForStarted(30000)) return;
        WaitUntil([&] { return bus_.canReadLine(); });
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        connection_ =
            std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "test-observer"));
    }
    // Order matters: logind is stopped first, then the observer connection is dropped and
    // unregistered, and only then is the bus killed.
    ~MockLogind() {
        StopLogind();
        connection_.reset();
        QDBusConnection::disconnectFromBus("test-observer");
        bus_.kill();
        bus_.waitForFinished(2000);
    }

    bool StartLogind() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // dbusmock registers on the system bus, so pointing DBUS_SYSTEM_BUS_ADDRESS at the private
        // bus makes its logind appear there.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", address_);
        logind_.setProcessEnvironment(env);
        logind_.setProgram("/usr/bin/python3");
        logind_.setArguments({"-m", "dbusmock", "--template", "logind"});
        logind_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        logind_.start();
        // Ready only once the org.freedesktop.login1 name is registered on the bus, which may take
        // up to 60 s.
        return logind_.waitForStarted(30000) &&
               WaitUntil(
                   [&] {
                       return connection_->interface()->isServiceRegistered("org.freedesktop.login1").value();
                   },
                   60s);
    }
    void StopLogind() {
        if (logind_.state() == QProcess::NotRunning) return;
        logind_.kill();
        logind_.waitForFinished(2000);
    }

    bool Ready() const { return connection_ && connection_->isConnected(); }
    QString Address() const { return address_; }

    // The inhibitors logind holds now, as "what/who/why/mode".
    QStringList Inhibitors() const {
        QDBusMessage reply = connection_->call(Method("org.freedesktop.login1.Manager", "ListInhibitors"));
        QStringList result;
        // The "error" sentinel equals neither the expected inhibitor nor an empty list, so waits
        // keep waiting instead of passing by chance.
        if (reply.type() != QDBusMessage::ReplyMessage) return {"error"};
        const QDBusArgument argument = reply.arguments().value(0).value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            argument.beginStructure();
            // Each inhibitor is a structure of four strings and two integers; the uid and pid are
            // read only to move past them.
            argument >> what >> who >> why >> mode >> uid >> pid;
            argument.endStructure();
            result.append(what + "/" + who + "/" + why + "/" + mode);
        }
        argument.endArray();
        return result;
    }

    // How often Inhibit has been called since the last ClearCalls.
    int InhibitCalls() const {
        // The mock returns one (timestamp, arguments) structure per recorded Inhibit call; only
        // the count is used, and -1 means the call failed.
        QDBusMessage message = Method("org.freedesktop.DBus.Mock", "GetMethodCalls");
        message << QString("Inhibit");
        const QDBusMessage reply = connection_->call(message);
        if (reply.type() != QDBusMessage::ReplyMessage) return -1;
        const QDBusArgument argument = reply.arguments().value(0).value<QDBusArgument>();
        int count = 0;
        argument.beginArray();
        while (!argument.atEnd()) {
            argument.beginStructure();
            qulonglong time = 0;
            QVariantList args;
            argument >> time >> args;
            argument.endStructure();
            ++count;
        }
        argument.endArray();
        return count;
    }
    void ClearCalls() const { connection_->call(Method("org.freedesktop.DBus.Mock", "ClearCalls")); }

private:
    // Every call goes to logind's object path; only the interface and method change.
    static QDBusMessage Method(const QString& interface, const QString& name) {
        return QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1", interface,
                                              name);
    }

    QProcess bus_;
    QProcess logind_;
    QString address_;
    std::unique_ptr<QDBusConnection> connection_;
};

class KeepAwakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        logind = std::make_unique<MockLogind>();
        if (!logind->Ready()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
        if (!logind->StartLogind()) GTEST_SKIP() << "python3-dbusmock's logind template did not start";
        // From here on, KeepAwake sends its requests to the mock instead of the real system bus.
        KeepAwake::UseBus(logind->Address());
    }
    void TearDown() override {
        // Released first, while the mock is still up, so that no inhibitor outlives the test.
        KeepAwake::SetThreadExecutionState(KeepAwake::Continuous);
        KeepAwake::UseBus({});
        logind.reset();
    }

    static constexpr auto On = KeepAwake::Continuous | KeepAwake::SystemRequired;
    static constexpr auto Off = KeepAwake::Continuous;
    // The single inhibitor, in Inhibitors()'s "what/who/why/mode" form, that KeepAwake is expected
    // to hold.
    const QStringList ours{"sleep:idle/Tarvio/Downloads are running/block"};
    std::unique_ptr<MockLogind> logind;
};

// Ends the test program when the scope it guards lasts a minute: what it runs hangs.
class HangGuard {
public:
    // A watcher thread waits up to 60 s for the guard to end. If it does not, it prints what hung
    // and ends the program with status 1 instead of letting the run block forever.
    explicit HangGuard(const char* what)
        : thread_([this, what] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, 60s, [this] { return done_; })) {
                  std::fprintf(stderr, "%s hangs\n", what);
                  std::_Exit(1);
              }
          }) {}
    ~HangGuard() {
        {
            // done_ is set under the mutex, so the waiting predicate cannot miss it before the
            // thread is joined.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// Keeps a download running for the whole test unless its token cancels it, so the queue keeps the
// download active until it is cancelled.
QCoro::Task<JobResult> HangingJob(JobRequest request, DownloadQueue::EventCallback, std::stop_token token) {
    co_await Delay(60s, token);
    co_return JobResult{request.Url, {}, {}};
}

}  // namespace

TEST_F(KeepAwakeTest, TakesTheInhibitorOnceAndReleasesIt) {
    KeepAwake::SetThreadExecutionState(On);
    // The second identical request must not take a second inhibitor; the call count below stays 1.
    KeepAwake::SetThreadExecutionState(On);
    ASSERT_TRUE(WaitUntil([&] { return logind->Inhibitors() == ours; }))
        << logind->Inhibitors().join(",").toStdString();
    EXPECT_EQ(logind->InhibitCalls(), 1);
    KeepAwake::SetThreadExecutionState(Off);
    EXPECT_TRUE(WaitUntil([&] { return logind->Inhibitors().isEmpty(); }));

    // Released before logind answered: the answer's descriptor is closed at once.
    logind->ClearCalls();
    KeepAwake::SetThreadExecutionState(On);
    KeepAwake::SetThreadExecutionState(Off);
    ASSERT_TRUE(WaitUntil([&] { return logind->InhibitCalls() == 1; }));
    // Gives logind's late reply time to arrive before the test checks that nothing is held.
    Spin(200ms);
    EXPECT_TRUE(WaitUntil([&] { return logind->Inhibitors().isEmpty(); }));
}

TEST_F(KeepAwakeTest, QueueHoldsItWhileAnyDownloadRuns) {
    // Resolves at once with an info file, so items become ready without any real tool.
    const auto lookup = [](QString url, std::stop_token) -> QCoro::Task<MediaSummary> {
        MediaSummary summary;
        summary.Title = url;
        summary.InfoFile = url + ".json";
        co_return summary;
    };
    // No playlist lister and no history are given; the fake lookup and HangingJob are enough here.
    DownloadQueue queue(lookup, HangingJob, {}, nullptr, 2, 3, 100ms, 100ms, 0ms);
    const QUuid first = queue.Add("https://v.example/1", Mode::Video);
    const QUuid second = queue.Add("https://v.example/2", Mode::Video);
    ASSERT_TRUE(WaitUntil([&] { return queue.ReadyItems().size() == 2; }));
    Spin(100ms);
    EXPECT_TRUE(logind->Inhibitors().isEmpty());  // lookups do not keep the system awake

    queue.Download(first, false, "/tmp");
    ASSERT_TRUE(WaitUntil([&] { return logind->Inhibitors() == ours; }));
    queue.Download(second, false, "/tmp");
    // With the second download still running, cancelling the first must not release the inhibitor.
    queue.Cancel(first);
    Spin(200ms);
    EXPECT_EQ(logind->Inhibitors(), ours);
    queue.Cancel(second);
    ASSERT_TRUE(WaitUntil([&] { return logind->Inhibitors().isEmpty(); }));
    // Two overlapping downloads share the one Inhibit call.
    EXPECT_EQ(logind->InhibitCalls(), 1);
}

// A system bus that takes the connection and never answers holds up nothing: the request
// returns at once, and a later bus serves as before.
TEST_F(KeepAwakeTest, ABusThatNeverAnswersHoldsNothingUp) {
    QTemporaryDir dir;
    const Testing::SilentBus silent(dir.filePath("bus"));
    ASSERT_FALSE(silent.Address().isEmpty());
    KeepAwake::UseBus(silent.Address());
    {
        const HangGuard guard("taking the inhibitor on a silent bus");
        KeepAwake::SetThreadExecutionState(On);
        // The HangGuard around this block ends the program if either call blocks.
        EXPECT_TRUE(WaitUntil([&] { return silent.Taken() > 0; })) << "the bus was tried";
        KeepAwake::SetThreadExecutionState(Off);
    }
    // After the silent bus, pointing KeepAwake back at the mock works as before.
    KeepAwake::UseBus(logind->Address());
    KeepAwake::SetThreadExecutionState(On);
    EXPECT_TRUE(WaitUntil([&] { return logind->Inhibitors() == ours; }))
        << logind->Inhibitors().join(",").toStdString();
}

TEST(KeepAwakeWithoutLogind, NothingHappensAndNothingFails) {
    // No bus at all.
    KeepAwake::UseBus("unix:path=/nonexistent/bus");
    // With no socket at the address, neither request throws.
    EXPECT_NO_THROW(KeepAwake::SetThreadExecutionState(KeepAwake::Continuous | KeepAwake::SystemRequired));
    Spin(50ms);
    EXPECT_NO_THROW(KeepAwake::SetThreadExecutionState(KeepAwake::Continuous));

    // A bus without logind: the call fails and is forgotten.
    MockLogind bare;
    if (!bare.Ready()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
    KeepAwake::UseBus(bare.Address());
    KeepAwake::SetThreadExecutionState(KeepAwake::Continuous | KeepAwake::SystemRequired);
    Spin(300ms);
    KeepAwake::SetThreadExecutionState(KeepAwake::Continuous);
    // Nothing else resets the bus here, as there is no fixture TearDown for this test.
    KeepAwake::UseBus({});
}
