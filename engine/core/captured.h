#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoroTask>

namespace Vantrel {

// How a task ended: its value, or the exception it threw. Lets a caller clean up
// after the work whichever way it ended, then pass the failure on with Take().
template <typename T>
struct Captured {
    std::optional<T> Value;
    std::exception_ptr Error;

    // The value, or the task's own exception rethrown.
    T Take() && {
        if (Error) std::rethrow_exception(Error);
        return std::move(*Value);
    }
};

template <>
struct Captured<void> {
    std::exception_ptr Error;

    void Take() && {
        if (Error) std::rethrow_exception(Error);
    }
};

// Awaits the task and keeps how it ended; never throws what the task threw.
template <typename T>
QCoro::Task<Captured<T>> Capture(QCoro::Task<T> task) {
    Captured<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome.Value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.Error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace Vantrel
