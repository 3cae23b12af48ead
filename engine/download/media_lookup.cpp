/*
 * Looks up a link with yt-dlp before any download. One run dumps the first item's JSON
 * description, which is saved to a lookup file, and three further runs load that file to print
 * size markers for the video, best-quality video and audio formats; meanwhile a flat listing run
 * checks whether the link is a playlist. Every run goes through EngineRunner::RunProcessAsync with
 * a line callback that collects markers or ERROR lines under a mutex, and the description and
 * listing runs are retried once with sign-in cookies after a bot check. Marker lines are cut at
 * "|" and their JSON-encoded fields decoded into a MediaSummary or PlaylistListing.
 */
#include "download/media_lookup.h"

#include <exception>
#include <mutex>
#include <utility>

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUuid>

#include "core/captured.h"
#include "core/data_layout.h"
#include "core/engine_json.h"
#include "core/files.h"
#include "core/off_thread.h"
#include "core/sign_in.h"
#include "core/spawned_process.h"
#include "download/engine_arguments.h"
#include "download/engine_runner.h"
#include "download/output_parser.h"
#include "download/run_error.h"
#include "tools/po_token_helper.h"
#include "tools/tool_manager.h"

namespace Vantrel {

// Eight fields at indices 0 to 7: marker, four size candidates, duration, thumbnail, title. The
// title is last so Cut leaves any "|" in it intact.
const QString MediaLookup::SizeTemplate = QStringLiteral(
    "TRVSIZE|%(requested_formats.:.filesize)j|%(requested_formats.:.filesize_approx)j|%(filesize)j|"
    "%(filesize_approx)j|%(duration)j|%(thumbnail)j|%(title)j");
// Seven fields at indices 0 to 6: marker, duration, entry link, thumbnail, playlist count,
// playlist title, entry title; the title is last for the same reason as above.
const QString MediaLookup::ListingTemplate = QStringLiteral(
    "TRVITEM|%(duration)j|%(url,webpage_url)j|%(thumbnails.-1.url,thumbnail)j|%(playlist_count)j|"
    "%(playlist_title,playlist)j|%(title)j");

namespace {

// The failure text used when the description says playlist but the listing yields no playlist
// info.
const QString EmptyList = QStringLiteral("This link is a list with nothing in it that can be saved.");

// Cuts at "|" into at most count parts, so the last part keeps any "|" inside it.
QList<QString> Cut(const QString& line, int count) {
    // Example: Cut("A|B|C", 2) gives "A" and "B|C". With fewer bars than count - 1 the list is
    // shorter, which callers reject by checking its size.
    QList<QString> parts;
    qsizetype start = 0;
    while (parts.size() < count - 1) {
        const qsizetype bar = line.indexOf(u'|', start);
        if (bar < 0) break;
        parts.append(line.mid(start, bar - start));
        start = bar + 1;
    }
    parts.append(line.mid(start));
    return parts;
}

// Strict parsing; invalid or relative links become absent rather than partial URLs.
std::optional<QUrl> AbsoluteUri(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    return url;
}

// Empty without sign-in cookies, so argumentsWith then yields the same command line as a plain
// run.
QList<QString> CookieArguments(const ToolManager::Paths& paths) {
    QList<QString> args;
    if (paths.SignInCookies) args << SignIn::Arguments(*paths.SignInCookies);
    return args;
}

struct Description {
    int ExitCode = 0;
    QString Output;
    QList<QString> ErrorLines;

    // An empty stdout counts as failure even when the exit code is 0, since Save has nothing to
    // parse.
    bool Failed() const { return ExitCode != 0 || Output.isEmpty(); }
};

// The description run: stdout is the JSON, "ERROR:" lines of stderr explain a failure.
QCoro::Task<Description> Describe(ToolManager::Paths paths, QList<QString> args, std::stop_token token) {
    struct Gathered {
        std::mutex Lock;
        QString Output;
        QList<QString> ErrorLines;
    } gathered;
    // Stdout lines are joined without separators into one JSON text; stderr lines other than
    // "ERROR:" lines are dropped.
    SpawnedProcess::LineCallback onLine = [&gathered](SpawnedProcess::Stream stream, const QString& line) {
        std::lock_guard guard(gathered.Lock);
        if (stream == SpawnedProcess::Stream::Stdout)
            gathered.Output += line;
        else if (line.startsWith(QLatin1String("ERROR:")))
            gathered.ErrorLines.append(line);
    };
    std::optional<EngineRunner::Environment> environment = EngineRunner::EnvironmentFor(paths);
    const int exitCode = co_await EngineRunner::RunProcessAsync(paths.YtDlp, std::move(args), onLine, token,
                                                                std::move(environment));
    // The callbacks write under this lock, so the gathered text is taken under it too.
    std::lock_guard guard(gathered.Lock);
    co_return Description{exitCode, std::move(gathered.Output), std::move(gathered.ErrorLines)};
}

// One size probe; it never fails the lookup.
QCoro::Task<MediaLookup::SizeProbe> ProbeSize(ToolManager::Paths paths, QList<QString> args,
                                              std::stop_token token) {
    struct Kept {
        std::mutex Lock;
        QString Line;
    } kept;
    SpawnedProcess::LineCallback onLine = [&kept](SpawnedProcess::Stream, const QString& line) {
        // Later marker lines replace earlier ones, so only the last TRVSIZE line counts.
        if (!line.startsWith(QLatin1String("TRVSIZE|"))) return;
        std::lock_guard guard(kept.Lock);
        kept.Line = line;
    };
    std::optional<EngineRunner::Environment> environment = EngineRunner::EnvironmentFor(paths);
    // RunException, Cancelled included, is swallowed here; LookUpAsync checks the token itself
    // after all probes end.
    try {
        co_await EngineRunner::RunProcessAsync(paths.YtDlp, std::move(args), onLine, token,
                                               std::move(environment));
    } catch (const RunException&) {
        // A probe that cannot run leaves its size absent.
    }
    std::lock_guard guard(kept.Lock);
    // An empty line gives a probe with no bytes and no parts, which Summarize skips.
    co_return MediaLookup::ReadSizeLine(kept.Line);
}

struct Listing {
    int ExitCode = 0;
    QList<QString> MarkerLines;
    QList<QString> ErrorLines;
    bool ListUnavailable = false;

    // A nonzero exit after at least one marker still counts as a success, so partial listings are
    // kept.
    bool Failed() const { return ExitCode != 0 && MarkerLines.isEmpty(); }
};

QCoro::Task<Listing> List(ToolManager::Paths paths, QList<QString> args, std::stop_token token) {
    struct Gathered {
        std::mutex Lock;
        Listing Result;
    } gathered;
    SpawnedProcess::LineCallback onLine = [&gathered](SpawnedProcess::Stream, const QString& line) {
        std::lock_guard guard(gathered.Lock);
        if (line.startsWith(QLatin1String("TRVITEM|")))
            gathered.Result.MarkerLines.append(line);
        else if (line.startsWith(QLatin1String("ERROR:")))
            gathered.Result.ErrorLines.append(line);
        else if (line.startsWith(QLatin1String("WARNING:")) &&
                 line.contains(QLatin1String("unable to recognize playlist"), Qt::CaseInsensitive))
            gathered.Result.ListUnavailable = true;
    };
    std::optional<EngineRunner::Environment> environment = EngineRunner::EnvironmentFor(paths);
    const int exitCode = co_await EngineRunner::RunProcessAsync(paths.YtDlp, std::move(args), onLine, token,
                                                                std::move(environment));
    std::lock_guard guard(gathered.Lock);
    Listing result = std::move(gathered.Result);
    result.ExitCode = exitCode;
    co_return result;
}

// Runs the description or the listing and, when a bot check stopped it and sign-in cookies exist,
// once more signed in; a run that still fails ends in its RunException. argumentsWith builds the
// command line around the extra arguments it is given.
template <typename Result, typename Arguments>
QCoro::Task<Result> RunWithSignInRetry(QCoro::Task<Result> (*run)(ToolManager::Paths, QList<QString>,
                                                                  std::stop_token),
                                       ToolManager::Paths paths, const Arguments& argumentsWith,
                                       std::stop_token token) {
    const QList<QString> plain;
    // The first attempt always runs without cookies.
    QList<QString> args = argumentsWith(plain);
    Result result = co_await run(paths, std::move(args), token);
    if (!result.Failed()) co_return result;
    RunError error = RunError::Interpret(result.ErrorLines, result.ExitCode);
    // Only a bot check triggers the retry, and only when cookies are present; any other failure is
    // thrown at once.
    if (error.Is<RunError::BotCheck>() && paths.SignInCookies) {
        QList<QString> signedArgs = argumentsWith(CookieArguments(paths));
        result = co_await run(paths, std::move(signedArgs), token);
        if (!result.Failed()) co_return result;
        error = RunError::Interpret(result.ErrorLines, result.ExitCode);
        // A bot check on the signed-in retry is replaced by BotCheck{true} instead of whatever
        // Interpret built.
        if (error.Is<RunError::BotCheck>()) error = RunError{RunError::BotCheck{true}};
    }
    throw RunException(error);
}

// What the description says of itself, and where it was saved.
struct Saved {
    std::optional<QString> Type;
    std::optional<QString> CanonicalUrl;
    QString File;
    std::optional<QString> WriteError;
};

// Parses the description and, unless it is a playlist, writes the lookup file.
// Runs on a pool thread: descriptions run to megabytes.
Saved Save(const QString& output, const QString& folder) {
    Saved saved;
    // Any JSON error leaves Type and CanonicalUrl absent, so the text is treated as a single item
    // and still written.
    try {
        const EngineJson::Json root = EngineJson::Parse(output);
        if (root.is_object()) {
            if (auto type = root.find("_type"); type != root.end() && type->is_string())
                saved.Type = QString::fromStdString(type->get<std::string>());
            if (auto page = root.find("webpage_url"); page != root.end() && page->is_string())
                saved.CanonicalUrl = QString::fromStdString(page->get<std::string>());
        }
    } catch (const EngineJson::JsonError&) {
        // Not JSON: a single item that the size probes will find nothing in.
    } catch (const nlohmann::json::exception&) {
    }
    // Playlists return with an empty File and no write; LookUpAsync takes the playlist branch
    // before it reads File.
    if (saved.Type == QLatin1String("playlist")) return saved;

    if (!QDir().mkpath(folder)) {
        saved.WriteError =
            QStringLiteral("the folder %1 can't be created").arg(QDir::toNativeSeparators(folder));
        return saved;
    }
    // A fresh UUID name per lookup, and NewOnly makes the open fail rather than overwrite an
    // existing file.
    saved.File = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + ".json");
    QFile file(saved.File);
    const QByteArray bytes = output.toUtf8();
    // A short write or failed flush is an error as well, not only a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() ||
        !file.flush())
        saved.WriteError = file.errorString();
    return saved;
}

}  // namespace

MediaLookup::MediaLookup(ToolManager& tools, std::optional<QString> root)
    : tools_(tools), root_(DataLayout::Root(root)) {}

MediaLookup::SizeProbe MediaLookup::ReadSizeLine(const QString& line) {
    if (!line.startsWith(QLatin1String("TRVSIZE|"))) return {};
    // Eight parts are required; fields 1 to 4 become the expected byte count, and all parts are
    // kept for Summarize.
    QList<QString> parts = Cut(line, 8);
    if (parts.size() != 8) return {};
    const std::optional<std::int64_t> bytes =
        OutputParser::ExpectedBytes(parts[1], parts[2], parts[3], parts[4]);
    return SizeProbe{bytes, std::move(parts)};
}

// Lines without a decodable link are skipped entirely, including for playlist info.
PlaylistListing MediaLookup::ReadListing(const QList<QString>& markerLines, bool listUnavailable) {
    std::optional<PlaylistInfo> info;
    QList<PlaylistEntry> entries;
    for (const QString& line : markerLines) {
        const QList<QString> parts = Cut(line, 7);
        if (parts.size() != 7) continue;
        const std::optional<QString> url = EngineJson::Decode<QString>(parts[2]);
        if (!url) continue;
        // Info comes from the first kept line whose playlist count is 2 or more; a count of 1 is
        // not treated as a playlist. A missing playlist title becomes "Playlist".
        if (!info) {
            const std::optional<std::int32_t> count = EngineJson::DecodeInt(parts[4]);
            if (count && *count >= 2)
                info = PlaylistInfo{
                    EngineJson::Decode<QString>(parts[5]).value_or(QStringLiteral("Playlist")), *count};
        }
        // A missing entry title falls back to the entry's link.
        const QString title = EngineJson::Decode<QString>(parts[6]).value_or(*url);
        const std::optional<double> duration = EngineJson::DecodeNumber(parts[1]);
        // Deleted and private entries come as "[Deleted video]" without a duration.
        if (!duration && title.startsWith(u'[') && title.endsWith(u']')) continue;
        entries.append(
            PlaylistEntry{*url, title, duration, AbsoluteUri(EngineJson::Decode<QString>(parts[3]))});
    }
    // Without playlist info, any collected entries are discarded and only the unavailable flag is
    // passed on.
    if (info) return PlaylistListing{info, entries, false};
    return PlaylistListing{std::nullopt, {}, listUnavailable};
}

MediaSummary MediaLookup::Summarize(const QString& url, const QString& infoFile,
                                    const std::optional<QString>& canonicalUrl,
                                    const std::optional<PlaylistListing>& probe, const SizeProbe& video,
                                    const SizeProbe& bestVideo, const SizeProbe& audio) {
    MediaSummary summary;
    summary.Title = url;
    // Title, duration and thumbnail come from the first probe with parts, in the order video,
    // audio, best; if the video probe failed but audio succeeded, the audio line supplies them.
    for (const SizeProbe* sized : {&video, &audio, &bestVideo}) {
        if (sized->Parts.isEmpty()) continue;
        summary.Title = EngineJson::Decode<QString>(sized->Parts[7]).value_or(url);
        summary.Duration = EngineJson::DecodeNumber(sized->Parts[5]);
        summary.Thumbnail = AbsoluteUri(EngineJson::Decode<QString>(sized->Parts[6]));
        break;
    }
    summary.VideoBytes = video.Bytes;
    summary.BestQualityVideoBytes = bestVideo.Bytes;
    summary.AudioBytes = audio.Bytes;
    summary.InfoFile = infoFile;
    if (probe) summary.Playlist = probe->Info;
    summary.IsPlaylistOnly = false;
    summary.CanonicalUrl = canonicalUrl;
    // True only when the listing ran and saw the unrecognized-playlist warning.
    summary.PlaylistUnavailable = probe && probe->ListUnavailable;
    return summary;
}

QCoro::Task<MediaSummary> MediaLookup::LookUpAsync(QString url, std::stop_token token) const {
    const std::optional<ToolManager::Paths> found = tools_.GetPaths();
    if (!found) throw RunException::ToolsNotSetUp();
    const ToolManager::Paths paths = *found;
    const QString cache = DataLayout::Cache(root_);

    // Shared by the description and size runs; --no-playlist and --no-warnings apply to both.
    QList<QString> base;
    base << QStringLiteral("--ignore-config");
    base << PoTokenHelper::Arguments(paths.PoTokens);
    base << QStringLiteral("--no-playlist") << QStringLiteral("--no-warnings")
         << QStringLiteral("--js-runtimes") << QStringLiteral("deno:") + paths.Deno
         << QStringLiteral("--cache-dir") << cache;
    // extra is either empty or the cookie arguments; "--" keeps the link from being read as an
    // option.
    const auto describeArgs = [&base, &url](const QList<QString>& extra) {
        QList<QString> args = base;
        args << extra << QStringLiteral("--playlist-items") << QStringLiteral("1") << QStringLiteral("-J")
             << QStringLiteral("--") << url;
        return args;
    };

    // The playlist probe runs beside everything below; it ends on its own when
    // the token is cancelled, and it is awaited on every path, so nothing of
    // it outlives the lookup.
    QCoro::Task<std::optional<PlaylistListing>> probe = TryListing(url, token);

    Captured<Description> described =
        co_await Capture(RunWithSignInRetry(Describe, paths, describeArgs, token));
    // The probe is still awaited before the failure is rethrown, and its result or error is
    // discarded.
    if (described.Error) {
        // The lookup's own failure is the one to report.
        co_await Capture(std::move(probe));
        // Take rethrows the captured exception here, so control never reaches the next line on
        // failure.
        std::move(described).Take();
    }
    const Description description = std::move(*described.Value);

    const QString folder = DataLayout::Lookups(root_);
    const auto save = [&description, &folder] { return Save(description.Output, folder); };
    // Parsing and writing run on a pool thread; description and folder are captured by reference
    // and outlive the await.
    const Saved saved = co_await OffThread(save);

    if (saved.Type == QLatin1String("playlist")) {
        const std::optional<PlaylistListing> listing = co_await std::move(probe);
        // TryListing turns cancellation into an absent listing, so the token is checked here to
        // report Cancelled instead of EmptyList.
        if (token.stop_requested()) throw RunException::Cancelled();
        if (!listing || !listing->Info) throw RunException(RunError{RunError::Failed{EmptyList, false}});
        MediaSummary summary;
        summary.Title = listing->Info->Title;
        summary.Playlist = listing->Info;
        summary.IsPlaylistOnly = true;
        co_return summary;
    }
    if (saved.WriteError) {
        // Awaited before throwing so the listing run does not outlive the lookup.
        co_await std::move(probe);
        throw RunException(RunError{RunError::Launch{*saved.WriteError}});
    }

    // Each probe loads the saved description instead of fetching the link again, changing only the
    // format selector.
    const auto sizeArgs = [&base, &saved](Mode mode, bool best) {
        QList<QString> args = base;
        args << QStringLiteral("--load-info-json") << saved.File << QStringLiteral("-f")
             << EngineArguments::FormatSelector(mode, best) << QStringLiteral("--print") << SizeTemplate;
        return args;
    };
    // The three probes run together; each task starts as it is made.
    QList<QString> videoArgs = sizeArgs(Mode::Video, false);
    QList<QString> bestArgs = sizeArgs(Mode::Video, true);
    QList<QString> audioArgs = sizeArgs(Mode::Audio, false);
    QCoro::Task<SizeProbe> videoProbe = ProbeSize(paths, std::move(videoArgs), token);
    QCoro::Task<SizeProbe> bestProbe = ProbeSize(paths, std::move(bestArgs), token);
    QCoro::Task<SizeProbe> audioProbe = ProbeSize(paths, std::move(audioArgs), token);
    // The probes are awaited in order, but all three are already running, so the waits overlap.
    const SizeProbe video = co_await std::move(videoProbe);
    const SizeProbe best = co_await std::move(bestProbe);
    const SizeProbe audio = co_await std::move(audioProbe);
    const std::optional<PlaylistListing> listing = co_await std::move(probe);

    // A cancelled lookup deletes its saved description before reporting Cancelled; on success the
    // file is handed to the summary.
    if (token.stop_requested()) {
        Files::TryDeleteFile(saved.File);
        throw RunException::Cancelled();
    }
    co_return Summarize(url, saved.File, saved.CanonicalUrl, listing, video, best, audio);
}

QCoro::Task<PlaylistListing> MediaLookup::ListPlaylistAsync(QString url, int limit,
                                                            std::stop_token token) const {
    const std::optional<ToolManager::Paths> found = tools_.GetPaths();
    if (!found) throw RunException::ToolsNotSetUp();
    const ToolManager::Paths paths = *found;
    const QString cache = DataLayout::Cache(root_);
    // limit goes to --playlist-end, so at most that many entries are printed; cookie arguments,
    // when given, come right after the token-helper arguments.
    const auto listArgs = [&](const QList<QString>& extra) {
        QList<QString> args;
        args << QStringLiteral("--ignore-config");
        args << PoTokenHelper::Arguments(paths.PoTokens);
        args << extra << QStringLiteral("--js-runtimes") << QStringLiteral("deno:") + paths.Deno
             << QStringLiteral("--cache-dir") << cache << QStringLiteral("--flat-playlist")
             << QStringLiteral("--yes-playlist") << QStringLiteral("--playlist-end") << QString::number(limit)
             << QStringLiteral("--print") << ListingTemplate << QStringLiteral("--") << url;
        return args;
    };

    // Any failure left after the retry is thrown from here; a successful run is parsed even when
    // it printed no markers.
    const Listing run = co_await RunWithSignInRetry(List, paths, listArgs, token);
    co_return ReadListing(run.MarkerLines, run.ListUnavailable);
}

QCoro::Task<std::optional<PlaylistListing>> MediaLookup::TryListing(QString url,
                                                                    std::stop_token token) const {
    try {
        // A limit of 1 is enough here, since ReadListing takes the playlist info from the first
        // marker line's playlist count.
        co_return co_await ListPlaylistAsync(std::move(url), 1, std::move(token));
    } catch (const RunException&) {
        co_return std::nullopt;
    }
}

}  // namespace Vantrel
