// Filling and flushing the soft TLB.
//
// A vCPU's TLB is only ever flushed on its own thread: a request from elsewhere is queued, and is served before that
// vCPU runs more guest code. Addresses are guest virtual addresses.

#pragma once

#include <cstddef>
#include <cstdint>

#include "jit/exec/cpu_state.h"
#include "jit/exec/tlb_entry.h"

namespace zova {

struct CPU;
struct TCGRuntime;

/// Tells generated code and the shared code of its slow paths where the TLB's fast tables and victims lie. Once the
/// target page size is fixed, before the code generator's prologue is made.
void tlb_fill_runtime(TCGRuntime* runtime);

/// Installs a translation. For a target's fill hook, on the vCPU's own thread.
void tlb_set_page_full(CPU* cpu, int mmu_idx, uint64_t addr, const CPUTLBEntryFull& full);
/// `size` is that of the translation, a power of two.
void tlb_set_page_with_attrs(CPU* cpu, uint64_t addr, hwaddr paddr, MemTxAttrs attrs, int prot, int mmu_idx,
                             uint64_t size);
void tlb_set_page(CPU* cpu, uint64_t addr, hwaddr paddr, int prot, int mmu_idx, uint64_t size);

/// Whose TLBs a flush reaches.
enum class FlushScope {
    Local,          ///< The given vCPU's.
    AllCpusNosync,  ///< Every vCPU's; the given one is the caller, and does not wait for the others.
    /// Every vCPU's. The caller's own is flushed at once; the others' are queued, and are complete for every vCPU
    /// once the caller has passed its next tlb_broadcast_barrier().
    AllCpus,
};

void tlb_flush_by_mmuidx(CPU* cpu, MMUIdxMap idxmap, FlushScope scope = FlushScope::Local);
void tlb_flush_page_by_mmuidx(CPU* cpu, uint64_t addr, MMUIdxMap idxmap, FlushScope scope = FlushScope::Local);
/// Flushes the pages of [addr, addr + len), comparing only the low `bits` bits of each address.
void tlb_flush_range_by_mmuidx(CPU* cpu, uint64_t addr, uint64_t len, MMUIdxMap idxmap, unsigned bits,
                               FlushScope scope = FlushScope::Local);
void tlb_flush_page_bits_by_mmuidx(CPU* cpu, uint64_t addr, MMUIdxMap idxmap, unsigned bits,
                                   FlushScope scope = FlushScope::Local);

inline void tlb_flush(CPU* cpu, FlushScope scope = FlushScope::Local) {
    tlb_flush_by_mmuidx(cpu, ALL_MMU_INDEXES, scope);
}

inline void tlb_flush_page(CPU* cpu, uint64_t addr, FlushScope scope = FlushScope::Local) {
    tlb_flush_page_by_mmuidx(cpu, addr, ALL_MMU_INDEXES, scope);
}

/// Flushes the tables that have outgrown their size, so that they grow, and keeps the entries of the others. Tables
/// are resized only when they are flushed: a change that used to flush them and no longer does calls this, so that
/// they grow as they did. Only on the vCPU's own thread, or before it runs; elsewhere it does nothing.
void tlb_grow_full_tables(CPU* cpu);

/// Makes `asid` the address space of the MMU indexes in `idxmap`, on the vCPU's own thread. The entries made under the
/// one before stay aside until it comes back or a flush drops them; the jump cache's likewise. Flushes and dirty
/// tracking reach entries that are aside as they do current ones. A flush of all of `idxmap` leaves nothing aside, and
/// the entries made after it are dropped at the next change of space, since the registers that name the space may
/// have changed with it.
void tlb_switch_asid(CPU* cpu, MMUIdxMap idxmap, uint64_t asid);

/// Drops the entries that the indexes in `idxmap` made under `asid`, and the blocks that the jump cache found under
/// it. Where `idxmap` is not the set that is kept by address space, or that set's current space is unnamed, it drops
/// them all, as tlb_flush_by_mmuidx() does.
void tlb_flush_asid_by_mmuidx(CPU* cpu, MMUIdxMap idxmap, uint64_t asid, FlushScope scope = FlushScope::Local);

/// A barrier of the caller's vCPU, on its own thread: the flushes it queued on the others with FlushScope::AllCpus are
/// done before it runs more guest code. Where some are still queued, this waits a moment for the others that are in
/// guest code to leave it (they run their queues before they go back); where some do not, it asks for an exclusive
/// section, one however many flushes came before, and the vCPU has to leave guest code before its next block for it
/// to run.
void tlb_broadcast_barrier(CPU* cpu);
/// Queues on the others, on the caller's vCPU's own thread, the shares of its range flushes that still wait for its
/// next barrier, so that they are done even if no barrier comes. The barrier still waits for them.
void tlb_broadcast_send(CPU* cpu);

/// Tells the maintenance of translated code of the vCPU's stores into it that have been made since it last did (see
/// tb_code_stored()). The vCPU calls it between blocks and when it leaves guest code.
void tlb_finish_code_stores(CPU* cpu);
/// The same for those from the `first`th on, which have been made; the ones before wait for theirs.
void tlb_finish_code_stores_from(CPU* cpu, size_t first);

/// Grows the vCPU's tables that victims taken back showed too small, on its own thread, between blocks. A guest that
/// stays in chained code waits for its next exit: the pages that take turns cost it no more than they did.
void tlb_grow_when_due(CPU* cpu);

static_assert(sizeof(bool) == 1);
/// Where generated code finds CPUTLB::broadcast_unsynced, a byte that is nonzero while a barrier has work to do, so
/// that a barrier with nothing to wait for costs only the test.
inline constexpr ptrdiff_t ENV_TLB_BROADCAST_UNSYNCED_OFFSET =
    env_negative_offset(offsetof(CPUNegativeOffsetState, tlb.broadcast_unsynced));

struct TlbFlushCounts {
    size_t full = 0;
    size_t part = 0;
    size_t elided = 0;
};

/// Summed over all vCPUs.
TlbFlushCounts tlb_flush_counts();

}  // namespace zova
