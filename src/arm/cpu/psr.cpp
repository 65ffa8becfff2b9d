// The AArch32 CPSR and its modes, the AArch64 PSTATE masks, and the register banks of both execution states.

#include "arm/cpu/psr.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/tb_flags.h"
#include "base/util/assertions.h"
#include "base/util/log.h"

namespace zova {
namespace {

/// The CPSR bits that cpsr_rest holds: M, E, IL, DIT, PAN, SSBS and J.
constexpr uint32_t CPSR_REST_BITS = 0x01f0021f;

constexpr std::array<const char*, 16> MODE_NAMES{"usr", "fiq", "irq", "svc", "???", "???", "mon", "abt",
                                                 "???", "???", "hyp", "und", "???", "???", "???", "sys"};

/// The CPSR bits that exist on a CPU with these features.
uint32_t cpsr_implemented_bits(uint64_t features, const ARMIdRegisters& isar) {
    auto has = [features](ARMFeature feature) { return (features & arm_feature_bit(feature)) != 0; };
    // These bits are always accepted; the rest are added by feature, so that a write cannot set a
    // bit the CPU lacks.
    uint32_t valid = CPSR_M | CPSR_AIF | CPSR_IL | CPSR_NZCV;
    if (has(ARM_FEATURE_V4T)) {
        valid |= CPSR_T;
    }
    if (has(ARM_FEATURE_V5)) {
        valid |= CPSR_Q;
    }
    if (has(ARM_FEATURE_V6)) {
        valid |= CPSR_E | CPSR_GE;
    }
    if (has(ARM_FEATURE_THUMB2)) {
        valid |= CPSR_IT;
    }
    if (aa32_jazelle(isar)) {
        valid |= CPSR_J;
    }
    if (aa32_pan(isar)) {
        valid |= CPSR_PAN;
    }
    if (aa32_dit(isar)) {
        valid |= CPSR_DIT;
    }
    if (aa32_ssbs(isar)) {
        valid |= CPSR_SSBS;
    }
    return valid;
}

/// Whether a write of `kind` may change the mode from the current one to `mode`.
bool mode_switch_is_legal(const ARMCPUState* env, uint32_t mode, CPSRWriteKind kind) {
    const uint32_t old_mode = aarch32_mode(env);
    // An instruction such as MSR or CPS can neither enter nor leave Hyp mode. That takes an
    // exception, an exception return or a debugger's write.
    if (kind == CPSR_WRITE_INSTR && (old_mode == ARM_MODE_HYP || mode == ARM_MODE_HYP)) {
        return false;
    }
    switch (mode) {
    case ARM_MODE_USR: return true;
    case ARM_MODE_FIQ:
    case ARM_MODE_IRQ:
    case ARM_MODE_SVC:
    case ARM_MODE_ABT:
    case ARM_MODE_UND:
    case ARM_MODE_SYS:
        // While HCR.TGE is in effect, Monitor mode may not move to an EL1 mode by an instruction.
        // An exception return is not stopped here.
        return !(kind == CPSR_WRITE_INSTR && old_mode == ARM_MODE_MON && (arm_hcr_el2_eff(env) & HCR_TGE));
    case ARM_MODE_HYP: return arm_is_el2_enabled(env) && arm_current_el(env) >= 2;
    case ARM_MODE_MON: return arm_current_el(env) == 3;
    default: return false;
    }
}

/// On a CPU with the Security Extensions but no EL2, SCR.AW, SCR.FW and SCTLR.NMFI protect A and F from the
/// Non-secure state. Returns `mask` without the bits that the write may not change.
uint32_t drop_protected_mask_bits(const ARMCPUState* env, uint32_t value, uint32_t mask) {
    // Only bits that the mask lets through and that differ from the current state count, so
    // rewriting the same value logs nothing. daif keeps A and F at their CPSR positions, which
    // makes the XOR valid.
    const uint32_t changed = (env->daif ^ value) & mask;
    const uint64_t scr = env->sysregs.scr_el3;
    if ((changed & CPSR_A) && !(scr & SCR_AW)) {
        log_guest_error("Ignoring attempt to switch CPSR_A flag from non-secure world with SCR.AW bit clear\n");
        mask &= ~CPSR_A;
    }
    if (changed & CPSR_F) {
        if (!(scr & SCR_FW)) {
            log_guest_error("Ignoring attempt to switch CPSR_F flag from non-secure world with SCR.FW bit clear\n");
            mask &= ~CPSR_F;
        }
        // With NMFI, F can be cleared but not set, hence the test of the new value. Going from F=1
        // to F=0 still passes if SCR.FW allows it.
        if ((env->sysregs.sctlr_el[1] & SCTLR_NMFI) && (value & CPSR_F)) {
            log_guest_error("Ignoring attempt to enable CPSR_F flag (non-maskable FIQ [NMFI] support enabled)\n");
            mask &= ~CPSR_F;
        }
    }
    return mask;
}

}  // namespace

bool aarch32_mode_valid(uint32_t mode) {
    switch (mode) {
    case ARM_MODE_USR:
    case ARM_MODE_FIQ:
    case ARM_MODE_IRQ:
    case ARM_MODE_SVC:
    case ARM_MODE_MON:
    case ARM_MODE_ABT:
    case ARM_MODE_HYP:
    case ARM_MODE_UND:
    case ARM_MODE_SYS: return true;
    default: return false;
    }
}

// Takes any number, including an illegal mode from a guest's write, since the mask keeps the index
// within the 16 names.
const char* aarch32_mode_name(uint32_t mode) { return MODE_NAMES[mode & 0xf]; }

// User and System share one bank. An invalid mode ends in the assertion, so callers have to check
// the mode first.
unsigned bank_number(uint32_t mode) {
    switch (mode) {
    case ARM_MODE_USR:
    case ARM_MODE_SYS: return BANK_USR;
    case ARM_MODE_SVC: return BANK_SVC;
    case ARM_MODE_ABT: return BANK_ABT;
    case ARM_MODE_UND: return BANK_UND;
    case ARM_MODE_IRQ: return BANK_IRQ;
    case ARM_MODE_FIQ: return BANK_FIQ;
    case ARM_MODE_HYP: return BANK_HYP;
    case ARM_MODE_MON: return BANK_MON;
    }
    assert_not_reached();
}

void aarch64_write_spsel(ARMCPUState* env, uint32_t value) {
    const unsigned el = arm_current_el(env);
    // The negations reduce both sides to a truth value, as PSTATE_SP and bit 0 of `value` need not
    // be the same bit. Without a change there is nothing to save or load.
    if (!(env->pstate & PSTATE_SP) == !(value & 1)) {
        return;
    }
    assert(el >= 1 && el <= 3 && "cur_el >= 1 && cur_el <= 3");
    // Saving has to come before the flip and loading after it, because PSTATE.SP tells which
    // banked stack pointer is the live one.
    aarch64_save_sp(env, el);
    env->pstate ^= PSTATE_SP;
    aarch64_restore_sp(env, el);
}

namespace {

/// NZCV of `left` plus `right` plus `carry`, of the width of T.
template <class T>
uint32_t nzcv_of_addition(T left, T right, bool carry) {
    using Wide = std::conditional_t<sizeof(T) == 4, uint64_t, unsigned __int128>;
    // The sum is formed in twice the width, so the carry out is the bit just above T. For 32 bits,
    // 0xffffffff + 1 gives 0x100000000: the result is 0 and the flags are Z and C, 0x60000000.
    constexpr int BITS = sizeof(T) * 8;
    const Wide wide = Wide{left} + right + carry;
    const T result = T(wide);
    const bool n = result >> (BITS - 1);
    const bool c = (wide >> BITS) != 0;
    // Signed overflow: both operands have the same sign and the result has the other. 0x7fffffff +
    // 1 gives 0x80000000, hence N and V, 0x90000000.
    const bool v = (~(left ^ right) & (left ^ result)) >> (BITS - 1);
    return n << 31 | (result == 0) << 30 | c << 29 | v << 28;
}

// C and V are left 0, as the logical instructions that set flags define them.
template <class T>
uint32_t nzcv_of_logic(T result) {
    return (result >> (sizeof(T) * 8 - 1)) << 31 | (result == 0) << 30;
}

/// Of a predicate's test: whether its first element is active, how many are, and whether its last is not.
uint32_t nzcv_of_count(bool first, uint64_t count, bool not_last) {
    return uint32_t{first} << 31 | uint32_t{count == 0} << 30 | uint32_t{not_last} << 29;
}

}  // namespace

// Works out the flags from the operands of the operation that set them. `form` holds the kind and,
// above NZCV_FORM_CONSTANT_SHIFT, a constant that stands in for `right` in the immediate forms or
// gives the element count in the predicate forms.
uint32_t arm_nzcv_of(uint32_t form, uint64_t left, uint64_t right) {
    const uint64_t constant = form >> NZCV_FORM_CONSTANT_SHIFT;
    switch (nzcv_form_of(form)) {
    case NZCV_ADD32: return nzcv_of_addition<uint32_t>(left, right, false);
    case NZCV_ADD64: return nzcv_of_addition<uint64_t>(left, right, false);
    // A subtraction adds the complement and a carry.
    case NZCV_SUB32: return nzcv_of_addition<uint32_t>(left, ~right, true);
    // C means "no borrow": 5 - 5 carries out and sets Z and C, while 3 - 5 does not carry and sets
    // N alone.
    case NZCV_SUB64: return nzcv_of_addition<uint64_t>(left, ~right, true);
    case NZCV_LOGIC32: return nzcv_of_logic<uint32_t>(left);
    case NZCV_LOGIC64: return nzcv_of_logic<uint64_t>(left);
    case NZCV_ADD32_IMM: return nzcv_of_addition<uint32_t>(left, constant, false);
    case NZCV_ADD64_IMM: return nzcv_of_addition<uint64_t>(left, constant, false);
    case NZCV_SUB32_IMM: return nzcv_of_addition<uint32_t>(left, ~constant, true);
    case NZCV_SUB64_IMM: return nzcv_of_addition<uint64_t>(left, ~constant, true);
    // `left` active elements from the start, out of `constant`. With 3 of 4 the first is active
    // and the last is not: N and C, 0xa0000000.
    case NZCV_LEADING: return nzcv_of_count(left != 0, left, left != constant);
    // `left` active elements at the end. The first is active only if all are, and the last is
    // inactive only if none is. With 0 of 4 the flags are Z and C.
    case NZCV_TRAILING: return nzcv_of_count(left == constant, left, left == 0);
    }
    assert_not_reached();
}

uint32_t arm_cpsr_read(const ARMCPUState* env) {
    // Gathers the fields that are kept apart from cpsr_rest. The IT state is split: its low 2 bits
    // go to bits 25 and 26, its upper 6 to bits 10 to 15. A state of 0x85 gives 0x02008400.
    return env->cpsr_rest | arm_nzcv_read(env) | env->QF << 27 | env->thumb << 5 | (env->condexec_bits & 3) << 25 |
           (env->condexec_bits & 0xfc) << 8 | env->GE << 16 | (env->daif & CPSR_AIF);
}

void arm_cpsr_write(ARMCPUState* env, uint32_t value, uint32_t mask, CPSRWriteKind kind) {
    // Decided from the caller's mask before the steps below narrow it. A refused mode switch
    // clears CPSR_M but may set IL, which the flags must still pick up.
    const bool rebuild = kind != CPSR_WRITE_RAW && (mask & (CPSR_M | CPSR_E | CPSR_IL));

    if (mask & CPSR_NZCV) {
        arm_nzcv_write(env, value);
    }
    if (mask & CPSR_Q) {
        env->QF = (value & CPSR_Q) != 0;
    }
    if (mask & CPSR_T) {
        env->thumb = (value & CPSR_T) != 0;
    }
    // The two parts of the IT state have separate masks, so each write keeps the other part.
    if (mask & CPSR_IT_LOW) {
        env->condexec_bits = (env->condexec_bits & ~3u) | ((value >> 25) & 3);
    }
    if (mask & CPSR_IT_HIGH) {
        env->condexec_bits = (env->condexec_bits & 3) | ((value >> 8) & 0xfc);
    }
    if (mask & CPSR_GE) {
        env->GE = (value >> 16) & 0xf;
    }

    // Applies to Non-secure code on a CPU before v8 that has EL3 but no EL2. This has to precede
    // the daif update, which uses the narrowed mask.
    if (kind != CPSR_WRITE_RAW && !arm_feature(env, ARM_FEATURE_V8) && arm_feature(env, ARM_FEATURE_EL3) &&
        !arm_feature(env, ARM_FEATURE_EL2) && !arm_in_secure_state(env)) {
        mask = drop_protected_mask_bits(env, value, mask);
    }
    env->daif = (env->daif & ~(mask & CPSR_AIF)) | (value & mask & CPSR_AIF);

    // A raw write never gets here: it stores the mode without a check or a bank swap, so its
    // caller is responsible for the registers of the two modes.
    if (kind != CPSR_WRITE_RAW && ((env->cpsr_rest ^ value) & mask & CPSR_M)) {
        const uint32_t old_mode = aarch32_mode(env);
        const uint32_t new_mode = value & CPSR_M;
        if (old_mode == ARM_MODE_USR) {
            // User mode cannot leave itself this way, and the architecture ignores the attempt.
            mask &= ~CPSR_M;
        } else if (!mode_switch_is_legal(env, new_mode, kind)) {
            // The mode stays as it was while the other fields are still written. On v8 the attempt
            // also sets IL; a debugger's write does not, so that it cannot disturb the guest.
            mask &= ~CPSR_M;
            if (arm_feature(env, ARM_FEATURE_V8) && kind != CPSR_WRITE_DEBUGGER) {
                value |= CPSR_IL;
                mask |= CPSR_IL;
            }
            log_guest_error("Illegal AArch32 mode switch attempt from %s to %s\n", aarch32_mode_name(old_mode),
                            aarch32_mode_name(new_mode));
        } else {
            log_if(LOGMASK_INT, "%s %s to %s PC 0x%x\n",
                   kind == CPSR_WRITE_ERET ? "Exception return from AArch32" : "AArch32 mode switch from",
                   aarch32_mode_name(old_mode), aarch32_mode_name(new_mode), env->regs[15]);
            // Has to run before cpsr_rest is updated, because swap_mode_banks takes the old mode
            // from there.
            swap_mode_banks(env, new_mode);
        }
    }
    // Drops the fields already stored elsewhere. Left in cpsr_rest, they would be ORed into each
    // later arm_cpsr_read as stale copies.
    mask &= CPSR_REST_BITS;
    env->cpsr_rest = (env->cpsr_rest & ~mask) | (value & mask);
    if (rebuild) {
        arm_recompute_tb_flags(env);
    }
}

// The M-profile view: the same flags and IT layout as the CPSR, but with the exception number in
// the low bits in place of a mode, and T at another position.
uint32_t arm_xpsr_read(const ARMCPUState* env) {
    return arm_nzcv_read(env) | env->QF << 27 | env->GE << 16 | (env->thumb ? XPSR_T : 0) |
           (env->condexec_bits & 3) << 25 | (env->condexec_bits & 0xfc) << 8 | env->v7m.exception;
}

uint32_t aarch32_cpsr_valid_mask(uint64_t features, const ARMIdRegisters& isar) {
    return cpsr_implemented_bits(features, isar);
}

uint32_t aarch64_pstate_valid_mask(const ARMIdRegisters& isar) {
    uint32_t valid = PSTATE_M | PSTATE_DAIF | PSTATE_IL | PSTATE_SS | PSTATE_NZCV;
    if (aa64_bti(isar)) {
        valid |= PSTATE_BTYPE;
    }
    if (aa64_ssbs(isar)) {
        valid |= PSTATE_SSBS;
    }
    if (aa64_pan(isar)) {
        valid |= PSTATE_PAN;
    }
    if (aa64_uao(isar)) {
        valid |= PSTATE_UAO;
    }
    if (aa64_dit(isar)) {
        valid |= PSTATE_DIT;
    }
    if (aa64_mte(isar)) {
        valid |= PSTATE_TCO;
    }
    return valid;
}

uint32_t msr_write_mask(uint64_t features, const ARMIdRegisters& isar, unsigned fields, bool to_spsr, bool user) {
    uint32_t mask = 0;
    for (unsigned byte = 0; byte < 4; byte++) {
        // Each of the four field bits selects one byte: fields 0b1001 gives 0xff0000ff before the
        // features and privileges narrow it.
        if (fields >> byte & 1) {
            mask |= 0xffu << (byte * 8);
        }
    }
    mask &= cpsr_implemented_bits(features, isar);
    // The execution state bits can be written to a saved status register, where they take effect
    // on the exception return, but not directly to the CPSR.
    if (!to_spsr) {
        mask &= ~CPSR_EXEC;
    }
    if (user) {
        mask &= CPSR_USER;
    }
    return mask;
}

// Moves the live R8 to R14 and SPSR to the old mode's banks and loads those of `mode`. It does not
// change the mode itself; the caller stores it afterwards.
void swap_mode_banks(ARMCPUState* env, uint32_t mode) {
    const uint32_t old_mode = aarch32_mode(env);
    if (mode == old_mode) {
        return;
    }
    // FIQ alone has its own R8 to R12, so they move only on entering or leaving it. The early
    // return above rules out FIQ on both sides.
    if (old_mode == ARM_MODE_FIQ) {
        std::copy_n(&env->regs[8], 5, env->fiq_regs);
        std::copy_n(env->usr_regs, 5, &env->regs[8]);
    } else if (mode == ARM_MODE_FIQ) {
        std::copy_n(&env->regs[8], 5, env->usr_regs);
        std::copy_n(env->fiq_regs, 5, &env->regs[8]);
    }

    unsigned bank = bank_number(old_mode);
    env->banked_r13[bank] = env->regs[13];
    env->banked_spsr[bank] = env->spsr;
    // R14 has its own bank numbering because Hyp mode uses User mode's LR while having its own SP
    // and SPSR.
    env->banked_r14[r14_bank_number(old_mode)] = env->regs[14];

    bank = bank_number(mode);
    env->regs[13] = env->banked_r13[bank];
    env->spsr = env->banked_spsr[bank];
    env->regs[14] = env->banked_r14[r14_bank_number(mode)];
}

namespace {

/// Calls `visit(x, r)` for each of X0 to X30 with the AArch32 register that it corresponds to in this mode.
template <class Visit>
void for_each_mapped_register(ARMCPUState* env, Visit visit) {
    const uint32_t mode = aarch32_mode(env);
    const bool fiq = mode == ARM_MODE_FIQ;
    for (unsigned i = 0; i < 8; i++) {
        visit(i, env->regs[i]);
    }
    // usr_regs is valid only while FIQ is the current mode, and fiq_regs only while it is not; the
    // live copy is in regs. User R8 to R12 are X8 to X12 and FIQ's are X24 to X28.
    for (unsigned i = 8; i < 13; i++) {
        visit(i, fiq ? env->usr_regs[i - 8] : env->regs[i]);
        visit(i + 16, fiq ? env->regs[i] : env->fiq_regs[i - 8]);
    }
    const bool usr = mode == ARM_MODE_USR || mode == ARM_MODE_SYS;
    const bool hyp = mode == ARM_MODE_HYP;
    // Both arms of each choice are lvalues, so `visit` gets a reference to the real storage and
    // the same walk serves for reading and writing.
    visit(13, usr ? env->regs[13] : env->banked_r13[BANK_USR]);
    visit(14, usr || hyp ? env->regs[14] : env->banked_r14[BANK_USR]);
    visit(15, hyp ? env->regs[13] : env->banked_r13[BANK_HYP]);

    // The LR and SP of the other modes, in the order of the X registers.
    struct Pair {
        uint32_t mode;
        unsigned bank;
        unsigned lr;
    };
    constexpr Pair pairs[] = {{ARM_MODE_IRQ, BANK_IRQ, 16},
                              {ARM_MODE_SVC, BANK_SVC, 18},
                              {ARM_MODE_ABT, BANK_ABT, 20},
                              {ARM_MODE_UND, BANK_UND, 22},
                              {ARM_MODE_FIQ, BANK_FIQ, 30}};
    for (const Pair& pair : pairs) {
        const bool live = mode == pair.mode;
        // SP is the register after LR, except for FIQ, whose order is reversed: SP is X29 and LR
        // is X30.
        const unsigned sp = pair.mode == ARM_MODE_FIQ ? 29 : pair.lr + 1;
        visit(pair.lr, live ? env->regs[14] : env->banked_r14[pair.bank]);
        visit(sp, live ? env->regs[13] : env->banked_r13[pair.bank]);
    }
}

}  // namespace

// Entering an AArch64 level uses this so that it sees the AArch32 registers. The 32-bit values are
// zero-extended. The mode must still be the AArch32 one, as it selects the live bank.
void aarch32_regs_to_xregs(ARMCPUState* env) {
    for_each_mapped_register(env, [env](unsigned x, uint32_t& reg) { env->xregs[x] = reg; });
    env->pc = env->regs[15];
}

// The inverse, which drops the upper halves. cpsr_rest must already hold the mode to be entered,
// or values land in the wrong bank.
void xregs_to_aarch32_regs(ARMCPUState* env) {
    for_each_mapped_register(env, [env](unsigned x, uint32_t& reg) { reg = static_cast<uint32_t>(env->xregs[x]); });
    env->regs[15] = static_cast<uint32_t>(env->pc);
}

// The same mapping as for_each_mapped_register, for a single register, so the two have to agree.
// R10 in FIQ mode gives 26 and in any other mode 10.
unsigned aarch64_regnum(uint32_t mode, unsigned reg) {
    if (reg < 8) {
        return reg;
    }
    if (reg < 13) {
        return mode == ARM_MODE_FIQ ? reg + 16 : reg;
    }
    if (reg == 15) {
        return 31;
    }
    constexpr unsigned NONE = ~0u;
    unsigned sp = NONE, lr = NONE;
    switch (mode) {
    case ARM_MODE_USR:
    case ARM_MODE_SYS: sp = 13, lr = 14; break;
    case ARM_MODE_HYP: sp = 15, lr = 14; break;
    case ARM_MODE_IRQ: sp = 17, lr = 16; break;
    case ARM_MODE_SVC: sp = 19, lr = 18; break;
    case ARM_MODE_ABT: sp = 21, lr = 20; break;
    case ARM_MODE_UND: sp = 23, lr = 22; break;
    case ARM_MODE_FIQ: sp = 29, lr = 30; break;
    }
    const unsigned x = reg == 13 ? sp : lr;
    // Monitor mode has no X registers for its SP and LR, so asking for them ends here, as does an
    // invalid mode.
    assert(x != NONE && "aarch64_regnum");
    return x;
}

}  // namespace zova
