// Translation faults: the record that the page-table walkers fill, its status values, and the hooks through which the
// execution engine asks for translations and reports memory errors.

#pragma once

#include <cstdint>

#include "arm/cpu/mmu_index.h"
#include "jit/exec/tlb_entry.h"
#include "machine/memory/memattrs.h"

namespace zova {

struct ARMCPU;
struct ARMCPUState;
struct CPU;

enum ARMFaultKind : uint8_t {
    ARMFault_None,
    ARMFault_AccessFlagClear,
    ARMFault_Misaligned,
    ARMFault_NoRegion,
    ARMFault_DomainDenied,
    ARMFault_NoPermission,
    ARMFault_NoTranslation,
    ARMFault_AddressTooWide,
    ARMFault_ExternalAbort,
    ARMFault_ExternalAbortOnWalk,
    ARMFault_ParityError,
    ARMFault_ParityErrorOnWalk,
    ARMFault_AsyncParityError,
    ARMFault_AsyncExternalAbort,
    ARMFault_DebugEvent,
    ARMFault_TLBConflictAbort,
    ARMFault_NoAtomicUpdate,
    ARMFault_LockdownAbort,
    ARMFault_ExclusiveAbort,
    ARMFault_CacheMaintenance,
    ARMFault_NSCEntry,     ///< M profile: Non-secure code ran into Secure non-secure-callable memory.
    ARMFault_SecureFault,  ///< M profile: a security attribution fault.
};

/// Why a translation was refused. Zeroed by the caller; the walker fills it only on failure.
struct ARMFaultInfo {
    ARMFaultKind type;
    uint64_t fault_ipa;  ///< The intermediate physical address of a stage-2 fault.
    int level;           ///< -1 to 3.
    int domain;          ///< Of a short-descriptor fault.
    bool at_stage2;
    bool on_s1_walk;    ///< The fault was on fetching a stage-1 descriptor.
    bool s2_nonsecure;  ///< The faulting stage-2 walk was the Non-secure one.
    bool ext_abort;     ///< Set unless the memory system answered with a decode error.
};

/// A synchronous external abort, or a parity error, on the access or on a table walk.
bool is_synchronous_external_abort(const ARMFaultInfo* fi);
/// A synchronous external abort that EL3 routes to itself with SCR_EL3.EA (SCR.EA): from any level, EL3 included,
/// ahead of any routing to EL2. An AArch32 EL3 takes it in Monitor mode.
bool external_abort_goes_to_el3(const ARMCPUState* env, const ARMFaultInfo* fi);
/// A synchronous external abort from EL0 or EL1 that EL2 routes to itself with HCR_EL2.TEA (HCR2.TEA), where EL3
/// does not take it.
bool external_abort_goes_to_el2(const ARMCPUState* env, const ARMFaultInfo* fi);
/// An abort that an AArch32 EL3 takes in Monitor mode.
bool aarch32_abort_goes_to_monitor(const ARMCPUState* env, const ARMFaultInfo* fi);
/// Whether Monitor mode's report of an abort is in the long format whatever the access's regime uses.
bool monitor_report_uses_long_format(const ARMCPUState* env);

/// WnR of DFSR in either format: the access that faulted was a write.
constexpr uint32_t FSR_WNR = 1u << 11;

/// The short-format status value of DFSR and IFSR, with the domain and the external-abort bit.
uint32_t arm_fi_to_sfsc(const ARMFaultInfo* fi);
/// The long-format status value, with its format bit 9.
uint32_t arm_fi_to_lfsc(const ARMFaultInfo* fi);

/// The status value in the format that the target level reads; `*status_code` gets the code for a syndrome.
uint32_t arm_fault_status(const ARMCPUState* env, const ARMFaultInfo* fi, int target_el, int core_mmu_idx,
                          uint32_t* status_code);

bool regime_uses_long_descriptors(const ARMCPUState* env, ARMMMUIdx idx);
/// The same after turning an EL1&0 index into its stage-1 index.
inline bool stage1_uses_long_descriptors(const ARMCPUState* env, ARMMMUIdx idx) {
    return regime_uses_long_descriptors(env, arm_stage1_of_mmu_idx(idx));
}

/// Raises the abort that `fi` describes. The guest state must already be that of the faulting instruction.
[[noreturn]] void arm_raise_abort(ARMCPU* cpu, uint64_t vaddr, MMUAccessType access_type, int core_mmu_idx,
                                  const ARMFaultInfo* fi);

// The execution engine's hooks. `retaddr` is the host return address into generated code, or 0.
bool arm_translate_for_tlb(CPU* cpu, uint64_t address, int size, MMUAccessType access_type, int core_mmu_idx,
                           bool probe, uintptr_t retaddr);
[[noreturn]] void arm_report_bus_error(CPU* cpu, hwaddr physaddr, uint64_t vaddr, unsigned size,
                                       MMUAccessType access_type, int core_mmu_idx, MemTxAttrs attrs,
                                       MemTxResult response, uintptr_t retaddr);
[[noreturn]] void arm_raise_alignment_fault(CPU* cpu, uint64_t vaddr, MMUAccessType access_type, int core_mmu_idx,
                                            uintptr_t retaddr);

}  // namespace zova
