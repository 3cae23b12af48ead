/*
 * Wraps Qt's message handler. Each message is checked with IsQmlWarning, a match adds a gtest
 * failure, and the message is then passed to the handler installed before.
 */
#include "desktop/support/qml_warnings.h"

#include <cstring>

#include <gtest/gtest.h>

#include <QtGlobal>

namespace Vantrel::Testing {

namespace {
QtMessageHandler previous = nullptr;

void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (IsQmlWarning(type, context.category, message))
        ADD_FAILURE() << "QML warning: " << message.toStdString();
    if (previous) previous(type, context, message);
}
}  // namespace

bool IsQmlWarning(QtMsgType type, const char* category, const QString& message) {
    // Debug and info never count. Other messages count if their category is qml, js or starts with
    // qt.qml, or their text contains ".qml:" or "Binding loop".
    if (type == QtDebugMsg || type == QtInfoMsg) return false;
    const bool qmlCategory = category && (std::strcmp(category, "qml") == 0 || std::strcmp(category, "js") == 0 ||
                                          std::strncmp(category, "qt.qml", 6) == 0);
    return qmlCategory || message.contains(QLatin1String(".qml:")) || message.contains(QLatin1String("Binding loop"));
}

void FailOnQmlWarnings() { previous = qInstallMessageHandler(Handle); }

}  // namespace Vantrel::Testing
