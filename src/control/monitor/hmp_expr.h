// Numbers in human-monitor commands: expressions of constants, characters and registers, and the monitor's current
// CPU that register names and memory dumps refer to.

#pragma once

#include <cstdint>

#include "base/hmp/monitor.h"

namespace zova {

struct ARMCPUState;
struct CPU;

/// Evaluates one expression at `*position`, which then stands after it and the blanks that follow. On an error
/// the message has been printed on `mon` and the result is -1.
int hmp_eval_expression(Monitor* mon, int64_t* value, const char** position);

/// One register that expressions may name as $name.
struct MonitorRegDef {
    /// Alternatives separated by "|"; null ends the table.
    const char* reg_name = nullptr;
    /// Of the register in the CPU's architectural state.
    int state_offset = 0;
    int64_t (*read_value)(Monitor* mon, const MonitorRegDef* def, int offset) = nullptr;
    /// 0 for a register as wide as the guest's long, 1 for a 32-bit one.
    int width_kind = 0;
};

/// The architecture's register table, or null when it has none; and its lookup of other names: 0, or -1.
const MonitorRegDef* monitor_target_defs_stub();
int monitor_target_def_lookup_stub(CPU* cpu, const char* name, uint64_t* value);

/// A register of the current CPU by name: 0, or -1 when there is none.
int hmp_lookup_register(Monitor* mon, int64_t* value, const char* name);

/// The monitor's current CPU, chosen as the first one when it has none or its CPU has gone; null without CPUs.
CPU* mon_get_cpu_sync(Monitor* mon, bool synchronize);
/// 0, or -1 when no CPU has the index.
int monitor_select_cpu(Monitor* mon, int cpu_index);
/// -1 when there is no CPU.
int monitor_cpu_index(Monitor* mon);
CPU* monitor_current_cpu(Monitor* mon);
ARMCPUState* monitor_current_cpu_state(Monitor* mon);

}  // namespace zova
