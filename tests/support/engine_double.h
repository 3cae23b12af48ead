#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace Vantrel::Testing {

// Helpers for a copy of fixtures/yt-dlp-double at `engine`; the double's own
// header describes the scenario and the call log.

// Scenario steps: a line on standard output or standard error, a pause.
QJsonObject Out(const QString& line);
QJsonObject Err(const QString& line);
QJsonObject Sleep(double seconds);
// Waits until the file `file` exists beside the copy, for `timeoutSeconds` at most.
QJsonObject WaitFor(const QString& file, double timeoutSeconds = 60);

// A run: the first whose match text occurs in an argument is used; one without
// a match text fits any call.
QJsonObject Scripted(const QString& match, const QJsonArray& steps, int exitCode = 0);
QJsonObject Scripted(const QJsonArray& steps, int exitCode = 0);

// A size probe's line: the four size fields, then the duration, the thumbnail
// and the title as yt-dlp prints them.
QString SizeLine(const QString& sizes, const QString& title = QStringLiteral(R"("Clip")"),
                 const QString& duration = QStringLiteral("225"), const QString& thumbnail = QStringLiteral("NA"));

// The link of ItemScenario's item "abc".
inline const QString kItemLink = QStringLiteral("https://media.example/watch?v=abc");

// The lookup's calls by the argument that tells them apart.
inline const QString Listing = QStringLiteral("--flat-playlist");
inline const QString Describing = QStringLiteral("--playlist-items");
inline const QString SizingVideo = QStringLiteral("[height<=1080]");
inline const QString SizingBest = QStringLiteral("av01");
inline const QString SizingAudio = QStringLiteral("ba[acodec^=mp4a]/ba/b");

// The copy's answers to the lookup of one link that is no list: the list probe,
// the description and the size probes as video, at best quality and as audio.
// Unless told otherwise, ItemScenario's item "abc".
struct ItemLookup {
    QString Link = kItemLink;
    // The list probe's duration.
    QString Listed = QStringLiteral("225");
    QJsonArray Description{Out(R"({"id": "abc", "title": "Clip"})")};
    // The size lines' fields.
    QString Video = QStringLiteral("[3000000, 1000]|[null, null]|NA|NA");
    QString Best = QStringLiteral("[9000000, 1000]|[null, null]|NA|NA");
    QString Audio = QStringLiteral("NA|NA|1500000|NA");
    QString Title = QStringLiteral(R"("Clip")");
    QString Duration = QStringLiteral("225");
    QString Thumbnail = QStringLiteral("NA");

    QJsonArray Runs() const;
};

// The runs for one ordinary item, "https://media.example/watch?v=" + id: "Clip",
// 3:45, 3.0 MB as video, 9.0 MB at best quality, 1.5 MB as audio. Its download
// reports a third, waits until the file `go` exists beside the copy when `go`
// is given, then finishes with "media.mp4".
QJsonObject ItemScenario(const QString& go = {}, const QString& id = QStringLiteral("abc"));

// Writes the scenario the copy at `engine` follows.
void WriteScenario(const QString& engine, const QJsonObject& scenario);

// Each call the copy at `engine` saw, oldest first: {"argv", "env", "cwd", "pid"}.
QList<QJsonObject> EngineCalls(const QString& engine);

// The files the copy's "wait_for" steps gave up waiting for, oldest first.
QStringList EngineTimedOutWaits(const QString& engine);

}  // namespace Vantrel::Testing
