#pragma once

#include <QString>

#include "core/family.h"
#include "core/family_exception.h"

namespace Vantrel {

struct DeliveryErrorKinds {
    // The folder cannot be reached now (a file in its place, or neither it
    // nor its parent exists); the queue holds the download until it is back.
    struct DestinationUnavailable {
        QString Path;
        bool operator==(const DestinationUnavailable&) const = default;
    };
    // The folder cannot be created, or nothing can be created in it.
    struct DestinationNotWritable {
        QString Path;
        bool operator==(const DestinationNotWritable&) const = default;
    };
    // Copying or moving the finished file into place failed.
    struct Failed {
        QString Detail;
        bool operator==(const Failed&) const = default;
    };
};

// Why a finished file could not be delivered, with the text the user sees.
class DeliveryError : public Family<DeliveryErrorKinds, DeliveryErrorKinds::DestinationUnavailable,
                                    DeliveryErrorKinds::DestinationNotWritable, DeliveryErrorKinds::Failed> {
public:
    using Family::Family;

    QString Message() const;
};

using DeliveryException = FamilyException<DeliveryError, &DeliveryError::Message>;

}  // namespace Vantrel
