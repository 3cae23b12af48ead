#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace Tarvio {

class AppModel;
class AppUpdater;

// The main window's side of self-update: the quiet check after start, the
// update bar, the check-for-updates command, the restart routine and the
// about box. The QML bar and dialogs bind to its properties and answer
// through its invokables.
class UpdateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the main window")
    Q_PROPERTY(bool UpdateBarOpen READ UpdateBarOpen NOTIFY UpdateBarChanged)
    Q_PROPERTY(QString UpdateMessage READ UpdateMessage NOTIFY UpdateBarChanged)
    Q_PROPERTY(bool CheckDialogOpen READ CheckDialogOpen NOTIFY CheckDialogChanged)
    Q_PROPERTY(QString CheckMessage READ CheckMessage NOTIFY CheckDialogChanged)
    Q_PROPERTY(bool CanRestart READ CanRestart NOTIFY CheckDialogChanged)
    Q_PROPERTY(bool RestartFailed READ RestartFailed NOTIFY CheckDialogChanged)
    Q_PROPERTY(bool Checking READ Checking NOTIFY CheckingChanged)
    Q_PROPERTY(bool RestartQuestionOpen READ RestartQuestionOpen NOTIFY RestartQuestionChanged)
    Q_PROPERTY(bool AboutOpen READ AboutOpen NOTIFY AboutChanged)
    Q_PROPERTY(QString HostName READ HostName CONSTANT)
    Q_PROPERTY(QString Version READ Version CONSTANT)

public:
    UpdateController(AppModel* model, std::function<void()> saveWindowState, QObject* parent = nullptr);
    // Tests hand an updater of their own and a shorter wait before the quiet check.
    UpdateController(AppModel* model, std::function<void()> saveWindowState, std::unique_ptr<AppUpdater> updater,
                     std::chrono::milliseconds quietDelay, QObject* parent = nullptr);
    ~UpdateController() override;

    static constexpr std::chrono::milliseconds QuietDelay{3000};

    // Checks quietly after the delay and opens the update bar when a release is ready.
    void StartQuietCheck();
    QCoro::Task<> CheckForUpdatesQuietly();
    void ShowUpdateReady();

    bool UpdateBarOpen() const { return barOpen_; }
    QString UpdateMessage() const { return barMessage_; }
    bool CheckDialogOpen() const { return checkOpen_; }
    QString CheckMessage() const { return checkMessage_; }
    bool CanRestart() const { return canRestart_; }
    // The check dialog tells of a restart that failed, not of a check.
    bool RestartFailed() const { return restartFailed_; }
    bool Checking() const { return checking_; }
    bool RestartQuestionOpen() const { return questionOpen_; }
    bool AboutOpen() const { return aboutOpen_; }
    QString HostName() const;
    QString Version() const;
    AppUpdater& Updater() { return *updater_; }
    // Tests put an updater of their own into a window's controller.
    void SetUpdater(std::unique_ptr<AppUpdater> updater);
    // Whether the window holds a dialog of its own open, or closes: a check's result waits
    // while it does, and shows once it doesn't, as ShowWaitingResult is told.
    void SetWindowBusy(std::function<bool()> busy);
    // One dialog at a time: a check's result that waited shows, if nothing holds it now.
    void ShowWaitingResult();

    Q_INVOKABLE void OnCheckForUpdates();
    Q_INVOKABLE void OnRestartToUpdate();
    Q_INVOKABLE void OnAbout();
    // The check dialog's answer: true for "Restart Now".
    Q_INVOKABLE void AnswerCheck(bool restart);
    // The restart question's answer: true for "Stop and Restart".
    Q_INVOKABLE void AnswerRestart(bool stop);
    Q_INVOKABLE void CloseUpdateBar();
    Q_INVOKABLE void CloseAbout();
    Q_INVOKABLE void OpenHomePage();

Q_SIGNALS:
    void UpdateBarChanged();
    void CheckDialogChanged();
    void CheckingChanged();
    void RestartQuestionChanged();
    void AboutChanged();

private:
    QCoro::Task<> CheckForUpdates();
    QCoro::Task<> Restart();
    void ShowMessage(const QString& message, bool restartFailed = false);
    // A dialog is open over which no other may open, or the window closes.
    bool Busy() const;

    AppModel* model_;
    std::function<void()> saveWindowState_;
    std::unique_ptr<AppUpdater> updater_;
    std::chrono::milliseconds quietDelay_;
    bool barOpen_ = false;
    QString barMessage_;
    bool checkOpen_ = false;
    QString checkMessage_;
    bool canRestart_ = false;
    bool restartFailed_ = false;
    bool checking_ = false;
    bool questionOpen_ = false;
    bool aboutOpen_ = false;
    bool restarting_ = false;
    std::function<bool()> windowBusy_;
    bool resultWaiting_ = false;
};

}  // namespace Tarvio
