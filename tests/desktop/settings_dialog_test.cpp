/*
 * Tests the settings dialog's controller and its QML view. Its static helpers (Shorten,
 * IsReachable, Describe, Relative) are checked directly against tables of cases. The fixture tests
 * build an AppModel through ModelFixture, open a SettingsDialog over it and load the view in a
 * DialogView window. They then drive the view by mouse and keys and check both what it shows and
 * what AppSettings has saved under the fixture's root. DialogView finds objects by objectName
 * through both the QObject and the visual trees. The sign-in tests point the controller at a
 * closed local port, change environment variables only for a scope with ScopedVariable, and end
 * each window through CloseAndSeeNotSignedIn.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QProcessEnvironment>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "app_model.h"
#include "app_settings.h"
#include "core/data_layout.h"
#include "core/sign_in.h"
#include "desktop/support/model_fixture.h"
#include "download/download_history.h"
#include "download/download_job.h"
#include "download/media_lookup.h"
#include "settings_dialog.h"
#include "style.h"
#include "support/test_support.h"
#include "tools/tool_source.h"
#include "tools/tool_manager.h"

namespace Tarvio {
namespace {

using Testing::ModelFixture;
using Vantrel::ToolManager;
using Vantrel::Testing::WaitUntil;
using Vantrel::Testing::WriteFile;

// The dialog's QML in a window, loaded the way the main window loads it: a
// Loader that is active while there is a controller.
class DialogView {
public:
    // Builds the window and blocks until the dialog inside it has fully opened, so each test
    // begins from an open dialog.
    explicit DialogView(SettingsDialog* controller) {
        // A function-local static is initialised once per process, so ConfigureStyle runs on the
        // first view only, before its QML is compiled.
        static const bool styled = [] {
            ConfigureStyle();
            return true;
        }();
        (void)styled;
        // The URL passed with the inline QML is the base that relative names in it resolve
        // against; it places the host beside the module's own QML files.
        QQmlComponent host(&engine_);
        host.setData(R"(
import QtQuick
import QtQuick.Controls
import Tarvio

ApplicationWindow {
    id: host
    required property SettingsDialog controller
    width: 640
    height: 1400
    visible: true
    Loader {
        objectName: "loader"
        sourceComponent: SettingsDialogView { dialog: host.controller }
    }
}
)",
                     QUrl(QStringLiteral("qrc:/qt/qml/Tarvio/qml/DialogHost.qml")));
        // ADD_FAILURE marks the test failed and lets it go on; window_ then stays empty.
        if (!host.isReady()) {
            ADD_FAILURE() << host.errorString().toStdString();
            return;
        }
        // The controller is a required property, so it must be given at creation:
        // createWithInitialProperties sets it before the component completes. The unique_ptr then
        // owns the window.
        window_.reset(qobject_cast<QQuickWindow*>(
            host.createWithInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(controller)}})));
        if (!window_) {
            ADD_FAILURE() << host.errorString().toStdString();
            return;
        }
        // Waits up to 30 seconds for the window to be exposed, then until the Loader has made the
        // view and the view reports opened, so clicks land on a settled popup.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 30000));
        EXPECT_TRUE(WaitUntil([this] { return Popup() && Popup()->property("opened").toBool(); }));
    }

    // The Loader's item, which is the SettingsDialogView instance; null until the Loader has made
    // it.
    QObject* Popup() const {
        QObject* loader = Find(window_->contentItem(), QStringLiteral("loader"));
        return loader ? loader->property("item").value<QObject*>() : nullptr;
    }

    // The dialog's object of that name; a test failure when there is none.
    QObject* Object(const QString& name) const {
        // A null Popup gives a null Find result, so a view that never loaded also shows up as a
        // failure here.
        QObject* found = Find(Popup(), name);
        if (!found) ADD_FAILURE() << "no object named " << name.toStdString();
        return found;
    }
    QQuickItem* Item(const QString& name) const { return qobject_cast<QQuickItem*>(Object(name)); }
    QString Text(const QString& name) const { return Object(name)->property("text").toString(); }
    bool Shown(const QString& name) const { return Item(name)->isVisible(); }
    bool Enabled(const QString& name) const { return Item(name)->isEnabled(); }

    // mouseClick takes window coordinates, so the item's centre is mapped to scene coordinates
    // first. ASSERT_TRUE returns from this void method at once when the item is missing or hidden.
    void Click(const QString& name) {
        QQuickItem* item = Item(name);
        ASSERT_TRUE(item && item->isVisible()) << name.toStdString();
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // Each listed tool as "id: description".
    QStringList Tools() const {
        // Reads the Repeater row by row: itemAt is callable from QML, so it is reached through
        // invokeMethod. Each row's toolId and toolDescription texts are joined with ": ", giving
        // for example "deno: 2.1.4".
        QObject* repeater = Object(QStringLiteral("tools"));
        QStringList rows;
        for (int i = 0; i < repeater->property("count").toInt(); ++i) {
            QQuickItem* row = nullptr;
            QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
            rows << Find(row, QStringLiteral("toolId"))->property("text").toString() + QStringLiteral(": ") +
                        Find(row, QStringLiteral("toolDescription"))->property("text").toString();
        }
        return rows;
    }

    QQuickWindow* Window() const { return window_.get(); }

    // Clicks an item found by other means, such as a picker entry outside the dialog's tree; twice
    // gives a double click, which the picker takes as going into a folder.
    void ClickAt(QQuickItem* item, bool twice = false) {
        ASSERT_TRUE(item && item->isVisible());
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        if (twice)
            QTest::mouseDClick(window_.get(), Qt::LeftButton, {}, centre);
        else
            QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre);
    }

    // Qt Quick's own folder picker, which shows in the window: its list entry of that folder name,
    // or its button of that text.
    QQuickItem* PickerEntry(const QString& folder) const {
        // Searches the whole window rather than the popup, because the picker's items are not
        // found under the dialog. Entries are matched by their objectName prefix and their
        // fileName property.
        return FindItem(window_.get(), [&](QQuickItem* item) {
            return item->objectName().startsWith(QStringLiteral("folderDialogDelegate")) &&
                   item->property("fileName").toString() == folder;
        });
    }
    // The predicate always returns false, so FindItem visits every item, and the names of the
    // visible highlighted entries are gathered along the way.
    QStringList HighlightedEntries() const {
        QStringList names;
        FindItem(window_.get(), [&](QQuickItem* item) {
            if (item->objectName().startsWith(QStringLiteral("folderDialogDelegate")) && item->isVisible() &&
                item->property("highlighted").toBool())
                names << item->property("fileName").toString();
            return false;
        });
        return names;
    }
    // Matches any visible button in the window by its text; the tests use it for the picker's
    // Choose and Cancel and for the dialog's own Close.
    QQuickItem* PickerButton(const QString& text) const {
        return FindItem(window_.get(), [&](QQuickItem* item) {
            return item->inherits("QQuickAbstractButton") && item->isVisible() &&
                   item->property("text").toString() == text;
        });
    }

private:
    // Each item once, by its object and its visual parents.
    static QQuickItem* FindItem(QObject* root, const std::function<bool(QQuickItem*)>& wanted) {
        // A breadth-first walk over both trees. An item can be reached both as a QObject child and
        // as a visual child, possibly of different parents, so the seen set makes sure each one is
        // tested and expanded only once. The first match in breadth-first order is returned.
        QSet<QObject*> seen;
        QObjectList pending{root};
        while (!pending.isEmpty()) {
            QObject* scope = pending.takeFirst();
            if (seen.contains(scope)) continue;
            seen.insert(scope);
            auto* item = qobject_cast<QQuickItem*>(scope);
            if (item && wanted(item)) return item;
            pending << scope->children();
            if (item)
                for (QQuickItem* child : item->childItems()) pending << child;
        }
        return nullptr;
    }

    // A depth-first walk over QObject children, visual children and the contentItem property. A
    // Popup is not a QQuickItem, so its content is reachable only through that property. The child
    // != scope check keeps a contentItem that leads back to the object itself from recursing into
    // it again.
    static QObject* Find(QObject* scope, const QString& name) {
        if (!scope) return nullptr;
        if (scope->objectName() == name) return scope;
        QObjectList next = scope->children();
        if (auto* item = qobject_cast<QQuickItem*>(scope))
            for (QQuickItem* child : item->childItems()) next.append(child);
        if (auto* content = scope->property("contentItem").value<QQuickItem*>()) next.append(content);
        for (QObject* child : next)
            if (child != scope)
                if (QObject* found = Find(child, name)) return found;
        return nullptr;
    }

    // Members are destroyed in reverse order, so window_ goes before the engine that created it.
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> window_;
};

// Shortens against a fixed home of "/home/ann", so the table below does not depend on the machine
// running it.
QString Shown(const char* path) {
    return SettingsDialog::Shorten(QString::fromUtf8(path), QStringLiteral("/home/ann"));
}

// Length cases, counted from the table. "/srv/media/aaaaaaaaaa/bbbbbbbbbb/ccccccc" is 40
// characters and stays whole. With one more c it is 41; the tail from "/media" is 37 characters,
// giving 38 with the ellipsis, and adding "/srv" would exceed the limit. In the "media1" case the
// kept tail is 39, so the result is exactly 40. In the "media12" case it would be 41, so that part
// is dropped.
TEST(SettingsDialogStatics, ShortenPutsTildeForHomeAndCutsLongPathsAtWholeParts) {
    struct Case {
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"/home/ann", "~"},
        {"/home/ann/Downloads", "~/Downloads"},
        {"/home/ann/", "~/"},
        // Only a whole folder name is the home folder, and case counts.
        {"/home/annabel/x", "/home/annabel/x"},
        {"/home/ann2", "/home/ann2"},
        {"/HOME/ANN/x", "/HOME/ANN/x"},
        {"/media/home/ann/x", "/media/home/ann/x"},
        // 40 characters stay whole; 41 are cut to the trailing parts that fit in 38.
        {"/srv/media/aaaaaaaaaa/bbbbbbbbbb/ccccccc", "/srv/media/aaaaaaaaaa/bbbbbbbbbb/ccccccc"},
        {"/srv/media/aaaaaaaaaa/bbbbbbbbbb/cccccccc", "…/media/aaaaaaaaaa/bbbbbbbbbb/cccccccc"},
        {"/srv/media1/aaaaaaaaaa/bbbbbbbbbb/ccccccccc", "…/media1/aaaaaaaaaa/bbbbbbbbbb/ccccccccc"},
        {"/srv/media12/aaaaaaaaaa/bbbbbbbbbb/ccccccccc", "…/aaaaaaaaaa/bbbbbbbbbb/ccccccccc"},
        // A last part longer than the tail is kept whole.
        {"/srv/a-folder-name-that-is-longer-than-thirty-eight", "…/a-folder-name-that-is-longer-than-thirty-eight"},
        // Empty parts are kept as parts.
        {"/srv//media/aaaaaaaaaa/bbbbbbbbbb/ccccccccc", "…//media/aaaaaaaaaa/bbbbbbbbbb/ccccccccc"},
        // The home folder first, then the length of what is left.
        {"/home/ann/Videos/Holidays/2024/Summer at the lake", "…/Holidays/2024/Summer at the lake"},
        {"/home/ann/Videos/Holidays/2024/Summer lake", "~/Videos/Holidays/2024/Summer lake"},
        {"", ""},
    };
    // Streams the input path into the failure message so a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(Shown(c.path), QString::fromUtf8(c.shown)) << c.path;

    // A home folder written with a trailing separator, and the root as home.
    EXPECT_EQ(SettingsDialog::Shorten("/home/ann/x", "/home/ann/"), "~/x");
    EXPECT_EQ(SettingsDialog::Shorten("/srv/x", "/"), "/srv/x");
    EXPECT_EQ(SettingsDialog::Shorten(QDir::homePath() + "/Downloads"), "~/Downloads");
}

// A path is reachable when it is a folder or its direct parent is one. Two missing levels, a
// parent that is a file, a relative name and the empty string are not reachable.
TEST(SettingsDialogStatics, IsReachableWhenTheFolderOrItsParentExists) {
    QTemporaryDir dir;
    const QString existing = dir.filePath("existing");
    QDir().mkpath(existing);
    WriteFile(dir.filePath("file"), "x");
    struct Case {
        QString path;
        bool reachable;
    };
    const Case cases[] = {
        {existing, true},
        {existing + "/", true},
        {existing + "/missing", true},
        {existing + "/missing/", true},
        {existing + "/missing/deeper", false},
        {dir.filePath("file") + "/inside", false},  // the parent is a file
        {"/", true},
        {"/no-such-top-folder", true},  // its parent is the root
        {"relative-name", false},       // no parent folder
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SettingsDialog::IsReachable(c.path), c.reachable) << c.path.toStdString();
}

// Each Describe call gets a name, an origin and an optional folder. A fetched tool shows its
// version, a system copy shows its folder, and a missing one shows "not installed".
TEST(SettingsDialogStatics, DescribeSaysWhereEachToolComesFrom) {
    using Origin = ToolManager::Origin;
    EXPECT_EQ(SettingsDialog::Describe({"yt-dlp", Origin{Origin::Fetched{"2025.01.15"}}, "/t/yt-dlp/2025.01.15"}),
              "2025.01.15");
    EXPECT_EQ(SettingsDialog::Describe({"ffmpeg", Origin{Origin::System{}}, "/usr/bin"}),
              "using the copy in /usr/bin");
    EXPECT_EQ(SettingsDialog::Describe({"bgutil", Origin{Origin::Missing{}}, std::nullopt}), "not installed");
}

// now is fixed, so each case is an exact age. Under a minute, and any future time, shows "just
// now". Minutes and hours are floored: 90 seconds gives 1 min and one second short of a day gives
// 23 h. From a day on a short date is shown in the default locale's format, while the age texts
// stay the same in both locales.
TEST(SettingsDialogStatics, RelativeGivesTheAgeOrTheShortDate) {
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);
    const auto ago = [&](qint64 seconds) { return now.addSecs(-seconds); };
    struct Case {
        QDateTime time;
        const char* c;
        const char* german;
    };
    const Case cases[] = {
        {ago(0), "just now", "just now"},
        {ago(59), "just now", "just now"},
        {ago(-600), "just now", "just now"},  // a clock that went back
        {ago(60), "1 min ago", "1 min ago"},
        {ago(90), "1 min ago", "1 min ago"},
        {ago(59 * 60 + 59), "59 min ago", "59 min ago"},
        {ago(61 * 60), "1 h ago", "1 h ago"},
        {ago(24 * 3600 - 1), "23 h ago", "23 h ago"},
        {ago(25 * 3600), "9 Mar 2026", "09.03.26"},
        // The date as the clock showed it in the time's own offset: 01:00 on
        // the 5th at +10:00 is still the 4th in UTC.
        {QDateTime(QDate(2026, 3, 5), QTime(1, 0), Qt::OffsetFromUTC, 10 * 3600), "5 Mar 2026", "05.03.26"},
    };
    // QLocale::setDefault is process-wide, so the C locale is put back after both passes, leaving
    // later tests with the C locale.
    for (const bool german : {false, true}) {
        QLocale::setDefault(german ? QLocale(QLocale::German, QLocale::Germany) : QLocale::c());
        for (const Case& c : cases)
            EXPECT_EQ(SettingsDialog::Relative(c.time, now), QString::fromUtf8(german ? c.german : c.c))
                << c.time.toString(Qt::ISODate).toStdString();
    }
    QLocale::setDefault(QLocale::c());
}

// Each test gets its own fixture root and a ready model. fixture_ is declared first, so the model
// is destroyed before the fixture that holds its files.
class SettingsDialogTest : public ::testing::Test {
protected:
    // A model over tools that are installed and checked just now.
    void SetUp() override { model_ = fixture_.ReadyModel(); }

    // Each Open makes a new controller over the same model, so it reads the settings as they are
    // at that moment.
    std::unique_ptr<SettingsDialog> Open() { return std::make_unique<SettingsDialog>(model_.get()); }

    ModelFixture fixture_;
    std::unique_ptr<AppModel> model_;
};

// Neither the folder nor its parent exists, so the warning shows. The text is shortened while the
// tip keeps the full path.
TEST_F(SettingsDialogTest, ShowsTheFoldersShortenedWithTheirWarnings) {
    const QString missing = fixture_.Folder("gone/also gone/Videos");
    model_->Settings().VideoFolder = missing;
    auto controller = Open();
    DialogView view(controller.get());

    EXPECT_EQ(view.Text("videoFolderText"), SettingsDialog::Shorten(missing));
    EXPECT_EQ(controller->VideoFolderTip(), missing);
    EXPECT_TRUE(view.Shown("videoFolderWarning"));

    // No audio folder: the default, in the (private) home folder, whose parent exists.
    EXPECT_EQ(view.Text("audioFolderText"), "~/Downloads");
    EXPECT_EQ(controller->AudioFolderTip(), AppModel::DefaultFolder());
    EXPECT_FALSE(view.Shown("audioFolderWarning"));
}

// The picker's selectedFolder is set and accept is invoked directly, instead of clicking through
// its entries.
TEST_F(SettingsDialogTest, AChosenFolderIsSavedAndShown) {
    const QString chosen = fixture_.Folder("Clips");
    QDir().mkpath(chosen);
    auto controller = Open();
    DialogView view(controller.get());

    view.Click("chooseAudioFolder");
    QObject* picker = view.Object("audioPicker");
    ASSERT_TRUE(WaitUntil([picker] { return picker->property("visible").toBool(); }));
    picker->setProperty("selectedFolder", QUrl::fromLocalFile(chosen));
    QMetaObject::invokeMethod(picker, "accept");

    // The change reaches the model, the saved file and the view. The video folder stays unset in
    // the file, since only the changed folder is written.
    EXPECT_EQ(model_->Settings().AudioFolder, chosen);
    EXPECT_EQ(AppSettings::Load(fixture_.Root()).AudioFolder, chosen);
    EXPECT_EQ(AppSettings::Load(fixture_.Root()).VideoFolder, std::nullopt);
    EXPECT_EQ(view.Text("audioFolderText"), SettingsDialog::Shorten(chosen));
    EXPECT_FALSE(view.Shown("audioFolderWarning"));
    EXPECT_EQ(view.Text("videoFolderText"), "~/Downloads");
}

// The picker opens at the folder being changed, or the nearest folder above it
// that exists, else at home.
TEST_F(SettingsDialogTest, TheFolderPickerOpensAtTheFolderBeingChanged) {
    const QString existing = fixture_.Folder("Clips");
    QDir().mkpath(existing);
    const QString file = WriteFile(fixture_.Folder("a-file"), "x");
    struct Case {
        const char* name;
        std::optional<QString> folder;
        QString start;
    };
    const Case cases[] = {
        {"the folder", existing, existing},
        {"a missing folder", existing + "/gone", existing},
        {"missing folders", existing + "/gone/also gone/", existing},
        {"a file in the way", file + "/inside", QFileInfo(file).path()},
        {"a folder named relatively", QString("Clips"), QDir::homePath()},
        {"none: the default's nearest", std::nullopt,
         QDir(AppModel::DefaultFolder()).exists() ? AppModel::DefaultFolder() : QDir::homePath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_->Settings().VideoFolder = c.folder;
        model_->Settings().AudioFolder = existing;
        auto controller = Open();
        EXPECT_EQ(controller->StartFolder(Vantrel::Mode::Video), QUrl::fromLocalFile(c.start));
        EXPECT_EQ(controller->StartFolder(Vantrel::Mode::Audio), QUrl::fromLocalFile(existing));
    }

    // The picker asks when it opens, so a folder made since counts.
    model_->Settings().VideoFolder = existing + "/made later";
    // The folder is made after the dialog has opened and before the picker opens, so the picker's
    // currentFolder shows that the start folder is worked out at each opening.
    auto controller = Open();
    DialogView view(controller.get());
    QDir().mkpath(existing + "/made later");
    view.Click("chooseVideoFolder");
    QObject* picker = view.Object("videoPicker");
    ASSERT_TRUE(WaitUntil([picker] { return picker->property("visible").toBool(); }));
    EXPECT_EQ(picker->property("currentFolder").toUrl(), QUrl::fromLocalFile(existing + "/made later"));
}

// The picker opens at the folder with its first sub-folder highlighted; Choose at once takes the
// folder shown, not that sub-folder. A folder the user clicks is taken; Cancel keeps what was set.
TEST_F(SettingsDialogTest, ThePickerChoosesTheFolderShownUnlessTheUserPicksOne) {
    const QString videos = fixture_.Folder("Videos");
    for (const char* sub : {"Clips", "Shows/2024", "Shows/2025"}) QDir().mkpath(videos + "/" + sub);
    const QString empty = fixture_.Folder("Empty");
    QDir().mkpath(empty);
    struct Case {
        const char* name;
        QString start;
        QString click;  // empty: none
        bool twice;     // a double click goes into the folder
        const char* button;
        QString saved;
    };
    const Case cases[] = {
        {"Choose at once", videos, "", false, "Choose", videos},
        {"the highlighted sub-folder clicked", videos, "Clips", false, "Choose", videos + "/Clips"},
        {"another sub-folder clicked", videos, "Shows", false, "Choose", videos + "/Shows"},
        {"a sub-folder gone into", videos, "Shows", true, "Choose", videos + "/Shows"},
        {"a folder without sub-folders", empty, "", false, "Choose", empty},
        {"Cancel after a click", videos, "Shows", false, "Cancel", videos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_->Settings().VideoFolder = c.start;
        auto controller = Open();
        DialogView view(controller.get());
        // Set again on every opening, since the picker object of an earlier opening may still be
        // around.
        QObject* picker = nullptr;  // each opening's own
        // Waits until the picker shows and Choose is enabled. In Videos it also waits for the
        // "Shows" entry, so the list is filled before the check that nothing is highlighted.
        const auto open = [&](const QString& at) {
            view.Click("chooseVideoFolder");
            // Asked again until it shows: the closed one may linger a moment.
            ASSERT_TRUE(WaitUntil([&] {
                picker = view.Object("videoPicker");
                return picker->property("visible").toBool();
            }));
            ASSERT_TRUE(WaitUntil([&] { return view.PickerButton("Choose") && view.PickerButton("Choose")->isEnabled(); }));
            if (at == videos) {
                ASSERT_TRUE(WaitUntil([&] { return view.PickerEntry("Shows"); }));
            }
            EXPECT_EQ(view.HighlightedEntries(), QStringList()) << "nothing is picked before the user picks";
        };
        // Presses a picker button and waits until that picker has hidden, so the checks that
        // follow see the outcome.
        const auto press = [&](const char* button) {
            view.ClickAt(view.PickerButton(button));
            ASSERT_TRUE(WaitUntil([&] { return !picker->property("visible").toBool(); }));
        };

        open(c.start);
        if (!c.click.isEmpty()) {
            view.ClickAt(view.PickerEntry(c.click), c.twice);
            // A double click goes into Shows; its sub-folder "2025" appearing shows the move has
            // finished, and then no entry is highlighted.
            if (c.twice) {
                ASSERT_TRUE(WaitUntil([&] { return view.PickerEntry("2025"); }));
            }
            EXPECT_EQ(view.HighlightedEntries(), c.twice ? QStringList() : QStringList{c.click});
        }
        // Read before the press, so the Cancel case can show that the saved file did not change.
        const std::optional<QString> stored = AppSettings::Load(fixture_.Root()).VideoFolder;
        press(c.button);
        EXPECT_EQ(model_->Settings().VideoFolder, c.saved);
        EXPECT_EQ(AppSettings::Load(fixture_.Root()).VideoFolder,
                  c.button == QStringLiteral("Cancel") ? stored : std::optional<QString>(c.saved));
        EXPECT_EQ(view.Text("videoFolderText"), SettingsDialog::Shorten(c.saved));

        // Opened again in the same dialog, what was clicked before counts no more.
        open(c.saved);
        press("Choose");
        EXPECT_EQ(model_->Settings().VideoFolder, c.saved);
    }
}

// The first block's view and controller are destroyed at its end; the second dialog then reads the
// saved choice from the model.
TEST_F(SettingsDialogTest, BestQualityIsSavedAndShownOnTheNextOpen) {
    {
        auto controller = Open();
        DialogView view(controller.get());
        EXPECT_FALSE(view.Object("bestQuality")->property("checked").toBool());
        view.Click("bestQuality");
        EXPECT_TRUE(model_->Settings().BestQuality);
        EXPECT_TRUE(AppSettings::Load(fixture_.Root()).BestQuality);
    }
    auto controller = Open();
    DialogView view(controller.get());
    EXPECT_TRUE(view.Object("bestQuality")->property("checked").toBool());
}

// Tools are listed in a fixed order with the version of each. The fixture has just checked, so the
// status reads "just now".
TEST_F(SettingsDialogTest, ListsTheToolsWithTheLastCheck) {
    auto controller = Open();
    DialogView view(controller.get());
    EXPECT_EQ(view.Tools(), (QStringList{"yt-dlp: 2025.01.15", "ffmpeg: n8.1.2-1", "deno: 2.1.4", "bgutil: 1.2.3"}));
    EXPECT_EQ(view.Text("toolsStatus"), "Last checked just now");
}

// Moves both binaries out of the fetched folder into a folder the new ToolManager searches as a
// system folder, and deletes another tool's folder. It then clears the last-check time in the
// saved state.
TEST_F(SettingsDialogTest, ListsSystemCopiesAndMissingToolsAndNoCheck) {
    // ffmpeg only in a system folder, the token provider gone, no check recorded.
    const QString system = fixture_.Folder("system-bin");
    QDir().mkpath(system);
    const QString fetched = fixture_.Root() + "/tools/ffmpeg/" + ModelFixture::FfmpegVersion;
    for (const QString& name : {QStringLiteral("ffmpeg"), QStringLiteral("ffprobe")})
        QFile::rename(fetched + "/" + name, system + "/" + name);
    QDir(fixture_.Root() + "/tools/bgutil").removeRecursively();

    AppModel::EngineParts parts = fixture_.Parts();
    const auto sources = Vantrel::ToolCatalogue(Vantrel::ToolHosts::Fixed(), false).Sources();
    parts.Tools = std::make_shared<ToolManager>(fixture_.Root(), nullptr, sources, QStringList{system},
                                                [] { return QDateTime::currentDateTime(); });
    ToolManager::State state = parts.Tools->LoadState();
    state.LastUpdateCheck.reset();
    parts.Tools->Save(state);
    // The job and the lookup are built over the new ToolManager by reference, so they are made
    // again after it is replaced.
    parts.Job = std::make_shared<Vantrel::DownloadJob>(*parts.Tools, fixture_.Root());
    parts.Lookup = std::make_shared<Vantrel::MediaLookup>(*parts.Tools, fixture_.Root());
    auto model = fixture_.Model(std::move(parts));

    SettingsDialog controller(model.get());
    DialogView view(&controller);
    EXPECT_EQ(view.Tools(), (QStringList{"yt-dlp: 2025.01.15", "ffmpeg: using the copy in " + system,
                                         "deno: 2.1.4", "bgutil: not installed"}));
    // With no check recorded, the status line is empty.
    EXPECT_EQ(view.Text("toolsStatus"), "");
}

// Publishes a newer release, then makes a new model so its tools can reach it.
TEST_F(SettingsDialogTest, TheEngineUpdateShowsItsTextsAndHoldsTheButtonWhileItRuns) {
    fixture_.PublishTools();
    fixture_.PublishYtDlp("2025.02.01");
    // The model's tools were made before the release source existed; a new model reaches it.
    model_ = fixture_.Model();
    auto controller = Open();
    DialogView view(controller.get());
    ASSERT_TRUE(view.Enabled("updateEngine"));
    EXPECT_FALSE(view.Object("updateBusy")->property("running").toBool());

    // Right after the click the button is disabled, the busy indicator is running and the status
    // says it is checking; the update runs without blocking the view.
    view.Click("updateEngine");
    EXPECT_FALSE(view.Enabled("updateEngine"));
    EXPECT_TRUE(view.Object("updateBusy")->property("running").toBool());
    EXPECT_EQ(view.Text("toolsStatus"), "Checking for updates…");

    // Waits up to a minute for the controller's Updating to turn false, after which the texts, the
    // button and the indicator are back and the first tool shows the new version.
    ASSERT_TRUE(WaitUntil([&] { return !controller->Updating(); }, std::chrono::seconds(60)));
    EXPECT_EQ(view.Text("toolsStatus"), "Updated.");
    EXPECT_TRUE(view.Enabled("updateEngine"));
    EXPECT_FALSE(view.Object("updateBusy")->property("running").toBool());
    EXPECT_EQ(view.Tools().first(), "yt-dlp: 2025.02.01");

    // Once more: nothing new now.
    view.Click("updateEngine");
    ASSERT_TRUE(WaitUntil([&] { return !controller->Updating(); }, std::chrono::seconds(60)));
    EXPECT_EQ(view.Text("toolsStatus"), "Everything is up to date.");
}

// Writing a cookie file and a file in the browser folder next to it makes the next dialog show the
// user as signed in.
TEST_F(SettingsDialogTest, SigningOutDeletesTheSignInAndItsUseBox) {
    const std::optional<QString> root = fixture_.Root();
    {
        auto controller = Open();
        DialogView view(controller.get());
        EXPECT_EQ(view.Text("accountStatus"), "Not signed in");
        EXPECT_EQ(view.Text("accountButton"), "Sign In…");
        EXPECT_FALSE(view.Shown("useSignIn"));
        EXPECT_TRUE(view.Text("signInNote").startsWith("Signing in gets your downloads through"));
        EXPECT_EQ(view.Text("signInNote"), SignInWindow::Note());
    }
    WriteFile(Vantrel::SignIn::CookiesFile(root), "# Netscape HTTP Cookie File\n");
    WriteFile(QFileInfo(Vantrel::SignIn::CookiesFile(root)).absolutePath() + "/browser/Cookies", "x");

    auto controller = Open();
    DialogView view(controller.get());
    EXPECT_EQ(view.Text("accountStatus"), "Signed in");
    EXPECT_EQ(view.Text("accountButton"), "Sign Out");
    ASSERT_TRUE(view.Shown("useSignIn"));
    EXPECT_TRUE(view.Object("useSignIn")->property("checked").toBool());

    // Unticking the box creates the disabled marker and ticking it again removes it; the cookies
    // stay in place either way.
    view.Click("useSignIn");
    EXPECT_TRUE(QFileInfo::exists(Vantrel::SignIn::DisabledMarker(root)));
    EXPECT_FALSE(view.Object("useSignIn")->property("checked").toBool());
    view.Click("useSignIn");
    EXPECT_FALSE(QFileInfo::exists(Vantrel::SignIn::DisabledMarker(root)));

    // Signing out removes the whole folder that holds the cookie file, browser files included, and
    // the box is hidden again.
    view.Click("accountButton");
    ASSERT_TRUE(WaitUntil([&] { return view.Text("accountStatus") == "Not signed in"; }));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(Vantrel::SignIn::CookiesFile(root)).absolutePath()));
    EXPECT_FALSE(view.Shown("useSignIn"));
    EXPECT_EQ(view.Text("accountButton"), "Sign In…");
}

// A site on a closed port: the browser's load fails at once, nothing leaves the machine.
SignInWindow::Site ClosedSite() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) ADD_FAILURE() << "no port to probe";
    const QString site = "http://127.0.0.1:" + QString::number(probe.serverPort());
    return {QUrl(site + "/signin"), QUrl(site + "/"), {}};
}

// Sets an environment variable, or clears it, for one scope.
class ScopedVariable {
public:
    // Records whether the variable was set and its value before changing it, so the destructor can
    // put back exactly that, including unset. name_ is stored as a pointer, so the name must
    // outlive the object; the tests pass string literals.
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : name_(name), was_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        Set(value);
    }
    ~ScopedVariable() { Set(was_); }

private:
    void Set(const std::optional<QByteArray>& value) const {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    const char* name_;
    std::optional<QByteArray> was_;
};

// Counts this process's top-level windows whose title is the sign-in window's, to show that at
// most one was opened.
int SignInWindows() {
    int count = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->title() == "Sign In — Tarvio") ++count;
    return count;
}

// Closes the open sign-in window; the dialog then offers to sign in again.
void CloseAndSeeNotSignedIn(QPointer<SignInWindow> window, const SettingsDialog& controller, const DialogView& view) {
    ASSERT_TRUE(WaitUntil([&] { return window && window->Window(); }));
    window->Window()->close();
    ASSERT_TRUE(WaitUntil([&] { return view.Text("accountStatus") == "Not signed in"; }));
    EXPECT_TRUE(view.Enabled("accountButton"));
    EXPECT_EQ(controller.OpenSignInWindow(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return window.isNull(); }));
}

// While the window is open, the status reads "Signing in…" and the account button is disabled.
TEST_F(SettingsDialogTest, TheSignInWindowHoldsTheAccountButtonUntilItCloses) {
    auto controller = Open();
    controller->SignInSite = ClosedSite();
    DialogView view(controller.get());
    view.Click("accountButton");
    ASSERT_TRUE(controller->OpenSignInWindow());
    EXPECT_EQ(view.Text("accountStatus"), "Signing in…");
    EXPECT_FALSE(view.Enabled("accountButton"));

    CloseAndSeeNotSignedIn(controller->OpenSignInWindow(), *controller, view);
}

// One sign-in window on the browser's profile: a dialog opened again while it
// is open says so and opens no other.
TEST_F(SettingsDialogTest, ADialogOpenedAgainFollowsTheOpenSignInWindow) {
    const SignInWindow::Site local = ClosedSite();

    QPointer<SignInWindow> window;
    {
        auto first = Open();
        first->SignInSite = local;
        DialogView view(first.get());
        view.Click("accountButton");
        window = first->OpenSignInWindow();
        ASSERT_TRUE(window);
    }
    ASSERT_TRUE(window && window->Window());

    auto second = Open();
    second->SignInSite = local;
    DialogView view(second.get());
    EXPECT_EQ(second->OpenSignInWindow(), window.data());
    EXPECT_EQ(view.Text("accountStatus"), "Signing in…");
    EXPECT_FALSE(view.Enabled("accountButton"));
    second->OnAccount();  // asked anyway: it only brings the open one forward
    EXPECT_EQ(second->OpenSignInWindow(), window.data());
    EXPECT_EQ(SignInWindows(), 1);

    CloseAndSeeNotSignedIn(window, *second, view);
}

// As root the browser cannot have its sandbox, and without it would end the whole program:
// sign-in says so and opens nothing, and the sandbox stays on. These tests switch it off, as
// a user may on purpose, and then the window opens.
TEST_F(SettingsDialogTest, AsRootWithTheSandboxOnSignInSaysItIsNotAvailableAndOpensNothing) {
    // Runs only when the effective user id is 0.
    if (::geteuid() != 0) GTEST_SKIP() << "only root cannot have the sandbox";
    auto controller = Open();
    controller->SignInSite = ClosedSite();
    DialogView view(controller.get());
    {
        // Unsets the variable only for this block, and SandboxSwitchedOff confirms that neither
        // the environment nor the arguments turn the sandbox off.
        const ScopedVariable sandboxOn("QTWEBENGINE_DISABLE_SANDBOX", std::nullopt);
        ASSERT_FALSE(SignInWindow::SandboxSwitchedOff(QProcessEnvironment::systemEnvironment(),
                                                      QCoreApplication::arguments()));
        view.Click("accountButton");
        EXPECT_EQ(view.Text("signInProblem"), "Sign-in isn't available when Tarvio runs as root.");
        EXPECT_TRUE(view.Shown("signInProblem"));
        EXPECT_EQ(controller->OpenSignInWindow(), nullptr);
        EXPECT_EQ(SignInWindows(), 0);
        EXPECT_EQ(view.Text("accountStatus"), "Not signed in");
        EXPECT_TRUE(view.Enabled("accountButton"));
        // The sign-in folder under the root was never created, so nothing had begun.
        EXPECT_FALSE(QFileInfo::exists(Vantrel::DataLayout::SignIn(fixture_.Root()))) << "nothing was begun";
        EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) << "the sandbox stays on";
    }
    // After the block the variable is back to what the run had set, and the same dialog now opens
    // the window.
    view.Click("accountButton");
    ASSERT_TRUE(controller->OpenSignInWindow());
    EXPECT_EQ(view.Text("signInProblem"), "");
    CloseAndSeeNotSignedIn(controller->OpenSignInWindow(), *controller, view);
}

// The browser's library missing, no file, not a library, or without its entry, or no folder to
// look in: the dialog says why, opens nothing and stays usable; with the library back, the next
// click opens the window.
TEST_F(SettingsDialogTest, SignInWithoutItsLibrarySaysWhyAndTheNextTryWithItOpensTheWindow) {
    // Each case names a library that cannot be used. Each click must show the reason, open no
    // window, leave the button enabled and create no sign-in folder. The default library then
    // opens the window.
    QTemporaryDir folder;
    // dladdr on qVersion gives the file of the loaded QtCore library: a real library that lacks
    // the sign-in entry.
    Dl_info qtCore{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&qVersion), &qtCore), 0);
    // The loader would wait on a named pipe until a writer came and went: this one comes when
    // a reader opens it, and the test lets it go at its end.
    const QString pipe = folder.filePath("pipe/libtarvio_signin.so");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pipe).path()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // The writer thread blocks in open until some reader opens the pipe.
    std::thread writer([name = QFile::encodeName(pipe)] { ::close(::open(name.constData(), O_WRONLY)); });
    // Opening the pipe for reading without blocking meets the writer's open, so the thread ends
    // even if nothing read the pipe. letGo is declared after writer, so it is destroyed first and
    // the join happens before the thread object is destroyed, since destroying a joinable
    // std::thread would end the program.
    struct LetGo {
        const QString& Pipe;
        std::thread& Writer;
        ~LetGo() {
            ::close(::open(QFile::encodeName(Pipe).constData(), O_RDONLY | O_NONBLOCK));
            Writer.join();
        }
    } letGo{pipe, writer};
    struct Case {
        const char* name;
        QString library;
        QString message;
    };
    // Every expected message wraps the reason as "Sign-in isn't available: <reason>.".
    const auto unavailable = [](const QString& reason) { return "Sign-in isn't available: " + reason + "."; };
    const Case cases[] = {
        {"missing", folder.filePath("libtarvio_signin.so"),
         unavailable(folder.filePath("libtarvio_signin.so") + ": No such file or directory")},
        {"a named pipe", pipe, unavailable(pipe + ": not a file")},
        {"a folder", folder.path(), unavailable(folder.path() + ": not a file")},
        {"not a library", WriteFile(folder.filePath("text/libtarvio_signin.so"), QByteArray(4096, 'x')),
         unavailable(folder.filePath("text/libtarvio_signin.so") + ": invalid ELF header")},
        {"without the entry", QString::fromLocal8Bit(qtCore.dli_fname),
         unavailable(QString::fromLocal8Bit(qtCore.dli_fname) + ": undefined symbol: TarvioMakeSignInBrowser1")},
        {"no folder to look in", QString(), unavailable("the folder Tarvio runs from couldn't be found")},
        {"a name to search for", "libtarvio_signin.so", unavailable("libtarvio_signin.so: not an absolute path")},
    };
    auto controller = Open();
    controller->SignInSite = ClosedSite();
    DialogView view(controller.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library path is set before each click, and the same dialog and view are reused
        // throughout, which also shows the dialog stays usable after each failure.
        controller->SignInLibrary = c.library;
        view.Click("accountButton");
        EXPECT_EQ(view.Text("signInProblem"), c.message);
        EXPECT_TRUE(view.Shown("signInProblem"));
        EXPECT_EQ(controller->OpenSignInWindow(), nullptr);
        EXPECT_EQ(SignInWindows(), 0);
        EXPECT_EQ(view.Text("accountStatus"), "Not signed in");
        EXPECT_EQ(view.Text("accountButton"), "Sign In…");
        EXPECT_TRUE(view.Enabled("accountButton"));
        EXPECT_FALSE(QFileInfo::exists(Vantrel::DataLayout::SignIn(fixture_.Root()))) << "nothing was begun";
    }

    // The usable library clears the problem text and begins signing in.
    controller->SignInLibrary = SignInWindow::DefaultLibrary();
    view.Click("accountButton");
    ASSERT_TRUE(controller->OpenSignInWindow());
    EXPECT_EQ(view.Text("signInProblem"), "");
    EXPECT_FALSE(view.Shown("signInProblem"));
    EXPECT_EQ(view.Text("accountStatus"), "Signing in…");
    CloseAndSeeNotSignedIn(controller->OpenSignInWindow(), *controller, view);
}

// The library loads but its window does not (here its browser's QML module is broken, as in a
// half-installed system): the dialog says why instead of signing in for good.
TEST_F(SettingsDialogTest, ASignInWindowThatDoesNotLoadSaysWhyAndTheNextTryOpensIt) {
    // Once a window of this process has imported the browser's module, later ones reuse it.
    QFile maps("/proc/self/maps");
    // Reads this process's memory map: if the browser's QML library is already loaded, an import
    // path set now would not be read again, so the test is skipped.
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    if (maps.readAll().contains("libQt6WebEngineQuick")) GTEST_SKIP() << "an earlier test of this process signed in";
    QTemporaryDir imports;
    // A qmldir for the browser's module that imports a module that does not exist, so loading the
    // sign-in window's QML fails.
    WriteFile(imports.filePath("QtWebEngine/qmldir"), "module QtWebEngine\nimport TarvioNoSuchModule\n");
    auto controller = Open();
    controller->SignInSite = ClosedSite();
    DialogView view(controller.get());
    {
        // Read by each QML engine as it is made: the sign-in window's own.
        const ScopedVariable broken("QML_IMPORT_PATH", QFile::encodeName(imports.path()));
        view.Click("accountButton");
    }
    // The QML error text is passed through after "its window couldn't load:", and no window is
    // left open.
    EXPECT_EQ(view.Text("signInProblem"),
              "Sign-in isn't available: its window couldn't load: module \"TarvioNoSuchModule\" is not installed.");
    EXPECT_EQ(controller->OpenSignInWindow(), nullptr);
    EXPECT_EQ(SignInWindows(), 0);
    EXPECT_EQ(view.Text("accountStatus"), "Not signed in");
    EXPECT_TRUE(view.Enabled("accountButton"));

    view.Click("accountButton");
    ASSERT_TRUE(controller->OpenSignInWindow());
    EXPECT_EQ(view.Text("signInProblem"), "");
    CloseAndSeeNotSignedIn(controller->OpenSignInWindow(), *controller, view);
}

// Its content overflows a small window: the bar shows without a turn of the wheel.
TEST_F(SettingsDialogTest, TheScrollBarShowsWheneverTheContentOverflows) {
    auto controller = Open();
    DialogView view(controller.get());
    // The vertical scroll bar is picked out among the ScrollView's children as the child with a
    // policy property and vertical orientation.
    QQuickItem* scroll = view.Item("settingsScroll");
    QQuickItem* bar = nullptr;
    for (QQuickItem* child : scroll->childItems())
        if (child->property("policy").isValid() && child->property("orientation").toInt() == Qt::Vertical) bar = child;
    ASSERT_NE(bar, nullptr);
    // The bar's contentItem is its handle; its opacity tells whether the bar is showing without
    // any scrolling.
    const auto handleOpacity = [bar] { return bar->property("contentItem").value<QQuickItem*>()->opacity(); };
    // The 1400-pixel-tall window fits all the content, so the handle is fully transparent.
    EXPECT_EQ(handleOpacity(), 0.0) << "the tall window holds it all";

    // Shrinking the window makes the content taller than the view. The handle must then appear
    // without any wheel turn, past half opacity.
    view.Window()->resize(420, 480);
    ASSERT_TRUE(WaitUntil([&] { return scroll->property("contentHeight").toReal() > scroll->height(); }));
    EXPECT_TRUE(WaitUntil([&] { return handleOpacity() > 0.5; }));
    EXPECT_TRUE(bar->isVisible());
    // The content stays clear of the bar.
    QQuickItem* button = view.Item("chooseVideoFolder");
    // The button's right edge, mapped into the ScrollView's coordinates, must not pass the bar's
    // left edge.
    EXPECT_LE(button->mapToItem(scroll, QPointF(button->width(), 0)).x(), bar->x());
}

// Calling reject on the popup emits Closed exactly once and hides the popup.
TEST_F(SettingsDialogTest, TheCloseButtonClosesTheDialog) {
    auto controller = Open();
    QSignalSpy closed(controller.get(), &SettingsDialog::Closed);
    DialogView view(controller.get());
    QObject* popup = view.Popup();
    QMetaObject::invokeMethod(popup, "reject");
    ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }));
    EXPECT_FALSE(popup->property("visible").toBool());
}

// The settings' buttons take Enter as the window's dialogs do: a box is ticked as by Space, a
// button opens its picker (which then has the keys) and Close closes.
TEST_F(SettingsDialogTest, EnterPressesTheFocusedButton) {
    const QString videos = fixture_.Folder("Videos");
    QDir().mkpath(videos + "/Clips");
    model_->Settings().VideoFolder = videos;
    auto controller = Open();
    QSignalSpy closed(controller.get(), &SettingsDialog::Closed);
    DialogView view(controller.get());
    QQuickWindow* window = view.Window();

    // TabFocusReason gives the same focus that tabbing would, which the key handling in the view
    // responds to.
    view.Item("bestQuality")->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(view.Object("bestQuality")->property("checked").toBool());
    EXPECT_TRUE(AppSettings::Load(fixture_.Root()).BestQuality);

    view.Item("chooseVideoFolder")->forceActiveFocus(Qt::TabFocusReason);
    // Key_Enter with KeypadModifier is the keypad's Enter key, unlike the main Return key used
    // above.
    QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
    QObject* picker = view.Object("videoPicker");
    ASSERT_TRUE(picker);
    ASSERT_TRUE(WaitUntil([&] { return view.PickerButton("Choose") && view.PickerButton("Choose")->isEnabled(); }));
    view.PickerButton("Choose")->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(WaitUntil([&] { return !picker->property("visible").toBool(); }));
    EXPECT_EQ(model_->Settings().VideoFolder, videos);
    // The spy still reads zero, so the key press went to the picker and not to the dialog.
    EXPECT_EQ(closed.count(), 0) << "the keys in the picker are the picker's";

    QQuickItem* close = view.PickerButton("Close");
    ASSERT_TRUE(close);
    close->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }));
}

}  // namespace
}  // namespace Tarvio
