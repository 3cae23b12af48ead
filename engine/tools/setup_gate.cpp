#include "tools/setup_gate.h"

#include <algorithm>

#include "core/cancellation.h"

namespace Vantrel {

QCoro::Task<> SetUpGate::AcquireAsync(std::stop_token token) {
    ThrowIfCancelled(token);
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    {
        // The stop may come from any thread; waking happens on the gate's loop, once.
        QObject* context = &context_;
        std::stop_callback onStop(token, [context, waiter] {
            QMetaObject::invokeMethod(
                context,
                [waiter] {
                    if (waiter->Done) return;
                    waiter->Done = true;
                    waiter->Cancelled = true;
                    waiter->Handle.resume();
                },
                Qt::QueuedConnection);
        });
        Suspend suspend{waiter.get()};
        co_await suspend;
    }
    if (waiter->Cancelled) {
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
        throw OperationCanceled();
    }
}

void SetUpGate::Release() {
    while (!waiters_.empty()) {
        const std::shared_ptr<Waiter> next = waiters_.front();
        waiters_.pop_front();
        if (next->Done) continue;
        next->Done = true;
        // The gate stays taken: it passes to the next waiter.
        QMetaObject::invokeMethod(
            &context_, [next] { next->Handle.resume(); }, Qt::QueuedConnection);
        return;
    }
    busy_ = false;
}

}  // namespace Vantrel
