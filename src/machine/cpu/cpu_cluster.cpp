// The "cpu-core" and "cpu-cluster" types.

#include "machine/cpu/cpu_cluster.h"

#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Registers two device types that group CPUs. The core type is abstract and has two integer
// properties, whose setters leave the field alone when the visitor fails; its thread count starts
// from the current machine's. The cluster type does its work at realize time, when it stamps its
// id on the CPUs below it, so they must be in the tree by then.
template <int32_t CPUCore::*Field>
void core_get(CPUCore* core, Visitor* v, const char* name, void*, Error** errp) {
    int64_t value = core->*Field;
    visit_type(v, name, &value, errp);
}

void core_set_id(CPUCore* core, Visitor* v, const char* name, void*, Error** errp) {
    int64_t value;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_set_msg(errp, "Invalid core id %ld", value);
        return;
    }
    core->core_id = value;
}

void core_set_nr_threads(CPUCore* core, Visitor* v, const char* name, void*, Error** errp) {
    if (int64_t value; visit_type(v, name, &value, errp)) {
        core->nr_threads = value;
    }
}

void core_init(CPUCore* core) {
    // Without a current machine the count keeps the field's initial 0 until the property is set.
    if (current_machine) {
        core->nr_threads = current_machine->smp.threads;
    }
}

void core_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_CPU;
    object_class_property_add(dc, "core-id", "int", hook<core_get<&CPUCore::core_id>>, hook<core_set_id>);
    object_class_property_add(dc, "nr-threads", "int", hook<core_get<&CPUCore::nr_threads>>, hook<core_set_nr_threads>);
}

const TypeRegistration<CPUCore> core_type{{
    .name = TYPE_CPU_CORE,
    .parent = TYPE_DEVICE,
    .instance_init = hook<core_init>,
    .abstract = true,
    .class_init = hook<core_class_init>,
}};

void cpu_cluster_realize(CPUClusterState* cluster, Error** errp) {
    // Checked before the walk, so a refused id reaches no CPU. With MAX_CLUSTERS at 255, the
    // highest id accepted is 254.
    if (cluster->cluster_id >= MAX_CLUSTERS) {
        error_set_msg(errp, "cluster-id must be less than %d", MAX_CLUSTERS);
        return;
    }
    int cpu_count = 0;
    // Descendants, not just children, so that a CPU nested inside a core object is found too.
    // Objects of other types are passed over and not counted.
    for (Object* obj : object_descendants(cluster)) {
        if (CPU* cpu = object_dynamic_cast<CPU>(obj, TYPE_CPU)) {
            cpu->cluster_index = cluster->cluster_id;
            cpu_count++;
        }
    }
    assert(cpu_count > 0);
}

constexpr Property cluster_properties[] = {PROPERTY(CPUClusterState, cluster_id, "cluster-id", 0)};

void cluster_class_init(DeviceClass* dc) {
    dc->realize = hook<cpu_cluster_realize>;
    dc->user_creatable = false;  // It is of no use without the CPUs that a board puts in it.
    device_class_set_props(dc, cluster_properties);
}

const TypeRegistration<CPUClusterState> cluster_type{{
    .name = TYPE_CPU_CLUSTER,
    .parent = TYPE_DEVICE,
    .class_init = hook<cluster_class_init>,
}};

}  // namespace
}  // namespace zova
