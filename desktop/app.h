#pragma once

#include <exception>
#include <memory>

#include <QString>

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

    // From now on every exception that escapes to the top appends one entry to
    // `file`: out of an event handler or slot, out of a coroutine nobody
    // awaits, or std::terminate for any other reason. The process then ends
    // as it would have without the log.
    static void InstallCrashLog(const QString& file);

    // Appends one entry for the failure (none: the exception being handled,
    // if any) to the installed file, making its folder when it is missing.
    // Failures to write are ignored; it never throws.
    static void WriteCrashLog(std::exception_ptr failure = nullptr) noexcept;

private:
    std::unique_ptr<QGuiApplication> application_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace Tarvio
