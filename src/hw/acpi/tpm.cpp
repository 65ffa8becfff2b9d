// The TPM2 table and the physical-presence methods of a TPM's device node.

#include "hw/acpi/tpm.h"

#include <cassert>

#include "base/zom/property.h"
#include "host/tpm/tpm_backend.h"

namespace zova {
namespace {

constexpr uint32_t TPM_LOG_AREA_MINIMUM_SIZE = 64 * 1024;
constexpr uint64_t TPM_CRB_ADDR_CTRL = 0xFED40000 + 0x40;
constexpr uint32_t TPM2_START_METHOD_MMIO = 6;
constexpr uint32_t TPM2_START_METHOD_CRB = 7;

// The requests that the operating system may leave for the firmware, in the layout the firmware expects.
constexpr char TPM_PPI_UUID[] = "3DDDFAA6-361B-4EB4-A424-8D10089D1653";
constexpr char TPM_MEMORY_CLEAR_UUID[] = "376054ED-CC13-4675-901C-4756D7F2D45D";
constexpr uint64_t TPM_PPI_FUNCTION_COUNT = 0x100;
/// The flags of a function that say whether the firmware implements it and asks for confirmation.
constexpr uint64_t TPM_PPI_FUNC_MASK = 7;
constexpr uint64_t TPM_PPI_FUNC_NOT_IMPLEMENTED = 0;
constexpr uint64_t TPM_PPI_FUNC_BLOCKED = 2;

bool tpm_is_tis(Object* tpm) {
    return object_dynamic_cast(tpm, TYPE_TPM_TIS_ISA) || object_dynamic_cast(tpm, TYPE_TPM_TIS_SYSBUS);
}

Aml* aml_if_equal(const Aml* value, uint64_t constant) {
    return aml_if_block(aml_lequal_op(value, aml_integer(constant)));
}

/// Local0 = Arg3[0], Local1 = TPFN (Local0), and the answer 1 when the firmware does not implement it.
void tpm_ppi_read_operation(Aml* ifctx) {
    aml_append(ifctx, aml_store_op(aml_derefof_op(aml_index_op(aml_arg(3), aml_integer(0))), aml_local(0)));
    aml_append(ifctx, aml_store_op(aml_method_call1("TPFN", aml_local(0)), aml_local(1)));
    Aml* not_implemented = aml_if_block(aml_lequal_op(aml_and_op(aml_local(1), aml_integer(TPM_PPI_FUNC_MASK)),
                                                      aml_integer(TPM_PPI_FUNC_NOT_IMPLEMENTED)));
    aml_append(not_implemented, aml_return_op(aml_integer(1)));
    aml_append(ifctx, not_implemented);
}

void tpm_ppi_add_regions(Aml* dev) {
    aml_append(dev,
               aml_operation_region_object("TPP2", AML_SYSTEM_MEMORY, aml_integer(TPM_PPI_ADDR_BASE + 0x100), 0x5A));
    Aml* field = aml_field_object("TPP2", AML_ANY_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element("PPIN", 8));
    for (const char* name : {"PPIP", "PPRP", "PPRQ", "PPRM", "LPPR"}) {
        aml_append(field, aml_named_field_element(name, 32));
    }
    aml_append(dev, field);

    aml_append(dev,
               aml_operation_region_object("TPP3", AML_SYSTEM_MEMORY, aml_integer(TPM_PPI_ADDR_BASE + 0x15A), 0x1));
    field = aml_field_object("TPP3", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element("MOVV", 8));
    aml_append(dev, field);
}

/// TPFN (Arg0): the flags of operation Arg0.
void tpm_ppi_add_tpfn(Aml* dev) {
    Aml* method = aml_method("TPFN", 1, AML_SERIALIZED);
    Aml* ifctx = aml_if_block(aml_lgreater_equal_op(aml_arg(0), aml_integer(TPM_PPI_FUNCTION_COUNT)));
    aml_append(ifctx, aml_return_op(aml_integer(0)));
    aml_append(method, ifctx);
    aml_append(method, aml_operation_region_object("TPP1", AML_SYSTEM_MEMORY,
                                                   aml_add_op(aml_integer(TPM_PPI_ADDR_BASE), aml_arg(0)), 0x1));
    Aml* field = aml_field_object("TPP1", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field_element("TPPF", 8));
    aml_append(method, field);
    aml_append(method, aml_return_op(aml_name_path("TPPF")));
    aml_append(dev, method);
}

Aml* tpm_ppi_package(uint8_t count) {
    Aml* pak = aml_package_object(count);
    for (uint8_t i = 0; i < count; i++) {
        aml_append(pak, aml_integer(0));
    }
    return pak;
}

/// The physical-presence functions of _DSM.
Aml* tpm_ppi_dsm(void) {
    Aml* ifctx = aml_if_block(aml_lequal_op(aml_arg(0), aml_touuid(TPM_PPI_UUID)));
    const Aml* function = aml_arg(2);

    // 0: functions 0 to 8 are supported.
    Aml* ifctx2 = aml_if_equal(function, 0);
    constexpr uint8_t supported[] = {0xFF, 0x01};
    aml_append(ifctx2, aml_return_op(aml_buffer_object(sizeof supported, supported)));
    aml_append(ifctx, ifctx2);

    // 1: the interface version.
    ifctx2 = aml_if_equal(function, 1);
    aml_append(ifctx2, aml_return_op(aml_string_object("1.3")));
    aml_append(ifctx, ifctx2);

    // 2: submit a request.
    ifctx2 = aml_if_equal(function, 2);
    tpm_ppi_read_operation(ifctx2);
    aml_append(ifctx2, aml_store_op(aml_local(0), aml_name_path("PPRQ")));
    aml_append(ifctx2, aml_store_op(aml_integer(0), aml_name_path("PPRM")));
    aml_append(ifctx2, aml_return_op(aml_integer(0)));
    aml_append(ifctx, ifctx2);

    // 3: the pending request.
    ifctx2 = aml_if_equal(function, 3);
    Aml* ifctx3 = aml_if_equal(aml_arg(1), 1);
    aml_append(ifctx3, aml_store_op(aml_name_path("PPRQ"), aml_index_op(aml_name_path("TPM2"), aml_integer(1))));
    aml_append(ifctx3, aml_return_op(aml_name_path("TPM2")));
    aml_append(ifctx2, ifctx3);
    ifctx3 = aml_if_equal(aml_arg(1), 2);
    aml_append(ifctx3, aml_store_op(aml_name_path("PPRQ"), aml_index_op(aml_name_path("TPM3"), aml_integer(1))));
    aml_append(ifctx3, aml_store_op(aml_name_path("PPRM"), aml_index_op(aml_name_path("TPM3"), aml_integer(2))));
    aml_append(ifctx3, aml_return_op(aml_name_path("TPM3")));
    aml_append(ifctx2, ifctx3);
    aml_append(ifctx, ifctx2);

    // 4: the platform action that completes a request: reboot.
    ifctx2 = aml_if_equal(function, 4);
    aml_append(ifctx2, aml_return_op(aml_integer(2)));
    aml_append(ifctx, ifctx2);

    // 5: the last request and the firmware's answer to it.
    ifctx2 = aml_if_equal(function, 5);
    aml_append(ifctx2, aml_store_op(aml_name_path("LPPR"), aml_index_op(aml_name_path("TPM3"), aml_integer(1))));
    aml_append(ifctx2, aml_store_op(aml_name_path("PPRP"), aml_index_op(aml_name_path("TPM3"), aml_integer(2))));
    aml_append(ifctx2, aml_return_op(aml_name_path("TPM3")));
    aml_append(ifctx, ifctx2);

    // 6: the operating system's language: not supported.
    ifctx2 = aml_if_equal(function, 6);
    aml_append(ifctx2, aml_return_op(aml_integer(3)));
    aml_append(ifctx, ifctx2);

    // 7: submit a request, with its parameter in revision 2.
    ifctx2 = aml_if_equal(function, 7);
    tpm_ppi_read_operation(ifctx2);
    ifctx3 = aml_if_block(
        aml_lequal_op(aml_and_op(aml_local(1), aml_integer(TPM_PPI_FUNC_MASK)), aml_integer(TPM_PPI_FUNC_BLOCKED)));
    aml_append(ifctx3, aml_return_op(aml_integer(3)));
    aml_append(ifctx2, ifctx3);
    ifctx3 = aml_if_equal(aml_arg(1), 1);
    aml_append(ifctx3, aml_store_op(aml_local(0), aml_name_path("PPRQ")));
    aml_append(ifctx3, aml_store_op(aml_integer(0), aml_name_path("PPRM")));
    aml_append(ifctx2, ifctx3);
    ifctx3 = aml_if_equal(aml_arg(1), 2);
    aml_append(ifctx3, aml_store_op(aml_local(0), aml_name_path("PPRQ")));
    aml_append(ifctx3, aml_store_op(aml_derefof_op(aml_index_op(aml_arg(3), aml_integer(1))), aml_name_path("PPRM")));
    aml_append(ifctx2, ifctx3);
    aml_append(ifctx2, aml_return_op(aml_integer(0)));
    aml_append(ifctx, ifctx2);

    // 8: what the user must do for an operation.
    ifctx2 = aml_if_equal(function, 8);
    aml_append(ifctx2, aml_store_op(aml_derefof_op(aml_index_op(aml_arg(3), aml_integer(0))), aml_local(0)));
    aml_append(ifctx2, aml_store_op(aml_method_call1("TPFN", aml_local(0)), aml_local(1)));
    aml_append(ifctx2, aml_return_op(aml_and_op(aml_local(1), aml_integer(TPM_PPI_FUNC_MASK))));
    aml_append(ifctx, ifctx2);

    constexpr uint8_t none[] = {0};
    aml_append(ifctx, aml_return_op(aml_buffer_object(sizeof none, none)));
    return ifctx;
}

/// The memory-clear functions of _DSM.
Aml* tpm_memory_clear_dsm(void) {
    Aml* ifctx = aml_if_block(aml_lequal_op(aml_arg(0), aml_touuid(TPM_MEMORY_CLEAR_UUID)));
    Aml* ifctx2 = aml_if_equal(aml_arg(2), 0);
    constexpr uint8_t supported[] = {0x03};
    aml_append(ifctx2, aml_return_op(aml_buffer_object(sizeof supported, supported)));
    aml_append(ifctx, ifctx2);
    ifctx2 = aml_if_equal(aml_arg(2), 1);
    aml_append(ifctx2, aml_store_op(aml_derefof_op(aml_index_op(aml_arg(3), aml_integer(0))), aml_name_path("MOVV")));
    aml_append(ifctx2, aml_return_op(aml_integer(0)));
    aml_append(ifctx, ifctx2);
    return ifctx;
}

}  // namespace

void build_tpm2(AcpiByteArray& table_data, BIOSLinker* linker, AcpiByteArray& tcpalog, const char* oem_id,
                const char* oem_table_id) {
    Object* tpm = tpm_find();
    assert(tpm && "tpmif");
    AcpiTable table{.sig = "TPM2", .rev = 4, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    build_append_int_le(table_data, 0, 2);  // platform class: client
    build_append_int_le(table_data, 0, 2);  // reserved
    uint64_t control_area_start_address;
    uint32_t start_method;
    if (tpm_is_tis(tpm)) {
        control_area_start_address = 0;
        start_method = TPM2_START_METHOD_MMIO;
    } else {
        assert(object_dynamic_cast(tpm, TYPE_TPM_CRB) && "a TPM of a known interface");
        control_area_start_address = TPM_CRB_ADDR_CTRL;
        start_method = TPM2_START_METHOD_CRB;
    }
    build_append_int_le(table_data, control_area_start_address, 8);
    build_append_int_le(table_data, start_method, 4);
    acpi_data_push(table_data, 12);  // start-method parameters
    build_append_int_le(table_data, TPM_LOG_AREA_MINIMUM_SIZE, 4);

    acpi_data_push(tcpalog, TPM_LOG_AREA_MINIMUM_SIZE);
    bios_linker_loader_alloc(linker, ACPI_BUILD_TPMLOG_FILE, &tcpalog, 1, false);
    const uint32_t log_addr_offset = uint32_t(table_data.size());
    build_append_int_le(table_data, 0, 8);  // log area start address, patched by the loader
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, log_addr_offset, 8, ACPI_BUILD_TPMLOG_FILE, 0);
    acpi_table_end(linker, &table);
}

void tpm_build_ppi_acpi(Object* tpm, Aml* dev) {
    if (!object_property_get_bool(tpm, "ppi", nullptr)) {
        return;
    }
    tpm_ppi_add_regions(dev);
    tpm_ppi_add_tpfn(dev);
    aml_append(dev, aml_named_value("TPM2", tpm_ppi_package(2)));
    aml_append(dev, aml_named_value("TPM3", tpm_ppi_package(3)));
    Aml* method = aml_method("_DSM", 4, AML_SERIALIZED);
    aml_append(method, tpm_ppi_dsm());
    aml_append(method, tpm_memory_clear_dsm());
    aml_append(dev, method);
}

}  // namespace zova
