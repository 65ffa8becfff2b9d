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

}  // namespace zova
