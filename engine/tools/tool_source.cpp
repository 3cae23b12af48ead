/*
 * Builds the catalogue of the four outside tools for one set of hosts and one processor. Each Make
 * function fills a ToolSource with its executables, version arguments, a version check and a
 * Latest operation bound to those hosts. A Latest operation reads the newest tag from where the
 * repository's latest-release page redirects and checks it against the tool's tag pattern. It then
 * builds a ToolRelease whose artifacts carry download URLs and either a checksum file, a digest
 * from GitHub's release record, or a git tree to verify against. The static ToolSource and
 * ToolHosts accessors all read one process-wide catalogue and one set of hosts, each made on first
 * use by a function-local static.
 */
#include "tools/tool_source.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/architecture.h"
#include "tools/po_token_helper.h"

namespace Vantrel {

namespace {

// Release records nest far less; deeper documents are not ones.
constexpr int MaxJsonDepth = 64;

QRegularExpression TagPattern(const char* pattern) {
    // Unicode digits for \d, as the tag rules are written.
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

// hasMatch covers the whole tag only because every pattern passed here is anchored with ^ and $;
// an unanchored pattern would accept any tag that merely contains a match.
bool MatchesWhole(const QRegularExpression& pattern, const QString& tag) {
    return pattern.match(tag).hasMatch();
}

void CheckTag(const QString& name, const QRegularExpression& pattern, const QString& tag) {
    // Throws UnexpectedRelease naming the tool and the tag. For example, deno with tag "1.2.3"
    // fails because DenoTag requires a leading v.
    if (!MatchesWhole(pattern, tag)) throw ToolSource::Unexpected(name + " tag \"" + tag + "\"");
}

QUrl At(const QString& host, const QString& path) {
    // A host written as "host:port" becomes the URL's port, which is how tests point discovery at
    // a local server.
    return QUrl("https://" + host + path);
}

QUrl ReleaseDownload(const ToolHosts& hosts, const QString& repository, const QString& tag,
                     const QString& asset) {
    return At(hosts.GitHubHost, "/" + repository + "/releases/download/" + tag + "/" + asset);
}

// The last segment of a path as a URI parser splits it: a trailing slash
// stays with the segment ("/a/b/" gives "b/").
QString LastSegment(const QString& path) {
    // from is the index of the segment's last character, skipping one trailing slash. For "/a/b/"
    // the size is 5, so from is 3 ('b'); lastIndexOf('/', 3) is 2, and mid(3) gives "b/".
    const qsizetype from = path.endsWith('/') ? path.size() - 2 : path.size() - 1;
    // An empty path, or the single "/", gives from = -1 and is returned as it is.
    if (from < 0) return path;
    return path.mid(path.lastIndexOf('/', from) + 1);
}

// Measures bracket nesting without parsing, so deep input can be refused before the recursive
// parser sees it. Brackets inside strings are ignored, and a backslash keeps an escaped quote from
// ending the string; for example, {"a":[1,"]"]} gives 2.
int NestingDepth(const QByteArray& bytes) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Unbalanced input can drive depth below zero; only the deepest value counts, and the
            // parser then rejects the malformed document.
            --depth;
        }
    }
    return deepest;
}

// The digest of `asset` in a release record, or none when the record has
// none for it or is defective.
std::optional<QString> DigestIn(const QByteArray& record, const QString& asset) {
    using Json = nlohmann::json;
    if (NestingDepth(record) > MaxJsonDepth) return std::nullopt;
    // With exceptions off, malformed JSON yields a discarded value instead of throwing.
    const Json root = Json::parse(record.begin(), record.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto assets = root.find("assets");
    if (assets == root.end() || !assets->is_array()) return std::nullopt;
    for (const Json& element : *assets) {
        // A non-object element, or one without a name, makes the whole record defective. A null
        // name, or another asset's name, is skipped. A matching entry whose digest is missing or
        // null lets the search go on to later entries.
        if (!element.is_object()) return std::nullopt;
        const auto name = element.find("name");
        if (name == element.end()) return std::nullopt;
        if (name->is_null()) continue;
        if (!name->is_string()) return std::nullopt;
        if (QString::fromStdString(name->get<std::string>()) != asset) continue;
        const auto digest = element.find("digest");
        if (digest == element.end() || digest->is_null()) continue;
        if (!digest->is_string()) return std::nullopt;
        const QString text = QString::fromStdString(digest->get<std::string>());
        // "sha256:" is 7 characters, followed by 64 hex digits, for 71 in all; the hex is returned
        // in lower case. A digest of another form or length is passed over, and the loop goes on.
        if (text.size() == 71 && text.startsWith(QLatin1String("sha256:"))) return text.mid(7).toLower();
    }
    return std::nullopt;
}

QCoro::Task<QString> LatestTag(ToolHosts hosts, QString repository, IFetcher& fetcher,
                               std::stop_token token) {
    // The target is accepted only when it has the same host and port as the GitHub host and lies
    // under this repository's releases/tag/ path.
    const QUrl target = co_await fetcher.RedirectTargetAsync(
        At(hosts.GitHubHost, "/" + repository + "/releases/latest"), token);
    const QUrl home = At(hosts.GitHubHost, "/");
    // FullyEncoded keeps escapes such as %2F, so an encoded slash in a tag stays inside the last
    // segment until it is decoded after the split.
    const QString path = target.path(QUrl::FullyEncoded);
    // The same address may be written with or without the default port.
    if (target.host() == home.host() && target.port(443) == home.port(443) &&
        path.startsWith("/" + repository + "/releases/tag/"))
        co_return QUrl::fromPercentEncoding(LastSegment(path).toUtf8());
    // Any other target, such as a page on another host or a path outside this repository's tags,
    // fails the discovery.
    throw ToolSource::Unexpected("latest release of " + repository + " resolved to " + target.toString());
}

QCoro::Task<QString> AssetDigest(ToolHosts hosts, QString repository, QString tag, QString asset,
                                 IFetcher& fetcher, std::stop_token token) {
    // The tag is percent-encoded so characters such as '/' or '#' stay within its path segment;
    // the repository is inserted as it is.
    const QByteArray address = "https://" + hosts.GitHubApiHost.toUtf8() + "/repos/" + repository.toUtf8() +
                               "/releases/tags/" + QUrl::toPercentEncoding(tag);
    const QByteArray record = co_await fetcher.DataAsync(QUrl::fromEncoded(address), token);
    // Having no usable digest is an error, not an empty result, so a release with an unchecked
    // asset fails before anything is downloaded.
    if (auto digest = DigestIn(record, asset)) co_return *digest;
    throw ToolSource::Unexpected("no published checksum for " + asset + " in " + repository + " " + tag);
}

QCoro::Task<ToolRelease> YtDlpLatest(ToolHosts hosts, bool arm64, IFetcher& fetcher, std::stop_token token) {
    const QString repository = "yt-dlp/yt-dlp";
    const QString tag = co_await LatestTag(hosts, repository, fetcher, token);
    CheckTag("yt-dlp", ToolSource::YtDlpTag(), tag);
    // One zip per processor, checked against its entry in SHA2-256SUMS; the version is the tag
    // unchanged.
    const QString asset = arm64 ? "yt-dlp_linux_aarch64.zip" : "yt-dlp_linux.zip";
    ToolArtifact artifact;
    artifact.Url = ReleaseDownload(hosts, repository, tag, asset);
    artifact.ChecksumsUrl = ReleaseDownload(hosts, repository, tag, "SHA2-256SUMS");
    artifact.ChecksumEntry = asset;
    ToolRelease release;
    release.Version = tag;
    release.Artifacts.append(artifact);
    co_return release;
}

QCoro::Task<ToolRelease> FfmpegLatest(ToolHosts hosts, bool arm64, IFetcher& fetcher, std::stop_token token) {
    // The repository comes from the hosts, so a test catalogue can point it elsewhere.
    const QString repository = hosts.FfmpegRepository;
    const QString tag = co_await LatestTag(hosts, repository, fetcher, token);
    CheckTag("ffmpeg", ToolSource::FfmpegTag(), tag);
    ToolRelease release;
    release.Version = tag;
    // Two bare executables, each stored as it is; their digests come from the
    // release record, since the builder publishes no checksum file.
    const QStringList names = {"ffmpeg", "ffprobe"};
    for (const QString& name : names) {
        const QString asset = name + (arm64 ? "-linux-arm64" : "-linux-x64");
        ToolArtifact artifact;
        artifact.Url = ReleaseDownload(hosts, repository, tag, asset);
        artifact.ChecksumEntry = asset;
        // One release-record request per asset, made in turn. KeepZipAs stores each file under its
        // plain name, matching the Executables list.
        artifact.Sha256 = co_await AssetDigest(hosts, repository, tag, asset, fetcher, token);
        artifact.KeepZipAs = name;
        release.Artifacts.append(artifact);
    }
    co_return release;
}

QCoro::Task<ToolRelease> DenoLatest(ToolHosts hosts, bool arm64, IFetcher& fetcher, std::stop_token token) {
    const QString repository = "denoland/deno";
    const QString tag = co_await LatestTag(hosts, repository, fetcher, token);
    CheckTag("deno", ToolSource::DenoTag(), tag);
    const QString asset = QString("deno-") + (arm64 ? "aarch64" : "x86_64") + "-unknown-linux-gnu.zip";
    ToolArtifact artifact;
    artifact.Url = ReleaseDownload(hosts, repository, tag, asset);
    artifact.ChecksumsUrl = ReleaseDownload(hosts, repository, tag, asset + ".sha256sum");
    artifact.ChecksumEntry = asset;
    ToolRelease release;
    // Drops the leading v, which DenoTag guarantees: "v1.2.3" becomes "1.2.3", the form
    // DenoReports looks for after "deno ".
    release.Version = tag.mid(1);
    release.Artifacts.append(artifact);
    co_return release;
}

QCoro::Task<ToolRelease> PoTokensLatest(ToolHosts hosts, IFetcher& fetcher, std::stop_token token) {
    const QString repository = hosts.PoTokensRepository;
    // The asset name is the last path component of PluginArchive; with no '/', lastIndexOf gives
    // -1 and the whole string is used.
    const QString asset = PoTokenHelper::PluginArchive.mid(PoTokenHelper::PluginArchive.lastIndexOf('/') + 1);
    const QString tag = co_await LatestTag(hosts, repository, fetcher, token);
    CheckTag("bgutil", ToolSource::PoTokensTag(), tag);
    ToolArtifact plugin;
    plugin.Sha256 = co_await AssetDigest(hosts, repository, tag, asset, fetcher, token);
    plugin.Url = ReleaseDownload(hosts, repository, tag, asset);
    plugin.ChecksumEntry = asset;
    plugin.KeepZipAs = PoTokenHelper::PluginArchive;
    ToolArtifact source;
    // The tag's source archive has no published checksum, so it is marked Unchecked and verified
    // against the tag's git tree.
    source.Url = At(hosts.GitHubHost, "/" + repository + "/archive/refs/tags/" + tag + ".zip");
    source.ChecksumEntry = tag + ".zip";
    source.Unchecked = true;
    QUrl tree = At(hosts.GitHubApiHost, "/repos/" + repository + "/git/trees/" + tag);
    // recursive=1 asks for the whole tree, including subfolders, so every kept file can be
    // matched.
    tree.setQuery("recursive=1");
    source.TreeUrl = tree;
    ToolRelease release;
    release.Version = tag;
    release.Artifacts.append(plugin);
    // The plugin comes before the source archive, and artifacts are installed in list order.
    release.Artifacts.append(source);
    co_return release;
}

bool TrimmedEquals(const QString& output, const QString& version) {
    // Surrounding whitespace is ignored, so "1.2.3\n" matches "1.2.3"; anything else must be equal
    // exactly.
    return output.trimmed() == version;
}

bool FfmpegReports(const QString& output, const QString& version) {
    // n8.1.2-1 prints as "ffmpeg version n8.1.2-..." or "ffmpeg version n8.1.2 ...".
    const qsizetype dash = version.lastIndexOf('-');
    // For "n8.1.2-1" the dash is at index 6, giving the prefix "ffmpeg version n8.1.2". Requiring
    // a space or dash after it keeps "n8.1.20" from matching.
    const QString prefix = "ffmpeg version " + (dash < 0 ? version : version.left(dash));
    return output.startsWith(prefix + " ") || output.startsWith(prefix + "-");
}

bool DenoReports(const QString& output, const QString& version) {
    const QString prefix = "deno " + version;
    // A space or line end must follow the version, so "deno 1.2.30" does not match "1.2.3"; output
    // equal to the bare prefix fails as well.
    if (!output.startsWith(prefix) || output.size() == prefix.size()) return false;
    const QChar next = output.at(prefix.size());
    return next == ' ' || next == '\r' || next == '\n';
}

ToolSource MakeYtDlp(const ToolHosts& hosts, bool arm64) {
    ToolSource source;
    source.Id = source.DisplayName = "yt-dlp";
    // The folder "_internal" of the archive stays beside it.
    source.Executables = QStringList{arm64 ? "yt-dlp_linux_aarch64" : "yt-dlp_linux"};
    source.VersionArguments = QStringList{"--version"};
    // The lambda copies hosts and arm64, so the operation keeps no reference to the catalogue's
    // members.
    source.Latest = [hosts, arm64](IFetcher& fetcher, std::stop_token token) {
        return YtDlpLatest(hosts, arm64, fetcher, std::move(token));
    };
    source.ReportsVersion = TrimmedEquals;
    return source;
}

ToolSource MakeFfmpeg(const ToolHosts& hosts, bool arm64) {
    ToolSource source;
    source.Id = source.DisplayName = "ffmpeg";
    source.Executables = QStringList{"ffmpeg", "ffprobe"};
    source.VersionArguments = QStringList{"-version"};
    source.Latest = [hosts, arm64](IFetcher& fetcher, std::stop_token token) {
        return FfmpegLatest(hosts, arm64, fetcher, std::move(token));
    };
    source.ReportsVersion = FfmpegReports;
    return source;
}

ToolSource MakeDeno(const ToolHosts& hosts, bool arm64) {
    ToolSource source;
    source.Id = source.DisplayName = "deno";
    source.Executables = QStringList{"deno"};
    source.VersionArguments = QStringList{"--version"};
    // Deno signs only its Windows builds; the checksum stands alone here.
    source.Latest = [hosts, arm64](IFetcher& fetcher, std::stop_token token) {
        return DenoLatest(hosts, arm64, fetcher, std::move(token));
    };
    source.ReportsVersion = DenoReports;
    return source;
}

ToolSource MakePoTokens(const ToolHosts& hosts) {
    ToolSource source;
    source.Id = source.DisplayName = "bgutil";
    // These paths are only checked to exist. No VersionArguments are set; Prepare, set below,
    // takes the place of the trial run.
    source.Executables =
        QStringList{PoTokenHelper::PluginArchive, PoTokenHelper::Script, PoTokenHelper::LibraryManifest};
    source.Latest = [hosts](IFetcher& fetcher, std::stop_token token) {
        return PoTokensLatest(hosts, fetcher, std::move(token));
    };
    source.ReportsVersion = TrimmedEquals;
    // Optional is set only for this tool.
    source.Optional = true;
    source.Prepare = PoTokenHelper::PrepareAsync;
    return source;
}

}  // namespace

const ToolHosts& ToolHosts::Fixed() {
    static const ToolHosts hosts{"github.com", "api.github.com", "shaka-project/static-ffmpeg-binaries",
                                 "Brainicism/bgutil-ytdlp-pot-provider"};
    return hosts;
}

bool ToolSource::IsArm64() {
    // A function-local static is initialised once, even when first called from several threads.
    static const bool arm64 = Platform::IsArm64();
    return arm64;
}

const ToolSource& ToolSource::YtDlp() {
    // These accessors read the Fixed catalogue, so they always reflect the Fixed hosts and this
    // machine's processor.
    return ToolCatalogue::Fixed().YtDlp;
}
const ToolSource& ToolSource::Ffmpeg() {
    return ToolCatalogue::Fixed().Ffmpeg;
}
const ToolSource& ToolSource::Deno() {
    return ToolCatalogue::Fixed().Deno;
}
const ToolSource& ToolSource::PoTokens() {
    return ToolCatalogue::Fixed().PoTokens;
}

const QString& ToolSource::GitHubHost() {
    return ToolHosts::Fixed().GitHubHost;
}
const QString& ToolSource::GitHubApiHost() {
    return ToolHosts::Fixed().GitHubApiHost;
}
const QString& ToolSource::FfmpegRepository() {
    return ToolHosts::Fixed().FfmpegRepository;
}
const QString& ToolSource::PoTokensRepository() {
    return ToolHosts::Fixed().PoTokensRepository;
}

const QRegularExpression& ToolSource::YtDlpTag() {
    static const QRegularExpression pattern = TagPattern(R"(^\d{4}\.\d{2}\.\d{2}(\.\d+)?$)");
    return pattern;
}

const QRegularExpression& ToolSource::FfmpegTag() {
    static const QRegularExpression pattern = TagPattern(R"(^n\d+\.\d+(\.\d+)*-\d+$)");
    return pattern;
}

const QRegularExpression& ToolSource::DenoTag() {
    static const QRegularExpression pattern = TagPattern(R"(^v\d+\.\d+\.\d+$)");
    return pattern;
}

const QRegularExpression& ToolSource::PoTokensTag() {
    static const QRegularExpression pattern = TagPattern(R"(^\d+\.\d+\.\d+$)");
    return pattern;
}

QCoro::Task<QString> ToolSource::GitHubLatestTag(QString repository, IFetcher& fetcher,
                                                 std::stop_token token) {
    // Uses the Fixed hosts; ToolCatalogue's method of the same name uses the catalogue's own
    // hosts.
    return LatestTag(ToolHosts::Fixed(), std::move(repository), fetcher, std::move(token));
}

QCoro::Task<QString> ToolSource::GitHubAssetDigest(QString repository, QString tag, QString asset,
                                                   IFetcher& fetcher, std::stop_token token) {
    return AssetDigest(ToolHosts::Fixed(), std::move(repository), std::move(tag), std::move(asset), fetcher,
                       std::move(token));
}

ToolException ToolSource::Unexpected(const QString& what) {
    return ToolException(ToolError::UnexpectedRelease{what});
}

// hosts_ is declared before the four sources, so it is initialised first; the Make calls read the
// member, not the moved-from parameter.
ToolCatalogue::ToolCatalogue(ToolHosts hosts, bool arm64)
    : hosts_(std::move(hosts)),
      YtDlp(MakeYtDlp(hosts_, arm64)),
      Ffmpeg(MakeFfmpeg(hosts_, arm64)),
      Deno(MakeDeno(hosts_, arm64)),
      PoTokens(MakePoTokens(hosts_)) {}

const ToolCatalogue& ToolCatalogue::Fixed() {
    // Built with the default arguments: the Fixed hosts and IsArm64().
    static const ToolCatalogue catalogue;
    return catalogue;
}

QList<ToolSource> ToolCatalogue::Sources() const {
    // Returns copies, in the order yt-dlp, ffmpeg, deno, bgutil.
    return {YtDlp, Ffmpeg, Deno, PoTokens};
}

QCoro::Task<QString> ToolCatalogue::GitHubLatestTag(QString repository, IFetcher& fetcher,
                                                    std::stop_token token) const {
    return LatestTag(hosts_, std::move(repository), fetcher, std::move(token));
}

QCoro::Task<QString> ToolCatalogue::GitHubAssetDigest(QString repository, QString tag, QString asset,
                                                      IFetcher& fetcher, std::stop_token token) const {
    return AssetDigest(hosts_, std::move(repository), std::move(tag), std::move(asset), fetcher,
                       std::move(token));
}

}  // namespace Vantrel
