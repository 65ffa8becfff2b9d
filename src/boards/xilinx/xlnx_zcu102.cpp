// The ZCU102 board: one ZynqMP SoC with DDR, two SD slots and the SPI and quad-SPI flashes, booting the guest on
// the SoC's boot CPU with PSCI over SMC. Unless the guest has EL3, the firmware node of its tree is disabled, as no
// firmware would answer it.

#include <cstdlib>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/xilinx/xlnx_zynqmp.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "host/net/can/can_bus.h"
#include "hw/sd/sd.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/fdt/device_tree.h"

namespace zova {
namespace {

// Command-line choices are collected in Zcu102Machine before xlnx_zcu102_init runs: the secure and
// virtualization switches and two CAN bus links. Init copies them into the embedded SoC, realizes
// it, and only then attaches drives, cards and flash chips to the buses that the SoC exposes by
// name. It ends by passing binfo to the boot loader code, whose device tree hook finds its way
// back from binfo to the machine to read the same switches.
constexpr char TYPE_ZCU102_MACHINE[] = "xlnx-zcu102-machine";

struct Zcu102Machine : Machine {
    XlnxZynqmp soc;
    bool secure = false;
    bool virt = false;
    CanBus* canbus[2] = {};
    ArmBootInfo binfo;
};

Zcu102Machine* ZCU102_MACHINE(Object* obj) { return static_cast<Zcu102Machine*>(obj); }

// Steps back from the member to the machine around it, so this holds only for the binfo embedded
// in a Zcu102Machine, not for a copy of it.
Zcu102Machine* zcu102_of_binfo(const ArmBootInfo* info) {
    return reinterpret_cast<Zcu102Machine*>(reinterpret_cast<uintptr_t>(info) - offsetof(Zcu102Machine, binfo));
}

// With secure on the tree stays as it is, because the guest's own EL3 code can answer the SMC
// calls.
void zcu102_modify_dtb(const ArmBootInfo* binfo, DeviceTree* fdt) {
    Zcu102Machine* s = zcu102_of_binfo(binfo);
    if (s->secure) {
        return;
    }
    // Without EL3 nothing answers the firmware's calls; over HVC something may, if the guest has EL2.
    const auto nodes = zova_fdt_node_path(fdt, nullptr, "xlnx,zynqmp-firmware", &error_fatal);
    for (const std::string& node : nodes.value_or(std::vector<std::string>{})) {
        int len = 0;
        const char* method = static_cast<const char*>(zova_fdt_getprop(fdt, node.c_str(), "method", &len, nullptr));
        // The length of 4 counts the closing zero of "hvc". A node is kept only if its method is
        // exactly that and the guest has EL2; "smc" or a lacking method leads to the disabling
        // below.
        if (method && len == 4 && std::memcmp(method, "hvc", 4) == 0 && s->virt) {
            continue;
        }
        zova_fdt_setprop_string(fdt, node.c_str(), "status", "disabled");
    }
}

BlockBackend* legacy_drive(DriveInterfaceType type, int index) {
    DriveInfo* dinfo = drive_get_by_index(type, index);
    return dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr;
}

void xlnx_zcu102_init(Machine* machine) {
    board_require_ram(machine);
    Zcu102Machine* s = ZCU102_MACHINE(machine);
    const uint64_t ram_size = machine->ram_size;
    // The SoC's realize asserts the same limit, so checking here gives the user a readable message
    // instead of an abort.
    if (ram_size > XLNX_ZYNQMP_MAX_RAM_SIZE) {
        error_report_msg("ERROR: RAM size 0x%lx above max supported of 0x%llx", ram_size,
                         static_cast<unsigned long long>(XLNX_ZYNQMP_MAX_RAM_SIZE));
        exit(1);
    }
    // 0x08000000 is 128 MiB; less than that only draws a warning and the board still starts.
    if (ram_size < 0x08000000) {
        log_print("WARNING: RAM size 0x%lx is small for ZCU102", ram_size);
    }

    object_initialize_child(s, "soc", &s->soc, sizeof(s->soc), TYPE_XLNX_ZYNQMP);
    object_property_set_link(&s->soc, "ddr-ram", machine->ram, &error_abort);
    object_property_set_bool(&s->soc, "secure", s->secure, &error_fatal);
    object_property_set_bool(&s->soc, "virtualization", s->virt, &error_fatal);
    for (int i = 0; i < 2; i++) {
        object_property_set_link(&s->soc, string_printf("canbus%d", i), s->canbus[i], &error_fatal);
    }
    // Properties must be set before this call. Everything below depends on its results: the bus
    // aliases, the bbram and efuse devices, the SPI controllers and boot_cpu_ptr.
    zdev_realize(&s->soc, nullptr, &error_fatal);

    // The key RAM and the fuses keep what they are given in the third and fourth flash drives.
    if (BlockBackend* blk = legacy_drive(IF_PFLASH, 2)) {
        zdev_prop_set_drive_err(s->soc.bbram, "drive", blk, &error_fatal);
    }
    if (BlockBackend* blk = legacy_drive(IF_PFLASH, 3)) {
        zdev_prop_set_drive_err(s->soc.efuse, "drive", blk, &error_fatal);
    }

    for (int i = 0; i < 2; i++) {
        Bus* bus = zdev_get_child_bus(&s->soc, string_printf("sd-bus%d", i));
        if (!bus) {
            error_report_msg("No SD bus found for SD card %d", i);
            exit(1);
        }
        sd_card_plug(bus, drive_get(IF_SD, 0, i));
    }

    for (int i = 0; i < 2; i++) {
        SSIBus* spi = SSI_BUS(zdev_get_child_bus(&s->soc, string_printf("spi%d", i)));
        Device* flash_dev = zdev_new("sst25wf080");
        // Flash drives are numbered across both kinds of controller: 0 and 1 go here, 2 to 5 to
        // the quad-SPI chips. Without a drive the chip is still created.
        if (BlockBackend* blk = legacy_drive(IF_MTD, i)) {
            zdev_prop_set_drive_err(flash_dev, "drive", blk, &error_fatal);
        }
        ssi_realize_and_unref(flash_dev, spi, &error_fatal);
        // Output 0 of the controller is already its interrupt, wired by the SoC, so the chip
        // select takes output 1.
        sysbus_connect_irq(SYS_BUS_DEVICE(s->soc.spi[i]), 1, zdev_get_gpio_in_named(flash_dev, SSI_GPIO_CS, 0));
    }
    // Two chips share each quad-SPI bus. For i = 3 the bus is qspi1, the drive index 5 and the
    // controller's chip select output 4.
    for (int i = 0; i < 4; i++) {
        SSIBus* spi = SSI_BUS(zdev_get_child_bus(&s->soc, string_printf("qspi%d", i / 2)));
        Device* flash_dev = zdev_new("n25q512a11");
        if (BlockBackend* blk = legacy_drive(IF_MTD, 2 + i)) {
            zdev_prop_set_drive_err(flash_dev, "drive", blk, &error_fatal);
        }
        ssi_realize_and_unref(flash_dev, spi, &error_fatal);
        sysbus_connect_irq(SYS_BUS_DEVICE(s->soc.qspi), i + 1, zdev_get_gpio_in_named(flash_dev, SSI_GPIO_CS, 0));
    }

    s->binfo.ram_size = ram_size;
    s->binfo.loader_start = 0;
    s->binfo.fixup_dtb = zcu102_modify_dtb;
    s->binfo.psci_conduit = ZOVA_PSCI_CONDUIT_SMC;
    // boot_cpu_ptr is set by now, since the SoC fails to realize without a boot CPU and
    // error_fatal ends the program then.
    arm_load_kernel(s->soc.boot_cpu_ptr, machine, &s->binfo);
}

void xlnx_zcu102_machine_instance_init(Zcu102Machine* s) {
    s->secure = false;
    s->virt = false;
    for (int i = 0; i < 2; i++) {
        // The links are added per instance so that they can be set before init reads them; one
        // left unset stays null.
        object_property_add_link(s, string_printf("canbus%d", i), TYPE_CAN_BUS, &s->canbus[i],
                                 object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    }
}

void xlnx_zcu102_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Xilinx ZynqMP ZCU102 board with 4xA53s and 2xR5Fs based on the value of smp";
    mc->init = xlnx_zcu102_init;
    mc->block_default_type = IF_IDE;
    mc->units_per_default_bus = 1;
    mc->ignore_memory_transaction_failures = true;
    // By default only the A53 cores exist. Asking for more CPUs than that adds R5F cores, up to
    // this sum.
    mc->max_cpus = XLNX_ZYNQMP_NUM_APU_CPUS + XLNX_ZYNQMP_NUM_RPU_CPUS;
    mc->default_cpus = XLNX_ZYNQMP_NUM_APU_CPUS;
    mc->default_ram_id = "ddr-ram";

    object_class_property_add_field<&Zcu102Machine::secure>(
        oc, "secure", "Set on/off to enable/disable the ARM Security Extensions (TrustZone)");
    object_class_property_add_field<&Zcu102Machine::virt>(
        oc, "virtualization",
        "Set on/off to enable/disable emulating a guest CPU which implements the ARM Virtualization Extensions");
}

const TypeRegistration<Zcu102Machine> xlnx_zcu102_machine_type{{
    .name = TYPE_ZCU102_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_init = hook<xlnx_zcu102_machine_instance_init>,
    .class_init = hook<xlnx_zcu102_machine_class_init>,
}};

}  // namespace
}  // namespace zova
