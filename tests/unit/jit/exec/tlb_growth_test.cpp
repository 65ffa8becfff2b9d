// Tables that have outgrown their size grow without a flush of the others, for changes that leave every translation
// as it was; and the tables of each kind of access keep one page to a slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/tlb_internal.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/guest_ram.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

constexpr uint64_t BASE = 0x100000;

bool cached(CPU* cpu, int mmu_idx, uint64_t addr) {
    const CPUTLBDescFast& fast = cpu_tlb(cpu)->fast[mmu_idx];
    return tlb_hit(tlb_comparator(fast, tlb_index(fast, addr), MMU_DATA_LOAD), addr);
}

bool victim(CPU* cpu, int mmu_idx, uint64_t addr) {
    const CPUTLBDesc& desc = cpu_tlb(cpu)->desc[mmu_idx];
    return std::any_of(std::begin(desc.victims->vtable), std::end(desc.victims->vtable),
                       [addr](const CPUTLBEntry& entry) { return tlb_hit(entry.addr_read, addr); });
}

/// A vCPU whose TLB maps pages of `bytes` at BASE.
struct TlbGrowth : testing::Test {
    /// The tables' use is measured on a clock that moves only when a case lets time pass: a host too busy to run the
    /// case at its pace would otherwise stretch the windows in which it expects the pages to outpace a table.
    static inline int64_t now_ns = 0;
    HookOverride<int64_t (*)()> clock{tlb_use_clock_ns, [] { return now_ns; }};
    static void let_time_pass(std::chrono::milliseconds span) { now_ns += std::chrono::nanoseconds(span).count(); }

    TlbGrowth() {
        memory_region_init_ram_ptr(&pages, nullptr, "tlb-pages", bytes.size(), bytes.data());
        memory_region_attach_subregion(system_address_space.root, BASE, &pages);
        cpu->engine = new EngineCpuState;
        jump_cache_clear(cpu);
        tlb_init(cpu);
        cpu->num_ases = 1;
        cpu_address_space_init(cpu, 0, "tlb-test", system_address_space.root);
        if (cpu->engine->address_spaces.empty()) {
            tcg_exec_watch_address_space(cpu, cpu->as);
        }
    }
    ~TlbGrowth() override {
        process_queued_cpu_work(cpu);
        memory_region_del_subregion(system_address_space.root, &pages);
        process_queued_cpu_work(cpu);
        memory_listener_remove(&cpu->engine->address_spaces.front());
        tlb_destroy(cpu);
        delete std::exchange(cpu->engine, nullptr);
        object_unref(cpu);
        rcu_drain_callbacks();
        object_unparent(&pages);
    }

    size_t size(int mmu_idx = 0) const { return tlb_size(cpu_tlb(cpu)->fast[mmu_idx]); }

    /// Maps the virtual page at `vaddr` to the first page of `bytes`.
    void map(uint64_t vaddr, int mmu_idx = 0) { tlb_set_page(cpu, vaddr, BASE, PAGE_READ, mmu_idx, TARGET_PAGE_SIZE); }

    /// Two pages that share a slot of every table take it from each other `times` times each.
    void displace(size_t times, int mmu_idx = 0) {
        for (size_t i = 0; i < times; i++) {
            map(FAR_APART, mmu_idx);
            map(2 * FAR_APART, mmu_idx);
        }
    }

    static constexpr uint64_t FAR_APART = uint64_t{1} << 40;

    BigLockGuard locked;
    GuestRam ram{0x10000, "tlb-ram"};
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x200000);
    MemoryRegion pages;
    CPU* cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
};

TEST_F(TlbGrowth, AFullTableGrowsAndTheOthersKeepTheirEntries) {
    // Index 0 fills nine tenths of its slots, index 1 a few.
    const size_t size = tlb_size(cpu_tlb(cpu)->fast[0]);
    const size_t filled = size * 9 / 10;
    for (size_t i = 0; i < filled; i++) {
        tlb_set_page(cpu, BASE + i * TARGET_PAGE_SIZE, BASE + i * TARGET_PAGE_SIZE, PAGE_READ, 0, TARGET_PAGE_SIZE);
    }
    for (size_t i = 0; i < 3; i++) {
        tlb_set_page(cpu, BASE + i * TARGET_PAGE_SIZE, BASE + i * TARGET_PAGE_SIZE, PAGE_READ, 1, TARGET_PAGE_SIZE);
    }
    ASSERT_TRUE(cached(cpu, 0, BASE));
    ASSERT_EQ(tlb_size(cpu_tlb(cpu)->fast[1]), size);

    tlb_grow_full_tables(cpu);
    EXPECT_EQ(tlb_size(cpu_tlb(cpu)->fast[0]), 2 * size);
    EXPECT_FALSE(cached(cpu, 0, BASE));
    EXPECT_EQ(tlb_size(cpu_tlb(cpu)->fast[1]), size);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_TRUE(cached(cpu, 1, BASE + i * TARGET_PAGE_SIZE)) << i;
    }
    // A table that fits its pages is left as it is.
    tlb_grow_full_tables(cpu);
    EXPECT_EQ(tlb_size(cpu_tlb(cpu)->fast[0]), 2 * size);
    EXPECT_TRUE(cached(cpu, 1, BASE));
}

// Generated code reads each kind's table alone, so every change to a slot must reach all three alike.
TEST_F(TlbGrowth, EachKindsTableHoldsTheSamePageThroughFillsVictimsDirtyTrackingAndFlushes) {
    constexpr uint64_t PAGE = 0x40000000, OTHER = PAGE + FAR_APART;
    const CPUTLBDescFast& fast = cpu_tlb(cpu)->fast[0];
    const auto holds = [&](uint64_t page, uint64_t write_flags) {
        const size_t index = tlb_index(fast, page);
        const uintptr_t addend = reinterpret_cast<uintptr_t>(bytes.data()) - page;
        return fast.table[MMU_DATA_LOAD][index].comparator == page &&
               fast.table[MMU_DATA_STORE][index].comparator == (page | write_flags) &&
               fast.table[MMU_INST_FETCH][index].comparator == page &&
               fast.table[MMU_DATA_LOAD][index].addend == addend &&
               fast.table[MMU_DATA_STORE][index].addend == addend && fast.table[MMU_INST_FETCH][index].addend == addend;
    };
    const auto map_all = [this](uint64_t vaddr) { tlb_set_page(cpu, vaddr, BASE, PAGE_RWX, 0, TARGET_PAGE_SIZE); };
    map_all(PAGE);
    ram_dirty_range_set(PAGE + tlb_slot(cpu->env_ptr, 0, PAGE).full->xlat_section, TARGET_PAGE_SIZE, DIRTY_CLIENTS_ALL);
    map_all(PAGE);
    EXPECT_TRUE(holds(PAGE, 0));

    // The other page takes the slot in every table, and the first goes to the victims.
    map_all(OTHER);
    EXPECT_TRUE(holds(OTHER, 0));
    // Stores to the host page take the slow path again: only the stores' comparators change, in the slot and the
    // victims.
    cpu_list_add(cpu);
    tlb_reset_dirty(reinterpret_cast<uintptr_t>(bytes.data()), TARGET_PAGE_SIZE);
    cpu_list_remove(cpu);
    EXPECT_TRUE(holds(OTHER, TLB_NOTDIRTY));
    // A store's refill takes the first page back from the victims into every table, with its flag.
    ASSERT_TRUE(tlb_refill(cpu->env_ptr, PAGE, 1, MMU_DATA_STORE, 0, false, 0));
    EXPECT_TRUE(holds(PAGE, TLB_NOTDIRTY));

    tlb_flush_page(cpu, PAGE);
    const size_t index = tlb_index(fast, PAGE);
    for (int kind = 0; kind < TLB_ACCESS_KINDS; kind++) {
        EXPECT_EQ(fast.table[kind][index].comparator, TLB_NO_ACCESS) << kind;
    }
    // The victim went with the flush of its own page only.
    ASSERT_TRUE(tlb_refill(cpu->env_ptr, OTHER, 1, MMU_DATA_LOAD, 0, false, 0));
    EXPECT_TRUE(holds(OTHER, TLB_NOTDIRTY));
}

TEST_F(TlbGrowth, ATableThatItsPagesOutpaceGrowsUpToItsLimitAndKeepsThatSizeWhileTheyDo) {
    const size_t initial = size();
    // Two pages that take one slot from each other one time fewer than the table has slots: it stays.
    map(TARGET_PAGE_SIZE);
    map(TARGET_PAGE_SIZE, 1);
    displace(initial / 2);
    tlb_grow_full_tables(cpu);
    EXPECT_EQ(size(), initial);
    EXPECT_TRUE(cached(cpu, 0, TARGET_PAGE_SIZE));
    // Once they have taken as many slots as it has, it doubles, as a flush of that table alone.
    map(FAR_APART);
    tlb_grow_full_tables(cpu);
    ASSERT_EQ(size(), 2 * initial);
    EXPECT_FALSE(cached(cpu, 0, TARGET_PAGE_SIZE));
    EXPECT_EQ(size(1), initial);

    // Pages that share a slot of every size take it to the limit, and no further.
    size_t grown = size();
    for (int step = 0; step < 12; step++) {
        displace(size() / 2 + 1);
        tlb_grow_full_tables(cpu);
        grown = std::max(grown, size());
    }
    EXPECT_EQ(size(), 65536u);
    EXPECT_EQ(grown, 65536u);

    // Two slots in use of many would shrink it once the window has passed, but its use does not show what outpaced it:
    // while they go on displacing each other, it keeps its size.
    let_time_pass(std::chrono::milliseconds(120));
    displace(2048);
    tlb_flush(cpu);
    EXPECT_EQ(size(), 65536u);
    // An idle table of another index shrinks by its use as before.
    EXPECT_LT(size(1), initial);
}

TEST_F(TlbGrowth, ATableThatItsPagesOutpaceGrowsBeforeGuestCodeRunsAgainThoughNothingFlushesIt) {
    // As on a CPU with PAN, whose kernel keeps one address space across its entries and exits: no flush, no change
    // of space. What setting up the memory map queued goes first.
    process_queued_cpu_work(cpu);
    const size_t initial = size();
    map(TARGET_PAGE_SIZE, 1);
    displace(initial / 2);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(size(), initial);
    EXPECT_TRUE(cached(cpu, 0, 2 * FAR_APART));

    // The fill that makes as many slots taken as the table has only asks: the helper that fills may hold other slots.
    map(FAR_APART);
    ASSERT_EQ(size(), initial);
    EXPECT_TRUE(cached(cpu, 0, FAR_APART));
    process_queued_cpu_work(cpu);
    EXPECT_EQ(size(), 2 * initial);
    EXPECT_FALSE(cached(cpu, 0, FAR_APART));
    EXPECT_EQ(size(1), initial);
    EXPECT_TRUE(cached(cpu, 1, TARGET_PAGE_SIZE));

    // Again at twice the size, each time the pages have taken as many slots as the table has.
    displace(size() / 2 + 1);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(size(), 4 * initial);
}

TEST_F(TlbGrowth, ATableThatItsPagesFillGrowsBeforeGuestCodeRunsAgainThoughNoneTakesAnothersSlot) {
    // Pages that each have a slot of their own take none from each other, so only their use tells that the table is
    // full; as above, nothing flushes it.
    process_queued_cpu_work(cpu);
    const size_t initial = size();
    // The most slots of `slots` that a flush leaves at their size: no more than 70 in a hundred.
    const auto fitting = [](size_t slots) { return (71 * slots - 1) / 100; };
    for (size_t i = 0; i < fitting(initial); i++) {
        map(i * TARGET_PAGE_SIZE);
    }
    process_queued_cpu_work(cpu);
    ASSERT_EQ(size(), initial);
    EXPECT_TRUE(cached(cpu, 0, 0));

    // The fill that takes its use past the share at which a flush would double it asks for that.
    map(fitting(initial) * TARGET_PAGE_SIZE);
    EXPECT_EQ(size(), initial);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(size(), 2 * initial);
    EXPECT_FALSE(cached(cpu, 0, 0));

    // And again at twice the size; a page filled again in its own slot is no more use.
    for (size_t i = 0; i < fitting(2 * initial); i++) {
        map(i * TARGET_PAGE_SIZE);
        map(i * TARGET_PAGE_SIZE);
    }
    process_queued_cpu_work(cpu);
    ASSERT_EQ(size(), 2 * initial);
    map(fitting(2 * initial) * TARGET_PAGE_SIZE);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(size(), 4 * initial);
}

TEST_F(TlbGrowth, EachSpaceGetsBackItsOwnSlotsAndVictimsAndAnIndexNeverFilledStaysClean) {
    constexpr MMUIdxMap SPACED = 0x3;
    constexpr uint64_t SPACE = 5, OTHER_SPACE = 6;
    const auto page = [](int n) { return n * FAR_APART; };  // all in one slot
    const auto holds = [this](uint64_t space, int mmu_idx, int slot_page, std::vector<int> victims, int pages) {
        for (int n = 1; n <= pages; n++) {
            const uint64_t addr = n * FAR_APART;
            const bool as_victim = std::find(victims.begin(), victims.end(), n) != victims.end();
            EXPECT_EQ(cached(cpu, mmu_idx, addr), n == slot_page) << "space " << space << ", page " << n;
            EXPECT_EQ(victim(cpu, mmu_idx, addr), as_victim) << "space " << space << ", page " << n;
        }
    };
    tlb_switch_asid(cpu, SPACED, SPACE);
    map(page(1));
    map(page(2));
    holds(SPACE, 0, 2, {1}, 6);
    ASSERT_FALSE(cpu_tlb(cpu)->common.dirty & 0x2);

    // The other space takes more victims than the first had, and a page of the first's slot for a victim of its own.
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    holds(OTHER_SPACE, 0, 0, {}, 6);
    for (int n : {3, 4, 1, 5}) {
        map(page(n));
    }
    holds(OTHER_SPACE, 0, 5, {3, 4, 1}, 6);
    EXPECT_FALSE(cpu_tlb(cpu)->common.dirty & 0x2);

    tlb_switch_asid(cpu, SPACED, SPACE);
    holds(SPACE, 0, 2, {1}, 6);
    // An index that no space has filled needed no tables of its own; filled now, it is of this space alone.
    EXPECT_FALSE(cpu_tlb(cpu)->common.dirty & 0x2);
    EXPECT_FALSE(cached(cpu, 1, page(6)));
    map(page(6), 1);
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    holds(OTHER_SPACE, 0, 5, {3, 4, 1}, 6);
    EXPECT_FALSE(cached(cpu, 1, page(6)));
    map(page(6));
    holds(OTHER_SPACE, 0, 6, {3, 4, 1, 5}, 6);
    tlb_switch_asid(cpu, SPACED, SPACE);
    holds(SPACE, 0, 2, {1}, 6);
    EXPECT_TRUE(cached(cpu, 1, page(6)));
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    holds(OTHER_SPACE, 0, 6, {3, 4, 1, 5}, 6);
}

TEST_F(TlbGrowth, AnOutpacedSpaceKeepsItsSizeAcrossFlushesAndChangesOfSpaceAndGivesItBackWhenIdle) {
    constexpr MMUIdxMap SPACED = 1;
    constexpr uint64_t GROWN_SPACE = 5, OTHER_SPACE = 6;
    const size_t initial = size();
    tlb_switch_asid(cpu, SPACED, GROWN_SPACE);
    displace(initial);
    // Setting the space aside sizes its table.
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    EXPECT_EQ(size(), initial);
    tlb_switch_asid(cpu, SPACED, GROWN_SPACE);
    ASSERT_EQ(size(), 2 * initial);
    map(TARGET_PAGE_SIZE);

    // Its own flush, then flushes of everything while it is set aside and while it is not: it comes back at its size,
    // emptied, however many other spaces took tables meanwhile.
    tlb_flush_asid_by_mmuidx(cpu, SPACED, GROWN_SPACE);
    EXPECT_EQ(size(), 2 * initial);
    EXPECT_FALSE(cached(cpu, 0, TARGET_PAGE_SIZE));
    map(TARGET_PAGE_SIZE);
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    EXPECT_EQ(size(), initial);
    tlb_flush(cpu);
    for (uint64_t space = 10; space < 10 + TLB_PARKED_SPACES / 2; space++) {
        tlb_switch_asid(cpu, SPACED, space);
        map(TARGET_PAGE_SIZE);
    }
    tlb_switch_asid(cpu, SPACED, GROWN_SPACE);
    EXPECT_EQ(size(), 2 * initial);
    EXPECT_FALSE(cached(cpu, 0, TARGET_PAGE_SIZE));
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    tlb_switch_asid(cpu, SPACED, GROWN_SPACE);
    EXPECT_EQ(size(), 2 * initial);

    // A space that took its table over from the grown one starts from its own use.
    tlb_flush_asid_by_mmuidx(cpu, SPACED, GROWN_SPACE);
    tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
    for (uint64_t space = 20; space < 20 + 2 * TLB_PARKED_SPACES; space++) {
        tlb_switch_asid(cpu, SPACED, space);
    }
    let_time_pass(std::chrono::milliseconds(120));
    for (uint64_t space = 20; space < 20 + 2 * TLB_PARKED_SPACES; space++) {
        tlb_switch_asid(cpu, SPACED, space);
        tlb_flush_asid_by_mmuidx(cpu, SPACED, space);
        EXPECT_LT(size(), initial) << space;
    }

    // Grown again, then idle: each window in which its pages left each other alone gives back half.
    tlb_switch_asid(cpu, SPACED, GROWN_SPACE);
    while (size() < 4 * initial) {
        displace(size() / 2 + 1);
        tlb_flush_asid_by_mmuidx(cpu, SPACED, GROWN_SPACE);
    }
    ASSERT_EQ(size(), 4 * initial);
    for (const size_t expected : {2 * initial, initial}) {
        let_time_pass(std::chrono::milliseconds(120));
        tlb_flush_asid_by_mmuidx(cpu, SPACED, GROWN_SPACE);
        EXPECT_EQ(size(), expected);
    }
}

TEST_F(TlbGrowth, APageFlushInALargePageTakesThatLargePageAloneFromTablesInUseAndSetAside) {
    constexpr MMUIdxMap SPACED = 1;
    constexpr uint64_t LARGE = 2 << 20;
    constexpr uint64_t FIRST = 0x40000000, SECOND = FIRST + 2 * LARGE, SMALL = FIRST + 3 * LARGE + 0x2000,
                       APART = 0x10000000;
    const auto map_large = [this](uint64_t vaddr) { tlb_set_page(cpu, vaddr, BASE, PAGE_READ, 0, LARGE); };
    const auto victim_holds = [this](uint64_t vaddr) {
        const CPUTLBDesc& desc = cpu_tlb(cpu)->desc[0];
        return std::any_of(std::begin(desc.victims->vtable), std::end(desc.victims->vtable),
                           [vaddr](const CPUTLBEntry& victim) { return tlb_hit(victim.addr_read, vaddr); });
    };
    tlb_switch_asid(cpu, SPACED, 5);
    // Two pages of one large page, one of another, small pages inside the region that covers them and outside it; and
    // a page of the first large page that a small page took the slot of.
    map_large(FIRST + 0x1000);
    map_large(FIRST + 0x5000);
    map_large(FIRST + 0x7000);
    map_large(SECOND + 0x3000);
    map(SMALL);
    map(APART);
    map(APART + 0x7000);
    ASSERT_TRUE(victim_holds(FIRST + 0x7000));
    const size_t before = size();

    tlb_flush_page_by_mmuidx(cpu, FIRST + 0x100000, SPACED);
    EXPECT_FALSE(cached(cpu, 0, FIRST + 0x1000));
    EXPECT_FALSE(cached(cpu, 0, FIRST + 0x5000));
    EXPECT_FALSE(victim_holds(FIRST + 0x7000));
    EXPECT_TRUE(cached(cpu, 0, SECOND + 0x3000));
    EXPECT_TRUE(cached(cpu, 0, SMALL));
    EXPECT_TRUE(cached(cpu, 0, APART));
    EXPECT_TRUE(cached(cpu, 0, APART + 0x7000));
    EXPECT_EQ(size(), before);
    tlb_flush_page_by_mmuidx(cpu, SMALL, SPACED);
    EXPECT_FALSE(cached(cpu, 0, SMALL));
    EXPECT_TRUE(cached(cpu, 0, SECOND + 0x3000));

    // Set aside, the table loses the large page and keeps the rest.
    tlb_switch_asid(cpu, SPACED, 6);
    tlb_flush_page_by_mmuidx(cpu, SECOND + LARGE - TARGET_PAGE_SIZE, SPACED);
    tlb_switch_asid(cpu, SPACED, 5);
    EXPECT_FALSE(cached(cpu, 0, SECOND + 0x3000));
    EXPECT_TRUE(cached(cpu, 0, APART));
    EXPECT_TRUE(cached(cpu, 0, APART + 0x7000));
    // Comparing fewer bits of the address: a page whose low bits fall in the large page takes it too.
    map_large(FIRST + 0x1000);
    tlb_flush_page_bits_by_mmuidx(cpu, (uint64_t{0xab} << 56) | (FIRST + 0x2000), SPACED, 56);
    EXPECT_FALSE(cached(cpu, 0, FIRST + 0x1000));
    EXPECT_TRUE(cached(cpu, 0, APART));
    // No large page is left, so flushes no longer pass over the table.
    for (const TlbLargeRegion& region : cpu_tlb(cpu)->desc[0].notes->large_pages) {
        EXPECT_TRUE(tlb_region_is_empty(region));
    }
}

TEST_F(TlbGrowth, LargePagesFarApartAreEachFlushedByAPageOfTheirOwnAndSmallPagesBetweenThemStay) {
    constexpr uint64_t LARGE = 2 << 20;
    // More large pages than a table keeps regions for, each far from the others, with a small page beside each; each
    // page in a slot of its own.
    constexpr int PAGES = TLB_LARGE_REGIONS + 4;
    const auto large = [](int n) { return 0x40000000 + uint64_t(n) * 0x10000000 + (n + 1) * TARGET_PAGE_SIZE; };
    const auto small = [](int n) {
        return 0x40000000 + uint64_t(n) * 0x10000000 + 3 * LARGE + (0x20 + n) * TARGET_PAGE_SIZE;
    };
    for (int n = 0; n < PAGES; n++) {
        tlb_set_page(cpu, large(n), BASE, PAGE_READ, 0, LARGE);
        map(small(n));
    }
    for (int n = PAGES - 1; n >= 0; n--) {
        ASSERT_TRUE(cached(cpu, 0, large(n)));
        // A flush of a small page between the large pages takes nothing else.
        tlb_flush_page_by_mmuidx(cpu, small(n) + TARGET_PAGE_SIZE, 1);
        EXPECT_TRUE(cached(cpu, 0, large(n))) << n;
        // A page of the large page other than the slot's takes the slot, and that one alone.
        tlb_flush_page_by_mmuidx(cpu, (large(n) & ~(LARGE - 1)) + LARGE - TARGET_PAGE_SIZE, 1);
        EXPECT_FALSE(cached(cpu, 0, large(n))) << n;
        EXPECT_TRUE(cached(cpu, 0, small(n))) << n;
        for (int other = 0; other < n; other++) {
            EXPECT_TRUE(cached(cpu, 0, large(other))) << n << " " << other;
        }
    }
}

TEST_F(TlbGrowth, AFlushEmptiesTheWholeJumpCacheOnlyWhereItTakesALargePageThatFetchedCode) {
    constexpr uint64_t LARGE = 2 << 20;
    constexpr uint64_t CODE = 0x40000000, DATA = CODE + 8 * LARGE, SMALL = CODE + 4 * LARGE + 0x3000;
    // The region that covers the two large pages takes in SMALL, and FAR is far from all three.
    constexpr uint64_t IN_CODE = CODE + 0x5000, FAR = 0x7000000;
    tlb_set_page(cpu, CODE + 0x1000, BASE, PAGE_READ | PAGE_EXEC, 0, LARGE);
    tlb_set_page(cpu, DATA + 0x2000, BASE, PAGE_READ | PAGE_WRITE, 0, LARGE);
    map(SMALL);
    const auto group = [](uint64_t pc) { return JumpCache::index(pc, TARGET_PAGE_BITS) / JumpCache::GROUP_SIZE; };
    // Entries that a block found at each pc would have; an emptied one has another pc.
    const auto remember = [this](uint64_t pc) { jump_cache_entry(cpu, pc).pc = pc; };
    const auto remembered = [this](uint64_t pc) { return jump_cache_entry(cpu, pc).pc == pc; };
    for (const uint64_t flushed : {DATA + 0x100000, SMALL}) {
        for (const uint64_t page : {flushed - TARGET_PAGE_SIZE, flushed}) {
            ASSERT_NE(group(page), group(IN_CODE));
            ASSERT_NE(group(page), group(FAR));
        }
    }
    remember(IN_CODE);
    remember(FAR);

    // A page of a large page that fetched no code, and a small page: the blocks of other pages stay.
    tlb_flush_page_by_mmuidx(cpu, DATA + 0x100000, 1);
    EXPECT_FALSE(cached(cpu, 0, DATA + 0x2000));
    tlb_flush_page_by_mmuidx(cpu, SMALL, 1);
    EXPECT_FALSE(cached(cpu, 0, SMALL));
    EXPECT_TRUE(remembered(IN_CODE));
    EXPECT_TRUE(remembered(FAR));

    // A page of the large page that code came from: its other pages may have changed with it.
    tlb_flush_page_by_mmuidx(cpu, CODE + 0x100000, 1);
    EXPECT_FALSE(cached(cpu, 0, CODE + 0x1000));
    EXPECT_FALSE(remembered(IN_CODE));
}

TEST(TlbSizing, ATableGrowsWhenFullOrOutpacedUpToItsLimitsAndShrinksWhenIdle) {
    constexpr int64_t MS = 1'000'000;
    struct Case {
        TlbUse use;
        TlbSizing expected;
    } cases[] = {
        // size, most used, evictions, elapsed, floor: size, floor
        {{256, 100, 0, MS, 0}, {256, 0}},
        {{256, 200, 0, MS, 0}, {512, 0}},                  // by use
        {{256, 10, 256, MS, 0}, {512, 512}},               // outpaced
        {{256, 10, 255, MS, 0}, {256, 0}},                 // fewer than its slots
        {{256, 10, 300, 200 * MS, 0}, {64, 0}},            // too slowly: by use
        {{1024, 900, 4000, MS, 0}, {2048, 2048}},          // both
        {{32768, 10, 40000, 10 * MS, 0}, {65536, 65536}},  // to the limit
        {{65536, 10, 1000000, MS, 65536}, {65536, 65536}},
        {{65536, 60000, 1000000, MS, 65536}, {131072, 65536}},  // by use beyond it
        {{16384, 100, 0, 50 * MS, 16384}, {16384, 16384}},      // the window has not passed
        {{16384, 100, 200, 200 * MS, 16384}, {16384, 16384}},   // still displacing each other
        {{16384, 100, 100, 200 * MS, 16384}, {8192, 8192}},     // quiet: half back
        {{16384, 3000, 100, 200 * MS, 16384}, {8192, 8192}},
        {{128, 10, 0, 200 * MS, 128}, {64, 64}},
        {{64, 10, 0, 200 * MS, 64}, {64, 0}},
        {{4096, 100, 0, 200 * MS, 0}, {256, 0}},
        {{4096, 100, 0, 200 * MS, 8192}, {4096, 4096}},  // a table that got less than its floor keeps what it has
    };
    for (const Case& c : cases) {
        const TlbSizing sizing = tlb_sizing(c.use);
        EXPECT_EQ(sizing.size, c.expected.size) << c.use.size << " " << c.use.evictions << " " << c.use.outpaced_size;
        EXPECT_EQ(sizing.outpaced_size, c.expected.outpaced_size) << c.use.size << " " << c.use.evictions;
    }
}

}  // namespace
}  // namespace zova
