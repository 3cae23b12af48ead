#pragma once

#include <optional>
#include <stop_token>

#include <QCoroTask>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "core/operation.h"
#include "tools/fetcher.h"
#include "tools/tool_error.h"

namespace Vantrel {

// One archive (or bare file) of a release.
struct ToolArtifact {
    QUrl Url;
    // The checksum file that lists this download, read with Checksums::Parse.
    std::optional<QUrl> ChecksumsUrl;
    // The name in that file, and the download's name in messages.
    QString ChecksumEntry;
    // The expected SHA-256 when it is known without a checksum file.
    std::optional<QString> Sha256;
    // Stored as it is, under this path in the version folder, not unpacked.
    std::optional<QString> KeepZipAs;
    // No checksum is published: verified another way before use.
    bool Unchecked = false;
    // For an unchecked source archive: the git tree of its tag, which every
    // file that is kept must match.
    std::optional<QUrl> TreeUrl;

    bool operator==(const ToolArtifact&) const = default;
};

struct ToolRelease {
    // What the installed tool must report, and the name of its version folder.
    QString Version;
    // In the order they are installed.
    QList<ToolArtifact> Artifacts;

    bool operator==(const ToolRelease&) const = default;
};

// What the installer hands a tool's preparation step.
struct ToolInstall {
    QString Directory;
    QString Version;
    QString Deno;
    QString Root;
    QString Scratch;

    bool operator==(const ToolInstall&) const = default;
};

// The addresses release discovery asks. Hosts may carry a port ("host:port").
// The program always uses Fixed(); tests hand a catalogue a local server's.
struct ToolHosts {
    QString GitHubHost;
    QString GitHubApiHost;
    QString FfmpegRepository;
    QString PoTokensRepository;

    bool operator==(const ToolHosts&) const = default;

    static const ToolHosts& Fixed();
};

// One outside tool: what makes it up, how to find, check and recognise it.
// Operations compare by identity.
class ToolSource {
public:
    using LatestOperation = Operation<QCoro::Task<ToolRelease>(IFetcher&, std::stop_token)>;
    using VersionCheck = Operation<bool(const QString& output, const QString& version)>;
    using PrepareOperation = Operation<QCoro::Task<>(ToolInstall, std::stop_token)>;

    // The key: folder under "tools", key in the state file and in reports.
    QString Id;
    QString DisplayName;
    // Relative to the version folder; all must exist, the first is run.
    QStringList Executables;
    QStringList VersionArguments;
    std::optional<QString> SignedBy;
    LatestOperation Latest;
    // Whether a trial run's whole standard output shows the version.
    VersionCheck ReportsVersion;
    bool KeepOnlyExecutables = false;
    bool Optional = false;
    // Replaces the trial run when set.
    PrepareOperation Prepare;

    bool operator==(const ToolSource&) const = default;

    // The operating system runs on Arm64; read once, on first use.
    static bool IsArm64();

    // The four entries of the program's catalogue.
    static const ToolSource& YtDlp();
    static const ToolSource& Ffmpeg();
    static const ToolSource& Deno();
    static const ToolSource& PoTokens();

    static const QString& GitHubHost();
    static const QString& GitHubApiHost();
    static const QString& FfmpegRepository();
    static const QString& PoTokensRepository();

    // Applied to the whole tag.
    static const QRegularExpression& YtDlpTag();
    static const QRegularExpression& FfmpegTag();
    static const QRegularExpression& DenoTag();
    static const QRegularExpression& PoTokensTag();

    // The tag of the repository's latest release, from where its
    // latest-release page redirects.
    static QCoro::Task<QString> GitHubLatestTag(QString repository, IFetcher& fetcher, std::stop_token token);

    // The SHA-256 that GitHub's release record gives for one asset.
    static QCoro::Task<QString> GitHubAssetDigest(QString repository, QString tag, QString asset,
                                                  IFetcher& fetcher, std::stop_token token);

    // An UnexpectedRelease failure, for the caller to throw.
    static ToolException Unexpected(const QString& what);
};

// The four entries for one set of hosts and one processor. Immutable.
class ToolCatalogue {
public:
    explicit ToolCatalogue(ToolHosts hosts = ToolHosts::Fixed(), bool arm64 = ToolSource::IsArm64());

    // The program's own catalogue, made on first use.
    static const ToolCatalogue& Fixed();

    const ToolHosts& Hosts() const { return hosts_; }
    // yt-dlp, ffmpeg, deno, bgutil: the tool manager's order.
    QList<ToolSource> Sources() const;

    QCoro::Task<QString> GitHubLatestTag(QString repository, IFetcher& fetcher, std::stop_token token) const;
    QCoro::Task<QString> GitHubAssetDigest(QString repository, QString tag, QString asset, IFetcher& fetcher,
                                           std::stop_token token) const;

private:
    ToolHosts hosts_;

public:
    const ToolSource YtDlp;
    const ToolSource Ffmpeg;
    const ToolSource Deno;
    const ToolSource PoTokens;
};

}  // namespace Vantrel
