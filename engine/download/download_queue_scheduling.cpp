/*
 * Decides when the queue's lookups, playlist expansions and downloads start, and what each outcome
 * does to its item. PumpLookups and Pump fill free slots from items_ in list order, and each run
 * they start is recorded in runningLookups_ or runningDownloads_ with its own stop_source. The
 * detached coroutines RunLookup, ExpandPlaylist and RunDownload first yield to the event loop and
 * then await the injected operation. If the queue still exists when the operation ends, they erase
 * their entry, set the item's state and pump again. Turns that ask the site are spaced by
 * siteGap_, and a finished playlist download blocks further playlist downloads for
 * playlistCoolDown_. Unreachable destination folders hold their items until PollHeld finds the
 * folder ready.
 */
#include "download/download_queue.h"

// The queue's scheduling: when lookups and downloads start, the site's turns, the playlist
// cool-down, held folders, keep-awake and shut-down.

#include <algorithm>
#include <coroutine>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QPointer>
#include <QSet>

#include "core/cancellation.h"
#include "core/captured.h"
#include "core/delay.h"
#include "core/detached.h"
#include "download/delivery.h"
#include "download/download_history.h"
#include "download/run_error.h"
#include "platform/keep_awake.h"

namespace Vantrel {

using namespace std::chrono_literals;

namespace {

// Apply drops progress events that come sooner than this after the last one it showed for the same
// download, unless they report the whole file. For example, with events at 0, 100 and 300 ms, the
// 100 ms one is dropped and the 300 ms one is shown.
constexpr auto ProgressInterval = 250ms;
// How often ShutDownAsync checks whether the running lookups and downloads have ended.
constexpr auto ShutDownPoll = 50ms;
constexpr auto DefaultShutDownTimeout = 5s;

// A coroutine's turn on the loop. Run, it resumes the coroutine; dropped unrun (the program
// ends with it pending), it still resumes it, told so, so that the coroutine ends and frees its
// frame instead of waiting for good.
class LoopTurn {
public:
    // dropped points into the YieldToLoop awaiter, which lives in the suspended coroutine frame,
    // so it stays valid until the handle is resumed.
    LoopTurn(std::coroutine_handle<> handle, bool* dropped) : handle_(handle), dropped_(dropped) {}
    LoopTurn(const LoopTurn&) = delete;
    LoopTurn& operator=(const LoopTurn&) = delete;
    // A turn that still holds its handle was never run. It flags the awaiter so that await_resume
    // returns false, then resumes the coroutine.
    ~LoopTurn() {
        if (!handle_) return;
        *dropped_ = true;
        std::exchange(handle_, {}).resume();
    }
    // Emptying the handle here tells the destructor that the turn was used, so the coroutine
    // resumes exactly once.
    void Run() { std::exchange(handle_, {}).resume(); }

private:
    std::coroutine_handle<> handle_;
    bool* dropped_;
};

// Resumes the coroutine through the application's posted-event queue. Job events are
// posted through the same queue, so a yield after a job ends comes after its events. False
// when the turn never came: the coroutine is to end at once.
struct YieldToLoop {
    bool dropped = false;
    bool await_ready() const noexcept { return false; }
    // The same awaiter may be awaited more than once (RunDownload does so twice), so each
    // suspension resets dropped.
    void await_suspend(std::coroutine_handle<> handle) {
        dropped = false;
        // The shared_ptr lets the posted lambda be copied while one LoopTurn owns the handle. If
        // the posted call is destroyed unrun, the last pointer goes away and the destructor
        // resumes the coroutine.
        const auto turn = std::make_shared<LoopTurn>(handle, &dropped);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [turn] { turn->Run(); }, Qt::QueuedConnection);
    }
    bool await_resume() const noexcept { return !dropped; }
};

// Gives the text shown on a failed item. A run or delivery error supplies its own text, and other
// standard exceptions supply their trimmed what(). An empty what() or an exception of any other
// type gives the fixed sentence.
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
    // Only a delivery error of the DestinationUnavailable kind yields its message; every other
    // error gives nullopt.
    try {
        std::rethrow_exception(error);
    } catch (const DeliveryException& e) {
        if (e.Error().Is<DeliveryError::DestinationUnavailable>()) return e.Error().Message();
    } catch (...) {
    }
    return std::nullopt;
}

// Generic over constness, so StopRunningWork can call request_stop through the returned iterator
// while HasRunningWork only compares.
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
    // The source is matched as well as the id, because stop_source compares by shared stop state.
    // A run that ends after its item was restarted under the same id therefore removes only its
    // own entry and not the newer run's.
    list.removeIf([&](const auto& running) { return running.Id == id && running.Source == source; });
}

}  // namespace

bool DownloadQueue::HasRunningWork(const QUuid& id) const {
    return FindRunning(runningLookups_, id) != runningLookups_.end() ||
           FindRunning(runningDownloads_, id) != runningDownloads_.end();
}

// Lookups are checked first. The entry stays in its list after the stop request; the run erases it
// when it ends, so the slot frees only then.
bool DownloadQueue::StopRunningWork(const QUuid& id) {
    if (auto lookup = FindRunning(runningLookups_, id); lookup != runningLookups_.end()) {
        lookup->Source.request_stop();
        return true;
    }
    if (auto download = FindRunning(runningDownloads_, id); download != runningDownloads_.end()) {
        download->Source.request_stop();
        return true;
    }
    return false;
}

// A null error is not a cancellation. Exceptions of any other type are swallowed and give false.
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

// For example, with a 2000 ms gap and the last turn 500 ms ago, this gives 1500 ms; with the last
// turn 3000 ms ago, it gives 0. Before any turn it is 0, and it is never negative.
std::chrono::milliseconds DownloadQueue::UntilSiteFree() const {
    if (!lastSiteTurn_) return 0ms;
    const auto left =
        siteGap_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *lastSiteTurn_);
    return left > 0ms ? left : 0ms;
}

// On a busy site this schedules a wake itself, so callers simply stop. On success it stamps the
// time, so the next turn waits a full gap.
bool DownloadQueue::TakeSiteTurn() {
    if (UntilSiteFree() > 0ms) {
        WakeWhenSiteFree();
        return false;
    }
    lastSiteTurn_ = Clock::now();
    return true;
}

// An item with no request yet, or a request without a saved lookup file, must contact the site. A
// download from a lookup file does not, so Pump may start it inside the gap.
bool DownloadQueue::AsksSite(const Item& item) const {
    return !item.Request || !item.Request->InfoFile;
}

// wakePending_ keeps one wake pending however many pumps find the site busy; Wake clears it when
// the delay ends.
void DownloadQueue::WakeWhenSiteFree() {
    if (wakePending_) return;
    wakePending_ = true;
    StartDetached(Wake(UntilSiteFree()));
}

// Both pumps run because either may have stopped on the busy site. The QPointer check skips
// everything if the queue was destroyed during the delay.
QCoro::Task<> DownloadQueue::Wake(std::chrono::milliseconds delay) {
    QPointer<DownloadQueue> self(this);
    co_await Delay(delay);
    if (!self) co_return;
    wakePending_ = false;
    PumpLookups();
    Pump();
    NoteChanged();
}

// Takes LookingUp items in list order that have no lookup running. Every lookup asks the site, so
// a busy site stops the whole pass, and the wake that TakeSiteTurn scheduled resumes it.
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
        // The entry is appended before the coroutine runs. The next find_if then skips this item,
        // and the size check counts it toward maxLookups_.
        runningLookups_.append({id, source});
        StartDetached(RunLookup(id, url, source));
    }
}

// The yield returns control to PumpLookups before any lookup work begins. An item that is removed
// meanwhile keeps no result, but the pumps still run.
QCoro::Task<> DownloadQueue::RunLookup(QUuid id, QString url, std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    YieldToLoop toLoop;
    if (!co_await toLoop || !self) co_return;
    const Lookup lookup = lookup_;
    // Capture keeps either the value or the exception, so a throwing lookup ends as outcome.Error
    // instead of escaping the detached task.
    Captured<MediaSummary> outcome = co_await Capture(CallLookup(lookup, url, source.get_token()));
    if (!self) co_return;
    try {
        // The entry is erased before the state changes, so the PumpLookups below sees the slot
        // free.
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
    NoteChanged();
}

// Each pass picks the first Waiting item with a request whose folder is not held and that has no
// job running. For example, with two slots and one playlist item downloading, other playlist items
// wait but a plain link can start. While the site is busy, only items with a lookup file start. If
// the only candidates ask the site, a wake is scheduled.
void DownloadQueue::Pump() {
    while (runningDownloads_.size() < maxDownloads_) {
        // A cool-down after a finished playlist download blocks playlist items just as a running
        // one does.
        bool playlistBlocked = coolingDown_;
        for (const Running& running : runningDownloads_) {
            const qsizetype index = IndexOf(running.Id);
            if (index >= 0 && items_[index].IsFromPlaylist) playlistBlocked = true;
        }
        // Computed once per pass. Stamping lastSiteTurn_ below makes the next pass see the site
        // busy, so at most one site-asking download starts per gap.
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
        // siteFree was already checked, so the turn is only recorded here, without the wake that
        // TakeSiteTurn would schedule.
        if (AsksSite(*pick)) lastSiteTurn_ = Clock::now();
        Start(id);
    }
}

// The request is copied before the state change, so the job gets it whatever SetState does to the
// item.
void DownloadQueue::Start(QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || !items_[index].Request) return;
    const JobRequest request = *items_[index].Request;
    SetState(index, ItemState::Starting{});
    std::stop_source source;
    runningDownloads_.append({id, source});
    StartDetached(RunDownload(id, request, source));
    // The first running download turns keep-awake on.
    UpdateKeepAwake();
}

// onEvent posts each event to the application's loop, and Apply there ignores events for items
// that are gone or no longer have a job running.
QCoro::Task<> DownloadQueue::RunDownload(QUuid id, JobRequest request, std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    YieldToLoop toLoop;
    if (!co_await toLoop || !self) co_return;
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
    // This second yield puts Finish after every event the job posted before it ended. Once Finish
    // clears the running entry, Apply would drop those events.
    if (!co_await toLoop || !self) co_return;
    Finish(id, std::move(outcome.Value), outcome.Error);
}

// Info events change nothing. Progress is throttled per download. Engine processing and delivering
// both show as Processing, and a retry or engine update goes back to Starting.
void DownloadQueue::Apply(const JobEvent& event, QUuid id) {
    const qsizetype index = IndexOf(id);
    if (index < 0 || FindRunning(runningDownloads_, id) == runningDownloads_.end()) return;
    if (const auto* engine = event.As<JobEvent::Engine>()) {
        if (engine->Event.Is<RunEvent::Info>()) return;
        if (const auto* progress = engine->Event.As<RunEvent::Progress>()) {
            const auto now = Clock::now();
            auto last = std::find_if(lastProgressAt_.begin(), lastProgressAt_.end(),
                                     [&](const auto& entry) { return entry.first == id; });
            // A fraction of exactly 1.0 always passes the throttle, so the finished state is never
            // dropped.
            const bool complete = progress->Value.Fraction && *progress->Value.Fraction == 1.0;
            if (last != lastProgressAt_.end() && now - last->second < ProgressInterval && !complete) return;
            // The time is stored only for events that are shown, so the interval is measured
            // between shown states.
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
    NoteChanged();
}

// The running entry and throttle record are removed first, so the Pump below sees the slot free. A
// cancellation gives Cancelled. An unreachable destination gives Held and holds the folder. Any
// other error gives Failed, and success gives Done plus a history record.
void DownloadQueue::Finish(QUuid id, std::optional<JobResult> result, std::exception_ptr error) {
    runningDownloads_.removeIf([&](const Running& running) { return running.Id == id; });
    lastProgressAt_.removeIf([&](const auto& entry) { return entry.first == id; });
    try {
        const qsizetype index = IndexOf(id);
        if (index >= 0) {
            const Item item = items_[index];
            // Only a successful playlist download starts the cool-down; a failed or cancelled one
            // lets the next playlist item start at once.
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
    NoteChanged();
}

// Clears the block after the delay and pumps, so waiting playlist items can start.
QCoro::Task<> DownloadQueue::CoolDown() {
    QPointer<DownloadQueue> self(this);
    co_await Delay(playlistCoolDown_);
    if (!self) co_return;
    coolingDown_ = false;
    Pump();
    NoteChanged();
}

// Entries whose link is not already known become Ready playlist items. A playlist-only source item
// is replaced by them. Any other source keeps its previous state, loses its playlist and gets the
// entries right after it. A cancelled listing restores the previous state, and a failed one marks
// the item Failed.
QCoro::Task<> DownloadQueue::ExpandPlaylist(QUuid id, QString url, Vantrel::Mode mode, QString title,
                                            ItemState previous, std::stop_source source) {
    QPointer<DownloadQueue> self(this);
    YieldToLoop toLoop;
    if (!co_await toLoop || !self) co_return;
    const PlaylistLister list = listPlaylist_;
    Captured<QList<PlaylistEntry>> outcome = co_await Capture(CallLister(list, url, source.get_token()));
    if (!self) co_return;
    EraseRunning(runningLookups_, id, source);
    qsizetype index = IndexOf(id);
    if (index < 0) co_return;
    QList<QUuid> listed;
    try {
        if (outcome.Value) {
            QSet<QString> known;
            for (const Item& item : items_) {
                known.insert(item.Url);
                if (item.Summary && item.Summary->CanonicalUrl) known.insert(*item.Summary->CanonicalUrl);
            }
            QList<Item> added;
            for (const PlaylistEntry& entry : *outcome.Value) {
                // Each kept link is added to known, so a link listed twice in one playlist also
                // yields one item.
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
                RemoveAt(index);
            } else {
                source.State = previous;
                source.Summary->Playlist = std::nullopt;
                source.IsFromPlaylist = true;
                source.PlaylistTitle = title;
                Replace(index, std::move(source));
                // For example, a source at index 4 stays there and the entries are inserted from
                // index 5.
                at = index + 1;
            }
            Insert(at, added);
            for (const Item& item : added) MarkIfAlreadySaved(item.Id);
            // Computed only when nothing was added; it is emitted after NoteChanged, at the end.
            if (added.isEmpty()) listed = ListedItems(*outcome.Value);
        } else if (IsCancellation(outcome.Error)) {
            SetState(index, previous);
        } else {
            SetState(index, ItemState::Failed{ErrorMessage(outcome.Error)});
        }
    } catch (...) {
        // The index is read again because the list may have changed before the throw. Only an item
        // still in AddingPlaylist gets its previous state back.
        index = IndexOf(id);
        if (index >= 0 && items_[index].State.Is<ItemState::AddingPlaylist>()) SetState(index, previous);
    }
    // The freed slot goes to a waiting lookup at once rather than at the next pump.
    PumpLookups();
    NoteChanged();
    if (!listed.isEmpty()) Q_EMIT EntriesListedAlready(listed);
}

bool DownloadQueue::IsHeldFolder(const QString& destination) const {
    return FindHeld(heldFolders_, destination) != heldFolders_.end();
}

std::optional<QString> DownloadQueue::HeldReason(const QString& destination) const {
    const auto held = FindHeld(heldFolders_, destination);
    if (held == heldFolders_.end()) return std::nullopt;
    return held->second;
}

// Holding a folder that is already held updates its reason. Waiting and Starting items bound for
// it become Held, and one recheck loop is started if none runs.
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
    // Resets recheckSource_ only when it still holds this loop's source, so the next Hold can
    // start a new loop.
    if (self && recheckSource_ && *recheckSource_ == source) recheckSource_.reset();
    // Cancelled at shut-down, the poll ends quietly; any other failure goes on.
    if (!IsCancellation(outcome.Error)) std::move(outcome).Take();
}

// Sleeps recheckInterval_ with the stop token, so shut-down can end the loop. Each folder that
// PrepareAsync accepts is released and its Held items go back to Waiting. The loop ends once no
// folder is held.
QCoro::Task<> DownloadQueue::PollHeld(std::stop_token token) {
    QPointer<DownloadQueue> self(this);
    while (self && !heldFolders_.isEmpty()) {
        co_await Delay(recheckInterval_, token);
        if (!self) co_return;
        QList<QString> folders;
        // A snapshot, because Hold can change heldFolders_ while PrepareAsync is awaited.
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
        // Released items start here, or stay Waiting if their slots or site turns are taken.
        Pump();
        NoteChanged();
    }
}

// Acts only on transitions: Continuous alone withdraws the system-required request when the last
// download ends, and keepingAwake_ prevents repeated calls.
void DownloadQueue::UpdateKeepAwake() {
    if (runningDownloads_.isEmpty() && keepingAwake_) {
        KeepAwake::SetThreadExecutionState(KeepAwake::Continuous);
        keepingAwake_ = false;
    } else if (!runningDownloads_.isEmpty() && !keepingAwake_) {
        KeepAwake::SetThreadExecutionState(KeepAwake::Continuous | KeepAwake::SystemRequired);
        keepingAwake_ = true;
    }
}

// Only Waiting items are cancelled; Held and Ready items keep their state. The loops go over
// copies, so they stay valid if a stop changes the lists.
QCoro::Task<> DownloadQueue::ShutDownAsync(std::optional<std::chrono::milliseconds> timeout) {
    if (recheckSource_) recheckSource_->request_stop();
    for (qsizetype i = 0; i < items_.size(); ++i)
        if (items_[i].State.Is<ItemState::Waiting>()) SetState(i, ItemState::Cancelled{});
    const QList<Running> lookups = runningLookups_;
    const QList<Running> downloads = runningDownloads_;
    for (auto running : lookups) running.Source.request_stop();
    for (auto running : downloads) running.Source.request_stop();
    NoteChanged();
    const auto deadline = Clock::now() + timeout.value_or(DefaultShutDownTimeout);
    QPointer<DownloadQueue> self(this);
    // Returns at the deadline even if work still runs, checking every ShutDownPoll.
    while (self && (!runningLookups_.isEmpty() || !runningDownloads_.isEmpty()) && Clock::now() < deadline)
        co_await Delay(ShutDownPoll);
}

}  // namespace Vantrel
