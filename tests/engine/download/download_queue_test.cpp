/*
 * Tests DownloadQueue against fake lookup, job and listing operations. Each fake call is recorded
 * as a shared Work record that stays open until the test ends it, so a test can hold work, finish
 * it, fail it, or watch its stop token. Fakes keeps the records of each kind in call order and
 * finds the newest unfinished one for a link. DownloadQueueTest builds a queue over these fakes,
 * counts its Changed signals, and offers helpers that add a link and end its lookup. The tests
 * drive the queue through the event loop with waits and spins, then check item states, order,
 * limits, timing gaps, held folders, history marks and shutdown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "core/cancellation.h"
#include "core/delay.h"
#include "download/delivery.h"
#include "download/download_history.h"
#include "download/download_queue.h"
#include "download/run_error.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Testing::Spin;
using Testing::WaitUntil;
using State = DownloadQueue::ItemState;
using Clock = std::chrono::steady_clock;

namespace {

// One call of a fake work operation; the test decides how it ends.
struct Work {
    // The link the call was made for; Find matches it exactly, letter case included.
    QString Url;
    JobRequest Request;
    DownloadQueue::EventCallback OnEvent;
    // The stop token the queue passed in; WaitForEnd hands it to Delay unless IgnoreCancel is set,
    // so a cancel from the queue can end the fake early.
    std::stop_token Token;
    // Set when the record is made, which is the moment the fake operation began; timing tests
    // subtract their own earlier clock readings from it.
    Clock::time_point StartedAt = Clock::now();
    // Copied from Fakes::IgnoreCancel when the record is made; when set, stop requests are not
    // passed to the wait, so the work runs until the test ends it.
    bool IgnoreCancel = false;
    // Set by every ending method below; Find skips finished records, so a retried call is found
    // instead of the one that ended.
    bool Finished = false;
    // Outcome slots; each fake reads only its own: FakeLookup dereferences Summary, FakeJob
    // dereferences Result, FakeListing returns Entries.
    std::optional<MediaSummary> Summary;
    std::optional<JobResult> Result;
    QList<PlaylistEntry> Entries;
    // When set, WaitForEnd rethrows this instead of letting the fake read an outcome slot.
    std::exception_ptr Error;

    // The two Succeed overloads pick the outcome by argument type: a MediaSummary ends a lookup, a
    // JobResult ends a job.
    void Succeed(MediaSummary summary) {
        Summary = std::move(summary);
        Finished = true;
    }
    void Succeed(JobResult result) {
        Result = std::move(result);
        Finished = true;
    }
    void List(QList<PlaylistEntry> entries) {
        Entries = std::move(entries);
        Finished = true;
    }
    // Wraps any value in an exception_ptr, even one that is not an exception type (a test fails a
    // lookup with the int 42), so WaitForEnd rethrows exactly that value to the queue.
    template <typename E>
    void Fail(E error) {
        Error = std::make_exception_ptr(std::move(error));
        Finished = true;
    }
};
using WorkPtr = std::shared_ptr<Work>;

// Polls every 2 ms until the test ends the work. Once the loop sees Finished, a stored error is
// rethrown; otherwise the calling fake reads its outcome slot.
QCoro::Task<> WaitForEnd(WorkPtr work) {
    while (!work->Finished) {
        if (work->IgnoreCancel)
            co_await Delay(2ms);
        else
            co_await Delay(2ms, work->Token);
    }
    if (work->Error) std::rethrow_exception(work->Error);
}

// Forward declarations: Fakes' factory lambdas call these fakes, and the fakes take a Fakes* to
// append their records.
struct Fakes;
QCoro::Task<MediaSummary> FakeLookup(Fakes* fakes, QString url, std::stop_token token);
QCoro::Task<JobResult> FakeJob(Fakes* fakes, JobRequest request, DownloadQueue::EventCallback onEvent,
                               std::stop_token token);
QCoro::Task<QList<PlaylistEntry>> FakeListing(Fakes* fakes, QString url, std::stop_token token);

struct Fakes {
    // Records in call order, never removed; tests index them directly, e.g. Lookups[0] is the
    // first lookup any queue made with these fakes.
    QList<WorkPtr> Lookups;
    QList<WorkPtr> Jobs;
    QList<WorkPtr> Listings;
    // Applied to every record made after it is set; ShutDown uses it so that a running job
    // outlives the cancel.
    bool IgnoreCancel = false;

    // Each factory captures this, so the Fakes must outlive any queue built from it; the fixture
    // declares fakes before queue, so queue is destroyed first.
    DownloadQueue::Lookup LookupOp() {
        return [this](QString url, std::stop_token token) { return FakeLookup(this, url, token); };
    }
    DownloadQueue::JobRunner JobOp() {
        return [this](JobRequest request, DownloadQueue::EventCallback onEvent, std::stop_token token) {
            return FakeJob(this, request, onEvent, token);
        };
    }
    DownloadQueue::PlaylistLister ListOp() {
        return [this](QString url, std::stop_token token) { return FakeListing(this, url, token); };
    }

    // The newest call for the link that has not ended yet.
    static WorkPtr Find(const QList<WorkPtr>& works, const QString& url) {
        // Walks backwards, so the newest unfinished record for the link wins. Returns nullptr if
        // every call for the link has ended or none was made; e.g. after a failed lookup is
        // retried, the old record is Finished and the new one is returned.
        for (auto it = works.rbegin(); it != works.rend(); ++it)
            if ((*it)->Url == url && !(*it)->Finished) return *it;
        return nullptr;
    }
    WorkPtr Lookup(const QString& url) const { return Find(Lookups, url); }
    WorkPtr Job(const QString& url) const { return Find(Jobs, url); }
    // Waits up to the timeout, then returns whatever Lookup finds; that is nullptr on timeout,
    // which is why callers ASSERT on the result.
    WorkPtr WaitLookup(const QString& url, std::chrono::milliseconds timeout = 30s) const {
        WaitUntil([&] { return Lookup(url) != nullptr; }, timeout);
        return Lookup(url);
    }
    WorkPtr WaitJob(const QString& url, std::chrono::milliseconds timeout = 30s) const {
        WaitUntil([&] { return Job(url) != nullptr; }, timeout);
        return Job(url);
    }
    // Counts listings across all links and queues, 1-based: WaitListing(2) returns Listings[1],
    // the second listing ever made, whether it is finished or not.
    WorkPtr WaitListing(qsizetype count = 1) const {
        WaitUntil([&] { return Listings.size() >= count; });
        return Listings.size() >= count ? Listings[count - 1] : nullptr;
    }
};

// Builds the record for one fake call and fixes its IgnoreCancel from the Fakes at that moment.
WorkPtr NewWork(Fakes* fakes, const QString& url, std::stop_token token) {
    auto work = std::make_shared<Work>();
    work->Url = url;
    work->Token = token;
    work->IgnoreCancel = fakes->IgnoreCancel;
    return work;
}

// Appends before awaiting, so the record is visible to the test as soon as the queue has called
// the lookup.
QCoro::Task<MediaSummary> FakeLookup(Fakes* fakes, QString url, std::stop_token token) {
    WorkPtr work = NewWork(fakes, url, token);
    fakes->Lookups.append(work);
    co_await WaitForEnd(work);
    co_return *work->Summary;
}

// Also keeps the request and the event callback, so tests can check the destination, quality and
// mode, and push events as if the job sent them.
QCoro::Task<JobResult> FakeJob(Fakes* fakes, JobRequest request, DownloadQueue::EventCallback onEvent,
                               std::stop_token token) {
    WorkPtr work = NewWork(fakes, request.Url, token);
    work->Request = request;
    work->OnEvent = onEvent;
    fakes->Jobs.append(work);
    co_await WaitForEnd(work);
    co_return *work->Result;
}

// Returns the entries given to List; ending with List({}) yields an empty listing.
QCoro::Task<QList<PlaylistEntry>> FakeListing(Fakes* fakes, QString url, std::stop_token token) {
    WorkPtr work = NewWork(fakes, url, token);
    fakes->Listings.append(work);
    co_await WaitForEnd(work);
    co_return work->Entries;
}

// Constructor arguments for Make; tests override single fields with designated initializers, e.g.
// {.MaxDownloads = 1}.
struct Options {
    int MaxDownloads = 2;
    int MaxLookups = 3;
    std::chrono::milliseconds Recheck = 100ms;
    std::chrono::milliseconds CoolDown = 300ms;
    std::chrono::milliseconds SiteGap = 0ms;
    // A null history means the queue gets no history and marks nothing as already saved.
    std::shared_ptr<DownloadHistory> History = nullptr;
    // When false, Make passes an empty PlaylistLister instead of the fake one.
    bool WithLister = true;
};

// An InfoFile path marks the summary as having a saved lookup; tests create such files with Info,
// and the site-gap test expects a download with one to start without waiting for a site turn.
MediaSummary Summary(const QString& title, std::optional<QString> infoFile = std::nullopt) {
    MediaSummary summary;
    summary.Title = title;
    summary.InfoFile = std::move(infoFile);
    return summary;
}

// A link that is a list only, of that title and count.
MediaSummary PlaylistOnly(const QString& title, int count) {
    // Sets IsPlaylistOnly and playlist info with the same title; such an item can't be downloaded
    // and is replaced by its entries when expanded.
    MediaSummary summary = Summary(title);
    summary.IsPlaylistOnly = true;
    summary.Playlist = PlaylistInfo{title, count};
    return summary;
}

// Fixture holding one queue at a time over a shared set of fakes and a temporary folder.
class DownloadQueueTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Fakes fakes;
    // Make assigns a new queue here, destroying the previous one; several tests build a second
    // queue partway through and go on using the same fakes.
    std::unique_ptr<DownloadQueue> queue;
    // Counts Changed from every queue Make has built, so tests compare it with a value saved just
    // before a command.
    int changed = 0;

    // Connects the Changed counter right after construction, so the count starts from the queue's
    // first signal.
    DownloadQueue& Make(Options options = {}) {
        queue = std::make_unique<DownloadQueue>(
            fakes.LookupOp(), fakes.JobOp(),
            options.WithLister ? fakes.ListOp() : DownloadQueue::PlaylistLister{}, options.History,
            options.MaxDownloads, options.MaxLookups, options.Recheck, options.CoolDown, options.SiteGap);
        QObject::connect(queue.get(), &DownloadQueue::Changed, [this] { ++changed; });
        return *queue;
    }

    // When the id is missing, records a test failure and returns a static default item instead of
    // failing to return, so the calling test can go on.
    const DownloadQueue::Item& ItemOf(const QUuid& id) const {
        for (const auto& item : queue->Items())
            if (item.Id == id) return item;
        static const DownloadQueue::Item none;
        ADD_FAILURE() << "no such item";
        return none;
    }
    bool Has(const QUuid& id) const {
        for (const auto& item : queue->Items())
            if (item.Id == id) return true;
        return false;
    }
    template <typename K>
    bool Is(const QUuid& id) const {
        // Checks Has first, so a missing item reads as false instead of raising ADD_FAILURE
        // through ItemOf.
        return Has(id) && ItemOf(id).State.Is<K>();
    }
    template <typename K>
    bool WaitFor(const QUuid& id, std::chrono::milliseconds timeout = 30s) {
        return WaitUntil([&] { return Is<K>(id); }, timeout);
    }

    // Adds a link and completes its lookup with the given summary.
    QUuid AddReady(const QString& url, MediaSummary summary, Mode mode = Mode::Video) {
        // After the lookup ends, waits only until the item leaves LookingUp; it may then be Ready,
        // Done when the history knows the link, or Failed.
        const QUuid id = queue->Add(url, mode);
        WorkPtr lookup = fakes.WaitLookup(url);
        if (!lookup) {
            ADD_FAILURE() << "lookup of " << url.toStdString() << " never started";
            return id;
        }
        lookup->Succeed(std::move(summary));
        WaitUntil([&] { return !Is<State::LookingUp>(id); });
        return id;
    }

    // Writes "{}" under dir/lookups and returns the path; tests check that clearing or cancelling
    // an item deletes this file.
    QString Info(const QString& name) { return Testing::WriteFile(dir.filePath("lookups/" + name), "{}"); }
};

// Converts a duration to fractional milliseconds for comparisons such as >= 300.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Spins the loop until everything posted to it before has run: the job's
// events included, which the queue applies through the loop.
void Handled() {
    // Queued calls run in posting order, so once this one has run, everything posted before it,
    // including job events, has been applied.
    auto done = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [done] { *done = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(WaitUntil([&] { return *done; }));
}

}  // namespace

// Building the queue on a thread other than the event loop's must throw std::logic_error with
// exactly this message; if nothing is thrown, message stays empty and the expectation fails.
TEST(DownloadQueueConstruction, RefusedOffTheEventLoopThread) {
    std::string message;
    std::thread other([&] {
        try {
            DownloadQueue queue({}, {});
        } catch (const std::logic_error& e) {
            message = e.what();
        }
    });
    other.join();
    EXPECT_EQ(message, "Create the download queue on the UI thread (it needs its SynchronizationContext).");
}

// Add returns the unfinished item already holding the link, whatever mode is asked for, and raises
// Changed only when it really adds. Links are compared case-sensitively, and after a lookup the
// canonical link also finds the item.
TEST_F(DownloadQueueTest, AddKeepsOneUnfinishedItemPerLinkAndRaisesChangedAfterTheChange) {
    auto& q = Make();
    qsizetype seen = -1;
    // Checking the size from inside the slot proves that Changed fires after the item is already
    // in the list.
    QObject::connect(&q, &DownloadQueue::Changed, [&] { seen = q.Items().size(); });

    const QUuid first = q.Add("https://a.example/1", Mode::Video);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(Is<State::LookingUp>(first));
    // A repeat in another mode returns the same id and changes nothing, so the count stays at 1.
    EXPECT_EQ(q.Add("https://a.example/1", Mode::Audio), first);
    EXPECT_EQ(changed, 1);
    // Only the host's letter case differs, yet this is a second item.
    const QUuid upper = q.Add("https://A.example/1", Mode::Video);
    EXPECT_NE(upper, first);

    MediaSummary summary = Summary("One");
    summary.CanonicalUrl = "https://a.example/canonical";
    fakes.WaitLookup("https://a.example/1")->Succeed(summary);
    ASSERT_TRUE(WaitFor<State::Ready>(first));
    EXPECT_EQ(ItemOf(first).Title(), "One");
    const int before = changed;
    // The canonical link from the summary finds the item without adding, and raises no Changed.
    EXPECT_EQ(q.Add("https://a.example/canonical", Mode::Video), first);
    EXPECT_EQ(changed, before);

    // Guards that fail change nothing and raise nothing.
    q.Download(upper, true, dir.path());  // still looking up
    q.Remove(upper);
    q.DownloadAgain(first);  // not already saved
    q.Retry(first);          // not finished
    q.Cancel(QUuid::createUuid());
    EXPECT_EQ(changed, before);
    EXPECT_TRUE(Is<State::LookingUp>(upper));

    // A finished item no longer holds its link.
    q.Cancel(first);  // Ready: discarded
    EXPECT_FALSE(Has(first));
    fakes.WaitLookup("https://A.example/1")->Fail(RunException(RunError::Failed{"gone", false}));
    ASSERT_TRUE(WaitFor<State::Failed>(upper));
    // Failed counts as finished, so the same link now gives a fresh item; the list then holds
    // upper and the new item.
    EXPECT_NE(q.Add("https://A.example/1", Mode::Video), upper);
    EXPECT_EQ(q.Items().size(), 2);
}

// A pasted or dropped list is one change, however long; links it repeats, or that the queue
// holds already, give the item that has them.
TEST_F(DownloadQueueTest, ABatchOfAddsIsOneChange) {
    // One item exists before the batch, so only the Changed raised inside the batch is seen by the
    // slot below.
    auto& q = Make();
    const QUuid held = q.Add("https://b.example/0", Mode::Video);
    ASSERT_EQ(changed, 1);
    QList<qsizetype> seen;
    QObject::connect(&q, &DownloadQueue::Changed, [&] { seen.append(q.Items().size()); });

    QList<QUuid> ids;
    q.Batch([&] {
        for (const char* url : {"https://b.example/1", "https://b.example/0", "https://b.example/2",
                                "https://b.example/1"})
            ids.append(q.Add(url, Mode::Audio));
        EXPECT_EQ(changed, 1) << "nothing is raised while the batch runs";
    });
    // After the batch the list holds held, b1 and b2: three items and one Changed. The two repeats
    // added nothing.
    EXPECT_EQ(seen, QList<qsizetype>{3});
    ASSERT_EQ(ids.size(), 4);
    // b/0 was already held before the batch, and the second b/1 repeats the batch's own first add.
    EXPECT_EQ(ids[1], held);
    EXPECT_EQ(ids[3], ids[0]);
    EXPECT_NE(ids[0], ids[2]);
    // New items go to the end in the order added: held at 0, b1 at 1, b2 at 2.
    EXPECT_EQ(q.Items()[2].Id, ids[2]);

    // A batch of known links only changes nothing and raises nothing.
    q.Batch([&] { EXPECT_EQ(q.Add("https://b.example/2", Mode::Video), ids[2]); });
    EXPECT_EQ(seen.size(), 1);
}

// A command on the whole list is one change, however many items it touches.
TEST_F(DownloadQueueTest, ListWideCommandsAreOneChangeEach) {
    // Three Ready items plus two still looking up, since their lookups are never ended.
    auto& q = Make();
    for (int i = 0; i < 3; ++i) AddReady(QStringLiteral("https://w.example/%1").arg(i), Summary("w"));
    for (int i = 0; i < 2; ++i) q.Add(QStringLiteral("https://w.example/looking/%1").arg(i), Mode::Video);
    const struct {
        const char* name;
        std::function<void()> command;
        std::function<bool()> done;
    } cases[] = {
        {"SetModeForAllReady", [&] { q.SetModeForAllReady(Mode::Audio); },
         [&] { return std::all_of(q.Items().begin(), q.Items().end(), [](const auto& i) { return i.Mode == Mode::Audio; }); }},
        {"ClearAll", [&] { q.ClearAll(); }, [&] { return q.Items().size() == 2; }},
    };
    // Each command must raise exactly one Changed, whatever number of items it touched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = changed;
        c.command();
        EXPECT_EQ(changed, before + 1);
        EXPECT_TRUE(c.done());
    }
}

// Removals and insertions in the middle of the list leave every link found at its own item.
TEST_F(DownloadQueueTest, KnownLinksAreFoundAfterTheListChangesAroundThem) {
    // Builds a, b and c in order; b has playlist info but is not playlist-only, so expanding it
    // keeps it.
    auto& q = Make();
    const QUuid a = AddReady("https://c.example/a", Summary("a"));
    MediaSummary list = Summary("b");
    list.Playlist = PlaylistInfo{"List", 2};
    list.CanonicalUrl = "https://c.example/b-canonical";
    const QUuid b = AddReady("https://c.example/b", list);
    const QUuid c = AddReady("https://c.example/c", Summary("c"));

    // Removing the first item shifts the others down; the checks below show that link lookups
    // still land on the right items.
    q.Remove(a);
    EXPECT_EQ(q.Add("https://c.example/c", Mode::Video), c);
    EXPECT_EQ(q.Add("https://c.example/b-canonical", Mode::Video), b);
    q.AddAllFromPlaylist(b);
    WorkPtr listing = fakes.WaitListing();
    ASSERT_TRUE(listing);
    // The entries are inserted right after b, so the list becomes b, b1, b2, c: c at index 3 and
    // b2 at index 2.
    listing->List({PlaylistEntry{"https://c.example/b1", "b1", {}, {}},
                   PlaylistEntry{"https://c.example/b2", "b2", {}, {}}});
    ASSERT_TRUE(WaitUntil([&] { return q.Items().size() == 4; }));
    EXPECT_EQ(q.Items()[3].Id, c);
    const QUuid b2 = q.Items()[2].Id;
    EXPECT_EQ(q.Add("https://c.example/b2", Mode::Video), b2);
    EXPECT_EQ(q.Add("https://c.example/c", Mode::Video), c);
    // b is discarded here, so its original link gives a new item at the end of this test.
    q.Cancel(b);  // Ready: discarded
    EXPECT_EQ(q.Add("https://c.example/c", Mode::Video), c);
    q.Download(c, false, dir.path());
    // Waiting or Starting depending on whether a worker has already picked the download up.
    EXPECT_TRUE(Is<State::Waiting>(c) || Is<State::Starting>(c));
    EXPECT_NE(q.Add("https://c.example/b", Mode::Video), b);
}

// Clearing removes many items at once from all through the list: what stays is still found by
// its id and links, what went is found by neither, and its link can be added afresh.
TEST_F(DownloadQueueTest, ClearingAMixedListKeepsLookupsExact) {
    // A real file for the history to point at, so that Saved entries come back as Done with
    // AlreadySaved.
    const QString saved = Testing::WriteFile(dir.filePath("saved.mp4"), "x");
    auto history = std::make_shared<DownloadHistory>(dir.filePath("history.json"));
    // Twenty lookup slots let all eighteen lookups run together; one download slot leaves the
    // second Active item waiting.
    auto& q = Make({.MaxDownloads = 1, .MaxLookups = 20, .History = history});
    enum Kind { Ready, Saved, LookingUp, Failed, Cancelled, Active };
    struct Entry {
        Kind kind;
        QUuid id;
        QString url;
        QString canonical;
        QString info;
    };
    QList<Entry> entries;
    // Two rounds, so that kept and cleared items alternate all along the list. Clear Finished
    // then takes a third of the list, Clear All two thirds of what is left.
    for (int round = 0; round < 2; ++round) {
        // Per round 4 Ready, 1 Saved, 1 LookingUp, 1 Failed, 1 Active, 1 Cancelled: ClearFinished
        // later takes 2×3 = 6 items and ClearAll takes 2×4 = 8, leaving 4.
        for (Kind kind : {Ready, Saved, LookingUp, Ready, Failed, Ready, Active, Cancelled, Ready}) {
            // The running index makes every link unique across both rounds.
            const QString name = QStringLiteral("%1-%2").arg(entries.size()).arg(int(kind));
            Entry e{kind, {}, "https://m.example/" + name, {}, {}};
            if (kind == Ready || kind == Saved || kind == Active) {
                // Looked up: a canonical link and a saved lookup of its own.
                e.canonical = "https://m.example/canonical/" + name;
                e.info = Info(name + ".json");
                MediaSummary media = Summary(name, e.info);
                media.CanonicalUrl = e.canonical;
                // Recording the canonical link before the lookup ends makes the item come back
                // already saved.
                if (kind == Saved) history->Record({e.canonical}, Mode::Video, saved);
                e.id = AddReady(e.url, media);
                if (kind == Active) q.Download(e.id, false, dir.path());
            } else {
                e.id = q.Add(e.url, Mode::Video);
                WorkPtr lookup = fakes.WaitLookup(e.url);
                ASSERT_TRUE(lookup);
                if (kind == Failed) lookup->Fail(std::runtime_error("gone"));
                // Cancels a lookup that is still running; the wait below covers the worker turning
                // it into Cancelled.
                if (kind == Cancelled) q.Cancel(e.id);
                if (kind != LookingUp) {
                    ASSERT_TRUE(WaitUntil([&] { return ItemOf(e.id).State.IsFinished(); }));
                }
            }
            entries.append(e);
        }
    }
    // Entry 1 is the first round's Saved entry; being Done and AlreadySaved proves the history
    // mark took effect.
    ASSERT_TRUE(WaitFor<State::Done>(entries[1].id));
    ASSERT_TRUE(ItemOf(entries[1].id).AlreadySaved);

    // Add on a held link must return the holder's id and add nothing. Entries that were never
    // looked up have no canonical link and only their first link is tried.
    const auto foundUnderItsLinks = [&](const Entry& e) {
        for (const QString& link : {e.url, e.canonical}) {
            if (!link.isEmpty()) {
                EXPECT_EQ(q.Add(link, Mode::Video), e.id) << link.toStdString();
            }
        }
    };
    // Splits entries into kept and gone by kind, runs the command, and expects one Changed, the
    // kept ids in their original order, and the lookup files of gone items deleted while kept ones
    // remain.
    const auto clear = [&](const char* name, const std::function<void()>& command, QList<Kind> cleared) {
        SCOPED_TRACE(name);
        QList<Entry> kept, gone;
        for (const Entry& e : entries) (cleared.contains(e.kind) ? gone : kept).append(e);
        const int before = changed;
        command();
        EXPECT_EQ(changed, before + 1);
        QList<QUuid> keptIds;
        for (const Entry& e : kept) keptIds.append(e.id);
        QList<QUuid> ids;
        for (const auto& item : q.Items()) ids.append(item.Id);
        EXPECT_EQ(ids, keptIds);
        // Each cleared item's saved lookup goes with it.
        for (const Entry& e : entries) {
            if (!e.info.isEmpty()) {
                EXPECT_EQ(QFile::exists(e.info), !cleared.contains(e.kind)) << e.url.toStdString();
            }
        }

        // Commands on a cleared id reach no other item.
        const QList<DownloadQueue::Item> items = q.Items();
        for (const Entry& e : gone) {
            q.SetMode(Mode::Audio, e.id);
            q.Cancel(e.id);
            q.Remove(e.id);
            q.DownloadAgain(e.id);
        }
        EXPECT_EQ(q.Items(), items);
        EXPECT_EQ(changed, before + 1);
        // Every item still there is found at its own place by either of its links.
        for (const Entry& e : kept) foundUnderItsLinks(e);
        EXPECT_EQ(q.Items(), items);
        // Only survivors take part in the next clear, so its kept/gone split is computed from what
        // is still listed.
        entries = kept;
        return gone;
    };

    const QList<Entry> finished =
        clear("ClearFinished", [&] { q.ClearFinished(); }, {Saved, Failed, Cancelled});
    EXPECT_EQ(finished.size(), 6);
    const int before = changed;
    // Nothing finished is left, so no Changed may follow.
    q.ClearFinished();  // nothing left to clear
    EXPECT_EQ(changed, before);
    const QList<Entry> ready = clear("ClearAll", [&] { q.ClearAll(); }, {Ready});
    EXPECT_EQ(ready.size(), 8);

    // A cleared link comes back as a new item at the end, found under its link from then on.
    for (const Entry& e : {finished[0], ready[1]}) {
        const QUuid again = q.Add(e.url, Mode::Video);
        EXPECT_NE(again, e.id);
        EXPECT_EQ(q.Items().last().Id, again);
        EXPECT_EQ(q.Add(e.url, Mode::Video), again);
    }
    // Four survivors (two LookingUp, two Active) plus the two re-added links.
    EXPECT_EQ(q.Items().size(), entries.size() + 2);
    for (const Entry& e : entries) foundUnderItsLinks(e);
}

// Each way a lookup can end maps to a state: a RunException becomes Failed with its description,
// both cancel exceptions become Cancelled, a std exception gives its what(), and any other thrown
// value gives a fixed message.
TEST_F(DownloadQueueTest, EveryLookupOutcomeEndsAsTheItemsState) {
    // Ten lookup slots, so all six lookups run at the same time.
    Make({.MaxLookups = 10});
    struct Case {
        QString url;
        std::function<void(Work&)> end;
        std::function<bool(const State&)> check;
    };
    const QList<Case> cases = {
        {"https://a.example/ok", [](Work& w) { w.Succeed(Summary("Fine")); },
         [](const State& s) { return s.Is<State::Ready>(); }},
        {"https://a.example/run", [](Work& w) { w.Fail(RunException(RunError::Protected{})); },
         [](const State& s) {
             return s.As<State::Failed>() &&
                    s.As<State::Failed>()->Message == "This media is protected and can't be saved.";
         }},
        {"https://a.example/cancelled", [](Work& w) { w.Fail(RunException::Cancelled()); },
         [](const State& s) { return s.Is<State::Cancelled>(); }},
        {"https://a.example/canceled", [](Work& w) { w.Fail(OperationCanceled()); },
         [](const State& s) { return s.Is<State::Cancelled>(); }},
        {"https://a.example/std", [](Work& w) { w.Fail(std::runtime_error("disk on fire")); },
         [](const State& s) {
             return s.As<State::Failed>() && s.As<State::Failed>()->Message == "disk on fire";
         }},
        {"https://a.example/odd", [](Work& w) { w.Fail(42); },
         [](const State& s) {
             return s.As<State::Failed>() && s.As<State::Failed>()->Message == "The download failed.";
         }},
    };
    QList<QUuid> ids;
    for (const auto& c : cases) ids.append(queue->Add(c.url, Mode::Video));
    // All six are added first and ended afterwards, so each is ended while all the others are
    // still running.
    for (const auto& c : cases) c.end(*fakes.WaitLookup(c.url));
    for (qsizetype i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(WaitUntil([&] { return !Is<State::LookingUp>(ids[i]); })) << cases[i].url.toStdString();
        EXPECT_TRUE(cases[i].check(ItemOf(ids[i]).State)) << cases[i].url.toStdString();
    }
}

// The lambdas throw when called instead of returning a task; the queue must still turn that into
// Failed carrying the exception's text.
TEST_F(DownloadQueueTest, OperationsThatThrowBeforeTheirTaskBecomeFailures) {
    queue = std::make_unique<DownloadQueue>(
        [](QString, std::stop_token) -> QCoro::Task<MediaSummary> { throw std::runtime_error("no lookup"); },
        [](JobRequest, DownloadQueue::EventCallback, std::stop_token) -> QCoro::Task<JobResult> {
            throw std::runtime_error("no job");
        },
        DownloadQueue::PlaylistLister{}, nullptr, 2, 3, 100ms, 100ms, 0ms);
    // Changed is not connected here because Make was bypassed, so the test only checks state.
    const QUuid id = queue->Add("https://a.example/1", Mode::Video);
    ASSERT_TRUE(WaitFor<State::Failed>(id));
    EXPECT_EQ(ItemOf(id).State.As<State::Failed>()->Message, "no lookup");
}

// Lookups, playlist expansions and downloads each count against their own slot limits; finishing
// one piece of work lets the next waiting one start.
TEST_F(DownloadQueueTest, LimitsCountRunningLookupsExpansionsAndDownloads) {
    auto& q = Make({.MaxDownloads = 2, .MaxLookups = 3});
    for (int i = 0; i < 5; ++i) q.Add(QString("https://a.example/%1").arg(i), Mode::Video);
    Spin(50ms);
    // Five links were added but only three lookups may run.
    EXPECT_EQ(fakes.Lookups.size(), 3);
    fakes.Lookups[0]->Succeed(Summary("zero", Info("0.json")));
    ASSERT_TRUE(WaitUntil([&] { return fakes.Lookups.size() == 4; }));
    // The fourth started when the first ended; ending three more lets the fifth start.
    for (int i = 1; i < 4; ++i) fakes.Lookups[i]->Succeed(Summary("n", Info(QString("%1.json").arg(i))));
    ASSERT_TRUE(WaitUntil([&] { return fakes.Lookups.size() == 5; }));
    fakes.Lookups[4]->Succeed(Summary("four"));
    ASSERT_TRUE(WaitUntil([&] { return q.ReadyItems().size() == 5; }));

    const QList<DownloadQueue::Item> ready = q.ReadyItems();
    for (int i = 0; i < 3; ++i) q.Download(ready[i].Id, false, dir.path());
    Spin(50ms);
    // Three downloads were asked for with two slots, so the third waits.
    ASSERT_EQ(fakes.Jobs.size(), 2);
    EXPECT_TRUE(Is<State::Waiting>(ready[2].Id));
    EXPECT_TRUE(q.HasDownloadsInProgress());
    fakes.Jobs[0]->Succeed(JobResult{dir.filePath("0.mp4"), "zero", std::nullopt});
    ASSERT_TRUE(WaitUntil([&] { return fakes.Jobs.size() == 3; }));
    EXPECT_TRUE(Is<State::Done>(ready[0].Id));
    // Once a slot frees, the waiting item is handed a slot.
    EXPECT_FALSE(Is<State::Waiting>(ready[2].Id));

    // Three expansions fill the lookup slots although they are not lookups.
    auto& p = Make({.MaxLookups = 3});
    QList<QUuid> lists;
    for (int i = 0; i < 3; ++i) {
        MediaSummary summary = Summary("list");
        summary.Playlist = PlaylistInfo{"L", 2};
        lists.append(AddReady(QString("https://b.example/%1").arg(i), summary));
    }
    // Three expansions take all three lookup slots, so the new link's lookup can't start until one
    // listing ends.
    for (const QUuid& id : lists) p.AddAllFromPlaylist(id);
    const qsizetype lookups = fakes.Lookups.size();
    p.Add("https://b.example/new", Mode::Video);
    Spin(50ms);
    EXPECT_EQ(fakes.Listings.size(), 3);
    EXPECT_EQ(fakes.Lookups.size(), lookups);
    // An empty listing ends the first expansion and frees a slot.
    fakes.Listings[0]->List({});
    EXPECT_TRUE(fakes.WaitLookup("https://b.example/new"));
}

TEST_F(DownloadQueueTest, SiteTurnsAreSharedAndSpacedByTheGap) {
    // Gaps are timed from a moment before the turn they follow, so that no
    // delay of a loaded machine can make a gap look longer than it was.
    auto& q = Make({.MaxLookups = 3, .SiteGap = 300ms});
    // Taken before the adds, so any machine delay can only lengthen the measured gaps, never
    // shorten them.
    const auto added = Clock::now();
    q.Add("https://a.example/1", Mode::Video);
    q.Add("https://a.example/2", Mode::Video);
    q.Add("https://a.example/3", Mode::Video);
    WorkPtr first = fakes.WaitLookup("https://a.example/1");
    WorkPtr second = fakes.WaitLookup("https://a.example/2");
    WorkPtr third = fakes.WaitLookup("https://a.example/3");
    ASSERT_TRUE(first && second && third);
    // All three links share a site: the first starts at once, the second at least one gap after,
    // the third at least two gaps after, e.g. 300 ms and 600 ms.
    EXPECT_GE(Ms(second->StartedAt - added), 300);
    EXPECT_GE(Ms(third->StartedAt - added), 600);

    // An expansion takes the turn at once; the next lookup waits a full gap after it.
    MediaSummary withList = Summary("one", Info("1.json"));
    withList.Playlist = PlaylistInfo{"L", 2};
    first->Succeed(withList);
    second->Succeed(Summary("two"));
    third->Succeed(Summary("three", Info("3.json")));
    const QUuid one = queue->Items()[0].Id;
    const QUuid two = queue->Items()[1].Id;
    const QUuid three = queue->Items()[2].Id;
    ASSERT_TRUE(WaitUntil([&] { return q.ReadyItems().size() == 3; }));
    // Read before the expansion is asked for, so the gaps measured from it can only come out
    // longer than they were.
    const auto expanded = Clock::now();
    q.AddAllFromPlaylist(one);
    q.Add("https://a.example/4", Mode::Video);
    WorkPtr listing = fakes.WaitListing();
    ASSERT_TRUE(listing);
    WorkPtr fourth = fakes.WaitLookup("https://a.example/4");
    ASSERT_TRUE(fourth);
    // The expansion took the turn at or after `expanded`, so the fourth lookup's turn comes at
    // least 300 ms later.
    EXPECT_GE(Ms(fourth->StartedAt - expanded), 300);

    // Right after a turn: the download with a lookup file overtakes the one
    // without. The fourth lookup's turn came a gap or more after `expanded`,
    // so asked for before two gaps had passed, the site was still busy.
    q.Download(two, false, dir.path());
    q.Download(three, false, dir.path());
    const auto asked = Clock::now();
    WorkPtr fromFile = fakes.WaitJob("https://a.example/3");
    WorkPtr fromSite = fakes.WaitJob("https://a.example/2");
    ASSERT_TRUE(fromFile && fromSite);
    // If the test itself was slow the site may already be free, and both jobs could start
    // together; the order is only checked when the request came early enough.
    if (Ms(asked - expanded) < 600) {
        EXPECT_GT(Ms(fromSite->StartedAt - fromFile->StartedAt), 0);
    }
    // Turns so far: expansion at or after expanded, the fourth lookup a gap later, and this
    // download a gap after that, 600 ms in all.
    EXPECT_GE(Ms(fromSite->StartedAt - expanded), 600);

    // With a gap longer than the test, whatever waits for a turn never starts:
    // an expansion takes the turn at once, and a download from a lookup file
    // needs none.
    auto& r = Make({.SiteGap = 1h});
    MediaSummary clip = Summary("clip", Info("clip.json"));
    clip.Playlist = PlaylistInfo{"L", 2};
    const QUuid listed = AddReady("https://b.example/clip", clip);  // the first turn is free
    r.Add("https://b.example/next", Mode::Video);
    r.AddAllFromPlaylist(listed);
    // The second listing ever made, counted across queues, is this queue's expansion.
    WorkPtr expansion = fakes.WaitListing(2);
    ASSERT_TRUE(expansion);
    // The only entry is the item's own link, so nothing is added and the item goes back to Ready.
    expansion->List({PlaylistEntry{"https://b.example/clip", "clip", {}, {}}});
    ASSERT_TRUE(WaitFor<State::Ready>(listed));
    r.Download(listed, false, dir.path());
    EXPECT_TRUE(fakes.WaitJob("https://b.example/clip"));
    // The second lookup on the site is still waiting for its turn.
    EXPECT_EQ(fakes.Lookup("https://b.example/next"), nullptr);
}

TEST_F(DownloadQueueTest, ExpandingAPlaylistOnlyItemReplacesItWithNewEntries) {
    // The file the history points at for the third entry in Audio.
    const QString saved = Testing::WriteFile(dir.filePath("saved.mp4"), "x");
    auto history = std::make_shared<DownloadHistory>(dir.filePath("history.json"));
    history->Record({"https://v.example/3"}, Mode::Audio, saved);
    auto& q = Make({.History = history});

    const QUuid source = AddReady("https://v.example/list", PlaylistOnly("The List", 4), Mode::Audio);
    const QUuid other = AddReady("https://v.example/2", Summary("two"));
    // Total counts only the other item; ReadyItems, checked next, leaves the playlist-only item
    // out too.
    EXPECT_EQ(q.Summary().Total, 1);  // the playlist-only item is not counted
    EXPECT_TRUE(q.ReadyItems().size() == 1);
    // A playlist-only item can't be downloaded, so it stays Ready.
    q.Download(source, false, dir.path());  // playlist-only: refused
    EXPECT_TRUE(Is<State::Ready>(source));

    q.AddAllFromPlaylist(source);
    EXPECT_TRUE(Is<State::AddingPlaylist>(source));
    WorkPtr listing = fakes.WaitListing();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->Url, "https://v.example/list");
    // The listing repeats v1 and holds v2, which the queue already has, so only v1 and v3 are new.
    listing->List({PlaylistEntry{"https://v.example/1", "one", 61.0, QUrl("https://i.example/1.jpg")},
                   PlaylistEntry{"https://v.example/2", "two again", {}, {}},
                   PlaylistEntry{"https://v.example/1", "one again", {}, {}},
                   PlaylistEntry{"https://v.example/3", "three", {}, {}}});
    ASSERT_TRUE(WaitUntil([&] { return !Has(source); }));

    const auto& items = q.Items();
    ASSERT_EQ(items.size(), 3);
    // New items take the source's place ahead of `other`, in listing order, and inherit its Audio
    // mode; each summary comes from the listing entry and has no lookup file.
    EXPECT_EQ(items[0].Url, "https://v.example/1");
    EXPECT_EQ(items[1].Url, "https://v.example/3");
    EXPECT_EQ(items[2].Id, other);
    EXPECT_EQ(items[0].Summary->Title, "one");
    EXPECT_EQ(items[0].Summary->Duration, 61.0);
    EXPECT_EQ(items[0].Summary->Thumbnail, QUrl("https://i.example/1.jpg"));
    EXPECT_EQ(items[0].Summary->InfoFile, std::nullopt);
    EXPECT_EQ(items[0].Mode, Mode::Audio);
    EXPECT_TRUE(items[0].IsFromPlaylist);
    EXPECT_EQ(items[0].PlaylistTitle, "The List");
    EXPECT_TRUE(items[0].State.Is<State::Ready>());
    // The history already knows the third entry in this mode.
    EXPECT_TRUE(items[1].AlreadySaved);
    // v3 is in the history for Audio, so it is already Done with the saved file and counts as
    // Skipped.
    EXPECT_EQ(items[1].State, State(State::Done{saved, std::nullopt}));
    EXPECT_EQ(q.Summary().Skipped, 1);
    EXPECT_TRUE(q.Summary().FromPlaylist);
}

// An expansion that adds nothing because every entry is listed already names the items that
// hold them, once each and in the listing's order, after the change; one that adds names none.
TEST_F(DownloadQueueTest, AnExpansionOfListedEntriesNamesTheirItems) {
    // `two` is added through a share link whose canonical link is v2, so the listing's v2 is found
    // through that canonical link.
    auto& q = Make();
    const QUuid one = AddReady("https://v.example/1", Summary("one"));
    MediaSummary canonical = Summary("two");
    canonical.CanonicalUrl = "https://v.example/2";
    const QUuid two = AddReady("https://v.example/2?from=share", canonical);
    QList<QList<QUuid>> named;
    qsizetype itemsWhenNamed = -1;
    // Records every signal and how many items the list held when it fired.
    QObject::connect(&q, &DownloadQueue::EntriesListedAlready, [&](const QList<QUuid>& ids) {
        named.append(ids);
        itemsWhenNamed = q.Items().size();
    });

    const QUuid list = AddReady("https://v.example/list", PlaylistOnly("The List", 3));
    q.AddAllFromPlaylist(list);
    WorkPtr listing = fakes.WaitListing();
    ASSERT_TRUE(listing);
    listing->List({PlaylistEntry{"https://v.example/2", "two", {}, {}},
                   PlaylistEntry{"https://v.example/1", "one", {}, {}},
                   PlaylistEntry{"https://v.example/2", "two again", {}, {}}});
    ASSERT_TRUE(WaitUntil([&] { return !Has(list); }));
    // The listing's order is kept and the repeat of v2 appears once, giving {two, one}.
    EXPECT_EQ(named, (QList<QList<QUuid>>{{two, one}}));
    // One, two and no list item: the playlist item was already removed when the signal fired.
    EXPECT_EQ(itemsWhenNamed, 2) << "named before the list changed";

    const QUuid again = AddReady("https://v.example/list", PlaylistOnly("The List", 2));
    // This listing adds v3, so the signal is not raised again, even though v1 is already listed.
    q.AddAllFromPlaylist(again);
    listing = fakes.WaitListing(2);
    ASSERT_TRUE(listing);
    listing->List({PlaylistEntry{"https://v.example/1", "one", {}, {}},
                   PlaylistEntry{"https://v.example/3", "three", {}, {}}});
    ASSERT_TRUE(WaitUntil([&] { return !Has(again); }));
    EXPECT_EQ(q.Items().size(), 3);
    EXPECT_EQ(named.size(), 1) << "an expansion that added an item named some";
}

// A queue destroyed while its workers wait for the loop, after which the loop never runs their
// turn (the program ends, and its pending events go unrun): each worker still ends and frees
// what it holds, here its copy of the link.
TEST_F(DownloadQueueTest, WorkersOfADestroyedQueueEndWhenTheirTurnOnTheLoopNeverComes) {
    // A pending expansion and three new links give workers that wait for a turn of the loop.
    auto& q = Make();
    const QUuid listed = AddReady("https://v.example/list", PlaylistOnly("The List", 2));
    const qsizetype lookups = fakes.Lookups.size();
    q.AddAllFromPlaylist(listed);
    QList<QString> links;
    for (int i = 0; i < 3; ++i) {
        links.append(QStringLiteral("https://v.example/%1").arg(i));
        q.Add(links.last(), Mode::Video);
    }
    // isDetached is false while another QString shares the data, i.e. while the queue holds its
    // own copy of the link.
    for (const QString& link : links) EXPECT_FALSE(link.isDetached());
    queue.reset();
    // Dropping the queued meta-calls gives the case where the loop never runs the workers' turns.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    for (const QString& link : links) EXPECT_TRUE(link.isDetached()) << link.toStdString() << " is still held";
    Spin(20ms);
    // After the spin, no gone worker may have begun a lookup or a listing.
    EXPECT_EQ(fakes.Lookups.size(), lookups) << "a worker of the gone queue started its work";
    EXPECT_TRUE(fakes.Listings.isEmpty());
}

TEST_F(DownloadQueueTest, ExpandingAnItemKeepsItAndEndsOfTheListingRestoreOrFail) {
    // The item has a lookup file and playlist info but is not playlist-only, so expanding it keeps
    // it.
    auto& q = Make();
    MediaSummary media = Summary("Clip", Info("clip.json"));
    media.Playlist = PlaylistInfo{"Mix", 2};
    const QUuid clip = AddReady("https://v.example/clip", media);

    q.AddAllFromPlaylist(clip);
    // While expanding, the item is counted under LookingUp.
    EXPECT_EQ(q.Summary().LookingUp, 1);
    q.CancelAll();  // does not touch an expansion
    WorkPtr listing = fakes.WaitListing();
    ASSERT_TRUE(listing);
    Spin(20ms);
    EXPECT_TRUE(Is<State::AddingPlaylist>(clip));
    // The first entry is the item's own link and is not added again; only `next` is new.
    listing->List({PlaylistEntry{"https://v.example/clip", "Clip", {}, {}},
                   PlaylistEntry{"https://v.example/next", "Next", {}, {}}});
    ASSERT_TRUE(WaitFor<State::Ready>(clip));
    ASSERT_EQ(q.Items().size(), 2);
    EXPECT_EQ(q.Items()[1].Url, "https://v.example/next");
    // After expanding, the item loses its playlist info but keeps its lookup file, and is marked
    // as coming from the "Mix" list.
    EXPECT_EQ(ItemOf(clip).Summary->Playlist, std::nullopt);
    EXPECT_EQ(ItemOf(clip).Summary->InfoFile, media.InfoFile);
    EXPECT_TRUE(ItemOf(clip).IsFromPlaylist);
    EXPECT_EQ(ItemOf(clip).PlaylistTitle, "Mix");
    const int before = changed;
    // With no playlist info left, the command does nothing and raises no Changed.
    q.AddAllFromPlaylist(clip);  // no playlist any more
    EXPECT_EQ(changed, before);

    // Cancelled: back to the state before; failed: Failed with the message.
    media.Playlist = PlaylistInfo{"Other", 3};
    // Reuses the summary with a different playlist; a separate item on a new link.
    const QUuid second = AddReady("https://v.example/second", media);
    q.AddAllFromPlaylist(second);
    ASSERT_TRUE(fakes.WaitListing(2));
    q.Cancel(second);
    // Cancelling the listing puts the item back in Ready with its playlist info intact, so it can
    // be expanded again.
    ASSERT_TRUE(WaitFor<State::Ready>(second));
    EXPECT_EQ(ItemOf(second).Summary->Playlist, media.Playlist);
    q.AddAllFromPlaylist(second);
    WorkPtr failing = fakes.WaitListing(3);
    ASSERT_TRUE(failing);
    // A failed listing gives Failed with the RunError's own description.
    failing->Fail(RunException(RunError::BotCheck{false}));
    ASSERT_TRUE(WaitFor<State::Failed>(second));
    EXPECT_EQ(ItemOf(second).State.As<State::Failed>()->Message,
              RunError(RunError::BotCheck{false}).Description());
}

TEST_F(DownloadQueueTest, CancelledExpansionRestoresAnAlreadySavedItem) {
    const QString saved = Testing::WriteFile(dir.filePath("saved.mp4"), "x");
    auto history = std::make_shared<DownloadHistory>(dir.filePath("history.json"));
    // The history knows this link in Video, so the item arrives Done and AlreadySaved.
    history->Record({"https://v.example/clip"}, Mode::Video, saved);
    auto& q = Make({.History = history});
    MediaSummary media = Summary("Clip");
    media.Playlist = PlaylistInfo{"Mix", 2};
    const QUuid clip = AddReady("https://v.example/clip", media);
    ASSERT_TRUE(ItemOf(clip).AlreadySaved);
    const State before = ItemOf(clip).State;
    q.AddAllFromPlaylist(clip);
    ASSERT_TRUE(fakes.WaitListing());
    // Cancelling the expansion must restore the exact earlier state, Done with the saved file
    // included.
    q.Cancel(clip);
    ASSERT_TRUE(WaitUntil([&] { return !Is<State::AddingPlaylist>(clip); }));
    EXPECT_EQ(ItemOf(clip).State, before);
    EXPECT_TRUE(ItemOf(clip).AlreadySaved);
}

TEST_F(DownloadQueueTest, WithoutAListerAPlaylistOnlyItemIsRemovedAndNothingAdded) {
    // Without a lister, expansion can only remove the playlist-only item; no entries can be
    // listed.
    auto& q = Make({.WithLister = false});
    const QUuid source = AddReady("https://v.example/list", PlaylistOnly("L", 2));
    q.AddAllFromPlaylist(source);
    ASSERT_TRUE(WaitUntil([&] { return q.Items().isEmpty(); }));
}

TEST_F(DownloadQueueTest, PlaylistItemsDownloadOneAtATimeWithACoolDownAfterEachSavedOne) {
    // Three download slots, so only the one-at-a-time rule per list can hold p2 back.
    auto& q = Make({.MaxDownloads = 3, .CoolDown = 300ms});
    const QUuid source = AddReady("https://v.example/list", PlaylistOnly("My List", 3));
    const QUuid single = AddReady("https://v.example/single", Summary("single", Info("s.json")));
    q.AddAllFromPlaylist(source);
    fakes.WaitListing()->List({PlaylistEntry{"https://v.example/p1", "p1", {}, {}},
                               PlaylistEntry{"https://v.example/p2", "p2", {}, {}},
                               PlaylistEntry{"https://v.example/p3", "p3", {}, {}}});
    ASSERT_TRUE(WaitUntil([&] { return !Has(source); }));
    const QUuid p1 = q.Items()[0].Id, p2 = q.Items()[1].Id, p3 = q.Items()[2].Id;

    const QString chosen = dir.filePath("videos");
    // BestQuality is asked for on each; p1 to p3 share one list folder, and single has a lookup
    // file.
    q.Download(p1, true, chosen);
    q.Download(p2, true, chosen);
    q.Download(p3, true, chosen);
    q.Download(single, true, chosen);
    // The chosen folder is made so that the job can create the list's folder inside it.
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    // Playlist items go into a folder named after the list inside the chosen one; the single item
    // goes straight into the chosen folder.
    EXPECT_EQ(ItemOf(p1).Request->Destination, QDir(chosen).filePath("My List"));
    EXPECT_EQ(ItemOf(single).Request->Destination, chosen);
    EXPECT_TRUE(ItemOf(p1).Request->BestQuality);

    WorkPtr job1 = fakes.WaitJob("https://v.example/p1");
    ASSERT_TRUE(job1 && fakes.WaitJob("https://v.example/single"));
    Spin(50ms);
    // Slots are free, yet p2 waits for p1 because they belong to the same list.
    EXPECT_EQ(fakes.Jobs.size(), 2);  // p2 waits for p1 although a slot is free
    EXPECT_TRUE(Is<State::Waiting>(p2));

    const auto savedAt = Clock::now();
    job1->Succeed(JobResult{dir.filePath("p1.mp4"), "p1", std::nullopt});
    WorkPtr job2 = fakes.WaitJob("https://v.example/p2");
    ASSERT_TRUE(job2);
    // p1 was saved, so p2 starts only after the 300 ms cool-down, measured from just before the
    // success.
    EXPECT_GE(Ms(job2->StartedAt - savedAt), 300);

    job2->Fail(RunException(RunError::Failed{"broken", false}));
    WorkPtr job3 = fakes.WaitJob("https://v.example/p3");
    ASSERT_TRUE(job3);
    // p3 starts after p2 failed, and p2 keeps the failure's message.
    EXPECT_EQ(ItemOf(p2).State, State(State::Failed{"broken"}));

    // A failed playlist item starts no cool-down: with one longer than the
    // test, the next item still starts.
    auto& r = Make({.MaxDownloads = 3, .CoolDown = 1h});
    const QUuid other = AddReady("https://v.example/other", PlaylistOnly("Other", 2));
    r.AddAllFromPlaylist(other);
    WorkPtr listing = fakes.WaitListing(2);
    ASSERT_TRUE(listing);
    listing->List({PlaylistEntry{"https://v.example/q1", "q1", {}, {}},
                   PlaylistEntry{"https://v.example/q2", "q2", {}, {}}});
    ASSERT_TRUE(WaitUntil([&] { return !Has(other); }));
    r.Download(r.Items()[0].Id, true, chosen);
    r.Download(r.Items()[1].Id, true, chosen);
    WorkPtr failing = fakes.WaitJob("https://v.example/q1");
    ASSERT_TRUE(failing);
    failing->Fail(RunException(RunError::Failed{"broken", false}));
    EXPECT_TRUE(fakes.WaitJob("https://v.example/q2"));
}

TEST_F(DownloadQueueTest, UnreachableFolderHoldsItsItemsUntilThePollFindsItAgain) {
    // One download slot, and the held folder is polled every 100 ms.
    auto& q = Make({.MaxDownloads = 1, .Recheck = 100ms});
    const QString parent = dir.filePath("drive");
    const QString folder = QDir(parent).filePath("media");
    QList<QUuid> ids;
    for (int i = 0; i < 3; ++i)
        ids.append(
            AddReady(QString("https://v.example/%1").arg(i), Summary("x", Info(QString("%1.json").arg(i)))));
    for (const QUuid& id : ids) q.Download(id, false, folder);
    WorkPtr first = fakes.WaitJob("https://v.example/0");
    ASSERT_TRUE(first);
    // The folder's parent does not exist yet, so the job reports the destination as unavailable.
    const DeliveryException unavailable(DeliveryError::DestinationUnavailable{folder});
    first->Fail(unavailable);
    // The held state carries the exception's text.
    const State held = State::Held{QString::fromUtf8(unavailable.what())};
    ASSERT_TRUE(WaitUntil([&] { return ItemOf(ids[0]).State == held; }));
    // The items still waiting for the same folder are held too, not only the one that failed.
    for (const QUuid& id : ids) EXPECT_EQ(ItemOf(id).State, held);

    // A new download into the held folder is held at once.
    const QUuid late = AddReady("https://v.example/late", Summary("late", Info("late.json")));
    q.Download(late, false, folder);
    EXPECT_EQ(ItemOf(late).State, held);
    // Longer than two poll periods; with the parent still missing, no job may start again.
    Spin(250ms);
    EXPECT_EQ(fakes.Jobs.size(), 1);

    // The drive comes back: the next poll creates the folder and the items start again.
    QDir().mkpath(parent);
    // Making the parent lets the next poll create the folder; the first item then runs again as a
    // new job record, and the rest wait for the single slot.
    WorkPtr retried = fakes.WaitJob("https://v.example/0");
    ASSERT_TRUE(retried && retried != first);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(Is<State::Waiting>(ids[1]));
    EXPECT_TRUE(Is<State::Waiting>(late));
}

TEST_F(DownloadQueueTest, AFolderNobodyWaitsForIsForgotten) {
    // One held item for a folder that stays missing for the whole test.
    auto& q = Make({.Recheck = 100ms});
    const QString folder = dir.filePath("gone/media");
    const QUuid a = AddReady("https://v.example/a", Summary("a", Info("a.json")));
    q.Download(a, false, folder);
    fakes.WaitJob("https://v.example/a")
        ->Fail(DeliveryException(DeliveryError::DestinationUnavailable{folder}));
    ASSERT_TRUE(WaitFor<State::Held>(a));
    // Cancelling the only held item leaves nobody waiting for the folder.
    q.Cancel(a);
    EXPECT_TRUE(Is<State::Cancelled>(a));
    // A poll runs (its round ends with a Changed) and forgets the folder, which is still missing.
    const int cancelled = changed;
    ASSERT_TRUE(WaitUntil([&] { return changed > cancelled; }));
    const QUuid b = AddReady("https://v.example/b", Summary("b", Info("b.json")));
    q.Download(b, false, folder);
    // The forgotten folder is tried afresh: the new download is not held at once but gets a job.
    EXPECT_FALSE(Is<State::Held>(b));
    EXPECT_TRUE(fakes.WaitJob("https://v.example/b"));
}

// Names that differ only in letter case are two folders: each is held and released on its own.
TEST_F(DownloadQueueTest, FoldersThatDifferInCaseAreHeldApart) {
    // The two folders differ only in the case of one letter, and each is blocked by a file of that
    // name.
    auto& q = Make({.MaxDownloads = 1, .Recheck = 100ms});
    // A file where a folder should be makes it unreachable until the file goes.
    const QString lower = Testing::WriteFile(dir.filePath("x/videos"), "not a folder");
    const QString upper = Testing::WriteFile(dir.filePath("x/Videos"), "not a folder");
    const QUuid a = AddReady("https://v.example/a", Summary("a", Info("a.json")));
    const QUuid b = AddReady("https://v.example/b", Summary("b", Info("b.json")));

    q.Download(a, false, lower);
    WorkPtr firstA = fakes.WaitJob("https://v.example/a");
    ASSERT_TRUE(firstA);
    firstA->Fail(DeliveryException(DeliveryError::DestinationUnavailable{lower}));
    ASSERT_TRUE(WaitFor<State::Held>(a));

    // The other folder is not the held one: its item starts and is held for its own folder.
    q.Download(b, false, upper);
    // Holding `lower` does not hold `upper`, so b starts a job.
    EXPECT_FALSE(Is<State::Held>(b));
    WorkPtr firstB = fakes.WaitJob("https://v.example/b");
    ASSERT_TRUE(firstB);
    firstB->Fail(DeliveryException(DeliveryError::DestinationUnavailable{upper}));
    ASSERT_TRUE(WaitFor<State::Held>(b));

    // The lower-case folder comes back: only its item goes on.
    QFile::remove(lower);
    // A shorter timeout than the default, since polls run every 100 ms.
    WorkPtr againA = fakes.WaitJob("https://v.example/a", 5s);
    ASSERT_TRUE(againA && againA != firstA);
    EXPECT_TRUE(Is<State::Held>(b));
    againA->Succeed(JobResult{QDir(lower).filePath("a.mp4"), "a", std::nullopt});
    ASSERT_TRUE(WaitFor<State::Done>(a));
    EXPECT_TRUE(Is<State::Held>(b));

    // The poll still checks on the other folder and releases its item when it comes back.
    QFile::remove(upper);
    WorkPtr againB = fakes.WaitJob("https://v.example/b", 5s);
    ASSERT_TRUE(againB && againB != firstB);
    // The retried job keeps the destination exactly as given, letter case included.
    EXPECT_EQ(againB->Request.Destination, upper);
}

TEST_F(DownloadQueueTest, JobEventsBecomeStatesWithAThrottleOnProgress) {
    auto& q = Make();
    // A lookup file lets the download start without a site turn.
    const QUuid id = AddReady("https://v.example/a", Summary("a", Info("a.json")));
    q.Download(id, false, dir.path());
    WorkPtr job = fakes.WaitJob("https://v.example/a");
    ASSERT_TRUE(job);
    // Once the job has been called, the item stays Starting until an event arrives.
    EXPECT_TRUE(Is<State::Starting>(id));
    // DownloadedBytes is set to the event's index, so shown() tells which event was applied last.
    auto progress = [](std::optional<double> fraction, qint64 bytes) {
        return JobEvent(JobEvent::Engine{RunEvent::Progress{DownloadProgress{fraction, bytes, {}, {}}}});
    };

    const auto shown = [&]() -> qint64 {
        const auto* downloading = ItemOf(id).State.As<State::Downloading>();
        return downloading ? downloading->Progress.DownloadedBytes : -1;
    };

    // Events 100 ms or more apart: one is taken only 250 ms or more after the
    // one taken before it. The queue's own gap between two events lies between
    // the times the test sent them and saw them handled; each event is checked
    // against what those times allow, until both kinds have been seen.
    Clock::time_point takenSent, takenSeen;  // of the event taken last
    int taken = 0;
    int dropped = 0;
    // Sends at least ten events and keeps going until three have been taken and one dropped,
    // capped at 300.
    for (int sent = 0; sent < 10 || taken < 3 || dropped < 1; ++sent) {
        ASSERT_LT(sent, 300) << "never saw an event taken and one dropped";
        if (sent > 0) Spin(100ms);
        const auto at = Clock::now();
        job->OnEvent(progress(0.001 * sent, sent));
        Handled();
        const auto seen = Clock::now();
        // Applied only if the bytes shown now equal this event's index.
        if (shown() == sent) {
            if (taken > 0) {
                EXPECT_GE(Ms(seen - takenSent), 250) << "event " << sent;
            }
            takenSent = at;
            takenSeen = seen;
            ++taken;
        } else {
            EXPECT_GT(taken, 0) << "the first event is always taken";
            EXPECT_LT(Ms(at - takenSeen), 250) << "event " << sent;
            ++dropped;
        }
    }

    // Within the window: 0.999 is dropped without a Changed, exactly 1.0 is
    // taken. Tried again when a slow moment may have let the window close.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 100) << "never three events within 250 ms";
        Spin(300ms);
        const auto at = Clock::now();
        job->OnEvent(progress(0.5, 50));
        Handled();
        ASSERT_EQ(shown(), 50);
        const int before = changed;
        job->OnEvent(progress(0.999, 99));
        Handled();
        const int afterAlmost = changed;
        const qint64 shownAfterAlmost = shown();
        job->OnEvent(progress(1.0, 100));
        Handled();
        // If the three events did not all fall within 250 ms, the window may have closed, so the
        // result proves nothing and the attempt is repeated.
        if (Ms(Clock::now() - at) >= 250) continue;
        // 0.999 inside the window is dropped without a Changed; 1.0 is applied although it falls
        // in the same window.
        EXPECT_EQ(afterAlmost, before);
        EXPECT_EQ(shownAfterAlmost, 50);
        EXPECT_EQ(shown(), 100);
        break;
    }

    // Other kinds, also posted from another thread, in order.
    const QList<std::pair<JobEvent, State>> kinds = {
        {JobEvent::Retrying{1}, State::Starting{}},
        {JobEvent::Engine{RunEvent::Processing{}}, State::Processing{}},
        {JobEvent::UpdatingEngine{}, State::Starting{}},
        {JobEvent::Delivering{}, State::Processing{}},
    };
    for (const auto& [event, state] : kinds) {
        std::thread([&, event = event] { job->OnEvent(event); }).join();
        ASSERT_TRUE(WaitUntil([&, state = state] { return ItemOf(id).State == state; }));
    }
    int before = changed;
    // An engine Info event changes no state and raises no Changed.
    job->OnEvent(JobEvent::Engine{RunEvent::Info{MediaInfo{"t", {}, {}}}});
    Handled();
    EXPECT_EQ(changed, before);

    // Events posted just before the end are applied first; later ones are dropped.
    const auto onEvent = job->OnEvent;
    // Posted before the success, it is applied first; Done must still carry the result's file and
    // its odd-codec note.
    onEvent(JobEvent::Retrying{2});
    job->Succeed(JobResult{dir.filePath("a.mp4"), "a", QString("odd codec")});
    ASSERT_TRUE(WaitFor<State::Done>(id));
    EXPECT_EQ(ItemOf(id).State, State(State::Done{dir.filePath("a.mp4"), QString("odd codec")}));
    before = changed;
    // An event after the job ended is dropped: no Changed, and the state stays Done.
    onEvent(progress(0.1, 1));
    Handled();
    EXPECT_EQ(changed, before);
    EXPECT_TRUE(Is<State::Done>(id));
}

TEST_F(DownloadQueueTest, CancelStopsEveryKindOfWork) {
    // One slot of each kind, so `waiting` waits for a download slot and `queued` for a lookup
    // slot.
    auto& q = Make({.MaxDownloads = 1, .MaxLookups = 1});
    const QString info = Info("ready.json");
    const QUuid ready = AddReady("https://v.example/ready", Summary("ready", info));
    const QUuid running = AddReady("https://v.example/running", Summary("running", Info("r.json")));
    const QUuid waiting = AddReady("https://v.example/waiting", Summary("waiting", Info("w.json")));
    q.Download(running, false, dir.path());
    q.Download(waiting, false, dir.path());
    WorkPtr job = fakes.WaitJob("https://v.example/running");
    const QUuid lookingUp = q.Add("https://v.example/lookup", Mode::Video);
    const QUuid queuedLookup = q.Add("https://v.example/queued", Mode::Video);
    WorkPtr lookup = fakes.WaitLookup("https://v.example/lookup");
    ASSERT_TRUE(job && lookup);

    // A Ready item is discarded outright, together with its lookup file.
    q.Cancel(ready);
    EXPECT_FALSE(Has(ready));
    EXPECT_FALSE(QFile::exists(info));
    q.Cancel(waiting);
    EXPECT_TRUE(Is<State::Cancelled>(waiting));
    // Both items never started work, so they are Cancelled at once.
    q.Cancel(queuedLookup);  // its lookup never started
    EXPECT_TRUE(Is<State::Cancelled>(queuedLookup));

    int before = changed;
    q.Cancel(running);
    q.Cancel(lookingUp);
    // Each cancel of running work raises a Changed straight away, although the state changes
    // later.
    EXPECT_EQ(changed, before + 2);
    // The item turns Cancelled only when its worker sees the stop; the token is requested to stop,
    // as checked below.
    EXPECT_TRUE(Is<State::Starting>(running));  // the worker sets the state
    ASSERT_TRUE(WaitFor<State::Cancelled>(running));
    ASSERT_TRUE(WaitFor<State::Cancelled>(lookingUp));
    EXPECT_TRUE(job->Token.stop_requested());
    EXPECT_FALSE(q.HasActiveItems());

    before = changed;
    // Cancelling a finished item does nothing and raises nothing.
    q.Cancel(running);  // finished
    EXPECT_EQ(changed, before);
    // Four lookups were made: ready, running, waiting and lookingUp.
    EXPECT_EQ(fakes.Lookups.size(), 4);  // the cancelled queued item was never looked up
}

TEST_F(DownloadQueueTest, RetryResumesFromTheRequestOrLooksUpAgain) {
    // One slot held by `busy`, so `item` waits both before and after its retry.
    auto& q = Make({.MaxDownloads = 1});
    const QUuid busy = AddReady("https://v.example/busy", Summary("busy", Info("b.json")));
    const QUuid item = AddReady("https://v.example/item", Summary("item", Info("i.json")));
    q.Download(busy, false, dir.path());
    q.Download(item, true, dir.filePath("out"));
    q.Cancel(item);
    ASSERT_TRUE(Is<State::Cancelled>(item));
    // Retrying a cancelled download puts it back in Waiting with its old request, destination
    // included.
    q.Retry(item);
    EXPECT_TRUE(Is<State::Waiting>(item));
    EXPECT_EQ(ItemOf(item).Request->Destination, dir.filePath("out"));
    fakes.WaitJob("https://v.example/busy")->Succeed(JobResult{"f", "busy", {}});
    EXPECT_TRUE(fakes.WaitJob("https://v.example/item"));

    const QUuid failed = q.Add("https://v.example/failed", Mode::Audio);
    fakes.WaitLookup("https://v.example/failed")->Fail(RunException(RunError::Failed{"nope", false}));
    ASSERT_TRUE(WaitFor<State::Failed>(failed));
    // A failed lookup is retried by looking up again, as a new Work record.
    q.Retry(failed);
    EXPECT_TRUE(Is<State::LookingUp>(failed));
    WorkPtr again = fakes.WaitLookup("https://v.example/failed");
    ASSERT_TRUE(again && !again->Finished);
    again->Succeed(Summary("found"));
    ASSERT_TRUE(WaitFor<State::Ready>(failed));
    // The mode chosen when the link was added survives the retry.
    EXPECT_EQ(ItemOf(failed).Mode, Mode::Audio);
}

TEST_F(DownloadQueueTest, HistoryMarksSavedLinksAndRecordsFinishedOnes) {
    const QString saved = Testing::WriteFile(dir.filePath("saved.mp4"), "x");
    auto history = std::make_shared<DownloadHistory>(dir.filePath("history.json"));
    // Only the canonical link is recorded, in Video.
    history->Record({"https://v.example/canonical"}, Mode::Video, saved);
    auto& q = Make({.History = history});

    MediaSummary media = Summary("clip", Info("c.json"));
    media.CanonicalUrl = "https://v.example/canonical";
    // The short link's lookup gives the canonical link, through which the history finds the saved
    // file.
    const QUuid id = AddReady("https://v.example/short", media);
    EXPECT_TRUE(ItemOf(id).AlreadySaved);
    EXPECT_EQ(ItemOf(id).State, State(State::Done{saved, std::nullopt}));
    EXPECT_EQ(q.Summary().Skipped, 1);
    EXPECT_EQ(q.Summary().Saved, 0);

    // Nothing is saved for Audio, so the mark goes and the item is Ready again.
    q.SetMode(Mode::Audio, id);  // nothing saved as audio
    EXPECT_FALSE(ItemOf(id).AlreadySaved);
    EXPECT_TRUE(Is<State::Ready>(id));
    // Switching back to Video through the list-wide command brings the mark back.
    q.SetModeForAllReady(Mode::Video);
    EXPECT_TRUE(ItemOf(id).AlreadySaved);
    // DownloadAgain clears the mark so that the item can be saved once more.
    q.DownloadAgain(id);
    EXPECT_TRUE(Is<State::Ready>(id));
    EXPECT_FALSE(ItemOf(id).AlreadySaved);

    q.Download(id, true, dir.path());
    const QString file = Testing::WriteFile(dir.filePath("new.mp4"), "y");
    fakes.WaitJob("https://v.example/short")->Succeed(JobResult{file, "clip", {}});
    ASSERT_TRUE(WaitFor<State::Done>(id));
    EXPECT_EQ(q.Summary().Saved, 1);
    // A finished download is recorded under both the short link and the canonical one.
    EXPECT_EQ(history->SavedFile({"https://v.example/short"}, Mode::Video), file);
    EXPECT_EQ(history->SavedFile({"https://v.example/canonical"}, Mode::Video), file);
    const int before = changed;
    // A downloaded Done item ignores a mode change: no Changed.
    q.SetMode(Mode::Audio, id);  // a downloaded Done item keeps its mode
    EXPECT_EQ(changed, before);

    // Without a history nothing is ever marked.
    auto& plain = Make();
    const QUuid other = AddReady("https://v.example/short", media);
    EXPECT_TRUE(Is<State::Ready>(other));
    EXPECT_FALSE(ItemOf(other).AlreadySaved);
    plain.Download(other, true, dir.path());
    WorkPtr job = fakes.WaitJob("https://v.example/short");
    ASSERT_TRUE(job);
    // For a video download, the BestQuality flag given to Download reaches the job request.
    EXPECT_TRUE(job->Request.BestQuality);
}

TEST_F(DownloadQueueTest, AudioNeverAsksForBestQualityAndRemovalGuards) {
    auto& q = Make();
    const QString info = Info("a.json");
    const QUuid audio = AddReady("https://v.example/a", Summary("a", info), Mode::Audio);
    const QUuid video = AddReady("https://v.example/v", Summary("v"));
    // Asking for best quality on an Audio item gives a request without it; the lookup file and the
    // mode are passed on.
    q.Download(audio, true, dir.path());
    WorkPtr job = fakes.WaitJob("https://v.example/a");
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->Request.BestQuality);
    EXPECT_EQ(job->Request.InfoFile, info);
    EXPECT_EQ(job->Request.Mode, Mode::Audio);
    q.Remove(audio);  // running: refused
    EXPECT_TRUE(Has(audio));
    EXPECT_FALSE(q.CanClearAll() && q.ReadyItems().isEmpty());
    job->Succeed(JobResult{"f", "a", {}});
    ASSERT_TRUE(WaitFor<State::Done>(audio));
    // ClearAll removes both the Done and the Ready item and deletes the lookup file; the lookups
    // folder itself stays.
    q.ClearAll();
    EXPECT_TRUE(q.Items().isEmpty());
    EXPECT_TRUE(QFile::exists(dir.filePath("lookups")));
    EXPECT_FALSE(QFile::exists(info));
    EXPECT_FALSE(Has(video));
}

TEST_F(DownloadQueueTest, ShutDownCancelsWaitingWorkAndGivesUpAtTheTimeout) {
    // Every fake made from here on ignores stop requests, so the running job outlives the
    // shutdown's cancel.
    fakes.IgnoreCancel = true;
    auto& q = Make({.MaxDownloads = 1, .Recheck = 100ms});
    const QUuid running = AddReady("https://v.example/r", Summary("r", Info("r.json")));
    const QUuid waiting = AddReady("https://v.example/w", Summary("w", Info("w.json")));
    const QUuid held = AddReady("https://v.example/h", Summary("h", Info("h.json")));
    const QString folder = dir.filePath("missing/media");
    // The held item is set up first, on a missing folder, while the single slot is free.
    q.Download(held, false, folder);
    WorkPtr failing = fakes.WaitJob("https://v.example/h");
    failing->Fail(DeliveryException(DeliveryError::DestinationUnavailable{folder}));
    ASSERT_TRUE(WaitFor<State::Held>(held));
    q.Download(running, false, dir.path());
    q.Download(waiting, false, dir.path());
    WorkPtr stubborn = fakes.WaitJob("https://v.example/r");
    ASSERT_TRUE(stubborn);

    const auto start = Clock::now();
    // ShutDownAsync takes at least its 200 ms timeout because the stubborn job never ends.
    Testing::Await(q.ShutDownAsync(200ms));
    EXPECT_GE(Ms(Clock::now() - start), 200);
    // Given up on, the running item is left in Starting with its stop token requested; waiting
    // work is Cancelled, and the held item stays held.
    EXPECT_TRUE(Is<State::Starting>(running));  // given up on while its job still runs
    EXPECT_TRUE(stubborn->Token.stop_requested());
    EXPECT_TRUE(Is<State::Cancelled>(waiting));
    EXPECT_TRUE(Is<State::Held>(held));
    QDir().mkpath(dir.filePath("missing"));
    // The folder now exists, but with the poll stopped, nothing releases the held item.
    Spin(250ms);  // the poll is stopped: the held item stays held
    EXPECT_TRUE(Is<State::Held>(held));

    // Ending the job with a cancel exception finally makes the item Cancelled.
    stubborn->Fail(OperationCanceled());
    ASSERT_TRUE(WaitFor<State::Cancelled>(running));
    // Nothing runs: done at once, without a turn of the loop.
    QCoro::Task<> idle = q.ShutDownAsync();
    EXPECT_TRUE(idle.isReady());
}
