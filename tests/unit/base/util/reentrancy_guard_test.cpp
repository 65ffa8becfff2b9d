// Re-entrancy guard scopes: nesting, a part that shares the guard of its whole, and scopes opened without the big
// lock, which hold for their own thread only.

#include "base/util/reentrancy_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/async/big_lock.h"

namespace zova {
namespace {

TEST(ReentrancyGuard, ScopesNestAndAPartStandsForItsWhole) {
    const BigLockGuard lock;
    MemReentrancyGuard whole, part;
    reentrancy_guard_share(&part, &whole);
    {
        const ReentrancyScope outer(&part);
        EXPECT_FALSE(outer.reentered());
        EXPECT_TRUE(whole.engaged);
        EXPECT_FALSE(part.engaged);
        const ReentrancyScope inner(&whole);
        EXPECT_TRUE(inner.reentered());
    }
    EXPECT_FALSE(whole.engaged);
    EXPECT_FALSE(ReentrancyScope(nullptr).reentered());

    reentrancy_guard_share(&part, nullptr);
    const ReentrancyScope own(&part);
    EXPECT_TRUE(part.engaged);
    EXPECT_FALSE(whole.engaged);
}

TEST(ReentrancyGuard, WithoutTheBigLockAScopeHoldsForItsOwnThread) {
    MemReentrancyGuard guard;
    bool seen_by_other = true;
    bool seen_under_lock = false;
    {
        const ReentrancyScope io_thread(&guard);
        EXPECT_FALSE(io_thread.reentered());
        // Another thread's register access, under the lock, is not refused meanwhile.
        std::thread other([&] {
            const BigLockGuard lock;
            seen_by_other = ReentrancyScope(&guard).reentered();
        });
        other.join();
        // The thread's own DMA that reaches the registers, which the dispatch makes under the lock, is.
        const BigLockGuard lock;
        seen_under_lock = ReentrancyScope(&guard).reentered();
    }
    EXPECT_FALSE(seen_by_other);
    EXPECT_TRUE(seen_under_lock);
    EXPECT_FALSE(guard.engaged);
    EXPECT_FALSE(ReentrancyScope(&guard).reentered());
}

TEST(ReentrancyGuard, ScopesWithoutTheLockMayEndOutOfOrder) {
    MemReentrancyGuard first, second;
    auto a = std::make_unique<ReentrancyScope>(&first);
    auto b = std::make_unique<ReentrancyScope>(&second);
    a.reset();
    EXPECT_FALSE(ReentrancyScope(&first).reentered());
    EXPECT_TRUE(ReentrancyScope(&second).reentered());
    b.reset();
    EXPECT_FALSE(ReentrancyScope(&second).reentered());
}

}  // namespace
}  // namespace zova
