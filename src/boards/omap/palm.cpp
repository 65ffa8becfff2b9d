// The Palm Tungsten|E handheld ("Cheetah"): the OMAP310 SoC with 32 MiB of RAM, 8 MiB of ROM, a TSC2102
// touchscreen and audio codec on uWire and McBSP1, keys on the MPUIO keyboard scanner, and the board's power
// and audio lines, which it reports as they change.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/units.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/omap/static_window.h"
#include "hw/arm/omap.h"
#include "hw/arm/omap1_mcbsp.h"
#include "hw/arm/omap1_periph.h"
#include "hw/input/mouse_transform.h"
#include "hw/input/tsc210x.h"
#include "hw/sd/omap_mmc.h"
#include "hw/ssi/uwire.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/loader/loader.h"
#include "machine/runstate/settings.h"
#include "ui/input.h"

namespace zova {
namespace {

// Builds the handheld as a machine type whose init routine maps RAM, flash and constant-value
// windows, creates the SoC, and then wires the codec, keys and GPIO lines to it. Key events go
// from the legacy keyboard handler through a scan-code table to the MPUIO matrix. Output lines end
// in a small logging device that keeps no state. The SoC must exist before any of the wiring, and
// a ROM or kernel is loaded last, once the flash is mapped.
constexpr hwaddr OMAP_CS0_BASE = 0x00000000;
constexpr hwaddr OMAP_CS1_BASE = 0x04000000;
constexpr hwaddr OMAP_CS2_BASE = 0x08000000;
constexpr hwaddr OMAP_CS3_BASE = 0x0c000000;
constexpr uint64_t OMAP_CS_SIZE = 0x04000000;
constexpr uint64_t PALMTE_FLASH_SIZE = 8 * MiB;

// GPIO and MPUIO lines of the board.
constexpr int PALMTE_USBDETECT_GPIO = 0;
constexpr int PALMTE_USB_OR_DC_GPIO = 1;
constexpr int PALMTE_TSC_GPIO = 4;
constexpr int PALMTE_PINTDAV_GPIO = 6;
constexpr int PALMTE_MMC_WP_GPIO = 8;
constexpr int PALMTE_MMC_POWER_GPIO = 9;
constexpr int PALMTE_HEADPHONES_GPIO = 14;
constexpr int PALMTE_SPEAKER_GPIO = 15;
// From here down the numbers index the MPUIO inputs, not the GPIO block, which is why 4 and 6 can
// appear again after the touchscreen lines above.
constexpr int PALMTE_DC_GPIO = 2;  // MPUIO
constexpr int PALMTE_MMC_SWITCH_GPIO = 4;
constexpr int PALMTE_MMC1_GPIO = 6;
constexpr int PALMTE_MMC2_GPIO = 7;
constexpr int PALMTE_MMC3_GPIO = 11;

constexpr char TYPE_PALM_MISC_GPIO[] = "palm-misc-gpio";

struct PalmMiscGPIOState : SysBusDevice {};

void palmte_onoff_gpios(PalmMiscGPIOState*, int line, int level) {
    switch (line) {
    case 0: log_unimp("palmte_onoff_gpios: current to MMC/SD card %sabled.\n", level ? "dis" : "en"); break;
    case 1: log_unimp("palmte_onoff_gpios: internal speaker amplifier %s.\n", level ? "down" : "on"); break;
    // LCD_VCC_ENABLE, LCD power on and LCD backlight
    case 2:
    case 3:
    case 4: log_unimp("palmte_onoff_gpios: LCD GPIO%i %s.\n", line - 1, level ? "high" : "low"); break;
    // Audio PA and audio mute
    case 5:
    case 6: log_unimp("palmte_onoff_gpios: Audio GPIO%i %s.\n", line - 4, level ? "high" : "low"); break;
    default: break;
    }
}

// The seven inputs match cases 0 to 6 of the handler; a new case there needs a larger count here.
void palm_misc_gpio_init(PalmMiscGPIOState* s) { zdev_init_gpio_in(s, hook<palmte_onoff_gpios>, 7); }

const TypeRegistration<PalmMiscGPIOState> palm_misc_gpio_type{{
    .name = TYPE_PALM_MISC_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<palm_misc_gpio_init>,
}};

struct PalmteKey {
    int row;
    int column;
};

// The keys by their scan code: the on/off, hotsync and the four-way pad.
constexpr PalmteKey palmte_keymap(int code) {
    switch (code) {
    case 0x01: return {4, 0};  // escape: power
    case 0x39: return {4, 1};  // space: hotsync
    case 0x3b: return {0, 0};  // F1: calendar
    case 0x3c: return {1, 0};  // F2: contacts
    case 0x3d: return {2, 0};  // F3: tasks
    case 0x3e: return {3, 0};  // F4: notes
    case 0x48: return {2, 1};  // up
    case 0x4b: return {0, 1};  // left
    case 0x4c: return {4, 1};  // centre
    case 0x4d: return {3, 1};  // right
    case 0x50: return {1, 1};  // down
    default: return {-1, -1};
    }
}

// Bit 7 of the keycode marks a release and the low seven bits select the key. For example, 0x48
// presses row 2, column 1, and 0xc8 releases it. A 0xe0 prefix byte masks to 0x60, which has no
// entry, so it is dropped.
void palmte_button_event(OmapMpuState* cpu, int keycode) {
    const PalmteKey key = palmte_keymap(keycode & 0x7f);
    if (key.row >= 0) {
        omap_mpuio_key(cpu->mpuio.get(), key.row, key.column, !(keycode & 0x80));
    }
}

/// The board owns its SoC and the codec on it, which outlives the SoC's serial ports.
struct PalmteState : Machine {
    // Members are destroyed in reverse order, so declaring the codec before the SoC is what keeps
    // it alive until the SoC is gone. Do not swap the two.
    TSC210xPtr tsc;
    OmapMpuPtr mpu;
    std::vector<OmapStaticWindowPtr> windows;
    MemoryRegion flash;
    LegacyKbdEntry* buttons = nullptr;

    // The body runs before any member is destroyed. The key handler holds a raw pointer to the
    // SoC, so it is removed here while that pointer is still valid.
    ~PalmteState() {
        zova_legacy_kbd_handler_remove(buttons);
        memory_region_release(&flash);
    }
};

// Connects one codec object to two SoC blocks: uWire for the control side and, through its I2S
// interface, the serial port for audio. The board keeps ownership; the SoC side gets raw pointers.
void palmte_microwire_setup(PalmteState* board, OmapMpuState* cpu) {
    board->tsc = tsc2102_create(zdev_get_gpio_in(cpu->gpio, PALMTE_PINTDAV_GPIO));
    UWireSlave* tsc = board->tsc.get();
    omap_uwire_attach(cpu->microwire.get(), tsc, 0);
    // The array counts from zero, so index 0 is McBSP1.
    omap_mcbsp_attach_codec(cpu->mcbsp[0].get(), tsc210x_i2s(tsc));
    // Static storage keeps the calibration data valid after this function returns.
    static const MouseTransformInfo palmte_pointercal = {
        .x = 320,
        .y = 320,
        .a = {-5909, 8, 22465308, 104, 7644, -1219972, 65536},
    };
    tsc210x_calibrate(tsc, &palmte_pointercal);
}

void palmte_gpio_setup(OmapMpuState* cpu) {
    PalmMiscGPIOState* misc = static_cast<PalmMiscGPIOState*>(sysbus_new(TYPE_PALM_MISC_GPIO));
    sysbus_realize_and_unref(misc, &error_fatal);
    IRQ** mpuio = omap_mpuio_input_lines(cpu->mpuio.get());
    // The card switch reaches its MPUIO input through an inverter, so that input sees the opposite
    // of the level the MMC controller drives.
    omap_mmc_set_handlers(cpu->mmc.get(), zdev_get_gpio_in(cpu->gpio, PALMTE_MMC_WP_GPIO),
                          zova_irq_invert(mpuio[PALMTE_MMC_SWITCH_GPIO]));
    // The input numbers on the logging device must agree with the cases in its handler: 0 is card
    // power, 1 the speaker, 2 to 4 the LCD lines, 5 and 6 the audio lines.
    zdev_connect_gpio_out(cpu->gpio, PALMTE_MMC_POWER_GPIO, zdev_get_gpio_in(misc, 0));
    zdev_connect_gpio_out(cpu->gpio, PALMTE_SPEAKER_GPIO, zdev_get_gpio_in(misc, 1));
    zdev_connect_gpio_out(cpu->gpio, 11, zdev_get_gpio_in(misc, 2));
    zdev_connect_gpio_out(cpu->gpio, 12, zdev_get_gpio_in(misc, 3));
    zdev_connect_gpio_out(cpu->gpio, 13, zdev_get_gpio_in(misc, 4));
    omap_mpuio_out_set(cpu->mpuio.get(), 1, zdev_get_gpio_in(misc, 5));
    omap_mpuio_out_set(cpu->mpuio.get(), 3, zdev_get_gpio_in(misc, 6));

    // Reset some inputs to initial state.
    zova_irq_lower(zdev_get_gpio_in(cpu->gpio, PALMTE_USBDETECT_GPIO));
    zova_irq_lower(zdev_get_gpio_in(cpu->gpio, PALMTE_USB_OR_DC_GPIO));
    zova_irq_lower(zdev_get_gpio_in(cpu->gpio, PALMTE_TSC_GPIO));
    zova_irq_lower(zdev_get_gpio_in(cpu->gpio, PALMTE_HEADPHONES_GPIO));
    zova_irq_lower(mpuio[PALMTE_DC_GPIO]);
    // Unlike the inputs above, these three start high.
    zova_irq_raise(mpuio[PALMTE_MMC1_GPIO]);
    zova_irq_raise(mpuio[PALMTE_MMC2_GPIO]);
    zova_irq_raise(mpuio[PALMTE_MMC3_GPIO]);
}

// Has static storage because the loader is handed its address, which therefore stays valid after
// init returns.
ArmBootInfo palmte_binfo;

void palmte_init(PalmteState* machine) {
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    // The boot information below reports the class default as the RAM size, so the machine's RAM
    // has to agree with it.
    board_require_ram_size(machine, mc->default_ram_size);
    memory_region_attach_subregion(sysmem, 0x10000000, machine->ram);
    machine->mpu = omap310_mpu_init(machine->ram, machine->cpu_type.c_str());
    OmapMpuState* mpu = machine->mpu.get();

    // External Flash (EMIFS)
    memory_region_init_rom_migratable(&machine->flash, nullptr, "palmte.flash", PALMTE_FLASH_SIZE, &error_fatal);
    memory_region_attach_subregion(sysmem, OMAP_CS0_BASE, &machine->flash);
    // The window starts where the flash ends, at 0x00800000, and covers the remaining 56 MiB of
    // chip select 0, so the two never overlap. With the other three windows, the range is filled
    // up to RAM at 0x10000000.
    machine->windows.push_back(omap_static_window(sysmem, "palmte-cs0", OMAP_CS0_BASE + PALMTE_FLASH_SIZE,
                                                  OMAP_CS_SIZE - PALMTE_FLASH_SIZE, 0xffffffff));
    machine->windows.push_back(omap_static_window(sysmem, "palmte-cs1", OMAP_CS1_BASE, OMAP_CS_SIZE, 0x0000e1a0));
    machine->windows.push_back(omap_static_window(sysmem, "palmte-cs2", OMAP_CS2_BASE, OMAP_CS_SIZE, 0x0000e1a0));
    machine->windows.push_back(omap_static_window(sysmem, "palmte-cs3", OMAP_CS3_BASE, OMAP_CS_SIZE, 0xe1a0e1a0));

    palmte_microwire_setup(machine, mpu);
    machine->buttons = zova_legacy_kbd_handler_add({palmte_button_event, mpu});
    palmte_gpio_setup(mpu);

    // Set up the initial (reset) machine state.
    bool rom_loaded = false;
    const auto& roms = system_settings().option_roms;
    // Only the first option ROM is considered. A failure here prints an error but does not stop
    // the machine; the check further down decides whether it can start.
    if (!roms.empty()) {
        const char* name = roms[0].name.c_str();
        const int64_t rom_size = get_image_size(name);
        // The signed comparison lets a negative size fall through to the final error branch, where
        // an empty image ends up too.
        if (rom_size > int64_t(PALMTE_FLASH_SIZE)) {
            error_print_fmt("%s: ROM image too big (%x > %x)\n", "palmte_init", unsigned(rom_size),
                            unsigned(PALMTE_FLASH_SIZE));
        } else if (rom_size > 0) {
            if (load_image_targphys(name, OMAP_CS0_BASE, PALMTE_FLASH_SIZE) > 0) {
                rom_loaded = true;
            } else {
                error_print_fmt("%s: error loading '%s'\n", "palmte_init", name);
            }
        } else {
            error_print_fmt("%s: error loading '%s'\n", "palmte_init", name);
        }
    }

    // A kernel alone is enough, even after a failed ROM load. Under the test harness the machine
    // may start with neither.
    if (!rom_loaded && machine->kernel_filename.empty() && !ztest_enabled()) {
        error_print_fmt("Kernel or ROM image must be specified\n");
        exit(1);
    }

    // Load the kernel.
    palmte_binfo.ram_size = mc->default_ram_size;
    palmte_binfo.loader_start = 0x10000000;
    palmte_binfo.board_id = 0x331;
    arm_load_kernel(ARM_CPU(first_cpu()), machine, &palmte_binfo);
}

void palmte_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Palm Tungsten|E aka. Cheetah PDA (OMAP310)";
    mc->init = hook<palmte_init>;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = "ti925t-arm-cpu";
    // Init uses this value both for the RAM check and for the boot information.
    mc->default_ram_size = 32 * MiB;
    mc->default_ram_id = "omap1.dram";
}

const TypeRegistration<PalmteState> palmte_type{{
    .name = "cheetah-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<palmte_machine_class_init>,
}};

}  // namespace
}  // namespace zova
