// Emptying the jump cache.

#include "jit/exec/jump_cache.h"

#include <algorithm>

#include "base/util/assertions.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/translation_block.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constinit TranslationBlock no_block{.cflags = CF_INVALID};
constexpr JumpCache::Entry EMPTY{.flags = uint64_t{CF_INVALID} << 32, .tb = &no_block};

constinit std::atomic<uint64_t> last_mapping_generation = 0;

/// Ends what the vCPU's predicted jumps have checked of where their targets' pages map.
void new_mapping_generation(JumpCache* cache) {
    cache->mapping_generation = last_mapping_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

void forget_return(JumpCache* cache) {
    std::fill_n(cache->returns, JumpCache::RETURN_DEPTH, JumpCache::ReturnPrediction{.pc = 0, .tb = &no_block});
    cache->return_top = 0;
}

}  // namespace

TranslationBlock* jump_cache_no_block() { return &no_block; }

void jump_cache_clear(CPU* cpu) {
    std::fill_n(cpu_jump_cache(cpu)->entries, JumpCache::SIZE, EMPTY);
    forget_return(cpu_jump_cache(cpu));
    new_mapping_generation(cpu_jump_cache(cpu));
    cpu_jump_cache(cpu)->hot_block = nullptr;
}

void jump_cache_invalidated(const TranslationBlock* tb) {
    assert(tb_cflags(tb) & CF_INVALID);
    for (CPU* cpu : all_cpus()) {
        cpu_jump_cache(cpu)->generation.fetch_add(1, std::memory_order_release);
    }
}

void jump_cache_set_space(CPU* cpu, uint64_t space) {
    JumpCache* cache = cpu_jump_cache(cpu);
    if (cache->space != space) {
        forget_return(cache);
        new_mapping_generation(cache);
    }
    cache->space = space;
}

void jump_cache_clear_space(CPU* cpu, uint64_t space) {
    forget_return(cpu_jump_cache(cpu));
    new_mapping_generation(cpu_jump_cache(cpu));
    for (JumpCache::Entry& entry : cpu_jump_cache(cpu)->entries) {
        if (entry.space == space) {
            entry = EMPTY;
        }
    }
}

void jmp_cache_clear_page(CPU* cpu, uint64_t page) {
    const size_t first = JumpCache::index(page, TARGET_PAGE_BITS) & ~(JumpCache::GROUP_SIZE - 1);
    std::fill_n(cpu_jump_cache(cpu)->entries + first, JumpCache::GROUP_SIZE, EMPTY);
    forget_return(cpu_jump_cache(cpu));
    new_mapping_generation(cpu_jump_cache(cpu));
}

}  // namespace zova
