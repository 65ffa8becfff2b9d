// Which vector ops the host has at which element sizes, and how it makes up for those that it nearly has.

#include <utility>

#include "base/util/assertions.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/op_vec.h"
#include "jit/tcg/x86_64/host_features.h"
#include "jit/tcg/x86_64/target.h"

namespace zova {
namespace {

using enum TCGOpcode;

template <class... Sources>
void emit(TCGOpcode opc, unsigned vece, std::initializer_list<uint64_t> consts, TCGv_vec d, Sources... sources) {
    tcg_gen_vec_op(opc, tcg_vec_type(d), vece, {d.index, sources.index...}, consts);
}

/// Works on bytes in 16-bit lanes. `half` is given a new vector and the unpacking op for one half of the bytes,
/// and leaves its results there for `pack` to gather.
template <class Half>
void expand_bytewise(TCGOpcode pack, TCGv_vec d, Half half) {
    // The bytes of a 64-bit vector all fit the low half of a 128-bit one.
    const bool is_short = tcg_vec_type(d) == TCG_TYPE_V64;
    const TCGType type = is_short ? TCG_TYPE_V128 : tcg_vec_type(d);
    const TCGv_vec low = tcg_temp_new_vec(type);
    const TCGv_vec high = is_short ? low : tcg_temp_new_vec(type);
    half(low, x86_punpckl_vec);
    if (!is_short) {
        half(high, x86_punpckh_vec);
    }
    emit(pack, MO_8, {}, d, low, high);
    tcg_temp_free(low, high);
}

void expand_byte_mul(TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    expand_bytewise(x86_packus_vec, d, [=](TCGv_vec product, TCGOpcode unpack) {
        // With one factor in the upper byte, the low byte of the product lands there and the rest is lost.
        const TCGv_vec zero = tcg_constant_vec_like(product, MO_8, 0), raised = tcg_temp_new_vec_like(product);
        emit(unpack, MO_8, {}, product, a, zero);
        emit(unpack, MO_8, {}, raised, zero, b);
        tcg_gen_mul_vec(MO_16, product, product, raised);
        tcg_gen_shri_vec(MO_16, product, product, 8);
        tcg_temp_free(raised);
    });
}

void expand_byte_sari(TCGv_vec d, TCGv_vec a, unsigned count) {
    expand_bytewise(x86_packss_vec, d, [=](TCGv_vec doubled, TCGOpcode unpack) {
        emit(unpack, MO_8, {}, doubled, a, a);
        tcg_gen_sari_vec(MO_16, doubled, doubled, count + 8);
    });
}

/// Shifts 16-bit lanes, and clears the bits that have crossed from one byte into the other.
void expand_byte_shift(TCGOpcode opc, TCGv_vec d, TCGv_vec a, unsigned count) {
    emit(opc, MO_16, {count}, d, a);
    tcg_gen_and_vec(MO_8, d, d, tcg_constant_vec_like(d, MO_8, opc == shli_vec ? 0xff << count : 0xff >> count));
}

void expand_sari64(TCGv_vec d, TCGv_vec a, unsigned count) {
    const TCGv_vec signs = tcg_temp_new_vec_like(d);
    if (count <= 32) {
        // A 32-bit arithmetic shift gets the upper halves right, and a 64-bit logical one the lower.
        constexpr uint64_t UPPER_HALVES = 0xaa;
        tcg_gen_sari_vec(MO_32, signs, a, count == 32 ? 31 : count);
        tcg_gen_shri_vec(MO_64, d, a, count);
        emit(x86_blend_vec, MO_32, {UPPER_HALVES}, d, d, signs);
    } else {
        tcg_gen_cmp_vec(TCG_COND_LT, MO_64, signs, a, tcg_constant_vec_like(d, MO_64, 0));
        tcg_gen_shri_vec(MO_64, d, a, count);
        tcg_gen_shli_vec(MO_64, signs, signs, 64 - count);
        tcg_gen_or_vec(MO_64, d, d, signs);
    }
    tcg_temp_free(signs);
}

void expand_rotli(unsigned vece, TCGv_vec d, TCGv_vec a, unsigned count) {
    if (vece != MO_8 && host_features.avx512vbmi2) {
        return emit(x86_vpshldi_vec, vece, {count}, d, a, a);
    }
    const TCGv_vec raised = tcg_temp_new_vec_like(d);
    tcg_gen_shli_vec(vece, raised, a, count);
    tcg_gen_shri_vec(vece, d, a, (8 << vece) - count);
    tcg_gen_or_vec(vece, d, d, raised);
    tcg_temp_free(raised);
}

void expand_rotls(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 count) {
    // The host shifts by the whole width to give zero, so a count of 0 needs no care.
    const TCGv_vec raised = tcg_temp_new_vec_like(d);
    const TCGv_i32 rest = tcg_temp_new_i32();
    tcg_gen_rsubi_i32(rest, 8 << vece, count);
    tcg_gen_shls_vec(vece, raised, a, count);
    tcg_gen_shrs_vec(vece, d, a, rest);
    tcg_gen_or_vec(vece, d, d, raised);
    tcg_temp_free(raised, rest);
}

void expand_rotv(bool left, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts) {
    if (host_features.avx512vbmi2) {
        return emit(left ? x86_vpshldv_vec : x86_vpshrdv_vec, vece, {}, d, a, a, counts);
    }
    const TCGv_vec rest = tcg_temp_new_vec_like(d);
    tcg_gen_sub_vec(vece, rest, tcg_constant_vec_like(d, vece, 8 << vece), counts);
    emit(left ? shrv_vec : shlv_vec, vece, {}, rest, a, rest);
    emit(left ? shlv_vec : shrv_vec, vece, {}, d, a, counts);
    tcg_gen_or_vec(vece, d, d, rest);
    tcg_temp_free(rest);
}

/// The host compares only for "equal" and for signed "greater". Returns whether `d` got the opposite of `cond`.
bool expand_vec_cmp_noinv(TCGCond cond, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    const bool is_unsigned = tcg_signed_cond(cond) != cond;
    if (is_unsigned && tcg_can_emit_vec_op(umin_vec, tcg_vec_type(d), vece) == VecSupport::direct) {
        // a <= b where a is their minimum, and a >= b where it is their maximum.
        const TCGv_vec extreme = tcg_temp_new_vec_like(d);
        emit(cond == TCG_COND_LEU || cond == TCG_COND_GTU ? umin_vec : umax_vec, vece, {}, extreme, a, b);
        emit(cmp_vec, vece, {TCG_COND_EQ}, d, a, extreme);
        tcg_temp_free(extreme);
        return cond == TCG_COND_GTU || cond == TCG_COND_LTU;
    }
    if (is_unsigned) {
        const TCGv_vec bias = tcg_constant_vec_like(d, vece, uint64_t{1} << ((8 << vece) - 1));
        const TCGv_vec biased_a = tcg_temp_new_vec_like(d), biased_b = tcg_temp_new_vec_like(d);
        tcg_gen_xor_vec(vece, biased_a, a, bias);
        tcg_gen_xor_vec(vece, biased_b, b, bias);
        const bool inverted = expand_vec_cmp_noinv(tcg_signed_cond(cond), vece, d, biased_a, biased_b);
        tcg_temp_free(biased_a, biased_b);
        return inverted;
    }

    const bool inverted = cond == TCG_COND_NE || cond == TCG_COND_LE || cond == TCG_COND_GE;
    if (inverted) {
        cond = tcg_invert_cond(cond);
    }
    if (cond == TCG_COND_LT) {
        std::swap(a, b);
        cond = TCG_COND_GT;
    }
    assert(cond == TCG_COND_EQ || cond == TCG_COND_GT);
    emit(cmp_vec, vece, {cond}, d, a, b);
    return inverted;
}

void expand_cmpsel(TCGCond cond, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec if_true,
                   TCGv_vec if_false) {
    const TCGv_vec mask = tcg_temp_new_vec_like(d);
    if (expand_vec_cmp_noinv(cond, vece, mask, a, b)) {
        std::swap(if_true, if_false);
    }
    emit(x86_vpblendvb_vec, vece, {}, d, if_false, if_true, mask);
    tcg_temp_free(mask);
}

}  // namespace

VecSupport tcg_can_emit_vec_op(TCGOpcode opc, TCGType type, unsigned vece) {
    using enum VecSupport;
    const HostFeatures& host = host_features;
    const auto when = [](bool present, VecSupport otherwise = none) { return present ? direct : otherwise; };
    const auto by_size = [vece](VecSupport e8, VecSupport e16, VecSupport e32, VecSupport e64) {
        return vece == MO_8 ? e8 : vece == MO_16 ? e16 : vece == MO_32 ? e32 : e64;
    };
    if (!(type == TCG_TYPE_V256 ? host.avx2 : host.avx1)) {
        return none;
    }

    // clang-format off
    switch (opc) {
    case add_vec: case sub_vec: case and_vec: case or_vec: case xor_vec: case andc_vec:
        return direct;
    case orc_vec: case nand_vec: case nor_vec: case eqv_vec: case not_vec: case bitsel_vec:
        return when(host.avx512vl);
    case mul_vec:
        return by_size(expanded, direct, direct, when(host.avx512dq));
    case abs_vec: case smin_vec: case umin_vec: case smax_vec: case umax_vec:
        return when(vece != MO_64 || host.avx512vl);
    case ssadd_vec: case usadd_vec: case sssub_vec: case ussub_vec:
        return when(vece <= MO_16);
    case shli_vec: case shri_vec:
        return when(vece != MO_8, expanded);
    case sari_vec:
        return by_size(expanded, direct, direct, when(host.avx512vl, expanded));
    case rotli_vec:
        return when(vece >= MO_32 && host.avx512vl, expanded);
    case shls_vec: case shrs_vec:
        return when(vece != MO_8);
    case sars_vec:
        return by_size(none, direct, direct, when(host.avx512vl));
    case rotls_vec:
        return vece == MO_8 ? none : expanded;
    case shlv_vec: case shrv_vec:
        return by_size(none, when(host.avx512bw), when(host.avx2), when(host.avx2));
    case sarv_vec:
        return by_size(none, when(host.avx512bw), when(host.avx2), when(host.avx512vl));
    case rotlv_vec: case rotrv_vec:
        if (vece >= MO_32) {
            return when(host.avx512vl, host.avx2 ? expanded : none);
        }
        return vece == MO_16 && host.avx512vbmi2 ? expanded : none;
    case cmp_vec: case cmpsel_vec:
        return expanded;
    // Only the 128-bit forms: the wider ones are a later extension.
    case aes_enc_vec: case aes_enc_last_vec: case aes_dec_last_vec: case aes_inv_mix_vec:
    case aes_dec_vec:
        return when(host.aes && type == TCG_TYPE_V128);
    case clmul_vec:
        return when(host.pclmul && type == TCG_TYPE_V128);
    case sha256_rounds_vec: case sha256_schedule0_vec: case sha256_schedule1_vec:
        return when(host.sha && type == TCG_TYPE_V128);
    case float_vec:
        return when(host.fma && type != TCG_TYPE_V256 && (vece == MO_32 || vece == MO_64));
    case float_arith_vec: case float_host_vec:
        return when(type == TCG_TYPE_V64 && vece == MO_64);
    case float_run_range:
        return when(type == TCG_TYPE_V128 && vece == MO_32);
    case st_masked_vec: case ld_masked_vec:
        return when(host.avx512bw && type != TCG_TYPE_V64 && vece == MO_8);
    // Guest loads of 32 or 64 bits straight into a vector register (tcg_can_load_vec()), and stores from one.
    case zova_ld: case zova_ld_pair: case zova_ld_kept: case zova_ld_pair_kept:
    case zova_st: case zova_st_pair: case zova_st_kept: case zova_st_pair_kept:
        return when(type == TCG_TYPE_V128 && (vece == MO_32 || vece == MO_64));
    default:
        return none;
    }
    // clang-format on
}

void tcg_expand_vec_op(TCGOpcode opc, unsigned vece, std::initializer_list<TCGTempIdx> args, uint64_t constant) {
    const auto arg = [&args](unsigned i) { return TCGv_vec{args.begin()[i]}; };
    const TCGv_vec d = arg(0), a = arg(1);

    switch (opc) {
    case mul_vec: return expand_byte_mul(d, a, arg(2));
    case shli_vec:
    case shri_vec: return expand_byte_shift(opc, d, a, constant);
    case sari_vec: return vece == MO_8 ? expand_byte_sari(d, a, constant) : expand_sari64(d, a, constant);
    case rotli_vec: return expand_rotli(vece, d, a, constant);
    case rotls_vec: return expand_rotls(vece, d, a, TCGv_i32{arg(2).index});
    case rotlv_vec:
    case rotrv_vec: return expand_rotv(opc == rotlv_vec, vece, d, a, arg(2));
    case cmpsel_vec: return expand_cmpsel(TCGCond(constant), vece, d, a, arg(2), arg(3), arg(4));
    case cmp_vec:
        if (expand_vec_cmp_noinv(TCGCond(constant), vece, d, a, arg(2))) {
            tcg_gen_not_vec(vece, d, d);
        }
        return;
    default: assert_not_reached();
    }
}

}  // namespace zova
