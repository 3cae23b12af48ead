/*
 * Checks TextElements::Ends, which lists where each user-perceived character ends as a UTF-16
 * offset, and WithoutLoneSurrogates, which replaces unpaired surrogates with U+FFFD. Each case is
 * a table row compared against its expected offsets, and the text's code units are printed when a
 * row fails.
 */
#include "core/text_elements.h"

#include <gtest/gtest.h>

using namespace Vantrel;

namespace {

QString Text(const char16_t* units) {
    return QString::fromUtf16(units);
}

// Prints each UTF-16 unit in hex so a failing row shows which units it held, since emoji, joiners
// and combining marks look alike when printed.
std::string Units(const QString& text) {
    std::string out;
    for (const QChar c : text) out += QString::number(c.unicode(), 16).toStdString() + " ";
    return out;
}

TEST(TextElements, NeverEndsInsideAPairOrACluster) {
    const struct {
        const char16_t* text;
        QList<qsizetype> ends;
    } cases[] = {
        // After these letters Qt 6.4 reports a boundary at every unit.
        {u"क😀", {1, 3}},
        {u"ก😀x", {1, 3, 4}},
        {u"ไทย😀", {1, 2, 3, 5}},
        {u"က😀", {1, 3}},
        {u"ក😀", {1, 3}},
        {u"क\u0301", {2}},
        {u"क👍🏽", {1, 5}},
        {u"क🇫🇮🇸🇪", {1, 5, 9}},
        {u"क👨‍👩‍👧", {1, 9}},
        {u"क\u1100\u1161\u11A8", {1, 4}},
        {u"क\r\n", {1, 3}},
        {u"कกำ", {1, 3}},
        // Where Qt is right, its answer stands.
        {u"abc", {1, 2, 3}},
        {u"e\u0301x", {2, 3}},
        {u"😀😀", {2, 4}},
        {u"🇫🇮🇸🇪🇫", {4, 8, 10}},
        {u"a\u200Db", {2, 3}},
        {u"\n\u0301", {1, 2}},
        {u"한국", {1, 2}},
        {u"", {}},
    };
    // Ends returns offsets just past each element, so "abc" gives 1, 2, 3 and empty text gives no
    // offsets at all.
    for (const auto& c : cases) {
        const QString text = Text(c.text);
        EXPECT_EQ(TextElements::Ends(text), c.ends) << Units(text);
    }
    // A lone surrogate stands alone; `most` stops early.
    const QString lone = QString("a") + QChar(0xD83D) + "b";
    EXPECT_EQ(TextElements::Ends(lone), (QList<qsizetype>{1, 2, 3}));
    // With a limit of 3, listing stops after three ends: 1 for क, 3 for the emoji's surrogate
    // pair, 4 for the second क, so the final 6 is never reached.
    EXPECT_EQ(TextElements::Ends(Text(u"क😀क😀"), 3), (QList<qsizetype>{1, 3, 4}));
    EXPECT_EQ(TextElements::Ends(Text(u"ab"), 0), QList<qsizetype>{});
}

TEST(TextElements, LoneSurrogatesBecomeReplacementCharacters) {
    const QString pair = Text(u"😀");
    // This covers a low surrogate at the start, a valid pair that must survive, a high surrogate
    // followed by a letter, and a high surrogate at the very end.
    const QString text = QString(QChar(0xDE00)) + pair + QChar(0xD83D) + "x" + QChar(0xD83D);
    EXPECT_EQ(TextElements::WithoutLoneSurrogates(text),
              QString(QChar(0xFFFD)) + pair + QChar(0xFFFD) + "x" + QChar(0xFFFD));
}

}  // namespace
