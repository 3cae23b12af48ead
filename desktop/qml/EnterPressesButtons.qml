import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// Enter and keypad Enter press the focused button of a dialog, as Space does. Only a button of
// this dialog's own takes them, so a text field, another dialog over it and the window behind
// keep their keys (the row list has no Enter command).
Shortcut {
    required property Dialog host

    // The dialog's whole face: header, content and footer.
    readonly property Item face: host.contentItem ? host.contentItem.parent : null
    // Qt 6.4 casts to the templates' button only, not to the controls' name for it.
    readonly property T.AbstractButton button: {
        const focused = face ? face.Window.activeFocusItem as T.AbstractButton : null
        for (let item = focused; item; item = item.parent)
            if (item === face) return focused
        return null
    }

    sequences: ["Return", "Enter"]
    autoRepeat: false
    enabled: host.opened && button !== null && button.enabled
    onActivated: {
        const pressed = button
        if (pressed.checkable) pressed.toggle()
        pressed.clicked()
    }
}
