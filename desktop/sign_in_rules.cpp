/*
 * Decides, without the browser, which site the sign-in opens and whether a cookie counts: host,
 * path, secure-scheme and expiry checks modelled on browser cookie rules, plus the conversion of a
 * browser cookie into the program's stored form. The browser's library and the program both use
 * these functions, so both judge a cookie the same way.
 */
#include "sign_in_rules.h"

#include <QDateTime>
#include <QNetworkCookie>

#include "core/sign_in.h"

namespace Tarvio::SignInRules {
namespace {

// A cookie path matches the request path itself or any path below it. "/a" matches "/a" and "/a/b"
// but not "/ab". Reading at(path.size()) is in range because a prefix that is not equal must be
// shorter.
bool PathMatches(const QString& cookiePath, const QString& requestPath) {
    const QString path = cookiePath.isEmpty() ? QStringLiteral("/") : cookiePath;
    if (requestPath == path) return true;
    if (!requestPath.startsWith(path)) return false;
    return path.endsWith(u'/') || requestPath.at(path.size()) == u'/';
}

}  // namespace

Site DefaultSite() {
    // The account page continues through the site's own sign-in handler to
    // its home page.
    return {QUrl(QStringLiteral(
                "https://accounts.google.com/ServiceLogin?service=youtube&continue="
                "https%3A%2F%2Fwww.youtube.com%2Fsignin%3Faction_handle_signin%3Dtrue%26next%3D%252F")),
            QUrl(QStringLiteral("https://www.youtube.com/")), {}};
}

QString Note() {
    return QStringLiteral(
        "Signing in gets your downloads through when the site asks to confirm you're not a bot. "
        "Tarvio uses your sign-in only then, and keeps it only on this PC. The site can limit accounts "
        "that download a lot (for example, videos stop playing for that account for a while), so "
        "consider a separate account rather than your main one.");
}

const QStringList& RequiredCookies() {
    // Built once and shared across calls.
    static const QStringList names{QStringLiteral("LOGIN_INFO"), QStringLiteral("SAPISID"),
                                   QStringLiteral("__Secure-3PAPISID")};
    return names;
}

bool IsSentTo(const QNetworkCookie& cookie, const QUrl& address) {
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
    // A secure cookie is sent only over https or wss.
    if (cookie.isSecure() && scheme != u"https" && scheme != u"wss") return false;
    // Session cookies never expire here; others must expire after the current time.
    return cookie.isSessionCookie() || cookie.expirationDate() > QDateTime::currentDateTimeUtc();
}

Vantrel::SignInCookie ToSignInCookie(const QNetworkCookie& cookie) {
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

}  // namespace Tarvio::SignInRules
