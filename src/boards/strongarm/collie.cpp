// The Sharp SL-5500 handheld: an SA-1110 with 512 MiB of SDRAM, two banks of NOR flash and a SCOOP companion chip.

#include "base/util/units.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/strongarm/strongarm.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/block/pflash_cfi01.h"
#include "machine/board/machine.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Assembles the handheld around the SoC that sa1110_init builds. The init routine checks the RAM
// size, creates the SoC, maps the RAM and both flash banks, adds the companion chip and then
// starts the kernel loader on the SoC's CPU. The RAM size appears in the class default, which is
// enforced, and again in the boot information, so the two must change together.
constexpr uint64_t FLASH_SIZE = 32 * MiB;
// Gives 512 sectors per bank: 32 MiB divided by 64 KiB.
constexpr uint32_t FLASH_SECTOR_SIZE = 64 * KiB;

struct CollieMachineState : Machine {
    StrongARMState* sa1110 = nullptr;
    // Part of the machine and not a local of collie_init, so the pointer given to arm_load_kernel
    // stays valid after init returns.
    ArmBootInfo binfo;
};

constexpr ObjectCast<CollieMachineState> COLLIE_MACHINE{"collie-machine"};

void collie_init(Machine* machine) {
    MachineClass* mc = MACHINE_GET_CLASS(machine);
    CollieMachineState* cms = COLLIE_MACHINE(machine);

    // Refuses a size other than the default, which the fixed 512 MiB in the boot information
    // relies on.
    board_require_ram_size(machine, mc->default_ram_size);

    cms->sa1110 = sa1110_init(machine->cpu_type.c_str());

    memory_region_attach_subregion(get_system_memory_root(), 0xc0000000, machine->ram);

    const struct {
        hwaddr base;
        const char* name;
    } banks[] = {{0x00000000, "collie.fl1"}, {0x08000000, "collie.fl2"}};
    for (int i = 0; i < 2; i++) {
        // Bank i takes the parallel flash drive with index i. Without such a drive the bank is
        // created with a null backend.
        DriveInfo* dinfo = drive_get(IF_PFLASH, 0, i);
        pflash_cfi01_register(banks[i].base, banks[i].name, FLASH_SIZE, dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr,
                              FLASH_SECTOR_SIZE, 4, 0x00, 0x00, 0x00, 0x00, 0);
    }

    sysbus_create_simple("scoop", 0x40800000);

    cms->binfo.ram_size = 512 * MiB;
    // Must equal the address at which the RAM is mapped above.
    cms->binfo.loader_start = 0xc0000000;
    cms->binfo.board_id = 0x208;
    arm_load_kernel(cms->sa1110->cpu, machine, &cms->binfo);
}

void collie_machine_class_init(MachineClass* mc) {
    mc->desc = "Sharp SL-5500 (Collie) PDA (SA-1110)";
    mc->init = collie_init;
    mc->ignore_memory_transaction_failures = true;
    // Has to satisfy the prefix check in sa1110_init, which ends the program for other CPU types.
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("sa1110");
    mc->default_ram_size = 512 * MiB;
    mc->default_ram_id = "strongarm.sdram";
}

const TypeRegistration<CollieMachineState, MachineClass> collie_machine_type{{
    .name = "collie-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<collie_machine_class_init>,
}};

}  // namespace
}  // namespace zova
