#include "sign_in_window.h"

#include <QNetworkCookie>
#include <QWebEngineCertificateError>

#include "core/sign_in.h"

namespace Tarvio {

SignInWindow::Site SignInWindow::DefaultSite() {
    return {QUrl("https://accounts.google.com/ServiceLogin?service=youtube&continue="
                 "https%3A%2F%2Fwww.youtube.com%2Fsignin%3Faction_handle_signin%3Dtrue%26next%3D%252F"),
            QUrl("https://www.youtube.com/"), {}};
}

QString SignInWindow::Note() {
    return QStringLiteral(
        "Signing in gets your downloads through when the site asks to confirm you're not a bot. "
        "Tarvio uses your sign-in only then, and keeps it only on this PC. The site can limit accounts "
        "that download a lot (for example, videos stop playing for that account for a while), so "
        "consider a separate account rather than your main one.");
}

const QStringList& SignInWindow::RequiredCookies() {
    static const QStringList names{"LOGIN_INFO", "SAPISID", "__Secure-3PAPISID"};
    return names;
}

SignInWindow::SignInWindow(std::optional<QString> root, bool dark, Site site, QObject* parent)
    : QObject(parent), root_(std::move(root)), dark_(dark), site_(std::move(site)) {}

SignInWindow::~SignInWindow() = default;

void SignInWindow::Activate() {}

bool SignInWindow::IsSentTo(const QNetworkCookie&, const QUrl&) { return false; }

Vantrel::SignInCookie SignInWindow::ToSignInCookie(const QNetworkCookie&) { return {}; }

void SignInWindow::OnLoadingChanged(int, const QUrl&) {}

void SignInWindow::OnCertificateError(const QWebEngineCertificateError&) {}

void SignInWindow::Load() {}
void SignInWindow::CheckSignedIn() {}
void SignInWindow::OnCookieAdded(const QNetworkCookie&) {}
void SignInWindow::OnCookieRemoved(const QNetworkCookie&) {}
void SignInWindow::OnClosed() {}
void SignInWindow::Fail(const QString&) {}

}  // namespace Tarvio
