#pragma once

#include <exception>
#include <memory>

#include <QByteArray>

#include "app_updater.h"
#include "tools/fetcher.h"
#include "tools/setup_gate.h"

namespace Tarvio::Testing {

// An update feed without a server: answers its release list when let go, or
// fails every request with the failure it is given.
class FeedDouble : public Vantrel::IFetcher {
public:
    QByteArray List = R"({"releases": []})";
    std::exception_ptr Failure;

    // Holds every answer until Answer.
    void Hold();
    void Answer();

    QCoro::Task<QUrl> RedirectTargetAsync(QUrl address, std::stop_token token) override;
    QCoro::Task<QByteArray> DataAsync(QUrl address, std::stop_token token) override;
    QCoro::Task<> DownloadAsync(QUrl address, QString path, std::function<void(double)> progress,
                                std::stop_token token) override;

    // An updater of an install in `folder`, running this build's version, that asks this feed.
    static std::unique_ptr<AppUpdater> Updater(std::shared_ptr<FeedDouble> feed, const QString& folder);

private:
    QCoro::Task<> Turn();

    Vantrel::SetUpGate gate_;
};

}  // namespace Tarvio::Testing
