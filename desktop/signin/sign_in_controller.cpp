#include "sign_in_controller.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <type_traits>
#include <utility>

#include <QDateTime>
#include <QEventLoopLocker>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlError>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QVariantMap>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>

#include "core/data_layout.h"
#include "core/delay.h"
#include "core/detached.h"
#include "core/files.h"
#include "core/sign_in.h"

namespace Tarvio {
namespace {

const QString WindowQml = QStringLiteral("qrc:/qt/qml/Tarvio/SignIn/SignInWindow.qml");

// "signin" of the data root, absolute, as the browser's profile takes its paths.
QString SignInFolder(const std::optional<QString>& root) {
    return QFileInfo(Vantrel::DataLayout::SignIn(Vantrel::DataLayout::Root(root))).absoluteFilePath();
}

// "browser" in "signin": the embedded browser's whole profile.
QString BrowserFolder(const std::optional<QString>& root) {
    return QFileInfo(Vantrel::SignIn::BrowserProfile(root)).absoluteFilePath();
}

QCoro::Task<> RemoveProfile(QPointer<SignInController> window, QString folder) {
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
    if (window) window->Finish(false);
}

}  // namespace

SignInController::SignInController(std::optional<QString> root, SignInRules::Site site,
                                   std::function<void(bool)> finished)
    : root_(std::move(root)), site_(std::move(site)), finished_(std::move(finished)) {
    engine_ = new QQmlEngine(this);
    QQmlComponent component(engine_, QUrl(WindowQml));
    QObject* made = component.isReady() ? component.createWithInitialProperties(
                                              {{QStringLiteral("signIn"), QVariant::fromValue(this)}})
                                        : nullptr;
    window_ = qobject_cast<QQuickWindow*>(made);
    if (!window_) {
        delete made;
        // No window to show it in: the caller tells the user.
        QStringList errors;
        for (const QQmlError& error : component.errors())
            errors.append(error.description().isEmpty() ? error.toString() : error.description());
        failure_ = errors.isEmpty() ? QStringLiteral("its view made no window") : errors.join(QStringLiteral("; "));
        return;
    }
    connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) OnClosed();
    });
    Load();
}

SignInController::~SignInController() {
    // Whoever made it is going away with it: nothing to tell.
    finished_ = nullptr;
    // The view goes before the profile it uses.
    delete window_;
    delete closing_.data();
    delete profile_;
}

void SignInController::Load() {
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
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &SignInController::OnCookieAdded);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &SignInController::OnCookieRemoved);
    // The view appears with the profile and opens the sign-in page.
    Q_EMIT ProfileChanged();
}

void SignInController::Fail(const QString& message) {
    failure_ = QStringLiteral("The sign-in window couldn't open: ") + message;
    Q_EMIT FailureChanged();
}

void SignInController::OnLoadingChanged(int status, const QUrl& address) {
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

void SignInController::OnCertificateError(const QWebEngineCertificateError& error) {
    if (!error.isOverridable()) return;
    for (const QSslCertificate& certificate : error.certificateChain()) {
        if (site_.TrustedCertificates.contains(certificate)) {
            QWebEngineCertificateError answer = error;
            answer.acceptCertificate();
            return;
        }
    }
}

void SignInController::CheckSignedIn() {
    if (signedIn_ || closed_ || !onHome_) return;
    QList<Vantrel::SignInCookie> home;
    bool proven = false;
    for (const QNetworkCookie& cookie : cookies_) {
        if (!SignInRules::IsSentTo(cookie, site_.HomeUri)) continue;
        home.append(SignInRules::ToSignInCookie(cookie));
        proven = proven || SignInRules::RequiredCookies().contains(home.last().Name, Qt::CaseSensitive);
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

void SignInController::OnCookieAdded(const QNetworkCookie& cookie) {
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
    if (onHome_ && SignInRules::RequiredCookies().contains(QString::fromUtf8(cookie.name()), Qt::CaseSensitive))
        QTimer::singleShot(0, this, &SignInController::CheckSignedIn);
}

void SignInController::OnCookieRemoved(const QNetworkCookie& cookie) {
    cookies_.removeIf([&](const QNetworkCookie& known) { return known.hasSameIdentifier(cookie); });
}

void SignInController::OnClosed() {
    if (closed_) return;
    closed_ = true;
    onHome_ = false;
    // A program that ends with this window still removes the profile first.
    ending_ = std::make_unique<QEventLoopLocker>();
    // The browser is let go at once, so that nothing writes into "signin"
    // after the window has closed.
    QQuickWindow* window = window_;
    window_ = nullptr;
    if (!window) {
        Release();
        return;
    }
    closing_ = window;
    connect(window, &QObject::destroyed, this, &SignInController::Release);
    window->deleteLater();
}

void SignInController::Release() {
    delete profile_;
    profile_ = nullptr;
    Q_EMIT ProfileChanged();
    // A sign-in that saved no cookies leaves no profile (cookies, history)
    // behind: nothing else would ever offer to remove it.
    if (!signedIn_ && !QFileInfo::exists(Vantrel::SignIn::CookiesFile(root_))) {
        Vantrel::StartDetached(RemoveProfile(QPointer<SignInController>(this), BrowserFolder(root_)));
        return;
    }
    Finish(signedIn_);
}

void SignInController::Finish(bool signedIn) {
    // Let go after the report, whose listeners may delete this.
    const std::unique_ptr<QEventLoopLocker> ending = std::move(ending_);
    if (finished_) finished_(signedIn);
}

}  // namespace Tarvio

// The library's entry, found by name: its type is the one the program calls it as.
extern "C" Q_DECL_EXPORT Tarvio::SignInBrowser* TarvioMakeSignInBrowser1(const std::optional<QString>& root,
                                                                         const Tarvio::SignInRules::Site& site,
                                                                         std::function<void(bool)> finished) {
    return new Tarvio::SignInController(root, site, std::move(finished));
}
static_assert(std::is_same_v<decltype(&TarvioMakeSignInBrowser1), Tarvio::MakeSignInBrowser>);
