#include "core/detached.h"

#include <mutex>
#include <utility>

namespace Vantrel {

namespace {

std::mutex& HandlerLock() {
    static std::mutex lock;
    return lock;
}

DetachedFailureHandler& Handler() {
    static DetachedFailureHandler handler;
    return handler;
}

// Throwing out of a noexcept frame calls std::terminate with the exception still
// current, so the terminate handler (or a debugger) sees what it was.
[[noreturn]] void Terminate(std::exception_ptr failure) noexcept {
    std::rethrow_exception(std::move(failure));
}

void Report(std::exception_ptr failure) noexcept {
    DetachedFailureHandler handler;
    {
        const std::lock_guard guard(HandlerLock());
        handler = Handler();
    }
    if (!handler) Terminate(std::move(failure));
    handler(std::move(failure));
}

QCoro::Task<> Keep(QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) Report(std::move(failure));
}

}  // namespace

void StartDetached(QCoro::Task<> task) {
    // The keeper's own task is dropped here; QCoro frees its frame when it ends.
    Keep(std::move(task));
}

void SetDetachedFailureHandler(DetachedFailureHandler handler) {
    const std::lock_guard guard(HandlerLock());
    Handler() = std::move(handler);
}

}  // namespace Vantrel
