import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// One row of the download list. Every element binds one way to the row; the
// row may vanish before the delegate does, so bindings read it through "?.".
// The parts made only while shown get the row's values through Bindings on the loaded item:
// a component that a Loader makes cannot reach this file's ids in a checked way.
Control {
    id: root

    required property RowViewModel row
    required property int index

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color errorColor: dark ? "#ff8a80" : "#b3261e"
    readonly property color warningColor: dark ? "#ffcc80" : "#8a5300"
    readonly property color savedColor: dark ? "#81c995" : "#1e7b34"

    // One action per command, for its buttons and its menu item.
    readonly property Action downloadCommand: Action { text: RowCommands.Download }
    readonly property Action addAllCommand: Action { text: root.row?.AddAllText ?? "" }
    readonly property Action openCommand: Action { text: RowCommands.Open }
    readonly property Action showInFolderCommand: Action { text: RowCommands.ShowInFolder }
    readonly property Action downloadAgainCommand: Action { text: RowCommands.DownloadAgain }
    readonly property Action retryCommand: Action { text: RowCommands.Retry }
    readonly property Action cancelCommand: Action { text: RowCommands.Cancel }
    readonly property Action removeCommand: Action { text: RowCommands.Remove }

    // A button of the row made only while the row offers it; what it is comes in through
    // Bindings, as the loaded button cannot reach this component's ids.
    component OnDemandButton: Loader {
        id: slot
        required property string name
        required property Action command
        property bool emphasised: false
        visible: active
        sourceComponent: Component { OpaqueButton {} }
        Binding { target: slot.item; property: "objectName"; value: slot.name }
        Binding { target: slot.item; property: "action"; value: slot.command }
        Binding { target: slot.item; property: "highlighted"; value: slot.emphasised }
    }

    component Glyph: Label {
        font.family: Icons.Family
        font.pixelSize: 18
        verticalAlignment: Text.AlignVCenter
    }

    objectName: "rowDelegate"
    implicitWidth: 540
    implicitHeight: body.implicitHeight + topPadding + bottomPadding
    padding: 8
    hoverEnabled: true

    background: Rectangle {
        color: root.ListView.isCurrentItem ? Qt.rgba(root.palette.highlight.r, root.palette.highlight.g, root.palette.highlight.b, 0.22) : "transparent"

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: root.palette.mid
        }
    }

    TapHandler {
        onTapped: if (root.ListView.view) root.ListView.view.currentIndex = root.index
        onDoubleTapped: root.openCommand.trigger()
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        // At the tap itself: the pointer's position is not known everywhere (Wayland, tests).
        onTapped: eventPoint => {
            if (!rowMenuLoader.item) rowMenuLoader.setSource("RowMenu.qml", { owner: root });
            (rowMenuLoader.item as Menu).popup(root, eventPoint.position);
        }
    }

    // The row the user acts on grows by its bar or its messages; while its top is in view,
    // the list follows so that the whole row, its buttons included, stays in view.
    onHeightChanged: if (ListView.isCurrentItem) keepInViewLater.restart()
    Timer { id: keepInViewLater; interval: 0; onTriggered: root.keepInView() }
    // Whether the click on source may run its command: not when it is the second click of a
    // double-click whose first one put this button under the pointer. A command of the row
    // selects it, as a click anywhere else on it does; its buttons take the click from the tap
    // handler. A command from the row's menu leaves the selection.
    function act(source) {
        if (!ClickGuard.Admit(source)) return false;
        if (source instanceof Button && ListView.view) ListView.view.currentIndex = index;
        return true;
    }

    // What each command does, told which button or menu item ran it.
    Connections { target: root.downloadCommand; function onTriggered(source) { if (root.act(source)) root.row?.Download() } }
    Connections { target: root.addAllCommand; function onTriggered(source) { if (root.act(source)) root.row?.AddAll() } }
    Connections { target: root.openCommand; function onTriggered(source) { if (root.act(source)) root.row?.Open() } }
    Connections { target: root.showInFolderCommand; function onTriggered(source) { if (root.act(source)) root.row?.RevealInFolder() } }
    Connections { target: root.downloadAgainCommand; function onTriggered(source) { if (root.act(source)) root.row?.DownloadAgain() } }
    Connections { target: root.retryCommand; function onTriggered(source) { if (root.act(source)) root.row?.Retry() } }
    Connections { target: root.cancelCommand; function onTriggered(source) { if (root.act(source)) root.row?.Cancel() } }
    Connections { target: root.removeCommand; function onTriggered(source) { if (root.act(source)) root.row?.Remove() } }

    function keepInView() {
        const view = ListView.view;
        if (!view || !ListView.isCurrentItem) return;
        if (y >= view.contentY && y < view.contentY + view.height) view.positionViewAtIndex(index, ListView.Contain);
    }

    // Positioners, not layouts: a row is laid out again each time the list reuses it. A child,
    // not the contentItem: that one is deferred, and the ids in here would undo it.
    Item {
        id: body
        x: root.leftPadding
        y: root.topPadding
        width: root.availableWidth
        implicitHeight: Math.max(thumbnailFrame.height, details.implicitHeight)

        Rectangle {
            id: thumbnailFrame
            objectName: "rowThumbnailFrame"
            width: 96
            height: 54
            radius: 3
            // Unsmoothed, so opaque: the frames of all rows go in one batch.
            antialiasing: false
            color: root.palette.alternateBase
            border.color: root.palette.mid
            // No clip: the cropping image keeps to its own bounds, and a clip in every row would
            // split the list's drawing into a batch per row.

            Glyph {
                objectName: "rowPlaceholder"
                anchors.centerIn: parent
                visible: rowThumbnail.status !== Image.Ready && !(root.row?.ShowSpinner ?? false)
                text: root.row?.PlaceholderGlyph ?? ""
                font.pixelSize: 28
                color: root.palette.placeholderText
            }

            Image {
                id: rowThumbnail
                objectName: "rowThumbnail"
                anchors.fill: parent
                source: root.row?.Thumbnail ?? ""
                sourceSize.width: 192
                asynchronous: true
                fillMode: Image.PreserveAspectCrop
            }

            Loader {
                anchors.centerIn: parent
                active: root.row?.ShowSpinner ?? false
                sourceComponent: BusyIndicator {
                    objectName: "rowSpinner"
                    width: 32
                    height: 32
                    running: true
                }
            }
        }

        Column {
            id: details
            x: thumbnailFrame.width + 10
            width: parent.width - x
            spacing: 3

            Label {
                objectName: "rowTitle"
                width: parent.width
                text: root.row?.Title ?? ""
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }

            Row {
                objectName: "rowStatusLine"
                width: parent.width
                visible: root.row?.ShowStatus ?? false
                spacing: 4

                Glyph {
                    id: savedMark
                    objectName: "rowSavedMark"
                    visible: root.row?.ShowCheck ?? false
                    text: Icons.Saved
                    color: root.savedColor
                }
                Label {
                    objectName: "rowStatus"
                    width: parent.width - (savedMark.visible ? savedMark.width + parent.spacing : 0)
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.row?.StatusText ?? ""
                    elide: Text.ElideRight
                    color: root.palette.windowText
                    opacity: 0.8
                }
            }

            OpaqueProgressBar {
                objectName: "rowProgress"
                width: parent.width
                visible: root.row?.ShowProgress ?? false
                from: 0
                to: 100
                value: root.row?.ProgressValue ?? 0
                indeterminate: root.row?.ProgressIndeterminate ?? false
            }

            // Made only while shown: most rows carry no error, warning or list offer.
            Loader {
                id: errorLine
                width: parent.width
                active: root.row?.ShowError ?? false
                visible: active
                sourceComponent: Label {
                    objectName: "rowError"
                    wrapMode: Text.Wrap
                }
                Binding { target: errorLine.item; property: "text"; value: root.row?.ErrorText ?? "" }
                Binding { target: errorLine.item; property: "color"; value: root.errorColor }
            }

            Loader {
                id: warningLine
                width: parent.width
                active: root.row?.ShowWarning ?? false
                visible: active
                sourceComponent: RowLayout {
                    id: warning
                    property string message
                    property color tone
                    objectName: "rowWarningLine"
                    spacing: 4

                    Glyph {
                        text: Icons.Warning
                        color: warning.tone
                        Layout.alignment: Qt.AlignTop
                    }
                    Label {
                        objectName: "rowWarning"
                        Layout.fillWidth: true
                        text: warning.message
                        color: warning.tone
                        wrapMode: Text.Wrap
                    }
                }
                Binding { target: warningLine.item; property: "message"; value: root.row?.WarningText ?? "" }
                Binding { target: warningLine.item; property: "tone"; value: root.warningColor }
            }

            Loader {
                id: playlistOffer
                width: parent.width
                active: root.row?.ShowPlaylistOffer ?? false
                visible: active
                sourceComponent: RowLayout {
                    id: offer
                    property string message
                    property Action command
                    objectName: "rowPlaylistOffer"
                    spacing: 6

                    Label {
                        objectName: "rowPlaylist"
                        Layout.fillWidth: true
                        text: offer.message
                        elide: Text.ElideRight
                    }
                    OpaqueButton {
                        objectName: "rowOfferAddAll"
                        action: offer.command
                    }
                }
                Binding { target: playlistOffer.item; property: "message"; value: root.row?.PlaylistText ?? "" }
                Binding { target: playlistOffer.item; property: "command"; value: root.addAllCommand }
            }

            Flow {
                objectName: "rowActions"
                width: parent.width
                spacing: 6

                Row {
                    objectName: "rowModeToggle"
                    visible: root.row?.ShowModeToggle ?? false
                    spacing: 2

                    // Not bound back: the row sets both again after every choice.
                    ModeToggle {
                        id: videoToggle
                        objectName: "rowVideo"
                        implicitWidth: 40
                        checkable: true
                        checked: root.row?.IsVideo ?? false
                        text: Icons.Video
                        font.family: Icons.Family
                        font.pixelSize: 18
                        Accessible.name: qsTr("Video")
                        // A dropped click sets the toggle back: no change of mode comes to do it.
                        onClicked: root.act(this) ? root.row?.Choose(Mode.Video) : toggle()
                    }
                    ModeToggle {
                        id: audioToggle
                        objectName: "rowAudio"
                        implicitWidth: 40
                        checkable: true
                        checked: root.row?.IsAudio ?? false
                        text: Icons.Audio
                        font.family: Icons.Family
                        font.pixelSize: 18
                        Accessible.name: qsTr("Audio")
                        onClicked: root.act(this) ? root.row?.Choose(Mode.Audio) : toggle()
                    }
                }

                OpaqueButton {
                    objectName: "rowDownload"
                    visible: root.row?.ShowDownload ?? false
                    action: root.downloadCommand
                    highlighted: true
                }
                // Made only while shown: most rows never offer these.
                OnDemandButton {
                    active: root.row?.ShowAddAllButton ?? false
                    name: "rowAddAll"
                    command: root.addAllCommand
                    emphasised: true
                }
                OnDemandButton {
                    active: root.row?.ShowDownloadAgain ?? false
                    name: "rowDownloadAgain"
                    command: root.downloadAgainCommand
                }
                OnDemandButton {
                    active: root.row?.ShowInFolder ?? false
                    name: "rowShowInFolder"
                    command: root.showInFolderCommand
                }
                OnDemandButton {
                    active: root.row?.ShowRetry ?? false
                    name: "rowRetry"
                    command: root.retryCommand
                }
                OpaqueButton {
                    objectName: "rowRemove"
                    visible: root.row?.ShowRemove ?? false
                    action: root.removeCommand
                }
                OpaqueButton {
                    objectName: "rowCancel"
                    visible: root.row?.ShowCancel ?? false
                    action: root.cancelCommand
                }
            }
        }
    }

    // Below the toggles, made while one is hovered: above them it would cover the
    // row's title.
    Loader {
        id: modeTip
        active: videoToggle.hovered || audioToggle.hovered
        sourceComponent: ToolTip {
            objectName: "rowModeTip"
            x: (parent.width - width) / 2
            y: parent.height + 4
            delay: 600
            visible: true
        }
        Binding { target: modeTip.item; property: "parent"; value: videoToggle.hovered ? videoToggle : audioToggle }
        Binding { target: modeTip.item; property: "text"; value: videoToggle.hovered ? qsTr("Video") : qsTr("Audio") }
    }

    // Made at the first right-click: a menu for every row up front costs each row's making
    // and every rebinding while the list scrolls.
    Loader {
        id: rowMenuLoader
    }
}
