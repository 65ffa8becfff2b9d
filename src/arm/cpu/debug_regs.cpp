// The debug system registers: breakpoint and watchpoint pairs, the OS lock, and the debug identification and control
// registers, with the traps of MDCR_EL2 and MDCR_EL3.

#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "base/util/format.h"

namespace zova {
namespace {

/// The magic value whose write to the AArch32 OSLAR sets the OS lock.
constexpr uint64_t OSLAR_KEY = 0xc5acce55;

/// The three traps differ only in the MDCR bits that they test.
/// MDCR_EL2's traps, and TGE's, are of a guest's levels: the host's own EL0 under E2H and TGE takes none of them.
CPAccessResult debug_trap(ARMCPUState* env, uint64_t mdcr_el2_bits, uint64_t mdcr_el3_bits) {
    const int el = arm_current_el(env);
    const uint64_t hcr = arm_hcr_el2_eff(env);
    const bool guest = el == 1 || (el == 0 && !hcr_hosts_el0(hcr));
    if (guest && ((arm_mdcr_el2_eff(env) & (mdcr_el2_bits | MDCR_TDE)) || (hcr & HCR_TGE))) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (el < 3 && arm_feature(env, ARM_FEATURE_EL3) && (env->sysregs.mdcr_el3 & mdcr_el3_bits)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

/// DBGDRAR, DBGDSAR and MDRAR_EL1.
CPAccessResult access_tdra(ARMCPUState* env, const ARMCPRegInfo*, bool) { return debug_trap(env, MDCR_TDRA, MDCR_TDA); }

CPAccessResult access_tda(ARMCPUState* env, const ARMCPRegInfo*, bool) { return debug_trap(env, MDCR_TDA, MDCR_TDA); }

/// Whether MDSCR_EL1.TDCC (DBGDSCR.UDCCdis in AArch32) keeps the current level from the registers that EL0 reaches
/// with the debug communications channel.
bool channel_closed_to_el0(const ARMCPUState* env) {
    return arm_current_el(env) == 0 && (env->sysregs.mdscr_el1 & MDSCR_TDCC);
}

/// The debug communications channel and, in AArch32, the identification and ROM address registers that EL0 reads
/// beside it: at EL0, trap to EL1 (or EL2 under TGE) on MDSCR_EL1.TDCC; then as the other debug registers.
CPAccessResult access_dcc(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    return channel_closed_to_el0(env) ? CP_ACCESS_TRAP : access_tda(env, ri, is_read);
}

/// DBGDRAR and DBGDSAR.
CPAccessResult access_dcc_tdra(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    return channel_closed_to_el0(env) ? CP_ACCESS_TRAP : access_tdra(env, ri, is_read);
}

/// OSLAR, OSLSR and OSDLR.
CPAccessResult access_tdosa(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return debug_trap(env, MDCR_TDOSA, MDCR_TDOSA);
}

void oslar_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const bool lock = ri->state == ARM_CP_STATE_AA32 ? value == OSLAR_KEY : (value & 1);
    env->sysregs.oslsr_el1 = lock ? env->sysregs.oslsr_el1 | OSLSR_OSLK : env->sysregs.oslsr_el1 & ~OSLSR_OSLK;
}

void osdlr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const ARMCPU* cpu = env_archcpu(env);
    // Only a CPU with the OS double lock can set it.
    const bool has_double_lock = arm_feature(env, ARM_FEATURE_AARCH64)
                                     ? ID_AA64DFR0::DOUBLELOCK.get(cpu->isar.id_aa64dfr0) != ID_FIELD_ABSENT
                                     : extract32(cpu->isar.dbgdevid, 24, 4) != 0;
    if (has_double_lock) {
        env->sysregs.osdlr_el1 = value & OSDLR_DLK;
    }
}

// No external debugger is attached to the channel: nothing ever writes the receive word from outside, and each
// transmitted word is taken at once, so MDCCSR_EL0 never shows either word full. The CPU's own accesses move the
// words as the architecture describes; the OS save and restore views read and write them without side effects.
constexpr uint64_t DTR_WORD = 0xffffffff;

uint64_t dbgdtr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    return env->sysregs.dbgdtr_tx << 32 | env->sysregs.dbgdtr_rx;
}

/// A 64-bit write leaves its high word for the debugger to receive and sends its low word.
void dbgdtr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.dbgdtr_rx = value >> 32;
    env->sysregs.dbgdtr_tx = value & DTR_WORD;
}

/// DBGDTRRX on a read, DBGDTRTX on a write.
uint64_t dbgdtrrx_read(ARMCPUState* env, const ARMCPRegInfo*) { return env->sysregs.dbgdtr_rx; }

void dbgdtrtx_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.dbgdtr_tx = value & DTR_WORD;
}

void dtr_word_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) { raw_write(env, ri, value & DTR_WORD); }

// The eight claim tags, which software sets and clears to agree on who owns the debug logic.
constexpr uint64_t DBGCLAIM_TAGS = 0xff;

uint64_t dbgclaimset_read(ARMCPUState*, const ARMCPRegInfo*) { return DBGCLAIM_TAGS; }

void dbgclaimset_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.dbgclaim |= value & DBGCLAIM_TAGS;
}

uint64_t dbgclaimclr_read(ARMCPUState* env, const ARMCPRegInfo*) { return env->sysregs.dbgclaim; }

void dbgclaimclr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.dbgclaim &= ~(value & DBGCLAIM_TAGS);
}

void dbgprcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.dbgprcr_el1 = value & DBGPRCR_CORENPDRQ;
}

/// DBGAUTHSTATUS: no external authentication interface gates debugging, so each kind, invasive and non-invasive,
/// is implemented and enabled in Non-secure state, and in Secure state where the CPU has one.
uint64_t dbgauthstatus_value(const ARMCPUState* env) {
    constexpr uint64_t NONSECURE = 0x0f;  // NSNID and NSID: implemented and enabled
    constexpr uint64_t SECURE = 0xf0;     // SNID and SID
    return arm_feature(env, ARM_FEATURE_EL3) ? NONSECURE | SECURE : NONSECURE;
}

void dbgbvr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    env->sysregs.bvr[ri->crm] = value;
    arch_breakpoint_sync(env_archcpu(env), ri->crm);
}

void dbgbcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    // BAS[1] reads as BAS[0] and BAS[3] as BAS[2]: only halfword granularity exists.
    value = deposit64(value, 6, 1, extract64(value, 5, 1));
    value = deposit64(value, 8, 1, extract64(value, 7, 1));
    env->sysregs.bcr[ri->crm] = value;
    arch_breakpoint_sync(env_archcpu(env), ri->crm);
}

void dbgwvr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    env->sysregs.wvr[ri->crm] = value & ~uint64_t{3};
    arch_watchpoint_sync(env_archcpu(env), ri->crm);
}

void dbgwcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    env->sysregs.wcr[ri->crm] = value;
    arch_watchpoint_sync(env_archcpu(env), ri->crm);
}

const CPRegRow debug_cp_reginfo[] = {
    // The ROM tables are not implemented, which their address registers say by reading as 0.
    cp14_reg("DBGDRAR", 0, 1, 0, 0, PL0_R).constant().check(access_dcc_tdra),
    aa64_reg("MDRAR_EL1", 2, 0, 1, 0, 0, PL1_R).constant().check(access_tdra),
    cp14_reg("DBGDSAR", 0, 2, 0, 0, PL0_R).constant().check(access_dcc_tdra),
    both_reg("MDSCR_EL1", 2, 0, 0, 2, 2, PL1_RW).field(SYSREG(mdscr_el1)).check(access_tda),
    // The internal view of the debug status and control register, which EL0 reads to see the channel's state.
    cp14_reg("DBGDSCRint", 0, 0, 1, 0, PL0_R).field(SYSREG(mdscr_el1)).alias().check(access_dcc),
    aa64_reg("MDCCSR_EL0", 2, 3, 0, 1, 0, PL0_R).constant().check(access_dcc),
    aa64_reg("DBGDTR_EL0", 2, 3, 0, 4, 0, PL0_RW)
        .flags(ARM_CP_ALIAS | ARM_CP_NO_RAW)
        .read(dbgdtr_read)
        .write(dbgdtr_write)
        .check(access_dcc),
    aa64_reg("DBGDTRRX_EL0", 2, 3, 0, 5, 0, PL0_RW)
        .flags(ARM_CP_ALIAS | ARM_CP_NO_RAW)
        .read(dbgdtrrx_read)
        .write(dbgdtrtx_write)
        .check(access_dcc),
    cp14_reg("DBGDTRRXint", 0, 0, 5, 0, PL0_RW)
        .flags(ARM_CP_ALIAS | ARM_CP_NO_RAW)
        .read(dbgdtrrx_read)
        .write(dbgdtrtx_write)
        .check(access_dcc),
    both_reg("OSDTRRX_EL1", 2, 0, 0, 0, 2, PL1_RW)
        .field(SYSREG(dbgdtr_rx))
        .write(dtr_word_write)
        .raw(raw_read, raw_write)
        .check(access_tda),
    both_reg("OSDTRTX_EL1", 2, 0, 0, 3, 2, PL1_RW)
        .field(SYSREG(dbgdtr_tx))
        .write(dtr_word_write)
        .raw(raw_read, raw_write)
        .check(access_tda),
    both_reg("OSECCR_EL1", 2, 0, 0, 6, 2, PL1_RW)
        .field(SYSREG(oseccr_el1))
        .write(dtr_word_write)
        .raw(raw_read, raw_write)
        .check(access_tda),
    both_reg("OSLAR_EL1", 2, 0, 1, 0, 4, PL1_W).operation(oslar_write).check(access_tdosa),
    both_reg("OSLSR_EL1", 2, 0, 1, 1, 4, PL1_R).field(SYSREG(oslsr_el1)).reset_to(0xa).check(access_tdosa),
    both_reg("OSDLR_EL1", 2, 0, 1, 3, 4, PL1_RW).field(SYSREG(osdlr_el1)).write(osdlr_write).check(access_tdosa),
    // Vector catch and the channel's interrupts are not implemented: the registers read as zero and ignore writes.
    cp14_reg("DBGVCR", 0, 0, 7, 0, PL1_RW).constant().flags(ARM_CP_NO_RAW).check(access_tda),
    aa64_reg("DBGVCR32_EL2", 2, 4, 0, 7, 0, PL2_RW).constant().flags(ARM_CP_NO_RAW).check(access_tda),
    both_reg("MDCCINT_EL1", 2, 0, 0, 2, 0, PL1_RW).constant().flags(ARM_CP_NO_RAW).check(access_tda),
};

// The registers that ARMv8 adds to those of the system register interface.
const CPRegRow debug_v8_cp_reginfo[] = {
    // Reads of the set view say which tags exist; the clear view holds them, and migrates them.
    both_reg("DBGCLAIMSET_EL1", 2, 0, 7, 8, 6, PL1_RW)
        .flags(ARM_CP_ALIAS | ARM_CP_NO_RAW)
        .read(dbgclaimset_read)
        .write(dbgclaimset_write)
        .check(access_tda),
    both_reg("DBGCLAIMCLR_EL1", 2, 0, 7, 9, 6, PL1_RW)
        .field(SYSREG(dbgclaim))
        .read(dbgclaimclr_read)
        .write(dbgclaimclr_write)
        .raw(raw_read, raw_write)
        .check(access_tda),
    both_reg("DBGPRCR_EL1", 2, 0, 1, 4, 4, PL1_RW)
        .field(SYSREG(dbgprcr_el1))
        .write(dbgprcr_write)
        .raw(raw_read, raw_write)
        .check(access_tdosa),
};

// The 64-bit views answer to the same traps as the 32-bit ones.
const CPRegRow debug_lpae_cp_reginfo[] = {
    cp_reg64("DBGDRAR", 14, 0, 1, PL0_R).constant().check(access_dcc_tdra),
    cp_reg64("DBGDSAR", 14, 0, 2, PL0_R).constant().check(access_dcc_tdra),
};

/// The value register of pair `n` at op2 `op2`, and its control register at the next. Raw accesses store values
/// unchanged.
struct DebugPair {
    unsigned op2;
    ptrdiff_t values, controls;
    CPWriteFn value_write, control_write;
};

const DebugPair BREAKPOINT_PAIR{4, SYSREG(bvr), SYSREG(bcr), dbgbvr_write, dbgbcr_write};
const DebugPair WATCHPOINT_PAIR{6, SYSREG(wvr), SYSREG(wcr), dbgwvr_write, dbgwcr_write};

void define_debug_pair(ARMCPU* cpu, const DebugPair& pair, unsigned n, const std::string& value_name,
                       const std::string& control_name) {
    const ptrdiff_t offset = ptrdiff_t(n * sizeof(uint64_t));
    define_one_arm_cp_reg(cpu, both_reg(value_name.c_str(), 2, 0, 0, n, pair.op2, PL1_RW)
                                   .field(pair.values + offset)
                                   .write(pair.value_write)
                                   .raw(raw_read, raw_write)
                                   .check(access_tda));
    define_one_arm_cp_reg(cpu, both_reg(control_name.c_str(), 2, 0, 0, n, pair.op2 + 1, PL1_RW)
                                   .field(pair.controls + offset)
                                   .write(pair.control_write)
                                   .raw(raw_read, raw_write)
                                   .check(access_tda));
}

}  // namespace

void define_debug_regs(ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    const uint32_t dbgdidr = cpu->isar.dbgdidr;

    if (dbgdidr) {
        define_one_arm_cp_reg(cpu, cp14_reg("DBGDIDR", 0, 0, 0, 0, PL0_R).constant(dbgdidr).check(access_dcc));
    }
    // These are deliberately not at the architecture's encodings, and migrate under these keys.
    if (DBGDIDR::DEVID_IMP.get(dbgdidr)) {
        define_one_arm_cp_reg(cpu,
                              cp14_reg("DBGDEVID", 0, 7, 0, 2, PL1_R).constant(cpu->isar.dbgdevid).check(access_tda));
    }
    if (ID_DFR0::COPDBG.get(cpu->isar.id_dfr0) >= 5) {
        define_one_arm_cp_reg(cpu,
                              cp14_reg("DBGDEVID1", 0, 7, 0, 1, PL1_R).constant(cpu->isar.dbgdevid1).check(access_tda));
        define_one_arm_cp_reg(cpu, cp14_reg("DBGDEVID2", 0, 7, 0, 0, PL1_R).constant(0).check(access_tda));
    }

    for (const CPRegRow& row : debug_cp_reginfo) {
        define_one_arm_cp_reg(cpu, row);
    }
    if (arm_feature(env, ARM_FEATURE_V8)) {
        for (const CPRegRow& row : debug_v8_cp_reginfo) {
            define_one_arm_cp_reg(cpu, row);
        }
        define_one_arm_cp_reg(
            cpu,
            both_reg("DBGAUTHSTATUS_EL1", 2, 0, 7, 14, 6, PL1_R).constant(dbgauthstatus_value(env)).check(access_tda));
    }
    if (arm_feature(env, ARM_FEATURE_LPAE)) {
        for (const CPRegRow& row : debug_lpae_cp_reginfo) {
            define_one_arm_cp_reg(cpu, row);
        }
    }

    const unsigned brps = arm_breakpoint_count(cpu);
    const unsigned wrps = arm_watchpoint_count(cpu);
    arm_context_breakpoint_count(cpu);  // checks that the context comparators are among the breakpoints

    for (unsigned i = 0; i < brps; i++) {
        define_debug_pair(cpu, BREAKPOINT_PAIR, i, string_printf("DBGBVR%d_EL1", i), string_printf("DBGBCR%d_EL1", i));
    }
    for (unsigned i = 0; i < wrps; i++) {
        define_debug_pair(cpu, WATCHPOINT_PAIR, i, string_printf("DBGWVR%d_EL1", i), string_printf("DBGWCR%d_EL1", i));
    }
}

}  // namespace zova
