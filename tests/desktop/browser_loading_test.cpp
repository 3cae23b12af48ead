// The program starts without Qt WebEngine: the browser engine comes with the first sign-in
// window, from the sign-in's own library beside the executable.
#include <gtest/gtest.h>

#include <chrono>

#include <QFile>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPointer>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include "desktop/support/model_fixture.h"
#include "desktop/support/window_driver.h"
#include "settings_dialog.h"
#include "sign_in_window.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::BuildDir;
using Vantrel::Testing::WaitUntil;

QByteArray Maps() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) ADD_FAILURE() << "no /proc/self/maps";
    return maps.readAll();
}

// Whether a library of Qt WebEngine is mapped into this process.
bool BrowserEngineMapped() { return Maps().contains("libQt6WebEngine"); }

// The dynamic loader of this process, whichever the machine's is.
QString DynamicLoader() {
    for (const QByteArray& line : Maps().split('\n'))
        if (const qsizetype slash = line.indexOf('/'); slash >= 0 && line.contains("/ld-linux"))
            return QString::fromLocal8Bit(line.mid(slash));
    ADD_FAILURE() << "no dynamic loader in /proc/self/maps";
    return QString();
}

// Every warning of the process while it lives, of any category; the earlier handler still sees them.
class Warnings {
public:
    Warnings() {
        list_ = &seen_;
        previous_ = qInstallMessageHandler(&Warnings::Handle);
    }
    ~Warnings() {
        qInstallMessageHandler(previous_);
        list_ = nullptr;
    }
    QStringList Seen() const { return seen_; }

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (list_ && type != QtDebugMsg && type != QtInfoMsg) list_->append(message);
        if (previous_) previous_(type, context, message);
    }
    QStringList seen_;
    static inline QStringList* list_ = nullptr;
    static inline QtMessageHandler previous_ = nullptr;
};

// The libraries the dynamic loader maps for a program or library before any of its code runs.
QByteArray LoadedAtStart(const QString& file) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_TRACE_LOADED_OBJECTS", "1");
    QProcess loader;
    loader.setProcessEnvironment(environment);
    // A library is traced through the loader itself; the program, by starting it.
    if (file.endsWith(".so"))
        loader.start(DynamicLoader(), {file});
    else
        loader.start(file, QStringList());
    if (!loader.waitForFinished(30000)) ADD_FAILURE() << "the loader did not end for " << file.toStdString();
    return loader.readAllStandardOutput();
}

// The built program, and the sign-in's library beside it, as scripts/install takes them.
TEST(BrowserLoading, TheProgramLinksNoBrowserEngineAndItsSignInLibraryBesideItDoes) {
    const QString program = BuildDir() + "/desktop/tarvio";
    const QByteArray started = LoadedAtStart(program);
    EXPECT_TRUE(started.contains("libQt6Quick.so")) << started.toStdString();
    EXPECT_FALSE(started.contains("libQt6WebEngine")) << started.toStdString();

    const QString library = BuildDir() + "/desktop/libtarvio_signin.so";
    ASSERT_TRUE(QFile::exists(library));
    const QByteArray loaded = LoadedAtStart(library);
    EXPECT_TRUE(loaded.contains("libQt6WebEngineCore.so")) << loaded.toStdString();
    EXPECT_TRUE(loaded.contains("libQt6WebEngineQuick.so")) << loaded.toStdString();
}

// A library that is no file is refused before the browser's OpenGL context is made, as the
// browser's engine is never loaded for it.
TEST(BrowserLoading, ASignInLibraryThatIsNoFileIsRefusedBeforeAnythingIsMade) {
    if (BrowserEngineMapped() || QOpenGLContext::globalShareContext())
        GTEST_SKIP() << "an earlier test of this process loaded the browser";
    QTemporaryDir data;
    for (const QString& library : {data.filePath("libtarvio_signin.so"), data.path()}) {
        SCOPED_TRACE(library.toStdString());
        EXPECT_THROW(SignInWindow window(data.filePath("root"), false, SignInWindow::DefaultSite(), library),
                     SignInUnavailable);
    }
    EXPECT_EQ(QOpenGLContext::globalShareContext(), nullptr);
    EXPECT_FALSE(BrowserEngineMapped());
    EXPECT_FALSE(QFileInfo::exists(data.filePath("root")));
}

TEST(BrowserLoading, TheWindowDrawsWithoutTheBrowserEngineAndTheFirstSignInLoadsItQuietly) {
    Testing::ModelFixture fixture;
    Testing::WindowDriver w(fixture.ReadyModel());
    QQuickWindow* window = w.Window().Window();
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    ASSERT_TRUE(swapped.wait(30000));
    EXPECT_FALSE(BrowserEngineMapped()) << "at the main window's first frame";

    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
    SettingsDialog* settings = w.Window().SettingsDialog();
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(BrowserEngineMapped()) << "with the settings open";

    // A closed port: the browser's load fails at once, nothing leaves the machine.
    settings->SignInSite = {QUrl("http://127.0.0.1:9/signin"), QUrl("http://127.0.0.1:9/"), {}};
    const Warnings warnings;
    w.Click("accountButton");
    const QPointer<SignInWindow> signIn = settings->OpenSignInWindow();
    ASSERT_TRUE(signIn);
    EXPECT_TRUE(BrowserEngineMapped());
    ASSERT_TRUE(WaitUntil([&] { return signIn->Window() && signIn->Window()->findChild<QObject*>("browser"); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return !signIn->Window()->findChild<QObject*>("browser")->property("loading").toBool(); },
                          60s));
    // The browser started in a program that had not linked it, without a word of that. What
    // Qt WebEngine 6.4 says of its own QML types, and what the offscreen platform says of
    // graphics and raising windows, it says however it was loaded.
    QStringList said = warnings.Seen();
    said.removeIf([](const QString& warning) {
        return warning.endsWith("You should not use it as a QML type.") ||
               warning.trimmed() == "No suitable graphics backend found" ||
               warning == "This plugin does not support raise()";
    });
    EXPECT_EQ(said, QStringList());

    QSignalSpy finished(signIn.data(), &SignInWindow::Finished);
    signIn->Window()->close();
    EXPECT_TRUE(WaitUntil([&] { return finished.count() > 0; }, 30s));
}

}  // namespace
}  // namespace Tarvio
