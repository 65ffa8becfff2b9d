// The records of a vCPU's soft TLB. Generated code probes the fast tables itself, so their layout is fixed.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/async/spin_lock.h"
#include "machine/memory/hwaddr.h"
#include "machine/memory/memattrs.h"

namespace zova {

struct MemoryRegionSection;

inline constexpr int NB_MMU_MODES = 12;

/// A set of MMU indexes: bit i stands for index i.
using MMUIdxMap = uint16_t;
inline constexpr MMUIdxMap ALL_MMU_INDEXES = (1 << NB_MMU_MODES) - 1;

enum MMUAccessType { MMU_DATA_LOAD = 0, MMU_DATA_STORE = 1, MMU_INST_FETCH = 2 };

// Page protection.
inline constexpr int PAGE_READ = 0x01;
inline constexpr int PAGE_WRITE = 0x02;
inline constexpr int PAGE_EXEC = 0x04;
inline constexpr int PAGE_RWX = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
inline constexpr int PAGE_WRITE_INV = 0x20;  ///< Every store is translated afresh.

// Comparator flags. They lie below the smallest page size, and any of them makes the inline probe miss.
inline constexpr int TLB_INVALID_MASK = 0x200;  ///< Never hits: good only for the access that filled it.
inline constexpr int TLB_NOTDIRTY = 0x100;      ///< A store must invalidate code and mark the page dirty first.
inline constexpr int TLB_MMIO = 0x80;           ///< Goes to a device.
inline constexpr int TLB_WATCHPOINT = 0x40;     ///< A watchpoint overlaps the page.
inline constexpr int TLB_BSWAP = 0x20;          ///< The byte order is inverted.
inline constexpr int TLB_DISCARD_WRITE = 0x10;  ///< ROM: stores are dropped.
inline constexpr int TLB_FLAGS_MASK = 0x3f0;
/// In the code comparator, which no watchpoint concerns: a breakpoint of the vCPU's is in the page. Jumps chained
/// into the page, and predicted ones, compare the comparator whole, so they go through the lookup, which sees it.
inline constexpr int TLB_BREAKPOINT = TLB_WATCHPOINT;

/// A comparator that allows nothing.
inline constexpr uint64_t TLB_NO_ACCESS = ~uint64_t{0};

/// What is known of one page for each kind of access: a comparator each, a guest page address with flags or
/// TLB_NO_ACCESS, and the addend. The helpers keep the victims in this form; the fast tables keep it split by kind.
struct CPUTLBEntry {
    uint64_t addr_read;
    uint64_t addr_write;  ///< Any thread may add TLB_NOTDIRTY to this one.
    uint64_t addr_code;
    uintptr_t addend;  ///< Added to a guest virtual address, gives the host address.
};

/// One slot of a fast table of one kind of access: the comparator of that kind, and the page's addend, which each
/// kind's table keeps a copy of. A load then reads 16 bytes of its own, four pages to a cache line, where a slot that
/// held every kind took 32 bytes of each line: the pages that a program's loads use take half the lines.
struct CPUTLBAccessEntry {
    uint64_t comparator;  ///< In the table of stores, any thread may add TLB_NOTDIRTY to this one.
    uintptr_t addend;
};

inline constexpr int CPU_TLB_ENTRY_BITS = 4;
static_assert(sizeof(CPUTLBAccessEntry) == 1 << CPU_TLB_ENTRY_BITS);

/// How many kinds of access have a table of their own: MMU_DATA_LOAD, MMU_DATA_STORE and MMU_INST_FETCH.
inline constexpr int TLB_ACCESS_KINDS = 3;

/// The rest of what is known about a slot. A target's fill hook sets the fields from `phys_addr` on.
struct CPUTLBEntryFull {
    /// Added to a guest virtual address, gives the RAM address for RAM, else the offset in the section's region.
    uint64_t xlat_section;
    /// The TLB holds a reference on the flat view that this belongs to.
    const MemoryRegionSection* section;

    hwaddr phys_addr;
    MemTxAttrs attrs;
    uint8_t prot;
    uint8_t lg_page_size;

    // Attributes from the ARM page tables.
    uint8_t pte_attrs;  ///< In the format of a MAIR byte.
    uint8_t shareability;
    bool guarded;
};

/// What the inline probe reads: the slot of `addr` is at byte `(addr >> (page bits - CPU_TLB_ENTRY_BITS)) & mask` of
/// the table of its kind of access. Slot i of every kind's table holds the same page, or none: the three tables are
/// one allocation, in the order of MMUAccessType, and are filled, emptied and moved together. Where the pairs lie in
/// the vCPU's state is up to it (see TlbFastPairs): the type asks for no more than a word's alignment.
struct CPUTLBDescFast {
    uintptr_t mask;
    CPUTLBAccessEntry* table[TLB_ACCESS_KINDS];
};

inline constexpr int CPU_VTLB_SIZE = 8;

/// A table that its pages outpace grows no further than this (3 MiB of fast slots): a guest that streams through more
/// memory than any table holds would otherwise take it to the largest size for nothing.
inline constexpr size_t OUTPACED_TABLE_LIMIT = 65536;

/// A table grows by its use alone once more than this many tenths of its slots are in use, and below that counts
/// victims towards its growth (tlb_pages_part(), and the shared code of the slow paths, which takes victims back).
inline constexpr size_t TLB_PARTED_USE_TENTHS = 7;

/// A stretch of guest virtual addresses, from `first` to `last` inclusive; empty when `first` is above `last`.
struct TlbLargeRegion {
    uint64_t first;
    uint64_t last;
};

/// How many regions together cover the large pages of a table. A guest kernel maps its image, its memory map and
/// its linear map with large pages in places far apart, and flushes small pages between them all the time (those of
/// its fixmap): one region that took them all in would have every such flush pass over the whole table.
inline constexpr int TLB_LARGE_REGIONS = 8;

/// How many page numbers, taken modulo this, a table keeps a bit for (see CPUTLBNotes::held_pages).
inline constexpr int TLB_HELD_PAGE_BITS = 4096;

/// What the helpers note of the pages that a table was filled with, to spare flushes the slots that cannot hold what
/// they flush. It lies after the table's full records, in their allocation, so that a change of address space, which
/// exchanges the records of the tables in use with those of the tables set aside, exchanges only its address.
struct CPUTLBNotes {
    /// Regions that cover every large page in the table between them; unused ones are empty.
    TlbLargeRegion large_pages[TLB_LARGE_REGIONS];
    /// A bit for each page number modulo TLB_HELD_PAGE_BITS that the table, its slots or its victims, has been filled
    /// with since it was last emptied whole: a flush of pages passes over a table where no bit of theirs is set. A
    /// flush of one page by address reaches the tables of every address space set aside, most of which never held it.
    uint64_t held_pages[TLB_HELD_PAGE_BITS / 64];
};

/// The latest pages that were evicted from a table's slots, which an access that misses the slot looks for before it
/// walks the page tables. They lie in the table's own allocation, as its notes do, and its record reaches them through
/// a pointer: a change of address space exchanges the records of the tables in use with those set aside, and the
/// victims go with their tables by the pointer alone.
struct CPUTLBVictims {
    CPUTLBEntry vtable[CPU_VTLB_SIZE];
    CPUTLBEntryFull vfulltlb[CPU_VTLB_SIZE];
};

/// The part of one MMU index that only the helpers use.
struct CPUTLBDesc {
    // The table is sized by the most slots in use during a window of time, and by how fast its pages take each
    // other's slots.
    int64_t window_begin_ns;
    size_t window_max_entries;
    size_t n_used_entries;
    /// Since the window began: fills that took a slot from another page, and victims taken back from a page that a
    /// larger table would have parted them from.
    size_t window_evictions;
    /// How many more victims taken back from such pages come before the size is worked out again. Where it is not
    /// above zero, the shared code of the slow paths leaves victims to the C++ refill, which works it out.
    int64_t victims_to_check;
    /// The size that the table grew to because its pages outpaced it. Its use does not show its working set, so it does
    /// not shrink below this while its pages keep taking each other's slots. It stays with the address space while
    /// the table is set aside, and across the flushes of the space.
    size_t outpaced_size;

    /// How many slots the table has given to the victims since it was last emptied whole: the next takes victim
    /// `vindex % CPU_VTLB_SIZE`.
    size_t vindex;
    CPUTLBVictims* victims;    ///< After the notes, in the full records' allocation.
    CPUTLBEntryFull* fulltlb;  ///< Parallel to the fast table.
    CPUTLBNotes* notes;        ///< After the full records, in their allocation.
};

struct CPUTLBCommon {
    /// Held to change any slot. The owning vCPU reads its slots without it.
    SpinLock lock;
    /// The indexes that were filled since they were last flushed by mask, in their current tables or in those that are
    /// set aside.
    MMUIdxMap dirty;

    // Written by the owner, read by anyone.
    std::atomic<size_t> full_flush_count;
    std::atomic<size_t> part_flush_count;
    std::atomic<size_t> elided_flush_count;
};

/// How many address spaces an MMU index keeps the tables of, besides the one in use. A kernel that keeps its tables
/// apart from user space gives each process two ASIDs, one for each side, so that a vCPU going round four processes
/// and a shell uses ten. With fewer than a round uses, the least recently used tables are recycled just before their
/// space comes back, and each switch refills that space's pages through the page tables into tables that start small.
/// The tables themselves are made only when a space first needs them.
inline constexpr int TLB_PARKED_SPACES = 16;

/// The tables of an MMU index under an address space (ASID) that is not the current one, kept whole for its return.
struct CPUTLBParked {
    uint64_t asid;
    uint64_t last_used;  ///< The least recently parked is the first to be recycled.
    uint64_t rearmed;    ///< How many of the TLB's rearmed ranges the entries have been through.
    bool valid;          ///< False when dropped by a flush, or never used; the tables are cleared before use.
    CPUTLBDesc desc;
    CPUTLBDescFast fast;  ///< A null table until the slot is first used.
};

/// The fast pairs of every MMU index, stored in reverse order of index, so that index 0 (EL0's, in the regime that
/// user programs run under) comes last, nearest the architectural state that follows the TLB, where generated code
/// reaches it with a one-byte displacement. Indexed by MMU index as an array would be.
struct TlbFastPairs {
    CPUTLBDescFast reversed[NB_MMU_MODES];

    CPUTLBDescFast& operator[](int mmu_idx) { return reversed[NB_MMU_MODES - 1 - mmu_idx]; }
    const CPUTLBDescFast& operator[](int mmu_idx) const { return reversed[NB_MMU_MODES - 1 - mmu_idx]; }
};

/// The address space of tables that were filled since a flush that left none parked: they cannot be set aside.
inline constexpr uint64_t TLB_UNKNOWN_SPACE = ~uint64_t{0};

/// A range of host memory whose stores were made to take the slow path again (see tlb_reset_dirty()).
struct TlbRearmedRange {
    uintptr_t start;
    uint64_t length;
};

/// How many of the latest rearmed ranges are kept for the tables set aside. Tables that come back later than that
/// have every store to RAM take the slow path once.
inline constexpr int TLB_REARMED_RANGES = 8;

/// Pages from `first` on, in the MMU indexes of `idxmap`, of which only the low `bits` bits of an address count.
struct TlbPageRange {
    uint64_t first;
    uint64_t pages;
    MMUIdxMap idxmap;
    uint16_t bits;
};

struct CPUTLB {
    CPUTLBCommon common;
    CPUTLBDesc desc[NB_MMU_MODES];
    /// The indexes whose tables are kept by address space, and the space that their current tables were filled under.
    MMUIdxMap spaced;
    uint64_t space;
    uint64_t park_clock;
    /// The owner queued flushes on other vCPUs that its next barrier has to wait for. Read and written only on the
    /// owner's thread, by generated code too.
    bool broadcast_unsynced;
    /// An item is queued on the vCPU that grows the tables which have outgrown their size (see tlb_queue_growth()).
    /// Read and written only on the owner's thread, or while it is stopped.
    bool growth_queued;
    /// Tables have outgrown their size by victims that their pages took back: the vCPU grows them the next time that
    /// it is between blocks, without asking guest code to stop for it (see tlb_grow_when_due()). Read and written only
    /// on the owner's thread.
    bool growth_due;
    /// Pages that other vCPUs broadcast a flush of, which an item queued on this one and not yet started is to flush.
    /// A broadcast that continues them joins them rather than queueing an item of its own, so that a run of page
    /// flushes costs a vCPU that is slow to get to its queue one flush. No pages when there is no such item. Under
    /// `common.lock`.
    TlbPageRange inbox;
    /// Pages of the owner's own broadcast range flushes that the other vCPUs have not been given yet. A flush that
    /// continues them, or nearly, joins them, and they go to the others as one flush at the owner's next barrier, when
    /// it leaves guest code, or when a flush comes that lies farther away. A guest's loop over thousands of pages then
    /// costs each other vCPU one item rather than one for each page, which it would run one by one as they come.
    /// No pages when there are none. Read and written only on the owner's thread.
    TlbPageRange outbox;
    /// The tables set aside go through the ranges rearmed meanwhile when they come back, not at each rearming, so that
    /// its cost does not grow with how many are kept. `rearm_count` counts the ranges; the latest are in the ring.
    uint64_t rearm_count;
    TlbRearmedRange rearmed[TLB_REARMED_RANGES];
    CPUTLBParked parked[NB_MMU_MODES][TLB_PARKED_SPACES];
    /// Of each index, the parked tables that the last change of space set aside.
    uint8_t last_parked[NB_MMU_MODES];
    static_assert(TLB_PARKED_SPACES <= UINT8_MAX + 1);
    /// Last, so that the pair of index 0 ends the TLB.
    TlbFastPairs fast;
};

}  // namespace zova
