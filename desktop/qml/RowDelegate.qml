import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

// One row of the download list. Every element binds one way to the row; the
// row may vanish before the delegate does, so bindings read it through "?.".
Control {
    id: root

    required property RowViewModel row
    required property int index

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color errorColor: dark ? "#ff8a80" : "#b3261e"
    readonly property color warningColor: dark ? "#ffcc80" : "#8a5300"
    readonly property color savedColor: dark ? "#81c995" : "#1e7b34"

    component Glyph: Label {
        font.family: Icons.Family
        font.pixelSize: 18
        verticalAlignment: Text.AlignVCenter
    }

    objectName: "rowDelegate"
    implicitWidth: 540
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
        onDoubleTapped: openCommand.trigger()
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        // At the tap itself: the pointer's position is not known everywhere (Wayland, tests).
        onTapped: eventPoint => {
            rowMenuLoader.active = true;
            rowMenuLoader.item.popup(root, eventPoint.position);
        }
    }

    // The row the user acts on grows by its bar or its messages; while its top is in view,
    // the list follows so that the whole row, its buttons included, stays in view.
    onHeightChanged: if (ListView.isCurrentItem) Qt.callLater(keepInView)
    // A command of the row selects it, as a click anywhere else on it does; its buttons take
    // the click from the tap handler. A command from the row's menu leaves the selection.
    function act(source) {
        if (source instanceof Button && ListView.view) ListView.view.currentIndex = index;
    }

    // One action per command, for its buttons and its menu item.
    Action { id: downloadCommand; text: qsTr("Download"); onTriggered: source => { root.act(source); root.row?.Download() } }
    Action { id: addAllCommand; text: root.row?.AddAllText ?? ""; onTriggered: source => { root.act(source); root.row?.AddAll() } }
    Action { id: openCommand; text: qsTr("Open"); onTriggered: source => { root.act(source); root.row?.Open() } }
    Action { id: showInFolderCommand; text: qsTr("Show in folder"); onTriggered: source => { root.act(source); root.row?.RevealInFolder() } }
    Action { id: downloadAgainCommand; text: qsTr("Download again"); onTriggered: source => { root.act(source); root.row?.DownloadAgain() } }
    Action { id: retryCommand; text: qsTr("Retry"); onTriggered: source => { root.act(source); root.row?.Retry() } }
    Action { id: cancelCommand; text: qsTr("Cancel"); onTriggered: source => { root.act(source); root.row?.Cancel() } }
    Action { id: removeCommand; text: qsTr("Remove"); onTriggered: source => { root.act(source); root.row?.Remove() } }
    function keepInView() {
        const view = ListView.view;
        if (!view || !ListView.isCurrentItem) return;
        if (y >= view.contentY && y < view.contentY + view.height) view.positionViewAtIndex(index, ListView.Contain);
    }

    // Positioners, not layouts: a row is laid out again each time the list reuses it.
    contentItem: Item {
        implicitHeight: Math.max(thumbnailFrame.height, details.implicitHeight)

        Rectangle {
            id: thumbnailFrame
            objectName: "rowThumbnailFrame"
            width: 96
            height: 54
            radius: 3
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

            ProgressBar {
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
                width: parent.width
                active: root.row?.ShowError ?? false
                visible: active
                sourceComponent: Label {
                    objectName: "rowError"
                    text: root.row?.ErrorText ?? ""
                    color: root.errorColor
                    wrapMode: Text.Wrap
                }
            }

            Loader {
                width: parent.width
                active: root.row?.ShowWarning ?? false
                visible: active
                sourceComponent: RowLayout {
                    objectName: "rowWarningLine"
                    spacing: 4

                    Glyph {
                        text: Icons.Warning
                        color: root.warningColor
                        Layout.alignment: Qt.AlignTop
                    }
                    Label {
                        objectName: "rowWarning"
                        Layout.fillWidth: true
                        text: root.row?.WarningText ?? ""
                        color: root.warningColor
                        wrapMode: Text.Wrap
                    }
                }
            }

            Loader {
                width: parent.width
                active: root.row?.ShowPlaylistOffer ?? false
                visible: active
                sourceComponent: RowLayout {
                    objectName: "rowPlaylistOffer"
                    spacing: 6

                    Label {
                        objectName: "rowPlaylist"
                        Layout.fillWidth: true
                        text: root.row?.PlaylistText ?? ""
                        elide: Text.ElideRight
                    }
                    Button {
                        objectName: "rowOfferAddAll"
                        action: addAllCommand
                    }
                }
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
                        onClicked: { root.act(this); root.row?.Choose(Mode.Video) }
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
                        onClicked: { root.act(this); root.row?.Choose(Mode.Audio) }
                    }
                }

                Button {
                    objectName: "rowDownload"
                    visible: root.row?.ShowDownload ?? false
                    action: downloadCommand
                    highlighted: true
                }
                // Made only while shown: most rows never offer these.
                Loader {
                    active: root.row?.ShowAddAllButton ?? false
                    visible: active
                    sourceComponent: Button {
                        objectName: "rowAddAll"
                        action: addAllCommand
                        highlighted: true
                    }
                }
                Loader {
                    active: root.row?.ShowDownloadAgain ?? false
                    visible: active
                    sourceComponent: Button {
                        objectName: "rowDownloadAgain"
                        action: downloadAgainCommand
                    }
                }
                Loader {
                    active: root.row?.ShowInFolder ?? false
                    visible: active
                    sourceComponent: Button {
                        objectName: "rowShowInFolder"
                        action: showInFolderCommand
                    }
                }
                Loader {
                    active: root.row?.ShowRetry ?? false
                    visible: active
                    sourceComponent: Button {
                        objectName: "rowRetry"
                        action: retryCommand
                    }
                }
                Button {
                    objectName: "rowRemove"
                    visible: root.row?.ShowRemove ?? false
                    action: removeCommand
                }
                Button {
                    objectName: "rowCancel"
                    visible: root.row?.ShowCancel ?? false
                    action: cancelCommand
                }
            }
        }
    }

    // Below the toggles, made while one is hovered: above them it would cover the
    // row's title.
    Loader {
        active: videoToggle.hovered || audioToggle.hovered
        sourceComponent: ToolTip {
            objectName: "rowModeTip"
            parent: videoToggle.hovered ? videoToggle : audioToggle
            x: (parent.width - width) / 2
            y: parent.height + 4
            text: videoToggle.hovered ? "Video" : "Audio"
            delay: 600
            visible: true
        }
    }

    // Made at the first right-click: a menu for every row up front costs each row's making
    // and every rebinding while the list scrolls.
    Loader {
        id: rowMenuLoader
        active: false
        sourceComponent: Menu {
            id: rowMenu
            objectName: "rowMenu"

            MenuItem {
                objectName: "rowMenuDownload"
                action: downloadCommand
                visible: root.row?.ShowDownload ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuAddAll"
                action: addAllCommand
                visible: root.row?.ShowAddAllButton ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuOpen"
                action: openCommand
                visible: root.row?.ShowInFolder ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuShowInFolder"
                action: showInFolderCommand
                visible: root.row?.ShowInFolder ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuDownloadAgain"
                action: downloadAgainCommand
                visible: root.row?.ShowDownloadAgain ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuRetry"
                action: retryCommand
                visible: root.row?.ShowRetry ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuCancel"
                action: cancelCommand
                visible: root.row?.ShowCancel ?? false
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "rowMenuRemove"
                action: removeCommand
                visible: root.row?.ShowRemove ?? false
                height: visible ? implicitHeight : 0
            }
        }
    }
}
