/*
 * End-to-end tests of the main window, driven through WindowDriver over a ModelFixture whose
 * download engine follows a scripted scenario. They cover first-run set-up, links added by paste
 * and drop, which commands are enabled for the selected row, layout, contrast in the light and
 * dark palettes, the ticker, dialogs opened one at a time, closing while downloads run, and stored
 * window bounds. Each test makes its window through Ready or Open, which keep the driver in the
 * fixture until teardown. Scenario writes the engine's script. Go writes an empty file that tests
 * pair with a WaitFor step of the same name. Tests that start downloads cancel the queue at their
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <utility>

#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QMimeData>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "app_model.h"
#include "app_updater.h"
#include "app_settings.h"
#include "core/sign_in.h"
#include "formatting.h"
#include "desktop/support/double_click.h"
#include "desktop/support/feed_double.h"
#include "desktop/support/model_fixture.h"
#include "download/download_queue.h"
#include "desktop/support/window_driver.h"
#include "main_window.h"
#include "platform/file_moves.h"
#include "rows.h"
#include "settings_dialog.h"
#include "sign_in_window.h"
#include "style.h"
#include "update_controller.h"
#include "support/engine_double.h"
#include "support/test_support.h"

namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::Err;
using Vantrel::Testing::ItemScenario;
using Vantrel::Testing::Out;
using Vantrel::Testing::Scripted;
using Vantrel::Testing::SizeLine;
using Vantrel::Testing::Sleep;
using Vantrel::Testing::WaitFor;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteScenario;

const QString& kLink = Vantrel::Testing::kItemLink;

class MainWindowTest : public ::testing::Test {
protected:
    // Tests close and reopen windows, and without this the last window closing would end the
    // application. One test turns it on and restores it through a destructor.
    void SetUp() override { QGuiApplication::setQuitOnLastWindowClosed(false); }

    // A window over tools that are already installed: EngineReady at once.
    WindowDriver& Ready() {
        // The tools are installed before the model is made. The video and audio folders point into
        // the fixture, where one test later finds the saved file.
        fixture_.InstallTools();
        auto model = fixture_.Model();
        model->Settings().VideoFolder = fixture_.Folder("videos");
        model->Settings().AudioFolder = fixture_.Folder("audio");
        return Open(std::move(model));
    }
    WindowDriver& Open(std::unique_ptr<AppModel> model) {
        // Replaces any earlier driver. The assignment makes the new window first and only then
        // destroys the previous one.
        driver_ = std::make_unique<WindowDriver>(std::move(model));
        return *driver_;
    }
    void Scenario(const QJsonObject& scenario) { WriteScenario(fixture_.Engine(), scenario); }
    // The window's one row downloads until it is stopped.
    void StartADownload(WindowDriver& w) {
        // Adds kLink, waits for its lookup to make it ready, and only then downloads it. Its
        // ASSERTs return only from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        Vantrel::DownloadQueue& queue = w.Model().Queue();
        w.Model().Add(kLink);
        ASSERT_TRUE(WaitUntil([&] { return queue.Items()[0].State.Is<Vantrel::ItemState::Ready>(); }));
        w.Model().Download(queue.Items()[0]);
        ASSERT_TRUE(WaitUntil([&] { return queue.Items()[0].State.Is<Vantrel::ItemState::Downloading>(); }));
    }
    // Writes an empty file with the given name beside the engine. A scenario waiting for that name
    // then goes on, as Go("looked") after WaitFor("looked") shows.
    void Go(const QString& file) { Vantrel::Testing::WriteFile(QFileInfo(fixture_.Engine()).dir().filePath(file), ""); }

    // The fixture owns the temporary root, tools, engine and folders for one test. driver_ holds
    // the one window a test drives.
    ModelFixture fixture_;
    std::unique_ptr<WindowDriver> driver_;
};

// ---- Set-up ----

TEST_F(MainWindowTest, FirstRunShowsSetUpWithARisingBarThenTheMainContent) {
    // The tools are published but not installed, so the model must run set-up, and the set-up
    // panel shows first.
    fixture_.PublishTools();
    WindowDriver& w = Open(fixture_.Model());
    EXPECT_TRUE(w.Shown("setupPanel"));
    EXPECT_FALSE(w.Shown("mainContent"));
    EXPECT_EQ(w.Text("setupTitle"), "Setting up…");
    EXPECT_EQ(w.Text("setupText"), "Getting the download engine ready. This happens once and takes a few seconds.");
    EXPECT_TRUE(w.Shown("setupProgress"));
    EXPECT_FALSE(w.Shown("tryAgainButton"));

    // Records the bar's value at each set-up view change while set-up runs toward the main
    // content.
    QList<double> shown;
    QObject progressWatch;
    QObject::connect(&w.Window(), &MainWindow::SetupViewChanged, &progressWatch,
                     [&] { shown << w.Item("setupProgress")->property("value").toDouble(); });
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("mainContent"); }, 60s));
    EXPECT_FALSE(w.Shown("setupPanel"));
    EXPECT_TRUE(w.Shown("emptyPanel"));
    EXPECT_FALSE(w.Shown("listFrame"));

    // Collapses repeated values, then demands at least two distinct ones, each above the last. A
    // bar that held a single value throughout fails.
    QList<double> rising;
    for (double v : shown)
        if (rising.isEmpty() || v != rising.last()) rising << v;
    ASSERT_GE(rising.size(), 2) << "the bar never moved";
    for (qsizetype i = 1; i < rising.size(); ++i) EXPECT_GT(rising[i], rising[i - 1]);
    EXPECT_TRUE(w.Enabled("pasteCommand"));
}

// With the tools in place the window opens on the list; the set-up panel's contents (its
// icon, bar and button) are never made, so they cost nothing before the first frame.
TEST_F(MainWindowTest, ReadyToolsOpenOnTheListWithoutMakingTheSetUpPanel) {
    WindowDriver& w = Ready();
    ASSERT_TRUE(w.Shown("mainContent"));
    EXPECT_FALSE(w.Shown("setupPanel"));
    const QQuickWindow* window = w.Window().Window();
    // Each name is looked for both under the window and under its content item, so none can hide
    // under either parent.
    for (const char* name : {"setupTitle", "setupProgress", "setupText", "tryAgainButton"}) {
        EXPECT_EQ(window->findChild<QObject*>(name), nullptr) << name;
        EXPECT_EQ(window->contentItem()->findChild<QObject*>(name), nullptr) << name;
    }
}

TEST_F(MainWindowTest, FailedSetUpShowsItsMessageAndTryAgainGetsThrough) {
    fixture_.Releases();  // a release source that has nothing yet
    WindowDriver& w = Open(fixture_.Model());
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("tryAgainButton"); }, 60s));
    EXPECT_EQ(w.Text("setupTitle"), "Setup couldn't finish");
    // The text shown is the model's own failure message, and the next line checks it is not empty.
    EXPECT_EQ(w.Text("setupText"), w.Model().SetupFailure());
    EXPECT_FALSE(w.Text("setupText").isEmpty());
    EXPECT_FALSE(w.Shown("setupProgress"));
    EXPECT_FALSE(w.Enabled("pasteCommand"));
    EXPECT_FALSE(w.Enabled("settingsCommand")) << "the settings open only once set-up is done";
    EXPECT_FALSE(w.Shown("setupRetryNote"));

    // A try that fails again says which attempt it was, so that it is seen to have tried, and
    // Try Again stays where it was. A double-click tries once: its second click, 200 ms later,
    // lands on the Try Again of the failure that came back and is dropped; a later click tries.
    DoubleClickInterval interval;
    // Polishes the button and every ancestor first, so that pending layout is applied. It then
    // returns the button's scene rectangle, which is compared across later failures.
    const auto place = [&] {
        QQuickItem* button = w.Item("tryAgainButton");
        for (QQuickItem* up = button; up; up = up->parentItem()) up->ensurePolished();
        return button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    };
    const QRectF first = place();
    const QString failure = w.Text("setupText");
    // True once Try Again is back with the note that names this attempt. The first retry is
    // attempt 2.
    const auto failedAgain = [&](int attempt) {
        return w.Shown("tryAgainButton") &&
               w.Text("setupRetryNote") == QString("Attempt %1 didn't get through either.").arg(attempt);
    };
    // Shortens the double-click interval to 100 ms and waits 200 ms. The click that follows is
    // then a fresh click, never the second of a pair.
    const auto laterClick = [&] {
        DoubleClickInterval::Set(100);
        QTest::qWait(200);
        w.Click("tryAgainButton");
    };
    laterClick();
    ASSERT_TRUE(WaitUntil([&] { return failedAgain(2); }, 60s));
    EXPECT_TRUE(w.Shown("setupRetryNote"));
    // The failure text stays the same while the note tells which attempt it was.
    EXPECT_EQ(w.Text("setupText"), failure);
    EXPECT_EQ(place(), first) << "Try Again moved when its note came";

    laterClick();
    // The interval is widened to a minute right after the click. The mouse click below, on the
    // same spot, is therefore the second half of a double-click and must not start another try.
    DoubleClickInterval::Set(60000);
    QTest::qWait(200);
    ASSERT_TRUE(WaitUntil([&] { return failedAgain(3); }, 60s));
    EXPECT_EQ(place(), first);
    // This click lands where Try Again was. The title staying on the failure shows that the click
    // was dropped.
    QTest::mouseClick(w.Window().Window(), Qt::LeftButton, {}, first.center().toPoint());
    EXPECT_EQ(w.Text("setupTitle"), "Setup couldn't finish") << "the second click tried again";
    // With the interval back at 100 ms, this click tries at once: the title turns to "Setting up…"
    // before any wait.
    laterClick();
    EXPECT_EQ(w.Text("setupTitle"), "Setting up…") << "a later click did not try";
    ASSERT_TRUE(WaitUntil([&] { return failedAgain(4); }, 60s));

    // A link dragged over the failed set-up is refused and draws no overlay.
    QMimeData link;
    link.setText(kLink);
    EXPECT_FALSE(w.DragEnter(link)) << "a drag during set-up is not taken";
    EXPECT_FALSE(w.Shown("dropOverlay"));

    // With the tools published, the next try goes through. The note and Try Again disappear, and
    // the settings command turns on once the main content shows.
    fixture_.PublishTools();
    laterClick();
    EXPECT_EQ(w.Text("setupTitle"), "Setting up…");
    EXPECT_FALSE(w.Shown("tryAgainButton"));
    EXPECT_FALSE(w.Shown("setupRetryNote"));
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("mainContent"); }, 60s));
    EXPECT_TRUE(w.Enabled("settingsCommand"));
}

// ---- Links in ----

TEST_F(MainWindowTest, PastedLinksBecomeRowsAndOtherTextGetsItsMessage) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    ASSERT_TRUE(w.Shown("emptyPanel"));

    // Whitespace alone counts as no link at all. Plain words get a different message. Neither adds
    // a row.
    QGuiApplication::clipboard()->setText("   ");
    w.Click("pasteButton");
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("inputProblem"); }));
    EXPECT_EQ(w.Text("inputProblem"), "There's no link on the clipboard. Copy a page's address first.");

    QGuiApplication::clipboard()->setText("just some words");
    w.Click("pasteButton");
    ASSERT_TRUE(WaitUntil([&] { return w.Text("inputProblem") == "The clipboard doesn't hold a web link."; }));
    EXPECT_EQ(w.RowCount(), 0);

    // Surrounding spaces and newlines are trimmed before the link is stored, as the URL compared
    // below shows.
    QGuiApplication::clipboard()->setText("\n  " + kLink + "  \n");
    w.Click("pasteButton");
    ASSERT_TRUE(WaitUntil([&] { return w.RowCount() == 1; }));
    EXPECT_FALSE(w.Shown("inputProblem"));
    EXPECT_FALSE(w.Shown("emptyPanel"));
    EXPECT_TRUE(w.Shown("listFrame"));
    EXPECT_TRUE(w.Shown("statusLine"));
    EXPECT_EQ(w.Window().SelectedIndex(), 0);
    EXPECT_EQ(w.Model().Queue().Items().first().Url, kLink);

    // A link the list holds already: its own row is selected and shown, not the newest.
    QGuiApplication::clipboard()->setText("https://media.example/watch?v=def");
    // A second link is added and selected at index 1. Pasting kLink again can then be seen to move
    // the selection back to its row 0 and ask for a scroll there, without adding a third row.
    w.Click(w.Item("pasteMoreButton"));
    ASSERT_TRUE(WaitUntil([&] { return w.Window().SelectedIndex() == 1; }));
    // The spy is made after the second link's paste, so the last scroll it records is the one for
    // the repeated link.
    QSignalSpy scrolled(&w.Window(), &MainWindow::scrollRequested);
    QGuiApplication::clipboard()->setText(kLink);
    w.Click(w.Item("pasteMoreButton"));
    ASSERT_TRUE(WaitUntil([&] { return !scrolled.isEmpty(); }));
    EXPECT_EQ(w.RowCount(), 2);
    EXPECT_EQ(w.Window().SelectedIndex(), 0);
    EXPECT_EQ(scrolled.last().at(0).toInt(), 0);
}

// A paste of several lines is taken as a drop of that text is: each web line one row, in one
// change. Both then show the row of a link that the list held already, else the newest.
TEST_F(MainWindowTest, PasteAndDropOfSeveralLinesAddEachWebLineAndShowAListedLinksRowElseTheNewest) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QSignalSpy scrolled(&w.Window(), &MainWindow::scrollRequested);
    // Sets the clipboard and clicks whichever paste button is shown: the empty panel's button, or
    // Paste More once there are rows. The scroll request is taken as the sign that the paste was
    // handled.
    const auto paste = [&](const QString& text) {
        scrolled.clear();
        QGuiApplication::clipboard()->setText(text);
        w.Click(w.RowCount() == 0 ? w.Item("pasteButton") : w.Item("pasteMoreButton"));
        ASSERT_TRUE(WaitUntil([&] { return !scrolled.isEmpty(); }));
    };
    // A drop is handled within the call; the cases below check the links straight after it, with
    // no wait.
    const auto drop = [&](const QString& text) {
        QMimeData data;
        data.setText(text);
        w.Drop(data);
    };
    const auto links = [&] {
        QStringList urls;
        for (const auto& item : w.Model().Queue().Items()) urls << item.Url;
        return urls;
    };

    QSignalSpy inserted(w.Window().RowList(), &QAbstractItemModel::rowsInserted);
    // Mixed breaks: \n, \r\n and a lone \r all split lines, leading spaces are trimmed, and "not a
    // link" is dropped. That leaves three rows, with the newest, index 2, selected and no message.
    paste("https://media.example/one\nnot a link\r\n  https://media.example/two\rhttps://media.example/three\n");
    EXPECT_EQ(links(), (QStringList{"https://media.example/one", "https://media.example/two", "https://media.example/three"}));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(w.Window().SelectedIndex(), 2);
    EXPECT_EQ(w.Text("inputProblem"), "");

    struct Case {
        const char* name;
        std::function<void(const QString&)> add;
        QString text;
        QStringList added;
        int selected;
    };
    // Traced, starting from one, two, three. Case one adds four at index 3 but selects two, at
    // index 1. The drop adds five and selects one, at 0. Six and seven land at 5 and 6, and the
    // newest is selected. Pasting three alone adds nothing and selects 2. Eight and nine take 7
    // and 8, and 8 is selected.
    const Case cases[] = {
        {"a paste with a listed link", paste, "https://media.example/four\nhttps://media.example/two", {"https://media.example/four"}, 1},
        {"a drop with a listed link", drop, "https://media.example/five\nhttps://media.example/one\n", {"https://media.example/five"}, 0},
        {"a drop of new links", drop, "https://media.example/six\r\nhttps://media.example/seven", {"https://media.example/six", "https://media.example/seven"}, 6},
        {"a paste of a listed link", paste, "https://media.example/three\n", {}, 2},
        {"a paste of new links", paste, "https://media.example/eight\nhttps://media.example/nine", {"https://media.example/eight", "https://media.example/nine"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = links();
        c.add(c.text);
        EXPECT_EQ(links(), before + c.added);
        EXPECT_EQ(w.Window().SelectedIndex(), c.selected);
    }
    // Line breaks only ever split links; no stored URL keeps a break inside it as an encoded CR or
    // LF.
    for (const QString& link : links()) {
        EXPECT_FALSE(link.contains("%0A", Qt::CaseInsensitive)) << link.toStdString();
        EXPECT_FALSE(link.contains("%0D", Qt::CaseInsensitive)) << link.toStdString();
    }

    // Lines without a link keep the message a paste of words has.
    paste("media.example/ten\nwords\n");
    // "media.example/ten" has no scheme, so this paste adds nothing and the row count stays at
    // nine.
    EXPECT_EQ(w.RowCount(), 9);
    EXPECT_EQ(w.Text("inputProblem"), "The clipboard doesn't hold a web link.");

    // A paste that added rows tells nothing of its lines that are no link.
    paste("https://media.example/eleven?r=1\nhttps://media.example/eleven?r=2\nhttps://");
    EXPECT_EQ(w.RowCount(), 11);
    EXPECT_EQ(w.Text("inputProblem"), "");
}

TEST_F(MainWindowTest, ADropAddsItsWebLinesInOrderAndSelectsTheNewest) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();

    QMimeData three;
    // The middle line lacks a scheme and is skipped. The third line keeps its upper-case scheme,
    // so its URL is compared lower-cased.
    three.setText("https://media.example/one\r\nmedia.example/two\nHTTP://MEDIA.EXAMPLE/three\n");
    // DragEnter reports whether the drag was accepted. An accepted drag shows the overlay, and the
    // drop then hides it.
    ASSERT_TRUE(w.DragEnter(three));
    EXPECT_TRUE(w.Shown("dropOverlay"));
    // One drop is one change for the rows, however many links it holds.
    QSignalSpy inserted(w.Window().RowList(), &QAbstractItemModel::rowsInserted);
    w.Drop(three);
    EXPECT_FALSE(w.Shown("dropOverlay"));
    ASSERT_EQ(w.RowCount(), 2);
    ASSERT_EQ(inserted.count(), 1);
    // rowsInserted carries the parent, the first row and the last row; here rows 0 to 1 arrive in
    // a single signal.
    EXPECT_EQ(inserted[0].at(1).toInt(), 0);
    EXPECT_EQ(inserted[0].at(2).toInt(), 1);
    const auto& items = w.Model().Queue().Items();
    EXPECT_EQ(items[0].Url, "https://media.example/one");
    EXPECT_EQ(items[1].Url.toLower(), "http://media.example/three");
    EXPECT_EQ(w.Window().SelectedIndex(), 1);
    EXPECT_EQ(w.Text("inputProblem"), "");

    // Browsers drag a link as text/x-moz-url (UTF-16, the address then the title) and as a URI list.
    QMimeData moz;
    // The moz-url, an address followed by a title, outranks the URI list set beside it, so the
    // "ignored" URL adds nothing.
    const QString mozText = "https://media.example/four\nA title";
    moz.setData("text/x-moz-url", QByteArray(reinterpret_cast<const char*>(mozText.utf16()), mozText.size() * 2));
    moz.setUrls({QUrl("https://media.example/ignored")});
    w.Drop(moz);
    QMimeData uris;
    // From a URI list only the web link is taken; the file URL is skipped.
    uris.setUrls({QUrl("https://media.example/five"), QUrl("file:///tmp/not-a-web-link")});
    w.Drop(uris);
    ASSERT_EQ(w.RowCount(), 4);
    EXPECT_EQ(items[2].Url, "https://media.example/four");
    EXPECT_EQ(items[3].Url, "https://media.example/five");
    EXPECT_EQ(w.Window().SelectedIndex(), 3);

    // A piece that starts like a web link but is none gets the message, which names the drop;
    // other text is ignored.
    QMimeData broken;
    broken.setText("https://\nwords");
    w.Drop(broken);
    EXPECT_EQ(w.RowCount(), 4);
    EXPECT_EQ(w.Text("inputProblem"), "The drop doesn't hold a web link.");

    // Data with none of the link formats is refused as soon as the drag enters.
    QMimeData nothing;
    nothing.setData("application/octet-stream", "x");
    EXPECT_FALSE(w.DragEnter(nothing));
}

// A desktop where nothing opens pages: the window says so, and the message can be put away.
TEST_F(MainWindowTest, AHelpPageThatNothingOpensIsSaidInTheWindow) {
    WindowDriver& w = Ready();
    // PATH is pointed at an empty directory and BROWSER is removed, so no program can be found to
    // open the page. PATH is put back right after the command, before any assertion can return
    // early.
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toUtf8());
    qunsetenv("BROWSER");
    EXPECT_FALSE(w.Shown("shellProblemBar"));
    w.Trigger("instructionsCommand");
    qputenv("PATH", path);
    ASSERT_TRUE(w.Shown("shellProblemBar"));
    // The message tells where the page is: here, the local path of the docs URI.
    EXPECT_EQ(w.Text("shellProblem"), "Couldn't open the page: no web browser on this desktop opens it. It's at " +
                                          AppModel::DocsUri().toLocalFile() + ".");
    w.Click("closeShellProblemButton");
    EXPECT_FALSE(w.Shown("shellProblemBar"));

    // The about box's link to the home page says so in the same way.
    qputenv("PATH", empty.path().toUtf8());
    // The about box's home-page link is run through the update controller, under the same empty
    // PATH.
    w.Window().Updates()->OpenHomePage();
    qputenv("PATH", path);
    ASSERT_TRUE(w.Shown("shellProblemBar"));
    EXPECT_EQ(w.Text("shellProblem"),
              "Couldn't open the page: no web browser on this desktop opens it. It's at " + AppUpdater::HomePage + ".");
}

// A settings file that can't be written: each change the user makes still applies, and the
// window says once, in the problem bar, that it won't outlast this run.
TEST_F(MainWindowTest, SettingsThatCannotBeSavedAreToldInTheWindowAndStillApply) {
    Scenario(ItemScenario("go"));
    WindowDriver& w = Ready();
    // A regular file named blocker stands where a directory should be. Writing settings under it
    // fails with ENOTDIR, and the expected message carries that error's text.
    const QString blocker = Vantrel::Testing::WriteFile(QDir(fixture_.Root()).filePath("blocker"), "");
    w.Model().Settings().FilePath = QDir(blocker).filePath("settings.json");
    const QString told = "Your settings couldn't be saved (" + Vantrel::Platform::ErrorText(ENOTDIR) +
                         "). They apply until Tarvio closes.";
    w.Model().Add(kLink);
    w.Model().Add("https://media.example/watch?v=def");
    ASSERT_TRUE(WaitUntil([&] {
        const auto& items = w.Model().Queue().Items();
        return items.size() == 2 && items[0].State.Is<Vantrel::ItemState::Ready>() &&
               items[1].State.Is<Vantrel::ItemState::Ready>();
    }));
    // Reads the remembered mode and the first item's mode together, so one check covers both.
    const auto mode = [&] { return std::pair(w.Model().Settings().Mode, w.Model().Queue().Items()[0].Mode); };

    EXPECT_FALSE(w.Shown("shellProblemBar"));
    w.Click("allAudioToggle");
    ASSERT_TRUE(w.Shown("shellProblemBar"));
    EXPECT_EQ(w.Text("shellProblem"), told);
    EXPECT_EQ(mode(), std::pair(Vantrel::Mode::Audio, Vantrel::Mode::Audio));
    // Further failed saves leave the bar as it is.
    QSignalSpy changed(&w.Model(), &AppModel::ShellProblemChanged);
    w.Click(w.ItemIn(w.Row(0), "rowVideo"));
    EXPECT_EQ(mode(), std::pair(Vantrel::Mode::Video, Vantrel::Mode::Video));
    // The spy was made after the first failure. A later failed save must not emit the change again
    // while the bar is already shown.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(w.Shown("shellProblemBar"));
    w.Click("closeShellProblemButton");
    EXPECT_FALSE(w.Shown("shellProblemBar"));

    // The settings dialog's changes, told the same way.
    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
    SettingsDialog& dialog = *w.Window().SettingsDialog();
    const QString audio = fixture_.Folder("chosen");
    QDir().mkpath(audio);
    // Each change is made through the dialog's own handlers. ClearShellProblem between cases makes
    // each one raise the bar by itself.
    const struct {
        const char* change;
        std::function<void()> make;
        std::function<bool()> applied;
    } cases[] = {
        {"a folder",
         [&] { dialog.ChooseFolder(Vantrel::Mode::Audio, QUrl::fromLocalFile(audio)); },
         [&] { return w.Model().Settings().AudioFolder == audio; }},
        {"the best quality", [&] { dialog.OnBestQuality(true); }, [&] { return w.Model().Settings().BestQuality; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        EXPECT_TRUE(w.Shown("shellProblemBar"));
        EXPECT_EQ(w.Text("shellProblem"), told);
        EXPECT_TRUE(c.applied());
        w.Model().ClearShellProblem();
    }
    QTest::keyClick(w.Window().Window(), Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
    // The blocker is still a plain file after every failed save.
    EXPECT_TRUE(QFileInfo(blocker).isFile());
}

// ---- The list ----

TEST_F(MainWindowTest, CommandsFollowTheSelectedRowAndTheList) {
    Scenario(ItemScenario("go"));
    WindowDriver& w = Ready();
    EXPECT_FALSE(w.Enabled("downloadSelectedCommand"));
    EXPECT_FALSE(w.Enabled("cancelAllCommand"));
    EXPECT_FALSE(w.Shown("clearAllButton"));

    w.Model().Add(kLink);
    w.Model().Add("https://media.example/watch?v=def");
    // Selects the newest row, index 1, so the Item commands act on it.
    w.Window().SelectNewest();
    ASSERT_TRUE(WaitUntil([&] {
        const auto& items = w.Model().Queue().Items();
        return items.size() == 2 && items[0].State.Is<Vantrel::ItemState::Ready>() &&
               items[1].State.Is<Vantrel::ItemState::Ready>();
    }));
    EXPECT_TRUE(w.Enabled("downloadSelectedCommand"));
    EXPECT_TRUE(w.Enabled("removeSelectedCommand"));
    // Both kinds, as the row's toggles offer both.
    EXPECT_TRUE(w.Enabled("selectedAsAudioCommand"));
    EXPECT_TRUE(w.Enabled("selectedAsVideoCommand"));
    EXPECT_FALSE(w.Enabled("openSelectedCommand"));
    EXPECT_FALSE(w.Enabled("retrySelectedCommand"));
    EXPECT_TRUE(w.Shown("allItemsPanel")) << "two ready items show the all-items panel";
    EXPECT_TRUE(w.Shown("downloadAllButton"));
    EXPECT_TRUE(w.Shown("clearAllButton"));

    // The toggles act as a pair of which the remembered mode is checked.
    EXPECT_TRUE(w.Item("allVideoToggle")->property("checked").toBool());
    w.Click("allVideoToggle");
    // Clicking the toggle that is already checked leaves it checked, so the pair never ends up
    // with neither on.
    EXPECT_TRUE(w.Item("allVideoToggle")->property("checked").toBool());
    w.Click("allAudioToggle");
    EXPECT_TRUE(w.Item("allAudioToggle")->property("checked").toBool());
    EXPECT_FALSE(w.Item("allVideoToggle")->property("checked").toBool());
    // All as Audio also sets the selected row's mode; the Item command below sets it back to
    // video.
    EXPECT_EQ(w.Model().Queue().Items()[1].Mode, Vantrel::Mode::Audio);
    EXPECT_TRUE(w.Enabled("selectedAsVideoCommand"));
    w.Trigger("selectedAsVideoCommand");
    EXPECT_EQ(w.Model().Queue().Items()[1].Mode, Vantrel::Mode::Video);
    // One item's kind is remembered too, and the pair shows it at once.
    EXPECT_TRUE(w.Item("allVideoToggle")->property("checked").toBool());
    EXPECT_FALSE(w.Item("allAudioToggle")->property("checked").toBool());
    // Clicking a row's own toggle sets that item's mode and moves the selection to that row. The
    // list's pair moves to match it.
    w.Click(w.ItemIn(w.Row(0), "rowAudio"));
    EXPECT_EQ(w.Model().Queue().Items()[0].Mode, Vantrel::Mode::Audio);
    EXPECT_TRUE(w.Item("allAudioToggle")->property("checked").toBool());
    EXPECT_FALSE(w.Item("allVideoToggle")->property("checked").toBool());
    // The row acted on becomes the selected one.
    EXPECT_EQ(w.Window().SelectedIndex(), 0);
    w.Trigger("selectedAsAudioCommand");
    EXPECT_EQ(w.Model().Queue().Items()[0].Mode, Vantrel::Mode::Audio);
    w.Trigger("selectedAsVideoCommand");
    EXPECT_EQ(w.Model().Queue().Items()[0].Mode, Vantrel::Mode::Video);
    w.Trigger("selectedAsAudioCommand");
    w.Trigger("selectedAsVideoCommand");
    EXPECT_TRUE(w.Item("allVideoToggle")->property("checked").toBool());

    // Removing one leaves one ready item: the panel goes.
    w.Trigger("removeSelectedCommand");
    // Removing the selected row leaves one ready row, too few for the all-items panel.
    ASSERT_EQ(w.RowCount(), 1);
    EXPECT_FALSE(w.Shown("allItemsPanel"));

    w.Window().SelectNewest();
    w.Trigger("downloadSelectedCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Downloading>(); }));
    EXPECT_TRUE(w.Enabled("cancelSelectedCommand"));
    EXPECT_TRUE(w.Enabled("cancelAllCommand"));
    // A downloading row can be cancelled but not removed.
    EXPECT_FALSE(w.Enabled("removeSelectedCommand"));
    w.Trigger("cancelSelectedCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Cancelled>(); }));
    EXPECT_TRUE(w.Enabled("retrySelectedCommand"));
    EXPECT_TRUE(w.Enabled("clearFinishedCommand"));

    // The go file lets the retried download run to Done.
    Go("go");
    w.Trigger("retrySelectedCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Done>(); }, 30s));
    EXPECT_TRUE(w.Enabled("openSelectedCommand"));
    EXPECT_TRUE(w.Enabled("showSelectedCommand"));
    EXPECT_FALSE(w.Enabled("selectedAsAudioCommand"));
    // Clear Finished removes the one saved row, and the empty panel comes back.
    w.Trigger("clearFinishedCommand");
    EXPECT_EQ(w.RowCount(), 0);
    EXPECT_TRUE(w.Shown("emptyPanel"));

    // The saved link again: already saved, its row offers the other kind and another download.
    w.Model().Add("https://media.example/watch?v=def");
    // The link saved as video comes back marked as already saved. Switching it to audio makes it a
    // ready row; switching back marks it saved again. Download Again then clears the mark while
    // the row stays ready.
    const auto saved = [&] { return w.Model().Queue().Items().value(0); };
    ASSERT_TRUE(WaitUntil([&] { return saved().AlreadySaved; }));
    w.Window().SelectNewest();
    w.Trigger("selectedAsAudioCommand");
    EXPECT_EQ(saved().Mode, Vantrel::Mode::Audio);
    EXPECT_TRUE(saved().State.Is<Vantrel::ItemState::Ready>()) << "it was saved as video only";
    w.Trigger("selectedAsVideoCommand");
    ASSERT_TRUE(saved().AlreadySaved);
    w.Trigger("downloadAgainSelectedCommand");
    EXPECT_FALSE(saved().AlreadySaved);
    EXPECT_TRUE(saved().State.Is<Vantrel::ItemState::Ready>());
}

// In every state a row can be in, each Item menu entry is enabled exactly while the selected
// row offers its command (in its own menu, or by its mode toggles), and says what the row says.
TEST_F(MainWindowTest, TheItemMenuOffersWhatTheSelectedRowOffersInItsWords) {
    Scenario(ItemScenario("go"));
    WindowDriver& w = Ready();
    // The queue cannot be held in every state: rows of those states go into the window's list
    // beside one row from the queue, which keeps the list shown. What the entries run is seen
    // above, on rows of the queue.
    w.Model().Add(kLink);
    // One real queue row keeps the list shown. Its lookup must finish, so that the queue holds one
    // ready item.
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().ReadyItems().size() == 1; }));

    using State = Vantrel::ItemState;
    struct Case {
        const char* name;
        State state;
        bool listOnly = false;
        bool alreadySaved = false;
    };
    const QString file = fixture_.Folder("videos") + "/Clip.mp4";
    const Case cases[] = {
        {"looking up", State::LookingUp{}},
        {"ready", State::Ready{}},
        {"ready, a list alone", State::Ready{}, true},
        {"adding the list", State::AddingPlaylist{}},
        {"waiting", State::Waiting{}},
        {"held", State::Held{"The folder can't be reached."}},
        {"starting", State::Starting{}},
        {"downloading", State::Downloading{Vantrel::DownloadProgress{0.4, 1000, 500.0, 2.0}}},
        {"processing", State::Processing{}},
        {"saved", State::Done{file, std::nullopt}},
        {"already saved", State::Done{file, std::nullopt}, false, true},
        {"failed", State::Failed{"Video unavailable"}},
        {"cancelled", State::Cancelled{}},
    };
    // Starts from the queue's own items and appends one item per case. Each gets a fresh id, a URL
    // and title made from the case's name, and the case's state. Sync then feeds these rows to the
    // list directly, outside the queue.
    QList<Vantrel::QueueItem> items = w.Model().Queue().Items();
    for (const Case& c : cases) {
        Vantrel::QueueItem item;
        item.Id = QUuid::createUuid();
        item.Url = "https://media.example/watch?v=" + QString::fromUtf8(c.name);
        Vantrel::MediaSummary summary;
        summary.Title = QString::fromUtf8(c.name);
        summary.IsPlaylistOnly = c.listOnly;
        // A list-only link carries a playlist of 25 entries, as its Add All row needs.
        if (c.listOnly) summary.Playlist = Vantrel::PlaylistInfo{"Road trip", 25};
        item.Summary = summary;
        item.State = c.state;
        item.AlreadySaved = c.alreadySaved;
        items.append(item);
    }
    w.Window().RowList()->Sync(items, &w.Model());

    // Each entry, and where the row offers its command.
    const std::pair<const char*, const char*> entries[] = {
        {"downloadSelectedCommand", "rowMenuDownload"},   {"cancelSelectedCommand", "rowMenuCancel"},
        {"openSelectedCommand", "rowMenuOpen"},           {"showSelectedCommand", "rowMenuShowInFolder"},
        {"downloadAgainSelectedCommand", "rowMenuDownloadAgain"}, {"retrySelectedCommand", "rowMenuRetry"},
        {"removeSelectedCommand", "rowMenuRemove"},       {"selectedAsVideoCommand", "rowModeToggle"},
        {"selectedAsAudioCommand", "rowModeToggle"},
    };
    // Each row button, paired with the Item command whose text it must match.
    const std::pair<const char*, const char*> buttons[] = {
        {"rowDownload", "downloadSelectedCommand"}, {"rowCancel", "cancelSelectedCommand"},
        {"rowShowInFolder", "showSelectedCommand"}, {"rowDownloadAgain", "downloadAgainSelectedCommand"},
        {"rowRetry", "retrySelectedCommand"},       {"rowRemove", "removeSelectedCommand"},
    };
    QQuickWindow* window = w.Window().Window();
    // Row 0 is the real queue row, so row i shows cases[i - 1].
    for (int i = 1; i < w.RowCount(); ++i) {
        const Case& c = cases[i - 1];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w.Window().SelectRow(items[i].Id));
        QQuickItem* row = w.Row(i);
        ASSERT_NE(row, nullptr);
        QQuickItem* title = w.ItemIn(row, "rowTitle");
        ASSERT_EQ(title->property("text").toString(), QString::fromUtf8(c.name));
        // A frame is drawn first so that the row's position is current. The right-click then lands
        // on its title, 4 pixels below its top, and opens the row's menu.
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        ASSERT_TRUE(swapped.wait(30000));
        QTest::mouseClick(window, Qt::RightButton, {}, title->mapToScene(QPointF(title->width() / 2, 4)).toPoint());
        auto* menu = row->findChild<QObject*>("rowMenu");
        ASSERT_TRUE(menu && WaitUntil([&] { return menu->property("opened").toBool(); }));
        for (const auto& [entry, offer] : entries) {
            auto* offered = row->findChild<QQuickItem*>(offer);
            ASSERT_NE(offered, nullptr) << offer;
            // An entry counts as offered only when it is visible and has a height above zero.
            const bool shown = offered->isVisible() && offered->height() > 0;
            EXPECT_EQ(w.Enabled(entry), shown) << entry;
            // Only menu entries are compared by text; the mode toggle stands for two commands.
            if (QString(offer).startsWith("rowMenu")) {
                EXPECT_EQ(w.Object(entry)->property("text").toString(), offered->property("text").toString()) << entry;
            }
        }
        // The menu is closed before the buttons are read, so each row's check starts with no menu
        // open.
        QMetaObject::invokeMethod(menu, "close");
        ASSERT_TRUE(WaitUntil([&] { return !menu->property("visible").toBool(); }));
        // Its buttons say it in the same words.
        for (const auto& [button, entry] : buttons) {
            auto* item = row->findChild<QQuickItem*>(button);
            if (item && item->isVisible()) {
                EXPECT_EQ(item->property("text").toString(), w.Object(entry)->property("text").toString()) << button;
            }
        }
    }
}

// A command offered in several places is one action: its menu item and its buttons run it,
// are enabled with it, and the all-items pair is checked with it.
TEST_F(MainWindowTest, AMenuCommandAndItsButtonsShareOneAction) {
    Scenario(ItemScenario("go"));
    WindowDriver& w = Ready();
    w.Model().Add(kLink);
    w.Model().Add("https://media.example/watch?v=def");
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().ReadyItems().size() == 2; }));
    const std::pair<const char*, QStringList> commands[] = {
        {"pasteCommand", {"pasteButton", "pasteMoreButton"}},
        {"downloadAllCommand", {"downloadAllButton"}},
        {"clearAllCommand", {"clearAllButton"}},
        {"allVideoCommand", {"allVideoToggle"}},
        {"allAudioCommand", {"allAudioToggle"}},
    };
    for (const auto& [command, buttons] : commands) {
        SCOPED_TRACE(command);
        // Each menu entry's action object is the one its buttons must hold. Sharing it is what
        // makes them run, enable and check together.
        QObject* action = w.Object(command)->property("action").value<QObject*>();
        ASSERT_NE(action, nullptr);
        for (const QString& button : buttons) {
            QObject* item = w.Object(button);
            EXPECT_EQ(item->property("action").value<QObject*>(), action) << button.toStdString();
            EXPECT_EQ(item->property("enabled").toBool(), action->property("enabled").toBool()) << button.toStdString();
            EXPECT_EQ(item->property("checked").toBool(), action->property("checked").toBool()) << button.toStdString();
        }
    }
    EXPECT_TRUE(w.Item("allVideoToggle")->property("checked").toBool());
    w.Trigger("allAudioCommand");
    EXPECT_EQ(w.Model().Settings().Mode, Vantrel::Mode::Audio);
    EXPECT_TRUE(w.Item("allAudioToggle")->property("checked").toBool());
    EXPECT_FALSE(w.Item("allVideoToggle")->property("checked").toBool());
    // Once Download All has started every ready item, none is left ready and the command turns
    // off.
    w.Click("downloadAllButton");
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().ReadyItems().isEmpty(); }));
    EXPECT_FALSE(w.Enabled("downloadAllCommand"));
}

// ---- Layout ----

// Renders a frame, so that what changed since is laid out and drawn.
void Settle(QQuickWindow* window) {
    // The spy is made before the update is asked for, so the frame's signal cannot pass unseen.
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    EXPECT_TRUE(swapped.wait(30000));
}

// The item's own bounds in scene coordinates, before any clipping.
QRectF SceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

QRectF RectIn(const QQuickItem* item, const QQuickItem* scope) {
    return item->mapRectToItem(scope, QRectF(0, 0, item->width(), item->height()));
}

// The queue holds count items, each ready or saved.
bool Settled(const Vantrel::DownloadQueue& queue, qsizetype count) {
    // True only when there are exactly count items, each ready or done. A row still looking up or
    // downloading makes it false.
    return queue.Items().size() == count &&
           std::all_of(queue.Items().begin(), queue.Items().end(), [](const Vantrel::QueueItem& item) {
               return item.State.Is<Vantrel::ItemState::Ready>() || item.State.Is<Vantrel::ItemState::Done>();
           });
}

// The vertical scroll bar a list carries.
QQuickItem* ScrollBarOf(QQuickItem* list) {
    // Returns the first child item that is a Quick Controls scroll bar, or null when the list
    // carries none.
    for (QQuickItem* child : list->childItems())
        if (child->inherits("QQuickScrollBar")) return child;
    return nullptr;
}

// The list's commands keep their places while others hide, at the usual width and where the
// all-items panel takes a line of its own: the second click of a double-click on Download All
// never lands on Clear All.
TEST_F(MainWindowTest, TheListsCommandsKeepTheirPlacesWhenOthersHide) {
    Scenario(ItemScenario("go"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    auto& queue = w.Model().Queue();
    // One saved row, so that Clear All shows, and two ready ones, so that the all-items panel does.
    Go("go");
    w.Model().Add(kLink + "&n=saved");
    ASSERT_TRUE(WaitUntil([&] { return Settled(queue, 1); }));
    w.Model().Download(queue.Items()[0]);
    ASSERT_TRUE(WaitUntil([&] { return queue.Items()[0].State.Is<Vantrel::ItemState::Done>(); }));
    // The go file let the first item reach Done. Removing it keeps the downloads that Download All
    // starts below running instead of finishing.
    QFile::remove(QFileInfo(fixture_.Engine()).dir().filePath("go"));
    w.Model().Add(kLink + "&n=1");
    w.Model().Add(kLink + "&n=2");
    ASSERT_TRUE(WaitUntil([&] { return Settled(queue, 3); }));
    ASSERT_TRUE(w.Shown("downloadAllButton"));
    ASSERT_TRUE(w.Shown("clearAllButton"));

    // The usual size, and the smallest, where the all-items panel takes a line of its own.
    const QList<QSize> sizes{{540, 710}, {360, 420}};
    const QStringList names{"pasteMoreButton", "clearAllButton", "downloadAllButton"};
    const auto place = [&](QSize size) {
        window->resize(size);
        ASSERT_TRUE(WaitUntil([&] { return window->size() == size; }));
        Settle(window);
    };
    // The places of the three commands at each size while all of them show, keyed by width and
    // name.
    QMap<QString, QRectF> before;
    for (const QSize& size : sizes) {
        place(size);
        for (const QString& name : names) before[QString("%1 %2").arg(size.width()).arg(name)] = SceneRect(w.Item(name));
    }

    // A double-click on Download All: the first click starts both, the second meets no command.
    place(sizes[0]);
    // Both clicks land on the centre Download All had at the usual size.
    const QPoint at = before["540 downloadAllButton"].center().toPoint();
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    ASSERT_TRUE(WaitUntil([&] { return !w.Shown("downloadAllButton"); }));
    Settle(window);
    QTest::mouseClick(window, Qt::LeftButton, {}, at);
    // Still three items: the second click hit no Clear All that had moved into that spot.
    EXPECT_EQ(queue.Items().size(), 3) << "the second click cleared the list";
    ASSERT_TRUE(w.Shown("clearAllButton"));

    // At both sizes, Paste More and Clear All stay where they were when every command showed, and
    // neither now covers the place Download All had.
    for (const QSize& size : sizes) {
        SCOPED_TRACE(size.width());
        place(size);
        for (const QString& name : {QString("pasteMoreButton"), QString("clearAllButton")}) {
            EXPECT_EQ(SceneRect(w.Item(name)), before[QString("%1 %2").arg(size.width()).arg(name)]) << name.toStdString();
            EXPECT_FALSE(SceneRect(w.Item(name)).intersects(before[QString("%1 downloadAllButton").arg(size.width())]))
                << name.toStdString() << " lies where Download All was";
        }
    }
    // Cancels the two downloads Download All started, so no process outlives the test.
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
}

// A list longer than its view shows its scroll bar without a wheel turning, the rows keep
// clear of it, and the row at its foot that grows by its bar after Download stays whole in
// view, its Cancel included.
TEST_F(MainWindowTest, AFullListShowsItsScrollBarAndKeepsTheRowActedOnInView) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    auto& queue = w.Model().Queue();
    QQuickItem* list = w.Item("rowList");
    QQuickItem* bar = ScrollBarOf(list);
    ASSERT_NE(bar, nullptr);
    // The bar itself can stay visible while faded, so a handle opacity above 0.3 is what counts as
    // shown.
    const auto barShown = [&] {
        auto* handle = bar->property("contentItem").value<QQuickItem*>();
        return bar->isVisible() && handle && handle->opacity() > 0.3;
    };
    w.Model().Add(kLink + "&n=0");
    ASSERT_TRUE(WaitUntil([&] { return Settled(queue, 1); }));
    EXPECT_TRUE(WaitUntil([&] { return !barShown(); })) << "one row does not overflow";

    // Twelve rows overflow the list at the usual size, as the content-height check below confirms.
    const int count = 12;
    for (int i = 1; i < count; ++i) w.Model().Add(kLink + QString("&n=%1").arg(i));
    ASSERT_TRUE(WaitUntil([&] { return Settled(queue, count); }, 60s));
    Settle(window);
    ASSERT_GT(list->property("contentHeight").toDouble(), list->height());
    EXPECT_TRUE(barShown()) << "an overflowing list shows no sign of more";

    QQuickItem* row = w.Row(count - 1);
    ASSERT_NE(row, nullptr);
    Settle(window);
    // The rows stop at the scroll bar's left edge instead of running under it.
    EXPECT_LE(RectIn(row, list).right(), RectIn(bar, list).left()) << "the rows run under the scroll bar";
    const double before = row->height();
    w.Click(w.ItemIn(row, "rowDownload"));
    ASSERT_TRUE(WaitUntil([&] { return w.ItemIn(row, "rowProgress")->isVisible(); }));
    Settle(window);
    Settle(window);
    ASSERT_GT(row->height(), before);
    const auto inView = [&](QQuickItem* item) {
        const QRectF r = RectIn(item, list);
        // Half a pixel of slack on either side allows for fractional placement.
        return r.top() >= -0.5 && r.bottom() <= list->height() + 0.5;
    };
    EXPECT_TRUE(inView(row)) << "the row grew out of view";
    EXPECT_TRUE(inView(w.ItemIn(row, "rowCancel"))) << "Cancel went below the list's edge";
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
}

// ---- Palettes ----

// A colour drawn at an opacity over a ground.
QColor Over(const QColor& colour, double opacity, const QColor& ground) {
    // Ordinary alpha compositing. The colour's own alpha times the opacity gives a weight a, and
    // each channel is a of the colour plus 1 - a of the ground. For example, white at opacity 0.5
    // over black gives mid grey.
    const double a = colour.alphaF() * opacity;
    const auto mix = [a](double f, double g) { return a * f + (1 - a) * g; };
    return QColor::fromRgbF(mix(colour.redF(), ground.redF()), mix(colour.greenF(), ground.greenF()),
                            mix(colour.blueF(), ground.blueF()));
}

// The colour that covers most of a rectangle of the window's image: what lies under a text.
QColor Ground(const QImage& image, const QRectF& scene) {
    // The scene rectangle is scaled by the image's device pixel ratio and clipped to the image.
    // Each pixel is forced opaque before counting, so alpha never splits one colour in two. The
    // most frequent colour wins, and a tie goes to whichever the hash yields first. An empty
    // rectangle leaves best at 0, which reads as black.
    const QRect r = QRectF(scene.topLeft() * image.devicePixelRatio(), scene.size() * image.devicePixelRatio())
                        .toAlignedRect()
                        .intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) std::tie(best, most) = std::pair(it.key(), it.value());
    return QColor::fromRgb(best);
}

// Where an item shows: its scene rectangle cut by every clipping item above it; empty when
// it shows nowhere.
QRectF ShownRect(const QQuickItem* item) {
    // Each clipping ancestor cuts the rectangle further, so an item scrolled out of a clipping
    // list ends up empty.
    QRectF shown = SceneRect(item);
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem())
        if (up->clip()) shown = shown.intersected(SceneRect(up));
    return shown;
}

double Opacity(const QQuickItem* item) {
    double opacity = 1;
    for (; item; item = item->parentItem()) opacity *= item->opacity();
    return opacity;
}

// Every text shown under scope, enabled and drawn on the window's image, reads at 4.5:1
// against what lies under it (icon glyphs, graphics, at 3:1).
void ExpectReadableTexts(QQuickWindow* window, QQuickItem* scope, const char* where) {
    // One grab serves every text. The walk skips hidden or fully transparent items together with
    // all their children, and a text is measured only where it shows inside the window. The count
    // at the end makes a scope with no checked text fail rather than pass empty.
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    int checked = 0;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() == 0) return;
        const QString text = item->property("text").toString();
        const QRectF shown = ShownRect(item).intersected(QRectF(QPointF(0, 0), QSizeF(window->size())));
        if (item->inherits("QQuickText") && item->isEnabled() && !text.trimmed().isEmpty() && !shown.isEmpty()) {
            // An icon's glyph fills most of its box: its ground is what lies around it.
            const bool glyph = item->property("font").value<QFont>().family() == u"Material Icons";
            // For a glyph, the ground is read from a box 4 pixels wider on each side.
            const QColor ground = glyph ? Ground(image, shown.adjusted(-4, -4, 4, 4)) : Ground(image, shown);
            // A rich-text link is drawn in linkColor and other text in color. That colour is
            // composed over the ground at the item's drawn opacity before the contrast is
            // measured.
            const bool link = text.contains(QLatin1String("<a"));
            const QColor colour = item->property(link ? "linkColor" : "color").value<QColor>();
            const double contrast = Contrast(Over(colour, Opacity(item), ground), ground);
            EXPECT_GE(contrast, glyph ? 3.0 : 4.5)
                << where << ": \"" << text.left(40).toStdString() << "\" (" << item->objectName().toStdString() << ") in "
                << colour.name(QColor::HexArgb).toStdString() << " on " << ground.name().toStdString();
            ++checked;
        }
        for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(scope);
    EXPECT_GT(checked, 0) << where;
}

// A control's edge stands out at 3:1 from what lies around it.
void ExpectEdge(QQuickWindow* window, QQuickItem* item, const QColor& edge, const char* what) {
    // The ground is the most common colour in a box reaching 6 pixels beyond the item on every
    // side. The edge colour is composed over it at the item's drawn opacity.
    const QImage image = window->grabWindow();
    const QRectF around = SceneRect(item).adjusted(-6, -6, 6, 6);
    const QColor ground = Ground(image, around);
    EXPECT_GE(Contrast(Over(edge, Opacity(item), ground), ground), 3.0)
        << what << ": " << edge.name(QColor::HexArgb).toStdString() << " on " << ground.name().toStdString();
}

// An icon's image shows: some of its pixels stand out at 3:1 from the ground it lies on.
void ExpectIconShows(QQuickWindow* window, QQuickItem* icon, const QColor& ground, const char* what) {
    // Counts the icon's own pixels that reach 3:1 against the given ground. Four pixels are
    // enough, so a thin arrow or separator passes.
    const QImage image = window->grabWindow();
    const QRectF scene = SceneRect(icon);
    const QRect r = QRectF(scene.topLeft() * image.devicePixelRatio(), scene.size() * image.devicePixelRatio())
                        .toAlignedRect()
                        .intersected(image.rect());
    int standing = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) standing += Contrast(image.pixelColor(x, y), ground) >= 3.0;
    EXPECT_GE(standing, 4) << what << " hardly shows on " << ground.name().toStdString();
}

// A checked toggle's face stands out from its unchecked partner's at 3:1.
void ExpectCheckedShows(QQuickWindow* window, QQuickItem* checked, QQuickItem* unchecked, const char* what) {
    // Both toggles must be in the expected states first. Their faces are read 3 pixels inside
    // their edges, so borders don't count.
    ASSERT_TRUE(checked && unchecked) << what;
    ASSERT_TRUE(checked->property("checked").toBool() && !unchecked->property("checked").toBool()) << what;
    const QImage image = window->grabWindow();
    const QColor on = Ground(image, SceneRect(checked).adjusted(3, 3, -3, -3));
    const QColor off = Ground(image, SceneRect(unchecked).adjusted(3, 3, -3, -3));
    EXPECT_GE(Contrast(on, off), 3.0) << what << ": " << on.name().toStdString() << " beside " << off.name().toStdString();
}

// The item a popup draws in: the parent of its background.
QQuickItem* PopupItem(QObject* popup) {
    // The background's parent is the popup's visual item. The result is null for a null popup or
    // for one without a background.
    auto* background = popup ? popup->property("background").value<QQuickItem*>() : nullptr;
    return background ? background->parentItem() : nullptr;
}

// Returns the first open popup of that class among all the window's descendant objects, or null.
QObject* OpenPopupOfClass(QQuickWindow* window, const char* className) {
    for (QObject* object : window->findChildren<QObject*>())
        if (object->inherits(className) && object->property("opened").toBool()) return object;
    return nullptr;
}

// Every text reads at 4.5:1 and every edge of a control shows at 3:1 in both palettes: the
// rows, the settings, the folder picker; a modal dialog dims what lies behind it.
TEST_F(MainWindowTest, TextsAndEdgesStandOutInBothPalettes) {
    // The palette is saved here and restored at the end. The window is built under the light
    // palette, and each pass then sets light or dark.
    const QPalette original = QGuiApplication::palette();
    QGuiApplication::setPalette(ThemePalette(false));
    Scenario(ItemScenario("never"));
    const QString folders = fixture_.Folder("folders");
    // Three folders, so that the picker's list later shows three entries.
    for (const char* name : {"Clips", "Music", "Shows"}) QDir().mkpath(folders + "/" + name);
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    auto& queue = w.Model().Queue();
    // Five rows are added. The first is then set downloading, so its progress and Cancel are
    // drawn, and row 1 is selected.
    for (int i = 0; i < 5; ++i) w.Model().Add(kLink + QString("&n=%1").arg(i));
    ASSERT_TRUE(WaitUntil([&] { return Settled(queue, 5); }));
    w.Model().Download(queue.Items()[0]);
    ASSERT_TRUE(WaitUntil([&] { return queue.Items()[0].State.Is<Vantrel::ItemState::Downloading>(); }));
    w.Window().SetSelectedIndex(1);

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QGuiApplication::setPalette(ThemePalette(dark));
        // Waits for the window's colour to follow the palette before anything is measured.
        ASSERT_TRUE(WaitUntil([&] { return (window->color().lightness() < 128) == dark; }));
        // The smallest window: the list overflows and shows its scroll bar.
        window->resize(360, 420);
        ASSERT_TRUE(WaitUntil([&] { return window->size() == QSize(360, 420); }));
        Settle(window);
        ExpectReadableTexts(window, window->contentItem(), "main window");
        ExpectCheckedShows(window, w.Item("allVideoToggle"), w.Item("allAudioToggle"), "list's toggles");
        ExpectCheckedShows(window, w.ItemIn(w.Row(1), "rowVideo"), w.ItemIn(w.Row(1), "rowAudio"), "row's toggles");
        QQuickItem* bar = ScrollBarOf(w.Item("rowList"));
        ASSERT_NE(bar, nullptr);
        auto* handle = bar->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(handle, nullptr);
        ExpectEdge(window, handle, handle->property("color").value<QColor>(), "scroll bar");

        window->resize(540, 710);
        ASSERT_TRUE(WaitUntil([&] { return window->size() == QSize(540, 710); }));
        Settle(window);
        // A point at the left edge, halfway down, in device pixels to match the grabbed image.
        // With the dialog open, it must dim to at most 60% of its value.
        const QPoint beside = QPoint(4, window->height() / 2) * window->devicePixelRatio();
        const QColor behind = window->grabWindow().pixelColor(beside);
        w.Window().OnSettings();
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
        QQuickItem* settings = PopupItem(w.Object("settingsDialog"));
        ASSERT_NE(settings, nullptr);
        Settle(window);
        const QColor dimmed = window->grabWindow().pixelColor(beside);
        EXPECT_LE(dimmed.valueF(), behind.valueF() * 0.6)
            << "behind the dialog " << behind.name().toStdString() << " became " << dimmed.name().toStdString();
        ExpectReadableTexts(window, settings, "settings");
        auto* indicator = w.Item("bestQuality")->property("indicator").value<QQuickItem*>();
        ASSERT_NE(indicator, nullptr);
        ExpectEdge(window, indicator, indicator->property("border").value<QObject*>()->property("color").value<QColor>(),
                   "check box");

        // The picker in a folder with folders in it, its first one selected.
        w.Model().SetFolder(Vantrel::Mode::Video, folders);
        w.Click("chooseVideoFolder");
        QObject* picker = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (picker = OpenPopupOfClass(window, "QQuickFolderDialogImpl")) != nullptr; }));
        QQuickItem* pickerItem = PopupItem(picker);
        ASSERT_NE(pickerItem, nullptr);
        QQuickItem* list = nullptr;
        // The picker's file list is found by its class and by the ending of its object name.
        for (auto* found : picker->findChildren<QQuickItem*>())
            if (found->inherits("QQuickListView") && found->objectName().endsWith("DialogListView")) list = found;
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return list->property("count").toInt() == 3; }))
            << picker->property("currentFolder").toString().toStdString();
        // Selecting the first entry draws a highlighted row, whose text is then checked too.
        list->setProperty("currentIndex", 0);
        Settle(window);
        ExpectReadableTexts(window, pickerItem, "folder picker");
        // Its path: the Up arrow on its button, and the separators between the folders' names.
        QQuickItem* path = nullptr;
        // The path bar is the child that has both an upButton property and a separatorDelegate
        // property.
        for (auto* found : picker->findChildren<QQuickItem*>())
            if (found->property("upButton").isValid() && found->property("separatorDelegate").isValid()) path = found;
        ASSERT_NE(path, nullptr);
        auto* up = path->property("upButton").value<QQuickItem*>();
        ASSERT_TRUE(up && up->isVisible() && up->isEnabled());
        const QImage shown = window->grabWindow();
        ExpectIconShows(window, up->property("contentItem").value<QQuickItem*>(),
                        Ground(shown, SceneRect(up).adjusted(3, 3, -3, -3)), "the Up arrow");
        int separators = 0;
        for (auto* found : path->findChildren<QQuickItem*>())
            if (found->inherits("QQuickIconImage") && found->isVisible() && !up->isAncestorOf(found)) {
                ExpectIconShows(window, found, Ground(shown, SceneRect(found).adjusted(-4, -4, 4, 4)), "a separator");
                ++separators;
            }
        EXPECT_GE(separators, 2);
        // The picker and the settings are closed so that the next pass opens them under the other
        // palette.
        QMetaObject::invokeMethod(picker, "reject");
        QMetaObject::invokeMethod(w.Object("settingsDialog"), "close");
        ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
    }
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
    QGuiApplication::setPalette(original);
}

// The List menu's All as Video and All as Audio draw their check boxes and which one is
// checked, readable in both palettes; a click on either, the checked one too, leaves the one
// clicked checked.
TEST_F(MainWindowTest, CheckedMenuEntriesDrawTheirMarkInBothPalettes) {
    const QPalette original = QGuiApplication::palette();
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    w.Model().Add(kLink);
    ASSERT_TRUE(WaitUntil([&] { return w.Model().Queue().ReadyItems().size() == 1; }));
    QQuickItem* video = w.Item("allVideoCommand");
    QQuickItem* audio = w.Item("allAudioCommand");
    QObject* menu = video->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    // The pixels inside an entry's check box, clear of its edge, that stand out from the box.
    const auto mark = [&](QQuickItem* entry) {
        auto* box = entry->property("indicator").value<QQuickItem*>();
        if (!box || !box->isVisible()) return 0;
        const QImage image = window->grabWindow();
        const QRectF inside = SceneRect(box).adjusted(2, 2, -2, -2);
        const QColor ground = Ground(image, inside);
        const QRect r = QRectF(inside.topLeft() * image.devicePixelRatio(), inside.size() * image.devicePixelRatio())
                            .toAlignedRect();
        int standing = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) standing += Contrast(image.pixelColor(x, y), ground) >= 3.0;
        return standing;
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QGuiApplication::setPalette(ThemePalette(dark));
        ASSERT_TRUE(WaitUntil([&] { return (window->color().lightness() < 128) == dark; }));
        // The clicks go to video, audio, audio again, then video: one switch each way, plus a
        // click on the entry already checked.
        for (QQuickItem* clicked : {video, audio, audio, video}) {
            // The mode before the click decides which entry must show checked when the menu opens.
            const bool isVideo = w.Model().Settings().Mode == Vantrel::Mode::Video;
            QMetaObject::invokeMethod(menu, "open");
            ASSERT_TRUE(WaitUntil([&] { return menu->property("opened").toBool(); }));
            Settle(window);
            QQuickItem* checked = isVideo ? video : audio;
            QQuickItem* unchecked = isVideo ? audio : video;
            EXPECT_TRUE(checked->property("checked").toBool());
            EXPECT_FALSE(unchecked->property("checked").toBool());
            EXPECT_GT(mark(checked), 4) << checked->objectName().toStdString() << " draws no mark";
            EXPECT_EQ(mark(unchecked), 0) << unchecked->objectName().toStdString() << " draws a mark";
            // The boxes show, the empty one too.
            for (QQuickItem* entry : {video, audio}) {
                auto* box = entry->property("indicator").value<QQuickItem*>();
                ASSERT_NE(box, nullptr);
                ExpectEdge(window, box, box->property("border").value<QObject*>()->property("color").value<QColor>(),
                           "check box");
            }
            w.Click(clicked);
            ASSERT_TRUE(WaitUntil([&] { return !menu->property("visible").toBool(); }));
            EXPECT_EQ(w.Model().Settings().Mode, clicked == video ? Vantrel::Mode::Video : Vantrel::Mode::Audio);
            EXPECT_TRUE(clicked->property("checked").toBool()) << clicked->objectName().toStdString();
            EXPECT_TRUE(w.Item(clicked == video ? "allVideoToggle" : "allAudioToggle")->property("checked").toBool());
        }
    }
    QGuiApplication::setPalette(original);
}

// Quick Controls windows start from the style's light palette; the window must take the
// application's, at start and when the desktop switches theme.
TEST_F(MainWindowTest, TheWindowFollowsTheApplicationsLightOrDarkPalette) {
    const QPalette original = QGuiApplication::palette();
    // Dark is set before the window is made, so the first check is of the colours at start. The
    // later switch to light checks that the window follows.
    QGuiApplication::setPalette(ThemePalette(true));
    WindowDriver& w = Ready();
    QQuickItem* title = w.Item("emptyTitle");
    const auto lightness = [](const QVariant& color) { return color.value<QColor>().lightness(); };

    EXPECT_LT(w.Window().Window()->color().lightness(), 80);
    EXPECT_GT(lightness(title->property("color")), 180);

    QGuiApplication::setPalette(ThemePalette(false));
    EXPECT_TRUE(WaitUntil([&] { return w.Window().Window()->color().lightness() > 180; }));
    EXPECT_LT(lightness(title->property("color")), 80);
    QGuiApplication::setPalette(original);
}

// What a popup draws with: its ground, each shown text's colour and each shown button's face
// and label, in the order of its items.
QStringList DrawnColours(QObject* popup) {
    // Each entry is a labelled string, so a failed comparison names the item and the colour that
    // differ. The order follows the walk over the popup's items.
    QStringList drawn;
    const auto name = [](const QVariant& colour) { return colour.value<QColor>().name(QColor::HexArgb); };
    if (auto* ground = popup ? popup->property("background").value<QQuickItem*>() : nullptr)
        drawn << "ground " + name(ground->property("color"));
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible()) return;
        const QString text = item->property("text").toString();
        if (item->inherits("QQuickText")) drawn << "text \"" + text + "\" " + name(item->property("color"));
        if (item->inherits("QQuickAbstractButton")) {
            QObject* palette = item->property("palette").value<QObject*>();
            drawn << "button \"" + text + "\" " + name(palette->property("button")) + " " +
                         name(palette->property("buttonText"));
        }
        for (QQuickItem* child : item->childItems()) walk(child);
    };
    if (QQuickItem* face = PopupItem(popup)) walk(face);
    return drawn;
}

// A dialog open while the desktop switches between light and dark draws as the same dialog
// opened after the switch: its ground, its texts and its buttons all take the new palette.
TEST_F(MainWindowTest, OpenDialogsFollowASwitchBetweenLightAndDark) {
    const QPalette original = QGuiApplication::palette();
    Scenario(ItemScenario("never"));
    const QString folders = fixture_.Folder("folders");
    QDir().mkpath(folders + "/Clips");
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    w.Model().SetFolder(Vantrel::Mode::Video, folders);
    // A download runs, so that closing asks its question.
    auto& queue = w.Model().Queue();
    // A running download makes closing ask its question, one of the dialogs checked below.
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));

    // Returns null when the popup never opens; the ASSERT_NE after each open catches that.
    const auto opened = [&](const char* name) -> QObject* {
        if (!WaitUntil([&] { return w.PopupOpened(name); })) return nullptr;
        return w.Object(name);
    };
    const auto openPicker = [&]() -> QObject* {
        if (!opened("settingsDialog")) return nullptr;
        QMetaObject::invokeMethod(w.Item("chooseVideoFolder"), "clicked");
        QObject* picker = nullptr;
        WaitUntil([&] { return (picker = OpenPopupOfClass(window, "QQuickFolderDialogImpl")) != nullptr; });
        return picker;
    };
    const auto closeSettings = [&] {
        QMetaObject::invokeMethod(w.Object("settingsDialog"), "close");
        EXPECT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
        // Flushes deferred deletes so the closed dialog is gone before the next one is made.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    const auto closed = [&](const char* name) {
        EXPECT_TRUE(WaitUntil([&] { return !w.PopupShown(name); }));
        // The closed dialog goes before the next one is looked for.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    struct Case {
        const char* name;
        std::function<QObject*()> open;
        std::function<void(QObject*)> close;
    };
    const Case cases[] = {
        {"settings", [&] { w.Window().OnSettings(); return opened("settingsDialog"); },
         [&](QObject*) { closeSettings(); }},
        {"folder picker", [&] { w.Window().OnSettings(); return openPicker(); },
         [&](QObject* picker) {
             QMetaObject::invokeMethod(picker, "reject");
             EXPECT_TRUE(WaitUntil([&] { return !picker->property("visible").toBool(); }));
             closeSettings();
         }},
        {"about", [&] { w.Trigger("aboutCommand"); return opened("aboutDialog"); },
         [&](QObject* about) { QMetaObject::invokeMethod(about, "close"); closed("aboutDialog"); }},
        {"check for updates",
         [&]() -> QObject* {
             w.Trigger("checkForUpdatesCommand");
             // The check is waited out so the dialog shows its result, not the changing checking
             // view.
             if (!WaitUntil([&] { return !w.Window().Updates()->Checking(); })) return nullptr;
             return opened("checkForUpdatesDialog");
         },
         [&](QObject* check) { QMetaObject::invokeMethod(check, "close"); closed("checkForUpdatesDialog"); }},
        {"closing question", [&] { EXPECT_FALSE(w.RequestClose()); return opened("closeQuestion"); },
         [&](QObject* question) { QMetaObject::invokeMethod(question, "close"); closed("closeQuestion"); }},
    };
    const auto switchTo = [&](bool dark) {
        QGuiApplication::setPalette(ThemePalette(dark));
        EXPECT_TRUE(WaitUntil([&] { return (window->color().lightness() < 128) == dark; }));
        Settle(window);
    };
    // For each dialog and each direction: open under one palette and record it, switch and record
    // again, then close, reopen under the new palette and record once more. The switched record
    // must equal the fresh one. The fresh one must differ from the first and hold more than two
    // entries, so an empty record cannot pass.
    for (const Case& c : cases)
        for (const bool dark : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (dark ? ", dark to light" : ", light to dark"));
            switchTo(dark);
            QObject* popup = c.open();
            ASSERT_NE(popup, nullptr);
            Settle(window);
            const QStringList before = DrawnColours(popup);
            switchTo(!dark);
            const QStringList switched = DrawnColours(popup);
            c.close(popup);
            popup = c.open();
            ASSERT_NE(popup, nullptr);
            Settle(window);
            const QStringList fresh = DrawnColours(popup);
            c.close(popup);
            EXPECT_GT(fresh.size(), 2);
            EXPECT_NE(fresh, before) << "the palettes draw the dialog alike";
            EXPECT_EQ(switched, fresh);
        }

    // A menu, made with the window, opens after a switch with every item in the window's colours.
    QObject* menu = w.Object("pasteCommand")->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    // The eight colour roles of an item's active palette, by name, for comparison with the
    // window's.
    const auto activeColours = [](QObject* item) {
        QStringList colours;
        QObject* active = item->property("palette").value<QObject*>()->property("active").value<QObject*>();
        for (const char* role : {"window", "windowText", "base", "text", "button", "buttonText", "highlight", "highlightedText"})
            colours << QString(role) + " " + active->property(role).value<QColor>().name();
        return colours;
    };
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "menu, in dark" : "menu, in light");
        switchTo(dark);
        QMetaObject::invokeMethod(menu, "open");
        ASSERT_TRUE(WaitUntil([&] { return menu->property("opened").toBool(); }));
        const QStringList expected = activeColours(window);
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (!item->isVisible()) return;
            EXPECT_EQ(activeColours(item), expected) << item->metaObject()->className();
            for (QQuickItem* child : item->childItems()) walk(child);
        };
        walk(PopupItem(menu));
        QMetaObject::invokeMethod(menu, "close");
        ASSERT_TRUE(WaitUntil([&] { return !menu->property("visible").toBool(); }));
    }
    QGuiApplication::setPalette(original);
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
}

TEST_F(MainWindowTest, TheTickerScrollsOnlyWhileTheListIsEmpty) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    // The greeting is 534 characters: two identical halves of 267, with ten spaces at each end.
    // The text can therefore jump back by half its width and show the same thing.
    EXPECT_EQ(MainWindow::Greeting().size(), 534);
    EXPECT_EQ(MainWindow::Greeting().left(267), MainWindow::Greeting().mid(267));
    EXPECT_TRUE(MainWindow::Greeting().startsWith(QString(10, ' ')));
    EXPECT_TRUE(MainWindow::Greeting().endsWith(QString(10, ' ')));

    QQuickItem* text = w.Item("tickerText");
    ASSERT_TRUE(w.Window().TickerRunning());
    const double first = text->x();
    // The text moves left, and its x stays between 0 and minus half its width, with one pixel of
    // slack.
    ASSERT_TRUE(WaitUntil([&] { return text->x() < first - 5; }));
    EXPECT_LE(text->x(), 0);
    EXPECT_GT(text->x(), -text->width() / 2 - 1) << "it jumps back by half its width";

    // Adding a row stops the ticker, and its x holds still through 200 ms.
    w.Model().Add(kLink);
    EXPECT_FALSE(w.Window().TickerRunning());
    const double stopped = text->x();
    Vantrel::Testing::Spin(200ms);
    EXPECT_EQ(text->x(), stopped);
}

// A window nobody sees draws no frames for the ticker; it scrolls on once it shows again.
TEST_F(MainWindowTest, TheTickerRestsWhileTheWindowCannotBeSeen) {
    struct Case {
        const char* Name;
        void (*Hide)(QWindow*);
        void (*Show)(QWindow*);
    };
    const Case cases[] = {
        {"minimised", [](QWindow* window) { window->showMinimized(); }, [](QWindow* window) { window->showNormal(); }},
        {"hidden", [](QWindow* window) { window->hide(); }, [](QWindow* window) { window->show(); }},
    };
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    QQuickItem* text = w.Item("tickerText");
    QObject* animation = w.Object("tickerAnimation");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(w.Window().TickerRunning());
        ASSERT_TRUE(animation->property("running").toBool());

        c.Hide(window);
        ASSERT_TRUE(WaitUntil([&] { return !w.Window().TickerRunning(); }));
        EXPECT_FALSE(animation->property("running").toBool());
        // Spied once the window is hidden: no shift may be emitted while the window cannot be
        // seen.
        QSignalSpy moved(&w.Window(), &MainWindow::TickerShiftChanged);
        const double resting = text->x();
        Vantrel::Testing::Spin(300ms);
        EXPECT_EQ(moved.count(), 0);
        EXPECT_EQ(text->x(), resting);

        c.Show(window);
        ASSERT_TRUE(WaitUntil([&] { return w.Window().TickerRunning(); }));
        EXPECT_TRUE(animation->property("running").toBool());
        EXPECT_TRUE(WaitUntil([&] { return moved.count() > 0 && text->x() != resting; })) << "it scrolls again";
    }
}

// A later start on the same data folder brings the window back from wherever it was left.
TEST_F(MainWindowTest, BroughtForwardTheWindowShowsInTheStateItHadAndIsActive) {
    struct Case {
        const char* Name;
        void (*Leave)(QWindow*);
        Qt::WindowStates Shown;
    };
    const Case cases[] = {
        {"minimised", [](QWindow* window) { window->showMinimized(); }, Qt::WindowNoState},
        {"minimised while maximised",
         [](QWindow* window) { window->setWindowStates(Qt::WindowMaximized | Qt::WindowMinimized); },
         Qt::WindowMaximized},
        {"hidden", [](QWindow* window) { window->hide(); }, Qt::WindowNoState},
    };
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a normal window, so its Leave makes the only state change.
        window->showNormal();
        const auto seen = [&] {
            return window->visibility() != QWindow::Hidden && window->visibility() != QWindow::Minimized;
        };
        c.Leave(window);
        ASSERT_TRUE(WaitUntil([&] { return !seen(); }));

        w.Window().BringForward();
        EXPECT_TRUE(WaitUntil([&] { return seen() && window->isExposed() && window->isActive(); }));
        // A window minimised from maximised comes back maximised; the others come back with no
        // state.
        EXPECT_EQ(window->windowStates(), c.Shown);
    }
}

TEST_F(MainWindowTest, ARowGoesFromLookingUpToSavedAsTheWindowShowsIt) {
    // The lookup run waits for a "looked" file, so the row stays in Looking up until the test
    // writes it.
    Scenario({{"runs", QJsonArray{Scripted("--flat-playlist", {WaitFor("looked")})}}});
    WindowDriver& w = Ready();
    w.Model().Add(kLink);
    QQuickItem* row = w.Row(0);
    ASSERT_NE(row, nullptr);
    const auto text = [&](const char* name) { return w.ItemIn(row, name)->property("text").toString(); };
    const auto shown = [&](const char* name) { return w.ItemIn(row, name)->isVisible(); };
    EXPECT_EQ(text("rowStatus"), "Looking up…");
    EXPECT_TRUE(shown("rowCancel"));
    EXPECT_FALSE(shown("rowDownload"));

    // The item scenario is written before the lookup is released.
    Scenario(ItemScenario("go"));
    Go("looked");
    ASSERT_TRUE(WaitUntil([&] { return shown("rowDownload"); }, 30s));
    EXPECT_EQ(text("rowTitle"), "Clip");
    // The size and the duration come from the scripted engine's answer: 3.0 MB and 3:45.
    EXPECT_EQ(text("rowStatus"), "3.0 MB · 3:45");
    EXPECT_FALSE(shown("rowProgress"));

    w.Click(w.ItemIn(row, "rowDownload"));
    ASSERT_TRUE(WaitUntil([&] { return shown("rowProgress"); }, 30s));
    const auto progress = [&]() -> std::optional<Vantrel::DownloadProgress> {
        const auto* downloading = w.Model().Queue().Items()[0].State.As<Vantrel::ItemState::Downloading>();
        return downloading ? std::optional(downloading->Progress) : std::nullopt;
    };
    // The row's status must equal Formatting::Progress of the progress the queue holds at that
    // moment, with a determinate bar near one third.
    ASSERT_TRUE(WaitUntil([&] { return progress() && text("rowStatus") == Formatting::Progress(*progress()); }, 30s));
    EXPECT_FALSE(text("rowStatus").isEmpty());
    EXPECT_NEAR(w.ItemIn(row, "rowProgress")->property("value").toDouble(), 100.0 / 3, 0.5);
    EXPECT_FALSE(w.ItemIn(row, "rowProgress")->property("indeterminate").toBool());
    EXPECT_TRUE(shown("rowCancel"));

    // The go file lets the download finish. The saved row then names its folder, offers Show in
    // Folder, and drops its bar and Cancel.
    Go("go");
    ASSERT_TRUE(WaitUntil([&] { return shown("rowSavedMark"); }, 30s));
    EXPECT_EQ(text("rowStatus"), "Saved to videos · 3.0 MB · 3:45");
    EXPECT_TRUE(shown("rowShowInFolder"));
    EXPECT_FALSE(shown("rowProgress"));
    EXPECT_FALSE(shown("rowCancel"));
    const auto* done = w.Model().Queue().Items()[0].State.As<Vantrel::ItemState::Done>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(QFileInfo(done->File).absolutePath(), fixture_.Folder("videos"));
    EXPECT_TRUE(QFile::exists(done->File));
    w.Click(w.ItemIn(row, "rowTitle"));
    EXPECT_EQ(w.Window().SelectedIndex(), 0);
    // The click on the title selected the row, so Open and Show are on, and the status line shows
    // the window's status text.
    EXPECT_TRUE(w.Enabled("openSelectedCommand"));
    EXPECT_TRUE(w.Enabled("showSelectedCommand"));
    EXPECT_EQ(w.Text("statusLine"), w.Window().StatusText());
}

TEST_F(MainWindowTest, APlaylistOnlyLinkOffersToAddAllOfItAndSaysWhenAllOfItIsListed) {
    QJsonArray entries;
    for (int i = 1; i <= 25; ++i)
        entries.append(Out(QString(R"(TRVITEM|60|"https://media.example/watch?v=%1"|NA|25|"Road trip"|"Part %1")").arg(i)));
    Scenario({{"runs", QJsonArray{
                           Scripted("--flat-playlist", entries),
                           Scripted("--playlist-items", {Out(R"({"_type": "playlist", "id": "PL1", "title": "Road trip"})")}),
                       }}});
    WindowDriver& w = Ready();
    w.Model().Add("https://media.example/playlist?list=PL1");
    QQuickItem* row = w.Row(0);
    ASSERT_NE(row, nullptr);
    // Made only once it shows.
    ASSERT_TRUE(WaitUntil([&] {
        auto* addAll = row->findChild<QQuickItem*>("rowAddAll");
        return addAll && addAll->isVisible();
    }, 30s));
    EXPECT_EQ(w.ItemIn(row, "rowAddAll")->property("text").toString(), "Add All 25");
    EXPECT_EQ(w.ItemIn(row, "rowStatus")->property("text").toString(), "A list of 25");
    EXPECT_FALSE(w.ItemIn(row, "rowDownload")->isVisible());
    w.Window().SelectNewest();
    EXPECT_FALSE(w.Enabled("downloadSelectedCommand")) << "a list alone cannot be downloaded";

    w.Click(w.ItemIn(row, "rowAddAll"));
    // Add All replaces the list's row with its 25 items, so the count is 25, not 26.
    ASSERT_TRUE(WaitUntil([&] { return w.RowCount() == 25; }, 30s));
    EXPECT_EQ(w.Text("inputProblem"), "");

    // The list once more, when all of it is listed: Add All adds nothing, says so and selects
    // the first of its items, as a paste of a listed link selects its row.
    w.Model().Add("https://media.example/playlist?list=PL1");
    // Adding the list again makes a 26th row. Its Add All finds every item already listed; it
    // removes that row, says so, and selects and scrolls to the first item.
    ASSERT_EQ(w.RowCount(), 26);
    w.Window().SelectNewest();
    row = w.Row(25);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        auto* addAll = row->findChild<QQuickItem*>("rowAddAll");
        return addAll && addAll->isVisible();
    }, 30s));
    QSignalSpy scrolled(&w.Window(), &MainWindow::scrollRequested);
    w.Click(w.ItemIn(row, "rowAddAll"));
    ASSERT_TRUE(WaitUntil([&] { return w.RowCount() == 25; }, 30s));
    EXPECT_EQ(w.Text("inputProblem"), "Everything in that playlist is in the list already.");
    EXPECT_TRUE(w.Shown("inputProblem"));
    // The selection goes to row 0, and a scroll to row 0 is requested.
    EXPECT_EQ(w.Window().SelectedIndex(), 0);
    ASSERT_FALSE(scrolled.isEmpty());
    EXPECT_EQ(scrolled.last().at(0).toInt(), 0);
    // The first row is still the list's first item.
    EXPECT_EQ(w.Model().Queue().Items()[0].Url, "https://media.example/watch?v=1");
}

TEST_F(MainWindowTest, CtrlCommaOpensTheSettingsAndClosingThemDropsTheController) {
    WindowDriver& w = Ready();
    // Twice: the second dialog is made over its own controller, never the first one's.
    for (int round = 0; round < 2; ++round) {
        QTest::keyClick(w.Window().Window(), Qt::Key_Comma, Qt::ControlModifier);
        ASSERT_NE(w.Window().SettingsDialog(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
        w.Window().OnSettings();  // a second request while it is open opens nothing more
        QSignalSpy changed(&w.Window(), &MainWindow::SettingsDialogChanged);
        // Escape closes the dialog. That emits SettingsDialogChanged exactly once and leaves the
        // loader empty. Deferred deletes are then flushed so the next round makes a new dialog.
        QTest::keyClick(w.Window().Window(), Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(w.Object("settingsLoader")->property("item").value<QObject*>(), nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// No shortcut opens a dialog over another one: while a dialog is open, Ctrl+comma opens no
// settings. Every shortcut of the window is the window's own, which Quick Controls holds back
// while a dialog is open; Ctrl+Q, which can ask the closing question, is not bound offscreen.
TEST_F(MainWindowTest, NoShortcutOpensADialogOverAnother) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    auto& queue = w.Model().Queue();
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));

    const std::pair<const char*, std::function<void()>> dialogs[] = {
        {"aboutDialog", [&] { w.Trigger("aboutCommand"); }},
        {"checkForUpdatesDialog", [&] { w.Trigger("checkForUpdatesCommand"); }},
        {"closeQuestion", [&] { EXPECT_FALSE(w.RequestClose()); }},
    };
    for (const auto& [name, open] : dialogs) {
        SCOPED_TRACE(name);
        open();
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened(name); }));
        // Ctrl+comma with a dialog open: no settings dialog appears, and the open dialog stays.
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QCoreApplication::processEvents();
        EXPECT_EQ(w.Window().SettingsDialog(), nullptr);
        EXPECT_TRUE(w.PopupOpened(name));
        QMetaObject::invokeMethod(w.Object(name), "close");
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown(name); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // If a settings dialog opened anyway, it is closed so the next case starts clean.
        if (w.Window().SettingsDialog()) {
            QMetaObject::invokeMethod(w.Object("settingsDialog"), "close");
            ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // With no dialog open, the same shortcut does open the settings.
    QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_NE(w.Window().SettingsDialog(), nullptr) << "with no dialog open";

    // Every shortcut object under the window has window context, and there are at least three of
    // them.
    int shortcuts = 0;
    for (QObject* shortcut : window->findChildren<QObject*>())
        if (shortcut->inherits("QQuickShortcut")) {
            EXPECT_EQ(shortcut->property("context").toInt(), Qt::WindowShortcut) << shortcut->property("sequence").toString().toStdString();
            ++shortcuts;
        }
    EXPECT_GE(shortcuts, 3);
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
}

// The settings close as the other dialogs do, by their Close or Escape: a click, or two quick
// ones, beside them or on the menu bar closes nothing and opens no menu.
TEST_F(MainWindowTest, TheSettingsCloseOnlyByTheirButtonOrEscape) {
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
    QQuickItem* menuBar = w.Item("menuBar");
    // One point is inside the menu bar, 20 pixels into it; the other is beside the dialog, near
    // the window's left edge. Each point gets a click and then a double-click.
    const QPoint fileMenu = menuBar->mapToScene(QPointF(20, menuBar->height() / 2)).toPoint();
    const QPoint beside(6, window->height() / 2);
    for (const QPoint& at : {fileMenu, beside}) {
        QTest::mouseClick(window, Qt::LeftButton, {}, at);
        QTest::mouseDClick(window, Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.PopupOpened("settingsDialog")) << at.x() << "," << at.y();
        EXPECT_EQ(OpenPopupOfClass(window, "QQuickMenu"), nullptr) << "a menu opened behind the settings";
    }
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
    w.Click(w.Item("settingsCloseButton"));
    ASSERT_TRUE(WaitUntil([&] { return w.Window().SettingsDialog() == nullptr; }));
}

// While any dialog is open the window behind it takes no drop, as it takes no shortcut: a drag
// is refused, and a drop that comes anyway adds nothing. Closing the window asks its question
// only once the dialog open is closed, as by its Close or Escape: one dialog at a time.
TEST_F(MainWindowTest, WhileADialogIsOpenNoDropIsTakenAndClosingClosesItBeforeAsking) {
    Scenario(ItemScenario("never"));
    const QString folders = fixture_.Folder("folders");
    QDir().mkpath(folders + "/Clips");
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    UpdateController& updates = *w.Window().Updates();
    auto& queue = w.Model().Queue();
    w.Model().SetFolder(Vantrel::Mode::Video, folders);
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));

    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<bool()> isOpen;
    };
    const auto picker = [&] { return OpenPopupOfClass(window, "QQuickFolderDialogImpl"); };
    // The two settings cases differ: the second also opens the folder picker over the settings.
    const Case cases[] = {
        {"settingsDialog", [&] { w.Window().OnSettings(); }, [&] { return w.Window().SettingsDialog() != nullptr; }},
        {"settingsDialog",
         [&] {
             w.Window().OnSettings();
             ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
             w.Click("chooseVideoFolder");
             ASSERT_TRUE(WaitUntil([&] { return picker() != nullptr; }));
         },
         [&] { return w.Window().SettingsDialog() != nullptr; }},
        {"aboutDialog", [&] { w.Trigger("aboutCommand"); }, [&] { return updates.AboutOpen(); }},
        // Its result in, so that none comes after the question.
        {"checkForUpdatesDialog",
         [&] {
             w.Trigger("checkForUpdatesCommand");
             ASSERT_TRUE(WaitUntil([&] { return !updates.Checking(); }));
         },
         [&] { return updates.CheckDialogOpen(); }},
        {"restartQuestion", [&] { updates.OnRestartToUpdate(); }, [&] { return updates.RestartQuestionOpen(); }},
    };
    QMimeData link;
    link.setText("https://media.example/dropped");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened(c.name); }));
        EXPECT_FALSE(w.DragEnter(link));
        EXPECT_FALSE(w.Shown("dropOverlay"));
        // A raw drop event is sent straight to the window, with no drag enter before it. It must
        // still be refused and add no row.
        QDropEvent drop(QPointF(100, 100), Qt::CopyAction | Qt::LinkAction, &link, Qt::LeftButton, {});
        QCoreApplication::sendEvent(window, &drop);
        EXPECT_FALSE(drop.isAccepted());
        EXPECT_EQ(queue.Items().size(), 1) << "a row was added behind the dialog";

        // Asking to close while a dialog is open closes that dialog, the picker included, and then
        // opens the question.
        EXPECT_FALSE(w.RequestClose());
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("closeQuestion"); }));
        EXPECT_FALSE(c.isOpen()) << "the question opened over it";
        // The closed dialog goes when the loop next runs.
        EXPECT_TRUE(WaitUntil([&] { return !w.PopupShown(c.name) && picker() == nullptr; }));
        // Escape dismisses the question, and the download keeps running.
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("closeQuestion"); }));
        EXPECT_TRUE(queue.Items()[0].State.Is<Vantrel::ItemState::Downloading>());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // With no dialog open, the drop is taken.
    w.Drop(link);
    EXPECT_EQ(queue.Items().size(), 2);
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
}

// The window makes its dialogs only while open; made so, they still sit on the window's
// overlay at their own size.
TEST_F(MainWindowTest, TheHelpDialogsOpenInsideTheWindowAtTheirOwnSize) {
    WindowDriver& w = Ready();
    for (const auto& [command, name] : {std::pair{"checkForUpdatesCommand", "checkForUpdatesDialog"},
                                        std::pair{"aboutCommand", "aboutDialog"}}) {
        SCOPED_TRACE(name);
        w.Trigger(command);
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened(name); }));
        QObject* dialog = w.Object(name);
        const double width = dialog->property("width").toDouble();
        const double x = dialog->property("x").toDouble();
        // The dialog keeps its own size, at least 300 wide and over 60 high, and lies within the
        // window's width.
        EXPECT_GE(width, 300);
        EXPECT_GT(dialog->property("height").toDouble(), 60);
        EXPECT_GE(x, 0);
        EXPECT_LE(x + width, w.Window().Window()->width());
        QMetaObject::invokeMethod(dialog, "close");
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown(name); }));
    }
}

// Enter and keypad Enter press the focused button of a dialog, as Space does; outside the
// dialogs they press nothing (the list has no Enter command).
TEST_F(MainWindowTest, EnterPressesTheFocusedButtonOfADialogAsSpaceDoes) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    struct Key {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Key keys[] = {
        {"Space", Qt::Key_Space, {}},
        {"Return", Qt::Key_Return, {}},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
    };
    // PATH is saved first. Each key press on the link runs with PATH emptied, so the page can't
    // open and the problem bar shows instead.
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qunsetenv("BROWSER");
    for (const Key& k : keys) {
        SCOPED_TRACE(k.name);
        w.Trigger("aboutCommand");
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("aboutDialog"); }));
        // The focused button is pressed, not the dialog's highlighted one: the link says
        // where the page is, as nothing here opens pages.
        w.Item("aboutLink")->forceActiveFocus(Qt::TabFocusReason);
        qputenv("PATH", empty.path().toUtf8());
        QTest::keyClick(window, k.key, k.modifiers);
        qputenv("PATH", path);
        EXPECT_TRUE(w.Shown("shellProblemBar"));
        EXPECT_TRUE(w.PopupShown("aboutDialog"));
        // Then the OK button is focused, and the same key closes the dialog.
        w.Item("aboutOkButton")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(window, k.key, k.modifiers);
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("aboutDialog"); }));
        EXPECT_FALSE(w.Window().Updates()->AboutOpen());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The bar is closed so that the next key's check starts without it.
        w.Click("closeShellProblemButton");
    }

    // A row selected in the list, and a button of the window focused: Enter does nothing.
    QGuiApplication::clipboard()->setText(kLink);
    w.Click("pasteButton");
    ASSERT_TRUE(WaitUntil([&] { return w.RowCount() == 1; }));
    // The clipboard now holds another link, so an Enter that pasted would show up as a second row.
    QGuiApplication::clipboard()->setText("https://media.example/watch?v=def");
    // Space is skipped here because it would press the focused Paste More button.
    for (const char* name : {"rowList", "pasteMoreButton"}) {
        w.Item(name)->forceActiveFocus(Qt::TabFocusReason);
        for (const Key& k : keys)
            if (k.key != Qt::Key_Space) QTest::keyClick(window, k.key, k.modifiers);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(w.RowCount(), 1);
    EXPECT_EQ(w.Window().SelectedIndex(), 0);
    EXPECT_FALSE(w.Shown("shellProblemBar"));
}

// Each dialog opens with its default button focused, so that Enter and keypad Enter press it
// at once: OK closes the about box and the check's result, Keep Downloading the questions and
// Close the settings.
TEST_F(MainWindowTest, EachDialogOpensWithItsDefaultButtonFocused) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    UpdateController& updates = *w.Window().Updates();
    auto& queue = w.Model().Queue();
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));

    struct Case {
        const char* name;
        const char* button;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"aboutDialog", "aboutOkButton", [&] { w.Trigger("aboutCommand"); }},
        {"checkForUpdatesDialog", "checkOkButton", [&] { w.Trigger("checkForUpdatesCommand"); }},
        {"closeQuestion", "keepDownloadingButton", [&] { EXPECT_FALSE(w.RequestClose()); }},
        {"restartQuestion", "keepDownloadingRestartButton", [&] { updates.OnRestartToUpdate(); }},
        {"settingsDialog", "settingsCloseButton", [&] { w.Window().OnSettings(); }},
    };
    // Each dialog is opened twice: once closed by Return and once by keypad Enter.
    for (const Case& c : cases)
        for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers{}},
                                             std::pair{Qt::Key_Enter, Qt::KeyboardModifiers{Qt::KeypadModifier}}}) {
            SCOPED_TRACE(std::string(c.name) + (key == Qt::Key_Enter ? ", keypad Enter" : ", Return"));
            c.open();
            ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened(c.name); }));
            // The default button has focus as soon as the dialog opens.
            EXPECT_TRUE(w.Item(c.button)->hasActiveFocus());
            QTest::keyClick(window, key, modifiers);
            // The key closes the dialog without leaving any dialog flag set, and the download
            // keeps running.
            ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown(c.name); }));
            EXPECT_FALSE(updates.AboutOpen() || updates.CheckDialogOpen() || updates.RestartQuestionOpen() ||
                         w.Window().CloseQuestionOpen() || w.Window().SettingsDialog());
            EXPECT_TRUE(queue.Items()[0].State.Is<Vantrel::ItemState::Downloading>());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }));
}

// A check for updates on a slow line shows that it runs, and the command waits for it.
TEST_F(MainWindowTest, ACheckForUpdatesShowsThatItRunsAndHoldsTheCommand) {
    WindowDriver& w = Ready();
    auto feed = std::make_shared<FeedDouble>();
    // The feed holds its answer until Answer is called, so the check stays running.
    feed->Hold();
    w.Window().Updates()->SetUpdater(FeedDouble::Updater(feed, fixture_.Folder("install")));

    w.Trigger("checkForUpdatesCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("checkForUpdatesDialog"); }));
    EXPECT_EQ(w.Text("checkMessage"), "Checking for updates…");
    EXPECT_TRUE(w.Shown("checkingIndicator"));
    EXPECT_FALSE(w.Shown("restartNowButton"));
    // While the check runs the command is off, so a second check can't start.
    EXPECT_FALSE(w.Enabled("checkForUpdatesCommand"));

    feed->Answer();
    const QString upToDate = "Tarvio " + AppModel::Version() + " is up to date.";
    ASSERT_TRUE(WaitUntil([&] { return w.Text("checkMessage") == upToDate; }));
    EXPECT_FALSE(w.Shown("checkingIndicator"));
    EXPECT_TRUE(w.Enabled("checkForUpdatesCommand"));
    QMetaObject::invokeMethod(w.Object("checkForUpdatesDialog"), "close");
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("checkForUpdatesDialog"); }));
}

// One dialog at a time: a check whose "Checking…" was closed finishes while another dialog is
// open; its result waits for that one to close, and once the window closes it is not shown.
TEST_F(MainWindowTest, AChecksResultWaitsForTheDialogOpenAndNotForAWindowThatCloses) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    QQuickWindow* window = w.Window().Window();
    UpdateController& updates = *w.Window().Updates();
    auto feed = std::make_shared<FeedDouble>();
    updates.SetUpdater(FeedDouble::Updater(feed, fixture_.Folder("install")));
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));
    const QString upToDate = "Tarvio " + AppModel::Version() + " is up to date.";

    // The check runs on behind the dialog that open() opens; its result comes in there.
    const auto checkBehind = [&](const char* name, const std::function<void()>& open) {
        // Holds the feed, then opens the checking dialog and escapes it while the check still
        // runs. Another dialog is opened before the answer is let in, and the result must not open
        // over that dialog.
        feed->Hold();
        w.Trigger("checkForUpdatesCommand");
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("checkForUpdatesDialog"); }));
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("checkForUpdatesDialog"); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(updates.Checking());
        open();
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened(name); }));
        feed->Answer();
        ASSERT_TRUE(WaitUntil([&] { return !updates.Checking(); }));
        QCoreApplication::processEvents();
        EXPECT_FALSE(updates.CheckDialogOpen()) << "the result opened over the dialog";
        EXPECT_FALSE(w.PopupShown("checkForUpdatesDialog"));
        EXPECT_TRUE(w.PopupOpened(name));
    };
    const std::pair<const char*, std::function<void()>> dialogs[] = {
        {"settingsDialog", [&] { w.Window().OnSettings(); }},
        {"aboutDialog", [&] { w.Trigger("aboutCommand"); }},
        {"closeQuestion", [&] { EXPECT_FALSE(w.RequestClose()); }},
        {"restartQuestion", [&] { updates.OnRestartToUpdate(); }},
    };
    for (const auto& [name, open] : dialogs) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(checkBehind(name, open));
        // Closing the dialog in front lets the waiting result open, with the up-to-date message.
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown(name); }));
        ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("checkForUpdatesDialog"); }));
        EXPECT_EQ(w.Text("checkMessage"), upToDate);
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("checkForUpdatesDialog"); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Downloading>());
    }

    // Stop and Close: the window goes, and the result with it.
    ASSERT_NO_FATAL_FAILURE(checkBehind("closeQuestion", [&] { EXPECT_FALSE(w.RequestClose()); }));
    // This time the close question is answered with Stop and Close, and the result never shows.
    w.Click(w.Item("stopAndCloseButton"));
    ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); }, 30s));
    QCoreApplication::processEvents();
    EXPECT_FALSE(updates.CheckDialogOpen());
}

// ---- Closing ----

TEST_F(MainWindowTest, ClosingWhileADownloadRunsAsksAndKeepsOrStopsIt) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    const QString folder = *w.Model().Settings().VideoFolder;
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));

    EXPECT_FALSE(w.RequestClose());
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("closeQuestion"); }));
    w.Click(w.Item("keepDownloadingButton"));
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("closeQuestion"); }));
    EXPECT_TRUE(w.Window().Window()->isVisible());
    EXPECT_TRUE(w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Downloading>());

    // The next close asks again; this time the downloads stop and the window closes.
    EXPECT_FALSE(w.RequestClose());
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("closeQuestion"); }));
    // The engine's recorded calls. The call with --no-simulate in its argv is the download, and
    // its pid is kept.
    const auto calls = Vantrel::Testing::EngineCalls(fixture_.Engine());
    qint64 downloader = 0;
    for (const QJsonObject& call : calls)
        for (const auto& arg : call["argv"].toArray())
            if (arg.toString() == "--no-simulate") downloader = call["pid"].toInteger();
    ASSERT_NE(downloader, 0);
    w.Click(w.Item("stopAndCloseButton"));
    ASSERT_TRUE(WaitUntil([&] { return !w.Window().Window()->isVisible(); }, 30s));
    // The window reports that it is closing, and the stopped download is marked cancelled.
    EXPECT_TRUE(w.Window().ClosingFlag());
    EXPECT_TRUE(w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Cancelled>());

    // Reads the process's state from /proc/<pid>/stat. The state letter follows the last ')' and a
    // space, since the command name in parentheses can hold parentheses of its own. Z and X, a
    // zombie and a dead process, count as ended, and an unreadable file counts as gone.
    const auto running = [downloader] {
        QFile status(QString("/proc/%1/stat").arg(downloader));
        if (!status.open(QIODevice::ReadOnly)) return false;
        const QByteArray line = status.readAll();
        const char state = line.mid(line.lastIndexOf(')') + 2, 1).at(0);
        return state != 'Z' && state != 'X';
    };
    EXPECT_TRUE(WaitUntil([&] { return !running(); })) << "the download's process lives on";
    // The stopped download leaves nothing in the video folder, hidden files included.
    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
    // Closing stored the window's bounds.
    EXPECT_TRUE(w.Model().Settings().WindowBounds.has_value());
}

// Closing and restarting to update ask the same question in their own words; Keep Downloading
// and Escape both leave the download running.
TEST_F(MainWindowTest, ClosingAndRestartingAskInTheirOwnWordsAndKeepDownloading) {
    Scenario(ItemScenario("never"));
    WindowDriver& w = Ready();
    UpdateController& updates = *w.Window().Updates();
    ASSERT_NO_FATAL_FAILURE(StartADownload(w));

    struct Case {
        const char* name;
        std::function<void()> ask;
        std::function<bool()> asking;
        const char* message;
        const char* stopButton;
        const char* stopText;
        const char* keepButton;
    };
    const Case cases[] = {
        {"closeQuestion", [&] { EXPECT_FALSE(w.RequestClose()); }, [&] { return w.Window().CloseQuestionOpen(); },
         "Closing stops them. Files that are already saved stay where they are.", "stopAndCloseButton",
         "Stop and Close", "keepDownloadingButton"},
        {"restartQuestion", [&] { updates.OnRestartToUpdate(); }, [&] { return updates.RestartQuestionOpen(); },
         "Restarting stops them. Files that are already saved stay where they are.", "stopAndRestartButton",
         "Stop and Restart", "keepDownloadingRestartButton"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each question is met twice: first by Keep Downloading, then by Escape.
        for (const bool escape : {false, true}) {
            c.ask();
            ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened(c.name); }));
            EXPECT_EQ(w.Object(c.name)->property("title").toString(), "Downloads are in progress.");
            EXPECT_EQ(w.Text("questionMessage"), c.message);
            EXPECT_EQ(w.Text(c.stopButton), c.stopText);
            EXPECT_EQ(w.Text(c.keepButton), "Keep Downloading");
            if (escape)
                QTest::keyClick(w.Window().Window(), Qt::Key_Escape);
            else
                w.Click(w.Item(c.keepButton));
            ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown(c.name); }));
            EXPECT_FALSE(c.asking());
            EXPECT_TRUE(w.Window().Window()->isVisible());
            EXPECT_TRUE(w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Downloading>());
            // The closed question goes before the next one is looked for.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Stop and Restart stops the download; with no release waiting, the window stays.
    updates.OnRestartToUpdate();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("restartQuestion"); }));
    w.Click(w.Item("stopAndRestartButton"));
    ASSERT_TRUE(WaitUntil([&] { return !w.Model().Queue().HasDownloadsInProgress(); }, 30s));
    EXPECT_FALSE(updates.RestartQuestionOpen());
    EXPECT_FALSE(w.PopupShown("restartQuestion"));
    EXPECT_TRUE(w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::Cancelled>());
}

TEST_F(MainWindowTest, ClosingWithOnlyLookupsAsksNothing) {
    // The run waits on a file that is never written, so the item stays in Looking up.
    Scenario({{"runs", QJsonArray{Scripted("--", {WaitFor("never")})}}});
    WindowDriver& w = Ready();
    w.Model().Add(kLink);
    ASSERT_TRUE(w.Model().Queue().Items()[0].State.Is<Vantrel::ItemState::LookingUp>());

    // No question opens; the window closes within 30 s and leaves no active item.
    EXPECT_FALSE(w.RequestClose()) << "the window waits for the lookup first";
    EXPECT_FALSE(w.Window().CloseQuestionOpen());
    ASSERT_TRUE(WaitUntil([&] { return !w.Window().Window()->isVisible(); }, 30s));
    EXPECT_FALSE(w.PopupShown("closeQuestion"));
    EXPECT_FALSE(w.Model().Queue().HasActiveItems());
}

TEST_F(MainWindowTest, AnEmptyListClosesAtOnce) {
    WindowDriver& w = Ready();
    // With nothing listed, the close is granted at once and the ticker stops.
    EXPECT_TRUE(w.RequestClose());
    EXPECT_FALSE(w.Window().TickerRunning());
}

// The program ends with its window, also while the sign-in window is open: that one closes with
// it, and the profile of its unfinished sign-in is removed before the program ends.
TEST_F(MainWindowTest, ClosingTheWindowClosesTheSignInWindowAndEndsTheProgram) {
    WindowDriver& w = Ready();
    // As in the program.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    // Turns the flag back off when the test ends, even after a failed assertion returns early.
    struct Restore {
        ~Restore() { QGuiApplication::setQuitOnLastWindowClosed(false); }
    } restore;
    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("settingsDialog"); }));
    SettingsDialog* settings = w.Window().SettingsDialog();
    // A closed port: the browser's load fails at once, nothing leaves the machine.
    settings->SignInSite = {QUrl("http://127.0.0.1:9/signin"), QUrl("http://127.0.0.1:9/"), {}};
    settings->OnAccount();
    const QPointer<SignInWindow> signIn = settings->OpenSignInWindow();
    ASSERT_TRUE(signIn && signIn->Window());
    // The profile of the unfinished sign-in must exist before exit, so that its removal can be
    // seen.
    const QString profile = Vantrel::SignIn::BrowserProfile(fixture_.Root());
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(profile); }));

    // OnExit is queued so that it runs inside exec below. The guard ends the loop with code 1
    // after a minute, so a program that doesn't end fails instead of hanging. A return of 0 means
    // it quit on its own.
    QTimer::singleShot(0, &w.Window(), [&] { w.Window().OnExit(); });
    QTimer hangGuard;
    hangGuard.setSingleShot(true);
    QObject::connect(&hangGuard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    hangGuard.start(60s);
    EXPECT_EQ(QGuiApplication::exec(), 0) << "the program did not end";
    EXPECT_FALSE(w.Window().Window()->isVisible());
    EXPECT_TRUE(!signIn || !signIn->Window()) << "the sign-in window stayed open";
    EXPECT_FALSE(QFileInfo::exists(profile));
}

// ---- Bounds ----

TEST_F(MainWindowTest, BoundsAreStoredInDevicePixelsAndRestoredWhenOnAScreen) {
    fixture_.InstallTools();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    {
        WindowDriver& w = Open(fixture_.Model());
        // A first window with no stored bounds is 540 by 710, centred in the screen's available
        // area.
        const QRect placed = w.Window().Window()->geometry();
        EXPECT_EQ(placed.size(), QSize(540, 710));
        EXPECT_EQ(placed.x(), area.x() + (area.width() - 540) / 2);
        EXPECT_EQ(placed.y(), area.y() + (area.height() - 710) / 2);

        w.Window().Window()->setGeometry(30, 40, 500, 450);
        ASSERT_TRUE(WaitUntil([&] { return w.Window().Window()->geometry() == QRect(30, 40, 500, 450); }));
        ASSERT_TRUE(w.RequestClose());
        const double ratio = screen->devicePixelRatio();
        // Stored bounds are in device pixels: each number times the screen's ratio, rounded. At a
        // ratio of 1.5, (30, 40, 500, 450) is stored as (45, 60, 750, 675).
        const QList<qint32> expected{qRound(30 * ratio), qRound(40 * ratio), qRound(500 * ratio), qRound(450 * ratio)};
        EXPECT_EQ(w.Model().Settings().WindowBounds, expected);
    }
    {
        WindowDriver& w = Open(fixture_.Model());
        // A second window on the same settings comes back where the first one was left.
        EXPECT_EQ(w.Window().Window()->geometry(), QRect(30, 40, 500, 450));
    }

    struct Case {
        const char* name;
        std::optional<QList<qint32>> bounds;
    };
    // Bounds that lie on no screen, have three or five numbers, or are missing all fall back to
    // the default size, centred.
    const Case cases[] = {
        {"on no screen", QList<qint32>{20000, 20000, 500, 400}},
        {"three numbers", QList<qint32>{10, 10, 500}},
        {"five numbers", QList<qint32>{10, 10, 500, 400, 1}},
        {"none", std::nullopt},
    };
    for (const Case& c : cases) {
        auto model = fixture_.Model();
        model->Settings().WindowBounds = c.bounds;
        WindowDriver& w = Open(std::move(model));
        const QRect placed = w.Window().Window()->geometry();
        EXPECT_EQ(placed.size(), QSize(540, 710)) << c.name;
        EXPECT_EQ(placed.x(), area.x() + (area.width() - 540) / 2) << c.name;
    }
}

}  // namespace
}  // namespace Tarvio::Testing
