// The row list under a long queue: one progress step with 1000 rows, adding
// 1000 links through the model, the memory 1000 rows cost in a list view, and
// scrolling them top to bottom beside a list of plain delegates over the same rows.
//
// The scroll needs a real X server, so run it under Xvfb:
//     xvfb-run -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb bench_desktop_rows_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <unistd.h>

#include "app_model.h"
#include "download/download_queue.h"
#include "desktop/support/row_list.h"
#include "rows.h"
#include "style.h"

namespace Tarvio {
namespace {

using Clock = std::chrono::steady_clock;
using Kinds = Vantrel::ItemStateKinds;

// Rows in four states, with titles, sizes and durations, and no thumbnails.
QList<Vantrel::QueueItem> ManyItems(int count) {
    QList<Vantrel::QueueItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        Vantrel::QueueItem item;
        item.Id = QUuid::createUuid();
        item.Url = QStringLiteral("https://media.example/watch?v=%1").arg(i);
        Vantrel::MediaSummary summary;
        summary.Title = QStringLiteral("A clip with a title of some length, number %1").arg(i);
        summary.Duration = 225 + i;
        summary.VideoBytes = 4'500'000 + i;
        summary.AudioBytes = 1'500'000 + i;
        item.Summary = summary;
        switch (i % 4) {
        case 0: item.State = Kinds::Ready{}; break;
        case 1: item.State = Kinds::Waiting{}; break;
        case 2: item.State = Kinds::Done{QStringLiteral("/home/u/Videos/clip %1.mp4").arg(i), {}}; break;
        default: item.State = Kinds::Downloading{Vantrel::DownloadProgress{0.25, 1'000'000, 500'000, 12}}; break;
        }
        items.append(item);
    }
    return items;
}

// One download's progress step with 1000 rows: one Update per row, one of them changing.
void RowsSyncAfterOneProgressStep(benchmark::State& state) {
    QList<Vantrel::QueueItem> items = ManyItems(1000);
    Rows rows;
    rows.Sync(items, nullptr);
    double fraction = 0.25;
    for (auto _ : state) {
        fraction = fraction >= 0.99 ? 0.25 : fraction + 0.001;
        items[503].State = Kinds::Downloading{Vantrel::DownloadProgress{fraction, 1'000'000, 500'000, 12}};
        rows.Sync(items, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RowsSyncAfterOneProgressStep)->Unit(benchmark::kMillisecond);

// The same step with 1,000 and with 10,000 rows, in turns, so that the cost per row can be
// compared on one machine: it should stay linear.
void RowsSyncAfterOneProgressStepThousandAndTenThousand(benchmark::State& state) {
    struct List {
        QList<Vantrel::QueueItem> items;
        Rows rows;
        double fraction = 0.25;
        std::vector<double> ms;
    };
    List small, large;
    small.items = ManyItems(1000);
    large.items = ManyItems(10000);
    small.rows.Sync(small.items, nullptr);
    large.rows.Sync(large.items, nullptr);
    const auto step = [](List& list) {
        list.fraction = list.fraction >= 0.99 ? 0.25 : list.fraction + 0.001;
        list.items[503].State =
            Kinds::Downloading{Vantrel::DownloadProgress{list.fraction, 1'000'000, 500'000, 12}};
        const auto began = Clock::now();
        list.rows.Sync(list.items, nullptr);
        list.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    };
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            step(small);
            step(large);
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    };
    state.counters["rows_1k_ms"] = median(small.ms);
    state.counters["rows_10k_ms"] = median(large.ms);
    state.counters["ratio_10k_1k"] = median(large.ms) / median(small.ms);
}
BENCHMARK(RowsSyncAfterOneProgressStepThousandAndTenThousand)->Unit(benchmark::kMillisecond)->Iterations(1);

// 1000 links pasted one after another: each Add is a queue change the row list follows.
void RowsAddThousandLinks(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir root;
        AppModel::EngineParts parts;
        parts.Root = root.path();
        auto model = std::make_unique<AppModel>(parts);
        Rows rows;
        QObject::connect(&model->Queue(), &Vantrel::DownloadQueue::Changed, &rows,
                         [&] { rows.Sync(model->Queue().Items(), model.get()); });
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) model->Add(QStringLiteral("https://media.example/watch?v=%1").arg(i));
        state.PauseTiming();
        if (rows.Count() != 1000) state.SkipWithError("not every link became a row");
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(RowsAddThousandLinks)->Unit(benchmark::kMillisecond)->Iterations(3);

double ResidentMegabytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

void Frame(QQuickWindow& window) {
    QEventLoop loop;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    window.update();
    loop.exec();
}

// The list window with the row template over `rows`; null (and the benchmark skipped) when
// it does not load.
std::unique_ptr<QQuickWindow> ListWindow(QQmlEngine& engine, Rows& rows, benchmark::State& state) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(Testing::kRowListQml, QUrl(QStringLiteral("qrc:/rows_bench/List.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("rows"), QVariant::fromValue(&rows)}})));
    if (!window) state.SkipWithError(component.errorString().toUtf8().constData());
    return window;
}

// Resident memory of 1000 rows (no thumbnails) in a list with the row template, above the
// same window with an empty list; scrolled through once so the view has seen every row.
void RowsMemoryOfThousandRows(benchmark::State& state) {
    ConfigureStyle();
    for (auto _ : state) {
        QQmlEngine engine;
        Rows rows;
        const std::unique_ptr<QQuickWindow> window = ListWindow(engine, rows, state);
        if (!window) return;
        for (int i = 0; i < 5; ++i) Frame(*window);
        const double empty = ResidentMegabytes();

        rows.Sync(ManyItems(1000), nullptr);
        auto* list = window->findChild<QQuickItem*>(QStringLiteral("list"));
        for (int y = 0; y < 1000; y += 8) {
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, y), Q_ARG(int, 0));
            Frame(*window);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Frame(*window);
        state.counters["empty_MB"] = empty;
        state.counters["rows_MB_above_empty"] = ResidentMegabytes() - empty;
    }
}
BENCHMARK(RowsMemoryOfThousandRows)->Unit(benchmark::kMillisecond)->Iterations(1);

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double Milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// The anchor: the same rows in a list whose delegate is plain text of about the row's
// height, nothing of the row template.
constexpr const char* kPlainListQml = R"(
import QtQuick
import QtQuick.Controls
import Tarvio

ApplicationWindow {
    required property Rows rows
    width: 540
    height: 710
    visible: true
    ListView {
        objectName: "list"
        anchors.fill: parent
        model: rows
        reuseItems: true
        delegate: Column {
            required property RowViewModel row
            width: ListView.view.width
            height: 96
            padding: 8
            spacing: 4
            Text { text: parent.row?.Title ?? ""; font.bold: true; color: palette.windowText }
            Text { text: parent.row?.StatusText ?? ""; color: palette.windowText }
        }
    }
}
)";

struct ScrollRun {
    std::vector<double> Frames, Gaps;
    bool Finished = false;
};

// 1000 rows scrolled top to bottom, 200 px a step at 60 Hz (about two rows, new rows every
// frame). A frame's time runs from the animation step that starts it to its swap, so it holds the
// polish, the sync and the render; the gaps between swaps are kept beside it.
ScrollRun Scroll(const char* qml, const QList<Vantrel::QueueItem>& items) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    Rows rows;
    rows.Sync(items, nullptr);
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/rows_bench/List.qml")));
    const std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("rows"), QVariant::fromValue(&rows)}})));
    ScrollRun run;
    if (!window) {
        qWarning("%s", qPrintable(component.errorString()));
        return run;
    }
    for (int i = 0; i < 5; ++i) Frame(*window);
    auto* list = window->findChild<QQuickItem*>(QStringLiteral("list"));

    std::mutex mutex;
    std::vector<Clock::time_point> starts, swaps;
    // Direct: the threaded render loop swaps on its own thread.
    const auto began = QObject::connect(window.get(), &QQuickWindow::afterAnimating, window.get(), [&] {
        const std::lock_guard lock(mutex);
        if (starts.size() == swaps.size()) starts.push_back(Clock::now());
    }, Qt::DirectConnection);
    const auto swapped = QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] {
        const std::lock_guard lock(mutex);
        if (swaps.size() < starts.size()) swaps.push_back(Clock::now());
    }, Qt::DirectConnection);

    // A steady 60 Hz scroll; the end is taken each step, since the list's estimates of its
    // height and origin change as it meets rows.
    QEventLoop loop;
    QTimer step;
    step.setInterval(16);
    QObject::connect(&step, &QTimer::timeout, &loop, [&] {
        const double end = list->property("originY").toDouble() +
                           list->property("contentHeight").toDouble() - list->height();
        const double y = list->property("contentY").toDouble();
        if (y >= end) {
            loop.quit();
            return;
        }
        list->setProperty("contentY", std::min(end, y + 200));
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    step.start();
    loop.exec();
    Frame(*window);
    QObject::disconnect(began);
    QObject::disconnect(swapped);

    const std::lock_guard lock(mutex);
    for (size_t i = 0; i < swaps.size(); ++i) run.Frames.push_back(Milliseconds(swaps[i] - starts[i]));
    for (size_t i = 1; i < swaps.size(); ++i) run.Gaps.push_back(Milliseconds(swaps[i] - swaps[i - 1]));
    run.Finished = list->property("atYEnd").toBool() && run.Frames.size() >= 60;
    return run;
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// The row template's scroll beside the plain list's, interleaved (plain, rows, plain, rows, …)
// so that both meet the same load; the medians over the rounds of each run's p50 and p95.
void RowsScrollThousandRows(benchmark::State& state) {
    ConfigureStyle();
    const QList<Vantrel::QueueItem> items = ManyItems(1000);
    constexpr int kRounds = 7;
    for (auto _ : state) {
        std::vector<double> rowsP50, rowsP95, plainP50, plainP95, rowsGap, ratios;
        for (int round = 0; round < kRounds; ++round) {
            const ScrollRun plain = Scroll(kPlainListQml, items);
            const ScrollRun rows = Scroll(Testing::kRowListQml, items);
            if (!plain.Finished || !rows.Finished) {
                state.SkipWithError("a list did not scroll to its end");
                return;
            }
            plainP50.push_back(Percentile(plain.Frames, 0.50));
            plainP95.push_back(Percentile(plain.Frames, 0.95));
            rowsP50.push_back(Percentile(rows.Frames, 0.50));
            rowsP95.push_back(Percentile(rows.Frames, 0.95));
            rowsGap.push_back(Percentile(rows.Gaps, 0.95));
            ratios.push_back(rowsP95.back() / plainP95.back());
        }
        state.counters["rounds"] = kRounds;
        state.counters["p50_frame_ms"] = Median(rowsP50);
        state.counters["p95_frame_ms"] = Median(rowsP95);
        state.counters["p95_gap_ms"] = Median(rowsGap);
        state.counters["plain_p50_frame_ms"] = Median(plainP50);
        state.counters["plain_p95_frame_ms"] = Median(plainP95);
        // The median of each round's ratio: a round's two scrolls met the same load.
        state.counters["p95_over_plain"] = Median(ratios);
    }
}
BENCHMARK(RowsScrollThousandRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace Tarvio
