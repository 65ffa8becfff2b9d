// The bits of the control registers that more than one part of the CPU looks at.

#pragma once

#include <cstdint>

#include "base/util/bitfield.h"

namespace zova {

// clang-format off

// SCTLR_ELx, and AArch32's SCTLR and HSCTLR. Some positions have had more than one meaning.
constexpr uint64_t SCTLR_M        = 1ull << 0;
constexpr uint64_t SCTLR_A        = 1ull << 1;
constexpr uint64_t SCTLR_CP15BEN  = 1ull << 5;
constexpr uint64_t SCTLR_NAA      = 1ull << 6;   // AArch64, with LSE2
constexpr uint64_t SCTLR_B        = 1ull << 7;   // before v7
constexpr uint64_t SCTLR_ITD      = 1ull << 7;   // v8
constexpr uint64_t SCTLR_S        = 1ull << 8;   // before v7
constexpr uint64_t SCTLR_SED      = 1ull << 8;   // v8
constexpr uint64_t SCTLR_R        = 1ull << 9;   // before v7
constexpr uint64_t SCTLR_UMA      = 1ull << 9;   // AArch64
constexpr uint64_t SCTLR_ENRCTX   = 1ull << 10;
constexpr uint64_t SCTLR_I        = 1ull << 12;
constexpr uint64_t SCTLR_V        = 1ull << 13;  // AArch32
constexpr uint64_t SCTLR_ENDB     = 1ull << 13;  // AArch64
constexpr uint64_t SCTLR_DZE      = 1ull << 14;
constexpr uint64_t SCTLR_UCT      = 1ull << 15;
constexpr uint64_t SCTLR_NTWI     = 1ull << 16;
constexpr uint64_t SCTLR_BR       = 1ull << 17;  // PMSA
constexpr uint64_t SCTLR_WXN      = 1ull << 19;
constexpr uint64_t SCTLR_UWXN     = 1ull << 20;  // AArch32
constexpr uint64_t SCTLR_TSCXT    = 1ull << 20;  // AArch64
constexpr uint64_t SCTLR_XP       = 1ull << 23;  // v6
constexpr uint64_t SCTLR_SPAN     = 1ull << 23;
constexpr uint64_t SCTLR_E0E      = 1ull << 24;
constexpr uint64_t SCTLR_EE       = 1ull << 25;
constexpr uint64_t SCTLR_UCI      = 1ull << 26;
constexpr uint64_t SCTLR_NMFI     = 1ull << 27;  // AArch32
constexpr uint64_t SCTLR_ENDA     = 1ull << 27;  // AArch64
constexpr uint64_t SCTLR_AFE      = 1ull << 29;
constexpr uint64_t SCTLR_TE       = 1ull << 30;  // AArch32
constexpr uint64_t SCTLR_ENIB     = 1ull << 30;  // AArch64
constexpr uint64_t SCTLR_DSSBS_32 = 1ull << 31;  // AArch32
constexpr uint64_t SCTLR_ENIA     = 1ull << 31;  // AArch64
constexpr uint64_t SCTLR_BT0      = 1ull << 35;
constexpr uint64_t SCTLR_BT1      = 1ull << 36;
constexpr uint64_t SCTLR_ITFSB    = 1ull << 37;
constexpr BitField SCTLR_TCF0{38, 2};
constexpr BitField SCTLR_TCF{40, 2};
constexpr uint64_t SCTLR_ATA0     = 1ull << 42;
constexpr uint64_t SCTLR_ATA      = 1ull << 43;
constexpr uint64_t SCTLR_DSSBS_64 = 1ull << 44;
constexpr uint64_t SCTLR_ENTP2    = 1ull << 60;

// HCR_EL2.
constexpr uint64_t HCR_VM      = 1ull << 0;
constexpr uint64_t HCR_SWIO    = 1ull << 1;
constexpr uint64_t HCR_PTW     = 1ull << 2;
constexpr uint64_t HCR_FMO     = 1ull << 3;
constexpr uint64_t HCR_IMO     = 1ull << 4;
constexpr uint64_t HCR_AMO     = 1ull << 5;
constexpr uint64_t HCR_VF      = 1ull << 6;
constexpr uint64_t HCR_VI      = 1ull << 7;
constexpr uint64_t HCR_VSE     = 1ull << 8;
constexpr uint64_t HCR_FB      = 1ull << 9;
constexpr uint64_t HCR_BSU     = 3ull << 10;
constexpr uint64_t HCR_DC      = 1ull << 12;
constexpr uint64_t HCR_TWI     = 1ull << 13;
constexpr uint64_t HCR_TWE     = 1ull << 14;
constexpr uint64_t HCR_TID0    = 1ull << 15;
constexpr uint64_t HCR_TID1    = 1ull << 16;
constexpr uint64_t HCR_TID2    = 1ull << 17;
constexpr uint64_t HCR_TID3    = 1ull << 18;
constexpr uint64_t HCR_TSC     = 1ull << 19;
constexpr uint64_t HCR_TIDCP   = 1ull << 20;
constexpr uint64_t HCR_TACR    = 1ull << 21;
constexpr uint64_t HCR_TSW     = 1ull << 22;
constexpr uint64_t HCR_TPCP    = 1ull << 23;
constexpr uint64_t HCR_TPU     = 1ull << 24;
constexpr uint64_t HCR_TTLB    = 1ull << 25;
constexpr uint64_t HCR_TVM     = 1ull << 26;
constexpr uint64_t HCR_TGE     = 1ull << 27;
constexpr uint64_t HCR_TDZ     = 1ull << 28;
constexpr uint64_t HCR_HCD     = 1ull << 29;
constexpr uint64_t HCR_TRVM    = 1ull << 30;
constexpr uint64_t HCR_RW      = 1ull << 31;
constexpr uint64_t HCR_CD      = 1ull << 32;
constexpr uint64_t HCR_ID      = 1ull << 33;
constexpr uint64_t HCR_E2H     = 1ull << 34;
constexpr uint64_t HCR_TLOR    = 1ull << 35;
constexpr uint64_t HCR_TERR    = 1ull << 36;
constexpr uint64_t HCR_TEA     = 1ull << 37;
constexpr uint64_t HCR_MIOCNCE = 1ull << 38;
constexpr uint64_t HCR_APK     = 1ull << 40;
constexpr uint64_t HCR_API     = 1ull << 41;
constexpr uint64_t HCR_NV      = 1ull << 42;
constexpr uint64_t HCR_FWB     = 1ull << 46;
constexpr uint64_t HCR_TID4    = 1ull << 49;
constexpr uint64_t HCR_TICAB   = 1ull << 50;
constexpr uint64_t HCR_TOCU    = 1ull << 52;
constexpr uint64_t HCR_ENSCXT  = 1ull << 53;
constexpr uint64_t HCR_TTLBIS  = 1ull << 54;
constexpr uint64_t HCR_TTLBOS  = 1ull << 55;
constexpr uint64_t HCR_ATA     = 1ull << 56;
constexpr uint64_t HCR_DCT     = 1ull << 57;
constexpr uint64_t HCR_TID5    = 1ull << 58;

// SCR_EL3.
constexpr uint64_t SCR_NS     = 1ull << 0;
constexpr uint64_t SCR_IRQ    = 1ull << 1;
constexpr uint64_t SCR_FIQ    = 1ull << 2;
constexpr uint64_t SCR_EA     = 1ull << 3;
constexpr uint64_t SCR_FW     = 1ull << 4;
constexpr uint64_t SCR_AW     = 1ull << 5;
constexpr uint64_t SCR_NET    = 1ull << 6;
constexpr uint64_t SCR_SMD    = 1ull << 7;
constexpr uint64_t SCR_HCE    = 1ull << 8;
constexpr uint64_t SCR_SIF    = 1ull << 9;
constexpr uint64_t SCR_RW     = 1ull << 10;
constexpr uint64_t SCR_ST     = 1ull << 11;
constexpr uint64_t SCR_TWI    = 1ull << 12;
constexpr uint64_t SCR_TWE    = 1ull << 13;
constexpr uint64_t SCR_TLOR   = 1ull << 14;
constexpr uint64_t SCR_TERR   = 1ull << 15;
constexpr uint64_t SCR_APK    = 1ull << 16;
constexpr uint64_t SCR_API    = 1ull << 17;
constexpr uint64_t SCR_EEL2   = 1ull << 18;
constexpr uint64_t SCR_EASE   = 1ull << 19;
constexpr uint64_t SCR_NMEA   = 1ull << 20;
constexpr uint64_t SCR_ENSCXT = 1ull << 25;
constexpr uint64_t SCR_ATA    = 1ull << 26;
constexpr uint64_t SCR_HXEN   = 1ull << 38;
constexpr uint64_t SCR_ENTP2  = 1ull << 41;

// CPACR_EL1, and CPTR_EL2 while HCR_EL2.E2H is set.
constexpr BitField CPACR_ZEN{16, 2};
constexpr BitField CPACR_FPEN{20, 2};
constexpr BitField CPACR_SMEN{24, 2};
// The AArch32 CPACR before ARMv8: Advanced SIMD, and D16 to D31, taken away while the FP unit stays open.
constexpr uint64_t CPACR_ASEDIS = 1ull << 31;
constexpr uint64_t CPACR_D32DIS = 1ull << 30;

// CPTR_EL2 while HCR_EL2.E2H is clear, and CPTR_EL3.
constexpr uint64_t CPTR_TZ    = 1ull << 8;   // EL2
constexpr uint64_t CPTR_EZ    = 1ull << 8;   // EL3
constexpr uint64_t CPTR_TFP   = 1ull << 10;
constexpr uint64_t CPTR_TSM   = 1ull << 12;  // EL2
constexpr uint64_t CPTR_ESM   = 1ull << 12;  // EL3
constexpr uint64_t CPTR_TCPAC = 1ull << 31;
constexpr uint64_t HCPTR_TASE = 1ull << 15;  // ARMv7's HCPTR: Advanced SIMD alone

// NSACR, on every profile.
constexpr uint32_t NSACR_CP10 = 1u << 10;
constexpr uint32_t NSACR_CP11 = 1u << 11;
// With an AArch32 EL3: Non-secure state's D16 to D31, and its Advanced SIMD, taken away by the Secure side.
constexpr uint32_t NSACR_NSD32DIS = 1u << 14;
constexpr uint32_t NSACR_NSASEDIS = 1u << 15;

// HSTR_EL2, above its bit for each CRn.
constexpr uint64_t HSTR_TTEE  = 1ull << 16;
constexpr uint64_t HSTR_TJDBX = 1ull << 17;

// MDCR_EL2 and MDCR_EL3.
constexpr BitField MDCR_HPMN{0, 5};          // EL2
constexpr uint64_t MDCR_TPMCR = 1ull << 5;   // EL2
constexpr uint64_t MDCR_TPM   = 1ull << 6;
constexpr uint64_t MDCR_HPME  = 1ull << 7;   // EL2
constexpr uint64_t MDCR_TDE   = 1ull << 8;   // EL2
constexpr uint64_t MDCR_TDA   = 1ull << 9;
constexpr uint64_t MDCR_TDOSA = 1ull << 10;
constexpr uint64_t MDCR_TDRA  = 1ull << 11;  // EL2
constexpr BitField MDCR_SPD32{14, 2};        // EL3
constexpr uint64_t MDCR_SDD   = 1ull << 16;  // EL3
constexpr uint64_t MDCR_HPMD  = 1ull << 17;  // EL2
constexpr uint64_t MDCR_SPME  = 1ull << 17;  // EL3
constexpr uint64_t MDCR_HCCD  = 1ull << 23;  // EL2
constexpr uint64_t MDCR_SCCD  = 1ull << 23;  // EL3
constexpr uint64_t MDCR_HLP   = 1ull << 26;  // EL2

// TTBCR.
constexpr BitField TTBCR_N{0, 3};
constexpr uint64_t TTBCR_PD0 = 1ull << 4;
constexpr uint64_t TTBCR_PD1 = 1ull << 5;
constexpr uint64_t TTBCR_EAE = 1ull << 31;
/// The process ID of FCSEIDR, by which the Fast Context Switch Extension moves the low 32 MB.
constexpr uint32_t FCSEIDR_PID = 0xfe000000;

// TCR_EL1, and TCR_EL2 with E2H: where the ASID comes from.
constexpr uint64_t TCR_A1 = 1ull << 22;
constexpr uint64_t TCR_AS = 1ull << 36;

// ZCR_ELx and SMCR_ELx.
constexpr BitField VECTOR_CR_LEN{0, 4};
constexpr uint64_t SMCR_FA64 = 1ull << 31;

constexpr uint32_t FPEXC_EN = 1u << 30;

// clang-format on

}  // namespace zova
