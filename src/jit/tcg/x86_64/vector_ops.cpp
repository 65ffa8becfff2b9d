// The AVX, AVX2 and AVX-512 code of the vector ops. A 64-bit vector is the low half of a 128-bit register, whose
// upper half holds anything.

#include <array>

#include "jit/tcg/internal.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

// Nearly every form has the 66 prefix; these name the three opcode maps with it.
constexpr X86Opc M1 = P_0F | P_66, M2 = P_0F38 | P_66, M3 = P_0F3A | P_66;
// P_W sets the W bit, which in many of the tables below picks 64-bit elements under an opcode
// shared with the 32-bit form. A form marked EVEX or EVEX_W needs AVX-512, so
// tcg_can_emit_vec_op() must check the matching host feature before such an op gets here.
constexpr X86Opc EVEX = P_EVEX, EVEX_W = P_EVEX | P_W;

/// A form for each element size; 0 where there is none.
using BySize = std::array<X86Opc, 4>;

// For ops whose result doesn't depend on the element size. form_for() still indexes by size, so
// all four places have to be filled.
constexpr BySize any_size(X86Opc opc) { return {opc, opc, opc, opc}; }

// clang-format off
constexpr BySize PUNPCKL     = {0x60 | M1, 0x61 | M1, 0x62 | M1, 0x6c | M1};
// The 64-bit comparisons came with later extensions and lie in another opcode map, hence M2 in the
// last place.
constexpr BySize PCMPEQ      = {0x74 | M1, 0x75 | M1, 0x76 | M1, 0x29 | M2};
constexpr BySize PCMPGT      = {0x64 | M1, 0x65 | M1, 0x66 | M1, 0x37 | M2};
constexpr BySize PABS        = {0x1c | M2, 0x1d | M2, 0x1e | M2, 0x1f | M2 | EVEX_W};
constexpr BySize VPBROADCAST = {0x78 | M2, 0x79 | M2, 0x58 | M2, 0x59 | M2};
// One opcode serves several shifts; the EXT_ numbers below, put where a register number would go,
// tell them apart. Bytes have no form, so their shifts are expanded into 16-bit ones beforehand.
constexpr BySize SHIFT_GROUP = {0,         0x71 | M1, 0x72 | M1, 0x73 | M1};

/// The ops that are one instruction of the shape "destination, first source, second source".
constexpr BySize three_operand_forms(TCGOpcode opc) {
    using enum TCGOpcode;
    switch (opc) {
    case add_vec:   return {0xfc | M1, 0xfd | M1,          0xfe | M1,        0xd4 | M1};
    case sub_vec:   return {0xf8 | M1, 0xf9 | M1,          0xfa | M1,        0xfb | M1};
    case mul_vec:   return {0,         0xd5 | M1,          0x40 | M2,        0x40 | M2 | EVEX_W};
    // The places left out are 0, so a saturating op on 32 or 64 bits ends in form_for()'s abort.
    case ssadd_vec: return {0xec | M1, 0xed | M1};
    case usadd_vec: return {0xdc | M1, 0xdd | M1};
    case sssub_vec: return {0xe8 | M1, 0xe9 | M1};
    case ussub_vec: return {0xd8 | M1, 0xd9 | M1};
    case smin_vec:  return {0x38 | M2, 0xea | M1,          0x39 | M2,        0x39 | M2 | EVEX_W};
    case umin_vec:  return {0xda | M1, 0x3a | M2,          0x3b | M2,        0x3b | M2 | EVEX_W};
    case smax_vec:  return {0x3c | M2, 0xee | M1,          0x3d | M2,        0x3d | M2 | EVEX_W};
    case umax_vec:  return {0xde | M1, 0x3e | M2,          0x3f | M2,        0x3f | M2 | EVEX_W};
    case shls_vec:  return {0,         0xf1 | M1,          0xf2 | M1,        0xf3 | M1};
    case shrs_vec:  return {0,         0xd1 | M1,          0xd2 | M1,        0xd3 | M1};
    // The 32-bit and 64-bit forms share opcode 0xe2; only EVEX_W makes it the 64-bit one.
    case sars_vec:  return {0,         0xe1 | M1,          0xe2 | M1,        0xe2 | M1 | EVEX_W};
    case shlv_vec:  return {0,         0x12 | M2 | EVEX_W, 0x47 | M2,        0x47 | M2 | P_W};
    case shrv_vec:  return {0,         0x10 | M2 | EVEX_W, 0x45 | M2,        0x45 | M2 | P_W};
    case sarv_vec:  return {0,         0x11 | M2 | EVEX_W, 0x46 | M2,        0x46 | M2 | EVEX_W};
    case rotlv_vec: return {0,         0,                  0x15 | M2 | EVEX, 0x15 | M2 | EVEX_W};
    case rotrv_vec: return {0,         0,                  0x14 | M2 | EVEX, 0x14 | M2 | EVEX_W};
    case and_vec:   return any_size(0xdb | M1);
    case or_vec:    return any_size(0xeb | M1);
    case xor_vec:   return any_size(0xef | M1);
    // The host complements the first source, not the second, so emit_vector_op() passes the
    // operands of this one swapped.
    case andc_vec:  return any_size(0xdf | M1);
    case aes_enc_vec:      return any_size(0xdc | M2);
    case aes_enc_last_vec: return any_size(0xdd | M2);
    case aes_dec_last_vec: return any_size(0xdf | M2);
    case aes_dec_vec:      return any_size(0xde | M2);

    case x86_punpckl_vec: return PUNPCKL;
    case x86_punpckh_vec: return {0x68 | M1, 0x69 | M1,          0x6a | M1,        0x6d | M1};
    case x86_packss_vec:  return {0x63 | M1, 0x6b | M1};
    case x86_packus_vec:  return {0x67 | M1, 0x2b | M2};
    // The immediate has a bit per lane, and a set bit takes the lane from the second source.
    // expand_sari64() passes 0xaa with 32-bit lanes to take each odd lane, the upper half of a
    // 64-bit element.
    case x86_blend_vec:   return {0,         0x0e | M3,          0x0c | M3};
    case x86_vpshldi_vec: return {0,         0x70 | M3 | EVEX_W, 0x71 | M3 | EVEX, 0x71 | M3 | EVEX_W};
    case x86_vpshldv_vec: return {0,         0x70 | M2 | EVEX_W, 0x71 | M2 | EVEX, 0x71 | M2 | EVEX_W};
    case x86_vpshrdv_vec: return {0,         0x72 | M2 | EVEX_W, 0x73 | M2 | EVEX, 0x73 | M2 | EVEX_W};
    case x86_vpblendvb_vec: return any_size(0x4c | M3);
    default: return {};
    }
}
// clang-format on

constexpr X86Opc OPC_PSHUFD = 0x70 | M1, OPC_PINSRB = 0x20 | M3, OPC_PINSRW = 0xc4 | M1;
constexpr X86Opc OPC_AESIMC = 0xdb | M2, OPC_PCLMULQDQ = 0x44 | M3;
constexpr X86Opc OPC_SHUFPS = 0xc6 | P_0F, OPC_SHA256RNDS2 = 0xcb | P_0F38, OPC_MOVDQA = 0x6f | M1;
constexpr X86Opc OPC_SHA256MSG1 = 0xcc | P_0F38, OPC_SHA256MSG2 = 0xcd | P_0F38, OPC_PALIGNR = 0x0f | M3;
constexpr X86Opc OPC_PADDD = 0xfe | M1;
constexpr X86Opc OPC_VBROADCASTSS = 0x18 | M2, OPC_VPTERNLOGQ = 0x25 | M3 | EVEX_W;
constexpr unsigned EXT_ROL = 1, EXT_SRL = 2, EXT_SRA = 4, EXT_SLL = 6;

// The truth tables of VPTERNLOG's three operands, to be combined like the operands themselves.
constexpr unsigned FIRST = 0xf0, SECOND = 0xcc, THIRD = 0xaa;

// Builds the table of "selector ? if_set : if_clear" by doing that selection on the tables
// themselves. With FIRST, SECOND, THIRD it is (0xf0 & 0xcc) | (0x0f & 0xaa) = 0xc0 | 0x0a = 0xca.
constexpr uint8_t select(unsigned selector, unsigned if_set, unsigned if_clear) {
    return (selector & if_set) | (~selector & if_clear);
}

// Aborts on a size without a form rather than emit opcode 0. The vector length is added here, so
// the tables hold none.
X86Opc form_for(const TCGOp& op, const BySize& forms) {
    if (forms[op.vece] == 0) {
        tcg_abort();
    }
    return forms[op.vece] | length_flag(op.type);
}

}  // namespace

/// Repeats the register's lowest element.
void HostEmitter::emit_broadcast(TCGType type, unsigned vece, HostReg d) {
    if (host_features.avx2) {
        return vex(VPBROADCAST[vece] | length_flag(type), d, 0, d);
    }
    // Without AVX2 the steps below fill only 128 bits. That is enough, as tcg_can_emit_vec_op()
    // turns down 256-bit vectors on such a host.
    if (vece == MO_64) {
        return vex(PUNPCKL[MO_64], d, d, d);
    }
    // Unpacking a register with itself doubles the element: a byte x becomes xx, then xxxx. So a
    // byte takes two rounds and a 16-bit element one, after which the shuffle with immediate 0
    // copies the lowest 32 bits to all four lanes.
    for (; vece < MO_32; vece++) {
        vex(PUNPCKL[vece], d, d, d);
    }
    vex(OPC_PSHUFD, d, 0, d);
    emit<uint8_t>(0);
}

void HostEmitter::emit_broadcast_load(TCGType type, unsigned vece, HostReg d, const Mem& from) {
    if (host_features.avx2) {
        vex(VPBROADCAST[vece] | length_flag(type), d, 0, from);
    } else if (vece >= MO_32) {
        vex(vece == MO_32 ? OPC_VBROADCASTSS : OPC_MOVDDUP, d, 0, from);
    } else {
        // The insertion reads just the one element from memory and keeps the rest of `d`, which
        // the broadcast then overwrites.
        vex(vece == MO_8 ? OPC_PINSRB : OPC_PINSRW, d, d, from);
        emit<uint8_t>(0);
        emit_broadcast(type, vece, d);
    }
}

void HostEmitter::emit_vector_shift_imm(const TCGOp& op, HostReg d, HostReg a) {
    using enum TCGOpcode;
    const unsigned extension = op.opc == shli_vec   ? EXT_SLL
                               : op.opc == shri_vec ? EXT_SRL
                               : op.opc == sari_vec ? EXT_SRA
                                                    : EXT_ROL;
    // This also aborts for bytes, before the opcode is replaced below for the shifts that need
    // EVEX.
    X86Opc opc = form_for(op, SHIFT_GROUP);
    if (op.opc == rotli_vec || (op.opc == sari_vec && op.vece == MO_64)) {
        // What AVX-512 added lies in the 32-bit group for both sizes.
        opc = SHIFT_GROUP[MO_32] | length_flag(op.type) | (op.vece == MO_64 ? EVEX_W : EVEX);
    }
    // In this group the extension takes the place of the destination in other forms, and the
    // destination moves to that of the first source.
    vex(opc, extension, d, a);
    emit<uint8_t>(op.consts[0]);
}

/// The host's rounds keep the state as a, b, e, f in one register and c, d, g, h in another, a and c highest, and
/// do two rounds at a time with the words in the low half of the first vector register.
void HostEmitter::emit_sha256_rounds(bool first_half, HostReg d, HostReg abcd, HostReg efgh, HostReg words) {
    // SHA256RNDS2 reads its words from XMM0 without naming it, so WORDS can't be another register.
    // ABEF is written while `abcd`, `efgh` and `words` are still to be read, and CDGH before
    // `words` is, so those inputs must not lie there. `d` is written last and may be any register.
    constexpr HostReg WORDS = XMM0, ABEF = HostReg(XMM0 + 1), CDGH = HostReg(XMM0 + 2);
    constexpr uint8_t SECOND_AND_FIRST = 0x11, FOURTH_AND_THIRD = 0xbb;  // of each source, as two pairs
    // Selector 0x11 takes elements 1, 0 of `efgh` and then 1, 0 of `abcd`: from the lowest up f,
    // e, b, a. Selector 0xbb takes elements 3, 2 of each in the same way: h, g, d, c.
    vex(OPC_SHUFPS, ABEF, efgh & 15, abcd);
    emit<uint8_t>(SECOND_AND_FIRST);
    vex(OPC_SHUFPS, CDGH, efgh & 15, abcd);
    emit<uint8_t>(FOURTH_AND_THIRD);
    vex(OPC_MOVDQA, WORDS, 0, words);
    insn(OPC_SHA256RNDS2, CDGH, ABEF);  // CDGH now holds the a, b, e, f after two rounds
    vex(OPC_PSHUFD, WORDS, 0, words);
    emit<uint8_t>(0x0e);  // the upper two words
    // After two rounds the old a, b, e, f are the new c, d, g, h, so the registers swap roles and
    // nothing needs moving. After this step ABEF holds its own name's words again, and CDGH
    // likewise.
    insn(OPC_SHA256RNDS2, ABEF, CDGH);
    vex(OPC_SHUFPS, d, ABEF & 15, CDGH);
    emit<uint8_t>(first_half ? FOURTH_AND_THIRD : SECOND_AND_FIRST);
}

/// The host's schedule steps overwrite their first operand, so they work on a copy in a register of their own.
void HostEmitter::emit_sha256_schedule(const TCGOp& op, HostReg d, HostReg first, HostReg second, HostReg third) {
    // WORK is written before the last input is read, so the inputs after the first one read must
    // not be in XMM1. `d` is written only at the end and may equal an input.
    constexpr HostReg WORK = HostReg(XMM0 + 1);
    if (op.opc == TCGOpcode::sha256_schedule0_vec) {
        vex(OPC_MOVDQA, WORK, 0, first);
        insn(OPC_SHA256MSG1, WORK, second);
    } else {
        // The host's step takes the partial words with w[9..12] already added: w[8..15] shifted down by one word.
        vex(OPC_PALIGNR, WORK, third & 15, second);
        // Shifting the pair `third`:`second` right by 4 bytes leaves the upper three words of
        // `second` below the lowest word of `third`.
        emit<uint8_t>(4);
        vex(OPC_PADDD, WORK, WORK & 15, first);
        insn(OPC_SHA256MSG2, WORK, third);
    }
    vex(OPC_MOVDQA, d, 0, WORK);
}

/// The first operand is also the destination.
void HostEmitter::emit_ternary_logic(TCGType type, uint8_t table, HostReg a, HostReg b, HostReg c) {
    // The instruction reads `a` as FIRST before overwriting it. A table that doesn't depend on
    // FIRST makes the old value irrelevant.
    vex(OPC_VPTERNLOGQ | length_flag(type), a, b, c);
    emit<uint8_t>(table);
}

void HostEmitter::emit_bitsel(TCGType type, HostReg d, HostReg selector, HostReg if_set, HostReg if_clear) {
    // The instruction overwrites one of its inputs, so the table is chosen by which input `d`
    // already holds: 0xca for the selector, 0xe2 for `if_set`, 0xb8 for `if_clear`. In the last
    // case the move can't destroy an input still needed, since `d` is neither of the other two.
    if (d == selector) {
        emit_ternary_logic(type, select(FIRST, SECOND, THIRD), d, if_set, if_clear);
    } else if (d == if_set) {
        emit_ternary_logic(type, select(SECOND, FIRST, THIRD), d, selector, if_clear);
    } else {
        move(type, d, if_clear);
        emit_ternary_logic(type, select(SECOND, THIRD, FIRST), d, selector, if_set);
    }
}

void HostEmitter::emit_vector_op(const TCGOp& op, const HostOperand* args) {
    using enum TCGOpcode;
    const auto reg = [args](unsigned i) { return args[i].reg; };
    // A function rather than a value, because form_for() aborts for the ops that have no
    // three-operand form.
    const auto form = [&op] { return form_for(op, three_operand_forms(op.opc)); };
    const auto memory = [&] { return Mem{reg(1), int32_t(op.consts[0])}; };
    // reg(op.nb_iargs) is the last input: the second of two, or for not_vec the only one again.
    // None of the tables passed here uses FIRST.
    const auto logic = [&](unsigned table) { emit_ternary_logic(op.type, table, reg(0), reg(1), reg(op.nb_iargs)); };

    switch (op.opc) {
    case ld_vec: return load(op.type, reg(0), memory());
    case st_vec: return store(op.type, reg(0), memory());
    case st_masked_vec: return masked_byte_store(op.type, reg(0), reg(2), memory());
    case ld_masked_vec: return masked_byte_load(op.type, reg(0), reg(2), memory());
    case dupm_vec: return emit_broadcast_load(op.type, op.vece, reg(0), memory());
    case dup_vec:
        // P_W makes the move from the general register 64 bits wide; without it the upper half of
        // a 64-bit element would be lost.
        vex(OPC_MOVD | (op.vece == MO_64 ? P_W : 0), reg(0), 0, reg(1));
        // A 64-bit element fills a 64-bit vector already.
        return op.type == TCG_TYPE_V64 && op.vece == MO_64 ? void() : emit_broadcast(op.type, op.vece, reg(0));
    case extu_vec: return vex(OPC_MOVD | P_W, reg(0), 0, reg(1));

    case abs_vec: return vex(form_for(op, PABS), reg(0), 0, reg(1));
    case aes_inv_mix_vec: return vex(OPC_AESIMC, reg(0), 0, reg(1));
    case clmul_vec: vex(OPC_PCLMULQDQ, reg(0), reg(1), reg(2)); return emit<uint8_t>(op.consts[0]);
    case sha256_rounds_vec: return emit_sha256_rounds(op.consts[0], reg(0), reg(1), reg(2), reg(3));
    case sha256_schedule0_vec: return emit_sha256_schedule(op, reg(0), reg(1), reg(2), NO_REG);
    case sha256_schedule1_vec: return emit_sha256_schedule(op, reg(0), reg(1), reg(2), reg(3));
    case float_vec: return emit_float_vec(op, args);
    case float_arith_vec: return emit_float_arith_vec(FloatArith(op.consts[0]), reg(0), reg(1), reg(2), reg(3));
    case float_host_vec: return emit_float_host_vec(FloatArith(op.consts[0]), reg(0), reg(1), reg(2));
    case float_run_range: return emit_float_run_range(reg(0), reg(1), reg(2), reg(3), reg(4), unsigned(op.consts[0]));
    // expand_vec_cmp_noinv() leaves only "equal" and signed "greater", so whatever isn't
    // TCG_COND_EQ is the latter.
    case cmp_vec: return vex(form_for(op, op.consts[0] == TCG_COND_EQ ? PCMPEQ : PCMPGT), reg(0), reg(1), reg(2));
    case andc_vec: return vex(form(), reg(0), reg(2), reg(1));
    case not_vec: return logic(~SECOND);
    case orc_vec: return logic(SECOND | ~THIRD);
    case nand_vec: return logic(~(SECOND & THIRD));
    case nor_vec: return logic(~(SECOND | THIRD));
    case eqv_vec: return logic(~(SECOND ^ THIRD));
    case bitsel_vec: return emit_bitsel(op.type, reg(0), reg(1), reg(2), reg(3));

    case shli_vec:
    case shri_vec:
    case sari_vec:
    case rotli_vec: return emit_vector_shift_imm(op, reg(0), reg(1));
    case shls_vec:
    case shrs_vec:
    // The host takes the count from a vector register, and the destination serves as that
    // register. It must therefore differ from reg(1), which is read after the count has been moved
    // in.
    case sars_vec: vex(OPC_MOVD, reg(0), 0, reg(2)); return vex(form(), reg(0), reg(1), reg(0));

    case x86_vpshldv_vec:
    // The host shifts the destination's own old value together with reg(2), so reg(1) isn't passed
    // and must share its register with reg(0).
    case x86_vpshrdv_vec: return vex(form(), reg(0), reg(2), reg(3));
    // The mask register goes in the immediate's upper four bits. Vector registers count from 16,
    // and the narrowing to a byte drops the excess: for XMM0 + 3, 19 << 4 is 0x130, which leaves
    // 0x30.
    case x86_vpblendvb_vec: vex(form(), reg(0), reg(1), reg(2)); return emit<uint8_t>(reg(3) << 4);
    case x86_blend_vec:
    case x86_vpshldi_vec: vex(form(), reg(0), reg(1), reg(2)); return emit<uint8_t>(op.consts[0]);

    default: return vex(form(), reg(0), reg(1), reg(2));
    }
}

}  // namespace zova
