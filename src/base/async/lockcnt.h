// ZovaLockcnt: a count of visitors and a lock in one word. Visitors walk a list without locking; whoever
// wants to free its elements must hold the lock and see no visitors.

#pragma once

#include <atomic>
#include <cstdint>

namespace zova {

struct ZovaLockcnt;

unsigned zova_lockcnt_count(const ZovaLockcnt* lockcnt);
/// Becomes a visitor. Only the first visitor has to wait for the lock to be free.
void zova_lockcnt_inc(ZovaLockcnt* lockcnt);
void zova_lockcnt_dec(ZovaLockcnt* lockcnt);
/// If the caller is the only visitor, trades its visit for the lock. Otherwise changes nothing.
[[nodiscard]] bool zova_lockcnt_dec_if_lock(ZovaLockcnt* lockcnt);
void zova_lockcnt_lock(ZovaLockcnt* lockcnt);
void zova_lockcnt_unlock(ZovaLockcnt* lockcnt);
/// Trades the lock for a visit.
void zova_lockcnt_inc_and_unlock(ZovaLockcnt* lockcnt);

struct ZovaLockcnt {
    void lock() { zova_lockcnt_lock(this); }
    void unlock() { zova_lockcnt_unlock(this); }

    std::atomic<uint32_t> word{0};  ///< The lock's state in bits 0-1, and the visitors above.
};

/// Visits for a scope.
class [[nodiscard]] LockcntVisit {
public:
    explicit LockcntVisit(ZovaLockcnt& lockcnt) : lockcnt_(lockcnt) { zova_lockcnt_inc(&lockcnt_); }
    LockcntVisit(const LockcntVisit&) = delete;
    LockcntVisit& operator=(const LockcntVisit&) = delete;
    ~LockcntVisit() { zova_lockcnt_dec(&lockcnt_); }

private:
    ZovaLockcnt& lockcnt_;
};

}  // namespace zova
