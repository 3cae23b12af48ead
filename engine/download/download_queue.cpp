#include "download/download_queue.h"

#include <algorithm>
#include <coroutine>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QThread>

#include "core/cancellation.h"
#include "core/captured.h"
#include "core/delay.h"
#include "core/detached.h"
#include "core/files.h"
#include "download/delivery.h"
#include "download/download_history.h"
#include "download/file_naming.h"
#include "download/run_error.h"
#include "platform/keep_awake.h"

namespace Vantrel {

using namespace std::chrono_literals;

namespace {

constexpr auto ProgressInterval = 250ms;
constexpr auto ShutDownPoll = 50ms;
constexpr auto DefaultShutDownTimeout = 5s;

// Resumes the coroutine through the application's posted-event queue. Job events are
// posted through the same queue, so a yield after a job ends comes after its events.
struct YieldToLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

QString ErrorMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RunException& e) {
        return e.Error().Description();
    } catch (const DeliveryException& e) {
        return e.Error().Message();
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what()).trimmed();
        if (!text.isEmpty()) return text;
    } catch (...) {
    }
    return QStringLiteral("The download failed.");
}

// The destination of a download that failed because its folder can't be reached, if so.
std::optional<QString> UnavailableMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DeliveryException& e) {
        if (e.Error().Is<DeliveryError::DestinationUnavailable>()) return e.Error().Message();
    } catch (...) {
    }
    return std::nullopt;
}

template <typename List>
auto FindRunning(List& list, const QUuid& id) {
    return std::find_if(list.begin(), list.end(), [&](const auto& running) { return running.Id == id; });
}

// The held folder that is the destination. Exact: names that differ in case are two folders.
template <typename List>
auto FindHeld(List& held, const QString& destination) {
    return std::find_if(held.begin(), held.end(),
                        [&](const auto& entry) { return entry.first == destination; });
}

// The work operations are called inside a coroutine, so that one that throws before it
// returns its task, or work cancelled before it starts, ends as the task's failure.
QCoro::Task<MediaSummary> CallLookup(DownloadQueue::Lookup lookup, QString url, std::stop_token token) {
    ThrowIfCancelled(token);
    co_return co_await lookup(std::move(url), token);
}

QCoro::Task<JobResult> CallJob(DownloadQueue::JobRunner run, JobRequest request,
                               DownloadQueue::EventCallback onEvent, std::stop_token token) {
    ThrowIfCancelled(token);
    co_return co_await run(std::move(request), std::move(onEvent), token);
}

QCoro::Task<QList<PlaylistEntry>> CallLister(DownloadQueue::PlaylistLister list, QString url,
                                             std::stop_token token) {
    ThrowIfCancelled(token);
    co_return co_await list(std::move(url), token);
}

template <typename List>
void EraseRunning(List& list, const QUuid& id, const std::stop_source& source) {
    list.removeIf([&](const auto& running) { return running.Id == id && running.Source == source; });
}

}  // namespace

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
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread())
        throw std::logic_error(
            "Create the download queue on the UI thread (it needs its SynchronizationContext).");
    if (!listPlaylist_)
        listPlaylist_ = [](QString, std::stop_token) -> QCoro::Task<QList<PlaylistEntry>> { co_return {}; };
}

DownloadQueue::~DownloadQueue() {
    // Workers still running see the queue gone and end without touching it.
    for (auto& running : runningLookups_) running.Source.request_stop();
    for (auto& running : runningDownloads_) running.Source.request_stop();
    if (recheckSource_) recheckSource_->request_stop();
    if (keepingAwake_) KeepAwake::SetThreadExecutionState(KeepAwake::Continuous);
}

qsizetype DownloadQueue::IndexOf(const QUuid& id) const {
    for (qsizetype i = 0; i < items_.size(); ++i)
        if (items_[i].Id == id) return i;
    return -1;
}

void DownloadQueue::Replace(qsizetype index, Item item) {
    items_[index] = std::move(item);
}

void DownloadQueue::SetState(qsizetype index, ItemState state) {
    Item item = items_[index];
    item.State = std::move(state);
    Replace(index, std::move(item));
}

bool DownloadQueue::HasRunningWork(const QUuid& id) const {
    return FindRunning(runningLookups_, id) != runningLookups_.end() ||
           FindRunning(runningDownloads_, id) != runningDownloads_.end();
}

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

void DownloadQueue::Discard(qsizetype index) {
    const Item& item = items_[index];
    if (item.Summary && item.Summary->InfoFile) Files::TryDeleteFile(*item.Summary->InfoFile);
    items_.removeAt(index);
}

QUuid DownloadQueue::Add(const QString& url, Vantrel::Mode mode) {
    for (const Item& item : items_) {
        if (item.State.IsFinished()) continue;
        if (item.Url == url || (item.Summary && item.Summary->CanonicalUrl == url)) return item.Id;
    }
    Item item;
    item.Id = QUuid::createUuid();
    item.Url = url;
    item.Mode = mode;
    item.State = ItemState::LookingUp{};
    items_.append(item);
    PumpLookups();
    Q_EMIT Changed();
    return item.Id;
}

void DownloadQueue::AddAllFromPlaylist(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    const Item item = items_[index];
    if (!(item.State.Is<ItemState::Ready>() || item.AlreadySaved) || !item.Summary || !item.Summary->Playlist)
        return;
    // An item with running work keeps it; a second work under one id is never started.
    if (HasRunningWork(id)) return;
    const ItemState previous = item.State;
    SetState(index, ItemState::AddingPlaylist{});
    std::stop_source source;
    runningLookups_.append({id, source});
    lastSiteTurn_ = Clock::now();
    StartDetached(ExpandPlaylist(id, item.Url, item.Mode, item.Summary->Playlist->Title, previous, source));
    Q_EMIT Changed();
}

void DownloadQueue::SetModeForAllReady(Vantrel::Mode mode) {
    QList<QUuid> ids;
    for (const Item& item : items_)
        if (item.State.Is<ItemState::Ready>() || item.State.Is<ItemState::LookingUp>() || item.AlreadySaved)
            ids.append(item.Id);
    for (QUuid id : ids) SetMode(mode, id);
}

void DownloadQueue::SetMode(Vantrel::Mode mode, QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    Item item = items_[index];
    const bool byState = item.State.Is<ItemState::Ready>() || item.State.Is<ItemState::LookingUp>();
    if (!byState && !item.AlreadySaved) return;
    if (!byState && HasRunningWork(id)) return;
    item.Mode = mode;
    if (item.AlreadySaved && !HasRunningWork(id)) {
        item.AlreadySaved = false;
        item.State = ItemState::Ready{};
    }
    Replace(index, std::move(item));
    MarkIfAlreadySaved(id);
    Q_EMIT Changed();
}

void DownloadQueue::DownloadAgain(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || !items_[index].AlreadySaved || HasRunningWork(id)) return;
    Item item = items_[index];
    item.AlreadySaved = false;
    item.State = ItemState::Ready{};
    Replace(index, std::move(item));
    Q_EMIT Changed();
}

void DownloadQueue::Download(QUuid id, bool bestQuality, const QString& destination) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    Item item = items_[index];
    if (!item.State.Is<ItemState::Ready>() || item.IsPlaylistOnly() || HasRunningWork(id)) return;
    QString folder = destination;
    if (item.PlaylistTitle) {
        // The job creates one missing level only: make sure the chosen folder is there.
        try {
            Delivery::Prepare(destination);
        } catch (...) {
            // Best effort: the job reports the folder's problem with its own message.
        }
        folder = QDir(destination).filePath(FileNaming::Sanitize(*item.PlaylistTitle, 80));
    }
    JobRequest request;
    request.Url = item.Url;
    request.Mode = item.Mode;
    request.BestQuality = item.Mode == Vantrel::Mode::Video && bestQuality;
    request.Destination = folder;
    if (item.Summary) request.InfoFile = item.Summary->InfoFile;
    item.Request = request;
    const auto held = FindHeld(heldFolders_, folder);
    if (held != heldFolders_.end())
        item.State = ItemState::Held{held->second};
    else
        item.State = ItemState::Waiting{};
    Replace(index, std::move(item));
    Pump();
    Q_EMIT Changed();
}

void DownloadQueue::Cancel(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || items_[index].State.IsFinished()) return;
    if (auto running = FindRunning(runningLookups_, id); running != runningLookups_.end()) {
        running->Source.request_stop();
    } else if (auto download = FindRunning(runningDownloads_, id); download != runningDownloads_.end()) {
        download->Source.request_stop();
    } else if (items_[index].State.Is<ItemState::Ready>()) {
        Discard(index);
    } else {
        SetState(index, ItemState::Cancelled{});
    }
    Q_EMIT Changed();
}

void DownloadQueue::CancelAll() {
    QList<QUuid> ids;
    for (const Item& item : items_)
        if (item.State.IsActive() || item.State.Is<ItemState::LookingUp>()) ids.append(item.Id);
    for (QUuid id : ids) Cancel(id);
}

void DownloadQueue::Retry(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || !items_[index].State.IsFinished()) return;
    const bool download = items_[index].Request && items_[index].Summary;
    SetState(index, download ? ItemState(ItemState::Waiting{}) : ItemState(ItemState::LookingUp{}));
    if (download)
        Pump();
    else
        PumpLookups();
    Q_EMIT Changed();
}

void DownloadQueue::Remove(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0) return;
    const ItemState& state = items_[index].State;
    if (!state.IsFinished() && !state.Is<ItemState::Ready>()) return;
    Discard(index);
    Q_EMIT Changed();
}

void DownloadQueue::ClearFinished() {
    QList<QUuid> ids;
    for (const Item& item : items_)
        if (item.State.IsFinished()) ids.append(item.Id);
    for (QUuid id : ids) Remove(id);
}

void DownloadQueue::ClearAll() {
    QList<QUuid> ids;
    for (const Item& item : items_)
        if (item.State.IsFinished() || item.State.Is<ItemState::Ready>()) ids.append(item.Id);
    for (QUuid id : ids) Remove(id);
}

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

bool DownloadQueue::IsCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceled&) {
        return true;
    } catch (const RunException& e) {
        return e.Error().Is<RunError::Cancelled>();
    } catch (...) {
    }
    return false;
}

// ---- Scheduling ----

std::chrono::milliseconds DownloadQueue::UntilSiteFree() const {
    if (!lastSiteTurn_) return 0ms;
    const auto left =
        siteGap_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *lastSiteTurn_);
    return left > 0ms ? left : 0ms;
}

bool DownloadQueue::TakeSiteTurn() {
    if (UntilSiteFree() > 0ms) {
        WakeWhenSiteFree();
        return false;
    }
    lastSiteTurn_ = Clock::now();
    return true;
}

bool DownloadQueue::AsksSite(const Item& item) const {
    return !item.Request || !item.Request->InfoFile;
}

void DownloadQueue::WakeWhenSiteFree() {
    if (wakePending_) return;
    wakePending_ = true;
    StartDetached(Wake(UntilSiteFree()));
}

QCoro::Task<> DownloadQueue::Wake(std::chrono::milliseconds delay) {
    QPointer<DownloadQueue> self(this);
    co_await Delay(delay);
    if (!self) co_return;
    wakePending_ = false;
    PumpLookups();
    Pump();
    Q_EMIT Changed();
}

void DownloadQueue::PumpLookups() {
    while (runningLookups_.size() < maxLookups_) {
        const auto next = std::find_if(items_.begin(), items_.end(), [&](const Item& item) {
            return item.State.Is<ItemState::LookingUp>() &&
                   FindRunning(runningLookups_, item.Id) == runningLookups_.end();
        });
        if (next == items_.end()) return;
        const QUuid id = next->Id;
        const QString url = next->Url;
        if (!TakeSiteTurn()) return;
        std::stop_source source;
        runningLookups_.append({id, source});
        StartDetached(RunLookup(id, url, source));
    }
}

QCoro::Task<> DownloadQueue::RunLookup(QUuid id, QString url, std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    co_await YieldToLoop{};
    if (!self) co_return;
    const Lookup lookup = lookup_;
    Captured<MediaSummary> outcome = co_await Capture(CallLookup(lookup, url, source.get_token()));
    if (!self) co_return;
    try {
        EraseRunning(runningLookups_, id, source);
        const qsizetype index = IndexOf(id);
        if (index >= 0) {
            if (outcome.Value) {
                Item item = items_[index];
                item.Summary = std::move(*outcome.Value);
                item.State = ItemState::Ready{};
                Replace(index, std::move(item));
                MarkIfAlreadySaved(id);
            } else if (IsCancellation(outcome.Error)) {
                SetState(index, ItemState::Cancelled{});
            } else {
                SetState(index, ItemState::Failed{ErrorMessage(outcome.Error)});
            }
        }
    } catch (...) {
        // A history that throws leaves the item Ready; the pumps still run.
    }
    PumpLookups();
    Q_EMIT Changed();
}

void DownloadQueue::Pump() {
    while (runningDownloads_.size() < maxDownloads_) {
        bool playlistBlocked = coolingDown_;
        for (const Running& running : runningDownloads_) {
            const qsizetype index = IndexOf(running.Id);
            if (index >= 0 && items_[index].IsFromPlaylist) playlistBlocked = true;
        }
        const bool siteFree = UntilSiteFree() == 0ms;
        bool anyCandidate = false;
        const Item* pick = nullptr;
        for (const Item& item : items_) {
            if (!item.State.Is<ItemState::Waiting>() || !item.Request) continue;
            if (IsHeldFolder(item.Request->Destination)) continue;
            if (item.IsFromPlaylist && playlistBlocked) continue;
            // A held item released while its job still ends must not start a second job.
            if (FindRunning(runningDownloads_, item.Id) != runningDownloads_.end()) continue;
            anyCandidate = true;
            if (siteFree || !AsksSite(item)) {
                pick = &item;
                break;
            }
        }
        if (!pick) {
            if (anyCandidate) WakeWhenSiteFree();
            return;
        }
        // Copied: starting replaces the item the pointer refers to.
        const QUuid id = pick->Id;
        if (AsksSite(*pick)) lastSiteTurn_ = Clock::now();
        Start(id);
    }
}

void DownloadQueue::Start(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || !items_[index].Request) return;
    const JobRequest request = *items_[index].Request;
    SetState(index, ItemState::Starting{});
    std::stop_source source;
    runningDownloads_.append({id, source});
    StartDetached(RunDownload(id, request, source));
    UpdateKeepAwake();
}

QCoro::Task<> DownloadQueue::RunDownload(QUuid id, JobRequest request, std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    co_await YieldToLoop{};
    if (!self) co_return;
    // May be called from any thread: only posts to the queue's thread.
    const EventCallback onEvent = [self, id](JobEvent event) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, event = std::move(event)] {
                if (self) self->Apply(event, id);
            },
            Qt::QueuedConnection);
    };
    const JobRunner run = run_;
    Captured<JobResult> outcome = co_await Capture(CallJob(run, request, onEvent, source.get_token()));
    co_await YieldToLoop{};
    if (!self) co_return;
    Finish(id, std::move(outcome.Value), outcome.Error);
}

void DownloadQueue::Apply(const JobEvent& event, QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || FindRunning(runningDownloads_, id) == runningDownloads_.end()) return;
    if (const auto* engine = event.As<JobEvent::Engine>()) {
        if (engine->Event.Is<RunEvent::Info>()) return;
        if (const auto* progress = engine->Event.As<RunEvent::Progress>()) {
            const auto now = Clock::now();
            auto last = std::find_if(lastProgressAt_.begin(), lastProgressAt_.end(),
                                     [&](const auto& entry) { return entry.first == id; });
            const bool complete = progress->Value.Fraction && *progress->Value.Fraction == 1.0;
            if (last != lastProgressAt_.end() && now - last->second < ProgressInterval && !complete) return;
            if (last != lastProgressAt_.end())
                last->second = now;
            else
                lastProgressAt_.append({id, now});
            SetState(index, ItemState::Downloading{progress->Value});
        } else if (engine->Event.Is<RunEvent::Processing>()) {
            SetState(index, ItemState::Processing{});
        }
    } else if (event.Is<JobEvent::Delivering>()) {
        SetState(index, ItemState::Processing{});
    } else if (event.Is<JobEvent::Retrying>() || event.Is<JobEvent::UpdatingEngine>()) {
        SetState(index, ItemState::Starting{});
    }
    Q_EMIT Changed();
}

void DownloadQueue::Finish(QUuid id, std::optional<JobResult> result, std::exception_ptr error) {
    runningDownloads_.removeIf([&](const Running& running) { return running.Id == id; });
    lastProgressAt_.removeIf([&](const auto& entry) { return entry.first == id; });
    try {
        const qsizetype index = IndexOf(id);
        if (index >= 0) {
            const Item item = items_[index];
            if (item.IsFromPlaylist && result) {
                coolingDown_ = true;
                StartDetached(CoolDown());
            }
            if (!result) {
                const std::optional<QString> unavailable = UnavailableMessage(error);
                if (IsCancellation(error)) {
                    SetState(index, ItemState::Cancelled{});
                } else if (unavailable && item.Request && !item.Request->Destination.isEmpty()) {
                    SetState(index, ItemState::Held{*unavailable});
                    Hold(item.Request->Destination, *unavailable);
                } else {
                    SetState(index, ItemState::Failed{ErrorMessage(error)});
                }
            } else {
                SetState(index, ItemState::Done{result->File, result->Warning});
                if (history_) history_->Record(item.Keys(), item.Mode, result->File);
            }
        }
    } catch (...) {
        // The item's state is already set; recording is best effort.
    }
    Pump();
    UpdateKeepAwake();
    Q_EMIT Changed();
}

QCoro::Task<> DownloadQueue::CoolDown() {
    QPointer<DownloadQueue> self(this);
    co_await Delay(playlistCoolDown_);
    if (!self) co_return;
    coolingDown_ = false;
    Pump();
    Q_EMIT Changed();
}

QCoro::Task<> DownloadQueue::ExpandPlaylist(QUuid id, QString url, Vantrel::Mode mode, QString title,
                                            ItemState previous, std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    co_await YieldToLoop{};
    if (!self) co_return;
    const PlaylistLister list = listPlaylist_;
    Captured<QList<PlaylistEntry>> outcome = co_await Capture(CallLister(list, url, source.get_token()));
    if (!self) co_return;
    EraseRunning(runningLookups_, id, source);
    qsizetype index = IndexOf(id);
    if (index < 0) co_return;
    try {
        if (outcome.Value) {
            QSet<QString> known;
            for (const Item& item : items_) {
                known.insert(item.Url);
                if (item.Summary && item.Summary->CanonicalUrl) known.insert(*item.Summary->CanonicalUrl);
            }
            QList<Item> added;
            for (const PlaylistEntry& entry : *outcome.Value) {
                if (known.contains(entry.Url)) continue;
                known.insert(entry.Url);
                Item item;
                item.Id = QUuid::createUuid();
                item.Url = entry.Url;
                item.Mode = mode;
                MediaSummary summary;
                summary.Title = entry.Title;
                summary.Duration = entry.Duration;
                summary.Thumbnail = entry.Thumbnail;
                item.Summary = summary;
                item.State = ItemState::Ready{};
                item.IsFromPlaylist = true;
                item.PlaylistTitle = title;
                added.append(item);
            }
            Item source = items_[index];
            qsizetype at = index;
            if (source.IsPlaylistOnly()) {
                items_.removeAt(index);
            } else {
                source.State = previous;
                source.Summary->Playlist = std::nullopt;
                source.IsFromPlaylist = true;
                source.PlaylistTitle = title;
                Replace(index, std::move(source));
                at = index + 1;
            }
            for (qsizetype i = 0; i < added.size(); ++i) items_.insert(at + i, added[i]);
            for (const Item& item : added) MarkIfAlreadySaved(item.Id);
        } else if (IsCancellation(outcome.Error)) {
            SetState(index, previous);
        } else {
            SetState(index, ItemState::Failed{ErrorMessage(outcome.Error)});
        }
    } catch (...) {
        index = IndexOf(id);
        if (index >= 0 && items_[index].State.Is<ItemState::AddingPlaylist>()) SetState(index, previous);
    }
    // The freed slot goes to a waiting lookup at once rather than at the next pump.
    PumpLookups();
    Q_EMIT Changed();
}

bool DownloadQueue::IsHeldFolder(const QString& destination) const {
    return FindHeld(heldFolders_, destination) != heldFolders_.end();
}

void DownloadQueue::Hold(const QString& destination, const QString& reason) {
    const auto existing = FindHeld(heldFolders_, destination);
    if (existing != heldFolders_.end())
        existing->second = reason;
    else
        heldFolders_.append({destination, reason});
    for (qsizetype i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (!item.Request || item.Request->Destination != destination) continue;
        if (item.State.Is<ItemState::Waiting>() || item.State.Is<ItemState::Starting>())
            SetState(i, ItemState::Held{reason});
    }
    if (!recheckSource_) {
        recheckSource_ = std::stop_source();
        StartDetached(RecheckHeld(*recheckSource_));
    }
}

QCoro::Task<> DownloadQueue::RecheckHeld(std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    Captured<void> outcome = co_await Capture(PollHeld(source.get_token()));
    if (self && recheckSource_ && *recheckSource_ == source) recheckSource_.reset();
    // Cancelled at shut-down, the poll ends quietly; any other failure goes on.
    if (!IsCancellation(outcome.Error)) std::move(outcome).Take();
}

QCoro::Task<> DownloadQueue::PollHeld(std::stop_token token) {
    QPointer<DownloadQueue> self(this);
    while (self && !heldFolders_.isEmpty()) {
        co_await Delay(recheckInterval_, token);
        if (!self) co_return;
        QList<QString> folders;
        for (const auto& entry : heldFolders_) folders.append(entry.first);
        for (const QString& folder : folders) {
            bool reachable = true;
            try {
                co_await Delivery::PrepareAsync(folder);
            } catch (const DeliveryException&) {
                reachable = false;
            }
            if (!self) co_return;
            if (!reachable) continue;
            heldFolders_.removeIf([&](const auto& entry) { return entry.first == folder; });
            for (qsizetype i = 0; i < items_.size(); ++i) {
                const Item& item = items_[i];
                if (item.Request && item.Request->Destination == folder && item.State.Is<ItemState::Held>())
                    SetState(i, ItemState::Waiting{});
            }
        }
        // Forget folders that no active item waits for any more.
        heldFolders_.removeIf([&](const auto& entry) {
            return std::none_of(items_.begin(), items_.end(), [&](const Item& item) {
                return item.State.IsActive() && item.Request && item.Request->Destination == entry.first;
            });
        });
        Pump();
        Q_EMIT Changed();
    }
}

void DownloadQueue::UpdateKeepAwake() {
    if (runningDownloads_.isEmpty() && keepingAwake_) {
        KeepAwake::SetThreadExecutionState(KeepAwake::Continuous);
        keepingAwake_ = false;
    } else if (!runningDownloads_.isEmpty() && !keepingAwake_) {
        KeepAwake::SetThreadExecutionState(KeepAwake::Continuous | KeepAwake::SystemRequired);
        keepingAwake_ = true;
    }
}

QCoro::Task<> DownloadQueue::ShutDownAsync(std::optional<std::chrono::milliseconds> timeout) {
    if (recheckSource_) recheckSource_->request_stop();
    for (qsizetype i = 0; i < items_.size(); ++i)
        if (items_[i].State.Is<ItemState::Waiting>()) SetState(i, ItemState::Cancelled{});
    const QList<Running> lookups = runningLookups_;
    const QList<Running> downloads = runningDownloads_;
    for (auto running : lookups) running.Source.request_stop();
    for (auto running : downloads) running.Source.request_stop();
    Q_EMIT Changed();
    const auto deadline = Clock::now() + timeout.value_or(DefaultShutDownTimeout);
    QPointer<DownloadQueue> self(this);
    while (self && (!runningLookups_.isEmpty() || !runningDownloads_.isEmpty()) && Clock::now() < deadline)
        co_await Delay(ShutDownPoll);
}

}  // namespace Vantrel
