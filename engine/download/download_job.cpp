/*
 * Each RunAsync call gets its own Call and its own scratch folder, and RunAsync deletes that
 * folder whether the run succeeds or fails. Run nests the fallbacks as layers.
 * UpdateEngineAndRetry sits outside AttemptWithSignIn, then come AttemptWithRetries, Attempt and
 * AttemptOnce, and each layer catches only its own error kind and lets every other one pass up.
 * Inner layers set the Call's SignedIn and CoverDropped flags. Later attempts and Run read them,
 * and the engine's event callback fills in the title that delivery uses.
 */
#include "download/download_job.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include "core/cancellation.h"
#include "core/captured.h"
#include "core/data_layout.h"
#include "core/delay.h"
#include "core/files.h"
#include "core/off_thread.h"
#include "core/process_runner.h"
#include "download/delivery.h"
#include "download/delivery_error.h"
#include "download/engine_runner.h"
#include "download/run_error.h"
#include "tools/tool_error.h"

namespace Vantrel {

namespace {

// Added to the warning when Attempt only succeeded by running again without embedding the cover.
const QString kCoverDropped =
    QStringLiteral("Saved without cover art \u2014 the site's image couldn't be processed.");

// Returns none only for an ".mp4" file (in any letter case) whose probed codec is h264, hevc or
// av1. Otherwise the warning names the codec, or the file's suffix when the probe found none:
// "a.webm" with "vp9" names vp9, and "a.mp4" with no codec names mp4.
std::optional<QString> CodecWarning(const QString& file, const std::optional<QString>& codec) {
    const QFileInfo info(file);
    const bool playable = info.suffix().compare(QLatin1String("mp4"), Qt::CaseInsensitive) == 0 && codec &&
                          (*codec == QLatin1String("h264") || *codec == QLatin1String("hevc") ||
                           *codec == QLatin1String("av1"));
    if (playable) return std::nullopt;
    const QString name = codec ? *codec : info.suffix();
    return QStringLiteral(
               "Saved, but this source only offers a format (%1) that may not play in every player.")
        .arg(name);
}

}  // namespace

// The state one RunAsync call shares between its steps.
struct DownloadJob::Call {
    JobRequest Request;
    EventCallback OnEvent;
    std::stop_token Token;
    // A folder under the jobs folder named by a fresh UUID, so overlapping calls never share one.
    QString Scratch;
    // Set only when an attempt succeeded without cover art; Run turns it into part of the warning.
    bool CoverDropped = false;
    // Once set, every later AttemptOnce sends a signed-in run, including the one after an engine
    // update.
    bool SignedIn = false;

    // Written from the engine's event callback, read after the run.
    mutable std::mutex TitleLock;
    QString Title;

    void Raise(const JobEvent& event) const {
        if (OnEvent) OnEvent(event);
    }

    // Info events replace the remembered title before being passed on; every engine event is
    // forwarded wrapped as JobEvent::Engine.
    void Forward(const RunEvent& event) {
        if (const auto* info = event.As<RunEvent::Info>()) {
            const std::lock_guard lock(TitleLock);
            Title = info->Media.Title;
        }
        Raise(JobEvent{JobEvent::Engine{event}});
    }

    QString CurrentTitle() const {
        const std::lock_guard lock(TitleLock);
        return Title;
    }
};

// Built once on first use and shared by every job made with the default delays.
const DownloadJob::Delays& DownloadJob::DefaultRetryDelays() {
    static const Delays delays{std::chrono::seconds(3), std::chrono::seconds(10)};
    return delays;
}

// Delegates with the real yt-dlp runner and ffprobe probe and the default retry delays.
DownloadJob::DownloadJob(ToolManager& tools, std::optional<QString> dataFolder)
    : DownloadJob(
          tools, DataLayout::Root(dataFolder),
          [](RunRequest request, RunEventCallback onEvent, std::stop_token token) {
              return EngineRunner::RunAsync(std::move(request), std::move(onEvent), std::move(token));
          },
          [](QString file, ToolManager::Paths paths) {
              return FfprobeVideoCodec(std::move(file), std::move(paths));
          }) {}

DownloadJob::DownloadJob(ToolManager& tools, QString dataFolder, EngineCall engine, CodecProbe probeCodec,
                         Delays retryDelays)
    : tools_(tools),
      dataFolder_(std::move(dataFolder)),
      engine_(std::move(engine)),
      probeCodec_(std::move(probeCodec)),
      retryDelays_(std::move(retryDelays)) {}

QCoro::Task<JobResult> DownloadJob::RunAsync(JobRequest request, EventCallback onEvent,
                                             std::stop_token token) const {
    // The destination is checked before any scratch folder exists, so a bad destination fails
    // without downloading anything.
    co_await Delivery::PrepareAsync(request.Destination);

    Call call;
    call.Request = std::move(request);
    call.OnEvent = std::move(onEvent);
    call.Token = std::move(token);
    call.Scratch =
        QDir(DataLayout::Jobs(dataFolder_)).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));

    // Capture keeps either the result or the failure, so the scratch delete below runs in both
    // cases; Take then hands back the result or its failure.
    Captured<JobResult> outcome = co_await Capture(Run(call));
    // On every path, the scratch folder goes with the call; the delete may sleep between tries.
    const auto deleteScratch = [&call] { Files::TryDeleteDirectory(call.Scratch); };
    co_await OffThread(deleteScratch);
    co_return std::move(outcome).Take();
}

QCoro::Task<JobResult> DownloadJob::Run(Call& call) const {
    // The tool paths are read once; every attempt uses these paths unless an engine update
    // replaces them.
    const std::optional<ToolManager::Paths> paths = tools_.GetPaths();
    if (!paths) throw RunException::ToolsNotSetUp();

    std::error_code created;
    // Uses the error_code overload, so a folder that can't be made becomes a DeliveryException
    // carrying the system's message.
    std::filesystem::create_directories(call.Scratch.toStdString(), created);
    if (created)
        throw DeliveryException(
            DeliveryError{DeliveryError::Failed{QString::fromStdString(created.message())}});

    // Follows the tools that produced the file, so the codec probe uses the updated ffmpeg folder
    // after an engine update.
    ToolManager::Paths current = *paths;
    QString file;
    std::optional<RunException> stale;
    try {
        file = co_await AttemptWithSignIn(call, *paths);
    } catch (const RunException& failure) {
        const auto* failed = failure.Error().As<RunError::Failed>();
        // Only a Failed error marked LooksStale leads to an update; anything else, including
        // cancellation, leaves the job unchanged.
        if (!failed || !failed->LooksStale) throw;
        stale.emplace(failure);
    }
    // The retry runs outside the handler because co_await is not allowed inside a catch block.
    if (stale) file = co_await UpdateEngineAndRetry(call, *paths, *stale, current);

    std::optional<QString> warning;
    if (call.Request.Mode == Mode::Video) {
        // Only video files are probed.
        const std::optional<QString> codec = co_await probeCodec_(file, current);
        warning = CodecWarning(file, codec);
    }
    // Joined with one space when both warnings apply.
    if (call.CoverDropped) warning = warning ? *warning + QLatin1Char(' ') + kCoverDropped : kCoverDropped;

    // Checked after the download, so a stop that arrives late still prevents delivery.
    if (call.Token.stop_requested()) throw RunException::Cancelled();
    call.Raise(JobEvent{JobEvent::Delivering{}});
    // Empty when no Info event arrived during the attempts.
    const QString title = call.CurrentTitle();
    const QString delivered = co_await Delivery::DeliverAsync(file, title, call.Request.Destination, false);
    co_return JobResult{delivered, title, warning};
}

QCoro::Task<QString> DownloadJob::UpdateEngineAndRetry(Call& call, const ToolManager::Paths& paths,
                                                       const RunException& stale,
                                                       ToolManager::Paths& current) const {
    call.Raise(JobEvent{JobEvent::UpdatingEngine{}});
    try {
        // Tool failures are ignored here; a cancelled setup becomes the job's cancellation.
        co_await tools_.SetUpAsync(true, nullptr, call.Token);
    } catch (const ToolException&) {
        // The update failing is not the job's failure: the stale error below is.
    } catch (const OperationCanceled&) {
        throw RunException::Cancelled();
    }

    const std::optional<ToolManager::Paths> updated = tools_.GetPaths();
    // When there are no paths after the update, or they match the old ones, running again would
    // repeat the failure, so the original stale error is thrown instead.
    if (!updated || *updated == paths) throw RunException(stale.Error());
    current = *updated;
    // This retry goes through Attempt only, with no transient retries and no sign-in step, but it
    // keeps whatever SignedIn already holds.
    co_return co_await Attempt(call, *updated);
}

QCoro::Task<QString> DownloadJob::AttemptWithSignIn(Call& call, const ToolManager::Paths& paths) const {
    try {
        co_return co_await AttemptWithRetries(call, paths);
    } catch (const RunException& failure) {
        // A bot check is retried only when sign-in cookies are available; any other error passes
        // up unchanged.
        if (!failure.Error().Is<RunError::BotCheck>() || !paths.SignInCookies) throw;
    }
    // Set before the retry so that AttemptOnce builds a signed-in request.
    call.SignedIn = true;
    call.Raise(JobEvent{JobEvent::Retrying{1}});
    try {
        // A single signed-in attempt with no transient retries; errors other than a bot check pass
        // up as they are.
        co_return co_await Attempt(call, paths);
    } catch (const RunException& failure) {
        if (!failure.Error().Is<RunError::BotCheck>()) throw;
    }
    // A second bot check is thrown as a new BotCheck error carrying true.
    throw RunException(RunError{RunError::BotCheck{true}});
}

QCoro::Task<QString> DownloadJob::AttemptWithRetries(Call& call, const ToolManager::Paths& paths) const {
    // With N delays there are up to N + 1 attempts. The defaults give: attempt, 3 s wait, attempt,
    // 10 s wait, attempt. With no delays there is one attempt.
    for (qsizetype i = 0; i < retryDelays_.size(); ++i) {
        try {
            co_return co_await Attempt(call, paths);
        } catch (const RunException& failure) {
            // Non-transient failures end the loop at once.
            if (!failure.Error().IsLikelyTransient()) throw;
        }
        // Retry numbers start at 1 and are raised before each wait.
        call.Raise(JobEvent{JobEvent::Retrying{static_cast<int>(i + 1)}});
        try {
            co_await Delay(retryDelays_[i], call.Token);
        } catch (const OperationCanceled&) {
            // Ends the wait; the check below turns it into the job's cancellation.
        }
        if (call.Token.stop_requested()) throw RunException::Cancelled();
    }
    // The last attempt's failure passes up whatever its kind.
    co_return co_await Attempt(call, paths);
}

QCoro::Task<QString> DownloadJob::Attempt(Call& call, const ToolManager::Paths& paths) const {
    try {
        co_return co_await AttemptOnce(call, paths, true);
    } catch (const RunException& failure) {
        // Only a postprocessing failure leads to one more run without the cover; if that run
        // fails, its error passes up and CoverDropped stays false.
        if (!failure.Error().IsPostprocessingFailure()) throw;
    }
    QString file = co_await AttemptOnce(call, paths, false);
    call.CoverDropped = true;
    co_return file;
}

// The link request is built first; the lookup-file request is a copy with InfoFile added, so both
// runs ask for the same thing.
QCoro::Task<QString> DownloadJob::AttemptOnce(Call& call, const ToolManager::Paths& paths,
                                              bool embedCover) const {
    RunRequest fromLink;
    fromLink.Url = call.Request.Url;
    fromLink.Mode = call.Request.Mode;
    fromLink.BestQuality = call.Request.BestQuality;
    fromLink.WorkDirectory = call.Scratch;
    fromLink.Tools = paths;
    fromLink.EmbedCover = embedCover;
    fromLink.SignedIn = call.SignedIn;

    // Captures the Call by reference; the Call lives on RunAsync's frame for the whole run.
    const RunEventCallback forward = [&call](const RunEvent& event) { call.Forward(event); };
    const std::optional<QString>& infoFile = call.Request.InfoFile;
    // The lookup file is used only when it is still a regular file; otherwise the link is used
    // directly.
    if (infoFile && QFileInfo(*infoFile).isFile()) {
        RunRequest fromFile = fromLink;
        fromFile.InfoFile = *infoFile;
        try {
            co_return co_await engine_(std::move(fromFile), forward, call.Token);
        } catch (const RunException& failure) {
            // An ordinary failure may come from a stale description: the link gets one run.
            if (!failure.Error().Is<RunError::Failed>()) throw;
        }
    }
    co_return co_await engine_(std::move(fromLink), forward, call.Token);
}

// Deletes the jobs folder under the data root; each destination's partial files are then removed
// by Delivery.
void DownloadJob::CleanUpAtLaunch(std::optional<QString> dataFolder, const QList<QString>& destinations) {
    Files::TryDeleteDirectory(DataLayout::Jobs(DataLayout::Root(dataFolder)));
    for (const QString& destination : destinations) Delivery::RemoveStalePartials(destination);
}

QCoro::Task<std::optional<QString>> DownloadJob::FfprobeVideoCodec(QString file, ToolManager::Paths paths) {
    const QString ffprobe = QDir(paths.FfmpegDirectory).filePath(QStringLiteral("ffprobe"));
    // Asks for the codec name of the first video stream only, printed as bare CSV so the output is
    // just the name.
    QStringList arguments{
        QStringLiteral("-v"),  QStringLiteral("error"),         QStringLiteral("-select_streams"),
        QStringLiteral("v:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=codec_name"),
        QStringLiteral("-of"), QStringLiteral("csv=p=0"),       file};
    // A default stop token never requests a stop, so the probe runs to its end.
    const std::stop_token none;
    std::optional<ProcessRunner::Output> output;
    try {
        output = co_await ProcessRunner::RunAsync(ffprobe, arguments, none);
    } catch (const std::system_error&) {
        // A probe that cannot be started; input/output failures derive from it too.
    }
    // A probe that failed to start, exited non-zero or printed only whitespace gives none.
    if (!output || output->Status != 0) co_return std::nullopt;
    const QString text = output->Stdout.trimmed();
    if (text.isEmpty()) co_return std::nullopt;
    co_return text;
}

}  // namespace Vantrel
