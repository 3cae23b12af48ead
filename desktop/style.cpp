#include "style.h"

#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QString>

#include <utility>

#include "color_scheme.h"

namespace Tarvio {
namespace {

QPalette DarkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1f, 0x1f, 0x22);
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor disabled(0x80, 0x80, 0x86);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x37));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4f));
    p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x45));
    p.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5b));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xd6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x7a, 0xb4, 0xff));
    p.setColor(QPalette::LinkVisited, QColor(0xb0, 0x9a, 0xff));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

// Re-applies the application's palette whenever it changes (the desktop's theme switched).
class PaletteFollower : public QObject {
public:
    explicit PaletteFollower(QQuickWindow* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::ApplicationPaletteChange)
            ApplyPalette(window_, QGuiApplication::palette());
        return false;
    }

private:
    QQuickWindow* window_;
};

}  // namespace

QPalette ThemePalette(bool dark) { return dark ? DarkPalette() : QPalette(QColor(0xef, 0xef, 0xef)); }

bool IsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

void ApplyPalette(QQuickWindow* window, const QPalette& palette) {
    QObject* target = qvariant_cast<QObject*>(window->property("palette"));
    if (target) {
        // The QML palette object's properties carry the roles' names.
        static const std::pair<const char*, QPalette::ColorRole> roles[] = {
            {"alternateBase", QPalette::AlternateBase}, {"base", QPalette::Base},
            {"brightText", QPalette::BrightText},       {"button", QPalette::Button},
            {"buttonText", QPalette::ButtonText},       {"dark", QPalette::Dark},
            {"highlight", QPalette::Highlight},         {"highlightedText", QPalette::HighlightedText},
            {"light", QPalette::Light},                 {"link", QPalette::Link},
            {"linkVisited", QPalette::LinkVisited},     {"mid", QPalette::Mid},
            {"midlight", QPalette::Midlight},           {"placeholderText", QPalette::PlaceholderText},
            {"shadow", QPalette::Shadow},               {"text", QPalette::Text},
            {"toolTipBase", QPalette::ToolTipBase},     {"toolTipText", QPalette::ToolTipText},
            {"window", QPalette::Window},               {"windowText", QPalette::WindowText},
        };
        static const std::pair<const char*, QPalette::ColorGroup> groups[] = {
            {"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};
        for (const auto& [groupName, group] : groups) {
            QObject* colors = qvariant_cast<QObject*>(target->property(groupName));
            if (!colors) continue;
            for (const auto& [name, role] : roles) colors->setProperty(name, palette.color(group, role));
        }
    }
    // The window's own background does not follow a palette set after it was made.
    window->setColor(palette.color(QPalette::Window));
}

void FollowApplicationPalette(QQuickWindow* window) {
    ApplyPalette(window, QGuiApplication::palette());
    new PaletteFollower(window);
}

void ConfigureStyle() {
    // Once: setting the style again after QML loaded only earns a warning.
    static bool done = false;
    if (done) return;
    done = true;
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    if (!qGuiApp) return;
    const QString forced = qEnvironmentVariable("TRV_PALETTE").toLower();
    if (forced == QLatin1String("dark") || forced == QLatin1String("light"))
        QGuiApplication::setPalette(ThemePalette(forced == QLatin1String("dark")));
    else
        new ColorScheme(QGuiApplication::palette(), qGuiApp);
}

}  // namespace Tarvio
