/*
 * Checks an HTTPS feed for a newer release, downloads and verifies it, then restarts into it.
 * CheckAsync fetches the release list in the feed folder and picks the newest release above the
 * running version. It downloads that package into the install's packages folder, checks its
 * SHA-256 and size, and records the release as pending both in the install and in pending_.
 * RestartToUpdate needs that pending release: it applies it, then replaces the process through the
 * Restart callback, which is execv by default. Every failure in CheckAsync becomes a message
 * string rather than an exception.
 */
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
#include "tools/checksums.h"
#include "tools/http_fetcher.h"

namespace Tarvio {

namespace {

QUrl AsFolder(QUrl url) {
    if (!url.path().endsWith(u'/')) url.setPath(url.path() + u'/');
    return url;
}

QUrl InFolder(const QUrl& folder, const QString& name) {
    // Percent-encoding turns '/', '?' and '#' into escapes, so the name stays a single segment
    // inside the folder.
    return folder.resolved(QUrl(QString::fromLatin1(QUrl::toPercentEncoding(name)), QUrl::StrictMode));
}

QString ReadyMessage(const QString& version) {
    return QStringLiteral("Version ") + version + QStringLiteral(" is ready. Restart to update.");
}

// The exception is rethrown only to classify it: UpdateError gives its message, a std::exception
// its what(), and anything else a fixed text.
QString FailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SelfUpdate::UpdateError& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

AppUpdater::AppUpdater()
    : AppUpdater(Options{SelfUpdate::Install::OfRunningExecutable(), AppModel::Version(),
                         std::make_shared<Vantrel::HttpFetcher>(), FeedUrl(), &AppUpdater::ExecProgram}) {}

AppUpdater::AppUpdater(Options options) : options_(std::move(options)) {
    options_.Feed = AsFolder(options_.Feed);
    // Options without a Restart callback fall back to execv.
    if (!options_.Restart) options_.Restart = &AppUpdater::ExecProgram;
}

AppUpdater::~AppUpdater() = default;

QUrl AppUpdater::FeedUrl() {
    const QString value = qEnvironmentVariable("TRV_UPDATE_URL");
    return QUrl(value.isEmpty() ? DefaultFeed : value);
}

std::optional<QString> AppUpdater::ReadyVersion() const {
    if (!pending_) return std::nullopt;
    return pending_->Version;
}

QCoro::Task<QString> AppUpdater::CheckAsync() {
    if (!options_.Install) co_return QStringLiteral("Updates are only available in the installed app.");
    // After a download, a second check reports the ready version again without fetching anything.
    if (pending_) co_return ReadyMessage(pending_->Version);
    std::exception_ptr error;
    try {
        // Local copies live in the coroutine frame, so the fetcher stays alive across the awaits
        // below.
        const SelfUpdate::Install install = *options_.Install;
        const std::shared_ptr<Vantrel::IFetcher> fetcher = options_.Fetcher;
        if (!options_.Feed.isValid() || options_.Feed.isRelative() || options_.Feed.scheme() != u"https")
            throw SelfUpdate::UpdateError("the update feed's address isn't an HTTPS address");
        const QUrl list = InFolder(options_.Feed, QString::fromLatin1(SelfUpdate::ReleaseListName));
        // A default stop_token has no stop state, so these transfers can't be cancelled.
        const std::stop_token never;
        const QByteArray document = co_await fetcher->DataAsync(list, never);
        const std::optional<SelfUpdate::Release> newest =
            SelfUpdate::Newest(SelfUpdate::ParseReleaseList(document), options_.RunningVersion);
        if (!newest)
            co_return QStringLiteral("Tarvio ") + AppModel::Version() + QStringLiteral(" is up to date.");

        if (!QDir().mkpath(install.Packages()))
            throw SelfUpdate::UpdateError("couldn't make the folder for downloaded updates");
        const QString package = install.PackagePath(*newest);
        const std::function<void(double)> noProgress = [](double) {};
        co_await fetcher->DownloadAsync(InFolder(options_.Feed, newest->File), package, noProgress, never);
        const QString actual = co_await Vantrel::Checksums::Sha256Async(package);
        // Both the hash and the size must match. A mismatched package is deleted so it is not left
        // in the packages folder.
        if (actual != newest->Sha256 || QFileInfo(package).size() != newest->Size) {
            QFile::remove(package);
            throw SelfUpdate::UpdateError("the downloaded update doesn't match its SHA-256");
        }
        install.SetPending(*newest);
        pending_ = newest;
        co_return ReadyMessage(newest->Version);
    } catch (...) {
        error = std::current_exception();
    }
    // Reached only through the catch above.
    co_return QStringLiteral("Couldn't check for updates (") + FailureText(error) + QStringLiteral(").");
}

QString AppUpdater::RestartToUpdate() {
    // An empty string means there was nothing to apply.
    if (!pending_ || !options_.Install) return {};
    try {
        options_.Install->ApplyPending();
    } catch (const SelfUpdate::UpdateError& e) {
        // Dropping pending_ makes the next CheckAsync fetch again instead of reporting this
        // release as ready.
        pending_.reset();
        return e.Message();
    }
    pending_.reset();
    QStringList arguments = QCoreApplication::arguments();
    // The first argument is the old program name; ExecProgram builds argv[0] from the executable
    // path.
    if (!arguments.isEmpty()) arguments.removeFirst();
    options_.Restart(options_.Install->CurrentExecutable(), arguments);
    // Restart replaces the process on success, so reaching this line means it failed.
    return QStringLiteral("couldn't start the new version");
}

void AppUpdater::ExecProgram(const QString& executable, const QStringList& arguments) {
    const QByteArray program = QFile::encodeName(executable);
    std::vector<QByteArray> storage;
    // storage owns the bytes that argv points into, so it must outlive the execv call.
    storage.reserve(std::size_t(arguments.size()));
    for (const QString& argument : arguments) storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (QByteArray& argument : storage) argv.push_back(argument.data());
    // execv needs argv to end with a null pointer.
    argv.push_back(nullptr);
    ::execv(program.constData(), argv.data());
}

}  // namespace Tarvio
