#include "rows.h"

namespace Tarvio {

Rows::Rows(QObject* parent) : QAbstractListModel(parent) {}

int Rows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

QVariant Rows::data(const QModelIndex& index, int role) const {
    if (role != RowRole || !index.isValid() || index.row() >= Count()) return {};
    return QVariant::fromValue(rows_[index.row()]);
}

QHash<int, QByteArray> Rows::roleNames() const { return {{RowRole, "row"}}; }

void Rows::Sync(const QList<Vantrel::QueueItem>&, AppModel*) {}

RowViewModel* Rows::At(int index) const { return index >= 0 && index < Count() ? rows_[index] : nullptr; }

int Rows::IndexOf(QUuid id) const { return positions_.value(id, -1); }

}  // namespace Tarvio
