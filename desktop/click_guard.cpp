#include "click_guard.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QStyleHints>

namespace Tarvio {
namespace {

// Where in the window the button was pressed: its last press point, or its middle when it
// never took one.
QPointF PressPoint(QQuickItem* button) {
    const QVariant x = button->property("pressX");
    const QVariant y = button->property("pressY");
    const QPointF local = x.isValid() && y.isValid() ? QPointF(x.toReal(), y.toReal())
                                                     : QPointF(button->width() / 2, button->height() / 2);
    return button->mapToScene(local);
}

}  // namespace

ClickGuard::ClickGuard(QObject* parent) : QObject(parent) { clock_.start(); }

bool ClickGuard::Admit(QObject* object) {
    // Only a click the pointer can make counts: a closed menu's item runs from the keyboard.
    auto* button = qobject_cast<QQuickItem*>(object);
    if (!button || !button->isVisible() || !button->window()) return true;
    const QStyleHints* hints = QGuiApplication::styleHints();
    const qint64 now = clock_.elapsed();
    const QPointF point = PressPoint(button);
    const bool second = at_ && now - *at_ < hints->mouseDoubleClickInterval() &&
                        (point - point_).manhattanLength() <= hints->mouseDoubleClickDistance();
    if (second && button != button_) return false;

    Forget();
    at_ = now;
    point_ = point;
    button_ = button;
    hidden_ = connect(button, &QQuickItem::visibleChanged, this, &ClickGuard::Forget);
    return true;
}

void ClickGuard::Forget() {
    disconnect(hidden_);
    button_ = nullptr;
}

}  // namespace Tarvio
