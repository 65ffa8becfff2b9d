// The "cpu" type: creation, realize, reset, saved state, and the -cpu option.

#include "machine/cpu/cpu.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/util/process.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_trace.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/work_queue.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"

namespace zova {

constinit EngineHooks engine_hooks;
constinit ReplayCpuHooks replay_cpu_hooks;
constinit DebuggerHooks debugger_hooks;

namespace {

ZOVA_TRACE_EVENT(breakpoint_singlestep, "cpu=%d enable=%d");

constinit thread_local CPU* this_threads_cpu;

/// A request bit that older streams may have set, and that no longer has a meaning.
constexpr uint32_t CPU_INTERRUPT_OBSOLETE = 0x1;

int cpu_common_pre_load(CPU* cpu) {
    cpu->exception_index = EXCP_NONE;
    return 0;
}

/// The loop returns its own codes, and hands smaller ones to the target's entry, which must know them.
bool exception_index_valid(const CPU* cpu) {
    const int excp = cpu->exception_index;
    if (excp == EXCP_NONE || (excp >= EXCP_INTERRUPT && excp <= EXCP_ATOMIC)) {
        return true;
    }
    const SysemuCPUOps* ops = cpu->cc->sysemu_ops;
    return excp >= 0 && excp < EXCP_INTERRUPT && ops && ops->pending_exception_valid &&
           ops->pending_exception_valid(cpu, excp);
}

int cpu_common_post_load(CPU* cpu, int) {
    if (!exception_index_valid(cpu)) {
        return -EINVAL;
    }
    cpu->interrupt_request &= ~CPU_INTERRUPT_OBSOLETE;
    engine_hooks.state_loaded(cpu);
    return 0;
}

bool exception_index_needed(CPU* cpu) { return tcg_enabled() && cpu->exception_index != EXCP_NONE; }
bool crash_occurred_needed(CPU* cpu) { return cpu->crash_occurred; }

constexpr VMStateField exception_index_fields[] = {VMSTATE(CPU, exception_index)};
constexpr VMStateDescription exception_index_vmstate{
    .name = "cpu_common/exception_index",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<exception_index_needed>,
    .fields = exception_index_fields,
};

constexpr VMStateField crash_occurred_fields[] = {VMSTATE(CPU, crash_occurred)};
constexpr VMStateDescription crash_occurred_vmstate{
    .name = "cpu_common/crash_occurred",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<crash_occurred_needed>,
    .fields = crash_occurred_fields,
};

constexpr VMStateField cpu_common_fields[] = {VMSTATE(CPU, halted), VMSTATE(CPU, interrupt_request)};
constexpr const VMStateDescription* cpu_common_subsections[] = {&exception_index_vmstate, &crash_occurred_vmstate};
}  // namespace

const VMStateDescription cpu_common_vmstate{
    .name = "cpu_common",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<cpu_common_pre_load>,
    .post_load = hook<cpu_common_post_load>,
    .fields = cpu_common_fields,
    .subsections = cpu_common_subsections,
};

int cpu_check_loaded_states() {
    for (const CPU* cpu : all_cpus()) {
        const SysemuCPUOps* ops = cpu->cc->sysemu_ops;
        if (!exception_index_valid(cpu) ||
            (ops && ops->pending_exception_taken && !ops->pending_exception_taken(cpu))) {
            error_report_msg("vCPU %d has a pending exception %d that it cannot take", cpu->cpu_index,
                             cpu->exception_index);
            return -EINVAL;
        }
    }
    return replay_cpu_hooks.state_loaded();
}

namespace {

/// The sections that are saved under the CPU's index rather than as a device's.
std::vector<const VMStateDescription*> indexed_sections(CPU* cpu) {
    std::vector<const VMStateDescription*> sections;
    if (!zdev_get_vmsd(cpu)) {
        sections.push_back(&cpu_common_vmstate);
    }
    if (cpu->cc->sysemu_ops && cpu->cc->sysemu_ops->legacy_vmsd) {
        sections.push_back(cpu->cc->sysemu_ops->legacy_vmsd);
    }
    return sections;
}

/// Each "key=value" becomes a global property of the type.
void cpu_common_parse_features(const char* type_name, const char* features, Error** errp) {
    static bool cpu_globals_initialized;
    assert(!cpu_globals_initialized);
    cpu_globals_initialized = true;

    for (std::string_view rest = text_or(features); !rest.empty();) {
        const std::string feature(rest.substr(0, rest.find(',')));
        rest.remove_prefix(std::min(rest.size(), feature.size() + 1));
        if (const size_t equals = feature.find('='); equals != feature.npos) {
            zdev_prop_register_global({type_name, feature.substr(0, equals), feature.substr(equals + 1)});
        } else if (!feature.empty()) {
            error_set_msg(errp, "Expected key=value format, found %s.", feature.c_str());
            return;
        }
    }
}

void cpu_common_reset(CPU* cpu) {
    if (log_enabled(LOGMASK_CPU_RESET)) {
        log_print("CPU Reset (CPU %d)\n", cpu->cpu_index);
        if (LogFile log{}) {
            cpu_dump_state(cpu, log.get(), cpu->cc->reset_dump_flags);
        }
    }
    cpu_reset_interrupt(cpu, ~0u);
    cpu->halted = cpu->start_powered_off;
    cpu->mem_io_pc = 0;
    cpu->icount_extra = 0;
    cpu->icount_decr_ptr->low = 0;
    // An exit request may be on its way from another thread, and must survive.
    if (!cpu->exit_request) {
        cpu->icount_decr_ptr->high = 0;
    }
    cpu->can_do_io = 1;
    cpu->exception_index = EXCP_NONE;
    cpu->crash_occurred = false;
    cpu->cflags_next = CFLAGS_NONE;
    engine_hooks.reset(cpu);
}

void cpu_common_realize(CPU* cpu, Error**) {
    if (current_machine) {
        cpu->ignore_memory_transaction_failures =
            MACHINE_GET_CLASS(current_machine)->ignore_memory_transaction_failures;
    }
    if (cpu->hotplugged) {
        cpu_sync_post_init(cpu);
        vcpu_resume(cpu);
    }
    trace_init_vcpu(cpu);
}

void cpu_common_unrealize(CPU* cpu) {
    trace_vcpu_teardown(cpu);
    for (const VMStateDescription* vmsd : indexed_sections(cpu)) {
        vmstate_deregister(nullptr, vmsd, cpu);
    }
    engine_hooks.unrealize(cpu);
    cpu_list_remove(cpu);
}

void cpu_common_initfn(CPU* cpu) {
    cpu->cc = static_cast<CPUClass*>(object_get_class(cpu));
    cpu->gdb_num_regs = cpu->gdb_num_g_regs = cpu->cc->gdb_num_core_regs;
    cpu->thread_id = zova_current_tid();
    // The system memory is an object once the memory map exists; before that there is nothing to reference, and
    // releasing the link must not finalise a record that was never initialised.
    if (MemoryRegion* system = get_system_memory_root(); system->klass) {
        cpu->memory = system;
        object_ref(system);
    }
}

constexpr Property cpu_properties[] = {PROPERTY_LINK(CPU, memory, "memory", TYPE_MEMORY_REGION)};

void cpu_class_init(CPUClass* cc) {
    cc->parse_features = cpu_common_parse_features;
    cc->get_arch_id = [](CPU* cpu) -> int64_t { return cpu->cpu_index; };
    cc->has_work = [](CPU*) { return false; };
    cc->gdb_read_register = [](CPU*, std::vector<uint8_t>&, int) { return 0; };
    cc->gdb_write_register = [](CPU*, const uint8_t*, int) { return 0; };

    cc->categories |= DEVICE_CATEGORY_CPU;
    cc->realize = hook<cpu_common_realize>;
    cc->unrealize = hook<cpu_common_unrealize>;
    cc->reset = hook<cpu_common_reset>;
    cc->user_creatable = false;    // A CPU is of no use until a board has wired it.
    cc->realized_for_good = true;  // Its vCPU thread goes on while the machine lives.
    device_class_set_props(cc, cpu_properties);
    // Not a row of the table, since boards also set it after realize.
    object_class_property_add_field<&CPU::start_powered_off>(cc, "start-powered-off");
}

const TypeRegistration<CPU, CPUClass> cpu_type{{
    .name = TYPE_CPU,
    .parent = TYPE_DEVICE,
    .instance_init = hook<cpu_common_initfn>,
    .abstract = true,
    .class_init = hook<cpu_class_init>,
}};

void print_fatal(FILE* out, CPU* cpu, const std::string& message) {
    fprintf(out, "zova: fatal: %s\n", message.c_str());
    cpu_dump_state(cpu, out, CPU_DUMP_FPU | CPU_DUMP_CCOP);
    fflush(out);
}

}  // namespace

CPU::CPU() : work(std::make_unique<WorkQueue>()) {}

CPU::~CPU() {
    while (const CPUBreakpoint* bp = breakpoints.pop_front()) {
        delete bp;
    }
    while (const CPUWatchpoint* wp = watchpoints.pop_front()) {
        delete wp;
    }
}

[[gnu::noinline]] CPU* current_cpu() { return this_threads_cpu; }
[[gnu::noinline]] void set_current_cpu(CPU* cpu) { this_threads_cpu = cpu; }

CPU* cpu_create(const char* type_name) {
    CPU* cpu = object_new<CPU>(type_name);
    zdev_realize(cpu, nullptr, &error_fatal);
    return cpu;
}

ObjectClass* cpu_class_by_name(const char* type_name, const char* cpu_model) {
    ObjectClass* base = object_class_by_name(type_name);
    if (!base) {
        return nullptr;
    }
    const CPUClass* cc = CPU_CLASS(base);
    assert(cpu_model && cc->class_by_name);
    return cc->class_by_name(cpu_model);
}

const char* parse_cpu_option(const char* text) {
    if (!*text) {
        error_report_fatal("-cpu option cannot be empty");
    }
    const char* comma = strchr(text, ',');
    const std::string model = comma ? std::string(text, comma) : text;
    ObjectClass* klass = cpu_class_by_name(CPU_RESOLVING_TYPE, model.c_str());
    if (!klass) {
        error_report_fatal("unable to find CPU model '%s'", model.c_str());
    }
    const char* type_name = object_class_get_name(klass);
    CPU_CLASS(klass)->parse_features(type_name, comma ? comma + 1 : nullptr, &error_fatal);
    return type_name;
}

bool cpu_exec_realizefn(CPU* cpu, Error** errp) {
    if (!accel_cpu_realizefn(cpu, errp)) {
        return false;
    }
    engine_hooks.realize(cpu);
    cpu_list_add(cpu);
    engine_hooks.listed(cpu);
    for (const VMStateDescription* vmsd : indexed_sections(cpu)) {
        vmstate_register(nullptr, cpu->cpu_index, vmsd, cpu);
    }
    return true;
}

void cpu_address_space_init(CPU* cpu, int index, const char* prefix, MemoryRegion* root) {
    assert(root && index < cpu->num_ases);
    auto* as = new AddressSpace;  // Lock-free readers may use it for as long as the program runs.
    address_space_setup(as, root, string_printf("%s-%d", prefix, cpu->cpu_index));
    cpu->address_spaces.resize(cpu->num_ases);
    cpu->address_spaces[index] = as;
    cpu->as = cpu->address_spaces[0];
    engine_hooks.address_space_added(cpu, as);
}

void cpu_reset(CPU* cpu) {
    device_cold_reset(cpu);
    trace_guest_cpu_reset(cpu);
}

void cpu_reset_interrupt(CPU* cpu, uint32_t mask) {
    BigLockGuard locked;
    std::atomic_ref(cpu->interrupt_request).store(cpu->interrupt_request & ~mask, std::memory_order_relaxed);
}

void cpu_exit(CPU* cpu) {
    cpu->exit_request = true;
    cpu->icount_decr_ptr->request_exit();
}

void cpu_look_at_interrupts(CPU* cpu) {
    if (cpu_interrupt_request(cpu)) {
        cpu->icount_decr_ptr->request_exit();
    }
}

void cpu_single_step(CPU* cpu, int flags) {
    if (cpu->singlestep_flags != flags) {
        cpu->singlestep_flags = flags;
        trace_breakpoint_singlestep(cpu->cpu_index, flags);
    }
}

void cpu_dump_state(CPU* cpu, FILE* out, int flags) {
    if (cpu->cc->dump_state) {
        cpu_sync_state(cpu);
        cpu->cc->dump_state(cpu, out, flags);
    }
}

void cpu_abort(CPU* cpu, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = string_vprintf(format, args);
    va_end(args);

    print_fatal(stderr, cpu, message);
    if (LogFile log{}; log && log_uses_separate_file()) {
        print_fatal(log.get(), cpu, message);
    }
    replay_cpu_hooks.finish();
    abort();
}

}  // namespace zova
