#pragma once

#include <optional>

#include <QObject>
#include <QPalette>
#include <QString>

class QDBusVariant;

namespace Tarvio {

// Follows the desktop's light or dark preference, which Linux desktops publish through the
// settings portal ("org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers
// light, 0 has no preference). Qt 6.4 reads only the platform theme's palette, which on many
// desktops stays light whatever the preference.
class ColorScheme : public QObject {
    Q_OBJECT

public:
    // Applies the preference now and whenever it changes; `platform` is the palette the
    // platform gave the application.
    ColorScheme(QPalette platform, QObject* parent);

    // The preference on the session bus; nothing when no portal answers (soon).
    static std::optional<uint> Read();
    // The application palette for a preference over the platform's palette: the platform's
    // unless it is light where dark is preferred, or dark where light is.
    static QPalette PaletteFor(std::optional<uint> scheme, const QPalette& platform);

private Q_SLOTS:
    void OnSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    QPalette platform_;
};

}  // namespace Tarvio
