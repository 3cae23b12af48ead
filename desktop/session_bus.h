#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace Tarvio {

// Settles which session bus this process uses, before anything in it connects to one: the
// one set, or else the user bus in the runtime folder, as libdbus finds them. Without a bus,
// and when the bus takes connections but doesn't answer (libdbus and so Qt would wait on it
// for good), the process gets an address that fails at once, which also keeps libdbus from
// launching a bus of its own that would outlive the program. The tools we start get the
// environment as it came.
void SettleSessionBus();

// The address of the session bus to use; none when there is none to use.
std::optional<QByteArray> SessionBusAddress();

// Whether there is a session bus to use.
bool HasSessionBus();

// Why there is no session bus to use, as the end of a sentence ("there is no session bus");
// empty when there is one.
QString NoSessionBusReason();

}  // namespace Tarvio
