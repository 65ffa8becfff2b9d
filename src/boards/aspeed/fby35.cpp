// The fby35 server board: a BMC on an AST2600 and a bridge controller on an AST1030, side by side. Each SoC
// has an address space of its own, so neither sees the other's devices. No kernel is loaded: the BMC runs the
// firmware of its first flash chip, installed as a boot ROM at its address 0.

#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/aspeed/aspeed_board.h"
#include "boards/aspeed/aspeed_soc.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "hw/ssi/aspeed_smc.h"
#include "machine/board/machine.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds two SoCs on one machine, each in a private memory container instead of the system address
// space. Each is created as a child of the machine, given its memory, clock or straps and console,
// then realized, and after that its flash chips are attached. Drives and serial ports are shared
// out by number: the BMC has serial 0 and flash units from 0, the bridge controller serial 1 and
// units from 2. The "execute-in-place" property decides whether the BMC's address 0 shows the
// flash itself or a copy.
constexpr char TYPE_FBY35[] = "fby35-machine";
constexpr uint64_t FBY35_BMC_RAM_SIZE = 2 * GiB;

// The regions are members of the machine because the SoCs hold links to them and need them for as
// long as they exist.
struct Fby35 : Machine {
    MemoryRegion bmc_memory;
    MemoryRegion bmc_dram;
    MemoryRegion bmc_boot_rom;
    MemoryRegion bic_memory;
    Clock* bic_sysclk = nullptr;
    AspeedSoc* bmc = nullptr;
    AspeedSoc* bic = nullptr;
    bool mmio_exec = false;
};

constexpr ObjectCast<Fby35> FBY35{TYPE_FBY35};

/// Copies the start of the flash image straight into the ROM's memory.
void fby35_bmc_write_boot_rom(DriveInfo* dinfo, MemoryRegion* mr, hwaddr offset, uint64_t rom_size, Error** errp) {
    const std::vector<uint8_t> storage = aspeed_board_read_boot_image(dinfo, rom_size, errp);
    if (!storage.empty()) {
        // Guest writes cannot change a ROM, so the bytes go in through the host pointer. The
        // offset plus the image size must stay within the region; the caller passes offset 0 and
        // the full ROM size as the limit.
        memcpy(memory_region_get_ram_ptr(mr) + offset, storage.data(), storage.size());
    }
}

void fby35_bmc_init(Fby35* s) {
    // Null when the user gave no such drive; the BMC then gets no boot ROM at address 0.
    DriveInfo* boot_drive = drive_get(IF_MTD, 0, 0);

    Object* bmc = object_new("ast2600-a3");
    object_property_add_child(s, "bmc", bmc);
    object_unref(bmc);
    s->bmc = ASPEED_SOC(bmc);
    memory_region_init_container(&s->bmc_memory, bmc, "bmc-memory", UINT64_MAX);
    memory_region_init_ram_migratable(&s->bmc_dram, bmc, "bmc-dram", FBY35_BMC_RAM_SIZE, &error_abort);

    // Must equal the size of bmc_dram, since the SoC places its empty block right after this many
    // bytes. It and the straps are aliases to child devices and are set before realize.
    object_property_set_int(bmc, "ram-size", int64_t(FBY35_BMC_RAM_SIZE), &error_abort);
    object_property_set_link(bmc, "memory", &s->bmc_memory, &error_abort);
    object_property_set_link(bmc, "dram", &s->bmc_dram, &error_abort);
    object_property_set_int(bmc, "hw-strap1", 0x000000c0, &error_abort);
    object_property_set_int(bmc, "hw-strap2", 0x00000003, &error_abort);
    aspeed_soc_uart_set_chr(s->bmc, ASPEED_DEV_UART5, serial_hd(0));
    zdev_realize(s->bmc, nullptr, &error_abort);

    // Two chips, from drive unit 0, so the first chip and the boot ROM below use the same drive.
    aspeed_board_init_flashes(s->bmc->fmc, "n25q00", 2, 0);

    if (boot_drive) {
        MemoryRegion* boot_window = aspeed_smc_flash_region(s->bmc->fmc, 0);
        const uint64_t size = memory_region_size(boot_window);
        if (s->mmio_exec) {
            // The alias shows the live flash window, so instruction fetches go through the flash
            // controller. The other branch takes a copy at startup, which does not follow later
            // writes to the flash.
            memory_region_init_as_alias(&s->bmc_boot_rom, nullptr, "aspeed.boot_rom", boot_window, 0, size);
            memory_region_attach_subregion(&s->bmc_memory, 0, &s->bmc_boot_rom);
        } else {
            // The ROM must be initialized before it is filled, because the copy needs its host
            // memory.
            memory_region_init_rom_migratable(&s->bmc_boot_rom, nullptr, "aspeed.boot_rom", size, &error_abort);
            memory_region_attach_subregion(&s->bmc_memory, 0, &s->bmc_boot_rom);
            fby35_bmc_write_boot_rom(boot_drive, &s->bmc_boot_rom, 0, size, &error_fatal);
        }
    }
}

void fby35_bic_init(Fby35* s) {
    s->bic_sysclk = clock_new(s, "SYSCLK");
    clock_set_hz(s->bic_sysclk, 200000000);

    Object* bic = object_new("ast1030-a1");
    object_property_add_child(s, "bic", bic);
    object_unref(bic);
    s->bic = ASPEED_SOC(bic);
    memory_region_init_container(&s->bic_memory, bic, "bic-memory", UINT64_MAX);

    // The clock is connected before realize. Unlike the BMC, this SoC is given no "dram" link.
    zdev_connect_clock_in(s->bic, "sysclk", s->bic_sysclk);
    object_property_set_link(bic, "memory", &s->bic_memory, &error_abort);
    aspeed_soc_uart_set_chr(s->bic, ASPEED_DEV_UART5, serial_hd(1));
    zdev_realize(s->bic, nullptr, &error_abort);

    // Each controller takes two drive units: 2 and 3 here, 4 and 5, then 6 and 7, following the
    // BMC's 0 and 1.
    aspeed_board_init_flashes(s->bic->fmc, "sst25vf032b", 2, 2);
    aspeed_board_init_flashes(s->bic->spi[0], "sst25vf032b", 2, 4);
    aspeed_board_init_flashes(s->bic->spi[1], "sst25vf032b", 2, 6);
}

void fby35_init(Machine* machine) {
    Fby35* s = FBY35(machine);
    fby35_bmc_init(s);
    fby35_bic_init(s);
}

void fby35_class_init(ObjectClass* oc) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Meta Platforms fby35";
    mc->init = fby35_init;
    mc->no_floppy = true;
    mc->no_cdrom = true;
    // Two CPUs of the AST2600 and one of the AST1030. With all three values equal, the user cannot
    // choose another count.
    mc->min_cpus = mc->max_cpus = mc->default_cpus = 3;
    object_class_property_add_field<&Fby35::mmio_exec>(oc, "execute-in-place", "boot directly from CE0 flash device");
}

const TypeRegistration<Fby35> fby35_type{{
    .name = TYPE_FBY35,
    .parent = TYPE_MACHINE,
    .class_init = hook<fby35_class_init>,
}};

}  // namespace
}  // namespace zova
