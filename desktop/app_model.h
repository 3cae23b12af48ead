#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include "core/mode.h"

#include "download/queue_item.h"

namespace Vantrel {
class DownloadHistory;
class DownloadJob;
class DownloadQueue;
class MediaLookup;
class ToolManager;
}  // namespace Vantrel

namespace Tarvio {

class AppSettings;

// The root of the desktop's view models: owns the settings and the engine,
// runs the launch sequence and the first-run set-up, and turns links the user
// hands over into queue items. Lives on the UI thread.
class AppModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the main window")
    Q_PROPERTY(SetupState Setup READ Setup NOTIFY SetupChanged)
    Q_PROPERTY(QString SetupFailure READ SetupFailure NOTIFY SetupFailureChanged)
    Q_PROPERTY(double SetupProgress READ SetupProgress NOTIFY SetupProgressChanged)
    Q_PROPERTY(QString InputProblem READ InputProblem NOTIFY InputProblemChanged)
    Q_PROPERTY(QString ShellProblem READ ShellProblem NOTIFY ShellProblemChanged)

public:
    enum SetupState { SettingUp = 0, SetupFailed = 1, EngineReady = 2 };
    Q_ENUM(SetupState)

    // Engine objects made elsewhere (tests); a missing one is built as the
    // program builds it.
    struct EngineParts {
        // Where settings, tools, history and scratch files live; none means Root().
        std::optional<QString> Root;
        std::shared_ptr<Vantrel::ToolManager> Tools;
        std::shared_ptr<Vantrel::DownloadJob> Job;
        std::shared_ptr<Vantrel::MediaLookup> Lookup;
        std::shared_ptr<Vantrel::DownloadHistory> History;
        // The queue's timings; none keeps its defaults.
        std::optional<std::chrono::milliseconds> RecheckInterval;
        std::optional<std::chrono::milliseconds> PlaylistCoolDown;
        std::optional<std::chrono::milliseconds> SiteGap;
        // Why the data folder could not be locked: another copy may be using it, so the launch
        // removes nothing that earlier runs left, and says so.
        std::optional<QString> UnlockedFolder;
    };

    explicit AppModel(QObject* parent = nullptr);
    AppModel(EngineParts parts, QObject* parent = nullptr);
    ~AppModel() override;

    SetupState Setup() const { return setup_; }
    // Empty for none.
    QString SetupFailure() const { return setupFailure_.value_or(QString()); }
    double SetupProgress() const { return setupProgress_; }
    // Empty for none.
    QString InputProblem() const { return inputProblem_.value_or(QString()); }
    // What the last request to open a file, folder or page met when nothing on the desktop
    // took it, or a save of the user's settings that failed; empty for none.
    QString ShellProblem() const { return shellProblem_; }

    Vantrel::DownloadQueue& Queue() { return *queue_; }
    Vantrel::ToolManager& Tools() { return *tools_; }
    AppSettings& Settings() { return *settings_; }

    // The data root: the one the model was given, or the engine's data folder.
    QString DataRoot() const;

    // Clean-up, then either the background tool check or the first-run set-up.
    QCoro::Task<> LaunchAsync();
    // The first-run set-up; also the set-up panel's try-again.
    QCoro::Task<> RunSetupAsync();
    // A forced tool update; returns the text to show.
    QCoro::Task<QString> UpdateEngineAsync();

    // Where links come from, which the message for one that is no web link names.
    enum class LinkSource { Clipboard, Drop };

    // Checks one link and adds it; none when it is not a web link.
    std::optional<QUuid> Add(const QString& text);
    // Add for each text, in order, as one change of the queue. Returns the item to show: the
    // first whose link the queue held before, else the last one added, else none. A problem is
    // told only when no text gave or named an item: the last one's.
    std::optional<QUuid> AddLinks(const QStringList& texts, LinkSource source = LinkSource::Clipboard);
    // AddLinks of the clipboard's web lines (as a drop of it would give them); the item to show.
    QCoro::Task<std::optional<QUuid>> PasteLinkAsync();
    // Adds the links of "TRV_ADD", separated by blanks.
    void AddLinksFromEnvironment();

    void Download(const Vantrel::QueueItem& item);
    void DownloadAll();
    void SetMode(Vantrel::Mode mode, const Vantrel::QueueItem& item);
    void SetModeForAll(Vantrel::Mode mode);
    void SetFolder(Vantrel::Mode mode, const QString& path);
    // Writes the settings after a change the user made; a failure is told as ShellProblem.
    void SaveSettings();

    // Told, on the UI thread, what to say when nothing on the desktop took the request.
    using ShellFailure = std::function<void(const QString& message)>;
    static void Open(const Vantrel::QueueItem& item, ShellFailure failed = {});
    static void ShowInFolder(const Vantrel::QueueItem& item, ShellFailure failed = {});
    static void OpenWebPage(const QUrl& address, ShellFailure failed = {});
    // For one request to the shell: clears the last one's message and reports this one's
    // failure as ShellProblem.
    ShellFailure ShellRequest();
    Q_INVOKABLE void ClearShellProblem();

    // "TRV_ROOT" as read at first use, references expanded; none when unset or empty.
    static const std::optional<QString>& Root();
    // "TRV_ROOT" read afresh from the environment, references expanded, as the bytes the file
    // system gets; empty when unset or empty.
    static QByteArray ReadRootSetting();
    // ReadRootSetting as a path; none when empty, or when no QString names that folder (not
    // UTF-8), which start-up refuses to run with.
    static std::optional<QString> ReadRoot();
    // "Downloads" in Root, else in the home folder.
    static QString DefaultFolder();
    static QString Version();
    // The help page shipped with the program, as a local file.
    static const QUrl& DocsUri();

Q_SIGNALS:
    void SetupChanged();
    void SetupFailureChanged();
    void SetupProgressChanged();
    void InputProblemChanged();
    void ShellProblemChanged();
    // A playlist's Add All found every entry listed already: the first of their items, to show.
    void ListedAlready(QUuid first);

private:
    // What earlier runs left in the data folder: scratch files, lookups, an unfinished
    // browser profile, old tool versions.
    void RemoveLeftovers();
    void NoteProgress(double fraction);
    void SetSetup(SetupState state);
    void SetInputProblem(std::optional<QString> text);
    // Add without telling: sets `problem` to what to say, or none when the link was taken.
    std::optional<QUuid> Take(const QString& text, LinkSource source, std::optional<QString>& problem);
    void SetShellProblem(const QString& text);
    QString FolderFor(Vantrel::Mode mode) const;

    std::optional<QString> root_;
    std::optional<QString> unlockedFolder_;
    std::unique_ptr<AppSettings> settings_;
    std::shared_ptr<Vantrel::ToolManager> tools_;
    std::unique_ptr<Vantrel::DownloadQueue> queue_;
    SetupState setup_ = SettingUp;
    std::optional<QString> setupFailure_;
    double setupProgress_ = 0;
    std::optional<QString> inputProblem_;
    QString shellProblem_;
    bool updating_ = false;
    // Stops the tool work still running when the model goes.
    std::stop_source stop_;
};

}  // namespace Tarvio
