// The M-profile vector instructions. Each runs one helper that does all the beats that remain and applies the
// predication; only an instruction that is neither predicated nor continued from a partly done state may use inline
// vector code instead. After the instruction the translator's copy of ECI follows the state that the helper leaves.

#include <array>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/mve.h"
#include "arm/helpers/mve_kernels.h"
#include "arm/helpers/sve.h"
#include "arm/translate/a32/translate_a32.h"
#include "arm/translate/vec_expand.h"
#include "base/util/error_report.h"
#include "jit/tcg/gvec.h"

namespace zova {

bool mve_eci_check(DisasContext* s) {
    s->eci_handled = true;
    switch (s->eci) {
    case ECI_NONE:
    case ECI_A0:
    case ECI_A0A1:
    case ECI_A0A1A2:
    case ECI_A0A1A2B0: return true;
    default: gen_exception_insn(s, 0, EXCP_INVSTATE, syn_uncategorized()); return false;
    }
}

bool mve_skip_first_beat(const DisasContext* s) {
    switch (s->eci) {
    case ECI_NONE: return false;
    case ECI_A0:
    case ECI_A0A1:
    case ECI_A0A1A2:
    case ECI_A0A1A2B0: return true;
    default: error_report_fatal("mve_skip_first_beat: reserved ECI value %d", s->eci);
    }
}

void mve_update_eci(DisasContext* s) {
    if (s->eci) {
        s->eci = s->eci == ECI_A0A1A2B0 ? ECI_A0 : ECI_NONE;
    }
}

void mve_eci_writeback(DisasContext* s) {
    if (s->eci) {
        mve_update_eci(s);
        tcg_gen_st_i32(tcg_constant_i32(s->eci << 4), cpu_env, offsetof(ARMCPUState, condexec_bits));
    }
}

namespace {

#include "arm/translate/a32/mve.records.inc"

/// The emitters of a family by element size; null where the size is unallocated.
using MveQqqFn = void (*)(TCGv_ptr env, TCGv_ptr d, TCGv_ptr n, TCGv_ptr m);
using MveQqFn = void (*)(TCGv_ptr env, TCGv_ptr d, TCGv_ptr m);
template <class Fn>
using MveBySize = std::array<Fn, 4>;

template <class Fn>
constexpr MveBySize<Fn> helpers3(Fn b, Fn h, Fn w) {
    return {b, h, w, nullptr};
}
/// A form of byte elements only.
template <class Fn>
constexpr MveBySize<Fn> helpers_byte(Fn f) {
    return {f, nullptr, nullptr, nullptr};
}
/// An operation that does not depend on the element size, such as the bitwise ones.
template <class Fn>
constexpr MveBySize<Fn> helpers_any(Fn f) {
    return {f, f, f, f};
}

// The families of mve_kernels.h, registered under their names: one instance for each element size, of signed
// (SLane) or unsigned (ULane) elements.
template <auto F, TCGHelperName Name>
inline constexpr auto named = sve_helper<F, Name, MVE_CALL_FLAGS>;

template <class K, template <unsigned> class Lane, TCGHelperName B, TCGHelperName H, TCGHelperName W>
inline constexpr auto sized =
    std::array{named<&K::template run<Lane<0>>, B>, named<&K::template run<Lane<1>>, H>,
               named<&K::template run<Lane<2>>, W>, decltype(named<&K::template run<Lane<0>>, B>){}};

/// Two sizes only: bytes and halfwords, or (with `From` 1) halfwords and words, at the first two slots.
template <class K, template <unsigned> class Lane, unsigned From, TCGHelperName First, TCGHelperName Second>
inline constexpr auto sized2 = std::array{
    named<&K::template run<Lane<From>>, First>, named<&K::template run<Lane<From + 1>>, Second>,
    decltype(named<&K::template run<Lane<From>>, First>){}, decltype(named<&K::template run<Lane<From>>, First>){}};

/// The narrowing moves, from halfwords and words.
template <class K, template <unsigned> class Lane, TCGHelperName B, TCGHelperName H>
inline constexpr auto narrowing_moves = std::array{
    named<&K::template run_move<Lane<1>>, B>, named<&K::template run_move<Lane<2>>, H>,
    decltype(named<&K::template run_move<Lane<1>>, B>){}, decltype(named<&K::template run_move<Lane<1>>, B>){}};

constexpr uint32_t mve_qreg_offset(int q) { return vfp_dreg_offset(2 * q); }

/// A pointer to Q register q in the CPU state.
TCGv_ptr mve_qreg_env_ptr(int q) {
    const TCGv_ptr ptr = tcg_temp_new_ptr();
    tcg_gen_addi_ptr(ptr, cpu_env, mve_qreg_offset(q));
    return ptr;
}

/// Whether inline vector code may stand for the helper: no predication and no beats done.
bool mve_fast_path(const DisasContext* s) { return s->eci == ECI_NONE && s->mve_no_pred; }

/// The checks that every instruction makes once its fields are valid. False when they emitted an exception, after
/// which the handler emits nothing more and returns true.
bool mve_prologue(DisasContext* s) { return mve_eci_check(s) && vfp_access_check(s); }

bool mve_gen_qqq(DisasContext* s, const Qqq& a, MveBySize<MveQqqFn> helpers, GVecGen3Fn* inline_op = nullptr) {
    const MveQqqFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || (a.qd | a.qn | a.qm) >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    if (inline_op && mve_fast_path(s)) {
        inline_op(a.size, mve_qreg_offset(a.qd), mve_qreg_offset(a.qn), mve_qreg_offset(a.qm), MVE_QREG_BYTES,
                  MVE_QREG_BYTES);
    } else {
        helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    }
    mve_update_eci(s);
    return true;
}

bool mve_gen_qq(DisasContext* s, const Qq& a, MveBySize<MveQqFn> helpers, GVecGen2Fn* inline_op = nullptr) {
    const MveQqFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || (a.qd | a.qm) >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    if (inline_op && mve_fast_path(s)) {
        inline_op(a.size, mve_qreg_offset(a.qd), mve_qreg_offset(a.qm), MVE_QREG_BYTES, MVE_QREG_BYTES);
    } else {
        helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qm));
    }
    mve_update_eci(s);
    return true;
}

/// VCVTB and VCVTT between single and half precision: `top` picks the half of each word.
bool trans_VCVT_half(DisasContext* s, const Qqq& a, MveQqFn bottom, MveQqFn top) {
    if (!dc_has(s, aa32_mve_fp) || (a.qd | a.qm) >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    (a.top ? top : bottom)(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

/// The fast path of VMOV and VMVN with an immediate: the 64-bit immediate in both halves.
void gen_mve_vmovi(uint32_t d, uint64_t value) {
    tcg_gen_gvec_dup_imm(MO_64, d, MVE_QREG_BYTES, MVE_QREG_BYTES, value);
}

/// VMOV, VMVN, VORR and VBIC with an immediate, which AdvSIMD's modified immediates give.
bool trans_vector_immediate(DisasContext* s, const Imm& a) {
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || (a.cmode == 15 && (a.op || !dc_has(s, aa32_mve_fp)))) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const uint64_t imm = expand_modified_immediate(a.op, a.cmode, a.imm);
    const bool logic = a.cmode < 12 && (a.cmode & 1);
    const uint64_t value = logic ? (a.op ? ~imm : imm) : (a.op && a.cmode < 14 ? ~imm : imm);
    const uint32_t d = mve_qreg_offset(a.qd);
    if (mve_fast_path(s)) {
        if (logic && a.op) {
            tcg_gen_gvec_andi(MO_64, d, d, value, MVE_QREG_BYTES, MVE_QREG_BYTES);
        } else if (logic) {
            tcg_gen_gvec_ori(MO_64, d, d, value, MVE_QREG_BYTES, MVE_QREG_BYTES);
        } else {
            gen_mve_vmovi(d, value);
        }
    } else {
        const auto helper = !logic ? gen_helper_mve_vmovi : a.op ? gen_helper_mve_vandi : gen_helper_mve_vorri;
        helper(cpu_env, mve_qreg_env_ptr(a.qd), tcg_constant_i64(value));
    }
    mve_update_eci(s);
    return true;
}

using MveQqrFn = void (*)(TCGv_ptr env, TCGv_ptr d, TCGv_ptr n, TCGv_i32 scalar);

bool mve_gen_qqr(DisasContext* s, const Qqr& a, MveBySize<MveQqrFn> helpers) {
    const MveQqrFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || (a.qd | a.qn) >= 8 || a.rm == 13 || a.rm == 15 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), load_reg(s, a.rm));
    mve_update_eci(s);
    return true;
}

using MveReduceFn = void (*)(TCGv_i32 result, TCGv_ptr env, TCGv_ptr m, TCGv_i32 accumulator);

/// VADDV starts from zero, VADDVA from Rda; so does a VADDV whose first beat has run, which left its partial sum.
bool trans_VADDV(DisasContext* s, const Reduce& a, MveBySize<MveReduceFn> helpers) {
    const MveReduceFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 accumulator = tcg_temp_new_i32();
    if (a.a || mve_skip_first_beat(s)) {
        load_reg_var(s, accumulator, a.rda);
    } else {
        tcg_gen_movi_i32(accumulator, 0);
    }
    helper(accumulator, cpu_env, mve_qreg_env_ptr(a.qm), accumulator);
    store_reg(s, a.rda, accumulator);
    mve_update_eci(s);
    return true;
}

bool mve_gen_vdup(DisasContext* s, const Dup& a) {
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || a.rt == 13 || a.rt == 15) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 value = load_reg(s, a.rt);
    if (mve_fast_path(s)) {
        tcg_gen_gvec_dup_i32(a.size, mve_qreg_offset(a.qd), MVE_QREG_BYTES, MVE_QREG_BYTES, value);
    } else {
        // The helper writes words: replicate a narrower element into one.
        if (a.size == MO_8) {
            tcg_gen_andi_i32(value, value, 0xff);
            tcg_gen_muli_i32(value, value, 0x01010101);
        } else if (a.size == MO_16) {
            tcg_gen_deposit_i32(value, value, value, 16, 16);
        }
        gen_helper_mve_vdup(cpu_env, mve_qreg_env_ptr(a.qd), value);
    }
    mve_update_eci(s);
    return true;
}

using MveLdstFn = void (*)(TCGv_ptr env, TCGv_ptr q, TCGv_i32 address);

/// VLDR and VSTR: the helper moves the register, and the base is written back here.
bool mve_gen_ldst(DisasContext* s, const Ldst& a, MveLdstFn helper) {
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || a.rn == 15 || (a.rn == 13 && a.w)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 address = load_reg(s, a.rn);
    const int32_t offset = a.a ? a.imm << a.msize : -(a.imm << a.msize);
    if (a.p) {
        tcg_gen_addi_i32(address, address, offset);
    }
    helper(cpu_env, mve_qreg_env_ptr(a.qd), address);
    if (a.w) {
        if (!a.p) {
            tcg_gen_addi_i32(address, address, offset);
        }
        store_reg(s, a.rn, address);
    }
    mve_update_eci(s);
    return true;
}

/// The widening and narrowing forms: a post-indexed one always writes back.
bool mve_gen_ldst_widening(DisasContext* s, const Ldst& a, MveLdstFn helper) {
    return (a.p || a.w) && mve_gen_ldst(s, a, helper);
}

/// Puts a VPT mask into VPR. The masks change on the odd beats, so a continued instruction whose beat 1 is done
/// sets only MASK23.
void gen_vpst(DisasContext* s, uint32_t mask) {
    const TCGv_i32 vpr = tcg_temp_new_i32();
    const uint32_t offset = offsetof(ARMCPUState, v7m.vpr);
    tcg_gen_ld_i32(vpr, cpu_env, offset);
    switch (s->eci) {
    case ECI_NONE:
    case ECI_A0: tcg_gen_deposit_i32(vpr, vpr, tcg_constant_i32(mask | mask << 4), 16, 8); break;
    case ECI_A0A1:
    case ECI_A0A1A2:
    case ECI_A0A1A2B0: tcg_gen_deposit_i32(vpr, vpr, tcg_constant_i32(mask), 20, 4); break;
    default: error_report_fatal("gen_vpst: reserved ECI value %d", s->eci);
    }
    tcg_gen_st_i32(vpr, cpu_env, offset);
}

using MveCompareFn = void (*)(TCGv_ptr env, TCGv_ptr n, TCGv_ptr m);

/// VCMP writes P0; VPT also starts a VPT block. Either changes the predication of what follows.
bool mve_gen_vcmp(DisasContext* s, const Cmp& a, MveBySize<MveCompareFn> helpers) {
    const MveCompareFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || a.qm >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helper(cpu_env, mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    if (a.mask) {
        gen_vpst(s, a.mask);
    }
    mve_update_eci(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

bool trans_VPSEL(DisasContext* s, const Vpsel& a) {
    if (!dc_has(s, aa32_mve) || (a.qd | a.qn | a.qm) >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    gen_helper_mve_vpsel(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

bool trans_VPST(DisasContext* s, const Predicate& a) {
    if (!dc_has(s, aa32_mve) || a.mask == 0) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    gen_vpst(s, a.mask);
    mve_eci_writeback(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;  // Predication of what follows changes.
    return true;
}

bool trans_VPNOT(DisasContext* s, const Predicate&) {
    if (!dc_has(s, aa32_mve)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    gen_helper_mve_vpnot(cpu_env);
    mve_update_eci(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

using MveQqiFn = void (*)(TCGv_ptr env, TCGv_ptr d, TCGv_ptr m, TCGv_i32 value);

/// A helper of the shape (env, Qd, Qm, value) with a constant value.
bool mve_gen_qq_constant(DisasContext* s, int qd, int qm, MveQqiFn helper, uint32_t value) {
    helper(cpu_env, mve_qreg_env_ptr(qd), mve_qreg_env_ptr(qm), tcg_constant_i32(value));
    mve_update_eci(s);
    return true;
}

/// The forms of the two-register layout whose size is in bits 19:18 and whose Qn field is part of the opcode:
/// the narrowing moves and VMAXA/VMINA. `bottom` and `top` are chosen by bit 12.
bool mve_gen_qq_sized(DisasContext* s, const Qqq& a, MveBySize<MveQqFn> bottom, MveBySize<MveQqFn> top) {
    const MveQqFn helper = (a.top ? top : bottom)[a.nsize];
    if (!dc_has(s, aa32_mve) || (a.qd | a.qm) >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

/// VQDMULLB and VQDMULLT: `u` gives the element size, and the word forms refuse a destination that is a source.
bool mve_gen_vqdmull(DisasContext* s, const Qqq& a, MveQqqFn bottom, MveQqqFn top, bool scalar) {
    if (!dc_has(s, aa32_mve) || (a.qd | a.qn | a.qm) >= 8) {
        return false;
    }
    if (a.u && (a.qd == a.qn || (!scalar && a.qd == a.qm))) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    (a.top ? top : bottom)(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

bool mve_gen_vqdmull_scalar(DisasContext* s, const Qqr& a, MveQqrFn bottom, MveQqrFn top) {
    if (!dc_has(s, aa32_mve) || (a.qd | a.qn) >= 8 || a.rm == 13 || a.rm == 15 || (a.u && a.qd == a.qn)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    (a.top ? top : bottom)(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), load_reg(s, a.rm));
    mve_update_eci(s);
    return true;
}

/// VADC and VSBC; the I forms start from their own carry unless the first beat has run and left it in FPSCR.C.
bool trans_VADC(DisasContext* s, const Qqq& a, MveQqqFn with_carry, MveQqqFn initial) {
    if (!dc_has(s, aa32_mve) || (a.qd | a.qn | a.qm) >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const MveQqqFn helper = a.top && !mve_skip_first_beat(s) ? initial : with_carry;
    helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

/// VSHL, VQSHL, VRSHL and VQRSHL by a general register: Qda is both destination and source.
bool mve_gen_shift_by_reg(DisasContext* s, const Qqr& a, MveBySize<MveQqrFn> helpers) {
    const MveQqrFn helper = helpers[a.nsize];
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || a.rm == 13 || a.rm == 15 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qd), load_reg(s, a.rm));
    mve_update_eci(s);
    return true;
}

using MveShiftExpander = void (*)(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz);

/// A right shift by the full element size: signed ones keep the sign, unsigned ones give zero.
void gen_mve_vshr_s(unsigned vece, uint32_t d, uint32_t m, int64_t negshift, uint32_t oprsz, uint32_t maxsz) {
    const int64_t shift = -negshift;
    const int64_t esize = 8 << vece;
    tcg_gen_gvec_sari(vece, d, m, shift == esize ? esize - 1 : shift, oprsz, maxsz);
}

void gen_mve_vshr_u(unsigned vece, uint32_t d, uint32_t m, int64_t negshift, uint32_t oprsz, uint32_t maxsz) {
    const int64_t shift = -negshift;
    if (shift == 8 << vece) {
        tcg_gen_gvec_dup_imm(vece, d, oprsz, maxsz, 0);
    } else {
        tcg_gen_gvec_shri(vece, d, m, shift, oprsz, maxsz);
    }
}

void gen_mve_vshl(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_shli(vece, d, m, shift, oprsz, maxsz);
}

void gen_mve_vsri(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    gen_gvec_sri(vece, d, m, shift, oprsz, maxsz);
}

void gen_mve_vsli(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    gen_gvec_sli(vece, d, m, shift, oprsz, maxsz);
}

/// VSHLLB: the even narrow elements, extended and shifted, in elements of twice the size.
void gen_mve_vshllb_s(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    const int64_t esize = 8 << vece;
    tcg_gen_gvec_shli(vece + 1, d, m, esize, oprsz, maxsz);
    tcg_gen_gvec_sari(vece + 1, d, d, esize - shift, oprsz, maxsz);
}

void gen_mve_vshllb_u(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_andi(vece + 1, d, m, vece == MO_8 ? 0xff : 0xffff, oprsz, maxsz);
    tcg_gen_gvec_shli(vece + 1, d, d, shift, oprsz, maxsz);
}

/// VSHLLT: the odd narrow elements, which are already in the top half of each wide one.
void gen_mve_vshllt(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz,
                    bool is_signed) {
    const int64_t esize = 8 << vece;
    const auto right = is_signed ? tcg_gen_gvec_sari : tcg_gen_gvec_shri;
    if (shift == 0) {
        right(vece + 1, d, m, esize, oprsz, maxsz);
    } else {
        tcg_gen_gvec_andi(vece + 1, d, m, vece == MO_8 ? 0xff00 : 0xffff0000, oprsz, maxsz);
        right(vece + 1, d, d, esize - shift, oprsz, maxsz);
    }
}

void gen_mve_vshllt_s(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    gen_mve_vshllt(vece, d, m, shift, oprsz, maxsz, true);
}

void gen_mve_vshllt_u(unsigned vece, uint32_t d, uint32_t m, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    gen_mve_vshllt(vece, d, m, shift, oprsz, maxsz, false);
}

/// The shifts by an immediate: `amount` goes to the helper negated when `negate` asks, the right shifts of the
/// left-shift helpers.
bool mve_gen_shift_imm(DisasContext* s, int qd, int qm, int size, int amount, MveBySize<MveQqiFn> helpers, bool negate,
                       MveShiftExpander inline_op = nullptr) {
    const MveQqiFn helper = helpers[size];
    if (!dc_has(s, aa32_mve) || (qd | qm) >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const int shift = negate ? -amount : amount;
    if (inline_op && mve_fast_path(s)) {
        inline_op(size, mve_qreg_offset(qd), mve_qreg_offset(qm), shift, MVE_QREG_BYTES, MVE_QREG_BYTES);
        mve_update_eci(s);
        return true;
    }
    return mve_gen_qq_constant(s, qd, qm, helper, uint32_t(shift));
}

bool mve_gen_shift_left(DisasContext* s, const ShiftImm& a, MveBySize<MveQqiFn> helpers,
                        MveShiftExpander inline_op = nullptr) {
    return mve_gen_shift_imm(s, a.qd, a.qm, a.size, a.left, helpers, false, inline_op);
}

bool mve_gen_shift_right(DisasContext* s, const ShiftImm& a, MveBySize<MveQqiFn> helpers,
                         MveShiftExpander inline_op = nullptr) {
    return mve_gen_shift_imm(s, a.qd, a.qm, a.size, a.right, helpers, true, inline_op);
}

/// VSRI takes the right shift as it is.
bool mve_gen_shift_insert_right(DisasContext* s, const ShiftImm& a, MveBySize<MveQqiFn> helpers,
                                MveShiftExpander inline_op) {
    return mve_gen_shift_imm(s, a.qd, a.qm, a.size, a.right, helpers, false, inline_op);
}

/// VSHLLB and VSHLLT, in two encodings: the immediate one, and the one whose amount is the element size.
bool mve_gen_vshll(DisasContext* s, int qd, int qm, int size, int amount, bool top, MveBySize<MveQqiFn> bottoms,
                   MveBySize<MveQqiFn> tops, MveShiftExpander bottom_op, MveShiftExpander top_op) {
    return mve_gen_shift_imm(s, qd, qm, size, amount, top ? tops : bottoms, false, top ? top_op : bottom_op);
}

bool trans_VSHLL(DisasContext* s, const ShiftNarrow& a, MveBySize<MveQqiFn> bottoms, MveBySize<MveQqiFn> tops,
                 MveShiftExpander bottom_op, MveShiftExpander top_op) {
    return mve_gen_vshll(s, a.qd, a.qm, a.lsize, a.lamount, a.top, bottoms, tops, bottom_op, top_op);
}

bool trans_VSHLL_full(DisasContext* s, const Qqq& a, MveBySize<MveQqiFn> bottoms, MveBySize<MveQqiFn> tops,
                      MveShiftExpander bottom_op, MveShiftExpander top_op) {
    const int size = a.qn >> 1 & 1;
    return mve_gen_vshll(s, a.qd, a.qm, size, 8 << size, a.top, bottoms, tops, bottom_op, top_op);
}

/// The narrowing shifts by an immediate, into the bottom or top narrow elements.
bool trans_shift_narrow(DisasContext* s, const ShiftNarrow& a, MveBySize<MveQqiFn> bottoms, MveBySize<MveQqiFn> tops) {
    return mve_gen_shift_imm(s, a.qd, a.qm, a.nsize, a.namount, a.top ? tops : bottoms, false);
}

/// VSHLC: the carry in from Rdm, and out to it.
bool trans_VSHLC(DisasContext* s, const Vshlc& a) {
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || a.rdm == 13 || a.rdm == 15) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 value = load_reg(s, a.rdm);
    gen_helper_mve_vshlc(value, cpu_env, mve_qreg_env_ptr(a.qd), value, tcg_constant_i32(a.imm));
    store_reg(s, a.rdm, value);
    mve_update_eci(s);
    return true;
}

// Reductions into general registers.

using MveReduce2Fn = void (*)(TCGv_i32 result, TCGv_ptr env, TCGv_ptr n, TCGv_ptr m, TCGv_i32 accumulator);
using MveLongReduceFn = void (*)(TCGv_i64 result, TCGv_ptr env, TCGv_ptr n, TCGv_ptr m, TCGv_i64 accumulator);

/// VMAXV, VMINV and their absolute and floating-point kin: Rda is both the starting value and the result.
bool mve_gen_reduce(DisasContext* s, const Vmaxv& a, MveBySize<MveReduceFn> helpers) {
    const MveReduceFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || a.qm >= 8 || a.rda == 13 || a.rda == 15 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    load_reg_var(s, value, a.rda);
    helper(value, cpu_env, mve_qreg_env_ptr(a.qm), value);
    store_reg(s, a.rda, value);
    mve_update_eci(s);
    return true;
}

bool mve_gen_vabav(DisasContext* s, const Vabav& a, MveBySize<MveReduce2Fn> helpers) {
    const MveReduce2Fn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || (a.qn | a.qm) >= 8 || a.rda == 13 || a.rda == 15 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    load_reg_var(s, value, a.rda);
    helper(value, cpu_env, mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm), value);
    store_reg(s, a.rda, value);
    mve_update_eci(s);
    return true;
}

/// VMLADAV and VMLSDAV into a 32-bit Rda, which they start from when they accumulate or continue.
bool mve_gen_dual_acc(DisasContext* s, const Dual& a, MveReduce2Fn helper) {
    if (!dc_has(s, aa32_mve) || a.qn >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 accumulator = tcg_temp_new_i32();
    if (a.a || mve_skip_first_beat(s)) {
        load_reg_var(s, accumulator, a.rdalo);
    } else {
        tcg_gen_movi_i32(accumulator, 0);
    }
    helper(accumulator, cpu_env, mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm), accumulator);
    store_reg(s, a.rdalo, accumulator);
    mve_update_eci(s);
    return true;
}

/// The 64-bit accumulator of RdaHi:RdaLo.
TCGv_i64 mve_load_pair(DisasContext* s, int lo, int hi, bool accumulate) {
    const TCGv_i64 accumulator = tcg_temp_new_i64();
    if (accumulate) {
        tcg_gen_concat_i32_i64(accumulator, load_reg(s, lo), load_reg(s, hi));
    } else {
        tcg_gen_movi_i64(accumulator, 0);
    }
    return accumulator;
}

void mve_store_pair(DisasContext* s, int lo, int hi, TCGv_i64 value) {
    const TCGv_i32 low = tcg_temp_new_i32();
    const TCGv_i32 high = tcg_temp_new_i32();
    tcg_gen_extr_i64_i32(low, high, value);
    store_reg(s, lo, low);
    store_reg(s, hi, high);
}

bool mve_gen_long_dual_acc(DisasContext* s, const Dual& a, MveLongReduceFn helper) {
    if (!dc_has(s, aa32_mve) || a.qn >= 8 || a.rdahi == 13 || a.rdahi == 15 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i64 accumulator = mve_load_pair(s, a.rdalo, a.rdahi, a.a || mve_skip_first_beat(s));
    helper(accumulator, cpu_env, mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm), accumulator);
    mve_store_pair(s, a.rdalo, a.rdahi, accumulator);
    mve_update_eci(s);
    return true;
}

/// The dual-accumulate forms by element size (bit 16: halfwords or words) and exchange.
bool mve_gen_dual_acc_hw(DisasContext* s, const Dual& a, std::array<MveReduce2Fn, 4> helpers) {
    return mve_gen_dual_acc(s, a, helpers[a.s * 2 + a.xch]);
}

bool mve_gen_long_dual_acc_hw(DisasContext* s, const Dual& a, std::array<MveLongReduceFn, 4> helpers) {
    return mve_gen_long_dual_acc(s, a, helpers[a.s * 2 + a.xch]);
}

bool mve_gen_dual_acc_x(DisasContext* s, const Dual& a, MveReduce2Fn plain, MveReduce2Fn exchange) {
    return mve_gen_dual_acc(s, a, a.xch ? exchange : plain);
}

bool mve_gen_long_dual_acc_x(DisasContext* s, const Dual& a, MveLongReduceFn plain, MveLongReduceFn exchange) {
    return mve_gen_long_dual_acc(s, a, a.xch ? exchange : plain);
}

using MveLongAddFn = void (*)(TCGv_i64 result, TCGv_ptr env, TCGv_ptr m, TCGv_i64 accumulator);

bool trans_VADDLV(DisasContext* s, const Addlv& a, MveLongAddFn helper) {
    if (!dc_has(s, aa32_mve) || a.rdahi == 13 || a.rdahi == 15) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i64 accumulator = mve_load_pair(s, a.rdalo, a.rdahi, a.a || mve_skip_first_beat(s));
    helper(accumulator, cpu_env, mve_qreg_env_ptr(a.qm), accumulator);
    mve_store_pair(s, a.rdalo, a.rdahi, accumulator);
    mve_update_eci(s);
    return true;
}

// Index generation.

using MveVidupFn = void (*)(TCGv_i32 result, TCGv_ptr env, TCGv_ptr d, TCGv_i32 offset, TCGv_i32 step);
using MveViwdupFn = void (*)(TCGv_i32 result, TCGv_ptr env, TCGv_ptr d, TCGv_i32 offset, TCGv_i32 wrap, TCGv_i32 step);

bool mve_gen_vidup(DisasContext* s, const Vidup& a, MveBySize<MveVidupFn> helpers, bool decrement) {
    const MveVidupFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 offset = load_reg(s, a.rn);
    helper(offset, cpu_env, mve_qreg_env_ptr(a.qd), offset, tcg_constant_i32(decrement ? -a.imm : a.imm));
    store_reg(s, a.rn, offset);
    mve_update_eci(s);
    return true;
}

bool mve_gen_viwdup(DisasContext* s, const Vidup& a, MveBySize<MveViwdupFn> helpers) {
    const MveViwdupFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || a.qd >= 8 || a.rm == 13 || a.rm == 15 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 offset = load_reg(s, a.rn);
    helper(offset, cpu_env, mve_qreg_env_ptr(a.qd), offset, load_reg(s, a.rm), tcg_constant_i32(a.imm));
    store_reg(s, a.rn, offset);
    mve_update_eci(s);
    return true;
}

using MveCompareScalarFn = void (*)(TCGv_ptr env, TCGv_ptr n, TCGv_i32 scalar);

/// VCMP and VPT of a vector with a general register, Rm 15 standing for zero.
bool mve_gen_vcmp_scalar(DisasContext* s, const CmpScalar& a, MveBySize<MveCompareScalarFn> helpers) {
    const MveCompareScalarFn helper = helpers[a.size];
    if (!dc_has(s, aa32_mve) || a.rm == 13 || !helper) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 operand = a.rm == 15 ? tcg_constant_i32(0) : load_reg(s, a.rm);
    helper(cpu_env, mve_qreg_env_ptr(a.qn), operand);
    if (a.mask) {
        gen_vpst(s, a.mask);
    }
    mve_update_eci(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

/// VMOV between two lanes of a vector and two general registers: lanes x and x + 2 of Qd.
bool trans_VMOV_two_lanes(DisasContext* s, const TwoLanes& a) {
    if (!dc_has(s, aa32_mve) || a.rt == 13 || a.rt == 15 || a.rt2 == 13 || a.rt2 == 15 ||
        (a.to_core && a.rt == a.rt2)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    for (int k = 0; k < 2; k++) {
        const int dreg = 2 * a.qd + k;
        if (mve_skip_vmov(s, dreg, a.index, MO_32)) {
            continue;
        }
        const uint32_t offset = vfp_dreg_offset(dreg) + 4 * a.index;
        const int rt = k == 0 ? a.rt : a.rt2;
        if (a.to_core) {
            const TCGv_i32 value = tcg_temp_new_i32();
            tcg_gen_ld_i32(value, cpu_env, offset);
            store_reg(s, rt, value);
        } else {
            tcg_gen_st_i32(load_reg(s, rt), cpu_env, offset);
        }
    }
    mve_eci_writeback(s);
    return true;
}

// Gather loads and scatter stores.

using MveGatherFn = void (*)(TCGv_ptr env, TCGv_ptr d, TCGv_ptr m, TCGv_i32 scalar);

template <class E, class M, unsigned Scale, bool WriteBack, TCGHelperName Name>
inline constexpr MveGatherFn gather = named<&MveGatherKernel<E, M, Scale, WriteBack>::run_load, Name>;
template <class E, class M, unsigned Scale, bool WriteBack, TCGHelperName Name>
inline constexpr MveGatherFn scatter = named<&MveGatherKernel<E, M, Scale, WriteBack>::run_store, Name>;
template <unsigned Scale, bool WriteBack, TCGHelperName Name>
inline constexpr MveGatherFn gather_d = named<&MveGatherDoubleKernel<Scale, WriteBack>::run_load, Name>;
template <unsigned Scale, bool WriteBack, TCGHelperName Name>
inline constexpr MveGatherFn scatter_d = named<&MveGatherDoubleKernel<Scale, WriteBack>::run_store, Name>;

/// The register-base forms by [scaled][memory size][element size]: stores, signed loads, unsigned loads.
struct MveGatherTable {
    MveGatherFn store, load_signed, load_unsigned;
};
// clang-format off
constexpr MveGatherTable mve_gathers[2][4][4] = {
    {
        {{scatter<uint8_t, uint8_t, 1, false, "mve_vstrb_sg_ub">, nullptr, gather<uint8_t, uint8_t, 1, false, "mve_vldrb_sg_ub">},
         {scatter<uint16_t, uint8_t, 1, false, "mve_vstrb_sg_uh">, gather<int16_t, int8_t, 1, false, "mve_vldrb_sg_sh">, gather<uint16_t, uint8_t, 1, false, "mve_vldrb_sg_uh">},
         {scatter<uint32_t, uint8_t, 1, false, "mve_vstrb_sg_uw">, gather<int32_t, int8_t, 1, false, "mve_vldrb_sg_sw">, gather<uint32_t, uint8_t, 1, false, "mve_vldrb_sg_uw">},
         {}},
        {{},
         {scatter<uint16_t, uint16_t, 1, false, "mve_vstrh_sg_uh">, nullptr, gather<uint16_t, uint16_t, 1, false, "mve_vldrh_sg_uh">},
         {scatter<uint32_t, uint16_t, 1, false, "mve_vstrh_sg_uw">, gather<int32_t, int16_t, 1, false, "mve_vldrh_sg_sw">, gather<uint32_t, uint16_t, 1, false, "mve_vldrh_sg_uw">},
         {}},
        {{}, {}, {scatter<uint32_t, uint32_t, 1, false, "mve_vstrw_sg_uw">, nullptr, gather<uint32_t, uint32_t, 1, false, "mve_vldrw_sg_uw">}, {}},
        {{}, {}, {}, {scatter_d<1, false, "mve_vstrd_sg_ud">, nullptr, gather_d<1, false, "mve_vldrd_sg_ud">}},
    },
    {
        {{}, {}, {}, {}},
        {{},
         {scatter<uint16_t, uint16_t, 2, false, "mve_vstrh_sg_os_uh">, nullptr, gather<uint16_t, uint16_t, 2, false, "mve_vldrh_sg_os_uh">},
         {scatter<uint32_t, uint16_t, 2, false, "mve_vstrh_sg_os_uw">, gather<int32_t, int16_t, 2, false, "mve_vldrh_sg_os_sw">, gather<uint32_t, uint16_t, 2, false, "mve_vldrh_sg_os_uw">},
         {}},
        {{}, {}, {scatter<uint32_t, uint32_t, 4, false, "mve_vstrw_sg_os_uw">, nullptr, gather<uint32_t, uint32_t, 4, false, "mve_vldrw_sg_os_uw">}, {}},
        {{}, {}, {}, {scatter_d<8, false, "mve_vstrd_sg_os_ud">, nullptr, gather_d<8, false, "mve_vldrd_sg_os_ud">}},
    },
};
// clang-format on

/// Gathers and scatters with a general-register base and a vector of offsets.
bool mve_gen_ldst_gather(DisasContext* s, const Gather& a) {
    const MveGatherTable& row = mve_gathers[a.os][a.msize][a.size];
    const MveGatherFn helper = !a.l ? (a.u ? nullptr : row.store) : a.u ? row.load_unsigned : row.load_signed;
    if (!dc_has(s, aa32_mve) || (a.qd | a.qm) >= 8 || a.rn == 15 || !helper || (a.l && a.qd == a.qm)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helper(cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qm), load_reg(s, a.rn));
    mve_update_eci(s);
    return true;
}

/// Gathers and scatters of words or doublewords with a vector of base addresses and an immediate offset.
bool mve_gen_ldst_gather_imm(DisasContext* s, const GatherImm& a) {
    // clang-format off
    static constexpr MveGatherFn helpers[2][2][2] = {  // [doubleword][load][write-back]
        {{scatter<uint32_t, uint32_t, 1, false, "mve_vstrw_sg_uw">, scatter<uint32_t, uint32_t, 1, true, "mve_vstrw_sg_wb_uw">},
         {gather<uint32_t, uint32_t, 1, false, "mve_vldrw_sg_uw">, gather<uint32_t, uint32_t, 1, true, "mve_vldrw_sg_wb_uw">}},
        {{scatter_d<1, false, "mve_vstrd_sg_ud">, scatter_d<1, true, "mve_vstrd_sg_wb_ud">},
         {gather_d<1, false, "mve_vldrd_sg_ud">, gather_d<1, true, "mve_vldrd_sg_wb_ud">}},
    };
    // clang-format on
    if (!dc_has(s, aa32_mve) || (a.qd | a.qm) >= 8 || (a.l && a.qd == a.qm)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const int32_t offset = (a.imm << (a.z ? 3 : 2)) * (a.a ? 1 : -1);
    helpers[a.z][a.l][a.w](cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qm), tcg_constant_i32(offset));
    mve_update_eci(s);
    return true;
}

// Interleaving loads and stores.

using MveInterleaveFn = void (*)(TCGv_ptr env, TCGv_i32 qd, TCGv_i32 address);

template <int Registers, int Pattern, TCGHelperName B, TCGHelperName H, TCGHelperName W, TCGHelperName SB,
          TCGHelperName SH, TCGHelperName SW>
inline constexpr std::array<MveInterleaveFn, 6> interleave = {
    named<&MveInterleaveKernel<Registers, Pattern>::template run_load<uint8_t>, B>,
    named<&MveInterleaveKernel<Registers, Pattern>::template run_load<uint16_t>, H>,
    named<&MveInterleaveKernel<Registers, Pattern>::template run_load<uint32_t>, W>,
    named<&MveInterleaveKernel<Registers, Pattern>::template run_store<uint8_t>, SB>,
    named<&MveInterleaveKernel<Registers, Pattern>::template run_store<uint16_t>, SH>,
    named<&MveInterleaveKernel<Registers, Pattern>::template run_store<uint32_t>, SW>,
};

/// VLD2x, VLD4x, VST2x and VST4x: the helper takes the first register's number and moves the words of its beats;
/// predication does not apply, and the write-back covers the whole structure.
bool mve_gen_ldst_interleave(DisasContext* s, const Interleave& a) {
    // clang-format off
    static constexpr std::array<MveInterleaveFn, 6> two[2] = {
        interleave<2, 0, "mve_vld20b", "mve_vld20h", "mve_vld20w", "mve_vst20b", "mve_vst20h", "mve_vst20w">,
        interleave<2, 1, "mve_vld21b", "mve_vld21h", "mve_vld21w", "mve_vst21b", "mve_vst21h", "mve_vst21w">,
    };
    static constexpr std::array<MveInterleaveFn, 6> four[4] = {
        interleave<4, 0, "mve_vld40b", "mve_vld40h", "mve_vld40w", "mve_vst40b", "mve_vst40h", "mve_vst40w">,
        interleave<4, 1, "mve_vld41b", "mve_vld41h", "mve_vld41w", "mve_vst41b", "mve_vst41h", "mve_vst41w">,
        interleave<4, 2, "mve_vld42b", "mve_vld42h", "mve_vld42w", "mve_vst42b", "mve_vst42h", "mve_vst42w">,
        interleave<4, 3, "mve_vld43b", "mve_vld43h", "mve_vld43w", "mve_vst43b", "mve_vst43h", "mve_vst43w">,
    };
    // clang-format on
    if (!dc_has(s, aa32_mve) || a.qd > (a.four ? 4 : 6) || a.rn == 15 || (a.rn == 13 && a.w) || a.size == 3 ||
        (!a.four && a.pat >= 2)) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const MveInterleaveFn helper = (a.four ? four[a.pat] : two[a.pat])[a.size + (a.l ? 0 : 3)];
    const TCGv_i32 address = load_reg(s, a.rn);
    helper(cpu_env, tcg_constant_i32(a.qd), address);
    if (a.w) {
        tcg_gen_addi_i32(address, address, a.four ? 64 : 32);
        store_reg(s, a.rn, address);
    }
    mve_eci_writeback(s);
    return true;
}

// Floating point: the helpers of half and single precision, in that order.

template <class K, TCGHelperName H, TCGHelperName S>
inline constexpr auto fp_sized = std::array{named<&K::template run<float16>, H>, named<&K::template run<float32>, S>};
template <class K, TCGHelperName H, TCGHelperName S>
inline constexpr auto fp_sized_arg =
    std::array{named<&K::template run_arg<float16>, H>, named<&K::template run_arg<float32>, S>};
template <class K, TCGHelperName H, TCGHelperName S>
inline constexpr auto fp_sized_scalar =
    std::array{named<&K::template run_scalar<float16>, H>, named<&K::template run_scalar<float32>, S>};
template <class Fn>
using MveByPrecision = std::array<Fn, 2>;

/// The checks of every floating-point form; false when it is not allocated here.
bool mve_fp_allowed(const DisasContext* s) { return dc_has(s, aa32_mve_fp); }

bool mve_gen_fp3(DisasContext* s, const Fqq& a, MveByPrecision<MveQqqFn> helpers) {
    if (!mve_fp_allowed(s) || (a.qd | a.qn | a.qm) >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helpers[!a.half](cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

bool mve_gen_fp1(DisasContext* s, const Fq& a, MveByPrecision<MveQqFn> helpers) {
    if (!mve_fp_allowed(s) || (a.qd | a.qm) >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helpers[!a.half](cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qm));
    mve_update_eci(s);
    return true;
}

/// A one-source helper with a constant argument: a rounding mode or a number of fraction bits.
bool mve_gen_fp1_constant(DisasContext* s, int qd, int qm, bool half, MveByPrecision<MveQqiFn> helpers,
                          uint32_t value) {
    if (!mve_fp_allowed(s) || (qd | qm) >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    return mve_gen_qq_constant(s, qd, qm, helpers[!half], value);
}

/// VRINTN, VRINTA, VRINTZ, VRINTM and VRINTP, by the ARM rounding mode.
bool gen_mve_vrint_rmode(DisasContext* s, const Fq& a, int rmode) {
    static constexpr auto helpers =
        fp_sized_arg<MveFpUnaryKernel<MveFpRoundIntegral, true>, "mve_vrint_rm_h", "mve_vrint_rm_s">;
    return mve_gen_fp1_constant(s, a.qd, a.qm, a.half, helpers, uint32_t(arm_rmode_to_softfloat(rmode)));
}

/// VCVT between integers and floating point: the fixed-point helpers with no fraction bits.
bool gen_mve_vcvt_int(DisasContext* s, const Fq& a, MveByPrecision<MveQqiFn> helpers) {
    return mve_gen_fp1_constant(s, a.qd, a.qm, a.half, helpers, 0);
}

/// VCVTA, VCVTN, VCVTP and VCVTM.
bool mve_gen_vcvt_rmode(DisasContext* s, const Fq& a, MveByPrecision<MveQqiFn> helpers) {
    return mve_gen_fp1_constant(s, a.qd, a.qm, a.half, helpers, uint32_t(arm_rmode_to_softfloat(a.rmode)));
}

bool mve_gen_vcvt_fixed(DisasContext* s, const Fcvt& a, MveByPrecision<MveQqiFn> helpers) {
    return mve_gen_fp1_constant(s, a.qd, a.qm, a.half, helpers, uint32_t(a.fraction));
}

bool mve_gen_fp_scalar(DisasContext* s, const Fqr& a, MveByPrecision<MveQqrFn> helpers) {
    if (!mve_fp_allowed(s) || (a.qd | a.qn) >= 8 || a.rm == 13 || a.rm == 15) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helpers[!a.half](cpu_env, mve_qreg_env_ptr(a.qd), mve_qreg_env_ptr(a.qn), load_reg(s, a.rm));
    mve_update_eci(s);
    return true;
}

bool mve_gen_fp_reduce(DisasContext* s, const Fmaxv& a, MveByPrecision<MveReduceFn> helpers) {
    if (!mve_fp_allowed(s) || a.qm >= 8 || a.rda == 13 || a.rda == 15) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    load_reg_var(s, value, a.rda);
    helpers[!a.half](value, cpu_env, mve_qreg_env_ptr(a.qm), value);
    store_reg(s, a.rda, value);
    mve_update_eci(s);
    return true;
}

bool mve_gen_fp_vcmp(DisasContext* s, const Fcmp& a, MveByPrecision<MveCompareFn> helpers) {
    if (!mve_fp_allowed(s) || a.qm >= 8) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    helpers[!a.half](cpu_env, mve_qreg_env_ptr(a.qn), mve_qreg_env_ptr(a.qm));
    if (a.mask) {
        gen_vpst(s, a.mask);
    }
    mve_update_eci(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

bool mve_gen_fp_vcmp_scalar(DisasContext* s, const Fcmp& a, MveByPrecision<MveCompareScalarFn> helpers) {
    if (!mve_fp_allowed(s) || a.rm == 13) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 operand = a.rm == 15 ? tcg_constant_i32(0) : load_reg(s, a.rm);
    helpers[!a.half](cpu_env, mve_qreg_env_ptr(a.qn), operand);
    if (a.mask) {
        gen_vpst(s, a.mask);
    }
    mve_update_eci(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

// VCTP and the shifts of general registers.

/// VCTP: the first Rn elements (no more than a vector holds) become active in P0; predication of what follows
/// changes.
bool trans_VCTP(DisasContext* s, const Vctp& a) {
    if (!dc_has(s, aa32_mve) || a.rn == 13 || a.rn == 15) {
        return false;
    }
    if (!mve_prologue(s)) {
        return true;
    }
    const TCGv_i32 elements = load_reg(s, a.rn);
    const TCGv_i32 bytes = tcg_temp_new_i32();
    tcg_gen_umin_i32(elements, elements, tcg_constant_i32(16 >> a.size));
    tcg_gen_shli_i32(bytes, elements, a.size);
    gen_helper_mve_vctp(cpu_env, bytes);
    mve_update_eci(s);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
    return true;
}

enum class LongShiftKind { Asr, Lsl, Lsr, RoundSigned, RoundUnsigned };

/// The checks of the shifts of general registers, which lie under MOV and ORR: false leaves the word to them; a
/// form that is theirs but unusable here is an undefined instruction.
enum class ShiftCheck { NotMine, Undefined, Fine };

ShiftCheck long_shift_check(const DisasContext* s, bool fine) {
    if (!dc_has(s, ARM_FEATURE_V8_1M)) {
        return ShiftCheck::NotMine;
    }
    return dc_has(s, aa32_mve) && dc_has(s, ARM_FEATURE_M_MAIN) && fine ? ShiftCheck::Fine : ShiftCheck::Undefined;
}

/// Whether the instruction goes on to its code: an undefined one has had its exception emitted.
bool long_shift_proceeds(DisasContext* s, ShiftCheck check, bool& consumed) {
    consumed = check != ShiftCheck::NotMine;
    if (check == ShiftCheck::Undefined) {
        gen_undefined_insn(s);
    }
    return check == ShiftCheck::Fine;
}

/// The pair forms: RdaHi 15 is a form of one register, and RdaHi may not be the SP.
bool pair_shift_proceeds(DisasContext* s, const LongShift& a, bool& consumed, bool register_form = false) {
    if (a.rdahi == 15) {
        consumed = false;
        return false;
    }
    const bool fine =
        a.rdahi != 13 && (!register_form || (a.rm != 13 && a.rm != 15 && a.rm != a.rdahi && a.rm != a.rdalo));
    return long_shift_proceeds(s, long_shift_check(s, fine), consumed);
}

/// A rounding right shift by 1 to 32: (y >> 1) + (y & 1) with y shifted by one less.
void gen_rounding_shift_right_i64(TCGv_i64 value, int shift, bool is_signed) {
    const TCGv_i64 bit = tcg_temp_new_i64();
    if (is_signed) {
        tcg_gen_sari_i64(value, value, shift - 1);
    } else {
        tcg_gen_shri_i64(value, value, shift - 1);
    }
    tcg_gen_andi_i64(bit, value, 1);
    if (is_signed) {
        tcg_gen_sari_i64(value, value, 1);
    } else {
        tcg_gen_shri_i64(value, value, 1);
    }
    tcg_gen_add_i64(value, value, bit);
}

bool trans_long_shift_imm(DisasContext* s, const LongShift& a, LongShiftKind kind) {
    bool consumed = false;
    if (!pair_shift_proceeds(s, a, consumed)) {
        return consumed;
    }
    const TCGv_i64 value = mve_load_pair(s, a.rdalo, a.rdahi, true);
    switch (kind) {
    case LongShiftKind::Asr: tcg_gen_sari_i64(value, value, a.shift); break;
    case LongShiftKind::Lsl: tcg_gen_shli_i64(value, value, a.shift); break;
    case LongShiftKind::Lsr: tcg_gen_shri_i64(value, value, a.shift); break;
    case LongShiftKind::RoundSigned: gen_rounding_shift_right_i64(value, a.shift, true); break;
    case LongShiftKind::RoundUnsigned: gen_rounding_shift_right_i64(value, a.shift, false); break;
    }
    mve_store_pair(s, a.rdalo, a.rdahi, value);
    return true;
}

using MveLongShiftFn = void (*)(TCGv_i64 result, TCGv_ptr env, TCGv_i64 value, TCGv_i32 shift);
using MveShiftFn = void (*)(TCGv_i32 result, TCGv_ptr env, TCGv_i32 value, TCGv_i32 shift);

/// SQSHLL and UQSHLL by an immediate.
bool trans_long_shift_sat(DisasContext* s, const LongShift& a, MveLongShiftFn helper) {
    bool consumed = false;
    if (!pair_shift_proceeds(s, a, consumed)) {
        return consumed;
    }
    const TCGv_i64 value = mve_load_pair(s, a.rdalo, a.rdahi, true);
    helper(value, cpu_env, value, tcg_constant_i32(a.shift));
    mve_store_pair(s, a.rdalo, a.rdahi, value);
    return true;
}

/// ASRL, LSLL, SQRSHRL and UQRSHLL by a register, which may not be one of the pair.
bool trans_long_shift_reg(DisasContext* s, const LongShift& a, MveLongShiftFn helper) {
    bool consumed = false;
    if (!pair_shift_proceeds(s, a, consumed, true)) {
        return consumed;
    }
    const TCGv_i64 value = mve_load_pair(s, a.rdalo, a.rdahi, true);
    helper(value, cpu_env, value, load_reg(s, a.rm));
    mve_store_pair(s, a.rdalo, a.rdahi, value);
    return true;
}

/// The forms of one register, Rda, which may not be the SP or the PC.
bool shift_proceeds(DisasContext* s, const LongShift& a, bool& consumed, bool register_form = false) {
    const bool fine = a.rda != 13 && a.rda != 15 && (!register_form || (a.rm != 13 && a.rm != 15 && a.rm != a.rda));
    return long_shift_proceeds(s, long_shift_check(s, fine), consumed);
}

/// SQSHL and UQSHL of one register by an immediate.
bool trans_shift_sat(DisasContext* s, const LongShift& a, MveShiftFn helper) {
    bool consumed = false;
    if (!shift_proceeds(s, a, consumed)) {
        return consumed;
    }
    const TCGv_i32 value = load_reg(s, a.rda);
    helper(value, cpu_env, value, tcg_constant_i32(a.shift));
    store_reg(s, a.rda, value);
    return true;
}

/// SRSHR and URSHR: rounding right shifts of one register by 1 to 32.
bool trans_shift_round(DisasContext* s, const LongShift& a, bool is_signed) {
    bool consumed = false;
    if (!shift_proceeds(s, a, consumed)) {
        return consumed;
    }
    const TCGv_i64 value = tcg_temp_new_i64();
    const TCGv_i32 word = load_reg(s, a.rda);
    if (is_signed) {
        tcg_gen_ext_i32_i64(value, word);
    } else {
        tcg_gen_extu_i32_i64(value, word);
    }
    gen_rounding_shift_right_i64(value, a.shift, is_signed);
    tcg_gen_extrl_i64_i32(word, value);
    store_reg(s, a.rda, word);
    return true;
}

/// SQRSHR and UQRSHL by a register other than Rda.
bool trans_shift_reg(DisasContext* s, const LongShift& a, MveShiftFn helper) {
    bool consumed = false;
    if (!shift_proceeds(s, a, consumed, true)) {
        return consumed;
    }
    const TCGv_i32 value = load_reg(s, a.rda);
    helper(value, cpu_env, value, load_reg(s, a.rm));
    store_reg(s, a.rda, value);
    return true;
}

}  // namespace

#include "arm/translate/a32/mve.decode.inc"

bool disas_mve(DisasContext* s, uint32_t insn) { return disas_mve_int(s, insn) || disas_mve_fp(s, insn); }

bool disas_mve_thumb(DisasContext* s, uint32_t insn) { return disas_mve_t32(s, insn); }

}  // namespace zova
