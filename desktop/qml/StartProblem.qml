import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Why the program couldn't start, for a start with no terminal to read it in: the message and
// OK, which Enter, Space and Escape press too.
ApplicationWindow {
    id: window

    required property string message

    title: "Tarvio"
    flags: Qt.Dialog
    width: 440
    height: content.implicitHeight + 40
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 20

        Label {
            objectName: "message"
            Layout.fillWidth: true
            text: window.message
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "ok"
            Layout.alignment: Qt.AlignRight
            text: "OK"
            focus: true
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            Keys.onEscapePressed: clicked()
            onClicked: window.close()
        }
    }
}
