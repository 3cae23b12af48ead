#pragma once

#include <QPalette>

class QQuickWindow;

namespace Tarvio {

// Picks the Quick Controls style the program draws with ("Fusion", which follows the
// system's light or dark palette, and the desktop's dark preference where the platform's
// palette ignores it). The program's entry and the tests call it once, after
// the QGuiApplication exists and before any QML is loaded. TRV_PALETTE=dark or =light
// forces a palette (screenshots, tests).
void ConfigureStyle();

// The program's palettes: its dark one, or Fusion's light one.
QPalette ThemePalette(bool dark);
bool IsDark(const QPalette& palette);

// Gives a Quick window every colour of the palette, each colour group included, and its
// background. Quick Controls windows start from the style's palette, not the application's.
void ApplyPalette(QQuickWindow* window, const QPalette& palette);

// Applies the application's palette now and again whenever it changes.
void FollowApplicationPalette(QQuickWindow* window);

}  // namespace Tarvio
