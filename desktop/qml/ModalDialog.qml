import QtQml
import QtQuick
import QtQuick.Controls

// A modal dialog over the whole window wherever it is made (the main window makes each one
// in a Loader), shown while `showing` holds; Escape closes it, Enter presses the focused button.
Dialog {
    id: dialog

    required property bool showing

    modal: true
    Overlay.modal: ModalShade {}
    parent: Overlay.overlay
    anchors.centerIn: Overlay.overlay
    width: Math.min((parent ? parent.width : 440) - 32, 440)
    closePolicy: Popup.CloseOnEscape

    EnterPressesButtons { host: dialog }

    // Closing sets `visible` itself, which would end a plain binding.
    Binding {
        target: dialog
        property: "visible"
        value: dialog.showing
    }
}
