#pragma once

#include <QByteArray>
#include <QString>

namespace Vantrel {

// Deleting and moving files and folders that another process (a scanner, an
// indexer, a child that is still ending) may hold open for a moment.
//
// Every operation is synchronous and may sleep up to about one second in all:
// call it from a thread-pool thread when the caller is on the UI thread.
// A path that is empty or holds a NUL character is malformed and throws
// std::invalid_argument; that is the only failure the Try* operations report.
class Files {
public:
    // Deletes the folder with everything in it, if a folder is there. Makes up
    // to 10 attempts 100 ms apart and then gives up silently. A path that names
    // a file, or nothing, is left alone. A symbolic link is removed as a link;
    // its target is never touched.
    static void TryDeleteDirectory(const QString& path);

    // One attempt to delete the file; a missing file or folder and any
    // input/output or access error are ignored.
    static void TryDeleteFile(const QString& path);

    // Renames the folder to destination, which must not exist (an existing
    // destination, even an empty folder, makes every attempt fail). Makes up
    // to 10 attempts 100 ms apart; the failure of the last one is thrown as
    // std::filesystem::filesystem_error (a std::system_error with the errno).
    static void MoveDirectory(const QString& source, const QString& destination);

    // One attempt to rename the file or folder to destination, never replacing
    // anything there. Returns 0 or the errno; EEXIST means the destination exists.
    static int RenameNoReplace(const QString& source, const QString& destination);

    // Replaces the file whole with bytes, creating its folder as needed. The
    // bytes go to a new file of this save's own beside it, "<name>.<pid>-<random>.tmp"
    // (made exclusively, never through a link), reach the disk, and are renamed
    // over the file: a kill, a power cut or another process saving the same
    // file at the same moment leaves the old content or the new, never a mix.
    // The new file keeps the owner and permissions of the regular file it
    // replaces; a new one gets the usual ones (0666 less the umask).
    // What killed saves left beside it (temporaries of processes that no longer
    // run, and the older fixed "<name>.tmp" unless it is a folder) is removed
    // as it is, links never followed. One attempt, no pause; returns 0 or the
    // errno, and on failure the file is as it was.
    static int ReplaceFile(const QString& path, const QByteArray& bytes);
};

}  // namespace Vantrel
