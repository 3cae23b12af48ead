// Tool set-up: checking each tool's latest release and installing the ones
// that need it, through the steps of tool_setup.h.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <stdio.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/cancellation.h"
#include "core/captured.h"
#include "core/files.h"
#include "core/off_thread.h"
#include "core/process_runner.h"
#include "platform/file_moves.h"
#include "tools/archive.h"
#include "tools/checksums.h"
#include "tools/source_tree_check.h"
#include "tools/tool_manager.h"
#include "tools/tool_setup.h"

namespace Vantrel {

namespace {

QString Join(const QString& folder, const QString& name) {
    return QDir(folder).filePath(name);
}

// Gives the first line of a process's output, trimmed, for error messages: "v1.2\nmore" gives
// "v1.2", and text without a newline is trimmed whole.
QString FirstLine(const QString& text) {
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return (end < 0 ? text : text.left(end)).trimmed();
}

// Replaces whatever file is at `to`.
void MoveFile(const QString& from, const QString& to) {
    // rename(2) replaces an existing target in one step, but only within one file system; here
    // both paths lie under the tmp folder. Its errno goes into the thrown error.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw std::filesystem::filesystem_error("can't move", from.toStdString(), to.toStdString(),
                                                std::error_code(errno, std::generic_category()));
}

// Unpacked executables keep their bit; stored ones (bare downloads) get it.
void MakeExecutable(const QString& path) {
    // Always adds owner execute, and adds group or other execute only where that class can read:
    // 0644 becomes 0755 and 0600 becomes 0700. chmod runs only when the mode changes, and the mask
    // drops the file-type bits that stat reports.
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), path.toStdString());
    const mode_t wanted = info.st_mode | S_IXUSR | ((info.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                          ((info.st_mode & S_IROTH) ? S_IXOTH : 0);
    if (wanted != info.st_mode && ::chmod(name.constData(), wanted & 07777) != 0)
        throw std::system_error(errno, std::generic_category(), path.toStdString());
}

}  // namespace

// One step per artifact plus one for a preparation, so two artifacts and a preparation give 3.
int ToolManager::Steps(const ToolSource& source, const ToolRelease& release) {
    return int(release.Artifacts.size()) + (source.Prepare ? 1 : 0);
}

// A missing progress callback becomes a no-op, so callees call it without checks. Capture holds
// any exception so that the gate is released before Take rethrows it; otherwise a failed set-up
// would leave the gate held.
QCoro::Task<ToolManager::Report> ToolManager::SetUpAsync(bool force, std::function<void(double)> progress,
                                                         std::stop_token token) {
    if (!progress) progress = [](double) {};
    co_await setUpGate_.AcquireAsync(token);
    Captured<Report> outcome = co_await Capture(SetUpLocked(force, progress, token));
    setUpGate_.Release();
    co_return std::move(outcome).Take();
}

QCoro::Task<ToolManager::Report> ToolManager::SetUpLocked(bool force,
                                                          const std::function<void(double)>& progress,
                                                          std::stop_token token) {
    const State state = LoadState();

    bool allUsable = true;
    for (const ToolSource& source : sources_)
        if (StatusOf(source, state).Origin.Is<Origin::Missing>()) allUsable = false;
    // Throttled only when every source, optional ones too, has a usable copy, force is off and the
    // last check is under 24 hours old. Otherwise every source's latest release is looked up,
    // except a system ffmpeg's.
    if (allUsable && !force && state.LastUpdateCheck &&
        state.LastUpdateCheck->msecsTo(clock_()) < std::chrono::milliseconds(CheckInterval).count())
        co_return Report{true, {}};

    QList<std::pair<QString, Outcome>> outcomes;
    std::optional<ToolError> firstRequiredFailure;
    // A tool with a current copy keeps it as KeptCurrent, and a missing optional tool gets
    // NotInstalled. A missing required tool gets no outcome; only the first such problem is kept,
    // to be thrown later.
    const auto noteFailure = [&](const ToolSource& source, const std::optional<QString>& current,
                                 const ToolError& problem) {
        if (current)
            outcomes.append({source.Id, Outcome{Outcome::KeptCurrent{*current, problem}}});
        else if (source.Optional)
            outcomes.append({source.Id, Outcome{Outcome::NotInstalled{problem}}});
        if (!source.Optional && !firstRequiredFailure) firstRequiredFailure = problem;
    };

    struct PlanEntry {
        ToolSource Source;
        ToolRelease Release;
        std::optional<QString> Current;
    };
    QList<PlanEntry> plan;
    for (const ToolSource& source : sources_) {
        const ToolStatus status = StatusOf(source, state);
        if (status.Origin.Is<Origin::System>()) {
            outcomes.append({source.Id, Outcome{Outcome::UsingSystem{status.Directory.value_or(QString())}}});
            continue;
        }
        std::optional<QString> current;
        if (const auto* fetched = status.Origin.As<Origin::Fetched>()) current = fetched->Version;
        try {
            // Only ToolException is caught here; any other exception ends the whole set-up.
            ToolRelease release = co_await source.Latest(*fetcher_, token);
            // The same version as the current copy needs no download; any different version, newer
            // or not, is planned.
            if (current && release.Version == *current)
                outcomes.append({source.Id, Outcome{Outcome::UpToDate{release.Version}}});
            else
                plan.append({source, std::move(release), current});
        } catch (const ToolException& error) {
            noteFailure(source, current, error.Error());
        }
    }

    double total = 0;
    for (const PlanEntry& entry : plan) total += Steps(entry.Source, entry.Release);
    double done = 0;
    for (const PlanEntry& entry : plan) {
        // Maps progress within this entry to a fraction of all planned steps. With entries of 1
        // and 3 steps, total is 4, and p = 1.5 in the second entry gives (1.5 + 1) / 4 = 0.625. An
        // empty plan never divides by zero, because the loop does not run.
        const std::function<void(double)> report = [&progress, &done, total](double p) {
            progress((p + done) / total);
        };
        try {
            co_await Install(entry.Source, entry.Release, report, token);
            if (entry.Current)
                outcomes.append(
                    {entry.Source.Id, Outcome{Outcome::Updated{*entry.Current, entry.Release.Version}}});
            else
                outcomes.append({entry.Source.Id, Outcome{Outcome::Installed{entry.Release.Version}}});
        } catch (const ToolException& error) {
            noteFailure(entry.Source, entry.Current, error.Error());
        }
        // done advances after a failure too, so later entries start at the right offset.
        done += Steps(entry.Source, entry.Release);
        progress(done / total);
    }

    // Throws only when a required tool is still missing after the installs, judged from a fresh
    // read of the state file; a required tool that kept its older copy does not throw. Throwing
    // skips RecordCheck.
    if (firstRequiredFailure) {
        const State after = LoadState();
        for (const ToolSource& source : sources_)
            if (!source.Optional && StatusOf(source, after).Origin.Is<Origin::Missing>())
                throw ToolException(*firstRequiredFailure);
    }
    RecordCheck();
    co_return Report{false, outcomes};
}

QCoro::Task<> ToolManager::Install(const ToolSource& source, const ToolRelease& release,
                                   const std::function<void(double)>& progress, std::stop_token token) {
    // One tmp folder under the root serves every install; the one-set-up-at-a-time gate keeps two
    // installs from sharing it. It is emptied before use and deleted afterwards, and Capture lets
    // the deletion run before a failure is rethrown.
    const QString tmp = Join(root_, "tmp");
    const auto fresh = [tmp] {
        Files::TryDeleteDirectory(tmp);
        ToolSetup::MakeFolder(tmp);
    };
    co_await ToolSetup::Disk(fresh);
    Captured<void> outcome = co_await Capture(InstallIn(tmp, source, release, progress, token));
    const auto clean = [tmp] { Files::TryDeleteDirectory(tmp); };
    co_await OffThread(clean);
    std::move(outcome).Take();
}

QCoro::Task<> ToolManager::InstallIn(QString tmp, const ToolSource& source, const ToolRelease& release,
                                     const std::function<void(double)>& progress, std::stop_token token) {
    QString staging = Join(tmp, "unpacked");
    const auto makeStaging = [staging] { ToolSetup::MakeFolder(staging); };
    co_await ToolSetup::Disk(makeStaging);

    // Each artifact's checksum is looked up before its download, so an artifact with none fails
    // before it is downloaded. Artifact i reports progress from i to i + 1 steps.
    for (qsizetype i = 0; i < release.Artifacts.size(); ++i) {
        const ToolArtifact& artifact = release.Artifacts[i];
        const std::optional<QString> expected =
            co_await ToolSetup::PublishedChecksum(*fetcher_, artifact, token);
        const QString file = Join(tmp, QStringLiteral("download-%1.zip").arg(i));
        const double base = double(i);
        const std::function<void(double)> downloadProgress = [&progress, base](double fraction) {
            progress(base + fraction);
        };
        co_await ToolSetup::Download(*fetcher_, artifact, file, downloadProgress, token);
        co_await ToolSetup::Verify(*fetcher_, artifact, file, expected, token);
        co_await ToolSetup::UnpackOrStore(source, artifact, file, staging);
    }

    // Only the executables move to tmp/kept, which becomes the staging folder; everything else is
    // deleted with tmp.
    if (source.KeepOnlyExecutables) {
        const QString kept = Join(tmp, "kept");
        const auto keep = [&source, staging, kept] {
            return ToolSetup::KeepOnlyExecutables(source, staging, kept);
        };
        staging = co_await ToolSetup::Disk(keep);
    }
    // A source with a preparation is run by it, after the move.
    if (!source.Prepare) co_await ToolSetup::TrialRun(source, release, staging, token);

    // Each version gets its own folder under the tool's folder, named by the release version.
    const QString final = Join(ToolDir(source), release.Version);
    co_await ToolSetup::MoveIntoPlace(staging, ToolDir(source), final);
    if (source.Prepare) co_await Prepare(final, tmp, source, release, progress, token);

    // The version is recorded last, so a failure at any earlier step leaves the previously
    // recorded version, and its copy, in use.
    const auto record = [this, &source, &release] { RecordVersion(source.Id, release.Version); };
    co_await ToolSetup::Disk(record);
}

QCoro::Task<> ToolManager::Prepare(QString final, QString tmp, const ToolSource& source,
                                   const ToolRelease& release, const std::function<void(double)>& progress,
                                   std::stop_token token) {
    // When preparation failed, deletes the final folder and then rethrows; the state file still
    // names the previous version, because RecordVersion has not run.
    Captured<void> prepared = co_await Capture(PrepareIn(final, tmp, source, release, progress, token));
    if (prepared.Error) {
        // No half-prepared version stays behind.
        const auto remove = [final] { Files::TryDeleteDirectory(final); };
        co_await OffThread(remove);
        std::move(prepared).Take();
    }
}

QCoro::Task<> ToolManager::PrepareIn(QString final, QString tmp, const ToolSource& source,
                                     const ToolRelease& release, const std::function<void(double)>& progress,
                                     std::stop_token token) {
    // Finds deno through a fresh read of the state file, so a deno installed earlier in the same
    // set-up is found.
    std::optional<QString> deno;
    for (const ToolSource& candidate : sources_)
        if (candidate.Id == ToolSource::Deno().Id) {
            const ToolStatus status = StatusOf(candidate, LoadState());
            if (status.Directory) deno = Join(*status.Directory, candidate.Executables.value(0));
            break;
        }
    if (!deno)
        throw ToolException(
            ToolError{ToolError::NotRunnable{source.DisplayName + " needs deno, which isn't installed"}});

    // Reports every artifact step as done; the preparation is the last step that Steps counts.
    progress(double(release.Artifacts.size()));
    const QString scratch = Join(tmp, "prepare");
    const auto makeScratch = [scratch] { ToolSetup::MakeFolder(scratch); };
    co_await ToolSetup::Disk(makeScratch);
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    const ToolInstall install{final, release.Version, *deno, root_, QFileInfo(scratch).absoluteFilePath()};
    const QCoro::Task<> prepared = source.Prepare(install, token);
    co_await prepared;
    // A preparation that finishes without producing every executable fails, and Prepare then
    // deletes the folder.
    if (!HasExecutables(source, final))
        throw ToolSource::Unexpected(source.DisplayName + " install is incomplete");
}

void ToolManager::RecordVersion(const QString& id, const QString& version) {
    // Uses the same lock as RecordCheck, so loading, changing and saving happen as one step
    // against other writers.
    const std::lock_guard lock(stateLock_);
    State state = LoadState();
    state.SetVersion(id, version);
    Save(state);
}

// ---- The steps of one install ----

namespace ToolSetup {

void MakeFolder(const QString& path) {
    std::error_code error;
    // create_directories succeeds when the folder already exists; only a real failure throws.
    std::filesystem::create_directories(QFile::encodeName(path).constData(), error);
    if (error) throw std::filesystem::filesystem_error("can't create the folder", path.toStdString(), error);
}

QCoro::Task<std::optional<QString>> PublishedChecksum(IFetcher& fetcher, const ToolArtifact& artifact,
                                                      std::stop_token token) {
    // The checksum comes first from the artifact itself, then from its entry in the checksums
    // file. None is returned only for an unchecked artifact with a tree URL, which Verify then
    // checks against the tree.
    std::optional<QString> expected = artifact.Sha256;
    if (!expected && artifact.ChecksumsUrl) {
        const QByteArray sums = co_await fetcher.DataAsync(*artifact.ChecksumsUrl, token);
        expected = Checksums::Expected(Checksums::Parse(QString::fromUtf8(sums)), artifact.ChecksumEntry);
    }
    // An unchecked archive can be verified only against its git tree.
    if (!expected && (!artifact.Unchecked || !artifact.TreeUrl))
        throw ToolSource::Unexpected("no published checksum for " + artifact.ChecksumEntry);
    co_return expected;
}

QCoro::Task<> Download(IFetcher& fetcher, const ToolArtifact& artifact, QString file,
                       std::function<void(double)> progress, std::stop_token token) {
    co_await fetcher.DownloadAsync(artifact.Url, file, progress, token);
}

QCoro::Task<> Verify(IFetcher& fetcher, const ToolArtifact& artifact, QString file,
                     std::optional<QString> expected, std::stop_token token) {
    // The hash strings are compared exactly; on a mismatch the download is deleted before the
    // error is raised.
    if (expected) {
        const auto hash = [file] { return Checksums::Sha256(file); };
        const QString actual = co_await Disk(hash);
        if (actual != *expected) {
            Files::TryDeleteFile(file);
            throw ToolException(
                ToolError{ToolError::ChecksumMismatch{artifact.ChecksumEntry, *expected, actual}});
        }
        co_return;
    }
    // Reached only when PublishedChecksum returned none, which it does only when TreeUrl is set. A
    // difference is reported as ChecksumMismatch carrying its git blob hashes.
    const QByteArray tree = co_await fetcher.DataAsync(*artifact.TreeUrl, token);
    const auto compare = [tree, file] { return SourceTreeCheck::Compare(tree, file); };
    const std::optional<SourceTreeCheck::Difference> difference = co_await OffThread(compare);
    if (difference) {
        Files::TryDeleteFile(file);
        throw ToolException(ToolError{
            ToolError::ChecksumMismatch{artifact.ChecksumEntry, difference->Expected, difference->Actual}});
    }
}

QCoro::Task<> UnpackOrStore(const ToolSource& source, const ToolArtifact& artifact, QString file,
                            QString staging) {
    // With KeepZipAs, the download is stored, not unpacked, under that relative name in staging,
    // and its parent folders are created first.
    if (artifact.KeepZipAs) {
        const QString target = Join(staging, *artifact.KeepZipAs);
        const auto store = [file, target] {
            MakeFolder(QFileInfo(target).absolutePath());
            MoveFile(file, target);
        };
        co_await Disk(store);
    } else {
        const QString tool = source.DisplayName;
        const auto unpack = [file, staging, tool] {
            try {
                // Unpacking is capped at MaxUnpackedBytes; shifting by 30 turns the cap into whole
                // GiB for the message, so 4 << 30 bytes shows as 4.
                Archive::Unpack(file, staging, MaxUnpackedBytes);
            } catch (const ArchiveTooLarge&) {
                // Named by the tool, not by the scratch file it was downloaded to.
                throw ToolException(ToolError{ToolError::Disk{
                    QStringLiteral("%1 would unpack to more than %2 GiB").arg(tool).arg(MaxUnpackedBytes >> 30)}});
            }
            // The download is deleted only after a successful unpack, to free its space.
            Files::TryDeleteFile(file);
        };
        co_await Disk(unpack);
    }
}

QCoro::Task<> TrialRun(const ToolSource& source, const ToolRelease& release, QString staging,
                       std::stop_token token) {
    // Each executable must exist as a file and is marked executable before anything runs.
    for (const QString& executable : source.Executables) {
        const QString path = Join(staging, executable);
        if (!QFileInfo(path).isFile())
            throw ToolSource::Unexpected(source.DisplayName + " download doesn't contain " + executable);
        const auto mark = [path] { MakeExecutable(path); };
        co_await Disk(mark);
        // No publisher signature can be checked here; a source that asks for one
        // is refused.
        if (source.SignedBy) throw ToolException(ToolError{ToolError::SignatureInvalid{executable}});
    }
    // Runs the first executable with VersionArguments. A non-zero exit, or output that
    // ReportsVersion rejects, fails with the first output line and the exit code, for example
    // "yt-dlp: expected 1.2, got \"1.1\" (exit 0)".
    const ProcessRunner::Output trial =
        co_await Run(Join(staging, source.Executables.value(0)), source.VersionArguments, token);
    if (trial.Status != 0 || !source.ReportsVersion(trial.Stdout, release.Version))
        throw ToolException(ToolError{
            ToolError::NotRunnable{QStringLiteral("%1: expected %2, got \"%3\" (exit %4)")
                                       .arg(source.DisplayName, release.Version, FirstLine(trial.Stdout),
                                            QString::number(trial.Status))}});
}

QCoro::Task<> MoveIntoPlace(QString staging, QString toolDir, QString final) {
    const auto move = [toolDir, final, staging] {
        MakeFolder(toolDir);
        // A folder already present for this version is removed first, so the move gets a free
        // target.
        Files::TryDeleteDirectory(final);
        Files::MoveDirectory(staging, final);
    };
    co_await Disk(move);
}

// Each executable is looked up by its file name alone, anywhere under from, and placed at the top
// of to, so "bin/ffmpeg" is searched for as "ffmpeg". Symbolic links are skipped, and an
// executable that is not found is left out.
QString KeepOnlyExecutables(const ToolSource& source, const QString& from, const QString& to) {
    MakeFolder(to);
    for (const QString& executable : source.Executables) {
        const QString name = QFileInfo(executable).fileName();
        if (!QFileInfo(from).isDir()) continue;
        QString found;
        // Breadth first, so a copy near the top wins.
        QStringList folders{from};
        while (!folders.isEmpty() && found.isEmpty()) {
            const QString folder = folders.takeFirst();
            const QFileInfoList entries = QDir(folder).entryInfoList(
                QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                QDir::Name);
            // A folder's files are checked before its subfolders are queued in name order, so the
            // shallowest match wins and, at the same depth, the earlier one by name.
            for (const QFileInfo& entry : entries) {
                if (entry.isFile() && entry.fileName() == name) {
                    found = entry.filePath();
                    break;
                }
            }
            for (const QFileInfo& entry : entries)
                if (entry.isDir()) folders.append(entry.filePath());
        }
        if (found.isEmpty()) continue;
        const QString target = Join(to, name);
        // A file already at the target stays.
        const int error = Platform::MoveFileWithoutReplacing(found, target);
        // EEXIST means two executables share a file name; the one moved first stays.
        if (error != 0 && error != EEXIST)
            throw std::filesystem::filesystem_error("can't move", found.toStdString(), target.toStdString(),
                                                    std::error_code(error, std::generic_category()));
    }
    return to;
}

QCoro::Task<ProcessRunner::Output> Run(QString executable, QStringList arguments, std::stop_token token) {
    try {
        // A launch failure reported as std::system_error becomes NotRunnable with its text; other
        // exceptions pass through unchanged.
        co_return co_await ProcessRunner::RunAsync(executable, arguments, token);
    } catch (const std::system_error& error) {
        throw ToolException(ToolError{ToolError::NotRunnable{QString::fromUtf8(error.what())}});
    }
}

}  // namespace ToolSetup

}  // namespace Vantrel
