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

}  // namespace Tarvio::Testing
