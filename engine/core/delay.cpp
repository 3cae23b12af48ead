#include "core/delay.h"

#include <atomic>

#include <QCoroSignal>
#include <QTimer>

#include "core/cancellation.h"

namespace Vantrel {

QCoro::Task<> Delay(std::chrono::milliseconds duration, std::stop_token token) {
    ThrowIfCancelled(token);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    std::atomic<bool> cancelled = false;
    {
        // The stop may come from any thread; the timer is only touched on its own.
        std::stop_callback onStop(token, [&cancelled, &timer] {
            cancelled = true;
            QMetaObject::invokeMethod(&timer, [&timer] { timer.start(0); }, Qt::QueuedConnection);
        });
        timer.start(duration);
        co_await qCoro(&timer, &QTimer::timeout);
    }
    if (cancelled) throw OperationCanceled();
}

}  // namespace Vantrel
