/*
 * Items are kept in display order in items_, with two indexes beside them: positions_ maps each id
 * to its index, and links_ maps each link (and a differing canonical link) to the ids under it,
 * with several ids allowed per link. Every change to the list goes through Insert, Replace or
 * RemoveWhere, which keep both indexes in step. The user operations check an item's state and
 * whether work is running, change the item, start the pumps and call NoteChanged, whose Changed
 * signals Batch merges into one. The constructor refuses to run off the application's thread.
 */
#include "download/download_queue.h"

// The queue's items and the operations the user calls; download_queue_scheduling.cpp
// decides when their work runs.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include "core/detached.h"
#include "core/files.h"
#include "download/delivery.h"
#include "download/download_history.h"
#include "download/file_naming.h"
#include "platform/keep_awake.h"

namespace Vantrel {

using namespace std::chrono_literals;

// When no interval is given, the recheck interval is 5 s, the playlist cool-down 4 s and the gap
// between sites 5 s.
DownloadQueue::DownloadQueue(Lookup lookup, JobRunner run, PlaylistLister listPlaylist,
                             std::shared_ptr<DownloadHistory> history, int maxDownloads, int maxLookups,
                             std::optional<std::chrono::milliseconds> recheckInterval,
                             std::optional<std::chrono::milliseconds> playlistCoolDown,
                             std::optional<std::chrono::milliseconds> siteGap, QObject* parent)
    : QObject(parent),
      lookup_(std::move(lookup)),
      listPlaylist_(std::move(listPlaylist)),
      history_(std::move(history)),
      run_(std::move(run)),
      maxDownloads_(maxDownloads),
      maxLookups_(maxLookups),
      recheckInterval_(recheckInterval.value_or(5s)),
      playlistCoolDown_(playlistCoolDown.value_or(4s)),
      siteGap_(siteGap.value_or(5s)) {
    // Also throws when no QCoreApplication exists yet.
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread())
        throw std::logic_error(
            "Create the download queue on the UI thread (it needs its SynchronizationContext).");
    // A missing lister is replaced by one that lists nothing, so the rest of the code can always
    // call it.
    if (!listPlaylist_)
        listPlaylist_ = [](QString, std::stop_token) -> QCoro::Task<QList<PlaylistEntry>> { co_return {}; };
}

// Asks every running lookup and download, and the recheck, to stop.
DownloadQueue::~DownloadQueue() {
    // Workers still running see the queue gone and end without touching it.
    for (auto& running : runningLookups_) running.Source.request_stop();
    for (auto& running : runningDownloads_) running.Source.request_stop();
    if (recheckSource_) recheckSource_->request_stop();
    // Sets the execution state back to Continuous alone if the queue was keeping the machine
    // awake.
    if (keepingAwake_) KeepAwake::SetThreadExecutionState(KeepAwake::Continuous);
}

// -1 for an id not in the queue.
qsizetype DownloadQueue::IndexOf(const QUuid& id) const { return positions_.value(id, -1); }

// The canonical link is indexed only when it differs from the item's link, so each item has at
// most two entries in links_.
void DownloadQueue::Index(const Item& item, qsizetype index) {
    positions_.insert(item.Id, index);
    links_.insert(item.Url, item.Id);
    if (item.Summary && item.Summary->CanonicalUrl && *item.Summary->CanonicalUrl != item.Url)
        links_.insert(*item.Summary->CanonicalUrl, item.Id);
}

void DownloadQueue::Unindex(const Item& item) {
    positions_.remove(item.Id);
    links_.remove(item.Url, item.Id);
    if (item.Summary && item.Summary->CanonicalUrl) links_.remove(*item.Summary->CanonicalUrl, item.Id);
}

// Each new item is indexed at its final position, then every later item is renumbered. Inserting
// two items at 1 into A,B,C gives A,x,y,B,C, with B and C moved to 3 and 4.
void DownloadQueue::Insert(qsizetype index, QList<Item> items) {
    for (qsizetype i = 0; i < items.size(); ++i) {
        Index(items[i], index + i);
        items_.insert(index + i, std::move(items[i]));
    }
    for (qsizetype i = index + items.size(); i < items_.size(); ++i) positions_[items_[i].Id] = i;
}

// Removes every matching item in one stable pass, then returns the info files of the removed items
// so the caller can delete them. Tracing B out of A,B,C,D: C is swapped to 1, D to 2, and B ends
// at 3, where it is unindexed and cut off.
QList<QString> DownloadQueue::RemoveWhere(const Match& match) {
    QList<QString> infoFiles;
    // What stays moves to the front in its order, what goes to the back.
    qsizetype kept = 0;
    for (qsizetype i = 0; i < items_.size(); ++i) {
        Item& item = items_[i];
        if (match(item)) {
            if (item.Summary && item.Summary->InfoFile) infoFiles.append(*item.Summary->InfoFile);
            continue;
        }
        if (kept != i) {
            std::swap(items_[kept], item);
            positions_[items_[kept].Id] = kept;
        }
        ++kept;
    }
    const qsizetype going = items_.size() - kept;
    // Compares how many items go with how many stay.
    if (going > kept) {
        // Most of the list went: indexing what stays is cheaper than unindexing what went.
        positions_.clear();
        links_.clear();
        for (qsizetype i = 0; i < kept; ++i) Index(items_[i], i);
    } else {
        for (qsizetype i = kept; i < items_.size(); ++i) Unindex(items_[i]);
    }
    items_.resize(kept);
    return infoFiles;
}

// Unlike Discard, this leaves the item's info file on disk.
void DownloadQueue::RemoveAt(qsizetype index) {
    const QUuid id = items_[index].Id;
    RemoveWhere([&](const Item& item) { return item.Id == id; });
}

// Finds the lowest index among the items indexed under the link that satisfy the match; -1 when
// there is none. The IndexOf check skips ids that are no longer in the queue.
qsizetype DownloadQueue::FirstWith(const QString& url, const Match& match) const {
    qsizetype first = -1;
    for (auto it = links_.constFind(url); it != links_.cend() && it.key() == url; ++it) {
        const qsizetype index = IndexOf(it.value());
        if (index >= 0 && match(items_[index]) && (first < 0 || index < first)) first = index;
    }
    return first;
}

// Finished items are ignored, so the same link can be added again once its earlier item has
// finished.
std::optional<QUuid> DownloadQueue::Unfinished(const QString& url) const {
    const qsizetype first = FirstWith(url, [](const Item& item) { return !item.State.IsFinished(); });
    if (first < 0) return std::nullopt;
    return items_[first].Id;
}

// One id per playlist entry, in entry order; entries with no item are skipped, each id appears
// only once, and items in any state count.
QList<QUuid> DownloadQueue::ListedItems(const QList<PlaylistEntry>& entries) const {
    QList<QUuid> ids;
    for (const PlaylistEntry& entry : entries) {
        const qsizetype first = FirstWith(entry.Url, [](const Item&) { return true; });
        if (first >= 0 && !ids.contains(items_[first].Id)) ids.append(items_[first].Id);
    }
    return ids;
}

// Positions don't change, so links_ is rebuilt only when the link or the canonical link differs;
// old is read before the assignment below overwrites it.
void DownloadQueue::Replace(qsizetype index, Item item) {
    const Item& old = items_[index];
    const auto canonical = [](const Item& i) { return i.Summary ? i.Summary->CanonicalUrl : std::nullopt; };
    if (old.Url != item.Url || canonical(old) != canonical(item)) {
        Unindex(old);
        Index(item, index);
    }
    items_[index] = std::move(item);
}

void DownloadQueue::NoteChanged() {
    if (batchDepth_ > 0)
        changedInBatch_ = true;
    else
        Q_EMIT Changed();
}

// Calls may nest. Changed is emitted once, at the end of the outermost batch, and only if
// something changed. An exception is rethrown only after the depth has been restored and that
// signal sent.
void DownloadQueue::Batch(const std::function<void()>& changes) {
    ++batchDepth_;
    std::exception_ptr error;
    try {
        changes();
    } catch (...) {
        error = std::current_exception();
    }
    if (--batchDepth_ == 0 && std::exchange(changedInBatch_, false)) Q_EMIT Changed();
    if (error) std::rethrow_exception(error);
}

// Copies the item, changes its state and stores it through Replace so the indexes stay right.
void DownloadQueue::SetState(qsizetype index, ItemState state) {
    Item item = items_[index];
    item.State = std::move(state);
    Replace(index, std::move(item));
}

// Only Ready items that aren't playlist-only are checked, and only when a history exists. A file
// from the history turns the item into Done with that file and marks it AlreadySaved.
void DownloadQueue::MarkIfAlreadySaved(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || !history_) return;
    const Item& item = items_[index];
    if (!item.State.Is<ItemState::Ready>() || item.IsPlaylistOnly()) return;
    const std::optional<QString> file = history_->SavedFile(item.Keys(), item.Mode);
    if (!file) return;
    Item saved = item;
    saved.AlreadySaved = true;
    saved.State = ItemState::Done{*file, std::nullopt};
    Replace(index, std::move(saved));
}

// Returns whether anything was removed; the removed items' info files are deleted best-effort.
bool DownloadQueue::Discard(const Match& match) {
    const qsizetype before = items_.size();
    for (const QString& file : RemoveWhere(match)) Files::TryDeleteFile(file);
    return items_.size() < before;
}

void DownloadQueue::Discard(qsizetype index) {
    const QUuid id = items_[index].Id;
    Discard([&](const Item& item) { return item.Id == id; });
}

QUuid DownloadQueue::Add(const QString& url, Vantrel::Mode mode) {
    // An unfinished item under the same link or canonical link is returned instead of adding a
    // duplicate.
    if (const std::optional<QUuid> known = Unfinished(url)) return *known;
    Item item;
    item.Id = QUuid::createUuid();
    item.Url = url;
    item.Mode = mode;
    item.State = ItemState::LookingUp{};
    Insert(items_.size(), {item});
    PumpLookups();
    NoteChanged();
    return item.Id;
}

void DownloadQueue::AddAllFromPlaylist(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    const Item item = items_[index];
    // Needs an item that is Ready or already saved and whose summary describes a playlist.
    if (!(item.State.Is<ItemState::Ready>() || item.AlreadySaved) || !item.Summary || !item.Summary->Playlist)
        return;
    // An item with running work keeps it; a second work under one id is never started.
    if (HasRunningWork(id)) return;
    const ItemState previous = item.State;
    SetState(index, ItemState::AddingPlaylist{});
    std::stop_source source;
    // Registering the work here lets HasRunningWork see it and Cancel stop it while the playlist
    // is expanded.
    runningLookups_.append({id, source});
    lastSiteTurn_ = Clock::now();
    // The state before AddingPlaylist is handed to ExpandPlaylist along with the link, mode and
    // playlist title.
    StartDetached(ExpandPlaylist(id, item.Url, item.Mode, item.Summary->Playlist->Title, previous, source));
    NoteChanged();
}

void DownloadQueue::SetModeForAllReady(Vantrel::Mode mode) {
    // The ids are gathered first because SetMode replaces items while the list is being changed;
    // Batch turns all the changes into one Changed.
    QList<QUuid> ids;
    for (const Item& item : items_)
        if (item.State.Is<ItemState::Ready>() || item.State.Is<ItemState::LookingUp>() || item.AlreadySaved)
            ids.append(item.Id);
    Batch([&] {
        for (QUuid id : ids) SetMode(mode, id);
    });
}

void DownloadQueue::SetMode(Vantrel::Mode mode, QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    Item item = items_[index];
    const bool byState = item.State.Is<ItemState::Ready>() || item.State.Is<ItemState::LookingUp>();
    // Only Ready, LookingUp or already-saved items take a new mode.
    if (!byState && !item.AlreadySaved) return;
    if (!byState && HasRunningWork(id)) return;
    item.Mode = mode;
    // An already-saved item without running work goes back to Ready and is then checked against
    // the history in the new mode. Saved as video and switched to audio, it stays Ready unless an
    // audio copy was recorded.
    if (item.AlreadySaved && !HasRunningWork(id)) {
        item.AlreadySaved = false;
        item.State = ItemState::Ready{};
    }
    Replace(index, std::move(item));
    MarkIfAlreadySaved(id);
    NoteChanged();
}

void DownloadQueue::DownloadAgain(QUuid id) {
    const qsizetype index = IndexOf(id);
    // Only an already-saved item with no running work can be downloaded again.
    if (index < 0 || !items_[index].AlreadySaved || HasRunningWork(id)) return;
    Item item = items_[index];
    item.AlreadySaved = false;
    item.State = ItemState::Ready{};
    Replace(index, std::move(item));
    NoteChanged();
}

void DownloadQueue::Download(QUuid id, bool bestQuality, const QString& destination) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    Item item = items_[index];
    // Only a Ready item that isn't playlist-only and has no running work is queued.
    if (!item.State.Is<ItemState::Ready>() || item.IsPlaylistOnly() || HasRunningWork(id)) return;
    QString folder = destination;
    if (item.PlaylistTitle) {
        // The job creates one missing level only: make sure the chosen folder is there.
        try {
            Delivery::Prepare(destination);
        } catch (...) {
            // Best effort: the job reports the folder's problem with its own message.
        }
        // Items from a playlist are saved in a subfolder named from the sanitized playlist title,
        // inside the chosen folder.
        folder = QDir(destination).filePath(FileNaming::Sanitize(*item.PlaylistTitle, 80));
    }
    JobRequest request;
    request.Url = item.Url;
    request.Mode = item.Mode;
    // Best quality is requested only in video mode.
    request.BestQuality = item.Mode == Vantrel::Mode::Video && bestQuality;
    request.Destination = folder;
    if (item.Summary) request.InfoFile = item.Summary->InfoFile;
    item.Request = request;
    // HeldReason decides whether the item is held or waits its turn for the pump.
    if (const std::optional<QString> reason = HeldReason(folder))
        item.State = ItemState::Held{*reason};
    else
        item.State = ItemState::Waiting{};
    Replace(index, std::move(item));
    Pump();
    NoteChanged();
}

void DownloadQueue::Cancel(QUuid id) {
    const qsizetype index = IndexOf(id);
    // Finished items are left alone.
    if (index < 0 || items_[index].State.IsFinished()) return;
    if (StopRunningWork(id)) {
        // The worker ends the item as cancelled.
    } else if (items_[index].State.Is<ItemState::Ready>()) {
        // A Ready item with no work is removed rather than marked cancelled.
        Discard(index);
    } else {
        SetState(index, ItemState::Cancelled{});
    }
    NoteChanged();
}

void DownloadQueue::CancelAll() {
    // The ids are gathered first because Cancel can remove Ready items and shift the indexes.
    QList<QUuid> ids;
    for (const Item& item : items_)
        if (item.State.IsActive() || item.State.Is<ItemState::LookingUp>()) ids.append(item.Id);
    Batch([&] {
        for (QUuid id : ids) Cancel(id);
    });
}

void DownloadQueue::Retry(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || !items_[index].State.IsFinished()) return;
    // Items with both a request and a summary go back to waiting for a download; any other item,
    // such as one whose lookup failed, is looked up again.
    const bool download = items_[index].Request && items_[index].Summary;
    SetState(index, download ? ItemState(ItemState::Waiting{}) : ItemState(ItemState::LookingUp{}));
    if (download)
        Pump();
    else
        PumpLookups();
    NoteChanged();
}

void DownloadQueue::Remove(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    const ItemState& state = items_[index].State;
    // Items that are waiting, held, active or being looked up stay.
    if (!state.IsFinished() && !state.Is<ItemState::Ready>()) return;
    Discard(index);
    NoteChanged();
}

// Both clear in one pass: removing items one at a time renumbers every later item each time.
void DownloadQueue::ClearFinished() {
    // Changed is emitted only when something was removed.
    if (Discard([](const Item& item) { return item.State.IsFinished(); })) NoteChanged();
}

void DownloadQueue::ClearAll() {
    const auto clears = [](const Item& item) {
        return item.State.IsFinished() || item.State.Is<ItemState::Ready>();
    };
    if (Discard(clears)) NoteChanged();
}

// Uses the same test as ClearAll, so it is true exactly when ClearAll would remove something.
bool DownloadQueue::CanClearAll() const {
    return std::any_of(items_.begin(), items_.end(), [](const Item& item) {
        return item.State.IsFinished() || item.State.Is<ItemState::Ready>();
    });
}

bool DownloadQueue::HasDownloadsInProgress() const {
    return std::any_of(items_.begin(), items_.end(), [](const Item& item) { return item.State.IsActive(); });
}

bool DownloadQueue::HasActiveItems() const {
    return std::any_of(items_.begin(), items_.end(), [](const Item& item) {
        return item.State.IsActive() || item.State.Is<ItemState::LookingUp>();
    });
}

QList<DownloadQueue::Item> DownloadQueue::ReadyItems() const {
    QList<Item> ready;
    for (const Item& item : items_)
        if (item.State.Is<ItemState::Ready>() && !item.IsPlaylistOnly()) ready.append(item);
    return ready;
}

// Playlist-only items aren't counted. Done items count as skipped when already saved and as saved
// otherwise; every state not named here counts as active.
DownloadQueue::QueueSummary DownloadQueue::Summary() const {
    QueueSummary summary;
    for (const Item& item : items_) {
        if (item.IsPlaylistOnly()) continue;
        ++summary.Total;
        if (item.IsFromPlaylist) summary.FromPlaylist = true;
        const ItemState& state = item.State;
        if (state.Is<ItemState::LookingUp>() || state.Is<ItemState::AddingPlaylist>())
            ++summary.LookingUp;
        else if (state.Is<ItemState::Ready>())
            ++summary.Ready;
        else if (state.Is<ItemState::Done>())
            ++(item.AlreadySaved ? summary.Skipped : summary.Saved);
        else if (state.Is<ItemState::Failed>())
            ++summary.Failed;
        else if (state.Is<ItemState::Cancelled>())
            ++summary.Cancelled;
        else
            ++summary.Active;
    }
    return summary;
}

}  // namespace Vantrel
