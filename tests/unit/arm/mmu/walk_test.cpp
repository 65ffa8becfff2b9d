// The page-table walkers, run as the debugger's lookups over tables in a RAM region, and the fault status values.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/m_profile.h"
#include "arm/mmu/fault.h"
#include "arm/mmu/walk.h"
#include "arm/sysregs/fields.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/zom/object.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/guest_ram.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 8 << 20;

// Long descriptors.
constexpr uint64_t TABLE = 3;
constexpr uint64_t PAGE = 3;
constexpr uint64_t BLOCK = 1;
constexpr uint64_t AF = 1 << 10;
constexpr uint64_t AP_RO = 1 << 7;
constexpr uint64_t AP_EL0 = 1 << 6;

/// An unrealized CPU of a model whose address spaces are one RAM region, and whose walks the debugger makes.
class WalkTest : public ::testing::Test {
protected:
    ~WalkTest() override {
        for (Object* cpu : made_) {
            object_unref(cpu);
        }
    }

    ARMCPU* make(const char* model) {
        ARMCPU* cpu = static_cast<ARMCPU*>(object_new(std::string(model) + "-arm-cpu"));
        cpu->num_ases = 2;
        cpu->address_spaces = {&system_address_space, &system_address_space};
        made_.push_back(cpu);
        return cpu;
    }

    /// The same, with the features that realize would settle from the model's own.
    ARMCPU* make_settled(const char* model) {
        ARMCPU* cpu = make(model);
        EXPECT_TRUE(arm_cpu_settle_features(cpu, nullptr)) << model;
        return cpu;
    }

    void put64(uint64_t pa, uint64_t value) { store_le<uint64_t>(ram_.data() + pa, value); }
    void put32(uint64_t pa, uint32_t value) { store_le<uint32_t>(ram_.data() + pa, value); }

    /// A lookup of the debugger's kind, which touches neither the TLB nor the tables.
    bool walk(ARMCPU* cpu, uint64_t va, MMUAccessType type, ARMMMUIdx idx, TranslateResult* res, ARMFaultInfo* fi,
              bool secure = false) {
        *res = {};
        *fi = {};
        PtwRequest ptw{.mmu_idx = idx, .secure = secure, .debug = true};
        return get_phys_addr_with_request(&cpu->env, &ptw, va, type, res, fi);
    }

    /// An EL1 AArch64 regime with the 4 KB granule and a 39-bit lower range, whose tables start at `ttbr`.
    static void aa64_el1(ARMCPU* cpu, uint64_t ttbr, uint64_t tcr = 25) {
        ARMCPUState* env = &cpu->env;
        env->features |=
            arm_feature_bit(ARM_FEATURE_AARCH64) | arm_feature_bit(ARM_FEATURE_V8) | arm_feature_bit(ARM_FEATURE_LPAE);
        env->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
        env->aarch64 = true;
        env->sysregs.sctlr_el[1] = SCTLR_M;
        env->sysregs.tcr_el[1] = tcr | uint64_t{5} << 32;  // IPS: 48 bits
        env->sysregs.ttbr0_el[1] = ttbr;
        env->sysregs.mair_el[1] = 0xff04;  // index 0 Device-nGnRE, index 1 Normal write-back
    }

    BigLockGuard lock_;  // the memory map changes under the lock
    GuestRam ram_{RAM_SIZE, "walk-ram"};
    std::vector<Object*> made_;
};

TEST_F(WalkTest, LongDescriptorPagesAndBlocksOfEachGranule) {
    ARMCPU* cpu = make("cortex-a76");
    TranslateResult res;
    ARMFaultInfo fi;

    // 4 KB granule, 39-bit range: levels 1 to 3.
    aa64_el1(cpu, 0x10000);
    put64(0x10000 + 8 * 1, 0x11000 | TABLE);                // VA 0x40000000
    put64(0x11000 + 8 * 1, 0x12000 | TABLE);                // VA 0x40200000
    put64(0x12000 + 8 * 3, 0x345000 | AF | 1 << 2 | PAGE);  // VA 0x40203000, attribute index 1
    put64(0x11000 + 8 * 2, 0x600000 | AF | AP_RO | BLOCK);  // VA 0x40400000, a 2 MB block
    ASSERT_FALSE(walk(cpu, 0x40203abc, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x345abcu);
    EXPECT_EQ(res.entry.lg_page_size, 12);
    EXPECT_EQ(res.cacheattrs.attrs, 0xff);
    EXPECT_EQ(res.entry.prot & (PAGE_READ | PAGE_WRITE), PAGE_READ | PAGE_WRITE);
    ASSERT_FALSE(walk(cpu, 0x40456789, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x656789u);
    EXPECT_EQ(res.entry.lg_page_size, 21);
    EXPECT_EQ(res.cacheattrs.attrs, 0x04);
    // Read-only: a store is a permission fault at the block's level, long format 0xc + level.
    EXPECT_TRUE(walk(cpu, 0x40456789, MMU_DATA_STORE, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoPermission);
    EXPECT_EQ(fi.level, 2);
    EXPECT_EQ(arm_fi_to_lfsc(&fi), 0x20eu);

    // 64 KB granule (TG0 = 1), 42-bit range: levels 2 and 3, 8192 entries each.
    aa64_el1(cpu, 0x20000, 22 | 1u << 14);
    put64(0x20000 + 8 * 1, 0x30000 | TABLE);       // VA 0x20000000
    put64(0x30000 + 8 * 2, 0x7e0000 | AF | PAGE);  // VA 0x20020000
    ASSERT_FALSE(walk(cpu, 0x2002fff0, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x7efff0u);
    EXPECT_EQ(res.entry.lg_page_size, 16);

    // 16 KB granule (TG0 = 2), 36-bit range: levels 2 and 3.
    aa64_el1(cpu, 0x40000, 28 | 2u << 14);
    put64(0x40000 + 8 * 3, 0x44000 | TABLE);       // VA 0x06000000
    put64(0x44000 + 8 * 5, 0x578000 | AF | PAGE);  // VA 0x06014000
    ASSERT_FALSE(walk(cpu, 0x06017ff8, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x57bff8u);
    EXPECT_EQ(res.entry.lg_page_size, 14);
}

TEST_F(WalkTest, LongDescriptorFaultsAndTheirLevels) {
    ARMCPU* cpu = make("cortex-a57");
    TranslateResult res;
    ARMFaultInfo fi;
    aa64_el1(cpu, 0x10000);
    put64(0x10000 + 8 * 1, 0x11000 | TABLE);
    put64(0x11000 + 8 * 1, 0x12000 | TABLE);
    put64(0x12000 + 8 * 4, 0x345000 | AF | BLOCK);           // a block encoding at level 3 is invalid
    put64(0x11000 + 8 * 3, uint64_t{1} << 47 | AF | BLOCK);  // beyond the 44 bits of the cortex-a57
    put64(0x10000 + 8 * 2, 0x40000000 | AF | BLOCK);         // a 1 GB block at level 1 is fine

    struct Case {
        uint64_t va;
        ARMFaultKind type;
        int level;
    } cases[] = {
        {0x40204000, ARMFault_NoTranslation, 3},
        {0x40600000, ARMFault_AddressTooWide, 2},
        {0x40000000 + (uint64_t{5} << 21), ARMFault_NoTranslation, 2},  // an empty level-2 entry
        {uint64_t{1} << 40, ARMFault_NoTranslation, 0},                 // above the 39-bit lower range
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(walk(cpu, c.va, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi)) << std::hex << c.va;
        EXPECT_EQ(fi.type, c.type) << std::hex << c.va;
        EXPECT_EQ(fi.level, c.level) << std::hex << c.va;
        EXPECT_FALSE(fi.at_stage2);
    }
    ASSERT_FALSE(walk(cpu, 0x80001234, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x40001234u);
    EXPECT_EQ(res.entry.lg_page_size, 30);

    // T0SZ below its legal range is a fault at level 0, not a clamped walk.
    cpu->env.sysregs.tcr_el[1] = 10;
    EXPECT_TRUE(walk(cpu, 0x40203000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoTranslation);
    EXPECT_EQ(fi.level, 0);

    // The 4 KB granule has no blocks at level 0 without the 52-bit format: a 48-bit range starts there.
    aa64_el1(cpu, 0x10000, 16);
    put64(0x10000, 0 | AF | BLOCK);
    EXPECT_TRUE(walk(cpu, 0x1000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoTranslation);
    EXPECT_EQ(fi.level, 0);
    // Nor at level -1 with it, where a 52-bit range starts; a block there without its access flag is no access-flag
    // fault either.
    ARMCPU* lpa2 = make_settled("max");
    for (const uint64_t flags : {AF | BLOCK, uint64_t{BLOCK}}) {
        aa64_el1(lpa2, 0x10000, 12 | uint64_t{1} << 59);  // T0SZ 12, DS
        put64(0x10000, flags);
        EXPECT_TRUE(walk(lpa2, 0x1000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi)) << flags;
        EXPECT_EQ(fi.type, ARMFault_NoTranslation) << flags;
        EXPECT_EQ(fi.level, -1) << flags;
    }
}

// Where the descriptors hold address bits above 48 (the 52-bit format, or the 64 KB granule on a CPU with 52-bit
// physical addresses), those bits belong to the output address whatever size the TCR asks for: beyond that size
// they are an Address size fault, never dropped.
TEST_F(WalkTest, HighOutputAddressBitsAreCheckedAgainstTheOutputSize) {
    ARMCPU* cpu = make_settled("max");
    ASSERT_EQ(arm_pamax(cpu), 52u);
    TranslateResult res;
    ARMFaultInfo fi;
    constexpr uint64_t DS = uint64_t{1} << 59;
    constexpr uint64_t TG0_64K = 1u << 14;
    constexpr uint64_t IPS_MASK = uint64_t{7} << 32;
    struct Case {
        const char* name;
        uint64_t tcr;  ///< T0SZ, granule and DS; the IPS field comes from `ips`.
        unsigned ips;
        uint64_t ttbr_high;  ///< Bits [5:2] of TTBR0: address bits [51:48] of the table in the 52-bit formats.
        uint64_t table;      ///< The table descriptor that the block hangs from, at 0x10000.
        uint64_t block;      ///< The block descriptor, at 0x11000.
        uint64_t va;
        bool faults;
        int level;
        uint64_t pa;
    } cases[] = {
        // 4 KB granule, 52-bit format, 48-bit input: a level-0 table and a 1 GB block at level 1.
        {"ds block bit 50, 52-bit size", 16 | DS, 6, 0, 0x11000 | TABLE, 0x40000000 | 1u << 8 | AF | BLOCK, 0x40001234,
         false, 0, uint64_t{1} << 50 | 0x40001234},
        {"ds block bit 50, 48-bit size", 16 | DS, 5, 0, 0x11000 | TABLE, 0x40000000 | 1u << 8 | AF | BLOCK, 0x40001234,
         true, 1, 0},
        {"ds table bit 51, 48-bit size", 16 | DS, 5, 0, 0x11000 | 1u << 9 | TABLE, 0x40000000 | AF | BLOCK, 0x40001234,
         true, 0, 0},
        {"ds base bit 48, 48-bit size", 16 | DS, 5, 1u << 2, 0x11000 | TABLE, 0x40000000 | AF | BLOCK, 0x40001234, true,
         0, 0},
        // 64 KB granule, 42-bit input: a 512 MB block in the level-2 table at 0x10000.
        {"64K block bit 48, 52-bit size", 22 | TG0_64K, 6, 0, 0x20000000 | 1u << 12 | AF | BLOCK, 0, 0x20001234, false,
         0, uint64_t{1} << 48 | 0x20001234},
        {"64K block bit 48, 48-bit size", 22 | TG0_64K, 5, 0, 0x20000000 | 1u << 12 | AF | BLOCK, 0, 0x20001234, true,
         2, 0},
    };
    for (const Case& c : cases) {
        aa64_el1(cpu, 0x10000 | c.ttbr_high, c.tcr);
        cpu->env.sysregs.tcr_el[1] = (cpu->env.sysregs.tcr_el[1] & ~IPS_MASK) | uint64_t{c.ips} << 32;
        const bool granule_64k = c.tcr & TG0_64K;
        put64(0x10000 + 8 * (granule_64k ? 1 : 0), c.table);
        put64(0x11000 + 8 * 1, c.block);
        const bool faulted = walk(cpu, c.va, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi);
        EXPECT_EQ(faulted, c.faults) << c.name;
        if (c.faults) {
            EXPECT_EQ(fi.type, ARMFault_AddressTooWide) << c.name;
            EXPECT_EQ(fi.level, c.level) << c.name;
        } else {
            EXPECT_EQ(res.entry.phys_addr, c.pa) << c.name;
        }
    }
}

// In the 52-bit formats TTBR bits [5:2] are address bits [51:48] of the table, and no part of its low address: a table
// of a few entries there lies on 64 bytes, and the walk reads it from there.
TEST_F(WalkTest, A52BitTableBaseTakesNoLowAddressBitsFromTheRegister) {
    ARMCPU* cpu = make_settled("max");
    constexpr uint64_t HIGH = uint64_t{1} << 50;
    GuestRam high{0x10000, "walk-high-ram", HIGH};
    constexpr uint64_t DS = uint64_t{1} << 59;
    constexpr uint64_t TG0_64K = 1u << 14;
    constexpr uint64_t IPS_52 = uint64_t{6} << 32;
    TranslateResult res;
    ARMFaultInfo fi;
    struct Case {
        const char* name;
        uint64_t tcr;
        uint64_t table;  ///< The first entry of the two-entry start table at HIGH + 0x40.
        uint64_t va, pa;
    } cases[] = {
        // 4 KB granule, 52-bit format, 49-bit input: level -1 resolves one bit; then levels 0 and 1.
        {"ds level -1", 15 | DS | IPS_52, 0x11000 | TABLE, 0x40001234, 0x40001234},
        // 64 KB granule, 43-bit input: level 1 resolves one bit; then a 512 MB block at level 2.
        {"64K level 1", 21 | TG0_64K | IPS_52, 0x20000 | TABLE, 0x20001234, 0x20001234},
    };
    put64(0x11000, 0x12000 | TABLE);
    put64(0x12000 + 8 * 1, 0x40000000 | AF | BLOCK);
    put64(0x20000 + 8 * 1, 0x20000000 | AF | BLOCK);
    for (const Case& c : cases) {
        // Address bits [51:48] of the table are 0b0100: TTBR bit 4, which is no address bit below 64.
        aa64_el1(cpu, 0x40 | 4u << 2, c.tcr);
        cpu->env.sysregs.tcr_el[1] = c.tcr;
        store_le<uint64_t>(high.data() + 0x40, c.table);
        store_le<uint64_t>(high.data() + 0x50, 0);
        ASSERT_FALSE(walk(cpu, c.va, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi)) << c.name << " " << fi.type;
        EXPECT_EQ(res.entry.phys_addr, c.pa) << c.name;
    }
}

TEST_F(WalkTest, UnprivilegedAccessAndPrivilegedExecuteNever) {
    ARMCPU* cpu = make("cortex-a57");
    TranslateResult res;
    ARMFaultInfo fi;
    aa64_el1(cpu, 0x10000);
    put64(0x10000 + 8 * 1, 0x11000 | TABLE);
    put64(0x11000 + 8 * 0, 0x200000 | AF | BLOCK);           // EL1 only
    put64(0x11000 + 8 * 1, 0x400000 | AF | AP_EL0 | BLOCK);  // EL0 too: so never executable at EL1

    EXPECT_TRUE(walk(cpu, 0x40000000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E0, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoPermission);
    ASSERT_FALSE(walk(cpu, 0x40000000, MMU_INST_FETCH, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_TRUE(res.entry.prot & PAGE_EXEC);
    ASSERT_FALSE(walk(cpu, 0x40200000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E0, &res, &fi));
    EXPECT_TRUE(res.entry.attrs.user);
    EXPECT_TRUE(walk(cpu, 0x40200000, MMU_INST_FETCH, ARMMMUIdx_Stage1_E1, &res, &fi));
    // PAN refuses EL1 the data that EL0 may reach.
    EXPECT_TRUE(walk(cpu, 0x40200000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1_PAN, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoPermission);
}

TEST_F(WalkTest, TwoStagesIntersectAndReportTheIntermediateAddress) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    TranslateResult res;
    ARMFaultInfo fi;
    aa64_el1(cpu, 0x10000);
    env->features |= arm_feature_bit(ARM_FEATURE_EL2);
    env->sysregs.hcr_el2 = HCR_VM | HCR_RW;
    // Stage 2: 4 KB granule, 32-bit IPA space (T0SZ 32), starting at level 1 (SL0 = 1).
    env->sysregs.vtcr_el2 = 32 | 1u << 6 | uint64_t{5} << 16;
    env->sysregs.vttbr_el2 = 0x50000;
    env->sysregs.sctlr_el[2] = 0;
    // Stage 2 maps IPA 0x00000000-0x3fffffff one to one, read-only for the second 2 MB block.
    put64(0x50000, 0x51000 | TABLE);
    put64(0x51000 + 8 * 0, 0x000000 | AF | 3 << 6 | 0xf << 2 | BLOCK);  // S2AP read/write, Normal
    put64(0x51000 + 8 * 1, 0x200000 | AF | 1 << 6 | 0xf << 2 | BLOCK);  // read only
    // Stage 1, whose tables lie in the first block.
    put64(0x10000 + 8 * 1, 0x11000 | TABLE);
    put64(0x11000 + 8 * 1, 0x12000 | TABLE);
    put64(0x12000 + 8 * 0, 0x201000 | AF | 1 << 2 | PAGE);  // VA 0x40200000 -> IPA 0x201000
    put64(0x12000 + 8 * 1, 0x7ff000 | AF | 1 << 2 | PAGE);  // VA 0x40201000 -> IPA 0x7ff000

    ASSERT_FALSE(walk(cpu, 0x40200010, MMU_DATA_LOAD, ARMMMUIdx_E10_1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x201010u);
    EXPECT_EQ(res.entry.lg_page_size, 21);  // the larger of the two stages
    EXPECT_EQ(res.entry.prot & (PAGE_READ | PAGE_WRITE), PAGE_READ);
    EXPECT_EQ(res.cacheattrs.attrs, 0xff);

    // Stage 2 has nothing at IPA 0x7ff000's block: a stage-2 fault that names the intermediate address.
    put64(0x51000 + 8 * 3, 0);
    EXPECT_TRUE(walk(cpu, 0x40201000, MMU_DATA_LOAD, ARMMMUIdx_E10_1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoTranslation);
    EXPECT_TRUE(fi.at_stage2);
    EXPECT_FALSE(fi.on_s1_walk);
    EXPECT_TRUE(fi.s2_nonsecure);
    EXPECT_EQ(fi.fault_ipa, 0x7ff000u);

    // A stage-1 table outside what stage 2 maps: a stage-2 fault on the stage-1 walk.
    env->sysregs.ttbr0_el[1] = 0x80000000;
    EXPECT_TRUE(walk(cpu, 0x40200010, MMU_DATA_LOAD, ARMMMUIdx_E10_1, &res, &fi));
    EXPECT_TRUE(fi.at_stage2);
    EXPECT_TRUE(fi.on_s1_walk);
    EXPECT_EQ(fi.fault_ipa, 0x80000008u);

    // With TGE, stage 1 is off even for the stage-1 index.
    env->sysregs.hcr_el2 = HCR_TGE | HCR_RW;
    EXPECT_TRUE(regime_translation_disabled(env, ARMMMUIdx_Stage1_E1, false));
}

// The level that a stage-2 walk starts at, from SL0, and SL2 in the 52-bit format, against the granule, the input
// size and the implemented physical size; a reserved or unusable start is a fault at level 0. The tables hold a
// table at the start level and another below it, whose empty entry is a fault two levels down.
TEST_F(WalkTest, StageTwoStartLevels) {
    TranslateResult res;
    ARMFaultInfo fi;
    constexpr uint64_t DS = uint64_t{1} << 32;
    constexpr uint64_t SL2 = uint64_t{1} << 33;
    constexpr uint64_t TG0_16K = 2u << 14;
    constexpr uint64_t TG0_64K = 1u << 14;
    constexpr auto SL0 = [](uint64_t sl0) { return sl0 << 6; };
    constexpr auto PS = [](uint64_t ps) { return ps << 16; };
    struct Case {
        const char* name;
        const char* model;
        bool without_ttst;
        uint64_t vtcr;
        int level;  ///< Of the fault: the start level plus two, or 0 for a refused setup.
    } cases[] = {
        {"4K level 1", "cortex-a57", false, 32 | SL0(1) | PS(2), 3},
        // The output size of the TCR does not decide which start levels there are: the implemented one does.
        {"4K level 0, 40-bit PS", "cortex-a57", false, 20 | SL0(2) | PS(2), 2},
        {"4K level 0, 40 bits implemented", "cortex-a15", false, 24 | SL0(2) | PS(2), 0},
        {"4K SL0 3 without TTST", "cortex-a57", false, 28 | SL0(3) | PS(2), 0},
        {"4K SL2, 52 bits", "max", false, 12 | SL2 | DS | PS(6), 1},
        {"4K SL2, 49 bits", "max", false, 15 | SL2 | DS | PS(6), 1},
        {"4K SL2 with SL0 1", "max", false, 12 | SL2 | SL0(1) | DS | PS(6), 0},
        {"4K SL2 without DS counts as clear", "max", false, 32 | SL2 | SL0(1) | PS(5), 3},
        {"4K SL0 3, 52 bits, without TTST", "max", true, 12 | SL0(3) | DS | PS(6), 0},
        {"4K 49 bits from level 0", "max", false, 15 | SL0(2) | DS | PS(6), 2},
        {"16K level 0 with DS", "max", false, 12 | SL0(3) | TG0_16K | DS | PS(6), 2},
        {"16K level 0 without DS", "max", false, 16 | SL0(3) | TG0_16K | PS(5), 0},
        {"64K SL0 3", "max", false, 12 | SL0(3) | TG0_64K | PS(6), 0},
        {"64K level 1", "max", false, 12 | SL0(2) | TG0_64K | PS(6), 3},
    };
    for (const Case& c : cases) {
        ARMCPU* cpu = make_settled(c.model);
        if (c.without_ttst) {
            cpu->isar.id_aa64mmfr2 = ID_AA64MMFR2::ST.with(cpu->isar.id_aa64mmfr2, 0);
        }
        ARMCPUState* env = &cpu->env;
        aa64_el1(cpu, 0);
        env->features |= arm_feature_bit(ARM_FEATURE_EL2);
        env->sysregs.hcr_el2 = HCR_VM | HCR_RW;
        env->sysregs.vtcr_el2 = c.vtcr;
        // At 64 KB, the largest granule, so that every granule finds its tables there.
        env->sysregs.vttbr_el2 = 0x10000;
        std::memset(ram_.data() + 0x10000, 0, 0x30000);
        put64(0x10000, 0x20000 | TABLE);
        put64(0x20000, 0x30000 | TABLE);
        EXPECT_TRUE(walk(cpu, 0, MMU_DATA_LOAD, ARMMMUIdx_Stage2, &res, &fi)) << c.name;
        EXPECT_EQ(fi.type, ARMFault_NoTranslation) << c.name;
        EXPECT_EQ(fi.level, c.level) << c.name;
    }
}

// In Secure state, stage 1's NS bit picks the IPA space and with it the stage-2 tables: VSTTBR_EL2 for the Secure
// space, VTTBR_EL2 for the Non-secure one. VSTCR_EL2.SW and VTCR_EL2.NSW say in which PA space each one's tables
// lie; SW or SA, and for the Non-secure IPA space also NSW or NSA, make the output Non-secure.
TEST_F(WalkTest, SecureStageTwoTablesAndAddressSpaces) {
    ARMCPU* cpu = make_settled("max");
    ARMCPUState* env = &cpu->env;
    HostRam secure_ram(RAM_SIZE);
    MemoryRegion secure_region;
    AddressSpace secure_space;
    memory_region_init_ram_ptr(&secure_region, nullptr, "walk-secure-ram", RAM_SIZE, secure_ram.data());
    address_space_setup(&secure_space, &secure_region, "walk-secure");
    cpu->address_spaces[1] = &secure_space;

    constexpr uint64_t SW = uint64_t{1} << 29, SA = uint64_t{1} << 30;
    constexpr uint64_t NSW = uint64_t{1} << 29, NSA = uint64_t{1} << 30;
    constexpr uint64_t S2_BLOCK = AF | 3 << 6 | 0xf << 2 | BLOCK;
    TranslateResult res;
    ARMFaultInfo fi;
    struct Case {
        uint64_t vstcr, vtcr;
    } cases[] = {{0, 0}, {SW, 0}, {SA, 0}, {0, NSW}, {0, NSA}, {SW, NSW}};
    for (const Case& c : cases) {
        const bool sw = c.vstcr & SW, sa = c.vstcr & SA, nsw = c.vtcr & NSW, nsa = c.vtcr & NSA;
        std::memset(ram_.data(), 0, 0x100000);
        std::memset(secure_ram.data(), 0, 0x100000);
        const auto put = [&](bool secure, uint64_t pa, uint64_t value) {
            store_le<uint64_t>((secure ? secure_ram.data() : ram_.data()) + pa, value);
        };
        // Stage 1, in both spaces: VA 0x40000000 to the Secure IPA 0x200000, VA 0x40001000 to the Non-secure one.
        for (const bool space : {false, true}) {
            put(space, 0x10000 + 8 * 1, 0x11000 | TABLE);
            put(space, 0x11000, 0x12000 | TABLE);
            put(space, 0x12000, 0x200000 | AF | 1 << 2 | PAGE);
            put(space, 0x12000 + 8, 0x200000 | AF | 1 << 5 | 1 << 2 | PAGE);
        }
        // Stage 2 of each IPA space, only where its control says: IPA 0 maps to PA 0 in both, IPA 0x200000 to PA
        // 0x200000 in the Secure one and to PA 0x600000 in the Non-secure one.
        put(!sw, 0x50000, 0x51000 | TABLE);
        put(!sw, 0x51000, 0x000000 | S2_BLOCK);
        put(!sw, 0x51000 + 8, 0x200000 | S2_BLOCK);
        put(!nsw, 0x58000, 0x59000 | TABLE);
        put(!nsw, 0x59000, 0x000000 | S2_BLOCK);
        put(!nsw, 0x59000 + 8, 0x600000 | S2_BLOCK);

        aa64_el1(cpu, 0x10000);
        env->features |= arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3);
        env->sysregs.scr_el3 = SCR_EEL2;  // Secure, with Secure EL2
        env->sysregs.hcr_el2 = HCR_VM | HCR_RW;
        env->sysregs.sctlr_el[2] = 0;
        env->sysregs.vtcr_el2 = 32 | 1u << 6 | uint64_t{5} << 16 | c.vtcr;  // 32-bit IPA from level 1
        env->sysregs.vstcr_el2 = 32 | 1u << 6 | c.vstcr;
        env->sysregs.vttbr_el2 = 0x58000;
        env->sysregs.vsttbr_el2 = 0x50000;

        ASSERT_FALSE(walk(cpu, 0x40000010, MMU_DATA_LOAD, ARMMMUIdx_E10_1, &res, &fi, true))
            << std::hex << c.vstcr << " " << c.vtcr << " " << fi.type;
        EXPECT_EQ(res.entry.phys_addr, 0x200010u) << std::hex << c.vstcr << " " << c.vtcr;
        EXPECT_EQ(res.entry.attrs.secure, !(sw || sa)) << std::hex << c.vstcr << " " << c.vtcr;
        ASSERT_FALSE(walk(cpu, 0x40001010, MMU_DATA_LOAD, ARMMMUIdx_E10_1, &res, &fi, true))
            << std::hex << c.vstcr << " " << c.vtcr << " " << fi.type;
        EXPECT_EQ(res.entry.phys_addr, 0x600010u) << std::hex << c.vstcr << " " << c.vtcr;
        EXPECT_EQ(res.entry.attrs.secure, !(sw || sa || nsw || nsa)) << std::hex << c.vstcr << " " << c.vtcr;

        // A stage-2 fault of the Non-secure IPA space says so, for HPFAR_EL2.NS.
        put(!nsw, 0x59000 + 8, 0);
        EXPECT_TRUE(walk(cpu, 0x40001010, MMU_DATA_LOAD, ARMMMUIdx_E10_1, &res, &fi, true));
        EXPECT_TRUE(fi.at_stage2);
        EXPECT_TRUE(fi.s2_nonsecure);
        EXPECT_EQ(fi.fault_ipa, 0x200010u);
    }

    // VSTCR_EL2 has its own SL2: the Secure IPA space starts at level -1 where VTCR_EL2's does not.
    env->sysregs.vtcr_el2 = 12 | uint64_t{6} << 16 | uint64_t{1} << 32;  // 52-bit IPA, DS
    env->sysregs.vstcr_el2 = 12 | uint64_t{1} << 33;
    std::memset(secure_ram.data() + 0x50000, 0, 0x2000);
    EXPECT_TRUE(walk(cpu, 0, MMU_DATA_LOAD, ARMMMUIdx_Stage2_S, &res, &fi, true));
    EXPECT_EQ(fi.type, ARMFault_NoTranslation);
    EXPECT_EQ(fi.level, -1);

    cpu->address_spaces[1] = &system_address_space;
    address_space_teardown(&secure_space);
    rcu_drain_callbacks();
    object_unparent(&secure_region);
}

// Without Secure EL2, Secure state has no stage 2, whatever the Non-secure hypervisor set up: a table that NSTable puts
// in the Non-secure IPA space is read from the Non-secure PA space directly, and so is what that space maps to.
TEST_F(WalkTest, SecureStateWithoutSecureEl2HasNoStageTwo) {
    ARMCPU* cpu = make_settled("max");
    ARMCPUState* env = &cpu->env;
    TranslateResult res;
    ARMFaultInfo fi;
    aa64_el1(cpu, 0x10000);
    env->features |= arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3);
    env->sysregs.scr_el3 = SCR_RW;  // Secure, Secure EL2 off
    env->sysregs.hcr_el2 = HCR_VM | HCR_RW;
    env->sysregs.vtcr_el2 = 32 | 1u << 6 | uint64_t{5} << 16;
    env->sysregs.vttbr_el2 = 0x58000;  // an empty table: every walk through it faults
    std::memset(ram_.data() + 0x58000, 0, 0x1000);
    put64(0x10000 + 8 * 1, 0x11000 | uint64_t{1} << 63 | TABLE);  // NSTable
    put64(0x11000, 0x12000 | TABLE);
    put64(0x12000, 0x200000 | AF | 1 << 2 | PAGE);

    // Stage 1 alone, as an address translation of it walks, with its descriptors fetched through stage 2.
    ASSERT_FALSE(walk(cpu, 0x40000010, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi, true)) << fi.type;
    EXPECT_EQ(res.entry.phys_addr, 0x200010u);
    EXPECT_FALSE(res.entry.attrs.secure);
    // The Non-secure IPA space's own translation, as the TLB fill of a descriptor's page asks for it.
    res = {};
    fi = {};
    ASSERT_FALSE(get_phys_addr(env, 0x11000, MMU_DATA_LOAD, ARMMMUIdx_Stage2, &res, &fi)) << fi.type;
    EXPECT_EQ(res.entry.phys_addr, 0x11000u);
    EXPECT_FALSE(res.entry.attrs.secure);
}

// Whether a page is guarded, and whether EL0 may reach it, come from stage 1: stage 2 only takes permissions away.
TEST_F(WalkTest, TwoStagesKeepTheGuardedPageAndTheUserAttributeOfStageOne) {
    ARMCPU* cpu = make_settled("max");
    ARMCPUState* env = &cpu->env;
    TranslateResult res;
    ARMFaultInfo fi;
    constexpr uint64_t GP = uint64_t{1} << 50;
    struct Case {
        uint64_t stage1, stage2;
        bool guarded, user;
    } cases[] = {
        {GP | AP_EL0, 0, true, true},
        {AP_EL0, GP, false, true},
    };
    for (const Case& c : cases) {
        aa64_el1(cpu, 0x10000);
        env->features |= arm_feature_bit(ARM_FEATURE_EL2);
        env->sysregs.hcr_el2 = HCR_VM | HCR_RW;
        env->sysregs.vtcr_el2 = 32 | 1u << 6 | uint64_t{5} << 16;
        env->sysregs.vttbr_el2 = 0x50000;
        env->sysregs.sctlr_el[2] = 0;
        put64(0x50000, 0x51000 | TABLE);
        put64(0x51000, 0x000000 | AF | 3 << 6 | 0xf << 2 | BLOCK | c.stage2);
        put64(0x51000 + 8 * 1, 0x200000 | AF | 3 << 6 | 0xf << 2 | BLOCK | c.stage2);
        put64(0x10000 + 8 * 1, 0x11000 | TABLE);
        put64(0x11000 + 8 * 1, 0x12000 | TABLE);
        put64(0x12000, 0x201000 | AF | 1 << 2 | PAGE | c.stage1);
        ASSERT_FALSE(walk(cpu, 0x40200010, MMU_DATA_LOAD, ARMMMUIdx_E10_0, &res, &fi)) << std::hex << c.stage1;
        EXPECT_EQ(res.entry.phys_addr, 0x201010u);
        EXPECT_EQ(res.entry.guarded, c.guarded) << std::hex << c.stage1;
        EXPECT_EQ(res.entry.attrs.user, c.user) << std::hex << c.stage1;
    }
}

TEST_F(WalkTest, ShortDescriptorSectionsPagesAndDomains) {
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    TranslateResult res;
    ARMFaultInfo fi;
    env->aarch64 = false;
    // What realize would derive from the model's own features.
    env->features |=
        arm_feature_bit(ARM_FEATURE_V6) | arm_feature_bit(ARM_FEATURE_V6K) | arm_feature_bit(ARM_FEATURE_V7);
    env->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
    env->sysregs.sctlr_el[1] = SCTLR_M;
    env->sysregs.tcr_el[1] = 0;
    env->sysregs.ttbr0_el[1] = 0x100000;
    env->sysregs.dacr[BANK_NONSECURE] = 1 << 2 | 3 << 4;  // domain 1 client, domain 2 manager

    put32(0x100000 + 4 * 0x001, 0x00300000 | 1 << 5 | 3 << 10 | 2);            // section, domain 1, AP 3
    put32(0x100000 + 4 * 0x002, 0x00400000 | 2 << 5 | 0 << 10 | 2);            // section, domain 2 (manager), AP 0
    put32(0x100000 + 4 * 0x003, 0x00500000 | 0 << 5 | 3 << 10 | 2);            // domain 0: no access
    put32(0x100000 + 4 * 0x010, 0x01000000 | 1 << 18 | 7 << 5 | 3 << 10 | 2);  // supersection: domain 0 anyway
    put32(0x100000 + 4 * 0x004, 0x00102000 | 1 << 5 | 1);                      // page table, domain 1
    put32(0x102000 + 4 * 0x05, 0x00777000 | 1 << 4 | 2);                       // small page, AP 1: privileged only

    ASSERT_FALSE(walk(cpu, 0x00112345, MMU_DATA_STORE, ARMMMUIdx_Stage1_E0, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x312345u);
    EXPECT_EQ(res.entry.lg_page_size, 20);
    ASSERT_FALSE(walk(cpu, 0x00200000, MMU_DATA_STORE, ARMMMUIdx_Stage1_E0, &res, &fi));
    EXPECT_EQ(res.entry.prot, PAGE_RWX);

    EXPECT_TRUE(walk(cpu, 0x00300000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_DomainDenied);
    EXPECT_EQ(arm_fi_to_sfsc(&fi), 0x9u);
    // The supersection ignores its domain bits and takes domain 0, which denies.
    EXPECT_TRUE(walk(cpu, 0x01000000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_DomainDenied);
    EXPECT_EQ(fi.domain, 0);

    ASSERT_FALSE(walk(cpu, 0x00405678, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x777678u);
    EXPECT_EQ(res.entry.lg_page_size, 12);
    EXPECT_TRUE(walk(cpu, 0x00405678, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E0, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoPermission);
    EXPECT_EQ(fi.level, 2);
    EXPECT_EQ(arm_fi_to_sfsc(&fi), 0xfu | 1u << 4);
    EXPECT_TRUE(walk(cpu, 0x00406000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoTranslation);
    EXPECT_EQ(arm_fi_to_sfsc(&fi), 0x7u | 1u << 4);
}

// SCTLR.WXN and SCTLR.UWXN hold for short descriptors as for long ones: what is writable is not executable, and
// with UWXN what EL0 may write is not executable at EL1. A manager domain checks no permissions.
TEST_F(WalkTest, ShortDescriptorsHonourWriteImpliesExecuteNever) {
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    TranslateResult res;
    ARMFaultInfo fi;
    env->aarch64 = false;
    env->features |= arm_feature_bit(ARM_FEATURE_V6) | arm_feature_bit(ARM_FEATURE_V6K) |
                     arm_feature_bit(ARM_FEATURE_V7) | arm_feature_bit(ARM_FEATURE_LPAE);
    env->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
    env->sysregs.tcr_el[1] = 0;
    env->sysregs.ttbr0_el[1] = 0x100000;
    env->sysregs.dacr[BANK_NONSECURE] = 1 << 2 | 3 << 4;                       // domain 1 client, domain 2 manager
    put32(0x100000 + 4 * 0x001, 0x00300000 | 1 << 5 | 3 << 10 | 2);            // AP 3: read/write for all
    put32(0x100000 + 4 * 0x002, 0x00400000 | 1 << 5 | 1 << 10 | 2);            // AP 1: read/write for EL1 only
    put32(0x100000 + 4 * 0x003, 0x00500000 | 1 << 5 | 1 << 15 | 2 << 10 | 2);  // AP 6: read-only for all
    put32(0x100000 + 4 * 0x004, 0x00600000 | 2 << 5 | 3 << 10 | 2);            // manager domain

    struct Case {
        uint64_t sctlr;
        uint32_t va;
        ARMMMUIdx idx;
        bool runs;
    } cases[] = {
        {0, 0x00100000, ARMMMUIdx_Stage1_E1, true},          {0, 0x00100000, ARMMMUIdx_Stage1_E0, true},
        {SCTLR_WXN, 0x00100000, ARMMMUIdx_Stage1_E1, false}, {SCTLR_WXN, 0x00100000, ARMMMUIdx_Stage1_E0, false},
        {SCTLR_WXN, 0x00200000, ARMMMUIdx_Stage1_E1, false}, {SCTLR_WXN, 0x00300000, ARMMMUIdx_Stage1_E1, true},
        {SCTLR_WXN, 0x00400000, ARMMMUIdx_Stage1_E1, true},  {SCTLR_UWXN, 0x00100000, ARMMMUIdx_Stage1_E1, false},
        {SCTLR_UWXN, 0x00100000, ARMMMUIdx_Stage1_E0, true}, {SCTLR_UWXN, 0x00200000, ARMMMUIdx_Stage1_E1, true},
    };
    for (const Case& c : cases) {
        env->sysregs.sctlr_el[1] = SCTLR_M | c.sctlr;
        const bool faulted = walk(cpu, c.va, MMU_INST_FETCH, c.idx, &res, &fi);
        EXPECT_EQ(faulted, !c.runs) << std::hex << c.sctlr << " " << c.va << " " << c.idx;
        if (faulted) {
            EXPECT_EQ(fi.type, ARMFault_NoPermission);
            EXPECT_EQ(fi.level, 1);
        }
        // The data side is unchanged.
        EXPECT_EQ(walk(cpu, c.va, MMU_DATA_LOAD, c.idx, &res, &fi), false) << std::hex << c.sctlr << " " << c.va;
    }
}

TEST_F(WalkTest, V5TinyPagesOnlyInFineTables) {
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    TranslateResult res;
    ARMFaultInfo fi;
    env->aarch64 = false;
    env->features &=
        ~(arm_feature_bit(ARM_FEATURE_V6) | arm_feature_bit(ARM_FEATURE_V6K) | arm_feature_bit(ARM_FEATURE_V7) |
          arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3) | arm_feature_bit(ARM_FEATURE_XSCALE));
    env->sysregs.sctlr_el[1] = SCTLR_M;
    env->sysregs.tcr_el[1] = 0;
    env->sysregs.ttbr0_el[1] = 0x100000;
    env->sysregs.dacr[BANK_NONSECURE] = 1 << 2;  // domain 1 client

    put32(0x100000 + 4 * 0x001, 0x00104000 | 1 << 5 | 3);  // fine table
    put32(0x104000 + 4 * 0x005, 0x00555400 | 3 << 4 | 3);  // a 1 KB page, AP 3
    put32(0x100000 + 4 * 0x002, 0x00106000 | 1 << 5 | 1);  // coarse table
    put32(0x106000 + 4 * 0x005, 0x00666000 | 3 << 4 | 3);  // the same encoding: reserved here

    ASSERT_FALSE(walk(cpu, 0x00101567, MMU_DATA_STORE, ARMMMUIdx_Stage1_E0, &res, &fi));
    EXPECT_EQ(res.entry.phys_addr, 0x555567u);
    EXPECT_EQ(res.entry.lg_page_size, 10);
    EXPECT_TRUE(walk(cpu, 0x00205000, MMU_DATA_LOAD, ARMMMUIdx_Stage1_E1, &res, &fi));
    EXPECT_EQ(fi.type, ARMFault_NoTranslation);
    EXPECT_EQ(fi.level, 2);
    EXPECT_EQ(fi.domain, 1);
}

TEST(FaultStatus, ShortAndLongFormatValues) {
    struct Case {
        ARMFaultInfo fi;
        uint32_t short_format, long_format;
    } cases[] = {
        {{.type = ARMFault_NoTranslation, .level = 1, .domain = 3}, 0x35, 0x205},
        {{.type = ARMFault_AccessFlagClear, .level = 3}, 0x6, 0x20b},
        {{.type = ARMFault_NoPermission, .level = 2, .domain = 1}, 0x1f, 0x20e},
        {{.type = ARMFault_ExternalAbort, .ext_abort = true}, 0x1008, 0x1210},
        {{.type = ARMFault_ExternalAbortOnWalk, .level = 1, .ext_abort = true}, 0x100c, 0x1215},
        {{.type = ARMFault_Misaligned}, 0x1, 0x221},
        {{.type = ARMFault_DebugEvent}, 0x2, 0x222},
        // An address translation with a 64-bit PAR reports a domain fault in the long format too.
        {{.type = ARMFault_DomainDenied, .level = 1}, 0x9, 0x23d},
        {{.type = ARMFault_DomainDenied, .level = 2}, 0xb, 0x23e},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arm_fi_to_sfsc(&c.fi), c.short_format) << int(c.fi.type);
        EXPECT_EQ(arm_fi_to_lfsc(&c.fi), c.long_format) << int(c.fi.type);
    }
    const ARMFaultInfo level_minus_one{.type = ARMFault_NoTranslation, .level = -1};
    EXPECT_EQ(arm_fi_to_lfsc(&level_minus_one), 0x22bu);
    const ARMFaultInfo none{};
    EXPECT_EQ(arm_fi_to_lfsc(&none), 0u);
    EXPECT_EQ(arm_fi_to_sfsc(&none), 0u);
}

TEST_F(WalkTest, Pmsav8RegionsOverlapsAndPartialPages) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->aarch64 = false;
    env->features = arm_feature_bit(ARM_FEATURE_M) | arm_feature_bit(ARM_FEATURE_PMSA) |
                    arm_feature_bit(ARM_FEATURE_V8) | arm_feature_bit(ARM_FEATURE_V7);
    cpu->pmsav7_dregion = 8;
    env->v7m.mpu_ctrl[M_REG_NS] = V7M_MPU_CTRL_ENABLE | V7M_MPU_CTRL_HFNMIENA;
    // Region 0: 0x20000000-0x2000ffff, read/write at any privilege. Region 1: 32 bytes inside it, read-only.
    env->pmsav8.rbar[M_REG_NS][0] = 0x20000000 | 1 << 1;
    env->pmsav8.rlar[M_REG_NS][0] = 0x2000ffe0 | 1;
    env->pmsav8.rbar[M_REG_NS][1] = 0x20004000 | 3 << 1;
    env->pmsav8.rlar[M_REG_NS][1] = 0x20004000 | 1;

    TranslateResult res{};
    ARMFaultInfo fi{};
    int region;
    ASSERT_FALSE(pmsav8_region_lookup(env, 0x20000010, MMU_DATA_STORE, ARMMMUIdx_MUser, false, &res, &fi, &region));
    EXPECT_EQ(region, 0);
    EXPECT_EQ(res.entry.lg_page_size, TARGET_PAGE_BITS);
    // Overlapping regions always fault, even for an access both would allow.
    fi = {};
    EXPECT_TRUE(pmsav8_region_lookup(env, 0x20004010, MMU_DATA_LOAD, ARMMMUIdx_MUser, false, &res, &fi, &region));
    EXPECT_EQ(fi.type, ARMFault_NoPermission);
    EXPECT_EQ(fi.level, 1);
    // The page that holds the small region caches nothing, even at addresses outside it.
    fi = {};
    ASSERT_FALSE(pmsav8_region_lookup(env, 0x20004200, MMU_DATA_LOAD, ARMMMUIdx_MUser, false, &res, &fi, &region));
    EXPECT_EQ(res.entry.lg_page_size, 0);
    // No region and no background map for an unprivileged access; the PPB is never checked.
    fi = {};
    EXPECT_TRUE(pmsav8_region_lookup(env, 0x30000000, MMU_DATA_LOAD, ARMMMUIdx_MUser, false, &res, &fi, &region));
    EXPECT_EQ(fi.type, ARMFault_NoRegion);
    fi = {};
    EXPECT_FALSE(pmsav8_region_lookup(env, 0xe000ed00, MMU_DATA_LOAD, ARMMMUIdx_MUser, false, &res, &fi, &region));
    EXPECT_EQ(region, -1);
    EXPECT_FALSE(res.entry.prot & PAGE_EXEC);
}

}  // namespace
}  // namespace zova
