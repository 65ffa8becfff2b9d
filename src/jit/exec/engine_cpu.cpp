// The engine's part of a vCPU's life cycle, and the soft TLB's link to the memory map.

#include "jit/exec/engine_cpu.h"

#include <algorithm>
#include <utility>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/tlb_internal.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

void tcg_commit(CPUAddressSpace* space) {
    CPU* cpu = space->cpu;
    if (zova_cpu_is_self(cpu)) {
        tlb_flush(cpu);
        if (cpu->running) {
            // The old view cannot be reclaimed until this vCPU ends its RCU section.
            cpu_exit(cpu);
        }
    } else if (!cpu->engine->remap_flush_queued.exchange(true)) {
        async_run_on_cpu(cpu, [](CPU* self) {
            self->engine->remap_flush_queued = false;
            tlb_flush(self);
        });
    }
}

/// Lets the vCPU finish its block, so that a store which has already passed the dirty test lands before migration
/// reads the page. Under record/replay that would deadlock on the replay mutex. A stopped vCPU is in no block, and
/// cannot start one while the caller holds the big lock: waiting for it would only lend the lock to whoever wants it
/// meanwhile, such as a monitor command that holds it until a peer answers, while that peer waits for this sync to
/// end.
void cpu_as_after_global_sync(CPUAddressSpace* space) {
    if (replay_cpu_hooks.mode == REPLAY_MODE_NONE && !space->cpu->stopped) {
        run_on_vcpu(space->cpu, [](CPU*) {});
    }
}

void cpu_iommu_unmap_notify(CpuIommuNotifier* notifier, const IOMMUTLBEntry&) {
    if (notifier->active.exchange(false)) {
        tlb_flush(notifier->cpu);
    }
}

/// A notifier cannot remove itself while it runs, so it stays for the life of the CPU and is only switched on and off.
void watch_iommu(CPU* cpu, IOMMUMemoryRegion* iommu, int iommu_idx) {
    for (CpuIommuNotifier& notifier : cpu->engine->iommu_notifiers) {
        if (notifier.iommu == iommu && notifier.iommu_idx == iommu_idx) {
            notifier.active = true;
            return;
        }
    }
    CpuIommuNotifier& notifier = cpu->engine->iommu_notifiers.emplace_back();
    notifier.notify = hook<cpu_iommu_unmap_notify>;
    notifier.notifier_flags = IOMMU_NOTIFIER_UNMAP;
    notifier.iommu_idx = iommu_idx;
    notifier.cpu = cpu;
    notifier.iommu = iommu;
    notifier.active = true;
    BigLockGuard locked;
    memory_region_register_iommu_notifier(iommu, &notifier, &error_fatal);
}

const AddressSpaceDispatch* hold_dispatch(CPU* cpu, const AddressSpace* as) {
    std::vector<Ref<FlatView>>& views = cpu->engine->views;
    const auto held = std::find(views.begin(), views.end(), address_space_to_flatview(as));
    const Ref<FlatView>& view = held != views.end() ? *held : views.emplace_back(address_space_hold_flatview(as));
    return view->dispatch.get();
}

}  // namespace

SectionSlice address_space_translate_for_iotlb(CPU* cpu, hwaddr page, MemTxAttrs attrs, int* prot) {
    const AddressSpace* as = cpu_address_space_get(cpu, cpu_asidx_from_attrs(cpu, attrs));
    for (hwaddr addr = page;;) {
        const AddressSpaceDispatch* dispatch = hold_dispatch(cpu, as);
        const SectionSlice slice = dispatch->translate_section(addr, TARGET_PAGE_SIZE, false);
        IOMMUMemoryRegion* iommu = memory_region_get_iommu(slice.section->mr);
        if (!iommu) [[likely]] {
            return slice;
        }

        const int iommu_idx = memory_region_iommu_attrs_index(iommu, attrs);
        watch_iommu(cpu, iommu, iommu_idx);
        const IOMMUTLBEntry entry = memory_region_iommu_translate(iommu, slice.offset, IOMMU_NONE, iommu_idx);
        if (!(entry.perm & IOMMU_RO)) {
            *prot &= ~(PAGE_READ | PAGE_EXEC);
        }
        if (!(entry.perm & IOMMU_WO)) {
            *prot &= ~PAGE_WRITE;
        }
        if (!(*prot & PAGE_RWX)) {
            return {dispatch->unassigned_section(), page, TARGET_PAGE_SIZE};
        }
        addr = entry.translate(slice.offset);
        as = entry.target_as;
    }
}

ptrdiff_t env_offset_of(const CPU* cpu, const void* field) {
    return static_cast<const char*>(field) - reinterpret_cast<const char*>(cpu->env_ptr);
}

void cpu_set_state_pointers(CPU* cpu, CPUNegativeOffsetState* neg, ARMCPUState* env) {
    assert(env_neg(env) == neg);
    neg->cpu = cpu;
    cpu->env_ptr = env;
    cpu->icount_decr_ptr = &neg->icount_decr;
}

void tcg_exec_realize(CPU* cpu) {
    static bool target_initialized;
    if (!std::exchange(target_initialized, true)) {
        cpu->cc->tcg_ops->initialize();
        tcg_cpu_fields = {.trace_state = int32_t(env_offset_of(cpu, &cpu->trace_state.current))};
    }
    cpu->engine = new EngineCpuState;
    jump_cache_init(cpu);
    tlb_init(cpu);
}

void tcg_exec_unrealize(CPU* cpu) {
    for (CPUAddressSpace& space : cpu->engine->address_spaces) {
        memory_listener_remove(&space);
    }
    for (CpuIommuNotifier& notifier : cpu->engine->iommu_notifiers) {
        memory_region_remove_iommu_notifier(notifier.iommu, &notifier);
    }
    tlb_destroy(cpu);
    delete std::exchange(cpu->engine, nullptr);
}

void tcg_exec_watch_address_space(CPU* cpu, AddressSpace* as) {
    CPUAddressSpace& space = cpu->engine->address_spaces.emplace_back();
    space.cpu = cpu;
    space.name = "tcg";
    space.commit = hook<tcg_commit>;
    space.log_global_after_sync = hook<cpu_as_after_global_sync>;
    memory_listener_register(&space, as);
}

}  // namespace zova
