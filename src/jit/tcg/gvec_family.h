// Tables of helper emitters by element size, made from one element operation of lanes.h. Each is given the
// pattern of its registry names, whose '%' stands for the element's bits: "gvec_add%" names "gvec_add8" to
// "gvec_add64".

#pragma once

#include <array>
#include <bit>

#include "jit/tcg/gvec.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/lanes.h"

namespace zova {

/// The emitter for a helper that touches only what its arguments point to.
template <auto F>
inline constexpr auto gvec_helper = tcg_helper<F, TCG_CALL_NO_READ_GLOBALS>;

/// The same for a member of a family, under its registry name.
template <auto F, TCGHelperName Name>
inline constexpr auto gvec_named_helper = tcg_named_helper<F, Name, TCG_CALL_NO_READ_GLOBALS>;

/// Something for each of MO_8 to MO_64.
template <class T>
using ByElementSize = std::array<T, 4>;

/// What `make.operator()<T>()` gives for the four element types, which are ULane or SLane.
template <template <unsigned> class Lane, class Make>
constexpr auto for_each_lane_type(Make make) {
    return std::array{make.template operator()<Lane<MO_8>>(), make.template operator()<Lane<MO_16>>(),
                      make.template operator()<Lane<MO_32>>(), make.template operator()<Lane<MO_64>>()};
}

template <TCGHelperName Pattern, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper2*> gvec_unary_helpers = for_each_lane_type<Lane>([]<class T> {
    return gvec_named_helper<gvec_unary<T, Op>, tcg_sized_helper_name(Pattern, std::countr_zero(sizeof(T)))>;
});

template <TCGHelperName Pattern, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> gvec_binary_helpers = for_each_lane_type<Lane>([]<class T> {
    return gvec_named_helper<gvec_binary<T, Op>, tcg_sized_helper_name(Pattern, std::countr_zero(sizeof(T)))>;
});

template <TCGHelperName Pattern, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper2i*> gvec_scalar_helpers = for_each_lane_type<Lane>([]<class T> {
    return gvec_named_helper<gvec_with_scalar<T, Op>, tcg_sized_helper_name(Pattern, std::countr_zero(sizeof(T)))>;
});

template <TCGHelperName Pattern, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper2*> gvec_data_helpers = for_each_lane_type<Lane>([]<class T> {
    return gvec_named_helper<gvec_with_data<T, Op>, tcg_sized_helper_name(Pattern, std::countr_zero(sizeof(T)))>;
});

/// Makes a record that was written for 32-bit (`fni4`) and 64-bit (`fni8`) elements the one for `vece`.
template <class Record>
constexpr Record gvec_for_size(unsigned vece, Record g) {
    g.fni4 = vece == MO_32 ? g.fni4 : nullptr;
    g.fni8 = vece == MO_64 ? g.fni8 : nullptr;
    g.vece = vece;
    g.prefer_i64 = g.fni8 != nullptr;
    return g;
}

/// The same, with an `fni8` for packed bytes and one for packed halfwords.
template <class Record>
constexpr Record gvec_for_size(unsigned vece, Record g, decltype(Record::fni8) bytes, decltype(Record::fni8) halves) {
    g = gvec_for_size(vece, g);
    if (vece <= MO_16) {
        g.fni8 = vece == MO_8 ? bytes : halves;
    }
    return g;
}

}  // namespace zova
