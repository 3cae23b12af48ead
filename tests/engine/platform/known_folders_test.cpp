// The user's folders as the environment names them, and as a path can name them.
#include <gtest/gtest.h>

#include <optional>

#include <pwd.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "platform/known_folders.h"
#include "support/test_support.h"

namespace Vantrel::Platform {
namespace {

using Testing::ScopedEnv;

TEST(KnownFolders, AreTheFoldersTheEnvironmentNamesElseTheAccountsHome) {
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const QString own = QFile::decodeName(account->pw_dir);
    ASSERT_TRUE(own.startsWith('/'));
    struct Case {
        const char* name;
        std::optional<QByteArray> home;
        std::optional<QByteArray> data;
        QString profile;
        QString appData;
    };
    const Case cases[] = {
        {"both set", "/home/ann/", "/data/ann", "/home/ann", "/data/ann"},
        {"names beyond ASCII", "/home/\xC3\xA5sa", "/data/caf\xC3\xA9", QString::fromUtf8("/home/\xC3\xA5sa"),
         QString::fromUtf8("/data/caf\xC3\xA9")},
        {"no data folder", "/home/ann", std::nullopt, "/home/ann", "/home/ann/.local/share"},
        {"a relative data folder", "/home/ann", "data", "/home/ann", "/home/ann/.local/share"},
        // Read as text, it would be "/data/bad\uFFFD": another folder.
        {"a data folder whose name isn't UTF-8", "/home/ann", "/data/bad\xFF", "/home/ann", "/home/ann/.local/share"},
        // Not the file system's root, as Qt has it.
        {"no HOME", std::nullopt, std::nullopt, own, own + "/.local/share"},
        {"an empty HOME", "", "", own, own + "/.local/share"},
        {"a HOME whose name isn't UTF-8", "/home/bad\xFE", std::nullopt, own, own + "/.local/share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv home("HOME", c.home);
        const ScopedEnv data("XDG_DATA_HOME", c.data);
        EXPECT_EQ(UserProfile(), c.profile);
        EXPECT_EQ(LocalApplicationData(), c.appData);
    }
    EXPECT_EQ(AccountHome(), QByteArray(account->pw_dir));
}

}  // namespace
}  // namespace Vantrel::Platform
