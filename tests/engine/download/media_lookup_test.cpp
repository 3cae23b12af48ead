/*
 * Drives MediaLookup against the scripted yt-dlp double, installed in a throwaway data root. World
 * builds that root, hands the double its runs and reads back the argument lists, environment and
 * process ids it recorded; Running lets a test cancel a lookup midway. The first group checks the
 * static parsers ReadSizeLine, Summarize and ReadListing on literal marker lines. The rest check
 * LookUpAsync, which here starts a playlist probe, a description run and three size probes, and
 * ListPlaylistAsync, covering failures, the signed-in retry after a bot check, cancellation and
 * overlapping runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "download/engine_arguments.h"
#include "download/media_lookup.h"
#include "download/run_error.h"
#include "support/engine_double.h"
#include "support/process_probe.h"
#include "support/test_support.h"
#include "tools/tool_manager.h"
#include "tools/tool_source.h"

using namespace Vantrel;
using namespace Vantrel::Testing;
using namespace std::chrono_literals;

namespace {

// The link every lookup uses. It is the last argument of every description and listing run and the
// title a summary falls back to.
const QString Link = "https://media.example/watch?v=abc";

// A data root with yt-dlp (the double), ffmpeg and deno installed as the tool
// manager expects them, and the lookup built on it.
class World {
public:
    // The state file and tool folders must exist before ToolManager is built, which is why tools_
    // and lookup_ are optionals filled in last. The empty placeholder is removed before copying
    // the double because QFile::copy does not overwrite an existing file. Being declared after
    // dir_, both optionals are destroyed before the temporary folder is deleted.
    World() {
        root_ = dir_.path();
        WriteFile(
            root_ + "/tools/state.json",
            R"({"versions":{"yt-dlp":"2025.01.01","ffmpeg":"n8.0-1","deno":"2.1.0"},"lastUpdateCheck":null})");
        Install(ToolSource::Ffmpeg(), "n8.0-1");
        Install(ToolSource::Deno(), "2.1.0");
        Install(ToolSource::YtDlp(), "2025.01.01");
        engine_ = root_ + "/tools/yt-dlp/2025.01.01/" + ToolSource::YtDlp().Executables.first();
        deno_ = root_ + "/tools/deno/2.1.0/" + ToolSource::Deno().Executables.first();
        QFile::remove(engine_);
        QFile::copy(FixturesDir() + "/yt-dlp-double", engine_);
        // Owner-only permissions with the execute bit; LaunchFailures clears the bit to make the
        // start fail.
        MakeExecutable(true);
        tools_.emplace(root_, QStringList());
        lookup_.emplace(*tools_, root_);
    }

    // Puts every executable of the tool into its version folder.
    void Install(const ToolSource& source, const QString& version) const {
        for (const QString& executable : source.Executables)
            WriteFile(root_ + "/tools/" + source.Id + "/" + version + "/" + executable, "");
    }
    // Rewrites the state file to include a bgutil version and installs that tool's files.
    // TokenProviderArgumentsAndEnvironmentReachEveryRun expects its plugin and server folders in
    // every run.
    void InstallTokenProvider() const {
        WriteFile(root_ + "/tools/state.json",
                  R"({"versions":{"yt-dlp":"2025.01.01","ffmpeg":"n8.0-1","deno":"2.1.0","bgutil":"1.2.2"},)"
                  R"("lastUpdateCheck":null})");
        Install(ToolSource::PoTokens(), "1.2.2");
    }

    void Scenario(const QJsonArray& runs) const { WriteScenario(engine_, QJsonObject{{"runs", runs}}); }
    // A cookie file holding only the header is enough for the lookup to retry with --cookies after
    // a bot check. FailuresAndTheSignedInRetry additionally writes an off marker that keeps the
    // file unused.
    void SignIn() const { WriteFile(Cookies(), "# Netscape HTTP Cookie File\n"); }
    void MakeExecutable(bool executable) const {
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable) permissions |= QFile::ExeOwner;
        QFile(engine_).setPermissions(permissions);
    }

    // The arguments of every call the double saw, in order.
    QList<QList<QString>> Calls() const {
        QList<QList<QString>> calls;
        for (const QJsonObject& call : CallRecords()) {
            QList<QString> argv;
            for (const auto& arg : call["argv"].toArray()) argv.append(arg.toString());
            calls.append(argv);
        }
        return calls;
    }
    // The match is a substring test, and the break records each call once even when several of its
    // arguments contain the match.
    QList<QList<QString>> CallsWith(const QString& match) const {
        QList<QList<QString>> found;
        for (const auto& argv : Calls())
            for (const QString& arg : argv)
                if (arg.contains(match)) {
                    found.append(argv);
                    break;
                }
        return found;
    }
    QList<QJsonObject> CallRecords() const { return EngineCalls(engine_); }
    // Process ids as the double recorded them, used to check that every started process has ended.
    QList<qint64> Pids() const {
        QList<qint64> pids;
        for (const QJsonObject& call : CallRecords()) pids.append(call["pid"].toInteger());
        return pids;
    }

    // Hidden and system entries are listed too, so no leftover file in the lookups folder escapes
    // the emptiness checks.
    QList<QString> LookupFiles() const {
        return QDir(root_ + "/lookups").entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // The argument prefix shared by the description run and the three size probes.
    QList<QString> Base() const {
        return {"--ignore-config", "--no-plugin-dirs", "--no-playlist", "--no-warnings",
                "--js-runtimes",   "deno:" + deno_,    "--cache-dir",   root_ + "/cache"};
    }
    // Cookies, when used, follow the cache folder. --playlist-items 1 with -J asks for the first
    // item's JSON, and -- keeps the link from being read as an option.
    QList<QString> DescribeArguments(bool signedIn) const {
        QList<QString> args = Base();
        if (signedIn) args << "--cookies" << Cookies();
        args << "--playlist-items"
             << "1"
             << "-J"
             << "--" << Link;
        return args;
    }
    // Unlike Base, the listing run omits --no-playlist and --no-warnings and puts the cookies
    // right after the first two arguments. The playlist probe test expects a warning line from
    // this run to set PlaylistUnavailable.
    QList<QString> ListArguments(int limit, bool signedIn) const {
        QList<QString> args = {"--ignore-config", "--no-plugin-dirs"};
        if (signedIn) args << "--cookies" << Cookies();
        args << "--js-runtimes"
             << "deno:" + deno_ << "--cache-dir" << root_ + "/cache"
             << "--flat-playlist"
             << "--yes-playlist"
             << "--playlist-end" << QString::number(limit) << "--print" << MediaLookup::ListingTemplate
             << "--" << Link;
        return args;
    }

    const MediaLookup& Lookup() const { return *lookup_; }
    QString Root() const { return root_; }
    QString Folder() const { return QFileInfo(engine_).path(); }
    QStringList TimedOutWaits() const { return EngineTimedOutWaits(engine_); }
    QString Cookies() const { return root_ + "/signin/cookies.txt"; }

private:
    QTemporaryDir dir_;
    QString root_;
    QString engine_;
    QString deno_;
    std::optional<ToolManager> tools_;
    std::optional<MediaLookup> lookup_;
};

// Narrows Testing::FailureOf to RunException, the exception these lookups fail with.
RunError FailureOf(const std::function<void()>& run) {
    return Testing::FailureOf<RunException>(run);
}

// Runs a task on the event loop while the test keeps control.
template <typename T>
struct Running {
    std::optional<T> Result;
    std::optional<RunError> Error;
    bool Done = false;
    QCoro::Task<> Driver;

    // Result, Error and Done are declared before Driver, so they are initialised before Drive can
    // write to them. Drive keeps a reference to this object, so a Running must stay where it is
    // until Done.
    explicit Running(QCoro::Task<T> task) : Driver(Drive(std::move(task), *this)) {}

    // Only RunException is caught and stored; any other exception leaves Done false. Done is what
    // the tests poll with WaitUntil.
    static QCoro::Task<> Drive(QCoro::Task<T> task, Running& self) {
        try {
            self.Result.emplace(co_await std::move(task));
        } catch (const RunException& e) {
            self.Error = e.Error();
        }
        self.Done = true;
    }
};

// The ordinary item: a description, three size lines and a probe that finds no list.
QJsonArray ItemRuns(const QString& description) {
    // The tests index these runs as 0 the playlist probe, 1 the description, then the video,
    // best-quality and audio size probes. The size fields sum to 3000 + 1000 = 4000 video bytes,
    // 9000 + 1000 = 10000 best-quality bytes and 1500 audio bytes.
    ItemLookup item;
    item.Listed = "61.0";
    item.Description = {Err("[youtube] Extracting URL"), Out(description)};
    item.Video = "[3000, 1000]|[null, null]|NA|NA";
    item.Best = "[9000, 1000]|[null, null]|NA|NA";
    item.Audio = "NA|NA|1500|NA";
    item.Title = R"("Clip | Part 1")";
    item.Duration = "12.5";
    item.Thumbnail = R"("https://img.example/t.jpg")";
    return item.Runs();
}

}  // namespace

// ---- Marker lines and the summary ----

TEST(MediaLookupLines, SizeLineNeedsItsEightFieldsAndKeepsBarsInTheTitle) {
    // Parts holds exactly eight fields, marker first, and the last keeps its bars. Bytes is the
    // sum of the numbers in the size fields, here 1000 + 500, with null and NA skipped.
    const auto probe = MediaLookup::ReadSizeLine(R"(TRVSIZE|[1000, null]|[null, 500]|NA|NA|30|NA|"a|b|c")");
    EXPECT_EQ(probe.Bytes, 1500);
    ASSERT_EQ(probe.Parts.size(), 8);
    EXPECT_EQ(probe.Parts[7], R"("a|b|c")");

    EXPECT_EQ(MediaLookup::ReadSizeLine("TRVSIZE|NA|NA|700|NA|30|NA|\"t\"").Bytes, 700);
    // With no number in any size field there is no byte count at all, not zero.
    EXPECT_EQ(MediaLookup::ReadSizeLine("TRVSIZE|NA|NA|NA|NA|30|NA|\"t\"").Bytes, std::nullopt);
    // An empty line, a line with only seven fields and one with another marker all read as an
    // empty probe.
    for (const QString& line :
         {QString(), QString("TRVSIZE|NA|NA|700|NA|30|NA"), QString("TRVINFO|NA|NA|700|NA|30|NA|t")})
        EXPECT_EQ(MediaLookup::ReadSizeLine(line), MediaLookup::SizeProbe{}) << line.toStdString();
}

TEST(MediaLookupLines, SummaryTakesTheFactsFromTheFirstProbeWithALine) {
    const auto line = [](const QString& title, const QString& thumbnail) {
        // A line with size 100 and duration 42.5, plus the given thumbnail and title.
        return MediaLookup::ReadSizeLine("TRVSIZE|NA|NA|100|NA|42.5|" + thumbnail + "|" + title);
    };
    const MediaLookup::SizeProbe none;
    const MediaLookup::SizeProbe video = line(R"("Video")", R"("https://img.example/v.jpg")");
    const MediaLookup::SizeProbe best = line(R"("Best")", R"("https://img.example/b.jpg")");
    const MediaLookup::SizeProbe audio = line(R"("Audio")", R"("https://img.example/a.jpg")");
    struct Case {
        const char* name;
        MediaLookup::SizeProbe video, best, audio;
        QString title;
    };
    // Probes are consulted in the order video, best, audio, and the first with a line supplies
    // title, duration and thumbnail. With no line at all the link becomes the title. A video line
    // whose title is NA still supplies the duration, but the title falls back to the link.
    const QList<Case> cases = {
        {"all three", video, best, audio, "Video"},
        {"normal video silent: audio next", none, best, audio, "Audio"},
        {"only best quality", none, best, none, "Best"},
        {"none: the link", none, none, none, Link},
        {"title absent: the link", line("NA", "NA"), none, none, Link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaSummary summary =
            MediaLookup::Summarize(Link, "/l/x.json", std::nullopt, std::nullopt, c.video, c.best, c.audio);
        EXPECT_EQ(summary.Title, c.title);
        const bool anyLine = c.title != Link || !c.video.Parts.isEmpty();
        EXPECT_EQ(summary.Duration, anyLine ? std::optional(42.5) : std::nullopt);
        EXPECT_EQ(summary.InfoFile, "/l/x.json");
        EXPECT_EQ(summary.VideoBytes, c.video.Bytes);
        EXPECT_EQ(summary.BestQualityVideoBytes, c.best.Bytes);
        EXPECT_EQ(summary.AudioBytes, c.audio.Bytes);
    }

    // Only an absolute https link becomes a thumbnail; plain text, a relative path and NA are
    // dropped.
    for (const QString& thumbnail : {QString("\"not a link\""), QString("\"/relative/t.jpg\""), QString("NA"),
                                     QString("\"https://img.example/ok.jpg\"")}) {
        const MediaSummary summary = MediaLookup::Summarize(Link, "/f", std::nullopt, std::nullopt,
                                                            line("\"T\"", thumbnail), none, none);
        EXPECT_EQ(summary.Thumbnail.has_value(), thumbnail.contains("https")) << thumbnail.toStdString();
    }

    // The listing's list and its unavailable flag pass straight into the summary, as do the
    // canonical link and the three byte counts.
    const PlaylistListing unavailable{std::nullopt, {}, true};
    const PlaylistListing list{PlaylistInfo{"Mix", 25}, {}, false};
    const MediaSummary withList = MediaLookup::Summarize(Link, "/f", "https://c/x", list, video, best, audio);
    EXPECT_EQ(withList.Playlist, (PlaylistInfo{"Mix", 25}));
    EXPECT_EQ(withList.CanonicalUrl, "https://c/x");
    EXPECT_FALSE(withList.PlaylistUnavailable);
    EXPECT_FALSE(withList.IsPlaylistOnly);
    const MediaSummary withoutList =
        MediaLookup::Summarize(Link, "/f", std::nullopt, unavailable, video, best, audio);
    EXPECT_EQ(withoutList.Playlist, std::nullopt);
    EXPECT_TRUE(withoutList.PlaylistUnavailable);
}

TEST(MediaLookupLines, ListingEntriesAndTheListThatDecidesOnThem) {
    // Fields after the marker are duration, link, thumbnail, list count, list name and entry
    // title. The first line with a count of at least 2 names the list, so Mix 25 wins and the
    // later Other 99 only adds its entry. A missing title falls back to the link, a thumbnail that
    // is not a link is dropped, and a line without the title field, like v/5, is ignored.
    const QList<QString> lines = {
        // Before the line that names the list: kept.
        R"(TRVITEM|10|"https://v/1"|"https://img/1.jpg"|NA|NA|"One | Two")",
        // No link: skipped, and it cannot name the list either.
        R"(TRVITEM|10|NA|NA|30|"Ignored"|"No link")",
        R"(TRVITEM|NA|"https://v/2"|"no uri"|25|"Mix"|NA)",
        // Deleted entries come without a duration.
        R"(TRVITEM|NA|"https://v/3"|NA|25|"Mix"|"[Deleted video]")",
        R"(TRVITEM|5|"https://v/4"|NA|99|"Other"|"[Live]")",
        R"(TRVITEM|5|"https://v/5"|NA|25|"Mix")",
        "unrelated",
    };
    // The second argument becomes ListUnavailable only when no list is named; here one is, so it
    // reads false.
    const PlaylistListing listing = MediaLookup::ReadListing(lines, true);
    EXPECT_EQ(listing.Info, (PlaylistInfo{"Mix", 25}));
    EXPECT_FALSE(listing.ListUnavailable);
    const QList<PlaylistEntry> expected = {
        {"https://v/1", "One | Two", 10.0, QUrl("https://img/1.jpg")},
        {"https://v/2", "https://v/2", std::nullopt, std::nullopt},
        {"https://v/4", "[Live]", 5.0, std::nullopt},
    };
    EXPECT_EQ(listing.Entries, expected);

    // A list whose name is NA is called Playlist.
    EXPECT_EQ(MediaLookup::ReadListing({R"(TRVITEM|1|"https://v/1"|NA|2|NA|"A")"}, false).Info,
              (PlaylistInfo{"Playlist", 2}));
    // A count below 2, or none, names no list: the entries are dropped.
    for (const QString& count : {QString("1"), QString("NA"), QString("\"25\"")}) {
        // The quoted count is text, not a number, so it names no list either.
        const QList<QString> single = {R"(TRVITEM|1|"https://v/1"|NA|)" + count + R"(|"Mix"|"A")"};
        EXPECT_EQ(MediaLookup::ReadListing(single, false), (PlaylistListing{std::nullopt, {}, false}));
        EXPECT_EQ(MediaLookup::ReadListing(single, true), (PlaylistListing{std::nullopt, {}, true}));
    }
}

// ---- Looking up with the double ----

TEST(MediaLookup, LooksUpAnItemWithItsLookupFileSizesAndRuns) {
    World world;
    const QString description =
        R"({"_type": "video", "id": "abc", "webpage_url": "https://media.example/watch?v=abc&x=1", "title": "Clip"})";
    world.Scenario(ItemRuns(description));

    const MediaSummary summary = Await(world.Lookup().LookUpAsync(Link, {}));

    // The lookup file gets a UUID name in the lookups folder and holds the description run's
    // standard output byte for byte.
    ASSERT_TRUE(summary.InfoFile);
    const QFileInfo file(*summary.InfoFile);
    EXPECT_EQ(file.path(), world.Root() + "/lookups");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.json$")
                    .match(file.fileName())
                    .hasMatch())
        << file.fileName().toStdString();
    EXPECT_EQ(ReadFile(*summary.InfoFile), description.toUtf8());

    MediaSummary expected;
    expected.Title = "Clip | Part 1";
    expected.Duration = 12.5;
    expected.Thumbnail = QUrl("https://img.example/t.jpg");
    // Byte counts are the sums traced in ItemRuns, and the canonical link is the description's
    // webpage_url rather than Link.
    expected.VideoBytes = 4000;
    expected.BestQualityVideoBytes = 10000;
    expected.AudioBytes = 1500;
    expected.InfoFile = summary.InfoFile;
    expected.CanonicalUrl = "https://media.example/watch?v=abc&x=1";
    EXPECT_EQ(summary, expected);

    // The playlist probe asks for a single entry (limit 1), and no run carries cookies because no
    // sign-in was set up.
    EXPECT_EQ(world.CallsWith(Describing), QList<QList<QString>>{world.DescribeArguments(false)});
    EXPECT_EQ(world.CallsWith(Listing), QList<QList<QString>>{world.ListArguments(1, false)});
    // Each size probe reloads the saved description with --load-info-json instead of fetching the
    // link; the probes differ only in their format selector.
    const std::pair<Mode, bool> probes[] = {{Mode::Video, false}, {Mode::Video, true}, {Mode::Audio, false}};
    for (const auto& [mode, best] : probes) {
        QList<QString> args = world.Base();
        args << "--load-info-json" << *summary.InfoFile << "-f" << EngineArguments::FormatSelector(mode, best)
             << "--print" << MediaLookup::SizeTemplate;
        EXPECT_EQ(world.CallsWith(EngineArguments::FormatSelector(mode, best)), QList<QList<QString>>{args});
    }
    // One probe, one description and three size probes: nothing is retried.
    EXPECT_EQ(world.Calls().size(), 5);
}

TEST(MediaLookup, TokenProviderArgumentsAndEnvironmentReachEveryRun) {
    World world;
    world.InstallTokenProvider();
    world.Scenario(ItemRuns(R"({"id": "abc"})"));
    Await(world.Lookup().LookUpAsync(Link, {}));

    // Every run, probes included, starts with the provider's plugin folder and server folder, and
    // every run gets XDG_CACHE_HOME set to the data root's cache.
    const QString tool = world.Root() + "/tools/bgutil/1.2.2";
    const QList<QString> provider = {
        "--ignore-config", "--no-plugin-dirs", "--plugin-dirs",
        tool + "/plugins", "--extractor-args", "youtubepot-bgutilscript:server_home=" + tool + "/server"};
    const QList<QJsonObject> calls = world.CallRecords();
    ASSERT_EQ(calls.size(), 5);
    for (const QJsonObject& call : calls) {
        QList<QString> argv;
        for (const auto& arg : call["argv"].toArray()) argv.append(arg.toString());
        EXPECT_EQ(argv.mid(0, provider.size()), provider);
        EXPECT_EQ(call["env"].toObject()["XDG_CACHE_HOME"].toString(), world.Root() + "/cache");
    }
}

TEST(MediaLookup, PlaylistProbeDecidesTheListOfAnItem) {
    struct Case {
        const char* name;
        QJsonObject probe;
        std::optional<PlaylistInfo> playlist;
        bool unavailable;
    };
    // A count of NA names no list, and the warning about treating the link as a video marks the
    // list unavailable. A failing probe, even one with a bot check, only leaves the list unknown
    // while the item lookup still succeeds. CanonicalUrl stays empty because this description has
    // no webpage_url.
    const QList<Case> cases = {
        {"no list", Scripted(Listing, {Out(R"(TRVITEM|61|"https://v/abc"|NA|NA|NA|"Clip")")}), std::nullopt,
         false},
        {"a list of 25", Scripted(Listing, {Out(R"(TRVITEM|61|"https://v/abc"|NA|25|"Road trip"|"Clip")")}),
         PlaylistInfo{"Road trip", 25}, false},
        {"list not recognised",
         Scripted(Listing, {Err("WARNING: [generic] Unable To Recognize Playlist; treating as video")}),
         std::nullopt, true},
        {"probe meets a bot check",
         Scripted(Listing, {Err("ERROR: [youtube] abc: Sign in to confirm you're not a bot")}, 1),
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        QJsonArray runs = ItemRuns(R"({"id": "abc"})");
        runs[0] = c.probe;
        world.Scenario(runs);
        const MediaSummary summary = Await(world.Lookup().LookUpAsync(Link, {}));
        EXPECT_EQ(summary.Playlist, c.playlist);
        EXPECT_EQ(summary.PlaylistUnavailable, c.unavailable);
        EXPECT_EQ(summary.Title, "Clip | Part 1");
        EXPECT_EQ(summary.CanonicalUrl, std::nullopt);
        EXPECT_TRUE(summary.InfoFile && QFile::exists(*summary.InfoFile));
    }
}

TEST(MediaLookup, ListOnlyLinks) {
    // A description of _type playlist makes the link list-only. The summary takes its title from
    // the probe's list, no lookup file is kept and no size probe runs.
    const QString description = R"({"_type": "playlist", "webpage_url": "https://media.example/list"})";
    World world;
    QJsonArray runs = ItemRuns(description);
    runs[0] = Scripted(Listing, {Out(R"(TRVITEM|61|"https://v/1"|NA|25|"Road trip"|"Clip")")});
    world.Scenario(runs);
    MediaSummary expected;
    expected.Title = "Road trip";
    expected.Playlist = PlaylistInfo{"Road trip", 25};
    expected.IsPlaylistOnly = true;
    EXPECT_EQ(Await(world.Lookup().LookUpAsync(Link, {})), expected);
    EXPECT_TRUE(world.LookupFiles().isEmpty());
    EXPECT_TRUE(world.CallsWith("--load-info-json").isEmpty());

    // When the probe of such a link names no list, because the count is 1, missing or the probe
    // fails, the lookup fails with this message and leaves no lookup file.
    const RunError empty{
        RunError::Failed{"This link is a list with nothing in it that can be saved.", false}};
    for (const QJsonObject& probe :
         {Scripted(Listing, {Out(R"(TRVITEM|61|"https://v/1"|NA|1|"Solo"|"Clip")")}),
          Scripted(Listing, {Out(R"(TRVITEM|61|"https://v/1"|NA|NA|NA|"Clip")")}),
          Scripted(Listing, {Err("ERROR: gone")}, 1)}) {
        World list;
        QJsonArray failing = ItemRuns(description);
        failing[0] = probe;
        list.Scenario(failing);
        EXPECT_EQ(FailureOf([&] { Await(list.Lookup().LookUpAsync(Link, {})); }), empty);
        EXPECT_TRUE(list.LookupFiles().isEmpty());
    }
}

TEST(MediaLookup, DescriptionThatIsNotJsonIsASingleItem) {
    World world;
    // Text that is not JSON is still saved as the lookup file. The size probes then fail, and the
    // summary falls back to the link as title with no sizes, duration or list.
    world.Scenario({
        Scripted(Listing, {}),
        Scripted(Describing, {Out("not {json")}),
        Scripted("--load-info-json", {Err("ERROR: bad info file")}, 1),
    });
    const MediaSummary summary = Await(world.Lookup().LookUpAsync(Link, {}));
    MediaSummary expected;
    expected.Title = Link;
    expected.InfoFile = summary.InfoFile;
    EXPECT_EQ(summary, expected);
    ASSERT_TRUE(summary.InfoFile);
    EXPECT_EQ(ReadFile(*summary.InfoFile), "not {json");
}

TEST(MediaLookup, FailedDescriptionRuns) {
    struct Case {
        const char* name;
        QJsonArray steps;
        int exitCode;
        RunError expected;
    };
    // Exit 0 with no output, and error lines only on standard output, both give the generic
    // message with the exit code. Otherwise the ERROR line on standard error supplies the message,
    // with everything up to "abc: " removed, and a DRM line becomes Protected. In every case no
    // size probe starts and no lookups folder is created.
    const QList<Case> cases = {
        {"exit 0 without output",
         {},
         0,
         RunError::Failed{"The download engine stopped unexpectedly (exit code 0).", false}},
        {"output but a failing exit code",
         {Out(R"({"id": "abc"})"), Err("ERROR: [youtube] abc: Video unavailable"), Err("WARNING: later")},
         1,
         RunError::Failed{"Video unavailable", false}},
        {"error lines on standard output do not count",
         {Out("ERROR: on stdout")},
         2,
         RunError::Failed{"The download engine stopped unexpectedly (exit code 2).", false}},
        {"protected", {Err("ERROR: [x] abc: This video is DRM protected")}, 1, RunError::Protected{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.Scenario({Scripted(Listing, {}), Scripted(Describing, c.steps, c.exitCode)});
        EXPECT_EQ(FailureOf([&] { Await(world.Lookup().LookUpAsync(Link, {})); }), c.expected);
        EXPECT_TRUE(world.CallsWith("--load-info-json").isEmpty());
        EXPECT_FALSE(QFileInfo::exists(world.Root() + "/lookups"));
    }
}

TEST(MediaLookup, BotCheckRetriesOnceWithTheSignInCookies) {
    // The apostrophe here is U+2019, while other tests use a plain one; both are read as a bot
    // check.
    const QString botCheck = "ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies";
    const QJsonObject signedBotCheck = Scripted("--cookies", {Err(botCheck)}, 1);
    struct Case {
        const char* name;
        bool signedIn;
        std::optional<QJsonObject> signedRun;
        std::optional<RunError> expected;
        int describeRuns;
    };
    // Without sign-in, a bot check fails at once with BotCheck{false}. With sign-in, the
    // description runs once more with the cookies, and that second run decides: success,
    // BotCheck{true}, or its own error.
    const QList<Case> cases = {
        {"not signed in", false, std::nullopt, RunError::BotCheck{false}, 1},
        {"signed in, the cookies help", true, Scripted("--cookies", {Out(R"({"id": "abc"})")}), std::nullopt,
         2},
        {"signed in, bot check again", true, signedBotCheck, RunError::BotCheck{true}, 2},
        {"signed in, another failure", true,
         Scripted("--cookies", {Err("ERROR: [youtube] abc: Private video")}, 1),
         RunError::Failed{"Private video", false}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        if (c.signedIn) world.SignIn();
        QJsonArray runs = ItemRuns("{}");
        // Index 1 is the description; a signed-in case inserts its cookie run just ahead of it.
        runs[1] = Scripted(Describing, {Err(botCheck)}, 1);
        if (c.signedRun) runs.insert(1, *c.signedRun);
        world.Scenario(runs);

        if (c.expected) {
            EXPECT_EQ(FailureOf([&] { Await(world.Lookup().LookUpAsync(Link, {})); }), *c.expected);
        } else {
            const MediaSummary summary = Await(world.Lookup().LookUpAsync(Link, {}));
            EXPECT_EQ(summary.Title, "Clip | Part 1");
        }
        QList<QList<QString>> expectedRuns = {world.DescribeArguments(false)};
        if (c.describeRuns == 2) expectedRuns.append(world.DescribeArguments(true));
        EXPECT_EQ(world.CallsWith(Describing), expectedRuns);
        // Only the description run is retried with the cookies; the probes never carry them.
        for (const auto& argv : world.Calls()) {
            if (!argv.contains(Describing)) {
                EXPECT_FALSE(argv.contains("--cookies"));
            }
        }
    }
}

TEST(MediaLookup, LaunchFailures) {
    {
        SCOPED_TRACE("tools not set up");
        World world;
        world.Scenario(ItemRuns("{}"));
        // Without the state file no process is started, and both entry points report the same
        // launch error.
        QFile::remove(world.Root() + "/tools/state.json");
        EXPECT_EQ(FailureOf([&] { Await(world.Lookup().LookUpAsync(Link, {})); }),
                  RunError{RunError::Launch{"the helper tools aren't set up yet"}});
        EXPECT_EQ(FailureOf([&] { Await(world.Lookup().ListPlaylistAsync(Link, 5, {})); }),
                  RunError{RunError::Launch{"the helper tools aren't set up yet"}});
        EXPECT_TRUE(world.Calls().isEmpty());
    }
    {
        SCOPED_TRACE("yt-dlp cannot start");
        World world;
        world.Scenario(ItemRuns("{}"));
        // Clearing the execute bit makes the start fail; the error detail is only checked to be
        // non-empty.
        world.MakeExecutable(false);
        const RunError error = FailureOf([&] { Await(world.Lookup().LookUpAsync(Link, {})); });
        ASSERT_TRUE(error.Is<RunError::Launch>());
        EXPECT_FALSE(error.As<RunError::Launch>()->Detail.isEmpty());
        EXPECT_TRUE(world.Calls().isEmpty());
    }
    {
        SCOPED_TRACE("lookup file cannot be written");
        World world;
        world.Scenario(ItemRuns("{}"));
        // A plain file where the lookups folder belongs makes saving the description fail. That is
        // reported as a launch error, no size probe starts and every process started so far has
        // exited.
        WriteFile(world.Root() + "/lookups", "a file where the folder belongs");
        const RunError error = FailureOf([&] { Await(world.Lookup().LookUpAsync(Link, {})); });
        ASSERT_TRUE(error.Is<RunError::Launch>());
        EXPECT_FALSE(error.As<RunError::Launch>()->Detail.isEmpty());
        EXPECT_TRUE(world.CallsWith("--load-info-json").isEmpty());
        for (qint64 pid : world.Pids()) EXPECT_FALSE(ProcessRuns(pid));
    }
}

TEST(MediaLookup, CancellationInEveryRunEndsTheLookupAndItsProcesses) {
    const char* phases[] = {"description", "size probes", "playlist probe"};
    for (const QString phase : phases) {
        SCOPED_TRACE(phase.toStdString());
        World world;
        const QString started = world.Folder() + "/started";
        const QString grandchild = world.Folder() + "/grandchild.pid";
        // The hanging run starts a 30 s sleep as a grandchild and writes its pid, marks itself
        // started, then sleeps 30 s too.
        const QJsonArray hang = {QJsonObject{{"spawn", QJsonArray{"sleep", "30"}}, {"pidfile", grandchild}},
                                 QJsonObject{{"file", started}}, Sleep(30)};
        QJsonArray runs = ItemRuns(R"({"id": "abc"})");
        // Runs 1, 4 and 0 are the description, the audio size probe and the playlist probe.
        if (phase == "description") runs[1] = Scripted(Describing, hang);
        if (phase == "size probes") runs[4] = Scripted(SizingAudio, hang);
        if (phase == "playlist probe") runs[0] = Scripted(Listing, hang);
        world.Scenario(runs);

        std::stop_source source;
        QElapsedTimer clock;
        clock.start();  // a hang guard: without the cancellation the runs sleep 30 s
        Running<MediaSummary> lookup(world.Lookup().LookUpAsync(Link, source.get_token()));
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(started) && QFile::exists(grandchild); }));
        if (phase != "description") {  // the lookup file exists by then
            ASSERT_TRUE(WaitUntil([&] { return world.LookupFiles().size() == 1; }));
        }
        // Cancelling must end the lookup well before the sleeps run out, with a Cancelled error
        // and the lookup file deleted. Every recorded process, the grandchild included, must also
        // be gone.
        source.request_stop();
        ASSERT_TRUE(WaitUntil([&] { return lookup.Done; }));
        EXPECT_LT(clock.elapsed(), 30000);

        EXPECT_EQ(lookup.Error, RunError{RunError::Cancelled{}});
        EXPECT_TRUE(world.LookupFiles().isEmpty());
        QList<qint64> pids = world.Pids();
        pids.append(ReadFile(grandchild).trimmed().toLongLong());
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (qint64 pid : pids)
                    if (ProcessRuns(pid)) return false;
                return true;
            }));
    }
}

TEST(MediaLookup, RunsOverlap) {
    // Runs that wait for each other: the description goes on only once the
    // playlist probe runs, and each size probe only once all three run. Run
    // one after another, a wait would run out, and the double records it.
    const double patience = 30;
    World world;
    // A mark writes a named file under {here}; a wait blocks a run for up to patience seconds
    // until that file appears.
    const auto mark = [](const QString& name) { return QJsonObject{{"file", "{here}/" + name}}; };
    const auto await = [&](const QString& name) { return WaitFor(name, patience); };
    QJsonArray runs = ItemRuns(R"({"id": "abc"})");
    // Puts extra steps around a scripted run's own steps and stores it back at the same index.
    const auto wrap = [&runs](int index, const QJsonArray& before, const QJsonArray& after) {
        QJsonObject run = runs[index].toObject();
        QJsonArray steps = before;
        for (const auto& step : run["steps"].toArray()) steps.append(step);
        for (const auto& step : after) steps.append(step);
        run["steps"] = steps;
        runs[index] = run;
    };
    wrap(0, {mark("probing"), await("described")}, {});
    wrap(1, {await("probing")}, {mark("described")});
    wrap(2, {mark("video"), await("best"), await("audio")}, {});
    wrap(3, {mark("best"), await("video"), await("audio")}, {});
    wrap(4, {mark("audio"), await("video"), await("best")}, {});
    world.Scenario(runs);

    const MediaSummary summary = Await(world.Lookup().LookUpAsync(Link, {}));
    // No timed-out wait means the runs overlapped as required; the sizes show the probes still
    // finished normally.
    EXPECT_EQ(world.TimedOutWaits(), QStringList());
    EXPECT_EQ(summary.VideoBytes, 4000);
    EXPECT_EQ(summary.BestQualityVideoBytes, 10000);
    EXPECT_EQ(summary.AudioBytes, 1500);
}

// ---- Listing a playlist ----

TEST(MediaLookupListing, EntriesOfARunThatFailsAfterPrintingThem) {
    // A run that prints entries and then exits with an error still yields them, in print order,
    // with the list taken from the first line that has a count. The failure is not retried.
    World world;
    world.Scenario({Scripted(Listing,
                             {Out(R"(TRVITEM|10|"https://v/1"|NA|NA|NA|"One")"),
                              Out(R"(TRVITEM|20|"https://v/2"|NA|3|"Trip"|"Two")"), Err("WARNING: slow"),
                              Out(R"(TRVITEM|30|"https://v/3"|"https://img/3.jpg"|3|"Trip"|"Three")"),
                              Err("ERROR: [youtube] list: HTTP Error 500")},
                             1)});
    const PlaylistListing listing = Await(world.Lookup().ListPlaylistAsync(Link, 1000, {}));
    const QList<PlaylistEntry> entries = {
        {"https://v/1", "One", 10.0, std::nullopt},
        {"https://v/2", "Two", 20.0, std::nullopt},
        {"https://v/3", "Three", 30.0, QUrl("https://img/3.jpg")},
    };
    EXPECT_EQ(listing, (PlaylistListing{PlaylistInfo{"Trip", 3}, entries, false}));
    // The limit of 1000 reaches --playlist-end unchanged, and only one run is made.
    EXPECT_EQ(world.Calls(), QList<QList<QString>>{world.ListArguments(1000, false)});
}

TEST(MediaLookupListing, FailuresAndTheSignedInRetry) {
    const QString botCheck = "ERROR: [youtube:tab] list: Sign in to confirm you're not a bot";
    struct Case {
        const char* name;
        bool signedIn;
        QJsonArray runs;
        std::optional<RunError> expected;
        int runCount;
    };
    // A failure without marker lines reports its error. A bot check retries once with the cookies
    // only when a cookie file exists and the off marker is absent, and a second bot check gives
    // BotCheck{true}.
    const QList<Case> cases = {
        {"failure without marker lines",
         false,
         {Scripted(Listing, {Err("ERROR: [youtube:tab] list: This playlist does not exist")}, 1)},
         RunError::Failed{"This playlist does not exist", false},
         1},
        {"bot check, not signed in",
         true /* cookies off below */,
         {Scripted(Listing, {Err(botCheck)}, 1)},
         RunError::BotCheck{false},
         1},
        {"bot check, again with the cookies",
         true,
         {Scripted("--cookies", {Err(botCheck)}, 1), Scripted(Listing, {Err(botCheck)}, 1)},
         RunError::BotCheck{true},
         2},
        {"bot check, the cookies help",
         true,
         {Scripted("--cookies", {Out(R"(TRVITEM|1|"https://v/1"|NA|2|"L"|"A")")}),
          Scripted(Listing, {Err(botCheck)}, 1)},
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        if (c.signedIn) world.SignIn();
        // The off marker: the cookie file is there but not in use.
        if (QString(c.name) == "bot check, not signed in") WriteFile(world.Root() + "/signin/off", "");
        world.Scenario(c.runs);
        if (c.expected) {
            EXPECT_EQ(FailureOf([&] { Await(world.Lookup().ListPlaylistAsync(Link, 50, {})); }), *c.expected);
        } else {
            EXPECT_EQ(Await(world.Lookup().ListPlaylistAsync(Link, 50, {})).Info, (PlaylistInfo{"L", 2}));
        }
        // The first listing run never carries cookies; the retry is the same run with them added.
        QList<QList<QString>> expectedRuns = {world.ListArguments(50, false)};
        if (c.runCount == 2) expectedRuns.append(world.ListArguments(50, true));
        EXPECT_EQ(world.Calls(), expectedRuns);
    }
}

TEST(MediaLookupListing, CancellationEndsTheRun) {
    World world;
    const QString started = world.Folder() + "/started";
    // The run prints one entry before hanging, yet cancelling still ends in Cancelled rather than
    // a partial listing.
    world.Scenario({Scripted(Listing, {Out(R"(TRVITEM|1|"https://v/1"|NA|2|"L"|"A")"),
                                       QJsonObject{{"file", started}}, Sleep(30)})});
    std::stop_source source;
    Running<PlaylistListing> listing(world.Lookup().ListPlaylistAsync(Link, 10, source.get_token()));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(started); }));
    source.request_stop();
    ASSERT_TRUE(WaitUntil([&] { return listing.Done; }));
    EXPECT_EQ(listing.Error, RunError{RunError::Cancelled{}});
    // The pid of the only listing run, which must exit once the stop is requested.
    const qint64 pid = world.Pids().at(0);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(pid); }));
}
