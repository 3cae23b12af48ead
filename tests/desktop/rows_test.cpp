/*
 * Tests the Rows list model and the QML row drawn over it. The first two tests feed Rows::Sync
 * lists of ready items built from letters, and a ChangeLog records the model's signals. They check
 * that rows are kept by id and updated in place, that changes are reported as inserts, removes and
 * moves, and that dropped rows are deleted only later. RowTemplateTest builds an AppModel over a
 * scripted engine fixture, re-syncs its Rows on each queue change and shows them in a QML list
 * window, so clicks found by object name drive real state changes. The last test draws the opaque
 * button and progress bar beside Fusion's in both palettes and compares their pixels.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include "app_model.h"
#include "click_guard.h"
#include "desktop/support/double_click.h"
#include "desktop/support/model_fixture.h"
#include "desktop/support/row_list.h"
#include "download/download_queue.h"
#include "icons.h"
#include "rows.h"
#include "style.h"
#include "support/engine_double.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using namespace std::chrono_literals;
using Vantrel::QueueItem;
using Vantrel::Testing::WaitUntil;

// Builds a fixed id from a letter's character code in two hex digits, so the same letter always
// gives the same id across calls and rounds; for 'a' (97, 0x61) the id ends in 61. Sync is
// expected to match rows by these ids.
QUuid IdOf(char name) { return QUuid(QStringLiteral("{00000000-0000-4000-8000-0000000000%1}").arg(int(name), 2, 16, QChar(u'0'))); }

// One ready item per letter; its title carries a mark, so a test sees that the row was updated.
QList<QueueItem> Items(const char* names, const QString& mark = QStringLiteral("1")) {
    QList<QueueItem> items;
    for (const char* c = names; *c; ++c) {
        QueueItem item;
        item.Id = IdOf(*c);
        item.Url = QStringLiteral("https://media.example/") + QChar(*c);
        Vantrel::MediaSummary summary;
        // The title is the letter followed by the mark, e.g. 'b' with mark "3" gives "b3"; Letters
        // reads back the first character and the sync test compares the rest with the round's
        // mark.
        summary.Title = QString(QChar(*c)) + mark;
        item.Summary = summary;
        // Every item is Ready, so no row here takes a lookup or download path.
        item.State = Vantrel::ItemStateKinds::Ready{};
        items.append(item);
    }
    return items;
}

// Joins the first character of each row's title in row order, giving the model's order as a string
// such as "dabc" to compare with a step's input.
QString Letters(const Rows& rows) {
    QString letters;
    for (int i = 0; i < rows.Count(); ++i) letters += rows.At(i)->Title().left(1);
    return letters;
}

// The model's change signals as text, in the order they came.
class ChangeLog : public QObject {
public:
    // Each handler appends one text entry. Connecting with this object as context ends the
    // connections when the log is destroyed.
    explicit ChangeLog(Rows& rows) {
        connect(&rows, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) { Note(QStringLiteral("insert %1-%2").arg(first).arg(last)); });
        connect(&rows, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex&, int first, int last) { Note(QStringLiteral("remove %1-%2").arg(first).arg(last)); });
        // Only the first moved row and the destination are recorded; from "abcd" to "dabc", row 3
        // moving to the front gives "move 3>0".
        connect(&rows, &QAbstractItemModel::rowsMoved, this, [this](const QModelIndex&, int first, int, const QModelIndex&, int to) {
            Note(QStringLiteral("move %1>%2").arg(first).arg(to));
        });
        connect(&rows, &QAbstractItemModel::modelReset, this, [this] { Note(QStringLiteral("reset")); });
        connect(&rows, &QAbstractItemModel::layoutChanged, this, [this] { Note(QStringLiteral("layout")); });
        // The expected change lists never contain "data", although every round changes every
        // title, so the sync test requires title updates to reach views through the row objects
        // and not through dataChanged.
        connect(&rows, &QAbstractItemModel::dataChanged, this, [this] { Note(QStringLiteral("data")); });
    }
    // Returns the entries since the last call joined by ", " and clears them, so each sync step is
    // checked on its own; no signals give an empty string.
    QString Take() {
        const QString text = entries_.join(QStringLiteral(", "));
        entries_.clear();
        return text;
    }

private:
    void Note(const QString& entry) { entries_.append(entry); }
    QStringList entries_;
};

// Runs each step's list through Sync in order; a step's changes string is the exact signal
// sequence that turns the previous list into this one.
TEST(Rows, SyncKeepsRowsAndReportsMovesAsMoves) {
    struct Step {
        const char* items;
        const char* changes;
    };
    // Traced cases: "xcdy" to "cy" removes d at 2 before x at 0, so earlier indexes stay valid;
    // "dabc" to "cbad" moves the last row forward three times (c to 0, b to 1, a to 2), each index
    // read as it stands then; "cy" to "ycze" moves y from 1 to 0, then inserts z and e as one
    // range 2-3.
    const Step steps[] = {
        {"abc", "insert 0-2"},
        {"abc", ""},
        {"ac", "remove 1-1"},
        {"abcd", "insert 1-1, insert 3-3"},
        {"dabc", "move 3>0"},
        {"cbad", "move 3>0, move 3>1, move 3>2"},
        {"cd", "remove 1-2"},
        {"xcdy", "insert 0-0, insert 3-3"},
        {"cy", "remove 2-2, remove 0-0"},
        {"ycze", "move 1>0, insert 2-3"},
        {"", "remove 0-3"},
        {"q", "insert 0-0"},
    };
    Rows rows;
    // The tester checks the model's consistency on each signal and, in Fatal mode, stops the test
    // at once on a breach.
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ChangeLog log(rows);
    // Guarded pointers from earlier rounds, keyed by id: a row still present must be the same
    // object, and a deleted one would read as null.
    QHash<QUuid, QPointer<RowViewModel>> kept;
    int round = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.items);
        // A new mark each round makes every title differ from the last round's, so a row whose
        // title is unchanged was not updated.
        const QString mark = QString::number(++round);
        rows.Sync(Items(step.items, mark), nullptr);
        EXPECT_EQ(log.Take().toStdString(), step.changes);
        // An assertion here stops the round before the per-row checks index into a list in an
        // unexpected order.
        ASSERT_EQ(Letters(rows).toStdString(), step.items);
        for (int i = 0; i < rows.Count(); ++i) {
            RowViewModel* row = rows.At(i);
            EXPECT_EQ(row->Title(), row->Title().left(1) + mark) << "row " << i << " was not updated";
            EXPECT_EQ(rows.IndexOf(row->Id()), i);
            // The RowRole data must hand out the very same object the model holds, the one a
            // delegate binds to.
            EXPECT_EQ(rows.data(rows.index(i), Rows::RowRole).value<RowViewModel*>(), row);
            if (kept.contains(row->Id())) {
                EXPECT_EQ(kept[row->Id()], row) << "row " << i << " was made anew";
            }
            kept[row->Id()] = row;
        }
        // Ids no longer in the model are dropped, so a later step that brought a letter back could
        // build a new row without failing the identity check.
        for (auto it = kept.begin(); it != kept.end();) {
            if (rows.IndexOf(it.key()) < 0) {
                // Pins the not-found result to exactly -1, not just any negative value.
                EXPECT_EQ(rows.IndexOf(it.key()), -1);
                it = kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    // "row" is the name QML delegates use for this role.
    EXPECT_EQ(rows.roleNames().value(Rows::RowRole), "row");
    // Indexes just outside the range at both ends give null instead of failing.
    EXPECT_EQ(rows.At(-1), nullptr);
    EXPECT_EQ(rows.At(rows.Count()), nullptr);
}

// The row leaves the model at once, but the object must outlive the removal until deferred deletes
// run, so a view still holding it does not touch a freed row.
TEST(Rows, RemovedRowsAreDeletedOnceTheEventLoopRuns) {
    Rows rows;
    rows.Sync(Items("ab"), nullptr);
    QPointer<RowViewModel> gone = rows.At(1);
    rows.Sync(Items("a"), nullptr);
    EXPECT_EQ(rows.IndexOf(IdOf('b')), -1);
    ASSERT_FALSE(gone.isNull()) << "deleted while a view may still hold it";
    // Only deferred-delete events are flushed, the kind QObject::deleteLater posts; the pointer
    // turning null shows the row was deleted that way.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

// ---- The row template in a list, over a real model ----

const QString& kLink = Vantrel::Testing::kItemLink;

// Fixture with a real AppModel whose queue feeds rows_, shown by a QML list window; helpers find
// row elements by object name, read them, and click them the way a user would. Members are
// destroyed in reverse order, so the window and engine go before rows_, and rows_ before the model
// that feeds it.
class RowTemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigureStyle();
        // The item scenario is keyed by "go"; the tests later write a file of that name beside the
        // engine to let a download finish.
        Vantrel::Testing::WriteScenario(fixture_.Engine(), Vantrel::Testing::ItemScenario("go"));
        model_ = fixture_.ReadyModel();
        // Each queue change re-syncs the rows from the queue's full item list, with the model
        // passed along; rows_ is the connection's context, so the connection ends with it.
        QObject::connect(&model_->Queue(), &Vantrel::DownloadQueue::Changed, &rows_,
                         [this] { rows_.Sync(model_->Queue().Items(), model_.get()); });
        // Where the module's QML files live; its own files find each other without it.
        engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine_);
        // The list QML is loaded from text under a qrc URL, which gives the component a base
        // location for imports and error messages.
        component.setData(Testing::kRowListQml, QUrl(QStringLiteral("qrc:/rows_test/List.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        window_.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("rows"), QVariant::fromValue(&rows_)}})));
        ASSERT_TRUE(window_);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 30000));
    }

    // Searches the list's contentItem children for a visible delegate named rowDelegate at the
    // given index. Hidden delegates are skipped, so a row whose delegate is still around but
    // hidden reads as absent; null is returned without a failure.
    QQuickItem* Delegate(int index) {
        auto* list = window_->findChild<QQuickItem*>(QStringLiteral("list"));
        if (!list) return nullptr;
        for (QQuickItem* item : list->property("contentItem").value<QQuickItem*>()->childItems())
            if (item->objectName() == u"rowDelegate" && item->property("index").toInt() == index && item->isVisible())
                return item;
        return nullptr;
    }
    // Depth-first search through visual children only; elements outside the visual tree, such as a
    // popup's contents, need findChild, which In and Shown fall back to.
    static QQuickItem* Find(QQuickItem* scope, const QString& name) {
        for (QQuickItem* child : scope->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = Find(child, name)) return found;
        }
        return nullptr;
    }
    // Reports a non-fatal failure and returns null when the delegate or the element is missing, so
    // callers that need the element must assert on it.
    QQuickItem* In(int index, const QString& name) {
        QQuickItem* row = Delegate(index);
        if (!row) {
            ADD_FAILURE() << "no delegate for row " << index;
            return nullptr;
        }
        QQuickItem* item = Find(row, name);
        if (!item) item = row->findChild<QQuickItem*>(name);
        EXPECT_TRUE(item) << "no item " << name.toStdString();
        return item;
    }
    // Reads the text property of the named element in row 0; it is empty when the element is
    // missing.
    QString Text(const QString& name) {
        QQuickItem* item = In(0, name);
        return item ? item->property("text").toString() : QString();
    }
    // An element the row makes only while it shows may be absent: then it is not shown.
    bool Shown(const QString& name) {
        // A missing delegate is a failure, but a missing element only means the element is not
        // shown.
        QQuickItem* row = Delegate(0);
        if (!row) {
            ADD_FAILURE() << "no delegate for row 0";
            return false;
        }
        QQuickItem* item = Find(row, name);
        if (!item) item = row->findChild<QQuickItem*>(name);
        // Zero width or height also counts as hidden, which covers elements that stay visible but
        // are collapsed by their layout.
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    }
    // Renders a frame, so that layouts that changed since are placed.
    void Settle() {
        // The spy exists before update() is called, so a frame swapped right after cannot be
        // missed; a failed wait is recorded but does not stop the test.
        QSignalSpy swapped(window_.get(), &QQuickWindow::frameSwapped);
        window_->update();
        EXPECT_TRUE(swapped.wait(30000));
    }
    void Click(const QString& name, Qt::MouseButton button = Qt::LeftButton) {
        // Settling first makes the element's geometry current. The click then goes through the
        // window at the element's centre, so whatever covers that point gets it, as it would for a
        // user.
        Settle();
        QQuickItem* item = In(0, name);
        ASSERT_TRUE(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_.get(), button, {}, centre.toPoint());
    }

    Testing::ModelFixture fixture_;
    std::unique_ptr<AppModel> model_;
    Rows rows_;
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> window_;
};

TEST_F(RowTemplateTest, ShowsARowFromLookupToSaved) {
    ASSERT_TRUE(model_->Add(kLink));
    ASSERT_TRUE(WaitUntil([&] { return Delegate(0) != nullptr; }));
    // The lookup may finish before the first check, so the lookup-stage expectations apply only if
    // that status is still showing.
    if (Text(QStringLiteral("rowStatus")) == u"Looking up…") {
        EXPECT_EQ(Text(QStringLiteral("rowTitle")), kLink);
        EXPECT_TRUE(Shown(QStringLiteral("rowCancel")));
        EXPECT_FALSE(Shown(QStringLiteral("rowDownload")));
        EXPECT_FALSE(Shown(QStringLiteral("rowModeToggle")));
    }

    // Ready: title, facts, the download commands and the mode toggles.
    ASSERT_TRUE(WaitUntil([&] { return Shown(QStringLiteral("rowDownload")); }, 60s));
    // The title and facts come from the scenario the fixture wrote.
    EXPECT_EQ(Text(QStringLiteral("rowTitle")), "Clip");
    EXPECT_EQ(Text(QStringLiteral("rowStatus")), "3.0 MB · 3:45");
    EXPECT_EQ(Text(QStringLiteral("rowPlaceholder")), QString(QChar(0xE02C)));
    EXPECT_FALSE(Shown(QStringLiteral("rowSpinner")));
    EXPECT_FALSE(Shown(QStringLiteral("rowProgress")));
    EXPECT_FALSE(Shown(QStringLiteral("rowSavedMark")));
    EXPECT_FALSE(Shown(QStringLiteral("rowCancel")));
    EXPECT_TRUE(Shown(QStringLiteral("rowRemove")));
    EXPECT_TRUE(Shown(QStringLiteral("rowModeToggle")));
    // Video is the mode a newly ready item starts in.
    EXPECT_TRUE(In(0, QStringLiteral("rowVideo"))->property("checked").toBool());
    EXPECT_FALSE(In(0, QStringLiteral("rowAudio"))->property("checked").toBool());

    // A toggle's tip shows below it, clear of the title and the status line.
    QQuickItem* toggle = In(0, QStringLiteral("rowVideo"));
    ASSERT_TRUE(toggle);
    Settle();
    // Settling first places the toggle, so the pointer hovers its current centre.
    QTest::mouseMove(window_.get(), toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
    QPointer<QObject> tip;
    ASSERT_TRUE(WaitUntil([&] {
        // The row's own tip is tried first, by name; an opened attached tip found anywhere in the
        // window is the fallback.
        tip = Delegate(0)->findChild<QObject*>(QStringLiteral("rowModeTip"));
        if (!tip) {
            // An attached tip is the window's shared one, opened at the toggle.
            for (QObject* object : window_->findChildren<QObject*>())
                if (object->inherits("QQuickToolTip") && object->property("opened").toBool()) tip = object;
        }
        return tip && tip->property("opened").toBool();
    }));
    EXPECT_EQ(tip->property("text").toString(), "Video");
    // The tip is a popup, not an item, so its drawn bounds are taken from its background item.
    auto* tipItem = tip->property("background").value<QQuickItem*>();
    ASSERT_TRUE(tipItem);
    const QRectF tipRect = tipItem->mapRectToScene(QRectF(0, 0, tipItem->width(), tipItem->height()));
    // The tip must not overlap either text line of the row.
    for (const char* name : {"rowTitle", "rowStatus"}) {
        QQuickItem* line = In(0, QString::fromUtf8(name));
        ASSERT_TRUE(line);
        EXPECT_FALSE(tipRect.intersects(line->mapRectToScene(QRectF(0, 0, line->width(), line->height())))) << name;
    }
    // Moving the pointer to the window's far corner ends the hover; the wait for the tip to hide
    // or be destroyed keeps it from covering later clicks.
    QTest::mouseMove(window_.get(), QPoint(window_->width() - 2, window_->height() - 2));
    ASSERT_TRUE(WaitUntil([&] { return !tip || !tip->property("visible").toBool(); }));

    // A click on the toggle that is already on leaves it on.
    Click(QStringLiteral("rowVideo"));
    // Clicking a checked toggle must neither uncheck it nor change the queue item's mode.
    EXPECT_TRUE(In(0, QStringLiteral("rowVideo"))->property("checked").toBool());
    EXPECT_EQ(model_->Queue().Items().first().Mode, Vantrel::Mode::Video);

    // Audio and back: the mode follows, so does the size and the glyph.
    Click(QStringLiteral("rowAudio"));
    EXPECT_EQ(model_->Queue().Items().first().Mode, Vantrel::Mode::Audio);
    EXPECT_TRUE(In(0, QStringLiteral("rowAudio"))->property("checked").toBool());
    EXPECT_FALSE(In(0, QStringLiteral("rowVideo"))->property("checked").toBool());
    // The audio estimate here is half the video one, 1.5 MB against 3.0 MB, with the same
    // duration.
    EXPECT_EQ(Text(QStringLiteral("rowStatus")), "1.5 MB · 3:45");
    EXPECT_EQ(Text(QStringLiteral("rowPlaceholder")), QString(QChar(0xE405)));
    Click(QStringLiteral("rowVideo"));
    EXPECT_EQ(model_->Queue().Items().first().Mode, Vantrel::Mode::Video);

    // The context menu offers what the row offers.
    Click(QStringLiteral("rowTitle"), Qt::RightButton);
    // The menu is reached with findChild, since it is a popup outside the delegate's visual
    // children.
    auto* menu = Delegate(0)->findChild<QObject*>(QStringLiteral("rowMenu"));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(WaitUntil([&] { return menu->property("opened").toBool(); }));
    // It opens where the click was, whatever the pointer's position says.
    {
        QQuickItem* title = In(0, QStringLiteral("rowTitle"));
        const QPointF clicked = title->mapToScene(QPointF(title->width() / 2, title->height() / 2));
        // The menu's x and y are in delegate coordinates, so they are mapped to the scene before
        // being compared with the clicked point; up to 2 px in Manhattan length is allowed for
        // rounding.
        const QPointF at = Delegate(0)->mapToScene(QPointF(menu->property("x").toReal(), menu->property("y").toReal()));
        EXPECT_LE((at - clicked).manhattanLength(), 2.0) << at.x() << "," << at.y() << " for " << clicked.x() << "," << clicked.y();
    }
    // A menu entry counts as shown only if it is visible and takes some height.
    const auto menuShows = [&](const char* name) {
        auto* item = Delegate(0)->findChild<QQuickItem*>(QString::fromUtf8(name));
        return item && item->isVisible() && item->height() > 0;
    };
    EXPECT_TRUE(menuShows("rowMenuDownload"));
    EXPECT_TRUE(menuShows("rowMenuRemove"));
    EXPECT_FALSE(menuShows("rowMenuOpen"));
    EXPECT_FALSE(menuShows("rowMenuCancel"));
    EXPECT_FALSE(menuShows("rowMenuRetry"));
    // close is invoked through the meta-object, as the menu is held only as a QObject here.
    QMetaObject::invokeMethod(menu, "close");
    ASSERT_TRUE(WaitUntil([&] { return !menu->property("visible").toBool(); }));

    // Downloading: the bar with a value and the progress line.
    Click(QStringLiteral("rowDownload"));
    // The scenario's progress report gives about a third: 100/3 is about 33.3 of 100, so the value
    // is checked within 0.5 and the status must begin with "33% · ".
    ASSERT_TRUE(WaitUntil([&] { return Shown(QStringLiteral("rowProgress")) && Text(QStringLiteral("rowStatus")).contains(u'%'); }, 60s));
    QQuickItem* bar = In(0, QStringLiteral("rowProgress"));
    EXPECT_FALSE(bar->property("indeterminate").toBool());
    EXPECT_NEAR(bar->property("value").toDouble(), 100.0 / 3, 0.5);
    EXPECT_EQ(bar->property("to").toDouble(), 100);
    EXPECT_TRUE(Text(QStringLiteral("rowStatus")).startsWith(QStringLiteral("33% · ")));
    EXPECT_TRUE(Shown(QStringLiteral("rowCancel")));
    EXPECT_FALSE(Shown(QStringLiteral("rowDownload")));
    EXPECT_FALSE(Shown(QStringLiteral("rowModeToggle")));

    // Saved: the saved line with its mark, open and show in folder.
    Vantrel::Testing::WriteFile(QFileInfo(fixture_.Engine()).dir().filePath(QStringLiteral("go")), "");
    ASSERT_TRUE(WaitUntil([&] { return Shown(QStringLiteral("rowSavedMark")); }, 60s));
    const auto& done = model_->Queue().Items().first();
    ASSERT_TRUE(done.State.Is<Vantrel::ItemStateKinds::Done>());
    // The status names only the folder's own name, the last part of the saved file's directory
    // path.
    const QString folder = QFileInfo(done.State.As<Vantrel::ItemStateKinds::Done>()->File).dir().dirName();
    EXPECT_EQ(Text(QStringLiteral("rowStatus")), "Saved to " + folder + " · 3.0 MB · 3:45");
    EXPECT_FALSE(Shown(QStringLiteral("rowProgress")));
    EXPECT_FALSE(Shown(QStringLiteral("rowCancel")));
    EXPECT_TRUE(Shown(QStringLiteral("rowShowInFolder")));
    EXPECT_TRUE(Shown(QStringLiteral("rowRemove")));
    EXPECT_FALSE(Shown(QStringLiteral("rowRetry")));
    // The same menu object is reopened, now offering the saved row's commands.
    Click(QStringLiteral("rowTitle"), Qt::RightButton);
    ASSERT_TRUE(WaitUntil([&] { return menu->property("opened").toBool(); }));
    EXPECT_TRUE(menuShows("rowMenuOpen"));
    EXPECT_TRUE(menuShows("rowMenuShowInFolder"));
    EXPECT_FALSE(menuShows("rowMenuDownload"));
    EXPECT_FALSE(menuShows("rowMenuCancel"));
    QMetaObject::invokeMethod(menu, "close");
    ASSERT_TRUE(WaitUntil([&] { return !menu->property("visible").toBool(); }));

    // Remove: the row leaves the list and its delegate goes without a warning.
    Click(QStringLiteral("rowRemove"));
    // Count drops at once, since the queue change re-syncs rows_ synchronously through the Changed
    // connection; the delegate goes later.
    EXPECT_EQ(rows_.Count(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Delegate(0) == nullptr; }));
    // The pause gives deferred deletes and QML teardown time to run, so any warning they print
    // appears within this test.
    Vantrel::Testing::Spin(200ms);
}

// Each row command is one action for its button and its menu item; the button's command
// selects the row, the menu's leaves the selection where it was.
TEST_F(RowTemplateTest, ARowsButtonAndMenuItemRunOneCommand) {
    // Two items are queued so the selection can sit on a row other than the one whose commands are
    // used.
    ASSERT_TRUE(model_->Add(kLink));
    ASSERT_TRUE(model_->Add(QStringLiteral("https://media.example/watch?v=def")));
    ASSERT_TRUE(WaitUntil([&] { return Delegate(0) != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return model_->Queue().ReadyItems().size() == 2 && Shown(QStringLiteral("rowDownload")); }, 60s));
    auto* list = window_->findChild<QQuickItem*>(QStringLiteral("list"));
    // Selecting row 1 first shows whether a command on row 0 moves the selection.
    list->setProperty("currentIndex", 1);

    Click(QStringLiteral("rowTitle"), Qt::RightButton);
    auto* menu = Delegate(0)->findChild<QObject*>(QStringLiteral("rowMenu"));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(WaitUntil([&] { return menu->property("opened").toBool(); }));
    // For each command, the menu entry and the button must share one action object and so show the
    // same text; two null actions would also be equal, hence the separate non-null check.
    for (const char* name : {"Download", "Remove", "Cancel"}) {
        QObject* button = In(0, QStringLiteral("row") + name);
        auto* item = Delegate(0)->findChild<QQuickItem*>(QStringLiteral("rowMenu") + name);
        ASSERT_TRUE(button && item) << name;
        EXPECT_NE(item->property("action").value<QObject*>(), nullptr) << name;
        EXPECT_EQ(item->property("action").value<QObject*>(), button->property("action").value<QObject*>()) << name;
        EXPECT_EQ(item->property("text"), button->property("text")) << name;
    }
    QQuickItem* download = Delegate(0)->findChild<QQuickItem*>(QStringLiteral("rowMenuDownload"));
    Settle();
    // The entry is clicked at its scene point, not triggered directly, so the command runs through
    // the menu as a user would run it.
    QTest::mouseClick(window_.get(), Qt::LeftButton, {},
                      download->mapToScene(QPointF(download->width() / 2, download->height() / 2)).toPoint());
    // Leaving Ready shows that the download command ran.
    ASSERT_TRUE(WaitUntil([&] { return !model_->Queue().Items().first().State.Is<Vantrel::ItemStateKinds::Ready>(); }));
    EXPECT_EQ(list->property("currentIndex").toInt(), 1) << "the menu's command moved the selection";

    ASSERT_TRUE(WaitUntil([&] { return Shown(QStringLiteral("rowCancel")); }));
    // The button's Cancel command selects row 0, which the next check expects.
    Click(QStringLiteral("rowCancel"));
    ASSERT_TRUE(WaitUntil([&] { return model_->Queue().Items().first().State.Is<Vantrel::ItemStateKinds::Cancelled>(); }));
    EXPECT_EQ(list->property("currentIndex").toInt(), 0) << "the button's command left the row unselected";
}

// A command whose button gives its place to another takes the first click of a double-click;
// the second, 200 ms later, lands on the newcomer and is dropped, so it cannot undo the first.
// A click on the newcomer once the interval has passed runs it.
TEST_F(RowTemplateTest, TheSecondClickOfADoubleClickDoesNotRunTheButtonThatTookItsPlace) {
    // Held for the whole test, while Set changes the interval below.
    Testing::DoubleClickInterval interval;
    using Kinds = Vantrel::ItemStateKinds;
    // value(0) yields a default item when the queue is empty, so the helper never reads out of
    // range.
    const auto state = [&] { return model_->Queue().Items().value(0).State; };
    const auto centre = [&](const QString& name) {
        Settle();
        QQuickItem* item = In(0, name);
        return item ? item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint() : QPoint();
    };
    // True when the named element of row 0 is visible and its scene rectangle contains the point,
    // that is, a click there would land on it.
    const auto covers = [&](const QString& name, QPoint at) {
        Settle();
        QQuickItem* item = Delegate(0) ? Find(Delegate(0), name) : nullptr;
        // Find covers only visual children, so an element held outside them does not count as
        // covering the point.
        return item && item->isVisible() && item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).contains(at);
    };
    const auto click = [&](QPoint at) { QTest::mouseClick(window_.get(), Qt::LeftButton, {}, at); };
    // A click after the interval has passed; within the interval of it, once `swapped` holds
    // and at least 200 ms later, the second.
    const auto laterClick = [&](QPoint at) {
        // A 100 ms interval and a 200 ms wait put this click outside any double-click with the
        // previous one.
        Testing::DoubleClickInterval::Set(100);
        QTest::qWait(200);
        click(at);
    };
    const auto doubleClick = [&](QPoint at, const std::function<bool()>& swapped) {
        laterClick(at);
        // A 60 s interval makes the second click count as the double-click's second, however long
        // the swap takes after the 200 ms wait.
        Testing::DoubleClickInterval::Set(60000);
        QTest::qWait(200);
        ASSERT_TRUE(WaitUntil(swapped, 60s));
        click(at);
    };
    const auto writeFile = [&](const char* name) {
        Vantrel::Testing::WriteFile(QFileInfo(fixture_.Engine()).dir().filePath(QString::fromUtf8(name)), "");
    };

    // A download that has not begun: Retry comes where Cancel was, and Cancel where Retry was.
    QJsonObject scenario = Vantrel::Testing::ItemScenario(QStringLiteral("go"));
    // A step waiting for a file named "begin" is placed first, so a download stays Starting until
    // the test writes it. Each JSON level is copied out, changed and written back, because
    // QJsonObject and QJsonArray hold values, not references.
    QJsonArray runs = scenario[u"runs"].toArray();
    QJsonObject run = runs[0].toObject();
    QJsonArray steps = run[u"steps"].toArray();
    steps.prepend(Vantrel::Testing::WaitFor(QStringLiteral("begin")));
    run[u"steps"] = steps;
    runs[0] = run;
    scenario[u"runs"] = runs;
    Vantrel::Testing::WriteScenario(fixture_.Engine(), scenario);
    ASSERT_TRUE(model_->Add(kLink));
    ASSERT_TRUE(WaitUntil([&] { return Delegate(0) && Shown(QStringLiteral("rowDownload")); }, 60s));
    Click(QStringLiteral("rowDownload"));
    // Cancel must be showing before its centre is taken as the spot both clicks of each
    // double-click use.
    ASSERT_TRUE(WaitUntil([&] { return state().Is<Kinds::Starting>() && Shown(QStringLiteral("rowCancel")); }, 60s));
    const QPoint cancel = centre(QStringLiteral("rowCancel"));
    // The first click cancels and Retry takes Cancel's place under the pointer; the second click
    // must be dropped, leaving the item Cancelled.
    doubleClick(cancel, [&] { return covers(QStringLiteral("rowRetry"), cancel); });
    EXPECT_TRUE(state().Is<Kinds::Cancelled>()) << "the second click retried";
    // Now the first click retries and Cancel comes back under the pointer; the second click must
    // not cancel the retry, which the state after "begin" shows.
    doubleClick(cancel, [&] { return state().Is<Kinds::Starting>() && covers(QStringLiteral("rowCancel"), cancel); });
    // A cancelled download ends as such; one that runs on reports its progress.
    writeFile("begin");
    // Waiting for either state lets the next line tell the outcome apart instead of timing out.
    ASSERT_TRUE(WaitUntil([&] { return state().Is<Kinds::Downloading>() || state().Is<Kinds::Cancelled>(); }, 60s));
    EXPECT_TRUE(state().Is<Kinds::Downloading>()) << "the second click cancelled the retry";
    // With the interval passed, a plain click on Cancel must run.
    laterClick(centre(QStringLiteral("rowCancel")));
    EXPECT_TRUE(WaitUntil([&] { return state().Is<Kinds::Cancelled>(); }, 60s)) << "a later click on Cancel did nothing";
    // Removing through the queue empties rows_ synchronously, which the assertion relies on.
    model_->Queue().Remove(model_->Queue().Items().first().Id);
    ASSERT_EQ(rows_.Count(), 0);

    // A link saved at once: Remove slides into Download's place; once it is removed, the saved
    // row below moves up under the pointer.
    writeFile("go");
    // With "go" and "begin" now written, the scenario's waiting steps pass at once, so a download
    // saves right away.
    ASSERT_TRUE(model_->Add(QStringLiteral("https://media.example/watch?v=def")));
    ASSERT_TRUE(model_->Add(QStringLiteral("https://media.example/watch?v=ghi")));
    ASSERT_TRUE(WaitUntil([&] { return model_->Queue().ReadyItems().size() == 2 && Shown(QStringLiteral("rowDownload")); }, 60s));
    // Saving the second item through the model, not through a click, puts a saved row directly
    // below row 0.
    model_->Download(model_->Queue().Items()[1]);
    ASSERT_TRUE(WaitUntil([&] { return model_->Queue().Items()[1].State.Is<Kinds::Done>(); }, 60s));
    const QPoint download = centre(QStringLiteral("rowDownload"));
    // The first click downloads row 0, which saves at once so Remove takes Download's place; the
    // dropped second click must leave both rows.
    doubleClick(download, [&] { return state().Is<Kinds::Done>() && covers(QStringLiteral("rowRemove"), download); });
    EXPECT_EQ(rows_.Count(), 2) << "the second click removed the saved row";
    // Next, the first click removes row 0, and the saved row moves up with its Remove under the
    // pointer; the second click must not remove it.
    doubleClick(download, [&] { return rows_.Count() == 1 && covers(QStringLiteral("rowRemove"), download); });
    EXPECT_EQ(rows_.Count(), 1) << "the second click removed the row that moved up";
    // After the interval a click on the same spot removes the last row.
    laterClick(download);
    EXPECT_EQ(rows_.Count(), 0) << "a later click on Remove did nothing";

    // A toggle that came under the pointer after a click on a button that went stays as it was.
    ASSERT_TRUE(model_->Add(kLink));
    // A newly added item starts in video mode with its toggles shown.
    ASSERT_TRUE(WaitUntil([&] { return Delegate(0) && Shown(QStringLiteral("rowModeToggle")); }, 60s));
    const QPoint audio = centre(QStringLiteral("rowAudio"));
    // The ClickGuard singleton is fetched from this engine, the instance the rows' buttons use.
    auto* guard = engine_.singletonInstance<ClickGuard*>(qmlTypeId("Tarvio", 1, 0, "ClickGuard"));
    ASSERT_TRUE(guard);
    // A 2×2 item centred on the Audio toggle is made, given a click through the guard and then
    // hidden, as a button that took a click and went away would be.
    QQuickItem gone(window_->contentItem());
    gone.setSize(QSizeF(2, 2));
    gone.setPosition(QPointF(audio) - QPointF(1, 1));
    Testing::DoubleClickInterval::Set(60000);
    // Admit must accept this first click on the item.
    ASSERT_TRUE(guard->Admit(&gone));
    gone.setVisible(false);
    // Under the 60 s interval this click is the second of a double-click and lands on the toggle,
    // so it must be dropped and the mode stays Video.
    click(audio);
    EXPECT_EQ(model_->Queue().Items().first().Mode, Vantrel::Mode::Video);
    EXPECT_FALSE(In(0, QStringLiteral("rowAudio"))->property("checked").toBool());
    EXPECT_TRUE(In(0, QStringLiteral("rowVideo"))->property("checked").toBool());
    // After the interval the same click switches the mode to Audio.
    laterClick(audio);
    EXPECT_EQ(model_->Queue().Items().first().Mode, Vantrel::Mode::Audio);
}

// The row's glyphs are the model's, drawn in the family the loaded icon font declares; the
// modes' names in QML are the engine's.
TEST_F(RowTemplateTest, GlyphsAndModesAreTheModelsOwn) {
    // The row must reach the ready stage, where the mode toggles show, before any glyph is read.
    ASSERT_TRUE(model_->Add(kLink));
    ASSERT_TRUE(WaitUntil([&] { return Delegate(0) != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return Shown(QStringLiteral("rowModeToggle")); }, 60s));
    // The family Icons names must be one the font database knows, i.e. the loaded icon font's own.
    EXPECT_TRUE(QFontDatabase::families().contains(Icons::Family())) << "the icon font's family is not the file's";
    EXPECT_EQ(Text(QStringLiteral("rowPlaceholder")), Icons::Video());
    EXPECT_EQ(Text(QStringLiteral("rowVideo")), Icons::Video());
    EXPECT_EQ(Text(QStringLiteral("rowAudio")), Icons::Audio());
    for (const char* name : {"rowPlaceholder", "rowVideo", "rowAudio"}) {
        QQuickItem* item = In(0, QString::fromUtf8(name));
        ASSERT_TRUE(item);
        // QFontInfo resolves the family actually used, so a fallback font would show here as a
        // different family.
        EXPECT_EQ(QFontInfo(item->property("font").value<QFont>()).family(), Icons::Family()) << name;
    }

    QQmlComponent component(&engine_);
    // A small component reads the Mode enum through the Tarvio module, so the check compares QML's
    // values with the C++ enum's integers.
    component.setData("import QtQml\nimport Tarvio\nQtObject { property var modes: [Mode.Video, Mode.Audio] }",
                      QUrl(QStringLiteral("qrc:/rows_test/Modes.qml")));
    std::unique_ptr<QObject> modes(component.create());
    ASSERT_TRUE(modes) << component.errorString().toStdString();
    EXPECT_EQ(modes->property("modes").toList(),
              (QVariantList{static_cast<int>(Vantrel::Mode::Video), static_cast<int>(Vantrel::Mode::Audio)}));
    Click(QStringLiteral("rowAudio"));
    EXPECT_EQ(model_->Queue().Items().first().Mode, Vantrel::Mode::Audio);
    // The placeholder glyph follows the mode as soon as it changes.
    EXPECT_EQ(Text(QStringLiteral("rowPlaceholder")), Icons::Audio());
}

// ---- The opaque faces the rows draw, beside Fusion's own ----

constexpr const char* kFacesQml = R"(
import QtQuick
import QtQuick.Controls
import Tarvio

Window {
    width: 460
    height: 100
    visible: true
    color: palette.window
    Row {
        x: 10
        y: 10
        spacing: 20
        Button { objectName: "fusionButton"; text: "Remove"; hoverEnabled: true }
        OpaqueButton { objectName: "opaqueButton"; text: "Remove"; hoverEnabled: true }
        Button { objectName: "elsewhere"; text: "Other" }
    }
    Row {
        x: 10
        y: 60
        spacing: 20
        ProgressBar { objectName: "fusionBar"; width: 150; from: 0; to: 100; value: 40 }
        OpaqueProgressBar { objectName: "opaqueBar"; width: 150; from: 0; to: 100; value: 40 }
        OpaqueProgressBar { objectName: "opaqueBusyBar"; width: 50; indeterminate: true }
    }
}
)";

// Pixels of two equal-sized parts of the window that differ by more than `tolerance` in a
// channel. The corners are left out, three pixels each way: there the unsmoothed corners of
// the outline and of the inner line fill a pixel that Fusion's smoothing leaves half drawn.
int Differing(const QImage& a, QRect inA, const QImage& b, QRect inB, int tolerance) {
    // Differing sizes give -1, so a comparison that expects 0 fails instead of reading outside an
    // image.
    if (inA.size() != inB.size()) return -1;
    int differing = 0;
    for (int y = 0; y < inA.height(); ++y)
        for (int x = 0; x < inA.width(); ++x) {
            // A pixel is skipped only when it lies within 3 px of both a vertical and a horizontal
            // edge: in a 100×30 part, (1,1) and (98,28) are skipped but (1,15) is compared.
            const bool nearX = x < 3 || x >= inA.width() - 3, nearY = y < 3 || y >= inA.height() - 3;
            if (nearX && nearY) continue;
            const QColor p = a.pixelColor(inA.topLeft() + QPoint(x, y)), q = b.pixelColor(inB.topLeft() + QPoint(x, y));
            // Each of red, green and blue is compared on its own against the tolerance; alpha is
            // not compared.
            if (std::abs(p.red() - q.red()) > tolerance || std::abs(p.green() - q.green()) > tolerance ||
                std::abs(p.blue() - q.blue()) > tolerance)
                ++differing;
        }
    return differing;
}

// In both palettes and in every state a row's button can be in, the opaque button looks as
// Fusion's does, and so does the opaque progress bar; one with no value shows Fusion's stripes.
TEST(OpaqueFaces, LookAsFusionsOwnInEveryState) {
    // The style is set up first, as in the app, so both controls are drawn by the style under
    // test.
    ConfigureStyle();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(kFacesQml, QUrl(QStringLiteral("qrc:/rows_test/Faces.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
    const auto item = [&](const char* name) { return window->findChild<QQuickItem*>(QString::fromUtf8(name)); };
    QQuickItem* fusion = item("fusionButton");
    QQuickItem* opaque = item("opaqueButton");
    QQuickItem* elsewhere = item("elsewhere");
    ASSERT_TRUE(fusion && opaque && elsewhere && item("fusionBar") && item("opaqueBar"));
    // Grabbed images are in device pixels, so scene rectangles are scaled by the ratio; at 2, an
    // 80×30 button covers 160×60 image pixels.
    const qreal ratio = window->devicePixelRatio();
    const auto sceneRect = [&](QQuickItem* of) {
        const QRectF r = of->mapRectToScene(QRectF(0, 0, of->width(), of->height()));
        return QRect((r.topLeft() * ratio).toPoint(), (r.size() * ratio).toSize());
    };
    // Renders a fresh frame before grabbing, so property and palette changes are drawn; a
    // timed-out wait is not checked here.
    const auto grab = [&] {
        QSignalSpy swapped(window.get(), &QQuickWindow::frameSwapped);
        window->update();
        swapped.wait(30000);
        return window->grabWindow();
    };
    // A point near the far corner, away from every control, where the pointer rests when no hover
    // is wanted.
    const QPoint away(window->width() - 2, window->height() - 2);

    struct Case {
        const char* name;
        const char* property;  // set on both, or null
        QVariant value;
        bool hovered, focused;  // one button at a time: the pointer and the focus are one
    };
    // Each case sets at most one property on both buttons; hover and keyboard focus are set per
    // button during capture.
    const Case cases[] = {
        {"normal", nullptr, {}, false, false},
        {"highlighted", "highlighted", true, false, false},
        {"checked", "checked", true, false, false},
        {"pressed", "down", true, false, false},
        {"disabled", "enabled", false, false, false},
        {"hovered", nullptr, {}, true, false},
        {"highlighted and hovered", "highlighted", true, true, false},
        {"focused from the keyboard", nullptr, {}, false, true},
    };
    for (const bool dark : {false, true}) {
        ApplyPalette(window.get(), ThemePalette(dark));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(dark ? "dark, " : "light, ") + c.name);
            // Both buttons are reset to one baseline before each case, so an earlier case's
            // property does not carry over. checkable lets the "checked" case take effect, and an
            // invalid value resets down so it follows the press state again.
            for (QQuickItem* button : {fusion, opaque}) {
                button->setProperty("checkable", true);
                button->setProperty("highlighted", false);
                button->setProperty("checked", false);
                button->setProperty("down", QVariant());
                button->setProperty("enabled", true);
                if (c.property) button->setProperty(c.property, c.value);
            }
            QImage shown[2];
            QQuickItem* const buttons[2] = {fusion, opaque};
            // Each button is captured alone, since the pointer and the focus can be on one button
            // at a time; the hover point divides the device-pixel centre by the ratio to get
            // window coordinates.
            for (int i = 0; i < 2; ++i) {
                const QRect at = sceneRect(buttons[i]);
                QTest::mouseMove(window.get(), c.hovered ? QPoint(int(at.center().x() / ratio), int(at.center().y() / ratio)) : away);
                if (c.focused) buttons[i]->forceActiveFocus(Qt::TabFocusReason);
                else elsewhere->forceActiveFocus(Qt::MouseFocusReason);
                // The grab waits until hover and visual focus match the case, since both can
                // change a frame or more after the event.
                ASSERT_TRUE(WaitUntil([&] {
                    return buttons[i]->property("hovered").toBool() == c.hovered &&
                           buttons[i]->property("visualFocus").toBool() == c.focused;
                }));
                shown[i] = grab();
            }
            // Each capture is compared within its own button's rectangle, with a per-channel
            // tolerance of 4.
            EXPECT_EQ(Differing(shown[0], sceneRect(fusion), shown[1], sceneRect(opaque), 4), 0);
        }
        // One grab per palette serves both bars, drawn after the button cases in the row below
        // them.
        const QImage bars = grab();
        EXPECT_EQ(Differing(bars, sceneRect(item("fusionBar")), bars, sceneRect(item("opaqueBar")), 4), 0)
            << (dark ? "dark" : "light") << " progress bar";
        // Without the stripes, a line across the bar is one colour.
        const QRect busy = sceneRect(item("opaqueBusyBar"));
        QSet<QRgb> across;
        // Samples the busy bar's middle row from 3 px inside its left edge; more than two distinct
        // colours are taken as the stripes.
        for (int x = busy.left() + 3; x < busy.right() - 3; ++x) across.insert(bars.pixel(x, busy.center().y()));
        EXPECT_GT(across.size(), 2) << (dark ? "dark" : "light") << " progress bar with no value";
    }
}

}  // namespace
}  // namespace Tarvio
