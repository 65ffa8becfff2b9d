// Emptying the jump cache.

#include "jit/exec/jump_cache.h"

#include <algorithm>

#include "base/util/assertions.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Initialized at compile time, so caches set up during static initialization can already point to
// it.
constinit TranslationBlock no_block{.cflags = CF_INVALID};
// `cflags` takes the upper half of the word, hence the shift. The pc of an empty entry is 0, which
// a guest may really run at, so it is CF_INVALID in the key that keeps a probe from taking it.
constexpr JumpCache::Entry EMPTY{.flags = uint64_t{CF_INVALID} << 32, .tb = &no_block};

bool has_bit(const uint64_t* words, size_t bit) { return words[bit / 64] >> (bit % 64) & 1; }

// The landing is a real code address rather than null, so a return that uses a forgotten
// prediction still has somewhere to jump: the miss path.
JumpCache::ReturnPrediction forgotten_return() { return {.pc = 0, .landing = tcg_code_gen_landing_miss}; }

void forget_return(CPU* cpu) {
    std::fill_n(cpu_jump_cache(cpu)->returns, JumpCache::RETURN_DEPTH, forgotten_return());
    env_neg(cpu->env_ptr)->return_top = 0;
}

}  // namespace

TranslationBlock* jump_cache_no_block() { return &no_block; }

// Entries and group bits must be emptied together. Bits cleared over live entries would make
// jump_cache_flush_pages() pass those entries by.
void jump_cache_clear(CPU* cpu) {
    std::fill_n(cpu_jump_cache(cpu)->entries, JumpCache::SIZE, EMPTY);
    // Treats the two-dimensional array as one run of words: 64 groups of 4 words, 256 in all.
    std::fill_n(&cpu_jump_cache(cpu)->group_pages[0][0], sizeof cpu_jump_cache(cpu)->group_pages / sizeof(uint64_t), 0);
    forget_return(cpu);
    tb_links_forget(cpu);
}

void jump_cache_invalidated(const TranslationBlock* tb) {
    // The flag must be set before the generation grows. The release below then makes it visible to
    // a thread that acquires the new generation.
    assert(tb_cflags(tb) & CF_INVALID);
    for (CPU* cpu : all_cpus()) {
        cpu_jump_cache(cpu)->generation.fetch_add(1, std::memory_order_release);
    }
}

void jump_cache_set_space(CPU* cpu, uint64_t space) {
    JumpCache* cache = cpu_jump_cache(cpu);
    // Entries name their space and can stay, but return predictions do not, so they are dropped on
    // a real change. The links are told while `cache->space` still holds the space being left.
    if (cache->space != space) {
        forget_return(cpu);
        tb_links_leave_space(cpu, cache->space, space);
    }
    cache->space = space;
}

void jump_cache_clear_space(CPU* cpu, uint64_t space) {
    forget_return(cpu);
    tb_links_forget_space(cpu, space);
    // The group bits are left set. A bit without an entry costs at most a needless clearing later,
    // while a missing one would hide an entry.
    for (JumpCache::Entry& entry : cpu_jump_cache(cpu)->entries) {
        if (entry.space == space) {
            entry = EMPTY;
        }
    }
}

void jmp_cache_clear_page(CPU* cpu, uint64_t page) {
    JumpCache* cache = cpu_jump_cache(cpu);
    const size_t group = JumpCache::group_of(page, TARGET_PAGE_BITS);
    // Group 3, for example, is entries 768 to 1023. Return predictions and link marks are not
    // touched here; jump_cache_flush_pages() handles them itself.
    std::fill_n(cache->entries + group * JumpCache::GROUP_SIZE, JumpCache::GROUP_SIZE, EMPTY);
    std::fill_n(cache->group_pages[group], std::size(cache->group_pages[group]), 0);
}

void jump_cache_flush_pages(CPU* cpu, uint64_t first, uint64_t pages, uint64_t mask) {
    JumpCache* cache = cpu_jump_cache(cpu);
    // At least one bit from bit 31 up must be kept: a mask of 0x7FFFFFFF clears everything, while
    // 0xFFFFFFFF goes on.
    if (mask >> (JumpCache::KEYED_ADDRESS_BITS - 1) == 0) {
        // The pages are compared on fewer bits than tell them apart in the groups and the marks.
        jump_cache_clear(cpu);
        return;
    }
    // A block that starts in the page before may reach into the range, and a predicted jump's mark is of the page
    // where its block starts.
    const uint64_t start = first - TARGET_PAGE_SIZE;
    // With 4 KB pages, two pages from 0x5000 become three from 0x4000.
    const uint64_t count = pages + 1;
    tb_links_flush_pages(cpu, start, count, mask);
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t page = start + i * TARGET_PAGE_SIZE;
        const size_t group = JumpCache::group_of(page, TARGET_PAGE_BITS);
        // A clear bit proves that the group holds nothing of this page. Clearing a group also
        // clears its bits, so later pages of the same group are passed over.
        if (has_bit(cache->group_pages[group], JumpCache::group_page_bit(page, TARGET_PAGE_BITS))) {
            jmp_cache_clear_page(cpu, page);
        }
    }
    for (JumpCache::ReturnPrediction& prediction : cache->returns) {
        // One unsigned comparison covers both ends. With start 0x4000 and three 4 KB pages, pc
        // 0x6FF0 gives page 2 and is dropped; pc 0x3FF0 wraps round to a huge number and stays.
        if (((prediction.pc - start) & mask) >> TARGET_PAGE_BITS < count) {
            prediction = forgotten_return();
        }
    }
}

uint64_t jump_cache_mark_page(CPU* cpu, uint64_t pc) {
    const uint64_t epoch = tb_links_mark_page(cpu, pc);
    // 0 must not be stored as a mark, because a `link_epoch` of 0 means that the vCPU has none,
    // and the two would compare equal.
    return epoch ? epoch : TB_MARK_NONE;
}

void jump_cache_mark_checked(CPU* cpu, TranslationBlock* record, uint64_t pc) {
    JumpCache* cache = cpu_jump_cache(cpu);
    const uint64_t epoch = jump_cache_mark_page(cpu, pc);
    if (!(tb_cflags(record) & CF_PARALLEL)) {
        // No pc is stored here: the mark belongs to the `indirect_pc` just before it in the
        // record.
        record->indirect_checked.store(epoch, std::memory_order_relaxed);
    } else if (cache->mark_offset != offsetof(TranslationBlock, indirect_pc)) {
        // Other vCPUs may change the prediction meanwhile: the mark names the pc that this one checked.
        auto* mark = reinterpret_cast<PredictionMark*>(reinterpret_cast<uint8_t*>(record) + cache->mark_offset);
        mark->pc = pc;
        mark->generation = epoch;
    }
}

void jump_cache_init(CPU* cpu) {
    // Both pairs hold the pc first and the mark 8 bytes on, so one offset, `mark_offset`, can lead
    // to either.
    static_assert(offsetof(TranslationBlock, indirect_checked) == offsetof(TranslationBlock, indirect_pc) + 8 &&
                  offsetof(PredictionMark, generation) == offsetof(PredictionMark, pc) + 8);
    jump_cache_clear(cpu);
    cpu_jump_cache(cpu)->mark_offset = offsetof(TranslationBlock, indirect_pc);
}

void jump_cache_place_marks(CPU* cpu) {
    assert(cpu->cpu_index != UNASSIGNED_CPU_INDEX);
    // Must follow jump_cache_init(), which resets the offset. A vCPU with a higher index keeps
    // that default, and jump_cache_mark_checked() then writes no mark for it in CF_PARALLEL
    // blocks.
    if (unsigned(cpu->cpu_index) < TB_MARKED_VCPUS) {
        cpu_jump_cache(cpu)->mark_offset =
            TB_MARKS_OFFSET + offsetof(PredictionMarks, vcpu) + unsigned(cpu->cpu_index) * sizeof(PredictionMark);
    }
}

}  // namespace zova
