#include "tools/http_fetcher.h"

#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkInformation>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "core/cancellation.h"
#include "tools/tool_error.h"

namespace Vantrel {

namespace {

// Neither keeps nor sends a cookie.
class NoCookies : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// The proxy the system's settings name (the proxy variables), per manager.
class SystemProxies : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        return systemProxyForQuery(query);
    }
};

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (reply->isRunning()) reply->abort();
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Resumes at the reply's next sign of progress (headers, data, its end) or
// when the token stops, which throws OperationCanceled. Signals and stops are
// delivered through the reply's event loop, never from inside Qt's own code.
class ReplyEvent {
public:
    ReplyEvent(QNetworkReply* reply, std::stop_token token) : reply_(reply), token_(std::move(token)) {}

    bool await_ready() const noexcept { return token_.stop_requested(); }

    void await_suspend(std::coroutine_handle<> handle) {
        state_->handle = handle;
        auto state = state_;
        auto resume = [state] { state->Resume(); };
        state->connections = {
            QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_, resume, Qt::QueuedConnection),
            QObject::connect(reply_, &QNetworkReply::readyRead, reply_, resume, Qt::QueuedConnection),
            QObject::connect(reply_, &QNetworkReply::finished, reply_, resume, Qt::QueuedConnection),
        };
        QNetworkReply* reply = reply_;
        // The stop may come from any thread: only post from here.
        onStop_ = std::make_unique<StopCallback>(token_, [reply, state] {
            QMetaObject::invokeMethod(
                reply, [state] { state->Resume(); }, Qt::QueuedConnection);
        });
    }

    void await_resume() {
        onStop_.reset();
        ThrowIfCancelled(token_);
    }

private:
    struct State {
        std::coroutine_handle<> handle;
        bool resumed = false;
        QList<QMetaObject::Connection> connections;

        void Resume() {
            if (resumed) return;
            resumed = true;
            for (const auto& connection : connections) QObject::disconnect(connection);
            handle.resume();
        }
    };

    QNetworkReply* reply_;
    std::stop_token token_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    using StopCallback = std::stop_callback<std::function<void()>>;
    std::unique_ptr<StopCallback> onStop_;
};

// A stop source linked to the caller's token that also stops itself once its
// time is up. Destroying it disarms the timer, so it never fires later.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, const std::stop_token& caller)
        : link_(caller, [this] { source_.request_stop(); }) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { source_.request_stop(); });
        timer_.start(limit);
    }

    std::stop_token Token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    QTimer timer_;
    std::stop_callback<std::function<void()>> link_;
};

std::optional<int> StatusOf(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return std::nullopt;
    return status.toInt();
}

bool IsRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

enum class Until { Headers, FollowedHeaders, Data, Finished };

bool Reached(QNetworkReply* reply, Until until) {
    if (reply->isFinished()) return true;
    switch (until) {
        case Until::Headers:
            return StatusOf(reply).has_value();
        case Until::FollowedHeaders: {
            // A redirect is not the answer yet: the client follows it, or ends
            // the reply when it will not.
            const auto status = StatusOf(reply);
            return (status && !IsRedirectStatus(*status)) || reply->bytesAvailable() > 0;
        }
        case Until::Data:
            return reply->bytesAvailable() > 0;
        case Until::Finished:
            return false;
    }
    return false;
}

ToolException TimedOut(const QUrl& address) {
    return ToolException(ToolError::Network{false, address.host() + " timed out"});
}

bool ReportsOffline(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::HostNotFoundError) return true;
    static std::once_flag loaded;
    std::call_once(loaded, [] { QNetworkInformation::loadDefaultBackend(); });
    const auto* information = QNetworkInformation::instance();
    return information && information->reachability() == QNetworkInformation::Reachability::Disconnected;
}

ToolException TransportFailure(QNetworkReply* reply) {
    // A connection that failed (name lookup, handshake) stays cached and can
    // leave the next request to the same host waiting forever.
    if (QNetworkAccessManager* client = reply->manager()) client->clearConnectionCache();
    return ToolException(ToolError::Network{ReportsOffline(reply->error()), reply->errorString()});
}

// One watchdog step: waits until the reply reaches `until`, within `limit`.
QCoro::Task<> Perform(QNetworkReply* reply, Until until, QUrl address, std::chrono::milliseconds limit,
                      std::stop_token caller) {
    Watchdog watchdog(limit, caller);
    try {
        while (!Reached(reply, until)) co_await ReplyEvent(reply, watchdog.Token());
    } catch (const OperationCanceled&) {
        if (caller.stop_requested()) throw;
        throw TimedOut(address);
    }
}

// A status outside 200 to 299 fails as Server, naming the requested address.
void Check(int status, const QUrl& address) {
    if (status < 200 || status > 299) throw ToolException(ToolError::Server{status, address.toString()});
}

// The answer's status, or the transport failure that stopped the exchange.
int StatusOrFailure(QNetworkReply* reply) {
    const auto status = StatusOf(reply);
    if (!status) throw TransportFailure(reply);
    return *status;
}

ToolException DiskFailure(const QString& detail) {
    return ToolException(ToolError::Disk{detail});
}

// Deletes the temporary file however the download ends.
struct RemoveOnExit {
    QString path;
    ~RemoveOnExit() { QFile::remove(path); }
};

}  // namespace

QString HttpFetcher::UserAgent() {
    const QStringList parts = QStringLiteral(TARVIO_VERSION).split('.');
    return "Tarvio/" + parts.mid(0, 3).join('.') + " (Linux)";
}

HttpFetcher::HttpFetcher(std::chrono::milliseconds watchdog, QList<QSslCertificate> extraAuthorities)
    : watchdog_(watchdog),
      extraAuthorities_(std::move(extraAuthorities)),
      nonFollowing_(std::make_unique<QNetworkAccessManager>()),
      following_(std::make_unique<QNetworkAccessManager>()) {
    for (QNetworkAccessManager* client : {following_.get(), nonFollowing_.get()}) {
        client->setCookieJar(new NoCookies(client));
        client->setProxyFactory(new SystemProxies);
        client->setTransferTimeout(0);
        client->setStrictTransportSecurityEnabled(false);
        // A pooled connection keeps the TLS settings it was made with.
        client->clearConnectionCache();
    }
    following_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    nonFollowing_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpFetcher::~HttpFetcher() {
    following_.reset();
    nonFollowing_.reset();
}

QNetworkReply* HttpFetcher::Get(QNetworkAccessManager& client, const QUrl& address) const {
    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
    // Naming identity keeps Qt from asking for (and undoing) compression.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setMaximumRedirectsAllowed(50);
    request.setTransferTimeout(0);
    if (!tls_) {
        tls_ = QSslConfiguration::defaultConfiguration();
        if (!extraAuthorities_.isEmpty()) tls_->addCaCertificates(extraAuthorities_);
    }
    request.setSslConfiguration(*tls_);
    return client.get(request);
}

QCoro::Task<QUrl> HttpFetcher::RedirectTargetAsync(QUrl address, std::stop_token token) {
    ThrowIfCancelled(token);
    ReplyPtr reply(Get(*nonFollowing_, address));
    co_await Perform(reply.get(), Until::Headers, address, watchdog_, token);
    const int status = StatusOrFailure(reply.get());
    if (status >= 300 && status <= 399 && reply->hasRawHeader("Location")) {
        const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
        co_return location.isRelative() ? address.resolved(location) : location;
    }
    Check(status, address);
    throw ToolException(ToolError::UnexpectedRelease{address.toString() + " did not redirect to a release"});
}

QCoro::Task<QByteArray> HttpFetcher::DataAsync(QUrl address, std::stop_token token) {
    ThrowIfCancelled(token);
    ReplyPtr reply(Get(*following_, address));
    co_await Perform(reply.get(), Until::Finished, address, watchdog_, token);
    Check(StatusOrFailure(reply.get()), address);
    // An answer that broke off while its body was read.
    if (reply->error() != QNetworkReply::NoError) throw TransportFailure(reply.get());
    ThrowIfCancelled(token);
    co_return reply->isOpen() ? reply->readAll() : QByteArray();
}

QCoro::Task<> HttpFetcher::DownloadAsync(QUrl address, QString path, std::function<void(double)> progress,
                                         std::stop_token token) {
    ThrowIfCancelled(token);
    ReplyPtr reply(Get(*following_, address));
    // Qt stops reading the socket while this much waits, so the body streams.
    reply->setReadBufferSize(4 * BufferSize);
    co_await Perform(reply.get(), Until::FollowedHeaders, address, watchdog_, token);
    Check(StatusOrFailure(reply.get()), address);

    const QVariant declaredHeader = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 declared = declaredHeader.isValid() ? declaredHeader.toLongLong() : -1;
    const QString temporary = path + TemporarySuffix;
    RemoveOnExit cleanup{temporary};

    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw DiskFailure(file.errorString());
    qint64 received = 0;
    while (true) {
        co_await Perform(reply.get(), Until::Data, address, watchdog_, token);
        const QByteArray block = reply->isOpen() ? reply->read(BufferSize) : QByteArray();
        if (block.isEmpty()) {
            if (!reply->isFinished()) continue;
            // The body stream broke off: the download cannot be saved whole.
            if (reply->error() != QNetworkReply::NoError) throw DiskFailure(reply->errorString());
            break;
        }
        ThrowIfCancelled(token);
        if (file.write(block) != block.size()) throw DiskFailure(file.errorString());
        received += block.size();
        if (declared > 0) progress(std::min(1.0, double(received) / double(declared)));
    }
    if (!file.flush()) throw DiskFailure(file.errorString());
    file.close();
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        throw DiskFailure(QString::fromLocal8Bit(std::strerror(errno)));
    progress(1);
}

}  // namespace Vantrel
