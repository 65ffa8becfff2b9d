// The Aspeed BMC boards: one board function for the AST2400, AST2500 and AST2600 boards, whose classes name the
// SoC, the straps, the flash chips, the wired MACs, the console UART, the RAM and the devices on the I2C buses.
// Linux starts through the ARM boot loader, or firmware from the first flash chip.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/arm/boot.h"
#include "boards/aspeed/aspeed_board.h"
#include "boards/aspeed/aspeed_soc.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/arm/armv7m.h"
#include "hw/i2c/aspeed_i2c.h"
#include "hw/i2c/i2c_mux_pca954x.h"
#include "hw/i2c/smbus_eeprom.h"
#include "hw/misc/led.h"
#include "hw/sd/aspeed_sdhci.h"
#include "hw/sd/sd.h"
#include "hw/ssi/aspeed_smc.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Builds a BMC machine from a row of a board table. Class setup copies the row into the machine
// class, and the board function turns those values into one SoC object: it sets the SoC's
// properties, realizes it, then adds flash chips, a boot ROM at address 0, I2C devices and SD
// cards, and calls the boot loader last. The AST1030 takes a shorter path of its own, without
// DRAM, NICs or SD. Settings go in before the SoC is realized; whatever sits on its buses is added
// after. The boot information is one static object that the loader and the secondary CPUs' hooks
// share.
constexpr char TYPE_ASPEED_MACHINE[] = "aspeed-machine";

/// The value with which the SCU's protection key register unlocks it.
constexpr uint32_t ASPEED_SCU_PROT_KEY = 0x7410d2b6;

// Secondary CPUs of the AST2600 wait in a stub over the SCU's scratch registers.
constexpr hwaddr AST_SMP_MAILBOX_BASE = 0x1e6e2180;
// The word that a released CPU loads straight into its program counter, so it must be written
// before the go sign.
constexpr hwaddr AST_SMP_MBOX_FIELD_ENTRY = AST_SMP_MAILBOX_BASE + 0x0;
// The word that the waiting CPUs poll.
constexpr hwaddr AST_SMP_MBOX_FIELD_GOSIGN = AST_SMP_MAILBOX_BASE + 0x4;
constexpr hwaddr AST_SMP_MBOX_FIELD_READY = AST_SMP_MAILBOX_BASE + 0x8;
constexpr hwaddr AST_SMP_MBOX_FIELD_POLLINSN = AST_SMP_MAILBOX_BASE + 0xc;
// The stub starts after the four mailbox words, at 0x1e6e2190.
constexpr hwaddr AST_SMP_MBOX_CODE = AST_SMP_MAILBOX_BASE + 0x10;
// The low byte is zero so that the stub can OR the CPU number into it: CPU 1 waits for 0xabbaab01,
// so each sign releases one CPU.
constexpr uint32_t AST_SMP_MBOX_GOSIGN = 0xabbaab00;

// What one machine instance adds to the generic state. The regions are members because the system
// memory map refers to them for as long as the machine runs.
struct AspeedMachine : Machine {
    // Not an owning pointer: the machine's "soc" child holds the reference, because the board
    // function drops its own.
    AspeedSoc* soc = nullptr;
    /// The contents of the board's SMBus EEPROMs, which live as long as the machine.
    std::vector<std::unique_ptr<uint8_t[]>> eeprom_bufs;
    // Seen at address 0 when there is a boot drive: either an alias of the first flash chip's
    // window or a ROM with a copy of its start, as mmio_exec chooses.
    MemoryRegion boot_rom;
    MemoryRegion smpboot;
    bool mmio_exec = false;
    // Empty until the user sets the option; then it wins over the class's model. For the SPI model
    // this also adds a chip on a board whose class names none.
    std::optional<std::string> fmc_model;
    std::optional<std::string> spi_model;
};

// The per-board constants, filled by class setup and only read once a machine is being built. A
// derived board type starts from its parent's values.
struct AspeedMachineClass : MachineClass {
    const char* soc_name = nullptr;
    uint32_t hw_strap1 = 0;
    uint32_t hw_strap2 = 0;
    const char* fmc_model = nullptr;
    const char* spi_model = nullptr;
    // Chips on the FMC controller. It is also the number of the first MTD drive unit for the SPI
    // chips, so changing it moves the drives that they use.
    uint32_t num_cs = 0;
    // Bit i stands for MAC i: 0xc means that MACs 2 and 3 are wired.
    uint32_t macs_mask = 0;
    // May be null. It runs after the SoC is realized, as it asks the SoC's I2C controller for
    // buses.
    void (*i2c_init)(AspeedMachine* bmc) = nullptr;
    // The device id of the UART that gets the first serial port.
    uint32_t uart_default = 0;
};

constexpr ObjectCast<AspeedMachine> ASPEED_MACHINE{TYPE_ASPEED_MACHINE};
constexpr ClassCast<AspeedMachineClass> ASPEED_MACHINE_CLASS{TYPE_ASPEED_MACHINE};
constexpr ClassOf<AspeedMachineClass> ASPEED_MACHINE_GET_CLASS{TYPE_ASPEED_MACHINE};

/// Shared by every board of the family; the board function fills it.
ArmBootInfo aspeed_board_binfo{};

// Installs the loop in which secondary CPUs wait. The three words after the code are its literals,
// reached relative to the program counter, which reads 8 bytes ahead: the load at offset 8 with
// #28 reads offset 44, the go sign. Adding or removing an instruction therefore means new load
// offsets and a new branch.
void aspeed_write_smpboot(ARMCPU* cpu, const ArmBootInfo* info) {
    static constexpr uint32_t poll_mailbox_ready[] = {
        // r2 = 0xabbaab00 | the CPU number; wait for the go sign at 0x1e6e2184, then jump to 0x1e6e2180's word.
        0xee100fb0,  // mrc p15, 0, r0, c0, c0, 5
        0xe21000ff,  // ands r0, r0, #255
        0xe59f201c,  // ldr r2, [pc, #28]
        0xe1822000,  // orr r2, r2, r0
        0xe59f1018,  // ldr r1, [pc, #24]
        0xe59f0018,  // ldr r0, [pc, #24]
        0xe320f002,  // wfe
        0xe5904000,  // ldr r4, [r0]
        0xe1520004,  // cmp r2, r4
        0x1afffffb,  // bne <wfe>
        0xe591f000,  // ldr pc, [r1]
        AST_SMP_MBOX_GOSIGN, uint32_t(AST_SMP_MBOX_FIELD_ENTRY), uint32_t(AST_SMP_MBOX_FIELD_GOSIGN),
    };
    // The words are split by shifts, so the blob is little-endian on any host: 0xee100fb0 becomes
    // b0 0f 10 ee.
    std::vector<uint8_t> blob;
    for (uint32_t word : poll_mailbox_ready) {
        for (int b = 0; b < 4; b++) {
            blob.push_back(uint8_t(word >> (8 * b)));
        }
    }
    // The 14 words take 56 bytes, which fit in the 0x70 bytes that the 0x80-byte mailbox RAM has
    // left after the four mailbox words.
    rom_add_blob_fixed_as("aspeed.smpboot", blob, info->smp_loader_start, arm_boot_address_space(cpu, info));
}

// Runs for a secondary CPU at reset and sends it back to the waiting loop.
void aspeed_reset_secondary(ARMCPU* cpu, const ArmBootInfo* info) {
    AddressSpace* as = arm_boot_address_space(cpu, info);
    // A go sign left from the previous boot would match at once and send the CPU to an old entry
    // address.
    address_space_store_u32_notdirty(as, AST_SMP_MBOX_FIELD_GOSIGN, 0);
    cpu_set_pc(cpu, info->smp_loader_start);
}

/// Copies the start of the flash image into a ROM at `addr`.
void write_boot_rom(DriveInfo* dinfo, hwaddr addr, uint64_t rom_size, Error** errp) {
    // An empty result means that nothing was read, with any error already in errp, so no blob is
    // added. An image shorter than the ROM fills just its start.
    const std::vector<uint8_t> storage = aspeed_board_read_boot_image(dinfo, rom_size, errp);
    if (!storage.empty()) {
        rom_add_blob_fixed("aspeed.boot_rom", storage, addr);
    }
}

// Puts a card backed by the drive on the slot's own bus. Callers check first that the drive
// exists.
void sdhci_attach_drive(SysBusSdhci* sdhci, DriveInfo* dinfo) {
    sd_card_plug(zdev_get_child_bus(sdhci, "sd-bus"), dinfo);
}

// Gives serial port 0 to the board's console UART and later ports to the others by position. Both
// board functions call it before they realize the SoC.
void connect_serial_hds_to_uarts(AspeedMachine* bmc) {
    const AspeedMachineClass* amc = ASPEED_MACHINE_GET_CLASS(bmc);
    AspeedSoc* s = bmc->soc;
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const int uart_first = int(amc->uart_default);
    aspeed_soc_uart_set_chr(s, uart_first, serial_hd(0));
    // Steps through device ids, so it relies on the UART ids following one another in the
    // enumeration.
    for (int i = 1, uart = ASPEED_DEV_UART1; i < sc->chip.uarts_num; i++, uart++) {
        // The console UART already has port 0. Skipping it still uses up a number instead of
        // shifting the rest: with UART5 as console, UART4 gets port 4 and UART6 gets port 6.
        if (uart == uart_first) {
            continue;
        }
        aspeed_soc_uart_set_chr(s, uart, serial_hd(i));
    }
}

// Builds the AST2400, AST2500 and AST2600 boards. The order matters: SoC properties, realize,
// flash chips, boot ROM, mailbox RAM, I2C devices, SD cards, and then the loader, which needs the
// finished boot information.
void aspeed_machine_init(Machine* machine) {
    AspeedMachine* bmc = ASPEED_MACHINE(machine);
    const AspeedMachineClass* amc = ASPEED_MACHINE_GET_CLASS(machine);

    // The drive of MTD unit 0, which also backs the first FMC chip. Null means that no firmware is
    // mapped at address 0.
    DriveInfo* boot_drive = drive_get(IF_MTD, 0, 0);

    Object* soc = object_new(amc->soc_name);
    object_property_add_child(machine, "soc", soc);
    // The child property keeps the object alive from here on, so the raw pointer stays usable
    // below.
    object_unref(soc);
    bmc->soc = ASPEED_SOC(soc);
    AspeedSoc* s = bmc->soc;
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    // The RAM size can come from the user, so a size that the SoC refuses ends the program with a
    // message; the fixed board values below use error_abort, as a refusal there is a programming
    // error.
    object_property_set_int(soc, "ram-size", int64_t(machine->ram_size), &error_fatal);

    // The configured NICs go, in order, to the wired MACs.
    std::span<NICDescription> nics = nic_descriptions();
    // Counts NICs, not MACs, and moves on only after an assignment. With mask 0xc the first NIC
    // goes to MAC 2 and the second to MAC 3.
    size_t cursor = 0;
    for (int i = 0; i < sc->chip.macs_num; i++) {
        // Skips unwired MACs. An unused entry does not move the cursor, so from there on no
        // further MAC gets a NIC.
        if (!(amc->macs_mask & (1u << i)) || cursor >= nics.size() || !nics[cursor].used) {
            continue;
        }
        zova_check_nic_model(&nics[cursor], "ftgmac100");
        zdev_set_nic_properties(s->ftgmac100[size_t(i)], &nics[cursor]);
        cursor++;
    }

    object_property_set_int(soc, "hw-strap1", amc->hw_strap1, &error_abort);
    object_property_set_int(soc, "hw-strap2", amc->hw_strap2, &error_abort);
    // The SoC gets the system memory root and the machine's RAM as links and does not create
    // either itself.
    object_property_set_link(soc, "memory", get_system_memory_root(), &error_abort);
    object_property_set_link(soc, "dram", machine->ram, &error_abort);
    if (!machine->kernel_filename.empty()) {
        // A kernel expects the firmware to have left the SCU unlocked.
        object_property_set_int(soc, "hw-prot-key", ASPEED_SCU_PROT_KEY, &error_abort);
    }
    connect_serial_hds_to_uarts(bmc);
    // The dividing line of this function: properties, NICs and serial ports are set above it,
    // while the steps below use the flash controllers, I2C buses and SD slots of the realized SoC.
    zdev_realize(s, nullptr, &error_abort);

    // The user's option comes first, then the class's model; a null result leaves the controller
    // without chips.
    const char* fmc_model = bmc->fmc_model ? bmc->fmc_model->c_str() : amc->fmc_model;
    if (fmc_model) {
        aspeed_board_init_flashes(s->fmc, fmc_model, amc->num_cs, 0);
    }
    const char* spi_model = bmc->spi_model ? bmc->spi_model->c_str() : amc->spi_model;
    if (spi_model) {
        // One chip, whose drive unit follows those of the FMC: with num_cs 2 the FMC has units 0
        // and 1, and this chip has unit 2.
        aspeed_board_init_flashes(s->spi[0], spi_model, 1, amc->num_cs);
    }

    // Firmware starts from the first flash chip, seen at address 0.
    if (boot_drive) {
        // The window of chip select 0 fixes the size of whatever is mapped at address 0, whichever
        // way it is mapped.
        MemoryRegion* boot_window = aspeed_smc_flash_region(s->fmc, 0);
        const uint64_t size = memory_region_size(boot_window);
        if (bmc->mmio_exec) {
            // Reads at address 0 go through to the flash window itself, so the guest sees the
            // chip's current contents.
            memory_region_init_as_alias(&bmc->boot_rom, nullptr, "aspeed.boot_rom", boot_window, 0, size);
            memory_region_attach_subregion(get_system_memory_root(), 0, &bmc->boot_rom);
        } else {
            // Here address 0 shows a copy made at start-up: what the guest later writes to the
            // flash chip does not appear in it. A drive that cannot be read ends the program.
            memory_region_init_rom_migratable(&bmc->boot_rom, nullptr, "aspeed.boot_rom", size, &error_abort);
            memory_region_attach_subregion(get_system_memory_root(), 0, &bmc->boot_rom);
            write_boot_rom(boot_drive, 0, size, &error_fatal);
        }
    }

    // Needed just when a kernel is started directly on a SoC with more than one CPU; otherwise no
    // stub is installed and the hooks stay null.
    if (!machine->kernel_filename.empty() && sc->chip.num_cpus > 1) {
        // Over the SCU's scratch registers: the secondary CPUs' stub and mailbox.
        memory_region_init_ram_migratable(&bmc->smpboot, nullptr, "aspeed.smpboot", 0x80, &error_abort);
        // Priority 1 makes this RAM win where it overlaps the SCU's registers, from 0x1e6e2180 to
        // 0x1e6e21ff. Without it, the stub's fetches and the mailbox words could land in the
        // register model.
        memory_region_attach_subregion_prio(get_system_memory_root(), AST_SMP_MAILBOX_BASE, &bmc->smpboot, 1);
        aspeed_board_binfo.smp_loader_start = AST_SMP_MBOX_CODE;
        aspeed_board_binfo.write_secondary_stub = aspeed_write_smpboot;
        aspeed_board_binfo.reset_secondary_cpu = aspeed_reset_secondary;
    }
    (void)AST_SMP_MBOX_FIELD_READY;
    (void)AST_SMP_MBOX_FIELD_POLLINSN;

    aspeed_board_binfo.ram_size = machine->ram_size;
    aspeed_board_binfo.loader_start = sc->chip.memmap[ASPEED_DEV_SDRAM];

    // Comes after realize, because the buses belong to the SoC's I2C controller.
    if (amc->i2c_init) {
        amc->i2c_init(bmc);
    }

    // SD drive units map to slots one to one, and a slot without a drive stays empty.
    AspeedSdhci* sdc = ASPEED_SDHCI(s->sdhci);
    for (int i = 0; i < sdc->num_slots; i++) {
        if (DriveInfo* dinfo = drive_get(IF_SD, 0, i)) {
            sdhci_attach_drive(&sdc->slots[i], dinfo);
        }
    }
    if (s->emmc && ASPEED_SDHCI(s->emmc)->num_slots) {
        // The eMMC takes the unit after the SD slots: with two slots, it is unit 2.
        if (DriveInfo* dinfo = drive_get(IF_SD, 0, sdc->num_slots)) {
            sdhci_attach_drive(&ASPEED_SDHCI(s->emmc)->slots[0], dinfo);
        }
    }

    // Last, because the loader reads the fields and hooks filled in above. It is handed a static
    // object, which satisfies the rule that the information must outlive the CPUs that point at
    // it.
    arm_load_kernel(aspeed_soc_first_cpu(s), machine, &aspeed_board_binfo);
}

// The devices on the boards' I2C buses.

I2CBus* aspeed_i2c_bus(AspeedMachine* bmc, int n) { return aspeed_i2c_get_bus(bmc->soc->i2c, n); }

// Creates and realizes in one step, so it suits devices that need no property set before realize.
// The others go through i2c_slave_new, set their properties and realize afterwards.
I2CSlave* i2c_dev(I2CBus* bus, const char* type, uint8_t address) {
    return i2c_slave_create_simple(bus, type, address);
}

// The size must be set before realize, hence the three separate steps. This device needs no buffer
// from the machine, unlike the one that smbus_eeprom makes.
void aspeed_eeprom_init(I2CBus* bus, uint8_t address, uint32_t rsize) {
    I2CSlave* dev = i2c_slave_new("at24c-eeprom", address);
    zdev_prop_set_uint32(dev, "rom-size", rsize);
    i2c_slave_realize_and_unref(dev, bus, &error_abort);
}

/// An SMBus EEPROM whose contents start zeroed, in a buffer of `size` bytes.
void smbus_eeprom(AspeedMachine* bmc, I2CBus* bus, uint8_t address, size_t size) {
    // The buffer is never smaller than SMBUS_EEPROM_SIZE, even when a smaller size is asked for.
    // When the vector grows it moves the owning pointers and not the buffers, so addresses already
    // given to devices stay valid.
    bmc->eeprom_bufs.push_back(std::make_unique<uint8_t[]>(std::max(size, SMBUS_EEPROM_SIZE)));
    smbus_eeprom_init_one(bus, address, bmc->eeprom_bufs.back().get());
}

// Sets temperature0, temperature1 and so on in list order. The values are thousandths of a degree:
// 31000 is 31 degrees Celsius.
void set_temperatures(I2CSlave* dev, std::initializer_list<int64_t> millidegrees) {
    int i = 0;
    for (int64_t t : millidegrees) {
        object_property_set_int(dev, ("temperature" + std::to_string(i++)).c_str(), t, &error_abort);
    }
}

// Adds an eight-channel mux and stores its channel buses from channels[0] on, so the caller must
// have room for eight pointers.
void get_pca9548_channels(I2CBus* bus, uint8_t address, I2CBus** channels) {
    I2CSlave* mux = i2c_slave_create_simple(bus, TYPE_PCA9548, address);
    for (uint8_t i = 0; i < 8; i++) {
        channels[i] = pca954x_i2c_get_bus(mux, i);
    }
}

// Also used by the Supermicro X11 board, so a change here affects both.
void palmetto_bmc_i2c_init(AspeedMachine* bmc) {
    // The RTC and the EEPROM of bus 0.
    i2c_dev(aspeed_i2c_bus(bmc, 0), "ds1338", 0x68);
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 0), 0x50, 32 * KiB);
    I2CSlave* tmp423 = i2c_dev(aspeed_i2c_bus(bmc, 2), "tmp423", 0x4c);
    set_temperatures(tmp423, {31000, 28000, 20000, 110000});
}

// The three muxes are present for the guest to find, with no devices behind them.
void quanta_q71l_bmc_i2c_init(AspeedMachine* bmc) {
    for (uint8_t address : {0x4c, 0x4e, 0x4f}) {
        i2c_dev(aspeed_i2c_bus(bmc, 1), "tmp105", address);
    }
    i2c_dev(aspeed_i2c_bus(bmc, 2), TYPE_PCA9546, 0x74);
    i2c_dev(aspeed_i2c_bus(bmc, 2), TYPE_PCA9548, 0x77);
    i2c_dev(aspeed_i2c_bus(bmc, 7), TYPE_PCA9546, 0x70);
}

void ast2500_evb_i2c_init(AspeedMachine* bmc) {
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 3), 0x50, 8 * KiB);
    i2c_dev(aspeed_i2c_bus(bmc, 7), "tmp105", 0x4d);
}

void romulus_bmc_i2c_init(AspeedMachine* bmc) { i2c_dev(aspeed_i2c_bus(bmc, 11), "ds1338", 0x32); }

// Buses 2 and 6 each have sensors at 0x48 and 0x49. That is no clash, since an address has to be
// unique just within its own bus.
void sonorapass_bmc_i2c_init(AspeedMachine* bmc) {
    i2c_dev(aspeed_i2c_bus(bmc, 2), "tmp105", 0x48);
    i2c_dev(aspeed_i2c_bus(bmc, 2), "tmp105", 0x49);
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 4), 0x54, 8 * KiB);
    i2c_dev(aspeed_i2c_bus(bmc, 4), "pca9552", 0x76);
    i2c_dev(aspeed_i2c_bus(bmc, 4), "pca9552", 0x77);
    i2c_dev(aspeed_i2c_bus(bmc, 6), "tmp105", 0x48);
    i2c_dev(aspeed_i2c_bus(bmc, 6), "tmp105", 0x49);
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 8), 0x56, 8 * KiB);
    i2c_dev(aspeed_i2c_bus(bmc, 8), "pca9552", 0x60);
    i2c_dev(aspeed_i2c_bus(bmc, 8), "pca9552", 0x61);
}

// The description is a property that must be in place before realize, which rules out i2c_dev. The
// returned pointer stays usable after the unref because the bus holds the device.
I2CSlave* pca9552_with_description(I2CBus* bus, uint8_t address, const char* description) {
    I2CSlave* dev = i2c_slave_new("pca9552", address);
    zdev_prop_set_string(dev, "description", description);
    i2c_slave_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

// Also used by the Tacoma board, which has an AST2600, so it may use just what both SoCs offer.
void witherspoon_bmc_i2c_init(AspeedMachine* bmc) {
    struct PcaLed {
        int gpio;
        LEDColor color;
        const char* description;
    };
    // The first member is the number of the expander's output pin, and the last names the LED
    // under the machine.
    static constexpr PcaLed pca1_leds[] = {
        {13, LEDColor::Green, "front-fault-4"},
        {14, LEDColor::Green, "front-power-3"},
        {15, LEDColor::Green, "front-id-5"},
    };
    I2CSlave* pca1 = pca9552_with_description(aspeed_i2c_bus(bmc, 3), 0x60, "pca1");
    for (const PcaLed& l : pca1_leds) {
        // Active low: the LED lights when the expander drives its pin to 0.
        LEDState* led = led_new_child(bmc, GpioPolarity::ActiveLow, l.color, l.description);
        zdev_connect_gpio_out(pca1, l.gpio, zdev_get_gpio_in(led, 0));
    }
    i2c_dev(aspeed_i2c_bus(bmc, 3), "dps310", 0x76);
    i2c_dev(aspeed_i2c_bus(bmc, 3), "max31785", 0x52);
    i2c_dev(aspeed_i2c_bus(bmc, 4), "tmp423", 0x4c);
    i2c_dev(aspeed_i2c_bus(bmc, 5), "tmp423", 0x4c);
    i2c_dev(aspeed_i2c_bus(bmc, 9), "tmp105", 0x4a);
    i2c_dev(aspeed_i2c_bus(bmc, 11), "ds1338", 0x32);
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 11), 0x51, 8 * KiB);
    pca9552_with_description(aspeed_i2c_bus(bmc, 11), 0x60, "pca0");
}

void fp5280g2_bmc_i2c_init(AspeedMachine* bmc) {
    aspeed_eeprom_init(aspeed_i2c_bus(bmc, 1), 0x50, 32 * KiB);
    i2c_dev(aspeed_i2c_bus(bmc, 2), "tmp105", 0x48);
    i2c_dev(aspeed_i2c_bus(bmc, 2), "tmp105", 0x49);
    // The sensor at 0x4a sits behind channel 0 of this mux, so the guest reaches it once it has
    // selected that channel.
    I2CSlave* mux = i2c_dev(aspeed_i2c_bus(bmc, 2), TYPE_PCA9546, 0x70);
    i2c_dev(pca954x_i2c_get_bus(mux, 0), "tmp105", 0x4a);
    i2c_dev(aspeed_i2c_bus(bmc, 4), "ds1338", 0x68);
    i2c_dev(aspeed_i2c_bus(bmc, 8), "pca9552", 0x30);
}

/// An IPMI FRU image: a common header, then a board area with "Bytedance", "G220A" and four short fields.
constexpr uint8_t g220a_eeprom_fru[56] = {
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xfe, 0x01, 0x06, 0x00, 0xc9, 0x42, 0x79, 0x74, 0x65, 0x64, 0x61, 0x6e,
    0x63, 0x65, 0xc5, 0x47, 0x32, 0x32, 0x30, 0x41, 0xc4, 0x41, 0x41, 0x42, 0x42, 0xc4, 0x43, 0x43, 0x44, 0x44, 0xc4,
    0x45, 0x45, 0x46, 0x46, 0xc4, 0x48, 0x48, 0x47, 0x47, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa7,
};

void g220a_bmc_i2c_init(AspeedMachine* bmc) {
    for (int n : {3, 12, 13}) {
        I2CSlave* dev = i2c_dev(aspeed_i2c_bus(bmc, n), "emc1413", 0x4c);
        set_temperatures(dev, {31000, 28000, 20000});
    }
    // Made here instead of through smbus_eeprom so that the FRU image is in place before the
    // device gets the buffer. The bytes after the 56 of the image stay zero.
    bmc->eeprom_bufs.push_back(std::make_unique<uint8_t[]>(2 * KiB));
    uint8_t* fru = bmc->eeprom_bufs.back().get();
    std::copy(std::begin(g220a_eeprom_fru), std::end(g220a_eeprom_fru), fru);
    smbus_eeprom_init_one(aspeed_i2c_bus(bmc, 4), 0x57, fru);
}

void ast2600_evb_i2c_init(AspeedMachine* bmc) {
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 7), 0x50, 8 * KiB);
    i2c_dev(aspeed_i2c_bus(bmc, 8), "tmp105", 0x4d);
}

void qcom_dc_scm_bmc_i2c_init(AspeedMachine* bmc) { i2c_dev(aspeed_i2c_bus(bmc, 15), "tmp105", 0x4d); }

// The DC-SCM board's devices plus those of the board it plugs into; the shared part comes from the
// function above.
void qcom_dc_scm_firework_i2c_init(AspeedMachine* bmc) {
    qcom_dc_scm_bmc_i2c_init(bmc);
    I2CSlave* mux7 = i2c_dev(aspeed_i2c_bus(bmc, 7), TYPE_PCA9546, 0x70);
    // Four muxes share address 0x72 without a clash, because each sits on its own channel of the
    // mux on bus 7.
    for (uint8_t ch = 0; ch < 4; ch++) {
        i2c_dev(pca954x_i2c_get_bus(mux7, ch), TYPE_PCA9548, 0x72);
    }
    I2CSlave* mux8 = i2c_dev(aspeed_i2c_bus(bmc, 8), TYPE_PCA9548, 0x70);
    i2c_dev(pca954x_i2c_get_bus(mux8, 0), "tmp105", 0x4c);
    i2c_dev(pca954x_i2c_get_bus(mux8, 1), "tmp105", 0x4c);
    for (uint8_t ch : {2, 3, 4}) {
        i2c_dev(pca954x_i2c_get_bus(mux8, ch), "tmp105", 0x48);
    }
    i2c_dev(aspeed_i2c_bus(bmc, 9), "max31785", 0x52);
    i2c_dev(aspeed_i2c_bus(bmc, 9), "max31785", 0x54);
}

// Every bus is listed with its devices. The mux variable is reused from bus to bus, so the channel
// lines must stay below the mux that they belong to.
void rainier_bmc_i2c_init(AspeedMachine* bmc) {
    const auto bus = [&](int n) { return aspeed_i2c_bus(bmc, n); };
    aspeed_eeprom_init(bus(0), 0x51, 32 * KiB);
    i2c_dev(bus(3), "pca9552", 0x61);

    for (uint8_t a : {0x48, 0x49, 0x4a}) {
        i2c_dev(bus(4), "tmp105", a);
    }
    I2CSlave* mux = i2c_dev(bus(4), TYPE_PCA9546, 0x70);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 0), 0x50, 64 * KiB);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 1), 0x51, 64 * KiB);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 2), 0x52, 64 * KiB);
    i2c_dev(bus(4), "pca9552", 0x60);

    i2c_dev(bus(5), "tmp105", 0x48);
    i2c_dev(bus(5), "tmp105", 0x49);
    i2c_dev(bus(5), "pca9552", 0x60);
    i2c_dev(bus(5), "pca9552", 0x61);
    mux = i2c_dev(bus(5), TYPE_PCA9546, 0x70);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 0), 0x50, 64 * KiB);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 1), 0x51, 64 * KiB);

    for (uint8_t a : {0x48, 0x4a, 0x4b}) {
        i2c_dev(bus(6), "tmp105", a);
    }
    mux = i2c_dev(bus(6), TYPE_PCA9546, 0x70);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 0), 0x50, 64 * KiB);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 1), 0x51, 64 * KiB);
    // Channels 2 and 3 repeat the addresses of channels 0 and 1. This works because each channel
    // is a separate bus.
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 2), 0x50, 64 * KiB);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 3), 0x51, 64 * KiB);

    for (uint8_t a : {0x30, 0x31, 0x32, 0x33, 0x60, 0x61}) {
        i2c_dev(bus(7), "pca9552", a);
    }
    i2c_dev(bus(7), "dps310", 0x76);
    i2c_dev(bus(7), "tmp105", 0x48);
    i2c_dev(bus(7), "max31785", 0x52);
    aspeed_eeprom_init(bus(7), 0x50, 64 * KiB);
    aspeed_eeprom_init(bus(7), 0x51, 64 * KiB);

    i2c_dev(bus(8), "tmp105", 0x48);
    i2c_dev(bus(8), "tmp105", 0x4a);
    aspeed_eeprom_init(bus(8), 0x50, 64 * KiB);
    aspeed_eeprom_init(bus(8), 0x51, 64 * KiB);
    i2c_dev(bus(8), "pca9552", 0x60);
    i2c_dev(bus(8), "pca9552", 0x61);

    for (int n : {9, 10}) {
        i2c_dev(bus(n), "tmp423", 0x4c);
        i2c_dev(bus(n), "tmp423", 0x4d);
        aspeed_eeprom_init(bus(n), 0x50, 128 * KiB);
    }

    i2c_dev(bus(11), "tmp105", 0x48);
    i2c_dev(bus(11), "tmp105", 0x49);
    mux = i2c_dev(bus(11), TYPE_PCA9546, 0x70);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 0), 0x50, 64 * KiB);
    aspeed_eeprom_init(pca954x_i2c_get_bus(mux, 1), 0x51, 64 * KiB);
    i2c_dev(bus(11), "pca9552", 0x60);

    for (int n : {13, 14, 15}) {
        aspeed_eeprom_init(bus(n), 0x50, 64 * KiB);
        i2c_dev(bus(n), "pca9552", 0x60);
    }
}

// Gives each bus of a mux tree one flat number. 0 to 15 are the SoC's own, 16 to 31 lie behind
// buses 2 and 8, 40 to 47 behind bus 11, 48 to 79 behind 24 to 27, and 80 to 143 behind 40 to 47.
void fuji_bmc_i2c_init(AspeedMachine* bmc) {
    // Numbers 32 to 39 are never filled and stay null, so no device may be put on them.
    I2CBus* i2c[144] = {};
    for (int i = 0; i < 16; i++) {
        i2c[i] = aspeed_i2c_bus(bmc, i);
    }
    get_pca9548_channels(i2c[2], 0x70, &i2c[16]);
    get_pca9548_channels(i2c[8], 0x70, &i2c[24]);
    get_pca9548_channels(i2c[11], 0x77, &i2c[40]);
    // Buses 24 to 27 are themselves mux channels, filled two lines above. A parent must be filled
    // before its children, or the mux would be created on a null bus.
    get_pca9548_channels(i2c[24], 0x71, &i2c[48]);
    get_pca9548_channels(i2c[25], 0x72, &i2c[56]);
    get_pca9548_channels(i2c[26], 0x76, &i2c[64]);
    get_pca9548_channels(i2c[27], 0x76, &i2c[72]);
    for (int k = 0; k < 8; k++) {
        // Eight channels for each of the buses 40 to 47: k = 3 puts a mux on bus 43 and fills 104
        // to 111, and k = 7 ends at 143, the last entry.
        get_pca9548_channels(i2c[40 + k], 0x76, &i2c[80 + 8 * k]);
    }

    i2c_dev(i2c[17], "tmp105", 0x4c);
    i2c_dev(i2c[17], "tmp105", 0x4d);
    aspeed_eeprom_init(i2c[19], 0x52, 64 * KiB);
    aspeed_eeprom_init(i2c[20], 0x50, 2 * KiB);
    aspeed_eeprom_init(i2c[22], 0x52, 2 * KiB);
    for (uint8_t a : {0x48, 0x49, 0x4a}) {
        i2c_dev(i2c[3], "tmp105", a);
    }
    i2c_dev(i2c[3], "tmp422", 0x4c);
    aspeed_eeprom_init(i2c[8], 0x51, 64 * KiB);
    i2c_dev(i2c[8], "tmp105", 0x4a);
    i2c_dev(i2c[50], "tmp105", 0x4c);
    aspeed_eeprom_init(i2c[50], 0x52, 64 * KiB);
    i2c_dev(i2c[51], "tmp105", 0x48);
    i2c_dev(i2c[52], "tmp105", 0x49);
    i2c_dev(i2c[59], "tmp105", 0x48);
    i2c_dev(i2c[60], "tmp105", 0x49);
    aspeed_eeprom_init(i2c[65], 0x53, 64 * KiB);
    i2c_dev(i2c[66], "tmp105", 0x49);
    i2c_dev(i2c[66], "tmp105", 0x48);
    for (int n : {68, 69, 70, 71}) {
        aspeed_eeprom_init(i2c[n], 0x52, 64 * KiB);
    }
    aspeed_eeprom_init(i2c[73], 0x53, 64 * KiB);
    i2c_dev(i2c[74], "tmp105", 0x49);
    i2c_dev(i2c[74], "tmp105", 0x48);
    for (int n : {76, 77, 78, 79}) {
        aspeed_eeprom_init(i2c[n], 0x52, 64 * KiB);
    }
    aspeed_eeprom_init(i2c[28], 0x50, 2 * KiB);
    for (int k = 0; k < 8; k++) {
        // Channels 1 to 4 of each second-level mux get the same set of devices. For k = 3 these
        // are buses 105 to 108.
        aspeed_eeprom_init(i2c[81 + 8 * k], 0x56, 64 * KiB);
        i2c_dev(i2c[82 + 8 * k], "tmp105", 0x48);
        i2c_dev(i2c[83 + 8 * k], "tmp105", 0x4b);
        i2c_dev(i2c[84 + 8 * k], "tmp105", 0x4a);
    }
}

void bletchley_bmc_i2c_init(AspeedMachine* bmc) {
    const auto bus = [&](int n) { return aspeed_i2c_bus(bmc, n); };
    // Buses 0 to 5 are wired alike.
    for (int n = 0; n < 6; n++) {
        i2c_dev(bus(n), "tmp421", 0x4f);
        i2c_dev(bus(n), "pca9552", 0x76);
        i2c_dev(bus(n), "pca9552", 0x67);
    }
    aspeed_eeprom_init(bus(6), 0x56, 64 * KiB);
    i2c_dev(bus(6), "ds1338", 0x51);
    aspeed_eeprom_init(bus(7), 0x54, 64 * KiB);
    i2c_dev(bus(9), "tmp421", 0x4f);
    i2c_dev(bus(10), "tmp421", 0x4f);
    i2c_dev(bus(10), "pca9552", 0x67);
    i2c_dev(bus(12), "tmp421", 0x4c);
    i2c_dev(bus(12), "tmp421", 0x4d);
    i2c_dev(bus(12), "pca9552", 0x67);
}

// Replaces the I2C devices of the AST2600 evaluation board, from which this machine type otherwise
// inherits; none of that board's devices are added.
void fby35_i2c_init(AspeedMachine* bmc) {
    const auto bus = [&](int n) { return aspeed_i2c_bus(bmc, n); };
    i2c_dev(bus(2), "tmp105", 0x4f);
    i2c_dev(bus(8), "tmp421", 0x1f);
    aspeed_eeprom_init(bus(8), 0x50, 32 * KiB);
    i2c_dev(bus(11), "adm1272", 0x44);
    aspeed_eeprom_init(bus(11), 0x51, 128 * KiB);
    aspeed_eeprom_init(bus(11), 0x54, 128 * KiB);
    i2c_dev(bus(12), "tmp105", 0x4e);
    i2c_dev(bus(12), "tmp105", 0x4f);
    aspeed_eeprom_init(bus(4), 0x51, 128 * KiB);
    aspeed_eeprom_init(bus(6), 0x51, 128 * KiB);
}

void ast1030_evb_i2c_init(AspeedMachine* bmc) {
    smbus_eeprom(bmc, aspeed_i2c_bus(bmc, 0), 0x50, 32 * KiB);
    i2c_dev(aspeed_i2c_bus(bmc, 1), "tmp105", 0x4d);
}

/// The straps of the slots that the BMC reads through its GPIOs, put back at every reset.
void fby35_reset(Machine* machine, ShutdownCause cause) {
    AspeedMachine* bmc = ASPEED_MACHINE(machine);
    // The devices are reset first. In the other order, the GPIO controller's own reset could undo
    // the levels set below.
    zova_devices_reset(cause);
    Object* gpio = bmc->soc->gpio;
    static constexpr std::pair<const char*, bool> pins[] = {
        {"gpioV4", true}, {"gpioV5", true}, {"gpioV6", true}, {"gpioV7", false}, {"gpioH4", false}, {"gpioH5", true},
        {"gpioH6", true}, {"gpioH7", true}, {"gpioB2", true}, {"gpioB3", false}, {"gpioB4", false}, {"gpioB5", false},
    };
    for (const auto& [name, level] : pins) {
        object_property_set_bool(gpio, name, level, &error_fatal);
    }
}

// Builds the AST1030 board. Unlike the larger boards it sets no straps, RAM or NICs, maps no boot
// ROM and attaches no SD cards, but it has to supply the SoC's clock.
void aspeed_minibmc_machine_init(Machine* machine) {
    AspeedMachine* bmc = ASPEED_MACHINE(machine);
    const AspeedMachineClass* amc = ASPEED_MACHINE_GET_CLASS(machine);
    Clock* sysclk = clock_new(machine, "SYSCLK");
    clock_set_ns(sysclk, 5);  // 200 MHz

    Object* soc = object_new(amc->soc_name);
    object_property_add_child(machine, "soc", soc);
    object_unref(soc);
    bmc->soc = ASPEED_SOC(soc);
    AspeedSoc* s = bmc->soc;
    // Connected before realize, so that the SoC has its clock when its parts are set up.
    zdev_connect_clock_in(s, "sysclk", sysclk);
    object_property_set_link(soc, "memory", get_system_memory_root(), &error_abort);
    connect_serial_hds_to_uarts(bmc);
    zdev_realize(s, nullptr, &error_abort);

    const char* fmc_model = bmc->fmc_model ? bmc->fmc_model->c_str() : amc->fmc_model;
    if (fmc_model) {
        aspeed_board_init_flashes(s->fmc, fmc_model, amc->num_cs, 0);
    }
    const char* spi_model = bmc->spi_model ? bmc->spi_model->c_str() : amc->spi_model;
    if (spi_model) {
        // Each controller gets num_cs chips with drive units of its own: with 2, the FMC has units
        // 0 and 1, the first SPI controller 2 and 3, and the second 4 and 5.
        aspeed_board_init_flashes(s->spi[0], spi_model, amc->num_cs, int(amc->num_cs));
        aspeed_board_init_flashes(s->spi[1], spi_model, amc->num_cs, int(amc->num_cs) * 2);
    }

    if (amc->i2c_init) {
        amc->i2c_init(bmc);
    }

    // Called even without a kernel, in which case an empty file name is passed as null.
    armv7m_boot_image_load(aspeed_soc_first_cpu(s),
                           machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(), 0, 0x100000);
}

// Reports what the user set and not the model in effect: it is empty while the class's default
// applies.
std::string aspeed_get_fmc_model(AspeedMachine* bmc, Error**) { return bmc->fmc_model.value_or(""); }
// The board function reads this once, while it builds the machine, so a later change has no effect
// on the chips.
void aspeed_set_fmc_model(AspeedMachine* bmc, const std::string& value, Error**) { bmc->fmc_model = value; }
std::string aspeed_get_spi_model(AspeedMachine* bmc, Error**) { return bmc->spi_model.value_or(""); }
void aspeed_set_spi_model(AspeedMachine* bmc, const std::string& value, Error**) { bmc->spi_model = value; }

// Defaults for the whole family. The class setup of a board runs after this one and overwrites
// what differs.
void aspeed_machine_class_init(ObjectClass* oc) {
    MachineClass* mc = MACHINE_CLASS(oc);
    AspeedMachineClass* amc = ASPEED_MACHINE_CLASS(oc);
    mc->init = aspeed_machine_init;
    mc->no_floppy = true;
    mc->no_cdrom = true;
    mc->no_parallel = true;
    mc->default_ram_id = "ram";
    amc->macs_mask = 0x1;
    // A default for types that set no console of their own; each row of the board table brings its
    // own value.
    amc->uart_default = ASPEED_DEV_UART5;

    object_class_property_add_field<&AspeedMachine::mmio_exec>(oc, "execute-in-place",
                                                               "boot directly from CE0 flash device");
    object_class_property_add_str(oc, "fmc-model", hook<aspeed_get_fmc_model>, hook<aspeed_set_fmc_model>);
    object_class_property_set_description(oc, "fmc-model", "Change the FMC Flash model");
    object_class_property_add_str(oc, "spi-model", hook<aspeed_get_spi_model>, hook<aspeed_set_spi_model>);
    object_class_property_set_description(oc, "spi-model", "Change the SPI Flash model");
}

const TypeRegistration<AspeedMachine, AspeedMachineClass> aspeed_machine_type{{
    .name = TYPE_ASPEED_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<aspeed_machine_class_init>,
}};

// One row of the board table. Its values are copied into the machine class, so a new field also
// needs a line in aspeed_board_class_init.
struct AspeedBoard {
    const char* name;
    const char* desc;
    const char* soc_name;
    uint32_t hw_strap1;
    uint32_t hw_strap2;
    const char* fmc_model;
    const char* spi_model;
    uint32_t num_cs;
    uint32_t macs_mask;
    int uart_default;
    uint64_t ram_size;
    void (*i2c_init)(AspeedMachine* bmc);
};

// The rows must have static storage, because each registered type keeps a pointer to its row until
// its class is set up. A MAC mask of 0x3 wires MACs 0 and 1, and a null SPI model leaves that
// controller without a chip.
constexpr AspeedBoard aspeed_boards[] = {
    {"palmetto-bmc-machine", "OpenPOWER Palmetto BMC (ARM926EJ-S)", "ast2400-a1", 0x120ce416, 0, "n25q256a",
     "mx25l25635f", 1, 0x1, ASPEED_DEV_UART5, 256 * MiB, palmetto_bmc_i2c_init},
    {"supermicrox11-bmc-machine", "Supermicro X11 BMC (ARM926EJ-S)", "ast2400-a1", 0x0a0ce416, 0, "mx25l25635e",
     "mx25l25635e", 1, 0x3, ASPEED_DEV_UART5, 256 * MiB, palmetto_bmc_i2c_init},
    {"quanta-q71l-bmc-machine", "Quanta-Q71l BMC (ARM926EJ-S)", "ast2400-a1", 0x0a08b412, 0, "n25q256a", "mx25l25635e",
     1, 0x1, ASPEED_DEV_UART5, 128 * MiB, quanta_q71l_bmc_i2c_init},
    {"ast2500-evb-machine", "Aspeed AST2500 EVB (ARM1176)", "ast2500-a1", 0xf100c2c6, 0, "mx25l25635e", "mx25l25635f",
     1, 0x1, ASPEED_DEV_UART5, 512 * MiB, ast2500_evb_i2c_init},
    {"romulus-bmc-machine", "OpenPOWER Romulus BMC (ARM1176)", "ast2500-a1", 0xf10ad206, 0, "n25q256a", "mx66l1g45g", 2,
     0x1, ASPEED_DEV_UART5, 512 * MiB, romulus_bmc_i2c_init},
    {"sonorapass-bmc-machine", "OCP SonoraPass BMC (ARM1176)", "ast2500-a1", 0xf100d226, 0, "mx66l1g45g", "mx66l1g45g",
     2, 0x1, ASPEED_DEV_UART5, 512 * MiB, sonorapass_bmc_i2c_init},
    {"witherspoon-bmc-machine", "OpenPOWER Witherspoon BMC (ARM1176)", "ast2500-a1", 0xf10ad206, 0, "mx25l25635f",
     "mx66l1g45g", 2, 0x1, ASPEED_DEV_UART5, 512 * MiB, witherspoon_bmc_i2c_init},
    {"fp5280g2-bmc-machine", "Inspur FP5280G2 BMC (ARM1176)", "ast2500-a1", 0xf100d286, 0, "n25q512a", "mx25l25635e", 2,
     0x3, ASPEED_DEV_UART5, 512 * MiB, fp5280g2_bmc_i2c_init},
    {"g220a-bmc-machine", "Bytedance G220A BMC (ARM1176)", "ast2500-a1", 0xf102d20e, 0, "n25q512a", "mx25l25635e", 2,
     0x3, ASPEED_DEV_UART5, 1024 * MiB, g220a_bmc_i2c_init},
    {"ast2600-evb-machine", "Aspeed AST2600 EVB (Cortex-A7)", "ast2600-a3", 0x000000c0, 0x00000003, "mx66u51235f",
     "mx66u51235f", 1, 0xf, ASPEED_DEV_UART5, 1024 * MiB, ast2600_evb_i2c_init},
    {"tacoma-bmc-machine", "OpenPOWER Tacoma BMC (Cortex-A7)", "ast2600-a3", 0, 0x00000040, "mx66l1g45g", "mx66l1g45g",
     2, 0x4, ASPEED_DEV_UART5, 1024 * MiB, witherspoon_bmc_i2c_init},
    {"rainier-bmc-machine", "IBM Rainier BMC (Cortex-A7)", "ast2600-a3", 0x00422016, 0x80000848, "mx66l1g45g",
     "mx66l1g45g", 2, 0xc, ASPEED_DEV_UART5, 1024 * MiB, rainier_bmc_i2c_init},
    {"fuji-bmc-machine", "Facebook Fuji BMC (Cortex-A7)", "ast2600-a3", 0, 0, "mx66l1g45g", "mx66l1g45g", 2, 0x8,
     ASPEED_DEV_UART1, 2048 * MiB, fuji_bmc_i2c_init},
    {"bletchley-bmc-machine", "Facebook Bletchley BMC (Cortex-A7)", "ast2600-a3", 0x000000c0, 0x00000003, "w25q01jvq",
     nullptr, 2, 0x4, ASPEED_DEV_UART5, 2048 * MiB, bletchley_bmc_i2c_init},
    {"qcom-dc-scm-v1-bmc-machine", "Qualcomm DC-SCM V1 BMC (Cortex A7)", "ast2600-a3", 0, 0x00000041, "n25q512a",
     "n25q512a", 2, 0xc, ASPEED_DEV_UART5, 1024 * MiB, qcom_dc_scm_bmc_i2c_init},
    {"qcom-firework-bmc-machine", "Qualcomm DC-SCM V1/Firework BMC (Cortex A7)", "ast2600-a3", 0, 0x00000041,
     "n25q512a", "n25q512a", 2, 0xc, ASPEED_DEV_UART5, 1024 * MiB, qcom_dc_scm_firework_i2c_init},
    {"ast1030-evb-machine", "Aspeed AST1030 MiniBMC (Cortex-M4)", "ast1030-a1", 0, 0, "sst25vf032b", "sst25vf032b", 2,
     0, ASPEED_DEV_UART5, 0, ast1030_evb_i2c_init},
};

// Runs after the family's class setup, with the table row as its data.
void aspeed_board_class_init(ObjectClass* oc, const AspeedBoard* b) {
    MachineClass* mc = MACHINE_CLASS(oc);
    AspeedMachineClass* amc = ASPEED_MACHINE_CLASS(oc);
    mc->desc = b->desc;
    amc->soc_name = b->soc_name;
    amc->hw_strap1 = b->hw_strap1;
    amc->hw_strap2 = b->hw_strap2;
    amc->fmc_model = b->fmc_model;
    amc->spi_model = b->spi_model;
    amc->num_cs = b->num_cs;
    amc->macs_mask = b->macs_mask;
    amc->uart_default = uint32_t(b->uart_default);
    amc->i2c_init = b->i2c_init;
    mc->default_ram_size = b->ram_size;
    // The default, minimum and maximum are all the SoC's own count, so the user cannot ask for a
    // different number of CPUs.
    mc->default_cpus = mc->min_cpus = mc->max_cpus = int(aspeed_soc_num_cpus(b->soc_name));
    // The microcontroller has no DRAM: its code and data are in the SoC's SRAM.
    if (!strcmp(b->soc_name, "ast1030-a1")) {
        mc->init = aspeed_minibmc_machine_init;
        // Undoes the "ram" id from the family's defaults, to match the row's RAM size of 0.
        mc->default_ram_id = nullptr;
        mc->default_cpus = mc->min_cpus = mc->max_cpus = 1;
    }
}

// Sets only what differs from the AST2600 evaluation board. The SoC, straps, SPI flash model and
// console UART come from that parent, so a change to its row also changes this machine.
void fby35_bmc_class_init(ObjectClass* oc) {
    MachineClass* mc = MACHINE_CLASS(oc);
    AspeedMachineClass* amc = ASPEED_MACHINE_CLASS(oc);
    mc->desc = "Facebook fby35 BMC (Cortex-A7)";
    // Takes the place of the general reset, which is why fby35_reset has to reset the devices
    // itself.
    mc->reset = fby35_reset;
    amc->fmc_model = "mx66l1g45g";
    // The parent has one FMC chip. With two, the drive of the inherited SPI chip moves from MTD
    // unit 1 to unit 2.
    amc->num_cs = 2;
    amc->macs_mask = 0x8;
    amc->i2c_init = fby35_i2c_init;
    mc->default_ram_size = 2048 * MiB;
}

const TypeFamilyRegistration aspeed_board_types{[] {
    // By reference, because the address of the row is stored in the type. A copy would be gone
    // after each pass and leave a dangling pointer.
    for (const AspeedBoard& b : aspeed_boards) {
        type_register({.name = b.name,
                       .parent = TYPE_ASPEED_MACHINE,
                       .class_init = hook<aspeed_board_class_init>,
                       .class_data = &b});
    }
}};

// The parent is given by name and is itself a row of the table above.
const TypeRegistration<> fby35_bmc_type{{
    .name = "fby35-bmc-machine",
    .parent = "ast2600-evb-machine",
    .class_init = hook<fby35_bmc_class_init>,
}};

}  // namespace

// Puts `count` chips of one model on the controller's SPI bus. Chip i takes MTD drive unit0 + i
// and is wired to chip select i. The controller must already be realized, as both board functions
// ensure.
void aspeed_board_init_flashes(SysBusDevice* controller, const char* flashtype, uint32_t count, int unit0) {
    SSIBus* spi = aspeed_smc_get_spi(controller);
    for (uint32_t i = 0; i < count; i++) {
        // May be null: the chip is then still created, just without a drive behind it.
        DriveInfo* dinfo = drive_get(IF_MTD, 0, unit0 + int(i));
        Device* dev = zdev_new(flashtype);
        if (dinfo) {
            zdev_prop_set_drive(dev, "drive", blk_by_legacy_dinfo(dinfo));
        }
        // Comes after the drive property, which has to be set before realize. The bus keeps the
        // chip alive, so it can still be wired to its chip select below.
        ssi_realize_and_unref(dev, spi, &error_fatal);
        // Output 0 is the controller's interrupt; the chip selects follow.
        sysbus_connect_irq(controller, int(i) + 1, zdev_get_gpio_in_named(dev, SSI_GPIO_CS, 0));
    }
}

// Reads at most max_size bytes from the start of the drive. On failure it sets errp and returns an
// empty vector.
std::vector<uint8_t> aspeed_board_read_boot_image(DriveInfo* dinfo, uint64_t max_size, Error** errp) {
    BlockBackend* blk = blk_by_legacy_dinfo(dinfo);
    const int64_t length = blk_getlength(blk);
    // A negative length is an error from the block layer. An empty drive is refused too, as it
    // holds nothing to boot from.
    if (length <= 0) {
        error_set_msg(errp, "failed to get flash size");
        return {};
    }
    // The smaller of the two sizes: a 64 MiB drive with a 32 MiB limit gives 32 MiB, and a 1 MiB
    // drive gives 1 MiB without padding.
    std::vector<uint8_t> storage(std::min<uint64_t>(max_size, uint64_t(length)));
    if (blk_pread(blk, 0, int64_t(storage.size()), storage.data(), BdrvReqFlags(0)) < 0) {
        error_set_msg(errp, "failed to read the initial flash content");
        return {};
    }
    return storage;
}

}  // namespace zova
