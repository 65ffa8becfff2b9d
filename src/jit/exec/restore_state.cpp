// The way back from a host return address in generated code to the state of a guest instruction.

#include "base/util/log.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/probe.h"
#include "jit/exec/restore_data.h"
#include "jit/exec/target.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tb_table.h"
#include "jit/tcg/region.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/icount.h"

namespace zova {
namespace {

/// A return address points after its call, which may be the next guest instruction's code. This moves it into the call.
constexpr uintptr_t RETURN_ADDRESS_ADJUST = 2;

TranslationBlock* block_at(uintptr_t retaddr) {
    const bool generated = in_code_gen_buffer(tcg_splitwx_to_rw(reinterpret_cast<const void*>(retaddr)));
    return generated ? tcg_tb_lookup(retaddr - RETURN_ADDRESS_ADJUST) : nullptr;
}

void cpu_restore_state_from_tb(CPU* cpu, const TranslationBlock* tb, uintptr_t retaddr) {
    const uintptr_t offset = retaddr - RETURN_ADDRESS_ADJUST - reinterpret_cast<uintptr_t>(tb->host_code);
    RestoreReader reader(tb->cold_code + tb->cold_size);
    for (int not_completed = tb->icount; not_completed > 0; not_completed--) {
        const RestoreRow& row = reader.next();
        if (row.host_end > offset) {
            if (tb_cflags(tb) & CF_USE_ICOUNT) {
                // The block paid for all of its instructions on entry.
                assert(icount_enabled());
                cpu->icount_decr_ptr->low += not_completed;
            }
            cpu->cc->tcg_ops->restore_state_to_opc(cpu, tb, row.words);
            return;
        }
    }
}

}  // namespace

bool cpu_restore_state(CPU* cpu, uintptr_t retaddr) {
    const TranslationBlock* tb = block_at(retaddr);
    if (tb) {
        cpu_restore_state_from_tb(cpu, tb, retaddr);
    }
    return tb != nullptr;
}

void cpu_io_recompile(CPU* cpu, uintptr_t retaddr) {
    const TranslationBlock* tb = block_at(retaddr);
    if (!tb) {
        cpu_abort(cpu, "cpu_io_recompile: could not find TB for pc=%p", reinterpret_cast<void*>(retaddr));
    }
    cpu_restore_state_from_tb(cpu, tb, retaddr);

    uint32_t count = 1;
    const auto replay_branch = cpu->cc->tcg_ops->io_recompile_replay_branch;
    if (replay_branch && replay_branch(cpu, tb)) {
        cpu->icount_decr_ptr->low++;
        count = 2;
    }
    // Plugins have already seen the instruction start, and should hear only of its accesses.
    cpu->cflags_next = (cpu_current_tb_flags(cpu) & ~CF_COUNT_MASK) | CF_MEMI_ONLY | CF_LAST_IO | count;

    if (log_enabled(LOGMASK_EXEC)) {
        if (const uint64_t pc = cpu->cc->get_pc(cpu); log_addr_in_dfilter(pc)) {
            log_print("cpu_io_recompile: rewound execution of TB to %016lx\n", pc);
        }
    }
    cpu_loop_exit_no_exception(cpu);
}

void tb_check_watchpoint(CPU* cpu, uintptr_t retaddr) {
    if (TranslationBlock* tb = block_at(retaddr)) {
        cpu_restore_state_from_tb(cpu, tb, retaddr);
        tb_phys_invalidate(tb);
        return;
    }
    // The access came from a helper that had saved the state.
    const uint64_t ram_addr = get_page_addr_code_hostp(cpu->env_ptr, target_tb_cpu_state(cpu->env_ptr).pc);
    if (ram_addr != TB_NO_PAGE) {
        tb_invalidate_phys_range(ram_addr, ram_addr + 1);
    }
}

}  // namespace zova
