// The "pcie-port" and "pcie-slot" base types and the chassis registry of slots.

#include "hw/pci/pcie_port.h"

#include <algorithm>
#include <cerrno>
#include <list>

#include "base/util/never_destroyed.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr uint16_t PCI_BRIDGE_CTL_PCIE_RESERVED = 0x0fa0;  ///< Master abort mode, fast back-to-back, discard timers.

struct PCIEChassis {
    uint8_t number = 0;
    std::vector<PCIESlot*> slots;  ///< Newest first.
};

std::list<PCIEChassis>& chassis_list() {
    static NeverDestroyed<std::list<PCIEChassis>> list;
    return *list;
}

PCIEChassis* pcie_chassis_find(uint8_t number) {
    for (PCIEChassis& c : chassis_list()) {
        if (c.number == number) {
            return &c;
        }
    }
    return nullptr;
}

constexpr Property pcie_port_properties[] = {
    PROPERTY(PCIEPort, port, "port", 0),
    PROPERTY(PCIDevice, exp.aer_log.log_max, "aer_log_max", 8),
};

void pcie_port_class_init(DeviceClass* dc) { device_class_set_props(dc, pcie_port_properties); }

const TypeRegistration<PCIEPort> pcie_port_type{{
    .name = TYPE_PCIE_PORT,
    .parent = TYPE_PCI_BRIDGE,
    .abstract = true,
    .class_init = hook<pcie_port_class_init>,
}};

constexpr Property pcie_slot_properties[] = {
    PROPERTY(PCIESlot, chassis, "chassis", 0),
    PROPERTY(PCIESlot, slot, "slot", 0),
    PROPERTY(PCIESlot, hotplug, "hotplug", true),
    PROPERTY(PCIESlot, native_hotplug, "x-native-hotplug", true),
};

void pcie_slot_class_init(DeviceClass* dc) {
    device_class_set_props(dc, pcie_slot_properties);
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(dc);
    hc->pre_plug = pcie_cap_slot_pre_plug_cb;
    hc->plug = pcie_cap_slot_plug_cb;
    hc->unplug_request = pcie_cap_slot_unplug_request_cb;
    hc->unplug = pcie_cap_slot_unplug_cb;
}

const TypeRegistration<PCIESlot> pcie_slot_type{{
    .name = TYPE_PCIE_SLOT,
    .parent = TYPE_PCIE_PORT,
    .abstract = true,
    .class_init = hook<pcie_slot_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

}  // namespace

void pcie_slot_port_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    uint16_t slt_ctl = 0, slt_sta = 0;
    pcie_cap_slot_get(d, &slt_ctl, &slt_sta);
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    pcie_cap_slot_write_config(d, slt_ctl, slt_sta, address, val, len);
    pcie_aer_write_config(d, address, val, len);
}

void pcie_port_init_reg(PCIDevice* d) {
    // 66 MHz and fast back-to-back do not apply to PCI Express.
    pci_set_word(&d->config[PCI_STATUS], 0);
    pci_set_word(&d->config[PCI_SEC_STATUS], 0);
    pci_word_test_and_clear_mask(&d->wmask[PCI_BRIDGE_CONTROL], PCI_BRIDGE_CTL_PCIE_RESERVED);
}

PCIDevice* pcie_find_port_by_pn(PCIBus* bus, uint8_t pn) {
    for (PCIDevice* d : bus->devices) {
        if (!d || !pci_is_express(d) || !d->exp.exp_cap || !object_dynamic_cast(d, TYPE_PCIE_PORT)) {
            continue;
        }
        if (PCIE_PORT(d)->port == pn) {
            return d;
        }
    }
    return nullptr;
}

void pcie_chassis_create(uint8_t chassis_number) {
    if (pcie_chassis_find(chassis_number)) {
        return;
    }
    chassis_list().push_front(PCIEChassis{.number = chassis_number, .slots = {}});
}

int pcie_chassis_add_slot(PCIESlot* slot) {
    PCIEChassis* c = pcie_chassis_find(slot->chassis);
    if (!c) {
        return -ENODEV;
    }
    for (PCIESlot* s : c->slots) {
        if (s->slot == slot->slot) {
            return -EBUSY;
        }
    }
    c->slots.insert(c->slots.begin(), slot);
    return 0;
}

void pcie_chassis_del_slot(PCIESlot* slot) {
    if (PCIEChassis* c = pcie_chassis_find(slot->chassis)) {
        std::erase(c->slots, slot);
    }
}

PCIESlot* pcie_chassis_find_slot(uint8_t chassis_number, uint16_t slot) {
    PCIEChassis* c = pcie_chassis_find(chassis_number);
    if (!c) {
        return nullptr;
    }
    for (PCIESlot* s : c->slots) {
        if (s->slot == slot) {
            return s;
        }
    }
    return nullptr;
}

}  // namespace zova
