// The guest's NUMA topology: the -numa options, their completion when the board is built, and the mapping of
// the board's CPU slots to nodes.

#include "machine/board/numa.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>

#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"
#include "base/zapi/opts_visitor.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/device.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/memory_region.h"
#include "schema/machine.h"

namespace zova {

// Starts as a function that returns an empty list, so query_numa_node_mem can call it without a
// null test even if nothing has replaced it. A replacement must not be null.
std::vector<MemoryDeviceInfo> (*numa_list_memory_devices)() = [] { return std::vector<MemoryDeviceInfo>{}; };

namespace {

// The limit for a latency or bandwidth after it is divided by its table's base, which keeps it
// within 16 bits.
constexpr uint64_t HMAT_LB_MAX_ENTRY = 65534;
constexpr uint64_t BANDWIDTH_ALIGN = 0x100000;
constexpr char HMAT_DISABLED[] =
    "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine hmat=on before using any "
    "of hmat specific options";

// The keys are those of NumaOptions and its members, which the options visitor reads.
constinit ZovaOptsGroup numa_opts{"numa", "type"};
const CommandLineOption numa_option{"numa", &numa_opts};

// A node that fails changes nothing: the monitor can define nodes one by one before the machine is built, and a
// half-made node (CPUs mapped to it, or memdev= recorded with no backend) would break the board's set-up later.
bool parse_numa_node(Machine* ms, const NumaNodeOptions& node, Error** errp) {
    NumaState* numa = ms->numa_state.get();
    const MachineClass* mc = MACHINE_GET_CLASS(ms);
    // Without nodeid= the count of nodes is the next id: after nodes 0 and 1 it is 2. The count is
    // not the lowest free id, though. If the first node was given nodeid=1, the count is 1, and a
    // second node without an id is refused as a duplicate.
    const unsigned nodenr = node.nodeid ? *node.nodeid : numa->num_nodes;
    if (nodenr >= MAX_NODES) {
        error_set_msg(errp, "Max number of NUMA nodes reached: %u", nodenr);
        return false;
    }
    if (numa->nodes[nodenr].present) {
        error_set_msg(errp, "Duplicate NUMA nodeid: %u", nodenr);
        return false;
    }
    NodeInfo& info = numa->nodes[nodenr];
    // Taken before the first change to the entry, as `undo` writes it back whole, including the
    // initiator and has_cpu that mapping a CPU may set.
    const NodeInfo info_before = info;
    // Puts back the slots' node ids and the entry, and returns false so that a failing path can
    // return its result directly. The checks above the first change return plain false, since they
    // have nothing to restore.
    const auto undo = [&](const std::vector<std::optional<int64_t>>& slot_nodes) {
        for (size_t i = 0; i < slot_nodes.size() && i < ms->possible_cpus.size(); ++i) {
            ms->possible_cpus[i].props.node_id = slot_nodes[i];
        }
        info = info_before;
        return false;
    };
    // MAX_NODES stands for "no initiator given". Real ids are below it, and the later checks
    // compare against it before they use the value as an index.
    uint16_t initiator = MAX_NODES;
    if (node.initiator) {
        if (!numa->hmat_enabled) {
            error_set_msg(errp, "%s", HMAT_DISABLED);
            return false;
        }
        if (*node.initiator >= MAX_NODES) {
            error_set_msg(errp, "The initiator id %u expects an integer between 0 and %d", *node.initiator,
                          MAX_NODES - 1);
            return false;
        }
        initiator = *node.initiator;
    }
    // The class function is called first because it fills possible_cpus when it has not run yet.
    // Without that the copy would be empty and `undo` would leave CPUs mapped to a node that was
    // refused.
    std::vector<std::optional<int64_t>> slot_nodes;
    if (node.cpus && !node.cpus->empty() && mc->possible_cpu_arch_ids) {
        mc->possible_cpu_arch_ids(ms);
        for (const CPUArchId& slot : ms->possible_cpus) {
            slot_nodes.push_back(slot.props.node_id);
        }
    }
    // Has to be set before the CPUs are mapped, because machine_set_cpu_numa_node compares it with
    // the node's own id. With HMAT on, node 0 given cpus=0 and initiator=1 is refused there.
    info.initiator = initiator;
    for (const uint16_t cpu : node.cpus.value_or(std::vector<uint16_t>{})) {
        if (cpu >= ms->smp.max_cpus) {
            error_set_msg(errp, "CPU index (%u) should be smaller than maxcpus (%d)", cpu, ms->smp.max_cpus);
            return undo(slot_nodes);
        }
        // The index is turned into the ids of one slot, and the node is added to them, so that
        // cpus= goes through the same matching as a -numa cpu option.
        CpuInstanceProperties props = mc->cpu_index_to_instance_props(ms, cpu);
        props.node_id = nodenr;
        if (!machine_set_cpu_numa_node(ms, props, errp)) {
            return undo(slot_nodes);
        }
    }
    // The flags are worked out in locals and stored only after the last check, so a refused node
    // does not decide between mem= and memdev= for the nodes that follow. They cover the whole
    // machine: mem= on node 0 and memdev= on node 1 is refused as well.
    const bool have_memdevs = numa->have_memdevs || node.memdev.has_value();
    const bool have_mem = numa->have_mem || node.mem.has_value();
    if ((node.mem && have_memdevs) || (node.memdev && have_mem)) {
        error_set_msg(errp, "numa configuration should use either mem= or memdev=,mixing both is not allowed");
        return undo(slot_nodes);
    }
    if (node.mem && !mc->numa_mem_supported) {
        error_set_msg(errp, "Parameter -numa node,mem is not supported by this machine type");
        error_append_hint(errp, "Use -numa node,memdev instead\n");
        return undo(slot_nodes);
    }
    Object* memdev = nullptr;
    if (node.memdev) {
        memdev = object_resolve_path_type(*node.memdev, "memory-backend");
        if (!memdev) {
            error_set_msg(errp, "memdev=%s is ambiguous", node.memdev->c_str());
            return undo(slot_nodes);
        }
    }
    numa->have_memdevs = have_memdevs;
    numa->have_mem = have_mem;
    if (node.mem) {
        info.node_mem = *node.mem;
        if (!ztest_enabled()) {
            warn_report_msg("Parameter -numa node,mem is deprecated, use -numa node,memdev instead");
        }
    }
    if (memdev) {
        // The node keeps the pointer for as long as the machine is configured with it, so it takes
        // a reference of its own. The node's size is the back end's size, and
        // numa_complete_configuration adds it up like a mem= value.
        object_ref(memdev);
        info.node_mem = object_property_get_uint(memdev, "size", nullptr);
        info.node_memdev = static_cast<HostMemoryBackend*>(memdev);
    }
    info.present = true;
    // One past the highest id, despite its name: nodeid=3 makes it 4. numa_complete_configuration
    // compares it with the count to find gaps.
    numa->max_numa_nodeid = std::max<int>(numa->max_numa_nodeid, nodenr + 1);
    numa->num_nodes++;
    return true;
}

// Stores one direction of a pair. Both nodes must have been declared, so the order of the options
// matters. The opposite direction is left alone, and complete_init_numa_distance fills it in if it
// is not given.
bool parse_numa_distance(Machine* ms, const NumaDistOptions& dist, Error** errp) {
    NumaState* numa = ms->numa_state.get();
    const uint16_t src = dist.src, dst = dist.dst;
    const uint8_t val = dist.val;
    if (src >= MAX_NODES || dst >= MAX_NODES) {
        error_set_msg(errp, "Parameter '%s' expects an integer between 0 and %d", src >= MAX_NODES ? "src" : "dst",
                      MAX_NODES - 1);
        return false;
    }
    if (!numa->nodes[src].present || !numa->nodes[dst].present) {
        error_set_msg(errp,
                      "Source/Destination NUMA node is missing. Please use '-numa node' option to declare it first.");
        return false;
    }
    // A distance of 0 means "not given" to complete_init_numa_distance, so a value this small must
    // not be stored.
    if (val < NUMA_DISTANCE_MIN) {
        error_set_msg(errp, "NUMA distance (%u) is invalid, it shouldn't be less than %d.", val, NUMA_DISTANCE_MIN);
        return false;
    }
    if (src == dst && val != NUMA_DISTANCE_MIN) {
        error_set_msg(errp, "Local distance of node %d should be %d.", src, NUMA_DISTANCE_MIN);
        return false;
    }
    numa->nodes[src].distance[dst] = val;
    numa->have_numa_distance = true;
    return true;
}

// Adds one entry to the table for its hierarchy and data type, and adjusts the table's base so
// that the entries can be expressed in 16 bits. The nodes and the initiator's CPUs have to be
// configured first.
bool parse_numa_hmat_lb(NumaState* numa, const NumaHmatLBOptions& node, Error** errp) {
    const int initiator = node.initiator, target = node.target;
    if (initiator >= numa->num_nodes) {
        error_set_msg(errp, "Invalid initiator=%d, it should be less than %d", initiator, numa->num_nodes);
        return false;
    }
    if (target >= numa->num_nodes) {
        error_set_msg(errp, "Invalid target=%d, it should be less than %d", target, numa->num_nodes);
        return false;
    }
    // has_cpu is set when a CPU is mapped with HMAT on, so the cpus= or -numa cpu option of the
    // initiator has to come before this one.
    if (!numa->nodes[initiator].has_cpu) {
        error_set_msg(errp, "Invalid initiator=%d, it isn't an initiator proximity domain", initiator);
        return false;
    }
    if (!numa->nodes[target].present) {
        error_set_msg(errp, "The target=%d should point to an existing node", target);
        return false;
    }
    const int hierarchy = static_cast<int>(node.hierarchy);
    const int data_type = static_cast<int>(node.data_type);
    // A reference into the table of owners, so the allocation below lands in the machine's state.
    // A table is made at the first option for its hierarchy and data type, and later options add
    // to it.
    std::unique_ptr<HMAT_LB_Info>& slot = numa->hmat_lb[hierarchy][data_type];
    if (!slot) {
        slot = std::make_unique<HMAT_LB_Info>();
    }
    HMAT_LB_Info* info = slot.get();
    info->hierarchy = hierarchy;
    info->data_type = data_type;
    // Worked out once for both branches, as each table holds a single kind of value. A pair counts
    // as a duplicate only within its own hierarchy and data type.
    const auto duplicate = std::ranges::any_of(
        info->list, [&](const HMAT_LB_Data& lb) { return lb.initiator == initiator && lb.target == target; });
    uint64_t data;

    // The test relies on the order of the enumeration: the latency types come first and end with
    // the write latency, and what follows is a bandwidth. The option of the other kind is refused,
    // so a value cannot end up in the wrong unit.
    if (data_type <= static_cast<int>(HMAT_LB_DATA_TYPE_WRITE_LATENCY)) {
        if (!node.latency) {
            error_set_msg(errp, "Missing 'latency' option");
            return false;
        }
        if (node.bandwidth) {
            error_set_msg(errp, "Invalid option 'bandwidth' since the data type is latency");
            return false;
        }
        if (duplicate) {
            error_set_msg(errp, "Duplicate configuration of the latency for initiator=%d and target=%d", initiator,
                          target);
            return false;
        }
        // The largest number is the neutral start for the minimum taken below, so the first
        // latency sets the base by itself.
        info->base = info->base ? info->base : UINT64_MAX;
        data = *node.latency;
        // A zero is recorded without changing the base or marking the target as described. It must
        // stay out of the loop below, which would not end, because 0 divides by 10 forever.
        if (data) {
            // The entries are in units of the largest power of ten that divides every latency.
            uint64_t candidate = 1;
            // For 1500 the loop runs twice, 1500 to 150 to 15, and leaves a candidate of 100.
            for (uint64_t rest = data; rest % 10 == 0; rest /= 10) {
                candidate *= 10;
            }
            // Every entry so far must still fit 16 bits in the new unit.
            const uint64_t base = std::min(info->base, candidate);
            uint64_t largest = data;
            for (const HMAT_LB_Data& lb : info->list) {
                largest = std::max(largest, lb.data);
            }
            // The culprit may be an earlier entry. With 1000000 in the table the base is 1000000;
            // a new latency of 5 lowers it to 1, and the old entry becomes 1000000, above the
            // limit. The new option is refused and the base stays as it was.
            if (largest / base > HMAT_LB_MAX_ENTRY) {
                error_set_msg(errp,
                              "Latency %lu between initiator=%d and target=%d should not differ from previously "
                              "entered min or max values on more than %lu",
                              data, initiator, target, HMAT_LB_MAX_ENTRY);
                return false;
            }
            // For latencies this field holds the largest entry in the new unit. In the bandwidth
            // branch it holds the bitwise OR of the values instead.
            info->range_bitmap = largest / base;
            info->base = base;
            numa->nodes[target].lb_info_provided |= HMAT_LATENCY_PROVIDED;
        }
    } else {
        if (!node.bandwidth) {
            error_set_msg(errp, "Missing 'bandwidth' option");
            return false;
        }
        if (node.latency) {
            error_set_msg(errp, "Invalid option 'latency' since the data type is bandwidth");
            return false;
        }
        data = *node.bandwidth;
        if (data % BANDWIDTH_ALIGN) {
            error_set_msg(errp, "Bandwidth %lu between initiator=%d and target=%d should be 1MB aligned", data,
                          initiator, target);
            return false;
        }
        if (duplicate) {
            error_set_msg(errp, "Duplicate configuration of the bandwidth for initiator=%d and target=%d", initiator,
                          target);
            return false;
        }
        info->base = info->base ? info->base : 1;
        if (data) {
            // The OR of the bandwidths shows at once the lowest and the highest bit in use. The
            // lowest gives the largest power of two that divides them all: 0x100000 and 0x300000
            // give 0x300000, so `first` is 20, `last` is 22 and the base is 1 MiB.
            const uint64_t bits = info->range_bitmap | data;
            const int first = std::countr_zero(bits);
            const int last = 64 - std::countl_zero(bits);
            // The span between the bits has to fit 16 bits. 1 MiB with 32 GiB uses bits 20 to 35,
            // a span of 16, and passes; 1 MiB with 64 GiB has a span of 17 and is refused. The
            // state is written after this test, so a refusal keeps the old base.
            if (last - first > 16 || (data >> first) > HMAT_LB_MAX_ENTRY) {
                error_set_msg(errp,
                              "Bandwidth %lu between initiator=%d and target=%d should not differ from previously "
                              "entered values on more than %lu",
                              data, initiator, target, HMAT_LB_MAX_ENTRY);
                return false;
            }
            info->range_bitmap = bits;
            info->base = uint64_t{1} << first;
            numa->nodes[target].lb_info_provided |= HMAT_BANDWIDTH_PROVIDED;
        }
    }
    // The value is kept as given, not divided by the base, so a later entry can lower the base
    // without rewriting the earlier ones.
    info->list.push_back(HMAT_LB_Data{static_cast<uint8_t>(initiator), static_cast<uint8_t>(target), data});
    return true;
}

// Records one level of the cache in front of a node's memory. Levels start at 1 and are defined
// upwards, and the options are copied so that they outlive the parser's object.
bool parse_numa_hmat_cache(Machine* ms, const NumaHmatCacheOptions& node, Error** errp) {
    NumaState* numa = ms->numa_state.get();
    constexpr unsigned max_level = HMAT_LB_LEVELS - 1;
    if (node.node_id >= static_cast<unsigned>(numa->num_nodes)) {
        error_set_msg(errp, "Invalid node-id=%u, it should be less than %d", node.node_id, numa->num_nodes);
        return false;
    }
    // Both flags have to be set, so the target needs at least one latency and one bandwidth other
    // than 0 before its caches can be described. parse_numa_hmat_lb sets them.
    if (numa->nodes[node.node_id].lb_info_provided != (HMAT_LATENCY_PROVIDED | HMAT_BANDWIDTH_PROVIDED)) {
        error_set_msg(errp,
                      "The latency and bandwidth information of node-id=%u should be provided before memory side "
                      "cache attributes",
                      node.node_id);
        return false;
    }
    if (node.level < 1 || node.level > max_level) {
        error_set_msg(errp, "Invalid level=%u, it should be larger than 0 and less than or equal to %d", node.level,
                      max_level);
        return false;
    }
    auto& caches = numa->hmat_cache[node.node_id];
    if (caches[node.level]) {
        error_set_msg(errp, "Duplicate configuration of the side cache for node-id=%u and level=%u", node.node_id,
                      node.level);
        return false;
    }
    // Level 2 needs level 1 to be there, and has to be larger than it: after 64 MiB at level 1,
    // another 64 MiB at level 2 is refused.
    if (node.level > 1) {
        const NumaHmatCacheOptions* lower = caches[node.level - 1].get();
        if (!lower) {
            error_set_msg(errp, "Cache level=%u shall be defined first", node.level - 1);
            return false;
        }
        if (node.size <= lower->size) {
            error_set_msg(errp,
                          "Invalid size=%lu, the size of level=%u should be larger than the size(%lu) of level=%u",
                          node.size, node.level, lower->size, node.level - 1);
            return false;
        }
    }
    if (node.level < max_level) {
        if (const NumaHmatCacheOptions* upper = caches[node.level + 1].get(); upper && node.size >= upper->size) {
            error_set_msg(errp, "Invalid size=%lu, the size of level=%u should be less than the size(%lu) of level=%u",
                          node.size, node.level, upper->size, node.level + 1);
            return false;
        }
    }
    caches[node.level] = std::make_unique<NumaHmatCacheOptions>(node);
    return true;
}

// Turns one -numa option into the structure that the monitor command also uses, so both end in
// set_numa_options. The visitor is closed before the structure is changed.
bool numa_init_func(Machine* ms, ZovaOpts* opts, Error** errp) {
    NumaOptions object;
    {
        VisitorPtr v = opts_visitor_new(opts);
        if (!visit_type(v.get(), nullptr, &object, errp)) {
            return false;
        }
    }
    // A bare number is in mebibytes.
    if (auto* node = object.u.get_if<NumaNodeOptions>(); node && node->mem) {
        // The option's text is read again because the number from the visitor no longer tells
        // whether a unit was written. With mem=512 the node gets 512 MiB.
        const char* text = zova_opt_value(opts, "mem");
        uint64_t size = 0;
        if (zova_strtosize_mib(text, nullptr, &size) < 0) {
            error_set_msg(errp, "Parameter 'mem' expects a size");
            return false;
        }
        node->mem = size;
    }
    return set_numa_options(ms, object, errp);
}

// Fills the gaps in the distance table. The first pass covers the pairs in both directions and
// finds out whether any is asymmetrical; it has to finish before the second pass, which may mirror
// a distance only if none is. Node ids must already be free of gaps, as the loops run up to the
// count.
void complete_init_numa_distance(Machine* ms) {
    NumaState* numa = ms->numa_state.get();
    const int nb = numa->num_nodes;
    bool is_asymmetrical = false;
    for (int src = 0; src < nb; src++) {
        for (int dst = src; dst < nb; dst++) {
            const uint8_t there = numa->nodes[src].distance[dst];
            const uint8_t back = numa->nodes[dst].distance[src];
            if (there == 0 && back == 0 && src != dst) {
                error_report_fatal(
                    "The distance between node %d and %d is missing, at least one distance value between each nodes "
                    "should be provided.",
                    src, dst);
            }
            // Two different values for one pair, such as 20 there and 30 back, rule out mirroring
            // for the whole table. A pair given in one direction only is then fatal, even if it
            // involves other nodes.
            if (there != 0 && back != 0 && there != back) {
                is_asymmetrical = true;
            }
        }
    }
    for (int src = 0; src < nb; src++) {
        for (int dst = 0; dst < nb; dst++) {
            uint8_t& distance = numa->nodes[src].distance[dst];
            if (distance != 0) {
                continue;
            }
            if (src == dst) {
                distance = NUMA_DISTANCE_MIN;
                continue;
            }
            if (is_asymmetrical) {
                error_report_fatal(
                    "At least one asymmetrical pair of distances is given, please provide distances for both "
                    "directions of all node pairs.");
            }
            // The other direction cannot be 0 here, because the first pass has refused pairs with
            // neither. If only 0 to 1 is given as 20, then 1 to 0 becomes 20 as well.
            distance = numa->nodes[dst].distance[src];
        }
    }
}

// Describes a slot for the warning about unmapped CPUs. Ids that the board does not use are left
// out, so a slot may read "socket-id: 0, core-id: 3".
std::string cpu_slot_to_string(const CPUArchId& slot) {
    const CpuInstanceProperties& props = slot.props;
    std::vector<std::string> parts;
    if (props.socket_id) {
        parts.push_back(string_printf("socket-id: %ld", *props.socket_id));
    }
    if (props.die_id) {
        parts.push_back(string_printf("die-id: %ld", *props.die_id));
    }
    if (props.cluster_id) {
        parts.push_back(string_printf("cluster-id: %ld", *props.cluster_id));
    }
    if (props.core_id) {
        parts.push_back(string_printf("core-id: %ld", *props.core_id));
    }
    if (props.thread_id) {
        parts.push_back(string_printf("thread-id: %ld", *props.thread_id));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace

// The options are applied one at a time, and a failure is fatal. An option that refers to a node
// is checked against what has been applied so far, so the node has to be declared before it.
void parse_numa_opts(Machine* machine) {
    zova_opts_foreach(
        &numa_opts, [machine](ZovaOpts* opts, Error** errp) { return numa_init_func(machine, opts, errp) ? 0 : -1; },
        &error_fatal);
}

// The common entry for the command line and the monitor. `options.u` must hold the member that
// `options.type` names, since the results of get_if are used without a null test.
bool set_numa_options(Machine* ms, const NumaOptions& options, Error** errp) {
    if (!ms->numa_state) {
        error_set_msg(errp, "NUMA is not supported by this machine-type");
        return false;
    }
    switch (options.type) {
    case NUMA_OPTIONS_TYPE_NODE: return parse_numa_node(ms, *options.u.get_if<NumaNodeOptions>(), errp);
    case NUMA_OPTIONS_TYPE_DIST: return parse_numa_distance(ms, *options.u.get_if<NumaDistOptions>(), errp);
    case NUMA_OPTIONS_TYPE_CPU: {
        const NumaCpuOptions& cpu = *options.u.get_if<NumaCpuOptions>();
        if (!cpu.node_id) {
            error_set_msg(errp, "Missing mandatory node-id property");
            return false;
        }
        // The range is tested before `present`, because the id comes from the user and indexes the
        // array of nodes.
        if (*cpu.node_id < 0 || *cpu.node_id >= MAX_NODES || !ms->numa_state->nodes[*cpu.node_id].present) {
            error_set_msg(errp,
                          "Invalid node-id=%ld, NUMA node must be defined with -numa node,nodeid=ID before it's used "
                          "with -numa cpu,node-id=ID",
                          *cpu.node_id);
            return false;
        }
        return machine_set_cpu_numa_node(ms, cpu, errp);
    }
    case NUMA_OPTIONS_TYPE_HMAT_LB:
        if (!ms->numa_state->hmat_enabled) {
            error_set_msg(errp, "%s", HMAT_DISABLED);
            return false;
        }
        return parse_numa_hmat_lb(ms->numa_state.get(), *options.u.get_if<NumaHmatLBOptions>(), errp);
    case NUMA_OPTIONS_TYPE_HMAT_CACHE:
        if (!ms->numa_state->hmat_enabled) {
            error_set_msg(errp, "%s", HMAT_DISABLED);
            return false;
        }
        return parse_numa_hmat_cache(ms, *options.u.get_if<NumaHmatCacheOptions>(), errp);
    }
    abort();
}

// Closes the configuration after the last option: it may add a node, then checks the ids and
// sizes, lays out RAM and completes the distances. The checks come first because the later steps
// index the nodes from 0 to the count. The machine must have a numa_state.
void numa_complete_configuration(Machine* ms) {
    const MachineClass* mc = MACHINE_GET_CLASS(ms);
    NumaState* numa = ms->numa_state.get();

    // A node is made only when the user has defined none. A machine with 1 GiB of RAM and two
    // memory slots then gets node 0 with 1 GiB, if its class asks for that.
    if (numa->num_nodes == 0 &&
        ((ms->ram_slots && mc->auto_enable_numa_with_memhp) ||
         (ms->maxram_size > ms->ram_size && mc->auto_enable_numa_with_memdev) || mc->auto_enable_numa)) {
        parse_numa_node(ms, NumaNodeOptions{}, &error_abort);
        // The size is written directly and not passed as mem=, which a class without
        // numa_mem_supported would refuse. An empty option on an empty configuration passes the
        // checks, hence error_abort above.
        numa->nodes[0].node_mem = ms->ram_size;
    }
    assert(numa->max_numa_nodeid <= MAX_NODES);
    // Ids must run from 0 without gaps. Nodes 0 and 2 make max_numa_nodeid 3, and the loop stops
    // at the missing 1. After it the count and max_numa_nodeid agree.
    for (int i = numa->max_numa_nodeid - 1; i >= 0; i--) {
        if (!numa->nodes[i].present) {
            error_report_fatal("numa: Node ID missing: %d", i);
        }
    }
    assert(numa->num_nodes == numa->max_numa_nodeid);
    if (numa->num_nodes == 0) {
        return;
    }

    // Nodes divide the initial RAM completely: two nodes of 1 GiB need a machine with 2 GiB. The
    // container below depends on this, because its size is ram_size while its contents are placed
    // by node sizes.
    uint64_t total = 0;
    for (int i = 0; i < numa->num_nodes; i++) {
        total += numa->nodes[i].node_mem;
    }
    if (total != ms->ram_size) {
        error_report_fatal("total memory for NUMA nodes (0x%lx) should equal RAM size (0x%lx)", total, ms->ram_size);
    }

    // With memdev= the guest's RAM is put together from the nodes' back ends. A class without
    // default_ram_id is left out, as its board allocates RAM itself.
    if (!numa_uses_legacy_mem(ms) && mc->default_ram_id) {
        if (ms->memdev) {
            error_report_fatal("'-machine memory-backend' and '-numa memdev' properties are mutually exclusive");
        }
        // Never destroyed: vCPUs may still reach guest RAM through it while the process exits.
        static NeverDestroyed<MemoryRegion> ram_container;
        ms->ram = ram_container.get();
        memory_region_init_container(ms->ram, ms, mc->default_ram_id, ms->ram_size);
        uint64_t addr = 0;
        // The nodes lie one after another in order of their ids. Back ends of 1 GiB and 2 GiB for
        // nodes 0 and 1 are placed at offsets 0 and 1 GiB.
        for (int i = 0; i < numa->num_nodes; i++) {
            const uint64_t size = numa->nodes[i].node_mem;
            // A node without a back end has only CPUs.
            if (HostMemoryBackend* backend = numa->nodes[i].node_memdev) {
                memory_region_attach_subregion(ms->ram, addr, machine_consume_memdev(ms, backend));
            }
            addr += size;
        }
    }

    // If the user gave no distance at all, the table stays empty and a missing pair is no error.
    if (numa->have_numa_distance) {
        complete_init_numa_distance(ms);
    }
}

// Also true when there are no nodes at all, so it means "no memdev= was used" and not "mem= was
// used".
bool numa_uses_legacy_mem(const Machine* machine) { return !machine->numa_state || !machine->numa_state->have_memdevs; }

// Maps the slots that match the given ids to a node. An id that is left out matches any value, so
// socket-id=1 alone maps all the slots of socket 1. node_id must be set and within the array of
// nodes, which the callers see to.
bool machine_set_cpu_numa_node(Machine* machine, const CpuInstanceProperties& props, Error** errp) {
    MachineClass* mc = MACHINE_GET_CLASS(machine);
    NodeInfo* numa_info = machine->numa_state->nodes.data();
    if (!mc->possible_cpu_arch_ids) {
        error_set_msg(errp, "mapping of CPUs to NUMA node is not supported");
        return false;
    }
    assert(props.node_id && "props->has_node_id");
    const int64_t node_id = *props.node_id;
    bool match = false;
    mc->possible_cpu_arch_ids(machine);
    for (CPUArchId& slot : machine->possible_cpus) {
        CpuInstanceProperties& slot_props = slot.props;
        // Pairs an id with the message for a board that lacks it, so that one loop handles the
        // five levels.
        struct Level {
            const std::optional<int64_t> CpuInstanceProperties::*member;
            const char* missing;
        };
        static constexpr Level levels[] = {
            {&CpuInstanceProperties::thread_id, "thread-id is not supported"},
            {&CpuInstanceProperties::core_id, "core-id is not supported"},
            {&CpuInstanceProperties::cluster_id, "cluster-id is not supported"},
            {&CpuInstanceProperties::socket_id, "socket-id is not supported"},
            {&CpuInstanceProperties::die_id, "die-id is not supported"},
        };
        bool differs = false;
        for (const Level& level : levels) {
            const std::optional<int64_t>& given = props.*level.member;
            const std::optional<int64_t>& have = slot_props.*level.member;
            // Asking for a level that the slot does not have is an error and not a mere mismatch.
            // The test also makes it valid to dereference `have` in the comparison below.
            if (given && !have) {
                error_set_msg(errp, "%s", level.missing);
                return false;
            }
            differs |= given && *given != *have;
        }
        if (differs) {
            continue;
        }
        // Mapping a slot again to the same node is accepted; moving it to another one is refused.
        // This lets overlapping options agree with each other.
        if (slot_props.node_id && *slot_props.node_id != node_id) {
            error_set_msg(errp, "CPU is already assigned to node-id: %ld", *slot_props.node_id);
            return false;
        }
        match = true;
        slot_props.node_id = node_id;
        if (machine->numa_state->hmat_enabled) {
            NodeInfo& node = numa_info[node_id];
            // With HMAT on, a node that has CPUs is its own initiator. A value of MAX_NODES means
            // that none was chosen, and the node's id is filled in below.
            if (node.initiator < MAX_NODES && node.initiator != node_id) {
                error_set_msg(errp, "The initiator of CPU NUMA node %ld should be itself (got %u)", node_id,
                              node.initiator);
                return false;
            }
            node.has_cpu = true;
            node.initiator = node_id;
        }
    }
    if (!match) {
        error_set_msg(errp, "no match found");
        return false;
    }
    return true;
}

// Gives a node to the CPU slots that still lack one, and then checks the initiators. It needs at
// least one node.
void machine_numa_finish_cpu_init(Machine* machine) {
    MachineClass* mc = MACHINE_GET_CLASS(machine);
    NumaState* numa = machine->numa_state.get();
    assert(numa->num_nodes && "machine->numa_state->num_nodes");
    const std::vector<CPUArchId>& possible = *mc->possible_cpu_arch_ids(machine);
    // Decided before the loop, because the loop itself writes node ids into the slots that
    // `possible` refers to. Tested later, the first assignment would make the remaining slots look
    // like leftovers of a partial mapping.
    const bool default_mapping =
        std::ranges::none_of(possible, [](const CPUArchId& slot) { return slot.props.node_id.has_value(); });
    std::string unmapped;
    for (size_t i = 0; i < possible.size(); i++) {
        const CPUArchId& slot = possible[i];
        if (slot.props.node_id) {
            continue;
        }
        // The copy carries all the ids of the slot, so the matching in machine_set_cpu_numa_node
        // finds this position and not a whole socket.
        CpuInstanceProperties props = slot.props;
        if (default_mapping) {
            props.node_id = mc->get_default_cpu_node_id(machine, i);
        } else {
            // Once the user has mapped some CPUs, the rest go to node 0 and are named in the
            // warning, for example "CPU 3 [socket-id: 0, core-id: 3]".
            string_append_printf(unmapped, "%sCPU %zu [%s]", unmapped.empty() ? "" : ", ", i,
                                 cpu_slot_to_string(slot).c_str());
            props.node_id = 0;
        }
        machine_set_cpu_numa_node(machine, props, &error_fatal);
    }
    // parse_numa_node checks only the range of an initiator, as it may name a node that is
    // declared later. Its presence and its CPUs can be judged only now, after the last CPU has a
    // node.
    if (numa->hmat_enabled) {
        for (int i = 0; i < numa->num_nodes; i++) {
            const uint16_t initiator = numa->nodes[i].initiator;
            if (initiator >= MAX_NODES) {
                continue;
            }
            if (!numa->nodes[initiator].present) {
                error_report_fatal("NUMA node %u is missing, use '-numa node' option to declare it first", initiator);
            }
            if (!numa->nodes[initiator].has_cpu) {
                error_report_fatal("The initiator of NUMA node %d is invalid", i);
            }
        }
    }
    if (!unmapped.empty() && !ztest_enabled()) {
        warn_report_msg("CPU(s) not present in any NUMA nodes: %s", unmapped.c_str());
        warn_report_msg(
            "All CPU(s) up to maxcpus should be described in NUMA config, ability to start up with partial NUMA "
            "mappings is obsoleted and will be removed in future");
    }
}

// Reconciles a CPU device with its slot before it is plugged. A node-id of -1 means that the user
// gave none, and the slot's node is used. Otherwise the two must be equal: a device with node 1 in
// a slot of node 0 is refused, and so is a device with a node in a slot without one.
bool numa_cpu_pre_plug(const CPUArchId* slot, Device* dev, Error** errp) {
    const int64_t node_id = object_property_get_int(dev, "node-id", &error_abort);
    if (node_id == -1) {
        if (slot->props.node_id) {
            object_property_set_int(dev, "node-id", *slot->props.node_id, errp);
        }
    } else if (!slot->props.node_id || node_id != *slot->props.node_id) {
        error_set_msg(errp, "invalid node-id, must be %ld", slot->props.node_id.value_or(-1));
        return false;
    }
    return true;
}

// Adds up the memory of each node in bytes, from the memory devices and from the node's initial
// RAM. The result has one entry per node, indexed by id, and is empty without nodes.
std::vector<NumaNodeMem> query_numa_node_mem(Machine* ms) {
    if (!ms->numa_state || ms->numa_state->num_nodes <= 0) {
        return {};
    }
    NumaState* numa = ms->numa_state.get();
    std::vector<NumaNodeMem> nodes(numa->num_nodes);
    const auto add = [&](int64_t node, uint64_t size, bool plugged) {
        // A device may report a node that does not exist. It is then left out, which keeps the
        // index within the vector.
        if (node >= 0 && node < numa->num_nodes) {
            nodes[node].node_mem += size;
            nodes[node].node_plugged_mem = plugged ? nodes[node].node_plugged_mem + size : 0;
        }
    };
    for (const MemoryDeviceInfo& info : numa_list_memory_devices()) {
        if (const auto* dimm = info.u.get_if<PCDIMMDeviceInfo>()) {
            add(dimm->node, dimm->size, true);
        } else if (const auto* pmem = info.u.get_if<VirtioPMEMDeviceInfo>()) {
            // This kind of device is counted under node 0, without reading a node from its
            // information.
            add(0, pmem->size, true);
        } else if (const auto* vmem = info.u.get_if<VirtioMEMDeviceInfo>()) {
            add(vmem->node, vmem->size, true);
        } else if (const auto* epc = info.u.get_if<SgxEPCDeviceInfo>()) {
            add(epc->node, epc->size, false);
        }
    }
    // Initial RAM raises the total but not the plugged part. A node with 1 GiB at start and one
    // DIMM of 512 MiB has 1536 MiB in total, 512 MiB of it plugged.
    for (int i = 0; i < numa->num_nodes; i++) {
        nodes[i].node_mem += numa->nodes[i].node_mem;
    }
    return nodes;
}

}  // namespace zova
