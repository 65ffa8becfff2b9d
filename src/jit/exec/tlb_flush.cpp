// The soft TLB's tables: creating them, sizing them by their use, and flushing them.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "base/async/clock.h"
#include "base/util/bitfield.h"
#include "base/util/error_report.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/tlb_internal.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

constexpr size_t MIN_TABLE_SIZE = 64;
constexpr size_t INITIAL_TABLE_SIZE = 256;
constexpr size_t MAX_TABLE_SIZE = size_t{1} << 22;
// Translated code ANDs an address's rotation with the low 32 bits of the mask alone.
static_assert(((MAX_TABLE_SIZE - 1) << CPU_TLB_ENTRY_BITS) <= UINT32_MAX);

constexpr int64_t USE_WINDOW_NS = 100 * SCALE_MS;
constexpr size_t GROW_ABOVE_PERCENT = TLB_PARTED_USE_TENTHS * 10;
constexpr size_t SHRINK_BELOW_PERCENT = 30;
// A table that grew because its pages outpaced it gives back half of that size once a window passes in which they took
// fewer than this fraction of its slots from each other.
constexpr size_t QUIET_FRACTION = 256;

constexpr unsigned ADDRESS_BITS = 64;
/// A vCPU's outbox takes in pages up to this many target pages away from its run, and the gap with them: a guest
/// whose pages are larger than the target's flushes a range one of its pages at a time, and flushing the gap as well
/// costs less than an item of its own.
constexpr uint64_t OUTBOX_GAP_PAGES = 16;
/// A flush of this many pages or more empties the vCPU's jump cache at once, rather than looking for what it holds of
/// each page.
constexpr uint64_t WHOLE_JUMP_CACHE_PAGES = 4096;
/// How long a barrier waits for the others to leave guest code before it asks for an exclusive section. A vCPU in
/// guest code leaves at its next block once kicked, within microseconds; one that is waiting for the global lock in
/// the middle of an instruction, or at a barrier of its own, may take longer.
constexpr int64_t BARRIER_WAIT_NS = 50 * SCALE_US;

template <class F>
void for_each_mmu_idx(unsigned idxmap, F visit) {
    for (; idxmap; idxmap &= idxmap - 1) {
        visit(std::countr_zero(idxmap));
    }
}

void free_tables(CPUTLBDesc& desc, CPUTLBDescFast& fast) {
    delete[] fast.table[0];
    std::fill(std::begin(fast.table), std::end(fast.table), nullptr);
    std::free(std::exchange(desc.fulltlb, nullptr));
    desc.notes = nullptr;
    desc.victims = nullptr;
}

/// Settles for less than `size` when memory is short. The contents are left undefined.
void allocate_tables(CPUTLBDesc& desc, CPUTLBDescFast& fast, size_t size) {
    for (; size >= MIN_TABLE_SIZE; size /= 2) {
        free_tables(desc, fast);
        fast.mask = (size - 1) << CPU_TLB_ENTRY_BITS;
        CPUTLBAccessEntry* tables = new (std::nothrow) CPUTLBAccessEntry[size * TLB_ACCESS_KINDS];
        static_assert(sizeof(CPUTLBEntryFull) % alignof(CPUTLBNotes) == 0 &&
                      sizeof(CPUTLBNotes) % alignof(CPUTLBVictims) == 0);
        desc.fulltlb = static_cast<CPUTLBEntryFull*>(
            std::malloc(size * sizeof(CPUTLBEntryFull) + sizeof(CPUTLBNotes) + sizeof(CPUTLBVictims)));
        for (int kind = 0; kind < TLB_ACCESS_KINDS; kind++) {
            fast.table[kind] = tables ? tables + kind * size : nullptr;
        }
        if (tables && desc.fulltlb) {
            desc.notes = ::new (static_cast<void*>(desc.fulltlb + size)) CPUTLBNotes;
            desc.victims = ::new (static_cast<void*>(desc.notes + 1)) CPUTLBVictims;
            return;
        }
    }
    error_report_msg("%s: %s", __func__, strerror(errno));
    abort();
}

/// `size` is the table's, or the size that it is about to take.
void restart_window(CPUTLBDesc& desc, int64_t now, size_t used, size_t size) {
    desc.window_begin_ns = now;
    desc.window_max_entries = used;
    desc.window_evictions = 0;
    desc.victims_to_check = int64_t(size);
}

TlbUse use_of(const CPUTLBDesc& desc, const CPUTLBDescFast& fast, int64_t now) {
    return {tlb_size(fast), std::max(desc.window_max_entries, desc.n_used_entries), desc.window_evictions,
            now - desc.window_begin_ns, desc.outpaced_size};
}

void tlb_mmu_resize_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast, int64_t now) {
    const TlbUse use = use_of(desc, fast, now);
    const TlbSizing next = tlb_sizing(use);
    desc.window_max_entries = use.most_used;
    desc.outpaced_size = next.outpaced_size;
    if (next.size != use.size) {
        restart_window(desc, now, 0, next.size);
        allocate_tables(desc, fast, next.size);
    } else if (use.elapsed_ns > USE_WINDOW_NS) {
        restart_window(desc, now, desc.n_used_entries, use.size);
    }
}

void tlb_mmu_flush_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast) {
    desc.n_used_entries = 0;
    tlb_clear_large_pages(desc);
    desc.vindex = 0;
    std::fill(std::begin(desc.notes->held_pages), std::end(desc.notes->held_pages), 0);
    std::memset(fast.table[0], 0xff, tlb_size(fast) * TLB_ACCESS_KINDS * sizeof(CPUTLBAccessEntry));
    std::memset(desc.victims->vtable, 0xff, sizeof desc.victims->vtable);
}

void tlb_flush_tables_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast, int64_t now) {
    tlb_mmu_resize_locked(desc, fast, now);
    tlb_mmu_flush_locked(desc, fast);
}

/// The clock of the tables' use, read once and only where something needs it: most changes of address space don't.
class UseClock {
public:
    int64_t operator()() {
        if (!read_) {
            now_ = tlb_use_clock_ns();
            read_ = true;
        }
        return now_;
    }

private:
    int64_t now_ = 0;
    bool read_ = false;
};

/// The tables of the other address spaces are cleared when they are next used.
void tlb_flush_one_mmuidx_locked(CPUTLB* tlb, int mmu_idx, int64_t now) {
    tlb_flush_tables_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx], now);
    for (CPUTLBParked& parked : tlb->parked[mmu_idx]) {
        parked.valid = false;
    }
}

/// The parked tables of `asid`, or else the ones to recycle for it, emptied. Tables of `asid` that a flush dropped are
/// taken back before any other, for the size that the space's pages made them; of the others the least recently used
/// are recycled, those that no space holds first. No two valid tables of an index are of one space, so the tables that
/// the last change of space set aside, which a kernel that changes its space at each entry and return comes back to
/// next, are looked at first.
CPUTLBParked& tlb_parked_for_locked(CPUTLB* tlb, int mmu_idx, uint64_t asid, UseClock& clock) {
    auto& all = tlb->parked[mmu_idx];
    CPUTLBParked& last = all[tlb->last_parked[mmu_idx]];
    if (last.valid && last.asid == asid && tlb_has_tables(last.fast)) {
        tlb_rearm_parked_locked(tlb, last);
        return last;
    }
    CPUTLBParked* dropped = nullptr;
    for (CPUTLBParked& parked : all) {
        if (parked.asid != asid || !tlb_has_tables(parked.fast)) {
            continue;
        }
        if (parked.valid) {
            tlb_rearm_parked_locked(tlb, parked);
            return parked;
        }
        if (!dropped || parked.last_used > dropped->last_used) {
            dropped = &parked;
        }
    }
    CPUTLBParked* chosen = dropped;
    if (!chosen) {
        chosen = &all[0];
        for (CPUTLBParked& parked : all) {
            if (parked.valid != chosen->valid ? !parked.valid : parked.last_used < chosen->last_used) {
                chosen = &parked;
            }
        }
        // What another space's pages made of the table says nothing of this one's.
        chosen->desc.outpaced_size = 0;
    }
    if (!tlb_has_tables(chosen->fast)) {
        restart_window(chosen->desc, clock(), 0, INITIAL_TABLE_SIZE);
        allocate_tables(chosen->desc, chosen->fast, INITIAL_TABLE_SIZE);
        tlb_mmu_flush_locked(chosen->desc, chosen->fast);
    } else {
        tlb_flush_tables_locked(chosen->desc, chosen->fast, clock());
    }
    chosen->valid = false;
    return *chosen;
}

/// Tables are resized only when they are flushed. Those kept across a change of address space would never be, so a
/// table that has become too small for its space, by its use or by how fast its pages take each other's slots, is
/// flushed when the space is set aside, and grows.
void tlb_grow_if_full_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast, int64_t now) {
    if (tlb_outgrown_locked(desc, fast, now)) {
        tlb_flush_tables_locked(desc, fast, now);
    }
}

/// Whether the table's use could make it grow, without the clock: a table that its use has not taken past the share
/// at which it doubles grows only once its pages have taken as many slots from each other as it has (see tlb_sizing()).
bool may_have_outgrown(const CPUTLBDesc& desc, const CPUTLBDescFast& fast) {
    const size_t size = tlb_size(fast);
    // Past GROW_ABOVE_PERCENT by whole percents, as tlb_preferred_size() counts them, with no division.
    return std::max(desc.window_max_entries, desc.n_used_entries) * 100 >= (GROW_ABOVE_PERCENT + 1) * size ||
           desc.window_evictions >= size;
}

/// Exchanges bytes of two records in one pass, with no third copy of either: a change of address space exchanges the
/// records of each index that it switches.
template <size_t CHUNK>
void exchange_bytes(std::byte* ours, std::byte* theirs, size_t bytes) {
    using Chunk = std::array<std::byte, CHUNK>;
    for (size_t at = 0; at + CHUNK <= bytes; at += CHUNK) {
        Chunk held, taken;
        std::memcpy(&held, ours + at, sizeof held);
        std::memcpy(&taken, theirs + at, sizeof taken);
        std::memcpy(ours + at, &taken, sizeof taken);
        std::memcpy(theirs + at, &held, sizeof held);
    }
}

/// `bytes` from `offset` on, of two records.
template <class Record>
void exchange_parts(Record& a, Record& b, size_t offset, size_t bytes) {
    static_assert(std::is_trivially_copyable_v<Record>);
    auto* ours = reinterpret_cast<std::byte*>(&a) + offset;
    auto* theirs = reinterpret_cast<std::byte*>(&b) + offset;
    const size_t lines = bytes / 32 * 32;
    exchange_bytes<32>(ours, theirs, lines);
    exchange_bytes<8>(ours + lines, theirs + lines, bytes - lines);
}

/// Exchanges the records of two tables. Each reaches its victims, notes and full records through its own pointers, so
/// that those stay where they are.
void exchange_descs(CPUTLBDesc& a, CPUTLBDesc& b) {
    static_assert(sizeof(CPUTLBDesc) % 8 == 0);
    exchange_parts(a, b, 0, sizeof(CPUTLBDesc));
}

void tlb_switch_asid_locked(CPUTLB* tlb, int mmu_idx, uint64_t new_asid, UseClock& clock) {
    if (tlb->space == TLB_UNKNOWN_SPACE) {
        // Filled under an address space that nobody named: they serve no other, and none can be found again.
        tlb_flush_tables_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx], clock());
    } else if (may_have_outgrown(tlb->desc[mmu_idx], tlb->fast[mmu_idx])) {
        tlb_grow_if_full_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx], clock());
    }
    // No valid tables of the old space are parked: tables are set aside valid only here, under the space that the vCPU
    // leaves, and coming back to that space takes them back, unless a flush has dropped them. An index that is not
    // dirty has no valid tables set aside, and the change of space passes over it.
    CPUTLBParked& incoming = tlb_parked_for_locked(tlb, mmu_idx, new_asid, clock);
    exchange_descs(tlb->desc[mmu_idx], incoming.desc);
    std::swap(tlb->fast[mmu_idx], incoming.fast);
    incoming.asid = tlb->space;
    incoming.valid = tlb->space != TLB_UNKNOWN_SPACE;
    incoming.last_used = ++tlb->park_clock;
    incoming.rearmed = tlb->rearm_count;
    tlb->last_parked[mmu_idx] = uint8_t(&incoming - tlb->parked[mmu_idx]);
    // Flushes and dirty tracking pass over clean indexes, and the entries set aside must not be passed over.
    tlb->common.dirty |= 1 << mmu_idx;
}

void count(std::atomic<size_t>& counter, size_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void tlb_flush_by_mmuidx_work(CPU* cpu, MMUIdxMap asked) {
    CPUTLB* tlb = cpu_tlb(cpu);
    const MMUIdxMap to_clean = asked & tlb->common.dirty;
    if (to_clean) {
        const int64_t now = tlb_use_clock_ns();
        LockGuard locked(tlb->common.lock);
        tlb->common.dirty &= ~to_clean;
        for_each_mmu_idx(to_clean, [&](int mmu_idx) { tlb_flush_one_mmuidx_locked(tlb, mmu_idx, now); });
    }
    jump_cache_clear(cpu);
    if (tlb->spaced && (asked & tlb->spaced) == tlb->spaced) {
        // Nothing is set aside any more. The registers that name the space may have changed behind the TLB's back, as
        // they do at a reset or a load, so the space that is filled from now on is not taken to be the last one named.
        tlb->space = TLB_UNKNOWN_SPACE;
        jump_cache_set_space(cpu, TLB_UNKNOWN_SPACE);
    }
    if (asked == ALL_MMU_INDEXES) {
        cpu->engine->views.clear();
        cpu->engine->fetched_large_pages = no_large_regions();
    }

    if (to_clean == ALL_MMU_INDEXES) {
        count(tlb->common.full_flush_count, 1);
    } else {
        count(tlb->common.part_flush_count, std::popcount(to_clean));
        count(tlb->common.elided_flush_count, std::popcount<MMUIdxMap>(asked & ~to_clean));
    }
}

struct PageRange : TlbPageRange {
    uint64_t mask() const { return bit_mask(0, bits); }
    uint64_t end() const { return first + pages * TARGET_PAGE_SIZE; }
};

/// Whether the region holds an address whose bits that the range compares are those of one of its pages.
bool region_meets(const TlbLargeRegion& region, const PageRange& range) {
    return tlb_region_meets(region, range.first, range.pages, range.mask());
}

bool overlaps_large_page(const CPUTLBDesc& desc, const PageRange& range) {
    return std::any_of(std::begin(desc.notes->large_pages), std::end(desc.notes->large_pages),
                       [&range](const TlbLargeRegion& region) { return region_meets(region, range); });
}

void flush_page_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast, uint64_t page, uint64_t mask) {
    const size_t index = tlb_index(fast, page);
    if (tlb_entry_hits_page(tlb_entry_at(fast, index), page, mask)) {
        tlb_set_entry_at(fast, index, EMPTY_TLB_ENTRY);
        desc.n_used_entries--;
    }
    for (CPUTLBEntry& victim : desc.victims->vtable) {
        if (tlb_entry_hits_page(victim, page, mask)) {
            victim = EMPTY_TLB_ENTRY;
        }
    }
}

/// Whether a slot filled from a large page of 2^`lg_page_size` bytes that holds `page` holds any page of the range.
bool large_page_meets(uint64_t page, unsigned lg_page_size, const PageRange& range) {
    if (lg_page_size <= unsigned(TARGET_PAGE_BITS)) {
        return false;  // its own page, which the range's pages were compared with
    }
    const uint64_t large_mask = lg_page_size >= ADDRESS_BITS ? 0 : ~uint64_t{0} << lg_page_size;
    const uint64_t start = page & large_mask;
    const uint64_t mask = range.mask();
    return ((range.first - start) & mask) <= ~large_mask ||
           ((start - range.first) & mask) >> TARGET_PAGE_BITS < range.pages;
}

/// The page of a slot that is not empty.
uint64_t entry_page(const CPUTLBEntry& entry) {
    const uint64_t comparator = entry.addr_read != TLB_NO_ACCESS    ? entry.addr_read
                                : entry.addr_write != TLB_NO_ACCESS ? entry.addr_write
                                                                    : entry.addr_code;
    return comparator & TARGET_PAGE_MASK;
}

/// Empties the slots, and the victims, that were filled from a large page which holds a page of the range. Every slot
/// is one small page, so these are found by going through the table. The regions of large pages are made again from
/// those that are left, so that the flushes after this one pass over the table only where it still has to. Returns
/// whether one of the slots emptied could fetch code: blocks may then have been found in other pages of its large
/// page than the range's, through the translation that is gone.
bool flush_large_pages_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast, const PageRange& range) {
    tlb_clear_large_pages(desc);
    bool emptied_code = false;
    const auto keeps = [&desc, &range, &emptied_code](CPUTLBEntry& entry, const CPUTLBEntryFull& full) {
        if ((entry.addr_read & entry.addr_write & entry.addr_code) == TLB_NO_ACCESS) {
            return true;
        }
        const uint64_t page = entry_page(entry);
        if (large_page_meets(page, full.lg_page_size, range)) {
            emptied_code |= entry.addr_code != TLB_NO_ACCESS;
            entry = EMPTY_TLB_ENTRY;
            return false;
        }
        if (full.lg_page_size > unsigned(TARGET_PAGE_BITS)) {
            tlb_add_large_page(desc, page, full.lg_page_size);
        }
        return true;
    };
    for (size_t i = 0, size = tlb_size(fast); i < size; i++) {
        CPUTLBEntry entry = tlb_entry_at(fast, i);
        if (!keeps(entry, desc.fulltlb[i])) {
            tlb_set_entry_at(fast, i, entry);
            desc.n_used_entries--;
        }
    }
    for (int i = 0; i < CPU_VTLB_SIZE; i++) {
        keeps(desc.victims->vtable[i], desc.victims->vfulltlb[i]);
    }
    return emptied_code;
}

/// What flushing a range from one table came to.
enum class RangeFlush {
    Done,           ///< The range's pages are gone, and no large page that could fetch code went with them.
    LargeCodePage,  ///< As Done, and a large page that could fetch code held a page of the range.
    Whole,          ///< Nothing was done: the table is to be flushed whole.
};

RangeFlush flush_range_locked(CPUTLBDesc& desc, CPUTLBDescFast& fast, const PageRange& range) {
    // With fewer significant bits than select a slot, one page could be in any of several.
    const bool ambiguous = range.mask() >> TARGET_PAGE_BITS < tlb_size(fast) - 1;
    const bool cheaper_whole = range.pages * CPU_VTLB_SIZE > tlb_size(fast);
    if (ambiguous || cheaper_whole) {
        return RangeFlush::Whole;
    }
    // The held pages' bits are of page numbers that every mask keeps whole.
    const bool by_held_pages = range.bits >= TARGET_PAGE_BITS + std::countr_zero(unsigned(TLB_HELD_PAGE_BITS));
    for (uint64_t i = 0; i < range.pages; i++) {
        const uint64_t page = range.first + i * TARGET_PAGE_SIZE;
        if (!by_held_pages || tlb_may_hold_page(desc, page)) {
            flush_page_locked(desc, fast, page, range.mask());
        }
    }
    // A page of the range in a large page takes the whole large page with it, of which the table may hold other pages.
    // That costs a pass over the table, far less than filling a large table again.
    if (overlaps_large_page(desc, range) && flush_large_pages_locked(desc, fast, range)) {
        return RangeFlush::LargeCodePage;
    }
    return RangeFlush::Done;
}

/// Returns whether the range lay in a large page that could fetch code, so that blocks may have been found in more of
/// it than the range itself. The regions that cover a table's large pages are only a bound: they grow to take in every
/// large page that the table meets, and what lies between, so only a slot that the flush empties tells. A table
/// flushed whole is taken to have held one wherever its regions meet the range, as nothing is left to tell.
bool flush_range(CPUTLB* tlb, const PageRange& range) {
    bool in_large_page = false;
    const auto flush = [&range, &in_large_page](CPUTLBDesc& desc, CPUTLBDescFast& fast) {
        const bool in_region = overlaps_large_page(desc, range);
        const RangeFlush done = flush_range_locked(desc, fast, range);
        in_large_page |= done == RangeFlush::LargeCodePage || (done == RangeFlush::Whole && in_region);
        return done != RangeFlush::Whole;
    };
    LockGuard locked(tlb->common.lock);
    for_each_mmu_idx(range.idxmap & tlb->common.dirty, [&](int mmu_idx) {
        if (!flush(tlb->desc[mmu_idx], tlb->fast[mmu_idx])) {
            tlb_flush_tables_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx], tlb_use_clock_ns());
        }
        // The range is gone from every address space.
        for (CPUTLBParked& parked : tlb->parked[mmu_idx]) {
            if (parked.valid) {
                parked.valid = flush(parked.desc, parked.fast);
            }
        }
    });
    return in_large_page;
}

/// Whether the range meets a large page that the vCPU may have found blocks through since its TLB was last flushed
/// whole, whether its tables still hold a slot of it or not.
bool meets_fetched_large_page(const CPU* cpu, const PageRange& range) {
    return std::ranges::any_of(cpu->engine->fetched_large_pages,
                               [&range](const TlbLargeRegion& region) { return region_meets(region, range); });
}

void tlb_flush_range_by_mmuidx_work(CPU* cpu, const PageRange& range) {
    const bool in_large_page = flush_range(cpu_tlb(cpu), range);
    if (in_large_page || range.pages >= WHOLE_JUMP_CACHE_PAGES || meets_fetched_large_page(cpu, range)) {
        jump_cache_clear(cpu);
        return;
    }
    jump_cache_flush_pages(cpu, range.first, range.pages, range.mask());
}

void tlb_switch_asid_work(CPU* cpu, MMUIdxMap idxmap, uint64_t new_asid) {
    CPUTLB* tlb = cpu_tlb(cpu);
    if (tlb->space == new_asid && tlb->spaced == idxmap) {
        return;
    }
    {
        UseClock clock;
        LockGuard locked(tlb->common.lock);
        if (tlb->spaced != idxmap) {
            // Tables that were kept by space under another set of indexes: nothing of them can be trusted.
            for_each_mmu_idx(tlb->spaced | idxmap,
                             [&](int mmu_idx) { tlb_flush_one_mmuidx_locked(tlb, mmu_idx, clock()); });
            tlb->space = TLB_UNKNOWN_SPACE;
        }
        // An index that is not dirty holds nothing, in its tables or in those set aside, for any space: its empty
        // tables serve the new one as they stand.
        for_each_mmu_idx(idxmap & tlb->common.dirty,
                         [&](int mmu_idx) { tlb_switch_asid_locked(tlb, mmu_idx, new_asid, clock); });
        tlb->space = new_asid;
    }
    if (std::exchange(tlb->spaced, idxmap) != idxmap) {
        jump_cache_clear(cpu);
    }
    jump_cache_set_space(cpu, new_asid);
}

void tlb_flush_asid_work(CPU* cpu, MMUIdxMap idxmap, uint64_t asid) {
    CPUTLB* tlb = cpu_tlb(cpu);
    if (idxmap != tlb->spaced || tlb->space == TLB_UNKNOWN_SPACE) {
        tlb_flush_by_mmuidx_work(cpu, idxmap);
        return;
    }
    {
        const int64_t now = tlb_use_clock_ns();
        LockGuard locked(tlb->common.lock);
        for_each_mmu_idx(idxmap, [&](int mmu_idx) {
            if (tlb->space == asid) {
                tlb_flush_tables_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx], now);
            }
            for (CPUTLBParked& parked : tlb->parked[mmu_idx]) {
                if (parked.valid && parked.asid == asid) {
                    parked.valid = false;
                }
            }
        });
    }
    jump_cache_clear_space(cpu, asid);
    count(tlb->common.part_flush_count, std::popcount(idxmap));
}

/// Returns true when the flush had to be left to the vCPU's own thread.
template <class Flush>
bool run_or_queue(CPU* cpu, Flush flush) {
    if (!cpu->thread_created || zova_cpu_is_self(cpu)) {
        flush(cpu);
        return false;
    }
    async_run_in_loop(cpu, flush);
    return true;
}

/// Whether one range that covers both takes in no more than `gap` bytes besides the two: they overlap, touch or lie
/// that close, with the same indexes and bits, and neither wraps round the address space.
bool near(const PageRange& held, const PageRange& next, uint64_t gap) {
    if (held.idxmap != next.idxmap || held.bits != next.bits || held.end() <= held.first || next.end() <= next.first) {
        return false;
    }
    if (next.first > held.end()) {
        return next.first - held.end() <= gap;
    }
    return held.first <= next.end() || held.first - next.end() <= gap;
}

/// Whether one range that covers both is the two and nothing more.
bool joinable(const PageRange& held, const PageRange& next) { return near(held, next, 0); }

/// Makes `held` the one range that covers it and `next`.
void join(TlbPageRange& held, const PageRange& next) {
    const PageRange both{held};
    const uint64_t first = std::min(both.first, next.first);
    held.pages = (std::max(both.end(), next.end()) - first) >> TARGET_PAGE_BITS;
    held.first = first;
}

void flush_inbox(CPU* cpu) {
    CPUTLB* tlb = cpu_tlb(cpu);
    PageRange range;
    {
        LockGuard locked(tlb->common.lock);
        range = {std::exchange(tlb->inbox, {})};
    }
    tlb_flush_range_by_mmuidx_work(cpu, range);
}

/// As run_or_queue(), for another vCPU's share of a range flush, which joins the inbox when it can.
bool run_or_queue_range(CPU* cpu, const PageRange& range) {
    if (!cpu->thread_created || zova_cpu_is_self(cpu)) {
        tlb_flush_range_by_mmuidx_work(cpu, range);
        return false;
    }
    CPUTLB* tlb = cpu_tlb(cpu);
    bool opened = false;
    {
        LockGuard locked(tlb->common.lock);
        const PageRange held{tlb->inbox};
        if (!held.pages) {
            tlb->inbox = range;
            opened = true;
        } else if (joinable(held, range)) {
            join(tlb->inbox, range);
            return true;  // the item that flushes the inbox is queued already
        }
    }
    if (opened) {
        async_run_in_loop(cpu, [](CPU* target) { flush_inbox(target); });
    } else {
        async_run_in_loop(cpu, [range](CPU* target) { tlb_flush_range_by_mmuidx_work(target, range); });
    }
    return true;
}

/// Whether a share of a flush has to be queued on some vCPU other than `source`, rather than done at once.
bool others_queue(const CPU* source) {
    for (const CPU* cpu : all_cpus()) {
        if (cpu != source && cpu->thread_created && !zova_cpu_is_self(cpu)) {
            return true;
        }
    }
    return false;
}

/// Gives the other vCPUs the pages that the caller's broadcasts left in its outbox.
void send_outbox(CPU* source) {
    CPUTLB* tlb = cpu_tlb(source);
    const PageRange range{std::exchange(tlb->outbox, {})};
    if (!range.pages) {
        return;
    }
    bool queued = false;
    for (CPU* cpu : all_cpus()) {
        queued |= cpu != source && run_or_queue_range(cpu, range);
    }
    if (queued) {
        tlb->broadcast_unsynced = true;
    }
}

/// `reach_other(cpu)` does another vCPU's share, and returns true when it left that to the vCPU's thread.
template <class Flush, class ReachOther>
void flush_in_scope(CPU* source, FlushScope scope, Flush flush, ReachOther reach_other) {
    bool queued = false;
    if (scope != FlushScope::Local) {
        for (CPU* cpu : all_cpus()) {
            queued |= cpu != source && reach_other(cpu);
        }
    }
    if (queued && scope == FlushScope::AllCpus) {
        // The others' shares are waited for at the caller's next barrier, once for a whole run of flushes.
        cpu_tlb(source)->broadcast_unsynced = true;
    }
    run_or_queue(source, flush);
}

template <class Flush>
void flush_in_scope(CPU* source, FlushScope scope, Flush flush) {
    flush_in_scope(source, scope, flush, [&flush](CPU* cpu) { return run_or_queue(cpu, flush); });
}

}  // namespace

size_t tlb_preferred_size(size_t size, size_t most_used, bool window_expired) {
    const auto percent_of = [most_used](size_t slots) { return most_used * 100 / slots; };
    if (percent_of(size) > GROW_ABOVE_PERCENT) {
        return std::min(size * 2, MAX_TABLE_SIZE);
    }
    if (percent_of(size) < SHRINK_BELOW_PERCENT && window_expired) {
        const size_t fitting = std::bit_ceil(most_used);
        return std::max(percent_of(fitting) > GROW_ABOVE_PERCENT ? fitting * 2 : fitting, MIN_TABLE_SIZE);
    }
    return size;
}

bool tlb_use_passes_growth(size_t before, size_t after, size_t size) {
    const auto above = [size](size_t used) { return used * 100 / size > GROW_ABOVE_PERCENT; };
    return above(after) && !above(before);
}

bool tlb_outgrown_locked(const CPUTLBDesc& desc, const CPUTLBDescFast& fast, int64_t now) {
    return tlb_sizing(use_of(desc, fast, now)).size > tlb_size(fast);
}

TlbSizing tlb_sizing(const TlbUse& use) {
    // Slots taken per window's time, since the window began.
    const uint64_t rate =
        uint64_t(use.evictions) * uint64_t(USE_WINDOW_NS) / uint64_t(std::max<int64_t>(use.elapsed_ns, 1));
    const auto rate_at_least = [rate](size_t slots) { return rate >= slots; };
    const bool expired = use.elapsed_ns > USE_WINDOW_NS;
    const bool outpaced = use.evictions >= use.size && rate_at_least(use.size);
    size_t floor = use.outpaced_size;
    if (outpaced) {
        floor = std::max(floor, std::min(use.size * 2, OUTPACED_TABLE_LIMIT));
    } else if (expired && !rate_at_least(std::max<size_t>(use.size / QUIET_FRACTION, 1))) {
        floor = floor / 2 >= MIN_TABLE_SIZE ? floor / 2 : 0;
    }
    const size_t by_use = tlb_preferred_size(use.size, use.most_used, expired);
    // A table grows to its floor at once, and shrinks towards its use no further than the floor.
    return {std::max(by_use, outpaced ? floor : std::min(floor, use.size)), floor};
}

void tlb_init(CPU* cpu) {
    CPUTLB* tlb = cpu_tlb(cpu);
    tlb->common.dirty = 0;
    tlb->spaced = 0;
    tlb->space = TLB_UNKNOWN_SPACE;
    jump_cache_set_space(cpu, TLB_UNKNOWN_SPACE);
    tlb->park_clock = 0;
    std::fill(std::begin(tlb->last_parked), std::end(tlb->last_parked), 0);
    tlb->broadcast_unsynced = false;
    tlb->growth_queued = false;
    tlb->growth_due = false;
    tlb->inbox = {};
    tlb->outbox = {};
    tlb->rearm_count = 0;
    cpu->engine->fetched_large_pages = no_large_regions();
    for_each_mmu_idx(ALL_MMU_INDEXES, [tlb, now = tlb_use_clock_ns()](int mmu_idx) {
        restart_window(tlb->desc[mmu_idx], now, 0, INITIAL_TABLE_SIZE);
        tlb->desc[mmu_idx].outpaced_size = 0;
        allocate_tables(tlb->desc[mmu_idx], tlb->fast[mmu_idx], INITIAL_TABLE_SIZE);
        tlb_mmu_flush_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx]);
        for (CPUTLBParked& parked : tlb->parked[mmu_idx]) {
            parked = {};
        }
    });
}

void tlb_destroy(CPU* cpu) {
    CPUTLB* tlb = cpu_tlb(cpu);
    LockGuard locked(tlb->common.lock);
    tlb->common.dirty = 0;
    for_each_mmu_idx(ALL_MMU_INDEXES, [tlb](int mmu_idx) {
        free_tables(tlb->desc[mmu_idx], tlb->fast[mmu_idx]);
        for (CPUTLBParked& parked : tlb->parked[mmu_idx]) {
            free_tables(parked.desc, parked.fast);
            parked.valid = false;
        }
    });
}

void tlb_switch_asid(CPU* cpu, MMUIdxMap idxmap, uint64_t asid) {
    if (cpu->engine) {
        run_or_queue(cpu, [=](CPU* target) { tlb_switch_asid_work(target, idxmap, asid); });
    }
}

void tlb_flush_asid_by_mmuidx(CPU* cpu, MMUIdxMap idxmap, uint64_t asid, FlushScope scope) {
    if (cpu->engine) {
        flush_in_scope(cpu, scope, [idxmap, asid](CPU* target) { tlb_flush_asid_work(target, idxmap, asid); });
    }
}

void tlb_flush_by_mmuidx(CPU* cpu, MMUIdxMap idxmap, FlushScope scope) {
    if (cpu->engine) {
        flush_in_scope(cpu, scope, [idxmap](CPU* target) { tlb_flush_by_mmuidx_work(target, idxmap); });
    }
}

void tlb_grow_full_tables(CPU* cpu) {
    if (!cpu->engine || (cpu->thread_created && !zova_cpu_is_self(cpu))) {
        return;
    }
    CPUTLB* tlb = cpu_tlb(cpu);
    const int64_t now = tlb_use_clock_ns();
    LockGuard locked(tlb->common.lock);
    for_each_mmu_idx(tlb->common.dirty,
                     [&](int mmu_idx) { tlb_grow_if_full_locked(tlb->desc[mmu_idx], tlb->fast[mmu_idx], now); });
}

void tlb_grow_when_due(CPU* cpu) {
    if (std::exchange(cpu_tlb(cpu)->growth_due, false)) [[unlikely]] {
        tlb_grow_full_tables(cpu);
    }
}

void tlb_queue_growth(CPU* cpu) {
    CPUTLB* tlb = cpu_tlb(cpu);
    if (std::exchange(tlb->growth_queued, true)) {
        return;
    }
    async_run_on_cpu(cpu, [](CPU* target) {
        cpu_tlb(target)->growth_queued = false;
        tlb_grow_full_tables(target);
    });
}

void tlb_flush_range_by_mmuidx(CPU* cpu, uint64_t addr, uint64_t len, MMUIdxMap idxmap, unsigned bits,
                               FlushScope scope) {
    if (bits < unsigned(TARGET_PAGE_BITS)) {
        tlb_flush_by_mmuidx(cpu, idxmap, scope);
    } else if (cpu->engine) {
        const uint64_t pages = len <= TARGET_PAGE_SIZE ? 1 : ((len - 1) >> TARGET_PAGE_BITS) + 1;
        const PageRange range{{addr & TARGET_PAGE_MASK, pages, idxmap, uint16_t(std::min(bits, ADDRESS_BITS))}};
        if (scope == FlushScope::AllCpus && (!cpu->thread_created || zova_cpu_is_self(cpu)) && others_queue(cpu)) {
            // The others' shares need only be done by the caller's next barrier: they wait in its outbox until then.
            CPUTLB* tlb = cpu_tlb(cpu);
            if (tlb->outbox.pages && near(PageRange{tlb->outbox}, range, OUTBOX_GAP_PAGES * TARGET_PAGE_SIZE)) {
                join(tlb->outbox, range);
            } else {
                send_outbox(cpu);
                tlb->outbox = range;
            }
            // The barrier has the outbox to send, and then the others' shares to wait for.
            tlb->broadcast_unsynced = true;
            tlb_flush_range_by_mmuidx_work(cpu, range);
            return;
        }
        flush_in_scope(
            cpu, scope, [range](CPU* target) { tlb_flush_range_by_mmuidx_work(target, range); },
            [&range](CPU* other) { return run_or_queue_range(other, range); });
    }
}

void tlb_flush_page_bits_by_mmuidx(CPU* cpu, uint64_t addr, MMUIdxMap idxmap, unsigned bits, FlushScope scope) {
    tlb_flush_range_by_mmuidx(cpu, addr, TARGET_PAGE_SIZE, idxmap, bits, scope);
}

void tlb_flush_page_by_mmuidx(CPU* cpu, uint64_t addr, MMUIdxMap idxmap, FlushScope scope) {
    tlb_flush_page_bits_by_mmuidx(cpu, addr, idxmap, ADDRESS_BITS, scope);
}

void tlb_broadcast_send(CPU* cpu) {
    if (cpu->engine) {
        send_outbox(cpu);
    }
}

void tlb_broadcast_barrier(CPU* cpu) {
    if (!cpu->engine) {
        return;
    }
    send_outbox(cpu);
    if (!std::exchange(cpu_tlb(cpu)->broadcast_unsynced, false)) {
        return;
    }
    // Once the others are out of guest code, they cannot go back before they have done their share. They leave at
    // their next block, at once most often: an exclusive section, which stops every vCPU until it ends, is left for
    // those that do not leave within the wait.
    if (cpu_wait_others_left(cpu, BARRIER_WAIT_NS)) {
        return;
    }
    async_safe_run_on_cpu(cpu, [](CPU*) {});
}

TlbFlushCounts tlb_flush_counts() {
    TlbFlushCounts counts;
    for (CPU* cpu : all_cpus()) {
        const CPUTLBCommon& common = cpu_tlb(cpu)->common;
        counts.full += common.full_flush_count;
        counts.part += common.part_flush_count;
        counts.elided += common.elided_flush_count;
    }
    return counts;
}

}  // namespace zova
