// The engine's real pieces wired as the application wires them, driving the real
// yt-dlp, ffmpeg, ffprobe and deno against a media site on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include "core/mode.h"
#include "download/download_history.h"
#include "download/download_job.h"
#include "download/download_queue.h"
#include "download/media_lookup.h"
#include "download/records.h"
#include "download/run_error.h"
#include "support/await.h"
#include "support/process_probe.h"
#include "support/real_tools.h"
#include "support/test_support.h"
#include "tools/tool_manager.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Testing::ReadFile;
using Testing::WaitUntil;
using Testing::WriteFile;
using Item = DownloadQueue::Item;
using State = DownloadQueue::ItemState;

namespace {

// Builds one line per tool as "id origin [directory]". A fetched tool adds its version, a system
// tool adds "system" and any other origin adds "missing". The directory is appended only when the
// status has one. For example, "ffmpeg system /usr/bin" and "bgutil missing", which lets the first
// test compare the whole list at once.
QStringList StatusLines(const QList<ToolManager::ToolStatus>& statuses) {
    QStringList lines;
    for (const ToolManager::ToolStatus& status : statuses) {
        QString line = status.Id;
        if (const auto* fetched = status.Origin.As<ToolManager::Origin::Fetched>())
            line += " fetched " + fetched->Version;
        else if (status.Origin.Is<ToolManager::Origin::System>())
            line += " system";
        else
            line += " missing";
        if (status.Directory) line += " " + *status.Directory;
        lines << line;
    }
    return lines;
}

// A descendant's pid and its command line as read from /proc; Pid 0 means no process was set.
struct Process {
    qint64 Pid = 0;
    QString CommandLine;
};

// Live (not zombie) descendants of this process. The test makes itself the
// reaper of orphans, so a grandchild whose parent was killed still counts.
QList<Process> LiveDescendants() {
    QList<Process> found;
    for (const qint64 pid : Testing::LiveDescendants(::getpid())) {
        QByteArray line = ReadFile(QString("/proc/%1/cmdline").arg(pid));
        // Arguments in /proc/<pid>/cmdline are separated and ended by NUL bytes. Turning them into
        // spaces and trimming gives one searchable line, so EngineProcessesMentioning can find a
        // URL anywhere in it.
        line.replace('\0', ' ');
        found.append({pid, QString::fromUtf8(line).trimmed()});
    }
    return found;
}

// Everything but the media site and forks of this program that run no other
// program (the engine's guard that kills its children if the program dies).
QList<Process> EngineProcesses(qint64 sitePid) {
    // The resolved path of this test binary. A descendant whose /proc exe resolves to the same
    // file is a fork of this program, and it is left out of the list.
    const QString self = QFileInfo("/proc/self/exe").symLinkTarget();
    QList<Process> engine;
    for (const Process& process : LiveDescendants())
        if (process.Pid != sitePid &&
            QFileInfo(QString("/proc/%1/exe").arg(process.Pid)).symLinkTarget() != self)
            engine.append(process);
    return engine;
}

// Engine processes whose command line contains at least one of the needles. The break keeps a
// process that names two needles from being listed twice.
QList<Process> EngineProcessesMentioning(qint64 sitePid, const QStringList& needles) {
    QList<Process> found;
    for (const Process& process : EngineProcesses(sitePid))
        for (const QString& needle : needles)
            if (process.CommandLine.contains(needle)) {
                found.append(process);
                break;
            }
    return found;
}

// One "pid command line" line per process, used only in failure messages.
QString Describe(const QList<Process>& processes) {
    QStringList lines;
    for (const Process& process : processes)
        lines << QString::number(process.Pid) + " " + process.CommandLine;
    return lines.join('\n');
}

// A readable name for each queue state. Held carries its reason, Done carries its file and any
// warning, and Failed carries its message. A state matching none of the checks is reported as
// "Cancelled".
QString StateName(const State& state) {
    if (state.Is<State::LookingUp>()) return "LookingUp";
    if (state.Is<State::Ready>()) return "Ready";
    if (state.Is<State::AddingPlaylist>()) return "AddingPlaylist";
    if (state.Is<State::Waiting>()) return "Waiting";
    if (const auto* held = state.As<State::Held>()) return "Held: " + held->Reason;
    if (state.Is<State::Starting>()) return "Starting";
    if (state.Is<State::Downloading>()) return "Downloading";
    if (state.Is<State::Processing>()) return "Processing";
    if (const auto* done = state.As<State::Done>())
        return "Done: " + done->File + " " + done->Warning.value_or("");
    if (const auto* failed = state.As<State::Failed>()) return "Failed: " + failed->Message;
    return "Cancelled";
}

// One line per queue item (URL, a mode tag and the state name), printed when an expectation fails.
QString Describe(const DownloadQueue& queue) {
    QStringList lines;
    for (const Item& item : queue.Items())
        lines << item.Url + (item.Mode == Mode::Audio ? " [audio] " : " [video] ") + StateName(item.State);
    return lines.join('\n');
}

// Searches a fresh Items() snapshot and returns a copy of the matching item. It returns nullopt
// once the queue no longer holds the id, as happens to the list-only page item.
std::optional<Item> Find(const DownloadQueue& queue, const QUuid& id) {
    for (const Item& item : queue.Items())
        if (item.Id == id) return item;
    return std::nullopt;
}

// True only while the item still exists and is in state K; a removed item never counts as being in
// K.
template <typename K>
bool InState(const DownloadQueue& queue, const QUuid& id) {
    const auto item = Find(queue, id);
    return item && item->State.Is<K>();
}

// One thing the user does once the queue shows what it waits for.
struct Step {
    // Shown in the list of steps not taken when the drive times out.
    QString Name;
    // Polled on every pass until it first holds.
    std::function<bool()> Ready;
    // Run exactly once, right after Ready first holds.
    std::function<void()> Act;
    bool Done = false;
};

// Takes each step as soon as it is ready, in any order, until every step is
// taken and `finished` holds. The names of the steps not taken on time.
QStringList Drive(QList<Step>& steps, const std::function<bool()>& finished,
                  std::chrono::milliseconds timeout) {
    // Each poll walks every step in list order, so several steps can act in one pass. A later
    // step's Ready also sees what an earlier Act just did. The wait ends only when all steps are
    // done and `finished` holds, or when the timeout passes.
    WaitUntil(
        [&] {
            bool all = true;
            for (Step& step : steps) {
                if (!step.Done && step.Ready()) {
                    // Marked before Act runs, so a step acts at most once even if Ready keeps
                    // holding afterwards.
                    step.Done = true;
                    step.Act();
                }
                all = all && step.Done;
            }
            return all && finished();
        },
        timeout);
    // The names of the steps whose Ready never held in time, in list order; an empty list means
    // every step was taken.
    QStringList pending;
    for (const Step& step : steps)
        if (!step.Done) pending << step.Name;
    return pending;
}

// The codecs of each file's streams, as ffprobe names them, in stream order.
QStringList Codecs(const QStringList& files) {
    // All probes are started before any is waited on, so they run side by side, and the results
    // still come back in the order of `files`. ffprobe prints one codec per stream line ("csv=p=0"
    // drops the section label), and these are joined with commas, e.g. "h264\naac\n" gives
    // "h264,aac".
    std::vector<std::unique_ptr<QProcess>> probes;
    for (const QString& file : files) {
        probes.push_back(std::make_unique<QProcess>());
        const QStringList arguments = {"-v",      "error", "-show_entries", "stream=codec_name", "-of",
                                       "csv=p=0", file};
        probes.back()->start("/usr/bin/ffprobe", arguments);
    }
    QStringList codecs;
    for (const auto& probe : probes) {
        probe->waitForFinished(20000);
        codecs << QString::fromUtf8(probe->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).join(',');
    }
    return codecs;
}

// Lists every file beneath `folder`, hidden and system ones included, as sorted paths relative to
// `folder` (e.g. "Garden Reel/first.mp4"). Left-over partial or hidden files would therefore break
// the exact comparisons.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Fits MediaLookup's playlist listing to the shape the queue's lister callback takes, passing 1000
// along and keeping only the entries.
QCoro::Task<QList<PlaylistEntry>> ListEntries(const MediaLookup* lookup, QString url, std::stop_token token) {
    const PlaylistListing listing = co_await lookup->ListPlaylistAsync(std::move(url), 1000, token);
    co_return listing.Entries;
}

class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the real tools the whole fixture is skipped rather than failed.
        if (const auto missing = Testing::RealToolsMissing()) GTEST_SKIP() << missing->toStdString();
        // Both tests probe with /usr/bin/ffprobe, and the first expects ffmpeg to be found as the
        // system's in /usr/bin.
        ASSERT_TRUE(QFileInfo::exists("/usr/bin/ffmpeg") && QFileInfo::exists("/usr/bin/ffprobe"))
            << "Debian's ffmpeg package is missing (scripts/setup installs it)";
        // Orphans of killed engine runs come back to this process, where the
        // leftover check sees them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(dir_.isValid());
    }

    // Holds the data folder, the output folders and the site's files, and is removed with them
    // when the test ends.
    QTemporaryDir dir_;
};

TEST_F(EngineEndToEnd, LinksAreLookedUpDownloadedDeliveredAndRemembered) {
    const QString data = dir_.path() + "/data";
    const QString videos = dir_.path() + "/Videos";
    const QString audios = dir_.path() + "/Music";

    // The site's pid is used to keep the server itself out of every engine-process check.
    Testing::MediaSite site(dir_.path() + "/site");
    ASSERT_TRUE(site.Started()) << site.Error().toStdString();

    // As the application builds them, with the limits it passes; only the
    // site gap and the playlist cool-down are shortened to keep the test quick.
    ToolManager tools(data);
    const Testing::RealTools installed = Testing::InstallRealTools(tools);
    DownloadJob job(tools, data);
    MediaLookup lookup(tools, data);
    // Shared with the queue, which records each delivered file in it; the file is read afresh near
    // the end.
    auto history = std::make_shared<DownloadHistory>(data + "/history.json");
    // The callbacks capture `lookup` and `job` by reference. Because `queue` is declared after
    // both, it is destroyed first, so they outlive every run it starts.
    DownloadQueue queue(
        [&lookup](QString url, std::stop_token token) { return lookup.LookUpAsync(std::move(url), token); },
        [&job](JobRequest request, DownloadQueue::EventCallback onEvent, std::stop_token token) {
            return job.RunAsync(std::move(request), std::move(onEvent), token);
        },
        [&lookup](QString url, std::stop_token token) { return ListEntries(&lookup, std::move(url), token); },
        history, 2, 3, std::nullopt, 300ms, 200ms);

    // The tools are found where set-up would have put them; ffmpeg is the system's.
    EXPECT_EQ(
        StatusLines(tools.Status()),
        QStringList(
            {"yt-dlp fetched " + installed.YtDlpVersion + " " + QFileInfo(installed.YtDlp).absolutePath(),
             "ffmpeg system /usr/bin",
             "deno fetched " + installed.DenoVersion + " " + QFileInfo(installed.Deno).absolutePath(),
             "bgutil missing"}));
    // The paths the engine would hand to its runs must match what was installed; no sign-in extras
    // are configured.
    const auto paths = tools.GetPaths();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->YtDlp, installed.YtDlp);
    EXPECT_EQ(paths->Deno, installed.Deno);
    EXPECT_EQ(paths->FfmpegDirectory, "/usr/bin");
    EXPECT_FALSE(paths->PoTokens.has_value());
    EXPECT_FALSE(paths->SignInCookies.has_value());

    // Something already in the audio folder under the MP3's name.
    WriteFile(audios + "/tone.mp3", "kept");

    const QString harbourUrl = site.Url("Harbour%3A%20dawn%3F.mp4");
    const QString dashUrl = site.Url("dash/manifest.mpd");
    const QString mp3Url = site.Url("tone.mp3");
    const QString pageUrl = site.Url("page.html");
    const QString cancelUrl = site.Url("Evening%20tide.mp4");
    // The same file name, served under slow/; it is the download that gets cancelled while it
    // runs.
    const QString slowUrl = site.Url("slow/Evening%20tide.mp4");

    // Added first so that its lookup is among the first to run, which gives the first step a live
    // yt-dlp process to catch.
    const QUuid cancelled = queue.Add(cancelUrl, Mode::Video);
    // The two longest chains first: the MP4 is downloaded, added again and then
    // downloaded as audio; the page is listed and its entries downloaded one by one.
    const QUuid harbour = queue.Add(harbourUrl, Mode::Video);
    const QUuid page = queue.Add(pageUrl, Mode::Video);
    const QUuid dash = queue.Add(dashUrl, Mode::Video);
    const QUuid mp3 = queue.Add(mp3Url, Mode::Audio);
    const QUuid slow = queue.Add(slowUrl, Mode::Video);
    // Adding a link whose item has not finished in the same mode returns the existing id instead
    // of a new item.
    EXPECT_EQ(queue.Add(harbourUrl, Mode::Video), harbour) << "an unfinished link is not added twice";

    // The id of the second harbour add; the step that adds it sets this, and a later step reads
    // it.
    QUuid again;
    // A snapshot of that second item, taken once its lookup is over.
    std::optional<Item> foundSaved;
    std::optional<Item> pageItem;
    QList<Process> cancelledRuns;
    QList<Process> cancelledDownload;
    QList<Step> steps = {
        {"cancel a lookup while yt-dlp runs",
         [&] {
             // Ready only once an engine process names the URL. Those pids are kept so the test
             // can check afterwards that they ended with the cancel.
             cancelledRuns = EngineProcessesMentioning(site.Pid(), {cancelUrl});
             return !cancelledRuns.isEmpty();
         },
         [&] { queue.Cancel(cancelled); }},
        {"download the slow MP4", [&] { return InState<State::Ready>(queue, slow); },
         [&] { queue.Download(slow, false, videos); }},
        {"cancel the slow MP4 while it downloads",
         [&] {
             const auto item = Find(queue, slow);
             if (!item || !item->State.Is<State::Downloading>()) return false;
             // A running job may name the lookup's info file rather than the URL, so both serve as
             // needles; with no info file the URL is simply repeated.
             cancelledDownload =
                 EngineProcessesMentioning(site.Pid(), {slowUrl, item->Summary->InfoFile.value_or(slowUrl)});
             return !cancelledDownload.isEmpty();
         },
         [&] { queue.Cancel(slow); }},
        {"download the MP4 as video", [&] { return InState<State::Ready>(queue, harbour); },
         [&] { queue.Download(harbour, false, videos); }},
        {"download the DASH stream as video", [&] { return InState<State::Ready>(queue, dash); },
         [&] { queue.Download(dash, false, videos); }},
        {"download the MP3 as audio", [&] { return InState<State::Ready>(queue, mp3); },
         [&] { queue.Download(mp3, false, audios); }},
        {"add all of the page's videos", [&] { return InState<State::Ready>(queue, page); },
         [&] {
             // Copied before AddAllFromPlaylist, because the list-only item then leaves the queue
             // (checked further down).
             pageItem = Find(queue, page);
             queue.AddAllFromPlaylist(page);
         }},
        {"download the page's videos",
         [&] {
             int ready = 0;
             for (const Item& item : queue.Items())
                 if (item.IsFromPlaylist && item.State.Is<State::Ready>()) ++ready;
             // The page lists two entries, as its PlaylistInfo{"Garden Reel", 2} records.
             return ready == 2;
         },
         [&] {
             // Iterates a copy, so the changes each Download makes to the queue cannot disturb the
             // loop.
             const QList<Item> items = queue.Items();
             for (const Item& item : items)
                 if (item.IsFromPlaylist) queue.Download(item.Id, false, videos);
         }},
        {"add the saved MP4 again",
         [&] {
             const auto item = Find(queue, harbour);
             // The second add must come only after the first delivery, so that the history already
             // holds the file.
             return item && item->State.Is<State::Done>();
         },
         [&] { again = queue.Add(harbourUrl, Mode::Video); }},
        {"download the saved MP4 as audio",
         [&] {
             const auto item = Find(queue, again);
             // Acts as soon as the lookup is over; by then the history has already marked the item
             // as saved.
             return item && !item->State.Is<State::LookingUp>();
         },
         [&] {
             foundSaved = Find(queue, again);
             // Switching to audio before starting makes the run deliver an .m4a into the audio
             // folder.
             queue.SetMode(Mode::Audio, again);
             queue.Download(again, false, audios);
         }},
    };
    // Vacuously true for an empty queue, which is why Drive also requires every step to be taken.
    const auto allFinished = [&] {
        for (const Item& item : queue.Items())
            if (!item.State.IsFinished()) return false;
        return true;
    };
    const QStringList pending = Drive(steps, allFinished, 600s);  // a hang guard: real tools on a busy machine
    ASSERT_TRUE(pending.isEmpty() && allFinished())
        << "not done: " << pending.join(", ").toStdString() << "\n"
        << Describe(queue).toStdString();

    // The cancelled lookup and download ended with their runs, and the
    // download left nothing in its folder (the folder's listing below).
    EXPECT_TRUE(InState<State::Cancelled>(queue, cancelled)) << Describe(queue).toStdString();
    EXPECT_TRUE(InState<State::Cancelled>(queue, slow)) << Describe(queue).toStdString();
    // Every yt-dlp run caught during the two cancels must be gone by now.
    for (const Process& process : cancelledRuns + cancelledDownload)
        EXPECT_FALSE(Testing::ProcessRuns(process.Pid)) << process.CommandLine.toStdString();

    // Looked up: a single video with its lookup file; the page as a list only.
    const auto harbourItem = Find(queue, harbour);
    ASSERT_TRUE(harbourItem && harbourItem->Summary);
    EXPECT_EQ(harbourItem->Summary->Title, "Harbour: dawn?");
    EXPECT_FALSE(harbourItem->Summary->IsPlaylistOnly);
    EXPECT_FALSE(harbourItem->Summary->Playlist.has_value());
    EXPECT_EQ(harbourItem->Summary->CanonicalUrl, harbourUrl);
    ASSERT_TRUE(harbourItem->Summary->InfoFile.has_value());
    // A single video's lookup is kept as a file under data/lookups.
    EXPECT_EQ(QFileInfo(*harbourItem->Summary->InfoFile).absolutePath(), QDir(data).filePath("lookups"));
    EXPECT_TRUE(QFileInfo::exists(*harbourItem->Summary->InfoFile));

    ASSERT_TRUE(pageItem && pageItem->Summary);
    EXPECT_TRUE(pageItem->Summary->IsPlaylistOnly);
    EXPECT_EQ(pageItem->Summary->Title, "Garden Reel");
    EXPECT_EQ(pageItem->Summary->Playlist, (PlaylistInfo{"Garden Reel", 2}));
    EXPECT_EQ(pageItem->Summary->InfoFile, std::nullopt);
    EXPECT_EQ(Find(queue, page), std::nullopt) << "the list-only item gives way to its entries";

    // Delivered under safe names; the merged DASH stream holds video and audio.
    const QString harbourVideo = videos + "/Harbour- dawn.mp4";
    const QString harbourAudio = audios + "/Harbour- dawn.m4a";
    const QString dashVideo = videos + "/manifest.mp4";
    // The name tone.mp3 was already taken by the file written earlier, so the delivery gets "
    // (2)", and the old file still reads "kept".
    const QString tone = audios + "/tone (2).mp3";
    const QString first = videos + "/Garden Reel/first.mp4";
    const QString second = videos + "/Garden Reel/second.mp4";
    // Returns the file of the item with this URL and mode that actually ran. AlreadySaved items
    // are skipped, so the second harbour add does not count. It also expects no warning, and
    // returns an empty string when there is no such item.
    const auto doneFile = [&](const QString& url, Mode mode) -> QString {
        for (const Item& item : queue.Items())
            if (item.Url == url && item.Mode == mode && !item.AlreadySaved)
                if (const auto* done = item.State.As<State::Done>()) {
                    EXPECT_EQ(done->Warning, std::nullopt) << url.toStdString();
                    return done->File;
                }
        return {};
    };
    EXPECT_EQ(doneFile(harbourUrl, Mode::Video), harbourVideo) << Describe(queue).toStdString();
    EXPECT_EQ(doneFile(harbourUrl, Mode::Audio), harbourAudio);
    EXPECT_EQ(doneFile(dashUrl, Mode::Video), dashVideo);
    EXPECT_EQ(doneFile(mp3Url, Mode::Audio), tone);
    EXPECT_EQ(doneFile(site.Url("first.mp4"), Mode::Video), first);
    EXPECT_EQ(doneFile(site.Url("second.mp4"), Mode::Video), second);

    // Exact listings, which show that the cancelled slow download left no partial file and that no
    // other files were left behind.
    EXPECT_EQ(FilesUnder(videos), QStringList({"Garden Reel/first.mp4", "Garden Reel/second.mp4",
                                               "Harbour- dawn.mp4", "manifest.mp4"}));
    EXPECT_EQ(FilesUnder(audios), QStringList({"Harbour- dawn.m4a", "tone (2).mp3", "tone.mp3"}));
    EXPECT_EQ(ReadFile(audios + "/tone.mp3"), "kept");
    // The results follow the order of the files: the MP4 and the merged DASH stream each have
    // video and audio, while the audio deliveries have one stream each.
    EXPECT_EQ(Codecs({harbourVideo, dashVideo, harbourAudio, tone}),
              QStringList({"h264,aac", "h264,aac", "aac", "mp3"}));

    // The second add found the link saved, with the video's file.
    ASSERT_TRUE(foundSaved.has_value());
    // The second add was answered from the history with the video's file, not by a new download.
    EXPECT_TRUE(foundSaved->AlreadySaved);
    const auto* saved = foundSaved->State.As<State::Done>();
    ASSERT_NE(saved, nullptr) << StateName(foundSaved->State).toStdString();
    EXPECT_EQ(saved->File, harbourVideo);

    // The playlist's entries came from the page, marked as its own.
    int fromPage = 0;
    for (const Item& item : queue.Items())
        if (item.IsFromPlaylist) {
            ++fromPage;
            EXPECT_EQ(item.PlaylistTitle, "Garden Reel");
        }
    EXPECT_EQ(fromPage, 2);

    // The history, read afresh from its file, knows every delivered file.
    const DownloadHistory reread(data + "/history.json");
    EXPECT_EQ(reread.SavedFile({harbourUrl}, Mode::Video), harbourVideo);
    EXPECT_EQ(reread.SavedFile({harbourUrl}, Mode::Audio), harbourAudio);
    EXPECT_EQ(reread.SavedFile({dashUrl}, Mode::Video), dashVideo);
    EXPECT_EQ(reread.SavedFile({mp3Url}, Mode::Audio), tone);
    EXPECT_EQ(reread.SavedFile({site.Url("first.mp4")}, Mode::Video), first);
    EXPECT_EQ(reread.SavedFile({site.Url("second.mp4")}, Mode::Video), second);
    // Cancelled runs leave no record, in either mode.
    EXPECT_EQ(reread.SavedFile({cancelUrl}, Mode::Video), std::nullopt);
    EXPECT_EQ(reread.SavedFile({slowUrl}, Mode::Video), std::nullopt);

    // No scratch folder is left, and no engine process.
    const QStringList scratch =
        QDir(data + "/jobs").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    // Each run's scratch folder under data/jobs is gone; only a "cache" folder may remain.
    EXPECT_TRUE(scratch.isEmpty() || scratch == QStringList{"cache"}) << scratch.join(", ").toStdString();
    // Processes may take a moment to exit after their items finish, so the test waits rather than
    // checking once.
    EXPECT_TRUE(WaitUntil([&] { return EngineProcesses(site.Pid()).isEmpty(); }))
        << Describe(EngineProcesses(site.Pid())).toStdString();
}

TEST_F(EngineEndToEnd, AnHlsStreamWhoseAudioNamesNoCodecDownloadsWithBothSelectors) {
    const QString data = dir_.path() + "/data";
    const QString videos = dir_.path() + "/Videos";
    Testing::MediaSite site(dir_.path() + "/site");
    ASSERT_TRUE(site.Started()) << site.Error().toStdString();
    ToolManager tools(data);
    Testing::InstallRealTools(tools);
    const DownloadJob job(tools, data);
    const MediaLookup lookup(tools, data);
    const QString url = site.Url("hls/master.m3u8");

    // One lookup serves both runs; its info file goes into each request.
    const MediaSummary summary = Testing::Await(lookup.LookUpAsync(url, {}));
    ASSERT_TRUE(summary.InfoFile.has_value());
    QStringList files;
    // The normal selector runs first, then the best one. Both produce the same name, so the second
    // gets the " (2)" suffix.
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best quality" : "normal quality");
        const JobRequest request{url, Mode::Video, best, videos, summary.InfoFile};
        // Progress events are ignored; only the result counts here.
        const DownloadJob::EventCallback quiet = [](const JobEvent&) {};
        try {
            const JobResult result = Testing::Await(job.RunAsync(request, quiet, {}));
            EXPECT_EQ(result.Warning, std::nullopt);
            files << result.File;
        } catch (const RunException& error) {
            ADD_FAILURE() << error.what();
        }
    }
    EXPECT_EQ(files, QStringList({videos + "/master.mp4", videos + "/master (2).mp4"}));
    EXPECT_EQ(Codecs(files), QStringList({"h264,aac", "h264,aac"}));
}

}  // namespace
