import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Fusion

// A Fusion button whose face is three opaque, unsmoothed rectangles: the outline, the inner
// contrast line already blended onto the face, and the face. Fusion's own face is smoothed and
// half transparent, so every row's buttons break the list's drawing into batches of their own;
// opaque faces of all rows go in one batch and their labels in another. Colours, sizes and
// states are Fusion's. Only the outline is rounded: the square rectangles inside it hide
// under its corners and cost the list a third fewer vertices to move while it scrolls.
Button {
    id: control

    // Fusion's face in the button's state; pressed and checked faces are flat.
    readonly property bool flatFace: control.down || control.checked
    readonly property color faceColor: Fusion.buttonColor(control.palette, control.highlighted, control.flatFace,
                                                          control.enabled && control.hovered)
    readonly property color shadedColor: Fusion.buttonColor(control.palette, control.highlighted, control.down,
                                                            control.enabled && control.hovered)
    readonly property color faceTop: control.flatFace ? control.faceColor : Fusion.gradientStart(control.shadedColor)
    readonly property color faceBottom: control.flatFace ? control.faceColor : Fusion.gradientStop(control.shadedColor)

    background: Rectangle {
        implicitWidth: 80
        implicitHeight: 24
        radius: 2
        antialiasing: false
        color: Fusion.buttonOutline(control.palette, control.highlighted || control.visualFocus, control.enabled)

        Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: parent.height - 2
            radius: 0
            antialiasing: false
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.tint(control.faceTop, Fusion.innerContrastLine) }
                GradientStop { position: 1; color: Qt.tint(control.faceBottom, Fusion.innerContrastLine) }
            }

            Rectangle {
                x: 1
                y: 1
                width: parent.width - 2
                height: parent.height - 2
                radius: 0
                antialiasing: false
                gradient: Gradient {
                    GradientStop { position: 0; color: control.faceTop }
                    GradientStop { position: 1; color: control.faceBottom }
                }
            }
        }
    }
}
