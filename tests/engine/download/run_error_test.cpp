/*
 * Checks how RunError turns engine output into a result. Interpret maps the collected error lines
 * and exit code to a kind: Failed with a message and a flag, Protected, or BotCheck. Trim reduces
 * one line to a readable message of bounded length. The flag queries classify a result by its
 * text, Description gives the text shown for each kind, and RunException carries a RunError with
 * matching what() text.
 */
#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include "download/run_error.h"

using namespace Vantrel;

namespace {

struct InterpretCase {
    const char* name;
    QList<QString> lines;
    int exitCode;
    RunError expected;
};

}  // namespace

TEST(RunErrorInterpret, FirstApplicableRuleWins) {
    const QString botPlain = "ERROR: [youtube] abc: Sign in to Confirm You're Not A Bot";
    const QString botTypographic = QString::fromUtf8("ERROR: Sign in to confirm you\u2019re not a bot.");
    // The cases show the rules in order: with no lines the exit code is reported; a DRM mention in
    // any line beats everything; a bot check counts only in the last line and matches
    // case-insensitively with either apostrophe; otherwise the last line is trimmed, and its flag
    // is set for the "please report" tail and for 403, not for 503.
    const QList<InterpretCase> cases = {
        {"no lines",
         {},
         1,
         RunError::Failed{"The download engine stopped unexpectedly (exit code 1).", false}},
        {"negative exit code",
         {},
         -5,
         RunError::Failed{"The download engine stopped unexpectedly (exit code -5).", false}},
        {"drm in an earlier line beats a bot check",
         {"ERROR: this video has drm", botPlain},
         1,
         RunError::Protected{}},
        {"bot check, plain apostrophe", {"WARNING: x", botPlain}, 1, RunError::BotCheck{false}},
        {"bot check, typographic apostrophe", {botTypographic}, 1, RunError::BotCheck{false}},
        {"bot check only in an earlier line",
         {botPlain, "ERROR: something else"},
         1,
         RunError::Failed{"something else", false}},
        {"tag and id removed",
         {"ERROR: [generic] x-1_2: Unsupported URL: https://a.example/"},
         1,
         RunError::Failed{"Unsupported URL: https://a.example/", false}},
        {"stale through the cut tail",
         {"ERROR: [youtube] id: Oops; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues"},
         1,
         RunError::Failed{"Oops", true}},
        {"403 is stale",
         {"ERROR: unable to download: HTTP Error 403: Forbidden"},
         1,
         RunError::Failed{"unable to download: HTTP Error 403: Forbidden", true}},
        {"5xx is not stale",
         {"ERROR: HTTP Error 503: Service Unavailable"},
         1,
         RunError::Failed{"HTTP Error 503: Service Unavailable", false}},
        {"bare prefix", {"ERROR:"}, 2, RunError::Failed{"The download failed.", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunError::Interpret(c.lines, c.exitCode), c.expected) << c.name;
    }
}

TEST(RunErrorTrim, CutsPrefixAndTailsInOrder) {
    // Trimming drops the "ERROR:" prefix, then a bracketed tag and the id with its colon, then the
    // tail from " (caused by", "; please report", ". Please report" or "; see", then outer blanks;
    // an empty result becomes the generic message.
    const QList<std::pair<QString, QString>> cases = {
        {"ERROR: plain text", "plain text"},
        {"ERROR:   [yt:tab] PLx: list gone", "list gone"},
        // Without a tag the word before the colon stays.
        {"ERROR: Video: gone", "Video: gone"},
        // " (caused by" comes first even when "; please report" stands before it.
        {"ERROR: a; please report b (caused by c)", "a"},
        {"ERROR: a. Please report it", "a"},
        {"ERROR: a; see  https://x; see https://y", "a"},
        {"ERROR: a; see https://x", "a"},
        // Markers are case-sensitive.
        {"ERROR: a; Please Report", "a; Please Report"},
        {"  not an error line  ", "not an error line"},
        {"", "The download failed."},
        {"ERROR: [x] y:   ", "The download failed."},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(RunError::Trim(input), expected) << input.toStdString();
}

TEST(RunErrorTrim, LimitsTextElementsWithoutSplittingThem) {
    const QString exact(240, QChar('a'));
    EXPECT_EQ(RunError::Trim(exact), exact);

    // Over 240 elements, 239 are kept and an ellipsis is added; here the 239th is the space, which
    // is dropped, leaving 238 letters.
    const QString over = QString(238, QChar('a')) + " " + "bb";  // 241 elements
    EXPECT_EQ(RunError::Trim(over), QString(238, QChar('a')) + QChar(0x2026));

    // Combining sequences and surrogate pairs count as one element each.
    const QString accented = QString::fromUtf8("e\u0301");
    const QString emoji = QString::fromUtf8("\U0001F600");
    QString mixed;
    // Each "e" plus combining accent and each emoji count as one element, so 120 of each make
    // exactly 240.
    for (int i = 0; i < 120; ++i) mixed += accented + emoji;  // 240 elements, 480+ units
    EXPECT_EQ(RunError::Trim(mixed), mixed);
    const QString trimmed = RunError::Trim(mixed + "z");
    QString expected;
    for (int i = 0; i < 119; ++i) expected += accented + emoji;
    expected += accented;
    EXPECT_EQ(trimmed, expected + QChar(0x2026));

    // Whatever letter comes before, a pair is one element and is never cut.
    const QString pair = QString::fromUtf16(u"क😀");
    QString indic;
    // 121 pairs are 242 elements: 239 are kept (119 pairs and one letter) before the ellipsis.
    for (int i = 0; i < 121; ++i) indic += pair;  // 242 elements
    QString indicExpected;
    for (int i = 0; i < 119; ++i) indicExpected += pair;
    EXPECT_EQ(RunError::Trim(indic), indicExpected + QString::fromUtf16(u"क") + QChar(0x2026));
}

TEST(RunError, FlagsAndDescriptions) {
    // Matching is on the text and ignores case: the flag passed here is false, yet "HTTP ERROR
    // 403" still counts as transient.
    const RunError transient403 = RunError::Failed{"HTTP ERROR 403", false};
    EXPECT_TRUE(transient403.IsLikelyTransient());
    for (const char* text : {"HTTP Error 502: Bad Gateway", "Read timed out.", "IncompleteRead(5 bytes)",
                             "Connection reset by peer", "Unable to download video data: x"})
        EXPECT_TRUE(RunError(RunError::Failed{text, false}).IsLikelyTransient()) << text;
    EXPECT_FALSE(RunError(RunError::Failed{"HTTP Error 404: Not Found", false}).IsLikelyTransient());
    // Only Failed text is classified; a Launch error with timeout text is not transient.
    EXPECT_FALSE(RunError(RunError::Launch{"timed out"}).IsLikelyTransient());

    EXPECT_TRUE(
        RunError(RunError::Failed{"Postprocessing: Conversion Failed!", false}).IsPostprocessingFailure());
    EXPECT_TRUE(RunError(RunError::Failed{"ffmpeg exited with code 1", false}).IsPostprocessingFailure());
    EXPECT_FALSE(RunError(RunError::Failed{"timed out", false}).IsPostprocessingFailure());
    EXPECT_FALSE(RunError(RunError::Protected{}).IsPostprocessingFailure());

    EXPECT_EQ(RunError(RunError::Protected{}).Description(), "This media is protected and can't be saved.");
    EXPECT_TRUE(RunError(RunError::BotCheck{true}).Description().contains("even with your sign-in"));
    EXPECT_TRUE(RunError(RunError::BotCheck{false})
                    .Description()
                    .endsWith(QString::fromUtf8("or sign in (File \u2192 Settings).")));
    EXPECT_EQ(RunError(RunError::Failed{"msg", true}).Description(), "msg");
    EXPECT_EQ(RunError(RunError::Launch{"no such file"}).Description(),
              "The download engine couldn't be started (no such file).");
}

TEST(RunException, CarriesItsError) {
    // Every Cancelled exception carries an equal Cancelled error.
    const RunException cancelled = RunException::Cancelled();
    EXPECT_STREQ(cancelled.what(), "Cancelled.");
    EXPECT_TRUE(cancelled.Error().Is<RunError::Cancelled>());
    EXPECT_EQ(cancelled.Error(), RunException::Cancelled().Error());

    const RunException launch(RunError::Launch{QString::fromUtf8("caf\u00e9")});
    // what() holds the description as UTF-8, so non-ASCII text comes back unchanged.
    EXPECT_EQ(QString::fromUtf8(launch.what()), launch.Error().Description());
    EXPECT_NE(launch.Error(), RunError(RunError::Launch{"other"}));
}
