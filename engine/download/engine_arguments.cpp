/*
 * Builds the command line for one engine run. It gives fixed flags and tool paths, a per-job
 * folder with "done" and "partial" subfolders, and a cache shared by all jobs. It adds print and
 * progress templates, the format selector for the mode and quality, and ends with either the saved
 * lookup file or the link.
 */
#include "download/engine_arguments.h"

#include <QDir>

#include "core/sign_in.h"
#include "tools/po_token_helper.h"

namespace Vantrel {

namespace {

// cleanPath removes the doubled slash and any "..". For example, "/data/jobs/abc/" with "done"
// gives "/data/jobs/abc/done".
QString Join(const QString& folder, const QString& name) {
    return QDir::cleanPath(folder + '/' + name);
}

}  // namespace

// Each template is a stage, then a marker, then fields separated by "|". Build passes them with
// --print or --progress-template.
const QString EngineArguments::InfoTemplate = QStringLiteral(
    "before_dl:TRVINFO|%(requested_formats.:.filesize)j|%(requested_formats.:.filesize_approx)j|"
    "%(filesize)j|%(filesize_approx)j|%(duration)j|%(title)j");
const QString EngineArguments::FileTemplate = QStringLiteral("after_move:TRVFILE|%(filepath)j");
const QString EngineArguments::ProgressTemplate = QStringLiteral(
    "download:TRV|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
    "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s|%(info.format_id)s");
const QString EngineArguments::ProcessingTemplate =
    QStringLiteral("postprocess:TRVPP|%(progress.status)s|%(progress.postprocessor)s");

// Alternatives are separated by "/" and tried from left to right. Audio prefers mp4a audio, then
// any audio, then the best single file. Best-quality video tries AV1 above 1080 lines, then AVC at
// any height; normal quality tries AVC up to 1080 lines.
QString EngineArguments::FormatSelector(Vantrel::Mode mode, bool best) {
    if (mode == Vantrel::Mode::Audio) return QStringLiteral("ba[acodec^=mp4a]/ba/b");
    const QString head = best ? QStringLiteral(
                                    "bv*[vcodec^=av01][height>1080]+ba[acodec^=mp4a]/"
                                    "bv*[vcodec^=avc1]+ba[acodec^=mp4a]")
                              : QStringLiteral("bv*[vcodec^=avc1][height<=1080]+ba[acodec^=mp4a]");
    // Last, separate video and audio whatever their codecs: HLS lists often
    // name none for an audio rendition, which nothing earlier accepts.
    return head + QStringLiteral("/b[ext=mp4]/b/bv*+ba");
}

// For example, with the work directory "/data/jobs/abc", the cache is "/data/jobs/cache", finished
// files go to ".../abc/done" and partial ones to ".../abc/partial".
QList<QString> EngineArguments::Build(const RunRequest& request) {
    const ToolManager::Paths& paths = request.Tools;
    const QString& work = request.WorkDirectory;
    QList<QString> args;
    args << QStringLiteral("--ignore-config");
    args << PoTokenHelper::Arguments(paths.PoTokens);
    args << QStringLiteral("--no-playlist") << QStringLiteral("--no-mtime") << QStringLiteral("--newline")
         << QStringLiteral("--no-colors");
    args << QStringLiteral("--ffmpeg-location") << paths.FfmpegDirectory;
    args << QStringLiteral("--js-runtimes") << QStringLiteral("deno:") + paths.Deno;
    // Every job's folder sits in "jobs", so all of them share one cache.
    args << QStringLiteral("--cache-dir") << Join(QDir::cleanPath(work + QStringLiteral("/..")), "cache");
    args << QStringLiteral("-P") << QStringLiteral("home:") + Join(work, "done");
    args << QStringLiteral("-P") << QStringLiteral("temp:") + Join(work, "partial");
    // A fixed output name is enough because each job has its own folder.
    args << QStringLiteral("-o") << QStringLiteral("media.%(ext)s");
    args << QStringLiteral("--no-simulate") << QStringLiteral("--progress");
    args << QStringLiteral("--print") << InfoTemplate;
    args << QStringLiteral("--print") << FileTemplate;
    args << QStringLiteral("--progress-template") << ProgressTemplate;
    args << QStringLiteral("--progress-template") << ProcessingTemplate;
    args << QStringLiteral("--embed-metadata");
    if (request.EmbedCover)
        args << QStringLiteral("--embed-thumbnail") << QStringLiteral("--convert-thumbnails")
             << QStringLiteral("jpg");
    args << QStringLiteral("-f") << FormatSelector(request.Mode, request.BestQuality);
    if (request.Mode == Vantrel::Mode::Video) {
        args << QStringLiteral("--merge-output-format") << QStringLiteral("mp4")
             << QStringLiteral("--remux-video") << QStringLiteral("mov>mp4/flv>mp4")
             << QStringLiteral("--embed-chapters");
    } else {
        args << QStringLiteral("-x") << QStringLiteral("--audio-format") << QStringLiteral("mp3>mp3/m4a");
    }
    // Sign-in cookies are passed only when the request asks for sign-in and a cookie file path
    // exists.
    if (request.SignedIn && paths.SignInCookies) args << SignIn::Arguments(*paths.SignInCookies);
    // From a lookup file the link is not needed; "--" keeps a link from reading as an option.
    if (request.InfoFile) {
        args << QStringLiteral("--load-info-json") << *request.InfoFile;
    } else {
        args << QStringLiteral("--") << request.Url;
    }
    return args;
}

}  // namespace Vantrel
