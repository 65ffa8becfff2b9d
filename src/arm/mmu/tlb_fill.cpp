// The soft TLB's fill hook: walks the guest's tables for a missing translation and installs it, or raises the fault.

#include "arm/cpu/cpu.h"
#include "arm/mmu/walk.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/tlb.h"
#include "machine/memory/target_page.h"

namespace zova {

bool arm_translate_for_tlb(CPU* cs, uint64_t address, int, MMUAccessType access_type, int core_mmu_idx, bool probe,
                           uintptr_t retaddr) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    ARMCPUState* env = &cpu->env;

    // A walk that probes the TLB for a descriptor's page wants the fault of that nested fill in its own record.
    ARMFaultInfo local_fi{};
    ARMFaultInfo* fi = env->pending_walk_fault ? env->pending_walk_fault : &local_fi;
    env->pending_walk_fault = nullptr;

    TranslateResult res{};
    if (!get_phys_addr(env, address, access_type, core_to_arm_mmu_idx(env, core_mmu_idx), &res, fi)) {
        if (res.entry.lg_page_size >= TARGET_PAGE_BITS) {
            res.entry.phys_addr &= TARGET_PAGE_MASK;
            address &= TARGET_PAGE_MASK;
        }
        res.entry.pte_attrs = res.cacheattrs.attrs;
        res.entry.shareability = res.cacheattrs.shareability;
        tlb_set_page_full(cs, core_mmu_idx, address, res.entry);
        return true;
    }
    if (probe) {
        return false;
    }
    cpu_restore_state(cs, retaddr);
    arm_raise_abort(cpu, address, access_type, core_mmu_idx, fi);
}

}  // namespace zova
