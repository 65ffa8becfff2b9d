// AdvSIMD helpers that need more of the CPU state than a float status.

#include "arm/helpers/vec_state.h"

#include <cstddef>

#include "arm/cpu/fpscr.h"
#include "arm/cpu/state.h"
#include "arm/helpers/vec_ops.h"

namespace zova {
namespace {

/// Runs a kernel with the status that FPCR governs, and with FPCR.AHP as the argument.
template <class Kernel>
void with_fpcr(void* d, const void* a, ARMCPUState* env, SimdDesc desc) {
    VecContext c;
    c.status = &env->vfp.fp_status;
    // The argument is 0 or 1, which FpConvert hands to the half-precision conversion as its choice
    // of format.
    c.arg = (env->vfp.xregs[ARM_VFP_FPSCR] & FPSCR_AHP) != 0;
    Kernel::run(d, c, desc, a);
}

}  // namespace

bool vec_halves_flushed_beside(const FloatStatus* single) {
    // The step below from one status to the next holds only while each half-precision status
    // directly follows its single one. `single` must therefore point to `fp_status` or
    // `std_fp_status` inside the CPU state, never to a copy.
    static_assert(offsetof(ARMFloatState, fp_status_f16) == offsetof(ARMFloatState, fp_status) + sizeof(FloatStatus));
    static_assert(offsetof(ARMFloatState, std_fp_status_f16) ==
                  offsetof(ARMFloatState, std_fp_status) + sizeof(FloatStatus));
    const auto* half =
        reinterpret_cast<const FloatStatus*>(reinterpret_cast<const char*>(single) + sizeof(FloatStatus));
    return half->flush_denormal_inputs;
}

void helper_vec_fcvt_single_to_half(void* d, const void* a, ARMCPUState* env, SimdDesc desc) {
    with_fpcr<VecNarrow<float16, float32, FpConvert<float16>>>(d, a, env, desc);
}

void helper_vec_fcvt_half_to_single(void* d, const void* a, ARMCPUState* env, SimdDesc desc) {
    with_fpcr<VecWiden<float32, float16, FpConvert<float32>>>(d, a, env, desc);
}

void helper_vec_table_lookup(void* d, const void* indices, ARMCPUState* env, SimdDesc desc) {
    const int32_t data = simd_data(desc);
    // For example, TBX with three registers from 30 has data 30 + 32 + 192 = 254, which gives back
    // first 30, the TBX bit and 254 >> 6 = 3.
    const int first = data & 31, registers = data >> 6;
    const bool tbx = data & 32;
    const intptr_t size = simd_oprsz(desc);
    // The result is gathered apart because `d` may overlap the indices or a table register, which
    // later lookups still read. It holds one 16-byte vector at most.
    uint8_t out[16];
    for (intptr_t i = 0; i < size; i++) {
        const uint8_t index = lane_get<uint8_t>(indices, i);
        if (index < 16 * registers) {
            // The run of registers wraps from 31 to 0: with first 30, index 37 reads byte 5 of
            // register 0.
            out[i] = lane_get<uint8_t>(&env->vfp.zregs[(first + index / 16) % 32], index % 16);
        } else {
            out[i] = tbx ? lane_get<uint8_t>(d, i) : 0;
        }
    }
    std::memcpy(d, out, size);
    simd_clear_tail(d, desc);
}

}  // namespace zova
