// TLB maintenance: the range operands, the bits that a page invalidation compares, and the operations that the
// CPU advertises.

#include "arm/sysregs/tlbi.h"

#include <utility>

#include "arm/cpu/psr.h"
#include "arm/sysregs/fields.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tlb_internal.h"
#include "tests/unit/arm/sysregs/cpu_fixture.h"

namespace zova {
namespace {

constexpr uint64_t TCR_TG0_64K = 1ull << 14;
constexpr uint64_t TCR_TG1_4K = 2ull << 30;
constexpr uint64_t TCR_TBI0 = 1ull << 37;
constexpr uint64_t TCR_E0PD0 = 1ull << 55;

/// A range operand: BaseADDR, NUM, SCALE and TG.
constexpr uint64_t range_operand(uint64_t base, uint64_t num, uint64_t scale, uint64_t tg) {
    return base | num << 39 | scale << 44 | tg << 46;
}

class TlbiTest : public SysregCpuTest {
protected:
    void SetUp() override {
        make("max");
        cpu_->env.aarch64 = true;
        cpu_->env.pstate = PSTATE_EL.make(1) | PSTATE_SP;
        cpu_->env.sysregs.scr_el3 = SCR_NS | SCR_RW;
        cpu_->env.sysregs.hcr_el2 = HCR_RW;
        // 48-bit ranges, 64 KB pages below and 4 KB pages above.
        cpu_->env.sysregs.tcr_el[1] = 16 | 16ull << 16 | TCR_TG0_64K | TCR_TG1_4K;
    }
};

TEST_F(TlbiTest, RangeOperandsDecodeInTheRegimesGranule) {
    const ARMCPUState* env = &cpu_->env;
    // The largest range of 64 KB pages: 32 x 2^32 bytes, with no truncation.
    TLBIRange range = tlbi_aa64_get_range(env, ARMMMUIdx_Stage1_E1, range_operand(0x10, 31, 3, 3));
    EXPECT_EQ(range.length, 32ull << 32);
    EXPECT_EQ(range.base, 0x10ull << 16);
    // Bit 36 selects the upper range, whose base is sign-extended and whose granule here is 4 KB.
    range = tlbi_aa64_get_range(env, ARMMMUIdx_Stage1_E1, range_operand(bit_mask(36, 1) | 0x20, 0, 0, 1));
    EXPECT_EQ(range.length, 2ull << 12);
    EXPECT_EQ(range.base, static_cast<uint64_t>(sextract64(bit_mask(36, 1) | 0x20, 0, 37)) << 12);
    // A granule that is not the regime's, or none, names nothing.
    for (uint64_t tg : {0, 1, 2}) {
        range = tlbi_aa64_get_range(env, ARMMMUIdx_Stage1_E1, range_operand(0x10, 1, 0, tg));
        EXPECT_EQ(range.length, 0u) << tg;
        EXPECT_EQ(range.base, 0u) << tg;
    }
}

TEST_F(TlbiTest, RangeRegimeOfEachSet) {
    // EL1&0 ranges are described by stage 1, whose EL0 index may be asked of E0PD.
    EXPECT_EQ(tlbi_range_regime(&cpu_->env, ARM_MMU_SET_E10), ARMMMUIdx_Stage1_E0);
    // The EL2 operations name the whole EL2 set, whose range E2H describes.
    EXPECT_EQ(tlbi_range_regime(&cpu_->env, ARM_MMU_SET_EL2), ARMMMUIdx_E2);
    EXPECT_EQ(tlbi_range_regime(&cpu_->env, arm_mmu_idx_bit(ARMMMUIdx_E2)), ARMMMUIdx_E2);
    cpu_->env.sysregs.hcr_el2 |= HCR_E2H;
    EXPECT_EQ(tlbi_range_regime(&cpu_->env, ARM_MMU_SET_EL2), ARMMMUIdx_E20_2);
    EXPECT_EQ(tlbi_range_regime(&cpu_->env, arm_mmu_idx_bit(ARMMMUIdx_E2)), ARMMMUIdx_E20_2);
}

TEST_F(TlbiTest, El2RangeWithoutE2hHasOneHalf) {
    // TCR_EL2 without E2H has a single range with 4 KB pages: operand bit 36 is an address bit, not a
    // choice of half to sign-extend from.
    cpu_->env.sysregs.tcr_el[2] = 16;
    const ARMCPUState* env = &cpu_->env;
    const uint64_t base = bit_mask(36, 1) | 0x20;
    const TLBIRange range =
        tlbi_aa64_get_range(env, tlbi_range_regime(env, ARM_MMU_SET_EL2), range_operand(base, 0, 0, 1));
    EXPECT_EQ(range.length, 2ull << 12);
    EXPECT_EQ(range.base, base << 12);
}

TEST_F(TlbiTest, RangeOperationOfEl1WithE0pdSet) {
    cpu_->env.sysregs.tcr_el[1] |= TCR_E0PD0;
    const ARMCPRegInfo* rvae1 = aa64(1, 0, 8, 6, 1);
    ASSERT_NE(rvae1, nullptr);
    write(rvae1, range_operand(0x10, 3, 0, 3));
}

TEST_F(TlbiTest, PageInvalidationComparesWhatTheRegimeTranslates) {
    const ARMCPUState* env = &cpu_->env;
    EXPECT_EQ(regime_tlbi_compare_bits(env, ARMMMUIdx_E10_0, 0x1000), 64u);
    cpu_->env.sysregs.tcr_el[1] |= TCR_TBI0;
    EXPECT_EQ(regime_tlbi_compare_bits(env, ARMMMUIdx_E10_0, 0x1000), 56u);
    // TBI0 is for the lower range only.
    EXPECT_EQ(regime_tlbi_compare_bits(env, ARMMMUIdx_E10_0, ~uint64_t{0}), 64u);
    EXPECT_EQ(regime_tlbi_compare_bits(env, ARMMMUIdx_Stage2, 0x1000), 64u);
}

// TGE without E2H turns the translation of EL0 off in the indexes it used with TGE clear: a write that moves into or
// out of that drops them, and one that only moves EL0 between the two regimes' indexes keeps them.
TEST_F(TlbiTest, HcrWritesThatChangeWhatTheEl1And0IndexesTranslateDropThem) {
    CPU* cpu = cpu_;
    cpu->engine = new EngineCpuState;
    jump_cache_clear(cpu);
    tlb_init(cpu);
    const ARMCPRegInfo* hcr = aa64(3, 4, 1, 1, 0);
    ASSERT_NE(hcr, nullptr);
    struct Case {
        const char* name;
        uint64_t before, after;
        bool drops;
    };
    const Case cases[] = {
        {"TGE set, E2H clear", HCR_RW, HCR_RW | HCR_TGE, true},
        {"TGE cleared, E2H clear", HCR_RW | HCR_TGE, HCR_RW, true},
        {"E2H set under TGE", HCR_RW | HCR_TGE, HCR_RW | HCR_TGE | HCR_E2H, true},
        {"TGE cleared as E2H is set", HCR_RW | HCR_TGE, HCR_RW | HCR_E2H, true},
        {"TGE set under E2H", HCR_RW | HCR_E2H, HCR_RW | HCR_E2H | HCR_TGE, false},
        {"TGE cleared under E2H", HCR_RW | HCR_E2H | HCR_TGE, HCR_RW | HCR_E2H, false},
        {"a trap bit", HCR_RW, HCR_RW | HCR_TWI, false},
    };
    const uint16_t el0 = arm_mmu_idx_bit(ARMMMUIdx_E10_0);
    for (const Case& c : cases) {
        cpu_->env.sysregs.hcr_el2 = c.before;
        cpu_tlb(cpu)->common.dirty = ALL_MMU_INDEXES;
        write(hcr, c.after);
        EXPECT_EQ(cpu_->env.sysregs.hcr_el2, c.after) << c.name;
        EXPECT_EQ(!(cpu_tlb(cpu)->common.dirty & el0), c.drops) << c.name;
        EXPECT_TRUE(cpu_tlb(cpu)->common.dirty & arm_mmu_idx_bit(ARMMMUIdx_E20_0)) << c.name;
    }
    tlb_destroy(cpu);
    delete std::exchange(cpu->engine, nullptr);
}

TEST_F(TlbiTest, BroadcastIsForcedOnlyAtEl1) {
    cpu_->env.sysregs.hcr_el2 |= HCR_FB;
    EXPECT_TRUE(tlbi_broadcast_forced(&cpu_->env));
    cpu_->env.pstate = PSTATE_EL.make(2) | PSTATE_SP;
    EXPECT_FALSE(tlbi_broadcast_forced(&cpu_->env));
}

TEST_F(TlbiTest, AdvertisedOperationsAllAct) {
    // Every outer-shareable and range form is an operation, IPAS2E1OS and its kin included.
    for (unsigned crm : {1, 2, 4, 5, 6}) {
        for (unsigned op1 : {0, 4, 6}) {
            for (unsigned op2 = 0; op2 < 8; op2++) {
                const ARMCPRegInfo* ri = aa64(1, op1, 8, crm, op2);
                if (ri) {
                    EXPECT_EQ(ri->type & ARM_CP_SPECIAL_MASK, 0u) << ri->name;
                    EXPECT_NE(ri->writefn, nullptr) << ri->name;
                }
            }
        }
    }
    // The outer-shareable stage-2 forms act as their inner-shareable ones.
    const struct {
        const char* name;
        unsigned os_crm, os_op2, is_crm, is_op2;
    } stage2[] = {
        {"IPAS2E1OS", 4, 0, 0, 1},
        {"IPAS2LE1OS", 4, 4, 0, 5},
        {"RIPAS2E1OS", 4, 3, 0, 2},
        {"RIPAS2LE1OS", 4, 7, 0, 6},
    };
    for (const auto& c : stage2) {
        const ARMCPRegInfo* os = aa64(1, 4, 8, c.os_crm, c.os_op2);
        const ARMCPRegInfo* is = aa64(1, 4, 8, c.is_crm, c.is_op2);
        ASSERT_NE(os, nullptr) << c.name;
        ASSERT_NE(is, nullptr) << c.name;
        EXPECT_EQ(os->writefn, is->writefn) << c.name;
    }
}

TEST_F(TlbiTest, Ipas2FlushesTheStage2OfTheOperandsSecurityState) {
    EXPECT_EQ(ipas2_flush_mask(&cpu_->env, 0), arm_mmu_idx_bit(ARMMMUIdx_Stage2));
    cpu_->env.sysregs.scr_el3 &= ~SCR_NS;
    EXPECT_EQ(ipas2_flush_mask(&cpu_->env, 0), arm_mmu_idx_bit(ARMMMUIdx_Stage2_S));
    EXPECT_EQ(ipas2_flush_mask(&cpu_->env, 1ull << 63), arm_mmu_idx_bit(ARMMMUIdx_Stage2));
}

}  // namespace
}  // namespace zova
