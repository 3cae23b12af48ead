#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QQuickWindow;

namespace Tarvio {

class AppModel;
class UpdateController;

// The program's one top-level window: owns the application model, the rows that mirror the
// download queue, the update controller and the closing flag, and runs the window's logic.
// Main.qml lays it out and reaches it as its required property `window`.
//
// The program's entry needs only:
//     Tarvio::ConfigureStyle();
//     Tarvio::MainWindow window;
//     window.Show();
//     return app.exec();
class MainWindow : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("update_controller.h")
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program's entry")

    Q_PROPERTY(UpdateController* Updates READ Updates CONSTANT)

public:
    // The shipped window: builds the application model itself.
    MainWindow();
    // Tests hand in a model built over fixture tools.
    explicit MainWindow(std::unique_ptr<AppModel> model);
    ~MainWindow() override;

    // Shows the window at the bounds RestoreBounds chose.
    void Show();

    AppModel& Model() const;
    UpdateController* Updates() const;
    QQuickWindow* Window() const;
    QQmlEngine& Engine() const;

private:
    AppModel* model_ = nullptr;  // a child of this window
    UpdateController* updates_ = nullptr;
    std::unique_ptr<QQmlEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

}  // namespace Tarvio
