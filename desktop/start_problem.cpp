#include "start_problem.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantMap>

#include "session_bus.h"
#include "style.h"

namespace Tarvio {

namespace {

const QString kWindowQml = QStringLiteral("qrc:/qt/qml/Tarvio/qml/StartProblem.qml");

// The window, in a child: Qt ends the process when it can't open the display after all, and
// the start's status is the parent's to give.
[[noreturn]] void ShowInChild(int& argc, char** argv, const QString& message) {
    // Neither a core file nor Qt's own complaints: the parent has said what there is to say.
    ::prctl(PR_SET_DUMPABLE, 0);
    if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    // The bus the start settled on, which the runtime folder below may have named.
    qputenv("DBUS_SESSION_BUS_ADDRESS", SessionBusAddress().value_or("disabled:"));
    // A message needs none of the user's folders and may write in none (the start may have
    // ended over one of them): what looks for them finds one in which nothing can be made.
    // Qt makes a runtime folder of its own in the temporary one when it has none.
    for (const char* folder :
         {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
        qputenv(folder, "/dev/null");
    // Drawn without a GPU, so no shader is cached either.
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);

    QGuiApplication application(argc, argv);
    const QString platform = QGuiApplication::platformName();
    if (platform == u"offscreen" || platform == u"minimal") ::_exit(0);
    ConfigureStyle();
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("message"), message}});
    engine.load(QUrl(kWindowQml));
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) ::_exit(0);
    FollowApplicationPalette(window);
    window->show();
    window->requestActivate();
    application.exec();
    ::_exit(0);
}

}  // namespace

void TellStartProblem(int& argc, char** argv, const QString& message) {
    std::fputs((message + u'\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return;
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) ShowInChild(argc, argv, message);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace Tarvio
