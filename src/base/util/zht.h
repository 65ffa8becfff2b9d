// Zht: a hash table of pointers whose lookups take no lock. The caller computes the hashes and owns the
// entries. Lookups run in an RCU read section, and every thread that uses a table is registered with RCU.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/async/mutex.h"
#include "base/util/callback.h"
#include "base/util/zdist.h"

namespace zova {

struct ZhtMap;

/// Whether a stored entry matches a key, or equals another entry.
using ZhtCompare = bool (*)(const void* entry, const void* key);

enum ZhtMode : unsigned {
    ZHT_AUTO_RESIZE = 1,  ///< Grows by itself.
    ZHT_RAW_MUTEX = 2,    ///< Its lock is hidden from the lock profiler.
};

struct Zht {
    std::atomic<ZhtMap*> map = nullptr;
    ZhtCompare cmp = nullptr;
    ZovaMutex lock;  ///< Serialises resizes. Taken before any bucket's lock.
    unsigned mode = 0;
};

/// `expected` is the number of entries to make room for.
void zht_init(Zht* ht, ZhtCompare cmp, size_t expected, unsigned mode);
/// Nobody may be using the table.
void zht_teardown(Zht* ht);

/// `matches` may see an entry that is just being removed.
void* zht_find_with(const Zht* ht, const void* key, uint32_t hash, ZhtCompare matches);
inline void* zht_find(const Zht* ht, const void* key, uint32_t hash) { return zht_find_with(ht, key, hash, ht->cmp); }

/// False if an equal entry is there already; `*existing` then receives it.
bool zht_add(Zht* ht, void* entry, uint32_t hash, void** existing = nullptr);
/// Removes this very pointer; false if it is not there.
bool zht_delete(Zht* ht, const void* entry, uint32_t hash);

void zht_empty_all(Zht* ht);
/// Empties the table and resizes it. This and zht_resize() return whether the size changed.
bool zht_set_size(Zht* ht, size_t expected);
bool zht_resize(Zht* ht, size_t expected);

/// Every bucket is locked meanwhile, so the callback must not change the table.
void zht_foreach_locked(Zht* ht, Callback<void(void* entry, uint32_t hash)> visit);
/// Removes the entries for which the callback returns true.
void zht_foreach_remove_locked(Zht* ht, Callback<bool(void* entry, uint32_t hash)> should_remove);

struct ZhtStats {
    size_t head_buckets = 0;
    size_t used_head_buckets = 0;
    size_t entries = 0;
    Zdist chain;      ///< The length, in buckets, of each chain that is in use.
    Zdist occupancy;  ///< How full each chain is, from 0 to 1.
};

ZhtStats zht_statistics_collect(const Zht* ht);

}  // namespace zova
