// The Gumstix computer-on-module boards: the Connex with a PXA255 and the Verdex with a PXA270, each with NOR flash
// at 0 that it boots from and an SMC91C111 Ethernet controller interrupting through a GPIO pin.

#include <cstdio>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "host/net/config.h"
#include "hw/arm/pxa.h"
#include "hw/block/pflash_cfi01.h"
#include "hw/net/smc91c111.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/gpio.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr uint32_t SECTOR_LEN = 128 * KiB;

struct GumstixBoard {
    const char* flash_name;
    uint64_t flash_size;
    int smc_gpio;
};

void gumstix_init(Pxa2xxState* cpu, const GumstixBoard& board) {
    DriveInfo* dinfo = drive_get(IF_PFLASH, 0, 0);
    if (!dinfo && !ztest_enabled()) {
        error_report_msg("A flash image must be given with the 'pflash' parameter");
        exit(1);
    }

    if (!pflash_cfi01_register(0x00000000, board.flash_name, board.flash_size,
                               dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr, SECTOR_LEN, 2, 0, 0, 0, 0, 0)) {
        error_report_msg("Error registering flash memory");
        exit(1);
    }

    // Interrupt line of the NIC is connected to a GPIO pin.
    smc91c111_init(&nic_descriptions()[0], 0x04000300, zdev_get_gpio_in(cpu->gpio, board.smc_gpio));
}

/// The board owns its SoC.
struct GumstixMachine : Machine {
    Pxa2xxPtr mpu;
};

void connex_init(Machine* machine) {
    auto* board = static_cast<GumstixMachine*>(machine);
    board->mpu = pxa255_init(get_system_memory_root(), 0x04000000);
    gumstix_init(board->mpu.get(), {"connext.rom", 0x01000000, 36});
}

void verdex_init(Machine* machine) {
    auto* board = static_cast<GumstixMachine*>(machine);
    board->mpu = pxa270_init(get_system_memory_root(), 0x10000000, machine->cpu_type.c_str());
    gumstix_init(board->mpu.get(), {"verdex.rom", 0x02000000, 99});
}

void connex_class_init(MachineClass* mc) {
    mc->desc = "Gumstix Connex (PXA255)";
    mc->init = connex_init;
    mc->ignore_memory_transaction_failures = true;
}

void verdex_class_init(MachineClass* mc) {
    mc->desc = "Gumstix Verdex (PXA270)";
    mc->init = verdex_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("pxa270-c0");
}

const TypeRegistration<GumstixMachine, MachineClass> connex_type{
    {.name = "connex-machine", .parent = TYPE_MACHINE, .class_init = hook<connex_class_init>}};
const TypeRegistration<GumstixMachine, MachineClass> verdex_type{
    {.name = "verdex-machine", .parent = TYPE_MACHINE, .class_init = hook<verdex_class_init>}};

}  // namespace
}  // namespace zova
