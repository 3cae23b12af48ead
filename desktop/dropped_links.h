#pragma once

#include <QStringList>

class QMimeData;

// What a drop onto the main window or the clipboard carries: a browser's text/x-moz-url, a URI
// list or plain text.
namespace Tarvio {

// Whether a drag of this data may hold a link, so that the window takes it.
bool OffersLink(const QMimeData* data);

// The text that the data holds links in: the x-moz-url's address when it has one, else the URI
// list, one a line, else the text, else nothing.
QString LinkText(const QMimeData* data);

// The text's lines that start as web links, trimmed, in order. A line that starts so but is no
// link is kept, for its message.
QStringList WebLines(const QString& text);

// WebLines of LinkText: what a drop or a paste of the data adds.
QStringList DroppedLinks(const QMimeData* data);

}  // namespace Tarvio
