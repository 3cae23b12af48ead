import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// The set-up panel's contents: the icon, what set-up is doing or why it failed, and its bar
// or Try Again.
ColumnLayout {
    id: panel

    required property MainWindow window

    spacing: 14

    Image {
        source: "../assets/AppIcon.png"
        mipmap: true
        Layout.preferredWidth: 72; Layout.preferredHeight: 72
        Layout.alignment: Qt.AlignHCenter
    }
    Label {
        objectName: "setupTitle"
        text: panel.window.SetupTitle
        font.pixelSize: 20
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    ProgressBar {
        objectName: "setupProgress"
        visible: panel.window.ShowSetupProgress
        from: 0
        to: 1
        value: panel.window.SetupProgress
        Layout.fillWidth: true
    }
    Label {
        objectName: "setupText"
        text: panel.window.SetupText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
    Button {
        objectName: "tryAgainButton"
        visible: panel.window.ShowTryAgain
        text: qsTr("Try Again")
        highlighted: true
        Layout.alignment: Qt.AlignHCenter
        // Not the second click of a double-click whose first one's try failed at once: the
        // button it lands on is back for the next failure.
        onClicked: if (ClickGuard.Admit(this)) panel.window.OnTryAgain()
    }
    // After a try that failed, below Try Again and out of the layout's height, so that the
    // button stays where it was when the note comes.
    Item {
        visible: panel.window.ShowTryAgain
        Layout.fillWidth: true

        Label {
            objectName: "setupRetryNote"
            width: parent.width
            visible: text !== ""
            text: panel.window.SetupRetryNote
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            opacity: 0.8
        }
    }
}
