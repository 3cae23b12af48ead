/*
 * Converts rectangles between device-independent and device pixels on one screen, given by its
 * reported geometry and pixel ratio, and picks the screen a device-pixel rectangle overlaps most.
 * The value-based functions do the arithmetic. The QScreen overloads take a snapshot of each live
 * screen with Of and pass it to them, so both follow the same rules.
 */
#include "screen_geometry.h"

#include <QGuiApplication>
#include <QScreen>

namespace Tarvio::ScreenGeometry {
namespace {

// The screen's extent in device pixels: the origin stays and the size scales, so (1920,0) 1280x800
// at ratio 2 becomes (1920,0) 2560x1600.
QRect PhysicalArea(const Screen& screen) {
    const QRect g = screen.Geometry;
    const double ratio = screen.Ratio;
    return QRect(g.topLeft(), QSize(qRound(g.width() * ratio), qRound(g.height() * ratio)));
}

}  // namespace

Screen Of(const QScreen& screen) { return Screen{screen.geometry(), screen.devicePixelRatio()}; }

QRect ToPhysical(const QRect& logical, const Screen& screen) {
    const double ratio = screen.Ratio;
    const QPoint origin = screen.Geometry.topLeft();
    // Only the offset from the screen's origin scales: logical (2020,100) on that screen becomes
    // (1920+100*2, 0+100*2) = (2120,200), and 300x200 becomes 600x400.
    const QPointF topLeft = QPointF(origin) + QPointF(logical.topLeft() - origin) * ratio;
    return QRect(qRound(topLeft.x()), qRound(topLeft.y()), qRound(logical.width() * ratio),
                 qRound(logical.height() * ratio));
}

QRect ToLogical(const QRect& physical, const Screen& screen) {
    const double ratio = screen.Ratio;
    const QPoint origin = screen.Geometry.topLeft();
    const QPointF topLeft = QPointF(origin) + QPointF(physical.topLeft() - origin) / ratio;
    return QRect(qRound(topLeft.x()), qRound(topLeft.y()), qRound(physical.width() / ratio),
                 qRound(physical.height() / ratio));
}

qsizetype ScreenFor(const QRect& physical, const QList<Screen>& screens) {
    qsizetype best = -1;
    // Starting at zero means a screen must share a positive area to be chosen at all.
    qint64 bestArea = 0;
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRect overlap = PhysicalArea(screens[i]).intersected(physical);
        // The width is widened before multiplying so that large rectangles cannot overflow int.
        // The strict comparison keeps the earlier screen on a tie.
        const qint64 area = qint64(overlap.width()) * overlap.height();
        if (!overlap.isEmpty() && area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

// The screen must not be null, because it is dereferenced.
QRect ToPhysical(const QRect& logical, const QScreen* screen) { return ToPhysical(logical, Of(*screen)); }

QRect ToLogical(const QRect& physical, const QScreen* screen) { return ToLogical(physical, Of(*screen)); }

QScreen* ScreenFor(const QRect& physical) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QList<Screen> places;
    places.reserve(screens.size());
    for (const QScreen* screen : screens) places << Of(*screen);
    const qsizetype index = ScreenFor(physical, places);
    // places was filled in the order of screens, so the index maps straight back; no overlap with
    // any screen gives null.
    return index < 0 ? nullptr : screens[index];
}

}  // namespace Tarvio::ScreenGeometry
