// What the translator's loop, its region code and its jumps share.

#pragma once

#include <cstddef>
#include <cstdint>

#include "jit/exec/cpu_state.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/translator.h"
#include "machine/memory/target_page.h"

namespace zova {

inline bool same_page(uint64_t a, uint64_t b) { return ((a ^ b) & TARGET_PAGE_MASK) == 0; }

/// Where the CPU state holds the vCPU's epoch of links (see JumpCache::link_epoch), which the marks of chained jumps
/// and predictions name.
inline constexpr ptrdiff_t LINK_EPOCH = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch);

/// Whether the block's code so far, its runs and the one being translated, covers `pc`.
bool region_covers(const DisasContextBase* base, uint64_t pc);

/// Makes the globals that the region's labels hold in host registers their own; see the definition.
void choose_region_held_globals(DisasContextBase* base);

}  // namespace zova
