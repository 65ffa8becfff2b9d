// Asks the host processor what it can do.

#include "jit/tcg/x86_64/host_features.h"

#include <cpuid.h>

namespace zova {

// Combines three CPUID leaves with the register state that the operating system enables into one
// set of flags, with the vector flags worked out in order because later ones build on earlier
// ones.
constinit HostFeatures host_features{};

namespace {

struct CpuidLeaf {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;

    /// All zeros for a leaf beyond the last.
    explicit CpuidLeaf(unsigned leaf) { __get_cpuid_count(leaf, 0, &eax, &ebx, &ecx, &edx); }
};

// The register state that the operating system saves, as bits of XCR0.
constexpr unsigned XSTATE_AVX = 0x06;
constexpr unsigned XSTATE_AVX512 = 0xe0;

// XGETBV returns XCR0 in two halves; the low one suffices, since both masks above lie within it.
unsigned read_xcr0() {
    unsigned low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

}  // namespace

HostFeatures host_features_probe() {
    const CpuidLeaf basic(1), structured(7), extended(0x80000001);
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set; the zero used instead keeps
    // every AVX-dependent flag false.
    const unsigned xstate = basic.ecx & bit_OSXSAVE ? read_xcr0() : 0;

    HostFeatures f{};
    f.bmi1 = structured.ebx & bit_BMI;
    f.bmi2 = structured.ebx & bit_BMI2;
    f.popcnt = basic.ecx & bit_POPCNT;
    f.lzcnt = extended.ecx & bit_LZCNT;
    f.movbe = basic.ecx & bit_MOVBE;
    // Both state bits are needed: an xstate of 0x03 masks to 0x02, not 0x06, so avx1 stays false.
    f.avx1 = (xstate & XSTATE_AVX) == XSTATE_AVX && (basic.ecx & bit_AVX);
    f.avx2 = f.avx1 && (structured.ebx & bit_AVX2);
    // An xstate of 0x07 passes for avx1 but masks to 0 here, which also clears the three flags
    // below.
    f.avx512vl = f.avx2 && (xstate & XSTATE_AVX512) == XSTATE_AVX512 && (structured.ebx & bit_AVX512F) &&
                 (structured.ebx & bit_AVX512VL);
    f.avx512bw = f.avx512vl && (structured.ebx & bit_AVX512BW);
    f.avx512dq = f.avx512vl && (structured.ebx & bit_AVX512DQ);
    f.avx512vbmi2 = f.avx512vl && (structured.ecx & bit_AVX512VBMI2);
    f.fma = f.avx1 && (basic.ecx & bit_FMA);
    f.aes = f.avx1 && (basic.ecx & bit_AES);
    f.pclmul = f.avx1 && (basic.ecx & bit_PCLMUL);
    f.sha = f.avx1 && (structured.ebx & bit_SHA);
    return f;
}

}  // namespace zova
