// The shared code of the accesses' slow paths takes a page back from the victims itself: it makes the access, and puts
// the page back in its slot as the refill would, for every size and byte order; and it leaves to the C++ slow path the
// accesses that it cannot make alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/tlb_internal.h"
#include "jit/tcg/context.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/assembler.h"
#include "jit/tcg/x86_64/emitter.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/code_generator.h"
#include "tests/unit/support/guest_ram.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

constexpr uint64_t BASE = 0x100000, DEVICE = 0x400000;
/// Two virtual pages that share a slot at every size of the table.
constexpr uint64_t NEAR = 0x7000000000, FAR = NEAR + (uint64_t{1} << 40);
constexpr uint64_t PAST_FAR = FAR + 0x1000;

/// What a store's code gives back once the shared code has returned to it.
constexpr uint64_t RETURNED = 1;

struct Device {
    uint64_t offset = 0, value = 0;
    unsigned writes = 0;
};

const MemoryRegionOps device_ops = {
    .read = [](void*, hwaddr offset, unsigned) -> uint64_t { return 0xd0d0 + offset; },
    .write =
        [](void* opaque, hwaddr offset, uint64_t value, unsigned) {
            auto* device = static_cast<Device*>(opaque);
            *device = {offset, value, device->writes + 1};
        },
    .impl = {.max_access_size = 8},
};

struct TlbVictims : testing::Test {
    TlbVictims() {
        code_generator_init();
        memory_region_init_ram_ptr(&pages, nullptr, "tlb-victim-pages", bytes.size(), bytes.data());
        memory_region_attach_subregion(system_address_space.root, BASE, &pages);
        memory_region_init_with_ops(&device_region, nullptr, &device_ops, &device, "tlb-victim-device", 0x1000);
        memory_region_attach_subregion(system_address_space.root, DEVICE, &device_region);
        cpu->engine = new EngineCpuState;
        jump_cache_clear(cpu);
        tlb_init(cpu);
        cpu->num_ases = 1;
        cpu->can_do_io = true;  // as a block's last instruction, which may reach a device
        cpu_address_space_init(cpu, 0, "tlb-victims", system_address_space.root);
        if (cpu->engine->address_spaces.empty()) {
            tcg_exec_watch_address_space(cpu, cpu->as);
        }
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = uint8_t(i * 7 + 3 + (i / TARGET_PAGE_SIZE) * 29);  // each page its own
        }
    }
    ~TlbVictims() override {
        process_queued_cpu_work(cpu);
        memory_region_del_subregion(system_address_space.root, &pages);
        memory_region_del_subregion(system_address_space.root, &device_region);
        memory_listener_remove(&cpu->engine->address_spaces.front());
        tlb_destroy(cpu);
        delete std::exchange(cpu->engine, nullptr);
        object_unref(cpu);
        rcu_drain_callbacks();
        object_unparent(&pages);
        object_unparent(&device_region);
    }

    /// Maps `vaddr` at the RAM page `page` of `bytes`, for every kind of access.
    void map(uint64_t vaddr, unsigned page) {
        tlb_set_page(cpu, vaddr, BASE + page * TARGET_PAGE_SIZE, PAGE_RWX, 0, TARGET_PAGE_SIZE);
    }

    /// The far page among the victims, the near one in the slot.
    void far_among_victims(unsigned far_page = 3) {
        map(FAR, far_page);
        map(NEAR, 1);
    }

    /// Flushes the TLB, or a page of it, as the vCPU would.
    void flush() {
        tlb_flush(cpu);
        process_queued_cpu_work(cpu);
    }

    const CPUTLBDescFast& fast() const { return cpu_tlb(cpu)->fast[0]; }
    CPUTLBDesc& desc() { return cpu_tlb(cpu)->desc[0]; }
    uint64_t slot_page(uint64_t vaddr) const {
        return tlb_comparator(fast(), tlb_index(fast(), vaddr), MMU_DATA_LOAD) & TARGET_PAGE_MASK;
    }
    /// The victim that holds `vaddr`'s page for loads, or -1.
    int victim_of(uint64_t vaddr) {
        for (int i = 0; i < CPU_VTLB_SIZE; i++) {
            if (tlb_hit(desc().victims->vtable[i].addr_read, vaddr)) {
                return i;
            }
        }
        return -1;
    }

    /// Calls the shared slow path of an access as a block's cold code does, with the value to store, and returns what
    /// a load read, or RETURNED for a store.
    uint64_t access(bool is_store, MemOp memop, uint64_t addr, uint64_t value = 0) {
        return run(make_access(is_store, memop, addr, value));
    }

    uint64_t run(const uint8_t* code) { return tcg_tb_exec(cpu->env_ptr, code); }

    /// Code that makes such a call each time that it runs.
    const uint8_t* make_access(bool is_store, MemOp memop, uint64_t addr, uint64_t value = 0) {
        TCGContext* s = tcg_ctx;
        uint8_t* const start = s->code_gen_ptr;
        X86Assembler as(s, start);
        as.move_imm(TCG_TYPE_I64, TLB_ADDR_REG, int64_t(addr));
        as.move_imm(TCG_TYPE_I64, TLB_ENTRY_REG, int64_t(value));
        const auto& calls = tcg_shared_code.slow_path;
        // Nothing here faults: any return point will do.
        emit_slow_path_call_site(as, calls[is_store][memop_big_endian(memop)][memop & MO_SIZE],
                                 make_memop_idx(memop, 0), start);
        if (is_store) {
            as.move_imm(TCG_TYPE_I64, RAX, RETURNED);
        } else {
            as.move(TCG_TYPE_I64, RAX, TLB_ENTRY_REG);
        }
        as.jump(CC_ALWAYS, CodeAddress{tcg_shared_code.return_rax});
        EXPECT_TRUE(as.finalize_pool());
        s->code_gen_ptr = as.position() + (-reinterpret_cast<uintptr_t>(as.position()) & 63);
        return static_cast<const uint8_t*>(tcg_splitwx_to_rx(start));
    }

    uint64_t host_bytes(unsigned page, unsigned offset, unsigned size) const {
        uint64_t value = 0;
        std::memcpy(&value, &bytes[page * TARGET_PAGE_SIZE + offset], size);
        return value;
    }

    BigLockGuard locked;
    GuestRam ram{0x10000, "tlb-victims-ram"};
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    MemoryRegion pages, device_region;
    Device device;
    CPU* cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
};

uint64_t byte_swapped(uint64_t value, unsigned size) { return __builtin_bswap64(value) >> (64 - 8 * size); }

TEST_F(TlbVictims, AVictimIsAccessedAndTakenBackAtEverySizeAndByteOrder) {
    for (const bool is_store : {false, true}) {
        for (const MemOp order : {MO_LE, MO_BE}) {
            for (unsigned size_bits = MO_8; size_bits <= MO_64; size_bits++) {
                SCOPED_TRACE(testing::Message() << (is_store ? "store" : "load") << " of " << (1 << size_bits)
                                                << " bytes, big-endian " << (order == MO_BE));
                const MemOp memop = MemOp(size_bits) | order;
                const unsigned size = 1u << size_bits;
                far_among_victims();
                const size_t used = desc().n_used_entries;
                const CPUTLBEntryFull near_full = tlb_slot(cpu->env_ptr, 0, NEAR).full[0];
                ASSERT_GE(victim_of(FAR), 0);
                const CPUTLBEntryFull far_full = desc().victims->vfulltlb[victim_of(FAR)];
                const uint64_t offset = 0x18 + size;
                if (is_store) {
                    const uint64_t value = 0x1122334455667788 >> (64 - 8 * size);
                    const uint64_t next = host_bytes(3, offset + size, 1);
                    EXPECT_EQ(access(true, memop, FAR + offset, value | 0xff00000000000000 * (size < 8)), RETURNED);
                    EXPECT_EQ(host_bytes(3, offset, size), order == MO_BE ? byte_swapped(value, size) : value);
                    EXPECT_EQ(host_bytes(3, offset + size, 1), next);
                } else {
                    const uint64_t stored = host_bytes(3, offset, size);
                    EXPECT_EQ(access(false, memop, FAR + offset), order == MO_BE ? byte_swapped(stored, size) : stored);
                }
                // The far page is back in the slot, the near one among the victims with all that is known of it.
                EXPECT_EQ(slot_page(FAR), FAR);
                EXPECT_EQ(tlb_slot(cpu->env_ptr, 0, FAR).full->xlat_section, far_full.xlat_section);
                EXPECT_EQ(tlb_slot(cpu->env_ptr, 0, FAR).full->section, far_full.section);
                const int near_victim = victim_of(NEAR);
                ASSERT_GE(near_victim, 0);
                EXPECT_EQ(desc().victims->vfulltlb[near_victim].xlat_section, near_full.xlat_section);
                EXPECT_EQ(desc().victims->vtable[near_victim].addend,
                          reinterpret_cast<uintptr_t>(&bytes[TARGET_PAGE_SIZE]) - NEAR);
                EXPECT_EQ(victim_of(FAR), -1);
                EXPECT_EQ(desc().n_used_entries, used);
                flush();
            }
        }
    }
}

TEST_F(TlbVictims, AVictimTakenBackIntoAnEmptySlotCountsItAsUsed) {
    far_among_victims();
    {
        // As a flush of the near page alone leaves them, where the table is large enough to flush it alone.
        LockGuard lock(cpu_tlb(cpu)->common.lock);
        tlb_slot(cpu->env_ptr, 0, NEAR).set(EMPTY_TLB_ENTRY);
        desc().n_used_entries--;
    }
    ASSERT_GE(victim_of(FAR), 0);
    const size_t used = desc().n_used_entries;
    EXPECT_EQ(access(false, MO_UQ, FAR + 0x40), host_bytes(3, 0x40, 8));
    EXPECT_EQ(slot_page(FAR), FAR);
    EXPECT_EQ(desc().n_used_entries, used + 1);
}

// The victim is accessed all the same, and stays where it is: the lock is another thread's.
TEST_F(TlbVictims, AVictimStaysWhileAnotherThreadHoldsTheLock) {
    far_among_victims();
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        LockGuard lock(cpu_tlb(cpu)->common.lock);
        held = true;
        // A call of the C++ slow path would wait for the lock: it gets it after a while, and takes the page back.
        // The while is long enough that a loaded host cannot hand the lock over before the access has been made.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    });
    while (!held) {
        std::this_thread::yield();
    }
    EXPECT_EQ(access(false, MO_UW, FAR + 0x22), host_bytes(3, 0x22, 2));
    done = true;
    holder.join();
    EXPECT_EQ(slot_page(NEAR), NEAR);
    EXPECT_GE(victim_of(FAR), 0);
}

// Two pages that take turns in a slot, where a larger table would give each a slot of its own, take each other's slot
// as fills would: once as many victims have come back as the table has slots, the next is the C++ refill's, which works
// out the table's size again, and the table grows between blocks until they part, with no item queued for it. Pages
// that share a slot at every size up to the limit leave it as it is.
TEST_F(TlbVictims, VictimsOfPagesThatALargerTablePartsGrowItUntilItParts) {
    // The window's clock stands still, so that a slow host does not lower the rate at which the pages take turns.
    HookOverride<int64_t (*)()> clock{tlb_use_clock_ns, [] { return int64_t{0}; }};
    process_queued_cpu_work(cpu);
    const size_t initial = tlb_size(fast());
    // Each round, two victims come back; resized, the table holds neither page, which are mapped again.
    const auto take_turns = [&](uint64_t far, size_t rounds) {
        const uint8_t* to_far = make_access(false, MO_UQ, far + 0x40);
        const uint8_t* to_near = make_access(false, MO_UQ, NEAR + 0x48);
        size_t size = 0;
        size_t wrong = 0;
        for (size_t i = 0; i < rounds; i++) {
            if (tlb_size(fast()) != size) {
                size = tlb_size(fast());
                map(far, 3);
                map(NEAR, 1);
            }
            wrong += run(to_far) != host_bytes(3, 0x40, 8);
            wrong += run(to_near) != host_bytes(1, 0x48, 8);
            // As the vCPU between blocks.
            tlb_grow_when_due(cpu);
        }
        EXPECT_EQ(wrong, 0u);
    };

    take_turns(FAR, 4 * initial);
    EXPECT_EQ(tlb_size(fast()), initial);
    EXPECT_EQ(slot_page(NEAR), NEAR);
    EXPECT_GE(victim_of(FAR), 0);

    // Page numbers that differ in bit 14 alone share a slot up to 16,384 slots: it takes a victim for each slot of
    // every size from the first to that one for the table to reach 32,768.
    const uint64_t PARTED = NEAR + (uint64_t{1} << (TARGET_PAGE_BITS + 14));
    ASSERT_LE(initial, 16384u);
    take_turns(PARTED, 16384 + 64);
    EXPECT_EQ(tlb_size(fast()), 32768u);
    EXPECT_EQ(slot_page(NEAR), NEAR);
    EXPECT_EQ(slot_page(PARTED), PARTED);
    EXPECT_EQ(victim_of(PARTED), -1);
    EXPECT_FALSE(cpu_tlb(cpu)->growth_queued);
}

// A victim of a page that a larger table parts from its slot's counts towards the table's growth, in the shared code as
// in the C++ refill, while the table's use is below the share at which it grows by its use alone, even where more than
// half of its slots are in use; from that share on, it does not.
TEST_F(TlbVictims, VictimsCountTowardsGrowthUpToTheUseThatGrowsTheTable) {
    // The window's clock stands still, so that a slow host does not end a window between the cases, whose flush
    // would then size the table by the little use of the window's end.
    HookOverride<int64_t (*)()> clock{tlb_use_clock_ns, [] { return int64_t{0}; }};
    const uint64_t parted = NEAR + (uint64_t{1} << (TARGET_PAGE_BITS + 14));
    const size_t size = tlb_size(fast());
    ASSERT_LE(size, 16384u);
    const struct {
        size_t used;
        bool counts;
    } cases[] = {
        {size / 2 - 1, true},
        {size * 6 / 10, true},
        {(size * TLB_PARTED_USE_TENTHS + 9) / 10 - 1, true},
        {(size * TLB_PARTED_USE_TENTHS + 9) / 10, false},
        {size - 1, false},
    };
    for (const bool shared : {true, false}) {
        for (const auto& [used, counts] : cases) {
            SCOPED_TRACE(testing::Message()
                         << used << " of " << size << " slots in use, " << (shared ? "shared code" : "C++"));
            map(parted, 3);
            map(NEAR, 1);
            ASSERT_GE(victim_of(parted), 0);
            // As though the table held that many other pages; the flush after sees what it holds.
            const size_t held = std::exchange(desc().n_used_entries, used);
            const size_t evictions = desc().window_evictions;
            if (shared) {
                EXPECT_EQ(access(false, MO_UQ, parted + 0x10), host_bytes(3, 0x10, 8));
            } else {
                EXPECT_TRUE(tlb_refill(cpu->env_ptr, parted + 0x10, 8, MMU_DATA_LOAD, 0, false, 0));
            }
            EXPECT_EQ(slot_page(parted), parted);
            EXPECT_EQ(desc().window_evictions, evictions + counts);
            desc().n_used_entries = held;
            flush();
            ASSERT_EQ(tlb_size(fast()), size);
        }
    }
}

// A flagged page, an access that runs into the next page and one that demands an alignment go through the C++ slow
// path, which meets the device, joins the two pages and checks the alignment.
TEST_F(TlbVictims, WhatTheSharedCodeCannotMakeAloneTakesTheCall) {
    // The far page on a device, among the victims.
    tlb_set_page(cpu, FAR, DEVICE, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
    map(NEAR, 1);
    EXPECT_EQ(access(false, MO_UL, FAR + 0x10), 0xd0d0u + 0x10);
    EXPECT_EQ(slot_page(FAR), FAR);
    map(NEAR, 1);
    EXPECT_EQ(access(true, MO_UQ, FAR + 0x20, 0x0123456789abcdef), RETURNED);
    EXPECT_EQ(device.writes, 1u);
    EXPECT_EQ(device.offset, 0x20u);
    EXPECT_EQ(device.value, 0x0123456789abcdefu);
    flush();

    // The far page among the victims, the page after it at a RAM page that does not follow the far one's.
    map(PAST_FAR, 6);
    far_among_victims(3);
    const uint64_t joined = host_bytes(3, TARGET_PAGE_SIZE - 4, 4) | host_bytes(6, 0, 4) << 32;
    EXPECT_EQ(access(false, MO_UQ, PAST_FAR - 4), joined);
}

// An access that demands an alignment and meets it is made by the shared code, at every demand: a byte's, which every
// address meets, its size's, and more or less than its size. With the TLB's lock held by another thread, the C++ slow
// path would wait for it: the shared code makes the access and leaves the pages where they are.
TEST_F(TlbVictims, AnAlignmentThatTheAddressMeetsIsServedFromTheVictims) {
    const struct {
        MemOp memop;
        uint64_t offset;
    } cases[] = {
        {MO_UB | MO_ALIGN, 0x31},   {MO_UW | MO_ALIGN, 0x32},    {MO_UL | MO_ALIGN, 0x34},   {MO_UQ | MO_ALIGN, 0x38},
        {MO_UL | MO_ALIGN_2, 0x32}, {MO_UQ | MO_ALIGN_16, 0x40}, {MO_UB | MO_ALIGN_4, 0x44},
    };
    far_among_victims();
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        LockGuard lock(cpu_tlb(cpu)->common.lock);
        held = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    });
    while (!held) {
        std::this_thread::yield();
    }
    for (const auto& [memop, offset] : cases) {
        SCOPED_TRACE(testing::Message() << "MemOp " << unsigned{memop} << " at " << offset);
        const unsigned size = memop_size(memop);
        const uint64_t value = 0x8877665544332211 >> (64 - 8 * size);
        EXPECT_EQ(access(false, memop, FAR + offset), host_bytes(3, offset, size));
        EXPECT_EQ(access(true, memop, FAR + offset, value), RETURNED);
        EXPECT_EQ(host_bytes(3, offset, size), value);
    }
    done = true;
    holder.join();
    EXPECT_EQ(slot_page(NEAR), NEAR);
    EXPECT_GE(victim_of(FAR), 0);
}

// Each address space keeps its own victims while it is set aside, and the shared code finds those of the current space
// alone, however many changes of space came between; a flush of one space by its ASID while another is current drops
// that space's victims and no other's, and a flush of a page drops it from the victims of every space. The accesses
// are made with the TLB's lock held by another thread first, so that only the shared code can make them (the C++ slow
// path would wait for the lock, and then move the pages).
TEST_F(TlbVictims, EachSpaceTakesBackItsOwnVictimsAfterChangesOfSpace) {
    constexpr MMUIdxMap SPACED = 1;
    constexpr uint64_t SPACES[] = {5, 6, 7};
    process_queued_cpu_work(cpu);  // the reset's flush, which would leave the first space unnamed
    const auto enter = [&](uint64_t space) {
        tlb_switch_asid(cpu, SPACED, space);
        process_queued_cpu_work(cpu);
    };
    const auto locked_access = [&](uint64_t addr) {
        std::atomic<bool> held{false}, done{false};
        std::thread holder([&] {
            LockGuard lock(cpu_tlb(cpu)->common.lock);
            held = true;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
        });
        while (!held) {
            std::this_thread::yield();
        }
        const uint64_t value = access(false, MO_UQ, addr);
        done = true;
        holder.join();
        return value;
    };
    // In space i the far page maps RAM page 2 + i and the near one page 5 + i; the far one is among the victims.
    for (unsigned i = 0; i < 3; i++) {
        enter(SPACES[i]);
        map(FAR, 2 + i);
        map(NEAR, 5 + i);
    }
    // Each round brings back the page that the one before put among the victims.
    for (const bool far : {true, false, true}) {
        for (const unsigned i : {1u, 0u, 2u}) {
            SCOPED_TRACE(testing::Message() << "space " << SPACES[i] << ", the " << (far ? "far" : "near") << " page");
            const uint64_t page = far ? FAR : NEAR, other = far ? NEAR : FAR;
            const unsigned ram_page = far ? 2 + i : 5 + i;
            enter(SPACES[i]);
            ASSERT_GE(victim_of(page), 0);
            EXPECT_EQ(locked_access(page + 0x40), host_bytes(ram_page, 0x40, 8));
            EXPECT_EQ(slot_page(other), other);
            EXPECT_GE(victim_of(page), 0);
            EXPECT_EQ(access(false, MO_UQ, page + 0x48), host_bytes(ram_page, 0x48, 8));
            EXPECT_EQ(slot_page(page), page);
            EXPECT_GE(victim_of(other), 0);
            EXPECT_EQ(victim_of(page), -1);
        }
    }

    // The far pages are in the slots now. A flush of the third space from the first drops its pages alone.
    enter(SPACES[0]);
    tlb_flush_asid_by_mmuidx(cpu, SPACED, SPACES[2]);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(locked_access(NEAR + 0x50), host_bytes(5, 0x50, 8));
    enter(SPACES[1]);
    EXPECT_EQ(locked_access(NEAR + 0x58), host_bytes(6, 0x58, 8));
    enter(SPACES[2]);
    EXPECT_EQ(victim_of(NEAR), -1);
    EXPECT_EQ(victim_of(FAR), -1);
    EXPECT_NE(slot_page(FAR), FAR);

    // The near pages of the first two spaces are among their victims, the far ones in their slots: the shared code made
    // the accesses above and moved nothing, the lock being held. A flush of the near page from the third space, which
    // every space loses, drops it from the victims of the spaces set aside too, and leaves their far pages in place.
    for (const unsigned i : {0u, 1u}) {
        enter(SPACES[i]);
        ASSERT_GE(victim_of(NEAR), 0);
    }
    enter(SPACES[2]);
    tlb_flush_page_by_mmuidx(cpu, NEAR, SPACED);
    process_queued_cpu_work(cpu);
    for (const unsigned i : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "space " << SPACES[i] << " after the flush of a page");
        enter(SPACES[i]);
        EXPECT_EQ(victim_of(NEAR), -1);
        EXPECT_EQ(slot_page(FAR), FAR);
        EXPECT_EQ(access(false, MO_UQ, FAR + 0x60), host_bytes(2 + i, 0x60, 8));
    }
}

}  // namespace
}  // namespace zova
