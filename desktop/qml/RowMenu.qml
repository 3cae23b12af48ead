import QtQuick
import QtQuick.Controls

// A row's context menu: the row's own commands, each shown while the row offers it.
Menu {
    id: menu

    required property RowDelegate owner

    objectName: "rowMenu"

    component Command: MenuItem {
        id: command
        required property bool shown
        visible: command.shown
        height: command.shown ? command.implicitHeight : 0
    }

    Command {
        objectName: "rowMenuDownload"
        action: menu.owner.downloadCommand
        shown: menu.owner.row?.ShowDownload ?? false
    }
    Command {
        objectName: "rowMenuAddAll"
        action: menu.owner.addAllCommand
        shown: menu.owner.row?.ShowAddAllButton ?? false
    }
    Command {
        objectName: "rowMenuOpen"
        action: menu.owner.openCommand
        shown: menu.owner.row?.ShowInFolder ?? false
    }
    Command {
        objectName: "rowMenuShowInFolder"
        action: menu.owner.showInFolderCommand
        shown: menu.owner.row?.ShowInFolder ?? false
    }
    Command {
        objectName: "rowMenuDownloadAgain"
        action: menu.owner.downloadAgainCommand
        shown: menu.owner.row?.ShowDownloadAgain ?? false
    }
    Command {
        objectName: "rowMenuRetry"
        action: menu.owner.retryCommand
        shown: menu.owner.row?.ShowRetry ?? false
    }
    Command {
        objectName: "rowMenuCancel"
        action: menu.owner.cancelCommand
        shown: menu.owner.row?.ShowCancel ?? false
    }
    Command {
        objectName: "rowMenuRemove"
        action: menu.owner.removeCommand
        shown: menu.owner.row?.ShowRemove ?? false
    }
}
