// The M-profile vector helpers: beats, predication and the element families.

#include "arm/helpers/mve.h"
#include "arm/helpers/mve_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>

namespace zova {
namespace {

/// A CPU with no VPT block and no tail predication, whose Q registers are filled with a marker.
struct MveFixture : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so saturation flags, VPR and ECI state
    // left by one test don't reach the next. Within a test they persist and have to be reset by
    // hand.
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    MveFixture() {
        // Tail predication is off at 4. With a smaller size the element count in regs[14] would
        // limit the lanes, and a count of 0 would switch off every one of them.
        env->v7m.ltpsize = 4;
        for (int q = 0; q < 8; q++) {
            // Bytes that a helper must not touch are recognised later by still reading 0xee.
            std::memset(env->vfp.zregs[q].d, 0xee, MVE_QREG_BYTES);
        }
    }
    void* q(int n) { return env->vfp.zregs[n].d; }
    template <class T>
    T lane(int n, int e) {
        return lane_get<T>(q(n), e);
    }
    template <class T>
    void fill(int n, std::initializer_list<T> values) {
        // Elements are written from 0 upwards and those beyond the list keep what they held, so a
        // short list leaves the marker or the values of an earlier step in the rest of the
        // register.
        int e = 0;
        for (T v : values) {
            lane_set<T>(q(n), e++, v);
        }
    }
    // P0 takes bits 15:0, one bit per byte of a Q register, with MASK01 in bits 19:16 and MASK23
    // in bits 23:20. The arguments are not masked, so p0 must fit in 16 bits and each mask in 4.
    // The other bits of VPR become 0.
    void set_vpr(uint32_t p0, uint32_t mask01, uint32_t mask23) { env->v7m.vpr = p0 | mask01 << 16 | mask23 << 20; }
};

// With a zero low nibble the state is an ECI value in its high nibble, and each beat already done
// clears four mask bits: 0x20 means beats 0 and 1 are done, leaving 0xff00. 0x40 and 0x50 give the
// same mask, as they differ only in whether beat 0 of the following instruction is done too. A
// nonzero low nibble marks an IT block, where no beat is skipped.
TEST_F(MveFixture, BeatMaskFollowsEci) {
    const std::array<std::pair<uint32_t, uint32_t>, 6> cases{{
        {0x00, 0xffff}, {0x10, 0xfff0}, {0x20, 0xff00}, {0x40, 0xf000}, {0x50, 0xf000}, {0x34, 0xffff},  // IT block
    }};
    for (auto [state, mask] : cases) {
        EXPECT_EQ(mve_eci_mask(state) & 0xffff, mask) << std::hex << state;
    }
}

TEST_F(MveFixture, EciA0SkipsBeatZeroAndSteppingClearsIt) {
    fill<uint32_t>(1, {1, 2, 3, 4});
    fill<uint32_t>(2, {10, 20, 30, 40});
    env->condexec_bits = 0x10;
    set_vpr(0, 0x4, 0);  // A VPT block whose MASK01 steps only when beat 1 runs.
    helper_mve_vaddw(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(lane<uint32_t>(0, 0), 0xeeeeeeee);
    EXPECT_EQ(lane<uint32_t>(0, 1), 0xeeeeeeee);  // P0 is zero under MASK01 for beats 0 and 1.
    // MASK23 is 0, so P0 doesn't apply to beats 2 and 3 and 3 + 30 is written although the P0 bits
    // are clear.
    EXPECT_EQ(lane<uint32_t>(0, 2), 33u);
    EXPECT_EQ(env->condexec_bits, 0u);
    // The mask steps by a left shift within its four bits, here from 4 to 8.
    EXPECT_EQ((env->v7m.vpr >> 16) & 0xf, 0x8u);
}

// State 0x50 says that beats 0 to 2 of this instruction and beat 0 of the next are done. Only word
// 3 is left to write, and afterwards the next instruction must start with its beat 0 marked as
// done, which is 0x10.
TEST_F(MveFixture, EciA0A1A2B0WritesTheLastBeatAndLeavesA0) {
    fill<uint32_t>(1, {1, 2, 3, 4});
    fill<uint32_t>(2, {10, 20, 30, 40});
    env->condexec_bits = 0x50;
    helper_mve_vaddw(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(lane<uint32_t>(0, 2), 0xeeeeeeee);
    EXPECT_EQ(lane<uint32_t>(0, 3), 44u);
    EXPECT_EQ(env->condexec_bits, 0x10u);
}

// The low nibble of 0x08 is nonzero, so the field belongs to an IT block. Clearing it as if it
// were ECI would lose the IT state.
TEST_F(MveFixture, InsideAnItBlockEveryBeatRunsAndTheStateStays) {
    env->condexec_bits = 0x08;
    helper_mve_vdup(env.get(), q(0), 7);
    for (int e = 0; e < 4; e++) {
        EXPECT_EQ(lane<uint32_t>(0, e), 7u);
    }
    EXPECT_EQ(env->condexec_bits, 0x08u);
}

TEST_F(MveFixture, VptMasksStepAndInvertP0) {
    struct Case {
        uint32_t mask01, mask23, p0;
        // The whole register is compared, so the masks and P0 are checked together. In the last
        // case MASK23 goes from 2 to 4 and MASK01 from 4 to 8, hence 0x480000.
        uint32_t vpr_after;
    };
    const std::array<Case, 4> cases{{
        {0, 0, 0x1234, 0x1234},                 // no block: P0 ignored, VPR unchanged
        {8, 8, 0x00ff, 0x00ff},                 // last instruction: no inversion, masks become 0
        {0xc, 0xc, 0x00ff, 0x880000 | 0xff00},  // inverted, masks stepped to 8
        {0x4, 0x2, 0x0f0f, 0x480000 | 0x0f0f},  // below 9: stepped but not inverted
    }};
    for (const Case& c : cases) {
        set_vpr(c.p0, c.mask01, c.mask23);
        env->condexec_bits = 0;
        // VMVN is only a carrier here: the test looks at how an instruction advances VPR, not at
        // the vector it writes. For a mask of 0xc the bit shifted out comes with a remainder, so
        // the P0 half it governs is inverted; for 8 nothing remains and the block ends.
        helper_mve_vmvn(env.get(), q(0), q(1));
        EXPECT_EQ(env->v7m.vpr, c.vpr_after) << std::hex << c.mask01 << " " << c.mask23;
    }
}

TEST_F(MveFixture, OutsideAVptBlockP0DoesNotPredicate) {
    set_vpr(0, 0, 0);
    EXPECT_EQ(mve_element_mask(*env), 0xffff);
    // Only the lower half is inside a block. Its mask is the low byte of P0, 0xf0, while the upper
    // eight lanes are forced on, giving 0xfff0.
    set_vpr(0x00f0, 0x8, 0);
    EXPECT_EQ(mve_element_mask(*env), 0xfff0);
}

// The count in regs[14] is in elements of 1 << ltpsize bytes. Three words cover 12 bytes, so the
// mask is 0x0fff, and a count of a full vector or more gives 0xffff.
TEST_F(MveFixture, TailPredicationMasksTheLastVector) {
    env->v7m.ltpsize = 2;
    const std::array<std::pair<uint32_t, uint32_t>, 4> cases{{{3, 0x0fff}, {0, 0}, {4, 0xffff}, {5, 0xffff}}};
    for (auto [lr, mask] : cases) {
        env->regs[14] = lr;
        EXPECT_EQ(mve_element_mask(*env), mask) << lr;
    }
    // With byte elements the count equals the number of mask bits, so 16 is a full vector and 9
    // gives 0x01ff.
    env->v7m.ltpsize = 0;
    env->regs[14] = 16;
    EXPECT_EQ(mve_element_mask(*env), 0xffff);
    env->regs[14] = 9;
    EXPECT_EQ(mve_element_mask(*env), 0x01ff);
}

// P0 of 0x5555 enables the low byte of each halfword. The sum 0x3333 is computed on the full
// element, but only its low byte is stored, leaving 0xee above it. Merging is by byte, not by
// element.
TEST_F(MveFixture, PartialSliceWritesBytes) {
    fill<uint16_t>(1, {0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111});
    fill<uint16_t>(2, {0x2222, 0x2222, 0x2222, 0x2222, 0x2222, 0x2222, 0x2222, 0x2222});
    set_vpr(0x5555, 0x8, 0x8);
    helper_mve_vaddh(env.get(), q(0), q(1), q(2));
    for (int e = 0; e < 8; e++) {
        EXPECT_EQ(lane<uint16_t>(0, e), 0xee33);
    }
}

TEST_F(MveFixture, SaturationInAnInactiveLaneLeavesQc) {
    fill<int32_t>(1, {0x7fffffff, 1, 1, 1});
    fill<int32_t>(2, {1, 1, 1, 1});
    // Both masks are 8, so P0 governs the whole vector, and 0xfff0 switches off word 0, the one
    // element whose sum overflows.
    set_vpr(0xfff0, 0x8, 0x8);
    helper_mve_vqaddsw(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(env->vfp.qc[0], 0u);
    EXPECT_EQ(lane<uint32_t>(0, 0), 0xeeeeeeee);
    EXPECT_EQ(lane<int32_t>(0, 1), 2);
    // Dropping the predication makes word 0 active. The same operands now saturate and set QC.
    set_vpr(0, 0, 0);
    helper_mve_vqaddsw(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(env->vfp.qc[0], 1u);
    EXPECT_EQ(lane<int32_t>(0, 0), 0x7fffffff);
}

TEST_F(MveFixture, ElementResults) {
    using Helper = void (*)(ARMCPUState*, void*, const void*, const void*);
    struct Case {
        const char* name;
        Helper helper;
        uint8_t n, m, result;
    };
    // The values need more than 8 bits on the way to the result. 0xff + 0xff halved is 0xff only
    // if the ninth bit survives, and 0x00 - 0x01 halved is 0xff only if the difference is kept as
    // -1. The signed distance from 0x7f to 0x80 is 127 + 128 = 255, stored as 0xff.
    const std::array<Case, 8> cases{{
        {"vmulhsb", helper_mve_vmulhsb, 0x80, 0x80, 0x40},
        {"vmulhub", helper_mve_vmulhub, 0xff, 0xff, 0xfe},
        {"vhaddub", helper_mve_vhaddub, 0xff, 0xff, 0xff},
        {"vrhaddsb", helper_mve_vrhaddsb, 0x7f, 0x7f, 0x7f},
        {"vhsubub", helper_mve_vhsubub, 0x00, 0x01, 0xff},
        {"vabdsb", helper_mve_vabdsb, 0x7f, 0x80, 0xff},
        {"vqsubub", helper_mve_vqsubub, 0x01, 0x02, 0x00},
        {"vbic", helper_mve_vbic, 0xff, 0x0f, 0xf0},
    }};
    for (const Case& c : cases) {
        std::memset(q(1), c.n, MVE_QREG_BYTES);
        std::memset(q(2), c.m, MVE_QREG_BYTES);
        c.helper(env.get(), q(0), q(1), q(2));
        // The operands are the same in every byte, so reading the last one also shows that the
        // helper ran to the end of the vector.
        EXPECT_EQ(lane<uint8_t>(0, 15), c.result) << c.name;
    }
}

// Rounding adds 0x8000 before the upper half is taken. 0x4000 + 0x8000 stays below 0x10000 and
// gives 0, and 0x7fff squared is 0x3fff0001, which rounds to 0x3fff.
TEST_F(MveFixture, HalfwordRoundingHighMultiply) {
    fill<int16_t>(1, {0x4000, 0x7fff});
    fill<int16_t>(2, {0x0001, 0x7fff});
    helper_mve_vrmulhsh(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(lane<int16_t>(0, 0), 0);
    EXPECT_EQ(lane<int16_t>(0, 1), 0x3fff);
}

// The top form multiplies the odd elements and the bottom form the even ones. Words 1 and 3
// therefore give -3 * 0x7fffffff and 0x40000000 * 4, whose product needs 33 bits, while words 0
// and 2 give 7 and 55.
TEST_F(MveFixture, WideningMultiplies) {
    fill<int32_t>(1, {1, -3, 5, 0x40000000});
    fill<int32_t>(2, {7, 0x7fffffff, 11, 4});
    helper_mve_vmulltsw(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(lane<int64_t>(0, 0), -3 * int64_t{0x7fffffff});
    EXPECT_EQ(lane<int64_t>(0, 1), int64_t{0x100000000});
    helper_mve_vmullbsw(env.get(), q(3), q(1), q(2));
    EXPECT_EQ(lane<int64_t>(3, 0), 7);
    EXPECT_EQ(lane<int64_t>(3, 1), 55);
    // A polynomial product adds without carries: 3 times 3 is 0b11 XOR 0b110 = 5, not 9.
    std::memset(q(4), 3, MVE_QREG_BYTES);
    helper_mve_vmullpbh(env.get(), q(5), q(4), q(4));
    EXPECT_EQ(lane<uint16_t>(5, 0), 5);
}

TEST_F(MveFixture, UnaryEdgeValues) {
    // VCLS counts the bits after the sign bit that equal it. 0xc000 has one, and 0x7fff has none
    // since bit 14 already differs.
    fill<uint16_t>(1, {0xc000, 0x7fff});
    helper_mve_vclsh(env.get(), q(0), q(1));
    EXPECT_EQ(lane<uint16_t>(0, 0), 1);
    EXPECT_EQ(lane<uint16_t>(0, 1), 0);
    // -128 has no positive counterpart in 8 bits. Plain VABS wraps back to 0x80, and the
    // saturating form gives 0x7f and sets QC.
    std::memset(q(1), 0x80, MVE_QREG_BYTES);
    helper_mve_vabsb(env.get(), q(0), q(1));
    EXPECT_EQ(lane<uint8_t>(0, 3), 0x80);
    helper_mve_vqabsb(env.get(), q(0), q(1));
    EXPECT_EQ(lane<uint8_t>(0, 3), 0x7f);
    EXPECT_EQ(env->vfp.qc[0], 1u);
}

// The value is duplicated from a general register, yet the skipped beats still apply: words 0 to 2
// count as done and keep the marker.
TEST_F(MveFixture, VdupUnderEciA0A1A2WritesWordThree) {
    env->condexec_bits = 0x40;
    helper_mve_vdup(env.get(), q(0), 0x12345678);
    EXPECT_EQ(lane<uint32_t>(0, 2), 0xeeeeeeee);
    EXPECT_EQ(lane<uint32_t>(0, 3), 0x12345678u);
}

TEST_F(MveFixture, HalfConversionsMergeUnderTheSliceAndKeepFlagsOfInactiveLanes) {
    // 1e-10 underflows to zero in half precision, which raises flags in the status it is converted with.
    fill<uint32_t>(1, {0x2edbe6ff, 0x3f800000, 0x3f800000, 0x3f800000});
    set_vpr(0x0004, 0x8, 0x8);  // only byte 2 of word 0
    helper_mve_vcvtt_sh(env.get(), q(0), q(1));
    // A byte of the result was written, but the lowest lane of the element is off, so the flags of
    // its conversion are dropped. Storing bytes and keeping flags are decided separately.
    EXPECT_EQ(env->vfp.std_fp_status.exception_flags, 0);
    EXPECT_EQ(lane<uint32_t>(0, 0), 0xee00eeeeu);  // the low byte of the top half
    EXPECT_EQ(lane<uint32_t>(0, 1), 0xeeeeeeeeu);
    set_vpr(0, 0, 0);
    helper_mve_vcvtb_sh(env.get(), q(0), q(1));
    EXPECT_EQ(lane<uint16_t>(0, 2), 0x3c00);  // 1.0 in the bottom half of word 1
    // Without predication word 0 is fully active, and the same underflow now reaches the status.
    EXPECT_NE(env->vfp.std_fp_status.exception_flags, 0);
    // The top form reads the odd halfwords, so 1.0 sits in element 1 to be converted into word 0.
    fill<uint16_t>(2, {0, 0x3c00, 0, 0, 0, 0, 0, 0});
    std::memset(q(3), 0xee, MVE_QREG_BYTES);
    set_vpr(0x0004, 0x8, 0x8);
    helper_mve_vcvtt_hs(env.get(), q(3), q(2));
    EXPECT_EQ(lane<uint32_t>(3, 0), 0xee80eeeeu);  // byte 2 of 1.0f
}

// From 0x00ff a full inversion gives 0xff00. With beats 0 and 1 already done only the upper byte
// is inverted, giving 0xffff. VPR is set again in between because the first call changed its P0.
TEST_F(MveFixture, VpnotInvertsTheLanesOfTheBeatsThatRun) {
    set_vpr(0x00ff, 0, 0);
    helper_mve_vpnot(env.get());
    EXPECT_EQ(env->v7m.vpr & 0xffff, 0xff00u);
    env->condexec_bits = 0x20;  // beats 0 and 1 done: their P0 bits stay
    set_vpr(0x00ff, 0, 0);
    helper_mve_vpnot(env.get());
    EXPECT_EQ(env->v7m.vpr & 0xffff, 0xffffu);
}

// The count is a signed byte, so 0xf8 is a right shift by 8, the full element width. Signed 0x80
// then leaves only its sign, 0xff, and unsigned 0x80 leaves 0. With rounding, half a unit is added
// first: (0x80 + 0x80) >> 8 = 1, while (0x7f + 0x80) >> 8 = 0. The element type given to run
// chooses between signed and unsigned.
TEST_F(MveFixture, ShiftsByVectorAndImmediate) {
    using Helper = void (*)(ARMCPUState*, void*, const void*, const void*);
    struct Case {
        const char* name;
        Helper helper;
        uint8_t value, count, result;
        // Saturation means that the value was clipped, not that it lies at a limit: -64 doubled is
        // exactly -128 and leaves QC clear, and 0 stays 0 whatever the count.
        bool saturates;
    };
    const std::array<Case, 9> cases{{
        {"vshl.s8 -8", MveBinaryKernel<VecShiftByRegister<false, false>>::run<int8_t>, 0x80, 0xf8, 0xff, false},
        {"vshl.u8 -8", MveBinaryKernel<VecShiftByRegister<false, false>>::run<uint8_t>, 0x80, 0xf8, 0x00, false},
        {"vrshl.u8 -8", MveBinaryKernel<VecShiftByRegister<true, false>>::run<uint8_t>, 0x80, 0xf8, 0x01, false},
        {"vrshl.s8 -8", MveBinaryKernel<VecShiftByRegister<true, false>>::run<int8_t>, 0x7f, 0xf8, 0x00, false},
        {"vqshl.s8 1", MveBinaryKernel<VecShiftByRegister<false, true>>::run<int8_t>, 0x40, 0x01, 0x7f, true},
        {"vqshl.s8 1 of -64", MveBinaryKernel<VecShiftByRegister<false, true>>::run<int8_t>, 0xc0, 0x01, 0x80, false},
        {"vqshl.u8 8", MveBinaryKernel<VecShiftByRegister<false, true>>::run<uint8_t>, 0x01, 0x08, 0xff, true},
        {"vqshl.u8 100 of 0", MveBinaryKernel<VecShiftByRegister<false, true>>::run<uint8_t>, 0x00, 100, 0x00, false},
        {"vrshl.s8 -1 of -3", MveBinaryKernel<VecShiftByRegister<true, false>>::run<int8_t>, 0xfd, 0xff, 0xff, false},
    }};
    for (const Case& c : cases) {
        // QC is sticky, so without this reset a case that saturates would spoil the check of the
        // next one.
        env->vfp.qc[0] = 0;
        std::memset(q(1), c.value, MVE_QREG_BYTES);
        std::memset(q(2), c.count, MVE_QREG_BYTES);
        c.helper(env.get(), q(0), q(1), q(2));
        EXPECT_EQ(lane<uint8_t>(0, 9), c.result) << c.name;
        EXPECT_EQ(env->vfp.qc[0], uint32_t{c.saturates}) << c.name;
    }
    // VQSHLU of a negative element gives 0 and saturates; an immediate's count is its low byte.
    fill<int8_t>(1, {-1, 0x7f});
    env->vfp.qc[0] = 0;
    // 0x101 is read as a shift by 1. 0x7f doubled is 0xfe, which is out of range for a signed byte
    // but fits the unsigned result.
    MveScalarKernel<MveSatShiftLeftUnsigned>::run<int8_t>(env.get(), q(0), q(1), 0x101);
    EXPECT_EQ(lane<uint8_t>(0, 0), 0);
    EXPECT_EQ(lane<uint8_t>(0, 1), 0xfe);
    EXPECT_EQ(env->vfp.qc[0], 1u);
    // VSRI.16 #16 writes nothing; VSRI.8 #3 keeps the top three bits.
    std::memset(q(0), 0xff, MVE_QREG_BYTES);
    std::memset(q(1), 0, MVE_QREG_BYTES);
    // An insertion keeps as many top bits of the destination as the shift count. At 16, the full
    // width of a halfword, there is no room left for the source.
    MveInsertKernel<true>::run<uint16_t>(env.get(), q(0), q(1), 16);
    EXPECT_EQ(lane<uint16_t>(0, 0), 0xffff);
    MveInsertKernel<true>::run<uint8_t>(env.get(), q(0), q(1), 3);
    EXPECT_EQ(lane<uint8_t>(0, 0), 0xe0);
}

TEST_F(MveFixture, NarrowingKeepsTheOtherHalfAndCountsActiveSaturation) {
    fill<int32_t>(1, {0x7fffffff, 0x00010000, -2, 0x180});
    std::memset(q(0), 0xee, MVE_QREG_BYTES);
    // Rounding comes before the shift and the clipping after it: (0x7fffffff + 1) >> 1 is
    // 0x40000000, which is clipped to 0x7fff. Element 2 gives (-2 + 1) >> 1 = -1 and lands in
    // halfword 4, as result e of a bottom form goes to halfword 2e.
    MveNarrowKernel<false, MveShiftRightNarrow<true, true, true>>::run<int32_t>(env.get(), q(0), q(1), 1);
    EXPECT_EQ(lane<uint16_t>(0, 0), 0x7fff);  // VQRSHRNB.S32 #1 saturates
    EXPECT_EQ(lane<uint16_t>(0, 1), 0xeeee);
    EXPECT_EQ(lane<int16_t>(0, 4), -1);
    EXPECT_EQ(env->vfp.qc[0], 1u);
    env->vfp.qc[0] = 0;
    // q0 is deliberately used again without refilling: the top form writes the odd halfwords, and
    // the 0x7fff of the bottom form above must survive in halfword 0.
    MveNarrowKernel<true, MveNarrowMove<false, true>>::run_move<uint32_t>(env.get(), q(0), q(1));
    EXPECT_EQ(lane<uint16_t>(0, 3), 0xffff);  // VQMOVNT.U32 of 0x10000
    EXPECT_EQ(lane<uint16_t>(0, 0), 0x7fff);
    EXPECT_EQ(env->vfp.qc[0], 1u);
    fill<uint16_t>(1, {0x0180, 0x017f});
    // Half a unit is 0x80 here: 0x180 + 0x80 = 0x200 gives 2, and 0x17f + 0x80 = 0x1ff gives 1.
    MveNarrowKernel<false, MveShiftRightNarrow<false, true, false>>::run<uint16_t>(env.get(), q(0), q(1), 8);
    EXPECT_EQ(lane<uint8_t>(0, 0), 2);  // VRSHRNB.I16 #8 rounds up at a half
    EXPECT_EQ(lane<uint8_t>(0, 2), 1);
    // A top form whose halfword is off writes nothing and counts no saturation.
    set_vpr(0x0003, 8, 8);
    env->vfp.qc[0] = 0;
    fill<int32_t>(1, {0x7fffffff});
    std::memset(q(0), 0, MVE_QREG_BYTES);
    // Lanes 0 and 1 are on but the result belongs to lanes 2 and 3, so the clipping of 0x7fffffff
    // must show neither in the register nor in QC.
    MveNarrowKernel<true, MveNarrowMove<true, true>>::run_move<int32_t>(env.get(), q(0), q(1));
    EXPECT_EQ(lane<uint16_t>(0, 1), 0);
    EXPECT_EQ(env->vfp.qc[0], 0u);
}

TEST_F(MveFixture, ReductionsAcrossTheVector) {
    // Each square is 2^62 and four of them make 2^64, which is 0 in both accumulator widths. The
    // starting 9 comes back only if the sum wraps.
    fill<int32_t>(1, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN});
    EXPECT_EQ((MveDualAccumulateKernel<uint32_t, false, false>::run<int32_t>(env.get(), q(1), q(1), 9)), 9u);
    EXPECT_EQ((MveDualAccumulateKernel<uint64_t, false, false>::run<int32_t>(env.get(), q(1), q(1), 9)), 9u);
    std::memset(q(2), 1, MVE_QREG_BYTES);
    // The halfwords are all 0x0101, so with subtraction their products cancel in pairs.
    EXPECT_EQ((MveDualAccumulateKernel<uint32_t, true, false>::run<int16_t>(env.get(), q(2), q(2), 0)), 0u);
    // VRMLALDAVH keeps bits 71:8 of the sum and rounds once: 0x180 + 0x180 is 3, where rounding each would give 4.
    fill<int32_t>(3, {0x180, 0x180, 0, 0});
    fill<int32_t>(4, {1, 1, 0, 0});
    EXPECT_EQ((MveRoundingLongAccumulateKernel<false, false>::run<int32_t>(env.get(), q(3), q(4), 0)), 3u);
    // The shift rounds towards minus infinity after the rounding term is added: (-0x180 + 0x80) >>
    // 8 = -1, returned as 64 bits of ones.
    fill<int32_t>(3, {-0x180, 0, 0, 0});
    EXPECT_EQ((MveRoundingLongAccumulateKernel<false, false>::run<int32_t>(env.get(), q(3), q(4), 0)), uint64_t(-1));
    // The extremes start from the low bits of the register, and VMAXAV compares magnitudes without a sign.
    set_vpr(0, 8, 8);
    // Every lane is off, so the result is the starting value alone: 0x1f0 is cut to 0xf0, read as
    // -16 and sign-extended to 32 bits.
    EXPECT_EQ((MveExtremeKernel<true, false>::run<int8_t>(env.get(), q(1), 0x1f0)), 0xfffffff0u);
    // As an unsigned byte the start is 240 and is zero-extended. The bytes of q1 are 0x80 or 0, so
    // none of them could exceed it.
    EXPECT_EQ((MveExtremeKernel<true, false>::run<uint8_t>(env.get(), q(1), 0x1f0)), 0xf0u);
    env->v7m.vpr = 0;
    std::memset(q(5), 0x80, MVE_QREG_BYTES);
    // The magnitude of -128 is taken as unsigned 0x80, which beats 0x7f. As a signed byte it would
    // be negative and lose.
    EXPECT_EQ((MveExtremeKernel<true, true>::run<int8_t>(env.get(), q(5), 0x7f)), 0x80u);
    fill<uint32_t>(5, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff});
    // Four times 0xffffffff needs 34 bits, so the sum has to be carried in the 64-bit accumulator.
    EXPECT_EQ(MveAddLongKernel::run<uint32_t>(env.get(), q(5), 0), 0x3fffffffcull);
}

TEST_F(MveFixture, IndexGenerationAndTheCarryChains) {
    // The running index is kept in 32 bits and only the stored lanes are cut to 8. Lanes hold 250,
    // 252, 254 and then 256 as 0, while the returned next index is 250 + 16 * 2 = 282.
    EXPECT_EQ(MveIndexKernel::run<uint8_t>(env.get(), q(0), 250, 2), 282u);
    EXPECT_EQ(lane<uint8_t>(0, 3), 0);
    // Counting up by 2 with a limit of 8 gives 6, 0, 2, 4 and again 6, 0, 2, 4, so the next index
    // is 6.
    EXPECT_EQ(MveWrappingIndexKernel<false>::run<uint16_t>(env.get(), q(0), 6, 8, 2), 6u);
    EXPECT_EQ(lane<uint16_t>(0, 1), 0);
    // Counting down from 0 wraps to the limit less the step, 12 - 4 = 8. The lanes are 0, 8, 4, 0
    // and the next index is 8.
    EXPECT_EQ(MveWrappingIndexKernel<true>::run<uint32_t>(env.get(), q(0), 0, 12, 4), 8u);
    EXPECT_EQ(lane<uint32_t>(0, 1), 8u);
    // VSHLC by 4 moves the top nibble of each word into the next.
    fill<uint32_t>(1, {0x10000000, 0, 0, 0});
    // The low bits of 0xf fill the gap in word 0, and the bits shifted out of word 3, none here,
    // are returned.
    EXPECT_EQ(helper_mve_vshlc(env.get(), q(1), 0xf, 4), 0u);
    EXPECT_EQ(lane<uint32_t>(1, 0), 0xfu);
    EXPECT_EQ(lane<uint32_t>(1, 1), 1u);
    // VADCI: the carry out of word 0 goes into word 1, and FPSCR.C ends clear with N, Z and V.
    fill<uint32_t>(2, {0xffffffff, 0, 0, 0});
    fill<uint32_t>(3, {1, 0, 0, 0});
    // All four condition flags start set, so the check of zero proves that each is written and
    // that the carry in is not taken from here.
    env->vfp.xregs[ARM_VFP_FPSCR] = 0xf0000000;
    MveCarryKernel<false, 0>::run(env.get(), q(0), q(2), q(3));
    EXPECT_EQ(lane<uint32_t>(0, 0), 0u);
    EXPECT_EQ(lane<uint32_t>(0, 1), 1u);
    EXPECT_EQ(env->vfp.xregs[ARM_VFP_FPSCR] >> 28, 0u);
    // Subtraction adds the inverted operand with a carry in of 1. Equal words carry out 1 every
    // time, so C ends set, which is 2 in the top nibble.
    MveCarryKernel<true, 1>::run(env.get(), q(0), q(2), q(2));  // VSBCI of equal vectors: no borrow
    EXPECT_EQ(lane<uint32_t>(0, 2), 0u);
    EXPECT_EQ(env->vfp.xregs[ARM_VFP_FPSCR] >> 28, 2u);
    // VHCADD by 90 of -128 and 127 gives -128.
    fill<int8_t>(4, {-128, 0});
    fill<int8_t>(5, {0, 127});
    // The even result is n[0] - m[1] halved: (-128 - 127) >> 1 = -255 >> 1 = -128. The difference
    // needs 9 bits before halving.
    MveComplexAddKernel<true, false>::run<int8_t>(env.get(), q(6), q(4), q(5));
    EXPECT_EQ(lane<int8_t>(6, 0), -128);
}

TEST_F(MveFixture, DoublingMultipliesSaturateOnlyActiveElements) {
    fill<int16_t>(1, {INT16_MIN, INT16_MIN});
    std::memset(q(0), 0, MVE_QREG_BYTES);
    // The two products of 2^30 are added and doubled to 2^32, beyond the signed 32-bit range. Only
    // the even element of each pair receives a result.
    MveDualMulHighKernel<false, false, false>::run<int16_t>(env.get(), q(0), q(1), q(1));
    EXPECT_EQ(lane<int16_t>(0, 0), 0x7fff);  // VQDMLADH.S16 saturates element 0 and leaves element 1
    EXPECT_EQ(lane<int16_t>(0, 1), 0);
    EXPECT_EQ(env->vfp.qc[0], 1u);
    // VQDMULLT.S16 whose 4-bit slice is 0x3: the low halfword is written, no saturation counted.
    env->vfp.qc[0] = 0;
    fill<int16_t>(2, {0, INT16_MIN, 0, 0});
    set_vpr(0x0003, 8, 8);
    // The full result is 0x7fffffff, so the enabled low halfword reads 0xffff. The source is the
    // top halfword, whose lanes are off, and so QC stays clear.
    MveSatDoublingLongKernel<true>::run<int16_t>(env.get(), q(3), q(2), q(2));
    EXPECT_EQ(lane<uint16_t>(3, 0), 0xffff);
    EXPECT_EQ(env->vfp.qc[0], 0u);
    env->v7m.vpr = 0;
    // VQDMLAH.S16: -0x8000 * -0x8000 doubled plus 0x7fff saturates; with -0x8000 it gives 0.
    fill<int16_t>(4, {0x7fff, INT16_MIN});
    fill<int16_t>(5, {INT16_MIN, INT16_MIN});
    // The doubled product 2^31 must not be clipped before the accumulator is added in the upper
    // half. Clipping first would turn 2^31 - 2^31 = 0 into -1 for element 1.
    MveAccumulateScalarKernel<MveSatDoublingMulAccHigh<false, false>>::run<int16_t>(env.get(), q(4), q(5), 0x8000);
    EXPECT_EQ(lane<int16_t>(4, 0), 0x7fff);
    EXPECT_EQ(lane<int16_t>(4, 1), 0);
}

TEST_F(MveFixture, FloatingPointElementsAndCompares) {
    constexpr float32 ONE = 0x3f800000, TWO = 0x40000000, THREE = 0x40400000, TEN = 0x41200000, FOUR = 0x40800000;
    constexpr float32 QNAN = 0x7fc00000;
    fill<float32>(1, {TWO, ONE, QNAN, ONE});
    fill<float32>(2, {THREE, THREE, TWO, ONE});
    fill<float32>(0, {TEN, 0, 0, 0});
    MveFpAccumulateKernel<FpMulAdd<true>>::run<float32>(env.get(), q(0), q(1), q(2));
    EXPECT_EQ(lane<float32>(0, 0), FOUR);  // VFMS: 10 - 2 * 3
    MveFpBinaryKernel<FpAbsDiff>::run<float32>(env.get(), q(3), q(1), q(2));
    EXPECT_EQ(lane<float32>(3, 1), TWO);
    // A NaN in an element whose lowest lane is off raises nothing.
    env->vfp.std_fp_status.exception_flags = 0;
    // The NaN is in word 2, lanes 8 to 11. 0xfe00 turns off lane 8 but keeps 9 to 11, which
    // separates the rule of the lowest lane from an element that is wholly off.
    set_vpr(0xfe00, 8, 8);
    MveFpCompareKernel<MveFpCond::Lt>::run<float32>(env.get(), q(1), q(2));
    EXPECT_EQ(env->vfp.std_fp_status.exception_flags & float_flag_invalid, 0);
    env->v7m.vpr = 0;
    // The compare writes four P0 bits per word. This one signals invalid even for a quiet NaN, and
    // its Lt counts unordered as true, as the LT condition of Arm does.
    MveFpCompareKernel<MveFpCond::Lt>::run<float32>(env.get(), q(1), q(2));
    EXPECT_EQ(env->v7m.vpr & 0xffff, 0x0fffu);  // 2 < 3, 1 < 3 and NaN < 2 (unordered), not 1 < 1
    EXPECT_NE(env->vfp.std_fp_status.exception_flags & float_flag_invalid, 0);
    // VMAXNMV skips a NaN accumulator.
    EXPECT_EQ((MveFpExtremeKernel<true, false>::run<float32>(env.get(), q(2), QNAN)), THREE);
}

}  // namespace
}  // namespace zova
