/*
 * Finds which processes still run by reading /proc. ReadStat parses one stat file, and
 * AllProcesses gathers every numeric /proc entry into a snapshot. The exported probes filter that
 * snapshot by process group, by ancestry or by a single pid. StraysLeft and GroupEnds repeat their
 * probe inside WaitUntil, taking a fresh snapshot on each pass, until the set is empty or the
 * time-out passes.
 */
#include "support/process_probe.h"

#include <utility>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHash>

#include "support/test_support.h"

namespace Vantrel::Testing {

namespace {

struct ProcessStat {
    char State = 0;
    qint64 Parent = 0;
    qint64 Group = 0;
    // Zombies have ended and wait to be reaped.
    bool Live() const { return State != 'Z' && State != 'X'; }
};

// /proc/<pid>/stat: "pid (name) state ppid pgrp ..."; the name may hold blanks.
bool ReadStat(qint64 process, ProcessStat& stat) {
    QFile file(QString("/proc/%1/stat").arg(process));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.readAll();
    // The name sits in parentheses and may itself hold ')', so the last ')' ends it, and the state
    // begins two bytes later. For example, in "12 (a) b) S 1 12", the text after ") " is "S 1 12".
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return false;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields[0].isEmpty()) return false;
    // fields[0] starts with the state letter, fields[1] is the parent pid and fields[2] is the
    // group; shorter stats are rejected above.
    stat.State = fields[0][0];
    stat.Parent = fields[1].toLongLong();
    stat.Group = fields[2].toLongLong();
    return true;
}

// Every process /proc lists, with its stat, in the order /proc lists them.
QList<std::pair<qint64, ProcessStat>> AllProcesses() {
    QList<std::pair<qint64, ProcessStat>> processes;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 process = entry.toLongLong(&number);
        ProcessStat stat;
        // Non-numeric entries are skipped, and so is a process that ended between listing and
        // reading, because ReadStat fails for it.
        if (number && ReadStat(process, stat)) processes.append({process, stat});
    }
    return processes;
}

}  // namespace

QList<qint64> LiveProcessesInGroup(qint64 group) {
    QList<qint64> live;
    for (const auto& [process, stat] : AllProcesses())
        if (stat.Group == group && stat.Live()) live.append(process);
    return live;
}

QList<qint64> LiveDescendants(qint64 ancestor) {
    const QList<std::pair<qint64, ProcessStat>> processes = AllProcesses();
    // Parent links come from the same snapshot, so every walk below sees one consistent tree.
    QHash<qint64, qint64> parents;
    for (const auto& [process, stat] : processes) parents.insert(process, stat.Parent);
    QList<qint64> found;
    for (const auto& [process, stat] : processes) {
        qint64 up = stat.Parent;
        // Climbs until it reaches ancestor, pid 1, or 0 (a parent missing from the snapshot), or
        // until 64 steps. For example, with 300→200→100 and ancestor 100, process 300 climbs from
        // 200 to 100 and counts.
        for (int depth = 0; up > 1 && up != ancestor && depth < 64; ++depth) up = parents.value(up, 0);
        if (up == ancestor && stat.Live()) found.append(process);
    }
    return found;
}

QStringList StraysLeft(const QList<qint64>& helpers, std::chrono::milliseconds timeout) {
    QStringList strays;
    WaitUntil(
        [&] {
            strays.clear();
            for (const qint64 pid : LiveDescendants(::getpid())) {
                if (helpers.contains(pid)) continue;
                // cmdline separates arguments with NULs, so they become spaces. A process that is
                // gone by now leaves only its pid.
                QByteArray line = ReadFile(QString("/proc/%1/cmdline").arg(pid));
                strays << QString::number(pid) + " " + QString::fromUtf8(line.replace('\0', ' ')).trimmed();
            }
            return strays.isEmpty();
        },
        timeout);
    return strays;
}

bool ProcessRuns(qint64 process) {
    ProcessStat stat;
    return ReadStat(process, stat) && stat.Live();
}

bool GroupEnds(qint64 group, std::chrono::milliseconds timeout) {
    return WaitUntil([group] { return LiveProcessesInGroup(group).isEmpty(); }, timeout);
}

}  // namespace Vantrel::Testing
