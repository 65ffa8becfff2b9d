// The mixing engine's conversions, volume and rate conversion.

#include "host/audio/mixeng.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/util/byte_order.h"
#include "host/audio/audio_int.h"

namespace zova {
namespace {

// T is the stored integer type, signed or not; SWAP means the bytes are in the other order than the host's.
template <class T, bool SWAP>
struct Format {
    static constexpr int shift = 32 - int(sizeof(T)) * 8;
    // The unsigned formats centre on 127, 32767 and 2147483647, not on the half of their range.
    static constexpr int64_t offset = std::is_signed_v<T> ? 0 : int64_t((uint64_t(1) << (sizeof(T) * 8 - 1)) - 1);
    static constexpr int64_t max = int64_t(std::numeric_limits<T>::max());
    static constexpr int64_t min = std::is_signed_v<T> ? int64_t(std::numeric_limits<T>::min()) : 0;

    static int64_t import(const T* p) {
        T v;
        memcpy(&v, p, sizeof v);
        if constexpr (SWAP) {
            v = byte_swap(v);
        }
        return (int64_t(v) - offset) * (int64_t(1) << shift);
    }

    static void store(T* p, int64_t v) {
        T out;
        if (v >= 2147483647) {
            out = T(max);
        } else if (v < -2147483648LL) {
            out = T(min);
        } else {
            out = T((v >> shift) + offset);
        }
        if constexpr (SWAP) {
            out = byte_swap(out);
        }
        memcpy(p, &out, sizeof out);
    }
};

// A full-scale sample is 2^31 and unity gain 2^32, so the products need more than 64 bits.
int64_t mixeng_scale(int64_t sample, int64_t gain) { return int64_t((__int128(sample) * gain) >> 32); }

int64_t mixeng_interpolate(int64_t last, int64_t cur, int64_t t) {
    return int64_t((__int128(last) * (4294967295LL - t) + __int128(cur) * t) >> 32);
}

template <class T, bool SWAP, bool STEREO>
void conv(StSample* dst, const void* src, int count) {
    const T* in = static_cast<const T*>(src);
    for (int i = 0; i < count; i++) {
        if constexpr (STEREO) {
            dst[i].l = Format<T, SWAP>::import(in++);
            dst[i].r = Format<T, SWAP>::import(in++);
        } else {
            dst[i].l = dst[i].r = Format<T, SWAP>::import(in++);
        }
    }
}

template <class T, bool SWAP, bool STEREO>
void clip(void* dst, const StSample* src, int count) {
    T* out = static_cast<T*>(dst);
    for (int i = 0; i < count; i++) {
        if constexpr (STEREO) {
            Format<T, SWAP>::store(out++, src[i].l);
            Format<T, SWAP>::store(out++, src[i].r);
        } else {
            // The sum, clipped: not the average.
            Format<T, SWAP>::store(out++, src[i].l + src[i].r);
        }
    }
}

int64_t float_import(const float* p) {
    float v;
    memcpy(&v, p, sizeof v);
    return int64_t(v * 2147483648.0f);
}

void float_store(float* p, int64_t v) {
    const float out = float(v) * (1.0f / 2147483648.0f);
    memcpy(p, &out, sizeof out);
}

void conv_float_mono(StSample* dst, const void* src, int count) {
    const float* in = static_cast<const float*>(src);
    for (int i = 0; i < count; i++) {
        dst[i].l = dst[i].r = float_import(in++);
    }
}

void conv_float_stereo(StSample* dst, const void* src, int count) {
    const float* in = static_cast<const float*>(src);
    for (int i = 0; i < count; i++) {
        dst[i].l = float_import(in++);
        dst[i].r = float_import(in++);
    }
}

void clip_float_mono(void* dst, const StSample* src, int count) {
    float* out = static_cast<float*>(dst);
    for (int i = 0; i < count; i++) {
        float_store(out++, src[i].l + src[i].r);
    }
}

void clip_float_stereo(void* dst, const StSample* src, int count) {
    float* out = static_cast<float*>(dst);
    for (int i = 0; i < count; i++) {
        float_store(out++, src[i].l);
        float_store(out++, src[i].r);
    }
}

// [signed][swapped][bits index] for one channel layout.
template <bool STEREO, template <class, bool, bool> class Op, class Fn>
constexpr void fill(Fn* (&table)[2][2][3]) {
    table[0][0][0] = Op<uint8_t, false, STEREO>::fn;
    table[0][1][0] = Op<uint8_t, false, STEREO>::fn;
    table[0][0][1] = Op<uint16_t, false, STEREO>::fn;
    table[0][1][1] = Op<uint16_t, true, STEREO>::fn;
    table[0][0][2] = Op<uint32_t, false, STEREO>::fn;
    table[0][1][2] = Op<uint32_t, true, STEREO>::fn;
    table[1][0][0] = Op<int8_t, false, STEREO>::fn;
    table[1][1][0] = Op<int8_t, false, STEREO>::fn;
    table[1][0][1] = Op<int16_t, false, STEREO>::fn;
    table[1][1][1] = Op<int16_t, true, STEREO>::fn;
    table[1][0][2] = Op<int32_t, false, STEREO>::fn;
    table[1][1][2] = Op<int32_t, true, STEREO>::fn;
}

template <class T, bool SWAP, bool STEREO>
struct ConvOp {
    static constexpr t_sample* fn = conv<T, SWAP, STEREO>;
};

template <class T, bool SWAP, bool STEREO>
struct ClipOp {
    static constexpr f_sample* fn = clip<T, SWAP, STEREO>;
};

struct Tables {
    t_sample* conv[2][2][2][3] = {};
    f_sample* clip[2][2][2][3] = {};

    constexpr Tables() {
        fill<false, ConvOp>(conv[0]);
        fill<true, ConvOp>(conv[1]);
        fill<false, ClipOp>(clip[0]);
        fill<true, ClipOp>(clip[1]);
    }
};

constexpr Tables tables;

template <bool MIX>
void st_rate_flow(RateState* rate, const StSample* ibuf, StSample* obuf, size_t* isamp, size_t* osamp) {
    if (rate->opos_inc == (uint64_t(1) << 32)) {
        const size_t n = std::min(*isamp, *osamp);
        for (size_t i = 0; i < n; i++) {
            if constexpr (MIX) {
                obuf[i].l += ibuf[i].l;
                obuf[i].r += ibuf[i].r;
            } else {
                obuf[i] = ibuf[i];
            }
        }
        *isamp = n;
        *osamp = n;
        return;
    }
    if (*isamp == 0 || *osamp == 0) {
        *isamp = 0;
        *osamp = 0;
        return;
    }
    const StSample* istart = ibuf;
    const StSample* iend = ibuf + *isamp;
    StSample* ostart = obuf;
    StSample* oend = obuf + *osamp;
    StSample ilast = rate->ilast;
    while (obuf < oend) {
        // Safety catch: the output position must not run ahead of the input consumed.
        bool ended = false;
        while (rate->ipos <= (rate->opos >> 32)) {
            ilast = *ibuf++;
            rate->ipos++;
            if (ibuf >= iend) {
                ended = true;
                break;
            }
        }
        if (ended) {
            break;
        }
        const StSample icur = *ibuf;
        // Keep the positions small; the fraction is all that matters.
        if (rate->ipos >= 65537) {
            rate->ipos = 1;
            rate->opos &= 0xffffffff;
        }
        const int64_t t = int64_t(rate->opos & 0xffffffff);
        StSample out;
        out.l = mixeng_interpolate(ilast.l, icur.l, t);
        out.r = mixeng_interpolate(ilast.r, icur.r, t);
        if constexpr (MIX) {
            obuf->l += out.l;
            obuf->r += out.r;
        } else {
            *obuf = out;
        }
        obuf++;
        rate->opos += rate->opos_inc;
    }
    *isamp = size_t(ibuf - istart);
    *osamp = size_t(obuf - ostart);
    rate->ilast = ilast;
}

}  // namespace

t_sample* const (&mixeng_conv)[2][2][2][3] = tables.conv;
f_sample* const (&mixeng_clip)[2][2][2][3] = tables.clip;
t_sample* const mixeng_conv_float[2] = {conv_float_mono, conv_float_stereo};
f_sample* const mixeng_clip_float[2] = {clip_float_mono, clip_float_stereo};

RateState* st_rate_start(int inrate, int outrate) {
    auto* rate = new (std::nothrow) RateState{};
    if (!rate) {
        audio_log("mixeng", "Could not allocate resampler (%zu bytes)\n", sizeof(RateState));
        return nullptr;
    }
    rate->opos_inc = (uint64_t(uint32_t(inrate)) << 32) / uint64_t(uint32_t(outrate));
    return rate;
}

void st_rate_free(RateState* rate) { delete rate; }

void st_rate_mix(RateState* rate, const StSample* ibuf, StSample* obuf, size_t* isamp, size_t* osamp) {
    st_rate_flow<true>(rate, ibuf, obuf, isamp, osamp);
}

void st_rate_copy(RateState* rate, const StSample* ibuf, StSample* obuf, size_t* isamp, size_t* osamp) {
    st_rate_flow<false>(rate, ibuf, obuf, isamp, osamp);
}

void mixeng_apply_volume(StSample* buf, int count, const MixVolume* vol) {
    if (vol->mute) {
        mixeng_zero(buf, count);
        return;
    }
    for (int i = 0; i < count; i++) {
        buf[i].l = mixeng_scale(buf[i].l, vol->l);
        buf[i].r = mixeng_scale(buf[i].r, vol->r);
    }
}

void mixeng_zero(StSample* buf, int count) {
    if (count > 0) {
        memset(static_cast<void*>(buf), 0, sizeof(StSample) * size_t(count));
    }
}

void replay_audio_sample_get(const StSample* frames, size_t index, uint64_t* left, uint64_t* right) {
    *left = uint64_t(frames[index].l);
    *right = uint64_t(frames[index].r);
}

void replay_audio_sample_set(StSample* frames, size_t index, uint64_t left, uint64_t right) {
    frames[index].l = int64_t(left);
    frames[index].r = int64_t(right);
}

}  // namespace zova
