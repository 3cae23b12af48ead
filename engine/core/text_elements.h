#pragma once

#include <QList>
#include <QString>

namespace Vantrel {

// Grapheme clusters ("text elements"), as lengths are counted and texts cut.
// Qt's boundary finder proposes the boundaries; one that falls inside a
// surrogate pair or where Unicode never breaks (before a combining or spacing
// mark, inside an emoji or flag sequence, between Hangul jamo) is passed over,
// because after some Indic, Thai, Myanmar or Khmer letters Qt 6.4 reports a
// boundary at every UTF-16 unit.
class TextElements {
public:
    // Where each element ends, in order; the last is text.size(). An empty
    // text has none. A lone surrogate is an element of its own. With `most`
    // at 0 or above, no more than the first `most` ends.
    static QList<qsizetype> Ends(const QString& text, qsizetype most = -1);

    // The text with every lone surrogate replaced by U+FFFD.
    static QString WithoutLoneSurrogates(const QString& text);
};

}  // namespace Vantrel
