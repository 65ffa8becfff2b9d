// The zed format: a header, one L1 table and L2 tables mapping virtual clusters onto clusters of the image
// file, which are appended as they are first written. Images without a backing file carry a need-check flag
// while allocating writes are in flight, cleared a few seconds after the last one; an image opened with
// the flag set is checked and repaired first. Images are made in zed_create.cpp.

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/async/co_lock.h"
#include "base/async/coroutine.h"
#include "base/async/timer.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/image_format.h"
#include "host/block/formats/zed.h"
#include "schema/block_create.h"

namespace zova {
namespace {

// Serves guest requests by walking them piece by piece in zed_co_request: zed_lookup_cluster finds
// the longest run that can be handled at once, and a read, an in-place write or an allocating
// write deals with it. `tables_lock` covers the tables, the L2 cache and `file_size`, but is
// released around most file I/O, so state read before such a call may be stale after it. One
// request at a time may allocate; the others queue in `alloc_waiters`. New data is written before
// the L2 entry naming it, and a new L2 table before its L1 entry. The need-check timer, draining
// and close take the dirty flag off once writes are flushed, and open hands an image still
// carrying it to zed_check.
ZOVA_TRACE_EVENT(zed_find_l2_cache_entry, "s %p entry %p offset %" PRIu64 " ref %d");
ZOVA_TRACE_EVENT(zed_alloc_l2_cache_entry, "s %p entry %p");
ZOVA_TRACE_EVENT(zed_unref_l2_cache_entry, "s %p entry %p offset %" PRIu64 " ref %d");
ZOVA_TRACE_EVENT(zed_aio_next_io, "s %p acb %p pos %" PRIu64 " end %" PRIu64 " len %zu");
ZOVA_TRACE_EVENT(zed_aio_complete, "s %p acb %p ret %d");
ZOVA_TRACE_EVENT(zed_aio_write_data, "s %p acb %p ret %d offset %" PRIu64 " len %zu");
ZOVA_TRACE_EVENT(zed_aio_write_main, "s %p acb %p ret %d offset %" PRIu64 " len %zu");
ZOVA_TRACE_EVENT(zed_aio_write_prefill, "s %p acb %p start %" PRIu64 " len %zu offset %" PRIu64);
ZOVA_TRACE_EVENT(zed_aio_write_postfill, "s %p acb %p start %" PRIu64 " len %zu offset %" PRIu64);
ZOVA_TRACE_EVENT(zed_start_need_check_timer, "s %p");
ZOVA_TRACE_EVENT(zed_cancel_need_check_timer, "s %p");
ZOVA_TRACE_EVENT(zed_need_check_timer_cb, "s %p");

// A target, not a hard limit: tables still used by a request are not evicted, so the cache may
// grow past it for a while.
constexpr int ZED_L2_CACHE_SIZE = 50;
// Five seconds, in nanoseconds.
constexpr int64_t ZED_NEED_CHECK_TIMEOUT_NS = 5000000000LL;

constexpr int ZED_AIOCB_WRITE = 1;
constexpr int ZED_AIOCB_ZERO = 2;

// Results of a lookup. They are not negative, so they share a return value with error codes. The
// last two both mean unallocated, but ZED_CLUSTER_L1 says that the L2 table itself is missing and
// has to be created as well.
enum ZedClusterResult {
    ZED_CLUSTER_FOUND = 0,
    ZED_CLUSTER_ZERO = 1,
    ZED_CLUSTER_L2 = 2,
    ZED_CLUSTER_L1 = 3,
};

// An L2 table in memory with a reference count: one for the cache while it is listed there, and
// one for each request using it. It is deleted with its last reference.
struct ZedL2CacheEntry {
    AlignedBuffer table;
    // Place of the table in the image file, which is also the key in the cache.
    uint64_t offset = 0;
    int ref = 0;
};

struct ZedL2Cache {
    std::list<ZedL2CacheEntry*> entries;  ///< Oldest first.
    int n_entries = 0;
};

// Holds a reference on the L2 table looked up last. Whoever owns the request must release it, with
// `tables_lock` held.
struct ZedRequest {
    ZedL2CacheEntry* l2_table = nullptr;
};

struct ZedAiocb;

struct ZedState : DriverState {
    ZedHeader header;
    // Held by the callers of the table, cache and lookup helpers. Those that do I/O release it
    // meanwhile and take it again before they return.
    ZovaCoMutex tables_lock;
    AlignedBuffer l1_table;
    ZedL2Cache l2_cache;
    uint32_t table_entries = 0;
    uint32_t l1_shift = 0;
    uint32_t l2_shift = 0;
    uint32_t l2_mask = 0;
    // End of the space handed out so far, a multiple of the cluster size. Allocation means taking
    // the old value and moving it up, done under `tables_lock`.
    uint64_t file_size = 0;
    // The request that may allocate at present. It keeps that right until it completes, through
    // all its steps.
    ZedAiocb* allocating_acb = nullptr;
    ZovaCoQueue alloc_waiters;
    // Holds allocating writes back while the need-check flag is being cleared; otherwise a new
    // allocation could begin under a header that is about to be marked clean.
    bool allocating_write_reqs_plugged = false;
    /// This node set the need-check flag, and only it may clear it again once its writes are stable.
    bool set_need_check = false;
    std::unique_ptr<Timer> need_check_timer;

    size_t table_bytes() const { return size_t(header.cluster_size) * header.table_size; }
    // Tables stay little-endian in memory, as on disk, so entries go through load_le and store_le.
    uint64_t l1_entry(uint32_t i) const { return load_le<uint64_t>(l1_table.get() + uint64_t(i) * 8); }
};

ZedState* zed_state(BlockNode* bs) { return driver_state<ZedState>(bs); }

/// One request: a read, a write or a zero write.
struct ZedAiocb {
    BlockNode* bs = nullptr;
    // The part still to do is [pos, end); `pos` moves up after each step.
    uint64_t pos = 0;
    uint64_t end = 0;
    // Null for a zero write, which uses `zero_vector` where real zeros have to be written.
    ZovaIovec* ziov = nullptr;
    size_t vector_offset = 0;
    size_t step_vector = 0;  ///< The piece of the vector for this step: its length from `vector_offset`.
    int flags = 0;
    ZedRequest request;
    // First cluster in the image file that this step writes to.
    uint64_t step_cluster = 0;
    uint64_t step_clusters = 0;
    int lookup_result = 0;
    AlignedBuffer zero_buffer;
    ZovaIovec zero_vector;
};

// ---------------------------------------------------------------------------------------------------------
// Offsets and tables

uint64_t zed_offset_into_cluster(const ZedState* s, uint64_t offset) { return offset & (s->header.cluster_size - 1); }

// Rounds up: with 64 KiB clusters, 65537 bytes need 2 clusters.
uint64_t zed_bytes_to_clusters(const ZedState* s, uint64_t bytes) {
    return div_round_up<uint64_t>(bytes, s->header.cluster_size);
}

uint32_t zed_l1_index(const ZedState* s, uint64_t offset) { return uint32_t(offset >> s->l1_shift); }

// With 64 KiB clusters and 32768 entries per table, an L1 entry covers 2 GiB. Position 5 GiB + 100
// KiB then has L1 index 2, and the remaining 1 GiB + 100 KiB gives L2 index 16385.
uint32_t zed_l2_index(const ZedState* s, uint64_t offset) { return uint32_t((offset >> s->l2_shift) & s->l2_mask); }

// A cluster may be pointed at if it is aligned, lies behind the header clusters and starts inside
// the space handed out so far.
bool zed_check_cluster_offset(const ZedState* s, uint64_t offset) {
    const uint64_t header_bytes = uint64_t(s->header.header_size) * s->header.cluster_size;
    return offset % s->header.cluster_size == 0 && offset >= header_bytes && offset < s->file_size;
}

// A table spans `table_size` clusters, so its first and last one are both checked. The sum can
// wrap for a damaged offset near the top of the 64-bit range, which the comparison catches.
bool zed_check_table_offset(const ZedState* s, uint64_t offset) {
    const uint64_t last = offset + uint64_t(s->header.table_size - 1) * s->header.cluster_size;
    if (last < offset) {
        return false;
    }
    return zed_check_cluster_offset(s, offset) && zed_check_cluster_offset(s, last);
}

// Gives null when memory is short, so callers must test the result. The contents are not
// initialised.
AlignedBuffer zed_alloc_table(ZedState* s) {
    AlignedBuffer table(
        static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(s->bs->file->bs), s->table_bytes())));
    return table;
}

// Call with `tables_lock` held; it is released during the read. `table` should not be visible to
// other requests yet, as they could otherwise see it partly filled.
int zed_read_table(ZedState* s, uint64_t offset, uint8_t* table) {
    s->tables_lock.unlock();
    const int ret = bdrv_pread(s->bs->file, int64_t(offset), int64_t(s->table_bytes()), table, 0);
    s->tables_lock.lock();
    return ret < 0 ? ret : 0;
}

// Writes entries [index, index + n), widened to groups of 64, which make 512 bytes. Index 70 with
// n = 3 writes entries 64 to 127, at byte 512 of the table. The end is capped at the size of the
// table.
int zed_write_table(ZedState* s, uint64_t offset, const uint8_t* table, uint32_t index, uint32_t n, bool flush) {
    const uint32_t start = index & ~63u;
    const uint32_t end = std::min<uint32_t>(align_up<uint32_t>(index + n, 64), s->table_entries);
    const size_t len = size_t(end - start) * 8;
    AlignedBuffer buf(static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(s->bs->file->bs), len)));
    if (!buf) {
        return -ENOMEM;
    }
    // Copied while the lock is still held: other requests may change the table during the write,
    // and the bytes handed to the file must not change under it.
    memcpy(buf.get(), table + size_t(start) * 8, len);
    s->tables_lock.unlock();
    int ret = bdrv_pwrite(s->bs->file, int64_t(offset + uint64_t(start) * 8), int64_t(len), buf.get(), 0);
    s->tables_lock.lock();
    // Wanted for a new L2 table, which must be stable before the L1 table points at it.
    if (ret >= 0 && flush) {
        ret = bdrv_co_flush(s->bs);
    }
    return ret < 0 ? ret : 0;
}

int zed_read_l1_table(ZedState* s) { return zed_read_table(s, s->header.l1_table_offset, s->l1_table.get()); }

int zed_write_l1_table(ZedState* s, uint32_t index, uint32_t n) {
    bdrv_debug_event(s->bs->file->bs, BLKDBG_L1_UPDATE);
    return zed_write_table(s, s->header.l1_table_offset, s->l1_table.get(), index, n, false);
}

int zed_write_l2_table(ZedState* s, ZedRequest* request, uint32_t index, uint32_t n, bool flush) {
    bdrv_debug_event(s->bs->file->bs, BLKDBG_L2_UPDATE);
    return zed_write_table(s, request->l2_table->offset, request->l2_table->table.get(), index, n, flush);
}

// ---------------------------------------------------------------------------------------------------------
// The L2 cache

ZedL2CacheEntry* zed_find_l2_cache_entry(ZedState* s, uint64_t offset) {
    for (ZedL2CacheEntry* entry : s->l2_cache.entries) {
        if (entry->offset == offset) {
            // The caller gets a reference of its own and has to release it.
            entry->ref++;
            trace_zed_find_l2_cache_entry(s, entry, offset, entry->ref);
            return entry;
        }
    }
    return nullptr;
}

// The single reference belongs to the caller until zed_commit_l2_cache_entry takes it over. The
// caller must fill in the table and its offset before that.
ZedL2CacheEntry* zed_alloc_l2_cache_entry(ZedState* s) {
    auto* entry = new (std::nothrow) ZedL2CacheEntry;
    if (!entry) {
        return nullptr;
    }
    entry->table = zed_alloc_table(s);
    if (!entry->table) {
        delete entry;
        return nullptr;
    }
    entry->ref = 1;
    trace_zed_alloc_l2_cache_entry(s, entry);
    return entry;
}

// Accepts null, so a request that holds no table needs no special case.
void zed_unref_l2_cache_entry(ZedState* s, ZedL2CacheEntry* entry) {
    if (!entry) {
        return;
    }
    entry->ref--;
    trace_zed_unref_l2_cache_entry(s, entry, entry->offset, entry->ref);
    if (entry->ref == 0) {
        delete entry;
    }
}

// Hands the caller's reference to the cache. `entry` may be deleted here, so the caller must not
// use its pointer afterwards but look the table up again by offset.
void zed_commit_l2_cache_entry(ZedState* s, ZedL2CacheEntry* entry) {
    // Another request may have loaded the same table while the lock was released for reading. The
    // copy already listed is kept, as others may be using or changing it, and the new one is
    // dropped.
    if (ZedL2CacheEntry* found = zed_find_l2_cache_entry(s, entry->offset)) {
        zed_unref_l2_cache_entry(s, found);
        zed_unref_l2_cache_entry(s, entry);
        return;
    }
    if (s->l2_cache.n_entries >= ZED_L2_CACHE_SIZE) {
        for (auto it = s->l2_cache.entries.begin(); it != s->l2_cache.entries.end();) {
            ZedL2CacheEntry* old = *it;
            // More than the cache's own reference means that a request is using the table, so the
            // next oldest is tried.
            if (old->ref > 1) {
                ++it;
                continue;
            }
            it = s->l2_cache.entries.erase(it);
            zed_unref_l2_cache_entry(s, old);
            if (--s->l2_cache.n_entries < ZED_L2_CACHE_SIZE) {
                break;
            }
        }
    }
    s->l2_cache.entries.push_back(entry);
    s->l2_cache.n_entries++;
}

// Drops just the cache's references; a table that a request still holds lives on until that
// request releases it.
void zed_free_l2_cache(ZedState* s) {
    for (ZedL2CacheEntry* entry : s->l2_cache.entries) {
        zed_unref_l2_cache_entry(s, entry);
    }
    s->l2_cache.entries.clear();
    s->l2_cache.n_entries = 0;
}

// Leaves `request` holding the table at `offset`, from the cache or from the file, after releasing
// the one it held before. On failure it holds none.
int zed_read_l2_table(ZedState* s, ZedRequest* request, uint64_t offset) {
    zed_unref_l2_cache_entry(s, request->l2_table);
    request->l2_table = zed_find_l2_cache_entry(s, offset);
    if (request->l2_table) {
        return 0;
    }
    ZedL2CacheEntry* entry = zed_alloc_l2_cache_entry(s);
    if (!entry) {
        return -ENOMEM;
    }
    bdrv_debug_event(s->bs->file->bs, BLKDBG_L2_LOAD);
    const int ret = zed_read_table(s, offset, entry->table.get());
    if (ret < 0) {
        zed_unref_l2_cache_entry(s, entry);
        return ret;
    }
    // The entry is listed after a complete read, so a failed or unfinished read cannot be found by
    // others.
    entry->offset = offset;
    zed_commit_l2_cache_entry(s, entry);
    // Looked up again because the commit may have kept another copy, and because the request needs
    // a reference of its own next to the cache's.
    request->l2_table = zed_find_l2_cache_entry(s, offset);
    assert(request->l2_table);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Header

int zed_write_header_direct(ZedState* s) {
    // Writes the header's own bytes without reading the rest of the sector, without flushing and
    // without touching `tables_lock`.
    uint8_t raw[ZED_HEADER_SIZE];
    zed_header_cpu_to_le(s->header, raw);
    const int ret = bdrv_pwrite(s->bs->file, 0, sizeof(raw), raw, 0);
    return ret < 0 ? ret : 0;
}

/// Rewrites the header's sector, keeping the rest of it (the backing file name).
int zed_write_header(ZedState* s) {
    // The lock is released between reading and writing the sector. Holding the allocation right or
    // the plug keeps two callers from interleaving and writing back an old header.
    assert(s->allocating_acb || s->allocating_write_reqs_plugged);
    AlignedBuffer sector(static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(s->bs->file->bs), 512)));
    if (!sector) {
        return -ENOMEM;
    }
    s->tables_lock.unlock();
    int ret = bdrv_pread(s->bs->file, 0, 512, sector.get(), 0);
    if (ret >= 0) {
        zed_header_cpu_to_le(s->header, sector.get());
        ret = bdrv_pwrite(s->bs->file, 0, 512, sector.get(), 0);
    }
    s->tables_lock.lock();
    return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Lookup

int zed_lookup_cluster(ZedState* s, ZedRequest* request, uint64_t pos, size_t* len, uint64_t* img_offset) {
    // One call looks into a single L2 table, so the length is cut at the end of the L1 entry's
    // range. With 2 GiB per entry, 64 KiB starting 4 KiB before a boundary becomes 4 KiB. The
    // first test covers the sum wrapping to 0 at the very top of the range.
    const uint64_t l1_end = (pos | ((uint64_t(1) << s->l1_shift) - 1)) + 1;
    if (l1_end > pos && *len > l1_end - pos) {
        *len = size_t(l1_end - pos);
    }
    const uint32_t l1_index = zed_l1_index(s, pos);
    if (l1_index >= s->table_entries) {
        *len = 0;
        *img_offset = 0;
        return -EINVAL;
    }
    const uint64_t l2_offset = s->l1_entry(l1_index);
    // Without an L2 table the whole remaining length is unallocated, so no run has to be counted.
    if (!l2_offset) {
        *img_offset = 0;
        return ZED_CLUSTER_L1;
    }
    if (!zed_check_table_offset(s, l2_offset)) {
        *img_offset = 0;
        *len = 0;
        return -EINVAL;
    }
    int ret = zed_read_l2_table(s, request, l2_offset);
    if (ret < 0) {
        *img_offset = 0;
        return ret;
    }
    const uint8_t* table = request->l2_table->table.get();
    const uint32_t l2_index = zed_l2_index(s, pos);
    const uint64_t in_cluster = zed_offset_into_cluster(s, pos);
    // Number of entries the request touches, at most up to the end of this table.
    const uint64_t filled =
        std::min<uint64_t>(zed_bytes_to_clusters(s, in_cluster + *len), s->table_entries - l2_index);
    const uint64_t first = load_le<uint64_t>(table + uint64_t(l2_index) * 8);
    // Entries in the run. The length is cut to it further down: with 64 KiB clusters, a start 4096
    // bytes into the first and a run of 2, at most 126976 bytes remain.
    uint64_t n = 1;
    for (; n < filled; n++) {
        const uint64_t entry = load_le<uint64_t>(table + uint64_t(l2_index + n) * 8);
        // Unallocated (0) and zero (1) entries continue a run by being equal. Data has to follow
        // on in the file so that one I/O can cover it: after 0x50000, a 64 KiB cluster needs
        // 0x60000.
        const bool same = first <= 1 ? entry == first : entry == first + n * s->header.cluster_size;
        if (!same) {
            break;
        }
    }
    if (first == 0) {
        ret = ZED_CLUSTER_L2;
    } else if (first == 1) {
        ret = ZED_CLUSTER_ZERO;
    } else if (zed_check_cluster_offset(s, first)) {
        ret = ZED_CLUSTER_FOUND;
    } else {
        ret = -EINVAL;
    }
    *len = size_t(std::min<uint64_t>(*len, n * s->header.cluster_size - in_cluster));
    *img_offset = first;
    return ret;
}

// ---------------------------------------------------------------------------------------------------------
// Requests

void zed_need_check_timer_entry(ZedState* s);

// The work needs the coroutine lock and flushes, so the timer callback just starts a coroutine in
// the node's context.
void zed_need_check_timer_cb(ZedState* s) {
    trace_zed_need_check_timer_cb(s);
    ZovaCoroutine* co = zova_coroutine_new([s] { zed_need_check_timer_entry(s); });
    aio_co_enter(bdrv_get_aio_context(s->bs), co);
}

// The period is counted from this call. It is made when an allocating request finishes with no
// other waiting.
void zed_start_need_check_timer(ZedState* s) {
    trace_zed_start_need_check_timer(s);
    timer_arm_ns(s->need_check_timer.get(), zova_clock_now_ns(ZovaClockType::Virtual) + ZED_NEED_CHECK_TIMEOUT_NS);
}

void zed_cancel_need_check_timer(ZedState* s) {
    trace_zed_cancel_need_check_timer(s);
    timer_cancel(s->need_check_timer.get());
}

// Call with `tables_lock` held. The matching unplug takes the lock itself and so must be called
// without it.
void zed_plug_allocating_write_reqs(ZedState* s) {
    assert(!s->allocating_write_reqs_plugged);
    s->allocating_write_reqs_plugged = true;
}

void zed_unplug_allocating_write_reqs(ZedState* s) {
    LockGuard guard(s->tables_lock);
    assert(s->allocating_write_reqs_plugged);
    s->allocating_write_reqs_plugged = false;
    // One waiter is enough: once it has finished allocating, zed_aio_complete wakes the next.
    zova_co_queue_wake_next(&s->alloc_waiters, &s->tables_lock);
}

// Clears the need-check flag: hold back allocations, flush what has been written, rewrite the
// header, let allocations go on. It runs in a coroutine without `tables_lock`, started by the
// timer or called directly by the drain.
void zed_need_check_timer_entry(ZedState* s) {
    {
        LockGuard guard(s->tables_lock);
        if (!s->set_need_check) {
            return;
        }
        if (s->allocating_acb) {
            // The allocating request arms the timer again when it completes.
            return;
        }
        zed_plug_allocating_write_reqs(s);
    }
    // Data and tables must be stable before the header stops asking for a check. If the flush
    // fails the flag stays set on disk, which at worst costs a check at the next open.
    if (bdrv_co_flush(s->bs->file->bs) < 0) {
        zed_unplug_allocating_write_reqs(s);
        return;
    }
    {
        LockGuard guard(s->tables_lock);
        s->header.features &= ~ZED_F_NEED_CHECK;
        if (zed_write_header(s) == 0) {
            s->set_need_check = false;
        } else {
            // Memory has to agree with the disk again, and since `set_need_check` is still true a
            // later attempt can follow.
            s->header.features |= ZED_F_NEED_CHECK;
        }
    }
    zed_unplug_allocating_write_reqs(s);
    (void)bdrv_co_flush(s->bs);
}

// Ends a request, with `tables_lock` held. The request lives on the stack of zed_co_request, so
// `allocating_acb` must be cleared here before that function returns.
void zed_aio_complete(ZedAiocb* acb, int ret) {
    BlockNode* bs = acb->bs;
    ZedState* s = zed_state(bs);
    trace_zed_aio_complete(s, acb, ret);
    acb->step_vector = 0;
    zed_unref_l2_cache_entry(s, acb->request.l2_table);
    acb->request.l2_table = nullptr;
    acb->zero_buffer.reset();
    if (acb == s->allocating_acb) {
        s->allocating_acb = nullptr;
        // Either the right to allocate passes on, or the need-check timer starts: while
        // allocations are waiting, clearing the flag would be of no use.
        if (!zova_co_queue_is_empty(&s->alloc_waiters)) {
            zova_co_queue_wake_next(&s->alloc_waiters, &s->tables_lock);
        } else if (s->set_need_check) {
            zed_start_need_check_timer(s);
        }
    }
}

ZovaIovec* zed_vector(ZedAiocb* acb) { return acb->ziov ? acb->ziov : &acb->zero_vector; }

/// Copies [start, start + len) of the backing file to `offset` of the image file: zeros without one, and
/// for a cluster that reads as zeros.
int zed_aio_copy(ZedAiocb* acb, uint64_t start, size_t len, uint64_t offset) {
    BlockNode* bs = acb->bs;
    AlignedBuffer buf(static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(bs->file->bs), len)));
    if (!buf) {
        return -ENOMEM;
    }
    int ret = 0;
    // A cluster marked as zero hides the backing file, so the rest of it has to be filled with
    // zeros and not with what lies below.
    if (bs->backing && acb->lookup_result != ZED_CLUSTER_ZERO) {
        bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
        ret = bdrv_pread(bs->backing, int64_t(start), int64_t(len), buf.get(), 0);
    } else {
        memset(buf.get(), 0, len);
    }
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
    ret = bdrv_pwrite(bs->file, int64_t(offset), int64_t(len), buf.get(), 0);
    return ret < 0 ? ret : 0;
}

/// Points the L1 entry of the request's position at its new L2 table, which then goes into the cache.
int zed_aio_write_l1_update(ZedAiocb* acb) {
    ZedState* s = zed_state(acb->bs);
    const uint32_t l1_index = zed_l1_index(s, acb->pos);
    const uint64_t table_offset = acb->request.l2_table->offset;
    store_le<uint64_t>(s->l1_table.get() + uint64_t(l1_index) * 8, table_offset);
    const int ret = zed_write_l1_table(s, l1_index, 1);
    // The commit takes over this reference and may delete the entry, hence the request lets go of
    // it first and finds the table again by its offset.
    ZedL2CacheEntry* entry = acb->request.l2_table;
    acb->request.l2_table = nullptr;
    zed_commit_l2_cache_entry(s, entry);
    acb->request.l2_table = zed_find_l2_cache_entry(s, table_offset);
    assert(acb->request.l2_table);
    return ret;
}

// Points the L2 entries of this step at `offset`, the first new cluster, or at 1 to mark them as
// zero. Where no L2 table exists, one is created at the end of the file, written in full and
// flushed, and then linked from the L1 table.
int zed_aio_write_l2_update(ZedAiocb* acb, uint64_t offset) {
    ZedState* s = zed_state(acb->bs);
    const bool need_alloc = acb->lookup_result == ZED_CLUSTER_L1;
    if (need_alloc) {
        // The request may still hold the table of an earlier step.
        zed_unref_l2_cache_entry(s, acb->request.l2_table);
        acb->request.l2_table = zed_alloc_l2_cache_entry(s);
        if (!acb->request.l2_table) {
            return -ENOMEM;
        }
        // The other entries must read as unallocated.
        memset(acb->request.l2_table->table.get(), 0, s->table_bytes());
        acb->request.l2_table->offset = s->file_size;
        s->file_size += uint64_t(s->header.table_size) * s->header.cluster_size;
    }
    const uint32_t index = zed_l2_index(s, acb->pos);
    uint8_t* table = acb->request.l2_table->table.get();
    for (uint64_t i = 0; i < acb->step_clusters; i++) {
        store_le<uint64_t>(table + (uint64_t(index) + i) * 8, offset);
        // Real clusters follow one another, whereas the zero mark repeats. Three 64 KiB clusters
        // from 0x50000 give 0x50000, 0x60000 and 0x70000; an offset of 1 gives 1, 1 and 1.
        if (offset > 1) {
            offset += s->header.cluster_size;
        }
    }
    if (!need_alloc) {
        return zed_write_l2_table(s, &acb->request, index, uint32_t(acb->step_clusters), false);
    }
    // The whole table is written, since its place in the file holds nothing usable yet. The flush
    // keeps the L1 entry from reaching the disk ahead of it.
    int ret = zed_write_l2_table(s, &acb->request, 0, s->table_entries, true);
    if (ret < 0) {
        return ret;
    }
    return zed_aio_write_l1_update(acb);
}

// Writes `len` bytes at the request's position to new clusters, or marks those clusters as zero.
// The first call of a request just obtains the right to allocate and returns -EAGAIN;
// zed_co_request then repeats the lookup and calls again.
int zed_aio_write_alloc(ZedAiocb* acb, size_t len) {
    BlockNode* bs = acb->bs;
    ZedState* s = zed_state(bs);
    if (!s->allocating_acb) {
        zed_cancel_need_check_timer(s);
    }
    if (s->allocating_acb != acb || s->allocating_write_reqs_plugged) {
        // A request that arrived while this one was being woken may have taken the right first.
        while (s->allocating_acb || s->allocating_write_reqs_plugged) {
            zova_co_queue_wait(&s->alloc_waiters, &s->tables_lock);
        }
        s->allocating_acb = acb;
        // Another request may have allocated this very cluster during the wait, so the earlier
        // lookup cannot be relied on. The right stays with the request, so the next call passes
        // this block unless the plug is set.
        return -EAGAIN;
    }

    const uint64_t in_cluster = zed_offset_into_cluster(s, acb->pos);
    // Counted from the start of the first cluster: 64 KiB beginning 4 KiB into a 64 KiB cluster
    // touch 2.
    acb->step_clusters = zed_bytes_to_clusters(s, in_cluster + len);
    acb->step_vector = len;
    if (acb->flags & ZED_AIOCB_ZERO) {
        // Already zero, so the tables stay as they are. `step_vector` is set by now, so the
        // request still moves on.
        if (acb->lookup_result == ZED_CLUSTER_ZERO) {
            return 0;
        }
    } else {
        acb->step_cluster = s->file_size;
        // Claimed before the lock is released, so that no one else is given the same clusters. A
        // zero write needs none.
        s->file_size += acb->step_clusters * s->header.cluster_size;
    }

    // Without a backing file the data is not flushed ahead of the tables, so the image is marked
    // for a check instead. With one, the flush further down does that work and the flag is not
    // needed.
    if (!bs->backing && !(s->header.features & ZED_F_NEED_CHECK)) {
        s->header.features |= ZED_F_NEED_CHECK;
        const int ret = zed_write_header(s);
        if (ret < 0) {
            return ret;
        }
        // Remembers that the flag came from this node. A flag found at open is not claimed, and
        // the timer and close leave it alone.
        s->set_need_check = true;
    }

    // New clusters have to be filled completely: the part before the data, the part behind it,
    // then the data. The lock can be released because no table refers to these clusters yet.
    if (!(acb->flags & ZED_AIOCB_ZERO)) {
        s->tables_lock.unlock();
        int ret = 0;
        const uint64_t start = acb->pos - in_cluster;
        if (in_cluster) {
            trace_zed_aio_write_prefill(s, acb, start, size_t(in_cluster), acb->step_cluster);
            ret = zed_aio_copy(acb, start, size_t(in_cluster), acb->step_cluster);
        }
        const uint64_t data_end = in_cluster + len;
        // A write of 8192 bytes starting 4096 into a 64 KiB cluster ends at 12288 and leaves a
        // tail of 53248 bytes.
        const uint64_t tail = acb->step_clusters * s->header.cluster_size - data_end;
        if (ret == 0 && tail) {
            const uint64_t tail_start = acb->pos + len;
            trace_zed_aio_write_postfill(s, acb, tail_start, size_t(tail), acb->step_cluster + data_end);
            // Nothing lies past the end of the disk, so the tail is zeros there.
            const uint64_t backing_part =
                tail_start < s->header.image_size ? std::min<uint64_t>(tail, s->header.image_size - tail_start) : 0;
            if (backing_part) {
                ret = zed_aio_copy(acb, tail_start, size_t(backing_part), acb->step_cluster + data_end);
            }
            if (ret == 0 && tail > backing_part) {
                ret = bdrv_co_pwrite_zeroes(bs->file, int64_t(acb->step_cluster + data_end + backing_part),
                                            int64_t(tail - backing_part), 0);
                ret = ret < 0 ? ret : 0;
            }
        }
        if (ret == 0) {
            bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
            ret = bdrv_co_pwritev_part(bs->file, int64_t(acb->step_cluster + in_cluster), int64_t(len), acb->ziov,
                                       acb->vector_offset, 0);
            ret = ret < 0 ? ret : 0;
        }
        if (ret == 0 && bs->backing) {
            // The data must be on disk before a table points at it.
            ret = bdrv_co_flush(bs->file->bs);
        }
        s->tables_lock.lock();
        if (ret < 0) {
            return ret;
        }
    }
    // Reached once the data is written, so a failed write leaves the tables without a pointer to
    // unfinished clusters.
    return zed_aio_write_l2_update(acb, (acb->flags & ZED_AIOCB_ZERO) ? 1 : acb->step_cluster);
}

// Writes to clusters that are already mapped. The tables stay unchanged, so neither the allocation
// right nor the need-check flag is involved.
int zed_aio_write_inplace(ZedAiocb* acb, uint64_t offset, size_t len) {
    BlockNode* bs = acb->bs;
    ZedState* s = zed_state(bs);
    s->tables_lock.unlock();
    int ret = 0;
    if ((acb->flags & ZED_AIOCB_ZERO) && !acb->zero_buffer) {
        // Made once for the whole rest of the request and kept for later steps. The bytes already
        // passed are included so that `vector_offset` indexes it as it would a caller's vector: 64
        // KiB done and 64 KiB left make 131072 bytes.
        const size_t total = size_t(acb->end - acb->pos) + acb->vector_offset;
        acb->zero_buffer.reset(static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(bs->file->bs), total)));
        if (!acb->zero_buffer) {
            ret = -ENOMEM;
        } else {
            memset(acb->zero_buffer.get(), 0, total);
            zova_iovec_init_over_buf(&acb->zero_vector, acb->zero_buffer.get(), total);
        }
    }
    if (ret == 0) {
        acb->step_cluster = offset;
        acb->step_vector = len;
        bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        ret = bdrv_co_pwritev_part(bs->file, int64_t(offset + zed_offset_into_cluster(s, acb->pos)), int64_t(len),
                                   zed_vector(acb), acb->vector_offset, 0);
        ret = ret < 0 ? ret : 0;
        trace_zed_aio_write_main(s, acb, ret, offset, len);
    }
    s->tables_lock.lock();
    return ret;
}

// Fills the caller's vector for one step: zeros for a zero cluster, the backing file or zeros for
// an unallocated one, otherwise data from the image file. `result` and `offset` come from the
// lookup just before.
int zed_aio_read_data(ZedAiocb* acb, int result, uint64_t offset, size_t len) {
    BlockNode* bs = acb->bs;
    ZedState* s = zed_state(bs);
    acb->step_vector = len;
    s->tables_lock.unlock();
    int ret = 0;
    if (result == ZED_CLUSTER_ZERO) {
        zova_iovec_fill(acb->ziov, acb->vector_offset, 0, len);
    } else if (result == ZED_CLUSTER_L2 || result == ZED_CLUSTER_L1) {
        if (bs->backing) {
            bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
            ret = bdrv_co_preadv_part(bs->backing, int64_t(acb->pos), int64_t(len), acb->ziov, acb->vector_offset, 0);
        } else {
            zova_iovec_fill(acb->ziov, acb->vector_offset, 0, len);
        }
    } else {
        bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
        ret = bdrv_co_preadv_part(bs->file, int64_t(offset + zed_offset_into_cluster(s, acb->pos)), int64_t(len),
                                  acb->ziov, acb->vector_offset, 0);
    }
    s->tables_lock.lock();
    return ret < 0 ? ret : 0;
}

// Runs one request to its end, a step per turn. Each way out of the loop leads through
// zed_aio_complete, which releases the table reference and the right to allocate.
int zed_co_request(BlockNode* bs, uint64_t pos, uint64_t bytes, ZovaIovec* ziov, int flags) {
    ZedState* s = zed_state(bs);
    ZedAiocb acb;
    acb.bs = bs;
    acb.pos = pos;
    acb.end = pos + bytes;
    acb.ziov = ziov;
    acb.flags = flags;
    LockGuard guard(s->tables_lock);
    int ret = 0;
    for (;;) {
        // Moves past what the previous step handled. That is nothing on the first turn and after
        // -EAGAIN, where the same position is looked up again.
        acb.vector_offset += acb.step_vector;
        acb.pos += acb.step_vector;
        acb.step_vector = 0;
        trace_zed_aio_next_io(s, &acb, acb.pos, acb.end, size_t(acb.end > acb.pos ? acb.end - acb.pos : 0));
        if (acb.pos >= acb.end) {
            ret = 0;
            break;
        }
        size_t len = size_t(acb.end - acb.pos);
        uint64_t offset = 0;
        ret = zed_lookup_cluster(s, &acb.request, acb.pos, &len, &offset);
        if (ret < 0) {
            break;
        }
        acb.lookup_result = ret;
        if (!(flags & ZED_AIOCB_WRITE)) {
            ret = zed_aio_read_data(&acb, acb.lookup_result, offset, len);
        } else {
            trace_zed_aio_write_data(s, &acb, 0, offset, len);
            // A zero write to mapped clusters writes real zeros there; just unmapped ones get the
            // zero mark.
            ret = acb.lookup_result == ZED_CLUSTER_FOUND ? zed_aio_write_inplace(&acb, offset, len)
                                                         : zed_aio_write_alloc(&acb, len);
        }
        if (ret == -EAGAIN) {
            acb.step_vector = 0;
            continue;
        }
        if (ret < 0) {
            break;
        }
    }
    zed_aio_complete(&acb, ret);
    return ret;
}

int zed_co_readv(ZedState* s, int64_t sector_num, int nb_sectors, ZovaIovec* ziov) {
    BlockNode* bs = s->bs;
    return zed_co_request(bs, uint64_t(sector_num) * BDRV_SECTOR_SIZE, uint64_t(nb_sectors) * BDRV_SECTOR_SIZE, ziov,
                          0);
}

int zed_co_writev(ZedState* s, int64_t sector_num, int nb_sectors, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    return zed_co_request(bs, uint64_t(sector_num) * BDRV_SECTOR_SIZE, uint64_t(nb_sectors) * BDRV_SECTOR_SIZE, ziov,
                          ZED_AIOCB_WRITE);
}

int bdrv_zed_co_pwrite_zeroes(ZedState* s, int64_t offset, int64_t bytes, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    assert(bytes <= INT32_MAX);
    // The zero mark covers whole clusters, so other ranges are declined. zed_refresh_limits
    // announces the same alignment.
    if (zed_offset_into_cluster(s, uint64_t(offset)) || zed_offset_into_cluster(s, uint64_t(bytes))) {
        return -ENOTSUP;
    }
    return zed_co_request(bs, uint64_t(offset), uint64_t(bytes), nullptr, ZED_AIOCB_WRITE | ZED_AIOCB_ZERO);
}

// Describes the run that starts at `pos`; `pnum` gets its length. An unallocated run returns 0,
// meaning that this layer has neither data nor zeros there.
int bdrv_zed_co_block_status(ZedState* s, bool, int64_t pos, int64_t bytes, int64_t* pnum, int64_t* map,
                             BlockNode** file) {
    BlockNode* bs = s->bs;
    size_t len = size_t(std::min<uint64_t>(uint64_t(bytes), SIZE_MAX));
    uint64_t offset = 0;
    ZedRequest request;
    int ret;
    {
        LockGuard guard(s->tables_lock);
        ret = zed_lookup_cluster(s, &request, uint64_t(pos), &len, &offset);
        // `offset` and `len` are copies by now, so the table can be released under the lock.
        zed_unref_l2_cache_entry(s, request.l2_table);
    }
    *pnum = int64_t(len);
    switch (ret) {
    case ZED_CLUSTER_FOUND:
        *map = int64_t(offset + zed_offset_into_cluster(s, uint64_t(pos)));
        *file = bs->file->bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    case ZED_CLUSTER_ZERO: return BDRV_BLOCK_ZERO;
    case ZED_CLUSTER_L2:
    case ZED_CLUSTER_L1: return 0;
    default: return ret;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The consistency check

bool zed_set_used_clusters(const ZedState* s, std::vector<uint32_t>& bitmap, BdrvCheckResult* result, uint64_t offset,
                           uint64_t n) {
    // Table and cluster offsets are aligned, so rounding up changes nothing here.
    const uint64_t first = zed_bytes_to_clusters(s, offset);
    bool ok = true;
    for (uint64_t i = first; i < first + n; i++) {
        // A cluster beyond the bitmap or marked already, and thus used twice, counts as
        // corruption. Cluster 70 is bit 6 of word 2. The remaining clusters are still processed,
        // so one call can count several.
        if (i / 32 >= bitmap.size()) {
            result->corruptions++;
            ok = false;
            continue;
        }
        const uint32_t bit = 1u << (i % 32);
        if (bitmap[i / 32] & bit) {
            result->corruptions++;
            ok = false;
        }
        bitmap[i / 32] |= bit;
    }
    return ok;
}

// Checks the entries of one L2 table and marks their clusters as used. With `fix`, invalid entries
// are cleared in memory alone; the returned number tells the caller whether the table has to be
// written back.
unsigned zed_check_l2_table(ZedState* s, std::vector<uint32_t>& bitmap, BdrvCheckResult* result, uint8_t* table,
                            bool fix) {
    uint64_t last_offset = 0;
    unsigned invalid = 0;
    for (uint32_t i = 0; i < s->table_entries; i++) {
        const uint64_t offset = load_le<uint64_t>(table + uint64_t(i) * 8);
        if (offset <= 1) {
            continue;
        }
        result->bfi.allocated_clusters++;
        // Fragmented means not directly behind the allocated entry before it.
        if (last_offset && offset != last_offset + s->header.cluster_size) {
            result->bfi.fragmented_clusters++;
        }
        last_offset = offset;
        if (!zed_check_cluster_offset(s, offset)) {
            if (fix) {
                store_le<uint64_t>(table + uint64_t(i) * 8, 0);
                result->corruptions_fixed++;
            } else {
                result->corruptions++;
            }
            invalid++;
            continue;
        }
        zed_set_used_clusters(s, bitmap, result, offset, 1);
    }
    return invalid;
}

// Walks from the L1 table down and marks each cluster in use, so that overlaps show at once and
// leaks as unmarked clusters at the end. Call with `tables_lock` held. It works on the cached
// tables themselves, so what is repaired is also what later requests see.
int zed_check(ZedState* s, BdrvCheckResult* result, bool fix) {
    const uint64_t nclusters = zed_bytes_to_clusters(s, s->file_size);
    std::vector<uint32_t> bitmap;
    if (nclusters) {
        bitmap.resize(size_t(div_round_up<uint64_t>(nclusters, 32)));
    }
    result->bfi.total_clusters = zed_bytes_to_clusters(s, s->header.image_size);
    zed_set_used_clusters(s, bitmap, result, s->header.l1_table_offset, s->header.table_size);

    ZedRequest request;
    int ret = 0;
    unsigned invalid_l1 = 0;
    for (uint32_t i = 0; i < s->table_entries; i++) {
        const uint64_t offset = s->l1_entry(i);
        if (!offset) {
            continue;
        }
        if (!zed_check_table_offset(s, offset)) {
            if (fix) {
                store_le<uint64_t>(s->l1_table.get() + uint64_t(i) * 8, 0);
                result->corruptions_fixed++;
            } else {
                result->corruptions++;
            }
            invalid_l1++;
            continue;
        }
        // A table that overlaps something else is counted but not walked, as its contents may
        // belong to another table.
        if (!zed_set_used_clusters(s, bitmap, result, offset, s->header.table_size)) {
            continue;
        }
        int r = zed_read_l2_table(s, &request, offset);
        if (r < 0) {
            // An unreadable table does not end the walk; the last error is returned when it is
            // over.
            result->check_errors++;
            ret = r;
            continue;
        }
        // The call comes first in the condition because the table has to be checked even when
        // nothing is to be fixed.
        if (zed_check_l2_table(s, bitmap, result, request.l2_table->table.get(), fix) && fix) {
            r = zed_write_l2_table(s, &request, 0, s->table_entries, false);
            if (r < 0) {
                result->check_errors++;
                ret = r;
            }
        }
    }
    zed_unref_l2_cache_entry(s, request.l2_table);
    request.l2_table = nullptr;
    if (invalid_l1 && fix) {
        const int r = zed_write_l1_table(s, 0, s->table_entries);
        if (r < 0) {
            result->check_errors++;
            ret = r;
        }
    }
    // After an error some tables were not seen, and their clusters would be taken for leaks.
    if (ret) {
        return ret;
    }
    // Header clusters are not marked in the bitmap, so counting starts behind them. Leaks are
    // reported, not reclaimed, and do not keep the flag below from being cleared.
    for (uint64_t i = s->header.header_size; i < nclusters; i++) {
        if (!(bitmap[i / 32] & (1u << (i % 32)))) {
            result->leaks++;
        }
    }
    // Overlaps stay in `corruptions` even with `fix`, so an image that has them keeps its flag.
    if (fix && !result->corruptions && !result->check_errors && (s->header.features & ZED_F_NEED_CHECK)) {
        // The image is consistent again.
        s->tables_lock.unlock();
        // Repaired tables must be on disk before the header declares the image consistent.
        ret = bdrv_co_flush(s->bs);
        s->tables_lock.lock();
        if (ret < 0) {
            return ret;
        }
        s->header.features &= ~ZED_F_NEED_CHECK;
        ret = zed_write_header_direct(s);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int zed_co_check(ZedState* s, BdrvCheckResult* result, BdrvCheckMode fix) {
    LockGuard guard(s->tables_lock);
    return zed_check(s, result, fix != 0);
}

// ---------------------------------------------------------------------------------------------------------
// Open and close

void zed_attach_aio_context(ZedState* s, AioContext* ctx) {
    s->need_check_timer = std::make_unique<Timer>();
    timer_setup(s->need_check_timer.get(), aio_context_timers(ctx), ZovaClockType::Virtual, SCALE_NS, 0,
                {zed_need_check_timer_cb, s});
    // A move to another context discards the pending timer, so it is armed again if the flag is
    // still to be cleared.
    if (s->set_need_check) {
        zed_start_need_check_timer(s);
    }
}

void zed_detach_aio_context(ZedState* s) {
    // The timer is absent if opening failed before it was made.
    if (s->need_check_timer) {
        zed_cancel_need_check_timer(s);
        s->need_check_timer.reset();
    }
}

void zed_co_drain_begin(ZedState* s) {
    // Runs the pending work at once, so that the timer does not go off and write to the image
    // during the drain. No pending timer means there is nothing to clear or an allocating request
    // is still active.
    if (s->need_check_timer && timer_pending(s->need_check_timer.get())) {
        zed_cancel_need_check_timer(s);
        zed_need_check_timer_entry(s);
    }
}

// Reads and validates the header, then loads the L1 table. The order matters: the cluster size is
// checked before it serves as a mask, and file and table size are known before a table offset is
// checked. Both callers hold `tables_lock`.
int bdrv_zed_do_open(BlockNode* bs, int flags, Error** errp) {
    ZedState* s = zed_state(bs);
    uint8_t raw[ZED_HEADER_SIZE];
    int ret = bdrv_pread(bs->file, 0, sizeof(raw), raw, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to read ZED header");
        return ret;
    }
    zed_header_le_to_cpu(raw, &s->header);
    if (s->header.magic != ZED_MAGIC) {
        error_set_msg(errp, "Image not in ZED format");
        return -EINVAL;
    }
    if (s->header.features & ~ZED_F_MASK) {
        error_set_msg(errp, "Unsupported ZED features: %" PRIx64, s->header.features & ~ZED_F_MASK);
        return -ENOTSUP;
    }
    if (!zed_check_cluster_size(s->header.cluster_size)) {
        error_set_msg(errp, "ZED cluster size is invalid");
        return -EINVAL;
    }
    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        error_set_errno_msg(errp, int(-length), "Failed to get file length");
        return int(length);
    }
    // A partial cluster at the end is left out: 200000 bytes with 64 KiB clusters give 196608, and
    // the next allocation starts there.
    s->file_size = uint64_t(length) & ~uint64_t(s->header.cluster_size - 1);
    if (!zed_check_table_size(s->header.table_size)) {
        error_set_msg(errp, "ZED table size is invalid");
        return -EINVAL;
    }
    if (!zed_check_image_size(s->header.image_size, s->header.cluster_size, s->header.table_size)) {
        error_set_msg(errp, "ZED image size is invalid");
        return -EINVAL;
    }
    if (!zed_check_table_offset(s, s->header.l1_table_offset)) {
        error_set_msg(errp, "ZED table offset is invalid");
        return -EINVAL;
    }
    // With 64 KiB clusters and 4 of them per table this gives 262144 / 8 = 32768 entries, so
    // `l2_shift` is 16, `l2_mask` 32767 and `l1_shift` 16 + 15 = 31. Masks and shifts rely on
    // powers of two.
    s->table_entries = uint32_t(s->table_bytes() / 8);
    s->l2_shift = uint32_t(std::countr_zero(s->header.cluster_size));
    s->l2_mask = s->table_entries - 1;
    s->l1_shift = s->l2_shift + uint32_t(std::countr_zero(s->table_entries));
    if (uint64_t(s->header.header_size) * s->header.cluster_size >= (uint64_t(1) << 32)) {
        error_set_msg(errp, "ZED header size is too large");
        return -EINVAL;
    }
    if (s->header.features & ZED_F_BACKING_FILE) {
        // The name has to lie within the header clusters; the sum is formed in 64 bits so that it
        // cannot wrap.
        if (uint64_t(s->header.backing_filename_offset) + s->header.backing_filename_size >
            uint64_t(s->header.header_size) * s->header.cluster_size) {
            error_set_msg(errp, "ZED backing filename offset is invalid");
            return -EINVAL;
        }
        if (s->header.backing_filename_size >= ZED_MAX_BACKING_FILE_NAME) {
            error_set_msg(errp, "Failed to read backing filename");
            return -EINVAL;
        }
        std::string name(s->header.backing_filename_size, '\0');
        ret = bdrv_pread(bs->file, s->header.backing_filename_offset, int64_t(name.size()), name.data(), 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to read backing filename");
            return ret;
        }
        // Ends the name at its first zero byte, if it has one.
        name.resize(strnlen(name.c_str(), name.size()));
        if (bs->backing_file != name) {
            bs->backing_file = name;
            bs->auto_backing_file = name;
        }
        if (s->header.features & ZED_F_BACKING_FORMAT_NO_PROBE) {
            bs->backing_format = "raw";
        }
    }
    // Neither a read-only file nor an inactive node may be written to, so the steps below that
    // change the image depend on this.
    const bool writable = !bdrv_is_read_only(bs->file->bs) && !(flags & BDRV_O_INACTIVE);
    if (s->header.autoclear_features && writable) {
        s->header.autoclear_features = 0;
        ret = zed_write_header_direct(s);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to update header");
            return ret;
        }
        bdrv_co_flush(bs->file->bs);
    }
    s->l1_table = zed_alloc_table(s);
    if (!s->l1_table) {
        error_set_msg(errp, "Failed to read L1 table");
        return -ENOMEM;
    }
    ret = zed_read_l1_table(s);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to read L1 table");
        return ret;
    }
    // An image opened for checking is left as it is, so that the check can report what it finds.
    if ((s->header.features & ZED_F_NEED_CHECK) && !(flags & BDRV_O_CHECK) && writable) {
        BdrvCheckResult result;
        ret = zed_check(s, &result, true);
        if (ret) {
            error_set_msg(errp, "Image corrupted");
            return ret < 0 ? ret : -EINVAL;
        }
    }
    // Last, so that the timer does not exist while opening can still fail.
    zed_attach_aio_context(s, bdrv_get_aio_context(bs));
    return 0;
}

// Drops the state in memory without writing anything. It serves after a failed open and before a
// reload, where what is in memory must not reach the image.
void zed_close_state(BlockNode* bs) {
    ZedState* s = zed_state(bs);
    zed_detach_aio_context(s);
    zed_free_l2_cache(s);
    s->l1_table.reset();
}

int bdrv_zed_open(ZedState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    // The open needs a coroutine because it takes the coroutine lock. The value here is negative,
    // so it would count as a failure if the coroutine left it unset.
    int ret = -EINPROGRESS;
    bdrv_poll_co(bs, [&] {
        LockGuard guard(s->tables_lock);
        ret = bdrv_zed_do_open(bs, flags, errp);
    });
    if (ret < 0) {
        zed_close_state(bs);
        return ret;
    }
    return 0;
}

void zed_close(ZedState* s) {
    BlockNode* bs = s->bs;
    // Stops the timer first, since close itself clears the flag below.
    zed_detach_aio_context(s);
    const int flushed = bdrv_flush(bs->file->bs);
    // Not on an image that was left so, nor on one whose writes may not have reached the disk.
    if (s->set_need_check && flushed == 0 && !bdrv_is_read_only(bs->file->bs) && !(bs->open_flags & BDRV_O_INACTIVE)) {
        s->header.features &= ~ZED_F_NEED_CHECK;
        (void)zed_write_header_direct(s);
    }
    zed_free_l2_cache(s);
    s->l1_table.reset();
}

// Forgets all cached tables and reads the image again, because the file may have changed
// underneath. On failure the node is left without a loaded L1 table.
void zed_co_invalidate_cache(ZedState* s, Error** errp) {
    BlockNode* bs = s->bs;
    zed_close_state(bs);
    LocalError err;
    int ret;
    {
        LockGuard guard(s->tables_lock);
        ret = bdrv_zed_do_open(bs, bs->open_flags, err.out());
    }
    if (ret < 0) {
        err.forward(errp);
        error_prefix(errp, "Could not reopen zed layer: ");
    }
}

// Gives 100 for a match and 0 otherwise; a buffer shorter than a whole header is not looked at.
int zed_probe(const uint8_t* buf, int buf_size, const char*) {
    if (buf_size < int(ZED_HEADER_SIZE)) {
        return 0;
    }
    return load_le<uint32_t>(buf) == ZED_MAGIC ? 100 : 0;
}

void zed_refresh_limits(ZedState* s, Error**) {
    BlockNode* bs = s->bs;
    bs->bl.zeroes_alignment = s->header.cluster_size;
    // The largest multiple of the cluster size within INT32_MAX, 2147418112 for 64 KiB clusters.
    // This also keeps requests within the assertion in bdrv_zed_co_pwrite_zeroes.
    bs->bl.max_pwrite_zeroes = int64_t(INT32_MAX) & ~int64_t(s->header.cluster_size - 1);
}

int64_t zed_getlength(ZedState* s) { return int64_t(s->header.image_size); }

int zed_get_info(ZedState* s, BlockDriverInfo* bdi) {
    bdi->cluster_size = int32_t(s->header.cluster_size);
    bdi->is_dirty = s->header.features & ZED_F_NEED_CHECK;
    return 0;
}

// Growing changes just the size in the header: the new range has no table entries and so reads as
// unallocated. Shrinking and preallocation are refused.
int bdrv_zed_co_truncate(ZedState* s, int64_t offset, bool, PreallocMode prealloc, BdrvReqFlags, Error** errp) {
    if (prealloc != PreallocMode::PREALLOC_MODE_OFF) {
        error_set_msg(errp, "Unsupported preallocation mode '%s'", zapi_enum_name(prealloc));
        return -ENOTSUP;
    }
    if (offset < 0 || !zed_check_image_size(uint64_t(offset), s->header.cluster_size, s->header.table_size)) {
        error_set_msg(errp, "Invalid image size specified");
        return -EINVAL;
    }
    if (uint64_t(offset) < s->header.image_size) {
        error_set_msg(errp, "Shrinking images is currently not supported");
        return -ENOTSUP;
    }
    const uint64_t old = s->header.image_size;
    s->header.image_size = uint64_t(offset);
    const int ret = zed_write_header_direct(s);
    if (ret < 0) {
        // The size in memory must match the header on disk, so a failed write undoes the change.
        s->header.image_size = old;
        error_set_errno_msg(errp, -ret, "Failed to update the image size");
    }
    return ret;
}

// Stores a new backing file name right behind the header, or removes the reference if
// `backing_file` is null. The work is done on a copy of the header, adopted once the write has
// succeeded, so a failure leaves the state in memory unchanged.
int zed_change_backing_file(ZedState* s, const char* backing_file, const char* backing_fmt) {
    BlockNode* bs = s->bs;
    if (backing_file && s->header.compat_features) {
        return -ENOTSUP;
    }
    ZedHeader header = s->header;
    header.features &= ~(ZED_F_BACKING_FILE | ZED_F_BACKING_FORMAT_NO_PROBE);
    const size_t len = backing_file ? strlen(backing_file) : 0;
    if (backing_file) {
        header.features |= ZED_F_BACKING_FILE;
        if (backing_fmt && !strcmp(backing_fmt, "raw")) {
            header.features |= ZED_F_BACKING_FORMAT_NO_PROBE;
        }
        header.backing_filename_offset = ZED_HEADER_SIZE;
    }
    header.backing_filename_size = uint32_t(len);
    // Header and name together must fit into the header clusters; what follows them may be a table
    // or data.
    if (ZED_HEADER_SIZE + len > uint64_t(header.header_size) * header.cluster_size) {
        return -ENOSPC;
    }
    std::vector<uint8_t> buf(ZED_HEADER_SIZE + len);
    zed_header_cpu_to_le(header, buf.data());
    if (len) {
        memcpy(buf.data() + ZED_HEADER_SIZE, backing_file, len);
    }
    // Header and name go out in one synchronous write, so the feature flag, the length and the
    // name are handed over together.
    const int ret = bdrv_pwrite_sync(bs->file, 0, int64_t(buf.size()), buf.data(), 0);
    if (ret < 0) {
        return ret;
    }
    s->header = header;
    return 0;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// driver visible to other source files.
extern const BlockDriver bdrv_zed;
// Connects the functions above to the block layer. Zero initialisation is reported as true because
// unallocated clusters read as zeros when there is no backing file.
const BlockDriver bdrv_zed{
    .format_name = "zed",
    .state_new = driver_state_new<ZedState>,
    .state_delete = driver_state_delete<ZedState>,
    .is_format = true,
    .supports_backing = true,
    .create_opts = &zed_create_opts,
    .bdrv_reopen_prepare = image_format_reopen_prepare,
    .bdrv_open = hook<bdrv_zed_open>,
    .bdrv_close = hook<zed_close>,
    .bdrv_co_create = bdrv_zed_co_create,
    .bdrv_co_create_opts = bdrv_zed_co_create_opts,
    .bdrv_change_backing_file = hook<zed_change_backing_file>,
    .bdrv_refresh_limits = hook<zed_refresh_limits>,
    .bdrv_has_zero_init = [](BlockNode*) { return true; },
    .bdrv_detach_aio_context = hook<zed_detach_aio_context>,
    .bdrv_attach_aio_context = hook<zed_attach_aio_context>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = zed_probe,
    .bdrv_co_readv = hook<zed_co_readv>,
    .bdrv_co_writev = hook<zed_co_writev>,
    .bdrv_co_pwrite_zeroes = hook<bdrv_zed_co_pwrite_zeroes>,
    .bdrv_co_block_status = hook<bdrv_zed_co_block_status>,
    .bdrv_co_invalidate_cache = hook<zed_co_invalidate_cache>,
    .bdrv_co_truncate = hook<bdrv_zed_co_truncate>,
    .bdrv_getlength = hook<zed_getlength>,
    .bdrv_get_info = hook<zed_get_info>,
    .bdrv_co_check = hook<zed_co_check>,
    .bdrv_co_drain_begin = hook<zed_co_drain_begin>,
};

}  // namespace zova
