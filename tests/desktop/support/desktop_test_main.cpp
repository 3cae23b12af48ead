#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QString>

#include "desktop/support/qml_warnings.h"
#include "sign_in_window.h"

// Desktop tests run offscreen on a GUI event loop; any QML warning fails the
// test during which it appeared.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Root cannot run the browser's sandbox; tests run as root on CI.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    Vantrel::Testing::FailOnQmlWarnings();
    // As the program does: the sign-in browser loads only with its window.
    Tarvio::SignInWindow::PrepareApplication();
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
