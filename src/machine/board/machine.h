// The machine: the one object, at "/machine", that holds the board options. Each board is a subtype of it whose
// name ends in "-machine", and whose class has its limits, its defaults and the function that builds it.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/notifier.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "machine/device/phase.h"
#include "machine/memory/memory_region.h"

namespace zova {

enum class ShutdownCause;
struct Accel;
struct BootConfiguration;
struct CPUArchId;
struct CpuInstanceProperties;
struct Device;
struct DeviceTree;
struct HostMemoryBackend;
struct NumaState;
struct SMPConfiguration;

inline constexpr char TYPE_MACHINE[] = "machine";
inline constexpr std::string_view TYPE_MACHINE_SUFFIX = "-machine";
inline constexpr char TYPE_CONFIDENTIAL_GUEST_SUPPORT[] = "confidential-guest-support";

struct CpuTopology {
    unsigned cpus = 1;  ///< Present at start-up.
    unsigned sockets = 1;
    unsigned dies = 1;
    unsigned clusters = 1;
    unsigned cores = 1;
    unsigned threads = 1;
    unsigned max_cpus = 1;  ///< The product of the five levels.
};

/// The window of guest memory that memory devices are plugged into.
struct DeviceMemoryState {
    hwaddr base = 0;
    MemoryRegion mr;
};

struct NVDIMMState {
    bool is_enabled = false;
    int persistence = 0;  ///< The platform capabilities that ACPI reports.
    std::string persistence_string;

    // The firmware interface of the NVDIMMs, which the board sets up where it describes them with ACPI.
    std::vector<uint8_t> dsm_mem;  ///< The guest's request page, as the firmware configuration file holds it.
    std::vector<uint8_t> fit;      ///< The interface table's structures of every NVDIMM.
    bool fit_dirty = false;        ///< The table changed since the guest began to read it from the start.
    MemoryRegion io_mr;            ///< The register that the guest's methods write a request's address to.
    uint8_t dsm_io_space = 0;      ///< An ACPI address space: 0 memory, 1 I/O.
    uint8_t dsm_io_bit_width = 0;
    uint64_t dsm_io_address = 0;
};

/// A text that the user has not given is empty.
struct Machine : Object {
    Machine();
    ~Machine();

    std::unique_ptr<DeviceTree> fdt;  ///< Built by the board, or loaded for it.
    std::string dtb;
    std::string dumpdtb;
    int phandle_start = 0;
    std::string dt_compatible;
    bool dump_guest_core = true;
    bool mem_merge = true;
    bool usb = false;
    bool usb_disabled = false;  ///< The user has said no, as opposed to nothing.
    std::string firmware;
    bool suppress_vmdesc = false;
    bool enable_graphics = true;
    Object* cgs = nullptr;
    HostMemoryBackend* memdev = nullptr;
    MemoryRegion* ram = nullptr;  ///< For the board to map. Null without default_ram_id or RAM.
    std::unique_ptr<DeviceMemoryState> device_memory;
    uint64_t ram_size = 0;
    uint64_t maxram_size = 0;
    uint64_t ram_slots = 0;
    std::unique_ptr<BootConfiguration> boot_config;  ///< Never null, and always with an order.
    std::string kernel_filename;
    std::string kernel_cmdline;
    std::string initrd_filename;
    std::string cpu_type;
    Accel* accelerator = nullptr;
    std::vector<CPUArchId> possible_cpus;  ///< See cpu_slots.h.
    CpuTopology smp;
    std::unique_ptr<NVDIMMState> nvdimms_state;  ///< Only with nvdimm_supported.
    std::unique_ptr<NumaState> numa_state;       ///< Only where the board can map CPUs to nodes.
};

struct MachineClass : ObjectClass {
    std::string name;  ///< The type's name without its suffix.
    const char* alias = nullptr;
    const char* desc = nullptr;
    const char* deprecation_reason = nullptr;
    /// Machines of one family are listed together.
    const char* family = nullptr;

    /// Builds the board.
    void (*init)(Machine* machine) = nullptr;
    /// In place of zova_devices_reset.
    void (*reset)(Machine* machine, ShutdownCause cause) = nullptr;
    void (*wakeup)(Machine* machine) = nullptr;

    int block_default_type = 0;  ///< The interface of drives that name none.
    int units_per_default_bus = 0;
    int max_cpus = 1;
    int min_cpus = 1;
    int default_cpus = 1;

    // The default devices that the board does without.
    bool no_serial = false;
    bool no_parallel = false;
    bool no_floppy = false;
    bool no_cdrom = false;
    bool no_sdcard = false;

    bool pci_allow_0_address = false;
    bool is_default = false;
    const char* default_boot_order = nullptr;
    GlobalPropertyList compat_props;  ///< Not inherited; see compat.h.
    uint64_t default_ram_size = 128 * MiB;
    const char* default_cpu_type = nullptr;
    /// Whether ROMs that the firmware configuration device exposes get a RAM region, and so migrate.
    bool option_rom_has_mr = false;
    /// Whether the firmware configuration device orders its files by a fixed table instead of by name.
    bool legacy_fw_cfg_order = false;
    bool rom_file_has_mr = true;
    int minimum_page_bits = 0;
    bool has_hotpluggable_cpus = false;
    bool ignore_memory_transaction_failures = false;
    int numa_mem_align_shift = 23;
    std::span<const char* const> valid_cpu_types;  ///< Empty allows any.
    std::vector<std::string> allowed_dynamic_sysbus_devices;
    bool auto_enable_numa_with_memhp = false;
    bool auto_enable_numa_with_memdev = false;
    bool ignore_boot_device_suffixes = false;
    bool smbus_no_migration_support = false;
    bool nvdimm_supported = false;
    bool numa_mem_supported = false;
    bool auto_enable_numa = false;
    struct {
        bool prefer_sockets = false;
        bool dies_supported = false;
        bool clusters_supported = false;
    } smp_props;
    /// The name of the back end that is made for Machine::ram. Null where the board allocates its own RAM.
    const char* default_ram_id = nullptr;

    /// A handler that takes precedence over that of the device's bus, or null.
    Object* (*get_hotplug_handler)(Machine* machine, Device* dev) = nullptr;
    bool (*hotplug_allowed)(Machine* machine, Device* dev, Error** errp) = nullptr;
    CpuInstanceProperties (*cpu_index_to_instance_props)(Machine* machine, unsigned cpu_index) = nullptr;
    /// Fills Machine::possible_cpus at its first call, and returns it.
    const std::vector<CPUArchId>* (*possible_cpu_arch_ids)(Machine* machine) = nullptr;
    int64_t (*get_default_cpu_node_id)(Machine* machine, int slot_index) = nullptr;
    uint64_t (*fixup_ram_size)(uint64_t size) = nullptr;
};

inline constexpr ObjectCast<Machine> MACHINE{TYPE_MACHINE};
inline constexpr ClassCast<MachineClass> MACHINE_CLASS{TYPE_MACHINE};
inline constexpr ClassOf<MachineClass> MACHINE_GET_CLASS{TYPE_MACHINE};

/// Set by the start-up code when it creates the machine.
extern Machine* current_machine;

// The two steps of start-up. Between them the devices of the command line are created.

/// Sets up RAM and NUMA nodes and builds the board. `mem_path`, if not null, backs the default RAM with a file.
bool machine_run_board_init(Machine* machine, const char* mem_path, Error** errp);
/// Declares the machine ready, and resets it for the first time.
void zdev_machine_creation_done();

/// The notifier runs when the machine is ready, or at once if it already is.
void zova_add_machine_init_done_notifier(Notifier* notifier);
void zova_remove_machine_init_done_notifier(Notifier* notifier);

/// Completes and checks a topology. A refused one changes nothing.
bool machine_parse_smp_config(Machine* machine, const SMPConfiguration& config, Error** errp);

/// Takes a back end's region as guest RAM. Exits if it is already in use.
MemoryRegion* machine_consume_memdev(Machine* machine, HostMemoryBackend* backend);

/// Lets the user add system-bus devices of this type, or of one derived from it.
void machine_class_allow_dynamic_sysbus_dev(MachineClass* mc, std::string_view type_name);
bool device_type_is_dynamic_sysbus(const MachineClass* mc, std::string_view type_name);
bool device_is_dynamic_sysbus(const MachineClass* mc, Device* dev);

inline bool machine_usb(const Machine* machine) { return machine->usb; }
inline int machine_phandle_start(const Machine* machine) { return machine->phandle_start; }
inline bool machine_dump_guest_core(const Machine* machine) { return machine->dump_guest_core; }
inline bool machine_mem_merge(const Machine* machine) { return machine->mem_merge; }

}  // namespace zova
