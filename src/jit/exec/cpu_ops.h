// TCGCPUOps: what the execution engine asks of a CPU model.

#pragma once

#include <cstdint>

#include "jit/exec/tlb_entry.h"
#include "jit/exec/translation_block.h"

namespace zova {

struct CPU;
struct CPUWatchpoint;

/// All hooks but `initialize` run on the vCPU's own thread. `retaddr` is the host return address into generated code,
/// or 0. A hook that raises a guest exception leaves by long jump.
struct TCGCPUOps {
    /// Called once per process, at the first realize, to create the translators' globals.
    void (*initialize)();
    /// Required. Translates one block through translator_loop().
    void (*translate_block)(CPU* cpu, TranslationBlock* tb, int max_insns, uint64_t pc, const void* host_pc);
    /// Required. Sets the state to the start of a block that was left before it executed anything.
    void (*synchronize_from_tb)(CPU* cpu, const TranslationBlock* tb);
    /// Required. Sets the state to the start of the instruction for which `data` was recorded.
    void (*restore_state_to_opc)(CPU* cpu, const TranslationBlock* tb, const InsnStartWords& data);

    /// These two bracket every stretch of execution.
    void (*cpu_exec_enter)(CPU* cpu);
    void (*cpu_exec_exit)(CPU* cpu);
    /// The loop is about to leave with EXCP_DEBUG.
    void (*debug_excp_handler)(CPU* cpu);

    /// Required. Delivers `exception_index`, with the global lock held.
    void (*do_interrupt)(CPU* cpu);
    /// Delivers `exception_index` without the global lock where that needs nothing that the lock guards, and returns
    /// whether it did; the loop delivers the others through do_interrupt. May be null.
    bool (*do_interrupt_unlocked)(CPU* cpu);
    /// Takes one of the interrupts in `request` if it can, with the global lock held.
    bool (*cpu_exec_interrupt)(CPU* cpu, uint32_t request);
    /// Whether cpu_exec_interrupt() would take none of `request` and change nothing, by the vCPU's own state alone:
    /// on its thread, without the global lock. The vCPU looks at its requests again whenever that state changes so
    /// that one may be taken. May be null.
    bool (*cpu_interrupts_masked)(CPU* cpu, uint32_t request);
    /// Takes one of the interrupts in `request` as cpu_exec_interrupt() would, but without the global lock, where
    /// taking it needs nothing that the lock guards, and returns whether it did; where it returns false it has changed
    /// nothing, and the loop takes the lock. May be null.
    bool (*cpu_exec_interrupt_unlocked)(CPU* cpu, uint32_t request);

    /// Required. Installs a translation with tlb_set_page_full(), or raises the fault; with `probe` it returns false
    /// instead of raising.
    bool (*tlb_fill)(CPU* cpu, uint64_t addr, int size, MMUAccessType access_type, int mmu_idx, bool probe,
                     uintptr_t retaddr);
    /// A device refused an access.
    void (*do_transaction_failed)(CPU* cpu, hwaddr physaddr, uint64_t addr, unsigned size, MMUAccessType access_type,
                                  int mmu_idx, MemTxAttrs attrs, MemTxResult response, uintptr_t retaddr);
    /// Raises the alignment fault and does not return.
    void (*do_unaligned_access)(CPU* cpu, uint64_t addr, MMUAccessType access_type, int mmu_idx, uintptr_t retaddr);

    /// The address that watchpoints are compared with.
    uint64_t (*adjust_watchpoint_address)(CPU* cpu, uint64_t addr, int len);
    /// Whether the architectural conditions of a matching BP_CPU watchpoint or breakpoint hold.
    bool (*debug_check_watchpoint)(CPU* cpu, CPUWatchpoint* wp);
    bool (*debug_check_breakpoint)(CPU* cpu);

    /// True when an I/O access is in a delay slot, so that the branch before it must run again too.
    bool (*io_recompile_replay_branch)(CPU* cpu, const TranslationBlock* tb);
    /// Whether a call's return may lead to the block of this key at `pc`, whose code lies at `host_pc` in the host's
    /// memory, in RAM: it then gets a landing (see `TranslationBlock::landing`). Only a hint; no block without it
    /// gets one.
    bool (*may_be_returned_to)(uint32_t flags, uint64_t pc, const void* host_pc);
};

}  // namespace zova
