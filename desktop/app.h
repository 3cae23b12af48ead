#pragma once

#include <memory>

class QGuiApplication;

namespace Tarvio {

class MainWindow;

// The program: the Qt application on the main thread, the crash log and the
// main window.
class App {
public:
    // Installs the crash log first, so that even a failing start leaves an entry.
    App(int& argc, char** argv);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens the main window and runs the event loop until the program quits.
    int Run();

private:
    std::unique_ptr<QGuiApplication> application_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace Tarvio
