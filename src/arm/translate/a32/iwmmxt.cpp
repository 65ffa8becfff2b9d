// The iwMMXt media unit of XScale cores, in the space of coprocessors 0 and 1: sixteen 64-bit data registers wR0 to
// wR15 and the control registers, their loads, stores and transfers, and the lane arithmetic, which run-time helpers
// do. Each instruction loads its operands into scratch temporaries, and nothing is carried from one to the next.
//
// Every refusal comes before the first write of an instruction, so that the undefined-instruction exception sees the
// state of before it.

#include "arm/helpers/iwmmxt.h"
#include "arm/cpu/cpu.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {
namespace {

constexpr uint32_t wreg_offset(int reg) { return offsetof(ARMCPUState, iwmmxt.regs) + reg * sizeof(uint64_t); }
constexpr uint32_t wcreg_offset(int reg) { return offsetof(ARMCPUState, iwmmxt.cregs) + reg * sizeof(uint32_t); }

/// wCon: a control register has changed (CUP), a data register has changed (MUP).
constexpr uint32_t WCON_CUP = 1;
constexpr uint32_t WCON_MUP = 2;

using IwmmxtBinary = void (*)(TCGv_i64, TCGv_ptr, TCGv_i64, TCGv_i64);
using IwmmxtUnary = void (*)(TCGv_i64, TCGv_ptr, TCGv_i64);
using IwmmxtCount = void (*)(TCGv_i64, TCGv_ptr, TCGv_i64, TCGv_i32);
using IwmmxtPlain = void (*)(TCGv_i64, TCGv_i64, TCGv_i64);

/// The scratch values of one instruction: the operand and result, the second operand, and transfers.
struct IwmmxtScratch {
    TCGv_i64 cpu_M0 = tcg_temp_new_i64();
    TCGv_i64 cpu_V1 = tcg_temp_new_i64();
    TCGv_i64 cpu_V0 = tcg_temp_new_i64();
};

TCGv_i32 iwmmxt_load_creg(int reg) {
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_ld_i32(value, cpu_env, wcreg_offset(reg));
    return value;
}

void iwmmxt_store_creg(int reg, TCGv_i32 value) { tcg_gen_st_i32(value, cpu_env, wcreg_offset(reg)); }

void iwmmxt_load_reg(TCGv_i64 dest, int reg) { tcg_gen_ld_i64(dest, cpu_env, wreg_offset(reg)); }

void iwmmxt_store_reg(TCGv_i64 value, int reg) { tcg_gen_st_i64(value, cpu_env, wreg_offset(reg)); }

void gen_op_iwmmxt_movq_M0_wRn(const IwmmxtScratch& t, int reg) { iwmmxt_load_reg(t.cpu_M0, reg); }

void gen_op_iwmmxt_movq_wRn_M0(const IwmmxtScratch& t, int reg) { iwmmxt_store_reg(t.cpu_M0, reg); }

void gen_op_iwmmxt_andq_M0_wRn(const IwmmxtScratch& t, int reg) {
    iwmmxt_load_reg(t.cpu_V1, reg);
    tcg_gen_and_i64(t.cpu_M0, t.cpu_M0, t.cpu_V1);
}

void gen_iwmmxt_set_wcon(uint32_t bits) {
    const TCGv_i32 wcon = iwmmxt_load_creg(ARM_IWMMXT_WCON);
    tcg_gen_ori_i32(wcon, wcon, bits);
    iwmmxt_store_creg(ARM_IWMMXT_WCON, wcon);
}

void gen_op_iwmmxt_set_mup() { gen_iwmmxt_set_wcon(WCON_MUP); }

void gen_op_iwmmxt_set_cup() { gen_iwmmxt_set_wcon(WCON_CUP); }

/// wCASF from the N and Z flags of the 64-bit result.
void gen_op_iwmmxt_setpsr_nz(const IwmmxtScratch& t) {
    const TCGv_i32 flags = tcg_temp_new_i32();
    gen_helper_iwmmxt_setpsr_nz(flags, t.cpu_M0);
    iwmmxt_store_creg(ARM_IWMMXT_WCASF, flags);
}

/// cpu_M0 = helper(env, cpu_M0, wRn), as the compares, minimums, maximums, sums and differences have it.
void gen_op_iwmmxt_env_M0_wRn(const IwmmxtScratch& t, IwmmxtBinary helper, int reg) {
    iwmmxt_load_reg(t.cpu_V1, reg);
    helper(t.cpu_M0, cpu_env, t.cpu_M0, t.cpu_V1);
}

void gen_op_iwmmxt_plain_M0_wRn(const IwmmxtScratch& t, IwmmxtPlain helper, int reg) {
    iwmmxt_load_reg(t.cpu_V1, reg);
    helper(t.cpu_M0, t.cpu_M0, t.cpu_V1);
}

/// The shift count of a shift instruction, masked: from wCGR0 to wCGR3 when bit 8 is set, else from the low word of
/// a data register. False, with nothing emitted, when bit 8 names another control register.
bool gen_iwmmxt_shift(const IwmmxtScratch& t, uint32_t insn, uint32_t mask, TCGv_i32 dest) {
    const unsigned rd = extract32(insn, 0, 4);
    if (insn & (1 << 8)) {
        if (rd < ARM_IWMMXT_WCGR0 || rd > ARM_IWMMXT_WCGR0 + 3) {
            return false;
        }
        tcg_gen_ld_i32(dest, cpu_env, wcreg_offset(rd));
    } else {
        iwmmxt_load_reg(t.cpu_V0, rd);
        tcg_gen_extrl_i64_i32(dest, t.cpu_V0);
    }
    tcg_gen_andi_i32(dest, dest, mask);
    return true;
}

/// WLDR and WSTR of data and control registers. The base is written back after the access, so that an access that
/// faults can be restarted.
bool gen_iwmmxt_load_store(DisasContext* s, const IwmmxtScratch& t, uint32_t insn) {
    const int rd = extract32(insn, 12, 4), rn = extract32(insn, 16, 4);
    const bool pre = insn & (1 << 24), up = insn & (1 << 23), writeback = insn & (1 << 21);
    const bool load = insn & (1 << 20);
    if (!pre && !writeback && !up) {
        return false;
    }
    const uint32_t offset = extract32(insn, 0, 8) << ((insn >> 7) & 2);
    const TCGv_i32 base = tcg_temp_new_i32(), address = tcg_temp_new_i32();
    load_reg_var(s, base, rn);
    if (up) {
        tcg_gen_addi_i32(base, base, offset);
    } else {
        tcg_gen_subi_i32(base, base, offset);
    }
    if (pre) {
        tcg_gen_mov_i32(address, base);
    } else {
        load_reg_var(s, address, rn);
    }
    const int mem_index = get_mem_index(s);
    if (insn >> 28 == 0xf) {
        // wCx, a word.
        const TCGv_i32 value = tcg_temp_new_i32();
        if (load) {
            gen_load(s, value, address, MO_UL, mem_index);
            iwmmxt_store_creg(rd, value);
        } else {
            tcg_gen_ld_i32(value, cpu_env, wcreg_offset(rd));
            gen_store(s, value, address, MO_UL, mem_index);
        }
    } else {
        const bool wide = insn & (1 << 8), bit22 = insn & (1 << 22);
        const MemOp size = wide ? (bit22 ? MO_64 : MO_32) : (bit22 ? MO_16 : MO_8);
        const MemOp op = finalize_memop(s, size);
        if (load) {
            tcg_gen_zova_ld_i64(t.cpu_M0, gen_guest_address(address), mem_index, op);
            gen_op_iwmmxt_movq_wRn_M0(t, rd);
        } else {
            gen_op_iwmmxt_movq_M0_wRn(t, rd);
            tcg_gen_zova_st_i64(t.cpu_M0, gen_guest_address(address), mem_index, op);
        }
    }
    if (writeback) {
        store_reg(s, rn, base);
    }
    return true;
}

/// TMRRC and TMCRR: a data register to and from two general registers.
bool gen_iwmmxt_transfer64(DisasContext* s, const IwmmxtScratch& t, uint32_t insn) {
    const int wrm = extract32(insn, 0, 4), rdlo = extract32(insn, 12, 4), rdhi = extract32(insn, 16, 4);
    if (insn & (1 << 20)) {
        // TMRRC writes the registers directly, which would leave a PC in the block's globals behind its back.
        if (rdlo == 15 || rdhi == 15) {
            return false;
        }
        iwmmxt_load_reg(t.cpu_V0, wrm);
        // With rdlo = rdhi the register ends with the high half.
        tcg_gen_extrl_i64_i32(cpu_R[rdlo], t.cpu_V0);
        tcg_gen_extrh_i64_i32(cpu_R[rdhi], t.cpu_V0);
    } else {
        tcg_gen_concat_i32_i64(t.cpu_V0, load_reg(s, rdlo), load_reg(s, rdhi));
        iwmmxt_store_reg(t.cpu_V0, wrm);
        gen_op_iwmmxt_set_mup();
    }
    return true;
}

/// TMCR: a general register to a control register.
bool gen_tmcr(DisasContext* s, uint32_t insn) {
    const int n = extract32(insn, 16, 4), rd = extract32(insn, 12, 4);
    if (extract32(insn, 0, 4) != 0) {
        return false;
    }
    switch (n) {
    case ARM_IWMMXT_WCID:
    case ARM_IWMMXT_WCASF: break;
    case ARM_IWMMXT_WCON:
    case ARM_IWMMXT_WCSSF: {
        // Bits written as ones are cleared; wCon first records the write in its own CUP bit.
        if (n == ARM_IWMMXT_WCON) {
            gen_op_iwmmxt_set_cup();
        }
        const TCGv_i32 value = iwmmxt_load_creg(n), clear = load_reg(s, rd);
        tcg_gen_andc_i32(value, value, clear);
        iwmmxt_store_creg(n, value);
        break;
    }
    case ARM_IWMMXT_WCGR0:
    case ARM_IWMMXT_WCGR0 + 1:
    case ARM_IWMMXT_WCGR0 + 2:
    case ARM_IWMMXT_WCGR0 + 3:
        gen_op_iwmmxt_set_cup();
        iwmmxt_store_creg(n, load_reg(s, rd));
        break;
    default: return false;
    }
    return true;
}

/// TANDC, TORC and TEXTRC: the N, Z, C and V flags from a nibble of wCASF, or from all its nibbles combined.
bool gen_iwmmxt_flags_to_cpsr(uint32_t insn, int size, int op) {
    const TCGv_i32 flags = iwmmxt_load_creg(ARM_IWMMXT_WCASF);
    if (op == 0x17) {
        // TEXTRC: one lane's flags.
        if (extract32(insn, 12, 8) != 0x3f || (insn & (1 << 3)) || size == 3) {
            return false;
        }
        int shift;
        switch (size) {
        case 0: shift = extract32(insn, 0, 3) * 4; break;
        case 1: shift = extract32(insn, 0, 2) * 8 + 4; break;
        default: shift = insn & 1 ? 28 : 12; break;
        }
        tcg_gen_shri_i32(flags, flags, shift);
        tcg_gen_shli_i32(flags, flags, 28);
    } else {
        if (extract32(insn, 12, 8) != 0x3f || extract32(insn, 0, 4) != 0 || size == 3) {
            return false;
        }
        // Fold the lanes' nibbles into the top one.
        const TCGv_i32 shifted = tcg_temp_new_i32();
        tcg_gen_mov_i32(shifted, flags);
        const int steps = size == 0 ? 7 : size == 1 ? 3 : 1, distance = 4 << size;
        for (int i = 0; i < steps; i++) {
            tcg_gen_shli_i32(shifted, shifted, distance);
            if (op == 0x13) {
                tcg_gen_and_i32(flags, flags, shifted);
            } else {
                tcg_gen_or_i32(flags, flags, shifted);
            }
        }
    }
    gen_set_nzcv(flags);
    return true;
}

/// TEXTRM: a lane of a data register to a general register.
bool gen_textrm(DisasContext* s, const IwmmxtScratch& t, uint32_t insn, int size) {
    const int rd = extract32(insn, 12, 4), wrn = extract32(insn, 16, 4);
    if (rd == 15 || size == 3) {
        return false;
    }
    const bool sign = insn & (1 << 3);
    const int lane = extract32(insn, 0, 3 - size), bits = 8 << size;
    gen_op_iwmmxt_movq_M0_wRn(t, wrn);
    if (sign) {
        tcg_gen_sextract_i64(t.cpu_M0, t.cpu_M0, lane * bits, bits);
    } else {
        tcg_gen_extract_i64(t.cpu_M0, t.cpu_M0, lane * bits, bits);
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(value, t.cpu_M0);
    store_reg(s, rd, value);
    return true;
}

/// TMIA, TMIAPH and TMIAxy: products of two general registers added to a data register.
bool gen_tmia(DisasContext* s, const IwmmxtScratch& t, uint32_t insn) {
    const int rm = extract32(insn, 0, 4), rs = extract32(insn, 12, 4), acc = extract32(insn, 5, 4);
    const int op = extract32(insn, 16, 4);
    if (rs == 15 || rm == 15 || (op != 0 && op != 8 && op < 12)) {
        return false;
    }
    const TCGv_i32 a = load_reg(s, rs), b = load_reg(s, rm);
    gen_op_iwmmxt_movq_M0_wRn(t, acc);
    switch (op) {
    case 0: gen_helper_iwmmxt_muladdsl(t.cpu_M0, t.cpu_M0, a, b); break;
    case 8: gen_helper_iwmmxt_muladdsw(t.cpu_M0, t.cpu_M0, a, b); break;
    default:
        if (op & 1) {
            tcg_gen_shri_i32(a, a, 16);
        }
        if (op & 2) {
            tcg_gen_shri_i32(b, b, 16);
        }
        gen_helper_iwmmxt_muladdswl(t.cpu_M0, t.cpu_M0, a, b);
        break;
    }
    gen_op_iwmmxt_movq_wRn_M0(t, acc);
    gen_op_iwmmxt_set_mup();
    return true;
}

// The helpers of each group, by element size or by the bits that choose them.

constexpr IwmmxtBinary CMPEQ[] = {gen_helper_iwmmxt_cmpeqb, gen_helper_iwmmxt_cmpeqw, gen_helper_iwmmxt_cmpeql};
constexpr IwmmxtBinary CMPGT[2][3] = {
    {gen_helper_iwmmxt_cmpgtub, gen_helper_iwmmxt_cmpgtuw, gen_helper_iwmmxt_cmpgtul},
    {gen_helper_iwmmxt_cmpgtsb, gen_helper_iwmmxt_cmpgtsw, gen_helper_iwmmxt_cmpgtsl}};
constexpr IwmmxtBinary MIN[2][3] = {{gen_helper_iwmmxt_minub, gen_helper_iwmmxt_minuw, gen_helper_iwmmxt_minul},
                                    {gen_helper_iwmmxt_minsb, gen_helper_iwmmxt_minsw, gen_helper_iwmmxt_minsl}};
constexpr IwmmxtBinary MAX[2][3] = {{gen_helper_iwmmxt_maxub, gen_helper_iwmmxt_maxuw, gen_helper_iwmmxt_maxul},
                                    {gen_helper_iwmmxt_maxsb, gen_helper_iwmmxt_maxsw, gen_helper_iwmmxt_maxsl}};
// Sizes 1 to 3.
constexpr IwmmxtBinary PACK[2][3] = {{gen_helper_iwmmxt_packuw, gen_helper_iwmmxt_packul, gen_helper_iwmmxt_packuq},
                                     {gen_helper_iwmmxt_packsw, gen_helper_iwmmxt_packsl, gen_helper_iwmmxt_packsq}};
constexpr IwmmxtUnary UNPACK_HIGH[2][3] = {
    {gen_helper_iwmmxt_unpackhub, gen_helper_iwmmxt_unpackhuw, gen_helper_iwmmxt_unpackhul},
    {gen_helper_iwmmxt_unpackhsb, gen_helper_iwmmxt_unpackhsw, gen_helper_iwmmxt_unpackhsl}};
constexpr IwmmxtUnary UNPACK_LOW[2][3] = {
    {gen_helper_iwmmxt_unpacklub, gen_helper_iwmmxt_unpackluw, gen_helper_iwmmxt_unpacklul},
    {gen_helper_iwmmxt_unpacklsb, gen_helper_iwmmxt_unpacklsw, gen_helper_iwmmxt_unpacklsl}};
constexpr IwmmxtBinary INTERLEAVE_HIGH[] = {gen_helper_iwmmxt_unpackhb, gen_helper_iwmmxt_unpackhw,
                                            gen_helper_iwmmxt_unpackhl};
constexpr IwmmxtBinary INTERLEAVE_LOW[] = {gen_helper_iwmmxt_unpacklb, gen_helper_iwmmxt_unpacklw,
                                           gen_helper_iwmmxt_unpackll};
// Sizes 1 to 3, by bits 21:20: WSRA, WSLL, WSRL, WROR.
constexpr IwmmxtCount SHIFT[4][3] = {{gen_helper_iwmmxt_sraw, gen_helper_iwmmxt_sral, gen_helper_iwmmxt_sraq},
                                     {gen_helper_iwmmxt_sllw, gen_helper_iwmmxt_slll, gen_helper_iwmmxt_sllq},
                                     {gen_helper_iwmmxt_srlw, gen_helper_iwmmxt_srll, gen_helper_iwmmxt_srlq},
                                     {gen_helper_iwmmxt_rorw, gen_helper_iwmmxt_rorl, gen_helper_iwmmxt_rorq}};
// By bits 23:20; the empty ones are unallocated.
constexpr IwmmxtBinary ADD[16] = {gen_helper_iwmmxt_addnb, gen_helper_iwmmxt_addub, nullptr, gen_helper_iwmmxt_addsb,
                                  gen_helper_iwmmxt_addnw, gen_helper_iwmmxt_adduw, nullptr, gen_helper_iwmmxt_addsw,
                                  gen_helper_iwmmxt_addnl, gen_helper_iwmmxt_addul, nullptr, gen_helper_iwmmxt_addsl};
constexpr IwmmxtBinary SUB[16] = {gen_helper_iwmmxt_subnb, gen_helper_iwmmxt_subub, nullptr, gen_helper_iwmmxt_subsb,
                                  gen_helper_iwmmxt_subnw, gen_helper_iwmmxt_subuw, nullptr, gen_helper_iwmmxt_subsw,
                                  gen_helper_iwmmxt_subnl, gen_helper_iwmmxt_subul, nullptr, gen_helper_iwmmxt_subsl};
constexpr IwmmxtBinary AVERAGE[2][2] = {{gen_helper_iwmmxt_avgb0, gen_helper_iwmmxt_avgb1},
                                        {gen_helper_iwmmxt_avgw0, gen_helper_iwmmxt_avgw1}};

/// What an instruction updates after its result: wCon's MUP bit, also its CUP bit (the groups whose helpers set
/// wCASF), and wCASF from the whole result.
enum class IwmmxtEffect { MUP, MUP_CUP, NZ_MUP_CUP };

/// The coprocessor data-processing and register-transfer words, by the key of bits 23:20 and 11:4.
bool gen_iwmmxt_data(DisasContext* s, const IwmmxtScratch& t, uint32_t insn) {
    const int wrd = extract32(insn, 12, 4), wrn = extract32(insn, 16, 4), wrm = extract32(insn, 0, 4);
    const int size = extract32(insn, 22, 2);
    const bool bit21 = insn & (1 << 21), bit20 = insn & (1 << 20), bit22 = insn & (1 << 22);
    const int high = extract32(insn, 20, 4), low = extract32(insn, 4, 8);

    // The multiply-accumulates of general registers take every odd value of bits 11:4.
    if (high == 2 && (low & 1)) {
        return gen_tmia(s, t, insn);
    }

    IwmmxtEffect effect = IwmmxtEffect::MUP_CUP;
    switch (low) {
    case 0x00:
        if (high <= 3) {
            // WOR, WXOR, WAND and WANDN.
            gen_op_iwmmxt_movq_M0_wRn(t, wrm);
            if (high == 2) {
                gen_op_iwmmxt_andq_M0_wRn(t, wrn);
            } else {
                iwmmxt_load_reg(t.cpu_V1, wrn);
                switch (high) {
                case 0: tcg_gen_or_i64(t.cpu_M0, t.cpu_M0, t.cpu_V1); break;
                case 1: tcg_gen_xor_i64(t.cpu_M0, t.cpu_M0, t.cpu_V1); break;
                default: tcg_gen_andc_i64(t.cpu_M0, t.cpu_V1, t.cpu_M0); break;
                }
            }
            effect = IwmmxtEffect::NZ_MUP_CUP;
        } else if ((high & 0xa) == 0x8) {
            // WAVG2: halfwords with bit 22, rounded with bit 20.
            gen_op_iwmmxt_movq_M0_wRn(t, wrn);
            gen_op_iwmmxt_env_M0_wRn(t, AVERAGE[bit22][bit20], wrm);
        } else {
            return false;
        }
        break;
    case 0x02: {
        // WALIGNI by bits 22:20, WALIGNR by a general control register.
        if (high >= 0xc) {
            return false;
        }
        TCGv_i32 offset;
        if (high < 8) {
            offset = tcg_constant_i32(extract32(insn, 20, 3));
        } else {
            offset = iwmmxt_load_creg(ARM_IWMMXT_WCGR0 + extract32(insn, 20, 2));
            tcg_gen_andi_i32(offset, offset, 7);
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        iwmmxt_load_reg(t.cpu_V1, wrm);
        gen_helper_iwmmxt_align(t.cpu_M0, t.cpu_M0, t.cpu_V1, offset);
        effect = IwmmxtEffect::MUP;
        break;
    }
    case 0x04:
    case 0x14: {
        // WSRA, WSLL, WSRL and WROR, by an amount in a data register or, with bit 8, in wCGR0 to wCGR3.
        if (size == 0) {
            return false;
        }
        const int op = extract32(insn, 20, 2);
        const uint32_t mask = op == 3 ? (16u << (size - 1)) - 1 : 0xff;
        const TCGv_i32 count = tcg_temp_new_i32();
        if (!gen_iwmmxt_shift(t, insn, mask, count)) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        SHIFT[op][size - 1](t.cpu_M0, cpu_env, t.cpu_M0, count);
        break;
    }
    case 0x06:
        // WCMPEQ and WCMPGT.
        if (size == 3 || (!bit20 && bit21)) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        gen_op_iwmmxt_env_M0_wRn(t, bit20 ? CMPGT[bit21][size] : CMPEQ[size], wrm);
        break;
    case 0x08:
        // WPACK.
        if (!bit20 || size == 0) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        gen_op_iwmmxt_env_M0_wRn(t, PACK[bit21][size - 1], wrm);
        break;
    case 0x0c:
    case 0x0e: {
        // WUNPCKEH and WUNPCKEL widen wRn; WUNPCKIH and WUNPCKIL interleave wRn and wRm.
        const bool high_half = low == 0x0c;
        if (size == 3 || (bit20 && bit21)) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        if (!bit20) {
            (high_half ? UNPACK_HIGH : UNPACK_LOW)[bit21][size](t.cpu_M0, cpu_env, t.cpu_M0);
        } else {
            gen_op_iwmmxt_env_M0_wRn(t, (high_half ? INTERLEAVE_HIGH : INTERLEAVE_LOW)[size], wrm);
        }
        break;
    }
    case 0x10:
        // WMADD takes its operands the other way round.
        gen_op_iwmmxt_movq_M0_wRn(t, high >= 8 ? wrm : wrn);
        if (high <= 3) {
            // WMUL: the low or, with bit 20, the high halves of the products.
            constexpr IwmmxtPlain MUL[2][2] = {{gen_helper_iwmmxt_mululw, gen_helper_iwmmxt_muluhw},
                                               {gen_helper_iwmmxt_mulslw, gen_helper_iwmmxt_mulshw}};
            gen_op_iwmmxt_plain_M0_wRn(t, MUL[bit21][bit20], wrm);
        } else if (high <= 7) {
            // WMAC, which without bit 20 adds the old wRd.
            gen_op_iwmmxt_plain_M0_wRn(t, bit21 ? gen_helper_iwmmxt_macsw : gen_helper_iwmmxt_macuw, wrm);
            if (!bit20) {
                iwmmxt_load_reg(t.cpu_V1, wrd);
                tcg_gen_add_i64(t.cpu_M0, t.cpu_M0, t.cpu_V1);
            }
        } else if (high == 0x8 || high == 0xa) {
            // WMADD.
            gen_op_iwmmxt_plain_M0_wRn(t, bit21 ? gen_helper_iwmmxt_maddsq : gen_helper_iwmmxt_madduq, wrn);
        } else {
            return false;
        }
        effect = IwmmxtEffect::MUP;
        break;
    case 0x11:
        if (high == 0) {
            return gen_tmcr(s, insn);
        }
        if (high == 1) {
            // TMRC.
            if (wrm != 0) {
                return false;
            }
            store_reg(s, wrd, iwmmxt_load_creg(wrn));
            return true;
        }
        return false;
    case 0x12: {
        // WSAD, which without bit 20 adds the low word of the old wRd.
        if ((high & 0xa) != 0) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        gen_op_iwmmxt_plain_M0_wRn(t, bit22 ? gen_helper_iwmmxt_sadw : gen_helper_iwmmxt_sadb, wrm);
        if (!bit20) {
            iwmmxt_load_reg(t.cpu_V1, wrd);
            tcg_gen_ext32u_i64(t.cpu_V1, t.cpu_V1);
            tcg_gen_add_i64(t.cpu_M0, t.cpu_M0, t.cpu_V1);
        }
        effect = IwmmxtEffect::MUP;
        break;
    }
    case 0x16:
        // WMAX and, with bit 20, WMIN.
        if (size == 3) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        gen_op_iwmmxt_env_M0_wRn(t, (bit20 ? MIN : MAX)[bit21][size], wrm);
        effect = IwmmxtEffect::MUP;
        break;
    case 0x18:
    case 0x1a: {
        const IwmmxtBinary helper = (low == 0x18 ? ADD : SUB)[high];
        if (helper == nullptr) {
            return false;
        }
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        gen_op_iwmmxt_env_M0_wRn(t, helper, wrm);
        break;
    }
    case 0x1c: {
        // WACC.
        if ((high & 3) != 0 || size == 3) {
            return false;
        }
        constexpr void (*ADDC[])(TCGv_i64, TCGv_i64) = {gen_helper_iwmmxt_addcb, gen_helper_iwmmxt_addcw,
                                                        gen_helper_iwmmxt_addcl};
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        ADDC[size](t.cpu_M0, t.cpu_M0);
        effect = IwmmxtEffect::MUP;
        break;
    }
    case 0x1e:
        // WSHUFH.
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        gen_helper_iwmmxt_shufh(t.cpu_M0, cpu_env, t.cpu_M0, tcg_constant_i32(high << 4 | wrm));
        break;
    case 0x03: {
        // TMOVMSK.
        if ((high & 3) != 1 || wrm != 0 || size == 3) {
            return false;
        }
        constexpr void (*MSB[])(TCGv_i32, TCGv_i64) = {gen_helper_iwmmxt_msbb, gen_helper_iwmmxt_msbw,
                                                       gen_helper_iwmmxt_msbl};
        gen_op_iwmmxt_movq_M0_wRn(t, wrn);
        const TCGv_i32 mask = tcg_temp_new_i32();
        MSB[size](mask, t.cpu_M0);
        store_reg(s, wrd, mask);
        return true;
    }
    case 0x07:
        if ((high & 3) != 1) {
            return false;
        }
        return gen_textrm(s, t, insn, size);
    case 0x13:
    case 0x15:
    case 0x17:
        // TANDC, TORC and TEXTRC.
        if ((high & 3) != 1 || wrn != ARM_IWMMXT_WCASF) {
            return false;
        }
        return gen_iwmmxt_flags_to_cpsr(insn, size, low);
    case 0x01:
    case 0x05:
    case 0x09:
    case 0x0d: {
        // TBCST and TINSR, whose element size is in bits 7:6.
        const int esize = extract32(insn, 6, 2);
        if ((high != 4 && high != 6) || esize == 3) {
            return false;
        }
        const TCGv_i32 value = load_reg(s, wrd);
        if (high == 4) {
            constexpr void (*BCST[])(TCGv_i64, TCGv_i32) = {gen_helper_iwmmxt_bcstb, gen_helper_iwmmxt_bcstw,
                                                            gen_helper_iwmmxt_bcstl};
            BCST[esize](t.cpu_M0, value);
        } else {
            const uint32_t mask = esize == 0 ? 0xff : esize == 1 ? 0xffff : 0xffffffff;
            const int bits = 8 << esize, lane = extract32(insn, 0, 3 - esize);
            gen_op_iwmmxt_movq_M0_wRn(t, wrn);
            gen_helper_iwmmxt_insr(t.cpu_M0, t.cpu_M0, value, tcg_constant_i32(mask), tcg_constant_i32(lane * bits));
        }
        gen_op_iwmmxt_movq_wRn_M0(t, wrn);
        gen_op_iwmmxt_set_mup();
        return true;
    }
    default: return false;
    }

    if (effect == IwmmxtEffect::NZ_MUP_CUP) {
        gen_op_iwmmxt_setpsr_nz(t);
    }
    gen_op_iwmmxt_movq_wRn_M0(t, wrd);
    gen_op_iwmmxt_set_mup();
    if (effect != IwmmxtEffect::MUP) {
        gen_op_iwmmxt_set_cup();
    }
    return true;
}

}  // namespace

bool disas_iwmmxt_insn(DisasContext* s, uint32_t insn) {
    const IwmmxtScratch t;
    if ((insn & 0x0e000e00) == 0x0c000000) {
        if ((insn & 0x0fe00ff0) == 0x0c400000) {
            return gen_iwmmxt_transfer64(s, t, insn);
        }
        return gen_iwmmxt_load_store(s, t, insn);
    }
    if (extract32(insn, 24, 4) != 0xe) {
        return false;
    }
    return gen_iwmmxt_data(s, t, insn);
}

}  // namespace zova
