// What a CPU implements: its feature bits, its ID registers, and the tests that read them.

#pragma once

#include <cstdint>

#include "base/util/bitfield.h"

namespace zova {

/// Bit numbers in ARMCPUState::features, for what the ID registers do not tell.
enum ARMFeature {
    // Numbering starts at 0 here and runs on without gaps, and the position of a name is its bit
    // number in the 64-bit features word. Inserting or reordering a name therefore renumbers those
    // after it, so every user of the enum must be built from the same list.
    ARM_FEATURE_AUXCR,
    ARM_FEATURE_XSCALE,
    ARM_FEATURE_IWMMXT,
    ARM_FEATURE_V6,
    ARM_FEATURE_V6K,
    ARM_FEATURE_V7,
    ARM_FEATURE_THUMB2,
    ARM_FEATURE_PMSA,  ///< A protection unit in place of an MMU.
    // Together with aa32_mve this decides whether vfp_write_fpscr() stores QC. With neither, a
    // write leaves the saturation words as they were.
    ARM_FEATURE_NEON,
    // Selects the meaning of part of the FPSCR: with this bit set, vfp_read_fpscr() leaves out LEN
    // and STRIDE, and reports LTPSIZE if the CPU has MVE.
    ARM_FEATURE_M,
    ARM_FEATURE_OMAP_CP15,
    ARM_FEATURE_THUMB2EE,
    ARM_FEATURE_V7MP,
    ARM_FEATURE_V7VE,  ///< The virtualization extensions, apart from EL2 itself.
    ARM_FEATURE_V4T,
    ARM_FEATURE_V5,
    ARM_FEATURE_STRONGARM,
    ARM_FEATURE_VA_TO_PA,  ///< PAR and the address-translation operations.
    ARM_FEATURE_GENERIC_TIMER,
    ARM_FEATURE_MVFR,
    ARM_FEATURE_C15_IMPDEF,  ///< All of c15 reads as zero and ignores writes.
    ARM_FEATURE_CACHE_TEST_CLEAN,
    ARM_FEATURE_CACHE_DIRTY_REG,
    ARM_FEATURE_CACHE_BLOCK_OPS,
    ARM_FEATURE_MPIDR,
    ARM_FEATURE_LPAE,
    // The architecture bits are independent of one another: the number of V8 is above that of V7,
    // but setting its bit does not set the V7 bit. A test for "at least V7" works on a V8 CPU if
    // both bits are set.
    ARM_FEATURE_V8,
    ARM_FEATURE_AARCH64,
    ARM_FEATURE_CBAR,
    ARM_FEATURE_CBAR_RO,
    ARM_FEATURE_EL2,
    ARM_FEATURE_EL3,
    // This is number 32, the first that a 32-bit mask could not hold.
    ARM_FEATURE_THUMB_DSP,
    ARM_FEATURE_PMU,
    ARM_FEATURE_VBAR,
    ARM_FEATURE_M_SECURITY,
    ARM_FEATURE_M_MAIN,
    // The highest number, 37. A 64-bit word has room for numbers up to 63.
    ARM_FEATURE_V8_1M,
};

// The 1 must be 64 bits wide before the shift. With a plain int, ARM_FEATURE_V8_1M would shift by
// 37, which is undefined, while here it gives 0x2000000000.
constexpr uint64_t arm_feature_bit(ARMFeature feature) { return uint64_t{1} << feature; }

/// The ID registers that decide behaviour. They are final once the CPU is realized.
struct ARMIdRegisters {
    // The AArch32 registers are held in 32 bits and the AArch64 ones in 64. The predicates below
    // take their fields straight from these values, so changing a number here changes what the CPU
    // is seen to implement.
    uint32_t id_isar0, id_isar1, id_isar2, id_isar3, id_isar4, id_isar5, id_isar6;
    uint32_t id_mmfr0, id_mmfr1, id_mmfr2, id_mmfr3, id_mmfr4, id_mmfr5;
    // MPROGMOD in id_pfr1 is what aa32_mprofile() reads, and through it the MVE and half-precision
    // tests choose how to understand mvfr1.
    uint32_t id_pfr0, id_pfr1, id_pfr2;
    // The layout of mvfr1 depends on the profile: bits 8 to 11 and 20 to 23 have two names each.
    // Check aa32_mprofile() before giving either range a meaning.
    uint32_t mvfr0, mvfr1, mvfr2;
    uint32_t id_dfr0, id_dfr1;
    uint32_t dbgdidr, dbgdevid, dbgdevid1;
    uint64_t id_aa64isar0, id_aa64isar1;
    uint64_t id_aa64pfr0, id_aa64pfr1;
    uint64_t id_aa64mmfr0, id_aa64mmfr1, id_aa64mmfr2;
    uint64_t id_aa64dfr0, id_aa64dfr1;
    uint64_t id_aa64zfr0, id_aa64smfr0;
    // A reset value and not an ID register. The PMU tests below take the version from id_aa64dfr0
    // and id_dfr0 instead.
    uint64_t pmcr_reset;
};

// The fields of the ID registers, a namespace for each: ID_AA64PFR0::SVE.get(isar.id_aa64pfr0).

// clang-format off
namespace ID_ISAR0 { constexpr BitField CMPBRANCH{12, 4}, DIVIDE{24, 4}; }
namespace ID_ISAR1 { constexpr BitField EXTEND{12, 4}, JAZELLE{28, 4}; }
namespace ID_ISAR2 { constexpr BitField MULTS{16, 4}, MULTU{20, 4}; }
namespace ID_ISAR3 { constexpr BitField SATURATE{0, 4}, SIMD{4, 4}; }
namespace ID_ISAR5 { constexpr BitField AES{4, 4}, SHA1{8, 4}, SHA2{12, 4}, CRC32{16, 4}, RDM{24, 4}, VCMA{28, 4}; }
namespace ID_ISAR6 { constexpr BitField JSCVT{0, 4}, DP{4, 4}, FHM{8, 4}, SB{12, 4}, SPECRES{16, 4}, BF16{20, 4},
                                        I8MM{24, 4}; }
namespace ID_MMFR0 { constexpr BitField VMSA{0, 4}; }
namespace ID_MMFR3 { constexpr BitField PAN{16, 4}; }
namespace ID_MMFR4 { constexpr BitField AC2{4, 4}, XNX{8, 4}, HPDS{16, 4}, CCIDX{24, 4}; }
namespace ID_PFR0  { constexpr BitField DIT{24, 4}, RAS{28, 4}; }
namespace ID_PFR1  { constexpr BitField SECURITY{4, 4}, MPROGMOD{8, 4}, VIRTUALIZATION{12, 4}, GIC{28, 4}; }
namespace ID_PFR2  { constexpr BitField SSBS{4, 4}; }
namespace ID_DFR0  { constexpr BitField COPDBG{0, 4}, COPSDBG{4, 4}, PERFMON{24, 4}; }
namespace MVFR0    { constexpr BitField SIMDREG{0, 4}, FPSP{4, 4}, FPDP{8, 4}, FPTRAP{12, 4}, FPDIVIDE{16, 4},
                                        FPSQRT{20, 4}, FPSHVEC{24, 4}, FPROUND{28, 4}; }
// On M profile, MVE and FP16 take the places of SIMDLS and SIMDHP.
namespace MVFR1    { constexpr BitField FPFTZ{0, 4}, FPDNAN{4, 4}, SIMDLS{8, 4}, MVE{8, 4}, SIMDINT{12, 4},
                                        SIMDSP{16, 4}, SIMDHP{20, 4}, FP16{20, 4}, FPHP{24, 4}, SIMDFMAC{28, 4}; }
namespace MVFR2    { constexpr BitField SIMDMISC{0, 4}, FPMISC{4, 4}; }
namespace DBGDIDR  { constexpr BitField DEVID_IMP{15, 1}, CTX_CMPS{20, 4}, BRPS{24, 4}, WRPS{28, 4}; }
namespace DBGDEVID { constexpr BitField DOUBLELOCK{20, 4}; }

namespace ID_AA64ISAR0 { constexpr BitField AES{4, 4}, SHA1{8, 4}, SHA2{12, 4}, CRC32{16, 4}, ATOMIC{20, 4}, RDM{28, 4},
                                            SHA3{32, 4}, SM3{36, 4}, SM4{40, 4}, DP{44, 4}, FHM{48, 4}, TS{52, 4},
                                            TLB{56, 4}, RNDR{60, 4}; }
namespace ID_AA64ISAR1 { constexpr BitField DPB{0, 4}, APA{4, 4}, API{8, 4}, JSCVT{12, 4}, FCMA{16, 4}, LRCPC{20, 4},
                                            GPA{24, 4}, GPI{28, 4}, FRINTTS{32, 4}, SB{36, 4}, SPECRES{40, 4},
                                            BF16{44, 4}, I8MM{52, 4}; }
namespace ID_AA64PFR0  { constexpr BitField EL0{0, 4}, EL1{4, 4}, EL2{8, 4}, EL3{12, 4}, FP{16, 4}, ADVSIMD{20, 4},
                                            GIC{24, 4}, RAS{28, 4}, SVE{32, 4}, SEL2{36, 4}, DIT{48, 4}, CSV2{56, 4}; }
namespace ID_AA64PFR1  { constexpr BitField BT{0, 4}, SSBS{4, 4}, MTE{8, 4}, SME{24, 4}, CSV2_FRAC{32, 4}; }
namespace ID_AA64MMFR0 { constexpr BitField PARANGE{0, 4}, TGRAN16{20, 4}, TGRAN64{24, 4}, TGRAN4{28, 4},
                                            TGRAN16_2{32, 4}, TGRAN64_2{36, 4}, TGRAN4_2{40, 4}; }
namespace ID_AA64MMFR1 { constexpr BitField HAFDBS{0, 4}, VH{8, 4}, HPDS{12, 4}, LO{16, 4}, PAN{20, 4}, XNX{28, 4},
                                            HCX{40, 4}; }
namespace ID_AA64MMFR2 { constexpr BitField UAO{4, 4}, VARANGE{16, 4}, CCIDX{20, 4}, ST{28, 4}, AT{32, 4}, IDS{36, 4}, FWB{40, 4},
                                            E0PD{60, 4}; }
namespace ID_AA64DFR0  { constexpr BitField DEBUGVER{0, 4}, PMUVER{8, 4}, BRPS{12, 4}, WRPS{20, 4}, CTX_CMPS{28, 4},
                                            PMSVER{32, 4}, DOUBLELOCK{36, 4}; }
namespace ID_AA64ZFR0  { constexpr BitField SVEVER{0, 4}, AES{4, 4}, BITPERM{16, 4}, BF16{20, 4}, SHA3{32, 4},
                                            SM4{40, 4}, I8MM{44, 4}, F32MM{52, 4}, F64MM{56, 4}; }
namespace ID_AA64SMFR0 { constexpr BitField F64F64{48, 1}, I16I64{52, 4}, FA64{63, 1}; }
// clang-format on

/// A test of the ID registers, as cpu_isar_feature() takes. An aa32_ test reads only the AArch32 registers, an
/// aa64_ test only the AArch64 ones, and an any_ test both.
using IsarPredicate = bool (*)(const ARMIdRegisters&);

/// In a field that reads as a signed number, this value means "not implemented".
constexpr unsigned ID_FIELD_ABSENT = 0xf;

// AArch32 instructions.

constexpr bool aa32_thumb_div(const ARMIdRegisters& id) { return ID_ISAR0::DIVIDE.get(id.id_isar0) >= 1; }
// The field counts upwards: 1 is division in Thumb code, and 2 adds the ARM encodings. A CPU with
// 1 passes aa32_thumb_div() and fails here.
constexpr bool aa32_arm_div(const ARMIdRegisters& id) { return ID_ISAR0::DIVIDE.get(id.id_isar0) >= 2; }
// Low-overhead loops and branches. Smaller nonzero values announce plain compare-and-branch, so a
// test for nonzero would accept CPUs that have no such loops.
constexpr bool aa32_lob(const ARMIdRegisters& id) { return ID_ISAR0::CMPBRANCH.get(id.id_isar0) >= 3; }
constexpr bool aa32_jazelle(const ARMIdRegisters& id) { return ID_ISAR1::JAZELLE.get(id.id_isar1); }
// Where a predicate returns a field without comparing it, the conversion to bool makes any nonzero
// value true. Later revisions that raise the value thus keep the feature.
constexpr bool aa32_aes(const ARMIdRegisters& id) { return ID_ISAR5::AES.get(id.id_isar5); }
// The 64-bit polynomial multiply has no field of its own in AArch32. It is the second step of AES:
// 1 means the AES instructions alone, 2 means both.
constexpr bool aa32_pmull(const ARMIdRegisters& id) { return ID_ISAR5::AES.get(id.id_isar5) >= 2; }
constexpr bool aa32_sha1(const ARMIdRegisters& id) { return ID_ISAR5::SHA1.get(id.id_isar5); }
constexpr bool aa32_sha2(const ARMIdRegisters& id) { return ID_ISAR5::SHA2.get(id.id_isar5); }
constexpr bool aa32_crc32(const ARMIdRegisters& id) { return ID_ISAR5::CRC32.get(id.id_isar5); }
constexpr bool aa32_rdm(const ARMIdRegisters& id) { return ID_ISAR5::RDM.get(id.id_isar5); }
constexpr bool aa32_vcma(const ARMIdRegisters& id) { return ID_ISAR5::VCMA.get(id.id_isar5); }
constexpr bool aa32_jscvt(const ARMIdRegisters& id) { return ID_ISAR6::JSCVT.get(id.id_isar6); }
constexpr bool aa32_dp(const ARMIdRegisters& id) { return ID_ISAR6::DP.get(id.id_isar6); }
constexpr bool aa32_fhm(const ARMIdRegisters& id) { return ID_ISAR6::FHM.get(id.id_isar6); }
constexpr bool aa32_sb(const ARMIdRegisters& id) { return ID_ISAR6::SB.get(id.id_isar6); }
constexpr bool aa32_specres(const ARMIdRegisters& id) { return ID_ISAR6::SPECRES.get(id.id_isar6); }
constexpr bool aa32_bf16(const ARMIdRegisters& id) { return ID_ISAR6::BF16.get(id.id_isar6); }
constexpr bool aa32_i8mm(const ARMIdRegisters& id) { return ID_ISAR6::I8MM.get(id.id_isar6); }

// AArch32 floating point, and the M-profile extensions.

constexpr bool aa32_mprofile(const ARMIdRegisters& id) { return ID_PFR1::MPROGMOD.get(id.id_pfr1); }
// Unlike aa32_mve(), this looks at the field without asking for M profile first. The values 1 and
// 2 fall short of the threshold, so having a security extension is not enough.
constexpr bool aa32_m_sec_state(const ARMIdRegisters& id) { return ID_PFR1::SECURITY.get(id.id_pfr1) >= 3; }
// The profile must be tested first, because A profile uses the same four bits for SIMDLS. An
// A-profile CPU with mvfr1 equal to 0x100 has 1 in that field, and would pass as having MVE
// without the guard.
constexpr bool aa32_mve(const ARMIdRegisters& id) { return aa32_mprofile(id) && MVFR1::MVE.get(id.mvfr1) >= 1; }
// The value 1 is MVE with integer operations, and 2 adds floating point. Whatever passes here
// passes aa32_mve() too.
constexpr bool aa32_mve_fp(const ARMIdRegisters& id) { return aa32_mprofile(id) && MVFR1::MVE.get(id.mvfr1) >= 2; }
/// The FP and SIMD register file exists, whichever instructions use it.
constexpr bool aa32_vfp_simd(const ARMIdRegisters& id) { return MVFR0::SIMDREG.get(id.mvfr0); }
// A value of 1 gives 16 double-precision registers, and 2 gives 32. Register numbers from D16 up
// exist if this is true.
constexpr bool aa32_simd_r32(const ARMIdRegisters& id) { return MVFR0::SIMDREG.get(id.mvfr0) >= 2; }
constexpr bool aa32_fpsp_v2(const ARMIdRegisters& id) { return MVFR0::FPSP.get(id.mvfr0) >= 1; }
// Single and double precision have separate fields, and in both 1 stands for the VFPv2 operations
// and 2 for those of VFPv3. The v2 tests remain true on a v3 CPU.
constexpr bool aa32_fpsp_v3(const ARMIdRegisters& id) { return MVFR0::FPSP.get(id.mvfr0) >= 2; }
constexpr bool aa32_fpdp_v2(const ARMIdRegisters& id) { return MVFR0::FPDP.get(id.mvfr0) >= 1; }
constexpr bool aa32_fpdp_v3(const ARMIdRegisters& id) { return MVFR0::FPDP.get(id.mvfr0) >= 2; }
// Either precision is enough, so a CPU with single precision alone passes. Code that needs doubles
// must ask aa32_fpdp_v2() or aa32_fpdp_v3().
constexpr bool aa32_vfp(const ARMIdRegisters& id) { return aa32_fpsp_v2(id) || aa32_fpdp_v2(id); }
// When this is false outside M profile, vfp_write_fpscr() forces the vector length and stride to
// zero, whatever the guest wrote.
constexpr bool aa32_short_vectors(const ARMIdRegisters& id) { return MVFR0::FPSHVEC.get(id.mvfr0); }
constexpr bool aa32_fp16_single_conv(const ARMIdRegisters& id) { return MVFR1::FPHP.get(id.mvfr1) >= 1; }
// FPHP is a ladder: 1 converts between half and single precision, 2 adds half and double, and on A
// profile 3 adds arithmetic.
constexpr bool aa32_fp16_double_conv(const ARMIdRegisters& id) { return MVFR1::FPHP.get(id.mvfr1) >= 2; }
constexpr bool aa32_fp16_arith(const ARMIdRegisters& id) {
    // M profile reports half-precision arithmetic in its own field, and its FPHP speaks of
    // conversions. With FPHP at 2 and FP16 at 1, an M-profile CPU passes through the first arm,
    // where a test of FPHP >= 3 would refuse it.
    return aa32_mprofile(id) ? MVFR1::FP16.get(id.mvfr1) >= 1 : MVFR1::FPHP.get(id.mvfr1) >= 3;
}
constexpr bool aa32_fused_mac(const ARMIdRegisters& id) { return MVFR1::SIMDFMAC.get(id.mvfr1); }
// FPMISC is cumulative, and this and the next three tests are its steps. A value of 3 gives VSEL,
// the directed VCVT and VRINT, but not VMAXNM and VMINNM, which need 4.
constexpr bool aa32_vsel(const ARMIdRegisters& id) { return MVFR2::FPMISC.get(id.mvfr2) >= 1; }
constexpr bool aa32_vcvt_directed(const ARMIdRegisters& id) { return MVFR2::FPMISC.get(id.mvfr2) >= 2; }
constexpr bool aa32_vrint(const ARMIdRegisters& id) { return MVFR2::FPMISC.get(id.mvfr2) >= 3; }
constexpr bool aa32_vminmaxnm(const ARMIdRegisters& id) { return MVFR2::FPMISC.get(id.mvfr2) >= 4; }

// AArch32 system features.

constexpr bool aa32_pxn(const ARMIdRegisters& id) { return ID_MMFR0::VMSA.get(id.id_mmfr0) >= 4; }
constexpr bool aa32_pan(const ARMIdRegisters& id) { return ID_MMFR3::PAN.get(id.id_mmfr3); }
// The second step adds the address translation operations that take PAN into account. A CPU that
// passes here also passes aa32_pan().
constexpr bool aa32_pan2(const ARMIdRegisters& id) { return ID_MMFR3::PAN.get(id.id_mmfr3) >= 2; }
constexpr bool aa32_ac2(const ARMIdRegisters& id) { return ID_MMFR4::AC2.get(id.id_mmfr4); }
constexpr bool aa32_dit(const ARMIdRegisters& id) { return ID_PFR0::DIT.get(id.id_pfr0); }
constexpr bool aa32_ras(const ARMIdRegisters& id) { return ID_PFR0::RAS.get(id.id_pfr0); }
constexpr bool aa32_ssbs(const ARMIdRegisters& id) { return ID_PFR2::SSBS.get(id.id_pfr2); }

// AArch64 instructions.

constexpr bool aa64_aes(const ARMIdRegisters& id) { return ID_AA64ISAR0::AES.get(id.id_aa64isar0); }
// As in AArch32, the polynomial multiply is the value 2 of the AES field, so aa64_aes() holds
// wherever this does.
constexpr bool aa64_pmull(const ARMIdRegisters& id) { return ID_AA64ISAR0::AES.get(id.id_aa64isar0) >= 2; }
constexpr bool aa64_sha1(const ARMIdRegisters& id) { return ID_AA64ISAR0::SHA1.get(id.id_aa64isar0); }
constexpr bool aa64_sha256(const ARMIdRegisters& id) { return ID_AA64ISAR0::SHA2.get(id.id_aa64isar0); }
// SHA-512 shares the SHA2 field with SHA-256: 1 is SHA-256 alone and 2 is both.
constexpr bool aa64_sha512(const ARMIdRegisters& id) { return ID_AA64ISAR0::SHA2.get(id.id_aa64isar0) >= 2; }
constexpr bool aa64_crc32(const ARMIdRegisters& id) { return ID_AA64ISAR0::CRC32.get(id.id_aa64isar0); }
constexpr bool aa64_atomics(const ARMIdRegisters& id) { return ID_AA64ISAR0::ATOMIC.get(id.id_aa64isar0); }
constexpr bool aa64_rdm(const ARMIdRegisters& id) { return ID_AA64ISAR0::RDM.get(id.id_aa64isar0); }
constexpr bool aa64_sha3(const ARMIdRegisters& id) { return ID_AA64ISAR0::SHA3.get(id.id_aa64isar0); }
constexpr bool aa64_sm3(const ARMIdRegisters& id) { return ID_AA64ISAR0::SM3.get(id.id_aa64isar0); }
constexpr bool aa64_sm4(const ARMIdRegisters& id) { return ID_AA64ISAR0::SM4.get(id.id_aa64isar0); }
constexpr bool aa64_dp(const ARMIdRegisters& id) { return ID_AA64ISAR0::DP.get(id.id_aa64isar0); }
constexpr bool aa64_fhm(const ARMIdRegisters& id) { return ID_AA64ISAR0::FHM.get(id.id_aa64isar0); }
constexpr bool aa64_flagm(const ARMIdRegisters& id) { return ID_AA64ISAR0::TS.get(id.id_aa64isar0); }
// TS at 1 brings the first set of flag manipulation instructions, and 2 adds the second, so this
// implies aa64_flagm().
constexpr bool aa64_flagm2(const ARMIdRegisters& id) { return ID_AA64ISAR0::TS.get(id.id_aa64isar0) >= 2; }
constexpr bool aa64_tlbi_os(const ARMIdRegisters& id) { return ID_AA64ISAR0::TLB.get(id.id_aa64isar0); }
// An exact match, unlike the neighbouring tests that use >=: a value above 2 would count as having
// the outer shareable operations but not the range ones.
constexpr bool aa64_tlbi_range(const ARMIdRegisters& id) { return ID_AA64ISAR0::TLB.get(id.id_aa64isar0) == 2; }
constexpr bool aa64_rndr(const ARMIdRegisters& id) { return ID_AA64ISAR0::RNDR.get(id.id_aa64isar0); }
constexpr bool aa64_dpb(const ARMIdRegisters& id) { return ID_AA64ISAR1::DPB.get(id.id_aa64isar1); }
constexpr bool aa64_dpb2(const ARMIdRegisters& id) { return ID_AA64ISAR1::DPB.get(id.id_aa64isar1) >= 2; }
constexpr bool aa64_pauth(const ARMIdRegisters& id) {
    using namespace ID_AA64ISAR1;
    // Address and generic authentication can each use either of two algorithms, with a field for
    // each. One nonzero field is enough: with GPI alone at 1, bit 28 survives the mask and the
    // result is true, although aa64_pauth_architected() is false.
    return id.id_aa64isar1 & (APA.mask() | API.mask() | GPA.mask() | GPI.mask());
}
/// Pointer authentication uses the architected cipher, and not the implementation's own hash.
constexpr bool aa64_pauth_architected(const ARMIdRegisters& id) { return ID_AA64ISAR1::APA.get(id.id_aa64isar1); }
constexpr bool aa64_jscvt(const ARMIdRegisters& id) { return ID_AA64ISAR1::JSCVT.get(id.id_aa64isar1); }
constexpr bool aa64_fcma(const ARMIdRegisters& id) { return ID_AA64ISAR1::FCMA.get(id.id_aa64isar1); }
constexpr bool aa64_lrcpc(const ARMIdRegisters& id) { return ID_AA64ISAR1::LRCPC.get(id.id_aa64isar1); }
// The second step adds load-acquire and store-release forms with an unscaled immediate offset.
constexpr bool aa64_lrcpc2(const ARMIdRegisters& id) { return ID_AA64ISAR1::LRCPC.get(id.id_aa64isar1) >= 2; }
constexpr bool aa64_frintts(const ARMIdRegisters& id) { return ID_AA64ISAR1::FRINTTS.get(id.id_aa64isar1); }
constexpr bool aa64_sb(const ARMIdRegisters& id) { return ID_AA64ISAR1::SB.get(id.id_aa64isar1); }
constexpr bool aa64_specres(const ARMIdRegisters& id) { return ID_AA64ISAR1::SPECRES.get(id.id_aa64isar1); }
constexpr bool aa64_bf16(const ARMIdRegisters& id) { return ID_AA64ISAR1::BF16.get(id.id_aa64isar1); }
constexpr bool aa64_i8mm(const ARMIdRegisters& id) { return ID_AA64ISAR1::I8MM.get(id.id_aa64isar1); }
// Here zero means present: 0 is floating point without half-precision arithmetic, 1 is with it,
// and 0xf is none at all. Testing for nonzero, as most predicates do, would get both 0 and 0xf
// wrong.
constexpr bool aa64_fp_simd(const ARMIdRegisters& id) { return ID_AA64PFR0::FP.get(id.id_aa64pfr0) != ID_FIELD_ABSENT; }
// Equality matters: >= 1 would also accept 0xf, the value for a CPU without floating point.
constexpr bool aa64_fp16(const ARMIdRegisters& id) { return ID_AA64PFR0::FP.get(id.id_aa64pfr0) == 1; }

// SVE and SME.

constexpr bool aa64_sve(const ARMIdRegisters& id) { return ID_AA64PFR0::SVE.get(id.id_aa64pfr0); }
// This and the tests of id_aa64zfr0 after it do not look at aa64_sve(). They rely on that register
// being zero when SVE is absent.
constexpr bool aa64_sve2(const ARMIdRegisters& id) { return ID_AA64ZFR0::SVEVER.get(id.id_aa64zfr0); }
constexpr bool aa64_sve2p1(const ARMIdRegisters& id) { return ID_AA64ZFR0::SVEVER.get(id.id_aa64zfr0) >= 2; }
constexpr bool aa64_sve2_aes(const ARMIdRegisters& id) { return ID_AA64ZFR0::AES.get(id.id_aa64zfr0); }
constexpr bool aa64_sve2_pmull128(const ARMIdRegisters& id) { return ID_AA64ZFR0::AES.get(id.id_aa64zfr0) >= 2; }
constexpr bool aa64_sve2_bitperm(const ARMIdRegisters& id) { return ID_AA64ZFR0::BITPERM.get(id.id_aa64zfr0); }
constexpr bool aa64_sve2_sha3(const ARMIdRegisters& id) { return ID_AA64ZFR0::SHA3.get(id.id_aa64zfr0); }
constexpr bool aa64_sve2_sm4(const ARMIdRegisters& id) { return ID_AA64ZFR0::SM4.get(id.id_aa64zfr0); }
constexpr bool aa64_sve_bf16(const ARMIdRegisters& id) { return ID_AA64ZFR0::BF16.get(id.id_aa64zfr0); }
constexpr bool aa64_sve_i8mm(const ARMIdRegisters& id) { return ID_AA64ZFR0::I8MM.get(id.id_aa64zfr0); }
constexpr bool aa64_sve_f32mm(const ARMIdRegisters& id) { return ID_AA64ZFR0::F32MM.get(id.id_aa64zfr0); }
constexpr bool aa64_sve_f64mm(const ARMIdRegisters& id) { return ID_AA64ZFR0::F64MM.get(id.id_aa64zfr0); }
constexpr bool aa64_sme(const ARMIdRegisters& id) { return ID_AA64PFR1::SME.get(id.id_aa64pfr1); }
constexpr bool aa64_sme_f64f64(const ARMIdRegisters& id) { return ID_AA64SMFR0::F64F64.get(id.id_aa64smfr0); }
// This four-bit field is all ones when the feature exists, so 0xf means present here, the opposite
// of ID_FIELD_ABSENT.
constexpr bool aa64_sme_i16i64(const ARMIdRegisters& id) { return ID_AA64SMFR0::I16I64.get(id.id_aa64smfr0) == 0xf; }
constexpr bool aa64_sme_fa64(const ARMIdRegisters& id) { return ID_AA64SMFR0::FA64.get(id.id_aa64smfr0); }

// AArch64 system features.

constexpr bool aa64_aa32_el0(const ARMIdRegisters& id) { return ID_AA64PFR0::EL0.get(id.id_aa64pfr0) >= 2; }
// In the exception level fields 1 is AArch64 only and 2 is both states. Zero, for a level that
// does not exist, fails as well.
constexpr bool aa64_aa32_el1(const ARMIdRegisters& id) { return ID_AA64PFR0::EL1.get(id.id_aa64pfr0) >= 2; }
constexpr bool aa64_aa32_el2(const ARMIdRegisters& id) { return ID_AA64PFR0::EL2.get(id.id_aa64pfr0) >= 2; }
constexpr bool aa64_ras(const ARMIdRegisters& id) { return ID_AA64PFR0::RAS.get(id.id_aa64pfr0); }
// The value 1 is the basic RAS extension; the double fault controls come with 2.
constexpr bool aa64_double_fault(const ARMIdRegisters& id) { return ID_AA64PFR0::RAS.get(id.id_aa64pfr0) >= 2; }
constexpr bool aa64_sel2(const ARMIdRegisters& id) { return ID_AA64PFR0::SEL2.get(id.id_aa64pfr0); }
constexpr bool aa64_dit(const ARMIdRegisters& id) { return ID_AA64PFR0::DIT.get(id.id_aa64pfr0); }
constexpr bool aa64_scxtnum(const ARMIdRegisters& id) {
    const uint64_t csv2 = ID_AA64PFR0::CSV2.get(id.id_aa64pfr0);
    // The context number registers come with CSV2 at 2, or with CSV2 at 1 if the fractional field
    // is at least 2. CSV2 1 with CSV2_FRAC 1 fails, and so does CSV2 0 with CSV2_FRAC 2, since the
    // fraction refines the value 1 alone.
    return csv2 >= 2 || (csv2 == 1 && ID_AA64PFR1::CSV2_FRAC.get(id.id_aa64pfr1) >= 2);
}
constexpr bool aa64_bti(const ARMIdRegisters& id) { return ID_AA64PFR1::BT.get(id.id_aa64pfr1); }
constexpr bool aa64_ssbs(const ARMIdRegisters& id) { return ID_AA64PFR1::SSBS.get(id.id_aa64pfr1); }
/// The MTE instructions and registers exist, though perhaps no tag storage.
constexpr bool aa64_mte_insns(const ARMIdRegisters& id) { return ID_AA64PFR1::MTE.get(id.id_aa64pfr1); }
/// Tags are stored and checked.
constexpr bool aa64_mte(const ARMIdRegisters& id) { return ID_AA64PFR1::MTE.get(id.id_aa64pfr1) >= 2; }
constexpr bool aa64_hw_access_flag(const ARMIdRegisters& id) { return ID_AA64MMFR1::HAFDBS.get(id.id_aa64mmfr1); }
// HAFDBS at 1 lets the table walk set the access flag, and 2 adds the dirty state. Dirty tracking
// thus implies aa64_hw_access_flag().
constexpr bool aa64_hw_dirty(const ARMIdRegisters& id) { return ID_AA64MMFR1::HAFDBS.get(id.id_aa64mmfr1) >= 2; }
constexpr bool aa64_vh(const ARMIdRegisters& id) { return ID_AA64MMFR1::VH.get(id.id_aa64mmfr1); }
constexpr bool aa64_lor(const ARMIdRegisters& id) { return ID_AA64MMFR1::LO.get(id.id_aa64mmfr1); }
constexpr bool aa64_pan(const ARMIdRegisters& id) { return ID_AA64MMFR1::PAN.get(id.id_aa64mmfr1); }
constexpr bool aa64_pan2(const ARMIdRegisters& id) { return ID_AA64MMFR1::PAN.get(id.id_aa64mmfr1) >= 2; }
constexpr bool aa64_hcx(const ARMIdRegisters& id) { return ID_AA64MMFR1::HCX.get(id.id_aa64mmfr1); }
constexpr bool aa64_uao(const ARMIdRegisters& id) { return ID_AA64MMFR2::UAO.get(id.id_aa64mmfr2); }
/// Large system extensions 2: single-copy atomicity within 16 bytes, and SCTLR_ELx.nAA.
constexpr bool aa64_lse2(const ARMIdRegisters& id) { return ID_AA64MMFR2::AT.get(id.id_aa64mmfr2); }
// True for any VARANGE above zero, which announces virtual addresses larger than 48 bits.
constexpr bool aa64_lva(const ARMIdRegisters& id) { return ID_AA64MMFR2::VARANGE.get(id.id_aa64mmfr2); }
constexpr bool aa64_ttst(const ARMIdRegisters& id) { return ID_AA64MMFR2::ST.get(id.id_aa64mmfr2); }
constexpr bool aa64_idst(const ARMIdRegisters& id) { return ID_AA64MMFR2::IDS.get(id.id_aa64mmfr2); }
constexpr bool aa64_fwb(const ARMIdRegisters& id) { return ID_AA64MMFR2::FWB.get(id.id_aa64mmfr2); }
constexpr bool aa64_e0pd(const ARMIdRegisters& id) { return ID_AA64MMFR2::E0PD.get(id.id_aa64mmfr2); }
// The version field starts well above zero: 6 is the Armv8.0 debug architecture and 8 that of
// Armv8.2. A test for nonzero would accept them all.
constexpr bool aa64_debug_v8p2(const ARMIdRegisters& id) { return ID_AA64DFR0::DEBUGVER.get(id.id_aa64dfr0) >= 8; }

// Features that either execution state may announce.

constexpr bool any_fp16(const ARMIdRegisters& id) { return aa64_fp16(id) || aa32_fp16_arith(id); }
constexpr bool any_ras(const ARMIdRegisters& id) { return aa64_ras(id) || aa32_ras(id); }
constexpr bool any_specres(const ARMIdRegisters& id) { return aa64_specres(id) || aa32_specres(id); }
constexpr bool any_xnx(const ARMIdRegisters& id) {
    // Either register is enough, so a CPU with one execution state, whose registers for the other
    // are zero, is still judged by those it has.
    return ID_AA64MMFR1::XNX.get(id.id_aa64mmfr1) || ID_MMFR4::XNX.get(id.id_mmfr4);
}
constexpr bool any_ccidx(const ARMIdRegisters& id) {
    return ID_AA64MMFR2::CCIDX.get(id.id_aa64mmfr2) || ID_MMFR4::CCIDX.get(id.id_mmfr4);
}

/// Whether a PMU version field names at least this version. Its top value is a PMU of the implementation's own.
constexpr bool pmu_version_at_least(uint64_t field, unsigned version) { return field >= version && field != 0xf; }

// The two fields number their versions alike from 4 upwards. Below that they differ: PMUv3 is 1 in
// PMUVER but 3 in PERFMON, so a smaller argument would not ask the same question of both.
constexpr bool any_pmu_at_least(const ARMIdRegisters& id, unsigned version) {
    // The two fields are checked separately, so 0xf in one does not spoil the other. With PMUVER
    // 0xf, PERFMON 4 and version 4, the first test fails, the second succeeds, and the result is
    // true.
    return pmu_version_at_least(ID_AA64DFR0::PMUVER.get(id.id_aa64dfr0), version) ||
           pmu_version_at_least(ID_DFR0::PERFMON.get(id.id_dfr0), version);
}
constexpr bool aa32_pmuv3p1(const ARMIdRegisters& id) {
    // Reads the AArch32 field alone, so a CPU that announces the version only in PMUVER fails here
    // and passes any_pmuv3p1().
    return pmu_version_at_least(ID_DFR0::PERFMON.get(id.id_dfr0), 4);
}
constexpr bool any_pmuv3p1(const ARMIdRegisters& id) { return any_pmu_at_least(id, 4); }
// The field values do not follow the digit in the name: 4 is PMUv3p1, 5 is PMUv3p4 and 6 is
// PMUv3p5. A field of 5 passes this test and any_pmuv3p1(), and fails any_pmuv3p5().
constexpr bool any_pmuv3p4(const ARMIdRegisters& id) { return any_pmu_at_least(id, 5); }
constexpr bool any_pmuv3p5(const ARMIdRegisters& id) { return any_pmu_at_least(id, 6); }

}  // namespace zova
