// The mixing engine: the one frame type that every sample passes through, the conversions between it and the
// sample formats, volume, and rate conversion by linear interpolation.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

/// One frame. A 32-bit sample is full scale; sums of several voices may exceed it until they are clipped on export.
struct StSample {
    int64_t l = 0;
    int64_t r = 0;
};

/// Bytes in `src` to `count` frames in `dst`.
using t_sample = void(StSample* dst, const void* src, int count);
/// `count` frames in `src` to bytes in `dst`, clipped to the format.
using f_sample = void(void* dst, const StSample* src, int count);

/// Indexed [stereo][signed][byte-swapped][bits index], bits index 0 for 8, 1 for 16 and 2 for 32 bits.
extern t_sample* const (&mixeng_conv)[2][2][2][3];
extern f_sample* const (&mixeng_clip)[2][2][2][3];
/// Indexed [stereo]; float voices use these whatever their byte order.
extern t_sample* const mixeng_conv_float[2];
extern f_sample* const mixeng_clip_float[2];

/// 32.32 fixed-point gains; 2^32 is unity.
struct MixVolume {
    int32_t mute = 0;
    int64_t r = 0;
    int64_t l = 0;
};

inline constexpr MixVolume nominal_volume{0, 1LL << 32, 1LL << 32};

struct RateState {
    uint64_t opos = 0;  ///< 32.32, in input frames.
    uint64_t opos_inc = 0;
    uint32_t ipos = 0;  ///< Whole input frames consumed.
    StSample ilast;
};

/// Null, after a message, when the memory is refused.
RateState* st_rate_start(int inrate, int outrate);
void st_rate_free(RateState* rate);
/// Adds interpolated frames to `obuf`. On return the counts are the input frames consumed and the output frames
/// produced.
void st_rate_mix(RateState* rate, const StSample* ibuf, StSample* obuf, size_t* isamp, size_t* osamp);
/// The same, storing the frames.
void st_rate_copy(RateState* rate, const StSample* ibuf, StSample* obuf, size_t* isamp, size_t* osamp);

void mixeng_apply_volume(StSample* buf, int count, const MixVolume* vol);
void mixeng_zero(StSample* buf, int count);

/// The two values of frame `index`, as the record/replay layer saves and restores them.
void replay_audio_sample_get(const StSample* frames, size_t index, uint64_t* left, uint64_t* right);
void replay_audio_sample_set(StSample* frames, size_t index, uint64_t left, uint64_t right);

}  // namespace zova
