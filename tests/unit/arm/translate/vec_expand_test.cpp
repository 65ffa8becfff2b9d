// The ARM vector expanders, compiled and run on a bare CPU state, at the edges of their immediates and sizes.

#include "arm/translate/vec_expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "arm/translate/a64/translate_a64.h"
#include "jit/tcg/lanes.h"
#include "jit/tcg/x86_64/host_features.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

// Each test compiles a few emitted operations to host code, runs that code on one CPU state and
// compares register 0, the destination, with lanes worked out in plain C++. Registers 1 and 2 are
// the sources. The registers start with random bits from a fixed seed, so a failure repeats, and
// the state carries over from one run to the next within a test. A test whose expected value needs
// the old destination therefore copies the state before it runs. The first tests use values chosen
// by hand; the later sweep checks a table of expanders against a model function for each.
class VecExpand : public ::testing::Test {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();

    VecExpand() {
        std::mt19937_64 random(99);
        for (auto& reg : env->vfp.zregs) {
            // 32 doublewords are 256 bytes, the longest operation that the tests run.
            for (int i = 0; i < 32; i++) {
                lane_set<uint64_t>(&reg, i, random());
            }
        }
    }

    template <class Emit>
    void run(Emit emit) {
        // A fatal assertion returns from this helper alone. The calling test goes on after it and
        // compares lanes that the operation did not write, so the first failure reported is the
        // one to read.
        const uint8_t* code = a64_test::compile_ops(emit);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }

    template <class T>
    T lane(int reg, int i) const {
        return lane_get<T>(&env->vfp.zregs[reg], i);
    }
};

using Shift = GVecGen2iFn;

TEST_F(VecExpand, ShiftsAtTheEdgesOfTheirCounts) {
    struct Case {
        Shift* expand;
        int64_t shift;
        /// The expected byte from the old destination byte and the source byte.
        uint8_t (*expected)(uint8_t d, uint8_t a);
    };
    // A shift by 8 is the whole width of these byte lanes, where nothing of the source is left but
    // its sign or its rounding bit: urshr of 0x80 by 8 gives 1, while ssra by 8 adds -1 for a
    // negative byte. The inserts keep the bits that the shift leaves open: sri by 3 with d = 0x40
    // and a = 0xff gives 0x40 | 0x1f = 0x5f.
    const Case cases[] = {
        {gen_gvec_sli, 0, [](uint8_t, uint8_t a) { return a; }},
        {gen_gvec_sri, 8, [](uint8_t d, uint8_t) { return d; }},
        {gen_gvec_usra, 8, [](uint8_t d, uint8_t) { return d; }},
        {gen_gvec_srsra, 8, [](uint8_t d, uint8_t) { return d; }},
        {gen_gvec_srshr, 8, [](uint8_t, uint8_t) { return uint8_t{0}; }},
        {gen_gvec_urshr, 8, [](uint8_t, uint8_t a) { return uint8_t(a >> 7); }},
        {gen_gvec_ursra, 8, [](uint8_t d, uint8_t a) { return uint8_t(d + (a >> 7)); }},
        {gen_gvec_ssra, 8, [](uint8_t d, uint8_t a) { return uint8_t(d + (int8_t(a) < 0 ? -1 : 0)); }},
        {gen_gvec_sri, 3, [](uint8_t d, uint8_t a) { return uint8_t((d & 0xe0) | (a >> 3)); }},
        {gen_gvec_sli, 5, [](uint8_t d, uint8_t a) { return uint8_t((d & 0x1f) | (a << 5)); }},
    };
    for (const Case& c : cases) {
        // The cases run one after another on the same destination, so each needs its own copy of
        // the old value.
        const ARMCPUState before = *env;
        run([&] { c.expand(MO_8, vec_full_reg_offset(0), vec_full_reg_offset(1), c.shift, 8, 16); });
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint8_t>(0, i), c.expected(lane_get<uint8_t>(&before.vfp.zregs[0], i),
                                                      lane_get<uint8_t>(&before.vfp.zregs[1], i)))
                << "shift " << c.shift << " lane " << i;
        }
        // Bytes 8 to 15 must read as zero even after a case that leaves its destination lanes as
        // they were, such as sri by 8.
        ASSERT_EQ(lane<uint64_t>(0, 1), 0u) << "the operation is 8 bytes of 16";
    }
}

TEST_F(VecExpand, ShiftByRegisterTakesTheLowByteOfEachLane) {
    for (int i = 0; i < 8; i++) {
        // The high byte 0x3f must have no effect on the count. The low bytes run from -128 in lane
        // 0 up to -9 in lane 7 in steps of 17, so lane 7 alone shifts by less than the width.
        lane_set<uint16_t>(&env->vfp.zregs[2], i, uint16_t(0x3f00 | uint8_t(0x80 + 17 * i)));
        lane_set<uint16_t>(&env->vfp.zregs[1], i, uint16_t(0x8000 + 1000 * i));
    }
    run([&] { gen_gvec_sshl(MO_16, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 16, 16); });
    for (int i = 0; i < 8; i++) {
        const int count = int8_t(0x80 + 17 * i);
        const int16_t value = int16_t(0x8000 + 1000 * i);
        // A count of -16 or below leaves just copies of the sign, and testing for it first keeps
        // the C++ shift in range. In lane 7, -25768 shifted right by 9 gives -51, as the shift
        // rounds down; the other lanes hold negative values too and give -1.
        const int16_t expected = count <= -16 ? (value < 0 ? -1 : 0) : int16_t(value >> -count);
        ASSERT_EQ(lane<int16_t>(0, i), expected) << count;
    }
}

TEST_F(VecExpand, SaturationOnlySetsTheFlag) {
    env->vfp.qc[0] = 0;
    for (int i = 0; i < 16; i++) {
        lane_set<uint8_t>(&env->vfp.zregs[1], i, 100);
        // 100 + 27 is exactly 127, the largest signed byte, so this sum reaches the limit without
        // saturating.
        lane_set<uint8_t>(&env->vfp.zregs[2], i, 27);
    }
    run([&] {
        gen_gvec_sqadd_qc(MO_8, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 16, 16);
    });
    EXPECT_EQ(lane<uint8_t>(0, 5), 127);
    EXPECT_EQ(env->vfp.qc[0], 0u);
    // 100 + 28 is 128 and is clamped to 127. The lane then looks the same as one that did not
    // saturate, and the flag alone tells them apart.
    lane_set<uint8_t>(&env->vfp.zregs[2], 9, 28);
    run([&] {
        gen_gvec_sqadd_qc(MO_8, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 16, 16);
    });
    EXPECT_EQ(lane<uint8_t>(0, 9), 127);
    EXPECT_NE(env->vfp.qc[0] | env->vfp.qc[1] | env->vfp.qc[2] | env->vfp.qc[3], 0u);
}

TEST_F(VecExpand, SveSizedOperationsCoverTheWholeRegister) {
    run([&] {
        gen_gvec_uabd(MO_32, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 256, 256);
    });
    // 256 bytes hold 64 words. Subtracting the smaller from the larger keeps the unsigned
    // difference from wrapping.
    for (int i = 0; i < 64; i++) {
        const uint32_t a = lane<uint32_t>(1, i), b = lane<uint32_t>(2, i);
        ASSERT_EQ(lane<uint32_t>(0, i), a > b ? a - b : b - a) << i;
    }
}

// Every expander against a model of its lanes, for every element size, through the host vector forms, the integer
// forms (without host vectors) and, on a length that only a helper covers, the helpers.

/// The lane as a signed value of `bits`.
int64_t sext(uint64_t value, int bits) {
    // The left shift puts the lane's sign bit at the top and drops whatever lies above the lane;
    // the arithmetic right shift then copies the sign down. With 8 bits, 0x80 becomes -128.
    return bits == 64 ? int64_t(value) : int64_t(value << (64 - bits)) >> (64 - bits);
}

// The full width is a case of its own because shifting a 64-bit value by 64 is undefined. A width
// of 0 gives an empty mask, which the sli model needs for a shift by 0.
uint64_t lane_mask(int bits) { return bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

/// A right shift of the lane by 0 to the width, with the rounding bit added where asked.
uint64_t shift_right(uint64_t a, int shift, int bits, bool is_signed, bool round) {
    // In 128 bits a shift by 64 is still defined, and a signed value has sign bits enough to fill
    // the result.
    const __int128 value = is_signed ? __int128(sext(a, bits)) : __int128(a);
    const __int128 shifted = value >> shift;
    // The rounding bit is the last one shifted out, which equals adding half before the shift. For
    // 0x80 in 8 bits shifted by 8, the unsigned result is 0 + 1 = 1 and the signed one is -1 + 1 =
    // 0. Without the test for a shift above 0, the count here would be -1.
    const __int128 rounding = round && shift > 0 ? (value >> (shift - 1)) & 1 : 0;
    return uint64_t(shifted + rounding) & lane_mask(bits);
}

/// The shift by the signed low byte of b.
uint64_t shift_by_register(uint64_t a, uint64_t b, int bits, bool is_signed) {
    const int count = int8_t(b);
    // All bits are gone at this point, and for 64-bit lanes the C++ shift below would be
    // undefined.
    if (count >= bits) {
        return 0;
    }
    if (count >= 0) {
        return (a << count) & lane_mask(bits);
    }
    // Counts reach down to -128, so they are clamped to the width, which already yields zero or
    // all sign bits.
    return shift_right(a, std::min(-count, bits), bits, is_signed, false);
}

// An entry sets one of the three expander pointers, and the sweep calls the one that is not null.
// The model is a plain function pointer, so its lambda can capture nothing and takes everything as
// arguments; it writes the saturation flag just where the operation can saturate.
struct Model {
    const char* name;
    GVecGen2Fn* two = nullptr;
    GVecGen2iFn* shift = nullptr;
    GVecGen3Fn* three = nullptr;
    /// The lane from the old destination, the sources and the shift, and whether it saturated.
    uint64_t (*lane)(uint64_t d, uint64_t a, uint64_t b, int shift, int bits, bool& saturated);
    // Bit n stands for lanes of 8 << n bits, here and in the next field: 0x6 means 16 and 32 bits,
    // 0xf means 8 to 64.
    unsigned sizes = 0xf;  ///< The element sizes that it has.
    unsigned helpers = 0;  ///< The element sizes that a helper serves at any length.
    bool narrow = false;   ///< Sixteen bytes at most.
};

// The caller passes the exact result in 128 bits, so that even a sum of two 64-bit lanes has not
// wrapped before it is compared with the limits. The flag is overwritten, not accumulated. For
// signed bytes, 128 becomes 127 with the flag set, and 127 stays with it clear.
uint64_t saturate(__int128 value, int bits, bool is_signed, bool& saturated) {
    const __int128 low = is_signed ? -(__int128(1) << (bits - 1)) : 0;
    const __int128 high = is_signed ? (__int128(1) << (bits - 1)) - 1 : (__int128(1) << bits) - 1;
    saturated = value < low || value > high;
    return uint64_t(std::clamp(value, low, high)) & lane_mask(bits);
}

// The unsigned case takes the value as it is, so the caller must have masked it to the lane
// already.
__int128 wide(uint64_t value, int bits, bool is_signed) {
    return is_signed ? __int128(sext(value, bits)) : __int128(value);
}

// The signed difference can need the whole lane as an unsigned number: for bytes, -128 and 127
// differ by 255, which is returned as 0xff.
uint64_t abs_diff(uint64_t a, uint64_t b, int bits, bool is_signed) {
    const __int128 x = wide(a, bits, is_signed), y = wide(b, bits, is_signed);
    return uint64_t(x > y ? x - y : y - x) & lane_mask(bits);
}

uint64_t all_ones_if(bool condition, int bits) { return condition ? lane_mask(bits) : 0; }

// clang-format off
const Model MODELS[] = {
    {"ceq0", gen_gvec_ceq0, nullptr, nullptr, [](uint64_t, uint64_t a, uint64_t, int, int bits, bool&) { return all_ones_if(a == 0, bits); }, 0xf, 0x3},
    {"cle0", gen_gvec_cle0, nullptr, nullptr, [](uint64_t, uint64_t a, uint64_t, int, int bits, bool&) { return all_ones_if(sext(a, bits) <= 0, bits); }, 0xf, 0x3},
    {"cge0", gen_gvec_cge0, nullptr, nullptr, [](uint64_t, uint64_t a, uint64_t, int, int bits, bool&) { return all_ones_if(sext(a, bits) >= 0, bits); }, 0xf, 0x3},
    {"clt0", gen_gvec_clt0, nullptr, nullptr, [](uint64_t, uint64_t a, uint64_t, int, int bits, bool&) { return all_ones_if(sext(a, bits) < 0, bits); }, 0xf, 0x3},
    {"cgt0", gen_gvec_cgt0, nullptr, nullptr, [](uint64_t, uint64_t a, uint64_t, int, int bits, bool&) { return all_ones_if(sext(a, bits) > 0, bits); }, 0xf, 0x3},
    {"ssra", nullptr, gen_gvec_ssra, nullptr, [](uint64_t d, uint64_t a, uint64_t, int sh, int bits, bool&) { return (d + shift_right(a, sh, bits, true, false)) & lane_mask(bits); }, 0xf, 0xf},
    {"usra", nullptr, gen_gvec_usra, nullptr, [](uint64_t d, uint64_t a, uint64_t, int sh, int bits, bool&) { return (d + shift_right(a, sh, bits, false, false)) & lane_mask(bits); }, 0xf, 0xf},
    {"srshr", nullptr, gen_gvec_srshr, nullptr, [](uint64_t, uint64_t a, uint64_t, int sh, int bits, bool&) { return shift_right(a, sh, bits, true, true); }, 0xf, 0xf},
    {"urshr", nullptr, gen_gvec_urshr, nullptr, [](uint64_t, uint64_t a, uint64_t, int sh, int bits, bool&) { return shift_right(a, sh, bits, false, true); }, 0xf, 0xf},
    {"srsra", nullptr, gen_gvec_srsra, nullptr, [](uint64_t d, uint64_t a, uint64_t, int sh, int bits, bool&) { return (d + shift_right(a, sh, bits, true, true)) & lane_mask(bits); }, 0xf, 0xf},
    {"ursra", nullptr, gen_gvec_ursra, nullptr, [](uint64_t d, uint64_t a, uint64_t, int sh, int bits, bool&) { return (d + shift_right(a, sh, bits, false, true)) & lane_mask(bits); }, 0xf, 0xf},
    {"sri", nullptr, gen_gvec_sri, nullptr, [](uint64_t d, uint64_t a, uint64_t, int sh, int bits, bool&) {
        // These are the top bits that the shifted source does not reach: for bytes and a shift of
        // 3, 0xff & ~0x1f = 0xe0. A shift by the full width keeps the whole destination, and is
        // split off since a 64-bit shift by 64 is undefined.
        const uint64_t kept = sh == bits ? lane_mask(bits) : lane_mask(bits) & ~(lane_mask(bits) >> sh);
        return (d & kept) | shift_right(a, sh, bits, false, false); }, 0xf, 0xf},
    {"sli", nullptr, gen_gvec_sli, nullptr, [](uint64_t d, uint64_t a, uint64_t, int sh, int bits, bool&) {
        // The low bits, as many as the shift, stay from the old destination. The final mask
        // removes what the source pushed out of the lane.
        return ((d & lane_mask(sh)) | (a << sh)) & lane_mask(bits); }, 0xf, 0xf},
    {"mla", nullptr, nullptr, gen_gvec_mla, [](uint64_t d, uint64_t a, uint64_t b, int, int bits, bool&) { return (d + a * b) & lane_mask(bits); }},
    {"mls", nullptr, nullptr, gen_gvec_mls, [](uint64_t d, uint64_t a, uint64_t b, int, int bits, bool&) { return (d - a * b) & lane_mask(bits); }},
    {"cmtst", nullptr, nullptr, gen_gvec_cmtst, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool&) { return all_ones_if((a & b) != 0, bits); }},
    {"ushl", nullptr, nullptr, gen_gvec_ushl, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool&) { return shift_by_register(a, b, bits, false); }, 0xf, 0x3},
    {"sshl", nullptr, nullptr, gen_gvec_sshl, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool&) { return shift_by_register(a, b, bits, true); }, 0xf, 0x3},
    {"uqadd", nullptr, nullptr, gen_gvec_uqadd_qc, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool& sat) { return saturate(wide(a, bits, false) + wide(b, bits, false), bits, false, sat); }, 0xf, 0, true},
    {"sqadd", nullptr, nullptr, gen_gvec_sqadd_qc, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool& sat) { return saturate(wide(a, bits, true) + wide(b, bits, true), bits, true, sat); }, 0xf, 0, true},
    {"uqsub", nullptr, nullptr, gen_gvec_uqsub_qc, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool& sat) { return saturate(wide(a, bits, false) - wide(b, bits, false), bits, false, sat); }, 0xf, 0, true},
    {"sqsub", nullptr, nullptr, gen_gvec_sqsub_qc, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool& sat) { return saturate(wide(a, bits, true) - wide(b, bits, true), bits, true, sat); }, 0xf, 0, true},
    {"sabd", nullptr, nullptr, gen_gvec_sabd, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool&) { return abs_diff(a, b, bits, true); }, 0xf, 0xf},
    {"uabd", nullptr, nullptr, gen_gvec_uabd, [](uint64_t, uint64_t a, uint64_t b, int, int bits, bool&) { return abs_diff(a, b, bits, false); }, 0xf, 0xf},
    {"saba", nullptr, nullptr, gen_gvec_saba, [](uint64_t d, uint64_t a, uint64_t b, int, int bits, bool&) { return (d + abs_diff(a, b, bits, true)) & lane_mask(bits); }, 0xf, 0xf},
    {"uaba", nullptr, nullptr, gen_gvec_uaba, [](uint64_t d, uint64_t a, uint64_t b, int, int bits, bool&) { return (d + abs_diff(a, b, bits, false)) & lane_mask(bits); }, 0xf, 0xf},
    {"sqrdmlah", nullptr, nullptr, gen_gvec_sqrdmlah_qc, [](uint64_t d, uint64_t a, uint64_t b, int, int bits, bool& sat) {
        // The destination is scaled up by the lane width and joined with the doubled product and
        // half a unit, so rounding and saturation happen once, on the full sum. For 16 bits with d
        // = 0 and both sources -32768, the sum shifted down is 32768, which saturates to 32767.
        const __int128 sum = (wide(d, bits, true) << bits) + 2 * wide(a, bits, true) * wide(b, bits, true) + (__int128(1) << (bits - 1));
        return saturate(sum >> bits, bits, true, sat); }, 0x6, 0x6},
    {"sqrdmlsh", nullptr, nullptr, gen_gvec_sqrdmlsh_qc, [](uint64_t d, uint64_t a, uint64_t b, int, int bits, bool& sat) {
        // The product is subtracted but the half is still added. The same inputs as above now give
        // -32768, which fits and does not saturate.
        const __int128 sum = (wide(d, bits, true) << bits) - 2 * wide(a, bits, true) * wide(b, bits, true) + (__int128(1) << (bits - 1));
        return saturate(sum >> bits, bits, true, sat); }, 0x6, 0x6},
};
// clang-format on

/// The shifts to try: the edges of the range and one inside it.
std::vector<int> shifts_for(const Model& m, int bits) {
    // A left insert takes 0 up to the width less one, and the right shifts take 1 up to the width
    // itself. Bytes get 0, 1, 5, 7 and 1, 3, 7, 8.
    if (m.shift == gen_gvec_sli) {
        return {0, 1, bits / 2 + 1, bits - 1};
    }
    return {1, bits / 2 - 1, bits - 1, bits};
}

TEST_F(VecExpand, EveryFormGivesTheLanesOfTheModel) {
    const HostFeatures probed = host_features_probe();
    HostFeatures no_avx2 = probed;
    // The AVX-512 flags are cleared together with AVX2 so that no wider form can be chosen in its
    // place.
    no_avx2.avx2 = no_avx2.avx512vl = no_avx2.avx512bw = no_avx2.avx512dq = no_avx2.avx512vbmi2 = false;
    HostFeatures no_vectors = no_avx2;
    no_vectors.avx1 = false;
    const std::pair<const char*, HostFeatures> levels[] = {
        {"probed", probed}, {"no avx2", no_avx2}, {"no host vectors", no_vectors}};
    const HostFeatures saved = host_features;
    std::mt19937_64 random(7);
    for (const auto& [level, features] : levels) {
        // The feature set is a global, so it must be replaced before the operations of this level
        // are compiled.
        host_features = features;
        for (const Model& m : MODELS) {
            for (unsigned vece = MO_8; vece <= MO_64; vece++) {
                if (!(m.sizes >> vece & 1)) {
                    continue;
                }
                const int bits = 8 << vece;
                std::vector<uint32_t> lengths = {8, 16};
                if (m.helpers >> vece & 1 && !m.narrow) {
                    lengths.push_back(256);
                }
                // Expanders without an immediate still need one pass through the loop; their
                // models ignore the 0.
                const std::vector<int> shifts = m.shift ? shifts_for(m, bits) : std::vector<int>{0};
                for (uint32_t oprsz : lengths) {
                    for (int sh : shifts) {
                        // Random lanes, with the values at the edges of the range mixed in.
                        for (int reg = 0; reg < 3; reg++) {
                            for (uint32_t i = 0; i < 256 / 8; i++) {
                                uint64_t value = random();
                                if (random() % 4 == 0) {
                                    // These are 0, 1, -1, the largest and the smallest signed
                                    // value of the lane, where comparisons and saturation change
                                    // their answer. Random 64-bit lanes would hardly ever hit
                                    // them.
                                    const uint64_t edges[] = {0, 1, lane_mask(bits), lane_mask(bits) >> 1,
                                                              uint64_t{1} << (bits - 1)};
                                    // The edge value replaces the lowest lane of the doubleword,
                                    // and the lanes above it stay random.
                                    value = (value & ~lane_mask(bits)) | edges[random() % 5];
                                }
                                lane_set<uint64_t>(&env->vfp.zregs[reg], i, value);
                            }
                        }
                        // Saturation leaves the flag set, so without this a saturating case would
                        // make the following ones fail.
                        env->vfp.qc[0] = env->vfp.qc[1] = env->vfp.qc[2] = env->vfp.qc[3] = 0;
                        const ARMCPUState before = *env;
                        // An operation of 8 bytes gets a register size of 16 and so a tail to
                        // check below. For the longer ones both sizes are equal and the tail loop
                        // does not run.
                        const uint32_t maxsz = std::max<uint32_t>(oprsz, 16);
                        const uint32_t d = vec_full_reg_offset(0), a = vec_full_reg_offset(1),
                                       b = vec_full_reg_offset(2);
                        run([&] {
                            if (m.two) {
                                m.two(vece, d, a, oprsz, maxsz);
                            } else if (m.shift) {
                                m.shift(vece, d, a, sh, oprsz, maxsz);
                            } else {
                                m.three(vece, d, a, b, oprsz, maxsz);
                            }
                        });
                        bool any_saturated = false;
                        for (uint32_t i = 0; i < oprsz * 8 / bits; i++) {
                            // Finds lane i by its bit position: for 16-bit lanes, lane 5 starts at
                            // bit 80, which is bit 16 of doubleword 1. Lane sizes divide 64, so no
                            // lane crosses into the next doubleword.
                            const auto get = [&](const ARMCPUState& state, int reg) {
                                return lane_get<uint64_t>(&state.vfp.zregs[reg], i * bits / 64) >> (i * bits % 64) &
                                       lane_mask(bits);
                            };
                            // Reset for each lane, as most models leave it untouched.
                            bool saturated = false;
                            const uint64_t expected =
                                m.lane(get(before, 0), get(before, 1), get(before, 2), sh, bits, saturated);
                            any_saturated |= saturated;
                            ASSERT_EQ(get(*env, 0), expected) << m.name << " " << level << " esize " << bits
                                                              << " oprsz " << oprsz << " shift " << sh << " lane " << i;
                        }
                        for (uint32_t byte = oprsz; byte < maxsz; byte++) {
                            ASSERT_EQ(lane<uint8_t>(0, int(byte)), 0) << m.name << " tail " << level;
                        }
                        const bool qc = (env->vfp.qc[0] | env->vfp.qc[1] | env->vfp.qc[2] | env->vfp.qc[3]) != 0;
                        // The comparison works both ways: the flag must be set if a lane
                        // saturated, and must stay clear otherwise, also for operations that
                        // cannot saturate.
                        ASSERT_EQ(qc, any_saturated) << m.name << " " << level << " esize " << bits;
                    }
                }
            }
        }
    }
    // Tests that run later in the process compile with this global too.
    host_features = saved;
}

// The word and doubleword rounding shifts that scalar instructions call, by 1 up to the width.
TEST_F(VecExpand, ScalarRoundingShiftsTakeOneToTheWidth) {
    const uint64_t values[] = {0, 1, 3, 0x7fffffff, 0x80000000, 0x8000000000000001, 0xfedcba9876543210, ~uint64_t{0}};
    const uint32_t d = vec_full_reg_offset(0), a = vec_full_reg_offset(1);
    for (const bool is_signed : {false, true}) {
        for (const int bits : {32, 64}) {
            for (const int sh : {1, 2, bits / 2, bits - 1, bits}) {
                for (const uint64_t value : values) {
                    // The 32-bit form stores four bytes, and the check reads eight; clearing the
                    // lane first makes the upper half zero.
                    lane_set<uint64_t>(&env->vfp.zregs[0], 0, 0);
                    lane_set<uint64_t>(&env->vfp.zregs[1], 0, value & lane_mask(bits));
                    run([&] {
                        if (bits == 32) {
                            const TCGv_i32 x = tcg_temp_new_i32(), y = tcg_temp_new_i32();
                            tcg_gen_ld_i32(x, cpu_env, a);
                            (is_signed ? gen_srshr32_i32 : gen_urshr32_i32)(y, x, sh);
                            tcg_gen_st_i32(y, cpu_env, d);
                        } else {
                            const TCGv_i64 x = tcg_temp_new_i64(), y = tcg_temp_new_i64();
                            tcg_gen_ld_i64(x, cpu_env, a);
                            (is_signed ? gen_srshr64_i64 : gen_urshr64_i64)(y, x, sh);
                            tcg_gen_st_i64(y, cpu_env, d);
                        }
                    });
                    // At the full width just the rounding is left to see: 0x80000000 by 32 gives 1
                    // unsigned and 0 signed.
                    ASSERT_EQ(lane<uint64_t>(0, 0), shift_right(value & lane_mask(bits), sh, bits, is_signed, true))
                        << (is_signed ? "srshr" : "urshr") << bits << " of 0x" << std::hex << value << " by "
                        << std::dec << sh;
                }
            }
        }
    }
}

}  // namespace
}  // namespace zova
