// Looking a block up in the hash table.

#include "jit/exec/tb_lookup.h"

#include "jit/exec/probe.h"
#include "jit/exec/tb_table.h"

namespace zova {
namespace {

struct TbLookupDesc {
    CPU* cpu;
    TbCpuState state;
    uint32_t cflags;
    uint64_t ram_addr;
    uint8_t guarded;  ///< How the TLB maps the pc's page now.
};

bool tb_lookup_cmp(const void* entry, const void* key) {
    const auto* tb = static_cast<const TranslationBlock*>(entry);
    const auto* desc = static_cast<const TbLookupDesc*>(key);
    if (tb->page_addr[0] != desc->ram_addr || !tb_has_key(tb, desc->cpu, desc->state, desc->cflags)) {
        return false;
    }
    // The guarded bit is no part of the key, and may change alone: a block translated under the other is not this
    // page's now.
    if (tb->guarded != TB_GUARDED_ANY && tb->guarded != desc->guarded) {
        return false;
    }
    if (tb_entered_by_first_page(tb)) {
        return true;
    }
    // The code on the first page is unchanged and runs into the next, so a fault there is one that the guest is due.
    const uint64_t next_page = (desc->state.pc & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    return tb->page_addr[1] == get_page_addr_code_hostp(desc->cpu->env_ptr, next_page);
}

}  // namespace

TranslationBlock* tb_htable_lookup(CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    TbLookupDesc desc{cpu, state, cflags, TB_NO_PAGE, TB_GUARDED_OFF};
    desc.ram_addr = get_page_addr_code_guarded(cpu->env_ptr, state.pc, &desc.guarded);
    if (desc.ram_addr == TB_NO_PAGE) {
        return nullptr;
    }
    const uint32_t trace_state = cpu->trace_state.current.load(std::memory_order_relaxed);
    const uint32_t hash = tb_hash_func(desc.ram_addr, state.flags, cflags, trace_state);
    return static_cast<TranslationBlock*>(zht_find_with(&tb_ctx.htable, &desc, hash, tb_lookup_cmp));
}

}  // namespace zova
