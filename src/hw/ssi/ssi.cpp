// The SSI bus and the abstract peripheral: chip select with its polarity, and the transfer of one word to every
// peripheral on the bus.

#include "hw/ssi/ssi.h"

#include "base/util/error.h"
#include "machine/device/gpio.h"

namespace zova {
namespace {

// Words reach a peripheral through its class's transfer_raw, whose default checks the stored
// chip-select level against the class's polarity before calling transfer. Realizing a peripheral
// caches its class in spc and, where the default check needs one, creates the input line that ends
// up here. A level equal to the stored one does not call set_cs, and during that call s->cs still
// holds the old level.
void ssi_cs_default(SSIPeripheral* s, int n, int level) {
    assert(n == 0 && "n == 0");
    const bool cs = level != 0;
    if (s->cs != cs && s->spc->set_cs) {
        s->spc->set_cs(s, cs);
    }
    s->cs = cs;
}

uint32_t ssi_transfer_raw_default(SSIPeripheral* s, uint32_t value) {
    const SSIPeripheralClass* spc = s->spc;
    // cs begins false, so an active-low peripheral counts as selected until its line is first
    // driven high.
    if (spc->cs_polarity == SSI_CS_NONE || (spc->cs_polarity == SSI_CS_HIGH && s->cs) ||
        (spc->cs_polarity == SSI_CS_LOW && !s->cs)) {
        return spc->transfer(s, value);
    }
    return 0;
}

void ssi_peripheral_realize(SSIPeripheral* s, Error** errp) {
    const SSIPeripheralClass* spc = SSI_PERIPHERAL_GET_CLASS(s);
    // A class that brings its own transfer_raw gets no chip-select input from here.
    if (spc->transfer_raw == ssi_transfer_raw_default && spc->cs_polarity != SSI_CS_NONE) {
        zdev_init_gpio_in_named_with_opaque(s, {[s](int n, int level) { ssi_cs_default(s, n, level); }}, SSI_GPIO_CS,
                                            1);
    }
    // Set before the class's own realize runs, since ssi_transfer and the default handlers reach
    // the class through it.
    s->spc = spc;
    spc->realize(s, errp);
}

void ssi_peripheral_class_init(SSIPeripheralClass* spc) {
    // The qualified name is needed: SSIPeripheralClass has a realize of its own that hides the one
    // of DeviceClass, and ssi_peripheral_realize calls it last.
    spc->DeviceClass::realize = hook<ssi_peripheral_realize>;
    spc->bus_type = TYPE_SSI_BUS;
    if (!spc->transfer_raw) {
        spc->transfer_raw = ssi_transfer_raw_default;
    }
}

const TypeRegistration<SSIBus> ssi_bus_type{{.name = TYPE_SSI_BUS, .parent = TYPE_BUS}};

const TypeRegistration<SSIPeripheral, SSIPeripheralClass> ssi_peripheral_type{{
    .name = TYPE_SSI_PERIPHERAL,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<ssi_peripheral_class_init>,
}};

constexpr VMStateField ssi_peripheral_fields[] = {VMSTATE(SSIPeripheral, cs)};

}  // namespace

const VMStateDescription vmstate_ssi_peripheral{
    .name = "SSISlave",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ssi_peripheral_fields,
};

SSIBus* ssi_create_bus(Device* parent, std::string_view name) { return zbus_new<SSIBus>(TYPE_SSI_BUS, parent, name); }

Device* ssi_create_peripheral(SSIBus* bus, std::string_view type_name) {
    Device* dev = zdev_new(type_name);
    zdev_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

bool ssi_realize_and_unref(Device* dev, SSIBus* bus, Error** errp) { return zdev_realize_and_unref(dev, bus, errp); }

uint32_t ssi_transfer(SSIBus* bus, uint32_t value) {
    uint32_t reply = 0;
    for (Device* child : bus->children) {
        SSIPeripheral* peripheral = SSI_PERIPHERAL(child);
        // An unselected peripheral adds nothing to the OR, as the default handler returns 0 for
        // it.
        reply |= peripheral->spc->transfer_raw(peripheral, value);
    }
    return reply;
}

}  // namespace zova
