/*
 * Turns arbitrary titles into file-name stems and numbered candidate names. Sanitize runs a fixed
 * pipeline: MapCharacters replaces or drops refused characters, CollapseSpaces normalizes ASCII
 * spaces, leading dots and white space are stripped, Truncate cuts at a grapheme boundary under
 * both a unit limit and a byte limit, trailing dots and white space are stripped, and reserved
 * device names get a suffix. Truncate measures bytes with Utf8Length for each element that
 * TextElements::Ends yields.
 */
#include "download/file_naming.h"

#include <algorithm>
#include <array>

#include <QStringView>

#include "core/text_elements.h"

namespace Vantrel {

namespace {

// The UTF-8 byte cap that Truncate applies on top of the caller's unit limit.
constexpr int kMaxUtf8Bytes = 200;

const std::array<QStringView, 28>& ReservedNames() {
    static const std::array<QStringView, 28> names = {
        u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2", u"COM3", u"COM4", u"COM5", u"COM6",
        u"COM7", u"COM8", u"COM9", u"COM¹", u"COM²", u"COM³", u"LPT1", u"LPT2", u"LPT3", u"LPT4",
        u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9", u"LPT¹", u"LPT²", u"LPT³"};
    return names;
}

// Compares the whole stem without regard to case, so "com1" matches but "com10" does not.
bool IsReserved(QStringView part) {
    for (const QStringView name : ReservedNames())
        if (part.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Step 1: map every scalar value; a lone surrogate counts as U+FFFD.
QString MapCharacters(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            // Every control character and every mapped one lies in the BMP.
            out.append(c).append(name[++i]);
            continue;
        }
        if (c.isSurrogate()) {
            out += QChar(QChar::ReplacementCharacter);
            continue;
        }
        switch (c.unicode()) {
            case u'"':
                out += QLatin1Char('\'');
                break;
            case u'*':
            case u'/':
            case u':':
            case u'<':
            case u'>':
            case u'\\':
            case u'|':
                out += QLatin1Char('-');
                break;
            case u'?':
                break;
            case 0x2028:
            case 0x2029:
                out += QLatin1Char(' ');
                break;
            default:
                out += c.category() == QChar::Other_Control ? QChar(u' ') : c;
        }
    }
    return out;
}

// Single spaces between words, none at the ends.
QString CollapseSpaces(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (c == QLatin1Char(' ')) {
            // Leading spaces never set the flag because out is still empty, and a trailing flag is
            // never flushed, so "  a   b " becomes "a b".
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace) out += QLatin1Char(' ');
        pendingSpace = false;
        out += c;
    }
    return out;
}

int Utf8Length(QStringView element) {
    int bytes = 0;
    for (qsizetype i = 0; i < element.size(); ++i) {
        const char16_t unit = element[i].unicode();
        if (unit < 0x80)
            bytes += 1;
        else if (unit < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(unit) && i + 1 < element.size() && element[i + 1].isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else
            bytes += 3;  // a lone surrogate is written as U+FFFD
    }
    return bytes;
}

}  // namespace

QString FileNaming::Truncate(const QString& text, int maxChars) {
    const QString clean = TextElements::WithoutLoneSurrogates(text);
    qsizetype end = 0;
    int bytes = 0;
    // Every element is at least one unit long: more than maxChars are never needed.
    for (const qsizetype next : TextElements::Ends(clean, qsizetype(std::max(maxChars, 0)) + 1)) {
        bytes += Utf8Length(QStringView(clean).sliced(end, next - end));
        // end advances only past elements that fit both limits, so a grapheme that would cross
        // either one is dropped whole, never split.
        if (bytes > kMaxUtf8Bytes || next > maxChars) break;
        end = next;
    }
    return clean.left(end);
}

QString FileNaming::Sanitize(const QString& name, int maxLength) {
    QString text = CollapseSpaces(MapCharacters(name));
    // Until none is left in front: a name that starts with a dot is hidden on Linux.
    while (true) {
        // Example: ".. .x" loses "..", then the space, then ".", and ends as "x"; each pass strips
        // dots first and then trims white space.
        qsizetype dots = 0;
        while (dots < text.size() && text[dots] == QLatin1Char('.')) ++dots;
        const QString trimmed = text.mid(dots).trimmed();
        if (trimmed.size() == text.size()) break;
        text = trimmed;
    }
    text = Truncate(text, maxLength);
    // Until stable: trimming other white space can bare another dot ("Vol.\u3000").
    while (true) {
        qsizetype end = text.size();
        while (end > 0 && (text[end - 1] == QLatin1Char('.') || text[end - 1] == QLatin1Char(' '))) --end;
        const QString trimmed = text.left(end).trimmed();
        if (trimmed.size() == text.size()) break;
        text = trimmed;
    }
    if (text.isEmpty()) return QStringLiteral("Untitled");

    // Only the part before the first dot, with trailing white space chopped, is checked, so "CON
    // .mp4" and "com1.txt" both match. The "_" goes at the end of the whole name, giving
    // "com1.txt_".
    QStringView part = QStringView(text);
    if (const qsizetype dot = part.indexOf(QLatin1Char('.')); dot >= 0) part = part.left(dot);
    while (!part.isEmpty() && part.back().isSpace()) part.chop(1);
    if (IsReserved(part)) return text + QLatin1Char('_');
    return text;
}

QString FileNaming::Candidate(const QString& stem, const QString& extension, int n) {
    const QString suffix = extension.isEmpty() ? QString() : QLatin1Char('.') + extension;
    // n of 1 or less gives the plain name; n 3 with extension "mp4" gives "stem (3).mp4".
    if (n <= 1) return stem + suffix;
    return stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + suffix;
}

}  // namespace Vantrel
