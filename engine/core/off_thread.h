#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent>

namespace Vantrel {

// Runs blocking work (hashing, unpacking, deletes with retries) on the thread
// pool and resumes on the caller's loop with its result; its exception is
// rethrown as it was, not wrapped as QUnhandledException. Taken by reference:
// await it in the same expression (the work lives in the caller's frame).
template <typename F>
QCoro::Task<std::invoke_result_t<const F&>> OffThread(const F& work) {
    using T = std::invoke_result_t<const F&>;
    if constexpr (std::is_void_v<T>) {
        const auto run = [&work]() -> std::exception_ptr {
            try {
                work();
                return {};
            } catch (...) {
                return std::current_exception();
            }
        };
        const std::exception_ptr error = co_await QtConcurrent::run(run);
        if (error) std::rethrow_exception(error);
    } else {
        using Outcome = std::pair<std::optional<T>, std::exception_ptr>;
        const auto run = [&work]() -> Outcome {
            try {
                return {work(), {}};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        };
        Outcome outcome = co_await QtConcurrent::run(run);
        if (outcome.second) std::rethrow_exception(outcome.second);
        co_return std::move(*outcome.first);
    }
}

}  // namespace Vantrel
