#include "main_window.h"

#include <QQmlEngine>
#include <QQuickWindow>

namespace Tarvio {

MainWindow::MainWindow() = default;
MainWindow::~MainWindow() = default;

void MainWindow::Show() {}
AppModel& MainWindow::Model() const { return *model_; }
UpdateController* MainWindow::Updates() const { return updates_; }
QQuickWindow* MainWindow::Window() const { return window_; }
QQmlEngine& MainWindow::Engine() const { return *engine_; }

}  // namespace Tarvio
