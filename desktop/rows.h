#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include "row_view_model.h"

namespace Tarvio {

class AppModel;

// The main window's row list: one RowViewModel per queue item, in queue
// order, under the one role "row". Sync keeps the row objects, so a view's
// bindings follow each row's own signals; it never resets the model.
class Rows : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the main window")
    Q_PROPERTY(int Count READ Count NOTIFY CountChanged)

public:
    enum Role { RowRole = Qt::UserRole + 1 };

    explicit Rows(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows in line with the items: removes rows of items that left
    // (from the end), then per position updates the row in place, moves it up
    // from further down, or inserts a new one.
    void Sync(const QList<Vantrel::QueueItem>& items, AppModel* owner);

    // Null when index is out of range.
    Q_INVOKABLE Tarvio::RowViewModel* At(int index) const;
    int Count() const { return static_cast<int>(rows_.size()); }
    // -1 when no row has the id.
    Q_INVOKABLE int IndexOf(QUuid id) const;

Q_SIGNALS:
    void CountChanged();

private:
    QList<RowViewModel*> rows_;
    // Id -> position in rows_; kept exact after every change of rows_.
    QHash<QUuid, int> positions_;
};

}  // namespace Tarvio
