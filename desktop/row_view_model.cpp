#include "row_view_model.h"

namespace Tarvio {

RowViewModel::RowViewModel(AppModel* owner, const Vantrel::QueueItem& item, QObject* parent)
    : QObject(parent), owner_(owner), id_(item.Id), item_(item) {}

void RowViewModel::Update(const Vantrel::QueueItem& item) { item_ = item; }

QString RowViewModel::Facts(const Vantrel::QueueItem&) const { return QStringLiteral("Ready"); }

void RowViewModel::AddAll() {}
void RowViewModel::DownloadAgain() {}
void RowViewModel::Retry() {}
void RowViewModel::Remove() {}
void RowViewModel::Cancel() {}
void RowViewModel::Choose(int) {}
void RowViewModel::Download() {}
void RowViewModel::Open() {}
void RowViewModel::RevealInFolder() {}

}  // namespace Tarvio
