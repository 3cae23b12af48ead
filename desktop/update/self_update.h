#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "platform/file_lock.h"

namespace Tarvio::SelfUpdate {

// A failure of self-update, with the text shown in "Couldn't check for updates (…)."
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    QString Message() const { return QString::fromUtf8(what()); }
};

// One release of the feed's list.
struct Release {
    QString Version;
    // A plain file name inside the feed folder.
    QString File;
    qint64 Size = 0;
    // Lower-case hex.
    QString Sha256;
    bool operator==(const Release&) const = default;
};

// The name of the feed's release list inside the feed folder.
inline constexpr const char* ReleaseListName = "releases.json";
// The manifest that marks an install folder as made by the install script.
inline constexpr const char* ManifestName = "manifest.json";
inline constexpr const char* ManifestMarker = "tarvio-user-install";

// "lead (reason)." with the reason's own final full stop dropped.
QString Wrapped(const QString& lead, QString reason);

// The most that a release's package may unpack to.
inline constexpr qint64 MaxUnpackedBytes = qint64(1) << 30;

// Semantic-version order: -1, 0 or 1; none when either text is not a version.
std::optional<int> CompareVersions(const QString& a, const QString& b);

// Reads the feed's release list. Throws UpdateError for a document that is not
// a valid list, or a release whose file is not a plain name inside the feed folder.
QList<Release> ParseReleaseList(const QByteArray& json);

// The release of the highest version above `running`, or none.
std::optional<Release> Newest(const QList<Release>& releases, const QString& running);

// The argument that makes the program print its version and end, before anything else runs.
inline constexpr const char* VersionArgument = "--version";
// How long a trial run of a new version's program may take.
inline constexpr std::chrono::seconds TrialTimeLimit{10};

// Runs `program` with VersionArgument in a child of its own process group, its output read,
// for at most TrialTimeLimit, and ends and reaps it and what it started: none when it
// printed a version and ended well, else why it doesn't start.
std::optional<QString> TryProgram(const QString& program);

// What a restart would start: the version, and whether it is a release this install
// downloaded (else scripts/install or another start put it in place).
struct ReadyUpdate {
    QString Version;
    bool Downloaded = false;
    bool operator==(const ReadyUpdate&) const = default;
};

class Install;

// Held while an update writes into an install: a download into packages/, an
// unpacking into versions/. Two copies can run from one install at once, so
// each takes it first, and a start removes what an update left only while it
// holds it. The system lets go of it when its process ends, however it ends.
class UpdateLock {
public:
    UpdateLock(UpdateLock&& other) noexcept = default;
    UpdateLock& operator=(UpdateLock&&) = delete;

private:
    friend class Install;
    explicit UpdateLock(Vantrel::Platform::FileLock lock) : lock_(std::move(lock)) {}
    Vantrel::Platform::FileLock lock_;
};

// The layout of an installed copy:
//   <folder>/manifest.json        written by the install script
//   <folder>/versions/<version>/  one folder per version, holding "tarvio" and the
//                                 in-use mark ".in-use"; a build that the install script
//                                 puts beside a running copy of its version is
//                                 "<version>+<n>"
//   <folder>/current              a link to the running version's folder
//   <folder>/packages/            downloaded releases and the pending marker
//   <folder>/update.lock          the update lock's file
class Install {
public:
    explicit Install(QString folder) : folder_(std::move(folder)) {}

    // The install that holds the running executable, or none for a copy run
    // from anywhere else.
    static std::optional<Install> OfRunningExecutable();
    // The install whose version folder holds `executable`, or none.
    static std::optional<Install> Holding(const QString& executable);

    const QString& Folder() const { return folder_; }
    QString Versions() const;
    QString VersionFolder(const QString& version) const;
    QString Current() const;
    QString Packages() const;
    // The executable of the version that `current` names.
    QString CurrentExecutable() const;
    // The version that `current` names, when it names a version folder of this install.
    std::optional<QString> CurrentVersion() const;
    // What a restart of `runningVersion` starts, as ApplyPending decides it: the waiting
    // release when it is newer than `runningVersion` and than the version `current` names,
    // else that version when it is newer than `runningVersion` and holds its program, whoever
    // put it there (an update of another copy, the install script); none that failed to start.
    std::optional<ReadyUpdate> Ready(const QString& runningVersion) const;
    // Where `current` leads, as its link says; empty when it is no link.
    QByteArray CurrentTarget() const;
    // The version `current` names didn't start: it is recorded as failed, so that no copy
    // offers it again, and `current` leads back to `target` (where CurrentTarget said it led
    // before), so that the launcher and every later start keep the version that ran. Throws
    // UpdateError.
    void GiveUpCurrent(const QByteArray& target) const;

    // The versions whose program did not start here; never offered again.
    QStringList FailedVersions() const;
    void RecordFailed(const QString& version) const;

    // Marks the version folder that this process runs from as in use for the rest of its
    // life: a shared lock on the folder's mark, which the system lets go of when the process
    // ends. Waits only briefly for a mark that another process holds. None when the process
    // may run on, else why it may not: its version was removed or replaced as it started, or
    // what holds the mark.
    static std::optional<QString> MarkRunningVersion();
    // Whether any running copy uses a version folder of the install.
    bool AnyVersionInUse() const;
    // The file in a version folder that running copies of it hold locked.
    QString InUseMark(const QString& version) const;

    // The verified release waiting to be applied, or none.
    std::optional<Release> Pending() const;
    // Records a downloaded and verified release as waiting (written whole).
    void SetPending(const Release& release) const;
    void ClearPending() const;
    // The waiting release's record and its package.
    void DiscardPending() const;
    QString PackagePath(const Release& release) const;

    // The update lock, or none while another process holds it. Throws
    // UpdateError when the lock's file cannot be opened.
    std::optional<UpdateLock> TryLock() const;
    QString LockPath() const;

    // Removes what updates that ended before finishing left: staging folders
    // in versions/ and partial downloads in packages/. Links are removed, never followed.
    void RemoveLeftovers(const UpdateLock& lock) const;

    // Unpacks the waiting release into its version folder and switches
    // `current` to it in one rename, when it is newer than `runningVersion`
    // and than the version `current` names; checks the package's SHA-256
    // again first. A version folder of the release that a running copy uses
    // is whole and is switched to as it is. A waiting release that is not
    // newer is discarded. The new program is tried (TryProgram) before `current` names
    // it. Returns whether `current` changed. Throws UpdateError; on failure `current` is
    // unchanged and the record, the package and the unpacked files go, and a program
    // that doesn't start is recorded as failed.
    bool ApplyPending(const QString& runningVersion, const UpdateLock& lock) const;

    // Removes the version folders other than the one `current` names, the
    // running one, the highest version below the current one and those that
    // running copies use.
    void PruneVersions(const QString& runningVersion, const UpdateLock& lock) const;

private:
    QString folder_;
};

// The hidden folders beside the version folders that a release is unpacked
// into (".<version>.unpacking") or the install script copies into
// (".<version>.installing") before it moves into place.
inline constexpr const char* UnpackingSuffix = ".unpacking";
inline constexpr const char* InstallingSuffix = ".installing";

// The executable's file name inside a version folder.
inline constexpr const char* ExecutableName = "tarvio";
// The in-use mark's file name inside a version folder: a file of the install's user that
// only that user can open, so that no other user can lock it.
inline constexpr const char* InUseMarkName = ".in-use";

}  // namespace Tarvio::SelfUpdate
