#include "rows.h"

#include <algorithm>

#include <QQmlEngine>
#include <QSet>

namespace Tarvio {

Rows::Rows(QObject* parent) : QAbstractListModel(parent) {}

int Rows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

QVariant Rows::data(const QModelIndex& index, int role) const {
    if (role != RowRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return QVariant::fromValue(rows_[index.row()]);
}

QHash<int, QByteArray> Rows::roleNames() const { return {{RowRole, "row"}}; }

void Rows::Sync(const QList<Vantrel::QueueItem>& items, AppModel* owner) {
    const int before = Count();

    QSet<QUuid> ids;
    ids.reserve(items.size());
    for (const Vantrel::QueueItem& item : items) ids.insert(item.Id);

    // Removals first, from the end, a run of neighbours at a time.
    bool removed = false;
    for (int last = Count() - 1; last >= 0;) {
        if (ids.contains(rows_[last]->Id())) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !ids.contains(rows_[first - 1]->Id())) --first;
        const QList<RowViewModel*> gone = rows_.mid(first, last - first + 1);
        beginRemoveRows({}, first, last);
        rows_.remove(first, gone.size());
        endRemoveRows();
        // After the views let go of their delegates, so none sees its row vanish.
        for (RowViewModel* row : gone) {
            positions_.remove(row->Id());
            row->deleteLater();
        }
        removed = true;
        last = first - 1;
    }
    if (removed)
        for (int i = 0; i < Count(); ++i) positions_[rows_[i]->Id()] = i;

    for (int i = 0; i < items.size(); ++i) {
        const Vantrel::QueueItem& item = items[i];
        if (i < Count() && rows_[i]->Id() == item.Id) {
            rows_[i]->Update(item);
            continue;
        }
        // Rows before i are settled, so a row found here stands further down.
        const int found = positions_.value(item.Id, -1);
        if (found > i) {
            beginMoveRows({}, found, found, {}, i);
            rows_.move(found, i);
            endMoveRows();
            for (int k = i; k <= found; ++k) positions_[rows_[k]->Id()] = k;
            rows_[i]->Update(item);
            continue;
        }
        // A run of new items is one insertion: a long list of links is one change for the views.
        QList<RowViewModel*> fresh;
        for (int k = i; k < items.size() && (k == i || !positions_.contains(items[k].Id)); ++k) {
            auto* row = new RowViewModel(owner, items[k], this);
            QQmlEngine::setObjectOwnership(row, QQmlEngine::CppOwnership);
            row->Update(items[k]);
            fresh.append(row);
            // Provisional, so that an id the run repeats ends it; set for good below.
            positions_.insert(items[k].Id, k);
        }
        const int last = i + static_cast<int>(fresh.size()) - 1;
        beginInsertRows({}, i, last);
        rows_.insert(i, fresh.size(), nullptr);
        std::copy(fresh.begin(), fresh.end(), rows_.begin() + i);
        endInsertRows();
        for (int k = i; k < Count(); ++k) positions_[rows_[k]->Id()] = k;
        i = last;
    }

    // Only when the items repeat an id.
    if (Count() > items.size()) {
        const QList<RowViewModel*> gone = rows_.mid(items.size());
        beginRemoveRows({}, static_cast<int>(items.size()), Count() - 1);
        rows_.resize(items.size());
        endRemoveRows();
        for (RowViewModel* row : gone) row->deleteLater();
        positions_.clear();
        for (int k = 0; k < Count(); ++k) positions_[rows_[k]->Id()] = k;
    }

    if (Count() != before) Q_EMIT CountChanged();
}

RowViewModel* Rows::At(int index) const { return index >= 0 && index < Count() ? rows_[index] : nullptr; }

int Rows::IndexOf(QUuid id) const { return positions_.value(id, -1); }

}  // namespace Tarvio
