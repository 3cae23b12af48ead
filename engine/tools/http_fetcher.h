#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "tools/fetcher.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace Vantrel {

// The one HTTP client of tool provisioning: GET over HTTPS, no cookies, no
// content encoding, a watchdog per step instead of an overall time limit.
// Lives on the thread that made it; its operations run on that thread's loop.
class HttpFetcher : public IFetcher {
public:
    static constexpr std::chrono::milliseconds DefaultWatchdog = std::chrono::seconds(30);
    static constexpr qint64 BufferSize = 65536;
    static inline const QString TemporarySuffix = QStringLiteral(".download");

    // "Tarvio/" + the engine's version + " (Linux)".
    static QString UserAgent();

    // `watchdog` limits each step; `extraAuthorities` are trusted beside the
    // system's certificate authorities (only tests hand any).
    explicit HttpFetcher(std::chrono::milliseconds watchdog = DefaultWatchdog,
                         QList<QSslCertificate> extraAuthorities = {});
    ~HttpFetcher() override;

    HttpFetcher(const HttpFetcher&) = delete;
    HttpFetcher& operator=(const HttpFetcher&) = delete;

    QCoro::Task<QUrl> RedirectTargetAsync(QUrl address, std::stop_token token) override;
    QCoro::Task<QByteArray> DataAsync(QUrl address, std::stop_token token) override;
    QCoro::Task<> DownloadAsync(QUrl address, QString path, std::function<void(double)> progress,
                                std::stop_token token) override;

private:
    QNetworkReply* Get(QNetworkAccessManager& client, const QUrl& address) const;

    std::chrono::milliseconds watchdog_;
    QList<QSslCertificate> extraAuthorities_;
    // Made at the first request: the TLS back end and its libraries load with it, and the
    // program's start has no use for them.
    mutable std::optional<QSslConfiguration> tls_;
    // Declared in reverse: the following client goes first.
    std::unique_ptr<QNetworkAccessManager> nonFollowing_;
    std::unique_ptr<QNetworkAccessManager> following_;
};

}  // namespace Vantrel
