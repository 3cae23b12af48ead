/*
 * Drives the main window into its states and saves each one as a PNG, and also renders the row
 * buttons and bars beside Fusion's so the two can be compared. Each window test builds a
 * ModelFixture whose engine double replays scripted runs, wraps the model in a WindowDriver, and
 * steers it through the model, the queue and the window's commands. It calls Shoot at each state
 * it wants kept. Shoot resizes the window, waits for the new size and a short settling time, then
 * grabs the window and saves it under the folder read in SetUp, with the suffix appended. Tests
 * that hold a download or an update check release it before they end.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include "app_model.h"
#include "app_settings.h"
#include "settings_dialog.h"
#include "desktop/support/feed_double.h"
#include "desktop/support/model_fixture.h"
#include "desktop/support/window_driver.h"
#include "download/download_queue.h"
#include "style.h"
#include "support/engine_double.h"
#include "support/test_support.h"
#include "update_controller.h"

// Renders the main window's states to PNG files for people to look at. Runs only when
// TRV_SCREENSHOTS names the folder to write into (scripts/screenshots sets it, with the
// scale and the palette in the file names' suffix TRV_SCREENSHOT_SUFFIX).
namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::Err;
using Vantrel::Testing::Out;
using Vantrel::Testing::Scripted;
using Vantrel::Testing::WaitFor;
using Vantrel::Testing::WaitUntil;
using State = Vantrel::ItemState;

// The title the size probes print, and how long a held run waits at most.
const QString kSizedTitle = QStringLiteral(R"("A walk along the river at dusk")");
constexpr double kHoldSeconds = 120;

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = qEnvironmentVariable("TRV_SCREENSHOTS");
        // Without the variable, every test here is skipped before any window is built.
        if (folder_.isEmpty()) GTEST_SKIP() << "TRV_SCREENSHOTS is not set";
        // The folder is made first so that saving the first image cannot fail on a missing path.
        QDir().mkpath(folder_);
        suffix_ = qEnvironmentVariable("TRV_SCREENSHOT_SUFFIX");
    }

    void Shoot(WindowDriver& w, const QString& name, QSize size = QSize(540, 710)) {
        QQuickWindow* window = w.Window().Window();
        window->resize(size);
        // The grab happens only after the window reports the new size, and 300 ms of event
        // processing let the layout settle. The ASSERTs here end only this helper, not the calling
        // test.
        ASSERT_TRUE(WaitUntil([&] { return window->size() == size; }));
        Vantrel::Testing::Spin(300ms);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(folder_ + "/" + name + suffix_ + ".png"));
    }

    void Go(const QString& file) {
        // Writes an empty file of that name beside the engine double. A scripted run that waits on
        // that name, such as the download waiting on "go", goes on once the file exists.
        Vantrel::Testing::WriteFile(QFileInfo(fixture_.Engine()).dir().filePath(file), "");
    }

    std::unique_ptr<AppModel> ReadyModel() {
        // Installing the tools first skips the set-up screen, and both folders point into the
        // fixture so nothing lands in the user's own folders.
        fixture_.InstallTools();
        auto model = fixture_.Model();
        model->Settings().VideoFolder = fixture_.Folder("Videos");
        model->Settings().AudioFolder = fixture_.Folder("Music");
        return model;
    }

    QString folder_;
    QString suffix_;
    ModelFixture fixture_;
};

TEST_F(Screenshots, SetUp) {
    {
        // The set-up waits at deno's download, so the bar stops part of the way; closing the
        // window stops the set-up.
        fixture_.PublishTools();
        fixture_.HoldDenoDownload();
        // This window lives only in the inner scope, so it is destroyed, ending the held set-up,
        // before the second fixture starts.
        WindowDriver w(fixture_.Model(fixture_.Parts(fixture_.Fetcher(std::chrono::minutes(5)))));
        // A value past 0.2 shows that the bar has moved and then stopped at the held download.
        ASSERT_TRUE(WaitUntil([&] { return w.Item("setupProgress")->property("value").toDouble() > 0.2; }, 60s));
        Shoot(w, "setup");
    }
    ModelFixture empty;
    // The second fixture's set-up finds no release, so it fails and offers the try-again button.
    empty.Releases();  // a release source that has nothing
    WindowDriver w(empty.Model());
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("tryAgainButton"); }, 60s));
    Shoot(w, "setup-failed");
    Shoot(w, "setup-failed-400", QSize(400, 600));
    w.Click("tryAgainButton");
    // After the click, both the button and the retry note must be shown, so the shot is of the
    // second failure and not the first.
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("tryAgainButton") && w.Shown("setupRetryNote"); }, 60s));
    Shoot(w, "setup-failed-again");
}

TEST_F(Screenshots, EmptyList) {
    WindowDriver w(ReadyModel());
    Shoot(w, "empty");
    Shoot(w, "empty-400", QSize(400, 600));
    Shoot(w, "empty-1000", QSize(1000, 700));

    // A desktop where nothing opens the help page.
    const QByteArray path = qgetenv("PATH");
    // PATH points at an empty folder only around the trigger and is restored at once, so later
    // steps still find their programs.
    qputenv("PATH", fixture_.Folder("no-programs").toUtf8());
    w.Trigger("instructionsCommand");
    qputenv("PATH", path);
    ASSERT_TRUE(w.Shown("shellProblemBar"));
    Shoot(w, "open-failed");
    Shoot(w, "open-failed-400", QSize(400, 600));
    w.Click("closeShellProblemButton");

    // The dialogs take the window's palette.
    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.Window().Window()->findChild<QObject*>("settingsDialog") != nullptr; }));
    Shoot(w, "settings");
    Shoot(w, "settings-420", QSize(420, 480));
    // The folder picker, in a folder of folders with the first one selected.
    const QString folders = fixture_.Folder("Folders");
    // Three subfolders give the picker's list the count of 3 that is waited for below.
    for (const char* name : {"Clips", "Music", "Shows"}) QDir().mkpath(folders + "/" + name);
    w.Model().SetFolder(Vantrel::Mode::Video, folders);
    w.Click("chooseVideoFolder");
    QObject* picker = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        // The picker is found by its class name among the window's children, keeping the one that
        // reports itself opened.
        for (QObject* object : w.Window().Window()->findChildren<QObject*>())
            if (object->inherits("QQuickFolderDialogImpl") && object->property("opened").toBool()) picker = object;
        return picker != nullptr;
    }));
    for (auto* list : picker->findChildren<QQuickItem*>())
        if (list->inherits("QQuickListView") && list->objectName().endsWith("DialogListView")) {
            ASSERT_TRUE(WaitUntil([&] { return list->property("count").toInt() == 3; }));
            list->setProperty("currentIndex", 0);
        }
    Shoot(w, "folder-picker");
    // The open settings and picker after the desktop switched to the other palette, and back.
    const QPalette palette = QGuiApplication::palette();
    // IsDark of the current palette picks the opposite theme; the original palette is put back
    // after both switched shots.
    QGuiApplication::setPalette(ThemePalette(!IsDark(palette)));
    Shoot(w, "folder-picker-switched");
    QMetaObject::invokeMethod(picker, "reject");
    ASSERT_TRUE(WaitUntil([&] { return !picker->property("visible").toBool(); }));
    Shoot(w, "settings-switched");
    QGuiApplication::setPalette(palette);
    // Sign-in without the browser's library: the reason under the account's button.
    w.Window().SettingsDialog()->SignInLibrary = "/opt/tarvio/libtarvio_signin.so";
    w.Click("accountButton");
    ASSERT_TRUE(w.Shown("signInProblem"));
    Shoot(w, "settings-sign-in-unavailable");
    // Closing takes effect later, so the test waits until the window no longer holds the dialog
    // before opening the next one.
    QMetaObject::invokeMethod(w.Object("settingsDialog"), "close");
    ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
    w.Trigger("aboutCommand");
    Shoot(w, "about");
    QMetaObject::invokeMethod(w.Object("aboutDialog"), "close");
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("aboutDialog"); }));
    w.Trigger("checkForUpdatesCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("checkForUpdatesDialog"); }));
    Shoot(w, "check-for-updates");
    QMetaObject::invokeMethod(w.Object("checkForUpdatesDialog"), "close");
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("checkForUpdatesDialog"); }));

    // A check that waits for its feed; the closed dialog goes first, so that only the new one is found.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The held feed keeps the check running for the shot. Answer releases it, and the wait keeps
    // the test from ending in the middle of the check.
    auto feed = std::make_shared<FeedDouble>();
    feed->Hold();
    w.Window().Updates()->SetUpdater(FeedDouble::Updater(feed, fixture_.Folder("install")));
    w.Trigger("checkForUpdatesCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("checkForUpdatesDialog"); }));
    Shoot(w, "check-for-updates-checking");
    feed->Answer();
    ASSERT_TRUE(WaitUntil([&] { return !w.Window().Updates()->Checking(); }));
}

TEST_F(Screenshots, RowsInEveryState) {
    const QString ok = "v=ok";
    QJsonArray entries;
    // Each of the 25 playlist entries gets its own id in its link and its own part number.
    for (int i = 1; i <= 25; ++i)
        entries.append(Out(QString(R"(TRVITEM|60|"https://media.example/watch?v=%1"|NA|25|"Road trip"|"Part %1")").arg(i)));
    // Each run is keyed by a piece of its arguments. The download run reports progress and then
    // waits for the go file, and v=looking waits on a file that is never made. The playlist run
    // prints the entries, and v=broken fails with exit code 1.
    QJsonArray runs{
        Scripted("--no-simulate", {Out("TRV|downloading|1200000|3000000|NA|850000|2|137"), WaitFor("go", kHoldSeconds),
                                   QJsonObject{{"final", "media.mp4"}, {"content", "video"}}}),
        Scripted("v=looking", {WaitFor("never", kHoldSeconds)}),
        Scripted("list=PL", entries),
        Scripted("v=broken", {Err("ERROR: [site] broken: Video unavailable. This video is private")}, 1),
    };
    Vantrel::Testing::ItemLookup item;
    item.Link = "https://media.example/watch?v=ok";
    item.Description = {Out(R"({"id": "ok", "title": "Clip"})")};
    item.Title = kSizedTitle;
    // The lookup's own runs are appended after the scripted ones, giving v=ok the sized title.
    for (const auto& run : item.Runs()) runs.append(run);
    Vantrel::Testing::WriteScenario(fixture_.Engine(), {{"runs", runs}});
    WindowDriver w(ReadyModel());
    AppModel& model = w.Model();
    auto& queue = model.Queue();
    // Indexes follow the order of the Add calls: 0 done, 1 downloading, 2 cancelled, 3 ready, 4
    // broken, 5 playlist, 6 looking.
    const auto state = [&](int i) { return queue.Items()[i].State; };

    Go("go");
    model.Add("https://media.example/watch?v=ok&n=done");
    ASSERT_TRUE(WaitUntil([&] { return state(0).Is<State::Ready>(); }, 30s));
    model.Download(queue.Items()[0]);
    ASSERT_TRUE(WaitUntil([&] { return state(0).Is<State::Done>(); }, 30s));
    // Removing the go file after the first download makes every later download hold at its
    // progress line.
    QFile::remove(QFileInfo(fixture_.Engine()).dir().filePath("go"));

    model.Add("https://media.example/watch?v=ok&n=downloading");
    model.Add("https://media.example/watch?v=ok&n=cancelled");
    model.Add("https://media.example/watch?v=ok&n=ready");
    model.Add("https://media.example/watch?v=broken");
    model.Add("https://media.example/playlist?list=PL1");
    model.Add("https://media.example/watch?v=looking");
    // The looking item is not waited for, since its lookup never finishes.
    ASSERT_TRUE(WaitUntil([&] {
        return state(1).Is<State::Ready>() && state(2).Is<State::Ready>() && state(3).Is<State::Ready>() &&
               state(4).Is<State::Failed>() && state(5).Is<State::Ready>();
    }, 30s));
    model.Download(queue.Items()[1]);
    model.Download(queue.Items()[2]);
    ASSERT_TRUE(WaitUntil([&] { return state(1).Is<State::Downloading>() && state(2).Is<State::Downloading>(); }, 30s));
    // Cancelling the second download leaves one still active, which later makes closing ask first.
    queue.Cancel(queue.Items()[2].Id);
    ASSERT_TRUE(WaitUntil([&] { return state(2).Is<State::Cancelled>(); }, 30s));
    // Selecting row 3 shows the ready row's selected look in every rows shot.
    w.Window().SetSelectedIndex(3);

    Shoot(w, "rows");
    Shoot(w, "rows-400", QSize(400, 710));
    Shoot(w, "rows-smallest", QSize(360, 420));
    Shoot(w, "rows-1000", QSize(1000, 800));

    // A row's menu: the commands its buttons offer.
    QQuickItem* row = w.Row(3);
    QQuickItem* title = w.ItemIn(row, "rowTitle");
    ASSERT_NE(title, nullptr);
    // The pause lets the rows settle so the right click lands on the centre of the title.
    Vantrel::Testing::Spin(300ms);
    QTest::mouseClick(w.Window().Window(), Qt::RightButton, {},
                      title->mapToScene(QPointF(title->width() / 2, title->height() / 2)).toPoint());
    QObject* menu = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        // The menu is searched for under the clicked row until it reports itself opened.
        menu = row->findChild<QObject*>(QStringLiteral("rowMenu"));
        return menu && menu->property("opened").toBool();
    }));
    Shoot(w, "row-menu");
    QMetaObject::invokeMethod(menu, "close");
    ASSERT_TRUE(WaitUntil([&] { return !menu->property("visible").toBool(); }));
    // The List menu, its checked mode marked.
    QObject* listMenu = w.Object("allVideoCommand")->property("menu").value<QObject*>();
    ASSERT_NE(listMenu, nullptr);
    QMetaObject::invokeMethod(listMenu, "open");
    ASSERT_TRUE(WaitUntil([&] { return listMenu->property("opened").toBool(); }));
    Shoot(w, "list-menu");
    QMetaObject::invokeMethod(listMenu, "close");
    ASSERT_TRUE(WaitUntil([&] { return !listMenu->property("visible").toBool(); }));

    // With item 1 still downloading, the close request is refused and the close question opens
    // instead.
    EXPECT_FALSE(w.RequestClose());
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("closeQuestion"); }));
    Shoot(w, "closing-question");
    Shoot(w, "closing-question-400", QSize(400, 600));
    w.Window().OnKeepDownloading();
    // Posted deletions run here so the answered question is gone before the restart question is
    // looked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    w.Window().Updates()->OnRestartToUpdate();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("restartQuestion"); }));
    Shoot(w, "restart-question");
    w.Window().Updates()->AnswerRestart(false);
    // Cancelling all the held runs and waiting until none is active lets the test end without
    // downloads left running.
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }, 30s));
}

// The faces the rows draw their buttons and bars with, each beside Fusion's own, in the states
// the rows' shots do not show: hovered, pressed, focused from the keyboard, disabled, and a bar
// that has no value to show.
TEST_F(Screenshots, RowFacesBesideFusions) {
    // The style is configured before the engine is made, so the components created below pick it
    // up.
    ConfigureStyle();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import Tarvio

Window {
    width: 400
    height: 330
    visible: true
    color: palette.window
    component Pair: Row {
        id: pair
        property string state
        property bool highlight
        property bool press
        property bool enable: true
        spacing: 12
        Label { width: 110; text: pair.state; anchors.verticalCenter: parent.verticalCenter }
        Button { objectName: "fusion " + pair.state; text: "Download"; hoverEnabled: true; highlighted: pair.highlight; down: pair.press || undefined; enabled: pair.enable }
        OpaqueButton { objectName: "opaque " + pair.state; text: "Download"; hoverEnabled: true; highlighted: pair.highlight; down: pair.press || undefined; enabled: pair.enable }
    }
    Column {
        x: 10
        y: 10
        spacing: 8
        Pair { state: "normal" }
        Pair { state: "highlighted"; highlight: true }
        Pair { state: "pressed"; press: true }
        Pair { state: "disabled"; enable: false }
        Pair { state: "hovered" }
        Pair { state: "focused" }
        ProgressBar { width: 380; from: 0; to: 100; value: 40 }
        OpaqueProgressBar { width: 380; from: 0; to: 100; value: 40 }
        ProgressBar { width: 380; indeterminate: true }
        OpaqueProgressBar { width: 380; indeterminate: true }
    }
}
)", QUrl(QStringLiteral("qrc:/screenshots_test/Faces.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    // A null result means the component did not create a Window, and its error string is carried
    // into the failure.
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ApplyPalette(window.get(), QGuiApplication::palette());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
    QQuickItem* focused = window->findChild<QQuickItem*>(QStringLiteral("opaque focused"));
    QQuickItem* hovered = window->findChild<QQuickItem*>(QStringLiteral("opaque hovered"));
    ASSERT_TRUE(focused && hovered);
    // Tab as the focus reason turns on visualFocus, which a focus change by mouse or by code would
    // not.
    focused->forceActiveFocus(Qt::TabFocusReason);
    QTest::mouseMove(window.get(), hovered->mapToScene(QPointF(hovered->width() / 2, hovered->height() / 2)).toPoint());
    ASSERT_TRUE(WaitUntil([&] { return hovered->property("hovered").toBool() && focused->property("visualFocus").toBool(); }));
    // Only one button can hold the pointer and only one the focus, so this first shot keeps the
    // opaque column's hovered and focused faces before both move to Fusion's buttons.
    const QImage opaqueShown = window->grabWindow();
    for (const char* name : {"fusion focused", "fusion hovered"}) {
        QQuickItem* fusion = window->findChild<QQuickItem*>(QString::fromUtf8(name));
        ASSERT_TRUE(fusion) << name;
        if (QByteArray(name).endsWith("focused")) fusion->forceActiveFocus(Qt::TabFocusReason);
        else QTest::mouseMove(window.get(), fusion->mapToScene(QPointF(fusion->width() / 2, fusion->height() / 2)).toPoint());
    }
    ASSERT_TRUE(WaitUntil([&] {
        return window->findChild<QQuickItem*>(QStringLiteral("fusion hovered"))->property("hovered").toBool() &&
               window->findChild<QQuickItem*>(QStringLiteral("fusion focused"))->property("visualFocus").toBool();
    }));
    // The Fusion column from a second shot, where the pointer and the focus are on its buttons.
    QImage image = window->grabWindow();
    QQuickItem* opaqueColumn = window->findChild<QQuickItem*>(QStringLiteral("opaque normal"));
    ASSERT_TRUE(opaqueColumn);
    // Scene coordinates are scaled by the device pixel ratio to find image pixels; at ratio 2, a
    // column starting at x 140 splits at pixel 280.
    const int split = int(opaqueColumn->mapToScene(QPointF(0, 0)).x() * window->devicePixelRatio());
    const int rows = int(hovered->mapToScene(QPointF(0, 0)).y() * window->devicePixelRatio());
    // Everything right of the split and from the hovered row down is copied from the first shot,
    // so both columns show their hovered and focused rows together.
    for (int y = rows; y < image.height(); ++y)
        for (int x = split; x < image.width(); ++x) image.setPixelColor(x, y, opaqueShown.pixelColor(x, y));
    ASSERT_TRUE(image.save(folder_ + "/row-faces" + suffix_ + ".png"));
}

}  // namespace
}  // namespace Tarvio::Testing
