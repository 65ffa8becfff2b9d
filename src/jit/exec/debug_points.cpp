// Breakpoints and watchpoints.

#include "jit/exec/debug_points.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tlb.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(breakpoint_insert, "cpu=%d pc=0x%lx flags=0x%x");
ZOVA_TRACE_EVENT(breakpoint_remove, "cpu=%d pc=0x%lx flags=0x%x");

/// The debugger's points go first, so that they win over the guest's own.
template <class List, class Point>
Point* insert_point(List& list, Point* point) {
    list.insert_before(point->flags & BP_GDB ? list.front() : nullptr, point);
    return point;
}

uint64_t adjust_breakpoint(CPU* cpu, uint64_t pc) {
    return cpu->cc->gdb_adjust_breakpoint ? cpu->cc->gdb_adjust_breakpoint(cpu, pc) : pc;
}

/// The RAM address of the code at `pc` as the vCPU's translation now maps it: none where the page is unmapped, or
/// elsewhere than in RAM or a ROM device, where code runs in blocks of its own that nothing jumps into.
std::optional<ram_addr_t> code_ram_addr(CPU* cpu, uint64_t pc) {
    MemTxAttrs attrs;
    const hwaddr page = cpu_asidx_get_phys_page_attrs_debug(cpu, pc & TARGET_PAGE_MASK, &attrs);
    if (page == NO_PHYS_PAGE) {
        return std::nullopt;
    }
    RcuReadGuard rcu;
    const AddressSpace* as = cpu_address_space_get(cpu, cpu_asidx_from_attrs(cpu, attrs));
    const RegionSlice slice = address_space_resolve_address(as, page + target_page_offset(pc), 1, false, attrs);
    if (!memory_region_is_ram(slice.mr) && !memory_region_is_romd(slice.mr)) {
        return std::nullopt;
    }
    const ram_addr_t base = memory_region_ram_offset(slice.mr);
    if (base == RAM_ADDR_INVALID) {
        return std::nullopt;
    }
    return base + slice.offset;
}

/// The entries of the page, in every address space, are filled again, so that the code entries gain or lose
/// TLB_BREAKPOINT. That also drops the page's blocks from the jump cache, whose probe in generated code does not look
/// for breakpoints.
void refill_breakpoint_page(CPU* cpu, uint64_t pc) { tlb_flush_page(cpu, pc); }

/// With the page's last breakpoint gone, the blocks of one instruction made around it, and the jumps into them,
/// give way to ordinary blocks again. Those of other pages that the address maps to elsewhere stay, and only cost
/// time.
void drop_blocks_near_removed_breakpoint(CPU* cpu, uint64_t pc) {
    if (cpu_breakpoint_in_page(cpu, pc)) {
        return;
    }
    if (const std::optional<ram_addr_t> ram_addr = code_ram_addr(cpu, pc)) {
        tb_invalidate_phys_page(*ram_addr);
    }
    refill_breakpoint_page(cpu, pc);
}

/// Compares last bytes, so that a range may end at the top of the address space.
bool overlaps(const CPUWatchpoint* wp, uint64_t addr, uint64_t len) {
    return addr <= wp->start + wp->len - 1 && wp->start <= addr + len - 1;
}

/// The TLB entries of the range must be filled again, to gain or lose TLB_WATCHPOINT.
void flush_watched_pages(CPU* cpu, const CPUWatchpoint* wp) {
    if (wp->len <= TARGET_PAGE_SIZE - target_page_offset(wp->start)) {
        tlb_flush_page(cpu, wp->start);
    } else {
        tlb_flush(cpu);
    }
}

/// Makes the next block a single instruction that may do I/O and that no interrupt can precede.
void run_next_insn_alone(CPU* cpu) { cpu->cflags_next = cpu_current_tb_flags(cpu) | CF_NOIRQ | CF_LAST_IO | 1; }

/// While replaying in search of an earlier stop, a hit is only noted, at an exact instruction count.
void note_hit_for_replay(CPU* cpu, uintptr_t retaddr) {
    if (!cpu->can_do_io) {
        run_next_insn_alone(cpu);
        cpu_loop_exit_restore(cpu, retaddr);
    }
    replay_cpu_hooks.breakpoint();
}

[[noreturn]] void stop_at_watchpoint(CPU* cpu, CPUWatchpoint* wp, uintptr_t retaddr) {
    cpu->watchpoint_hit = wp;
    tb_check_watchpoint(cpu, retaddr);
    if (wp->flags & BP_STOP_BEFORE_ACCESS) {
        cpu->exception_index = EXCP_DEBUG;
        cpu_loop_exit(cpu);
    }
    run_next_insn_alone(cpu);
    cpu_loop_exit_no_exception(cpu);
}

}  // namespace

CPUBreakpoint* cpu_breakpoint_insert(CPU* cpu, uint64_t pc, int flags) {
    pc = adjust_breakpoint(cpu, pc);
    trace_breakpoint_insert(cpu->cpu_index, pc, flags);
    CPUBreakpoint* bp = insert_point(cpu->breakpoints, new CPUBreakpoint{.pc = pc, .flags = flags});
    if (cpu->engine) {
        // Generated code enters the page through the lookup, which sees the breakpoint; through the jump cache,
        // whose entries for the page go; through a prediction, which any breakpoint turns away; or through a
        // chained jump. That one is taken whatever address its blocks were made at and whichever page of RAM holds
        // them, until the page's code entries are filled again, in every address space, with TLB_BREAKPOINT.
        refill_breakpoint_page(cpu, pc);
    }
    return bp;
}

int cpu_breakpoint_remove(CPU* cpu, uint64_t pc, int flags) {
    pc = adjust_breakpoint(cpu, pc);
    CPUBreakpoint* found =
        cpu->breakpoints.find_if([=](CPUBreakpoint* bp) { return bp->pc == pc && bp->flags == flags; });
    if (!found) {
        return -ENOENT;
    }
    cpu_breakpoint_remove_by_ref(cpu, found);
    return 0;
}

void cpu_breakpoint_remove_by_ref(CPU* cpu, CPUBreakpoint* bp) {
    cpu->breakpoints.remove(bp);
    if (cpu->engine) {
        drop_blocks_near_removed_breakpoint(cpu, bp->pc);
    }
    trace_breakpoint_remove(cpu->cpu_index, bp->pc, bp->flags);
    delete bp;
}

void cpu_breakpoint_remove_all(CPU* cpu, int mask) {
    for (CPUBreakpoint* bp : cpu->breakpoints) {
        if (bp->flags & mask) {
            cpu_breakpoint_remove_by_ref(cpu, bp);
        }
    }
}

bool cpu_breakpoint_in_page(const CPU* cpu, uint64_t addr) {
    for (const CPUBreakpoint* bp : cpu->breakpoints) {
        if (((bp->pc ^ addr) & TARGET_PAGE_MASK) == 0) {
            return true;
        }
    }
    return false;
}

int cpu_watchpoint_add(CPU* cpu, uint64_t addr, uint64_t len, int flags, CPUWatchpoint** added) {
    if (len == 0 || addr + len - 1 < addr) {
        error_report_msg("tried to set invalid watchpoint at %lx, len=%lu", addr, len);
        return -EINVAL;
    }
    CPUWatchpoint* wp = insert_point(cpu->watchpoints, new CPUWatchpoint{.start = addr, .len = len, .flags = flags});
    flush_watched_pages(cpu, wp);
    if (added) {
        *added = wp;
    }
    return 0;
}

int cpu_watchpoint_delete(CPU* cpu, uint64_t addr, uint64_t len, int flags) {
    CPUWatchpoint* found = cpu->watchpoints.find_if([=](CPUWatchpoint* wp) {
        return wp->start == addr && wp->len == len && (wp->flags & ~BP_WATCHPOINT_HIT) == flags;
    });
    if (!found) {
        return -ENOENT;
    }
    cpu_watchpoint_delete_ref(cpu, found);
    return 0;
}

void cpu_watchpoint_delete_ref(CPU* cpu, CPUWatchpoint* wp) {
    if (cpu->watchpoint_hit == wp) {
        cpu->watchpoint_hit = nullptr;
    }
    cpu->watchpoints.remove(wp);
    flush_watched_pages(cpu, wp);
    delete wp;
}

void cpu_watchpoint_remove_all_matching(CPU* cpu, int mask) {
    for (CPUWatchpoint* wp : cpu->watchpoints) {
        if (wp->flags & mask) {
            cpu_watchpoint_delete_ref(cpu, wp);
        }
    }
}

int cpu_watchpoint_match_flags(const CPU* cpu, uint64_t addr, uint64_t len) {
    int flags = 0;
    for (const CPUWatchpoint* wp : cpu->watchpoints) {
        if (overlaps(wp, addr, len)) {
            flags |= wp->flags;
        }
    }
    return flags;
}

void cpu_check_watchpoint(CPU* cpu, uint64_t addr, uint64_t len, MemTxAttrs attrs, int access, uintptr_t retaddr) {
    if (cpu->watchpoint_hit) {
        // This is the access that hit, running again. Let it finish, and stop after its instruction.
        BigLockGuard locked;
        cpu_raise_interrupt(cpu, CPU_INTERRUPT_DEBUG);
        return;
    }

    const TCGCPUOps* ops = cpu->cc->tcg_ops;
    if (ops->adjust_watchpoint_address) {
        addr = ops->adjust_watchpoint_address(cpu, addr, len);
    }
    for (CPUWatchpoint* wp : cpu->watchpoints) {
        wp->flags &= ~BP_WATCHPOINT_HIT;
        const int matching = wp->flags & access;
        if (!matching || !overlaps(wp, addr, len)) {
            continue;
        }
        if (replay_cpu_hooks.running_debug()) {
            return note_hit_for_replay(cpu, retaddr);
        }
        wp->flags |= matching == BP_MEM_READ ? BP_WATCHPOINT_HIT_READ : BP_WATCHPOINT_HIT_WRITE;
        wp->hit_addr = std::max(addr, wp->start);
        wp->hit_attrs = attrs;
        if (!(wp->flags & BP_CPU) || !ops->debug_check_watchpoint || ops->debug_check_watchpoint(cpu, wp)) {
            stop_at_watchpoint(cpu, wp, retaddr);
        }
        wp->flags &= ~BP_WATCHPOINT_HIT;
    }
}

}  // namespace zova
