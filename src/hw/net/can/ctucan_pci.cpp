// The CTU CAN FD PCI card: an identification window and two CTU CAN FD cores sharing INTA.

#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/net/can/can_bus.h"
#include "hw/net/can/ctucan_core.h"
#include "hw/pci/pci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Presents two CAN controller cores to the guest through two memory BARs. Reads of the first give
// a constant identification word; accesses to the second are split by address into a core number
// and an offset, then passed to that core's register functions. Interrupts run the other way: a
// core drives its own line, and the card keeps one bit per line and raises its single pin while a
// bit is set. Realize has to create the lines before it sets up the cores, and exit takes the
// cores off their buses before it frees the lines.
constexpr const char* TYPE_CTUCAN_PCI = "ctucan_pci";
constexpr uint16_t PCI_VENDOR_ID_TEDIA = 0x1760;
constexpr uint16_t PCI_DEVICE_ID_TEDIA_CTUCAN_VER21 = 0xff00;
constexpr unsigned CTUCAN_PCI_CORE_COUNT = 2;
constexpr unsigned CTUCAN_PCI_CORE_RANGE = 0x10000;
constexpr unsigned CTUCAN_PCI_BAR_COUNT = 2;
// Core 0 answers at 0x0000 to 0x3fff and core 1 at 0x4000 to 0x7fff. The rest of the 0x10000
// window reads as zero and ignores writes.
constexpr unsigned CTUCAN_PCI_BYTES_PER_CORE = 0x4000;
// The low bits give the number of cores.
constexpr uint32_t CTUCAN_PCI_ID = 0xc0000000 | CTUCAN_PCI_CORE_COUNT;

struct CtuCanPCIState : PCIDevice {
    MemoryRegion ctucan_io[CTUCAN_PCI_BAR_COUNT];
    CtuCanState ctucan_state[CTUCAN_PCI_CORE_COUNT];
    CanBus* canbus[CTUCAN_PCI_CORE_COUNT] = {};
    IRQ* irq = nullptr;
    // The cores' own lines, whose OR drives the card's one pin.
    std::vector<IRQ*> core_irqs;
    // Bit n is the level of core n's line. The pin may drop only when the whole word is zero.
    unsigned core_levels = 0;
};

// Installed in the class without the hook wrapper, so it takes the base Device and casts down
// itself.
void ctucan_pci_reset(Device* dev) {
    auto* d = static_cast<CtuCanPCIState*>(dev);
    for (CtuCanState& core : d->ctucan_state) {
        ctucan_core_reset(&core);
    }
}

uint64_t ctucan_pci_id_cra_io_read(CtuCanPCIState*, hwaddr addr, unsigned size) {
    // The bound also keeps the shift below 32 bits; a longer shift of a 32-bit constant is
    // undefined.
    if (addr >= 4) {
        return 0;
    }
    uint64_t tmp = CTUCAN_PCI_ID >> (8 * addr);
    // Narrow reads get just their own bytes: one byte at address 3 gives 0xc0, and one byte at
    // address 0 gives 0x02.
    if (size < 4) {
        tmp &= (uint64_t(1) << (8 * size)) - 1;
    }
    return tmp;
}

void ctucan_pci_id_cra_io_write(CtuCanPCIState*, hwaddr, uint64_t, unsigned) {}

uint64_t ctucan_pci_cores_io_read(CtuCanPCIState* d, hwaddr addr, unsigned size) {
    // Address 0x4010 gives core 1 and offset 0x10.
    const unsigned core_num = unsigned(addr / CTUCAN_PCI_BYTES_PER_CORE);
    if (core_num >= CTUCAN_PCI_CORE_COUNT) {
        return 0;
    }
    return ctucan_reg_read(&d->ctucan_state[core_num], addr % CTUCAN_PCI_BYTES_PER_CORE, size);
}

void ctucan_pci_cores_io_write(CtuCanPCIState* d, hwaddr addr, uint64_t data, unsigned size) {
    const unsigned core_num = unsigned(addr / CTUCAN_PCI_BYTES_PER_CORE);
    if (core_num >= CTUCAN_PCI_CORE_COUNT) {
        return;
    }
    ctucan_reg_write(&d->ctucan_state[core_num], addr % CTUCAN_PCI_BYTES_PER_CORE, data, size);
}

constexpr MemoryRegionOps ctucan_pci_id_cra_io_ops{
    .read = hook<ctucan_pci_id_cra_io_read>,
    .write = hook<ctucan_pci_id_cra_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

constexpr MemoryRegionOps ctucan_pci_cores_io_ops{
    .read = hook<ctucan_pci_cores_io_read>,
    .write = hook<ctucan_pci_cores_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void ctucan_pci_realize(CtuCanPCIState* d, Error** errp) {
    d->config[PCI_INTERRUPT_PIN] = 0x01;
    d->irq = pci_allocate_irq(d);
    // The cores share the one pin, which is high while any of them asks for an interrupt.
    d->core_levels = 0;
    d->core_irqs = zova_allocate_irqs({[d](int n, int level) {
                                          // The handler keeps a plain pointer to the card, so the
                                          // lines must not outlive it.
                                          d->core_levels =
                                              level ? d->core_levels | 1u << n : d->core_levels & ~(1u << n);
                                          // With both cores asking the word is 3; when core 0
                                          // lowers its line it becomes 2 and the pin stays high.
                                          zova_set_irq(d->irq, d->core_levels != 0);
                                      }},
                                      CTUCAN_PCI_CORE_COUNT);
    // Setup lowers the line and so may run the handler above, which needs the card's pin to be
    // allocated already.
    for (unsigned i = 0; i < CTUCAN_PCI_CORE_COUNT; i++) {
        ctucan_setup(&d->ctucan_state[i], d->core_irqs[i]);
    }
    for (unsigned i = 0; i < CTUCAN_PCI_CORE_COUNT; i++) {
        if (ctucan_connect_to_bus(&d->ctucan_state[i], d->canbus[i]) < 0) {
            error_set_msg(errp, "ctucan_connect_to_bus failed");
            // Only the cores before the failing one have joined a bus. If core 1 fails, core 0
            // alone leaves.
            for (unsigned j = 0; j < i; j++) {
                ctucan_leave_bus(&d->ctucan_state[j]);
            }
            zova_free_irqs(&d->core_irqs);
            zova_free_irq(d->irq);
            d->irq = nullptr;
            return;
        }
    }
    // The regions come after the last step that can fail, so the error path has none to undo.
    memory_region_init_with_ops(&d->ctucan_io[0], d, &ctucan_pci_id_cra_io_ops, d, "ctucan_pci-core0",
                                CTUCAN_PCI_CORE_RANGE / 2);
    memory_region_init_with_ops(&d->ctucan_io[1], d, &ctucan_pci_cores_io_ops, d, "ctucan_pci-core1",
                                CTUCAN_PCI_CORE_RANGE);
    for (unsigned i = 0; i < CTUCAN_PCI_BAR_COUNT; i++) {
        pci_register_bar(d, int(i), PCI_BASE_ADDRESS_SPACE_MEMORY, &d->ctucan_io[i]);
    }
}

// The cores leave first, so that no frame from a bus can make a core use a line that is already
// freed.
void ctucan_pci_exit(CtuCanPCIState* d) {
    for (CtuCanState& core : d->ctucan_state) {
        ctucan_leave_bus(&core);
    }
    zova_free_irqs(&d->core_irqs);
    zova_free_irq(d->irq);
    d->irq = nullptr;
}

constexpr VMStateField ctucan_pci_fields[] = {
    VMSTATE_PARENT(CtuCanPCIState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(CtuCanPCIState, ctucan_state, vmstate_ctucan),
};

constexpr VMStateDescription vmstate_ctucan_pci{
    .name = "ctucan_pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ctucan_pci_fields,
};

// Both links are needed: a core without a bus makes the connection return -EINVAL, which fails
// realize.
constexpr Property ctucan_pci_properties[] = {
    PROPERTY_LINK(CtuCanPCIState, canbus[0], "canbus0", TYPE_CAN_BUS),
    PROPERTY_LINK(CtuCanPCIState, canbus[1], "canbus1", TYPE_CAN_BUS),
};

void ctucan_pci_class_init(PCIDeviceClass* k) {
    k->realize = hook<ctucan_pci_realize>;
    k->exit = hook<ctucan_pci_exit>;
    k->vendor_id = PCI_VENDOR_ID_TEDIA;
    k->device_id = PCI_DEVICE_ID_TEDIA_CTUCAN_VER21;
    k->subsystem_vendor_id = PCI_VENDOR_ID_TEDIA;
    k->subsystem_id = PCI_DEVICE_ID_TEDIA_CTUCAN_VER21;
    k->revision = 0x00;
    k->class_id = PCI_CLASS_SERIAL_CANBUS;
    k->desc = "CTU CAN PCI";
    k->vmsd = &vmstate_ctucan_pci;
    k->reset = ctucan_pci_reset;
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, ctucan_pci_properties);
}

const TypeRegistration<CtuCanPCIState, PCIDeviceClass> ctucan_pci_type{{
    .name = TYPE_CTUCAN_PCI,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<ctucan_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
