// "gpex-pcihost": the generic PCI Express host bridge that boards place in their memory map.
//
// A board creates it, realizes it, then maps and wires it:
//
//     auto* gpex = sysbus_new(TYPE_GPEX_HOST);
//     sysbus_realize_and_unref(gpex, &error_fatal);
//     // Region 0: the ECAM window, 256 MiB (bus n at offset n << 20). Map as much of it as there are buses.
//     memory_region_init_as_alias(&ecam_alias, owner, "pcie-ecam", sysbus_mmio_get_region(gpex, 0), 0, ecam_size);
//     memory_region_attach_subregion(sysmem, ecam_base, &ecam_alias);
//     // Region 1: the PCI memory space (2^64 bytes); alias the parts that are the 32-bit and 64-bit windows,
//     // with the bus address equal to the CPU address.
//     memory_region_init_as_alias(&mmio_alias, owner, "pcie-mmio", sysbus_mmio_get_region(gpex, 1), base, size);
//     memory_region_attach_subregion(sysmem, base, &mmio_alias);
//     // Region 2: the PCI I/O space, 64 KiB, mapped where the CPU reaches port 0.
//     sysbus_mmio_map(gpex, 2, pio_base);
//     // IRQs 0-3: INTA-INTD of the root bus after the standard swizzle; tell the host each line's number.
//     for (int i = 0; i < GPEX_NUM_IRQS; i++) {
//         sysbus_connect_irq(gpex, i, gic_input(spi + i));
//         gpex_set_irq_num(GPEX_HOST(gpex), i, spi + i);
//     }
//     PCIBus* bus = GPEX_HOST(gpex)->bus;  // "pcie.0"; the function at 00.0 is the host bridge itself.
//
// Property "allow-unmapped-accesses" (default on): accesses within regions 1 and 2 that no BAR claims read as all
// ones and drop writes; with it off they are unassigned accesses of the memory core.
//
// The board's ACPI builder describes the host and the expander root buses below it with gpex_dsdt_add_host.

#pragma once

#include "hw/pci/pci_host.h"

namespace zova {

struct Aml;

inline constexpr char TYPE_GPEX_HOST[] = "gpex-pcihost";
inline constexpr char TYPE_GPEX_ROOT_DEVICE[] = "gpex-root";
inline constexpr int GPEX_NUM_IRQS = 4;

struct GPEXRootState : PCIDevice {};

struct GPEXHost : PCIExpressHost {
    GPEXRootState gpex_root;
    MemoryRegion io_ioport;
    MemoryRegion io_mmio;
    MemoryRegion io_ioport_window;
    MemoryRegion io_mmio_window;
    std::array<IRQ*, GPEX_NUM_IRQS> irq = {};
    std::array<int32_t, GPEX_NUM_IRQS> irq_num = {-1, -1, -1, -1};
    bool allow_unmapped_accesses = true;
};

inline constexpr ObjectCast<GPEXHost> GPEX_HOST{TYPE_GPEX_HOST};

/// Tells the host the platform interrupt number of line `index` (0-3), for INTx route queries. -EINVAL for
/// another index.
int gpex_set_irq_num(GPEXHost* s, int index, int gsi);

/// A window of the host as the CPU sees it; size 0 when the board has none.
struct GpexAcpiWindow {
    uint64_t base = 0;
    uint64_t size = 0;
};

/// What the DSDT says of the host, filled by the board's ACPI builder.
struct GpexAcpiConfig {
    GpexAcpiWindow ecam;
    GpexAcpiWindow mmio32;
    GpexAcpiWindow mmio64;
    GpexAcpiWindow pio;     ///< Ports from 0 on the bus, at `pio.base` for the CPU.
    uint32_t irq = 0;       ///< The interrupt of INTA; INTB to INTD follow it.
    PCIBus* bus = nullptr;  ///< The root bus, whose expander root buses are described first.
};

/// Appends to `scope` a device for each expander root bus below `cfg.bus`, then "PCI0" with the windows that
/// the expanders leave, its bus range below the lowest expander bus, and its ECAM area. Under the global lock,
/// inside an open AML allocator list.
void gpex_dsdt_add_host(Aml* scope, const GpexAcpiConfig& cfg);

}  // namespace zova
