/*
 * Tests that EngineArguments::Build turns a RunRequest into the yt-dlp argument list. One test
 * pins the complete list, in order, for a request with every optional block switched on. The other
 * test is table-driven: each case changes one thing on a fresh baseline request and checks only
 * the arguments that change affects. Request() supplies that baseline to both tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QList>
#include <QString>

#include "download/engine_arguments.h"

using namespace Vantrel;

namespace {

// Baseline request: video mode, normal quality, cover embedding on, not signed in, and no token
// helper or cookie file. The work folder holds a space, and the -P values below show it must reach
// the arguments as one unsplit string.
RunRequest Request() {
    RunRequest request;
    request.Url = "https://media.example/watch?v=1";
    request.Mode = Mode::Video;
    request.BestQuality = false;
    request.WorkDirectory = "/data/jobs/job 1";
    request.Tools.YtDlp = "/data/tools/yt-dlp/1/yt-dlp_linux";
    request.Tools.FfmpegDirectory = "/data/tools/ffmpeg/n8";
    request.Tools.Deno = "/data/tools/deno/2.1/deno";
    request.EmbedCover = true;
    request.SignedIn = false;
    return request;
}

// Returns -1 when value is absent.
qsizetype IndexOf(const QList<QString>& args, const QString& value) {
    return args.indexOf(value);
}

}  // namespace

// Switches on the token helper and sign-in with a cookie file, so every optional block appears in
// the expected list.
TEST(EngineArguments, FullCommandLineInOrder) {
    RunRequest request = Request();
    // The third path never shows up in the arguments; the runner test shows it sets the child's
    // environment instead.
    request.Tools.PoTokens = PoTokenHelper::HelperPaths{"/data/tools/bgutil/1.2/plugins",
                                                        "/data/tools/bgutil/1.2/server", "/data"};
    request.Tools.SignInCookies = "/data/signin/cookies.txt";
    // --cookies needs both SignedIn and a cookie path, as the two sign-in variants below confirm.
    request.SignedIn = true;

    // The cache folder is a sibling of the job folder: the parent "/data/jobs" plus "/cache". The
    // home and temp targets are "done" and "partial" inside the job folder. "--" and the link
    // always come last.
    const QList<QString> expected = {
        "--ignore-config",
        "--no-plugin-dirs",
        "--plugin-dirs",
        "/data/tools/bgutil/1.2/plugins",
        "--extractor-args",
        "youtubepot-bgutilscript:server_home=/data/tools/bgutil/1.2/server",
        "--no-playlist",
        "--no-mtime",
        "--newline",
        "--no-colors",
        "--ffmpeg-location",
        "/data/tools/ffmpeg/n8",
        "--js-runtimes",
        "deno:/data/tools/deno/2.1/deno",
        "--cache-dir",
        "/data/jobs/cache",
        "-P",
        "home:/data/jobs/job 1/done",
        "-P",
        "temp:/data/jobs/job 1/partial",
        "-o",
        "media.%(ext)s",
        "--no-simulate",
        "--progress",
        "--print",
        "before_dl:TRVINFO|%(requested_formats.:.filesize)j|%(requested_formats.:.filesize_approx)j|"
        "%(filesize)j|%(filesize_approx)j|%(duration)j|%(title)j",
        "--print",
        "after_move:TRVFILE|%(filepath)j",
        "--progress-template",
        "download:TRV|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
        "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s|%(info.format_id)s",
        "--progress-template",
        "postprocess:TRVPP|%(progress.status)s|%(progress.postprocessor)s",
        "--embed-metadata",
        "--embed-thumbnail",
        "--convert-thumbnails",
        "jpg",
        "-f",
        "bv*[vcodec^=avc1][height<=1080]+ba[acodec^=mp4a]/b[ext=mp4]/b/bv*+ba",
        "--merge-output-format",
        "mp4",
        "--remux-video",
        "mov>mp4/flv>mp4",
        "--embed-chapters",
        "--cookies",
        "/data/signin/cookies.txt",
        "--",
        "https://media.example/watch?v=1",
    };
    // QList equality compares length and order, so any extra, missing or moved flag fails this
    // test.
    EXPECT_EQ(EngineArguments::Build(request), expected);
}

TEST(EngineArguments, RequestVariants) {
    // change mutates a copy of the baseline, and check inspects only the arguments that change
    // affects.
    struct Case {
        const char* name;
        std::function<void(RunRequest&)> change;
        std::function<void(const QList<QString>&)> check;
    };
    const QList<Case> cases = {
        {"no token provider: plug-ins off, nothing else", [](RunRequest&) {},
         [](const QList<QString>& args) {
             // With no token provider, --no-plugin-dirs is followed directly by --no-playlist,
             // with no --plugin-dirs or --extractor-args between them.
             EXPECT_EQ(args.mid(0, 3),
                       (QList<QString>{"--ignore-config", "--no-plugin-dirs", "--no-playlist"}));
         }},
        {"audio ignores best quality and takes no video options",
         [](RunRequest& r) {
             r.Mode = Mode::Audio;
             r.BestQuality = true;
         },
         [](const QList<QString>& args) {
             // The audio format selector ignores BestQuality.
             EXPECT_EQ(args[IndexOf(args, "-f") + 1], "ba[acodec^=mp4a]/ba/b");
             const qsizetype x = IndexOf(args, "-x");
             ASSERT_GE(x, 0);
             // -x, --audio-format and its value must sit next to each other in that order.
             EXPECT_EQ(args.mid(x, 3), (QList<QString>{"-x", "--audio-format", "mp3>mp3/m4a"}));
             EXPECT_FALSE(args.contains("--merge-output-format"));
             EXPECT_FALSE(args.contains("--embed-chapters"));
             EXPECT_FALSE(args.contains("--remux-video"));
         }},
        {"best video", [](RunRequest& r) { r.BestQuality = true; },
         [](const QList<QString>& args) {
             // Best quality first tries AV1 above 1080p, then AVC at any height, then the same
             // fallbacks as the default selector.
             EXPECT_EQ(args[IndexOf(args, "-f") + 1],
                       "bv*[vcodec^=av01][height>1080]+ba[acodec^=mp4a]/bv*[vcodec^=avc1]+ba[acodec^=mp4a]"
                       "/b[ext=mp4]/b/bv*+ba");
         }},
        {"no cover", [](RunRequest& r) { r.EmbedCover = false; },
         [](const QList<QString>& args) {
             EXPECT_FALSE(args.contains("--embed-thumbnail"));
             EXPECT_FALSE(args.contains("--convert-thumbnails"));
             // Checking that "jpg" is absent confirms the value of --convert-thumbnails went too,
             // not just the flag.
             EXPECT_FALSE(args.contains("jpg"));
             EXPECT_TRUE(args.contains("--embed-metadata"));
         }},
        {"signed in without a cookie file", [](RunRequest& r) { r.SignedIn = true; },
         [](const QList<QString>& args) { EXPECT_FALSE(args.contains("--cookies")); }},
        {"cookie file but not signed in",
         [](RunRequest& r) { r.Tools.SignInCookies = "/data/signin/cookies.txt"; },
         [](const QList<QString>& args) { EXPECT_FALSE(args.contains("--cookies")); }},
        {"from a lookup file the link is left out",
         [](RunRequest& r) { r.InfoFile = "/data/lookups/a b.json"; },
         [](const QList<QString>& args) {
             // An info file replaces the trailing "--" and link with --load-info-json and its
             // path, and the space stays inside one argument.
             EXPECT_EQ(args.mid(args.size() - 2),
                       (QList<QString>{"--load-info-json", "/data/lookups/a b.json"}));
             EXPECT_FALSE(args.contains("--"));
             EXPECT_FALSE(args.contains("https://media.example/watch?v=1"));
         }},
        {"a link that looks like an option stays the link", [](RunRequest& r) { r.Url = "--exec=rm"; },
         [](const QList<QString>& args) {
             // The "--" separator keeps an option-like link positional.
             EXPECT_EQ(args.mid(args.size() - 2), (QList<QString>{"--", "--exec=rm"}));
         }},
        {"trailing separator of the work folder", [](RunRequest& r) { r.WorkDirectory = "/data/jobs/j2/"; },
         [](const QList<QString>& args) {
             // A trailing slash changes neither results: the cache is still "/data/jobs/cache",
             // and home and temp get no doubled separator.
             EXPECT_EQ(args[IndexOf(args, "--cache-dir") + 1], "/data/jobs/cache");
             EXPECT_TRUE(args.contains("home:/data/jobs/j2/done"));
             EXPECT_TRUE(args.contains("temp:/data/jobs/j2/partial"));
         }},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the case name.
        SCOPED_TRACE(c.name);
        RunRequest request = Request();
        c.change(request);
        c.check(EngineArguments::Build(request));
    }
}
