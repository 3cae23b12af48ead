/*
 * Tests SignIn, which saves sign-in cookies as a Netscape cookie file under a root's signin folder
 * and keeps an empty marker file there while sign-in is switched off. The checks cover the path
 * layout, the text of each line, and which cookies are left out. They also cover owner-only
 * permissions, refusing to write through a link at the temporary name, and readers never seeing a
 * half-written file. Failures must surface as std::filesystem::filesystem_error, and SetEnabled
 * must create or remove the marker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include "core/engine.h"
#include "core/sign_in.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace Vantrel::Testing;

namespace {

// Uses lstat so a link reports its own mode. It returns 0 when the path cannot be read and keeps
// only the permission, set-id and sticky bits.
mode_t Mode(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Parses ISO text with milliseconds and a zone, so a test can state an expiry exactly.
QDateTime At(const char* text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

// A cookie with the second flag false and no expiry, so its line has no HttpOnly prefix and 0 as
// the expiry.
SignInCookie Cookie(QString name, QString value = "v") {
    return SignInCookie{".youtube.com", "/", true, false, std::nullopt, std::move(name), std::move(value)};
}

// Every saved file starts with this line, even when there are no cookies.
const QByteArray Header = "# Netscape HTTP Cookie File\n";

TEST(SignIn, PathsLieInTheSignInFolderOfTheRoot) {
    EXPECT_EQ(SignIn::CookiesFile("/my root"), "/my root/signin/cookies.txt");
    EXPECT_EQ(SignIn::DisabledMarker("/my root"), "/my root/signin/off");
    // Without a root, the file lies under Engine::DataFolder().
    EXPECT_EQ(SignIn::CookiesFile(), Engine::DataFolder() + "/signin/cookies.txt");
    // Arguments only pairs --cookies with the path it is given.
    EXPECT_EQ(SignIn::Arguments("/my root/signin/cookies.txt"),
              (QStringList{"--cookies", "/my root/signin/cookies.txt"}));
}

TEST(SignIn, WritesOneNetscapeLinePerCookie) {
    QTemporaryDir root;
    const QList<SignInCookie> cookies{
        {".youtube.com", "/", true, true, At("2030-01-02T03:04:05.999Z"), "SAPISID", "abc/def"},
        {"accounts.google.com", "", false, false, std::nullopt, "session", "x y"},
        {"www.youtube.com", "/watch", false, false, At("1970-01-01T02:00:01+02:00"), "PREF", ""},
        {"a.example", "/", false, false, At("1969-12-31T23:59:59.500Z"), "old", "1"},
    };
    // Expiry is written in whole seconds since the epoch, rounded down. The .999 after 1893553445
    // is dropped, 02:00:01+02:00 is 1, and half a second before the epoch gives -1, not 0. A
    // missing expiry writes 0, an empty path writes /, and the second flag adds the #HttpOnly_
    // prefix.
    SignIn::Save(cookies, root.path());
    EXPECT_EQ(ReadFile(SignIn::CookiesFile(root.path())),
              Header +
                  "#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t1893553445\tSAPISID\tabc/def\n"
                  "accounts.google.com\tFALSE\t/\tFALSE\t0\tsession\tx y\n"
                  "www.youtube.com\tFALSE\t/watch\tFALSE\t1\tPREF\t\n"
                  "a.example\tFALSE\t/\tFALSE\t-1\told\t1\n");
}

TEST(SignIn, LeavesOutCookiesThatTheFormatCannotHold) {
    QTemporaryDir root;
    QList<SignInCookie> cookies{Cookie("first")};
    // Each of tab, line feed and carriage return goes into the name, value, domain and path of a
    // cookie of its own. All twelve must be dropped, while first and last stay, in order.
    for (const char* bad : {"\t", "\n", "\r"}) {
        cookies << Cookie(QString("name%1").arg(bad)) << Cookie("value", QString("a%1b").arg(bad));
        SignInCookie domain = Cookie("domain");
        domain.Domain += bad;
        SignInCookie path = Cookie("path");
        path.Path += bad;
        cookies << domain << path;
    }
    cookies << Cookie("last");
    SignIn::Save(cookies, root.path());
    EXPECT_EQ(ReadFile(SignIn::CookiesFile(root.path())),
              Header + ".youtube.com\tTRUE\t/\tTRUE\t0\tfirst\tv\n.youtube.com\tTRUE\t/\tTRUE\t0\tlast\tv\n");

    // Saving an empty list rewrites the file to the header alone.
    SignIn::Save({}, root.path());
    EXPECT_EQ(ReadFile(SignIn::CookiesFile(root.path())), Header);
}

TEST(SignIn, KeepsTheSecretsOwnerOnlyAndNeverWritesThroughALink) {
    QTemporaryDir root;
    const QString folder = root.filePath("signin");
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // A link planted at the temporary name must not redirect the secrets.
    const QString elsewhere = WriteFile(root.filePath("elsewhere.txt"), "untouched");
    ASSERT_TRUE(QFile::link(elsewhere, SignIn::CookiesFile(root.path()) + ".tmp"));
    // With a zero umask, the 0700 and 0600 checked below must come from Save itself, not from the
    // mask; the old mask is restored right after.
    const mode_t mask = ::umask(0);
    SignIn::Save({Cookie("SID")}, root.path());
    ::umask(mask);

    // The folder existed as 0755 and must be narrowed to 0700. Nothing may remain at the temporary
    // name, and the link's target keeps its text.
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(SignIn::CookiesFile(root.path())), 0600u);
    EXPECT_EQ(ReadFile(elsewhere), "untouched");
    EXPECT_FALSE(QFileInfo::exists(SignIn::CookiesFile(root.path()) + ".tmp"));
    EXPECT_TRUE(ReadFile(SignIn::CookiesFile(root.path())).endsWith("\tSID\tv\n"));

    QTemporaryDir fresh;
    // A root that does not exist yet, with a blank in its name, gets its signin folder created as
    // 0700.
    SignIn::Save({}, fresh.filePath("new root"));
    EXPECT_EQ(Mode(fresh.filePath("new root/signin")), 0700u);
}

TEST(SignIn, AReaderSeesTheOldFileOrTheNewOneWhole) {
    QTemporaryDir root;
    const auto list = [](int size, const QString& value) {
        QList<SignInCookie> cookies;
        for (int i = 0; i < size; ++i) cookies << Cookie(QString("c%1").arg(i), value);
        return cookies;
    };
    // The large list holds 5000 cookies with 200-character values, about a megabyte, which gives
    // the reader a real chance to open the file while a save is under way.
    const QList<SignInCookie> small = list(10, "small"), large = list(5000, QString(200, u'x'));
    SignIn::Save(small, root.path());
    const QByteArray smallText = ReadFile(SignIn::CookiesFile(root.path()));
    SignIn::Save(large, root.path());
    const QByteArray largeText = ReadFile(SignIn::CookiesFile(root.path()));

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0, reads = 0;
    std::thread reader([&] {
        const QString path = SignIn::CookiesFile(root.path());
        while (!done) {
            QFile file(path);
            // A failed open is skipped and not counted as a read.
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = file.readAll();
            // Any content other than the complete small or large text counts as torn.
            if (text != smallText && text != largeText) ++torn;
            ++reads;
        }
    });
    // Thirty saves alternate between the two lists while the reader runs.
    for (int i = 0; i < 30; ++i) SignIn::Save(i % 2 ? small : large, root.path());
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    // At least one read must have happened, or the zero torn count would prove nothing.
    EXPECT_GT(reads, 0);
}

TEST(SignIn, AFailedSaveReachesTheCallerAndKeepsThePreviousFile) {
    QTemporaryDir root;
    SignIn::Save({Cookie("before")}, root.path());
    const QByteArray before = ReadFile(SignIn::CookiesFile(root.path()));
    // A folder where the temporary file goes makes the write fail.
    ASSERT_TRUE(QDir().mkpath(SignIn::CookiesFile(root.path()) + ".tmp/inside"));
    // The error must come out of Save, and the earlier cookies.txt must remain byte for byte.
    EXPECT_THROW(SignIn::Save({Cookie("after")}, root.path()), std::filesystem::filesystem_error);
    EXPECT_EQ(ReadFile(SignIn::CookiesFile(root.path())), before);

    // A root that is a file cannot hold the folder.
    const QString file = WriteFile(root.filePath("plain"), "x");
    // Save and SetEnabled both fail this way when the signin folder cannot be made.
    EXPECT_THROW(SignIn::Save({}, file), std::filesystem::filesystem_error);
    EXPECT_THROW(SignIn::SetEnabled(false, file), std::filesystem::filesystem_error);
}

TEST(SignIn, SwitchingOffWritesTheEmptyMarkerAndOnRemovesIt) {
    QTemporaryDir root;
    const QString fresh = root.filePath("fresh");
    SignIn::SetEnabled(true, fresh);  // nothing there: nothing happens
    EXPECT_FALSE(QFileInfo::exists(fresh));

    // Switching off creates the root and its signin folder as 0700, with an empty marker.
    SignIn::SetEnabled(false, fresh);
    const QString marker = SignIn::DisabledMarker(fresh);
    EXPECT_TRUE(QFileInfo(marker).isFile());
    EXPECT_EQ(QFileInfo(marker).size(), 0);
    EXPECT_EQ(Mode(fresh + "/signin"), 0700u);

    // A marker that has content is emptied when sign-in is switched off again.
    WriteFile(marker, "stale");
    SignIn::SetEnabled(false, fresh);
    EXPECT_EQ(QFileInfo(marker).size(), 0);

    SignIn::SetEnabled(true, fresh);
    EXPECT_FALSE(QFileInfo::exists(marker));
    // Switching on when the marker is already gone must not throw.
    SignIn::SetEnabled(true, fresh);
}

}  // namespace
