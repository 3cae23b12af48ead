#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include "app_model.h"

namespace Vantrel {
class IFetcher;
}
namespace Vantrel::Testing {
class LocalHttpsServer;
class ReleaseSource;
}  // namespace Vantrel::Testing

namespace Tarvio::Testing {

// A data root in a temporary folder and AppModels over it, with the tools
// either already installed or fetched on first run from a local HTTPS
// release source.
//
// Every model's yt-dlp runs end in one copy of tests/fixtures/yt-dlp-double
// at Engine(): give it a scenario with Vantrel::Testing::WriteScenario and
// read its calls with EngineCalls. ffprobe answers "h264" (FfprobeSays).
//
// The first fixture of a process points HOME and XDG_DATA_HOME at a private
// temporary folder, so that AppModel::DefaultFolder() and the engine's data
// folder never reach the real home.
class ModelFixture {
public:
    // The versions that InstallTools installs and PublishTools publishes.
    static const QString YtDlpVersion;   // "2025.01.15"
    static const QString FfmpegVersion;  // "n8.1.2-1"
    static const QString DenoVersion;    // "2.1.4" (tag "v2.1.4")
    static const QString BgutilVersion;  // "1.2.3"

    ModelFixture();
    ~ModelFixture();
    ModelFixture(const ModelFixture&) = delete;
    ModelFixture& operator=(const ModelFixture&) = delete;

    // The data root of every model made here.
    QString Root() const { return root_; }
    // The yt-dlp double's copy.
    QString Engine() const { return engine_; }
    // A folder for downloads inside the fixture.
    QString Folder(const QString& name) const;

    // Installs yt-dlp (the double), ffmpeg, ffprobe, deno and the token
    // provider at the versions above and records a check just now, so that
    // launch finds them usable and its background check fetches nothing.
    void InstallTools();
    // The codec the ffprobe stand-in reports.
    void FfprobeSays(const QByteArray& codec);

    // The engine objects of a model over Root(): a ToolManager whose
    // catalogue points at the release source (a closed port until
    // Releases() is first called), the real job, lookup and history, and
    // short queue timings (no site gap, 100 ms cool-down and recheck).
    AppModel::EngineParts Parts(std::shared_ptr<Vantrel::IFetcher> fetcher = nullptr);
    // The fetcher Parts uses when given none: HTTPS that trusts the release source and gives
    // up on a server silent for `patience`.
    std::shared_ptr<Vantrel::IFetcher> Fetcher(std::chrono::milliseconds patience = std::chrono::seconds(10));
    std::unique_ptr<AppModel> Model(QObject* parent = nullptr);
    std::unique_ptr<AppModel> Model(AppModel::EngineParts parts, QObject* parent = nullptr);

    // (a) InstallTools, then a model whose LaunchAsync has run: EngineReady.
    std::unique_ptr<AppModel> ReadyModel(QObject* parent = nullptr);

    // The local release source, started on first use; models made after it
    // fetch from it. Publish the tools with PublishTools or one by one.
    Vantrel::Testing::ReleaseSource& Releases();
    Vantrel::Testing::LocalHttpsServer& Server();
    // All four tools at the versions above: a first-run set-up installs them,
    // a forced update over InstallTools finds everything up to date. The
    // published yt-dlp answers its trial run and passes every other call to
    // Engine().
    void PublishTools();
    void PublishYtDlp(const QString& tag);
    void PublishFfmpeg(const QString& tag);
    void PublishDeno(const QString& tag);
    void PublishBgutil(const QString& tag);
    // After PublishTools: deno's download answers (with a 404) only after two minutes, so a
    // first-run set-up stays at that step, part of the way through. Gives the download's path.
    QString HoldDenoDownload();

private:
    QString ScratchFile(const QString& name) const;

    QTemporaryDir dir_;
    QString root_;
    QString engine_;
    std::unique_ptr<Vantrel::Testing::LocalHttpsServer> server_;
    std::unique_ptr<Vantrel::Testing::ReleaseSource> releases_;
    int archives_ = 0;
};

}  // namespace Tarvio::Testing
