#include "sign_in_window.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QNetworkCookie>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QVariantMap>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>

#include "style.h"

#include "core/data_layout.h"
#include "core/delay.h"
#include "core/detached.h"
#include "core/files.h"
#include "core/sign_in.h"

namespace Tarvio {
namespace {

const QString WindowQml = QStringLiteral("qrc:/qt/qml/Tarvio/qml/SignInWindow.qml");
const QString IconFile = QStringLiteral(":/qt/qml/Tarvio/assets/AppIcon.png");

// "signin" of the data root, absolute, as the browser's profile takes its paths.
QString SignInFolder(const std::optional<QString>& root) {
    return QFileInfo(Vantrel::DataLayout::SignIn(Vantrel::DataLayout::Root(root))).absoluteFilePath();
}

// "browser" in "signin": the embedded browser's whole profile.
QString BrowserFolder(const std::optional<QString>& root) {
    return SignInFolder(root) + QStringLiteral("/browser");
}

QCoro::Task<> RemoveProfile(QPointer<SignInWindow> window, QString folder) {
    // Retries for up to a second on what the browser still holds: off the UI thread.
    auto remove = [folder] { Vantrel::Files::TryDeleteDirectory(folder); };
    // The browser lets its profile go in its own time and may still write into it after
    // the first delete: the folder has to stay gone over two looks in a row.
    using namespace std::chrono_literals;
    for (int gone = 0, round = 0; gone < 2 && round < 20; ++round) {
        if (QFileInfo::exists(folder)) {
            gone = 0;
            co_await QtConcurrent::run(remove);
        } else {
            ++gone;
        }
        co_await Vantrel::Delay(150ms);
    }
    if (window) Q_EMIT window->Finished(false);
}

bool PathMatches(const QString& cookiePath, const QString& requestPath) {
    const QString path = cookiePath.isEmpty() ? QStringLiteral("/") : cookiePath;
    if (requestPath == path) return true;
    if (!requestPath.startsWith(path)) return false;
    return path.endsWith(u'/') || requestPath.at(path.size()) == u'/';
}

}  // namespace

SignInWindow::Site SignInWindow::DefaultSite() {
    // The account page continues through the site's own sign-in handler to
    // its home page.
    return {QUrl(QStringLiteral(
                "https://accounts.google.com/ServiceLogin?service=youtube&continue="
                "https%3A%2F%2Fwww.youtube.com%2Fsignin%3Faction_handle_signin%3Dtrue%26next%3D%252F")),
            QUrl(QStringLiteral("https://www.youtube.com/")), {}};
}

QString SignInWindow::Note() {
    return QStringLiteral(
        "Signing in gets your downloads through when the site asks to confirm you're not a bot. "
        "Tarvio uses your sign-in only then, and keeps it only on this PC. The site can limit accounts "
        "that download a lot (for example, videos stop playing for that account for a while), so "
        "consider a separate account rather than your main one.");
}

const QStringList& SignInWindow::RequiredCookies() {
    static const QStringList names{QStringLiteral("LOGIN_INFO"), QStringLiteral("SAPISID"),
                                   QStringLiteral("__Secure-3PAPISID")};
    return names;
}

SignInWindow::SignInWindow(std::optional<QString> root, bool dark, Site site, QObject* parent)
    : QObject(parent), root_(std::move(root)), site_(std::move(site)) {
    engine_ = new QQmlEngine(this);
    QQmlComponent component(engine_, QUrl(WindowQml));
    QObject* made = component.createWithInitialProperties({{QStringLiteral("signIn"), QVariant::fromValue(this)}});
    window_ = qobject_cast<QQuickWindow*>(made);
    if (!window_) {
        delete made;
        qWarning().noquote() << "The sign-in window's view did not load:" << component.errorString();
        return;
    }
    if (QFile::exists(IconFile)) window_->setIcon(QIcon(IconFile));
    // The window takes the caller's theme even where the system's differs.
    if (IsDark(QGuiApplication::palette()) == dark)
        FollowApplicationPalette(window_);
    else
        ApplyPalette(window_, ThemePalette(dark));
    connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) OnClosed();
    });
    Load();
}

SignInWindow::~SignInWindow() {
    // The view goes before the profile it uses.
    delete window_;
    delete closing_.data();
    delete profile_;
}

void SignInWindow::Activate() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->requestActivate();
}

bool SignInWindow::IsSentTo(const QNetworkCookie& cookie, const QUrl& address) {
    if (!address.isValid() || address.host().isEmpty()) return false;
    const QString host = address.host().toLower();
    QString domain = cookie.domain().toLower();
    if (domain.startsWith(u'.')) {
        domain.remove(0, 1);
        if (host != domain && !host.endsWith(u'.' + domain)) return false;
    } else if (host != domain) {
        return false;
    }
    const QString path = address.path().isEmpty() ? QStringLiteral("/") : address.path();
    if (!PathMatches(cookie.path(), path)) return false;
    const QString scheme = address.scheme().toLower();
    if (cookie.isSecure() && scheme != u"https" && scheme != u"wss") return false;
    return cookie.isSessionCookie() || cookie.expirationDate() > QDateTime::currentDateTimeUtc();
}

Vantrel::SignInCookie SignInWindow::ToSignInCookie(const QNetworkCookie& cookie) {
    Vantrel::SignInCookie converted;
    converted.Domain = cookie.domain();
    converted.Path = cookie.path();
    converted.Secure = cookie.isSecure();
    converted.HttpOnly = cookie.isHttpOnly();
    // Whole milliseconds, in UTC.
    if (!cookie.isSessionCookie())
        converted.Expires = QDateTime::fromMSecsSinceEpoch(cookie.expirationDate().toMSecsSinceEpoch(), Qt::UTC);
    converted.Name = QString::fromUtf8(cookie.name());
    converted.Value = QString::fromUtf8(cookie.value());
    return converted;
}

void SignInWindow::Load() {
    const QString browser = BrowserFolder(root_);
    try {
        // "signin" and the browser's profile hold the account's secrets.
        Vantrel::SignIn::MakeOwnerOnlyFolder(SignInFolder(root_));
        Vantrel::SignIn::MakeOwnerOnlyFolder(browser);
    } catch (const std::filesystem::filesystem_error& e) {
        Fail(QString::fromStdString(e.code().message()) + ": " + QString::fromStdString(e.path1().string()));
        return;
    }
    // Everything the browser keeps stays inside "browser", so signing out
    // (deleting "signin") forgets the account in the browser as well.
    // The paths come first: naming the profile opens its history and
    // preferences wherever the paths point at that moment.
    profile_ = new QQuickWebEngineProfile();
    profile_->setPersistentStoragePath(browser);
    profile_->setCachePath(browser + QStringLiteral("/cache"));
    profile_->setStorageName(QStringLiteral("signin"));
    profile_->setOffTheRecord(false);
    profile_->setDownloadPath(browser + QStringLiteral("/downloads"));
    profile_->setHttpCacheType(QQuickWebEngineProfile::DiskHttpCache);
    profile_->setPersistentCookiesPolicy(QQuickWebEngineProfile::ForcePersistentCookies);
    QWebEngineCookieStore* store = profile_->cookieStore();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &SignInWindow::OnCookieAdded);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &SignInWindow::OnCookieRemoved);
    // The view appears with the profile and opens the sign-in page.
    Q_EMIT ProfileChanged();
}

void SignInWindow::Fail(const QString& message) {
    failure_ = QStringLiteral("The sign-in window couldn't open: ") + message;
    Q_EMIT FailureChanged();
}

void SignInWindow::OnLoadingChanged(int status, const QUrl& address) {
    if (status == QWebEngineLoadingInfo::LoadStartedStatus) {
        onHome_ = false;
        return;
    }
    address_ = address;
    onHome_ = address.toString().startsWith(site_.HomeUri.toString(), Qt::CaseInsensitive);
    // The store reports the cookies of earlier sessions only when asked, once
    // the browser runs (Qt 6.4 answers nothing; the site's own sign-in sets
    // its cookies again, and those are reported as they change).
    if (!replayAsked_ && profile_) {
        replayAsked_ = true;
        profile_->cookieStore()->loadAllCookies();
    }
    CheckSignedIn();
}

void SignInWindow::OnCertificateError(const QWebEngineCertificateError& error) {
    if (!error.isOverridable()) return;
    for (const QSslCertificate& certificate : error.certificateChain()) {
        if (site_.TrustedCertificates.contains(certificate)) {
            QWebEngineCertificateError answer = error;
            answer.acceptCertificate();
            return;
        }
    }
}

void SignInWindow::CheckSignedIn() {
    if (signedIn_ || finished_ || !onHome_) return;
    QList<Vantrel::SignInCookie> home;
    bool proven = false;
    for (const QNetworkCookie& cookie : cookies_) {
        if (!IsSentTo(cookie, site_.HomeUri)) continue;
        home.append(ToSignInCookie(cookie));
        proven = proven || RequiredCookies().contains(home.last().Name, Qt::CaseSensitive);
    }
    if (!proven) return;
    try {
        Vantrel::SignIn::Save(home, root_);
    } catch (const std::exception& e) {
        // The window stays open; the next visit of the home page tries again.
        qWarning().noquote() << "The sign-in cookies were not saved:" << e.what();
        return;
    }
    signedIn_ = true;
    if (window_ && window_->isVisible())
        window_->close();
    else
        OnClosed();
}

void SignInWindow::OnCookieAdded(const QNetworkCookie& cookie) {
    bool replaced = false;
    for (QNetworkCookie& known : cookies_) {
        if (!known.hasSameIdentifier(cookie)) continue;
        // A cookie reported again as text carries its expiry in whole
        // seconds; the first report's milliseconds are kept.
        const bool same = known.value() == cookie.value() && known.isSessionCookie() == cookie.isSessionCookie() &&
                          std::abs(known.expirationDate().msecsTo(cookie.expirationDate())) < 1000;
        if (!same) known = cookie;
        replaced = true;
        break;
    }
    if (!replaced) cookies_.append(cookie);
    // A proof that arrives after the home page has loaded still counts.
    if (onHome_ && RequiredCookies().contains(QString::fromUtf8(cookie.name()), Qt::CaseSensitive))
        QTimer::singleShot(0, this, &SignInWindow::CheckSignedIn);
}

void SignInWindow::OnCookieRemoved(const QNetworkCookie& cookie) {
    cookies_.removeIf([&](const QNetworkCookie& known) { return known.hasSameIdentifier(cookie); });
}

void SignInWindow::OnClosed() {
    if (finished_) return;
    finished_ = true;
    onHome_ = false;
    // The browser is let go at once, so that nothing writes into "signin"
    // after the window has closed.
    QQuickWindow* window = window_;
    window_ = nullptr;
    if (!window) {
        Release();
        return;
    }
    closing_ = window;
    connect(window, &QObject::destroyed, this, &SignInWindow::Release);
    window->deleteLater();
}

void SignInWindow::Release() {
    delete profile_;
    profile_ = nullptr;
    Q_EMIT ProfileChanged();
    // A sign-in that saved no cookies leaves no profile (cookies, history)
    // behind: nothing else would ever offer to remove it.
    if (!signedIn_ && !QFileInfo::exists(Vantrel::SignIn::CookiesFile(root_))) {
        Vantrel::StartDetached(RemoveProfile(QPointer<SignInWindow>(this), BrowserFolder(root_)));
        return;
    }
    Q_EMIT Finished(signedIn_);
}

}  // namespace Tarvio
