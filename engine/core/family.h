#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace Vantrel {

// A closed family of record kinds: one value holds exactly one kind.
// `Kinds` is a struct that declares the nested kind types, so that callers
// can spell them through the family (`RunError::Failed`).
template <typename Kinds, typename... K>
class Family : public Kinds {
public:
    using Variant = std::variant<K...>;

    Family() = default;

    template <typename T>
        requires(std::is_same_v<std::remove_cvref_t<T>, K> || ...)
    Family(T&& kind) : value_(std::forward<T>(kind)) {}

    template <typename T>
    bool Is() const {
        return std::holds_alternative<T>(value_);
    }

    template <typename T>
    const T* As() const {
        return std::get_if<T>(&value_);
    }

    template <typename F>
    decltype(auto) Visit(F&& f) const {
        return std::visit(std::forward<F>(f), value_);
    }

    const Variant& Value() const { return value_; }

    bool operator==(const Family& other) const { return value_ == other.value_; }

private:
    Variant value_;
};

}  // namespace Vantrel
