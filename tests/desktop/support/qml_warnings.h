#pragma once

#include <QString>
#include <QStringList>

namespace Vantrel::Testing {

// Installs a message handler that fails the running test on every QML or
// JavaScript warning (binding loops, undefined properties, type errors) and
// passes every other message on to the default handler.
void FailOnQmlWarnings();

// True for a message that counts as a QML warning.
bool IsQmlWarning(QtMsgType type, const char* category, const QString& message);

}  // namespace Vantrel::Testing
