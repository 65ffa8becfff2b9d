// The guest's NUMA topology: nodes with their memory and CPUs, and the distances, latencies, bandwidths and
// caches that firmware tables describe. It is given before the board is built, and completed then.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/zom/object.h"
#include "schema/machine.h"

namespace zova {

struct CPUArchId;
struct Device;
struct HostMemoryBackend;
struct Machine;

inline constexpr int MAX_NODES = 128;
inline constexpr int NUMA_DISTANCE_MIN = 10;  ///< Also that of a node from itself.
inline constexpr int HMAT_LB_LEVELS = 4;      ///< Memory, and three levels of cache.
inline constexpr int HMAT_LB_TYPES = 6;

/// The bits of NodeInfo::lb_info_provided.
enum HmatProvided : uint8_t { HMAT_LATENCY_PROVIDED = 1, HMAT_BANDWIDTH_PROVIDED = 2 };

struct NodeInfo {
    uint64_t node_mem = 0;
    HostMemoryBackend* node_memdev = nullptr;  ///< Holds a reference.
    bool present = false;
    bool has_cpu = false;
    uint8_t lb_info_provided = 0;
    uint16_t initiator = MAX_NODES;                ///< MAX_NODES is none.
    std::array<uint8_t, MAX_NODES> distance = {};  ///< 0 where none was given.
};

struct HMAT_LB_Data {
    uint8_t initiator;
    uint8_t target;
    uint64_t data;
};

/// One table of latencies or bandwidths, whose entries, in units of `base`, fit 16 bits.
struct HMAT_LB_Info {
    uint8_t hierarchy = 0;
    uint8_t data_type = 0;
    uint64_t range_bitmap = 0;  ///< The largest entry of latencies; all the bits of bandwidths.
    uint64_t base = 0;
    std::vector<HMAT_LB_Data> list;
};

struct NumaState {
    int num_nodes = 0;
    bool have_numa_distance = false;
    bool hmat_enabled = false;
    std::array<NodeInfo, MAX_NODES> nodes;
    std::unique_ptr<HMAT_LB_Info> hmat_lb[HMAT_LB_LEVELS][HMAT_LB_TYPES];
    std::unique_ptr<NumaHmatCacheOptions> hmat_cache[MAX_NODES][HMAT_LB_LEVELS];

    bool have_memdevs = false;  ///< Some node has memdev=.
    bool have_mem = false;      ///< Some node has mem=.
    int max_numa_nodeid = 0;    ///< One more than the highest id.
};

/// Applies every -numa option, or exits.
void parse_numa_opts(Machine* machine);
bool set_numa_options(Machine* machine, const NumaOptions& options, Error** errp);

/// Adds the implicit node, checks the whole, and builds Machine::ram from the nodes' back ends. Exits on a fault.
void numa_complete_configuration(Machine* machine);
/// Whether no node has a back end of its own.
bool numa_uses_legacy_mem(const Machine* machine);

/// Gives a CPU that is being plugged into `slot` the slot's node, or checks the one that it has.
bool numa_cpu_pre_plug(const CPUArchId* slot, Device* dev, Error** errp);

struct NumaNodeMem {
    uint64_t node_mem = 0;
    uint64_t node_plugged_mem = 0;
};

/// The memory of each node, memory devices included.
std::vector<NumaNodeMem> query_numa_node_mem(Machine* machine);

/// Lists the memory devices. Their component sets it.
extern std::vector<MemoryDeviceInfo> (*numa_list_memory_devices)();

}  // namespace zova
