#pragma once

#include <chrono>
#include <stop_token>

#include <QCoroTask>

namespace Vantrel {

// Waits on the current thread's event loop without blocking it. Throws
// OperationCanceled as soon as the token is stopped, also while waiting.
QCoro::Task<> Delay(std::chrono::milliseconds duration, std::stop_token token = {});

}  // namespace Vantrel
