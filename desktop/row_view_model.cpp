/*
 * Turns one queue item into the display values of a list row and passes the row's commands on to
 * the owning AppModel. Update takes the owner's best-quality setting and runs ValuesOf, which uses
 * FactsOf and FolderName for the status text, to get a RowValues. It then copies each value into
 * its field through Set, so only changed properties signal. Commands that act by id go to the
 * owner's queue with id_, while Download, Open and RevealInFolder hand over the stored item_.
 * Choose sets the mode through the owner and then refreshes the row from the queue's current copy
 * of its item.
 */
#include "row_view_model.h"

#include <QStringList>

#include "app_model.h"
#include "app_settings.h"
#include "download/download_queue.h"
#include "formatting.h"
#include "icons.h"

namespace Tarvio {
namespace {

using Kinds = Vantrel::ItemStateKinds;

// The warning for a Ready row whose summary marks its list unavailable; Ready sets no other
// warning, so nothing is overwritten.
const QString PrivateListNote = QStringLiteral("This link's list is private, so only this one can be added.");

// Stores value and raises the signal only when it differs.
template <typename T>
void Set(RowViewModel* row, T& stored, const T& value, void (RowViewModel::*changed)()) {
    if (stored == value) return;
    stored = value;
    (row->*changed)();
}

// The name of the folder that holds file; empty for a file in the root.
QString FolderName(const QString& file) {
    const qsizetype slash = file.lastIndexOf(u'/');
    // slash is -1 when there is no slash and 0 for a leading one, as in "/c.mp4"; both give an
    // empty name.
    if (slash <= 0) return {};
    const QString folder = file.left(slash);
    // lastIndexOf gives -1 when the folder has no slash, so mid(0) keeps all of it: "a/b/c.mp4"
    // gives folder "a/b" and then "b", and "b/c.mp4" gives "b".
    return folder.mid(folder.lastIndexOf(u'/') + 1);
}

// The size and length of a ready or saved item, or the size of a list; `best` is the
// quality setting, which counts until the item has a request.
QString FactsOf(const Vantrel::QueueItem& item, bool best) {
    const std::optional<Vantrel::MediaSummary>& s = item.Summary;
    // A list-only summary with list info shows just its count; list-only without list info falls
    // through to size and length.
    if (s && s->IsPlaylistOnly && s->Playlist) return QStringLiteral("A list of ") + Formatting::Count(s->Playlist->Count);

    QStringList parts;
    if (s) {
        std::optional<std::int64_t> size;
        if (item.Mode == Vantrel::Mode::Audio) {
            size = s->AudioBytes;
        } else {
            // Once the item has a request, the quality stored in it wins, so a later change of the
            // setting no longer alters this item's size.
            const bool bestQuality = item.Request ? item.Request->BestQuality : best;
            size = bestQuality ? s->BestQualityVideoBytes : s->VideoBytes;
        }
        if (size) parts.append(Formatting::Bytes(*size));
        if (s->Duration) parts.append(Formatting::Duration(*s->Duration));
        parts.removeAll(QString());  // a size or length out of range has no text
    }
    // "Ready" covers a missing summary and one where neither size nor length gives text.
    return parts.isEmpty() ? QStringLiteral("Ready") : parts.join(QStringLiteral(" · "));
}

// Every value of a row, as its item and the quality setting decide them.
struct RowValues {
    QString Title;
    std::optional<QUrl> Thumbnail;
    bool ShowSpinner = false;
    QString PlaceholderGlyph;
    QString Status;
    QString Error;
    QString Warning;
    bool Check = false;
    bool Bar = false;
    bool Indeterminate = false;
    double Value = 0;
    bool ShowPlaylistOffer = false;
    QString PlaylistText;
    QString AddAllText;
    bool ShowModeToggle = false;
    bool IsVideo = false;
    bool IsAudio = false;
    bool ShowDownload = false;
    bool ShowAddAllButton = false;
    bool ShowDownloadAgain = false;
    bool ShowInFolder = false;
    bool ShowRetry = false;
    bool ShowRemove = false;
    bool ShowCancel = false;
};

// The state chain sets only the texts, the bar and whether the list offer may show. Everything
// after it comes from the summary, mode and state flags whatever branch ran. A state that matches
// no branch leaves every text empty.
RowValues ValuesOf(const Vantrel::QueueItem& item, bool best) {
    const std::optional<Vantrel::MediaSummary>& s = item.Summary;
    // po marks a link that is only a list, with no single media of its own.
    const bool po = s && s->IsPlaylistOnly;
    const std::optional<Vantrel::PlaylistInfo> list = s ? s->Playlist : std::nullopt;
    const Vantrel::ItemState& state = item.State;

    RowValues v;
    bool listOffer = false;
    if (state.Is<Kinds::LookingUp>()) {
        v.Status = QStringLiteral("Looking up…");
    } else if (state.Is<Kinds::Ready>()) {
        v.Status = FactsOf(item, best);
        if (s && s->PlaylistUnavailable) v.Warning = PrivateListNote;
        listOffer = true;
    } else if (state.Is<Kinds::AddingPlaylist>()) {
        v.Status = QStringLiteral("Adding the list…");
    } else if (state.Is<Kinds::Waiting>()) {
        v.Status = QStringLiteral("Waiting…");
    } else if (const auto* held = state.As<Kinds::Held>()) {
        // Held sets no status, so its row shows the reason as a warning with the status line
        // hidden.
        v.Warning = held->Reason;
    } else if (state.Is<Kinds::Starting>()) {
        v.Status = QStringLiteral("Starting…");
    } else if (const auto* downloading = state.As<Kinds::Downloading>()) {
        v.Status = Formatting::Progress(downloading->Progress);
        v.Bar = true;
        v.Indeterminate = !downloading->Progress.Fraction.has_value();
        // A fraction of 0.42 becomes 42; with no fraction the bar is indeterminate and the value
        // stays 0.
        v.Value = downloading->Progress.Fraction.value_or(0) * 100;
    } else if (state.Is<Kinds::Processing>()) {
        v.Status = QStringLiteral("Finishing up…");
        v.Bar = true;
        v.Indeterminate = true;
    } else if (const auto* done = state.As<Kinds::Done>()) {
        // Example: File "a/b/c.mp4", not already saved, with facts "12.3 MB · 3:45", gives "Saved
        // to b · 12.3 MB · 3:45".
        v.Status = (item.AlreadySaved ? QStringLiteral("Already saved to ") : QStringLiteral("Saved to ")) +
                   FolderName(done->File) + QStringLiteral(" · ") + FactsOf(item, best);
        v.Warning = done->Warning.value_or(QString());
        v.Check = true;
        // A finished download offers its list only when the file was already saved; Ready always
        // allows the offer.
        listOffer = item.AlreadySaved;
    } else if (const auto* failed = state.As<Kinds::Failed>()) {
        // Failed fills only Error, so its status line is hidden and the error line shows.
        v.Error = failed->Message;
    } else if (state.Is<Kinds::Cancelled>()) {
        v.Status = QStringLiteral("Cancelled");
    }

    const bool ready = state.Is<Kinds::Ready>();
    const bool finished = state.IsFinished();
    // A missing title is a null text; an empty one stays empty.
    v.Title = s && !s->Title.isNull() ? s->Title : item.Url;
    v.Thumbnail = s ? s->Thumbnail : std::nullopt;
    v.ShowSpinner = state.Is<Kinds::LookingUp>() || state.Is<Kinds::AddingPlaylist>();
    v.PlaceholderGlyph = po ? Icons::Playlist() : item.Mode == Vantrel::Mode::Audio ? Icons::Audio() : Icons::Video();
    // List-only items get the Add All button instead, so the offer is kept for single items that
    // belong to a list.
    v.ShowPlaylistOffer = listOffer && list.has_value() && !po;
    v.PlaylistText = list ? QStringLiteral("From “") + list->Title + QStringLiteral("”") : QString();
    v.AddAllText = list ? QStringLiteral("Add All ") + Formatting::Count(list->Count) : QString();
    v.ShowModeToggle = ready || item.AlreadySaved;
    v.IsVideo = item.Mode == Vantrel::Mode::Video;
    v.IsAudio = item.Mode == Vantrel::Mode::Audio;
    v.ShowDownload = ready && !po;
    v.ShowAddAllButton = ready && po;
    v.ShowDownloadAgain = item.AlreadySaved;
    v.ShowInFolder = state.Is<Kinds::Done>();
    v.ShowRetry = state.Is<Kinds::Failed>() || state.Is<Kinds::Cancelled>();
    // Remove and Cancel exclude each other: Ready or finished rows show Remove, every other state
    // Cancel.
    v.ShowRemove = ready || finished;
    v.ShowCancel = !ready && !finished;
    return v;
}

}  // namespace

// Nothing is computed here; every property keeps its default until the first Update.
RowViewModel::RowViewModel(AppModel* owner, const Vantrel::QueueItem& item, QObject* parent)
    : QObject(parent), owner_(owner), id_(item.Id), item_(item) {}

void RowViewModel::Update(const Vantrel::QueueItem& item) {
    // Most rows are unchanged by a queue change; the same record under the same
    // setting gives the same values, so only the mode flags are raised again.
    const bool best = BestQualitySetting();
    // computed_ is needed because the constructor already stored the item in item_, so the first
    // Update would otherwise match and return with every property at its default. A change of the
    // quality setting alone also forces a full recompute.
    if (computed_ && best == computedBest_ && item == item_) {
        Q_EMIT IsVideoChanged();
        Q_EMIT IsAudioChanged();
        return;
    }
    computed_ = true;
    computedBest_ = best;
    item_ = item;
    const RowValues v = ValuesOf(item, best);

    Set(this, title_, v.Title, &RowViewModel::TitleChanged);
    // Compares the optional address, not the derived QUrl, so a change between no address and an
    // empty one still signals.
    if (v.Thumbnail != thumbnailAddress_) {
        thumbnailAddress_ = v.Thumbnail;
        thumbnail_ = v.Thumbnail.value_or(QUrl());
        Q_EMIT ThumbnailChanged();
    }
    Set(this, showSpinner_, v.ShowSpinner, &RowViewModel::ShowSpinnerChanged);
    Set(this, placeholderGlyph_, v.PlaceholderGlyph, &RowViewModel::PlaceholderGlyphChanged);

    Set(this, statusText_, v.Status, &RowViewModel::StatusTextChanged);
    // Each show flag follows its text, so a state that leaves a text empty hides that line.
    Set(this, showStatus_, !v.Status.isEmpty(), &RowViewModel::ShowStatusChanged);
    Set(this, errorText_, v.Error, &RowViewModel::ErrorTextChanged);
    Set(this, showError_, !v.Error.isEmpty(), &RowViewModel::ShowErrorChanged);
    Set(this, warningText_, v.Warning, &RowViewModel::WarningTextChanged);
    Set(this, showWarning_, !v.Warning.isEmpty(), &RowViewModel::ShowWarningChanged);

    Set(this, showCheck_, v.Check, &RowViewModel::ShowCheckChanged);
    Set(this, showProgress_, v.Bar, &RowViewModel::ShowProgressChanged);
    Set(this, progressIndeterminate_, v.Indeterminate, &RowViewModel::ProgressIndeterminateChanged);
    Set(this, progressValue_, v.Value, &RowViewModel::ProgressValueChanged);

    Set(this, showPlaylistOffer_, v.ShowPlaylistOffer, &RowViewModel::ShowPlaylistOfferChanged);
    Set(this, playlistText_, v.PlaylistText, &RowViewModel::PlaylistTextChanged);
    Set(this, addAllText_, v.AddAllText, &RowViewModel::AddAllTextChanged);
    Set(this, showModeToggle_, v.ShowModeToggle, &RowViewModel::ShowModeToggleChanged);

    // Raised on every update, so a toggle flipped by a click without a change
    // of mode is set back.
    Set(this, isVideo_, v.IsVideo, &RowViewModel::IsVideoChanged);
    // When the value changed, Set has already emitted, so the signal is raised twice; otherwise
    // once.
    Q_EMIT IsVideoChanged();
    Set(this, isAudio_, v.IsAudio, &RowViewModel::IsAudioChanged);
    Q_EMIT IsAudioChanged();

    Set(this, showDownload_, v.ShowDownload, &RowViewModel::ShowDownloadChanged);
    Set(this, showAddAllButton_, v.ShowAddAllButton, &RowViewModel::ShowAddAllButtonChanged);
    Set(this, showDownloadAgain_, v.ShowDownloadAgain, &RowViewModel::ShowDownloadAgainChanged);
    Set(this, showInFolder_, v.ShowInFolder, &RowViewModel::ShowInFolderChanged);
    Set(this, showRetry_, v.ShowRetry, &RowViewModel::ShowRetryChanged);
    Set(this, showRemove_, v.ShowRemove, &RowViewModel::ShowRemoveChanged);
    Set(this, showCancel_, v.ShowCancel, &RowViewModel::ShowCancelChanged);
}

// Uses the current setting directly and touches none of the cached state.
QString RowViewModel::Facts(const Vantrel::QueueItem& item) const { return FactsOf(item, BestQualitySetting()); }

// Without an owner the setting counts as off, so video sizes use VideoBytes.
bool RowViewModel::BestQualitySetting() const { return owner_ && owner_->Settings().BestQuality; }

void RowViewModel::AddAll() {
    // With no owner, this and the other queue commands do nothing.
    if (owner_) owner_->Queue().AddAllFromPlaylist(id_);
}

void RowViewModel::DownloadAgain() {
    if (owner_) owner_->Queue().DownloadAgain(id_);
}

void RowViewModel::Retry() {
    if (owner_) owner_->Queue().Retry(id_);
}

void RowViewModel::Remove() {
    if (owner_) owner_->Queue().Remove(id_);
}

void RowViewModel::Cancel() {
    if (owner_) owner_->Queue().Cancel(id_);
}

void RowViewModel::Choose(Vantrel::Mode mode) {
    // QML may hand in any number.
    if (mode != Vantrel::Mode::Video && mode != Vantrel::Mode::Audio) return;
    if (owner_) {
        // The queue's current copy is looked up by id so the row shows the new mode at once.
        // Update always runs, so the mode signals reset the toggle even when SetMode changed
        // nothing.
        owner_->SetMode(mode, item_);
        for (const Vantrel::QueueItem& current : owner_->Queue().Items()) {
            if (current.Id == id_) {
                Update(current);
                return;
            }
        }
    }
    // Reached with no owner or when the id is no longer in the queue; Update still re-raises the
    // mode signals.
    Update(item_);
}

void RowViewModel::Download() {
    if (owner_) owner_->Download(item_);
}

void RowViewModel::Open() {
    // Without an owner, AppModel::ShellFailure() is passed in place of the owner's ShellRequest().
    AppModel::Open(item_, owner_ ? owner_->ShellRequest() : AppModel::ShellFailure());
}

void RowViewModel::RevealInFolder() {
    AppModel::ShowInFolder(item_, owner_ ? owner_->ShellRequest() : AppModel::ShellFailure());
}

}  // namespace Tarvio
