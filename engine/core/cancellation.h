#pragma once

#include <exception>
#include <stop_token>

namespace Vantrel {

// The one cancellation exception of the program.
class OperationCanceled : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

inline void ThrowIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw OperationCanceled();
}

}  // namespace Vantrel
