// The AdvSIMD element loops and operations, against results worked out on the host.

#include "arm/helpers/vec_ops.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace zova {
namespace {

/// A register of the largest vector length, so that the zeroing above the operation shows.
struct Reg {
    alignas(16) uint8_t bytes[64];
    // The fill is non-zero, so a byte that an operation leaves alone can't pass for one it
    // cleared. Lanes that a test doesn't set hold 0xee too.
    Reg() { std::memset(bytes, 0xee, sizeof(bytes)); }
    template <class T>
    T get(int i) const {
        return lane_get<T>(bytes, i);
    }
    template <class T>
    void set(int i, T value) {
        lane_set<T>(bytes, i, value);
    }
    // The offset counts bytes, not lanes, and the check runs to the end of the 64 bytes.
    bool zero_from(int offset) const {
        for (int i = offset; i < int(sizeof(bytes)); i++) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return true;
    }
};

// The second size is the whole of Reg::bytes, so a helper must clear everything from oprsz up to
// byte 64.
constexpr SimdDesc desc(uint32_t oprsz, int32_t data = 0) { return simd_desc(oprsz, 64, data); }

TEST(VecHelpers, SaturatingAddSetsQcOnlyWhenALaneSaturates) {
    Reg a, b, d;
    // a runs from -70 to 65 and b from 100 down to -95, so lane i sums to 30 - 4 * i. That stays
    // within 30 to -30: no lane saturates, and QC must stay clear in this first half.
    for (int i = 0; i < 16; i++) {
        a.set<int8_t>(i, int8_t(i * 9 - 70));
        b.set<int8_t>(i, int8_t(100 - i * 13));
    }
    uint32_t qc = 0;
    vec_helper_3_ptr<VecMap<int8_t, VecSatAdd>, VecPointer::QC>(d.bytes, a.bytes, b.bytes, &qc, desc(16));
    bool saturated = false;
    for (int i = 0; i < 16; i++) {
        const int sum = (i * 9 - 70) + (100 - i * 13);
        const int expected = sum > 127 ? 127 : sum < -128 ? -128 : sum;
        saturated |= expected != sum;
        EXPECT_EQ(d.get<int8_t>(i), expected) << i;
    }
    EXPECT_EQ(qc, uint32_t{saturated});
    EXPECT_TRUE(d.zero_from(16));

    qc = 0;
    // VEC_SCALAR limits the operation to one lane despite the size of 8. d still holds the sixteen
    // sums from above, so the check from byte 1 also shows that old results are cleared.
    vec_helper_3_ptr<VecMap<int8_t, VecSatAdd>, VecPointer::QC>(d.bytes, b.bytes, b.bytes, &qc, desc(8, VEC_SCALAR));
    EXPECT_EQ(d.get<int8_t>(0), 127);  // 100 + 100
    EXPECT_EQ(qc, 1u);
    EXPECT_TRUE(d.zero_from(1));
}

TEST(VecHelpers, ShiftsByRegisterTakeEveryCountOfTheLowByte) {
    const int16_t values[] = {0, 1, -1, 0x4000, -0x8000, 0x7fff, 0x1234, -0x1234};
    for (int16_t value : values) {
        for (int count = -128; count < 128; count++) {
            VecContext c;
            // Only the low byte is the count: 3 goes in as 0x5a03 and must still shift left by 3.
            // A negative count already has its upper bits set, so the OR leaves it as it is.
            const int16_t shifted = VecShiftByRegister<false, false>{}(c, value, int16_t(count | 0x5a00));
            const int16_t rounded = VecShiftByRegister<true, false>{}(c, value, int16_t(count));
            const int16_t saturated = VecShiftByRegister<false, true>{}(c, value, int16_t(count));
            long expected_shift, expected_round;
            if (count >= 0) {
                // From 16 on every bit has left the lane. Testing for that first also keeps the
                // host shift in range, since counts go up to 127. The cast wraps as the lane does:
                // 0x4000 << 1 becomes -32768.
                expected_shift = count >= 16 ? 0 : int16_t(uint16_t(value) << count);
                expected_round = expected_shift;
            } else {
                expected_shift = -count >= 16 ? (value < 0 ? -1 : 0) : value >> -count;
                // Rounding adds half of the last place kept: 0x1234 by -3 is (4660 + 4) >> 3 =
                // 583, where the plain shift gives 582. Past 16 the result is 0 even for negative
                // values, unlike the -1 of the plain shift.
                expected_round = -count > 16 ? 0 : (long{value} + (1L << (-count - 1))) >> -count;
            }
            // This is the result before clamping. From 32 on, a signed 1 << 40 stands for any
            // non-zero value, as it is out of range anyway and the real product could overflow a
            // long. Zero never saturates, and right shifts can't overflow, so they reuse the plain
            // result.
            const long exact = count >= 0 ? (count >= 32 ? (value ? (value < 0 ? -1L << 40 : 1L << 40) : 0)
                                                         : long{value} * (1L << count))
                                          : expected_shift;
            const long expected_saturated = exact > 32767 ? 32767 : exact < -32768 ? -32768 : exact;
            EXPECT_EQ(shifted, expected_shift) << value << " " << count;
            EXPECT_EQ(rounded, int16_t(expected_round)) << value << " " << count;
            EXPECT_EQ(saturated, expected_saturated) << value << " " << count;
        }
    }
}

TEST(VecHelpers, PermutationsMatchTheirDefinitions) {
    Reg a, b, d;
    for (int i = 0; i < 16; i++) {
        // Each byte of a and b is unique, so a permuted lane shows which operand and position it
        // came from.
        a.set<uint8_t>(i, i);
        b.set<uint8_t>(i, 0x10 + i);
    }
    const auto permute = [&](int op, int oprsz) {
        Reg out = d;
        vec_helper_3<VecPermute<uint16_t>>(out.bytes, a.bytes, b.bytes, desc(oprsz, op));
        // With an 8-byte operation the upper four lanes stay zero here, which matches the
        // zero-filled tail of the four-value expected arrays.
        std::array<uint16_t, 8> lanes{};
        for (int i = 0; i < oprsz / 2; i++) {
            lanes[i] = out.get<uint16_t>(i);
        }
        EXPECT_TRUE(out.zero_from(oprsz));
        return lanes;
    };
    // Halfword lanes of a are 0x0100, 0x0302, ...; those of b 0x1110, 0x1312, ...
    EXPECT_EQ(permute(1, 16),
              (std::array<uint16_t, 8>{0x0100, 0x0504, 0x0908, 0x0d0c, 0x1110, 0x1514, 0x1918, 0x1d1c}));
    // Op 5 takes the odd lanes, a's before b's. With 8 bytes only lanes 0 to 3 of each source
    // count, hence lanes 1 and 3.
    EXPECT_EQ(permute(5, 8), (std::array<uint16_t, 8>{0x0302, 0x0706, 0x1312, 0x1716}));
    EXPECT_EQ(permute(2, 8), (std::array<uint16_t, 8>{0x0100, 0x1110, 0x0504, 0x1514}));
    EXPECT_EQ(permute(6, 8), (std::array<uint16_t, 8>{0x0302, 0x1312, 0x0706, 0x1716}));
    EXPECT_EQ(permute(3, 16),
              (std::array<uint16_t, 8>{0x0100, 0x1110, 0x0302, 0x1312, 0x0504, 0x1514, 0x0706, 0x1716}));
    // The upper half is that of the 8-byte operation, so the interleave starts at lane 2, not lane
    // 4.
    EXPECT_EQ(permute(7, 8), (std::array<uint16_t, 8>{0x0504, 0x1514, 0x0706, 0x1716}));

    // EXT and REV, with the destination as a source.
    Reg e = a;
    // Bytes 3 to 7 of the first source come first, then bytes 0 to 2 of the second.
    vec_helper_3<VecExtract>(e.bytes, e.bytes, b.bytes, desc(8, 3));
    EXPECT_EQ(e.get<uint64_t>(0), 0x1211100706050403u);
    e = a;
    VecContext c;
    // With 2 here, bytes reverse within groups of four: 00 01 02 03 becomes 03 02 01 00.
    c.arg = 2;
    VecReverse<uint8_t>::run(e.bytes, c, desc(16), e.bytes);
    EXPECT_EQ(e.get<uint64_t>(0), 0x0405060700010203u);
}

TEST(VecHelpers, WideningReadsEverySourceBeforeWriting) {
    // SHLL with the destination as the source: the second doubleword must be made from the original low half.
    Reg r;
    r.set<uint64_t>(0, 0x8877665544332211u);
    r.set<uint64_t>(1, 0xffeeddccbbaa9988u);
    VecContext c;
    c.arg = 16;
    VecLong<uint32_t, uint16_t, VecShiftLeft>::run(r.bytes, c, desc(16), r.bytes);
    EXPECT_EQ(r.get<uint32_t>(0), 0x22110000u);
    // Lane 3 comes from 0x8877, in bytes 6 and 7 of the source. Writing the first two results
    // covers those bytes, so a loop that reads late fails here.
    EXPECT_EQ(r.get<uint32_t>(3), 0x88770000u);

    // SSHLL2 takes the high half.
    Reg s;
    // The halfwords are 0x7fff and 0x8001, or 32767 and -32767. Doubled, they need the wider lane
    // and a correct sign extension. The low half keeps its 0xee fill, so reading the wrong half
    // shows.
    s.set<uint64_t>(1, 0x80017fffu);
    c.arg = 1;
    VecLong<int32_t, int16_t, VecShiftLeft>::run(s.bytes, c, desc(16, VEC_HIGH), s.bytes);
    EXPECT_EQ(s.get<int32_t>(0), 0xfffe);
    EXPECT_EQ(s.get<int32_t>(1), -0xfffe);

    // FCVTL of halves into singles in place.
    Reg f;
    f.set<uint16_t>(0, 0x3c00);  // 1.0
    f.set<uint16_t>(1, 0xc000);  // -2.0
    f.set<uint16_t>(2, 0x7c00);  // infinity
    f.set<uint16_t>(3, 0x3800);  // 0.5
    FloatStatus status{};
    c.status = &status;
    // The context is reused and still carries the shift count of the case before.
    c.arg = 0;
    VecWiden<float32, float16, FpConvert<float32>>::run(f.bytes, c, desc(16), f.bytes);
    EXPECT_EQ(f.get<uint32_t>(0), 0x3f800000u);
    EXPECT_EQ(f.get<uint32_t>(1), 0xc0000000u);
    EXPECT_EQ(f.get<uint32_t>(2), 0x7f800000u);
    EXPECT_EQ(f.get<uint32_t>(3), 0x3f000000u);
}

TEST(VecHelpers, NarrowingHighKeepsTheLowHalf) {
    Reg a, d;
    for (int i = 0; i < 4; i++) {
        a.set<int32_t>(i, i == 0 ? 70000 : i == 1 ? -70000 : i * 1000);
    }
    // VEC_HIGH puts the four results in lanes 4 to 7, and this pattern must survive below them.
    d.set<uint64_t>(0, 0x1122334455667788u);
    uint32_t qc = 0;
    vec_helper_2_ptr<VecNarrow<int16_t, int32_t, VecExtractNarrow<int16_t, true>>, VecPointer::QC>(
        d.bytes, a.bytes, &qc, desc(16, VEC_HIGH));
    EXPECT_EQ(d.get<uint64_t>(0), 0x1122334455667788u);
    EXPECT_EQ(d.get<int16_t>(4), 32767);
    EXPECT_EQ(d.get<int16_t>(5), -32768);
    EXPECT_EQ(d.get<int16_t>(6), 2000);
    EXPECT_EQ(qc, 1u);
    EXPECT_TRUE(d.zero_from(16));
}

TEST(VecHelpers, DoublingMultipliesSaturateOnlyAtTheMostNegative) {
    VecContext c;
    // Doubling the product gives 2^31, whose high half is 32768, one more than the lane can hold.
    EXPECT_EQ(VecSatDoublingMulHigh<false>{}(c, int16_t(-32768), int16_t(-32768)), 32767);
    EXPECT_TRUE(c.saturated);
    // Saturation is recorded in the context, so it is cleared here for the last check to depend on
    // the calls below.
    c = {};
    EXPECT_EQ(VecSatDoublingMulHigh<true>{}(c, int32_t(0x40000000), int32_t(3)), 2);  // 1.5 rounds to 2
    EXPECT_EQ(VecSatDoublingMulHigh<false>{}(c, int32_t(0x40000000), int32_t(3)), 1);
    // The first value is the accumulator. The product adds (2 * 16384 * 2) >> 16 = 1 to 32767, so
    // it is the addition that saturates, not the multiply.
    EXPECT_EQ(VecSatRoundingDoublingMulAcc<false>{}(c, int16_t(32767), int16_t(16384), int16_t(2)), 32767);
    EXPECT_TRUE(c.saturated);
}

TEST(VecHelpers, ReductionsAndPairsCoverEveryElement) {
    Reg a, b, d;
    for (int i = 0; i < 16; i++) {
        a.set<uint8_t>(i, 200 + i);
        b.set<uint8_t>(i, i);
    }
    vec_helper_2<VecReduce<uint16_t, uint8_t, VecAdd>>(d.bytes, a.bytes, desc(16));
    // The sum is 3320, which fits only because the reduction accumulates in 16 bits.
    EXPECT_EQ(d.get<uint16_t>(0), 16 * 200 + 120);
    EXPECT_TRUE(d.zero_from(2));
    vec_helper_3<VecPairwise<uint8_t, VecMax>>(d.bytes, a.bytes, b.bytes, desc(8));
    // Pairs of a fill the low half and pairs of b the high half: max(200, 201) is 0xc9 in byte 0,
    // max(0, 1) is 1 in byte 4.
    EXPECT_EQ(d.get<uint64_t>(0), 0x07050301cfcdcbc9u);
    EXPECT_TRUE(d.zero_from(8));
    vec_helper_2<VecAddPairsLong<int16_t, int8_t, false>>(d.bytes, a.bytes, desc(8));
    // As signed bytes these are -56 and -55, so the sum is -111. What d held before doesn't enter
    // it.
    EXPECT_EQ(d.get<int16_t>(0), int8_t(200) + int8_t(201));
}

TEST(VecHelpers, ElementByIndexStaysInItsSegment) {
    Reg a, b, d;
    for (int i = 0; i < 8; i++) {
        a.set<uint16_t>(i, i + 1);
        b.set<uint16_t>(i, 10 * (i + 1));
    }
    // Index 5 picks b's lane holding 60 as the multiplier for every lane of a.
    vec_helper_3<VecMap<uint16_t, VecMul>>(d.bytes, a.bytes, b.bytes, desc(16, vec_index_data(5)));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(d.get<uint16_t>(i), (i + 1) * 60);
    }
}

TEST(VecHelpers, CountsAndBitReversal) {
    VecContext c;
    // The sign bit itself isn't counted, so a byte gives at most 7. For 0xc1, only one bit after
    // the top one repeats it.
    EXPECT_EQ(VecCls{}(c, uint8_t(0)), 7);
    EXPECT_EQ(VecCls{}(c, uint8_t(0xff)), 7);
    EXPECT_EQ(VecCls{}(c, uint8_t(0x01)), 6);
    EXPECT_EQ(VecCls{}(c, uint8_t(0xc1)), 1);
    EXPECT_EQ(VecClz{}(c, uint32_t(1)), 31);
    EXPECT_EQ(VecRbit{}(c, uint8_t(0x1e)), 0x78);
    // The unreduced product of 0x57 and 0x83 in GF(2^8) is 0x2b79.
    EXPECT_EQ(VecPolyMul{}(c, uint8_t(0x57), uint8_t(0x83)), 0x79);
    // The long form keeps the whole product, while the plain one above keeps just the low byte,
    // 0x79.
    EXPECT_EQ(VecPolyMulLong{}(c, uint16_t(0x57), uint16_t(0x83)), 0x2b79);
}

}  // namespace
}  // namespace zova
