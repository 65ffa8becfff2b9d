// The Canon PowerShot A1100 IS camera: the DIGIC SoC with 64 MiB of RAM and a 4-MiB NOR flash holding the
// firmware, repeated over the top 128 MiB, where the CPU's high reset vector finds it. No kernel is loaded: the
// firmware starts the camera.

#include <cstdlib>
#include <optional>
#include <string>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "boards/arm/board_ram.h"
#include "boards/digic/digic.h"
#include "hw/block/pflash_cfi02.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/loader/loader.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/data_dirs.h"

namespace zova {
namespace {

// Builds the camera from a DigicBoard description: it realizes the SoC, puts the RAM at address 0,
// then runs the description's ROM hooks, which register a flash and load its image. Another board
// would need its own description and could reuse the rest. Errors end the program with a message,
// as there is no caller to hand them to.
constexpr hwaddr DIGIC4_ROM1_BASE = 0xf8000000;
// The window runs from 0xf8000000 to the top of the 32-bit address space, so it includes the high
// vectors at 0xffff0000.
constexpr uint64_t DIGIC4_ROM_MAX_SIZE = 0x08000000;

constexpr uint64_t A1100_FLASH_SIZE = 4 * MiB;
constexpr uint32_t A1100_FLASH_SECTOR_SIZE = 64 * KiB;

// A null hook means that the board lacks that ROM; the default file name beside it is then not
// used.
struct DigicBoard {
    uint64_t ram_size;
    void (*add_rom0)(const char* filename);
    const char* rom0_def_filename;
    void (*add_rom1)(const char* filename);
    const char* rom1_def_filename;
};

void digic_load_rom(hwaddr addr, uint64_t max_size, const char* filename) {
    if (ztest_enabled()) {
        // The test protocol drives the machine without firmware.
        return;
    }
    const std::optional<std::string> path = find_data_file(DataFileKind::Firmware, filename);
    if (!path) {
        error_report_msg("Couldn't find rom image '%s'.", filename);
        exit(1);
    }
    const int64_t size = load_image_targphys(path->c_str(), addr, max_size);
    // The sign is tested first, since a negative result is a failure and would turn into a huge
    // number in the cast.
    if (size < 0 || uint64_t(size) > max_size) {
        error_report_msg("Couldn't load rom image '%s'.", filename);
        exit(1);
    }
}

// The A1100's flash: AMD commands, 32 copies over the 128 MiB window.
void digic4_add_k8p3215uqb_rom(const char* filename) {
    // The window divided by the flash size gives 128 MiB / 4 MiB = 32 copies. The high vector at
    // 0xffff0000 is 0x07ff0000 into the window, which falls in the last copy at offset 0x3f0000 of
    // the image. No drive backs the flash, so its contents come from the load below.
    pflash_cfi02_register(DIGIC4_ROM1_BASE, "pflash", A1100_FLASH_SIZE, nullptr, A1100_FLASH_SECTOR_SIZE,
                          int(DIGIC4_ROM_MAX_SIZE / A1100_FLASH_SIZE), 4, 0x00ec, 0x007e, 0x0003, 0x0001, 0x0555,
                          0x02aa, 0);
    // The limit is the size of the flash and not of the window, so an image over 4 MiB is refused.
    digic_load_rom(DIGIC4_ROM1_BASE, A1100_FLASH_SIZE, filename);
}

void digic4_board_setup_roms(Machine* machine, const DigicBoard& board) {
    // A firmware name from the user replaces the default of each ROM that the board has; an empty
    // one selects the defaults.
    const char* firmware = machine->firmware.empty() ? nullptr : machine->firmware.c_str();
    if (board.add_rom0) {
        board.add_rom0(firmware ? firmware : board.rom0_def_filename);
    }
    if (board.add_rom1) {
        board.add_rom1(firmware ? firmware : board.rom1_def_filename);
    }
}

void digic4_board_init(Machine* machine, const DigicBoard& board) {
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    Device* soc = zdev_new(TYPE_DIGIC);
    object_property_add_child(machine, "soc", soc);
    object_unref(soc);

    // The RAM must have the default size, here 64 MiB; the check comes before the SoC is realized.
    board_require_ram_size(machine, mc->default_ram_size);

    Error* err = nullptr;
    if (!zdev_realize(soc, nullptr, &err)) {
        error_report_prefixed(err, "Couldn't realize DIGIC SoC: ");
        exit(1);
    }

    memory_region_attach_subregion(get_system_memory_root(), 0, machine->ram);
    digic4_board_setup_roms(machine, board);
}

constexpr DigicBoard digic4_board_canon_a1100 = {
    .ram_size = 64 * MiB,
    .add_rom0 = nullptr,
    .rom0_def_filename = nullptr,
    .add_rom1 = digic4_add_k8p3215uqb_rom,
    .rom1_def_filename = "canon-a1100-rom1.bin",
};

void canon_a1100_init(Machine* machine) { digic4_board_init(machine, digic4_board_canon_a1100); }

void canon_a1100_class_init(MachineClass* mc) {
    mc->desc = "Canon PowerShot A1100 IS (ARM946)";
    mc->init = canon_a1100_init;
    // Accesses to addresses where no device is modelled do not fault, so the firmware can run past
    // them.
    mc->ignore_memory_transaction_failures = true;
    // Taken from the description, so the size that the board demands is written down once.
    mc->default_ram_size = digic4_board_canon_a1100.ram_size;
    mc->default_ram_id = "ram";
}

const TypeRegistration<Machine, MachineClass> canon_a1100_type{
    {.name = "canon-a1100-machine", .parent = TYPE_MACHINE, .class_init = hook<canon_a1100_class_init>}};

}  // namespace
}  // namespace zova
