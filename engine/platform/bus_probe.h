#pragma once

#include <chrono>

#include <QByteArray>

namespace Vantrel::Platform {

// Whether the D-Bus bus at `address` takes connections but doesn't answer the first steps a
// client takes (authentication, then Hello) within `bound`: a bus that is stopped or hangs.
// libdbus waits for those answers without a limit, so such a bus must not be connected to.
// False when it answers or refuses, when nothing is there (libdbus fails at once too), and
// for the transports this doesn't try (any but unix, and tcp to a numeric host).
bool BusIsSilent(const QByteArray& address, std::chrono::milliseconds bound);

}  // namespace Vantrel::Platform
