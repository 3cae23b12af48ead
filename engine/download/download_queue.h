#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include "core/family.h"
#include "core/mode.h"
#include "download/records.h"

namespace Vantrel {

class DownloadHistory;

struct ItemStateKinds {
    // The lookup is queued or running.
    struct LookingUp {
        bool operator==(const LookingUp&) const = default;
    };
    // Looked up; waits for the user's download command.
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    // The item's playlist is being listed.
    struct AddingPlaylist {
        bool operator==(const AddingPlaylist&) const = default;
    };
    // Waits for a slot, the site's turn, the playlist cool-down or its folder.
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    // The destination folder cannot be reached; resumes when it can.
    struct Held {
        QString Reason;
        bool operator==(const Held&) const = default;
    };
    struct Starting {
        bool operator==(const Starting&) const = default;
    };
    struct Downloading {
        DownloadProgress Progress;
        bool operator==(const Downloading&) const = default;
    };
    struct Processing {
        bool operator==(const Processing&) const = default;
    };
    struct Done {
        QString File;
        std::optional<QString> Warning;
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        QString Message;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
};

class ItemState
    : public Family<ItemStateKinds, ItemStateKinds::LookingUp, ItemStateKinds::Ready,
                    ItemStateKinds::AddingPlaylist, ItemStateKinds::Waiting, ItemStateKinds::Held,
                    ItemStateKinds::Starting, ItemStateKinds::Downloading, ItemStateKinds::Processing,
                    ItemStateKinds::Done, ItemStateKinds::Failed, ItemStateKinds::Cancelled> {
public:
    using Family::Family;

    // Done, Failed or Cancelled.
    bool IsFinished() const { return Is<Done>() || Is<Failed>() || Is<Cancelled>(); }
    // Waiting, Held, Starting, Downloading or Processing.
    bool IsActive() const {
        return Is<Waiting>() || Is<Held>() || Is<Starting>() || Is<Downloading>() || Is<Processing>();
    }
};

// The engine's work list: every link the user adds is one item that is looked up, downloaded
// and ends saved, failed or cancelled. Lives on the thread of the event loop it was built on.
class DownloadQueue : public QObject {
    Q_OBJECT

public:
    using ItemState = Vantrel::ItemState;

    struct Item {
        QUuid Id;
        QString Url;
        Vantrel::Mode Mode = Vantrel::Mode::Video;
        std::optional<MediaSummary> Summary;
        ItemState State;
        std::optional<JobRequest> Request;
        bool IsFromPlaylist = false;
        std::optional<QString> PlaylistTitle;
        bool AlreadySaved = false;

        std::optional<QString> Title() const;
        // The links under which the history knows the item: its link, then its canonical link
        // when that differs.
        QList<QString> Keys() const;
        bool IsPlaylistOnly() const { return Summary && Summary->IsPlaylistOnly; }

        bool operator==(const Item&) const = default;
    };

    struct QueueSummary {
        int Total = 0;
        int LookingUp = 0;
        int Ready = 0;
        int Active = 0;
        int Saved = 0;
        int Skipped = 0;
        int Failed = 0;
        int Cancelled = 0;
        bool FromPlaylist = false;

        bool operator==(const QueueSummary&) const = default;
    };

    using Lookup = std::function<QCoro::Task<MediaSummary>(QString url, std::stop_token token)>;
    using EventCallback = std::function<void(JobEvent)>;
    using JobRunner = std::function<QCoro::Task<JobResult>(JobRequest request, EventCallback onEvent,
                                                           std::stop_token token)>;
    using PlaylistLister =
        std::function<QCoro::Task<QList<PlaylistEntry>>(QString url, std::stop_token token)>;

    // Throws std::logic_error when no event loop application exists or this is not its thread.
    DownloadQueue(Lookup lookup, JobRunner run, PlaylistLister listPlaylist = {},
                  std::shared_ptr<DownloadHistory> history = {}, int maxDownloads = 2, int maxLookups = 3,
                  std::optional<std::chrono::milliseconds> recheckInterval = {},
                  std::optional<std::chrono::milliseconds> playlistCoolDown = {},
                  std::optional<std::chrono::milliseconds> siteGap = {}, QObject* parent = nullptr);
    ~DownloadQueue() override;

    const QList<Item>& Items() const { return items_; }

    QUuid Add(const QString& url, Vantrel::Mode mode);
    void AddAllFromPlaylist(QUuid id);
    void SetModeForAllReady(Vantrel::Mode mode);
    void SetMode(Vantrel::Mode mode, QUuid id);
    void DownloadAgain(QUuid id);
    void Download(QUuid id, bool bestQuality, const QString& destination);
    void Cancel(QUuid id);
    void CancelAll();
    void Retry(QUuid id);
    void Remove(QUuid id);
    void ClearFinished();
    void ClearAll();

    bool CanClearAll() const;
    bool HasDownloadsInProgress() const;
    bool HasActiveItems() const;
    QList<Item> ReadyItems() const;
    QueueSummary Summary() const;

    // Cancels waiting items and all running work, then waits (up to the timeout, 5 s by
    // default) for the running work to end.
    QCoro::Task<> ShutDownAsync(std::optional<std::chrono::milliseconds> timeout = {});

    // True for the cancellation exception and for a RunException carrying RunError::Cancelled.
    static bool IsCancellation(const std::exception_ptr& error);

Q_SIGNALS:
    void Changed();

private:
    // Benchmarks drive single scheduling steps.
    friend struct DownloadQueueProbe;

    using Clock = std::chrono::steady_clock;
    struct Running {
        QUuid Id;
        std::stop_source Source;
    };

    qsizetype IndexOf(const QUuid& id) const;
    void Replace(qsizetype index, Item item);
    void SetState(qsizetype index, ItemState state);
    void MarkIfAlreadySaved(QUuid id);
    void Discard(qsizetype index);
    bool HasRunningWork(const QUuid& id) const;

    void PumpLookups();
    QCoro::Task<> RunLookup(QUuid id, QString url, std::stop_source source);
    void Pump();
    void Start(QUuid id);
    QCoro::Task<> RunDownload(QUuid id, JobRequest request, std::stop_source source);
    void Apply(const JobEvent& event, QUuid id);
    void Finish(QUuid id, std::optional<JobResult> result, std::exception_ptr error);
    QCoro::Task<> ExpandPlaylist(QUuid id, QString url, Vantrel::Mode mode, QString title, ItemState previous,
                                 std::stop_source source);
    bool AsksSite(const Item& item) const;
    std::chrono::milliseconds UntilSiteFree() const;
    bool TakeSiteTurn();
    void WakeWhenSiteFree();
    QCoro::Task<> Wake(std::chrono::milliseconds delay);
    QCoro::Task<> CoolDown();
    void Hold(const QString& destination, const QString& reason);
    QCoro::Task<> RecheckHeld(std::stop_source source);
    void UpdateKeepAwake();

    bool IsHeldFolder(const QString& destination) const;

    QList<Item> items_;
    Lookup lookup_;
    PlaylistLister listPlaylist_;
    std::shared_ptr<DownloadHistory> history_;
    JobRunner run_;
    QList<Running> runningLookups_;
    QList<Running> runningDownloads_;
    // Destination folder -> reason, in insertion order; keys compared ignoring case.
    QList<std::pair<QString, QString>> heldFolders_;
    std::optional<std::stop_source> recheckSource_;
    QList<std::pair<QUuid, Clock::time_point>> lastProgressAt_;
    int maxDownloads_;
    int maxLookups_;
    bool keepingAwake_ = false;
    bool coolingDown_ = false;
    bool wakePending_ = false;
    std::chrono::milliseconds recheckInterval_;
    std::chrono::milliseconds playlistCoolDown_;
    std::chrono::milliseconds siteGap_;
    std::optional<Clock::time_point> lastSiteTurn_;
};

}  // namespace Vantrel
