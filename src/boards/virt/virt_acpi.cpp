// The virt board's ACPI tables: the same hardware as its device tree, for firmware that boots with ACPI.

#include "boards/virt/virt_acpi.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/tpm/tpm_backend.h"
#include "hw/acpi/acpi_tables.h"
#include "hw/acpi/aml_build.h"
#include "hw/acpi/cxl.h"
#include "hw/acpi/erst.h"
#include "hw/acpi/generic_event_device.h"
#include "hw/acpi/ghes.h"
#include "hw/acpi/hmat.h"
#include "hw/acpi/nvdimm.h"
#include "hw/acpi/tpm.h"
#include "hw/acpi/viot.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/pci_host/gpex.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/device/platform_bus.h"
#include "machine/device/reset.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Builds the ACPI table blob, the RSDP and the loader script from one VirtAcpiConfig, and
// publishes them to the guest as fw_cfg files. virt_acpi_setup keeps an AcpiBuildState per call,
// runs virt_acpi_build once to create the files, and hangs virt_acpi_build_update on them as a
// callback. That callback runs the same build again and overwrites the published memory, at most
// once until the next reset. The state's patched flag enforces this and is carried in the
// migration stream. Within a build, each table is appended to one shared byte array, so offsets
// taken from its size before a table is added are how later tables find it.
ZOVA_TRACE_EVENT(virt_acpi_setup, "No fw cfg or ACPI disabled. Bailing out.");

// Global system interrupts: SPI n of the board's interrupt map is 32 + n, PPI n is 16 + n.
constexpr uint32_t UART_GSI = 33;
constexpr uint32_t PCIE_FIRST_GSI = 35;
constexpr uint32_t GPIO_GSI = 39;
constexpr uint32_t GED_GSI = 41;
// One interrupt per virtio-mmio slot: 32 slots take 48 to 79, which is why the MSI frame's range
// below can start at 80.
constexpr uint32_t MMIO_FIRST_GSI = 48;
// First of four consecutive interrupts that build_iort hands out as event, PRI, sync and global
// error: 106, 107, 108 and 109.
constexpr uint32_t SMMU_FIRST_GSI = 106;
// A per-CPU interrupt, 16 + 7. build_madt writes 0 in its place for a CPU without a PMU.
constexpr uint32_t PMU_GSI = 23;
constexpr uint32_t VGIC_MAINTENANCE_GSI = 25;
// All of these are per-CPU interrupts, so each stays below 32; the secure EL1 timer, for instance,
// is PPI 13, giving 29.
constexpr uint32_t TIMER_S_EL1_GSI = 29, TIMER_NS_EL1_GSI = 30, TIMER_VIRT_GSI = 27, TIMER_NS_EL2_GSI = 26,
                   TIMER_NS_EL2_VIRT_GSI = 28;
constexpr int VIRTIO_MMIO_COUNT = 32;
constexpr hwaddr VIRTIO_MMIO_SIZE = 0x200;
constexpr uint32_t GIC_V2M_SPI_COUNT = 64, GIC_V2M_SPI_BASE = 80;
constexpr size_t ACPI_BUILD_TABLE_SIZE = 0x20000;

// What a rebuild needs long after setup has returned. The config is held by value, but the machine
// and the device pointers inside the config are borrowed and have to outlive this state. The three
// regions are the memory behind the published files and stay null until setup has registered them.
struct AcpiBuildState {
    VirtAcpiConfig config;
    Machine* machine = nullptr;
    MemoryRegion* table_mr = nullptr;
    MemoryRegion* rsdp_mr = nullptr;
    MemoryRegion* linker_mr = nullptr;
    // True once the published blobs have been rebuilt since the last reset; while it is set,
    // virt_acpi_build_update does nothing.
    bool patched = false;
};

// Adds a single active-high, exclusive interrupt. The descriptor is given the address of the
// by-value parameter with a count of one.
void append_irq(Aml* crs, uint32_t gsi, AmlLevelAndEdge edge = AML_LEVEL) {
    aml_append(crs, aml_interrupt(AML_CONSUMER, edge, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &gsi, 1));
}

// Both casts keep the low 32 bits only, so this suits regions that lie wholly below 4 GiB. The
// high PCIe window does not come through here; it goes to the PCI host builder as a 64-bit range.
Aml* memory32(const VirtAcpiRegion& region) {
    return aml_memory32_fixed_descriptor(uint32_t(region.base), uint32_t(region.size), AML_READ_WRITE);
}

// The index serves as the processor's _UID. build_madt and build_srat write the same index as the
// ACPI processor UID, and the guest joins the three by that number, so the CPU order must agree in
// all of them.
void acpi_dsdt_add_cpus(Aml* scope, const VirtAcpiConfig& c) {
    for (size_t i = 0; i < c.cpus.size(); ++i) {
        // Three hex digits keep the name at the four characters an AML name segment has: CPU 10
        // becomes C00A. Index 0xFFF is the last that fits.
        Aml* dev = aml_device_object("C%.03X", unsigned(i));
        aml_append(dev, aml_named_value("_HID", aml_string_object("ACPI0007")));
        aml_append(dev, aml_named_value("_UID", aml_integer(i)));
        aml_append(scope, dev);
    }
}

void acpi_dsdt_add_uart(Aml* scope, const VirtAcpiConfig& c) {
    Aml* dev = aml_device_object("COM0");
    aml_append(dev, aml_named_value("_HID", aml_string_object("ARMH0011")));
    aml_append(dev, aml_named_value("_UID", aml_integer(0)));
    Aml* crs = aml_resource_template_object();
    aml_append(crs, memory32(c.uart));
    append_irq(crs, UART_GSI);
    aml_append(dev, aml_named_value("_CRS", crs));
    aml_append(scope, dev);
}

// The flash region is split into two equal banks, each its own device. With a base of 0 and a size
// of 0x8000000, FLS0 covers 0 to 0x3ffffff and FLS1 starts at 0x4000000.
void acpi_dsdt_add_flash(Aml* scope, const VirtAcpiConfig& c) {
    const hwaddr half = c.flash.size / 2;
    for (int bank = 0; bank < 2; ++bank) {
        Aml* dev = aml_device_object("FLS%d", bank);
        aml_append(dev, aml_named_value("_HID", aml_string_object("LNRO0015")));
        aml_append(dev, aml_named_value("_UID", aml_integer(uint64_t(bank))));
        Aml* crs = aml_resource_template_object();
        aml_append(crs, memory32({c.flash.base + hwaddr(bank) * half, half}));
        aml_append(dev, aml_named_value("_CRS", crs));
        aml_append(scope, dev);
    }
}

void acpi_dsdt_add_fw_cfg(Aml* scope, const VirtAcpiConfig& c) {
    Aml* dev = aml_device_object("FWCF");
    aml_append(dev, aml_named_value("_HID", aml_string_object("ZOVA0002")));
    // Present, enabled and decoding, but not shown in any user interface.
    aml_append(dev, aml_named_value("_STA", aml_integer(0xB)));
    // Declares the device's DMA cache coherent. On Arm the guest needs to be told this for a
    // device that does DMA.
    aml_append(dev, aml_named_value("_CCA", aml_integer(1)));
    Aml* crs = aml_resource_template_object();
    aml_append(crs, memory32(c.fw_cfg));
    aml_append(dev, aml_named_value("_CRS", crs));
    aml_append(scope, dev);
}

// Declares every slot whether or not a device is plugged into it. Slot 5, for example, is VR05 at
// base + 0xa00 with interrupt 53, so the slot size and interrupt order here must match how the
// board wires the transports.
void acpi_dsdt_add_virtio(Aml* scope, const VirtAcpiConfig& c) {
    for (int i = 0; i < VIRTIO_MMIO_COUNT; ++i) {
        Aml* dev = aml_device_object("VR%02u", unsigned(i));
        aml_append(dev, aml_named_value("_HID", aml_string_object("LNRO0005")));
        aml_append(dev, aml_named_value("_UID", aml_integer(uint64_t(i))));
        aml_append(dev, aml_named_value("_CCA", aml_integer(1)));
        Aml* crs = aml_resource_template_object();
        aml_append(crs, memory32({c.virtio_mmio.base + hwaddr(i) * VIRTIO_MMIO_SIZE, VIRTIO_MMIO_SIZE}));
        append_irq(crs, MMIO_FIRST_GSI + uint32_t(i));
        aml_append(dev, aml_named_value("_CRS", crs));
        aml_append(scope, dev);
    }
}

/// The PCI Express host, with the expander root buses below it.
void acpi_dsdt_add_pci(Aml* scope, const VirtAcpiConfig& c) {
    const GpexAcpiConfig cfg{
        .ecam = {c.pcie_ecam.base, c.pcie_ecam.size},
        .mmio32 = {c.pcie_mmio.base, c.pcie_mmio.size},
        .mmio64 = {c.pcie_high_mmio.base, c.pcie_high_mmio.size},
        .pio = {c.pcie_pio.base, c.pcie_pio.size},
        .irq = PCIE_FIRST_GSI,
        .bus = c.pci_bus,
    };
    gpex_dsdt_add_host(scope, cfg);
}

// The power key's path for a board without an event device. The GPIO controller lists the pin in
// _AEI, and the guest runs the event method named after that pin when it fires.
void acpi_dsdt_add_gpio(Aml* scope, const VirtAcpiConfig& c) {
    Aml* dev = aml_device_object("GPO0");
    aml_append(dev, aml_named_value("_HID", aml_string_object("ARMH0061")));
    aml_append(dev, aml_named_value("_UID", aml_integer(0)));
    Aml* crs = aml_resource_template_object();
    aml_append(crs, memory32(c.gpio));
    append_irq(crs, GPIO_GSI);
    aml_append(dev, aml_named_value("_CRS", crs));

    // The power key is pin 3.
    Aml* aei = aml_resource_template_object();
    const uint32_t pin = 3;
    aml_append(aei, aml_gpio_connection(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, AML_PULL_UP, 0, &pin, 1,
                                        "GPO0", nullptr, 0));
    aml_append(dev, aml_named_value("_AEI", aei));
    // The name encodes the trigger and the pin: E for edge and 03 in hex for pin 3. Changing the
    // pin or the trigger mode above means renaming this method, or the guest finds no handler for
    // the event.
    Aml* method = aml_method("_E03", 0, AML_NOTSERIALIZED);
    // Notification 0x80 on a power button device means the button was pressed. PWRB is the device
    // that build_dsdt adds to the same scope through acpi_dsdt_add_power_button.
    aml_append(method, aml_notify_op(aml_name_path("PWRB"), aml_integer(0x80)));
    aml_append(dev, method);
    aml_append(scope, dev);
}

// Does nothing when the machine has no TPM. Otherwise the TPM has to be a sysbus device mapped on
// the platform bus, and the asserts stop the build if it is not.
void acpi_dsdt_add_tpm(Aml* scope, const VirtAcpiConfig& c) {
    Object* tpm = tpm_find();
    if (!tpm) {
        return;
    }
    auto* sbdev = static_cast<SysBusDevice*>(object_dynamic_cast(tpm, TYPE_SYS_BUS_DEVICE));
    assert(sbdev && c.platform_bus_dev);
    // The result is an offset within the platform bus window, not a guest address, which is why
    // the window's base is added below. With a base of 0xc000000 and an offset of 0x1000, the
    // descriptor says 0xc001000. An all-ones result means the region is not mapped.
    const hwaddr tpm_base = platform_bus_get_mmio_addr(c.platform_bus_dev, sbdev, 0);
    assert(tpm_base != hwaddr(-1) && "tpm_base != -1");
    MemoryRegion* sbdev_mr = sysbus_mmio_get_region(sbdev, 0);
    Aml* dev = aml_device_object("TPM0");
    aml_append(dev, aml_named_value("_HID", aml_string_object("MSFT0101")));
    aml_append(dev, aml_named_value("_STR", aml_string_object("TPM 2.0 Device")));
    aml_append(dev, aml_named_value("_UID", aml_integer(0)));
    Aml* crs = aml_resource_template_object();
    aml_append(crs, aml_memory32_fixed_descriptor(uint32_t(c.platform_bus.base + tpm_base),
                                                  uint32_t(memory_region_size(sbdev_mr)), AML_READ_WRITE));
    aml_append(dev, aml_named_value("_CRS", crs));
    aml_append(scope, dev);
}

// Gathers the devices under one \_SB scope and copies the finished bytecode into the table blob.
// acpi_table_begin comes before the copy so that the header precedes the body, and acpi_table_end
// comes after it so that the table's length covers the body.
void build_dsdt(AcpiByteArray& table_data, BIOSLinker* linker, const VirtAcpiConfig& c) {
    AcpiTable table{.sig = "DSDT", .rev = 2, .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    Aml* dsdt = init_aml_allocator();
    acpi_table_begin(&table, &table_data);
    Aml* scope = aml_scope_block("\\_SB");
    acpi_dsdt_add_cpus(scope, c);
    acpi_dsdt_add_uart(scope, c);
    if (c.expose_flash) {
        acpi_dsdt_add_flash(scope, c);
    }
    acpi_dsdt_add_fw_cfg(scope, c);
    acpi_dsdt_add_virtio(scope, c);
    acpi_dsdt_add_pci(scope, c);
    // The event device and the GPIO controller are alternatives. With the former, the generic
    // event device describes its own events, and memory hotplug methods are added only if its
    // bitmap enables that event; without it, the GPIO pin carries the power key.
    if (c.event_device) {
        build_ged_aml(scope, "\\_SB.GED", c.event_device, GED_GSI, AML_SYSTEM_MEMORY, c.ged.base);
        if (ACPI_GED(c.event_device)->ged_event_bitmap & ACPI_GED_MEM_HOTPLUG_EVT) {
            build_memory_hotplug_aml(scope, c.ram_slots, "\\_SB", nullptr, AML_SYSTEM_MEMORY, c.memhp.base);
        }
    } else {
        acpi_dsdt_add_gpio(scope, c);
    }
    acpi_dsdt_add_power_button(scope);
    acpi_dsdt_add_tpm(scope, c);
    aml_append(dsdt, scope);
    // The bytes must be copied out before free_aml_allocator runs, since that releases the AML
    // objects built since init_aml_allocator.
    table_data.insert(table_data.end(), dsdt->buf.begin(), dsdt->buf.end());
    acpi_table_end(linker, &table);
    free_aml_allocator();
}

// Describes the interrupt controller as a list of typed structures, each opening with its type and
// its length in bytes. The length has to equal the sum of the field widths that follow, those two
// bytes included, because the guest uses it to step to the next structure.
void build_madt(AcpiByteArray& t, BIOSLinker* linker, const VirtAcpiConfig& c) {
    AcpiTable table{.sig = "APIC", .rev = 4, .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    acpi_table_begin(&table, &t);
    build_append_int_le(t, 0, 4);  // local interrupt controller address
    build_append_int_le(t, 0, 4);  // flags

    build_append_int_le(t, 12, 1);  // GIC distributor
    build_append_int_le(t, 24, 1);
    build_append_int_le(t, 0, 2);
    build_append_int_le(t, 0, 4);  // GIC id
    build_append_int_le(t, c.gic_dist.base, 8);
    build_append_int_le(t, 0, 4);  // system vector base
    build_append_int_le(t, uint64_t(c.gic_version), 1);
    build_append_int_le(t, 0, 3);

    // Version 2 has memory-mapped CPU interfaces and uses an MSI frame. For other versions those
    // three addresses are written as 0, and redistributor ranges and perhaps an ITS are listed
    // instead.
    const bool v2 = c.gic_version == 2;
    for (size_t i = 0; i < c.cpus.size(); ++i) {
        build_append_int_le(t, 11, 1);  // GIC CPU interface
        build_append_int_le(t, 80, 1);
        build_append_int_le(t, 0, 2);
        build_append_int_le(t, i, 4);  // CPU interface number
        build_append_int_le(t, i, 4);  // ACPI processor UID
        build_append_int_le(t, 1, 4);  // enabled
        build_append_int_le(t, 0, 4);  // parking protocol version
        build_append_int_le(t, c.cpus[i].pmu ? PMU_GSI : 0, 4);
        build_append_int_le(t, 0, 8);  // parked address
        build_append_int_le(t, v2 ? c.gic_cpu.base : 0, 8);
        build_append_int_le(t, v2 ? c.gic_vcpu.base : 0, 8);
        build_append_int_le(t, v2 ? c.gic_hyp.base : 0, 8);
        build_append_int_le(t, c.virtualization ? VGIC_MAINTENANCE_GSI : 0, 4);
        // Zero for every CPU: redistributors are described as whole ranges by the structures
        // further down, not one by one per CPU.
        build_append_int_le(t, 0, 8);  // GICR base
        // The affinity value by which the guest matches this entry to a physical CPU; it need not
        // equal the index i.
        build_append_int_le(t, c.cpus[i].mpidr, 8);
        build_append_int_le(t, 0, 1);  // power efficiency class
        build_append_int_le(t, 0, 3);
    }

    if (v2) {
        build_append_int_le(t, 13, 1);  // GIC MSI frame
        build_append_int_le(t, 24, 1);
        build_append_int_le(t, 0, 2);
        build_append_int_le(t, 0, 4);  // frame id
        build_append_int_le(t, c.gic_v2m.base, 8);
        build_append_int_le(t, 1, 4);  // SPI count and base valid
        // Together with the base this gives the frame interrupts 80 to 143.
        build_append_int_le(t, GIC_V2M_SPI_COUNT, 2);
        build_append_int_le(t, GIC_V2M_SPI_BASE, 2);
    } else {
        // The second range is for CPUs whose redistributors do not fit in the first. A range of
        // size 0 is not in use and gets no structure.
        for (const VirtAcpiRegion* redist : {&c.gic_redist, &c.gic_high_redist}) {
            if (!redist->size) {
                continue;
            }
            build_append_int_le(t, 14, 1);  // GIC redistributor
            build_append_int_le(t, 16, 1);
            build_append_int_le(t, 0, 2);
            build_append_int_le(t, redist->base, 8);
            build_append_int_le(t, redist->size, 4);
        }
        if (c.its) {
            build_append_int_le(t, 15, 1);  // GIC ITS
            build_append_int_le(t, 20, 1);
            build_append_int_le(t, 0, 2);
            build_append_int_le(t, 0, 4);  // ITS id
            build_append_int_le(t, c.gic_its.base, 8);
            build_append_int_le(t, 0, 4);
        }
    }
    acpi_table_end(linker, &table);
}

// Lists the per-CPU timers as pairs of interrupt and flags. The revision and the trailing pair
// both hang on el2_virtual_timer and have to change together, since a guest reads the extra fields
// by revision.
void build_gtdt(AcpiByteArray& t, BIOSLinker* linker, const VirtAcpiConfig& c) {
    const uint32_t flags = c.edge_triggered_timers ? 1 : 0;  // edge, else level and active high
    constexpr uint32_t ALWAYS_ON = 4;
    // The third revision adds the EL2 virtual timer, which only CPUs with the virtualization host extensions have.
    AcpiTable table{
        .sig = "GTDT", .rev = uint8_t(c.el2_virtual_timer ? 3 : 2), .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    acpi_table_begin(&table, &t);
    build_append_int_le(t, ~uint64_t(0), 8);  // counter control base: none
    build_append_int_le(t, 0, 4);
    build_append_int_le(t, TIMER_S_EL1_GSI, 4);
    build_append_int_le(t, flags, 4);
    build_append_int_le(t, TIMER_NS_EL1_GSI, 4);
    // Only the non-secure EL1 timer is marked always-on, which tells the guest that it keeps
    // running in low-power states and needs no other wakeup timer.
    build_append_int_le(t, flags | ALWAYS_ON, 4);
    build_append_int_le(t, TIMER_VIRT_GSI, 4);
    build_append_int_le(t, flags, 4);
    build_append_int_le(t, TIMER_NS_EL2_GSI, 4);
    build_append_int_le(t, flags, 4);
    build_append_int_le(t, ~uint64_t(0), 8);  // counter read base: none
    build_append_int_le(t, 0, 4);             // platform timer count
    build_append_int_le(t, 0, 4);             // platform timer offset
    if (c.el2_virtual_timer) {
        build_append_int_le(t, TIMER_NS_EL2_VIRT_GSI, 4);
        build_append_int_le(t, flags, 4);
    }
    acpi_table_end(linker, &table);
}

// Shared by the SPCR and DBG2 builders so that both name the same console register block. It takes
// 12 bytes, a figure the DBG2 offsets depend on.
void append_uart_address(AcpiByteArray& t, const VirtAcpiConfig& c) {
    build_append_generic_address(t, AML_AS_SYSTEM_MEMORY, 8, 0, AML_AS_BYTE, c.uart.base);
}

void build_spcr(AcpiByteArray& t, BIOSLinker* linker, const VirtAcpiConfig& c) {
    AcpiTable table{.sig = "SPCR", .rev = 2, .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    acpi_table_begin(&table, &t);
    build_append_int_le(t, 3, 1);  // interface type: PL011
    build_append_int_le(t, 0, 3);
    append_uart_address(t, c);
    build_append_int_le(t, 8, 1);  // interrupt type: GIC
    build_append_int_le(t, 0, 1);  // PC-AT IRQ
    build_append_int_le(t, UART_GSI, 4);
    build_append_int_le(t, 3, 1);       // 9600 baud
    build_append_int_le(t, 0, 1);       // no parity
    build_append_int_le(t, 1, 1);       // one stop bit
    build_append_int_le(t, 2, 1);       // flow control: RTS/CTS
    build_append_int_le(t, 0, 1);       // terminal type
    build_append_int_le(t, 0, 1);       // language
    // All ones in the device and vendor ids mark the UART as not being a PCI device, so the bus,
    // device and function below carry no meaning.
    build_append_int_le(t, 0xffff, 2);  // PCI device id
    build_append_int_le(t, 0xffff, 2);  // PCI vendor id
    build_append_int_le(t, 0, 1);       // bus
    build_append_int_le(t, 0, 1);       // device
    build_append_int_le(t, 0, 1);       // function
    build_append_int_le(t, 0, 4);       // PCI flags
    build_append_int_le(t, 0, 1);       // PCI segment
    build_append_int_le(t, 0, 4);
    acpi_table_end(linker, &table);
}

// The offsets and lengths here are worked out by hand from the fields that follow. A change to the
// name or to a field width means recomputing them.
void build_dbg2(AcpiByteArray& t, BIOSLinker* linker, const VirtAcpiConfig& c) {
    AcpiTable table{.sig = "DBG2", .rev = 0, .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    acpi_table_begin(&table, &t);
    // Counted from the start of the table: a 36-byte header, then this field and the device count
    // at 4 bytes each.
    build_append_int_le(t, 44, 4);      // offset of the device information
    build_append_int_le(t, 1, 4);       // one device
    build_append_int_le(t, 0, 1);       // revision
    // 22 bytes of fixed fields, 12 for the register address, 4 for its size and 5 for the name
    // make 43.
    build_append_int_le(t, 43, 2);      // length
    build_append_int_le(t, 1, 1);       // one generic address
    build_append_int_le(t, 5, 2);       // namespace string length
    // Counted from the start of the device information: 22 + 12 + 4 = 38, just past the address
    // size.
    build_append_int_le(t, 38, 2);      // namespace string offset
    build_append_int_le(t, 0, 2);       // OEM data length
    build_append_int_le(t, 0, 2);       // OEM data offset
    build_append_int_le(t, 0x8000, 2);  // serial port
    build_append_int_le(t, 3, 2);       // PL011
    build_append_int_le(t, 0, 2);
    build_append_int_le(t, 22, 2);  // base address register offset
    build_append_int_le(t, 34, 2);  // address size offset
    append_uart_address(t, c);
    build_append_int_le(t, c.uart.size, 4);
    // Four characters and the terminating zero, matching the string length given above. It is the
    // name that the DSDT gives the UART.
    build_append_padded_str(t, "COM0", 5);
    acpi_table_end(linker, &table);
}

// A requester ID is 16 bits, the bus number in the upper 8 and device and function in the lower 8,
// so one segment has 0x10000 of them.
constexpr uint32_t IORT_ID_COUNT = 0x10000;

/// One ID mapping: the count is that of the IDs minus one, as the format defines it.
void build_iort_id_mapping(AcpiByteArray& t, uint32_t input_base, uint32_t id_count, uint32_t out_ref) {
    build_append_int_le(t, input_base, 4);
    build_append_int_le(t, id_count - 1, 4);
    build_append_int_le(t, input_base, 4);  // output base
    build_append_int_le(t, out_ref, 4);
    build_append_int_le(t, 0, 4);  // flags
}

// A run of requester IDs, from base up to but not including base + count. out_ref is the offset,
// from the start of the IORT, of the node the run is sent to.
struct IortIdRange {
    uint32_t base = 0;
    uint32_t count = 0;
    uint32_t out_ref = 0;
};

/// The requester IDs of every host bridge that the SMMUv3 translates go to it, by their first ID; the gaps
/// between and after them, up to the last ID, go to the ITS directly.
std::vector<IortIdRange> iort_root_complex_ranges(uint32_t smmu_ref, uint32_t its_ref) {
    std::vector<IortIdRange> translated;
    for (PCIHostBridge* host : pci_host_bridges()) {
        // A bridge that bypasses the IOMMU is left out here, so its IDs fall into a gap and reach
        // the ITS directly.
        if (!host->bus || pci_bus_bypass_iommu(host->bus)) {
            continue;
        }
        int min_bus = 0, max_bus = 0;
        pci_bus_range(host->bus, &min_bus, &max_bus);
        // Bus numbers are inclusive at both ends, hence the + 1. Buses 0x80 to 0x8f give base
        // 0x8000 and count 0x1000.
        translated.push_back({uint32_t(min_bus) << 8, uint32_t(max_bus - min_bus + 1) << 8, smmu_ref});
    }
    // The gap search below walks upwards with a single cursor and so needs the ranges in order of
    // their base.
    std::ranges::sort(translated, {}, &IortIdRange::base);

    std::vector<IortIdRange> maps = translated;
    uint32_t next = 0;
    // With the single range 0x8000 to 0x8fff, the loop adds a gap of 0x8000 IDs from 0 and moves
    // the cursor to 0x9000; the tail then adds the remaining 0x7000. With no translated bridge,
    // the tail alone covers all 0x10000 IDs.
    for (const IortIdRange& range : translated) {
        if (next < range.base) {
            maps.push_back({next, range.base - next, its_ref});
        }
        // Taking the larger value keeps the cursor from moving back if one range ends inside
        // another.
        next = std::max(next, range.base + range.count);
    }
    if (next < IORT_ID_COUNT) {
        maps.push_back({next, IORT_ID_COUNT - next, its_ref});
    }
    return maps;
}

// Writes the ITS group, then the SMMUv3 if there is one, then the PCI root complex. Nodes refer to
// each other by byte offset from the table start, so the first two must stay in this order and
// keep their sizes for the constants below to hold.
void build_iort(AcpiByteArray& t, BIOSLinker* linker, const VirtAcpiConfig& c) {
    // The 36-byte header and 12 bytes of node count, array offset and reserved space put the ITS
    // group at 48. That node is 24 bytes long, so the SMMU lands at 72.
    constexpr uint32_t ITS_GROUP_OFFSET = 48, SMMU_OFFSET = 48 + 24;
    const bool smmu = c.smmu.size != 0;
    AcpiTable table{.sig = "IORT", .rev = 3, .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    acpi_table_begin(&table, &t);
    build_append_int_le(t, smmu ? 3 : 2, 4);  // nodes
    build_append_int_le(t, 48, 4);            // node array offset
    build_append_int_le(t, 0, 4);

    build_append_int_le(t, 0, 1);   // ITS group
    build_append_int_le(t, 24, 2);  // length
    build_append_int_le(t, 1, 1);   // revision
    build_append_int_le(t, 0, 4);   // identifier
    build_append_int_le(t, 0, 4);   // ID mappings
    build_append_int_le(t, 0, 4);   // reference
    build_append_int_le(t, 1, 4);   // ITS count
    build_append_int_le(t, 0, 4);   // ITS identifier

    std::vector<IortIdRange> maps;
    if (smmu) {
        build_append_int_le(t, 4, 1);   // SMMUv3
        // 68 bytes of fixed fields and one 20-byte mapping, which therefore starts at offset 68
        // within the node.
        build_append_int_le(t, 88, 2);  // length
        build_append_int_le(t, 4, 1);   // revision
        build_append_int_le(t, 1, 4);   // identifier
        build_append_int_le(t, 1, 4);   // one ID mapping
        build_append_int_le(t, 68, 4);  // its offset
        build_append_int_le(t, c.smmu.base, 8);
        build_append_int_le(t, 1, 4);  // coherent access override
        build_append_int_le(t, 0, 4);
        build_append_int_le(t, 0, 8);                   // VATOS address
        build_append_int_le(t, 0, 4);                   // model
        build_append_int_le(t, SMMU_FIRST_GSI, 4);      // event
        build_append_int_le(t, SMMU_FIRST_GSI + 1, 4);  // PRI
        // Global error is written before sync, while the board numbers sync first, so the
        // additions run + 3 and then + 2.
        build_append_int_le(t, SMMU_FIRST_GSI + 3, 4);  // global error
        build_append_int_le(t, SMMU_FIRST_GSI + 2, 4);  // sync
        build_append_int_le(t, 0, 4);                   // proximity domain
        build_append_int_le(t, 0, 4);                   // device-id mapping index
        // Everything the SMMU has translated goes on to the ITS, for the full ID range. A bridge's
        // MSIs thus travel from root complex to SMMU to ITS.
        build_iort_id_mapping(t, 0, IORT_ID_COUNT, ITS_GROUP_OFFSET);
        maps = iort_root_complex_ranges(SMMU_OFFSET, ITS_GROUP_OFFSET);
    } else {
        maps.push_back({0, IORT_ID_COUNT, ITS_GROUP_OFFSET});
    }

    build_append_int_le(t, 2, 1);  // root complex
    // 36 bytes of fixed fields plus 20 per mapping: three mappings make 96. The maps must be
    // complete before this point, since their number is written ahead of their contents.
    build_append_int_le(t, 36 + 20 * maps.size(), 2);
    build_append_int_le(t, 3, 1);  // revision
    // Node identifiers run in order without gaps, so the root complex takes 2 behind an SMMU and 1
    // without it.
    build_append_int_le(t, smmu ? 2 : 1, 4);
    build_append_int_le(t, maps.size(), 4);
    build_append_int_le(t, 36, 4);  // mapping array offset
    build_append_int_le(t, 1, 4);   // cache coherent
    build_append_int_le(t, 0, 1);   // allocation hints
    build_append_int_le(t, 0, 2);
    build_append_int_le(t, 3, 1);   // memory access flags
    build_append_int_le(t, 0, 4);   // ATS attribute
    build_append_int_le(t, 0, 4);   // PCI segment
    build_append_int_le(t, 64, 1);  // memory address size limit
    build_append_int_le(t, 0, 3);
    for (const IortIdRange& map : maps) {
        build_iort_id_mapping(t, map.base, map.count, map.out_ref);
    }
    acpi_table_end(linker, &table);
}

// Ties CPUs and memory to NUMA nodes. It dereferences numa_state and uses num_nodes - 1 as a node
// number, so the caller checks first that the state exists and has at least one node.
void build_srat(AcpiByteArray& t, BIOSLinker* linker, Machine* ms, const VirtAcpiConfig& c) {
    const NumaState& numa = *ms->numa_state;
    AcpiTable table{.sig = "SRAT", .rev = 3, .oem_id = c.oem_id, .oem_table_id = c.oem_table_id};
    acpi_table_begin(&table, &t);
    build_append_int_le(t, 1, 4);  // reserved, 1 by tradition
    build_append_int_le(t, 0, 8);
    const std::vector<CPUArchId>& cpus = *MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);
    for (size_t i = 0; i < cpus.size(); ++i) {
        build_append_int_le(t, 3, 1);  // GICC affinity
        build_append_int_le(t, 18, 1);
        // A CPU with no node assigned is reported in node 0.
        build_append_int_le(t, uint64_t(cpus[i].props.node_id.value_or(0)), 4);
        build_append_int_le(t, i, 4);  // ACPI processor UID
        build_append_int_le(t, 1, 4);  // enabled
        build_append_int_le(t, 0, 4);  // clock domain
    }
    // Node memory is laid end to end from the start of RAM. Nodes of 1 GiB, 0 and 2 GiB give
    // ranges at base and at base + 1 GiB; the empty node gets no entry and does not move the base.
    hwaddr base = c.mem.base;
    for (int node = 0; node < numa.num_nodes; ++node) {
        const uint64_t size = numa.nodes[size_t(node)].node_mem;
        if (size) {
            build_srat_memory(t, base, size, node, MEM_AFFINITY_ENABLED);
            base += size;
        }
    }
    if (ms->nvdimms_state && ms->nvdimms_state->is_enabled) {
        nvdimm_build_srat(t);
    }
    if (ms->device_memory) {
        // The whole hotplug window is credited to the last node and marked hotpluggable, as no
        // memory need be present there yet.
        build_srat_memory(t, ms->device_memory->base, memory_region_size(&ms->device_memory->mr), numa.num_nodes - 1,
                          MemoryAffinityFlags(MEM_AFFINITY_ENABLED | MEM_AFFINITY_HOTPLUGGABLE));
    }
    acpi_table_end(linker, &table);
}

// Appends the tables one after another, recording each one's offset with acpi_add_table just
// before it is built. Calling it after the build would record the end of the table instead. It is
// run both at setup and by virt_acpi_build_update, and device lookups such as tpm_find are
// repeated each time, so a rebuild sees what the machine holds by then.
void virt_acpi_build(AcpiBuildState* state, AcpiBuildTables* tables) {
    const VirtAcpiConfig& c = state->config;
    Machine* ms = state->machine;
    AcpiByteArray& data = tables->table_data;
    BIOSLinker* linker = tables->linker.get();
    std::vector<uint32_t> table_offsets;

    // Tells the firmware to load the table file, aligned to 64 bytes. This comes first because the
    // later loader commands patch and checksum inside that file.
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, &data, 64, false);

    // The DSDT's offset goes to the FADT and not into table_offsets, because ACPI reaches the DSDT
    // through the FADT and not through the XSDT.
    const uint32_t dsdt = uint32_t(data.size());
    build_dsdt(data, linker, c);

    acpi_add_table(table_offsets, data);
    AcpiFadtData fadt{.rev = 6, .flags = ACPI_FADT_F_HW_REDUCED_ACPI, .minor_ver = 0, .xdsdt_tbl_offset = dsdt};
    // Tells the guest whether PSCI is available and which instruction calls it. With SMC only the
    // compliance bit is set, with HVC both bits are, and with neither the guest must not use PSCI.
    switch (c.conduit) {
    case VirtAcpiConduit::Disabled: fadt.arm_boot_arch = 0; break;
    case VirtAcpiConduit::Smc: fadt.arm_boot_arch = ACPI_FADT_ARM_PSCI_COMPLIANT; break;
    case VirtAcpiConduit::Hvc: fadt.arm_boot_arch = ACPI_FADT_ARM_PSCI_COMPLIANT | ACPI_FADT_ARM_PSCI_USE_HVC; break;
    }
    build_fadt(data, linker, fadt, c.oem_id, c.oem_table_id);

    acpi_add_table(table_offsets, data);
    build_madt(data, linker, c);

    if (c.cpu_topology) {
        acpi_add_table(table_offsets, data);
        build_pptt(data, linker, ms, c.oem_id, c.oem_table_id);
    }

    acpi_add_table(table_offsets, data);
    build_gtdt(data, linker, c);

    acpi_add_table(table_offsets, data);
    build_mcfg(data, linker, {c.pcie_ecam.base, uint32_t(c.pcie_ecam.size)}, c.oem_id, c.oem_table_id);

    acpi_add_table(table_offsets, data);
    build_spcr(data, linker, c);

    acpi_add_table(table_offsets, data);
    build_dbg2(data, linker, c);

    if (c.ras) {
        build_ghes_error_table(tables->hardware_errors, linker);
        acpi_add_table(table_offsets, data);
        acpi_build_hest(data, linker, c.oem_id, c.oem_table_id);
    }
    if (c.cxl) {
        // Takes table_offsets itself, as nvdimm_build_acpi does below, so there is no
        // acpi_add_table call in front of it.
        cxl_build_cedt(table_offsets, data, linker, c.oem_id, c.oem_table_id, c.cxl);
    }
    if (Object* erst = object_resolve_path_type("", TYPE_ACPI_ERST)) {
        acpi_add_table(table_offsets, data);
        build_erst(data, linker, erst, c.oem_id, c.oem_table_id);
    }

    if (ms->numa_state && ms->numa_state->num_nodes > 0) {
        acpi_add_table(table_offsets, data);
        build_srat(data, linker, ms, c);
        if (ms->numa_state->have_numa_distance) {
            acpi_add_table(table_offsets, data);
            build_slit(data, linker, ms, c.oem_id, c.oem_table_id);
        }
        if (ms->numa_state->hmat_enabled) {
            acpi_add_table(table_offsets, data);
            build_hmat(data, linker, ms->numa_state.get(), c.oem_id, c.oem_table_id);
        }
    }

    if (ms->nvdimms_state && ms->nvdimms_state->is_enabled) {
        nvdimm_build_acpi(table_offsets, data, linker, ms->nvdimms_state.get(), uint32_t(ms->ram_slots), c.oem_id,
                          c.oem_table_id);
    }

    if (c.its) {
        acpi_add_table(table_offsets, data);
        build_iort(data, linker, c);
    }

    if (tpm_get_version(tpm_find()) == TPMVersion::V2_0) {
        acpi_add_table(table_offsets, data);
        build_tpm2(data, linker, tables->tcpalog, c.oem_id, c.oem_table_id);
    }

    if (c.virtio_iommu) {
        acpi_add_table(table_offsets, data);
        build_viot(ms, data, linker, c.virtio_iommu_bdf, c.oem_id, c.oem_table_id);
    }

    // Taken before build_xsdt grows the array, so it is where the XSDT begins. The XSDT comes
    // after the other tables because it lists their offsets, and the RSDP, in a blob of its own,
    // then points to it.
    const uint32_t xsdt = uint32_t(data.size());
    build_xsdt(data, linker, table_offsets, c.oem_id, c.oem_table_id);
    build_rsdp(tables->rsdp, linker, {.oem_id = c.oem_id, .revision = 2, .xsdt_tbl_offset = xsdt});

    // A later rebuild with a different size would not fit what a migration source sent.
    if (data.size() > ACPI_BUILD_TABLE_SIZE / 2) {
        warn_report_msg("ACPI table size %u exceeds %d bytes, migration may not work", unsigned(data.size()),
                        int(ACPI_BUILD_TABLE_SIZE / 2));
        error_print_fmt("Try removing CPUs, NUMA nodes, memory slots or PCI bridges.\n");
        data.resize((data.size() + ACPI_BUILD_TABLE_SIZE - 1) / ACPI_BUILD_TABLE_SIZE * ACPI_BUILD_TABLE_SIZE, 0);
    }
}

// Replaces a published blob in place. The resize must come before the copy so that the region can
// hold the data; if it fails, the error is reported and the old contents stay. Marking the range
// dirty lets migration pick up bytes written behind the guest's back.
void acpi_ram_update(MemoryRegion* mr, const AcpiByteArray& data) {
    Error* err = nullptr;
    if (!memory_region_ram_resize(mr, data.size(), &err)) {
        error_report_and_free(err);
        return;
    }
    std::copy(data.begin(), data.end(), memory_region_get_ram_ptr(mr));
    memory_region_set_dirty(mr, 0, data.size());
}

// Rebuilds all three blobs together, whichever file's callback fires first, because the loader
// script holds offsets into the tables and the RSDP. Later callbacks return at once until a reset,
// so the files do not change while the firmware reads one after another. The TPM log and the error
// records are also built again here, but are not copied out.
void virt_acpi_build_update(AcpiBuildState* state) {
    if (!state || state->patched) {
        return;
    }
    state->patched = true;
    AcpiBuildTables tables;
    acpi_build_tables_init(&tables);
    virt_acpi_build(state, &tables);
    acpi_ram_update(state->table_mr, tables.table_data);
    acpi_ram_update(state->rsdp_mr, tables.rsdp);
    acpi_ram_update(state->linker_mr, tables.linker->cmd_blob);
    acpi_build_tables_cleanup(&tables, true);
}

// Lets the next callback rebuild the tables, as the guest boots afresh after a reset.
void virt_acpi_build_reset(AcpiBuildState* s) { s->patched = false; }

// Sending the flag keeps a migration target from rebuilding tables that the source had already
// handed to the guest.
constexpr VMStateField virt_acpi_build_fields[] = {VMSTATE(AcpiBuildState, patched)};
constexpr VMStateDescription vmstate_virt_acpi_build{
    .name = "virt_acpi_build", .version_id = 1, .minimum_version_id = 1, .fields = virt_acpi_build_fields};

}  // namespace

// Publishes the files and arranges for their later rebuild. Without fw_cfg or with ACPI disabled
// it leaves only a trace message and registers nothing. The table, loader and RSDP files share one
// callback and one state.
void virt_acpi_setup(Machine* machine, FwCfg* fw_cfg, bool acpi_enabled, const VirtAcpiConfig& config) {
    if (!fw_cfg || !acpi_enabled) {
        trace_virt_acpi_setup();
        return;
    }
    // Error records reach the guest through the event device's notifications.
    if (config.ras && !config.event_device) {
        error_report_fatal("ras=on needs the ACPI generic event device, which needs firmware, a 64-bit CPU "
                           "and a machine type of virt-4.2 or later");
    }

    // Made once per machine and never freed: the published files call back into it.
    static auto* states = new std::vector<std::unique_ptr<AcpiBuildState>>;
    // The vector holds pointers, so growing it does not move the states, and the addresses given
    // to the callbacks, the reset handler and the migration code stay valid.
    states->push_back(std::make_unique<AcpiBuildState>());
    AcpiBuildState* state = states->back().get();
    state->config = config;
    state->machine = machine;

    // The ROM records keep copies of the blobs.
    AcpiBuildTables tables;
    acpi_build_tables_init(&tables);
    virt_acpi_build(state, &tables);

    // The returned region is stored because virt_acpi_build_update writes the rebuilt tables into
    // it.
    state->table_mr = acpi_add_rom_blob(hook<virt_acpi_build_update>, state, tables.table_data, ACPI_BUILD_TABLE_FILE);
    assert(state->table_mr != nullptr && "build_state->table_mr != NULL");
    state->linker_mr =
        acpi_add_rom_blob(hook<virt_acpi_build_update>, state, tables.linker->cmd_blob, ACPI_BUILD_LOADER_FILE);
    // Read-only and with no callback: this file keeps what is built here, and a rebuild does not
    // touch it.
    fw_cfg_add_file_readonly(fw_cfg, ACPI_BUILD_TPMLOG_FILE, tables.tcpalog);
    if (config.ras) {
        assert(config.event_device && "vms->acpi_dev");
        acpi_ghes_add_fw_cfg(&ACPI_GED(config.event_device)->ghes_state, fw_cfg, tables.hardware_errors);
    }
    state->rsdp_mr = acpi_add_rom_blob(hook<virt_acpi_build_update>, state, tables.rsdp, ACPI_BUILD_RSDP_FILE);

    // From here on each machine reset clears the patched flag, so the tables are built anew for
    // each boot.
    zova_register_reset({virt_acpi_build_reset, state});
    virt_acpi_build_reset(state);
    vmstate_register(nullptr, 0, &vmstate_virt_acpi_build, state);
    acpi_build_tables_cleanup(&tables, false);
}

}  // namespace zova
