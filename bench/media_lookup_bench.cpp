#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "download/engine_runner.h"
#include "download/media_lookup.h"
#include "support/await.h"
#include "tools/tool_manager.h"

using namespace Vantrel;
using Vantrel::Testing::Await;

namespace {

void Write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A fixture that cannot be fully written aborts the whole program rather than leaving a broken
    // setup to be timed.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) std::abort();
}

// A data root with the yt-dlp double installed; every one of its runs takes
// 200 ms and prints what the lookup reads.
struct World {
    QTemporaryDir dir;
    QString engine;
    std::optional<ToolManager> tools;
    std::optional<MediaLookup> lookup;

    World() {
        const QString root = dir.path();
        // The state names version "1" for all three tools, which matches the version folders
        // written below.
        Write(root + "/tools/state.json",
              R"({"versions":{"yt-dlp":"1","ffmpeg":"1","deno":"1"},"lastUpdateCheck":null})");
        engine = root + "/tools/yt-dlp/1/yt-dlp_linux";
        QDir().mkpath(QFileInfo(engine).path());
        QFile::copy(QStringLiteral(TARVIO_FIXTURES_DIR "/yt-dlp-double"), engine);
        QFile(engine).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Write(root + "/tools/ffmpeg/1/ffmpeg", "");
        Write(root + "/tools/ffmpeg/1/ffprobe", "");
        Write(root + "/tools/deno/1/deno", "");
        // The scenario picks the reply by argument: a flat-playlist listing, one playlist item,
        // and a size line for info-json loads.
        Write(engine + ".scenario.json", R"({"runs": [
  {"match": ["--flat-playlist"], "steps": [{"sleep": 0.2},
    {"stdout": "TRVITEM|61|\"https://v/1\"|NA|25|\"List\"|\"Clip\""}]},
  {"match": ["--playlist-items"], "steps": [{"sleep": 0.2},
    {"stdout": "{\"id\": \"abc\", \"webpage_url\": \"https://v/1\"}"}]},
  {"match": ["--load-info-json"], "steps": [{"sleep": 0.2},
    {"stdout": "TRVSIZE|[1000, 2000]|[null, null]|NA|NA|61|NA|\"Clip\""}]},
  {"steps": [{"sleep": 0.2}, {"stdout": "one run"}]}
]})");
        // Set up only after every file exists. Optional members are destroyed in reverse order, so
        // lookup, which is given *tools, goes before tools.
        tools.emplace(root, QList<QString>());
        lookup.emplace(*tools, root);
    }
};

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// One run of the double on its own, the yardstick of a lookup.
double OneRun(const World& world) {
    const QList<QString> arguments = {"--version"};
    const SpawnedProcess::LineCallback ignore = [](SpawnedProcess::Stream, const QString&) {};
    const auto start = std::chrono::steady_clock::now();
    // Await blocks until the process ends. Its output is dropped.
    Await(EngineRunner::RunProcessAsync(world.engine, arguments, ignore, {}, std::nullopt));
    return Seconds(std::chrono::steady_clock::now() - start);
}

// The machine's load moves both figures, so each lookup is set against a
// single run measured right before it, and the median ratio is reported.
void LookUp(benchmark::State& state) {
    World world;
    std::vector<double> ratios;
    double runs = 0;
    for (auto _ : state) {
        // Timing is paused so the yardstick run and the removal of the info file stay out of the
        // benchmark's own time.
        state.PauseTiming();
        const double oneRun = OneRun(world);
        runs += oneRun;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const MediaSummary summary = Await(world.lookup->LookUpAsync("https://v/1", {}));
        ratios.push_back(Seconds(std::chrono::steady_clock::now() - start) / oneRun);
        benchmark::DoNotOptimize(summary);
        state.PauseTiming();
        // Removes the info file the lookup wrote, when there is one, so the files do not pile up
        // over the iterations.
        if (summary.InfoFile) QFile::remove(*summary.InfoFile);
        state.ResumeTiming();
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["one_run_ms"] = runs / double(state.iterations()) * 1000;
    // With 15 iterations, index 15/2 = 7 is the middle of the 15 sorted ratios. one_run_ms is the
    // mean yardstick: runs that add up to 3.15 s give 210.
    state.counters["lookup_over_one_run"] = ratios[ratios.size() / 2];
}
// Real time, since the lookup mostly waits on child processes.
BENCHMARK(LookUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
