// The BCM2835 GPIO block: 54 pins with three-bit function selects, set and clear registers and levels. The
// selects of pins 48-53 also decide which of the SoC's two SD controllers owns the card: all at function 0 give
// it to the SDHCI controller, all at alternate function 0 to the SDHost controller. Inputs, edge and level
// detection and pulls are not modelled.

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/sd/sd.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr const char* TYPE_BCM2835_GPIO = "bcm2835_gpio";
constexpr int BCM2835_GPIO_PINS = 54;

enum : hwaddr {
    GPFSEL0 = 0x00,
    GPFSEL5 = 0x14,
    GPSET0 = 0x1c,
    GPSET1 = 0x20,
    GPCLR0 = 0x28,
    GPCLR1 = 0x2c,
    GPLEV0 = 0x34,
    GPLEV1 = 0x38,
    GPEDS0 = 0x40,
    GPEDS1 = 0x44,
    GPREN0 = 0x4c,
    GPREN1 = 0x50,
    GPFEN0 = 0x58,
    GPFEN1 = 0x5c,
    GPHEN0 = 0x64,
    GPHEN1 = 0x68,
    GPLEN0 = 0x70,
    GPLEN1 = 0x74,
    GPAREN0 = 0x7c,
    GPAREN1 = 0x80,
    GPAFEN0 = 0x88,
    GPAFEN1 = 0x8c,
    GPPUD = 0x94,
    GPPUDCLK0 = 0x98,
    GPPUDCLK1 = 0x9c,
};

// The routings of the SD card: the function all of pins 48-53 select.
constexpr uint8_t SD_TO_SDHCI = 0;
constexpr uint8_t SD_TO_SDHOST = 4;

struct BCM2835GpioState : SysBusDevice {
    MemoryRegion iomem;
    SDBus sdbus;
    SDBus* sdbus_sdhci = nullptr;
    SDBus* sdbus_sdhost = nullptr;
    uint8_t fsel[BCM2835_GPIO_PINS] = {};
    uint32_t lev0 = 0;
    uint32_t lev1 = 0;
    uint8_t sd_fsel = 0;
    IRQ* out[BCM2835_GPIO_PINS] = {};
};

[[maybe_unused]] constexpr ObjectCast<BCM2835GpioState> BCM2835_GPIO{TYPE_BCM2835_GPIO};

uint32_t gpfsel_get(BCM2835GpioState* s, unsigned reg) {
    uint32_t value = 0;
    for (unsigned i = 0; i < 10; i++) {
        const unsigned index = 10 * reg + i;
        if (index < BCM2835_GPIO_PINS) {
            value |= uint32_t(s->fsel[index] & 0x7) << (3 * i);
        }
    }
    return value;
}

void gpfsel_set(BCM2835GpioState* s, unsigned reg, uint32_t value) {
    for (unsigned i = 0; i < 10; i++) {
        const unsigned index = 10 * reg + i;
        if (index < BCM2835_GPIO_PINS) {
            s->fsel[index] = uint8_t((value >> (3 * i)) & 0x7);
        }
    }

    // Move the card when pins 48-53 all switch to one controller's function.
    bool all_sdhci = true, all_sdhost = true;
    for (int i = 48; i < 54; i++) {
        all_sdhci = all_sdhci && s->fsel[i] == SD_TO_SDHCI;
        all_sdhost = all_sdhost && s->fsel[i] == SD_TO_SDHOST;
    }
    if (s->sd_fsel != SD_TO_SDHCI && all_sdhci) {
        sdbus_reparent_card(s->sdbus_sdhost, s->sdbus_sdhci);
        s->sd_fsel = SD_TO_SDHCI;
    } else if (s->sd_fsel != SD_TO_SDHOST && all_sdhost) {
        sdbus_reparent_card(s->sdbus_sdhci, s->sdbus_sdhost);
        s->sd_fsel = SD_TO_SDHOST;
    }
}

bool gpfsel_is_out(BCM2835GpioState* s, int index) {
    return index >= 0 && index < BCM2835_GPIO_PINS && s->fsel[index] == 1;
}

// Levels record every written bit; only output pins drive their lines.
void gpset(BCM2835GpioState* s, uint32_t value, int start, int count, uint32_t* lev) {
    const uint32_t changes = value & ~*lev;
    for (int i = 0; i < count; i++) {
        if ((changes & (1u << i)) && gpfsel_is_out(s, start + i)) {
            zova_set_irq(s->out[start + i], 1);
        }
    }
    *lev |= value;
}

void gpclr(BCM2835GpioState* s, uint32_t value, int start, int count, uint32_t* lev) {
    const uint32_t changes = value & *lev;
    for (int i = 0; i < count; i++) {
        if ((changes & (1u << i)) && gpfsel_is_out(s, start + i)) {
            zova_set_irq(s->out[start + i], 0);
        }
    }
    *lev &= ~value;
}

// ---- Registers ----

uint32_t bcm2835_gpio_fsel_read(BCM2835GpioState* s, hwaddr offset, uint32_t) {
    return gpfsel_get(s, unsigned(offset / 4));
}

void bcm2835_gpio_fsel_written(BCM2835GpioState* s, hwaddr offset, uint32_t, uint32_t value) {
    gpfsel_set(s, unsigned(offset / 4), value);
}

void bcm2835_gpio_set_written(BCM2835GpioState* s, hwaddr offset, uint32_t, uint32_t value) {
    if (offset == GPSET0) {
        gpset(s, value, 0, 32, &s->lev0);
    } else {
        gpset(s, value, 32, 22, &s->lev1);
    }
}

void bcm2835_gpio_clr_written(BCM2835GpioState* s, hwaddr offset, uint32_t, uint32_t value) {
    if (offset == GPCLR0) {
        gpclr(s, value, 0, 32, &s->lev0);
    } else {
        gpclr(s, value, 32, 22, &s->lev1);
    }
}

uint32_t bcm2835_gpio_lev_read(BCM2835GpioState* s, hwaddr offset, uint32_t) {
    return offset == GPLEV0 ? s->lev0 : s->lev1;
}

// The set and clear registers read 0 and the levels ignore writes. Event detection, the edge and level enables
// and the pulls are not modelled: they read 0 and ignore writes without a word.
constexpr RegisterRow<BCM2835GpioState> bcm2835_gpio_rows[] = {
    {.offset = GPFSEL0,
     .name = "GPFSEL0..5",
     .count = 6,
     .post_write = bcm2835_gpio_fsel_written,
     .post_read = bcm2835_gpio_fsel_read},
    {.offset = GPSET0, .name = "GPSET0/GPSET1", .count = 2, .post_write = bcm2835_gpio_set_written},
    {.offset = GPCLR0, .name = "GPCLR0/GPCLR1", .count = 2, .post_write = bcm2835_gpio_clr_written},
    {.offset = GPLEV0, .name = "GPLEV0/GPLEV1", .count = 2, .post_read = bcm2835_gpio_lev_read},
    {.offset = GPEDS0, .name = "GPEDS0/GPEDS1", .count = 2},
    {.offset = GPREN0, .name = "GPREN0/GPREN1", .count = 2},
    {.offset = GPFEN0, .name = "GPFEN0/GPFEN1", .count = 2},
    {.offset = GPHEN0, .name = "GPHEN0/GPHEN1", .count = 2},
    {.offset = GPLEN0, .name = "GPLEN0/GPLEN1", .count = 2},
    {.offset = GPAREN0, .name = "GPAREN0/GPAREN1", .count = 2},
    {.offset = GPAFEN0, .name = "GPAFEN0/GPAFEN1", .count = 2},
    {.offset = GPPUD, .name = "GPPUD/GPPUDCLK0/GPPUDCLK1", .count = 3},
};
static_assert(register_rows_valid(bcm2835_gpio_rows));

void bcm2835_gpio_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad offset %lx\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<BCM2835GpioState> bcm2835_gpio_map{
    .rows = bcm2835_gpio_rows,
    .read_prefix = "bcm2835_gpio_read",
    .write_prefix = "bcm2835_gpio_write",
    .log_bad_offset = bcm2835_gpio_log_bad_offset,
};

void bcm2835_gpio_reset(BCM2835GpioState* s) {
    for (unsigned i = 0; i < 6; i++) {
        gpfsel_set(s, i, 0);
    }
    s->sd_fsel = SD_TO_SDHCI;
    // Boards plug the card into this device's own bus; it starts on the SDHCI controller's.
    sdbus_reparent_card(&s->sdbus, s->sdbus_sdhci);
    s->lev0 = 0;
    s->lev1 = 0;
}

constexpr MemoryRegionOps bcm2835_gpio_ops = register_map_ops<bcm2835_gpio_map>;

void bcm2835_gpio_init(BCM2835GpioState* s) {
    zbus_init(&s->sdbus, TYPE_SD_BUS, s, "sd-bus");
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_gpio_ops, s, TYPE_BCM2835_GPIO, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_out(s, s->out, BCM2835_GPIO_PINS);
}

SDBus* bcm2835_gpio_sd_link(BCM2835GpioState* s, const char* name, Error** errp) {
    Object* obj = object_property_get_link(s, name, errp);
    if (!obj) {
        return nullptr;
    }
    if (!object_dynamic_cast(obj, TYPE_SD_BUS)) {
        error_set_msg(errp, "'%s' is not an SD bus", name);
        return nullptr;
    }
    return static_cast<SDBus*>(obj);
}

void bcm2835_gpio_realize(BCM2835GpioState* s, Error** errp) {
    s->sdbus_sdhci = bcm2835_gpio_sd_link(s, "sdbus-sdhci", errp);
    if (!s->sdbus_sdhci) {
        return;
    }
    s->sdbus_sdhost = bcm2835_gpio_sd_link(s, "sdbus-sdhost", errp);
}

/// Moves the cards of `from` onto `to` and tells neither controller.
void bcm2835_gpio_move_cards(Bus* from, Bus* to) {
    while (!from->children.empty()) {
        Device* card = nullptr;
        for (Device* dev : from->children) {
            card = dev;
        }
        zdev_set_parent_bus(card, to, &error_abort);
    }
}

// The card goes to the bus that the restored routing names: the machine that receives the state put it where its
// own reset routes it. The controllers' restored state already says which of them has a card, so neither hears of
// an insertion or a removal.
int bcm2835_gpio_post_load(BCM2835GpioState* s, int) {
    SDBus* to = s->sd_fsel == SD_TO_SDHOST ? s->sdbus_sdhost : s->sdbus_sdhci;
    for (SDBus* from : {&s->sdbus, s->sdbus_sdhci, s->sdbus_sdhost}) {
        if (from != to) {
            bcm2835_gpio_move_cards(from, to);
        }
    }
    return 0;
}

constexpr VMStateField bcm2835_gpio_fields[] = {
    VMSTATE(BCM2835GpioState, fsel),
    VMSTATE(BCM2835GpioState, lev0),
    VMSTATE(BCM2835GpioState, lev1),
    VMSTATE(BCM2835GpioState, sd_fsel),
};
constexpr VMStateDescription bcm2835_gpio_vmstate{
    .name = TYPE_BCM2835_GPIO,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_gpio_post_load>,
    .fields = bcm2835_gpio_fields,
};

void bcm2835_gpio_class_init(DeviceClass* dc) {
    dc->vmsd = &bcm2835_gpio_vmstate;
    dc->realize = hook<bcm2835_gpio_realize>;
    dc->reset = hook<bcm2835_gpio_reset>;
}

const TypeRegistration<BCM2835GpioState> bcm2835_gpio_type{{
    .name = TYPE_BCM2835_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_gpio_init>,
    .class_init = hook<bcm2835_gpio_class_init>,
}};

}  // namespace
}  // namespace zova
