// Asking the soft TLB about a guest address without accessing it. For run-time helpers, on the vCPU's own thread.

#pragma once

#include <cstddef>
#include <cstdint>

#include "jit/exec/tlb_entry.h"

namespace zova {

struct ARMCPUState;

struct ProbeResult {
    /// TLB_INVALID_MASK when a non-faulting probe failed; TLB_MMIO for any page that is not plain RAM;
    /// else 0 or TLB_WATCHPOINT, which the caller must act on.
    int flags;
    /// Null with TLB_INVALID_MASK or TLB_MMIO.
    void* host;
    /// Null with TLB_INVALID_MASK. Good until the TLB is next filled or flushed.
    const CPUTLBEntryFull* full;
};

/// Translates `addr`, raising the guest's fault unless `nonfault`. A store probe counts as a write of the `size` bytes
/// there, which lie within the page: their translated code is invalidated and the page becomes dirty.
ProbeResult probe_access_full(ARMCPUState* env, uint64_t addr, MMUAccessType access_type, int mmu_idx, bool nonfault,
                              uintptr_t retaddr, int size = 1);

/// Faults and checks watchpoints just as an access of `size` bytes within one page would. Returns the host address,
/// which the caller may then use for that access, or null when `size` is 0 or the page is not plain RAM.
void* probe_access(ARMCPUState* env, uint64_t addr, int size, MMUAccessType access_type, int mmu_idx,
                   uintptr_t retaddr);

/// Counts the stores into translated code that store probes found, once the caller has made them through the host
/// addresses the probes gave, as an ordinary store's slow path does right after its store: a jump to a block above
/// the vCPU's own passes over the test for exit requests, so until this another vCPU may run or publish code
/// translated from the old bytes for long. Costs a test where no probe found translated code.
void finish_probed_stores(ARMCPUState* env);

/// Where the stores that probes find from now on begin, for a caller that may run in the middle of another's probes
/// and stores, such as a fill of the TLB.
size_t probed_stores_mark(const ARMCPUState* env);
/// As finish_probed_stores(), for the stores found since `mark` alone: those before it wait for their own caller,
/// which may not have made them yet.
void finish_probed_stores_since(ARMCPUState* env, size_t mark);

/// The host address if the page can be accessed directly with nothing to check or record, else null. Never faults.
void* tlb_vaddr_to_host(ARMCPUState* env, uint64_t addr, MMUAccessType access_type, int mmu_idx);

/// The RAM address of the code at `addr`, faulting like an instruction fetch. Gives TB_NO_PAGE, and a null host
/// address, when the whole page cannot be fetched directly from RAM.
uint64_t get_page_addr_code_hostp(ARMCPUState* env, uint64_t addr, const void** hostp = nullptr);

/// The same, with how the page is mapped for branch targets: TB_GUARDED_ON where it is guarded, else TB_GUARDED_OFF.
uint64_t get_page_addr_code_guarded(ARMCPUState* env, uint64_t addr, uint8_t* guarded);

/// The same without faulting: TB_NO_PAGE where a fetch would fault.
uint64_t tlb_code_page_nofault(ARMCPUState* env, uint64_t addr, const void** hostp);

}  // namespace zova
