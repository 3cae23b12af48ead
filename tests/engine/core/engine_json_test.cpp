/*
 * Checks the JSON layer used for engine files. The Decode functions turn one text value into an
 * optional, returning nullopt for anything they refuse. ToJson with Serialize or SerializeIndented
 * writes values with fixed escaping and layout, and Read or ObjectReader read them back, throwing
 * JsonError on a wrong shape. Date, Mode and size-list conversions are traced through a full
 * write-then-read round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <QDateTime>
#include <QString>

#include "core/engine_json.h"

using namespace Vantrel;
using Json = EngineJson::Json;
using Sizes = QList<std::optional<std::int64_t>>;

namespace {

TEST(EngineJsonDecode, NumberAndIntegerDecoders) {
    struct Case {
        const char* text;
        std::optional<double> number;
        std::optional<std::int32_t> integer;
    };
    // The whole text must be one JSON number, with only surrounding whitespace allowed. DecodeInt
    // also refuses any exponent or fraction even when the value is whole ("1e3", "3.0"), and
    // anything outside int32: 2147483648 is one past the maximum. "99999999999999999999" is too
    // large for an integer but still becomes the double 1e20, while "1e400" overflows double and
    // is refused. A leading zero, as in "012", is not JSON.
    const Case cases[] = {
        {"1e3", 1000.0, std::nullopt},
        {"42", 42.0, 42},
        {" \t-7\r\n", -7.0, -7},
        {"3.0", 3.0, std::nullopt},
        {"2.5", 2.5, std::nullopt},
        {"2147483647", 2147483647.0, 2147483647},
        {"-2147483648", -2147483648.0, std::numeric_limits<std::int32_t>::min()},
        {"2147483648", 2147483648.0, std::nullopt},
        {"99999999999999999999", 1e20, std::nullopt},
        {"1e400", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"NA", std::nullopt, std::nullopt},
        {"None", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"\"12\"", std::nullopt, std::nullopt},
        {"12 13", std::nullopt, std::nullopt},
        {"12,", std::nullopt, std::nullopt},
        {"012", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EngineJson::DecodeNumber(c.text), c.number);
        EXPECT_EQ(EngineJson::DecodeInt(c.text), c.integer);
    }
}

TEST(EngineJsonDecode, TextAndSizeArrays) {
    // A string decoder accepts only a quoted JSON string, so null, NA and bare numbers give
    // nullopt rather than an empty or converted text.
    EXPECT_EQ(EngineJson::Decode<QString>("null"), std::nullopt);
    EXPECT_EQ(EngineJson::Decode<QString>("NA"), std::nullopt);
    EXPECT_EQ(EngineJson::Decode<QString>("42"), std::nullopt);
    EXPECT_EQ(EngineJson::Decode<QString>(R"("unterminated)"), std::nullopt);
    EXPECT_EQ(EngineJson::Decode<QString>(R"("C:\\Videos\\a \"b\" \u00e9\ud83d\ude00")"),
              QString::fromUtf8("C:\\Videos\\a \"b\" é😀"));
    EXPECT_EQ(EngineJson::Decode<QString>(R"( "" )"), QString(""));

    // A null element becomes an empty optional in place, keeping the list's length and order.
    EXPECT_EQ(EngineJson::Decode<Sizes>("[1000, null, 5]"), (Sizes{1000, std::nullopt, 5}));
    EXPECT_EQ(EngineJson::Decode<Sizes>("[]"), Sizes{});
    EXPECT_EQ(EngineJson::Decode<Sizes>("[9223372036854775807]"),
              (Sizes{std::numeric_limits<std::int64_t>::max()}));
    // Each is refused as a whole: 9223372036854775808 is one past int64's maximum, 1.5 is not
    // whole, "1" is a string, [1,] has a trailing comma, and null, {} and 5 are not arrays.
    for (const char* bad : {"null", "NA", "[1.5]", "[\"1\"]", "[1,]", "[9223372036854775808]", "{}", "5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(EngineJson::Decode<Sizes>(bad), std::nullopt);
    }
}

TEST(EngineJsonWrite, EscapesEverythingOutsidePrintableAsciiAndHtmlCharacters) {
    const QString text = QString::fromUtf8("a\"b\\c<d>e&f'g+h`i\n\t\x01\x7f é€😀/z");
    EXPECT_EQ(
        EngineJson::Serialize(EngineJson::ToJson(text)),
        R"("a\u0022b\\c\u003Cd\u003Ee\u0026f\u0027g\u002Bh\u0060i\u000A\u0009\u0001\u007F \u00E9\u20AC\uD83D\uDE00/z")");
    // Keys follow the same rules, and the text reads back unchanged.
    Json object = Json::object();
    object[text.toStdString()] = 1;
    const QByteArray bytes = EngineJson::Serialize(object);
    EXPECT_TRUE(QString::fromLatin1(bytes).startsWith(R"({"a\u0022b)"));
    // Parsing undoes every escape, so the key converted from UTF-8 equals the original text.
    EXPECT_EQ(QString::fromStdString(EngineJson::Parse(bytes).begin().key()), text);
    // Bytes that are not UTF-8 never reach the file as they are.
    EXPECT_EQ(EngineJson::Serialize(Json(std::string("x\xff"
                                                     "y"))),
              R"("x\uFFFDy")");
    // 0xD800 is a high surrogate with no low surrogate after it, so it too is written as U+FFFD.
    const QChar lone[] = {QChar(u'a'), QChar(0xD800), QChar(u'b')};
    EXPECT_EQ(EngineJson::Serialize(EngineJson::ToJson(QString(lone, 3))), R"("a\uFFFDb")");
}

TEST(EngineJsonWrite, CompactAndIndentedLayouts) {
    Json object = Json::object();
    object["versions"] = EngineJson::ToJson(EngineJson::TextMap{{"yt-dlp", "2025.01.01"}, {"deno", "2.1.4"}});
    object["lastUpdateCheck"] = EngineJson::ToJson(std::optional<QDateTime>());
    object["sizes"] = EngineJson::ToJson(Sizes{1, std::nullopt});
    object["empty"] = Json::array();
    object["ratio"] = EngineJson::ToJson(0.5);
    object["count"] = EngineJson::ToJson(std::int64_t{-3});
    // Compact output has no spaces, keeps keys in insertion order, both in the object and in the
    // TextMap, and writes an empty optional date as null.
    EXPECT_EQ(EngineJson::Serialize(object),
              R"({"versions":{"yt-dlp":"2025.01.01","deno":"2.1.4"},"lastUpdateCheck":null,)"
              R"("sizes":[1,null],"empty":[],"ratio":0.5,"count":-3})");
    Json small = Json::object();
    small["Mode"] = EngineJson::ToJson(Mode::Audio);
    small["WindowBounds"] = EngineJson::ToJson(Sizes{1, 2});
    small["Empty"] = Json::object();
    // Indented output uses two spaces per level, CRLF line ends, ": " after keys and no final line
    // end. An empty object stays {} on its key's line.
    EXPECT_EQ(EngineJson::SerializeIndented(small),
              "{\r\n  \"Mode\": \"Audio\",\r\n  \"WindowBounds\": [\r\n    1,\r\n    2\r\n  ],\r\n"
              "  \"Empty\": {}\r\n}");
}

TEST(EngineJsonValues, DatesCarryTheirOffset) {
    struct Case {
        QDateTime moment;
        const char* text;
    };
    const QDate day(2024, 5, 1);
    // The offset is written as ±hh:mm, with +00:00 rather than Z for UTC. Milliseconds lose
    // trailing zeros, so 250 gives .25 and 7 gives .007, and they are left out when zero.
    const Case cases[] = {
        {QDateTime(day, QTime(13, 4, 5), Qt::OffsetFromUTC, 2 * 3600), "2024-05-01T13:04:05+02:00"},
        {QDateTime(day, QTime(13, 4, 5, 250), Qt::OffsetFromUTC, -(5 * 3600 + 30 * 60)),
         "2024-05-01T13:04:05.25-05:30"},
        {QDateTime(day, QTime(0, 0, 0, 7), Qt::UTC), "2024-05-01T00:00:00.007+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json written = EngineJson::ToJson(c.moment);
        EXPECT_EQ(QString::fromStdString(written.get<std::string>()), c.text);
        const QDateTime read = EngineJson::Read<QDateTime>(written);
        EXPECT_EQ(read, c.moment);
        // QDateTime equality compares only the instant, so the offset's survival is checked on its
        // own.
        EXPECT_EQ(read.offsetFromUtc(), c.moment.offsetFromUtc());
    }
    // A local time is written with the machine's offset at that moment.
    const QDateTime local = QDateTime::currentDateTime();
    EXPECT_EQ(EngineJson::Read<QDateTime>(EngineJson::ToJson(local)).toMSecsSinceEpoch(),
              local.toMSecsSinceEpoch());

    // Readers accept other valid forms: seven fraction digits, Z.
    EXPECT_EQ(EngineJson::Read<QDateTime>(Json("2024-05-01T13:04:05.1234567Z")),
              QDateTime(day, QTime(13, 4, 5, 123), Qt::UTC));
    // Month 13 and hour 25 are out of range, and the empty and free-text values are not dates.
    for (const char* bad : {"2024-13-01T00:00:00Z", "yesterday", "2024-05-01T25:00:00+00:00", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(EngineJson::Read<QDateTime>(Json(bad)), EngineJson::JsonError);
    }
    EXPECT_THROW(EngineJson::Read<QDateTime>(Json(20240501)), EngineJson::JsonError);
    EXPECT_EQ(EngineJson::Read<std::optional<QDateTime>>(Json(nullptr)), std::nullopt);
}

TEST(EngineJsonValues, ModeIsWrittenByNameAndReadByNameOrNumber) {
    EXPECT_EQ(EngineJson::Serialize(EngineJson::ToJson(Mode::Video)), R"("Video")");
    EXPECT_EQ(EngineJson::Serialize(EngineJson::ToJson(Mode::Audio)), R"("Audio")");
    // Reading accepts 0 for Video, 1 for Audio, or the exact name.
    EXPECT_EQ(EngineJson::Read<Mode>(EngineJson::Parse(QString("1"))), Mode::Audio);
    EXPECT_EQ(EngineJson::Read<Mode>(EngineJson::Parse(QString("0"))), Mode::Video);
    EXPECT_EQ(EngineJson::Read<Mode>(EngineJson::Parse(QString(R"("Audio")"))), Mode::Audio);
    // Out-of-range numbers, 1.0, lower-case names, digits in quotes and non-numbers all throw.
    for (const char* bad : {"2", "-1", "1.0", R"("audio")", R"("1")", "null", "true"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(EngineJson::Read<Mode>(EngineJson::Parse(QString(bad))), EngineJson::JsonError);
    }
}

// The shape of a state file, read the way its owners do.
struct Sample {
    // The fields start at values no document below sets (Video, 7), so a field left untouched
    // shows that its key was not read.
    EngineJson::TextMap Versions;
    std::optional<QDateTime> LastUpdateCheck;
    Vantrel::Mode Mode = Vantrel::Mode::Video;
    std::int32_t Count = 7;
};

// Parse throws on malformed text, and each Read throws when its key is present with the wrong
// type.
Sample ReadSample(const QByteArray& bytes) {
    Sample sample;
    const Json document = EngineJson::Parse(bytes);
    EngineJson::ObjectReader reader(document);
    reader.Read("versions", sample.Versions);
    reader.Read("lastUpdateCheck", sample.LastUpdateCheck);
    reader.Read("mode", sample.Mode);
    reader.Read("count", sample.Count);
    return sample;
}

TEST(EngineJsonRead, StrictObjectReading) {
    // The unknown key is skipped whatever it holds, and "Count" differs in case from "count", so
    // the count is not read.
    const Sample sample =
        ReadSample(R"( {"versions":{"b":"2","a":"1"},"unknown":[{"x":1}],"mode":1,"Count":99} )");
    EXPECT_EQ(sample.Versions, (EngineJson::TextMap{{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ(sample.Mode, Mode::Audio);
    EXPECT_EQ(sample.Count, 7) << "keys match case-sensitively; a missing key keeps the initial value";
    EXPECT_EQ(sample.LastUpdateCheck, std::nullopt);

    // These cover a trailing comma, comments, a number in quotes, a fraction, 4294967296 (2^32,
    // above int32), null in place of a map or inside one, an unknown Mode name, two top-level
    // values, an array or null at the top, empty input, and a string holding invalid UTF-8.
    const char* invalid[] = {
        R"({"count":1,})",
        R"({"count":1} // note)",
        R"(/* note */ {"count":1})",
        R"({"count":"1"})",
        R"({"count":1.5})",
        R"({"count":4294967296})",
        R"({"versions":{"a":null}})",
        R"({"versions":null})",
        R"({"mode":"Both"})",
        R"({"count":1} {"count":2})",
        R"([{"count":1}])",
        "null",
        "",
        "{\"versions\":{\"a\":\"\xff\"}}",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ReadSample(text), EngineJson::JsonError);
    }
}

}  // namespace
