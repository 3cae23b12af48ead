#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QUuid>

#include "core/family.h"
#include "core/mode.h"
#include "download/records.h"

// The queue's items and their states as plain values, for whoever shows them.

namespace Vantrel {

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

// One link of the queue: what the user added, what its lookup found and where it stands.
struct QueueItem {
    QUuid Id;
    QString Url;
    Vantrel::Mode Mode = Vantrel::Mode::Video;
    std::optional<MediaSummary> Summary;
    Vantrel::ItemState State;
    std::optional<JobRequest> Request;
    bool IsFromPlaylist = false;
    std::optional<QString> PlaylistTitle;
    bool AlreadySaved = false;

    std::optional<QString> Title() const;
    // The links under which the history knows the item: its link, then its canonical link
    // when that differs.
    QList<QString> Keys() const;
    bool IsPlaylistOnly() const { return Summary && Summary->IsPlaylistOnly; }

    bool operator==(const QueueItem&) const = default;
};

// Counts of the queue's items, playlist-only items left out.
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

}  // namespace Vantrel
