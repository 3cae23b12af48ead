/*
 * Stands in for a fetcher with no network. Each request first waits in Turn on a gate, which Hold
 * keeps taken until Answer gives it back. A request then fails with Failure if one is set, or else
 * answers: redirects with the same address, data with List, and downloads with nothing written.
 */
#include "desktop/support/feed_double.h"

#include "app_model.h"
#include "support/await.h"

namespace Tarvio::Testing {

void FeedDouble::Hold() { Vantrel::Testing::Await(gate_.AcquireAsync({})); }
void FeedDouble::Answer() { gate_.Release(); }

// Gives the gate back right after taking it, so it acts only as a checkpoint: a request passes
// through and does not keep the gate.
QCoro::Task<> FeedDouble::Turn() {
    co_await gate_.AcquireAsync({});
    gate_.Release();
    if (Failure) std::rethrow_exception(Failure);
}

QCoro::Task<QUrl> FeedDouble::RedirectTargetAsync(QUrl address, std::stop_token) {
    co_await Turn();
    co_return address;
}

QCoro::Task<QByteArray> FeedDouble::DataAsync(QUrl, std::stop_token) {
    co_await Turn();
    // A copy: QCoro's co_return moves from what it is given.
    co_return QByteArray(List);
}

QCoro::Task<> FeedDouble::DownloadAsync(QUrl, QString, std::function<void(double)>, std::stop_token) {
    co_await Turn();
}

std::unique_ptr<AppUpdater> FeedDouble::Updater(std::shared_ptr<FeedDouble> feed, const QString& folder) {
    AppUpdater::Options options;
    options.Install = SelfUpdate::Install(folder);
    options.RunningVersion = AppModel::Version();
    options.Fetcher = std::move(feed);
    options.Feed = QUrl(QStringLiteral("https://updates.example/feed/"));
    return std::make_unique<AppUpdater>(std::move(options));
}

}  // namespace Tarvio::Testing
