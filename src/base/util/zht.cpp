// The concurrent hash table.
//
// A map is an array of head buckets, each the start of a chain whose entries are packed towards its front.
// A writer holds the head's spin lock, and bumps its sequence counter round each change so that readers can
// retry. A resize locks every head, publishes a new map and leaves the old one to RCU.

#include "base/util/zht.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <vector>

#include "base/async/rcu.h"
#include "base/async/spin_lock.h"
#include "base/util/scope_guard.h"

namespace zova {
namespace {

constexpr size_t BUCKET_SLOTS = 4;
constexpr size_t CACHE_LINE = 64;
/// A map grows once it has more overflow buckets than this fraction of its heads.
constexpr size_t OVERFLOW_DIVISOR = 8;

struct alignas(CACHE_LINE) ZhtBucket {
    ~ZhtBucket() {
        for (ZhtBucket* bucket = next; bucket;) {
            delete std::exchange(bucket, bucket->next.exchange(nullptr));
        }
    }

    SpinLock lock;     ///< Used in heads only,
    SeqLock sequence;  ///< as is this.
    std::atomic<uint32_t> hashes[BUCKET_SLOTS] = {};
    std::atomic<void*> pointers[BUCKET_SLOTS] = {};
    std::atomic<ZhtBucket*> next = nullptr;
};
static_assert(sizeof(ZhtBucket) == CACHE_LINE);

/// A place in a chain. Past the end of the last bucket it has `index` BUCKET_SLOTS.
struct Slot {
    ZhtBucket* bucket;
    size_t index = 0;

    bool past_end() const { return index == BUCKET_SLOTS; }
    void* entry() const { return past_end() ? nullptr : bucket->pointers[index].load(std::memory_order_relaxed); }
    uint32_t hash() const { return bucket->hashes[index].load(std::memory_order_relaxed); }

    void store(void* entry, uint32_t hash) const {
        bucket->hashes[index].store(hash, std::memory_order_relaxed);
        bucket->pointers[index].store(entry, std::memory_order_release);
    }

    Slot next() const {
        ZhtBucket* following = index + 1 == BUCKET_SLOTS ? bucket->next.load(std::memory_order_acquire) : nullptr;
        return following ? Slot{following} : Slot{bucket, index + 1};
    }
};

}  // namespace

struct ZhtMap : RcuHead {
    explicit ZhtMap(size_t count) : heads(count) {}

    ZhtBucket* head_of(uint32_t hash) { return &heads[hash & (heads.size() - 1)]; }
    bool wants_to_grow() const { return added_buckets > std::max<size_t>(heads.size() / OVERFLOW_DIVISOR, 1); }

    /// Locks every head.
    void lock() {
        std::ranges::for_each(heads, [](ZhtBucket& head) { head.lock.lock(); });
    }
    void unlock() {
        std::ranges::for_each(heads, [](ZhtBucket& head) { head.lock.unlock(); });
    }

    std::vector<ZhtBucket> heads;
    std::atomic<size_t> added_buckets = 0;
};

namespace {

size_t buckets_for(size_t entries) { return std::bit_ceil(entries / BUCKET_SLOTS); }

/// Holds the table's own lock for a scope.
auto lock_table(Zht* ht) {
    if (ht->mode & ZHT_RAW_MUTEX) {
        zova_mutex_lock_impl(&ht->lock, __FILE__, __LINE__);
    } else {
        ht->lock.lock();
    }
    return ScopeGuard([ht] { ht->lock.unlock(); });
}

bool try_lock_table(Zht* ht) {
    return ht->mode & ZHT_RAW_MUTEX ? zova_mutex_trylock_impl(&ht->lock, __FILE__, __LINE__) == 0 : ht->lock.try_lock();
}

/// Locks the head for `hash` in the current map, and returns that map. Needs an RCU read section.
ZhtMap* lock_head(Zht* ht, uint32_t hash) {
    ZhtMap* map = ht->map;
    map->head_of(hash)->lock.lock();
    if (map != ht->map) [[unlikely]] {
        map->head_of(hash)->lock.unlock();
        const auto no_resize = lock_table(ht);
        map = ht->map;
        map->head_of(hash)->lock.lock();
    }
    return map;
}

/// Returns the equal entry that is in the way, or null.
void* zht_insert_locked(const Zht* ht, ZhtMap* map, void* entry, uint32_t hash) {
    ZhtBucket* head = map->head_of(hash);
    Slot slot{head};
    for (; slot.entry(); slot = slot.next()) {
        if (slot.hash() == hash && ht->cmp(slot.entry(), entry)) {
            return slot.entry();
        }
    }
    if (slot.past_end()) {
        slot.bucket->next.store(new ZhtBucket, std::memory_order_release);
        slot = {slot.bucket->next};
        ++map->added_buckets;
    }
    LockGuard writing(head->sequence);
    slot.store(entry, hash);
    return nullptr;
}

/// Fills the hole with the chain's last entry.
void remove_locked(ZhtBucket* head, Slot hole) {
    Slot last = hole;
    while (last.next().entry()) {
        last = last.next();
    }
    LockGuard writing(head->sequence);
    hole.store(last.entry(), last.hash());
    last.store(nullptr, 0);
}

void clear_locked(ZhtMap* map) {
    for (ZhtBucket& head : map->heads) {
        LockGuard writing(head.sequence);
        for (Slot slot{&head}; slot.entry(); slot = slot.next()) {
            slot.store(nullptr, 0);
        }
    }
}

/// The caller holds the table's lock. Returns whether the map was replaced.
bool zht_do_resize_reset(Zht* ht, size_t buckets, bool reset) {
    ZhtMap* old = ht->map;
    ZhtMap* fresh = buckets != old->heads.size() ? new ZhtMap(buckets) : nullptr;
    {
        LockGuard all_heads(*old);
        if (reset) {
            clear_locked(old);
        }
        if (!fresh) {
            return false;
        }
        for (ZhtBucket& head : old->heads) {
            for (Slot slot{&head}; slot.entry(); slot = slot.next()) {
                zht_insert_locked(ht, fresh, slot.entry(), slot.hash());
            }
        }
        ht->map = fresh;
    }
    rcu_delete(old);
    return true;
}

void grow_if_crowded(Zht* ht) {
    // Whoever holds the lock is probably resizing already.
    if (try_lock_table(ht)) {
        if (const ZhtMap* map = ht->map; map->wants_to_grow()) {
            zht_do_resize_reset(ht, map->heads.size() * 2, false);
        }
        ht->lock.unlock();
    }
}

}  // namespace

void zht_init(Zht* ht, ZhtCompare cmp, size_t expected, unsigned mode) {
    assert(cmp);
    ht->cmp = cmp;
    ht->mode = mode;
    ht->map = new ZhtMap(buckets_for(expected));
}

void zht_teardown(Zht* ht) { delete ht->map.exchange(nullptr); }

void* zht_find_with(const Zht* ht, const void* key, uint32_t hash, ZhtCompare matches) {
    const ZhtBucket* head = ht->map.load(std::memory_order_acquire)->head_of(hash);
    return head->sequence.read([&]() -> void* {
        for (const ZhtBucket* bucket = head; bucket; bucket = bucket->next.load(std::memory_order_acquire)) {
            for (size_t i = 0; i < BUCKET_SLOTS; ++i) {
                if (bucket->hashes[i].load(std::memory_order_relaxed) != hash) {
                    continue;
                }
                void* entry = bucket->pointers[i].load(std::memory_order_acquire);
                if (entry && matches(entry, key)) {
                    return entry;
                }
            }
        }
        return nullptr;
    });
}

bool zht_add(Zht* ht, void* entry, uint32_t hash, void** existing) {
    assert(entry);
    RcuReadGuard rcu;
    ZhtMap* map = lock_head(ht, hash);
    void* equal = zht_insert_locked(ht, map, entry, hash);
    map->head_of(hash)->lock.unlock();

    if (equal && existing) {
        *existing = equal;
    }
    if (!equal && (ht->mode & ZHT_AUTO_RESIZE) && map->wants_to_grow()) {
        grow_if_crowded(ht);
    }
    return !equal;
}

bool zht_delete(Zht* ht, const void* entry, uint32_t hash) {
    RcuReadGuard rcu;
    ZhtBucket* head = lock_head(ht, hash)->head_of(hash);
    Slot slot{head};
    while (slot.entry() && slot.entry() != entry) {
        slot = slot.next();
    }
    const bool found = slot.entry() != nullptr;
    if (found) {
        remove_locked(head, slot);
    }
    head->lock.unlock();
    return found;
}

void zht_empty_all(Zht* ht) {
    const auto guard = lock_table(ht);
    zht_do_resize_reset(ht, ht->map.load()->heads.size(), true);
}

bool zht_set_size(Zht* ht, size_t expected) {
    const auto guard = lock_table(ht);
    return zht_do_resize_reset(ht, buckets_for(expected), true);
}

bool zht_resize(Zht* ht, size_t expected) {
    const auto guard = lock_table(ht);
    return zht_do_resize_reset(ht, buckets_for(expected), false);
}

void zht_foreach_remove_locked(Zht* ht, Callback<bool(void*, uint32_t)> should_remove) {
    const auto no_resize = lock_table(ht);
    ZhtMap* map = ht->map;
    LockGuard all_heads(*map);
    for (ZhtBucket& head : map->heads) {
        for (Slot slot{&head}; slot.entry();) {
            if (should_remove(slot.entry(), slot.hash())) {
                remove_locked(&head, slot);
            } else {
                slot = slot.next();
            }
        }
    }
}

void zht_foreach_locked(Zht* ht, Callback<void(void*, uint32_t)> visit) {
    zht_foreach_remove_locked(ht, [&](void* entry, uint32_t hash) {
        visit(entry, hash);
        return false;
    });
}

ZhtStats zht_statistics_collect(const Zht* ht) {
    RcuReadGuard rcu;
    ZhtMap* map = ht->map;
    ZhtStats stats;
    if (!map) {
        return stats;
    }
    stats.head_buckets = map->heads.size();
    for (ZhtBucket& head : map->heads) {
        const auto [buckets, entries] = head.sequence.read([&] {
            std::pair<size_t, size_t> counts;
            for (Slot slot{&head}; !slot.past_end(); slot = slot.next()) {
                counts.first += slot.index == 0;
                counts.second += slot.entry() != nullptr;
            }
            return counts;
        });
        zdist_add_one(&stats.occupancy, static_cast<double>(entries) / BUCKET_SLOTS / buckets);
        if (entries > 0) {
            zdist_add_one(&stats.chain, buckets);
            stats.used_head_buckets += 1;
            stats.entries += entries;
        }
    }
    return stats;
}

}  // namespace zova
