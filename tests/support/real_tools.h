#pragma once

#include <optional>

#include <QProcess>
#include <QString>

namespace Vantrel {
class ToolManager;
}

namespace Vantrel::Testing {

// The current yt-dlp and deno that scripts/setup unpacks into the build's deps folder, for
// the end-to-end tests that drive the real tools.

// Why they cannot run here, or nothing when they can.
std::optional<QString> RealToolsMissing();

struct RealTools {
    QString YtDlpVersion;
    QString YtDlp;
    QString DenoVersion;
    QString Deno;
};

// Lays yt-dlp and deno out under the manager's root as tool set-up would have installed
// them, and records both versions (checked just now) in its state file. yt-dlp is a
// wrapper that runs the unpacked package with Debian's Python; the engine clears PYTHON*
// variables, so the wrapper sets its own path. An unreadable version fails the test.
RealTools InstallRealTools(const ToolManager& tools);

// tests/fixtures/e2e/media_site.py: makes the media, then serves it on 127.0.0.1 until its
// standard input closes.
class MediaSite {
public:
    explicit MediaSite(const QString& folder);
    ~MediaSite();
    MediaSite(const MediaSite&) = delete;
    MediaSite& operator=(const MediaSite&) = delete;

    bool Started() const { return port_ > 0; }
    QString Error() const { return error_; }
    qint64 Pid() const { return process_.processId(); }
    QString Url(const QString& path) const;

private:
    QProcess process_;
    QString error_;
    int port_ = 0;
};

}  // namespace Vantrel::Testing
