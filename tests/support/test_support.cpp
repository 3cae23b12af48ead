/*
 * Helpers shared by the tests: waiting on the event loop, fixture and build paths, file reads and
 * writes, a scoped environment override, and running code as an unprivileged user in a forked
 * child.
 */
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vantrel::Testing {

ScopedEnv::ScopedEnv(const char* name, const std::optional<QByteArray>& value)
    : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        qputenv(name_, old_);
    else
        qunsetenv(name_);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero time-out. Each pass handles events for up to 5 ms, then sleeps 1 ms.
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void Spin(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    // The do-while runs one pass even when the duration is zero.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    } while (!deadline.hasExpired());
}

QString FixturesDir() {
    return QStringLiteral(TARVIO_FIXTURES_DIR);
}
QString BuildDir() {
    return QStringLiteral(TARVIO_BUILD_DIR);
}

QString WriteFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Returns an empty path when the file cannot be opened.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    file.write(content);
    return path;
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

int RunUnprivileged(const std::function<int()>& body, const QString& mustReach) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only root drops its privileges, in this order: supplementary groups, then gid, then uid,
        // because once uid is dropped the groups can no longer change. Without a "nobody" entry,
        // id 65534 is used; a failed drop exits with 125.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
                ::_exit(125);
        }
        if (!mustReach.isEmpty() && ::access(QFile::encodeName(mustReach).constData(), X_OK) != 0)
            ::_exit(kUnreachable);
        // If body throws, the child reports 126.
        int code = 126;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // A child killed by a signal, or a failed wait, gives -1.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace Vantrel::Testing
