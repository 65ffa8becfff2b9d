// The SVE2 integer helpers that mix element sizes or combine elements, against the architecture's edge cases.

#include "arm/helpers/sve2.h"

#include "arm/helpers/sve_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace zova {
namespace {

// Vector operand that starts zeroed, so an untouched Z also acts as a zero accumulator. set
// returns the object so that calls can be chained, and copies are independent, which the tests of
// overlapping operands use.
struct Z {
    alignas(16) uint8_t bytes[256];
    Z() { std::memset(bytes, 0, sizeof(bytes)); }
    template <class T>
    T get(int i) const {
        return lane_get<T>(bytes, i);
    }
    template <class T>
    Z& set(int i, T value) {
        lane_set<T>(bytes, i, value);
        return *this;
    }
};

constexpr SimdDesc desc(uint32_t vl, int32_t data = 0) { return simd_desc(vl, vl, data); }

TEST(Sve2Helpers, LongFormsSelectHalvesByTheData) {
    Z n, m, d;
    for (int i = 0; i < 16; i++) {
        n.set<int8_t>(i, int8_t(i + 1));
        m.set<int8_t>(i, int8_t(10 * (i + 1)));
    }
    // Data bit 0 picks the top (odd) elements of n and bit 1 those of m. Data 1 therefore adds
    // n[1] = 2 to m[0] = 10, and data 2 adds n[0] = 1 to m[1] = 20.
    const struct { int data, result; } cases[] = {{0, 1 + 10}, {3, 2 + 20}, {1, 2 + 10}, {2, 1 + 20}};
    for (const auto& c : cases) {
        sve2_long<int16_t, Sve2Add>(d.bytes, n.bytes, m.bytes, desc(16, c.data));
        EXPECT_EQ(d.get<int16_t>(0), c.result) << c.data;
    }

    Z x, y;
    // Bytes 0 and 2 are the bottom halves of halfwords 0 and 1. 2 * -128 * -128 = 32768 is one too
    // large and saturates, while 2 * -128 * 127 = -32512 fits.
    x.set<int8_t>(0, -128).set<int8_t>(2, -128);
    y.set<int8_t>(0, -128).set<int8_t>(2, 127);
    sve2_long<int16_t, Sve2SatDoublingMul>(d.bytes, x.bytes, y.bytes, desc(16));
    EXPECT_EQ(d.get<int16_t>(0), 0x7fff);
    EXPECT_EQ(d.get<int16_t>(1), -32512);

    // Saturating accumulations.
    Z a, n32, m32;
    a.set<int32_t>(0, INT32_MAX);
    n32.set<int16_t>(0, 3);
    m32.set<int16_t>(0, 4);
    // Adding 2 * 3 * 4 = 24 to the largest value must saturate instead of wrapping to a negative
    // one.
    sve2_long_accumulate<int32_t, Sve2Accumulate<Sve2SatDoublingMul, false, true>, false>(d.bytes, n32.bytes, m32.bytes,
                                                                                          a.bytes, desc(16));
    EXPECT_EQ(d.get<int32_t>(0), INT32_MAX);
    Z a64, n64, m64;
    a64.set<int64_t>(0, INT64_MIN);
    n64.set<int32_t>(0, 3);
    m64.set<int32_t>(0, 4);
    // The first flag turns the accumulation into a subtraction: INT64_MIN - 24 must stay at
    // INT64_MIN. There is no wider integer type to fall back on as in the 32-bit case.
    sve2_long_accumulate<int64_t, Sve2Accumulate<Sve2SatDoublingMul, true, true>, false>(d.bytes, n64.bytes, m64.bytes,
                                                                                         a64.bytes, desc(16));
    EXPECT_EQ(d.get<int64_t>(0), INT64_MIN);
    // The same-half form: data 1 takes both top halves.
    n32.set<uint16_t>(1, 0xffff);
    m32.set<uint16_t>(1, 0xffff);
    Z zero;
    sve2_long_accumulate<uint32_t, Sve2Accumulate<Sve2Mul, false, false>, true>(d.bytes, n32.bytes, m32.bytes,
                                                                                zero.bytes, desc(16, 1));
    EXPECT_EQ(d.get<uint32_t>(0), 0xfffe0001u);
}

TEST(Sve2Helpers, NarrowingExtractsAndShifts) {
    Z n, d;
    // 0x12345 exceeds 0xffff and -70000 is below -32768, so both saturate. The bottom form zeroes
    // the upper half of each wide element, hence 0x00008000 and not a sign-extended 0xffff8000.
    n.set<uint32_t>(0, 0x00012345).set<int32_t>(1, -70000);
    sve2_extract_narrow<uint32_t, SveNarrow::UNSIGNED, false>(d.bytes, n.bytes, desc(16));
    EXPECT_EQ(d.get<uint32_t>(0), 0x0000ffffu);
    sve2_extract_narrow<int32_t, SveNarrow::SIGNED, false>(d.bytes, n.bytes, desc(16));
    EXPECT_EQ(d.get<uint32_t>(1), 0x00008000u);
    Z h;
    h.set<int16_t>(0, -5).set<uint16_t>(1, 0xabcd);
    // A signed source with an unsigned result clamps negative values to 0.
    sve2_extract_narrow<int16_t, SveNarrow::UNSIGNED, false>(d.bytes, h.bytes, desc(16));
    EXPECT_EQ(d.get<uint16_t>(0), 0);
    Z top;
    top.set<uint16_t>(0, 0x1234).set<uint16_t>(1, 0x5678);
    sve2_extract_narrow<int16_t, SveNarrow::SIGNED, true>(top.bytes, h.bytes, desc(16));
    EXPECT_EQ(top.get<uint16_t>(0), 0xfb34);  // -5 in the top byte, the bottom byte kept.
    Z dd;
    // The same bits are read twice: unsigned they exceed 0xffffffff and saturate to it, signed
    // they are -2^32 and clamp to 0.
    dd.set<uint64_t>(0, 0xffffffff00000000);
    sve2_extract_narrow<uint64_t, SveNarrow::UNSIGNED, false>(d.bytes, dd.bytes, desc(16));
    EXPECT_EQ(d.get<uint64_t>(0), 0x00000000ffffffffu);
    sve2_extract_narrow<int64_t, SveNarrow::UNSIGNED, false>(d.bytes, dd.bytes, desc(16));
    EXPECT_EQ(d.get<uint64_t>(0), 0u);

    // Shifts right narrow.
    sve2_shift_narrow<uint16_t, SveNarrow::TRUNCATE, false, false>(d.bytes, h.bytes, desc(16, 8));
    EXPECT_EQ(d.get<uint16_t>(1), 0x00ab);
    Z keep;
    keep.set<uint16_t>(1, 0x1177);
    sve2_shift_narrow<uint16_t, SveNarrow::TRUNCATE, false, true>(keep.bytes, h.bytes, desc(16, 8));
    EXPECT_EQ(keep.get<uint16_t>(1), 0xab77);
    Z r;
    // Rounding adds 0x80 before the shift by 8: 0x0080 becomes 0x100 and gives 1, while 0xff80
    // becomes 0x10000, whose shifted value 0x100 truncates to 0.
    r.set<uint16_t>(0, 0x0080).set<uint16_t>(1, 0xff80).set<int16_t>(2, 0x7fff);
    sve2_shift_narrow<uint16_t, SveNarrow::TRUNCATE, true, false>(d.bytes, r.bytes, desc(16, 8));
    EXPECT_EQ(d.get<uint16_t>(0), 1);
    EXPECT_EQ(d.get<uint16_t>(1), 0);
    sve2_shift_narrow<int16_t, SveNarrow::UNSIGNED, false, false>(d.bytes, r.bytes, desc(16, 1));
    EXPECT_EQ(d.get<uint16_t>(1), 0);  // Negative.
    EXPECT_EQ(d.get<uint16_t>(2), 0xff);
    Z w;
    // -2^31 shifted right by 1 is -2^30, still far below the 16-bit minimum, so it saturates to
    // 0x8000.
    w.set<uint32_t>(0, 0x80000000);
    sve2_shift_narrow<int32_t, SveNarrow::SIGNED, false, false>(d.bytes, w.bytes, desc(16, 1));
    EXPECT_EQ(d.get<uint32_t>(0), 0x8000u);
    // The rounding bit carries out of 64 bits here. The true result 2^63 saturates to 0xffffffff,
    // whereas a sum that lost the carry would give 0.
    sve2_shift_narrow<uint64_t, SveNarrow::UNSIGNED, true, false>(d.bytes, Z().set<uint64_t>(0, ~uint64_t{0}).bytes,
                                                                  desc(16, 1));
    EXPECT_EQ(d.get<uint64_t>(0), 0xffffffffu);

    // High-half narrowing.
    Z x, y;
    // One element for each call below: 0xffff + 1 wraps to 0, 0x0080 + 0 reaches 0x100 only with
    // the rounding constant 0x80, and 0 - 1 = 0xffff has 0xff as its high byte.
    x.set<uint16_t>(0, 0xffff).set<uint16_t>(1, 0x0080).set<uint16_t>(2, 0x0000);
    y.set<uint16_t>(0, 0x0001).set<uint16_t>(1, 0x0000).set<uint16_t>(2, 0x0001);
    sve2_high_narrow<uint16_t, false, false, false>(d.bytes, x.bytes, y.bytes, desc(16));
    EXPECT_EQ(d.get<uint16_t>(0), 0);
    sve2_high_narrow<uint16_t, false, true, false>(d.bytes, x.bytes, y.bytes, desc(16));
    EXPECT_EQ(d.get<uint16_t>(1), 1);
    sve2_high_narrow<uint16_t, true, false, false>(d.bytes, x.bytes, y.bytes, desc(16));
    EXPECT_EQ(d.get<uint16_t>(2), 0xff);
}

TEST(Sve2Helpers, InterleavedXorCarryAndShiftLeftLong) {
    Z n, m, d;
    for (int i = 0; i < 8; i++) {
        n.set<uint16_t>(i, uint16_t(0x100 + i));
        m.set<uint16_t>(i, uint16_t(0x10 * i));
        // The fill pattern shows which elements the helper leaves alone.
        d.set<uint16_t>(i, 0xeeee);
    }
    // Data 1 writes the odd elements, each from its own element of n and the even neighbour in m,
    // so d[3] is n[3] ^ m[2].
    sve2_eoril<uint16_t>(d.bytes, n.bytes, m.bytes, desc(16, 1));
    EXPECT_EQ(d.get<uint16_t>(0), 0xeeee);
    EXPECT_EQ(d.get<uint16_t>(1), 0x101 ^ 0x00);
    EXPECT_EQ(d.get<uint16_t>(3), 0x103 ^ 0x20);

    Z cn, cm, ca;
    cn.set<uint32_t>(0, 0xffffffff);
    cm.set<uint32_t>(1, 1);
    ca.set<uint32_t>(0, 0xffffffff);
    // The carry in is bit 0 of the odd element of m. 0xffffffff + 0xffffffff + 1 = 0x1ffffffff, so
    // the sum goes to the even element and the carry out to the odd one.
    sve2_adcl<uint32_t>(d.bytes, cn.bytes, cm.bytes, ca.bytes, desc(16, 0));
    EXPECT_EQ(d.get<uint32_t>(0), 0xffffffffu);
    EXPECT_EQ(d.get<uint32_t>(1), 1u);
    sve2_adcl<uint32_t>(d.bytes, cn.bytes, cm.bytes, ca.bytes, desc(16, 2));  // NOT n is 0.
    EXPECT_EQ(d.get<uint32_t>(0), 0u);
    EXPECT_EQ(d.get<uint32_t>(1), 1u);
    Z dn, dm, da;
    dn.set<uint64_t>(0, ~uint64_t{0});
    dm.set<uint64_t>(1, 1);
    da.set<uint64_t>(0, ~uint64_t{0});
    // With a carry in, the sum equals the accumulator although a carry came out. Detecting the
    // carry only by sum < a would miss it.
    sve2_adcl<uint64_t>(d.bytes, dn.bytes, dm.bytes, da.bytes, desc(16, 0));
    EXPECT_EQ(d.get<uint64_t>(0), ~uint64_t{0});
    EXPECT_EQ(d.get<uint64_t>(1), 1u);

    Z h;
    h.set<uint16_t>(1, 0x8000);
    // Data bit 0 selects the top half and the bits above it hold the shift, so 3 means top, shift
    // 1. Data 1 means top, shift 0, which is a plain sign extension for the signed type.
    sve2_shift_left_long<uint32_t>(d.bytes, h.bytes, desc(16, 3));
    EXPECT_EQ(d.get<uint32_t>(0), 0x00010000u);
    sve2_shift_left_long<int32_t>(d.bytes, h.bytes, desc(16, 1));
    EXPECT_EQ(d.get<int32_t>(0), -32768);
}

TEST(Sve2Helpers, ComplexArithmetic) {
    Z n, m, a, d;
    n.set<int16_t>(0, 3).set<int16_t>(1, 5);
    m.set<int16_t>(0, 7).set<int16_t>(1, 11);
    // The pairs are 3 + 5i and 7 + 11i. Data 1 is the rotation by 90 degrees, which uses the
    // imaginary part of n: -(5 * 11) = -55 and 5 * 7 = 35. Data 3 is 270 degrees and flips both
    // signs.
    sve2_complex_mla<int16_t, false, false>(d.bytes, n.bytes, m.bytes, a.bytes, desc(16, 1));
    EXPECT_EQ(d.get<int16_t>(0), -55);
    EXPECT_EQ(d.get<int16_t>(1), 35);
    sve2_complex_mla<int16_t, false, false>(d.bytes, n.bytes, m.bytes, a.bytes, desc(16, 3));
    EXPECT_EQ(d.get<int16_t>(0), 55);
    EXPECT_EQ(d.get<int16_t>(1), -35);

    Z sn, sm;
    sn.set<int16_t>(0, -32768);
    sm.set<int16_t>(0, -32768);
    // The saturating form takes the rounded high half of the doubled product: 2^31 >> 16 = 32768,
    // one above the largest halfword.
    sve2_complex_mla<int16_t, true, false>(d.bytes, sn.bytes, sm.bytes, a.bytes, desc(16, 0));
    EXPECT_EQ(d.get<int16_t>(0), 0x7fff);

    // Indexed: pair 1 of each segment of m.
    Z im;
    im.set<int16_t>(2, 2).set<int16_t>(3, 9);
    // The rotation sits in the low two bits of the data and the pair index above them. Rotation 0
    // multiplies the real part of n by both parts of the selected pair.
    sve2_complex_mla<int16_t, false, true>(d.bytes, n.bytes, im.bytes, a.bytes, desc(16, 1 << 2));
    EXPECT_EQ(d.get<int16_t>(0), 3 * 2);
    EXPECT_EQ(d.get<int16_t>(1), 3 * 9);

    Z cn, cm;
    const int8_t nb[4] = {1, 2, 3, 4}, mb[4] = {5, 6, 7, 8};
    for (int i = 0; i < 4; i++) {
        cn.set<int8_t>(i, nb[i]);
        cm.set<int8_t>(i, mb[i]);
    }
    // Rotation 0 sums the real parts of two complex products: (1 * 5 - 2 * 6) + (3 * 7 - 4 * 8) =
    // -7 - 11 = -18.
    sve2_cdot<int32_t, false>(d.bytes, cn.bytes, cm.bytes, a.bytes, desc(16, 0));
    EXPECT_EQ(d.get<int32_t>(0), -18);

    Z x, y;
    x.set<int8_t>(0, -128).set<int8_t>(1, 127);
    y.set<int8_t>(0, -128).set<int8_t>(1, 127);
    // Data 0 rotates y by 90 degrees: the real part is -128 - 127, which saturates to -128, and
    // the imaginary part is 127 + -128 = -1.
    sve2_cadd<int8_t, true>(d.bytes, x.bytes, y.bytes, desc(16, 0));
    EXPECT_EQ(d.get<int8_t>(0), -128);
    EXPECT_EQ(d.get<int8_t>(1), -1);
    // The destination is also the second operand. Each result of a pair needs the other element of
    // y, so both must be read before either is written; the run with separate storage gives the
    // reference.
    Z same = y;
    sve2_cadd<int32_t, false>(same.bytes, x.bytes, same.bytes, desc(16, 1));
    Z apart;
    sve2_cadd<int32_t, false>(apart.bytes, x.bytes, y.bytes, desc(16, 1));
    EXPECT_EQ(std::memcmp(same.bytes, apart.bytes, 16), 0);
}

TEST(Sve2Helpers, IndexedMultiplies) {
    Z n, m, a, d;
    for (int i = 0; i < 8; i++) {
        n.set<int32_t>(i, 1 << 20);
        m.set<int32_t>(i, i + 1);
        a.set<int32_t>(i, 0);
    }
    // The index picks a word within each 128-bit segment, not within the whole vector: index 3
    // uses m[3] = 4 for words 0 to 3 and m[7] = 8 for words 4 to 7.
    sve2_sqrdmlah_idx<int32_t, false>(d.bytes, n.bytes, m.bytes, a.bytes, desc(32, 3));
    // (2^20 * 4 + 2^30) >> 31 rounds to 0.
    EXPECT_EQ(d.get<int32_t>(0), 0);
    for (int i = 0; i < 8; i++) {
        n.set<int32_t>(i, 1 << 30);
    }
    sve2_sqrdmlah_idx<int32_t, false>(d.bytes, n.bytes, m.bytes, a.bytes, desc(32, 3));
    EXPECT_EQ(d.get<int32_t>(0), 2);  // (2^30 * 4 + 2^30) >> 31, with word 3 of the first segment
    EXPECT_EQ(d.get<int32_t>(4), 4);  // Word 3 of the second segment is 8.

    Z h, hm;
    h.set<int16_t>(0, -32768);
    hm.set<int16_t>(5, -32768);
    // Data bit 0 selects the half of n and the index of m starts at bit 1. Both factors are
    // -32768, so the doubled product 2^31 saturates.
    sve2_long_idx<int32_t, Sve2SatDoublingMul>(d.bytes, h.bytes, hm.bytes, desc(16, 5 << 1));
    EXPECT_EQ(d.get<int32_t>(0), INT32_MAX);
}

TEST(Sve2Helpers, BitPermutations) {
    // The mask selects the upper four bits, 1011. Extract packs them at the bottom, deposit puts
    // them back under the mask, and group also keeps the unselected 0010 above them.
    EXPECT_EQ(sve2_bit_extract<uint8_t>(0b10110010, 0b11110000), 0b00001011);
    EXPECT_EQ(sve2_bit_deposit<uint8_t>(0b00001011, 0b11110000), 0b10110000);
    EXPECT_EQ(sve2_bit_group<uint8_t>(0b10110010, 0b11110000), 0b00101011);
    EXPECT_EQ(sve2_bit_extract<uint64_t>(0x123456789abcdef0, ~uint64_t{0}), 0x123456789abcdef0u);
    EXPECT_EQ(sve2_bit_extract<uint64_t>(0x123456789abcdef0, 0), 0u);
    // With a full mask no bits are left to place above the selected ones. Shifting them up by the
    // count of 64 would be undefined in C++, so this edge needs its own check.
    EXPECT_EQ(sve2_bit_group<uint64_t>(0x123456789abcdef0, ~uint64_t{0}), 0x123456789abcdef0u);
}

TEST(Sve2Helpers, BitwiseSelectsAndXar) {
    VecContext c;
    const uint64_t n = 0x00ff00ff12345678, m = 0x0f0f0f0f9abcdef0;
    // The last operand selects n where its bits are 1 and m where they are 0. All-ones and
    // all-zero selectors therefore isolate which input, or the whole result, is inverted.
    EXPECT_EQ(SveBsl1n{}(c, n, m, ~uint64_t{0}), ~n);
    EXPECT_EQ(SveBsl1n{}(c, n, m, uint64_t{0}), m);
    EXPECT_EQ(SveBsl2n{}(c, n, m, uint64_t{0}), ~m);
    EXPECT_EQ(SveNbsl{}(c, n, m, ~uint64_t{0}), ~n);
    c.arg = 1;
    EXPECT_EQ(VecXorRotate{}(c, uint8_t{0x01}, uint8_t{0}), 0x80);
    // A rotation by the full element width leaves the byte as it was, so the result is 0x01 ^
    // 0x10.
    c.arg = 8;
    EXPECT_EQ(VecXorRotate{}(c, uint8_t{0x01}, uint8_t{0x10}), 0x11);
    c.arg = 4;
    EXPECT_EQ(VecXorRotate{}(c, uint16_t{0x1234}, uint16_t{0}), 0x4123);
}

TEST(Sve2Helpers, PredicatedShiftsCountByTheWholeElement) {
    VecContext c;
    // Negative counts shift right. 0x00ff in a halfword is a left shift by 255 and gives 0;
    // reading only its low byte as -1 would give 2. The 8-bit cases 0x80 by -8 and -9 round to 1
    // and 0, so a count of the full width may still leave a rounding bit. Shifting 0 by 100 must
    // not saturate.
    const struct {
        int64_t n, m, result;
        int op;  // 0 srshl, 1 urshl, 2 sqshl, 3 uqshl, 4 sqrshl
        int bits;
    } cases[] = {
        {3, -1, 2, 0, 16},          {3, 0x00ff, 0, 0, 16},   {0x80, -8, 1, 1, 8}, {0x80, -9, 0, 1, 8},
        {1, 7, 127, 2, 8},          {-1, 7, -128, 2, 8},     {0, 100, 0, 2, 8},   {-5, -100, -1, 2, 8},
        {1, 32, 0xffffffff, 3, 32}, {-32768, -16, 0, 4, 16},
    };
    for (const auto& t : cases) {
        int64_t result = 0;
        // The operation number is below 8, so bits * 8 + op is unique for each pair. A new pair in
        // the table needs a case here, or its result stays 0.
        switch (t.bits * 8 + t.op) {
        case 16 * 8 + 0: result = Sve2ShiftByElement<true, false>{}(c, int16_t(t.n), int16_t(t.m)); break;
        case 8 * 8 + 1: result = Sve2ShiftByElement<true, false>{}(c, uint8_t(t.n), uint8_t(t.m)); break;
        case 8 * 8 + 2: result = Sve2ShiftByElement<false, true>{}(c, int8_t(t.n), int8_t(t.m)); break;
        case 32 * 8 + 3: result = Sve2ShiftByElement<false, true>{}(c, uint32_t(t.n), uint32_t(t.m)); break;
        case 16 * 8 + 4: result = Sve2ShiftByElement<true, true>{}(c, int16_t(t.n), int16_t(t.m)); break;
        }
        EXPECT_EQ(result, t.result) << t.n << " " << t.m << " " << t.op;
    }
    // The bytes of 0x80ff are added as a pair: -128 + -1 = -129 when signed, 128 + 255 = 0x17f
    // when unsigned.
    EXPECT_EQ(Sve2AddPairsAccumulate{}(c, int16_t(int16_t(0x80ff)), int16_t(0)), int16_t(-129));
    EXPECT_EQ(Sve2AddPairsAccumulate{}(c, uint16_t(0x80ff), uint16_t(0)), 0x017f);
    // The doubled product is 2^127, whose high half 2^63 does not fit and saturates.
    EXPECT_EQ(VecSatDoublingMulHigh<false>{}(c, INT64_MIN, INT64_MIN), INT64_MAX);
    EXPECT_EQ(VecSatDoublingMulHigh<true>{}(c, int16_t(0x4000), int16_t(0x4000)), 0x2000);
}

TEST(Sve2Helpers, DotProductsMatrixMultipliesClampsAndPolynomials) {
    Z n, m, a, d;
    for (int i = 0; i < 32; i++) {
        n.set<int8_t>(i, int8_t(i - 16));
        m.set<int8_t>(i, int8_t(3 * i - 40));
    }
    a.set<int32_t>(5, 1000);
    sve_dot<int8_t, int8_t, false>(d.bytes, n.bytes, m.bytes, a.bytes, desc(32));
    // Word 5 covers bytes 20 to 23, so the accumulator's 1000 plus 4 * 20 + 5 * 23 + 6 * 26 + 7 *
    // 29 gives 1554.
    int32_t expected = 1000;
    for (int k = 0; k < 4; k++) {
        expected += (20 + k - 16) * (3 * (20 + k) - 40);
    }
    EXPECT_EQ(d.get<int32_t>(5), expected);
    // Indexed: word 2 of each segment of m for every word of the segment.
    sve_dot<int8_t, int8_t, true>(d.bytes, n.bytes, m.bytes, Z().bytes, desc(32, 2));
    // Word 5 lies in the second segment, where word 2 of m is bytes 24 to 27. Taking the index
    // from the start of the vector would use bytes 8 to 11.
    int32_t indexed = 0;
    for (int k = 0; k < 4; k++) {
        indexed += (20 + k - 16) * (3 * (24 + k) - 40);
    }
    EXPECT_EQ(d.get<int32_t>(5), indexed);

    // Matrix multiply in the second segment: row 1 of n against row 0 of m.
    sve_mmla<int8_t, int8_t>(d.bytes, n.bytes, m.bytes, Z().bytes, desc(32));
    // Each segment holds two rows of eight bytes, and its 2 x 2 result is stored by rows. Row 1 of
    // n starts at byte 16 + 8, and row 1, column 0 is word 2 of the segment.
    int32_t product = 0;
    for (int k = 0; k < 8; k++) {
        product += (16 + 8 + k - 16) * (3 * (16 + k) - 40);
    }
    EXPECT_EQ(d.get<int32_t>(4 + 2), product);

    Z lo, hi, x;
    lo.set<int16_t>(0, -5).set<int16_t>(1, -5);
    hi.set<int16_t>(0, 5).set<int16_t>(1, 5);
    x.set<int16_t>(0, -9).set<int16_t>(1, 7);
    sve_clamp<int16_t>(d.bytes, lo.bytes, hi.bytes, x.bytes, desc(16));
    EXPECT_EQ(d.get<int16_t>(0), -5);
    EXPECT_EQ(d.get<int16_t>(1), 5);

    Z p, q;
    p.set<uint8_t>(1, 0x03);
    q.set<uint8_t>(1, 0x03);
    // Data 1 multiplies the odd bytes. Without carries 3 times 3 is 5, where an ordinary multiply
    // would give 9.
    sve2_pmull<uint16_t>(d.bytes, p.bytes, q.bytes, desc(16, 1));
    EXPECT_EQ(d.get<uint16_t>(0), 0x5);  // (x + 1)^2 = x^2 + 1
}

TEST(Sve2Helpers, MatchesAndHistograms) {
    Z n, m;
    for (int i = 0; i < 32; i++) {
        n.set<uint8_t>(i, uint8_t('a' + i % 5));
        m.set<uint8_t>(i, uint8_t(i < 16 ? 'a' : 'c'));
    }
    // Only bit 0 of g is clear, so element 0 is inactive although it matches. Starting d as all
    // ones reveals both bits that must be cleared and words that must not be written.
    uint64_t g[4] = {0xfffffffe, 0, 0, 0}, d[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    const uint32_t flags = sve2_match<uint8_t, false>(d, n.bytes, m.bytes, g, desc(32));
    // Segment 0 matches the 'a's (elements 0, 5, 10, 15), element 0 being inactive; segment 1 the 'c's.
    EXPECT_EQ(d[0] & 0xffff, 0x8420u);
    EXPECT_EQ(d[0] >> 16 & 0xffff, 0x0842u);  // elements 17, 22 and 27
    EXPECT_EQ(d[1], ~0ull);                   // Beyond the vector.
    EXPECT_EQ(flags & 2, 2u);                 // Some element is true.
    sve2_match<uint8_t, true>(d, n.bytes, m.bytes, g, desc(32));
    EXPECT_EQ(d[0] & 1, 0u);  // NMATCH of an inactive element is false too.

    Z h, out;
    for (int i = 0; i < 8; i++) {
        h.set<uint32_t>(i, 7);
    }
    // One bit in four is set, which makes all eight words active.
    uint64_t all[4] = {0x11111111, 0, 0, 0};
    Z same = h;
    // Destination and both sources overlap. Element i counts the equal elements from 0 up to
    // itself, giving i + 1, so a result written too early would replace a 7 that later elements
    // still have to match.
    sve2_histcnt<uint32_t>(same.bytes, same.bytes, same.bytes, all, desc(32));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(same.get<uint32_t>(i), uint32_t(i + 1));
    }
    Z bytes, pattern;
    for (int i = 0; i < 16; i++) {
        bytes.set<uint8_t>(i, uint8_t(i % 2));
        pattern.set<uint8_t>(i, 1);
    }
    // Each byte counts its matches among all 16 bytes of the pattern segment, not just up to its
    // own position: a 0 finds none and a 1 finds 16.
    sve2_histseg(out.bytes, bytes.bytes, pattern.bytes, desc(16));
    EXPECT_EQ(out.get<uint8_t>(0), 0);
    EXPECT_EQ(out.get<uint8_t>(1), 16);
}

}  // namespace
}  // namespace zova
