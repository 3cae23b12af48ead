#pragma once

#include <QCoroTask>
#include <QString>

#include "download/delivery_error.h"

namespace Vantrel {

// Puts finished files into the user's folders under free names, never
// overwriting anything. Every failure is a DeliveryException.
//
// The plain operations block (a copy across volumes takes as long as the
// file is big) and may run on any thread; the *Async forms run them on the
// thread pool for callers on the UI thread.
class Delivery {
public:
    // Returns when the folder exists and a file can be created in it. A
    // missing folder whose parent exists is created (one level only).
    // DestinationUnavailable: a file stands there, or the folder and its
    // parent are both missing. DestinationNotWritable: it cannot be created
    // or written. The path in the error is the folder as given.
    static void Prepare(const QString& folder);

    // Moves source into destination as "<title>.<source extension>", or the
    // next free numbered name, and returns the delivered file's full path.
    // Within one file system this is a rename; otherwise (or with forceCopy)
    // the file is first copied to a hidden partial file in destination, which
    // is then renamed. A failure leaves the source where it was and no
    // partial file behind.
    static QString Deliver(const QString& source, const QString& title, const QString& destination,
                           bool forceCopy);

    // Deletes the hidden partial files (".<guid>.trv-partial") directly inside
    // the folder. A missing or unreadable folder and failed deletions are ignored.
    static void RemoveStalePartials(const QString& folder);

    static QCoro::Task<> PrepareAsync(QString folder);
    static QCoro::Task<QString> DeliverAsync(QString source, QString title, QString destination,
                                             bool forceCopy);
};

}  // namespace Vantrel
