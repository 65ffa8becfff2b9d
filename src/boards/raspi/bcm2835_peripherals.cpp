// The BCM2835 peripheral block: it creates each peripheral, maps it into the 16 MiB container, wires its
// interrupt to the interrupt controller and builds the VideoCore's view of memory.

#include "boards/raspi/bcm2835_peripherals.h"

#include "base/util/error.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "hw/misc/unimp.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// The container spans 16 MiB, so each offset below plus the size of its block must stay under
// 0x1000000; the highest one used is DMA15_OFFSET at 0xe05000.
constexpr hwaddr BCM2835_PERI_SIZE = 0x1000000;
// Where the container appears in the VideoCore's address space. It falls inside the second 1 GiB
// window, 0x40000000 to 0x7fffffff, which RAM may also fill.
constexpr hwaddr BCM2835_VC_PERI_BASE = 0x7e000000;
// Nine slots of 16 bytes, for channels 0 to 8. A channel with a higher number needs a larger
// region.
constexpr hwaddr BCM2835_MBOX_SIZE = 0x90;

// Offsets in the container.
constexpr hwaddr ST_OFFSET = 0x003000;
constexpr hwaddr MPHI_OFFSET = 0x006000;
constexpr hwaddr DMA_OFFSET = 0x007000;
constexpr hwaddr ARMCTRL_IC_OFFSET = 0x00b200;
constexpr hwaddr ARMCTRL_0_SBM_OFFSET = 0x00b800;
constexpr hwaddr PM_OFFSET = 0x100000;
constexpr hwaddr CPRMAN_OFFSET = 0x101000;
constexpr hwaddr RNG_OFFSET = 0x104000;
constexpr hwaddr GPIO_OFFSET = 0x200000;
constexpr hwaddr UART0_OFFSET = 0x201000;
constexpr hwaddr MMCI0_OFFSET = 0x202000;
constexpr hwaddr THERMAL_OFFSET = 0x212000;
constexpr hwaddr AUX_OFFSET = 0x215000;
constexpr hwaddr EMMC1_OFFSET = 0x300000;
constexpr hwaddr USB_OTG_OFFSET = 0x980000;
constexpr hwaddr DMA15_OFFSET = 0xe05000;

// Channels of the mailbox.
constexpr hwaddr MBOX_CHAN_FB = 1;
// A channel number is used twice in realize: shifted left by 4 it is the offset of the slot in the
// mailbox region, and unshifted it is the input of the mailbox device that the channel's interrupt
// drives.
constexpr hwaddr MBOX_CHAN_PROPERTY = 8;

// Inputs of the interrupt controller.
constexpr int INTERRUPT_USB = 9;
// The first of eleven consecutive inputs: channel n of 0 to 10 uses 16 + n, so channel 10 ends at
// 26, just below the shared input 27.
constexpr int INTERRUPT_DMA0 = 16;
constexpr int INTERRUPT_DMA_OR = 27;
constexpr int INTERRUPT_AUX = 29;
constexpr int INTERRUPT_HOSTPORT = 32;
constexpr int INTERRUPT_SDIO = 56;
constexpr int INTERRUPT_UART0 = 57;
constexpr int INTERRUPT_ARASANSDIO = 62;
// Counted among the controller's "arm-irq" inputs, not the "gpu-irq" ones that the other numbers
// here index, so it must not be passed to gpu_irq().
constexpr int INTERRUPT_ARM_MAILBOX = 1;

// Data request lines of the DMA controller.
constexpr int DREQ_SDHOST = 13;

struct UnimpBlock {
    const char* name;
    hwaddr offset;
    hwaddr size;
};

constexpr UnimpBlock unimp_blocks[] = {
    {"bcm2835-txp", 0x004000, 0x1000}, {"bcm2835-sp804", 0x00b400, 0x40},   {"bcm2835-i2s", 0x203000, 0x100},
    {"bcm2835-smi", 0x600000, 0x100},  {"bcm2835-spi0", 0x204000, 0x20},    {"bcm2835-spis", 0x214000, 0x100},
    {"bcm2835-i2c0", 0x205000, 0x20},  {"bcm2835-i2c1", 0x804000, 0x20},    {"bcm2835-i2c2", 0x805000, 0x20},
    {"bcm2835-otp", 0x20f000, 0x80},   {"bcm2835-dbus", 0x900000, 0x8000},  {"bcm2835-ave0", 0x910000, 0x8000},
    {"bcm2835-v3d", 0xc00000, 0x1000}, {"bcm2835-sdramc", 0xe00000, 0x100},
};

/// A placeholder over a block that is not modelled, below any real device in the same range.
void create_unimp(Bcm2835Peripherals* s, const UnimpBlock& block) {
    // The block's name also becomes the name of the child object, so names in the table must
    // differ from each other and from the children made in instance_init.
    SysBusDevice* dev = object_new_child<SysBusDevice>(s, block.name, TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_string(dev, "name", block.name);
    zdev_prop_set_uint64(dev, "size", block.size);
    sysbus_realize(dev, &error_fatal);
    // The priority of -1000 lets a device attached at the default priority win wherever ranges
    // overlap, whichever of the two was attached first.
    memory_region_attach_subregion_prio(&s->peri_mr, block.offset, sysbus_mmio_get_region(dev, 0), -1000);
}

IRQ* gpu_irq(Bcm2835Peripherals* s, int n) { return zdev_get_gpio_in_named(s->ic, "gpu-irq", n); }

// Creates the children and the links between them but realizes none, so that the owner can still
// set properties, including the aliased ones, before realize runs. Order matters where a link or
// alias names another child: its target has to exist already.
void bcm2835_peripherals_instance_init(Bcm2835Peripherals* s) {
    memory_region_init_container(&s->peri_mr, s, TYPE_BCM2835_PERIPHERALS, BCM2835_PERI_SIZE);
    sysbus_init_mmio(s, &s->peri_mr);
    // The full 32-bit bus space, 4 GiB. The shift needs a 64-bit operand, since shifting a 32-bit
    // one by 32 is undefined.
    memory_region_init_container(&s->gpu_bus_mr, s, "bcm2835-gpu", uint64_t{1} << 32);
    memory_region_init_container(&s->mbox_mr, s, "bcm2835-mbox", BCM2835_MBOX_SIZE);

    s->ic = object_new_child<SysBusDevice>(s, "ic", "bcm2835-ic");
    s->systmr = object_new_child<SysBusDevice>(s, "systimer", "bcm2835-sys-timer");
    s->uart0 = object_new_child<SysBusDevice>(s, "uart0", "pl011");
    s->aux = object_new_child<SysBusDevice>(s, "aux", "bcm2835-aux");
    s->mboxes = object_new_child<SysBusDevice>(s, "mbox", "bcm2835-mbox");
    // The mailbox device gets the region itself, not its contents: the slots behind it are
    // attached only in realize, once the framebuffer and property devices have their registers.
    object_property_add_const_link(s->mboxes, "mbox-mr", &s->mbox_mr);
    s->fb = object_new_child<SysBusDevice>(s, "fb", "bcm2835-fb");
    // The bus space is still empty here. Linking it now works because the link refers to the
    // region object, which realize fills with RAM and peripherals.
    object_property_add_const_link(s->fb, "dma-mr", &s->gpu_bus_mr);
    // Setting "vcram-size" on this block sets it on the framebuffer. Realize reads it back under
    // the same name to place the video RAM.
    object_property_add_alias(s, "vcram-size", s->fb, "vcram-size");
    s->property = object_new_child<SysBusDevice>(s, "property", "bcm2835-property");
    object_property_add_const_link(s->property, "fb", s->fb);
    object_property_add_const_link(s->property, "dma-mr", &s->gpu_bus_mr);
    object_property_add_alias(s, "board-rev", s->property, "board-rev");
    s->rng = object_new_child<SysBusDevice>(s, "rng", "bcm2835-rng");
    s->sdhci = object_new_child<SysBusDevice>(s, "sdhci", "generic-sdhci");
    s->sdhost = object_new_child<SysBusDevice>(s, "sdhost", "bcm2835-sdhost");
    s->dma = object_new_child<SysBusDevice>(s, "dma", "bcm2835-dma");
    object_property_add_const_link(s->dma, "dma-mr", &s->gpu_bus_mr);
    s->orgated_dma_irq = zdev_new(TYPE_OR_IRQ);
    object_property_add_child(s, "orgated-dma-irq", s->orgated_dma_irq);
    // Adding the gate as a child gave the parent a reference of its own, so the one from zdev_new
    // is dropped and the gate lives as long as this block.
    object_unref(s->orgated_dma_irq);
    // One input for each of DMA channels 11 to 14. The count has to be set before the gate is
    // realized.
    zdev_prop_set_uint16(s->orgated_dma_irq, "num-lines", 4);
    s->thermal = object_new_child<SysBusDevice>(s, "thermal", "bcm2835-thermal");
    s->gpio = object_new_child<SysBusDevice>(s, "gpio", "bcm2835_gpio");
    // The GPIO block is linked to the SD buses of both controllers, so both must be created before
    // it.
    object_property_add_const_link(s->gpio, "sdbus-sdhci", zdev_get_child_bus(s->sdhci, "sd-bus"));
    object_property_add_const_link(s->gpio, "sdbus-sdhost", zdev_get_child_bus(s->sdhost, "sd-bus"));
    s->mphi = object_new_child<SysBusDevice>(s, "mphi", "bcm2835-mphi");
    s->dwc2 = object_new_child<SysBusDevice>(s, "dwc2", "dwc2-usb");
    s->cprman = object_new_child<SysBusDevice>(s, "cprman", "bcm2835-cprman");
    s->powermgt = object_new_child<SysBusDevice>(s, "powermgt", "bcm2835-powermgt");
}

// Each child goes through the same steps: set its properties, realize it, map its registers,
// connect its interrupts. The first child that fails leaves its error in errp and ends the
// function, so nothing after it is mapped or wired.
void bcm2835_peripherals_realize(Bcm2835Peripherals* s, Error** errp) {
    // The SoC always gives the RAM before realize.
    auto* ram = static_cast<MemoryRegion*>(object_property_get_link(s, "ram", &error_abort));
    const uint64_t ram_size = memory_region_size(ram);

    // The peripherals and RAM as the VideoCore sees them: RAM in each of the four cache-alias ranges.
    memory_region_init_as_alias(&s->peri_mr_alias, s, TYPE_BCM2835_PERIPHERALS, &s->peri_mr, 0, BCM2835_PERI_SIZE);
    // Priority 1 puts the peripherals above the RAM aliases, which have 0. With 1 GiB of RAM the
    // alias at 0x40000000 reaches 0x7fffffff and would otherwise compete for 0x7e000000.
    memory_region_attach_subregion_prio(&s->gpu_bus_mr, BCM2835_VC_PERI_BASE, &s->peri_mr_alias, 1);
    for (size_t n = 0; n < s->ram_alias.size(); n++) {
        memory_region_init_as_alias(&s->ram_alias[n], s, "bcm2835-gpu-ram-alias[*]", ram, 0, ram_size);
        // The windows start at n * 1 GiB: 0, 0x40000000, 0x80000000 and 0xc0000000. The same RAM
        // shows through each of them.
        memory_region_attach_subregion_prio(&s->gpu_bus_mr, hwaddr(n) << 30, &s->ram_alias[n], 0);
    }

    // The interrupt controller comes first because the later devices connect to its inputs.
    if (!sysbus_realize(s->ic, errp)) {
        return;
    }
    if (!sysbus_realize(s->cprman, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, CPRMAN_OFFSET, sysbus_mmio_get_region(s->cprman, 0));
    // The UART takes its clock from the clock manager, so this connection is made after that one
    // is realized and before the UART is.
    zdev_connect_clock_in(s->uart0, "clk", zdev_get_clock_out(s->cprman, "uart-out"));

    memory_region_attach_subregion(&s->peri_mr, ARMCTRL_IC_OFFSET, sysbus_mmio_get_region(s->ic, 0));
    // The controller's outputs become the outputs of this block, so its owner can wire them to the
    // CPU without reaching into the child.
    sysbus_pass_irq(s, s->ic);

    if (!sysbus_realize(s->systmr, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, ST_OFFSET, sysbus_mmio_get_region(s->systmr, 0));
    // Timer output n goes to input n, so inputs 0 to 3 belong to the system timer.
    for (int n = 0; n < 4; n++) {
        sysbus_connect_irq(s->systmr, n, gpu_irq(s, n));
    }

    zdev_prop_set_chr(s->uart0, "chardev", serial_hd(0));
    if (!sysbus_realize(s->uart0, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, UART0_OFFSET, sysbus_mmio_get_region(s->uart0, 0));
    sysbus_connect_irq(s->uart0, 0, gpu_irq(s, INTERRUPT_UART0));

    zdev_prop_set_chr(s->aux, "chardev", serial_hd(1));
    if (!sysbus_realize(s->aux, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, AUX_OFFSET, sysbus_mmio_get_region(s->aux, 0));
    sysbus_connect_irq(s->aux, 0, gpu_irq(s, INTERRUPT_AUX));

    if (!sysbus_realize(s->mboxes, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, ARMCTRL_0_SBM_OFFSET, sysbus_mmio_get_region(s->mboxes, 0));
    sysbus_connect_irq(s->mboxes, 0, zdev_get_gpio_in_named(s->ic, "arm-irq", INTERRUPT_ARM_MAILBOX));

    // The video RAM is the top of RAM.
    LocalError err;
    // A number cannot signal failure, so the error is caught locally and tested before the value
    // is used.
    const uint64_t vcram_size = object_property_get_uint(s, "vcram-size", err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // With 1 GiB of RAM and 64 MiB of video RAM the base is 0x40000000 - 0x04000000 = 0x3c000000.
    // The framebuffer has to know it before it is realized.
    if (!object_property_set_uint(s->fb, "vcram-base", ram_size - vcram_size, errp)) {
        return;
    }
    if (!sysbus_realize(s->fb, errp)) {
        return;
    }
    // Channel 1 lands at offset 0x10 of the mailbox region, and its interrupt goes to the mailbox
    // device rather than straight to the interrupt controller.
    memory_region_attach_subregion(&s->mbox_mr, MBOX_CHAN_FB << 4, sysbus_mmio_get_region(s->fb, 0));
    sysbus_connect_irq(s->fb, 0, zdev_get_gpio_in(s->mboxes, int(MBOX_CHAN_FB)));

    if (!sysbus_realize(s->property, errp)) {
        return;
    }
    // Channel 8 lands at 0x80, the last slot that fits in the 0x90 bytes.
    memory_region_attach_subregion(&s->mbox_mr, MBOX_CHAN_PROPERTY << 4, sysbus_mmio_get_region(s->property, 0));
    sysbus_connect_irq(s->property, 0, zdev_get_gpio_in(s->mboxes, int(MBOX_CHAN_PROPERTY)));

    if (!sysbus_realize(s->rng, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, RNG_OFFSET, sysbus_mmio_get_region(s->rng, 0));

    zdev_prop_set_uint8(s->sdhci, "sd-spec-version", 3);
    zdev_prop_set_uint64(s->sdhci, "capareg", 0x052134b4);
    zdev_prop_set_bit(s->sdhci, "pending-insert-quirk", true);
    if (!sysbus_realize(s->sdhci, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, EMMC1_OFFSET, sysbus_mmio_get_region(s->sdhci, 0));
    sysbus_connect_irq(s->sdhci, 0, gpu_irq(s, INTERRUPT_ARASANSDIO));

    if (!sysbus_realize(s->sdhost, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, MMCI0_OFFSET, sysbus_mmio_get_region(s->sdhost, 0));
    sysbus_connect_irq(s->sdhost, 0, gpu_irq(s, INTERRUPT_SDIO));

    if (!sysbus_realize(s->dma, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, DMA_OFFSET, sysbus_mmio_get_region(s->dma, 0));
    // The controller has a second register region, mapped far from the first, near the top of the
    // container.
    memory_region_attach_subregion(&s->peri_mr, DMA15_OFFSET, sysbus_mmio_get_region(s->dma, 1));
    for (int n = 0; n <= 10; n++) {
        sysbus_connect_irq(s->dma, n, gpu_irq(s, INTERRUPT_DMA0 + n));
    }
    // Channels 11 to 14 share one line.
    if (!zdev_realize(s->orgated_dma_irq, nullptr, errp)) {
        return;
    }
    // Channel 11 + n drives gate input n, so channel 14 uses input 3. The gate's output is high
    // while at least one of the four is.
    for (int n = 0; n < 4; n++) {
        sysbus_connect_irq(s->dma, 11 + n, zdev_get_gpio_in(s->orgated_dma_irq, n));
    }
    zdev_connect_gpio_out(s->orgated_dma_irq, 0, gpu_irq(s, INTERRUPT_DMA_OR));
    zdev_connect_gpio_out_named(s->sdhost, "dreq", 0, zdev_get_gpio_in_named(s->dma, "dreq", DREQ_SDHOST));

    if (!sysbus_realize(s->thermal, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, THERMAL_OFFSET, sysbus_mmio_get_region(s->thermal, 0));

    if (!sysbus_realize(s->gpio, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, GPIO_OFFSET, sysbus_mmio_get_region(s->gpio, 0));
    // The block offers the GPIO device's "sd-bus" as its own, so a board can attach a card without
    // knowing which controller the pins select.
    object_property_add_alias(s, "sd-bus", s->gpio, "sd-bus");

    if (!sysbus_realize(s->mphi, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, MPHI_OFFSET, sysbus_mmio_get_region(s->mphi, 0));
    sysbus_connect_irq(s->mphi, 0, gpu_irq(s, INTERRUPT_HOSTPORT));

    // A link by path: the bus space has one only now that the block is in the machine.
    object_property_set_link(s->dwc2, "dma-mr", &s->gpu_bus_mr, &error_abort);
    if (!sysbus_realize(s->dwc2, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, USB_OTG_OFFSET, sysbus_mmio_get_region(s->dwc2, 0));
    sysbus_connect_irq(s->dwc2, 0, gpu_irq(s, INTERRUPT_USB));

    if (!sysbus_realize(s->powermgt, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->peri_mr, PM_OFFSET, sysbus_mmio_get_region(s->powermgt, 0));

    // These cover blocks without a model, so that accesses there reach a placeholder instead of an
    // unmapped hole.
    for (const UnimpBlock& block : unimp_blocks) {
        create_unimp(s, block);
    }
}

void bcm2835_peripherals_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_peripherals_realize>;
    // Only a SoC, which sets its links, makes it.
    dc->user_creatable = false;
}

const TypeRegistration<Bcm2835Peripherals> bcm2835_peripherals_type{{
    .name = TYPE_BCM2835_PERIPHERALS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_peripherals_instance_init>,
    .class_init = hook<bcm2835_peripherals_class_init>,
}};

}  // namespace
}  // namespace zova
