// The run-time helpers of the M-profile vector instructions.
//
// Architecturally such an instruction runs in four beats of 32 bits each, and an exception between beats leaves ECI
// saying which beats are done. A helper runs all the beats that remain in one call: it takes the element mask (the
// lanes of beats still to run that predication leaves on) once at entry, merges each result into the destination
// under its slice of that mask, one bit per byte, and steps the ECI and VPT state as its very last action. A helper
// that leaves through a guest memory fault never gets there, so the instruction restarts from the same state.
//
// The families are templates over the element type and the element operation of vec_ops.h; the registered helpers
// below are their instances.

#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "arm/cpu/state.h"
#include "arm/helpers/sve.h"
#include "arm/helpers/vec_ops.h"
#include "jit/exec/guest_access.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/lanes.h"

namespace zova {

/// The bytes of a Q register.
constexpr intptr_t MVE_QREG_BYTES = 16;

/// The values of ECI: how many beats of the current instruction (and of the next) have executed.
enum class MveEci : uint8_t {
    None = 0,
    A0 = 1,
    A0A1 = 2,
    A0A1A2 = 4,
    A0A1A2B0 = 5,
};

/// The lanes of the beats that still have to run under the IT/ECI state `it_eci` (one bit per byte lane; the bits
/// above 15 are ones). ECI must hold one of the values of MveEci.
uint32_t mve_eci_mask(uint32_t it_eci);

/// The lanes that this execution writes: beats not yet done and lanes predicated on by VPR and tail predication.
uint16_t mve_element_mask(const ARMCPUState& env);

/// Ends an instruction that ran to completion: advances ECI and the VPT block state.
void mve_step_predication(ARMCPUState& env);

/// Sets FPSCR.QC.
inline void mve_set_qc(ARMCPUState& env) { env.vfp.qc[0] = 1; }

namespace mve_detail {

template <class T>
using Bits = std::make_unsigned_t<T>;

/// The slice of predicate bits of one element of T, at the bottom of `mask`.
template <class T>
constexpr uint32_t slice_of(uint32_t mask) {
    return mask & ((1u << sizeof(T)) - 1);
}

/// Writes `value` into element `e` of d, each byte only where its bit of `slice` is set.
template <class T>
void mve_merge_bytes(void* d, intptr_t e, T value, uint32_t slice) {
    const Bits<T> old = lane_get<Bits<T>>(d, e);
    const auto bytes = Bits<T>(pred_bytemask_b[slice_of<T>(slice) & 0xff]);
    lane_set<Bits<T>>(d, e, Bits<T>(old ^ ((old ^ Bits<T>(value)) & bytes)));
}

/// Runs `compute(c, e)` for each element of T, merges its result under the element mask and records saturation of
/// active elements; returns whether one saturated.
template <class T, class Compute>
bool for_each_element(ARMCPUState& env, void* d, Compute compute) {
    uint32_t mask = mve_element_mask(env);
    bool saturated = false;
    for (intptr_t e = 0; e < MVE_QREG_BYTES / intptr_t{sizeof(T)}; e++, mask >>= sizeof(T)) {
        VecContext c{&env.vfp.std_fp_status};
        const T value = compute(c, e);
        saturated |= c.saturated && (mask & 1);
        mve_merge_bytes<T>(d, e, value, mask);
    }
    return saturated;
}

/// Finishes a helper: QC when an active element saturated, then the predication step.
inline void finish(ARMCPUState& env, bool saturated) {
    if (saturated) {
        mve_set_qc(env);
    }
    mve_step_predication(env);
}

}  // namespace mve_detail

// The families. Every source is read before the destination is written, so Qd may be a source too.

/// d[e] = op(n[e], m[e]).
template <class T, class Op>
void mve_binary(ARMCPUState& env, void* d, const void* n, const void* m) {
    alignas(16) uint8_t a[MVE_QREG_BYTES], b[MVE_QREG_BYTES];
    std::memcpy(a, n, sizeof(a));
    std::memcpy(b, m, sizeof(b));
    mve_detail::finish(env, mve_detail::for_each_element<T>(env, d, [&](VecContext& c, intptr_t e) {
                           return Op{}(c, lane_get<T>(a, e), lane_get<T>(b, e));
                       }));
}

/// d[e] = op(m[e]).
template <class T, class Op>
void mve_unary(ARMCPUState& env, void* d, const void* m) {
    alignas(16) uint8_t a[MVE_QREG_BYTES];
    std::memcpy(a, m, sizeof(a));
    mve_detail::finish(env, mve_detail::for_each_element<T>(
                                env, d, [&](VecContext& c, intptr_t e) { return Op{}(c, lane_get<T>(a, e)); }));
}

/// d[e] = op(n[e], scalar), the scalar being the low bits of a general register.
template <class T, class Op>
void mve_with_scalar(ARMCPUState& env, void* d, const void* n, uint32_t scalar) {
    alignas(16) uint8_t a[MVE_QREG_BYTES];
    std::memcpy(a, n, sizeof(a));
    mve_detail::finish(env, mve_detail::for_each_element<T>(env, d, [&](VecContext& c, intptr_t e) {
                           return Op{}(c, lane_get<T>(a, e), T(scalar));
                       }));
}

/// The accumulator plus every active element of m, extended from T.
template <class T>
uint32_t mve_add_across(ARMCPUState& env, const void* m, uint32_t accumulator) {
    uint32_t mask = mve_element_mask(env);
    for (intptr_t e = 0; e < MVE_QREG_BYTES / intptr_t{sizeof(T)}; e++, mask >>= sizeof(T)) {
        if (mask & 1) {
            accumulator += uint32_t(int64_t{lane_get<T>(m, e)});
        }
    }
    mve_step_predication(env);
    return accumulator;
}

/// d[e] = op(d[e], imm) on the two 64-bit halves.
template <class Op>
void mve_with_immediate(ARMCPUState& env, void* d, uint64_t imm) {
    alignas(16) uint8_t a[MVE_QREG_BYTES];
    std::memcpy(a, d, sizeof(a));
    mve_detail::finish(env, mve_detail::for_each_element<uint64_t>(env, d, [&](VecContext& c, intptr_t e) {
                           return Op{}(c, lane_get<uint64_t>(a, e), imm);
                       }));
}

/// d[e] = op(d[e], n[e], scalar): the accumulating forms.
template <class T, class Op>
void mve_accumulate_scalar(ARMCPUState& env, void* d, const void* n, uint32_t scalar) {
    alignas(16) uint8_t a[MVE_QREG_BYTES], old[MVE_QREG_BYTES];
    std::memcpy(a, n, sizeof(a));
    std::memcpy(old, d, sizeof(old));
    mve_detail::finish(env, mve_detail::for_each_element<T>(env, d, [&](VecContext& c, intptr_t e) {
                           return Op{}(c, lane_get<T>(old, e), lane_get<T>(a, e), T(scalar));
                       }));
}

/// VCMP: P0 takes the condition of each element in the lanes that run and are active, and 0 in the other lanes that
/// run; the lanes of beats already done keep their bits.
template <class T, class Cond>
void mve_compare(ARMCPUState& env, const void* n, const void* m) {
    const uint32_t mask = mve_element_mask(env);
    const uint32_t beats = mve_eci_mask(env.condexec_bits) & 0xffff;
    uint32_t holds = 0;
    for (intptr_t e = 0; e < MVE_QREG_BYTES / intptr_t{sizeof(T)}; e++) {
        if (Cond{}(lane_get<T>(n, e), lane_get<T>(m, e))) {
            holds |= ((1u << sizeof(T)) - 1) << (e * sizeof(T));
        }
    }
    const uint32_t p0 = env.v7m.vpr & 0xffff;
    env.v7m.vpr = (env.v7m.vpr & ~uint32_t{0xffff}) | (p0 & ~beats) | (mask & beats & holds);
    mve_step_predication(env);
}

/// Widening: d[k], of R, is op(R(n[2k + Top]), R(m[2k + Top])) for sources of T.
template <class R, class T, bool Top, class Op>
void mve_widening(ARMCPUState& env, void* d, const void* n, const void* m) {
    static_assert(sizeof(R) == 2 * sizeof(T));
    alignas(16) uint8_t a[MVE_QREG_BYTES], b[MVE_QREG_BYTES];
    std::memcpy(a, n, sizeof(a));
    std::memcpy(b, m, sizeof(b));
    mve_detail::finish(env, mve_detail::for_each_element<R>(env, d, [&](VecContext& c, intptr_t k) {
                           return Op{}(c, R(lane_get<T>(a, 2 * k + Top)), R(lane_get<T>(b, 2 * k + Top)));
                       }));
}

/// A contiguous load of elements of E from memory elements of M, whose signedness gives the extension. Elements of
/// beats already done are left alone; those predicated off in the beats that run become zero.
template <class E, class M>
void mve_load(ARMCPUState& env, void* d, uint32_t address, uintptr_t ra) {
    static_assert(sizeof(M) <= sizeof(E));
    const uint32_t mask = mve_element_mask(env);
    const uint32_t beats = mve_eci_mask(env.condexec_bits);
    for (intptr_t e = 0; e < MVE_QREG_BYTES / intptr_t{sizeof(E)}; e++) {
        const unsigned bit = e * sizeof(E);
        if (!(beats >> bit & 1)) {
            continue;
        }
        const uint32_t at = address + uint32_t(e * sizeof(M));
        lane_set<E>(d, e, mask >> bit & 1 ? E(cpu_load_data<M>(&env, at, ra)) : E{0});
    }
    mve_step_predication(env);
}

/// A contiguous store of the low sizeof(M) bytes of each active element of E.
template <class E, class M>
void mve_store(ARMCPUState& env, const void* d, uint32_t address, uintptr_t ra) {
    const uint32_t mask = mve_element_mask(env);
    for (intptr_t e = 0; e < MVE_QREG_BYTES / intptr_t{sizeof(E)}; e++) {
        if (mask >> (e * sizeof(E)) & 1) {
            cpu_store_data<M>(&env, address + uint32_t(e * sizeof(M)), M(lane_get<E>(d, e)), ra);
        }
    }
    mve_step_predication(env);
}

// Element operations that vec_ops.h does not have.

/// The high half of the double-width product, rounded or truncated.
template <bool Round>
struct MveMulHigh {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        constexpr int BITS = LANE_BITS<T>;
        const vec_detail::Wide product = vec_detail::Wide{a} * b + (Round ? vec_detail::Wide{1} << (BITS - 1) : 0);
        return T(product >> BITS);
    }
};

// clang-format off
struct MveAnd { template <class T> T operator()(VecContext&, T a, T b) const { return T(a & b); } };
struct MveBic { template <class T> T operator()(VecContext&, T a, T b) const { return T(a & ~b); } };
struct MveOrr { template <class T> T operator()(VecContext&, T a, T b) const { return T(a | b); } };
struct MveOrn { template <class T> T operator()(VecContext&, T a, T b) const { return T(a | ~b); } };
/// VMLAS: the accumulator times the vector element, plus the scalar.
struct MveMulAddScalar { template <class T> T operator()(VecContext& c, T d, T n, T s) const { return T(VecMul{}(c, d, n) + s); } };
struct MveSecond { template <class T> T operator()(VecContext&, T, T b) const { return b; } };
struct MveEor { template <class T> T operator()(VecContext&, T a, T b) const { return T(a ^ b); } };
// clang-format on

// The registered helpers. Each takes the CPU state first, then host pointers to its Q registers.
// clang-format off
constexpr unsigned MVE_CALL_FLAGS = TCG_CALL_NO_WRITE_GLOBALS;

ZOVA_HELPER(mve_vand, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vbic, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vorr, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vorn, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_veor, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

ZOVA_HELPER(mve_vaddb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vaddh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vaddw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vsubb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vsubh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vsubw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

ZOVA_HELPER(mve_vmulhsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulhsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulhsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulhub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulhuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulhuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrmulhsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrmulhsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrmulhsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrmulhub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrmulhuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrmulhuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

ZOVA_HELPER(mve_vmaxsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmaxsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmaxsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmaxub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmaxuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmaxuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vminsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vminsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vminsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vminub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vminuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vminuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vabdsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vabdsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vabdsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vabdub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vabduh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vabduw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhaddsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhaddsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhaddsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhaddub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhadduh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhadduw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhsubsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhsubsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhsubsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhsubub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhsubuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vhsubuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrhaddsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrhaddsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrhaddsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrhaddub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrhadduh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vrhadduw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

ZOVA_HELPER(mve_vmullbsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullbsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullbsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullbub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullbuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullbuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulltsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulltsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulltsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulltub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulltuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmulltuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullpbh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullpth, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullpbw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vmullptw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

// Saturating: these set QC when an active element saturates.
ZOVA_HELPER(mve_vqaddsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqaddsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqaddsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqaddub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqadduh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqadduw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqsubsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqsubsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqsubsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqsubub, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqsubuh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqsubuw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqdmulhb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqdmulhh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqdmulhw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqrdmulhb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqrdmulhh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));
ZOVA_HELPER(mve_vqrdmulhw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

// One-register operations.
ZOVA_HELPER(mve_vclsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vclsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vclsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vclzb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vclzh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vclzw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vmvn, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vabsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vabsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vabsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vnegb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vnegh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vnegw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vqabsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vqabsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vqabsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vqnegb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vqnegh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vqnegw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));

// Vector by general register: the scalar is the low bits of the register.
ZOVA_HELPER(mve_vadd_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vadd_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vadd_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vsub_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vsub_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vsub_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmul_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmul_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmul_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhadds_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhadds_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhadds_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhaddu_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhaddu_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhaddu_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhsubs_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhsubs_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhsubs_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhsubu_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhsubu_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vhsubu_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqadds_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqadds_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqadds_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqaddu_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqaddu_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqaddu_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqsubs_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqsubs_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqsubs_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqsubu_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqsubu_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqsubu_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqdmulh_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqdmulh_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqdmulh_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqrdmulh_scalarb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqrdmulh_scalarh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vqrdmulh_scalarw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));

/// VMLA (d + n * scalar) and VMLAS (d * n + scalar).
ZOVA_HELPER(mve_vmlab, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmlah, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmlaw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmlasb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmlash, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));
ZOVA_HELPER(mve_vmlasw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, uint32_t scalar));

/// VADDV and VADDVA: the accumulator plus the active elements, sign- or zero-extended.
ZOVA_HELPER(mve_vaddvsb, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, const void* m, uint32_t accumulator));
ZOVA_HELPER(mve_vaddvsh, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, const void* m, uint32_t accumulator));
ZOVA_HELPER(mve_vaddvsw, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, const void* m, uint32_t accumulator));
ZOVA_HELPER(mve_vaddvub, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, const void* m, uint32_t accumulator));
ZOVA_HELPER(mve_vaddvuh, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, const void* m, uint32_t accumulator));
ZOVA_HELPER(mve_vaddvuw, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, const void* m, uint32_t accumulator));

// Contiguous loads and stores: the address is that of element 0, and the caller does any write-back.
ZOVA_HELPER(mve_vldrb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrb_sh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrb_sw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrb_uh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrb_uw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrh_sw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vldrh_uw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vstrb, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vstrh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vstrw, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vstrb_h, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vstrb_w, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));
ZOVA_HELPER(mve_vstrh_w, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t address));

// A 64-bit immediate into each half of Qd (VMOV, VMVN with the immediate inverted), or ANDed or ORed into it (VBIC
// with it inverted, VORR).
ZOVA_HELPER(mve_vmovi, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint64_t imm));
ZOVA_HELPER(mve_vandi, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint64_t imm));
ZOVA_HELPER(mve_vorri, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint64_t imm));

// Conversions between single and half precision, B into or from the bottom half of each word, T the top one. They
// follow FPSCR.AHP and neither flush results (to half) nor inputs (from half) to zero.
ZOVA_HELPER(mve_vcvtb_sh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vcvtt_sh, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vcvtb_hs, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));
ZOVA_HELPER(mve_vcvtt_hs, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* m));

/// Vector compares, which write VPR.P0.
ZOVA_HELPER(mve_vcmpeqb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpeqh, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpeqw, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpneb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpneh, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpnew, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpcsb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpcsh, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpcsw, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmphib, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmphih, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmphiw, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpgeb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpgeh, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpgew, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpltb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmplth, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpltw, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpgtb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpgth, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpgtw, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpleb, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmpleh, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
ZOVA_HELPER(mve_vcmplew, MVE_CALL_FLAGS, void, (ARMCPUState* env, const void* n, const void* m));
/// VPSEL: each byte from n where P0 has its bit, else from m.
ZOVA_HELPER(mve_vpsel, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, const void* n, const void* m));

/// VDUP: every 32-bit element becomes the general register's value (the translator replicates narrower ones).
ZOVA_HELPER(mve_vdup, MVE_CALL_FLAGS, void, (ARMCPUState* env, void* d, uint32_t value));
/// VSHLC: Qd shifted left by 1 to 32 (0 stands for 32) as one chain of words, the carry coming from and going to
/// a general register.
ZOVA_HELPER(mve_vshlc, MVE_CALL_FLAGS, uint32_t, (ARMCPUState* env, void* d, uint32_t carry, uint32_t shift));
/// VCTP: P0 of the beats that run keeps its lowest `masklen` bytes, under the element mask.
ZOVA_HELPER(mve_vctp, MVE_CALL_FLAGS, void, (ARMCPUState* env, uint32_t masklen));
/// VPNOT: inverts the lanes of VPR.P0 that the beats still to run own.
ZOVA_HELPER(mve_vpnot, MVE_CALL_FLAGS, void, (ARMCPUState* env));

// The shifts of a register pair (as one 64-bit value) or of one register by the signed low byte of `shift`;
// saturation sets APSR.Q.
constexpr unsigned MVE_SCALAR_SHIFT_FLAGS = TCG_CALL_NO_READ_GLOBALS;
ZOVA_HELPER(mve_sshrl, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_ushll, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_sqshll, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_uqshll, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_sqrshrl, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_uqrshll, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_sqrshrl48, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_uqrshll48, MVE_SCALAR_SHIFT_FLAGS, uint64_t, (ARMCPUState* env, uint64_t value, uint32_t shift));
ZOVA_HELPER(mve_uqshl, MVE_SCALAR_SHIFT_FLAGS, uint32_t, (ARMCPUState* env, uint32_t value, uint32_t shift));
ZOVA_HELPER(mve_sqshl, MVE_SCALAR_SHIFT_FLAGS, uint32_t, (ARMCPUState* env, uint32_t value, uint32_t shift));
ZOVA_HELPER(mve_uqrshl, MVE_SCALAR_SHIFT_FLAGS, uint32_t, (ARMCPUState* env, uint32_t value, uint32_t shift));
ZOVA_HELPER(mve_sqrshr, MVE_SCALAR_SHIFT_FLAGS, uint32_t, (ARMCPUState* env, uint32_t value, uint32_t shift));
// clang-format on

}  // namespace zova
