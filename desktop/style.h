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

// The contrast ratio of two colours as the web's accessibility guidelines count it, from 1
// to 21: texts want 4.5, the edges of controls 3.
double Contrast(const QColor& a, const QColor& b);

// Gives a Quick window, and the popups open in it, every colour of the palette, each colour
// group included, and the window its background. Quick Controls windows start from the
// style's palette, not the application's.
void ApplyPalette(QQuickWindow* window, const QPalette& palette);

// Applies the application's palette now and again whenever it changes.
void FollowApplicationPalette(QQuickWindow* window);

}  // namespace Tarvio
