// The accelerator base types, and binding an accelerator to the machine and its CPUs.

#include "machine/cpu/accel.h"

#include "base/util/error_report.h"
#include "base/util/format.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"

namespace zova {

bool tcg_allowed;
bool ztest_allowed;

namespace {

const TypeRegistration<Accel, AccelClass> accel_type{{.name = TYPE_ACCEL, .parent = TYPE_OBJECT}};
const TypeRegistration<void, AccelOpsClass> ops_type{{.name = TYPE_ACCEL_OPS, .parent = TYPE_OBJECT, .abstract = true}};
const TypeRegistration<void, AccelCPUClass> cpu_type{{.name = TYPE_ACCEL_CPU, .parent = TYPE_OBJECT, .abstract = true}};

/// Until an accelerator is bound, every operation has its default.
constexpr AccelOpsClass no_accel_ops;
constinit const AccelOpsClass* cpus_accel = &no_accel_ops;

void accel_init_ops_interfaces(const AccelClass* ac) {
    const std::string name = string_printf("%s-ops", object_class_get_name(ac));
    auto* ops = object_class_dynamic_cast<AccelOpsClass>(object_class_by_name(name), TYPE_ACCEL_OPS);
    if (!ops) {
        error_report_fatal("fatal: could not load module for type '%s'", name.c_str());
    }
    if (ops->ops_init) {
        ops->ops_init(ops);
    }
    cpus_register_accel(ops);
}

void bind_accel_cpu(AccelCPUClass* accel_cpu, CPUClass* cc) {
    cc->accel_cpu = accel_cpu;
    if (accel_cpu->cpu_class_init) {
        accel_cpu->cpu_class_init(cc);
    }
    if (cc->init_accel_cpu) {
        cc->init_accel_cpu(accel_cpu, cc);
    }
}

}  // namespace

AccelClass* accel_find(std::string_view name) {
    return object_class_dynamic_cast<AccelClass>(object_class_by_name(std::string(name) + "-accel"), TYPE_ACCEL);
}

int accel_init_machine(Accel* accel, Machine* machine) {
    AccelClass* ac = ACCEL_GET_CLASS(accel);
    machine->accelerator = accel;
    *ac->allowed = true;
    const int result = ac->init_machine(accel, machine);
    if (result < 0) {
        machine->accelerator = nullptr;
        *ac->allowed = false;
        object_unref(accel);
    } else if (ac->compat_props) {
        object_set_accelerator_compat_props(ac->compat_props);
    }
    return result;
}

void accel_init_cpu_interfaces(AccelClass* ac) {
    accel_init_ops_interfaces(ac);
    const std::string name = string_printf("%s-%s", object_class_get_name(ac), CPU_RESOLVING_TYPE);
    if (auto* accel_cpu = object_class_dynamic_cast<AccelCPUClass>(object_class_by_name(name), TYPE_ACCEL_CPU)) {
        for (ObjectClass* klass : object_class_get_list(CPU_RESOLVING_TYPE, false)) {
            bind_accel_cpu(accel_cpu, CPU_CLASS(klass));
        }
    }
}

void accel_setup_post(Machine* machine) {
    if (const auto setup_post = ACCEL_GET_CLASS(machine->accelerator)->setup_post) {
        setup_post(machine->accelerator, machine);
    }
}

Accel* machine_current_accel() { return current_machine->accelerator; }

const char* current_accel_name() { return ACCEL_GET_CLASS(machine_current_accel())->name; }

int accel_supported_gdbstub_sstep_flags() {
    const auto supported = ACCEL_GET_CLASS(machine_current_accel())->gdbstub_supported_sstep_flags;
    return supported ? supported() : 0;
}

void accel_cpu_instance_init(CPU* cpu) {
    if (const AccelCPUClass* accel_cpu = cpu->cc->accel_cpu; accel_cpu && accel_cpu->cpu_instance_init) {
        accel_cpu->cpu_instance_init(cpu);
    }
}

bool accel_cpu_realizefn(CPU* cpu, Error** errp) {
    const AccelCPUClass* accel_cpu = cpu->cc->accel_cpu;
    return !accel_cpu || !accel_cpu->cpu_realizefn || accel_cpu->cpu_realizefn(cpu, errp);
}

void cpus_register_accel(const AccelOpsClass* ops) {
    assert(ops && ops->create_vcpu_thread);
    cpus_accel = ops;
}

const AccelOpsClass* cpus_get_accel() { return cpus_accel; }

}  // namespace zova
