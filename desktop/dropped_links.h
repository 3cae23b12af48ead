#pragma once

#include <QStringList>

class QMimeData;

// What a drop onto the main window carries: a browser's text/x-moz-url, a URI list or plain text.
namespace Tarvio {

// Whether a drag of this data may hold a link, so that the window takes it.
bool OffersLink(const QMimeData* data);

// The drop's lines that start as web links, in order: the x-moz-url's address when it has one,
// else the URI list, else the text. A line that starts so but is no link is kept, for its message.
QStringList DroppedLinks(const QMimeData* data);

}  // namespace Tarvio
