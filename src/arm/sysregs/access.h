// Access checks that registers of several groups share.
//
// The HCR_EL2 bits tested are those of the effective value, so a trap to EL2 happens only where EL2 is enabled in
// the current security state; a trap to EL3 only where the CPU has EL3.

#pragma once

#include "arm/sysregs/cpreg.h"

namespace zova {

/// HCR_EL2.TID0 to TID3, and TID5, at EL0 and EL1; on an ARMv7 CPU with EL2, HCR's. The AArch32 ID registers of
/// group 3 are those of the CPU's architecture version.
CPAccessResult access_aa64_tid3(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult access_aa32_tid3(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult access_tid2(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult access_tid1(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult access_tid0(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult access_tid5(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// The virtual-memory controls: at EL1, reads trap to EL2 on HCR_EL2.TRVM and writes on TVM.
CPAccessResult access_tvm_trvm(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
/// ACTLR, ACTLR2 and the like: at EL1, trap to EL2 on HCR_EL2.TACR.
CPAccessResult access_tacr(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
/// The EL1 TLB maintenance: at EL1, trap to EL2 on HCR_EL2.TTLB.
CPAccessResult access_ttlb(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// MRS and MSR of DAIF: at EL0, trap unless SCTLR.UMA of the EL0 regime.
CPAccessResult aa64_daif_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
/// SP_EL0 as a register: undefined while it is the current stack pointer.
CPAccessResult sp_el0_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// The pointer authentication keys: below EL2, trap to EL2 unless HCR_EL2.APK; below EL3, to EL3 unless SCR_EL3.APK.
CPAccessResult access_pauth(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// DC ZVA and the tag-setting DC operations: SCTLR.DZE of the EL0 regime, then HCR_EL2.TDZ.
CPAccessResult aa64_zva_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
/// Cache maintenance by address to the point of unification (SCTLR.UCI, HCR_EL2.TPU), or of coherency and
/// persistence (SCTLR.UCI, HCR_EL2.TPCP), and by set and way (HCR_EL2.TSW).
CPAccessResult aa64_cacheop_pou_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult aa64_cacheop_poc_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);
CPAccessResult access_set_way(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// Registers of EL3 that AArch32 reaches from Secure PL1: allowed at EL3; Secure below it, a trap to EL2 when
/// SCR_EL3.EEL2 is set and to EL3 otherwise; Non-secure, undefined.
CPAccessResult access_trap_aa32s_el1(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// CPTR_EL2 and CPTR_EL3: at EL2, trap to EL3 on CPTR_EL3.TCPAC.
CPAccessResult cptr_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read);

/// The current regime is EL2&0: E2H and TGE both set, at EL0 or EL2.
bool arm_in_host_regime(const ARMCPUState* env);
/// The SCTLR of the regime that EL0 runs in.
uint64_t arm_el0_regime_sctlr(const ARMCPUState* env);

}  // namespace zova
