/*
 * Derives an item's title from its lookup summary, and its history keys from its link and
 * canonical link.
 */
#include "download/queue_item.h"

namespace Vantrel {

std::optional<QString> QueueItem::Title() const {
    if (!Summary) return std::nullopt;
    return Summary->Title;
}

QList<QString> QueueItem::Keys() const {
    QList<QString> keys{Url};
    if (Summary && Summary->CanonicalUrl && *Summary->CanonicalUrl != Url)
        keys.append(*Summary->CanonicalUrl);
    return keys;
}

}  // namespace Vantrel
