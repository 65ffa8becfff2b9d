// Self-hosted debug: turns the guest's breakpoint and watchpoint registers into records of the execution engine,
// decides whether a record that fired matches in the current state, and raises the debug exceptions.

#include "arm/cpu/debug.h"

#include <bit>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/syndrome.h"
#include "arm/mmu/fault.h"
#include "base/util/log.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/debug_points.h"

namespace zova {
namespace {

// The fields of DBGBCR and DBGWCR.
constexpr BitField DBGCR_E{0};
constexpr BitField DBGCR_PAC{1, 2};  ///< PMC in a breakpoint.
constexpr BitField DBGWCR_LSC{3, 2};
constexpr BitField DBGBCR_BAS{5, 4};
constexpr BitField DBGWCR_BAS{5, 8};
constexpr BitField DBGCR_HMC{13};
constexpr BitField DBGCR_SSC{14, 2};
constexpr BitField DBGCR_LBN{16, 4};
constexpr BitField DBGBCR_BT{20, 4};
constexpr BitField DBGCR_WT{20};  ///< Linked: shared with the low bit of a breakpoint's type.
constexpr BitField DBGWCR_MASK{24, 5};

/// Breakpoint types.
enum : unsigned {
    BT_ADDRESS = 0,
    BT_ADDRESS_LINKED = 1,
    BT_CONTEXT = 2,
    BT_CONTEXT_LINKED = 3,
    BT_MISMATCH = 4,
    BT_MISMATCH_LINKED = 5,
    BT_CONTEXTIDR_EL1_LINKED = 7,
    BT_VMID = 8,
    BT_VMID_CONTEXT = 10,
    BT_CONTEXTIDR_EL2_LINKED = 13,
};

/// A security state that the check has to see in: DBGxCR.SSC.
bool ssc_matches(unsigned ssc, bool secure) {
    switch (ssc) {
    case 0: return true;
    case 1:
    case 3: return !secure;
    default: return secure;
    }
}

/// Whether breakpoint `lbn`, which a watchpoint or breakpoint links to, matches the current context.
bool linked_breakpoint_matches(ARMCPU* cpu, unsigned lbn) {
    ARMCPUState* env = &cpu->env;
    const unsigned brps = arm_breakpoint_count(cpu);
    const unsigned ctx_cmps = arm_context_breakpoint_count(cpu);

    // Only the highest-numbered breakpoints can compare a context; a link to any other is disabled.
    if (lbn >= brps || lbn < brps - ctx_cmps) {
        return false;
    }
    const uint64_t bcr = env->sysregs.bcr[lbn];
    if (!DBGCR_E.get(bcr)) {
        return false;
    }

    const uint64_t hcr = arm_hcr_el2_eff(env);
    uint64_t context;
    switch (DBGBCR_BT.get(bcr)) {
    case BT_CONTEXT_LINKED:
        switch (arm_current_el(env)) {
        case 0: context = env->sysregs.contextidr_el[hcr_hosts_el0(hcr) ? 2 : 1]; break;
        case 1: context = env->sysregs.contextidr_el[1]; break;
        case 2:
            if (!(hcr & HCR_E2H)) {
                return false;
            }
            context = env->sysregs.contextidr_el[2];
            break;
        default: return false;
        }
        break;
    case BT_CONTEXTIDR_EL1_LINKED: context = env->sysregs.contextidr_el[1]; break;
    case BT_CONTEXTIDR_EL2_LINKED: context = env->sysregs.contextidr_el[2]; break;
    default: return false;
    }
    // The whole register is compared: there is no masking of the ASID of the older context ID format.
    return uint32_t(env->sysregs.bvr[lbn]) == uint32_t(context);
}

/// Whether the conditions of control register `cr` other than its address hold for an access or an instruction of
/// `access_el`: the security state, the level and a linked context.
bool debug_conditions_match(ARMCPU* cpu, uint64_t cr, int access_el) {
    ARMCPUState* env = &cpu->env;
    if (!ssc_matches(DBGCR_SSC.get(cr), arm_in_secure_state(env))) {
        return false;
    }
    const unsigned pac = DBGCR_PAC.get(cr);
    // An AArch32 EL3 is the Secure PL1 modes, which match as PL1 does at EL1.
    if (access_el == 3 && !env->aarch64) {
        access_el = 1;
    }
    switch (access_el) {
    case 3:
    case 2:
        if (!DBGCR_HMC.get(cr)) {
            return false;
        }
        break;
    case 1:
        if (!(pac & 1)) {
            return false;
        }
        break;
    default:
        if (!(pac & 2)) {
            return false;
        }
        break;
    }
    if (DBGCR_WT.get(cr) && !linked_breakpoint_matches(cpu, DBGCR_LBN.get(cr))) {
        return false;
    }
    return true;
}

/// Whether register pair `n` matches the record that fired, in the current state.
bool arch_debug_match(ARMCPU* cpu, unsigned n, bool is_watchpoint) {
    ARMCPUState* env = &cpu->env;
    uint64_t cr;
    int access_el = arm_current_el(env);

    if (is_watchpoint) {
        const CPUWatchpoint* wp = env->wp_record[n];
        if (!wp || !(wp->flags & BP_WATCHPOINT_HIT)) {
            return false;
        }
        cr = env->sysregs.wcr[n];
        // LDTR and STTR check as EL0 accesses.
        if (wp->hit_attrs.user) {
            access_el = 0;
        }
    } else {
        const uint64_t pc = env->aarch64 ? env->pc : env->regs[15];
        if (!env->bp_record[n] || env->bp_record[n]->pc != pc) {
            return false;
        }
        cr = env->sysregs.bcr[n];
    }
    return debug_conditions_match(cpu, cr, access_el);
}

bool is_mismatch_type(uint64_t bcr) {
    const unsigned bt = DBGBCR_BT.get(bcr);
    return bt == BT_MISMATCH || bt == BT_MISMATCH_LINKED;
}

/// Whether breakpoint `n` compares equal with the instruction at `pc`: the word of DBGBVR, in the halfwords that
/// BAS selects, the first for an A32 instruction.
bool breakpoint_address_matches(const ARMCPUState* env, unsigned n, uint32_t pc) {
    const unsigned bas = DBGBCR_BAS.get(env->sysregs.bcr[n]);
    if ((pc & ~3u) != (env->sysregs.bvr[n] & ~uint64_t{3})) {
        return false;
    }
    return bas & (pc & 2 ? 0xc : 0x3);
}

/// Whether an address mismatch breakpoint stops the instruction at `pc`, which its address does not match. With BAS
/// zero nothing matches, and every instruction of the levels it names stops.
bool mismatch_breakpoint_hit(ARMCPU* cpu, uint32_t pc) {
    ARMCPUState* env = &cpu->env;
    if (!(env->sysregs.mdscr_el1 & MDSCR_MDE) || !debug_exceptions_enabled(env)) {
        return false;
    }
    for (unsigned n = 0; n < arm_breakpoint_count(cpu); n++) {
        const uint64_t bcr = env->sysregs.bcr[n];
        if (DBGCR_E.get(bcr) && is_mismatch_type(bcr) && !breakpoint_address_matches(env, n, pc) &&
            debug_conditions_match(cpu, bcr, arm_current_el(env))) {
            return true;
        }
    }
    return false;
}

}  // namespace

unsigned arm_breakpoint_count(const ARMCPU* cpu) {
    if (arm_feature(&cpu->env, ARM_FEATURE_AARCH64)) {
        return ID_AA64DFR0::BRPS.get(cpu->isar.id_aa64dfr0) + 1;
    }
    return DBGDIDR::BRPS.get(cpu->isar.dbgdidr) + 1;
}

unsigned arm_watchpoint_count(const ARMCPU* cpu) {
    if (arm_feature(&cpu->env, ARM_FEATURE_AARCH64)) {
        return ID_AA64DFR0::WRPS.get(cpu->isar.id_aa64dfr0) + 1;
    }
    return DBGDIDR::WRPS.get(cpu->isar.dbgdidr) + 1;
}

unsigned arm_context_breakpoint_count(const ARMCPU* cpu) {
    const unsigned count = arm_feature(&cpu->env, ARM_FEATURE_AARCH64)
                               ? ID_AA64DFR0::CTX_CMPS.get(cpu->isar.id_aa64dfr0) + 1
                               : DBGDIDR::CTX_CMPS.get(cpu->isar.dbgdidr) + 1;
    assert(count <= arm_breakpoint_count(cpu) && "ctx_cmps <= brps");
    return count;
}

int debug_route_el(const ARMCPUState* env) {
    if (arm_is_el2_enabled(env) && ((env->sysregs.hcr_el2 & HCR_TGE) || (env->sysregs.mdcr_el2 & MDCR_TDE))) {
        return 2;
    }
    if (arm_feature(env, ARM_FEATURE_EL3) && !arm_el_is_aa64(env, 3) && arm_in_secure_state(env)) {
        return 3;
    }
    return 1;
}

bool debug_exceptions_enabled(const ARMCPUState* env) {
    // The double lock holds only while power-down is not to be taken as retention, when the core could lose its
    // debug state.
    const bool double_locked = (env->sysregs.osdlr_el1 & OSDLR_DLK) && !(env->sysregs.dbgprcr_el1 & DBGPRCR_CORENPDRQ);
    if ((env->sysregs.oslsr_el1 & OSLSR_OSLK) || double_locked) {
        return false;
    }
    const int cur_el = arm_current_el(env);

    // AArch64 rules also govern an AArch32 EL0 under an AArch64 EL1.
    if (env->aarch64 || (cur_el == 0 && arm_feature(env, ARM_FEATURE_AARCH64) && arm_el_is_aa64(env, 1))) {
        if (cur_el == 3) {
            return false;
        }
        if (arm_in_secure_state(env) && (env->sysregs.mdcr_el3 & MDCR_SDD)) {
            return false;
        }
        const int target_el = debug_route_el(env);
        if (cur_el == target_el) {
            return (env->sysregs.mdscr_el1 & MDSCR_KDE) && !(env->daif & PSTATE_D);
        }
        return target_el > cur_el;
    }

    if (arm_in_secure_state(env)) {
        // Under an AArch64 EL3 with EL2 enabled in Secure state, SDER is SDER32_EL2.
        const uint64_t sder = arm_feature(env, ARM_FEATURE_AARCH64) && arm_is_el2_enabled(env) ? env->sysregs.sder32_el2
                                                                                               : env->sysregs.sder;
        if (cur_el == 0 && (sder & 1)) {  // SDER.SUIDEN
            return true;
        }
        // SPD32 0b01 is reserved, and behaves as 0b00.
        return MDCR_SPD32.get(env->sysregs.mdcr_el3) != 2;
    }
    return cur_el != 2;
}

bool arm_swstep_enabled(const ARMCPUState* env) {
    return (env->sysregs.mdscr_el1 & MDSCR_SS) && arm_el_is_aa64(env, debug_route_el(env)) &&
           debug_exceptions_enabled(env);
}

uint32_t debug_fault_status(const ARMCPUState* env) {
    const int target_el = debug_route_el(env);
    const bool long_format = target_el == 2 || arm_el_is_aa64(env, target_el) ||
                             (arm_feature(env, ARM_FEATURE_LPAE) && (env->sysregs.tcr_el[target_el] & TTBCR_EAE));
    const ARMFaultInfo fi{.type = ARMFault_DebugEvent};
    return long_format ? arm_fi_to_lfsc(&fi) : arm_fi_to_sfsc(&fi);
}

void raise_exception_debug(ARMCPUState* env, uint32_t excp, uint32_t syndrome) {
    const int debug_el = debug_route_el(env);
    const int cur_el = arm_current_el(env);
    assert(debug_el >= cur_el && "debug_el >= cur_el");
    if (debug_el == cur_el) {
        syndrome |= SYN_SAME_EL;
    }
    raise_exception(env, excp, syndrome, debug_el);
}

void helper_exception_swstep(ARMCPUState* env, uint32_t syndrome) { raise_exception_debug(env, EXCP_UDEF, syndrome); }

bool arm_mismatch_breakpoints_enabled(const ARMCPUState* env) {
    // ARMv8 has them only where EL1 is AArch32; elsewhere the types are reserved.
    if (arm_el_is_aa64(env, 1)) {
        return false;
    }
    for (unsigned n = 0; n < arm_breakpoint_count(env_archcpu(env)); n++) {
        if (DBGCR_E.get(env->sysregs.bcr[n]) && is_mismatch_type(env->sysregs.bcr[n])) {
            return true;
        }
    }
    return false;
}

void helper_check_breakpoint_mismatch(ARMCPUState* env, uint32_t pc) {
    if (!mismatch_breakpoint_hit(env_archcpu(env), pc)) {
        return;
    }
    const int debug_el = debug_route_el(env);
    env->exception.fsr = debug_fault_status(env);
    env->exception.vaddress = 0;
    raise_exception_restoring_pc(env, EXCP_PREFETCH_ABORT,
                                 syn_breakpoint() | (debug_el == arm_current_el(env) ? SYN_SAME_EL : 0), debug_el,
                                 HOST_RETURN_ADDRESS());
}

void arch_breakpoint_sync(ARMCPU* cpu, unsigned n) {
    ARMCPUState* env = &cpu->env;
    const uint64_t bcr = env->sysregs.bcr[n];

    if (env->bp_record[n]) {
        cpu_breakpoint_remove_by_ref(cpu, env->bp_record[n]);
        env->bp_record[n] = nullptr;
    }
    if (!DBGCR_E.get(bcr)) {
        return;
    }
    switch (DBGBCR_BT.get(bcr)) {
    case BT_ADDRESS:
    case BT_ADDRESS_LINKED: break;
    case BT_MISMATCH:
    case BT_MISMATCH_LINKED:
        // Any instruction but those at the address may stop: the translator asks before each one, while the block
        // flags say that such a breakpoint is enabled.
        return;
    case BT_CONTEXT:
    case BT_VMID:
    case BT_VMID_CONTEXT: log_unimp("arm: unlinked context breakpoint types not implemented\n"); return;
    default:
        // A linked context breakpoint acts only through what links to it; the rest are reserved.
        return;
    }

    const unsigned bas = DBGBCR_BAS.get(bcr);
    if (bas == 0) {
        return;
    }
    uint64_t addr = env->sysregs.bvr[n] & ~uint64_t{3};
    // 0b1100 breaks on the second halfword of the word; 0b0011 and 0b1111 on the first.
    if (bas == 0xc) {
        addr += 2;
    }
    env->bp_record[n] = cpu_breakpoint_insert(cpu, addr, BP_CPU);
}

void arch_watchpoint_sync(ARMCPU* cpu, unsigned n) {
    ARMCPUState* env = &cpu->env;
    const uint64_t wcr = env->sysregs.wcr[n];
    uint64_t addr = env->sysregs.wvr[n];

    if (env->wp_record[n]) {
        cpu_watchpoint_delete_ref(cpu, env->wp_record[n]);
        env->wp_record[n] = nullptr;
    }
    const unsigned lsc = DBGWCR_LSC.get(wcr);
    if (!DBGCR_E.get(wcr) || lsc == 0) {
        return;
    }
    int flags = BP_CPU | BP_STOP_BEFORE_ACCESS;
    if (lsc & 1) {
        flags |= BP_MEM_READ;
    }
    if (lsc & 2) {
        flags |= BP_MEM_WRITE;
    }

    uint64_t len;
    const unsigned mask = DBGWCR_MASK.get(wcr);
    if (mask == 1 || mask == 2) {
        // Reserved: the watchpoint is disabled.
        return;
    }
    if (mask) {
        // A power-of-two range, aligned to its size; BAS is ignored.
        len = uint64_t{1} << mask;
        addr &= ~(len - 1);
    } else {
        unsigned bas = DBGWCR_BAS.get(wcr);
        if (addr & 4) {
            bas &= 0xf;
        }
        if (bas == 0) {
            return;
        }
        // The bytes from the lowest set bit, for as long as the bits stay set; later bits are ignored.
        const unsigned start = std::countr_zero(bas);
        len = std::countr_one(bas >> start);
        addr += start;
    }
    cpu_watchpoint_add(cpu, addr, len, flags, &env->wp_record[n]);
}

void arch_breakpoints_sync_all(ARMCPU* cpu) {
    cpu_breakpoint_remove_all(cpu, BP_CPU);
    for (unsigned i = 0; i < ARM_MAX_BREAKPOINTS; i++) {
        cpu->env.bp_record[i] = nullptr;
    }
    for (unsigned i = 0; i < ARM_MAX_BREAKPOINTS; i++) {
        arch_breakpoint_sync(cpu, i);
    }
}

void arch_watchpoints_sync_all(ARMCPU* cpu) {
    cpu_watchpoint_remove_all_matching(cpu, BP_CPU);
    for (unsigned i = 0; i < ARM_MAX_WATCHPOINTS; i++) {
        cpu->env.wp_record[i] = nullptr;
    }
    for (unsigned i = 0; i < ARM_MAX_WATCHPOINTS; i++) {
        arch_watchpoint_sync(cpu, i);
    }
}

bool arm_check_watchpoint_hit(ARMCPU* cpu, CPUWatchpoint*) {
    ARMCPUState* env = &cpu->env;
    if (!(env->sysregs.mdscr_el1 & MDSCR_MDE) || !debug_exceptions_enabled(env)) {
        return false;
    }
    for (unsigned n = 0; n < ARM_MAX_WATCHPOINTS; n++) {
        if (arch_debug_match(cpu, n, true)) {
            return true;
        }
    }
    return false;
}

bool arm_check_breakpoint_hit(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (!(env->sysregs.mdscr_el1 & MDSCR_MDE) || !debug_exceptions_enabled(env)) {
        return false;
    }
    // A pending software step has priority over a breakpoint.
    if (arm_swstep_enabled(env) && !(env->pstate & PSTATE_SS)) {
        return false;
    }
    // So does a PC alignment fault. T32 code needs only halfword alignment, which is always so.
    if ((env->aarch64 && (env->pc & 3)) || (!env->aarch64 && !env->thumb && (env->regs[15] & 3))) {
        return false;
    }
    for (unsigned n = 0; n < ARM_MAX_BREAKPOINTS; n++) {
        if (arch_debug_match(cpu, n, false)) {
            return true;
        }
    }
    return false;
}

void arm_debug_exception_hook(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;

    if (CPUWatchpoint* wp = cpu->watchpoint_hit) {
        // The debugger's watchpoints go to the debugger.
        if (wp->flags & BP_CPU) {
            const bool wnr = wp->flags & BP_WATCHPOINT_HIT_WRITE;
            cpu->watchpoint_hit = nullptr;
            // DFSR says whether a store hit, as the syndrome does: an AArch32 handler tells watchpoints for writes
            // from those for reads by it.
            env->exception.fsr = debug_fault_status(env) | (wnr ? FSR_WNR : 0);
            env->exception.vaddress = wp->hit_addr;
            raise_exception_debug(env, EXCP_DATA_ABORT, syn_watchpoint(wnr));
        }
        return;
    }

    const uint64_t pc = env->aarch64 ? env->pc : env->regs[15];
    // The debugger's breakpoints come first in the list, and win over the guest's.
    for (CPUBreakpoint* bp : cpu->breakpoints) {
        if (bp->pc != pc) {
            continue;
        }
        if (bp->flags & BP_GDB) {
            return;
        }
        if (bp->flags & BP_CPU) {
            env->exception.fsr = debug_fault_status(env);
            // The architecture does not report the address of a breakpoint.
            env->exception.vaddress = 0;
            raise_exception_debug(env, EXCP_PREFETCH_ABORT, syn_breakpoint());
        }
    }
}

uint64_t arm_adjust_watchpoint_address(ARMCPU* cpu, uint64_t address, int length) {
    // In BE32, sub-word accesses go to the address whose low bits are inverted; watchpoints see the architectural one.
    if (arm_sctlr_b(&cpu->env)) {
        if (length == 1) {
            return address ^ 3;
        }
        if (length == 2) {
            return address ^ 2;
        }
    }
    return address;
}

}  // namespace zova
