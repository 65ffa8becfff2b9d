// "tcg-accel": the accelerator's properties, and bringing up the whole engine.

#include "base/util/error.h"
#include "base/util/units.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/float_arith.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/guest_atomic.h"
#include "jit/exec/region_former.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tlb_internal.h"
#include "jit/exec/vcpu_threads.h"
#include "jit/plugins/hooks.h"
#include "jit/plugins/instrument.h"
#include "jit/tcg/context.h"
#include "jit/tcg/runtime.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"

namespace zova {
namespace {

// The properties registered at the end gather their values in this object, and tcg_init_machine()
// reads them once: it copies the threading mode to the flag that tcg_is_multithreaded() returns,
// hands the region threshold to the region former, and sizes the code generator from the rest. A
// property set after that changes the object but not the running engine.
struct TCGState : Accel {
    bool mttcg_enabled = !icount_enabled();
    bool split_wx = false;
    uint32_t tb_size = 0;           ///< In MiB; 0 leaves it to the code generator.
    uint32_t region_threshold = 0;  ///< Entries that make a block hot; 0 keeps every block in the first tier.
};

// False until tcg_init_machine() copies the accelerator's setting here, so an answer from
// tcg_is_multithreaded() before then says nothing of the mode that was chosen.
bool mttcg_enabled;

void fill_code_generator_runtime() {
    tlb_fill_runtime(&tcg_runtime);
    tcg_runtime.gen_lookup_tb_ptr = gen_lookup_tb_ptr;
    lookup_fill_runtime(&tcg_runtime);
    guest_access_fill_runtime(&tcg_runtime);
    guest_atomic_fill_runtime(&tcg_runtime);
    plugin_gen_fill_runtime(&tcg_runtime);
    float_arith_fill_runtime(&tcg_runtime);
}

void engine_unrealize(CPU* cpu) {
    zova_plugin_vcpu_exit_hook(cpu);
    tcg_exec_unrealize(cpu);
}

/// At the CPU's reset: the whole soft TLB, and with it the jump cache.
void tcg_flush_softmmu_tlb(CPU* cpu) { tlb_flush(cpu); }

/// Loading rewrote RAM without the tracking that invalidates blocks.
void engine_state_loaded(CPU* cpu) {
    // Both flushes are needed: the first drops cached address mappings, the second the blocks
    // translated from the bytes that RAM held before the load.
    tlb_flush(cpu);
    tb_flush(cpu);
}

int tcg_init_machine(TCGState* s, Machine* machine) {
    assert(target_page.decided);
    mttcg_enabled = s->mttcg_enabled;
    tb_set_region_threshold(s->region_threshold);
    // This has to come before any RAM is rendered into an address space, or changes to that RAM
    // could go unreported and leave stale blocks in use.
    tb_watch_ram_changes();
    // The whole table is assigned at once, so a hook not named here goes back to its default.
    engine_hooks = {
        .realize = tcg_exec_realize,
        .listed = zova_plugin_vcpu_init_hook,
        .unrealize = engine_unrealize,
        .address_space_added = tcg_exec_watch_address_space,
        .reset = tcg_flush_softmmu_tlb,
        .trace_state_changed = jump_cache_clear,
        .state_loaded = engine_state_loaded,
        .idle = zova_plugin_vcpu_idle_cb,
        .resume = zova_plugin_vcpu_resume_cb,
    };

    tb_htable_init();
    // Widening before the multiplication keeps large sizes whole: 4096 MiB is 4294967296 bytes,
    // one more than 32 bits can hold. In multi-threaded mode each vCPU's thread registers with the
    // code generator, so room is made for the most CPUs the machine may have; otherwise one
    // context serves.
    tcg_init(size_t{s->tb_size} * MiB, s->split_wx, mttcg_enabled ? machine->smp.max_cpus : 1);
    fill_code_generator_runtime();
    tcg_prologue_init();
    return 0;
}

std::string tcg_get_thread(TCGState* s, Error**) { return s->mttcg_enabled ? "multi" : "single"; }

void tcg_set_thread(TCGState* s, const std::string& value, Error** errp) {
    if (value != "multi" && value != "single") {
        error_set_msg(errp, "Invalid 'thread' setting %s", value.c_str());
    } else if (value == "multi" && icount_enabled()) {
        // The vCPU thread function of multi-threaded mode asserts that icount is off, so the pair
        // is refused here. Either error leaves the earlier setting in place, and "single" is
        // accepted with or without icount.
        error_set_msg(errp, "No MTTCG when icount is enabled");
    } else {
        s->mttcg_enabled = value == "multi";
    }
}

/// Replay needs interrupts and timers to come when the log says, so a step cannot hold them back.
int tcg_supported_sstep_flags() {
    return replay_cpu_hooks.mode == REPLAY_MODE_NONE ? SSTEP_ENABLE | SSTEP_NOIRQ | SSTEP_NOTIMER : SSTEP_ENABLE;
}

void tcg_accel_class_init(AccelClass* ac) {
    ac->name = "tcg";
    ac->init_machine = hook<tcg_init_machine>;
    ac->gdbstub_supported_sstep_flags = tcg_supported_sstep_flags;
    ac->allowed = &tcg_allowed;

    object_class_property_add_str(ac, "thread", hook<tcg_get_thread>, hook<tcg_set_thread>);
    object_class_property_add_field<&TCGState::tb_size>(ac, "tb-size", "TCG translation block cache size")->type =
        "int";
    object_class_property_add_field<&TCGState::split_wx>(ac, "split-wx",
                                                         "Map jit pages into separate RW and RX regions");
    object_class_property_add_field<&TCGState::region_threshold>(
        ac, "region-threshold",
        "Entries within a tenth of a second after which a block is translated again as part of a region (0: never; "
        "from 1024 on, sampled by time)")
        ->type = "int";
}

const TypeRegistration<TCGState> tcg_accel_type{{
    .name = "tcg-accel",
    .parent = TYPE_ACCEL,
    .class_init = hook<tcg_accel_class_init>,
}};

}  // namespace

bool tcg_is_multithreaded() { return mttcg_enabled; }

}  // namespace zova
