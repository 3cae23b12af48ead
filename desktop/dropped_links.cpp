#include "dropped_links.h"

#include <QMimeData>
#include <QRegularExpression>

namespace Tarvio {
namespace {

// Every line break Unicode knows (PCRE's vertical white space: CR, LF, VT, FF, NEL, LS, PS),
// so that none is left inside a piece for the link parser to encode.
const QRegularExpression& LineBreaks() {
    static const QRegularExpression lineBreaks(QStringLiteral("\\v"));
    return lineBreaks;
}

// text/x-moz-url is "address\ntitle", in UTF-16 from Firefox and UTF-8 from some others.
QString MozUrl(const QByteArray& bytes) {
    QString text;
    if (bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes.contains('\0'))
        text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
    else
        text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return text.section(QLatin1Char('\n'), 0, 0).remove(QChar(0));
}

// A URI list's lines as they were written, comments (RFC 2483) left out. QMimeData::urls()
// would have parsed them already, encoding a control character or a lone CR inside a line
// into the link (%0D) where a paste of the same text rejects or splits it.
QString UriListLines(const QByteArray& bytes) {
    QStringList lines;
    for (const QString& line : QString::fromUtf8(bytes).split(LineBreaks(), Qt::SkipEmptyParts))
        if (!line.startsWith(u'#')) lines << line;
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString LinkText(const QMimeData* mime) {
    if (!mime) return {};
    const QMimeData& data = *mime;
    if (data.hasFormat(QStringLiteral("text/x-moz-url"))) {
        const QString link = MozUrl(data.data(QStringLiteral("text/x-moz-url")));
        if (!link.trimmed().isEmpty()) return link;
    }
    if (data.hasUrls()) return UriListLines(data.data(QStringLiteral("text/uri-list")));
    if (data.hasText()) return data.text();
    return {};
}

bool OffersLink(const QMimeData* data) {
    return data && (data->hasFormat(QStringLiteral("text/x-moz-url")) || data->hasUrls() || data->hasText());
}

QStringList WebLines(const QString& text) {
    QStringList links;
    for (const QString& raw : text.split(LineBreaks(), Qt::SkipEmptyParts)) {
        const QString piece = raw.trimmed();
        if (piece.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            piece.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
            links << piece;
    }
    return links;
}

QStringList DroppedLinks(const QMimeData* data) { return WebLines(LinkText(data)); }

}  // namespace Tarvio
