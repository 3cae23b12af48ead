#include "core/engine_json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <QRegularExpression>

namespace Vantrel {

namespace {

using Json = EngineJson::Json;
using JsonError = EngineJson::JsonError;

void AppendEscape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// A code point above U+FFFF becomes a surrogate pair: for U+1F600, less 0x10000 is 0xF600, 0xF600
// >> 10 is 0x3D giving 0xD83D, and 0xF600 & 0x3FF is 0x200 giving 0xDE00.
void AppendCodePoint(std::string& out, std::uint32_t codePoint) {
    if (codePoint >= 0x10000) {
        codePoint -= 0x10000;
        AppendEscape(out, 0xD800 + (codePoint >> 10));
        AppendEscape(out, 0xDC00 + (codePoint & 0x3FF));
    } else {
        AppendEscape(out, codePoint);
    }
}

// Decodes one UTF-8 sequence at text[i]; invalid input yields U+FFFD and
// consumes one byte.
std::uint32_t NextCodePoint(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    std::uint32_t codePoint = 0;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5 up would
    // pass U+10FFFF, so they fall to the replacement branch along with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of text also yields U+FFFD; only the lead byte is consumed, so
    // the bytes after it are decoded afresh.
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Forms longer than the value needs are refused, as are values past U+10FFFF and the surrogate
    // range UTF-8 may not carry; E0 80 80 decodes to 0, below 0x800, so it is overlong.
    const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    if (overlong || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    // Only a valid sequence advances past all its bytes.
    i += length;
    return codePoint;
}

void WriteString(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                case '&':
                case '\'':
                case '+':
                case '<':
                case '>':
                case '`':
                    AppendEscape(out, c);
                    break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        AppendEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
        } else {
            // NextCodePoint advances i itself, by the whole sequence or by one byte on invalid
            // input, so the loop never stalls.
            AppendCodePoint(out, NextCodePoint(text, i));
        }
    }
    out += '"';
}

// NaN and infinities have no JSON form and become null, so a later Read<double> of that value
// throws a type error.
void WriteDouble(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char buffer[32];
    // to_chars without a format gives the shortest text that reads back to the same double, which
    // fits the 32-char buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// A negative indent writes one line with no spaces; otherwise each element starts a CRLF line
// indented indent times its level. With indent 2, {"a":[1]} becomes {, then two spaces and "a": [,
// four spaces and 1, two spaces and ], and finally }.
void Write(std::string& out, const Json& value, int indent, int depth) {
    const auto newline = [&](int level) {
        if (indent < 0) return;
        out += "\r\n";
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (value.type()) {
        case Json::value_t::null:
        // A discarded value is written as null rather than failing.
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            WriteDouble(out, value.get<double>());
            break;
        case Json::value_t::string:
            WriteString(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::binary:
            // Binary values throw, so Serialize and SerializeIndented can throw JsonError too.
            throw JsonError("Binary values have no JSON form.");
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                Write(out, element, indent, depth + 1);
            }
            // The closing line break comes only after at least one element, so empty containers
            // stay [] and {}.
            if (!first) newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                WriteString(out, key);
                out += indent < 0 ? ":" : ": ";
                Write(out, element, indent, depth + 1);
            }
            if (!first) newline(depth);
            out += '}';
            break;
        }
    }
}

QByteArray Dump(const Json& value, int indent) {
    std::string out;
    Write(out, value, indent, 0);
    return QByteArray::fromStdString(out);
}

[[noreturn]] void WrongType(const char* expected, const Json& value) {
    throw JsonError(std::string("Expected ") + expected + ", found " + value.type_name() + ".");
}

// Returns a number within low and high inclusive or throws; a float such as 1.0 is no integer here
// and gives a type error.
std::int64_t ReadInteger(const Json& value, std::int64_t low, std::int64_t high) {
    std::int64_t number = 0;
    // Unsigned first: nlohmann counts unsigned values as integers too.
    if (value.is_number_unsigned()) {
        const auto unsignedNumber = value.get<std::uint64_t>();
        // Comparing as unsigned before the cast keeps a value above INT64_MAX from wrapping
        // negative; 3000000000 read as int32 fails here against high 2147483647.
        if (unsignedNumber > static_cast<std::uint64_t>(high)) throw JsonError("The number is out of range.");
        number = static_cast<std::int64_t>(unsignedNumber);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        WrongType("an integer", value);
    }
    if (number < low || number > high) throw JsonError("The number is out of range.");
    return number;
}

// Qt writes a lone surrogate as "?"; the files get U+FFFD instead.
std::string ToUtf8(const QString& text) {
    // copy stays null until the first lone surrogate, so text without one is converted as it is.
    QString copy;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        bool lone = false;
        if (c.isHighSurrogate())
            lone = i + 1 >= text.size() || !text[i + 1].isLowSurrogate();
        else if (c.isLowSurrogate())
            lone = i == 0 || !text[i - 1].isHighSurrogate();
        if (lone) {
            // The first lone surrogate takes the copy; later ones are replaced in it.
            if (copy.isNull()) copy = text;
            copy[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return (copy.isNull() ? text : copy).toStdString();
}

// Pads to at least two digits: 5 gives 05, and 14 stays 14.
QString TwoDigits(int number) {
    return QString::number(number).rightJustified(2, QLatin1Char('0'));
}

}  // namespace

// One line, with no spaces after colons or commas.
QByteArray EngineJson::Serialize(const Json& value) {
    return Dump(value, -1);
}

// Two spaces per level and CRLF line breaks.
QByteArray EngineJson::SerializeIndented(const Json& value) {
    return Dump(value, 2);
}

EngineJson::Json EngineJson::Parse(const QByteArray& utf8) {
    try {
        // Strict: comments are errors (the default), and so are trailing commas.
        return Json::parse(utf8.cbegin(), utf8.cend(), nullptr, true, false);
    } catch (const Json::exception& error) {
        // Every nlohmann failure reaches callers as JsonError with nlohmann's message.
        throw JsonError(error.what());
    }
}

EngineJson::Json EngineJson::Parse(const QString& text) {
    return Parse(text.toUtf8());
}

// Goes through ToUtf8, so a lone surrogate is stored as U+FFFD.
EngineJson::Json EngineJson::ToJson(const QString& text) {
    return Json(ToUtf8(text));
}

EngineJson::Json EngineJson::ToJson(const std::optional<QString>& text) {
    return text ? ToJson(*text) : Json(nullptr);
}

EngineJson::Json EngineJson::ToJson(double number) {
    return Json(number);
}

EngineJson::Json EngineJson::ToJson(const std::optional<std::int64_t>& number) {
    return number ? Json(*number) : Json(nullptr);
}

EngineJson::Json EngineJson::ToJson(const QList<std::optional<std::int64_t>>& numbers) {
    Json array = Json::array();
    for (const auto& number : numbers) array.push_back(ToJson(number));
    return array;
}

EngineJson::Json EngineJson::ToJson(bool value) {
    return Json(value);
}

// Writes the local clock time at the moment's own offset, trims trailing zeros from milliseconds
// and omits them when zero; UTC is written +00:00, never Z. For 09:05:00.120 at +5:30 the time
// part is T09:05:00.12+05:30.
EngineJson::Json EngineJson::ToJson(const QDateTime& moment) {
    if (!moment.isValid()) throw JsonError("The date is not valid.");
    const int offsetSeconds = moment.offsetFromUtc();
    const QDateTime local = moment.toOffsetFromUtc(offsetSeconds);
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (const int ms = local.time().msec(); ms != 0) {
        QString fraction = QString::number(ms).rightJustified(3, QLatin1Char('0'));
        while (fraction.endsWith(QLatin1Char('0'))) fraction.chop(1);
        text += QLatin1Char('.') + fraction;
    }
    // Sign and size are taken apart, so an offset of -12600 s gives 210 minutes and -03:30.
    const int minutes = std::abs(offsetSeconds) / 60;
    text += (offsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+')) + TwoDigits(minutes / 60) +
            QLatin1Char(':') + TwoDigits(minutes % 60);
    return ToJson(text);
}

EngineJson::Json EngineJson::ToJson(const std::optional<QDateTime>& moment) {
    return moment ? ToJson(*moment) : Json(nullptr);
}

EngineJson::Json EngineJson::ToJson(Vantrel::Mode mode) {
    return ToJson(ModeName(mode));
}

EngineJson::Json EngineJson::ToJson(const TextMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[ToUtf8(key)] = ToUtf8(value);
    return object;
}

// Any mode other than Audio is named Video.
QString EngineJson::ModeName(Vantrel::Mode mode) {
    return mode == Vantrel::Mode::Audio ? QStringLiteral("Audio") : QStringLiteral("Video");
}

template <>
QString EngineJson::Read<QString>(const Json& value) {
    // Only JSON strings pass; a number is not turned into text.
    if (!value.is_string()) WrongType("a string", value);
    return QString::fromStdString(value.get_ref<const std::string&>());
}

template <>
std::optional<QString> EngineJson::Read<std::optional<QString>>(const Json& value) {
    // Null gives none; any other value that is not a string still throws.
    if (value.is_null()) return std::nullopt;
    return Read<QString>(value);
}

template <>
double EngineJson::Read<double>(const Json& value) {
    // Integers are accepted as well as floats; a result that is not finite is refused, so only
    // finite doubles leave here.
    if (!value.is_number()) WrongType("a number", value);
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw JsonError("The number is out of range.");
    return number;
}

template <>
std::int32_t EngineJson::Read<std::int32_t>(const Json& value) {
    return static_cast<std::int32_t>(ReadInteger(value, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

template <>
std::int64_t EngineJson::Read<std::int64_t>(const Json& value) {
    return ReadInteger(value, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
}

template <>
std::optional<std::int64_t> EngineJson::Read<std::optional<std::int64_t>>(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return Read<std::int64_t>(value);
}

template <>
QList<std::optional<std::int64_t>> EngineJson::Read<QList<std::optional<std::int64_t>>>(const Json& value) {
    // Each element may be null or an integer, and one bad element fails the whole list.
    if (!value.is_array()) WrongType("an array", value);
    QList<std::optional<std::int64_t>> numbers;
    numbers.reserve(static_cast<qsizetype>(value.size()));
    for (const auto& element : value) numbers.append(Read<std::optional<std::int64_t>>(element));
    return numbers;
}

template <>
bool EngineJson::Read<bool>(const Json& value) {
    if (!value.is_boolean()) WrongType("true or false", value);
    return value.get<bool>();
}

template <>
QDateTime EngineJson::Read<QDateTime>(const Json& value) {
    // Accepts a date, T and hours and minutes, with optional seconds, up to seven fraction digits
    // and an optional Z or ±hh:mm offset.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?(Z|([+-])(\d{2}):(\d{2}))?$)"));
    const QString text = Read<QString>(value);
    const auto match = pattern.match(text);
    if (!match.hasMatch()) throw JsonError("The text is not a date and time.");
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    int ms = 0;
    // Fraction digits past milliseconds are dropped, not rounded: .1234567 keeps 123, while .5 is
    // padded to 500.
    if (match.hasCaptured(7)) ms = match.captured(7).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    const QTime time(number(4), number(5), match.hasCaptured(6) ? number(6) : 0, ms);
    // Ranges are left to QDate and QTime, so month 13 or hour 24 fail here.
    if (!date.isValid() || !time.isValid()) throw JsonError("The text is not a date and time.");
    QDateTime moment;
    // Text without a zone is read as the machine's local time.
    if (!match.hasCaptured(8)) {
        moment = QDateTime(date, time);
    } else if (match.capturedView(8) == QLatin1String("Z")) {
        moment = QDateTime(date, time, Qt::UTC);
    } else {
        const int hours = number(10);
        const int minutes = number(11);
        // Offsets are limited to 14 hours and 59 minutes; group 9 gives the sign.
        if (hours > 14 || minutes > 59) throw JsonError("The date's offset is out of range.");
        const int offset =
            (hours * 3600 + minutes * 60) * (match.capturedView(9) == QLatin1String("-") ? -1 : 1);
        moment = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    }
    // The combined moment is checked as well as its parts.
    if (!moment.isValid()) throw JsonError("The text is not a date and time.");
    return moment;
}

template <>
std::optional<QDateTime> EngineJson::Read<std::optional<QDateTime>>(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return Read<QDateTime>(value);
}

template <>
Vantrel::Mode EngineJson::Read<Vantrel::Mode>(const Json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "Video") return Vantrel::Mode::Video;
        if (name == "Audio") return Vantrel::Mode::Audio;
        throw JsonError("Unknown mode \"" + name + "\".");
    }
    if (value.is_number_integer()) {
        switch (ReadInteger(value, 0, 1)) {
            case 0:
                return Vantrel::Mode::Video;
            default:
                return Vantrel::Mode::Audio;
        }
    }
    // WrongType never returns, so no value is needed after it.
    WrongType("a mode", value);
}

template <>
EngineJson::TextMap EngineJson::Read<EngineJson::TextMap>(const Json& value) {
    // Each member's value must be a string, or the whole map fails.
    if (!value.is_object()) WrongType("an object", value);
    TextMap map;
    for (const auto& [key, element] : value.items())
        map.append({QString::fromStdString(key), Read<QString>(element)});
    return map;
}

EngineJson::ObjectReader::ObjectReader(const Json& object) : object_(object) {
    // The check at construction means Find always works on an object.
    if (!object.is_object()) WrongType("an object", object);
}

// A missing key gives null, which callers can tell apart from a JSON null value.
const EngineJson::Json* EngineJson::ObjectReader::Find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

namespace {

template <typename T>
std::optional<T> DecodeAs(const QString& text) {
    try {
        const Json value = EngineJson::Parse(text);
        if (value.is_null()) return std::nullopt;
        return EngineJson::Read<T>(value);
    } catch (const EngineJson::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace

template <>
std::optional<QString> EngineJson::Decode<QString>(const QString& text) {
    return DecodeAs<QString>(text);
}

template <>
std::optional<QList<std::optional<std::int64_t>>> EngineJson::Decode<QList<std::optional<std::int64_t>>>(
    const QString& text) {
    return DecodeAs<QList<std::optional<std::int64_t>>>(text);
}

std::optional<double> EngineJson::DecodeNumber(const QString& text) {
    return DecodeAs<double>(text);
}

// DecodeInt("1.5") gives none, because a float is no integer, while DecodeNumber("12") gives 12.0.
std::optional<std::int32_t> EngineJson::DecodeInt(const QString& text) {
    return DecodeAs<std::int32_t>(text);
}

}  // namespace Vantrel
