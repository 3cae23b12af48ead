#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace Tarvio {

// The captions of a row's commands, one each: the row's buttons, its menu and the Item menu
// say the same words for the same command. QML reads them as RowCommands.Download and so on.
class RowCommands : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QString Download READ Download CONSTANT)
    Q_PROPERTY(QString Open READ Open CONSTANT)
    Q_PROPERTY(QString ShowInFolder READ ShowInFolder CONSTANT)
    Q_PROPERTY(QString DownloadAgain READ DownloadAgain CONSTANT)
    Q_PROPERTY(QString Retry READ Retry CONSTANT)
    Q_PROPERTY(QString Cancel READ Cancel CONSTANT)
    Q_PROPERTY(QString Remove READ Remove CONSTANT)

public:
    using QObject::QObject;

    static QString Download() { return tr("Download"); }
    static QString Open() { return tr("Open"); }
    static QString ShowInFolder() { return tr("Show in Folder"); }
    static QString DownloadAgain() { return tr("Download Again"); }
    static QString Retry() { return tr("Retry"); }
    static QString Cancel() { return tr("Cancel"); }
    static QString Remove() { return tr("Remove"); }
};

}  // namespace Tarvio
