// Start to first frame: the main window over tools already set up, beside a bare Qt Quick
// window with one Text, each a fresh process of the same build (first_frame_child),
// alternating so both see the same machine. Target: main at most 1.5x bare, on a display:
//     xvfb-run -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb bench_desktop_main_window_bench
// Offscreen (the default) there is no window system or GL to start, so the fixed costs both
// share are smaller and the ratio larger.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include "desktop/support/model_fixture.h"

namespace Tarvio {
namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds from starting the process to its "FRAME" line; negative when it never came.
double StartToFirstFrame(const QString& kind, const QProcessEnvironment& environment) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_first_frame_child"), {kind});
    while (!child.canReadLine() && child.waitForReadyRead(30000)) {
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const bool framed = child.readLine().startsWith("FRAME");
    if (!child.waitForFinished(30000)) child.kill();
    return framed ? ms : -1;
}

void MainWindowStartToFirstFrame(benchmark::State& state) {
    Testing::ModelFixture fixture;
    fixture.InstallTools();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRV_ROOT"), fixture.Root());
    // Nothing may leave the machine; the quiet update check would not run this early anyway.
    environment.insert(QStringLiteral("TRV_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9/"));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));

    std::vector<double> bare, main;
    for (auto _ : state) {
        // The first of each warms the disk cache.
        StartToFirstFrame(QStringLiteral("bare"), environment);
        StartToFirstFrame(QStringLiteral("main"), environment);
        for (int i = 0; i < 9; ++i) {
            bare.push_back(StartToFirstFrame(QStringLiteral("bare"), environment));
            main.push_back(StartToFirstFrame(QStringLiteral("main"), environment));
        }
    }
    const auto failed = [](const std::vector<double>& times) {
        return std::any_of(times.begin(), times.end(), [](double ms) { return ms < 0; });
    };
    if (failed(bare) || failed(main)) {
        state.SkipWithError("a window did not reach its first frame");
        return;
    }
    state.counters["bare_ms"] = Median(bare);
    state.counters["main_ms"] = Median(main);
    state.counters["ratio"] = Median(main) / Median(bare);
}
BENCHMARK(MainWindowStartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace Tarvio
