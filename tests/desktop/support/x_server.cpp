#include "desktop/support/x_server.h"

#include <chrono>

#include <signal.h>

#include "support/test_support.h"

namespace Tarvio::Testing {

void Stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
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
    Vantrel::Testing::WaitUntil(
        [&] {
            output += process.readAllStandardOutput();
            return output.contains('\n') || process.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60));
    return process.state() == QProcess::Running && output.contains('\n')
               ? QString::fromUtf8(output.left(output.indexOf('\n'))).trimmed()
               : QString();
}

XServer::XServer(const QString& errors) {
    const QString number = StartHelper(
        process_, "Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, errors);
    if (!number.isEmpty()) display_ = ":" + number;
}

}  // namespace Tarvio::Testing
