/*
 * Backs the settings view: each Show method reads the model and the files on disk into plain
 * fields, then emits the signal that the view's properties listen to. The On and Choose methods
 * change settings or files and then call the matching Show method again. At most one sign-in
 * window exists per process, held in a shared guarded pointer that every dialog checks, so a
 * dialog opened mid sign-in follows the same window. Sign-out and engine updates run as detached
 * coroutines that check the dialog still exists before touching it.
 */
#include "settings_dialog.h"

#include <exception>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>

#include "app_model.h"
#include "app_settings.h"
#include "style.h"
#include "core/data_layout.h"
#include "core/detached.h"
#include "core/files.h"
#include "core/sign_in.h"

namespace Tarvio {

namespace {

// A shortened path is the tail plus the two characters of "…/", so 38 + 2 keeps it within 40.
constexpr qsizetype kShortLength = 40;
constexpr qsizetype kTailLength = 38;

// The home folder without trailing separators; empty when it is the root,
// which would otherwise turn every path into "~".
QString TrimmedHome(const QString& home) {
    QString trimmed = home;
    while (trimmed.endsWith(u'/')) trimmed.chop(1);
    return trimmed;
}

QString Number(qint64 number) {
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(number);
}

// The one sign-in window of the process, whichever dialog opened it: two
// windows on one browser profile would fight over it.
QPointer<SignInWindow>& OpenWindow() {
    // QPointer clears itself when the window is destroyed, so a null value means no sign-in is
    // under way.
    static QPointer<SignInWindow> window;
    return window;
}

// The dialog is held by QPointer and the folder by value, because the coroutine can outlive both
// the dialog and the caller's frame.
QCoro::Task<> SignOut(QPointer<SettingsDialog> dialog, QString folder) {
    // Retries for up to a second on what is in use: off the UI thread.
    auto remove = [folder] { Vantrel::Files::TryDeleteDirectory(folder); };
    co_await QtConcurrent::run(remove);
    // Refreshes the account state only if the dialog is still open once the folder is gone.
    if (dialog) dialog->ShowAccount();
}

}  // namespace

SettingsDialog::SettingsDialog(AppModel* model, QObject* parent) : QObject(parent), model_(model) {
    bestQuality_ = model_->Settings().BestQuality;
    // Following an existing window means this dialog refreshes too when that window finishes.
    if (SignInWindow* open = OpenWindow()) {
        // A sign-in is still going on from an earlier opening: follow it, and bring it to the front.
        FollowSignInWindow(open);
        open->Activate();
    }
    // All three fill their fields before the view first reads the properties.
    ShowFolders();
    ShowAccount();
    ShowTools();
}

SettingsDialog::~SettingsDialog() = default;

QString SettingsDialog::Shorten(const QString& path) {
    return Shorten(path, QDir::homePath());
}

QString SettingsDialog::Shorten(const QString& path, const QString& home) {
    QString text = path;
    const QString prefix = TrimmedHome(home);
    // The prefix must end at a separator: with home "/home/user", "/home/user/Videos" becomes
    // "~/Videos", but "/home/username" is left as it is.
    if (!prefix.isEmpty() && path.startsWith(prefix) &&
        (path.size() == prefix.size() || path[prefix.size()] == u'/'))
        text = QStringLiteral("~") + path.mid(prefix.size());
    if (text.size() <= kShortLength) return text;

    const QStringList parts = text.split(u'/');
    QString tail = parts.last();
    // Parts are added from the right while the tail stays within 38 characters. Index 0 (the "~"
    // or the empty part before a leading slash) is never added, and a last part longer than 38 is
    // still returned whole.
    for (qsizetype i = parts.size() - 2; i >= 1; --i) {
        if (tail.size() + parts[i].size() + 1 > kTailLength) break;
        tail = parts[i] + u'/' + tail;
    }
    return QStringLiteral("\u2026/") + tail;
}

bool SettingsDialog::IsReachable(const QString& path) {
    if (path.isEmpty()) return false;
    if (QFileInfo(path).isDir()) return true;
    QString trimmed = path;
    // A trailing slash is dropped so that the parent is the folder above, but "/" is kept as it
    // is.
    if (trimmed.size() > 1 && trimmed.endsWith(u'/')) trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    // A bare name has no parent to check, and the root without a directory has none above it.
    if (slash < 0 || trimmed == u"/") return false;
    const QString parent = slash == 0 ? QStringLiteral("/") : trimmed.left(slash);
    return QFileInfo(parent).isDir();
}

QString SettingsDialog::Describe(const Vantrel::ToolManager::ToolStatus& status) {
    using Origin = Vantrel::ToolManager::Origin;
    if (const auto* fetched = status.Origin.As<Origin::Fetched>()) return fetched->Version;
    if (status.Origin.Is<Origin::System>())
        return QStringLiteral("using the copy in ") + status.Directory.value_or(QString());
    return QStringLiteral("not installed");
}

QString SettingsDialog::Relative(const QDateTime& time) {
    return Relative(time, QDateTime::currentDateTimeUtc());
}

QString SettingsDialog::Relative(const QDateTime& time, const QDateTime& now) {
    const qint64 age = time.msecsTo(now);
    // Whole units, rounded down: 90 minutes is 5,400,000 ms, which gives "1 h ago". A time in the
    // future gives a negative age and so "just now".
    if (age < 60'000) return QStringLiteral("just now");
    if (age < 3'600'000) return Number(age / 60'000) + QStringLiteral(" min ago");
    if (age < 86'400'000) return Number(age / 3'600'000) + QStringLiteral(" h ago");
    // The date as the clock showed it where the time was taken.
    return QLocale().toString(time.date(), QLocale::ShortFormat);
}

QUrl SettingsDialog::StartFolder(Vantrel::Mode mode) const {
    const AppSettings& settings = model_->Settings();
    const std::optional<QString>& chosen = mode == Vantrel::Mode::Audio ? settings.AudioFolder : settings.VideoFolder;
    QString path = QDir::cleanPath(chosen.value_or(AppModel::DefaultFolder()));
    // Climbs to the nearest existing folder. The parent of "/" is "/", which ends the loop, and a
    // path that never becomes absolute falls back to home.
    while (QDir::isAbsolutePath(path)) {
        if (QFileInfo(path).isDir()) return QUrl::fromLocalFile(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path) break;
        path = parent;
    }
    return QUrl::fromLocalFile(QDir::homePath());
}

QString SettingsDialog::SignInNote() { return SignInWindow::Note(); }

std::optional<QString> SettingsDialog::Root() const {
    return model_->DataRoot();
}

void SettingsDialog::ShowFolders() {
    const AppSettings& settings = model_->Settings();
    const QString video = settings.VideoFolder.value_or(AppModel::DefaultFolder());
    const QString audio = settings.AudioFolder.value_or(AppModel::DefaultFolder());
    videoText_ = Shorten(video);
    videoTip_ = video;
    // The warning appears only when neither the folder nor its parent exists, since a missing last
    // folder can still be made.
    videoWarning_ = !IsReachable(video);
    audioText_ = Shorten(audio);
    audioTip_ = audio;
    audioWarning_ = !IsReachable(audio);
    Q_EMIT FoldersChanged();
}

void SettingsDialog::ShowAccount() {
    const bool signedIn = QFileInfo::exists(Vantrel::SignIn::CookiesFile(Root()));
    const bool signingIn = !OpenWindow().isNull();
    // A sign-in in progress takes priority over the cookies already on disk.
    accountStatus_ = signingIn ? QStringLiteral("Signing in\u2026")
                     : signedIn ? QStringLiteral("Signed in")
                                : QStringLiteral("Not signed in");
    accountButtonText_ = signedIn ? QStringLiteral("Sign Out") : QStringLiteral("Sign In\u2026");
    // While a sign-in window is open, the button is off; the window is brought forward from
    // OnAccount instead.
    accountEnabled_ = !signingIn;
    showUseSignIn_ = signedIn;
    // Sign-in use counts as on unless the off marker file exists.
    useSignIn_ = !QFileInfo::exists(Vantrel::SignIn::DisabledMarker(Root()));
    Q_EMIT AccountChanged();
}

void SettingsDialog::ShowTools() {
    Vantrel::ToolManager& tools = model_->Tools();
    QVariantList rows;
    for (const auto& status : tools.Status()) {
        QVariantMap row;
        // The view reads these two keys from each row.
        row.insert(QStringLiteral("Id"), status.Id);
        row.insert(QStringLiteral("Description"), Describe(status));
        rows.append(row);
    }
    tools_ = rows;
    Q_EMIT ToolsChanged();
    const auto lastCheck = tools.LoadState().LastUpdateCheck;
    // With no update check recorded, the status text is empty.
    SetToolsStatus(lastCheck ? QStringLiteral("Last checked ") + Relative(*lastCheck) : QString());
}

void SettingsDialog::OnBestQuality(bool checked) {
    // Saved on every call; the signal fires only on a real change.
    model_->Settings().BestQuality = checked;
    model_->SaveSettings();
    if (bestQuality_ != checked) {
        bestQuality_ = checked;
        Q_EMIT BestQualityChanged();
    }
}

void SettingsDialog::OnUseSignIn(bool checked) {
    // The earlier problem is cleared first. ShowAccount emits AccountChanged, which also updates
    // SignInProblem.
    signInProblem_.clear();
    try {
        Vantrel::SignIn::SetEnabled(checked, Root());
    } catch (const std::exception& error) {
        signInProblem_ = QStringLiteral("The sign-in couldn't be switched off: ") + QString::fromUtf8(error.what());
    }
    ShowAccount();
}

void SettingsDialog::OnAccount() {
    // A second press while a window is open only brings that window forward.
    if (SignInWindow* open = OpenWindow()) {
        open->Activate();
        return;
    }
    if (QFileInfo::exists(Vantrel::SignIn::CookiesFile(Root()))) {
        // The cookies, the off marker and the browser's profile go together.
        const QString folder = Vantrel::DataLayout::SignIn(model_->DataRoot());
        // Deletes the whole sign-in folder in the background; ShowAccount runs again once it is
        // gone.
        Vantrel::StartDetached(SignOut(QPointer<SettingsDialog>(this), folder));
    } else {
        signInProblem_.clear();
        SignInWindow* window = nullptr;
        try {
            // Not the dialog's child: the window stays open when the dialog closes first.
            window = new SignInWindow(Root(), IsDark(QGuiApplication::palette()), SignInSite, SignInLibrary);
        } catch (const SignInUnavailable& error) {
            signInProblem_ = QString::fromUtf8(error.what());
            ShowAccount();
            return;
        }
        // Registered before any connection so that other dialogs see the window at once.
        OpenWindow() = window;
        // Connected first, so that every dialog sees it gone when it looks again.
        connect(window, &SignInWindow::Finished, window, [window] {
            if (OpenWindow() == window) OpenWindow().clear();
            window->deleteLater();
        });
        FollowSignInWindow(window);
        window->Activate();
    }
    // Right after a start this shows "Signing in…"; after a sign-out request it still shows the
    // state from before the deletion.
    ShowAccount();
}

SignInWindow* SettingsDialog::OpenSignInWindow() const {
    return OpenWindow();
}

void SettingsDialog::CloseSignInWindow() {
    if (SignInWindow* open = OpenWindow()) open->Close();
}

void SettingsDialog::FollowSignInWindow(SignInWindow* window) {
    // The connection's context is this dialog, so it is dropped when the dialog is destroyed while
    // the window lives on.
    connect(window, &SignInWindow::Finished, this, &SettingsDialog::ShowAccount);
}

void SettingsDialog::OnUpdateEngine() {
    // Ignores repeat presses until the running update resets updating_.
    if (updating_) return;
    Vantrel::StartDetached(UpdateEngine());
}

QCoro::Task<> SettingsDialog::UpdateEngine() {
    QPointer<SettingsDialog> alive(this);
    AppModel* model = model_;
    SetUpdating(true);
    SetToolsStatus(QStringLiteral("Checking for updates\u2026"));
    QString result;
    try {
        result = co_await model->UpdateEngineAsync();
    } catch (const std::exception& error) {
        result = QString::fromUtf8(error.what());
    }
    // If the dialog closed while the update ran, its members are gone and nothing more is touched.
    if (!alive) co_return;
    ShowTools();
    // Set after ShowTools so that the update's result replaces the "Last checked" text; a thrown
    // error's message is shown the same way.
    SetToolsStatus(result);
    SetUpdating(false);
}

void SettingsDialog::ChooseFolder(Vantrel::Mode mode, const QUrl& folder) {
    if (!folder.isLocalFile()) return;
    QString path = QDir::cleanPath(folder.toLocalFile());
    if (path.isEmpty()) return;
    // Any mode other than Audio is stored as Video.
    model_->SetFolder(mode == Vantrel::Mode::Audio ? Vantrel::Mode::Audio : Vantrel::Mode::Video, path);
    ShowFolders();
}

void SettingsDialog::Close() {
    Q_EMIT Closed();
}

void SettingsDialog::SetToolsStatus(const QString& text) {
    // Both setters emit only when the value changes.
    if (toolsStatus_ == text) return;
    toolsStatus_ = text;
    Q_EMIT ToolsStatusChanged();
}

void SettingsDialog::SetUpdating(bool updating) {
    if (updating_ == updating) return;
    updating_ = updating;
    Q_EMIT UpdatingChanged();
}

}  // namespace Tarvio
