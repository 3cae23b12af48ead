#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include <QCoroTask>
#include <QList>
#include <QString>

#include "download/records.h"

namespace Vantrel {

class ToolManager;

// Looks links up with yt-dlp: the JSON description (kept in a lookup file for
// the download), the expected sizes read from that file, and whether the link
// belongs to a list; also lists a playlist's entries.
//
// Keeps no mutable state: several lookups and listings may run at once. Every
// failure ends in RunException. The tool manager must outlive the lookup.
class MediaLookup {
public:
    // root: the data root; none means Engine::DataFolder().
    explicit MediaLookup(ToolManager& tools, std::optional<QString> root = std::nullopt);

    // The returned summary's InfoFile belongs to the caller.
    QCoro::Task<MediaSummary> LookUpAsync(QString url, std::stop_token token) const;
    // At most limit entries.
    QCoro::Task<PlaylistListing> ListPlaylistAsync(QString url, int limit, std::stop_token token) const;

    // The "--print" templates of the size probes and the listing.
    static const QString SizeTemplate;
    static const QString ListingTemplate;

    // What one size probe found: its expected size and the fields of its
    // size line, or nothing and no fields.
    struct SizeProbe {
        std::optional<std::int64_t> Bytes;
        QList<QString> Parts;
        bool operator==(const SizeProbe&) const = default;
    };

    // A size line cut into its 8 fields; any other line gives an empty probe.
    static SizeProbe ReadSizeLine(const QString& line);
    // The listing from a run's marker lines; listUnavailable counts only
    // when no line named a list of at least 2 entries.
    static PlaylistListing ReadListing(const QList<QString>& markerLines, bool listUnavailable);
    // The summary of a single item from its three size probes and the
    // playlist probe's listing.
    static MediaSummary Summarize(const QString& url, const QString& infoFile,
                                  const std::optional<QString>& canonicalUrl,
                                  const std::optional<PlaylistListing>& probe, const SizeProbe& video,
                                  const SizeProbe& bestVideo, const SizeProbe& audio);

private:
    // The one-entry listing, or none when it fails in any way a run can fail.
    QCoro::Task<std::optional<PlaylistListing>> TryListing(QString url, std::stop_token token) const;

    ToolManager& tools_;
    QString root_;
};

}  // namespace Vantrel
