#pragma once

#include <exception>
#include <functional>

#include <QCoroTask>

namespace Vantrel {

// Receives a failure that escaped a coroutine nobody awaits.
using DetachedFailureHandler = std::function<void(std::exception_ptr)>;

// Keeps a started coroutine alive to its end although nobody awaits it. A failure that
// escapes it goes to the process-wide handler, so none is lost silently.
void StartDetached(QCoro::Task<> task);

// Sets the handler for every detached coroutine; an empty one restores the default,
// which ends the process through std::terminate with the failure as the current exception.
void SetDetachedFailureHandler(DetachedFailureHandler handler);

}  // namespace Vantrel
