// The queue's hot paths with 1000 items: the counts, one download-pump pass
// that scans every item, and applying one progress event. And one history
// record on a 5000-entry history, which rewrites the whole file.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/delay.h"
#include "download/download_history.h"
#include "download/download_queue.h"

namespace Vantrel {

struct DownloadQueueProbe {
    static void Fill(DownloadQueue& queue, int count, const QString& folder) {
        for (int i = 0; i < count; ++i) {
            DownloadQueue::Item item;
            item.Id = QUuid::createUuid();
            item.Url = QStringLiteral("https://v.example/watch?v=%1").arg(i);
            MediaSummary summary;
            summary.Title = QStringLiteral("Item %1").arg(i);
            summary.InfoFile = QStringLiteral("/lookups/%1.json").arg(i);
            item.Summary = summary;
            JobRequest request;
            request.Url = item.Url;
            request.Destination = folder;
            request.InfoFile = summary.InfoFile;
            item.Request = request;
            item.IsFromPlaylist = i % 3 == 0;
            item.State = DownloadQueue::ItemState::Waiting{};
            queue.Insert(queue.items_.size(), {item});
        }
    }
    // Every waiting item's folder is held, so a pass looks at all of them and starts none.
    static void HoldAll(DownloadQueue& queue, const QString& folder) {
        queue.heldFolders_.append({folder, QStringLiteral("away")});
    }
    static void Pump(DownloadQueue& queue) { queue.Pump(); }
    static void Start(DownloadQueue& queue, const QUuid& id) { queue.Start(id); }
    static void Apply(DownloadQueue& queue, const JobEvent& event, const QUuid& id) {
        queue.Apply(event, id);
    }
};

}  // namespace Vantrel

namespace {

using namespace Vantrel;
using namespace std::chrono_literals;

QCoro::Task<JobResult> Hang(JobRequest, DownloadQueue::EventCallback, std::stop_token token) {
    co_await Delay(1h, token);
    co_return JobResult{};
}

QCoro::Task<MediaSummary> NoLookup(QString, std::stop_token) {
    co_return MediaSummary{};
}

std::unique_ptr<DownloadQueue> MakeQueue() {
    auto queue =
        std::make_unique<DownloadQueue>(NoLookup, Hang, DownloadQueue::PlaylistLister{}, nullptr, 2, 3);
    DownloadQueueProbe::Fill(*queue, 1000, QStringLiteral("/media/videos"));
    return queue;
}

void BM_Summary(benchmark::State& state) {
    auto queue = MakeQueue();
    for (auto _ : state) benchmark::DoNotOptimize(queue->Summary());
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMicrosecond);

void BM_PumpPass(benchmark::State& state) {
    auto queue = MakeQueue();
    DownloadQueueProbe::HoldAll(*queue, QStringLiteral("/media/videos"));
    for (auto _ : state) DownloadQueueProbe::Pump(*queue);
}
BENCHMARK(BM_PumpPass)->Unit(benchmark::kMicrosecond);

void BM_ApplyProgress(benchmark::State& state) {
    auto queue = MakeQueue();
    // The last item runs, so finding it scans the whole list; a fraction of 1.0 is never throttled.
    const QUuid id = queue->Items().last().Id;
    DownloadQueueProbe::Start(*queue, id);
    const JobEvent event = JobEvent::Engine{RunEvent::Progress{DownloadProgress{1.0, 1 << 20, 2e6, 0.0}}};
    for (auto _ : state) DownloadQueueProbe::Apply(*queue, event, id);
}
BENCHMARK(BM_ApplyProgress)->Unit(benchmark::kMicrosecond);

void BM_HistoryRecord(benchmark::State& state) {
    QTemporaryDir dir;
    const QString media = dir.filePath("media.mp4");
    QFile file(media);
    file.open(QIODevice::WriteOnly);
    file.close();
    DownloadHistory history(dir.filePath("history.json"));
    for (int i = 0; i < 5000; ++i)
        history.Record({QStringLiteral("https://v.example/watch?v=%1").arg(i)}, Mode::Video, media);
    int next = 0;
    for (auto _ : state) {
        // Replaces one entry, so the history stays at 5000.
        history.Record({QStringLiteral("https://v.example/watch?v=%1").arg(next++ % 5000)}, Mode::Video,
                       media);
    }
}
BENCHMARK(BM_HistoryRecord)->Unit(benchmark::kMillisecond);

}  // namespace
