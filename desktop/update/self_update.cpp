#include "self_update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QVersionNumber>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "platform/file_lock.h"
#include "tools/archive.h"
#include "tools/checksums.h"
#include "tools/http_fetcher.h"

namespace Tarvio::SelfUpdate {

namespace {

const QRegularExpression& VersionPattern() {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d+(?:\.\d+)*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]+)?$)"));
    return pattern;
}

// Pre-release identifiers as semantic versioning orders them.
int ComparePreRelease(const QString& a, const QString& b) {
    if (a == b) return 0;
    if (a.isEmpty()) return 1;  // a release outranks its pre-releases
    if (b.isEmpty()) return -1;
    const QStringList left = a.split(u'.');
    const QStringList right = b.split(u'.');
    for (qsizetype i = 0; i < left.size() && i < right.size(); ++i) {
        bool leftNumeric = false;
        bool rightNumeric = false;
        const qulonglong l = left[i].toULongLong(&leftNumeric);
        const qulonglong r = right[i].toULongLong(&rightNumeric);
        if (leftNumeric && rightNumeric) {
            if (l != r) return l < r ? -1 : 1;
        } else if (leftNumeric != rightNumeric) {
            return leftNumeric ? -1 : 1;
        } else if (const int c = QString::compare(left[i], right[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

bool IsPlainFileName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.startsWith(u'.') && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

[[noreturn]] void Fail(const QString& message) { throw UpdateError(message.toStdString()); }

[[noreturn]] void FailWithErrno(const QString& what, int error) {
    Fail(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
}

Release ReadRelease(const nlohmann::json& entry) {
    if (!entry.is_object()) Fail(QStringLiteral("the update feed's release list isn't valid"));
    const auto text = [&](const char* key) {
        const auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) Fail(QStringLiteral("the update feed's release list isn't valid"));
        return QString::fromStdString(it->get<std::string>());
    };
    Release release;
    release.Version = text("version");
    release.File = text("file");
    release.Sha256 = text("sha256").toLower();
    const auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_unsigned())
        Fail(QStringLiteral("the update feed's release list isn't valid"));
    release.Size = qint64(size->get<std::uint64_t>());
    if (!VersionPattern().match(release.Version).hasMatch())
        Fail(QStringLiteral("the update feed lists a release without a valid version"));
    if (!IsPlainFileName(release.File))
        Fail(QStringLiteral("the update feed names a file outside its folder: ") + release.File);
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(release.Sha256).hasMatch())
        Fail(QStringLiteral("the update feed lists a release without a valid SHA-256"));
    return release;
}

}  // namespace

QString Wrapped(const QString& lead, QString reason) {
    if (reason.endsWith(u'.')) reason.chop(1);
    return lead + QStringLiteral(" (") + reason + QStringLiteral(").");
}

std::optional<int> CompareVersions(const QString& a, const QString& b) {
    const auto left = VersionPattern().match(a);
    const auto right = VersionPattern().match(b);
    if (!left.hasMatch() || !right.hasMatch()) return std::nullopt;
    const int core = QVersionNumber::compare(QVersionNumber::fromString(left.captured(1)).normalized(),
                                             QVersionNumber::fromString(right.captured(1)).normalized());
    if (core != 0) return core < 0 ? -1 : 1;
    return ComparePreRelease(left.captured(2), right.captured(2));
}

QList<Release> ParseReleaseList(const QByteArray& json) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json.begin(), json.end());
    } catch (const nlohmann::json::exception&) {
        Fail(QStringLiteral("the update feed's release list isn't valid JSON"));
    }
    const auto releases = document.is_object() ? document.find("releases") : document.end();
    if (!document.is_object() || releases == document.end() || !releases->is_array())
        Fail(QStringLiteral("the update feed's release list isn't valid"));
    QList<Release> list;
    for (const auto& entry : *releases) list.append(ReadRelease(entry));
    return list;
}

std::optional<Release> Newest(const QList<Release>& releases, const QString& running) {
    std::optional<Release> best;
    for (const Release& release : releases) {
        if (CompareVersions(release.Version, running).value_or(0) <= 0) continue;
        if (!best || CompareVersions(release.Version, best->Version).value_or(0) > 0) best = release;
    }
    return best;
}

std::optional<Install> Install::OfRunningExecutable() {
    return Holding(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
}

std::optional<Install> Install::Holding(const QString& executable) {
    const QFileInfo exe(executable);
    if (!exe.exists()) return std::nullopt;
    QDir versions(exe.canonicalPath());
    if (!versions.cdUp() || versions.dirName() != u"versions") return std::nullopt;
    QDir folder = versions;
    if (!folder.cdUp()) return std::nullopt;
    QFile manifest(folder.filePath(QString::fromLatin1(ManifestName)));
    if (!manifest.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray content = manifest.read(64 * 1024);
    try {
        const auto document = nlohmann::json::parse(content.begin(), content.end());
        if (!document.is_object() || document.value("madeBy", std::string()) != ManifestMarker) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return Install(folder.path());
}

QString Install::Versions() const { return folder_ + QStringLiteral("/versions"); }
QString Install::VersionFolder(const QString& version) const { return Versions() + u'/' + version; }
QString Install::Current() const { return folder_ + QStringLiteral("/current"); }
QString Install::Packages() const { return folder_ + QStringLiteral("/packages"); }
QString Install::CurrentExecutable() const { return Current() + u'/' + QString::fromLatin1(ExecutableName); }
QString Install::PackagePath(const Release& release) const { return Packages() + u'/' + release.File; }
QString Install::LockPath() const { return folder_ + QStringLiteral("/update.lock"); }
QString Install::InUseMark(const QString& version) const {
    return VersionFolder(version) + u'/' + QString::fromLatin1(InUseMarkName);
}

std::optional<UpdateLock> Install::TryLock() const {
    // The file stays; only the lock on it comes and goes. Not inherited by a program this one
    // becomes or starts, a pipe planted there cannot hold the start, and no other user can
    // open it to hold the lock.
    Vantrel::Platform::FileLock lock = Vantrel::Platform::FileLock::Try(
        LockPath(), Vantrel::Platform::FileLock::Kind::Exclusive, true, Vantrel::Platform::FileLock::Access::Owner);
    switch (lock.Result()) {
    case Vantrel::Platform::FileLock::Outcome::Taken: return UpdateLock(std::move(lock));
    case Vantrel::Platform::FileLock::Outcome::Busy: return std::nullopt;
    case Vantrel::Platform::FileLock::Outcome::Unsupported:
        FailWithErrno(QStringLiteral("couldn't lock ") + LockPath(), lock.Error());
    default:
        if (lock.Error() == ENODEV) Fail(LockPath() + QStringLiteral(" isn't a regular file"));
        if (lock.Error() == EPERM) Fail(LockPath() + QStringLiteral(" belongs to another user"));
        FailWithErrno(QStringLiteral("couldn't open ") + LockPath(), lock.Error());
    }
}

namespace {

// Removes a file, a link or a whole folder; never what a link points to.
void RemoveEntry(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return;
    if (S_ISDIR(info.st_mode))
        Vantrel::Files::TryDeleteDirectory(path);
    else
        Vantrel::Files::TryDeleteFile(path);
}

// The entries of `folder` whose names end with one of `suffixes`, hidden ones included.
QStringList EntriesEndingWith(const QString& folder, const QStringList& suffixes) {
    QStringList found;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        for (const QString& suffix : suffixes)
            if (name.endsWith(suffix) && name.size() > suffix.size()) found.append(folder + u'/' + name);
    return found;
}

}  // namespace

void Install::RemoveLeftovers(const UpdateLock&) const {
    const QStringList staging = {QString::fromLatin1(UnpackingSuffix), QString::fromLatin1(InstallingSuffix)};
    for (const QString& path : EntriesEndingWith(Versions(), staging))
        if (QFileInfo(path).fileName().startsWith(u'.')) RemoveEntry(path);
    for (const QString& path : EntriesEndingWith(Packages(), {Vantrel::HttpFetcher::TemporarySuffix}))
        RemoveEntry(path);
}

namespace {

QString PendingFile(const Install& install) { return install.Packages() + QStringLiteral("/pending.json"); }

// The record of the waiting release, whether or not its package is there.
std::optional<Release> PendingRecord(const Install& install) {
    QFile file(PendingFile(install));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray content = file.readAll();
    try {
        return ReadRelease(nlohmann::json::parse(content.begin(), content.end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool IsNewer(const QString& version, const QString& than) { return CompareVersions(version, than).value_or(0) > 0; }

using Vantrel::Platform::FileLock;

// An exclusive lock on a version folder's mark while no running copy holds its shared one:
// held, no copy can start using the folder; busy, a copy uses it. The mark is made when
// missing, and is the user's alone: no other user can open, make or lock it.
FileLock ClaimVersion(const Install& install, const QString& version) {
    return FileLock::Try(install.InUseMark(version), FileLock::Kind::Exclusive, true, FileLock::Access::Owner);
}

// A folder without a mark is no running copy's.
bool InUse(const Install& install, const QString& version) {
    return FileLock::Try(install.InUseMark(version), FileLock::Kind::Exclusive, false, FileLock::Access::Owner)
               .Result() == FileLock::Outcome::Busy;
}

// The version folders' names, hidden ones (being unpacked or installed) and links left out.
QStringList VersionNames(const Install& install) {
    QStringList names;
    for (const QString& name : QDir(install.Versions()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        if (CompareVersions(name, name)) names.append(name);
    return names;
}

}  // namespace

std::optional<QString> Install::CurrentVersion() const {
    const QFileInfo current(QFileInfo(Current()).canonicalFilePath());
    if (!current.isDir() || current.absolutePath() != QFileInfo(Versions()).canonicalFilePath()) return std::nullopt;
    if (!CompareVersions(current.fileName(), current.fileName())) return std::nullopt;
    return current.fileName();
}

std::optional<ReadyUpdate> Install::Ready(const QString& runningVersion) const {
    const std::optional<QString> current = CurrentVersion();
    const QStringList failed = FailedVersions();
    // The same rule as ApplyPending's: a waiting release newer than both is what a restart starts.
    const std::optional<Release> release = Pending();
    if (release && IsNewer(release->Version, runningVersion) && (!current || IsNewer(release->Version, *current)) &&
        !failed.contains(release->Version))
        return ReadyUpdate{release->Version, true};
    if (current && IsNewer(*current, runningVersion) && QFileInfo(CurrentExecutable()).isExecutable() &&
        !failed.contains(*current))
        return ReadyUpdate{*current, false};
    return std::nullopt;
}

QByteArray Install::CurrentTarget() const {
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(Current()).constData(), target, sizeof target);
    if (length <= 0 || length == ssize_t(sizeof target)) return {};
    return QByteArray(target, qsizetype(length));
}

namespace {

// How long a start waits for a mark that another process holds: a removal or replacement of
// the folder under way ends well within it.
constexpr int MarkTries = 40;
constexpr useconds_t MarkPause = 50'000;

// "process <pid> (<name>)" for the process that holds `path` with an exclusive flock, as the
// kernel lists it; empty when none is listed.
QString ExclusiveHolder(const QString& path) {
    struct stat file {};
    if (::stat(QFile::encodeName(path).constData(), &file) != 0) return {};
    const QByteArray id = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0') + ':' +
                          QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':' +
                          QByteArray::number(qulonglong(file.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE" || fields[5] != id) continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(fields[4])));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
        return QStringLiteral("process ") + QString::fromLatin1(fields[4]) +
               (name.isEmpty() ? QString() : QStringLiteral(" (") + name + u')');
    }
    return {};
}

// Whether `path` names the file that `descriptor` has open.
bool IsOpenFile(int descriptor, const QString& path) {
    struct stat open {}, named {};
    return ::fstat(descriptor, &open) == 0 && ::stat(QFile::encodeName(path).constData(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

std::optional<QString> Install::MarkRunningVersion() {
    static FileLock mark;
    if (mark.IsTaken()) return std::nullopt;
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0) return std::nullopt;
    const QString removed = QStringLiteral("This version of Tarvio was removed as it started. Start Tarvio again.");
    // Empty once the program has been removed.
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString path = QFileInfo(program).absolutePath() + u'/' + QString::fromLatin1(InUseMarkName);
    // A removal of the folder under way holds the mark exclusively.
    for (int attempt = 1; !program.isEmpty(); ++attempt) {
        mark = FileLock::Try(path, FileLock::Kind::Shared, true, FileLock::Access::Owner);
        if (mark.Result() != FileLock::Outcome::Busy || attempt == MarkTries) break;
        ::usleep(MarkPause);
    }
    const bool busy = mark.Result() == FileLock::Outcome::Busy;
    // What was removed or replaced as the mark was waited for is not this program any more.
    const bool replaced = program.isEmpty() || (mark.IsTaken() && !(mark.IsLinked() && IsOpenFile(self, program)));
    ::close(self);
    if (replaced) {
        mark = FileLock();
        return removed;
    }
    if (busy) {
        const QString holder = ExclusiveHolder(path);
        return path + QStringLiteral(" is held by ") + (holder.isEmpty() ? QStringLiteral("another process") : holder) +
               QStringLiteral(", so Tarvio can't mark its version as in use. Start Tarvio again once that has ended.");
    }
    // A mark that cannot be made or used (a read-only install, something else at its name)
    // leaves the folder unmarked; no start removes a folder whose mark it cannot take either.
    return std::nullopt;
}

bool Install::AnyVersionInUse() const {
    const QStringList names = VersionNames(*this);
    return std::any_of(names.begin(), names.end(), [this](const QString& name) { return InUse(*this, name); });
}

std::optional<Release> Install::Pending() const {
    std::optional<Release> release = PendingRecord(*this);
    if (!release || !QFileInfo::exists(PackagePath(*release))) return std::nullopt;
    return release;
}

void Install::SetPending(const Release& release) const {
    const nlohmann::ordered_json document = {{"version", release.Version.toStdString()},
                                             {"file", release.File.toStdString()},
                                             {"size", release.Size},
                                             {"sha256", release.Sha256.toStdString()}};
    QSaveFile file(PendingFile(*this));
    const std::string text = document.dump();
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
        !file.commit())
        Fail(QStringLiteral("couldn't record the downloaded update: ") + file.errorString());
}

void Install::ClearPending() const { QFile::remove(PendingFile(*this)); }

namespace {

QString FailedFile(const Install& install) { return install.Packages() + QStringLiteral("/failed.json"); }

}  // namespace

QStringList Install::FailedVersions() const {
    QFile file(FailedFile(*this));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray content = file.read(64 * 1024);
    QStringList versions;
    try {
        const auto document = nlohmann::json::parse(content.begin(), content.end());
        if (!document.is_array()) return {};
        for (const auto& version : document)
            if (version.is_string()) versions.append(QString::fromStdString(version.get<std::string>()));
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return versions;
}

void Install::RecordFailed(const QString& version) const {
    QStringList versions = FailedVersions();
    if (versions.contains(version)) return;
    versions.append(version);
    nlohmann::json document = nlohmann::json::array();
    for (const QString& each : versions) document.push_back(each.toStdString());
    const std::string text = document.dump();
    QDir().mkpath(Packages());
    // Lost only with the disk: the release is then offered once more and tried again.
    QSaveFile file(FailedFile(*this));
    if (file.open(QIODevice::WriteOnly) && file.write(text.data(), qint64(text.size())) == qint64(text.size()))
        file.commit();
}

void Install::DiscardPending() const {
    if (const std::optional<Release> release = PendingRecord(*this)) QFile::remove(PackagePath(*release));
    ClearPending();
}

namespace {

// A new link beside `current`, renamed over it: `current` always names a whole version.
void PointCurrent(const Install& install, const QByteArray& target, const QString& failure) {
    const QByteArray link = QFile::encodeName(install.Folder() + QStringLiteral("/.current.new"));
    ::unlink(link.constData());
    if (::symlink(target.constData(), link.constData()) != 0) FailWithErrno(failure, errno);
    if (::rename(link.constData(), QFile::encodeName(install.Current()).constData()) != 0) {
        const int error = errno;
        ::unlink(link.constData());
        FailWithErrno(failure, error);
    }
}

void SwitchCurrent(const Install& install, const QString& version) {
    PointCurrent(install, QFile::encodeName(QStringLiteral("versions/") + version),
                 QStringLiteral("couldn't switch to the new version"));
}

// Why a spawned trial did not answer as it should; none when it did.
std::optional<QString> Judge(int status, bool ended, const QByteArray& output) {
    if (!ended)
        return QStringLiteral("it didn't answer within %1 seconds").arg(qint64(TrialTimeLimit.count()));
    if (WIFSIGNALED(status)) return QStringLiteral("it ended with signal %1").arg(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return QStringLiteral("it ended with exit code %1").arg(WEXITSTATUS(status));
    // Any version: a build may be installed or published under another one.
    if (!VersionPattern().match(QString::fromUtf8(output).trimmed()).hasMatch())
        return QStringLiteral("it didn't give its version");
    return std::nullopt;
}

}  // namespace

std::optional<QString> TryProgram(const QString& program) {
    const auto doesNotStart = [](const QString& why) { return QStringLiteral("the new version doesn't start: ") + why; };
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return doesNotStart(QString::fromLocal8Bit(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // Nothing of this program's: no terminal input, no inherited descriptor, a group of its own.
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    ::posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const QByteArray path = QFile::encodeName(program);
    std::string argument = VersionArgument;
    char* argv[] = {const_cast<char*>(path.constData()), argument.data(), nullptr};
    pid_t child = -1;
    const int error = ::posix_spawn(&child, path.constData(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        return doesNotStart(QString::fromLocal8Bit(std::strerror(error)));
    }
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = qint64(std::chrono::milliseconds(TrialTimeLimit).count());
    QByteArray output;
    for (;;) {
        const qint64 left = limit - clock.elapsed();
        if (left <= 0) break;
        pollfd wait{ends[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end: the program and all it started closed their output
        if (output.size() < 64 * 1024) output.append(buffer, qsizetype(got));
    }
    ::close(ends[0]);
    int status = 0;
    bool ended = false;
    for (;;) {
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == child || (reaped < 0 && errno != EINTR)) {
            ended = reaped == child;
            break;
        }
        if (clock.elapsed() >= limit) break;
        ::usleep(5000);
    }
    // Whatever it left running goes with its group; past the limit, it goes too.
    ::kill(-child, SIGKILL);
    if (!ended) {
        // A killed process ends at once; the bound is for one that the system holds.
        for (int tries = 0; tries < 400 && ::waitpid(child, &status, WNOHANG) == 0; ++tries) ::usleep(5000);
    }
    if (const std::optional<QString> why = Judge(status, ended, output)) return doesNotStart(*why);
    return std::nullopt;
}

void Install::GiveUpCurrent(const QByteArray& target) const {
    if (const std::optional<QString> version = CurrentVersion()) RecordFailed(*version);
    if (target.isEmpty() || target == CurrentTarget()) return;
    PointCurrent(*this, target, QStringLiteral("couldn't switch back to the version that ran"));
}

bool Install::ApplyPending(const QString& runningVersion, const UpdateLock&) const {
    const std::optional<Release> release = Pending();
    const std::optional<QString> current = CurrentVersion();
    // Nothing to go back to: an older or the same release would only be unpacked for nothing.
    if (!release || !IsNewer(release->Version, runningVersion) ||
        (current && !IsNewer(release->Version, *current)) || FailedVersions().contains(release->Version)) {
        DiscardPending();
        return false;
    }
    const QString package = PackagePath(*release);
    const QString staging = Versions() + QStringLiteral("/.") + release->Version + QString::fromLatin1(UnpackingSuffix);
    const QString target = VersionFolder(release->Version);
    bool moved = false;
    // A refused release leaves nothing behind and is no longer waiting.
    const auto cleanUp = [&] {
        Vantrel::Files::TryDeleteDirectory(staging);
        if (moved) Vantrel::Files::TryDeleteDirectory(target);
        DiscardPending();
    };
    try {
        if (Vantrel::Checksums::Sha256(package) != release->Sha256)
            Fail(QStringLiteral("the downloaded update doesn't match its SHA-256"));
        // Held until the new folder is in place, so that no copy starts from the old one.
        const FileLock claim = ClaimVersion(*this, release->Version);
        if (claim.Result() == FileLock::Outcome::Busy) {
            SwitchCurrent(*this, release->Version);
            DiscardPending();
            return true;
        }
        Vantrel::Files::TryDeleteDirectory(staging);
        if (!QDir().mkpath(staging)) FailWithErrno(QStringLiteral("couldn't make ") + staging, errno);
        try {
            Vantrel::Archive::Unpack(package, staging, MaxUnpackedBytes);
        } catch (const Vantrel::ArchiveTooLarge&) {
            Fail(QStringLiteral("the update unpacks to more than %1 GiB").arg(MaxUnpackedBytes >> 30));
        }
        const QFileInfo executable(staging + u'/' + QString::fromLatin1(ExecutableName));
        if (!executable.isFile() || executable.isSymLink() || !executable.isExecutable())
            Fail(QStringLiteral("the update holds no program to start"));
        // Tried where it was unpacked, so that `current` never names a version that can't start.
        if (const std::optional<QString> failure = TryProgram(executable.filePath())) {
            RecordFailed(release->Version);
            Fail(*failure);
        }
        Vantrel::Files::TryDeleteDirectory(target);
        if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(target).constData()) != 0)
            FailWithErrno(QStringLiteral("couldn't move the new version into place"), errno);
        moved = true;
        SwitchCurrent(*this, release->Version);
    } catch (const UpdateError&) {
        cleanUp();
        throw;
    } catch (const std::exception& e) {
        cleanUp();
        Fail(QString::fromUtf8(e.what()));
    }
    DiscardPending();
    return true;
}

void Install::PruneVersions(const QString& runningVersion, const UpdateLock&) const {
    const std::optional<QString> currentVersion = CurrentVersion();
    if (!currentVersion) return;
    // This process's own folder, whatever version it names itself.
    const QFileInfo running(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    const QString ownFolder = QFileInfo(running.absolutePath()).absolutePath() == QFileInfo(Versions()).canonicalFilePath()
                                  ? running.dir().dirName()
                                  : QString();
    const QStringList names = VersionNames(*this);
    std::optional<QString> before;
    for (const QString& name : names)
        if (IsNewer(*currentVersion, name) && (!before || IsNewer(name, *before))) before = name;
    for (const QString& name : names) {
        if (name == currentVersion || name == runningVersion || name == before || name == ownFolder) continue;
        // Held while the folder goes; a copy running from it keeps it, and so does a mark that
        // cannot be judged.
        const FileLock claim = ClaimVersion(*this, name);
        if (!claim.IsTaken()) continue;
        Vantrel::Files::TryDeleteDirectory(VersionFolder(name));
    }
}

}  // namespace Tarvio::SelfUpdate
