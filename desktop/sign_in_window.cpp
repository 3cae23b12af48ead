#include "sign_in_window.h"

#include <cerrno>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QOpenGLContext>
#include <QProcessEnvironment>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "sign_in_browser.h"
#include "style.h"

QT_BEGIN_NAMESPACE
// Qt GUI's own, which Qt Quick's windows and Qt WebEngine read.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
QT_END_NAMESPACE

namespace Tarvio {
namespace {

const QString IconFile = QStringLiteral(":/qt/qml/Tarvio/assets/AppIcon.png");

const QString RunsAsRoot = QStringLiteral("Sign-in isn't available when Tarvio runs as root.");

[[noreturn]] void Unavailable(const QString& reason) {
    throw SignInUnavailable((QStringLiteral("Sign-in isn't available: ") + reason + u'.').toStdString());
}

QString LoaderError() {
    const char* error = ::dlerror();
    return error ? QString::fromLocal8Bit(error) : QStringLiteral("unknown error");
}

// Chromium's "no-sandbox" switch among the words, as "--no-sandbox", "-no-sandbox" or with a value.
bool HasNoSandboxSwitch(const QStringList& words) {
    for (const QString& word : words) {
        const qsizetype dashes = word.startsWith(u"--") ? 2 : word.startsWith(u'-') ? 1 : 0;
        if (dashes > 0 && word.mid(dashes).section(u'=', 0, 0) == u"no-sandbox") return true;
    }
    return false;
}

// The browser draws into the windows made after this through one OpenGL context that they
// all share; Qt WebEngine looks for it as its library loads. Made here rather than with the
// application (Qt::AA_ShareOpenGLContexts), where it would load the OpenGL driver before the
// main window could start, on the main thread.
void ShareOpenGLContexts() {
    if (QOpenGLContext::globalShareContext()) return;
    auto* context = new QOpenGLContext();
    context->create();
    qt_gl_set_global_share_context(context);
    // After the browser's own clean-up, which is added later and so runs first.
    qAddPostRoutine([] {
        QOpenGLContext* shared = QOpenGLContext::globalShareContext();
        qt_gl_set_global_share_context(nullptr);
        delete shared;
    });
}

// The library's entry. A loaded library stays loaded: later windows find it at once.
MakeSignInBrowser LoadEntry(const QString& path) {
    if (path.isEmpty()) Unavailable(QStringLiteral("the folder Tarvio runs from couldn't be found"));
    // Never a search path: only the file named.
    if (!QDir::isAbsolutePath(path)) Unavailable(path + QStringLiteral(": not an absolute path"));
    // Only a file: the loader would wait on a named pipe for as long as nobody writes to it.
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) Unavailable(path + QStringLiteral(": ") + qt_error_string(errno));
    if (!S_ISREG(info.st_mode)) Unavailable(path + QStringLiteral(": not a file"));
    ShareOpenGLContexts();
    void* library = ::dlopen(name.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) Unavailable(LoaderError());
    void* entry = ::dlsym(library, kMakeSignInBrowser);
    if (!entry) Unavailable(LoaderError());
    return reinterpret_cast<MakeSignInBrowser>(entry);
}

}  // namespace

QString SignInWindow::DefaultLibrary() {
    // Empty when the program's folder has no name Qt can give (deleted, or not in the locale's
    // encoding): never a path from the file system's root.
    const QString folder = QCoreApplication::applicationDirPath();
    if (folder.isEmpty()) return QString();
    return folder + u'/' + QString::fromLatin1(kSignInLibraryFile);
}

bool SignInWindow::SandboxSwitchedOff(const QProcessEnvironment& environment, const QStringList& arguments) {
    if (environment.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"))) return true;
    if (HasNoSandboxSwitch(environment.value(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS")).split(u' ')))
        return true;
    const qsizetype browserArguments = arguments.indexOf(QStringLiteral("--webEngineArgs"));
    return browserArguments >= 0 && HasNoSandboxSwitch(arguments.mid(browserArguments + 1));
}

void SignInWindow::PrepareApplication() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

SignInWindow::SignInWindow(std::optional<QString> root, bool dark, Site site, const QString& library,
                           QObject* parent)
    : QObject(parent) {
    // The browser ends the whole program where it cannot have its sandbox. Switching it off is
    // the user's choice, never the program's.
    if (::geteuid() == 0 &&
        !SandboxSwitchedOff(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments()))
        throw SignInUnavailable(RunsAsRoot.toStdString());
    const MakeSignInBrowser make = LoadEntry(library);
    browser_.reset(make(root, site, [this](bool signedIn) { Q_EMIT Finished(signedIn); }));
    QQuickWindow* window = browser_->Window();
    if (!window) {
        // Nothing was shown, and nothing would ever report an end.
        const QString why = browser_->Failure();
        Unavailable(why.isEmpty() ? QStringLiteral("its window couldn't load")
                                  : QStringLiteral("its window couldn't load: ") + why);
    }
    if (QFile::exists(IconFile)) window->setIcon(QIcon(IconFile));
    // The window takes the caller's theme even where the system's differs.
    if (IsDark(QGuiApplication::palette()) == dark)
        FollowApplicationPalette(window);
    else
        ApplyPalette(window, ThemePalette(dark));
}

SignInWindow::~SignInWindow() = default;

void SignInWindow::Activate() {
    QQuickWindow* window = browser_->Window();
    if (!window) return;
    window->show();
    window->raise();
    window->requestActivate();
}

void SignInWindow::Close() {
    if (QQuickWindow* window = browser_->Window()) window->close();
}

QString SignInWindow::Failure() const { return browser_->Failure(); }

QQuickWindow* SignInWindow::Window() const { return browser_->Window(); }

}  // namespace Tarvio
