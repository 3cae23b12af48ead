/*
 * Starts and ends helper processes for the desktop tests. StartHelper launches a program and waits
 * for the first line it prints. XServer uses that line to learn the display number the server
 * chose. Stop ends such a process. ProgramEnvironment builds the environment that a program under
 * test gets on that display, with its own folders and bus.
 */
#include "desktop/support/x_server.h"

#include <chrono>

#include <signal.h>

#include <QDir>
#include <QFile>

#include "support/test_support.h"

namespace Tarvio::Testing {

void Stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    // SIGTERM goes first so the process can finish its own cleanup. Only after 10 seconds without
    // an exit does kill end it outright, followed by a further 5-second wait.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString StartHelper(QProcess& process, const QString& program, const QStringList& arguments,
                    const QString& errors) {
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardErrorFile(errors);
    process.start();
    QByteArray output;
    // Output is gathered across reads, since the line may arrive in pieces. Polling stops at the
    // first newline, when the process exits, or after one minute.
    Vantrel::Testing::WaitUntil(
        [&] {
            output += process.readAllStandardOutput();
            return output.contains('\n') || process.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60));
    // A line counts only while the process still runs, so a helper that printed and then died is
    // treated as not started and gives an empty string.
    return process.state() == QProcess::Running && output.contains('\n')
               ? QString::fromUtf8(output.left(output.indexOf('\n'))).trimmed()
               : QString();
}

QProcessEnvironment ProgramEnvironment(const QString& display, const QString& busAddress,
                                       const QString& folder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Drops variables inherited from the surrounding session, among them the Wayland display and
    // the accessibility bus, so the program sees only the X display and bus set below.
    for (const char* name :
         {"WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "SESSION_MANAGER", "QT_ACCESSIBILITY", "TRV_ADD"})
        environment.remove(name);
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    const QDir home(folder + "/home");
    environment.insert("HOME", home.path());
    const char* const xdg[][2] = {
        {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_CACHE_HOME", ".cache"}};
    for (const auto& [name, path] : xdg) {
        environment.insert(name, home.filePath(path));
        QDir().mkpath(home.filePath(path));
    }
    const QString runtime = folder + "/runtime";
    QDir().mkpath(runtime);
    // The runtime folder is made owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert("XDG_RUNTIME_DIR", runtime);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", busAddress);
    return environment;
}

XServer::XServer(const QString& errors) {
    // -displayfd 1 makes the server pick a free display and write its number to standard output,
    // which is the line StartHelper waits for. -nolisten tcp keeps it to local connections.
    const QString number = StartHelper(
        process_, "Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, errors);
    // An empty number leaves display_ empty, which Display reports as a server that did not start.
    if (!number.isEmpty()) display_ = ":" + number;
}

}  // namespace Tarvio::Testing
