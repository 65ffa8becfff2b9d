// The monitor's commands about the machine: CPUs, boards, the target, CPU slots, NUMA and memory back ends.

#include <algorithm>
#include <cinttypes>

#include "base/hmp/hmp.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zapi/enum.h"
#include "base/zapi/string_visitor.h"
#include "base/zapi/visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zom/property.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/phase.h"
#include "machine/loader/rom.h"
#include "machine/runstate/runstate.h"
#include "schema/common.h"
#include "schema/machine.h"

namespace zova {

// Lists the CPUs in the order of all_cpus. `props` stays unset where the board cannot turn an
// index into a position, so a reader such as zmp_x_query_numa tests it before use. The machine has
// to exist, because its class is read first.
std::vector<CpuInfoFast> zmp_query_cpus_fast(Error**) {
    const MachineClass* mc = MACHINE_GET_CLASS(current_machine);
    std::vector<CpuInfoFast> list;
    for (CPU* cpu : all_cpus()) {
        CpuInfoFast info;
        info.cpu_index = cpu->cpu_index;
        info.zom_path = object_get_canonical_path(cpu);
        info.thread_id = cpu->thread_id;
        if (mc->cpu_index_to_instance_props) {
            info.props = mc->cpu_index_to_instance_props(current_machine, cpu->cpu_index);
        }
        info.target = TARGET_ARCH_AARCH64;
        list.push_back(std::move(info));
    }
    return list;
}

// Takes its answers from the classes, so no board has to be built. Each entry goes in front of the
// earlier ones, which turns the order of the class list around: classes A, B, C are reported as C,
// B, A.
std::vector<MachineInfo> zmp_query_machines(Error**) {
    std::vector<MachineInfo> list;
    for (ObjectClass* klass : object_class_get_list(TYPE_MACHINE, false)) {
        const MachineClass* mc = MACHINE_CLASS(klass);
        MachineInfo info;
        info.name = mc->name;
        // The texts are copied behind a null test because a std::string cannot be built from a
        // null pointer.
        if (mc->alias) {
            info.alias = mc->alias;
        }
        if (mc->is_default) {
            info.is_default = true;
        }
        // A class with a limit of 0 is reported as taking one CPU.
        info.cpu_max = mc->max_cpus ? mc->max_cpus : 1;
        info.hotpluggable_cpus = mc->has_hotpluggable_cpus;
        info.numa_mem_supported = mc->numa_mem_supported;
        info.deprecated = mc->deprecation_reason != nullptr;
        if (mc->default_cpu_type) {
            info.default_cpu_type = mc->default_cpu_type;
        }
        if (mc->default_ram_id) {
            info.default_ram_id = mc->default_ram_id;
        }
        list.insert(list.begin(), std::move(info));
    }
    return list;
}

CurrentMachineParams zmp_query_current_machine(Error**) {
    return {.wakeup_suspend_support = wakeup_suspend_support_get()};
}

TargetInfo zmp_query_target(Error**) { return {.arch = TARGET_ARCH_AARCH64}; }

// Reports the board's CPU slots, filled or not. The class must have possible_cpu_arch_ids, which
// is called without a test; the call also fills the slots if nothing has asked for them yet. Slots
// 0, 1, 2 come out as 2, 1, 0.
std::vector<HotpluggableCPU> machine_query_hotpluggable_cpus(Machine* machine) {
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    const std::vector<CPUArchId>& slots = *mc->possible_cpu_arch_ids(machine);
    std::vector<HotpluggableCPU> list;
    for (const CPUArchId& slot : slots) {
        HotpluggableCPU cpu{.type = slot.type, .vcpus_count = slot.vcpus_count, .props = slot.props};
        // The path tells a filled slot from a free one, so it stays unset for a slot without a
        // CPU.
        if (slot.cpu) {
            cpu.zom_path = object_get_canonical_path(slot.cpu);
        }
        list.insert(list.begin(), std::move(cpu));
    }
    return list;
}

// On a refusal an empty list comes back with the error, so a caller has to look at the error and
// not at the length of the list.
std::vector<HotpluggableCPU> zmp_query_hotpluggable_cpus(Error** errp) {
    if (!MACHINE_GET_CLASS(current_machine)->has_hotpluggable_cpus) {
        error_set_msg(errp, "The feature '%s' is not enabled", "query-hotpluggable-cpus");
        return {};
    }
    return machine_query_hotpluggable_cpus(current_machine);
}

// Nodes feed the memory layout and the CPU mapping, which are settled while the board is built, so
// a later change is refused. Until then the command shares set_numa_options with the -numa option.
void zmp_set_numa_node(const NumaOptions& options, Error** errp) {
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_set_msg(errp, "The command is permitted only before the machine has been created");
        return;
    }
    set_numa_options(current_machine, options, errp);
}

namespace {

// Reads a back end through its properties. Those passed with error_abort have to exist on the
// object, so the caller must hand in a memory back end. `id` stays unset for an object without a
// path component.
Memdev memdev_of(Object* obj) {
    Memdev m;
    if (const char* id = object_get_canonical_path_component(obj)) {
        m.id = id;
    }
    m.size = object_property_get_uint(obj, "size", &error_abort);
    m.merge = object_property_get_bool(obj, "merge", &error_abort);
    m.dump = object_property_get_bool(obj, "dump", &error_abort);
    m.prealloc = object_property_get_bool(obj, "prealloc", &error_abort);
    m.share = object_property_get_bool(obj, "share", &error_abort);
    // This property may be missing, so its error is caught here and dropped. `reserve` then stays
    // unset, which is not the same as false: hmp_memdev leaves the line out.
    LocalError err;
    const bool reserve = object_property_get_bool(obj, "reserve", err.out());
    if (!err) {
        m.reserve = reserve;
    }
    m.policy = static_cast<HostMemPolicy>(object_property_get_enum(obj, "policy", "HostMemPolicy", &error_abort));
    // The list is fetched as a generic object and then converted by an input visitor. `nodes` is
    // declared before the visitor and so outlives it.
    const Ref<ZObject> nodes = object_property_get_zobject(obj, "host-nodes", &error_abort);
    VisitorPtr v = zobject_input_visitor_new(nodes.get());
    visit_type(v.get(), nullptr, &m.host_nodes, &error_abort);
    return m;
}

}  // namespace

// The cast picks the back ends out of the children of the objects root and skips other kinds. The
// last one found is listed first.
std::vector<Memdev> zmp_query_memdev(Error**) {
    std::vector<Memdev> list;
    for (Object* child : object_children(object_get_objects_root())) {
        if (object_dynamic_cast(child, "memory-backend")) {
            list.insert(list.begin(), memdev_of(child));
        }
    }
    return list;
}

// Without nodes the text ends after "0 nodes". Otherwise query_numa_node_mem returns one entry for
// each node, which keeps mem[i] in range below.
HumanReadableText zmp_x_query_numa(Error** errp) {
    const int nodes = current_machine->numa_state ? current_machine->numa_state->num_nodes : 0;
    std::string text = string_printf("%d nodes\n", nodes);
    if (!nodes) {
        return {text};
    }
    const std::vector<CpuInfoFast> cpus = zmp_query_cpus_fast(errp);
    const std::vector<NumaNodeMem> mem = query_numa_node_mem(current_machine);
    for (int i = 0; i < nodes; i++) {
        string_append_printf(text, "node %d cpus:", i);
        for (const CpuInfoFast& cpu : cpus) {
            // An unset node_id compares unequal to a number, so a CPU without a node appears under
            // none.
            if (cpu.props && cpu.props->node_id == i) {
                string_append_printf(text, " %" PRIi64, cpu.cpu_index);
            }
        }
        text += '\n';
        // The shift turns bytes into mebibytes and drops the remainder: 1610612736 bytes print as
        // 1536 MB.
        string_append_printf(text, "node %d size: %" PRIu64 " MB\n", i, mem[i].node_mem >> 20);
        string_append_printf(text, "node %d plugged: %" PRIu64 " MB\n", i, mem[i].node_plugged_mem >> 20);
    }
    return {text};
}

namespace {

void hmp_hotpluggable_cpus(Monitor* mon, const ZDict*) {
    Error* err = nullptr;
    const std::vector<HotpluggableCPU> list = zmp_query_hotpluggable_cpus(&err);
    if (hmp_report_error(mon, err)) {
        return;
    }
    monitor_print_fmt(mon, "Hotpluggable CPUs:\n");
    for (const HotpluggableCPU& cpu : list) {
        monitor_print_fmt(mon, "  type: \"%s\"\n", cpu.type.c_str());
        monitor_print_fmt(mon, "  vcpus_count: \"%" PRIu64 "\"\n", static_cast<uint64_t>(cpu.vcpus_count));
        if (cpu.zom_path) {
            monitor_print_fmt(mon, "  zom_path: \"%s\"\n", cpu.zom_path->c_str());
        }
        monitor_print_fmt(mon, "  CPUInstance Properties:\n");
        // Pointers to the optionals let one loop test and print all the ids, and the ones that the
        // board does not use are skipped.
        const std::pair<const char*, const std::optional<int64_t>*> props[] = {
            {"node-id", &cpu.props.node_id}, {"socket-id", &cpu.props.socket_id},
            {"die-id", &cpu.props.die_id},   {"cluster-id", &cpu.props.cluster_id},
            {"core-id", &cpu.props.core_id}, {"thread-id", &cpu.props.thread_id},
        };
        for (const auto& [name, value] : props) {
            if (*value) {
                monitor_print_fmt(mon, "    %s: \"%" PRIu64 "\"\n", name, static_cast<uint64_t>(**value));
            }
        }
    }
}

void hmp_memdev(Monitor* mon, const ZDict*) {
    Error* err = nullptr;
    for (const Memdev& m : zmp_query_memdev(&err)) {
        std::string nodes;
        {
            // The visitor takes a pointer to non-const, so it gets a copy of the list. The block
            // ends the visitor before `nodes` is printed, and visit_complete has to run while the
            // visitor still exists.
            std::vector<uint16_t> host_nodes = m.host_nodes;
            VisitorPtr v = string_output_visitor_new(false, &nodes);
            visit_type(v.get(), nullptr, &host_nodes, &error_abort);
            visit_complete(v.get());
        }
        monitor_print_fmt(mon, "memory backend: %s\n", m.id.value_or("").c_str());
        monitor_print_fmt(mon, "  size:  %" PRIu64 "\n", m.size);
        monitor_print_fmt(mon, "  merge: %s\n", m.merge ? "true" : "false");
        monitor_print_fmt(mon, "  dump: %s\n", m.dump ? "true" : "false");
        monitor_print_fmt(mon, "  prealloc: %s\n", m.prealloc ? "true" : "false");
        monitor_print_fmt(mon, "  share: %s\n", m.share ? "true" : "false");
        if (m.reserve) {
            monitor_print_fmt(mon, "  reserve: %s\n", *m.reserve ? "true" : "false");
        }
        monitor_print_fmt(mon, "  policy: %s\n", zapi_enum_name(m.policy));
        monitor_print_fmt(mon, "  host nodes: %s\n", nodes.c_str());
    }
    monitor_print_fmt(mon, "\n");
    hmp_report_error(mon, err);
}

const HmpRegistration machine_commands{
    {"info hotpluggable-cpus", hmp_hotpluggable_cpus},
    {"info memdev", hmp_memdev},
    {"info numa", zmp_x_query_numa},
    {"info roms", zmp_x_query_roms},
};

}  // namespace
}  // namespace zova
