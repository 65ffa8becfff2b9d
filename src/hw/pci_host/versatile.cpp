// The PCI controllers of the Versatile/PB926 ("versatile_pci") and RealView ("realview_pci") boards: a register
// block, two configuration windows, an I/O window and three memory windows whose PCI-side offsets the guest
// picks, the host function at slot 11, and the boards' interrupt swizzles. Old Versatile guests program a broken
// interrupt mapping, which the controller detects from what they write to Interrupt Line.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci_host.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates a PCI host controller whose guest accesses arrive through seven memory regions and end
// in registers, in configuration space or in the PCI I/O and memory spaces. Instance init builds
// the two spaces and the root bus; realize adds the windows once the variant is settled, since the
// RealView type only changes fields that realize and later calls read. IMAP writes, reset and a
// migration load share one window update, so the alias offsets follow imap. Configuration writes
// may also change irq_mapping, which the Versatile's pin mapping reads; the RealView uses neither
// the detection nor its result.
constexpr char TYPE_VERSATILE_PCI[] = "versatile_pci";
constexpr char TYPE_VERSATILE_PCI_HOST[] = "versatile_pci_host";

enum Reg : hwaddr {
    PCI_IMAP0 = 0x00,
    PCI_IMAP1 = 0x04,
    PCI_IMAP2 = 0x08,
    PCI_SELFID = 0x0c,
    PCI_FLAGS = 0x10,
    PCI_SMAP0 = 0x14,
    PCI_SMAP1 = 0x18,
    PCI_SMAP2 = 0x1c,
};

// How to map the guest's interrupt lines.
enum IrqMapping : uint8_t { PCI_VPB_IRQMAP_ASSUME_OK, PCI_VPB_IRQMAP_BROKEN, PCI_VPB_IRQMAP_FORCE_OK };

constexpr int VPB_IRQS = 4;
// Both PCI spaces have this size, and the window update uses it less one as an address mask, so it
// has to stay a power of two.
constexpr uint64_t PCI_SPACE_SIZE = 1ull << 32;

struct VersatilePCIHostState : PCIDevice {};

struct PCIVPBState : PCIHostBridge {
    // The bus is embedded and initialized in place, and the base class's bus pointer is set to it.
    PCIBus pci_bus;
    VersatilePCIHostState pci_dev;
    MemoryRegion controlregs;
    MemoryRegion mem_config;
    MemoryRegion mem_config2;
    MemoryRegion pci_io_space;
    MemoryRegion pci_mem_space;
    MemoryRegion pci_io_window;
    MemoryRegion pci_mem_window[3];
    IRQ* irq[VPB_IRQS] = {};
    bool realview = false;
    // These are the Versatile's sizes. The first is not a power of two, so it would not work with
    // the alignment mask that the RealView branch of pci_vpb_update_window builds.
    uint32_t mem_win_size[3] = {0x0c000000, 0x10000000, 0x10000000};
    uint32_t imap[3] = {};
    uint32_t smap[3] = {};
    uint32_t selfid = 0;
    uint32_t flags = 0;
    uint8_t irq_mapping_prop = PCI_VPB_IRQMAP_ASSUME_OK;
    // The mapping in force. Detection changes this copy and leaves irq_mapping_prop alone, so a
    // reset forgets what was learned about the previous guest.
    uint8_t irq_mapping = PCI_VPB_IRQMAP_ASSUME_OK;
};

// Where window n shows PCI memory: the RealView aligns IMAP to the window, the Versatile takes its low bits as
// bits 28 to 31.
void pci_vpb_update_window(PCIVPBState* s, int i) {
    hwaddr offset;
    if (s->realview) {
        // The mask needs a power-of-two size. For window 1 of 0x04000000 bytes, an IMAP of
        // 0x63000000 gives 0x60000000.
        offset = s->imap[i] & ~(s->mem_win_size[i] - 1);
    } else {
        // Widening comes before the shift, and the mask below then drops what passes bit 31: IMAP
        // 0x15 becomes 0x150000000 and ends as 0x50000000.
        offset = hwaddr(s->imap[i]) << 28;
    }
    memory_region_set_alias_offset(&s->pci_mem_window[i], offset & (PCI_SPACE_SIZE - 1));
}

void pci_vpb_update_all_windows(PCIVPBState* s) {
    for (int i = 0; i < 3; i++) {
        pci_vpb_update_window(s, i);
    }
}

uint64_t pci_vpb_reg_read(PCIVPBState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case PCI_IMAP0:
    case PCI_IMAP1:
    case PCI_IMAP2: return s->imap[addr >> 2];
    case PCI_SELFID: return s->selfid;
    case PCI_FLAGS: return s->flags;
    case PCI_SMAP0:
    case PCI_SMAP1:
    // SMAP0 does not start at zero, so its offset is subtracted first: 0x18 gives (0x18 - 0x14) >>
    // 2 = 1.
    case PCI_SMAP2: return s->smap[(addr - PCI_SMAP0) >> 2];
    default: log_guest_error("pci_vpb_reg_read: Bad offset %x\n", unsigned(addr)); return 0;
    }
}

void pci_vpb_reg_write(PCIVPBState* s, hwaddr addr, uint64_t val, unsigned) {
    switch (addr) {
    case PCI_IMAP0:
    case PCI_IMAP1:
    case PCI_IMAP2: {
        const int win = int(addr >> 2);
        s->imap[win] = uint32_t(val);
        // The window moves at once, so the guest's next access through it already uses the new
        // offset.
        pci_vpb_update_window(s, win);
        break;
    }
    case PCI_SELFID: s->selfid = uint32_t(val); break;
    case PCI_FLAGS: s->flags = uint32_t(val); break;
    case PCI_SMAP0:
    case PCI_SMAP1:
    case PCI_SMAP2: s->smap[(addr - PCI_SMAP0) >> 2] = uint32_t(val); break;
    default: log_guest_error("pci_vpb_reg_write: Bad offset %x\n", unsigned(addr)); break;
    }
}

constexpr MemoryRegionOps pci_vpb_reg_ops{
    .read = hook<pci_vpb_reg_read>,
    .write = hook<pci_vpb_reg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// Old guests expected the Versatile's interrupts to follow the pin alone. Such a guest gives itself away by
// the value it writes to a device's Interrupt Line.
void pci_vpb_detect_irq_mapping(PCIVPBState* s, hwaddr addr, uint64_t val) {
    // Only a write that starts at Interrupt Line (0x3c) counts, and only while nothing is decided.
    // The first verdict thus holds until reset, and a property value other than ASSUME_OK turns
    // detection off.
    if ((addr & 0xff) != 0x3c || s->irq_mapping != PCI_VPB_IRQMAP_ASSUME_OK) {
        return;
    }
    // Bits 11 to 15 of a configuration address are the slot: 0x683c is slot 13, so s4 is 1.
    const unsigned slot = unsigned(addr >> 11) & 0x1f;
    const unsigned s4 = slot & 3;
    if (val == 27) {
        // In these slots 27 proves nothing either way, so the state stays ASSUME_OK and a later
        // write can still decide.
        if (s4 != 2) {
            s->irq_mapping = PCI_VPB_IRQMAP_BROKEN;
        }
    } else if (val == 27 + s4 || val == 91 + s4) {
        // For slot 13 these values are 28 and 92.
        s->irq_mapping = PCI_VPB_IRQMAP_BROKEN;
    } else {
        // FORCE_OK maps pins just as ASSUME_OK does, but ends the detection. Slot 13 writing 29
        // comes here.
        s->irq_mapping = PCI_VPB_IRQMAP_FORCE_OK;
    }
}

void pci_vpb_config_write(PCIVPBState* s, hwaddr addr, uint64_t val, unsigned size) {
    if (!s->realview) {
        pci_vpb_detect_irq_mapping(s, addr, val);
    }
    pci_data_write(&s->pci_bus, uint32_t(addr), uint32_t(val), size);
}

uint64_t pci_vpb_config_read(PCIVPBState* s, hwaddr addr, unsigned size) {
    return pci_data_read(&s->pci_bus, uint32_t(addr), size);
}

// Both configuration windows use these callbacks, so a write through either one reaches the same
// bus and the same detection. PCI configuration space is little-endian, hence the fixed byte
// order.
constexpr MemoryRegionOps pci_vpb_config_ops{
    .read = hook<pci_vpb_config_read>,
    .write = hook<pci_vpb_config_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// The cast is unchecked: the device must sit directly on this controller's own bus, not behind a
// bridge.
PCIVPBState* pci_vpb_of(PCIDevice* d) { return static_cast<PCIVPBState*>(pci_get_bus(d)->parent); }

// Returns an index into irq. INTA (0) of slot 13 gives (13 + 0 + 2) & 3 = 3, or 0 under the broken
// mapping.
int pci_vpb_map_irq(PCIDevice* d, int irq_num) {
    PCIVPBState* s = pci_vpb_of(d);
    if (s->irq_mapping == PCI_VPB_IRQMAP_BROKEN) {
        return irq_num;
    }
    // The swizzle is the one of the slots on the board, not the standard one.
    return (PCI_SLOT(d->devfn) + irq_num + 2) & 3;
}

// INTA of slot 13 gives (13 + 0 + 3) & 3 = 0 here.
int pci_realview_map_irq(PCIDevice* d, int irq_num) { return (PCI_SLOT(d->devfn) + irq_num + 3) & 3; }

void pci_vpb_set_irq(PCIVPBState* s, int irq_num, int level) { zova_set_irq(s->irq[irq_num], level); }

void pci_vpb_reset(PCIVPBState* s) {
    for (int i = 0; i < 3; i++) {
        s->imap[i] = 0;
        s->smap[i] = 0;
    }
    s->selfid = 0;
    s->flags = 0;
    s->irq_mapping = s->irq_mapping_prop;
    // Has to follow the clearing of imap, from which the offsets are computed; all three windows
    // then show PCI address 0.
    pci_vpb_update_all_windows(s);
}

void pci_vpb_init(PCIVPBState* s) {
    memory_region_init_container(&s->pci_io_space, s, "pci_io", PCI_SPACE_SIZE);
    memory_region_init_container(&s->pci_mem_space, s, "pci_mem", PCI_SPACE_SIZE);
    // Automatic slot numbering begins at 11, which is how pci_dev gets its place without an
    // address of its own.
    pci_root_bus_init(&s->pci_bus, sizeof(s->pci_bus), s, "pci", &s->pci_mem_space, &s->pci_io_space, PCI_DEVFN(11, 0),
                      TYPE_PCI_BUS);
    s->bus = &s->pci_bus;
    object_initialize_child(s, "pci_dev", &s->pci_dev, TYPE_VERSATILE_PCI_HOST);
    for (IRQ*& irq : s->irq) {
        sysbus_init_irq(s, &irq);
    }
}

// Runs after pci_vpb_init, the parent type's init, and replaces the default sizes before realize
// creates the windows from them.
void pci_realview_init(PCIVPBState* s) {
    s->realview = true;
    s->mem_win_size[0] = 0x01000000;
    s->mem_win_size[1] = 0x04000000;
    s->mem_win_size[2] = 0x08000000;
}

void pci_vpb_realize(PCIVPBState* s, Error** errp) {
    // The choice waits until realize because realview is not yet set when pci_vpb_init runs.
    pci_bus_irqs(&s->pci_bus, hook<pci_vpb_set_irq>, s->realview ? pci_realview_map_irq : pci_vpb_map_irq, s, VPB_IRQS);
    // Our memory regions are:
    // 0 : our control registers
    // 1 : PCI self config window
    // 2 : PCI config window
    // 3 : PCI IO window
    // 4..6 : PCI memory windows
    memory_region_init_with_ops(&s->controlregs, s, &pci_vpb_reg_ops, s, "pci-vpb-regs", 0x1000);
    sysbus_init_mmio(s, &s->controlregs);
    // 16 MiB is 24 address bits: eight each for the bus, the device and function, and the
    // register.
    memory_region_init_with_ops(&s->mem_config, s, &pci_vpb_config_ops, s, "pci-vpb-selfconfig", 0x1000000);
    sysbus_init_mmio(s, &s->mem_config);
    memory_region_init_with_ops(&s->mem_config2, s, &pci_vpb_config_ops, s, "pci-vpb-config", 0x1000000);
    sysbus_init_mmio(s, &s->mem_config2);
    memory_region_init_as_alias(&s->pci_io_window, s, "pci-vbp-io-window", &s->pci_io_space, 0, 0x100000);
    sysbus_init_mmio(s, &s->pci_io_window);
    for (int i = 0; i < 3; i++) {
        memory_region_init_as_alias(&s->pci_mem_window[i], s, "pci-vbp-window", &s->pci_mem_space, 0,
                                    s->mem_win_size[i]);
        sysbus_init_mmio(s, &s->pci_mem_window[i]);
    }
    zdev_realize(&s->pci_dev, &s->pci_bus, errp);
}

int pci_vpb_post_load(PCIVPBState* s, int) {
    // The value comes from the migration stream, so one that is no IrqMapping fails the load
    // before any window is touched.
    if (s->irq_mapping > PCI_VPB_IRQMAP_FORCE_OK) {
        return -EINVAL;
    }
    pci_vpb_update_all_windows(s);
    return 0;
}

// Takes an IrqMapping number, not a yes or no: 0 detects, 1 fixes the broken mapping and 2 fixes
// the board's.
constexpr Property pci_vpb_properties[] = {
    PROPERTY(PCIVPBState, irq_mapping_prop, "broken-irq-mapping", uint8_t(PCI_VPB_IRQMAP_ASSUME_OK)),
};

// Window offsets are left out because post_load derives them from imap. The detected mapping must
// be saved, as a running guest may not write Interrupt Line again.
constexpr VMStateField pci_vpb_fields[] = {
    VMSTATE(PCIVPBState, imap),  VMSTATE(PCIVPBState, smap),        VMSTATE(PCIVPBState, selfid),
    VMSTATE(PCIVPBState, flags), VMSTATE(PCIVPBState, irq_mapping),
};

constexpr VMStateDescription pci_vpb_vmstate{
    .name = "versatile-pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pci_vpb_post_load>,
    .fields = pci_vpb_fields,
};

void pci_vpb_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<pci_vpb_realize>;
    dc->reset = hook<pci_vpb_reset>;
    dc->vmsd = &pci_vpb_vmstate;
    device_class_set_props(dc, pci_vpb_properties);
}

const TypeRegistration<PCIVPBState> pci_vpb_type{{
    .name = TYPE_VERSATILE_PCI,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_init = hook<pci_vpb_init>,
    .class_init = hook<pci_vpb_class_init>,
}};

const TypeRegistration<PCIVPBState> pci_realview_type{{
    .name = "realview_pci",
    .parent = TYPE_VERSATILE_PCI,
    .instance_init = hook<pci_realview_init>,
}};

void versatile_pci_host_realize(VersatilePCIHostState* d, Error**) {
    pci_set_word(d->config.data() + PCI_STATUS, 0x0200 | 0x0020);  // medium DEVSEL timing, 66 MHz capable
    pci_set_byte(d->config.data() + PCI_LATENCY_TIMER, 0x10);
}

constexpr VMStateField versatile_pci_host_fields[] = {
    VMSTATE_PARENT(VersatilePCIHostState, PCIDevice, vmstate_pci_device)};
constexpr VMStateDescription versatile_pci_host_vmstate{
    .name = "versatile-pci-host", .version_id = 1, .minimum_version_id = 1, .fields = versatile_pci_host_fields};

void versatile_pci_host_class_init(PCIDeviceClass* k, void*) {
    DeviceClass* dc = k;
    k->realize = hook<versatile_pci_host_realize>;
    k->vendor_id = 0x10ee;  // Xilinx
    k->device_id = 0x0300;
    // The function therefore does not show up as a host bridge when a guest scans the bus.
    k->class_id = 0x0b40;  // co-processor
    dc->vmsd = &versatile_pci_host_vmstate;
    // The controller creates it; a user cannot.
    dc->user_creatable = false;
}

const TypeRegistration<VersatilePCIHostState> versatile_pci_host_type{{
    .name = TYPE_VERSATILE_PCI_HOST,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<versatile_pci_host_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
