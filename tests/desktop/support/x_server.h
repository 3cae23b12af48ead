#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace Tarvio::Testing {

// Ends a process politely, then firmly.
void Stop(QProcess& process);

// Starts a helper that reports one line on its standard output once it is ready; the line,
// or nothing when it ended first or never said it.
QString StartHelper(QProcess& process, const QString& program, const QStringList& arguments,
                    const QString& errors);

// The environment of the built program on `display`: a home and runtime folder of its own
// inside `folder` (made here) and the bus at `busAddress` as both session and system bus, so
// that it touches nothing of the machine.
QProcessEnvironment ProgramEnvironment(const QString& display, const QString& busAddress,
                                       const QString& folder);

// An X server of its own (Xvfb); it picks a free display and reports it.
class XServer {
public:
    explicit XServer(const QString& errors);
    ~XServer() { Stop(process_); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Empty when the server did not start; its errors went to the file given.
    const QString& Display() const { return display_; }
    qint64 Pid() const { return process_.processId(); }

private:
    QProcess process_;
    QString display_;
};

}  // namespace Tarvio::Testing
