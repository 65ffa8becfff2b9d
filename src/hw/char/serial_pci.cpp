// PCI cards with one, two or four 16550 UARTs in an I/O BAR. The ports of a multi-port card share INTA.

#include <string>

#include "base/util/assertions.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char_prop.h"
#include "hw/char/serial.h"
#include "hw/pci/pci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Puts one, two or four of the 16550 cores behind a single I/O BAR, with eight bytes of it for
// each port. The cores are created as children at instance init, then realized, wired and mapped
// when the card is realized. A one-port card gives its core the PCI interrupt itself; on the
// larger cards each core drives a line of its own, and a mux ORs those lines into the card's
// interrupt. The device ID set by the class decides how many ports a larger card has.
constexpr char TYPE_PCI_SERIAL[] = "pci-serial";
constexpr char TYPE_PCI_SERIAL_2X[] = "pci-serial-2x";
constexpr char TYPE_PCI_SERIAL_4X[] = "pci-serial-4x";

constexpr uint16_t PCI_DEVICE_ID_ZOVA_SERIAL = 0x0002;
constexpr uint16_t PCI_DEVICE_ID_ZOVA_SERIAL2 = 0x0003;
constexpr uint16_t PCI_DEVICE_ID_ZOVA_SERIAL4 = 0x0004;

constexpr size_t PCI_SERIAL_MAX_PORTS = 4;

struct PCISerialState : PCIDevice {
    SerialState state;
    // Reaches config space only at realize, so a value set later does not show until the card is
    // realized again.
    uint8_t prog_if = 0;
};

// The arrays have room for four ports on either card; the two-port card uses the first two
// elements.
struct PCIMultiSerialState : PCIDevice {
    MemoryRegion iobar;
    // The ports that are realized, wired and mapped so far, not the number the card has. It bounds
    // the loops of the mux and of the teardown.
    uint32_t ports = 0;
    std::string name[PCI_SERIAL_MAX_PORTS];
    SerialState state[PCI_SERIAL_MAX_PORTS];
    // The last level reported on each port's line. It is saved with the card, because the mux
    // needs the levels that the other ports reported earlier.
    uint32_t level[PCI_SERIAL_MAX_PORTS] = {};
    std::vector<IRQ*> irqs;
    uint8_t prog_if = 0;
};

[[maybe_unused]] constexpr ObjectCast<PCISerialState> PCI_SERIAL{TYPE_PCI_SERIAL};

// The core is realized first, so a failure returns through errp before any interrupt or BAR has
// been set up and leaves nothing here to undo.
void serial_pci_realize(PCISerialState* pci, Error** errp) {
    SerialState* s = &pci->state;
    if (!zdev_realize(s, nullptr, errp)) {
        return;
    }
    pci->config[PCI_CLASS_PROG] = pci->prog_if;
    pci->config[PCI_INTERRUPT_PIN] = 1;
    s->irq = pci_allocate_irq(pci);
    memory_region_init_with_ops(&s->io, pci, &serial_io_ops, s, "serial", 8);
    pci_register_bar(pci, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
}

// The core is unrealized before its interrupt is freed, so that it does not hold a line that is
// gone.
void serial_pci_exit(PCISerialState* pci) {
    SerialState* s = &pci->state;
    zdev_unrealize(s);
    zova_free_irq(s->irq);
    s->irq = nullptr;
}

void serial_pci_init(PCISerialState* pci) {
    object_initialize_child(pci, "serial", &pci->state, TYPE_SERIAL);
    zdev_alias_all_properties(&pci->state, pci);
}

// Valid only for the two multi-port classes, after class init has set the device ID; any other ID
// asserts.
size_t multi_serial_get_port_count(const PCIDeviceClass* pc) {
    switch (pc->device_id) {
    case PCI_DEVICE_ID_ZOVA_SERIAL2: return 2;
    case PCI_DEVICE_ID_ZOVA_SERIAL4: return 4;
    default: assert_not_reached();
    }
}

// The line numbers match the port numbers. If ports 0 and 1 are both high and port 1 falls, the
// levels become {1, 0}, pending is still 1, and the PCI interrupt stays raised until port 0 falls
// too.
void multi_serial_irq_mux(PCIMultiSerialState* pci, int n, int level) {
    pci->level[n] = uint32_t(level);
    int pending = 0;
    for (uint32_t i = 0; i < pci->ports; i++) {
        if (pci->level[i]) {
            pending = 1;
        }
    }
    pci_set_irq(pci, pending);
}

// Serves both as the exit hook and as the cleanup of a realize that failed part way, which is why
// it goes by the ports counted so far and not by the device ID.
void multi_serial_pci_exit(PCIMultiSerialState* pci) {
    for (uint32_t i = 0; i < pci->ports; i++) {
        SerialState* s = &pci->state[i];
        zdev_unrealize(s);
        memory_region_del_subregion(&pci->iobar, &s->io);
        s->irq = nullptr;  // Its line goes below; a port realized again resets before it has its next.
        pci->name[i].clear();
    }
    // The next realize counts up from here, so the count has to return to 0.
    pci->ports = 0;
    zova_free_irqs(&pci->irqs);
}

void multi_serial_pci_realize(PCIMultiSerialState* pci, Error** errp) {
    const size_t nports = multi_serial_get_port_count(PCI_DEVICE_GET_CLASS(pci));
    pci->config[PCI_CLASS_PROG] = pci->prog_if;
    pci->config[PCI_INTERRUPT_PIN] = 1;
    // 16 bytes for two ports, 32 for four.
    memory_region_init_container(&pci->iobar, pci, "multiserial", 8 * nports);
    pci_register_bar(pci, 0, PCI_BASE_ADDRESS_SPACE_IO, &pci->iobar);
    pci->irqs = zova_allocate_irqs({multi_serial_irq_mux, pci}, int(nports));
    for (size_t i = 0; i < nports; i++) {
        SerialState* s = &pci->state[i];
        if (!zdev_realize(s, nullptr, errp)) {
            // The port that failed is not counted yet, so this undoes the earlier ones only. If
            // port 2 fails, ports 0 and 1 are taken down.
            multi_serial_pci_exit(pci);
            return;
        }
        s->irq = pci->irqs[i];
        pci->name[i] = string_printf("uart #%zu", i + 1);
        memory_region_init_with_ops(&s->io, pci, &serial_io_ops, s, pci->name[i], 8);
        // Port 0 answers at offset 0 of the BAR, port 1 at 8, port 2 at 16 and port 3 at 24.
        memory_region_attach_subregion(&pci->iobar, 8 * i, &s->io);
        // Counted last, once the port has its line and its window, since the teardown removes
        // both.
        pci->ports++;
    }
}

// Runs before realize and creates just the cores this card uses, so that the chardev properties
// have a core to land in.
void multi_serial_init(PCIMultiSerialState* pci) {
    const size_t nports = multi_serial_get_port_count(PCI_DEVICE_GET_CLASS(pci));
    for (size_t i = 0; i < nports; i++) {
        object_initialize_child(pci, "serial[*]", &pci->state[i], TYPE_SERIAL);
    }
}

constexpr VMStateField pci_serial_fields[] = {
    VMSTATE_PARENT(PCISerialState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCISerialState, state, vmstate_serial),
};
constexpr VMStateDescription pci_serial_vmstate{
    .name = "pci-serial",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pci_serial_fields,
};

// The two-port card carries four port records too; the spare two belong to cores that never run.
constexpr VMStateField pci_multi_serial_fields[] = {
    VMSTATE_PARENT(PCIMultiSerialState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIMultiSerialState, state, vmstate_serial),
    VMSTATE(PCIMultiSerialState, level),
};
constexpr VMStateDescription pci_multi_serial_vmstate{
    .name = "pci-serial-multi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pci_multi_serial_fields,
};

constexpr Property serial_pci_properties[] = {
    PROPERTY(PCISerialState, prog_if, "prog_if", 0x02),
};

// One chardev for each core that init creates on this card; a property for a third port would
// reach a core that was never initialized.
constexpr Property multi_2x_serial_pci_properties[] = {
    PROPERTY(PCIMultiSerialState, state[0].chr, "chardev1"),
    PROPERTY(PCIMultiSerialState, state[1].chr, "chardev2"),
    PROPERTY(PCIMultiSerialState, prog_if, "prog_if", 0x02),
};

constexpr Property multi_4x_serial_pci_properties[] = {
    PROPERTY(PCIMultiSerialState, state[0].chr, "chardev1"), PROPERTY(PCIMultiSerialState, state[1].chr, "chardev2"),
    PROPERTY(PCIMultiSerialState, state[2].chr, "chardev3"), PROPERTY(PCIMultiSerialState, state[3].chr, "chardev4"),
    PROPERTY(PCIMultiSerialState, prog_if, "prog_if", 0x02),
};

// The device ID stored here is more than an identity: init and realize of the multi-port cards
// derive their port count from it.
void serial_pci_common_class(PCIDeviceClass* pc, uint16_t device_id) {
    pc->vendor_id = PCI_VENDOR_ID_ZOVA;
    pc->device_id = device_id;
    pc->revision = 1;
    pc->class_id = PCI_CLASS_COMMUNICATION_SERIAL;
    pc->categories |= DEVICE_CATEGORY_INPUT;
}

void serial_pci_class_init(PCIDeviceClass* pc) {
    pc->realize = hook<serial_pci_realize>;
    pc->exit = hook<serial_pci_exit>;
    serial_pci_common_class(pc, PCI_DEVICE_ID_ZOVA_SERIAL);
    pc->vmsd = &pci_serial_vmstate;
    device_class_set_props(pc, serial_pci_properties);
}

// Differs from the four-port class only in the device ID and the property table; the hooks and the
// saved-state layout are shared.
void multi_2x_serial_pci_class_init(PCIDeviceClass* pc) {
    pc->realize = hook<multi_serial_pci_realize>;
    pc->exit = hook<multi_serial_pci_exit>;
    serial_pci_common_class(pc, PCI_DEVICE_ID_ZOVA_SERIAL2);
    pc->vmsd = &pci_multi_serial_vmstate;
    device_class_set_props(pc, multi_2x_serial_pci_properties);
}

void multi_4x_serial_pci_class_init(PCIDeviceClass* pc) {
    pc->realize = hook<multi_serial_pci_realize>;
    pc->exit = hook<multi_serial_pci_exit>;
    serial_pci_common_class(pc, PCI_DEVICE_ID_ZOVA_SERIAL4);
    pc->vmsd = &pci_multi_serial_vmstate;
    device_class_set_props(pc, multi_4x_serial_pci_properties);
}

const TypeRegistration<PCISerialState> serial_pci_type{{
    .name = TYPE_PCI_SERIAL,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<serial_pci_init>,
    .class_init = hook<serial_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const TypeRegistration<PCIMultiSerialState> multi_2x_serial_pci_type{{
    .name = TYPE_PCI_SERIAL_2X,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<multi_serial_init>,
    .class_init = hook<multi_2x_serial_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const TypeRegistration<PCIMultiSerialState> multi_4x_serial_pci_type{{
    .name = TYPE_PCI_SERIAL_4X,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<multi_serial_init>,
    .class_init = hook<multi_4x_serial_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
