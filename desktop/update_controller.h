#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace Tarvio {

class AppModel;

// The main window's side of self-update: the quiet check after start, the
// update bar, the check-for-updates command, the restart routine and the
// about box. QML dialogs and the bar bind to its properties.
class UpdateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the main window")

public:
    UpdateController(AppModel* model, std::function<void()> saveWindowState, QObject* parent = nullptr);
    ~UpdateController() override;

    // Checks quietly 3 s from now and opens the update bar when a release is ready.
    void StartQuietCheck();

    Q_INVOKABLE void OnCheckForUpdates();
    Q_INVOKABLE void OnRestartToUpdate();
    Q_INVOKABLE void OnAbout();

private:
    AppModel* model_;
    std::function<void()> saveWindowState_;
};

}  // namespace Tarvio
