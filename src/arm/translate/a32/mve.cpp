// The M-profile vector instructions. Each runs one helper that does all the beats that remain and applies the
// predication; only an instruction that is neither predicated nor continued from a partly done state may use inline
// vector code instead. After the instruction the translator's copy of ECI follows the state that the helper leaves.

#include <array>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/mve.h"
#include "arm/translate/a32/translate_a32.h"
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
        tcg_gen_st_i32(tcg_constant_i32(s->eci << 4), cpu_env, offsetof(ARMCPUState, it_state));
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
/// An operation that does not depend on the element size, such as the bitwise ones.
template <class Fn>
constexpr MveBySize<Fn> helpers_any(Fn f) {
    return {f, f, f, f};
}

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
            tcg_gen_gvec_dup_imm(MO_64, d, MVE_QREG_BYTES, MVE_QREG_BYTES, value);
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

}  // namespace

#include "arm/translate/a32/mve.decode.inc"

}  // namespace zova
