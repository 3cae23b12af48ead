#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickWebEngineProfile>
#include <QString>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QtQml/qqmlregistration.h>

#include "sign_in_browser.h"

class QEventLoopLocker;
class QNetworkCookie;
class QQmlEngine;
class QQuickWindow;

namespace Tarvio {

// The browser window in which the user signs in to the video site. When the
// browser is back on the site's home page with a cookie that proves a
// sign-in, the home page's cookies go to the cookie store and the window
// closes itself. The browser keeps its profile in "browser" of "signin" of
// the data root, so signing out (deleting "signin") forgets it too.
class SignInController : public QObject, public SignInBrowser {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the sign-in window")
    Q_PROPERTY(QString Note READ Note CONSTANT)
    Q_PROPERTY(QString Failure READ Failure NOTIFY FailureChanged)
    Q_PROPERTY(QQuickWebEngineProfile* Profile READ Profile NOTIFY ProfileChanged)
    Q_PROPERTY(QUrl StartAddress READ StartAddress CONSTANT)

public:
    // Builds the window and starts preparing the browser; showing it is the caller's.
    SignInController(std::optional<QString> root, SignInRules::Site site, std::function<void(bool)> finished);
    ~SignInController() override;

    static QString Note() { return SignInRules::Note(); }
    QString Failure() const override { return failure_; }
    QQuickWebEngineProfile* Profile() const { return profile_; }
    QUrl StartAddress() const { return site_.SignInUri; }
    QQuickWindow* Window() const override { return window_; }

    // Forwarded by the view: every load that ended, successful or not.
    Q_INVOKABLE void OnLoadingChanged(int status, const QUrl& address);
    Q_INVOKABLE void OnCertificateError(const QWebEngineCertificateError& error);

    // Once, when the window has closed; without saved cookies the browser's profile is removed first.
    void Finish(bool signedIn);

Q_SIGNALS:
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
    SignInRules::Site site_;
    std::function<void(bool)> finished_;
    QQmlEngine* engine_ = nullptr;
    QQuickWindow* window_ = nullptr;
    QPointer<QQuickWindow> closing_;  // deleted later, after it closed
    QQuickWebEngineProfile* profile_ = nullptr;
    QList<QNetworkCookie> cookies_;
    QUrl address_;
    bool onHome_ = false;
    bool replayAsked_ = false;
    bool signedIn_ = false;
    bool closed_ = false;
    // From the window's close to the end's report: the program does not quit in between.
    std::unique_ptr<QEventLoopLocker> ending_;
    QString failure_;
};

}  // namespace Tarvio
