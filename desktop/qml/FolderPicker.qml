pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs

// A folder picker that chooses the folder it shows until the user picks one in it. Qt Quick's
// own picker (where the desktop offers none) highlights the first sub-folder of every folder it
// shows and would choose that, offers no Choose at all in a folder without sub-folders, and
// opens where it was left rather than where it is told after its first opening: so each
// opening is a picker of its own.
QtObject {
    id: picker

    // The object name of the picker while it is open.
    required property string name
    required property string title
    // Where the picker's list lies while it is open (the window's overlay).
    required property Item overlay
    signal chosen(url folder)

    property FolderDialog current: null

    // Qt's picker stays open in the window when its dialog goes (the settings closed under it
    // as the window asks its closing question).
    Component.onDestruction: if (current) current.close()

    function show(start: url) {
        if (current) current.destroy()
        current = maker.createObject(picker, { currentFolder: start }) as FolderDialog
        current.open()
    }

    readonly property Component maker: Component {
        FolderDialog {
            id: dialog
            objectName: picker.name
            title: picker.title
            acceptLabel: qsTr("Choose")
            onAccepted: picker.chosen(selectedFolder)
            // Opening and going into a folder both land here, after the picker made its own pick.
            onVisibleChanged: if (visible) { unpick(); picker.legible() }
            onCurrentFolderChanged: if (visible) unpick()

            function unpick() {
                selectedFolder = currentFolder
                // The picker's list, named so in each of Qt's styles; without it only the
                // highlight stays.
                const list = picker.find(picker.overlay, ["folderDialogListView", "fileDialogListView"]) as ListView
                if (list) list.currentIndex = -1
            }
        }
    }

    // Qt's picker draws its Up arrow in the grey of its image and the separators of its path
    // in the palette's darkest tone, which in dark hardly show on the button or the path's
    // field. Both take the text's colour, as the path's names do, in either palette.
    function legible() {
        const bar = find(overlay, [], item => item.upButton !== undefined && item.separatorDelegate !== undefined)
        if (!bar) return
        const header = bar.parent as Item
        if (header) bar.palette.dark = Qt.binding(() => header.palette.buttonText)
        const up = bar.upButton as Button
        if (up) up.icon.color = Qt.binding(() => up.palette.buttonText)
    }

    // The first shown item of one of those names, or that passes the test (a closed picker's
    // list is hidden).
    function find(root: Item, names: list<string>, test) {
        const pending = root ? [root] : []
        while (pending.length > 0) {
            const item = pending.pop()
            if (!item.visible) continue
            if (names.includes(item.objectName) || (test && test(item))) return item
            for (let i = 0; i < item.children.length; ++i) pending.push(item.children[i])
        }
        return null
    }
}
