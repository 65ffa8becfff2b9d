// "gpex-pcihost": an ECAM window, a memory and an I/O window for the root bus "pcie.0", four INTx lines with the
// standard swizzle, and the host-bridge function "gpex-root" at 00.0.

#include "hw/pci_host/gpex.h"

#include <cerrno>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Where no BAR claims an access: reads are all ones and writes are dropped.
uint64_t gpex_unmapped_read(GPEXHost*, hwaddr, unsigned size) {
    // Shifting a 64-bit value by 64 is undefined, so eight bytes take their own branch. Otherwise
    // the mask is as wide as the access: size 2 gives (1 << 16) - 1, or 0xffff.
    return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
}

void gpex_unmapped_write(GPEXHost*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps gpex_io_ops{
    .read = hook<gpex_unmapped_read>,
    .write = hook<gpex_unmapped_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.max_access_size = 8},
};

void gpex_set_irq(GPEXHost* s, int irq_num, int level) { zova_set_irq(s->irq[irq_num], level); }

// Answers from irq_num, which gpex_set_irq_num fills, and uses the same index as the irq array.
// With irq_num[2] at 37, pin 2 is ENABLED with irq 37; a line still at -1 is DISABLED.
PCIINTxRoute gpex_route_intx_pin_to_irq(GPEXHost* s, int pin) {
    PCIINTxRoute route;
    const int gsi = s->irq_num[pin];
    route.irq = gsi;
    route.mode = gsi < 0 ? PCIINTxRoute::DISABLED : PCIINTxRoute::ENABLED;
    return route;
}

std::string gpex_host_root_bus_path(PCIHostBridge*, PCIBus*) { return "0000:00"; }

void gpex_host_init(GPEXHost* s) {
    object_initialize_child(s, "gpex_root", &s->gpex_root, TYPE_GPEX_ROOT_DEVICE);
    // The address must be set before gpex_host_realize realizes the child, as it decides where on
    // the bus the function is plugged in.
    zdev_prop_set_int32(&s->gpex_root, "addr", PCI_DEVFN(0, 0));
    zdev_prop_set_bit(&s->gpex_root, "multifunction", false);
}

void gpex_host_realize(GPEXHost* s, Error**) {
    pcie_host_mmcfg_init(s, PCIE_MMCFG_SIZE_MAX);
    // Boards address these regions by the order of the sysbus_init_mmio calls: ECAM is 0, PCI
    // memory 1 and I/O 2. Both branches below have to keep that order.
    sysbus_init_mmio(s, &s->mmio);

    memory_region_init_container(&s->io_mmio, s, "gpex_mmio", UINT64_MAX);
    memory_region_init_container(&s->io_ioport, s, "gpex_ioport", 64 * 1024);
    // A container answers nothing by itself. Here each one becomes a subregion of a window that
    // has callbacks, so a BAR in the container wins and what is left over falls through to
    // gpex_io_ops.
    if (s->allow_unmapped_accesses) {
        memory_region_init_with_ops(&s->io_ioport_window, s, &gpex_io_ops, s, "gpex_ioport_window", 64 * 1024);
        memory_region_init_with_ops(&s->io_mmio_window, s, &gpex_io_ops, s, "gpex_mmio_window", UINT64_MAX);
        memory_region_attach_subregion(&s->io_mmio_window, 0, &s->io_mmio);
        memory_region_attach_subregion(&s->io_ioport_window, 0, &s->io_ioport);
        sysbus_init_mmio(s, &s->io_mmio_window);
        sysbus_init_mmio(s, &s->io_ioport_window);
    } else {
        sysbus_init_mmio(s, &s->io_mmio);
        sysbus_init_mmio(s, &s->io_ioport);
    }
    for (int i = 0; i < GPEX_NUM_IRQS; i++) {
        sysbus_init_irq(s, &s->irq[i]);
        // Realize marks every line as unrouted, so a number given to gpex_set_irq_num earlier
        // would be lost.
        s->irq_num[i] = -1;
    }
    // The bus keeps pointers to both containers, which must therefore be initialized by now; BARs
    // appear inside them.
    s->bus = pci_register_root_bus(s, "pcie.0", hook<gpex_set_irq>, pci_swizzle_map_irq_fn, s, &s->io_mmio,
                                   &s->io_ioport, 0, GPEX_NUM_IRQS, TYPE_PCIE_BUS);
    pci_bus_set_route_irq_fn(s->bus, hook<gpex_route_intx_pin_to_irq>);
    // This comes last because the function needs the finished bus. A failure here ends the process
    // instead of reaching the caller.
    zdev_realize(&s->gpex_root, s->bus, &error_fatal);
}

constexpr Property gpex_host_properties[] = {
    PROPERTY(GPEXHost, allow_unmapped_accesses, "allow-unmapped-accesses", true),
};

void gpex_host_class_init(PCIHostBridgeClass* hc) {
    DeviceClass* dc = hc;
    hc->root_bus_path = gpex_host_root_bus_path;
    dc->realize = hook<gpex_host_realize>;
    dc->categories |= DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "pci";
    device_class_set_props(dc, gpex_host_properties);
}

const TypeRegistration<GPEXHost> gpex_host_type{{
    .name = TYPE_GPEX_HOST,
    .parent = TYPE_PCIE_HOST_BRIDGE,
    .instance_init = hook<gpex_host_init>,
    .class_init = hook<gpex_host_class_init>,
}};

// GPEXRootState adds no fields, so the parent's PCI state is all there is to save.
constexpr VMStateField gpex_root_fields[] = {VMSTATE_PARENT(GPEXRootState, PCIDevice, vmstate_pci_device)};
constexpr VMStateDescription vmstate_gpex_root{
    .name = "gpex_root", .version_id = 1, .minimum_version_id = 1, .fields = gpex_root_fields};

void gpex_root_class_init(PCIDeviceClass* k) {
    DeviceClass* dc = k;
    dc->categories |= DEVICE_CATEGORY_BRIDGE;
    dc->desc = "ZOVA generic PCIe host bridge";
    dc->vmsd = &vmstate_gpex_root;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_PCIE_HOST;
    k->revision = 0;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    // The host creates it; a user cannot.
    dc->user_creatable = false;
}

const TypeRegistration<GPEXRootState> gpex_root_type{{
    .name = TYPE_GPEX_ROOT_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<gpex_root_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

// Indexes outside 0 to 3 change nothing and give -EINVAL. The gsi is not checked: a negative one
// turns the line's route back to DISABLED.
int gpex_set_irq_num(GPEXHost* s, int index, int gsi) {
    if (index < 0 || index >= GPEX_NUM_IRQS) {
        return -EINVAL;
    }
    s->irq_num[index] = gsi;
    return 0;
}

}  // namespace zova
