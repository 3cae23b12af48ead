// The display texts the main window recomputes on every queue change and
// progress event, and one settings save plus load.

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include "app_settings.h"
#include "formatting.h"

namespace Tarvio {
namespace {

// Measures the display texts for queue summaries and download progress, and a settings save plus
// load. Each formatting benchmark steps through four fixed inputs with i++ & 3, which gives
// indices 0, 1, 2, 3, 0, so neighbouring iterations never format the same value. SomeSettings
// prepares one set of settings in a temporary folder. AppSettingsSaveLoad saves it and loads it
// back. AppSettingsSaveInPlaceLoad is its anchor: it writes the encoded bytes over the existing
// file and then loads them the same way.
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
    // One formatted text per iteration, so the items rate is texts per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FormattingStatus);

void FormattingProgress(benchmark::State& state) {
    // Some entries leave their optional fields as std::nullopt, so the formatter also runs its
    // paths for absent values.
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

AppSettings SomeSettings(const QString& folder) {
    // Loading from the given folder first ties the settings to it, so later saves and loads in the
    // benchmarks use that folder's file.
    AppSettings settings = AppSettings::Load(folder);
    settings.Mode = Vantrel::Mode::Audio;
    settings.BestQuality = true;
    settings.VideoFolder = QStringLiteral("/home/ann/Videos/Clips from the trip");
    settings.AudioFolder = QStringLiteral("/home/ann/Music");
    settings.WindowBounds = QList<qint32>{120, 80, 540, 710};
    return settings;
}

void AppSettingsSaveLoad(benchmark::State& state) {
    QTemporaryDir dir;
    const AppSettings settings = SomeSettings(dir.path());
    for (auto _ : state) {
        settings.Save();
        benchmark::DoNotOptimize(AppSettings::Load(dir.path()));
    }
}
BENCHMARK(AppSettingsSaveLoad)->Unit(benchmark::kMicrosecond);

// The anchor: the same bytes written over the old ones in place, then cut to
// length, with no sync (what a kill can tear).
void AppSettingsSaveInPlaceLoad(benchmark::State& state) {
    QTemporaryDir dir;
    const AppSettings settings = SomeSettings(dir.path());
    for (auto _ : state) {
        const QByteArray bytes = settings.Encode();
        QFile file(settings.FilePath);
        // ReadWrite does not truncate, so resize cuts off any tail left by a longer earlier file;
        // it is skipped when the write came up short.
        if (file.open(QIODevice::ReadWrite) && file.write(bytes) == bytes.size()) file.resize(bytes.size());
        file.close();
        benchmark::DoNotOptimize(AppSettings::Load(dir.path()));
    }
}
BENCHMARK(AppSettingsSaveInPlaceLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Tarvio
