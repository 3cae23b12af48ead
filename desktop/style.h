#pragma once

namespace Tarvio {

// Picks the Quick Controls style the program draws with ("Fusion", which follows the
// system's light or dark palette). The program's entry and the tests call it once, after
// the QGuiApplication exists and before any QML is loaded. TRV_PALETTE=dark or =light
// forces a palette (screenshots, tests).
void ConfigureStyle();

}  // namespace Tarvio
