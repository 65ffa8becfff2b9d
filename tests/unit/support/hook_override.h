// A hook slot that a case fills for its own lifetime. One process runs many cases, and the next must find in the
// slot what the program put there, not this case's stand-in nor the slot's harmless default.

#pragma once

#include <type_traits>
#include <utility>

namespace zova {

template <class Slot>
class HookOverride {
public:
    /// Keeps the slot's hook; the case may then fill the slot as often as it likes.
    explicit HookOverride(Slot& slot) : slot_(slot), saved_(slot) {}
    HookOverride(Slot& slot, std::type_identity_t<Slot> value) : slot_(slot), saved_(std::exchange(slot, value)) {}
    HookOverride(const HookOverride&) = delete;
    HookOverride& operator=(const HookOverride&) = delete;
    ~HookOverride() { slot_ = saved_; }

private:
    Slot& slot_;
    Slot saved_;
};

}  // namespace zova
