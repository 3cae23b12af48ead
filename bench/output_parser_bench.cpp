/*
 * Builds the recorded output of one merged download once and times a new OutputParser reading all
 * of it. The stream has 3 lines at the start, then 2002 lines for each of the two formats
 * (destination, 2000 progress lines, finished) and 6 lines at the end, which is 4013 lines in all.
 */
#include <benchmark/benchmark.h>

#include <QList>
#include <QString>

#include "download/output_parser.h"

using namespace Vantrel;

namespace {

// The output of one merged download as yt-dlp prints it with the run's templates:
// the info line, the video's and then the audio's progress with "--newline", a few
// ordinary lines, post-processing and the file line.
QList<QString> RecordedStream() {
    QList<QString> lines;
    lines << "[youtube] Extracting URL: https://www.youtube.com/watch?v=aqz-KE-bpKQ"
          << "[info] aqz-KE-bpKQ: Downloading 1 format(s): 137+140"
          << "TRVINFO|[254356143, 10241542]|[null, null]|NA|NA|634.533|\"Big Buck Bunny 60fps 4K\"";
    // Each format's key and its total size in bytes, from the info line.
    const struct {
        const char* key;
        double total;
    } formats[] = {{"137", 254356143.0}, {"140", 10241542.0}};
    for (const auto& format : formats) {
        lines << QString("[download] Destination: /jobs/x/partial/media.f%1.mp4").arg(format.key);
        for (int i = 1; i <= 2000; ++i) {
            // Bytes done after step i of 2000: for format 140, step 1000 gives 5120771.
            const double done = format.total * i / 2000.0;
            // The fourth field grows by 17.25 with each line and is printed with six decimals. The
            // fifth field is the bytes left divided by 4183211, printed with no decimals.
            lines << QString("TRV|downloading|%1|%2|NA|%3|%4|%5")
                         .arg(qint64(done))
                         .arg(qint64(format.total))
                         .arg(4183211.0 + i * 17.25, 0, 'f', 6)
                         .arg((format.total - done) / 4183211.0, 0, 'f', 0)
                         .arg(format.key);
        }
        lines << QString("TRV|finished|%1|%1|NA|NA|NA|%2").arg(qint64(format.total)).arg(format.key);
    }
    lines << "[Merger] Merging formats into \"/jobs/x/partial/media.mp4\""
          << "TRVPP|started|Merger"
          << "TRVPP|finished|Merger"
          << "TRVPP|started|FFmpegMetadata"
          << "TRVPP|finished|FFmpegMetadata"
          << "TRVFILE|\"/jobs/x/done/media.mp4\"";
    return lines;
}

void BM_ConsumeRecordedStream(benchmark::State& state) {
    const QList<QString> lines = RecordedStream();
    for (auto _ : state) {
        // A new parser on each pass, so no state carries over from the last pass.
        OutputParser parser;
        for (const QString& line : lines) benchmark::DoNotOptimize(parser.Consume(line));
        benchmark::DoNotOptimize(parser.FilePath());
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
    // Counts iteration-invariant: the line count is multiplied by the number of iterations and
    // divided by the time taken, which gives lines per second.
    state.counters["lines_per_second"] =
        benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConsumeRecordedStream)->Unit(benchmark::kMillisecond);

}  // namespace
