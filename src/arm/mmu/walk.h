// The translation of guest addresses: page-table walks of every format, and the memory protection units.
//
// A caller zeroes a TranslateResult and an ARMFaultInfo, and calls get_phys_addr(). The walkers never raise an
// exception: on failure they fill the fault record and return true, and the caller raises or reports the fault.
// They run on the thread of the vCPU that needs the translation; a debugger lookup may run elsewhere and changes no
// state of the CPU, its TLB or memory.

#pragma once

#include <cstdint>

#include "arm/cpu/mmu_index.h"
#include "arm/mmu/fault.h"
#include "jit/exec/tlb_entry.h"

namespace zova {

struct ARMCPU;
struct ARMCPUState;
struct CPU;

/// Memory attributes: MAIR format (high nibble outer, low nibble inner), or the 4-bit stage-2 MemAttr field.
struct ARMMemAttrs {
    uint8_t attrs;
    uint8_t shareability;  ///< 0 non-shareable, 2 outer, 3 inner.
    bool is_s2_format;
};

/// The MAIR byte of Tagged Normal memory.
constexpr uint8_t MEMATTR_TAGGED_NORMAL = 0xf0;

struct TranslateResult {
    /// The walker fills `phys_addr`, `attrs` (secure and user), `prot`, `lg_page_size` and `guarded`. A
    /// `lg_page_size` of 0 marks a range smaller than a TLB page.
    CPUTLBEntryFull entry;
    ARMMemAttrs cacheattrs;
};

/// The state of one walk.
struct PtwRequest {
    ARMMMUIdx mmu_idx;  ///< The regime walked.
    ARMMMUIdx ptw_idx;  ///< Through which the descriptors are fetched: a physical or a stage-2 index.
    bool secure;
    bool debug;  ///< A debugger's lookup, which touches neither the TLB nor the tables.
    /// The stage-2 walk of a descriptor's address failed, and its fault holds the level of stage 2 that failed.
    bool s2_walk_failed;

    // Where the current descriptor is.
    bool desc_secure;
    bool desc_writable;
    bool desc_be;
    uint64_t desc_vaddr;
    hwaddr desc_paddr;
    void* desc_host;  ///< Null when the table is not in RAM, or in a debugger's lookup.
};

/// What the SAU and the IDAU say of an address.
struct V8MSecurityAttrs {
    bool partial_page;  ///< The attribution is not the same over the whole TLB page.
    bool non_secure;
    bool ns_callable;
    uint8_t sau_region;
    bool sau_region_valid;
    uint8_t idau_region;
    bool idau_region_valid;
};

/// True on a fault. The security state follows from the index.
bool get_phys_addr(ARMCPUState* env, uint64_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx,
                   TranslateResult* result, ARMFaultInfo* fi);
/// For the address translation instructions, which choose the security state themselves.
bool get_phys_addr_in_state(ARMCPUState* env, uint64_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx,
                            bool secure, TranslateResult* result, ARMFaultInfo* fi);
bool get_phys_addr_with_request(ARMCPUState* env, PtwRequest* ptw, uint64_t address, MMUAccessType access_type,
                                TranslateResult* result, ARMFaultInfo* fi);

/// The debugger's translation: the physical address of `address` itself, or NO_PHYS_PAGE.
hwaddr arm_phys_page_debug_lookup(CPU* cpu, uint64_t address, MemTxAttrs* attrs);

/// The size of physical addresses, in bits. Reads only the features and the ID registers.
unsigned arm_pamax(const ARMCPU* cpu);

bool regime_translation_disabled(const ARMCPUState* env, ARMMMUIdx mmu_idx, bool secure);

/// The PMSAv8 lookup alone, without security attribution. `*matched_region` is -1 when no single region answered.
bool pmsav8_region_lookup(ARMCPUState* env, uint32_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx, bool secure,
                          TranslateResult* result, ARMFaultInfo* fi, int* matched_region);
void v8m_security_lookup(ARMCPUState* env, uint32_t address, MMUAccessType access_type, ARMMMUIdx mmu_idx, bool secure,
                         V8MSecurityAttrs* sattrs);
/// The permissions of the default memory map, for when no protection region applies.
int get_phys_addr_pmsav7_default(const ARMCPUState* env, ARMMMUIdx mmu_idx, uint32_t address);

}  // namespace zova
