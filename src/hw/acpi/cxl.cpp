// The CXL early discovery table and the _OSC of CXL host bridges.

#include "hw/acpi/cxl.h"

#include <cassert>

#include "hw/cxl/cxl_host.h"

namespace zova {
namespace {

// Writes two separate descriptions of CXL for the guest: the bytes of the CEDT table and the AML
// of an _OSC method. The table gets one structure for each expander device found in the object
// tree, then one for each fixed window. A window names its targets by the bus number that the
// bridge structures carry as their UID, so both must take it from the same call. The _OSC code
// runs later in the guest and answers by editing the buffer it was passed.
constexpr uint8_t ACPI_CEDT_TYPE_CHBS = 0;
constexpr uint8_t ACPI_CEDT_TYPE_CFMWS = 1;
// The sum of the fields written below: 1 + 1 + 2 + 4 + 4 + 4 + 8 + 8.
constexpr uint16_t CEDT_CHBS_LENGTH = 32;
constexpr uint32_t ACPI_CEDT_CHBS_CXL_VERSION_2_0 = 1;
// Device coherent, host-only coherent, volatile and persistent memory.
constexpr uint16_t CFMWS_RESTRICTIONS = 0x0F;

/// A CXL host bridge structure for the expander device `pxb`.
void cedt_build_chbs(AcpiByteArray& table_data, PCIDevice* pxb) {
    CXLHost* host = pxb_cxl_host(pxb);
    const MemoryRegion* mr = &host->cxl_cstate.crb.component_registers;
    // The region's address is relative to its container: 0x10000 in a container at 0xB0000000
    // gives 0xB0010000. One level is added, so the container's own address has to be the guest's.
    const uint64_t base = mr->addr + (mr->container ? mr->container->addr : 0);
    build_append_int_le(table_data, ACPI_CEDT_TYPE_CHBS, 1);
    build_append_int_le(table_data, 0, 1);  // reserved
    build_append_int_le(table_data, CEDT_CHBS_LENGTH, 2);
    build_append_int_le(table_data, uint64_t(pxb_cxl_bus_nr(pxb)), 4);  // UID: the bus number
    build_append_int_le(table_data, ACPI_CEDT_CHBS_CXL_VERSION_2_0, 4);
    build_append_int_le(table_data, 0, 4);  // reserved
    build_append_int_le(table_data, base, 8);
    build_append_int_le(table_data, memory_region_size(mr), 8);
}

void cedt_build_cfmws(AcpiByteArray& table_data, const CXLFixedWindow& fw) {
    build_append_int_le(table_data, ACPI_CEDT_TYPE_CFMWS, 1);
    build_append_int_le(table_data, 0, 1);  // reserved
    // The fields up to the target list take 36 bytes and each target 4, so a window over two
    // bridges is 44 bytes long.
    build_append_int_le(table_data, 36 + 4 * uint64_t(fw.num_targets), 2);
    build_append_int_le(table_data, 0, 4);  // reserved
    build_append_int_le(table_data, fw.base, 8);
    build_append_int_le(table_data, fw.size, 8);
    // The guest works out the number of targets from this encoded value, so it has to agree with
    // num_targets.
    build_append_int_le(table_data, fw.enc_int_ways, 1);
    build_append_int_le(table_data, 0, 1);  // interleave arithmetic: modulo
    build_append_int_le(table_data, 0, 2);  // reserved
    build_append_int_le(table_data, fw.enc_int_gran, 4);
    build_append_int_le(table_data, CFMWS_RESTRICTIONS, 2);
    build_append_int_le(table_data, 0, 2);  // QoS throttling group
    // The order of the targets is the order in which the window interleaves over them.
    for (unsigned i = 0; i < fw.num_targets; ++i) {
        assert(fw.target_hbs[i] && "a window target is unset");
        build_append_int_le(table_data, uint64_t(pxb_cxl_bus_nr(fw.target_hbs[i])), 4);
    }
}

}  // namespace

void cxl_build_cedt(std::vector<uint32_t>& table_offsets, AcpiByteArray& table_data, BIOSLinker* linker,
                    const char* oem_id, const char* oem_table_id, const CXLState* cxl_state) {
    acpi_add_table(table_offsets, table_data);
    AcpiTable table{.sig = "CEDT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);

    AcpiByteArray structures;
    for (Object* o : object_descendants(object_get_root())) {
        if (object_dynamic_cast(o, TYPE_PXB_CXL_DEV)) {
            cedt_build_chbs(structures, PCI_DEVICE(o));
        }
    }
    for (const std::unique_ptr<CXLFixedWindow>& fw : cxl_state->fixed_windows) {
        cedt_build_cfmws(structures, *fw);
    }
    table_data.insert(table_data.end(), structures.begin(), structures.end());
    acpi_table_end(linker, &table);
}

void build_cxl_host_bridge_osc(Aml* scope) {
    // The method stores into these names what the guest reported and asked for, so they must exist
    // in the scope beside it.
    aml_append(scope, aml_named_value("SUPP", aml_integer(0)));
    aml_append(scope, aml_named_value("CTRL", aml_integer(0)));
    aml_append(scope, aml_named_value("SUPC", aml_integer(0)));
    aml_append(scope, aml_named_value("CTRC", aml_integer(0)));

    Aml* method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    // Created before the UUID is looked at, because the branch for an unknown UUID reports its
    // error in this dword too. The fields are views of Arg3, so a store changes the caller's
    // buffer.
    aml_append(method, aml_create_dword_field_op(aml_arg(3), aml_integer(0), "CDW1"));

    Aml* is_pci = aml_lequal_op(aml_arg(0), aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766"));
    Aml* is_cxl = aml_lequal_op(aml_arg(0), aml_touuid("68F2D50B-C469-4D8A-BD3D-941A103FD3FC"));
    Aml* known = aml_if_block(aml_lor_op(is_pci, is_cxl));
    aml_append(known, aml_create_dword_field_op(aml_arg(3), aml_integer(4), "CDW2"));
    aml_append(known, aml_create_dword_field_op(aml_arg(3), aml_integer(8), "CDW3"));
    // Of the PCI Express features only hot-plug, power management, AER and capability control are granted.
    aml_append(known, aml_store_op(aml_and_op(aml_name_path("CDW3"), aml_integer(0x1F)), aml_local(0)));

    // An unknown revision sets an error bit, but the rest of the block still runs.
    Aml* bad_revision = aml_if_block(aml_lnot_op(aml_lequal_op(aml_arg(1), aml_integer(1))));
    aml_append(bad_revision, aml_or_op(aml_name_path("CDW1"), aml_integer(0x08), aml_name_path("CDW1")));
    aml_append(known, bad_revision);

    // Must run while CDW3 still holds the request. A request of 0x3F leaves 0x1F in Local0; the
    // two differ, so bit 0x10 tells the guest that something was withheld.
    Aml* masked = aml_if_block(aml_lnot_op(aml_lequal_op(aml_name_path("CDW3"), aml_local(0))));
    aml_append(masked, aml_or_op(aml_name_path("CDW1"), aml_integer(0x10), aml_name_path("CDW1")));
    aml_append(known, masked);

    aml_append(known, aml_store_op(aml_name_path("CDW2"), aml_name_path("SUPP")));
    // CTRL keeps the request as it came; the next store replaces CDW3 with the granted bits.
    aml_append(known, aml_store_op(aml_name_path("CDW3"), aml_name_path("CTRL")));
    aml_append(known, aml_store_op(aml_local(0), aml_name_path("CDW3")));

    // The dwords at 12 and 16 exist only in the longer CXL buffer, so their fields are not created
    // for a PCI call.
    Aml* cxl_part = aml_if_block(aml_lequal_op(aml_arg(0), aml_touuid("68F2D50B-C469-4D8A-BD3D-941A103FD3FC")));
    aml_append(cxl_part, aml_create_dword_field_op(aml_arg(3), aml_integer(12), "CDW4"));
    aml_append(cxl_part, aml_create_dword_field_op(aml_arg(3), aml_integer(16), "CDW5"));
    aml_append(cxl_part, aml_store_op(aml_name_path("CDW4"), aml_name_path("SUPC")));
    // Saved before the grant below changes CDW5.
    aml_append(cxl_part, aml_store_op(aml_name_path("CDW5"), aml_name_path("CTRC")));
    // Memory error reporting control is granted.
    aml_append(cxl_part, aml_or_op(aml_name_path("CDW5"), aml_integer(0x01), aml_name_path("CDW5")));
    aml_append(known, cxl_part);
    aml_append(known, aml_return_op(aml_arg(3)));
    aml_append(method, known);

    // An AML Else belongs to the If right before it, so nothing may be appended to the method
    // between the two.
    Aml* unknown = aml_else_block();
    aml_append(unknown, aml_or_op(aml_name_path("CDW1"), aml_integer(0x04), aml_name_path("CDW1")));
    aml_append(unknown, aml_return_op(aml_arg(3)));
    aml_append(method, unknown);
    aml_append(scope, method);
}

}  // namespace zova
