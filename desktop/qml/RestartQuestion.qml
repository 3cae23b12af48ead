import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// Asked before a restart to update stops running downloads.
Dialog {
    id: dialog
    objectName: "restartQuestion"

    required property UpdateController controller

    title: qsTr("Downloads are in progress.")
    modal: true
    Overlay.modal: ModalShade {}
    // On the window's overlay wherever it is made (the main window makes it in a Loader).
    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min((parent ? parent.width : 440) - 32, 440)
    closePolicy: Popup.CloseOnEscape
    onClosed: controller.AnswerRestart(false)

    contentItem: ColumnLayout {
        spacing: 16
        Label {
            text: qsTr("Restarting stops them. Files that are already saved stay where they are.")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "stopAndRestartButton"
                text: qsTr("Stop and Restart")
                onClicked: dialog.controller.AnswerRestart(true)
            }
            Button {
                objectName: "keepDownloadingRestartButton"
                text: qsTr("Keep Downloading")
                highlighted: true
                focus: true
                onClicked: dialog.close()
            }
        }
    }

    Binding {
        target: dialog
        property: "visible"
        value: dialog.controller.RestartQuestionOpen
    }
}
