/*
 * Moves a finished file into a destination folder under a free name without replacing anything.
 * Prepare checks or creates the folder and probes that a file can be made in it. Deliver calls
 * Prepare, derives a length-limited stem from the title, and copies the source to a hidden partial
 * file when a rename cannot work. It then tries numbered names until a non-replacing move
 * succeeds. RemoveStalePartials clears partial files left behind, and the async forms pass the
 * blocking work to OffThread.
 */
#include "download/delivery.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include "core/files.h"
#include "core/off_thread.h"
#include "download/file_naming.h"
#include "platform/file_moves.h"
#include "platform/volumes.h"

namespace Vantrel {

namespace {

constexpr int kMaxCandidates = 10000;

// The leading dot hides the file, the random UUID keeps concurrent deliveries into one folder
// apart, and the suffix is what RemoveStalePartials matches.
QString PartialName() {
    return QLatin1Char('.') + QUuid::createUuid().toString(QUuid::WithoutBraces) +
           QStringLiteral(".trv-partial");
}

DeliveryException Unavailable(const QString& folder) {
    return DeliveryException(DeliveryError{DeliveryError::DestinationUnavailable{folder}});
}

DeliveryException NotWritable(const QString& folder) {
    return DeliveryException(DeliveryError{DeliveryError::DestinationNotWritable{folder}});
}

DeliveryException Failed(const QString& detail) {
    return DeliveryException(DeliveryError{DeliveryError::Failed{detail}});
}

QString FullPath(const QString& folder) {
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

bool IsWritable(const QString& folder) {
    return Platform::ProbeNewFile(QDir(folder).filePath(PartialName())) == 0;
}

// The text after the file name's last dot; none for a dot at the end.
QString ExtensionOf(const QString& source) {
    const QString name = QFileInfo(source).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    return name.mid(dot + 1);
}

}  // namespace

void Delivery::Prepare(const QString& folder) {
    // An embedded NUL would cut the path short once it is encoded for the system calls, so it is
    // rejected up front.
    if (folder.isEmpty() || folder.contains(QChar(0))) throw Unavailable(folder);
    // Without its trailing separator, so that a file at "name/" is seen as a file.
    const QString full = FullPath(folder);
    const QFileInfo info(full);
    if (info.exists() && !info.isDir()) throw Unavailable(folder);
    if (!info.exists()) {
        const QString parent = QFileInfo(full).path();
        // parent == full happens only at the root, which has no parent to create under. A failed
        // mkdir still passes when the folder exists afterwards, for instance when something else
        // created it meanwhile.
        if (parent == full || !QFileInfo(parent).isDir()) throw Unavailable(folder);
        if (::mkdir(QFile::encodeName(full).constData(), 0777) != 0 && !QFileInfo(full).isDir())
            throw NotWritable(folder);
    }
    if (!IsWritable(folder)) throw NotWritable(folder);
}

QString Delivery::Deliver(const QString& source, const QString& title, const QString& destination,
                          bool forceCopy) {
    Prepare(destination);
    const QString folder = FullPath(destination);
    const QString extension = ExtensionOf(source);
    // Example: folder "/home/u/Downloads" (17 units) with extension "mp4" gives 251 - 17 - 4 =
    // 230. A very long folder path still leaves 16.
    const int budget =
        std::max(16, 251 - static_cast<int>(folder.size()) - static_cast<int>(extension.size() + 1));
    const QString stem = FileNaming::Sanitize(title, budget);

    QString partial;
    QString moving = source;
    // moving switches to the partial file only after the copy succeeds, so in the copy path the
    // source itself is never moved away. A failed copy deletes the partial file and throws.
    const auto copyToPartial = [&] {
        partial = QDir(folder).filePath(PartialName());
        if (const int error = Platform::CopyFileWithoutReplacing(source, partial)) {
            Files::TryDeleteFile(partial);
            throw Failed(Platform::ErrorText(error));
        }
        moving = partial;
    };
    if (forceCopy || !Platform::SameVolume(source, folder)) copyToPartial();

    QString lastError = QStringLiteral("too many files with the same name");
    // Candidate numbers run from 1 to kMaxCandidates. EEXIST means the name is taken, so the next
    // number is tried.
    for (int n = 1; n <= kMaxCandidates; ++n) {
        const QString target = QDir(folder).filePath(FileNaming::Candidate(stem, extension, n));
        const int error = Platform::MoveFileWithoutReplacing(moving, target);
        if (error == 0) return target;
        if (error == EEXIST) continue;
        if (error == EXDEV && partial.isEmpty()) {
            // One device mounted twice: rename refuses to cross mount points.
            copyToPartial();
            // Undoes the loop's increment so that the same name is tried again with the copy.
            // partial is now set, so a second EXDEV ends the loop with an error.
            --n;
            continue;
        }
        lastError = Platform::ErrorText(error);
        break;
    }
    // Every path that reaches here failed, so the copy is removed and the source stays where it
    // was.
    if (!partial.isEmpty()) Files::TryDeleteFile(partial);
    throw Failed(lastError);
}

void Delivery::RemoveStalePartials(const QString& folder) {
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) return;
    const QStringList names =
        dir.entryList({QStringLiteral("*.trv-partial")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (name.startsWith(QLatin1Char('.'))) Files::TryDeleteFile(dir.filePath(name));
}

QCoro::Task<> Delivery::PrepareAsync(QString folder) {
    const auto work = [&folder] { Prepare(folder); };
    co_await OffThread(work);
}

QCoro::Task<QString> Delivery::DeliverAsync(QString source, QString title, QString destination,
                                            bool forceCopy) {
    const auto work = [&] { return Deliver(source, title, destination, forceCopy); };
    co_return co_await OffThread(work);
}

}  // namespace Vantrel
