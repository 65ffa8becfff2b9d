// The SME helpers: ZA's tile layout, the tile moves and accumulations, the outer products and the clearing of the SVE
// state on a change of streaming mode.

#include "arm/helpers/sme.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

namespace zova {
namespace {

// GoogleTest builds a new fixture for each test, so ZA contents do not carry over from one test to
// the next. Expectations of 0 in elements that a test never wrote rely on ZA starting cleared.
struct SmeTest : ::testing::Test {
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    uint8_t* row(int r) { return reinterpret_cast<uint8_t*>(env->zarray[r].d); }
    // r is a raw ZA row, not a slice number within a tile, and c counts elements of T:
    // element<uint32_t>(5, 2) reads bytes 8 to 11 of ZA row 5.
    template <class T>
    T element(int r, int c) {
        return lane_get<T>(row(r), c);
    }
};

// Serves as a vector or as a predicate. It starts zeroed, so an element that a test does not set
// is 0 and a predicate bit it does not set is inactive.
struct Image {
    alignas(16) uint8_t bytes[256] = {};
    template <class T>
    void set(int i, T value) {
        lane_set<T>(bytes, i, value);
    }
    template <class T>
    T get(int i) const {
        return lane_get<T>(bytes, i);
    }
};

/// Predicate bits j * size for the elements that `active` names.
template <class Active>
Image predicate(int size, int vl, Active active) {
    Image p;
    for (int j = 0; j < vl / size; j++) {
        if (active(j)) {
            // A predicate holds one bit per vector byte, and the bit of an element's lowest byte
            // governs it. Word 5 gives bit 20, so byte 2 is ORed with 0x10.
            p.bytes[j * size / 8] |= uint8_t(1 << (j * size % 8));
        }
    }
    return p;
}
Image all(int size, int vl) {
    return predicate(size, vl, [](int) { return true; });
}

constexpr SimdDesc desc(uint32_t svl, int32_t data = 0) { return simd_desc(svl, svl, data); }

// Comparing bit patterns keeps the checks exact and lets a NaN be compared, since as a float it
// never equals itself.
uint32_t f(float x) { return std::bit_cast<uint32_t>(x); }

TEST_F(SmeTest, ZeroSelectsDoublewordTiles) {
    std::memset(env->zarray, 0xaa, sizeof(env->zarray));
    helper_sme_zero(env.get(), 0x01, 32);
    // Mask bit 0 selects rows 0, 8, 16 and 24. Running on to row 39 shows that row 32, also a
    // multiple of 8, is left alone because it lies beyond the 32-byte vector length.
    for (int r = 0; r < 40; r++) {
        const bool cleared = r < 32 && r % 8 == 0;
        EXPECT_EQ(row(r)[0], cleared ? 0 : 0xaa) << r;
        EXPECT_EQ(row(r)[31], cleared ? 0 : 0xaa) << r;
        EXPECT_EQ(row(r)[32], 0xaa) << r;
    }
    // With all eight tiles named, the clear reaches past the vector length, here as far as byte
    // 255 of row 255.
    helper_sme_zero(env.get(), 0xff, 32);
    EXPECT_EQ(row(255)[255], 0);
}

TEST_F(SmeTest, VerticalSlicesStepByTheirElementSize) {
    Image z;
    for (int j = 0; j < 16; j++) {
        z.set<uint32_t>(j, 0x1000 + j);
    }
    // Tile 1 of words, slice 2: byte 8 of row 1, then every fourth row.
    sme_mova_cz<uint32_t>(row(1) + 8, z.bytes, all(4, 64).bytes, desc(64));
    for (int j = 0; j < 16; j++) {
        EXPECT_EQ(element<uint32_t>(1 + 4 * j, 2), 0x1000u + j) << j;
    }
    EXPECT_EQ(element<uint32_t>(2, 2), 0u);

    Image back;
    std::memset(back.bytes, 0xee, sizeof(back.bytes));
    // Element 3 is inactive and the move merges, so back keeps its 0xee bytes there.
    sme_mova_zc<uint32_t>(back.bytes, row(1) + 8, predicate(4, 64, [](int j) { return j != 3; }).bytes, desc(64));
    EXPECT_EQ(back.get<uint32_t>(2), 0x1002u);
    EXPECT_EQ(back.get<uint32_t>(3), 0xeeeeeeeeu);

    // Quadwords are governed by bits 0, 16, 32 ...
    Image q;
    q.set<uint64_t>(0, 1);
    q.set<uint64_t>(1, 2);
    q.set<uint64_t>(2, 3);
    q.set<uint64_t>(3, 4);
    // Bits 1 to 7 are set but not bit 0, so quadword 0 stays inactive. Bit 16 activates quadword
    // 1, which lands in row 16 because the slices of a quadword tile lie 16 rows apart.
    Image odd_bits;
    odd_bits.bytes[0] = 0xfe;
    odd_bits.bytes[2] = 0x01;
    sme_mova_cz<SmeQuad>(row(0), q.bytes, odd_bits.bytes, desc(32));
    EXPECT_EQ(element<uint64_t>(0, 0), 0u);
    EXPECT_EQ(element<uint64_t>(16, 0), 3u);
    EXPECT_EQ(element<uint64_t>(16, 1), 4u);
}

TEST_F(SmeTest, AddVerticalTouchesOnlyActiveRowsAndColumns) {
    Image z;
    for (int j = 0; j < 4; j++) {
        z.set<uint64_t>(j, 100 + j);
    }
    // The first predicate governs rows, the second columns. The vertical form adds z element 3
    // along the whole of row 3, so active column 2 receives 100 + 3.
    sme_add_tile<uint64_t, true>(row(0), z.bytes, predicate(8, 32, [](int j) { return j == 3; }).bytes,
                                 predicate(8, 32, [](int j) { return j == 2; }).bytes, desc(32));
    // Row 3 of doubleword tile 0 is ZA row 24.
    EXPECT_EQ(element<uint64_t>(24, 2), 103u);
    EXPECT_EQ(element<uint64_t>(24, 3), 0u);
    EXPECT_EQ(element<uint64_t>(16, 2), 0u);
    sme_add_tile<uint32_t, false>(row(1), z.bytes, all(4, 16).bytes, all(4, 16).bytes, desc(16));
    EXPECT_EQ(element<uint32_t>(5, 1), 0u);  // Word 1 of z is the high half of 100.
    EXPECT_EQ(element<uint32_t>(5, 2), 101u);
}

TEST_F(SmeTest, FloatOuterProductsUseAPrivateStatus) {
    Image zn, zm;
    zn.set<uint32_t>(2, f(2.0f));
    zm.set<uint32_t>(5, f(3.0f));
    lane_set<uint32_t>(row(0 + 2 * 4), 5, f(10.0f));
    FloatStatus status{};
    const Image pn = predicate(4, 32, [](int j) { return j == 2; }),
                pm = predicate(4, 32, [](int j) { return j == 5; });
    // Data 1 negates the product, so the element becomes 10 - 2 * 3 = 4.
    sme_fmopa<float32>(row(0), zn.bytes, zm.bytes, pn.bytes, pm.bytes, &status, desc(32, 1));
    EXPECT_EQ(element<uint32_t>(8, 5), f(4.0f));
    EXPECT_EQ(element<uint32_t>(8, 4), 0u);

    zn.set<uint32_t>(2, 0x7f800001);  // A signalling NaN.
    sme_fmopa<float32>(row(0), zn.bytes, zm.bytes, pn.bytes, pm.bytes, &status, desc(32, 0));
    // Merely quietening the operand would give 0x7fc00001; the default NaN drops the payload. The
    // caller's flags stay 0 even though a signalling NaN is an invalid operation.
    EXPECT_EQ(element<uint32_t>(8, 5), 0x7fc00000u);
    EXPECT_EQ(status.exception_flags, 0);
}

TEST_F(SmeTest, WideningHalfOuterProduct) {
    ARMFloatState& fp = env->vfp;
    Image zn, zm;
    zn.set<uint32_t>(0, 0x00003c00);  // (1.0, 0)
    zm.set<uint32_t>(0, 0x7c003c00);  // (1.0, +infinity)
    // Only the low positions: the high halves are +0 on both sides, so the result is finite.
    Image low;
    // Bit 0 governs the low half of word 0 and bit 2 its high half, so each position of a pair can
    // be switched off alone.
    low.bytes[0] = 0x01;
    sme_fmopa_h(row(0), zn.bytes, zm.bytes, low.bytes, low.bytes, &fp, desc(16));
    EXPECT_EQ(element<uint32_t>(0, 0), f(1.0f));
    // Both positions of the column: 0 * infinity is the default NaN.
    Image both;
    both.bytes[0] = 0x05;
    sme_fmopa_h(row(0), zn.bytes, zm.bytes, low.bytes, both.bytes, &fp, desc(16));
    EXPECT_EQ(element<uint32_t>(0, 0), 0x7fc00000u);
    EXPECT_EQ(fp.fp_status.exception_flags, 0);

    // Half denormals are flushed by FZ16, not by FZ.
    zn.set<uint32_t>(0, 0x00000001);
    zm.set<uint32_t>(0, 0x00007800);  // 2^15
    // The NaN left by the previous step would survive any further accumulation, so the element is
    // reset first.
    lane_set<uint32_t>(row(0), 0, 0);
    fp.fp_status.flush_denormal_inputs = true;
    sme_fmopa_h(row(0), zn.bytes, zm.bytes, low.bytes, low.bytes, &fp, desc(16));
    // The smallest half denormal is 2^-24, and 2^-24 * 2^15 = 2^-9. A flushed input would have
    // given 0.
    EXPECT_EQ(element<uint32_t>(0, 0), f(0x1p-9f));
    fp.fp_status.flush_denormal_inputs = false;
    fp.fp_status_f16.flush_denormal_inputs = true;
    lane_set<uint32_t>(row(0), 0, 0);
    sme_fmopa_h(row(0), zn.bytes, zm.bytes, low.bytes, low.bytes, &fp, desc(16));
    EXPECT_EQ(element<uint32_t>(0, 0), 0u);

    // A row with neither position active is left alone.
    lane_set<uint32_t>(row(0), 0, 0x12345678);
    sme_bfmopa(row(0), zn.bytes, zm.bytes, Image().bytes, both.bytes, desc(16));
    EXPECT_EQ(element<uint32_t>(0, 0), 0x12345678u);
}

TEST_F(SmeTest, IntegerOuterProducts) {
    Image zn, zm;
    for (int k = 0; k < 4; k++) {
        zn.set<int8_t>(k, int8_t(k + 1));
        zm.set<int8_t>(4 + k, -1);
    }
    // Each result sums four byte products. Word 0 of n with word 1 of m gives -(1 + 2 + 3 + 4) =
    // -10 in column 1, while word 0 of m is zero.
    sme_int_mopa<int8_t, int8_t>(row(0), zn.bytes, zm.bytes, all(1, 16).bytes, all(1, 16).bytes, desc(16));
    EXPECT_EQ(lane_get<int32_t>(row(0), 1), -10);
    EXPECT_EQ(lane_get<int32_t>(row(0), 0), 0);

    Image ones;
    std::memset(ones.bytes, 0xff, 16);
    std::memset(row(0), 0, 16);
    sme_int_mopa<uint8_t, uint8_t>(row(0), ones.bytes, ones.bytes, all(1, 16).bytes, all(1, 16).bytes, desc(16));
    EXPECT_EQ(element<uint32_t>(0, 0), 260100u);
    // Data 1 subtracts the same 4 * 255 * 255 = 260100 again, which also leaves row 0 at zero for
    // the doubleword case.
    sme_int_mopa<uint8_t, uint8_t>(row(0), ones.bytes, ones.bytes, all(1, 16).bytes, all(1, 16).bytes, desc(16, 1));
    EXPECT_EQ(element<uint32_t>(0, 0), 0u);
    // 4 * 65535 * 65535 does not fit in 32 bits, so this checks that the sum is formed in 64.
    sme_int_mopa<uint16_t, uint16_t>(row(0), ones.bytes, ones.bytes, all(2, 16).bytes, all(2, 16).bytes, desc(16));
    EXPECT_EQ(element<uint64_t>(0, 0), 17179344900u);
    // SUMOPA: signed n, unsigned m.
    std::memset(row(0), 0, 16);
    // The same 0xff bytes are -1 in n and 255 in m, so swapping the two signednesses would not
    // show here in the product, only treating both alike would.
    sme_int_mopa<int8_t, uint8_t>(row(0), ones.bytes, ones.bytes, all(1, 16).bytes, all(1, 16).bytes, desc(16));
    EXPECT_EQ(lane_get<int32_t>(row(0), 0), -4 * 255);
    // An all-false row predicate changes nothing.
    sme_int_mopa<int8_t, uint8_t>(row(0), ones.bytes, ones.bytes, Image().bytes, all(1, 16).bytes, desc(16));
    EXPECT_EQ(lane_get<int32_t>(row(0), 0), -4 * 255);
}

}  // namespace
}  // namespace zova
