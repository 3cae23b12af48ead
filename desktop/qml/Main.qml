import QtQuick
import QtQuick.Controls

ApplicationWindow {
    width: 540
    height: 710
    visible: true
    title: "Tarvio"
}
