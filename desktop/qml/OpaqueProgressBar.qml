import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Fusion

// A Fusion progress bar drawn with opaque, unsmoothed rectangles (its top shadow blended onto
// the groove), so that the bars of all rows go in one batch; see OpaqueButton. Only the moving
// stripes of an indeterminate bar are half transparent, as Fusion's are.
ProgressBar {
    id: control

    readonly property color fill: Fusion.highlight(control.palette)

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 24
        radius: 2
        antialiasing: false
        color: Fusion.outline(control.palette)

        Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: parent.height - 2
            radius: 0
            antialiasing: false
            color: control.palette.base
        }
        Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: 1
            antialiasing: false
            color: Qt.tint(control.palette.base, Fusion.topShadow)
        }
    }

    contentItem: Item {
        implicitWidth: 120
        implicitHeight: 24
        scale: control.mirrored ? -1 : 1

        Rectangle {
            height: parent.height
            width: (control.indeterminate ? 1.0 : control.position) * parent.width
            radius: 2
            antialiasing: false
            color: Qt.darker(control.fill, 1.4)

            Rectangle {
                x: 1
                y: 1
                width: parent.width - 2
                height: parent.height - 2
                radius: 0
                antialiasing: false
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.lighter(control.fill, 1.2) }
                    GradientStop { position: 1; color: control.fill }
                }
            }
        }
    }

    // Fusion's moving stripes, made only while the bar has no value to show; above the content
    // item, which the bar stacks after its children.
    Loader {
        z: 1
        x: control.leftPadding + 1
        y: control.topPadding + 1
        width: control.availableWidth - 2
        height: control.availableHeight - 2
        active: control.indeterminate
        sourceComponent: Item {
            id: stripes
            clip: true

            ColorImage {
                id: mask
                width: Math.ceil(stripes.width / mask.implicitWidth + 1) * mask.implicitWidth
                height: stripes.height
                fillMode: Image.TileHorizontally
                source: "qrc:/qt-project.org/imports/QtQuick/Controls/Fusion/images/progressmask.png"
                color: Color.transparent(Qt.lighter(Fusion.highlight(stripes.palette), 1.2), 160 / 255)

                NumberAnimation on x {
                    running: mask.visible
                    from: -31 // the mask's width
                    to: 0
                    loops: Animation.Infinite
                    duration: 750
                }
            }
        }
    }
}
