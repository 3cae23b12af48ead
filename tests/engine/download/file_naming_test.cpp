/*
 * Checks how FileNaming turns a media title into a file-name stem and a numbered file name.
 * Sanitize is tested for its character mapping, trimming, device-name guard and cuts. Truncate is
 * tested for its two budgets, the length argument in UTF-16 units and, as the cases show, 200
 * UTF-8 bytes, and for never splitting a grapheme. Candidate is tested for its numbering. One test
 * runs hostile titles through Sanitize and Candidate and creates each resulting file in a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "download/file_naming.h"

using namespace Vantrel;

namespace {

QString Repeat(const QString& piece, int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// A valid high-then-low pair is skipped as a unit by stepping past its low half. So a low
// surrogate reached by itself, or a high one at the end or before a non-low unit, counts as lone.
bool HasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return true;
    }
    return false;
}

TEST(FileNamingSanitize, MapsTrimsAndFallsBack) {
    struct Case {
        QString title;
        QString expected;
    };
    // Every case uses a budget of 200, so only mapping and trimming decide the result. Slashes,
    // colons, angle brackets, bars, stars and backslashes become hyphens, and double quotes become
    // single ones. Question marks are dropped, whitespace runs shrink to one space, and dots and
    // spaces are stripped at both ends. A result that ends up empty becomes Untitled.
    const Case cases[] = {
        {"AC/DC: Live <2024> | a*b\\c", "AC-DC- Live -2024- - a-b-c"},
        {"Say \"hi\"?", "Say 'hi'"},
        {"What?!?", "What!"},
        {"word\t  word", "word word"},
        {"line\nbreak\r\x01\x7f end", "line break end"},
        {QString("a") + QChar(0x2028) + "b" + QChar(0x2029) + "c" + QChar(0x85) + "d", "a b c d"},
        {"...hidden", "hidden"},
        {" . .x", "x"},
        {". .. .", "Untitled"},
        {"ends with dots...", "ends with dots"},
        {"dots and spaces . . ", "dots and spaces"},
        {"???", "Untitled"},
        {" . . .  ", "Untitled"},
        {"", "Untitled"},
        {"\x01\x02\t", "Untitled"},
        {QString(" ") + QChar(0x3000) + "wide" + QChar(0x3000), "wide"},
        {QString::fromUtf8("Ünïcödé 日本語 😀"), QString::fromUtf8("Ünïcödé 日本語 😀")},
        // A lone surrogate becomes U+FFFD; a pair stays a pair.
        {QString("a") + QChar(0xD83D) + "b" + QChar(0xDE00),
         QString("a") + QChar(0xFFFD) + "b" + QChar(0xFFFD)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(FileNaming::Sanitize(c.title, 200), c.expected);
    }
}

TEST(FileNamingSanitize, ReservedDeviceNamesGetAnUnderscore) {
    struct Case {
        const char16_t* title;
        const char16_t* expected;
    };
    // The guard looks at the part before the first dot, ignoring case and trailing spaces, and it
    // runs after mapping and stripping: CON? first loses its question mark and ...PRN its dots.
    // Names that merely begin with a device name, such as CONSOLE, COM10 or Nul Points, are left
    // alone, as are COM0 and a bare LPT.
    const Case cases[] = {
        {u"CON", u"CON_"},
        {u"con", u"con_"},
        {u"Aux", u"Aux_"},
        {u"nul.txt", u"nul.txt_"},
        {u"LPT9.part.two", u"LPT9.part.two_"},
        {u"com1 .mp4", u"com1 .mp4_"},
        {u"COM¹", u"COM¹_"},
        {u"lpt³.x", u"lpt³.x_"},
        {u"CON?", u"CON_"},
        {u"...PRN", u"PRN_"},
        {u"CONSOLE", u"CONSOLE"},
        {u"COM10", u"COM10"},
        {u"COM0", u"COM0"},
        {u"LPT", u"LPT"},
        {u"CON-tent.mp4", u"CON-tent.mp4"},
        {u"Nul Points", u"Nul Points"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.title).toStdString());
        EXPECT_EQ(FileNaming::Sanitize(QString::fromUtf16(c.title), 80), QString::fromUtf16(c.expected));
    }
}

TEST(FileNamingTruncate, KeepsWholeGraphemesWithinBothBudgets) {
    const QString euro = QString::fromUtf8("€");  // 3 UTF-8 bytes, 1 UTF-16 unit
    // Here the byte cap binds before the 100-unit budget: 66 euro signs are 198 bytes, and a 67th
    // would make 201. At a budget of 10 the unit budget binds instead.
    EXPECT_EQ(FileNaming::Truncate(Repeat(euro, 300), 100), Repeat(euro, 66));
    EXPECT_EQ(FileNaming::Sanitize(Repeat(euro, 300), 66), Repeat(euro, 66));
    EXPECT_EQ(FileNaming::Truncate(Repeat(euro, 300), 10), Repeat(euro, 10));
    // A budget of 251 units still stops at 200 plain letters, the byte cap. 199 letters plus the
    // two-byte é would be 201 bytes, so the é goes.
    EXPECT_EQ(FileNaming::Truncate(Repeat("a", 250), 251), Repeat("a", 200));
    EXPECT_EQ(FileNaming::Truncate(Repeat("a", 199) + QString::fromUtf8("é"), 251), Repeat("a", 199));
    EXPECT_EQ(FileNaming::Truncate("short", 100), "short");
    EXPECT_EQ(FileNaming::Truncate("short", 0), "");

    // A thumbs-up with a skin-tone modifier: 4 UTF-16 units, 8 bytes, one element.
    const QString thumb = QString::fromUtf8("👍🏽");
    // ab plus the four-unit thumb needs 6 units, so at 5 the whole element is dropped rather than
    // split.
    EXPECT_EQ(FileNaming::Truncate("ab" + thumb + "c", 5), "ab");
    EXPECT_EQ(FileNaming::Truncate("ab" + thumb + "c", 6), "ab" + thumb);
    // A family joined by zero-width joiners, and a letter with a combining accent.
    const QString family = QString::fromUtf8("👨‍👩‍👧");
    EXPECT_EQ(FileNaming::Truncate("x" + family, family.size()), "x");
    EXPECT_EQ(FileNaming::Truncate("x" + family, family.size() + 1), "x" + family);
    // e with its combining acute is one element of two units, so a budget of 4 keeps only caf.
    EXPECT_EQ(FileNaming::Truncate(QString::fromUtf8("cafe\u0301!"), 4), "caf");
    // The byte budget never splits an element either.
    EXPECT_EQ(FileNaming::Truncate(Repeat("a", 196) + thumb, 251), Repeat("a", 196));
}

TEST(FileNamingSanitize, CutsOnlyBetweenWholeElements) {
    const struct {
        const char16_t* title;
        int maxLength;
        const char16_t* expected;
    } cases[] = {
        // After these letters Qt's boundary finder offers a cut at every unit.
        {u"क😀", 2, u"क"},
        {u"क😀", 3, u"क😀"},
        {u"ก👍🏽x", 4, u"ก"},
        {u"क́x", 1, u"Untitled"},
        // Trimming wide spaces bares another dot, which goes too.
        {u"Vol.　Two", 5, u"Vol"},
        {u"Vol. 　. Two", 7, u"Vol"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileNaming::Sanitize(QString::fromUtf16(c.title), c.maxLength),
                  QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.title).toStdString() << " at " << c.maxLength;
    // A playlist folder cut at 80.
    const QString pair = QString::fromUtf16(u"क😀");
    // Each pair is 3 units and 7 bytes. 26 pairs plus one क make 79 units and 185 bytes, and the
    // next emoji would reach 81 units.
    EXPECT_EQ(FileNaming::Sanitize(Repeat(pair, 40), 80), Repeat(pair, 26) + QString::fromUtf16(u"क"));
}

TEST(FileNamingSanitize, AnyTitleGivesANameTheFileSystemAccepts) {
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c) controls += QChar(c);
    QString lone;
    for (int i = 0; i < 50; ++i) lone += QChar(i % 2 ? 0xDC00 : 0xD800 + i);
    const QString titles[] = {
        Repeat("x", 10000),
        Repeat(QString::fromUtf8("日本"), 5000),
        Repeat(QString::fromUtf8("👍🏽"), 2500),
        Repeat("e" + QString(QChar(0x0301)), 5000),
        controls + controls,
        lone,
        QString(QChar(0xDFFF)),
        "CON",
        "con.CON.con",
        Repeat("/", 300),
        Repeat(". ", 5000),
        QString(QChar(0)) + "nul" + QChar(0),
        Repeat("?", 10000) + ".",
        Repeat(QString::fromUtf16(u"क😀"), 3000),
        Repeat(QString::fromUtf16(u"ก👍🏽ក🇫🇮"), 1000),
    };
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    int index = 0;
    for (const QString& title : titles) {
        for (int budget : {16, 17, 80, 251}) {
            SCOPED_TRACE(testing::Message() << "title " << index << ", budget " << budget);
            const QString stem = FileNaming::Sanitize(title, budget);
            ASSERT_FALSE(stem.isEmpty());
            // The extra unit and byte allow for the underscore appended to a device name, which
            // can take the stem one past the budget.
            EXPECT_LE(stem.size(), budget + 1);
            EXPECT_LE(stem.toUtf8().size(), 201);
            EXPECT_FALSE(stem.contains(QChar(0)) || stem.contains('/'));
            EXPECT_FALSE(stem.startsWith('.') || stem.endsWith(' '));
            EXPECT_TRUE(stem.isValidUtf16());
            EXPECT_FALSE(HasLoneSurrogate(stem));
            // NewOnly makes the open fail if the name already exists, so each file is removed
            // before the next budget produces the same stem.
            QFile file(temp.filePath(FileNaming::Candidate(stem, "mp4", 10000)));
            EXPECT_TRUE(file.open(QIODevice::NewOnly)) << file.errorString().toStdString();
            file.close();
            file.remove();
        }
        ++index;
    }
}

TEST(FileNamingCandidate, NumbersFromTheSecondTry) {
    struct Case {
        QString extension;
        int n;
        QString expected;
    };
    // Numbers of 1 or less, including zero and negatives, give the bare name. From 2 on, the
    // number is added in parentheses before the extension, and an empty extension adds no dot.
    const Case cases[] = {
        {"mp4", 1, "Song.mp4"},
        {"mp4", 0, "Song.mp4"},
        {"mp4", -3, "Song.mp4"},
        {"mp4", 2, "Song (2).mp4"},
        {"m4a", 10000, "Song (10000).m4a"},
        {"", 1, "Song"},
        {"", 2, "Song (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(FileNaming::Candidate("Song", c.extension, c.n), c.expected);
    }
}

}  // namespace
