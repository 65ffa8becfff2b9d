// Accelerators: the objects that run guest code, how one is chosen at start-up, and its table of vCPU operations.

#pragma once

#include <cstdint>
#include <string_view>

#include "base/zom/object.h"

namespace zova {

struct CPU;
struct CPUClass;
struct Machine;

inline constexpr char TYPE_ACCEL[] = "accel";
inline constexpr char TYPE_ACCEL_OPS[] = "accel-ops";
inline constexpr char TYPE_ACCEL_CPU[] = "accel-arm-cpu";

/// An accelerator "x" is the type "x-accel", and its operations are the class of "x-accel-ops".
struct Accel : Object {};

struct AccelClass : ObjectClass {
    const char* name = nullptr;
    /// Returns 0 or a negative errno.
    int (*init_machine)(Accel* accel, Machine* machine) = nullptr;
    /// Runs once start-up is complete.
    void (*setup_post)(Accel* accel, Machine* machine) = nullptr;
    /// The SSTEP_ bits that the debugger may use.
    int (*gdbstub_supported_sstep_flags)() = nullptr;
    /// A flag that is set while this accelerator is the one in use.
    bool* allowed = nullptr;
    GlobalPropertyList* compat_props = nullptr;
};

/// What an accelerator adds to every CPU model: the class "<accelerator type>-arm-cpu", if there is one.
struct AccelCPUClass : ObjectClass {
    void (*cpu_class_init)(CPUClass* cc) = nullptr;
    void (*cpu_instance_init)(CPU* cpu) = nullptr;
    bool (*cpu_realizefn)(CPU* cpu, Error** errp) = nullptr;
};

/// The kinds of stop that the debugger can ask for, numbered as in its protocol.
enum class GdbBreakpointType { Software = 0, Hardware = 1, WatchWrite = 2, WatchRead = 3, WatchAccess = 4 };

/// Only `create_vcpu_thread` is required.
struct AccelOpsClass : ObjectClass {
    /// Fills the other slots, once the accelerator is chosen and configured.
    void (*ops_init)(AccelOpsClass* ops) = nullptr;

    bool (*cpus_are_resettable)() = nullptr;
    void (*create_vcpu_thread)(CPU* cpu) = nullptr;
    void (*kick_vcpu_thread)(CPU* cpu) = nullptr;
    bool (*cpu_thread_is_idle)(CPU* cpu) = nullptr;

    void (*synchronize_post_reset)(CPU* cpu) = nullptr;
    void (*synchronize_post_init)(CPU* cpu) = nullptr;
    void (*synchronize_state)(CPU* cpu) = nullptr;
    void (*synchronize_pre_loadvm)(CPU* cpu) = nullptr;
    void (*synchronize_pre_resume)(bool step_pending) = nullptr;

    void (*handle_interrupt)(CPU* cpu, uint32_t mask) = nullptr;

    int64_t (*get_virtual_clock)() = nullptr;
    int64_t (*get_elapsed_ticks)() = nullptr;

    // For the debugger. Inserting and removing act on every vCPU, and return 0 or a negative errno.
    bool (*supports_guest_debug)() = nullptr;
    int (*insert_breakpoint)(CPU* cpu, GdbBreakpointType type, uint64_t addr, uint64_t len) = nullptr;
    int (*remove_breakpoint)(CPU* cpu, GdbBreakpointType type, uint64_t addr, uint64_t len) = nullptr;
    void (*remove_all_breakpoints)(CPU* cpu) = nullptr;
};

inline constexpr ClassOf<AccelClass> ACCEL_GET_CLASS{TYPE_ACCEL};

/// Null when there is no accelerator of that name.
AccelClass* accel_find(std::string_view name);

/// The start-up step that configures instruction counting, then creates and initialises the first accelerator of the
/// command line that works. `names` is the machine's "accel" option, or null. Failure ends the program.
void configure_accelerators(Machine* machine, const char* names, bool test_protocol);

/// Makes `accel` the machine's accelerator, taking over the reference. Returns 0 or a negative errno.
int accel_init_machine(Accel* accel, Machine* machine);
/// Binds the accelerator's operations, and its part of each CPU class. Before the first CPU is created.
void accel_init_cpu_interfaces(AccelClass* ac);
void accel_setup_post(Machine* machine);

Accel* machine_current_accel();
const char* current_accel_name();
int accel_supported_gdbstub_sstep_flags();

void accel_cpu_instance_init(CPU* cpu);
bool accel_cpu_realizefn(CPU* cpu, Error** errp);

void cpus_register_accel(const AccelOpsClass* ops);
const AccelOpsClass* cpus_get_accel();

/// The `allowed` flags of the two accelerators.
extern bool tcg_allowed;
extern bool ztest_allowed;

/// Whether guest code is run by translation.
inline bool tcg_enabled() { return tcg_allowed; }
/// Whether the test protocol drives the clock in place of any guest code.
inline bool ztest_enabled() { return ztest_allowed; }

}  // namespace zova
