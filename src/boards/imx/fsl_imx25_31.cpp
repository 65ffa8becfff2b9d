// fsl-imx25, fsl-imx31: the i.MX25 and i.MX31 SoCs as container devices. Each creates its core, its vectored
// interrupt controller and its peripherals, maps them at their fixed addresses and wires them to the controller.

#include "boards/imx/fsl_imx25_31.h"

#include <algorithm>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Builds the two SoCs in two stages. The init hooks create the child devices and store their
// pointers; the realize hooks set properties, realize each part, map it and connect its interrupt.
// Realize starts with imx_core_realize, because imx_place takes interrupt inputs from the AVIC and
// the timers take a pointer to the clock controller. The address tables are indexed in step with
// the child arrays, so entry i places child i. The first reported error ends realize, and parts
// already mapped are not undone. Mapping the SDRAM is a separate call that works on RAM passed in
// by the caller.
constexpr hwaddr FSL_IMX25_31_AVIC_ADDR = 0x68000000;
constexpr hwaddr FSL_IMX25_31_CCM_ADDR = 0x53f80000;

// Where a part goes: the base of its first region and the AVIC input its first interrupt drives.
// The number is the AVIC's own input index, with no offset added.
struct Placement {
    hwaddr addr;
    int irq;
};

// Realizes a part, maps its first region and connects its first interrupt to the AVIC.
bool imx_place(SysBusDevice* avic, SysBusDevice* dev, hwaddr addr, int irq, Error** errp) {
    // Realize must come first, and a part that fails it is neither mapped nor wired.
    if (!sysbus_realize(dev, errp)) {
        return false;
    }
    sysbus_mmio_map(dev, 0, addr);
    // Input 0 is a valid number, so a negative value is what marks a part without a connection;
    // the i.MX31 watchdog passes -1.
    if (irq >= 0) {
        sysbus_connect_irq(dev, 0, zdev_get_gpio_in(avic, irq));
    }
    return true;
}

// The core, the AVIC in front of it and the clock controller, which both SoCs have at the same places.
bool imx_core_realize(ARMCPU* cpu, SysBusDevice* avic, SysBusDevice* ccm, Error** errp) {
    // The cast climbs to the common base Object and then down to Device. Neither step is checked
    // at run time.
    Device* core = static_cast<Device*>(static_cast<Object*>(cpu));
    // The || stops at the first failure, so the AVIC is not realized when the core fails. The core
    // comes first because its interrupt inputs are fetched just below.
    if (!zdev_realize(core, nullptr, errp) || !sysbus_realize(avic, errp)) {
        return false;
    }
    sysbus_mmio_map(avic, 0, FSL_IMX25_31_AVIC_ADDR);
    // AVIC output 0 drives the core's IRQ input and output 1 its FIQ input. Swapping the two
    // indexes would deliver normal interrupts as fast ones.
    sysbus_connect_irq(avic, 0, zdev_get_gpio_in(core, ARM_CPU_IRQ));
    sysbus_connect_irq(avic, 1, zdev_get_gpio_in(core, ARM_CPU_FIQ));
    // The clock controller gets a mapping but no interrupt connection. It is realized here so that
    // it is ready before the timers are handed a pointer to it.
    if (!sysbus_realize(ccm, errp)) {
        return false;
    }
    sysbus_mmio_map(ccm, 0, FSL_IMX25_31_CCM_ADDR);
    return true;
}

// Creates a ROM region in storage the caller supplies and maps it into system memory. When
// creation fails, errp carries the error and nothing is attached.
bool imx_rom(MemoryRegion* mr, Object* owner, const char* name, hwaddr addr, uint64_t size, Error** errp) {
    if (!memory_region_init_rom_migratable(mr, owner, name, size, errp)) {
        return false;
    }
    memory_region_attach_subregion(get_system_memory_root(), addr, mr);
    return true;
}

// The i.MX25.

constexpr Placement imx25_uart[FSL_IMX25_NUM_UARTS] = {
    {0x43f90000, 45}, {0x43f94000, 32}, {0x5000c000, 18}, {0x50008000, 5}, {0x5002c000, 40}};
// Addresses fall as the index rises: timer 0 is highest at 0x53f90000 and timer 3 lowest at
// 0x53f84000, on input 1. Sorting the entries would renumber the timers.
constexpr Placement imx25_gpt[FSL_IMX25_NUM_GPTS] = {
    {0x53f90000, 54}, {0x53f8c000, 53}, {0x53f88000, 29}, {0x53f84000, 1}};
constexpr Placement imx25_epit[FSL_IMX25_NUM_EPITS] = {{0x53f94000, 28}, {0x53f98000, 27}};
constexpr Placement imx25_i2c[FSL_IMX25_NUM_I2CS] = {{0x43f80000, 3}, {0x43f98000, 4}, {0x43f84000, 10}};
// The first two banks match the i.MX31 in address and input. The third shares its address but uses
// input 16 here and 56 there.
constexpr Placement imx25_gpio[FSL_IMX25_NUM_GPIOS] = {
    {0x53fcc000, 52}, {0x53fd0000, 51}, {0x53fa4000, 16}, {0x53f9c000, 23}};
constexpr Placement imx25_esdhc[FSL_IMX25_NUM_ESDHCS] = {{0x53fb4000, 9}, {0x53fb8000, 8}};
// The two controllers lie just 0x400 apart, within the same 4 KiB page.
constexpr Placement imx25_usb[FSL_IMX25_NUM_USBS] = {{0x53ff4000, 37}, {0x53ff4400, 35}};
constexpr Placement imx25_fec = {0x50038000, 57};
constexpr Placement imx25_rngc = {0x53fb0000, 22};
constexpr Placement imx25_wdt = {0x53fdc000, 55};
constexpr hwaddr IMX25_ROM0_ADDR = 0x00000000;
constexpr hwaddr IMX25_ROM1_ADDR = 0x00404000;
constexpr uint64_t IMX25_ROM_SIZE = 0x4000;
constexpr hwaddr IMX25_IRAM_ADDR = 0x78000000;
constexpr uint64_t IMX25_IRAM_SIZE = 0x20000;
// The alias starts after the real RAM, at 0x78020000, and 0x78020000 + 0x7fe0000 = 0x80000000,
// which is where the SDRAM begins. A change to the RAM size has to be matched here.
constexpr uint64_t IMX25_IRAM_ALIAS_SIZE = 0x7fe0000;

// Only creates the children, each under the SoC as parent; properties, mappings and interrupts
// wait for realize. Realize uses these pointers without checking them, so a part added there must
// also be created here.
void fsl_imx25_init(FslImx25* s) {
    s->cpu = object_new_child<ARMCPU>(s, "cpu", ARM_CPU_TYPE_NAME("arm926"));
    s->avic = object_new_child<SysBusDevice>(s, "avic", "imx.avic");
    s->ccm = object_new_child<SysBusDevice>(s, "ccm", "imx25.ccm");
    // The loop variable is a reference, so the assignment fills the array slot itself.
    for (auto& uart : s->uart) {
        uart = object_new_child<SysBusDevice>(s, "uart[*]", "imx.serial");
    }
    for (auto& gpt : s->gpt) {
        gpt = object_new_child<IMXGPT>(s, "gpt[*]", TYPE_IMX25_GPT);
    }
    for (auto& epit : s->epit) {
        epit = object_new_child<ImxEpit>(s, "epit[*]", TYPE_IMX_EPIT);
    }
    s->fec = object_new_child<SysBusDevice>(s, "fec", "imx.fec");
    s->rngc = object_new_child<SysBusDevice>(s, "rngc", "imx.rngc");
    for (auto& i2c : s->i2c) {
        i2c = object_new_child<SysBusDevice>(s, "i2c[*]", "imx.i2c");
    }
    for (auto& gpio : s->gpio) {
        gpio = object_new_child<SysBusDevice>(s, "gpio[*]", "imx.gpio");
    }
    for (auto& esdhc : s->esdhc) {
        esdhc = object_new_child<SysBusDevice>(s, "sdhc[*]", "imx-usdhc");
    }
    for (auto& usb : s->usb) {
        usb = object_new_child<SysBusDevice>(s, "usb[*]", "usb-chipidea");
    }
    s->wdt = object_new_child<SysBusDevice>(s, "wdt", "imx2.wdt");
}

// Brings up the core group, then the peripherals, then the on-chip memories. Properties are set
// before imx_place, since that call realizes the part.
void fsl_imx25_realize(FslImx25* s, Error** errp) {
    if (!imx_core_realize(s->cpu, s->avic, s->ccm, errp)) {
        return;
    }
    for (int i = 0; i < FSL_IMX25_NUM_UARTS; i++) {
        // UART i gets the host's serial port i, so the order of the table decides which port a
        // guest UART appears on.
        zdev_prop_set_chr(s->uart[size_t(i)], "chardev", serial_hd(i));
        if (!imx_place(s->avic, s->uart[size_t(i)], imx25_uart[i].addr, imx25_uart[i].irq, errp)) {
            return;
        }
    }
    // The same clock controller child, seen as the type the timers' ccm field needs. The cast is
    // unchecked and relies on init having created an imx25.ccm.
    IMXCCMState* ccm = static_cast<IMXCCMState*>(static_cast<Object*>(s->ccm));
    for (int i = 0; i < FSL_IMX25_NUM_GPTS; i++) {
        // The pointer is stored before the timer is realized, and the timer borrows the
        // controller, which stays a child of the SoC.
        s->gpt[size_t(i)]->ccm = ccm;
        if (!imx_place(s->avic, s->gpt[size_t(i)], imx25_gpt[i].addr, imx25_gpt[i].irq, errp)) {
            return;
        }
    }
    for (int i = 0; i < FSL_IMX25_NUM_EPITS; i++) {
        s->epit[size_t(i)]->ccm = ccm;
        if (!imx_place(s->avic, s->epit[size_t(i)], imx25_epit[i].addr, imx25_epit[i].irq, errp)) {
            return;
        }
    }
    // Passes on the SoC's own fec-phy-num value, so a board has to set that property before it
    // realizes the SoC.
    zdev_prop_set_uint32(s->fec, "phy-num", s->phy_num);
    // The Ethernet controller takes the first network configuration; later entries are not used
    // here.
    zdev_set_nic_properties(s->fec, &nic_descriptions()[0]);
    if (!imx_place(s->avic, s->fec, imx25_fec.addr, imx25_fec.irq, errp) ||
        !imx_place(s->avic, s->rngc, imx25_rngc.addr, imx25_rngc.irq, errp)) {
        return;
    }
    for (int i = 0; i < FSL_IMX25_NUM_I2CS; i++) {
        if (!imx_place(s->avic, s->i2c[size_t(i)], imx25_i2c[i].addr, imx25_i2c[i].irq, errp)) {
            return;
        }
    }
    for (int i = 0; i < FSL_IMX25_NUM_GPIOS; i++) {
        if (!imx_place(s->avic, s->gpio[size_t(i)], imx25_gpio[i].addr, imx25_gpio[i].irq, errp)) {
            return;
        }
    }
    for (int i = 0; i < FSL_IMX25_NUM_ESDHCS; i++) {
        SysBusDevice* sdhc = s->esdhc[size_t(i)];
        zdev_prop_set_uint8(sdhc, "sd-spec-version", 2);
        zdev_prop_set_uint64(sdhc, "capareg", 0x07e20000);
        zdev_prop_set_uint8(sdhc, "vendor", 1);
        if (!imx_place(s->avic, sdhc, imx25_esdhc[i].addr, imx25_esdhc[i].irq, errp)) {
            return;
        }
    }
    for (int i = 0; i < FSL_IMX25_NUM_USBS; i++) {
        // A failure here goes to error_abort instead of the caller's errp, which is why the result
        // is not tested. The watchdog below is handled the same way.
        imx_place(s->avic, s->usb[size_t(i)], imx25_usb[i].addr, imx25_usb[i].irq, &error_abort);
    }
    // Here the watchdog has its pretimeout enabled and its interrupt wired, whereas the i.MX31
    // code does neither.
    zdev_prop_set_bit(s->wdt, "pretimeout-support", true);
    imx_place(s->avic, s->wdt, imx25_wdt.addr, imx25_wdt.irq, &error_abort);

    if (!imx_rom(&s->rom[0], s, "imx25.rom0", IMX25_ROM0_ADDR, IMX25_ROM_SIZE, errp) ||
        !imx_rom(&s->rom[1], s, "imx25.rom1", IMX25_ROM1_ADDR, IMX25_ROM_SIZE, errp)) {
        return;
    }
    // The RAM is attached only after its creation has succeeded, and the alias below needs it as
    // its target.
    if (!memory_region_init_ram_migratable(&s->iram, nullptr, "imx25.iram", IMX25_IRAM_SIZE, errp)) {
        return;
    }
    memory_region_attach_subregion(get_system_memory_root(), IMX25_IRAM_ADDR, &s->iram);
    // The internal RAM repeats over the rest of its window.
    memory_region_init_as_alias(&s->iram_alias, s, "imx25.iram_alias", &s->iram, 0, IMX25_IRAM_ALIAS_SIZE);
    memory_region_attach_subregion(get_system_memory_root(), IMX25_IRAM_ADDR + IMX25_IRAM_SIZE, &s->iram_alias);
}

// Lets a board choose the PHY number, 0 by default. The value lands in phy_num and is read once,
// during realize.
constexpr Property fsl_imx25_properties[] = {
    PROPERTY(FslImx25, phy_num, "fec-phy-num", 0),
};

void fsl_imx25_class_init(DeviceClass* dc) {
    device_class_set_props(dc, fsl_imx25_properties);
    dc->realize = hook<fsl_imx25_realize>;
    dc->desc = "i.MX25 SOC";
    // Only a board, which supplies the RAM, makes the SoC.
    dc->user_creatable = false;
}

// The i.MX31.

constexpr Placement imx31_uart[FSL_IMX31_NUM_UARTS] = {{0x43f90000, 45}, {0x43f94000, 32}};
// The single timer sits where the i.MX25 has its timer 0, but on input 29 instead of 54.
constexpr Placement imx31_gpt = {0x53f90000, 29};
constexpr Placement imx31_epit[FSL_IMX31_NUM_EPITS] = {{0x53f94000, 28}, {0x53f98000, 27}};
// Same addresses as on the i.MX25, with the inputs of the first and third controllers exchanged:
// 10, 4, 3 against 3, 4, 10.
constexpr Placement imx31_i2c[FSL_IMX31_NUM_I2CS] = {{0x43f80000, 10}, {0x43f98000, 4}, {0x43f84000, 3}};
constexpr Placement imx31_gpio[FSL_IMX31_NUM_GPIOS] = {{0x53fcc000, 52}, {0x53fd0000, 51}, {0x53fa4000, 56}};
// A bare address instead of a Placement, because this watchdog is placed without an interrupt.
constexpr hwaddr IMX31_WDT_ADDR = 0x53fdc000;
constexpr hwaddr IMX31_SECURE_ROM_ADDR = 0x00000000;
constexpr hwaddr IMX31_ROM_ADDR = 0x00404000;
constexpr uint64_t IMX31_ROM_SIZE = 0x4000;
constexpr hwaddr IMX31_IRAM_ADDR = 0x1fffc000;
constexpr uint64_t IMX31_IRAM_SIZE = 0x4000;
// Here the alias lies below the RAM: 0x10000000 + 0xffc0000 = 0x1ffc0000, so it ends before the
// RAM's base of 0x1fffc000.
constexpr hwaddr IMX31_IRAM_ALIAS_ADDR = 0x10000000;
constexpr uint64_t IMX31_IRAM_ALIAS_SIZE = 0xffc0000;

// Creates the smaller i.MX31 set, with one general purpose timer held as a plain pointer instead
// of an array.
void fsl_imx31_init(FslImx31* s) {
    s->cpu = object_new_child<ARMCPU>(s, "cpu", ARM_CPU_TYPE_NAME("arm1136"));
    s->avic = object_new_child<SysBusDevice>(s, "avic", "imx.avic");
    s->ccm = object_new_child<SysBusDevice>(s, "ccm", "imx31.ccm");
    for (auto& uart : s->uart) {
        uart = object_new_child<SysBusDevice>(s, "uart[*]", "imx.serial");
    }
    s->gpt = object_new_child<IMXGPT>(s, "gpt", TYPE_IMX31_GPT);
    for (auto& epit : s->epit) {
        epit = object_new_child<ImxEpit>(s, "epit[*]", TYPE_IMX_EPIT);
    }
    for (auto& i2c : s->i2c) {
        i2c = object_new_child<SysBusDevice>(s, "i2c[*]", "imx.i2c");
    }
    for (auto& gpio : s->gpio) {
        gpio = object_new_child<SysBusDevice>(s, "gpio[*]", "imx.gpio");
    }
    s->wdt = object_new_child<SysBusDevice>(s, "wdt", "imx2.wdt");
}

// Follows the same order as the i.MX25: core group first, peripherals next, memories last.
void fsl_imx31_realize(FslImx31* s, Error** errp) {
    if (!imx_core_realize(s->cpu, s->avic, s->ccm, errp)) {
        return;
    }
    for (int i = 0; i < FSL_IMX31_NUM_UARTS; i++) {
        zdev_prop_set_chr(s->uart[size_t(i)], "chardev", serial_hd(i));
        if (!imx_place(s->avic, s->uart[size_t(i)], imx31_uart[i].addr, imx31_uart[i].irq, errp)) {
            return;
        }
    }
    IMXCCMState* ccm = static_cast<IMXCCMState*>(static_cast<Object*>(s->ccm));
    s->gpt->ccm = ccm;
    if (!imx_place(s->avic, s->gpt, imx31_gpt.addr, imx31_gpt.irq, errp)) {
        return;
    }
    for (int i = 0; i < FSL_IMX31_NUM_EPITS; i++) {
        s->epit[size_t(i)]->ccm = ccm;
        if (!imx_place(s->avic, s->epit[size_t(i)], imx31_epit[i].addr, imx31_epit[i].irq, errp)) {
            return;
        }
    }
    for (int i = 0; i < FSL_IMX31_NUM_I2CS; i++) {
        if (!imx_place(s->avic, s->i2c[size_t(i)], imx31_i2c[i].addr, imx31_i2c[i].irq, errp)) {
            return;
        }
    }
    for (int i = 0; i < FSL_IMX31_NUM_GPIOS; i++) {
        // Turns edge selection off before the bank is realized. The i.MX25 code leaves this
        // property at its default.
        zdev_prop_set_bit(s->gpio[size_t(i)], "has-edge-sel", false);
        if (!imx_place(s->avic, s->gpio[size_t(i)], imx31_gpio[i].addr, imx31_gpio[i].irq, errp)) {
            return;
        }
    }
    // The watchdog's interrupt is not wired.
    imx_place(s->avic, s->wdt, IMX31_WDT_ADDR, -1, &error_abort);

    if (!imx_rom(&s->secure_rom, s, "imx31.secure_rom", IMX31_SECURE_ROM_ADDR, IMX31_ROM_SIZE, errp) ||
        !imx_rom(&s->rom, s, "imx31.rom", IMX31_ROM_ADDR, IMX31_ROM_SIZE, errp)) {
        return;
    }
    if (!memory_region_init_ram_migratable(&s->iram, nullptr, "imx31.iram", IMX31_IRAM_SIZE, errp)) {
        return;
    }
    memory_region_attach_subregion(get_system_memory_root(), IMX31_IRAM_ADDR, &s->iram);
    memory_region_init_as_alias(&s->iram_alias, s, "imx31.iram_alias", &s->iram, 0, IMX31_IRAM_ALIAS_SIZE);
    memory_region_attach_subregion(get_system_memory_root(), IMX31_IRAM_ALIAS_ADDR, &s->iram_alias);
}

void fsl_imx31_class_init(DeviceClass* dc) {
    dc->realize = hook<fsl_imx31_realize>;
    dc->desc = "i.MX31 SOC";
    // Only a board, which supplies the RAM, makes the SoC.
    dc->user_creatable = false;
}

// The file-local init and class hooks are reached only through this record, which ties them to the
// type name and the state struct.
const TypeRegistration<FslImx25> fsl_imx25_type{{
    .name = TYPE_FSL_IMX25,
    .parent = TYPE_DEVICE,
    .instance_init = hook<fsl_imx25_init>,
    .class_init = hook<fsl_imx25_class_init>,
}};

const TypeRegistration<FslImx31> fsl_imx31_type{{
    .name = TYPE_FSL_IMX31,
    .parent = TYPE_DEVICE,
    .instance_init = hook<fsl_imx31_init>,
    .class_init = hook<fsl_imx31_class_init>,
}};

}  // namespace

// Maps the RAM once, then walks the banks to find one that is partly filled and covers its
// remainder with the alias. With 384 MiB, bank 0 is full and bank 1 holds 0x08000000 bytes, so the
// alias goes to 0x98000000, is 0x08000000 long and starts at RAM offset 0x10000000.
void fsl_imx25_31_map_sdram(MemoryRegion* ram, uint64_t ram_size, MemoryRegion* alias, Object* owner) {
    MemoryRegion* sysmem = get_system_memory_root();
    memory_region_attach_subregion(sysmem, FSL_IMX25_31_SDRAM0_ADDR, ram);
    struct Bank {
        hwaddr addr;
        uint64_t size;
    };
    // The second bank starts at 0x90000000, exactly where the first ends, so a single mapping of
    // the RAM can run across both.
    static constexpr Bank banks[] = {
        {FSL_IMX25_31_SDRAM0_ADDR, FSL_IMX25_31_SDRAM_BANK_SIZE},
        {FSL_IMX25_31_SDRAM0_ADDR + FSL_IMX25_31_SDRAM_BANK_SIZE, FSL_IMX25_31_SDRAM_BANK_SIZE},
    };
    // What the RAM leaves of a bank repeats it; at most one bank is partly used.
    uint32_t left = uint32_t(ram_size);
    // Where the current bank's contents begin within the RAM, so that the alias shows that bank's
    // own data.
    uint64_t offset = 0;
    for (const Bank& bank : banks) {
        // A bank that would hold no RAM gets no alias: with 128 MiB the second bank is left alone.
        if (!left) {
            break;
        }
        const uint64_t used = std::min<uint64_t>(left, bank.size);
        left -= uint32_t(used);
        // At 256 or 512 MiB both tests miss and the alias record is never initialized, so a caller
        // cannot count on it being in use.
        if (used < bank.size) {
            memory_region_init_as_alias(alias, owner, "ram.alias", ram, offset, bank.size - used);
            memory_region_attach_subregion(sysmem, bank.addr + used, alias);
        }
        offset += bank.size;
    }
}

}  // namespace zova
