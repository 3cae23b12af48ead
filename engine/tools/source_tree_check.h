#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace Vantrel {

// Checks a source archive, for which no checksum is published, against the
// git tree of the same tag: every file that preparation keeps must carry the
// blob hash that the tree lists for its path, and every tree file under
// "server/src/" must be in the archive.
class SourceTreeCheck {
public:
    // One difference between the archive and the tree; the hashes are git
    // blob hashes, empty where one side has no such file.
    struct Difference {
        QString Path;
        QString Expected;
        QString Actual;
        bool operator==(const Difference&) const = default;
    };

    // git's hash of a blob: SHA-1 of "blob " + size + NUL + content, in
    // lower-case hexadecimal.
    static QString BlobHash(const QByteArray& content);

    // Whether preparation keeps the path, relative to the archive's top folder.
    static bool IsKept(const QString& relative);

    // The first difference, or none when the archive matches the tree. A tree
    // that is not JSON of the expected shape, or is truncated, and an archive
    // that cannot be read or has not exactly one top folder, are differences
    // too. Blocking: run it on a thread-pool thread.
    static std::optional<Difference> Compare(const QByteArray& treeJson, const QString& archivePath);
};

}  // namespace Vantrel
