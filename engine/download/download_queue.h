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
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include "core/mode.h"
#include "download/queue_item.h"
#include "download/records.h"

namespace Vantrel {

class DownloadHistory;

// The engine's work list: every link the user adds is one item that is looked up, downloaded
// and ends saved, failed or cancelled. Lives on the thread of the event loop it was built on.
class DownloadQueue : public QObject {
    Q_OBJECT

public:
    using Item = QueueItem;
    using QueueSummary = Vantrel::QueueSummary;
    using ItemState = Vantrel::ItemState;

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
    // Runs the changes and raises one Changed at the end for all of them (none when nothing
    // changed), so that a long list of links is one change for whoever shows the items.
    void Batch(const std::function<void()>& changes);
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
    // After Changed: a playlist's expansion added nothing, as every entry it listed was in the
    // list already. The items that hold them, in the listing's order.
    void EntriesListedAlready(const QList<QUuid>& ids);

private:
    // Benchmarks drive single scheduling steps.
    friend struct DownloadQueueProbe;

    using Clock = std::chrono::steady_clock;
    struct Running {
        QUuid Id;
        std::stop_source Source;
    };

    qsizetype IndexOf(const QUuid& id) const;
    using Match = std::function<bool(const Item&)>;
    // Every insertion and removal goes through these two, which keep the indexes exact.
    void Insert(qsizetype index, QList<Item> items);
    // Removes every item that matches in one pass and indexes once; returns the removed items'
    // saved lookup files.
    QList<QString> RemoveWhere(const Match& match);
    void RemoveAt(qsizetype index);
    void Index(const Item& item, qsizetype index);
    void Unindex(const Item& item);
    // The items that hold the entries' links, each once, in the entries' order.
    QList<QUuid> ListedItems(const QList<PlaylistEntry>& entries) const;
    // The index of the first item with this link or canonical link that matches; -1 for none.
    qsizetype FirstWith(const QString& url, const Match& match) const;
    // The first unfinished item with this link or canonical link.
    std::optional<QUuid> Unfinished(const QString& url) const;
    void Replace(qsizetype index, Item item);
    // Raises Changed now, or at the end of the batch that runs.
    void NoteChanged();
    void SetState(qsizetype index, ItemState state);
    void MarkIfAlreadySaved(QUuid id);
    // Removes the items that match with their saved lookups; false when none matched.
    bool Discard(const Match& match);
    void Discard(qsizetype index);
    bool HasRunningWork(const QUuid& id) const;
    // Asks the item's running lookup, expansion or download to stop; false when none runs.
    bool StopRunningWork(const QUuid& id);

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
    QCoro::Task<> PollHeld(std::stop_token token);
    void UpdateKeepAwake();

    bool IsHeldFolder(const QString& destination) const;
    std::optional<QString> HeldReason(const QString& destination) const;

    QList<Item> items_;
    // Id -> index in items_.
    QHash<QUuid, qsizetype> positions_;
    // Link and canonical link -> the items that have it, finished ones too.
    QMultiHash<QString, QUuid> links_;
    int batchDepth_ = 0;
    bool changedInBatch_ = false;
    Lookup lookup_;
    PlaylistLister listPlaylist_;
    std::shared_ptr<DownloadHistory> history_;
    JobRunner run_;
    QList<Running> runningLookups_;
    QList<Running> runningDownloads_;
    // Destination folder -> reason, in insertion order; keys compared exactly.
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
