#include "style.h"

#include <QColor>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QString>

#include <algorithm>
#include <cmath>
#include <initializer_list>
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
    // Secondary texts read at 4.5:1 on the window and on the base; edges (mid) show at 3:1.
    const QColor secondary(0x9d, 0x9d, 0xa3);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x37));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4f));
    p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x45));
    p.setColor(QPalette::Mid, QColor(0x85, 0x85, 0x8b));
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

double Luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor Mix(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// The colour moved toward another just far enough to stand out from each ground at the
// ratio. Platform palettes often leave secondary texts, edges and the selection fainter.
QColor StandOut(const QColor& colour, const QColor& toward, std::initializer_list<QColor> grounds, double ratio) {
    for (int step = 0; step <= 20; ++step) {
        const QColor candidate = Mix(colour, toward, step / 20.0);
        if (std::all_of(grounds.begin(), grounds.end(), [&](const QColor& g) { return Contrast(candidate, g) >= ratio; }))
            return candidate;
    }
    return toward;
}

// The palette with its secondary texts readable (4.5:1) on the window and the base, its mid
// tone, which draws frames, separators and the check boxes' edges, visible (3:1), and the
// selected text readable on the selection. Disabled texts are left as they are.
QPalette Legible(QPalette palette) {
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor window = palette.color(group, QPalette::Window);
        const QColor base = palette.color(group, QPalette::Base);
        const QColor text = palette.color(group, QPalette::WindowText);
        const auto opaque = [&](QPalette::ColorRole role) {
            const QColor c = palette.color(group, role);
            return Mix(window, c, c.alphaF());
        };
        palette.setColor(group, QPalette::PlaceholderText,
                         StandOut(opaque(QPalette::PlaceholderText), text, {window, base}, 4.5));
        palette.setColor(group, QPalette::Mid, StandOut(opaque(QPalette::Mid), text, {window, base}, 3.0));
        const QColor selected = palette.color(group, QPalette::HighlightedText);
        palette.setColor(group, QPalette::Highlight,
                         StandOut(opaque(QPalette::Highlight), Luminance(selected) > 0.5 ? Qt::black : Qt::white,
                                  {selected}, 4.5));
    }
    return palette;
}

// Gives a QML palette object every colour of the palette, each colour group included.
void SetColours(QObject* target, const QPalette& palette) {
    if (!target) return;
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

// Qt 6.4's popups take their window's changed palette but pass it on to none of their items: an
// open dialog would keep its texts and buttons in the old colours. (A closed popup's items take
// the palette anew when it opens, as they come back into the window.) So each part of an open
// popup (its content, header, footer and background) takes the palette itself, before the window
// does: a part's palette made after that would already hold the popup's new colours, and setting
// them once more would change nothing below it.
void ApplyToPopups(QQuickWindow* window, const QPalette& palette) {
    for (QObject* popup : window->findChildren<QObject*>()) {
        if (!popup->inherits("QQuickPopup") || !popup->property("visible").toBool()) continue;
        for (QQuickItem* face : popup->findChildren<QQuickItem*>(Qt::FindDirectChildrenOnly)) {
            if (!face->inherits("QQuickPopupItem")) continue;
            for (QQuickItem* part : face->childItems()) SetColours(qvariant_cast<QObject*>(part->property("palette")), palette);
        }
    }
}

}  // namespace

double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette ThemePalette(bool dark) { return dark ? DarkPalette() : QPalette(QColor(0xef, 0xef, 0xef)); }

bool IsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

void ApplyPalette(QQuickWindow* window, const QPalette& given) {
    const QPalette palette = Legible(given);
    ApplyToPopups(window, palette);
    SetColours(qvariant_cast<QObject*>(window->property("palette")), palette);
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
