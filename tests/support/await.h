#pragma once

// Runs coroutines to their end from plain code: tests and benchmarks.

#include <exception>
#include <optional>
#include <utility>

#include <QCoroTask>
#include <QEventLoop>

namespace Vantrel::Testing {

namespace Detail {
template <typename T>
QCoro::Task<> Drive(QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error, bool& done,
                    QEventLoop& loop) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
}  // namespace Detail

// Runs a coroutine to its end on a nested event loop and returns its result;
// its exceptions reach the caller.
template <typename T>
T Await(QCoro::Task<T>&& task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto driver = Detail::Drive<T>(std::move(task), result, error, done, loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
namespace Detail {
inline QCoro::Task<> DriveVoid(QCoro::Task<> task, std::exception_ptr& error, bool& done, QEventLoop& loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
}  // namespace Detail

inline void Await(QCoro::Task<>&& task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto driver = Detail::DriveVoid(std::move(task), error, done, loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
}

}  // namespace Vantrel::Testing
