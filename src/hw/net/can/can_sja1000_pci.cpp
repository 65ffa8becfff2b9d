// PCI CAN cards built from SJA1000 controllers: the Kvaser PCICANx, with one controller behind an AMCC S5920
// bridge that gates its interrupt, and the Advantech PCM-3680I and MIOe-3680 with two controllers each.

#include <array>
#include <vector>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/net/can/can_bus.h"
#include "hw/net/can/can_sja1000.h"
#include "hw/pci/pci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

/// Base class 0xff: a device that fits no defined class.
constexpr uint16_t PCI_CLASS_UNASSIGNED = 0xff00;

// ---- Kvaser PCICANx ----

constexpr const char* TYPE_KVASER_PCI = "kvaser_pci";
constexpr uint16_t KVASER_PCI_VENDOR_ID1 = 0x10e8;  // the AMCC S5920 bridge
constexpr uint16_t KVASER_PCI_DEVICE_ID1 = 0x8406;
// The three port windows in bytes. The one for the controller spans 0x80 bytes, but its handlers
// decode just the first 0x20: offset 0x1f reaches the controller, while offset 0x20 reads 0 and
// drops writes.
constexpr unsigned KVASER_PCI_S5920_RANGE = 0x80;
constexpr unsigned KVASER_PCI_SJA_RANGE = 0x80;
constexpr unsigned KVASER_PCI_XILINX_RANGE = 8;
constexpr unsigned KVASER_PCI_BYTES_PER_SJA = 0x20;

constexpr hwaddr S5920_INTCSR = 0x38;
// The guest's gate. While it is clear, the controller's interrupt is remembered in s5920_irqstate
// but not passed to the PCI pin.
constexpr uint32_t S5920_INTCSR_ADDON_INTENABLE_M = 0x2000;
// Computed on each read from s5920_irqstate. A value the guest writes to this bit is stored but
// masked off again on read.
constexpr uint32_t S5920_INTCSR_INTERRUPT_ASSERTED_M = 0x800000;
constexpr hwaddr KVASER_PCI_XILINX_VERINT = 7;  // the board's logic version
constexpr uint8_t KVASER_PCI_XILINX_VERSION = 0xd0;

// The interrupt travels from the controller through sja_irq into kvaser_pci_irq_handler, which
// records it and forwards it to the PCI pin if s5920_intcsr allows.
struct KvaserPCIState : PCIDevice {
    CanSjaState sja_state;
    IRQ* irq = nullptr;
    // The controller's own line, which the bridge passes on while it is enabled.
    IRQ* sja_irq = nullptr;
    MemoryRegion s5920_io;
    MemoryRegion sja_io;
    MemoryRegion xilinx_io;
    CanBus* canbus = nullptr;
    uint32_t s5920_intcsr = 0;
    // The last level the controller drove, kept while the bridge blocks it so that opening the
    // gate later can raise the pin at once.
    uint32_t s5920_irqstate = 0;
};

// The level is stored before the gate is tested, because kvaser_pci_s5920_io_write needs the
// current level when the guest flips the enable bit. With the gate closed the pin can be left
// alone, as closing it already lowered the pin.
void kvaser_pci_irq_handler(KvaserPCIState* d, int, int level) {
    d->s5920_irqstate = level;
    if (d->s5920_intcsr & S5920_INTCSR_ADDON_INTENABLE_M) {
        pci_set_irq(d, level);
    }
}

void kvaser_pci_reset(Device* dev) { can_sja_power_on_reset(&static_cast<KvaserPCIState*>(dev)->sja_state); }

// With s5920_intcsr at 0x2000 and the controller's line high the guest reads 0x802000, and 0x2000
// again once the line drops. Other offsets in the window read 0.
uint64_t kvaser_pci_s5920_io_read(KvaserPCIState* d, hwaddr addr, unsigned) {
    if (addr == S5920_INTCSR) {
        uint64_t val = d->s5920_intcsr & ~S5920_INTCSR_INTERRUPT_ASSERTED_M;
        if (d->s5920_irqstate) {
            val |= S5920_INTCSR_INTERRUPT_ASSERTED_M;
        }
        return val;
    }
    return 0;
}

void kvaser_pci_s5920_io_write(KvaserPCIState* d, hwaddr addr, uint64_t data, unsigned) {
    if (addr != S5920_INTCSR) {
        return;
    }
    const uint32_t value = uint32_t(data);
    // The XOR picks out a change of the enable bit. With the line high, going from 0 to 0x2000
    // raises the pin and going back lowers it. With the line low the pin is low in both cases and
    // needs no update.
    if (d->s5920_irqstate && ((d->s5920_intcsr ^ value) & S5920_INTCSR_ADDON_INTENABLE_M)) {
        pci_set_irq(d, (value & S5920_INTCSR_ADDON_INTENABLE_M) != 0);
    }
    // Stored last, since the comparison above needs the old value.
    d->s5920_intcsr = value;
}

uint64_t kvaser_pci_sja_io_read(KvaserPCIState* d, hwaddr addr, unsigned) {
    if (addr >= KVASER_PCI_BYTES_PER_SJA) {
        return 0;
    }
    return can_sja_reg_read(&d->sja_state, addr);
}

void kvaser_pci_sja_io_write(KvaserPCIState* d, hwaddr addr, uint64_t data, unsigned) {
    if (addr >= KVASER_PCI_BYTES_PER_SJA) {
        return;
    }
    can_sja_reg_write(&d->sja_state, addr, uint8_t(data));
}

uint64_t kvaser_pci_xilinx_io_read(KvaserPCIState*, hwaddr addr, unsigned) {
    return addr == KVASER_PCI_XILINX_VERINT ? KVASER_PCI_XILINX_VERSION : 0;
}

void kvaser_pci_xilinx_io_write(KvaserPCIState*, hwaddr, uint64_t, unsigned) {}

// The handlers match S5920_INTCSR exactly and take data as the whole register, so they depend on
// the fixed 4-byte access size.
constexpr MemoryRegionOps kvaser_pci_s5920_io_ops{
    .read = hook<kvaser_pci_s5920_io_read>,
    .write = hook<kvaser_pci_s5920_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// One byte per access, because can_sja_reg_read and can_sja_reg_write move a single register byte
// per call.
constexpr MemoryRegionOps kvaser_pci_sja_io_ops{
    .read = hook<kvaser_pci_sja_io_read>,
    .write = hook<kvaser_pci_sja_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

constexpr MemoryRegionOps kvaser_pci_xilinx_io_ops{
    .read = hook<kvaser_pci_xilinx_io_read>,
    .write = hook<kvaser_pci_xilinx_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Both lines must exist before can_sja_setup, which lowers the controller's line and so runs
// kvaser_pci_irq_handler. The bus is joined before the regions are created, so a failed connection
// has just the two lines to undo.
void kvaser_pci_realize(KvaserPCIState* d, Error** errp) {
    // Pin 1 is INTA# in PCI configuration space.
    d->config[PCI_INTERRUPT_PIN] = 0x01;
    d->irq = pci_allocate_irq(d);
    d->sja_irq = zova_allocate_irq(IRQHandler{kvaser_pci_irq_handler, d}, 0);

    can_sja_setup(&d->sja_state, d->sja_irq);
    // An unset canbus link ends here, as connecting without a bus gives -EINVAL.
    if (can_sja_connect_to_bus(&d->sja_state, d->canbus) < 0) {
        error_set_msg(errp, "can_sja_connect_to_bus failed");
        zova_free_irq(d->sja_irq);
        d->sja_irq = nullptr;
        zova_free_irq(d->irq);
        d->irq = nullptr;
        return;
    }

    memory_region_init_with_ops(&d->s5920_io, d, &kvaser_pci_s5920_io_ops, d, "kvaser_pci-s5920",
                                KVASER_PCI_S5920_RANGE);
    memory_region_init_with_ops(&d->sja_io, d, &kvaser_pci_sja_io_ops, d, "kvaser_pci-sja", KVASER_PCI_SJA_RANGE);
    memory_region_init_with_ops(&d->xilinx_io, d, &kvaser_pci_xilinx_io_ops, d, "kvaser_pci-xilinx",
                                KVASER_PCI_XILINX_RANGE);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->s5920_io);
    pci_register_bar(d, 1, PCI_BASE_ADDRESS_SPACE_IO, &d->sja_io);
    pci_register_bar(d, 2, PCI_BASE_ADDRESS_SPACE_IO, &d->xilinx_io);
}

// The controller leaves its bus before the lines are freed, so that no arriving frame can drive a
// line that is gone.
void kvaser_pci_exit(KvaserPCIState* d) {
    can_sja_leave_bus(&d->sja_state);
    zova_free_irq(d->sja_irq);
    d->sja_irq = nullptr;
    zova_free_irq(d->irq);
    d->irq = nullptr;
}

constexpr VMStateField kvaser_pci_fields[] = {
    VMSTATE_PARENT(KvaserPCIState, PCIDevice, vmstate_pci_device),
    VMSTATE(KvaserPCIState, s5920_intcsr),
    VMSTATE_STRUCT(KvaserPCIState, sja_state, vmstate_can_sja),
};

constexpr VMStateDescription vmstate_kvaser_pci{
    .name = "kvaser_pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = kvaser_pci_fields,
};

constexpr Property kvaser_pci_properties[] = {
    PROPERTY_LINK(KvaserPCIState, canbus, "canbus", TYPE_CAN_BUS),
};

void kvaser_pci_class_init(PCIDeviceClass* k) {
    k->realize = hook<kvaser_pci_realize>;
    k->exit = hook<kvaser_pci_exit>;
    // The card shows the guest the bridge's IDs, not a vendor ID of the card's own.
    k->vendor_id = KVASER_PCI_VENDOR_ID1;
    k->device_id = KVASER_PCI_DEVICE_ID1;
    k->revision = 0x00;
    k->class_id = PCI_CLASS_UNASSIGNED;
    k->desc = "Kvaser PCICANx";
    k->vmsd = &vmstate_kvaser_pci;
    k->reset = kvaser_pci_reset;
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, kvaser_pci_properties);
}

const TypeRegistration<KvaserPCIState, PCIDeviceClass> kvaser_pci_type{{
    .name = TYPE_KVASER_PCI,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<kvaser_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// ---- The two-controller cards ----

struct TwinCardInfo {
    const char* name;
    const char* desc;
    const char* vmstate_name;
    // Also used as the subsystem device ID.
    uint16_t device_id;
    // Size in bytes of each controller's I/O window. It is larger than the part the handlers
    // decode.
    unsigned range;
    const char* regions[2];
    // Registers are four bytes apart.
    bool word_spaced;
};

constexpr uint16_t PCI_VENDOR_ID_ADVANTECH = 0x13fe;

// The order is shared with twin_card_vmstates: twin_card_class_init uses an entry's position here
// to pick the description there, so a new card goes at the same position in both.
constexpr TwinCardInfo twin_cards[] = {
    {"pcm3680_pci",
     "Pcm3680i PCICANx",
     "pcm3680i_pci",
     0xc002,
     0x100,
     {"pcm3680i_pci-sja1", "pcm3680i_pci-sja2"},
     false},
    {"mioe3680_pci",
     "Mioe3680 PCICANx",
     "mioe3680_pci",
     0xc302,
     0x400,
     {"mioe3680_pci-sja1", "mioe3680_pci-sja2"},
     true},
};

constexpr unsigned TWIN_BYTES_PER_SJA = 0x20;
// 0x20 registers at four bytes each take 0x80 bytes.
constexpr unsigned MIOE_SPACED_LIMIT = 0x80;

struct TwinCardState;

// The argument behind each I/O region. Both regions use the same twin_card_ops, so this is how a
// handler learns which controller an access is for.
struct TwinCardPort {
    TwinCardState* card = nullptr;
    unsigned index = 0;
};

struct TwinCardState : PCIDevice {
    CanSjaState sja_state[2];
    IRQ* irq = nullptr;
    // The controllers' own lines, whose OR drives the card's one pin.
    std::vector<IRQ*> sja_irqs;
    // One bit per controller, bit 0 for the first. The pin is high while the value is nonzero.
    unsigned sja_levels = 0;
    MemoryRegion sja_io[2];
    TwinCardPort ports[2];
    CanBus* canbus[2] = {};
};

// Carries the table entry in the class, so that one set of handlers can serve both card types and
// ask twin_info for the layout.
struct TwinCardClass : PCIDeviceClass {
    const TwinCardInfo* info = nullptr;
};

const TwinCardInfo* twin_info(TwinCardState* d) { return static_cast<const TwinCardClass*>(object_get_class(d))->info; }

// On a word-spaced card offsets 0x10 to 0x13 all select register 4, and 0x7f selects register 31.
// On the other card offset 0x10 is register 0x10 and decoding ends at 0x1f.
uint64_t twin_card_read(TwinCardPort* port, hwaddr addr, unsigned) {
    TwinCardState* d = port->card;
    if (twin_info(d)->word_spaced) {
        if (addr >= MIOE_SPACED_LIMIT) {
            return 0;
        }
        return can_sja_reg_read(&d->sja_state[port->index], addr >> 2);
    }
    if (addr >= TWIN_BYTES_PER_SJA) {
        return 0;
    }
    return can_sja_reg_read(&d->sja_state[port->index], addr);
}

// Must decode addresses exactly as twin_card_read does, or a register would be written at one
// offset and read back at another.
void twin_card_write(TwinCardPort* port, hwaddr addr, uint64_t data, unsigned) {
    TwinCardState* d = port->card;
    if (twin_info(d)->word_spaced) {
        if (addr >= MIOE_SPACED_LIMIT) {
            return;
        }
        can_sja_reg_write(&d->sja_state[port->index], addr >> 2, uint8_t(data));
        return;
    }
    if (addr >= TWIN_BYTES_PER_SJA) {
        return;
    }
    can_sja_reg_write(&d->sja_state[port->index], addr, uint8_t(data));
}

constexpr MemoryRegionOps twin_card_ops{
    .read = hook<twin_card_read>,
    .write = hook<twin_card_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void twin_card_reset(Device* dev) {
    auto* d = static_cast<TwinCardState*>(dev);
    for (CanSjaState& sja : d->sja_state) {
        can_sja_power_on_reset(&sja);
    }
}

// The work is split into separate loops so that both controllers are set up before either joins a
// bus, and the BARs are registered only after both have joined. The failure path therefore has no
// region to withdraw.
void twin_card_realize(TwinCardState* d, Error** errp) {
    const TwinCardInfo* info = twin_info(d);
    d->config[PCI_INTERRUPT_PIN] = 0x01;
    d->irq = pci_allocate_irq(d);
    // Both controllers share the one pin, which is high while either of them asks for an interrupt.
    d->sja_levels = 0;
    d->sja_irqs = zova_allocate_irqs({[d](int n, int level) {
                                         // Each controller changes just its own bit. If both ask
                                         // and the first stops, the value goes from 3 to 2 and the
                                         // pin stays high; it drops when the second stops too.
                                         d->sja_levels = level ? d->sja_levels | 1u << n : d->sja_levels & ~(1u << n);
                                         zova_set_irq(d->irq, d->sja_levels != 0);
                                     }},
                                     2);
    // Setup lowers each line and so runs the handler above, which needs d->irq and sja_levels to
    // be ready.
    for (unsigned i = 0; i < 2; i++) {
        can_sja_setup(&d->sja_state[i], d->sja_irqs[i]);
    }
    for (unsigned i = 0; i < 2; i++) {
        if (can_sja_connect_to_bus(&d->sja_state[i], d->canbus[i]) < 0) {
            error_set_msg(errp, "can_sja_connect_to_bus failed");
            // Just the controllers before i have joined a bus. A failure at i = 1 detaches
            // controller 0, and one at i = 0 has nothing to detach.
            for (unsigned j = 0; j < i; j++) {
                can_sja_leave_bus(&d->sja_state[j]);
            }
            zova_free_irqs(&d->sja_irqs);
            zova_free_irq(d->irq);
            d->irq = nullptr;
            return;
        }
    }
    for (unsigned i = 0; i < 2; i++) {
        // Filled in before its address goes to the region, because the handlers reach the card
        // through it.
        d->ports[i] = {d, i};
        memory_region_init_with_ops(&d->sja_io[i], d, &twin_card_ops, &d->ports[i], info->regions[i], info->range);
        pci_register_bar(d, int(i), PCI_BASE_ADDRESS_SPACE_IO, &d->sja_io[i]);
    }
}

// As in kvaser_pci_exit, the buses go first and the lines they can drive go after.
void twin_card_exit(TwinCardState* d) {
    for (CanSjaState& sja : d->sja_state) {
        can_sja_leave_bus(&sja);
    }
    zova_free_irqs(&d->sja_irqs);
    zova_free_irq(d->irq);
    d->irq = nullptr;
}

constexpr VMStateField twin_card_fields[] = {
    VMSTATE_PARENT(TwinCardState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(TwinCardState, sja_state, vmstate_can_sja),
};

constexpr VMStateDescription twin_card_vmstates[] = {
    {.name = "pcm3680i_pci", .version_id = 1, .minimum_version_id = 1, .fields = twin_card_fields},
    {.name = "mioe3680_pci", .version_id = 1, .minimum_version_id = 1, .fields = twin_card_fields},
};
// Catches a card added to one table and not the other. It compares the sizes, so the matching
// order remains up to whoever edits them.
static_assert(std::size(twin_card_vmstates) == std::size(twin_cards));

// Both links are needed: realize fails if either one is unset.
constexpr Property twin_card_properties[] = {
    PROPERTY_LINK(TwinCardState, canbus[0], "canbus0", TYPE_CAN_BUS),
    PROPERTY_LINK(TwinCardState, canbus[1], "canbus1", TYPE_CAN_BUS),
};

void twin_card_class_init(TwinCardClass* k, const TwinCardInfo* info) {
    k->realize = hook<twin_card_realize>;
    k->exit = hook<twin_card_exit>;
    k->vendor_id = PCI_VENDOR_ID_ADVANTECH;
    k->device_id = info->device_id;
    k->subsystem_vendor_id = PCI_VENDOR_ID_ADVANTECH;
    k->subsystem_id = info->device_id;
    k->revision = 0x00;
    k->class_id = PCI_CLASS_SERIAL_CANBUS;
    k->desc = info->desc;
    // The pointer difference is the entry's index, 0 or 1, so info has to point into twin_cards
    // itself and not at a copy.
    k->vmsd = &twin_card_vmstates[info - twin_cards];
    k->reset = twin_card_reset;
    k->categories |= DEVICE_CATEGORY_MISC;
    k->info = info;
    device_class_set_props(k, twin_card_properties);
}

void twin_card_register_types() {
    for (const TwinCardInfo& info : twin_cards) {
        // class_data keeps the address of the table entry, which is why the loop takes references.
        // The address of a loop copy would dangle and would break the index computed in
        // twin_card_class_init.
        type_register<TwinCardState, TwinCardClass>({
            .name = info.name,
            .parent = TYPE_PCI_DEVICE,
            .class_init = hook<twin_card_class_init>,
            .class_data = &info,
            .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
        });
    }
}

const TypeFamilyRegistration twin_card_family{twin_card_register_types};

}  // namespace
}  // namespace zova
