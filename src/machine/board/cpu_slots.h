// The places that a board has for CPUs, and their assignment to NUMA nodes.

#pragma once

#include <string>
#include <vector>

#include "machine/board/machine.h"
#include "schema/machine.h"

namespace zova {

struct CPUArchId {
    uint64_t arch_id = 0;
    int64_t vcpus_count = 0;
    CpuInstanceProperties props;
    Object* cpu = nullptr;  ///< The CPU in the slot, if there is one.
    std::string type;
};

using CPUArchIdList = std::vector<CPUArchId>;

/// Puts every slot that matches `props` into the node that `props` names.
bool machine_set_cpu_numa_node(Machine* machine, const CpuInstanceProperties& props, Error** errp);
/// Gives a node to the slots that the user has left without one. Exits on a fault.
void machine_numa_finish_cpu_init(Machine* machine);

/// The slots, last first.
std::vector<HotpluggableCPU> machine_query_hotpluggable_cpus(Machine* machine);

}  // namespace zova
