/*
 * Checks how OffersLink and DroppedLinks read the data of a drag or paste: which of the moz-url,
 * URI-list and plain-text formats wins, how each format's bytes are decoded and split into lines,
 * and which lines count as web links. Each table row is built twice, once into a QMimeData through
 * setData and once into a Testing::ForeignMimeData made from the same format-and-bytes pairs, and
 * both must give the same answer. The last test pins the null pointer and data that holds none of
 * the three formats.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QPair>
#include <QString>
#include <QStringList>

#include "desktop/support/foreign_mime_data.h"
#include "dropped_links.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

// The three formats the tables set. The first rows show the order of preference when several are
// present: the moz-url wins over the URI list, and the URI list wins over the text.
const QString kMozUrl = QStringLiteral("text/x-moz-url");
const QString kUriList = QStringLiteral("text/uri-list");
const QString kText = QStringLiteral("text/plain");

// As Firefox hands it over: UTF-16 in the machine's byte order.
QByteArray Utf16(const QString& text) {
    // Copies the string's UTF-16 code units as raw bytes, two per unit, with no byte-order mark
    // added, so "ab" becomes four bytes. A mark appears only when the text itself starts with
    // U+FEFF, as in the second row.
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

TEST(DroppedLinks, EachKindOfDropGivesItsWebLinesInOrder) {
    // One table row: a name that labels each failure, the formats in the order they are set, and
    // the links expected, in order.
    struct Case {
        const char* name;
        QList<QPair<QString, QByteArray>> formats;
        QStringList links;
    };
    const QList<Case> cases = {
        {"moz-url in UTF-16 before the URI list and the text",
         {{kMozUrl, Utf16("https://media.example/four\nA title")},
          {kUriList, "https://media.example/ignored\r\n"},
          {kText, "https://media.example/ignored"}},
         {"https://media.example/four"}},
        {"moz-url in UTF-16 after a byte-order mark",
         {{kMozUrl, Utf16(QStringLiteral("\uFEFFhttps://media.example/marked\nTitle"))}},
         {"https://media.example/marked"}},
        {"moz-url in UTF-8", {{kMozUrl, "https://media.example/caf\xC3\xA9\nCaf\xC3\xA9"}},
         {QStringLiteral("https://media.example/caf\u00E9")}},
        {"moz-url with a title only gives way to the URI list",
         {{kMozUrl, Utf16("\nOnly a title")}, {kUriList, "https://media.example/five\r\n"}},
         {"https://media.example/five"}},
        {"URI list with comments and CRLF, before the text",
         {{kUriList, "# dragged from a file manager\r\nhttps://media.example/one\r\nfile:///tmp/not-a-web-link\r\n"
                     "# https://media.example/commented\r\nhttp://media.example/two\r\n"},
          {kText, "https://media.example/ignored"}},
         {"https://media.example/one", "http://media.example/two"}},
        {"plain text, one link a line",
         {{kText, "https://media.example/one\r\nmedia.example/two\n  HTTP://MEDIA.EXAMPLE/three  \r\n\n"}},
         {"https://media.example/one", "HTTP://MEDIA.EXAMPLE/three"}},
        {"plain text with lone CRs and Unicode line breaks, never one link of two lines",
         {{kText, QStringLiteral("https://media.example/one\rhttps://media.example/two\u2028\thttps://media.example/three\t"
                                 "\u0085https://media.example/four\u2029https://media.example/five\x0Bhttps://media.example/six")
                      .toUtf8()}},
         {"https://media.example/one", "https://media.example/two", "https://media.example/three",
          "https://media.example/four", "https://media.example/five", "https://media.example/six"}},
        // The model answers it with its message.
        {"text that only starts like a link", {{kText, "https://\nwords"}}, {"https://"}},
        {"text without a link", {{kText, "just words"}}, {}},
    };
    for (const Case& c : cases) {
        QMimeData data;
        for (const auto& [format, bytes] : c.formats) data.setData(format, bytes);
        // Every row holds one of the three formats, so each row is offered, even the one whose
        // text has no link. The offer follows the formats present; only DroppedLinks looks at the
        // lines.
        EXPECT_TRUE(OffersLink(&data)) << c.name;
        EXPECT_EQ(DroppedLinks(&data), c.links) << c.name;
        // As another program's data comes: the bytes as they are, parsed by nothing first.
        const Testing::ForeignMimeData foreign(c.formats);
        // The second pass must match the first, so a difference between the two sources fails with
        // the ", from another program" label.
        EXPECT_TRUE(OffersLink(&foreign)) << c.name;
        EXPECT_EQ(DroppedLinks(&foreign), c.links) << c.name << ", from another program";
    }
}

// A URI list is read as the lines it was written in, never parsed into addresses first: a break
// inside a line splits it, and a control character stays in it, for the model to refuse.
TEST(DroppedLinks, AUriListFromAnotherProgramGivesItsLinesAsWritten) {
    // Traced through the expected list: a lone CR, a vertical tab and a form feed each end a line,
    // so "cr", "vt" and "ff" come out cut there, and the piece "x" after the CR gives no link. A
    // tab, ESC, FS and DEL stay inside their lines. "%0A" stays as three typed characters. A line
    // that starts with '#', even with no space after it, is a comment.
    const Testing::ForeignMimeData data(
        {{kUriList, "https://media.example/cr\rx\r\nhttps://media.example/vt\x0Bhttps://media.example/ff\x0C\r\n"
                    "https://media.example/tab\tx\r\nhttps://media.example/esc\x1Bx\r\n"
                    "https://media.example/fs\x1Cx\r\nhttps://media.example/del\x7Fx\r\n"
                    "https://media.example/typed%0Ax\r\n#https://media.example/commented\r\n"}});
    const QStringList links = {"https://media.example/cr",         "https://media.example/vt",
                               "https://media.example/ff",         "https://media.example/tab\tx",
                               "https://media.example/esc\x1Bx",   "https://media.example/fs\x1Cx",
                               "https://media.example/del\x7Fx",   "https://media.example/typed%0Ax"};
    EXPECT_EQ(DroppedLinks(&data), links);
}

// These bytes look like a link but sit under a format none of the readers take, so nothing is
// offered or returned. A null pointer gives the same false and the same empty list.
TEST(DroppedLinks, DataWithoutTextOrLinksIsNotTaken) {
    QMimeData other;
    other.setData("application/octet-stream", "https://media.example/one");
    EXPECT_FALSE(OffersLink(&other));
    EXPECT_EQ(DroppedLinks(&other), QStringList());
    EXPECT_FALSE(OffersLink(nullptr));
    EXPECT_EQ(DroppedLinks(nullptr), QStringList());
}

}  // namespace
}  // namespace Tarvio
