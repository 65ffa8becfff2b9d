// Flushes broadcast to every vCPU: the others' shares are waited for at the caller's barrier, once for a whole run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/helpers/a64.h"
#include "arm/helpers/sme_mem.h"
#include "arm/helpers/sve_gather.h"
#include "arm/mmu/walk.h"
#include "arm/sysregs/fields.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/guest_atomic.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_internal.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/work_queue.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t PAGE = 0x20000;
constexpr unsigned PAGES = 16;

CPU* new_vcpu() {
    CPU* cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
    cpu->engine = new EngineCpuState;
    jump_cache_clear(cpu);
    tlb_init(cpu);
    cpu->num_ases = 1;
    cpu_address_space_init(cpu, 0, "tlb-broadcast", system_address_space.root);
    if (cpu->engine->address_spaces.empty()) {
        tcg_exec_watch_address_space(cpu, cpu->as);
    }
    cpu_list_add(cpu);
    return cpu;
}

void delete_vcpu(CPU* cpu) {
    cpu_list_remove(cpu);
    process_queued_cpu_work(cpu);
    memory_listener_remove(&cpu->engine->address_spaces.front());
    tlb_destroy(cpu);
    delete std::exchange(cpu->engine, nullptr);
    object_unref(cpu);
}

size_t exclusive_items(CPU* cpu) {
    const auto& list = cpu->work->work_list;
    return std::count_if(list.begin(), list.end(), [](const WorkItem& item) { return item.exclusive; });
}

/// The byte that a DSB's generated code tests.
bool barrier_has_work(CPU* cpu) {
    return reinterpret_cast<const uint8_t*>(cpu->env_ptr)[ENV_TLB_BROADCAST_UNSYNCED_OFFSET] != 0;
}

bool cached(CPU* cpu, uint64_t page, int mmu_idx = 0) {
    const CPUTLBDescFast& fast = cpu_tlb(cpu)->fast[mmu_idx];
    return tlb_entry_hits_page(tlb_entry_at(fast, tlb_index(fast, page)), page);
}

/// Two vCPUs over PAGES pages of RAM at PAGE, each with all of them cached. The caller has no thread of its own here,
/// so it flushes its own TLB at once; the other has one, in guest code, so its share is queued and runs, as it would,
/// before the other's next block or when it next leaves guest code, neither of which it does here while a barrier
/// waits.
struct TwoVcpus {
    BigLockGuard locked;
    GuestRam low{0x10000, "tlb-broadcast-low"};
    std::vector<uint8_t> bytes = std::vector<uint8_t>(PAGES * 0x1000, 0x5a);
    MemoryRegion ram;
    CPU* caller;
    CPU* other;

    TwoVcpus() {
        memory_region_init_ram_ptr(&ram, nullptr, "tlb-broadcast-ram", bytes.size(), bytes.data());
        memory_region_attach_subregion(system_address_space.root, PAGE, &ram);
        caller = new_vcpu();
        other = new_vcpu();
        process_queued_cpu_work(caller);  // what setting up the address spaces queued
        process_queued_cpu_work(other);
        other->thread_created = true;
        other->running = true;
        for (unsigned i = 0; i < PAGES; i++) {
            for (int mmu_idx : {0, 1}) {
                tlb_set_page(caller, page(i), page(i), PAGE_READ | PAGE_WRITE, mmu_idx, 0x1000);
                tlb_set_page(other, page(i), page(i), PAGE_READ | PAGE_WRITE, mmu_idx, 0x1000);
            }
        }
    }
    ~TwoVcpus() {
        other->running = false;
        other->thread_created = false;
        caller->work->work_list.clear();
        delete_vcpu(other);
        delete_vcpu(caller);
        memory_region_del_subregion(system_address_space.root, &ram);
        rcu_drain_callbacks();
        object_unparent(&ram);
    }

    static uint64_t page(unsigned i) { return PAGE + i * 0x1000; }
};

TEST(TlbBroadcast, ARunOfPageFlushesWaitsForTheOthersOnceAtTheBarrier) {
    TwoVcpus m;
    ASSERT_TRUE(cached(m.other, m.page(0)));
    for (unsigned i = 0; i < PAGES; i++) {
        tlb_flush_page(m.caller, m.page(i), FlushScope::AllCpus);
    }
    EXPECT_EQ(exclusive_items(m.caller), 0u) << "no exclusive section before the barrier";
    EXPECT_TRUE(barrier_has_work(m.caller));
    EXPECT_FALSE(cached(m.caller, m.page(0)));
    EXPECT_FALSE(cached(m.caller, m.page(PAGES - 1)));
    EXPECT_TRUE(cpu_work_list_empty(m.other)) << "the other's share waits for the barrier";

    tlb_broadcast_barrier(m.caller);
    EXPECT_EQ(m.other->work->work_list.size(), 1u) << "the run is one flush for the other";
    EXPECT_EQ(exclusive_items(m.caller), 1u);
    EXPECT_FALSE(barrier_has_work(m.caller));
    tlb_broadcast_barrier(m.caller);
    EXPECT_EQ(exclusive_items(m.caller), 1u) << "a second barrier has nothing more to wait for";

    // What the exclusive section waits for: the other leaves guest code, and runs its queue before it goes back.
    process_queued_cpu_work(m.other);
    for (unsigned i = 0; i < PAGES; i++) {
        EXPECT_FALSE(cached(m.other, m.page(i))) << "page " << i;
    }
}

// Where the other is out of guest code, it cannot go back before it has run its queue: the barrier needs no exclusive
// section, which would stop every vCPU, and the other's share still waits in its queue.
TEST(TlbBroadcast, ABarrierAsksForNoExclusiveSectionWhereTheOthersAreOutOfGuestCode) {
    TwoVcpus m;
    m.other->running = false;
    for (unsigned i = 0; i < PAGES; i++) {
        tlb_flush_page(m.caller, m.page(i), FlushScope::AllCpus);
    }
    tlb_broadcast_barrier(m.caller);
    EXPECT_EQ(exclusive_items(m.caller), 0u);
    EXPECT_FALSE(barrier_has_work(m.caller));
    EXPECT_EQ(m.other->work->work_list.size(), 1u);
    process_queued_cpu_work(m.other);
    for (unsigned i = 0; i < PAGES; i++) {
        EXPECT_FALSE(cached(m.other, m.page(i))) << "page " << i;
    }
}

// The wait that comes before an exclusive section: where the shares queued on them have not run, it ends once every
// other vCPU that was in guest code has left it at least once, and does not wait for the caller itself.
TEST(TlbBroadcast, TheWaitForTheOthersEndsWhenTheyLeaveGuestCode) {
    TwoVcpus m;
    async_run_in_loop(m.other, [](CPU*) {});
    async_run_in_loop(m.caller, [](CPU*) {});
    EXPECT_FALSE(cpu_wait_others_left(m.caller, 0)) << "the other stays in guest code";
    EXPECT_TRUE(cpu_wait_others_left(m.other, 0)) << "the caller, its only other, is out of guest code";
    m.caller->running = true;
    EXPECT_FALSE(cpu_wait_others_left(m.other, 0));
    m.other->running = false;
    EXPECT_TRUE(cpu_wait_others_left(m.caller, 0)) << "the caller's own guest code is not waited for";
    m.other->running = true;

    // Left from another thread, before the wait or during it: either way the wait ends, however long the thread takes.
    std::thread leaving([&m] { cpu_exec_end(m.other); });
    EXPECT_TRUE(cpu_wait_others_left(m.caller, int64_t{600} * 1000 * 1000 * 1000));
    leaving.join();
    EXPECT_FALSE(m.other->running);

    // Back in guest code: a later wait waits for its next leaving.
    cpu_exec_start(m.other);
    EXPECT_FALSE(cpu_wait_others_left(m.caller, 0));
    m.caller->running = false;
}

// The others run their shares between two blocks, without leaving guest code: the wait ends once each has run what was
// queued on it before the wait began, while a share queued behind other work waits for the vCPU to leave.
TEST(TlbBroadcast, TheWaitForTheOthersEndsWhenTheyHaveRunTheirSharesInTheirLoop) {
    TwoVcpus m;
    for (unsigned i = 0; i < PAGES; i++) {
        tlb_flush_page(m.caller, m.page(i), FlushScope::AllCpus);
    }
    tlb_broadcast_send(m.caller);
    ASSERT_EQ(m.other->work->work_list.size(), 1u);
    EXPECT_TRUE(m.other->icount_decr_ptr->exit_requested()) << "the other stops at its next block";
    EXPECT_FALSE(m.other->exit_request) << "and need not leave its loop";
    EXPECT_FALSE(cpu_wait_others_left(m.caller, 0));

    const uint32_t exits = m.other->guest_code_exits;
    std::thread between_blocks([&m] { EXPECT_TRUE(process_loop_work(m.other)); });
    EXPECT_TRUE(cpu_wait_others_left(m.caller, int64_t{600} * 1000 * 1000 * 1000));
    between_blocks.join();
    EXPECT_TRUE(m.other->running);
    EXPECT_EQ(m.other->guest_code_exits, exits);
    EXPECT_TRUE(cpu_work_list_empty(m.other));
    for (unsigned i = 0; i < PAGES; i++) {
        EXPECT_FALSE(cached(m.other, m.page(i))) << "page " << i;
    }
    EXPECT_FALSE(process_loop_work(m.other)) << "nothing left to run";

    // Work that needs the global lock or the vCPU out of guest code holds back the shares queued after it.
    bool ran = false;
    async_run_on_cpu(m.other, [&ran](CPU*) { ran = true; });
    tlb_flush_page(m.caller, m.page(0), FlushScope::AllCpus);
    tlb_broadcast_send(m.caller);
    EXPECT_FALSE(process_loop_work(m.other));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(cpu_wait_others_left(m.caller, 0));
    process_queued_cpu_work(m.other);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(cpu_wait_others_left(m.caller, 0));
    m.other->exit_request = false;
}

// A vCPU of several that stores into a page of translated code has the blocks' upkeep hear of it once the store is
// made, before the vCPU goes on: a jump to a block above its own passes over the test for exit requests, and another
// vCPU could run code translated from the old bytes long after the writer had gone on to tell it the code was new.
TEST(TlbBroadcast, AStoreIntoTranslatedCodeIsDoneWithBeforeTheStoreReturns) {
    TwoVcpus m;
    m.caller->base_cflags |= CF_PARALLEL;
    const uint64_t ram_addr = memory_region_ram_offset(&m.ram) + 0x1000;
    tlb_protect_code(ram_addr);
    tlb_set_page(m.caller, m.page(1), m.page(1), PAGE_READ | PAGE_WRITE, 0, 0x1000);
    const uint32_t stores = tb_page_stores(ram_addr);
    cpu_store_mmuidx<uint32_t>(static_cast<ARMCPUState*>(m.caller->env_ptr), m.page(1) + 8, 0xd503201f, 0, 0);
    EXPECT_TRUE(m.caller->engine->code_stores.empty());
    EXPECT_NE(tb_page_stores(ram_addr), stores);
    EXPECT_EQ(m.bytes[0x1000 + 8], 0x1f);
}

// So too an atomic operation's, which stores in place after its lookup has found the page's code: through the helpers
// of generated code, of each width, and of sixteen bytes.
TEST(TlbBroadcast, AnAtomicStoreIntoTranslatedCodeIsDoneWithBeforeTheOperationReturns) {
    TwoVcpus m;
    m.caller->base_cflags |= CF_PARALLEL;
    auto* env = static_cast<ARMCPUState*>(m.caller->env_ptr);
    TCGRuntime runtime{};
    guest_atomic_fill_runtime(&runtime);
    using Rmw32 = uint32_t (*)(ARMCPUState*, uint64_t, uint32_t, MemOpIdx);
    using Rmw64 = uint64_t (*)(ARMCPUState*, uint64_t, uint64_t, MemOpIdx);
    using Cmpxchg64 = uint64_t (*)(ARMCPUState*, uint64_t, uint64_t, uint64_t, MemOpIdx);
    struct Case {
        const char* name;
        void (*operate)(ARMCPUState* env, const TCGRuntime& runtime, uint64_t addr);
    };
    const Case cases[] = {
        {"fetch_add of 32 bits",
         [](ARMCPUState* env, const TCGRuntime& runtime, uint64_t addr) {
             const auto* info = runtime.atomic_helper(TCGAtomicOp::fetch_add, MO_LEUL);
             reinterpret_cast<Rmw32>(info->func())(env, addr, 1, make_memop_idx(MO_LEUL, 0));
         }},
        {"xchg of 64 bits",
         [](ARMCPUState* env, const TCGRuntime& runtime, uint64_t addr) {
             const auto* info = runtime.atomic_helper(TCGAtomicOp::xchg, MO_LEUQ);
             reinterpret_cast<Rmw64>(info->func())(env, addr, 0xd503201fd503201f, make_memop_idx(MO_LEUQ, 0));
         }},
        {"cmpxchg of 64 bits",
         [](ARMCPUState* env, const TCGRuntime& runtime, uint64_t addr) {
             const auto* info = runtime.atomic_helper(TCGAtomicOp::cmpxchg, MO_LEUQ);
             reinterpret_cast<Cmpxchg64>(info->func())(env, addr, 0x5a5a5a5a5a5a5a5a, 1, make_memop_idx(MO_LEUQ, 0));
         }},
        {"cmpxchg of 128 bits",
         [](ARMCPUState* env, const TCGRuntime&, uint64_t addr) {
             const __uint128_t pattern = ~__uint128_t{0} / 0xff * 0x5a;
             cpu_atomic_cmpxchgo_mmu(env, addr, pattern, 2, make_memop_idx(MO_LE | MO_128, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        const uint64_t ram_addr = memory_region_ram_offset(&m.ram) + 0x1000;
        tlb_protect_code(ram_addr);
        tlb_set_page(m.caller, m.page(1), m.page(1), PAGE_READ | PAGE_WRITE, 0, 0x1000);
        const uint32_t stores = tb_page_stores(ram_addr);
        c.operate(env, runtime, m.page(1) + 16);
        EXPECT_TRUE(m.caller->engine->code_stores.empty()) << c.name;
        EXPECT_NE(tb_page_stores(ram_addr), stores) << c.name;
        EXPECT_NE(m.bytes[0x1000 + 16], 0x5a) << c.name;
        std::fill_n(m.bytes.begin() + 0x1000, 0x40, 0x5a);
        m.caller->engine->code_stores.clear();
        m.caller->exit_request = false;
    }
}

/// Walks a table at `addr`, whose bytes are at `host`, that maps 0 with one level 1 block of Normal memory whose access
/// flag the walk sets; says whether it did.
bool walk_setting_the_access_flag(ARMCPUState* env, uint64_t addr, uint8_t* host) {
    store_le<uint64_t>(host, 1 << 2 | 1);
    env->features |=
        arm_feature_bit(ARM_FEATURE_AARCH64) | arm_feature_bit(ARM_FEATURE_V8) | arm_feature_bit(ARM_FEATURE_LPAE);
    env->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
    env->aarch64 = true;
    env_archcpu(env)->isar.id_aa64mmfr1 |= 1;  // the hardware sets access flags
    env->sysregs.sctlr_el[1] = SCTLR_M;
    env->sysregs.tcr_el[1] = 25 | uint64_t{5} << 32 | uint64_t{1} << 39;  // 39 bits, IPS 48 bits, HA
    env->sysregs.ttbr0_el[1] = addr;
    env->sysregs.mair_el[1] = 0xff04;
    PtwRequest ptw{.mmu_idx = ARMMMUIdx_Stage1_E1};
    TranslateResult result{};
    ARMFaultInfo fi{};
    const bool fault = get_phys_addr_with_request(env, &ptw, 0x1234, MMU_DATA_LOAD, &result, &fi);
    return !fault && result.entry.phys_addr == 0x1234 && (host[1] & 1 << 2);
}

// So too a helper's that stores through the host address that a probe gave, once every access has been checked: a
// block zeroed, contiguous and scattered vector stores, a store of a matrix slice, and the walker's setting of a
// descriptor's access flag.
TEST(TlbBroadcast, AStoreThroughAProbeIntoTranslatedCodeIsDoneWithBeforeTheHelperReturns) {
    TwoVcpus m;
    m.caller->base_cflags |= CF_PARALLEL;
    auto* env = static_cast<ARMCPUState*>(m.caller->env_ptr);
    using Words = SveElement<uint32_t, uint32_t, false, std::endian::little>;
    using Doublewords = SveElement<uint64_t, uint64_t, false, std::endian::little>;
    struct Case {
        const char* name;
        /// Stores at `addr`, whose bytes are at `host`; says whether they were stored.
        bool (*operate)(ARMCPUState* env, uint64_t addr, uint8_t* host);
    };
    const Case cases[] = {
        {"DC ZVA",
         [](ARMCPUState* env, uint64_t addr, uint8_t* host) {
             helper_dc_zva(env, addr);
             return host[0] == 0 && host[63] == 0;
         }},
        {"ST1W",
         [](ARMCPUState* env, uint64_t addr, uint8_t* host) {
             const uint64_t all_words[4] = {0x1111, 0, 0, 0};
             std::memset(sve_zreg(env, 3), 0x11, 16);
             sve_st_r<Words, uint32_t, 1, false>(env, const_cast<uint64_t*>(all_words), addr, simd_desc(16, 16, 3));
             return host[0] == 0x11 && host[15] == 0x11;
         }},
        {"ST1D scatter",
         [](ARMCPUState* env, uint64_t addr, uint8_t* host) {
             uint64_t data[2] = {0x2222222222222222, 0x2222222222222222};
             uint64_t offsets[2] = {0, 8};
             uint64_t both[4] = {0x101, 0, 0, 0};
             sve_st_scatter<Doublewords, uint64_t, SveOffset::Whole64, false>(env, data, both, offsets, addr,
                                                                              simd_desc(16, 16, 0));
             return host[0] == 0x22 && host[15] == 0x22;
         }},
        {"ST1W of a tile slice",
         [](ARMCPUState* env, uint64_t addr, uint8_t* host) {
             uint8_t slice[16];
             std::memset(slice, 0x33, sizeof slice);
             const uint64_t all_words[4] = {0x1111, 0, 0, 0};
             sme_st1<uint32_t, std::endian::little, false, false>(env, slice, all_words, addr, simd_desc(16, 16, 0));
             return host[0] == 0x33 && host[15] == 0x33;
         }},
        {"the walker's access flag", walk_setting_the_access_flag},
    };
    for (const Case& c : cases) {
        const uint64_t ram_addr = memory_region_ram_offset(&m.ram) + 0x1000;
        tlb_protect_code(ram_addr);
        tlb_set_page(m.caller, m.page(1), m.page(1), PAGE_READ | PAGE_WRITE, 0, 0x1000);
        const uint32_t stores = tb_page_stores(ram_addr);
        EXPECT_TRUE(c.operate(env, m.page(1), &m.bytes[0x1000])) << c.name;
        EXPECT_TRUE(m.caller->engine->code_stores.empty()) << c.name;
        EXPECT_NE(tb_page_stores(ram_addr), stores) << c.name;
        std::fill_n(m.bytes.begin() + 0x1000, 0x1000, 0x5a);
        m.caller->engine->code_stores.clear();
        m.caller->exit_request = false;
    }
}

// A walk may fill the TLB for an access whose other page was probed for a store not yet made: the walk counts its own
// store alone, and leaves that one to be counted once it is made.
TEST(TlbBroadcast, AWalkCountsItsOwnStoreAloneAndLeavesTheAccessThatItServesItsOwn) {
    TwoVcpus m;
    m.caller->base_cflags |= CF_PARALLEL;
    auto* env = static_cast<ARMCPUState*>(m.caller->env_ptr);
    const uint64_t ram_addr = memory_region_ram_offset(&m.ram) + 0x1000;
    tlb_protect_code(ram_addr);
    const std::pair<uint64_t, uint64_t> pending{ram_addr + 0x1000, ram_addr + 0x1010};
    m.caller->engine->code_stores.push_back(pending);
    const uint32_t stores = tb_page_stores(ram_addr);
    EXPECT_TRUE(walk_setting_the_access_flag(env, m.page(1), &m.bytes[0x1000]));
    EXPECT_NE(tb_page_stores(ram_addr), stores);
    ASSERT_EQ(m.caller->engine->code_stores.size(), 1u);
    EXPECT_EQ(m.caller->engine->code_stores[0], pending);
    m.caller->engine->code_stores.clear();
    m.caller->exit_request = false;
}

// A page that lies far from the caller's run sends the run to the other, where it joins the flush queued there if it
// continues that, by its address and its indexes; a page near the run joins it, with the pages between; and once the
// other has started on what it was sent, the next run starts afresh.
TEST(TlbBroadcast, ARunGoesToAnotherWhenAPageLiesFarFromIt) {
    TwoVcpus m;
    const auto flush = [&m](unsigned i, MMUIdxMap idxmap) {
        tlb_flush_page_by_mmuidx(m.caller, m.page(i), idxmap, FlushScope::AllCpus);
        return m.other->work->work_list.size();
    };
    EXPECT_EQ(flush(4, 1), 0u);
    EXPECT_EQ(flush(60, 1), 1u) << "a page far away sends page 4";
    EXPECT_EQ(flush(58, 1), 1u) << "page 58 lies near page 60";
    EXPECT_EQ(flush(3, 1), 2u) << "page 3 lies far from them, and pages 58 to 60 do not continue page 4 on the other";
    EXPECT_EQ(flush(6, 2), 2u) << "other indexes send page 3, which continues page 4 on the other";
    tlb_broadcast_barrier(m.caller);
    EXPECT_EQ(m.other->work->work_list.size(), 3u) << "page 6 is of other indexes";
    process_queued_cpu_work(m.other);
    for (unsigned i = 0; i < PAGES; i++) {
        EXPECT_EQ(cached(m.other, m.page(i)), i != 3 && i != 4) << "page " << i;
    }
    EXPECT_FALSE(cached(m.other, m.page(6), 1));
    EXPECT_TRUE(cached(m.other, m.page(5), 1));
    EXPECT_EQ(flush(8, 1), 0u);
    EXPECT_EQ(flush(10, 1), 0u) << "a gap of one page";
    tlb_broadcast_barrier(m.caller);
    EXPECT_EQ(m.other->work->work_list.size(), 1u);
    process_queued_cpu_work(m.other);
    for (unsigned i : {8, 9, 10}) {
        EXPECT_FALSE(cached(m.other, m.page(i))) << "page " << i;
    }
}

// A guest that flushes a range page by page, as a 32-bit Linux does for every range of its own, costs another vCPU one
// item even where that vCPU runs its queue between every two pages, as one that sleeps does when each item wakes it.
// Items that came one for each page held it for seconds under the global lock, which stalled the whole machine.
TEST(TlbBroadcast, ARunReachesAnotherThatKeepsRunningItsQueueAsOneFlush) {
    TwoVcpus m;
    size_t items = 0;
    for (unsigned i = 0; i < PAGES; i++) {
        tlb_flush_page(m.caller, m.page(i), FlushScope::AllCpus);
        items += m.other->work->work_list.size();
        process_queued_cpu_work(m.other);
    }
    EXPECT_EQ(items, 0u);
    EXPECT_TRUE(cached(m.other, m.page(0))) << "until the caller's barrier, or its leaving guest code";

    // Leaving guest code sends the run without waiting for it; the barrier that comes later still does.
    tlb_broadcast_send(m.caller);
    EXPECT_EQ(m.other->work->work_list.size(), 1u);
    EXPECT_EQ(exclusive_items(m.caller), 0u);
    EXPECT_TRUE(barrier_has_work(m.caller));
    tlb_broadcast_barrier(m.caller);
    EXPECT_EQ(m.other->work->work_list.size(), 1u) << "nothing more to send";
    EXPECT_EQ(exclusive_items(m.caller), 1u);
    process_queued_cpu_work(m.other);
    for (unsigned i = 0; i < PAGES; i++) {
        EXPECT_FALSE(cached(m.other, m.page(i))) << "page " << i;
    }
}

// Flushes that stay local, or that reached no thread that had to queue them, leave nothing for a barrier.
TEST(TlbBroadcast, ABarrierWithNothingQueuedOnOthersAsksForNoExclusiveSection) {
    BigLockGuard locked;
    GuestRam low(0x10000, "tlb-broadcast-low");
    CPU* caller = new_vcpu();
    CPU* other = new_vcpu();
    process_queued_cpu_work(caller);  // what setting up the address spaces queued
    process_queued_cpu_work(other);
    tlb_flush_page(caller, PAGE, FlushScope::Local);
    tlb_flush_page(caller, PAGE, FlushScope::AllCpus);  // the other has no thread: flushed at once
    EXPECT_FALSE(barrier_has_work(caller));
    tlb_broadcast_barrier(caller);
    EXPECT_EQ(exclusive_items(caller), 0u);
    EXPECT_TRUE(cpu_work_list_empty(other));
    delete_vcpu(other);
    delete_vcpu(caller);
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
