// The Siemens SX1 phone, versions 1 and 2: the OMAP310 SoC with 32 MiB of RAM, flash on the first chip selects
// and constant-value windows over the rest.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/omap/static_window.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/arm/omap.h"
#include "hw/block/pflash_cfi01.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu_list.h"

namespace zova {
namespace {

// Defines two machine types, one for each phone version, over an abstract parent whose class
// supplies the shared CPU, RAM and init settings. Each concrete class stores its version number,
// and sx1_init reads it back to choose the flash size and whether a second flash bank is possible.
// Init maps the RAM, creates the SoC, lays out the four chip selects and then hands over to the
// ARM kernel loader. The SoC pointer, the windows and the flash regions live in the machine state,
// so they last as long as the board.
constexpr uint64_t SECTOR_SIZE = 128 * KiB;
constexpr uint64_t FLASH0_SIZE_V1 = 16 * MiB;
constexpr uint64_t FLASH0_SIZE_V2 = 32 * MiB;
constexpr uint64_t FLASH1_SIZE_V1 = 8 * MiB;
constexpr hwaddr OMAP_CS0_BASE = 0x00000000;
constexpr hwaddr OMAP_CS1_BASE = 0x04000000;
constexpr hwaddr OMAP_CS2_BASE = 0x08000000;
constexpr hwaddr OMAP_CS3_BASE = 0x0c000000;
constexpr uint64_t OMAP_CS_SIZE = 0x04000000;

struct Sx1MachineClass : MachineClass {
    // Selects the flash layout. The class init of each concrete type sets it, so one init function
    // serves both versions.
    int version = 2;
};

constexpr char TYPE_SX1_MACHINE[] = "sx1-common-machine";
constexpr ClassCast<Sx1MachineClass> SX1_MACHINE_CLASS{TYPE_SX1_MACHINE};

/// The board owns its SoC.
struct Sx1State : Machine {
    ~Sx1State() {
        for (MemoryRegion& mr : flash) {
            memory_region_release(&mr);
        }
    }

    OmapMpuPtr mpu;
    std::vector<OmapStaticWindowPtr> windows;
    // Plain memory regions beneath the CFI flash devices. Entry 0 is set up on both versions,
    // entry 1 only on version 1 when a second flash drive is present.
    std::array<MemoryRegion, 2> flash;
};

// Static storage keeps the address passed to arm_load_kernel valid after sx1_init has returned.
ArmBootInfo sx1_binfo;

void sx1_init(Sx1State* machine) {
    const auto* mc = SX1_MACHINE_CLASS(machine->klass);
    const int version = mc->version;
    MemoryRegion* sysmem = get_system_memory_root();

    // The size required here and the size given to the kernel loader both come from the class
    // default, so the two change together.
    board_require_ram_size(machine, mc->default_ram_size);
    memory_region_attach_subregion(sysmem, 0x10000000, machine->ram);
    machine->mpu = omap310_mpu_init(machine->ram, machine->cpu_type.c_str());

    const uint64_t flash_size = version == 1 ? FLASH0_SIZE_V1 : FLASH0_SIZE_V2;
    memory_region_init_rom_migratable(&machine->flash[0], nullptr, "omap_sx1.flash0-0", flash_size, &error_fatal);
    memory_region_attach_subregion(sysmem, OMAP_CS0_BASE, &machine->flash[0]);
    // The window fills what the flash leaves of the 64 MiB chip select. On version 1 it starts at
    // 0x01000000 and covers 48 MiB; on version 2 it starts at 0x02000000 and covers 32 MiB.
    machine->windows.push_back(
        omap_static_window(sysmem, "sx1.cs0", OMAP_CS0_BASE + flash_size, OMAP_CS_SIZE - flash_size, 0x00213090));
    machine->windows.push_back(omap_static_window(sysmem, "sx1.cs2", OMAP_CS2_BASE, OMAP_CS_SIZE, 0x00001139));
    machine->windows.push_back(omap_static_window(sysmem, "sx1.cs3", OMAP_CS3_BASE, OMAP_CS_SIZE, 0x00001139));

    int fl_idx = 0;
    // The CFI device is registered after the ROM region and at the same base; without a drive the
    // ROM region alone fills the range. With 128 KiB sectors the device has 128 sectors on version
    // 1 and 256 on version 2.
    if (DriveInfo* dinfo = drive_get(IF_PFLASH, 0, fl_idx)) {
        if (!pflash_cfi01_register(OMAP_CS0_BASE, "omap_sx1.flash0-1", flash_size, blk_by_legacy_dinfo(dinfo),
                                   uint32_t(SECTOR_SIZE), 4, 0, 0, 0, 0, 0)) {
            error_print_fmt("zova: Error registering flash memory %d.\n", fl_idx);
        }
        fl_idx++;
    }

    // fl_idx has moved on only if unit 0 was found, so version 1 asks for unit 1 here; without a
    // first drive it asks for unit 0 again and gets nothing. Version 2 does not look at all.
    DriveInfo* dinfo = version == 1 ? drive_get(IF_PFLASH, 0, fl_idx) : nullptr;
    if (dinfo) {
        memory_region_init_rom_migratable(&machine->flash[1], nullptr, "omap_sx1.flash1-0", FLASH1_SIZE_V1,
                                          &error_fatal);
        memory_region_attach_subregion(sysmem, OMAP_CS1_BASE, &machine->flash[1]);
        machine->windows.push_back(omap_static_window(sysmem, "sx1.cs1", OMAP_CS1_BASE + FLASH1_SIZE_V1,
                                                      OMAP_CS_SIZE - FLASH1_SIZE_V1, 0x00215070));
        if (!pflash_cfi01_register(OMAP_CS1_BASE, "omap_sx1.flash1-1", FLASH1_SIZE_V1, blk_by_legacy_dinfo(dinfo),
                                   uint32_t(SECTOR_SIZE), 4, 0, 0, 0, 0, 0)) {
            error_print_fmt("zova: Error registering flash memory %d.\n", fl_idx);
        }
        fl_idx++;
    } else {
        // With no second flash the constant window takes the whole chip select, so its first 8 MiB
        // are covered too.
        machine->windows.push_back(omap_static_window(sysmem, "sx1.cs1", OMAP_CS1_BASE, OMAP_CS_SIZE, 0x00215070));
    }

    // By now fl_idx counts the flash drives found, so zero means there is nothing to boot from.
    // Test runs may go on with neither kernel nor flash.
    if (machine->kernel_filename.empty() && !fl_idx && !ztest_enabled()) {
        error_report_msg("Kernel or Flash image must be specified");
        exit(1);
    }

    // Load the kernel.
    sx1_binfo.ram_size = mc->default_ram_size;
    // Must match the address at which the RAM was attached above.
    sx1_binfo.loader_start = 0x10000000;
    sx1_binfo.board_id = 0x265;
    arm_load_kernel(ARM_CPU(first_cpu()), machine, &sx1_binfo);
}

// Neither concrete type sets these fields again, so both take them from this parent class.
void sx1_common_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->init = hook<sx1_init>;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = "ti925t-arm-cpu";
    mc->default_ram_size = 32 * MiB;
    mc->default_ram_id = "omap1.dram";
}

void sx1_v2_class_init(ObjectClass* oc, void*) {
    auto* mc = SX1_MACHINE_CLASS(oc);
    mc->desc = "Siemens SX1 (OMAP310) V2";
    mc->version = 2;
}

void sx1_v1_class_init(ObjectClass* oc, void*) {
    auto* mc = SX1_MACHINE_CLASS(oc);
    mc->desc = "Siemens SX1 (OMAP310) V1";
    mc->version = 1;
}

const TypeRegistration<Sx1State, Sx1MachineClass> sx1_common_type{{
    .name = TYPE_SX1_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<sx1_common_class_init>,
}};

const TypeRegistration<Sx1State, Sx1MachineClass> sx1_type{{
    .name = "sx1-machine",
    .parent = TYPE_SX1_MACHINE,
    .class_init = hook<sx1_v2_class_init>,
}};

const TypeRegistration<Sx1State, Sx1MachineClass> sx1_v1_type{{
    .name = "sx1-v1-machine",
    .parent = TYPE_SX1_MACHINE,
    .class_init = hook<sx1_v1_class_init>,
}};

}  // namespace
}  // namespace zova
