// A PCI carrier with four IndustryPack slots. Its local configuration registers sit in BAR0 and BAR1, its own
// registers in LAS0, the modules' I/O, ID and interrupt spaces in LAS1 and their 16- and 8-bit memory spaces in
// LAS2 and LAS3. The modules' interrupt lines are merged into INTA.

#include <array>

#include "base/util/byte_order.h"

#include "base/util/hook.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "hw/ipack/ipack.h"
#include "hw/pci/pci.h"

namespace zova {
namespace {

constexpr char TYPE_TPCI200[] = "tpci200";

constexpr uint16_t PCI_VENDOR_ID_TEWS = 0x1498;
constexpr uint16_t PCI_DEVICE_ID_TEWS_TPCI200 = 0x30c8;
constexpr uint16_t PCI_SUBSYSTEM_ID_TPCI200 = 0x300a;

constexpr unsigned N_MODULES = 4;

constexpr uint8_t IP_ID_SPACE = 2;
constexpr uint8_t IP_INT_SPACE = 3;
constexpr unsigned IP_IO_SPACE_ADDR_MASK = 0x7f;
constexpr unsigned IP_ID_SPACE_ADDR_MASK = 0x3f;
constexpr unsigned IP_INT_SPACE_ADDR_MASK = 0x3f;

constexpr uint32_t STATUS_INT(unsigned slot, unsigned n) { return 1u << (slot * 2 + n); }
constexpr uint32_t STATUS_TIME(unsigned slot) { return 1u << (slot + 12); }
constexpr uint8_t CTRL_INT_EDGE(unsigned n) { return uint8_t(1u << (4 + n)); }
constexpr uint8_t CTRL_INT(unsigned n) { return uint8_t(1u << (6 + n)); }

constexpr uint16_t REG_REV_ID = 0x00;
constexpr uint16_t REG_IP_A_CTRL = 0x02;
constexpr uint16_t REG_IP_D_CTRL = 0x08;
constexpr uint16_t REG_RESET = 0x0a;
constexpr uint16_t REG_STATUS = 0x0c;

struct TPCI200Carrier : PCIDevice {
    IPackCarrierBus bus;

    MemoryRegion mmio;
    MemoryRegion io;
    MemoryRegion las0;
    MemoryRegion las1;
    MemoryRegion las2;
    MemoryRegion las3;

    bool big_endian[3] = {};
    uint8_t ctrl[N_MODULES] = {};
    uint16_t status = 0;
    uint8_t int_set = 0;
};

constexpr ObjectCast<TPCI200Carrier> TPCI200{TYPE_TPCI200};

constexpr std::array<uint8_t, 0x58> local_config_regs = {
    0x00, 0xff, 0xff, 0x0f, 0x00, 0xfc, 0xff, 0x0f, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x00, 0xa0, 0x60, 0x41, 0xd4, 0xa2, 0x20, 0x41, 0x14, 0xa2, 0x20, 0x41, 0x14, 0xa2, 0x20,
    0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00, 0x00, 0x08, 0x01, 0x02, 0x00, 0x04, 0x01, 0x00, 0x00, 0x01,
    0x01, 0x00, 0x80, 0x02, 0x41, 0x00, 0x00, 0x00, 0x00, 0x40, 0x7a, 0x00, 0x52, 0x92, 0x24, 0x02,
};

// The byte of the local configuration registers that holds each LAS window's byte-order bit.
constexpr hwaddr LAS_ENDIAN_BYTE[3] = {0x2b, 0x2f, 0x33};

void tpci200_set_irq(IPackModule* ip, int intno, int level) {
    IPackCarrierBus* bus = IPACK_BUS(zdev_get_parent_bus(ip));
    TPCI200Carrier* dev = TPCI200(bus->parent);
    const unsigned slot = unsigned(ip->slot);
    const unsigned n = unsigned(intno);

    assert(slot < N_MODULES && "slot < N_MODULES");
    assert(n < 2 && "n < 2");

    if (!(dev->ctrl[slot] & CTRL_INT(n))) {
        return;
    }

    const uint16_t prev_status = dev->status;
    if (level) {
        dev->status |= uint16_t(STATUS_INT(slot, n));
    } else {
        dev->status &= uint16_t(~STATUS_INT(slot, n));
    }
    if (dev->status == prev_status) {
        return;
    }

    if (dev->ctrl[slot] & CTRL_INT_EDGE(n)) {
        if (level) {
            pci_set_irq(dev, !dev->int_set);
            pci_set_irq(dev, dev->int_set);
        }
        return;
    }

    uint16_t level_status = dev->status;
    for (unsigned i = 0; i < N_MODULES; i++) {
        for (unsigned j = 0; j < 2; j++) {
            if (dev->ctrl[i] & CTRL_INT_EDGE(j)) {
                level_status &= uint16_t(~STATUS_INT(i, j));
            }
        }
    }
    if (level_status && !dev->int_set) {
        pci_set_irq(dev, 1);
        dev->int_set = 1;
    } else if (!level_status && dev->int_set) {
        pci_set_irq(dev, 0);
        dev->int_set = 0;
    }
}

uint64_t tpci200_read_cfg(TPCI200Carrier* s, hwaddr addr, unsigned) {
    if (addr >= local_config_regs.size()) {
        return 0;
    }
    uint8_t ret = local_config_regs[addr];
    for (unsigned las = 0; las < 3; las++) {
        if (addr == LAS_ENDIAN_BYTE[las]) {
            ret |= uint8_t(s->big_endian[las]);
        }
    }
    return ret;
}

void tpci200_write_cfg(TPCI200Carrier* s, hwaddr addr, uint64_t val, unsigned) {
    for (unsigned las = 0; las < 3; las++) {
        if (addr == LAS_ENDIAN_BYTE[las]) {
            s->big_endian[las] = val & 1;
        }
    }
}

uint16_t adjust_value(const TPCI200Carrier* s, unsigned las, unsigned size, uint64_t val) {
    if (size == 2 && s->big_endian[las]) {
        return byte_swap(uint16_t(val));
    }
    return uint16_t(val);
}

hwaddr adjust_addr(const TPCI200Carrier* s, unsigned las, hwaddr addr, unsigned size) {
    if (size == 1 && s->big_endian[las]) {
        return addr ^ 1;
    }
    return addr;
}

uint64_t tpci200_read_las0(TPCI200Carrier* s, hwaddr addr, unsigned size) {
    uint16_t ret = 0;
    switch (addr) {
    case REG_REV_ID:
    case REG_RESET: break;
    case REG_STATUS: ret = s->status; break;
    default:
        if (addr >= REG_IP_A_CTRL && addr <= REG_IP_D_CTRL && !(addr & 1)) {
            ret = s->ctrl[addr / 2 - 1];
        }
        break;
    }
    return adjust_value(s, 0, size, ret);
}

void tpci200_write_las0(TPCI200Carrier* s, hwaddr addr, uint64_t val, unsigned size) {
    const uint16_t v = adjust_value(s, 0, size, val);
    switch (addr) {
    case REG_REV_ID:
    case REG_RESET: break;
    case REG_STATUS:
        for (unsigned i = 0; i < N_MODULES; i++) {
            if (IPackModule* ip = ipack_device_at_slot(&s->bus, int(i))) {
                if (v & STATUS_INT(i, 0)) {
                    zova_irq_lower(ip->irq[0]);
                }
                if (v & STATUS_INT(i, 1)) {
                    zova_irq_lower(ip->irq[1]);
                }
            }
            if (v & STATUS_TIME(i)) {
                s->status &= uint16_t(~STATUS_TIME(i));
            }
        }
        break;
    default:
        if (addr >= REG_IP_A_CTRL && addr <= REG_IP_D_CTRL && !(addr & 1)) {
            s->ctrl[addr / 2 - 1] = uint8_t(v);
        }
        break;
    }
}

uint64_t tpci200_read_las1(TPCI200Carrier* s, hwaddr addr, unsigned size) {
    addr = adjust_addr(s, 1, addr, size);
    const unsigned slot = unsigned(addr >> 8) & 3;
    const unsigned space = unsigned(addr >> 6) & 3;
    IPackModule* ip = ipack_device_at_slot(&s->bus, int(slot));
    uint16_t ret = 0;

    if (ip) {
        const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
        if (space == IP_ID_SPACE) {
            if (k->id_read) {
                ret = k->id_read(ip, uint8_t(addr & IP_ID_SPACE_ADDR_MASK));
            }
        } else if (space == IP_INT_SPACE) {
            const uint8_t offset = uint8_t(addr & IP_INT_SPACE_ADDR_MASK);
            // Reading the vector of a level interrupt acknowledges it.
            if (offset == 0 || offset == 2) {
                const unsigned n = offset / 2;
                if ((s->status & STATUS_INT(slot, n)) && !(s->ctrl[slot] & CTRL_INT_EDGE(n))) {
                    zova_irq_lower(ip->irq[n]);
                }
            }
            if (k->int_read) {
                ret = k->int_read(ip, offset);
            }
        } else if (k->io_read) {
            ret = k->io_read(ip, uint8_t(addr & IP_IO_SPACE_ADDR_MASK));
        }
    }
    return adjust_value(s, 1, size, ret);
}

void tpci200_write_las1(TPCI200Carrier* s, hwaddr addr, uint64_t val, unsigned size) {
    addr = adjust_addr(s, 1, addr, size);
    const uint16_t v = adjust_value(s, 1, size, val);
    const unsigned slot = unsigned(addr >> 8) & 3;
    const unsigned space = unsigned(addr >> 6) & 3;
    IPackModule* ip = ipack_device_at_slot(&s->bus, int(slot));
    if (!ip) {
        return;
    }
    const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
    if (space == IP_ID_SPACE) {
        if (k->id_write) {
            k->id_write(ip, uint8_t(addr & IP_ID_SPACE_ADDR_MASK), v);
        }
    } else if (space == IP_INT_SPACE) {
        if (k->int_write) {
            k->int_write(ip, uint8_t(addr & IP_INT_SPACE_ADDR_MASK), v);
        }
    } else if (k->io_write) {
        k->io_write(ip, uint8_t(addr & IP_IO_SPACE_ADDR_MASK), v);
    }
}

uint64_t tpci200_read_las2(TPCI200Carrier* s, hwaddr addr, unsigned size) {
    addr = adjust_addr(s, 2, addr, size);
    const int slot = int(addr >> 23) & 3;
    uint16_t ret = 0;
    if (IPackModule* ip = ipack_device_at_slot(&s->bus, slot)) {
        const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
        if (k->mem_read16) {
            ret = k->mem_read16(ip, uint32_t(addr & 0x7fffff));
        }
    }
    return adjust_value(s, 2, size, ret);
}

void tpci200_write_las2(TPCI200Carrier* s, hwaddr addr, uint64_t val, unsigned size) {
    addr = adjust_addr(s, 2, addr, size);
    const uint16_t v = adjust_value(s, 2, size, val);
    const int slot = int(addr >> 23) & 3;
    if (IPackModule* ip = ipack_device_at_slot(&s->bus, slot)) {
        const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
        if (k->mem_write16) {
            k->mem_write16(ip, uint32_t(addr & 0x7fffff), v);
        }
    }
}

uint64_t tpci200_read_las3(TPCI200Carrier* s, hwaddr addr, unsigned) {
    const int slot = int(addr >> 22) & 3;
    if (IPackModule* ip = ipack_device_at_slot(&s->bus, slot)) {
        const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
        if (k->mem_read8) {
            return k->mem_read8(ip, uint32_t(addr & 0x3fffff));
        }
    }
    return 0;
}

void tpci200_write_las3(TPCI200Carrier* s, hwaddr addr, uint64_t val, unsigned) {
    const int slot = int(addr >> 22) & 3;
    if (IPackModule* ip = ipack_device_at_slot(&s->bus, slot)) {
        const IPackDeviceClass* k = IPACK_DEVICE_GET_CLASS(ip);
        if (k->mem_write8) {
            k->mem_write8(ip, uint32_t(addr & 0x3fffff), uint8_t(val));
        }
    }
}

constexpr MemoryRegionOps tpci200_cfg_ops{
    .read = hook<tpci200_read_cfg>,
    .write = hook<tpci200_write_cfg>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

constexpr MemoryRegionOps tpci200_las0_ops{
    .read = hook<tpci200_read_las0>,
    .write = hook<tpci200_write_las0>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 2, .max_access_size = 2},
};

constexpr MemoryRegionOps tpci200_las1_ops{
    .read = hook<tpci200_read_las1>,
    .write = hook<tpci200_write_las1>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 2},
};

constexpr MemoryRegionOps tpci200_las2_ops{
    .read = hook<tpci200_read_las2>,
    .write = hook<tpci200_write_las2>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 2},
};

constexpr MemoryRegionOps tpci200_las3_ops{
    .read = hook<tpci200_read_las3>,
    .write = hook<tpci200_write_las3>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 1},
};

void tpci200_realize(TPCI200Carrier* s, Error**) {
    uint8_t* c = s->config.data();

    pci_set_word(c + PCI_COMMAND, 0x0003);
    pci_set_word(c + PCI_STATUS, 0x0280);
    pci_set_byte(c + PCI_INTERRUPT_PIN, 0x01);
    pci_set_byte(c + PCI_CAPABILITY_LIST, 0x40);
    pci_set_long(c + 0x40, 0x48014801);
    pci_set_long(c + 0x48, 0x00024c06);
    pci_set_long(c + 0x4c, 0x00000003);

    memory_region_init_with_ops(&s->mmio, s, &tpci200_cfg_ops, s, "tpci200_mmio", 128);
    memory_region_init_with_ops(&s->io, s, &tpci200_cfg_ops, s, "tpci200_io", 128);
    memory_region_init_with_ops(&s->las0, s, &tpci200_las0_ops, s, "tpci200_las0", 256);
    memory_region_init_with_ops(&s->las1, s, &tpci200_las1_ops, s, "tpci200_las1", 1024);
    memory_region_init_with_ops(&s->las2, s, &tpci200_las2_ops, s, "tpci200_las2", 32 * MiB);
    memory_region_init_with_ops(&s->las3, s, &tpci200_las3_ops, s, "tpci200_las3", 16 * MiB);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->las0);
    pci_register_bar(s, 3, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->las1);
    pci_register_bar(s, 4, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->las2);
    pci_register_bar(s, 5, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->las3);

    ipack_bus_setup(&s->bus, sizeof(s->bus), s, N_MODULES, hook<tpci200_set_irq>);
}

constexpr VMStateField tpci200_fields[] = {
    VMSTATE_PARENT(TPCI200Carrier, PCIDevice, vmstate_pci_device),
    VMSTATE(TPCI200Carrier, big_endian),
    VMSTATE(TPCI200Carrier, ctrl),
    VMSTATE(TPCI200Carrier, status),
    VMSTATE(TPCI200Carrier, int_set),
};
constexpr VMStateDescription tpci200_vmstate{
    .name = "tpci200",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = tpci200_fields,
};

void tpci200_class_init(PCIDeviceClass* k) {
    k->realize = hook<tpci200_realize>;
    k->vendor_id = PCI_VENDOR_ID_TEWS;
    k->device_id = PCI_DEVICE_ID_TEWS_TPCI200;
    k->class_id = PCI_CLASS_BRIDGE_OTHER;
    k->subsystem_vendor_id = PCI_VENDOR_ID_TEWS;
    k->subsystem_id = PCI_SUBSYSTEM_ID_TPCI200;
    k->categories |= DEVICE_CATEGORY_INPUT;
    k->desc = "TEWS TPCI200 IndustryPack carrier";
    k->vmsd = &tpci200_vmstate;
}

const TypeRegistration<TPCI200Carrier> tpci200_type{{
    .name = TYPE_TPCI200,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<tpci200_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
