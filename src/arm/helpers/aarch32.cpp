// Run-time helpers of the AArch32 instruction set.

#include "arm/helpers/aarch32.h"

#include <algorithm>
#include <bit>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/a64.h"
#include "base/async/big_lock.h"
#include "base/util/assertions.h"
#include "base/util/bitfield.h"
#include "jit/exec/cpu_loop.h"

namespace zova {
namespace {

// No host return address is passed, so the PC in the state must already be right when a helper
// gets here.
[[noreturn]] void raise_undefined(ARMCPUState* env) {
    raise_exception(env, EXCP_UDEF, syn_uncategorized(), usual_exception_target_el(env));
}

// Q is sticky: it is set when the value is clamped and is not cleared otherwise. Callers compute
// in 64 bits, so the exact result arrives here before any wrap. The bounds may also describe an
// unsigned range, as the unsigned helpers use it.
uint32_t saturate_signed(ARMCPUState* env, int64_t value, int64_t min, int64_t max) {
    if (value < min || value > max) {
        env->QF = 1;
        return static_cast<uint32_t>(value < min ? min : max);
    }
    return static_cast<uint32_t>(value);
}

/// The bits that an SSAT to `shift + 1` bits, or a USAT to `shift` bits, keeps.
uint32_t signed_saturation(ARMCPUState* env, int32_t x, unsigned shift) {
    // A shift of 7 gives -128 to 127. At 31 the range is all of int32_t, which needs the 64-bit
    // type.
    const int64_t top = int64_t{1} << shift;
    return saturate_signed(env, x, -top, top - 1);
}

uint32_t unsigned_saturation(ARMCPUState* env, int32_t x, unsigned shift) {
    // The input is still signed, so negative values become 0 and set Q. A shift of 8 gives 0 to
    // 255, and a shift of 0 leaves only 0.
    return saturate_signed(env, x, 0, (int64_t{1} << shift) - 1);
}

// The banked registers of other modes.

/// Whether MRS or MSR (banked) may reach `regno` of `tgtmode` from the current mode.
bool banked_access_allowed(const ARMCPUState* env, uint32_t tgtmode, uint32_t regno) {
    const uint32_t mode = aarch32_mode(env);
    // This comes before the test for the same mode, because Hyp mode may reach its own ELR_hyp
    // this way.
    if (regno == 17) {
        // ELR_hyp
        return mode == ARM_MODE_HYP || mode == ARM_MODE_MON;
    }
    // The current mode's own registers are the live ones, and their bank slots are not in use, so
    // naming them is refused.
    if (mode == tgtmode) {
        return false;
    }
    // User registers may be named only where the current mode has its own copy: r8 to r12 differ
    // only in FIQ mode, System mode shares r13 and r14, and Hyp mode shares r14.
    if (tgtmode == ARM_MODE_USR) {
        if (regno >= 8 && regno <= 12) {
            return mode == ARM_MODE_FIQ;
        }
        if (regno == 13) {
            return mode != ARM_MODE_SYS;
        }
        if (regno == 14) {
            return mode != ARM_MODE_HYP && mode != ARM_MODE_SYS;
        }
    }
    return tgtmode != ARM_MODE_HYP || mode == ARM_MODE_MON;
}

// Returns a reference so that one lookup serves both reading and writing. It looks only at the
// storage for modes that are not current, so banked_access_allowed() must have passed first.
uint32_t& banked_register(ARMCPUState* env, uint32_t tgtmode, uint32_t regno) {
    if (regno >= 8 && regno <= 12) {
        if (tgtmode == ARM_MODE_USR) {
            return env->usr_regs[regno - 8];
        }
        if (tgtmode == ARM_MODE_FIQ) {
            return env->fiq_regs[regno - 8];
        }
    } else if (regno == 13) {
        return env->banked_r13[bank_number(tgtmode)];
    } else if (regno == 14) {
        // r14 has a bank numbering of its own, since Hyp mode uses the User r14 but has its own
        // r13.
        return env->banked_r14[r14_bank_number(tgtmode)];
    }
    // Callers must handle 16 (SPSR) and 17 (ELR_hyp) themselves. An r8 to r12 of a mode other than
    // User or FIQ also ends here.
    assert_not_reached();
}

// The parallel arithmetic: each lane of a result from the matching, or crossed, lanes of the operands.

enum class Arithmetic { SignedSaturating, UnsignedSaturating, Signed, Unsigned, SignedHalving, UnsignedHalving };

// `value` may carry bits above the lane, which parallel() masks off. `ge` stays false for the
// saturating and halving kinds.
struct LaneResult {
    uint32_t value;
    bool ge;
};

template <Arithmetic A, unsigned Bits>
LaneResult lane(uint32_t a, uint32_t b, bool subtract) {
    constexpr int64_t SIGNED_MIN = -(int64_t{1} << (Bits - 1)), SIGNED_MAX = (int64_t{1} << (Bits - 1)) - 1;
    constexpr int64_t UNSIGNED_MAX = (int64_t{1} << Bits) - 1;
    constexpr bool is_signed =
        A == Arithmetic::SignedSaturating || A == Arithmetic::Signed || A == Arithmetic::SignedHalving;
    // The operands arrive with higher lanes still above this one, so only the low `Bits` bits are
    // taken.
    const int64_t x = is_signed ? sextract64(a, 0, Bits) : extract64(a, 0, Bits);
    const int64_t y = is_signed ? sextract64(b, 0, Bits) : extract64(b, 0, Bits);
    // 64 bits hold the exact sum or difference, so clamping, halving and the GE tests all see it
    // before it is cut to the lane.
    const int64_t exact = subtract ? x - y : x + y;
    switch (A) {
    case Arithmetic::SignedSaturating: return {static_cast<uint32_t>(std::clamp(exact, SIGNED_MIN, SIGNED_MAX)), false};
    case Arithmetic::UnsignedSaturating:
        return {static_cast<uint32_t>(std::clamp<int64_t>(exact, 0, UNSIGNED_MAX)), false};
    // GE follows the sign of the exact result and not of the lane: 0x7f + 0x01 is 128, so the byte
    // reads 0x80 but GE is set.
    case Arithmetic::Signed: return {static_cast<uint32_t>(exact), exact >= 0};
    // For an addition GE is the carry out: 0xff + 0x01 gives byte 0 with GE set. For a subtraction
    // it means that there was no borrow.
    case Arithmetic::Unsigned: return {static_cast<uint32_t>(exact), subtract ? exact >= 0 : exact > UNSIGNED_MAX};
    case Arithmetic::SignedHalving:
    // The shift keeps the carry, so unsigned 0xff + 0xff halves to 0xff. It rounds towards minus
    // infinity: 0 - 1 stays -1, which is 0xff in the lane.
    case Arithmetic::UnsignedHalving: return {static_cast<uint32_t>(exact >> 1), false};
    }
    assert_not_reached();
}

/// Halfword lanes: `cross` takes the other halfword of b, and then the low lane subtracts for ASX (`exchange_sub`
/// low) or adds for SAX.
enum class Pairing { Add, Sub, AddSubExchange, SubAddExchange };

template <Arithmetic A, unsigned Bits, Pairing P>
uint32_t parallel(uint32_t a, uint32_t b, uint32_t* ge) {
    constexpr unsigned LANES = 32 / Bits;
    // There are four GE bits in all, so a halfword lane owns two of them and a byte lane one.
    constexpr unsigned GE_BITS = 4 / LANES;
    const bool crossed = P == Pairing::AddSubExchange || P == Pairing::SubAddExchange;
    uint32_t result = 0, flags = 0;
    for (unsigned i = 0; i < LANES; i++) {
        const unsigned j = crossed ? LANES - 1 - i : i;
        bool subtract = P == Pairing::Sub;
        // With b crossed, the first form computes a.high + b.low and a.low - b.high, and the other
        // swaps the two operations.
        if (P == Pairing::AddSubExchange) {
            subtract = i == 0;
        } else if (P == Pairing::SubAddExchange) {
            subtract = i != 0;
        }
        const LaneResult r = lane<A, Bits>(a >> (Bits * i), b >> (Bits * j), subtract);
        // The mask keeps the sign bits of a negative lane from spilling into the lanes above.
        result |= (r.value & ((uint64_t{1} << Bits) - 1)) << (Bits * i);
        if (r.ge) {
            // A lane sets all of its GE bits alike: the high halfword gives 3 << 2, which is
            // 0b1100.
            flags |= ((1u << GE_BITS) - 1) << (GE_BITS * i);
        }
    }
    // Null is passed by the kinds that leave GE alone. Otherwise all four flags are replaced, not
    // merged with the old ones.
    if (ge) {
        *ge = flags;
    }
    return result;
}

}  // namespace

uint32_t helper_add_setq(ARMCPUState* env, uint32_t a, uint32_t b) {
    const uint32_t result = a + b;
    // The sum wraps and only Q records it. Overflow means that a and b agree in sign and the
    // result does not: 0x7fffffff + 1 gives 0x80000000 and sets Q.
    if (((result ^ a) & ~(a ^ b)) >> 31) {
        env->QF = 1;
    }
    return result;
}

uint32_t helper_add_saturate(ARMCPUState* env, uint32_t a, uint32_t b) {
    return saturate_signed(env, int64_t{static_cast<int32_t>(a)} + static_cast<int32_t>(b), INT32_MIN, INT32_MAX);
}

uint32_t helper_sub_saturate(ARMCPUState* env, uint32_t a, uint32_t b) {
    return saturate_signed(env, int64_t{static_cast<int32_t>(a)} - static_cast<int32_t>(b), INT32_MIN, INT32_MAX);
}

uint32_t helper_add_usaturate(ARMCPUState* env, uint32_t a, uint32_t b) {
    // Widening `a` first makes the sum exact, so anything above UINT32_MAX is seen and clamped
    // instead of wrapping.
    return saturate_signed(env, int64_t{a} + b, 0, UINT32_MAX);
}

uint32_t helper_sub_usaturate(ARMCPUState* env, uint32_t a, uint32_t b) {
    // The difference can go below zero in 64 bits: 1 - 2 is -1, which becomes 0 and sets Q.
    return saturate_signed(env, int64_t{a} - b, 0, UINT32_MAX);
}

uint32_t helper_ssat(ARMCPUState* env, uint32_t x, uint32_t shift) {
    return signed_saturation(env, static_cast<int32_t>(x), shift);
}

uint32_t helper_usat(ARMCPUState* env, uint32_t x, uint32_t shift) {
    return unsigned_saturation(env, static_cast<int32_t>(x), shift);
}

uint32_t helper_ssat16(ARMCPUState* env, uint32_t x, uint32_t shift) {
    // Each half is widened with its own sign and saturated alone, and either of them can set Q.
    const uint32_t low = signed_saturation(env, static_cast<int16_t>(x), shift);
    const uint32_t high = signed_saturation(env, static_cast<int32_t>(x) >> 16, shift);
    // A negative low half fills the upper bits as well: -128 is 0xffffff80 and must be cut to
    // 0xff80 before the high half is merged.
    return (low & 0xffff) | high << 16;
}

uint32_t helper_usat16(ARMCPUState* env, uint32_t x, uint32_t shift) {
    const uint32_t low = unsigned_saturation(env, static_cast<int16_t>(x), shift);
    const uint32_t high = unsigned_saturation(env, static_cast<int32_t>(x) >> 16, shift);
    return (low & 0xffff) | high << 16;
}

uint32_t helper_shl_cc(ARMCPUState* env, uint32_t x, uint32_t count) {
    // Only the bottom byte of the register counts, so 0x100 is a shift by 0, which changes neither
    // the value nor CF.
    const unsigned shift = count & 0xff;
    if (shift == 0) {
        return x;
    }
    // C++ leaves a shift by 32 or more undefined, so these are worked out apart. At exactly 32 the
    // last bit shifted out is bit 0; beyond that it is a zero.
    if (shift >= 32) {
        env->CF = shift == 32 ? x & 1 : 0;
        return 0;
    }
    // CF takes the last bit to leave at the top: bit 28 for a shift of 4.
    env->CF = (x >> (32 - shift)) & 1;
    return x << shift;
}

uint32_t helper_shr_cc(ARMCPUState* env, uint32_t x, uint32_t count) {
    const unsigned shift = count & 0xff;
    if (shift == 0) {
        return x;
    }
    if (shift >= 32) {
        // At exactly 32 the last bit to leave at the bottom is bit 31.
        env->CF = shift == 32 ? x >> 31 : 0;
        return 0;
    }
    env->CF = (x >> (shift - 1)) & 1;
    return x >> shift;
}

uint32_t helper_sar_cc(ARMCPUState* env, uint32_t x, uint32_t count) {
    const unsigned shift = count & 0xff;
    if (shift == 0) {
        return x;
    }
    // From 32 on, the result and CF are all copies of the sign bit, so there is no special case
    // for 32 itself.
    if (shift >= 32) {
        env->CF = x >> 31;
        return static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
    }
    env->CF = (x >> (shift - 1)) & 1;
    return static_cast<uint32_t>(static_cast<int32_t>(x) >> shift);
}

uint32_t helper_ror_cc(ARMCPUState* env, uint32_t x, uint32_t count) {
    const unsigned shift = count & 0xff;
    if (shift == 0) {
        return x;
    }
    // A nonzero multiple of 32 leaves the value alone but still sets CF from bit 31. Handling it
    // here also keeps the carry line below from shifting by -1.
    const unsigned rotate = shift & 31;
    if (rotate == 0) {
        env->CF = x >> 31;
        return x;
    }
    env->CF = (x >> (rotate - 1)) & 1;
    return std::rotr(x, rotate);
}

void helper_setend(ARMCPUState* env) {
    // This toggles E, so it must be called only where the wanted byte order differs from the
    // current one.
    env->cpsr_rest ^= CPSR_E;
    arm_recompute_tb_flags(env);
}

uint32_t helper_cpsr_read(ARMCPUState* env) { return arm_cpsr_read(env) & ~CPSR_EXEC; }

void helper_cpsr_write(ARMCPUState* env, uint32_t value, uint32_t mask) {
    // The flags are recomputed after the write, since they must describe the new state.
    arm_cpsr_write(env, value, mask, CPSR_WRITE_INSTR);
    arm_recompute_tb_flags(env);
}

void helper_cpsr_write_eret(ARMCPUState* env, uint32_t value) {
    ARMCPU* cpu = env_archcpu(env);
    // Decided once, before the write, so that the two sets of hooks run as a pair or not at all.
    // The lock is taken only for the hooks and is not held across the write itself.
    const bool hooks = !arm_el_change_hooks_idle(cpu);
    if (hooks) {
        BigLockGuard lock;
        arm_run_pre_el_change_hooks(cpu);
    }
    // This must come before the PC is aligned, as the alignment depends on the Thumb bit of the
    // state returned to: 0x8003 becomes 0x8002 in Thumb and 0x8000 in Arm state.
    arm_cpsr_write(env, value, aarch32_cpsr_valid_mask(env->features, cpu->isar), CPSR_WRITE_ERET);
    // The translator stored the return address as the instruction gave it.
    env->regs[15] &= env->thumb ? ~1u : ~3u;
    arm_recompute_tb_flags(env);
    if (hooks) {
        BigLockGuard lock;
        arm_run_el_change_hooks(cpu);
    }
}

uint32_t helper_get_user_reg(ARMCPUState* env, uint32_t regno) {
    // r13 and r14 come from the User bank with no look at the mode, so the current mode must be
    // one that has its own copies.
    if (regno == 13) {
        return env->banked_r13[BANK_USR];
    }
    if (regno == 14) {
        return env->banked_r14[BANK_USR];
    }
    // Only FIQ mode has its own r8 to r12. In other modes the User values are the live registers,
    // which the last line reads.
    if (regno >= 8 && regno <= 12 && aarch32_mode(env) == ARM_MODE_FIQ) {
        return env->usr_regs[regno - 8];
    }
    return env->regs[regno];
}

void helper_set_user_reg(ARMCPUState* env, uint32_t regno, uint32_t value) {
    if (regno == 13) {
        env->banked_r13[BANK_USR] = value;
    } else if (regno == 14) {
        env->banked_r14[BANK_USR] = value;
    } else if (regno >= 8 && regno <= 12 && aarch32_mode(env) == ARM_MODE_FIQ) {
        env->usr_regs[regno - 8] = value;
    } else {
        env->regs[regno] = value;
    }
}

uint32_t helper_get_r13_banked(ARMCPUState* env, uint32_t mode) {
    // SRS from System mode is UNPREDICTABLE; it is refused.
    if (aarch32_mode(env) == ARM_MODE_SYS) {
        raise_undefined(env);
    }
    // The current mode's r13 is live in regs[13], and its bank slot is used only while another
    // mode runs.
    return aarch32_mode(env) == mode ? env->regs[13] : env->banked_r13[bank_number(mode)];
}

void helper_set_r13_banked(ARMCPUState* env, uint32_t mode, uint32_t value) {
    if (aarch32_mode(env) == mode) {
        env->regs[13] = value;
    } else {
        env->banked_r13[bank_number(mode)] = value;
    }
}

uint32_t helper_mrs_banked(ARMCPUState* env, uint32_t tgtmode, uint32_t regno) {
    // This check also rules out the current mode's own registers, so the bank slots read below are
    // the ones that hold the values.
    if (!banked_access_allowed(env, tgtmode, regno)) {
        raise_undefined(env);
    }
    switch (regno) {
    case 16: return static_cast<uint32_t>(env->banked_spsr[bank_number(tgtmode)]);
    // ELR_hyp shares its storage with ELR_EL2.
    case 17: return static_cast<uint32_t>(env->elr_el[2]);
    default: return banked_register(env, tgtmode, regno);
    }
}

void helper_msr_banked(ARMCPUState* env, uint32_t value, uint32_t tgtmode, uint32_t regno) {
    if (!banked_access_allowed(env, tgtmode, regno)) {
        raise_undefined(env);
    }
    switch (regno) {
    case 16: env->banked_spsr[bank_number(tgtmode)] = value; break;
    case 17: env->elr_el[2] = value; break;
    default: banked_register(env, tgtmode, regno) = value; break;
    }
}

void helper_check_bxj_trap(ARMCPUState* env, uint32_t rm) {
    // The current level is not looked at, so the caller must make this call only where the trap to
    // EL2 can apply.
    if (env->sysregs.hstr_el2 & HSTR_TJDBX) {
        raise_exception_restoring_pc(env, EXCP_HYP_TRAP, syn_bxj_trap(rm), 2, HOST_RETURN_ADDRESS());
    }
}

void helper_v8m_stackcheck(ARMCPUState* env, uint32_t new_sp) {
    // A stack pointer equal to the limit is allowed. The new value is only tested here and not
    // written.
    if (new_sp < v7m_sp_limit(env)) {
        raise_exception_restoring_pc(env, EXCP_STKOF, 0, 1, HOST_RETURN_ADDRESS());
    }
}

uint64_t helper_neon_tbl(ARMCPUState* env, uint32_t desc, uint64_t indices, uint64_t default_bytes) {
    // `desc` packs the first D register above two bits that hold the number of table registers
    // less one. 0b1010 means D2 to D4, so indices below 24 are in the table and index 17 picks
    // byte 1 of D4.
    const unsigned first = desc >> 2;
    const unsigned limit = ((desc & 3) + 1) * 8;
    uint64_t result = 0;
    for (unsigned i = 0; i < 8; i++) {
        const unsigned index = (indices >> (8 * i)) & 0xff;
        uint64_t byte;
        if (index < limit) {
            // A table that runs past D31 is UNPREDICTABLE; it reads the registers that the storage has there.
            const uint64_t d = aa32_vfp_dreg(env, first + index / 8);
            byte = (d >> (8 * (index % 8))) & 0xff;
        } else {
            // The caller chooses what an index outside the table yields: zeros for VTBL, or the
            // old destination for VTBX.
            byte = (default_bytes >> (8 * i)) & 0xff;
        }
        result |= byte << (8 * i);
    }
    return result;
}

// clang-format off
#define ZOVA_PARALLEL_FAMILY(prefix, arithmetic, ge_argument, ge)                                                  \
    uint32_t helper_##prefix##add16(uint32_t a, uint32_t b ge_argument) {                                          \
        return parallel<Arithmetic::arithmetic, 16, Pairing::Add>(a, b, ge);                                       \
    }                                                                                                              \
    uint32_t helper_##prefix##sub16(uint32_t a, uint32_t b ge_argument) {                                          \
        return parallel<Arithmetic::arithmetic, 16, Pairing::Sub>(a, b, ge);                                       \
    }                                                                                                              \
    uint32_t helper_##prefix##add8(uint32_t a, uint32_t b ge_argument) {                                           \
        return parallel<Arithmetic::arithmetic, 8, Pairing::Add>(a, b, ge);                                        \
    }                                                                                                              \
    uint32_t helper_##prefix##sub8(uint32_t a, uint32_t b ge_argument) {                                           \
        return parallel<Arithmetic::arithmetic, 8, Pairing::Sub>(a, b, ge);                                        \
    }                                                                                                              \
    uint32_t helper_##prefix##addsubx(uint32_t a, uint32_t b ge_argument) {                                        \
        return parallel<Arithmetic::arithmetic, 16, Pairing::AddSubExchange>(a, b, ge);                            \
    }                                                                                                              \
    uint32_t helper_##prefix##subaddx(uint32_t a, uint32_t b ge_argument) {                                        \
        return parallel<Arithmetic::arithmetic, 16, Pairing::SubAddExchange>(a, b, ge);                            \
    }
// The comma is part of the macro, so a family that passes an empty argument gets functions with
// two parameters and no stray comma.
#define ZOVA_GE_ARGUMENT , void* ge_out
// Only the plain signed and unsigned families report GE. The other four pass a null pointer, and
// parallel() then drops the flags.
ZOVA_PARALLEL_FAMILY(q, SignedSaturating, , nullptr)
ZOVA_PARALLEL_FAMILY(uq, UnsignedSaturating, , nullptr)
ZOVA_PARALLEL_FAMILY(s, Signed, ZOVA_GE_ARGUMENT, static_cast<uint32_t*>(ge_out))
ZOVA_PARALLEL_FAMILY(u, Unsigned, ZOVA_GE_ARGUMENT, static_cast<uint32_t*>(ge_out))
ZOVA_PARALLEL_FAMILY(sh, SignedHalving, , nullptr)
ZOVA_PARALLEL_FAMILY(uh, UnsignedHalving, , nullptr)
#undef ZOVA_GE_ARGUMENT
#undef ZOVA_PARALLEL_FAMILY
// clang-format on

uint32_t helper_usad8(uint32_t a, uint32_t b) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < 4; i++) {
        // The bytes are held as int so that the difference is taken without wrapping. The sum is
        // at most 4 * 255 = 1020.
        const int x = (a >> (8 * i)) & 0xff, y = (b >> (8 * i)) & 0xff;
        sum += x > y ? x - y : y - x;
    }
    return sum;
}

uint32_t helper_sel_flags(uint32_t ge, uint32_t a, uint32_t b) {
    // Each GE bit widens to a byte of the mask: 0b0011 gives 0x0000ffff, which takes the low half
    // from a and the high half from b.
    uint32_t mask = 0;
    for (unsigned i = 0; i < 4; i++) {
        if (ge >> i & 1) {
            mask |= 0xffu << (8 * i);
        }
    }
    return (a & mask) | (b & ~mask);
}

uint32_t helper_uxtb16(uint32_t x) { return x & 0x00ff00ff; }

uint32_t helper_sxtb16(uint32_t x) {
    // The low half is masked because its sign would otherwise fill the high half; the shift drops
    // the excess of the other. 0x00800001 gives 0xff800001.
    return (static_cast<uint32_t>(static_cast<int8_t>(x)) & 0xffff) |
           static_cast<uint32_t>(static_cast<int8_t>(x >> 16)) << 16;
}

// The zero-extended word ends up reversed in the top half of the 64-bit result, and the shift
// brings it down: 1 gives 0x80000000.
uint32_t helper_rbit(uint32_t x) { return helper_rbit64(x) >> 32; }

namespace {

/// M profile can trap division by zero; elsewhere the quotient is 0.
void check_divisor(ARMCPUState* env, uint32_t d, uintptr_t retaddr) {
    // The trap bit is read from the CCR of the current security state. Where this returns, the
    // callers still have to deal with a zero divisor themselves.
    if (d == 0 && arm_feature(env, ARM_FEATURE_M) && (env->v7m.ccr[env->v7m.secure] & V7M_CCR_DIV_0_TRP)) {
        raise_exception_restoring_pc(env, EXCP_DIVBYZERO, 0, 1, retaddr);
    }
}

}  // namespace

int32_t helper_sdiv(ARMCPUState* env, int32_t n, int32_t d) {
    check_divisor(env, d, HOST_RETURN_ADDRESS());
    if (d == 0) {
        return 0;
    }
    // The quotient 2^31 does not fit, and the C++ division would be undefined and can trap on the
    // host. The Arm instruction gives the wrapped value.
    if (n == INT32_MIN && d == -1) {
        return INT32_MIN;
    }
    return n / d;
}

uint32_t helper_udiv(ARMCPUState* env, uint32_t n, uint32_t d) {
    check_divisor(env, d, HOST_RETURN_ADDRESS());
    return d == 0 ? 0 : n / d;
}

// The accumulator widens with zeros, and the CRC fits the low word that is returned.
uint32_t helper_crc32(uint32_t acc, uint32_t value, uint32_t bytes) { return helper_crc32_64(acc, value, bytes); }

uint32_t helper_crc32c(uint32_t acc, uint32_t value, uint32_t bytes) { return helper_crc32c_64(acc, value, bytes); }

}  // namespace zova
