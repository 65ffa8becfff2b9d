// The cubietech Cubieboard: one Allwinner A10 with 512 MiB or 1 GiB of DDR at 0x40000000 and an SD card.

#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/allwinner/allwinner_a10.h"
#include "boards/arm/boot.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Registers a machine type whose init hook checks the user's options, creates and configures the
// SoC, plugs in the card, maps RAM and hands over to the shared ARM boot loader. Unsupported
// options end the program with status 1 before any device is created, and a failed property or
// realize call ends it the same way.
constexpr hwaddr AW_A10_SDRAM_BASE = 0x40000000;

/// The board has no state beyond the machine's own.
using CubieboardMachine = Machine;

// Must outlive init: the loader stores its address in each CPU when it boots a kernel directly,
// and every later reset reads the entry point from it.
ArmBootInfo cubieboard_binfo;

[[noreturn]] void cubieboard_fail(const char* prefix, LocalError& err) {
    error_report_prefixed(err.release(), "%s", prefix);
    exit(1);
}

void cubieboard_init(Machine* machine) {
    if (!machine->firmware.empty()) {
        error_report_msg("BIOS not supported for this machine");
        exit(1);
    }
    // Only the two exact sizes pass; 768 MiB, for instance, is refused.
    if (machine->ram_size != 1 * GiB && machine->ram_size != 512 * MiB) {
        error_report_msg("This machine can only be used with 512MiB or 1GiB RAM");
        exit(1);
    }
    if (machine->cpu_type != ARM_CPU_TYPE_NAME("cortex-a8")) {
        error_report_msg("This board can only be used with cortex-a8 CPU");
        exit(1);
    }

    auto* a10 = static_cast<AwA10State*>(object_new(TYPE_AW_A10));
    object_property_add_child(machine, "soc", a10);
    // The machine's "soc" child link keeps the SoC alive once this creation reference is dropped,
    // so a10 stays usable below.
    object_unref(a10);

    LocalError err;
    if (!object_property_set_int(a10->emac, "phy-addr", 1, err.out())) {
        cubieboard_fail("Couldn't set phy address: ", err);
    }
    if (!object_property_set_int(a10->timer, "clk0-freq", 32768, err.out())) {
        cubieboard_fail("Couldn't set clk0 frequency: ", err);
    }
    if (!object_property_set_int(a10->timer, "clk1-freq", 24000000, err.out())) {
        cubieboard_fail("Couldn't set clk1 frequency: ", err);
    }
    if (!zdev_realize(a10, nullptr, err.out())) {
        cubieboard_fail("Couldn't realize Allwinner A10: ", err);
    }

    // With no SD drive configured, drive_get yields null and that is passed on.
    sd_card_plug(zdev_get_child_bus(a10, "sd-bus"), drive_get(IF_SD, 0, 0));

    memory_region_attach_subregion(get_system_memory_root(), AW_A10_SDRAM_BASE, machine->ram);

    // The loader derives its addresses from this base: a raw kernel goes to 0x40010000, ATAGS to
    // 0x40000100, and an initrd to 0x48000000 unless the kernel reaches past that.
    cubieboard_binfo.loader_start = AW_A10_SDRAM_BASE;
    cubieboard_binfo.ram_size = machine->ram_size;
    // The boot stub loads this value into r1 before it jumps to the kernel.
    cubieboard_binfo.board_id = 0x1008;
    arm_load_kernel(a10->cpu, machine, &cubieboard_binfo);
}

void cubieboard_machine_class_init(MachineClass* mc) {
    mc->desc = "cubietech cubieboard (Cortex-A8)";
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a8");
    // Like the default CPU type, this default satisfies the checks in cubieboard_init.
    mc->default_ram_size = 1 * GiB;
    mc->init = cubieboard_init;
    mc->block_default_type = IF_IDE;
    mc->units_per_default_bus = 1;
    mc->ignore_memory_transaction_failures = true;
    mc->default_ram_id = "cubieboard.ram";
}

const TypeRegistration<CubieboardMachine> cubieboard_machine_type{{
    .name = "cubieboard-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<cubieboard_machine_class_init>,
}};

}  // namespace
}  // namespace zova
