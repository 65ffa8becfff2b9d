// The run-time helpers of SME's ZA storage: ZERO, the moves between Z registers and vertical tile slices, ADDHA and
// ADDVA, and the outer products.
//
// ZA is 256 rows of 256 bytes, each laid out as a Z register. With a streaming vector length of S bytes and elements
// of e bytes there are e tiles of S / e rows; row r of tile t is ZA row t + r * e. The translated code passes a
// pointer to the first row of a tile, or to the first element of a vertical slice (byte s * e of row t), and the
// helpers reach row or element j e * 256 bytes further on. Slice and tile numbers are reduced by the caller, so every
// pointer stays inside ZA. Only the operation size of the descriptor (S) and the data bits that a helper names are
// read. A helper runs on its vCPU's thread and touches only that vCPU's registers.

#pragma once

#include <cstring>

#include "arm/cpu/state.h"
#include "arm/helpers/sve_fp.h"
#include "jit/tcg/helper.h"

namespace zova {

/// One 128-bit element, moved as a unit.
struct SmeQuad {
    uint64_t low, high;
};

constexpr intptr_t SME_ZA_ROW_BYTES = sizeof(ARMVectorReg);

// ZERO: mask bit k selects the doubleword tile ZAk.D, the rows i with i mod 8 = k. A full mask zeroes the whole
// array, beyond the streaming vector length too.
ZOVA_HELPER(sme_zero, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, uint32_t mask, uint32_t svl));

namespace sme_detail {

template <class T>
inline bool active(const void* g, intptr_t j) {
    const intptr_t bit = j * intptr_t{sizeof(T)};
    return (sve_detail::load<uint8_t>(g, bit / 8) >> (bit % 8)) & 1;
}

/// Element j of a vertical slice, or the first byte of row j of a tile, of elements of `size` bytes.
inline intptr_t row_offset(intptr_t j, intptr_t size) { return j * size * SME_ZA_ROW_BYTES; }

}  // namespace sme_detail

/// MOVA to a vertical slice: its active elements from the Z register.
template <class T>
void sme_mova_cz(void* slice, const void* z, const void* g, SimdDesc desc) {
    for (intptr_t j = 0; j < simd_oprsz(desc) / intptr_t{sizeof(T)}; j++) {
        if (sme_detail::active<T>(g, j)) {
            sve_detail::store<T>(slice, sme_detail::row_offset(j, sizeof(T)), sve_detail::load<T>(z, j * sizeof(T)));
        }
    }
}

/// MOVA from a vertical slice: its active elements into the Z register.
template <class T>
void sme_mova_zc(void* z, const void* slice, const void* g, SimdDesc desc) {
    for (intptr_t j = 0; j < simd_oprsz(desc) / intptr_t{sizeof(T)}; j++) {
        if (sme_detail::active<T>(g, j)) {
            sve_detail::store<T>(z, j * sizeof(T), sve_detail::load<T>(slice, sme_detail::row_offset(j, sizeof(T))));
        }
    }
}

/// ADDHA (the vector added to every active row) and ADDVA (element r of the vector added to row r), modulo 2^w.
template <class T, bool Vertical>
void sme_add_tile(void* tile, const void* zn, const void* pn, const void* pm, SimdDesc desc) {
    const intptr_t dim = simd_oprsz(desc) / intptr_t{sizeof(T)};
    for (intptr_t r = 0; r < dim; r++) {
        if (!sme_detail::active<T>(pn, r)) {
            continue;
        }
        char* row = static_cast<char*>(tile) + sme_detail::row_offset(r, sizeof(T));
        for (intptr_t c = 0; c < dim; c++) {
            if (sme_detail::active<T>(pm, c)) {
                const T addend = sve_detail::load<T>(zn, (Vertical ? r : c) * intptr_t{sizeof(T)});
                sve_detail::store<T>(row, c * sizeof(T), T(sve_detail::load<T>(row, c * sizeof(T)) + addend));
            }
        }
    }
}

/// FMOPA and FMOPS (data bit 0) of singles and doubles: each active element (r, c) of the tile gains the fused
/// product of row element r of zn, negated for FMOPS, and column element c of zm. The arithmetic gives the default NaN
/// whatever FPCR.DN says, and its flags are not recorded.
template <class F>
void sme_fmopa(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, FloatStatus* status,
               SimdDesc desc) {
    FloatStatus own = *status;
    own.use_default_nan = true;
    const auto negate = (simd_data(desc) & 1) ? sve_detail::sign_bit<F> : 0;
    const intptr_t dim = simd_oprsz(desc) / intptr_t{sizeof(F)};
    for (intptr_t r = 0; r < dim; r++) {
        if (!sme_detail::active<F>(pn, r)) {
            continue;
        }
        const F n = sve_detail::flip_sign(sve_detail::load<F>(zn, r * intptr_t{sizeof(F)}), negate);
        char* row = static_cast<char*>(tile) + sme_detail::row_offset(r, sizeof(F));
        for (intptr_t c = 0; c < dim; c++) {
            if (sme_detail::active<F>(pm, c)) {
                const F m = sve_detail::load<F>(zm, c * intptr_t{sizeof(F)});
                const F acc = sve_detail::load<F>(row, c * sizeof(F));
                sve_detail::store<F>(row, c * sizeof(F), float_fused_multiply_add(n, m, acc, 0, &own));
            }
        }
    }
}

/// The pair of 16-bit values of a 32-bit element, with a half made +0 when its predicate bit (0 or 2 of the
/// element's four) is clear.
inline uint32_t sme_masked_pair(uint32_t pair, unsigned bits) {
    return (pair & ((bits & 1) ? 0x0000ffffu : 0)) | (pair & ((bits & 4) ? 0xffff0000u : 0));
}

/// FMOPA and FMOPS of halves, widening: each single of the tile gains the sum of the products of a pair of halves
/// of zn and of zm. `fp` is the CPU's floating-point state: the halves are flushed by FPCR.FZ16, the single-precision
/// steps by FPCR.FZ, and the flags are not recorded.
void sme_fmopa_h(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, ARMFloatState* fp,
                 SimdDesc desc);

/// BFMOPA and BFMOPS: as sme_fmopa_h, on BFloat16 pairs and with the fixed status of the BFloat16 dot products.
void sme_bfmopa(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, SimdDesc desc);

/// SMOPA, UMOPA, SUMOPA, USMOPA and their subtracting forms (data bit 0): each element of the tile, of 32 bits for
/// byte sources or 64 bits for halfword ones, gains the sum of the four products of the sources' elements that are
/// active in both predicates.
template <class TN, class TM>
void sme_int_mopa(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, SimdDesc desc) {
    using Acc = std::conditional_t<sizeof(TN) == 1, uint32_t, uint64_t>;
    constexpr intptr_t e = sizeof(Acc);
    const bool subtract = simd_data(desc) & 1;
    const intptr_t dim = simd_oprsz(desc) / e;
    for (intptr_t r = 0; r < dim; r++) {
        char* row = static_cast<char*>(tile) + sme_detail::row_offset(r, e);
        for (intptr_t c = 0; c < dim; c++) {
            Acc sum = 0;
            for (intptr_t k = 0; k < 4; k++) {
                const intptr_t bit_n = r * e + k * intptr_t{sizeof(TN)}, bit_m = c * e + k * intptr_t{sizeof(TM)};
                const bool on = ((sve_detail::load<uint8_t>(pn, bit_n / 8) >> (bit_n % 8)) & 1) &&
                                ((sve_detail::load<uint8_t>(pm, bit_m / 8) >> (bit_m % 8)) & 1);
                if (on) {
                    const int64_t x = sve_detail::load<TN>(zn, bit_n), y = sve_detail::load<TM>(zm, bit_m);
                    sum += Acc(uint64_t(x) * uint64_t(y));
                }
            }
            const Acc old = sve_detail::load<Acc>(row, c * e);
            sve_detail::store<Acc>(row, c * e, subtract ? Acc(old - sum) : Acc(old + sum));
        }
    }
}

// Tables for the translator, by element size (bytes to quadwords).

inline constexpr std::array<GVecHelper2Ptr*, 5> sme_mova_cz_helpers = {
    gvec_named_helper<sme_mova_cz<uint8_t>, "sme_mova_cz_b">,
    gvec_named_helper<sme_mova_cz<uint16_t>, "sme_mova_cz_h">,
    gvec_named_helper<sme_mova_cz<uint32_t>, "sme_mova_cz_s">,
    gvec_named_helper<sme_mova_cz<uint64_t>, "sme_mova_cz_d">,
    gvec_named_helper<sme_mova_cz<SmeQuad>, "sme_mova_cz_q">,
};
inline constexpr std::array<GVecHelper2Ptr*, 5> sme_mova_zc_helpers = {
    gvec_named_helper<sme_mova_zc<uint8_t>, "sme_mova_zc_b">,
    gvec_named_helper<sme_mova_zc<uint16_t>, "sme_mova_zc_h">,
    gvec_named_helper<sme_mova_zc<uint32_t>, "sme_mova_zc_s">,
    gvec_named_helper<sme_mova_zc<uint64_t>, "sme_mova_zc_d">,
    gvec_named_helper<sme_mova_zc<SmeQuad>, "sme_mova_zc_q">,
};

}  // namespace zova
