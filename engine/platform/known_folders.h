#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace Vantrel::Platform {

// The per-user folder for application data ($XDG_DATA_HOME, else ~/.local/share).
QString LocalApplicationData();

// The user's own folder ($HOME when it names a folder from the root, else the account's home).
QString UserProfile();

// The user's runtime folder ($XDG_RUNTIME_DIR) when it is one by the XDG base directory
// rules: named from the root, a folder and not a link, this user's, and open to no one else
// (mode 0700). Anything else may be another user's, who could then make or lock what is
// kept there. Empty otherwise.
QString RuntimeFolder();

// The home folder the password database gives this process's account: none without an entry,
// or when it names no absolute folder.
std::optional<QByteArray> AccountHome();

// A file name as QString, when it can be one: QFile::decodeName turns bytes that aren't UTF-8
// into U+FFFD, and so into the name of another file. None then.
std::optional<QString> DecodeFileName(const QByteArray& bytes);

}  // namespace Vantrel::Platform
