// A long list of links dropped onto the main window: 1,000 and 10,000 links, beside the same
// 10,000 links added to the model alone, in turns (1k, 10k, model, 1k, ...) so that all three
// see the same machine. Each drop goes to a fresh, shown window over tools already set up; its
// time is the drop handler's, on the UI thread. Targets: 10,000 at most 300 ms and at most 12x 1,000.
//
// Beside it, the engine alone clearing such a list: 1,000 and 10,000 ready items, as a playlist's
// Add All leaves them, cleared with Clear All in turns (1k, 10k, 1k, ...). A person clears long
// after the list was made, so each clear starts with other data in the caches: a list of 1,000
// made just before would still be in them and one of 10,000 not, which measures the cache's size
// rather than the clearing. Targets: 10,000 within 100 ms and at most 12x 1,000.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMimeData>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include "app_model.h"
#include "desktop/support/model_fixture.h"
#include "download/download_queue.h"
#include "main_window.h"
#include "rows.h"
#include "style.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using namespace std::chrono_literals;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A negative time stands for a round that went wrong.
bool AnyFailed(const std::vector<double>& times) {
    return std::any_of(times.begin(), times.end(), [](double ms) { return ms < 0; });
}

QStringList Links(int count) {
    QStringList links;
    links.reserve(count);
    for (int i = 0; i < count; ++i) links.append(QStringLiteral("https://media.example/watch?v=%1").arg(i));
    return links;
}

// A model over the fixture's tools whose long site gap lets one lookup start, not thousands.
std::unique_ptr<AppModel> QuietModel(Testing::ModelFixture& fixture) {
    AppModel::EngineParts parts = fixture.Parts();
    parts.SiteGap = 1h;
    return fixture.Model(std::move(parts));
}

double Ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// Milliseconds the drop of `count` links takes; negative when not every link became a row.
double Drop(Testing::ModelFixture& fixture, int count) {
    auto window = std::make_unique<MainWindow>(QuietModel(fixture));
    window->Show();
    if (!QTest::qWaitForWindowExposed(window->Window())) return -1;
    QMimeData data;
    data.setText(Links(count).join(QLatin1Char('\n')));
    QElapsedTimer timer;
    timer.start();
    window->OnDrop(&data);
    const double ms = Ms(timer);
    const bool all = window->RowList()->Count() == count;
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return all ? ms : -1;
}

// Nothing listens to the queue: the model's and the queue's own share of a drop.
double ModelAlone(Testing::ModelFixture& fixture, int count) {
    auto model = QuietModel(fixture);
    const QStringList links = Links(count);
    QElapsedTimer timer;
    timer.start();
    for (const QString& link : links) model->Add(link);
    const double ms = Ms(timer);
    const bool all = model->Queue().Items().size() == count;
    model.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return all ? ms : -1;
}

void DropManyLinks(benchmark::State& state) {
    ConfigureStyle();
    Testing::ModelFixture fixture;
    fixture.InstallTools();
    std::vector<double> thousand, tenThousand, alone;
    for (auto _ : state) {
        Drop(fixture, 1000);  // warms the QML engine's caches
        for (int round = 0; round < 5; ++round) {
            thousand.push_back(Drop(fixture, 1000));
            tenThousand.push_back(Drop(fixture, 10000));
            alone.push_back(ModelAlone(fixture, 10000));
        }
    }
    if (AnyFailed(thousand) || AnyFailed(tenThousand) || AnyFailed(alone)) {
        state.SkipWithError("a window did not show, or not every link became a row");
        return;
    }
    state.counters["drop_1k_ms"] = Median(thousand);
    state.counters["drop_10k_ms"] = Median(tenThousand);
    state.counters["model_10k_ms"] = Median(alone);
    state.counters["ratio_10k_1k"] = Median(tenThousand) / Median(thousand);
}
BENCHMARK(DropManyLinks)->Unit(benchmark::kMillisecond)->Iterations(1);

QCoro::Task<Vantrel::MediaSummary> PlaylistLookup(QString, std::stop_token) {
    Vantrel::MediaSummary summary;
    summary.Title = QStringLiteral("List");
    summary.IsPlaylistOnly = true;
    summary.Playlist = Vantrel::PlaylistInfo{QStringLiteral("List"), 0};
    co_return summary;
}

QCoro::Task<QList<Vantrel::PlaylistEntry>> Entries(int count) {
    QList<Vantrel::PlaylistEntry> entries;
    for (const QString& link : Links(count)) entries.append(Vantrel::PlaylistEntry{link, link, {}, {}});
    co_return entries;
}

QCoro::Task<Vantrel::JobResult> NoJob(Vantrel::JobRequest, Vantrel::DownloadQueue::EventCallback,
                                      std::stop_token) {
    co_return Vantrel::JobResult{};
}

// Writes over more memory than any cache holds.
void EvictCaches() {
    static std::vector<char> other(64 << 20);
    for (std::size_t i = 0; i < other.size(); i += 64) ++other[i];
    benchmark::DoNotOptimize(other.data());
}

// Milliseconds Clear All takes over `count` ready items; negative when the list did not build or
// did not clear.
double Clear(int count) {
    using Vantrel::DownloadQueue;
    const DownloadQueue::PlaylistLister list = [count](QString, std::stop_token) { return Entries(count); };
    DownloadQueue queue(PlaylistLookup, NoJob, list, nullptr, 2, 3, {}, {}, 0ms);
    const QUuid source =
        queue.Add(QStringLiteral("https://media.example/playlist?list=long"), Vantrel::Mode::Video);
    const auto ready = [&] {
        return !queue.Items().isEmpty() && queue.Items()[0].State.Is<Vantrel::ItemState::Ready>();
    };
    if (!Vantrel::Testing::WaitUntil(ready)) return -1;
    queue.AddAllFromPlaylist(source);
    if (!Vantrel::Testing::WaitUntil([&] { return queue.Items().size() == count && ready(); })) return -1;
    EvictCaches();
    QElapsedTimer timer;
    timer.start();
    queue.ClearAll();
    const double ms = Ms(timer);
    return queue.Items().isEmpty() ? ms : -1;
}

void ClearManyItems(benchmark::State& state) {
    std::vector<double> thousand, tenThousand;
    for (auto _ : state) {
        Clear(1000);
        for (int round = 0; round < 9; ++round) {
            thousand.push_back(Clear(1000));
            tenThousand.push_back(Clear(10000));
        }
    }
    if (AnyFailed(thousand) || AnyFailed(tenThousand)) {
        state.SkipWithError("a list did not fill from its playlist, or did not clear");
        return;
    }
    state.counters["clear_1k_ms"] = Median(thousand);
    state.counters["clear_10k_ms"] = Median(tenThousand);
    state.counters["ratio_10k_1k"] = Median(tenThousand) / Median(thousand);
}
BENCHMARK(ClearManyItems)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace Tarvio
