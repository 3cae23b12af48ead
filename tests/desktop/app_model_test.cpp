/*
 * Exercises the desktop application model end to end, using a fixture that publishes tool releases
 * on a local server, a scripted engine double and a private data root. The tests cover first-run
 * set-up and the order of its property announcements, the clean-up done at launch, forced engine
 * updates, and checks on typed, pasted, dropped and environment links. They also cover downloads
 * and their folders, expansion of the data root from the environment, and shell requests that open
 * files, folders and pages. Helper types record signals together with the thread they fired on,
 * wrap a fetcher so that progress comes from a pool thread, and capture the URLs the desktop would
 * open. Tests that need their own session bus run in a child process through EXPECT_EXIT, because
 * Qt connects to that bus once per process.
 */
#include <atomic>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoroFuture>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QtConcurrent>

#include "app_model.h"
#include "app_settings.h"
#include "core/detached.h"
#include "desktop/support/foreign_mime_data.h"
#include "desktop/support/model_fixture.h"
#include "desktop/support/private_bus.h"
#include "download/download_queue.h"
#include "download/engine_arguments.h"
#include "dropped_links.h"
#include "support/engine_double.h"
#include "support/local_https_server.h"
#include "support/release_source.h"
#include "support/test_support.h"
#include "tools/fetcher.h"
#include "tools/tool_error.h"
#include "tools/tool_manager.h"

namespace Tarvio {

// Stands in for the desktop's handlers of opened addresses.
class Opened : public QObject {
    Q_OBJECT
public:
    // Registering this object for both schemes makes QDesktopServices::openUrl call the Open slot
    // by name instead of starting a program, so tests can assert exactly what would have been
    // opened.
    Opened() {
        for (const char* scheme : {"file", "https"}) QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    // The handlers are unset on destruction, so a later openUrl in the same process never reaches
    // a destroyed object.
    ~Opened() override {
        for (const char* scheme : {"file", "https"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    // Holds every URL received, in arrival order; tests compare the whole list, so an unexpected
    // extra open makes them fail.
    QList<QUrl> Urls;

public Q_SLOTS:
    // This must stay a slot: setUrlHandler looks it up by name through the meta-object that moc
    // generates from the include at the end of the file.
    void Open(const QUrl& url) { Urls.append(url); }
};

namespace {

using Testing::ModelFixture;
using Testing::PrivateBus;
using Vantrel::ItemState;
using Vantrel::Mode;
using Vantrel::QueueItem;
using Vantrel::Testing::Await;
using Vantrel::Testing::Err;
using Vantrel::Testing::ItemScenario;
using Vantrel::Testing::Out;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::ScopedEnv;
using Vantrel::Testing::Spin;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;
using Outcome = Vantrel::ToolManager::Outcome;

// These are the exact texts the model shows as its input problem. Tests compare against them with
// equality, so any change to the model's wording must also be made here.
const QString kNoLink = "There's no link on the clipboard. Copy a page's address first.";
const QString kNotAWebLink = "The clipboard doesn't hold a web link.";
// A drop gives the same refusal as a paste, naming the drop instead of the clipboard.
const QString kDropNotAWebLink = "The drop doesn't hold a web link.";

// Records each announcement of the four properties with the values it showed.
struct Announcements {
    // Snapshot of the model taken when a signal fired, so ordering tests check what a view would
    // have read at that moment rather than the final values.
    struct Entry {
        QString Name;
        AppModel::SetupState Setup;
        QString Failure;
        double Progress;
        // True when the signal ran on the application's main thread; the set-up test requires this
        // for every progress announcement, even though its fetcher reports from a pool thread.
        bool OnUiThread;
    };
    QList<Entry> Entries;

    // record builds one lambda per property name, which it captures by value, so the four
    // connections share a single body.
    explicit Announcements(AppModel& model) {
        const auto record = [this, &model](const QString& name) {
            return [this, &model, name] {
                // All three set-up values are read on every signal, whichever one fired, so a test
                // can see for example that Setup had already changed before SetupFailure was
                // announced.
                Entries.append({name, model.Setup(), model.SetupFailure(), model.SetupProgress(),
                                QThread::currentThread() == qApp->thread()});
            };
        };
        // These connections have no context object, so each lambda runs directly in the thread
        // that emitted. OnUiThread therefore shows where the model itself emitted.
        connections_ = {QObject::connect(&model, &AppModel::SetupChanged, record("Setup")),
                        QObject::connect(&model, &AppModel::SetupFailureChanged, record("SetupFailure")),
                        QObject::connect(&model, &AppModel::SetupProgressChanged, record("SetupProgress")),
                        QObject::connect(&model, &AppModel::InputProblemChanged, record("InputProblem"))};
    }
    // Disconnecting matters because the lambdas capture this. Tests create one Announcements per
    // loop pass while the model lives on, and a connection left behind would append to a destroyed
    // list.
    ~Announcements() {
        for (const auto& connection : connections_) QObject::disconnect(connection);
    }
    // Gives the names only, in firing order, for sequence checks such as the three signals
    // expected right after EngineReady.
    QStringList Names() const {
        QStringList names;
        for (const Entry& entry : Entries) names.append(entry.Name);
        return names;
    }
    // Filters the entries by signal name while keeping their firing order.
    QList<Entry> Of(const QString& name) const {
        QList<Entry> found;
        for (const Entry& entry : Entries)
            if (entry.Name == name) found.append(entry);
        return found;
    }

private:
    QList<QMetaObject::Connection> connections_;
};

// Downloads through the real fetcher, then reports progress from a pool
// thread, once backwards, as a fetcher on another thread may.
class ThreadedFetcher : public Vantrel::IFetcher {
public:
    // Shares ownership of the wrapped fetcher; redirect and data requests pass straight through to
    // it.
    explicit ThreadedFetcher(std::shared_ptr<Vantrel::IFetcher> inner) : inner_(std::move(inner)) {}
    QCoro::Task<QUrl> RedirectTargetAsync(QUrl address, std::stop_token token) override {
        return inner_->RedirectTargetAsync(address, token);
    }
    QCoro::Task<QByteArray> DataAsync(QUrl address, std::stop_token token) override {
        return inner_->DataAsync(address, token);
    }
    QCoro::Task<> DownloadAsync(QUrl address, QString path, std::function<void(double)> progress,
                                std::stop_token token) override {
        // The inner download gets a callback that does nothing, so every report the caller sees
        // comes from the pool thread afterwards.
        const std::function<void(double)> quiet = [](double) {};
        co_await inner_->DownloadAsync(address, path, quiet, token);
        // report captures progress by reference. That reference stays valid because the coroutine
        // frame holds the parameter until the awaited future has finished.
        const auto report = [&progress, this] {
            // Counting lets the test prove that at least one report really came from another
            // thread; without that, the on-UI-thread checks could pass trivially.
            if (QThread::currentThread() != qApp->thread()) ++offThread;
            // 0.5 followed by 0.25 goes backwards once, and the final 1 completes the sequence.
            // The model must announce only the values that rise.
            progress(0.5);
            progress(0.25);
            progress(1);
        };
        // Awaiting the future keeps this download unfinished until all three reports have been
        // made on the pool thread.
        co_await QtConcurrent::run(report);
    }
    // This is atomic because it is written on a pool thread and read by the test on the main
    // thread.
    std::atomic<int> offThread{0};

private:
    std::shared_ptr<Vantrel::IFetcher> inner_;
};

// Fails every request with something that is not a tool error.
class BrokenFetcher : public Vantrel::IFetcher {
public:
    // The unreachable co_return is what makes this function a coroutine. As a result the exception
    // is stored in the task and thrown where the model awaits it, as a failed request would be.
    QCoro::Task<QUrl> RedirectTargetAsync(QUrl, std::stop_token) override {
        throw std::runtime_error("the fetcher broke");
        co_return QUrl();
    }
    // Data and download succeed with nothing; only the redirect lookup carries the failure.
    QCoro::Task<QByteArray> DataAsync(QUrl, std::stop_token) override { co_return QByteArray(); }
    QCoro::Task<> DownloadAsync(QUrl, QString, std::function<void(double)>, std::stop_token) override {
        co_return;
    }
};

// Works out the expected failure text by running the manager's own set-up again and catching its
// ToolException, so the test never hard-codes wording that belongs to the manager. Only
// ToolException is caught; any other exception leaves the test. If the set-up succeeds, the test
// is marked failed and an empty string is returned.
QString SetUpFailureOf(AppModel& model) {
    try {
        Await(model.Tools().SetUpAsync(false, {}, {}));
    } catch (const Vantrel::ToolException& error) {
        return error.Error().Message();
    }
    ADD_FAILURE() << "the set-up did not fail";
    return {};
}

// ---- Set-up ----

TEST(AppModelSetUp, FirstRunInstallsWithRisingProgressFromOtherThreadsThenAddsTheEnvironmentsLinks) {
    ModelFixture fixture;
    // Releases are published but not installed, so the launch has to take the first-run path.
    fixture.PublishTools();
    // Every progress report from this wrapper arrives off the main thread, so the model must bring
    // it back to the UI thread before announcing it.
    auto fetcher = std::make_shared<ThreadedFetcher>(fixture.Fetcher());
    auto model = fixture.Model(fixture.Parts(fetcher));
    Announcements seen(*model);
    // TRV_ADD is set only for this scope. Its link is queued once the engine is ready, which the
    // single queued item checks.
    const ScopedEnv add("TRV_ADD", "https://media.example/a");

    Await(model->LaunchAsync());
    Spin(std::chrono::milliseconds(200));  // lets reports posted late arrive

    EXPECT_EQ(model->Setup(), AppModel::EngineReady);
    EXPECT_TRUE(model->Tools().GetPaths().has_value());
    EXPECT_GT(fetcher->offThread.load(), 0);
    ASSERT_EQ(model->Queue().Items().size(), 1);
    EXPECT_EQ(model->Queue().Items()[0].Url, "https://media.example/a");

    // Rising only, announced on the UI thread while setting up.
    const auto progress = seen.Of("SetupProgress");
    // Keeps only announcements made while still SettingUp with a value above zero, so the initial
    // zero and anything announced in other states are left out of the rising check.
    QList<double> during;
    for (const auto& entry : progress) {
        EXPECT_TRUE(entry.OnUiThread);
        if (entry.Setup == AppModel::SettingUp && entry.Progress > 0) during.append(entry.Progress);
    }
    ASSERT_GE(during.size(), 3);
    // The comparison is strict, so a repeated or backward value fails. For example, if 0.25 were
    // announced after 0.5, this check would fail at the index holding 0.25.
    for (qsizetype i = 1; i < during.size(); ++i) EXPECT_GT(during[i], during[i - 1]) << i;
    // The manager's last report (1) comes after EngineReady and is dropped.
    EXPECT_LT(during.last(), 1.0);
    // The property still holds the last value announced during set-up, so reaching EngineReady
    // neither resets the bar nor fills it.
    EXPECT_EQ(model->SetupProgress(), during.last());
    // Finds the last EngineReady announcement. The checks below then require exactly Setup,
    // SetupFailure and SetupProgress right after it, and no SetupProgress at any later point.
    qsizetype ready = -1;
    for (qsizetype i = 0; i < seen.Entries.size(); ++i)
        if (seen.Entries[i].Name == "Setup" && seen.Entries[i].Setup == AppModel::EngineReady) ready = i;
    ASSERT_GE(ready, 0);
    EXPECT_EQ(seen.Names().mid(ready, 3), (QStringList{"Setup", "SetupFailure", "SetupProgress"}));
    EXPECT_EQ(seen.Names().indexOf("SetupProgress", ready + 3), -1);
}

TEST(AppModelSetUp, AFailedSetUpShowsTheToolErrorAndTryingAgainClearsIt) {
    ModelFixture fixture;
    // Only two of the three tools are published, so the first set-up fails. Publishing the third
    // one below lets the retry succeed.
    fixture.PublishFfmpeg(ModelFixture::FfmpegVersion);
    fixture.PublishDeno("v" + ModelFixture::DenoVersion);
    auto model = fixture.Model();

    Await(model->LaunchAsync());
    EXPECT_EQ(model->Setup(), AppModel::SetupFailed);
    const QString expected = SetUpFailureOf(*model);
    // The expected text must not be empty, so the equality below cannot pass on two empty strings.
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(model->SetupFailure(), expected);
    EXPECT_TRUE(model->Queue().Items().isEmpty());

    fixture.PublishYtDlp(ModelFixture::YtDlpVersion);
    // Attached after the first failure, so only the retry's announcements are recorded.
    Announcements seen(*model);
    const ScopedEnv add("TRV_ADD", "https://media.example/b");
    Await(model->RunSetupAsync());

    // The panel goes back to an empty bar without the old text before the new try.
    ASSERT_GE(seen.Entries.size(), 3);
    EXPECT_EQ(seen.Names().mid(0, 3), (QStringList{"Setup", "SetupFailure", "SetupProgress"}));
    // Each of the first three snapshots already shows SettingUp, an empty failure and zero
    // progress. So the model sets all three values before it announces any of them.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen.Entries[i].Setup, AppModel::SettingUp);
        EXPECT_EQ(seen.Entries[i].Failure, "");
        EXPECT_EQ(seen.Entries[i].Progress, 0);
    }
    EXPECT_EQ(model->Setup(), AppModel::EngineReady);
    EXPECT_EQ(model->SetupFailure(), "");
    EXPECT_EQ(model->Queue().Items().size(), 1);
}

TEST(AppModelSetUp, AFailureThatIsNoToolErrorStillEndsInSetupFailedWithItsText) {
    ModelFixture fixture;
    // BrokenFetcher throws a plain runtime_error, and the model must turn its what() text into
    // SetupFailure just as it does with a tool error.
    auto model = fixture.Model(fixture.Parts(std::make_shared<BrokenFetcher>()));
    Await(model->LaunchAsync());
    EXPECT_EQ(model->Setup(), AppModel::SetupFailed);
    EXPECT_EQ(model->SetupFailure(), "the fetcher broke");
}

// Closing the window during first-run set-up destroys the model while tool work runs on
// other threads; that work must stop, keep what it uses alive and leave the model alone.
TEST(AppModelSetUp, AModelDestroyedWhileSettingUpStopsTheSetUpWhichLetsGoOfTheToolsWhenDone) {
    ModelFixture fixture;
    fixture.PublishTools();
    // Deno's download answers only after two minutes, and the fetcher would wait five: the
    // set-up ends within the guard below only when it is stopped.
    const std::string held = fixture.HoldDenoDownload().toStdString();
    // The parts are built first so the test can take a weak reference to the tool manager before
    // ownership passes to the model.
    AppModel::EngineParts parts = fixture.Parts(fixture.Fetcher(std::chrono::minutes(5)));
    // A weak_ptr watches the manager without keeping it alive; its expiry later shows that the
    // last task holding the manager has ended.
    const std::weak_ptr<Vantrel::ToolManager> tools = parts.Tools;
    auto model = fixture.Model(std::move(parts));
    // Started detached, so the test keeps control while the launch waits on the held download.
    Vantrel::StartDetached(model->LaunchAsync());
    // Waits until the newest request the server recorded is the held path, which means set-up is
    // blocked exactly there.
    ASSERT_TRUE(WaitUntil([&] {
        const QList<nlohmann::json> requests = fixture.Server().Requests();
        return !requests.empty() && requests.back()["path"] == held;
    }, std::chrono::seconds(60)));

    model.reset();
    // Right after the reset the manager must still be alive, because the running work holds its
    // own reference. It may expire only once that work has ended.
    EXPECT_FALSE(tools.expired()) << "the running set-up holds on to its tool manager";
    EXPECT_TRUE(WaitUntil([&] { return tools.expired(); }, std::chrono::seconds(30))) << "the set-up was not stopped";
    // A fresh manager on the same root reads the saved state; the stopped install must have
    // recorded no version for the held tool.
    const Vantrel::ToolManager::State state = Vantrel::ToolManager(fixture.Root()).LoadState();
    EXPECT_FALSE(state.VersionOf("deno").has_value());
}

TEST(AppModelLaunch, UsableToolsGoStraightToEngineReadyAfterTheCleanUpAndAddTheEnvironmentsLinks) {
    ModelFixture fixture;
    // Installing the tools means the launch takes the ready path without any set-up.
    fixture.InstallTools();
    const QString videos = fixture.Folder("videos");
    // These are leftovers of earlier runs: a lookup, a job folder, a partial download marked by
    // its suffix, a finished file beside it, and an older tool version. The launch must remove all
    // of them except the finished file.
    WriteFile(fixture.Root() + "/lookups/old.json", "{}");
    WriteFile(fixture.Root() + "/jobs/x/part", "x");
    WriteFile(videos + "/.clip.trv-partial", "x");
    WriteFile(videos + "/kept.mp4", "x");
    WriteFile(fixture.Root() + "/tools/yt-dlp/2024.01.01/yt-dlp_linux", "old");
    {
        // Saved inside a block, so this settings object is gone before the model loads the
        // settings from disk.
        AppSettings settings = AppSettings::Load(fixture.Root());
        settings.VideoFolder = videos;
        settings.Save();
    }
    auto model = fixture.Model();
    Announcements seen(*model);
    // Two links separated by spaces, with blanks around them and mixed case. Both must be queued,
    // with scheme and host in lowercase.
    const ScopedEnv add("TRV_ADD", "  https://media.example/one   HTTPS://Media.Example/two  ");

    QList<qsizetype> changes;
    // Records the queue size at each Changed signal. The model is the context object, so the
    // connection is dropped when the model is destroyed.
    QObject::connect(&model->Queue(), &Vantrel::DownloadQueue::Changed, model.get(),
                     [&] { changes.append(model->Queue().Items().size()); });
    // Kept as a task rather than awaited, so checks can run between its start and its end.
    auto launch = model->LaunchAsync();
    // Before the launch's first wait, and both links in one change of the queue.
    EXPECT_EQ(model->Setup(), AppModel::EngineReady);
    EXPECT_EQ(changes, QList<qsizetype>{2});
    Await(std::move(launch));

    EXPECT_FALSE(QFileInfo::exists(fixture.Root() + "/lookups"));
    EXPECT_FALSE(QFileInfo::exists(fixture.Root() + "/jobs"));
    EXPECT_FALSE(QFileInfo::exists(videos + "/.clip.trv-partial"));
    EXPECT_TRUE(QFileInfo::exists(videos + "/kept.mp4"));
    // The older tool version's folder is removed while the installed version stays.
    EXPECT_FALSE(QFileInfo::exists(fixture.Root() + "/tools/yt-dlp/2024.01.01"));
    QStringList urls;
    for (const QueueItem& item : model->Queue().Items()) urls.append(item.Url);
    EXPECT_EQ(urls, (QStringList{"https://media.example/one", "https://media.example/two"}));
    // On the ready path the very first announcement already carries EngineReady, followed by the
    // other two set-up properties.
    EXPECT_EQ(seen.Names().mid(0, 3), (QStringList{"Setup", "SetupFailure", "SetupProgress"}));
    EXPECT_EQ(seen.Entries[0].Setup, AppModel::EngineReady);
}

// A sign-in window that a kill ended leaves its browser's profile without saved cookies; the
// next start removes that, and only that, following no link.
TEST(AppModelLaunch, RemovesABrowserProfileThatHasNoSavedCookiesBesideIt) {
    // Each case lays out files and symbolic links under a fresh root, launches the model, and
    // checks which paths survive.
    struct Case {
        const char* name;
        QStringList files;                          // made under the data root
        QList<std::pair<QString, QString>> links;   // name under the data root, and its target
        QStringList kept;
        QStringList gone;
    };
    // A profile is removed only when it sits in a real sign-in folder with no saved cookies file
    // beside it. Where either folder is a link, nothing behind the link is touched.
    const Case cases[] = {
        {"a sign-in that never finished", {"signin/browser/Cookies", "signin/off"}, {},
         {"signin/off"}, {"signin/browser"}},
        {"saved cookies", {"signin/browser/Cookies", "signin/cookies.txt"}, {},
         {"signin/browser/Cookies", "signin/cookies.txt"}, {}},
        {"\"signin\" a link", {"elsewhere/browser/Cookies"}, {{"signin", "elsewhere"}},
         {"elsewhere/browser/Cookies"}, {}},
        {"\"browser\" a link", {"elsewhere/Cookies", "signin/off"}, {{"signin/browser", "../elsewhere"}},
         {"elsewhere/Cookies", "signin/off"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so one case's leftovers cannot affect the next.
        ModelFixture fixture;
        fixture.InstallTools();
        const QDir root(fixture.Root());
        for (const QString& file : c.files) WriteFile(root.filePath(file), "x");
        // QFile::link makes a symbolic link. The relative target in the fourth case resolves from
        // the link's own folder, which is the sign-in folder.
        for (const auto& [name, target] : c.links) ASSERT_TRUE(QFile::link(target, root.filePath(name)));
        auto model = fixture.Model();
        Await(model->LaunchAsync());
        for (const QString& file : c.kept) EXPECT_TRUE(QFileInfo::exists(root.filePath(file))) << file.toStdString();
        for (const QString& file : c.gone) EXPECT_FALSE(QFileInfo::exists(root.filePath(file))) << file.toStdString();
    }
}

// A copy that could lock its data folder nowhere may share it with another copy: it removes
// nothing that earlier runs left, and says why in the problem bar.
TEST(AppModelLaunch, AFolderThatCouldNotBeLockedKeepsWhatEarlierRunsLeftAndSaysSo) {
    ModelFixture fixture;
    fixture.InstallTools();
    // Covers every kind of leftover that a normal launch clears: a job part, a lookup, a browser
    // profile without saved cookies, and an older tool version.
    const QStringList left = {"jobs/4b1d/partial/media.mp4.part", "lookups/old.json", "signin/browser/Cookies",
                              "tools/yt-dlp/2024.01.01/yt-dlp_linux"};
    for (const QString& file : left) WriteFile(fixture.Root() + u'/' + file, "x");
    AppModel::EngineParts parts;
    // Setting UnlockedFolder tells the model that the lock failed. Its text is quoted inside the
    // problem bar message; here it is only text.
    parts.UnlockedFolder = QStringLiteral("/data/tarvio.lock: Permission denied");
    auto model = fixture.Model(std::move(parts));
    Await(model->LaunchAsync());
    for (const QString& file : left) EXPECT_TRUE(QFileInfo::exists(fixture.Root() + u'/' + file)) << file.toStdString();
    EXPECT_EQ(model->ShellProblem(),
              "Tarvio couldn't lock its data folder (/data/tarvio.lock: Permission denied). What earlier runs left "
              "there is kept, as another copy may be using it.");
}

TEST(AppModelLaunch, WithoutTrvAddNothingIsAddedAndNoProblemIsAnnounced) {
    ModelFixture fixture;
    // Unset explicitly, since the environment or earlier tests may have left it set.
    qunsetenv("TRV_ADD");
    auto model = fixture.ReadyModel();
    Announcements seen(*model);
    // Called directly on a ready model; with no variable set it neither queues anything nor
    // announces InputProblem.
    model->AddLinksFromEnvironment();
    EXPECT_TRUE(model->Queue().Items().isEmpty());
    EXPECT_TRUE(seen.Of("InputProblem").isEmpty());

    // The last piece decides what stays shown.
    const ScopedEnv add("TRV_ADD", "https://media.example/a words");
    // The text splits on whitespace: the link is queued, then the word is refused, and that
    // refusal's message is the one that remains.
    model->AddLinksFromEnvironment();
    EXPECT_EQ(model->Queue().Items().size(), 1);
    EXPECT_EQ(model->InputProblem(), kNotAWebLink);
}

// ---- Engine update ----

struct UpdateCase {
    // Each case changes the published releases or the installed tools after the model is ready. It
    // then gives the text UpdateEngineAsync must return, sometimes computed by asking the manager
    // itself.
    const char* name;
    std::function<void(ModelFixture&)> change;
    std::function<QString(ModelFixture&, AppModel&)> expected;
};

// Runs a forced set-up and returns the problem text from the named tool's KeptCurrent outcome. A
// missing outcome, or one of another kind, fails the test.
QString ProblemOf(AppModel& model, const QString& id) {
    const auto report = Await(model.Tools().SetUpAsync(true, {}, {}));
    const Outcome* outcome = report.Find(id);
    if (outcome)
        if (const auto* kept = outcome->As<Outcome::KeptCurrent>()) return kept->Problem.Message();
    ADD_FAILURE() << "no kept-current outcome for " << id.toStdString();
    return {};
}

TEST(AppModelUpdate, GivesTheTextOfWhatTheForcedUpdateDid) {
    const UpdateCase cases[] = {
        {"nothing new", [](ModelFixture&) {}, [](ModelFixture&, AppModel&) { return QString("Everything is up to date."); }},
        {"a newer yt-dlp", [](ModelFixture& f) { f.PublishYtDlp("2025.02.01"); },
         [](ModelFixture&, AppModel&) { return QString("Updated."); }},
        {"an update beside a tool kept with a problem",
         [](ModelFixture& f) {
             f.PublishYtDlp("2025.02.01");
             // Pointing the latest release at a tag that was never published makes that tool's
             // check fail. The tool is kept at its current version with a problem, while the other
             // tool updates.
             f.Releases().Latest("shaka-project/static-ffmpeg-binaries", "not-a-release");
         },
         [](ModelFixture&, AppModel& model) { return ProblemOf(model, "ffmpeg"); }},
        {"a required tool that cannot be installed",
         [](ModelFixture& f) {
             // Removing a required tool and pointing its release at an unpublished version makes
             // the forced update fail outright, so the expected text is the set-up error.
             QDir(f.Root() + "/tools/deno").removeRecursively();
             f.Releases().Latest("denoland/deno", "v9.9.9");
         },
         [](ModelFixture&, AppModel& model) { return SetUpFailureOf(model); }},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture fixture;
        fixture.PublishTools();
        auto model = fixture.ReadyModel();
        c.change(fixture);
        const QString text = Await(model->UpdateEngineAsync());
        EXPECT_EQ(text, c.expected(fixture, *model));
        // No case may return an empty text.
        EXPECT_NE(text, "");
    }
}

TEST(AppModelUpdate, ASecondCallWhileOneRunsStartsNoUpdate) {
    ModelFixture fixture;
    fixture.PublishTools();
    auto model = fixture.ReadyModel();
    // Counts requests for one tool's latest-release page; each update that really runs asks for it
    // exactly once.
    const auto latestAsked = [&fixture] {
        int count = 0;
        for (const auto& request : fixture.Server().Requests())
            if (request["path"] == "/yt-dlp/yt-dlp/releases/latest") ++count;
        return count;
    };

    // Both calls are made before either is awaited. The second finds the first running and returns
    // the checking text at once, without sending a request.
    auto first = model->UpdateEngineAsync();
    auto second = model->UpdateEngineAsync();
    EXPECT_EQ(Await(std::move(second)), "Checking for updates…");
    EXPECT_EQ(Await(std::move(first)), "Everything is up to date.");
    EXPECT_EQ(latestAsked(), 1);

    // Once the first has ended, the next one runs.
    EXPECT_EQ(Await(model->UpdateEngineAsync()), "Everything is up to date.");
    // A second request shows the earlier run no longer blocks a new one.
    EXPECT_EQ(latestAsked(), 2);
}

// ---- Link input ----

TEST(AppModelLinks, AddAcceptsOnlyAbsoluteWebLinksInTheirNormalisedForm) {
    struct Case {
        const char* text;
        const char* queued;  // null: rejected
        const char* problem;
    };
    const Case cases[] = {
        {"  https://media.example/watch?v=1  ", "https://media.example/watch?v=1", nullptr},
        {"\r\nhttp://media.example\n", "http://media.example/", nullptr},
        {"\t HTTPS://Media.EXAMPLE:443/a/../b c?q=1#t \n", "https://media.example/b%20c?q=1#t", nullptr},
        {"http://media.example:8080/x", "http://media.example:8080/x", nullptr},
        {"", nullptr, "no link"},
        {" \r\n\t ", nullptr, "no link"},
        {"just some words", nullptr, "not a web link"},
        {"/home/ann/Videos/clip.mp4", nullptr, "not a web link"},
        {"file:///home/ann/clip.mp4", nullptr, "not a web link"},
        {"ftp://media.example/clip", nullptr, "not a web link"},
        {"mailto:ann@media.example", nullptr, "not a web link"},
        {"https://", nullptr, "not a web link"},
        {"http:media.example", nullptr, "not a web link"},
        {"https://exa mple.com/", nullptr, "not a web link"},
        {"media.example/watch", nullptr, "not a web link"},
        // A break inside is never encoded into the link (%0A): two links on two lines are no one link.
        {"https://media.example/one\nhttps://media.example/two", nullptr, "not a web link"},
        {"https://media.example/one\r\nhttps://media.example/two\n", nullptr, "not a web link"},
        {"https://media.example/wat\rch", nullptr, "not a web link"},
        {"https://media.example/wat\tch", nullptr, "not a web link"},
        {"https://media.example/wat\u2028ch", nullptr, "not a web link"},
    };
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    // One model serves every case, so the queue grows across the accepted ones; before is
    // therefore read again each time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Announcements seen(*model);
        const qsizetype before = model->Queue().Items().size();
        const std::optional<QUuid> id = model->Add(QString::fromUtf8(c.text));
        // Each Add gives exactly one announcement, whether it accepts or refuses, and even when
        // the text stays the same.
        EXPECT_EQ(seen.Names(), QStringList{"InputProblem"});
        if (c.queued) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(model->InputProblem(), "");
            ASSERT_EQ(model->Queue().Items().size(), before + 1);
            EXPECT_EQ(model->Queue().Items().last().Url, c.queued);
            EXPECT_EQ(model->Queue().Items().last().Id, *id);
        } else {
            EXPECT_FALSE(id.has_value());
            EXPECT_EQ(model->InputProblem(), QString(c.problem) == "no link" ? kNoLink : kNotAWebLink);
            EXPECT_EQ(model->Queue().Items().size(), before);
        }
    }
}

// yt-dlp gets the link as one argument: the longest link taken still starts a
// program, and a longer one, also one that only its encoding makes longer, is
// refused at input.
TEST(AppModelLinks, ALinkTooLongForACommandLineIsRefused) {
    const QString start = "https://media.example/watch?v=";
    // The prefix plus padding gives a link of exactly the requested length. All characters are
    // ASCII, so bytes equal characters.
    const auto link = [&start](qsizetype length) { return start + QString(length - start.size(), u'a'); };
    const QString longest = link(128 * 1024 - 1);
    // Starts the true program with the text as its only argument, which probes the longest single
    // argument this system will accept.
    const auto runs = [](const QString& argument) {
        QProcess process;
        process.start("true", {argument});
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    // These two checks pin the limit between 128 * 1024 - 1 and 128 * 1024 characters, so the
    // model's refusal boundary is tested against real process starts.
    ASSERT_TRUE(runs(longest));
    ASSERT_FALSE(runs(link(128 * 1024)));

    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    struct Case {
        const char* name;
        QString text;
    };
    const Case refused[] = {
        {"one byte more", link(128 * 1024)},
        {"far longer", link(4 * 1024 * 1024)},
        // 50,000 characters, each three bytes once encoded.
        {"longer once encoded", start + QString(50'000, u'\u00E9')},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A problem is set first, so each case proves the refusal announces its own message rather
        // than leaving the old one.
        model->Add("words");
        Announcements seen(*model);
        EXPECT_EQ(model->Add(c.text), std::nullopt);
        EXPECT_EQ(seen.Names(), QStringList{"InputProblem"});
        EXPECT_EQ(model->InputProblem(), "That link is too long to look up.");
        EXPECT_TRUE(model->Queue().Items().isEmpty());
    }
    // Surrounding blanks are trimmed before the length is measured, so the longest link still
    // fits.
    ASSERT_TRUE(model->Add(" " + longest + "\n").has_value());
    EXPECT_EQ(model->InputProblem(), "");
    ASSERT_EQ(model->Queue().Items().size(), 1);
    EXPECT_EQ(model->Queue().Items()[0].Url, longest);
}

TEST(AppModelLinks, AnAcceptedLinkClearsTheProblemAndTakesTheRememberedKind) {
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    model->Add("words");
    EXPECT_EQ(model->InputProblem(), kNotAWebLink);
    // Announced again although it did not change.
    Announcements seen(*model);
    model->Add("more words");
    EXPECT_EQ(seen.Names(), QStringList{"InputProblem"});

    // Changing the setting in memory is enough, because Add reads the current mode for each new
    // item.
    model->Settings().Mode = Mode::Audio;
    const auto id = model->Add("https://media.example/a");
    EXPECT_EQ(model->InputProblem(), "");
    ASSERT_EQ(model->Queue().Items().size(), 1);
    EXPECT_EQ(model->Queue().Items()[0].Mode, Mode::Audio);
    // The same link again is the same item.
    EXPECT_EQ(model->Add(" https://media.example/a "), id);
    EXPECT_EQ(model->Queue().Items().size(), 1);
}

// The clipboard is read as a drop is: each web line is an item, other lines are skipped.
TEST(AppModelLinks, PasteTakesTheClipboardsLinksFirstThenTheWebLinesOfItsText) {
    struct Case {
        const char* name;
        QList<QUrl> urls;
        std::optional<QString> text;
        QStringList queued;  // empty: rejected
        QString problem;
    };
    // When the clipboard holds URL data, that data wins over its text. Only web URLs are queued
    // from it, and file URLs are skipped.
    const Case cases[] = {
        {"link and text", {QUrl("https://media.example/link")}, QString("https://media.example/text"),
         {"https://media.example/link"}, ""},
        {"text with blanks", {}, QString("\n  https://media.example/pasted \n"), {"https://media.example/pasted"}, ""},
        {"three links, one a line", {}, QString("https://media.example/1\nhttps://media.example/2\r\nhttps://media.example/3\n"),
         {"https://media.example/1", "https://media.example/2", "https://media.example/3"}, ""},
        {"lone CRs, tabs and words between", {},
         QString("Here:\r\thttps://media.example/4\t\r not a link \rHTTP://MEDIA.EXAMPLE/5\u2028https://media.example/6"),
         {"https://media.example/4", "http://media.example/5", "https://media.example/6"}, ""},
        {"links and a file", {QUrl("https://media.example/7"), QUrl::fromLocalFile("/home/ann/clip.mp4"), QUrl("https://media.example/8")},
         std::nullopt, {"https://media.example/7", "https://media.example/8"}, ""},
        {"a file", {QUrl::fromLocalFile("/home/ann/clip.mp4")}, std::nullopt, {}, kNotAWebLink},
        {"words", {}, QString("hello there"), {}, kNotAWebLink},
        {"lines without a link", {}, QString("media.example/watch\nhello\n"), {}, kNotAWebLink},
        {"blank text", {}, QString("  \n "), {}, kNoLink},
        {"nothing", {}, std::nullopt, {}, kNoLink},
    };
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clipboard takes ownership of the QMimeData, so it is allocated with new and not
        // deleted here.
        auto* mime = new QMimeData;
        if (!c.urls.isEmpty()) mime->setUrls(c.urls);
        if (c.text) mime->setText(*c.text);
        QGuiApplication::clipboard()->setMimeData(mime);
        const qsizetype before = model->Queue().Items().size();
        // Exactly one Changed signal for the whole paste shows that its links are added as one
        // batch.
        QSignalSpy changes(&model->Queue(), &Vantrel::DownloadQueue::Changed);
        const std::optional<QUuid> shown = Await(model->PasteLinkAsync());
        EXPECT_EQ(model->InputProblem(), c.problem);
        QStringList queued;
        for (const QueueItem& item : model->Queue().Items().mid(before)) queued << item.Url;
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(changes.count(), c.queued.isEmpty() ? 0 : 1) << "one paste is one change";
        if (c.queued.isEmpty())
            EXPECT_EQ(shown, std::nullopt);
        else
            EXPECT_EQ(shown, model->Queue().Items().last().Id) << "the newest";
    }
    // Cleared so that later tests do not read this clipboard's contents.
    QGuiApplication::clipboard()->clear();
}

// Which item a paste or a drop shows: the first link the list held before, else the newest.
TEST(AppModelLinks, AddingSeveralLinksNamesTheFirstAlreadyListedElseTheNewest) {
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    const QUuid a = *model->Add("https://media.example/a");
    const QUuid b = *model->Add("https://media.example/b");
    const auto idOf = [&](const QString& link) {
        for (const QueueItem& item : model->Queue().Items())
            if (item.Url == link) return item.Id;
        return QUuid();
    };
    // The link c is new and b is the first given link that was already listed. So b is named, even
    // though a was also listed.
    EXPECT_EQ(model->AddLinks({"https://media.example/c", "https://media.example/b", "https://media.example/a"}), b);
    EXPECT_EQ(model->AddLinks({"https://media.example/a"}), a);
    // A link twice in one paste is not one listed before.
    const std::optional<QUuid> shown =
        model->AddLinks({"https://media.example/d", "https://media.example/e", "https://media.example/d"});
    EXPECT_EQ(shown, idOf("https://media.example/e"));
    EXPECT_EQ(model->AddLinks({"words", "https://"}), std::nullopt);
    EXPECT_EQ(model->AddLinks({}), std::nullopt);
    // a, b, c, d and e make five items; repeats never add rows.
    EXPECT_EQ(model->Queue().Items().size(), 5);
}

// A URI list is read line by line as written, as a paste of its text is: a break inside a line
// splits it, a control character refuses that link, and nothing is ever encoded into one.
TEST(AppModelLinks, AUriListIsJudgedOnItsOwnTextLineByLine) {
    struct Case {
        const char* name;
        QByteArray list;
        QStringList queued;
        QString problem;
    };
    // A carriage return or vertical tab ends the line, so the first part is queued and the rest is
    // refused quietly. A tab, escape, separator or delete inside a line refuses the whole line.
    const Case cases[] = {
        {"a carriage return", "https://media.example/cr\rx\r\n", {"https://media.example/cr"}, ""},
        {"a vertical tab", "https://media.example/vt\x0Bx", {"https://media.example/vt"}, ""},
        {"a tab", "https://media.example/tab\tx\r\n", {}, kNotAWebLink},
        {"an escape", "https://media.example/esc\x1Bx\r\n", {}, kNotAWebLink},
        {"a file separator", "https://media.example/fs\x1Cx\r\n", {}, kNotAWebLink},
        {"a delete", "https://media.example/del\x7Fx\r\n", {}, kNotAWebLink},
        {"an escape typed as such", "https://media.example/typed%0Ax\r\n", {"https://media.example/typed%0Ax"}, ""},
        {"comments and links", "# from a file manager\r\nhttps://media.example/a\r\n#https://media.example/b\r\n",
         {"https://media.example/a"}, ""},
        {"only a comment", "# https://media.example/c\r\n", {}, kNoLink},
    };
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list bytes are offered only under the URI-list format, so the test decides exactly
        // which text the model reads.
        QGuiApplication::clipboard()->setMimeData(new Testing::ForeignMimeData({{"text/uri-list", c.list}}));
        const qsizetype before = model->Queue().Items().size();
        Await(model->PasteLinkAsync());
        QStringList queued;
        for (const QueueItem& item : model->Queue().Items().mid(before)) queued << item.Url;
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(model->InputProblem(), c.problem);
    }
    QGuiApplication::clipboard()->clear();
}

// The line under the list answers the whole paste: nothing once any line gave a row or named
// one, and the last refused line's message only when none did.
TEST(AppModelLinks, APasteThatTookALinkTellsNoProblemOfItsOtherLines) {
    struct Case {
        const char* name;
        QString text;
        qsizetype added;
        QString problem;
    };
    const Case cases[] = {
        {"two links and a bare scheme",
         "https://media.example/second.mp4?r=1\nhttps://media.example/second.mp4?r=2\nhttps://", 2, ""},
        {"a bare scheme first", "https://\nhttps://media.example/third.mp4", 1, ""},
        {"a link and one with a tab inside", "https://media.example/fourth.mp4\nhttps://media.example/wat\tch", 1, ""},
        {"a listed link and a bare scheme", "https://media.example/fourth.mp4\nhttps://", 0, ""},
        {"only refused lines", "https://\nhttps://media.example/wat\tch", 0, kNotAWebLink},
    };
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A problem is set first, so an empty problem afterwards proves the paste cleared it.
        model->Add("words");
        const qsizetype before = model->Queue().Items().size();
        QGuiApplication::clipboard()->setText(c.text);
        Await(model->PasteLinkAsync());
        EXPECT_EQ(model->Queue().Items().size(), before + c.added);
        EXPECT_EQ(model->InputProblem(), c.problem);
        // A drop of the same text says the same, of the drop.
        model->Add("words");
        QMimeData drop;
        drop.setText(c.text);
        // The drop uses the same text, but its first link is already listed by now. The message
        // must still match, differing only in naming the drop.
        model->AddLinks(DroppedLinks(&drop), AppModel::LinkSource::Drop);
        EXPECT_EQ(model->InputProblem(), c.problem == kNotAWebLink ? kDropNotAWebLink : c.problem);
    }
    QGuiApplication::clipboard()->clear();
}

// ---- Downloads ----

const QueueItem* ItemOf(AppModel& model, QUuid id) {
    for (const QueueItem& item : model.Queue().Items())
        if (item.Id == id) return &item;
    return nullptr;
}

// False while the item is missing, so waits keep polling until it appears and reaches the state.
bool IsIn(AppModel& model, QUuid id, const std::function<bool(const ItemState&)>& test) {
    const QueueItem* item = ItemOf(model, id);
    return item && test(item->State);
}

TEST(AppModelDownloads, TakeTheFolderOfTheItemsKindAndTheQualityFromTheSettings) {
    ModelFixture fixture;
    // The engine double is scripted before the model exists, so the lookup that Add starts finds
    // its answers.
    Vantrel::Testing::WriteScenario(fixture.Engine(), ItemScenario({}, "abc"));
    auto model = fixture.ReadyModel();
    const QString videos = fixture.Folder("videos");
    model->Settings().VideoFolder = videos;
    model->Settings().BestQuality = true;
    const auto ready = [](const ItemState& s) { return s.Is<ItemState::Ready>(); };
    const auto done = [](const ItemState& s) { return s.Is<ItemState::Done>(); };
    const auto finished = [](const ItemState& s) { return s.IsFinished(); };

    const QUuid video = *model->Add("https://media.example/watch?v=abc");
    ASSERT_TRUE(WaitUntil([&] { return IsIn(*model, video, ready); }, std::chrono::seconds(60)));
    // Download is given the item as it is now, in the Ready state.
    model->Download(*ItemOf(*model, video));
    ASSERT_TRUE(WaitUntil([&] { return IsIn(*model, video, finished); }, std::chrono::seconds(60)));
    const QueueItem* item = ItemOf(*model, video);
    // The streamed message is built only when the assertion fails.
    ASSERT_TRUE(item->State.Is<ItemState::Done>()) << item->State.As<ItemState::Failed>()->Message.toStdString();
    EXPECT_EQ(QFileInfo(item->State.As<ItemState::Done>()->File).path(), videos);
    ASSERT_TRUE(item->Request.has_value());
    EXPECT_EQ(item->Request->Destination, videos);
    EXPECT_TRUE(item->Request->BestQuality);
    bool bestSelector = false;
    // Searches the double's recorded argument lists for a format flag with the selector for video
    // at best quality, in a call that also holds the text checked below.
    for (const QJsonObject& call : Vantrel::Testing::EngineCalls(fixture.Engine())) {
        const QJsonArray argv = call["argv"].toArray();
        if (argv.contains(QJsonValue("-f")) &&
            argv.contains(QJsonValue(Vantrel::EngineArguments::FormatSelector(Mode::Video, true))) &&
            QJsonDocument(argv).toJson().contains("home:"))
            bestSelector = true;
    }
    EXPECT_TRUE(bestSelector);

    // An audio item without an audio folder goes to the default folder; the
    // kind is remembered in the settings file.
    Vantrel::Testing::WriteScenario(fixture.Engine(), ItemScenario({}, "def"));
    const QUuid audio = *model->Add("https://media.example/watch?v=def");
    ASSERT_TRUE(WaitUntil([&] { return IsIn(*model, audio, ready); }, std::chrono::seconds(60)));
    // SetMode on one item also saves the mode to the settings file at once, as the reload on the
    // next line shows.
    model->SetMode(Mode::Audio, *ItemOf(*model, audio));
    EXPECT_EQ(AppSettings::Load(fixture.Root()).Mode, Mode::Audio);
    // DownloadAll starts the ready audio item without a call for that item.
    model->DownloadAll();
    ASSERT_TRUE(WaitUntil([&] { return IsIn(*model, audio, done); }, std::chrono::seconds(60)));
    item = ItemOf(*model, audio);
    // The audio folder was never set, so the destination falls back to DefaultFolder.
    EXPECT_EQ(item->Request->Destination, AppModel::DefaultFolder());
    EXPECT_EQ(item->Request->Mode, Mode::Audio);
    EXPECT_EQ(QFileInfo(item->State.As<ItemState::Done>()->File).path(), AppModel::DefaultFolder());
    EXPECT_TRUE(AppModel::DefaultFolder().startsWith(QDir::homePath() + "/"));
}

// Closing the window (or a test's end) destroys the model while a lookup or a download runs
// with the engine; that work must stop and keep the tool manager it reads alive until it has.
TEST(AppModelDownloads, AModelDestroyedWhileWorkRunsStopsItWhichLetsGoOfTheToolsWhenDone) {
    struct Case {
        const char* Name;
        bool Download;  // else the lookup is held
    };
    // One case holds the lookup open; the other lets the lookup finish and holds the download
    // instead.
    for (const Case& c : {Case{"a lookup", false}, Case{"a download", true}}) {
        SCOPED_TRACE(c.Name);
        ModelFixture fixture;
        if (c.Download) {
            Vantrel::Testing::WriteScenario(fixture.Engine(), ItemScenario("never"));
        } else {
            Vantrel::Testing::ItemLookup held;
            // The held wait is put before the description step, so the lookup itself blocks until
            // it is stopped.
            held.Description.prepend(Vantrel::Testing::WaitFor("never"));
            Vantrel::Testing::WriteScenario(fixture.Engine(), QJsonObject{{"runs", held.Runs()}});
        }
        fixture.InstallTools();
        AppModel::EngineParts parts = fixture.Parts();
        const std::weak_ptr<Vantrel::ToolManager> tools = parts.Tools;
        auto model = fixture.Model(std::move(parts));
        Await(model->LaunchAsync());
        const QUuid id = *model->Add(Vantrel::Testing::kItemLink);
        // True once the double recorded a call with this argument, which shows the engine was
        // really started for that step.
        const auto called = [&](const QString& argument) {
            for (const QJsonObject& call : Vantrel::Testing::EngineCalls(fixture.Engine()))
                if (call["argv"].toArray().contains(QJsonValue(argument))) return true;
            return false;
        };
        if (c.Download) {
            ASSERT_TRUE(WaitUntil([&] { return IsIn(*model, id, [](const ItemState& s) { return s.Is<ItemState::Ready>(); }); },
                                  std::chrono::seconds(60)));
            model->Download(*ItemOf(*model, id));
            ASSERT_TRUE(WaitUntil([&] { return IsIn(*model, id, [](const ItemState& s) { return s.Is<ItemState::Downloading>(); }); },
                                  std::chrono::seconds(60)));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return called(Vantrel::Testing::Describing); }, std::chrono::seconds(60)));
        }

        model.reset();
        EXPECT_FALSE(tools.expired()) << "the running work holds on to its tool manager";
        EXPECT_TRUE(WaitUntil([&] { return tools.expired(); }, std::chrono::seconds(30))) << "the work was not stopped";
        // Lets the stopped work's last events run before the fixture is torn down.
        Spin(std::chrono::milliseconds(200));
    }
}

TEST(AppModelDownloads, SetFolderAndSetModeForAllAreSaved) {
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    model->SetFolder(Mode::Audio, "/srv/music");
    model->SetFolder(Mode::Video, "/srv/films");
    model->SetModeForAll(Mode::Audio);
    // Reloading from the root proves the three setters wrote through to the file.
    const AppSettings saved = AppSettings::Load(fixture.Root());
    EXPECT_EQ(saved.AudioFolder, "/srv/music");
    EXPECT_EQ(saved.VideoFolder, "/srv/films");
    EXPECT_EQ(saved.Mode, Mode::Audio);
}

// ---- Statics ----

TEST(AppModelStatics, TrvRootExpandsReferencesFromTheEnvironmentAndNothingElse) {
    // One variable is set, one is empty and one is unset, covering all three kinds of lookup.
    const ScopedEnv a("TRV_TEST_A", "/data/a");
    const ScopedEnv b("TRV_TEST_EMPTY", "");
    qunsetenv("TRV_TEST_UNSET");
    struct Case {
        const char* value;  // null: unset
        std::optional<QString> root;
    };
    // Only $NAME and ${NAME} are expanded, and a bare name takes every name character that
    // follows. So the sixth case looks up a variable ending in x, which is unset, and gives just
    // the /y part. Unset or empty variables expand to nothing, and an empty result is no root.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"/plain/folder", "/plain/folder"},
        {"$TRV_TEST_A/x", "/data/a/x"},
        {"${TRV_TEST_A}x", "/data/ax"},
        {"$TRV_TEST_Ax/y", "/y"},
        {"/p$TRV_TEST_UNSET/q", "/p/q"},
        {"/p${TRV_TEST_EMPTY}q", "/pq"},
        {"$TRV_TEST_UNSET", std::nullopt},
        {"/cost$", "/cost$"},
        {"/a$/b", "/a$/b"},
        {"/a${/b", "/a${/b"},
        {"/a${TRV_TEST_A/b", "/a${TRV_TEST_A/b"},
        {"/$(touch x)/`id`/*", "/$(touch x)/`id`/*"},
        {"~/x", "~/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            qputenv("TRV_ROOT", c.value);
        else
            qunsetenv("TRV_ROOT");
        // ReadRoot reads the environment again on each call, so each case sees its own value.
        EXPECT_EQ(AppModel::ReadRoot(), c.root);
    }

    // A folder is named by bytes: taken as they are, and no path at all where a QString can't
    // name them (read as text, "bad\xFF" and "bad\xFE" would both be "bad\uFFFD").
    const ScopedEnv bytes("TRV_TEST_BYTES", "/data/bad\xFE");
    struct Bytes {
        const char* value;
        QByteArray setting;
        std::optional<QString> root;
    };
    // The setting is the raw expanded bytes. A root exists only when a QString can name those
    // bytes, which is checked after expansion, as the third case shows.
    const Bytes named[] = {
        {"/data/caf\xC3\xA9", "/data/caf\xC3\xA9", QString::fromUtf8("/data/caf\xC3\xA9")},
        {"/data/bad\xFF", "/data/bad\xFF", std::nullopt},
        {"$TRV_TEST_BYTES/x", "/data/bad\xFE/x", std::nullopt},
    };
    for (const Bytes& c : named) {
        SCOPED_TRACE(c.value);
        qputenv("TRV_ROOT", c.value);
        EXPECT_EQ(AppModel::ReadRootSetting(), c.setting);
        EXPECT_EQ(AppModel::ReadRoot(), c.root);
    }
    // Unset so that later tests see no root.
    qunsetenv("TRV_ROOT");
}

TEST(AppModelStatics, DefaultFolderAndTheHelpPage) {
    const ModelFixture fixture;  // a private home
    ASSERT_FALSE(AppModel::Root().has_value());
    // With no root set, the default folder is Downloads under the home folder.
    EXPECT_EQ(AppModel::DefaultFolder(), QDir::homePath() + "/Downloads");
    const QUrl docs = AppModel::DocsUri();
    ASSERT_TRUE(docs.isLocalFile());
    // The help page is given as a local file whose content equals the embedded resource, so a
    // browser can open it.
    EXPECT_TRUE(ReadFile(docs.toLocalFile()).contains("Where files go"));
    EXPECT_EQ(ReadFile(docs.toLocalFile()), ReadFile(":/qt/qml/Tarvio/help/index.html"));
}

// ---- Opening files, folders and pages ----

QueueItem Saved(const QString& file) {
    // Builds a Done item with the given file, whether or not that file exists.
    QueueItem item;
    item.Id = QUuid::createUuid();
    item.Url = "https://media.example/a";
    item.State = ItemState{ItemState::Done{file, std::nullopt}};
    return item;
}

TEST(AppModelShell, OpenOnlyASavedFileThatExistsAndPagesAsGiven) {
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("My Clip #1.mp4"), "video");
    Opened opened;
    // Only this Open reaches the handler. A missing file or a Ready item opens nothing, and the
    // page is opened as given. The space and hash in the name must survive in the local file URL.
    AppModel::Open(Saved(file));
    AppModel::Open(Saved(dir.filePath("gone.mp4")));
    QueueItem ready = Saved(file);
    ready.State = ItemState{ItemState::Ready{}};
    AppModel::Open(ready);
    AppModel::ShowInFolder(ready);
    AppModel::OpenWebPage(QUrl("https://media.example/help?x=1"));
    EXPECT_EQ(opened.Urls, (QList<QUrl>{QUrl::fromLocalFile(file), QUrl("https://media.example/help?x=1")}));
}

// A file manager mock on the bus that logs its calls into `log`.
bool StartFileManager(PrivateBus& bus, const QString& log) {
    // Starts the mock under the file manager's well-known name, then adds a ShowItems method with
    // an empty reply, so each call is only logged.
    if (!bus.StartMock("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                       log))
        return false;
    QDBusMessage add = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.DBus.Mock", "AddMethod");
    add << "org.freedesktop.FileManager1" << "ShowItems" << "ass" << "" << "";
    // This call goes to the session bus, which in this child process is the private bus.
    return QDBusConnection::sessionBus().call(add).type() == QDBusMessage::ReplyMessage;
}

// Runs in a process of its own: Qt connects to the session bus once per process.
int ShowInFolderOnAPrivateBus() {
    // Created before anything touches the session bus, so that Qt's single connection goes to it.
    PrivateBus bus;
    EXPECT_FALSE(bus.Address().isEmpty());
    // Returns early on failure rather than carrying on with a broken bus; the exit code carries
    // the result to the parent.
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_TRUE(QDBusConnection::sessionBus().isConnected());
    if (::testing::Test::HasFailure()) return 1;
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath("sub dir/Clip #1.mp4"), "video");
    Opened opened;

    // No file manager on the bus: the containing folder is opened instead.
    AppModel::ShowInFolder(Saved(file));
    EXPECT_TRUE(WaitUntil([&] { return !opened.Urls.isEmpty(); }, std::chrono::seconds(30)));
    if (::testing::Test::HasFailure()) return 1;
    // The folder opened is the file's parent, with the space in its name encoded only by QUrl.
    EXPECT_EQ(opened.Urls, QList<QUrl>{QUrl::fromLocalFile(dir.filePath("sub dir"))});

    const QString log = dir.filePath("file-manager.log");
    EXPECT_TRUE(StartFileManager(bus, log));
    if (::testing::Test::HasFailure()) return 1;
    opened.Urls.clear();
    AppModel::ShowInFolder(Saved(file));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).contains("ShowItems"); }, std::chrono::seconds(30)));
    if (::testing::Test::HasFailure()) return 1;
    // The mock logs the fully encoded URI, so the file's URL is compared in that form.
    const QByteArray uri = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded).toUtf8();
    EXPECT_TRUE(ReadFile(log).contains(uri)) << ReadFile(log).toStdString();
    // Spins so that any fallback open would have time to arrive; none may arrive once the file
    // manager has answered.
    Spin(std::chrono::milliseconds(200));
    EXPECT_TRUE(opened.Urls.isEmpty());
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(AppModelShell, ShowInFolderAsksTheFileManagerAndOpensTheFolderWhenNoneAnswers) {
    // The threadsafe style runs the test binary again for the child, instead of forking a process
    // whose Qt threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 means all of the child's own expectations held.
    EXPECT_EXIT(std::exit(ShowInFolderOnAPrivateBus()), ::testing::ExitedWithCode(0), "");
}

// A desktop where nothing opens anything: no file manager on the bus, no launcher on PATH.
int ShellFailuresOnABareDesktop() {
    PrivateBus bus;
    EXPECT_FALSE(bus.Address().isEmpty());
    if (::testing::Test::HasFailure()) return 1;
    QTemporaryDir dir;
    // PATH points at a missing bin folder and BROWSER is unset, so no launcher can be found.
    qputenv("PATH", dir.filePath("bin").toUtf8());
    qunsetenv("BROWSER");
    const QString file = WriteFile(dir.filePath("sub dir/Clip #1.mp4"), "video");
    QStringList said;
    // Each failed request calls this callback with its message; collecting them shows all three
    // texts in order.
    const AppModel::ShellFailure tell = [&](const QString& message) { said.append(message); };

    AppModel::Open(Saved(file), tell);
    AppModel::OpenWebPage(QUrl("https://media.example/help"), tell);
    AppModel::ShowInFolder(Saved(file), tell);
    // The failures arrive asynchronously, and all three must come within the wait.
    EXPECT_TRUE(WaitUntil([&] { return said.size() == 3; }, std::chrono::seconds(30)));
    if (::testing::Test::HasFailure()) return 1;
    EXPECT_EQ(said, (QStringList{
                        "Couldn't open the file: no program on this desktop opens it. It's saved as " + file + ".",
                        "Couldn't open the page: no web browser on this desktop opens it. It's at "
                        "https://media.example/help.",
                        "Couldn't show the folder: no file manager on this desktop opens it. The file is in " +
                            dir.filePath("sub dir") + ".",
                    }));

    // Through the model: the message stays until the next request clears it.
    ModelFixture fixture;
    auto model = fixture.ReadyModel();
    // ShellRequest gives a callback that writes into ShellProblem.
    AppModel::Open(Saved(file), model->ShellRequest());
    EXPECT_TRUE(model->ShellProblem().startsWith("Couldn't open the file"));
    // A request for a missing file opens nothing, yet it still clears the earlier message.
    AppModel::Open(Saved(dir.filePath("gone.mp4")), model->ShellRequest());
    EXPECT_EQ(model->ShellProblem(), "");
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(AppModelShell, WhatNothingOnTheDesktopOpensIsToldWithWhereItIs) {
    // Runs in a child process like the test above, for the same reason of one session bus per
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ShellFailuresOnABareDesktop()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tarvio

#include "app_model_test.moc"
