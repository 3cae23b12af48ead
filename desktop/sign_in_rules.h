#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkCookie;

namespace Vantrel {
struct SignInCookie;
}

namespace Tarvio {

// What the sign-in knows without its browser: the site, the note, and which cookies prove a
// sign-in. Shared by the program and the browser's library.
namespace SignInRules {

struct Site {
    QUrl SignInUri;  // the sign-in page; a sign-in continues to HomeUri
    QUrl HomeUri;    // the home page whose cookies are saved
    // Certificates (authorities or the server's own) accepted although the
    // browser does not trust them. Empty for the real site: the program
    // never accepts a certificate error; tests trust their own authority.
    QList<QSslCertificate> TrustedCertificates;
};
Site DefaultSite();

// The note above the browser, also shown by the settings dialog.
QString Note();
// Any one of these for the home page means the user is signed in.
const QStringList& RequiredCookies();

// Whether the browser would send the cookie with a request for the address.
bool IsSentTo(const QNetworkCookie& cookie, const QUrl& address);
Vantrel::SignInCookie ToSignInCookie(const QNetworkCookie& cookie);

}  // namespace SignInRules
}  // namespace Tarvio
