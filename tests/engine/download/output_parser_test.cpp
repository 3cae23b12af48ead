/*
 * Drives OutputParser through Consume with the engine's pipe-separated lines (TRV progress,
 * TRVINFO, TRVPP, TRVFILE) and plain text, then checks the returned RunEvent and the state read
 * back through ExpectedBytes, FilePath and ErrorLines. The parser keeps state across calls:
 * downloaded bytes and totals per format key, an expected size set by the latest valid info line,
 * and whether progress has been seen, which gates the single Processing event. The static readers
 * Number, Integer and the four-argument ExpectedBytes are checked on their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <QList>
#include <QString>

#include "download/output_parser.h"

using namespace Vantrel;

namespace {

// Builds an eight-field progress line: tag, phase, downloaded, total, estimate, speed, a fixed NA
// field, then the format key. Field counts of seven or nine are rejected below.
QString Progress(const QString& downloaded, const QString& total, const QString& estimate,
                 const QString& speed, const QString& key) {
    return "TRV|downloading|" + downloaded + "|" + total + "|" + estimate + "|" + speed + "|NA|" + key;
}

// Builds a seven-field info line with the duration fixed at 12.5 and the title given as JSON text.
QString Info(const QString& requested, const QString& approx, const QString& size = "NA",
             const QString& sizeApprox = "NA", const QString& title = "\"Title\"") {
    return "TRVINFO|" + requested + "|" + approx + "|" + size + "|" + sizeApprox + "|12.5|" + title;
}

// Records a failure but still returns a default DownloadProgress when the event is missing or of
// another kind, so callers never dereference an empty optional.
DownloadProgress ProgressOf(const std::optional<RunEvent>& event) {
    EXPECT_TRUE(event && event->Is<RunEvent::Progress>());
    if (!event || !event->Is<RunEvent::Progress>()) return {};
    return event->As<RunEvent::Progress>()->Value;
}

}  // namespace

// Fraction is 1000 / 4000 = 0.25 and time left is (4000 - 1000) / 500 = 6 seconds.
TEST(OutputParserProgress, SingleFormatWithTotal) {
    OutputParser parser;
    const auto progress = ProgressOf(parser.Consume(Progress("1000", "4000", "NA", "500", "137")));
    EXPECT_EQ(progress.DownloadedBytes, 1000);
    EXPECT_EQ(progress.Fraction, 0.25);
    EXPECT_EQ(progress.BytesPerSecond, 500.0);
    EXPECT_EQ(progress.SecondsRemaining, 6.0);
}

TEST(OutputParserProgress, FormatsAreSummedOnceEachHasATotal) {
    OutputParser parser;
    // Only the video so far: its total alone counts.
    auto progress = ProgressOf(parser.Consume(Progress("500", "1000", "NA", "NA", "137")));
    EXPECT_EQ(progress.Fraction, 0.5);
    EXPECT_EQ(progress.BytesPerSecond, std::nullopt);
    EXPECT_EQ(progress.SecondsRemaining, std::nullopt);

    // The audio reports bytes but no total: no fraction until it has one.
    progress = ProgressOf(parser.Consume(Progress("100", "NA", "NA", "0", "140")));
    EXPECT_EQ(progress.DownloadedBytes, 600);
    EXPECT_EQ(progress.Fraction, std::nullopt);

    // The estimate stands in for a missing total; a key's bytes are replaced, not added.
    progress = ProgressOf(parser.Consume(Progress("200", "NA", "1000", "100", "140")));
    EXPECT_EQ(progress.DownloadedBytes, 700);
    EXPECT_EQ(progress.Fraction, 0.35);
    EXPECT_EQ(progress.SecondsRemaining, 13.0);

    // Format keys are case-sensitive.
    progress = ProgressOf(parser.Consume(Progress("1", "NA", "NA", "NA", "137A")));
    EXPECT_EQ(progress.DownloadedBytes, 701);
    EXPECT_EQ(progress.Fraction, std::nullopt);
}

TEST(OutputParserProgress, ExpectedSizeWinsOverTotalsUntilReplaced) {
    OutputParser parser;
    // The requested list sums to 2000, and that size takes the place of the per-format totals.
    parser.Consume(Info("[1000, 1000]", "null"));
    EXPECT_EQ(parser.ExpectedBytes(), 2000);
    // 500 / 2000 = 0.25 and (2000 - 500) / 100 = 15 seconds; the line's own total of 800 is
    // ignored.
    auto progress = ProgressOf(parser.Consume(Progress("500", "800", "NA", "100", "137")));
    EXPECT_EQ(progress.Fraction, 0.25);
    EXPECT_EQ(progress.SecondsRemaining, 15.0);

    // Beyond the expected size: full, nothing left.
    progress = ProgressOf(parser.Consume(Progress("3000", "800", "NA", "100", "137")));
    EXPECT_EQ(progress.Fraction, 1.0);
    EXPECT_EQ(progress.SecondsRemaining, 0.0);

    // A later info line without a size drops it; the totals count again.
    parser.Consume(Info("NA", "NA"));
    EXPECT_EQ(parser.ExpectedBytes(), std::nullopt);
    // With no expected size, the single key's total counts again: 400 / 800.
    progress = ProgressOf(parser.Consume(Progress("400", "800", "NA", "NA", "137")));
    EXPECT_EQ(progress.Fraction, 0.5);
}

TEST(OutputParserProgress, MalformedLinesChangeNothing) {
    OutputParser parser;
    // Each line is rejected for an unreadable downloaded value, a wrong field count, or having no
    // pipe separators at all.
    const QList<QString> ignored = {
        Progress("NA", "4000", "NA", "500", "137"),
        Progress("None", "4000", "NA", "500", "137"),
        Progress("1,000", "4000", "NA", "500", "137"),
        "TRV|downloading|1000|4000|NA|500|NA",            // 7 fields
        "TRV|downloading|1000|4000|NA|500|NA|137|extra",  // 9 fields
        "TRV downloading 1000",
    };
    for (const auto& line : ignored) EXPECT_EQ(parser.Consume(line), std::nullopt) << line.toStdString();
    // Nothing was recorded: a post-processing line still reports nothing.
    EXPECT_EQ(parser.Consume("TRVPP|started|Merger"), std::nullopt);

    // Blanks, signs and exponents are numbers; the first line fixes the total.
    auto progress = ProgressOf(parser.Consume(Progress(" 2e3 ", "+4000.0", "NA", "NA", "137")));
    EXPECT_EQ(progress.DownloadedBytes, 2000);
    EXPECT_EQ(progress.Fraction, 0.5);
}

// Processing is only announced once some progress has arrived, and only the first time; a finished
// line and later postprocessors yield nothing.
TEST(OutputParserProgress, ProcessingIsReportedOnceAfterProgress) {
    OutputParser parser;
    EXPECT_EQ(parser.Consume("TRVPP|started|Merger"), std::nullopt);
    parser.Consume(Progress("10", "10", "NA", "NA", "18"));
    EXPECT_EQ(parser.Consume("TRVPP|started|Merger"), RunEvent{RunEvent::Processing{}});
    EXPECT_EQ(parser.Consume("TRVPP|finished|Merger"), std::nullopt);
    parser.Consume(Progress("10", "10", "NA", "NA", "140"));
    EXPECT_EQ(parser.Consume("TRVPP|started|FFmpegExtractAudio"), std::nullopt);
}

TEST(OutputParserInfo, ReadsTitleDurationAndExpectedSize) {
    OutputParser parser;
    // The title is JSON text and may itself contain "|", so the fields from the sixth onward must
    // reach the title whole; the size field gives 1234 bytes.
    const auto event = parser.Consume("TRVINFO|NA|NA|1234|NA|61.5|\"A | B \\u00e9\"");
    ASSERT_TRUE(event && event->Is<RunEvent::Info>());
    EXPECT_EQ(event->As<RunEvent::Info>()->Media, (MediaInfo{QString::fromUtf8("A | B \u00e9"), 61.5, 1234}));

    // A title that isn't JSON text is empty; a missing duration is absent.
    const auto bare = parser.Consume("TRVINFO|NA|NA|NA|NA|NA|NA");
    ASSERT_TRUE(bare && bare->Is<RunEvent::Info>());
    EXPECT_EQ(bare->As<RunEvent::Info>()->Media, (MediaInfo{QString(), std::nullopt, std::nullopt}));

    // Too few fields: ignored, the expected size stays.
    parser.Consume(Info("NA", "NA", "99"));
    // Only six fields, so the line is dropped and the size of 99 set just before is kept.
    EXPECT_EQ(parser.Consume("TRVINFO|NA|NA|5|NA|1"), std::nullopt);
    EXPECT_EQ(parser.ExpectedBytes(), 99);
}

TEST(OutputParserInfo, ExpectedBytesFromTheSizeFields) {
    struct Case {
        const char* requested;
        const char* approx;
        const char* size;
        const char* sizeApprox;
        std::optional<std::int64_t> expected;
    };
    // Lists are matched by index, and a null or absent requested entry falls back to the approx
    // entry at the same index; one index with neither makes the whole result unknown, and then the
    // scalar sizes are not used. Without a usable list, the size wins over the approximate size, a
    // value that is not a whole int64 falls through to the approximate one, and an int64 overflow
    // in the sum stops at the maximum.
    const QList<Case> cases = {
        {"[1000, null]", "[null, 500]", "NA", "NA", 1500},
        {"[1000, null]", "[null, null]", "7", "8", std::nullopt},
        {"[1000, null]", "[null]", "7", "8", std::nullopt},
        {"[1000]", "[null, 500]", "NA", "NA", 1500},
        {"[null]", "[300]", "NA", "NA", 300},
        {"null", "NA", "2000", "3000", 2000},
        {"[]", "[]", "NA", "3000", 3000},
        {"NA", "NA", "2000.5", "3000", 3000},
        {"NA", "NA", "2000.5", "NA", std::nullopt},
        {"NA", "NA", " -5 ", "NA", -5},
        {"NA", "NA", "99999999999999999999", "1", 1},
        {"[9223372036854775807, 1]", "null", "NA", "NA", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutputParser::ExpectedBytes(QString(c.requested), QString(c.approx), QString(c.size),
                                              QString(c.sizeApprox)),
                  c.expected)
            << c.requested << " " << c.approx << " " << c.size << " " << c.sizeApprox;
    }
}

// Number takes blanks, a single sign, a leading dot and exponents, turns overflow into infinity,
// and rejects NA, empty text, commas, hex and doubled signs. Integer takes only whole decimal text
// that fits in int64, so "4.0" and "1e3" fail.
TEST(OutputParserNumbers, NumberAndIntegerReaders) {
    const QList<std::pair<const char*, std::optional<double>>> numbers = {
        {"NA", std::nullopt},   {"", std::nullopt},
        {"None", std::nullopt}, {"1,5", std::nullopt},
        {"0x10", std::nullopt}, {"+-1", std::nullopt},
        {"12", 12.0},           {" -1.5e2\t", -150.0},
        {"+.5", 0.5},           {"1e999", std::numeric_limits<double>::infinity()},
    };
    for (const auto& [text, expected] : numbers)
        EXPECT_EQ(OutputParser::Number(QString(text)), expected) << text;

    const QList<std::pair<const char*, std::optional<std::int64_t>>> integers = {
        {"42", 42},
        {" +7 ", 7},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"4.0", std::nullopt},
        {"1e3", std::nullopt},
        {"NA", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : integers)
        EXPECT_EQ(OutputParser::Integer(QString(text)), expected) << text;
}

TEST(OutputParserLines, FileLineAndErrorLines) {
    OutputParser parser;
    // File lines never produce an event; the path is JSON-decoded, so doubled backslashes become
    // single ones.
    EXPECT_EQ(parser.Consume(R"(TRVFILE|"C:\\jobs\\done\\media.mp4")"), std::nullopt);
    EXPECT_EQ(parser.FilePath(), QString(R"(C:\jobs\done\media.mp4)"));
    // Null and non-JSON leave the path; a later line replaces it, "|" included.
    parser.Consume("TRVFILE|null");
    parser.Consume("TRVFILE|/not json");
    EXPECT_EQ(parser.FilePath(), QString(R"(C:\jobs\done\media.mp4)"));
    parser.Consume(R"(TRVFILE|"/w/done/a|b.m4a")");
    EXPECT_EQ(parser.FilePath(), QString("/w/done/a|b.m4a"));

    // Only lines starting with "ERROR:" in that exact case are kept, in arrival order and
    // unchanged, and none of them yields an event.
    for (const char* line :
         {"ERROR: [youtube] x: gone", "WARNING: slow", "[download] 5%", "error: lower", "ERROR:second"})
        EXPECT_EQ(parser.Consume(QString(line)), std::nullopt);
    EXPECT_EQ(parser.ErrorLines(), (QList<QString>{"ERROR: [youtube] x: gone", "ERROR:second"}));
}
