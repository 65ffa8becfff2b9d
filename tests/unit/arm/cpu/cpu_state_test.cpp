// The CPU core's state functions: routing, register banks, CPSR writes, vector lengths, translation ranges and PSCI.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/dump.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/gdb.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/interrupts.h"
#include "arm/cpu/migration.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/power.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/cpu/vector_length.h"
#include "arm/helpers/a64.h"
#include "arm/sysregs/fields.h"
#include "base/async/big_lock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "jit/fpu/softfloat.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/reset.h"
#include "schema/run_state_fwd.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

/// An unrealized CPU of a model, with the features that realize would derive set by hand where a test needs them.
class CpuTest : public ::testing::Test {
protected:
    ~CpuTest() override {
        for (Object* cpu : made_) {
            object_unref(cpu);
        }
    }

    ARMCPU* make(const char* model) {
        cpu_ = static_cast<ARMCPU*>(object_new(std::string(model) + "-arm-cpu"));
        made_.push_back(cpu_);
        return cpu_;
    }
    void set(ARMFeature feature) { cpu_->env.features |= arm_feature_bit(feature); }
    void clear(ARMFeature feature) { cpu_->env.features &= ~arm_feature_bit(feature); }
    /// A cortex-a57 whose EL2 and EL1 are Non-secure and of AArch64, with EL1's vectors at 0x80000.
    ARMCPU* make_non_secure() {
        ARMCPU* cpu = make("cortex-a57");
        cpu->env.sysregs.scr_el3 = SCR_NS | SCR_RW;
        cpu->env.sysregs.hcr_el2 = HCR_RW;
        cpu->env.sysregs.vbar_el[1] = 0x80000;
        return cpu;
    }
    /// Checks, at `where`, that the CPU's key is the one that a rebuild from its state gives. Where
    /// `keep_generation`, the keys' generation is put back after the rebuild, as though nothing had been rebuilt.
    static void expect_as_rebuilt(ARMCPUState* env, const char* where, bool keep_generation = true) {
        const ARMTBFlags kept = env->hflags;
        const uint64_t generation = env->el_keys.generation;
        arm_recompute_tb_flags(env);
        EXPECT_EQ(kept.flags, env->hflags.flags) << where;
        EXPECT_EQ(kept.flags2, env->hflags.flags2) << where;
        if (keep_generation) {
            env->el_keys.generation = generation;
        }
    }

    ARMCPU* cpu_ = nullptr;
    std::vector<Object*> made_;
};

TEST_F(CpuTest, AArch32RegistersMapToXRegistersInEveryMode) {
    // R13 and R14 of each mode, and r8-r12 of FIQ mode, have X registers of their own.
    struct Case {
        uint32_t mode;
        unsigned reg, x;
    } cases[] = {{ARM_MODE_SVC, 13, 19}, {ARM_MODE_SVC, 14, 18}, {ARM_MODE_IRQ, 13, 17}, {ARM_MODE_ABT, 14, 20},
                 {ARM_MODE_UND, 13, 23}, {ARM_MODE_HYP, 13, 15}, {ARM_MODE_HYP, 14, 14}, {ARM_MODE_FIQ, 8, 24},
                 {ARM_MODE_FIQ, 13, 29}, {ARM_MODE_FIQ, 14, 30}, {ARM_MODE_SYS, 13, 13}, {ARM_MODE_USR, 12, 12},
                 {ARM_MODE_SVC, 15, 31}};
    for (const Case& c : cases) {
        EXPECT_EQ(aarch64_regnum(c.mode, c.reg), c.x) << aarch32_mode_name(c.mode) << " r" << c.reg;
    }

    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->cpsr_rest = ARM_MODE_FIQ;
    for (unsigned i = 0; i < 16; i++) {
        env->regs[i] = 0x100 + i;
    }
    for (unsigned i = 0; i < 5; i++) {
        env->usr_regs[i] = 0x200 + i;
    }
    env->banked_r13[BANK_SVC] = 0x313;
    env->banked_r14[BANK_SVC] = 0x314;
    aarch32_regs_to_xregs(env);
    EXPECT_EQ(env->xregs[8], 0x200u);   // the non-FIQ r8 is banked while in FIQ mode
    EXPECT_EQ(env->xregs[24], 0x108u);  // and FIQ's own is live
    EXPECT_EQ(env->xregs[29], 0x10du);
    EXPECT_EQ(env->xregs[30], 0x10eu);
    EXPECT_EQ(env->xregs[19], 0x313u);
    EXPECT_EQ(env->xregs[18], 0x314u);
    EXPECT_EQ(env->pc, 0x10fu);

    // Back again after a change in AArch64, with the upper halves dropped.
    env->xregs[24] = 0xffffffff00000aaa;
    env->xregs[19] = 0xbbb;
    xregs_to_aarch32_regs(env);
    EXPECT_EQ(env->regs[8], 0xaaau);
    EXPECT_EQ(env->banked_r13[BANK_SVC], 0xbbbu);
    EXPECT_EQ(env->usr_regs[0], 0x200u);
}

TEST_F(CpuTest, ModeSwitchesSwapBanksAndRefuseIllegalTargets) {
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    set(ARM_FEATURE_V8);  // so that an illegal switch sets IL
    env->cpsr_rest = ARM_MODE_FIQ;
    env->regs[8] = 0xf8;
    env->regs[13] = 0xfd;
    env->usr_regs[0] = 0x18;
    env->banked_r13[BANK_IRQ] = 0x1d;

    arm_cpsr_write(env, ARM_MODE_IRQ, CPSR_M, CPSR_WRITE_INSTR);
    EXPECT_EQ(aarch32_mode(env), ARM_MODE_IRQ);
    EXPECT_EQ(env->regs[8], 0x18u);
    EXPECT_EQ(env->regs[13], 0x1du);
    arm_cpsr_write(env, ARM_MODE_FIQ, CPSR_M, CPSR_WRITE_INSTR);
    EXPECT_EQ(env->regs[8], 0xf8u);
    EXPECT_EQ(env->regs[13], 0xfdu);

    // CPS to Hyp mode is never legal, and it leaves the mode and sets IL.
    env->cpsr_rest = ARM_MODE_SVC;
    arm_cpsr_write(env, ARM_MODE_HYP, CPSR_M, CPSR_WRITE_INSTR);
    EXPECT_EQ(aarch32_mode(env), ARM_MODE_SVC);
    EXPECT_TRUE(env->cpsr_rest & CPSR_IL);

    // A debugger's illegal write changes nothing and sets no IL.
    env->cpsr_rest = ARM_MODE_SVC;
    arm_cpsr_write(env, 0x15, CPSR_M, CPSR_WRITE_DEBUGGER);
    EXPECT_EQ(env->cpsr_rest, ARM_MODE_SVC);

    // User mode cannot leave itself.
    env->cpsr_rest = ARM_MODE_USR;
    arm_cpsr_write(env, ARM_MODE_SVC, CPSR_M, CPSR_WRITE_INSTR);
    EXPECT_EQ(aarch32_mode(env), ARM_MODE_USR);
}

TEST_F(CpuTest, NonSecureWorldCannotChangeProtectedMasks) {
    // An ARMv7 CPU with the Security Extensions only.
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    clear(ARM_FEATURE_EL2);
    set(ARM_FEATURE_V7);
    env->cpsr_rest = ARM_MODE_SVC;
    env->sysregs.scr_el3 = SCR_NS | SCR_FW;
    env->sysregs.sctlr_el[1] = SCTLR_NMFI;
    arm_cpsr_write(env, CPSR_F | CPSR_A | ARM_MODE_SVC, CPSR_F | CPSR_A | CPSR_M, CPSR_WRITE_INSTR);
    EXPECT_EQ(env->daif & (CPSR_F | CPSR_A), 0u);
    // The raw writes of reset and migration are not checked.
    arm_cpsr_write(env, CPSR_F | ARM_MODE_SVC, CPSR_F, CPSR_WRITE_RAW);
    EXPECT_EQ(env->daif & CPSR_F, CPSR_F);
}

TEST_F(CpuTest, MsrMasksFollowFeaturesAndPrivilege) {
    ARMCPU* cpu = make("cortex-a15");
    set(ARM_FEATURE_V6);
    set(ARM_FEATURE_V5);
    set(ARM_FEATURE_V4T);
    set(ARM_FEATURE_THUMB2);
    const uint64_t features = cpu->env.features;
    // All four fields to the CPSR: the execution-state bits are never written.
    EXPECT_EQ(msr_write_mask(features, cpu->isar, 0xf, false, false) & CPSR_EXEC, 0u);
    EXPECT_EQ(msr_write_mask(features, cpu->isar, 0xf, true, false) & CPSR_T, CPSR_T);
    EXPECT_EQ(msr_write_mask(features, cpu->isar, 0xf, false, true), CPSR_NZCV | CPSR_Q | CPSR_GE | CPSR_E);
    EXPECT_EQ(msr_write_mask(features, cpu->isar, 0x1, false, false), CPSR_M | CPSR_I | CPSR_F);
}

TEST_F(CpuTest, PhysicalInterruptRouting) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->sysregs.scr_el3 = SCR_NS | SCR_RW;
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 1, false), 1);
    env->sysregs.scr_el3 |= SCR_IRQ;
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 1, false), 3);
    env->sysregs.scr_el3 &= ~SCR_IRQ;
    env->sysregs.hcr_el2 = HCR_RW | HCR_IMO;
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 1, false), 2);
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_FIQ, 1, false), 1);
    // TGE routes all three physical kinds to EL2.
    env->sysregs.hcr_el2 = HCR_RW | HCR_TGE;
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_VSERR, 0, false), 2);
    // Secure EL1 without Secure EL2 is not affected by HCR_EL2.
    env->sysregs.scr_el3 = SCR_RW;
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 1, true), 1);
    // Pending at EL3 counts as Secure.
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 3, true), 1);

    // Secure EL2 is AArch64 whatever SCR_EL3.RW says, so routing from it is defined.
    env->sysregs.scr_el3 = SCR_EEL2;
    env->sysregs.hcr_el2 = HCR_RW | HCR_IMO;
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 2, true), 2);
    EXPECT_EQ(arm_phys_excp_target_el(cpu, EXCP_IRQ, 1, true), 2);
}

// Whether the loop may pass over pending interrupts without the big lock: exactly where taking them would take none.
TEST_F(CpuTest, InterruptsAreMaskedWhereTakingThemWouldTakeNone) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    env->pstate = PSTATE_EL.make(1) | PSTATE_SP;
    struct Case {
        uint32_t daif;
        uint64_t scr;
        uint64_t hcr;
        uint32_t request;
        bool masked;
    };
    constexpr uint64_t NS = SCR_NS | SCR_RW;
    const Case cases[] = {
        {PSTATE_I, NS, HCR_RW, CPU_INTERRUPT_HARD, true},
        {0, NS, HCR_RW, CPU_INTERRUPT_HARD, false},
        {PSTATE_I, NS, HCR_RW, CPU_INTERRUPT_FIQ, false},
        {PSTATE_I | PSTATE_F, NS, HCR_RW, CPU_INTERRUPT_HARD | CPU_INTERRUPT_FIQ, true},
        {PSTATE_I, NS | SCR_IRQ, HCR_RW, CPU_INTERRUPT_HARD, false},  // EL3 takes it whatever EL1 masks
        {PSTATE_I | PSTATE_F, NS, HCR_RW, CPU_INTERRUPT_HARD | CPU_INTERRUPT_DEBUG, false},
        {PSTATE_I | PSTATE_F, NS, HCR_RW, CPU_INTERRUPT_HARD | CPU_INTERRUPT_EXITTB, false},
        {PSTATE_I, NS, HCR_RW | HCR_IMO, CPU_INTERRUPT_VIRQ, true},
        {0, NS, HCR_RW | HCR_IMO, CPU_INTERRUPT_VIRQ, false},
        {0, NS, HCR_RW, CPU_INTERRUPT_VIRQ, true},  // without IMO, EL1 takes no virtual IRQ
        {PSTATE_A, NS, HCR_RW | HCR_AMO, CPU_INTERRUPT_VSERR, true},
        {PSTATE_I | PSTATE_F | PSTATE_A, NS, HCR_RW, 0, true},
    };
    BigLockGuard locked;
    for (const Case& c : cases) {
        env->daif = c.daif;
        env->sysregs.scr_el3 = c.scr;
        env->sysregs.hcr_el2 = c.hcr;
        SCOPED_TRACE(testing::Message() << "daif " << c.daif << " scr " << c.scr << " hcr " << c.hcr << " request "
                                        << c.request);
        EXPECT_EQ(arm_cpu_interrupts_masked(cpu, c.request), c.masked);
        if (c.masked) {
            EXPECT_FALSE(arm_cpu_exec_interrupt(cpu, c.request));
            EXPECT_EQ(env->sysregs.hcr_el2, c.hcr);
        }
    }
}

// An AArch64 entry of an interrupt needs no big lock; other requests, masked interrupts and entries into AArch32 are
// left to the locked way, with nothing changed.
TEST_F(CpuTest, AnInterruptWhoseEntryNeedsNoBigLockIsTakenWithoutIt) {
    ARMCPU* cpu = make_non_secure();
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    arm_pstate_write(env, PSTATE_EL.make(1) | PSTATE_SP);
    env->pc = 0x4000;
    cpu->exception_index = EXCP_NONE;
    for (const uint32_t request : {CPU_INTERRUPT_HARD | CPU_INTERRUPT_DEBUG, CPU_INTERRUPT_HARD | CPU_INTERRUPT_EXITTB,
                                   uint32_t{CPU_INTERRUPT_VSERR}, uint32_t{0}}) {
        EXPECT_FALSE(arm_cpu_exec_interrupt_unlocked(cpu, request)) << "request " << request;
    }
    env->daif = PSTATE_I;
    EXPECT_FALSE(arm_cpu_exec_interrupt_unlocked(cpu, CPU_INTERRUPT_HARD)) << "masked";
    EXPECT_EQ(env->pc, 0x4000u);
    EXPECT_EQ(cpu->exception_index, EXCP_NONE);

    env->daif = 0;
    EXPECT_TRUE(arm_cpu_exec_interrupt_unlocked(cpu, CPU_INTERRUPT_HARD));
    EXPECT_EQ(env->pc, 0x80280u) << "the current level's IRQ vector with SPx";
    EXPECT_EQ(env->elr_el[1], 0x4000u);
    EXPECT_EQ(env->daif, PSTATE_DAIF);

    // EL1 in AArch32 takes its interrupts by the locked way.
    env->sysregs.hcr_el2 = 0;
    arm_pstate_write(env, PSTATE_EL.make(0));
    env->pc = 0x5000;
    cpu->exception_index = EXCP_NONE;
    ASSERT_FALSE(arm_cpu_interrupts_masked(cpu, CPU_INTERRUPT_HARD));
    EXPECT_FALSE(arm_cpu_exec_interrupt_unlocked(cpu, CPU_INTERRUPT_HARD));
    EXPECT_EQ(env->pc, 0x5000u);
    EXPECT_EQ(cpu->exception_index, EXCP_NONE);
}

// The input lines are levels that the devices driving them hold: a reset of the CPU alone keeps what they hold, and
// the requests follow the lines again, whatever they were before.
TEST_F(CpuTest, AResetKeepsTheInputLevelsAndRequestsWhatTheyHold) {
    BigLockGuard lock;
    ARMCPU* cpu = make("cortex-a57");
    set(ARM_FEATURE_EL2);
    constexpr uint32_t LINES = CPU_INTERRUPT_HARD | CPU_INTERRUPT_FIQ | CPU_INTERRUPT_VIRQ | CPU_INTERRUPT_VFIQ;
    struct Case {
        int line;
        uint32_t bit;
    };
    for (const Case& c : {Case{ARM_CPU_IRQ, CPU_INTERRUPT_HARD}, Case{ARM_CPU_FIQ, CPU_INTERRUPT_FIQ},
                          Case{ARM_CPU_VIRQ, CPU_INTERRUPT_VIRQ}, Case{ARM_CPU_VFIQ, CPU_INTERRUPT_VFIQ}}) {
        SCOPED_TRACE(c.line);
        arm_cpu_set_irq(cpu, c.line, 1);
        // A request that no line holds, here a virtual one that HCR_EL2 made, goes with the reset.
        cpu->env.sysregs.hcr_el2 = HCR_VI | HCR_VF;
        arm_cpu_sync_virq(cpu);
        arm_cpu_sync_vfiq(cpu);
        device_cold_reset(cpu);
        EXPECT_EQ(cpu->env.irq_line_state, c.bit);
        EXPECT_EQ(cpu->interrupt_request & LINES, c.bit);
        arm_cpu_set_irq(cpu, c.line, 0);
        device_cold_reset(cpu);
        EXPECT_EQ(cpu->env.irq_line_state, 0u);
        EXPECT_EQ(cpu->interrupt_request & LINES, 0u);
    }
}

// In a system reset the interrupt controllers return to their reset state without driving their outputs, so a CPU
// reset among the system's handlers drops what its lines held, where keeping it left an interrupt that a controller
// had pending before the reset asserted for ever after it.
void reset_cpu_handler(ARMCPU* cpu) { device_cold_reset(cpu); }

TEST_F(CpuTest, ASystemResetDropsTheInputLevels) {
    BigLockGuard lock;
    ARMCPU* cpu = make("cortex-a57");
    arm_cpu_set_irq(cpu, ARM_CPU_IRQ, 1);
    arm_cpu_set_irq(cpu, ARM_CPU_FIQ, 1);
    const ResetHandler handler{reset_cpu_handler, cpu};
    zova_register_reset(handler);
    zova_devices_reset(SHUTDOWN_CAUSE_GUEST_RESET);
    zova_unregister_reset(handler);
    EXPECT_FALSE(zova_devices_resetting());
    EXPECT_EQ(cpu->env.irq_line_state, 0u);
    EXPECT_EQ(cpu->interrupt_request & (CPU_INTERRUPT_HARD | CPU_INTERRUPT_FIQ), 0u);
}

TEST_F(CpuTest, EffectiveHcrUnderTge) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->sysregs.scr_el3 = SCR_NS | SCR_RW;
    env->sysregs.hcr_el2 = HCR_RW | HCR_TGE | HCR_TSC | HCR_VM;
    EXPECT_EQ(arm_hcr_el2_eff(env) & (HCR_FMO | HCR_IMO | HCR_AMO), HCR_FMO | HCR_IMO | HCR_AMO);
    EXPECT_FALSE(arm_hcr_el2_eff(env) & HCR_TSC);
    EXPECT_TRUE(arm_hcr_el2_eff(env) & HCR_VM);
    env->sysregs.hcr_el2 |= HCR_E2H;
    EXPECT_FALSE(arm_hcr_el2_eff(env) & (HCR_VM | HCR_IMO));
    // Nothing without EL2 in the current security state.
    env->sysregs.scr_el3 = SCR_RW;
    EXPECT_EQ(arm_hcr_el2_eff(env), 0u);
}

TEST_F(CpuTest, HostRegimeIndexesAndSctlr) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    env->sysregs.scr_el3 = SCR_NS | SCR_RW;
    env->sysregs.sctlr_el[1] = 1;
    env->sysregs.sctlr_el[2] = 2;
    env->sysregs.hcr_el2 = HCR_RW | HCR_E2H;
    EXPECT_EQ(arm_mmu_idx_el(env, 0), ARMMMUIdx_E10_0);
    EXPECT_EQ(arm_sctlr(env, 0), 1u);
    EXPECT_EQ(arm_mmu_idx_el(env, 2), ARMMMUIdx_E20_2);
    env->sysregs.hcr_el2 |= HCR_TGE;
    EXPECT_EQ(arm_mmu_idx_el(env, 0), ARMMMUIdx_E20_0);
    EXPECT_EQ(arm_sctlr(env, 0), 2u);
    env->pstate = aarch64_handler_mode(2) | PSTATE_PAN;
    EXPECT_EQ(arm_mmu_idx(env), ARMMMUIdx_E20_2_PAN);
    EXPECT_EQ(arm_mmu_idx_to_el(ARMMMUIdx_E20_2_PAN), 2);
}

TEST_F(CpuTest, VirtualAddressRanges) {
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    cpu->isar.id_aa64mmfr2 = ID_AA64MMFR2::E0PD.make(1);
    constexpr uint64_t TG0_RESERVED = 3ull << 14, T0SZ_10 = 10, TBI0 = 1ull << 37, TBID0 = 1ull << 51;
    constexpr uint64_t E0PD1 = 1ull << 56, TG1_4K = 2ull << 30;
    env->sysregs.tcr_el[1] = TG0_RESERVED | T0SZ_10 | TBI0 | TBID0 | E0PD1 | TG1_4K | 25ull << 16;

    VARangeParams low = aa64_va_range_params(env, 0x1000, ARMMMUIdx_Stage1_E1, true);
    EXPECT_EQ(low.granule, ARMGranule::Size4K);
    EXPECT_EQ(low.tsz, 16);
    EXPECT_TRUE(low.tsz_oob);
    EXPECT_TRUE(low.tbi);
    EXPECT_FALSE(aa64_va_range_params(env, 0x1000, ARMMMUIdx_Stage1_E1, false).tbi);

    const uint64_t high_va = 0xffff000000001000;
    EXPECT_TRUE(aa64_va_range_params(env, high_va, ARMMMUIdx_Stage1_E0, true).epd);
    EXPECT_FALSE(aa64_va_range_params(env, high_va, ARMMMUIdx_Stage1_E1, true).epd);
    EXPECT_EQ(aa64_va_range_params(env, high_va, ARMMMUIdx_Stage1_E1, true).tsz, 25);
}

TEST_F(CpuTest, VectorLengthsAndNarrowing) {
    ARMCPU* cpu = make("max");
    ARMCPUState* env = &cpu->env;
    set(ARM_FEATURE_EL2);
    clear(ARM_FEATURE_EL3);
    cpu->sve_lengths.map = 0xffff;
    cpu->sve_max_vq = 16;
    env->sysregs.hcr_el2 = HCR_RW;
    env->vfp.zcr_el[1] = 3;
    env->vfp.zcr_el[2] = 1;
    EXPECT_EQ(sve_vqm1_for_el_sm(env, 1, false), 1u);
    // A length that the CPU lacks falls to the next shorter one: 384 bits asked, 256 given.
    cpu->sve_lengths.map = 0xb;
    env->vfp.zcr_el[2] = 15;
    env->vfp.zcr_el[1] = 2;
    EXPECT_EQ(sve_vqm1_for_el_sm(env, 1, false), 1u);
    // A streaming length shorter than any the CPU has is raised to its shortest.
    cpu->sme_lengths.map = 0x8;
    env->vfp.smcr_el[1] = 0;
    EXPECT_EQ(sve_vqm1_for_el_sm(env, 1, true), 3u);

    for (auto& z : env->vfp.zregs) {
        std::fill(std::begin(z.d), std::end(z.d), ~uint64_t{0});
    }
    for (auto& p : env->vfp.pregs) {
        std::fill(std::begin(p.p), std::end(p.p), ~uint64_t{0});
    }
    aarch64_sve_narrow_vq(env, 1);
    EXPECT_EQ(env->vfp.zregs[5].d[1], ~uint64_t{0});
    EXPECT_EQ(env->vfp.zregs[5].d[2], 0u);
    EXPECT_EQ(env->vfp.pregs[16].p[0], 0xffffu);
    EXPECT_EQ(env->vfp.pregs[3].p[1], 0u);

    // Streaming vectors may be longer than the longest SVE one, and narrowing to them is no error.
    cpu->sve_max_vq = 2;
    cpu->sme_lengths.map = 0x80;
    aarch64_sve_narrow_vq(env, 8);
}

TEST_F(CpuTest, ReturnsToAShorterLengthClearTheHighBitsEachTimeTheyWereWritten) {
    ARMCPU* cpu = make("max");
    ARMCPUState* env = &cpu->env;
    clear(ARM_FEATURE_EL2);
    clear(ARM_FEATURE_EL3);
    cpu->sve_lengths.map = 0xf;
    cpu->sve_max_vq = 4;
    // SVE at 512 bits for EL1; EL0 traps, so its length counts as 128 bits.
    env->sysregs.cpacr_el1 = CPACR_ZEN.make(1) | CPACR_FPEN.make(3);
    env->vfp.zcr_el[1] = 3;
    auto fill = [&] {
        for (auto& z : env->vfp.zregs) {
            std::fill(std::begin(z.d), std::begin(z.d) + 8, ~uint64_t{0});
        }
        env->vfp.pregs[2].p[0] = ~uint64_t{0};
        // As an SVE instruction at this length does before it runs.
        env->vfp.sve_high_clear = false;
    };
    for (int round = 0; round < 2; round++) {
        fill();
        sve_adjust_on_el_change(env, 1, 0, true);
        EXPECT_EQ(env->vfp.zregs[7].d[1], ~uint64_t{0}) << round;
        EXPECT_EQ(env->vfp.zregs[7].d[2], 0u) << round;
        EXPECT_EQ(env->vfp.zregs[31].d[7], 0u) << round;
        EXPECT_EQ(env->vfp.pregs[2].p[0], 0xffffu) << round;
        EXPECT_TRUE(env->vfp.sve_high_clear);
        // Back to EL1 and out again with nothing written: nothing changes.
        sve_adjust_on_el_change(env, 0, 1, true);
        sve_adjust_on_el_change(env, 1, 0, true);
        EXPECT_EQ(env->vfp.zregs[7].d[1], ~uint64_t{0});
    }
    // EL1 gives EL0 SVE, at its own length, and rebuilds the key as a write does: returns keep every bit.
    env->sysregs.cpacr_el1 = CPACR_ZEN.make(3) | CPACR_FPEN.make(3);
    arm_recompute_tb_flags(env);
    fill();
    sve_adjust_on_el_change(env, 1, 0, true);
    EXPECT_EQ(env->vfp.zregs[7].d[7], ~uint64_t{0});
    EXPECT_EQ(env->vfp.pregs[2].p[0], ~uint64_t{0});
}

TEST_F(CpuTest, StreamingModeChangesClearTheRegistersButKeepFpcr) {
    ARMCPUState* env = &make("max")->env;
    env->vfp.zregs[3].d[0] = 1;
    env->vfp.pregs[16].p[0] = 1;
    vfp_write_fpscr(env, 0x03c0009f);
    helper_set_pstate_sm(env, 0);  // No change: nothing is cleared.
    EXPECT_EQ(env->vfp.zregs[3].d[0], 1u);
    helper_set_pstate_sm(env, 1);
    EXPECT_EQ(env->svcr & SVCR_SM, SVCR_SM);
    EXPECT_EQ(env->vfp.zregs[3].d[0], 0u);
    EXPECT_EQ(env->vfp.pregs[16].p[0], 0u);
    EXPECT_EQ(vfp_read_fpcr(env), 0x03c00000u);
    EXPECT_EQ(vfp_read_fpsr(env), 0x0800009fu);
    EXPECT_EQ(env->vfp.fp_status.rounding_mode, float_round_to_zero);

    env->zarray[7].d[0] = 5;
    helper_set_pstate_za(env, 1);
    EXPECT_EQ(env->zarray[7].d[0], 0u);
    env->zarray[7].d[0] = 5;
    helper_set_pstate_za(env, 0);
    EXPECT_EQ(env->zarray[7].d[0], 5u);
}

// FZ16 flushes half-precision inputs in the FPCR status and in Neon's standard one alike, and raises no IDC there;
// FZ flushing a single does raise it. A CPU without half-precision arithmetic has no FZ16.
TEST_F(CpuTest, Fz16FlushesHalvesWithoutIdc) {
    constexpr float16 HALF_DENORMAL = 0x0001;
    constexpr float32 SINGLE_DENORMAL = 0x00000001;
    ARMCPUState* env = &make("max")->env;
    vfp_write_fpscr(env, FPSCR_FZ | FPSCR_FZ16);
    EXPECT_TRUE(env->vfp.std_fp_status_f16.flush_denormal_inputs);
    EXPECT_TRUE(env->vfp.std_fp_status_f16.flush_outputs_to_zero);
    for (FloatStatus* status : {&env->vfp.fp_status_f16, &env->vfp.std_fp_status_f16}) {
        EXPECT_EQ(float_sum<float16>(HALF_DENORMAL, 0, status), 0u);
    }
    EXPECT_EQ(vfp_read_fpscr(env), FPSCR_FZ | FPSCR_FZ16);
    EXPECT_EQ(float_sum<float32>(SINGLE_DENORMAL, 0, &env->vfp.fp_status), 0u);
    EXPECT_EQ(vfp_read_fpscr(env), FPSCR_FZ | FPSCR_FZ16 | FPSCR_IDC);
    vfp_write_fpscr(env, 0);
    EXPECT_FALSE(env->vfp.std_fp_status_f16.flush_denormal_inputs);
    EXPECT_FALSE(env->vfp.std_fp_status_f16.flush_outputs_to_zero);

    ARMCPUState* without = &make("cortex-a15")->env;
    vfp_write_fpscr(without, FPSCR_FZ16);
    EXPECT_EQ(vfp_read_fpscr(without), 0u);
    EXPECT_FALSE(without->vfp.fp_status_f16.flush_denormal_inputs);
}

// Exceptions are never trapped: their enables read as zero, which is how software finds that out, as do the
// reserved bits. Everything else reads back.
TEST_F(CpuTest, FpscrTrapEnablesAndReservedBitsReadAsZero) {
    ARMCPUState* env = &make("max")->env;
    vfp_write_fpscr(env, 0xffffffff);
    EXPECT_EQ(vfp_read_fpscr(env), 0xffc8009fu);
    vfp_write_fpcr(env, 0x9f00);  // IDE, IXE, UFE, OFE, DZE and IOE
    EXPECT_EQ(vfp_read_fpcr(env), 0u);

    // QC is the saturation flag of vector code, and reserved where there is none.
    ARMCPUState* scalar_only = &make("cortex-m4")->env;
    vfp_write_fpscr(scalar_only, FPSCR_QC | FPSCR_DN);
    EXPECT_EQ(vfp_read_fpscr(scalar_only), FPSCR_DN);
}

TEST_F(CpuTest, ZRegistersStartHostCacheLines) {
    // A V register's write clears its bytes from 16 up to the vector length with stores of 32 and 16 bytes: on a
    // register that starts a line none of them leaves it, so none can cross a page wherever the record lies.
    for (int i = 0; i < 3; i++) {
        const ARMCPUState& env = make("max")->env;
        for (const ARMVectorReg& z : env.vfp.zregs) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(&z) % 64, 0u) << "Z" << &z - env.vfp.zregs;
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&env.zarray[0]) % 64, 0u);
    }
}

TEST_F(CpuTest, SveLengthPropertiesSettle) {
    struct Case {
        const char* model;
        std::vector<std::pair<const char*, const char*>> settings;
        uint32_t map;  ///< 0 when it must fail
        const char* error = "";
    } cases[] = {
        {"max", {{"sve-max-vq", "4"}}, 0xf},
        {"max", {{"sve512", "on"}}, 0xb},
        {"max", {{"sve384", "on"}, {"sve256", "off"}}, 0, "cannot disable sve256"},
        {"max", {{"sve-max-vq", "2"}, {"sve512", "on"}}, 0, "cannot enable sve512"},
        {"max", {{"sve", "off"}, {"sve256", "on"}}, 0, "cannot enable sve256"},
        {"max", {{"sve128", "off"}}, 0, "cannot disable sve128"},
        {"a64fx", {{"sve384", "on"}}, 0, "cannot enable sve384"},
        {"a64fx", {}, 0xb},
        {"max", {{"sme", "off"}, {"sme256", "on"}}, 0, "cannot enable sme256"},
        {"max", {{"pauth", "off"}, {"pauth-impdef", "on"}}, 0, "cannot enable pauth-impdef without pauth"},
    };
    for (const Case& c : cases) {
        ARMCPU* cpu = make(c.model);
        for (const auto& [name, value] : c.settings) {
            ASSERT_TRUE(object_property_parse(cpu, name, value, nullptr)) << name;
        }
        LocalError err;
        const bool ok = arm_cpu_settle_features(cpu, err.out());
        if (c.map) {
            EXPECT_TRUE(ok) << c.model;
            EXPECT_EQ(cpu->sve_lengths.map, c.map) << c.model;
        } else {
            ASSERT_FALSE(ok) << c.error;
            EXPECT_STREQ(err.message(), c.error);
        }
    }
}

// The SVE features register describes SVE, and SME's streaming mode: with neither, every field reads as zero. The SME
// features register goes with SME alone.
TEST_F(CpuTest, VectorFeatureRegistersFollowSveAndSme) {
    constexpr uint64_t MAX_ZFR0 = 0x0110110100110021, MAX_SMFR0 = 0x80f100fd00000000;
    struct Case {
        const char *sve, *sme;
        uint64_t zfr0, smfr0;
    } cases[] = {
        {"on", "on", MAX_ZFR0, MAX_SMFR0},
        {"on", "off", MAX_ZFR0, 0},
        {"off", "on", MAX_ZFR0, MAX_SMFR0},
        {"off", "off", 0, 0},
    };
    for (const Case& c : cases) {
        ARMCPU* cpu = make("max");
        ASSERT_TRUE(object_property_parse(cpu, "sve", c.sve, nullptr));
        ASSERT_TRUE(object_property_parse(cpu, "sme", c.sme, nullptr));
        ASSERT_TRUE(arm_cpu_settle_features(cpu, nullptr)) << "sve=" << c.sve << ",sme=" << c.sme;
        EXPECT_EQ(cpu->isar.id_aa64zfr0, c.zfr0) << "sve=" << c.sve << ",sme=" << c.sme;
        EXPECT_EQ(cpu->isar.id_aa64smfr0, c.smfr0) << "sve=" << c.sve << ",sme=" << c.sme;
    }
    // A model without either keeps its zeros.
    ARMCPU* a57 = make("cortex-a57");
    ASSERT_TRUE(arm_cpu_settle_features(a57, nullptr));
    EXPECT_EQ(a57->isar.id_aa64zfr0, 0u);
}

TEST_F(CpuTest, MaxDefaultsSettleToTheirIdValues) {
    ARMCPU* cpu = make("max");
    ASSERT_TRUE(arm_cpu_settle_features(cpu, nullptr));
    EXPECT_EQ(cpu->isar.id_aa64isar1, 0x0011111101211012u);
    EXPECT_EQ(cpu->isar.id_aa64mmfr0, 0x0000032310201126u);
    EXPECT_EQ(cpu->sve_max_vq, 16u);
    EXPECT_EQ(cpu->sme_lengths.map, 0x808bu);
}

TEST_F(CpuTest, PsciCallsThatNeedNoOtherCpu) {
    BigLockGuard lock;
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    auto call = [&](uint64_t function, uint64_t arg1 = 0, uint64_t arg2 = 0) {
        env->xregs[0] = function;
        env->xregs[1] = arg1;
        env->xregs[2] = arg2;
        arm_handle_psci_call(cpu);
        return static_cast<int64_t>(env->xregs[0]);
    };
    env->aarch64 = true;
    EXPECT_EQ(call(PSCI_FN_VERSION), 0x10001);
    EXPECT_EQ(call(PSCI_FN_MIGRATE_INFO_TYPE), 2);
    EXPECT_EQ(call(PSCI_FN_AFFINITY_INFO, 0x123, 1), 0);
    EXPECT_EQ(call(PSCI_FN_CPU_SUSPEND, 0x20000), -2);
    EXPECT_EQ(call(PSCI_FN_FEATURES, PSCI_FN64_CPU_ON), 0);
    EXPECT_EQ(call(PSCI_FN_FEATURES, PSCI_FN_MIGRATE), -1);
    EXPECT_EQ(call(PSCI_FN_MIGRATE), -1);
    EXPECT_EQ(call(PSCI_FN64_CPU_ON, 0, 0x40080002), -2);

    // From AArch32 a 64-bit function is refused without being looked at.
    env->aarch64 = false;
    env->regs[0] = PSCI_FN64_CPU_ON;
    arm_handle_psci_call(cpu);
    EXPECT_EQ(env->regs[0], 0xffffffffu);
    env->regs[0] = PSCI_FN_FEATURES;
    env->regs[1] = PSCI_FN64_CPU_ON;
    arm_handle_psci_call(cpu);
    EXPECT_EQ(env->regs[0], 0xffffffffu);

    cpu->psci_conduit = ZOVA_PSCI_CONDUIT_HVC;
    EXPECT_TRUE(arm_psci_conduit_matches(cpu, EXCP_HVC));
    EXPECT_FALSE(arm_psci_conduit_matches(cpu, EXCP_SMC));
}

TEST_F(CpuTest, BlockFlagsOfTheAArch32State) {
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    env->cpsr_rest = ARM_MODE_SVC | CPSR_E;
    env->sysregs.scr_el3 = SCR_NS;
    env->thumb = true;
    env->condexec_bits = 0x5a;
    env->regs[15] = 0x8000;
    arm_recompute_tb_flags(env);
    const TbCpuState key = arm_get_tb_cpu_state(env);
    EXPECT_EQ(key.pc, 0x8000u);
    EXPECT_TRUE(key.flags & tb_flag::BE_DATA.mask());
    EXPECT_EQ(tb_flag_32::CONDEXEC.get(key.flags2), 0x5au);
    EXPECT_TRUE(tb_flag_32::THUMB.get(key.flags2));
    EXPECT_EQ(core_to_arm_mmu_idx(env, tb_flag::MMUIDX.get(key.flags)), ARMMMUIdx_E10_1);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(CpuTest, EntryToAArch64FromAArch32AndFromTheSameLevel) {
    BigLockGuard lock;
    ARMCPU* cpu = make_non_secure();
    ARMCPUState* env = &cpu->env;
    env->aarch64 = false;
    env->cpsr_rest = ARM_MODE_USR;
    env->thumb = true;
    env->regs[14] = 0x1234;
    env->regs[15] = 0x4000;

    // A trapped MRC with Rt = r14, which is X14 in User mode.
    cpu->exception_index = EXCP_UDEF;
    env->exception.target_el = 1;
    env->exception.syndrome = syn_coprocessor_trap(ExceptionClass::Cp15Access, 0, 1, 0, 0, 14, true);
    arm_cpu_do_interrupt(cpu);
    EXPECT_TRUE(env->aarch64);
    EXPECT_EQ(env->pc, 0x80600u);
    EXPECT_EQ(env->elr_el[1], 0x4000u);
    EXPECT_EQ((env->sysregs.esr_el[1] >> 5) & 0x1f, 14u);
    EXPECT_EQ(env->xregs[14], 0x1234u);
    EXPECT_EQ(env->banked_spsr[aarch64_banked_spsr_index(1)] & (CPSR_M | CPSR_T), ARM_MODE_USR | CPSR_T);
    EXPECT_EQ(env->pstate & PSTATE_M, aarch64_handler_mode(1));
    EXPECT_EQ(env->daif, PSTATE_DAIF);

    // Again from EL1 with SP_EL1: the current-level vectors with SPx.
    cpu->exception_index = EXCP_SVC;
    env->exception.syndrome = syn_aa64_svc(0);
    arm_cpu_do_interrupt(cpu);
    EXPECT_EQ(env->pc, 0x80200u);
    EXPECT_EQ(env->elr_el[1], 0x80600u);

    // Under TGE, what would go to EL1 is raised to EL2, and an FP trap loses its AArch32 fields.
    env->sysregs.hcr_el2 = HCR_RW | HCR_TGE;
    EXPECT_EQ(usual_exception_target_el(env), 1);
}

// A system call's entry and return keep the key that each built for its level: it serves again while nothing else
// rebuilt a key, and is what a rebuild from the state gives.
TEST_F(CpuTest, EntriesAndReturnsBuildTheKeyThatARebuildGives) {
    BigLockGuard lock;
    ARMCPU* cpu = make_non_secure();
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    arm_pstate_write(env, 0);
    env->pc = 0x4000;
    arm_recompute_tb_flags(env);
    const auto as_rebuilt = [env](const char* where) { expect_as_rebuilt(env, where, false); };
    const auto call = [cpu, env] {
        cpu->exception_index = EXCP_SVC;
        env->exception.target_el = 1;
        env->exception.syndrome = syn_aa64_svc(0);
        arm_cpu_do_interrupt(cpu);
        EXPECT_EQ(arm_current_el(env), 1);
    };
    const auto back = [env](uint32_t spsr) {
        env->banked_spsr[aarch64_banked_spsr_index(1)] = spsr;
        helper_exception_return(env, 0x4004);
    };
    // Each change is built once, then found again.
    for (int round = 0; round < 2; round++) {
        call();
        back(0u);
    }
    call();
    as_rebuilt("the second entry");
    back(0u);
    call();
    back(0u);
    as_rebuilt("the second return");
    EXPECT_FALSE(env->hflags.flags & tb_flag::BE_DATA.mask());

    // A write that the kernel makes at EL1 of what EL0's key holds, and the rebuild that follows it, while the keys of
    // both levels are kept.
    call();
    back(0u);
    call();
    env->sysregs.sctlr_el[1] |= SCTLR_E0E;
    helper_rebuild_hflags_a64(env, 1);
    back(0u);
    EXPECT_TRUE(env->hflags.flags & tb_flag::BE_DATA.mask());
    as_rebuilt("the return after a write");
    // A return to other PSTATE: EL1 with SP_EL0, whose key is not the entry's.
    call();
    back(PSTATE_EL.make(1) | PSTATE_DAIF);
    EXPECT_FALSE(tb_flag_a64::SP_ELX.get(env->hflags.flags2));
    as_rebuilt("a return to EL1t");
}

// A kernel's masking and unmasking at EL1 finds the keys that it built for each setting of DAIF again, and builds them
// afresh once a system register that they are built from has changed. The debug mask is in the key where a step is
// under way.
TEST_F(CpuTest, ChangesOfDaifAloneFindTheirKeysAgain) {
    BigLockGuard lock;
    ARMCPU* cpu = make_non_secure();
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    arm_pstate_write(env, PSTATE_EL.make(1) | PSTATE_SP);
    env->pc = 0x4000;
    arm_recompute_tb_flags(env);
    const auto as_rebuilt = [env](const char* where) { expect_as_rebuilt(env, where); };
    const auto settings = [&](const char* where) {
        for (int round = 0; round < 3; round++) {
            helper_msr_i_daifclear(env, 0xf);
            as_rebuilt(where);
            helper_msr_i_daifset(env, 0x2);
            as_rebuilt(where);
            helper_msr_i_daifset(env, 0xf);
            as_rebuilt(where);
        }
    };
    settings("DAIF alone");
    const uint64_t generation = env->el_keys.generation;
    settings("DAIF alone, again");
    EXPECT_EQ(env->el_keys.generation, generation);

    // With either stack pointer, more settings than a level keeps keys for: the oldest make way, and each key is still
    // the one that a rebuild gives when it comes round again.
    static_assert(ARMCPUState::EL_KEY_WAYS < 6);
    for (int round = 0; round < 2; round++) {
        for (const uint32_t sp : {0u, 1u}) {
            helper_msr_i_spsel(env, sp);
            EXPECT_EQ(bool(tb_flag_a64::SP_ELX.get(env->hflags.flags2)), bool(sp));
            as_rebuilt("the stack pointer chosen");
            settings("DAIF with either stack pointer");
        }
    }
    EXPECT_EQ(env->el_keys.generation, generation);
    // A write of a system register that the key is built from ends every key kept: the next setting of DAIF builds its
    // key with the new alignment check.
    env->sysregs.sctlr_el[1] |= SCTLR_A;
    helper_rebuild_hflags_a64(env, 1);
    helper_msr_i_daifclear(env, 0xf);
    EXPECT_TRUE(env->hflags.flags & tb_flag::ALIGN_MEM.mask());
    as_rebuilt("after a write of SCTLR_EL1");
    env->sysregs.sctlr_el[1] &= ~SCTLR_A;
    helper_rebuild_hflags_a64(env, 1);
    helper_msr_i_spsel(env, 1);

    // Single-stepping enabled for EL1 (KDE): whether debug exceptions are masked is in the key.
    env->sysregs.mdscr_el1 |= MDSCR_SS | MDSCR_KDE;
    helper_rebuild_hflags_a64(env, 1);
    env->pstate |= PSTATE_SS;
    arm_rebuild_tb_flags_after_pstate(env);
    settings("stepping");
    helper_msr_i_daifclear(env, 0x8);
    const ARMTBFlags unmasked = env->hflags;
    helper_msr_i_daifset(env, 0x8);
    EXPECT_NE(unmasked.flags, env->hflags.flags);
    as_rebuilt("the debug mask set");
}

// A 32-bit program's system calls: the return to AArch32 builds its key from the state alone, and leaves the keys kept
// for the levels as they were, so that the next entry finds its own again.
TEST_F(CpuTest, ReturnsToAArch32KeepTheKeysOfTheLevels) {
    BigLockGuard lock;
    ARMCPU* cpu = make_non_secure();
    ARMCPUState* env = &cpu->env;
    env->aarch64 = false;
    env->cpsr_rest = ARM_MODE_USR;
    env->thumb = false;
    env->regs[15] = 0x4000;
    arm_recompute_tb_flags(env);
    const auto as_rebuilt = [env](const char* where) { expect_as_rebuilt(env, where); };
    const auto call = [cpu, env] {
        cpu->exception_index = EXCP_SVC;
        env->exception.target_el = 1;
        env->exception.syndrome = syn_aa32_svc(0, false);
        arm_cpu_do_interrupt(cpu);
        EXPECT_TRUE(env->aarch64);
    };
    const auto back = [env](uint32_t spsr) {
        env->banked_spsr[aarch64_banked_spsr_index(1)] = spsr;
        helper_exception_return(env, 0x4004);
        EXPECT_FALSE(env->aarch64);
    };
    call();
    back(ARM_MODE_USR);
    const uint64_t generation = env->el_keys.generation;
    const auto keeps_entry = [env, generation] {
        return std::ranges::any_of(env->el_keys.at[1],
                                   [generation](const auto& way) { return way.built == generation + 1; });
    };
    ASSERT_TRUE(keeps_entry());
    // Each round with flags of its own, which the keys do not hold.
    for (int round = 0; round < 3; round++) {
        call();
        as_rebuilt("the entry");
        back(round == 1 ? ARM_MODE_USR | CPSR_Z : ARM_MODE_USR);
        as_rebuilt("the return");
    }
    EXPECT_EQ(env->el_keys.generation, generation);
    EXPECT_TRUE(keeps_entry());
}

TEST_F(CpuTest, EntryToAArch32Modes) {
    BigLockGuard lock;
    ARMCPU* cpu = make("cortex-a15");
    ARMCPUState* env = &cpu->env;
    env->sysregs.scr_el3 = SCR_NS;
    env->sysregs.vbar_el[1] = 0x10000;
    env->cpsr_rest = ARM_MODE_USR;
    env->regs[15] = 0x2000;
    env->thumb = true;

    cpu->exception_index = EXCP_UDEF;
    env->exception.target_el = 1;
    arm_cpu_do_interrupt(cpu);
    EXPECT_EQ(aarch32_mode(env), ARM_MODE_UND);
    EXPECT_EQ(env->regs[15], 0x10004u);
    EXPECT_EQ(env->regs[14], 0x2002u);  // Thumb state
    EXPECT_EQ(env->spsr & (CPSR_M | CPSR_T), ARM_MODE_USR | CPSR_T);

    cpu->exception_index = EXCP_DATA_ABORT;
    env->exception.fsr = 0x5;
    env->exception.vaddress = 0xdead;
    arm_cpu_do_interrupt(cpu);
    EXPECT_EQ(aarch32_mode(env), ARM_MODE_ABT);
    EXPECT_EQ(env->regs[15], 0x10010u);
    EXPECT_EQ(env->sysregs.esr_el[1], 0x5u);
    EXPECT_EQ(env->sysregs.far_el[1] & 0xffffffff, 0xdeadu);

    // Hyp mode takes an UNDEF from below at the Hyp Trap vector.
    set(ARM_FEATURE_EL2);
    env->sysregs.vbar_el[2] = 0x30000;
    env->sysregs.scr_el3 = SCR_NS | SCR_HCE;
    env->cpsr_rest = ARM_MODE_SVC;
    cpu->exception_index = EXCP_UDEF;
    env->exception.target_el = 2;
    env->exception.syndrome = syn_uncategorized();
    arm_cpu_do_interrupt(cpu);
    EXPECT_EQ(aarch32_mode(env), ARM_MODE_HYP);
    EXPECT_EQ(env->regs[15], 0x30014u);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

/// Unrealized CPUs with the timers that their state refers to, released at the end of each test.
class CpuMigration : public ::testing::Test {
protected:
    ~CpuMigration() override {
        for (Object* cpu : made_) {
            object_unref(cpu);
        }
    }

    ARMCPU* migratable_cpu(const char* model) {
        auto* cpu = static_cast<ARMCPU*>(object_new(std::string(model) + "-arm-cpu"));
        for (auto& timer : cpu->gt_timer) {
            timer = std::make_unique<Timer>();
        }
        made_.push_back(cpu);
        return cpu;
    }

    std::vector<Object*> made_;
};

TEST_F(CpuMigration, CoreStateTravelsAndBadModesAreRefused) {
    ARMCPU* source = migratable_cpu("cortex-a15");
    source->env.cpsr_rest = ARM_MODE_FIQ;
    source->env.regs[8] = 0x88;
    source->env.banked_r13[BANK_SVC] = 0x1313;
    source->env.sysregs.hcr_el2 = 0;
    source->cpu_index = 0;
    source->power_state = CPU_POWER_OFF;
    for (unsigned n = 0; n < 32; n++) {
        source->env.xregs[n] = 0x0101010101010101 * n;
    }
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { ASSERT_EQ(vmstate_save_state_current(f, &arm_cpu_vmstate, source), 0); });

    auto load = [](ARMCPU* cpu, std::vector<uint8_t> bytes) {
        bytes.push_back(0);
        return load_bytes(std::move(bytes), [&](ZOVAFile* f) {
            return vmstate_load_state(f, &arm_cpu_vmstate, cpu, arm_cpu_vmstate.version_id);
        });
    };
    ARMCPU* destination = migratable_cpu("cortex-a15");
    ASSERT_EQ(load(destination, stream), 0);
    EXPECT_EQ(aarch32_mode(&destination->env), ARM_MODE_FIQ);
    EXPECT_EQ(destination->env.regs[8], 0x88u);
    EXPECT_EQ(destination->env.banked_r13[BANK_SVC], 0x1313u);
    EXPECT_EQ(destination->power_state, CPU_POWER_OFF);
    // X0 to X31 travel by their numbers, after r0 to r15, whatever order the state keeps them in.
    for (unsigned n = 0; n < 32; n++) {
        EXPECT_EQ(destination->env.xregs[n], 0x0101010101010101 * n) << "X" << n;
        EXPECT_EQ(stream[16 * 4 + 8 * n], n) << "X" << n << " in the stream";
    }

    // The CPSR follows r0-r15, X0-X31 and the PC; a mode that is none of the nine fails the load.
    std::vector<uint8_t> crafted = stream;
    constexpr size_t CPSR_LOW_BYTE = 16 * 4 + 32 * 8 + 8 + 3;
    crafted[CPSR_LOW_BYTE] = (crafted[CPSR_LOW_BYTE] & ~0x1f) | 0x15;
    EXPECT_NE(load(migratable_cpu("cortex-a15"), crafted), 0);
}

// Of several requests to start a CPU, the first is accepted and the others wait for its work: until the work has run
// on the target's own thread, the CPU is on its way, and it cannot be saved.
TEST_F(CpuMigration, ACpuWhosePowerOnIsQueuedIsPendingUntilItRuns) {
    ARMCPU* caller = migratable_cpu("cortex-a57");
    ARMCPU* target = migratable_cpu("cortex-a57");
    caller->mp_affinity = 0;
    target->mp_affinity = 1;
    ARMCPUState* env = &caller->env;
    env->aarch64 = true;
    env->sysregs.scr_el3 = SCR_NS | SCR_RW;  // so that the target starts at an AArch64 EL2
    auto psci = [&](uint64_t function, uint64_t arg1, uint64_t arg2 = 0) {
        env->xregs[0] = function;
        env->xregs[1] = arg1;
        env->xregs[2] = arg2;
        env->xregs[3] = 0;
        arm_handle_psci_call(caller);
        return static_cast<int64_t>(env->xregs[0]);
    };
    BigLockGuard lock;
    cpu_list_add(caller);
    cpu_list_add(target);
    for (const bool with_reset : {false, true}) {
        target->power_state = CPU_POWER_OFF;
        EXPECT_EQ(psci(PSCI_FN_AFFINITY_INFO, 1), 1);
        if (with_reset) {
            EXPECT_EQ(arm_set_cpu_on_and_reset(1), ZOVA_ARM_POWERCTL_RET_SUCCESS);
            EXPECT_EQ(arm_set_cpu_on_and_reset(1), ZOVA_ARM_POWERCTL_ON_PENDING);
            EXPECT_EQ(arm_set_cpu_on(1, 0x40080000, 0, 1, true), ZOVA_ARM_POWERCTL_ON_PENDING);
        } else {
            EXPECT_EQ(psci(PSCI_FN64_CPU_ON, 1, 0x40080000), 0);
            EXPECT_EQ(psci(PSCI_FN64_CPU_ON, 1, 0x40080000), -5);
            EXPECT_EQ(arm_set_cpu_on_and_reset(1), ZOVA_ARM_POWERCTL_ON_PENDING);
        }
        EXPECT_EQ(target->power_state, CPU_POWER_ON_PENDING);
        EXPECT_EQ(psci(PSCI_FN_AFFINITY_INFO, 1), 2);
        int saved = 0;
        saved_bytes([&](ZOVAFile* f) { saved = vmstate_save_state_current(f, &arm_cpu_vmstate, target); });
        EXPECT_NE(saved, 0) << "a CPU between two power states was saved";
    }
    cpu_list_remove(caller);
    cpu_list_remove(target);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(CpuTest, DebuggerCoreRegisters) {
    ARMCPU* cpu = make("cortex-a15");
    std::vector<uint8_t> bytes;
    const uint8_t pc[4] = {0x01, 0x00, 0x00, 0x80};
    EXPECT_EQ(arm_cpu_gdb_write_register(cpu, pc, 15), 4);
    EXPECT_EQ(cpu->env.regs[15], 0x80000000u);
    // The old FPA registers are left out of target descriptions.
    EXPECT_EQ(arm_cpu_gdb_read_register(cpu, bytes, 16), 0);
    EXPECT_EQ(arm_cpu_gdb_read_register(cpu, bytes, 25), 4);

    ARMCPU* a64 = make("cortex-a57");
    a64->env.aarch64 = true;
    a64->env.sysregs.scr_el3 = SCR_NS | SCR_RW;
    arm_recompute_tb_flags(&a64->env);
    // A new PSTATE moves to EL1, and the block flags follow it.
    const uint8_t pstate[4] = {0xc5, 0x03, 0x00, 0x00};
    EXPECT_EQ(aarch64_cpu_gdb_write_register(a64, pstate, 33), 4);
    EXPECT_EQ(arm_current_el(&a64->env), 1);
    EXPECT_EQ(core_to_arm_mmu_idx(&a64->env, arm_cpu_mmu_index(&a64->env)), ARMMMUIdx_E10_1);
}

TEST_F(CpuTest, DebuggerRegisterSets) {
    ARMCPU* cpu = make("cortex-a15");
    cpu->env.features |= arm_feature_bit(ARM_FEATURE_NEON);
    const std::vector<ARMGdbRegisterSet> sets = arm_cpu_gdb_register_sets(cpu);
    ASSERT_GE(sets.size(), 3u);
    EXPECT_STREQ(sets[0].xml, "arm-neon.xml");
    cpu->env.vfp.zregs[1].d[0] = 0x2222;
    cpu->env.vfp.zregs[1].d[1] = 0x3333;
    std::vector<uint8_t> q1;
    EXPECT_EQ(sets[0].read(cpu, q1, 32 + 1), 16);
    EXPECT_EQ(q1[0], 0x22);
    EXPECT_EQ(q1[8], 0x33);
    const uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_STREQ(sets[1].xml, "arm-vfp-sysregs.xml");
    sets[1].write(cpu, ones, 1);
    EXPECT_EQ(cpu->env.vfp.xregs[ARM_VFP_FPEXC], 0x40000000u);

    ARMCPU* sve = make("max");
    ASSERT_TRUE(arm_cpu_settle_features(sve, nullptr));
    sve->sve_max_vq = 4;
    const std::vector<ARMGdbRegisterSet> sve_sets = arm_cpu_gdb_register_sets(sve);
    EXPECT_STREQ(sve_sets[0].xml, "sve-registers.xml");
    std::vector<uint8_t> bytes;
    EXPECT_EQ(sve_sets[0].read(sve, bytes, 0), 64);
    EXPECT_EQ(sve_sets[0].read(sve, bytes, 34), 8);
    EXPECT_NE(sve->gdb_svereg_desc.xml.find("<reg name=\"p0\" bitsize=\"64\""), std::string::npos);
    EXPECT_NE(sve->gdb_svereg_desc.xml.find("<vector id=\"svep\" type=\"uint8\" count=\"8\"/>"), std::string::npos);
    // At one quadword a predicate is two bytes: a write takes those two, reads no further, and leaves the rest of
    // the word as it was.
    sve->sve_max_vq = 1;
    sve->env.vfp.pregs[0].p[0] = 0xaaaaaaaaaaaaaaaau;
    const std::vector<uint8_t> two = {0x34, 0x12};
    EXPECT_EQ(sve_sets[0].write(sve, two.data(), 34), 2);
    EXPECT_EQ(sve->env.vfp.pregs[0].p[0], 0xaaaaaaaaaaaa1234u);
    bytes.clear();
    EXPECT_EQ(sve_sets[0].read(sve, bytes, 34), 2);
    EXPECT_EQ(bytes, two);
    // An AArch64 CPU describes only AArch64 registers: its AArch32 L2CTLR is left out.
    EXPECT_NE(sve->gdb_sysreg_desc.xml.find("\"L2CTLR_EL1\""), std::string::npos);
    EXPECT_EQ(sve->gdb_sysreg_desc.xml.find("\"L2CTLR\""), std::string::npos);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(CpuTest, PropertiesFollowTheModelsFeatures) {
    struct Case {
        const char* model;
        std::vector<const char*> present, absent;
    } cases[] = {
        {"cortex-m3", {"has-mpu", "pmsav7-dregion", "init-nsvtor", "psci-conduit"}, {"dsp", "reset-hivecs", "has_el3"}},
        {"cortex-m33", {"dsp", "idau", "init-svtor"}, {"reset-cbar"}},
        {"cortex-a15", {"has_el3", "has_el2", "pmu", "vfp", "neon", "reset-cbar", "reset-hivecs", "cntfrq"}, {"rvbar"}},
        {"max", {"rvbar", "sve", "sve384", "sme", "sme_fa64", "sve-max-vq", "pauth", "lpa2"}, {"has-mpu"}},
        {"cortex-a57", {"rvbar"}, {"sve", "pauth"}},
    };
    for (const Case& c : cases) {
        Object* cpu = make(c.model);
        for (const char* name : c.present) {
            EXPECT_NE(object_property_find(cpu, name), nullptr) << c.model << " " << name;
        }
        for (const char* name : c.absent) {
            EXPECT_EQ(object_property_find(cpu, name), nullptr) << c.model << " " << name;
        }
    }
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(CpuTest, DumpNotesOfBothStates) {
    std::vector<uint8_t> bytes;
    auto collect = [](const void* data, size_t size, void* opaque) {
        auto* out = static_cast<std::vector<uint8_t>*>(opaque);
        out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return 0;
    };
    auto word = [&](size_t offset) { return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16; };

    ARMCPU* a64 = make("cortex-a57");
    a64->env.aarch64 = true;
    a64->env.pc = 0x123456;
    ASSERT_EQ(arm_cpu_write_elf64_note(collect, a64, 7, &bytes), 0);
    ASSERT_EQ(bytes.size(), 20 + 392 + 20 + 528u);
    EXPECT_EQ(word(4), 392);      // the description size
    EXPECT_EQ(word(20 + 32), 7);  // pid
    EXPECT_EQ(word(20 + 112 + 8 * 32), 0x123456);

    bytes.clear();
    ARMCPU* a32 = make("cortex-a15");
    a32->env.regs[15] = 0x8000;
    ASSERT_EQ(arm_cpu_write_elf32_note(collect, a32, 3, &bytes), 0);
    ASSERT_EQ(bytes.size(), 20 + 148 + 20 + 260u);
    EXPECT_EQ(word(20 + 24), 3);
    EXPECT_EQ(word(20 + 72 + 4 * 15), 0x8000);
    EXPECT_EQ(word(20 + 144), 1);  // fpvalid
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(CpuTest, InterruptsAreTakenByTheirMasksAndRoutes) {
    BigLockGuard lock;
    ARMCPU* cpu = make("cortex-a57");
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    env->pstate = aarch64_handler_mode(1);
    env->daif = PSTATE_DAIF;
    env->sysregs.scr_el3 = SCR_NS | SCR_RW | SCR_IRQ;
    env->sysregs.hcr_el2 = HCR_RW;
    env->sysregs.vbar_el[3] = 0x30000;
    // Routed to EL3, an IRQ ignores the mask of EL1.
    ASSERT_TRUE(arm_cpu_exec_interrupt(cpu, CPU_INTERRUPT_HARD));
    EXPECT_EQ(arm_current_el(env), 3);
    EXPECT_EQ(env->pc, 0x30000u + 0x400 + 0x80);

    // Routed to EL1 and masked there, it waits; FIQ goes first when both may be taken.
    env->pstate = aarch64_handler_mode(1);
    env->sysregs.scr_el3 = SCR_NS | SCR_RW;
    EXPECT_FALSE(arm_cpu_exec_interrupt(cpu, CPU_INTERRUPT_HARD));
    env->daif = 0;
    env->sysregs.vbar_el[1] = 0x10000;
    ASSERT_TRUE(arm_cpu_exec_interrupt(cpu, CPU_INTERRUPT_HARD | CPU_INTERRUPT_FIQ));
    EXPECT_EQ(env->pc, 0x10000u + 0x200 + 0x100);

    // Virtual interrupts need the matching HCR_EL2 routing, and are never taken at EL2.
    env->pstate = aarch64_handler_mode(1);
    env->daif = 0;
    EXPECT_FALSE(arm_cpu_exec_interrupt(cpu, CPU_INTERRUPT_VIRQ));
    env->sysregs.hcr_el2 = HCR_RW | HCR_IMO | HCR_AMO | HCR_VSE;
    env->pstate = aarch64_handler_mode(2);
    EXPECT_FALSE(arm_cpu_exec_interrupt(cpu, CPU_INTERRUPT_VIRQ));
    // Taking a virtual SError consumes it.
    env->pstate = aarch64_handler_mode(1);
    ASSERT_TRUE(arm_cpu_exec_interrupt(cpu, CPU_INTERRUPT_VSERR));
    EXPECT_FALSE(env->sysregs.hcr_el2 & HCR_VSE);
    EXPECT_EQ(env->pc, 0x10000u + 0x200 + 0x180);
}

TEST_F(CpuTest, ExceptionReturnLegality) {
    BigLockGuard lock;
    struct Case {
        const char* model;
        uint64_t scr, hcr;
        uint32_t spsr;
        bool legal;
    } cases[] = {
        {"cortex-a57", SCR_NS | SCR_RW, HCR_RW, 0x3c5, true},
        {"cortex-a57", SCR_NS | SCR_RW, HCR_RW, 0x3c1, false},            // EL0 with SP_EL1
        {"cortex-a57", SCR_NS | SCR_RW, HCR_RW | HCR_TGE, 0x3c5, false},  // EL1 under TGE
        {"cortex-a57", SCR_NS | SCR_RW, 0, 0x3c0, false},                 // AArch64 EL0 under an AArch32 EL1
        {"cortex-a57", SCR_NS | SCR_RW, 0, 0x3d0, true},                  // AArch32 User mode
        {"a64fx", SCR_NS | SCR_RW, HCR_RW, 0x3d0, false},                 // no AArch32 at all
    };
    for (const Case& c : cases) {
        ARMCPU* cpu = make(c.model);
        ARMCPUState* env = &cpu->env;
        env->aarch64 = true;
        env->pstate = aarch64_handler_mode(2);
        env->sysregs.scr_el3 = c.scr;
        env->sysregs.hcr_el2 = c.hcr;
        env->banked_spsr[aarch64_banked_spsr_index(2)] = c.spsr;
        helper_exception_return(env, 0x4000);
        EXPECT_EQ(!(env->pstate & PSTATE_IL), c.legal) << c.model << std::hex << " spsr 0x" << c.spsr;
        if (!c.legal) {
            EXPECT_EQ(arm_current_el(env), 2);
        }
    }
}

TEST_F(CpuTest, BlockFlagsOfTheAArch64State) {
    ARMCPU* cpu = make("max");
    ASSERT_TRUE(arm_cpu_settle_features(cpu, nullptr));
    set(ARM_FEATURE_V6);  // which realize derives, and which FP traps need
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    env->pstate = aarch64_handler_mode(1);
    env->sysregs.scr_el3 = SCR_NS | SCR_RW | SCR_ATA;
    env->sysregs.hcr_el2 = HCR_RW;
    env->sysregs.cptr_el[3] = CPTR_EZ | CPTR_ESM;
    env->sysregs.cpacr_el1 = CPACR_FPEN.make(3) | CPACR_ZEN.make(3);
    constexpr uint64_t TBI0 = 1ull << 37, TBID0 = 1ull << 51;
    env->sysregs.tcr_el[1] = TBI0 | TBID0;
    arm_recompute_tb_flags(env);
    // Data accesses ignore the top byte, and instruction addresses do not.
    EXPECT_EQ(tb_flag_a64::TBID.get(env->hflags.flags2), 1u);
    EXPECT_EQ(tb_flag_a64::TBII.get(env->hflags.flags2), 0u);
    EXPECT_EQ(tb_flag_a64::VL.get(env->hflags.flags2), 0u);  // ZCR_EL1.LEN 0

    // FP trapped to EL1 wins over SVE trapped to EL3: no SVE trap level and no length.
    env->sysregs.cpacr_el1 = CPACR_ZEN.make(3);
    env->sysregs.cptr_el[3] = 0;
    env->vfp.zcr_el[1] = env->vfp.zcr_el[3] = 15;
    arm_recompute_tb_flags(env);
    EXPECT_EQ(tb_flag::FPEXC_EL.get(env->hflags.flags), 1u);
    EXPECT_EQ(tb_flag_a64::SVEEXC_EL.get(env->hflags.flags2), 0u);
    EXPECT_EQ(tb_flag_a64::VL.get(env->hflags.flags2), 0u);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

std::vector<uint8_t> saved_cpu(ARMCPU* cpu) {
    return saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &arm_cpu_vmstate, cpu); });
}

int load_cpu(ARMCPU* cpu, std::vector<uint8_t> stream) {
    stream.push_back(0);
    return load_bytes(std::move(stream), [&](ZOVAFile* f) {
        return vmstate_load_state(f, &arm_cpu_vmstate, cpu, arm_cpu_vmstate.version_id);
    });
}

/// The common record with a pending exception, as the engine sends it: halted, the requests, then the subsection.
std::vector<uint8_t> common_state_with_exception(int32_t exception) {
    constexpr std::string_view NAME = "cpu_common/exception_index";
    std::vector<uint8_t> stream(8, 0);
    stream.push_back(0x05);
    stream.push_back(NAME.size());
    stream.insert(stream.end(), NAME.begin(), NAME.end());
    for (const uint32_t word : {1u, static_cast<uint32_t>(exception)}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            stream.push_back(word >> shift);
        }
    }
    stream.push_back(0);
    return stream;
}

// A pending exception goes to the CPU's entry on the first run, which would end the program on one it does not take,
// or on a level that the model lacks. The common record names the exception, and the CPU's own record, which follows
// it, the level.
TEST_F(CpuMigration, APendingExceptionMustBeOneThatTheCpuTakes) {
    const struct {
        const char* model;
        int exception;
        uint32_t target_el;
        bool valid;
    } cases[] = {
        {"cortex-a15", EXCP_NONE, 0, true},
        {"cortex-a15", EXCP_DATA_ABORT, 1, true},
        {"cortex-a15", EXCP_DATA_ABORT, 0, false},
        {"cortex-a15", EXCP_DATA_ABORT, 4, false},
        {"cortex-a15", EXCP_HVC, 2, true},
        {"cortex-a15", EXCP_HVC, 1, false},
        {"cortex-a15", EXCP_VIRQ, 1, true},
        {"cortex-a15", EXCP_VIRQ, 2, false},
        {"cortex-a15", EXCP_SMC, 3, true},
        {"cortex-a15", EXCP_SMC, 2, false},
        {"cortex-a15", EXCP_SEMIHOST, 0, true},
        {"cortex-a15", EXCP_HLT, 0, true},
        {"cortex-a15", EXCP_ATOMIC, 0, true},
        {"cortex-a15", 0, 1, false},
        {"cortex-a15", 10, 1, false},
        {"cortex-a15", EXCP_EXCEPTION_EXIT, 1, false},
        {"cortex-a15", EXCP_NOCP, 1, false},
        {"cortex-a15", 25, 1, false},
        {"cortex-a15", 0xffff, 1, false},
        {"cortex-a15", EXCP_ATOMIC + 1, 1, false},
        {"cortex-a15", -2, 1, false},
        {"arm926", EXCP_IRQ, 1, true},
        {"arm926", EXCP_IRQ, 3, false},
        {"arm926", EXCP_HVC, 1, false},
        {"arm926", EXCP_SMC, 1, false},
        {"arm926", EXCP_VSERR, 1, false},
        {"cortex-a57", EXCP_SMC, 3, true},
        {"cortex-a57", EXCP_VSERR, 3, true},
        {"cortex-m3", EXCP_NOCP, 0, true},
        {"cortex-m3", EXCP_EXCEPTION_EXIT, 0, true},
        {"cortex-m3", EXCP_FIQ, 0, false},
        {"cortex-m3", EXCP_HVC, 0, false},
        {"cortex-m3", EXCP_LSERR, 0, false},
        {"cortex-m33", EXCP_LSERR, 0, true},
    };
    for (const auto& c : cases) {
        ARMCPU* cpu = migratable_cpu(c.model);
        int loaded = load_bytes(common_state_with_exception(c.exception), [&](ZOVAFile* f) {
            return vmstate_load_state(f, &cpu_common_vmstate, cpu, cpu_common_vmstate.version_id);
        });
        if (loaded == 0 && !arm_feature(&cpu->env, ARM_FEATURE_M)) {
            EXPECT_EQ(cpu->exception_index, c.exception);
            ARMCPU* source = migratable_cpu(c.model);
            source->env.aarch64 = arm_feature(&source->env, ARM_FEATURE_AARCH64);
            source->env.pstate = aarch64_handler_mode(1);
            source->env.cpsr_rest = ARM_MODE_SVC;
            source->exception_index = c.exception;
            source->env.exception.target_el = c.target_el;
            loaded = load_cpu(cpu, saved_cpu(source));
        }
        EXPECT_EQ(loaded == 0, c.valid) << c.model << " exception " << c.exception << " to EL" << c.target_el;
        if (loaded == 0) {
            EXPECT_EQ(cpu->exception_index, c.exception);
        }
    }

    // A record without the level, as older ones are, leaves the CPU's own, which must take the exception.
    ARMCPU* cpu = migratable_cpu("cortex-a15");
    cpu->env.exception.target_el = 2;
    ASSERT_EQ(load_bytes(common_state_with_exception(EXCP_HVC),
                         [&](ZOVAFile* f) { return vmstate_load_state(f, &cpu_common_vmstate, cpu, 1); }),
              0);
    ARMCPU* source = migratable_cpu("cortex-a15");
    source->env.cpsr_rest = ARM_MODE_SVC;
    const std::vector<uint8_t> record = saved_cpu(source);
    EXPECT_EQ(load_cpu(cpu, record), 0);
    cpu->env.exception.target_el = 1;
    EXPECT_NE(load_cpu(cpu, record), 0);
}

// A state saved with an exception pending loads into a fresh CPU, which takes it where the source would have.
TEST_F(CpuMigration, APendingExceptionIsTakenAtTheSavedLevel) {
    BigLockGuard lock;
    // The system registers of an unrealized CPU's list do not travel: both sides are set up alike.
    auto make = [&] {
        ARMCPU* cpu = migratable_cpu("cortex-a57");
        ARMCPUState* env = &cpu->env;
        env->sysregs.scr_el3 = SCR_NS | SCR_RW;
        env->sysregs.hcr_el2 = HCR_RW;
        env->sysregs.vbar_el[1] = 0x80000;
        return cpu;
    };
    constexpr uint32_t SYNDROME = 0x93c08004;  // a data abort from EL0
    const struct {
        uint32_t target_el;
        int exception;  ///< the one the CPU's record is saved with
        bool valid;
    } cases[] = {
        {1, EXCP_DATA_ABORT, true},
        {4, EXCP_DATA_ABORT, false},
        {0, EXCP_DATA_ABORT, false},
        {1, EXCP_NONE, false},  // no level in the record: the fresh CPU has none
    };
    for (const auto& c : cases) {
        ARMCPU* source = make();
        ARMCPUState* env = &source->env;
        env->aarch64 = true;
        env->pstate = 0;  // EL0t
        env->pc = 0x4000;
        source->exception_index = c.exception;
        env->exception.target_el = c.target_el;
        env->exception.syndrome = SYNDROME;
        env->exception.vaddress = 0xdead0008;
        const std::vector<uint8_t> record = saved_cpu(source);

        ARMCPU* cpu = make();
        ASSERT_EQ(load_bytes(common_state_with_exception(EXCP_DATA_ABORT),
                             [&](ZOVAFile* f) { return vmstate_load_state(f, &cpu_common_vmstate, cpu, 1); }),
                  0);
        const int loaded = load_cpu(cpu, record);
        EXPECT_EQ(loaded == 0, c.valid) << "level " << c.target_el << " with exception " << c.exception;
        if (loaded != 0) {
            continue;
        }
        arm_cpu_do_interrupt(cpu);
        EXPECT_EQ(cpu->env.pstate & PSTATE_M, aarch64_handler_mode(1));
        EXPECT_EQ(cpu->env.pc, 0x80400u);  // synchronous, from a lower level in AArch64
        EXPECT_EQ(cpu->env.elr_el[1], 0x4000u);
        EXPECT_EQ(cpu->env.sysregs.esr_el[1], SYNDROME);
        EXPECT_EQ(cpu->env.sysregs.far_el[1], 0xdead0008u);
    }
}

// The common record names the exception and the CPU's own the level; a stream may put them in either order or leave
// the CPU's own out. The load is refused once every section is in unless the entry takes the exception at that level.
TEST_F(CpuMigration, APendingExceptionsLevelIsCheckedOnceEverySectionIsIn) {
    enum Order { COMMON_ONLY, CPU_FIRST, COMMON_FIRST };
    const struct {
        Order order;
        int saved_exception;  ///< the one the CPU's record is saved with, which carries the level
        bool valid;
    } cases[] = {
        {COMMON_ONLY, EXCP_NONE, false},
        {CPU_FIRST, EXCP_NONE, false},  // no level in the record
        {CPU_FIRST, EXCP_DATA_ABORT, true},
        {COMMON_FIRST, EXCP_DATA_ABORT, true},
    };
    BigLockGuard lock;
    for (const auto& c : cases) {
        ARMCPU* source = migratable_cpu("cortex-a57");
        source->env.aarch64 = true;
        source->env.pstate = 0;  // EL0t
        source->exception_index = c.saved_exception;
        source->env.exception.target_el = 1;
        const std::vector<uint8_t> record = saved_cpu(source);

        ARMCPU* cpu = migratable_cpu("cortex-a57");
        cpu->env.exception.target_el = 0;
        cpu->env.sysregs.scr_el3 = SCR_NS | SCR_RW;  // the system registers of an unrealized CPU do not travel
        cpu->env.sysregs.hcr_el2 = HCR_RW;
        auto load_common = [&] {
            return load_bytes(common_state_with_exception(EXCP_DATA_ABORT),
                              [&](ZOVAFile* f) { return vmstate_load_state(f, &cpu_common_vmstate, cpu, 1); });
        };
        if (c.order == CPU_FIRST) {
            ASSERT_EQ(load_cpu(cpu, record), 0);
        }
        ASSERT_EQ(load_common(), 0);
        if (c.order == COMMON_FIRST) {
            ASSERT_EQ(load_cpu(cpu, record), 0);
        }
        cpu_list_add(cpu);
        EXPECT_EQ(cpu_check_loaded_states() == 0, c.valid) << "order " << c.order;
        cpu_list_remove(cpu);
        if (c.valid) {
            arm_cpu_do_interrupt(cpu);
            EXPECT_EQ(cpu->env.pstate & PSTATE_M, aarch64_handler_mode(1));
        }
    }
}

// The processor state names a level and a width that the model has.
TEST_F(CpuMigration, TheLoadedLevelIsOneThatTheModelHas) {
    const struct {
        const char* model;
        bool aarch64;
        uint32_t mode;  ///< PSTATE with its level, or the AArch32 mode.
        bool without_el3;
        bool valid;
    } cases[] = {
        {"cortex-a15", false, ARM_MODE_SVC, false, true},
        {"cortex-a15", false, ARM_MODE_HYP, false, true},
        {"cortex-a15", false, ARM_MODE_MON, false, true},
        {"cortex-a15", true, aarch64_handler_mode(1), false, false},
        {"arm926", false, ARM_MODE_HYP, false, false},
        {"arm926", false, ARM_MODE_MON, false, false},
        {"cortex-a57", true, aarch64_handler_mode(3), false, true},
        {"cortex-a57", true, aarch64_handler_mode(3), true, false},
        {"cortex-a57", true, aarch64_handler_mode(2), false, true},
        {"cortex-a57", false, ARM_MODE_USR, false, true},
        {"cortex-a57", false, ARM_MODE_HYP, false, true},
        {"cortex-a57", false, ARM_MODE_MON, false, false},
        {"a64fx", true, aarch64_handler_mode(1), false, true},
        {"a64fx", false, ARM_MODE_SVC, false, false},
        {"a64fx", false, ARM_MODE_USR, false, false},
    };
    for (const auto& c : cases) {
        auto make = [&] {
            ARMCPU* cpu = migratable_cpu(c.model);
            if (c.without_el3) {
                cpu->env.features &= ~arm_feature_bit(ARM_FEATURE_EL3);
            }
            return cpu;
        };
        ARMCPU* source = make();
        source->env.aarch64 = c.aarch64;
        if (c.aarch64) {
            source->env.pstate = c.mode;
        } else {
            source->env.cpsr_rest = c.mode;
        }
        EXPECT_EQ(load_cpu(make(), saved_cpu(source)) == 0, c.valid)
            << c.model << (c.aarch64 ? " PSTATE " : " mode ") << c.mode;
    }
}

TEST_F(CpuMigration, MProfileStateIsChecked) {
    // Without MPU or SAU regions, the region numbers can only be 0, and are then valid.
    auto without_regions = [this] {
        ARMCPU* cpu = migratable_cpu("cortex-m33");
        cpu->pmsav7_dregion = 0;
        cpu->sau_sregion = 0;
        return cpu;
    };
    const std::vector<uint8_t> stream = saved_cpu(without_regions());
    EXPECT_EQ(load_cpu(without_regions(), stream), 0);

    // The security state indexes two-entry arrays: a stream may give no other value. It is the first field of its
    // subsection, after the name and the version.
    constexpr std::string_view NAME = "cpu/m-security";
    const auto at = std::search(stream.begin(), stream.end(), NAME.begin(), NAME.end());
    ASSERT_NE(at, stream.end());
    std::vector<uint8_t> crafted = stream;
    const size_t secure_low_byte = (at - stream.begin()) + NAME.size() + 4 + 3;
    crafted[secure_low_byte] = 2;
    EXPECT_NE(load_cpu(without_regions(), crafted), 0);

    // The IPSR is the eleventh word of the M-profile record, and has nine bits.
    constexpr std::string_view M_NAME = "cpu/m";
    const size_t ipsr = (std::search(stream.begin(), stream.end(), M_NAME.begin(), M_NAME.end()) - stream.begin()) +
                        M_NAME.size() + 4 + 10 * 4;
    for (const auto& [value, valid] : {std::pair{0x1ffu, true}, {0x200u, false}, {0x80000003u, false}}) {
        crafted = stream;
        for (int n = 0; n < 4; n++) {
            crafted[ipsr + n] = value >> (24 - 8 * n);
        }
        EXPECT_EQ(load_cpu(without_regions(), crafted) == 0, valid) << "IPSR " << value;
    }
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

// Each CPU's notes have the length of its own vectors, and the size the dump lays out is their sum.
TEST_F(CpuTest, DumpNoteSizeSumsEachCpusOwnVectorLength) {
    std::vector<uint8_t> bytes;
    auto collect = [](const void* data, size_t size, void* opaque) {
        auto* out = static_cast<std::vector<uint8_t>*>(opaque);
        out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return 0;
    };
    std::vector<ARMCPU*> cpus;
    for (uint64_t zcr : {0, 3}) {  // one and four quadwords
        ARMCPU* cpu = make("max");
        ASSERT_TRUE(arm_cpu_settle_features(cpu, nullptr));
        ARMCPUState* env = &cpu->env;
        env->aarch64 = true;
        env->pstate = aarch64_handler_mode(1);
        env->sysregs.scr_el3 = SCR_NS | SCR_RW;
        env->sysregs.cptr_el[3] = CPTR_EZ;
        env->sysregs.cpacr_el1 = CPACR_FPEN.make(3) | CPACR_ZEN.make(3);
        env->vfp.zcr_el[1] = zcr;
        env->vfp.zcr_el[2] = env->vfp.zcr_el[3] = 15;
        cpus.push_back(cpu);
    }
    {
        BigLockGuard lock;
        for (ARMCPU* cpu : cpus) {
            cpu_list_add(cpu);
        }
    }
    for (size_t i = 0; i < cpus.size(); i++) {
        ASSERT_EQ(arm_cpu_write_elf64_note(collect, cpus[i], int(i + 1), &bytes), 0);
    }
    EXPECT_EQ(arm_cpu_get_note_size(2), bytes.size());  // the 64-bit ELF class
    BigLockGuard lock;
    for (ARMCPU* cpu : cpus) {
        cpu_list_remove(cpu);
    }
}

TEST_F(CpuTest, RegisterDumpOfSveRegisters) {
    ARMCPU* cpu = make("max");
    ASSERT_TRUE(arm_cpu_settle_features(cpu, nullptr));
    set(ARM_FEATURE_V6);
    ARMCPUState* env = &cpu->env;
    env->aarch64 = true;
    env->pstate = aarch64_handler_mode(1);
    env->sysregs.scr_el3 = SCR_NS | SCR_RW;
    env->sysregs.cptr_el[3] = CPTR_EZ;
    env->sysregs.cpacr_el1 = CPACR_FPEN.make(3) | CPACR_ZEN.make(3);
    env->vfp.zcr_el[1] = 2;  // three quadwords
    env->vfp.zcr_el[2] = env->vfp.zcr_el[3] = 15;
    env->vfp.zregs[0].d[4] = 0x4444;

    char text[32768] = {};
    FILE* out = fmemopen(text, sizeof(text) - 1, "w");
    arm_cpu_dump_state(cpu, out, CPU_DUMP_FPU);
    std::fclose(out);
    const std::string dump = text;
    // With three quadwords, a Z register takes two lines: quadwords 2 and 1, then quadword 0.
    EXPECT_NE(dump.find("Z00[2-1]=0000000000000000:0000000000004444:0000000000000000:0000000000000000\n"
                        "     [0]=0000000000000000:0000000000000000\n"),
              std::string::npos)
        << dump.substr(0, 3000);
    EXPECT_NE(dump.find("FFR=000000000000\n"), std::string::npos);
    EXPECT_NE(dump.find("PSTATE=40000005 -Z-- NS EL1h"), std::string::npos);
}

/// A trap of a 32-bit instruction reports it so: IL is set, unless the instruction was 16 bits long.
TEST(Syndromes, ValuesOfTheTrapsAndTheirInstructionLength) {
    const struct {
        const char* name;
        uint32_t value, expected;
    } cases[] = {
        {"pointer authentication", syn_pac_trap(), 0x26000000}, {"SVE access", syn_sve_access_trap(), 0x66000000},
        {"uncategorized", syn_uncategorized(), 0x02000000},     {"SVC #5", syn_aa64_svc(5), 0x56000005},
        {"16-bit SVC", syn_aa32_svc(0, true), 0x44000000},      {"branch target", syn_branch_target(2), 0x36000002},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zova
