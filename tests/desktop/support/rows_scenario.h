#pragma once

#include <QJsonObject>
#include <QString>

namespace Tarvio::Testing {

// The one link the row tests add.
inline const QString kRowsLink = QStringLiteral("https://media.example/watch?v=abc");

// The yt-dlp double's runs for kRowsLink: "Clip", 3:45, 3.0 MB as video, 9.0 MB at best quality,
// 1.5 MB as audio; its download reports a third, waits until the file "go" exists beside the
// double, then finishes.
QJsonObject RowsScenario();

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
