import QtQml
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvio

ApplicationWindow {
    id: root

    required property MainWindow window

    title: window.Title
    minimumWidth: 360
    minimumHeight: 420
    visible: false

    IconFont { objectName: "iconFont" }

    readonly property RowViewModel selectedRow: window.SelectedRow

    // One of the selected row's commands in the Item menu. A click on it counts with the
    // row's own: the second click of a double-click falls on the row under the closed menu.
    component RowCommand: MenuItem {
        required property bool offered
        signal run
        enabled: offered
        onTriggered: if (ClickGuard.Admit(this)) run()
    }

    // A menu entry that can be checked, its box drawn so that it shows.
    component CheckEntry: MenuItem {
        id: entry
        IndicatorEdge { control: entry }
    }

    // The commands that more than one element offers: each menu item, button and shortcut of
    // a command runs its one action and is enabled with it.
    Action { id: pasteAction; text: qsTr("Paste Link"); enabled: root.window.CanPaste; onTriggered: root.window.OnPasteLink() }
    Action { id: settingsAction; text: qsTr("Settings…"); enabled: root.window.CanOpenSettings; onTriggered: root.window.OnSettings() }
    Action { id: exitAction; text: qsTr("Exit"); onTriggered: root.window.OnExit() }
    Action { id: downloadAllAction; text: qsTr("Download All"); enabled: root.window.CanDownloadAll; onTriggered: root.window.OnDownloadAll() }
    Action { id: clearAllAction; text: qsTr("Clear All"); enabled: root.window.CanClearAll; onTriggered: root.window.OnClearAll() }
    // Checkable, so that their menu entries draw the check. Checked from the remembered mode,
    // which the window tells again after each choice: a click on the checked one unchecks it.
    Action { id: allVideoAction; text: qsTr("All as Video"); enabled: root.window.CanDownloadAll; checkable: true; checked: root.window.AllVideo; onTriggered: root.window.OnAllVideo() }
    Action { id: allAudioAction; text: qsTr("All as Audio"); enabled: root.window.CanDownloadAll; checkable: true; checked: root.window.AllAudio; onTriggered: root.window.OnAllAudio() }
    Action { id: instructionsAction; text: qsTr("How to Use Tarvio"); onTriggered: root.window.OnInstructions() }

    // Shortcuts, not the actions' own: these reach every key of a standard key. Each is the
    // window's own, which Quick Controls holds back while a dialog or a menu is open: none opens
    // a dialog over another. qmllint 6.4 does not see QtQuick's StandardKey, hence the two disables.
    Shortcut {
        sequence: "Ctrl+,"
        enabled: settingsAction.enabled
        onActivated: settingsAction.trigger()
    }
    Shortcut {
        sequences: [StandardKey.Paste] // qmllint disable unqualified
        enabled: pasteAction.enabled
        onActivated: pasteAction.trigger()
    }
    Shortcut {
        sequences: [StandardKey.Quit] // qmllint disable unqualified
        onActivated: exitAction.trigger()
    }

    menuBar: MenuBar {
        objectName: "menuBar"
        Menu {
            title: qsTr("&File")
            MenuItem { objectName: "pasteCommand"; action: pasteAction }
            MenuItem { objectName: "settingsCommand"; action: settingsAction }
            MenuSeparator {}
            MenuItem { objectName: "exitCommand"; action: exitAction }
        }
        // The selected row's own commands, offered while the row offers them.
        Menu {
            title: qsTr("&Item")
            RowCommand { objectName: "downloadSelectedCommand"; text: RowCommands.Download; offered: root.selectedRow?.ShowDownload ?? false; onRun: root.selectedRow?.Download() }
            RowCommand { objectName: "cancelSelectedCommand"; text: RowCommands.Cancel; offered: root.selectedRow?.ShowCancel ?? false; onRun: root.selectedRow?.Cancel() }
            RowCommand { objectName: "openSelectedCommand"; text: RowCommands.Open; offered: root.selectedRow?.ShowInFolder ?? false; onRun: root.selectedRow?.Open() }
            RowCommand { objectName: "showSelectedCommand"; text: RowCommands.ShowInFolder; offered: root.selectedRow?.ShowInFolder ?? false; onRun: root.selectedRow?.RevealInFolder() }
            RowCommand { objectName: "downloadAgainSelectedCommand"; text: RowCommands.DownloadAgain; offered: root.selectedRow?.ShowDownloadAgain ?? false; onRun: root.selectedRow?.DownloadAgain() }
            RowCommand { objectName: "retrySelectedCommand"; text: RowCommands.Retry; offered: root.selectedRow?.ShowRetry ?? false; onRun: root.selectedRow?.Retry() }
            RowCommand { objectName: "removeSelectedCommand"; text: RowCommands.Remove; offered: root.selectedRow?.ShowRemove ?? false; onRun: root.selectedRow?.Remove() }
            MenuSeparator {}
            RowCommand { objectName: "selectedAsVideoCommand"; text: qsTr("As Video"); offered: root.selectedRow?.ShowModeToggle ?? false; onRun: root.selectedRow?.Choose(Mode.Video) }
            RowCommand { objectName: "selectedAsAudioCommand"; text: qsTr("As Audio"); offered: root.selectedRow?.ShowModeToggle ?? false; onRun: root.selectedRow?.Choose(Mode.Audio) }
        }
        Menu {
            title: qsTr("&List")
            MenuItem { objectName: "downloadAllCommand"; action: downloadAllAction }
            MenuItem { objectName: "cancelAllCommand"; text: qsTr("Cancel All"); enabled: root.window.CanCancelAll; onTriggered: root.window.OnCancelAll() }
            MenuItem { objectName: "clearFinishedCommand"; text: qsTr("Clear Finished"); enabled: root.window.CanClearFinished; onTriggered: root.window.OnClearFinished() }
            MenuItem { objectName: "clearAllCommand"; action: clearAllAction }
            MenuSeparator {}
            CheckEntry { objectName: "allVideoCommand"; action: allVideoAction }
            CheckEntry { objectName: "allAudioCommand"; action: allAudioAction }
        }
        Menu {
            title: qsTr("&Help")
            MenuItem { objectName: "instructionsCommand"; action: instructionsAction }
            MenuItem { objectName: "checkForUpdatesCommand"; text: qsTr("Check for Updates…"); enabled: !root.window.Updates.Checking; onTriggered: root.window.Updates.OnCheckForUpdates() }
            MenuItem { objectName: "aboutCommand"; text: qsTr("About Tarvio"); onTriggered: root.window.Updates.OnAbout() }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UpdateBar {
            controller: root.window.Updates
            Layout.fillWidth: true
        }

        // A file, folder or page that nothing on the desktop would open, or settings that couldn't be saved.
        Pane {
            id: shellProblemBar
            objectName: "shellProblemBar"
            visible: root.window.Model.ShellProblem !== ""
            padding: 10
            Layout.fillWidth: true
            background: Rectangle {
                color: Qt.alpha(shellProblemBar.palette.highlight, 0.15)
                border.color: Qt.alpha(shellProblemBar.palette.highlight, 0.5)
                radius: 4
            }

            RowLayout {
                anchors.fill: parent
                spacing: 8
                Label {
                    objectName: "shellProblem"
                    text: root.window.Model.ShellProblem
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ToolButton {
                    objectName: "closeShellProblemButton"
                    text: "\u2715"
                    onClicked: root.window.Model.ClearShellProblem()
                }
            }
        }

        // The set-up panel: first start, or a set-up that failed.
        Item {
            objectName: "setupPanel"
            visible: !root.window.MainContentVisible
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Made once the window shows, and only while set-up runs or failed: with the tools
            // in place the window opens on the list and never makes it.
            Loader {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 380)
                active: parent.visible && root.visible
                // The source goes when it hides: kept, the next showing would make the panel twice.
                onActiveChanged: active ? setSource("SetupPanel.qml", { window: root.window }) : setSource("")
            }
        }

        // The main content: the empty-list panel or the list, and the commands below it.
        ColumnLayout {
            objectName: "mainContent"
            visible: root.window.MainContentVisible
            spacing: 8
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 12

            Item {
                objectName: "emptyPanel"
                visible: root.window.ShowEmpty
                Layout.fillWidth: true
                Layout.fillHeight: true

                ColumnLayout {
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 24, 400)
                    spacing: 12

                    Label {
                        text: Icons.Link
                        font.family: Icons.Family
                        font.pixelSize: 56
                        color: palette.highlight
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        objectName: "emptyTitle"
                        text: qsTr("Add a link to get started")
                        font.pixelSize: 18
                        font.bold: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        text: qsTr("Copy the address of a video or a song in your browser and paste it here, or drop links onto this window.")
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        opacity: 0.8
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "pasteButton"
                        action: pasteAction
                        highlighted: true
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        objectName: "instructionsLink"
                        text: "<a href=\"#\">" + qsTr("How to use Tarvio") + "</a>"
                        textFormat: Text.StyledText
                        linkColor: palette.link
                        Layout.alignment: Qt.AlignHCenter
                        onLinkActivated: instructionsAction.trigger()
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                    }
                }

                // The greeting scrolls along the panel's foot, cut at its edges.
                Item {
                    objectName: "tickerCanvas"
                    clip: true
                    height: tickerText.height
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 4

                    Text {
                        id: tickerText
                        objectName: "tickerText"
                        text: root.window.TickerText
                        textFormat: Text.PlainText
                        width: tickerMetrics.advanceWidth
                        x: root.window.TickerShift
                        color: palette.windowText
                        opacity: 0.6
                    }
                    TextMetrics {
                        id: tickerMetrics
                        font: tickerText.font
                        text: tickerText.text
                    }
                    FrameAnimation {
                        objectName: "tickerAnimation"
                        running: root.window.TickerRunning
                        onTriggered: root.window.OnRendering(tickerMetrics.advanceWidth)
                    }
                }
            }

            Frame {
                objectName: "listFrame"
                visible: root.window.ShowList
                padding: 1
                Layout.fillWidth: true
                Layout.fillHeight: true

                ListView {
                    id: rowList
                    objectName: "rowList"
                    anchors.fill: parent
                    clip: true
                    model: root.window.Rows
                    currentIndex: -1
                    boundsBehavior: Flickable.StopAtBounds
                    highlightMoveDuration: 0
                    reuseItems: true
                    // Always shown while rows overflow: a cut-off row alone does not tell that
                    // there are more. The rows make room for it.
                    ScrollBar.vertical: ScrollBar {
                        id: rowScrollBar
                        objectName: "rowScrollBar"
                        policy: rowList.height > 0 && rowList.contentHeight > rowList.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                        // Fusion's handle, in the mid tone, hardly shows on the list's base.
                        Binding {
                            target: rowScrollBar.contentItem
                            property: "color"
                            value: Qt.rgba(rowList.palette.windowText.r, rowList.palette.windowText.g, rowList.palette.windowText.b,
                                           rowScrollBar.pressed ? 0.8 : 0.6)
                        }
                    }
                    delegate: RowDelegate {
                        width: ListView.view.width - (ListView.view.ScrollBar.vertical.policy === ScrollBar.AlwaysOn
                                                      ? ListView.view.ScrollBar.vertical.width : 0)
                    }
                    onCurrentIndexChanged: root.window.SelectedIndex = currentIndex

                    Connections {
                        target: root.window
                        function onScrollRequested(index) { rowList.currentIndex = index; rowList.positionViewAtIndex(index, ListView.Contain) }
                    }
                }
            }

            Label {
                objectName: "inputProblem"
                visible: text !== ""
                text: root.window.InputProblem
                wrapMode: Text.Wrap
                font.bold: true
                Layout.fillWidth: true
            }

            Label {
                objectName: "statusLine"
                visible: root.window.ShowList
                text: root.window.StatusText
                elide: Text.ElideRight
                opacity: 0.8
                Layout.fillWidth: true
            }

            // The commands for the whole list. None moves when another one hides, so a second
            // click never lands on a different command; where the width is short, the all-items
            // panel takes a line of its own, chosen by the width alone.
            Item {
                id: commandBar
                objectName: "commandBar"
                visible: root.window.ShowList
                readonly property real spacing: 8
                readonly property bool oneLine: pasteMoreButton.implicitWidth + clearAllButton.implicitWidth
                                                + allVideoToggle.implicitWidth + allAudioToggle.implicitWidth
                                                + downloadAllButton.implicitWidth + 3 * spacing <= width
                implicitHeight: oneLine ? pasteMoreButton.implicitHeight : 2 * pasteMoreButton.implicitHeight + spacing
                Layout.fillWidth: true

                Row {
                    spacing: commandBar.spacing

                    Button {
                        id: pasteMoreButton
                        objectName: "pasteMoreButton"
                        action: pasteAction
                    }
                    Button {
                        id: clearAllButton
                        objectName: "clearAllButton"
                        visible: root.window.ShowClearAll
                        action: clearAllAction
                    }
                }

                Row {
                    objectName: "allItemsPanel"
                    visible: root.window.ShowAllItems
                    spacing: commandBar.spacing
                    anchors.right: parent.right
                    y: commandBar.oneLine ? 0 : pasteMoreButton.implicitHeight + commandBar.spacing

                    Row {
                        spacing: 0
                        ModeToggle {
                            id: allVideoToggle
                            objectName: "allVideoToggle"
                            action: allVideoAction
                            text: qsTr("Video")
                        }
                        ModeToggle {
                            id: allAudioToggle
                            objectName: "allAudioToggle"
                            action: allAudioAction
                            text: qsTr("Audio")
                        }
                    }
                    Button {
                        id: downloadAllButton
                        objectName: "downloadAllButton"
                        visible: root.window.ShowAllItems
                        action: downloadAllAction
                        highlighted: true
                    }
                }
            }
        }
    }

    // Shown while links are dragged over the window.
    Rectangle {
        objectName: "dropOverlay"
        visible: root.window.ShowDropOverlay
        anchors.fill: parent
        color: Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.18)
        border.color: palette.highlight
        border.width: 3

        Label {
            anchors.centerIn: parent
            text: qsTr("Add to list")
            font.pixelSize: 22
            font.bold: true
            padding: 16
            background: Rectangle { color: palette.window; radius: 8 }
        }
    }

    // The dialogs exist only while open: made at start they would cost the first frame.
    // They reach the window by its id: Qt 6.4's Loader cannot make a bound component.
    // qmllint disable unqualified
    Loader {
        active: root.window.CloseQuestionOpen
        sourceComponent: DownloadsQuestion {
            objectName: "closeQuestion"
            showing: root.window.CloseQuestionOpen
            message: qsTr("Closing stops them. Files that are already saved stay where they are.")
            stopText: qsTr("Stop and Close")
            stopName: "stopAndCloseButton"
            keepName: "keepDownloadingButton"
            onStop: root.window.OnStopAndClose()
            onClosed: root.window.OnKeepDownloading()
        }
    }
    Loader {
        active: root.window.Updates.CheckDialogOpen
        sourceComponent: CheckForUpdatesDialog { controller: root.window.Updates }
    }
    Loader {
        active: root.window.Updates.AboutOpen
        sourceComponent: AboutDialog { controller: root.window.Updates }
    }
    Loader {
        active: root.window.Updates.RestartQuestionOpen
        sourceComponent: DownloadsQuestion {
            objectName: "restartQuestion"
            showing: root.window.Updates.RestartQuestionOpen
            message: qsTr("Restarting stops them. Files that are already saved stay where they are.")
            stopText: qsTr("Stop and Restart")
            stopName: "stopAndRestartButton"
            keepName: "keepDownloadingRestartButton"
            onStop: root.window.Updates.AnswerRestart(true)
            onClosed: root.window.Updates.AnswerRestart(false)
        }
    }
    Loader {
        objectName: "settingsLoader"
        active: root.window.SettingsDialog !== null
        sourceComponent: SettingsDialogView { dialog: root.window.SettingsDialog }
    }
    // qmllint enable unqualified
}
