/*
 * Builds the QML window over the application model and turns the model's setup state, the download
 * queue and the settings into three small value structs (SetupView, ListState, Commands). Each
 * struct is compared with the last one, and its change signal goes out only when something
 * differs. An event filter on the QQuickWindow handles drags, drops, exposure and close requests.
 * Closing may ask a question or wait for the queue to shut down before the window really goes. The
 * file also drives the empty list's scrolling greeting and saves and restores the window's bounds
 * in physical pixels. Build runs once from each constructor and does its steps in a fixed order:
 * the helpers, then the QML tree, then the bounds, then the connections, then the first state, and
 * last the launch.
 */
#include "main_window.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMimeData>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlFileSelector>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "app_model.h"
#include "app_settings.h"
#include "download/download_queue.h"
#include "dropped_links.h"
#include "formatting.h"
#include "rows.h"
#include "screen_geometry.h"
#include "settings_dialog.h"
#include "style.h"
#include "update_controller.h"

#include "core/detached.h"

namespace Tarvio {
namespace {

using Vantrel::Mode;

const QString kMainQml = QStringLiteral("qrc:/qt/qml/Tarvio/qml/Main.qml");
const QString kIcon = QStringLiteral(":/qt/qml/Tarvio/assets/AppIcon.png");
constexpr int kDefaultWidth = 540;
constexpr int kDefaultHeight = 710;
// Used by OnRendering: after 3 seconds the greeting has travelled 3 × 70 = 210 pixels.
constexpr double kTickerSpeed = 70;  // device-independent pixels per second

using ScreenGeometry::ScreenFor;
using ScreenGeometry::ToLogical;
using ScreenGeometry::ToPhysical;

}  // namespace

// The model is parented to this window at once, like the one the other constructor takes over.
MainWindow::MainWindow() : model_(new AppModel(this)) { Build(); }

// Ownership moves from the unique_ptr to Qt's parent; the destructor still deletes the model
// explicitly and last.
MainWindow::MainWindow(std::unique_ptr<AppModel> model) : model_(model.release()) {
    model_->setParent(this);
    Build();
}

// The filter comes off before the window is deleted, so teardown events don't reach eventFilter.
// The window and engine go while the model, rows and controller they bind to still exist. The
// disconnects stop signals sent while the model dies from reaching this half-destroyed object.
MainWindow::~MainWindow() {
    if (window_) window_->removeEventFilter(this);
    delete window_;
    engine_.reset();
    QObject::disconnect(&model_->Queue(), nullptr, this, nullptr);
    QObject::disconnect(model_, nullptr, this, nullptr);
    delete settings_;
    delete updates_;
    delete rows_;
    delete model_;
}

QString MainWindow::Greeting() {
    // Built once, on first call. The blanks at both ends keep the two copies apart as they scroll.
    static const QString half =
        QString(10, QLatin1Char(' ')) +
        QStringLiteral("Hello from Zendrik, who made Tarvio. Copy the address of a video or a song in your "
                       "browser, then press Paste Link or drop the link here. Tarvio looks it up and saves it "
                       "as video or as audio in your Downloads folder. Thank you for trying it. Enjoy!") +
        QString(10, QLatin1Char(' '));
    // Two copies, because OnRendering shifts the text by its travel modulo half its width. When
    // the first copy has scrolled out, the second stands exactly where the first began, so the
    // jump back is not seen.
    static const QString text = half + half;
    return text;
}

QString MainWindow::PreviewTitle() {
    return QStringLiteral("Tarvio \u2014 preview (downloads go to the scratch folder)");
}

// A set AppModel::Root() selects the preview title. The property is CONSTANT, so it is read once.
QString MainWindow::Title() const { return AppModel::Root() ? PreviewTitle() : QStringLiteral("Tarvio"); }

void MainWindow::Build() {
    rows_ = new Tarvio::Rows(this);
    // The controller gets a way to save the window's bounds without holding the window.
    updates_ = new UpdateController(model_, [this] { SaveWindowState(); }, this);
    // While a dialog, the close question or the leaving is under way, the controller holds back
    // what it would show.
    updates_->SetWindowBusy([this] { return settings_ || closeQuestionOpen_ || leaving_; });
    // Each time a dialog or the close question changes, the controller may show a result it held
    // back.
    connect(this, &MainWindow::SettingsDialogChanged, updates_, &UpdateController::ShowWaitingResult);
    connect(this, &MainWindow::CloseQuestionChanged, updates_, &UpdateController::ShowWaitingResult);

    engine_ = std::make_unique<QQmlEngine>();
    // The dialogs' own parts (the folder picker) come in the style's variant only through a
    // file selector; without it they draw their generic look, which ignores a dark palette.
    (new QQmlFileSelector(engine_.get(), engine_.get()))->setExtraSelectors({QQuickStyle::name()});
    QQmlComponent component(engine_.get(), QUrl(kMainQml));
    QVariantMap initial;
    initial.insert(QStringLiteral("window"), QVariant::fromValue(this));
    // The palette goes in before the bindings run: set on a finished tree, each colour
    // would ripple through every item (tens of milliseconds of the first frame).
    QObject* root = component.beginCreate(engine_->rootContext());
    // A root that isn't a QQuickWindow leaves window_ null and is deleted below. completeCreate
    // runs only when there is a root.
    window_ = qobject_cast<QQuickWindow*>(root);
    if (root) {
        component.setInitialProperties(root, initial);
        if (window_) FollowApplicationPalette(window_);
        component.completeCreate();
    }
    if (!window_) {
        delete root;
        throw std::runtime_error("The main window couldn't load: " + component.errorString().toStdString());
    }
    window_->setIcon(QIcon(kIcon));

    // Runs before the geometry signals are connected; RestoreBounds records the first normal
    // geometry itself.
    RestoreBounds();

    window_->installEventFilter(this);
    connect(window_, &QWindow::xChanged, this, &MainWindow::NoteGeometry);
    connect(window_, &QWindow::yChanged, this, &MainWindow::NoteGeometry);
    connect(window_, &QWindow::widthChanged, this, &MainWindow::NoteGeometry);
    connect(window_, &QWindow::heightChanged, this, &MainWindow::NoteGeometry);
    connect(window_, &QWindow::visibilityChanged, this, &MainWindow::NoteVisibility);
    connect(model_, &AppModel::SetupChanged, this, &MainWindow::ShowSetupState);
    connect(model_, &AppModel::SetupFailureChanged, this, &MainWindow::ShowSetupState);
    connect(model_, &AppModel::SetupProgressChanged, this, &MainWindow::ShowSetupState);
    connect(model_, &AppModel::InputProblemChanged, this, &MainWindow::OnInputProblemChanged);
    connect(model_, &AppModel::ListedAlready, this, &MainWindow::SelectRow);
    connect(&model_->Queue(), &Vantrel::DownloadQueue::Changed, this, &MainWindow::OnQueueChanged);

    // The ticker's clock. The two calls that follow publish the first state before any model
    // signal arrives.
    start_.start();
    ShowSetupState();
    OnQueueChanged();

    // Launch starts only after every connection is made, so none of its signals are missed.
    Vantrel::StartDetached(model_->LaunchAsync());
    updates_->StartQuietCheck();
}

void MainWindow::Show() {
    window_->show();
    window_->requestActivate();
}

void MainWindow::BringForward() {
    window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
    // Not show(), which would also undo maximising.
    window_->setVisible(true);
    window_->raise();
    window_->requestActivate();
}

void MainWindow::OnInputProblemChanged() {
    const QString text = model_->InputProblem();
    if (text == inputProblem_) return;
    inputProblem_ = text;
    Q_EMIT InputProblemChanged();
}

// setupTries_ is 1 at launch, so a first failure shows no note. After two try agains that failed,
// it reads "Attempt 3 didn't get through either."
void MainWindow::ShowSetupState() {
    const bool ready = model_->Setup() == AppModel::EngineReady;
    const bool failed = model_->Setup() == AppModel::SetupFailed;
    SetupView view;
    view.MainContentVisible = ready;
    view.Title = failed ? QStringLiteral("Setup couldn't finish") : QStringLiteral("Setting up\u2026");
    view.Text = failed ? model_->SetupFailure()
                       : QStringLiteral("Getting the download engine ready. This happens once and takes a few "
                                        "seconds.");
    view.ShowProgress = !failed;
    view.Progress = model_->SetupProgress();
    view.ShowTryAgain = failed;
    if (failed && setupTries_ > 1)
        view.RetryNote = QStringLiteral("Attempt %1 didn't get through either.").arg(setupTries_);
    // Taken before setupView_ changes, because TickerRunning reads MainContentVisible.
    const bool wasRunning = TickerRunning();
    if (!(view == setupView_)) {
        setupView_ = view;
        Q_EMIT SetupViewChanged();
    }
    if (TickerRunning() != wasRunning) Q_EMIT TickerRunningChanged();
    UpdateCommands();
}

void MainWindow::OnQueueChanged() {
    Vantrel::DownloadQueue& queue = model_->Queue();
    // Rows are synced first, so UpdateCommands below finds the selected index among the new rows.
    rows_->Sync(queue.Items(), model_);

    ListState state;
    state.ShowEmpty = queue.Items().isEmpty();
    state.Status = Formatting::Status(queue.Summary());
    // The all-items controls need at least two ready items.
    state.ShowAllItems = queue.ReadyItems().size() >= 2;
    state.AllVideo = model_->Settings().Mode == Mode::Video;
    state.ShowClearAll = queue.CanClearAll();
    const bool wasRunning = TickerRunning();
    if (!(state == listState_)) {
        listState_ = state;
        Q_EMIT ListStateChanged();
    }
    if (TickerRunning() != wasRunning) Q_EMIT TickerRunningChanged();
    UpdateCommands();
}

void MainWindow::UpdateCommands() {
    const Vantrel::DownloadQueue& queue = model_->Queue();
    // The scan stops at the first finished item.
    bool anyFinished = false;
    for (const Vantrel::QueueItem& item : queue.Items())
        if (item.State.IsFinished()) {
            anyFinished = true;
            break;
        }

    Commands c;
    // Paste and Settings both wait for the engine to be ready.
    c.Paste = model_->Setup() == AppModel::EngineReady;
    c.Settings = c.Paste;
    c.DownloadAll = !queue.ReadyItems().isEmpty();
    c.CancelAll = queue.HasActiveItems();
    c.ClearFinished = anyFinished;
    c.ClearAll = queue.CanClearAll();
    if (!(c == commands_)) {
        commands_ = c;
        Q_EMIT CommandsChanged();
    }
    // The rows may have moved under the selected index.
    RowViewModel* row = rows_->At(selectedIndex_);
    if (row != selectedRow_) {
        selectedRow_ = row;
        Q_EMIT SelectedRowChanged();
    }
}

RowViewModel* MainWindow::SelectedRow() const { return selectedRow_; }

void MainWindow::SetSelectedIndex(int index) {
    // Equal indices do nothing. Any other index refreshes the selected row through UpdateCommands.
    if (index == selectedIndex_) return;
    selectedIndex_ = index;
    Q_EMIT SelectedIndexChanged();
    UpdateCommands();
}

void MainWindow::SelectNewest() {
    // An empty list selects nothing. With three rows, index 2 is selected and the list is asked to
    // scroll there.
    const int count = rows_->Count();
    if (count == 0) return;
    SetSelectedIndex(count - 1);
    Q_EMIT scrollRequested(count - 1);
}

bool MainWindow::SelectRow(QUuid id) {
    const int index = rows_->IndexOf(id);
    if (index < 0) return false;
    SetSelectedIndex(index);
    Q_EMIT scrollRequested(index);
    return true;
}

void MainWindow::ShowAdded(std::optional<QUuid> id) {
    // A link the list already holds shows its own row.
    if (!(id && SelectRow(*id))) SelectNewest();
}

// Commands -------------------------------------------------------------------------------

void MainWindow::OnTryAgain() {
    // Counted before the run, so a failure it reports names this attempt.
    ++setupTries_;
    Vantrel::StartDetached(model_->RunSetupAsync());
}

void MainWindow::OnInstructions() { AppModel::OpenWebPage(AppModel::DocsUri(), model_->ShellRequest()); }

void MainWindow::OnPasteLink() { Vantrel::StartDetached(PasteAsync()); }

QCoro::Task<> MainWindow::PasteAsync() {
    // The window may be destroyed during the await; the result is applied only if it still exists.
    QPointer<MainWindow> self(this);
    const std::optional<QUuid> id = co_await model_->PasteLinkAsync();
    if (self) self->ShowAdded(id);
}

void MainWindow::OnSettings() {
    // At most one settings dialog, and only once the engine is ready, matching CanOpenSettings.
    if (settings_ || model_->Setup() != AppModel::EngineReady) return;
    settings_ = new Tarvio::SettingsDialog(model_, this);
    connect(settings_, &Tarvio::SettingsDialog::Closed, this, &MainWindow::OnSettingsClosed);
    Q_EMIT SettingsDialogChanged();
}

void MainWindow::OnSettingsClosed() {
    // A second Closed from the same dialog finds settings_ already null and does nothing.
    if (!settings_) return;
    // Texts that depend on the settings (sizes under best quality) are made afresh.
    OnQueueChanged();
    // Each row is refreshed with its own item.
    for (int i = 0; i < rows_->Count(); ++i) rows_->At(i)->Update(rows_->At(i)->Item());
    // Cleared before the signal, so QML reads a null SettingsDialog. deleteLater lets the dialog
    // finish the signal it may still be emitting.
    Tarvio::SettingsDialog* closed = std::exchange(settings_, nullptr);
    // Its view, closed from here, may still tell it closed while it goes.
    closed->disconnect(this);
    Q_EMIT SettingsDialogChanged();
    closed->deleteLater();
}

void MainWindow::OnExit() { window_->close(); }

void MainWindow::OnCancelAll() { model_->Queue().CancelAll(); }
void MainWindow::OnClearFinished() { model_->Queue().ClearFinished(); }
void MainWindow::OnClearAll() { model_->Queue().ClearAll(); }
void MainWindow::OnDownloadAll() { model_->DownloadAll(); }

void MainWindow::OnAllVideo() { ChooseForAll(Mode::Video); }
void MainWindow::OnAllAudio() { ChooseForAll(Mode::Audio); }

void MainWindow::ChooseForAll(Mode mode) {
    model_->SetModeForAll(mode);
    OnQueueChanged();
    // Told even when the mode stays: a click on the checked toggle or menu entry unchecked it.
    Q_EMIT ListStateChanged();
}

// Drag and drop --------------------------------------------------------------------------

void MainWindow::SetDropOverlay(bool shown) {
    // Emits only on a real change, so repeated DragMove events stay silent.
    if (shown == dropOverlay_) return;
    dropOverlay_ = shown;
    Q_EMIT DropOverlayChanged();
}

// While a dialog is open the window behind it takes nothing, as none of its shortcuts works.
bool MainWindow::TakesDrop(const QMimeData* data) const {
    return model_->Setup() == AppModel::EngineReady && !DialogOpen() && OffersLink(data);
}

bool MainWindow::OnDragOver(const QMimeData* data) {
    // A refused drag leaves the overlay as it was.
    if (!TakesDrop(data)) return false;
    SetDropOverlay(true);
    return true;
}

void MainWindow::OnDragLeave() { SetDropOverlay(false); }

bool MainWindow::OnDrop(const QMimeData* data) {
    // The overlay goes whether or not the drop is taken.
    SetDropOverlay(false);
    if (!TakesDrop(data)) return false;
    ShowAdded(model_->AddLinks(DroppedLinks(data), AppModel::LinkSource::Drop));
    return true;
}

// Closing --------------------------------------------------------------------------------

void MainWindow::SetCloseQuestion(bool open) {
    // Emits only on a real change.
    if (open == closeQuestionOpen_) return;
    closeQuestionOpen_ = open;
    Q_EMIT CloseQuestionChanged();
}

bool MainWindow::DialogOpen() const {
    // Covers the settings, the close question, the about box, the check dialog and the restart
    // question.
    return settings_ || closeQuestionOpen_ || updates_->AboutOpen() || updates_->CheckDialogOpen() ||
           updates_->RestartQuestionOpen();
}

void MainWindow::CloseDialogs() {
    if (settings_) settings_->Close();
    updates_->CloseAbout();
    // Both questions are answered no, as a dismissal would answer them.
    updates_->AnswerCheck(false);
    updates_->AnswerRestart(false);
}

bool MainWindow::OnClosing() {
    Vantrel::DownloadQueue& queue = model_->Queue();
    // The question comes only on the first request while downloads run. closing_, set by
    // OnStopAndClose or WaitThenCloseAsync, lets a later request through.
    if (!closing_ && queue.HasDownloadsInProgress()) {
        // One dialog at a time: the question takes the place of the one open, and holds back
        // a check's result from the moment that one closes.
        const bool asked = std::exchange(closeQuestionOpen_, true);
        CloseDialogs();
        if (!asked) Q_EMIT CloseQuestionChanged();
        return false;
    }
    // The window goes: nothing opens over it any more.
    leaving_ = true;
    // Bounds are saved here, before any wait, while the window still has its geometry.
    SaveWindowState();
    StopTicker();
    // Remaining active work gets up to two seconds; the window closes again afterwards from
    // WaitThenCloseAsync.
    if (queue.HasActiveItems()) {
        Vantrel::StartDetached(WaitThenCloseAsync());
        return false;
    }
    // The program ends with this window, which it would not while another stays open.
    Tarvio::SettingsDialog::CloseSignInWindow();
    return true;
}

void MainWindow::OnStopAndClose() {
    leaving_ = true;
    SetCloseQuestion(false);
    // Set before the shutdown, so the close that follows it passes the question.
    closing_ = true;
    Vantrel::StartDetached(StopThenCloseAsync());
}

void MainWindow::OnKeepDownloading() { SetCloseQuestion(false); }

QCoro::Task<> MainWindow::StopThenCloseAsync() {
    QPointer<MainWindow> self(this);
    // No time limit here: the close waits for the whole shutdown. That close comes back through
    // OnClosing.
    co_await model_->Queue().ShutDownAsync();
    if (self && self->window_) self->window_->close();
}

QCoro::Task<> MainWindow::WaitThenCloseAsync() {
    QPointer<MainWindow> self(this);
    // After at most 2000 ms, whatever is still active is cancelled, and the window closes with
    // closing_ set.
    const std::chrono::milliseconds limit(2000);
    co_await model_->Queue().ShutDownAsync(limit);
    if (!self) co_return;
    closing_ = true;
    model_->Queue().CancelAll();
    if (window_) window_->close();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only the window's own events are handled here; others go to the base filter.
    if (watched != window_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (OnDragOver(drag->mimeData())) {
            // Copy when the source offers it, otherwise Link. The event is consumed whether it is
            // accepted or ignored.
            drag->setDropAction(drag->possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::LinkAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        OnDragLeave();
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (OnDrop(drop->mimeData())) {
            drop->setDropAction(drop->possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::LinkAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    case QEvent::Expose:
        // Before the render loop sees it; the window's exposed flag is already current.
        NoteVisibility();
        // false lets the window handle the expose itself.
        return false;
    case QEvent::Close:
        // A refused close is ignored and consumed, so the window stays open.
        if (!OnClosing()) {
            event->ignore();
            return true;
        }
        return false;
    default:
        return QObject::eventFilter(watched, event);
    }
}

// Ticker ---------------------------------------------------------------------------------

bool MainWindow::TickerRunning() const {
    // Runs only while the main content shows the empty list in a window on screen, and never again
    // after StopTicker.
    return !tickerStopped_ && windowSeen_ && setupView_.MainContentVisible && listState_.ShowEmpty;
}

// Frames of a window nobody sees would only keep a core busy.
void MainWindow::NoteVisibility() {
    const QWindow::Visibility visibility = window_->visibility();
    // Exposed but minimised or hidden counts as not seen.
    const bool seen = window_->isExposed() && visibility != QWindow::Hidden && visibility != QWindow::Minimized;
    if (seen == windowSeen_) return;
    // Read before windowSeen_ changes, so a change in the running state is signalled.
    const bool wasRunning = TickerRunning();
    windowSeen_ = seen;
    if (TickerRunning() != wasRunning) Q_EMIT TickerRunningChanged();
}

void MainWindow::StopTicker() {
    // Nothing clears tickerStopped_, so the ticker stays off until the window goes.
    if (tickerStopped_) return;
    const bool wasRunning = TickerRunning();
    tickerStopped_ = true;
    if (wasRunning) Q_EMIT TickerRunningChanged();
}

void MainWindow::OnRendering(double textWidth) {
    if (!TickerRunning()) return;
    const double half = textWidth / 2;
    // Also rejects zero, negative and NaN widths. Such a width would make fmod meaningless.
    if (!(half > 0)) return;
    const double travelled = double(start_.elapsed()) / 1000 * kTickerSpeed;
    // A text 2000 pixels wide has a half of 1000. After 20 s it has travelled 1400, so the shift
    // is −400. The shift always lies in (−half, 0].
    const double shift = -std::fmod(travelled, half);
    if (shift == tickerShift_) return;
    tickerShift_ = shift;
    Q_EMIT TickerShiftChanged();
}

// Bounds ---------------------------------------------------------------------------------

void MainWindow::RestoreBounds() {
    const std::optional<QList<qint32>>& stored = model_->Settings().WindowBounds;
    // Stored bounds are used only when all four values are there, the rectangle is valid and
    // ScreenFor gives a screen for it.
    if (stored && stored->size() == 4) {
        const QRect physical((*stored)[0], (*stored)[1], (*stored)[2], (*stored)[3]);
        if (QScreen* screen = physical.isValid() ? ScreenFor(physical) : nullptr) {
            window_->setScreen(screen);
            window_->setGeometry(ToLogical(physical, screen));
            NoteGeometry();
            return;
        }
    }
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    // With no usable stored bounds the window is 540 by 710 and centred. In an available area of
    // 1920 by 1040 at 0,0 it lands at x = (1920 − 540) / 2 = 690 and y = (1040 − 710) / 2 = 165.
    window_->resize(kDefaultWidth, kDefaultHeight);
    if (screen) {
        const QRect area = screen->availableGeometry();
        window_->setPosition(area.x() + (area.width() - window_->width()) / 2,
                             area.y() + (area.height() - window_->height()) / 2);
    }
    NoteGeometry();
}

void MainWindow::NoteGeometry() {
    // Maximised, minimised or full-screen geometry is never recorded, so SaveWindowState can fall
    // back to the last normal bounds.
    if (window_ && window_->windowStates() == Qt::WindowNoState) normalGeometry_ = window_->geometry();
}

void MainWindow::SaveWindowState() {
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    // A maximised or minimised window keeps the bounds it had before.
    const bool normal = window_->windowStates() == Qt::WindowNoState;
    // With no recorded normal geometry, the current geometry is saved even when not normal.
    const QRect logical = normal ? window_->geometry() : normalGeometry_.value_or(window_->geometry());
    // Saved in physical pixels, converted on the window's screen, or on the primary screen when it
    // has none; RestoreBounds converts back.
    const QRect physical = screen ? ToPhysical(logical, screen) : logical;
    AppSettings& settings = model_->Settings();
    settings.WindowBounds = QList<qint32>{physical.x(), physical.y(), physical.width(), physical.height()};
    try {
        settings.Save();
    } catch (const std::exception&) {
        // A settings file that cannot be written must not keep the window open.
    }
}

}  // namespace Tarvio
