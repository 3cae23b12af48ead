// The main window as a process, each figure beside its anchor in the same run, alternating
// (A B A B) so both see the same machine; medians. Run on a display:
//     xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb bench_desktop_main_window_bench
//
// Start to first frame: the program over tools already set up (first_frame_child, main.cpp's
// entry) against a bare Qt Quick window in a tiny executable of its own (first_frame_bare).
// Target: main at most 1.5x bare. Offscreen there is no window system or GL to start, so the
// fixed costs both share are smaller and the ratio larger.
//
// Idle: the share of one core that the empty-list window takes while minimised, beside the
// same window shown, both under the software renderer. Target: minimised below 1 %.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include "desktop/support/model_fixture.h"
#include "desktop/support/private_bus.h"

namespace Tarvio {
namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

bool AnyFailed(const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v < 0; });
}

QString Program(const char* name) { return QCoreApplication::applicationDirPath() + "/" + name; }

// The program's environment over a fixture with its tools set up; nothing leaves the machine.
// The bus stands in for the desktop's session bus: without one, Qt's accessibility bridge
// would start dbus-launch in every window with controls, which no desktop session does.
QProcessEnvironment ProgramEnvironment(const Testing::ModelFixture& fixture, const Testing::PrivateBus& bus) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRV_ROOT"), fixture.Root());
    if (!bus.Address().isEmpty()) environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.Address());
    environment.insert(QStringLiteral("TRV_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9/"));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return environment;
}

// Starts the program and waits for its first line; false when none came.
bool StartUntilLine(QProcess& child, const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& environment) {
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    while (!child.canReadLine() && child.waitForReadyRead(30000)) {
    }
    return child.canReadLine();
}

struct Start {
    double Ms = -1;       // to the "FRAME" line; negative when it never came
    double PeakMiB = -1;  // the process's peak resident memory at that frame
};

Start StartToFirstFrame(const QString& program, const QStringList& arguments,
                        const QProcessEnvironment& environment) {
    QProcess child;
    QElapsedTimer timer;
    timer.start();
    const bool lined = StartUntilLine(child, program, arguments, environment);
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const QByteArray line = lined ? child.readLine().trimmed() : QByteArray();
    if (!child.waitForFinished(30000)) child.kill();
    if (!line.startsWith("FRAME ")) return {};
    return {ms, line.mid(6).toDouble() / 1024};
}

void MainWindowStartToFirstFrame(benchmark::State& state) {
    Testing::ModelFixture fixture;
    fixture.InstallTools();
    const Testing::PrivateBus bus;
    const QProcessEnvironment environment = ProgramEnvironment(fixture, bus);
    const QString bareProgram = Program("bench_first_frame_bare");
    const QString mainProgram = Program("bench_first_frame_child");
    const QStringList mainArguments{QStringLiteral("main")};

    std::vector<double> bare, main, bareMiB, mainMiB;
    for (auto _ : state) {
        // The first of each warms the disk cache.
        StartToFirstFrame(bareProgram, {}, environment);
        StartToFirstFrame(mainProgram, mainArguments, environment);
        for (int i = 0; i < 15; ++i) {
            const Start b = StartToFirstFrame(bareProgram, {}, environment);
            const Start m = StartToFirstFrame(mainProgram, mainArguments, environment);
            bare.push_back(b.Ms);
            main.push_back(m.Ms);
            bareMiB.push_back(b.PeakMiB);
            mainMiB.push_back(m.PeakMiB);
        }
    }
    if (AnyFailed(bare) || AnyFailed(main)) {
        state.SkipWithError("a window did not reach its first frame");
        return;
    }
    state.counters["bare_ms"] = Median(bare);
    state.counters["main_ms"] = Median(main);
    state.counters["ratio"] = Median(main) / Median(bare);
    state.counters["bare_peak_MiB"] = Median(bareMiB);
    state.counters["main_peak_MiB"] = Median(mainMiB);
}
BENCHMARK(MainWindowStartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

// User and system time of a process so far, in clock ticks; negative when unreadable.
double CpuTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    return fields[11].toDouble() + fields[12].toDouble();
}

// Percent of one core that the window takes over `seconds`, after it settled in its state.
double IdleShare(const QString& mode, const QProcessEnvironment& environment, double seconds) {
    QProcess child;
    if (!StartUntilLine(child, Program("bench_first_frame_child"), {mode}, environment) ||
        !child.readLine().startsWith("READY")) {
        child.kill();
        child.waitForFinished(30000);
        return -1;
    }
    QThread::msleep(1000);
    const double before = CpuTicks(child.processId());
    QElapsedTimer timer;
    timer.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    const double after = CpuTicks(child.processId());
    const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    child.kill();
    child.waitForFinished(30000);
    if (before < 0 || after < 0) return -1;
    return (after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed * 100;
}

void EmptyListWindowIdleCpu(benchmark::State& state) {
    Testing::ModelFixture fixture;
    fixture.InstallTools();
    const Testing::PrivateBus bus;
    QProcessEnvironment environment = ProgramEnvironment(fixture, bus);
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));

    std::vector<double> shown, minimised;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            shown.push_back(IdleShare(QStringLiteral("shown"), environment, 3));
            minimised.push_back(IdleShare(QStringLiteral("minimised"), environment, 3));
        }
    }
    if (AnyFailed(shown) || AnyFailed(minimised)) {
        state.SkipWithError("a window did not come up");
        return;
    }
    state.counters["shown_pct"] = Median(shown);
    state.counters["minimised_pct"] = Median(minimised);
}
BENCHMARK(EmptyListWindowIdleCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace Tarvio
