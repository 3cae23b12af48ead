#include "formatting.h"

namespace Tarvio::Formatting {

QString Bytes(qint64) { return {}; }
QString Duration(double) { return {}; }
QString Progress(const Vantrel::DownloadProgress&) { return {}; }
QString Count(int) { return {}; }
QString Status(const Vantrel::DownloadQueue::QueueSummary&) { return {}; }

}  // namespace Tarvio::Formatting
