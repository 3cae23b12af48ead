import QtQuick

// One of a Video/Audio pair. Fusion's own checked face is hardly darker than an unchecked
// one, and in the dark palette the two look the same: the checked one takes the selection's
// colour, moved away from the window's so that it stands out, with text that reads on it.
// The colours come from the parent's palette: reading the toggle's own would loop.
OpaqueButton {
    id: toggle
    readonly property var around: toggle.parent ? toggle.parent.palette : toggle.palette
    readonly property bool darkAround: toggle.around.window.hslLightness < 0.5
    palette.button: !toggle.checked ? toggle.around.button
                    : toggle.darkAround ? Qt.lighter(toggle.around.highlight, 1.6) : Qt.darker(toggle.around.highlight, 1.5)
    palette.buttonText: !toggle.checked ? toggle.around.buttonText : toggle.darkAround ? "black" : "white"
}
