pragma ComponentBehavior: Bound
import QtQml
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// The settings: where files go, best quality, the sign-in and the tools. Open while it exists;
// it closes as the window's other dialogs do, by its Close button or Escape.
ModalDialog {
    id: root

    required property SettingsDialog dialog

    objectName: "settingsDialog"
    title: qsTr("Settings")
    showing: true
    readonly property Item area: Overlay.overlay
    width: area ? Math.min(520, area.width - 24) : 520
    height: area ? Math.min(implicitHeight, area.height - 24) : implicitHeight

    onClosed: dialog.Close()
    // Close is the default button, focused as the other dialogs' are, so that Enter presses it.
    onOpened: closeButton.forceActiveFocus()

    footer: DialogButtonBox {
        Button {
            id: closeButton
            objectName: "settingsCloseButton"
            text: qsTr("Close")
            onClicked: root.reject()
        }
    }

    component Heading: Label {
        font.bold: true
        Layout.topMargin: 8
    }

    component Help: Label {
        id: help
        wrapMode: Text.Wrap
        color: help.palette.placeholderText
        Layout.fillWidth: true
    }

    component EdgedCheckBox: CheckBox {
        id: box
        IndicatorEdge { control: box }
    }

    component FolderRow: ColumnLayout {
        id: folderRow
        property string caption
        property string text
        property string tip
        property bool warning
        property string textName
        property string warningName
        property string buttonName
        signal choose()

        spacing: 2
        Layout.fillWidth: true

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: folderRow.caption
                Layout.preferredWidth: 50
            }
            Label {
                objectName: folderRow.textName
                text: folderRow.text
                elide: Text.ElideMiddle
                Layout.fillWidth: true
                ToolTip.text: folderRow.tip
                ToolTip.visible: hover.hovered
                ToolTip.delay: 500
                HoverHandler { id: hover }
            }
            Button {
                objectName: folderRow.buttonName
                text: qsTr("Choose…")
                onClicked: folderRow.choose()
            }
        }
        Help {
            objectName: folderRow.warningName
            visible: folderRow.warning
            text: qsTr("This folder isn't there now. Downloads to it wait until it's back.")
            Layout.leftMargin: 56
        }
    }

    FolderPicker {
        id: videoPicker
        name: "videoPicker"
        title: qsTr("Folder for Videos")
        overlay: root.area
        onChosen: folder => root.dialog.ChooseFolder(Mode.Video, folder)
    }

    FolderPicker {
        id: audioPicker
        name: "audioPicker"
        title: qsTr("Folder for Audio")
        overlay: root.area
        onChosen: folder => root.dialog.ChooseFolder(Mode.Audio, folder)
    }

    ScrollView {
        id: scroll
        objectName: "settingsScroll"
        // A bar seen only while the wheel turns hides that there is more below.
        // Asked once the dialog is open: while it opens, its height is still on the way.
        readonly property bool overflows: root.opened && contentHeight > availableHeight
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ScrollBar.vertical.policy: overflows ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

        ColumnLayout {
            // Clear of the bar, which lies over the content's right edge.
            width: scroll.availableWidth - (scroll.overflows ? scroll.ScrollBar.vertical.width : 0)
            spacing: 6

            Heading { text: qsTr("Downloads") }
            FolderRow {
                caption: qsTr("Video")
                text: root.dialog.VideoFolderText
                tip: root.dialog.VideoFolderTip
                warning: root.dialog.VideoFolderWarning
                textName: "videoFolderText"
                warningName: "videoFolderWarning"
                buttonName: "chooseVideoFolder"
                onChoose: videoPicker.show(root.dialog.StartFolder(Mode.Video))
            }
            FolderRow {
                caption: qsTr("Audio")
                text: root.dialog.AudioFolderText
                tip: root.dialog.AudioFolderTip
                warning: root.dialog.AudioFolderWarning
                textName: "audioFolderText"
                warningName: "audioFolderWarning"
                buttonName: "chooseAudioFolder"
                onChoose: audioPicker.show(root.dialog.StartFolder(Mode.Audio))
            }
            EdgedCheckBox {
                objectName: "bestQuality"
                text: qsTr("Download video in the best quality")
                checked: root.dialog.BestQuality
                onClicked: root.dialog.OnBestQuality(checked)
            }
            Help { text: qsTr("Best quality files can be much larger and may not play everywhere.") }

            Heading { text: qsTr("Sign-in") }
            Help {
                objectName: "signInNote"
                text: root.dialog.SignInNote
            }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "accountStatus"
                    text: root.dialog.AccountStatus
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "accountButton"
                    text: root.dialog.AccountButtonText
                    enabled: root.dialog.AccountEnabled
                    onClicked: root.dialog.OnAccount()
                }
            }
            EdgedCheckBox {
                objectName: "useSignIn"
                text: qsTr("Use the sign-in when the site asks")
                visible: root.dialog.ShowUseSignIn
                checked: root.dialog.UseSignIn
                onClicked: root.dialog.OnUseSignIn(checked)
            }
            Help {
                objectName: "signInProblem"
                visible: text !== ""
                text: root.dialog.SignInProblem
            }

            Heading { text: qsTr("Tools") }
            Repeater {
                objectName: "tools"
                model: root.dialog.Tools
                delegate: RowLayout {
                    id: toolRow
                    required property var modelData
                    Layout.fillWidth: true
                    Label {
                        objectName: "toolId"
                        text: toolRow.modelData.Id
                        Layout.preferredWidth: 80
                    }
                    Label {
                        objectName: "toolDescription"
                        text: toolRow.modelData.Description
                        color: toolsStatus.color
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Button {
                    objectName: "updateEngine"
                    text: qsTr("Update Tools")
                    enabled: !root.dialog.Updating
                    onClicked: root.dialog.OnUpdateEngine()
                }
                BusyIndicator {
                    objectName: "updateBusy"
                    running: root.dialog.Updating
                    visible: running
                    Layout.preferredHeight: 28
                    Layout.preferredWidth: 28
                }
                Label {
                    id: toolsStatus
                    objectName: "toolsStatus"
                    text: root.dialog.ToolsStatus
                    color: root.palette.placeholderText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }
}
