/*
 * Tests EngineRunner against a scripted yt-dlp double. Each test copies the double into its own
 * temporary folder and writes a scenario beside it. It then runs the engine and reads back the
 * calls the double recorded: argv, env, cwd and pid. The tests cover event parsing, the child's
 * environment, how failures are classified, launch errors and cancellation. The inherited Python
 * variables are set during static initialization so they exist before any run builds the base
 * environment.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "download/engine_arguments.h"
#include "download/engine_runner.h"
#include "download/run_error.h"
#include "support/engine_double.h"
#include "support/process_probe.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace Vantrel::Testing;
using namespace std::chrono_literals;

namespace {

// Set before the runner first builds its base environment, which happens once per process.
const bool inheritedPythonSettings = [] {
    // PYTHONUTF8 starts as "0" so the test can see the runner force it to "1". The mixed-case
    // names check that the Python variables are dropped whatever their case, and
    // TRV_RUNNER_INHERITED checks that other variables pass through.
    setenv("PYTHONUTF8", "0", 1);
    setenv("pythonhome", "/nowhere", 1);
    setenv("PyThOnPaTh", "/nowhere", 1);
    setenv("TRV_RUNNER_INHERITED", "kept", 1);
    return true;
}();

// A copy of the yt-dlp double in a fresh folder, with its scenario beside it.
class Double {
public:
    // The copy gets owner-only read, write and execute rights. jobs/job1 is created up front so
    // the done folder lands inside it. The QTemporaryDir, with everything in it, goes away with
    // the Double.
    Double() {
        path_ = dir_.filePath("yt-dlp");
        QFile::copy(FixturesDir() + "/yt-dlp-double", path_);
        QFile(path_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        work_ = dir_.filePath("jobs/job1");
        QDir().mkpath(work_);
    }

    // The scenario and the recorded calls live beside the copied executable, keyed by its path.
    void Scenario(const QJsonObject& scenario) const { WriteScenario(path_, scenario); }
    QList<QJsonObject> Calls() const { return EngineCalls(path_); }

    RunRequest Request() const {
        RunRequest request;
        request.Url = "https://media.example/v/1";
        request.WorkDirectory = work_;
        request.Tools.YtDlp = path_;
        request.Tools.FfmpegDirectory = dir_.filePath("ffmpeg");
        request.Tools.Deno = dir_.filePath("deno");
        request.EmbedCover = true;
        return request;
    }

    QString Path() const { return path_; }
    QString Folder() const { return dir_.path(); }
    QString Work() const { return work_; }

private:
    QTemporaryDir dir_;
    QString path_;
    QString work_;
};

// Collects events from whichever thread reads the lines.
struct Events {
    // The lock guards list because the callback may run on a reader thread while the test thread
    // reads list inside WaitUntil.
    std::mutex lock;
    QList<RunEvent> list;
    // The callback captures this, so Events must outlive the run.
    EngineRunner::EventCallback Callback() {
        return [this](const RunEvent& event) {
            std::lock_guard guard(lock);
            list.append(event);
        };
    }
};

// Unwraps the RunException thrown by run into its RunError so cases can compare errors by value.
RunError FailureOf(const std::function<void()>& run) {
    return Testing::FailureOf<RunException>(run);
}

}  // namespace

// The two requested formats give a total size of 3000+1000=4000. Format 137 at 1000 bytes gives
// 0.25 and an ETA of (4000-1000)/1000=3, not the engine's 2. At 3000 it gives 0.75 and an ETA of
// 1. Format 140 at 1000 adds to the earlier 3000 for 1.0, and its NA speed leaves speed and ETA
// empty. The extractor line and the warning produce no events, and the two postprocessor lines
// produce one Processing event.
TEST(EngineRunner, DownloadReportsEventsInOrderAndReturnsTheFile) {
    Double engine;
    engine.Scenario(Scripted({
        Out("[youtube] Extracting URL: https://media.example/v/1"),
        Out("TRVINFO|[3000, 1000]|[null, null]|NA|NA|61.0|\"Clip\""),
        Out("TRV|downloading|1000|3000|NA|1000|2|137"),
        Err("WARNING: slow server"),
        Out("TRV|downloading|3000|3000|NA|1000|0|137"),
        Out("TRV|downloading|1000|1000|NA|NA|NA|140"),
        Out("TRVPP|started|Merger"),
        Out("TRVPP|finished|Merger"),
        QJsonObject{{"final", "media.mp4"}, {"content", "video"}},
    }));
    Events events;
    const RunRequest request = engine.Request();
    const QString file = Await(EngineRunner::RunAsync(request, events.Callback(), {}));

    // The returned path is the home folder ("done") joined with the file name from the final step.
    EXPECT_EQ(file, engine.Work() + "/done/media.mp4");
    EXPECT_EQ(ReadFile(file), "video");
    const QList<RunEvent> expected = {
        RunEvent::Info{MediaInfo{"Clip", 61.0, 4000}},
        RunEvent::Progress{DownloadProgress{0.25, 1000, 1000.0, 3.0}},
        RunEvent::Progress{DownloadProgress{0.75, 3000, 1000.0, 1.0}},
        RunEvent::Progress{DownloadProgress{1.0, 4000, std::nullopt, std::nullopt}},
        RunEvent::Processing{},
    };
    EXPECT_EQ(events.list, expected);

    const QList<QJsonObject> calls = engine.Calls();
    ASSERT_EQ(calls.size(), 1);
    QList<QString> argv;
    for (const auto& arg : calls[0]["argv"].toArray()) argv.append(arg.toString());
    // The recorded argv equals Build's output for the same request, so the runner passes the
    // arguments on unchanged.
    EXPECT_EQ(argv, EngineArguments::Build(request));
    // No working folder is given: the child starts in the temporary folder.
    EXPECT_EQ(QFileInfo(calls[0]["cwd"].toString()).canonicalFilePath(),
              QFileInfo(QDir::tempPath()).canonicalFilePath());
}

TEST(EngineRunner, ChildEnvironmentIsControlled) {
    Double engine;
    engine.Scenario(Scripted({QJsonObject{{"final", "media.m4a"}}}));
    RunRequest request = engine.Request();
    // "/data root" becomes the base of the cache and Deno folders checked below.
    request.Tools.PoTokens = PoTokenHelper::HelperPaths{"/p/plugins", "/p/server", "/data root"};
    Await(EngineRunner::RunAsync(request, {}, {}));

    const QJsonObject env = engine.Calls().at(0)["env"].toObject();
    // PATH is fixed to a standard search path, not inherited.
    EXPECT_EQ(env["PATH"].toString(), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(env["PYTHONUTF8"].toString(), "1");
    EXPECT_EQ(env["PYTHONIOENCODING"].toString(), "utf-8");
    EXPECT_FALSE(env.contains("pythonhome"));
    EXPECT_FALSE(env.contains("PyThOnPaTh"));
    EXPECT_EQ(env["TRV_RUNNER_INHERITED"].toString(), "kept");
    // The token provider's five variables.
    EXPECT_EQ(env["XDG_CACHE_HOME"].toString(), "/data root/cache");
    EXPECT_EQ(env["DENO_DIR"].toString(), "/data root/cache/deno");
    EXPECT_EQ(env["DENO_NO_UPDATE_CHECK"].toString(), "1");
    EXPECT_EQ(env["DENO_NO_PROMPT"].toString(), "1");
    EXPECT_EQ(env["NO_COLOR"].toString(), "1");
}

TEST(EngineRunner, BaseEnvironmentWinsOverExtraVariables) {
    // Without a token provider there are no extra variables, so the result is nullopt.
    EXPECT_EQ(EngineRunner::EnvironmentFor(Double().Request().Tools), std::nullopt);

    Double engine;
    // The double prints one line and exits with code 3, which RunProcessAsync returns as its
    // result, not as an error.
    engine.Scenario(Scripted({Out("hello")}, 3));
    const EngineRunner::Environment extra = {{"PATH", "/elsewhere"}, {"TRV_EXTRA", "1"}};
    QList<QString> lines;
    // Only standard output lines are collected; standard error lines are ignored.
    const SpawnedProcess::LineCallback onLine = [&lines](SpawnedProcess::Stream stream, const QString& line) {
        if (stream == SpawnedProcess::Stream::Stdout) lines.append(line);
    };
    // An argument with a space and an empty argument both reach the child unchanged, as the
    // recorded argv shows.
    const QList<QString> arguments = {"a b", ""};
    const int code = Await(EngineRunner::RunProcessAsync(engine.Path(), arguments, onLine, {}, extra));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(lines, QList<QString>{"hello"});
    const QJsonObject call = engine.Calls().at(0);
    EXPECT_EQ(call["argv"].toArray(), (QJsonArray{"a b", ""}));
    // The caller's PATH loses to the base PATH, while a new name like TRV_EXTRA is still added.
    EXPECT_EQ(call["env"].toObject()["PATH"].toString(), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(call["env"].toObject()["TRV_EXTRA"].toString(), "1");
}

TEST(EngineRunner, FailuresAreClassified) {
    struct Case {
        const char* name;
        QJsonArray steps;
        int exitCode;
        RunError expected;
    };
    // An exit code of 0 with no surviving file is still a failure. The last ERROR line gives the
    // message, with any "[extractor] id: " prefix removed. The bot-check text matches with a curly
    // apostrophe. A DRM line wins even when a later ERROR line follows it.
    const QList<Case> cases = {
        {"exit 0 without a file line or error",
         {Out("TRV|downloading|1|2|NA|NA|NA|18")},
         0,
         RunError::Failed{"The download engine stopped unexpectedly (exit code 0).", false}},
        {"exit 0 naming a file that is gone",
         {Out(R"(TRVFILE|"{home}/media.mp4")"), Err("ERROR: Postprocessing: Conversion failed!")},
         0,
         RunError::Failed{"Postprocessing: Conversion failed!", false}},
        {"file line but a failing exit code",
         {QJsonObject{{"final", "media.mp4"}}, Err("ERROR: [youtube] abc: HTTP Error 403: Forbidden")},
         1,
         RunError::Failed{"HTTP Error 403: Forbidden", true}},
        {"error lines from both streams, the last one counts",
         // The two streams are read apart: the double writes to standard output only once the
         // progress line after the error on standard error has reached the callback.
         {Err("ERROR: [youtube] abc: Sign in to confirm you're not a bot"),
          Err("TRV|downloading|1|2|NA|NA|NA|18"), WaitFor("seen"), Out("ERROR: unable to extract nsig")},
         1,
         RunError::Failed{"unable to extract nsig", true}},
        {"bot check",
         {Err("WARNING: retrying"), Err("ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot.")},
         1,
         RunError::BotCheck{false}},
        {"protected",
         {Err("ERROR: [x] y: This video is DRM protected"), Err("ERROR: giving up")},
         1,
         RunError::Protected{}},
        {"killed without a word",
         {},
         137,
         RunError::Failed{"The download engine stopped unexpectedly (exit code 137).", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Double engine;
        engine.Scenario(Scripted(c.steps, c.exitCode));
        const RunRequest request = engine.Request();
        const QString seen = engine.Folder() + "/seen";
        // Writes the "seen" file on every event; the WaitFor step in the two-stream case waits for
        // that file.
        const EngineRunner::EventCallback onEvent = [seen](const RunEvent&) { WriteFile(seen, ""); };
        EXPECT_EQ(FailureOf([&] { Await(EngineRunner::RunAsync(request, onEvent, {})); }), c.expected);
        // No wait step in the double timed out, so each scripted ordering actually took place.
        EXPECT_TRUE(EngineTimedOutWaits(engine.Path()).isEmpty());
    }
}

TEST(EngineRunner, LaunchFailures) {
    QTemporaryDir dir;
    // The script has no execute permission, so it fails to launch just like the missing path.
    const QString plain = WriteFile(dir.filePath("not-executable"), "#!/bin/sh\n");
    for (const QString& executable : {dir.filePath("missing"), plain}) {
        SCOPED_TRACE(executable.toStdString());
        const QList<QString> arguments = {"--version"};
        const RunError error =
            FailureOf([&] { Await(EngineRunner::RunAsync(executable, arguments, {}, {}, std::nullopt)); });
        ASSERT_TRUE(error.Is<RunError::Launch>());
        EXPECT_FALSE(error.As<RunError::Launch>()->Detail.isEmpty());
        EXPECT_TRUE(error.Description().startsWith("The download engine couldn't be started ("));
    }
}

TEST(EngineRunner, CancelledBeforeTheRunStartsNothing) {
    Double engine;
    engine.Scenario(Scripted({QJsonObject{{"final", "media.mp4"}}}));
    std::stop_source source;
    source.request_stop();
    const RunRequest request = engine.Request();
    // A token that is already stopped yields Cancelled, and the double records no call, so no
    // process was started.
    EXPECT_EQ(FailureOf([&] { Await(EngineRunner::RunAsync(request, {}, source.get_token())); }),
              RunError{RunError::Cancelled{}});
    EXPECT_TRUE(engine.Calls().isEmpty());
}

TEST(EngineRunner, CancellationEndsTheWholeProcessTree) {
    Double engine;
    const QString pidFile = engine.Folder() + "/grandchild.pid";
    // The double spawns a 30-second sleep as a grandchild and writes its pid, emits one progress
    // line, then sleeps before the final step.
    engine.Scenario(Scripted({
        QJsonObject{{"spawn", QJsonArray{"sleep", "30"}}, {"pidfile", pidFile}},
        Out("TRV|downloading|1|100|NA|NA|NA|18"),
        Sleep(30),
        QJsonObject{{"final", "media.mp4"}},
    }));
    std::stop_source source;
    Events events;
    const RunRequest request = engine.Request();
    auto task = EngineRunner::RunAsync(request, events.Callback(), source.get_token());
    std::optional<RunError> error;
    bool done = false;
    // Catching RunException sets done whether the run succeeds or fails, so the wait below ends
    // either way.
    auto drive = [](QCoro::Task<QString> run, std::optional<RunError>& error, bool& done) -> QCoro::Task<> {
        try {
            co_await std::move(run);
        } catch (const RunException& e) {
            error = e.Error();
        }
        done = true;
    };
    auto driver = drive(std::move(task), error, done);

    // Waits for the first event and the pid file so the grandchild surely exists before the stop
    // request.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(events.lock);
        return !events.list.isEmpty() && QFile::exists(pidFile);
    }));
    const qint64 grandchild = ReadFile(pidFile).trimmed().toLongLong();
    const qint64 child = engine.Calls().at(0)["pid"].toInteger();
    ASSERT_GT(grandchild, 0);

    // Cancel from another thread, as a caller's token may.
    std::thread([&source] { source.request_stop(); }).join();
    ASSERT_TRUE(WaitUntil([&] { return done; }));
    EXPECT_EQ(error, RunError{RunError::Cancelled{}});
    // Both the child and the grandchild must be gone. No media.mp4 in done shows the final step
    // never ran.
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(child) && !ProcessRuns(grandchild); }));
    EXPECT_FALSE(QFile::exists(engine.Work() + "/done/media.mp4"));
}
