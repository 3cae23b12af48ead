#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace Tarvio {

// The icon font: its file, which IconFont.qml loads, the family it declares, and its glyphs by
// what they show (Material Icons code points). The rows' PlaceholderGlyph and every view take
// them from here; QML reads them as Icons.Family, Icons.Video and so on.
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QUrl FontFile READ FontFile CONSTANT)
    Q_PROPERTY(QString Family READ Family CONSTANT)
    Q_PROPERTY(QString Video READ Video CONSTANT)
    Q_PROPERTY(QString Audio READ Audio CONSTANT)
    Q_PROPERTY(QString Playlist READ Playlist CONSTANT)
    Q_PROPERTY(QString Saved READ Saved CONSTANT)
    Q_PROPERTY(QString Warning READ Warning CONSTANT)
    Q_PROPERTY(QString Link READ Link CONSTANT)

public:
    using QObject::QObject;

    // Debian's fonts-material-design-icons-iconfont.
    static QUrl FontFile() {
        return QUrl(QStringLiteral("file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"));
    }
    static QString Family() { return QStringLiteral("Material Icons"); }

    static QString Video() { return Glyph(0xE02C); }     // movie
    static QString Audio() { return Glyph(0xE405); }     // music_note
    static QString Playlist() { return Glyph(0xE05F); }  // playlist_play
    static QString Saved() { return Glyph(0xE5CA); }     // check
    static QString Warning() { return Glyph(0xE002); }   // warning
    static QString Link() { return Glyph(0xE157); }      // link

private:
    static QString Glyph(char16_t code) { return QString(QChar(code)); }
};

}  // namespace Tarvio
