#pragma once

#include <memory>

#include <QMimeData>
#include <QPointF>
#include <QQuickItem>
#include <QString>

#include "app_model.h"
#include "main_window.h"

namespace Tarvio::Testing {

// The real main window over a model the test made, shown offscreen, read and clicked
// through its QML items by objectName.
class WindowDriver {
public:
    explicit WindowDriver(std::unique_ptr<AppModel> model);
    ~WindowDriver();

    MainWindow& Window() { return *window_; }
    AppModel& Model() { return window_->Model(); }

    // The item of that objectName; fails the test when there is none.
    QObject* Object(const QString& name) const;
    QQuickItem* Item(const QString& name) const;
    QQuickItem* ItemIn(QQuickItem* scope, const QString& name) const;
    bool Shown(const QString& name) const;
    // A popup of that objectName that is visible, or fully open; false while there is none
    // (the window makes its dialogs only while they are open).
    bool PopupShown(const QString& name) const;
    bool PopupOpened(const QString& name) const;
    QString Text(const QString& name) const;
    // A real mouse click at the item's centre.
    void Click(QQuickItem* item);
    void Click(const QString& name) { Click(Item(name)); }
    // A menu command, as the menu would trigger it.
    void Trigger(const QString& name);
    bool Enabled(const QString& name) const;

    // The delegate of row index in the list, laid out.
    QQuickItem* Row(int index);
    int RowCount() const;

    // Drag and drop through the window's own events.
    bool DragEnter(const QMimeData& data);
    void Drop(const QMimeData& data);
    // A closing request as the window manager sends it; true when it was let through.
    bool RequestClose();

private:
    bool PopupFlag(const QString& name, const char* flag) const;

    std::unique_ptr<MainWindow> window_;
};

}  // namespace Tarvio::Testing
