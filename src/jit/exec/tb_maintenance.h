// Keeping translated code in step with guest memory: invalidating blocks, and flushing all of them.

#pragma once

#include <cstdint>

namespace zova {

struct CPU;

/// Discards all translated code: at once if `cpu` is in an exclusive section, else as safe work on it.
void tb_flush(CPU* cpu);

/// Invalidates the blocks that overlap the RAM addresses [start, end). Any thread may call these.
void tb_invalidate_phys_range(uint64_t start, uint64_t end);
void tb_invalidate_phys_page(uint64_t addr);

/// A vCPU's store into [start, end) of a page with translated code, which invalidated the blocks there before it was
/// made, or of a page whose stores are tracked for another reason, or a change of RAM that tb_watch_ram_changes()
/// reports, has been made: invalidates the blocks (again), for another vCPU may have translated the old bytes in
/// between, and counts the store on each page whose code has been read, so that a block read from the page before this
/// and published after it is not.
void tb_code_stored(uint64_t start, uint64_t end);

/// Has the memory core tell the engine of RAM that changes without a vCPU's store (a device's DMA, a block of RAM that
/// goes away): each such change is counted as a store into the code there is (tb_code_stored()), since a vCPU may be
/// translating the old bytes as it is made. Set before any address space is rendered with RAM in it.
void tb_watch_ram_changes();

/// The page of RAM address `ram_addr` has been mapped for fetches, guarded for branch targets or not (TB_GUARDED_ON,
/// TB_GUARDED_OFF): invalidates the blocks with code there that were translated for the other. A jump chained or
/// predicted into one of them, or the test of a block that runs on into the page, finds the page mapped where it was
/// and would enter it, whatever its guarded bit says now. Any thread may call it.
void tb_page_mapped_guarded(uint64_t ram_addr, uint8_t guarded);

/// How many such stores the page of RAM address `ram_addr` has taken. Read before the page's bytes are: from then on,
/// every store into the page is one, even while no block holds code there yet.
uint32_t tb_page_stores(uint64_t ram_addr);

}  // namespace zova
