#include <gtest/gtest.h>

#include <QList>
#include <QRect>

#include "screen_geometry.h"

namespace Tarvio::ScreenGeometry {
namespace {

// Two screens side by side: a plain one on the left, and on its right one at twice the density,
// whose 1280 x 800 device-independent pixels cover 2560 x 1600 device pixels from its origin.
const Screen kLeft{QRect(0, 0, 1920, 1080), 1};
const Screen kRight{QRect(1920, 0, 1280, 800), 2};
const QList<Screen> kScreens{kLeft, kRight};

TEST(ScreenGeometry, BoundsGoToDevicePixelsFromTheScreensOriginAndBack) {
    struct Case {
        const char* name;
        Screen screen;
        QRect logical;
        QRect physical;
    };
    const Case cases[] = {
        {"plain screen", kLeft, QRect(30, 40, 500, 450), QRect(30, 40, 500, 450)},
        {"ratio 2", kRight, QRect(2000, 100, 500, 400), QRect(2080, 200, 1000, 800)},
        {"ratio 2, reaching left of and above the origin", kRight, QRect(1900, -10, 300, 200),
         QRect(1880, -20, 600, 400)},
        {"ratio 2 at a screen that is not at the top", Screen{QRect(-1280, -800, 1280, 800), 2},
         QRect(-1200, -700, 640, 400), QRect(-1120, -600, 1280, 800)},
        // 126.25, 63.75, 626.25, 501.25 one way; 100.8, 51.2, 500.8, 400.8 the other.
        {"ratio 1.25, rounding to the nearest", Screen{QRect(0, 0, 1536, 864), 1.25}, QRect(101, 51, 501, 401),
         QRect(126, 64, 626, 501)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToPhysical(c.logical, c.screen), c.physical) << c.name;
        EXPECT_EQ(ToLogical(c.physical, c.screen), c.logical) << c.name;
    }
    // Odd device pixels at ratio 2 halve to .5, which rounds up.
    EXPECT_EQ(ToLogical(QRect(2081, 201, 1001, 801), kRight), QRect(2001, 101, 501, 401));
}

TEST(ScreenGeometry, StoredBoundsBelongToTheScreenTheyCoverMost) {
    struct Case {
        const char* name;
        QRect physical;
        qsizetype screen;  // -1: none
    };
    const Case cases[] = {
        {"inside the left", QRect(30, 40, 500, 450), 0},
        {"inside the right", QRect(2080, 200, 1000, 800), 1},
        // Past the right screen's device-independent size, still within its device pixels.
        {"in the right's device pixels only", QRect(3500, 1200, 600, 300), 1},
        {"across, more on the left", QRect(1700, 100, 400, 300), 0},
        {"across, more on the right", QRect(1800, 100, 400, 300), 1},
        {"below the left, beside the right", QRect(1000, 1200, 500, 400), -1},
        {"far away", QRect(20000, 20000, 500, 400), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ScreenFor(c.physical, kScreens), c.screen) << c.name;
    EXPECT_EQ(ScreenFor(QRect(30, 40, 500, 450), QList<Screen>{}), -1);
}

}  // namespace
}  // namespace Tarvio::ScreenGeometry
