// The SVE floating-point helpers, against the host's arithmetic and the architecture's edge cases.

#include "arm/helpers/sve_fp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zova {
namespace {

/// A Z register image, filled with a pattern so that unwritten bytes show.
struct Z {
    // The 256 bytes are the longest vector used here, 64 words or 32 doublewords.
    alignas(16) uint8_t bytes[256];
    Z() { std::memset(bytes, 0xee, sizeof(bytes)); }
    // The index counts lanes of T, so one image can be filled at one width and read at another:
    // word lanes 0 and 1 share the bytes of doubleword lane 0.
    template <class T>
    T get(int i) const {
        return lane_get<T>(bytes, i);
    }
    template <class T>
    void set(int i, T value) {
        lane_set<T>(bytes, i, value);
    }
};

/// A predicate image with every element of `size` bytes active below `vl`, or those that `active` says.
struct P {
    alignas(8) uint64_t words[4] = {};
    // Leaves the four words zero, a predicate with no active element.
    P() = default;
    template <class Active>
    P(int size, int vl, Active active) {
        for (int i = 0; i < vl / size; i++) {
            if (active(i)) {
                // A predicate has one bit for each vector byte, and an element is governed by the
                // bit of its first byte. Word element 20 starts at byte 80, so it sets bit 16 of
                // words[1]; the other three bits of that element stay clear.
                words[i * size / 64] |= uint64_t{1} << (i * size % 64);
            }
        }
    }
    static P all(int size, int vl) {
        return P(size, vl, [](int) { return true; });
    }
    // The length is fixed at 16 bytes, so this goes with desc(16). The lanes left out still hold
    // the 0xee pattern, which would otherwise be computed on and could raise flags of its own.
    static P first(int size) {
        return P(size, 16, [](int i) { return i == 0; });
    }
};

// Passes the same length as both sizes of the descriptor. The data field means something different
// to each helper: a rotation, a coefficient index, a padded length or packed option bits.
constexpr SimdDesc desc(uint32_t vl, int32_t data = 0) { return simd_desc(vl, vl, data); }

float32 f(float x) { return std::bit_cast<float32>(x); }
float64 d(double x) { return std::bit_cast<float64>(x); }
float as_float(float32 x) { return std::bit_cast<float>(x); }

TEST(SveFpHelpers, PredicatedArithmeticMatchesTheHostAndKeepsInactiveElements) {
    // 48 is a length that is no power of two, and 256 fills the whole image.
    for (int vl : {16, 48, 256}) {
        Z n, m, dst;
        for (int i = 0; i < vl / 4; i++) {
            n.set<float32>(i, f(1.5f * i + 0.25f));
            // The divisor is zero at i = 3, which is an active lane: 4.75 / 0 must give the same
            // infinity as on the host.
            m.set<float32>(i, f(3.0f - i));
        }
        const P g(4, vl, [](int i) { return i % 3 != 1; });
        FloatStatus status{};
        sve_fp_zpzz<float32, FpDiv>(dst.bytes, n.bytes, m.bytes, g.words, &status, desc(vl));
        for (int i = 0; i < vl / 4; i++) {
            if (i % 3 == 1) {
                EXPECT_EQ(dst.get<uint32_t>(i), 0xeeeeeeeeu) << vl << " " << i;
            } else {
                EXPECT_EQ(dst.get<float32>(i), f((1.5f * i + 0.25f) / (3.0f - i))) << vl << " " << i;
            }
        }
        // At 256 bytes there is no lane left after the vector, and lane 64 would lie outside the
        // array.
        if (vl < 256) {
            EXPECT_EQ(dst.get<uint32_t>(vl / 4), 0xeeeeeeeeu);  // Nothing beyond the vector length.
        }
    }
}

TEST(SveFpHelpers, AnAllFalsePredicateRaisesNothing) {
    Z n, m, dst;
    n.set<float32>(0, 0x7f800001);  // A signalling NaN.
    FloatStatus status{};
    const P none;
    sve_fp_zpzz<float32, FpAdd>(dst.bytes, n.bytes, m.bytes, none.words, &status, desc(16));
    // Adding the signalling NaN would raise invalid, so clear flags show that the inactive lane
    // was not computed at all, rather than computed and then not stored.
    EXPECT_EQ(status.exception_flags, 0);
    EXPECT_EQ(dst.get<uint32_t>(0), 0xeeeeeeeeu);
}

TEST(SveFpHelpers, SpecialCasesOfTheTwoOperandFamily) {
    FloatStatus status{};
    const P g = P::all(8, 16);
    Z n, m, dst;

    n.set<float64>(0, d(1.0));
    m.set<float64>(0, d(3.0));
    n.set<float64>(1, 0xfff8000000000001);  // A quiet NaN with its sign set.
    // The absolute value applies to NaN results too: the payload of lane 1 survives and its sign
    // is cleared, while lane 0 gives |1 - 3| = 2.
    sve_fp_zpzz<float64, FpAbsDiff>(dst.bytes, n.bytes, m.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.get<float64>(0), d(2.0));
    EXPECT_EQ(dst.get<float64>(1), 0x7ff8000000000001u);

    // Scales beyond 32 bits are clamped: 2^40 overflows, -2^40 underflows.
    n.set<float64>(0, d(1.5));
    n.set<float64>(1, d(-1.5));
    // Keeping only the low 32 bits of 2^40 would leave a scale of 0 and return 1.5 unchanged, so
    // the infinity proves the clamp. The negative scale gives -0.0 because the sign of -1.5
    // survives the underflow.
    m.set<int64_t>(0, int64_t{1} << 40);
    m.set<int64_t>(1, -(int64_t{1} << 40));
    sve_fp_zpzz<float64, FpScale>(dst.bytes, n.bytes, m.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.get<float64>(0), float_infinity<float64>);
    EXPECT_EQ(dst.get<float64>(1), d(-0.0));

    // Zero times infinity is two in FMULX, and not invalid.
    status = {};
    // Word lane 0 overlays half of the doubleword set before; the other word lanes are active as
    // well, with whatever the doubleword cases left in them. The sign of the result is the product
    // of the signs, hence -2.0.
    n.set<float32>(0, f(-0.0f));
    m.set<float32>(0, f(INFINITY));
    sve_fp_zpzz<float32, FpMulX>(dst.bytes, n.bytes, m.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<float32>(0), f(-2.0f));
    EXPECT_FALSE(status.exception_flags & float_flag_invalid);

    // The reversed immediate form: s - n.
    n.set<float32>(0, f(5.0f));
    sve_fp_zpzs<float32, FpSub, true>(dst.bytes, n.bytes, P::all(4, 16).words, f(1.0f), &status, desc(16));
    EXPECT_EQ(dst.get<float32>(0), f(-4.0f));
}

TEST(SveFpHelpers, MultiplyAddsNegateBeforeTheOperation) {
    Z n, m, a, dst;
    const P g = P::all(8, 16);
    n.set<float64>(0, 0x7ff8000000000123);  // A quiet NaN of sign 0.
    m.set<float64>(0, d(2.0));
    a.set<float64>(0, d(1.0));
    n.set<float64>(1, d(3.0));
    m.set<float64>(1, d(4.0));
    a.set<float64>(1, d(5.0));
    FloatStatus status{};
    // The first flag negates n and the second negates a, so this is a - n * m. The sign of the NaN
    // shows where the negation happens: it is flipped on the operand, 0x7ff8... to 0xfff8...,
    // before the NaN propagates with its payload.
    sve_fp_muladd<float64, true, false>(dst.bytes, n.bytes, m.bytes, a.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.get<float64>(0), 0xfff8000000000123u);
    EXPECT_EQ(dst.get<float64>(1), d(5.0 - 12.0));

    // With default NaNs the payload 0x123 and the flipped sign are both discarded.
    status.use_default_nan = true;
    sve_fp_muladd<float64, true, false>(dst.bytes, n.bytes, m.bytes, a.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.get<float64>(0), float_default_nan_value<float64>);

    // Both flags give -a - n * m = -17; the next call, with only the second, gives -a + n * m = 7.
    sve_fp_muladd<float64, true, true>(dst.bytes, n.bytes, m.bytes, a.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.get<float64>(1), d(-5.0 - 12.0));
    sve_fp_muladd<float64, false, true>(dst.bytes, n.bytes, m.bytes, a.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.get<float64>(1), d(-5.0 + 12.0));
}

TEST(SveFpHelpers, ComplexAddAndMultiplyAdd) {
    FloatStatus status{};
    Z n, m, dst;
    // Half-precision patterns; setting bit 15 negates them, so 0xc200 below is -3.0 and 0xbc00 is
    // -1.0. 0x4500 is 5.0.
    const float16 one = 0x3c00, two = 0x4000, three = 0x4200, four = 0x4400;
    n.set<float16>(0, one);
    n.set<float16>(1, two);
    m.set<float16>(0, three);
    m.set<float16>(1, four);
    // Even lanes are real parts and odd lanes imaginary ones. Data 0 adds m turned by 90 degrees,
    // (re - m.im, im + m.re); data 1 turns it the other way, (re + m.im, im - m.re).
    sve_fcadd<float16>(dst.bytes, n.bytes, m.bytes, P::all(2, 16).words, &status, desc(16, 0));
    EXPECT_EQ(dst.get<float16>(0), 0xc200);  // 1 - 4
    EXPECT_EQ(dst.get<float16>(1), 0x4500);  // 2 + 3

    // Only the imaginary element active: the real one keeps its value. The destination may be m.
    P imaginary;
    // Halfword lane 1 begins at byte 2, so bit 2 governs it.
    imaginary.words[0] = 0b100;
    Z same = m;
    // The imaginary result still reads m's real element, though that lane is inactive: the
    // predicate governs what is written, not which inputs of the pair are used.
    sve_fcadd<float16>(same.bytes, n.bytes, same.bytes, imaginary.words, &status, desc(16, 1));
    EXPECT_EQ(same.get<float16>(0), three);
    EXPECT_EQ(same.get<float16>(1), 0xbc00);  // 2 - 3

    Z ns, ms, as, ds;
    ns.set<float32>(0, f(1));
    ns.set<float32>(1, f(2));
    ms.set<float32>(0, f(3));
    ms.set<float32>(1, f(4));
    as.set<float32>(0, 0);
    as.set<float32>(1, 0);
    // One rotation does half of a complex product. With n = 1 + 2i and m = 3 + 4i, rotation 0 uses
    // n.re for (1*3, 1*4) and rotation 1 uses n.im for (-2*4, 2*3). Together they give -5 + 10i,
    // the full product. Rotations 2 and 3 are the negations of 0 and 1.
    const float expected[4][2] = {{3, 4}, {-8, 6}, {-3, -4}, {8, -6}};
    for (int r = 0; r < 4; r++) {
        sve_fcmla_zpzzz<float32>(ds.bytes, ns.bytes, ms.bytes, as.bytes, P::all(4, 16).words, &status, desc(16, r));
        EXPECT_EQ(ds.get<float32>(0), f(expected[r][0])) << r;
        EXPECT_EQ(ds.get<float32>(1), f(expected[r][1])) << r;
    }
}

TEST(SveFpHelpers, TrigonometricMultiplyAddTakesTheCosineHalfForNegativeM) {
    Z n, m, dst;
    n.set<float32>(0, f(2.0f));
    m.set<float32>(0, f(-0.5f));
    n.set<float32>(1, f(2.0f));
    m.set<float32>(1, f(0.5f));
    FloatStatus status{};
    // The operation is n * |m| plus a coefficient chosen by the index 3 and the sign of m. Both
    // lanes have 2.0 * 0.5 = 1.0 as the product, so their results differ only through the
    // coefficient.
    sve_ftmad<float32>(dst.bytes, n.bytes, m.bytes, &status, desc(16, 3));
    EXPECT_EQ(dst.get<float32>(0), f(1.0f + as_float(0xbab60705)));
    EXPECT_EQ(dst.get<float32>(1), f(1.0f + as_float(0xb95008b9)));
}

TEST(SveFpHelpers, ConversionsToIntegers) {
    // NaN converts to 0 and values out of range saturate, both with invalid and without inexact.
    // -1.5 truncates toward zero to -1 and is merely inexact, and -2^31 is exactly the lowest
    // int32_t, so it raises nothing.
    struct Case {
        float value;
        uint32_t result;
        uint16_t flags;
    } cases[] = {
        {NAN, 0, float_flag_invalid},
        {3.9e9f, 0x7fffffff, float_flag_invalid},
        {-1.5f, 0xffffffff, float_flag_inexact},
        {-2147483648.0f, 0x80000000, 0},
    };
    for (const Case& c : cases) {
        Z n, dst;
        n.set<float32>(0, f(c.value));
        FloatStatus status{};
        // Only lane 0 may be active here: the 0xee pattern of the others is a huge negative float,
        // which would raise invalid in the cases that expect none.
        sve_fp_zpz<uint32_t, SveToInt<float32, int32_t>>(dst.bytes, n.bytes, P::first(4).words, &status, desc(16));
        EXPECT_EQ(dst.get<uint32_t>(0), c.result) << c.value;
        EXPECT_EQ(status.exception_flags & (float_flag_invalid | float_flag_inexact), c.flags) << c.value;
    }

    Z n, dst;
    n.set<float64>(0, d(-1.0));
    n.set<float64>(1, d(4294967295.0));
    FloatStatus status{};
    // A 32-bit result fills its 64-bit container according to its signedness: int32_t -1 is
    // sign-extended to all ones, while uint32_t 0xffffffff in lane 1 is zero-extended.
    sve_fp_zpz<uint64_t, SveToInt<float64, int32_t>>(dst.bytes, n.bytes, P::all(8, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<uint64_t>(0), 0xffffffffffffffffu);
    sve_fp_zpz<uint64_t, SveToInt<float64, uint32_t>>(dst.bytes, n.bytes, P::all(8, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<uint64_t>(1), 0x00000000ffffffffu);

    // Half to unsigned: -0.5 truncates to 0, -1.0 is out of range.
    Z h, hd;
    h.set<float16>(0, 0xb800);
    h.set<float16>(1, 0xbc00);
    status = {};
    // Lane 1 is kept inactive in this first call, because its -1.0 would raise invalid and hide
    // that -0.5 does not.
    sve_fp_zpz<uint16_t, SveToInt<float16, uint16_t>>(hd.bytes, h.bytes, P(2, 16, [](int i) { return i == 0; }).words,
                                                      &status, desc(16));
    EXPECT_EQ(hd.get<uint16_t>(0), 0);
    EXPECT_EQ(status.exception_flags & float_flag_invalid, 0);
    sve_fp_zpz<uint16_t, SveToInt<float16, uint16_t>>(hd.bytes, h.bytes, P::all(2, 16).words, &status, desc(16));
    EXPECT_EQ(hd.get<uint16_t>(1), 0);
    EXPECT_TRUE(status.exception_flags & float_flag_invalid);
}

TEST(SveFpHelpers, ConversionsFromIntegers) {
    Z n, dst;
    // The largest finite half is 65504. 65520 lies midway between it and 65536, and
    // round-to-nearest-even takes the tie upwards, out of range.
    n.set<uint32_t>(0, 65520);
    FloatStatus status{};
    sve_fp_zpz<uint32_t, SveFromInt<uint32_t, float16>>(dst.bytes, n.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<uint32_t>(0), 0x7c00u);  // Overflows to infinity, zero-extended.
    // -2^15 is exact in half precision although 32768 does not fit int16_t as a positive number.
    n.set<int16_t>(0, -32768);
    sve_fp_zpz<uint16_t, SveFromInt<int16_t, float16>>(dst.bytes, n.bytes, P::all(2, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<uint16_t>(0), 0xf800);
    n.set<int64_t>(0, -3);
    sve_fp_zpz<uint64_t, SveFromInt<int64_t, float32>>(dst.bytes, n.bytes, P::all(8, 16).words, &status, desc(16));
    // The single-precision result sits in the low 32 bits of the doubleword with zeros above; the
    // sign bit of -3.0 is not extended.
    EXPECT_EQ(dst.get<uint64_t>(0), uint64_t{f(-3.0f)});
}

TEST(SveFpHelpers, PrecisionConversionsNeverFlushHalves) {
    FloatStatus status{};
    // Both flush settings are on, so a conversion that obeyed them for half-precision values would
    // return zero in the next two cases.
    status.flush_denormal_inputs = true;
    status.flush_outputs_to_zero = true;
    Z n, dst;
    // 2^-20 is 16 units of 2^-24, the half denormal step, hence 0x0010. It is a normal number in
    // single precision, as is the 2^-24 produced by the opposite conversion.
    n.set<float32>(0, f(0x1p-20f));  // A half denormal.
    sve_fp_zpz<uint32_t, SveConvert<float32, float16>>(dst.bytes, n.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<uint32_t>(0), 0x0010u);
    n.set<uint32_t>(0, 0x0001);  // The smallest half denormal.
    sve_fp_zpz<uint32_t, SveConvert<float16, float32>>(dst.bytes, n.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<float32>(0), f(0x1p-24f));
    // The status is shared with later operations, so the conversions must leave its flush settings
    // as they found them.
    EXPECT_TRUE(status.flush_denormal_inputs && status.flush_outputs_to_zero);

    // The top forms write and read the upper half of each container only.
    Z top;
    // The low half 0x5678 must survive beside the converted 1.0 (0x3c00), and the inactive lane 1
    // must survive whole.
    top.set<uint32_t>(0, 0x12345678);
    top.set<uint32_t>(1, 0x9abcdef0);
    n.set<float32>(0, f(1.0f));
    n.set<float32>(1, f(2.0f));
    sve_fp_zpz<uint32_t, SveConvertTop<float32, float16>>(
        top.bytes, n.bytes, P(4, 16, [](int i) { return i == 0; }).words, &status, desc(16));
    EXPECT_EQ(top.get<uint32_t>(0), 0x3c005678u);
    EXPECT_EQ(top.get<uint32_t>(1), 0x9abcdef0u);
    // The low half is a NaN pattern, so reading the wrong half could not yield 2.0.
    n.set<uint32_t>(0, 0x4000ffff);
    sve_fp_zpz<uint32_t, SveConvertFromTop<float16, float32>>(dst.bytes, n.bytes, P::all(4, 16).words, &status,
                                                              desc(16));
    EXPECT_EQ(dst.get<float32>(0), f(2.0f));
}

TEST(SveFpHelpers, RoundingRecipExponentAndLogb) {
    FloatStatus status{};
    Z n, dst;
    // A tie goes to the even neighbour, 2.0. The status is not reset between the two calls: the
    // plain rounding must leave inexact clear before the exact form sets it.
    n.set<float32>(0, f(2.5f));
    sve_fp_zpz<uint32_t, SveWhole<FpRound>>(dst.bytes, n.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_EQ(dst.get<float32>(0), f(2.0f));
    EXPECT_EQ(status.exception_flags & float_flag_inexact, 0);
    sve_fp_zpz<uint32_t, SveWhole<FpRoundExact>>(dst.bytes, n.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_TRUE(status.exception_flags & float_flag_inexact);

    // The exponent field is inverted and the fraction dropped: 8.0 has exponent 0x402, whose
    // complement in 11 bits is 0x3fd, and 12.0 has the same exponent. Inverting the zero exponent
    // would give 0x7ff, the encoding of infinities, so zero yields 0x7fe instead.
    const struct {
        float64 value, result;
    } recpx[] = {
        {d(8.0), 0x3fd0000000000000}, {d(12.0), 0x3fd0000000000000}, {0, 0x7fe0000000000000}, {d(-INFINITY), d(-0.0)}};
    for (const auto& c : recpx) {
        n.set<float64>(0, c.value);
        sve_fp_zpz<uint64_t, SveWhole<FpRecipExponent>>(dst.bytes, n.bytes, P::all(8, 16).words, &status, desc(16));
        EXPECT_EQ(dst.get<float64>(0), c.result) << std::hex << c.value;
    }

    // The result is the exponent rounded down, with the sign ignored: 0.75 is 1.5 * 2^-1, giving
    // -1. The pattern 1 is the smallest denormal, 2^-149, so denormals are normalised first. Zero
    // and NaN share INT32_MIN with invalid; infinity gives INT32_MAX without a flag.
    const struct {
        float32 value;
        int32_t result;
        uint16_t flags;
    } logb[] = {{f(1.0f), 0, 0},
                {f(0.75f), -1, 0},
                {f(-8.0f), 3, 0},
                {0, INT32_MIN, float_flag_invalid},
                {f(INFINITY), INT32_MAX, 0},
                {f(NAN), INT32_MIN, float_flag_invalid},
                {1, -149, 0}};
    for (const auto& c : logb) {
        status = {};
        n.set<float32>(0, c.value);
        sve_fp_zpz<uint32_t, SveWhole<FpLogb>>(dst.bytes, n.bytes, P::first(4).words, &status, desc(16));
        EXPECT_EQ(dst.get<int32_t>(0), c.result) << std::hex << c.value;
        EXPECT_EQ(status.exception_flags, c.flags) << std::hex << c.value;
    }
    status = {};
    // Lane 0 still holds the last entry of the table, the denormal 1, so that entry must stay
    // last. Flushed, it counts as zero: INT32_MIN with invalid, plus the flag for the flushed
    // input.
    status.flush_denormal_inputs = true;
    sve_fp_zpz<uint32_t, SveWhole<FpLogb>>(dst.bytes, n.bytes, P::first(4).words, &status, desc(16));
    EXPECT_EQ(dst.get<int32_t>(0), INT32_MIN);
    EXPECT_EQ(status.exception_flags, float_flag_invalid | float_flag_input_denormal);
    n.set<float16>(0, 0x0001);
    // Resetting the status also turns input flushing off again, so the half denormal 2^-24 is seen
    // with its own exponent.
    status = {};
    sve_fp_zpz<uint16_t, SveWhole<FpLogb>>(dst.bytes, n.bytes, P::first(2).words, &status, desc(16));
    EXPECT_EQ(dst.get<int16_t>(0), -24);
}

TEST(SveFpHelpers, ComparesWriteWholePredicateWords) {
    Z n, m;
    // The lanes are an equal pair, an unordered pair, zeros of opposite sign, and a smaller n with
    // the larger magnitude. Their result bits are 0, 4, 8 and 12, so 0x0101 means lanes 0 and 2.
    const float nv[4] = {1.0f, NAN, -0.0f, -3.0f}, mv[4] = {1.0f, 1.0f, 0.0f, 2.0f};
    for (int i = 0; i < 4; i++) {
        n.set<float32>(i, f(nv[i]));
        m.set<float32>(i, f(mv[i]));
    }
    P g;
    g.words[0] = 0xffffffffffffffff;  // Bits beyond the elements' first bytes are ignored.
    // The quiet NaN in lane 1 raises invalid in the ordering compares but not in equality,
    // inequality or unordered. The absolute forms drop the signs first, so |-3| > 2 makes lane 3
    // true.
    const struct {
        void (*helper)(void*, const void*, const void*, const void*, FloatStatus*, SimdDesc);
        uint64_t result;
        bool invalid;
    } cases[] = {
        {sve_fp_cmp<float32, SveFpGe>, 0x0101, true},    {sve_fp_cmp<float32, SveFpEq>, 0x0101, false},
        {sve_fp_cmp<float32, SveFpNe>, 0x1010, false},   {sve_fp_cmp<float32, SveFpUo>, 0x0010, false},
        {sve_fp_cmp<float32, SveFpAbsGt>, 0x1000, true}, {sve_fp_cmp<float32, SveFpAbsGe>, 0x1101, true},
    };
    for (const auto& c : cases) {
        P dst;
        dst.words[1] = 0x5555;
        FloatStatus status{};
        c.helper(dst.words, n.bytes, m.bytes, g.words, &status, desc(16));
        EXPECT_EQ(dst.words[0], c.result);
        EXPECT_EQ(dst.words[1], 0x5555u);  // Words beyond the vector keep their contents.
        EXPECT_EQ((status.exception_flags & float_flag_invalid) != 0, c.invalid);
    }
    P dst;
    FloatStatus status{};
    sve_fp_cmp0<float32, SveFpEq>(dst.words, n.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.words[0], 0x0100u);  // -0.0 equals zero.
    sve_fp_cmp0<float32, SveFpLt>(dst.words, n.bytes, g.words, &status, desc(16));
    EXPECT_EQ(dst.words[0], 0x1000u);
    // The destination still holds 0x1000 from the compare before. With no active element it
    // becomes 0, so inactive bits are cleared, not kept.
    sve_fp_cmp0<float32, SveFpLe>(dst.words, n.bytes, P().words, &status, desc(16));
    EXPECT_EQ(dst.words[0], 0u);
}

TEST(SveFpHelpers, TreeReductionsUseIdentitiesAndAFixedAssociation) {
    Z n;
    FloatStatus status{};
    const P none;
    // Slots without an active element contribute the identity of the operation, so an empty
    // predicate returns that identity. The data argument is the length in bytes to which the
    // vector is padded with such slots.
    EXPECT_EQ((sve_fp_reduce<float16, FpAdd, SveFpIdentity::ZERO>(n.bytes, none.words, &status, desc(16, 16))), 0u);
    EXPECT_EQ(
        (sve_fp_reduce<float16, FpMax, SveFpIdentity::MINUS_INFINITY>(n.bytes, none.words, &status, desc(16, 16))),
        0xfc00u);
    EXPECT_EQ((sve_fp_reduce<float32, FpMin, SveFpIdentity::INFINITY_>(n.bytes, none.words, &status, desc(16, 16))),
              0x7f800000u);
    EXPECT_EQ(
        (sve_fp_reduce<float32, FpMaxNum, SveFpIdentity::DEFAULT_NAN>(n.bytes, none.words, &status, desc(16, 16))),
        0x7fc00000u);
    EXPECT_EQ(status.exception_flags, 0);

    // All -0.0: +0.0 once an identity slot takes part, -0.0 when every slot is active.
    for (int i = 0; i < 64; i++) {
        n.set<float32>(i, f(-0.0f));
    }
    EXPECT_EQ((sve_fp_reduce<float32, FpAdd, SveFpIdentity::ZERO>(n.bytes, P::all(4, 64).words, &status, desc(64, 64))),
              f(-0.0f));
    // The 16 bytes of padding add four slots of +0.0, and -0.0 + +0.0 is +0.0.
    EXPECT_EQ((sve_fp_reduce<float32, FpAdd, SveFpIdentity::ZERO>(n.bytes, P::all(4, 48).words, &status, desc(48, 64))),
              f(0.0f));

    // 48 bytes padded to 16 slots, added as a tree of pairs.
    float values[16] = {};
    for (int i = 0; i < 12; i++) {
        // Neighbouring floats near 1e8 are 8 apart, so the small terms are partly rounded away and
        // the sum depends on the order of the additions.
        values[i] = i % 2 ? 1e8f : 3.25f * float(i) - 7.0f;
        n.set<float32>(i, f(values[i]));
    }
    // Each pass halves the width, 16 to 8 to 4 to 2 to 1. Working in place is sound because slot i
    // is written after slots 2i and 2i + 1 have been read, and neither is written earlier in the
    // pass. Slots 12 to 15 stay 0.0 as padding.
    for (int width = 16; width > 1; width /= 2) {
        for (int i = 0; i < width / 2; i++) {
            values[i] = values[2 * i] + values[2 * i + 1];
        }
    }
    EXPECT_EQ((sve_fp_reduce<float32, FpAdd, SveFpIdentity::ZERO>(n.bytes, P::all(4, 48).words, &status, desc(48, 64))),
              f(values[0]));

    Z q;
    q.set<float32>(0, f(NAN));
    q.set<float32>(1, f(1.0f));
    // Lanes 2 and 3 are inactive and become default NaNs. The number wins over a quiet NaN at both
    // levels: (NaN, 1) gives 1, (NaN, NaN) gives NaN, and the last step gives 1.
    EXPECT_EQ((sve_fp_reduce<float32, FpMaxNum, SveFpIdentity::DEFAULT_NAN>(q.bytes, P::all(4, 8).words, &status,
                                                                            desc(16, 16))),
              f(1.0f));
}

TEST(SveFpHelpers, OrderedAdditionSkipsInactiveElements) {
    Z n;
    // Order shows in the result: 1 + 2^60 rounds to 2^60, and subtracting 2^60 leaves 0. Adding
    // the two lanes first would return 1. The NaN in lane 2 would spoil the sum if the predicate
    // were ignored.
    n.set<float32>(0, f(0x1p60f));
    n.set<float32>(1, f(-0x1p60f));
    n.set<float32>(2, f(NAN));
    FloatStatus status{};
    const P first_two(4, 16, [](int i) { return i < 2; });
    EXPECT_EQ(sve_fadda<float32>(f(1.0f), n.bytes, first_two.words, &status, desc(16)), f(0.0f));
    EXPECT_EQ(sve_fadda<float32>(f(1.0f), n.bytes, P().words, &status, desc(16)), f(1.0f));

    // Only bit 0 of each predicate byte governs doublewords.
    Z dn;
    dn.set<float64>(0, d(2.0));
    dn.set<float64>(1, d(4.0));
    P high_bits;
    // Byte 0 is 0xfe with bit 0 clear, so element 0 is inactive; byte 1 is 0x01, so element 1 is
    // active and the sum is 1 + 4.
    high_bits.words[0] = 0x01fe;
    EXPECT_EQ(sve_fadda<float64>(d(1.0), dn.bytes, high_bits.words, &status, desc(16)), d(5.0));
}

TEST(SveFpHelpers, MatrixMultiplyRoundsEachStep) {
    Z n, m, a, dst;
    // The lanes hold 2x2 matrices by rows, and rows of n meet rows of m: 1*5 + 2*6 = 17, 1*7 + 2*8
    // = 23, 3*5 + 4*6 = 39, 3*7 + 4*8 = 53.
    const float nv[4] = {1, 2, 3, 4}, mv[4] = {5, 6, 7, 8};
    for (int i = 0; i < 4; i++) {
        n.set<float32>(i, f(nv[i]));
        m.set<float32>(i, f(mv[i]));
        a.set<float32>(i, 0);
    }
    FloatStatus status{};
    sve_fmmla<float32>(dst.bytes, n.bytes, m.bytes, a.bytes, &status, desc(16));
    const float expected[4] = {17, 23, 39, 53};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(dst.get<float32>(i), f(expected[i]));
    }
    // The destination may be n.
    sve_fmmla<float32>(n.bytes, n.bytes, m.bytes, a.bytes, &status, desc(16));
    // Lane 3 needs the original 3 and 4 from n's lanes 2 and 3, so the inputs of a segment must be
    // read before its results overwrite them.
    EXPECT_EQ(n.get<float32>(3), f(53));

    // The pair sum overflows although the exact result would not.
    Z big_n, big_m, big_a;
    // Each product is 2^127 and their sum 2^128 is just out of range, so it is infinite before a
    // is added. Exactly, 2^128 - 3.0e38 is about 0.4e38 and would fit.
    big_n.set<float32>(0, f(0x1p64f));
    big_n.set<float32>(1, f(0x1p64f));
    big_m.set<float32>(0, f(0x1p63f));
    big_m.set<float32>(1, f(0x1p63f));
    big_a.set<float32>(0, f(-3.0e38f));
    sve_fmmla<float32>(dst.bytes, big_n.bytes, big_m.bytes, big_a.bytes, &status, desc(16));
    EXPECT_EQ(dst.get<float32>(0), f(INFINITY));
    EXPECT_TRUE(status.exception_flags & float_flag_overflow);

    // Doubles: nothing for 16 bytes; one segment of 48 and the last 16 bytes zeroed.
    Z dd;
    // A 2x2 matrix of doubles takes a 32-byte segment. A 16-byte vector has none and the
    // destination is not touched; 48 bytes have one, and lanes 4 and 5 are the zeroed rest.
    sve_fmmla<float64>(dd.bytes, n.bytes, m.bytes, a.bytes, &status, desc(16));
    EXPECT_EQ(dd.get<uint64_t>(0), 0xeeeeeeeeeeeeeeeeu);
    sve_fmmla<float64>(dd.bytes, n.bytes, m.bytes, a.bytes, &status, desc(48));
    EXPECT_EQ(dd.get<uint64_t>(4), 0u);
    EXPECT_EQ(dd.get<uint64_t>(5), 0u);
    EXPECT_EQ(dd.get<uint64_t>(6), 0xeeeeeeeeeeeeeeeeu);
}

TEST(SveFpHelpers, PairwiseTakesEvenResultsFromNAndOddOnesFromM) {
    Z n, m, dst;
    for (int i = 0; i < 16; i++) {
        n.set<uint8_t>(i, uint8_t(i + 1));
        m.set<uint8_t>(i, uint8_t(10 * (i + 1)));
    }
    // Results 0 and 2 are 1 + 2 and 3 + 4 from n; results 1 and 3 are 10 + 20 and 30 + 40 from m.
    sve2_pairwise<uint8_t, VecAdd>(dst.bytes, n.bytes, m.bytes, P::all(1, 16).words, desc(16));
    EXPECT_EQ(dst.get<uint8_t>(0), 3);
    EXPECT_EQ(dst.get<uint8_t>(1), 30);
    EXPECT_EQ(dst.get<uint8_t>(2), 7);
    EXPECT_EQ(dst.get<uint8_t>(3), 70);

    // The destination may be m; only odd results active.
    Z same = m;
    // The predicate is indexed by result, not by source: lane 0 of m is inactive and keeps its 10,
    // yet it still enters result 1. That sum also needs the old value of the lane it overwrites.
    sve2_pairwise<uint8_t, VecAdd>(same.bytes, n.bytes, same.bytes, P(1, 16, [](int i) { return i % 2; }).words,
                                   desc(16));
    EXPECT_EQ(same.get<uint8_t>(0), 10);
    EXPECT_EQ(same.get<uint8_t>(1), 30);

    Z fn, fd;
    fn.set<float32>(0, f(NAN));
    fn.set<float32>(1, f(1.0f));
    FloatStatus status{};
    // The pair (NaN, 1) separates the two maxima: the number form ignores a quiet NaN, the plain
    // form propagates it.
    sve2_fp_pairwise<float32, FpMaxNum>(fd.bytes, fn.bytes, fn.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_EQ(fd.get<float32>(0), f(1.0f));
    sve2_fp_pairwise<float32, FpMax>(fd.bytes, fn.bytes, fn.bytes, P::all(4, 16).words, &status, desc(16));
    EXPECT_TRUE(float_is_nan(fd.get<float32>(0)));

    // Doubles: predicate bytes 2k and 2k + 1.
    Z dn, dm, ddst;
    dn.set<float64>(0, d(1.0));
    dn.set<float64>(1, d(2.0));
    dm.set<float64>(0, d(3.0));
    dm.set<float64>(1, d(4.0));
    P odd;
    // Bit 8 is the first byte of doubleword 1, so only the result from m, 3 + 4, is written.
    odd.words[0] = 0x0100;
    sve2_fp_pairwise<float64, FpAdd>(ddst.bytes, dn.bytes, dm.bytes, odd.words, &status, desc(16));
    EXPECT_EQ(ddst.get<uint64_t>(0), 0xeeeeeeeeeeeeeeeeu);
    EXPECT_EQ(ddst.get<float64>(1), d(7.0));
}

TEST(SveFpHelpers, WideningMultiplyAddsTakeBottomOrTopHalves) {
    ARMFloatState fp{};
    Z n, m, a, dst;
    n.set<float16>(0, 0x3e00);  // 1.5, bottom of word 0
    n.set<float16>(1, 0x4000);  // 2.0, top
    m.set<float16>(0, 0x4200);  // 3.0
    m.set<float16>(1, 0x4400);  // 4.0
    m.set<float16>(6, 0xbc00);  // -1.0, the half that index 6 names in the first segment
    a.set<float32>(0, f(10.0f));
    // Bit 0 of the data selects subtraction, bit 1 the top halves, and the bits from 2 up hold the
    // index used by the indexed form. Here 10 + 1.5 * 3 = 14.5; the next call gives 10 - 2 * 4 =
    // 2.
    sve2_fmlal<false>(dst.bytes, n.bytes, m.bytes, a.bytes, &fp, desc(16, 0));
    EXPECT_EQ(dst.get<float32>(0), f(14.5f));
    sve2_fmlal<false>(dst.bytes, n.bytes, m.bytes, a.bytes, &fp, desc(16, 1 | 2));  // FMLSLT
    EXPECT_EQ(dst.get<float32>(0), f(2.0f));
    // The indexed form takes half 6 of m as the multiplier in place of the half beside n's: 10 +
    // 1.5 * -1 = 8.5.
    sve2_fmlal<true>(dst.bytes, n.bytes, m.bytes, a.bytes, &fp, desc(16, 6 << 2));
    EXPECT_EQ(dst.get<float32>(0), f(8.5f));

    // FTSMUL: the square, with the sign from bit 0 of m.
    VecContext c{.status = &fp.fp_status};
    // The second operand is a raw integer, not a float value: only its bit 0 matters for the sign,
    // and the sign of the squared operand has no effect.
    EXPECT_EQ(FpTrigSMul{}(c, f(3.0f), float32{1}), f(-9.0f));
    EXPECT_EQ(FpTrigSMul{}(c, f(-3.0f), float32{0}), f(9.0f));
}

}  // namespace
}  // namespace zova
