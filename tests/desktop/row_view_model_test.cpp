/*
 * Tests RowViewModel, first on its own with hand-built queue items and no model, then over a real
 * AppModel fed by the engine double. A table of cases maps each item state to the title, glyph,
 * status, error, warning, progress and playlist texts the row should show, and to the set of
 * boolean flags that should be on. Snapshot reads every property RowViewModel declares through
 * Qt's meta-object, so flags are compared by name. Raised counts emissions of each property's
 * NOTIFY signal, which lets the tests check that Update raises only what changed, plus IsVideo and
 * IsAudio on every update.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

#include <QMetaProperty>
#include <QSignalSpy>
#include <QStringList>

#include "app_model.h"
#include "app_settings.h"
#include "desktop/support/model_fixture.h"
#include "download/download_queue.h"
#include "row_view_model.h"
#include "support/engine_double.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using Kinds = Vantrel::ItemStateKinds;
using Vantrel::Mode;
using Vantrel::QueueItem;

const QString Url = QStringLiteral("https://media.example/watch?v=1");
// The expected placeholder glyphs, each a single code point: the cases expect Movie for video
// items, Note for audio items and List for playlist-only items.
const QString Movie = QString(QChar(0xE02C));
const QString Note = QString(QChar(0xE405));
const QString List = QString(QChar(0xE05F));

Vantrel::MediaSummary Clip() {
    Vantrel::MediaSummary s;
    s.Title = QStringLiteral("A clip");
    s.Duration = 225;
    s.VideoBytes = 4'500'000;
    s.BestQualityVideoBytes = 45'600'000;
    s.AudioBytes = 3'400'000;
    s.Thumbnail = QUrl(QStringLiteral("https://media.example/1.jpg"));
    return s;
}

// Copies the summary and attaches a list named Mix; the default count of 25 gives the expected
// "Add All 25" and "From “Mix”".
Vantrel::MediaSummary InList(Vantrel::MediaSummary s, int count = 25) {
    s.Playlist = Vantrel::PlaylistInfo{QStringLiteral("Mix"), count};
    return s;
}

// An item that is only a list, with no sizes or duration; its status is expected to read "A list
// of N" and its glyph to be List.
Vantrel::MediaSummary ListOnly(int count = 25) {
    Vantrel::MediaSummary s;
    s.Title = QStringLiteral("Mix");
    s.Playlist = Vantrel::PlaylistInfo{QStringLiteral("Mix"), count};
    s.IsPlaylistOnly = true;
    return s;
}

// Every item gets the same Id and Url, so items built for different cases differ only in state,
// summary, mode and the flags added by the helpers below.
QueueItem Item(Vantrel::ItemState state, std::optional<Vantrel::MediaSummary> summary = Clip(),
               Mode mode = Mode::Video) {
    QueueItem item;
    item.Id = QUuid(QStringLiteral("{6c1b2a7e-0000-4000-8000-000000000001}"));
    item.Url = Url;
    item.Mode = mode;
    item.Summary = std::move(summary);
    item.State = std::move(state);
    return item;
}

// Marks the item as already saved; the cases expect this to turn on ShowDownloadAgain and, for
// Done, the "Already saved" wording.
QueueItem Saved(QueueItem item) {
    item.AlreadySaved = true;
    return item;
}

// Attaches a request carrying the item's URL and mode and the given best-quality choice; once a
// request exists, the facts follow its quality rather than the setting.
QueueItem Requested(QueueItem item, bool bestQuality) {
    item.Request = Vantrel::JobRequest{item.Url, item.Mode, bestQuality, QStringLiteral("/home/u/Videos"), {}};
    return item;
}

// With a fraction of 0.45, the speed of 2,300,000 bytes per second and 80 seconds left are
// expected to read "45% · 2.3 MB/s · 1m 20s left". Without a fraction, only the 5,000,000
// downloaded bytes show, as "5.0 MB".
Vantrel::DownloadProgress Progress(std::optional<double> fraction) {
    Vantrel::DownloadProgress p;
    p.Fraction = fraction;
    p.DownloadedBytes = 5'000'000;
    if (fraction) {
        p.BytesPerSecond = 2'300'000;
        p.SecondsRemaining = 80;
    }
    return p;
}

// The names of the row's boolean properties. Each must exist on RowViewModel, because values.at in
// the state test throws for a missing name.
const QStringList Flags = {
    QStringLiteral("ShowSpinner"),      QStringLiteral("ShowCheck"),         QStringLiteral("ShowProgress"),
    QStringLiteral("ProgressIndeterminate"), QStringLiteral("ShowPlaylistOffer"), QStringLiteral("ShowModeToggle"),
    QStringLiteral("IsVideo"),          QStringLiteral("IsAudio"),           QStringLiteral("ShowDownload"),
    QStringLiteral("ShowAddAllButton"), QStringLiteral("ShowDownloadAgain"), QStringLiteral("ShowInFolder"),
    QStringLiteral("ShowRetry"),        QStringLiteral("ShowRemove"),        QStringLiteral("ShowCancel"),
};

// value is the expected ProgressValue in percent, so a fraction of 0.45 expects 45. An empty text
// expects the matching Show property to be false.
struct Case {
    const char* name;
    QueueItem item;
    QString title;
    QString glyph;
    QString status;
    QString error;
    QString warning;
    double value;
    QString playlist;
    QString addAll;
    // The flags of Flags that are on; every other one is off.
    QStringList on;
};

// SkipEmptyParts keeps doubled spaces or an empty string from adding an empty flag name.
QStringList On(const char* names) { return QString::fromUtf8(names).split(u' ', Qt::SkipEmptyParts); }

const QString ClipFacts = QStringLiteral("4.5 MB · 3:45");
const QString Private = QStringLiteral("This link's list is private, so only this one can be added.");

// Builds the summary variants. A null title is expected to fall back to the URL, while an empty
// but non-null title stays empty. A negative size and a negative duration each give no text, so
// nothing is left to join and the status falls back to "Ready". A NaN duration drops only the
// length.
std::vector<Case> Cases() {
    Vantrel::MediaSummary untitled = Clip();
    untitled.Title = QString();
    Vantrel::MediaSummary emptyTitle = Clip();
    emptyTitle.Title = QStringLiteral("");
    Vantrel::MediaSummary privateList = Clip();
    privateList.PlaylistUnavailable = true;
    Vantrel::MediaSummary bare;
    bare.Title = QStringLiteral("Bare");
    Vantrel::MediaSummary outOfRange = Clip();
    outOfRange.VideoBytes = -1;
    outOfRange.Duration = -5;
    Vantrel::MediaSummary noLength = Clip();
    noLength.Duration = std::nan("");
    // The Done cases expect the parent folder's name, "Videos". A file in the root has an empty
    // parent name, which gives "Saved to  · " with two spaces.
    const QString file = QStringLiteral("/home/u/Videos/A clip.mp4");

    return {
        {"looking up without a summary", Item(Kinds::LookingUp{}, std::nullopt), Url, Movie,
         QStringLiteral("Looking up…"), {}, {}, 0, {}, {}, On("ShowSpinner IsVideo ShowCancel")},
        {"ready without a title", Item(Kinds::Ready{}, untitled), Url, Movie, ClipFacts, {}, {}, 0, {}, {},
         On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"ready with an empty title", Item(Kinds::Ready{}, emptyTitle), QString(), Movie, ClipFacts, {}, {}, 0, {}, {},
         On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"ready, playlist only", Item(Kinds::Ready{}, ListOnly()), QStringLiteral("Mix"), List,
         QStringLiteral("A list of 25"), {}, {}, 0, QStringLiteral("From “Mix”"), QStringLiteral("Add All 25"),
         On("ShowModeToggle IsVideo ShowAddAllButton ShowRemove")},
        {"ready, in a list", Item(Kinds::Ready{}, InList(Clip())), QStringLiteral("A clip"), Movie, ClipFacts, {}, {},
         0, QStringLiteral("From “Mix”"), QStringLiteral("Add All 25"),
         On("ShowPlaylistOffer ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"ready, list private", Item(Kinds::Ready{}, privateList), QStringLiteral("A clip"), Movie, ClipFacts, {},
         Private, 0, {}, {}, On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"ready, a huge list", Item(Kinds::Ready{}, ListOnly(2345)), QStringLiteral("Mix"), List,
         QStringLiteral("A list of first 1,000 of 2,345"), {}, {}, 0, QStringLiteral("From “Mix”"),
         QStringLiteral("Add All first 1,000 of 2,345"), On("ShowModeToggle IsVideo ShowAddAllButton ShowRemove")},
        {"ready as audio", Item(Kinds::Ready{}, Clip(), Mode::Audio), QStringLiteral("A clip"), Note,
         QStringLiteral("3.4 MB · 3:45"), {}, {}, 0, {}, {}, On("ShowModeToggle IsAudio ShowDownload ShowRemove")},
        {"ready, best quality requested", Requested(Item(Kinds::Ready{}), true), QStringLiteral("A clip"), Movie,
         QStringLiteral("46 MB · 3:45"), {}, {}, 0, {}, {}, On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"ready, nothing known", Item(Kinds::Ready{}, bare), QStringLiteral("Bare"), Movie, QStringLiteral("Ready"),
         {}, {}, 0, {}, {}, On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        // A fact without a text is left out, not joined as an empty part.
        {"ready, size and length out of range", Item(Kinds::Ready{}, outOfRange), QStringLiteral("A clip"), Movie,
         QStringLiteral("Ready"), {}, {}, 0, {}, {}, On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"ready, no length", Item(Kinds::Ready{}, noLength), QStringLiteral("A clip"), Movie,
         QStringLiteral("4.5 MB"), {}, {}, 0, {}, {}, On("ShowModeToggle IsVideo ShowDownload ShowRemove")},
        {"adding the list", Item(Kinds::AddingPlaylist{}, InList(Clip())), QStringLiteral("A clip"), Movie,
         QStringLiteral("Adding the list…"), {}, {}, 0, QStringLiteral("From “Mix”"), QStringLiteral("Add All 25"),
         On("ShowSpinner IsVideo ShowCancel")},
        {"waiting", Item(Kinds::Waiting{}), QStringLiteral("A clip"), Movie, QStringLiteral("Waiting…"), {}, {}, 0,
         {}, {}, On("IsVideo ShowCancel")},
        {"held", Item(Kinds::Held{QStringLiteral("The folder is gone.")}), QStringLiteral("A clip"), Movie, {}, {},
         QStringLiteral("The folder is gone."), 0, {}, {}, On("IsVideo ShowCancel")},
        {"starting", Item(Kinds::Starting{}), QStringLiteral("A clip"), Movie, QStringLiteral("Starting…"), {}, {}, 0,
         {}, {}, On("IsVideo ShowCancel")},
        {"downloading with a fraction", Item(Kinds::Downloading{Progress(0.45)}), QStringLiteral("A clip"), Movie,
         QStringLiteral("45% · 2.3 MB/s · 1m 20s left"), {}, {}, 45, {}, {}, On("ShowProgress IsVideo ShowCancel")},
        {"downloading without a fraction", Item(Kinds::Downloading{Progress(std::nullopt)}), QStringLiteral("A clip"),
         Movie, QStringLiteral("5.0 MB"), {}, {}, 0, {}, {},
         On("ShowProgress ProgressIndeterminate IsVideo ShowCancel")},
        {"processing", Item(Kinds::Processing{}), QStringLiteral("A clip"), Movie, QStringLiteral("Finishing up…"),
         {}, {}, 0, {}, {}, On("ShowProgress ProgressIndeterminate IsVideo ShowCancel")},
        {"done", Item(Kinds::Done{file, {}}), QStringLiteral("A clip"), Movie,
         QStringLiteral("Saved to Videos · ") + ClipFacts, {}, {}, 0, {}, {},
         On("ShowCheck IsVideo ShowInFolder ShowRemove")},
        {"done with a warning", Item(Kinds::Done{file, QStringLiteral("No cover art.")}), QStringLiteral("A clip"),
         Movie, QStringLiteral("Saved to Videos · ") + ClipFacts, {}, QStringLiteral("No cover art."), 0, {}, {},
         On("ShowCheck IsVideo ShowInFolder ShowRemove")},
        {"done from the history, in a list", Saved(Item(Kinds::Done{file, {}}, InList(Clip()))),
         QStringLiteral("A clip"), Movie, QStringLiteral("Already saved to Videos · ") + ClipFacts, {}, {}, 0,
         QStringLiteral("From “Mix”"), QStringLiteral("Add All 25"),
         On("ShowCheck ShowPlaylistOffer ShowModeToggle IsVideo ShowDownloadAgain ShowInFolder ShowRemove")},
        {"done, nothing known", Item(Kinds::Done{file, {}}, bare), QStringLiteral("Bare"), Movie,
         QStringLiteral("Saved to Videos · Ready"), {}, {}, 0, {}, {},
         On("ShowCheck IsVideo ShowInFolder ShowRemove")},
        {"done in the root folder", Item(Kinds::Done{QStringLiteral("/A clip.mp4"), {}}), QStringLiteral("A clip"),
         Movie, QStringLiteral("Saved to  · ") + ClipFacts, {}, {}, 0, {}, {},
         On("ShowCheck IsVideo ShowInFolder ShowRemove")},
        {"failed", Item(Kinds::Failed{QStringLiteral("The site refused the download.")}), QStringLiteral("A clip"),
         Movie, {}, QStringLiteral("The site refused the download."), {}, 0, {}, {},
         On("IsVideo ShowRetry ShowRemove")},
        {"cancelled", Item(Kinds::Cancelled{}), QStringLiteral("A clip"), Movie, QStringLiteral("Cancelled"), {}, {},
         0, {}, {}, On("IsVideo ShowRetry ShowRemove")},
        {"cancelled, saved before", Saved(Item(Kinds::Cancelled{})), QStringLiteral("A clip"), Movie,
         QStringLiteral("Cancelled"), {}, {}, 0, {}, {},
         On("ShowModeToggle IsVideo ShowDownloadAgain ShowRetry ShowRemove")},
    };
}

// Starts at propertyOffset so that only properties declared by RowViewModel itself are read, and
// QObject's own objectName is left out.
std::map<QString, QVariant> Snapshot(const RowViewModel& row) {
    std::map<QString, QVariant> values;
    const QMetaObject* meta = row.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        values[QString::fromUtf8(meta->property(i).name())] = meta->property(i).read(&row);
    return values;
}

// One counter per property of the row, on its own NOTIFY signal.
class Raised {
public:
    // Every declared property is expected to have a NOTIFY signal. Spies are keyed by property
    // name, so their keys match the keys of Snapshot.
    explicit Raised(RowViewModel& row) {
        const QMetaObject* meta = row.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            EXPECT_TRUE(property.hasNotifySignal()) << property.name();
            spies_.emplace(QString::fromUtf8(property.name()),
                           std::make_unique<QSignalSpy>(&row, property.notifySignal()));
        }
    }
    // at throws for a name with no spy, so a misspelt property name fails loudly.
    int Count(const QString& name) const { return static_cast<int>(spies_.at(name)->count()); }
    void Clear() {
        for (auto& [name, spy] : spies_) spy->clear();
    }
    const std::map<QString, std::unique_ptr<QSignalSpy>>& All() const { return spies_; }

private:
    // The spies are held through unique_ptr because a QSignalSpy is a QObject and cannot be copied
    // or moved into the map.
    std::map<QString, std::unique_ptr<QSignalSpy>> spies_;
};

TEST(RowViewModel, ShowsEachStateAsTheRowReadsIt) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The row gets a null model, so only its display logic is exercised. It is built and then
        // updated with the same item, the same sequence the transition test follows before its
        // first snapshot.
        RowViewModel row(nullptr, c.item);
        row.Update(c.item);
        EXPECT_EQ(row.Title(), c.title);
        EXPECT_EQ(row.PlaceholderGlyph(), c.glyph);
        EXPECT_EQ(row.StatusText(), c.status);
        EXPECT_EQ(row.ShowStatus(), !c.status.isEmpty());
        EXPECT_EQ(row.ErrorText(), c.error);
        EXPECT_EQ(row.ShowError(), !c.error.isEmpty());
        EXPECT_EQ(row.WarningText(), c.warning);
        EXPECT_EQ(row.ShowWarning(), !c.warning.isEmpty());
        EXPECT_DOUBLE_EQ(row.ProgressValue(), c.value);
        EXPECT_EQ(row.PlaylistText(), c.playlist);
        EXPECT_EQ(row.AddAllText(), c.addAll);
        const std::map<QString, QVariant> values = Snapshot(row);
        // Every flag missing from the case's list must read false. The next loop catches a
        // misspelt name in the table, which would otherwise expect nothing.
        for (const QString& flag : Flags) EXPECT_EQ(values.at(flag).toBool(), c.on.contains(flag)) << flag.toStdString();
        for (const QString& flag : c.on) EXPECT_TRUE(Flags.contains(flag)) << "unknown flag " << flag.toStdString();
    }
}

TEST(RowViewModel, RaisesOnlyWhatChangedAndTheModeFlagsEveryTime) {
    // Every state to every other, both ways: a property is raised once when its
    // value changed and never when it did not; IsVideo and IsAudio once more.
    const std::vector<Case> cases = Cases();
    // The 27 cases give 729 pairs, including each case to itself, where only IsVideo and IsAudio
    // should be raised.
    for (const Case& from : cases) {
        for (const Case& to : cases) {
            SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
            RowViewModel row(nullptr, from.item);
            row.Update(from.item);
            const std::map<QString, QVariant> before = Snapshot(row);
            // The spies are attached after the first update and its snapshot, so they count only
            // the emissions from the second Update.
            Raised raised(row);
            row.Update(to.item);
            const std::map<QString, QVariant> after = Snapshot(row);
            for (const auto& [name, spy] : raised.All()) {
                const bool always = name == u"IsVideo" || name == u"IsAudio";
                // For example, video "ready" to "waiting": IsVideo keeps its value, so it expects
                // 0 + 1 = 1, and ShowDownload goes from true to false, so it expects 1.
                const int expected = (before.at(name) != after.at(name) ? 1 : 0) + (always ? 1 : 0);
                EXPECT_EQ(spy->count(), expected) << name.toStdString();
            }
        }
    }
}

// Moving from 0.45 to 0.46 and adding 100,000 bytes changes only the bar and the status text; the
// mode flags are raised as on every update.
TEST(RowViewModel, AProgressStepRaisesOnlyTheBarAndTheStatus) {
    Vantrel::DownloadProgress first = Progress(0.45);
    Vantrel::DownloadProgress next = first;
    next.Fraction = 0.46;
    next.DownloadedBytes += 100'000;
    RowViewModel row(nullptr, Item(Kinds::Downloading{first}));
    row.Update(Item(Kinds::Downloading{first}));
    Raised raised(row);
    row.Update(Item(Kinds::Downloading{next}));
    QStringList seen;
    for (const auto& [name, spy] : raised.All())
        if (spy->count() > 0) seen.append(name + u'=' + QString::number(spy->count()));
    // The spy map is ordered by name, so the joined names come out alphabetical and the expected
    // string is stable.
    EXPECT_EQ(seen.join(u' ').toStdString(), "IsAudio=1 IsVideo=1 ProgressValue=1 StatusText=1");
    EXPECT_DOUBLE_EQ(row.ProgressValue(), 46);
}

// The thumbnail is raised only when the address changes. A first update with no summary raises
// nothing. Three updates with the same address raise once. A new address, and then no address,
// each raise once more.
TEST(RowViewModel, MakesTheThumbnailOncePerAddress) {
    Vantrel::MediaSummary other = Clip();
    other.Thumbnail = QUrl(QStringLiteral("https://media.example/2.jpg"));
    Vantrel::MediaSummary none = Clip();
    none.Thumbnail.reset();

    RowViewModel row(nullptr, Item(Kinds::LookingUp{}, std::nullopt));
    QSignalSpy thumbnail(&row, &RowViewModel::ThumbnailChanged);
    row.Update(Item(Kinds::LookingUp{}, std::nullopt));
    EXPECT_EQ(thumbnail.count(), 0);
    EXPECT_TRUE(row.Thumbnail().isEmpty());

    row.Update(Item(Kinds::Ready{}));
    row.Update(Item(Kinds::Waiting{}));
    row.Update(Item(Kinds::Downloading{Progress(0.1)}));
    EXPECT_EQ(thumbnail.count(), 1);
    EXPECT_EQ(row.Thumbnail(), QUrl(QStringLiteral("https://media.example/1.jpg")));

    row.Update(Item(Kinds::Downloading{Progress(0.1)}, other));
    EXPECT_EQ(thumbnail.count(), 2);
    EXPECT_EQ(row.Thumbnail(), QUrl(QStringLiteral("https://media.example/2.jpg")));

    row.Update(Item(Kinds::Downloading{Progress(0.1)}, none));
    EXPECT_EQ(thumbnail.count(), 3);
    EXPECT_TRUE(row.Thumbnail().isEmpty());
}

// The Id is fixed when the row is built, while Item always returns the item from the latest
// Update.
TEST(RowViewModel, KeepsItsIdAndTheNewestItem) {
    const QueueItem first = Item(Kinds::LookingUp{}, std::nullopt);
    RowViewModel row(nullptr, first);
    EXPECT_EQ(row.Id(), first.Id);
    EXPECT_EQ(row.Item(), first);
    const QueueItem next = Item(Kinds::Ready{});
    row.Update(next);
    EXPECT_EQ(row.Item(), next);
    EXPECT_EQ(row.Id(), first.Id);
}

// Facts works on whatever item it is given, not on the row's stored one, and with a null model no
// setting can affect it. The cases expect: audio uses the audio size even when best quality was
// requested, a playlist-only item with its list removed falls back to "Ready", and a list of
// exactly 1,000 shows no "first … of" wording, unlike 2,345.
TEST(RowViewModel, FactsFollowTheModeAndTheRequestsQuality) {
    struct FactsCase {
        const char* name;
        QueueItem item;
        QString facts;
    };
    Vantrel::MediaSummary durationOnly = Clip();
    durationOnly.VideoBytes.reset();
    Vantrel::MediaSummary sizeOnly = Clip();
    sizeOnly.Duration.reset();
    Vantrel::MediaSummary listWithoutCount = ListOnly();
    listWithoutCount.Playlist.reset();
    const FactsCase cases[] = {
        {"video", Item(Kinds::Ready{}), ClipFacts},
        {"audio, whatever the request", Requested(Item(Kinds::Ready{}, Clip(), Mode::Audio), true),
         QStringLiteral("3.4 MB · 3:45")},
        {"video, best quality requested", Requested(Item(Kinds::Ready{}), true), QStringLiteral("46 MB · 3:45")},
        {"video, usual quality requested", Requested(Item(Kinds::Ready{}), false), ClipFacts},
        {"no size", Item(Kinds::Ready{}, durationOnly), QStringLiteral("3:45")},
        {"no duration", Item(Kinds::Ready{}, sizeOnly), QStringLiteral("4.5 MB")},
        {"no summary", Item(Kinds::LookingUp{}, std::nullopt), QStringLiteral("Ready")},
        {"a list", Item(Kinds::Ready{}, ListOnly(1000)), QStringLiteral("A list of 1,000")},
        {"playlist only without its list", Item(Kinds::Ready{}, listWithoutCount), QStringLiteral("Ready")},
    };
    RowViewModel row(nullptr, Item(Kinds::Ready{}));
    for (const FactsCase& c : cases) EXPECT_EQ(row.Facts(c.item), c.facts) << c.name;
}

// ---- Over a real model ----

class RowOverModel : public ::testing::Test {
protected:
    // Writes the "go" scenario into the engine double, adds its link and waits up to 60 seconds
    // for the item to reach Ready, which every test below starts from.
    void SetUp() override {
        Vantrel::Testing::WriteScenario(fixture_.Engine(), Vantrel::Testing::ItemScenario("go"));
        model_ = fixture_.ReadyModel();
        ASSERT_TRUE(model_->Add(Vantrel::Testing::kItemLink));
        ASSERT_TRUE(Vantrel::Testing::WaitUntil(
            [&] { return model_->Queue().Items().first().State.Is<Kinds::Ready>(); }, std::chrono::seconds(60)));
    }
    // Read from the queue again on each call, so assertions see the item as the model holds it
    // now.
    const QueueItem& Current() { return model_->Queue().Items().first(); }

    Testing::ModelFixture fixture_;
    std::unique_ptr<AppModel> model_;
};

// In this scenario the usual video size shows as "3.0 MB", best quality as "9.0 MB" and audio as
// "1.5 MB". Without a request, Facts follows the BestQuality setting as soon as it is read, while
// StatusText changes only after Update. A request for usual quality overrides the setting being
// on.
TEST_F(RowOverModel, FactsFollowTheBestQualitySettingUntilARequestExists) {
    RowViewModel row(model_.get(), Current());
    row.Update(Current());
    EXPECT_EQ(row.StatusText(), "3.0 MB · 3:45");
    model_->Settings().BestQuality = true;
    EXPECT_EQ(row.Facts(Current()), "9.0 MB · 3:45");
    row.Update(Current());
    EXPECT_EQ(row.StatusText(), "9.0 MB · 3:45");
    EXPECT_EQ(row.Facts(Requested(Current(), false)), "3.0 MB · 3:45");
}

// Choosing the mode that is already on leaves the item as it is but still raises both flags once.
// Switching to audio writes the mode to both the item and the settings and refreshes the row, so
// each flag is raised twice.
TEST_F(RowOverModel, ChooseSetsTheModeAndResetsBothToggles) {
    RowViewModel row(model_.get(), Current());
    row.Update(Current());
    QSignalSpy video(&row, &RowViewModel::IsVideoChanged);
    QSignalSpy audio(&row, &RowViewModel::IsAudioChanged);

    // The toggle that is already on: nothing changes, both are raised again.
    row.Choose(Mode::Video);
    EXPECT_EQ(Current().Mode, Mode::Video);
    EXPECT_TRUE(row.IsVideo());
    EXPECT_EQ(video.count(), 1);
    EXPECT_EQ(audio.count(), 1);

    video.clear();
    audio.clear();
    row.Choose(Mode::Audio);
    EXPECT_EQ(Current().Mode, Mode::Audio);
    EXPECT_EQ(model_->Settings().Mode, Mode::Audio);
    EXPECT_TRUE(row.IsAudio());
    EXPECT_FALSE(row.IsVideo());
    EXPECT_EQ(row.Item(), Current());
    EXPECT_EQ(row.StatusText(), "1.5 MB · 3:45");
    EXPECT_EQ(video.count(), 2);
    EXPECT_EQ(audio.count(), 2);

    // An unknown mode is ignored.
    row.Choose(static_cast<Mode>(7));
    EXPECT_EQ(Current().Mode, Mode::Audio);
}

// After Remove the queue is empty. Choose then finds no item, so the row keeps its stored video
// item but still raises IsVideo once. Retry, AddAll and DownloadAgain add nothing back to the
// queue.
TEST_F(RowOverModel, CommandsReachTheQueueAndAGoneItemKeepsTheRowAsItWas) {
    RowViewModel row(model_.get(), Current());
    row.Update(Current());
    row.Remove();
    EXPECT_TRUE(model_->Queue().Items().isEmpty());

    QSignalSpy video(&row, &RowViewModel::IsVideoChanged);
    row.Choose(Mode::Audio);
    EXPECT_TRUE(row.IsVideo()) << "the stored item is still a video";
    EXPECT_EQ(video.count(), 1);
    EXPECT_EQ(row.StatusText(), "3.0 MB · 3:45");
    row.Retry();
    row.AddAll();
    row.DownloadAgain();
    EXPECT_TRUE(model_->Queue().Items().isEmpty());
}

// Download moves the item out of Ready and attaches a request, after which the row should offer
// Cancel instead of Download. The item reaches Cancelled only later, hence the wait.
TEST_F(RowOverModel, DownloadStartsTheItemAndCancelEndsIt) {
    RowViewModel row(model_.get(), Current());
    row.Update(Current());
    row.Download();
    EXPECT_FALSE(Current().State.Is<Kinds::Ready>());
    ASSERT_TRUE(Current().Request);
    row.Update(Current());
    EXPECT_TRUE(row.ShowCancel());
    EXPECT_FALSE(row.ShowDownload());
    row.Cancel();
    ASSERT_TRUE(Vantrel::Testing::WaitUntil([&] { return Current().State.Is<Kinds::Cancelled>(); },
                                            std::chrono::seconds(60)));
}

}  // namespace
}  // namespace Tarvio
