/*
 * Turns each kind of delivery failure into the sentence the user sees. MessageOf has one overload
 * per kind, and Message passes it to Visit, which calls the overload that matches the kind held.
 */
#include "download/delivery_error.h"

namespace Vantrel {

namespace {

struct MessageOf {
    QString operator()(const DeliveryError::DestinationUnavailable& kind) const {
        return QStringLiteral("The folder ") + kind.Path +
               QStringLiteral(" isn't available right now. If it's on an external drive, connect the drive.");
    }
    QString operator()(const DeliveryError::DestinationNotWritable& kind) const {
        return QStringLiteral("Tarvio isn't allowed to save into ") + kind.Path + QLatin1Char('.');
    }
    QString operator()(const DeliveryError::Failed& kind) const {
        return QStringLiteral("The finished file couldn't be moved into place (") + kind.Detail +
               QStringLiteral(").");
    }
};

}  // namespace

QString DeliveryError::Message() const {
    return Visit(MessageOf{});
}

}  // namespace Vantrel
