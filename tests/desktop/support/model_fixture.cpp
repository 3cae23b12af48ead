/*
 * Builds a temporary data root holding a copy of the yt-dlp double. The tools are either written
 * straight into root/tools with a saved state (InstallTools) or published on a local HTTPS release
 * source (Publish*) that later models fetch from. Parts ties a ToolManager, job, lookup and
 * history to that root, and Model and ReadyModel wrap them in an AppModel. Releases creates the
 * server on first use, and Parts and Fetcher check whether it exists yet, so a model built before
 * Releases points at a closed port and trusts no test authority.
 */
#include "desktop/support/model_fixture.h"

#include <chrono>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTcpServer>

#include "download/download_history.h"
#include "download/download_job.h"
#include "download/media_lookup.h"
#include "support/archive_builder.h"
#include "support/local_https_server.h"
#include "support/release_source.h"
#include "support/test_support.h"
#include "support/tool_doubles.h"
#include "tools/http_fetcher.h"
#include "tools/po_token_helper.h"
#include "tools/tool_manager.h"
#include "tools/tool_source.h"

namespace Tarvio::Testing {

using Vantrel::ToolCatalogue;
using Vantrel::ToolHosts;
using Vantrel::ToolManager;
using Vantrel::ToolSource;
using Vantrel::Testing::ArchiveItem;
using Vantrel::Testing::FakeDeno;
using Vantrel::Testing::Script;
using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WriteFile;

// These are the version folders InstallTools writes under tools/ and the tags the Publish methods
// use; PublishTools adds a "v" only before DenoVersion.
const QString ModelFixture::YtDlpVersion = "2025.01.15";
const QString ModelFixture::FfmpegVersion = "n8.1.2-1";
const QString ModelFixture::DenoVersion = "2.1.4";
const QString ModelFixture::BgutilVersion = "1.2.3";

namespace {

const QString kFfmpegRepo = "shaka-project/static-ffmpeg-binaries";
const QString kBgutilRepo = "Brainicism/bgutil-ytdlp-pot-provider";
const QString kYtDlpRepo = "yt-dlp/yt-dlp";
const QString kDenoRepo = "denoland/deno";
const QString kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";

QByteArray Ffmpeg(const QString& tag) {
    const QByteArray version = tag.left(tag.lastIndexOf('-')).toUtf8();
    return Script("echo 'ffmpeg version " + version + " Copyright (c) the FFmpeg developers'");
}

// The token provider's source files by path; generate_once.ts prints the version, so each tag's
// content differs. PublishBgutil turns the same list into both the release tree and the source
// archive.
QList<std::pair<QString, QByteArray>> ProviderSource(const QString& version) {
    return {{"server/src/generate_once.ts", "console.log(\"" + version.toUtf8() + "\");\n"},
            {"server/src/utils.ts", "export {};\n"},
            {"server/package.json", R"({"name":"server","devDependencies":{"x":"1"}})"},
            {"server/deno.lock", R"({"version":"5"})"},
            {"LICENSE", "GPL\n"},
            {"README.md", "readme\n"}};
}

// Binds a free local port chosen by the system and closes it again, giving an address where
// nothing listens. Parts uses it when no release source exists, so tool requests are refused
// locally instead of reaching an outside host.
QString ClosedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return "localhost:" + QString::number(port);
}

// One private home for the whole process, made before anything asks for it.
void UsePrivateHome() {
    // The lambda runs once per process because the pointer is a function-local static. The
    // directory is never deleted, so HOME and XDG_DATA_HOME keep naming an existing folder until
    // the process ends.
    static QTemporaryDir* home = [] {
        auto* dir = new QTemporaryDir();
        qputenv("HOME", dir->path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", (dir->path() + "/.local/share").toLocal8Bit());
        return dir;
    }();
    (void)home;
}

// Owner read, write and execute plus group read and execute; the wrapper scripts and copied
// doubles must be executable to be run as tools.
void MakeExecutable(const QString& path) {
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                               QFile::ExeGroup);
}

}  // namespace

ModelFixture::ModelFixture() {
    // Runs before any path is made, so the first fixture of the process sets the private HOME
    // before any file or model here can read it.
    UsePrivateHome();
    root_ = dir_.filePath("root");
    QDir().mkpath(root_);
    engine_ = dir_.filePath("engine/yt-dlp");
    QDir().mkpath(dir_.filePath("engine"));
    // The double sits under engine/, outside the data root, and every installed or published
    // yt-dlp script execs this one copy.
    QFile::copy(Vantrel::Testing::FixturesDir() + "/yt-dlp-double", engine_);
    MakeExecutable(engine_);
}

ModelFixture::~ModelFixture() = default;

QString ModelFixture::Folder(const QString& name) const { return dir_.filePath(name); }

// The archive counter in the name keeps each publish's scratch files apart, e.g. "deno.zip" made
// as the second archive becomes build/2-deno.zip, so repeated publishes never overwrite an earlier
// archive.
QString ModelFixture::ScratchFile(const QString& name) const {
    return dir_.filePath("build/" + QString::number(archives_) + "-" + name);
}

void ModelFixture::InstallTools() {
    const QString tools = root_ + "/tools/";
    const QString ytDlp = tools + "yt-dlp/" + YtDlpVersion + "/" + ToolSource::YtDlp().Executables.first();
    WriteFile(ytDlp, Script("exec \"" + engine_.toUtf8() + "\" \"$@\""));
    MakeExecutable(ytDlp);

    const QString ffmpeg = tools + "ffmpeg/" + FfmpegVersion;
    WriteFile(ffmpeg + "/ffmpeg", Ffmpeg(FfmpegVersion));
    MakeExecutable(ffmpeg + "/ffmpeg");
    QFile::copy(Vantrel::Testing::FixturesDir() + "/ffprobe-double", ffmpeg + "/ffprobe");
    MakeExecutable(ffmpeg + "/ffprobe");
    // Writes the default answer file next to the ffprobe copy; a test can call FfprobeSays again
    // later to change it.
    FfprobeSays("h264");

    const QString deno = tools + "deno/" + DenoVersion + "/deno";
    WriteFile(deno, FakeDeno());
    MakeExecutable(deno);

    // The token provider gets only "{}" placeholder files, one under each executable name its
    // source lists.
    for (const QString& file : ToolSource::PoTokens().Executables)
        WriteFile(tools + "bgutil/" + BgutilVersion + "/" + file, "{}\n");

    // This manager has no fetcher and fixed hosts; it is used only to save the state file with all
    // four versions and a check time of now.
    const QList<ToolSource> sources = ToolCatalogue(ToolHosts::Fixed(), false).Sources();
    ToolManager writer(root_, nullptr, sources, {}, [] { return QDateTime::currentDateTime(); });
    ToolManager::State state;
    state.SetVersion("yt-dlp", YtDlpVersion);
    state.SetVersion("ffmpeg", FfmpegVersion);
    state.SetVersion("deno", DenoVersion);
    state.SetVersion("bgutil", BgutilVersion);
    state.LastUpdateCheck = QDateTime::currentDateTime();
    writer.Save(state);
}

void ModelFixture::FfprobeSays(const QByteArray& codec) {
    WriteFile(root_ + "/tools/ffmpeg/" + FfmpegVersion + "/ffprobe.stdout", codec + "\n");
}

// The authorities are read at call time, so the release source must already exist for this fetcher
// to trust its certificate.
std::shared_ptr<Vantrel::IFetcher> ModelFixture::Fetcher(std::chrono::milliseconds patience) {
    QList<QSslCertificate> authorities;
    if (server_) authorities = server_->Authorities();
    return std::make_shared<Vantrel::HttpFetcher>(patience, authorities);
}

AppModel::EngineParts ModelFixture::Parts(std::shared_ptr<Vantrel::IFetcher> fetcher) {
    // Web and API hosts both default to the closed port until Releases has run. The ffmpeg and
    // token-provider repository names are passed in so the catalogue asks for the same paths
    // PublishFfmpeg and PublishBgutil serve.
    QString web = ClosedPort();
    QString api = web;
    if (releases_) {
        web = releases_->WebHost();
        api = releases_->ApiHost();
    }
    const QList<ToolSource> sources =
        ToolCatalogue(ToolHosts{web, api, kFfmpegRepo, kBgutilRepo}, false).Sources();
    // The default fetcher is made only here, when none is given, and so picks up the server's
    // authorities if the server exists.
    if (!fetcher) fetcher = Fetcher();
    auto tools = std::make_shared<ToolManager>(root_, fetcher, sources, QStringList{},
                                               [] { return QDateTime::currentDateTime(); });

    AppModel::EngineParts parts;
    parts.Root = root_;
    parts.Tools = tools;
    // Job and Lookup receive the manager by reference; parts.Tools holds the shared pointer that
    // keeps it alive for them.
    parts.Job = std::make_shared<Vantrel::DownloadJob>(*tools, root_);
    parts.Lookup = std::make_shared<Vantrel::MediaLookup>(*tools, root_);
    parts.History = std::make_shared<Vantrel::DownloadHistory>(root_ + "/history.json");
    parts.SiteGap = std::chrono::milliseconds(0);
    parts.PlaylistCoolDown = std::chrono::milliseconds(100);
    parts.RecheckInterval = std::chrono::milliseconds(100);
    return parts;
}

std::unique_ptr<AppModel> ModelFixture::Model(QObject* parent) { return Model(Parts(), parent); }

std::unique_ptr<AppModel> ModelFixture::Model(AppModel::EngineParts parts, QObject* parent) {
    return std::make_unique<AppModel>(std::move(parts), parent);
}

std::unique_ptr<AppModel> ModelFixture::ReadyModel(QObject* parent) {
    // Tools go on disk before the model is made, so LaunchAsync finds them already installed.
    InstallTools();
    auto model = Model(parent);
    Vantrel::Testing::Await(model->LaunchAsync());
    return model;
}

Vantrel::Testing::LocalHttpsServer& ModelFixture::Server() {
    // Goes through Releases so that the server and the release source are always created together.
    Releases();
    return *server_;
}

Vantrel::Testing::ReleaseSource& ModelFixture::Releases() {
    if (!releases_) {
        // The release source takes the server by reference, so server_ is created first; both then
        // live as long as the fixture.
        server_ = std::make_unique<Vantrel::Testing::LocalHttpsServer>();
        releases_ = std::make_unique<Vantrel::Testing::ReleaseSource>(*server_);
    }
    return *releases_;
}

void ModelFixture::PublishTools() {
    PublishYtDlp(YtDlpVersion);
    PublishFfmpeg(FfmpegVersion);
    PublishDeno("v" + DenoVersion);
    PublishBgutil(BgutilVersion);
}

void ModelFixture::PublishYtDlp(const QString& tag) {
    auto& github = Releases();
    // The published yt-dlp is a script that prints the tag for --version and otherwise execs the
    // engine copy. It is zipped under the catalogue's executable name, and the checksum file lists
    // the zip's SHA-256, two spaces, then the asset name.
    const QByteArray body = "[ \"$1\" = --version ] && { echo " + tag.toUtf8() + "; exit 0; }\nexec \"" +
                            engine_.toUtf8() + "\" \"$@\"";
    ++archives_;
    const QByteArray zip = ReadFile(Vantrel::Testing::WriteArchive(
        ScratchFile("yt-dlp.zip"), {Vantrel::Testing::Executable(ToolSource::YtDlp().Executables.first(),
                                                                 Script(body))}));
    github.Latest(kYtDlpRepo, tag);
    github.Asset(kYtDlpRepo, tag, "yt-dlp_linux.zip", zip);
    github.WebFile("/" + kYtDlpRepo + "/releases/download/" + tag + "/SHA2-256SUMS",
                   Vantrel::Testing::ReleaseSource::Sha256(zip) + "  yt-dlp_linux.zip\n");
}

void ModelFixture::PublishFfmpeg(const QString& tag) {
    auto& github = Releases();
    github.Latest(kFfmpegRepo, tag);
    // Asset returns a string that PublishDeno writes as the digest in a .sha256sum file. Here it
    // is recorded against each asset name, with ffmpeg and ffprobe published as separate raw
    // files.
    const QString ffmpeg = github.Asset(kFfmpegRepo, tag, "ffmpeg-linux-x64", Ffmpeg(tag));
    const QString ffprobe = github.Asset(kFfmpegRepo, tag, "ffprobe-linux-x64", Script("echo h264"));
    github.Record(kFfmpegRepo, tag, {{"ffmpeg-linux-x64", ffmpeg}, {"ffprobe-linux-x64", ffprobe}});
}

void ModelFixture::PublishDeno(const QString& tag) {
    auto& github = Releases();
    ++archives_;
    const QByteArray zip = ReadFile(Vantrel::Testing::WriteArchive(
        ScratchFile("deno.zip"), {Vantrel::Testing::Executable("deno", FakeDeno())}));
    const QString asset = kDenoAsset;
    github.Latest(kDenoRepo, tag);
    // The tag arrives with its "v" from PublishTools; the checksum file is written as digest, two
    // spaces, asset name, newline.
    const QString sha = github.Asset(kDenoRepo, tag, asset, zip);
    github.WebFile("/" + kDenoRepo + "/releases/download/" + tag + "/" + asset + ".sha256sum",
                   sha.toUtf8() + "  " + asset.toUtf8() + "\n");
}

QString ModelFixture::HoldDenoDownload() {
    // Rebuilds the path PublishDeno serves for DenoVersion, always with the "v" prefix, then
    // routes it to a 404 whose headers wait 120 seconds.
    const QString path = "/" + kDenoRepo + "/releases/download/v" + DenoVersion + "/" + kDenoAsset;
    Server().Route(path, {{"status", 404}, {"delay_headers", 120}});
    return path;
}

void ModelFixture::PublishBgutil(const QString& tag) {
    auto& github = Releases();
    github.Latest(kBgutilRepo, tag);
    ++archives_;
    // The plugin zip holds one file of mode 0644. The source tree and the source archive come from
    // the same file list, with the archive's items placed under the folder
    // "bgutil-ytdlp-pot-provider-" plus the tag.
    const QByteArray plugin = ReadFile(Vantrel::Testing::WriteArchive(
        ScratchFile("plugin.zip"),
        {{"yt_dlp_plugins/extractor/getpot_bgutil.py", "py", ArchiveItem::File, 0644, {}}}));
    const QString digest = github.Asset(kBgutilRepo, tag, "bgutil-ytdlp-pot-provider.zip", plugin);
    github.Record(kBgutilRepo, tag, {{"bgutil-ytdlp-pot-provider.zip", digest}});
    const auto files = ProviderSource(tag);
    github.Tree(kBgutilRepo, tag, Vantrel::Testing::ReleaseSource::TreeOf(files));
    const QList<ArchiveItem> items =
        Vantrel::Testing::ReleaseSource::SourceItems("bgutil-ytdlp-pot-provider-" + tag, files);
    github.SourceArchive(kBgutilRepo, tag,
                         ReadFile(Vantrel::Testing::WriteArchive(ScratchFile("src.zip"), items)));
}

}  // namespace Tarvio::Testing
