import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// The result of the check-for-updates command, or of a restart to update that failed.
ModalDialog {
    id: dialog
    objectName: "checkForUpdatesDialog"

    required property UpdateController controller

    title: dialog.controller.RestartFailed ? qsTr("Restart Failed") : qsTr("Check for Updates")
    showing: dialog.controller.CheckDialogOpen
    onClosed: dialog.controller.AnswerCheck(false)

    contentItem: ColumnLayout {
        spacing: 16
        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            BusyIndicator {
                objectName: "checkingIndicator"
                visible: dialog.controller.Checking
                running: visible
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
            }
            Label {
                objectName: "checkMessage"
                text: dialog.controller.CheckMessage
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        RowLayout {
            spacing: 8
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "restartNowButton"
                text: qsTr("Restart Now")
                visible: dialog.controller.CanRestart
                onClicked: dialog.controller.AnswerCheck(true)
            }
            Button {
                objectName: "checkOkButton"
                text: qsTr("OK")
                highlighted: true
                focus: true
                onClicked: dialog.close()
            }
        }
    }
}
