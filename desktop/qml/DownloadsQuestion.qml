import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Asked before closing or restarting stops running downloads. Keep Downloading (and Escape)
// only closes it; what closing means is the caller's `onClosed`.
ModalDialog {
    id: question

    required property string message
    required property string stopText
    property string stopName
    property string keepName
    signal stop()

    title: qsTr("Downloads are in progress.")

    contentItem: ColumnLayout {
        spacing: 16
        Label {
            objectName: "questionMessage"
            text: question.message
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: question.stopName
                text: question.stopText
                onClicked: question.stop()
            }
            Button {
                objectName: question.keepName
                text: qsTr("Keep Downloading")
                highlighted: true
                focus: true
                onClicked: question.close()
            }
        }
    }
}
