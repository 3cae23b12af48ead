#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/process_runner.h"
#include "core/spawned_process.h"
#include "support/await.h"

using namespace Vantrel;

namespace {

constexpr qint64 DataSize = 100'000'000;
QString dataFile;
qint64 dataBytes = 0;

// About 100 MB of short lines, like a tool's progress output.
bool WriteData(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block;
    for (qint64 line = 0; block.size() < DataSize; ++line)
        block +=
            "[download]  42.3% of  254.36MiB at  4.18MiB/s ETA 00:58 frag " + QByteArray::number(line) + '\n';
    dataBytes = block.size();
    return file.write(block) == block.size();
}

double GatherSeconds(qsizetype& gathered) {
    QElapsedTimer clock;
    clock.start();
    const ProcessRunner::Output result = Testing::Await(ProcessRunner::RunAsync("/bin/cat", {dataFile}, {}));
    const double seconds = clock.nsecsElapsed() / 1e9;
    gathered = result.Stdout.size();
    return seconds;
}

// The same child read line by line with a callback that keeps nothing.
QCoro::Task<> ReadOnly(qint64& lines) {
    SpawnedProcess process("/bin/cat", {dataFile}, std::nullopt,
                           [&lines](SpawnedProcess::Stream, const QString&) { ++lines; });
    co_await process.WaitAsync();
}

double ReadOnlySeconds() {
    QElapsedTimer clock;
    clock.start();
    qint64 lines = 0;
    Testing::Await(ReadOnly(lines));
    benchmark::DoNotOptimize(lines);
    return clock.nsecsElapsed() / 1e9;
}

double ShellSeconds(const QString& command) {
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start("/bin/sh", {"-c", command});
    process.waitForFinished(-1);
    return clock.nsecsElapsed() / 1e9;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Side by side in each iteration: the same child's output gathered by
// RunAsync, read by `cat` into /dev/null through a pipe, `cat` of the file
// straight into /dev/null, and read line by line without keeping anything.
// The ratio is taken in each iteration, so that a slow moment of the machine
// weighs on both sides of it; its median and worst are reported beside the
// ratio of the totals.
void BM_GatherVersusCat(benchmark::State& state) {
    double gatherTotal = 0, pipeTotal = 0, fileTotal = 0, readTotal = 0;
    std::vector<double> ratios;
    static QTemporaryDir folder;
    if (dataFile.isEmpty()) {
        dataFile = folder.filePath("lines.txt");
        if (!WriteData(dataFile)) {
            state.SkipWithError("the data file can't be written");
            return;
        }
    }
    const QString quoted = "'" + dataFile + "'";
    for (auto _ : state) {
        const double pipe = ShellSeconds("cat " + quoted + " | cat > /dev/null");
        pipeTotal += pipe;
        fileTotal += ShellSeconds("cat " + quoted + " > /dev/null");
        readTotal += ReadOnlySeconds();
        qsizetype gathered = 0;
        const double seconds = GatherSeconds(gathered);
        if (gathered != dataBytes) state.SkipWithError("output lost");
        gatherTotal += seconds;
        ratios.push_back(seconds / pipe);
        state.SetIterationTime(seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gather_ms"] = gatherTotal / n * 1000;
    state.counters["cat_pipe_ms"] = pipeTotal / n * 1000;
    state.counters["cat_file_ms"] = fileTotal / n * 1000;
    state.counters["read_only_ms"] = readTotal / n * 1000;
    state.counters["ratio_to_cat_pipe"] = Median(ratios);
    state.counters["total_ratio_to_cat_pipe"] = gatherTotal / pipeTotal;
    state.counters["worst_ratio_to_cat_pipe"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["ratio_to_cat_file"] = gatherTotal / fileTotal;
}
BENCHMARK(BM_GatherVersusCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
