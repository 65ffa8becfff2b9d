// A64 cryptographic instructions: AES, SHA-1, SHA-2 and SHA-3.

#include "arm/helpers/crypto.h"
#include "arm/translate/a64/simd.h"

namespace zova {
namespace {

#include "arm/translate/a64/crypto.records.inc"

/// XAR is a vector operation of doublewords, rotating by the argument.
inline constexpr ByElementSize<GVecHelper3*> xar3 = {nullptr, nullptr, nullptr,
                                                     vec_tables::helper3<VecMap<uint64_t, VecXorRotate>>};

/// The operations work on whole 16-byte registers, whatever their element sizes.
bool trans_crypto2(DisasContext* s, const Vec& a, GVecHelper2* helper, int32_t data) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_2_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), 16, s->vl, data, helper);
    }
    return true;
}

bool trans_crypto3(DisasContext* s, const Vec& a, GVecHelper3* helper, int32_t data) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_3_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm), 16,
                              s->vl, data, helper);
    }
    return true;
}

/// EOR3 and BCAX. `index` holds the third source register.
bool trans_sha3_ternary(DisasContext* s, const Vec& a, GVecHelper4* helper) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_4_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm),
                              vec_full_reg_offset(a.index), 16, s->vl, 0, helper);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/crypto.decode.inc"

}  // namespace zova
