#pragma once

// The steps of installing one tool release, in the order ToolManager::Install takes them:
// for each artifact its published checksum, the download, the check and unpacking or
// storing it; then the executables' trial run and the move into the version folder.
// ToolManager's set-up itself (SetUpAsync, Install) is defined beside these in tool_setup.cpp.

#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>
#include <type_traits>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "core/off_thread.h"
#include "core/process_runner.h"
#include "tools/archive.h"
#include "tools/tool_error.h"
#include "tools/tool_source.h"

namespace Vantrel {

class IFetcher;

namespace ToolSetup {

// The most that one download may unpack to: far above the largest tool, whose
// builds unpack to a few hundred megabytes.
inline constexpr qint64 MaxUnpackedBytes = qint64(4) << 30;

// Runs a file step on the thread pool; input/output, access and archive failures
// become ToolError::Disk.
template <typename F>
QCoro::Task<std::invoke_result_t<const F&>> Disk(const F& step) {
    try {
        co_return co_await OffThread(step);
    } catch (const std::system_error& error) {
        throw ToolException(ToolError{ToolError::Disk{QString::fromUtf8(error.what())}});
    } catch (const ArchiveError& error) {
        throw ToolException(ToolError{ToolError::Disk{QString::fromUtf8(error.what())}});
    }
}

// The SHA-256 the artifact must have: its own, or its entry in the release's checksum file.
// None for an unchecked archive that its git tree verifies; an artifact with neither is
// refused before anything is downloaded.
QCoro::Task<std::optional<QString>> PublishedChecksum(IFetcher& fetcher, const ToolArtifact& artifact,
                                                      std::stop_token token);

// Downloads the artifact to the file; progress runs from 0 to 1.
QCoro::Task<> Download(IFetcher& fetcher, const ToolArtifact& artifact, QString file,
                       std::function<void(double)> progress, std::stop_token token);

// Checks the download against the checksum or, without one, against the git tree of its
// tag. A download that fails is deleted and the install fails with ChecksumMismatch.
QCoro::Task<> Verify(IFetcher& fetcher, const ToolArtifact& artifact, QString file,
                     std::optional<QString> expected, std::stop_token token);

// Moves the download under its KeepZipAs path in staging, or unpacks it there and deletes it.
// A download that would unpack to more than MaxUnpackedBytes is Disk, naming the tool and the bound.
QCoro::Task<> UnpackOrStore(const ToolSource& source, const ToolArtifact& artifact, QString file,
                            QString staging);

// Moves the source's executables, wherever they were unpacked, to the top of `to`, which
// is returned; the rest stays behind.
QString KeepOnlyExecutables(const ToolSource& source, const QString& from, const QString& to);

// Checks that every executable is there and marks it executable, then runs the first one
// and requires it to report the release's version. Throws NotRunnable otherwise.
QCoro::Task<> TrialRun(const ToolSource& source, const ToolRelease& release, QString staging,
                       std::stop_token token);

// Moves staging to `final` in the tool's folder, replacing a folder of that version.
QCoro::Task<> MoveIntoPlace(QString staging, QString toolDir, QString final);

// One run of a tool; one that cannot start is ToolError::NotRunnable.
QCoro::Task<ProcessRunner::Output> Run(QString executable, QStringList arguments, std::stop_token token);

// Creates the folder and its parents; throws std::filesystem::filesystem_error.
void MakeFolder(const QString& path);

}  // namespace ToolSetup

}  // namespace Vantrel
