#include "platform/known_folders.h"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace Vantrel::Platform {

QString LocalApplicationData() {
    // The XDG rule: a relative value is invalid and ignored; so is one that names no folder here.
    const std::optional<QString> xdg = DecodeFileName(qgetenv("XDG_DATA_HOME"));
    if (xdg && !xdg->isEmpty() && QDir::isAbsolutePath(*xdg)) return QDir::cleanPath(*xdg);
    return QDir::cleanPath(UserProfile() + "/.local/share");
}

QString UserProfile() {
    // A relative one would move with the working folder.
    if (const std::optional<QString> home = DecodeFileName(qgetenv("HOME")); home && home->startsWith(u'/'))
        return QDir::cleanPath(*home);
    // Without HOME, Qt's own answer is the file system's root.
    if (const std::optional<QByteArray> account = AccountHome())
        if (const std::optional<QString> home = DecodeFileName(*account)) return QDir::cleanPath(*home);
    return QDir::homePath();
}

QString RuntimeFolder() {
    const QByteArray name = qgetenv("XDG_RUNTIME_DIR");
    const std::optional<QString> folder = DecodeFileName(name);
    struct stat info {};
    if (!folder || !folder->startsWith(u'/') || ::lstat(name.constData(), &info) != 0) return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) return {};
    return *folder;
}

std::optional<QByteArray> AccountHome() {
    passwd entry{};
    passwd* account = nullptr;
    std::vector<char> buffer(16384);
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &account) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] != '/') return std::nullopt;
    return QByteArray(account->pw_dir);
}

std::optional<QString> DecodeFileName(const QByteArray& bytes) {
    const QString name = QFile::decodeName(bytes);
    if (QFile::encodeName(name) != bytes) return std::nullopt;
    return name;
}

}  // namespace Vantrel::Platform
