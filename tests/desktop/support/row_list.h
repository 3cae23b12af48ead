#pragma once

namespace Tarvio::Testing {

// A window with the row template in a list over a `Rows` given as "rows".
inline constexpr const char* kRowListQml = R"(
import QtQuick
import QtQuick.Controls
import Tarvio

ApplicationWindow {
    required property Rows rows
    width: 540
    height: 710
    visible: true
    IconFont {}
    ListView {
        objectName: "list"
        anchors.fill: parent
        model: rows
        reuseItems: true
        delegate: RowDelegate { width: ListView.view.width }
    }
}
)";

}  // namespace Tarvio::Testing
