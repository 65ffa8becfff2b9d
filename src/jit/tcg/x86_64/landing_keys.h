// The numbers of the keys of the blocks that returns go to, which choose the returns' rings of predictions.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "base/async/spin_lock.h"

namespace zova {

/// Gives each key and flags2 of a block that a return goes to a number of its own, from 1 on, for as long as the
/// process runs: the number chooses the ring of return predictions that the calls and returns of that key take
/// (tcg_return_ring()). Zero is no key's. Past `most` keys, those not numbered yet get zero, as they do where they
/// are only looked for. The map is made on first use and never destroyed.
class LandingKeys {
public:
    static constexpr size_t MOST = size_t{1} << 20;

    constexpr explicit LandingKeys(size_t most = MOST) : most_(most) {}

    /// With `add` false, a key that has no number yet is given none.
    uint32_t number(uint64_t key, uint64_t flags2, bool add = true) {
        LockGuard locked(lock_);
        if (!numbers_) {
            numbers_ = new std::map<std::pair<uint64_t, uint64_t>, uint32_t>;
        }
        const auto found = numbers_->find({key, flags2});
        if (found != numbers_->end()) {
            return found->second;
        }
        if (!add || numbers_->size() >= most_) {
            return 0;
        }
        const auto number = uint32_t(numbers_->size() + 1);
        numbers_->emplace(std::pair{key, flags2}, number);
        return number;
    }

private:
    const size_t most_;
    SpinLock lock_;
    std::map<std::pair<uint64_t, uint64_t>, uint32_t>* numbers_ = nullptr;
};

/// The back end's own, for every translating thread.
extern constinit LandingKeys landing_keys;

}  // namespace zova
