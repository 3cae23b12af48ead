/*
 * Tests the self-update path end to end. SelfUpdateTest uses the repository's install script to
 * install a small shell program into a private HOME, packages releases with the package script,
 * and serves them from a local HTTPS server. It then drives AppUpdater, UpdateController, the
 * Install folder layout and StartUp against that install. Each shell program answers a lone
 * --version with its version, and the new one also records its arguments in a marker file. The
 * fixture's restart callback runs the chosen program to its end, except in SelfUpdateRestart,
 * which re-runs this binary as the restarting copy to check the real exec.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app_model.h"
#include "app_settings.h"
#include "app_updater.h"
#include "desktop/support/feed_double.h"
#include "desktop/support/model_fixture.h"
#include "download/download_queue.h"
#include "platform/file_lock.h"
#include "self_update.h"
#include "sign_in_window.h"
#include "start_environment.h"
#include "startup_hook.h"
#include "support/archive_builder.h"
#include "support/engine_double.h"
#include "support/local_https_server.h"
#include "support/release_source.h"
#include "support/test_support.h"
#include "tools/checksums.h"
#include "tools/http_fetcher.h"
#include "tools/tool_error.h"
#include "update_controller.h"

namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using SelfUpdate::Install;
using Vantrel::Testing::Await;
using Vantrel::Testing::LocalHttpsServer;
using Vantrel::Testing::Out;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::ReleaseSource;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;

// Placed above the running version, so a published release at this number is offered. Other tests
// put 998.0.0 below it and 1000.0.0 above it.
const QString kNewVersion = QStringLiteral("999.0.0");
// The source tree, whose scripts folder holds the install and package scripts that the tests run.
const QString kRepo = QStringLiteral(TARVIO_SOURCE_DIR);

// Runs a script of the repository and fails the test when it fails.
void RunScript(const QString& script, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    // Merged channels let a failure message show both output streams of the script.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(kRepo + QStringLiteral("/scripts/") + script, arguments);
    // The wait is capped at two minutes. An ASSERT in a void helper returns only from the helper,
    // so callers wrap RunScript in ASSERT_NO_FATAL_FAILURE to stop the test itself.
    ASSERT_TRUE(process.waitForFinished(120000)) << script.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
}

// The start of a release's program that answers a trial run with its version, as the program does.
QByteArray Answering(const QString& version) {
    // The test matches only a lone --version argument. Any other call falls through to whatever
    // lines the caller appends after this prefix.
    return "#!/bin/sh\n[ \"$*\" = --version ] && { echo " + version.toUtf8() + "; exit 0; }\n";
}

QString Executable(const QString& path, const QByteArray& script) {
    // Execute bits are added on top of whatever permissions WriteFile left. The path is returned
    // so a call can write and name the program in one expression.
    WriteFile(path, script);
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeUser);
    return path;
}

// A window of `height` that holds `content` and hands it `controller` as
// root.controller; none when it does not load.
QObject* LoadWindow(QQmlApplicationEngine& engine, UpdateController& controller, int height, const char* content) {
    // controller is a required property and the root object is built during the load, so the
    // initial properties must be in place before loadData.
    engine.setInitialProperties({{"controller", QVariant::fromValue(&controller)}});
    const QString window = QStringLiteral(R"(
        import QtQuick
        import Tarvio
        Window {
            id: root
            required property UpdateController controller
            width: 540; height: %1; visible: true
            %2
        })")
                               .arg(height)
                               .arg(QString::fromUtf8(content));
    // Loaded as if it were a file of the module, so that its types resolve.
    engine.loadData(window.toUtf8(), QUrl(QStringLiteral("qrc:/qt/qml/Tarvio/qml/TestHost.qml")));
    // Null when the QML failed to load or gave more than one root object, so callers check the
    // result first.
    return engine.rootObjects().size() == 1 ? engine.rootObjects().first() : nullptr;
}

// An installed copy in a private home, made by scripts/install, and a feed on
// 127.0.0.1 whose release list scripts/package wrote.
class SelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME and XDG_DATA_HOME point into the temporary folder, so the scripts install under
        // home_ and never touch the real user's files.
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("HOME"), home_.path());
        environment_.insert(QStringLiteral("XDG_DATA_HOME"), home_.path() + QStringLiteral("/.local/share"));
        // The old build reports the same version as this test binary, so the installed copy
        // matches the version the updaters say they run.
        const QString old = Executable(home_.filePath(QStringLiteral("old/tarvio")), Answering(AppModel::Version()));
        // Each build has the sign-in's library beside its executable.
        WriteFile(home_.filePath(QStringLiteral("old/libtarvio_signin.so")), "old library");
        WriteFile(home_.filePath(QStringLiteral("new/libtarvio_signin.so")), "new library");
        // Each script run takes the version to install from this variable; InstallVersion changes
        // it for a single run.
        environment_.insert(QStringLiteral("TARVIO_INSTALL_VERSION"), AppModel::Version());
        ASSERT_NO_FATAL_FAILURE(RunScript(QStringLiteral("install"), {old}, environment_));
        // The install is found from its current/tarvio path. Without a value, every later step
        // would have nothing to act on, so the test stops here.
        const auto install = Install::Holding(InstallFolder() + QStringLiteral("/current/tarvio"));
        ASSERT_TRUE(install.has_value());
        install_ = *install;
        // The new program writes this file only after the --version line has passed, so the file
        // appears only when a restart ran it, never during a version trial.
        marker_ = home_.filePath(QStringLiteral("started"));
        // The new version records that it ran, and with which arguments.
        newProgram_ = Executable(home_.filePath(QStringLiteral("new/tarvio")),
                                 Answering(kNewVersion) + "echo \"$@\" > '" + marker_.toUtf8() + "'\n");
    }

    QString InstallFolder() const { return home_.path() + QStringLiteral("/.local/lib/tarvio"); }
    // current is a relative link, so tests compare its target with strings such as
    // versions/999.0.0.
    QString CurrentTarget() const {
        return QString::fromStdString(std::filesystem::read_symlink(install_->Current().toStdString()).string());
    }

    // Packages the new program into a feed folder and serves the folder.
    void PublishNewVersion() {
        const QString feed = home_.filePath(QStringLiteral("feed"));
        // Every file the package script wrote is served under /feed/, so the release list and the
        // package are both reachable by the updater.
        ASSERT_NO_FATAL_FAILURE(RunScript(QStringLiteral("package"), {newProgram_, feed, kNewVersion}, environment_));
        for (const QString& name : QDir(feed).entryList(QDir::Files))
            releases_.WebFile(QStringLiteral("/feed/") + name, ReadFile(feed + u'/' + name));
    }
    // Packages a program of `version` whose start is `script`, and serves the feed folder.
    void Publish(const QString& version, const QByteArray& script) {
        const QString folder = home_.filePath(QStringLiteral("release-") + version);
        const QString program = Executable(folder + QStringLiteral("/tarvio"), script);
        // Each release gets the library beside its program, since the scripts refuse an executable
        // without it.
        WriteFile(folder + QStringLiteral("/libtarvio_signin.so"), "library");
        const QString feed = home_.filePath(QStringLiteral("feed"));
        ASSERT_NO_FATAL_FAILURE(RunScript(QStringLiteral("package"), {program, feed, version}, environment_));
        for (const QString& name : QDir(feed).entryList(QDir::Files))
            releases_.WebFile(QStringLiteral("/feed/") + name, ReadFile(feed + u'/' + name));
    }
    void ServeList(const QByteArray& json) { releases_.WebFile(QStringLiteral("/feed/releases.json"), json); }
    // Serves `package` as the new version's release, with its true size and SHA-256.
    void ServePackage(const QByteArray& package, nlohmann::json route = nlohmann::json::object()) {
        // The list names the package with its real size and SHA-256. Any failure then comes from
        // the route options passed in, not from a wrong checksum.
        ServeList(QStringLiteral(R"({"releases": [{"version": "%1", "file": "%2", "size": %3, "sha256": "%4"}]})")
                      .arg(kNewVersion, PackageName())
                      .arg(package.size())
                      .arg(QString::fromLatin1(ReleaseSource::Sha256(package)))
                      .toUtf8());
        // The route carries the server's delivery options, such as close_after, delay_headers,
        // stall_after or chunks, as the feed tests pass them.
        releases_.WebFile(QStringLiteral("/feed/") + PackageName(), package, std::move(route));
    }
    static QString PackageName() { return QStringLiteral("tarvio-") + kNewVersion + QStringLiteral(".tar"); }
    // How often the server was asked for the file of that name.
    int Requests(const QString& name) const {
        int count = 0;
        // A request counts when its path ends in /name, so only the last segment of the path has
        // to match.
        for (const auto& request : server_.Requests())
            if (QString::fromStdString(request["path"].get<std::string>()).endsWith(u'/' + name)) ++count;
        return count;
    }
    // Installs another version with scripts/install.
    void InstallVersion(const QString& version) {
        QProcessEnvironment environment = environment_;
        environment.insert(QStringLiteral("TARVIO_INSTALL_VERSION"), version);
        // The same old executable is installed under a different version name. Only the version
        // folder and the current link tell the installs apart.
        RunScript(QStringLiteral("install"), {home_.filePath(QStringLiteral("old/tarvio"))}, environment);
    }
    QStringList Entries(const QString& folder) const {
        // Hidden and system entries are included, so dot-named staging folders, pipes and dangling
        // links show up. Sorting by name keeps the list comparisons stable.
        return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System,
                                      QDir::Name);
    }

    std::unique_ptr<AppUpdater> Updater(std::optional<Install> install, QUrl feed = {},
                                        std::chrono::milliseconds watchdog = 30s,
                                        const QString& running = AppModel::Version()) {
        AppUpdater::Options options;
        options.Install = std::move(install);
        options.RunningVersion = running;
        // The fetcher gets the local server's certificate authorities, so its certificate is
        // accepted, and the watchdog that ends a stalled transfer.
        options.Fetcher = std::make_shared<Vantrel::HttpFetcher>(watchdog, server_.Authorities());
        // An empty URL means the local server's /feed/ folder. A test passes another URL to point
        // the updater at an address where it can't connect.
        options.Feed = feed.isEmpty() ? server_.Url(QStringLiteral("/feed/")) : feed;
        // Runs the program to its end in place of the exec; false when it can't be started.
        options.Restart = [this](const QString& executable, const QList<QByteArray>& arguments) {
            restartedWith_ = executable;
            QStringList texts;
            for (const QByteArray& argument : arguments) texts.append(QString::fromLocal8Bit(argument));
            // QProcess::execute returns -2 when the program can't be started. With execFails_ set,
            // the callback reports a failed exec without running anything, yet still records the
            // executable.
            return !execFails_ && QProcess::execute(executable, texts) != -2;
        };
        return std::make_unique<AppUpdater>(std::move(options));
    }

    QTemporaryDir home_;
    QProcessEnvironment environment_;
    std::optional<Install> install_;
    QString marker_;
    QString newProgram_;
    LocalHttpsServer server_;
    // Built from server_, so server_ must be declared first, as it is.
    ReleaseSource releases_{server_};
    QString restartedWith_;
    // The exec fails, as when the program went between its trial and the restart.
    bool execFails_ = false;
};

TEST(SelfUpdateVersions, FollowSemanticVersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    // Each case gives a, b and the expected sign of a compared with b; nullopt marks strings the
    // comparison rejects. Parts compare as numbers, so 1.0.10 beats 1.0.9 and 2.0.0 is below
    // 10.0.0. A prerelease sorts below its release, alpha.2 is below alpha.10, and an alphanumeric
    // tag ranks above a numeric one. Build metadata after + is ignored, and 1.0 equals 1.0.0.
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},         {"1.0.10", "1.0.9", 1},          {"2.0.0", "10.0.0", -1},
        {"1.0.0-beta", "1.0.0", -1},   {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+build.7", "1.0.0", 0},    {"1.0", "1.0.0", 0},
        {"v1.0.0", "1.0.0", std::nullopt}, {"1.0.0/..", "1.0.0", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelfUpdate::CompareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order)
            << c.a << " vs " << c.b;

    // Newest picks 1.10.0 over 1.2.0 by numeric order. It gives nothing when the running version
    // is already the newest in the list.
    const QList<SelfUpdate::Release> list = {{"1.2.0", "a.tar.xz", 1, QString(64, u'a')},
                                             {"1.10.0", "b.tar.xz", 1, QString(64, u'b')},
                                             {"1.1.0", "c.tar.xz", 1, QString(64, u'c')}};
    EXPECT_EQ(SelfUpdate::Newest(list, "1.1.0")->Version, "1.10.0");
    EXPECT_FALSE(SelfUpdate::Newest(list, "1.10.0").has_value());
}

TEST_F(SelfUpdateTest, QuietCheckOffersTheReleaseAndTheRestartAsksThenSwitchesAndStartsIt) {
    PublishNewVersion();
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    model->Settings().VideoFolder = fixture.Folder("videos");
    int savedWindow = 0;
    // The callback counts its calls. The test expects exactly one, made by the confirmed restart.
    UpdateController controller(model.get(), [&] { ++savedWindow; }, Updater(install_), 0ms);

    controller.StartQuietCheck();
    // The quiet check downloads in the background and opens the bar only when the package and its
    // pending record are stored.
    ASSERT_TRUE(WaitUntil([&] { return controller.UpdateBarOpen(); }, 60s));
    EXPECT_EQ(controller.UpdateMessage(), "Version " + kNewVersion + " is downloaded. Restart Tarvio to use it.");
    EXPECT_EQ(install_->Pending()->Version, kNewVersion);
    EXPECT_TRUE(QFileInfo::exists(install_->PackagePath(*install_->Pending())));

    // Once ready, a check answers at once without asking the feed again.
    server_.ClearRequests();
    EXPECT_EQ(Await(controller.Updater().CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
    EXPECT_TRUE(server_.Requests().isEmpty());

    // A download in progress: the restart asks first, and "Keep Downloading" changes nothing.
    const QString& link = Vantrel::Testing::kItemLink;
    // The item's scenario keeps a download in progress, so the restart below has to ask before it
    // stops anything.
    Vantrel::Testing::WriteScenario(fixture.Engine(), Vantrel::Testing::ItemScenario("never"));
    model->Add(link);
    ASSERT_TRUE(WaitUntil([&] { return model->Queue().Items()[0].State.Is<Vantrel::ItemState::Ready>(); }, 30s));
    model->Download(model->Queue().Items()[0]);
    ASSERT_TRUE(WaitUntil([&] { return model->Queue().HasDownloadsInProgress(); }, 30s));

    controller.OnRestartToUpdate();
    EXPECT_TRUE(controller.RestartQuestionOpen());
    // Declining leaves the download running, current on the old version, and no program restarted.
    controller.AnswerRestart(false);
    EXPECT_FALSE(controller.RestartQuestionOpen());
    EXPECT_TRUE(model->Queue().HasDownloadsInProgress());
    EXPECT_EQ(CurrentTarget(), "versions/" + AppModel::Version());
    EXPECT_TRUE(restartedWith_.isEmpty());

    controller.OnRestartToUpdate();
    ASSERT_TRUE(controller.RestartQuestionOpen());
    // Accepting stops the download, saves the window once, switches current to the new version and
    // runs it, then clears the pending record.
    controller.AnswerRestart(true);
    ASSERT_TRUE(WaitUntil([&] { return !restartedWith_.isEmpty(); }, 30s));
    EXPECT_FALSE(model->Queue().HasDownloadsInProgress());
    EXPECT_EQ(savedWindow, 1);
    EXPECT_EQ(CurrentTarget(), "versions/" + kNewVersion);
    EXPECT_EQ(restartedWith_, install_->CurrentExecutable());
    EXPECT_TRUE(QFileInfo::exists(marker_));
    EXPECT_FALSE(install_->Pending().has_value());
    // The new version's library came with it; the old version stays in its folder, with its own.
    EXPECT_EQ(ReadFile(install_->VersionFolder(kNewVersion) + "/libtarvio_signin.so"), "new library");
    EXPECT_TRUE(QFileInfo::exists(install_->VersionFolder(AppModel::Version()) + "/tarvio"));
    EXPECT_EQ(ReadFile(install_->VersionFolder(AppModel::Version()) + "/libtarvio_signin.so"), "old library");
}

// A build without the sign-in's library beside its executable is neither installed nor packaged.
TEST_F(SelfUpdateTest, TheScriptsRefuseAnExecutableWithoutItsLibrary) {
    // The script has no library beside it. Both scripts must fail and name the missing library's
    // full path.
    const QString lone = Executable(home_.filePath(QStringLiteral("lone/tarvio")), "#!/bin/sh\nexit 0\n");
    const QString feed = home_.filePath(QStringLiteral("feed"));
    struct Case {
        const char* script;
        QStringList arguments;
    };
    const Case cases[] = {{"install", {lone}}, {"package", {lone, feed, kNewVersion}}};
    QProcessEnvironment environment = environment_;
    environment.insert(QStringLiteral("TARVIO_INSTALL_VERSION"), kNewVersion);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kRepo + QStringLiteral("/scripts/") + QString::fromLatin1(c.script), c.arguments);
        ASSERT_TRUE(process.waitForFinished(120000));
        EXPECT_NE(process.exitCode(), 0);
        EXPECT_TRUE(process.readAll().contains(home_.filePath(QStringLiteral("lone/libtarvio_signin.so")).toUtf8() +
                                               " is missing"));
    }
    // Afterwards the install still holds only the running version and no release list was written,
    // so neither refused run left anything behind.
    EXPECT_EQ(Entries(install_->Versions()), QStringList{AppModel::Version()});
    EXPECT_EQ(CurrentTarget(), "versions/" + AppModel::Version());
    EXPECT_FALSE(QFileInfo::exists(feed + "/releases.json"));
}

TEST_F(SelfUpdateTest, AFeedThatCannotBeTrustedLeavesTheInstalledVersionAndNothingPending) {
    struct Case {
        const char* name;
        std::function<void()> serve;
        QUrl feed;
        QString reason;
        // Short for the stalls, which only the watchdog ends before the server's minute.
        std::chrono::milliseconds watchdog;
    };
    const QString sha(64, u'0');
    // At 200000 bytes, the package is long enough for stall_after 100000 to stop the body
    // part-way.
    const QByteArray package(200000, 'p');
    // The lock of an update that another copy running from the install is doing.
    std::optional<SelfUpdate::UpdateLock> held;
    // The list always claims size 4 and the fixed checksum. The served "evil" body has those four
    // bytes, so only its SHA-256 gives it away.
    const auto list = [&](const QString& file) {
        return QStringLiteral(R"({"releases": [{"version": "%1", "file": "%2", "size": 4, "sha256": "%3"}]})")
            .arg(kNewVersion, file, sha)
            .toUtf8();
    };
    // Most cases alter the served feed. The server-error case lists PackageName but serves no file
    // of that name. The dropped case promises 4000 bytes and closes after 1000. The two stall
    // cases outlast their 1-second watchdog. The unreachable case points the feed elsewhere.
    const Case cases[] = {
        {"checksum",
         [&] {
             ServeList(list("tarvio.tar.xz"));
             releases_.WebFile(QStringLiteral("/feed/tarvio.tar.xz"), "evil");
         },
         {}, "the downloaded update doesn't match its SHA-256", 30s},
        {"not JSON", [&] { ServeList("{\"releases\": [ ,"); }, {}, "the update feed's release list isn't valid JSON",
         30s},
        {"outside", [&] { ServeList(list("../../bin/tarvio")); }, {}, "the update feed names a file outside its folder",
         30s},
        {"unreachable", [] {}, QUrl(QStringLiteral("https://127.0.0.1:1/feed/")),
         "couldn't reach the update server: ", 30s},
        {"server error", [&] { ServeList(list(PackageName())); }, {}, "the update server answered with HTTP 404 for ",
         30s},
        {"dropped connection", [&] { ServePackage(QByteArray(4000, 'p'), {{"close_after", 1000}}); }, {},
         "couldn't download the update: ", 30s},
        {"stalled before the package began", [&] { ServePackage(package, {{"delay_headers", 60}}); }, {},
         "couldn't reach the update server: localhost timed out", 1s},
        {"stalled part-way", [&] { ServePackage(package, {{"stall_after", 100000}, {"stall_for", 60}}); }, {},
         "couldn't download the update: localhost timed out", 1s},
        {"another copy updating",
         [&] {
             ServePackage(package);
             // The lock stays in held through the check and is released at the end of the loop, so
             // the next case starts unlocked.
             held.emplace(std::move(*install_->TryLock()));
         },
         {}, "another running Tarvio is updating this install", 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        std::unique_ptr<AppUpdater> updater = Updater(install_, c.feed, c.watchdog);
        const QString message = Await(updater->CheckAsync());
        // Every message keeps one wrapper: the reason sits inside the parentheses, its own full
        // stop is dropped so nothing ends in ".).", and it never speaks of the engine.
        EXPECT_TRUE(message.startsWith("Couldn't check for updates (")) << message.toStdString();
        EXPECT_TRUE(message.endsWith(").")) << message.toStdString();
        EXPECT_FALSE(message.endsWith(".).")) << message.toStdString();
        EXPECT_TRUE(message.contains(c.reason)) << message.toStdString();
        EXPECT_FALSE(message.contains("engine")) << message.toStdString();
        EXPECT_FALSE(updater->ReadyVersion().has_value());
        EXPECT_FALSE(install_->Pending().has_value());
        // Nothing of a failed download may stay in the packages folder, whether under the list's
        // file name or the package's.
        EXPECT_FALSE(QFileInfo::exists(install_->Packages() + "/tarvio.tar.xz"));
        EXPECT_FALSE(QFileInfo::exists(install_->Packages() + u'/' + PackageName()));
        EXPECT_EQ(Entries(install_->Packages()), QStringList());
        // With nothing ready, a restart reports NoLongerThere and runs no program.
        EXPECT_EQ(updater->RestartToUpdate(), AppUpdater::NoLongerThere);
        EXPECT_TRUE(restartedWith_.isEmpty());
        EXPECT_EQ(CurrentTarget(), "versions/" + AppModel::Version());
        held.reset();
    }
}

TEST(SelfUpdateTexts, FailuresSpeakOfTheUpdate) {
    QTemporaryDir folder;
    // A network failure flagged as offline becomes the no-connection text. Other network failures
    // keep their detail after the server phrase. Any other exception's text is used as it stands,
    // with only its final full stop removed.
    const struct {
        const char* name;
        std::exception_ptr failure;
        QString message;
    } cases[] = {
        {"offline", std::make_exception_ptr(Vantrel::ToolException(Vantrel::ToolError::Network{true, "Host not found"})),
         "Couldn't check for updates (there's no internet connection)."},
        {"timed out",
         std::make_exception_ptr(Vantrel::ToolException(Vantrel::ToolError::Network{false, "updates.example timed out"})),
         "Couldn't check for updates (couldn't reach the update server: updates.example timed out)."},
        {"a sentence of its own", std::make_exception_ptr(std::runtime_error("The feed said no.")),
         "Couldn't check for updates (The feed said no)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new feed double and updater, so one case's failure can't carry into the
        // next.
        auto feed = std::make_shared<FeedDouble>();
        feed->Failure = c.failure;
        EXPECT_EQ(Await(FeedDouble::Updater(feed, folder.path())->CheckAsync()), c.message);
    }
}

// The quiet check downloads slowly; a menu check meanwhile finds the same
// release and waits for that download instead of writing the same file.
TEST_F(SelfUpdateTest, AMenuCheckDuringTheQuietDownloadWaitsForIt) {
    PublishNewVersion();
    QString packageName;
    // The package script names the package itself, so its .tar.xz file is looked up in the feed
    // folder.
    for (const QString& name : QDir(home_.filePath(QStringLiteral("feed"))).entryList(QDir::Files))
        if (name.endsWith(QStringLiteral(".tar.xz"))) packageName = name;
    ASSERT_FALSE(packageName.isEmpty());
    // The package is served again in 8 pieces half a second apart, about 4 seconds in all, so the
    // quiet download lasts long enough for a menu check to start during it.
    releases_.WebFile(QStringLiteral("/feed/") + packageName,
                      ReadFile(home_.filePath(QStringLiteral("feed/")) + packageName), {{"chunks", 8}, {"gap", 0.5}});
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    UpdateController controller(model.get(), {}, Updater(install_), 0ms);

    controller.StartQuietCheck();
    // The menu check starts only once the quiet download has asked for the package, so the two
    // overlap.
    ASSERT_TRUE(WaitUntil([&] { return Requests(packageName) == 1; }));
    controller.OnCheckForUpdates();
    EXPECT_TRUE(controller.Checking());
    EXPECT_TRUE(controller.CheckDialogOpen());
    EXPECT_EQ(controller.CheckMessage(), "Checking for updates…");
    EXPECT_FALSE(controller.CanRestart());
    ASSERT_TRUE(WaitUntil([&] { return !controller.Checking(); }, 60s));

    EXPECT_EQ(controller.CheckMessage(), "Version " + kNewVersion + " is ready. Restart to update.");
    EXPECT_TRUE(controller.CanRestart());
    ASSERT_TRUE(WaitUntil([&] { return controller.UpdateBarOpen(); }));
    EXPECT_EQ(controller.UpdateMessage(), "Version " + kNewVersion + " is downloaded. Restart Tarvio to use it.");
    // A single request in all proves that the menu check waited for the quiet download instead of
    // fetching its own copy.
    EXPECT_EQ(Requests(packageName), 1);
    ASSERT_TRUE(install_->Pending().has_value());
    EXPECT_EQ(install_->Pending()->Version, kNewVersion);
    // The packages folder then holds only the pending record and that one package, so no second or
    // partial file was written.
    EXPECT_EQ(Entries(install_->Packages()), (QStringList{"pending.json", packageName}));
}

// Refused when it is applied, a package is no longer waiting: nothing of it is
// left, the bar closes and the next check fetches it again.
TEST_F(SelfUpdateTest, ARefusedPackageLeavesNothingAndIsNoLongerOffered) {
    const QString zeros = home_.filePath(QStringLiteral("big/zeros"));
    QDir().mkpath(QFileInfo(zeros).path());
    Executable(home_.filePath(QStringLiteral("big/tarvio")), "#!/bin/sh\n");
    {
        QFile file(zeros);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // MaxUnpackedBytes + 1 is the smallest length over the limit.
        ASSERT_TRUE(file.resize(SelfUpdate::MaxUnpackedBytes + 1));  // a hole: nothing on disk
    }
    const QString sparse = home_.filePath(QStringLiteral("big.tar"));
    // --sparse stores the hole as such, so the archive stays small while the file it holds is
    // still longer than the limit.
    ASSERT_EQ(QProcess::execute("tar", {"-C", home_.filePath(QStringLiteral("big")), "--sparse", "-cf", sparse,
                                        "tarvio", "zeros"}),
              0);
    const auto tar = [&](const QList<Vantrel::Testing::ArchiveItem>& items) {
        // Each call rewrites the same package.tar and reads its bytes back at once, before the
        // next call overwrites it.
        return ReadFile(Vantrel::Testing::WriteArchive(home_.filePath(QStringLiteral("package.tar")), items, true));
    };
    const Vantrel::Testing::ArchiveItem program = Vantrel::Testing::Executable("tarvio", "#!/bin/sh\n");
    // The first three packages are refused while unpacking at the restart. The damaged one is
    // whole when downloaded and is overwritten afterwards, so only the check made when applying it
    // sees the wrong SHA-256.
    const struct {
        const char* name;
        QByteArray package;
        bool damage;
        QString reason;
    } cases[] = {
        {"no program", tar({{"readme", "hello", Vantrel::Testing::ArchiveItem::File, 0644, {}}}), false,
         "the update holds no program to start"},
        {"a link out", tar({program, {"lib", {}, Vantrel::Testing::ArchiveItem::Symlink, 0777, "../../.."}}), false,
         "archive entry \"lib\" would land outside the folder"},
        {"too large", ReadFile(sparse), false, "the update unpacks to more than 1 GiB"},
        {"damaged after the download", tar({program}), true, "the downloaded update doesn't match its SHA-256"},
    };
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    UpdateController controller(model.get(), {}, Updater(install_), 0ms);
    const auto check = [&] {
        controller.OnCheckForUpdates();
        return WaitUntil([&] { return !controller.Checking(); }, 60s);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServePackage(c.package);
        // Each case gets a new updater, so no ready version from the previous case is remembered.
        controller.SetUpdater(Updater(install_));
        ASSERT_TRUE(check());
        ASSERT_TRUE(controller.UpdateBarOpen());
        // The damage lands after the check verified the download and before the restart applies
        // it.
        if (c.damage) WriteFile(install_->PackagePath(*install_->Pending()), "damaged");
        controller.AnswerCheck(false);

        // The package is unpacked and checked only when the restart applies it, so each refusal
        // shows up here and not during the check.
        controller.OnRestartToUpdate();
        ASSERT_TRUE(WaitUntil([&] { return controller.CheckDialogOpen(); }, 60s));
        const QString message = controller.CheckMessage();
        EXPECT_EQ(message, "Couldn't update (" + c.reason + ").");
        EXPECT_TRUE(message.endsWith(").") && !message.endsWith(".).")) << message.toStdString();
        EXPECT_FALSE(controller.CanRestart());
        EXPECT_FALSE(controller.UpdateBarOpen());
        EXPECT_FALSE(controller.Updater().ReadyVersion().has_value());
        EXPECT_TRUE(restartedWith_.isEmpty());
        EXPECT_EQ(CurrentTarget(), "versions/" + AppModel::Version());
        EXPECT_EQ(Entries(install_->Versions()), QStringList{AppModel::Version()});
        // A refused package leaves no version folder behind and nothing in the packages folder.
        EXPECT_EQ(Entries(install_->Packages()), QStringList());
        controller.AnswerCheck(false);

        // The next check downloads the package once more, which shows the refused one was not kept
        // as ready.
        server_.ClearRequests();
        ASSERT_TRUE(check());
        EXPECT_EQ(Requests(PackageName()), 1);
        EXPECT_TRUE(controller.UpdateBarOpen());
        controller.AnswerCheck(false);
        // The bar is closed and the pending release dropped, so the next case starts with an empty
        // packages folder.
        controller.CloseUpdateBar();
        install_->DiscardPending();
    }
}

// A restart that fails says so under a title of its own; the check's dialog,
// failed or not, keeps the check's title.
TEST_F(SelfUpdateTest, ARestartThatFailsIsToldUnderATitleOfItsOwn) {
    // A package that holds only a readme: a check finds it ready, and a restart refuses it for
    // having no program.
    ServePackage(ReadFile(Vantrel::Testing::WriteArchive(
        home_.filePath(QStringLiteral("package.tar")),
        {{"readme", "hello", Vantrel::Testing::ArchiveItem::File, 0644, {}}}, true)));
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    UpdateController controller(model.get(), {}, Updater(install_), 0ms);
    QQmlApplicationEngine engine;
    // Made in a Loader while open, as the main window makes it.
    QObject* root = LoadWindow(engine, controller, 360, R"(
        Loader {
            objectName: "checkLoader"
            active: root.controller.CheckDialogOpen
            sourceComponent: CheckForUpdatesDialog { controller: root.controller }
        })");
    ASSERT_NE(root, nullptr);
    QObject* loader = root->findChild<QObject*>("checkLoader");
    ASSERT_NE(loader, nullptr);
    // The Loader's item is null while the dialog is closed, since the Loader is active only while
    // CheckDialogOpen holds.
    const auto dialog = [&] { return loader->property("item").value<QObject*>(); };
    // Waits until the dialog is fully open with that title and that message text.
    const auto shows = [&](const QString& title, const QString& message) {
        return WaitUntil([&] {
            QObject* shown = dialog();
            QObject* text = shown ? shown->findChild<QObject*>("checkMessage") : nullptr;
            return text && shown->property("opened").toBool() && shown->property("title").toString() == title &&
                   text->property("text").toString() == message;
        });
    };
    // Answering closes the dialog. Waiting for the Loader's item to go keeps the next step from
    // reading the old dialog.
    const auto answer = [&] {
        controller.AnswerCheck(false);
        ASSERT_TRUE(WaitUntil([&] { return !dialog(); }));
    };
    const QString check = QStringLiteral("Check for Updates");
    const QString failed = QStringLiteral("Restart Failed");

    controller.OnCheckForUpdates();
    ASSERT_TRUE(shows(check, "Version " + kNewVersion + " is ready. Restart to update."));
    ASSERT_NO_FATAL_FAILURE(answer());

    {
        // Another copy running from this install is updating it: the release stays ready.
        const std::optional<SelfUpdate::UpdateLock> lock = install_->TryLock();
        ASSERT_TRUE(lock.has_value());
        controller.OnRestartToUpdate();
        // The failed restart shows under its own title. The lock only holds the restart back: the
        // release stays ready and pending.
        EXPECT_TRUE(shows(failed, "Couldn't update (another running Tarvio is updating this install)."));
        EXPECT_TRUE(controller.UpdateBarOpen());
        EXPECT_EQ(controller.Updater().ReadyVersion(), kNewVersion);
        EXPECT_EQ(install_->Pending()->Version, kNewVersion);
        ASSERT_NO_FATAL_FAILURE(answer());
    }

    // Without the lock, the restart unpacks the package, finds no program, drops the release and
    // closes the bar.
    controller.OnRestartToUpdate();
    EXPECT_TRUE(shows(failed, "Couldn't update (the update holds no program to start)."));
    EXPECT_FALSE(controller.UpdateBarOpen());
    EXPECT_TRUE(restartedWith_.isEmpty());
    ASSERT_NO_FATAL_FAILURE(answer());

    // A failed check keeps the check's title even right after a failed restart.
    ServeList("{\"releases\": [ ,");
    controller.OnCheckForUpdates();
    EXPECT_TRUE(shows(check, "Couldn't check for updates (the update feed's release list isn't valid JSON)."));
    ASSERT_NO_FATAL_FAILURE(answer());
}

// Installed 0.1.0 downloads a newer release; the user then installs that
// release or a later one by hand. Neither the install script nor the next
// start may take the install back to the waiting release.
TEST_F(SelfUpdateTest, AWaitingReleaseThatIsNotNewerIsDroppedNotApplied) {
    PublishNewVersion();
    // The check leaves a pending record and package in the packages folder, and the test copies
    // their bytes next.
    ASSERT_EQ(Await(Updater(install_)->CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
    const QString record = install_->Packages() + QStringLiteral("/pending.json");
    const QString package = install_->PackagePath(*install_->Pending());
    // leaveWaiting writes these bytes back, since every install or start below removes them.
    const QByteArray recordBytes = ReadFile(record);
    const QByteArray packageBytes = ReadFile(package);
    // What an older install script left behind.
    const auto leaveWaiting = [&] {
        WriteFile(record, recordBytes);
        WriteFile(package, packageBytes);
    };

    // An older version than the waiting one keeps it.
    ASSERT_NO_FATAL_FAILURE(InstallVersion(QStringLiteral("998.0.0")));
    ASSERT_TRUE(install_->Pending().has_value());
    EXPECT_EQ(install_->Pending()->Version, kNewVersion);

    // Installing the waiting version itself, or a later one, drops the waiting release. So does a
    // start of either version with the release put back.
    for (const QString& version : {kNewVersion, QStringLiteral("1000.0.0")}) {
        SCOPED_TRACE(version.toStdString());
        leaveWaiting();
        ASSERT_NO_FATAL_FAILURE(InstallVersion(version));
        EXPECT_FALSE(QFileInfo::exists(record));
        EXPECT_FALSE(QFileInfo::exists(package));

        leaveWaiting();
        // StartUp returns an executable only when it applied a release and the caller must run
        // that program instead. Nothing here means the given version goes on running.
        EXPECT_EQ(StartUp(*install_, version), std::nullopt);
        EXPECT_EQ(CurrentTarget(), "versions/" + version);
        EXPECT_FALSE(install_->Pending().has_value());
        EXPECT_EQ(Entries(install_->Packages()), QStringList());
        EXPECT_FALSE(QFileInfo::exists(install_->Versions() + "/." + kNewVersion + ".unpacking"));
    }
    EXPECT_TRUE(restartedWith_.isEmpty());
}

TEST_F(SelfUpdateTest, OnlyTheRunningVersionAndTheOneBeforeItStay) {
    // The versions are installed out of order, 0.3.0 last. The notes folder carries no version
    // name.
    for (const char* version : {"0.0.9", "0.2.0", "0.10.0", "0.3.0"})
        ASSERT_NO_FATAL_FAILURE(InstallVersion(QString::fromLatin1(version)));
    QDir().mkpath(install_->Versions() + "/notes");
    ASSERT_EQ(CurrentTarget(), "versions/0.3.0");

    EXPECT_EQ(StartUp(*install_, QStringLiteral("0.3.0")), std::nullopt);
    // Running 0.3.0, the start keeps it and 0.2.0, the highest below it, by version order rather
    // than install order. It removes 0.10.0, which is above it, and 0.0.9, which is below 0.2.0.
    // It leaves notes alone.
    EXPECT_EQ(Entries(install_->Versions()), (QStringList{"0.2.0", "0.3.0", "notes"}));
    EXPECT_EQ(CurrentTarget(), "versions/0.3.0");
}

// A running copy holds its version folder's in-use mark with a shared lock for as long as it
// lives (here a descriptor of the test's own stands for it).
Vantrel::Platform::FileLock RunFrom(const Install& install, const QString& version) {
    using Vantrel::Platform::FileLock;
    // A shared lock, so several copies can hold the same mark at once. The tests keep the returned
    // object in scope for as long as a copy should count as running.
    return FileLock::Try(install.InUseMark(version), FileLock::Kind::Shared, true, FileLock::Access::Owner);
}

// Starts a Python program as the user nobody, with `arguments`.
void StartAsNobody(QProcess& process, const char* code, const QStringList& arguments) {
    // setpriv switches both user and group and drops the supplementary groups before Python runs,
    // so file access is checked as nobody's alone.
    process.start(QStringLiteral("setpriv"),
                  QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", code} +
                      arguments);
}

// A start neither removes nor replaces a version a running copy uses, and applies no release
// while a copy runs; the first start after the copies end applies it.
TEST_F(SelfUpdateTest, AVersionThatARunningCopyUsesIsNeitherRemovedNorReplaced) {
    PublishNewVersion();
    ASSERT_EQ(Await(Updater(install_)->CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
    for (const char* version : {"0.0.9", "0.2.0", "0.3.0"})
        ASSERT_NO_FATAL_FAILURE(InstallVersion(QString::fromLatin1(version)));
    // A copy of that version runs from a folder of its own already, unlike the package's.
    const QString used = install_->VersionFolder(kNewVersion);
    WriteFile(used + "/tarvio", "the running copy's program");
    WriteFile(used + "/libtarvio_signin.so", "the running copy's library");
    {
        // 0.0.9 is below 0.2.0, the version before 0.3.0, so only its in-use mark can keep it.
        const auto oldCopy = RunFrom(*install_, QStringLiteral("0.0.9"));
        const auto newCopy = RunFrom(*install_, kNewVersion);
        ASSERT_TRUE(oldCopy.IsTaken() && newCopy.IsTaken());

        // Because copies run, the start keeps every folder in use and applies nothing: the release
        // stays pending.
        EXPECT_EQ(StartUp(*install_, QStringLiteral("0.3.0")), std::nullopt);
        EXPECT_EQ(Entries(install_->Versions()), (QStringList{"0.0.9", "0.2.0", "0.3.0", kNewVersion}));
        EXPECT_EQ(CurrentTarget(), "versions/0.3.0");
        ASSERT_TRUE(install_->Pending().has_value()) << "the release waits for the copies to end";

        // A copy's own restart applies it: the folder a copy runs is whole and stays as it is.
        const std::optional<SelfUpdate::UpdateLock> lock = install_->TryLock();
        ASSERT_TRUE(lock.has_value());
        // Given the lock, ApplyPending switches current to the folder that already exists instead
        // of unpacking over it.
        EXPECT_TRUE(install_->ApplyPending(QStringLiteral("0.3.0"), *lock));
        EXPECT_EQ(CurrentTarget(), "versions/" + kNewVersion);
        EXPECT_EQ(ReadFile(used + "/tarvio"), "the running copy's program");
        EXPECT_EQ(ReadFile(used + "/libtarvio_signin.so"), "the running copy's library");
        EXPECT_FALSE(install_->Pending().has_value());
    }
    // With no copy running, the next start removes the folders no one keeps.
    EXPECT_EQ(StartUp(*install_, kNewVersion), std::nullopt);
    // Now running 999.0.0, the start keeps it and 0.3.0, the highest below it, and removes 0.0.9
    // and 0.2.0.
    EXPECT_EQ(Entries(install_->Versions()), (QStringList{"0.3.0", kNewVersion}));
}

// Any user can lock a program, which every user may read: such locks keep no version folder
// and hold no release back.
TEST_F(SelfUpdateTest, AnotherUsersLocksOnTheProgramsMarkNoVersionInUse) {
    PublishNewVersion();
    ASSERT_EQ(Await(Updater(install_)->CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
    for (const char* version : {"0.0.9", "0.2.0", "0.3.0"})
        ASSERT_NO_FATAL_FAILURE(InstallVersion(QString::fromLatin1(version)));
    // Others need search permission on the home folder to reach the programs inside it.
    ASSERT_TRUE(QFile::setPermissions(home_.path(), QFile::permissions(home_.path()) | QFile::ExeOther));
    QStringList programs;
    // Every installed program, one per version folder, is opened and locked exclusively as nobody.
    for (const QString& name : Entries(install_->Versions())) programs << install_->VersionFolder(name) + "/tarvio";
    QProcess holder;
    StartAsNobody(holder,
                  "import fcntl, sys, time\nfiles = [open(p, 'rb') for p in sys.argv[1:]]\n"
                  "for f in files: fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                  "print('held', flush=True)\ntime.sleep(600)",
                  programs);
    // Reads until the holder reports its locks taken, giving up after 30 seconds without output.
    QByteArray said;
    while (!said.contains('\n') && holder.waitForReadyRead(30000)) said += holder.readAllStandardOutput();
    ASSERT_EQ(said, "held\n") << holder.readAllStandardError().toStdString();

    // Those locks are ignored. The start applies the release, returns the new executable, and
    // keeps only 0.3.0 and the new version.
    EXPECT_EQ(StartUp(*install_, QStringLiteral("0.3.0")), install_->CurrentExecutable());
    EXPECT_EQ(CurrentTarget(), "versions/" + kNewVersion);
    EXPECT_EQ(Entries(install_->Versions()), (QStringList{"0.3.0", kNewVersion}));
    holder.kill();
    holder.waitForFinished(30000);
}

// The update lock and the in-use marks are files that only their user can open, so no other
// user can hold them; one of another user's is not taken for the lock.
TEST_F(SelfUpdateTest, TheUpdateLockAndTheInUseMarksAreTheUsersAlone) {
    PublishNewVersion();
    // Gives the permission bits, including set-id and sticky, or 0 when lstat fails. lstat reads a
    // link itself rather than its target.
    const auto mode = [](const QString& path) {
        struct stat info {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode(install_->LockPath()), 0600u) << "as the install script makes it";
    // As earlier versions left it.
    ASSERT_EQ(::chmod(QFile::encodeName(install_->LockPath()).constData(), 0644), 0);
    // A start puts the mode back to 0600 after the chmod above widened it.
    EXPECT_EQ(StartUp(*install_, AppModel::Version()), std::nullopt);
    EXPECT_EQ(mode(install_->LockPath()), 0600u);
    const auto copy = RunFrom(*install_, AppModel::Version());
    ASSERT_TRUE(copy.IsTaken());
    EXPECT_EQ(mode(install_->InUseMark(AppModel::Version())), 0600u);

    // Search permission on the home folder lets nobody reach the two files, so only their own
    // modes can refuse access.
    ASSERT_TRUE(QFile::setPermissions(home_.path(), QFile::permissions(home_.path()) | QFile::ExeOther));
    QProcess opener;
    StartAsNobody(opener,
                  "import sys\nfor p in sys.argv[1:]:\n"
                  "    try: open(p, 'rb'); print('opened')\n"
                  "    except PermissionError: print('refused')",
                  {install_->LockPath(), install_->InUseMark(AppModel::Version())});
    ASSERT_TRUE(opener.waitForFinished(30000));
    // Both files must refuse nobody, giving one refused line each.
    EXPECT_EQ(opener.readAllStandardOutput(), "refused\nrefused\n") << opener.readAllStandardError().toStdString();

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Once the lock file belongs to nobody, the check rejects it by name instead of using it.
    ASSERT_EQ(::chown(QFile::encodeName(install_->LockPath()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(Await(Updater(install_)->CheckAsync()),
              "Couldn't check for updates (" + install_->LockPath() + " belongs to another user).");
    // The install script then makes the lock file anew, owned by the user again.
    ASSERT_NO_FATAL_FAILURE(InstallVersion(AppModel::Version()));
    EXPECT_TRUE(install_->TryLock().has_value()) << "the install script makes it anew";
    EXPECT_EQ(mode(install_->LockPath()), 0600u);
}

// Another start, or the install script, put the ready release in place while this copy ran:
// its restart starts that version, and a check offers it without downloading it again.
TEST_F(SelfUpdateTest, ARestartAfterAnotherStartAppliedTheReleaseStartsIt) {
    PublishNewVersion();
    struct Case {
        const char* Name;
        std::function<void()> PutInPlace;
    };
    // In both cases, current names the new version before this updater restarts, without this
    // updater having applied it.
    const Case cases[] = {
        {"another start applied it",
         [&] { EXPECT_EQ(StartUp(*install_, AppModel::Version()), install_->CurrentExecutable()); }},
        {"the install script installed it", [&] { ASSERT_NO_FATAL_FAILURE(InstallVersion(kNewVersion)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<AppUpdater> updater = Updater(install_);
        ASSERT_EQ(Await(updater->CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
        c.PutInPlace();
        ASSERT_EQ(CurrentTarget(), "versions/" + kNewVersion);
        ASSERT_FALSE(install_->Pending().has_value());

        // No request follows: the updater sees the release already in place and reports it ready
        // again.
        server_.ClearRequests();
        EXPECT_EQ(updater->ReadyVersion(), kNewVersion);
        EXPECT_EQ(Await(updater->CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
        EXPECT_TRUE(server_.Requests().isEmpty());
        restartedWith_.clear();
        // An empty string means the restart ran. Here it runs the program that current already
        // names, without switching again.
        EXPECT_EQ(updater->RestartToUpdate(), "") << "the test's restart ran it";
        EXPECT_EQ(restartedWith_, install_->CurrentExecutable());
        EXPECT_EQ(CurrentTarget(), "versions/" + kNewVersion);

        // Back to the version that runs, for the next case.
        ASSERT_NO_FATAL_FAILURE(InstallVersion(AppModel::Version()));
        // The marker is removed so the next case starts without it.
        QFile::remove(marker_);
    }
}

// A pipe planted at the update lock's name neither holds a start nor a check.
TEST_F(SelfUpdateTest, APipeAtTheUpdateLocksNameHoldsNothingUp) {
    PublishNewVersion();
    // A named pipe takes the lock file's place. Opening a pipe for reading waits for a writer, so
    // the start and the check have to reject it by its type.
    QFile::remove(install_->LockPath());
    ASSERT_EQ(::mkfifo(QFile::encodeName(install_->LockPath()).constData(), 0644), 0);
    // The start goes on without applying anything, and the check names the file that isn't
    // regular.
    EXPECT_EQ(StartUp(*install_, AppModel::Version()), std::nullopt);
    EXPECT_EQ(Await(Updater(install_)->CheckAsync()),
              "Couldn't check for updates (" + install_->LockPath() + " isn't a regular file).");
    EXPECT_EQ(CurrentTarget(), "versions/" + AppModel::Version());
}

// A kill during a restart or a download leaves a staging folder or a partial
// download behind. The next start and the install script remove them, but
// not while another running copy updates the install.
TEST_F(SelfUpdateTest, WhatAKilledUpdateLeftGoesButNotWhatARunningOneUses) {
    const QString outside = home_.filePath(QStringLiteral("outside"));
    WriteFile(outside + "/keep", "not the install's");
    // Two staging folders and a link named like one, then a partial download and a link named like
    // one. Both links point outside the install.
    const QStringList leftovers = {
        install_->Versions() + "/." + kNewVersion + ".unpacking",
        install_->Versions() + "/.0.5.0.installing",
        install_->Versions() + "/.linked.unpacking",
        install_->Packages() + u'/' + PackageName() + ".download",
        install_->Packages() + "/linked.tar.download",
    };
    const auto leave = [&] {
        WriteFile(leftovers[0] + "/tarvio", "half");
        QDir().mkpath(leftovers[1]);
        // The links into outside show that cleanup removes each link itself and never follows it
        // into what it points to.
        QFile::link(outside, leftovers[2]);
        WriteFile(leftovers[3], "part");
        QFile::link(outside + "/keep", leftovers[4]);
    };
    const auto present = [&] {
        QStringList found;
        // isSymLink counts a link whose target is gone, which exists alone would miss.
        for (const QString& path : leftovers)
            if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) found.append(QFileInfo(path).fileName());
        return found;
    };
    leave();
    const QStringList all = present();
    ASSERT_EQ(all.size(), leftovers.size());
    // While any update lock is held, neither a start nor the install script may touch a single
    // leftover.
    const auto keptByStartAndScript = [&] {
        EXPECT_EQ(StartUp(*install_, AppModel::Version()), std::nullopt);
        EXPECT_EQ(present(), all);
        ASSERT_NO_FATAL_FAILURE(InstallVersion(AppModel::Version()));
        EXPECT_EQ(present(), all);
    };

    {
        SCOPED_TRACE("an update of this process");
        // The lock is held by this process first, then by another process below.
        const std::optional<SelfUpdate::UpdateLock> lock = install_->TryLock();
        ASSERT_TRUE(lock.has_value());
        keptByStartAndScript();
    }
    QProcess holder;
    // A separate Python process holds the lock with flock, as another running copy would.
    holder.start(QStringLiteral("python3"),
                 {"-c",
                  "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                  "print('held', flush=True)\ntime.sleep(600)",
                  install_->LockPath()});
    // Waiting for its output line makes sure the lock is taken before the checks run.
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    {
        SCOPED_TRACE("an update of another process");
        EXPECT_FALSE(install_->TryLock().has_value());
        keptByStartAndScript();
    }

    // Killed, the holder holds nothing any more.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30000));
    // With the lock free, a start clears every leftover while the file behind the link stays.
    EXPECT_EQ(StartUp(*install_, AppModel::Version()), std::nullopt);
    EXPECT_EQ(present(), QStringList());
    EXPECT_EQ(Entries(install_->Versions()), QStringList{AppModel::Version()});
    EXPECT_EQ(Entries(install_->Packages()), QStringList());
    EXPECT_EQ(ReadFile(outside + "/keep"), "not the install's");

    // The same leftovers come back, this time for the install script to remove.
    leave();
    ASSERT_NO_FATAL_FAILURE(InstallVersion(AppModel::Version()));
    EXPECT_EQ(present(), QStringList());
    EXPECT_EQ(ReadFile(outside + "/keep"), "not the install's");
    EXPECT_TRUE(install_->TryLock().has_value());
}

// A release whose program doesn't start is tried before `current` names it, or is put back
// when its exec fails: the version that runs stays, the launcher starts it, and the release is
// neither offered nor downloaded again; a newer one is.
TEST_F(SelfUpdateTest, ARestartIntoAProgramThatDoesNotStartKeepsTheVersionThatRuns) {
    // The sleep gets an argument built from this process's id, so the scan at the end finds only
    // the process this test started.
    const QString sleeper = "601" + QString::number(::getpid());
    // Four scripts fail their version trial: not runnable, quitting with status 127, printing
    // nothing, or sleeping past the 10-second limit. The last case answers correctly, and only the
    // forced exec failure stops it.
    const struct {
        const char* name;
        QByteArray script;
        QString reason;
        bool execFails;
    } cases[] = {
        {"not a program", "not a program\n", "the new version doesn't start: Exec format error", false},
        {"ends at once", "#!/bin/sh\nexit 127\n", "the new version doesn't start: it ended with exit code 127", false},
        {"says nothing", "#!/bin/sh\nexit 0\n", "the new version doesn't start: it didn't give its version", false},
        {"never answers", "#!/bin/sh\nexec sleep " + sleeper.toUtf8() + "\n",
         "the new version doesn't start: it didn't answer within 10 seconds", false},
        {"its exec fails", Answering("105.0.0"), "couldn't start the new version", true},
    };
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    UpdateController controller(model.get(), {}, Updater(install_), 0ms);
    const auto check = [&] {
        controller.OnCheckForUpdates();
        EXPECT_TRUE(WaitUntil([&] { return !controller.Checking(); }, 60s));
        const QString message = controller.CheckMessage();
        controller.AnswerCheck(false);
        return message;
    };
    const QString launcher = home_.filePath(QStringLiteral(".local/bin/tarvio"));
    // Each case publishes the next version: 101.0.0, then 102.0.0, up to 105.0.0 for the fifth
    // case, whose script answers 105.0.0.
    int number = 101;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString version = QString::number(number++) + ".0.0";
        ASSERT_NO_FATAL_FAILURE(Publish(version, c.script));
        // Only the fifth case sets it, so its trial passes and the exec itself fails.
        execFails_ = c.execFails;
        controller.SetUpdater(Updater(install_));
        ASSERT_EQ(check(), "Version " + version + " is ready. Restart to update.");
        ASSERT_EQ(controller.UpdateMessage(), "Version " + version + " is downloaded. Restart Tarvio to use it.");

        controller.OnRestartToUpdate();
        ASSERT_TRUE(WaitUntil([&] { return controller.CheckDialogOpen(); }, 60s));
        EXPECT_EQ(controller.CheckMessage(), "Couldn't update (" + c.reason + ").");
        controller.AnswerCheck(false);
        EXPECT_FALSE(controller.UpdateBarOpen());
        EXPECT_FALSE(controller.Updater().ReadyVersion().has_value());
        EXPECT_EQ(CurrentTarget(), "versions/" + AppModel::Version());
        QProcess started;
        // The launcher in .local/bin must still start the version that runs.
        started.start(launcher, {QStringLiteral("--version")});
        ASSERT_TRUE(started.waitForFinished(60000));
        EXPECT_EQ(started.readAllStandardOutput(), AppModel::Version().toUtf8() + "\n");

        // Not offered again: the feed holds no other release above the running one.
        server_.ClearRequests();
        // The refused release is not offered again, and the check fetches only the release list.
        EXPECT_EQ(check(), "Tarvio " + AppModel::Version() + " is up to date.");
        EXPECT_EQ(server_.Requests().size(), 1) << "only the release list";
        // Showing the bar anew must not reopen it for the refused release.
        controller.ShowUpdateReady();
        EXPECT_FALSE(controller.UpdateBarOpen());
    }
    // The trial that never answered was ended with all it started.
    const auto running = [&] {
        // Scans each process's command line, whose arguments end in NUL bytes, for sleep with the
        // test's argument. A match would mean the trial left its child running.
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext())
            if (ReadFile(it.next() + "/cmdline") == "sleep\0" + sleeper.toUtf8() + '\0') return true;
        return false;
    };
    EXPECT_FALSE(running());
}

// Copy A restarts into 998.0.0; 999.0.0 then comes to the feed, and A downloads it. Copy B,
// still on the version before, names the version that its restart starts, in words that say
// who put it there.
TEST_F(SelfUpdateTest, EveryCopyNamesTheVersionThatItsRestartStarts) {
    // Copy A takes 998.0.0; its restart switches current for the whole install.
    ASSERT_NO_FATAL_FAILURE(Publish("998.0.0", Answering("998.0.0")));
    std::unique_ptr<AppUpdater> a = Updater(install_);
    ASSERT_EQ(Await(a->CheckAsync()), "Version 998.0.0 is ready. Restart to update.");
    ASSERT_EQ(a->RestartToUpdate(), "");
    ASSERT_EQ(CurrentTarget(), "versions/998.0.0");

    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    UpdateController b(model.get(), {}, Updater(install_), 0ms);
    // B still runs the old version but sees 998.0.0 as ready, because current already names it.
    EXPECT_EQ(Await(b.Updater().CheckAsync()), "Version 998.0.0 is ready. Restart to update.");
    b.ShowUpdateReady();
    // "installed" tells B that another copy put the version in place, not a download of its own.
    EXPECT_EQ(b.UpdateMessage(), "Version 998.0.0 is installed. Restart Tarvio to use it.");

    ASSERT_NO_FATAL_FAILURE(Publish(kNewVersion, Answering(kNewVersion)));
    // A, now running 998.0.0 with a new updater, downloads 999.0.0.
    a = Updater(install_, {}, 30s, QStringLiteral("998.0.0"));
    ASSERT_EQ(Await(a->CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");

    // B's ready version follows the pending record that A's download left in the shared install.
    EXPECT_EQ(b.Updater().ReadyVersion(), kNewVersion);
    EXPECT_EQ(Await(b.Updater().CheckAsync()), "Version " + kNewVersion + " is ready. Restart to update.");
    b.ShowUpdateReady();
    EXPECT_EQ(b.UpdateMessage(), "Version " + kNewVersion + " is downloaded. Restart Tarvio to use it.");
    restartedWith_.clear();
    EXPECT_EQ(b.Updater().RestartToUpdate(), "");
    EXPECT_EQ(restartedWith_, install_->CurrentExecutable());
    EXPECT_EQ(CurrentTarget(), "versions/" + kNewVersion);
}

// The copy that restarts, run by the test below as a program of its own: a lookup runs, and the
// sign-in window has been opened and closed, when it restarts through the real exec.
void RestartFromHere() {
    // Exit status 2 marks a setup failure and 3 a failed restart. _Exit skips destructors and exit
    // handlers, so nothing else runs once a failure is known.
    const auto fail = [](const char* why) {
        std::fprintf(stderr, "%s\n", why);
        std::_Exit(2);
    };
    // As a start does: no bus here, and a runtime folder it can't use.
    if (SettleEnvironment()) fail("the environment didn't settle");
    // The start must switch the bus to disabled: and drop the relative runtime folder the parent
    // set. The restart is expected to bring both back.
    if (qgetenv("DBUS_SESSION_BUS_ADDRESS") != "disabled:" || qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        fail("the start kept the bus or the runtime folder");
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    const QString spawned = fixture.Folder(QStringLiteral("spawned"));
    // The lookup spawns a long sleep and writes its pid to spawned, then waits on a file that
    // never appears, so the lookup keeps running with a child.
    const QJsonArray steps{QJsonObject{{"spawn", QJsonArray{"sleep", "600"}}, {"pidfile", spawned}},
                           Vantrel::Testing::WaitFor(fixture.Folder(QStringLiteral("never")), 600)};
    Vantrel::Testing::WriteScenario(fixture.Engine(), QJsonObject{{"runs", QJsonArray{Vantrel::Testing::Scripted(steps)}}});
    model->Add(Vantrel::Testing::kItemLink);
    if (!WaitUntil([&] { return QFileInfo::exists(spawned); }, 60s)) fail("no lookup ran");
    {
        // The sign-in window points at a local address. Activating it starts the browser's helper
        // processes, which the restart must end too.
        SignInWindow window(fixture.Root(), false,
                            {QUrl(QStringLiteral("https://127.0.0.1:9/sign-in")), QUrl(QStringLiteral("https://127.0.0.1:9/")), {}});
        window.Activate();
        const auto browserRuns = [] {
            // A browser helper is found by its process name in /proc.
            QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (it.hasNext())
                if (ReadFile(it.next() + "/comm").startsWith("QtWebEngineProc")) return true;
            return false;
        };
        if (!WaitUntil(browserRuns, 60s)) fail("the browser never ran");
        QSignalSpy finished(&window, &SignInWindow::Finished);
        window.Close();
        if (!WaitUntil([&] { return finished.count() > 0; }, 60s)) fail("the sign-in window never closed");
    }
    AppUpdater::Options options;
    options.Install = Install(qEnvironmentVariable("TARVIO_TEST_INSTALL"));
    options.RunningVersion = AppModel::Version();
    options.Fetcher = std::make_shared<Vantrel::HttpFetcher>();
    options.Feed = QUrl(QStringLiteral("https://127.0.0.1:9/feed/"));
    UpdateController controller(model.get(), {}, std::make_unique<AppUpdater>(std::move(options)), 0ms);
    // HOME is the process's to settle (the fixture's own here), and stays as settled.
    QFile seen(qEnvironmentVariable("TARVIO_TEST_SEEN"));
    // The parent compares this HOME with the one the new version reports.
    if (!seen.open(QIODevice::Append) || seen.write("held:" + qgetenv("HOME") + '\n') < 0) fail("no report");
    seen.close();
    // A restart that works replaces this process through exec and never returns, so reaching the
    // lines below means it failed.
    controller.OnRestartToUpdate();
    WaitUntil([&] { return controller.CheckDialogOpen(); }, 60s);
    std::fprintf(stderr, "the restart failed: %s\n", controller.CheckMessage().toUtf8().constData());
    std::_Exit(3);
}

// Before its exec, a restart ends and reaps all that the process started: the tools' guard, a
// lookup, the sign-in browser's helpers. The new version gets the command line as the process
// got it, byte for byte, Qt's own options included, and the environment as it came: what the
// start changed for itself alone (the bus switched off, the runtime folder dropped) comes back,
// and only the HOME it settled on stays. The test runs itself as the copy that restarts, and its
// new version starts it again for a second restart.
TEST(SelfUpdateRestart, LeavesNoChildBehindAndKeepsTheCommandLineAndTheEnvironmentAsTheyCame) {
    // When TARVIO_TEST_INSTALL is set, this binary runs as the restarting copy instead of as the
    // test.
    if (qEnvironmentVariableIsSet("TARVIO_TEST_INSTALL")) return RestartFromHere();
    QTemporaryDir scratch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), scratch.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), scratch.filePath(QStringLiteral("home/.local/share")));
    environment.insert(QStringLiteral("TARVIO_INSTALL_VERSION"), AppModel::Version());
    const QString old = Executable(scratch.filePath(QStringLiteral("old/tarvio")), Answering(AppModel::Version()));
    WriteFile(scratch.filePath(QStringLiteral("old/libtarvio_signin.so")), "old library");
    ASSERT_NO_FATAL_FAILURE(RunScript(QStringLiteral("install"), {old}, environment));
    const Install install(scratch.filePath(QStringLiteral("home/.local/lib/tarvio")));

    // The new version tells its children before it starts any, and its arguments, a line each.
    const QByteArray report = QFile::encodeName(scratch.filePath(QStringLiteral("children")));
    const QByteArray arguments = QFile::encodeName(scratch.filePath(QStringLiteral("arguments")));
    const QByteArray again = QFile::encodeName(scratch.filePath(QStringLiteral("again")));
    const QByteArray seen = QFile::encodeName(scratch.filePath(QStringLiteral("environment")));
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QString work = scratch.filePath(QStringLiteral("new"));
    // The new program records its children, its arguments and its HOME, bus and runtime folder. On
    // its first run it starts this test binary again with the same arguments, for a second
    // restart. On its second run it finds the again file and exits.
    Executable(work + "/tarvio", Answering(kNewVersion) + "read -r children < /proc/$$/task/$$/children\n"
                                 "echo \"children:$children\" >> '" + report + "'\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + arguments + "'\n"
                                 "echo \"home:$HOME bus:${DBUS_SESSION_BUS_ADDRESS-unset} "
                                 "runtime:${XDG_RUNTIME_DIR-unset}\" >> '" + seen + "'\n"
                                 "[ -e '" + again + "' ] && exit 0\n"
                                 ": > '" + again + "'\n"
                                 "exec '" + self + "' \"$@\"\n");
    WriteFile(work + "/libtarvio_signin.so", "new library");
    QDir().mkpath(install.Packages());
    const QString package = install.Packages() + "/tarvio-" + kNewVersion + ".tar";
    // The package is built by hand and recorded as pending with its real size and SHA-256, so the
    // copy's restart applies it without any feed.
    ASSERT_EQ(QProcess::execute("tar", {"-C", work, "-cf", package, "tarvio", "libtarvio_signin.so"}), 0);
    install.SetPending({kNewVersion, QFileInfo(package).fileName(), QFileInfo(package).size(),
                        Vantrel::Checksums::Sha256(package)});

    environment.insert(QStringLiteral("TARVIO_TEST_INSTALL"), install.Folder());
    // What the copies make of their own stays in here.
    QDir().mkpath(scratch.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("TMPDIR"), scratch.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("TARVIO_TEST_SEEN"), QFile::decodeName(seen));
    // The bus is removed and a relative runtime folder set. The copy's start changes both, and its
    // restart must hand the originals on.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("relative-runtime"));
    const QByteArray filter = "--gtest_filter=SelfUpdateRestart.LeavesNoChildBehindAndKeepsTheCommandLineAndTheEnvironmentAsTheyCame";
    QProcess copy;
    copy.setProcessEnvironment(environment);
    copy.setProcessChannelMode(QProcess::MergedChannels);
    // The shell gives the last argument a byte that is no UTF-8, which QProcess can't.
    copy.start(QStringLiteral("/bin/sh"), {"-c", "exec \"$0\" " + QString::fromUtf8(filter) +
                                                     " -platform offscreen \"$(printf 'not-\\377-utf-8')\"",
                                           QFile::decodeName(self)});
    ASSERT_TRUE(copy.waitForFinished(180000)) << "the copy never ended";
    const QByteArray output = copy.readAll();
    EXPECT_EQ(copy.exitCode(), 0) << output.toStdString();
    // Both runs of the new program find no children, because each restart ended and reaped them
    // before its exec.
    EXPECT_EQ(QString::fromUtf8(ReadFile(QFile::decodeName(report))), "children:\nchildren:\n") << output.toStdString();
    // Each run receives the same arguments byte for byte, including the platform options and the
    // byte that isn't UTF-8.
    const QByteArray given = filter + "\n-platform\noffscreen\nnot-\xff-utf-8\n";
    EXPECT_EQ(ReadFile(QFile::decodeName(arguments)), given + given);
    // Each copy's HOME, as it held it, then what its new version saw.
    const QList<QByteArray> lines = ReadFile(QFile::decodeName(seen)).split('\n');
    // Two held lines and two reports, plus the empty piece after the final newline, make five.
    ASSERT_EQ(lines.size(), 5) << ReadFile(QFile::decodeName(seen)).toStdString();
    // Entries 0 and 2 hold each copy's HOME. The entry after each is the new program's view: the
    // same HOME, no bus, and the relative runtime folder back.
    for (int i : {0, 2}) {
        ASSERT_TRUE(lines[i].startsWith("held:")) << lines[i].toStdString();
        EXPECT_EQ(QString::fromUtf8(lines[i + 1]),
                  QString::fromUtf8("home:" + lines[i].mid(5) + " bus:unset runtime:relative-runtime"));
    }
}

TEST_F(SelfUpdateTest, UpToDateAndNotInstalledCopies) {
    // A list whose only release equals the running version counts as up to date.
    ServeList(QStringLiteral(R"({"releases": [{"version": "%1", "file": "t.tar.xz", "size": 1, "sha256": "%2"}]})")
                  .arg(AppModel::Version(), QString(64, u'a'))
                  .toUtf8());
    EXPECT_EQ(Await(Updater(install_)->CheckAsync()), "Tarvio " + AppModel::Version() + " is up to date.");

    server_.ClearRequests();
    // With no install, the updater refuses to check and sends no request at all.
    std::unique_ptr<AppUpdater> fromBuild = Updater(std::nullopt);
    EXPECT_FALSE(fromBuild->IsInstalled());
    EXPECT_EQ(Await(fromBuild->CheckAsync()), "Updates are only available in the installed app.");
    EXPECT_TRUE(server_.Requests().isEmpty());
    // The build's own executable lies in no install.
    EXPECT_FALSE(Install::OfRunningExecutable().has_value());
}

TEST(AboutBox, ShowsTheIconTheNameTheTwoTextsAndTheLink) {
    ModelFixture fixture;
    std::unique_ptr<AppModel> model = fixture.ReadyModel();
    // Default options give an updater with no install, which is enough for the About box.
    UpdateController controller(model.get(), {}, std::make_unique<AppUpdater>(AppUpdater::Options{}), 0ms);
    QQmlApplicationEngine engine;
    QObject* root = LoadWindow(engine, controller, 710, "AboutDialog { controller: root.controller }");
    ASSERT_NE(root, nullptr);
    controller.OnAbout();
    ASSERT_TRUE(WaitUntil([&] {
        auto* dialog = root->findChild<QObject*>("aboutDialog");
        return dialog && dialog->property("opened").toBool();
    }));
    const auto text = [&](const char* name) { return root->findChild<QObject*>(name)->property("text").toString(); };
    EXPECT_EQ(text("aboutName"), "Tarvio");
    EXPECT_EQ(text("aboutRights"), "Only download media you have the right to download.");
    EXPECT_EQ(text("aboutTools"),
              "Tarvio uses the open-source tools yt-dlp, ffmpeg, deno and bgutil. They are downloaded from their "
              "own publishers, verified, and kept up to date automatically.");
    EXPECT_EQ(text("aboutLink"), AppUpdater::HostName);
    auto* icon = root->findChild<QObject*>("aboutIcon");
    // Waiting out the loading state and then requiring Ready makes an icon that fails to load fail
    // the test.
    ASSERT_TRUE(WaitUntil([&] { return icon->property("status").toInt() != 2; }));  // Image.Loading
    EXPECT_EQ(icon->property("status").toInt(), 1);  // Image.Ready
    controller.CloseAbout();
    ASSERT_TRUE(WaitUntil([&] { return !root->findChild<QObject*>("aboutDialog")->property("visible").toBool(); }));
}

}  // namespace
}  // namespace Tarvio::Testing
