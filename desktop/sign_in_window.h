#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QObject>
#include <QString>
#include <QStringList>

#include "sign_in_rules.h"

class QProcessEnvironment;
class QQuickWindow;

namespace Tarvio {

class SignInBrowser;

// Sign-in cannot begin: running as root, or the browser's library or its window does not load.
// what() is the whole sentence the user reads.
class SignInUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The browser window in which the user signs in to the video site (SignInController in the
// browser's library does the work). The browser engine comes with the first window: its
// library is loaded then, from beside the executable, and stays loaded.
class SignInWindow : public QObject {
    Q_OBJECT

public:
    using Site = SignInRules::Site;
    static Site DefaultSite() { return SignInRules::DefaultSite(); }
    // The note above the browser, also shown by the settings dialog.
    static QString Note() { return SignInRules::Note(); }
    // The browser's library beside the executable; empty when the executable's folder is unknown.
    static QString DefaultLibrary();
    // Whether the browser's sandbox was switched off the ways Qt WebEngine takes:
    // QTWEBENGINE_DISABLE_SANDBOX set to anything, or Chromium's "no-sandbox" switch in
    // QTWEBENGINE_CHROMIUM_FLAGS or after "--webEngineArgs" among the program's arguments.
    // Root can run the browser only so.
    static bool SandboxSwitchedOff(const QProcessEnvironment& environment, const QStringList& arguments);
    // What the browser needs set before the QGuiApplication exists, so that it can come later:
    // Qt Quick on OpenGL. The OpenGL context it shares with the windows is made with the first
    // sign-in window, before its library loads.
    static void PrepareApplication();

    // Builds the window and starts preparing the browser; Activate shows it. Throws
    // SignInUnavailable, having opened nothing, as root with the sandbox on, and when the
    // library (an absolute path to a file) or its window cannot be loaded.
    SignInWindow(std::optional<QString> root, bool dark, Site site = DefaultSite(),
                 const QString& library = DefaultLibrary(), QObject* parent = nullptr);
    ~SignInWindow() override;

    void Activate();
    // Closes the window as the user would; Finished follows.
    void Close();

    // Why the browser could not be prepared, shown in the window instead of it; empty when it could.
    QString Failure() const;
    // The window while it is open; null once it has closed.
    QQuickWindow* Window() const;

Q_SIGNALS:
    // Raised once, when the window has closed; true when the cookies were saved.
    // Without them the browser's profile is removed first.
    void Finished(bool signedIn);

private:
    std::unique_ptr<SignInBrowser> browser_;
};

}  // namespace Tarvio
