#include "sign_in_window.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "sign_in_browser.h"
#include "style.h"

namespace Tarvio {
namespace {

const QString IconFile = QStringLiteral(":/qt/qml/Tarvio/assets/AppIcon.png");

QString LoaderError() {
    const char* error = ::dlerror();
    return error ? QString::fromLocal8Bit(error) : QStringLiteral("unknown error");
}

// The library's entry. A loaded library stays loaded: later windows find it at once.
MakeSignInBrowser LoadEntry(const QString& path) {
    // Never a search path: only the file named.
    if (!QDir::isAbsolutePath(path)) throw SignInUnavailable(path.toStdString() + ": not an absolute path");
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
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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
