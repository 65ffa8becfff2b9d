// The ARM vector expanders, made of the helpers of arm/helpers/vec.h.

#include "arm/translate/vec_expand.h"

#include "arm/cpu/state.h"
#include "arm/translate/translate.h"

namespace zova {
namespace {

template <const ByElementSize<GVecHelper2*>& Table>
void expand2(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2_helper(d, a, oprsz, maxsz, 0, Table[vece]);
}

template <const ByElementSize<GVecHelper2*>& Table>
void expand_shift(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift >= 0 && shift <= (8 << vece));
    tcg_gen_gvec_2_helper(d, a, oprsz, maxsz, int32_t(shift), Table[vece]);
}

template <const ByElementSize<GVecHelper3*>& Table>
void expand3(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3_helper(d, a, b, oprsz, maxsz, 0, Table[vece]);
}

template <const ByElementSize<GVecHelper3Ptr*>& Table>
void expand3_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3_ptr_helper(d, a, b, vec_qc_ptr(), oprsz, maxsz, 0, Table[vece]);
}

}  // namespace

TCGv_ptr vec_qc_ptr() { return tcg_env_ptr(offsetof(ARMCPUState, vfp.qc)); }

void gen_gvec_ceq0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    expand2<map2<SLane, VecEqZero>>(vece, d, a, oprsz, maxsz);
}
void gen_gvec_cle0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    expand2<map2<SLane, VecLeZero>>(vece, d, a, oprsz, maxsz);
}
void gen_gvec_cge0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    expand2<map2<SLane, VecGeZero>>(vece, d, a, oprsz, maxsz);
}
void gen_gvec_clt0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    expand2<map2<SLane, VecLtZero>>(vece, d, a, oprsz, maxsz);
}
void gen_gvec_cgt0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    expand2<map2<SLane, VecGtZero>>(vece, d, a, oprsz, maxsz);
}

void gen_gvec_ssra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<SLane, VecShiftRightAccumulate<false>, true>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_usra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<ULane, VecShiftRightAccumulate<false>, true>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_srshr(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<SLane, VecShiftRight<true>>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_srsra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<SLane, VecShiftRightAccumulate<true>, true>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_urshr(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<ULane, VecShiftRight<true>>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_ursra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<ULane, VecShiftRightAccumulate<true>, true>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_sri(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<ULane, VecShiftRightInsert, true>>(vece, d, a, shift, oprsz, maxsz);
}
void gen_gvec_sli(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    expand_shift<map2<ULane, VecShiftLeftInsert, true>>(vece, d, a, shift, oprsz, maxsz);
}

void gen_gvec_mla(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<ULane, VecMla, true>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_mls(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<ULane, VecMls, true>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_cmtst(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<ULane, VecTest>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_ushl(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<ULane, VecShiftByRegister<false, false>>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_sshl(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<SLane, VecShiftByRegister<false, false>>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_uqadd_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3_qc<sat3<ULane, VecSatAdd>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_sqadd_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3_qc<sat3<SLane, VecSatAdd>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_uqsub_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3_qc<sat3<ULane, VecSatSub>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_sqsub_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3_qc<sat3<SLane, VecSatSub>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_sabd(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<SLane, VecAbsDiff>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_uabd(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<ULane, VecAbsDiff>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_saba(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<SLane, VecAbsDiffAccumulate, true>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_uaba(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand3<map3<ULane, VecAbsDiffAccumulate, true>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_sqrdmlah_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    assert(vece == MO_16 || vece == MO_32);
    expand3_qc<sat3<SLane, VecSatRoundingDoublingMulAcc<false>, true>>(vece, d, a, b, oprsz, maxsz);
}
void gen_gvec_sqrdmlsh_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    assert(vece == MO_16 || vece == MO_32);
    expand3_qc<sat3<SLane, VecSatRoundingDoublingMulAcc<true>, true>>(vece, d, a, b, oprsz, maxsz);
}

}  // namespace zova
