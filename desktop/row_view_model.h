/*
 * Declares the QML-facing row object. Its read-only properties each mirror one private field that
 * only Update writes, and its invokable commands go through a possibly null AppModel. QML cannot
 * create it; it gets rows from the list that makes them.
 */
#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include "download/queue_item.h"

namespace Tarvio {

// Only a pointer to AppModel is held here, so a forward declaration is enough.
class AppModel;

// What one row of the download list shows, made from the newest queue item.
// Only Update changes the properties, and it raises a property's signal only
// when its value changed; IsVideo and IsAudio are raised on every Update so
// that a toggle the user flipped without changing the mode flips back.
class RowViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the row list")

    Q_PROPERTY(QString Title READ Title NOTIFY TitleChanged)
    Q_PROPERTY(QUrl Thumbnail READ Thumbnail NOTIFY ThumbnailChanged)
    Q_PROPERTY(QString PlaceholderGlyph READ PlaceholderGlyph NOTIFY PlaceholderGlyphChanged)
    Q_PROPERTY(bool ShowSpinner READ ShowSpinner NOTIFY ShowSpinnerChanged)
    Q_PROPERTY(QString StatusText READ StatusText NOTIFY StatusTextChanged)
    Q_PROPERTY(bool ShowStatus READ ShowStatus NOTIFY ShowStatusChanged)
    Q_PROPERTY(QString ErrorText READ ErrorText NOTIFY ErrorTextChanged)
    Q_PROPERTY(bool ShowError READ ShowError NOTIFY ShowErrorChanged)
    Q_PROPERTY(QString WarningText READ WarningText NOTIFY WarningTextChanged)
    Q_PROPERTY(bool ShowWarning READ ShowWarning NOTIFY ShowWarningChanged)
    Q_PROPERTY(bool ShowCheck READ ShowCheck NOTIFY ShowCheckChanged)
    Q_PROPERTY(bool ShowProgress READ ShowProgress NOTIFY ShowProgressChanged)
    Q_PROPERTY(double ProgressValue READ ProgressValue NOTIFY ProgressValueChanged)
    Q_PROPERTY(bool ProgressIndeterminate READ ProgressIndeterminate NOTIFY ProgressIndeterminateChanged)
    Q_PROPERTY(QString PlaylistText READ PlaylistText NOTIFY PlaylistTextChanged)
    Q_PROPERTY(QString AddAllText READ AddAllText NOTIFY AddAllTextChanged)
    Q_PROPERTY(bool ShowPlaylistOffer READ ShowPlaylistOffer NOTIFY ShowPlaylistOfferChanged)
    Q_PROPERTY(bool ShowModeToggle READ ShowModeToggle NOTIFY ShowModeToggleChanged)
    Q_PROPERTY(bool IsVideo READ IsVideo NOTIFY IsVideoChanged)
    Q_PROPERTY(bool IsAudio READ IsAudio NOTIFY IsAudioChanged)
    Q_PROPERTY(bool ShowDownload READ ShowDownload NOTIFY ShowDownloadChanged)
    Q_PROPERTY(bool ShowAddAllButton READ ShowAddAllButton NOTIFY ShowAddAllButtonChanged)
    Q_PROPERTY(bool ShowDownloadAgain READ ShowDownloadAgain NOTIFY ShowDownloadAgainChanged)
    Q_PROPERTY(bool ShowInFolder READ ShowInFolder NOTIFY ShowInFolderChanged)
    Q_PROPERTY(bool ShowRetry READ ShowRetry NOTIFY ShowRetryChanged)
    Q_PROPERTY(bool ShowRemove READ ShowRemove NOTIFY ShowRemoveChanged)
    Q_PROPERTY(bool ShowCancel READ ShowCancel NOTIFY ShowCancelChanged)

public:
    // owner may be null; then the commands do nothing, Open and RevealInFolder get the shell
    // failure value, and the quality setting counts as off.
    RowViewModel(AppModel* owner, const Vantrel::QueueItem& item, QObject* parent = nullptr);

    // Fixed from the first item; Update never changes it, and the row list finds rows by this
    // value.
    QUuid Id() const { return id_; }
    // The item most recently stored by the constructor or Update, which the item-based commands
    // use.
    const Vantrel::QueueItem& Item() const { return item_; }

    // Recomputes every property from the item.
    void Update(const Vantrel::QueueItem& item);
    // The size and duration line: "12.3 MB · 3:45", "A list of 25" or "Ready".
    QString Facts(const Vantrel::QueueItem& item) const;

    // The commands go to the queue; the queue's change brings the row up to date.
    Q_INVOKABLE void AddAll();
    Q_INVOKABLE void DownloadAgain();
    Q_INVOKABLE void Retry();
    Q_INVOKABLE void Remove();
    Q_INVOKABLE void Cancel();
    // Values other than Video and Audio are ignored without an update.
    Q_INVOKABLE void Choose(Vantrel::Mode mode);
    // Sends the stored item, not a fresh copy from the queue.
    Q_INVOKABLE void Download();
    Q_INVOKABLE void Open();
    // Named apart from the ShowInFolder property: QML cannot tell a property
    // from a method of the same name.
    Q_INVOKABLE void RevealInFolder();

    QString Title() const { return title_; }
    // An empty QUrl when the item has no thumbnail address.
    QUrl Thumbnail() const { return thumbnail_; }
    QString PlaceholderGlyph() const { return placeholderGlyph_; }
    bool ShowSpinner() const { return showSpinner_; }
    QString StatusText() const { return statusText_; }
    // True exactly when StatusText is non-empty; ShowError and ShowWarning follow their texts the
    // same way.
    bool ShowStatus() const { return showStatus_; }
    QString ErrorText() const { return errorText_; }
    bool ShowError() const { return showError_; }
    QString WarningText() const { return warningText_; }
    bool ShowWarning() const { return showWarning_; }
    bool ShowCheck() const { return showCheck_; }
    bool ShowProgress() const { return showProgress_; }
    // On a 0 to 100 scale, taken from the download fraction; 0 while the bar is indeterminate.
    double ProgressValue() const { return progressValue_; }
    bool ProgressIndeterminate() const { return progressIndeterminate_; }
    QString PlaylistText() const { return playlistText_; }
    QString AddAllText() const { return addAllText_; }
    bool ShowPlaylistOffer() const { return showPlaylistOffer_; }
    bool ShowModeToggle() const { return showModeToggle_; }
    bool IsVideo() const { return isVideo_; }
    bool IsAudio() const { return isAudio_; }
    bool ShowDownload() const { return showDownload_; }
    bool ShowAddAllButton() const { return showAddAllButton_; }
    bool ShowDownloadAgain() const { return showDownloadAgain_; }
    bool ShowInFolder() const { return showInFolder_; }
    bool ShowRetry() const { return showRetry_; }
    bool ShowRemove() const { return showRemove_; }
    bool ShowCancel() const { return showCancel_; }

Q_SIGNALS:
    void TitleChanged();
    void ThumbnailChanged();
    void PlaceholderGlyphChanged();
    void ShowSpinnerChanged();
    void StatusTextChanged();
    void ShowStatusChanged();
    void ErrorTextChanged();
    void ShowErrorChanged();
    void WarningTextChanged();
    void ShowWarningChanged();
    void ShowCheckChanged();
    void ShowProgressChanged();
    void ProgressValueChanged();
    void ProgressIndeterminateChanged();
    void PlaylistTextChanged();
    void AddAllTextChanged();
    void ShowPlaylistOfferChanged();
    void ShowModeToggleChanged();
    // May fire twice in one Update when the value changed, once from the change and once
    // unconditionally.
    void IsVideoChanged();
    void IsAudioChanged();
    void ShowDownloadChanged();
    void ShowAddAllButtonChanged();
    void ShowDownloadAgainChanged();
    void ShowInFolderChanged();
    void ShowRetryChanged();
    void ShowRemoveChanged();
    void ShowCancelChanged();

private:
    // The owner's BestQuality setting, or false with no owner.
    bool BestQualitySetting() const;

    // Not owned by the row and may be null; every use checks it first.
    AppModel* owner_;
    QUuid id_;
    Vantrel::QueueItem item_;
    // The address the current Thumbnail was made from.
    std::optional<QUrl> thumbnailAddress_;
    // Whether the properties were made from item_, and under which quality setting.
    bool computed_ = false;
    // The setting the current values were made under; a change of it alone forces a recompute.
    bool computedBest_ = false;

    // The summary's title, or the item's Url when there is no summary or its title is null.
    QString title_;
    QUrl thumbnail_;
    QString placeholderGlyph_;
    bool showSpinner_ = false;
    QString statusText_;
    bool showStatus_ = false;
    QString errorText_;
    bool showError_ = false;
    QString warningText_;
    bool showWarning_ = false;
    bool showCheck_ = false;
    bool showProgress_ = false;
    double progressValue_ = 0;
    bool progressIndeterminate_ = false;
    QString playlistText_;
    QString addAllText_;
    bool showPlaylistOffer_ = false;
    bool showModeToggle_ = false;
    // Both flags are false for a mode that is neither Video nor Audio.
    bool isVideo_ = false;
    bool isAudio_ = false;
    bool showDownload_ = false;
    bool showAddAllButton_ = false;
    bool showDownloadAgain_ = false;
    bool showInFolder_ = false;
    bool showRetry_ = false;
    bool showRemove_ = false;
    // Always the opposite of showRemove_, since both come from the same Ready and finished test.
    bool showCancel_ = false;
};

}  // namespace Tarvio
