#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <stop_token>
#include <type_traits>

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/family.h"
#include "core/process_runner.h"
#include "tools/fetcher.h"
#include "tools/po_token_helper.h"
#include "tools/setup_gate.h"
#include "tools/tool_error.h"
#include "tools/tool_source.h"

namespace Vantrel {

struct ToolOriginKinds {
    // No usable copy.
    struct Missing {
        bool operator==(const Missing&) const = default;
    };
    // The copy this program installed.
    struct Fetched {
        QString Version;
        bool operator==(const Fetched&) const = default;
    };
    // A copy in one of the system folders (ffmpeg only).
    struct System {
        bool operator==(const System&) const = default;
    };
};

struct ToolOutcomeKinds {
    // The tool had no fetched copy; its latest release was installed.
    struct Installed {
        QString Version;
        bool operator==(const Installed&) const = default;
    };
    // The fetched copy From was replaced by the latest release To.
    struct Updated {
        QString From;
        QString To;
        bool operator==(const Updated&) const = default;
    };
    struct UpToDate {
        QString Version;
        bool operator==(const UpToDate&) const = default;
    };
    // ffmpeg from a system folder: never fetched, never updated.
    struct UsingSystem {
        QString Directory;
        bool operator==(const UsingSystem&) const = default;
    };
    // The check or install failed; the fetched copy Version stays in use.
    struct KeptCurrent {
        QString Version;
        ToolError Problem;
        bool operator==(const KeptCurrent&) const = default;
    };
    // The optional tool had no copy, and its check or install failed.
    struct NotInstalled {
        ToolError Problem;
        bool operator==(const NotInstalled&) const = default;
    };
};

// Owns the outside tools on this machine: where each usable copy is, the paths
// every yt-dlp run gets, the state file "tools/state.json" and the pruning of
// old versions. Nothing is cached: every question reads the disk afresh.
// Status, GetPaths, LoadState and PruneOldVersions may be called from any thread.
class ToolManager {
public:
    using Clock = std::function<QDateTime()>;

    // The least time between two unforced update checks.
    static constexpr std::chrono::hours CheckInterval{24};

    // Where a package manager puts ffmpeg, in the order they are tried.
    static const QStringList& DefaultSystemDirectories();

    class Origin : public Family<ToolOriginKinds, ToolOriginKinds::Missing, ToolOriginKinds::Fetched,
                                 ToolOriginKinds::System> {
    public:
        using Family::Family;
    };

    struct ToolStatus {
        QString Id;
        ToolManager::Origin Origin;
        // The folder holding the executables; none when Missing.
        std::optional<QString> Directory;
        bool operator==(const ToolStatus&) const = default;
    };

    // What every yt-dlp run needs.
    struct Paths {
        QString YtDlp;
        QString FfmpegDirectory;
        QString Deno;
        std::optional<PoTokenHelper::HelperPaths> PoTokens;
        std::optional<QString> SignInCookies;
        bool operator==(const Paths&) const = default;
    };

    // The content of the state file.
    class State {
    public:
        // Tool id to installed version, in the order first recorded.
        QList<std::pair<QString, QString>> Versions;
        std::optional<QDateTime> LastUpdateCheck;

        std::optional<QString> VersionOf(const QString& id) const;
        // Replaces the tool's entry in place, or appends one.
        void SetVersion(const QString& id, const QString& version);
    };

    // The program's manager: the data folder (or `root`), its own HttpFetcher,
    // the four tools of the catalogue and the local clock.
    explicit ToolManager(std::optional<QString> root = std::nullopt,
                         std::optional<QStringList> systemDirectories = std::nullopt);
    // Every part given; tests hand a catalogue of their own hosts and a clock.
    ToolManager(QString root, std::shared_ptr<IFetcher> fetcher, QList<ToolSource> sources,
                QStringList systemDirectories, Clock clock);

    ToolManager(const ToolManager&) = delete;
    ToolManager& operator=(const ToolManager&) = delete;

    const QString& Root() const { return root_; }

    // One status per source, in source order.
    QList<ToolStatus> Status() const;

    // None while yt-dlp, ffmpeg or deno has no usable copy.
    std::optional<Paths> GetPaths() const;

    // Never fails: a missing, unreadable or invalid file reads as empty.
    State LoadState() const;

    // Writes the state file whole (beside it, then moved over it). Input/output
    // and access failures throw std::system_error.
    void Save(const State& state) const;

    // Records the clock's time as the last check; a failure to save is ignored.
    void RecordCheck();

    // Deletes every version folder of a tool other than its recorded one.
    // Waits and retries on folders in use: call it off the UI thread.
    void PruneOldVersions() const;

    // The result for one tool of a set-up.
    class Outcome : public Family<ToolOutcomeKinds, ToolOutcomeKinds::Installed, ToolOutcomeKinds::Updated,
                                  ToolOutcomeKinds::UpToDate, ToolOutcomeKinds::UsingSystem,
                                  ToolOutcomeKinds::KeptCurrent, ToolOutcomeKinds::NotInstalled> {
    public:
        using Family::Family;
    };

    struct Report {
        // The last check is recent; then Outcomes is empty.
        bool Throttled = false;
        // Tool id to outcome, in the order the outcomes were decided.
        QList<std::pair<QString, Outcome>> Outcomes;

        bool operator==(const Report&) const = default;
        // The outcome of one tool, or null.
        const Outcome* Find(const QString& id) const {
            for (const auto& [key, outcome] : Outcomes)
                if (key == id) return &outcome;
            return nullptr;
        }
    };

    // Checks each tool's latest release and installs the ones that need it;
    // one set-up at a time. Throws ToolException when a required tool is still
    // missing afterwards; OperationCanceled when the token stops.
    QCoro::Task<Report> SetUpAsync(bool force, std::function<void(double)> progress = {},
                                   std::stop_token token = {});

    // The progress steps of one release: its artifacts, and its preparation.
    static int Steps(const ToolSource& source, const ToolRelease& release);

    QString StateFile() const;
    QString ToolDir(const ToolSource& source) const;

private:
    QCoro::Task<Report> SetUpLocked(bool force, const std::function<void(double)>& progress,
                                    std::stop_token token);
    QCoro::Task<> Install(const ToolSource& source, const ToolRelease& release,
                          const std::function<void(double)>& progress, std::stop_token token);
    QCoro::Task<> InstallIn(QString tmp, const ToolSource& source, const ToolRelease& release,
                            const std::function<void(double)>& progress, std::stop_token token);
    // Runs the source's preparation in its new version folder, which goes when it fails.
    QCoro::Task<> Prepare(QString final, QString tmp, const ToolSource& source, const ToolRelease& release,
                          const std::function<void(double)>& progress, std::stop_token token);
    QCoro::Task<> PrepareIn(QString final, QString tmp, const ToolSource& source, const ToolRelease& release,
                            const std::function<void(double)>& progress, std::stop_token token);
    // Records the installed version in the state file; throws as Save does.
    void RecordVersion(const QString& id, const QString& version);

    ToolStatus StatusOf(const ToolSource& source, const State& state) const;
    static bool HasExecutables(const ToolSource& source, const QString& folder);
    // The executable that is run, of the source with that id.
    QString Executable(const QString& id) const;

    QString root_;
    std::shared_ptr<IFetcher> fetcher_;
    QList<ToolSource> sources_;
    QStringList systemDirectories_;
    Clock clock_;
    // One set-up at a time.
    SetUpGate setUpGate_;
    // Held for every read-modify-write of the state file.
    std::mutex stateLock_;
};

}  // namespace Vantrel
