#pragma once

#include <cstdint>

#include <QString>

namespace Vantrel {

// Keeps the system from sleeping while downloads run, through systemd-logind's sleep
// inhibitor on the system D-Bus. Without a bus or logind, or when logind refuses, nothing
// happens and nothing fails. Use on the application's main thread only.
class KeepAwake {
public:
    static constexpr std::uint32_t Continuous = 0x80000000u;
    static constexpr std::uint32_t SystemRequired = 0x00000001u;

    // Continuous | SystemRequired takes the inhibitor (once); Continuous alone releases it.
    // Returns the previous flags.
    static std::uint32_t SetThreadExecutionState(std::uint32_t flags);

    // Uses the bus at this address instead of the system bus (empty: the system bus again).
    // Releases an inhibitor taken on the previous bus.
    static void UseBus(const QString& address);
};

}  // namespace Vantrel
