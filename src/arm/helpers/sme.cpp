// SME helpers that are not templates: ZERO and the widening outer products.

#include "arm/helpers/sme.h"

#include <algorithm>

namespace zova {

void helper_sme_zero(ARMCPUState* env, uint32_t mask, uint32_t svl) {
    if ((mask & 0xff) == 0xff) {
        std::memset(env->zarray, 0, sizeof(env->zarray));
        return;
    }
    const uint32_t rows = std::min<uint32_t>(svl, std::size(env->zarray));
    const size_t bytes = std::min<size_t>(svl, sizeof(ARMVectorReg));
    for (uint32_t i = 0; i < rows; i++) {
        if ((mask >> (i % 8)) & 1) {
            std::memset(&env->zarray[i], 0, bytes);
        }
    }
}

namespace {

/// The four predicate bits of 32-bit element k.
unsigned pair_bits(const void* p, intptr_t k) { return (sve_detail::load<uint8_t>(p, k / 2) >> (4 * (k % 2))) & 0xf; }

/// Calls `dot(accumulator, n_pair, m_pair)` for every element of a single-precision tile that has a pair position
/// active in both predicates; halves that are inactive are +0, after the negation of FMOPS.
template <class Dot>
void widening_mopa(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, SimdDesc desc, Dot dot) {
    const uint32_t negate = (simd_data(desc) & 1) ? 0x80008000u : 0;
    const intptr_t dim = simd_oprsz(desc) / 4;
    for (intptr_t r = 0; r < dim; r++) {
        const unsigned row_bits = pair_bits(pn, r);
        if (!(row_bits & 0b0101)) {
            continue;
        }
        const uint32_t n = sme_masked_pair(sve_detail::load<uint32_t>(zn, r * 4) ^ negate, row_bits);
        char* row = static_cast<char*>(tile) + sme_detail::row_offset(r, 4);
        for (intptr_t c = 0; c < dim; c++) {
            const unsigned column_bits = pair_bits(pm, c);
            if (!(row_bits & column_bits & 0b0101)) {
                continue;
            }
            const uint32_t m = sme_masked_pair(sve_detail::load<uint32_t>(zm, c * 4), column_bits);
            sve_detail::store<float32>(row, c * 4, dot(sve_detail::load<float32>(row, c * 4), n, m));
        }
    }
}

}  // namespace

void sme_fmopa_h(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, ARMFloatState* fp,
                 SimdDesc desc) {
    FloatStatus standard = fp->fp_status;
    standard.use_default_nan = true;
    FloatStatus odd = standard;
    odd.rounding_mode = float_round_to_odd;
    // Halves are flushed by FZ16 alone; their widening is exact.
    FloatStatus halves = fp->fp_status_f16;
    const auto widen = [&](uint32_t pair, int half) {
        const float16 x = float_flush_input_denormal(float16(pair >> (16 * half)), &halves);
        return fp_from_half<float64>(x, 0, &standard);
    };
    widening_mopa(tile, zn, zm, pn, pm, desc, [&](float32 acc, uint32_t n, uint32_t m) {
        const float64 low = float_product(widen(n, 0), widen(m, 0), &odd);
        const float64r32 sum =
            float_fused_multiply_add(float64r32{widen(n, 1)}, float64r32{widen(m, 1)}, float64r32{low}, 0, &standard);
        const float32 single = float_convert<float32>(float64(sum), &standard);
        return float_sum(acc, single, &standard);
    });
}

void sme_bfmopa(void* tile, const void* zn, const void* zm, const void* pn, const void* pm, SimdDesc desc) {
    widening_mopa(tile, zn, zm, pn, pm, desc,
                  [](float32 acc, uint32_t n, uint32_t m) { return bfdot_pair_add(acc, n, m); });
}

}  // namespace zova
