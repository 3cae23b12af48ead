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

void WriteScenario(const QString& engine, const QJsonObject& scenario) {
    WriteFile(engine + ".scenario.json", QJsonDocument(scenario).toJson());
}

QList<QJsonObject> EngineCalls(const QString& engine) {
    QList<QJsonObject> calls;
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
