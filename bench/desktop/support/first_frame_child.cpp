// One start of a window for the start-up benchmark: "bare" shows a Qt Quick window with one
// Text, "main" starts as the program's entry does (over the data root in TRV_ROOT). Prints
// "FRAME" once the first frame is on screen and ends at once.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtWebEngineQuick>

#include "main_window.h"
#include "style.h"

namespace {

void OnFirstFrame(QQuickWindow* window) {
    // Direct: the threaded render loop swaps on its own thread; nothing after this matters.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        std::fputs("FRAME\n", stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }, Qt::DirectConnection);
}

const char* const kBareQml = R"(
import QtQuick

Window {
    width: 540
    height: 710
    Text { text: "Tarvio" }
}
)";

}  // namespace

int main(int argc, char** argv) {
    const bool main = argc > 1 && std::strcmp(argv[1], "main") == 0;
    if (main) QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    if (main) {
        Tarvio::ConfigureStyle();
        Tarvio::MainWindow window;
        OnFirstFrame(window.Window());
        window.Show();
        return app.exec();
    }
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(kBareQml, QUrl(QStringLiteral("qrc:/first_frame_child/Bare.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) return 1;
    OnFirstFrame(window.get());
    window->show();
    return app.exec();
}
