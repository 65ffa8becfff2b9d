// The signal-processing instructions of A32 and Thumb: multiplies of halfwords and of their pairs, the most
// significant word of a product, saturation, the parallel arithmetic on bytes and halfwords, packing, selection by
// the GE flags and sums of absolute differences; and SWP.

#include <algorithm>
#include <array>
#include <initializer_list>

#include "arm/cpu/cpu.h"
#include "arm/helpers/aarch32.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {
namespace {

#include "arm/translate/a32/media.records.inc"

/// The A32 numbering of a Thumb parallel operation: ADD16, ASX, SAX, SUB16, ADD8 and SUB8 are 0 to 4 and 7.
constexpr int t32_parallel_op(int op) {
    constexpr int ops[] = {4, 0, 1, -1, 7, 3, 2, -1};
    return ops[op];
}

bool any_pc(std::initializer_list<int> regs) { return std::find(regs.begin(), regs.end(), 15) != regs.end(); }

/// The PC, which these bodies do not read or write. SP is an ordinary register here, in Thumb as in A32.
bool bad_regs(const DisasContext*, std::initializer_list<int> regs) { return any_pc(regs); }

/// The signed halfword of `reg` at the top or bottom; the PC reads as the architectural PC.
TCGv_i32 load_half(DisasContext* s, int reg, bool top) {
    const TCGv_i32 value = load_reg(s, reg);
    tcg_gen_sextract_i32(value, value, top ? 16 : 0, 16);
    return value;
}

bool trans_SWP(DisasContext* s, const Swap& a) {
    if (dc_has(s, ARM_FEATURE_V8) || dc_has(s, ARM_FEATURE_M) || any_pc({a.rn, a.rt, a.rm}) || a.rn == a.rt ||
        a.rn == a.rm) {
        return false;
    }
    const MemOp op = finalize_memop(s, a.byte ? MO_UB : MemOp(MO_UL | MO_ALIGN));
    const TCGv_i32 old = tcg_temp_new_i32();
    tcg_gen_atomic_xchg_i32(old, gen_guest_address(cpu_R[a.rn]), cpu_R[a.rm], get_mem_index(s), op);
    tcg_gen_mov_i32(cpu_R[a.rt], old);
    return true;
}

// SMUL<x><y>, SMLA<x><y>, SMULW<y> and SMLAW<y> read the PC as the architectural PC, and a write of it is a branch.

bool trans_SMULxy(DisasContext* s, const HalfMultiply& a) {
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_half(s, a.rn, a.x_top), load_half(s, a.rm, a.y_top));
    store_reg(s, a.rd, product);
    return true;
}

bool trans_SMLAxy(DisasContext* s, const HalfMultiply& a) {
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_half(s, a.rn, a.x_top), load_half(s, a.rm, a.y_top));
    gen_helper_add_setq(product, cpu_env, product, load_reg(s, a.ra));
    store_reg(s, a.rd, product);
    return true;
}

/// The top 32 bits of the 48-bit product of rn and a halfword of rm.
TCGv_i32 gen_word_by_half(DisasContext* s, const HalfMultiply& a) {
    const TCGv_i64 wide = tcg_temp_new_i64(), half = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(wide, load_reg(s, a.rn));
    tcg_gen_ext_i32_i64(half, load_half(s, a.rm, a.y_top));
    tcg_gen_mul_i64(wide, wide, half);
    tcg_gen_sari_i64(wide, wide, 16);
    const TCGv_i32 result = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(result, wide);
    return result;
}

bool trans_SMULWy(DisasContext* s, const HalfMultiply& a) {
    store_reg(s, a.rd, gen_word_by_half(s, a));
    return true;
}

bool trans_SMLAWy(DisasContext* s, const HalfMultiply& a) {
    const TCGv_i32 sum = gen_word_by_half(s, a);
    gen_helper_add_setq(sum, cpu_env, sum, load_reg(s, a.ra));
    store_reg(s, a.rd, sum);
    return true;
}

/// The low word is written first, so with ra = rd the register ends with the high word of the sum; the PC reads as
/// the architectural PC, and a write of it is a branch, as in the other long multiplies.
bool trans_SMLALxy(DisasContext* s, const HalfMultiply& a) {
    const TCGv_i32 product = tcg_temp_new_i32();
    tcg_gen_mul_i32(product, load_half(s, a.rn, a.x_top), load_half(s, a.rm, a.y_top));
    const TCGv_i64 sum = tcg_temp_new_i64(), wide = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(wide, product);
    tcg_gen_concat_i32_i64(sum, load_reg(s, a.ra), load_reg(s, a.rd));
    tcg_gen_add_i64(sum, sum, wide);
    const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
    tcg_gen_extr_i64_i32(low, high, sum);
    store_reg(s, a.ra, low);
    store_reg(s, a.rd, high);
    return true;
}

bool trans_saturating_add(DisasContext* s, const SaturatingAdd& a) {
    if (bad_regs(s, {a.rd, a.rn, a.rm})) {
        return false;
    }
    TCGv_i32 operand = cpu_R[a.rn];
    if (a.doubled) {
        operand = tcg_temp_new_i32();
        gen_helper_add_saturate(operand, cpu_env, cpu_R[a.rn], cpu_R[a.rn]);
    }
    (a.sub ? gen_helper_sub_saturate : gen_helper_add_saturate)(cpu_R[a.rd], cpu_env, cpu_R[a.rm], operand);
    return true;
}

/// CRC32 and CRC32C of the low 1, 2 or 4 bytes of rm into the value of rn.
bool trans_CRC32(DisasContext* s, const Crc& a) {
    // A condition is unpredictable in A32.
    if (bad_regs(s, {a.rd, a.rn, a.rm}) || a.size == 3 || (!s->thumb && (s->insn >> 28) != COND_AL)) {
        return false;
    }
    const TCGv_i32 bytes = tcg_constant_i32(1 << a.size);
    (a.castagnoli ? gen_helper_crc32c : gen_helper_crc32)(cpu_R[a.rd], cpu_R[a.rn], cpu_R[a.rm], bytes);
    return true;
}

using ParallelEmitter = void (*)(TCGv_i32, TCGv_i32, TCGv_i32);
using ParallelGeEmitter = void (*)(TCGv_i32, TCGv_i32, TCGv_i32, TCGv_ptr);

/// By operation, in the A32 numbering; the gaps are unallocated.
template <ParallelEmitter Add16, ParallelEmitter AddSubX, ParallelEmitter SubAddX, ParallelEmitter Sub16,
          ParallelEmitter Add8, ParallelEmitter Sub8>
constexpr std::array<ParallelEmitter, 8> parallel_family{Add16, AddSubX, SubAddX, Sub16, Add8, nullptr, nullptr, Sub8};

constexpr auto parallel_q = parallel_family<gen_helper_qadd16, gen_helper_qaddsubx, gen_helper_qsubaddx,
                                            gen_helper_qsub16, gen_helper_qadd8, gen_helper_qsub8>;
constexpr auto parallel_uq = parallel_family<gen_helper_uqadd16, gen_helper_uqaddsubx, gen_helper_uqsubaddx,
                                             gen_helper_uqsub16, gen_helper_uqadd8, gen_helper_uqsub8>;
constexpr auto parallel_sh = parallel_family<gen_helper_shadd16, gen_helper_shaddsubx, gen_helper_shsubaddx,
                                             gen_helper_shsub16, gen_helper_shadd8, gen_helper_shsub8>;
constexpr auto parallel_uh = parallel_family<gen_helper_uhadd16, gen_helper_uhaddsubx, gen_helper_uhsubaddx,
                                             gen_helper_uhsub16, gen_helper_uhadd8, gen_helper_uhsub8>;
constexpr std::array<ParallelGeEmitter, 8> parallel_s{gen_helper_sadd16, gen_helper_saddsubx, gen_helper_ssubaddx,
                                                      gen_helper_ssub16, gen_helper_sadd8,    nullptr,
                                                      nullptr,           gen_helper_ssub8};
constexpr std::array<ParallelGeEmitter, 8> parallel_u{gen_helper_uadd16, gen_helper_uaddsubx, gen_helper_usubaddx,
                                                      gen_helper_usub16, gen_helper_uadd8,    nullptr,
                                                      nullptr,           gen_helper_usub8};

/// `kind` is the A32 prefix field: 1 signed, 2 saturating, 3 halving, and 5 to 7 the same unsigned.
bool trans_parallel(DisasContext* s, const Parallel& a) {
    if (bad_regs(s, {a.rd, a.rn, a.rm}) || a.op < 0) {
        return false;
    }
    const TCGv_i32 result = tcg_temp_new_i32();
    if (a.kind == 1 || a.kind == 5) {
        const ParallelGeEmitter emit = (a.kind == 1 ? parallel_s : parallel_u)[a.op];
        const TCGv_ptr ge = tcg_temp_new_ptr();
        tcg_gen_addi_ptr(ge, cpu_env, offsetof(ARMCPUState, GE));
        emit(result, cpu_R[a.rn], cpu_R[a.rm], ge);
    } else {
        const std::array<ParallelEmitter, 8>* families[] = {nullptr, nullptr, &parallel_q,  &parallel_sh,
                                                            nullptr, nullptr, &parallel_uq, &parallel_uh};
        (*families[a.kind])[a.op](result, cpu_R[a.rn], cpu_R[a.rm]);
    }
    tcg_gen_mov_i32(cpu_R[a.rd], result);
    return true;
}

/// PKHBT takes the bottom of rn and the top of rm shifted left; PKHTB the top of rn and the bottom of rm shifted
/// right arithmetically, where a shift of 0 means 32.
bool trans_PKH(DisasContext* s, const Pack& a) {
    if (bad_regs(s, {a.rd, a.rn, a.rm})) {
        return false;
    }
    const TCGv_i32 shifted = tcg_temp_new_i32();
    if (a.top) {
        tcg_gen_sari_i32(shifted, cpu_R[a.rm], a.imm ? a.imm : 31);
        tcg_gen_deposit_i32(cpu_R[a.rd], cpu_R[a.rn], shifted, 0, 16);
    } else {
        tcg_gen_shli_i32(shifted, cpu_R[a.rm], a.imm);
        tcg_gen_deposit_i32(cpu_R[a.rd], shifted, cpu_R[a.rn], 0, 16);
    }
    return true;
}

bool trans_SAT(DisasContext* s, const Saturate& a) {
    if (bad_regs(s, {a.rd, a.rn})) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    if (a.top) {
        tcg_gen_sari_i32(value, cpu_R[a.rn], a.imm ? a.imm : 31);
    } else {
        tcg_gen_shli_i32(value, cpu_R[a.rn], a.imm);
    }
    // The helpers take the field as it is: the signed form saturates to satimm + 1 bits.
    (a.is_unsigned ? gen_helper_usat : gen_helper_ssat)(cpu_R[a.rd], cpu_env, value, tcg_constant_i32(a.satimm));
    return true;
}

bool trans_SAT16(DisasContext* s, const Saturate16& a) {
    if (bad_regs(s, {a.rd, a.rn})) {
        return false;
    }
    (a.is_unsigned ? gen_helper_usat16 : gen_helper_ssat16)(cpu_R[a.rd], cpu_env, cpu_R[a.rn],
                                                            tcg_constant_i32(a.satimm));
    return true;
}

bool trans_t32_SAT16(DisasContext* s, const Saturate& a) {
    // The word is SSAT16 or USAT16 and nothing else, which a core without the DSP instructions does not have.
    if (!dc_has(s, ARM_FEATURE_THUMB_DSP)) {
        gen_undefined_insn(s);
        return true;
    }
    if (a.satimm & 0x10) {
        gen_undefined_insn(s);
        return true;
    }
    Saturate16 half{};
    half.is_unsigned = a.is_unsigned;
    half.satimm = a.satimm;
    half.rd = a.rd;
    half.rn = a.rn;
    return dc_has(s, ARM_FEATURE_THUMB2) && trans_SAT16(s, half);
}

/// SEL reads the PC as the architectural PC, and a write of it is a branch.
bool trans_SEL(DisasContext* s, const Select& a) {
    const TCGv_i32 ge = tcg_temp_new_i32(), result = tcg_temp_new_i32();
    tcg_gen_ld_i32(ge, cpu_env, offsetof(ARMCPUState, GE));
    gen_helper_sel_flags(result, ge, load_reg(s, a.rn), load_reg(s, a.rm));
    store_reg(s, a.rd, result);
    return true;
}

/// SXTB16 and UXTB16, and with rn other than r15 their forms that add halfword by halfword.
bool trans_XTB16(DisasContext* s, const Extend16& a) {
    if (bad_regs(s, {a.rd, a.rm})) {
        return false;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_rotri_i32(value, cpu_R[a.rm], a.rot * 8);
    (a.is_unsigned ? gen_helper_uxtb16 : gen_helper_sxtb16)(value, value);
    if (a.rn != 15) {
        // Halfword by halfword, without the carry from one into the other.
        const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
        tcg_gen_add_i32(low, cpu_R[a.rn], value);
        tcg_gen_andi_i32(low, low, 0xffff);
        tcg_gen_andi_i32(high, cpu_R[a.rn], 0xffff0000);
        tcg_gen_andi_i32(value, value, 0xffff0000);
        tcg_gen_add_i32(value, value, high);
        tcg_gen_or_i32(value, value, low);
    }
    tcg_gen_mov_i32(cpu_R[a.rd], value);
    return true;
}

/// USAD8 and USADA8 read the PC as the architectural PC (but as an addend, which it names no longer), and a write
/// of it is a branch.
bool trans_USADA8(DisasContext* s, const SumDifferences& a) {
    const TCGv_i32 sum = tcg_temp_new_i32();
    gen_helper_usad8(sum, load_reg(s, a.rn), load_reg(s, a.rm));
    if (a.ra != 15) {
        tcg_gen_add_i32(sum, sum, cpu_R[a.ra]);
    }
    store_reg(s, a.rd, sum);
    return true;
}

/// The two products of the halfwords of rn and rm, the halves of rm swapped first with `exchange`.
void gen_dual_products(DisasContext* s, TCGv_i32 low, TCGv_i32 high, int rn, int rm, bool exchange) {
    tcg_gen_mul_i32(low, load_half(s, rn, false), load_half(s, rm, exchange));
    tcg_gen_mul_i32(high, load_half(s, rn, true), load_half(s, rm, !exchange));
}

/// SMLAD, SMLSD and, with an ra of 15, which names no addend, SMUAD and SMUSD. Q is set when the whole sum overflows,
/// which it may do where the sum of the products alone does not. The PC reads as the architectural PC, and a write of
/// it is a branch.
bool trans_dual_multiply(DisasContext* s, const DualMultiply& a) {
    const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
    gen_dual_products(s, low, high, a.rn, a.rm, a.exchange);
    if (a.sub) {
        // The difference of two products of halfwords cannot overflow.
        tcg_gen_sub_i32(low, low, high);
        if (a.ra != 15) {
            gen_helper_add_setq(low, cpu_env, low, load_reg(s, a.ra));
        }
    } else if (a.ra == 15) {
        // The sum of the products overflows only for -32768 squared twice.
        gen_helper_add_setq(low, cpu_env, low, high);
    } else {
        const TCGv_i64 sum = tcg_temp_new_i64(), other = tcg_temp_new_i64();
        tcg_gen_ext_i32_i64(sum, low);
        tcg_gen_ext_i32_i64(other, high);
        tcg_gen_add_i64(sum, sum, other);
        tcg_gen_ext_i32_i64(other, load_reg(s, a.ra));
        tcg_gen_add_i64(sum, sum, other);
        tcg_gen_extr_i64_i32(low, high, sum);
        // The sum fits in 32 bits when its high word is the sign of its low word.
        const TCGv_i32 sign = tcg_temp_new_i32(), q = tcg_temp_new_i32();
        tcg_gen_sari_i32(sign, low, 31);
        tcg_gen_ld_i32(q, cpu_env, offsetof(ARMCPUState, QF));
        tcg_gen_movcond_i32(TCG_COND_NE, q, high, sign, tcg_constant_i32(1), q);
        tcg_gen_st_i32(q, cpu_env, offsetof(ARMCPUState, QF));
    }
    store_reg(s, a.rd, low);
    return true;
}

/// SMLALD and SMLSLD. The low word is written first, so with ra = rd the register ends with the high word of the sum;
/// the PC reads as the architectural PC, and a write of it is a branch, as in the other long multiplies.
bool trans_dual_multiply_long(DisasContext* s, const DualMultiplyLong& a) {
    const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
    gen_dual_products(s, low, high, a.rn, a.rm, a.exchange);
    const TCGv_i64 total = tcg_temp_new_i64(), other = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(total, low);
    tcg_gen_ext_i32_i64(other, high);
    (a.sub ? tcg_gen_sub_i64 : tcg_gen_add_i64)(total, total, other);
    tcg_gen_concat_i32_i64(other, load_reg(s, a.ra), load_reg(s, a.rd));
    tcg_gen_add_i64(total, total, other);
    tcg_gen_extr_i64_i32(low, high, total);
    store_reg(s, a.ra, low);
    store_reg(s, a.rd, high);
    return true;
}

/// SMMLA, SMMUL and SMMLS: the top word of ra * 2^32 plus or minus rn * rm, with `round` adding 2^31 first. An ra
/// of 15 names no addend, for SMMLS too, which is then SMMUL; rn and rm read the PC as the architectural PC, and a
/// write of it is a branch.
bool trans_SMMLA(DisasContext* s, const MostSignificant& a, bool subtract) {
    const TCGv_i64 product = tcg_temp_new_i64(), other = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(product, load_reg(s, a.rn));
    tcg_gen_ext_i32_i64(other, load_reg(s, a.rm));
    tcg_gen_mul_i64(product, product, other);
    if (a.ra != 15) {
        tcg_gen_extu_i32_i64(other, cpu_R[a.ra]);
        tcg_gen_shli_i64(other, other, 32);
        (subtract ? tcg_gen_sub_i64 : tcg_gen_add_i64)(product, other, product);
    }
    if (a.round) {
        tcg_gen_addi_i64(product, product, int64_t{1} << 31);
    }
    const TCGv_i32 result = tcg_temp_new_i32();
    tcg_gen_extrh_i64_i32(result, product);
    store_reg(s, a.rd, result);
    return true;
}

}  // namespace

#include "arm/translate/a32/media.decode.inc"

}  // namespace zova
