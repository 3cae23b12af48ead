#include "app_updater.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app_model.h"
#include "core/spawned_process.h"
#include "platform/process_group.h"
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

// The NULL-ended array of C strings that exec takes, over texts that outlive it.
std::vector<char*> CStrings(std::vector<QByteArray>& texts) {
    std::vector<char*> pointers;
    for (QByteArray& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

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

std::optional<SelfUpdate::ReadyUpdate> AppUpdater::Ready() const {
    // What the install holds now: another copy or the install script may have changed it.
    if (!options_.Install) return std::nullopt;
    return options_.Install->Ready(options_.RunningVersion);
}

std::optional<QString> AppUpdater::ReadyVersion() const {
    const std::optional<SelfUpdate::ReadyUpdate> ready = Ready();
    if (!ready) return std::nullopt;
    return ready->Version;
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
        // A release whose program didn't start here is not offered again; a newer one is.
        QList<SelfUpdate::Release> releases = SelfUpdate::ParseReleaseList(document);
        const QStringList failed = install.FailedVersions();
        releases.removeIf([&failed](const SelfUpdate::Release& release) { return failed.contains(release.Version); });
        const std::optional<SelfUpdate::Release> newest = SelfUpdate::Newest(releases, options_.RunningVersion);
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
    if (!options_.Install) return {};
    const SelfUpdate::Install& install = *options_.Install;
    const std::optional<SelfUpdate::ReadyUpdate> ready = Ready();
    if (!ready) return NoLongerThere;
    const QByteArray before = install.CurrentTarget();
    try {
        // Held only while unpacking: the new version's start takes it next.
        const std::optional<SelfUpdate::UpdateLock> lock = install.TryLock();
        // The release stays ready for a later restart.
        if (!lock) return QString::fromLatin1(UpdateBusy);
        // Another start or the install script may have put the release, or a later one, in
        // place already: then that is the version to start, once it is seen to start.
        if (!install.ApplyPending(options_.RunningVersion, *lock)) {
            const std::optional<QString> version = install.CurrentVersion();
            if (!version || !ReadyVersion()) return NoLongerThere;
            if (const std::optional<QString> failure = SelfUpdate::TryProgram(install.CurrentExecutable())) {
                install.RecordFailed(*version);
                return *failure;
            }
        }
    } catch (const SelfUpdate::UpdateError& e) {
        return e.Message();
    }
    if (options_.Restart(install.CurrentExecutable(), StartedArguments())) return {};
    try {
        install.GiveUpCurrent(before);
    } catch (const SelfUpdate::UpdateError& e) {
        return QStringLiteral("couldn't start the new version, and ") + e.Message();
    }
    return QStringLiteral("couldn't start the new version");
}

QList<QByteArray> AppUpdater::StartedArguments() {
    // As the system holds them, which Qt's own options and any text conversion leave alone.
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray line = file.readAll();
    if (line.endsWith('\0')) line.chop(1);
    QList<QByteArray> arguments = line.split('\0');
    if (!arguments.isEmpty()) arguments.removeFirst();
    return arguments;
}

bool AppUpdater::ExecProgram(const QString& executable, const QList<QByteArray>& arguments) {
    std::vector<QByteArray> texts{QFile::encodeName(executable)};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argv = CStrings(texts);
    // The new version starts as this one did: what this process changed for itself alone (a
    // bus that was silent a moment, a runtime folder it couldn't use) it judges afresh. HOME
    // stays as settled, so that a start without one finds the same home.
    std::vector<QByteArray> variables = Vantrel::EnvironmentAsItCame();
    const std::vector<char*> envp = CStrings(variables);
    // Nothing this process started outlives it, nor lingers as the new program's zombie.
    Vantrel::Platform::EndChildProcesses(std::chrono::seconds(5));
    // The new version holds the data folder from its first instruction on.
    SingleInstance::KeepAcrossExec(true);
    ::execve(argv[0], argv.data(), envp.data());
    SingleInstance::KeepAcrossExec(false);
    return false;
}

}  // namespace Tarvio
