#pragma once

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

// Writes the scenario the copy at `engine` follows.
void WriteScenario(const QString& engine, const QJsonObject& scenario);

// Each call the copy at `engine` saw, oldest first: {"argv", "env", "cwd", "pid"}.
QList<QJsonObject> EngineCalls(const QString& engine);

// The files the copy's "wait_for" steps gave up waiting for, oldest first.
QStringList EngineTimedOutWaits(const QString& engine);

}  // namespace Vantrel::Testing
