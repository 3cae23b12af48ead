#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <stop_token>

#include <QCoroTask>
#include <QObject>

namespace Vantrel {

// A semaphore of count 1 for coroutines on the main thread's loop: one holder
// at a time, the others wait without blocking a thread, first come first
// served. A waiter whose token stops leaves the queue with OperationCanceled.
class SetUpGate {
public:
    SetUpGate() = default;
    SetUpGate(const SetUpGate&) = delete;
    SetUpGate& operator=(const SetUpGate&) = delete;

    QCoro::Task<> AcquireAsync(std::stop_token token);
    // Hands the gate to the next waiter, or opens it.
    void Release();

private:
    struct Waiter {
        std::coroutine_handle<> Handle;
        bool Done = false;
        bool Cancelled = false;
    };
    struct Suspend {
        Waiter* Target;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { Target->Handle = handle; }
        void await_resume() const noexcept {}
    };

    QObject context_;
    bool busy_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace Vantrel
