// "tcg-accel-ops": how the rest of the machine starts, interrupts and debugs the vCPUs that the engine runs.

#include <cerrno>

#include "base/async/big_lock.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/translation_block.h"
#include "jit/exec/vcpu_threads.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

// These hooks connect the generic vCPU layer to the translating engine: raising interrupts,
// placing debugger points, choosing the thread model and entering the execution loop. An interrupt
// is first recorded in interrupt_request and only then is the vCPU told to look, since one that
// looked earlier could miss it. The choice between threaded, round-robin and instruction-counting
// variants is made once, when the operations table is filled in.
void tcg_handle_interrupt(CPU* cpu, uint32_t mask) {
    assert(zova_mutex_iothread_locked());
    // The read and the store are separate steps; the big lock keeps two callers of this function
    // from losing each other's bits. The store is atomic for readers in other threads.
    std::atomic_ref(cpu->interrupt_request).store(cpu->interrupt_request | mask);
    // A vCPU that interrupts itself is already awake, so the exit request is enough.
    if (zova_cpu_is_self(cpu)) {
        cpu->icount_decr_ptr->request_exit();
    } else if (tcg_is_multithreaded()) {
        // The loop takes interrupts between blocks: the vCPU stops at its next block, or wakes where it sleeps, and
        // need not leave the loop, as queued work has it do. The request comes first (see handle_interrupt()).
        cpu->icount_decr_ptr->request_exit();
        vcpu_wake(cpu);
    } else {
        vcpu_kick(cpu);
    }
}

void icount_handle_interrupt(CPU* cpu, uint32_t mask) {
    // This must be worked out before the call below merges the mask. With 0x2 pending, raising 0x2
    // again is not new, while 0x6 adds 0x4 and is.
    const bool is_new = mask & ~cpu->interrupt_request;
    tcg_handle_interrupt(cpu, mask);
    // With instruction counting, a vCPU may raise a new interrupt on itself only where I/O is
    // allowed; anywhere else the run is aborted.
    if (is_new && zova_cpu_is_self(cpu) && !cpu->can_do_io) {
        cpu_abort(cpu, "Raised interrupt while not in I/O function");
    }
}

/// Applies `breakpoint(cpu)` or `watchpoint(cpu, flags)` to every vCPU, up to the first error.
template <class Breakpoint, class Watchpoint>
int for_each_gdb_point(GdbBreakpointType type, Breakpoint breakpoint, Watchpoint watchpoint) {
    using enum GdbBreakpointType;
    // The comparisons rely on the order of the enumerators: the two breakpoint kinds come first,
    // then the watchpoints, with WatchAccess last.
    if (type < Software || type > WatchAccess) {
        return -ENOSYS;
    }
    const int access = type == WatchWrite ? BP_MEM_WRITE : type == WatchRead ? BP_MEM_READ : BP_MEM_ACCESS;
    for (CPU* cpu : all_cpus()) {
        // Whether to stop before the access is a property of the CPU class. Insertion and removal
        // both compute the flags here, so a removal asks for the same flags that the insertion
        // used.
        const int when = cpu->cc->gdb_stop_before_watchpoint ? BP_STOP_BEFORE_ACCESS : 0;
        if (const int error = type <= Hardware ? breakpoint(cpu) : watchpoint(cpu, BP_GDB | access | when)) {
            return error;
        }
    }
    return 0;
}

int tcg_insert_breakpoint(CPU*, GdbBreakpointType type, uint64_t addr, uint64_t len) {
    // Software and hardware breakpoints are handled alike, and the length matters only to
    // watchpoints. The comma expression makes the breakpoint case report success.
    return for_each_gdb_point(
        type, [=](CPU* cpu) { return cpu_breakpoint_insert(cpu, addr, BP_GDB), 0; },
        [=](CPU* cpu, int flags) { return cpu_watchpoint_add(cpu, addr, len, flags); });
}

int tcg_remove_breakpoint(CPU*, GdbBreakpointType type, uint64_t addr, uint64_t len) {
    return for_each_gdb_point(
        type, [=](CPU* cpu) { return cpu_breakpoint_remove(cpu, addr, BP_GDB); },
        [=](CPU* cpu, int flags) { return cpu_watchpoint_delete(cpu, addr, len, flags); });
}

// Unlike the two functions above, this clears a single vCPU. The BP_GDB filter leaves points that
// others have set in place.
void tcg_remove_all_breakpoints(CPU* cpu) {
    cpu_breakpoint_remove_all(cpu, BP_GDB);
    cpu_watchpoint_remove_all_matching(cpu, BP_GDB);
}

// The threading mode and instruction counting must be settled before this runs, because later
// changes would not alter the chosen functions.
void tcg_accel_ops_init(AccelOpsClass* ops) {
    ops->create_vcpu_thread = tcg_is_multithreaded() ? mttcg_start_vcpu_thread : rr_start_vcpu_thread;
    ops->kick_vcpu_thread = tcg_is_multithreaded() ? cpu_exit : rr_kick_vcpu_thread;
    ops->handle_interrupt = icount_enabled() ? icount_handle_interrupt : tcg_handle_interrupt;
    if (icount_enabled()) {
        // Under instruction counting both the virtual clock and the elapsed ticks come from the
        // same counter; otherwise these hooks are left as they were.
        ops->get_virtual_clock = icount_get;
        ops->get_elapsed_ticks = icount_get;
    }
    ops->supports_guest_debug = [] { return true; };
    ops->insert_breakpoint = tcg_insert_breakpoint;
    ops->remove_breakpoint = tcg_remove_breakpoint;
    ops->remove_all_breakpoints = tcg_remove_all_breakpoints;
}

// Class setup only stores the hook, which puts the choices off until ops_init is called.
void tcg_accel_ops_class_init(AccelOpsClass* ops) { ops->ops_init = tcg_accel_ops_init; }

const TypeRegistration<> tcg_accel_ops_type{{
    .name = "tcg-accel-ops",
    .parent = TYPE_ACCEL_OPS,
    .abstract = true,
    .class_init = hook<tcg_accel_ops_class_init>,
}};

}  // namespace

void tcg_cpu_init_cflags(CPU* cpu, bool parallel) {
    // The flags are built from scratch: the cluster index sits in its own field, next to the bits
    // for parallel execution and instruction counting.
    cpu->base_cflags = uint32_t(cpu->cluster_index) << CF_CLUSTER_SHIFT | (parallel ? CF_PARALLEL : 0) |
                       (icount_enabled() ? CF_USE_ICOUNT : 0);
    jump_cache_place_marks(cpu);
}

// The start and end calls must stay paired around the run, so a new early return between them
// would have to call cpu_exec_end() as well.
int tcg_cpus_exec(CPU* cpu) {
    assert(tcg_enabled());
    cpu_exec_start(cpu);
    const int code = cpu_exec(cpu);
    cpu_exec_end(cpu);
    return code;
}

}  // namespace zova
