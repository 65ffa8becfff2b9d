// What the schema's generated records are made of, besides strings, vectors and optionals.

#pragma once

#include <type_traits>
#include <utility>

#include "base/zapi/visitor.h"

namespace zova {

/// The part of Variant that does not depend on its types.
class VariantStorage {
public:
    VariantStorage() = default;
    VariantStorage(const VariantStorage& other);
    VariantStorage(VariantStorage&& other) noexcept;
    VariantStorage& operator=(VariantStorage other) noexcept;
    ~VariantStorage();

    bool empty() const { return !value_; }

protected:
    struct Ops {
        int index;
        void* (*copy)(const void* value);
        void (*destroy)(void* value);
    };

    VariantStorage(void* value, const Ops* ops) : value_(value), ops_(ops) {}

    void* value_ = nullptr;
    const Ops* ops_ = nullptr;
};

/// One value of one of Ts, or nothing: the `u` of a union or an alternate.
///
///     SocketAddress address{.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{.path = path}};
///     if (const auto* inet = address.u.get_if<InetSocketAddress>()) ...
///
/// Unlike std::variant it keeps the value on the heap, and needs the definition of only those types that are asked
/// for. That lets types contain themselves and keeps the schema's headers quick to compile.
template <class... Ts>
class Variant : public VariantStorage {
public:
    template <class T>
    static constexpr bool can_hold = (std::is_same_v<T, Ts> || ...);

    Variant() = default;

    template <class T, class Value = std::remove_cvref_t<T>, class = std::enable_if_t<can_hold<Value>>>
    Variant(T&& value) : VariantStorage(new Value(std::forward<T>(value)), &OPS<Value>) {}

    /// Replaces the value by an empty T.
    template <class T>
    T& emplace() {
        *this = T{};
        return get<T>();
    }

    template <class T>
    bool holds() const {
        static_assert(can_hold<T>);
        return value_ && ops_->index == index_of<T>();
    }

    template <class T>
    T* get_if() {
        return holds<T>() ? static_cast<T*>(value_) : nullptr;
    }

    template <class T>
    const T* get_if() const {
        return holds<T>() ? static_cast<const T*>(value_) : nullptr;
    }

    template <class T>
    T& get() {
        assert(holds<T>());
        return *static_cast<T*>(value_);
    }

    template <class T>
    const T& get() const {
        assert(holds<T>());
        return *static_cast<const T*>(value_);
    }

    /// Calls `function` with the value, if there is one.
    template <class F>
    void visit(F function) {
        ((holds<Ts>() ? void(function(get<Ts>())) : void()), ...);
    }

    template <class F>
    void visit(F function) const {
        ((holds<Ts>() ? void(function(get<Ts>())) : void()), ...);
    }

private:
    template <class T>
    static constexpr int index_of() {
        int index = 0;
        (void)((std::is_same_v<T, Ts> || (++index, false)) || ...);
        return index;
    }

    template <class T>
    static constexpr Ops OPS{
        .index = index_of<T>(),
        .copy = [](const void* value) -> void* { return new T(*static_cast<const T*>(value)); },
        .destroy = [](void* value) { delete static_cast<T*>(value); },
    };
};

/// Stands in for std::optional<T> as a member of T itself.
template <class T>
class Box {
public:
    Box() = default;
    Box& operator=(T value) {
        slot_ = std::move(value);
        return *this;
    }

    T& emplace() { return slot_.template emplace<T>(); }
    void reset() { slot_ = Variant<T>(); }

    bool has_value() const { return !slot_.empty(); }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return slot_.template get<T>(); }
    const T& operator*() const { return slot_.template get<T>(); }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }

    /// Null when empty.
    T* get() { return slot_.template get_if<T>(); }
    const T* get() const { return slot_.template get_if<T>(); }

private:
    Variant<T> slot_;
};

}  // namespace zova
