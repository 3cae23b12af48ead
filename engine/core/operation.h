#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <utility>

namespace Vantrel {

template <typename Signature>
class Operation;

// An operation held by a record: callable, possibly empty ("none"), and equal
// to another only when it is the same operation (copies share it).
template <typename R, typename... A>
class Operation<R(A...)> {
public:
    Operation() = default;

    template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, Operation> && std::is_invocable_r_v<R, const F&, A...>)
        Operation(F function)
        : function_(std::make_shared<const std::function<R(A...)>>(std::move(function))) {}

    R operator()(A... arguments) const { return (*function_)(std::forward<A>(arguments)...); }

    explicit operator bool() const { return function_ != nullptr; }

    bool operator==(const Operation&) const = default;

private:
    std::shared_ptr<const std::function<R(A...)>> function_;
};

}  // namespace Vantrel
