/*
 * Plain value types passed between lookups, the queue, download jobs and yt-dlp runs, each
 * compared field by field through a defaulted ==. RunEvent and JobEvent gather their kinds'
 * structs through Family.
 */
#pragma once

#include <cstdint>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

#include "core/family.h"
#include "core/mode.h"

namespace Vantrel {

// The list a link belongs to (or is); only lists of at least 2 entries are kept.
struct PlaylistInfo {
    QString Title;
    int Count = 0;

    bool operator==(const PlaylistInfo&) const = default;
};

// What a lookup found.
struct MediaSummary {
    QString Title;
    std::optional<double> Duration;
    std::optional<QUrl> Thumbnail;
    // Expected sizes from the three size probes; absent when a probe found no size.
    std::optional<std::int64_t> VideoBytes;
    std::optional<std::int64_t> BestQualityVideoBytes;
    std::optional<std::int64_t> AudioBytes;
    // The lookup file with yt-dlp's JSON description; the caller of LookUpAsync owns it.
    std::optional<QString> InfoFile;
    std::optional<PlaylistInfo> Playlist;
    // QueueSummary leaves items with this set out of its counts.
    bool IsPlaylistOnly = false;
    // QueueItem::Keys adds this as a second history key only when it differs from the item's link.
    std::optional<QString> CanonicalUrl;
    bool PlaylistUnavailable = false;

    bool operator==(const MediaSummary&) const = default;
};

struct PlaylistEntry {
    QString Url;
    QString Title;
    std::optional<double> Duration;
    std::optional<QUrl> Thumbnail;

    bool operator==(const PlaylistEntry&) const = default;
};

struct PlaylistListing {
    std::optional<PlaylistInfo> Info;
    QList<PlaylistEntry> Entries;
    // Set only when no marker line named a list of at least 2 entries.
    bool ListUnavailable = false;

    bool operator==(const PlaylistListing&) const = default;
};

// What the queue asks a download job to do.
struct JobRequest {
    QString Url;
    Vantrel::Mode Mode = Vantrel::Mode::Video;
    bool BestQuality = false;
    QString Destination;
    // Hands the lookup file on to the run, in the same way as RunRequest::InfoFile.
    std::optional<QString> InfoFile;

    bool operator==(const JobRequest&) const = default;
};

struct JobResult {
    QString File;
    QString Title;
    std::optional<QString> Warning;

    bool operator==(const JobResult&) const = default;
};

struct MediaInfo {
    QString Title;
    std::optional<double> Duration;
    // OutputParser takes this from the latest info line, and it may be absent.
    std::optional<std::int64_t> ExpectedBytes;

    bool operator==(const MediaInfo&) const = default;
};

struct DownloadProgress {
    // Left absent when there is no positive expected size; OutputParser::ParseProgress caps it at
    // 1.
    std::optional<double> Fraction;
    // The saturating sum of the downloaded bytes of every format in the run.
    std::int64_t DownloadedBytes = 0;
    // ParseProgress sets these two only for a positive speed, and the time left only when an
    // expected size is known too.
    std::optional<double> BytesPerSecond;
    std::optional<double> SecondsRemaining;

    bool operator==(const DownloadProgress&) const = default;
};

// What one yt-dlp run reports.
struct RunEventKinds {
    struct Info {
        MediaInfo Media;
        bool operator==(const Info&) const = default;
    };
    struct Progress {
        DownloadProgress Value;
        bool operator==(const Progress&) const = default;
    };
    // Post-processing has begun.
    struct Processing {
        bool operator==(const Processing&) const = default;
    };
};

class RunEvent
    : public Family<RunEventKinds, RunEventKinds::Info, RunEventKinds::Progress, RunEventKinds::Processing> {
public:
    using Family::Family;
};

// What a download job reports while it runs.
struct JobEventKinds {
    struct Engine {
        RunEvent Event;
        bool operator==(const Engine&) const = default;
    };
    struct UpdatingEngine {
        bool operator==(const UpdatingEngine&) const = default;
    };
    struct Retrying {
        // Defaults to 1, as a count of attempts.
        int Attempt = 1;
        bool operator==(const Retrying&) const = default;
    };
    struct Delivering {
        bool operator==(const Delivering&) const = default;
    };
};

class JobEvent : public Family<JobEventKinds, JobEventKinds::Engine, JobEventKinds::UpdatingEngine,
                               JobEventKinds::Retrying, JobEventKinds::Delivering> {
public:
    using Family::Family;
};

}  // namespace Vantrel
