// "pci-bridge": a conventional PCI-to-PCI bridge with a standard hot-plug controller for the slots of its bus,
// and "pci-bridge-seat", the same with another device id for multiseat set-ups.

#include <cerrno>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/shpc.h"
#include "machine/device/bus.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "schema/common_fwd.h"

namespace zova {
namespace {

// Realizes a bridge in stages: bridge core, optional hot-plug controller, slot-id capability, MSI,
// resource-reserve capability and finally BAR 0. A failure unwinds by hand the stages already
// done, so a new stage needs its undo in each later error path as well as in the exit function.
// Once realized, the code asks dev->shpc, not the shpc property, whether there is a controller;
// plug handling, configuration writes, reset and migration depend on it. The seat variant changes
// only the device id and description.
constexpr char TYPE_PCI_BRIDGE_DEV[] = "pci-bridge";
constexpr char TYPE_PCI_BRIDGE_SEAT_DEV[] = "pci-bridge-seat";
constexpr uint16_t PCI_DEVICE_ID_ZOVA_BRIDGE = 0x0001;
constexpr uint16_t PCI_DEVICE_ID_ZOVA_BRIDGE_SEAT = 0x000a;
constexpr int PCI_BRIDGE_DEV_MSI_NR_VECTORS = 1;
constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;

struct PCIBridgeDev : PCIBridge {
    MemoryRegion bar;
    uint8_t chassis_nr = 0;
    // Auto tries MSI and carries on without it, on makes its absence an error, off skips it;
    // realize itself forces off when the controller is disabled.
    OnOffAuto msi = OnOffAuto::ON_OFF_AUTO_AUTO;
    bool shpc_enabled = true;
    PCIResReserve res_reserve;
};

void pci_bridge_dev_realize(PCIBridgeDev* bridge_dev, Error** errp) {
    PCIDevice* dev = bridge_dev;
    if (!pci_bridge_initfn(dev, TYPE_PCI_BUS, errp)) {
        return;
    }
    PCIBus* sec_bus = pci_bridge_get_sec_bus(bridge_dev);
    // Plug and unplug below the bridge come here, with or without a controller to take them.
    zbus_set_hotplug_handler(sec_bus, dev);
    if (bridge_dev->shpc_enabled) {
        // Pin 1 is INTA, the line interrupt that remains when MSI is unavailable.
        dev->config[PCI_INTERRUPT_PIN] = 0x1;
        // The container must be initialised before shpc_init, which receives it; it becomes BAR 0
        // only at the end of realize.
        memory_region_init_container(&bridge_dev->bar, dev, "shpc-bar", shpc_bar_size(dev));
        if (shpc_init(dev, sec_bus, &bridge_dev->bar, 0, errp)) {
            pci_bridge_exitfn(dev);
            return;
        }
    } else {
        // MSI serves the hot-plug controller only.
        bridge_dev->msi = OnOffAuto::ON_OFF_AUTO_OFF;
    }
    if (slotid_cap_init(dev, 0, bridge_dev->chassis_nr, 0, errp)) {
        if (dev->shpc) {
            shpc_cleanup(dev, &bridge_dev->bar);
        }
        pci_bridge_exitfn(dev);
        return;
    }
    if (bridge_dev->msi != OnOffAuto::ON_OFF_AUTO_OFF) {
        // With msi=auto, -ENOTSUP is not an error: the message stays in local_err and realize goes
        // on. Any other failure code trips the assert.
        LocalError local_err;
        const int rc = msi_init(dev, 0, PCI_BRIDGE_DEV_MSI_NR_VECTORS, true, true, local_err.out());
        assert(!rc || rc == -ENOTSUP);
        if (rc && bridge_dev->msi == OnOffAuto::ON_OFF_AUTO_ON) {
            // An explicit "on" needs an interrupt controller that takes messages.
            Error* err = local_err.release();
            error_append_hint(&err, "You have to use msi=auto (default) or msi=off with this machine type.\n");
            error_forward(errp, err);
            slotid_cap_cleanup(dev);
            if (dev->shpc) {
                shpc_cleanup(dev, &bridge_dev->bar);
            }
            pci_bridge_exitfn(dev);
            return;
        }
    }
    if (pci_bridge_zova_reserve_cap_init(dev, 0, bridge_dev->res_reserve, errp) < 0) {
        msi_uninit(dev);
        slotid_cap_cleanup(dev);
        if (dev->shpc) {
            shpc_cleanup(dev, &bridge_dev->bar);
        }
        pci_bridge_exitfn(dev);
        return;
    }
    // Nothing after this reports failure, so no error path has to deal with a registered BAR.
    if (dev->shpc) {
        pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &bridge_dev->bar);
    }
}

void pci_bridge_dev_exitfn(PCIBridgeDev* bridge_dev) {
    PCIDevice* dev = bridge_dev;
    // Takes realize's stages down in reverse, starting with the vendor capability that carries the
    // resource reservation.
    pci_del_capability(dev, PCI_CAP_ID_VNDR, ZOVA_RESERVE_CAP_SIZE);
    if (msi_present(dev)) {
        msi_uninit(dev);
    }
    slotid_cap_cleanup(dev);
    if (dev->shpc) {
        shpc_cleanup(dev, &bridge_dev->bar);
    }
    pci_bridge_exitfn(dev);
}

// The controller goes in two steps: the exit function calls shpc_cleanup, and shpc_free waits
// until the object itself is finalized.
void pci_bridge_dev_instance_finalize(PCIBridgeDev* bridge_dev) { shpc_free(bridge_dev); }

void pci_bridge_dev_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    pci_bridge_write_config(d, address, val, len);
    // The bridge handles the write first; MSI and the controller see it only if realize gave the
    // device that part.
    if (msi_present(d)) {
        msi_write_config(d, address, val, len);
    }
    if (d->shpc) {
        shpc_cap_write_config(d, address, val, len);
    }
}

void pci_bridge_dev_reset(Device* base) {
    PCIDevice* dev = PCI_DEVICE(base);
    pci_bridge_reset(base);
    if (dev->shpc) {
        shpc_reset(dev);
    }
}

void pci_bridge_dev_plug_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    PCIDevice* bridge = PCI_DEVICE(hotplug_dev);
    // Without a controller, a device present from start-up is still accepted, since its hotplugged
    // flag is false; one added at run time is refused.
    if (bridge->shpc) {
        shpc_device_plug_cb(hotplug_dev, dev, errp);
    } else if (dev->hotplugged) {
        error_set_msg(errp, "standard hotplug controller has been disabled for this %s",
                      object_get_typename(hotplug_dev));
    }
}

void pci_bridge_dev_unplug_request_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    // Stricter than plugging: without a controller, even a device present from start-up cannot be
    // removed by request.
    if (!PCI_DEVICE(hotplug_dev)->shpc) {
        error_set_msg(errp, "standard hotplug controller has been disabled for this %s",
                      object_get_typename(hotplug_dev));
        return;
    }
    shpc_device_unplug_request_cb(hotplug_dev, dev, errp);
}

void pci_bridge_dev_unplug_cb(Object* hotplug_dev, Device* dev, Error** errp) {
    // Unplug completes a request, and requests are refused without a controller, so one must exist
    // here.
    assert(PCI_DEVICE(hotplug_dev)->shpc);
    shpc_device_unplug_cb(hotplug_dev, dev, errp);
}

// Keeps the controller's state out of the migration stream when there is none, so both ends need
// the same shpc setting: with shpc=off only the parent PCI state is sent. The version argument is
// unused.
bool pci_device_shpc_present(PCIDevice* s, int) { return s->shpc != nullptr; }

constexpr VMStateField pci_bridge_dev_shpc_field() {
    VMStateField f = VMSTATE_WHOLE(PCIDevice, "shpc", vmstate_info_shpc);
    f.field_exists = hook<pci_device_shpc_present>;
    return f;
}

constexpr VMStateField pci_bridge_dev_fields[] = {
    VMSTATE_PARENT(PCIBridgeDev, PCIDevice, vmstate_pci_device),
    pci_bridge_dev_shpc_field(),
};
// The name and version go into saved state, so changing either affects whether existing streams
// load; the name is not the type name "pci-bridge".
constexpr VMStateDescription pci_bridge_dev_vmstate{
    .name = "pci_bridge", .version_id = 1, .minimum_version_id = 1, .fields = pci_bridge_dev_fields};

constexpr Property pci_bridge_dev_properties[] = {
    PROPERTY(PCIBridgeDev, chassis_nr, "chassis_nr", uint8_t{0}),
    PROPERTY(PCIBridgeDev, msi, "msi", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY(PCIBridgeDev, shpc_enabled, "shpc", true),
    PROPERTY(PCIBridgeDev, res_reserve.bus, "bus-reserve", UINT32_MAX),
    PROPERTY_AS(PCIBridgeDev, res_reserve.io, "io-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(PCIBridgeDev, res_reserve.mem_non_pref, "mem-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(PCIBridgeDev, res_reserve.mem_pref_32, "pref32-reserve", zdev_prop_size, UINT64_MAX),
    PROPERTY_AS(PCIBridgeDev, res_reserve.mem_pref_64, "pref64-reserve", zdev_prop_size, UINT64_MAX),
};

void pci_bridge_dev_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_bridge_dev_realize>;
    k->exit = hook<pci_bridge_dev_exitfn>;
    k->config_write = pci_bridge_dev_write_config;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_BRIDGE;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    k->is_bridge = true;
    k->desc = "Standard PCI Bridge";
    k->reset = pci_bridge_dev_reset;
    k->vmsd = &pci_bridge_dev_vmstate;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    device_class_set_props(k, pci_bridge_dev_properties);
    // Works because the type lists TYPE_HOTPLUG_HANDLER among its interfaces; realize then makes
    // each bridge the handler of its secondary bus.
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(k);
    hc->plug = hook<pci_bridge_dev_plug_cb>;
    hc->unplug = hook<pci_bridge_dev_unplug_cb>;
    hc->unplug_request = hook<pci_bridge_dev_unplug_request_cb>;
}

const TypeRegistration<PCIBridgeDev> pci_bridge_dev_type{{
    .name = TYPE_PCI_BRIDGE_DEV,
    .parent = TYPE_PCI_BRIDGE,
    .instance_finalize = hook<pci_bridge_dev_instance_finalize>,
    .class_init = hook<pci_bridge_dev_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER, INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

void pci_bridge_dev_seat_class_init(PCIDeviceClass* k) {
    // The parent's class setup comes before this, so only the differences are set; vendor id,
    // hooks and properties are inherited.
    k->device_id = PCI_DEVICE_ID_ZOVA_BRIDGE_SEAT;
    k->desc = "Standard PCI Bridge (multiseat)";
}

const TypeRegistration<PCIBridgeDev> pci_bridge_dev_seat_type{{
    .name = TYPE_PCI_BRIDGE_SEAT_DEV,
    .parent = TYPE_PCI_BRIDGE_DEV,
    .class_init = hook<pci_bridge_dev_seat_class_init>,
}};

}  // namespace
}  // namespace zova
