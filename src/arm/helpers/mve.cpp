// The M-profile vector helpers: the beat and predication machinery, and the instances of the families of mve.h.

#include "arm/helpers/mve.h"

#include "arm/cpu/fpscr.h"
#include "base/util/error_report.h"
#include "jit/exec/cpu_loop.h"

namespace zova {

namespace {

// Carries out Arm M-profile vector instructions for translated guest code, on 16-byte registers
// with one predicate bit per byte. The flow, spelled out in the conversions and in
// helper_mve_vshlc, is to take the lane mask, compute element by element, merge by that mask, then
// call mve_step_predication. The step must come last and run once per instruction, because it
// changes the VPR and condexec_bits from which the mask was read. Most one-line helpers just pick
// an element type and an operation for the templates of mve.h. The scalar shifts at the end take
// no lane mask and change no state but APSR.Q.
constexpr uint32_t VPR_P0_MASK = 0xffff;
// VPR holds P0 in bits 0-15, one bit per byte lane, then two four-bit VPT block masks: bits 16-19
// govern beats 0 and 1, bits 20-23 govern beats 2 and 3. A beat is four bytes, so it owns four
// bits of P0.
constexpr unsigned VPR_MASK01_SHIFT = 16;
constexpr unsigned VPR_MASK23_SHIFT = 20;
constexpr uint32_t VPR_MASK_FIELD = 0xf;
// condexec_bits keeps the ECI value in bits 4-7 while bits 0-3 are zero. These constants are whole
// condexec_bits values, to be compared and stored without further shifting.
constexpr uint32_t ECI_A0A1A2B0_STATE = uint32_t(MveEci::A0A1A2B0) << 4;
constexpr uint32_t ECI_A0_STATE = uint32_t(MveEci::A0) << 4;

/// Single to half precision. An element with no lane on is skipped; one whose lowest lane is off converts with a
/// scratch status, so that its flags are dropped.
void mve_vcvt_single_to_half(ARMCPUState& env, void* d, const void* m, bool top) {
    // Four bits per word. The loop shifts the mask right by four each time, so the low nibble
    // always belongs to element e.
    uint32_t mask = mve_element_mask(env);
    // FPSCR.AHP selects the alternative half-precision format, which has no infinities or NaNs. It
    // is read from the FPSCR even though the arithmetic runs on the standard status.
    const bool alternative = env.vfp.xregs[ARM_VFP_FPSCR] & FPSCR_AHP;
    FloatStatus& status = env.vfp.std_fp_status;
    // Flushing is off during the conversion, so that a half-precision denormal result is kept
    // rather than turned into zero. The status is shared CPU state, so the old setting has to go
    // back before returning. The scratch copies are made after the change and so inherit it.
    const bool flush = status.flush_outputs_to_zero;
    status.flush_outputs_to_zero = false;
    for (intptr_t e = 0; e < 4; e++, mask >>= 4) {
        if ((mask & 0xf) == 0) {
            continue;
        }
        FloatStatus scratch = status;
        // Bit 0 of the word's nibble decides about flags, also when the top half is the one
        // written. With a nibble of 1100 and top set, the half is stored but its exception flags
        // stay in the scratch copy.
        VecContext c{mask & 1 ? &status : &scratch, alternative};
        const float16 result = FpConvert<float16>{}(c, lane_get<float32>(m, e));
        // Element 1 with top set lands in half 3, and the shift by two brings that half's own two
        // predicate bits to the bottom. The other half of the word is left alone. Word e is read
        // before a half inside it is written, so d and m may be the same register.
        mve_detail::mve_merge_bytes<float16>(d, 2 * e + top, result, mask >> (2 * top));
    }
    status.flush_outputs_to_zero = flush;
    mve_step_predication(env);
}

/// Half to single precision: the lane of the source half governs, and the whole word is merged.
void mve_vcvt_half_to_single(ARMCPUState& env, void* d, const void* m, bool top) {
    uint32_t mask = mve_element_mask(env);
    const bool alternative = env.vfp.xregs[ARM_VFP_FPSCR] & FPSCR_AHP;
    FloatStatus& status = env.vfp.std_fp_status;
    // The source is the half here, so it is input flushing that has to be off: a denormal half is
    // a valid number that a single can hold exactly. As above, the setting is restored after the
    // loop.
    const bool flush = status.flush_denormal_inputs;
    status.flush_denormal_inputs = false;
    for (intptr_t e = 0; e < 4; e++, mask >>= 4) {
        if ((mask & 0xf) == 0) {
            continue;
        }
        FloatStatus scratch = status;
        // The flag lane is bit 0 for the bottom half and bit 2 for the top half. With a nibble of
        // 0011 and top set, the low two bytes of the result are written, but the flags are
        // dropped.
        VecContext c{mask >> (2 * top) & 1 ? &status : &scratch, alternative};
        const float32 result = FpConvert<float32>{}(c, lane_get<float16>(m, 2 * e + top));
        // The whole nibble applies, since the result fills the word. Both source halves lie in
        // word e, which has already been read, so converting in place works.
        mve_detail::mve_merge_bytes<float32>(d, e, result, mask);
    }
    status.flush_denormal_inputs = flush;
    mve_step_predication(env);
}

}  // namespace

// Gives the byte lanes still to run when an instruction resumes after some of its beats were
// already done. A set bit means that the lane runs. The result is wider than a vector, so callers
// cut it to 16 bits. condexec_bits is shared between IT and ECI state: nonzero low four bits mean
// IT, otherwise the upper four hold the ECI.
uint32_t mve_eci_mask(uint32_t it_eci) {
    if (it_eci & 0xf) {
        return 0xffffffff;  // Inside an IT block: every beat runs.
    }
    switch (MveEci(it_eci >> 4)) {
    case MveEci::None: return 0xffffffff;
    // Beat 0 is done, so its four lanes are cleared and beats 1 to 3 remain.
    case MveEci::A0: return 0xfffffff0;
    case MveEci::A0A1: return 0xffffff00;
    // Both states leave just beat 3 of the current instruction. The B0 part says that beat 0 of
    // the following instruction is done too, which matters to mve_step_predication and not to this
    // mask.
    case MveEci::A0A1A2:
    case MveEci::A0A1A2B0: return 0xfffff000;
    }
    error_report_fatal("mve_eci_mask: reserved ECI value %u", it_eci >> 4);
}

// Combines three sources into one bit per byte: the VPT predicate, loop tail predication and the
// beats already done. It changes no state, so it may be called again until mve_step_predication
// runs. After that it describes the next instruction.
uint16_t mve_element_mask(const ARMCPUState& env) {
    const uint32_t vpr = env.v7m.vpr;
    uint32_t mask = vpr & VPR_P0_MASK;
    // A zero block mask means these two beats are outside a VPT block, so whatever P0 holds for
    // them is ignored and all eight lanes are on. The two halves are tested separately because
    // they can leave a block at different times.
    if (((vpr >> VPR_MASK01_SHIFT) & VPR_MASK_FIELD) == 0) {
        mask |= 0xff;
    }
    if (((vpr >> VPR_MASK23_SHIFT) & VPR_MASK_FIELD) == 0) {
        mask |= 0xff00;
    }
    // The last vector of a tail-predicated loop: LR elements remain, no more than one vector holds.
    const uint32_t ltpsize = env.v7m.ltpsize;
    // LR counts the elements left in a low-overhead loop, not the bytes.
    const uint32_t remaining = env.regs[14];
    // An ltpsize above 3 means no tail predication. Otherwise it is the log2 of the element size
    // in bytes, and 16 >> ltpsize elements fill a vector. With more elements than that remaining,
    // the vector is full and needs no trimming.
    if (ltpsize <= 3 && remaining <= (uint32_t{1} << (4 - ltpsize))) {
        // Converts elements to byte lanes. For words (ltpsize 2) with 3 remaining, masklen is 12
        // and the mask is cut to 0x0fff. With 0 remaining it becomes 0, and with 4 remaining
        // masklen is 16 and all lanes are kept. The test above already bounds the product by 16.
        const uint32_t masklen = remaining << ltpsize;
        if (masklen > 16) {
            error_report_fatal("assertion failed: masklen <= 16");
        }
        mask &= (uint32_t{1} << masklen) - 1;
    }
    // Lanes of beats that ran before the interruption must not run twice, so they are removed
    // last, whatever the predicates say.
    return uint16_t(mask & mve_eci_mask(env.condexec_bits));
}

// Moves the predication state past one instruction: first the ECI, then P0 and the two VPT masks.
// Every helper that executes a vector instruction has to reach this once, also when no lane was
// active, or later instructions would run under the wrong predicate.
void mve_step_predication(ARMCPUState& env) {
    // Taken before condexec_bits is updated below, because the rest of the function needs the
    // beats of the instruction just finished.
    const uint32_t beats = mve_eci_mask(env.condexec_bits) & VPR_P0_MASK;
    // Inside an IT block these bits are IT state, which is not advanced here.
    if ((env.condexec_bits & 0xf) == 0) {
        // If beat 0 of the next instruction had already run, the next one starts in state A0. From
        // the other states this instruction is now complete, and the next one starts with all its
        // beats to do.
        env.condexec_bits = env.condexec_bits == ECI_A0A1A2B0_STATE ? ECI_A0_STATE : 0;
    }
    uint32_t vpr = env.v7m.vpr;
    uint32_t mask01 = (vpr >> VPR_MASK01_SHIFT) & VPR_MASK_FIELD;
    uint32_t mask23 = (vpr >> VPR_MASK23_SHIFT) & VPR_MASK_FIELD;
    // The ECI update above has to happen even without a VPT block, so this return comes after it.
    if (mask01 == 0 && mask23 == 0) {
        return;  // No VPT block.
    }
    // P0 of the beats that ran flips unless this was the block's last instruction for them.
    uint32_t invert = beats;
    // A block mask above 8 has its top bit set and more instructions to follow, so P0 flips for
    // the next one. The value 8 marks the last instruction, and below 8 the next instruction keeps
    // the same sense. For example, 1100 flips P0 and becomes 1000; the next step does not flip,
    // and the mask becomes 0, ending the block.
    if (mask01 <= 8) {
        invert &= ~uint32_t{0xff};
    }
    if (mask23 <= 8) {
        invert &= ~uint32_t{0xff00};
    }
    vpr ^= invert;
    // MASK01 serves beats 0 and 1 together, so it moves on when beat 1 runs. If both were done
    // before the interruption, it was already advanced then, and a second shift would lose an
    // instruction of the block.
    if (beats & 0xf0) {
        mask01 = (mask01 << 1) & VPR_MASK_FIELD;  // Beat 1 ran in this call.
    }
    // Needs no test, because beat 3 is among the remaining beats in every ECI state that
    // mve_eci_mask accepts.
    mask23 = (mask23 << 1) & VPR_MASK_FIELD;
    // The old mask fields are cleared before the new ones are put in; or-ing alone would leave
    // bits that the shift removed.
    vpr &= ~(VPR_MASK_FIELD << VPR_MASK01_SHIFT | VPR_MASK_FIELD << VPR_MASK23_SHIFT);
    env.v7m.vpr = vpr | mask01 << VPR_MASK01_SHIFT | mask23 << VPR_MASK23_SHIFT;
}

// clang-format off
void helper_mve_vand(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint64_t, MveAnd>(*env, d, n, m); }
// Computes n & ~m, so the operand order matters. Bitwise results do not depend on element
// boundaries, so one 64-bit instance serves every element size.
void helper_mve_vbic(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint64_t, MveBic>(*env, d, n, m); }
void helper_mve_vorr(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint64_t, MveOrr>(*env, d, n, m); }
void helper_mve_vorn(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint64_t, MveOrn>(*env, d, n, m); }
void helper_mve_veor(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint64_t, MveEor>(*env, d, n, m); }

// Add, subtract and multiply keep the low bits of the result, which are the same for signed and
// unsigned inputs. So there is one unsigned instance per size, and it wraps around: the bytes 0xff
// + 0x02 give 0x01.
void helper_mve_vaddb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecAdd>(*env, d, n, m); }
void helper_mve_vaddh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecAdd>(*env, d, n, m); }
void helper_mve_vaddw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecAdd>(*env, d, n, m); }
void helper_mve_vsubb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecSub>(*env, d, n, m); }
void helper_mve_vsubh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecSub>(*env, d, n, m); }
void helper_mve_vsubw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecSub>(*env, d, n, m); }
void helper_mve_vmulb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecMul>(*env, d, n, m); }
void helper_mve_vmulh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecMul>(*env, d, n, m); }
void helper_mve_vmulw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecMul>(*env, d, n, m); }

// The high half of a product does depend on the sign, so these come in signed and unsigned pairs.
// The bytes 0xff and 0xff give 0x00 signed (-1 * -1 = 1) and 0xfe unsigned (255 * 255 = 0xfe01).
void helper_mve_vmulhsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, MveMulHigh<false>>(*env, d, n, m); }
void helper_mve_vmulhsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, MveMulHigh<false>>(*env, d, n, m); }
void helper_mve_vmulhsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, MveMulHigh<false>>(*env, d, n, m); }
void helper_mve_vmulhub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, MveMulHigh<false>>(*env, d, n, m); }
void helper_mve_vmulhuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, MveMulHigh<false>>(*env, d, n, m); }
void helper_mve_vmulhuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, MveMulHigh<false>>(*env, d, n, m); }

// The rounding form adds half a unit of the kept part before dropping the low half: a byte product
// of 0x0180 gives 0x02 here and 0x01 without rounding.
void helper_mve_vrmulhsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, MveMulHigh<true>>(*env, d, n, m); }
void helper_mve_vrmulhsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, MveMulHigh<true>>(*env, d, n, m); }
void helper_mve_vrmulhsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, MveMulHigh<true>>(*env, d, n, m); }
void helper_mve_vrmulhub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, MveMulHigh<true>>(*env, d, n, m); }
void helper_mve_vrmulhuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, MveMulHigh<true>>(*env, d, n, m); }
void helper_mve_vrmulhuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, MveMulHigh<true>>(*env, d, n, m); }

// The element type alone decides the ordering: of the bytes 0x80 and 0x01, the signed maximum is
// 0x01 and the unsigned one is 0x80.
void helper_mve_vmaxsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecMax>(*env, d, n, m); }
void helper_mve_vmaxsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecMax>(*env, d, n, m); }
void helper_mve_vmaxsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecMax>(*env, d, n, m); }
void helper_mve_vmaxub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecMax>(*env, d, n, m); }
void helper_mve_vmaxuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecMax>(*env, d, n, m); }
void helper_mve_vmaxuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecMax>(*env, d, n, m); }

void helper_mve_vminsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecMin>(*env, d, n, m); }
void helper_mve_vminsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecMin>(*env, d, n, m); }
void helper_mve_vminsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecMin>(*env, d, n, m); }
void helper_mve_vminub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecMin>(*env, d, n, m); }
void helper_mve_vminuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecMin>(*env, d, n, m); }
void helper_mve_vminuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecMin>(*env, d, n, m); }

// The sign decides which operand is the larger. The bytes 0xff and 0x01 differ by 2 as signed
// values and by 254 as unsigned ones.
void helper_mve_vabdsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecAbsDiff>(*env, d, n, m); }
void helper_mve_vabdsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecAbsDiff>(*env, d, n, m); }
void helper_mve_vabdsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecAbsDiff>(*env, d, n, m); }
void helper_mve_vabdub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecAbsDiff>(*env, d, n, m); }
void helper_mve_vabduh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecAbsDiff>(*env, d, n, m); }
void helper_mve_vabduw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecAbsDiff>(*env, d, n, m); }

// The sum is halved without losing its carry: the unsigned bytes 0xff and 0x01 give 0x80, not 0.
// Read as signed, the same bytes are -1 and 1 and give 0.
void helper_mve_vhaddsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecHalvingAdd>(*env, d, n, m); }
void helper_mve_vhaddsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecHalvingAdd>(*env, d, n, m); }
void helper_mve_vhaddsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecHalvingAdd>(*env, d, n, m); }
void helper_mve_vhaddub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecHalvingAdd>(*env, d, n, m); }
void helper_mve_vhadduh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecHalvingAdd>(*env, d, n, m); }
void helper_mve_vhadduw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecHalvingAdd>(*env, d, n, m); }

void helper_mve_vhsubsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecHalvingSub>(*env, d, n, m); }
void helper_mve_vhsubsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecHalvingSub>(*env, d, n, m); }
void helper_mve_vhsubsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecHalvingSub>(*env, d, n, m); }
void helper_mve_vhsubub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecHalvingSub>(*env, d, n, m); }
void helper_mve_vhsubuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecHalvingSub>(*env, d, n, m); }
void helper_mve_vhsubuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecHalvingSub>(*env, d, n, m); }

// Unlike the plain halving add, this rounds up: 1 and 2 give 2 here and 1 there.
void helper_mve_vrhaddsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecRoundingHalvingAdd>(*env, d, n, m); }
void helper_mve_vrhaddsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecRoundingHalvingAdd>(*env, d, n, m); }
void helper_mve_vrhaddsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecRoundingHalvingAdd>(*env, d, n, m); }
void helper_mve_vrhaddub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecRoundingHalvingAdd>(*env, d, n, m); }
void helper_mve_vrhadduh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecRoundingHalvingAdd>(*env, d, n, m); }
void helper_mve_vrhadduw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecRoundingHalvingAdd>(*env, d, n, m); }

// Saturating forms stop at the limits of the element type instead of wrapping, so the type must
// match the signedness in the name. Signed bytes 100 + 100 give 127, while unsigned ones give 200.
void helper_mve_vqaddsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecSatAdd>(*env, d, n, m); }
void helper_mve_vqaddsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecSatAdd>(*env, d, n, m); }
void helper_mve_vqaddsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecSatAdd>(*env, d, n, m); }
void helper_mve_vqaddub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecSatAdd>(*env, d, n, m); }
void helper_mve_vqadduh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecSatAdd>(*env, d, n, m); }
void helper_mve_vqadduw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecSatAdd>(*env, d, n, m); }

// An unsigned difference below zero becomes 0, while a signed one stops at the minimum or maximum
// of the type.
void helper_mve_vqsubsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecSatSub>(*env, d, n, m); }
void helper_mve_vqsubsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecSatSub>(*env, d, n, m); }
void helper_mve_vqsubsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecSatSub>(*env, d, n, m); }
void helper_mve_vqsubub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint8_t, VecSatSub>(*env, d, n, m); }
void helper_mve_vqsubuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint16_t, VecSatSub>(*env, d, n, m); }
void helper_mve_vqsubuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<uint32_t, VecSatSub>(*env, d, n, m); }

// Twice the product, high half kept. There are signed instances only. Without rounding, overflow
// needs both inputs at the minimum: for bytes, -128 * -128 * 2 = 32768, whose high half 128 does
// not fit and becomes 127.
void helper_mve_vqdmulhb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecSatDoublingMulHigh<false>>(*env, d, n, m); }
void helper_mve_vqdmulhh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecSatDoublingMulHigh<false>>(*env, d, n, m); }
void helper_mve_vqdmulhw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecSatDoublingMulHigh<false>>(*env, d, n, m); }
void helper_mve_vqrdmulhb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int8_t, VecSatDoublingMulHigh<true>>(*env, d, n, m); }
void helper_mve_vqrdmulhh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int16_t, VecSatDoublingMulHigh<true>>(*env, d, n, m); }
void helper_mve_vqrdmulhw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_binary<int32_t, VecSatDoublingMulHigh<true>>(*env, d, n, m); }

// The boolean picks the source elements: false takes the even-numbered (bottom) ones, true the
// odd-numbered (top) ones. The last letter of the name is the source size, and the result elements
// are twice as wide. A product of two elements fits the wide type, as 255 * 255 = 65025 does in 16
// bits.
void helper_mve_vmullbsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<int16_t, int8_t, false, VecMul>(*env, d, n, m); }
void helper_mve_vmullbsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<int32_t, int16_t, false, VecMul>(*env, d, n, m); }
void helper_mve_vmullbsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<int64_t, int32_t, false, VecMul>(*env, d, n, m); }
void helper_mve_vmullbub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint16_t, uint8_t, false, VecMul>(*env, d, n, m); }
void helper_mve_vmullbuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint32_t, uint16_t, false, VecMul>(*env, d, n, m); }
void helper_mve_vmullbuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint64_t, uint32_t, false, VecMul>(*env, d, n, m); }
void helper_mve_vmulltsb(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<int16_t, int8_t, true, VecMul>(*env, d, n, m); }
void helper_mve_vmulltsh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<int32_t, int16_t, true, VecMul>(*env, d, n, m); }
void helper_mve_vmulltsw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<int64_t, int32_t, true, VecMul>(*env, d, n, m); }
void helper_mve_vmulltub(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint16_t, uint8_t, true, VecMul>(*env, d, n, m); }
void helper_mve_vmulltuh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint32_t, uint16_t, true, VecMul>(*env, d, n, m); }
void helper_mve_vmulltuw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint64_t, uint32_t, true, VecMul>(*env, d, n, m); }
// Polynomial products are carry-less and have no sign, so there are just unsigned instances. In
// these names b or t after the p stands for bottom or top, and the last letter is the size of the
// result, not that of the source as above.
void helper_mve_vmullpbh(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint16_t, uint8_t, false, VecPolyMulLong>(*env, d, n, m); }
void helper_mve_vmullpbw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint32_t, uint16_t, false, VecPolyMulLong>(*env, d, n, m); }
void helper_mve_vmullpth(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint16_t, uint8_t, true, VecPolyMulLong>(*env, d, n, m); }
void helper_mve_vmullptw(ARMCPUState* env, void* d, const void* n, const void* m) { mve_widening<uint32_t, uint16_t, true, VecPolyMulLong>(*env, d, n, m); }

// Counts the bits after the sign bit that equal it, hence the signed types. The leading-zero count
// below works on the plain bit pattern and uses unsigned ones.
void helper_mve_vclsb(ARMCPUState* env, void* d, const void* m) { mve_unary<int8_t, VecCls>(*env, d, m); }
void helper_mve_vclsh(ARMCPUState* env, void* d, const void* m) { mve_unary<int16_t, VecCls>(*env, d, m); }
void helper_mve_vclsw(ARMCPUState* env, void* d, const void* m) { mve_unary<int32_t, VecCls>(*env, d, m); }
void helper_mve_vclzb(ARMCPUState* env, void* d, const void* m) { mve_unary<uint8_t, VecClz>(*env, d, m); }
void helper_mve_vclzh(ARMCPUState* env, void* d, const void* m) { mve_unary<uint16_t, VecClz>(*env, d, m); }
void helper_mve_vclzw(ARMCPUState* env, void* d, const void* m) { mve_unary<uint32_t, VecClz>(*env, d, m); }
// The plain forms wrap at the minimum, which has no positive counterpart: the byte -128 stays
// -128.
void helper_mve_vabsb(ARMCPUState* env, void* d, const void* m) { mve_unary<int8_t, VecAbs>(*env, d, m); }
void helper_mve_vabsh(ARMCPUState* env, void* d, const void* m) { mve_unary<int16_t, VecAbs>(*env, d, m); }
void helper_mve_vabsw(ARMCPUState* env, void* d, const void* m) { mve_unary<int32_t, VecAbs>(*env, d, m); }
void helper_mve_vnegb(ARMCPUState* env, void* d, const void* m) { mve_unary<int8_t, VecNeg>(*env, d, m); }
void helper_mve_vnegh(ARMCPUState* env, void* d, const void* m) { mve_unary<int16_t, VecNeg>(*env, d, m); }
void helper_mve_vnegw(ARMCPUState* env, void* d, const void* m) { mve_unary<int32_t, VecNeg>(*env, d, m); }
// Here the minimum saturates instead: the byte -128 gives 127, for both absolute value and
// negation.
void helper_mve_vqabsb(ARMCPUState* env, void* d, const void* m) { mve_unary<int8_t, VecSatAbs>(*env, d, m); }
void helper_mve_vqabsh(ARMCPUState* env, void* d, const void* m) { mve_unary<int16_t, VecSatAbs>(*env, d, m); }
void helper_mve_vqabsw(ARMCPUState* env, void* d, const void* m) { mve_unary<int32_t, VecSatAbs>(*env, d, m); }
void helper_mve_vqnegb(ARMCPUState* env, void* d, const void* m) { mve_unary<int8_t, VecSatNeg>(*env, d, m); }
void helper_mve_vqnegh(ARMCPUState* env, void* d, const void* m) { mve_unary<int16_t, VecSatNeg>(*env, d, m); }
void helper_mve_vqnegw(ARMCPUState* env, void* d, const void* m) { mve_unary<int32_t, VecSatNeg>(*env, d, m); }
void helper_mve_vmvn(ARMCPUState* env, void* d, const void* m) { mve_unary<uint64_t, VecNot>(*env, d, m); }

// The second operand is a general register used for every element. The operations and the choice
// of signed or unsigned type are the same as in the vector-by-vector forms, so a change to one of
// those operations reaches both.
void helper_mve_vadd_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecAdd>(*env, d, n, scalar); }
void helper_mve_vadd_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecAdd>(*env, d, n, scalar); }
void helper_mve_vadd_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecAdd>(*env, d, n, scalar); }
void helper_mve_vsub_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecSub>(*env, d, n, scalar); }
void helper_mve_vsub_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecSub>(*env, d, n, scalar); }
void helper_mve_vsub_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecSub>(*env, d, n, scalar); }
void helper_mve_vmul_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecMul>(*env, d, n, scalar); }
void helper_mve_vmul_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecMul>(*env, d, n, scalar); }
void helper_mve_vmul_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecMul>(*env, d, n, scalar); }
void helper_mve_vhadds_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int8_t, VecHalvingAdd>(*env, d, n, scalar); }
void helper_mve_vhadds_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int16_t, VecHalvingAdd>(*env, d, n, scalar); }
void helper_mve_vhadds_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int32_t, VecHalvingAdd>(*env, d, n, scalar); }
void helper_mve_vhaddu_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecHalvingAdd>(*env, d, n, scalar); }
void helper_mve_vhaddu_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecHalvingAdd>(*env, d, n, scalar); }
void helper_mve_vhaddu_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecHalvingAdd>(*env, d, n, scalar); }
void helper_mve_vhsubs_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int8_t, VecHalvingSub>(*env, d, n, scalar); }
void helper_mve_vhsubs_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int16_t, VecHalvingSub>(*env, d, n, scalar); }
void helper_mve_vhsubs_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int32_t, VecHalvingSub>(*env, d, n, scalar); }
void helper_mve_vhsubu_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecHalvingSub>(*env, d, n, scalar); }
void helper_mve_vhsubu_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecHalvingSub>(*env, d, n, scalar); }
void helper_mve_vhsubu_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecHalvingSub>(*env, d, n, scalar); }
void helper_mve_vqadds_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int8_t, VecSatAdd>(*env, d, n, scalar); }
void helper_mve_vqadds_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int16_t, VecSatAdd>(*env, d, n, scalar); }
void helper_mve_vqadds_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int32_t, VecSatAdd>(*env, d, n, scalar); }
void helper_mve_vqaddu_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecSatAdd>(*env, d, n, scalar); }
void helper_mve_vqaddu_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecSatAdd>(*env, d, n, scalar); }
void helper_mve_vqaddu_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecSatAdd>(*env, d, n, scalar); }
void helper_mve_vqsubs_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int8_t, VecSatSub>(*env, d, n, scalar); }
void helper_mve_vqsubs_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int16_t, VecSatSub>(*env, d, n, scalar); }
void helper_mve_vqsubs_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int32_t, VecSatSub>(*env, d, n, scalar); }
void helper_mve_vqsubu_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint8_t, VecSatSub>(*env, d, n, scalar); }
void helper_mve_vqsubu_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint16_t, VecSatSub>(*env, d, n, scalar); }
void helper_mve_vqsubu_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<uint32_t, VecSatSub>(*env, d, n, scalar); }
void helper_mve_vqdmulh_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int8_t, VecSatDoublingMulHigh<false>>(*env, d, n, scalar); }
void helper_mve_vqdmulh_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int16_t, VecSatDoublingMulHigh<false>>(*env, d, n, scalar); }
void helper_mve_vqdmulh_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int32_t, VecSatDoublingMulHigh<false>>(*env, d, n, scalar); }
void helper_mve_vqrdmulh_scalarb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int8_t, VecSatDoublingMulHigh<true>>(*env, d, n, scalar); }
void helper_mve_vqrdmulh_scalarh(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int16_t, VecSatDoublingMulHigh<true>>(*env, d, n, scalar); }
void helper_mve_vqrdmulh_scalarw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_with_scalar<int32_t, VecSatDoublingMulHigh<true>>(*env, d, n, scalar); }
// Takes a running total and returns the new one, so sums can be chained over several vectors. No
// vector register is written. The type decides how a narrow element is widened: the byte 0xff adds
// -1 or 255. For words, both instances give the same 32-bit sum.
uint32_t helper_mve_vaddvsb(ARMCPUState* env, const void* m, uint32_t accumulator) { return mve_add_across<int8_t>(*env, m, accumulator); }
uint32_t helper_mve_vaddvsh(ARMCPUState* env, const void* m, uint32_t accumulator) { return mve_add_across<int16_t>(*env, m, accumulator); }
uint32_t helper_mve_vaddvsw(ARMCPUState* env, const void* m, uint32_t accumulator) { return mve_add_across<int32_t>(*env, m, accumulator); }
uint32_t helper_mve_vaddvub(ARMCPUState* env, const void* m, uint32_t accumulator) { return mve_add_across<uint8_t>(*env, m, accumulator); }
uint32_t helper_mve_vaddvuh(ARMCPUState* env, const void* m, uint32_t accumulator) { return mve_add_across<uint16_t>(*env, m, accumulator); }
uint32_t helper_mve_vaddvuw(ARMCPUState* env, const void* m, uint32_t accumulator) { return mve_add_across<uint32_t>(*env, m, accumulator); }
// Here the scalar is a factor: d becomes d + n * scalar. The low bits are the same for either
// sign, so one instance per size is enough.
void helper_mve_vmlab(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_accumulate_scalar<uint8_t, VecMla>(*env, d, n, scalar); }
void helper_mve_vmlah(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_accumulate_scalar<uint16_t, VecMla>(*env, d, n, scalar); }
void helper_mve_vmlaw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_accumulate_scalar<uint32_t, VecMla>(*env, d, n, scalar); }
// Here the scalar is the addend: d becomes d * n + scalar. Swapping the two operations would still
// compile, as the arguments are the same.
void helper_mve_vmlasb(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_accumulate_scalar<uint8_t, MveMulAddScalar>(*env, d, n, scalar); }
void helper_mve_vmlash(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_accumulate_scalar<uint16_t, MveMulAddScalar>(*env, d, n, scalar); }
void helper_mve_vmlasw(ARMCPUState* env, void* d, const void* n, uint32_t scalar) { mve_accumulate_scalar<uint32_t, MveMulAddScalar>(*env, d, n, scalar); }
// Comparisons take no destination vector; their outcome goes to the predicate bits in VPR.
// Equality ignores the sign, so it has unsigned instances only.
void helper_mve_vcmpeqb(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint8_t, std::equal_to<>>(*env, n, m); }
void helper_mve_vcmpeqh(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint16_t, std::equal_to<>>(*env, n, m); }
void helper_mve_vcmpeqw(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint32_t, std::equal_to<>>(*env, n, m); }
void helper_mve_vcmpneb(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint8_t, std::not_equal_to<>>(*env, n, m); }
void helper_mve_vcmpneh(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint16_t, std::not_equal_to<>>(*env, n, m); }
void helper_mve_vcmpnew(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint32_t, std::not_equal_to<>>(*env, n, m); }
// The cs and hi conditions are the unsigned orderings; ge, lt, gt and le below are the signed
// ones. For the bytes 0x80 and 0x01, cs holds (128 >= 1) and ge does not (-128 >= 1).
void helper_mve_vcmpcsb(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint8_t, std::greater_equal<>>(*env, n, m); }
void helper_mve_vcmpcsh(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint16_t, std::greater_equal<>>(*env, n, m); }
void helper_mve_vcmpcsw(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint32_t, std::greater_equal<>>(*env, n, m); }
void helper_mve_vcmphib(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint8_t, std::greater<>>(*env, n, m); }
void helper_mve_vcmphih(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint16_t, std::greater<>>(*env, n, m); }
void helper_mve_vcmphiw(ARMCPUState* env, const void* n, const void* m) { mve_compare<uint32_t, std::greater<>>(*env, n, m); }
void helper_mve_vcmpgeb(ARMCPUState* env, const void* n, const void* m) { mve_compare<int8_t, std::greater_equal<>>(*env, n, m); }
void helper_mve_vcmpgeh(ARMCPUState* env, const void* n, const void* m) { mve_compare<int16_t, std::greater_equal<>>(*env, n, m); }
void helper_mve_vcmpgew(ARMCPUState* env, const void* n, const void* m) { mve_compare<int32_t, std::greater_equal<>>(*env, n, m); }
void helper_mve_vcmpltb(ARMCPUState* env, const void* n, const void* m) { mve_compare<int8_t, std::less<>>(*env, n, m); }
void helper_mve_vcmplth(ARMCPUState* env, const void* n, const void* m) { mve_compare<int16_t, std::less<>>(*env, n, m); }
void helper_mve_vcmpltw(ARMCPUState* env, const void* n, const void* m) { mve_compare<int32_t, std::less<>>(*env, n, m); }
void helper_mve_vcmpgtb(ARMCPUState* env, const void* n, const void* m) { mve_compare<int8_t, std::greater<>>(*env, n, m); }
void helper_mve_vcmpgth(ARMCPUState* env, const void* n, const void* m) { mve_compare<int16_t, std::greater<>>(*env, n, m); }
void helper_mve_vcmpgtw(ARMCPUState* env, const void* n, const void* m) { mve_compare<int32_t, std::greater<>>(*env, n, m); }
void helper_mve_vcmpleb(ARMCPUState* env, const void* n, const void* m) { mve_compare<int8_t, std::less_equal<>>(*env, n, m); }
void helper_mve_vcmpleh(ARMCPUState* env, const void* n, const void* m) { mve_compare<int16_t, std::less_equal<>>(*env, n, m); }
void helper_mve_vcmplew(ARMCPUState* env, const void* n, const void* m) { mve_compare<int32_t, std::less_equal<>>(*env, n, m); }

// The guest accesses fault with this helper's return address, so the return address is taken here.
void helper_mve_vldrb(ARMCPUState* env, void* d, uint32_t address) { mve_load<uint8_t, uint8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrh(ARMCPUState* env, void* d, uint32_t address) { mve_load<uint16_t, uint16_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrw(ARMCPUState* env, void* d, uint32_t address) { mve_load<uint32_t, uint32_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
// The first type is the register element, the second the unit in memory. A vldrb_sh thus reads
// eight bytes and sign-extends each to a halfword. Both types have to agree in signedness, because
// it decides between sign and zero extension.
void helper_mve_vldrb_sh(ARMCPUState* env, void* d, uint32_t address) { mve_load<int16_t, int8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrb_sw(ARMCPUState* env, void* d, uint32_t address) { mve_load<int32_t, int8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrb_uh(ARMCPUState* env, void* d, uint32_t address) { mve_load<uint16_t, uint8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrb_uw(ARMCPUState* env, void* d, uint32_t address) { mve_load<uint32_t, uint8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrh_sw(ARMCPUState* env, void* d, uint32_t address) { mve_load<int32_t, int16_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vldrh_uw(ARMCPUState* env, void* d, uint32_t address) { mve_load<uint32_t, uint16_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
// For stores, d is the source register. HOST_RETURN_ADDRESS must be evaluated in the helper
// itself, as in the loads; taken in a deeper call, it would name a place in this file and not the
// translated code.
void helper_mve_vstrb(ARMCPUState* env, void* d, uint32_t address) { mve_store<uint8_t, uint8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vstrh(ARMCPUState* env, void* d, uint32_t address) { mve_store<uint16_t, uint16_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vstrw(ARMCPUState* env, void* d, uint32_t address) { mve_store<uint32_t, uint32_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
// Narrowing stores keep the low part of each element, which is the same for signed and unsigned
// values, so no signed variants are needed.
void helper_mve_vstrb_h(ARMCPUState* env, void* d, uint32_t address) { mve_store<uint16_t, uint8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vstrb_w(ARMCPUState* env, void* d, uint32_t address) { mve_store<uint32_t, uint8_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
void helper_mve_vstrh_w(ARMCPUState* env, void* d, uint32_t address) { mve_store<uint32_t, uint16_t>(*env, d, address, HOST_RETURN_ADDRESS()); }
// clang-format on

void helper_mve_vdup(ARMCPUState* env, void* d, uint32_t value) {
    // The value is written as whole words and no element size is passed, so a byte or halfword
    // must arrive already repeated across the 32 bits: the byte 0x5a as 0x5a5a5a5a. Predication
    // still works per byte.
    mve_detail::finish(*env,
                       mve_detail::for_each_element<uint32_t>(*env, d, [&](VecContext&, intptr_t) { return value; }));
}

// In these four names, b and t select the bottom or top half of each word, sh converts single to
// half, and hs converts half to single.
void helper_mve_vcvtb_sh(ARMCPUState* env, void* d, const void* m) { mve_vcvt_single_to_half(*env, d, m, false); }
void helper_mve_vcvtt_sh(ARMCPUState* env, void* d, const void* m) { mve_vcvt_single_to_half(*env, d, m, true); }
void helper_mve_vcvtb_hs(ARMCPUState* env, void* d, const void* m) { mve_vcvt_half_to_single(*env, d, m, false); }
void helper_mve_vcvtt_hs(ARMCPUState* env, void* d, const void* m) { mve_vcvt_half_to_single(*env, d, m, true); }

// The immediate comes in fully expanded to 64 bits, since no element size is passed. This one
// replaces the old contents of the active lanes; the two below combine the immediate with what d
// holds.
void helper_mve_vmovi(ARMCPUState* env, void* d, uint64_t imm) { mve_with_immediate<MveSecond>(*env, d, imm); }
void helper_mve_vandi(ARMCPUState* env, void* d, uint64_t imm) { mve_with_immediate<MveAnd>(*env, d, imm); }
void helper_mve_vorri(ARMCPUState* env, void* d, uint64_t imm) { mve_with_immediate<MveOrr>(*env, d, imm); }

void helper_mve_vpsel(ARMCPUState* env, void* d, const void* n, const void* m) {
    // P0 is read straight from VPR, not through mve_element_mask: here it is data that selects a
    // source and applies outside a VPT block too. Whether a byte of d may be written at all is a
    // separate question, settled by the usual lane mask. It is captured before the predication
    // state moves on.
    const uint32_t p0 = env->v7m.vpr & VPR_P0_MASK;
    alignas(16) uint8_t a[MVE_QREG_BYTES], b[MVE_QREG_BYTES];
    // Works from copies of both sources, so the result does not depend on whether d is the same
    // register as n or m.
    std::memcpy(a, n, sizeof(a));
    std::memcpy(b, m, sizeof(b));
    // With bit 5 of P0 set, byte 5 comes from n; with it clear, from m.
    mve_detail::finish(*env, mve_detail::for_each_element<uint8_t>(
                                 *env, d, [&](VecContext&, intptr_t i) { return p0 >> i & 1 ? a[i] : b[i]; }));
}

void helper_mve_vpnot(ARMCPUState* env) {
    const uint32_t mask = mve_element_mask(*env);
    const uint32_t beats = mve_eci_mask(env->condexec_bits) & VPR_P0_MASK;
    const uint32_t p0 = env->v7m.vpr & VPR_P0_MASK;
    // Beats that ran earlier keep their P0 bits. In the others a bit becomes 1 if it was 0 and its
    // lane is active, so lanes that are predicated off end up 0. With P0 at 0x00ff, no block and
    // all beats running, the result is 0xff00. With beats 0 and 1 already done, it is 0xffff.
    const uint32_t inverted = (p0 & ~beats) | (mask & beats & ~p0);
    env->v7m.vpr = (env->v7m.vpr & ~VPR_P0_MASK) | (inverted & VPR_P0_MASK);
    // Comes after the store, as the step may flip P0 and has to work on the new value.
    mve_step_predication(*env);
}

// Shifts the whole vector left as one long number, word 0 first, feeding carry in at the bottom
// and returning what falls out at the top. A shift of 0 stands for 32, and larger values must stay
// below 32.
uint32_t helper_mve_vshlc(ARMCPUState* env, void* d, uint32_t carry, uint32_t shift) {
    uint32_t mask = mve_element_mask(*env);
    for (intptr_t e = 0; e < 4; e++, mask >>= 4) {
        // Saved before the merge overwrites the word, because the carry for the next word comes
        // from its old top bits.
        const uint32_t old = lane_get<uint32_t>(d, e);
        // With shift 4, carry 0xa and old 0x12345678, the result is 0x2345678a and the next carry
        // is 0x1. Shift 0 moves a full word: carry goes in and old comes out. It has its own case
        // because shifting a 32-bit value by 32 is undefined in C++.
        const uint32_t result = shift == 0 ? carry : old << shift | (carry & ((1u << shift) - 1));
        mve_detail::mve_merge_bytes<uint32_t>(d, e, result, mask);
        // A word whose lowest lane is off does not take part in the chain: the carry passes over
        // it unchanged to the next active word.
        if (mask & 1) {
            carry = shift == 0 ? old : old >> (32 - shift);
        }
    }
    mve_step_predication(*env);
    return carry;
}

// Builds a tail predicate in P0 with the first masklen lanes on. The count is in bytes, so the
// caller has to scale it: three words are 12. The limit is checked before VPR is touched.
void helper_mve_vctp(ARMCPUState* env, uint32_t masklen) {
    const uint32_t mask = mve_element_mask(*env);
    const uint32_t beats = mve_eci_mask(env->condexec_bits) & VPR_P0_MASK;
    if (masklen > 16) {
        error_report_fatal("assertion failed: masklen <= 16");
    }
    // A masklen of 6 gives 0x003f and one of 16 gives 0xffff, each reduced to lanes that are
    // active and whose beat runs now. Predicated-off lanes therefore become 0.
    const uint32_t active = masklen == 0 ? 0 : mask & beats & ((1u << masklen) - 1);
    // Replaces P0 for the beats that run now, keeps it for those already done, and leaves the VPT
    // mask fields for the step below.
    env->v7m.vpr = (env->v7m.vpr & ~VPR_P0_MASK) | active | (env->v7m.vpr & VPR_P0_MASK & ~beats);
    mve_step_predication(*env);
}

namespace {

using vec_detail::Wide;

/// The scalar shift of a value of `Bits` bits, signed or not: left by a positive count, right (rounded or not)
/// by a negative one. A saturating left shift clamps to `Limit` bits and sets APSR.Q.
template <bool Signed, int Bits, bool Round, bool Saturate, int Limit = Bits>
uint64_t scalar_shift(ARMCPUState& env, uint64_t raw, int count) {
    // Wide has to be signed and wider than 64 bits, as it holds unsigned 64-bit inputs, negative
    // values and shifted results without overflow. A 32-bit signed input arrives zero-extended, so
    // the cast to int32_t restores its sign: 0xffffffff becomes -1.
    const Wide x = Signed ? Wide{Bits == 64 ? int64_t(raw) : int64_t(int32_t(raw))} : Wide{raw};
    // The range follows Limit, not Bits, so a 64-bit shift can saturate at 48 bits. With Limit 48,
    // the signed maximum is 2^47 - 1 and the unsigned one is 2^48 - 1.
    const Wide low = Signed ? -(Wide{1} << (Limit - 1)) : 0;
    const Wide high = Signed ? (Wide{1} << (Limit - 1)) - 1 : (Wide{1} << Limit) - 1;
    Wide result;
    if (count >= 0) {
        if (count < Bits) {
            // Multiplies instead of shifting, so that a negative x needs no special case. The
            // count is at most 63, which keeps even an unsigned 64-bit x within 127 bits.
            result = x * (Wide{1} << count);
        } else {
            // Everything is shifted out. A nonzero value in a saturating shift is set one step
            // outside the range, so that the common clamp below picks the limit and sets Q. Zero
            // stays zero and does not saturate.
            result = !Saturate || x == 0 ? 0 : x < 0 ? low - 1 : high + 1;
        }
    } else {
        const int right = -count;
        if (Round) {
            // Adds half of the last kept unit first: 7 shifted right by 2 gives (7 + 2) >> 2 = 2,
            // where truncation gives 1. A shift by exactly Bits must still be computed, because an
            // unsigned value with its top bit set rounds to 1. Beyond that the result is always 0.
            result = right > Bits ? 0 : (x + (Wide{1} << (right - 1))) >> right;
        } else {
            // Without rounding, a shift by Bits or more leaves copies of the sign: -1 for a
            // negative signed value, otherwise 0.
            result = right >= Bits ? (Signed && x < 0 ? -1 : 0) : x >> right;
        }
    }
    // The clamp covers right shifts as well, which matters when Limit is below Bits: 2^50 shifted
    // right by 1 is 2^49, still too big for 48 bits.
    if (Saturate || Limit != Bits) {
        if (result > high || result < low) {
            // Q is sticky: it is set on saturation and not cleared when a result fits.
            env.QF = 1;
            result = result > high ? high : low;
        }
    }
    // A negative result wraps to its two's complement pattern. The 32-bit helpers then keep the
    // low word.
    return uint64_t(result);
}

}  // namespace

// In all these helpers the count is the low byte of shift, read as signed, so a negative one
// reverses the direction. Helpers named for a right shift negate it, since scalar_shift counts
// left as positive: 3 shifts right by 3, and 0xff shifts left by 1. The negation is done in int,
// so -128 becomes 128 without overflow. This one does not saturate and leaves Q alone.
uint64_t helper_mve_sshrl(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<true, 64, false, false>(*env, value, -int8_t(shift));
}
uint64_t helper_mve_ushll(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<false, 64, false, false>(*env, value, int8_t(shift));
}
// 2^62 shifted left by 1 does not fit a signed 64-bit value, so it gives 2^63 - 1 and sets Q.
uint64_t helper_mve_sqshll(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<true, 64, false, true>(*env, value, int8_t(shift));
}
uint64_t helper_mve_uqshll(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<false, 64, false, true>(*env, value, int8_t(shift));
}
// Rounding applies when the shift goes right, saturation when a negative count turns it into a
// left shift. A shift of 2 turns 7 into 2, and 0xfe turns it into 28.
uint64_t helper_mve_sqrshrl(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<true, 64, true, true>(*env, value, -int8_t(shift));
}
// A positive count goes left and saturates, a negative one goes right and rounds: with a shift of
// 0xff, 3 becomes (3 + 1) >> 1 = 2.
uint64_t helper_mve_uqrshll(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<false, 64, true, true>(*env, value, int8_t(shift));
}
// The input is still a full 64-bit value; the limit applies to the result alone.
uint64_t helper_mve_sqrshrl48(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<true, 64, true, true, 48>(*env, value, -int8_t(shift));
}
// Even a count of 0 can saturate here: 2^48 gives 2^48 - 1 and sets Q.
uint64_t helper_mve_uqrshll48(ARMCPUState* env, uint64_t value, uint32_t shift) {
    return scalar_shift<false, 64, true, true, 48>(*env, value, int8_t(shift));
}
// The clamp has already brought the result into 32 bits, so the cast loses nothing: 0x80000000
// shifted left by 1 gives 0xffffffff and sets Q.
uint32_t helper_mve_uqshl(ARMCPUState* env, uint32_t value, uint32_t shift) {
    return uint32_t(scalar_shift<false, 32, false, true>(*env, value, int8_t(shift)));
}
// 0xc0000000 shifted left by 1 is exactly the minimum, 0x80000000, and leaves Q alone. 0x80000000
// shifted left by 1 is too small, so it stays at the minimum and sets Q.
uint32_t helper_mve_sqshl(ARMCPUState* env, uint32_t value, uint32_t shift) {
    return uint32_t(scalar_shift<true, 32, false, true>(*env, value, int8_t(shift)));
}
uint32_t helper_mve_uqrshl(ARMCPUState* env, uint32_t value, uint32_t shift) {
    return uint32_t(scalar_shift<false, 32, true, true>(*env, value, int8_t(shift)));
}
// A rounded right shift by 32 gives 0 for every signed value, negative ones too: for 0x80000000
// the added half cancels it exactly.
uint32_t helper_mve_sqrshr(ARMCPUState* env, uint32_t value, uint32_t shift) {
    return uint32_t(scalar_shift<true, 32, true, true>(*env, value, -int8_t(shift)));
}

}  // namespace zova
