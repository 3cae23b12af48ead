#pragma once

#include <memory>
#include <optional>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class QEvent;
class QMimeData;
class QQmlEngine;
class QQuickWindow;

namespace Vantrel {
enum class Mode;
}

namespace Tarvio {

class AppModel;
class RowViewModel;
class Rows;
class SettingsDialog;
class UpdateController;

// The program's one top-level window: owns the application model, the rows that mirror the
// download queue, the update controller and the closing flag, and runs the window's logic.
// Main.qml lays it out, binds to the properties below and forwards clicks to the On...
// commands; it reaches this object as its required property `window`.
//
// The program's entry needs only:
//     Tarvio::ConfigureStyle();
//     Tarvio::MainWindow window;
//     window.Show();
//     return app.exec();
class MainWindow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program's entry")
    Q_MOC_INCLUDE("app_model.h")
    Q_MOC_INCLUDE("rows.h")
    Q_MOC_INCLUDE("row_view_model.h")
    Q_MOC_INCLUDE("update_controller.h")
    Q_MOC_INCLUDE("settings_dialog.h")

    Q_PROPERTY(QString Title READ Title CONSTANT)
    Q_PROPERTY(Tarvio::AppModel* Model MEMBER model_ CONSTANT)
    Q_PROPERTY(Tarvio::Rows* Rows MEMBER rows_ CONSTANT)
    Q_PROPERTY(Tarvio::UpdateController* Updates MEMBER updates_ CONSTANT)
    // The open settings dialog's controller; null while the dialog is closed.
    Q_PROPERTY(Tarvio::SettingsDialog* SettingsDialog MEMBER settings_ NOTIFY SettingsDialogChanged)

    // The set-up panel, or the main content.
    Q_PROPERTY(bool MainContentVisible READ MainContentVisible NOTIFY SetupViewChanged)
    Q_PROPERTY(QString SetupTitle READ SetupTitle NOTIFY SetupViewChanged)
    Q_PROPERTY(QString SetupText READ SetupText NOTIFY SetupViewChanged)
    Q_PROPERTY(bool ShowSetupProgress READ ShowSetupProgress NOTIFY SetupViewChanged)
    Q_PROPERTY(double SetupProgress READ SetupProgress NOTIFY SetupViewChanged)
    Q_PROPERTY(bool ShowTryAgain READ ShowTryAgain NOTIFY SetupViewChanged)
    // After a try again that failed: which attempt it was, so a failure that comes back at
    // once still shows that it tried.
    Q_PROPERTY(QString SetupRetryNote READ SetupRetryNote NOTIFY SetupViewChanged)
    Q_PROPERTY(QString InputProblem READ InputProblem NOTIFY InputProblemChanged)

    // The list-wide elements.
    Q_PROPERTY(bool ShowEmpty READ ShowEmpty NOTIFY ListStateChanged)
    Q_PROPERTY(bool ShowList READ ShowList NOTIFY ListStateChanged)
    Q_PROPERTY(QString StatusText READ StatusText NOTIFY ListStateChanged)
    Q_PROPERTY(bool ShowAllItems READ ShowAllItems NOTIFY ListStateChanged)
    Q_PROPERTY(bool AllVideo READ AllVideo NOTIFY ListStateChanged)
    Q_PROPERTY(bool AllAudio READ AllAudio NOTIFY ListStateChanged)
    Q_PROPERTY(bool ShowClearAll READ ShowClearAll NOTIFY ListStateChanged)

    // Which of the list's menu commands are enabled.
    Q_PROPERTY(bool CanPaste READ CanPaste NOTIFY CommandsChanged)
    Q_PROPERTY(bool CanOpenSettings READ CanOpenSettings NOTIFY CommandsChanged)
    Q_PROPERTY(bool CanDownloadAll READ CanDownloadAll NOTIFY CommandsChanged)
    Q_PROPERTY(bool CanCancelAll READ CanCancelAll NOTIFY CommandsChanged)
    Q_PROPERTY(bool CanClearFinished READ CanClearFinished NOTIFY CommandsChanged)
    Q_PROPERTY(bool CanClearAll READ CanClearAll NOTIFY CommandsChanged)

    // The row list's current row; the list writes it back when the user selects a row.
    Q_PROPERTY(int SelectedIndex READ SelectedIndex WRITE SetSelectedIndex NOTIFY SelectedIndexChanged)
    // That row, whose own commands the Item menu offers as the row does; null while none is.
    Q_PROPERTY(Tarvio::RowViewModel* SelectedRow READ SelectedRow NOTIFY SelectedRowChanged)
    Q_PROPERTY(bool ShowDropOverlay READ ShowDropOverlay NOTIFY DropOverlayChanged)
    Q_PROPERTY(bool CloseQuestionOpen READ CloseQuestionOpen NOTIFY CloseQuestionChanged)

    // The empty list's greeting, which scrolls left while it is shown.
    Q_PROPERTY(QString TickerText READ TickerText CONSTANT)
    Q_PROPERTY(double TickerShift READ TickerShift NOTIFY TickerShiftChanged)
    Q_PROPERTY(bool TickerRunning READ TickerRunning NOTIFY TickerRunningChanged)

public:
    // The shipped window: builds the application model itself.
    MainWindow();
    // Tests hand in a model built over fixture tools.
    explicit MainWindow(std::unique_ptr<AppModel> model);
    ~MainWindow() override;

    // Shows the window at the bounds RestoreBounds chose.
    void Show();
    // Brings the window to the front for a later start: back from minimised in the state it
    // had, above the others, and active where the window system lets it.
    void BringForward();

    AppModel& Model() const { return *model_; }
    UpdateController* Updates() const { return updates_; }
    QQuickWindow* Window() const { return window_; }
    bool ClosingFlag() const { return closing_; }

    // The greeting: 267 characters, ten blanks at each end, written twice.
    static QString Greeting();
    static QString PreviewTitle();

    void ShowSetupState();
    void OnQueueChanged();
    void UpdateCommands();
    void SelectNewest();
    // Selects the row of that item and scrolls it into view; false when no row has it.
    bool SelectRow(QUuid id);
    // After a paste or a drop: the row of the item AddLinks named, else the newest.
    void ShowAdded(std::optional<QUuid> id);
    void RestoreBounds();
    void SaveWindowState();

    // Drag and drop, also driven by tests: whether a drag of this data is taken, and whether
    // the drop was.
    bool OnDragOver(const QMimeData* data);
    void OnDragLeave();
    bool OnDrop(const QMimeData* data);
    // One closing request: true lets the window close now.
    bool OnClosing();

    Q_INVOKABLE void OnTryAgain();
    Q_INVOKABLE void OnInstructions();
    Q_INVOKABLE void OnPasteLink();
    Q_INVOKABLE void OnSettings();
    Q_INVOKABLE void OnExit();
    Q_INVOKABLE void OnCancelAll();
    Q_INVOKABLE void OnClearFinished();
    Q_INVOKABLE void OnClearAll();
    Q_INVOKABLE void OnDownloadAll();
    Q_INVOKABLE void OnAllVideo();
    Q_INVOKABLE void OnAllAudio();
    // The closing question's two answers.
    Q_INVOKABLE void OnStopAndClose();
    Q_INVOKABLE void OnKeepDownloading();
    // Once per rendered frame while the ticker runs, with the ticker text's width.
    Q_INVOKABLE void OnRendering(double textWidth);

    QString Title() const;
    Tarvio::Rows* RowList() const { return rows_; }
    // The open settings dialog's controller, or null.
    Tarvio::SettingsDialog* SettingsDialog() const { return settings_; }
    bool MainContentVisible() const { return setupView_.MainContentVisible; }
    QString SetupTitle() const { return setupView_.Title; }
    QString SetupText() const { return setupView_.Text; }
    bool ShowSetupProgress() const { return setupView_.ShowProgress; }
    double SetupProgress() const { return setupView_.Progress; }
    bool ShowTryAgain() const { return setupView_.ShowTryAgain; }
    QString SetupRetryNote() const { return setupView_.RetryNote; }
    QString InputProblem() const { return inputProblem_; }
    bool ShowEmpty() const { return listState_.ShowEmpty; }
    bool ShowList() const { return !listState_.ShowEmpty; }
    QString StatusText() const { return listState_.Status; }
    bool ShowAllItems() const { return listState_.ShowAllItems; }
    bool AllVideo() const { return listState_.AllVideo; }
    bool AllAudio() const { return !listState_.AllVideo; }
    bool ShowClearAll() const { return listState_.ShowClearAll; }
    bool CanPaste() const { return commands_.Paste; }
    bool CanOpenSettings() const { return commands_.Settings; }
    bool CanDownloadAll() const { return commands_.DownloadAll; }
    bool CanCancelAll() const { return commands_.CancelAll; }
    bool CanClearFinished() const { return commands_.ClearFinished; }
    bool CanClearAll() const { return commands_.ClearAll; }
    int SelectedIndex() const { return selectedIndex_; }
    void SetSelectedIndex(int index);
    Tarvio::RowViewModel* SelectedRow() const;
    bool ShowDropOverlay() const { return dropOverlay_; }
    bool CloseQuestionOpen() const { return closeQuestionOpen_; }
    // One of the window's dialogs is open: the settings, a question, the about box or the
    // check's result.
    bool DialogOpen() const;
    QString TickerText() const { return Greeting(); }
    double TickerShift() const { return tickerShift_; }
    bool TickerRunning() const;

Q_SIGNALS:
    void SetupViewChanged();
    void SettingsDialogChanged();
    void InputProblemChanged();
    void ListStateChanged();
    void CommandsChanged();
    void SelectedIndexChanged();
    void SelectedRowChanged();
    void DropOverlayChanged();
    void CloseQuestionChanged();
    void TickerShiftChanged();
    void TickerRunningChanged();
    // The list selects and shows the row at index (SelectNewest). Lower case: QML finds a
    // handler only for a signal whose name starts so.
    void scrollRequested(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct SetupView {
        bool MainContentVisible = false;
        QString Title;
        QString Text;
        bool ShowProgress = true;
        double Progress = 0;
        bool ShowTryAgain = false;
        QString RetryNote;
        bool operator==(const SetupView&) const = default;
    };
    struct ListState {
        bool ShowEmpty = true;
        QString Status;
        bool ShowAllItems = false;
        bool AllVideo = true;
        bool ShowClearAll = false;
        bool operator==(const ListState&) const = default;
    };
    struct Commands {
        bool Paste = false;
        bool Settings = false;
        bool DownloadAll = false;
        bool CancelAll = false;
        bool ClearFinished = false;
        bool ClearAll = false;
        bool operator==(const Commands&) const = default;
    };

    void Build();
    void OnSettingsClosed();
    void OnInputProblemChanged();
    void ChooseForAll(Vantrel::Mode mode);
    void SetDropOverlay(bool shown);
    bool TakesDrop(const QMimeData* data) const;
    void SetCloseQuestion(bool open);
    // Closes whichever dialog is open, as its Close or Escape would.
    void CloseDialogs();
    void StopTicker();
    void NoteVisibility();
    void NoteGeometry();
    QCoro::Task<> PasteAsync();
    QCoro::Task<> StopThenCloseAsync();
    QCoro::Task<> WaitThenCloseAsync();

    AppModel* model_ = nullptr;  // a child of this window, like the rows and the updates
    Tarvio::Rows* rows_ = nullptr;
    UpdateController* updates_ = nullptr;
    Tarvio::SettingsDialog* settings_ = nullptr;
    std::unique_ptr<QQmlEngine> engine_;
    QQuickWindow* window_ = nullptr;
    QElapsedTimer start_;
    bool closing_ = false;
    // The window closes, or waits for its work to end and then closes.
    bool leaving_ = false;
    bool tickerStopped_ = false;
    // The window is on screen: shown, not minimised, and exposed.
    bool windowSeen_ = false;
    bool dropOverlay_ = false;
    bool closeQuestionOpen_ = false;
    int selectedIndex_ = -1;
    QPointer<Tarvio::RowViewModel> selectedRow_;
    // Set-up runs so far: the one at launch, then one per try again.
    int setupTries_ = 1;
    double tickerShift_ = 0;
    // The last position and size of the window in its normal state, device-independent.
    std::optional<QRect> normalGeometry_;
    SetupView setupView_;
    QString inputProblem_;
    ListState listState_;
    Commands commands_;
};

}  // namespace Tarvio
