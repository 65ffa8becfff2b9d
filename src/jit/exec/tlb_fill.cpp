// Filling the soft TLB: turning a translation into a slot's comparators, and the victims that get a second chance.

#include <bit>
#include <utility>

#include "base/async/rcu.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tlb_internal.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/dirty_memory.h"

namespace zova {
namespace {

static_assert(sizeof(CPUTLBDescFast) == TCGTlbLayout::PAIR_SIZE &&
              offsetof(CPUTLBDescFast, mask) == TCGTlbLayout::MASK &&
              offsetof(CPUTLBDescFast, table[MMU_DATA_LOAD]) == TCGTlbLayout::TABLE_READ &&
              offsetof(CPUTLBDescFast, table[MMU_DATA_STORE]) == TCGTlbLayout::TABLE_WRITE &&
              offsetof(CPUTLBDescFast, table[MMU_INST_FETCH]) == TCGTlbLayout::TABLE_CODE);
static_assert(CPU_TLB_ENTRY_BITS == TCGTlbLayout::ENTRY_BITS &&
              offsetof(CPUTLBAccessEntry, comparator) == TCGTlbLayout::COMPARATOR &&
              offsetof(CPUTLBAccessEntry, addend) == TCGTlbLayout::ADDEND);
static_assert(CPU_VTLB_SIZE == TCGTlbLayout::VICTIMS && sizeof(CPUTLBEntry) == TCGTlbLayout::VICTIM_SIZE &&
                  offsetof(CPUTLBVictims, vtable) == 0 &&
                  offsetof(CPUTLBEntry, addr_read) == TCGTlbLayout::VICTIM_READ &&
                  offsetof(CPUTLBEntry, addr_write) == TCGTlbLayout::VICTIM_WRITE &&
                  offsetof(CPUTLBEntry, addr_code) == TCGTlbLayout::VICTIM_CODE &&
                  offsetof(CPUTLBEntry, addend) == TCGTlbLayout::VICTIM_ADDEND &&
                  sizeof(CPUTLBEntryFull) == TCGTlbLayout::FULL_SIZE && sizeof(CPUTLBDesc::n_used_entries) == 8 &&
                  sizeof(CPUTLBDesc::window_evictions) == 8 && sizeof(CPUTLBDesc::victims_to_check) == 8 &&
                  OUTPACED_TABLE_LIMIT == TCGTlbLayout::PARTED_LIMIT && sizeof(SpinLock) == 1,
              "the shared code of the slow paths takes victims back by this layout");

int write_flags(const MemoryRegionSection* section, ram_addr_t ram_addr) {
    if (!memory_region_is_ram(section->mr)) {
        return TLB_MMIO;
    }
    if (section->read_only) {
        return TLB_DISCARD_WRITE;
    }
    return ram_page_has_clean(ram_addr) ? TLB_NOTDIRTY : 0;
}

CPUTLBEntry make_entry(CPU* cpu, uint64_t page, const CPUTLBEntryFull& full, uint8_t* host) {
    uint64_t common = page;
    if (full.lg_page_size < TARGET_PAGE_BITS) {
        common |= TLB_INVALID_MASK;
    }
    if (full.attrs.swap_bytes) {
        common |= TLB_BSWAP;
    }
    if (!host) {
        common |= TLB_MMIO;
    }
    const int watched = cpu_watchpoint_match_flags(cpu, page, TARGET_PAGE_SIZE);

    CPUTLBEntry entry = EMPTY_TLB_ENTRY;
    entry.addend = reinterpret_cast<uintptr_t>(host) - page;
    if (full.prot & PAGE_READ) {
        entry.addr_read = common | (watched & BP_MEM_READ ? TLB_WATCHPOINT : 0);
    }
    if (full.prot & PAGE_EXEC) {
        entry.addr_code = common | (cpu_breakpoint_in_page(cpu, page) ? TLB_BREAKPOINT : 0);
    }
    if (full.prot & PAGE_WRITE) {
        entry.addr_write = common | write_flags(full.section, page + full.xlat_section) |
                           (full.prot & PAGE_WRITE_INV ? TLB_INVALID_MASK : 0) |
                           (watched & BP_MEM_WRITE ? TLB_WATCHPOINT : 0);
        // A page of loads and stores is looked up by its write comparator alone: where that one hits, so must the
        // read comparator. A page that loads may not read, or whose reads are watched, is flagged for stores too.
        if (!(full.prot & PAGE_READ)) {
            entry.addr_write |= TLB_INVALID_MASK;
        } else if (watched & BP_MEM_READ) {
            entry.addr_write |= TLB_WATCHPOINT;
        }
    }
    return entry;
}

bool tlb_entry_is_empty(const CPUTLBEntry& entry) {
    return (entry.addr_read & entry.addr_write & entry.addr_code) == TLB_NO_ACCESS;
}

/// Clears the way for a new translation of `page`: drops stale victims, and makes one of the slot's other page.
/// Returns whether it took the slot from another page.
bool evict_locked(CPUTLBDesc& desc, const TlbSlot& slot, uint64_t page) {
    for (CPUTLBEntry& victim : desc.victims->vtable) {
        if (tlb_entry_hits_page(victim, page)) {
            victim = EMPTY_TLB_ENTRY;
        }
    }
    const CPUTLBEntry current = slot.entry();
    if (tlb_entry_is_empty(current)) {
        desc.n_used_entries++;
    } else if (!tlb_entry_hits_page(current, page)) {
        desc.window_evictions++;
        const size_t victim = desc.vindex++ % CPU_VTLB_SIZE;
        desc.victims->vtable[victim] = current;
        desc.victims->vfulltlb[victim] = *slot.full;
        return true;
    }
    return false;
}

bool tlb_victim_swap_in(ARMCPUState* env, uint64_t addr, MMUAccessType access_type, int mmu_idx) {
    CPUTLB* tlb = env_tlb(env);
    CPUTLBDesc& desc = tlb->desc[mmu_idx];
    for (int victim = 0; victim < CPU_VTLB_SIZE; victim++) {
        if (tlb_hit(tlb_comparator(desc.victims->vtable[victim], access_type), addr)) {
            const TlbSlot slot = tlb_slot(env, mmu_idx, addr);
            LockGuard locked(tlb->common.lock);
            const CPUTLBEntry current = slot.entry();
            const uint64_t held = current.addr_read & current.addr_write & current.addr_code;
            if (held == TLB_NO_ACCESS) {
                desc.n_used_entries++;
            } else if (tlb_pages_part(held, addr, tlb_size(*slot.fast), desc.n_used_entries)) {
                // The pages take each other's slot as fills would.
                desc.window_evictions++;
                desc.victims_to_check--;
            }
            if (desc.victims_to_check <= 0) {
                desc.victims_to_check = int64_t(tlb_size(*slot.fast));
                // Not by a queued item, whose exit request would stop guest code for it: that the tables should
                // grow does not change what runs.
                tlb->growth_due |= tlb_outgrown_locked(desc, *slot.fast, tlb_use_clock_ns());
            }
            slot.set(desc.victims->vtable[victim]);
            desc.victims->vtable[victim] = current;
            std::swap(*slot.full, desc.victims->vfulltlb[victim]);
            return true;
        }
    }
    return false;
}

}  // namespace

void tlb_set_page_full(CPU* cpu, int mmu_idx, uint64_t addr, const CPUTLBEntryFull& translation) {
    CPUTLB* tlb = cpu_tlb(cpu);
    CPUTLBDesc& desc = tlb->desc[mmu_idx];
    const uint64_t page = addr & TARGET_PAGE_MASK;
    if (translation.lg_page_size > TARGET_PAGE_BITS) {
        tlb_add_large_page(desc, addr, translation.lg_page_size);
        if (translation.prot & PAGE_EXEC) {
            tlb_add_large_region(cpu->engine->fetched_large_pages, addr, translation.lg_page_size);
        }
    }

    RcuReadGuard rcu;
    CPUTLBEntryFull full = translation;
    full.phys_addr &= TARGET_PAGE_MASK;
    int prot = full.prot;
    const SectionSlice slice = address_space_translate_for_iotlb(cpu, full.phys_addr, full.attrs, &prot);
    assert(slice.length >= TARGET_PAGE_SIZE);
    MemoryRegion* mr = slice.section->mr;
    const bool is_ram = memory_region_is_ram(mr);
    full.prot = prot;
    full.section = slice.section;
    full.xlat_section = (is_ram ? memory_region_ram_offset(mr) : 0) + slice.offset - page;
    uint8_t* host = is_ram || memory_region_is_romd(mr) ? memory_region_get_ram_ptr(mr) + slice.offset : nullptr;

    // The guest may change a page's guarded bit alone and flush its entry: the blocks translated for the other bit
    // go before anything can find the page mapped here, which a chained or predicted jump to it would take as the
    // same page. Before the lock, which their invalidation does not take.
    if ((full.prot & PAGE_EXEC) && is_ram) {
        tb_page_mapped_guarded(page + full.xlat_section, full.guarded ? TB_GUARDED_ON : TB_GUARDED_OFF);
    }

    bool outgrown = false;
    {
        // The dirty bits are read under the lock. Whoever clears one afterwards will find the entry in place.
        LockGuard locked(tlb->common.lock);
        const TlbSlot slot = tlb_slot(cpu->env_ptr, mmu_idx, page);
        tlb->common.dirty |= 1 << mmu_idx;
        // Whether the table should grow is worked out again each time its pages have taken as many slots as it has,
        // and when their use goes past the share at which a flush would double it: a table that nothing flushes would
        // otherwise stay full until they have taken that many, which pages that fit it nearly never do.
        const CPUTLBDescFast& fast = tlb->fast[mmu_idx];
        const size_t used_before = desc.n_used_entries;
        const bool took_slot = evict_locked(desc, slot, page);
        if ((took_slot && desc.window_evictions % tlb_size(fast) == 0) ||
            tlb_use_passes_growth(used_before, desc.n_used_entries, tlb_size(fast))) {
            outgrown = tlb_outgrown_locked(desc, fast, tlb_use_clock_ns());
        }
        slot.set(make_entry(cpu, page, full, host));
        *slot.full = full;
        tlb_note_held_page(desc, page);
    }
    if (outgrown) {
        tlb_queue_growth(cpu);
    }
}

void tlb_set_page_with_attrs(CPU* cpu, uint64_t addr, hwaddr paddr, MemTxAttrs attrs, int prot, int mmu_idx,
                             uint64_t size) {
    assert(std::has_single_bit(size));
    CPUTLBEntryFull full{};
    full.phys_addr = paddr;
    full.attrs = attrs;
    full.prot = prot;
    full.lg_page_size = std::countr_zero(size);
    tlb_set_page_full(cpu, mmu_idx, addr, full);
}

void tlb_set_page(CPU* cpu, uint64_t addr, hwaddr paddr, int prot, int mmu_idx, uint64_t size) {
    tlb_set_page_with_attrs(cpu, addr, paddr, MEMTXATTRS_UNSPECIFIED, prot, mmu_idx, size);
}

bool tlb_refill(ARMCPUState* env, uint64_t addr, int size, MMUAccessType access_type, int mmu_idx, bool nonfault,
                uintptr_t retaddr) {
    if (tlb_victim_swap_in(env, addr, access_type, mmu_idx)) {
        return true;
    }
    CPU* cpu = env_cpu(env);
    const bool ok = cpu->cc->tcg_ops->tlb_fill(cpu, addr, size, access_type, mmu_idx, nonfault, retaddr);
    assert(ok || nonfault);
    return ok;
}

void tlb_fill_runtime(TCGRuntime* runtime) {
    runtime->tlb = {
        .pairs_offset = int32_t(env_tlb_fast_offset(0)),
        .page_bits = unsigned(TARGET_PAGE_BITS),
        .descs_offset = int32_t(env_tlb_desc_offset(0)),
        .desc_stride = int32_t(sizeof(CPUTLBDesc)),
        .victims_pointer_offset = int32_t(offsetof(CPUTLBDesc, victims)),
        .victims_full_offset = int32_t(offsetof(CPUTLBVictims, vfulltlb)),
        .full_table_offset = int32_t(offsetof(CPUTLBDesc, fulltlb)),
        .used_offset = int32_t(offsetof(CPUTLBDesc, n_used_entries)),
        .evictions_offset = int32_t(offsetof(CPUTLBDesc, window_evictions)),
        .to_check_offset = int32_t(offsetof(CPUTLBDesc, victims_to_check)),
        .lock_offset = int32_t(env_negative_offset(offsetof(CPUNegativeOffsetState, tlb.common.lock))),
    };
}

}  // namespace zova
