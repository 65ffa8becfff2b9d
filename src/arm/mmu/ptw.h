// What the walkers of the different table formats and protection units share. Only the files of the walker include
// this.

#pragma once

#include <cstdint>

#include "arm/mmu/walk.h"

namespace zova {

/// The protection that the 2-bit AP field of a descriptor gives, for an unprivileged or a privileged access.
constexpr int simple_ap_to_rw_prot_is_user(unsigned ap, bool is_user) {
    switch (ap) {
    case 0: return is_user ? 0 : PAGE_READ | PAGE_WRITE;
    case 1: return PAGE_READ | PAGE_WRITE;
    case 2: return is_user ? 0 : PAGE_READ;
    case 3: return PAGE_READ;
    default: assert(!"AP above 3"); __builtin_unreachable();
    }
}

/// The log2 of the soft TLB's page, which a result gives when its mapping covers at least that.
int tlb_page_bits();

/// Translates the address of a descriptor; false on a fault, which is then recorded in `fi`.
bool S1_ptw_translate(ARMCPUState* env, PtwRequest* ptw, uint64_t address, ARMFaultInfo* fi);
/// Reads the descriptor that S1_ptw_translate() found. On failure the value is 0 and `fi` has the fault.
uint32_t ptw_load32(ARMCPUState* env, const PtwRequest* ptw, ARMFaultInfo* fi);
uint64_t ptw_load64(ARMCPUState* env, const PtwRequest* ptw, ARMFaultInfo* fi);

// The short-descriptor walks and the protection units. Each is true on a fault.
bool get_phys_addr_v5(ARMCPUState* env, PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                      TranslateResult* result, ARMFaultInfo* fi);
bool get_phys_addr_v6(ARMCPUState* env, PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                      TranslateResult* result, ARMFaultInfo* fi);
bool get_phys_addr_pmsa(ARMCPUState* env, PtwRequest* ptw, uint32_t address, MMUAccessType access_type,
                        TranslateResult* result, ARMFaultInfo* fi);

}  // namespace zova
