/*
 * Turns the marker lines of a yt-dlp run into run events and keeps what the owner reads later.
 * Consume sorts each line by prefix. Progress lines update per-format downloaded and total byte
 * lists, keyed by their last field. Info lines set the expected size, which later progress lines
 * prefer over the summed totals. The processing marker is reported once. File lines replace the
 * recorded path, and "ERROR:" lines pile up. All number fields go through Number or Integer, which
 * copy trimmed ASCII into a buffer for from_chars, and all sums saturate instead of overflowing.
 */
#include "download/output_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/engine_json.h"

namespace Vantrel {

namespace {

// None of these prefixes starts another one ("TRVINFO|" differs from "TRV|" at the fourth
// character), so the order of the checks in Consume does not change which parser a line reaches.
constexpr QStringView ProgressPrefix = u"TRV|";
constexpr QStringView InfoPrefix = u"TRVINFO|";
constexpr QStringView ProcessingPrefix = u"TRVPP|";
constexpr QStringView FilePrefix = u"TRVFILE|";
constexpr QStringView ErrorPrefix = u"ERROR:";

// The white space that number parsing allows around a number.
bool IsBlank(char16_t c) {
    // The range tab to carriage return covers the five control codes 9 to 13, the same set that
    // C's isspace accepts besides the space.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// An all-blank text leaves begin == end and yields an empty view, which ToAscii then refuses.
QStringView TrimBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin].unicode())) ++begin;
    while (end > begin && IsBlank(text[end - 1].unicode())) --end;
    return text.sliced(begin, end - begin);
}

// Copies plain ASCII into buffer, dropping one leading "+", which from_chars refuses.
// Returns the length, or -1 when the text cannot be a number.
int ToAscii(QStringView text, char* buffer, int capacity) {
    // After one "+" is dropped, a second sign is refused: "+-5" would otherwise reach from_chars
    // as "-5" and pass as a number.
    if (text.startsWith(u'+')) {
        text = text.sliced(1);
        if (text.startsWith(u'-') || text.startsWith(u'+')) return -1;
    }
    // The length is clamped to the buffer, and a length equal to capacity means the text did not
    // fit with its terminator. For Number's 64-byte buffer, 63 characters are the most that parse;
    // empty text is refused too.
    const int length = int(std::min<qsizetype>(text.size(), capacity));
    if (length == 0 || length == capacity) return -1;
    for (int i = 0; i < length; ++i) {
        const char16_t c = text[i].unicode();
        // Anything beyond ASCII, such as full-width digits, is refused here rather than being cut
        // down to a byte.
        if (c > 0x7f) return -1;
        buffer[i] = char(c);
    }
    // The terminator lets strtod in Number read the buffer as a C string.
    buffer[length] = '\0';
    return length;
}

// Overflow can only come from b pushing past an end, so b's sign picks the end: max + 1 gives max,
// min + (-1) gives min.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// Truncation toward zero, NaN as 0, the range ends for anything beyond them.
std::int64_t ToInt64(double value) {
    // 9223372036854775808.0 is 2^63. Int64's largest value has no exact double, so any double at
    // or beyond ±2^63 maps to the range end instead of an undefined cast. Infinity lands there as
    // well.
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// An empty list sums to 0.
std::int64_t Sum(const QList<std::pair<QString, std::int64_t>>& map) {
    std::int64_t sum = 0;
    for (const auto& entry : map) sum = SaturatingAdd(sum, entry.second);
    return sum;
}

// Cuts at most `count` fields; the last one keeps any further separators.
// Returns how many fields there are, or count + 1 when there are more.
std::size_t Cut(QStringView line, QStringView* parts, std::size_t count, bool keepRest) {
    // The parts array must hold count views. With keepRest false, a line that has a bar left after
    // count - 1 fields returns count + 1 without writing past the array. For example,
    // "TRV|a|b|c|d|e|f|g" gives exactly 8, and one more bar gives 9.
    std::size_t found = 0;
    qsizetype start = 0;
    while (true) {
        // With keepRest, the last field takes the rest of the line, bars included, so a title
        // containing "|" stays whole.
        if (found + 1 == count && keepRest) {
            parts[found++] = line.sliced(start);
            return found;
        }
        const qsizetype bar = line.indexOf(u'|', start);
        if (bar < 0) {
            parts[found++] = line.sliced(start);
            return found;
        }
        if (found + 1 == count) return count + 1;
        parts[found++] = line.sliced(start, bar - start);
        start = bar + 1;
    }
}

}  // namespace

std::optional<RunEvent> OutputParser::Consume(const QString& text) {
    const QStringView line = text;
    if (line.startsWith(ProgressPrefix)) return ParseProgress(line);
    if (line.startsWith(InfoPrefix)) return ParseInfo(line);
    if (line.startsWith(ProcessingPrefix)) {
        // Only once per run, and only after something was downloaded.
        if (downloaded_.isEmpty() || processingSent_) return std::nullopt;
        processingSent_ = true;
        return RunEvent{RunEvent::Processing{}};
    }
    if (line.startsWith(FilePrefix)) {
        // An undecodable path keeps the previous one; either way the line yields no event.
        if (auto path = EngineJson::Decode<QString>(line.sliced(FilePrefix.size()).toString()))
            filePath_ = std::move(*path);
        return std::nullopt;
    }
    // Error lines are kept whole, prefix included, for RunError::Interpret.
    if (line.startsWith(ErrorPrefix)) errorLines_.append(text);
    return std::nullopt;
}

std::optional<RunEvent> OutputParser::ParseProgress(QStringView line) {
    std::array<QStringView, 8> parts;
    // Exactly 8 fields are needed: 0 the prefix, 2 downloaded, 3 total, 4 the fallback total, 5
    // speed, 7 the format key. A line without a readable downloaded count gives no event.
    if (Cut(line, parts.data(), parts.size(), false) != 8) return std::nullopt;
    const auto downloaded = Number(parts[2]);
    if (!downloaded) return std::nullopt;

    const QStringView key = parts[7];
    Set(downloaded_, key, ToInt64(*downloaded));
    auto total = Number(parts[3]);
    if (!total) total = Number(parts[4]);
    if (total) Set(totals_, key, ToInt64(*total));

    const std::int64_t d = Sum(downloaded_);
    std::optional<std::int64_t> e = expectedBytes_;
    // Totals are summed only when every format with downloaded bytes also has a total: totals_
    // holds no key that downloaded_ lacks, so equal sizes mean full coverage. An info line's
    // expected size always wins.
    if (!e && downloaded_.size() == totals_.size()) e = Sum(totals_);

    DownloadProgress progress;
    progress.DownloadedBytes = d;
    // Example: video 50 of 100 and audio 10 of 20 give d = 60 and e = 120, so the fraction is 0.5.
    // A speed of 6 then gives 60 / 6 = 10 seconds left. When d exceeds e, the fraction caps at 1
    // and the time left is 0.
    if (e && *e > 0) progress.Fraction = std::min(1.0, double(d) / double(*e));
    if (const auto speed = Number(parts[5]); speed && *speed > 0) progress.BytesPerSecond = speed;
    if (e && progress.BytesPerSecond) {
        const double left = *e > d ? double(*e) - double(d) : 0.0;
        progress.SecondsRemaining = left / *progress.BytesPerSecond;
    }
    return RunEvent{RunEvent::Progress{progress}};
}

std::optional<RunEvent> OutputParser::ParseInfo(QStringView line) {
    std::array<QStringView, 7> parts;
    // Seven or more fields are needed: 1 to 4 are the size fields, 5 the duration, and 6 the JSON
    // title, which keeps any bars. Each info line overwrites expectedBytes_, even with none, and
    // an undecodable title becomes empty.
    if (Cut(line, parts.data(), parts.size(), true) < 7) return std::nullopt;
    expectedBytes_ = ExpectedBytes(parts[1], parts[2], parts[3], parts[4]);
    MediaInfo media;
    media.Title = EngineJson::Decode<QString>(parts[6].toString()).value_or(QString());
    media.Duration = Number(parts[5]);
    media.ExpectedBytes = expectedBytes_;
    return RunEvent{RunEvent::Info{media}};
}

// A linear search fits the one or two keys. The view is copied into a QString only when a new key
// is added.
void OutputParser::Set(ByteMap& map, QStringView key, std::int64_t value) {
    for (auto& entry : map) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    map.append({key.toString(), value});
}

std::optional<double> OutputParser::Number(QStringView text) {
    // Only an exact "NA" is caught here. A padded " NA" still fails the character filter below, so
    // both give absent.
    if (text == u"NA") return std::nullopt;
    std::array<char, 64> buffer;
    const int length = ToAscii(TrimBlanks(text), buffer.data(), int(buffer.size()));
    if (length < 0) return std::nullopt;
    // Hexadecimal and the words inf and nan are no numbers of the tools' output.
    for (int i = 0; i < length; ++i) {
        const char c = buffer[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(buffer.data(), buffer.data() + length, value);
    // from_chars must use the whole buffer: "1-2" passes the filter but stops at "-", so it is
    // refused.
    if (end != buffer.data() + length) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Beyond the double range: strtod gives the infinity or zero that overflow means.
        value = std::strtod(buffer.data(), nullptr);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> OutputParser::Integer(QStringView text) {
    // No character filter is needed because integer from_chars takes only digits and a leading
    // "-". "1.5" stops at the dot and is refused, and values beyond int64 fail with an error. The
    // 32-byte buffer allows 31 characters.
    std::array<char, 32> buffer;
    const int length = ToAscii(TrimBlanks(text), buffer.data(), int(buffer.size()));
    if (length < 0) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(buffer.data(), buffer.data() + length, value);
    if (error != std::errc() || end != buffer.data() + length) return std::nullopt;
    return value;
}

std::optional<std::int64_t> OutputParser::ExpectedBytes(QStringView requestedSizes,
                                                        QStringView requestedApprox, QStringView size,
                                                        QStringView sizeApprox) {
    using Sizes = QList<std::optional<std::int64_t>>;
    // A field that does not decode as a JSON list counts as an empty list.
    const Sizes a = EngineJson::Decode<Sizes>(requestedSizes.toString()).value_or(Sizes());
    const Sizes b = EngineJson::Decode<Sizes>(requestedApprox.toString()).value_or(Sizes());
    // With no per-format lists, the single exact size is used, then the approximate one.
    if (a.isEmpty() && b.isEmpty()) {
        if (auto exact = Integer(size)) return exact;
        return Integer(sizeApprox);
    }
    // Each format needs an exact or an approximate size, else the sum means nothing.
    std::int64_t sum = 0;
    const qsizetype count = std::max(a.size(), b.size());
    // Per format, the exact size wins and the approximate one fills a gap. Example: exact [100,
    // null] and approximate [90, 40] give 100 + 40 = 140. A format missing both, as in exact
    // [null] with no approximate list, makes the whole result absent.
    for (qsizetype i = 0; i < count; ++i) {
        std::optional<std::int64_t> value;
        if (i < a.size() && a[i]) {
            value = a[i];
        } else if (i < b.size()) {
            value = b[i];
        }
        if (!value) return std::nullopt;
        sum = SaturatingAdd(sum, *value);
    }
    return sum;
}

}  // namespace Vantrel
