// The Orange Pi PC: one Allwinner H3 with 1 GiB of DDR and an SD card. Without a kernel it boots like the chip's
// boot ROM, from the boot loader stored on the card.

#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/util/uuid.h"
#include "base/zom/property.h"
#include "boards/allwinner/allwinner_h3.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr char DEFAULT_SID[] = "02c00081-1111-2222-3333-000044556677";

/// The board has no state beyond the machine's own.
using OrangepiPcMachine = Machine;

ArmBootInfo orangepi_binfo;

void orangepi_init(Machine* machine) {
    if (!machine->firmware.empty()) {
        error_report_msg("BIOS not supported for this machine");
        exit(1);
    }
    if (machine->ram_size != 1 * GiB) {
        error_report_msg("This machine can only be used with 1GiB of RAM");
        exit(1);
    }
    if (machine->cpu_type != ARM_CPU_TYPE_NAME("cortex-a7")) {
        error_report_msg("This board can only be used with cortex-a7 CPU");
        exit(1);
    }

    auto* h3 = static_cast<AwH3State*>(object_new(TYPE_AW_H3));
    object_property_add_child(machine, "soc", h3);
    object_unref(h3);
    object_property_set_int(h3, "clk0-freq", 32768, &error_abort);
    object_property_set_int(h3, "clk1-freq", 24 * 1000 * 1000, &error_abort);

    // The security ID must carry the H3's prefix for the boot loader and kernel to accept it.
    const std::string id = object_property_get_str(h3, "identifier", &error_abort).value_or("");
    ZovaUUID uuid;
    if (zova_uuid_from_text(id, &uuid) < 0 || zova_uuid_is_zero(uuid)) {
        object_property_set_str(h3, "identifier", DEFAULT_SID, &error_abort);
    } else if (uuid.bytes[0] != 0x02 || uuid.bytes[1] != 0xc0 || uuid.bytes[2] != 0x00 || uuid.bytes[3] != 0x81) {
        warn_report_msg("Security Identifier value does not include H3 prefix");
    }

    object_property_set_int(h3->emac, "phy-addr", 1, &error_abort);
    object_property_set_int(h3, "ram-addr", int64_t(h3->memmap[AW_H3_DEV_SDRAM]), &error_abort);
    object_property_set_int(h3, "ram-size", int64_t(machine->ram_size / MiB), &error_abort);
    zdev_realize(h3, nullptr, &error_abort);

    DriveInfo* di = drive_get(IF_SD, 0, 0);
    BlockBackend* blk = di ? blk_by_legacy_dinfo(di) : nullptr;
    sd_card_plug(zdev_get_child_bus(h3, "sd-bus"), di);

    memory_region_attach_subregion_prio(get_system_memory_root(), h3->memmap[AW_H3_DEV_SDRAM], machine->ram, 0);

    // Without a kernel, start the boot loader from the card as the boot ROM would.
    if (machine->kernel_filename.empty() && blk && blk_is_available(blk)) {
        allwinner_h3_bootrom_setup(h3, blk);
    }

    orangepi_binfo.loader_start = h3->memmap[AW_H3_DEV_SDRAM];
    orangepi_binfo.ram_size = machine->ram_size;
    orangepi_binfo.psci_conduit = ZOVA_PSCI_CONDUIT_SMC;
    arm_load_kernel(h3->cpus[0], machine, &orangepi_binfo);
}

void orangepi_machine_class_init(MachineClass* mc) {
    mc->desc = "Orange Pi PC (Cortex-A7)";
    mc->init = orangepi_init;
    mc->block_default_type = IF_SD;
    mc->units_per_default_bus = 1;
    mc->min_cpus = AW_H3_NUM_CPUS;
    mc->max_cpus = AW_H3_NUM_CPUS;
    mc->default_cpus = AW_H3_NUM_CPUS;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a7");
    mc->default_ram_size = 1 * GiB;
    mc->default_ram_id = "orangepi.ram";
}

const TypeRegistration<OrangepiPcMachine> orangepi_machine_type{{
    .name = "orangepi-pc-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<orangepi_machine_class_init>,
}};

}  // namespace
}  // namespace zova
