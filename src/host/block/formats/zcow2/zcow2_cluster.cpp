// zcow2 cluster mapping: L1 and L2 entries and subclusters, lookups, new L2 tables, and cluster
// allocation for writes with copy-on-write, discards and zero writes.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/scope_guard.h"
#include "host/block/formats/zcow2/zcow2.h"

namespace zova {

// Translates guest offsets to host clusters through L1 and L2 tables, and changes that mapping for
// writes, discards and zero writes. A write first chooses host clusters and chains in-flight
// records; later the chain is linked into the L2 slice, after copy-on-write, or aborted. The
// shared list of records is what overlapping requests wait on, so a record stays listed until it
// has been handled. Table edits start from get_cluster_table, which ensures an L2 table that may
// be changed in place. Slices are borrowed from a cache and must be put back. Flush order keeps
// on-disk tables from naming clusters whose refcounts or data are not there yet.
int get_cluster_table(BlockNode* bs, uint64_t offset, uint64_t** new_l2_slice, int* new_l2_index);

namespace {

ZOVA_TRACE_EVENT(zcow2_l2_allocate, "bs %p l1_index %d");
ZOVA_TRACE_EVENT(zcow2_l2_allocate_get_empty, "bs %p l1_index %d");
ZOVA_TRACE_EVENT(zcow2_l2_allocate_write_l2, "bs %p l1_index %d");
ZOVA_TRACE_EVENT(zcow2_l2_allocate_write_l1, "bs %p l1_index %d");
ZOVA_TRACE_EVENT(zcow2_l2_allocate_done, "bs %p l1_index %d ret %d");
ZOVA_TRACE_EVENT(zcow2_alloc_clusters_offset, "co %p offset 0x%lx bytes %d");
ZOVA_TRACE_EVENT(zcow2_handle_copied, "co %p guest_offset 0x%lx host_offset 0x%lx bytes 0x%lx");
ZOVA_TRACE_EVENT(zcow2_handle_alloc, "co %p guest_offset 0x%lx host_offset 0x%lx bytes 0x%lx");
ZOVA_TRACE_EVENT(zcow2_do_alloc_clusters_offset, "co %p guest_offset 0x%lx host_offset 0x%lx nb_clusters %d");
ZOVA_TRACE_EVENT(zcow2_cluster_alloc_phys, "co %p");
ZOVA_TRACE_EVENT(zcow2_cluster_link_l2, "co %p nb_clusters %d");

/// Stores an entry, and with subclusters its bitmap, in a cached L2 slice, which is then written back.
void l2_slice_store(Zcow2State* s, uint64_t* l2_slice, int index, uint64_t entry, uint64_t bitmap) {
    zcow2_cache_entry_mark_dirty(s->l2_table_cache.get(), l2_slice);
    set_l2_entry(s, l2_slice, index, entry);
    // Without subclusters an entry has no bitmap, and the `bitmap` argument is ignored.
    if (has_subclusters(s)) {
        set_l2_bitmap(s, l2_slice, index, bitmap);
    }
}

/// Where the slice of the L2 table at `l2_offset` that holds the entry of guest `offset` starts.
uint64_t l2_slice_offset(Zcow2State* s, uint64_t offset, uint64_t l2_offset) {
    // The table index minus the index within the slice is the slice's first entry. With 8-byte
    // entries and 512 per slice, table index 1300 has slice index 276, so the slice starts at
    // entry 1024, byte 8192.
    const int start_of_slice =
        int(l2_entry_size(s)) * (offset_to_l2_index(s, int64_t(offset)) - offset_to_l2_slice_index(s, int64_t(offset)));
    return l2_offset + uint64_t(start_of_slice);
}

// Loads just the one slice that covers `offset`, not the whole table. On success the caller holds
// a cache reference and must put it back.
int zcow2_l2_load(BlockNode* bs, uint64_t offset, uint64_t l2_offset, uint64_t** l2_slice) {
    Zcow2State* s = zcow2_state(bs);
    return zcow2_cache_get_as(bs, s->l2_table_cache.get(), l2_slice_offset(s, offset, l2_offset), l2_slice);
}

/// Allocates a new L2 table for `l1_index`, copying the old one if there was one.
int l2_allocate(BlockNode* bs, int l1_index) {
    Zcow2State* s = zcow2_state(bs);
    // The whole entry is kept, flags included, so that a failure can restore it exactly.
    const uint64_t old_l2_offset = s->l1_table[l1_index];
    const int64_t l2_bytes = int64_t(s->l2_size) * int64_t(l2_entry_size(s));
    trace_zcow2_l2_allocate(bs, l1_index);
    int64_t l2_offset = zcow2_alloc_clusters(bs, uint64_t(l2_bytes));
    uint64_t* l2_slice = nullptr;
    int ret = 0;
    if (l2_offset < 0) {
        trace_zcow2_l2_allocate_done(bs, l1_index, int(l2_offset));
        return int(l2_offset);
    }
    // A failed step puts back the slice it holds and the old table, and frees the new one.
    ScopeGuard undo([&] {
        trace_zcow2_l2_allocate_done(bs, l1_index, ret);
        if (l2_slice) {
            zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        }
        s->l1_table[l1_index] = old_l2_offset;
        if (l2_offset > 0) {
            zcow2_free_clusters(bs, l2_offset, l2_bytes, ZCOW2_DISCARD_ALWAYS);
        }
    });
    // An L1 entry has room for the offset bits in the mask only. A larger offset would be cut or
    // read back as flags, so the allocation is given back by the guard.
    if (uint64_t(l2_offset) & ~L1E_OFFSET_MASK) {
        ret = -EFBIG;
        return ret;
    }
    // In an L1 entry, offset 0 means that there is no table, so a table placed there could not be
    // told from an absent one. The guard tests for an offset above 0 and does not free this one.
    if (l2_offset == 0) {
        zcow2_signal_corruption(bs, true, l2_offset, s->cluster_size,
                                "Preventing invalid allocation of L2 table at offset 0");
        ret = -EIO;
        return ret;
    }
    // The refcounts of the new table go to disk before anything points at it. Otherwise a crash
    // could leave a table in use whose cluster still counts as free.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
    if (ret < 0) {
        return ret;
    }
    {
        const int slice_bytes = s->l2_slice_size * int(l2_entry_size(s));
        const int n_slices = s->cluster_size / slice_bytes;
        trace_zcow2_l2_allocate_get_empty(bs, l1_index);
        // The table is filled one cache slice at a time. With 64 KiB clusters and 4 KiB slices,
        // this makes 16 rounds.
        for (int slice = 0; slice < n_slices; slice++) {
            // An empty slice is asked for because its content is fully overwritten below, by
            // zeroes or by the old table, so nothing has to be read from the new place.
            ret = zcow2_cache_get_empty_as(bs, s->l2_table_cache.get(), uint64_t(l2_offset) + slice * slice_bytes,
                                           &l2_slice);
            if (ret < 0) {
                return ret;
            }
            // With no earlier table, all entries start out as zero, which reads as unallocated.
            // Otherwise the old table is copied, since it lacks the copied flag and may not be
            // changed in place.
            if ((old_l2_offset & L1E_OFFSET_MASK) == 0) {
                memset(l2_slice, 0, slice_bytes);
            } else {
                bdrv_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_COW_READ);
                uint64_t* old_slice = nullptr;
                ret = zcow2_cache_get_as(bs, s->l2_table_cache.get(),
                                         (old_l2_offset & L1E_OFFSET_MASK) + slice * slice_bytes, &old_slice);
                if (ret < 0) {
                    return ret;
                }
                memcpy(l2_slice, old_slice, slice_bytes);
                zcow2_cache_put_as(s->l2_table_cache.get(), &old_slice);
            }
            bdrv_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_WRITE);
            trace_zcow2_l2_allocate_write_l2(bs, l1_index);
            zcow2_cache_entry_mark_dirty(s->l2_table_cache.get(), l2_slice);
            zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        }
    }
    // The table must be complete on disk before the L1 entry names it, or a crash would leave the
    // L1 pointing at stale bytes.
    ret = zcow2_cache_flush(bs, s->l2_table_cache.get());
    if (ret < 0) {
        return ret;
    }
    trace_zcow2_l2_allocate_write_l1(bs, l1_index);
    // The new table has a single user, so its entry carries the copied flag and get_cluster_table
    // will edit it in place from now on. If writing the entry fails, the guard restores the old
    // value in memory.
    s->l1_table[l1_index] = uint64_t(l2_offset) | OFLAG_COPIED;
    ret = zcow2_write_l1_entry(bs, l1_index);
    if (ret < 0) {
        return ret;
    }
    undo.dismiss();
    trace_zcow2_l2_allocate_done(bs, l1_index, 0);
    return 0;
}

/// Counts the subclusters of one type from `sc_index` on, over at most `nb_clusters` entries.
int count_contiguous_subclusters(BlockNode* bs, int nb_clusters, unsigned sc_index, uint64_t* l2_slice,
                                 unsigned* l2_index) {
    Zcow2State* s = zcow2_state(bs);
    int count = 0;
    bool check_offset = false;
    uint64_t expected_offset = 0;
    Zcow2SubclusterType expected_type = ZCOW2_SUBCLUSTER_NORMAL;
    // The run may not leave the loaded slice; callers clip their cluster count to it first.
    assert(*l2_index + unsigned(nb_clusters) <= unsigned(s->l2_slice_size));
    for (int i = 0; i < nb_clusters; i++) {
        // The first entry is entered in its middle, at `sc_index`; later ones are counted from
        // their first subcluster.
        const unsigned first_sc = (i == 0) ? sc_index : 0;
        const uint64_t l2_entry = get_l2_entry(s, l2_slice, int(*l2_index + i));
        const uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, int(*l2_index + i));
        Zcow2SubclusterType type;
        const int ret = zcow2_get_subcluster_range_type(bs, l2_entry, l2_bitmap, first_sc, &type);
        // On an invalid entry the caller's index is moved to that entry, so that the corruption
        // message can name it.
        if (ret < 0) {
            *l2_index += unsigned(i);
            return ret;
        }
        if (i == 0) {
            // A compressed cluster ends the run at once, because its entry describes that one
            // cluster and its neighbour's data does not follow it in any fixed way.
            if (type == ZCOW2_SUBCLUSTER_COMPRESSED) {
                return ret;
            }
            expected_type = type;
            expected_offset = l2_entry & L2E_OFFSET_MASK;
            // These types have a host cluster behind them, so a run must also be contiguous in the
            // host file. The plain types have no host place, and for them equal type is enough.
            check_offset = type == ZCOW2_SUBCLUSTER_NORMAL || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC ||
                           type == ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
        } else if (type != expected_type) {
            break;
        } else if (check_offset) {
            // With 64 KiB clusters, a run that starts at host 0x50000 goes on only if the next
            // entry holds 0x60000.
            expected_offset += s->cluster_size;
            if (expected_offset != (l2_entry & L2E_OFFSET_MASK)) {
                break;
            }
        }
        count += ret;
        // The run stopped inside this cluster, so the next entry cannot continue it.
        if (int(first_sc) + ret < s->subclusters_per_cluster) {
            break;
        }
    }
    return count;
}

// Tells whether a write to this entry must go to a fresh cluster. An existing host cluster can be
// written in place only with the copied flag, which says that nobody else refers to it; compressed
// and unallocated entries have no place to write to.
bool entry_needs_new_alloc(BlockNode* bs, uint64_t l2_entry) {
    switch (zcow2_get_cluster_type(bs, l2_entry)) {
    case ZCOW2_CLUSTER_NORMAL:
    case ZCOW2_CLUSTER_ZERO_ALLOC: return !(l2_entry & OFLAG_COPIED);
    default: return true;
    }
}

// Counts entries from `l2_index` on that can be handled as one step: all needing new clusters, or
// all reusable in place. Reusable clusters must also be contiguous on the host, because the caller
// issues one host range; entries due for replacement may point anywhere.
int count_single_write_clusters(BlockNode* bs, int nb_clusters, uint64_t* l2_slice, int l2_index, bool new_alloc) {
    Zcow2State* s = zcow2_state(bs);
    uint64_t expected_offset = get_l2_entry(s, l2_slice, l2_index) & L2E_OFFSET_MASK;
    int i = 0;
    for (; i < nb_clusters; i++) {
        const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index + i);
        if (entry_needs_new_alloc(bs, l2_entry) != new_alloc) {
            break;
        }
        if (!new_alloc) {
            if (expected_offset != (l2_entry & L2E_OFFSET_MASK)) {
                break;
            }
            expected_offset += s->cluster_size;
        }
    }
    assert(i <= nb_clusters);
    return i;
}

/// Records a new allocation or subcluster change over [guest_offset, guest_offset + bytes), with its
/// copy-on-write regions, on the image's in-flight list and the request's chain.
int calculate_l2_meta(BlockNode* bs, uint64_t host_cluster_offset, uint64_t guest_offset, unsigned bytes,
                      uint64_t* l2_slice, std::unique_ptr<Zcow2L2Meta>* m, bool keep_old) {
    Zcow2State* s = zcow2_state(bs);
    const int sc_index = offset_to_sc_index(s, int64_t(guest_offset));
    const int l2_index = offset_to_l2_slice_index(s, int64_t(guest_offset));
    // `from` and `to` count from the start of the first cluster, so `to` can lie beyond one
    // cluster. With 64 KiB clusters, 10 KiB written at 60 KiB gives `to` 70 KiB and two clusters.
    const uint64_t from = uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
    const uint64_t to = from + bytes;
    const int nb_clusters = int(size_to_clusters(s, to));
    int64_t cow_start_from = 0;
    int64_t cow_end_to = 0;
    assert(nb_clusters <= s->l2_slice_size - l2_index);

    // When clusters are kept and all written subclusters already hold data, neither the L2 entries
    // nor the surrounding bytes need a change. The function then returns without a record, and the
    // write goes straight to the host clusters.
    bool skip_cow = keep_old;
    for (int i = 0; i < nb_clusters; i++) {
        const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index + i);
        const uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
        if (skip_cow) {
            // Clips the write to cluster `i`. For a write from 60 KiB to 70 KiB with 64 KiB
            // clusters, cluster 0 gets 60 to 64 and cluster 1 gets 64 to 70.
            const unsigned write_from = unsigned(std::max<int64_t>(int64_t(from), int64_t(i) << s->cluster_bits));
            const unsigned write_to = unsigned(std::min<uint64_t>(to, uint64_t(i + 1) << s->cluster_bits));
            const int first_sc = offset_to_sc_index(s, write_from);
            const int last_sc = offset_to_sc_index(s, write_to - 1);
            Zcow2SubclusterType type;
            const int cnt = zcow2_get_subcluster_range_type(bs, l2_entry, l2_bitmap, unsigned(first_sc), &type);
            // `cnt` is the length of the run of equal type. If it stops at or before the last
            // written subcluster, some written subcluster is of another type and a record is
            // needed.
            if (type != ZCOW2_SUBCLUSTER_NORMAL || first_sc + cnt <= last_sc) {
                skip_cow = false;
            }
        } else {
            const Zcow2SubclusterType type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, 0);
            if (type == ZCOW2_SUBCLUSTER_INVALID) {
                const int l1_index = offset_to_l1_index(s, guest_offset);
                const uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Invalid cluster entry found (L2 offset: %#lx, L2 index: %#x)", l2_offset,
                                        unsigned(l2_index + i));
                return -EIO;
            }
        }
    }
    if (skip_cow) {
        return 0;
    }

    // The start of the copy-on-write region before the data.
    {
        const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
        const uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index);
        const Zcow2SubclusterType type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, unsigned(sc_index));
        switch (type) {
        // A compressed cluster cannot be shared with the new one, so everything before the data is
        // copied out of it.
        case ZCOW2_SUBCLUSTER_COMPRESSED: cow_start_from = 0; break;
        case ZCOW2_SUBCLUSTER_NORMAL:
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            if (has_subclusters(s)) {
                // Only the subclusters that hold data need copying.
                const uint32_t alloc_bitmap = uint32_t(l2_bitmap & L2_BITMAP_ALL_ALLOC);
                // The copy starts at the lowest subcluster with data, or at the write's own
                // subcluster if that comes first. With 2 KiB subclusters, a write from 10500
                // (subcluster 5) over a cluster whose lowest allocated one is 3 copies from 6144,
                // which is 4356 bytes. An empty bitmap gives 32, because the builtin is undefined
                // for 0.
                const int lowest = alloc_bitmap ? __builtin_ctz(alloc_bitmap) : 32;
                cow_start_from = int64_t(std::min(sc_index, lowest)) << s->subcluster_bits;
            } else {
                cow_start_from = 0;
            }
            // A kept cluster already has its other subclusters in place. Just the written
            // subcluster may need filling up to the data, and not even that when it holds data
            // already.
            if (keep_old) {
                cow_start_from =
                    type == ZCOW2_SUBCLUSTER_NORMAL ? int64_t(from) : int64_t(sc_index) << s->subcluster_bits;
            }
            break;
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        // Nothing earlier in the cluster holds data, and the bitmap goes on describing those
        // subclusters. The copy covers the partly written subcluster alone.
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN: cow_start_from = int64_t(sc_index) << s->subcluster_bits; break;
        default: abort();
        }
    }
    // The end of the region after the data.
    {
        const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index + nb_clusters - 1);
        const uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index + nb_clusters - 1);
        // The minus one picks the subcluster of the last written byte; without it, a write that
        // ends on a boundary would look at the next subcluster.
        const int last_sc = offset_to_sc_index(s, int64_t(guest_offset + bytes - 1));
        const Zcow2SubclusterType type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, unsigned(last_sc));
        switch (type) {
        case ZCOW2_SUBCLUSTER_COMPRESSED: cow_end_to = align_up(int64_t(to), int64_t(s->cluster_size)); break;
        case ZCOW2_SUBCLUSTER_NORMAL:
        case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC:
            cow_end_to = align_up(int64_t(to), int64_t(s->cluster_size));
            if (has_subclusters(s)) {
                const uint32_t alloc_bitmap = uint32_t(l2_bitmap & L2_BITMAP_ALL_ALLOC);
                // Leading zero bits count the subclusters without data at the end of the cluster.
                // With 64 KiB clusters, last written subcluster 20 and highest allocated one 24,
                // `leading` is 7, so the region ends at 65536 - 7 * 2048 = 51200, the end of
                // subcluster 24.
                const int leading = alloc_bitmap ? __builtin_clz(alloc_bitmap) : 32;
                cow_end_to -= int64_t(std::min(s->subclusters_per_cluster - last_sc - 1, leading))
                              << s->subcluster_bits;
            }
            // The same rule as at the start: a kept subcluster with data needs no copy, and
            // another type is filled up to the end of its subcluster.
            if (keep_old) {
                cow_end_to =
                    type == ZCOW2_SUBCLUSTER_NORMAL ? int64_t(to) : align_up(int64_t(to), int64_t(s->subcluster_size));
            }
            break;
        case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
        case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN: cow_end_to = align_up(int64_t(to), int64_t(s->subcluster_size)); break;
        default: abort();
        }
    }

    auto meta = std::make_unique<Zcow2L2Meta>();
    meta->offset = uint64_t(start_of_cluster(s, int64_t(guest_offset)));
    meta->alloc_offset = host_cluster_offset;
    meta->nb_clusters = nb_clusters;
    meta->keep_old = keep_old;
    // Both regions are relative to the start of the first cluster. The gap between them is exactly
    // the guest data, and a length of 0 means nothing to copy on that side.
    meta->cow_start = {uint32_t(cow_start_from), uint32_t(int64_t(from) - cow_start_from)};
    meta->cow_end = {uint32_t(to), uint32_t(cow_end_to - int64_t(to))};
    // The list holds a plain pointer while the request's chain owns the record.
    // zcow2_handle_l2meta takes it off the list before the record is destroyed.
    s->cluster_allocs.insert(s->cluster_allocs.begin(), meta.get());
    meta->next = std::move(*m);
    *m = std::move(meta);
    return 0;
}

/// Cuts `*cur_bytes` so that the range does not touch an in-flight allocation, or waits for one that
/// covers its start. -EAGAIN: the search must start again after a wait.
int check_dependencies(BlockNode* bs, uint64_t guest_offset, uint64_t* cur_bytes, Zcow2L2Meta* m) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t start = guest_offset;
    uint64_t bytes = *cur_bytes;
    for (Zcow2L2Meta* old_alloc : s->cluster_allocs) {
        const uint64_t end = start + bytes;
        // The comparison is widened to whole clusters, because a new allocation replaces the
        // complete L2 entry even where its copy region is smaller.
        const uint64_t old_start = uint64_t(start_of_cluster(s, int64_t(l2meta_cow_start(old_alloc))));
        const uint64_t old_end = align_up(l2meta_cow_end(old_alloc), uint64_t(s->cluster_size));
        if (end <= old_start || start >= old_end) {
            continue;
        }
        // A record that keeps its clusters changes just the subclusters in its own region, so
        // requests to other parts of the same cluster may run beside it.
        if (old_alloc->keep_old && (end <= l2meta_cow_start(old_alloc) || start >= l2meta_cow_end(old_alloc))) {
            continue;
        }
        // The part before the other allocation can go ahead. With `start` 0, 200 KiB wanted and an
        // allocation at 128 KiB, the range becomes 128 KiB, and the rest is met on a later round.
        if (start < old_start) {
            bytes = old_start - start;
        } else {
            bytes = 0;
        }
        if (bytes == 0) {
            if (m) {
                // A request that holds records never sleeps: it writes what it has.
                *cur_bytes = 0;
                return 0;
            }
            // The lock is given up during the sleep, so the list and the tables may have changed
            // on return. That is why this loop is not continued and the caller begins again.
            zova_co_queue_wait(&old_alloc->waiters, &s->lock);
            return -EAGAIN;
        }
    }
    *cur_bytes = bytes;
    return 0;
}

/// Reuses clusters that may be written in place. 1: progress; 0: none; negative: error.
int handle_copied(BlockNode* bs, uint64_t guest_offset, uint64_t* host_offset, uint64_t* bytes,
                  std::unique_ptr<Zcow2L2Meta>* m) {
    Zcow2State* s = zcow2_state(bs);
    trace_zcow2_handle_copied(zova_coroutine_self(), guest_offset, *host_offset, *bytes);
    // A cluster maps as a whole, so guest and host offsets must agree in their position within the
    // cluster.
    assert(*host_offset == INV_OFFSET ||
           offset_into_cluster(s, int64_t(guest_offset)) == offset_into_cluster(s, int64_t(*host_offset)));
    const int l2_index = offset_to_l2_slice_index(s, int64_t(guest_offset));
    // Clips the request to the loaded slice and the largest request size. The offset within the
    // cluster is added first: 4 KiB at 62 KiB touches two 64 KiB clusters, not one.
    int nb_clusters =
        int(std::min<uint64_t>(size_to_clusters(s, uint64_t(offset_into_cluster(s, int64_t(guest_offset))) + *bytes),
                               uint64_t(s->l2_slice_size - l2_index)));
    nb_clusters = std::min(nb_clusters, int(BDRV_REQUEST_MAX_BYTES >> s->cluster_bits));
    uint64_t* l2_slice = nullptr;
    int ret = 0;
    {
        int idx = 0;
        ret = get_cluster_table(bs, guest_offset, &l2_slice, &idx);
        if (ret < 0) {
            return ret;
        }
    }
    const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
    const uint64_t cluster_offset = l2_entry & L2E_OFFSET_MASK;
    // Leaves `*bytes` as it is, which tells zcow2_alloc_host_offset to try handle_alloc for the
    // same range.
    if (entry_needs_new_alloc(bs, l2_entry)) {
        ret = 0;
    } else if (offset_into_cluster(s, int64_t(cluster_offset))) {
        zcow2_signal_corruption(bs, true, -1, -1, "%s cluster offset %#lx unaligned (guest offset: %#lx)",
                                (l2_entry & OFLAG_ZERO) ? "Preallocated zero" : "Data", cluster_offset, guest_offset);
        ret = -EIO;
    } else if (*host_offset != INV_OFFSET && uint64_t(start_of_cluster(s, int64_t(*host_offset))) != cluster_offset) {
        *bytes = 0;
        // The host run has already begun elsewhere and this cluster does not continue it. Zero
        // bytes makes the caller stop with what it has instead of allocating.
        ret = 0;
    } else {
        // At least one cluster counts, since the first entry was just found to be reusable.
        const int keep_clusters = count_single_write_clusters(bs, nb_clusters, l2_slice, l2_index, false);
        assert(keep_clusters > 0);
        *bytes = std::min<uint64_t>(*bytes, uint64_t(keep_clusters) * s->cluster_size -
                                                uint64_t(offset_into_cluster(s, int64_t(guest_offset))));
        assert(*bytes != 0);
        // Passing true marks the record as keeping its clusters, so linking does not free them and
        // an abort does not either.
        ret = calculate_l2_meta(bs, cluster_offset, guest_offset, unsigned(*bytes), l2_slice, m, true);
        if (ret >= 0) {
            ret = 1;
        }
    }
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    if (ret > 0) {
        *host_offset = cluster_offset + uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
    }
    return ret;
}

// Gets host clusters, either anywhere or directly at `*host_offset` when the request already has a
// run to extend. Offset and count are cluster based, and the count may come back smaller than
// asked, down to 0.
int do_alloc_cluster_offset(BlockNode* bs, uint64_t guest_offset, uint64_t* host_offset, uint64_t* nb_clusters) {
    Zcow2State* s = zcow2_state(bs);
    trace_zcow2_do_alloc_clusters_offset(zova_coroutine_self(), guest_offset, *host_offset, int(*nb_clusters));
    // In an external data file a guest cluster lives at the same offset on the host, so the place
    // is fixed and the cluster count stays as asked.
    if (has_data_file(bs)) {
        assert(*host_offset == INV_OFFSET || *host_offset == uint64_t(start_of_cluster(s, int64_t(guest_offset))));
        *host_offset = uint64_t(start_of_cluster(s, int64_t(guest_offset)));
        return 0;
    }
    *nb_clusters = std::min<uint64_t>(*nb_clusters, uint64_t(INT_MAX) >> s->cluster_bits);
    assert(*nb_clusters > 0);
    // From here on the clusters take room in the image file.
    trace_zcow2_cluster_alloc_phys(zova_coroutine_self());
    if (*host_offset == INV_OFFSET) {
        const int64_t offset = zcow2_alloc_clusters(bs, *nb_clusters * s->cluster_size);
        if (offset < 0) {
            return int(offset);
        }
        *host_offset = uint64_t(offset);
        return 0;
    }
    // Returns how many clusters could be taken from that place on. When the first one is in use
    // this is 0, which handle_alloc turns into no progress.
    const int64_t ret = zcow2_alloc_clusters_at(bs, *host_offset, int64_t(*nb_clusters));
    if (ret < 0) {
        return int(ret);
    }
    *nb_clusters = uint64_t(ret);
    return 0;
}

/// Allocates new clusters for the write. 1: progress; 0: none; negative: error.
int handle_alloc(BlockNode* bs, uint64_t guest_offset, uint64_t* host_offset, uint64_t* bytes,
                 std::unique_ptr<Zcow2L2Meta>* m) {
    Zcow2State* s = zcow2_state(bs);
    trace_zcow2_handle_alloc(zova_coroutine_self(), guest_offset, *host_offset, *bytes);
    assert(*bytes > 0);
    const int l2_index = offset_to_l2_slice_index(s, int64_t(guest_offset));
    uint64_t nb_clusters =
        std::min<uint64_t>(size_to_clusters(s, uint64_t(offset_into_cluster(s, int64_t(guest_offset))) + *bytes),
                           uint64_t(s->l2_slice_size - l2_index));
    nb_clusters = std::min<uint64_t>(nb_clusters, BDRV_REQUEST_MAX_BYTES >> s->cluster_bits);
    uint64_t* l2_slice = nullptr;
    int idx = 0;
    int ret = get_cluster_table(bs, guest_offset, &l2_slice, &idx);
    if (ret < 0) {
        return ret;
    }
    // handle_copied has already turned down the first entry, so at least one cluster needs a new
    // place. Counting stops at the first one that can be reused, which the next round picks up.
    nb_clusters = uint64_t(count_single_write_clusters(bs, int(nb_clusters), l2_slice, l2_index, true));
    assert(nb_clusters > 0);

    uint64_t alloc_cluster_offset =
        *host_offset == INV_OFFSET ? INV_OFFSET : uint64_t(start_of_cluster(s, int64_t(*host_offset)));
    ret = do_alloc_cluster_offset(bs, guest_offset, &alloc_cluster_offset, &nb_clusters);
    if (ret < 0) {
        zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        return ret;
    }
    // The wanted place was not free. Zero bytes ends the search, and the caller returns the
    // shorter range found so far.
    if (nb_clusters == 0) {
        *bytes = 0;
        zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        return 0;
    }
    assert(alloc_cluster_offset != INV_OFFSET);
    // Measured from the cluster start so that it compares with whole clusters. With 4 KiB into a
    // 64 KiB cluster, 100 KiB wanted and one cluster obtained, the minimum of 104 and 64 is 64,
    // which leaves 60 KiB for the guest.
    const uint64_t requested_bytes = *bytes + uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
    const uint64_t avail_bytes = nb_clusters << s->cluster_bits;
    const uint64_t nb_bytes = std::min(requested_bytes, avail_bytes);
    *host_offset = alloc_cluster_offset + uint64_t(offset_into_cluster(s, int64_t(guest_offset)));
    *bytes = std::min(*bytes, nb_bytes - uint64_t(offset_into_cluster(s, int64_t(guest_offset))));
    assert(*bytes != 0);
    ret = calculate_l2_meta(bs, alloc_cluster_offset, guest_offset, unsigned(*bytes), l2_slice, m, false);
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    if (ret < 0) {
        return ret;
    }
    return 1;
}

// Reads the old content at a guest offset through the format's own read path. The L2 entry is not
// yet changed at this point, so the old mapping answers, whatever kind of cluster it is.
int do_perform_cow_read(BlockNode* bs, uint64_t src_cluster_offset, unsigned offset_in_cluster, ZovaIovec* ziov) {
    if (ziov->size == 0) {
        return 0;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_COW_READ);
    // Corruption found by another request can detach the driver while this one runs without the
    // lock.
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    return zcow2_co_preadv_part(bs, int64_t(src_cluster_offset + offset_in_cluster), int64_t(ziov->size), ziov, 0, 0);
}

// Writes to a host offset in the data file, unlike the read above, which takes a guest offset. An
// empty region is skipped.
int do_perform_cow_write(BlockNode* bs, uint64_t cluster_offset, unsigned offset_in_cluster, ZovaIovec* ziov) {
    Zcow2State* s = zcow2_state(bs);
    if (ziov->size == 0) {
        return 0;
    }
    // Refuses a write that would land on the image's own metadata, which could happen if the
    // refcounts are wrong.
    const int ret =
        zcow2_pre_write_overlap_check(bs, 0, int64_t(cluster_offset + offset_in_cluster), int64_t(ziov->size), true);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
    return bdrv_co_pwritev(s->data_file, int64_t(cluster_offset + offset_in_cluster), int64_t(ziov->size), ziov, 0);
}

/// Copies the parts of new clusters that the write does not cover, or writes them together with the data.
int perform_cow(BlockNode* bs, Zcow2L2Meta* m) {
    Zcow2State* s = zcow2_state(bs);
    const Zcow2CowRegion* start = &m->cow_start;
    const Zcow2CowRegion* end = &m->cow_end;
    // The bytes between the two regions are the guest data, which this function does not have to
    // read.
    const unsigned data_bytes = end->offset - (start->offset + start->nb_bytes);
    assert(start->offset + start->nb_bytes <= end->offset);
    // With no region to fill, or with copying switched off in the record, the caller's data write
    // is enough.
    if ((start->nb_bytes == 0 && end->nb_bytes == 0) || m->skip_cow) {
        return 0;
    }
    // One read across both regions and the data replaces two when the gap is at most 16 KiB. The
    // middle bytes are read for nothing, which costs less than a second request.
    const bool merge_reads = start->nb_bytes && end->nb_bytes && data_bytes <= 16384;
    size_t buffer_size = 0;
    if (merge_reads) {
        buffer_size = size_t(start->nb_bytes) + data_bytes + end->nb_bytes;
    } else {
        const size_t align = std::max<size_t>(bs->bl.opt_buffer_alignment, 512);
        // Without merging, the start part is padded so that the end part begins on an aligned
        // address and both can be read directly.
        buffer_size = align_up<size_t>(start->nb_bytes, align) + end->nb_bytes;
    }
    AlignedBuffer start_buffer(
        static_cast<uint8_t*>(zova_try_memalign(zova_real_host_page_size(), std::max<size_t>(buffer_size, 1))));
    if (!start_buffer) {
        return -ENOMEM;
    }
    // The end region sits at the tail of the buffer in both layouts. For regions of 4096 bytes
    // around 8192 bytes of data, a merged buffer has 16384 bytes and the end part starts at 12288.
    uint8_t* end_buffer = start_buffer.get() + (buffer_size - end->nb_bytes);

    int ret = 0;
    {
        // The copy-on-write reads and writes run without the metadata lock.
        UnlockGuard unlocked(s->lock);
        ZovaIovec ziov;
        if (merge_reads) {
            zova_iovec_init_over_buf(&ziov, start_buffer.get(), buffer_size);
            ret = do_perform_cow_read(bs, m->offset, start->offset, &ziov);
        } else {
            zova_iovec_init_over_buf(&ziov, start_buffer.get(), start->nb_bytes);
            ret = do_perform_cow_read(bs, m->offset, start->offset, &ziov);
            if (ret >= 0) {
                zova_iovec_init_over_buf(&ziov, end_buffer, end->nb_bytes);
                ret = do_perform_cow_read(bs, m->offset, end->offset, &ziov);
            }
        }
        // The reads returned plain text, so both regions are encrypted again before they go to the
        // new place. Host and guest offsets are both passed, as the new host place differs from
        // the guest position.
        if (ret >= 0 && bs->encrypted) {
            assert(s->crypto);
            if (start->nb_bytes) {
                ret = zcow2_co_encrypt(bs, m->alloc_offset + start->offset, m->offset + start->offset,
                                       start_buffer.get(), start->nb_bytes);
            }
            if (ret >= 0 && end->nb_bytes) {
                ret = zcow2_co_encrypt(bs, m->alloc_offset + end->offset, m->offset + end->offset, end_buffer,
                                       end->nb_bytes);
            }
            if (ret < 0) {
                // The cause of an encryption failure is replaced by a plain I/O error for the
                // guest.
                ret = -EIO;
            }
        }
        if (ret >= 0) {
            // With the guest data attached, start region, data and end region go out as one
            // contiguous write, which needs up to three vector elements. Otherwise the caller
            // writes the data and just the two regions are written here.
            if (m->data_iov) {
                ZovaIovec whole;
                zova_iovec_alloc(&whole, 3);
                if (start->nb_bytes) {
                    zova_iovec_add(&whole, start_buffer.get(), start->nb_bytes);
                }
                zova_iovec_append_range(&whole, m->data_iov, m->data_iov_offset, data_bytes);
                if (end->nb_bytes) {
                    zova_iovec_add(&whole, end_buffer, end->nb_bytes);
                }
                bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
                ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &whole);
            } else {
                zova_iovec_init_over_buf(&ziov, start_buffer.get(), start->nb_bytes);
                ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &ziov);
                if (ret >= 0) {
                    zova_iovec_init_over_buf(&ziov, end_buffer, end->nb_bytes);
                    ret = do_perform_cow_write(bs, m->alloc_offset, end->offset, &ziov);
                }
            }
        }
    }
    if (ret == 0) {
        // The data must be on disk before the L2 entry that exposes it.
        zcow2_cache_depends_on_flush(s->l2_table_cache.get());
    }
    return ret;
}

// Compares whole clusters, without the exception for kept clusters in check_dependencies, because
// discards and zero writes may replace complete entries.
bool l2meta_overlaps(const Zcow2State* s, const Zcow2L2Meta* m, uint64_t offset, uint64_t bytes) {
    const uint64_t start = m->offset;
    const uint64_t end = m->offset + (uint64_t(m->nb_clusters) << s->cluster_bits);
    return offset < end && start < offset + bytes;
}

// Discards clusters within one slice and returns how many it covered, so that the caller can loop
// over the rest. A negative value is an error; clusters handled before it stay discarded.
int discard_in_l2_slice(BlockNode* bs, uint64_t offset, uint64_t nb_clusters, Zcow2DiscardType type,
                        bool full_discard) {
    Zcow2State* s = zcow2_state(bs);
    uint64_t* l2_slice = nullptr;
    int l2_index = 0;
    const int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = std::min<uint64_t>(nb_clusters, uint64_t(s->l2_slice_size - l2_index));
    assert(nb_clusters <= INT_MAX);
    for (uint64_t i = 0; i < nb_clusters; i++) {
        const uint64_t old_l2_entry = get_l2_entry(s, l2_slice, int(l2_index + i));
        const uint64_t old_l2_bitmap = get_l2_bitmap(s, l2_slice, int(l2_index + i));
        uint64_t new_l2_entry = old_l2_entry;
        uint64_t new_l2_bitmap = old_l2_bitmap;
        const Zcow2ClusterType cluster_type = zcow2_get_cluster_type(bs, old_l2_entry);
        // A full discard drops the entry entirely, so the range falls through to the backing file
        // if there is one.
        if (full_discard) {
            new_l2_entry = new_l2_bitmap = 0;
        } else if (bs->backing || zcow2_cluster_is_allocated(cluster_type)) {
            // Otherwise the range must read as zeroes afterwards. The zero mark is also needed
            // over an unallocated cluster when there is a backing file, or its old data would show
            // through. Version 2 has no such mark and gets an empty entry.
            if (has_subclusters(s)) {
                new_l2_entry = 0;
                new_l2_bitmap = L2_BITMAP_ALL_ZEROES;
            } else {
                new_l2_entry = s->zcow_version >= 3 ? OFLAG_ZERO : 0;
            }
        }
        // An unchanged entry is passed over, which avoids dirtying the slice and freeing a cluster
        // that the entry still names.
        if (old_l2_entry == new_l2_entry && old_l2_bitmap == new_l2_bitmap) {
            continue;
        }
        // The entry is changed before its cluster is freed, so that no mapping remains in the
        // slice to a cluster that may be handed out again.
        l2_slice_store(s, l2_slice, int(l2_index + i), new_l2_entry, new_l2_bitmap);
        zcow2_free_any_cluster(bs, old_l2_entry, type);
        // A freed cluster still in use as a table (an entry that names its own L2 table) is fatal corruption,
        // which detaches the driver: the request fails.
        if (!bs->drv) {
            zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
            return -EIO;
        }
    }
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    return int(nb_clusters);
}

// Marks whole clusters within one slice as zero and returns how many it covered. Host clusters
// stay allocated unless the caller allows unmapping or the cluster is compressed.
int zero_in_l2_slice(BlockNode* bs, uint64_t offset, uint64_t nb_clusters, BdrvReqFlags flags) {
    Zcow2State* s = zcow2_state(bs);
    uint64_t* l2_slice = nullptr;
    int l2_index = 0;
    const int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = std::min<uint64_t>(nb_clusters, uint64_t(s->l2_slice_size - l2_index));
    for (uint64_t i = 0; i < nb_clusters; i++) {
        const uint64_t old_l2_entry = get_l2_entry(s, l2_slice, int(l2_index + i));
        const uint64_t old_l2_bitmap = get_l2_bitmap(s, l2_slice, int(l2_index + i));
        const Zcow2ClusterType type = zcow2_get_cluster_type(bs, old_l2_entry);
        // A compressed cluster is unmapped even without the flag, since its host bytes cannot
        // later serve as an ordinary cluster for writes in place.
        const bool unmap =
            type == ZCOW2_CLUSTER_COMPRESSED || ((flags & BDRV_REQ_UNMAP_OK) && zcow2_cluster_is_allocated(type));
        uint64_t new_l2_entry = unmap ? 0 : old_l2_entry;
        uint64_t new_l2_bitmap = old_l2_bitmap;
        // With subclusters the zero state lives in the bitmap; without them it is a flag in the
        // entry itself.
        if (has_subclusters(s)) {
            new_l2_bitmap = L2_BITMAP_ALL_ZEROES;
        } else {
            new_l2_entry |= OFLAG_ZERO;
        }
        if (old_l2_entry == new_l2_entry && old_l2_bitmap == new_l2_bitmap) {
            continue;
        }
        l2_slice_store(s, l2_slice, int(l2_index + i), new_l2_entry, new_l2_bitmap);
        if (unmap) {
            zcow2_free_any_cluster(bs, old_l2_entry, ZCOW2_DISCARD_REQUEST);
            if (!bs->drv) {
                zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
                return -EIO;
            }
        }
    }
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    return int(nb_clusters);
}

// Zeroes part of one cluster by changing its bitmap alone; the host cluster, if any, stays. The
// range must be subcluster aligned, lie in a single cluster and be shorter than it. Whole clusters
// go through zero_in_l2_slice.
int zero_l2_subclusters(BlockNode* bs, uint64_t offset, unsigned nb_subclusters) {
    Zcow2State* s = zcow2_state(bs);
    const int sc = offset_to_sc_index(s, int64_t(offset));
    assert(nb_subclusters > 0 && nb_subclusters < unsigned(s->subclusters_per_cluster));
    assert(sc + int(nb_subclusters) <= s->subclusters_per_cluster);
    assert(offset_into_subcluster(s, int64_t(offset)) == 0);
    uint64_t* l2_slice = nullptr;
    int l2_index = 0;
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
    const uint64_t old_l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index);
    uint64_t l2_bitmap = old_l2_bitmap;
    // Three subclusters from number 2 on give (8 - 1) << 2 = 0x1c, bits 2 to 4.
    const uint64_t mask = ((uint64_t{1} << nb_subclusters) - 1) << sc;
    switch (zcow2_get_cluster_type(bs, l2_entry)) {
    // A compressed cluster has no state per subcluster, so the caller gets -ENOTSUP and has to
    // zero the range another way.
    case ZCOW2_CLUSTER_COMPRESSED: ret = -ENOTSUP; break;
    case ZCOW2_CLUSTER_NORMAL:
    case ZCOW2_CLUSTER_UNALLOCATED:
        // The upper half of the bitmap marks zero, the lower half allocated. Both bits set for one
        // subcluster is invalid, so setting one means clearing the other.
        l2_bitmap |= mask << 32;
        l2_bitmap &= ~mask;
        break;
    default: abort();
    }
    if (ret == 0 && old_l2_bitmap != l2_bitmap) {
        set_l2_bitmap(s, l2_slice, l2_index, l2_bitmap);
        zcow2_cache_entry_mark_dirty(s->l2_table_cache.get(), l2_slice);
    }
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    return ret;
}

}  // namespace

// Sorts an entry by its flags and offset. The compressed flag is tested first, because the other
// bits of such an entry have a different layout.
Zcow2ClusterType zcow2_get_cluster_type(BlockNode* bs, uint64_t l2_entry) {
    Zcow2State* s = zcow2_state(bs);
    if (l2_entry & OFLAG_COMPRESSED) {
        return ZCOW2_CLUSTER_COMPRESSED;
    }
    // With subclusters this flag in the entry is not consulted, as zeroes are tracked in the
    // bitmap; the entry is then judged by its offset.
    if ((l2_entry & OFLAG_ZERO) && !has_subclusters(s)) {
        return (l2_entry & L2E_OFFSET_MASK) ? ZCOW2_CLUSTER_ZERO_ALLOC : ZCOW2_CLUSTER_ZERO_PLAIN;
    }
    if (!(l2_entry & L2E_OFFSET_MASK)) {
        // Offset 0 is a valid place in an external data file; there the copied flag tells them apart.
        if (has_data_file(bs) && (l2_entry & OFLAG_COPIED)) {
            return ZCOW2_CLUSTER_NORMAL;
        }
        return ZCOW2_CLUSTER_UNALLOCATED;
    }
    return ZCOW2_CLUSTER_NORMAL;
}

// Combines the cluster type with the bitmap bits of one subcluster. The variants ending in ALLOC
// have a host cluster behind them although the subcluster holds no data in it, which matters when
// a write can reuse that cluster.
Zcow2SubclusterType zcow2_get_subcluster_type(BlockNode* bs, uint64_t l2_entry, uint64_t l2_bitmap, unsigned sc_index) {
    Zcow2State* s = zcow2_state(bs);
    const Zcow2ClusterType type = zcow2_get_cluster_type(bs, l2_entry);
    assert(sc_index < unsigned(s->subclusters_per_cluster));
    if (has_subclusters(s)) {
        switch (type) {
        case ZCOW2_CLUSTER_COMPRESSED: return ZCOW2_SUBCLUSTER_COMPRESSED;
        case ZCOW2_CLUSTER_NORMAL:
            // Tests the whole bitmap, not just `sc_index`: one subcluster that claims to be both
            // zero and allocated makes the complete entry invalid.
            if ((l2_bitmap >> 32) & l2_bitmap) {
                return ZCOW2_SUBCLUSTER_INVALID;
            }
            if (l2_bitmap & (uint64_t{1} << (32 + sc_index))) {
                return ZCOW2_SUBCLUSTER_ZERO_ALLOC;
            }
            if (l2_bitmap & (uint64_t{1} << sc_index)) {
                return ZCOW2_SUBCLUSTER_NORMAL;
            }
            // The cluster has a host place, but this subcluster was never filled there, so reads
            // of it look to the backing file.
            return ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC;
        case ZCOW2_CLUSTER_UNALLOCATED:
            // Allocated bits without a host cluster contradict each other.
            if (l2_bitmap & L2_BITMAP_ALL_ALLOC) {
                return ZCOW2_SUBCLUSTER_INVALID;
            }
            if (l2_bitmap & (uint64_t{1} << (32 + sc_index))) {
                return ZCOW2_SUBCLUSTER_ZERO_PLAIN;
            }
            return ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
        default: abort();
        }
    }
    switch (type) {
    case ZCOW2_CLUSTER_COMPRESSED: return ZCOW2_SUBCLUSTER_COMPRESSED;
    case ZCOW2_CLUSTER_ZERO_PLAIN: return ZCOW2_SUBCLUSTER_ZERO_PLAIN;
    case ZCOW2_CLUSTER_ZERO_ALLOC: return ZCOW2_SUBCLUSTER_ZERO_ALLOC;
    case ZCOW2_CLUSTER_NORMAL: return ZCOW2_SUBCLUSTER_NORMAL;
    case ZCOW2_CLUSTER_UNALLOCATED: return ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
    }
    abort();
}

// Returns how many subclusters from `sc_from` to the end of the cluster share its type, with the
// type in `*type`. It looks at one entry; runs over several clusters are built by
// count_contiguous_subclusters.
int zcow2_get_subcluster_range_type(BlockNode* bs, uint64_t l2_entry, uint64_t l2_bitmap, unsigned sc_from,
                                    Zcow2SubclusterType* type) {
    Zcow2State* s = zcow2_state(bs);
    *type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_from);
    if (*type == ZCOW2_SUBCLUSTER_INVALID) {
        return -EINVAL;
    }
    // In these cases the whole cluster has one state, so the run reaches its end.
    if (!has_subclusters(s) || *type == ZCOW2_SUBCLUSTER_COMPRESSED) {
        return s->subclusters_per_cluster - int(sc_from);
    }
    // Ones for the subclusters before `sc_from`; the searches below use them to ignore that part.
    const uint32_t below = sc_from ? uint32_t((uint64_t{1} << sc_from) - 1) : 0;
    switch (*type) {
    case ZCOW2_SUBCLUSTER_NORMAL: {
        // Filling the lower bits makes the first zero bit the end of the run. Allocated bits 0x78
        // with `sc_from` 3 give 0x7f, whose first zero is bit 7, so the run is 4 long. All ones is
        // handled apart, because the builtin is undefined for 0.
        const uint32_t v = uint32_t(l2_bitmap) | below;
        return (v == UINT32_MAX ? 32 : __builtin_ctz(~v)) - int(sc_from);
    }
    case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
    case ZCOW2_SUBCLUSTER_ZERO_ALLOC: {
        const uint32_t v = uint32_t(l2_bitmap >> 32) | below;
        return (v == UINT32_MAX ? 32 : __builtin_ctz(~v)) - int(sc_from);
    }
    case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN:
    case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC: {
        // A subcluster is unallocated when neither half has its bit, so here the first set bit
        // ends the run and the lower bits are cleared instead of filled.
        const uint32_t v = (uint32_t(l2_bitmap >> 32) | uint32_t(l2_bitmap)) & ~below;
        return (v == 0 ? 32 : __builtin_ctz(v)) - int(sc_from);
    }
    default: abort();
    }
}

// Splits a compressed entry into host byte offset and size. The size is an upper bound that runs
// to the end of the last sector, since the entry stores sectors and not the exact byte count.
void zcow2_parse_compressed_l2_entry(BlockNode* bs, uint64_t l2_entry, uint64_t* coffset, int* csize) {
    Zcow2State* s = zcow2_state(bs);
    assert(zcow2_get_cluster_type(bs, l2_entry) == ZCOW2_CLUSTER_COMPRESSED);
    *coffset = l2_entry & s->cluster_offset_mask;
    // The stored count leaves out the first sector, hence the plus one. For 512-byte sectors,
    // offset 1000 and a stored count of 4, this gives 5 * 512 - 488 = 2072 bytes.
    const uint64_t nb_csectors = ((l2_entry >> s->csize_shift) & uint64_t(s->csize_mask)) + 1;
    *csize = int(nb_csectors * BDRV_SECTOR_SIZE - (*coffset & (BDRV_SECTOR_SIZE - 1)));
}

// Writes one in-memory L1 entry to disk together with its neighbours, so that the write meets the
// file's alignment. The caller has to update `l1_table` first.
int zcow2_write_l1_entry(BlockNode* bs, int l1_index) {
    Zcow2State* s = zcow2_state(bs);
    // The unit is at least one 8-byte entry and at most a cluster. With an alignment of 4096 it
    // holds 512 entries, and index 700 is written as part of entries 512 to 1023.
    const int unit = std::max<int>(
        8, std::min<int>(int(std::max<uint32_t>(bs->file->bs->bl.request_alignment, 1)), s->cluster_size));
    const int l1_entries = unit / 8;
    const int l1_start_index = align_down(l1_index, l1_entries);
    const int nentries = std::min(l1_entries, s->l1_size - l1_start_index);
    // Near the end of the table the unit can reach beyond the last entry; that part is written as
    // zeroes.
    std::vector<uint8_t> buf(static_cast<size_t>(unit), 0);
    for (int i = 0; i < nentries; i++) {
        store_be<uint64_t>(buf.data() + 8 * i, s->l1_table[l1_start_index + i]);
    }
    // The active L1 table is exempted from the check, as it is the one piece of metadata this
    // write is meant to hit.
    const int ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L1,
                                                  int64_t(s->l1_table_offset) + 8 * l1_start_index, unit, false);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    return zcow2_pwrite_sync(bs->file, int64_t(s->l1_table_offset) + 8 * l1_start_index, unit, buf.data());
}

// Moves the L1 table to a larger place. The new table is written in full before the header points
// to it, so a crash at any point leaves the header naming a complete table. A size that is already
// reached is a success without work.
int zcow2_grow_l1_table(BlockNode* bs, uint64_t min_size, bool exact_size) {
    Zcow2State* s = zcow2_state(bs);
    if (min_size <= uint64_t(s->l1_size)) {
        return 0;
    }
    // Checked before the loop below, whose multiplication by 3 could otherwise overflow.
    if (min_size > INT_MAX / 8) {
        return -EFBIG;
    }
    int64_t new_l1_size = 0;
    if (exact_size) {
        new_l1_size = int64_t(min_size);
    } else {
        // Grows by half each time, rounded up, so that a steadily growing image does not move its
        // table for each new entry. From 4 entries, a need for 10 goes 6, 9, 14. An empty table
        // starts from 1, since 0 would never grow.
        new_l1_size = s->l1_size ? s->l1_size : 1;
        while (uint64_t(new_l1_size) < min_size) {
            new_l1_size = (new_l1_size * 3 + 1) / 2;
        }
    }
    if (new_l1_size > int64_t(ZCOW_MAX_L1_SIZE / 8)) {
        return -EFBIG;
    }
    const int64_t new_l1_bytes = new_l1_size * 8;
    std::vector<uint64_t> new_l1_table(static_cast<size_t>(new_l1_size), 0);
    std::copy(s->l1_table.begin(), s->l1_table.begin() + s->l1_size, new_l1_table.begin());

    bdrv_debug_event(bs->file->bs, BLKDBG_L1_GROW_ALLOC_TABLE);
    const int64_t new_l1_offset = zcow2_alloc_clusters(bs, uint64_t(new_l1_bytes));
    if (new_l1_offset < 0) {
        return int(new_l1_offset);
    }
    // Until the header names the new table, leaving on an error gives its clusters back.
    ScopeGuard free_new([&] { zcow2_free_clusters(bs, new_l1_offset, new_l1_bytes, ZCOW2_DISCARD_OTHER); });
    // The refcounts of the new clusters must be on disk before the header can refer to them.
    int ret = zcow2_cache_flush(bs, s->refcount_block_cache.get());
    if (ret < 0) {
        return ret;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, new_l1_offset, new_l1_bytes, false);
    if (ret < 0) {
        return ret;
    }
    {
        const std::vector<uint8_t> raw = zcow2_table_to_disk({new_l1_table.data(), size_t(new_l1_size)});
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_GROW_WRITE_TABLE);
        ret = zcow2_pwrite_sync(bs->file, new_l1_offset, new_l1_bytes, raw.data());
        if (ret < 0) {
            return ret;
        }
        bdrv_debug_event(bs->file->bs, BLKDBG_L1_GROW_ACTIVATE_TABLE);
        // Size and offset are adjacent in the header and go out in one write of 12 bytes, big
        // endian, so that the two change together.
        uint8_t data[12];
        store_be<uint32_t>(data, uint32_t(new_l1_size));
        store_be<uint64_t>(data + 4, uint64_t(new_l1_offset));
        ret = zcow2_pwrite_sync(bs->file, offsetof(Zcow2Header, l1_size), 12, data);
        if (ret < 0) {
            return ret;
        }
    }
    free_new.dismiss();
    {
        // The old place is noted before the state is overwritten, and freed after the switch, when
        // neither header nor memory refers to it.
        const int64_t old_l1_offset = int64_t(s->l1_table_offset);
        const int64_t old_l1_bytes = int64_t(s->l1_size) * 8;
        s->l1_table = std::move(new_l1_table);
        s->l1_table_offset = uint64_t(new_l1_offset);
        s->l1_size = int(new_l1_size);
        zcow2_free_clusters(bs, old_l1_offset, old_l1_bytes, ZCOW2_DISCARD_OTHER);
    }
    return 0;
}

// Clears the L1 entries from `new_l1_size` on and frees their L2 tables. The table keeps its size
// and place, and `l1_size` is not changed. The data clusters behind those tables are not touched
// here.
int zcow2_shrink_l1_table(BlockNode* bs, uint64_t new_l1_size) {
    Zcow2State* s = zcow2_state(bs);
    if (new_l1_size >= uint64_t(s->l1_size)) {
        return 0;
    }
    const int64_t bytes = int64_t(s->l1_size - int(new_l1_size)) * 8;
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_WRITE_TABLE);
    // The entries are zeroed and flushed before any L2 table is freed. A crash in between then
    // leaks clusters rather than leaving an entry that names a reused one.
    int ret = bdrv_co_pwrite_zeroes(bs->file, int64_t(s->l1_table_offset + new_l1_size * 8), bytes, 0);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret < 0) {
        // After a failed write the disk may hold some of the zeroes. The entries are dropped in
        // memory too, so that no later request uses a table which the disk may no longer name;
        // their clusters are not freed.
        for (int i = int(new_l1_size); i < s->l1_size; i++) {
            s->l1_table[i] = 0;
        }
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS);
    for (int i = s->l1_size - 1; i > int(new_l1_size) - 1; i--) {
        const uint64_t l2 = s->l1_table[i] & L1E_OFFSET_MASK;
        if (l2) {
            zcow2_free_clusters(bs, int64_t(l2), s->cluster_size, ZCOW2_DISCARD_ALWAYS);
        }
        s->l1_table[i] = 0;
    }
    return 0;
}

// Returns 1 when the offset is at or beyond the end of the file, 0 when it is inside, and a
// negative error if the length cannot be read.
int zcow2_l2_offset_past_end(BlockNode* bs, uint64_t l2_offset) {
    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return int(file_length);
    }
    return l2_offset >= uint64_t(file_length) ? 1 : 0;
}

/// The L2 slice for `offset`, with a table that may be changed in place (allocated when needed).
int get_cluster_table(BlockNode* bs, uint64_t offset, uint64_t** new_l2_slice, int* new_l2_index) {
    Zcow2State* s = zcow2_state(bs);
    const int l1_index = offset_to_l1_index(s, offset);
    // An offset beyond the table is not an error here, since the callers are about to change the
    // mapping.
    if (l1_index >= s->l1_size) {
        const int ret = zcow2_grow_l1_table(bs, uint64_t(l1_index) + 1, false);
        if (ret < 0) {
            return ret;
        }
    }
    assert(l1_index < s->l1_size);
    uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    // Tables start on cluster boundaries, so an unaligned offset means a damaged L1 entry, and
    // loading it would treat foreign bytes as mappings.
    if (offset_into_cluster(s, int64_t(l2_offset))) {
        zcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#lx unaligned (L1 index: %#lx)", l2_offset,
                                uint64_t(l1_index));
        return -EIO;
    }
    if (s->l1_table[l1_index] & OFLAG_COPIED) {
        // The copied flag promises a table that may be changed in place; offset 0 is the header, and a table
        // past the end of the file was never written. A slice in the cache was read or written already.
        int past_end = 0;
        if (l2_offset && !zcow2_cache_lookup(s->l2_table_cache.get(), l2_slice_offset(s, offset, l2_offset))) {
            past_end = zcow2_l2_offset_past_end(bs, l2_offset);
            if (past_end < 0) {
                return past_end;
            }
        }
        if (!l2_offset || past_end) {
            zcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#lx invalid (L1 index: %#lx)", l2_offset,
                                    uint64_t(l1_index));
            return -EIO;
        }
    } else {
        // Without the copied flag the table is absent or shared, for instance with a snapshot.
        // l2_allocate makes a private copy and updates the L1 entry.
        const int ret = l2_allocate(bs, l1_index);
        if (ret < 0) {
            return ret;
        }
        // Drops this image's reference to the old table. This waits until the new L1 entry is on
        // disk, because up to then the old table was still the one in use.
        if (l2_offset) {
            zcow2_free_clusters(bs, int64_t(l2_offset), int64_t(s->l2_size) * int64_t(l2_entry_size(s)),
                                ZCOW2_DISCARD_OTHER);
        }
        l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
        assert(offset_into_cluster(s, int64_t(l2_offset)) == 0);
    }
    const int ret = zcow2_l2_load(bs, offset, l2_offset, new_l2_slice);
    if (ret < 0) {
        return ret;
    }
    *new_l2_index = offset_to_l2_slice_index(s, int64_t(offset));
    return 0;
}

// Looks up where `offset` lives, without changing the mapping. `*bytes` is cut to the part that
// has one type and, where a host cluster exists, is contiguous there. The answer stops at the end
// of the L2 slice, so a caller loops for longer ranges.
int zcow2_get_host_offset(BlockNode* bs, uint64_t offset, unsigned* bytes, uint64_t* host_offset,
                          Zcow2SubclusterType* subcluster_type) {
    Zcow2State* s = zcow2_state(bs);
    const unsigned offset_in_cluster = unsigned(offset_into_cluster(s, int64_t(offset)));
    // Lengths are counted from the start of the cluster up to the end, where `offset_in_cluster`
    // is taken off again.
    uint64_t bytes_needed = uint64_t(*bytes) + offset_in_cluster;
    const int l2_index = offset_to_l2_slice_index(s, int64_t(offset));
    const uint64_t bytes_available = uint64_t(s->l2_slice_size - l2_index) << s->cluster_bits;
    bytes_needed = std::min(bytes_needed, bytes_available);
    *host_offset = 0;
    Zcow2SubclusterType type = ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN;
    uint64_t bytes_found = bytes_needed;

    const int l1_index = offset_to_l1_index(s, offset);
    // Without an L2 table the defaults above stand: the range is unallocated, up to the end of
    // what one slice covers.
    if (l1_index < s->l1_size && (s->l1_table[l1_index] & L1E_OFFSET_MASK)) {
        const uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            zcow2_signal_corruption(bs, true, -1, -1, "L2 table offset %#lx unaligned (L1 index: %#lx)", l2_offset,
                                    uint64_t(l1_index));
            return -EIO;
        }
        uint64_t* l2_slice = nullptr;
        int ret = zcow2_l2_load(bs, offset, l2_offset, &l2_slice);
        if (ret < 0) {
            return ret;
        }
        const unsigned sc_index = unsigned(offset_to_sc_index(s, int64_t(offset)));
        const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
        const uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index);
        const int nb_clusters = int(size_to_clusters(s, bytes_needed));
        type = zcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_index);
        // From here on errors are kept in `ret` instead of returned, because the slice has to be
        // put back first.
        ret = 0;
        if (s->zcow_version < 3 && (type == ZCOW2_SUBCLUSTER_ZERO_PLAIN || type == ZCOW2_SUBCLUSTER_ZERO_ALLOC)) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Zero cluster entry found in pre-v3 image (L2 offset: %#lx, L2 index: %#x)",
                                    l2_offset, unsigned(l2_index));
            ret = -EIO;
        }
        if (ret == 0) {
            switch (type) {
            // Left to count_contiguous_subclusters below, which returns an error for the same
            // entry and leads to the corruption report.
            case ZCOW2_SUBCLUSTER_INVALID: break;
            case ZCOW2_SUBCLUSTER_COMPRESSED:
                // Compressed data can start at any byte and so cannot keep the fixed guest-to-host
                // offset of a data file. Without one, the raw entry is returned, to be taken apart
                // by zcow2_parse_compressed_l2_entry.
                if (has_data_file(bs)) {
                    zcow2_signal_corruption(bs, true, -1, -1,
                                            "Compressed cluster entry found in image with external data file (L2 "
                                            "offset: %#lx, L2 index: %#x)",
                                            l2_offset, unsigned(l2_index));
                    ret = -EIO;
                } else {
                    *host_offset = l2_entry;
                }
                break;
            case ZCOW2_SUBCLUSTER_ZERO_PLAIN:
            case ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN: break;
            case ZCOW2_SUBCLUSTER_ZERO_ALLOC:
            case ZCOW2_SUBCLUSTER_NORMAL:
            case ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC: {
                const uint64_t host_cluster_offset = l2_entry & L2E_OFFSET_MASK;
                *host_offset = host_cluster_offset + offset_in_cluster;
                if (offset_into_cluster(s, int64_t(host_cluster_offset))) {
                    zcow2_signal_corruption(bs, true, -1, -1,
                                            "Cluster allocation offset %#lx unaligned (L2 offset: %#lx, L2 index: "
                                            "%#x)",
                                            host_cluster_offset, l2_offset, unsigned(l2_index));
                    ret = -EIO;
                } else if (has_data_file(bs) && *host_offset != offset) {
                    // With a data file, guest and host offsets must be equal; any other value
                    // would read some other part of the guest's disk.
                    zcow2_signal_corruption(bs, true, -1, -1,
                                            "External data file host cluster offset %#lx does not match guest "
                                            "cluster offset: %#lx, L2 index: %#x)",
                                            host_cluster_offset, uint64_t(start_of_cluster(s, int64_t(offset))),
                                            unsigned(l2_index));
                    ret = -EIO;
                }
                break;
            }
            }
        }
        if (ret == 0) {
            unsigned index = unsigned(l2_index);
            const int sc = count_contiguous_subclusters(bs, nb_clusters, sc_index, l2_slice, &index);
            if (sc < 0) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Invalid cluster entry found  (L2 offset: %#lx, L2 index: %#x)", l2_offset,
                                        index);
                ret = -EIO;
            } else {
                // The run began at `sc_index`, so adding it gives a length from the cluster start.
                // With 2 KiB subclusters, offset 5000 is in subcluster 2; a run of 3 ends at 10240
                // and leaves 5240 bytes for the caller.
                bytes_found = uint64_t(sc + int(sc_index)) << s->subcluster_bits;
            }
        }
        zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        if (ret < 0) {
            return ret;
        }
    }
    bytes_found = std::min(bytes_found, bytes_needed);
    assert(bytes_found - offset_in_cluster <= UINT_MAX);
    *bytes = unsigned(bytes_found - offset_in_cluster);
    *subcluster_type = type;
    return 0;
}

// Finds one contiguous host range for a write and cuts `*bytes` to it. Reused and new clusters can
// be mixed as long as they follow one another. Records for later linking are chained in `*m`,
// which must be empty on entry. After an error it may hold records, which still have to be passed
// to zcow2_handle_l2meta.
int zcow2_alloc_host_offset(BlockNode* bs, uint64_t offset, unsigned* bytes, uint64_t* host_offset,
                            std::unique_ptr<Zcow2L2Meta>* m) {
    Zcow2State* s = zcow2_state(bs);
    trace_zcow2_alloc_clusters_offset(zova_coroutine_self(), offset, int(*bytes));
    uint64_t remaining = 0;
    // A wait for an overlapping allocation starts the request over.
    for (bool start_over = true; start_over;) {
        start_over = false;
        uint64_t start = offset;
        remaining = *bytes;
        uint64_t cluster_offset = INV_OFFSET;
        *host_offset = INV_OFFSET;
        uint64_t cur_bytes = 0;
        assert(!*m);
        while (true) {
            // The first round that makes progress sets the start of the range. This has to come
            // before `cluster_offset` is moved on to the place where the next round must continue.
            if (*host_offset == INV_OFFSET && cluster_offset != INV_OFFSET) {
                *host_offset = cluster_offset;
            }
            assert(remaining >= cur_bytes);
            start += cur_bytes;
            remaining -= cur_bytes;
            if (cluster_offset != INV_OFFSET) {
                cluster_offset += cur_bytes;
            }
            if (remaining == 0) {
                break;
            }
            cur_bytes = remaining;
            int ret = check_dependencies(bs, start, &cur_bytes, m->get());
            if (ret == -EAGAIN) {
                // Nothing was allocated by this request yet.
                assert(!*m);
                start_over = true;
                break;
            }
            if (ret < 0) {
                return ret;
            }
            // The next part belongs to another request's allocation, and this one already has
            // records, so it goes with the shorter range.
            if (cur_bytes == 0) {
                break;
            }
            // Reuse is tried first; a return of 0 with bytes left means that the clusters at
            // `start` need a new place.
            ret = handle_copied(bs, start, &cluster_offset, &cur_bytes, m);
            if (ret < 0) {
                return ret;
            }
            if (ret) {
                continue;
            }
            // A reusable cluster exists but does not continue the host range. Allocating would not
            // help, so the range ends here.
            if (cur_bytes == 0) {
                break;
            }
            ret = handle_alloc(bs, start, &cluster_offset, &cur_bytes, m);
            if (ret < 0) {
                return ret;
            }
            if (ret) {
                continue;
            }
            assert(cur_bytes == 0);
            break;
        }
    }
    *bytes = unsigned(uint64_t(*bytes) - remaining);
    // The first round either makes progress, waits or fails, so a normal end has at least one
    // byte.
    assert(*bytes > 0);
    assert(*host_offset != INV_OFFSET);
    assert(offset_into_cluster(s, int64_t(*host_offset)) == offset_into_cluster(s, int64_t(offset)));
    return 0;
}

// Completes one record: fills the uncovered parts of its clusters, then points the L2 entries at
// them. The new entries become visible after the copy has succeeded, so a failure before that
// leaves the old mapping in force.
int zcow2_alloc_cluster_link_l2(BlockNode* bs, Zcow2L2Meta* m) {
    Zcow2State* s = zcow2_state(bs);
    trace_zcow2_cluster_link_l2(zova_coroutine_self(), m->nb_clusters);
    assert(m->nb_clusters > 0);
    std::vector<uint64_t> old_cluster;
    old_cluster.reserve(size_t(m->nb_clusters));
    int ret = perform_cow(bs, m);
    if (ret < 0) {
        return ret;
    }
    // With lazy refcounts the counts on disk may lag behind the tables. The dirty mark tells the
    // next open to rebuild them after a crash.
    if (s->use_lazy_refcounts) {
        zcow2_mark_dirty(bs);
    }
    // Makes the L2 cache wait for the refcount cache, so that an entry cannot reach the disk
    // before the count of the cluster it names.
    if (zcow2_need_accurate_refcounts(s)) {
        zcow2_cache_set_dependency(bs, s->l2_table_cache.get(), s->refcount_block_cache.get());
    }
    uint64_t* l2_slice = nullptr;
    int l2_index = 0;
    // The slice is looked up again, since the one used for the allocation was put back and
    // perform_cow can release the lock.
    ret = get_cluster_table(bs, m->offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    zcow2_cache_entry_mark_dirty(s->l2_table_cache.get(), l2_slice);
    assert(l2_index + m->nb_clusters <= s->l2_slice_size);
    assert(m->cow_end.offset + m->cow_end.nb_bytes <= uint64_t(m->nb_clusters) << s->cluster_bits);
    for (int i = 0; i < m->nb_clusters; i++) {
        const uint64_t offset = m->alloc_offset + (uint64_t(i) << s->cluster_bits);
        const uint64_t old = get_l2_entry(s, l2_slice, l2_index + i);
        // Old entries are collected here and freed after the loop, once the slice no longer names
        // them.
        if (old) {
            old_cluster.push_back(old);
        }
        assert((offset & L2E_OFFSET_MASK) == offset);
        // Writing offset and copied flag alone also drops a zero flag, so a preallocated zero
        // cluster becomes an ordinary data cluster.
        set_l2_entry(s, l2_slice, l2_index + i, offset | OFLAG_COPIED);
        // A record marked as preallocation wrote no data, so its subclusters keep their state in
        // the bitmap.
        if (has_subclusters(s) && !m->prealloc) {
            uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
            const unsigned written_from = std::max<unsigned>(m->cow_start.offset, unsigned(i) << s->cluster_bits);
            const unsigned written_to = unsigned(
                std::min<uint64_t>(m->cow_end.offset + m->cow_end.nb_bytes, uint64_t(i + 1) << s->cluster_bits));
            assert(written_from < written_to);
            const int first_sc = offset_to_sc_index(s, written_from);
            const int last_sc = offset_to_sc_index(s, written_to - 1);
            // Starting from 2 instead of 1 counts the last subcluster in and lets a full range of
            // 32 work without a special case. Subclusters 2 to 5 give (2 << 3) - 1 = 15, shifted
            // to 0x3c.
            const uint64_t mask = ((uint64_t{2} << (last_sc - first_sc)) - 1) << first_sc;
            l2_bitmap |= mask;
            l2_bitmap &= ~(mask << 32);
            set_l2_bitmap(s, l2_slice, l2_index + i, l2_bitmap);
        }
    }
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    // Kept clusters are still in use under the same entry, so freeing them would destroy the data
    // just written. Replaced ones lose this image's reference.
    if (!m->keep_old) {
        for (uint64_t old : old_cluster) {
            zcow2_free_any_cluster(bs, old, ZCOW2_DISCARD_NEVER);
        }
    }
    return 0;
}

// Gives back the clusters of a record whose write failed. The L2 entries were not changed, so the
// old mapping remains. Kept clusters belong to the guest already, and clusters in a data file were
// never allocated here.
void zcow2_alloc_cluster_abort(BlockNode* bs, Zcow2L2Meta* m) {
    Zcow2State* s = zcow2_state(bs);
    if (!has_data_file(bs) && !m->keep_old) {
        zcow2_free_clusters(bs, int64_t(m->alloc_offset), int64_t(m->nb_clusters) << s->cluster_bits,
                            ZCOW2_DISCARD_NEVER);
    }
}

// Finishes a request's chain, linking each record or, with `link` false, undoing it. If linking
// fails, the failed record and those behind it stay in the chain and on the in-flight list, and
// the caller must call again with `link` false so that waiters are woken.
int zcow2_handle_l2meta(BlockNode* bs, std::unique_ptr<Zcow2L2Meta>* l2meta, bool link) {
    Zcow2State* s = zcow2_state(bs);
    while (*l2meta) {
        Zcow2L2Meta* m = l2meta->get();
        if (link) {
            const int ret = zcow2_alloc_cluster_link_l2(bs, m);
            if (ret < 0) {
                return ret;
            }
        } else {
            zcow2_alloc_cluster_abort(bs, m);
        }
        // Off the list before waking, so that a woken request which searches again does not meet
        // this record. The queue is part of the record, so waking comes before the chain moves on
        // and destroys it.
        std::erase(s->cluster_allocs, m);
        zova_co_queue_wake_all(&m->waiters);
        *l2meta = std::move(m->next);
    }
    return 0;
}

// Sleeps until no in-flight allocation touches the range. It returns with the lock held, so none
// can appear before the caller gives the lock up.
void zcow2_wait_for_allocations(BlockNode* bs, uint64_t offset, uint64_t bytes) {
    Zcow2State* s = zcow2_state(bs);
    bool waited = true;
    while (waited) {
        waited = false;
        for (Zcow2L2Meta* m : s->cluster_allocs) {
            if (l2meta_overlaps(s, m, offset, bytes)) {
                zova_co_queue_wait(&m->waiters, &s->lock);
                waited = true;
                // The lock was released during the wait and the list may have changed, so its
                // iterators are no longer valid. The scan starts from the beginning.
                break;
            }
        }
    }
}

// Reserves room for a compressed cluster and stores its entry at once, without an in-flight
// record. Such data is packed by bytes, so several compressed clusters can share one host cluster.
int zcow2_alloc_compressed_cluster_offset(BlockNode* bs, uint64_t offset, int compressed_size, uint64_t* host_offset) {
    Zcow2State* s = zcow2_state(bs);
    if (has_data_file(bs)) {
        return 0;
    }
    uint64_t* l2_slice = nullptr;
    int l2_index = 0;
    const int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    const uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
    // Compressed writes do not replace existing data; a cluster that already has a host place
    // makes the call fail.
    if (l2_entry & L2E_OFFSET_MASK) {
        zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        return -EIO;
    }
    const int64_t cluster_offset = zcow2_alloc_bytes(bs, compressed_size);
    if (cluster_offset < 0) {
        zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
        return int(cluster_offset);
    }
    // Counts the sector boundaries crossed, which is one less than the sectors touched. For offset
    // 1000 and 2000 bytes, the last byte 2999 is in sector 5 and the first in sector 1, which
    // stores 4.
    const uint64_t nb_csectors =
        (uint64_t(cluster_offset + compressed_size - 1) / 512) - (uint64_t(cluster_offset) / 512);
    assert((uint64_t(cluster_offset) & s->cluster_offset_mask) == uint64_t(cluster_offset));
    assert(nb_csectors <= uint64_t(s->csize_mask));
    const uint64_t entry = uint64_t(cluster_offset) | OFLAG_COMPRESSED | (nb_csectors << s->csize_shift);
    bdrv_debug_event(bs->file->bs, BLKDBG_L2_UPDATE_COMPRESSED);
    // The bitmap is 0, since a compressed cluster has no state per subcluster.
    l2_slice_store(s, l2_slice, l2_index, entry, 0);
    zcow2_cache_put_as(s->l2_table_cache.get(), &l2_slice);
    *host_offset = uint64_t(cluster_offset) & s->cluster_offset_mask;
    return 0;
}

// Discards whole clusters, slice by slice. The start must be cluster aligned; the end may be
// unaligned only at the end of the image, where the last partial cluster is included.
int zcow2_cluster_discard(BlockNode* bs, uint64_t offset, uint64_t bytes, Zcow2DiscardType type, bool full_discard) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t end_offset = offset + bytes;
    assert(is_aligned(offset, uint64_t(s->cluster_size)));
    assert(is_aligned(end_offset, uint64_t(s->cluster_size)) || end_offset == uint64_t(bs->total_sectors) << 9);
    // A write that already chose clusters here would link them after they were freed.
    zcow2_wait_for_allocations(bs, offset, bytes);
    uint64_t nb_clusters = size_to_clusters(s, bytes);
    // While this is set, freed ranges are queued. They are passed on together after the loop, when
    // neighbouring ones can be merged.
    s->cache_discards = true;
    int ret = 0;
    while (nb_clusters > 0) {
        ret = discard_in_l2_slice(bs, offset, nb_clusters, type, full_discard);
        if (ret < 0) {
            break;
        }
        nb_clusters -= uint64_t(ret);
        offset += uint64_t(ret) * s->cluster_size;
        // The count was consumed above and must not leave the function as a positive result.
        ret = 0;
    }
    s->cache_discards = false;
    // Runs after a failure too, and is given the result so that the queue is emptied either way.
    zcow2_process_discards(bs, ret);
    return ret;
}

// Makes a range read as zeroes through metadata. The range is split into a partial first cluster,
// whole clusters and a partial last cluster. -ENOTSUP means that the caller has to write real
// zeroes; parts handled before it stay zeroed.
int zcow2_subcluster_zeroize(BlockNode* bs, uint64_t offset, uint64_t bytes, BdrvReqFlags flags) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t end_offset = offset + bytes;
    assert(offset_into_subcluster(s, int64_t(offset)) == 0);
    assert(offset_into_subcluster(s, int64_t(end_offset)) == 0 || end_offset >= uint64_t(bs->total_sectors) << 9);
    int ret = 0;
    // A raw data file must hold the right content by itself, without the L2 tables, so the zeroes
    // are also written there.
    if (data_file_is_raw(bs)) {
        ret = bdrv_co_pwrite_zeroes(s->data_file, int64_t(offset), int64_t(bytes), flags);
        if (ret < 0) {
            return ret;
        }
    }
    if (s->zcow_version < 3) {
        // Version 2 has no zero mark, but without a backing file an unallocated cluster reads as
        // zeroes, so a discard does the job.
        if (!bs->backing) {
            return zcow2_cluster_discard(bs, offset, bytes, ZCOW2_DISCARD_REQUEST, false);
        }
        return -ENOTSUP;
    }
    zcow2_wait_for_allocations(bs, offset, bytes);
    // With 64 KiB clusters, 60 KiB to 200 KiB splits into a head of 4 KiB, two whole clusters from
    // 64 to 192 KiB and a tail of 8 KiB. A range inside one cluster, such as 4 to 10 KiB, is all
    // head: `offset` then equals the end and the tail is 0.
    const uint64_t head = std::min(end_offset, align_up(offset, uint64_t(s->cluster_size))) - offset;
    offset += head;
    // At the end of the image there is no tail: the bytes beyond it do not exist for the guest, so
    // the last cluster can be zeroed whole.
    const uint64_t tail = end_offset >= uint64_t(bs->total_sectors) << 9
                              ? 0
                              : end_offset - std::max(offset, uint64_t(start_of_cluster(s, int64_t(end_offset))));
    const uint64_t end_aligned = end_offset - tail;
    s->cache_discards = true;
    // Turns queuing off and handles the queued discards on each way out from here, with the value
    // that `ret` has at that moment.
    ScopeGuard process_discards([&] {
        s->cache_discards = false;
        zcow2_process_discards(bs, ret);
    });
    if (head) {
        // Rounded up: a range that ends at an unaligned image end covers its last subcluster.
        const unsigned count = unsigned(div_round_up(head, uint64_t(s->subcluster_size)));
        if (count >= unsigned(s->subclusters_per_cluster) || !has_subclusters(s)) {
            // The head is a whole cluster's worth of subclusters, up to the end of the image.
            ret = zero_in_l2_slice(bs, offset - head, 1, flags);
            ret = ret < 0 ? ret : 0;
        } else {
            ret = zero_l2_subclusters(bs, offset - head, count);
        }
        if (ret < 0) {
            return ret;
        }
    }
    {
        // The head may already have reached the end of the range, and then no whole cluster is
        // left.
        uint64_t nb_clusters = end_aligned > offset ? size_to_clusters(s, end_aligned - offset) : 0;
        while (nb_clusters > 0) {
            ret = zero_in_l2_slice(bs, offset, nb_clusters, flags);
            if (ret < 0) {
                return ret;
            }
            nb_clusters -= uint64_t(ret);
            offset += uint64_t(ret) * s->cluster_size;
        }
        ret = 0;
    }
    if (tail) {
        // The tail starts on a cluster boundary and is shorter than a cluster, as
        // zero_l2_subclusters requires.
        ret = zero_l2_subclusters(bs, end_aligned, unsigned(div_round_up(tail, uint64_t(s->subcluster_size))));
        if (ret < 0) {
            return ret;
        }
    }
    ret = 0;  // the queued discards go ahead as for a success
    return 0;
}

}  // namespace zova
