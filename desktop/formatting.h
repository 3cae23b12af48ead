#pragma once

#include <QString>

#include "download/queue_item.h"
#include "download/records.h"

// The short texts of sizes, durations, progress, list sizes and the queue's
// status line. Sizes and rates take QLocale()'s decimal separator and list
// sizes its group separator; all other numbers are the same in every locale.
namespace Tarvio::Formatting {

QString Bytes(qint64 bytes);
QString Duration(double seconds);
QString Progress(const Vantrel::DownloadProgress& progress);
QString Count(int entries);
QString Status(const Vantrel::QueueSummary& summary);

}  // namespace Tarvio::Formatting
