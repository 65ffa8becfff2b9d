// The DSDT description of the generic PCI Express host: a device for every expander root bus below it, then the
// host itself with the windows and bus numbers that the expanders leave to it.

#include <algorithm>
#include <cstdint>

#include "hw/acpi/aml_build.h"
#include "hw/acpi/cxl.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/pci_host/gpex.h"
#include "machine/board/numa.h"

namespace zova {
namespace {

constexpr char PCI_HOST_BRIDGE_OSC_UUID[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";
constexpr char PCI_FIRMWARE_DSM_UUID[] = "E5C937D0-3553-4D7A-9117-EA4D19C3434D";
constexpr int PCI_SLOT_MAX = 32;
constexpr int PCI_NUM_PINS = 4;

/// A link device per interrupt line, so that the routing table names the line and the operating system finds
/// its interrupt in the link's resources.
void acpi_dsdt_add_pci_link_devices(Aml* dev, uint32_t irq) {
    for (uint32_t i = 0; i < PCI_NUM_PINS; ++i) {
        const uint32_t gsi = irq + i;
        Aml* link = aml_device_object("GSI%u", unsigned(i));
        aml_append(link, aml_named_value("_HID", aml_string_object("PNP0C0F")));
        aml_append(link, aml_named_value("_UID", aml_integer(i)));
        Aml* prs = aml_resource_template_object();
        aml_append(prs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &gsi, 1));
        aml_append(link, aml_named_value("_PRS", prs));
        Aml* crs = aml_resource_template_object();
        aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &gsi, 1));
        aml_append(link, aml_named_value("_CRS", crs));
        // The line is wired: there is nothing to choose.
        aml_append(link, aml_method("_SRS", 1, AML_NOTSERIALIZED));
        aml_append(dev, link);
    }
}

/// INTA to INTD of slot d reach the four lines rotated by d, the standard swizzle of the host.
void acpi_dsdt_add_pci_route_table(Aml* dev, uint32_t irq) {
    Aml* prt = aml_package_object(PCI_SLOT_MAX * PCI_NUM_PINS);
    for (int slot = 0; slot < PCI_SLOT_MAX; ++slot) {
        for (int pin = 0; pin < PCI_NUM_PINS; ++pin) {
            Aml* entry = aml_package_object(4);
            aml_append(entry, aml_integer(uint64_t(slot) * 0x10000 + 0xFFFF));
            aml_append(entry, aml_integer(uint64_t(pin)));
            aml_append(entry, aml_name_path("GSI%d", (slot + pin) % PCI_NUM_PINS));
            aml_append(entry, aml_integer(0));
            aml_append(prt, entry);
        }
    }
    aml_append(dev, aml_named_value("_PRT", prt));
    acpi_dsdt_add_pci_link_devices(dev, irq);
}

/// The operating system may take native hot-plug, SHPC hot-plug, PME, AER and capability-structure control.
Aml* build_pci_host_bridge_osc_method() {
    Aml* method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_create_dword_field_op(aml_arg(3), aml_integer(0), "CDW1"));

    Aml* known = aml_if_block(aml_lequal_op(aml_arg(0), aml_touuid(PCI_HOST_BRIDGE_OSC_UUID)));
    aml_append(known, aml_create_dword_field_op(aml_arg(3), aml_integer(4), "CDW2"));
    aml_append(known, aml_create_dword_field_op(aml_arg(3), aml_integer(8), "CDW3"));
    aml_append(known, aml_store_op(aml_name_path("CDW2"), aml_name_path("SUPP")));
    aml_append(known, aml_store_op(aml_name_path("CDW3"), aml_name_path("CTRL")));
    aml_append(known, aml_and_op(aml_name_path("CTRL"), aml_integer(0x1F), aml_name_path("CTRL")));

    // An unknown revision.
    Aml* bad_revision = aml_if_block(aml_lnot_op(aml_lequal_op(aml_arg(1), aml_integer(1))));
    aml_append(bad_revision, aml_or_op(aml_name_path("CDW1"), aml_integer(0x08), aml_name_path("CDW1")));
    aml_append(known, bad_revision);
    // Some of the controls asked for were not granted.
    Aml* masked = aml_if_block(aml_lnot_op(aml_lequal_op(aml_name_path("CDW3"), aml_name_path("CTRL"))));
    aml_append(masked, aml_or_op(aml_name_path("CDW1"), aml_integer(0x10), aml_name_path("CDW1")));
    aml_append(known, masked);

    aml_append(known, aml_store_op(aml_name_path("CTRL"), aml_name_path("CDW3")));
    aml_append(known, aml_return_op(aml_arg(3)));
    aml_append(method, known);

    // An unknown UUID.
    Aml* unknown = aml_else_block();
    aml_append(unknown, aml_or_op(aml_name_path("CDW1"), aml_integer(0x04), aml_name_path("CDW1")));
    aml_append(unknown, aml_return_op(aml_arg(3)));
    aml_append(method, unknown);
    return method;
}

/// Of the firmware's device-specific functions only the query (function 0) is answered, and it offers none.
Aml* build_pci_host_bridge_dsm_method() {
    Aml* method = aml_method("_DSM", 4, AML_NOTSERIALIZED);
    Aml* query = aml_if_block(aml_land_op(aml_lequal_op(aml_arg(0), aml_touuid(PCI_FIRMWARE_DSM_UUID)),
                                          aml_lequal_op(aml_arg(2), aml_integer(0))));
    const uint8_t functions = 0x01;
    aml_append(query, aml_return_op(aml_buffer_object(1, &functions)));
    aml_append(method, query);
    const uint8_t none = 0x00;
    aml_append(method, aml_return_op(aml_buffer_object(1, &none)));
    return method;
}

void acpi_dsdt_add_host_bridge_methods(Aml* dev) {
    aml_append(dev, aml_named_value("SUPP", aml_integer(0)));
    aml_append(dev, aml_named_value("CTRL", aml_integer(0)));
    aml_append(dev, build_pci_host_bridge_osc_method());
    aml_append(dev, build_pci_host_bridge_dsm_method());
}

/// The expander root buses, each described as a host bridge of its own; `used` collects the windows that their
/// devices claim. Returns the lowest of their bus numbers, or 256 without any.
uint32_t acpi_dsdt_add_expander_buses(Aml* scope, const GpexAcpiConfig& cfg, CrsRangeSet* used) {
    uint32_t lowest = 256;
    if (!cfg.bus) {
        return lowest;
    }
    for (PCIBus* bus : cfg.bus->child) {
        if (!pci_bus_is_root(bus)) {
            continue;
        }
        const bool is_cxl = object_dynamic_cast(bus, TYPE_CXL_BUS) != nullptr;
        const int bus_num = pci_bus_num(bus);
        lowest = std::min(lowest, uint32_t(bus_num));

        Aml* dev = aml_device_object("PC%.02X", unsigned(bus_num));
        if (is_cxl) {
            aml_append(dev, aml_named_value("_HID", aml_string_object("ACPI0016")));
            Aml* cid = aml_package_object(2);
            aml_append(cid, aml_eisaid("PNP0A08"));
            aml_append(cid, aml_eisaid("PNP0A03"));
            aml_append(dev, aml_named_value("_CID", cid));
        } else {
            aml_append(dev, aml_named_value("_HID", aml_string_object("PNP0A08")));
            aml_append(dev, aml_named_value("_CID", aml_string_object("PNP0A03")));
        }
        aml_append(dev, aml_named_value("_BBN", aml_integer(uint64_t(bus_num))));
        aml_append(dev, aml_named_value("_UID", aml_integer(uint64_t(bus_num))));
        aml_append(dev, aml_named_value("_STR", aml_unicode_buffer("pxb Device")));
        aml_append(dev, aml_named_value("_CCA", aml_integer(1)));
        if (const uint16_t node = pci_bus_numa_node(bus); node != MAX_NODES) {
            aml_append(dev, aml_named_value("_PXM", aml_integer(node)));
        }
        acpi_dsdt_add_pci_route_table(dev, cfg.irq);

        auto* host = static_cast<PCIHostBridge*>(bus->parent);
        aml_append(dev, aml_named_value("_CRS", build_crs(host, used, uint32_t(cfg.pio.base), 0, 0, 0)));
        if (is_cxl) {
            build_cxl_host_bridge_osc(dev);
        } else {
            acpi_dsdt_add_host_bridge_methods(dev);
        }
        aml_append(scope, dev);
    }
    return lowest;
}

/// The host's resources: its buses below the first expander bus, and each window less what the expanders use.
Aml* build_host_crs(const GpexAcpiConfig& cfg, CrsRangeSet& used, uint32_t buses) {
    Aml* crs = aml_resource_template_object();
    aml_append(crs, aml_word_bus_number_descriptor(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0,
                                                   uint16_t(buses - 1), 0, uint16_t(buses)));
    if (cfg.mmio32.size) {
        crs_ranges_invert(used.mem_ranges, cfg.mmio32.base, cfg.mmio32.base + cfg.mmio32.size - 1);
        for (const CrsRangeEntry& gap : used.mem_ranges) {
            aml_append(crs, aml_dword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                                        AML_READ_WRITE, 0, uint32_t(gap.base), uint32_t(gap.limit), 0,
                                                        uint32_t(gap.limit - gap.base + 1)));
        }
    }
    if (cfg.pio.size) {
        // The I/O window is memory to the CPU; the bus sees ports from 0.
        crs_ranges_invert(used.io_ranges, 0, cfg.pio.size - 1);
        for (const CrsRangeEntry& gap : used.io_ranges) {
            aml_append(crs, aml_dword_io_descriptor(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                                                    uint32_t(gap.base), uint32_t(gap.limit), uint32_t(cfg.pio.base),
                                                    uint32_t(gap.limit - gap.base + 1)));
        }
    }
    if (cfg.mmio64.size) {
        crs_ranges_invert(used.mem_64bit_ranges, cfg.mmio64.base, cfg.mmio64.base + cfg.mmio64.size - 1);
        for (const CrsRangeEntry& gap : used.mem_64bit_ranges) {
            aml_append(
                crs, aml_qword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                                 AML_READ_WRITE, 0, gap.base, gap.limit, 0, gap.limit - gap.base + 1));
        }
    }
    return crs;
}

}  // namespace

void gpex_dsdt_add_host(Aml* scope, const GpexAcpiConfig& cfg) {
    CrsRangeSet used;
    const uint32_t lowest_expander_bus = acpi_dsdt_add_expander_buses(scope, cfg, &used);
    const uint32_t buses = std::min(uint32_t(cfg.ecam.size >> 20), lowest_expander_bus);

    Aml* dev = aml_device_object("PCI0");
    aml_append(dev, aml_named_value("_HID", aml_string_object("PNP0A08")));
    aml_append(dev, aml_named_value("_CID", aml_string_object("PNP0A03")));
    aml_append(dev, aml_named_value("_SEG", aml_integer(0)));
    aml_append(dev, aml_named_value("_BBN", aml_integer(0)));
    aml_append(dev, aml_named_value("_UID", aml_integer(0)));
    aml_append(dev, aml_named_value("_STR", aml_unicode_buffer("PCIe 0 Device")));
    aml_append(dev, aml_named_value("_CCA", aml_integer(1)));
    acpi_dsdt_add_pci_route_table(dev, cfg.irq);

    Aml* cba = aml_method("_CBA", 0, AML_NOTSERIALIZED);
    aml_append(cba, aml_return_op(aml_integer(cfg.ecam.base)));
    aml_append(dev, cba);

    aml_append(dev, aml_named_value("_CRS", build_host_crs(cfg, used, buses)));
    acpi_dsdt_add_host_bridge_methods(dev);

    // The ECAM window, which the operating system must leave alone.
    Aml* res = aml_device_object("RES0");
    aml_append(res, aml_named_value("_HID", aml_string_object("PNP0C02")));
    Aml* res_crs = aml_resource_template_object();
    aml_append(res_crs, aml_qword_memory_descriptor(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_NON_CACHEABLE,
                                                    AML_READ_WRITE, 0, cfg.ecam.base, cfg.ecam.base + cfg.ecam.size - 1,
                                                    0, cfg.ecam.size));
    aml_append(res, aml_named_value("_CRS", res_crs));
    aml_append(dev, res);
    aml_append(scope, dev);
}

}  // namespace zova
