#pragma once

#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickWebEngineProfile>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QtQml/qqmlregistration.h>

class QNetworkCookie;
class QQmlEngine;
class QQuickWindow;

namespace Vantrel {
struct SignInCookie;
}

namespace Tarvio {

// The browser window in which the user signs in to the video site. When the
// browser is back on the site's home page with a cookie that proves a
// sign-in, the home page's cookies go to the cookie store and the window
// closes itself. The browser keeps its profile in "browser" of "signin" of
// the data root, so signing out (deleting "signin") forgets it too.
class SignInWindow : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SignInController)
    QML_UNCREATABLE("Made by the settings dialog")
    Q_PROPERTY(QString Note READ Note CONSTANT)
    Q_PROPERTY(QString Failure READ Failure NOTIFY FailureChanged)
    Q_PROPERTY(QQuickWebEngineProfile* Profile READ Profile NOTIFY ProfileChanged)
    Q_PROPERTY(QUrl StartAddress READ StartAddress CONSTANT)

public:
    struct Site {
        QUrl SignInUri;  // the sign-in page; a sign-in continues to HomeUri
        QUrl HomeUri;    // the home page whose cookies are saved
        // Certificates (authorities or the server's own) accepted although the
        // browser does not trust them. Empty for the real site: the program
        // never accepts a certificate error; tests trust their own authority.
        QList<QSslCertificate> TrustedCertificates;
    };
    static Site DefaultSite();

    // The note above the browser, also shown by the settings dialog.
    static QString Note();
    // Any one of these for the home page means the user is signed in.
    static const QStringList& RequiredCookies();

    // Builds the window and starts preparing the browser; Activate shows it.
    SignInWindow(std::optional<QString> root, bool dark, Site site = DefaultSite(), QObject* parent = nullptr);
    ~SignInWindow() override;

    void Activate();

    // Whether the browser would send the cookie with a request for the address.
    static bool IsSentTo(const QNetworkCookie& cookie, const QUrl& address);
    static Vantrel::SignInCookie ToSignInCookie(const QNetworkCookie& cookie);

    QString Failure() const { return failure_; }
    QQuickWebEngineProfile* Profile() const { return profile_; }
    QUrl StartAddress() const { return site_.SignInUri; }
    // The window while it is open; null once it has closed.
    QQuickWindow* Window() const { return window_; }

    // Forwarded by the view: every load that ended, successful or not.
    Q_INVOKABLE void OnLoadingChanged(int status, const QUrl& address);
    Q_INVOKABLE void OnCertificateError(const QWebEngineCertificateError& error);

Q_SIGNALS:
    // Raised once, when the window has closed; true when the cookies were saved.
    // Without them the browser's profile is removed first.
    void Finished(bool signedIn);
    void FailureChanged();
    void ProfileChanged();

private:
    void Load();
    void CheckSignedIn();
    void OnCookieAdded(const QNetworkCookie& cookie);
    void OnCookieRemoved(const QNetworkCookie& cookie);
    void OnClosed();
    void Release();
    void Fail(const QString& message);

    std::optional<QString> root_;
    Site site_;
    QQmlEngine* engine_ = nullptr;
    QQuickWindow* window_ = nullptr;
    QPointer<QQuickWindow> closing_;  // deleted later, after it closed
    QQuickWebEngineProfile* profile_ = nullptr;
    QList<QNetworkCookie> cookies_;
    QUrl address_;
    bool onHome_ = false;
    bool replayAsked_ = false;
    bool signedIn_ = false;
    bool finished_ = false;
    QString failure_;
};

}  // namespace Tarvio
