/*
 * Tests how ColorScheme turns the desktop portal's color-scheme value into the application
 * palette. A table checks PaletteFor for each value over light and dark platform palettes. The
 * second test runs FollowsThePortal in forked children, each with a private bus and a mocked
 * portal. Each child reads the starting preference, builds a ColorScheme and then drives
 * SettingChanged signals through a Python helper, waiting for the application palette to switch
 * each way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "color_scheme.h"
#include "desktop/support/private_bus.h"
#include "style.h"
#include "support/test_support.h"

namespace Tarvio::Testing {
namespace {

using Vantrel::Testing::WaitUntil;

const QString kPortal = "org.freedesktop.portal.Desktop";
const QString kPath = "/org/freedesktop/portal/desktop";
const QString kSettings = "org.freedesktop.portal.Settings";

// In the table, 1 turns a light platform palette into the theme's dark one but keeps a dark one as
// it is, 2 replaces a dark one with the theme's light one, and 0, no value and the unknown 7 leave
// the platform palette alone.
TEST(ColorScheme, APreferenceChangesOnlyAPlatformPaletteOfTheOtherKind) {
    const QPalette light = ThemePalette(false);
    const QPalette dark = ThemePalette(true);
    QPalette ownDark = dark;
    ownDark.setColor(QPalette::Window, QColor(0x10, 0x20, 0x30));
    struct Case {
        std::optional<uint> Scheme;
        QPalette Platform;
        QPalette Expected;
    };
    const Case cases[] = {
        {1u, light, dark},       {1u, ownDark, ownDark},  // a dark platform palette stays
        {2u, ownDark, light},    {2u, light, light},
        {0u, light, light},      {0u, ownDark, ownDark},  {std::nullopt, ownDark, ownDark},
        {7u, light, light},
    };
    // When a case fails, an absent scheme is printed as -1.
    for (const Case& c : cases)
        EXPECT_EQ(ColorScheme::PaletteFor(c.Scheme, c.Platform), c.Expected)
            << (c.Scheme ? int(*c.Scheme) : -1) << " over " << (IsDark(c.Platform) ? "dark" : "light");
}

// Emits the portal's SettingChanged from the mock.
bool Announce(const QString& address, const QString& key, uint scheme) {
    // The script gets the bus address, setting key and value as argv[1..3]; EmitSignal on the
    // mock's own interface makes the mock send SettingChanged with signature ssv, the value
    // wrapped as a variant UInt32.
    const QString script =
        "import dbus, sys\n"
        "bus = dbus.bus.BusConnection(sys.argv[1])\n"
        "portal = bus.get_object('org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop')\n"
        "portal.EmitSignal('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv',\n"
        "    ['org.freedesktop.appearance', sys.argv[2], dbus.UInt32(int(sys.argv[3]), variant_level=1)],\n"
        "    dbus_interface='org.freedesktop.DBus.Mock')\n";
    QProcess python;
    python.start("/usr/bin/python3", {"-c", script, address, key, QString::number(scheme)});
    // False when python does not end within 30 s or exits non-zero, for example when its dbus
    // module is missing.
    return python.waitForFinished(30000) && python.exitCode() == 0;
}

// Runs in a process of its own: Qt connects to the session bus once per process. The bus is
// the one the address names, or with none set, the user bus in the runtime folder.
int FollowsThePortal(bool userBus) {
    QTemporaryDir dir;
    std::optional<PrivateBus> bus;
    if (userBus) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
        bus.emplace(dir.filePath("bus"));
    } else {
        bus.emplace();
    }
    EXPECT_FALSE(bus->Address().isEmpty()) << bus->Errors().toStdString();
    // No portal yet: nothing to read, and the platform's palette stays.
    EXPECT_EQ(ColorScheme::Read(), std::nullopt);
    EXPECT_TRUE(bus->StartMock(kPortal, kPath, kSettings, dir.filePath("portal.log")));
    // Without a running mock the calls below cannot be answered, so the child stops here.
    if (::testing::Test::HasFailure()) return 1;
    QDBusMessage add = QDBusMessage::createMethodCall(kPortal, kPath, "org.freedesktop.DBus.Mock", "AddMethod");
    // AddMethod takes the interface, method name, in and out signatures and Python code: Read
    // answers a variant UInt32 of 1 only for appearance/color-scheme, and 0 for any other key.
    add << kSettings << "Read" << "ss" << "v"
        << "ret = dbus.UInt32(1, variant_level=1) if args == ['org.freedesktop.appearance', 'color-scheme'] else 0";
    EXPECT_EQ(QDBusConnection::sessionBus().call(add).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(ColorScheme::Read(), std::optional<uint>(1u));

    const QPalette light = ThemePalette(false);
    QGuiApplication::setPalette(light);
    // Since the portal already reports 1, building the ColorScheme over a light palette is
    // expected to make the application palette dark at once.
    ColorScheme scheme(light, nullptr);
    EXPECT_TRUE(IsDark(QGuiApplication::palette())) << "the desktop prefers dark at start";

    EXPECT_TRUE(Announce(bus->Address(), "color-scheme", 0));
    EXPECT_TRUE(WaitUntil([] { return !IsDark(QGuiApplication::palette()); }, std::chrono::seconds(30)));
    EXPECT_TRUE(Announce(bus->Address(), "accent-color", 1));  // another setting changes nothing
    EXPECT_TRUE(Announce(bus->Address(), "color-scheme", 1));
    EXPECT_TRUE(WaitUntil([] { return IsDark(QGuiApplication::palette()); }, std::chrono::seconds(30)));
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(ColorScheme, TakesTheDesktopsPreferenceAtStartAndFollowsItsChanges) {
    // Threadsafe death tests start the test binary anew for each child, so each one makes its own
    // first session-bus connection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool userBus : {false, true}) {
        SCOPED_TRACE(userBus ? "the user bus in the runtime folder" : "the bus at the address set");
        // std::exit turns FollowsThePortal's result into the exit code; the empty pattern accepts
        // any stderr.
        EXPECT_EXIT(std::exit(FollowsThePortal(userBus)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace Tarvio::Testing
