// The optional instructions of the host processor that the code generator can use.

#pragma once

namespace zova {

struct HostFeatures {
    bool bmi1, bmi2, popcnt, lzcnt, movbe;
    bool avx1;      ///< Without it there are no host vectors at all.
    bool avx2;      ///< 256-bit vectors, broadcasts and shifts by a vector.
    bool avx512vl;  ///< The three below are never set without it.
    bool avx512bw, avx512dq, avx512vbmi2;
    bool fma;  ///< The fused multiply-add of three operands: never set without avx1.
    bool aes, pclmul;
    bool sha;  ///< The SHA-256 rounds, which have no VEX form: never set without avx1.  ///< The AES rounds and the
               ///< carry-less product, in their VEX forms: never set without avx1.
};

/// What both the processor and the operating system support.
HostFeatures host_features_probe();

/// Set by tcg_init(). It may lose features between two translations.
extern constinit HostFeatures host_features;

}  // namespace zova
