// The numbers of the keys that returns hand on to the landings of the blocks that they return to.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "base/async/spin_lock.h"

namespace zova {

/// Gives each key and flags2 that a return hands on to a landing a number of its own, from 1 on, for as long as the
/// process runs: the landing compares one 32-bit immediate where it would compare two 64-bit ones, and a return enters
/// it only where its key is the landing block's. Zero is no key's, and is a closed landing's. Past `most` keys, those
/// not numbered yet get zero: their landings stay closed, and their returns hand on UNNUMBERED, which no landing has,
/// and go to the lookup. The map is made on first use and never destroyed.
class LandingKeys {
public:
    static constexpr size_t MOST = size_t{1} << 20;
    static constexpr uint32_t UNNUMBERED = UINT32_MAX;

    constexpr explicit LandingKeys(size_t most = MOST) : most_(most) {}

    uint32_t number(uint64_t key, uint64_t flags2) {
        LockGuard locked(lock_);
        if (!numbers_) {
            numbers_ = new std::map<std::pair<uint64_t, uint64_t>, uint32_t>;
        }
        const auto found = numbers_->find({key, flags2});
        if (found != numbers_->end()) {
            return found->second;
        }
        if (numbers_->size() >= most_) {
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
