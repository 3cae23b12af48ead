// The user's folders as the environment names them, and as a path can name them.
#include <gtest/gtest.h>

#include <optional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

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
        // It would move with the working folder.
        {"a relative HOME", "relhome", std::nullopt, own, own + "/.local/share"},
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

// Only a folder of this user's that no one else may enter is the runtime folder: in any other,
// another user could make and hold the files kept there.
TEST(KnownFolders, TheRuntimeFolderIsOnlyOneThatIsThisUsersAlone) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    const auto folder = [&](const QByteArray& name, mode_t mode, uid_t owner = ::geteuid()) {
        const QByteArray path = base + '/' + name;
        EXPECT_EQ(::mkdir(path.constData(), 0700), 0);
        EXPECT_EQ(::chmod(path.constData(), mode), 0);
        EXPECT_EQ(::chown(path.constData(), owner, gid_t(-1)), 0);
        return path;
    };
    const QByteArray own = folder("own", 0700);
    ASSERT_EQ(::symlink(own.constData(), base + "/link"), 0);
    Testing::WriteFile(dir.filePath("file"), "");
    ASSERT_EQ(::chmod(base + "/file", 0700), 0);
    struct Case {
        const char* name;
        std::optional<QByteArray> value;
        bool runtime;
    };
    const Case cases[] = {
        {"this user's, mode 0700", own, true},
        {"open to all, as /tmp is", folder("shared", 01777), false},
        {"open to the group", folder("group", 0750), false},
        {"another user's", folder("other", 0700, nobody->pw_uid), false},
        {"a link to this user's", base + "/link", false},
        {"a file", base + "/file", false},
        {"missing", base + "/missing", false},
        {"relative", "own", false},
        {"a name that isn't UTF-8", folder("bad\xFF", 0700), false},
        {"empty", "", false},
        {"unset", std::nullopt, false},
    };
    // Where "own" names the folder too.
    const QString working = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
        EXPECT_EQ(RuntimeFolder(), c.runtime ? QFile::decodeName(own) : QString());
    }
    QDir::setCurrent(working);
    ::rmdir(base + "/bad\xFF");  // a name that QTemporaryDir can't remove
}

}  // namespace
}  // namespace Vantrel::Platform
