#include "support/process_probe.h"

#include <QDir>
#include <QFile>

#include "support/test_support.h"

namespace Vantrel::Testing {

namespace {

struct ProcessStat {
    char State = 0;
    qint64 Group = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid pgrp ..."; the name may hold blanks.
bool ReadStat(qint64 process, ProcessStat& stat) {
    QFile file(QString("/proc/%1/stat").arg(process));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return false;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields[0].isEmpty()) return false;
    stat.State = fields[0][0];
    stat.Group = fields[2].toLongLong();
    return true;
}

}  // namespace

QList<qint64> LiveProcessesInGroup(qint64 group) {
    QList<qint64> live;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 process = entry.toLongLong(&number);
        ProcessStat stat;
        if (number && ReadStat(process, stat) && stat.Group == group && stat.State != 'Z' &&
            stat.State != 'X')
            live.append(process);
    }
    return live;
}

bool ProcessRuns(qint64 process) {
    ProcessStat stat;
    return ReadStat(process, stat) && stat.State != 'Z' && stat.State != 'X';
}

bool GroupEnds(qint64 group, std::chrono::milliseconds timeout) {
    return WaitUntil([group] { return LiveProcessesInGroup(group).isEmpty(); }, timeout);
}

}  // namespace Vantrel::Testing
