#pragma once

#include <QList>
#include <QRect>

class QScreen;

// The window's stored bounds are in device pixels, its geometry in device-independent ones: the
// conversions between the two, on a screen given by its place and ratio.
namespace Tarvio::ScreenGeometry {

struct Screen {
    QRect Geometry;  // device-independent, as the platform reports it
    double Ratio = 1;
    bool operator==(const Screen&) const = default;
};

Screen Of(const QScreen& screen);

// The platform's mapping: the screen's origin stays put, distances from it scale by its ratio.
QRect ToPhysical(const QRect& logical, const Screen& screen);
QRect ToLogical(const QRect& physical, const Screen& screen);
// The index of the screen a physical rectangle lies on most; -1 when it lies on none.
qsizetype ScreenFor(const QRect& physical, const QList<Screen>& screens);

// The same over the application's screens.
QRect ToPhysical(const QRect& logical, const QScreen* screen);
QRect ToLogical(const QRect& physical, const QScreen* screen);
QScreen* ScreenFor(const QRect& physical);

}  // namespace Tarvio::ScreenGeometry
