import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// The info bar that offers a downloaded release.
Pane {
    id: bar
    objectName: "updateBar"

    required property UpdateController controller

    visible: controller.UpdateBarOpen
    padding: 10
    background: Rectangle {
        color: Qt.alpha(bar.palette.highlight, 0.15)
        border.color: Qt.alpha(bar.palette.highlight, 0.5)
        radius: 4
    }

    RowLayout {
        anchors.fill: parent
        spacing: 8
        Label {
            text: qsTr("Update ready")
            font.bold: true
        }
        Label {
            objectName: "updateBarMessage"
            text: bar.controller.UpdateMessage
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            objectName: "restartToUpdateButton"
            text: qsTr("Restart")
            onClicked: bar.controller.OnRestartToUpdate()
        }
        ToolButton {
            objectName: "closeUpdateBarButton"
            text: "\u2715"
            onClicked: bar.controller.CloseUpdateBar()
        }
    }
}
