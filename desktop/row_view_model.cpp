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
    if (slash <= 0) return {};
    const QString folder = file.left(slash);
    return folder.mid(folder.lastIndexOf(u'/') + 1);
}

// What the state alone decides.
struct StateTexts {
    QString Status;
    QString Error;
    QString Warning;
    bool Check = false;
    bool Bar = false;
    bool Indeterminate = false;
    double Value = 0;
    bool ListOffer = false;
};

}  // namespace

RowViewModel::RowViewModel(AppModel* owner, const Vantrel::QueueItem& item, QObject* parent)
    : QObject(parent), owner_(owner), id_(item.Id), item_(item) {}

void RowViewModel::Update(const Vantrel::QueueItem& item) {
    // Most rows are unchanged by a queue change; the same record under the same
    // setting gives the same values, so only the mode flags are raised again.
    const bool best = BestQualitySetting();
    if (computed_ && best == computedBest_ && item == item_) {
        Q_EMIT IsVideoChanged();
        Q_EMIT IsAudioChanged();
        return;
    }
    computed_ = true;
    computedBest_ = best;
    item_ = item;
    const std::optional<Vantrel::MediaSummary>& s = item.Summary;
    const bool po = s && s->IsPlaylistOnly;
    const std::optional<Vantrel::PlaylistInfo> list = s ? s->Playlist : std::nullopt;
    const Vantrel::ItemState& state = item.State;

    StateTexts t;
    if (state.Is<Kinds::LookingUp>()) {
        t.Status = QStringLiteral("Looking up…");
    } else if (state.Is<Kinds::Ready>()) {
        t.Status = Facts(item);
        if (s && s->PlaylistUnavailable) t.Warning = PrivateListNote;
        t.ListOffer = true;
    } else if (state.Is<Kinds::AddingPlaylist>()) {
        t.Status = QStringLiteral("Adding the list…");
    } else if (state.Is<Kinds::Waiting>()) {
        t.Status = QStringLiteral("Waiting…");
    } else if (const auto* held = state.As<Kinds::Held>()) {
        t.Warning = held->Reason;
    } else if (state.Is<Kinds::Starting>()) {
        t.Status = QStringLiteral("Starting…");
    } else if (const auto* downloading = state.As<Kinds::Downloading>()) {
        t.Status = Formatting::Progress(downloading->Progress);
        t.Bar = true;
        t.Indeterminate = !downloading->Progress.Fraction.has_value();
        t.Value = downloading->Progress.Fraction.value_or(0) * 100;
    } else if (state.Is<Kinds::Processing>()) {
        t.Status = QStringLiteral("Finishing up…");
        t.Bar = true;
        t.Indeterminate = true;
    } else if (const auto* done = state.As<Kinds::Done>()) {
        t.Status = (item.AlreadySaved ? QStringLiteral("Already saved to ") : QStringLiteral("Saved to ")) +
                   FolderName(done->File) + QStringLiteral(" · ") + Facts(item);
        t.Warning = done->Warning.value_or(QString());
        t.Check = true;
        t.ListOffer = item.AlreadySaved;
    } else if (const auto* failed = state.As<Kinds::Failed>()) {
        t.Error = failed->Message;
    } else if (state.Is<Kinds::Cancelled>()) {
        t.Status = QStringLiteral("Cancelled");
    }

    const bool ready = state.Is<Kinds::Ready>();
    const bool finished = state.IsFinished();

    // A missing title is a null text; an empty one stays empty.
    Set(this, title_, s && !s->Title.isNull() ? s->Title : item.Url, &RowViewModel::TitleChanged);

    const std::optional<QUrl> address = s ? s->Thumbnail : std::nullopt;
    if (address != thumbnailAddress_) {
        thumbnailAddress_ = address;
        thumbnail_ = address.value_or(QUrl());
        Q_EMIT ThumbnailChanged();
    }

    Set(this, showSpinner_, state.Is<Kinds::LookingUp>() || state.Is<Kinds::AddingPlaylist>(),
        &RowViewModel::ShowSpinnerChanged);
    const QString glyph = po ? Icons::Playlist() : item.Mode == Vantrel::Mode::Audio ? Icons::Audio() : Icons::Video();
    Set(this, placeholderGlyph_, glyph, &RowViewModel::PlaceholderGlyphChanged);

    Set(this, statusText_, t.Status, &RowViewModel::StatusTextChanged);
    Set(this, showStatus_, !t.Status.isEmpty(), &RowViewModel::ShowStatusChanged);
    Set(this, errorText_, t.Error, &RowViewModel::ErrorTextChanged);
    Set(this, showError_, !t.Error.isEmpty(), &RowViewModel::ShowErrorChanged);
    Set(this, warningText_, t.Warning, &RowViewModel::WarningTextChanged);
    Set(this, showWarning_, !t.Warning.isEmpty(), &RowViewModel::ShowWarningChanged);

    Set(this, showCheck_, t.Check, &RowViewModel::ShowCheckChanged);
    Set(this, showProgress_, t.Bar, &RowViewModel::ShowProgressChanged);
    Set(this, progressIndeterminate_, t.Indeterminate, &RowViewModel::ProgressIndeterminateChanged);
    Set(this, progressValue_, t.Value, &RowViewModel::ProgressValueChanged);

    Set(this, showPlaylistOffer_, t.ListOffer && list.has_value() && !po, &RowViewModel::ShowPlaylistOfferChanged);
    Set(this, playlistText_, list ? QStringLiteral("From “") + list->Title + QStringLiteral("”") : QString(),
        &RowViewModel::PlaylistTextChanged);
    Set(this, addAllText_, list ? QStringLiteral("Add All ") + Formatting::Count(list->Count) : QString(),
        &RowViewModel::AddAllTextChanged);
    Set(this, showModeToggle_, ready || item.AlreadySaved, &RowViewModel::ShowModeToggleChanged);

    // Raised on every update, so a toggle flipped by a click without a change
    // of mode is set back.
    Set(this, isVideo_, item.Mode == Vantrel::Mode::Video, &RowViewModel::IsVideoChanged);
    Q_EMIT IsVideoChanged();
    Set(this, isAudio_, item.Mode == Vantrel::Mode::Audio, &RowViewModel::IsAudioChanged);
    Q_EMIT IsAudioChanged();

    Set(this, showDownload_, ready && !po, &RowViewModel::ShowDownloadChanged);
    Set(this, showAddAllButton_, ready && po, &RowViewModel::ShowAddAllButtonChanged);
    Set(this, showDownloadAgain_, item.AlreadySaved, &RowViewModel::ShowDownloadAgainChanged);
    Set(this, showInFolder_, state.Is<Kinds::Done>(), &RowViewModel::ShowInFolderChanged);
    Set(this, showRetry_, state.Is<Kinds::Failed>() || state.Is<Kinds::Cancelled>(), &RowViewModel::ShowRetryChanged);
    Set(this, showRemove_, ready || finished, &RowViewModel::ShowRemoveChanged);
    Set(this, showCancel_, !ready && !finished, &RowViewModel::ShowCancelChanged);
}

QString RowViewModel::Facts(const Vantrel::QueueItem& item) const {
    const std::optional<Vantrel::MediaSummary>& s = item.Summary;
    if (s && s->IsPlaylistOnly && s->Playlist) return QStringLiteral("A list of ") + Formatting::Count(s->Playlist->Count);

    QStringList parts;
    if (s) {
        std::optional<std::int64_t> size;
        if (item.Mode == Vantrel::Mode::Audio) {
            size = s->AudioBytes;
        } else {
            const bool best = item.Request ? item.Request->BestQuality : BestQualitySetting();
            size = best ? s->BestQualityVideoBytes : s->VideoBytes;
        }
        if (size) parts.append(Formatting::Bytes(*size));
        if (s->Duration) parts.append(Formatting::Duration(*s->Duration));
        parts.removeAll(QString());  // a size or length out of range has no text
    }
    return parts.isEmpty() ? QStringLiteral("Ready") : parts.join(QStringLiteral(" · "));
}

bool RowViewModel::BestQualitySetting() const { return owner_ && owner_->Settings().BestQuality; }

void RowViewModel::AddAll() {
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
        owner_->SetMode(mode, item_);
        for (const Vantrel::QueueItem& current : owner_->Queue().Items()) {
            if (current.Id == id_) {
                Update(current);
                return;
            }
        }
    }
    Update(item_);
}

void RowViewModel::Download() {
    if (owner_) owner_->Download(item_);
}

void RowViewModel::Open() {
    AppModel::Open(item_, owner_ ? owner_->ShellRequest() : AppModel::ShellFailure());
}

void RowViewModel::RevealInFolder() {
    AppModel::ShowInFolder(item_, owner_ ? owner_->ShellRequest() : AppModel::ShellFailure());
}

}  // namespace Tarvio
