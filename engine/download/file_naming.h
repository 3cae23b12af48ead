#pragma once

#include <QString>

namespace Vantrel {

// Safe file names made from media titles. The rules are Windows' rules, kept
// on Linux because finished files often travel to Windows-formatted drives.
class FileNaming {
public:
    // A non-empty file-name stem for any text: characters that Windows refuses
    // are replaced or dropped, controls become spaces, runs of spaces collapse,
    // leading dots and trailing dots and spaces go, the length is cut to
    // maxLength UTF-16 units and 200 UTF-8 bytes at a grapheme boundary, an
    // empty result becomes "Untitled", and a reserved device name ("CON",
    // "com1.txt") gets "_" appended. Lone surrogates become U+FFFD.
    static QString Sanitize(const QString& name, int maxLength);

    // The n-th file name to try: "stem.ext", then "stem (2).ext", ... An empty
    // extension gives names without a dot.
    static QString Candidate(const QString& stem, const QString& extension, int n);

    // The longest prefix made of whole grapheme clusters that holds at most
    // maxChars UTF-16 units and at most 200 UTF-8 bytes.
    static QString Truncate(const QString& text, int maxChars);
};

}  // namespace Vantrel
