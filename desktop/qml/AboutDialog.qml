import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// The about box.
ModalDialog {
    id: dialog
    objectName: "aboutDialog"

    required property UpdateController controller

    // As wide as its content.
    width: implicitWidth
    showing: dialog.controller.AboutOpen
    onClosed: dialog.controller.CloseAbout()

    contentItem: ColumnLayout {
        spacing: 8
        width: 360
        Image {
            objectName: "aboutIcon"
            source: "qrc:/qt/qml/Tarvio/assets/AppIcon.png"
            sourceSize.width: 64
            sourceSize.height: 64
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "aboutName"
            text: qsTr("Tarvio")
            font.pixelSize: 20
            font.weight: Font.DemiBold
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "aboutVersion"
            text: qsTr("Version %1").arg(dialog.controller.Version)
            color: dialog.palette.placeholderText
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "aboutRights"
            text: qsTr("Only download media you have the right to download.")
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.topMargin: 8
            Layout.preferredWidth: 360
        }
        Label {
            objectName: "aboutTools"
            text: qsTr("Tarvio uses the open-source tools yt-dlp, ffmpeg, deno and bgutil. They are downloaded from their own publishers, verified, and kept up to date automatically.")
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 12
            color: dialog.palette.placeholderText
            Layout.preferredWidth: 360
        }
        Button {
            objectName: "aboutLink"
            text: dialog.controller.HostName
            flat: true
            Layout.alignment: Qt.AlignHCenter
            onClicked: dialog.controller.OpenHomePage()
        }
        Button {
            objectName: "aboutOkButton"
            text: qsTr("OK")
            highlighted: true
            focus: true
            Layout.alignment: Qt.AlignRight
            onClicked: dialog.close()
        }
    }
}
