// The IndustryPack bus and the abstract module: slot assignment and the module's two interrupt lines.

#include "hw/ipack/ipack.h"

#include <cerrno>

#include "base/util/error.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

void ipack_device_realize(IPackModule* dev, Error** errp) {
    IPackCarrierBus* bus = IPACK_BUS(zdev_get_parent_bus(dev));
    const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(dev);

    if (dev->slot < 0) {
        dev->slot = bus->free_slot;
    }
    if (dev->slot >= bus->n_slots) {
        error_set_msg(errp, "Only %u slots available.", unsigned(bus->n_slots));
        return;
    }
    bus->free_slot = uint8_t(dev->slot + 1);

    auto* handler = bus->set_irq;
    dev->irq = zova_allocate_irqs({[dev, handler](int n, int level) {
                                      if (handler) {
                                          handler(dev, n, level);
                                      }
                                  }},
                                  2);
    if (k->realize) {
        k->realize(dev, errp);
    }
}

void ipack_device_unrealize(IPackModule* dev) {
    const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(dev);
    if (k->unrealize) {
        k->unrealize(dev);
        return;
    }
    zova_free_irqs(&dev->irq);
}

constexpr Property ipack_device_properties[] = {
    PROPERTY(IPackModule, slot, "slot", -1),
};

void ipack_device_class_init(IPackDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_INPUT;
    k->bus_type = TYPE_IPACK_BUS;
    k->DeviceClass::realize = hook<ipack_device_realize>;
    k->DeviceClass::unrealize = hook<ipack_device_unrealize>;
    device_class_set_props(k, ipack_device_properties);
}

const TypeRegistration<IPackCarrierBus> ipack_bus_type{{.name = TYPE_IPACK_BUS, .parent = TYPE_BUS}};

const TypeRegistration<IPackModule, IPackDeviceClass> ipack_device_type{{
    .name = TYPE_IPACK_DEVICE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<ipack_device_class_init>,
}};

constexpr VMStateField ipack_device_fields[] = {VMSTATE(IPackModule, slot)};

int ipack_device_pre_load(IPackModule* dev) {
    dev->slot_before_load = dev->slot;
    return 0;
}

// The carrier indexes its control and status bits with the slot, so a stream may not move a module off the bus.
int ipack_device_post_load(IPackModule* dev, int) {
    Bus* parent = zdev_get_parent_bus(dev);
    IPackCarrierBus* bus = parent ? IPACK_BUS(parent) : nullptr;
    if (bus && (dev->slot < 0 || dev->slot >= bus->n_slots)) {
        dev->slot = dev->slot_before_load;
        return -EINVAL;
    }
    return 0;
}

}  // namespace

const VMStateDescription vmstate_ipack_device{
    .name = "ipack_device",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<ipack_device_pre_load>,
    .post_load = hook<ipack_device_post_load>,
    .fields = ipack_device_fields,
};

void ipack_bus_setup(IPackCarrierBus* bus, size_t bus_size, Device* parent, uint8_t n_slots,
                     void (*handler)(void* module, int n, int level)) {
    object_renew(bus);
    zbus_init(bus, bus_size, TYPE_IPACK_BUS, parent, {});
    bus->n_slots = n_slots;
    bus->set_irq = handler;
}

IPackModule* ipack_device_at_slot(IPackCarrierBus* bus, int slot) {
    for (Device* child : bus->children) {
        IPackModule* ip = IPACK_DEVICE(child);
        if (ip->slot == slot) {
            return ip;
        }
    }
    return nullptr;
}

}  // namespace zova
