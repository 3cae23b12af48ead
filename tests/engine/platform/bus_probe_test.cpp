// Whether a bus answers a client's first steps in time, against real buses, a stopped one and
// a socket that never says a word.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>

#include "platform/bus_probe.h"
#include "support/silent_bus.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Vantrel::Platform::BusIsSilent;
using Vantrel::Testing::SilentBus;

// A dbus-daemon listening at `address`; the address it took, or empty.
class Daemon {
public:
    // dbus-daemon prints its address on stdout. If it fails to start or exits before printing,
    // address_ stays empty, which the test asserts against.
    explicit Daemon(const QString& address) {
        process_.start("dbus-daemon",
                       {"--session", "--address=" + address, "--print-address=1", "--nofork", "--nopidfile"});
        if (!process_.waitForStarted(30000)) return;
        Vantrel::Testing::WaitUntil([&] { return process_.canReadLine() || process_.state() != QProcess::Running; });
        address_ = QString::fromUtf8(process_.readLine()).trimmed().toUtf8();
    }
    ~Daemon() {
        ::kill(pid_t(process_.processId()), SIGCONT);
        process_.kill();
        process_.waitForFinished(30000);
    }
    const QByteArray& Address() const { return address_; }
    // SIGSTOP leaves the socket open but unanswered, so the probe sees the bus as silent.
    void Stop() { ::kill(pid_t(process_.processId()), SIGSTOP); }

private:
    QProcess process_;
    QByteArray address_;
};

TEST(BusProbe, OnlyABusThatTakesConnectionsAndNeverAnswersIsSilent) {
    QTemporaryDir dir;
    const QByteArray folder = dir.path().toUtf8();
    const SilentBus silent(dir.filePath("silent"));
    ASSERT_FALSE(silent.Address().isEmpty());
    const QByteArray hangs = silent.Address().toUtf8();
    const SilentBus named(dir.filePath("si lent,2"));
    ASSERT_FALSE(named.Address().isEmpty());
    const Daemon atPath("unix:path=" + dir.filePath("bus"));
    const Daemon abstract("unix:abstract=" + dir.filePath("abstract"));
    // Port 0 lets the daemon choose; Address() holds the port it actually printed.
    const Daemon tcp("tcp:host=127.0.0.1,port=0");
    Daemon stopped("unix:path=" + dir.filePath("stopped"));
    for (const Daemon* daemon : {&atPath, &abstract, &tcp, static_cast<const Daemon*>(&stopped)}) ASSERT_FALSE(daemon->Address().isEmpty());
    stopped.Stop();

    struct Case {
        const char* Name;
        QByteArray Address;
        bool Silent;
    };
    // Entries joined by ';' are tried in order. An address counts as silent only where a
    // connection is taken and never answered; a missing socket is not silent.
    const Case cases[] = {
        {"a bus at a path", atPath.Address(), false},
        {"a bus at an abstract name", abstract.Address(), false},
        {"a bus on tcp", tcp.Address(), false},
        {"a socket that never answers", hangs, true},
        {"a stopped bus", stopped.Address(), true},
        {"nothing there", "unix:path=" + folder + "/none", false},
        {"nothing at the first entry, silence at the next", "unix:path=" + folder + "/none;" + hangs, true},
        {"an answer at the first entry", atPath.Address() + ";" + hangs, false},
        {"a path with escaped bytes", "unix:path=" + (folder + "/si lent,2").toPercentEncoding("/"), true},
        // Left to libdbus: a host name to look up, and transports this doesn't speak.
        {"a host name", "tcp:host=localhost,port=9;" + hangs, false},
        {"another transport", "unixexec:path=/bin/true;" + hangs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each probe gets 2.5 s.
        EXPECT_EQ(BusIsSilent(c.Address, 2500ms), c.Silent) << c.Address.toStdString();
    }
    // At least two cases reach the first silent socket's address.
    EXPECT_GE(silent.Taken(), 2) << "the silent socket took the probes' connections";
}

}  // namespace
