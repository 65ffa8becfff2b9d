// npcm7xx, npcm750, npcm730: the NPCM7xx BMC SoC as one container device. It creates its parts, maps them at their
// fixed addresses, wires their interrupts to the MPCore block and their clocks to the clock controller, covers the
// unmodelled blocks with placeholders, and supplies the two boot stubs that the boot loader places for it.

#include "boards/npcm7xx/npcm7xx.h"

#include <array>

#include "arm/cpu/cpu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/char/serial.h"
#include "hw/misc/unimp.h"
#include "hw/net/npcm7xx_emc.h"
#include "hw/nvram/npcm7xx_otp.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/loader/rom.h"

namespace zova {
namespace {

// The DRAM from address 0 (at most 2 GiB, below the flash windows) and the on-chip memories.
constexpr hwaddr NPCM7XX_LOADER_START = 0x00000000;
constexpr uint64_t NPCM7XX_DRAM_MAX = 0x80000000;
// RAM2 ends exactly where the ROM begins: 0xfffd0000 + 0x20000 = 0xffff0000. Neither its base nor
// its size can grow without running into the ROM.
constexpr hwaddr NPCM7XX_RAM2_BA = 0xfffd0000;
constexpr uint64_t NPCM7XX_RAM2_SZ = 128 * 1024;
constexpr hwaddr NPCM7XX_RAM3_BA = 0xc0008000;
constexpr uint64_t NPCM7XX_RAM3_SZ = 4 * 1024;
// The 64 KiB end at the 4 GiB boundary, and the base is the ARM high-vector address from which the
// cores start, because realize sets "reset-hivecs". Both boot stubs are placed inside this range.
constexpr hwaddr NPCM7XX_ROM_BA = 0xffff0000;
constexpr uint64_t NPCM7XX_ROM_SZ = 64 * 1024;

constexpr hwaddr NPCM7XX_CPUP_BA = 0xf03fe000;  // the MPCore peripherals
constexpr hwaddr NPCM7XX_GIC_CPU_IF_ADDR = NPCM7XX_CPUP_BA + 0x100;
constexpr hwaddr NPCM7XX_L2C_BA = 0xf03fc000;
constexpr hwaddr NPCM7XX_GCR_BA = 0xf0800000;
constexpr hwaddr NPCM7XX_CLK_BA = 0xf0801000;
constexpr hwaddr NPCM7XX_MC_BA = 0xf0824000;
constexpr hwaddr NPCM7XX_RNG_BA = 0xf000b000;
constexpr hwaddr NPCM7XX_OTP1_BA = 0xf0189000;  // key storage
constexpr hwaddr NPCM7XX_OTP2_BA = 0xf018a000;  // fuse array
constexpr hwaddr NPCM7XX_ADC_BA = 0xf000c000;
constexpr hwaddr NPCM7XX_EHCI_BA = 0xf0806000;
constexpr hwaddr NPCM7XX_OHCI_BA = 0xf0807000;
constexpr hwaddr NPCM7XX_MMC_BA = 0xf0842000;

// The CPUs' boot stubs and the register through which the boot core releases the others.
constexpr hwaddr NPCM7XX_SMP_LOADER_START = 0xffff0000;
// This is offset 0x13c in the register block mapped at NPCM7XX_GCR_BA, so the address moves with
// that base. The secondary stub polls it and npcm7xx_binfo() hands it out as the release address;
// both must name the same register.
constexpr hwaddr NPCM7XX_SMP_BOOTREG_ADDR = 0xf080013c;
// The board setup stub sits 4 KiB into the ROM, clear of the 36-byte secondary stub at its start.
constexpr hwaddr NPCM7XX_BOARD_SETUP_ADDR = 0xffff1000;

// Handed to the MPCore block as "num-irq". The highest input wired below is that of the last GPIO
// bank, 116 + 7 = 123.
constexpr int NPCM7XX_NUM_IRQ = 160;

// These numbers go unchanged to npcm7xx_irq() as input indexes of the MPCore block. An entry for a
// repeated device is the number of its first instance, and realize adds the instance index, so the
// ranges must not run into each other: the 15 timers take 32 to 46 and the watchdogs start at 47.
enum NPCM7xxInterrupt : int {
    NPCM7XX_ADC_IRQ = 0,
    NPCM7XX_UART0_IRQ = 2,
    NPCM7XX_EMC1RX_IRQ = 15,
    NPCM7XX_EMC1TX_IRQ = 16,
    NPCM7XX_MMC_IRQ = 26,
    NPCM7XX_TIMER0_IRQ = 32,  // timer module 0..2, five timers each
    NPCM7XX_WDG0_IRQ = 47,    // the watchdog of each timer module
    NPCM7XX_EHCI_IRQ = 61,
    NPCM7XX_OHCI_IRQ = 62,
    NPCM7XX_SMBUS0_IRQ = 64,
    NPCM7XX_PWM0_IRQ = 93,
    NPCM7XX_MFT0_IRQ = 96,
    NPCM7XX_EMC2RX_IRQ = 114,
    NPCM7XX_EMC2TX_IRQ = 115,
    NPCM7XX_GPIO0_IRQ = 116,
};

constexpr hwaddr npcm7xx_uart_addr[NPCM7XX_NR_UARTS] = {0xf0001000, 0xf0002000, 0xf0003000, 0xf0004000};
constexpr hwaddr npcm7xx_tim_addr[NPCM7XX_NR_TIMERS] = {0xf0008000, 0xf0009000, 0xf000a000};
constexpr hwaddr npcm7xx_pwm_addr[NPCM7XX_NR_PWM_MODULES] = {0xf0103000, 0xf0104000};
constexpr hwaddr npcm7xx_emc_addr[NPCM7XX_NR_EMC] = {0xf0825000, 0xf0826000};
// Each pair is ordered transmit, then receive, to match outputs 0 and 1 of the Ethernet controller
// as realize connects them. The interrupt numbers run the other way round, so the first pair is
// {16, 15}.
constexpr int npcm7xx_emc_irq[NPCM7XX_NR_EMC][2] = {{NPCM7XX_EMC1TX_IRQ, NPCM7XX_EMC1RX_IRQ},
                                                    {NPCM7XX_EMC2TX_IRQ, NPCM7XX_EMC2RX_IRQ}};

// The reset values of one GPIO bank, with one bit per pin. Realize copies each of them into the
// device property of the matching name.
struct GpioBank {
    hwaddr addr;
    uint32_t reset_pu;
    uint32_t reset_pd;
    uint32_t reset_osrc;
    uint32_t reset_odsc;
};

// The row index is the bank number and also selects the interrupt, so the order of the rows
// matters. In each row the pull-up and pull-down masks have no bit in common: bank 0 pulls up
// 0xff03ffff and pulls down the remaining 0x00fc0000.
constexpr GpioBank npcm7xx_gpio[NPCM7XX_NR_GPIOS] = {
    {0xf0010000, 0xff03ffff, 0x00fc0000, 0, 0},
    {0xf0011000, 0xfefffe07, 0x010001e0, 0, 0},
    {0xf0012000, 0x780fffff, 0x07f00000, 0, 0x00700000},
    {0xf0013000, 0x00fc0000, 0xff000000, 0, 0},
    {0xf0014000, 0xffffffff, 0, 0, 0},
    {0xf0015000, 0xbf83f801, 0x007c0000, 0x000000f1, 0x3f9f80f1},
    {0xf0016000, 0xfc00f801, 0x000007fe, 0, 0x00000800},
    {0xf0017000, 0x0000007f, 0, 0x0000007f, 0x0000007f},
};

// One flash interface unit with its register block and one flash window per chip select. Only the
// first cs_count entries of flash_addr are meaningful. The others are zero, and mapping one of
// them would put a flash window at address 0, on top of the DRAM.
struct FiuUnit {
    const char* name;
    hwaddr regs_addr;
    int cs_count;
    hwaddr flash_addr[4];
};

// Init takes the child names from this table and realize the addresses, both by the index of the
// unit in s->fiu, so the table and that array must stay the same length and in the same order. The
// windows are 128 MiB apart, and the last one ends at 0xc0000000, where the registers of fiu3
// begin.
constexpr FiuUnit npcm7xx_fiu[2] = {
    {"fiu0", 0xfb000000, 2, {0x80000000, 0x88000000}},
    {"fiu3", 0xc0000000, 4, {0xa0000000, 0xa8000000, 0xb0000000, 0xb8000000}},
};

// An address range of a block that has no device model. The name identifies the placeholder
// created for it.
struct Placeholder {
    const char* name;
    hwaddr addr;
    uint64_t size;
};

constexpr Placeholder npcm7xx_unimplemented[] = {
    {"npcm7xx.shm", 0xc0001000, 4 * 1024},
    {"npcm7xx.vdmx", 0xe0800000, 4 * 1024},
    {"npcm7xx.pcierc", 0xe1000000, 64 * 1024},
    {"npcm7xx.kcs", 0xf0007000, 4 * 1024},
    {"npcm7xx.gfxi", 0xf000e000, 4 * 1024},
    {"npcm7xx.espi", 0xf009f000, 4 * 1024},
    {"npcm7xx.peci", 0xf0100000, 4 * 1024},
    {"npcm7xx.siox[1]", 0xf0101000, 4 * 1024},
    {"npcm7xx.siox[2]", 0xf0102000, 4 * 1024},
    {"npcm7xx.pspi1", 0xf0200000, 4 * 1024},
    {"npcm7xx.pspi2", 0xf0201000, 4 * 1024},
    {"npcm7xx.ahbpci", 0xf0400000, 1 * 1024 * 1024},
    {"npcm7xx.mcphy", 0xf05f0000, 64 * 1024},
    {"npcm7xx.gmac1", 0xf0802000, 8 * 1024},
    {"npcm7xx.gmac2", 0xf0804000, 8 * 1024},
    {"npcm7xx.vcd", 0xf0810000, 64 * 1024},
    {"npcm7xx.ece", 0xf0820000, 8 * 1024},
    {"npcm7xx.vdma", 0xf0822000, 8 * 1024},
    {"npcm7xx.usbd[0]", 0xf0830000, 4 * 1024},
    {"npcm7xx.usbd[1]", 0xf0831000, 4 * 1024},
    {"npcm7xx.usbd[2]", 0xf0832000, 4 * 1024},
    {"npcm7xx.usbd[3]", 0xf0833000, 4 * 1024},
    {"npcm7xx.usbd[4]", 0xf0834000, 4 * 1024},
    {"npcm7xx.usbd[5]", 0xf0835000, 4 * 1024},
    {"npcm7xx.usbd[6]", 0xf0836000, 4 * 1024},
    {"npcm7xx.usbd[7]", 0xf0837000, 4 * 1024},
    {"npcm7xx.usbd[8]", 0xf0838000, 4 * 1024},
    {"npcm7xx.usbd[9]", 0xf0839000, 4 * 1024},
    {"npcm7xx.sd", 0xf0840000, 8 * 1024},
    {"npcm7xx.pcimbx", 0xf0848000, 512 * 1024},
    {"npcm7xx.aes", 0xf0858000, 4 * 1024},
    {"npcm7xx.des", 0xf0859000, 4 * 1024},
    {"npcm7xx.sha", 0xf085a000, 4 * 1024},
    {"npcm7xx.secacc", 0xf085b000, 4 * 1024},
    {"npcm7xx.spixcs0", 0xf8000000, 16 * 1024 * 1024},
    {"npcm7xx.spixcs1", 0xf9000000, 16 * 1024 * 1024},
    {"npcm7xx.spix", 0xfb001000, 4 * 1024},
};

// Fuse array offsets of what the SoC programs at start-up.
constexpr size_t NPCM7XX_FUSE_ADC_CALIB = 24;
// The offsets are positions in the fuse array as npcm7xx_otp_write_nibbles() takes them.
constexpr size_t NPCM7XX_FUSE_DERIVATIVE = 64;
// The ADC's calibration readings: 0.5 V and 1.5 V against its internal reference of 2 V, on its 10-bit scale.
constexpr uint32_t NPCM7XX_ADC_R0_INPUT = 500000;
constexpr uint32_t NPCM7XX_ADC_R1_INPUT = 1500000;
// All three values are in microvolts, so the unit cancels out when a reading is divided by the
// reference.
constexpr uint32_t NPCM7XX_ADC_DEFAULT_IREF = 2000000;

// Sets up the clocks as the boot ROM would: the first PLL at 800 MHz and the clock selection that the kernel expects.
void npcm7xx_write_board_setup(ARMCPU*, const ArmBootInfo* info) {
    // The load instructions find their constants relative to the program counter, which reads 8
    // bytes ahead. The first one, at offset 0, adds 0x10 and reaches byte 24, the seventh word.
    // Adding or removing an instruction therefore means recomputing the offsets of the loads. The
    // stub overwrites r0 and r1 and returns through lr.
    static constexpr uint32_t board_setup[] = {
        0xe59f0010,  // ldr r0, clk_base_addr
        0xe59f1010,  // ldr r1, pllcon1_value
        0xe5801010,  // str r1, [r0, #16]
        0xe59f100c,  // ldr r1, clksel_value
        0xe5801004,  // str r1, [r0, #4]
        0xe12fff1e,  // bx lr
        0xf0801000,  // clk_base_addr
        0x00402101,  // pllcon1_value
        0x004aaba9,  // clksel_value
    };
    std::array<uint8_t, sizeof(board_setup)> bytes;
    for (size_t i = 0; i < std::size(board_setup); i++) {
        // Words are stored in little-endian order explicitly, so the guest sees the same
        // instructions whatever the byte order of the host.
        store_le<uint32_t>(&bytes[4 * i], board_setup[i]);
    }
    rom_add_blob_fixed("board-setup", bytes, info->board_setup_addr);
}

// The secondary CPUs wait here for the boot core to write their entry address into the boot register.
void npcm7xx_write_secondary_boot(ARMCPU*, const ArmBootInfo* info) {
    // The stub clears the register first, so a value left there from before is not taken for an
    // entry address. A wfe can also wake without a release, so the value is read again after each
    // wake-up and zero sends the CPU back to the wfe. Zero thus cannot serve as an entry address.
    // The beq offset of -5 words counts from 8 bytes past the branch: 24 + 8 - 20 = 12, the wfe.
    static constexpr uint32_t smpboot[] = {
        0xe59f2018,  // ldr r2, bootreg_addr
        0xe3a00000,  // mov r0, #0
        0xe5820000,  // str r0, [r2]
        0xe320f002,  // wfe
        0xe5921000,  // ldr r1, [r2]
        0xe1110001,  // tst r1, r1
        0x0afffffb,  // beq <wfe>
        0xe12fff11,  // bx r1
        NPCM7XX_SMP_BOOTREG_ADDR,
    };
    std::array<uint8_t, sizeof(smpboot)> bytes;
    for (size_t i = 0; i < std::size(smpboot); i++) {
        store_le<uint32_t>(&bytes[4 * i], smpboot[i]);
    }
    // The address comes from the boot information and not from the constant, so the blob follows
    // whatever smp_loader_start holds when the loader calls this.
    rom_add_blob_fixed("smpboot", bytes, info->smp_loader_start);
}

// Creates the children without realizing them, which leaves a board free to set properties on the
// SoC before npcm7xx_realize() configures and maps the parts.
void npcm7xx_init(Npcm7xx* s) {
    // The array is filled to its maximum whatever the chip variant. Realize brings up only the
    // first num_cpus of them.
    for (int i = 0; i < NPCM7XX_MAX_NUM_CPUS; i++) {
        s->cpu[size_t(i)] = object_new_child<ARMCPU>(s, "cpu[*]", ARM_CPU_TYPE_NAME("cortex-a9"));
    }
    s->a9mpcore = object_new_child<SysBusDevice>(s, "a9mpcore", "a9mpcore_priv");
    s->gcr = object_new_child<SysBusDevice>(s, "gcr", "npcm7xx-gcr");
    // A value set on the SoC under this name lands directly in the GCR device. The alias needs its
    // target, so it comes after the creation of gcr.
    object_property_add_alias(s, "power-on-straps", s->gcr, "power-on-straps");
    s->clk = object_new_child<SysBusDevice>(s, "clk", "npcm7xx-clk");
    s->key_storage = object_new_child<SysBusDevice>(s, "otp1", TYPE_NPCM7XX_KEY_STORAGE);
    s->fuse_array = object_new_child<SysBusDevice>(s, "otp2", TYPE_NPCM7XX_FUSE_ARRAY);
    s->mc = object_new_child<SysBusDevice>(s, "mc", "npcm7xx-mc");
    s->rng = object_new_child<SysBusDevice>(s, "rng", "npcm7xx-rng");
    s->adc = object_new_child<SysBusDevice>(s, "adc", "npcm7xx-adc");
    for (auto& tim : s->tim) {
        tim = object_new_child<SysBusDevice>(s, "tim[*]", "npcm7xx-timer");
    }
    for (auto& gpio : s->gpio) {
        gpio = object_new_child<SysBusDevice>(s, "gpio[*]", "npcm7xx-gpio");
    }
    for (auto& smbus : s->smbus) {
        smbus = object_new_child<SysBusDevice>(s, "smbus[*]", "npcm7xx-smbus");
    }
    s->ehci = object_new_child<SysBusDevice>(s, "ehci", "npcm7xx-ehci-usb");
    s->ohci = object_new_child<SysBusDevice>(s, "ohci", "sysbus-ohci");
    // The unit names come from the table because they are not a plain sequence: index 1 is fiu3.
    for (size_t i = 0; i < s->fiu.size(); i++) {
        s->fiu[i] = object_new_child<SysBusDevice>(s, npcm7xx_fiu[i].name, "npcm7xx-fiu");
    }
    for (auto& pwm : s->pwm) {
        pwm = object_new_child<SysBusDevice>(s, "pwm[*]", "npcm7xx-pwm");
    }
    for (auto& mft : s->mft) {
        mft = object_new_child<SysBusDevice>(s, "mft[*]", "npcm7xx-mft");
    }
    for (auto& emc : s->emc) {
        emc = object_new_child<SysBusDevice>(s, "emc[*]", TYPE_NPCM7XX_EMC);
    }
    s->mmc = object_new_child<SysBusDevice>(s, "mmc", "npcm7xx.sdhci");
}

// Writes the mask of disabled modules into the fuse array, least significant byte first. For the
// NPCM730, 0x00300395 becomes the bytes 95 03 30 00. Realize calls this after the fuse array has
// been realized, and gives the GCR the same mask, so the two sources agree.
void npcm7xx_init_fuses(Npcm7xx* s) {
    const Npcm7xxClass* nc = NPCM7XX_GET_CLASS(s);
    NPCM7xxOTPState* fuses = static_cast<NPCM7xxOTPState*>(static_cast<Object*>(s->fuse_array));
    // The chip's derivative word tells firmware which modules are disabled.
    uint8_t value[4];
    store_le<uint32_t>(value, nc->disabled_modules);
    npcm7xx_otp_write_nibbles(fuses, value, NPCM7XX_FUSE_DERIVATIVE);
}

void npcm7xx_write_adc_calibration(Npcm7xx* s) {
    NPCM7xxOTPState* fuses = static_cast<NPCM7xxOTPState*>(static_cast<Object*>(s->fuse_array));
    // The two readings the converter's calibration values hold, as it stores them.
    uint8_t values[4];
    // The reading is input * 1024 / reference: 500000 * 1024 / 2000000 = 256, and 768 for the
    // second input. The larger product is 1536000000, which still fits in 32 bits; an input above
    // about 4.19 V would overflow it.
    store_le<uint16_t>(&values[0], uint16_t(NPCM7XX_ADC_R0_INPUT * 1024u / NPCM7XX_ADC_DEFAULT_IREF));
    store_le<uint16_t>(&values[2], uint16_t(NPCM7XX_ADC_R1_INPUT * 1024u / NPCM7XX_ADC_DEFAULT_IREF));
    npcm7xx_otp_write_nibbles(fuses, values, NPCM7XX_FUSE_ADC_CALIB);
}

// Realizes a device, maps its region 0 and connects its output 0. Properties and clock inputs have
// to be set before the call, since realizing the device puts them to use. A negative irq means
// that no line is connected here, either because the device has none or because the caller wires
// several itself. A failure ends the program.
void npcm7xx_map(Npcm7xx* s, SysBusDevice* dev, hwaddr addr, int irq) {
    sysbus_realize(dev, &error_abort);
    sysbus_mmio_map(dev, 0, addr);
    // Zero is a valid input, the one the ADC uses, so only negative numbers mean "none".
    if (irq >= 0) {
        sysbus_connect_irq(dev, 0, npcm7xx_irq(s, irq));
    }
}

// Brings up the parts in dependency order: first the CPUs, then the MPCore block whose inputs
// npcm7xx_irq() hands out, then the clock controller that feeds the ADC, timers, PWM and MFT
// modules. Bad DRAM, a CPU or the GCR is reported through errp; the other realize calls abort on
// failure.
void npcm7xx_realize(Npcm7xx* s, Error** errp) {
    const Npcm7xxClass* nc = NPCM7XX_GET_CLASS(s);
    if (!s->dram) {
        error_set_msg(errp, "%s: NPCM7xx needs its dram-mr link", __func__);
        return;
    }
    // Exactly 2 GiB is accepted, since that much DRAM ends right where the first flash window
    // starts.
    if (memory_region_size(s->dram) > NPCM7XX_DRAM_MAX) {
        error_set_msg(errp, "%s: NPCM7xx cannot address more than %lu MiB of DRAM", __func__,
                      (unsigned long)(NPCM7XX_DRAM_MAX / (1024 * 1024)));
        return;
    }

    const int n = int(nc->num_cpus);
    for (int i = 0; i < n; i++) {
        Object* cpu = s->cpu[size_t(i)];
        // Two CPUs to a cluster.
        object_property_set_int(cpu, "mp-affinity", i, &error_abort);
        object_property_set_int(cpu, "reset-cbar", int64_t(NPCM7XX_GIC_CPU_IF_ADDR), &error_abort);
        // With high vectors the cores fetch their reset vector from 0xffff0000, the start of the
        // internal ROM, and not from the DRAM at address 0.
        object_property_set_bool(cpu, "reset-hivecs", true, &error_abort);
        // The cores have no security extensions.
        object_property_set_bool(cpu, "has_el3", false, &error_abort);
        if (!zdev_realize(static_cast<Device*>(cpu), nullptr, errp)) {
            return;
        }
    }

    // The CPU count must be the n used for the wiring below, because the position of the FIQ
    // outputs depends on it.
    zdev_prop_set_uint32(s->a9mpcore, "num-cpu", uint32_t(n));
    zdev_prop_set_uint32(s->a9mpcore, "num-irq", NPCM7XX_NUM_IRQ);
    sysbus_realize(s->a9mpcore, &error_abort);
    sysbus_mmio_map(s->a9mpcore, 0, NPCM7XX_CPUP_BA);
    for (int i = 0; i < n; i++) {
        Device* cpu = static_cast<Device*>(static_cast<Object*>(s->cpu[size_t(i)]));
        // The outputs are grouped by kind, not by CPU. With two CPUs, outputs 0 and 1 are their
        // IRQ lines and outputs 2 and 3 their FIQ lines.
        sysbus_connect_irq(s->a9mpcore, i, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
        sysbus_connect_irq(s->a9mpcore, i + n, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
    }

    // The L2 cache controller, which the kernel programs but which caches nothing here.
    sysbus_create_simple("l2x0", NPCM7XX_L2C_BA);

    zdev_prop_set_uint32(s->gcr, "disabled-modules", nc->disabled_modules);
    // The link gives the GCR access to the DRAM region and has to exist before the GCR is
    // realized. A failure there goes back to the caller through errp instead of aborting.
    object_property_add_const_link(s->gcr, "dram-mr", s->dram);
    if (!sysbus_realize(s->gcr, errp)) {
        return;
    }
    sysbus_mmio_map(s->gcr, 0, NPCM7XX_GCR_BA);

    npcm7xx_map(s, s->clk, NPCM7XX_CLK_BA, -1);
    npcm7xx_map(s, s->key_storage, NPCM7XX_OTP1_BA, -1);
    npcm7xx_map(s, s->fuse_array, NPCM7XX_OTP2_BA, -1);
    npcm7xx_init_fuses(s);
    npcm7xx_map(s, s->mc, NPCM7XX_MC_BA, -1);

    // A clock input has to be connected before its device is realized, so this precedes
    // npcm7xx_map() here and in the loops below.
    zdev_connect_clock_in(s->adc, "clock", zdev_get_clock_out(s->clk, "adc-clock"));
    npcm7xx_map(s, s->adc, NPCM7XX_ADC_BA, NPCM7XX_ADC_IRQ);
    // The calibration goes into the fuse array, not into the ADC itself, so it depends on the
    // array having been realized above.
    npcm7xx_write_adc_calibration(s);

    for (int j = 0; j < NPCM7XX_NR_TIMERS; j++) {
        SysBusDevice* tim = s->tim[size_t(j)];
        zdev_connect_clock_in(tim, "clock", zdev_get_clock_out(s->clk, "timer-clock"));
        // No interrupt is passed because a timer module has six outputs, five timers and a
        // watchdog, which are wired one by one below.
        npcm7xx_map(s, tim, npcm7xx_tim_addr[j], -1);
        for (int k = 0; k < 5; k++) {
            // The inputs are numbered module by module: timer 3 of module 1 gets 32 + 5 + 3 = 40.
            sysbus_connect_irq(tim, k, npcm7xx_irq(s, NPCM7XX_TIMER0_IRQ + 5 * j + k));
        }
        sysbus_connect_irq(tim, 5, npcm7xx_irq(s, NPCM7XX_WDG0_IRQ + j));
        // The watchdog asks the clock controller for the reset.
        zdev_connect_gpio_out_named(tim, "npcm7xx-clk-watchdog-reset-gpio-out", 0,
                                    zdev_get_gpio_in_named(s->clk, "npcm7xx-clk-watchdog-reset-gpio-in", j));
    }

    for (int k = 0; k < NPCM7XX_NR_UARTS; k++) {
        // The register shift of 2 spaces the UART's byte registers four bytes apart. UART k uses
        // the k-th serial backend of the host and interrupt 2 + k.
        serial_mm_init(get_system_memory_root(), npcm7xx_uart_addr[k], 2, npcm7xx_irq(s, NPCM7XX_UART0_IRQ + k), 115200,
                       serial_hd(k), DEVICE_ENDIAN_LITTLE);
    }

    npcm7xx_map(s, s->rng, NPCM7XX_RNG_BA, -1);

    for (int i = 0; i < NPCM7XX_NR_GPIOS; i++) {
        SysBusDevice* gpio = s->gpio[size_t(i)];
        const GpioBank& bank = npcm7xx_gpio[i];
        zdev_prop_set_uint32(gpio, "reset-pullup", bank.reset_pu);
        zdev_prop_set_uint32(gpio, "reset-pulldown", bank.reset_pd);
        zdev_prop_set_uint32(gpio, "reset-osrc", bank.reset_osrc);
        zdev_prop_set_uint32(gpio, "reset-odsc", bank.reset_odsc);
        npcm7xx_map(s, gpio, bank.addr, NPCM7XX_GPIO0_IRQ + i);
    }

    for (int k = 0; k < NPCM7XX_NR_SMBUS; k++) {
        // The modules lie 4 KiB apart with consecutive interrupts: module 1 is at 0xf0081000 and
        // uses interrupt 65.
        npcm7xx_map(s, s->smbus[size_t(k)], 0xf0080000 + 0x1000 * hwaddr(k), NPCM7XX_SMBUS0_IRQ + k);
    }

    zdev_prop_set_bit(s->ehci, "companion-enable", true);
    // The EHCI is realized before the OHCI because the OHCI refers to the EHCI's bus by name, and
    // that bus has to exist by then.
    npcm7xx_map(s, s->ehci, NPCM7XX_EHCI_BA, NPCM7XX_EHCI_IRQ);
    // The OHCI is the companion of the EHCI, on its bus.
    zdev_prop_set_string(s->ohci, "masterbus", "usb-bus.0");
    zdev_prop_set_uint32(s->ohci, "num-ports", 1);
    npcm7xx_map(s, s->ohci, NPCM7XX_OHCI_BA, NPCM7XX_OHCI_IRQ);

    for (int i = 0; i < NPCM7XX_NR_PWM_MODULES; i++) {
        SysBusDevice* pwm = s->pwm[size_t(i)];
        zdev_connect_clock_in(pwm, "clock", zdev_get_clock_out(s->clk, "apb3-clock"));
        // The steps of npcm7xx_map() are spelled out because that function connects output 0,
        // while module 1 needs its output 1 connected.
        sysbus_realize(pwm, &error_abort);
        sysbus_mmio_map(pwm, 0, npcm7xx_pwm_addr[i]);
        // Only channel i of module i reaches the interrupt controller.
        sysbus_connect_irq(pwm, i, npcm7xx_irq(s, NPCM7XX_PWM0_IRQ + i));
    }

    for (int k = 0; k < NPCM7XX_NR_MFT; k++) {
        SysBusDevice* mft = s->mft[size_t(k)];
        zdev_connect_clock_in(mft, "clock-in", zdev_get_clock_out(s->clk, "apb4-clock"));
        npcm7xx_map(s, mft, 0xf0180000 + 0x1000 * hwaddr(k), NPCM7XX_MFT0_IRQ + k);
    }

    for (int i = 0; i < NPCM7XX_NR_EMC; i++) {
        SysBusDevice* emc = s->emc[size_t(i)];
        npcm7xx_emc_set_number(emc, uint8_t(i));
        // Network configurations are matched by position: entry 0 belongs to the first controller.
        // A controller without a used entry is still realized and mapped, so the guest finds its
        // registers either way.
        NICDescription* nd = &nic_descriptions()[size_t(i)];
        if (nd->used) {
            zova_check_nic_model(nd, TYPE_NPCM7XX_EMC);
            zdev_set_nic_properties(emc, nd);
        }
        npcm7xx_map(s, emc, npcm7xx_emc_addr[i], -1);
        sysbus_connect_irq(emc, 0, npcm7xx_irq(s, npcm7xx_emc_irq[i][0]));
        sysbus_connect_irq(emc, 1, npcm7xx_irq(s, npcm7xx_emc_irq[i][1]));
    }

    for (size_t i = 0; i < s->fiu.size(); i++) {
        SysBusDevice* fiu = s->fiu[i];
        const FiuUnit& unit = npcm7xx_fiu[i];
        zdev_prop_set_int32(fiu, "cs-count", unit.cs_count);
        sysbus_realize(fiu, &error_abort);
        sysbus_mmio_map(fiu, 0, unit.regs_addr);
        for (int cs = 0; cs < unit.cs_count; cs++) {
            // Region 0 holds the registers, so the window of a chip select is region cs + 1. Chip
            // select 2 of fiu3 is region 3, at 0xb0000000.
            sysbus_mmio_map(fiu, cs + 1, unit.flash_addr[cs]);
        }
    }

    MemoryRegion* sysmem = get_system_memory_root();
    // The three on-chip memories are part of the SoC object and owned by it, unlike the DRAM,
    // which the board passes in through the link.
    memory_region_init_ram_migratable(&s->sram, s, "ram2", NPCM7XX_RAM2_SZ, &error_abort);
    memory_region_attach_subregion(sysmem, NPCM7XX_RAM2_BA, &s->sram);
    memory_region_init_ram_migratable(&s->ram3, s, "ram3", NPCM7XX_RAM3_SZ, &error_abort);
    memory_region_attach_subregion(sysmem, NPCM7XX_RAM3_BA, &s->ram3);
    memory_region_init_rom_migratable(&s->irom, s, "irom", NPCM7XX_ROM_SZ, &error_abort);
    memory_region_attach_subregion(sysmem, NPCM7XX_ROM_BA, &s->irom);

    npcm7xx_map(s, s->mmc, NPCM7XX_MMC_BA, NPCM7XX_MMC_IRQ);

    for (const Placeholder& p : npcm7xx_unimplemented) {
        create_unimplemented_device(p.name, p.addr, p.size);
    }
}

// The board must set this link before realizing the SoC, as realize refuses to run without it.
constexpr Property npcm7xx_properties[] = {
    PROPERTY_LINK(Npcm7xx, dram, "dram-mr", TYPE_MEMORY_REGION),
};

// Sets what the chip variants have in common. Their own class initializers add only the
// description, the disabled modules and the number of CPUs.
void npcm7xx_class_init(Npcm7xxClass* nc) {
    // Only a board, which supplies the DRAM and the straps, makes the SoC.
    nc->user_creatable = false;
    nc->realize = hook<npcm7xx_realize>;
    device_class_set_props(nc, npcm7xx_properties);
}

void npcm730_class_init(Npcm7xxClass* nc) {
    // The NPCM730 has no graphics, PCI or virtual UART blocks.
    nc->desc = "NPCM730 BMC SoC";
    // Realize passes this mask to the GCR and also writes it into the derivative fuses. It does
    // not itself leave out any device because of it.
    nc->disabled_modules = 0x00300395;
    nc->num_cpus = 2;
}

void npcm750_class_init(Npcm7xxClass* nc) {
    nc->desc = "NPCM750 BMC SoC";
    nc->disabled_modules = 0x00000000;
    nc->num_cpus = 2;
}

const TypeRegistration<Npcm7xx, Npcm7xxClass> npcm7xx_type{{
    .name = TYPE_NPCM7XX,
    .parent = TYPE_DEVICE,
    .instance_init = hook<npcm7xx_init>,
    .abstract = true,
    .class_init = hook<npcm7xx_class_init>,
}};

const TypeRegistration<Npcm7xx, Npcm7xxClass> npcm730_type{{
    .name = TYPE_NPCM730,
    .parent = TYPE_NPCM7XX,
    .class_init = hook<npcm730_class_init>,
}};

const TypeRegistration<Npcm7xx, Npcm7xxClass> npcm750_type{{
    .name = TYPE_NPCM750,
    .parent = TYPE_NPCM7XX,
    .class_init = hook<npcm750_class_init>,
}};

}  // namespace

// Looks up an input of the MPCore block by the numbering of NPCM7xxInterrupt. The calls during
// realize all come after that block has been realized.
IRQ* npcm7xx_irq(Npcm7xx* s, int n) { return zdev_get_gpio_in(s->a9mpcore, n); }

// Returns one boot description shared by the whole process, built on the first call. The reference
// is mutable, so whatever a caller fills in or changes stays in place for later callers. The two
// stub writers are stored next to the addresses that they read back from the structure when they
// are called.
ArmBootInfo& npcm7xx_binfo() {
    static ArmBootInfo binfo = [] {
        ArmBootInfo info;
        info.loader_start = NPCM7XX_LOADER_START;
        info.smp_loader_start = NPCM7XX_SMP_LOADER_START;
        info.smp_release_addr = NPCM7XX_SMP_BOOTREG_ADDR;
        info.gic_cpu_iface_addr = NPCM7XX_GIC_CPU_IF_ADDR;
        info.write_secondary_stub = npcm7xx_write_secondary_boot;
        info.board_id = -1;
        info.board_setup_addr = NPCM7XX_BOARD_SETUP_ADDR;
        info.write_board_setup_stub = npcm7xx_write_board_setup;
        return info;
    }();
    return binfo;
}

}  // namespace zova
