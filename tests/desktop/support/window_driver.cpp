/*
 * Drives the application's real main window from tests. The constructor styles and shows the
 * window. Finder methods then look items up by objectName, and action methods click, trigger,
 * scroll rows into view or send drag, drop and close events straight to the window. Most lookups
 * go through Object, which searches the window and then its content item and records a test
 * failure when nothing matches; it still returns null, so callers check the pointer before use.
 */
#include "desktop/support/window_driver.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include "rows.h"
#include "style.h"

namespace Tarvio::Testing {

WindowDriver::WindowDriver(std::unique_ptr<AppModel> model) {
    ConfigureStyle();
    // Keeps the application alive when a test's window goes away, so later tests in the same
    // process still have a running application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    window_ = std::make_unique<MainWindow>(std::move(model));
    window_->Show();
    // Waits up to 30 seconds for the window to be exposed. A timeout records a failure, but the
    // driver is still built and later calls still run.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_->Window(), 30000));
}

WindowDriver::~WindowDriver() = default;

QObject* WindowDriver::Object(const QString& name) const {
    QObject* found = window_->Window()->findChild<QObject*>(name);
    // A second search under the content item finds items the first search over the window's own
    // children did not reach.
    if (!found) found = window_->Window()->contentItem()->findChild<QObject*>(name);
    EXPECT_NE(found, nullptr) << "no item named " << name.toStdString();
    return found;
}

QQuickItem* WindowDriver::Item(const QString& name) const { return qobject_cast<QQuickItem*>(Object(name)); }

QQuickItem* WindowDriver::ItemIn(QQuickItem* scope, const QString& name) const {
    // A null scope gives null and a recorded failure rather than a crash.
    QQuickItem* found = scope ? scope->findChild<QQuickItem*>(name) : nullptr;
    EXPECT_NE(found, nullptr) << "no item named " << name.toStdString();
    return found;
}

bool WindowDriver::Shown(const QString& name) const {
    QQuickItem* item = Item(name);
    return item && item->isVisible();
}

bool WindowDriver::PopupShown(const QString& name) const { return PopupFlag(name, "visible"); }

bool WindowDriver::PopupOpened(const QString& name) const { return PopupFlag(name, "opened"); }

bool WindowDriver::PopupFlag(const QString& name, const char* flag) const {
    const QObject* popup = window_->Window()->findChild<QObject*>(name);
    // Reading the flag as a property means a popup that isn't created yet, or one without that
    // property, reads as false.
    return popup && popup->property(flag).toBool();
}

QString WindowDriver::Text(const QString& name) const {
    QObject* item = Object(name);
    return item ? item->property("text").toString() : QString();
}

void WindowDriver::Click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isVisible()) << item->objectName().toStdString() << " is hidden";
    // Positioners lay out at the next frame; the click must land where the item will be.
    for (QQuickItem* up = item; up; up = up->parentItem()) up->ensurePolished();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // mapToScene gives coordinates in the window, which is what mouseClick expects for the target
    // window.
    QTest::mouseClick(window_->Window(), Qt::LeftButton, {}, centre.toPoint());
}

void WindowDriver::Trigger(const QString& name) {
    QObject* item = Object(name);
    ASSERT_NE(item, nullptr);
    // A disabled command fails the test, just as a disabled menu entry can't be chosen.
    ASSERT_TRUE(item->property("enabled").toBool()) << name.toStdString() << " is disabled";
    // A command with an action runs through it, as a click on its item does.
    if (QObject* action = item->property("action").value<QObject*>())
        QMetaObject::invokeMethod(action, "trigger", Q_ARG(QObject*, item));
    else
        QMetaObject::invokeMethod(item, "triggered");
}

bool WindowDriver::Enabled(const QString& name) const {
    QObject* item = Object(name);
    return item && item->property("enabled").toBool();
}

QQuickItem* WindowDriver::Row(int index) {
    QQuickItem* list = Item(QStringLiteral("rowList"));
    if (!list) return nullptr;
    // A ListView creates delegates only near its visible area, and itemAtIndex returns null for an
    // index without one. So the row is scrolled into view first.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 3 /* Contain */));
    // forceLayout applies the scroll now rather than at the next frame, so itemAtIndex already
    // sees the delegate made for the index.
    QMetaObject::invokeMethod(list, "forceLayout");
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
    return row;
}

int WindowDriver::RowCount() const { return window_->RowList()->Count(); }

bool WindowDriver::DragEnter(const QMimeData& data) {
    // The drag starts at a fixed point of the window and offers copy or link. The window's answer
    // is read back from the event's accepted flag.
    QDragEnterEvent event(QPoint(100, 100), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window_->Window(), &event);
    return event.isAccepted();
}

void WindowDriver::Drop(const QMimeData& data) {
    // As in a real drag, the drop is delivered only after the enter was accepted.
    if (!DragEnter(data)) return;
    QDropEvent event(QPointF(100, 100), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(window_->Window(), &event);
}

bool WindowDriver::RequestClose() {
    QCloseEvent event;
    // sendEvent delivers synchronously, so the accepted flag already holds the window's answer
    // when it returns.
    QCoreApplication::sendEvent(window_->Window(), &event);
    return event.isAccepted();
}

}  // namespace Tarvio::Testing
