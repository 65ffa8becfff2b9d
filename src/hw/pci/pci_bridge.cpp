// "base-pci-bridge": the secondary bus, its windows in the primary bus's spaces, bridge reset and the
// capabilities that bridge models share.

#include "hw/pci/pci_bridge.h"

#include <cerrno>

#include "base/util/error.h"
#include "base/util/range.h"

namespace zova {
namespace {

constexpr uint8_t PCI_CAP_ID_SLOTID = 0x04;
constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;
constexpr uint8_t PCI_CAP_ID_SSVID = 0x0d;
constexpr uint16_t PCI_STATUS_66MHZ = 0x20;
constexpr uint16_t PCI_STATUS_FAST_BACK = 0x80;
constexpr uint16_t PCI_BRIDGE_CTL_VGA = 0x08;
constexpr uint8_t PCI_IO_RANGE_TYPE_32 = 0x01;
constexpr uint8_t PCI_SLOTID_CAP_SIZE = 4;
constexpr uint8_t PCI_SLOT_FIRST_IN_CHASSIS = 0x20;
constexpr uint8_t PCI_SSVID_CAP_SIZE = 8;
constexpr uint8_t ZOVA_RESERVE_CAP_TYPE = 1;
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

uint16_t bridge_word(const PCIDevice* d, unsigned reg) { return pci_get_word(&d->config[reg]); }

void pci_bridge_init_alias(PCIBridge* bridge, MemoryRegion* alias, const char* name, MemoryRegion* parent_space,
                           MemoryRegion* space, uint8_t type, bool enabled) {
    const uint64_t base = pci_bridge_get_base(bridge, type);
    const uint64_t limit = pci_bridge_get_limit(bridge, type);
    // A 64-bit window from 0 to the top holds 2^64 bytes, which the memory core takes as all ones.
    const uint64_t size = !enabled || limit < base ? 0 : limit - base == UINT64_MAX ? UINT64_MAX : limit + 1 - base;
    memory_region_init_as_alias(alias, bridge, name, space, base, size);
    memory_region_attach_subregion_prio(parent_space, base, alias, 1);
}

void pci_bridge_region_init(PCIBridge* br) {
    PCIBus* parent = pci_get_bus(br);
    PCIBridgeWindows* w = &br->windows;
    const uint16_t cmd = bridge_word(br, PCI_COMMAND);
    pci_bridge_init_alias(br, &w->alias_pref_mem, "pci_bridge_pref_mem", parent->address_space_mem,
                          &br->address_space_mem, PCI_BASE_ADDRESS_MEM_PREFETCH, cmd & PCI_COMMAND_MEMORY);
    pci_bridge_init_alias(br, &w->alias_mem, "pci_bridge_mem", parent->address_space_mem, &br->address_space_mem,
                          PCI_BASE_ADDRESS_SPACE_MEMORY, cmd & PCI_COMMAND_MEMORY);
    pci_bridge_init_alias(br, &w->alias_io, "pci_bridge_io", parent->address_space_io, &br->address_space_io,
                          PCI_BASE_ADDRESS_SPACE_IO, cmd & PCI_COMMAND_IO);
    memory_region_init_as_alias(&w->alias_vga[ZOVA_PCI_VGA_IO_LO], br, "pci_bridge_vga_io_lo", &br->address_space_io,
                                ZOVA_PCI_VGA_IO_LO_BASE, ZOVA_PCI_VGA_IO_LO_SIZE);
    memory_region_init_as_alias(&w->alias_vga[ZOVA_PCI_VGA_IO_HI], br, "pci_bridge_vga_io_hi", &br->address_space_io,
                                ZOVA_PCI_VGA_IO_HI_BASE, ZOVA_PCI_VGA_IO_HI_SIZE);
    memory_region_init_as_alias(&w->alias_vga[ZOVA_PCI_VGA_MEM], br, "pci_bridge_vga_mem", &br->address_space_mem,
                                ZOVA_PCI_VGA_MEM_BASE, ZOVA_PCI_VGA_MEM_SIZE);
    if (bridge_word(br, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA) {
        pci_register_vga(br, &w->alias_vga[ZOVA_PCI_VGA_MEM], &w->alias_vga[ZOVA_PCI_VGA_IO_LO],
                         &w->alias_vga[ZOVA_PCI_VGA_IO_HI]);
    }
    br->windows_initialized = true;
}

void pci_bridge_region_del(PCIBridge* br) {
    PCIBus* parent = pci_get_bus(br);
    PCIBridgeWindows* w = &br->windows;
    memory_region_del_subregion(parent->address_space_mem, &w->alias_pref_mem);
    memory_region_del_subregion(parent->address_space_mem, &w->alias_mem);
    memory_region_del_subregion(parent->address_space_io, &w->alias_io);
    pci_unregister_vga(br);
}

void pci_bridge_region_cleanup(PCIBridge* br) {
    PCIBridgeWindows* w = &br->windows;
    object_unparent(&w->alias_io);
    object_unparent(&w->alias_mem);
    object_unparent(&w->alias_pref_mem);
    for (MemoryRegion& vga : w->alias_vga) {
        object_unparent(&vga);
    }
    br->windows_initialized = false;
}

void pci_bridge_class_init(PCIDeviceClass* k) { k->is_bridge = true; }

const TypeRegistration<PCIBridge> pci_bridge_type{{
    .name = TYPE_PCI_BRIDGE,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
    .class_init = hook<pci_bridge_class_init>,
}};

}  // namespace

uint64_t pci_bridge_get_base(const PCIDevice* bridge, uint8_t type) {
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        uint64_t base = uint64_t(bridge->config[PCI_IO_BASE] & 0xf0) << 8;
        if (bridge->config[PCI_IO_BASE] & PCI_IO_RANGE_TYPE_32) {
            base |= uint64_t(bridge_word(bridge, PCI_IO_BASE_UPPER16)) << 16;
        }
        return base;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint64_t base = uint64_t(bridge_word(bridge, PCI_PREF_MEMORY_BASE) & 0xfff0) << 16;
        if (bridge_word(bridge, PCI_PREF_MEMORY_BASE) & PCI_PREF_RANGE_TYPE_64) {
            base |= uint64_t(pci_get_long(&bridge->config[PCI_PREF_BASE_UPPER32])) << 32;
        }
        return base;
    }
    return uint64_t(bridge_word(bridge, PCI_MEMORY_BASE) & 0xfff0) << 16;
}

uint64_t pci_bridge_get_limit(const PCIDevice* bridge, uint8_t type) {
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        uint64_t limit = (uint64_t(bridge->config[PCI_IO_LIMIT] & 0xf0) << 8) | 0xfff;
        if (bridge->config[PCI_IO_LIMIT] & PCI_IO_RANGE_TYPE_32) {
            limit |= uint64_t(bridge_word(bridge, PCI_IO_LIMIT_UPPER16)) << 16;
        }
        return limit;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint64_t limit = (uint64_t(bridge_word(bridge, PCI_PREF_MEMORY_LIMIT) & 0xfff0) << 16) | 0xfffff;
        if (bridge_word(bridge, PCI_PREF_MEMORY_LIMIT) & PCI_PREF_RANGE_TYPE_64) {
            limit |= uint64_t(pci_get_long(&bridge->config[PCI_PREF_LIMIT_UPPER32])) << 32;
        }
        return limit;
    }
    return (uint64_t(bridge_word(bridge, PCI_MEMORY_LIMIT) & 0xfff0) << 16) | 0xfffff;
}

void pci_bridge_update_mappings(PCIBridge* br) {
    MemoryTransaction transaction;
    if (br->windows_initialized) {
        pci_bridge_region_del(br);
        pci_bridge_region_cleanup(br);
    }
    pci_bridge_region_init(br);
}

void pci_bridge_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    PCIBridge* s = PCI_BRIDGE(d);
    const uint16_t oldctl = bridge_word(d, PCI_BRIDGE_CONTROL);
    pci_default_write_config(d, address, val, len);
    const uint32_t l = uint32_t(len);
    if (ranges_overlap(address, l, PCI_COMMAND, 2) || ranges_overlap(address, l, PCI_IO_BASE, 2) ||
        ranges_overlap(address, l, PCI_MEMORY_BASE, 20) || ranges_overlap(address, l, PCI_BRIDGE_CONTROL, 2)) {
        pci_bridge_update_mappings(s);
    }
    const uint16_t newctl = bridge_word(d, PCI_BRIDGE_CONTROL);
    if (~oldctl & newctl & PCI_BRIDGE_CTL_BUS_RESET) {
        bus_cold_reset(&s->sec_bus);
    }
}

void pci_bridge_disable_base_limit(PCIDevice* dev) {
    uint8_t* conf = dev->config.data();
    conf[PCI_IO_BASE] |= 0xf0;
    conf[PCI_IO_LIMIT] &= 0x0f;
    pci_word_test_and_set_mask(conf + PCI_MEMORY_BASE, 0xfff0);
    pci_word_test_and_clear_mask(conf + PCI_MEMORY_LIMIT, 0xfff0);
    pci_word_test_and_set_mask(conf + PCI_PREF_MEMORY_BASE, 0xfff0);
    pci_word_test_and_clear_mask(conf + PCI_PREF_MEMORY_LIMIT, 0xfff0);
    pci_set_long(conf + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(conf + PCI_PREF_LIMIT_UPPER32, 0);
}

void pci_bridge_reset(Device* base) {
    PCIDevice* dev = PCI_DEVICE(base);
    uint8_t* conf = dev->config.data();
    conf[PCI_PRIMARY_BUS] = 0;
    conf[PCI_SECONDARY_BUS] = 0;
    conf[PCI_SUBORDINATE_BUS] = 0;
    conf[PCI_SEC_LATENCY_TIMER] = 0;
    conf[PCI_IO_BASE] &= 0x0f;
    conf[PCI_IO_LIMIT] &= 0x0f;
    pci_word_test_and_clear_mask(conf + PCI_MEMORY_BASE, 0xfff0);
    pci_word_test_and_clear_mask(conf + PCI_MEMORY_LIMIT, 0xfff0);
    pci_word_test_and_clear_mask(conf + PCI_PREF_MEMORY_BASE, 0xfff0);
    pci_word_test_and_clear_mask(conf + PCI_PREF_MEMORY_LIMIT, 0xfff0);
    pci_set_long(conf + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(conf + PCI_PREF_LIMIT_UPPER32, 0);
    pci_set_word(conf + PCI_BRIDGE_CONTROL, 0);
}

void pci_bridge_map_irq(PCIBridge* br, std::string_view bus_name, pci_map_irq_fn map_irq) {
    br->map_irq = map_irq;
    br->bus_name = bus_name;
}

bool pci_bridge_initfn(PCIDevice* dev, std::string_view typename_, Error** errp) {
    PCIBus* parent = pci_get_bus(dev);
    PCIBridge* br = PCI_BRIDGE(dev);
    PCIBus* sec_bus = &br->sec_bus;

    if (br->bus_name.empty() && !dev->id.empty()) {
        br->bus_name = dev->id;
    }
    // The bus becomes a child of the bridge under its name, which must not be taken already.
    if (!br->bus_name.empty() && object_property_find(dev, br->bus_name)) {
        error_set_msg(errp, "Bus name '%s' clashes with a property of the bridge; choose another id",
                      br->bus_name.c_str());
        return false;
    }

    pci_word_test_and_set_mask(&dev->config[PCI_STATUS], PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);
    pci_set_word(&dev->config[PCI_CLASS_DEVICE], PCI_CLASS_BRIDGE_PCI);
    dev->config[PCI_HEADER_TYPE] =
        (dev->config[PCI_HEADER_TYPE] & PCI_HEADER_TYPE_MULTI_FUNCTION) | PCI_HEADER_TYPE_BRIDGE;
    pci_set_word(&dev->config[PCI_SEC_STATUS], PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);

    zbus_init(sec_bus, typename_, dev, br->bus_name);
    sec_bus->parent_dev = dev;
    sec_bus->map_irq = br->map_irq ? br->map_irq : pci_swizzle_map_irq_fn;
    sec_bus->address_space_mem = &br->address_space_mem;
    memory_region_init_container(&br->address_space_mem, br, "pci_bridge_pci", UINT64_MAX);
    sec_bus->address_space_io = &br->address_space_io;
    memory_region_init_container(&br->address_space_io, br, "pci_bridge_io", FOUR_GIB);
    pci_bridge_region_init(br);
    sec_bus->child.clear();
    parent->child.insert(parent->child.begin(), sec_bus);
    return true;
}

void pci_bridge_exitfn(PCIDevice* pci_dev) {
    PCIBridge* s = PCI_BRIDGE(pci_dev);
    assert(s->sec_bus.child.empty());
    std::erase(pci_get_bus(pci_dev)->child, &s->sec_bus);
    pci_bridge_region_del(s);
    pci_bridge_region_cleanup(s);
}

int pci_bridge_ssvid_init(PCIDevice* dev, uint8_t offset, uint16_t svid, uint16_t ssid, Error** errp) {
    const int pos = pci_add_capability(dev, PCI_CAP_ID_SSVID, offset, PCI_SSVID_CAP_SIZE, errp);
    if (pos < 0) {
        return pos;
    }
    pci_set_word(&dev->config[pos + 4], svid);
    pci_set_word(&dev->config[pos + 6], ssid);
    return pos;
}

int pci_bridge_zova_reserve_cap_init(PCIDevice* dev, int cap_offset, PCIResReserve res_reserve, Error** errp) {
    if (res_reserve.mem_pref_32 != UINT64_MAX && res_reserve.mem_pref_64 != UINT64_MAX) {
        error_set_msg(errp, "PCI resource reserve cap: PREF32 and PREF64 conflict");
        return -EINVAL;
    }
    if (res_reserve.mem_non_pref != UINT64_MAX && res_reserve.mem_non_pref >= FOUR_GIB) {
        error_set_msg(errp, "PCI resource reserve cap: mem-reserve must be less than 4G");
        return -EINVAL;
    }
    if (res_reserve.mem_pref_32 != UINT64_MAX && res_reserve.mem_pref_32 >= FOUR_GIB) {
        error_set_msg(errp, "PCI resource reserve cap: pref32-reserve  must be less than 4G");
        return -EINVAL;
    }
    if (res_reserve.bus == UINT32_MAX && res_reserve.io == UINT64_MAX && res_reserve.mem_non_pref == UINT64_MAX &&
        res_reserve.mem_pref_32 == UINT64_MAX && res_reserve.mem_pref_64 == UINT64_MAX) {
        return 0;
    }
    const int offset = pci_add_capability(dev, PCI_CAP_ID_VNDR, uint8_t(cap_offset), ZOVA_RESERVE_CAP_SIZE, errp);
    if (offset < 0) {
        return offset;
    }
    uint8_t* cap = &dev->config[offset];
    cap[2] = ZOVA_RESERVE_CAP_SIZE;
    cap[3] = ZOVA_RESERVE_CAP_TYPE;
    pci_set_long(cap + 4, res_reserve.bus);
    pci_set_quad(cap + 8, res_reserve.io);
    pci_set_long(cap + 16, uint32_t(res_reserve.mem_non_pref));
    pci_set_long(cap + 20, uint32_t(res_reserve.mem_pref_32));
    pci_set_quad(cap + 24, res_reserve.mem_pref_64);
    return 0;
}

int slotid_cap_init(PCIDevice* d, int nslots, uint8_t chassis, unsigned offset, Error** errp) {
    if (!chassis) {
        error_set_msg(errp,
                      "Bridge chassis not specified. Each bridge is required to be assigned a unique chassis id > 0.");
        return -EINVAL;
    }
    if (nslots < 0 || nslots > 31) {
        return -EINVAL;
    }
    const int cap = pci_add_capability(d, PCI_CAP_ID_SLOTID, uint8_t(offset), PCI_SLOTID_CAP_SIZE, errp);
    if (cap < 0) {
        return cap;
    }
    d->config[cap + 2] = uint8_t(nslots) | PCI_SLOT_FIRST_IN_CHASSIS;
    d->cmask[cap + 2] = 0xff;
    d->config[cap + 3] = chassis;
    d->wmask[cap + 3] = 0xff;
    d->cap_present |= ZOVA_PCI_CAP_SLOTID;
    return 0;
}

void slotid_cap_cleanup(PCIDevice* dev) { dev->cap_present &= ~ZOVA_PCI_CAP_SLOTID; }

}  // namespace zova
