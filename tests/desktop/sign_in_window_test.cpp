// The sign-in window in a real Qt WebEngine browser, offscreen, against a
// local HTTPS "site" on 127.0.0.1: sign-in page on "localhost", home page on
// "127.0.0.1".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkCookie>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>

#include "core/sign_in.h"
#include "sign_in_window.h"
#include "style.h"
#include "support/local_https_server.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using Tarvio::SignInWindow;
using Vantrel::SignIn;
using Vantrel::Testing::BuildDir;
using Vantrel::Testing::LocalHttpsServer;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::Spin;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;

namespace {

// Set before the browser starts (the test main initialises it later): the
// browser talks to nothing but the local site, and keeps whatever it writes
// outside a profile in a home of this process's own.
struct BrowserIsolation {
    // Removed when the program ends; its path serves as HOME and every XDG base folder for the
    // whole process, so files the browser writes outside its profile land here and can be listed.
    QTemporaryDir home;
    // Runs during static initialisation, before main and so before Qt WebEngine reads its flags or
    // the environment.
    BrowserIsolation() {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
                "--disable-background-networking --disable-component-update --no-first-run "
                "--disable-sync --no-pings --dns-prefetch-disable --disable-domain-reliability "
                "--disable-breakpad --no-proxy-server \"--host-resolver-rules=MAP * 127.0.0.1\"");
        // All four variables get the same folder, which TheBrowserKeepsItsProfileOnlyInsideSignIn
        // scans for stray files.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
            qputenv(name, QFile::encodeName(home.path()));
    }
};
BrowserIsolation isolation;

// One day in seconds, the Max-Age of the lasting cookies; a saved expiry is checked to lie between
// the start time plus this and the end time plus this.
constexpr int kMaxAge = 86400;

// Formats an HTTP date in the C locale, so the day and month names stay English whatever the
// system locale.
QByteArray HttpDate(const QDateTime& when) {
    return QLocale::c().toString(when.toUTC(), "ddd, dd MMM yyyy hh:mm:ss 'GMT'").toLatin1();
}

// The server's own certificate, verified against its authority; the window
// trusts exactly that one.
QSslCertificate ServerCertificate(const LocalHttpsServer& server) {
    // Connects only to read the certificate the server presents.
    QSslSocket socket;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Trusts nothing but the server's own authorities, so the handshake succeeds only with the
    // server's chain, and the peer certificate is the one the window is then given to trust.
    configuration.setCaCertificates(server.Authorities());
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted("127.0.0.1", quint16(server.Port()));
    // On failure the test is marked failed and a null certificate is returned, so the later tests
    // fail instead of crashing.
    if (!socket.waitForEncrypted(30000)) {
        ADD_FAILURE() << "no handshake with the test server: " << socket.errorString().toStdString();
        return QSslCertificate();
    }
    return socket.peerCertificate();
}

// Splits the file on newlines and drops empty lines and the Netscape header; a set makes the
// comparison ignore line order.
std::set<std::string> Lines(const QString& file) {
    std::set<std::string> lines;
    for (const QByteArray& line : ReadFile(file).split('\n'))
        if (!line.isEmpty() && !line.startsWith("# Netscape")) lines.insert(line.toStdString());
    return lines;
}

// One HTTPS server and its certificate serve the whole suite; each test gets its own data folder.
class SignInWindowTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the style is set and the server answers
    // before any window is built.
    static void SetUpTestSuite() {
        Tarvio::ConfigureStyle();
        server_ = new LocalHttpsServer();
        certificate_ = new QSslCertificate(ServerCertificate(*server_));
    }
    // The certificate is deleted before the server that presented it.
    static void TearDownTestSuite() {
        delete certificate_;
        delete server_;
    }
    // Routes and recorded requests are reset so one test's routes or requests cannot leak into
    // another's checks.
    void SetUp() override {
        server_->SetRoutes(nlohmann::json::object());
        server_->ClearRequests();
        root_ = data_.path();
    }

    // The site: the account page on one host, the home page on another.
    static SignInWindow::Site Site() {
        return {server_->Url("/ServiceLogin?continue=home", "localhost"), server_->Url("/", "127.0.0.1"),
                {*certificate_}};
    }
    // The account page sets a cookie of its own host and sends the browser
    // on to the home page.
    static void RouteSignInToHome() {
        // The redirect sets CHOOSER on "localhost" only, so it must never appear in the saved
        // file; the first test checks that.
        server_->Route("/ServiceLogin",
                       {{"status", 302},
                        {"headers",
                         nlohmann::json::array({nlohmann::json::array({"Set-Cookie", "CHOOSER=c; Path=/; Secure"}),
                                                nlohmann::json::array({"Location", "https://127.0.0.1:{port}/"})})},
                        {"body", ""}});
    }
    // Serves a small HTML page with one Set-Cookie header per entry, in the given order.
    static void RouteHome(const QList<QByteArray>& setCookies) {
        nlohmann::json headers = nlohmann::json::array({nlohmann::json::array({"Content-Type", "text/html"})});
        for (const QByteArray& cookie : setCookies)
            headers.push_back(nlohmann::json::array({"Set-Cookie", cookie.toStdString()}));
        server_->Route("/", {{"headers", headers}, {"body", "<html><body>Home</body></html>"}});
    }

    // Null once the window is gone, and also when no browser was made, as in the failure case.
    static QObject* Browser(QQuickWindow* window) {
        return window ? window->findChild<QObject*>("browser") : nullptr;
    }
    // Waits until the browser has finished loading the home page; the check
    // runs while that load is reported.
    static bool HomeLoaded(const SignInWindow& window) {
        // Polls for up to 60 seconds until the browser is idle on exactly the home URL.
        return WaitUntil(
            [&] {
                QObject* browser = Browser(window.Window());
                return browser && !browser->property("loading").toBool() &&
                       browser->property("url").toUrl() == server_->Url("/", "127.0.0.1");
            },
            60s);
    }
    // Only waits for Finished to be raised; the callers check its argument themselves.
    bool SignsIn(SignInWindow& window, QSignalSpy& finished) {
        window.Activate();
        return WaitUntil([&] { return finished.count() > 0; }, 60s);
    }

    // A fresh folder per test, removed with the fixture.
    QTemporaryDir data_;
    QString root_;
    // Shared by every test of the fixture; set in SetUpTestSuite and freed in TearDownTestSuite.
    static inline LocalHttpsServer* server_ = nullptr;
    static inline QSslCertificate* certificate_ = nullptr;
};

// Five cookies: SAPISID is the proof; PREF and SID carry an Expires date, VISITOR is a session
// cookie, and ACCOUNT's path "/account" keeps it from being sent to "/".
TEST_F(SignInWindowTest, SavesEveryCookieOfTheHomePageAndClosesOnceSignedIn) {
    RouteSignInToHome();
    // Two days ahead, so these cookies are still live when they are saved.
    const QDateTime expires = QDateTime::currentDateTimeUtc().addDays(2);
    RouteHome({"SAPISID=sapisid-value; Path=/; Secure; Max-Age=" + QByteArray::number(kMaxAge),
               "PREF=pref-value; Path=/; Expires=" + HttpDate(expires), "VISITOR=visitor-value; Path=/",
               "SID=sid-value; Path=/; Secure; HttpOnly; Expires=" + HttpDate(expires),
               "ACCOUNT=account-value; Path=/account; Secure"});
    // Taken before and after the sign-in to bound the expiry that Max-Age yields.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    SignInWindow window(root_, false, Site());
    QSignalSpy finished(&window, &SignInWindow::Finished);
    ASSERT_TRUE(SignsIn(window, finished));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    // Finished carries true on a successful sign-in, and the window is gone afterwards.
    EXPECT_EQ(finished.takeFirst().at(0).toBool(), true);
    EXPECT_EQ(window.Window(), nullptr);
    // Every cookie the browser sends to the home page, not only the proof;
    // not the account page's, nor one for another path.
    // The browser moves an Expires date by the gap between the server's clock (whole
    // seconds) and its own, so it may land a second later.
    const qint64 seconds = expires.toSecsSinceEpoch();
    // The SAPISID line is kept aside because its expiry is known only within the before/after
    // bounds.
    std::string sapisid;
    std::set<std::string> lines;
    for (const std::string& line : Lines(SignIn::CookiesFile(root_))) {
        if (line.find("\tSAPISID\t") != std::string::npos) {
            sapisid = line;
            continue;
        }
        // A Netscape line has seven tab-separated fields, the fifth being the expiry; when it is
        // within one second of the Expires date it becomes "<expiry>", e.g. S+1 for a date of S
        // seconds, while a session cookie's 0 stays as it is.
        QStringList fields = QString::fromStdString(line).split('\t');
        if (fields.size() == 7 && std::abs(fields[4].toLongLong() - seconds) <= 1) fields[4] = "<expiry>";
        lines.insert(fields.join('\t').toStdString());
    }
    // No CHOOSER (the sign-in host) and no ACCOUNT (another path); VISITOR has expiry 0 as a
    // session cookie, and SID is prefixed "#HttpOnly_".
    EXPECT_EQ(lines, (std::set<std::string>{
                         "127.0.0.1\tFALSE\t/\tFALSE\t<expiry>\tPREF\tpref-value",
                         "127.0.0.1\tFALSE\t/\tFALSE\t0\tVISITOR\tvisitor-value",
                         "#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t<expiry>\tSID\tsid-value",
                     }));
    // Max-Age gives an expiry with a fraction of a second; it is kept to the
    // second that holds it.
    ASSERT_EQ(sapisid.rfind("127.0.0.1\tFALSE\t/\tTRUE\t", 0), 0u) << sapisid;
    // The first "TRUE\t" is the secure field, since the subdomain field is FALSE, so five
    // characters on is the expiry; stoll stops at the next tab, e.g. "...\tTRUE\t123\tSAPISID..."
    // gives 123.
    const qint64 expiry = std::stoll(sapisid.substr(sapisid.find("TRUE\t") + 5));
    // With before = 1000 the expiry must be at least 87400, and at most after + 86400.
    EXPECT_GE(expiry, before + kMaxAge);
    EXPECT_LE(expiry, after + kMaxAge);
    EXPECT_NE(sapisid.find("\tSAPISID\tsapisid-value"), std::string::npos) << sapisid;

    // Gives a second Finished half a second in which to appear.
    Spin(500ms);
    EXPECT_EQ(finished.count(), 0) << "Finished is raised once";
}

// None of these has a proof: no SAPISID at all, the names in lower case, and a SAPISID on a path
// the home page does not get.
TEST_F(SignInWindowTest, AHomePageWithoutAProofSavesNothingAndStaysOpen) {
    const QList<QList<QByteArray>> cases = {
        {"PREF=pref-value; Path=/", "SID=sid-value; Path=/; Secure; HttpOnly"},
        {"login_info=lower-case; Path=/; Secure", "sapisid=lower-case; Path=/; Secure"},
        {"SAPISID=elsewhere; Path=/account; Secure"},
    };
    for (const QList<QByteArray>& cookies : cases) {
        // Each case is traced by its first cookie.
        SCOPED_TRACE(cookies.first().toStdString());
        // Each case has its own data folder, so a file saved in one cannot be seen in another.
        QTemporaryDir data;
        RouteSignInToHome();
        RouteHome(cookies);
        SignInWindow window(data.path(), false, Site());
        QSignalSpy finished(&window, &SignInWindow::Finished);
        window.Activate();
        // Once the home page has loaded, 300 ms leave room for any save before nothing saved is
        // checked.
        ASSERT_TRUE(HomeLoaded(window));
        Spin(300ms);
        EXPECT_FALSE(QFile::exists(SignIn::CookiesFile(data.path())));
        ASSERT_NE(window.Window(), nullptr);
        EXPECT_TRUE(window.Window()->isVisible());
        EXPECT_EQ(finished.count(), 0);

        // The profile held the site's cookies and history: gone before the end is told.
        ASSERT_FALSE(QDir(data.path() + "/signin/browser").isEmpty());
        // Closing unsigned reports false, and by the time Finished is seen the profile has been
        // removed.
        window.Window()->close();
        ASSERT_TRUE(WaitUntil([&] { return finished.count() > 0; }, 30s));
        EXPECT_EQ(finished.takeFirst().at(0).toBool(), false);
        EXPECT_FALSE(QFileInfo::exists(data.path() + "/signin/browser"));
        // Waits again to check the profile does not come back after its removal.
        Spin(300ms);
        EXPECT_FALSE(QFileInfo::exists(data.path() + "/signin/browser")) << "nothing writes it again";
    }
}

// A cookie file that cannot be written leaves the window open and unsigned;
// the next visit of the home page saves.
TEST_F(SignInWindowTest, AFailedSaveKeepsTheWindowOpenAndTheNextHomePageVisitSaves) {
    RouteSignInToHome();
    RouteHome({"SAPISID=sapisid-value; Path=/; Secure; Max-Age=" + QByteArray::number(kMaxAge)});
    const QString file = SignIn::CookiesFile(root_);
    // A folder, not empty, at the cookie file's own path makes writing that file fail.
    ASSERT_TRUE(QDir().mkpath(file + "/in-the-way"));
    SignInWindow window(root_, false, Site());
    QSignalSpy finished(&window, &SignInWindow::Finished);
    window.Activate();
    // The home page with its proof has loaded, yet the failed save must neither raise Finished nor
    // close the window.
    ASSERT_TRUE(HomeLoaded(window));
    Spin(300ms);
    EXPECT_EQ(finished.count(), 0);
    ASSERT_NE(window.Window(), nullptr);
    EXPECT_TRUE(window.Window()->isVisible());

    // With the folder gone the file can be written again.
    ASSERT_TRUE(QDir(file).removeRecursively());
    // The query still has path "/", so the home route answers again, sets the proof again and the
    // save is retried.
    Browser(window.Window())->setProperty("url", server_->Url("/?again", "127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return finished.count() > 0; }, 60s));
    EXPECT_EQ(finished.takeFirst().at(0).toBool(), true);
    // Only the SAPISID line is written.
    EXPECT_EQ(Lines(file).size(), 1u);
}

// The sign-in page is plain HTML without a redirect, so the window stays on it until closed.
TEST_F(SignInWindowTest, ClosingBeforeSigningInReportsFalseAndSavesNothing) {
    server_->Route("/ServiceLogin", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>Sign in</p>"}});
    // The second argument here asks for the dark theme.
    SignInWindow window(root_, true, Site());
    QSignalSpy finished(&window, &SignInWindow::Finished);
    window.Activate();
    // A recorded request shows the browser has started loading the sign-in page.
    ASSERT_TRUE(WaitUntil([&] { return !server_->Requests().isEmpty(); }, 60s));
    EXPECT_EQ(window.Window()->title(), QString("Sign In — Tarvio"));
    // 520 by 720 is the size the window opens with.
    EXPECT_EQ(window.Window()->size(), QSize(520, 720));
    // The caller asked for the dark theme over the system's light one.
    EXPECT_LT(window.Window()->color().lightness(), 128);
    QObject* note = window.Window()->findChild<QObject*>("note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->property("text").toString(), SignInWindow::Note());

    // Closing before any proof reports false, saves no file and removes the profile.
    window.Window()->close();
    ASSERT_TRUE(WaitUntil([&] { return finished.count() > 0; }, 30s));
    EXPECT_EQ(finished.takeFirst().at(0).toBool(), false);
    EXPECT_FALSE(QFile::exists(SignIn::CookiesFile(root_)));
    EXPECT_FALSE(QFileInfo::exists(root_ + "/signin/browser"));
    // Waits to check Finished is raised only once.
    Spin(300ms);
    EXPECT_EQ(finished.count(), 0);
}

// A profile that goes with cookies saved before stays, for the next sign-in.
TEST_F(SignInWindowTest, AClosedWindowKeepsTheProfileOfCookiesSavedBefore) {
    // Same sign-in page without a redirect, so nothing is saved in this window.
    server_->Route("/ServiceLogin", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>Sign in</p>"}});
    // A cookie file that holds only the header already exists, and that alone keeps the profile
    // after the close.
    WriteFile(SignIn::CookiesFile(root_), "# Netscape HTTP Cookie File\n");
    SignInWindow window(root_, false, Site());
    QSignalSpy finished(&window, &SignInWindow::Finished);
    window.Activate();
    ASSERT_TRUE(WaitUntil([&] { return !server_->Requests().isEmpty(); }, 60s));
    window.Window()->close();
    ASSERT_TRUE(WaitUntil([&] { return finished.count() > 0; }, 30s));
    EXPECT_EQ(finished.takeFirst().at(0).toBool(), false);
    // The profile is still there and not empty.
    EXPECT_FALSE(QDir(root_ + "/signin/browser").isEmpty());
}

// Both cases make the "signin" folder impossible to create, once because the root itself is a
// file, once because a file named "signin" sits where the folder should be.
TEST_F(SignInWindowTest, AFolderThatCannotBeMadeShowsTheErrorInsteadOfTheBrowser) {
    struct Case {
        const char* name;
        QString root;
    };
    // WriteFile gives back the path it wrote; in the second case the root is that file's parent
    // folder.
    const Case cases[] = {
        {"the data root is a file", WriteFile(root_ + "/a-file", "x")},
        {"\"signin\" is a file", QFileInfo(WriteFile(root_ + "/data/signin", "x")).absolutePath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignInWindow window(c.root, false, Site());
        QSignalSpy finished(&window, &SignInWindow::Finished);
        window.Activate();
        // The failure text is part of the window itself, so it can be found right after Activate.
        QObject* failure = window.Window()->findChild<QObject*>("failure");
        ASSERT_NE(failure, nullptr);
        EXPECT_TRUE(failure->property("visible").toBool());
        const QString text = failure->property("text").toString();
        // The fixed prefix must be followed by the reason, so the text is longer than the prefix
        // alone.
        EXPECT_TRUE(text.startsWith("The sign-in window couldn't open: ")) << text.toStdString();
        EXPECT_GT(text.size(), QString("The sign-in window couldn't open: ").size());
        // No browser is made when the folder fails, and so no request reaches the server.
        EXPECT_EQ(Browser(window.Window()), nullptr);
        Spin(200ms);
        EXPECT_TRUE(server_->Requests().isEmpty());

        // Closing the failed window still reports false.
        window.Window()->close();
        ASSERT_TRUE(WaitUntil([&] { return finished.count() > 0; }, 30s));
        EXPECT_EQ(finished.takeFirst().at(0).toBool(), false);
    }
}

// "signin" and the browser's profile hold the account's secrets: owner-only,
// also where they were there before with a wider mode.
TEST_F(SignInWindowTest, KeepsSignInAndTheBrowserProfileOwnerOnly) {
    // Gives the permission bits of a path, setuid, setgid and sticky included, or 0 when stat
    // fails.
    const auto mode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    const QString kept = root_ + "/kept";
    // Folders made ahead of the window with mode 0755, which the window must narrow.
    ASSERT_TRUE(QDir().mkpath(kept + "/signin/browser"));
    for (const QString& folder : {kept + "/signin", kept + "/signin/browser"})
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    // One root whose folders do not exist yet, nested two deep, and one whose folders already
    // exist with the wider mode.
    for (const QString& root : {root_ + "/new/data", kept}) {
        SCOPED_TRACE(root.toStdString());
        SignInWindow window(root, false, Site());
        // The constructor alone makes the folders; an empty Failure means it did so without error.
        EXPECT_EQ(window.Failure(), QString());
        EXPECT_EQ(mode(root + "/signin"), 0700u);
        EXPECT_EQ(mode(root + "/signin/browser"), 0700u);
    }
}

// The browser keeps its profile from one window to the next; a proof the site
// sets again, unchanged, is reported again.
TEST_F(SignInWindowTest, ALaterWindowUsesTheKeptProfileAndSeesAProofSetAgain) {
    RouteSignInToHome();
    RouteHome({"SAPISID=kept; Path=/; Secure; Max-Age=" + QByteArray::number(kMaxAge)});
    {
        SignInWindow window(root_, false, Site());
        QSignalSpy finished(&window, &SignInWindow::Finished);
        ASSERT_TRUE(SignsIn(window, finished));
    }
    // Removing the file makes a second save visible; the profile stays because cookies were saved.
    ASSERT_TRUE(QFile::remove(SignIn::CookiesFile(root_)));
    // Only the second window's requests are inspected below.
    server_->ClearRequests();
    SignInWindow window(root_, false, Site());
    QSignalSpy finished(&window, &SignInWindow::Finished);
    // The server sets the same SAPISID again, and it must still count as a proof.
    ASSERT_TRUE(SignsIn(window, finished));
    EXPECT_EQ(finished.takeFirst().at(0).toBool(), true);
    const std::set<std::string> lines = Lines(SignIn::CookiesFile(root_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.begin()->find("\tSAPISID\tkept"), std::string::npos) << *lines.begin();
    // A request to "/" whose whole Cookie header is the kept SAPISID shows the cookie came from
    // the kept profile; CHOOSER belongs to "localhost" and is not sent to this host.
    bool sent = false;
    for (const nlohmann::json& request : server_->Requests())
        if (request["path"] == "/" && request["headers"].value("Cookie", "") == "SAPISID=kept") sent = true;
    EXPECT_TRUE(sent) << "the browser sent the kept cookie to the home page";
}

TEST_F(SignInWindowTest, TheBrowserKeepsItsProfileOnlyInsideSignIn) {
    RouteSignInToHome();
    RouteHome({"SAPISID=kept; Path=/; Secure; Max-Age=" + QByteArray::number(kMaxAge)});
    // Everything already in the isolated home before the window runs, so only new files are
    // judged.
    const QStringList before = [] {
        QStringList files;
        for (QDirIterator it(isolation.home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            files << it.next();
        return files;
    }();
    {
        SignInWindow window(root_, false, Site());
        QSignalSpy finished(&window, &SignInWindow::Finished);
        ASSERT_TRUE(SignsIn(window, finished));
    }
    // Anything directly in the data root other than "signin" counts as written outside.
    QStringList outside;
    for (QDirIterator it(root_, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); it.hasNext();)
        if (it.next() != root_ + "/signin") outside << it.filePath();
    // New files in the isolated home whose path mentions "signin" count as profile data kept
    // outside too.
    for (QDirIterator it(isolation.home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        if (const QString file = it.next(); !before.contains(file) && file.contains("signin")) outside << file;
    EXPECT_TRUE(outside.isEmpty()) << outside.join(", ").toStdString();
    // The profile itself did hold the browser's data.
    EXPECT_FALSE(QDir(root_ + "/signin/browser").isEmpty());
}

// Root runs the browser only with its sandbox switched off, and only the ways Qt WebEngine
// takes count: a way it does not take would let the browser end the program.
TEST(SignInWindowSandbox, CountsAsSwitchedOffOnlyTheWaysTheBrowserTakes) {
    // Each case gives an environment, the program's arguments and whether the sandbox counts as
    // off.
    struct Case {
        const char* name;
        QList<std::pair<QString, QString>> environment;
        QStringList arguments;
        bool off;
    };
    const QString flags = "QTWEBENGINE_CHROMIUM_FLAGS";
    // A "--no-sandbox" counts only as a whole flag in the browser flags, with one or two dashes
    // and with or without a value, or after "--webEngineArgs"; before that it belongs to the
    // program.
    const Case cases[] = {
        {"nothing", {{"HOME", "/root"}}, {"tarvio"}, false},
        {"the variable", {{"QTWEBENGINE_DISABLE_SANDBOX", "1"}}, {"tarvio"}, true},
        // Qt WebEngine takes the variable whatever its value.
        {"the variable, empty", {{"QTWEBENGINE_DISABLE_SANDBOX", ""}}, {"tarvio"}, true},
        {"the variable, 0", {{"QTWEBENGINE_DISABLE_SANDBOX", "0"}}, {"tarvio"}, true},
        {"a browser flag", {{flags, "--disable-gpu --no-sandbox"}}, {"tarvio"}, true},
        {"a browser flag with one dash", {{flags, "-no-sandbox"}}, {"tarvio"}, true},
        {"a browser flag with a value", {{flags, "--no-sandbox=1"}}, {"tarvio"}, true},
        {"another browser flag", {{flags, "--no-sandboxes --disable-gpu"}}, {"tarvio"}, false},
        {"no flag", {{flags, "no-sandbox"}}, {"tarvio"}, false},
        {"a browser argument", {}, {"tarvio", "--webEngineArgs", "--disable-gpu", "--no-sandbox"}, true},
        {"the program's own argument", {}, {"tarvio", "--no-sandbox", "--webEngineArgs"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty, so only the case's own variables are seen.
        QProcessEnvironment environment;
        for (const auto& [name, value] : c.environment) environment.insert(name, value);
        EXPECT_EQ(SignInWindow::SandboxSwitchedOff(environment, c.arguments), c.off);
    }
}

// A copy of this test in a folder whose name is not valid in the locale's encoding, which Qt
// gives as no folder at all: the library is looked for nowhere, not at the file system's root.
TEST(SignInWindowLibrary, IsNotLookedForWhereTheProgramsFolderHasNoName) {
    // Both the child and the parent look for this prefix in the child's output.
    const QString marker = "sign-in refused: ";
    // An empty program folder means this is the child started from the unnamed folder: it builds a
    // window with the root given by the parent and prints what happened, then ends.
    if (QCoreApplication::applicationDirPath().isEmpty()) {
        try {
            SignInWindow window(qEnvironmentVariable("TARVIO_TEST_ROOT"), false);
            std::printf("sign-in opened\n");
        } catch (const Tarvio::SignInUnavailable& error) {
            std::printf("%s%s\n", marker.toUtf8().constData(), error.what());
        }
        // The child stops here and does none of the parent's setup.
        return;
    }
    // In the parent, every file made below lives in this scratch folder.
    QTemporaryDir scratch;
    // Qt names none of these, so they are made and removed by their bytes; the program is
    // started through a link of a name Qt can give.
    const QByteArray folder = QFile::encodeName(scratch.path()) + "/not-\xff-utf-8";
    const QByteArray copy = folder + "/test";
    // Unlinks the copy and removes the folder at the end of scope, also when an ASSERT returns
    // early; declared after both names, so its references stay valid.
    struct Remove {
        const QByteArray& Folder;
        const QByteArray& Copy;
        ~Remove() {
            ::unlink(Copy.constData());
            ::rmdir(Folder.constData());
        }
    } remove{folder, copy};
    // Made by its bytes, since Qt cannot name it.
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    // A hard link puts the test program in the folder; when linking fails it is copied under a
    // nameable name and then renamed into the folder by bytes.
    if (::link(self.constData(), copy.constData()) != 0) {
        ASSERT_EQ(QProcess::execute("cp", {QFile::decodeName(self), scratch.filePath("copy")}), 0);
        ASSERT_EQ(::rename(QFile::encodeName(scratch.filePath("copy")).constData(), copy.constData()), 0);
    }
    // The symlink gives QProcess a path it can name that leads into the unnamed folder.
    ASSERT_EQ(::symlink(folder.constData(), QFile::encodeName(scratch.filePath("named")).constData()), 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TARVIO_TEST_ROOT", scratch.filePath("data"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProgram(scratch.filePath("named/test"));
    // Runs only this test in the child, which takes the child branch above.
    child.setArguments({"--gtest_filter=SignInWindowLibrary.IsNotLookedForWhereTheProgramsFolderHasNoName"});
    child.start();
    ASSERT_TRUE(child.waitForFinished(60000)) << child.errorString().toStdString();
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    // The child must refuse with the message for a missing program folder, and not open a window.
    EXPECT_TRUE(output.contains(marker + "Sign-in isn't available: the folder Tarvio runs from couldn't be found.\n"))
        << output.toStdString();
    // The refusal happens before the data root is created.
    EXPECT_FALSE(QFileInfo::exists(scratch.filePath("data")));
}

// Each case gives the cookie's domain, path and secure flag, an address, and whether a browser
// would send that cookie there.
TEST(SignInWindowCookies, AreThoseABrowserSendsToTheAddress) {
    struct Case {
        const char* domain;
        const char* path;
        bool secure;
        const char* address;
        bool sent;
    };
    // Hosts compare without case; a domain without a leading dot matches only its own host, one
    // with a dot also matches the subdomains; a path matches at a "/" boundary, so "/feed" reaches
    // "/feed/x" but not "/feedback"; a secure cookie never goes over plain HTTP.
    const Case cases[] = {
        {"www.youtube.com", "/", true, "https://www.youtube.com/", true},
        {"www.youtube.com", "/", false, "https://WWW.YouTube.com/", true},
        {"youtube.com", "/", false, "https://www.youtube.com/", false},       // host-only, other host
        {".youtube.com", "/", false, "https://www.youtube.com/", true},       // domain cookie
        {".youtube.com", "/", false, "https://youtube.com/", true},
        {".youtube.com", "/", false, "https://notyoutube.com/", false},
        {".www.youtube.com", "/", false, "https://youtube.com/", false},
        {"www.youtube.com", "", false, "https://www.youtube.com/", true},     // no path is "/"
        {"www.youtube.com", "/feed", false, "https://www.youtube.com/", false},
        {"www.youtube.com", "/feed", false, "https://www.youtube.com/feed/x", true},
        {"www.youtube.com", "/feed", false, "https://www.youtube.com/feedback", false},
        {"www.youtube.com", "/feed/", false, "https://www.youtube.com/feed/", true},
        {"www.youtube.com", "/", true, "http://www.youtube.com/", false},     // secure over plain HTTP
        {"www.youtube.com", "/", false, "http://www.youtube.com/", true},
    };
    for (const Case& c : cases) {
        QNetworkCookie cookie("NAME", "value");
        cookie.setDomain(c.domain);
        cookie.setPath(c.path);
        cookie.setSecure(c.secure);
        EXPECT_EQ(Tarvio::SignInRules::IsSentTo(cookie, QUrl(c.address)), c.sent)
            << c.domain << " " << c.path << " " << c.secure << " " << c.address;
    }
    // Expired a minute ago, so it is not sent even where it would otherwise match.
    QNetworkCookie expired("NAME", "value");
    expired.setDomain("www.youtube.com");
    expired.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(-60));
    EXPECT_FALSE(Tarvio::SignInRules::IsSentTo(expired, QUrl("https://www.youtube.com/")));
}

TEST(SignInWindowCookies, ConvertMemberByMemberToWholeMillisecondsInUtc) {
    // No expiration date set, so Expires stays empty as a session cookie.
    QNetworkCookie session("SID", "v=1");
    session.setDomain(".youtube.com");
    session.setPath("/");
    session.setSecure(true);
    session.setHttpOnly(true);
    EXPECT_EQ(Tarvio::SignInRules::ToSignInCookie(session),
              (Vantrel::SignInCookie{".youtube.com", "/", true, true, std::nullopt, "SID", "v=1"}));

    QNetworkCookie lasting("PREF", "p");
    lasting.setDomain("www.youtube.com");
    // 12:30:15.250 at +02:00 becomes 10:30:15.250 UTC, milliseconds kept.
    lasting.setExpirationDate(QDateTime::fromString("2031-05-04T12:30:15.250+02:00", Qt::ISODateWithMs));
    const Vantrel::SignInCookie converted = Tarvio::SignInRules::ToSignInCookie(lasting);
    ASSERT_TRUE(converted.Expires.has_value());
    EXPECT_EQ(converted.Expires->timeSpec(), Qt::UTC);
    EXPECT_EQ(converted.Expires->toString(Qt::ISODateWithMs), QString("2031-05-04T10:30:15.250Z"));
    EXPECT_FALSE(converted.Secure);
    EXPECT_FALSE(converted.HttpOnly);
}

// yt-dlp, the current one from the build's tools, reads the saved file and
// sends the cookies to the site.
TEST_F(SignInWindowTest, YtDlpSendsTheSavedCookies) {
    // yt-dlp is taken from the build's own deps folder, not from the system.
    const QString packages = BuildDir() + "/deps/yt-dlp/usr/lib/python3/dist-packages";
    if (!QFile::exists(packages + "/yt_dlp/__main__.py")) GTEST_SKIP() << "no yt-dlp in the build's deps";
    RouteSignInToHome();
    // Same mix as the first test: ACCOUNT's path must keep it out of the request to "/watch".
    RouteHome({"SAPISID=sapisid-value; Path=/; Secure; Max-Age=" + QByteArray::number(kMaxAge),
               "VISITOR=visitor-value; Path=/", "SID=sid-value; Path=/; Secure; HttpOnly; Max-Age=3600",
               "ACCOUNT=account-value; Path=/account; Secure"});
    {
        SignInWindow window(root_, false, Site());
        QSignalSpy finished(&window, &SignInWindow::Finished);
        ASSERT_TRUE(SignsIn(window, finished));
        ASSERT_TRUE(finished.takeFirst().at(0).toBool());
    }
    // A page with no media is enough, since only the cookies yt-dlp sends are checked.
    server_->Route("/watch", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>no media</html>"}});
    server_->ClearRequests();

    QProcess ytDlp;
    // A minimal environment: HOME points into the test's data folder, so yt-dlp writes nothing
    // into the real home.
    QProcessEnvironment environment;
    environment.insert("PYTHONPATH", packages);
    environment.insert("HOME", data_.path());
    environment.insert("PATH", "/usr/bin:/bin");
    ytDlp.setProcessEnvironment(environment);
    // Merged output is printed when the check fails.
    ytDlp.setProcessChannelMode(QProcess::MergedChannels);
    // The server's authority is not in the system store, so certificate checks are off; --simulate
    // stops it from downloading anything.
    ytDlp.start("/usr/bin/python3", {"-m", "yt_dlp", "--ignore-config", "--no-cache-dir", "--no-check-certificates",
                                     "--simulate", "--cookies", SignIn::CookiesFile(root_),
                                     server_->Url("/watch?v=1", "127.0.0.1").toString()});
    ASSERT_TRUE(ytDlp.waitForFinished(120000)) << "yt-dlp did not end";
    const QString output = QString::fromUtf8(ytDlp.readAll());

    // The Cookie header is split on ";" and each pair trimmed, so the order of the pairs does not
    // matter.
    std::set<std::string> sent;
    for (const nlohmann::json& request : server_->Requests())
        if (request["path"] == "/watch?v=1")
            for (const QByteArray& pair :
                 QByteArray::fromStdString(request["headers"].value("Cookie", "")).split(';'))
                if (!pair.trimmed().isEmpty()) sent.insert(pair.trimmed().toStdString());
    // Exactly the three cookies whose path covers "/watch"; ACCOUNT stays out.
    EXPECT_EQ(sent, (std::set<std::string>{"SAPISID=sapisid-value", "SID=sid-value", "VISITOR=visitor-value"}))
        << output.toStdString();
}

}  // namespace
