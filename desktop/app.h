#pragma once

#include <memory>

#include <QString>

#include "single_instance.h"

class QCoreApplication;

namespace Tarvio {

class MainWindow;

// The program: the Qt application on the main thread, the crash log, the data folder's lock
// and the main window.
class App {
public:
    // Installs the crash log first, so that even a failing start leaves an entry, then takes
    // the data folder before anything writes to it or to the install.
    App(int& argc, char** argv);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens the main window and runs the event loop until the program quits. When another
    // copy runs in the data folder, asks it to show its window instead, says so, and ends;
    // when the folder's lock cannot be judged or the running version cannot be marked as in
    // use, says what is wrong and ends.
    int Run();

private:
    // The command line, for a window that says why the start ends.
    int* argc_;
    char** argv_;
    std::unique_ptr<QCoreApplication> application_;
    // Released after the window, whose last saves go into the folder.
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<MainWindow> window_;
    SingleInstance::Claim claim_ = SingleInstance::Claim::HeldElsewhere;
    // Why the start ends: the folder's lock, or the version's in-use mark.
    QString lockError_;
};

}  // namespace Tarvio
