// A check that finds nothing new against a feed on 127.0.0.1: the whole check
// beside the feed's bare round trip, so that the updater's own cost shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <QFile>
#include <QTemporaryDir>

#include "app_model.h"
#include "app_updater.h"
#include "support/await.h"
#include "support/local_https_server.h"
#include "support/release_source.h"
#include "tools/http_fetcher.h"

namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::Await;

// Holds one local HTTPS server and its release list for both benchmarks. Members are built in the
// order they are declared, so the server exists before releases and fetcher are built from it, and
// the fetcher is built with the server's authorities.
struct Feed {
    Vantrel::Testing::LocalHttpsServer server;
    Vantrel::Testing::ReleaseSource releases{server};
    QTemporaryDir install;
    std::shared_ptr<Vantrel::HttpFetcher> fetcher =
        std::make_shared<Vantrel::HttpFetcher>(30s, server.Authorities());

    Feed() {
        // Builds a list of 20 releases, 0.0.0 to 0.0.19, each with size 1 and a hash of 64 'a'
        // characters; entry 0 gets no leading comma, so the JSON stays valid.
        QByteArray list = R"({"releases": [)";
        for (int i = 0; i < 20; ++i)
            list += QStringLiteral(R"(%1{"version": "0.0.%2", "file": "t%2.tar.xz", "size": 1, "sha256": "%3"})")
                        .arg(i ? "," : "")
                        .arg(i)
                        .arg(QString(64, u'a'))
                        .toUtf8();
        list += "]}";
        releases.WebFile(QStringLiteral("/feed/releases.json"), list);
    }

    // A new updater on each call, sharing the feed's fetcher and pointed at the "/feed/" prefix;
    // it reports as the running app version.
    std::unique_ptr<Tarvio::AppUpdater> Updater() {
        Tarvio::AppUpdater::Options options;
        options.Install = Tarvio::SelfUpdate::Install(install.path());
        options.RunningVersion = Tarvio::AppModel::Version();
        options.Fetcher = fetcher;
        options.Feed = server.Url(QStringLiteral("/feed/"));
        return std::make_unique<Tarvio::AppUpdater>(std::move(options));
    }
};

Feed& SharedFeed() {
    // Built on the first call and kept until the program exits, so the server and the list are set
    // up only once for both benchmarks.
    static Feed feed;
    return feed;
}

void BM_FeedRoundTrip(benchmark::State& state) {
    Feed& feed = SharedFeed();
    const QUrl url = feed.server.Url(QStringLiteral("/feed/releases.json"));
    // The baseline: the same fetcher fetches the list file directly, with no updater work around
    // it; Await waits for each fetch.
    for (auto _ : state) benchmark::DoNotOptimize(Await(feed.fetcher->DataAsync(url, {})));
}
BENCHMARK(BM_FeedRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckFindsNothingNew(benchmark::State& state) {
    Feed& feed = SharedFeed();
    // One updater serves every iteration. Any message that does not end in " is up to date." skips
    // the run, with that message as the error.
    std::unique_ptr<Tarvio::AppUpdater> updater = feed.Updater();
    for (auto _ : state) {
        const QString message = Await(updater->CheckAsync());
        if (!message.endsWith(QStringLiteral(" is up to date."))) state.SkipWithError(message.toStdString().c_str());
    }
}
BENCHMARK(BM_CheckFindsNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
