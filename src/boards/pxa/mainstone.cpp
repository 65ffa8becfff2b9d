// The Mainstone II development board: a PXA270 with two banks of NOR flash, a keypad, an SMC91C111 Ethernet
// controller and the board FPGA, which gathers the board's interrupt sources onto one GPIO line.

#include <array>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "host/net/config.h"
#include "hw/arm/pxa.h"
#include "hw/block/pflash_cfi01.h"
#include "hw/net/smc91c111.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr hwaddr MST_FPGA_PHYS = 0x08000000;
constexpr hwaddr MST_ETH_PHYS = 0x10000300;
constexpr hwaddr MST_FLASH_0 = 0x00000000;
constexpr hwaddr MST_FLASH_1 = 0x04000000;
constexpr uint32_t MAINSTONE_RAM = 0x04000000;
constexpr uint64_t MAINSTONE_ROM = 0x00800000;
constexpr uint64_t MAINSTONE_FLASH = 0x02000000;
constexpr uint32_t MAINSTONE_SECTOR = 256 * KiB;
constexpr int MAINSTONE_BOARD_ID = 0x196;

// The FPGA's sources.
constexpr int MMC_IRQ = 0;
constexpr int ETHERNET_IRQ = 3;
constexpr int S0_CD_IRQ = 9;
constexpr int S0_IRQ = 11;
constexpr int S1_CD_IRQ = 13;
constexpr int S1_IRQ = 15;

// Where each host key lies on the keypad, by its set-1 code.
constexpr std::array<Keymap, 0xe0> mainstone_keymap = [] {
    std::array<Keymap, 0xe0> map{};
    for (Keymap& key : map) {
        key = {-1, -1};
    }
    constexpr struct {
        uint8_t code;
        int8_t column;
        int8_t row;
    } keys[] = {
        {0x0e, 5, 5}, {0x10, 2, 4}, {0x11, 3, 4}, {0x12, 0, 4}, {0x13, 2, 5}, {0x14, 3, 1}, {0x15, 4, 2}, {0x16, 3, 2},
        {0x17, 1, 2}, {0x18, 2, 2}, {0x19, 2, 3}, {0x1c, 5, 4}, {0x1e, 0, 0}, {0x1f, 3, 0}, {0x20, 0, 3}, {0x21, 0, 5},
        {0x22, 1, 0}, {0x23, 1, 1}, {0x24, 1, 3}, {0x25, 1, 4}, {0x26, 1, 5}, {0x2a, 5, 1}, {0x2c, 4, 3}, {0x2d, 3, 5},
        {0x2e, 0, 2}, {0x2f, 3, 3}, {0x30, 0, 1}, {0x31, 2, 1}, {0x32, 2, 0}, {0x34, 4, 0}, {0x35, 4, 4}, {0x39, 5, 3},
        {0xc7, 5, 0}, {0xc8, 6, 0}, {0xcb, 6, 2}, {0xcd, 6, 3}, {0xd0, 6, 1},
    };
    for (const auto& key : keys) {
        map[key.code] = {key.column, key.row};
    }
    return map;
}();

struct MainstoneMachine : Machine {
    ~MainstoneMachine() { memory_region_release(&rom); }

    Pxa2xxPtr mpu;
    MemoryRegion rom;
    ArmBootInfo binfo;
};

constexpr ObjectCast<MainstoneMachine> MAINSTONE_MACHINE{"mainstone-machine"};

void mainstone_init(Machine* machine) {
    MainstoneMachine* ms = MAINSTONE_MACHINE(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    ms->mpu = pxa270_init(sysmem, MAINSTONE_RAM, machine->cpu_type.c_str());
    Pxa2xxState* mpu = ms->mpu.get();

    memory_region_init_rom_migratable(&ms->rom, nullptr, "mainstone.rom", MAINSTONE_ROM, &error_fatal);
    memory_region_attach_subregion(sysmem, 0x00000000, &ms->rom);

    // There are two 32 MiB flash devices on the board; the first, mapped after the ROM, hides it.
    const struct {
        hwaddr base;
        const char* name;
    } banks[] = {{MST_FLASH_0, "mainstone.flash0"}, {MST_FLASH_1, "mainstone.flash1"}};
    for (int i = 0; i < 2; i++) {
        DriveInfo* dinfo = drive_get(IF_PFLASH, 0, i);
        if (!pflash_cfi01_register(banks[i].base, banks[i].name, MAINSTONE_FLASH,
                                   dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr, MAINSTONE_SECTOR, 4, 0, 0, 0, 0, 0)) {
            error_report_msg("Error registering flash memory");
            exit(1);
        }
    }

    Device* fpga = sysbus_create_simple("mainstone-fpga", MST_FPGA_PHYS, zdev_get_gpio_in(mpu->gpio, 0));

    pxa27x_register_keypad(mpu->kp.get(), mainstone_keymap.data(), int(mainstone_keymap.size()));

    // MMC/SD host: the card-detect line is an FPGA source, and there is no write-protect line.
    pxa2xx_mmci_set_status_irqs(mpu->mmc, nullptr, zdev_get_gpio_in(fpga, MMC_IRQ));
    // PCMCIA signals: each socket's interrupt and card detect are FPGA sources.
    pxa2xx_pcmcia_set_irq_cb(mpu->pcmcia[0], zdev_get_gpio_in(fpga, S0_IRQ), zdev_get_gpio_in(fpga, S0_CD_IRQ));
    pxa2xx_pcmcia_set_irq_cb(mpu->pcmcia[1], zdev_get_gpio_in(fpga, S1_IRQ), zdev_get_gpio_in(fpga, S1_CD_IRQ));

    smc91c111_init(&nic_descriptions()[0], MST_ETH_PHYS, zdev_get_gpio_in(fpga, ETHERNET_IRQ));

    ms->binfo.ram_size = MAINSTONE_RAM;
    ms->binfo.loader_start = 0xa0000000;
    ms->binfo.board_id = MAINSTONE_BOARD_ID;
    arm_load_kernel(mpu->cpu, machine, &ms->binfo);
}

void mainstone_machine_class_init(MachineClass* mc) {
    mc->desc = "Mainstone II (PXA27x)";
    mc->init = mainstone_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("pxa270-c5");
}

const TypeRegistration<MainstoneMachine, MachineClass> mainstone_machine_type{{
    .name = "mainstone-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<mainstone_machine_class_init>,
}};

}  // namespace
}  // namespace zova
