// The BMC boards built on the NPCM7xx SoC: the NPCM750 evaluation board and the Quanta GSJ and GBS, Kudo and Mori
// boards on the NPCM730. Each creates the SoC with its power-on straps, maps its DRAM at 0, loads the boot ROM,
// attaches its SPI flash, populates its I2C buses, wires its fans and its SD card, and boots the first CPU.

#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/npcm7xx/npcm7xx.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/i2c/i2c.h"
#include "hw/i2c/i2c_mux_pca954x.h"
#include "hw/sd/npcm7xx_sdhci.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/loader/loader.h"
#include "machine/runstate/data_dirs.h"

namespace zova {
namespace {

// Builds five BMC machines from one SoC family plus per-board wiring. A board's class init records
// its SoC type, description, RAM size and init function. That init function calls
// npcm7xx_board_start, which returns a realized SoC, then hangs flash, I2C devices, fans or an SD
// card on it and loads the kernel last. Properties and links have to be set before a device is
// realized, so the order of steps in the helpers matters.
inline constexpr char TYPE_NPCM7XX_MACHINE[] = "npcm7xx-machine";
inline constexpr char NPCM7XX_DEFAULT_BOOTROM[] = "npcm7xx_bootrom.bin";

// These words go unchanged into the SoC's "power-on-straps" property. Compared with 0x1ff9, the
// evaluation board clears bit 3 (0x1ff1) and the GBS clears bit 11 (0x17f9).
constexpr uint32_t NPCM750_EVB_POWER_ON_STRAPS = 0x00001ff1;
constexpr uint32_t QUANTA_GSJ_POWER_ON_STRAPS = 0x00001ff9;
constexpr uint32_t QUANTA_GBS_POWER_ON_STRAPS = 0x000017f9;
constexpr uint32_t KUDO_BMC_POWER_ON_STRAPS = 0x00001ff9;
constexpr uint32_t MORI_BMC_POWER_ON_STRAPS = 0x00001ff9;

constexpr int NPCM7XX_NR_PWM_OUTPUTS = NPCM7XX_NR_PWM_MODULES * NPCM7XX_PWM_PER_MODULE;

// The splitters are children of the machine, so these are plain pointers without a reference of
// their own. An entry stays null when its PWM output drives no fan.
struct Npcm7xxMachine : Machine {
    // One splitter for each PWM output that drives fans, so that one duty reaches several tachometers.
    std::array<Device*, NPCM7XX_NR_PWM_OUTPUTS> fan_splitter{};
};

struct Npcm7xxMachineClass : MachineClass {
    const char* soc_type = nullptr;
};

inline constexpr ClassOf<Npcm7xxMachineClass> NPCM7XX_MACHINE_GET_CLASS{TYPE_NPCM7XX_MACHINE};

// Copies the firmware image into soc->irom, which is why it runs after the SoC is realized. A
// missing file ends the program only if there is neither a kernel nor a test run to go on with; a
// file that is found but cannot be loaded ends it regardless.
void npcm7xx_load_bootrom(Machine* machine, Npcm7xx* soc) {
    const std::string name = machine->firmware.empty() ? NPCM7XX_DEFAULT_BOOTROM : machine->firmware;
    const std::optional<std::string> path = find_data_file(DataFileKind::Firmware, name);
    if (!path) {
        error_report_msg("Could not find ROM image '%s'", name.c_str());
        // A kernel boots without the ROM, and the test protocol runs no guest code.
        if (machine->kernel_filename.empty() && !ztest_enabled()) {
            exit(1);
        }
        return;
    }
    if (load_image_mr(path->c_str(), &soc->irom) < 0) {
        error_report_msg("Failed to load ROM image '%s'", path->c_str());
        exit(1);
    }
}

// Puts one flash chip on the unit's SPI bus and wires chip select 0 to it. The drive is a property
// and so is set before realize; without a drive the chip is still created.
void npcm7xx_connect_flash(SysBusDevice* fiu, const char* flash_type, DriveInfo* dinfo) {
    Device* flash = zdev_new(flash_type);
    if (dinfo) {
        zdev_prop_set_drive_err(flash, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
    }
    zdev_realize_and_unref(flash, zdev_get_child_bus(fiu, "spi"), &error_fatal);
    zdev_connect_gpio_out_named(fiu, "cs", 0, zdev_get_gpio_in_named(flash, "ssi-gpio-cs", 0));
}

// Has to run before the SoC is realized, as npcm7xx_board_start does. The same region appears at
// system address 0 and reaches the SoC through its link.
void npcm7xx_connect_dram(Npcm7xx* soc, MemoryRegion* dram) {
    memory_region_attach_subregion(get_system_memory_root(), 0, dram);
    object_property_set_link(soc, "dram-mr", dram, &error_abort);
}

// Returns the SoC unrealized, so that the caller can still link the DRAM. The board's default CPU
// type is also the only one accepted; another choice ends the program before the SoC is created.
Npcm7xx* npcm7xx_create_soc(Machine* machine, uint32_t hw_straps) {
    const Npcm7xxMachineClass* nmc = NPCM7XX_MACHINE_GET_CLASS(machine);
    if (machine->cpu_type != nmc->default_cpu_type) {
        error_report_msg("This board can only be used with %s", nmc->default_cpu_type);
        exit(1);
    }
    Object* obj = object_new(nmc->soc_type);
    // The child property takes its own reference, so dropping the creator's leaves the machine as
    // owner and obj stays valid.
    object_property_add_child(machine, "soc", obj);
    object_unref(obj);
    object_property_set_uint(obj, "power-on-straps", hw_straps, &error_abort);
    return NPCM7XX(obj);
}

I2CBus* npcm7xx_i2c_get_bus(Npcm7xx* soc, uint32_t num) {
    assert(num < std::size(soc->smbus));
    return static_cast<I2CBus*>(zdev_get_child_bus(soc->smbus[num], "i2c-bus"));
}

// The 8192-byte size is set before realize. A negative bus would turn into a huge unsigned number
// and fail the assertion in npcm7xx_i2c_get_bus.
void at24c_eeprom_init(Npcm7xx* soc, int bus, uint8_t addr) {
    I2CSlave* dev = i2c_slave_new("at24c-eeprom", addr);
    zdev_prop_set_uint32(dev, "rom-size", 8192);
    i2c_slave_realize_and_unref(dev, npcm7xx_i2c_get_bus(soc, uint32_t(bus)), &error_abort);
}

// fan_counts needs one entry for each of the 8 PWM outputs; module 1, output 2 is index 1 * 4 + 2
// = 6. An entry below 1 leaves a null splitter, so callers may connect fans only to outputs with a
// count.
void npcm7xx_init_pwm_splitter(Npcm7xxMachine* machine, Npcm7xx* soc, const int fan_counts[]) {
    for (int i = 0; i < NPCM7XX_NR_PWM_MODULES; i++) {
        for (int j = 0; j < NPCM7XX_PWM_PER_MODULE; j++) {
            const int index = i * NPCM7XX_PWM_PER_MODULE + j;
            if (fan_counts[index] < 1) {
                continue;
            }
            Object* splitter = object_new(TYPE_SPLIT_IRQ);
            object_property_add_child(machine, "fan-splitter[*]", splitter);
            object_unref(splitter);
            Device* dev = static_cast<Device*>(splitter);
            machine->fan_splitter[size_t(index)] = dev;
            // The number of outputs has to be fixed before realize. Input 0 then takes the PWM
            // duty, and outputs 0 to num-lines - 1 are left for npcm7xx_connect_pwm_fan.
            zdev_prop_set_uint16(dev, "num-lines", uint16_t(fan_counts[index]));
            zdev_realize(dev, nullptr, &error_abort);
            zdev_connect_gpio_out_named(soc->pwm[size_t(i)], "duty-gpio-out", j, zdev_get_gpio_in(dev, 0));
        }
    }
}

// Two fans share a tachometer module: fan 5 lands on mft[2], duty input 1. With 8 modules fan_no
// runs from 0 to 15, and output_no must be below the splitter's num-lines.
void npcm7xx_connect_pwm_fan(Npcm7xx* soc, Device* splitter, int fan_no, int output_no) {
    Device* mft = soc->mft[size_t(fan_no / 2)];
    zdev_connect_gpio_out(splitter, output_no, zdev_get_gpio_in_named(mft, "duty", fan_no % 2));
}

void npcm7xx_sdhci_attach_drive(SysBusDevice* mmc) {
    // The bus belongs to the standard controller inside the SD host.
    Bus* bus = zdev_get_child_bus(&NPCM7XX_SDHCI(mmc)->controller, "sd-bus");
    if (!bus) {
        error_report_msg("No SD bus found in SOC object");
        exit(1);
    }
    sd_card_plug(bus, drive_get(IF_SD, 0, 0));
}

// The boot description is one shared object, so the RAM size is filled in just before use. CPU 0
// is the one that boots.
void npcm7xx_load_kernel(Machine* machine, Npcm7xx* soc) {
    ArmBootInfo& binfo = npcm7xx_binfo();
    binfo.ram_size = machine->ram_size;
    arm_load_kernel(soc->cpu[0], machine, &binfo);
}

// The steps every board starts with.
Npcm7xx* npcm7xx_board_start(Machine* machine, uint32_t straps) {
    // The order is fixed: straps and DRAM link must be set before realize, and the ROM and the
    // SoC's child devices are used only after it.
    board_require_ram(machine);
    Npcm7xx* soc = npcm7xx_create_soc(machine, straps);
    npcm7xx_connect_dram(soc, machine->ram);
    zdev_realize(soc, nullptr, &error_fatal);
    npcm7xx_load_bootrom(machine, soc);
    return soc;
}

void npcm750_evb_init(Machine* machine) {
    Npcm7xx* soc = npcm7xx_board_start(machine, NPCM750_EVB_POWER_ON_STRAPS);
    npcm7xx_connect_flash(soc->fiu[0], "w25q256", drive_get(IF_MTD, 0, 0));
    for (int bus : {0, 1, 2, 6}) {
        i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, uint32_t(bus)), "tmp105", 0x48);
    }
    // Two fans on each of the eight PWM outputs.
    const int fan_counts[NPCM7XX_NR_PWM_OUTPUTS] = {2, 2, 2, 2, 2, 2, 2, 2};
    Npcm7xxMachine* nm = static_cast<Npcm7xxMachine*>(machine);
    npcm7xx_init_pwm_splitter(nm, soc, fan_counts);
    for (int i = 0; i < NPCM7XX_NR_PWM_OUTPUTS; i++) {
        npcm7xx_connect_pwm_fan(soc, nm->fan_splitter[size_t(i)], 2 * i, 0);
        npcm7xx_connect_pwm_fan(soc, nm->fan_splitter[size_t(i)], 2 * i + 1, 1);
    }
    npcm7xx_load_kernel(machine, soc);
}

void quanta_gsj_init(Machine* machine) {
    Npcm7xx* soc = npcm7xx_board_start(machine, QUANTA_GSJ_POWER_ON_STRAPS);
    npcm7xx_connect_flash(soc->fiu[0], "mx25l25635e", drive_get(IF_MTD, 0, 0));
    for (int bus : {1, 2, 3, 4}) {
        i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, uint32_t(bus)), "tmp105", 0x5c);
    }
    at24c_eeprom_init(soc, 9, 0x55);
    at24c_eeprom_init(soc, 10, 0x55);
    i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, 15), TYPE_PCA9548, 0x75);
    // Two fans on each of the first three outputs of the first PWM module.
    const int fan_counts[NPCM7XX_NR_PWM_OUTPUTS] = {2, 2, 2, 0, 0, 0, 0, 0};
    Npcm7xxMachine* nm = static_cast<Npcm7xxMachine*>(machine);
    npcm7xx_init_pwm_splitter(nm, soc, fan_counts);
    // The bound has to match the non-zero entries of fan_counts, since fan_splitter[3] and later
    // are null on this board.
    for (int i = 0; i < 3; i++) {
        npcm7xx_connect_pwm_fan(soc, nm->fan_splitter[size_t(i)], 2 * i, 0);
        npcm7xx_connect_pwm_fan(soc, nm->fan_splitter[size_t(i)], 2 * i + 1, 1);
    }
    npcm7xx_load_kernel(machine, soc);
}

void quanta_gbs_init(Machine* machine) {
    Npcm7xx* soc = npcm7xx_board_start(machine, QUANTA_GBS_POWER_ON_STRAPS);
    npcm7xx_connect_flash(soc->fiu[0], "mx66u51235f", drive_get(IF_MTD, 0, 0));
    npcm7xx_sdhci_attach_drive(soc->mmc);
    npcm7xx_load_kernel(machine, soc);
}

void kudo_bmc_init(Machine* machine) {
    Npcm7xx* soc = npcm7xx_board_start(machine, KUDO_BMC_POWER_ON_STRAPS);
    npcm7xx_connect_flash(soc->fiu[0], "mx66u51235f", drive_get(IF_MTD, 0, 0));
    // fiu[1] is flash interface unit 3, which is why its drive is looked up under number 3 and not
    // 1.
    npcm7xx_connect_flash(soc->fiu[1], "mx66u51235f", drive_get(IF_MTD, 3, 0));

    I2CSlave* mux = i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, 1), TYPE_PCA9548, 0x75);
    // The four sensors can share address 0x5c because the mux keeps them apart by channel.
    for (uint8_t channel : {4, 5, 6, 7}) {
        i2c_slave_create_simple(pca954x_i2c_get_bus(mux, channel), "tmp105", 0x5c);
    }
    i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, 1), TYPE_PCA9548, 0x77);
    i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, 4), TYPE_PCA9548, 0x77);
    at24c_eeprom_init(soc, 4, 0x50);
    mux = i2c_slave_create_simple(npcm7xx_i2c_get_bus(soc, 13), TYPE_PCA9548, 0x77);
    struct Sensor {
        uint8_t channel;
        uint8_t address;
    };
    for (const Sensor& sensor : {Sensor{2, 0x48}, Sensor{3, 0x49}, Sensor{4, 0x48}, Sensor{5, 0x49}}) {
        i2c_slave_create_simple(pca954x_i2c_get_bus(mux, sensor.channel), "tmp105", sensor.address);
    }
    at24c_eeprom_init(soc, 14, 0x55);
    npcm7xx_sdhci_attach_drive(soc->mmc);
    npcm7xx_load_kernel(machine, soc);
}

void mori_bmc_init(Machine* machine) {
    Npcm7xx* soc = npcm7xx_board_start(machine, MORI_BMC_POWER_ON_STRAPS);
    npcm7xx_connect_flash(soc->fiu[1], "mx66u51235f", drive_get(IF_MTD, 3, 0));
    npcm7xx_load_kernel(machine, soc);
}

// The type must name a registered NPCM7xx SoC class, as the cast is unchecked. The class's CPU
// count becomes default, minimum and maximum at once, so no other number can be chosen. The string
// is kept by pointer and must have static lifetime.
void npcm7xx_set_soc_type(Npcm7xxMachineClass* nmc, const char* type) {
    const ObjectClass* oc = object_class_by_name(type);
    const Npcm7xxClass* sc = static_cast<const Npcm7xxClass*>(oc);
    nmc->soc_type = type;
    nmc->default_cpus = nmc->min_cpus = nmc->max_cpus = int(sc->num_cpus);
}

void npcm7xx_machine_class_init(Npcm7xxMachineClass* mc) {
    mc->no_floppy = true;
    mc->no_cdrom = true;
    mc->no_parallel = true;
    mc->default_ram_id = "ram";
    // npcm7xx_create_soc compares the chosen CPU with this string, so it is a requirement as well
    // as a default.
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a9");
}

constexpr uint64_t MiB_ = 1024 * 1024;

// Yields a separate class initializer for each board at compile time. Desc and Soc point to named
// arrays because a string literal cannot be a template argument.
template <const char* Desc, const char* Soc, uint64_t Ram, void (*Init)(Machine*)>
void npcm7xx_board_class_init(Npcm7xxMachineClass* mc) {
    npcm7xx_set_soc_type(mc, Soc);
    mc->desc = Desc;
    mc->init = Init;
    mc->default_ram_size = Ram;
}

constexpr char npcm750_evb_desc[] = "Nuvoton NPCM750 Evaluation Board (Cortex-A9)";
constexpr char quanta_gsj_desc[] = "Quanta GSJ (Cortex-A9)";
constexpr char quanta_gbs_desc[] = "Quanta GBS (Cortex-A9)";
constexpr char kudo_bmc_desc[] = "Kudo BMC (Cortex-A9)";
constexpr char mori_bmc_desc[] = "Mori BMC (Cortex-A9)";

// Abstract, so it cannot be picked as a machine; it holds the settings shared by the five boards
// below.
const TypeRegistration<Npcm7xxMachine, Npcm7xxMachineClass> npcm7xx_machine_type{{
    .name = TYPE_NPCM7XX_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<npcm7xx_machine_class_init>,
}};

const TypeRegistration<Npcm7xxMachine, Npcm7xxMachineClass> npcm750_evb_type{{
    .name = "npcm750-evb-machine",
    .parent = TYPE_NPCM7XX_MACHINE,
    .class_init = hook<npcm7xx_board_class_init<npcm750_evb_desc, TYPE_NPCM750, 512 * MiB_, npcm750_evb_init>>,
}};

const TypeRegistration<Npcm7xxMachine, Npcm7xxMachineClass> quanta_gsj_type{{
    .name = "quanta-gsj-machine",
    .parent = TYPE_NPCM7XX_MACHINE,
    .class_init = hook<npcm7xx_board_class_init<quanta_gsj_desc, TYPE_NPCM730, 512 * MiB_, quanta_gsj_init>>,
}};

const TypeRegistration<Npcm7xxMachine, Npcm7xxMachineClass> quanta_gbs_type{{
    .name = "quanta-gbs-bmc-machine",
    .parent = TYPE_NPCM7XX_MACHINE,
    .class_init = hook<npcm7xx_board_class_init<quanta_gbs_desc, TYPE_NPCM730, 1024 * MiB_, quanta_gbs_init>>,
}};

const TypeRegistration<Npcm7xxMachine, Npcm7xxMachineClass> kudo_bmc_type{{
    .name = "kudo-bmc-machine",
    .parent = TYPE_NPCM7XX_MACHINE,
    .class_init = hook<npcm7xx_board_class_init<kudo_bmc_desc, TYPE_NPCM730, 1024 * MiB_, kudo_bmc_init>>,
}};

const TypeRegistration<Npcm7xxMachine, Npcm7xxMachineClass> mori_bmc_type{{
    .name = "mori-bmc-machine",
    .parent = TYPE_NPCM7XX_MACHINE,
    .class_init = hook<npcm7xx_board_class_init<mori_bmc_desc, TYPE_NPCM730, 1024 * MiB_, mori_bmc_init>>,
}};

}  // namespace
}  // namespace zova
