// The mixing engine: import and export of every format, clipping, volume and rate conversion.

#include "host/audio/mixeng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zova {
namespace {

// [stereo][signed][swapped][bits index]
t_sample* conv(bool stereo, bool is_signed, bool swapped, int bits_index) {
    // The bools index as 0 and 1. Bits index 0 is an 8-bit sample, 1 a 16-bit one and 2 a 32-bit
    // one.
    return mixeng_conv[stereo][is_signed][swapped][bits_index];
}

f_sample* clip(bool stereo, bool is_signed, bool swapped, int bits_index) {
    return mixeng_clip[stereo][is_signed][swapped][bits_index];
}

// Import subtracts the centre of an unsigned format (127, 32767 or 2^31 - 1) and shifts the sample
// up so that every width shares one scale: 8 bits by 24, 16 bits by 16, 32 bits not at all. So u8
// 128 becomes (128 - 127) << 24. The multi-byte cases are written low byte first, as an unswapped
// import on a little-endian host reads them.
TEST(Mixeng, ImportsEachFormatAroundItsCentre) {
    struct Case {
        bool is_signed;
        int bits_index;
        std::vector<uint8_t> bytes;  // one mono sample
        int64_t expected;
    };
    const Case cases[] = {
        {false, 0, {127}, 0},
        {false, 0, {128}, int64_t(1) << 24},
        {false, 0, {0}, -127LL << 24},
        {true, 0, {0x80}, -128LL << 24},
        {true, 1, {0xff, 0x7f}, 32767LL << 16},
        {false, 1, {0xff, 0x7f}, 0},  // 32767 is the centre of u16
        {true, 2, {0x00, 0x00, 0x00, 0x80}, -2147483648LL},
        {false, 2, {0xff, 0xff, 0xff, 0x7f}, 0},
    };
    for (const Case& c : cases) {
        StSample out;
        // The count is in frames, not bytes; a mono frame is one sample, which goes to both sides.
        conv(false, c.is_signed, false, c.bits_index)(&out, c.bytes.data(), 1);
        EXPECT_EQ(out.l, c.expected) << "bits index " << c.bits_index << " signed " << c.is_signed;
        EXPECT_EQ(out.r, c.expected);
    }
}

TEST(Mixeng, StereoImportReadsLeftThenRightAndSwapsWhenAsked) {
    const uint8_t big_endian[] = {0x01, 0x00, 0xff, 0xfe};  // 256 and -2
    StSample out;
    conv(true, true, true, 1)(&out, big_endian, 1);
    EXPECT_EQ(out.l, 256LL << 16);
    EXPECT_EQ(out.r, -2LL << 16);
}

TEST(Mixeng, ExportClipsSumsToEachFormat) {
    // Frame 0 is two full-scale voices added up, frame 1 is silence. Frame 2 has its low 32 bits
    // all zero, so narrowing it before clipping would export 0 instead of the limit.
    StSample frames[3] = {{2 * (32767LL << 16), 2 * (-32768LL << 16)}, {0, 0}, {1LL << 40, -(1LL << 40)}};
    int16_t s16[6];
    clip(true, true, false, 1)(s16, frames, 3);
    EXPECT_EQ(s16[0], 32767);
    EXPECT_EQ(s16[1], -32768);
    EXPECT_EQ(s16[2], 0);
    EXPECT_EQ(s16[4], 32767);
    EXPECT_EQ(s16[5], -32768);

    uint8_t u8[2];
    clip(true, false, false, 0)(u8, frames + 1, 1);
    EXPECT_EQ(u8[0], 127);  // 0 exports as the u8 centre
    clip(true, false, false, 0)(u8, frames, 1);
    EXPECT_EQ(u8[0], 255);
    EXPECT_EQ(u8[1], 0);

    uint32_t u32[2];
    clip(true, false, false, 2)(u32, frames, 1);
    EXPECT_EQ(u32[0], 4294967295u);
    EXPECT_EQ(u32[1], 0u);
}

// The sides add up to 32768 << 16, one step past the s16 maximum, and clip to 32767; an average
// would give 16384.
TEST(Mixeng, MonoExportSumsWithoutAveraging) {
    const StSample frame{16384LL << 16, 16384LL << 16};
    int16_t out;
    clip(false, true, false, 1)(&out, &frame, 1);
    EXPECT_EQ(out, 32767);
}

// The limit 32767 is 0x7fff, so its high byte must come first here, just as for a value that was
// not clipped.
TEST(Mixeng, SwappedExportSwapsClippedValuesToo) {
    const StSample frame{1LL << 40, 0};
    uint8_t out[4];
    clip(true, true, true, 1)(out, &frame, 1);
    EXPECT_EQ(out[0], 0x7f);
    EXPECT_EQ(out[1], 0xff);
}

// Full scale 1.0 corresponds to 2^31, so 0.5 is 2^30 and -0.25 is -2^29. The float tables are
// indexed by stereo alone.
TEST(Mixeng, FloatRoundTrip) {
    const float in[2] = {0.5f, -0.25f};
    StSample frame;
    mixeng_conv_float[1](&frame, in, 1);
    EXPECT_EQ(frame.l, 1LL << 30);
    EXPECT_EQ(frame.r, -(1LL << 29));
    float out[2];
    mixeng_clip_float[1](out, &frame, 1);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], -0.25f);
}

TEST(Mixeng, VolumeScalesAndMutes) {
    StSample frames[2] = {{1000LL << 16, -(1000LL << 16)}, {4, 4}};
    // Gains are fixed point with 2^32 as unity: the left side is halved and the right side
    // quartered, 1000 to 500 and 250.
    const MixVolume half{.mute = 0, .r = 1LL << 30, .l = 1LL << 31};
    mixeng_apply_volume(frames, 2, &half);
    EXPECT_EQ(frames[0].l, 500LL << 16);
    EXPECT_EQ(frames[0].r, -(250LL << 16));
    // Both gains are unity, so only the mute flag can bring the frames to 0.
    const MixVolume muted{1, 1LL << 32, 1LL << 32};
    mixeng_apply_volume(frames, 2, &muted);
    EXPECT_EQ(frames[0].l, 0);
    EXPECT_EQ(frames[1].r, 0);
}

// The loudest sample of each format imports as 2^31 (or just below -2^31); unity gain and interpolation between
// two equal frames must leave it as it is rather than wrap it to the other end of the scale.
TEST(Mixeng, FullScaleSamplesSurviveUnityGainAndInterpolation) {
    // 2^31 times the unity gain of 2^32 is 2^63, one more than int64_t holds, so a plain 64-bit
    // product would wrap. The last value stands for a sum of voices beyond full scale.
    const int64_t loudest[] = {int64_t(1) << 31, -(int64_t(1) << 31) - 127, int64_t(3) << 31};
    for (int64_t v : loudest) {
        SCOPED_TRACE(v);
        StSample frame{v, v};
        const MixVolume unity{.mute = 0, .r = 1LL << 32, .l = 1LL << 32};
        mixeng_apply_volume(&frame, 1, &unity);
        EXPECT_EQ(frame.l, v);
        EXPECT_EQ(frame.r, v);

        // The rates must differ, since equal rates copy frames without interpolating.
        RateState* rate = st_rate_start(44100, 48000);
        ASSERT_NE(rate, nullptr);
        std::vector<StSample> in(64, StSample{v, v});
        std::vector<StSample> out(64);
        // Both counts go in as the frames available and the room for them, and come back as the
        // frames consumed and produced.
        size_t isamp = in.size();
        size_t osamp = out.size();
        st_rate_copy(rate, in.data(), out.data(), &isamp, &osamp);
        ASSERT_GT(osamp, 1u);
        for (size_t i = 1; i < osamp; i++) {
            // Within one step of the sample (the weights sum to 2^32 - 1), and of its sign.
            EXPECT_NEAR(double(out[i].l), double(v), double(v < 0 ? -v : v) / 4294967296.0 + 1);
        }
        st_rate_free(rate);
    }
}

TEST(Mixeng, EqualRatesCopyOneToOneAndLeaveTheState) {
    RateState* rate = st_rate_start(44100, 44100);
    ASSERT_NE(rate, nullptr);
    StSample in[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    StSample out[3] = {{10, 10}, {10, 10}, {10, 10}};
    size_t isamp = 4;
    size_t osamp = 3;
    // Mixing adds to what the output holds: 10 + 5 and 10 + 6 in the last frame. The smaller
    // count, 3, limits both sides, so the fourth input frame is not consumed.
    st_rate_mix(rate, in, out, &isamp, &osamp);
    EXPECT_EQ(isamp, 3u);
    EXPECT_EQ(osamp, 3u);
    EXPECT_EQ(out[2].l, 15);
    EXPECT_EQ(out[2].r, 16);
    EXPECT_EQ(rate->ipos, 0u);
    EXPECT_EQ(rate->opos, 0u);
    st_rate_free(rate);
}

TEST(Mixeng, UpsamplingInterpolatesAndWrapsItsPositions) {
    RateState* rate = st_rate_start(44100, 48000);
    ASSERT_NE(rate, nullptr);
    // The step is input frames per output frame with 32 fraction bits, here 0.91875.
    EXPECT_EQ(rate->opos_inc, (uint64_t(44100) << 32) / 48000);

    // A ramp: every output frame lies between two neighbouring input frames.
    std::vector<StSample> in(1000);
    for (size_t i = 0; i < in.size(); i++) {
        // The right side falls as the left rises, so the order of the output is checked in both
        // directions.
        in[i] = {int64_t(i) << 20, -(int64_t(i) << 20)};
    }
    // About 1087 frames come out, so the room never runs out and the whole input is consumed.
    std::vector<StSample> out(2000);
    size_t isamp = in.size();
    size_t osamp = out.size();
    st_rate_copy(rate, in.data(), out.data(), &isamp, &osamp);
    EXPECT_EQ(isamp, in.size());
    // 999 frames of input at the ratio, give or take the one still pending.
    EXPECT_NEAR(double(osamp), 999.0 * 48000 / 44100, 2.0);
    for (size_t i = 1; i < osamp; i++) {
        EXPECT_GE(out[i].l, out[i - 1].l);
        EXPECT_LE(out[i].r, out[i - 1].r);
    }

    // Feed past 65537 input frames: the input position restarts and the output keeps only its fraction.
    std::vector<StSample> more(70000);
    // 70000 frames become about 76190, which fits, so again the input is what ends the call.
    std::vector<StSample> sink(80000);
    isamp = more.size();
    osamp = sink.size();
    st_rate_copy(rate, more.data(), sink.data(), &isamp, &osamp);
    EXPECT_LT(rate->ipos, 65537u);
    // The upper 32 bits of the output position count whole input frames.
    EXPECT_LT(rate->opos >> 32, 65537u);
    st_rate_free(rate);
}

// With no input nothing is produced, and with no room nothing is consumed; the count that went in
// as 1 must come back as 0 either way.
TEST(Mixeng, EmptyCountsProduceNothing) {
    RateState* rate = st_rate_start(8000, 44100);
    StSample in{1, 1};
    StSample out{};
    size_t isamp = 0;
    size_t osamp = 1;
    st_rate_mix(rate, &in, &out, &isamp, &osamp);
    EXPECT_EQ(osamp, 0u);
    isamp = 1;
    osamp = 0;
    st_rate_mix(rate, &in, &out, &isamp, &osamp);
    EXPECT_EQ(isamp, 0u);
    st_rate_free(rate);
}

TEST(Mixeng, ReplaySampleAccessorsRoundTrip) {
    StSample frames[2] = {};
    // The accessors carry signed samples as uint64_t, so -5 travels as 2^64 - 5 and must convert
    // back unchanged.
    replay_audio_sample_set(frames, 1, uint64_t(-5), 7);
    uint64_t left = 0;
    uint64_t right = 0;
    replay_audio_sample_get(frames, 1, &left, &right);
    EXPECT_EQ(int64_t(left), -5);
    EXPECT_EQ(right, 7u);
}

}  // namespace
}  // namespace zova
