#include "sign_in_window.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QOpenGLContext>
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

QString LoaderError() {
    const char* error = ::dlerror();
    return error ? QString::fromLocal8Bit(error) : QStringLiteral("unknown error");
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
    // Never a search path: only the file named.
    if (!QDir::isAbsolutePath(path)) throw SignInUnavailable(path.toStdString() + ": not an absolute path");
    ShareOpenGLContexts();
    void* library = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw SignInUnavailable(LoaderError().toStdString());
    void* entry = ::dlsym(library, kMakeSignInBrowser);
    if (!entry) throw SignInUnavailable(LoaderError().toStdString());
    return reinterpret_cast<MakeSignInBrowser>(entry);
}

}  // namespace

QString SignInWindow::DefaultLibrary() {
    return QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(kSignInLibraryFile);
}

void SignInWindow::PrepareApplication() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

SignInWindow::SignInWindow(std::optional<QString> root, bool dark, Site site, const QString& library,
                           QObject* parent)
    : QObject(parent) {
    const MakeSignInBrowser make = LoadEntry(library);
    browser_.reset(make(root, site, [this](bool signedIn) { Q_EMIT Finished(signedIn); }));
    QQuickWindow* window = browser_->Window();
    if (!window) return;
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

QString SignInWindow::Failure() const { return browser_->Failure(); }

QQuickWindow* SignInWindow::Window() const { return browser_->Window(); }

}  // namespace Tarvio
