// The containers that boards group CPUs in: cores and clusters.

#pragma once

#include <cstdint>

#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_CPU_CORE[] = "cpu-core";
inline constexpr char TYPE_CPU_CLUSTER[] = "cpu-cluster";

/// The abstract base of objects that own the threads of one core.
struct CPUCore : Device {
    int32_t core_id = 0;
    int32_t nr_threads = 0;
};

inline constexpr uint32_t MAX_CLUSTERS = 255;

/// CPUs that see the system in the same way. The debugger shows each cluster as a process, and clusters share no
/// translated code. Realize it once its CPUs are below it in the composition tree, and before they are realized.
struct CPUClusterState : Device {
    uint32_t cluster_id = 0;
};

}  // namespace zova
