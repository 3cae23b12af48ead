/*
 * Tests DownloadJob by driving it with a scripted engine (FakeEngine), a counting codec probe
 * (FakeProbe) and tools installed under a temporary data root whose release fetcher always fails
 * (UnreachableFetcher). Each test checks the runs the job asked for, its non-engine events, the
 * error or delivered file, and that the jobs scratch folder is empty at the end. The fixture
 * installs version "1". Cases that expect an engine update set the fetcher's OnRequest to install
 * "2", so later runs get v2 paths. The last tests swap in the real EngineRunner and ffprobe probe
 * against the yt-dlp and ffprobe doubles, and also cover launch clean-up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include "core/cancellation.h"
#include "core/delay.h"
#include "core/sign_in.h"
#include "download/delivery_error.h"
#include "download/download_job.h"
#include "download/engine_runner.h"
#include "download/run_error.h"
#include "support/engine_double.h"
#include "support/process_probe.h"
#include "support/test_support.h"
#include "tools/fetcher.h"
#include "tools/tool_error.h"
#include "tools/tool_manager.h"
#include "tools/tool_source.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

// The exact warning expected when the cover-art run failed and the file was saved from the run
// without cover. Tests compare it character for character, so the job's wording must match.
const QString kCoverSentence =
    QString::fromUtf8("Saved without cover art — the site's image couldn't be processed.");

// The exact warning expected for a video whose codec is not in the accepted set, or whose
// extension is named when the probe gives no codec. See the Warnings cases.
QString CodecSentence(const QString& name) {
    return "Saved, but this source only offers a format (" + name + ") that may not play in every player.";
}

// A release source that is never reached: every question fails, after an
// optional step of the test's (an update "landing", or a hang until cancelled).
class UnreachableFetcher : public IFetcher {
public:
    // Called after any pause or hang, just before the throw. Tests use it to install a newer
    // version, so an update "lands" even though the release check itself fails.
    std::function<void()> OnRequest;
    bool Hangs = false;
    std::chrono::milliseconds Pause{0};  // before each answer
    // Counts every question asked. Busy counts only the callers inside the pause, because it is
    // decremented before the hang. MostBusy keeps the peak, which shows whether two jobs' set-ups
    // overlapped.
    int Requests = 0;
    int Busy = 0;
    int MostBusy = 0;

    // Each override awaits Answer, which always throws, so its co_return is never reached.
    QCoro::Task<QUrl> RedirectTargetAsync(QUrl, std::stop_token token) override {
        co_await Answer(token);
        co_return QUrl();
    }
    QCoro::Task<QByteArray> DataAsync(QUrl, std::stop_token token) override {
        co_await Answer(token);
        co_return QByteArray();
    }
    QCoro::Task<> DownloadAsync(QUrl, QString, std::function<void(double)>, std::stop_token token) override {
        co_await Answer(token);
    }

private:
    // The order is fixed: count, pause, optional hang until the token is stopped or 60 s pass,
    // OnRequest, then the throw.
    QCoro::Task<> Answer(std::stop_token token) {
        ++Requests;
        MostBusy = std::max(MostBusy, ++Busy);
        if (Pause > 0ms) co_await Delay(Pause);
        --Busy;
        if (Hangs) co_await Delay(60s, token);
        if (OnRequest) OnRequest();
        // Every question ends in a network ToolException, so a forced set-up always fails its
        // release check.
        throw ToolException(ToolError{ToolError::Network{false, QStringLiteral("127.0.0.1 timed out")}});
    }
};

// yt-dlp, ffmpeg and deno installed under a data root at a version the test
// chooses; yt-dlp is a copy of the yt-dlp double, ffprobe one of the ffprobe double.
class TestTools {
public:
    // The fetcher is shared with the manager so tests can reach it through Fetcher(). The clock
    // reports the current time.
    explicit TestTools(const QString& root)
        : fetcher_(std::make_shared<UnreachableFetcher>()),
          manager_(root, fetcher_,
                   QList<ToolSource>{ToolSource::YtDlp(), ToolSource::Ffmpeg(), ToolSource::Deno(),
                                     ToolSource::PoTokens()},
                   QStringList{}, [] { return QDateTime::currentDateTime(); }) {}

    ToolManager& Manager() { return manager_; }

    // Writes every executable of yt-dlp, ffmpeg and deno into <ToolDir>/<version>/, then records
    // that version in the manager's saved state. yt-dlp's executables are copies of the yt-dlp
    // double and ffprobe is a copy of the ffprobe double. Every other executable is a shell stub
    // that exits 0. PoTokens is registered but never installed here.
    void Install(const QString& version) {
        ToolManager::State state = manager_.LoadState();
        for (const ToolSource* source : {&ToolSource::YtDlp(), &ToolSource::Ffmpeg(), &ToolSource::Deno()}) {
            const QString folder = Folder(*source, version);
            for (const QString& executable : source->Executables) {
                const QString path = folder + "/" + executable;
                QString fixture;
                if (source == &ToolSource::YtDlp()) fixture = "/yt-dlp-double";
                if (executable == "ffprobe") fixture = "/ffprobe-double";
                QDir().mkpath(QFileInfo(path).absolutePath());
                // QFile::copy does not overwrite an existing file, so a reinstall of the same
                // version has to remove the old copy first.
                QFile::remove(path);
                if (fixture.isEmpty())
                    Testing::WriteFile(path, "#!/bin/sh\nexit 0\n");
                else
                    QFile::copy(Testing::FixturesDir() + fixture, path);
            }
            // After the save the manager resolves paths to this version's folder.
            // FakeEngine::Described reads the folder name back, as in "v2".
            state.SetVersion(source->Id, version);
        }
        manager_.Save(state);
        // Remembered so FfmpegFolder() names the folder of the latest install.
        version_ = version;
    }

    // Writes only a cookie-file header at the sign-in path. The ladder cases rely on that file
    // being there for runs to be marked "signed".
    void SignIn() {
        Testing::WriteFile(Vantrel::SignIn::CookiesFile(manager_.Root()), "# Netscape HTTP Cookie File\n");
    }

    // Scenario and call-record files of the yt-dlp double sit next to this path.
    QString YtDlpPath(const QString& version) const {
        return Folder(ToolSource::YtDlp(), version) + "/" + ToolSource::YtDlp().Executables.first();
    }
    QString FfmpegFolder() const { return Folder(ToolSource::Ffmpeg(), version_); }

    // What a forced set-up meets before its release check fails.
    UnreachableFetcher& Fetcher() { return *fetcher_; }

private:
    QString Folder(const ToolSource& source, const QString& version) const {
        return manager_.ToolDir(source) + "/" + version;
    }

    std::shared_ptr<UnreachableFetcher> fetcher_;
    ToolManager manager_;
    QString version_;
};

// What one scripted engine run does.
struct Outcome {
    std::optional<RunError> Error;  // none: the run produces a file
    QString Extension = "mp4";
    std::optional<QString> Title;  // reported before the run ends
    bool Hangs = false;            // runs until cancelled
};

// The second field marks failures the job treats as possibly cured by an engine update. In the
// ladder, k403 and kStale lead to an "update" event and the others don't.
RunError Failed(const QString& message, bool stale = false) {
    return RunError{RunError::Failed{message, stale}};
}
// One failure of each kind the ladder tells apart: ordinary, 503 (retried after a wait), 403 and
// stale (update), post-processing (repeated without cover), transient post-processing, and a bot
// check that is not yet signed in.
const RunError kOrdinary = Failed("Unsupported URL: https://example.com/");
const RunError kTransient = Failed("HTTP Error 503: Service Unavailable");
const RunError k403 = Failed("HTTP Error 403: Forbidden", true);
const RunError kStale = Failed("Unable to extract uploader id", true);
const RunError kPostprocessing = Failed("Postprocessing: Conversion failed!");
const RunError kTransientPostprocessing = Failed("Postprocessing: ffmpeg exited: connection reset by peer");
const RunError kBotCheck = RunError{RunError::BotCheck{false}};

// A successful run that produces media.mp4 and reports no title.
Outcome Ok() {
    return {};
}
Outcome Fail(const RunError& error) {
    Outcome outcome;
    outcome.Error = error;
    return outcome;
}
Outcome Hang() {
    Outcome outcome;
    outcome.Hangs = true;
    return outcome;
}

// An engine call that follows a script and records every run it is asked for.
class FakeEngine {
public:
    // Gets the request and its zero-based index among this engine's runs, and returns what that
    // run does. By default every run succeeds.
    std::function<Outcome(const RunRequest&, int)> Decide = [](const RunRequest&, int) { return Ok(); };
    QList<RunRequest> Runs;
    QList<qint64> RunStarts;  // milliseconds since the engine was made

    // The lambda captures this. Tests therefore reset engine_ by assignment, which keeps its
    // address, and build each job after the reset.
    DownloadJob::EngineCall Call() {
        return [this](RunRequest request, DownloadJob::RunEventCallback onEvent, std::stop_token token) {
            return Run(this, std::move(request), std::move(onEvent), std::move(token));
        };
    }

    // One line per run: its source, the yt-dlp version folder, and its options.
    QStringList Described() const {
        QStringList lines;
        for (const RunRequest& run : Runs) {
            // For example, an InfoFile run whose yt-dlp lies at .../1/yt-dlp gives "file v1". A
            // link run without cover while signed in on v2 gives "link v2 nocover signed".
            QString line = (run.InfoFile ? "file v" : "link v") + QFileInfo(run.Tools.YtDlp).dir().dirName();
            if (!run.EmbedCover) line += " nocover";
            if (run.SignedIn) line += " signed";
            lines << line;
        }
        return lines;
    }

private:
    // Static with an explicit self pointer. It records the start time and the request, asks
    // Decide, may report a title, then hangs, throws or writes the output file.
    static QCoro::Task<QString> Run(FakeEngine* self, RunRequest request,
                                    DownloadJob::RunEventCallback onEvent, std::stop_token token) {
        self->RunStarts << self->clock_.elapsed();
        self->Runs << request;
        // The run was appended just above, so size minus one is this run's index: 0 for the first
        // run.
        const Outcome outcome = self->Decide(request, static_cast<int>(self->Runs.size()) - 1);
        if (outcome.Title) onEvent(RunEvent{RunEvent::Info{MediaInfo{*outcome.Title, 12.0, 1000}}});
        if (outcome.Hangs) {
            // The delay ends early when the token is stopped. Its cancellation is swallowed and
            // turned into RunException::Cancelled, which the Cancellation test expects to see as
            // RunError::Cancelled.
            try {
                co_await Delay(60s, token);
            } catch (const OperationCanceled&) {
            }
            throw RunException::Cancelled();
        }
        if (outcome.Error) throw RunException(*outcome.Error);
        // The file is written under the run's own work directory, in done/. A successful job must
        // move it out, since the jobs folder is expected empty afterwards.
        const QString file = QDir(request.WorkDirectory).filePath("done/media." + outcome.Extension);
        Testing::WriteFile(file, "media");
        co_return file;
    }

    // Started when the engine is made, so each reassignment of engine_ restarts the RunStarts
    // timeline.
    QElapsedTimer clock_ = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
};

// A codec probe that answers with a fixed codec and counts its calls.
struct FakeProbe {
    // h264 is accepted without a warning, so tests that don't care about codecs get no codec
    // sentence.
    std::optional<QString> Codec = QStringLiteral("h264");
    int Calls = 0;
    QString FfmpegFolder;  // of the paths the last call was given
    std::function<void()> OnCall;

    // Records the ffmpeg folder of each call's paths. The ladder checks it against the folder of
    // the latest install, including after an update.
    DownloadJob::CodecProbe Call() {
        return [this](QString file, ToolManager::Paths paths) {
            FfmpegFolder = paths.FfmpegDirectory;
            return Probe(this, std::move(file));
        };
    }

private:
    static QCoro::Task<std::optional<QString>> Probe(FakeProbe* self, QString file) {
        ++self->Calls;
        // The probe is only valid while the file it is given still exists.
        EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        // Lets the Cancellation test stop the job at the probe, just before delivery.
        if (self->OnCall) self->OnCall();
        co_return self->Codec;
    }
};

// Short labels for comparing event sequences. Retrying carries its attempt number, as in "retry
// 2". Anything unmatched is called "engine".
QString Describe(const JobEvent& event) {
    if (event.Is<JobEvent::UpdatingEngine>()) return "update";
    if (const auto* retrying = event.As<JobEvent::Retrying>())
        return "retry " + QString::number(retrying->Attempt);
    if (event.Is<JobEvent::Delivering>()) return "deliver";
    return "engine";
}

// Includes hidden entries, so leftover hidden partial files show up in emptiness checks.
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

class DownloadJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        root_ = temp_.path() + "/data";
        destination_ = temp_.path() + "/out";
        // The lookup file lives under the data root. The ladder checks it still exists after every
        // job.
        infoFile_ = Testing::WriteFile(root_ + "/lookups/one.json", "{}");
        tools_.emplace(root_);
        tools_->Install("1");
    }

    // Retry waits of 1 ms keep the retry cases fast. Tests that measure or cancel waits pass their
    // own delays.
    DownloadJob Job(DownloadJob::Delays delays = {1ms, 1ms}) {
        return DownloadJob(tools_->Manager(), root_, engine_.Call(), probe_.Call(), std::move(delays));
    }

    JobRequest Request(Mode mode = Mode::Video, bool withInfoFile = false) const {
        JobRequest request;
        request.Url = "https://example.com/watch?v=1";
        request.Mode = mode;
        request.Destination = destination_;
        if (withInfoFile) request.InfoFile = infoFile_;
        return request;
    }

    // Runs the job to its end; its failure comes back as the exception.
    std::exception_ptr Run(const DownloadJob& job, const JobRequest& request,
                           std::optional<JobResult>& result, std::stop_token token = {}) {
        // Every job event, engine events included, is kept in events_ in arrival order.
        const DownloadJob::EventCallback onEvent = [this](const JobEvent& event) { events_ << event; };
        try {
            result = Testing::Await(job.RunAsync(request, onEvent, token));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Drops engine events, which vary with what the fake reports, and keeps only the job's own
    // steps.
    QStringList JobEvents() const {
        QStringList lines;
        for (const JobEvent& event : events_)
            if (!event.Is<JobEvent::Engine>()) lines << Describe(event);
        return lines;
    }

    // The scratch folder under the data root where each job gets its work directory.
    QString JobsFolder() const { return root_ + "/jobs"; }

    QTemporaryDir temp_;
    QString root_;
    QString destination_;
    QString infoFile_;
    std::optional<TestTools> tools_;
    FakeEngine engine_;
    FakeProbe probe_;
    QList<JobEvent> events_;
};

// Gives no error when nothing was thrown. Any exception other than RunException records a test
// failure and also gives no error.
std::optional<RunError> ErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RunException& failure) {
        return failure.Error();
    } catch (...) {
        ADD_FAILURE() << "not a RunException";
    }
    return std::nullopt;
}

std::optional<DeliveryError> DeliveryErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DeliveryException& failure) {
        return failure.Error();
    } catch (...) {
        ADD_FAILURE() << "not a DeliveryException";
    }
    return std::nullopt;
}

}  // namespace

// The ladder: which runs a job makes, which events it raises and how it ends.
TEST_F(DownloadJobTest, LadderOfFallbacks) {
    // One rung of the ladder: the inputs, the run descriptions expected in order, the non-engine
    // events, and the final error, if any.
    struct Case {
        const char* Name;
        bool InfoFile;
        bool SignedIn;
        std::function<Outcome(const RunRequest&, int)> Decide;
        std::function<void(TestTools&)> OnSetUp;  // none: the update changes nothing
        QStringList Runs;
        QStringList Events;
        std::optional<RunError> Error;  // none: the file is delivered
    };
    // always fails every run. first(n) fails the first n runs by index. onVersion1 fails only
    // while yt-dlp comes from a "/1/" folder, that is, before an update lands.
    const auto always = [](const RunError& error) {
        return [error](const RunRequest&, int) { return Fail(error); };
    };
    const auto first = [](int count, const RunError& error) {
        return [count, error](const RunRequest&, int index) { return index < count ? Fail(error) : Ok(); };
    };
    const auto onVersion1 = [](const RunError& error) {
        return [error](const RunRequest& run, int) {
            return run.Tools.YtDlp.contains("/1/") ? Fail(error) : Ok();
        };
    };
    const auto succeed = [](const RunRequest&, int) { return Ok(); };
    // Used as OnSetUp, so the newer version is installed while the job is in its set-up, before
    // the fetcher throws.
    const auto update = [](TestTools& tools) { tools.Install("2"); };
    // Worked counts: a transient post-processing failure tries file, link, file nocover and link
    // nocover in each of three attempts, making 12 runs. A 403 with a lookup file makes three
    // attempts of file and link (6 runs), then one more pair on v2 (8 runs); without the file it
    // makes 3 + 1 runs. A stale failure whose update leaves v1 in place is not run again.
    const QList<Case> cases{
        {"the lookup file serves the first run", true, false, succeed, {}, {"file v1"}, {"deliver"}, {}},
        {"an ordinary failure of the lookup file run falls back to the link",
         true,
         false,
         first(1, kOrdinary),
         {},
         {"file v1", "link v1"},
         {"deliver"},
         {}},
        {"an ordinary failure from the link fails the job",
         false,
         false,
         always(kOrdinary),
         {},
         {"link v1"},
         {},
         kOrdinary},
        {"a bot check from the lookup file is not retried from the link",
         true,
         false,
         always(kBotCheck),
         {},
         {"file v1"},
         {},
         kBotCheck},
        {"a bot check with sign-in retries once signed in",
         false,
         true,
         first(1, kBotCheck),
         {},
         {"link v1", "link v1 signed"},
         {"retry 1", "deliver"},
         {}},
        {"a second bot check when signed in says so",
         false,
         true,
         always(kBotCheck),
         {},
         {"link v1", "link v1 signed"},
         {"retry 1"},
         RunError{RunError::BotCheck{true}}},
        {"a post-processing failure is repeated without cover art",
         false,
         false,
         first(1, kPostprocessing),
         {},
         {"link v1", "link v1 nocover"},
         {"deliver"},
         {}},
        {"transient failures are retried after each wait",
         false,
         false,
         first(2, kTransient),
         {},
         {"link v1", "link v1", "link v1"},
         {"retry 1", "retry 2", "deliver"},
         {}},
        {"transient failures end after three attempts",
         false,
         false,
         always(kTransient),
         {},
         {"link v1", "link v1", "link v1"},
         {"retry 1", "retry 2"},
         kTransient},
        {"protected media is never retried",
         true,
         false,
         always(RunError{RunError::Protected{}}),
         {},
         {"file v1"},
         {},
         RunError{RunError::Protected{}}},
        {"a launch failure passes through",
         true,
         true,
         always(RunError{RunError::Launch{"gone"}}),
         {},
         {"file v1"},
         {},
         RunError{RunError::Launch{"gone"}}},
        {"a transient post-processing failure makes four runs an attempt",
         true,
         false,
         always(kTransientPostprocessing),
         {},
         {"file v1", "link v1", "file v1 nocover", "link v1 nocover", "file v1", "link v1", "file v1 nocover",
          "link v1 nocover", "file v1", "link v1", "file v1 nocover", "link v1 nocover"},
         {"retry 1", "retry 2"},
         kTransientPostprocessing},
        {"a 403 with a lookup file makes 8 runs",
         true,
         false,
         always(k403),
         update,
         {"file v1", "link v1", "file v1", "link v1", "file v1", "link v1", "file v2", "link v2"},
         {"retry 1", "retry 2", "update"},
         k403},
        {"a 403 without a lookup file makes 4 runs",
         false,
         false,
         always(k403),
         update,
         {"link v1", "link v1", "link v1", "link v2"},
         {"retry 1", "retry 2", "update"},
         k403},
        {"a stale failure whose update changes nothing is reported after one update",
         false,
         false,
         always(kStale),
         {},
         {"link v1"},
         {"update"},
         kStale},
        {"a stale failure that the updated engine cures",
         true,
         false,
         onVersion1(kStale),
         update,
         {"file v1", "link v1", "file v2"},
         {"update", "deliver"},
         {}},
        {"the run after the update stays signed in",
         false,
         true,
         [](const RunRequest& run, int index) {
             if (index == 0) return Fail(kBotCheck);
             return run.Tools.YtDlp.contains("/1/") ? Fail(kStale) : Ok();
         },
         update,
         {"link v1", "link v1 signed", "link v2 signed"},
         {"retry 1", "update", "deliver"},
         {}},
    };
    // Each case gets a fresh temporary root, tools and lookup file, so installed versions, cookies
    // and delivered files don't carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir temp;
        root_ = temp.path() + "/data";
        destination_ = temp.path() + "/out";
        infoFile_ = Testing::WriteFile(root_ + "/lookups/one.json", "{}");
        tools_.emplace(root_);
        tools_->Install("1");
        if (c.SignedIn) tools_->SignIn();
        TestTools* tools = &*tools_;
        // The hook captures the case by reference. This is valid because the job finishes within
        // this iteration.
        if (c.OnSetUp) tools->Fetcher().OnRequest = [tools, &c] { c.OnSetUp(*tools); };
        engine_ = FakeEngine();
        engine_.Decide = c.Decide;
        events_.clear();

        std::optional<JobResult> result;
        const std::exception_ptr error = Run(Job(), Request(Mode::Video, c.InfoFile), result);

        EXPECT_EQ(engine_.Described(), c.Runs);
        EXPECT_EQ(JobEvents(), c.Events);
        // An "update" event must go together with a contact to the release source, and its absence
        // with no contact.
        EXPECT_EQ(tools->Fetcher().Requests > 0, c.Events.contains("update"));
        EXPECT_EQ(ErrorOf(error), c.Error);
        if (c.Error) {
            EXPECT_TRUE(Entries(destination_).isEmpty());
        } else if (result) {
            EXPECT_TRUE(QFileInfo::exists(result->File));
            // The probe must get the ffmpeg folder of the version the successful run used, which
            // is v2 after an update.
            EXPECT_EQ(probe_.FfmpegFolder, tools->FfmpegFolder());
        }
        // Whatever the outcome, the scratch folder is emptied and the lookup file is kept. Every
        // run of a job reuses one work directory directly under the jobs folder.
        EXPECT_TRUE(Entries(JobsFolder()).isEmpty()) << Entries(JobsFolder()).join(", ").toStdString();
        EXPECT_TRUE(QFileInfo::exists(infoFile_));
        for (const RunRequest& run : engine_.Runs) {
            EXPECT_EQ(QFileInfo(run.WorkDirectory).absolutePath(),
                      QFileInfo(JobsFolder()).absoluteFilePath());
            EXPECT_EQ(run.WorkDirectory, engine_.Runs.first().WorkDirectory);
        }
    }
}

// Two jobs that meet a stale engine update one after the other; both then run the new engine.
TEST_F(DownloadJobTest, StaleJobsUpdateOneAfterTheOther) {
    // Every v1 run fails as stale, so each job needs an update. The fetcher pauses 50 ms and
    // installs v2, which widens the window in which two updates could overlap.
    engine_.Decide = [](const RunRequest& run, int) {
        return run.Tools.YtDlp.contains("/1/") ? Fail(kStale) : Ok();
    };
    tools_->Fetcher().Pause = 50ms;
    tools_->Fetcher().OnRequest = [this] { tools_->Install("2"); };
    const DownloadJob job = Job();
    const DownloadJob::EventCallback ignore = [](const JobEvent&) {};
    // Both jobs are started before either is awaited, so their first runs and set-ups can
    // interleave.
    QCoro::Task<JobResult> first = job.RunAsync(Request(), ignore, {});
    QCoro::Task<JobResult> second = job.RunAsync(Request(), ignore, {});
    const JobResult one = Testing::Await(std::move(first));
    const JobResult two = Testing::Await(std::move(second));
    EXPECT_NE(one.File, two.File);
    // A peak of one caller shows the second job's set-up waited for the first to finish. Both jobs
    // still run v1 once and v2 once. Both deliver "Untitled", so the second file has to take a
    // different name.
    EXPECT_EQ(tools_->Fetcher().MostBusy, 1);
    EXPECT_EQ(engine_.Described(), (QStringList{"link v1", "link v1", "link v2", "link v2"}));
    EXPECT_TRUE(Entries(JobsFolder()).isEmpty());
}

TEST_F(DownloadJobTest, WaitsTheRetryDelaysInOrder) {
    // Each order of a short and a long delay: a wait shorter than its own
    // delay shows, however slow the machine.
    const QList<DownloadJob::Delays> orders = {{60ms, 200ms}, {200ms, 60ms}};
    for (const DownloadJob::Delays& delays : orders) {
        SCOPED_TRACE(delays[0].count());
        engine_ = FakeEngine();
        engine_.Decide = [](const RunRequest&, int) { return Fail(kTransient); };
        std::optional<JobResult> result;
        const std::exception_ptr error = Run(Job(delays), Request(), result);
        EXPECT_EQ(ErrorOf(error), kTransient);
        ASSERT_EQ(engine_.RunStarts.size(), 3);
        // 5 ms of slack allows for timer granularity. A gap much shorter than its own delay would
        // still fail.
        EXPECT_GE(engine_.RunStarts[1] - engine_.RunStarts[0], delays[0].count() - 5);
        EXPECT_GE(engine_.RunStarts[2] - engine_.RunStarts[1], delays[1].count() - 5);
    }
    EXPECT_EQ(DownloadJob::DefaultRetryDelays(), (DownloadJob::Delays{3s, 10s}));
}

// The codec check of a video and the cover-art sentence.
TEST_F(DownloadJobTest, Warnings) {
    // The mode and the produced file's extension, the codec the probe reports, whether runs that
    // embed cover art fail, and the warning expected.
    struct Case {
        Vantrel::Mode Mode;
        QString Extension;
        std::optional<QString> Codec;
        bool CoverFails;
        std::optional<QString> Warning;
    };
    // The extension is compared without case (MP4 passes) but the codec with case (H264 warns).
    // With no codec, the sentence names the extension. Audio is never probed. The cover sentence
    // follows any codec sentence after one space.
    const QList<Case> cases{
        {Mode::Video, "mp4", "h264", false, {}},
        {Mode::Video, "mp4", "hevc", false, {}},
        {Mode::Video, "MP4", "av1", false, {}},
        {Mode::Video, "mp4", "H264", false, CodecSentence("H264")},
        {Mode::Video, "webm", "vp9", false, CodecSentence("vp9")},
        {Mode::Video, "mkv", std::nullopt, false, CodecSentence("mkv")},
        {Mode::Video, "mp4", std::nullopt, false, CodecSentence("mp4")},
        {Mode::Video, "mp4", "h264", true, kCoverSentence},
        {Mode::Video, "webm", "vp9", true, CodecSentence("vp9") + " " + kCoverSentence},
        {Mode::Audio, "m4a", std::nullopt, false, {}},
        {Mode::Audio, "mp3", std::nullopt, true, kCoverSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.Extension + " " + c.Codec.value_or("none")).toStdString());
        engine_ = FakeEngine();
        const Case* current = &c;
        // Fails every run that embeds a cover, so the job falls back to the run without cover and
        // adds the cover warning.
        engine_.Decide = [current](const RunRequest& run, int) {
            if (current->CoverFails && run.EmbedCover) return Fail(kPostprocessing);
            Outcome outcome;
            outcome.Extension = current->Extension;
            return outcome;
        };
        probe_ = FakeProbe();
        probe_.Codec = c.Codec;
        std::optional<JobResult> result;
        const std::exception_ptr error = Run(Job(), Request(c.Mode), result);
        ASSERT_FALSE(error);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->Warning, c.Warning);
        EXPECT_EQ(probe_.Calls, c.Mode == Mode::Video ? 1 : 0);
        EXPECT_EQ(QFileInfo(result->File).suffix(), c.Extension);
    }
}

TEST_F(DownloadJobTest, DeliversUnderTheLastReportedTitle) {
    // The lookup-file run reports a title and then fails; the link run reports none.
    engine_.Decide = [](const RunRequest& run, int) {
        // Only the lookup-file run reports a title. The link run that follows reports none, so
        // delivery must use the title remembered from the failed run.
        if (!run.InfoFile) return Ok();
        Outcome outcome = Fail(kOrdinary);
        outcome.Title = "A: Film?";
        return outcome;
    };
    std::optional<JobResult> result;
    ASSERT_FALSE(Run(Job(), Request(Mode::Video, true), result));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Title, "A: Film?");
    // ":" becomes "-" and "?" is dropped: "A: Film?" gives "A- Film.mp4".
    EXPECT_EQ(result->File, destination_ + "/A- Film.mp4");
    EXPECT_EQ(Testing::ReadFile(result->File), "media");
    ASSERT_FALSE(events_.isEmpty());
    // The title report reaches the caller as the first event, wrapped as an engine event.
    const auto* engineEvent = events_.first().As<JobEvent::Engine>();
    ASSERT_TRUE(engineEvent);
    EXPECT_TRUE(engineEvent->Event.Is<RunEvent::Info>());
    EXPECT_EQ(JobEvents(), QStringList{"deliver"});

    // A second download of the same title takes the next free name; no title gives "Untitled".
    engine_ = FakeEngine();
    engine_.Decide = [](const RunRequest&, int) {
        Outcome outcome;
        outcome.Title = "A: Film?";
        return outcome;
    };
    ASSERT_FALSE(Run(Job(), Request(), result));
    // "A- Film.mp4" is already taken by the first delivery, so the second takes "A- Film (2).mp4".
    EXPECT_EQ(result->File, destination_ + "/A- Film (2).mp4");
    engine_ = FakeEngine();
    ASSERT_FALSE(Run(Job(), Request(), result));
    EXPECT_EQ(result->Title, "");
    EXPECT_EQ(result->File, destination_ + "/Untitled.mp4");
}

// The checks run in order: destination, then tools, then the scratch folder. The first two fail
// before the jobs folder is created. The root points at an empty folder, so no tools are installed
// yet.
TEST_F(DownloadJobTest, FailuresBeforeAnyRun) {
    // An unavailable destination is found before the tools are looked at.
    root_ = temp_.path() + "/empty";
    tools_.emplace(root_);
    JobRequest request = Request();
    request.Destination = temp_.path() + "/missing/deeper";
    std::optional<JobResult> result;
    std::exception_ptr error = Run(Job(), request, result);
    EXPECT_EQ(DeliveryErrorOf(error),
              DeliveryError{DeliveryError::DestinationUnavailable{request.Destination}});
    EXPECT_FALSE(QFileInfo::exists(JobsFolder()));

    // Tools that aren't set up.
    error = Run(Job(), Request(), result);
    EXPECT_EQ(ErrorOf(error), RunError{RunError::Launch{"the helper tools aren't set up yet"}});
    EXPECT_FALSE(QFileInfo::exists(JobsFolder()));

    // A scratch folder that cannot be made.
    tools_->Install("1");
    // A plain file where the jobs folder should be makes the scratch folder impossible to create.
    // The job must report a Failed delivery error with a detail and never call the engine.
    Testing::WriteFile(JobsFolder(), "a file in the way");
    error = Run(Job(), Request(), result);
    const std::optional<DeliveryError> failed = DeliveryErrorOf(error);
    ASSERT_TRUE(failed && failed->Is<DeliveryError::Failed>());
    EXPECT_FALSE(failed->As<DeliveryError::Failed>()->Detail.isEmpty());
    EXPECT_TRUE(engine_.Runs.isEmpty());
}

TEST_F(DownloadJobTest, DestinationLostDuringTheRunFailsDelivery) {
    const QString parent = temp_.path() + "/drive";
    QDir().mkpath(parent);
    JobRequest request = Request();
    request.Destination = parent + "/videos";
    // Removing the destination's parent during the run means the destination can't be found or
    // made at delivery time.
    engine_.Decide = [parent](const RunRequest&, int) {
        QDir(parent).removeRecursively();
        return Ok();
    };
    std::optional<JobResult> result;
    const std::exception_ptr error = Run(Job(), request, result);
    EXPECT_EQ(DeliveryErrorOf(error),
              DeliveryError{DeliveryError::DestinationUnavailable{request.Destination}});
    // The job still announces delivery before failing, and it still clears its scratch folder.
    EXPECT_EQ(JobEvents(), QStringList{"deliver"});
    EXPECT_TRUE(Entries(JobsFolder()).isEmpty());
}

// Cancelling at each point ends the job at once as cancelled, with nothing delivered.
TEST_F(DownloadJobTest, Cancellation) {
    // Decide and Delays place the job at one point. SetUpHangs keeps the release check open until
    // cancelled. CancelInProbe stops from inside the probe. Runs and Events are what must have
    // happened when the stop comes.
    struct Case {
        const char* Name;
        std::function<Outcome(const RunRequest&, int)> Decide;
        DownloadJob::Delays Delays;
        bool SetUpHangs;
        bool CancelInProbe;
        int Runs;
        QStringList Events;
    };
    // 60 s delays or a hang mean that each point ends early only through cancellation. The "during
    // the engine update" case fails as stale so the job enters its set-up.
    const QList<Case> cases{
        {"during a run", [](const RunRequest&, int) { return Hang(); }, {1ms, 1ms}, false, false, 1, {}},
        {"during the first wait",
         [](const RunRequest&, int) { return Fail(kTransient); },
         {60s, 60s},
         false,
         false,
         1,
         {"retry 1"}},
        {"during the second wait",
         [](const RunRequest&, int) { return Fail(kTransient); },
         {1ms, 60s},
         false,
         false,
         2,
         {"retry 1", "retry 2"}},
        {"during the engine update",
         [](const RunRequest&, int) { return Fail(kStale); },
         {1ms, 1ms},
         true,
         false,
         1,
         {"update"}},
        {"before delivery", [](const RunRequest&, int) { return Ok(); }, {1ms, 1ms}, false, true, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        engine_ = FakeEngine();
        engine_.Decide = c.Decide;
        events_.clear();
        tools_->Fetcher().Hangs = c.SetUpHangs;
        std::stop_source stop;
        probe_ = FakeProbe();
        // Stopped once the job has got to the point: its runs and events so far.
        QTimer poll;
        if (c.CancelInProbe) {
            probe_.OnCall = [&stop] { stop.request_stop(); };
        } else {
            // Polls every 5 ms and stops once the job has made exactly the expected runs and
            // events. This relies on the job's coroutines yielding to the event loop while
            // waiting.
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (engine_.Runs.size() == c.Runs && JobEvents() == c.Events) stop.request_stop();
            });
            poll.start(5);
        }

        // A hang guard: each point waits a minute unless cancelled.
        QElapsedTimer clock;
        clock.start();
        std::optional<JobResult> result;
        const std::exception_ptr error = Run(Job(c.Delays), Request(), result, stop.get_token());
        // Well under the minute each point would otherwise wait, so a finish under 30 s shows the
        // cancellation took effect.
        EXPECT_LT(clock.elapsed(), 30000);
        EXPECT_EQ(ErrorOf(error), RunError{RunError::Cancelled{}});
        EXPECT_EQ(engine_.Runs.size(), c.Runs);
        EXPECT_EQ(JobEvents(), c.Events);
        EXPECT_TRUE(Entries(destination_).isEmpty());
        EXPECT_TRUE(Entries(JobsFolder()).isEmpty());
    }
}

// Seeds a job work folder and a cache in jobs, a lookup file to keep, and the same hidden partial
// name in a destination and in its subfolder.
TEST(DownloadJobCleanUp, RemovesJobsAndHiddenPartials) {
    QTemporaryDir temp;
    const QString root = temp.path() + "/data";
    Testing::WriteFile(root + "/jobs/0b7f/done/media.mp4", "x");
    Testing::WriteFile(root + "/jobs/cache/yt.json", "x");
    Testing::WriteFile(root + "/lookups/keep.json", "x");
    const QString videos = temp.path() + "/videos";
    const QString partial = ".3d0b5d8e-6ab1-4c8f-a0a0-3a7c1e2f9b10.trv-partial";
    Testing::WriteFile(videos + "/" + partial, "x");
    Testing::WriteFile(videos + "/Film.mp4", "x");
    Testing::WriteFile(videos + "/sub/" + partial, "x");

    // The same folder is passed twice and a missing folder is passed too; neither stops the
    // clean-up.
    DownloadJob::CleanUpAtLaunch(root, {videos, videos, temp.path() + "/missing"});

    // The whole jobs folder goes and the lookups stay. In destinations, hidden partials are
    // removed only at the top level, so the one in sub stays.
    EXPECT_FALSE(QFileInfo::exists(root + "/jobs"));
    EXPECT_TRUE(QFileInfo::exists(root + "/lookups/keep.json"));
    EXPECT_EQ(Entries(videos), (QStringList{"Film.mp4", "sub"}));
    EXPECT_TRUE(QFileInfo::exists(videos + "/sub/" + partial));
}

TEST(DownloadJobProbe, ReadsTheCodecFromFfprobe) {
    QTemporaryDir temp;
    const QString ffprobe = temp.path() + "/ffprobe";
    // The test writes the double's output and exit code beside it, in .stdout and .exit, and reads
    // the arguments it was given back from .calls.
    ASSERT_TRUE(QFile::copy(Testing::FixturesDir() + "/ffprobe-double", ffprobe));
    ToolManager::Paths paths;
    paths.FfmpegDirectory = temp.path();
    const QString file = temp.path() + "/media with blanks.webm";

    struct Case {
        QByteArray Stdout;
        QByteArray Exit;
        std::optional<QString> Codec;
    };
    // Output is trimmed, as "  vp9 \n\n" gives "vp9". Empty or blank output gives no codec, and so
    // does a non-zero exit even with valid output.
    const QList<Case> cases{
        {"h264\n", "0", "h264"}, {"  vp9 \n\n", "0", "vp9"}, {"", "0", {}},
        {"\n", "0", {}},         {"h264\n", "1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Stdout.toStdString() + " exit " + c.Exit.toStdString());
        Testing::WriteFile(ffprobe + ".stdout", c.Stdout);
        Testing::WriteFile(ffprobe + ".exit", c.Exit);
        EXPECT_EQ(Testing::Await(DownloadJob::FfprobeVideoCodec(file, paths)), c.Codec);
    }
    const QStringList calls = QString::fromUtf8(Testing::ReadFile(ffprobe + ".calls")).split('\n');
    const QStringList expected{"-v",  "error",         "-select_streams",
                               "v:0", "-show_entries", "stream=codec_name",
                               "-of", "csv=p=0",       file};
    // The argument list asks for the first video stream's codec name in bare CSV. The file path,
    // blanks included, arrives as one argument after these options.
    EXPECT_EQ(calls.mid(0, expected.size()), expected);

    // With no ffprobe in the folder, the probe gives no codec.
    paths.FfmpegDirectory = temp.path() + "/nothing-here";
    EXPECT_EQ(Testing::Await(DownloadJob::FfprobeVideoCodec(file, paths)), std::nullopt);
}

// The real engine runner against the yt-dlp double.
class DownloadJobWithDoubleTest : public DownloadJobTest {
protected:
    // The yt-dlp double of a version follows a JSON scenario in a file next to its executable.
    // Calls reads back each invocation it recorded.
    void Scenario(const QString& version, const QByteArray& json) {
        Testing::WriteFile(tools_->YtDlpPath(version) + ".scenario.json", json);
    }
    QList<QJsonObject> Calls(const QString& version) const {
        return Testing::EngineCalls(tools_->YtDlpPath(version));
    }
    DownloadJob RealJob(DownloadJob::Delays delays = {1ms, 1ms}) {
        return DownloadJob(
            tools_->Manager(), root_,
            [](RunRequest r, DownloadJob::RunEventCallback e, std::stop_token t) {
                return EngineRunner::RunAsync(std::move(r), std::move(e), std::move(t));
            },
            [](QString f, ToolManager::Paths p) {
                return DownloadJob::FfprobeVideoCodec(std::move(f), std::move(p));
            },
            std::move(delays));
    }
};

TEST_F(DownloadJobWithDoubleTest, SavesTheFinishedFileWithItsTitle) {
    // The double prints an info line carrying the title "Clip one", then finishes with media.webm
    // whose content is "video".
    Scenario("1", R"({"steps": [
        {"stdout": "TRVINFO|[1000]|NA|NA|NA|12.5|\"Clip one\""},
        {"final": "media.webm", "content": "video"}]})");
    Testing::WriteFile(tools_->FfmpegFolder() + "/ffprobe.stdout", "vp9\n");
    std::optional<JobResult> result;
    // Built without an engine or probe, so the job uses its defaults. The results match the real
    // runner and the ffprobe probe.
    const DownloadJob job(tools_->Manager(), root_);
    ASSERT_FALSE(Run(job, Request(Mode::Video, true), result));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->File, destination_ + "/Clip one.webm");
    EXPECT_EQ(Testing::ReadFile(result->File), "video");
    EXPECT_EQ(result->Warning, CodecSentence("vp9"));
    const QList<QJsonObject> calls = Calls("1");
    ASSERT_EQ(calls.size(), 1);
    const QJsonArray argv = calls[0]["argv"].toArray();
    // The lookup-file run passes the info file as yt-dlp's last argument.
    EXPECT_EQ(argv.at(argv.size() - 1).toString(), infoFile_);
    EXPECT_TRUE(Entries(JobsFolder()).isEmpty());
}

TEST_F(DownloadJobWithDoubleTest, A403WithALookupFileRunsYtDlpEightTimes) {
    const QByteArray forbidden =
        R"({"steps": [{"stderr": "ERROR: [generic] x: HTTP Error 403: Forbidden"}], "exit": 1})";
    Scenario("1", forbidden);
    // Install copies a fresh v2 double without a scenario, so the hook writes the same 403
    // scenario for v2 too.
    tools_->Fetcher().OnRequest = [this, forbidden] {
        tools_->Install("2");
        Scenario("2", forbidden);
    };
    std::optional<JobResult> result;
    const std::exception_ptr error = Run(RealJob(), Request(Mode::Video, true), result);
    EXPECT_EQ(ErrorOf(error), k403);
    const QList<QJsonObject> before = Calls("1");
    const QList<QJsonObject> after = Calls("2");
    ASSERT_EQ(before.size(), 6);
    ASSERT_EQ(after.size(), 2);
    const auto fromFile = [](const QJsonObject& call) {
        return call["argv"].toArray().contains(QJsonValue("--load-info-json"));
    };
    // Six v1 calls, three attempts of lookup file then link, alternate --load-info-json on even
    // indices. The update adds one lookup-file call and one link call on v2.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fromFile(before[i]), i % 2 == 0) << i;
    EXPECT_TRUE(fromFile(after[0]));
    EXPECT_FALSE(fromFile(after[1]));
    EXPECT_EQ(JobEvents(), (QStringList{"retry 1", "retry 2", "update"}));
    EXPECT_TRUE(Entries(JobsFolder()).isEmpty());
}

TEST_F(DownloadJobWithDoubleTest, CancellingARunLeavesNoProcessBehind) {
    // The double starts a child "sleep 30", writes its pid into child.pid beside the double, and
    // then sleeps itself.
    Scenario("1", R"({"steps": [
        {"spawn": ["sleep", "30"], "pidfile": "{here}/child.pid"},
        {"sleep": 30}]})");
    const QString pidFile = QFileInfo(tools_->YtDlpPath("1")).absolutePath() + "/child.pid";
    std::stop_source stop;
    std::optional<JobResult> result;
    QTimer poll;
    // A non-empty pid file means the child is running, which is when the test cancels.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QFileInfo::exists(pidFile) && !Testing::ReadFile(pidFile).isEmpty()) stop.request_stop();
    });
    poll.start(10);
    const std::exception_ptr error = Run(RealJob(), Request(), result, stop.get_token());
    poll.stop();
    EXPECT_EQ(ErrorOf(error), RunError{RunError::Cancelled{}});
    const QList<QJsonObject> calls = Calls("1");
    ASSERT_EQ(calls.size(), 1);
    // The double's own pid comes from its call record. Both it and its child must be gone after
    // cancellation, and nothing may be left in the scratch or destination folders.
    const qint64 runner = calls[0]["pid"].toInteger();
    const qint64 child = Testing::ReadFile(pidFile).trimmed().toLongLong();
    EXPECT_TRUE(Testing::WaitUntil(
        [&] { return !Testing::ProcessRuns(runner) && !Testing::ProcessRuns(child); }));
    EXPECT_TRUE(Entries(JobsFolder()).isEmpty());
    EXPECT_TRUE(Entries(destination_).isEmpty());
}
