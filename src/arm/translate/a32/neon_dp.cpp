// Neon data processing: three registers of the same or of different lengths, shifts by an immediate, modified
// immediates, two-register operations, VEXT, VTBL and VDUP of a scalar. Whole-register operations come from the
// shared vector expanders and helper tables; Neon's floating point always uses the standard FPSCR value.

#include "arm/cpu/cpu.h"
#include "arm/helpers/aarch32.h"
#include "arm/helpers/crypto.h"
#include "arm/helpers/vfp.h"
#include "arm/translate/a32/translate_a32.h"
#include "arm/translate/a64/simd.h"

namespace zova {
namespace {

#include "arm/translate/a32/neon_dp.records.inc"

TCGv_ptr neon_fpstatus_ptr(unsigned vece) {
    return fpstatus_ptr(vece == MO_16 ? FP_STATUS_STANDARD_HALF : FP_STATUS_STANDARD);
}

template <class Op, bool Accumulate = false>
void neon_fp3(const VecOperands& o) {
    tcg_gen_gvec_3_ptr_helper(o.d, o.a, o.b, neon_fpstatus_ptr(o.vece), o.oprsz, o.maxsz, o.data,
                              fp_map3<Op, Accumulate>[o.vece]);
}

template <class Op>
void neon_fp_pairwise3(const VecOperands& o) {
    tcg_gen_gvec_3_ptr_helper(o.d, o.a, o.b, neon_fpstatus_ptr(o.vece), o.oprsz, o.maxsz, o.data,
                              fp_pairwise_map3<Op>[o.vece]);
}

template <class Op>
void neon_fp2(const VecOperands& o) {
    tcg_gen_gvec_2_ptr_helper(o.d, o.a, neon_fpstatus_ptr(o.vece), o.oprsz, o.maxsz, o.data, fp_map2<Op>[o.vece]);
}

/// The checks of every Neon operation: the feature, D16 to D31, and even numbers for Q registers. Then the access
/// check, after which `*go_on` says whether to emit.
bool neon_checks(DisasContext* s, std::initializer_list<int> dregs, std::initializer_list<int> qregs, bool* go_on) {
    *go_on = false;
    if (!dc_has(s, ARM_FEATURE_NEON)) {
        return false;
    }
    for (const int reg : dregs) {
        if (!vfp_has_d32(s) && (reg & 0x10)) {
            return false;
        }
    }
    for (const int reg : qregs) {
        if ((reg & 1) || (!vfp_has_d32(s) && (reg & 0x10))) {
            return false;
        }
    }
    *go_on = asimd_access_check(s);
    return true;
}

VecOperands neon_operands(unsigned vece, int vd, int vn, int vm, bool q, int32_t data = 0) {
    const uint32_t size = q ? 16 : 8;
    return {vece, vfp_dreg_offset(vd), vfp_dreg_offset(vn), vfp_dreg_offset(vm), size, size, data};
}

/// Size 01 is half precision, which needs its arithmetic.
bool half_allowed(const DisasContext* s, int size) { return size != MO_16 || dc_has(s, aa32_fp16_arith); }

/// An operation of three registers of one length: d = op(n, m).
bool gen_3same(DisasContext* s, const Neon& a, unsigned vece, int first, int second, VecEmitter* emit) {
    bool go_on;
    if (!(a.q ? neon_checks(s, {}, {a.vd, a.vn, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vn, a.vm}, {}, &go_on))) {
        return false;
    }
    if (go_on) {
        emit(neon_operands(vece, a.vd, first, second, a.q));
    }
    return true;
}

bool trans_3same(DisasContext* s, const Neon& a, VecEmitter* emit) { return gen_3same(s, a, a.size, a.vn, a.vm, emit); }

/// The shifts by a register take the value from Vm and the count from Vn.
bool trans_3same_shift(DisasContext* s, const Neon& a, VecEmitter* emit) {
    return gen_3same(s, a, a.size, a.vm, a.vn, emit);
}

/// The pairwise operations have D registers only.
bool trans_3same_pairwise(DisasContext* s, const Neon& a, VecEmitter* emit) {
    return !a.q && gen_3same(s, a, a.size, a.vn, a.vm, emit);
}

template <GVecGen3Fn* F>
void logic3(const VecOperands& o) {
    F(MO_64, o.d, o.a, o.b, o.oprsz, o.maxsz);
}

bool trans_3same_logic(DisasContext* s, const Neon& a, GVecGen3Fn* operation) {
    bool go_on;
    if (!(a.q ? neon_checks(s, {}, {a.vd, a.vn, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vn, a.vm}, {}, &go_on))) {
        return false;
    }
    if (go_on) {
        const VecOperands o = neon_operands(MO_64, a.vd, a.vn, a.vm, a.q);
        operation(MO_64, o.d, o.a, o.b, o.oprsz, o.maxsz);
    }
    return true;
}

/// VBSL, VBIT and VBIF: bits of Vn or Vm, chosen by Vd, by Vm, or by the inverse of Vm.
bool trans_bitsel(DisasContext* s, const Neon& a) {
    bool go_on;
    if (!(a.q ? neon_checks(s, {}, {a.vd, a.vn, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vn, a.vm}, {}, &go_on))) {
        return false;
    }
    if (go_on) {
        const VecOperands o = neon_operands(MO_64, a.vd, a.vn, a.vm, a.q);
        switch (a.size) {
        case 1: tcg_gen_gvec_bitsel(MO_64, o.d, o.d, o.a, o.b, o.oprsz, o.maxsz); break;
        case 2: tcg_gen_gvec_bitsel(MO_64, o.d, o.b, o.a, o.d, o.oprsz, o.maxsz); break;
        default: tcg_gen_gvec_bitsel(MO_64, o.d, o.b, o.d, o.a, o.oprsz, o.maxsz); break;
        }
    }
    return true;
}

/// Bit 20 chooses halves, which need their arithmetic, over singles.
bool trans_3same_fp(DisasContext* s, const Neon& a, VecEmitter* emit) {
    const unsigned vece = a.size & 1 ? MO_16 : MO_32;
    return (vece == MO_32 || dc_has(s, aa32_fp16_arith)) && gen_3same(s, a, vece, a.vn, a.vm, emit);
}

bool trans_3same_fp_pairwise(DisasContext* s, const Neon& a, VecEmitter* emit) {
    return !a.q && trans_3same_fp(s, a, emit);
}

bool trans_modified_immediate(DisasContext* s, const NeonImm& a) {
    // The double of cmode 1111 with op set is AdvSIMD's only.
    if (a.cmode == 15 && a.op) {
        return false;
    }
    bool go_on;
    if (!(a.q ? neon_checks(s, {}, {a.vd}, &go_on) : neon_checks(s, {a.vd}, {}, &go_on))) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const uint64_t imm = expand_modified_immediate(a.op, a.cmode, a.imm);
    const uint32_t d = vfp_dreg_offset(a.vd), size = a.q ? 16 : 8;
    const bool is_logic = a.cmode < 12 && (a.cmode & 1);
    if (is_logic && a.op) {
        tcg_gen_gvec_andi(MO_64, d, d, ~imm, size, size);  // VBIC
    } else if (is_logic) {
        tcg_gen_gvec_ori(MO_64, d, d, imm, size, size);  // VORR
    } else {
        const bool invert = a.op && a.cmode < 14;  // VMVN
        tcg_gen_gvec_dup_imm(MO_64, d, size, size, invert ? ~imm : imm);
    }
    return true;
}

bool gen_shift_checks(DisasContext* s, const NeonShift& a, bool* go_on) {
    return a.q ? neon_checks(s, {}, {a.vd, a.vm}, go_on) : neon_checks(s, {a.vd, a.vm}, {}, go_on);
}

/// VSHR, VSRA, VRSHR and VRSRA: the field holds the element width less the count.
bool trans_shift_right(DisasContext* s, const NeonShift& a, bool round, bool accumulate) {
    bool go_on;
    if (!gen_shift_checks(s, a, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const int bits = 8 << a.size;
    const int count = bits - a.shift;
    const uint32_t d = vfp_dreg_offset(a.vd), m = vfp_dreg_offset(a.vm), size = a.q ? 16 : 8;
    GVecGen2iFn* operation;
    if (round) {
        operation = accumulate ? (a.u ? gen_gvec_ursra : gen_gvec_srsra) : (a.u ? gen_gvec_urshr : gen_gvec_srshr);
    } else if (accumulate) {
        operation = a.u ? gen_gvec_usra : gen_gvec_ssra;
    } else if (a.u) {
        // A logical shift by the whole width clears the element.
        if (count == bits) {
            tcg_gen_gvec_dup_imm(MO_64, d, size, size, 0);
            return true;
        }
        operation = tcg_gen_gvec_shri;
    } else {
        tcg_gen_gvec_sari(a.size, d, m, std::min(count, bits - 1), size, size);
        return true;
    }
    operation(a.size, d, m, count, size, size);
    return true;
}

/// VSRI and VSHL or VSLI by an immediate.
bool trans_shift_insert(DisasContext* s, const NeonShift& a, bool left) {
    bool go_on;
    if (!gen_shift_checks(s, a, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const uint32_t d = vfp_dreg_offset(a.vd), m = vfp_dreg_offset(a.vm), size = a.q ? 16 : 8;
    if (!left) {
        gen_gvec_sri(a.size, d, m, (8 << a.size) - a.shift, size, size);
    } else if (a.u) {
        gen_gvec_sli(a.size, d, m, a.shift, size, size);
    } else {
        tcg_gen_gvec_shli(a.size, d, m, a.shift, size, size);
    }
    return true;
}

/// The long and wide forms: Qd from two D registers, or from Qn and Dm with `wide`.
bool trans_3diff(DisasContext* s, const NeonLong& a, VecEmitter* emit, bool long_result, bool wide) {
    bool go_on;
    const bool ok = wide ? neon_checks(s, {a.vm}, {a.vd, a.vn}, &go_on) : neon_checks(s, {a.vn, a.vm}, {a.vd}, &go_on);
    if (!ok || !long_result) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    // The kernels read every source element before they write, so a D register may be half of Qd.
    emit(neon_operands(a.size, a.vd, a.vn, a.vm, true));
    return true;
}

/// VMULL.P64: one product of two doublewords, carry-less.
bool trans_VMULL_p64(DisasContext* s, const NeonLong& a) {
    bool go_on;
    if (!neon_checks(s, {a.vn, a.vm}, {a.vd}, &go_on)) {
        return false;
    }
    if (go_on) {
        ool3<poly_mul_long_64>(neon_operands(MO_64, a.vd, a.vn, a.vm, true));
    }
    return true;
}

/// VADDHN, VRADDHN, VSUBHN and VRSUBHN: Dd from the top halves of the elements of Qn and Qm combined.
bool trans_high_narrow(DisasContext* s, const NeonLong& a, VecEmitter* emit) {
    bool go_on;
    if (!neon_checks(s, {a.vd}, {a.vn, a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        emit({unsigned(a.size), vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vn), vfp_dreg_offset(a.vm), 8, 8, 0});
    }
    return true;
}

/// VSHLL and VMOVL: each element of Dm widened to Qd and shifted left.
bool trans_VSHLL(DisasContext* s, const NeonShift& a, VecEmitter* emit) {
    bool go_on;
    if (a.size == MO_64 || !neon_checks(s, {a.vm}, {a.vd}, &go_on)) {
        return false;
    }
    if (go_on) {
        emit({unsigned(a.size), vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vm), 0, 16, 16, a.shift});
    }
    return true;
}

/// VSHLL by the width of the element, which the shifts by an immediate cannot encode.
bool trans_VSHLL_max(DisasContext* s, const Neon2& a) {
    bool go_on;
    if (!neon_checks(s, {a.vm}, {a.vd}, &go_on)) {
        return false;
    }
    if (go_on) {
        ool2<long2<ULane, VecShiftLeft>>(
            {unsigned(a.size), vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vm), 0, 16, 16, 8 << a.size});
    }
    return true;
}

/// VQSHL and VQSHLU by an immediate.
bool trans_shift_left_sat(DisasContext* s, const NeonShift& a, VecEmitter* emit) {
    bool go_on;
    if (!gen_shift_checks(s, a, &go_on)) {
        return false;
    }
    if (go_on) {
        emit(neon_operands(a.size, a.vd, a.vm, a.vm, a.q, a.shift));
    }
    return true;
}

/// VCVT between floating point and fixed point of the same width: singles and 32 bits, or halves and 16 bits. The
/// fraction bits are 64 less the shift field, which has bit 5 set for both. To fixed point rounds toward zero; from
/// it, to nearest, as the standard FPSCR value does.
bool trans_VCVT_fixed(DisasContext* s, const NeonShift& a, VecEmitter* emit, bool to_fixed, MemOp size = MO_32) {
    bool go_on;
    if (a.size != MO_32 || !half_allowed(s, size) || !gen_shift_checks(s, a, &go_on)) {
        return false;
    }
    if (go_on) {
        const int fraction = 32 - a.shift;
        const int32_t data = to_fixed ? fraction << 3 | arm_rmode_to_softfloat(FPROUNDING_ZERO) : fraction;
        emit(neon_operands(size, a.vd, a.vm, a.vm, a.q, data));
    }
    return true;
}

/// The narrowing shifts, VSHRN to VQRSHRUN: the count goes to the helper.
bool trans_narrow_shift(DisasContext* s, const NeonShift& a, VecEmitter* emit) {
    bool go_on;
    if (a.size == MO_64 || !neon_checks(s, {a.vd}, {a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        emit({unsigned(a.size), vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vm), 0, 8, 8, (8 << a.size) - a.shift});
    }
    return true;
}

/// VMOVN, VQMOVN and VQMOVUN: Qm into the elements of half the width of Dd.
bool trans_narrow(DisasContext* s, const Neon2& a, VecEmitter* emit) {
    bool go_on;
    if (!neon_checks(s, {a.vd}, {a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        emit({unsigned(a.size), vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vm), 0, 8, 8, 0});
    }
    return true;
}

/// The scalar operand, copied to every element of the scratch vector.
uint32_t gen_scalar_operand(const NeonScalar& a) {
    const uint32_t scratch = offsetof(ARMCPUState, vfp.scratch);
    tcg_gen_gvec_dup_mem(a.size, scratch, vfp_dreg_offset(a.vm) + (a.index << a.size), 16, 16);
    return scratch;
}

bool gen_scalar(DisasContext* s, const NeonScalar& a, unsigned vece, VecEmitter* emit) {
    bool go_on;
    if (!(a.q ? neon_checks(s, {a.vm}, {a.vd, a.vn}, &go_on) : neon_checks(s, {a.vd, a.vn, a.vm}, {}, &go_on))) {
        return false;
    }
    if (go_on) {
        const uint32_t size = a.q ? 16 : 8;
        emit({vece, vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vn), gen_scalar_operand(a), size, size, 0});
    }
    return true;
}

bool trans_scalar(DisasContext* s, const NeonScalar& a, VecEmitter* emit) { return gen_scalar(s, a, a.size, emit); }

bool trans_scalar_fp(DisasContext* s, const NeonScalar& a, VecEmitter* emit) {
    return half_allowed(s, a.size) && gen_scalar(s, a, a.size, emit);
}

/// The long forms, whose U bit is where the others have Q: Qd from Dn and the scalar.
bool trans_scalar_long(DisasContext* s, const NeonScalar& a, VecEmitter* emit) {
    bool go_on;
    if (!neon_checks(s, {a.vn, a.vm}, {a.vd}, &go_on)) {
        return false;
    }
    if (go_on) {
        emit({unsigned(a.size), vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vn), gen_scalar_operand(a), 16, 16, 0});
    }
    return true;
}

enum class PermuteKind { Transpose, Unzip, Zip };

/// VTRN, VUZP and VZIP, which rearrange the elements of Vd and Vm between them.
bool trans_permute(DisasContext* s, const Neon2& a, PermuteKind kind) {
    bool go_on;
    if (a.size == MO_64 || (kind != PermuteKind::Transpose && !a.q && a.size == MO_32) ||
        !(a.q ? neon_checks(s, {}, {a.vd, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vm}, {}, &go_on))) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const MemOp size = MemOp(a.size);
    const int count = (a.q ? 16 : 8) >> size;
    // Every element of both is read before any is written.
    TCGv_i32 d[16], m[16];
    for (int i = 0; i < count; i++) {
        d[i] = tcg_temp_new_i32();
        m[i] = tcg_temp_new_i32();
        TCGGen<TCGv_i32>::ld_by_memop(d[i], cpu_env, vfp_dreg_offset(a.vd) + (i << size), size);
        TCGGen<TCGv_i32>::ld_by_memop(m[i], cpu_env, vfp_dreg_offset(a.vm) + (i << size), size);
    }
    const auto element = [&](int i) { return i < count ? d[i] : m[i - count]; };
    for (int i = 0; i < 2 * count; i++) {
        TCGv_i32 value;
        switch (kind) {
        case PermuteKind::Zip: value = i % 2 ? m[i / 2] : d[i / 2]; break;
        case PermuteKind::Unzip: value = element(i < count ? 2 * i : 2 * (i - count) + 1); break;
        default: {
            // Pairs: the odd elements of d swap with the even ones of m.
            const int j = i % count;
            const bool in_d = i < count;
            value = in_d ? (j % 2 ? m[j - 1] : d[j]) : (j % 2 ? m[j] : d[j + 1]);
            break;
        }
        }
        const int reg = i < count ? a.vd : a.vm;
        TCGGen<TCGv_i32>::st_by_memop(value, cpu_env, vfp_dreg_offset(reg) + ((i % count) << size), size);
    }
    return true;
}

/// VEXT: bytes from imm on of the pair Vm:Vn.
bool trans_VEXT(DisasContext* s, const NeonExt& a) {
    bool go_on;
    if (!(a.q ? neon_checks(s, {}, {a.vd, a.vn, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vn, a.vm}, {}, &go_on)) ||
        (!a.q && a.imm > 7)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const int words = a.q ? 2 : 1;
    // The doublewords of n and then m, all read before the first is written.
    TCGv_i64 source[4];
    for (int i = 0; i < words; i++) {
        source[i] = tcg_temp_new_i64();
        source[words + i] = tcg_temp_new_i64();
        tcg_gen_ld_i64(source[i], cpu_env, vfp_dreg_offset(a.vn + i));
        tcg_gen_ld_i64(source[words + i], cpu_env, vfp_dreg_offset(a.vm + i));
    }
    const int first = a.imm / 8, bits = (a.imm % 8) * 8;
    for (int i = 0; i < words; i++) {
        const TCGv_i64 result = tcg_temp_new_i64();
        if (bits == 0) {
            tcg_gen_mov_i64(result, source[first + i]);
        } else {
            tcg_gen_extract2_i64(result, source[first + i], source[first + i + 1], bits);
        }
        tcg_gen_st_i64(result, cpu_env, vfp_dreg_offset(a.vd + i));
    }
    return true;
}

bool trans_2misc(DisasContext* s, const Neon2& a, VecEmitter* emit, int32_t data = 0) {
    bool go_on;
    if (!(a.q ? neon_checks(s, {}, {a.vd, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vm}, {}, &go_on))) {
        return false;
    }
    if (go_on) {
        emit(neon_operands(a.size, a.vd, a.vm, a.vm, a.q, data));
    }
    return true;
}

/// VREV16, VREV32 and VREV64: `group` is the log2 of the bytes in which the elements are reversed.
bool trans_VREV(DisasContext* s, const Neon2& a, int group) {
    return a.size < group && trans_2misc(s, a, ool2<reverse2>, group);
}

/// VPADDL and VPADAL.
bool trans_VPADDL(DisasContext* s, const Neon2& a, VecEmitter* emit) { return trans_2misc(s, a, emit); }

bool trans_2misc_fp(DisasContext* s, const Neon2& a, VecEmitter* emit) {
    return half_allowed(s, a.size) && trans_2misc(s, a, emit);
}

/// VRINTN, VRINTX, VRINTA, VRINTZ, VRINTM and VRINTP; `rmode` is -1 for the mode of the status.
bool trans_VRINT(DisasContext* s, const Neon2& a, VecEmitter* emit, int rmode) {
    return dc_has(s, ARM_FEATURE_V8) && half_allowed(s, a.size) &&
           trans_2misc(s, a, emit, rmode < 0 ? 0 : arm_rmode_to_softfloat(rmode));
}

/// VCVTA, VCVTN, VCVTP and VCVTM to integers of the element's width, with the rounding in bits 9 and 8.
bool trans_VCVT_directed(DisasContext* s, const Neon2& a) {
    constexpr int roundings[] = {FPROUNDING_TIEAWAY, FPROUNDING_TIEEVEN, FPROUNDING_POSINF, FPROUNDING_NEGINF};
    if (!dc_has(s, ARM_FEATURE_V8) || !half_allowed(s, a.size)) {
        return false;
    }
    const int32_t data = arm_rmode_to_softfloat(roundings[(a.opc2 >> 1) & 3]);
    return trans_2misc(s, a, a.opc2 & 1 ? neon_fp2<FpToInt<true>> : neon_fp2<FpToInt<false>>, data);
}

/// AESE, AESD, AESMC, AESIMC and the SHA-1 and SHA-256 operations of one register, all on Q registers.
bool trans_crypto2(DisasContext* s, const Neon2& a, GVecHelper2* helper, int32_t data) {
    bool go_on;
    if (!neon_checks(s, {}, {a.vd, a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        tcg_gen_gvec_2_helper(vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vm), 16, 16, data, helper);
    }
    return true;
}

/// The SHA-1 and SHA-256 operations of three Q registers.
bool trans_crypto3(DisasContext* s, const Neon& a, GVecHelper3* helper, int32_t data) {
    bool go_on;
    if (!neon_checks(s, {}, {a.vd, a.vn, a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        tcg_gen_gvec_3_helper(vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vn), vfp_dreg_offset(a.vm), 16, 16, data,
                              helper);
    }
    return true;
}

/// VCVT.F16.F32: the four singles of Qm to halves in Dd, all read before Dd is written.
bool trans_VCVT_f16_f32(DisasContext* s, const Neon2& a) {
    bool go_on;
    if (!dc_has(s, aa32_fp16_single_conv) || !neon_checks(s, {a.vd}, {a.vm}, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const TCGv_ptr status = fpstatus_ptr(FP_STATUS_STANDARD);
    const TCGv_i32 ahp = get_ahp_flag();
    TCGv_i32 halves[4];
    for (int i = 0; i < 4; i++) {
        const TCGv_i32 single = tcg_temp_new_i32();
        halves[i] = tcg_temp_new_i32();
        tcg_gen_ld_i32(single, cpu_env, vfp_dreg_offset(a.vm) + 4 * i);
        fp_helper<fp_to_half<float32>, "vfp_fcvt_f32_to_f16">(halves[i], single, ahp, status);
    }
    for (int word = 0; word < 2; word++) {
        tcg_gen_deposit_i32(halves[2 * word], halves[2 * word], halves[2 * word + 1], 16, 16);
        tcg_gen_st_i32(halves[2 * word], cpu_env, vfp_dreg_offset(a.vd) + 4 * word);
    }
    return true;
}

/// VCVT.F32.F16: the four halves of Dm to singles in Qd.
bool trans_VCVT_f32_f16(DisasContext* s, const Neon2& a) {
    bool go_on;
    if (!dc_has(s, aa32_fp16_single_conv) || !neon_checks(s, {a.vm}, {a.vd}, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const TCGv_ptr status = fpstatus_ptr(FP_STATUS_STANDARD);
    const TCGv_i32 ahp = get_ahp_flag();
    const TCGv_i32 words[2] = {tcg_temp_new_i32(), tcg_temp_new_i32()};
    for (int word = 0; word < 2; word++) {
        tcg_gen_ld_i32(words[word], cpu_env, vfp_dreg_offset(a.vm) + 4 * word);
    }
    for (int i = 0; i < 4; i++) {
        const TCGv_i32 half = tcg_temp_new_i32(), single = tcg_temp_new_i32();
        tcg_gen_extract_i32(half, words[i / 2], (i % 2) * 16, 16);
        fp_helper<fp_from_half<float32>, "vfp_fcvt_f16_to_f32">(single, half, ahp, status);
        tcg_gen_st_i32(single, cpu_env, vfp_dreg_offset(a.vd) + 4 * i);
    }
    return true;
}

/// VCVT.BF16.F32: the four singles of Qm to BFloat16 in Dd, two to a word.
bool trans_VCVT_bf16_f32(DisasContext* s, const Neon2& a) {
    bool go_on;
    if (!dc_has(s, aa32_bf16) || !neon_checks(s, {a.vd}, {a.vm}, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const TCGv_ptr status = fpstatus_ptr(FP_STATUS_STANDARD);
    const TCGv_i64 pairs[2] = {tcg_temp_new_i64(), tcg_temp_new_i64()};
    for (int i = 0; i < 2; i++) {
        tcg_gen_ld_i64(pairs[i], cpu_env, vfp_dreg_offset(a.vm + i));
    }
    for (int i = 0; i < 2; i++) {
        const TCGv_i32 packed = tcg_temp_new_i32();
        fp_helper<fp_pair_to_bfloat16, "bfcvt_pair">(packed, pairs[i], status);
        tcg_gen_st_i32(packed, cpu_env, vfp_dreg_offset(a.vd) + 4 * i);
    }
    return true;
}

/// VCVT to integers, toward zero.
bool trans_VCVT_to_int(DisasContext* s, const Neon2& a, bool is_unsigned) {
    bool go_on;
    if (!half_allowed(s, a.size) ||
        !(a.q ? neon_checks(s, {}, {a.vd, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vm}, {}, &go_on))) {
        return false;
    }
    if (go_on) {
        const VecOperands o = neon_operands(a.size, a.vd, a.vm, a.vm, a.q, arm_rmode_to_softfloat(FPROUNDING_ZERO));
        (is_unsigned ? neon_fp2<FpToInt<true>> : neon_fp2<FpToInt<false>>)(o);
    }
    return true;
}

bool trans_VSWP(DisasContext* s, const Neon2& a) {
    bool go_on;
    if (a.size != 0 || !(a.q ? neon_checks(s, {}, {a.vd, a.vm}, &go_on) : neon_checks(s, {a.vd, a.vm}, {}, &go_on))) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    for (int piece = 0; piece < (a.q ? 2 : 1); piece++) {
        const TCGv_i64 d = tcg_temp_new_i64(), m = tcg_temp_new_i64();
        tcg_gen_ld_i64(d, cpu_env, vfp_dreg_offset(a.vd + piece));
        tcg_gen_ld_i64(m, cpu_env, vfp_dreg_offset(a.vm + piece));
        tcg_gen_st_i64(m, cpu_env, vfp_dreg_offset(a.vd + piece));
        tcg_gen_st_i64(d, cpu_env, vfp_dreg_offset(a.vm + piece));
    }
    return true;
}

/// VTBL and VTBX: bytes of a table of one to four registers from Vn on, by the indices in Vm.
bool trans_VTBL(DisasContext* s, const NeonTable& a) {
    bool go_on;
    if (!neon_checks(s, {a.vd, a.vn, a.vm}, {}, &go_on) || a.vn + a.len + 1 > 32) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const TCGv_i64 indices = tcg_temp_new_i64(), defaults = tcg_temp_new_i64(), result = tcg_temp_new_i64();
    tcg_gen_ld_i64(indices, cpu_env, vfp_dreg_offset(a.vm));
    if (a.extension) {
        tcg_gen_ld_i64(defaults, cpu_env, vfp_dreg_offset(a.vd));
    } else {
        tcg_gen_movi_i64(defaults, 0);
    }
    gen_helper_neon_tbl(result, cpu_env, tcg_constant_i32(a.vn << 2 | a.len), indices, defaults);
    tcg_gen_st_i64(result, cpu_env, vfp_dreg_offset(a.vd));
    return true;
}

bool trans_VDUP_scalar(DisasContext* s, const NeonDup& a) {
    bool go_on;
    if ((a.imm & 7) == 0 ||
        !(a.q ? neon_checks(s, {a.vm}, {a.vd}, &go_on) : neon_checks(s, {a.vd, a.vm}, {}, &go_on))) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    const MemOp size = a.imm & 1 ? MO_8 : a.imm & 2 ? MO_16 : MO_32;
    const int index = a.imm >> (size + 1);
    const uint32_t bytes = a.q ? 16 : 8;
    tcg_gen_gvec_dup_mem(size, vfp_dreg_offset(a.vd), vfp_dreg_offset(a.vm) + (index << size), bytes, bytes);
    return true;
}

}  // namespace

#include "arm/translate/a32/neon_dp.decode.inc"

}  // namespace zova
