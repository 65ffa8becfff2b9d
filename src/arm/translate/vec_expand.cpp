// The ARM vector expanders. Each operation is a table of four records, one for each element size, that offer a host
// vector form, an integer form on 32 or 64 bits (lanes of 8 and 16 bits packed in it) and an out-of-line helper; the
// code generator takes the first that the host and the size allow, so every form computes the same lanes.

#include "arm/translate/vec_expand.h"

#include "arm/cpu/state.h"
#include "arm/helpers/sve.h"
#include "arm/helpers/vec_packed.h"
#include "arm/translate/translate.h"

namespace zova {
namespace {

using enum TCGOpcode;

// The helpers, by the names that dumps of translated code show.

template <class Kernel, TCGHelperName Name>
inline constexpr GVecHelper2* named2 = sve_helper<vec_helper_2<Kernel>, Name>;
template <class Kernel, TCGHelperName Name>
inline constexpr GVecHelper3* named3 = sve_helper<vec_helper_3<Kernel>, Name>;

/// The helpers of the saturating expanders take the saturation words second, as their slice.
template <class Kernel>
void vec_helper_qc4(void* d, void* qc, const void* a, const void* b, SimdDesc desc) {
    // The slice order here, `d`, `qc`, `a`, `b`, is the one expand_saturating passes and
    // gen_sat_vec takes; the kernel driver wants the saturation pointer after the sources, so this
    // wrapper just reorders the arguments.
    vec_helper_3_ptr<Kernel, VecPointer::QC>(d, a, b, qc, desc);
}
// `named_qc4` serves the tables whose saturation words are an operand slice; `named_qc3` below
// serves gen_gvec_fn3_qc, which passes them as a pointer after the sources and so needs no
// reordering wrapper.
template <class Kernel, TCGHelperName Name>
inline constexpr GVecHelper4* named_qc4 = sve_helper<vec_helper_qc4<Kernel>, Name>;
template <class Kernel, TCGHelperName Name>
inline constexpr GVecHelper3Ptr* named_qc3 = sve_helper<vec_helper_3_ptr<Kernel, VecPointer::QC>, Name>;

// `Accumulate` is set for the kernels that need the old destination lane as an input: the
// accumulating shifts, the inserts, the accumulating differences and the doubling multiplies.
// Where such a kernel sits in a table, its record is also wrapped in `accumulating`, so that the
// inline forms see the old value too.
template <class T, class Op, bool Accumulate = false>
using Map = VecMap<T, Op, Accumulate>;

// clang-format off
constexpr GVecHelper2* gvec_ceq0_b = named2<Map<int8_t, VecEqZero>, "gvec_ceq0_b">;
constexpr GVecHelper2* gvec_ceq0_h = named2<Map<int16_t, VecEqZero>, "gvec_ceq0_h">;
constexpr GVecHelper2* gvec_cle0_b = named2<Map<int8_t, VecLeZero>, "gvec_cle0_b">;
constexpr GVecHelper2* gvec_cle0_h = named2<Map<int16_t, VecLeZero>, "gvec_cle0_h">;
constexpr GVecHelper2* gvec_cge0_b = named2<Map<int8_t, VecGeZero>, "gvec_cge0_b">;
constexpr GVecHelper2* gvec_cge0_h = named2<Map<int16_t, VecGeZero>, "gvec_cge0_h">;
constexpr GVecHelper2* gvec_clt0_b = named2<Map<int8_t, VecLtZero>, "gvec_clt0_b">;
constexpr GVecHelper2* gvec_clt0_h = named2<Map<int16_t, VecLtZero>, "gvec_clt0_h">;
constexpr GVecHelper2* gvec_cgt0_b = named2<Map<int8_t, VecGtZero>, "gvec_cgt0_b">;
constexpr GVecHelper2* gvec_cgt0_h = named2<Map<int16_t, VecGtZero>, "gvec_cgt0_h">;

using Sra = VecShiftRightAccumulate<false>;
using Rsra = VecShiftRightAccumulate<true>;
using Rshr = VecShiftRight<true>;
// One operation serves both signs, and the element type picks the kind of shift. A byte lane of
// 0xF0 shifted by 4 adds 0xFF to the destination as int8_t and 0x0F as uint8_t.
constexpr GVecHelper2* gvec_ssra_b = named2<Map<int8_t, Sra, true>, "gvec_ssra_b">;
constexpr GVecHelper2* gvec_ssra_h = named2<Map<int16_t, Sra, true>, "gvec_ssra_h">;
constexpr GVecHelper2* gvec_ssra_s = named2<Map<int32_t, Sra, true>, "gvec_ssra_s">;
constexpr GVecHelper2* gvec_ssra_d = named2<Map<int64_t, Sra, true>, "gvec_ssra_d">;
constexpr GVecHelper2* gvec_usra_b = named2<Map<uint8_t, Sra, true>, "gvec_usra_b">;
constexpr GVecHelper2* gvec_usra_h = named2<Map<uint16_t, Sra, true>, "gvec_usra_h">;
constexpr GVecHelper2* gvec_usra_s = named2<Map<uint32_t, Sra, true>, "gvec_usra_s">;
constexpr GVecHelper2* gvec_usra_d = named2<Map<uint64_t, Sra, true>, "gvec_usra_d">;
// The plain rounding shifts leave the third argument of `Map` at false, since the result replaces
// the destination instead of being added to it.
constexpr GVecHelper2* gvec_srshr_b = named2<Map<int8_t, Rshr>, "gvec_srshr_b">;
constexpr GVecHelper2* gvec_srshr_h = named2<Map<int16_t, Rshr>, "gvec_srshr_h">;
constexpr GVecHelper2* gvec_srshr_s = named2<Map<int32_t, Rshr>, "gvec_srshr_s">;
constexpr GVecHelper2* gvec_srshr_d = named2<Map<int64_t, Rshr>, "gvec_srshr_d">;
constexpr GVecHelper2* gvec_urshr_b = named2<Map<uint8_t, Rshr>, "gvec_urshr_b">;
constexpr GVecHelper2* gvec_urshr_h = named2<Map<uint16_t, Rshr>, "gvec_urshr_h">;
constexpr GVecHelper2* gvec_urshr_s = named2<Map<uint32_t, Rshr>, "gvec_urshr_s">;
constexpr GVecHelper2* gvec_urshr_d = named2<Map<uint64_t, Rshr>, "gvec_urshr_d">;
constexpr GVecHelper2* gvec_srsra_b = named2<Map<int8_t, Rsra, true>, "gvec_srsra_b">;
constexpr GVecHelper2* gvec_srsra_h = named2<Map<int16_t, Rsra, true>, "gvec_srsra_h">;
constexpr GVecHelper2* gvec_srsra_s = named2<Map<int32_t, Rsra, true>, "gvec_srsra_s">;
constexpr GVecHelper2* gvec_srsra_d = named2<Map<int64_t, Rsra, true>, "gvec_srsra_d">;
constexpr GVecHelper2* gvec_ursra_b = named2<Map<uint8_t, Rsra, true>, "gvec_ursra_b">;
constexpr GVecHelper2* gvec_ursra_h = named2<Map<uint16_t, Rsra, true>, "gvec_ursra_h">;
constexpr GVecHelper2* gvec_ursra_s = named2<Map<uint32_t, Rsra, true>, "gvec_ursra_s">;
constexpr GVecHelper2* gvec_ursra_d = named2<Map<uint64_t, Rsra, true>, "gvec_ursra_d">;
// Inserts move bits without regard to sign, so the unsigned types are enough. They still pass
// `true`, although nothing is added, because part of the old destination lane survives.
constexpr GVecHelper2* gvec_sri_b = named2<Map<uint8_t, VecShiftRightInsert, true>, "gvec_sri_b">;
constexpr GVecHelper2* gvec_sri_h = named2<Map<uint16_t, VecShiftRightInsert, true>, "gvec_sri_h">;
constexpr GVecHelper2* gvec_sri_s = named2<Map<uint32_t, VecShiftRightInsert, true>, "gvec_sri_s">;
constexpr GVecHelper2* gvec_sri_d = named2<Map<uint64_t, VecShiftRightInsert, true>, "gvec_sri_d">;
constexpr GVecHelper2* gvec_sli_b = named2<Map<uint8_t, VecShiftLeftInsert, true>, "gvec_sli_b">;
constexpr GVecHelper2* gvec_sli_h = named2<Map<uint16_t, VecShiftLeftInsert, true>, "gvec_sli_h">;
constexpr GVecHelper2* gvec_sli_s = named2<Map<uint32_t, VecShiftLeftInsert, true>, "gvec_sli_s">;
constexpr GVecHelper2* gvec_sli_d = named2<Map<uint64_t, VecShiftLeftInsert, true>, "gvec_sli_d">;

using Shl = VecShiftByRegister<false, false>;
// Just the byte and halfword sizes need a helper: in ushl_ops and sshl_ops the words and
// doublewords fall back on an integer form.
constexpr GVecHelper3* gvec_ushl_b = named3<Map<uint8_t, Shl>, "gvec_ushl_b">;
constexpr GVecHelper3* gvec_ushl_h = named3<Map<uint16_t, Shl>, "gvec_ushl_h">;
constexpr GVecHelper3* gvec_sshl_b = named3<Map<int8_t, Shl>, "gvec_sshl_b">;
constexpr GVecHelper3* gvec_sshl_h = named3<Map<int16_t, Shl>, "gvec_sshl_h">;

// All four sizes are needed here, because the records built by `saturating` have no integer form
// and the helper is the one fallback when the host lacks a vector opcode.
constexpr GVecHelper4* gvec_uqadd_b = named_qc4<Map<uint8_t, VecSatAdd>, "gvec_uqadd_b">;
constexpr GVecHelper4* gvec_uqadd_h = named_qc4<Map<uint16_t, VecSatAdd>, "gvec_uqadd_h">;
constexpr GVecHelper4* gvec_uqadd_s = named_qc4<Map<uint32_t, VecSatAdd>, "gvec_uqadd_s">;
constexpr GVecHelper4* gvec_uqadd_d = named_qc4<Map<uint64_t, VecSatAdd>, "gvec_uqadd_d">;
constexpr GVecHelper4* gvec_sqadd_b = named_qc4<Map<int8_t, VecSatAdd>, "gvec_sqadd_b">;
constexpr GVecHelper4* gvec_sqadd_h = named_qc4<Map<int16_t, VecSatAdd>, "gvec_sqadd_h">;
constexpr GVecHelper4* gvec_sqadd_s = named_qc4<Map<int32_t, VecSatAdd>, "gvec_sqadd_s">;
constexpr GVecHelper4* gvec_sqadd_d = named_qc4<Map<int64_t, VecSatAdd>, "gvec_sqadd_d">;
constexpr GVecHelper4* gvec_uqsub_b = named_qc4<Map<uint8_t, VecSatSub>, "gvec_uqsub_b">;
constexpr GVecHelper4* gvec_uqsub_h = named_qc4<Map<uint16_t, VecSatSub>, "gvec_uqsub_h">;
constexpr GVecHelper4* gvec_uqsub_s = named_qc4<Map<uint32_t, VecSatSub>, "gvec_uqsub_s">;
constexpr GVecHelper4* gvec_uqsub_d = named_qc4<Map<uint64_t, VecSatSub>, "gvec_uqsub_d">;
constexpr GVecHelper4* gvec_sqsub_b = named_qc4<Map<int8_t, VecSatSub>, "gvec_sqsub_b">;
constexpr GVecHelper4* gvec_sqsub_h = named_qc4<Map<int16_t, VecSatSub>, "gvec_sqsub_h">;
constexpr GVecHelper4* gvec_sqsub_s = named_qc4<Map<int32_t, VecSatSub>, "gvec_sqsub_s">;
constexpr GVecHelper4* gvec_sqsub_d = named_qc4<Map<int64_t, VecSatSub>, "gvec_sqsub_d">;

// The element type decides how lanes are ordered, and so the result: the bytes 0x01 and 0xFF are 2
// apart as int8_t (1 and -1) but 254 apart as uint8_t (1 and 255).
constexpr GVecHelper3* gvec_sabd_b = named3<Map<int8_t, VecAbsDiff>, "gvec_sabd_b">;
constexpr GVecHelper3* gvec_sabd_h = named3<Map<int16_t, VecAbsDiff>, "gvec_sabd_h">;
constexpr GVecHelper3* gvec_sabd_s = named3<Map<int32_t, VecAbsDiff>, "gvec_sabd_s">;
constexpr GVecHelper3* gvec_sabd_d = named3<Map<int64_t, VecAbsDiff>, "gvec_sabd_d">;
constexpr GVecHelper3* gvec_uabd_b = named3<Map<uint8_t, VecAbsDiff>, "gvec_uabd_b">;
constexpr GVecHelper3* gvec_uabd_h = named3<Map<uint16_t, VecAbsDiff>, "gvec_uabd_h">;
constexpr GVecHelper3* gvec_uabd_s = named3<Map<uint32_t, VecAbsDiff>, "gvec_uabd_s">;
constexpr GVecHelper3* gvec_uabd_d = named3<Map<uint64_t, VecAbsDiff>, "gvec_uabd_d">;
constexpr GVecHelper3* gvec_saba_b = named3<Map<int8_t, VecAbsDiffAccumulate, true>, "gvec_saba_b">;
constexpr GVecHelper3* gvec_saba_h = named3<Map<int16_t, VecAbsDiffAccumulate, true>, "gvec_saba_h">;
constexpr GVecHelper3* gvec_saba_s = named3<Map<int32_t, VecAbsDiffAccumulate, true>, "gvec_saba_s">;
constexpr GVecHelper3* gvec_saba_d = named3<Map<int64_t, VecAbsDiffAccumulate, true>, "gvec_saba_d">;
constexpr GVecHelper3* gvec_uaba_b = named3<Map<uint8_t, VecAbsDiffAccumulate, true>, "gvec_uaba_b">;
constexpr GVecHelper3* gvec_uaba_h = named3<Map<uint16_t, VecAbsDiffAccumulate, true>, "gvec_uaba_h">;
constexpr GVecHelper3* gvec_uaba_s = named3<Map<uint32_t, VecAbsDiffAccumulate, true>, "gvec_uaba_s">;
constexpr GVecHelper3* gvec_uaba_d = named3<Map<uint64_t, VecAbsDiffAccumulate, true>, "gvec_uaba_d">;

using Qrdmlah = VecSatRoundingDoublingMulAcc<false>;
using Qrdmlsh = VecSatRoundingDoublingMulAcc<true>;
// These four stand in no table. gen_gvec_sqrdmlah_qc and gen_gvec_sqrdmlsh_qc pick one by element
// size and hand it to gen_gvec_fn3_qc, so there is no inline form to keep in step with them.
constexpr GVecHelper3Ptr* gvec_qrdmlah_s16 = named_qc3<Map<int16_t, Qrdmlah, true>, "gvec_qrdmlah_s16">;
constexpr GVecHelper3Ptr* gvec_qrdmlsh_s16 = named_qc3<Map<int16_t, Qrdmlsh, true>, "gvec_qrdmlsh_s16">;
constexpr GVecHelper3Ptr* gvec_qrdmlah_s32 = named_qc3<Map<int32_t, Qrdmlah, true>, "gvec_qrdmlah_s32">;
constexpr GVecHelper3Ptr* gvec_qrdmlsh_s32 = named_qc3<Map<int32_t, Qrdmlsh, true>, "gvec_qrdmlsh_s32">;
// clang-format on

/// The width of the elements of `vece`, in bits.
constexpr int esize_of(unsigned vece) { return 8 << vece; }

/// The low `length` bits set.
constexpr uint64_t low_bits(int length) { return length >= 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1; }

// Compares with zero.

template <TCGCond Cond, class V>
void gen_cmp0(V d, V a) {
    TCGGen<V>::setcondi(Cond, d, a, 0);
    // setcondi leaves 0 or 1, while a lane must be all zeros or all ones; negating turns 1 into
    // that mask. For a word of -5 and LT, `d` is 1 and then 0xFFFFFFFF.
    TCGGen<V>::neg(d, d);
}

template <TCGCond Cond>
void gen_cmp0_vec(unsigned vece, TCGv_vec d, TCGv_vec a) {
    // A vector compare already writes all ones or all zeros to each lane, so no negation follows.
    // The zero is made to match `d`, which lets one function serve each host vector width.
    tcg_gen_cmp_vec(Cond, vece, d, a, tcg_constant_vec_like(d, vece, 0));
}

// TCG marks unsigned conditions with a trailing U, so LE, GE, LT and GT here compare signed
// values: a word of 0x80000000 counts as below zero.
constexpr auto gen_ceq0_i32 = gen_cmp0<TCG_COND_EQ, TCGv_i32>;
constexpr auto gen_ceq0_i64 = gen_cmp0<TCG_COND_EQ, TCGv_i64>;
constexpr auto gen_ceq0_vec = gen_cmp0_vec<TCG_COND_EQ>;
constexpr auto gen_cle0_i32 = gen_cmp0<TCG_COND_LE, TCGv_i32>;
constexpr auto gen_cle0_i64 = gen_cmp0<TCG_COND_LE, TCGv_i64>;
constexpr auto gen_cle0_vec = gen_cmp0_vec<TCG_COND_LE>;
constexpr auto gen_cge0_i32 = gen_cmp0<TCG_COND_GE, TCGv_i32>;
constexpr auto gen_cge0_i64 = gen_cmp0<TCG_COND_GE, TCGv_i64>;
constexpr auto gen_cge0_vec = gen_cmp0_vec<TCG_COND_GE>;
constexpr auto gen_clt0_i32 = gen_cmp0<TCG_COND_LT, TCGv_i32>;
constexpr auto gen_clt0_i64 = gen_cmp0<TCG_COND_LT, TCGv_i64>;
constexpr auto gen_clt0_vec = gen_cmp0_vec<TCG_COND_LT>;
constexpr auto gen_cgt0_i32 = gen_cmp0<TCG_COND_GT, TCGv_i32>;
constexpr auto gen_cgt0_i64 = gen_cmp0<TCG_COND_GT, TCGv_i64>;
constexpr auto gen_cgt0_vec = gen_cmp0_vec<TCG_COND_GT>;

// Picks the one fallback that suits `vece` and ignores the others it is handed. setcond judges a
// whole register and cannot compare lanes packed in one, so bytes and halfwords go to the helper,
// while words and doublewords, which fill a register, get an integer form.
constexpr GVecGen2 compare0(void (*i32)(TCGv_i32, TCGv_i32), void (*i64)(TCGv_i64, TCGv_i64),
                            void (*vec)(unsigned, TCGv_vec, TCGv_vec), GVecHelper2* bytes, GVecHelper2* halves,
                            unsigned vece) {
    GVecGen2 g{.fniv = vec, .opt_opc = {cmp_vec}, .vece = vece};
    switch (vece) {
    case MO_8: g.fno = bytes; break;
    case MO_16: g.fno = halves; break;
    case MO_32: g.fni4 = i32; break;
    default:
        g.fni8 = i64;
        // Prefers the 64-bit integer form to a host vector of 64 bits, which would hold just one
        // lane; wider host vectors can still be chosen.
        g.prefer_i64 = true;
        break;
    }
    return g;
}

// Each record receives all five forms and compare0 chooses. The entries must run from MO_8 to
// MO_64, because the expanders index the table with `vece`. Names are pasted together, so a new
// comparison needs its `gen_` and `gvec_` constants spelled to match `name`.
#define ZOVA_COMPARE0(name)                                                                                      \
    const ByElementSize<GVecGen2> name##_ops = {                                                                 \
        compare0(gen_##name##_i32, gen_##name##_i64, gen_##name##_vec, gvec_##name##_b, gvec_##name##_h, MO_8),  \
        compare0(gen_##name##_i32, gen_##name##_i64, gen_##name##_vec, gvec_##name##_b, gvec_##name##_h, MO_16), \
        compare0(gen_##name##_i32, gen_##name##_i64, gen_##name##_vec, gvec_##name##_b, gvec_##name##_h, MO_32), \
        compare0(gen_##name##_i32, gen_##name##_i64, gen_##name##_vec, gvec_##name##_b, gvec_##name##_h, MO_64), \
    }
ZOVA_COMPARE0(ceq0);
ZOVA_COMPARE0(cle0);
ZOVA_COMPARE0(cge0);
ZOVA_COMPARE0(clt0);
ZOVA_COMPARE0(cgt0);
#undef ZOVA_COMPARE0

// Shifts right and accumulate.

template <unsigned Vece, bool Signed>
void gen_sra_packed(TCGv_i64 d, TCGv_i64 a, int64_t shift) {
    // The shifted lanes are built in `a`, whose old value is lost. A packed shift is needed
    // because a plain one lets bits cross lanes: 0x0100, the bytes 0x01 and 0x00, shifted right by
    // 1 gives 0x0080 and spoils the lower byte.
    if constexpr (Signed) {
        TCGPacked<TCGv_i64, Vece>::sari(a, a, shift);
    } else {
        TCGPacked<TCGv_i64, Vece>::shri(a, a, shift);
    }
    // The packed add stops carries at the lane edge: for bytes, 0x00FF plus 0x0001 gives 0x0000,
    // where a plain add gives 0x0100. `d` must hold the old destination on entry.
    TCGPacked<TCGv_i64, Vece>::add(d, d, a);
}

// Here the register is the lane, so ordinary shifts and a wrapping add suffice. `shift` has to
// stay below the register width: gen_gvec_ssra clamps a full-width count and gen_gvec_usra does
// not expand one.
template <class V, bool Signed>
void gen_sra(V d, V a, typename TCGGen<V>::Imm shift) {
    using G = TCGGen<V>;
    if constexpr (Signed) {
        G::sari(a, a, shift);
    } else {
        G::shri(a, a, shift);
    }
    G::add(d, d, a);
}

// The lane width arrives at run time in `vece`, so one instance serves all four records of a
// table. As in the integer forms, `a` is overwritten with the shifted value.
template <bool Signed>
void gen_sra_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t shift) {
    if constexpr (Signed) {
        tcg_gen_sari_vec(vece, a, a, shift);
    } else {
        tcg_gen_shri_vec(vece, a, a, shift);
    }
    tcg_gen_add_vec(vece, d, d, a);
}

constexpr auto gen_ssra8_i64 = gen_sra_packed<MO_8, true>;
constexpr auto gen_ssra16_i64 = gen_sra_packed<MO_16, true>;
constexpr auto gen_ssra32_i32 = gen_sra<TCGv_i32, true>;
constexpr auto gen_ssra64_i64 = gen_sra<TCGv_i64, true>;
constexpr auto gen_ssra_vec = gen_sra_vec<true>;
constexpr auto gen_usra8_i64 = gen_sra_packed<MO_8, false>;
constexpr auto gen_usra16_i64 = gen_sra_packed<MO_16, false>;
constexpr auto gen_usra32_i32 = gen_sra<TCGv_i32, false>;
constexpr auto gen_usra64_i64 = gen_sra<TCGv_i64, false>;
constexpr auto gen_usra_vec = gen_sra_vec<false>;

/// A record for each element size, from forms for packed bytes, packed halfwords, words and doublewords.
template <class Record>
constexpr Record by_size(unsigned vece, decltype(Record::fni8) bytes, decltype(Record::fni8) halves,
                         decltype(Record::fni4) words, decltype(Record::fni8) doubles, decltype(Record::fniv) vec,
                         TCGVecOpList opcodes, decltype(Record::fno) helper) {
    // `opcodes` must name the vector operations that `vec` emits, apart from moves and basic
    // bitwise ones that TCG takes for granted: the host is checked against this list for the
    // element size before the vector form is chosen. A form that gains an opcode needs its list
    // extended.
    Record g{.fniv = vec, .fno = helper, .opt_opc = opcodes, .vece = vece};
    switch (vece) {
    // Packed bytes and halfwords go in the 64-bit slot, eight or four lanes at a time; words alone
    // use the 32-bit slot. Only the parameter that belongs to `vece` is read, so the callers pass
    // nullptr for the other sizes.
    case MO_8: g.fni8 = bytes; break;
    case MO_16: g.fni8 = halves; break;
    case MO_32: g.fni4 = words; break;
    default:
        g.fni8 = doubles;
        // Set for doublewords alone. Packed bytes and halfwords also run on 64-bit integers, but
        // there a 64-bit host vector does the same work without the masking that packed lanes
        // need.
        g.prefer_i64 = true;
        break;
    }
    return g;
}

template <class Record>
constexpr Record accumulating(Record g) {
    // Makes the expansion load the old destination into `d` before the form runs. Without it, a
    // form that adds to `d` or keeps some of its bits would start from a temporary with no defined
    // value.
    g.load_dest = true;
    return g;
}

// Each record fills the slot for its own size. A form put in another position would be ignored
// without an error, and that size would quietly lose its integer fallback.
const ByElementSize<GVecGen2i> ssra_ops = {
    accumulating(by_size<GVecGen2i>(MO_8, gen_ssra8_i64, nullptr, nullptr, nullptr, gen_ssra_vec, {sari_vec, add_vec},
                                    gvec_ssra_b)),
    accumulating(by_size<GVecGen2i>(MO_16, nullptr, gen_ssra16_i64, nullptr, nullptr, gen_ssra_vec, {sari_vec, add_vec},
                                    gvec_ssra_h)),
    accumulating(by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_ssra32_i32, nullptr, gen_ssra_vec, {sari_vec, add_vec},
                                    gvec_ssra_s)),
    accumulating(by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_ssra64_i64, gen_ssra_vec, {sari_vec, add_vec},
                                    gvec_ssra_d)),
};

// The opcode list follows the kind of shift: gen_usra_vec emits shri_vec where gen_ssra_vec emits
// sari_vec, and naming the wrong one would test the host for an operation that is not used.
const ByElementSize<GVecGen2i> usra_ops = {
    accumulating(by_size<GVecGen2i>(MO_8, gen_usra8_i64, nullptr, nullptr, nullptr, gen_usra_vec, {shri_vec, add_vec},
                                    gvec_usra_b)),
    accumulating(by_size<GVecGen2i>(MO_16, nullptr, gen_usra16_i64, nullptr, nullptr, gen_usra_vec, {shri_vec, add_vec},
                                    gvec_usra_h)),
    accumulating(by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_usra32_i32, nullptr, gen_usra_vec, {shri_vec, add_vec},
                                    gvec_usra_s)),
    accumulating(by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_usra64_i64, gen_usra_vec, {shri_vec, add_vec},
                                    gvec_usra_d)),
};

// Rounding shifts right: the last bit shifted out is added to the result.

template <unsigned Vece, bool Signed>
void gen_rshr_packed(TCGv_i64 d, TCGv_i64 a, int64_t shift) {
    // The rounding bit is taken into its own temporary before `d` is written, so `d` and `a` may
    // be the same register; gen_srsra_packed relies on that.
    const TCGv_i64 t = tcg_temp_new_i64();
    // A shift by one less brings the last bit shifted out down to bit 0 of its lane. A plain
    // 64-bit shift will do, as the mask below drops what crossed from the next lane. For the byte
    // 0x17 and a shift of 3, `t` is (0x17 >> 2) & 1 = 1, 0x17 >> 3 is 2, and the sum 3 is 23 / 8
    // rounded.
    tcg_gen_shri_i64(t, a, shift - 1);
    tcg_gen_andi_i64(t, t, int64_t(dup_const(Vece, 1)));
    if constexpr (Signed) {
        TCGPacked<TCGv_i64, Vece>::sari(d, a, shift);
    } else {
        TCGPacked<TCGv_i64, Vece>::shri(d, a, shift);
    }
    // Adding the bit after the shift avoids an overflow that adding half a unit before it could
    // cause: the unsigned byte 0xFF shifted by 1 gives 0x7F + 1 = 0x80, whereas 0xFF + 1 would
    // wrap to 0 first.
    TCGPacked<TCGv_i64, Vece>::add(d, d, t);
    tcg_temp_free(t);
}

constexpr auto gen_srshr8_i64 = gen_rshr_packed<MO_8, true>;
constexpr auto gen_srshr16_i64 = gen_rshr_packed<MO_16, true>;
constexpr auto gen_urshr8_i64 = gen_rshr_packed<MO_8, false>;
constexpr auto gen_urshr16_i64 = gen_rshr_packed<MO_16, false>;

}  // namespace

namespace {

/// The rounding shift of a word or doubleword, by 1 up to its width.
template <class V, bool Signed>
void gen_rshr(V d, V a, typename TCGGen<V>::Imm shift) {
    using G = TCGGen<V>;
    // TCG's immediate shifts take counts below the register width, so the full width is resolved
    // without one. gen_gvec_srshr and gen_gvec_urshr settle that count before expanding, but the
    // four functions below can be called with it directly.
    if (shift == int(G::BITS)) {
        if constexpr (Signed) {
            // The rounded value of the sign bits alone is always 0.
            G::movi(d, 0);
        } else {
            // An unsigned value shifted out completely rounds to its own top bit: 0x80000000 gives
            // 1 and 0x7FFFFFFF gives 0.
            G::extract(d, a, G::BITS - 1, 1);
        }
        return;
    }
    const V t = G::temp();
    // Reads the last bit shifted out, and does so before `d` is written in case `d` is `a`.
    // `shift` must be at least 1, or the bit position would wrap to a huge unsigned number.
    G::extract(t, a, unsigned(shift - 1), 1);
    if constexpr (Signed) {
        G::sari(d, a, shift);
    } else {
        G::shri(d, a, shift);
    }
    G::add(d, d, t);
    tcg_temp_free(t);
}

}  // namespace

// These four sit outside the unnamed namespace, so they can be called from elsewhere. They are
// also entries of srshr_ops and urshr_ops and the template arguments from which gen_rsra builds
// the accumulating forms, so a change to their rounding reaches all of these.
void gen_srshr32_i32(TCGv_i32 d, TCGv_i32 a, int32_t shift) { gen_rshr<TCGv_i32, true>(d, a, shift); }
void gen_urshr32_i32(TCGv_i32 d, TCGv_i32 a, int32_t shift) { gen_rshr<TCGv_i32, false>(d, a, shift); }
void gen_srshr64_i64(TCGv_i64 d, TCGv_i64 a, int64_t shift) { gen_rshr<TCGv_i64, true>(d, a, shift); }
void gen_urshr64_i64(TCGv_i64 d, TCGv_i64 a, int64_t shift) { gen_rshr<TCGv_i64, false>(d, a, shift); }

namespace {

// There is no case for a shift by the lane width, which would be out of range for the vector
// shifts. The callers deal with it: gen_gvec_srshr, gen_gvec_urshr and gen_gvec_srsra before they
// expand, and gen_ursra_vec by a branch of its own.
template <bool Signed>
void gen_rshr_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t shift) {
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    tcg_gen_shri_vec(vece, t, a, shift - 1);
    // Leaves just the rounding bit in each lane, as a 0 or 1 ready to be added.
    tcg_gen_and_vec(vece, t, t, tcg_constant_vec_like(d, vece, 1));
    if constexpr (Signed) {
        tcg_gen_sari_vec(vece, d, a, shift);
    } else {
        tcg_gen_shri_vec(vece, d, a, shift);
    }
    tcg_gen_add_vec(vece, d, d, t);
    tcg_temp_free(t);
}

constexpr auto gen_srshr_vec = gen_rshr_vec<true>;
constexpr auto gen_urshr_vec = gen_rshr_vec<false>;

// shri_vec is listed beside sari_vec because even the signed form fetches its rounding bit with a
// logical shift.
const ByElementSize<GVecGen2i> srshr_ops = {
    by_size<GVecGen2i>(MO_8, gen_srshr8_i64, nullptr, nullptr, nullptr, gen_srshr_vec, {shri_vec, sari_vec, add_vec},
                       gvec_srshr_b),
    by_size<GVecGen2i>(MO_16, nullptr, gen_srshr16_i64, nullptr, nullptr, gen_srshr_vec, {shri_vec, sari_vec, add_vec},
                       gvec_srshr_h),
    by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_srshr32_i32, nullptr, gen_srshr_vec, {shri_vec, sari_vec, add_vec},
                       gvec_srshr_s),
    by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_srshr64_i64, gen_srshr_vec, {shri_vec, sari_vec, add_vec},
                       gvec_srshr_d),
};

// One kind of shift serves both the value and the rounding bit here, so shri_vec and add_vec cover
// the whole form.
const ByElementSize<GVecGen2i> urshr_ops = {
    by_size<GVecGen2i>(MO_8, gen_urshr8_i64, nullptr, nullptr, nullptr, gen_urshr_vec, {shri_vec, add_vec},
                       gvec_urshr_b),
    by_size<GVecGen2i>(MO_16, nullptr, gen_urshr16_i64, nullptr, nullptr, gen_urshr_vec, {shri_vec, add_vec},
                       gvec_urshr_h),
    by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_urshr32_i32, nullptr, gen_urshr_vec, {shri_vec, add_vec},
                       gvec_urshr_s),
    by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_urshr64_i64, gen_urshr_vec, {shri_vec, add_vec},
                       gvec_urshr_d),
};

// Rounding shifts right and accumulate. For the unsigned forms a shift of the element width adds the top bit.

template <unsigned Vece>
void gen_srsra_packed(TCGv_i64 d, TCGv_i64 a, int64_t shift) {
    // The rounded shift is written over `a`, which leaves the running sum in `d` alone until the
    // add. The lane width does not arrive as a count, since gen_gvec_srsra keeps the destination
    // as it is in that case.
    gen_rshr_packed<Vece, true>(a, a, shift);
    TCGPacked<TCGv_i64, Vece>::add(d, d, a);
}

template <unsigned Vece>
void gen_ursra_packed(TCGv_i64 d, TCGv_i64 a, int64_t shift) {
    const TCGv_i64 t = tcg_temp_new_i64();
    // gen_rshr_packed would have to shift by the whole lane width here, which is out of range.
    // What remains at that count is the rounding bit, so a shift by one less gives the full
    // answer: the byte 0x90 with a shift of 8 adds 0x90 >> 7 = 1.
    if (shift == esize_of(Vece)) {
        TCGPacked<TCGv_i64, Vece>::shri(t, a, shift - 1);
    } else {
        gen_rshr_packed<Vece, false>(t, a, shift);
    }
    TCGPacked<TCGv_i64, Vece>::add(d, d, t);
    tcg_temp_free(t);
}

constexpr auto gen_srsra8_i64 = gen_srsra_packed<MO_8>;
constexpr auto gen_srsra16_i64 = gen_srsra_packed<MO_16>;
constexpr auto gen_ursra8_i64 = gen_ursra_packed<MO_8>;
constexpr auto gen_ursra16_i64 = gen_ursra_packed<MO_16>;

/// The rounded shift of a word or doubleword added to the destination; `Rshr` rounds.
template <class V, void (*Rshr)(V, V, typename TCGGen<V>::Imm), bool Unsigned>
void gen_rsra(V d, V a, typename TCGGen<V>::Imm shift) {
    using G = TCGGen<V>;
    const V t = G::temp();
    // For the unsigned forms a full-width count leaves the top bit, and one shift fetches it. For
    // the signed forms that count goes to `Rshr`, which yields 0, so the add leaves `d` unchanged.
    if (Unsigned && shift == int(G::BITS)) {
        G::shri(t, a, shift - 1);
    } else {
        Rshr(t, a, shift);
    }
    G::add(d, d, t);
    tcg_temp_free(t);
}

// The last argument must agree with the rounding function: true beside a signed one would add the
// sign bit at a full-width count, where the right addend is 0.
constexpr auto gen_srsra32_i32 = gen_rsra<TCGv_i32, gen_srshr32_i32, false>;
constexpr auto gen_srsra64_i64 = gen_rsra<TCGv_i64, gen_srshr64_i64, false>;
constexpr auto gen_ursra32_i32 = gen_rsra<TCGv_i32, gen_urshr32_i32, true>;
constexpr auto gen_ursra64_i64 = gen_rsra<TCGv_i64, gen_urshr64_i64, true>;

// The rounded value needs its own temporary, because gen_srshr_vec writes its destination before
// adding the rounding bit and would destroy the running sum in `d`.
void gen_srsra_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t shift) {
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    gen_srshr_vec(vece, t, a, shift);
    tcg_gen_add_vec(vece, d, d, t);
    tcg_temp_free(t);
}

void gen_ursra_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t shift) {
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    // gen_gvec_ursra passes a full-width count through, so this branch is reached. gen_urshr_vec
    // has no case for it; shifting by one less leaves the rounding bit, and a halfword of 0x8000
    // with a shift of 16 adds 1.
    if (shift == esize_of(vece)) {
        tcg_gen_shri_vec(vece, t, a, shift - 1);
    } else {
        gen_urshr_vec(vece, t, a, shift);
    }
    tcg_gen_add_vec(vece, d, d, t);
    tcg_temp_free(t);
}

const ByElementSize<GVecGen2i> srsra_ops = {
    accumulating(by_size<GVecGen2i>(MO_8, gen_srsra8_i64, nullptr, nullptr, nullptr, gen_srsra_vec,
                                    {shri_vec, sari_vec, add_vec}, gvec_srsra_b)),
    accumulating(by_size<GVecGen2i>(MO_16, nullptr, gen_srsra16_i64, nullptr, nullptr, gen_srsra_vec,
                                    {shri_vec, sari_vec, add_vec}, gvec_srsra_h)),
    accumulating(by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_srsra32_i32, nullptr, gen_srsra_vec,
                                    {shri_vec, sari_vec, add_vec}, gvec_srsra_s)),
    accumulating(by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_srsra64_i64, gen_srsra_vec,
                                    {shri_vec, sari_vec, add_vec}, gvec_srsra_d)),
};

// No sari_vec is listed: both branches of gen_ursra_vec use logical shifts alone.
const ByElementSize<GVecGen2i> ursra_ops = {
    accumulating(by_size<GVecGen2i>(MO_8, gen_ursra8_i64, nullptr, nullptr, nullptr, gen_ursra_vec, {shri_vec, add_vec},
                                    gvec_ursra_b)),
    accumulating(by_size<GVecGen2i>(MO_16, nullptr, gen_ursra16_i64, nullptr, nullptr, gen_ursra_vec,
                                    {shri_vec, add_vec}, gvec_ursra_h)),
    accumulating(by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_ursra32_i32, nullptr, gen_ursra_vec,
                                    {shri_vec, add_vec}, gvec_ursra_s)),
    accumulating(by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_ursra64_i64, gen_ursra_vec,
                                    {shri_vec, add_vec}, gvec_ursra_d)),
};

// Shifts and insert: the destination keeps the bits that the shifted source does not reach.

template <unsigned Vece>
void gen_shr_ins_packed(TCGv_i64 d, TCGv_i64 a, int64_t shift) {
    // `mask` marks the bits of each lane that the shifted source supplies. For bytes and a shift
    // of 3 it is 0xFF >> 3 = 0x1F, repeated in all eight lanes.
    const int64_t mask = int64_t(dup_const(Vece, low_bits(esize_of(Vece)) >> shift));
    const TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_shri_i64(t, a, shift);
    // The 64-bit shift also moved the low bits of each lane into the top of the one below; the
    // mask removes them, so they cannot reach the bits that `d` keeps.
    tcg_gen_andi_i64(t, t, mask);
    // Clears in `d` just the bits about to be filled. With bytes `d` = 0xAB and `a` = 0xF0 and a
    // shift of 4, the mask is 0x0F, `t` is 0x0F, `d` becomes 0xA0 and the result is 0xAF.
    tcg_gen_andi_i64(d, d, ~mask);
    tcg_gen_or_i64(d, d, t);
    tcg_temp_free(t);
}

template <unsigned Vece>
void gen_shl_ins_packed(TCGv_i64 d, TCGv_i64 a, int64_t shift) {
    // The mask is cut to the lane width before it is repeated, since the shift pushes it past the
    // top: for bytes and a shift of 3, 0xFF << 3 is 0x7F8, cut to 0xF8.
    const int64_t mask = int64_t(dup_const(Vece, (low_bits(esize_of(Vece)) << shift) & low_bits(esize_of(Vece))));
    const TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_shli_i64(t, a, shift);
    tcg_gen_andi_i64(t, t, mask);
    // `~mask` covers the low `shift` bits of each lane, the ones a left shift would fill with
    // zeros: 0x07 in each byte for a shift of 3.
    tcg_gen_andi_i64(d, d, ~mask);
    tcg_gen_or_i64(d, d, t);
    tcg_temp_free(t);
}

constexpr auto gen_shr8_ins_i64 = gen_shr_ins_packed<MO_8>;
constexpr auto gen_shr16_ins_i64 = gen_shr_ins_packed<MO_16>;
constexpr auto gen_shl8_ins_i64 = gen_shl_ins_packed<MO_8>;
constexpr auto gen_shl16_ins_i64 = gen_shl_ins_packed<MO_16>;

template <class V>
void gen_shr_ins(V d, V a, typename TCGGen<V>::Imm shift) {
    using G = TCGGen<V>;
    // deposit takes its field from the low bits of the source, so the wanted top bits of `a` are
    // first moved down; `a` is overwritten.
    G::shri(a, a, shift);
    // Replaces the low BITS - shift bits and keeps the rest: a shift of 8 on a word takes 24 bits
    // from `a` and keeps the top 8 of `d`. A full-width shift would make the field empty, and
    // gen_gvec_sri handles that count before it gets here.
    G::deposit(d, d, a, 0, unsigned(int(G::BITS) - shift));
}

template <class V>
void gen_shl_ins(V d, V a, typename TCGGen<V>::Imm shift) {
    using G = TCGGen<V>;
    // No separate shift is needed, as deposit itself places the low bits of `a` at position
    // `shift` and leaves the bits of `d` below it. For a word and a shift of 8, 24 bits of `a`
    // land at bit 8.
    G::deposit(d, d, a, unsigned(shift), unsigned(int(G::BITS) - shift));
}

constexpr auto gen_shr32_ins_i32 = gen_shr_ins<TCGv_i32>;
constexpr auto gen_shr64_ins_i64 = gen_shr_ins<TCGv_i64>;
constexpr auto gen_shl32_ins_i32 = gen_shl_ins<TCGv_i32>;
constexpr auto gen_shl64_ins_i64 = gen_shl_ins<TCGv_i64>;

void gen_shr_ins_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t shift) {
    const int esize = esize_of(vece);
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    tcg_gen_shri_vec(vece, t, a, shift);
    // The logical shift left the top `shift` bits of each lane of `t` at zero, so `d` alone needs
    // a mask. For halfwords and a shift of 4 it keeps 0xF << 12 = 0xF000.
    tcg_gen_and_vec(vece, d, d, tcg_constant_vec_like(d, vece, int64_t(low_bits(shift) << (esize - shift))));
    tcg_gen_or_vec(vece, d, d, t);
    tcg_temp_free(t);
}

void gen_shl_ins_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t shift) {
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    tcg_gen_shli_vec(vece, t, a, shift);
    // Here the low `shift` bits of `t` are zero, and those are the bits to keep from `d`: 0x000F
    // for halfwords and a shift of 4.
    tcg_gen_and_vec(vece, d, d, tcg_constant_vec_like(d, vece, int64_t(low_bits(int(shift)))));
    tcg_gen_or_vec(vece, d, d, t);
    tcg_temp_free(t);
}

// The shift is the one opcode to list: the mask and the merge are basic bitwise operations that
// TCG requires of a host with vectors.
const ByElementSize<GVecGen2i> sri_ops = {
    accumulating(
        by_size<GVecGen2i>(MO_8, gen_shr8_ins_i64, nullptr, nullptr, nullptr, gen_shr_ins_vec, {shri_vec}, gvec_sri_b)),
    accumulating(by_size<GVecGen2i>(MO_16, nullptr, gen_shr16_ins_i64, nullptr, nullptr, gen_shr_ins_vec, {shri_vec},
                                    gvec_sri_h)),
    accumulating(by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_shr32_ins_i32, nullptr, gen_shr_ins_vec, {shri_vec},
                                    gvec_sri_s)),
    accumulating(by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_shr64_ins_i64, gen_shr_ins_vec, {shri_vec},
                                    gvec_sri_d)),
};

const ByElementSize<GVecGen2i> sli_ops = {
    accumulating(
        by_size<GVecGen2i>(MO_8, gen_shl8_ins_i64, nullptr, nullptr, nullptr, gen_shl_ins_vec, {shli_vec}, gvec_sli_b)),
    accumulating(by_size<GVecGen2i>(MO_16, nullptr, gen_shl16_ins_i64, nullptr, nullptr, gen_shl_ins_vec, {shli_vec},
                                    gvec_sli_h)),
    accumulating(by_size<GVecGen2i>(MO_32, nullptr, nullptr, gen_shl32_ins_i32, nullptr, gen_shl_ins_vec, {shli_vec},
                                    gvec_sli_s)),
    accumulating(by_size<GVecGen2i>(MO_64, nullptr, nullptr, nullptr, gen_shl64_ins_i64, gen_shl_ins_vec, {shli_vec},
                                    gvec_sli_d)),
};

// Multiply and accumulate. Lanes of 8 and 16 bits go through the lane helpers four or two at a time.

/// The product of `a` and `b`, added to or subtracted from the destination; `a` is clobbered.
template <auto Mul, auto Accumulate, class V>
void gen_mul_acc(V d, V a, V b) {
    // The product cannot be built in `d`, which already holds the value to accumulate into, so it
    // takes the place of `a`.
    Mul(a, a, b);
    // The order of the operands matters for the subtracting forms, which compute the old
    // destination minus the product.
    Accumulate(d, d, a);
}

template <auto Mul, auto Accumulate>
void gen_mul_acc_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    Mul(vece, a, a, b);
    Accumulate(vece, d, d, a);
}

// One set of forms serves signed and unsigned lanes, because the low half of a product does not
// depend on the sign: in a byte, 0xFF times 2 is 0xFE whether 0xFF is read as 255 or as -1.
constexpr auto gen_mla8_i32 = gen_mul_acc<gen_helper_neon_mul_u8, gen_helper_neon_add_u8, TCGv_i32>;
constexpr auto gen_mls8_i32 = gen_mul_acc<gen_helper_neon_mul_u8, gen_helper_neon_sub_u8, TCGv_i32>;
constexpr auto gen_mla16_i32 = gen_mul_acc<gen_helper_neon_mul_u16, gen_helper_neon_add_u16, TCGv_i32>;
constexpr auto gen_mls16_i32 = gen_mul_acc<gen_helper_neon_mul_u16, gen_helper_neon_sub_u16, TCGv_i32>;
constexpr auto gen_mla32_i32 = gen_mul_acc<tcg_gen_mul_i32, tcg_gen_add_i32, TCGv_i32>;
constexpr auto gen_mls32_i32 = gen_mul_acc<tcg_gen_mul_i32, tcg_gen_sub_i32, TCGv_i32>;
constexpr auto gen_mla64_i64 = gen_mul_acc<tcg_gen_mul_i64, tcg_gen_add_i64, TCGv_i64>;
constexpr auto gen_mls64_i64 = gen_mul_acc<tcg_gen_mul_i64, tcg_gen_sub_i64, TCGv_i64>;
constexpr auto gen_mla_vec = gen_mul_acc_vec<tcg_gen_mul_vec, tcg_gen_add_vec>;
constexpr auto gen_mls_vec = gen_mul_acc_vec<tcg_gen_mul_vec, tcg_gen_sub_vec>;

/// A record of three operands whose narrow lanes are done 32 bits at a time.
constexpr GVecGen3 by_word(unsigned vece, decltype(GVecGen3::fni4) words, decltype(GVecGen3::fni8) doubles,
                           decltype(GVecGen3::fniv) vec, TCGVecOpList opcodes, GVecHelper3* helper = nullptr) {
    // Unlike `by_size`, bytes and halfwords share the 32-bit slot with words, since their lane
    // helpers take a 32-bit register. `helper` may be left null because each size has an integer
    // form to fall back on.
    GVecGen3 g{.fniv = vec, .fno = helper, .opt_opc = opcodes, .vece = vece};
    if (vece == MO_64) {
        g.fni8 = doubles;
        g.prefer_i64 = true;
    } else {
        g.fni4 = words;
    }
    return g;
}

// The opcodes are tested for each element size, so a host that multiplies halfword vectors but not
// bytes or doublewords uses its vectors for the one and the integer forms for the others.
const ByElementSize<GVecGen3> mla_ops = {
    accumulating(by_word(MO_8, gen_mla8_i32, nullptr, gen_mla_vec, {mul_vec, add_vec})),
    accumulating(by_word(MO_16, gen_mla16_i32, nullptr, gen_mla_vec, {mul_vec, add_vec})),
    accumulating(by_word(MO_32, gen_mla32_i32, nullptr, gen_mla_vec, {mul_vec, add_vec})),
    accumulating(by_word(MO_64, nullptr, gen_mla64_i64, gen_mla_vec, {mul_vec, add_vec})),
};

const ByElementSize<GVecGen3> mls_ops = {
    accumulating(by_word(MO_8, gen_mls8_i32, nullptr, gen_mls_vec, {mul_vec, sub_vec})),
    accumulating(by_word(MO_16, gen_mls16_i32, nullptr, gen_mls_vec, {mul_vec, sub_vec})),
    accumulating(by_word(MO_32, gen_mls32_i32, nullptr, gen_mls_vec, {mul_vec, sub_vec})),
    accumulating(by_word(MO_64, nullptr, gen_mls64_i64, gen_mls_vec, {mul_vec, sub_vec})),
};

// Test bits.

template <class V>
void gen_cmtst(V d, V a, V b) {
    using G = TCGGen<V>;
    G::and_(d, a, b);
    G::setcondi(TCG_COND_NE, d, d, 0);
    // Turns the 0 or 1 of setcondi into a full-lane mask. With `a` = 6, a `b` of 4 leaves a common
    // bit and gives all ones; a `b` of 1 leaves none and gives 0.
    G::neg(d, d);
}

constexpr auto gen_cmtst_i32 = gen_cmtst<TCGv_i32>;

void gen_cmtst_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    tcg_gen_and_vec(vece, d, a, b);
    // The compare itself yields the lane mask, so the negation of the integer form has no
    // counterpart here.
    tcg_gen_cmp_vec(TCG_COND_NE, vece, d, d, tcg_constant_vec_like(d, vece, 0));
}

}  // namespace

// Placed outside the unnamed namespace so that a single doubleword can be tested from elsewhere
// with the same code that serves the doubleword entry of cmtst_ops.
void gen_cmtst_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { gen_cmtst(d, a, b); }

namespace {

// The lane helpers for bytes and halfwords fill the 32-bit integer slot, four or two lanes to a
// call. With an integer form at each size, no out-of-line vector helper is given.
const ByElementSize<GVecGen3> cmtst_ops = {
    by_word(MO_8, gen_helper_neon_tst_u8, nullptr, gen_cmtst_vec, {cmp_vec}),
    by_word(MO_16, gen_helper_neon_tst_u16, nullptr, gen_cmtst_vec, {cmp_vec}),
    by_word(MO_32, gen_cmtst_i32, nullptr, gen_cmtst_vec, {cmp_vec}),
    by_word(MO_64, nullptr, gen_cmtst_i64, gen_cmtst_vec, {cmp_vec}),
};

// Shifts by the signed low byte of each element of the second operand. Both directions are computed, and selects
// discard the one that does not apply or whose count is out of range.

template <class V>
void gen_ushl(V d, V a, V b) {
    using G = TCGGen<V>;
    const V lsh = G::temp(), rsh = G::temp(), lval = G::temp(), rval = G::temp();
    const V zero = G::constant(0), max = G::constant(G::BITS);
    // The bits above the low byte of the count are ignored: 0x1FF is read as -1, a right shift by
    // 1.
    G::ext8s(lsh, b);
    G::neg(rsh, lsh);
    // Unless the count is 0, at least one of these two shifts has a count outside the register
    // width. TCG leaves that result unspecified but does not trap, so both can be computed without
    // a branch, provided the selects below discard the bad one.
    G::shl(lval, a, lsh);
    G::shr(rval, a, rsh);
    // One unsigned test rejects both negative and oversized counts, as -4 reads as 0xFFFFFFFC.
    // With a count of 4 this select takes the left shift and the next one keeps it; with -4 this
    // one gives 0 and the next takes the right shift; with 40 both tests fail and the 0 stays. The
    // order matters, because the second select falls back on `d`.
    G::movcond(TCG_COND_LTU, d, lsh, max, lval, zero);
    G::movcond(TCG_COND_LTU, d, rsh, max, rval, d);
    tcg_temp_free(lsh, rsh, lval, rval);
}

template <class V>
void gen_sshl(V d, V a, V b) {
    using G = TCGGen<V>;
    const V lsh = G::temp(), rsh = G::temp(), lval = G::temp(), rval = G::temp();
    const V zero = G::constant(0), top = G::constant(G::BITS - 1);
    G::ext8s(lsh, b);
    G::neg(rsh, lsh);
    // Right shifts beyond the top bit become shifts by BITS - 1, which fill the lane with the
    // sign. When the count is to the left, its negation reads as a large unsigned number and is
    // clamped as well, so the shift below stays in range and its result goes unused.
    G::umin(rsh, rsh, top);
    G::shl(lval, a, lsh);
    G::sar(rval, a, rsh);
    // A left shift by the width or more must give 0. Negative counts fail the unsigned test too,
    // which does not matter, as the next select takes the right shift for them.
    G::movcond(TCG_COND_LEU, lval, lsh, top, lval, zero);
    // The sign of the count picks the direction, and 0 goes left, leaving `a` unchanged. For `a` =
    // -16 and a count of -2, `rsh` is 2 and the result is -4.
    G::movcond(TCG_COND_LT, d, lsh, zero, rval, lval);
    tcg_temp_free(lsh, rsh, lval, rval);
}

}  // namespace

// The scalar shifts have external linkage and are also the integer entries of ushl_ops and
// sshl_ops, so single values and vector lanes follow the same rules for counts.
void gen_ushl_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b) { gen_ushl(d, a, b); }
void gen_ushl_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { gen_ushl(d, a, b); }
void gen_sshl_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b) { gen_sshl(d, a, b); }
void gen_sshl_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b) { gen_sshl(d, a, b); }

namespace {

/// The counts of a shift by the signed low byte of each element of b, as unsigned bytes: `lsh` to the left and
/// `rsh`, its negation, to the right. An element wider than a byte keeps only its low byte.
void gen_shift_counts_vec(unsigned vece, TCGv_vec lsh, TCGv_vec rsh, TCGv_vec b) {
    // For a halfword of 0x00FD, a count of -3, `rsh` is 0xFF03, then cut to 3, while `lsh` is 0xFD
    // = 253. The direction that does not apply thus gets a count too large for the lane, which is
    // how the callers tell the two apart.
    tcg_gen_neg_vec(vece, rsh, b);
    // A byte lane has no higher bits to clear, so the mask is skipped.
    if (vece == MO_8) {
        tcg_gen_mov_vec(lsh, b);
    } else {
        const TCGv_vec low_byte = tcg_constant_vec_like(lsh, vece, 0xff);
        tcg_gen_and_vec(vece, lsh, b, low_byte);
        tcg_gen_and_vec(vece, rsh, rsh, low_byte);
    }
}

void gen_ushl_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    const int esize = esize_of(vece);
    const TCGv_vec lval = tcg_temp_new_vec_like(d), rval = tcg_temp_new_vec_like(d);
    const TCGv_vec lsh = tcg_temp_new_vec_like(d), rsh = tcg_temp_new_vec_like(d), mask = tcg_temp_new_vec_like(d);
    gen_shift_counts_vec(vece, lsh, rsh, b);
    // Lanes whose count is out of range get an unspecified value from these two shifts. They must
    // be masked to 0 before the halves are merged.
    tcg_gen_shlv_vec(vece, lval, a, lsh);
    tcg_gen_shrv_vec(vece, rval, a, rsh);
    if (vece == MO_8) {
        // The counts are signed bytes: those of 8 or more, either way, give 0.
        const TCGv_vec width = tcg_constant_vec_like(d, vece, esize);
        // The compare must be unsigned, because a byte count of 0xFD is negative when read as
        // signed and would pass for a small one. With that count, `lsh` is 253 and clears the left
        // result, while `rsh` is 3 and keeps the right one.
        tcg_gen_cmp_vec(TCG_COND_GEU, vece, mask, lsh, width);
        tcg_gen_andc_vec(vece, lval, lval, mask);
        tcg_gen_cmp_vec(TCG_COND_GEU, vece, mask, rsh, width);
        tcg_gen_andc_vec(vece, rval, rval, mask);
    } else {
        const TCGv_vec width = tcg_constant_vec_like(d, vece, esize);
        // In wider lanes the counts lie between 0 and 255 and are not negative, so a signed
        // compare orders them correctly. The sense is reversed from the byte case: this mask marks
        // the lanes to keep, hence and instead of andc.
        tcg_gen_cmp_vec(TCG_COND_LT, vece, mask, lsh, width);
        tcg_gen_and_vec(vece, lval, lval, mask);
        tcg_gen_cmp_vec(TCG_COND_LT, vece, mask, rsh, width);
        tcg_gen_and_vec(vece, rval, rval, mask);
    }
    // At most one half survives the masks, except for a count of 0, where both halves equal `a`
    // and the or still gives `a`.
    tcg_gen_or_vec(vece, d, lval, rval);
    tcg_temp_free(lval, rval, lsh, rsh, mask);
}

void gen_sshl_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    const int esize = esize_of(vece);
    const TCGv_vec lval = tcg_temp_new_vec_like(d), rval = tcg_temp_new_vec_like(d);
    const TCGv_vec lsh = tcg_temp_new_vec_like(d), rsh = tcg_temp_new_vec_like(d), mask = tcg_temp_new_vec_like(d);
    gen_shift_counts_vec(vece, lsh, rsh, b);
    // A right shift by the width or more fills with the sign, as one by the width less one does.
    const TCGv_vec top = tcg_constant_vec_like(d, vece, esize - 1);
    // A left count of 3 negates to 253 and is clamped as well, so that each lane's right shift is
    // in range whichever direction applies.
    tcg_gen_umin_vec(vece, rsh, rsh, top);
    tcg_gen_shlv_vec(vece, lval, a, lsh);
    // A signed compare on purpose. In byte lanes a negative count is not above `top`, so the
    // unspecified left result stays, but the select at the end drops it. In wider lanes the
    // negative counts read as 128 to 255 and are cleared here.
    tcg_gen_cmp_vec(TCG_COND_GT, vece, mask, lsh, top);
    tcg_gen_andc_vec(vece, lval, lval, mask);
    tcg_gen_sarv_vec(vece, rval, a, rsh);
    if (vece == MO_8) {
        // In a byte lane the count still carries its sign, so below zero means a right shift.
        tcg_gen_cmpsel_vec(TCG_COND_LT, vece, d, lsh, tcg_constant_vec_like(d, vece, 0), rval, lval);
    } else {
        // In wider lanes the count was cut to its low byte, so a negative one shows up as 128 to
        // 255. The test is therefore against 128, with the two results in the opposite order: -3
        // is 253, not below 128, and selects `rval`.
        tcg_gen_cmpsel_vec(TCG_COND_LT, vece, d, lsh, tcg_constant_vec_like(d, vece, 128), lval, rval);
    }
    tcg_temp_free(lval, rval, lsh, rsh, mask);
}

/// The 64-bit entries of the shifts by register keep to host vectors where they can.
constexpr GVecGen3 shift_by_register(unsigned vece, decltype(GVecGen3::fni4) words, decltype(GVecGen3::fni8) doubles,
                                     decltype(GVecGen3::fniv) vec, TCGVecOpList opcodes, GVecHelper3* helper) {
    // Bytes and halfwords get no integer form, because each lane has its own count and one packed
    // shift cannot apply several; they depend on the helper instead. For doublewords prefer_i64
    // stays unset, unlike in `by_size`.
    GVecGen3 g{.fniv = vec, .fno = helper, .opt_opc = opcodes, .vece = vece};
    if (vece == MO_32) {
        g.fni4 = words;
    } else if (vece == MO_64) {
        g.fni8 = doubles;
    }
    return g;
}

// Each size has exactly one fallback beside the vector form: a helper for bytes and halfwords, an
// integer form for words and doublewords.
const ByElementSize<GVecGen3> ushl_ops = {
    shift_by_register(MO_8, nullptr, nullptr, gen_ushl_vec, {neg_vec, shlv_vec, shrv_vec, cmp_vec}, gvec_ushl_b),
    shift_by_register(MO_16, nullptr, nullptr, gen_ushl_vec, {neg_vec, shlv_vec, shrv_vec, cmp_vec}, gvec_ushl_h),
    shift_by_register(MO_32, gen_ushl_i32, nullptr, gen_ushl_vec, {neg_vec, shlv_vec, shrv_vec, cmp_vec}, nullptr),
    shift_by_register(MO_64, nullptr, gen_ushl_i64, gen_ushl_vec, {neg_vec, shlv_vec, shrv_vec, cmp_vec}, nullptr),
};

// Beyond what ushl_ops asks for, the signed form needs umin_vec to clamp the right count and
// cmpsel_vec to pick the direction. A host that lacks one of the listed opcodes at an element size
// takes the fallback for that size.
constexpr TCGVecOpList SSHL_OPCODES = {neg_vec, umin_vec, shlv_vec, sarv_vec, cmp_vec, cmpsel_vec};
const ByElementSize<GVecGen3> sshl_ops = {
    shift_by_register(MO_8, nullptr, nullptr, gen_sshl_vec, SSHL_OPCODES, gvec_sshl_b),
    shift_by_register(MO_16, nullptr, nullptr, gen_sshl_vec, SSHL_OPCODES, gvec_sshl_h),
    shift_by_register(MO_32, gen_sshl_i32, nullptr, gen_sshl_vec, SSHL_OPCODES, nullptr),
    shift_by_register(MO_64, nullptr, gen_sshl_i64, gen_sshl_vec, SSHL_OPCODES, nullptr),
};

// Saturating add and subtract. The host vector forms mark each lane whose wrapped and saturated results differ in
// the saturation words, which are the second operand slice; the helpers set the first word.

template <void (*Wrap)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec),
          void (*Saturate)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec)>
void gen_sat_vec(unsigned vece, TCGv_vec d, TCGv_vec qc, TCGv_vec a, TCGv_vec b) {
    const TCGv_vec x = tcg_temp_new_vec_like(d);
    // The wrapped result is computed into `x` first, because `d` may share a register with a
    // source and the saturating step overwrites it.
    Wrap(vece, x, a, b);
    Saturate(vece, d, a, b);
    // The two results differ in exactly the lanes that saturated. For unsigned bytes, 0xF0 + 0x20
    // wraps to 0x10 but saturates to 0xFF, so the lane of `x` becomes all ones; for 0x10 + 0x20
    // both are 0x30 and it becomes 0.
    tcg_gen_cmp_vec(TCG_COND_NE, vece, x, x, d);
    // The marks are merged with or, so saturation recorded by earlier operations is kept.
    tcg_gen_or_vec(vece, qc, qc, x);
    tcg_temp_free(x);
}

// Wrapping add and subtract are the same for both signs; the saturating half of each pair is what
// makes the form signed or unsigned.
constexpr auto gen_uqadd_vec = gen_sat_vec<tcg_gen_add_vec, tcg_gen_usadd_vec>;
constexpr auto gen_sqadd_vec = gen_sat_vec<tcg_gen_add_vec, tcg_gen_ssadd_vec>;
constexpr auto gen_uqsub_vec = gen_sat_vec<tcg_gen_sub_vec, tcg_gen_ussub_vec>;
constexpr auto gen_sqsub_vec = gen_sat_vec<tcg_gen_sub_vec, tcg_gen_sssub_vec>;

/// The four element sizes of a saturating operation, whose out-of-line forms are `helpers`.
constexpr ByElementSize<GVecGen4> saturating(decltype(GVecGen4::fniv) vec, TCGVecOpList opcodes,
                                             ByElementSize<GVecHelper4*> helpers) {
    ByElementSize<GVecGen4> ops{};
    for (unsigned vece = MO_8; vece <= MO_64; vece++) {
        // write_aofs has the second slice stored back after the form has run; without it the marks
        // that gen_sat_vec merges into `qc` would be lost. No integer form is set, so a host
        // without the opcodes uses the helper.
        ops[vece] = {.fniv = vec, .fno = helpers[vece], .opt_opc = opcodes, .vece = vece, .write_aofs = true};
    }
    return ops;
}

// The helpers are matched to element sizes by position, so they must be listed from bytes to
// doublewords.
const ByElementSize<GVecGen4> uqadd_ops =
    saturating(gen_uqadd_vec, {usadd_vec, cmp_vec, add_vec}, {gvec_uqadd_b, gvec_uqadd_h, gvec_uqadd_s, gvec_uqadd_d});
const ByElementSize<GVecGen4> sqadd_ops =
    saturating(gen_sqadd_vec, {ssadd_vec, cmp_vec, add_vec}, {gvec_sqadd_b, gvec_sqadd_h, gvec_sqadd_s, gvec_sqadd_d});
const ByElementSize<GVecGen4> uqsub_ops =
    saturating(gen_uqsub_vec, {ussub_vec, cmp_vec, sub_vec}, {gvec_uqsub_b, gvec_uqsub_h, gvec_uqsub_s, gvec_uqsub_d});
const ByElementSize<GVecGen4> sqsub_ops =
    saturating(gen_sqsub_vec, {sssub_vec, cmp_vec, sub_vec}, {gvec_sqsub_b, gvec_sqsub_h, gvec_sqsub_s, gvec_sqsub_d});

// Absolute difference, and with accumulate.

template <class V, TCGCond Less>
void gen_abd(V d, V a, V b) {
    using G = TCGGen<V>;
    const V t = G::temp(), u = G::temp();
    G::sub(t, a, b);
    G::sub(u, b, a);
    // Both differences are ready and the compare picks the one that is not negative: for 3 and 10,
    // `t` is -7, `u` is 7 and `u` is taken. `Less` decides the order, signed or unsigned. The
    // result is an unsigned distance, so the signed words 0x80000000 and 0x7FFFFFFF correctly give
    // 0xFFFFFFFF.
    G::movcond(Less, d, a, b, u, t);
    tcg_temp_free(t, u);
}

template <class V, TCGCond Less>
void gen_aba(V d, V a, V b) {
    // `d` holds the running sum, and gen_abd overwrites its destination, so the difference goes
    // through a temporary.
    const V t = TCGGen<V>::temp();
    gen_abd<V, Less>(t, a, b);
    TCGGen<V>::add(d, d, t);
    tcg_temp_free(t);
}

constexpr auto gen_sabd_i32 = gen_abd<TCGv_i32, TCG_COND_LT>;
constexpr auto gen_sabd_i64 = gen_abd<TCGv_i64, TCG_COND_LT>;
constexpr auto gen_uabd_i32 = gen_abd<TCGv_i32, TCG_COND_LTU>;
constexpr auto gen_uabd_i64 = gen_abd<TCGv_i64, TCG_COND_LTU>;
constexpr auto gen_saba_i32 = gen_aba<TCGv_i32, TCG_COND_LT>;
constexpr auto gen_saba_i64 = gen_aba<TCGv_i64, TCG_COND_LT>;
constexpr auto gen_uaba_i32 = gen_aba<TCGv_i32, TCG_COND_LTU>;
constexpr auto gen_uaba_i64 = gen_aba<TCGv_i64, TCG_COND_LTU>;

template <bool Signed>
void gen_abd_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    if constexpr (Signed) {
        tcg_gen_smin_vec(vece, t, a, b);
        tcg_gen_smax_vec(vece, d, a, b);
    } else {
        tcg_gen_umin_vec(vece, t, a, b);
        tcg_gen_umax_vec(vece, d, a, b);
    }
    // The larger minus the smaller needs no select. For signed bytes 127 and -128 the subtraction
    // wraps to 0xFF, which is the true distance of 255 read as unsigned. The minimum was put in
    // `t`, so that writing `d` came after the last read of the sources.
    tcg_gen_sub_vec(vece, d, d, t);
    tcg_temp_free(t);
}

template <bool Signed>
void gen_aba_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    // As in gen_aba, the difference must not be built in `d`, which still holds the value to add
    // to.
    const TCGv_vec t = tcg_temp_new_vec_like(d);
    gen_abd_vec<Signed>(vece, t, a, b);
    tcg_gen_add_vec(vece, d, d, t);
    tcg_temp_free(t);
}

constexpr auto gen_sabd_vec = gen_abd_vec<true>;
constexpr auto gen_uabd_vec = gen_abd_vec<false>;
constexpr auto gen_saba_vec = gen_aba_vec<true>;
constexpr auto gen_uaba_vec = gen_aba_vec<false>;

/// Records whose lanes of 8 and 16 bits have only the helper.
constexpr GVecGen3 wide_inline(unsigned vece, decltype(GVecGen3::fni4) words, decltype(GVecGen3::fni8) doubles,
                               decltype(GVecGen3::fniv) vec, TCGVecOpList opcodes, GVecHelper3* helper) {
    // The integer forms choose between two differences with one compare for a whole register,
    // which packed lanes cannot share; bytes and halfwords are therefore left with the vector form
    // or the helper.
    GVecGen3 g{.fniv = vec, .fno = helper, .opt_opc = opcodes, .vece = vece};
    if (vece == MO_32) {
        g.fni4 = words;
    } else if (vece == MO_64) {
        g.fni8 = doubles;
        g.prefer_i64 = true;
    }
    return g;
}

// The variable argument is the name of a function wrapped around each record: `accumulating` for
// the forms that read the destination, nothing for the plain ones, where the parentheses simply
// enclose the record. The opcode lists are named constants because the commas of a braced list
// would split it into several macro arguments.
#define ZOVA_ABSDIFF(name, opcodes, ...)                                                                        \
    const ByElementSize<GVecGen3> name##_ops = {                                                                \
        __VA_ARGS__(wide_inline(MO_8, nullptr, nullptr, gen_##name##_vec, opcodes, gvec_##name##_b)),           \
        __VA_ARGS__(wide_inline(MO_16, nullptr, nullptr, gen_##name##_vec, opcodes, gvec_##name##_h)),          \
        __VA_ARGS__(wide_inline(MO_32, gen_##name##_i32, nullptr, gen_##name##_vec, opcodes, gvec_##name##_s)), \
        __VA_ARGS__(wide_inline(MO_64, nullptr, gen_##name##_i64, gen_##name##_vec, opcodes, gvec_##name##_d)), \
    }
constexpr TCGVecOpList SABD_OPCODES = {sub_vec, smin_vec, smax_vec};
constexpr TCGVecOpList UABD_OPCODES = {sub_vec, umin_vec, umax_vec};
constexpr TCGVecOpList SABA_OPCODES = {sub_vec, add_vec, smin_vec, smax_vec};
constexpr TCGVecOpList UABA_OPCODES = {sub_vec, add_vec, umin_vec, umax_vec};
ZOVA_ABSDIFF(sabd, SABD_OPCODES);
ZOVA_ABSDIFF(uabd, UABD_OPCODES);
ZOVA_ABSDIFF(saba, SABA_OPCODES, accumulating);
ZOVA_ABSDIFF(uaba, UABA_OPCODES, accumulating);
#undef ZOVA_ABSDIFF

void expand_shift(uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz, const GVecGen2i& g) {
    tcg_gen_gvec_2i(d, a, oprsz, maxsz, shift, g);
}

/// The destination keeps its value; only the bytes above the operation are cleared.
void keep_destination(unsigned vece, uint32_t d, uint32_t oprsz, uint32_t maxsz) {
    // Copying a slice onto itself changes no data, but the call cannot be dropped: the bytes from
    // `oprsz` up to `maxsz` would then keep stale contents.
    tcg_gen_gvec_mov(vece, d, d, oprsz, maxsz);
}

void expand_saturating(uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz, const GVecGen4& g) {
    // The saturation words are the second slice, and they cover 16 bytes.
    assert(oprsz <= sizeof(ARMCPUState::vfp.qc));
    // The order destination, saturation words, sources has to match the parameters of gen_sat_vec
    // and vec_helper_qc4, since the slices are told apart by position alone.
    tcg_gen_gvec_4(d, offsetof(ARMCPUState, vfp.qc), a, b, oprsz, maxsz, g);
}

}  // namespace

// Returns a new temporary that the caller frees, as gen_gvec_fn3_qc does once the call has been
// generated.
TCGv_ptr vec_qc_ptr() { return tcg_env_ptr(offsetof(ARMCPUState, vfp.qc)); }

void gen_gvec_fn3_qc(uint32_t rd_ofs, uint32_t rn_ofs, uint32_t rm_ofs, uint32_t opr_sz, uint32_t max_sz,
                     GVecHelper3Ptr* fn) {
    const TCGv_ptr qc = vec_qc_ptr();
    // Goes straight to the out-of-line helper; there is no table and so no vector or integer form
    // to choose. The saturation words travel as a pointer, and the size limit of expand_saturating
    // is therefore not imposed here.
    tcg_gen_gvec_3_ptr_helper(rd_ofs, rn_ofs, rm_ofs, qc, opr_sz, max_sz, 0, fn);
    tcg_temp_free(qc);
}

// As in the other expanders below, `d` and `a` are offsets into the CPU state and the sizes are in
// bytes: `oprsz` bytes are computed, and the rest up to `maxsz` is cleared. `vece` indexes the
// table directly, so it must be one of MO_8 to MO_64.
void gen_gvec_ceq0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2(d, a, oprsz, maxsz, ceq0_ops[vece]);
}
void gen_gvec_cle0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2(d, a, oprsz, maxsz, cle0_ops[vece]);
}
void gen_gvec_cge0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2(d, a, oprsz, maxsz, cge0_ops[vece]);
}
void gen_gvec_clt0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2(d, a, oprsz, maxsz, clt0_ops[vece]);
}
void gen_gvec_cgt0(unsigned vece, uint32_t d, uint32_t a, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2(d, a, oprsz, maxsz, cgt0_ops[vece]);
}

void gen_gvec_ssra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    // Right shifts here accept 1 up to and including the lane width. Since TCG's immediate shifts
    // stop one short of that width, each right-shift expander settles the last count in its own
    // way.
    assert(shift > 0 && shift <= esize_of(vece));
    // A shift of the width gives the sign bits, as one of the width less one does.
    expand_shift(d, a, std::min<int64_t>(shift, esize_of(vece) - 1), oprsz, maxsz, ssra_ops[vece]);
}

void gen_gvec_usra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift > 0 && shift <= esize_of(vece));
    // A logical shift by the full width gives 0, and adding 0 changes nothing.
    if (shift >= esize_of(vece)) {
        keep_destination(vece, d, oprsz, maxsz);
    } else {
        expand_shift(d, a, shift, oprsz, maxsz, usra_ops[vece]);
    }
}

void gen_gvec_srshr(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift > 0 && shift <= esize_of(vece));
    // With bytes and a shift of 8, rounding adds 128 first: 127 becomes 255 and -128 becomes 0,
    // and both shift down to 0.
    if (shift == esize_of(vece)) {
        // The rounded value of the sign bits alone is always 0.
        tcg_gen_gvec_dup_imm(vece, d, oprsz, maxsz, 0);
    } else {
        expand_shift(d, a, shift, oprsz, maxsz, srshr_ops[vece]);
    }
}

void gen_gvec_srsra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift > 0 && shift <= esize_of(vece));
    // The rounded addend is 0 for each lane, as in gen_gvec_srshr, so the sum is the old
    // destination.
    if (shift == esize_of(vece)) {
        keep_destination(vece, d, oprsz, maxsz);
    } else {
        expand_shift(d, a, shift, oprsz, maxsz, srsra_ops[vece]);
    }
}

void gen_gvec_urshr(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift > 0 && shift <= esize_of(vece));
    // For the byte 0xC0 and a shift of 8, (192 + 128) >> 8 is 1, the same as 0xC0 >> 7; for 0x40
    // both are 0.
    if (shift == esize_of(vece)) {
        // Only the rounding bit, the top one, is left.
        tcg_gen_gvec_shri(vece, d, a, shift - 1, oprsz, maxsz);
    } else {
        expand_shift(d, a, shift, oprsz, maxsz, urshr_ops[vece]);
    }
}

void gen_gvec_ursra(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift > 0 && shift <= esize_of(vece));
    // The full width is passed on, unlike in gen_gvec_usra: the rounding bit can still add 1
    // there, so keeping the destination would be wrong. The inline forms of ursra_ops each treat
    // that count themselves.
    expand_shift(d, a, shift, oprsz, maxsz, ursra_ops[vece]);
}

void gen_gvec_sri(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    assert(shift > 0 && shift <= esize_of(vece));
    // No source bit is left to insert, so each lane keeps its old value.
    if (shift >= esize_of(vece)) {
        keep_destination(vece, d, oprsz, maxsz);
    } else {
        expand_shift(d, a, shift, oprsz, maxsz, sri_ops[vece]);
    }
}

void gen_gvec_sli(unsigned vece, uint32_t d, uint32_t a, int64_t shift, uint32_t oprsz, uint32_t maxsz) {
    // The range differs from the right shifts: 0 is allowed and the lane width is not.
    assert(shift >= 0 && shift < esize_of(vece));
    // A shift of 0 replaces every bit of the destination, so a plain copy does it without loading
    // the old value.
    if (shift == 0) {
        tcg_gen_gvec_mov(vece, d, a, oprsz, maxsz);
    } else {
        expand_shift(d, a, shift, oprsz, maxsz, sli_ops[vece]);
    }
}

void gen_gvec_mla(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, mla_ops[vece]);
}
// `d` is read as well as written: each lane becomes its old value minus the product of `a` and
// `b`.
void gen_gvec_mls(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, mls_ops[vece]);
}
void gen_gvec_cmtst(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, cmtst_ops[vece]);
}
// `a` holds the values and `b` the counts, so the two cannot be swapped.
void gen_gvec_ushl(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, ushl_ops[vece]);
}
void gen_gvec_sshl(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, sshl_ops[vece]);
}
// The result goes to `d`, and saturation is recorded in the CPU state as a side effect. Lanes that
// do not saturate leave the earlier record in place.
void gen_gvec_uqadd_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand_saturating(d, a, b, oprsz, maxsz, uqadd_ops[vece]);
}
void gen_gvec_sqadd_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand_saturating(d, a, b, oprsz, maxsz, sqadd_ops[vece]);
}
void gen_gvec_uqsub_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand_saturating(d, a, b, oprsz, maxsz, uqsub_ops[vece]);
}
void gen_gvec_sqsub_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    expand_saturating(d, a, b, oprsz, maxsz, sqsub_ops[vece]);
}
void gen_gvec_sabd(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, sabd_ops[vece]);
}
void gen_gvec_uabd(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, uabd_ops[vece]);
}
// Adds to the old lanes of `d`, which the records load because they are wrapped in `accumulating`;
// the plain gen_gvec_sabd ignores them.
void gen_gvec_saba(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, saba_ops[vece]);
}
void gen_gvec_uaba(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_3(d, a, b, oprsz, maxsz, uaba_ops[vece]);
}

void gen_gvec_sqrdmlah_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    // Kernels exist for these two sizes alone, and the choice below treats whatever is not MO_16
    // as words, so another size has to be stopped here.
    assert(vece == MO_16 || vece == MO_32);
    gen_gvec_fn3_qc(d, a, b, oprsz, maxsz, vece == MO_16 ? gvec_qrdmlah_s16 : gvec_qrdmlah_s32);
}
void gen_gvec_sqrdmlsh_qc(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz) {
    // The same two sizes as for gen_gvec_sqrdmlah_qc, and for the same reason.
    assert(vece == MO_16 || vece == MO_32);
    gen_gvec_fn3_qc(d, a, b, oprsz, maxsz, vece == MO_16 ? gvec_qrdmlsh_s16 : gvec_qrdmlsh_s32);
}

}  // namespace zova
