// The ZynqMP DisplayPort core, "xlnx.v-dp". The SoC creates it and links it to its DisplayPort DMA.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

inline constexpr char TYPE_XLNX_DP[] = "xlnx.v-dp";

/// Mixes `c0` and `c1` bytes of the two 16-bit audio streams with the gains in the mixer's volume word (stream 0
/// in the low half, 8192 plays a stream unchanged) into `out`, limited to +-32767, using `temp` (as many samples
/// as `out`) to sum. A second stream of another length than the first is not heard. Counts are bounded by the
/// buffers, which hold `samples` samples each. Returns the bytes of `out` to play.
size_t xlnx_dp_audio_mix(const int16_t* in0, size_t c0, const int16_t* in1, size_t c1, uint32_t volumes, int64_t* temp,
                         int16_t* out, size_t samples);

}  // namespace zova
