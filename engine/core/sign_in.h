#pragma once

#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace Vantrel {

// One cookie as the sign-in window hands it over.
struct SignInCookie {
    QString Domain;  // a leading "." includes the sub-domains
    QString Path;    // may be empty
    bool Secure = false;
    bool HttpOnly = false;
    std::optional<QDateTime> Expires;  // none for a session cookie
    QString Name;
    QString Value;
    bool operator==(const SignInCookie&) const = default;
};

// The sign-in cookie store: a Netscape cookie file for yt-dlp's "--cookies"
// and an empty marker that switches its use off, both in the folder "signin"
// of the data root (Engine::DataFolder without a root). The cookies are
// secrets: the folder is kept at 0700 and the file at 0600.
class SignIn {
public:
    static QString CookiesFile(const std::optional<QString>& root = std::nullopt);
    static QString DisabledMarker(const std::optional<QString>& root = std::nullopt);
    // The sign-in window's browser profile, "browser" beside the cookie file.
    static QString BrowserProfile(const std::optional<QString>& root = std::nullopt);

    // Removes a browser profile that has no cookie file beside it: a sign-in that never
    // finished (the program was killed) left it. Follows no link: a "signin" that is a link
    // is left alone, a "browser" that is one loses only the link.
    static void RemoveUnfinishedBrowserProfile(const std::optional<QString>& root = std::nullopt);

    // Creates the folder and its missing parents, and makes the folder itself
    // owner-only (narrowing one that is there already): "signin" and what the
    // sign-in window keeps inside it. Throws std::filesystem::filesystem_error
    // naming the folder that failed.
    static void MakeOwnerOnlyFolder(const QString& folder);

    // On: deletes the marker quietly. Off: writes the empty marker, creating
    // the folder. Throws std::filesystem::filesystem_error when switching off fails.
    static void SetEnabled(bool enabled, const std::optional<QString>& root = std::nullopt);

    // Writes the whole file through "cookies.txt.tmp" and a rename, so that a
    // reader sees the old file or the new one, never a part. Cookies with a
    // tab or line break in a text are left out. Throws
    // std::filesystem::filesystem_error on input/output and access errors,
    // leaving the previous file as it was.
    static void Save(const QList<SignInCookie>& cookies, const std::optional<QString>& root = std::nullopt);

    static QStringList Arguments(const QString& cookieFile);
};

}  // namespace Vantrel
