// Dirty tracking in the soft TLB. While a RAM page holds translated code, or some client has yet to hear of a write to
// it, the entries that write to it carry TLB_NOTDIRTY, and so every store comes through here.

#include <cstdint>
#include <utility>
#include <vector>

#include "base/trace/trace.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tlb_internal.h"
#include "jit/exec/translation_block.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/dirty_memory.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(memory_notdirty_write_access, "0x%lx ram_addr 0x%lx size %u");
ZOVA_TRACE_EVENT(memory_notdirty_set_dirty, "0x%lx");

/// Stores whose counting waits for the vCPU's next look at its requests, beyond which it is asked to look.
constexpr size_t CODE_STORES_PENDING = 64;

/// Adds TLB_NOTDIRTY to a write comparator that stores to RAM in [start, start + length).
void tlb_reset_dirty_comparator(uint64_t& comparator, uintptr_t addend, uintptr_t start, uint64_t length) {
    const uint64_t value = comparator;
    const bool writes_ram = !(value & (TLB_INVALID_MASK | TLB_MMIO | TLB_DISCARD_WRITE | TLB_NOTDIRTY));
    if (writes_ram && (value & TARGET_PAGE_MASK) + addend - start < length) {
        std::atomic_ref(comparator).store(value | TLB_NOTDIRTY, std::memory_order_relaxed);
    }
}

/// Only the stores' table: it is the one that the stores' inline probe reads, and it keeps its own addend.
void tlb_reset_dirty_entries(const CPUTLBDescFast& fast, uintptr_t start, uint64_t length) {
    for (CPUTLBAccessEntry& entry : tlb_table(fast, MMU_DATA_STORE)) {
        tlb_reset_dirty_comparator(entry.comparator, entry.addend, start, length);
    }
}

void tlb_reset_dirty_entries(std::span<CPUTLBEntry> entries, uintptr_t start, uint64_t length) {
    for (CPUTLBEntry& entry : entries) {
        tlb_reset_dirty_comparator(entry.addr_write, entry.addend, start, length);
    }
}

/// Gives stores to the page their fast path back, if nobody needs to hear of them any more.
void tlb_set_dirty(CPU* cpu, uint64_t addr, ram_addr_t ram_addr) {
    CPUTLB* tlb = cpu_tlb(cpu);
    const uint64_t page = addr & TARGET_PAGE_MASK;

    // Another thread may be cleaning the page again; with the lock held it will come to these entries after us.
    LockGuard locked(tlb->common.lock);
    if (ram_page_has_clean(ram_addr)) {
        return;
    }
    const auto release = [&](uint64_t& comparator, const CPUTLBEntryFull& full) {
        // Another MMU index may map the same virtual page elsewhere.
        if (comparator == (page | TLB_NOTDIRTY) && addr + full.xlat_section == ram_addr) {
            std::atomic_ref(comparator).store(page, std::memory_order_relaxed);
        }
    };
    for (int mmu_idx = 0; mmu_idx < NB_MMU_MODES; mmu_idx++) {
        if (tlb->common.dirty & (1 << mmu_idx)) {
            CPUTLBDesc& desc = tlb->desc[mmu_idx];
            const TlbSlot slot = tlb_slot(cpu->env_ptr, mmu_idx, page);
            release(slot.fast->table[MMU_DATA_STORE][slot.index].comparator, *slot.full);
            for (int victim = 0; victim < CPU_VTLB_SIZE; victim++) {
                release(desc.victims->vtable[victim].addr_write, desc.victims->vfulltlb[victim]);
            }
        }
    }
}

}  // namespace

void tlb_protect_code(uint64_t ram_addr) {
    dirty_range_test_and_clear(ram_addr & TARGET_PAGE_MASK, TARGET_PAGE_SIZE, DIRTY_MEMORY_CODE);
}

void tlb_unprotect_code(uint64_t ram_addr) { ram_dirty_range_set(ram_addr, 1, dirty_client_bit(DIRTY_MEMORY_CODE)); }

void tlb_reset_dirty(uintptr_t host_start, uint64_t length) {
    for (CPU* cpu : all_cpus()) {
        CPUTLB* tlb = cpu_tlb(cpu);
        LockGuard locked(tlb->common.lock);
        for (int mmu_idx = 0; mmu_idx < NB_MMU_MODES; mmu_idx++) {
            if (tlb->common.dirty & (1 << mmu_idx)) {
                tlb_reset_dirty_entries(tlb->fast[mmu_idx], host_start, length);
                tlb_reset_dirty_entries(tlb->desc[mmu_idx].victims->vtable, host_start, length);
            }
        }
        // The entries of other address spaces come back as they are: they go through the range then.
        tlb->rearmed[tlb->rearm_count++ % TLB_REARMED_RANGES] = {host_start, length};
    }
}

void tlb_rearm_parked_locked(CPUTLB* tlb, CPUTLBParked& parked) {
    const uint64_t behind = tlb->rearm_count - std::exchange(parked.rearmed, tlb->rearm_count);
    if (behind > uint64_t{TLB_REARMED_RANGES}) {
        // Some of the ranges are no longer known: every store to RAM asks again.
        tlb_reset_dirty_entries(parked.fast, 0, UINTPTR_MAX);
        tlb_reset_dirty_entries(parked.desc.victims->vtable, 0, UINTPTR_MAX);
        return;
    }
    for (uint64_t count = tlb->rearm_count - behind; count != tlb->rearm_count; count++) {
        const TlbRearmedRange& range = tlb->rearmed[count % TLB_REARMED_RANGES];
        tlb_reset_dirty_entries(parked.fast, range.start, range.length);
        tlb_reset_dirty_entries(parked.desc.victims->vtable, range.start, range.length);
    }
}

void tlb_finish_code_stores(CPU* cpu) { tlb_finish_code_stores_from(cpu, 0); }

void tlb_finish_code_stores_from(CPU* cpu, size_t first) {
    std::vector<std::pair<uint64_t, uint64_t>>& stores = cpu->engine->code_stores;
    for (size_t i = first; i < stores.size(); i++) {
        tb_code_stored(stores[i].first, stores[i].second);
    }
    if (first < stores.size()) {
        stores.resize(first);
    }
}

void notdirty_write_access(CPU* cpu, uint64_t addr, unsigned size, const CPUTLBEntryFull* full) {
    const ram_addr_t ram_addr = addr + full->xlat_section;
    trace_memory_notdirty_write_access(addr, ram_addr, size);

    const bool had_code = !ram_page_is_dirty(ram_addr, DIRTY_MEMORY_CODE);
    if (had_code) {
        tb_invalidate_phys_range(ram_addr, ram_addr + size);
    }
    // The store is made after this returns. Another vCPU's thread that left an invalidated block meanwhile may read the
    // old bytes again, and so may one that began to read the page's code for a block of its own just after the test
    // above found none there: once the store is made, before the next block, the store is counted and the range
    // invalidated again. Only a store into code asks to leave for that; the others wait for the vCPU's next look at
    // its requests, unless they pile up.
    if (cpu->base_cflags & CF_PARALLEL) {
        std::vector<std::pair<uint64_t, uint64_t>>& stores = cpu->engine->code_stores;
        stores.emplace_back(ram_addr, ram_addr + size);
        if (had_code || stores.size() >= CODE_STORES_PENDING) {
            cpu->icount_decr_ptr->request_exit();
        }
    }
    ram_dirty_range_set(ram_addr, size, DIRTY_CLIENTS_NOCODE);
    if (!ram_page_has_clean(ram_addr)) {
        trace_memory_notdirty_set_dirty(addr);
        tlb_set_dirty(cpu, addr, ram_addr);
    }
}

}  // namespace zova
