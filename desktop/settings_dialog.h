#pragma once

#include <optional>

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "core/mode.h"
#include "sign_in_window.h"
#include "tools/tool_manager.h"

namespace Tarvio {

class AppModel;

// Drives qml/SettingsDialogView.qml: the destination folders, best quality, the
// sign-in and its use, and the tools with their update. Every open makes a new
// controller that reads the current state afresh. Lives on the UI thread.
class SettingsDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the main window")
    Q_PROPERTY(bool BestQuality READ BestQuality NOTIFY BestQualityChanged)
    Q_PROPERTY(QString VideoFolderText READ VideoFolderText NOTIFY FoldersChanged)
    Q_PROPERTY(QString VideoFolderTip READ VideoFolderTip NOTIFY FoldersChanged)
    Q_PROPERTY(bool VideoFolderWarning READ VideoFolderWarning NOTIFY FoldersChanged)
    Q_PROPERTY(QString AudioFolderText READ AudioFolderText NOTIFY FoldersChanged)
    Q_PROPERTY(QString AudioFolderTip READ AudioFolderTip NOTIFY FoldersChanged)
    Q_PROPERTY(bool AudioFolderWarning READ AudioFolderWarning NOTIFY FoldersChanged)
    Q_PROPERTY(QString SignInNote READ SignInNote CONSTANT)
    Q_PROPERTY(QString AccountStatus READ AccountStatus NOTIFY AccountChanged)
    Q_PROPERTY(QString AccountButtonText READ AccountButtonText NOTIFY AccountChanged)
    Q_PROPERTY(bool AccountEnabled READ AccountEnabled NOTIFY AccountChanged)
    Q_PROPERTY(bool ShowUseSignIn READ ShowUseSignIn NOTIFY AccountChanged)
    Q_PROPERTY(bool UseSignIn READ UseSignIn NOTIFY AccountChanged)
    Q_PROPERTY(QString SignInProblem READ SignInProblem NOTIFY AccountChanged)
    Q_PROPERTY(QVariantList Tools READ Tools NOTIFY ToolsChanged)
    Q_PROPERTY(QString ToolsStatus READ ToolsStatus NOTIFY ToolsStatusChanged)
    Q_PROPERTY(bool Updating READ Updating NOTIFY UpdatingChanged)

public:
    explicit SettingsDialog(AppModel* model, QObject* parent = nullptr);
    ~SettingsDialog() override;

    // Display form of a folder: the home folder as "~", and a long path cut
    // to its last parts after "…/".
    static QString Shorten(const QString& path);
    static QString Shorten(const QString& path, const QString& home);
    // Whether the folder exists, or its parent does.
    static bool IsReachable(const QString& path);
    // A tool's state in words.
    static QString Describe(const Vantrel::ToolManager::ToolStatus& status);
    // The age of the last update check.
    static QString Relative(const QDateTime& time);
    static QString Relative(const QDateTime& time, const QDateTime& now);

    // The site the sign-in window opens; tests put a local one here.
    SignInWindow::Site SignInSite = SignInWindow::DefaultSite();
    // The browser's library the sign-in window loads.
    QString SignInLibrary = SignInWindow::DefaultLibrary();

    bool BestQuality() const { return bestQuality_; }
    QString VideoFolderText() const { return videoText_; }
    QString VideoFolderTip() const { return videoTip_; }
    bool VideoFolderWarning() const { return videoWarning_; }
    QString AudioFolderText() const { return audioText_; }
    QString AudioFolderTip() const { return audioTip_; }
    bool AudioFolderWarning() const { return audioWarning_; }
    // The sign-in window's note.
    static QString SignInNote();
    QString AccountStatus() const { return accountStatus_; }
    QString AccountButtonText() const { return accountButtonText_; }
    bool AccountEnabled() const { return accountEnabled_; }
    bool ShowUseSignIn() const { return showUseSignIn_; }
    bool UseSignIn() const { return useSignIn_; }
    QString SignInProblem() const { return signInProblem_; }
    QVariantList Tools() const { return tools_; }
    QString ToolsStatus() const { return toolsStatus_; }
    bool Updating() const { return updating_; }
    // The open sign-in window, or null; one at a time in the process.
    SignInWindow* OpenSignInWindow() const;
    // Closes the open sign-in window, if there is one: it goes with the main window.
    static void CloseSignInWindow();

    void ShowFolders();
    void ShowAccount();
    void ShowTools();

    Q_INVOKABLE void OnBestQuality(bool checked);
    Q_INVOKABLE void OnUseSignIn(bool checked);
    Q_INVOKABLE void OnAccount();
    Q_INVOKABLE void OnUpdateEngine();
    // Where the folder picker for a kind opens: that kind's folder, or its nearest
    // parent that exists, else the home folder.
    Q_INVOKABLE QUrl StartFolder(Vantrel::Mode mode) const;
    // The folder picker's choice for a kind.
    Q_INVOKABLE void ChooseFolder(Vantrel::Mode mode, const QUrl& folder);
    Q_INVOKABLE void Close();

Q_SIGNALS:
    void Closed();
    void BestQualityChanged();
    void FoldersChanged();
    void AccountChanged();
    void ToolsChanged();
    void ToolsStatusChanged();
    void UpdatingChanged();

private:
    QCoro::Task<> UpdateEngine();
    void FollowSignInWindow(SignInWindow* window);
    std::optional<QString> Root() const;
    void SetToolsStatus(const QString& text);
    void SetUpdating(bool updating);

    AppModel* model_;
    bool bestQuality_ = false;
    QString videoText_, videoTip_, audioText_, audioTip_;
    bool videoWarning_ = false, audioWarning_ = false;
    QString accountStatus_, accountButtonText_, signInProblem_;
    bool accountEnabled_ = true, showUseSignIn_ = false, useSignIn_ = false;
    QVariantList tools_;
    QString toolsStatus_;
    bool updating_ = false;
};

}  // namespace Tarvio
