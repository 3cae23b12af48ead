import QtQuick
import QtQuick.Templates as T

// Fusion draws a check box's edge from the window's colour, which leaves it hardly seen on a
// light window and unseen on a dark one; the palette's mid tone stands out in either palette.
Binding {
    required property T.AbstractButton control

    target: control.indicator
    property: "border.color"
    value: control.visualFocus ? control.palette.highlight : control.palette.mid
}
