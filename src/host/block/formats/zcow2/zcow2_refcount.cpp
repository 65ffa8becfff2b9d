// zcow2 reference counts: the refcount table and blocks, cluster and byte allocation, freeing with the
// queue of discards, and the whole-table operations that snapshots and resizing use.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/scope_guard.h"
#include "host/block/formats/zcow2/zcow2.h"

namespace zova {
namespace {

// Keeps the reference count of every cluster in the image file and uses it to find, allocate and
// free clusters. Counts live in refcount blocks, reached through an in-memory copy of the refcount
// table, and changes pass through update_refcount, which creates blocks on demand and may grow the
// table. Allocation is a search followed by counting, and is repeated when creating a block
// returns -EAGAIN. Freed ranges are queued and discarded once the update has succeeded. Cache
// dependencies and flushes order the writes so that references and counts reach the disk in a
// recoverable sequence. Snapshot updates, table shrinking and the checks before metadata writes
// rest on the same state.
ZOVA_TRACE_EVENT(zcow2_process_discards_failed_region, "offset 0x%lx bytes 0x%lx ret %d");

// Accessors of each refcount width. Entries narrower than a byte fill it from the least significant bit.

template <int Order>
uint64_t get_refcount_ro(const void* array, uint64_t index) {
    // Order is the base-2 logarithm of the entry width in bits. For order 1 an entry has 2 bits
    // and a byte holds 4, so index 5 is in byte 1 at shift 2. Widths above one byte are stored
    // big-endian.
    const auto* p = static_cast<const uint8_t*>(array);
    if constexpr (Order < 3) {
        constexpr int width = 1 << Order;
        constexpr int per_byte = 8 / width;
        return (p[index / per_byte] >> (width * (index % per_byte))) & ((1u << width) - 1);
    } else if constexpr (Order == 3) {
        return p[index];
    } else if constexpr (Order == 4) {
        return load_be<uint16_t>(p + 2 * index);
    } else if constexpr (Order == 5) {
        return load_be<uint32_t>(p + 4 * index);
    } else {
        return load_be<uint64_t>(p + 8 * index);
    }
}

// Writes one entry and leaves its neighbours as they are; below one byte this means reading,
// masking and rewriting the shared byte. The asserts catch a value too wide for the entry, which
// would otherwise spill into the next entries or be cut off.
template <int Order>
void set_refcount_ro(void* array, uint64_t index, uint64_t value) {
    auto* p = static_cast<uint8_t*>(array);
    if constexpr (Order < 3) {
        constexpr int width = 1 << Order;
        constexpr int per_byte = 8 / width;
        assert(!(value >> width));
        const int shift = width * static_cast<int>(index % per_byte);
        p[index / per_byte] =
            static_cast<uint8_t>((p[index / per_byte] & ~(((1u << width) - 1) << shift)) | (value << shift));
    } else if constexpr (Order == 3) {
        assert(!(value >> 8));
        p[index] = static_cast<uint8_t>(value);
    } else if constexpr (Order == 4) {
        assert(!(value >> 16));
        store_be<uint16_t>(p + 2 * index, static_cast<uint16_t>(value));
    } else if constexpr (Order == 5) {
        assert(!(value >> 32));
        store_be<uint32_t>(p + 4 * index, static_cast<uint32_t>(value));
    } else {
        store_be<uint64_t>(p + 8 * index, value);
    }
}

// Indexed by refcount order, 0 to 6, for entries of 1 to 64 bits. Picking the function once spares
// a test of the width at every access.
constexpr Zcow2GetRefcountFunc get_refcount_funcs[] = {get_refcount_ro<0>, get_refcount_ro<1>, get_refcount_ro<2>,
                                                       get_refcount_ro<3>, get_refcount_ro<4>, get_refcount_ro<5>,
                                                       get_refcount_ro<6>};
constexpr Zcow2SetRefcountFunc set_refcount_funcs[] = {set_refcount_ro<0>, set_refcount_ro<1>, set_refcount_ro<2>,
                                                       set_refcount_ro<3>, set_refcount_ro<4>, set_refcount_ro<5>,
                                                       set_refcount_ro<6>};

// Declared ahead because the functions here call each other in a circle: counting a cluster may
// need a new refcount block, that block needs a free cluster, and that cluster has to be counted
// too.
int64_t alloc_clusters_noref(BlockNode* bs, uint64_t size, uint64_t max);

// Finds the last table entry in use, or 0 when there is none. Everything behind that index is
// empty, a rule that zcow2_refcount_area uses when it copies the table and the overlap check
// asserts.
void update_max_refcount_table_index(Zcow2State* s) {
    unsigned i = s->refcount_table_size ? s->refcount_table_size - 1 : 0;
    while (i > 0 && (s->refcount_table[i] & REFT_OFFSET_MASK) == 0) {
        i--;
    }
    s->max_refcount_table_index = i;
}

/// Queues a discard of a freed range, merging it with the queued ranges it touches.
void update_refcount_discard(BlockNode* bs, uint64_t offset, uint64_t length) {
    Zcow2State* s = zcow2_state(bs);
    auto it = std::find_if(s->discards.begin(), s->discards.end(), [&](const Zcow2DiscardRegion& d) {
        const uint64_t new_start = std::min(offset, d.offset);
        const uint64_t new_end = std::max(offset + length, d.offset + d.bytes);
        // Two ranges touch or overlap exactly when the span around both is no longer than their
        // lengths added. A range at 0x10000 of 0x10000 bytes and a queued one at 0x20000 of the
        // same length span 0x20000 bytes, which equals the sum, so they are merged.
        return new_end - new_start <= length + d.bytes;
    });
    if (it != s->discards.end()) {
        // Touching is expected, overlapping is not: it would mean that a cluster was freed again
        // while its earlier discard was still queued.
        assert(offset + length <= it->offset || offset >= it->offset + it->bytes);
        const uint64_t new_start = std::min(offset, it->offset);
        const uint64_t new_end = std::max(offset + length, it->offset + it->bytes);
        it->offset = new_start;
        it->bytes = new_end - new_start;
    } else {
        s->discards.push_back({offset, length});
        // Taken again after push_back, which may move the vector's elements and leave earlier
        // iterators invalid.
        it = s->discards.end() - 1;
    }
    // The grown range may now reach a further one: with clusters 0 and 2 queued, adding cluster 1
    // joins all three. The range is taken out of the queue, absorbs its neighbours and is put back
    // at the end. Queued ranges therefore never touch each other, and one pass is enough.
    Zcow2DiscardRegion merged = *it;
    s->discards.erase(it);
    for (auto p = s->discards.begin(); p != s->discards.end();) {
        if (p->offset == merged.offset + merged.bytes || p->offset + p->bytes == merged.offset) {
            // The new start is computed before merged.offset changes, since both offsets are
            // needed for the comparison.
            const uint64_t start = std::min(p->offset, merged.offset);
            merged.bytes += p->bytes;
            merged.offset = start;
            p = s->discards.erase(p);
        } else {
            ++p;
        }
    }
    s->discards.push_back(merged);
}

/// Gets the refcount block for `cluster_index`, allocating a new one (and growing the table) when there
/// is none. -EAGAIN means that allocating callers must search for free clusters again; the block may
/// still be returned then.
int alloc_refcount_block(BlockNode* bs, int64_t cluster_index, void** refcount_block) {
    Zcow2State* s = zcow2_state(bs);
    // The upper bits of the cluster index select the table entry, the lower ones the place in the
    // block. With 64 KiB clusters and 16-bit counts a block has 32768 entries, so cluster 40000 is
    // entry 7232 of block 1.
    const uint64_t refcount_table_index = uint64_t(cluster_index) >> s->refcount_block_bits;
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);
    if (refcount_table_index < s->refcount_table_size) {
        const uint64_t refcount_block_offset = s->refcount_table[refcount_table_index] & REFT_OFFSET_MASK;
        if (refcount_block_offset) {
            if (offset_into_cluster(s, int64_t(refcount_block_offset))) {
                zcow2_signal_corruption(bs, true, -1, -1, "Refblock offset %#lx unaligned (reftable index: %#x)",
                                        refcount_block_offset, unsigned(refcount_table_index));
                return -EIO;
            }
            bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
            // The usual case: the block exists and is returned held, with the result 0. The caller
            // has to put it back into the cache.
            return zcow2_cache_get(bs, s->refcount_block_cache.get(), refcount_block_offset, refcount_block);
        }
    }

    // A new refcount block. The L2 tables that point to clusters it will count must not reach the disk
    // before the block does, so write them first.
    *refcount_block = nullptr;
    int ret = zcow2_cache_flush(bs, s->l2_table_cache.get());
    if (ret < 0) {
        return ret;
    }
    // Only searches; the cluster found is not counted yet. How it gets counted depends on whether
    // the new block covers its own cluster, which is decided below.
    const int64_t new_block = alloc_clusters_noref(bs, s->cluster_size, INT64_MAX);
    if (new_block < 0) {
        return static_cast<int>(new_block);
    }
    // Cluster 0 holds the image header. Getting it here means that the refcounts are damaged and
    // call it free.
    if (new_block == 0) {
        zcow2_signal_corruption(bs, true, new_block, s->cluster_size,
                                "Preventing invalid allocation of refcount block at offset 0");
        return -EIO;
    }
    // The table entry can hold only the bits of the mask, so a higher offset could not be stored.
    if (uint64_t(new_block) & ~REFT_OFFSET_MASK) {
        return -EFBIG;
    }

    if (refcount_table_index == (uint64_t(new_block) >> (s->cluster_bits + s->refcount_block_bits))) {
        // The block describes itself.
        ret = zcow2_cache_get_empty(bs, s->refcount_block_cache.get(), uint64_t(new_block), refcount_block);
        if (ret < 0) {
            return ret;
        }
        memset(*refcount_block, 0, s->cluster_size);
        // The count of the block's own cluster is set directly. Going through update_refcount
        // would look for the very block that is being created and start over. With 64 KiB clusters
        // and 16-bit counts, a block at 0x80000000 belongs to table index 1 and is entry 0 of
        // itself.
        const int block_index = static_cast<int>((new_block >> s->cluster_bits) & (s->refcount_block_size - 1));
        s->set_refcount(*refcount_block, block_index, 1);
    } else {
        // Counted by another block, which this may have to allocate in turn.
        ret = update_refcount(bs, new_block, s->cluster_size, 1, false, ZCOW2_DISCARD_NEVER);
        if (ret < 0) {
            return ret;
        }
        // Puts the count of the new block's cluster on disk before the block itself is brought
        // into use.
        ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
        if (ret < 0) {
            return ret;
        }
        ret = zcow2_cache_get_empty(bs, s->refcount_block_cache.get(), uint64_t(new_block), refcount_block);
        if (ret < 0) {
            return ret;
        }
        // Starts with every cluster it covers free. The callers count their own clusters
        // afterwards.
        memset(*refcount_block, 0, s->cluster_size);
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE);
    // The block is written out before any table entry points to it. In the opposite order, a crash
    // could leave the table pointing at a cluster with old content that would be read as counts.
    zcow2_cache_entry_mark_dirty(s->refcount_block_cache.get(), *refcount_block);
    ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
    if (ret < 0) {
        zcow2_cache_put(s->refcount_block_cache.get(), refcount_block);
        return ret;
    }

    if (refcount_table_index < s->refcount_table_size) {
        bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_HOOKUP);
        uint8_t entry[8];
        store_be<uint64_t>(entry, uint64_t(new_block));
        // The entry goes to disk first and into memory only if that worked, so the in-memory table
        // does not name a block that the image does not know.
        ret = zcow2_pwrite_sync(bs->file, int64_t(s->refcount_table_offset + refcount_table_index * 8), 8, entry);
        if (ret < 0) {
            zcow2_cache_put(s->refcount_block_cache.get(), refcount_block);
            return ret;
        }
        s->refcount_table[refcount_table_index] = uint64_t(new_block);
        // Keeps the rule that no entry behind the maximum index is in use.
        if (refcount_table_index > s->max_refcount_table_index) {
            s->max_refcount_table_index = static_cast<uint32_t>(refcount_table_index);
        }
        // The block is in place, but creating it took a cluster, perhaps one of those the caller
        // had chosen. The block is still held here, and update_refcount puts it back on its way
        // out.
        return -EAGAIN;
    }

    zcow2_cache_put(s->refcount_block_cache.get(), refcount_block);
    // The table must grow. Put the new structures behind everything that is in use now.
    bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_GROW);
    // Counts how many blocks' worth of clusters lie up to the wanted cluster and the new block,
    // and starts the new area right behind them. With 32768 counts per block and cluster 40000 as
    // the higher one, that is 2 blocks, so the area starts at cluster 65536, which is 4 GiB with
    // 64 KiB clusters.
    const uint64_t blocks_used = div_round_up<uint64_t>(
        std::max<uint64_t>(uint64_t(cluster_index) + 1, (uint64_t(new_block) >> s->cluster_bits) + 1),
        s->refcount_block_size);
    const uint64_t meta_offset = blocks_used * s->refcount_block_size * uint64_t(s->cluster_size);
    // The new block is not in the table yet, as its index is past the end. Its index and offset
    // are passed along so that the larger table contains it from the start.
    const int64_t area =
        zcow2_refcount_area(bs, meta_offset, 0, false, static_cast<int>(refcount_table_index), uint64_t(new_block));
    if (area < 0) {
        return static_cast<int>(area);
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
    // The block was put back before the table was rebuilt, so it is fetched again to give the
    // caller a held block along with -EAGAIN.
    ret = zcow2_cache_get(bs, s->refcount_block_cache.get(), uint64_t(new_block), refcount_block);
    if (ret < 0) {
        return ret;
    }
    return -EAGAIN;
}

// Finds a run of free clusters long enough for size and returns its offset without counting it.
// Until the caller counts the run, nothing but the advanced free_cluster_index marks it as taken.
// Returns a negative errno on failure.
int64_t alloc_clusters_noref(BlockNode* bs, uint64_t size, uint64_t max) {
    Zcow2State* s = zcow2_state(bs);
    if (s->cache_discards) {
        // Queued discards must go out before their clusters can be handed out again, since a
        // discard issued later would destroy the new data.
        zcow2_process_discards(bs, 0);
    }
    const uint64_t nb_clusters = size_to_clusters(s, size);
    uint64_t i = 0;
    // Any used cluster resets the run. Starting at 5 for two clusters, with 6 in use and 5, 7 and
    // 8 free, i goes 1, 0, 1, 2; the index ends at 9 and the result is cluster 7. Clusters past
    // the end of the table read as free, so the search ends by growing the file.
    while (i < nb_clusters) {
        uint64_t refcount = 0;
        const uint64_t next_cluster_index = s->free_cluster_index++;
        const int ret = zcow2_get_refcount(bs, int64_t(next_cluster_index), &refcount);
        if (ret < 0) {
            return ret;
        }
        i = refcount == 0 ? i + 1 : 0;
    }
    // Nothing can be allocated beyond what a cluster offset can hold.
    if (s->free_cluster_index > 0 && s->free_cluster_index - 1 > (max >> s->cluster_bits)) {
        return -EFBIG;
    }
    return int64_t((s->free_cluster_index - nb_clusters) << s->cluster_bits);
}

}  // namespace

// Selects the accessors for entries of 1 << order bits. It must run before any refcount is read or
// written, because all code here goes through these two pointers.
void zcow2_set_refcount_order(Zcow2State* s, int order) {
    assert(order >= 0 && order <= 6);
    s->get_refcount = get_refcount_funcs[order];
    s->set_refcount = set_refcount_funcs[order];
}

// Loads the refcount table into memory in host byte order. The blocks are not read here but
// through the cache when they are needed. With an empty table nothing is read, and every cluster
// counts as free.
int zcow2_refcount_init(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    assert(s->refcount_order >= 0 && s->refcount_order <= 6);
    zcow2_set_refcount_order(s, s->refcount_order);
    // Keeps the table's size in bytes within the range of an int.
    assert(s->refcount_table_size <= INT_MAX / REFTABLE_ENTRY_SIZE);
    s->refcount_table.assign(s->refcount_table_size, 0);
    if (s->refcount_table_size > 0) {
        std::vector<uint8_t> raw(static_cast<size_t>(s->refcount_table_size) * REFTABLE_ENTRY_SIZE);
        bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_LOAD);
        const int ret = zcow2_pread(bs->file, int64_t(s->refcount_table_offset), int64_t(raw.size()), raw.data());
        if (ret < 0) {
            s->refcount_table.clear();
            return ret;
        }
        zcow2_table_from_disk(raw, {s->refcount_table.data(), size_t(s->refcount_table_size)});
        update_max_refcount_table_index(s);
    }
    return 0;
}

// Clearing a vector keeps its memory, so the second call asks for that to be released too.
void zcow2_refcount_close(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    s->refcount_table.clear();
    s->refcount_table.shrink_to_fit();
}

// Reads one count. A cluster beyond the table, or one whose block was never allocated, has the
// count 0 and is no error; the search for free clusters depends on that. It never allocates a
// block, unlike update_refcount.
int zcow2_get_refcount(BlockNode* bs, int64_t cluster_index, uint64_t* refcount) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t refcount_table_index = uint64_t(cluster_index) >> s->refcount_block_bits;
    if (refcount_table_index >= s->refcount_table_size) {
        *refcount = 0;
        return 0;
    }
    const uint64_t refcount_block_offset = s->refcount_table[refcount_table_index] & REFT_OFFSET_MASK;
    if (!refcount_block_offset) {
        *refcount = 0;
        return 0;
    }
    // Refcount blocks fill whole clusters, so an offset inside a cluster can only come from a
    // damaged table.
    if (offset_into_cluster(s, int64_t(refcount_block_offset))) {
        zcow2_signal_corruption(bs, true, -1, -1, "Refblock offset %#lx unaligned (reftable index: %#lx)",
                                refcount_block_offset, refcount_table_index);
        return -EIO;
    }
    void* refcount_block = nullptr;
    const int ret = zcow2_cache_get(bs, s->refcount_block_cache.get(), refcount_block_offset, &refcount_block);
    if (ret < 0) {
        return ret;
    }
    const uint64_t block_index = uint64_t(cluster_index) & (s->refcount_block_size - 1);
    *refcount = s->get_refcount(refcount_block, block_index);
    zcow2_cache_put(s->refcount_block_cache.get(), &refcount_block);
    return 0;
}

// Adds addend to, or subtracts it from, the count of each cluster that the byte range touches.
// Either the whole range changes or, after an error, the clusters already changed are set back. On
// -EAGAIN a new refcount block was created and nothing stays counted, so an allocating caller has
// to search again and repeat the call.
int update_refcount(BlockNode* bs, int64_t offset, int64_t length, uint64_t addend, bool decrease,
                    Zcow2DiscardType type) {
    Zcow2State* s = zcow2_state(bs);
    if (length < 0) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    int ret = 0;
    // Lowered counts may reach the disk only after the L2 tables that dropped the references. A
    // crash in between then leaves a cluster counted too high, which wastes space, and not one
    // that is still referenced but counted as free.
    if (decrease) {
        ret = zcow2_cache_set_dependency(bs, s->refcount_block_cache.get(), s->l2_table_cache.get());
        if (ret < 0) {
            return ret;
        }
    }
    void* refcount_block = nullptr;
    int64_t old_table_index = -1;
    // The range is widened to whole clusters. With 64 KiB clusters, 0x400 bytes at 0x1FE00 run
    // from cluster 0x10000 to cluster 0x20000, and both are counted; compressed data often lies
    // across a boundary like this.
    const int64_t start = start_of_cluster(s, offset);
    const int64_t last = start_of_cluster(s, offset + length - 1);
    int64_t cluster_offset = start;
    for (; cluster_offset <= last; cluster_offset += s->cluster_size) {
        const int64_t cluster_index = cluster_offset >> s->cluster_bits;
        const int64_t table_index = cluster_index >> s->refcount_block_bits;
        // One block stays held for all neighbouring clusters it covers, and is exchanged only when
        // the table index changes. The old one is put back first, as fetching the next may flush
        // or rebuild the structures.
        if (table_index != old_table_index) {
            if (refcount_block) {
                zcow2_cache_put(s->refcount_block_cache.get(), &refcount_block);
            }
            ret = alloc_refcount_block(bs, cluster_index, &refcount_block);
            // With a new block the free clusters may have moved; the range stays ours to count.
            if (ret == -EAGAIN) {
                // Moves the search position back to the start of this range, which the retry may
                // then get again. Since -EAGAIN is negative, the loop also ends here and the
                // changes made so far are undone below.
                if (s->free_cluster_index > uint64_t(start >> s->cluster_bits)) {
                    s->free_cluster_index = uint64_t(start >> s->cluster_bits);
                }
            }
            if (ret < 0) {
                break;
            }
            old_table_index = table_index;
        }
        zcow2_cache_entry_mark_dirty(s->refcount_block_cache.get(), refcount_block);
        const int block_index = static_cast<int>(cluster_index & (s->refcount_block_size - 1));
        const uint64_t refcount = s->get_refcount(refcount_block, block_index);
        // The first test on increase catches 64-bit wraparound, the second the limit of the entry
        // width: with 16 bits, 65535 + 1 is refused. On decrease a count cannot go below zero.
        // Both give -EINVAL.
        if (decrease ? (refcount < addend) : (refcount + addend < refcount || refcount + addend > s->refcount_max)) {
            ret = -EINVAL;
            break;
        }
        const uint64_t new_refcount = decrease ? refcount - addend : refcount + addend;
        // free_cluster_index is where the next search starts. Without lowering it here, a freed
        // cluster in front of it would not be found again.
        if (new_refcount == 0 && uint64_t(cluster_index) < s->free_cluster_index) {
            s->free_cluster_index = uint64_t(cluster_index);
        }
        s->set_refcount(refcount_block, block_index, new_refcount);

        if (new_refcount == 0) {
            // A free cluster must not linger in a cache as a table, nor stay the compressed-data cluster.
            if (s->free_byte_offset && start_of_cluster(s, int64_t(s->free_byte_offset)) == cluster_offset) {
                // Later compressed data must not be appended to a cluster that is now free.
                s->free_byte_offset = 0;
            }
            void* table = zcow2_cache_lookup(s->refcount_block_cache.get(), uint64_t(cluster_offset));
            if (table) {
                // The freed cluster can be the refcount block held by this loop. Its own hold is
                // released first, so that the next test sees only holds of others. Resetting
                // old_table_index makes the next cluster fetch its block anew.
                if (table == refcount_block) {
                    zcow2_cache_put(s->refcount_block_cache.get(), &refcount_block);
                    old_table_index = -1;
                }
                if (zcow2_cache_table_held(s->refcount_block_cache.get(), table)) {
                    zcow2_signal_corruption(bs, true, cluster_offset, s->cluster_size,
                                            "Freeing a refcount block that is in use");
                    ret = -EIO;
                    break;
                }
                // Drops the cached copy, so that it cannot be written out later over whatever the
                // cluster is used for next.
                zcow2_cache_discard(s->refcount_block_cache.get(), table);
            }
            table = zcow2_cache_lookup(s->l2_table_cache.get(), uint64_t(cluster_offset));
            if (table) {
                if (zcow2_cache_table_held(s->l2_table_cache.get(), table)) {
                    zcow2_signal_corruption(bs, true, cluster_offset, s->cluster_size,
                                            "Freeing an L2 table that is in use");
                    ret = -EIO;
                    break;
                }
                zcow2_cache_discard(s->l2_table_cache.get(), table);
            }
            // Depends on the runtime options and the kind of free. Allocating callers pass the
            // "never" type, whose entry is false.
            if (s->discard_passthrough[type]) {
                update_refcount_discard(bs, uint64_t(cluster_offset), s->cluster_size);
            }
        }
    }
    // While a caller collects discards, the queue is left to it. Otherwise it is emptied now; with
    // a negative ret the ranges are dropped unsent, since the frees are about to be undone.
    if (!s->cache_discards) {
        zcow2_process_discards(bs, ret);
    }
    if (refcount_block) {
        zcow2_cache_put(s->refcount_block_cache.get(), &refcount_block);
    }
    if (ret < 0) {
        // Undo what was changed before the failing cluster.
        if (cluster_offset > start) {
            // cluster_offset is the cluster that failed, so the range covers just the ones before
            // it: starting at 0x10000 and failing at 0x30000, it is 0x20000 bytes. The result is
            // not examined, and the first error is what the caller gets.
            update_refcount(bs, start, cluster_offset - start, addend, !decrease, ZCOW2_DISCARD_NEVER);
        }
    }
    return ret;
}

// A length of one byte is enough, as update_refcount widens any range to whole clusters.
int zcow2_update_cluster_refcount(BlockNode* bs, int64_t cluster_index, uint64_t addend, bool decrease,
                                  Zcow2DiscardType type) {
    Zcow2State* s = zcow2_state(bs);
    return update_refcount(bs, cluster_index << s->cluster_bits, 1, addend, decrease, type);
}

// Allocates enough adjacent clusters for size bytes, each with the count 1, and returns the offset
// of the first or a negative errno. The new counts are in the cache and not necessarily on disk
// when it returns.
int64_t zcow2_alloc_clusters(BlockNode* bs, uint64_t size) {
    if (size == 0) {
        // Nothing to count: any aligned offset will do.
        return 0;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
    int64_t offset = 0;
    int ret = 0;
    // Searching and counting are separate steps, and counting may itself take clusters for a new
    // refcount block. On -EAGAIN the counts were already undone, so the search simply runs again.
    do {
        offset = alloc_clusters_noref(bs, size, (uint64_t{1} << 56) - 1);
        if (offset < 0) {
            return offset;
        }
        ret = update_refcount(bs, offset, int64_t(size), 1, false, ZCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    return ret < 0 ? ret : offset;
}

// Allocates at a fixed place, as far as the clusters there are free, and returns how many it got.
// If four are wanted and the third is in use, the result is 2; if the first is in use, it is 0.
// Callers have to handle the shorter result.
int64_t zcow2_alloc_clusters_at(BlockNode* bs, uint64_t offset, int64_t nb_clusters) {
    Zcow2State* s = zcow2_state(bs);
    assert(nb_clusters >= 0);
    if (nb_clusters == 0) {
        return 0;
    }
    int64_t i = 0;
    int ret = 0;
    do {
        const uint64_t cluster_index = offset >> s->cluster_bits;
        // Runs anew on each retry, because a refcount block created in the meantime may now occupy
        // one of these clusters.
        for (i = 0; i < nb_clusters; i++) {
            uint64_t refcount = 0;
            ret = zcow2_get_refcount(bs, int64_t(cluster_index + i), &refcount);
            if (ret < 0) {
                return ret;
            }
            if (refcount != 0) {
                break;
            }
        }
        // With i at 0 the length is 0, which update_refcount accepts without doing anything.
        ret = update_refcount(bs, int64_t(offset), i << s->cluster_bits, 1, false, ZCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    return ret < 0 ? ret : i;
}

// Allocates at most one cluster's worth of bytes for compressed data, packing several pieces into
// a cluster. free_byte_offset is the end of the last piece, or 0 if there is no cluster to
// continue. A cluster's count is the number of pieces that touch it, so it becomes free when the
// last one goes.
int64_t zcow2_alloc_bytes(BlockNode* bs, int size) {
    Zcow2State* s = zcow2_state(bs);
    assert(size > 0 && size <= s->cluster_size);
    assert(!s->free_byte_offset || offset_into_cluster(s, int64_t(s->free_byte_offset)));
    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC_BYTES);
    int64_t offset = int64_t(s->free_byte_offset);
    int ret = 0;
    if (offset) {
        uint64_t refcount = 0;
        ret = zcow2_get_refcount(bs, offset >> s->cluster_bits, &refcount);
        if (ret < 0) {
            return ret;
        }
        // Another piece would take the count past its limit, so the remaining room in this cluster
        // is given up and a new cluster is started.
        if (refcount == s->refcount_max) {
            offset = 0;
        }
    }
    int64_t free_in_cluster = offset ? s->cluster_size - offset_into_cluster(s, offset) : 0;
    do {
        if (!offset || free_in_cluster < size) {
            // The offset has to fit into the narrower field of a compressed L2 entry as well as
            // into the general limit, so the smaller of the two applies.
            const int64_t new_cluster =
                alloc_clusters_noref(bs, s->cluster_size, std::min(s->cluster_offset_mask, (uint64_t{1} << 56) - 1));
            if (new_cluster < 0) {
                return new_cluster;
            }
            if (new_cluster == 0) {
                zcow2_signal_corruption(bs, true, new_cluster, s->cluster_size,
                                        "Preventing invalid allocation of compressed cluster at offset 0");
                return -EIO;
            }
            // If the new cluster directly follows the current one, the piece may cross the
            // boundary. With 0x1000 bytes left at 0x1F000 and 0x2000 wanted, a new cluster at
            // 0x20000 extends the room to 0x11000 and the piece stays at 0x1F000. Any other
            // cluster means starting at its beginning.
            if (!offset || align_up(offset, int64_t(s->cluster_size)) != new_cluster) {
                offset = new_cluster;
                free_in_cluster = s->cluster_size;
            } else {
                free_in_cluster += s->cluster_size;
            }
        }
        assert(offset);
        // Counts every cluster that the piece touches, so a piece across a boundary adds one to
        // both.
        ret = update_refcount(bs, offset, size, 1, false, ZCOW2_DISCARD_NEVER);
        if (ret < 0) {
            // Makes a retry start with a fresh cluster, as the one chosen may no longer be free.
            offset = 0;
        }
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }
    // The L2 entry that will point here may only be written after the new refcounts.
    zcow2_cache_set_dependency(bs, s->l2_table_cache.get(), s->refcount_block_cache.get());
    s->free_byte_offset = uint64_t(offset + size);
    // A piece that ends exactly at a cluster boundary leaves no room. The aligned offset belongs
    // to the next cluster, which is not ours, and the assert at the top relies on it never being
    // stored.
    if (!offset_into_cluster(s, int64_t(s->free_byte_offset))) {
        s->free_byte_offset = 0;
    }
    return offset;
}

// Computes how many bytes of blocks and table are needed to count the given clusters and also the
// blocks and table themselves. The number of blocks is returned through refblock_count, if it is
// not null.
int64_t zcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order, bool generous_increase,
                                     uint64_t* refblock_count) {
    // Every refcount block holds this many refcounts, every table cluster this many block offsets.
    const int64_t blocks_per_table_cluster = int64_t(cluster_size) / 8;
    const int64_t refcounts_per_block = int64_t(cluster_size) * 8 / (int64_t{1} << refcount_order);
    int64_t table = 0;
    int64_t blocks = 0;
    int64_t last = 0;
    int64_t n = 0;
    // Repeats until the total no longer changes, since each added block has to be counted too.
    // With 64 KiB clusters and 16-bit counts, 32768 clusters give 1 block and 1 table cluster;
    // those push the need to 2 blocks, and the next round confirms it. The result is 3 clusters,
    // or 192 KiB.
    do {
        last = n;
        blocks = div_round_up(clusters + table + blocks, refcounts_per_block);
        table = div_round_up(blocks, blocks_per_table_cluster);
        n = clusters + blocks + table;
        // Once the total is stable, half the table size is added as clusters to leave room, and
        // setting n to 0 forces further rounds. Clearing the flag makes this happen a single time.
        if (n == last && generous_increase) {
            clusters += div_round_up(table, 2);
            n = 0;
            generous_increase = false;
        }
    } while (n != last);
    if (refblock_count) {
        *refblock_count = uint64_t(blocks);
    }
    return (blocks + table) * int64_t(cluster_size);
}

// Builds a new refcount table, and the blocks it lacks from start_offset on, in one free area,
// then switches the image over to it. The area holds the new blocks first and the table behind
// them. Returns the offset of its end, or a negative errno. A nonzero new_refblock_offset is
// entered into the new table at new_refblock_index.
int64_t zcow2_refcount_area(BlockNode* bs, uint64_t start_offset, uint64_t additional_clusters, bool exact_size,
                            int new_refblock_index, uint64_t new_refblock_offset) {
    Zcow2State* s = zcow2_state(bs);
    assert(!offset_into_cluster(s, int64_t(start_offset)));
    uint64_t total_refblock_count = 0;
    zcow2_refcount_metadata_size(int64_t(start_offset / s->cluster_size + additional_clusters), s->cluster_size,
                                 s->refcount_order, !exact_size, &total_refblock_count);
    if (total_refblock_count > ZCOW2_MAX_REFTABLE_ENTRIES) {
        return -EFBIG;
    }
    const uint64_t area_reftable_index = (start_offset / s->cluster_size) >> s->refcount_block_bits;
    const uint64_t entries_per_cluster = uint64_t(s->cluster_size) / REFTABLE_ENTRY_SIZE;
    // Half as many entries again are added as spare room unless an exact size is asked for, so
    // that the table need not move at every growth: 10 blocks give 15 entries. The result is then
    // rounded up to whole clusters, the unit in which the header stores the size.
    uint64_t table_size =
        exact_size ? total_refblock_count : total_refblock_count + div_round_up(total_refblock_count, 2);
    // Spare room never takes the table past the size that every reader accepts.
    table_size = std::min(table_size, ZCOW2_MAX_REFTABLE_ENTRIES);
    table_size = align_up(table_size, entries_per_cluster);
    if (table_size > ZCOW2_MAX_REFTABLE_ENTRIES) {
        return -EFBIG;
    }
    const uint64_t table_clusters = table_size * REFTABLE_ENTRY_SIZE / s->cluster_size;

    std::vector<uint64_t> new_table(table_size, 0);
    // Entries behind the maximum index are empty, so copying up to it is enough; the rest of the
    // new table is already zero.
    const uint64_t copy = std::min<uint64_t>(uint64_t(s->max_refcount_table_index) + 1, table_size);
    for (uint64_t i = 0; i < copy && i < s->refcount_table_size; i++) {
        new_table[i] = s->refcount_table[i];
    }
    if (new_refblock_offset) {
        assert(uint64_t(new_refblock_index) < total_refblock_count);
        new_table[size_t(new_refblock_index)] = new_refblock_offset;
    }

    // The blocks to be created are counted before anything is written, because the table's
    // position and the end of the area depend on their number.
    uint64_t new_blocks = 0;
    for (uint64_t i = area_reftable_index; i < total_refblock_count; i++) {
        if (!new_table[i]) {
            new_blocks++;
        }
    }
    const uint64_t table_offset = start_offset + new_blocks * s->cluster_size;
    const uint64_t area_end = table_offset + table_clusters * s->cluster_size;

    // The area must be free: a damaged image may already count clusters there.
    for (uint64_t cluster = start_offset >> s->cluster_bits; cluster < area_end >> s->cluster_bits; cluster++) {
        uint64_t refcount = 0;
        const int ret = zcow2_get_refcount(bs, int64_t(cluster), &refcount);
        if (ret < 0) {
            return ret;
        }
        if (refcount) {
            zcow2_signal_corruption(bs, true, int64_t(cluster << s->cluster_bits), s->cluster_size,
                                    "New refcount structures would overwrite a cluster in use");
            return -EIO;
        }
    }

    // Walks the blocks from the area's first one on, creating those not yet in the table and
    // counting the area's own clusters in each.
    uint64_t block_offset = start_offset;
    for (uint64_t i = area_reftable_index; i < total_refblock_count; i++) {
        void* refblock_data = nullptr;
        int ret = 0;
        if (new_table[i]) {
            ret = zcow2_cache_get(bs, s->refcount_block_cache.get(), new_table[i], &refblock_data);
            if (ret < 0) {
                return ret;
            }
        } else {
            ret = zcow2_cache_get_empty(bs, s->refcount_block_cache.get(), block_offset, &refblock_data);
            if (ret < 0) {
                return ret;
            }
            memset(refblock_data, 0, s->cluster_size);
            zcow2_cache_entry_mark_dirty(s->refcount_block_cache.get(), refblock_data);
            new_table[i] = block_offset;
            block_offset += s->cluster_size;
        }
        // Finds the part of this block that covers the area. With 2 GiB per block and an area of
        // two clusters at 4 GiB, block 2 starts exactly there and gets entries 0 and 1 set. first
        // is above 0 only when the area starts inside the block's range.
        const uint64_t first_offset_covered = (i * s->refcount_block_size) << s->cluster_bits;
        uint64_t first = 0;
        uint64_t end = s->refcount_block_size;
        if (first_offset_covered < start_offset) {
            first = (start_offset - first_offset_covered) / s->cluster_size;
        }
        end = std::min<uint64_t>(end, (area_end - first_offset_covered) / s->cluster_size);
        // For a block wholly behind the area, the subtraction above has wrapped to a huge number.
        // This test replaces the result with 0, so that the loop below does not run.
        if (area_end <= first_offset_covered) {
            end = 0;
        }
        for (uint64_t j = first; j < end; j++) {
            // Holds because all clusters of the area were checked to be free, and each is set
            // once.
            assert(s->get_refcount(refblock_data, j) == 0);
            s->set_refcount(refblock_data, j, 1);
        }
        zcow2_cache_entry_mark_dirty(s->refcount_block_cache.get(), refblock_data);
        zcow2_cache_put(s->refcount_block_cache.get(), &refblock_data);
    }
    // The blocks created must match the number counted earlier, or the table would be written over
    // the last block or leave a gap.
    assert(block_offset == table_offset);

    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE_BLOCKS);
    // The order is blocks, table, header. Until the header is written the image uses the old
    // table, so a failure before that leaves the old structures in force.
    int ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
    if (ret < 0) {
        return ret;
    }
    const std::vector<uint8_t> raw = zcow2_table_to_disk({new_table.data(), size_t(table_size)});
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE_TABLE);
    ret = zcow2_pwrite_sync(bs->file, int64_t(table_offset), int64_t(raw.size()), raw.data());
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_SWITCH_TABLE);
    // Offset and size are neighbours in the header and go out in a single write, so that the new
    // offset is not paired with the old size by design of two separate writes.
    uint8_t header_fields[12];
    store_be<uint64_t>(header_fields, table_offset);
    store_be<uint32_t>(header_fields + 8, static_cast<uint32_t>(table_clusters));
    ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, refcount_table_offset), 12, header_fields);
    if (ret < 0) {
        return ret;
    }
    // The in-memory table is replaced only after the header was written. The old table is freed
    // last, by then through the new table, and with its position and size saved beforehand.
    const uint64_t old_table_offset = s->refcount_table_offset;
    const uint64_t old_table_size = s->refcount_table_size;
    s->refcount_table = std::move(new_table);
    s->refcount_table_size = static_cast<uint32_t>(table_size);
    s->refcount_table_offset = table_offset;
    update_max_refcount_table_index(s);
    zcow2_free_clusters(bs, int64_t(old_table_offset), int64_t(old_table_size * REFTABLE_ENTRY_SIZE),
                        ZCOW2_DISCARD_OTHER);
    return int64_t(area_end);
}

// Lowers the count of every cluster in the range by one. Failure is printed but not returned; the
// clusters then stay counted, which costs space but no data.
void zcow2_free_clusters(BlockNode* bs, int64_t offset, int64_t size, Zcow2DiscardType type) {
    bdrv_debug_event(bs->file->bs, BLKDBG_CLUSTER_FREE);
    const int ret = update_refcount(bs, offset, size, 1, true, type);
    if (ret < 0) {
        fprintf(stderr, "zcow2_free_clusters failed: %s\n", strerror(-ret));
    }
}

void zcow2_free_any_cluster(BlockNode* bs, uint64_t l2_entry, Zcow2DiscardType type) {
    Zcow2State* s = zcow2_state(bs);
    const Zcow2ClusterType ctype = zcow2_get_cluster_type(bs, l2_entry);
    // Clusters in an external data file have no refcounts here, so freeing them comes down to
    // passing on a discard if the options ask for one.
    if (has_data_file(bs)) {
        if (s->discard_passthrough[type] && (ctype == ZCOW2_CLUSTER_NORMAL || ctype == ZCOW2_CLUSTER_ZERO_ALLOC)) {
            bdrv_co_pdiscard(s->data_file, int64_t(l2_entry & L2E_OFFSET_MASK), s->cluster_size);
        }
        return;
    }
    switch (ctype) {
    // Compressed data is addressed in bytes and may touch two clusters; each loses one count and
    // is freed only when no other piece uses it.
    case ZCOW2_CLUSTER_COMPRESSED: {
        uint64_t coffset = 0;
        int csize = 0;
        zcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
        zcow2_free_clusters(bs, int64_t(coffset), csize, type);
        break;
    }
    case ZCOW2_CLUSTER_NORMAL:
    case ZCOW2_CLUSTER_ZERO_ALLOC:
        // An unaligned offset is reported but nothing is freed, since rounding it could hit a
        // cluster that belongs to something else.
        if (offset_into_cluster(s, int64_t(l2_entry & L2E_OFFSET_MASK))) {
            zcow2_signal_corruption(bs, false, -1, -1, "Cannot free unaligned cluster %#llx",
                                    static_cast<unsigned long long>(l2_entry & L2E_OFFSET_MASK));
        } else {
            zcow2_free_clusters(bs, int64_t(l2_entry & L2E_OFFSET_MASK), s->cluster_size, type);
        }
        break;
    // These entries own no cluster, so there is nothing to release.
    case ZCOW2_CLUSTER_ZERO_PLAIN:
    case ZCOW2_CLUSTER_UNALLOCATED: break;
    }
}

// Empties the queue and sends the discards, or drops them if ret is negative, because then the
// frees did not take effect. A failed discard is merely traced: the clusters are free whether or
// not the storage below released them.
void zcow2_process_discards(BlockNode* bs, int ret) {
    Zcow2State* s = zcow2_state(bs);
    // The queue is detached before any request is sent, so ranges added meanwhile wait for a later
    // call. The clear gives the moved-from vector a defined, empty state.
    std::vector<Zcow2DiscardRegion> discards = std::move(s->discards);
    s->discards.clear();
    for (const Zcow2DiscardRegion& d : discards) {
        if (ret >= 0) {
            const int r = bdrv_co_pdiscard(bs->file, int64_t(d.offset), int64_t(d.bytes));
            if (r < 0) {
                trace_zcow2_process_discards_failed_region(d.offset, d.bytes, r);
            }
        }
    }
}

// Writes dirty L2 tables first and then refcount blocks. The blocks are left in the cache when
// accurate counts are not required. It does not flush the file; zcow2_flush_caches does that as
// well.
int zcow2_write_caches(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    int ret = zcow2_cache_write(bs, s->l2_table_cache.get());
    if (ret < 0) {
        return ret;
    }
    if (zcow2_need_accurate_refcounts(s)) {
        ret = zcow2_cache_write(bs, s->refcount_block_cache.get());
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int zcow2_flush_caches(BlockNode* bs) {
    const int ret = zcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(bs->file->bs);
}

// Overlap checks.

int zcow2_check_metadata_overlap(BlockNode* bs, int ign, int64_t offset, int64_t size) {
    Zcow2State* s = zcow2_state(bs);
    // The result is 0 for no overlap, the bit of the first structure hit, or a negative errno if a
    // snapshot's L1 table cannot be checked. ign removes the structures that the caller means to
    // write.
    const int chk = s->overlap_check & ~ign;
    if (!size) {
        return 0;
    }
    // Done before rounding and without looking at size, since any write that starts in the first
    // cluster counts as hitting the header.
    if ((chk & ZCOW2_OL_MAIN_HEADER) && offset < s->cluster_size) {
        return ZCOW2_OL_MAIN_HEADER;
    }
    // Widens the range to whole clusters: with 64 KiB clusters, 0x200 bytes at 0x10200 become
    // 0x10000 to 0x20000. size has to be computed first, because it needs the original offset.
    size = align_up(offset_into_cluster(s, offset) + size, int64_t(s->cluster_size));
    offset = start_of_cluster(s, offset);
    // Compares half-open ranges, so ranges that merely touch do not overlap. The test of sz makes
    // an empty structure never match.
    auto overlaps = [&](int64_t ofs, int64_t sz) { return sz > 0 && offset < ofs + sz && ofs < offset + size; };

    if ((chk & ZCOW2_OL_ACTIVE_L1) && s->l1_size && overlaps(int64_t(s->l1_table_offset), int64_t(s->l1_size) * 8)) {
        return ZCOW2_OL_ACTIVE_L1;
    }
    if ((chk & ZCOW2_OL_REFCOUNT_TABLE) && s->refcount_table_size &&
        overlaps(int64_t(s->refcount_table_offset), int64_t(s->refcount_table_size) * 8)) {
        return ZCOW2_OL_REFCOUNT_TABLE;
    }
    if ((chk & ZCOW2_OL_SNAPSHOT_TABLE) && s->snapshots_size &&
        overlaps(int64_t(s->snapshots_offset), s->snapshots_size)) {
        return ZCOW2_OL_SNAPSHOT_TABLE;
    }
    if ((chk & ZCOW2_OL_INACTIVE_L1) && !s->snapshots.empty()) {
        for (const Zcow2SnapshotEntry& sn : s->snapshots) {
            if (sn.l1_size && overlaps(int64_t(sn.l1_table_offset), int64_t(sn.l1_size) * 8)) {
                return ZCOW2_OL_INACTIVE_L1;
            }
        }
    }
    if ((chk & ZCOW2_OL_ACTIVE_L2) && !s->l1_table.empty()) {
        // Works on the in-memory L1 table and needs no disk access, but its cost grows with the
        // number of L1 entries.
        for (int i = 0; i < s->l1_size; i++) {
            const uint64_t l2 = s->l1_table[i] & L1E_OFFSET_MASK;
            if (l2 && overlaps(int64_t(l2), s->cluster_size)) {
                return ZCOW2_OL_ACTIVE_L2;
            }
        }
    }
    if ((chk & ZCOW2_OL_REFCOUNT_BLOCK) && !s->refcount_table.empty()) {
        const unsigned last_entry = s->max_refcount_table_index;
        // Entries behind the maximum index are not searched, so the asserts check that the index
        // is in range and that the next entry is empty.
        assert(last_entry < s->refcount_table_size);
        assert(last_entry + 1 == s->refcount_table_size || (s->refcount_table[last_entry + 1] & REFT_OFFSET_MASK) == 0);
        for (unsigned i = 0; i <= last_entry; i++) {
            const uint64_t block = s->refcount_table[i] & REFT_OFFSET_MASK;
            if (block && overlaps(int64_t(block), s->cluster_size)) {
                return ZCOW2_OL_REFCOUNT_BLOCK;
            }
        }
    }
    if ((chk & ZCOW2_OL_INACTIVE_L2) && !s->snapshots.empty()) {
        // Reads the L1 table of each snapshot from disk at every call, as only the active one is
        // kept in memory. This makes it far costlier than the checks above. The table's position
        // is validated before its size is used for the buffer.
        for (const Zcow2SnapshotEntry& sn : s->snapshots) {
            const int ret =
                zcow2_validate_table(bs, sn.l1_table_offset, sn.l1_size, L1E_SIZE, ZCOW_MAX_L1_SIZE, "", nullptr);
            if (ret < 0) {
                return ret;
            }
            if (!sn.l1_size) {
                continue;
            }
            std::vector<uint8_t> l1(static_cast<size_t>(sn.l1_size) * 8);
            const int r = zcow2_pread(bs->file, int64_t(sn.l1_table_offset), int64_t(l1.size()), l1.data());
            if (r < 0) {
                return r;
            }
            for (uint32_t j = 0; j < sn.l1_size; j++) {
                const uint64_t l2 = load_be<uint64_t>(l1.data() + 8 * j) & L1E_OFFSET_MASK;
                if (l2 && overlaps(int64_t(l2), s->cluster_size)) {
                    return ZCOW2_OL_INACTIVE_L2;
                }
            }
        }
    }
    // The directory's offset and size are used only while the feature bit is set.
    if ((chk & ZCOW2_OL_BITMAP_DIRECTORY) && (s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS) &&
        overlaps(int64_t(s->bitmap_directory_offset), int64_t(s->bitmap_directory_size))) {
        return ZCOW2_OL_BITMAP_DIRECTORY;
    }
    return 0;
}

namespace {
// In the order of the overlap bits, as the names are looked up by bit number.
constexpr const char* metadata_ol_names[ZCOW2_OL_MAX_BITNR] = {
    "zcow2_header",   "active L1 table",   "active L2 table",   "refcount table",   "refcount block",
    "snapshot table", "inactive L1 table", "inactive L2 table", "bitmap directory",
};
}  // namespace

// To be called before a write to the image. 0 lets the write go ahead; on a negative result the
// caller must not write. An overlap is reported as corruption and becomes -EIO. Data written to an
// external data file cannot hit metadata and is not checked.
int zcow2_pre_write_overlap_check(BlockNode* bs, int ign, int64_t offset, int64_t size, bool data_file) {
    if (data_file && has_data_file(bs)) {
        return 0;
    }
    const int ret = zcow2_check_metadata_overlap(bs, ign, offset, size);
    if (ret < 0) {
        return ret;
    }
    if (ret > 0) {
        // Turns the single bit returned into its number for the name table: 4 is bit 2, the active
        // L2 table.
        const int metadata_ol_bitnr = __builtin_ctz(unsigned(ret));
        assert(metadata_ol_bitnr < ZCOW2_OL_MAX_BITNR);
        zcow2_signal_corruption(bs, true, offset, size, "Preventing invalid write on metadata (overlaps with %s)",
                                metadata_ol_names[metadata_ol_bitnr]);
        return -EIO;
    }
    return 0;
}

// Whole-table operations.

namespace {

/// Adds `addend` to the refcount of every cluster that `l1_table` reaches, and sets or clears the copied
/// flags to match; `*l1_modified` says whether an L1 entry changed.
int update_l2_refcounts(BlockNode* bs, std::vector<uint64_t>& l1_table, int addend, bool* l1_modified) {
    Zcow2State* s = zcow2_state(bs);
    const unsigned abs_addend = unsigned(addend < 0 ? -addend : addend);
    // L2 tables are handled in the slices that the cache holds. With 64 KiB clusters and 4 KiB
    // slices, each table takes 16 rounds.
    const int slice_size2 = s->l2_slice_size * int(l2_entry_size(s));
    const int n_slices = s->cluster_size / slice_size2;
    uint64_t* l2_slice = nullptr;
    // Releases the slice on every early return. The pointer is tested because between slices
    // nothing is held.
    ScopeGuard put_slice([&] {
        if (l2_slice) {
            zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        }
    });
    int ret = 0;
    for (size_t i = 0; i < l1_table.size(); i++) {
        uint64_t l2_offset = l1_table[i];
        if (!l2_offset) {
            continue;
        }
        // Kept with its flag bits, to find out at the end whether the L1 entry has changed.
        const uint64_t old_l2_offset = l2_offset;
        l2_offset &= L1E_OFFSET_MASK;
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#lx unaligned (L1 index: %#x)", l2_offset,
                                    unsigned(i));
            ret = -EIO;
            return ret;
        }
        // The copied flag on an empty entry: there is no table, and the header is not one. A table past the
        // end of the file was never written, and has no refcount block to count it.
        const int past_end = l2_offset ? zcow2_l2_offset_past_end(bs, l2_offset) : 0;
        if (past_end < 0) {
            return past_end;
        }
        if (!l2_offset || past_end) {
            zcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#lx invalid (L1 index: %#x)", l2_offset,
                                    unsigned(i));
            ret = -EIO;
            return ret;
        }
        for (int slice = 0; slice < n_slices; slice++) {
            ret = zcow2_cache_get_as(bs, s->l2_table_cache.get(), l2_offset + uint64_t(slice) * slice_size2, &l2_slice);
            if (ret < 0) {
                return ret;
            }
            for (int j = 0; j < s->l2_slice_size; j++) {
                const uint64_t old_entry = get_l2_entry(s, l2_slice, j);
                // The copied flag is cleared first and set again below only if the count is
                // exactly 1. Comparing with old_entry then shows whether the slice has to be
                // written.
                uint64_t entry = old_entry & ~OFLAG_COPIED;
                const uint64_t offset = entry & L2E_OFFSET_MASK;
                uint64_t refcount = 0;
                switch (zcow2_get_cluster_type(bs, entry)) {
                case ZCOW2_CLUSTER_COMPRESSED:
                    if (addend != 0) {
                        uint64_t coffset = 0;
                        int csize = 0;
                        zcow2_parse_compressed_l2_entry(bs, entry, &coffset, &csize);
                        ret = update_refcount(bs, int64_t(coffset), csize, abs_addend, addend < 0,
                                              ZCOW2_DISCARD_SNAPSHOT);
                        if (ret < 0) {
                            return ret;
                        }
                    }
                    // Any value but 1 will do. It keeps the copied flag off compressed entries,
                    // whose cluster may be shared with other pieces.
                    refcount = 2;
                    break;
                case ZCOW2_CLUSTER_NORMAL:
                case ZCOW2_CLUSTER_ZERO_ALLOC: {
                    if (offset_into_cluster(s, int64_t(offset))) {
                        const int l2_index = slice * s->l2_slice_size + j;
                        zcow2_signal_corruption(bs, true, -1, -1,
                                                "Cluster allocation offset %#lx unaligned (L2 offset: %#lx, L2 index: "
                                                "%#x)",
                                                offset, l2_offset, unsigned(l2_index));
                        ret = -EIO;
                        return ret;
                    }
                    const int64_t cluster_index = int64_t(offset >> s->cluster_bits);
                    // Cluster 0 holds the header, so an entry that points there is damaged.
                    if (!cluster_index) {
                        zcow2_signal_corruption(bs, true, -1, -1, "Cluster allocation at offset 0 (L2 offset: %#lx)",
                                                l2_offset);
                        ret = -EIO;
                        return ret;
                    }
                    if (addend != 0) {
                        ret = zcow2_update_cluster_refcount(bs, cluster_index, abs_addend, addend < 0,
                                                            ZCOW2_DISCARD_SNAPSHOT);
                        if (ret < 0) {
                            return ret;
                        }
                    }
                    // Read after the update, so the flag follows the new count. When a snapshot is
                    // taken, a count goes from 1 to 2 and the flag is cleared; when one is
                    // deleted, 2 goes to 1 and it is set. An addend of 0 skips the update and only
                    // refreshes the flags.
                    ret = zcow2_get_refcount(bs, cluster_index, &refcount);
                    if (ret < 0) {
                        return ret;
                    }
                    break;
                }
                case ZCOW2_CLUSTER_ZERO_PLAIN:
                case ZCOW2_CLUSTER_UNALLOCATED: refcount = 0; break;
                }
                if (refcount == 1) {
                    entry |= OFLAG_COPIED;
                }
                if (entry != old_entry) {
                    // The changed table may be written only after the raised counts, so the disk
                    // never shows a reference that is not counted yet.
                    if (addend > 0) {
                        zcow2_cache_set_dependency(bs, s->l2_table_cache.get(), s->refcount_block_cache.get());
                    }
                    set_l2_entry(s, l2_slice, j, entry);
                    zcow2_cache_entry_mark_dirty(s->l2_table_cache.get(), l2_slice);
                }
            }
            zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        }
        if (addend != 0) {
            // The table's own cluster comes last, with all slices released. If its count drops to
            // 0, update_refcount discards it from the cache, and it refuses to do so for a table
            // that is held.
            ret = zcow2_update_cluster_refcount(bs, int64_t(l2_offset >> s->cluster_bits), abs_addend, addend < 0,
                                                ZCOW2_DISCARD_SNAPSHOT);
            if (ret < 0) {
                return ret;
            }
        }
        uint64_t refcount = 0;
        ret = zcow2_get_refcount(bs, int64_t(l2_offset >> s->cluster_bits), &refcount);
        if (ret < 0) {
            return ret;
        }
        if (refcount == 1) {
            l2_offset |= OFLAG_COPIED;
        }
        if (l2_offset != old_l2_offset) {
            l1_table[i] = l2_offset;
            *l1_modified = true;
        }
    }
    return 0;
}

}  // namespace

// Adjusts the counts of everything below an L1 table: 1 adds a snapshot's references, -1 removes
// them, 0 only refreshes the copied flags. The L1 table's own clusters are not touched.
int zcow2_update_snapshot_refcount(BlockNode* bs, int64_t l1_table_offset, int l1_size, int addend) {
    Zcow2State* s = zcow2_state(bs);
    assert(addend >= -1 && addend <= 1);
    // Holds discards back until the whole walk has succeeded. Sent earlier, they could destroy
    // data that the tables on disk still refer to.
    s->cache_discards = true;
    // The active table is recognised by its offset and changed in memory directly; any other is
    // read into a local copy.
    const bool active = uint64_t(l1_table_offset) == s->l1_table_offset;
    std::vector<uint64_t> l1_local;
    int ret = 0;
    if (!active) {
        std::vector<uint8_t> raw(static_cast<size_t>(l1_size) * 8);
        if (l1_size) {
            ret = zcow2_pread(bs->file, l1_table_offset, int64_t(raw.size()), raw.data());
        }
        if (ret >= 0) {
            l1_local.resize(size_t(l1_size));
            zcow2_table_from_disk(raw, {l1_local.data(), size_t(l1_size)});
        }
    } else {
        assert(l1_size == s->l1_size);
    }
    std::vector<uint64_t>& l1_table = active ? s->l1_table : l1_local;
    bool l1_modified = false;
    if (ret >= 0) {
        ret = update_l2_refcounts(bs, l1_table, addend, &l1_modified);
    }
    if (ret >= 0) {
        // Brings the L2 tables and counts to disk before the L1 table is rewritten and before any
        // discard is sent.
        ret = bdrv_co_flush(bs);
    }
    // Reset on success and failure alike, so that later updates send their discards again. After
    // an error, the call below drops what was collected.
    s->cache_discards = false;
    zcow2_process_discards(bs, ret);
    // With an addend of -1 the table is not written back, even if its flags changed. A failed walk
    // leaves the table on disk as it was.
    if (ret == 0 && addend >= 0 && l1_modified) {
        const std::vector<uint8_t> raw = zcow2_table_to_disk({l1_table.data(), size_t(l1_size)});
        ret = zcow2_pwrite_sync(bs->file, l1_table_offset, int64_t(raw.size()), raw.data());
    }
    return ret;
}

namespace {

/// Frees a refcount block that no longer counts anything, in the block that counts its own cluster.
int zcow2_discard_refcount_block(BlockNode* bs, uint64_t discard_block_offs) {
    Zcow2State* s = zcow2_state(bs);
    assert(discard_block_offs != 0);
    // The block that counts this cluster, which can be the block itself. The table entry must
    // still be present, so zcow2_shrink_reftable clears it only afterwards.
    const uint64_t cover_index = discard_block_offs >> (s->cluster_bits + s->refcount_block_bits);
    const uint64_t cover = cover_index < s->refcount_table_size ? s->refcount_table[cover_index] & REFT_OFFSET_MASK : 0;
    if (!cover) {
        zcow2_signal_corruption(bs, true, -1, -1, "Refblock at %#lx is not covered by the refcount structures",
                                discard_block_offs);
        return -EIO;
    }
    void* refblock = nullptr;
    const int ret = zcow2_cache_get(bs, s->refcount_block_cache.get(), cover, &refblock);
    if (ret < 0) {
        return ret;
    }
    const uint64_t block_index = (discard_block_offs >> s->cluster_bits) & (s->refcount_block_size - 1);
    const uint64_t refcount = s->get_refcount(refblock, block_index);
    // The table is the sole user of a refcount block, so any count other than 1 means damage and
    // nothing is freed.
    if (refcount != 1) {
        zcow2_cache_put(s->refcount_block_cache.get(), &refblock);
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Invalid refcount: refblock offset %#lx, reftable index %u, block offset %#lx, "
                                "refcount %#lx",
                                cover, unsigned(cover_index), discard_block_offs, refcount);
        return -EINVAL;
    }
    s->set_refcount(refblock, block_index, 0);
    zcow2_cache_entry_mark_dirty(s->refcount_block_cache.get(), refblock);
    // Released before the lookup below. If the block counts itself, it is the one about to be
    // dropped from the cache, and this function must not hold it then.
    zcow2_cache_put(s->refcount_block_cache.get(), &refblock);
    if ((discard_block_offs >> s->cluster_bits) < s->free_cluster_index) {
        s->free_cluster_index = discard_block_offs >> s->cluster_bits;
    }
    if (void* cached = zcow2_cache_lookup(s->refcount_block_cache.get(), discard_block_offs)) {
        zcow2_cache_discard(s->refcount_block_cache.get(), cached);
    }
    update_refcount_discard(bs, discard_block_offs, s->cluster_size);
    return 0;
}

}  // namespace

// Frees refcount blocks that count nothing and removes them from the table, whose own size stays
// the same. The shortened table is prepared in a copy and written first; the blocks are freed
// after that.
int zcow2_shrink_reftable(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    std::vector<uint64_t> reftable_tmp(s->refcount_table_size, 0);
    int ret = 0;
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        const uint64_t refblock_offs = s->refcount_table[i] & REFT_OFFSET_MASK;
        if (!refblock_offs) {
            continue;
        }
        void* refblock = nullptr;
        ret = zcow2_cache_get(bs, s->refcount_block_cache.get(), refblock_offs, &refblock);
        if (ret < 0) {
            return ret;
        }
        bool unused = false;
        // A block that counts itself is never all zero. Its own count is set to 0 for the
        // comparison and restored right after; the block is not marked dirty, as its content ends
        // up the same.
        if (i == (refblock_offs >> (s->cluster_bits + s->refcount_block_bits))) {
            const uint64_t block_index = (refblock_offs >> s->cluster_bits) & (s->refcount_block_size - 1);
            const uint64_t refcount = s->get_refcount(refblock, block_index);
            s->set_refcount(refblock, block_index, 0);
            const auto* p = static_cast<const uint8_t*>(refblock);
            unused = std::all_of(p, p + s->cluster_size, [](uint8_t b) { return b == 0; });
            s->set_refcount(refblock, block_index, refcount);
        } else {
            const auto* p = static_cast<const uint8_t*>(refblock);
            unused = std::all_of(p, p + s->cluster_size, [](uint8_t b) { return b == 0; });
        }
        zcow2_cache_put(s->refcount_block_cache.get(), &refblock);
        reftable_tmp[i] = unused ? 0 : s->refcount_table[i];
    }
    const std::vector<uint8_t> raw = zcow2_table_to_disk({reftable_tmp.data(), size_t(s->refcount_table_size)});
    ret = zcow2_pwrite_sync(bs->file, int64_t(s->refcount_table_offset), int64_t(raw.size()), raw.data());
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        if (s->refcount_table[i] && !reftable_tmp[i]) {
            // If writing the table failed, the disk may still refer to these blocks, so none is
            // freed. The same holds for the remaining ones after the first failed free.
            if (ret == 0) {
                ret = zcow2_discard_refcount_block(bs, s->refcount_table[i] & REFT_OFFSET_MASK);
            }
            // Cleared after the free, which needs the entry to find a block that counts itself,
            // and also after an error, so the block is no longer used from memory.
            s->refcount_table[i] = 0;
        }
    }
    // Entries at the end may have become empty, so the maximum index has to be found again.
    update_max_refcount_table_index(s);
    if (!s->cache_discards) {
        zcow2_process_discards(bs, ret);
    }
    return ret;
}

// Returns the index of the highest cluster in use within the first size bytes, searching
// backwards. An image has at least its header in use, so finding none is treated as corruption and
// gives -EIO.
int64_t zcow2_get_last_cluster(BlockNode* bs, int64_t size) {
    Zcow2State* s = zcow2_state(bs);
    for (int64_t i = int64_t(size_to_clusters(s, uint64_t(size))) - 1; i >= 0; i--) {
        uint64_t refcount = 0;
        const int ret = zcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %ld: %s\n", i, strerror(-ret));
            return ret;
        }
        if (refcount > 0) {
            return i;
        }
    }
    zcow2_signal_corruption(bs, true, -1, -1, "There are no references in the refcount table.");
    return -EIO;
}

// Returns 1 if clearly more clusters are counted than the file really occupies, which points to
// clusters that were allocated but never written. Otherwise it returns 0, or a negative errno,
// with -ENOTSUP when the driver below cannot tell the occupied size.
int zcow2_detect_metadata_preallocation(BlockNode* bs) {
    Zcow2State* s = zcow2_state(bs);
    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return static_cast<int>(file_length);
    }
    BlockNode* file = bs->file->bs;
    if (!file->drv->bdrv_get_allocated_file_size) {
        return -ENOTSUP;
    }
    const int64_t real_allocation = file->drv->bdrv_get_allocated_file_size(file);
    if (real_allocation < 0) {
        return static_cast<int>(real_allocation);
    }
    const int64_t real_clusters = real_allocation / s->cluster_size;
    // The margin is a ninth, but at least two clusters, so that small files do not give a false
    // result. 9 occupied clusters need 11 counted ones, since 10 is below 9 + 2; 90 need 100.
    const int64_t threshold = std::max(real_clusters * 10 / 9, real_clusters + 2);
    const int64_t nb_clusters = int64_t(size_to_clusters(s, uint64_t(file_length)));
    int64_t count = 0;
    // Stops as soon as the threshold is reached, so a large image need not be scanned to the end.
    for (int64_t i = 0; i < nb_clusters && count < threshold; i++) {
        uint64_t refcount = 0;
        const int ret = zcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            return ret;
        }
        count += refcount ? 1 : 0;
    }
    return count >= threshold;
}

}  // namespace zova
