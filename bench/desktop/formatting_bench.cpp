// The display texts the main window recomputes on every queue change and
// progress event, and one settings save plus load.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "app_settings.h"
#include "formatting.h"

namespace Tarvio {
namespace {

void FormattingStatus(benchmark::State& state) {
    const Vantrel::QueueSummary summaries[] = {
        {12, 0, 3, 2, 5, 1, 1, 0, false},
        {7, 2, 1, 0, 3, 0, 1, 0, false},
        {9, 0, 4, 0, 2, 1, 0, 1, true},
        {4, 0, 0, 0, 3, 0, 1, 0, true},
    };
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Formatting::Status(summaries[i++ & 3]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FormattingStatus);

void FormattingProgress(benchmark::State& state) {
    const Vantrel::DownloadProgress progress[] = {
        {0.4567, 12'345'678, 2'345'678.9, 80.4},
        {std::nullopt, 123'456'789, 851'234.5, std::nullopt},
        {0.999, 1'234'567'890, 12'345'678.0, 3'661.0},
        {std::nullopt, 999, std::nullopt, std::nullopt},
    };
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Formatting::Progress(progress[i++ & 3]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FormattingProgress);

void AppSettingsSaveLoad(benchmark::State& state) {
    QTemporaryDir dir;
    AppSettings settings = AppSettings::Load(dir.path());
    settings.Mode = Vantrel::Mode::Audio;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/home/ann/Videos/Clips from the trip");
    settings.AudioFolder = QStringLiteral("/home/ann/Music");
    settings.WindowBounds = QList<qint32>{120, 80, 540, 710};
    for (auto _ : state) {
        settings.Save();
        benchmark::DoNotOptimize(AppSettings::Load(dir.path()));
    }
}
BENCHMARK(AppSettingsSaveLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Tarvio
