// The coprocessor 0 and 1 space of XScale cores: the iwMMXt unit where the core has one, else the 40-bit DSP
// accumulator and its multiply-accumulates. The accumulator acc0 is the register wR0 of the iwMMXt unit, as on
// the cores that have both.

#include "arm/cpu/cpu.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {
namespace {

constexpr uint32_t ACC0_OFFSET = offsetof(ARMCPUState, iwmmxt.regs[0]);

/// A signed halfword of a register's value as a 64-bit value.
TCGv_i64 signed_half(TCGv_i32 value, bool top) {
    const TCGv_i64 wide = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(wide, value);
    tcg_gen_sextract_i64(wide, wide, top ? 16 : 0, 16);
    return wide;
}

/// MIA, MIAPH and MIABB to MIATT: products added to accumulator 0.
bool gen_multiply_accumulate(DisasContext* s, uint32_t insn) {
    const int rm = extract32(insn, 0, 4), rs = extract32(insn, 12, 4), op = extract32(insn, 16, 4);
    if (extract32(insn, 5, 3) != 0 || rm == 15 || rs == 15) {
        return false;
    }
    const TCGv_i32 a = load_reg(s, rs), b = load_reg(s, rm);
    const TCGv_i64 acc = tcg_temp_new_i64(), product = tcg_temp_new_i64();
    switch (op) {
    case 0: {
        const TCGv_i64 wide = tcg_temp_new_i64();
        tcg_gen_ext_i32_i64(product, a);
        tcg_gen_ext_i32_i64(wide, b);
        tcg_gen_mul_i64(product, product, wide);
        break;
    }
    case 8: {
        const TCGv_i64 high = tcg_temp_new_i64();
        tcg_gen_mul_i64(product, signed_half(a, false), signed_half(b, false));
        tcg_gen_mul_i64(high, signed_half(a, true), signed_half(b, true));
        tcg_gen_add_i64(product, product, high);
        break;
    }
    case 12:
    case 13:
    case 14:
    case 15: tcg_gen_mul_i64(product, signed_half(a, op & 1), signed_half(b, op & 2)); break;
    default: return false;
    }
    tcg_gen_ld_i64(acc, cpu_env, ACC0_OFFSET);
    tcg_gen_add_i64(acc, acc, product);
    tcg_gen_st_i64(acc, cpu_env, ACC0_OFFSET);
    return true;
}

/// MAR and MRA, between accumulator 0 and two general registers. The accumulator has 40 bits; moving it to the PC
/// is unpredictable, and refused.
bool gen_accumulator_access(uint32_t insn) {
    const int rdlo = extract32(insn, 12, 4), rdhi = extract32(insn, 16, 4);
    if (extract32(insn, 0, 3) != 0 || rdlo == 15 || rdhi == 15) {
        return false;
    }
    const TCGv_i64 acc = tcg_temp_new_i64();
    if (insn & (1 << 20)) {
        if (rdlo == rdhi) {
            return false;
        }
        tcg_gen_ld_i64(acc, cpu_env, ACC0_OFFSET);
        tcg_gen_extr_i64_i32(cpu_R[rdlo], cpu_R[rdhi], acc);
        tcg_gen_andi_i32(cpu_R[rdhi], cpu_R[rdhi], 0xff);
    } else {
        tcg_gen_concat_i32_i64(acc, cpu_R[rdlo], cpu_R[rdhi]);
        tcg_gen_st_i64(acc, cpu_env, ACC0_OFFSET);
    }
    return true;
}

}  // namespace

bool disas_xscale_insn(DisasContext* s, uint32_t insn) {
    const int cp = extract32(insn, 8, 4);
    bool handled = false;
    if (s->c15_cpar & (1 << cp)) {
        if (dc_has(s, ARM_FEATURE_IWMMXT)) {
            handled = disas_iwmmxt_insn(s, insn);
        } else if ((insn & 0x0ff00f10) == 0x0e200010) {
            handled = gen_multiply_accumulate(s, insn);
        } else if ((insn & 0x0fe00ff8) == 0x0c400000) {
            handled = gen_accumulator_access(insn);
        }
    }
    if (!handled) {
        gen_undefined_insn(s);
    }
    return true;
}

}  // namespace zova
