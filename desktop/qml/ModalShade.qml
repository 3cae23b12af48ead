import QtQuick

// What a modal dialog lays over the window behind it: dark enough that nothing there reads
// as part of the dialog, in either palette.
Rectangle {
    color: Qt.rgba(0, 0, 0, 0.5)
}
