#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/mode.h"

namespace Vantrel {

// The one set of JSON conventions of the engine's files and of the JSON
// fields in the tools' output.
//
// Writing a state file: build an EngineJson::Json object (insertion order is
// kept), one key per member in the order the type declares them, every member
// written, a member without a value as null. Keys are the member names in
// camel case ("Versions" -> "versions", "LastUpdateCheck" ->
// "lastUpdateCheck"). Convert each member with ToJson and turn the whole
// document into bytes with Serialize:
//
//     EngineJson::Json object = EngineJson::Json::object();
//     object["versions"] = EngineJson::ToJson(state.Versions);
//     object["lastUpdateCheck"] = EngineJson::ToJson(state.LastUpdateCheck);
//     QByteArray bytes = EngineJson::Serialize(object);
//
// Reading one: Parse the bytes (strict: no comments, no trailing commas,
// nothing after the value), then read members with an ObjectReader, which
// matches keys exactly, skips keys it is not asked for and leaves a member
// whose key is missing untouched:
//
//     EngineJson::Json document = EngineJson::Parse(bytes);  // may be null
//     EngineJson::ObjectReader reader(document);             // not an object: throws
//     reader.Read("versions", state.Versions);
//     reader.Read("lastUpdateCheck", state.LastUpdateCheck);
//
// Every reading failure (bad syntax, a value of the wrong JSON type, a number
// out of range, a number written inside a string, an unknown Mode name) is a
// JsonError; nothing else is thrown for bad input. All functions are
// stateless and safe to call from any thread.
class EngineJson {
public:
    using Json = nlohmann::ordered_json;

    // A map of text to text, in its own order; keys compare case-sensitively.
    using TextMap = QList<std::pair<QString, QString>>;

    class JsonError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Compact UTF-8: no white space, no line break at the end. Every character
    // of a string outside printable ASCII, and each of " & ' + < > `, is
    // written as a \uXXXX escape (upper-case hex, surrogate pairs beyond the
    // BMP); the backslash is written as \\. Invalid UTF-8 becomes U+FFFD, and
    // numbers that are not finite become null.
    static QByteArray Serialize(const Json& value);

    // The same escaping, laid out for people: two spaces per level, ": "
    // between key and value, CR LF line breaks, none after the last line.
    static QByteArray SerializeIndented(const Json& value);

    // Strict parsing of one JSON value with leading and trailing white space.
    static Json Parse(const QByteArray& utf8);
    static Json Parse(const QString& text);

    // Member values. A missing optional becomes null. A date is written as
    // ISO 8601 with its UTC offset: 2024-05-01T13:04:05.25+02:00 (fraction
    // only when not zero, trailing zeros dropped). Mode is written as its name.
    static Json ToJson(const QString& text);
    static Json ToJson(const std::optional<QString>& text);
    static Json ToJson(double number);
    template <std::integral I>
    requires(!std::is_same_v<I, bool>) static Json ToJson(I number) { return Json(number); }
    static Json ToJson(const std::optional<std::int64_t>& number);
    static Json ToJson(const QList<std::optional<std::int64_t>>& numbers);
    static Json ToJson(bool value);
    static Json ToJson(const QDateTime& moment);
    static Json ToJson(const std::optional<QDateTime>& moment);
    static Json ToJson(Vantrel::Mode mode);
    static Json ToJson(const TextMap& map);

    // Reads a value as type T; the wrong JSON type throws JsonError. Defined
    // for exactly the types of ToJson:
    //   QString                  a string (null is an error)
    //   std::optional<QString>   a string or null
    //   double                   any finite number
    //   std::int32_t, int64_t    an integer in range, no fraction or exponent
    //   std::optional<int64_t>   such an integer or null
    //   QList<std::optional<int64_t>>  an array of those
    //   bool                     true or false
    //   QDateTime                an ISO 8601 string; with no offset, local time
    //   std::optional<QDateTime> such a string or null
    //   Vantrel::Mode            "Video" or "Audio", or the number 0 or 1
    //   TextMap                  an object of strings; a null value is an error
    //                            (read it as a Json and walk it when nulls matter)
    template <typename T>
    static T Read(const Json& value);

    // Reads the members of one JSON object. Keys match case-sensitively; keys
    // never asked for are ignored.
    class ObjectReader {
    public:
        // Throws JsonError unless the value is a JSON object.
        explicit ObjectReader(const Json& object);

        // The member's value, or null when the key is missing.
        const Json* Find(const char* key) const;

        // Sets member from the key's value when the key is present; leaves it
        // alone when it is missing. A value of the wrong type throws JsonError.
        template <typename T>
        void Read(const char* key, T& member) const {
            if (const Json* value = Find(key)) member = EngineJson::Read<T>(*value);
        }

    private:
        const Json& object_;
    };

    // The decoders of fields cut out of a tool's output line: the whole text
    // must be one JSON value of the type (white space around it allowed).
    // Malformed text, another type, a number out of range and JSON null all
    // give nullopt; nothing is thrown. Decode is defined for QString and
    // QList<std::optional<std::int64_t>>.
    template <typename T>
    static std::optional<T> Decode(const QString& text);

    // Any JSON number ("1e3" is 1000); a number inside a string is not one.
    static std::optional<double> DecodeNumber(const QString& text);

    // A JSON integer within the 32-bit range ("3.0" is not one).
    static std::optional<std::int32_t> DecodeInt(const QString& text);

    // The Mode name as written ("Video", "Audio").
    static QString ModeName(Vantrel::Mode mode);
};

template <>
QString EngineJson::Read<QString>(const Json& value);
template <>
std::optional<QString> EngineJson::Read<std::optional<QString>>(const Json& value);
template <>
double EngineJson::Read<double>(const Json& value);
template <>
std::int32_t EngineJson::Read<std::int32_t>(const Json& value);
template <>
std::int64_t EngineJson::Read<std::int64_t>(const Json& value);
template <>
std::optional<std::int64_t> EngineJson::Read<std::optional<std::int64_t>>(const Json& value);
template <>
QList<std::optional<std::int64_t>> EngineJson::Read<QList<std::optional<std::int64_t>>>(const Json& value);
template <>
bool EngineJson::Read<bool>(const Json& value);
template <>
QDateTime EngineJson::Read<QDateTime>(const Json& value);
template <>
std::optional<QDateTime> EngineJson::Read<std::optional<QDateTime>>(const Json& value);
template <>
Vantrel::Mode EngineJson::Read<Vantrel::Mode>(const Json& value);
template <>
EngineJson::TextMap EngineJson::Read<EngineJson::TextMap>(const Json& value);

template <>
std::optional<QString> EngineJson::Decode<QString>(const QString& text);
template <>
std::optional<QList<std::optional<std::int64_t>>> EngineJson::Decode<QList<std::optional<std::int64_t>>>(
    const QString& text);

}  // namespace Vantrel
