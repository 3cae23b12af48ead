#include "app_updater.h"

#include <cerrno>
#include <exception>
#include <vector>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app_model.h"
#include "single_instance.h"
#include "tools/checksums.h"
#include "tools/http_fetcher.h"
#include "tools/tool_error.h"

namespace Tarvio {

namespace {

QUrl AsFolder(QUrl url) {
    if (!url.path().endsWith(u'/')) url.setPath(url.path() + u'/');
    return url;
}

QUrl InFolder(const QUrl& folder, const QString& name) {
    return folder.resolved(QUrl(QString::fromLatin1(QUrl::toPercentEncoding(name)), QUrl::StrictMode));
}

QString ReadyMessage(const QString& version) {
    return QStringLiteral("Version ") + version + QStringLiteral(" is ready. Restart to update.");
}

QString DownloadFailed(const QString& detail) { return QStringLiteral("couldn't download the update: ") + detail; }

const char* const UpdateBusy = "another running Tarvio is updating this install";

// The fetcher's failures in words about the update, not about tool set-up.
struct UpdateWords {
    QString operator()(const Vantrel::ToolError::Network& e) const {
        if (e.Offline) return QStringLiteral("there's no internet connection");
        return QStringLiteral("couldn't reach the update server: ") + e.Detail;
    }
    QString operator()(const Vantrel::ToolError::Server& e) const {
        return QStringLiteral("the update server answered with HTTP %1 for %2").arg(e.Status).arg(e.Url);
    }
    QString operator()(const Vantrel::ToolError::Disk& e) const {
        // The fetcher reports a dropped connection the same way as a full disk.
        return DownloadFailed(e.Detail);
    }
    QString operator()(const Vantrel::ToolError::UnexpectedRelease& e) const {
        return QStringLiteral("the update server's answer doesn't fit: ") + e.What;
    }
    template <typename Other>
    QString operator()(const Other&) const {
        return QStringLiteral("the update couldn't be fetched");
    }
};

QString FailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SelfUpdate::UpdateError& e) {
        return e.Message();
    } catch (const Vantrel::ToolException& e) {
        return e.Error().Visit(UpdateWords{});
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Opens the gate however the holder's work ends.
struct GateHolder {
    Vantrel::SetUpGate& Gate;
    ~GateHolder() { Gate.Release(); }
};

}  // namespace

AppUpdater::AppUpdater()
    : AppUpdater(Options{SelfUpdate::Install::OfRunningExecutable(), AppModel::Version(),
                         std::make_shared<Vantrel::HttpFetcher>(), FeedUrl(), &AppUpdater::ExecProgram}) {}

AppUpdater::AppUpdater(Options options) : options_(std::move(options)) {
    options_.Feed = AsFolder(options_.Feed);
    if (!options_.Restart) options_.Restart = &AppUpdater::ExecProgram;
}

AppUpdater::~AppUpdater() = default;

QUrl AppUpdater::FeedUrl() {
    const QString value = qEnvironmentVariable("TRV_UPDATE_URL");
    return QUrl(value.isEmpty() ? DefaultFeed : value);
}

std::optional<QString> AppUpdater::ReadyVersion() const {
    // What the install holds now: another copy or the install script may have changed it.
    if (!options_.Install) return std::nullopt;
    return options_.Install->ReadyVersion(options_.RunningVersion);
}

QCoro::Task<QString> AppUpdater::CheckAsync() {
    if (!options_.Install) co_return QStringLiteral("Updates are only available in the installed app.");
    if (const std::optional<QString> ready = ReadyVersion()) co_return ReadyMessage(*ready);
    std::exception_ptr error;
    try {
        const SelfUpdate::Install install = *options_.Install;
        const std::shared_ptr<Vantrel::IFetcher> fetcher = options_.Fetcher;
        if (!options_.Feed.isValid() || options_.Feed.isRelative() || options_.Feed.scheme() != u"https")
            throw SelfUpdate::UpdateError("the update feed's address isn't an HTTPS address");
        const QUrl list = InFolder(options_.Feed, QString::fromLatin1(SelfUpdate::ReleaseListName));
        const std::stop_token never;
        const QByteArray document = co_await fetcher->DataAsync(list, never);
        const std::optional<SelfUpdate::Release> newest =
            SelfUpdate::Newest(SelfUpdate::ParseReleaseList(document), options_.RunningVersion);
        if (!newest)
            co_return QStringLiteral("Tarvio ") + AppModel::Version() + QStringLiteral(" is up to date.");

        if (!QDir().mkpath(install.Packages()))
            throw SelfUpdate::UpdateError("couldn't make the folder for downloaded updates");
        // One download at a time: a check that comes while another downloads
        // waits for it instead of writing the same file.
        co_await downloads_.AcquireAsync(never);
        const GateHolder held{downloads_};
        if (const std::optional<QString> ready = ReadyVersion()) co_return ReadyMessage(*ready);
        // Another copy running from this install may be downloading the same file.
        const std::optional<SelfUpdate::UpdateLock> lock = install.TryLock();
        if (!lock) throw SelfUpdate::UpdateError(UpdateBusy);
        const QString package = install.PackagePath(*newest);
        // Once part of the package has come, the server was reached: a stall
        // after that is the download's failure. (The fetcher reports progress
        // when the server declares the length, as a feed's files have it.)
        bool arrived = false;
        const std::function<void(double)> noteArrival = [&arrived](double) { arrived = true; };
        try {
            co_await fetcher->DownloadAsync(InFolder(options_.Feed, newest->File), package, noteArrival, never);
        } catch (const Vantrel::ToolException& e) {
            const auto* network = e.Error().As<Vantrel::ToolError::Network>();
            if (!arrived || !network || network->Offline) throw;
            throw SelfUpdate::UpdateError(DownloadFailed(network->Detail).toStdString());
        }
        const QString actual = co_await Vantrel::Checksums::Sha256Async(package);
        if (actual != newest->Sha256 || QFileInfo(package).size() != newest->Size) {
            QFile::remove(package);
            throw SelfUpdate::UpdateError("the downloaded update doesn't match its SHA-256");
        }
        install.SetPending(*newest);
        co_return ReadyMessage(newest->Version);
    } catch (...) {
        error = std::current_exception();
    }
    co_return SelfUpdate::Wrapped(QStringLiteral("Couldn't check for updates"), FailureText(error));
}

QString AppUpdater::RestartToUpdate() {
    if (!options_.Install || !ReadyVersion()) return {};
    try {
        // Held only while unpacking: the new version's start takes it next.
        const std::optional<SelfUpdate::UpdateLock> lock = options_.Install->TryLock();
        // The release stays ready for a later restart.
        if (!lock) return QString::fromLatin1(UpdateBusy);
        // Another start or the install script may have put the release, or a later one, in
        // place already: then that is the version to start.
        if (!options_.Install->ApplyPending(options_.RunningVersion, *lock) && !ReadyVersion())
            return NoLongerThere;
    } catch (const SelfUpdate::UpdateError& e) {
        return e.Message();
    }
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
    options_.Restart(options_.Install->CurrentExecutable(), arguments);
    return QStringLiteral("couldn't start the new version");
}

void AppUpdater::ExecProgram(const QString& executable, const QStringList& arguments) {
    const QByteArray program = QFile::encodeName(executable);
    std::vector<QByteArray> storage;
    storage.reserve(std::size_t(arguments.size()));
    for (const QString& argument : arguments) storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (QByteArray& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The new version holds the data folder from its first instruction on.
    SingleInstance::KeepAcrossExec(true);
    ::execv(program.constData(), argv.data());
    SingleInstance::KeepAcrossExec(false);
}

}  // namespace Tarvio
