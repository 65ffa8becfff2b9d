// Where the rest of the program meets plugins: loading them, and telling them of events.

#pragma once

#include <cstdint>

#include "machine/cpu/cpu.h"
#include "machine/memory/memop.h"

namespace zova {

/// Loads the libraries of the -plugin options, in order, before the board is built.
bool plugin_load_list(Error** errp);

void zova_plugin_vcpu_init_hook(CPU* cpu);
void zova_plugin_vcpu_exit_hook(CPU* cpu);
void zova_plugin_vcpu_idle_cb(CPU* cpu);
void zova_plugin_vcpu_resume_cb(CPU* cpu);
/// All translated code is gone.
void zova_plugin_flush_cb();

enum PluginAccess : unsigned { PLUGIN_ACCESS_READ = 1, PLUGIN_ACCESS_WRITE = 2, PLUGIN_ACCESS_BOTH = 3 };

void zova_plugin_vcpu_mem_cb(CPU* cpu, uint64_t addr, MemOpIdx oi, PluginAccess access);

/// Follows an access that a run-time helper has made for the guest.
inline void plugin_report_access(CPU* cpu, uint64_t addr, MemOpIdx oi, PluginAccess access) {
    if (cpu->plugin_mem_cbs) [[unlikely]] {
        zova_plugin_vcpu_mem_cb(cpu, addr, oi, access);
    }
}

}  // namespace zova
