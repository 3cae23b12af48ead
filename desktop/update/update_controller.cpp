/*
 * Drives the window's update interface as flags that QML reads, each change announced through its
 * signal. A quiet check waits quietDelay_, asks the updater and can only open the bar. An explicit
 * check first shows "Checking…" in the check dialog, then shows its result there. If that dialog
 * was closed meanwhile, the result is held in resultWaiting_ while the about box, the restart
 * question, a restart or the window's own dialog is open. It shows when ShowWaitingResult next
 * finds nothing busy. Restarting asks first when downloads run, then shuts the queue down, saves
 * the window state and hands over to the updater. Every coroutine runs detached and stops after
 * each await if the controller was destroyed meanwhile.
 */
#include "update_controller.h"

#include <utility>

#include <QPointer>
#include <QUrl>

#include "app_model.h"
#include "app_updater.h"
#include "core/delay.h"
#include "core/detached.h"
#include "download/download_queue.h"

namespace Tarvio {

// Delegates with a fresh AppUpdater and QuietDelay, 3000 ms, as the wait before the quiet check.
UpdateController::UpdateController(AppModel* model, std::function<void()> saveWindowState, QObject* parent)
    : UpdateController(model, std::move(saveWindowState), std::make_unique<AppUpdater>(), QuietDelay, parent) {}

UpdateController::UpdateController(AppModel* model, std::function<void()> saveWindowState,
                                   std::unique_ptr<AppUpdater> updater, std::chrono::milliseconds quietDelay,
                                   QObject* parent)
    : QObject(parent),
      model_(model),
      saveWindowState_(std::move(saveWindowState)),
      updater_(std::move(updater)),
      quietDelay_(quietDelay) {}

UpdateController::~UpdateController() = default;

void UpdateController::SetUpdater(std::unique_ptr<AppUpdater> updater) { updater_ = std::move(updater); }

void UpdateController::SetWindowBusy(std::function<bool()> busy) { windowBusy_ = std::move(busy); }

bool UpdateController::Busy() const {
    return aboutOpen_ || questionOpen_ || restarting_ || (windowBusy_ && windowBusy_());
}

void UpdateController::ShowWaitingResult() {
    if (!resultWaiting_ || Busy()) return;
    resultWaiting_ = false;
    checkOpen_ = true;
    Q_EMIT CheckDialogChanged();
}

QString UpdateController::HostName() const { return AppUpdater::HostName; }
QString UpdateController::Version() const { return AppModel::Version(); }

void UpdateController::StartQuietCheck() { Vantrel::StartDetached(CheckForUpdatesQuietly()); }

QCoro::Task<> UpdateController::CheckForUpdatesQuietly() {
    // The QPointer turns null if the controller is deleted while the coroutine is suspended; each
    // check after an await keeps the rest from touching freed members.
    QPointer<UpdateController> self(this);
    co_await Vantrel::Delay(quietDelay_);
    if (!self) co_return;
    co_await updater_->CheckAsync();  // a quiet check shows no message
    if (!self) co_return;
    ShowUpdateReady();
}

void UpdateController::ShowUpdateReady() {
    const std::optional<SelfUpdate::ReadyUpdate> ready = updater_->Ready();
    if (!ready) return;
    // "Downloaded" only for what this install downloaded; the install script or another start
    // put any other version in place.
    barMessage_ = QStringLiteral("Version ") + ready->Version +
                  (ready->Downloaded ? QStringLiteral(" is downloaded.") : QStringLiteral(" is installed.")) +
                  QStringLiteral(" Restart Tarvio to use it.");
    barOpen_ = true;
    Q_EMIT UpdateBarChanged();
}

void UpdateController::CloseUpdateBar() {
    if (!barOpen_) return;
    barOpen_ = false;
    Q_EMIT UpdateBarChanged();
}

void UpdateController::OnCheckForUpdates() { Vantrel::StartDetached(CheckForUpdates()); }

QCoro::Task<> UpdateController::CheckForUpdates() {
    // A second command while one check runs is ignored; checking_ is set before the first await,
    // so the guard holds across the whole check.
    if (checking_) co_return;
    QPointer<UpdateController> self(this);
    checking_ = true;
    Q_EMIT CheckingChanged();
    // A download can take a while on a slow line: the dialog says so meanwhile.
    ShowMessage(QStringLiteral("Checking for updates…"));
    const QString message = co_await updater_->CheckAsync();
    if (!self) co_return;
    checking_ = false;
    Q_EMIT CheckingChanged();
    ShowUpdateReady();
    checkMessage_ = message;
    // Restart Now is offered only when a release is ready once the check has ended.
    canRestart_ = updater_->ReadyVersion().has_value();
    restartFailed_ = false;
    // In place of "Checking…", or, once that was closed, not over another dialog.
    if (checkOpen_) {
        Q_EMIT CheckDialogChanged();
        co_return;
    }
    resultWaiting_ = true;
    ShowWaitingResult();
}

void UpdateController::AnswerCheck(bool restart) {
    if (!checkOpen_) return;
    // The answer restarts only if the dialog offered a restart, so a true answer to a plain
    // message does nothing.
    const bool offered = canRestart_;
    checkOpen_ = false;
    Q_EMIT CheckDialogChanged();
    if (restart && offered) OnRestartToUpdate();
}

void UpdateController::OnRestartToUpdate() {
    // Ignored while a restart runs or the question is already open; with downloads in progress the
    // question opens instead, and AnswerRestart carries on from there.
    if (restarting_ || questionOpen_) return;
    if (model_->Queue().HasDownloadsInProgress()) {
        questionOpen_ = true;
        Q_EMIT RestartQuestionChanged();
        return;
    }
    Vantrel::StartDetached(Restart());
}

void UpdateController::AnswerRestart(bool stop) {
    if (!questionOpen_) return;
    questionOpen_ = false;
    Q_EMIT RestartQuestionChanged();
    // Declining lets a check result that waited behind the question show now.
    if (stop)
        Vantrel::StartDetached(Restart());
    else
        ShowWaitingResult();
}

QCoro::Task<> UpdateController::Restart() {
    // restarting_ also makes Busy true, so check results wait during the shutdown and the
    // hand-over.
    if (restarting_) co_return;
    restarting_ = true;
    QPointer<UpdateController> self(this);
    co_await model_->Queue().ShutDownAsync();
    if (!self) co_return;
    if (saveWindowState_) saveWindowState_();
    // Returns only when the release could not be started; this version runs on.
    const QString failure = updater_->RestartToUpdate();
    restarting_ = false;
    // An empty failure leaves nothing to report, so the dialog stays closed.
    if (failure.isEmpty()) co_return;
    // Unless the release still waits, the bar has nothing to offer.
    if (!updater_->ReadyVersion()) CloseUpdateBar();
    ShowMessage(SelfUpdate::Wrapped(QStringLiteral("Couldn't update"), failure), true);
}

// Any waiting result is dropped, since this message takes the dialog; canRestart_ stays off until
// a finished check sets it again.
void UpdateController::ShowMessage(const QString& message, bool restartFailed) {
    resultWaiting_ = false;
    checkMessage_ = message;
    canRestart_ = false;
    restartFailed_ = restartFailed;
    checkOpen_ = true;
    Q_EMIT CheckDialogChanged();
}

void UpdateController::OnAbout() {
    if (aboutOpen_) return;
    aboutOpen_ = true;
    Q_EMIT AboutChanged();
}

void UpdateController::CloseAbout() {
    if (!aboutOpen_) return;
    aboutOpen_ = false;
    Q_EMIT AboutChanged();
    // Closing the about box frees the one dialog slot for a result that waited behind it.
    ShowWaitingResult();
}

void UpdateController::OpenHomePage() { AppModel::OpenWebPage(QUrl(AppUpdater::HomePage), model_->ShellRequest()); }

}  // namespace Tarvio
