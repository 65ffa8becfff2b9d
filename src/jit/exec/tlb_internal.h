// What the parts of the soft TLB share: finding a slot, refilling it, and dirty tracking.

#pragma once

#include <algorithm>
#include <atomic>
#include <span>

#include "base/async/clock.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/tlb.h"
#include "machine/memory/target_page.h"

namespace zova {

/// The clock that a table's use is measured on, over its window: the host's monotonic one. A test of the sizing puts
/// one of its own here, which moves only when the test moves it, so that a host too busy to run the test at its pace
/// does not stretch the window and change what the sizing sees.
inline int64_t (*tlb_use_clock_ns)() = host_monotonic_ns;

inline constexpr CPUTLBEntry EMPTY_TLB_ENTRY{TLB_NO_ACCESS, TLB_NO_ACCESS, TLB_NO_ACCESS, ~uintptr_t{0}};

inline size_t tlb_size(const CPUTLBDescFast& fast) { return (fast.mask >> CPU_TLB_ENTRY_BITS) + 1; }

/// Whether the tables have been allocated.
inline bool tlb_has_tables(const CPUTLBDescFast& fast) { return fast.table[0] != nullptr; }

/// The table of one kind of access.
inline std::span<CPUTLBAccessEntry> tlb_table(const CPUTLBDescFast& fast, MMUAccessType access_type) {
    return {fast.table[access_type], tlb_size(fast)};
}

inline size_t tlb_index(const CPUTLBDescFast& fast, uint64_t addr) {
    return (addr >> TARGET_PAGE_BITS) & (fast.mask >> CPU_TLB_ENTRY_BITS);
}

inline uint64_t tlb_comparator(CPUTLBEntry& entry, MMUAccessType access_type) {
    if (access_type == MMU_DATA_STORE) {
        return std::atomic_ref(entry.addr_write).load(std::memory_order_relaxed);
    }
    return access_type == MMU_DATA_LOAD ? entry.addr_read : entry.addr_code;
}

/// The comparator of slot `index` for one kind of access.
inline uint64_t tlb_comparator(const CPUTLBDescFast& fast, size_t index, MMUAccessType access_type) {
    uint64_t& comparator = fast.table[access_type][index].comparator;
    if (access_type == MMU_DATA_STORE) {
        return std::atomic_ref(comparator).load(std::memory_order_relaxed);
    }
    return comparator;
}

/// Slot `index` of every kind's table, as one entry.
inline CPUTLBEntry tlb_entry_at(const CPUTLBDescFast& fast, size_t index) {
    return {tlb_comparator(fast, index, MMU_DATA_LOAD), tlb_comparator(fast, index, MMU_DATA_STORE),
            tlb_comparator(fast, index, MMU_INST_FETCH), fast.table[MMU_DATA_LOAD][index].addend};
}

/// Writes slot `index` of every kind's table. Under the lock.
inline void tlb_set_entry_at(const CPUTLBDescFast& fast, size_t index, const CPUTLBEntry& entry) {
    fast.table[MMU_DATA_LOAD][index] = {entry.addr_read, entry.addend};
    fast.table[MMU_INST_FETCH][index] = {entry.addr_code, entry.addend};
    CPUTLBAccessEntry& write = fast.table[MMU_DATA_STORE][index];
    write.addend = entry.addend;
    std::atomic_ref(write.comparator).store(entry.addr_write, std::memory_order_relaxed);
}

inline bool tlb_hit(uint64_t comparator, uint64_t addr) {
    return (addr & TARGET_PAGE_MASK) == (comparator & (TARGET_PAGE_MASK | TLB_INVALID_MASK));
}

/// Whether the entry maps `page` for any kind of access, comparing only the address bits in `mask`. Under the lock.
inline bool tlb_entry_hits_page(const CPUTLBEntry& entry, uint64_t page, uint64_t mask = ~uint64_t{0}) {
    page &= mask;
    mask &= TARGET_PAGE_MASK | TLB_INVALID_MASK;
    return page == (entry.addr_read & mask) || page == (entry.addr_write & mask) || page == (entry.addr_code & mask);
}

/// Whether a victim of `page` taken back from the slot of `other`, in a table of `size` slots of which `used` are in
/// use, is a sign that the table should grow: a larger table, no larger than OUTPACED_TABLE_LIMIT, would give the two
/// slots of their own, and the table is not yet full enough to grow by its use (TLB_PARTED_USE_TENTHS). Two hot pages
/// that take turns in a slot of a table half full or more would otherwise do so until the table fills, which its
/// pages may never do. Beyond that, pages meet in slots by their numbers, not by their layout, and the fills that lose
/// victims tell how fast they outpace it.
inline bool tlb_pages_part(uint64_t page, uint64_t other, size_t size, size_t used) {
    return ((page ^ other) >> TARGET_PAGE_BITS & (OUTPACED_TABLE_LIMIT - 1)) >= size &&
           used * 10 < size * TLB_PARTED_USE_TENTHS;
}

inline uint64_t tlb_held_page_number(uint64_t page) { return (page >> TARGET_PAGE_BITS) % TLB_HELD_PAGE_BITS; }

/// Whether the table may hold the page: only a page that it was filled with can be in a slot or among the victims.
inline bool tlb_may_hold_page(const CPUTLBDesc& desc, uint64_t page) {
    const uint64_t number = tlb_held_page_number(page);
    return desc.notes->held_pages[number / 64] >> (number % 64) & 1;
}

inline void tlb_note_held_page(CPUTLBDesc& desc, uint64_t page) {
    const uint64_t number = tlb_held_page_number(page);
    desc.notes->held_pages[number / 64] |= uint64_t{1} << (number % 64);
}

inline constexpr TlbLargeRegion EMPTY_LARGE_REGION{~uint64_t{0}, 0};

inline bool tlb_region_is_empty(const TlbLargeRegion& region) { return region.first > region.last; }

inline void tlb_clear_large_pages(CPUTLBDesc& desc) {
    for (TlbLargeRegion& region : desc.notes->large_pages) {
        region = EMPTY_LARGE_REGION;
    }
}

/// Makes a few regions cover the large page of 2^`lg_size` bytes that holds `addr` as well: it joins the region that
/// it lies in or next to, else takes an unused one, else the region that it is nearest to grows to take it in.
inline void tlb_add_large_region(std::span<TlbLargeRegion> regions, uint64_t addr, unsigned lg_size) {
    const uint64_t size_mask = lg_size >= 64 ? ~uint64_t{0} : (uint64_t{1} << lg_size) - 1;
    const uint64_t first = addr & ~size_mask, last = first | size_mask;
    TlbLargeRegion* unused = nullptr;
    TlbLargeRegion* nearest = nullptr;
    uint64_t nearest_gap = ~uint64_t{0};
    for (TlbLargeRegion& region : regions) {
        if (tlb_region_is_empty(region)) {
            unused = unused ? unused : &region;
            continue;
        }
        // The addresses between the two that the region would take in besides them; 0 when they overlap or touch.
        const uint64_t gap = first > region.last   ? first - region.last - 1
                             : region.first > last ? region.first - last - 1
                                                   : 0;
        if (gap == 0) {
            nearest = &region;
            nearest_gap = 0;
            break;
        }
        if (gap < nearest_gap) {
            nearest = &region;
            nearest_gap = gap;
        }
    }
    if (nearest_gap != 0 && unused) {
        *unused = {first, last};
        return;
    }
    nearest->first = std::min(nearest->first, first);
    nearest->last = std::max(nearest->last, last);
}

/// Slots are one small page each, so flushing a large page means flushing every slot that it filled. A few regions
/// per index, which cover every large page of the table between them, tell which flushes that concerns.
inline void tlb_add_large_page(CPUTLBDesc& desc, uint64_t addr, unsigned lg_size) {
    tlb_add_large_region(desc.notes->large_pages, addr, lg_size);
}

/// Whether the region holds an address whose bits that `mask` keeps are those of one of the `pages` pages from
/// `first`.
inline bool tlb_region_meets(const TlbLargeRegion& region, uint64_t first, uint64_t pages, uint64_t mask) {
    if (tlb_region_is_empty(region)) {
        return false;
    }
    const uint64_t into_region = (first - region.first) & mask;
    const uint64_t into_range = (region.first - first) & mask;
    return into_region <= region.last - region.first || into_range >> TARGET_PAGE_BITS < pages;
}

/// The slot of an address, in the tables of every kind of access. Good until the next fill or flush.
struct TlbSlot {
    const CPUTLBDescFast* fast;
    size_t index;
    CPUTLBEntryFull* full;
    int flags = 0;  ///< Of the comparator that was asked for.

    uint64_t comparator(MMUAccessType access_type) const { return tlb_comparator(*fast, index, access_type); }
    CPUTLBEntry entry() const { return tlb_entry_at(*fast, index); }
    /// Under the lock.
    void set(const CPUTLBEntry& entry) const { tlb_set_entry_at(*fast, index, entry); }
    void* host(uint64_t addr) const { return reinterpret_cast<void*>(addr + fast->table[MMU_DATA_LOAD][index].addend); }
};

inline TlbSlot tlb_slot(ARMCPUState* env, int mmu_idx, uint64_t addr) {
    CPUTLB* tlb = env_tlb(env);
    const size_t index = tlb_index(tlb->fast[mmu_idx], addr);
    return {&tlb->fast[mmu_idx], index, &tlb->desc[mmu_idx].fulltlb[index]};
}

/// Brings the page of `addr` into its slot, from the victims or through the CPU's fill hook. Raises the guest's fault,
/// or with `nonfault` returns false.
bool tlb_refill(ARMCPUState* env, uint64_t addr, int size, MMUAccessType access_type, int mmu_idx, bool nonfault,
                uintptr_t retaddr);

/// The slot that serves an access. Its flags are TLB_INVALID_MASK only when a `nonfault` lookup failed.
[[gnu::always_inline]] inline TlbSlot tlb_lookup(ARMCPUState* env, uint64_t addr, int size, MMUAccessType access_type,
                                                 int mmu_idx, uintptr_t retaddr, bool nonfault = false) {
    TlbSlot slot = tlb_slot(env, mmu_idx, addr);
    if (!tlb_hit(slot.comparator(access_type), addr)) {
        if (!tlb_refill(env, addr, size, access_type, mmu_idx, nonfault, retaddr)) {
            return {nullptr, 0, nullptr, TLB_INVALID_MASK};
        }
        slot = tlb_slot(env, mmu_idx, addr);  // The table may have moved.
    }
    slot.flags = slot.comparator(access_type) & TLB_FLAGS_MASK & ~TLB_INVALID_MASK;
    return slot;
}

void tlb_init(CPU* cpu);
void tlb_destroy(CPU* cpu);

/// The size that a table of `size` slots should have, given the most slots that were in use during the window.
size_t tlb_preferred_size(size_t size, size_t most_used, bool window_expired);

/// What a table's pages did with it since its window began.
struct TlbUse {
    size_t size;           ///< Slots.
    size_t most_used;      ///< The most slots in use at once.
    size_t evictions;      ///< Fills that took a slot from another page.
    int64_t elapsed_ns;    ///< Since the window began.
    size_t outpaced_size;  ///< The size that the table grew to because its pages outpaced it, or 0.
};

struct TlbSizing {
    size_t size;
    size_t outpaced_size;
};

/// The size that a table should have, and the size below which it is not to shrink. Besides its use, a table whose
/// pages took at least its size of slots from each other, at a rate of at least its size in each window's time, is
/// outpaced: it doubles, up to a limit, and keeps that size until a window passes in which its pages left each other
/// nearly alone; then it gives back half of it.
TlbSizing tlb_sizing(const TlbUse& use);

/// Whether a table of `size` slots, `before` of them in use, went past the use at which a flush doubles it when `after`
/// came to be in use.
bool tlb_use_passes_growth(size_t before, size_t after, size_t size);

/// Whether the table should be larger than it is, by its use or by how fast its pages take each other's slots. Under
/// the lock.
bool tlb_outgrown_locked(const CPUTLBDesc& desc, const CPUTLBDescFast& fast, int64_t now);

/// Has the vCPU grow the tables that have outgrown their size before it runs guest code again. A fill calls this, since
/// a table is resized only when it is flushed, and one that nothing flushes (an address space that stays, as on a CPU
/// with PAN, where the kernel does not change the ASID at each entry) would keep the size it started with. Not at once:
/// the helper that fills may hold other slots of the table.
void tlb_queue_growth(CPU* cpu);

/// Makes stores to the RAM page of `ram_addr` take the slow path, because it now holds translated code; and ends that.
void tlb_protect_code(uint64_t ram_addr);
void tlb_unprotect_code(uint64_t ram_addr);

/// Adds TLB_NOTDIRTY to every vCPU's entries that write to a range of host memory. Any thread may call this. Tables
/// that are set aside are brought up to date when they come back, by tlb_rearm_parked_locked().
void tlb_reset_dirty(uintptr_t host_start, uint64_t length);

/// Gives tables that come back from aside the TLB_NOTDIRTY of the ranges rearmed since they were set aside.
void tlb_rearm_parked_locked(CPUTLB* tlb, CPUTLBParked& parked);

/// Precedes a store through an entry with TLB_NOTDIRTY: invalidates the code there and marks the page dirty.
void notdirty_write_access(CPU* cpu, uint64_t addr, unsigned size, const CPUTLBEntryFull* full);

}  // namespace zova
