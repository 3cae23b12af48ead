#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <QList>
#include <QString>
#include <QStringView>

#include "download/records.h"

namespace Vantrel {

// Reads the output lines of one yt-dlp download run: marker lines become run
// events, the file line gives the finished file, "ERROR:" lines are kept for
// the failure classification.
//
// Not safe for concurrent use on its own: the lines of both streams arrive on
// different threads, so the owner serialises every call and every read with
// one lock (EngineRunner does).
class OutputParser {
public:
    OutputParser() = default;

    // Feeds one line of either stream; returns the event to report, if any.
    std::optional<RunEvent> Consume(const QString& line);

    // The last file line's path, absent until one decoded.
    const std::optional<QString>& FilePath() const { return filePath_; }
    // Every line that began with "ERROR:", whole, in arrival order.
    const QList<QString>& ErrorLines() const { return errorLines_; }
    // The expected size from the last info line.
    std::optional<std::int64_t> ExpectedBytes() const { return expectedBytes_; }

    // "NA" or unreadable text gives absent.
    static std::optional<double> Number(QStringView text);
    static std::optional<std::int64_t> Integer(QStringView text);
    // The four size fields of a marker line, exactly as cut from it.
    static std::optional<std::int64_t> ExpectedBytes(QStringView requestedSizes, QStringView requestedApprox,
                                                     QStringView size, QStringView sizeApprox);

private:
    std::optional<RunEvent> ParseProgress(QStringView line);
    std::optional<RunEvent> ParseInfo(QStringView line);

    // A run has one or two formats (video and audio), so a flat list beats a hash.
    using ByteMap = QList<std::pair<QString, std::int64_t>>;
    static void Set(ByteMap& map, QStringView key, std::int64_t value);

    std::optional<QString> filePath_;
    QList<QString> errorLines_;
    ByteMap downloaded_;
    ByteMap totals_;
    bool processingSent_ = false;
    std::optional<std::int64_t> expectedBytes_;
};

}  // namespace Vantrel
