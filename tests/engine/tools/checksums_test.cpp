/*
 * Checks the checksum helpers. `Parse` turns the text of a published checksum file into a map from
 * file name to lower-case digest, and `Expected` picks the digest for one asset from that map.
 * `Sha256` and `Sha256Async` hash a file on disk. The map that `Parse` returns is what `Expected`
 * reads, so the fallback rules tested here depend on how `Parse` stores an unnamed hash: under the
 * empty name.
 */
#include <gtest/gtest.h>

#include <system_error>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include "support/test_support.h"
#include "tools/checksums.h"

using namespace Vantrel;
using Testing::Await;
using Testing::WriteFile;

namespace {

// Sixty-four lower-case hex digits, the exact shape of a SHA-256 digest, so `Parse` accepts it
// unchanged.
const QString A = QString(64, 'a');
// A second valid digest, distinct from A, so tests can tell which line won; its upper-cased form
// checks that parsing lowers the case.
const QString B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the expected map in the order given; inserting a name twice keeps only the later hash.
Checksums::Map MapOf(std::initializer_list<std::pair<QString, QString>> entries) {
    Checksums::Map map;
    for (const auto& [name, hash] : entries) map.insert(name, hash);
    return map;
}

// Each case pairs raw file text with the exact map it must yield: a leading star on the name is
// dropped, any run of spaces separates, a hash with no name goes under the empty key, and a line
// whose digest is not exactly 64 hex digits or uses a tab is skipped.
TEST(Checksums, ParseReadsBothPublishedShapes) {
    const struct {
        const char* name;
        QString text;
        Checksums::Map expected;
    } cases[] = {
        {"sha256sum binary marker", A + "  *yt-dlp_linux.zip\n", MapOf({{"yt-dlp_linux.zip", A}})},
        {"one blank", A + " yt-dlp_linux.zip", MapOf({{"yt-dlp_linux.zip", A}})},
        {"several blanks", A + "     yt-dlp_linux.zip  ", MapOf({{"yt-dlp_linux.zip", A}})},
        {"upper-case hash", B.toUpper() + "  deno.zip", MapOf({{"deno.zip", B}})},
        {"bare hash", "  " + B.toUpper() + "  \n", MapOf({{"", B}})},
        {"PowerShell list",
         "\r\nAlgorithm : SHA256\r\nHash      : " + B.toUpper() + "\r\nPath      : C:\\x\\ffmpeg.zip\r\n\r\n",
         MapOf({{"", B}})},
        {"last of a name wins", A + "  f\n" + B + "  f\n" + A + "\n" + B + "\n", MapOf({{"f", B}, {"", B}})},
        {"CR, LF and CRLF alike", A + "  one\r" + B + "  two\n" + A + "  three\r\n\r\n" + B + " four",
         MapOf({{"one", A}, {"two", B}, {"three", A}, {"four", B}})},
        {"63 and 65 digits", A.left(63) + "  short\n" + A + "a  long\n", {}},
        {"not hexadecimal", A.left(63) + "g  name\n" + A.left(63) + "\u0661  digit\n", {}},
        {"tab separator", A + "\tname\n", {}},
        {"blank lines", " \t \n\t\n   \r\n", {}},
        {"text of no use", "<html>Not Found</html>", {}},
        {"star kept past the first", A + "  **twice", MapOf({{"*twice", A}})},
    };
    // The case name is streamed into the failure message so a mismatch points at the case.
    for (const auto& c : cases) EXPECT_EQ(Checksums::Parse(c.text), c.expected) << c.name;
}

// Lookup needs an exact, case-sensitive name match; the unnamed hash is used only when it is the
// map's sole entry, so a named entry beside it disables the fallback.
TEST(Checksums, ExpectedFallsBackOnlyToALoneUnnamedHash) {
    EXPECT_EQ(Checksums::Expected(MapOf({{"a.zip", A}, {"b.zip", B}}), "b.zip"), B);
    EXPECT_EQ(Checksums::Expected(MapOf({{"", B}}), "anything.zip"), B);
    EXPECT_EQ(Checksums::Expected(MapOf({{"other.zip", A}}), "a.zip"), std::nullopt);
    EXPECT_EQ(Checksums::Expected(MapOf({{"", B}, {"other.zip", A}}), "a.zip"), std::nullopt);
    EXPECT_EQ(Checksums::Expected(MapOf({{"A.zip", A}}), "a.zip"), std::nullopt);
    EXPECT_EQ(Checksums::Expected({}, "a.zip"), std::nullopt);
}

// The two short contents have fixed digests; the large one is checked against Qt's own hash of the
// same bytes.
TEST(Checksums, Sha256HashesTheWholeFile) {
    QTemporaryDir dir;
    // About three megabytes; with byte i set to i*7 mod 256 (for example i=37 gives 259 mod 256 =
    // 3), a skipped or repeated stretch would change the digest.
    QByteArray large(3 * 1000 * 1000 + 17, '\0');
    for (int i = 0; i < large.size(); ++i) large[i] = char(i * 7 % 256);
    const struct {
        QByteArray content;
        QString expected;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {large, QCryptographicHash::hash(large, QCryptographicHash::Sha256).toHex()},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so every hash sees only that case's content.
        const QString path = WriteFile(dir.filePath("file"), c.content);
        EXPECT_EQ(Checksums::Sha256(path), c.expected);
        // The asynchronous form must give the same lower-case hex text as the blocking one.
        EXPECT_EQ(Await(Checksums::Sha256Async(path)), c.expected);
    }
}

// Failure surfaces as a thrown std::system_error, not as an empty or sentinel digest.
TEST(Checksums, Sha256OfAnUnreadableFileFails) {
    QTemporaryDir dir;
    // A path that does not exist must throw from both the blocking and the asynchronous form.
    EXPECT_THROW(Checksums::Sha256(dir.filePath("missing")), std::system_error);
    EXPECT_THROW(Await(Checksums::Sha256Async(dir.filePath("missing"))), std::system_error);
    // A folder opens but cannot be read.
    EXPECT_THROW(Checksums::Sha256(dir.path()), std::system_error);
}

}  // namespace
