#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include <QCoroTask>
#include <QList>
#include <QString>

#include "download/records.h"
#include "download/run_error.h"
#include "download/run_request.h"
#include "tools/tool_manager.h"

namespace Vantrel {

// Turns one JobRequest into a file in the destination folder: checks the
// folder, runs yt-dlp in a scratch folder through a ladder of fallbacks
// (lookup file then link, cover art then none, transient retries, one
// signed-in retry, one engine update), probes the codec of a video and
// delivers the file.
//
// Holds no mutable state of its own, so RunAsync calls may overlap. Every
// failure leaves as RunException or DeliveryException; cancellation leaves as
// RunException with RunError::Cancelled (or, from an injected engine call, as
// whatever that call throws for it).
class DownloadJob {
public:
    using EventCallback = std::function<void(const JobEvent&)>;
    using RunEventCallback = std::function<void(const RunEvent&)>;
    // One yt-dlp download run; returns the path of the file it produced.
    using EngineCall = std::function<QCoro::Task<QString>(RunRequest, RunEventCallback, std::stop_token)>;
    // The codec name of a file's first video stream, or none.
    using CodecProbe = std::function<QCoro::Task<std::optional<QString>>(QString, ToolManager::Paths)>;
    // One wait per transient retry: the number of waits is the number of retries.
    using Delays = QList<std::chrono::milliseconds>;

    // 3 s, then 10 s.
    static const Delays& DefaultRetryDelays();

    // dataFolder none means Engine::DataFolder(); runs the real yt-dlp and ffprobe.
    // The tool manager must outlive the job.
    explicit DownloadJob(ToolManager& tools, std::optional<QString> dataFolder = std::nullopt);
    DownloadJob(ToolManager& tools, QString dataFolder, EngineCall engine, CodecProbe probeCodec,
                Delays retryDelays = DefaultRetryDelays());

    // Events arrive on the thread that runs the job or reads the engine's output.
    QCoro::Task<JobResult> RunAsync(JobRequest request, EventCallback onEvent, std::stop_token token) const;

    const Delays& RetryDelays() const { return retryDelays_; }

    // Removes what interrupted jobs left: the whole jobs folder (scratch folders
    // and the download cache) and the hidden partial files in each destination.
    // Blocks (deletes retry briefly): call it from a thread-pool thread.
    static void CleanUpAtLaunch(std::optional<QString> dataFolder, const QList<QString>& destinations);

    // Runs ffprobe from the paths' ffmpeg folder; none when it fails, cannot
    // be started or prints nothing.
    static QCoro::Task<std::optional<QString>> FfprobeVideoCodec(QString file, ToolManager::Paths paths);

private:
    struct Call;

    QCoro::Task<JobResult> Run(Call& call) const;
    QCoro::Task<QString> AttemptWithSignIn(Call& call, const ToolManager::Paths& paths) const;
    QCoro::Task<QString> AttemptWithRetries(Call& call, const ToolManager::Paths& paths) const;
    QCoro::Task<QString> Attempt(Call& call, const ToolManager::Paths& paths) const;
    QCoro::Task<QString> AttemptOnce(Call& call, const ToolManager::Paths& paths, bool embedCover) const;
    QCoro::Task<QString> UpdateEngineAndRetry(Call& call, const ToolManager::Paths& paths,
                                              const RunException& stale, ToolManager::Paths& current) const;

    ToolManager& tools_;
    QString dataFolder_;
    EngineCall engine_;
    CodecProbe probeCodec_;
    Delays retryDelays_;
};

}  // namespace Vantrel
