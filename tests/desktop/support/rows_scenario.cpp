/*
 * Builds the JSON scenario that the engine double replays for the row tests. Scripted pairs one
 * command-line fragment with the output steps printed for it. RowsScenario lists six such runs:
 * the paused download, the list probe, the description and three size probes.
 */
#include "desktop/support/rows_scenario.h"

#include <QJsonArray>

#include "support/engine_double.h"

namespace Tarvio::Testing {
namespace {

using Vantrel::Testing::Out;

// The match list holds just this one fragment, and every scripted run ends with exit status 0.
QJsonObject Scripted(const QString& match, const QJsonArray& steps) {
    return {{"match", QJsonArray{match}}, {"steps", steps}, {"exit", 0}};
}

// The three size probes share everything but the size fields: the same fixed tail and the title
// "Clip".
QString SizeLine(const QString& sizes) { return "TRVSIZE|" + sizes + R"(|225|NA|"Clip")"; }

}  // namespace

QJsonObject RowsScenario() {
    // The download prints a first progress line, then pauses on the wait_for step until the "go"
    // file appears, which lets a test hold it mid-way. Only after that come the full progress line
    // and the finished file.
    const QJsonArray download{
        Out("TRV|downloading|1000000|3000000|NA|500000|4|137"),
        QJsonObject{{"wait_for", "{here}/go"}, {"timeout", 60}},
        Out("TRV|downloading|3000000|3000000|NA|500000|0|137"),
        QJsonObject{{"final", "media.mp4"}, {"content", "video"}},
    };
    const QJsonArray listProbe{Out(R"(TRVITEM|225|")" + kRowsLink + R"("|NA|NA|NA|"Clip")")};
    const QJsonArray description{Out(R"({"id": "abc", "title": "Clip"})")};
    const QJsonArray video{Out(SizeLine("[3000000, 1000]|[null, null]|NA|NA"))};
    const QJsonArray best{Out(SizeLine("[9000000, 1000]|[null, null]|NA|NA"))};
    const QJsonArray audio{Out(SizeLine("NA|NA|1500000|NA"))};
    return {{"runs", QJsonArray{
                         Scripted("--no-simulate", download),
                         Scripted("--flat-playlist", listProbe),
                         Scripted("--playlist-items", description),
                         Scripted("[height<=1080]", video),
                         Scripted("av01", best),
                         Scripted("ba[acodec^=mp4a]/ba/b", audio),
                     }}};
}

}  // namespace Tarvio::Testing
