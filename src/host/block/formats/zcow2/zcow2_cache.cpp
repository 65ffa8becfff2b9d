// The zcow2 metadata caches: a fixed number of equally sized table slots over the image file, written back
// in an order that respects the declared dependency on another cache and a pending flush of the file.

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "host/block/formats/zcow2/zcow2.h"

namespace zova {
namespace {

// A lookup that hits traces get and get_done. A miss also traces the slot it replaces and then the
// read, which is traced even when the caller asked for an empty table.
ZOVA_TRACE_EVENT(zcow2_cache_get, "co %p is_l2_cache %d offset 0x%lx read_from_disk %d");
ZOVA_TRACE_EVENT(zcow2_cache_get_replace_entry, "co %p is_l2_cache %d index %d");
ZOVA_TRACE_EVENT(zcow2_cache_get_read, "co %p is_l2_cache %d index %d");
ZOVA_TRACE_EVENT(zcow2_cache_get_done, "co %p is_l2_cache %d index %d");
ZOVA_TRACE_EVENT(zcow2_cache_flush, "co %p is_l2_cache %d");
ZOVA_TRACE_EVENT(zcow2_cache_entry_flush, "co %p is_l2_cache %d index %d");

uint8_t* table_addr(Zcow2Cache* c, int i) { return c->tables.get() + size_t(i) * c->table_size; }

// Maps a table pointer back to its slot. Only the exact start of a slot is accepted; a pointer
// into the middle of a table trips the assertion.
int zcow2_cache_get_table_idx(Zcow2Cache* c, void* table) {
    const ptrdiff_t table_offset = static_cast<uint8_t*>(table) - c->tables.get();
    const int idx = static_cast<int>(table_offset / c->table_size);
    assert(idx >= 0 && idx < c->size && table_offset % c->table_size == 0);
    return idx;
}

const char* cache_name(BlockNode* bs, Zcow2Cache* c) {
    Zcow2State* s = zcow2_state(bs);
    if (c == s->refcount_block_cache.get()) {
        return "refcount block";
    }
    if (c == s->l2_table_cache.get()) {
        return "L2 table";
    }
    return "unknown";
}

/// Returns whole host pages of the slots [i, i + n) to the host; their contents may be dropped.
void zcow2_cache_table_release(Zcow2Cache* c, int i, int n) {
    const size_t page = zova_real_host_page_size();
    const auto base = reinterpret_cast<uintptr_t>(table_addr(c, i));
    const size_t length = size_t(n) * c->table_size;
    // Only pages lying wholly inside the range may go, as a page shared with a neighbouring slot
    // still holds that slot's table. With 65536-byte pages and 4096-byte tables, releasing slots 3
    // and 4 covers 8192 bytes, the next page boundary is 53248 bytes away, and nothing is
    // released.
    const uintptr_t aligned = align_up<uintptr_t>(base, page);
    if (aligned - base >= length) {
        return;
    }
    const size_t release = align_down<size_t>(base + length - aligned, page);
    if (release) {
        madvise(reinterpret_cast<void*>(aligned), release, MADV_DONTNEED);
    }
}

// A slot qualifies if it is unreferenced, clean, in use and was last put no later than the
// previous zcow2_cache_clean_idle pass.
bool can_clean_entry(Zcow2Cache* c, int i) {
    const Zcow2CacheEntry& t = c->entries[i];
    return t.ref == 0 && !t.dirty && t.offset != 0 && t.lru_stamp <= c->clean_mark;
}

// Writes one slot back if it is dirty. What the table relies on goes first: the other cache, or
// else a plain flush of the file. Any failure leaves the slot dirty, so a later flush tries again.
int zcow2_cache_entry_flush(BlockNode* bs, Zcow2Cache* c, int i) {
    Zcow2State* s = zcow2_state(bs);
    if (!c->entries[i].dirty || !c->entries[i].offset) {
        return 0;
    }
    trace_zcow2_cache_entry_flush(zova_coroutine_self(), c == s->l2_table_cache.get(), i);
    int ret = 0;
    if (c->dependency) {
        ret = zcow2_cache_flush(bs, c->dependency);
        if (ret < 0) {
            return ret;
        }
        c->dependency = nullptr;
        // Flushing the other cache ended with a flush of the file, which settles the pending file
        // flush as well.
        c->flush_file_first = false;
    } else if (c->flush_file_first) {
        ret = bdrv_co_flush(bs->file->bs);
        if (ret < 0) {
            return ret;
        }
        c->flush_file_first = false;
    }
    // The mask names the kind of metadata this write is meant to land on; overlap with other kinds
    // still stops it.
    if (c == s->refcount_block_cache.get()) {
        ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_REFCOUNT_BLOCK, c->entries[i].offset, c->table_size, false);
    } else if (c == s->l2_table_cache.get()) {
        ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L2, c->entries[i].offset, c->table_size, false);
    } else {
        ret = zcow2_pre_write_overlap_check(bs, 0, c->entries[i].offset, c->table_size, false);
    }
    if (ret < 0) {
        return ret;
    }
    if (c == s->refcount_block_cache.get()) {
        bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_UPDATE_PART);
    } else if (c == s->l2_table_cache.get()) {
        bdrv_debug_event(bs->file->bs, BLKDBG_L2_UPDATE);
    }
    ret = zcow2_pwrite(bs->file, int64_t(c->entries[i].offset), c->table_size, table_addr(c, i));
    if (ret < 0) {
        return ret;
    }
    c->entries[i].dirty = false;
    return 0;
}

int zcow2_cache_do_get(BlockNode* bs, Zcow2Cache* c, uint64_t offset, void** table, bool read_from_disk) {
    Zcow2State* s = zcow2_state(bs);
    const bool is_l2 = c == s->l2_table_cache.get();
    trace_zcow2_cache_get(zova_coroutine_self(), is_l2, offset, read_from_disk);
    // Offset 0 marks an empty slot, so it can't be looked up as a table.
    assert(offset != 0);
    if (offset % c->table_size) {
        zcow2_signal_corruption(bs, true, -1, -1, "Cannot get entry from %s cache: Offset %#lx is unaligned",
                                cache_name(bs, c), offset);
        return -EIO;
    }
    // The probe starts at a slot derived from the offset and wraps around. With 65536-byte tables
    // and 16 slots, offset 0x50000 is table 5, and 5 * 4 % 16 starts at slot 4. A table may sit in
    // any slot, so a miss visits all of them.
    const int start = static_cast<int>(((offset / c->table_size) * 4) % uint64_t(c->size));
    int i = start;
    int lookup_index = -1;
    uint64_t min_lru = UINT64_MAX;
    int min_lru_index = -1;
    do {
        const Zcow2CacheEntry& t = c->entries[i];
        if (t.offset == offset) {
            lookup_index = i;
            break;
        }
        // Remembers the unreferenced slot put back longest ago. Emptied and discarded slots carry
        // stamp 0 and so go before used ones, whose stamps start at 1.
        if (t.ref == 0 && t.lru_stamp < min_lru) {
            min_lru = t.lru_stamp;
            min_lru_index = i;
        }
        if (++i == c->size) {
            i = 0;
        }
    } while (i != start);

    if (lookup_index < 0) {
        // Every slot is held: the callers never hold more than the cache was made for.
        assert(min_lru_index >= 0);
        i = min_lru_index;
        trace_zcow2_cache_get_replace_entry(zova_coroutine_self(), is_l2, i);
        int ret = zcow2_cache_entry_flush(bs, c, i);
        if (ret < 0) {
            return ret;
        }
        trace_zcow2_cache_get_read(zova_coroutine_self(), is_l2, i);
        // The slot is marked empty before its memory is overwritten; a failed read then can't
        // leave the old offset naming damaged content.
        c->entries[i].offset = 0;
        if (read_from_disk) {
            if (is_l2) {
                bdrv_debug_event(bs->file->bs, BLKDBG_L2_LOAD);
            }
            ret = zcow2_pread(bs->file, int64_t(offset), c->table_size, table_addr(c, i));
            if (ret < 0) {
                return ret;
            }
        }
        c->entries[i].offset = offset;
    } else {
        i = lookup_index;
    }
    // The reference keeps the slot from being replaced until the caller hands it back through
    // zcow2_cache_put.
    c->entries[i].ref++;
    *table = table_addr(c, i);
    trace_zcow2_cache_get_done(zova_coroutine_self(), is_l2, i);
    return 0;
}

}  // namespace

std::unique_ptr<Zcow2Cache> zcow2_cache_create(BlockNode* bs, int num_tables, unsigned table_size) {
    Zcow2State* s = zcow2_state(bs);
    assert(num_tables > 0);
    assert((table_size & (table_size - 1)) == 0);
    assert(table_size >= (1u << MIN_CLUSTER_BITS));
    assert(table_size <= unsigned(s->cluster_size));
    auto c = std::make_unique<Zcow2Cache>();
    c->size = num_tables;
    c->table_size = static_cast<int>(table_size);
    c->entries.resize(size_t(num_tables));
    // Alignment to at least a host page lets zcow2_cache_table_release give back whole pages from
    // the first slot on.
    const size_t align = std::max<size_t>(bs->file->bs->bl.opt_buffer_alignment, zova_real_host_page_size());
    c->tables.reset(static_cast<uint8_t*>(zova_try_memalign(align, size_t(num_tables) * table_size)));
    if (!c->tables) {
        return nullptr;
    }
    return c;
}

// Writes nothing back: a table still dirty here is lost, so a flush has to come first where its
// content matters.
void zcow2_cache_destroy(std::unique_ptr<Zcow2Cache>& c) {
    if (!c) {
        return;
    }
    for (const Zcow2CacheEntry& t : c->entries) {
        assert(t.ref == 0);
    }
    c.reset();
}

int zcow2_cache_write(BlockNode* bs, Zcow2Cache* c) {
    Zcow2State* s = zcow2_state(bs);
    trace_zcow2_cache_flush(zova_coroutine_self(), c == s->l2_table_cache.get());
    int result = 0;
    for (int i = 0; i < c->size; i++) {
        const int ret = zcow2_cache_entry_flush(bs, c, i);
        // One failing slot doesn't stop the others from being written. The last error is returned,
        // except that -ENOSPC sticks: -EIO, -ENOSPC, -EIO gives -ENOSPC.
        if (ret < 0 && result != -ENOSPC) {
            result = ret;
        }
    }
    return result;
}

// Writes the dirty slots and then flushes the file, which is skipped if a write failed.
int zcow2_cache_flush(BlockNode* bs, Zcow2Cache* c) {
    int result = zcow2_cache_write(bs, c);
    if (result == 0) {
        const int ret = bdrv_co_flush(bs->file->bs);
        if (ret < 0) {
            result = ret;
        }
    }
    return result;
}

// Makes every later write from `c` wait until `dependency` is flushed. Only one link is kept per
// cache, so an older link to a different cache is settled first.
int zcow2_cache_set_dependency(BlockNode* bs, Zcow2Cache* c, Zcow2Cache* dependency) {
    // Settling the other cache's own link first prevents chains and cycles. If it depended on `c`,
    // the two caches would otherwise flush each other without end.
    if (dependency->dependency) {
        const int ret = zcow2_cache_flush(bs, dependency->dependency);
        if (ret < 0) {
            return ret;
        }
        dependency->dependency = nullptr;
        dependency->flush_file_first = false;
    }
    if (c->dependency && c->dependency != dependency) {
        const int ret = zcow2_cache_flush(bs, c->dependency);
        if (ret < 0) {
            return ret;
        }
        c->flush_file_first = false;
    }
    c->dependency = dependency;
    return 0;
}

void zcow2_cache_depends_on_flush(Zcow2Cache* c) { c->flush_file_first = true; }

int zcow2_cache_empty(BlockNode* bs, Zcow2Cache* c) {
    const int ret = zcow2_cache_flush(bs, c);
    if (ret < 0) {
        return ret;
    }
    // Slots are forgotten only after a successful flush, and none may be referenced, since their
    // memory is released below.
    for (Zcow2CacheEntry& t : c->entries) {
        assert(t.ref == 0);
        t.offset = 0;
        t.lru_stamp = 0;
    }
    zcow2_cache_table_release(c, 0, c->size);
    c->lru_clock = 0;
    return 0;
}

int zcow2_cache_get(BlockNode* bs, Zcow2Cache* c, uint64_t offset, void** table) {
    return zcow2_cache_do_get(bs, c, offset, table, true);
}

// Takes a slot without reading the file. Its memory still holds whatever was there before, so the
// caller must fill the whole table.
int zcow2_cache_get_empty(BlockNode* bs, Zcow2Cache* c, uint64_t offset, void** table) {
    return zcow2_cache_do_get(bs, c, offset, table, false);
}

void zcow2_cache_put(Zcow2Cache* c, void** table) {
    const int i = zcow2_cache_get_table_idx(c, *table);
    c->entries[i].ref--;
    *table = nullptr;
    // The stamp is set when the last reference goes, so age counts from the end of use, not from
    // the lookup.
    if (c->entries[i].ref == 0) {
        c->entries[i].lru_stamp = ++c->lru_clock;
    }
    assert(c->entries[i].ref >= 0);
}

void zcow2_cache_entry_mark_dirty(Zcow2Cache* c, void* table) {
    const int i = zcow2_cache_get_table_idx(c, table);
    assert(c->entries[i].offset != 0);
    c->entries[i].dirty = true;
}

// Takes no reference and leaves the stamp alone, so the pointer holds only until the slot is
// replaced or dropped.
void* zcow2_cache_lookup(Zcow2Cache* c, uint64_t offset) {
    for (int i = 0; i < c->size; i++) {
        if (c->entries[i].offset == offset) {
            return table_addr(c, i);
        }
    }
    return nullptr;
}

bool zcow2_cache_table_held(Zcow2Cache* c, void* table) {
    return c->entries[zcow2_cache_get_table_idx(c, table)].ref > 0;
}

// Forgets a table without writing it, even if it is dirty.
void zcow2_cache_discard(Zcow2Cache* c, void* table) {
    const int i = zcow2_cache_get_table_idx(c, table);
    assert(c->entries[i].ref == 0);
    c->entries[i].offset = 0;
    c->entries[i].lru_stamp = 0;
    c->entries[i].dirty = false;
    zcow2_cache_table_release(c, i, 1);
}

void zcow2_cache_clean_idle(Zcow2Cache* c) {
    int i = 0;
    while (i < c->size) {
        int to_clean = 0;
        // Neighbouring idle slots are released as one run, so that a host page spanning several
        // small tables can be given back too.
        while (i + to_clean < c->size && can_clean_entry(c, i + to_clean)) {
            Zcow2CacheEntry& t = c->entries[i + to_clean];
            t.offset = 0;
            t.lru_stamp = 0;
            to_clean++;
        }
        if (to_clean > 0) {
            zcow2_cache_table_release(c, i, to_clean);
            i += to_clean;
        } else {
            i++;
        }
    }
    // Slots put back after this point survive the next pass. If the clock is 10 now, a table
    // stamped 11 stays then and becomes eligible one pass later.
    c->clean_mark = c->lru_clock;
}

}  // namespace zova
