#pragma once

#include <optional>

#include <QCoroTask>
#include <QMap>
#include <QString>

namespace Vantrel {

// Reads published checksum files and hashes downloads. Pure functions.
class Checksums {
public:
    // File name (exact, case-sensitive) to SHA-256 in lower-case hex; the empty
    // name holds a hash that names no file.
    using Map = QMap<QString, QString>;

    // Reads sha256sum lines ("hash  name", "hash *name", a bare hash) and
    // PowerShell's list ("Hash : ..."). Never fails: other lines are skipped.
    static Map Parse(const QString& text);

    // The hash listed for `entry`, else the single unnamed hash of a file that
    // holds nothing else, else none.
    static std::optional<QString> Expected(const Map& map, const QString& entry);

    // The SHA-256 of the file, in lower-case hex. Blocks while it reads the
    // file: on the UI thread use Sha256Async. Throws std::system_error when the
    // file cannot be read.
    static QString Sha256(const QString& path);

    // Sha256 on a thread-pool thread; its failures reach the awaiting caller.
    static QCoro::Task<QString> Sha256Async(QString path);
};

}  // namespace Vantrel
