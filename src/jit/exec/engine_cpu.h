// What the engine keeps for each vCPU besides its TLB and jump cache, and how the TLB follows the memory map.

#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "jit/exec/cpu_state.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/dispatch.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_listener.h"

namespace zova {

struct TranslationBlock;

/// Flushes a vCPU's TLB when one of its address spaces changes.
struct CPUAddressSpace : MemoryListener {
    CPU* cpu = nullptr;
};

/// Flushes a vCPU's TLB when an IOMMU that it has translated through drops a mapping.
struct CpuIommuNotifier : IOMMUNotifier {
    CPU* cpu = nullptr;
    IOMMUMemoryRegion* iommu = nullptr;
    std::atomic<bool> active = false;  ///< The TLB may hold such a translation.
};

/// Where an access to a device went.
struct IoLocation {
    const MemoryRegion* mr = nullptr;
    hwaddr phys_addr = 0;
};

/// A block's request, from its own code, to be translated again as another variant (see tb_serve_variant_request()).
struct VariantRequest {
    TranslationBlock* tb = nullptr;  ///< Null where there is none.
    uint64_t pc = 0;                 ///< The block's first instruction.
    uint8_t variant = 0;             ///< The new translation's TranslationBlock::variant.
    unsigned flush_count = 0;        ///< The cache's flushes when it was made: a flush since recycles the record.
};

/// Regions of none.
constexpr std::array<TlbLargeRegion, TLB_LARGE_REGIONS> no_large_regions() {
    std::array<TlbLargeRegion, TLB_LARGE_REGIONS> regions;
    regions.fill({~uint64_t{0}, 0});
    return regions;
}

struct EngineCpuState {
    std::deque<CPUAddressSpace> address_spaces;
    std::deque<CpuIommuNotifier> iommu_notifiers;
    /// The views that the TLB's entries were filled from. They keep its sections and host addresses valid, whatever
    /// happens to the memory map, until the TLB is next flushed as a whole.
    std::vector<Ref<FlatView>> views;
    /// Regions that cover every large page that the TLB has been filled with for fetches, in any address space and at
    /// any MMU index, since it was last flushed as a whole. Blocks found through a page of one, and the jump cache's
    /// entries and the jumps' marks made for them, may outlast its slot, which other pages take; but a flush of any
    /// page of the large page ends its translation, so a flush of pages that meets a region empties the jump cache.
    std::array<TlbLargeRegion, TLB_LARGE_REGIONS> fetched_large_pages = no_large_regions();
    std::atomic<bool> remap_flush_queued = false;
    /// For plugins: a store to a device can flush the very entry that it went through.
    IoLocation saved_iotlb;
    /// The RAM ranges of stores into translated code that are made, or about to be, and that tb_code_stored() has yet
    /// to hear of: see notdirty_write_access().
    std::vector<std::pair<uint64_t, uint64_t>> code_stores;
    /// The last request of the vCPU's blocks to be translated again, which the loop serves before the next block.
    VariantRequest variant_request;
    /// Set, before the exit request that it comes with, by the vCPU thread's timer of the second tier's samples, where
    /// the tier samples by time, to the timer's periods that ran out since the loop last took them: the block whose
    /// test then leaves takes them all (see region_former.h). Only that thread writes it.
    std::atomic<uint16_t> sample_due = 0;
};

inline CPUTLB* cpu_tlb(const CPU* cpu) { return env_tlb(cpu->env_ptr); }
inline JumpCache* cpu_jump_cache(const CPU* cpu) { return &env_neg(cpu->env_ptr)->jump_cache; }

/// Finds the section for the guest physical page `page`, following IOMMUs, which may take rights out of `prot`.
/// The section stays valid until the vCPU's TLB is flushed as a whole.
SectionSlice address_space_translate_for_iotlb(CPU* cpu, hwaddr page, MemTxAttrs attrs, int* prot);

void tcg_exec_realize(CPU* cpu);
void tcg_exec_unrealize(CPU* cpu);
void tcg_exec_watch_address_space(CPU* cpu, AddressSpace* as);

}  // namespace zova
