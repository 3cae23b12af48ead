/*
 * Builds the JSON scenario that the engine double follows and reads back the logs it leaves beside
 * itself. Step builders (Out, Err, Sleep, WaitFor) are grouped into runs by Scripted.
 * ItemLookup::Runs and ItemScenario assemble whole sets of runs. WriteScenario stores the result
 * as engine + ".scenario.json". EngineCalls and EngineTimedOutWaits parse the ".calls.jsonl" and
 * ".timeouts.jsonl" files, one JSON object per line.
 */
#include "support/engine_double.h"

#include <QJsonDocument>

#include "support/test_support.h"

namespace Vantrel::Testing {

QJsonObject Out(const QString& line) {
    return {{"stdout", line}};
}
QJsonObject Err(const QString& line) {
    return {{"stderr", line}};
}
QJsonObject Sleep(double seconds) {
    return {{"sleep", seconds}};
}

QJsonObject WaitFor(const QString& file, double timeoutSeconds) {
    // The file is given with a "{here}/" prefix rather than resolved here, leaving the double to
    // place it beside its copy.
    return {{"wait_for", "{here}/" + file}, {"timeout", timeoutSeconds}};
}

QJsonObject Scripted(const QString& match, const QJsonArray& steps, int exitCode) {
    return {{"match", QJsonArray{match}}, {"steps", steps}, {"exit", exitCode}};
}
QJsonObject Scripted(const QJsonArray& steps, int exitCode) {
    return {{"steps", steps}, {"exit", exitCode}};
}

QString SizeLine(const QString& sizes, const QString& title, const QString& duration, const QString& thumbnail) {
    // The title goes last though it is the second parameter, so SizeLine("NA|NA|1500000|NA") gives
    // TRVSIZE|NA|NA|1500000|NA|225|NA|"Clip".
    return "TRVSIZE|" + sizes + "|" + duration + "|" + thumbnail + "|" + title;
}

QJsonArray ItemLookup::Runs() const {
    const auto size = [this](const QString& sizes) { return Out(SizeLine(sizes, Title, Duration, Thumbnail)); };
    // One run per lookup call, each keyed by the argument constant that tells that call apart.
    return {
        Scripted(Listing, {Out("TRVITEM|" + Listed + "|\"" + Link + "\"|NA|NA|NA|\"Clip\"")}),
        Scripted(Describing, Description),
        Scripted(SizingVideo, {size(Video)}),
        Scripted(SizingBest, {size(Best)}),
        Scripted(SizingAudio, {size(Audio)}),
    };
}

QJsonObject ItemScenario(const QString& go, const QString& id) {
    // The first progress line reports 1000000 of 3000000 bytes, a third. The second, after the
    // optional wait, reports all of it.
    QJsonArray download{Out("TRV|downloading|1000000|3000000|NA|500000|4|137")};
    if (!go.isEmpty()) download.append(WaitFor(go));
    download.append(Out("TRV|downloading|3000000|3000000|NA|500000|0|137"));
    download.append(QJsonObject{{"final", "media.mp4"}, {"content", "video"}});
    ItemLookup item;
    item.Link = "https://media.example/watch?v=" + id;
    item.Description = {Out(R"({"id": ")" + id + R"(", "title": "Clip"})")};
    // The download run is put first, since the first run whose match text occurs in an argument is
    // the one used.
    QJsonArray runs{Scripted("--no-simulate", download)};
    for (const auto& run : item.Runs()) runs.append(run);
    return {{"runs", runs}};
}

void WriteScenario(const QString& engine, const QJsonObject& scenario) {
    WriteFile(engine + ".scenario.json", QJsonDocument(scenario).toJson());
}

QList<QJsonObject> EngineCalls(const QString& engine) {
    QList<QJsonObject> calls;
    // Empty lines, such as the one after a final newline, are skipped rather than parsed into
    // empty objects.
    for (const QByteArray& line : ReadFile(engine + ".calls.jsonl").split('\n'))
        if (!line.isEmpty()) calls.append(QJsonDocument::fromJson(line).object());
    return calls;
}

QStringList EngineTimedOutWaits(const QString& engine) {
    QStringList waits;
    for (const QByteArray& line : ReadFile(engine + ".timeouts.jsonl").split('\n'))
        if (!line.isEmpty()) waits.append(QJsonDocument::fromJson(line).object()["wait_for"].toString());
    return waits;
}

}  // namespace Vantrel::Testing
