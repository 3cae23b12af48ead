/*
 * Refines Qt's grapheme boundaries with a hand-written subset of Unicode's cluster rules. Ends
 * walks each boundary that QTextBoundaryFinder proposes and keeps it only where MayBreak, looking
 * at the two scalar values that meet there, allows a break. The small classifiers feed MayBreak
 * from fixed code-point ranges and Qt's character categories. WithoutLoneSurrogates stands apart
 * and only rewrites unpaired UTF-16 halves.
 */
#include "core/text_elements.h"

#include <initializer_list>
#include <utility>

#include <QTextBoundaryFinder>

namespace Vantrel {

namespace {

using Range = std::pair<char32_t, char32_t>;

// Both bounds are inclusive. The scan is linear, so the order of the ranges never changes the
// answer.
bool InAny(char32_t c, std::initializer_list<Range> ranges) {
    for (const Range& range : ranges)
        if (c >= range.first && c <= range.second) return true;
    return false;
}

constexpr char32_t Zwnj = 0x200C;
constexpr char32_t Zwj = 0x200D;

// The scalar value that starts at i, and the one that ends just before i; a
// lone surrogate stands for itself.
char32_t ScalarAt(const QString& text, qsizetype i) {
    // A high surrogate at the last index, or one not followed by a low surrogate, falls through
    // and is returned as its own unit.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[i], text[i + 1]);
    return text[i].unicode();
}
qsizetype StartBefore(const QString& text, qsizetype i) {
    // Requires i >= 1. It steps back two units only over a complete pair, so an unpaired low
    // surrogate counts as one scalar.
    if (i >= 2 && text[i - 1].isLowSurrogate() && text[i - 2].isHighSurrogate()) return i - 2;
    return i - 1;
}

// Prepend characters attach to what follows them, so MayBreak tests them only on the side before
// the boundary.
bool IsPrepend(char32_t c) {
    return InAny(c, {{0x0600, 0x0605},
                     {0x06DD, 0x06DD},
                     {0x070F, 0x070F},
                     {0x0890, 0x0891},
                     {0x08E2, 0x08E2},
                     {0x0D4E, 0x0D4E},
                     {0x110BD, 0x110BD},
                     {0x110CD, 0x110CD},
                     {0x111C2, 0x111C3},
                     {0x1193F, 0x1193F},
                     {0x11941, 0x11941},
                     {0x11A3A, 0x11A3A},
                     {0x11A84, 0x11A89},
                     {0x11D46, 0x11D46},
                     {0x11F02, 0x11F02}});
}

bool IsExtend(char32_t c) {
    // Counting the zero-width joiner as extend means no break is allowed before a joiner. The
    // pictographic test in MayBreak then decides about the character after it.
    if (c == Zwnj || c == Zwj) return true;
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing) return true;
    // Emoji skin-tone modifiers, tag characters, half-width sound marks.
    return InAny(c, {{0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xFF9E, 0xFF9F}});
}

bool IsSpacingMark(char32_t c) {
    if (c == 0x0E33 || c == 0x0EB3) return true;  // Thai and Lao sara am
    if (QChar::category(c) != QChar::Mark_SpacingCombining) return false;
    // The few spacing marks that Unicode lets stand on their own.
    return !InAny(c, {{0x102B, 0x102C},
                      {0x1038, 0x1038},
                      {0x1062, 0x1064},
                      {0x1067, 0x106D},
                      {0x1083, 0x1083},
                      {0x1087, 0x108C},
                      {0x108F, 0x108F},
                      {0x109A, 0x109C},
                      {0x1A61, 0x1A61},
                      {0x1A63, 0x1A64},
                      {0xAA7B, 0xAA7B},
                      {0xAA7D, 0xAA7D},
                      {0x11720, 0x11721}});
}

// Controls, line and paragraph separators, format characters that join
// nothing, and lone surrogates: a break is always allowed next to them.
bool IsControl(char32_t c) {
    // These are format characters by category but must not split text. They are excluded before
    // the category switch; otherwise a joiner, tag or prepend character would allow breaks on both
    // its sides.
    if (c == Zwnj || c == Zwj || IsPrepend(c) || InAny(c, {{0xE0020, 0xE007F}})) return false;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

// Broader than Unicode's Extended_Pictographic; it only decides whether an
// emoji after a zero-width joiner continues the sequence before it.
bool IsPictographic(char32_t c) {
    // Regional indicators and skin-tone modifiers lie inside the wide 0x1F000-0x1FAFF range below,
    // so they are cut out first.
    if (InAny(c, {{0x1F1E6, 0x1F1FF}, {0x1F3FB, 0x1F3FF}})) return false;
    return InAny(c,
                 {{0x00A9, 0x00A9},  {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},
                  {0x2139, 0x2139},  {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x231A, 0x231B}, {0x2328, 0x2328},
                  {0x2388, 0x2388},  {0x23CF, 0x23CF}, {0x23E9, 0x23F3}, {0x23F8, 0x23FA}, {0x24C2, 0x24C2},
                  {0x25AA, 0x25AB},  {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x27BF},
                  {0x2934, 0x2935},  {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
                  {0x3030, 0x3030},  {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1FAFF},
                  {0x1FC00, 0x1FFFD}});
}

bool IsRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

enum class Jamo { None, L, V, T, LV, LVT };

Jamo JamoOf(char32_t c) {
    if (InAny(c, {{0x1100, 0x115F}, {0xA960, 0xA97C}})) return Jamo::L;
    if (InAny(c, {{0x1160, 0x11A7}, {0xD7B0, 0xD7C6}})) return Jamo::V;
    if (InAny(c, {{0x11A8, 0x11FF}, {0xD7CB, 0xD7FB}})) return Jamo::T;
    // Precomposed syllables from 0xAC00 come in groups of 28, and the first of each group has no
    // final part. For example, 0xAC00 gives 0, so LV; 0xAC01 gives 1, so LVT.
    if (c >= 0xAC00 && c <= 0xD7A3) return (c - 0xAC00) % 28 == 0 ? Jamo::LV : Jamo::LVT;
    return Jamo::None;
}

bool HangulJoins(char32_t before, char32_t after) {
    const Jamo a = JamoOf(before);
    const Jamo b = JamoOf(after);
    // L joins L, V or either syllable form. LV or V joins V or T. LVT or T joins only T.
    switch (a) {
        case Jamo::L:
            return b == Jamo::L || b == Jamo::V || b == Jamo::LV || b == Jamo::LVT;
        case Jamo::LV:
        case Jamo::V:
            return b == Jamo::V || b == Jamo::T;
        case Jamo::LVT:
        case Jamo::T:
            return b == Jamo::T;
        default:
            return false;
    }
}

// Whether Unicode allows a break between the scalar values that meet at i.
bool MayBreak(const QString& text, qsizetype i) {
    // MayBreak needs 0 < i < text.size(), which Ends ensures. A boundary between the halves of a
    // pair is never kept.
    if (text[i - 1].isHighSurrogate() && text[i].isLowSurrogate()) return false;
    const qsizetype beforeStart = StartBefore(text, i);
    const char32_t before = ScalarAt(text, beforeStart);
    const char32_t after = ScalarAt(text, i);
    // CR LF is tested before the control rule because both characters are controls, which would
    // otherwise allow the break.
    if (before == U'\r' && after == U'\n') return false;
    if (IsControl(before) || IsControl(after)) return true;
    if (HangulJoins(before, after)) return false;
    // This runs after the control and Hangul rules, so a mark after a control still breaks.
    if (IsExtend(after) || IsSpacingMark(after) || IsPrepend(before)) return false;
    if (before == Zwj && IsPictographic(after)) {
        // An emoji, any marks, a joiner: the emoji after it belongs to the sequence.
        qsizetype at = beforeStart;
        // Walks back from the joiner across extend characters such as skin-tone modifiers. Meeting
        // a pictograph keeps the sequence whole. A non-extend character or a second joiner stops
        // the search and leaves the decision to the rules below.
        while (at > 0) {
            at = StartBefore(text, at);
            const char32_t c = ScalarAt(text, at);
            if (IsPictographic(c)) return false;
            if (!IsExtend(c) || c == Zwj) break;
        }
    }
    if (IsRegionalIndicator(before) && IsRegionalIndicator(after)) {
        // Flags pair up from the start of a run of regional indicators.
        int run = 1;
        // Example: three indicators A B C, two units each, at 0, 2 and 4. At i=2, nothing lies
        // before A, so run=1, odd, and there is no break. At i=4, A is counted, so run=2, even,
        // and a break is allowed: AB pairs and C stands alone.
        for (qsizetype at = beforeStart; at > 0;) {
            at = StartBefore(text, at);
            if (!IsRegionalIndicator(ScalarAt(text, at))) break;
            ++run;
        }
        if (run % 2 == 1) return false;
    }
    return true;
}

}  // namespace

// Boundary 0 is skipped. text.size() is kept without MayBreak, which needs a value on both sides.
// Example: "e" followed by U+0301 is two units; a boundary reported at 1 fails MayBreak because
// U+0301 is a nonspacing mark, so the result is [2].
QList<qsizetype> TextElements::Ends(const QString& text, qsizetype most) {
    QList<qsizetype> ends;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        // The limit is checked before appending, so at most `most` ends come back; with `most` at
        // 0 the list is empty.
        if (most >= 0 && ends.size() >= most) return ends;
        if (at > 0 && (at >= text.size() || MayBreak(text, at))) ends.append(at);
    }
    if (most >= 0 && ends.size() >= most) return ends;
    // Adds the end of the text when the last kept boundary fell short of it, so every non-empty
    // text ends at text.size().
    if (!text.isEmpty() && (ends.isEmpty() || ends.back() != text.size())) ends.append(text.size());
    return ends;
}

QString TextElements::WithoutLoneSurrogates(const QString& text) {
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        // A valid pair is stepped over as one unit; any other surrogate, high or low, is unpaired
        // and gets replaced.
        if (out[i].isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate()) {
            ++i;
        } else if (out[i].isSurrogate()) {
            out[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return out;
}

}  // namespace Vantrel
