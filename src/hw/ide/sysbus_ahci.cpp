// "sysbus-ahci", the AHCI controller of platform boards, and "allwinner-ahci", the same with the vendor's
// register window over offsets 0x80 to 0xff of the AHCI registers.

#include "base/trace/trace.h"
#include "base/vmstate/vmstate.h"
#include "hw/ide/ahci.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(allwinner_ahci_mem_read, "ahci(%p): read a=%p addr=0x%lx val=0x%lx, size=%d");
ZOVA_TRACE_EVENT(allwinner_ahci_mem_write, "ahci(%p): write a=%p addr=0x%lx val=0x%lx, size=%d");

constexpr char TYPE_SYSBUS_AHCI[] = "sysbus-ahci";
constexpr char TYPE_ALLWINNER_AHCI[] = "allwinner-ahci";

struct SysbusAHCI : SysBusDevice {
    AHCIState ahci;
    uint32_t num_ports = 1;
};

struct AllwinnerAHCI : SysbusAHCI {
    MemoryRegion mmio;
    uint32_t regs[32] = {};
};

constexpr ObjectCast<SysbusAHCI> SYSBUS_AHCI{TYPE_SYSBUS_AHCI};
constexpr ObjectCast<AllwinnerAHCI> ALLWINNER_AHCI{TYPE_ALLWINNER_AHCI};

void sysbus_ahci_reset(SysbusAHCI* s) { ahci_reset(&s->ahci); }

void sysbus_ahci_init(SysbusAHCI* s) {
    ahci_init_regions(&s->ahci, s);
    sysbus_init_mmio(s, &s->ahci.mem);
    sysbus_init_irq(s, &s->ahci.irq);
}

void sysbus_ahci_realize(SysbusAHCI* dev, Error**) {
    SysbusAHCI* s = SYSBUS_AHCI(dev);
    ahci_create_ports(&s->ahci, s, &system_address_space, int(s->num_ports));
}

constexpr VMStateField sysbus_ahci_fields[] = {VMSTATE_STRUCT(SysbusAHCI, ahci, vmstate_ahci)};
constexpr VMStateDescription vmstate_sysbus_ahci{
    .name = "sysbus-ahci", .version_id = 0, .minimum_version_id = 0, .fields = sysbus_ahci_fields};

constexpr Property sysbus_ahci_properties[] = {PROPERTY(SysbusAHCI, num_ports, "num-ports", 1)};

void sysbus_ahci_class_init(DeviceClass* dc) {
    dc->realize = hook<sysbus_ahci_realize>;
    dc->vmsd = &vmstate_sysbus_ahci;
    dc->reset = hook<sysbus_ahci_reset>;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(dc, sysbus_ahci_properties);
}

const TypeRegistration<SysbusAHCI> sysbus_ahci_type{{
    .name = TYPE_SYSBUS_AHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sysbus_ahci_init>,
    .class_init = hook<sysbus_ahci_class_init>,
}};

// The vendor's bits: one that always reads as set and one that always reads as clear.
constexpr hwaddr ALLWINNER_AHCI_BISTAFR = (0xa0 - 0x80) / 4;
constexpr hwaddr ALLWINNER_AHCI_PHYCS0R = (0xc0 - 0x80) / 4;
constexpr hwaddr ALLWINNER_AHCI_PHYCS2R = (0xc8 - 0x80) / 4;

uint64_t allwinner_ahci_mem_read(AllwinnerAHCI* a, hwaddr addr, unsigned size) {
    uint32_t val = a->regs[addr / 4];
    switch (addr / 4) {
    case ALLWINNER_AHCI_PHYCS0R: val |= 0x2u << 28; break;
    case ALLWINNER_AHCI_PHYCS2R: val &= ~(0x1u << 24); break;
    default: break;
    }
    (void)ALLWINNER_AHCI_BISTAFR;
    trace_allwinner_ahci_mem_read(static_cast<void*>(&a->ahci), static_cast<void*>(a), addr, uint64_t(val), int(size));
    return val;
}

void allwinner_ahci_mem_write(AllwinnerAHCI* a, hwaddr addr, uint64_t val, unsigned size) {
    trace_allwinner_ahci_mem_write(static_cast<void*>(&a->ahci), static_cast<void*>(a), addr, val, int(size));
    a->regs[addr / 4] = uint32_t(val);
}

constexpr MemoryRegionOps allwinner_ahci_mem_ops{
    .read = hook<allwinner_ahci_mem_read>,
    .write = hook<allwinner_ahci_mem_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void allwinner_ahci_init(AllwinnerAHCI* dev) {
    AllwinnerAHCI* a = ALLWINNER_AHCI(dev);
    memory_region_init_with_ops(&a->mmio, a, &allwinner_ahci_mem_ops, a, "allwinner-ahci", 128);
    memory_region_attach_subregion(&a->ahci.mem, 0x80, &a->mmio);
}

constexpr VMStateField allwinner_ahci_fields[] = {VMSTATE(AllwinnerAHCI, regs)};
constexpr VMStateDescription vmstate_allwinner_ahci{
    .name = "allwinner-ahci", .version_id = 1, .minimum_version_id = 1, .fields = allwinner_ahci_fields};

void allwinner_ahci_class_init(DeviceClass* dc) { dc->vmsd = &vmstate_allwinner_ahci; }

const TypeRegistration<AllwinnerAHCI> allwinner_ahci_type{{
    .name = TYPE_ALLWINNER_AHCI,
    .parent = TYPE_SYSBUS_AHCI,
    .instance_init = hook<allwinner_ahci_init>,
    .class_init = hook<allwinner_ahci_class_init>,
}};

}  // namespace

void sysbus_ahci_add_drives(SysBusDevice* dev, DriveInfo** hd) {
    AHCIState* ahci = &SYSBUS_AHCI(dev)->ahci;
    for (int i = 0; i < ahci->ports; i++) {
        if (hd[i]) {
            ide_bus_add_drive(&ahci->dev[i].port, 0, hd[i]);
        }
    }
}

}  // namespace zova
