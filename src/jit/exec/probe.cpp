// Probes of the soft TLB, and the lookup of the page that holds guest code.

#include "jit/exec/probe.h"

#include "jit/exec/debug_points.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/target.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_internal.h"
#include "jit/exec/translation_block.h"
#include "machine/memory/flatview.h"

namespace zova {
namespace {

/// Unlike the public probes, this leaves TLB_NOTDIRTY for the caller to act on.
[[gnu::always_inline]] inline ProbeResult probe_access_internal(ARMCPUState* env, uint64_t addr, int fault_size,
                                                                MMUAccessType access_type, int mmu_idx, bool nonfault,
                                                                uintptr_t retaddr) {
    const TlbSlot slot = tlb_lookup(env, addr, fault_size, access_type, mmu_idx, retaddr, nonfault);
    // Any flag besides these two rules out direct access, so the host pointer is withheld. Whether
    // `full` exists then tells a page that translated but needs the slow path from a probe that
    // failed without faulting.
    if (slot.flags & ~(TLB_WATCHPOINT | TLB_NOTDIRTY)) [[unlikely]] {
        return {slot.full ? TLB_MMIO : TLB_INVALID_MASK, nullptr, slot.full};
    }
    return {slot.flags, slot.host(addr), slot.full};
}

}  // namespace

// A watchpoint flag is passed back unchecked, while a pending first write is recorded here and its
// flag cleared. `size` serves only that record: the lookup itself is given 0.
ProbeResult probe_access_full(ARMCPUState* env, uint64_t addr, MMUAccessType access_type, int mmu_idx, bool nonfault,
                              uintptr_t retaddr, int size) {
    ProbeResult probe = probe_access_internal(env, addr, 0, access_type, mmu_idx, nonfault, retaddr);
    if (probe.flags & TLB_NOTDIRTY) [[unlikely]] {
        notdirty_write_access(env_cpu(env), addr, size, probe.full);
        probe.flags &= ~TLB_NOTDIRTY;
    }
    return probe;
}

void* probe_access(ARMCPUState* env, uint64_t addr, int size, MMUAccessType access_type, int mmu_idx,
                   uintptr_t retaddr) {
    // The left side is the number of bytes from `addr` to the end of its page: with 4 KiB pages,
    // an address ending in 0xff0 leaves 16, so a size of 17 fails.
    assert(-(addr | TARGET_PAGE_MASK) >= uint64_t(size));
    const ProbeResult probe = probe_access_internal(env, addr, size, access_type, mmu_idx, false, retaddr);
    // Tested only after the probe, so an empty access can still raise the guest's fault, but it
    // checks no watchpoint and dirties nothing.
    if (size == 0) {
        return nullptr;
    }
    // Checked before the write is recorded: if the check does not return, the page has not been
    // marked as written.
    if (probe.flags & TLB_WATCHPOINT) [[unlikely]] {
        const int access = access_type == MMU_DATA_STORE ? BP_MEM_WRITE : BP_MEM_READ;
        cpu_check_watchpoint(env_cpu(env), addr, size, probe.full->attrs, access, retaddr);
    }
    if (probe.flags & TLB_NOTDIRTY) [[unlikely]] {
        notdirty_write_access(env_cpu(env), addr, size, probe.full);
    }
    return probe.host;
}

void finish_probed_stores(ARMCPUState* env) {
    CPU* cpu = env_cpu(env);
    if (!cpu->engine->code_stores.empty()) [[unlikely]] {
        tlb_finish_code_stores(cpu);
    }
}

size_t probed_stores_mark(const ARMCPUState* env) { return env_cpu(env)->engine->code_stores.size(); }

// `mark` is an earlier length of the list, so with a mark of 2 and three stores listed, only the
// third is finished.
void finish_probed_stores_since(ARMCPUState* env, size_t mark) {
    CPU* cpu = env_cpu(env);
    if (cpu->engine->code_stores.size() > mark) [[unlikely]] {
        tlb_finish_code_stores_from(cpu, mark);
    }
}

// Any flag gives null, TLB_NOTDIRTY included: the write is not recorded here, so a caller storing
// through the pointer would leave stale translated code.
void* tlb_vaddr_to_host(ARMCPUState* env, uint64_t addr, MMUAccessType access_type, int mmu_idx) {
    const ProbeResult probe = probe_access_internal(env, addr, 0, access_type, mmu_idx, true, 0);
    return probe.flags ? nullptr : probe.host;
}

namespace {

// `host` is tested before `full` is read, because a failed non-faulting probe leaves both null.
uint64_t code_page(const ProbeResult& probe, uint64_t addr, const void** hostp) {
    // A protection region smaller than the page says nothing of the rest, so each fetch must be checked alone.
    const bool whole_page = probe.host && probe.full->lg_page_size >= TARGET_PAGE_BITS;
    if (hostp) {
        *hostp = whole_page ? probe.host : nullptr;
    }
    if (!whole_page) {
        return TB_NO_PAGE;
    }
    const MemoryRegion* mr = probe.full->section->mr;
    return addr + probe.full->xlat_section + (memory_region_is_ram(mr) ? 0 : memory_region_ram_offset(mr));
}

}  // namespace

uint64_t get_page_addr_code_hostp(ARMCPUState* env, uint64_t addr, const void** hostp) {
    return code_page(probe_access_internal(env, addr, 1, MMU_INST_FETCH, target_mmu_index(env), false, 0), addr, hostp);
}

uint64_t get_page_addr_code_guarded(ARMCPUState* env, uint64_t addr, uint8_t* guarded) {
    const ProbeResult probe = probe_access_internal(env, addr, 1, MMU_INST_FETCH, target_mmu_index(env), false, 0);
    // TB_NO_PAGE must be ruled out before `full` is read for the guarded bit.
    const uint64_t ram = code_page(probe, addr, nullptr);
    *guarded = ram != TB_NO_PAGE && probe.full->guarded ? TB_GUARDED_ON : TB_GUARDED_OFF;
    return ram;
}

uint64_t tlb_code_page_nofault(ARMCPUState* env, uint64_t addr, const void** hostp) {
    return code_page(probe_access_internal(env, addr, 1, MMU_INST_FETCH, target_mmu_index(env), true, 0), addr, hostp);
}

}  // namespace zova
