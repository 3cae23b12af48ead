/*
 * Makes the application palette follow the desktop's light or dark preference, read from the
 * settings portal over D-Bus. The constructor reads the preference once with a blocking call
 * bounded by kTimeoutMs, then subscribes to the portal's SettingChanged signal. Both paths go
 * through PaletteFor, which weighs the preference against the platform palette held in platform_.
 * That stored palette is never replaced, so a later change to no preference restores it.
 */
#include "color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QVariant>

#include "session_bus.h"
#include "style.h"

namespace Tarvio {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
// Start-up waits at most this long for the portal.
constexpr int kTimeoutMs = 250;

// The portal wraps the value in one variant or, through its older method, in two.
std::optional<uint> SchemeOf(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    // A value that doesn't convert to an unsigned integer counts as no preference, and PaletteFor
    // then keeps the platform palette.
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok ? std::optional<uint>(scheme) : std::nullopt;
}

}  // namespace

ColorScheme::ColorScheme(QPalette platform, QObject* parent) : QObject(parent), platform_(std::move(platform)) {
    // Set only when it differs: an application palette set once no longer follows the
    // platform theme's own changes.
    if (const QPalette wanted = PaletteFor(Read(), platform_); wanted != platform_) QGuiApplication::setPalette(wanted);
    // Without a session bus there is no change signal, so the palette chosen above stays.
    if (!HasSessionBus()) return;
    QDBusConnection::sessionBus().connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                                          SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
}

std::optional<uint> ColorScheme::Read() {
    if (!HasSessionBus()) return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << kGroup << kKey;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
    // An error reply, including a timeout, gives no preference.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return SchemeOf(reply.arguments().constFirst());
}

QPalette ColorScheme::PaletteFor(std::optional<uint> scheme, const QPalette& platform) {
    // For example, scheme 1 with a light platform palette gives the dark theme palette, while
    // scheme 1 with an already dark platform palette keeps the platform's palette.
    if (scheme == 1u && !IsDark(platform)) return ThemePalette(true);
    if (scheme == 2u && IsDark(platform)) return ThemePalette(false);
    return platform;
}

void ColorScheme::OnSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group != kGroup || key != kKey) return;
    const QPalette wanted = PaletteFor(SchemeOf(value.variant()), platform_);
    // The comparison is with the current application palette, so repeated signals with the same
    // value don't set it again.
    if (wanted != QGuiApplication::palette()) QGuiApplication::setPalette(wanted);
}

}  // namespace Tarvio
