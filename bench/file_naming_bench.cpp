/*
 * Times FileNaming::Sanitize with a limit of 200 on three kinds of title, and
 * FileNaming::Candidate on one stem with a counter that cycles from 1 to 10000.
 */
#include <benchmark/benchmark.h>

#include <QString>

#include "download/file_naming.h"

using namespace Vantrel;

namespace {

QString Title(int kind) {
    switch (kind) {
        case 0:
            return QStringLiteral("Official Music Video: \"Song Title\" (Live at the Arena) | 4K HDR");
        case 1:
            // Wide characters and an emoji with a skin-tone modifier, so one visible character can
            // take more than one UTF-16 unit.
            return QString::fromUtf8(
                       "日本語のタイトル 👍🏽 ★ 特別編 — 第十二話 「最終回」")
                .repeated(4);
        default:
            return QStringLiteral("A very long title that keeps going ")
                .repeated(300);  // about 10 000 characters
    }
}

void BM_Sanitize(benchmark::State& state) {
    const QString title = Title(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(FileNaming::Sanitize(title, 200));
    // The label gives the UTF-16 length, which is what QString::size counts.
    state.SetLabel(QString("%1 UTF-16 units").arg(title.size()).toStdString());
}
BENCHMARK(BM_Sanitize)->DenseRange(0, 2);

void BM_Candidate(benchmark::State& state) {
    const QString stem = QStringLiteral("Official Music Video - 'Song Title' (Live at the Arena)");
    int n = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileNaming::Candidate(stem, QStringLiteral("mp4"), n));
        // Cycles 1..10000: when n is 10000, 10000 % 10000 + 1 brings it back to 1.
        n = n % 10000 + 1;
    }
}
BENCHMARK(BM_Candidate);

}  // namespace
