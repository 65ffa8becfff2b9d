// The concurrent hash table: lookups that take no lock stay right while writers and resizes run on other threads.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/zht.h"

namespace zova {
namespace {

// Runs readers, writers and a resizer against one table and counts wrong answers. Even keys are
// added before the threads start and never removed, so a reader that misses one has found a fault
// in the table; writers add and delete odd keys. The entries are static and outlive the table, so
// a pointer that was found stays valid after its deletion.
struct Entry {
    uint32_t key;
};

constexpr uint32_t ENTRIES = 4096;
std::array<Entry, ENTRIES> entries = [] {
    std::array<Entry, ENTRIES> all{};
    for (uint32_t i = 0; i < ENTRIES; i++) {
        all[i].key = i;
    }
    return all;
}();

/// Deliberately weak in its low bits, so that buckets fill up and chains form.
uint32_t hash_of(uint32_t key) { return (key * 2654435761u) & 0xffff00ffu; }

// The second argument can also be an `Entry`, when an add compares the new entry with those
// present. Reading it as a number works because `key` is its first member.
bool same_key(const void* entry, const void* key) {
    return static_cast<const Entry*>(entry)->key == *static_cast<const uint32_t*>(key);
}

TEST(Zht, LookupsHoldUnderWritersAndResizes) {
    Zht ht;
    zht_init(&ht, same_key, 64, ZHT_AUTO_RESIZE);
    // Even keys stay in the table throughout; odd ones come and go.
    for (uint32_t key = 0; key < ENTRIES; key += 2) {
        ASSERT_TRUE(zht_add(&ht, &entries[key], hash_of(key)));
    }
    std::atomic<bool> stop = false;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int reader = 0; reader < 4; reader++) {
        threads.emplace_back([&, reader] {
            const RcuThreadGuard rcu;
            for (uint32_t round = 0; !stop; round++) {
                // Both terms and the modulus are even, so the key is too. As 97 is odd, a reader
                // goes through all 2048 even keys before repeating.
                const uint32_t key = (round * 2 * 97 + reader * 2) % ENTRIES;
                // Covers the lookup and the use of its result, and ends with the round, so that
                // waiting for readers can finish.
                const RcuReadGuard read;
                const auto* found = static_cast<const Entry*>(zht_find(&ht, &key, hash_of(key)));
                if (!found || found->key != key) {
                    wrong++;
                }
            }
        });
    }
    for (int writer = 0; writer < 2; writer++) {
        threads.emplace_back([&, writer] {
            const RcuThreadGuard rcu;
            for (int round = 0; round < 20000; round++) {
                const uint32_t key = (2 * (round * 31 + writer * 1024) + 1) % ENTRIES;
                void* existing = nullptr;
                // A writer deletes just what it added itself, so its delete has to succeed. A
                // refused add means the other writer has the same key in the table, and with one
                // entry per key it must be this entry.
                if (zht_add(&ht, &entries[key], hash_of(key), &existing)) {
                    if (!zht_delete(&ht, &entries[key], hash_of(key))) {
                        wrong++;
                    }
                } else if (existing != &entries[key]) {
                    wrong++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        const RcuThreadGuard rcu;
        for (int round = 0; round < 200; round++) {
            // Swings between far too small and more than enough for 4096 entries, so lookups meet
            // both long chains and tables being replaced.
            zht_resize(&ht, round % 2 ? 16 : 8192);
        }
    });
    // Index 4 is where the writers start, followed by the resizer. They are joined before `stop`
    // is set, so the readers keep looking up until the last change is made.
    for (size_t i = 4; i < threads.size(); i++) {
        threads[i].join();
    }
    stop = true;
    for (size_t i = 0; i < 4; i++) {
        threads[i].join();
    }
    EXPECT_EQ(wrong, 0);

    // What is left: every even key, and no odd one.
    size_t counted = 0;
    zht_foreach_locked(&ht, [&](void* entry, uint32_t) {
        counted++;
        EXPECT_EQ(static_cast<Entry*>(entry)->key % 2, 0u);
    });
    EXPECT_EQ(counted, ENTRIES / 2);
    EXPECT_EQ(zht_statistics_collect(&ht).entries, ENTRIES / 2);
    zht_teardown(&ht);
}

TEST(Zht, EqualEntriesAreRefusedAndDeletionIsByPointer) {
    Zht ht;
    zht_init(&ht, same_key, 8, 0);
    // Has the same key as entries[7] but another address, which tells comparison by key from
    // comparison by pointer.
    Entry twin{7};
    ASSERT_TRUE(zht_add(&ht, &entries[7], hash_of(7)));
    void* existing = nullptr;
    EXPECT_FALSE(zht_add(&ht, &twin, hash_of(7), &existing));
    EXPECT_EQ(existing, &entries[7]);
    // Deletion looks for this very pointer, so an equal entry doesn't remove the one stored.
    EXPECT_FALSE(zht_delete(&ht, &twin, hash_of(7)));
    EXPECT_TRUE(zht_delete(&ht, &entries[7], hash_of(7)));
    const uint32_t key = 7;
    EXPECT_EQ(zht_find(&ht, &key, hash_of(7)), nullptr);
    zht_teardown(&ht);
}

}  // namespace
}  // namespace zova
