// The machine base type: the board options that every board shares, and the two steps of its creation.

#include "machine/board/machine.h"

#include <cassert>
#include <cstdlib>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/vmstate/global_state.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "machine/board/boot_order.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/numa.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/device.h"
#include "machine/device/phase.h"
#include "machine/device/reset.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/fdt/device_tree.h"
#include "machine/loader/rom.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "schema/machine.h"
#include "schema/run_state.h"

namespace zova {

// Defines the abstract base type of all boards: its user-settable properties, the values a new
// machine starts with, and the two steps that turn the configured object into a running board.
// Property setters check the user's values and store them in the Machine. machine_run_board_init
// then settles RAM, NUMA and the CPU type from them and calls the board's own init.
// zdev_machine_creation_done comes after that; it works on `current_machine`, fires the notifiers
// that wait for a finished board, and performs the first system reset.
Machine* current_machine;

// Defined here, where NumaState and BootConfiguration are complete types, because destroying what
// a std::unique_ptr holds needs the full type.
Machine::Machine() = default;
Machine::~Machine() = default;

namespace {

// Must stay a power of two, as machine_set_mem uses it to build a bit mask.
constexpr uint64_t RAM_SIZE_ALIGN = 8192;

NotifierList machine_init_done_notifiers;

MachineClass* machine_class(Machine* machine) { return MACHINE_GET_CLASS(machine); }

// String properties.

template <std::string Machine::*Field>
std::string machine_get_text(Machine* machine, Error**) {
    return machine->*Field;
}

// Stores the text as it comes. A file name is not checked for existence here.
template <std::string Machine::*Field>
void machine_set_text(Machine* machine, const std::string& value, Error**) {
    machine->*Field = value;
}

// The member pointer is a template argument, so each field gets a getter and setter of its own and
// the hooks need no extra state to know which field they serve.
template <std::string Machine::*Field>
void add_text_property(ObjectClass* oc, const char* name, const char* description) {
    object_class_property_add_str(oc, name, hook<machine_get_text<Field>>, hook<machine_set_text<Field>>);
    object_class_property_set_description(oc, name, description);
}

template <bool Machine::*Field>
bool machine_get_flag(Machine* machine, Error**) {
    return machine->*Field;
}

template <bool Machine::*Field>
void machine_set_flag(Machine* machine, bool value, Error**) {
    machine->*Field = value;
}

template <bool Machine::*Field>
void add_flag_property(ObjectClass* oc, const char* name, const char* description) {
    object_class_property_add_bool(oc, name, hook<machine_get_flag<Field>>, hook<machine_set_flag<Field>>);
    object_class_property_set_description(oc, name, description);
}

// machine_initfn sets neither flag, so `usb_disabled` becomes true only through an explicit
// "usb=off". This lets a reader of the flags tell a refusal from a missing option.
void machine_set_usb(Machine* machine, bool value, Error**) {
    machine->usb = value;
    machine->usb_disabled = !value;
}

bool machine_get_usb(Machine* machine, Error**) { return machine->usb; }

void machine_get_phandle_start(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    int32_t value = machine->phandle_start;
    visit_type(v, name, &value, errp);
}

void machine_set_phandle_start(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    int32_t value;
    // On a failed visit the old value stays and the uninitialised local is never read.
    if (visit_type(v, name, &value, errp)) {
        machine->phandle_start = value;
    }
}

// Gives back the id of the object, the last part of its path, which is the form that the setter
// accepts. Without an object the text is empty.
std::string machine_get_memory_encryption(Machine* machine, Error**) {
    if (machine->cgs) {
        return text_or(object_get_canonical_path_component(machine->cgs));
    }
    return {};
}

// Looks the id up among the user-created objects, then goes through the link property instead of
// writing `cgs` directly. Both option names thus share one field and the same type check and
// reference handling.
void machine_set_memory_encryption(Machine* machine, const std::string& value, Error** errp) {
    Object* cgs = object_resolve_path_component(object_get_objects_root(), value);
    if (!cgs) {
        error_set_msg(errp, "No such memory encryption object '%s'", value.c_str());
        return;
    }
    object_property_set_link(machine, "confidential-guest-support", cgs, errp);
}

// Boot configuration.

void machine_copy_boot_config(Machine* machine, const BootConfiguration& config) {
    *machine->boot_config = config;
    // The new configuration has replaced the old one whole, so an order given earlier is gone if
    // the new one names none. Filling in the class default here means that `order` holds a value
    // from machine_initfn on, which the restore after a one-time boot relies on.
    if (!machine->boot_config->order) {
        machine->boot_config->order = text_or(machine_class(machine)->default_boot_order);
    }
}

void machine_get_boot(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    // Works on a copy, because the visitor takes a pointer it may write through.
    BootConfiguration config = *machine->boot_config;
    visit_type(v, name, &config, errp);
}

// Reads into a local and checks both strings before anything is stored. With a valid `order` and a
// bad `once`, the machine keeps its former configuration entirely.
void machine_set_boot(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    BootConfiguration config;
    if (!visit_type(v, name, &config, errp)) {
        return;
    }
    if (config.order && !validate_bootdevices(*config.order, errp)) {
        return;
    }
    if (config.once && !validate_bootdevices(*config.once, errp)) {
        return;
    }
    machine_copy_boot_config(machine, config);
}

// Memory size.

void machine_get_mem(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    MemorySizeConfiguration config;
    config.size = machine->ram_size;
    // The maximum is reported only together with slots. A machine set up with a larger max-size
    // but no slots reports just its size.
    if (machine->ram_slots != 0) {
        config.max_size = machine->maxram_size;
        config.slots = machine->ram_slots;
    }
    visit_type(v, name, &config, errp);
}

// The size is defaulted, rounded and passed through the board's fixup first, and the limits are
// then checked against that final size. The three fields are written at the very end, so a
// rejected option changes nothing.
void machine_set_mem(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    const MachineClass* mc = machine_class(machine);
    MemorySizeConfiguration config;
    if (!visit_type(v, name, &config, errp)) {
        return;
    }
    uint64_t size = config.size.value_or(mc->default_ram_size);
    // Keeps the rounding below from wrapping: UINT64_MAX + 8191 would become 8190, which the mask
    // would turn into a size of 0.
    if (size > UINT64_MAX - (RAM_SIZE_ALIGN - 1)) {
        error_set_msg(errp, "invalid RAM size 0x%lx", size);
        return;
    }
    // Rounds up to the next multiple of 8192: 10000 becomes 16384, while 8192 stays 8192.
    size = (size + RAM_SIZE_ALIGN - 1) & ~(RAM_SIZE_ALIGN - 1);
    if (mc->fixup_ram_size) {
        size = mc->fixup_ram_size(size);
    }
    uint64_t maxram_size = size;
    if (config.max_size) {
        // Compares with the rounded size. If size and max-size are both given as 10000, the size
        // has become 16384 and, unless the board's fixup lowers it, the option is refused.
        if (*config.max_size < size) {
            error_set_msg(errp,
                          "invalid value of maxmem: maximum memory size (0x%lx) must be at least the initial memory "
                          "size (0x%lx)",
                          *config.max_size, size);
            return;
        }
        // Slots are for memory beyond the initial size, and equal sizes leave none to plug. Equal
        // sizes with no slots, or with 0, are accepted.
        if (config.slots && *config.slots != 0 && *config.max_size == size) {
            error_set_msg(errp,
                          "invalid value of maxmem: memory slots were specified but maximum memory size (0x%lx) is "
                          "equal to the initial memory size (0x%lx)",
                          *config.max_size, size);
            return;
        }
        // The maximum is kept exactly as given; only the initial size is rounded.
        maxram_size = *config.max_size;
    } else if (config.slots) {
        // Reached whenever `slots` is present without max-size, even for slots=0.
        error_set_msg(errp, "slots specified but no max-size");
        return;
    }
    machine->ram_size = size;
    machine->maxram_size = maxram_size;
    machine->ram_slots = config.slots.value_or(0);
}

// Topology.

void machine_get_smp(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    // Reports the topology as it stands in the machine, which includes values that the user never
    // gave.
    const CpuTopology& smp = machine->smp;
    SMPConfiguration config{
        .cpus = smp.cpus,
        .sockets = smp.sockets,
        .dies = smp.dies,
        .clusters = smp.clusters,
        .cores = smp.cores,
        .threads = smp.threads,
        .maxcpus = smp.max_cpus,
    };
    visit_type(v, name, &config, errp);
}

void machine_set_smp(Machine* machine, Visitor* v, const char* name, void*, Error** errp) {
    SMPConfiguration config;
    if (!visit_type(v, name, &config, errp)) {
        return;
    }
    // The accelerator sizes its per-vCPU state for the topology when it is set up; CPUs added after that would find
    // no room, so the monitor cannot change it before the board is built.
    if (phase_check(PHASE_ACCEL_CREATED)) {
        error_set_msg(errp, "The CPU topology can only be set before the accelerator is set up");
        return;
    }
    machine_parse_smp_config(machine, config, errp);
}

// NVDIMM and HMAT.

bool machine_get_nvdimm(Machine* machine, Error**) { return machine->nvdimms_state->is_enabled; }

// The property exists only if machine_initfn has created `nvdimms_state`, so the pointer is set
// whenever this runs. The same holds for `numa_state` and the HMAT functions.
void machine_set_nvdimm(Machine* machine, bool value, Error**) { machine->nvdimms_state->is_enabled = value; }

std::string machine_get_nvdimm_persistence(Machine* machine, Error**) {
    return machine->nvdimms_state->persistence_string;
}

// The number and its text must agree, as the getter returns the text alone. An unsupported value
// returns before either is changed.
void machine_set_nvdimm_persistence(Machine* machine, const std::string& value, Error** errp) {
    NVDIMMState* nvdimms = machine->nvdimms_state.get();
    if (value == "cpu") {
        nvdimms->persistence = 3;
    } else if (value == "mem-ctrl") {
        nvdimms->persistence = 2;
    } else {
        error_set_msg(errp, "-machine nvdimm-persistence=%s: unsupported option", value.c_str());
        return;
    }
    nvdimms->persistence_string = value;
}

bool machine_get_hmat(Machine* machine, Error**) { return machine->numa_state->hmat_enabled; }

void machine_set_hmat(Machine* machine, bool value, Error**) { machine->numa_state->hmat_enabled = value; }

// The type.

void machine_class_base_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    // Zero counts as unset, so a class that states no CPU limits is a board with exactly one CPU.
    mc->max_cpus = mc->max_cpus ? mc->max_cpus : 1;
    mc->min_cpus = mc->min_cpus ? mc->min_cpus : 1;
    mc->default_cpus = mc->default_cpus ? mc->default_cpus : 1;
    // Only concrete types need the name suffix; an abstract family of boards may be called
    // anything.
    if (!object_class_is_abstract(oc)) {
        const std::string_view cname = object_class_get_name(oc);
        // The substr below depends on this: for a name shorter than the suffix the subtraction
        // would wrap around.
        assert(cname.ends_with(TYPE_MACHINE_SUFFIX) && "g_str_has_suffix(cname, TYPE_MACHINE_SUFFIX)");
        mc->name = std::string(cname.substr(0, cname.size() - TYPE_MACHINE_SUFFIX.size()));
        // Each concrete class starts with an empty list, so no rows come in from a parent class
        // and a board has to add its complete set itself.
        mc->compat_props.clear();
    }
}

void machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    // These are starting values that a board's own class_init may replace. The default RAM size is
    // read when an instance is created, so such a change reaches new machines.
    mc->default_ram_size = 128 * MiB;
    mc->rom_file_has_mr = true;
    mc->numa_mem_align_shift = 23;

    add_text_property<&Machine::kernel_filename>(oc, "kernel", "Linux kernel image file");
    add_text_property<&Machine::initrd_filename>(oc, "initrd", "Linux initial ramdisk file");
    add_text_property<&Machine::kernel_cmdline>(oc, "append", "Linux kernel command line");
    add_text_property<&Machine::dtb>(oc, "dtb", "Linux kernel device tree file");
    add_text_property<&Machine::dumpdtb>(oc, "dumpdtb", "Dump current dtb to a file and quit");
    object_class_property_add(oc, "boot", "BootConfiguration", hook<machine_get_boot>, hook<machine_set_boot>);
    object_class_property_set_description(oc, "boot", "Boot configuration");
    object_class_property_add(oc, "smp", "SMPConfiguration", hook<machine_get_smp>, hook<machine_set_smp>);
    object_class_property_set_description(oc, "smp", "CPU topology");
    object_class_property_add(oc, "phandle-start", "int", hook<machine_get_phandle_start>,
                              hook<machine_set_phandle_start>);
    object_class_property_set_description(oc, "phandle-start", "The first phandle ID we may generate dynamically");
    add_text_property<&Machine::dt_compatible>(oc, "dt-compatible",
                                               "Overrides the \"compatible\" property of the dt root node");
    add_flag_property<&Machine::dump_guest_core>(oc, "dump-guest-core", "Include guest memory in a core dump");
    add_flag_property<&Machine::mem_merge>(oc, "mem-merge", "Enable/disable memory merge support");
    object_class_property_add_bool(oc, "usb", hook<machine_get_usb>, hook<machine_set_usb>);
    object_class_property_set_description(oc, "usb", "Set on/off to enable/disable usb");
    add_flag_property<&Machine::enable_graphics>(oc, "graphics", "Set on/off to enable/disable graphics emulation");
    add_text_property<&Machine::firmware>(oc, "firmware", "Firmware image");
    add_flag_property<&Machine::suppress_vmdesc>(oc, "suppress-vmdesc", "Set on to disable self-describing migration");
    // A strong link: the machine holds a reference for as long as the link is set. While it is
    // unset `cgs` is null, and machine_run_board_init skips its confidential guest setup.
    object_class_property_add_link(oc, "confidential-guest-support", TYPE_CONFIDENTIAL_GUEST_SUPPORT,
                                   offsetof(Machine, cgs), object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(oc, "confidential-guest-support", "Set confidential guest scheme to support");
    // Another name for "confidential-guest-support".
    object_class_property_add_str(oc, "memory-encryption", hook<machine_get_memory_encryption>,
                                  hook<machine_set_memory_encryption>);
    object_class_property_set_description(oc, "memory-encryption", "Set memory encryption object to use");
    object_class_property_add_link(oc, "memory-backend", "memory-backend", offsetof(Machine, memdev),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(oc, "memory-backend",
                                          "Set RAM backendValid value is ID of hostmem based backend");
    object_class_property_add(oc, "memory", "MemorySizeConfiguration", hook<machine_get_mem>, hook<machine_set_mem>);
    object_class_property_set_description(oc, "memory", "Memory size configuration");
}

void machine_initfn(Machine* machine) {
    MachineClass* mc = machine_class(machine);
    container_get(machine, "/peripheral");
    container_get(machine, "/peripheral-anon");

    machine->dump_guest_core = true;
    machine->mem_merge = true;
    machine->enable_graphics = true;
    machine->kernel_cmdline.clear();
    // Equal sizes mean no room for further memory until the "memory" property says otherwise.
    machine->ram_size = mc->default_ram_size;
    machine->maxram_size = mc->default_ram_size;

    // State and properties are created together, and only for boards that support NVDIMMs. On
    // other boards setting "nvdimm" fails as an unknown property.
    if (mc->nvdimm_supported) {
        machine->nvdimms_state = std::make_unique<NVDIMMState>();
        object_property_add_bool(machine, "nvdimm", hook<machine_get_nvdimm>, hook<machine_set_nvdimm>);
        object_property_set_description(machine, "nvdimm", "Set on/off to enable/disable NVDIMM instantiation");
        object_property_add_str(machine, "nvdimm-persistence", hook<machine_get_nvdimm_persistence>,
                                hook<machine_set_nvdimm_persistence>);
        object_property_set_description(machine, "nvdimm-persistence",
                                        "Set NVDIMM persistenceValid values are cpu, mem-ctrl");
    }
    // Both class hooks are required, the one that describes a CPU's place and the one that picks
    // its default node. Without either, `numa_state` stays null and NUMA setup is skipped later.
    if (mc->cpu_index_to_instance_props && mc->get_default_cpu_node_id) {
        machine->numa_state = std::make_unique<NumaState>();
        object_property_add_bool(machine, "hmat", hook<machine_get_hmat>, hook<machine_set_hmat>);
        object_property_set_description(machine, "hmat",
                                        "Set on/off to enable/disable ACPI Heterogeneous Memory Attribute Table "
                                        "(HMAT)");
    }

    // `cpus` equals `max_cpus`, so by default there is no room for CPU hotplug.
    machine->smp = CpuTopology{
        .cpus = static_cast<unsigned>(mc->default_cpus),
        .max_cpus = static_cast<unsigned>(mc->default_cpus),
    };
    machine->boot_config = std::make_unique<BootConfiguration>();
    // Passing an empty configuration gives `order` the class default even if the user never sets
    // "boot".
    machine_copy_boot_config(machine, BootConfiguration{});
}

const TypeRegistration<Machine, MachineClass> machine_type{{
    .name = TYPE_MACHINE,
    .parent = TYPE_OBJECT,
    .instance_init = hook<machine_initfn>,
    .abstract = true,
    .class_init = hook<machine_class_init>,
    .class_base_init = hook<machine_class_base_init>,
}};

// Board initialisation.

bool create_default_memdev(Machine* machine, const char* path, Error** errp) {
    const MachineClass* mc = machine_class(machine);
    // A path selects a file as the backing of guest RAM; a null path selects plain host memory.
    Object* obj = object_new(path ? "memory-backend-file" : "memory-backend-ram");
    // Takes over the reference from object_new and drops it on every return. After the object has
    // been made a child, its parent keeps it alive.
    const Ref<Object> owned = Ref<Object>::adopt(obj);
    if (path && !object_property_set_str(obj, "mem-path", path, errp)) {
        return false;
    }
    if (!object_property_set_uint(obj, "size", machine->ram_size, errp)) {
        return false;
    }
    // Gives the object its name, so it has to happen before user_creatable_complete, which sets
    // the backend up.
    object_property_add_child(object_get_objects_root(), mc->default_ram_id, obj);
    // So that the RAM block is called just that.
    if (!object_property_set_bool(obj, "x-use-canonical-path-for-ramblock-id", false, errp) ||
        !user_creatable_complete(obj, errp) || !object_property_set_link(machine, "memory-backend", obj, errp)) {
        // Undoes the step above, so that a failed backend does not stay in the tree and occupy the
        // name. The earlier returns need no such step.
        object_unparent(obj);
        return false;
    }
    return true;
}

// Matches by cast, so a CPU type derived from a listed one is valid too.
bool cpu_type_is_valid(const MachineClass* mc, ObjectClass* cpu_class) {
    for (const char* type : mc->valid_cpu_types) {
        if (object_class_dynamic_cast(cpu_class, type)) {
            return true;
        }
    }
    return false;
}

// A null class, meaning a name that no type has, is reported like a type that the board does not
// list. The caller ensures that the list is not empty, since the message reads its first element
// and then the rest.
void check_cpu_type(const MachineClass* mc, const Machine* machine, ObjectClass* cpu_class) {
    if (!cpu_class || !cpu_type_is_valid(mc, cpu_class)) {
        error_report_msg("Invalid CPU type: %s", machine->cpu_type.c_str());
        std::string valid = string_printf("The valid types are: %s", mc->valid_cpu_types[0]);
        for (const char* type : mc->valid_cpu_types.subspan(1)) {
            string_append_printf(valid, ", %s", type);
        }
        error_print_fmt("%s\n", valid.c_str());
        exit(EXIT_FAILURE);
    }
}

void machine_sysbus_cold_reset() { resettable_cold_reset_handler(sysbus_get_default()); }

}  // namespace

// Returns false with `errp` set for the two memory faults it finds itself, a wrong backend size
// and a default backend that cannot be made. A bad CPU type or a backend already in use ends the
// process instead.
bool machine_run_board_init(Machine* machine, const char* mem_path, Error** errp) {
    MachineClass* mc = machine_class(machine);
    // Null both for an empty name and for an unknown one; the checks further down tell the two
    // apart by looking at `cpu_type` again.
    ObjectClass* cpu_class = machine->cpu_type.empty() ? nullptr : object_class_by_name(machine->cpu_type);
    run_control_hooks.replay_init_checkpoint();

    if (machine->memdev) {
        const uint64_t backend_size = object_property_get_uint(machine->memdev, "size", &error_abort);
        if (backend_size != machine->ram_size) {
            error_set_msg(errp, "Machine memory size does not match the size of the memory backend");
            return false;
        }
    } else if (mc->default_ram_id && machine->ram_size && numa_uses_legacy_mem(machine)) {
        // Reached only if the board names a default RAM id, the size is not zero and NUMA uses the
        // legacy memory scheme. Success leaves the new backend in `memdev`, where the step that
        // fills `ram` finds it.
        if (!create_default_memdev(machine, mem_path, errp)) {
            return false;
        }
    }

    if (machine->numa_state) {
        numa_complete_configuration(machine);
        if (machine->numa_state->num_nodes) {
            machine_numa_finish_cpu_init(machine);
        }
    }

    // Skipped if `ram` is already set, since consuming a backend a second time is fatal.
    if (!machine->ram && machine->memdev) {
        machine->ram = machine_consume_memdev(machine, machine->memdev);
    }

    // Boards without a list accept any name here, and an empty name is left for the board's init
    // to deal with.
    if (!mc->valid_cpu_types.empty() && !machine->cpu_type.empty()) {
        check_cpu_type(mc, machine, cpu_class);
    }
    if (cpu_class) {
        if (const char* note = CPU_CLASS(cpu_class)->deprecation_note) {
            warn_report_msg("CPU model %s is deprecated -- %s", machine->cpu_type.c_str(), note);
        }
    }

    if (machine->cgs) {
        // A confidential guest cannot share its pages with the host.
        machine->mem_merge = false;
        // Registered before mc->init so that the settings are in place when the board creates its
        // virtio devices. The `iommu_platform` feature exists only in modern virtio, hence legacy
        // mode goes off with it.
        object_register_sugar_prop("virtio-pci", "disable-legacy", "on", true);
        object_register_sugar_prop("virtio-device", "iommu_platform", "on", false);
    }

    // The accelerator's CPU hooks must be in place first, because boards create their CPUs in
    // init.
    accel_init_cpu_interfaces(ACCEL_GET_CLASS(machine->accelerator));
    mc->init(machine);
    phase_advance(PHASE_MACHINE_INITIALIZED);
    return true;
}

void zdev_machine_creation_done() {
    cpus_sync_post_init();

    const BootConfiguration& boot = *current_machine->boot_config;
    // The one-time order applies from the reset at the end of this function; the normal order is
    // scheduled to return at the reset after that. This must stay ahead of system_reset_run, which
    // counts as the first of the two.
    if (boot.once) {
        zova_boot_set(boot.once->c_str(), &error_fatal);
        boot_order_restore_once(boot.order.value_or(""));
    }

    // From here on zova_add_machine_init_done_notifier calls a new notifier at once, as the list
    // below fires a single time.
    phase_advance(PHASE_MACHINE_READY);
    zdev_assert_realized_properly();
    // Registered before the reset below, so that devices on the system bus take part in it.
    zova_register_reset(machine_sysbus_cold_reset);
    // Fires before the ROM check, so any ROM that a notifier adds is checked as well.
    notifier_list_fire(&machine_init_done_notifiers);

    if (rom_check_and_register_reset() != 0) {
        exit(EXIT_FAILURE);
    }
    run_control_hooks.replay_machine_ready();
    system_reset_run(SHUTDOWN_CAUSE_NONE);
    global_state_setup();
}

// Works at any time: early callers are notified when the board is done, late ones immediately. The
// notifier is linked in either case, so it must outlive its stay in the list or be removed first.
void zova_add_machine_init_done_notifier(Notifier* notifier) {
    notifier_list_insert(&machine_init_done_notifiers, notifier);
    if (phase_check(PHASE_MACHINE_READY)) {
        notifier->notify(notifier, nullptr);
    }
}

void zova_remove_machine_init_done_notifier(Notifier* notifier) { notifier_unlink(notifier); }

MemoryRegion* machine_consume_memdev(Machine*, HostMemoryBackend* backend) {
    MemoryRegion* ret = host_memory_backend_get_memory(backend);
    // A backend can serve as guest memory only once; giving the same one to two users ends the
    // process here. The mark set below is what a later call finds.
    if (host_memory_backend_is_mapped(backend)) {
        error_report_fatal("memory backend %s can't be used multiple times.",
                           host_memory_backend_get_name(backend).c_str());
    }
    host_memory_backend_set_mapped(backend, true);
    // Registers the region with migration under a global name, one not tied to a device.
    vmstate_register_ram_region_global(ret);
    return ret;
}

// Entries are names, compared by cast later on, so allowing a base type allows the types derived
// from it.
void machine_class_allow_dynamic_sysbus_dev(MachineClass* mc, std::string_view type_name) {
    mc->allowed_dynamic_sysbus_devices.insert(mc->allowed_dynamic_sysbus_devices.begin(), std::string(type_name));
}

bool device_type_is_dynamic_sysbus(const MachineClass* mc, std::string_view type_name) {
    ObjectClass* klass = object_class_by_name(type_name);
    // An unknown type name counts as not allowed and raises no error.
    if (!klass) {
        return false;
    }
    for (const std::string& allowed : mc->allowed_dynamic_sysbus_devices) {
        if (object_class_dynamic_cast(klass, allowed)) {
            return true;
        }
    }
    return false;
}

// The device must itself be a system bus device; one of another kind gives false before the
// board's list is consulted.
bool device_is_dynamic_sysbus(const MachineClass* mc, Device* dev) {
    return object_dynamic_cast(dev, TYPE_SYS_BUS_DEVICE) && device_type_is_dynamic_sysbus(mc, object_get_typename(dev));
}

}  // namespace zova
