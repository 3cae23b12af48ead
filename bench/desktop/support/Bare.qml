import QtQuick

Text {
    text: "Tarvio"
}
