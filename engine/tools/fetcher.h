#pragma once

#include <functional>
#include <stop_token>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

namespace Vantrel {

// What finding and installing a tool needs of HTTP. Failures leave as
// ToolException (Network, Server, UnexpectedRelease, Disk); the caller's
// cancellation as OperationCanceled.
class IFetcher {
public:
    virtual ~IFetcher() = default;

    // Where `address` redirects to (the redirect itself is not followed),
    // resolved to an absolute address.
    virtual QCoro::Task<QUrl> RedirectTargetAsync(QUrl address, std::stop_token token) = 0;

    // The whole body of a successful GET, redirects followed. Small documents only.
    virtual QCoro::Task<QByteArray> DataAsync(QUrl address, std::stop_token token) = 0;

    // Streams the body of a successful GET (redirects followed) into `path`,
    // replacing a file that is there, and reports progress from 0 to 1.
    virtual QCoro::Task<> DownloadAsync(QUrl address, QString path, std::function<void(double)> progress,
                                        std::stop_token token) = 0;
};

}  // namespace Vantrel
