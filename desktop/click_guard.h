#pragma once

#include <optional>

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace Tarvio {

// Drops the second click of a double-click when it lands on another button than the first
// did: the first click's command put that button there (Retry where Cancel was, Remove slid
// into Download's place, the next row's buttons under a removed row, Try Again back after a
// failure that came at once), and the click was meant for the button that went. A button that
// hid and showed again since the first click counts as another button. The second click is one
// that comes within the platform's double-click interval of the first and about where it was;
// every other click goes through, so does a double-click on a button that stays.
//
// QML reads it as ClickGuard: `if (ClickGuard.Admit(button)) run the command`.
class ClickGuard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ClickGuard(QObject* parent = nullptr);

    // Whether the click that `button` (a QML button or menu item) just took may run its command.
    Q_INVOKABLE bool Admit(QObject* button);

private:
    void Forget();

    QElapsedTimer clock_;
    // The last click that went through: when, where in the window, and on what (null once
    // that button hid or went).
    std::optional<qint64> at_;
    QPointF point_;
    QPointer<QQuickItem> button_;
    QMetaObject::Connection hidden_;
};

}  // namespace Tarvio
