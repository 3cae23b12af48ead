/*
 * Keeps the sign-in cookie store in the data root's "signin" folder. Save turns cookies into
 * Netscape cookie-file lines and hands them to WriteWhole, which writes a temporary file, syncs it
 * and renames it over the old one. SetEnabled writes or deletes the empty "off" marker.
 * EnsureFolder runs before either write, so the folder exists and is owner-only first. Every path
 * comes from Folder, so CookiesFile, DisabledMarker and BrowserProfile agree on one folder for a
 * given root, and failures throw std::filesystem::filesystem_error carrying the errno and the
 * path.
 */
#include "core/sign_in.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include "core/data_layout.h"
#include "core/files.h"
#include "platform/file_moves.h"

namespace Vantrel {

namespace {

constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;

// The errno goes in with the generic category, so callers can compare the code against std::errc
// values.
[[noreturn]] void Fail(const char* what, const QString& path, int code) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path.toStdString()),
                                            std::error_code(code, std::generic_category()));
}

QString Folder(const std::optional<QString>& root) {
    return DataLayout::SignIn(DataLayout::Root(root));
}

// Creates the root as needed and "signin" inside it, owner-only.
QString EnsureFolder(const std::optional<QString>& root) {
    const QString folder = Folder(root);
    SignIn::MakeOwnerOnlyFolder(folder);
    return folder;
}

// Never follows a link planted at the name, and is owner-only whatever the umask.
int CreateOwnerOnly(const QByteArray& path, int flags) {
    return ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, FileMode);
}

void WriteWhole(const QString& path, const QByteArray& content) {
    const QString temporary = path + ".tmp";
    const QByteArray temporaryName = QFile::encodeName(temporary);
    // Whatever an earlier failure left there is replaced, never written through.
    if (::unlink(temporaryName.constData()) != 0 && errno != ENOENT) Fail("cannot replace", temporary, errno);
    // O_EXCL after the unlink: if the name was made again in between, the open fails instead of
    // writing into it.
    const int fd = CreateOwnerOnly(temporaryName, O_EXCL);
    if (fd < 0) Fail("cannot write", temporary, errno);
    // fchmod sets exactly 0600, restoring owner bits a umask may have removed; WriteAll's result
    // is taken as an errno, with 0 meaning all bytes were written.
    int error = ::fchmod(fd, FileMode) != 0
                    ? errno
                    : Platform::WriteAll(fd, content.constData(), static_cast<std::size_t>(content.size()));
    // The data is synced before the rename makes it visible under the real name.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // close runs even after an error, but the first error is the one reported.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error != 0) {
        // A partial copy of secrets is not left lying around.
        ::unlink(temporaryName.constData());
        Fail("cannot write", path, error);
    }
}

// A tab separates fields and a line break ends a record, so such text would split a cookie's line.
bool Writable(const QString& text) {
    return !text.contains(u'\t') && !text.contains(u'\n') && !text.contains(u'\r');
}

QByteArray Line(const SignInCookie& cookie) {
    qint64 expires = 0;
    if (cookie.Expires && cookie.Expires->isValid()) {
        // Whole seconds, rounded down also before 1970.
        const qint64 milliseconds = cookie.Expires->toMSecsSinceEpoch();
        // Division truncates toward zero, so negatives need one less: -1500 ms gives -1 - 1 = -2
        // seconds, the floor of -1.5.
        expires = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
    }
    // Fields in cookie-file order; HttpOnly is marked by a domain prefix, and expiry 0 is written
    // for a session cookie or an invalid date.
    const QStringList fields{
        cookie.HttpOnly ? "#HttpOnly_" + cookie.Domain : cookie.Domain,
        cookie.Domain.startsWith(u'.') ? "TRUE" : "FALSE",
        cookie.Path.isEmpty() ? "/" : cookie.Path,
        cookie.Secure ? "TRUE" : "FALSE",
        QString::number(expires),
        cookie.Name,
        cookie.Value,
    };
    return fields.join(u'\t').toUtf8() + '\n';
}

}  // namespace

QString SignIn::CookiesFile(const std::optional<QString>& root) {
    return Folder(root) + "/cookies.txt";
}

QString SignIn::DisabledMarker(const std::optional<QString>& root) {
    return Folder(root) + "/off";
}

QString SignIn::BrowserProfile(const std::optional<QString>& root) {
    return Folder(root) + "/browser";
}

void SignIn::RemoveUnfinishedBrowserProfile(const std::optional<QString>& root) {
    struct stat info {};
    // lstat does not follow a link, so a "signin" that is a link, or no "signin" at all, returns
    // here.
    if (::lstat(QFile::encodeName(Folder(root)).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (QFileInfo::exists(CookiesFile(root))) return;
    Files::TryDeleteDirectory(BrowserProfile(root));
}

void SignIn::MakeOwnerOnlyFolder(const QString& folder) {
    const QString parent = QFileInfo(folder).path();
    std::error_code error;
    // Missing parents get default modes; only the folder itself is narrowed below.
    std::filesystem::create_directories(std::filesystem::path(parent.toStdString()), error);
    if (error) Fail("cannot create the folder", parent, error.value());
    const QByteArray path = QFile::encodeName(folder);
    // EEXIST is accepted so that a folder already there is checked and narrowed.
    if (::mkdir(path.constData(), FolderMode) != 0 && errno != EEXIST)
        Fail("cannot create the folder", folder, errno);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) Fail("cannot create the folder", folder, errno);
    if (!S_ISDIR(info.st_mode)) Fail("cannot create the folder", folder, ENOTDIR);
    // Compares the permission and special bits only, and calls chmod only when they differ.
    if ((info.st_mode & 07777) != FolderMode) ::chmod(path.constData(), FolderMode);
}

void SignIn::SetEnabled(bool enabled, const std::optional<QString>& root) {
    if (enabled) {
        Files::TryDeleteFile(DisabledMarker(root));
        return;
    }
    EnsureFolder(root);
    const QString marker = DisabledMarker(root);
    // Without O_EXCL, an existing marker is reused and emptied.
    const int fd = CreateOwnerOnly(QFile::encodeName(marker), O_TRUNC);
    if (fd < 0) Fail("cannot write", marker, errno);
    ::close(fd);
}

void SignIn::Save(const QList<SignInCookie>& cookies, const std::optional<QString>& root) {
    // The header is always written, so an empty list still gives a valid cookie file.
    QByteArray text = "# Netscape HTTP Cookie File\n";
    for (const SignInCookie& cookie : cookies)
        if (Writable(cookie.Name) && Writable(cookie.Value) && Writable(cookie.Domain) &&
            Writable(cookie.Path))
            text += Line(cookie);
    EnsureFolder(root);
    WriteWhole(CookiesFile(root), text);
}

QStringList SignIn::Arguments(const QString& cookieFile) {
    return {"--cookies", cookieFile};
}

}  // namespace Vantrel
