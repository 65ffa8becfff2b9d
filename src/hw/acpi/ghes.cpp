// Hardware error reporting through a generic hardware error source.

#include "hw/acpi/ghes.h"

#include <array>
#include <cassert>

#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "hw/acpi/acpi_tables.h"
#include "hw/acpi/bios_linker_loader.h"
#include "hw/acpi/generic_event_device.h"
#include "hw/nvram/fw_cfg.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

constexpr uint32_t ACPI_GHES_MAX_RAW_DATA_LENGTH = 1024;
constexpr uint8_t ACPI_GHES_ADDRESS_SIZE = 8;  // every register and address field in the blob
constexpr uint16_t ACPI_GHES_SOURCE_GENERIC_ERROR_V2 = 10;
constexpr uint16_t ACPI_GHES_NOTIFY_SEA = 8;
constexpr uint8_t ACPI_GHES_NOTIFY_LEN = 28;

// The record: a generic error status block with one generic error data entry holding a memory error section.
constexpr uint32_t ACPI_GHES_GESB_SIZE = 20;
constexpr uint32_t ACPI_GHES_DATA_LENGTH = 72;
constexpr uint32_t ACPI_GHES_MEM_CPER_LENGTH = 80;
constexpr uint32_t ACPI_GHES_RECORD_SIZE = ACPI_GHES_GESB_SIZE + ACPI_GHES_DATA_LENGTH + ACPI_GHES_MEM_CPER_LENGTH;
constexpr uint32_t ACPI_GEBS_UNCORRECTABLE = 1;
constexpr uint32_t ACPI_CPER_SEV_RECOVERABLE = 0;
constexpr uint16_t ACPI_GHES_DATA_REVISION = 0x300;
constexpr uint64_t UEFI_CPER_MEM_VALID_PA = 1u << 1;
constexpr uint64_t UEFI_CPER_MEM_VALID_ERROR_TYPE = 1u << 14;

// Platform memory error A5BC1114-6F64-4EDE-B863-3E83ED7C83B1, its first three fields little-endian.
constexpr std::array<uint8_t, 16> UEFI_CPER_SEC_PLATFORM_MEM = {0x14, 0x11, 0xBC, 0xA5, 0x64, 0x6F, 0xDE, 0x4E,
                                                                0xB8, 0x63, 0x3E, 0x83, 0xED, 0x7C, 0x83, 0xB1};

// Blob offsets: the error status address of each source, then its read-acknowledge register, then the blocks.
constexpr uint32_t ghes_error_status_address_offset(unsigned source) { return ACPI_GHES_ADDRESS_SIZE * source; }
constexpr uint32_t ghes_read_ack_offset(unsigned source) {
    return ACPI_GHES_ADDRESS_SIZE * (ACPI_GHES_ERROR_SOURCE_COUNT + source);
}
constexpr uint32_t ghes_block_offset(unsigned source) {
    return 2 * ACPI_GHES_ADDRESS_SIZE * ACPI_GHES_ERROR_SOURCE_COUNT + ACPI_GHES_MAX_RAW_DATA_LENGTH * source;
}

/// A generic address in system memory whose address field the firmware points into the blob.
void build_ghes_gas(AcpiByteArray& table, BIOSLinker* linker, uint32_t blob_offset) {
    const uint32_t address_field = uint32_t(table.size()) + 4;
    build_append_generic_address(table, AML_AS_SYSTEM_MEMORY, 64, 0, AML_AS_QWORD, 0);
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, address_field, ACPI_GHES_ADDRESS_SIZE,
                                   ACPI_GHES_ERRORS_FW_CFG_FILE, blob_offset);
}

void build_ghes_hw_error_notification(AcpiByteArray& table, uint16_t type) {
    build_append_int_le(table, type, 1);
    build_append_int_le(table, ACPI_GHES_NOTIFY_LEN, 1);
    build_append_int_le(table, 0, 2);  // configuration write enable
    // Poll interval, vector, switch-to-polling threshold value and window, error threshold value and window.
    for (int i = 0; i < 6; ++i) {
        build_append_int_le(table, 0, 4);
    }
}

void build_ghes_v2(AcpiByteArray& table, BIOSLinker* linker, uint16_t source_id) {
    build_append_int_le(table, ACPI_GHES_SOURCE_GENERIC_ERROR_V2, 2);
    build_append_int_le(table, source_id, 2);
    build_append_int_le(table, 0xFFFF, 2);  // related source id: none
    build_append_int_le(table, 0, 1);       // flags
    build_append_int_le(table, 1, 1);       // enabled
    build_append_int_le(table, 1, 4);       // records to pre-allocate
    build_append_int_le(table, 1, 4);       // max sections per record
    build_append_int_le(table, ACPI_GHES_MAX_RAW_DATA_LENGTH, 4);
    build_ghes_gas(table, linker, ghes_error_status_address_offset(source_id));
    build_ghes_hw_error_notification(table, ACPI_GHES_NOTIFY_SEA);
    build_append_int_le(table, ACPI_GHES_MAX_RAW_DATA_LENGTH, 4);  // error status block length
    build_ghes_gas(table, linker, ghes_read_ack_offset(source_id));
    // The guest acknowledges a record by keeping every bit but bit 0 and writing 1 there.
    build_append_int_le(table, ~uint64_t{1}, 8);
    build_append_int_le(table, 1, 8);
}

std::array<uint8_t, ACPI_GHES_RECORD_SIZE> ghes_memory_error_record(uint64_t physical_address) {
    std::array<uint8_t, ACPI_GHES_RECORD_SIZE> record{};
    uint8_t* p = record.data();
    // Generic error status block.
    store_le<uint32_t>(p + 0, ACPI_GEBS_UNCORRECTABLE);
    store_le<uint32_t>(p + 4, 0);  // raw data offset
    store_le<uint32_t>(p + 8, 0);  // raw data length
    store_le<uint32_t>(p + 12, ACPI_GHES_DATA_LENGTH + ACPI_GHES_MEM_CPER_LENGTH);
    store_le<uint32_t>(p + 16, ACPI_CPER_SEV_RECOVERABLE);
    // Generic error data entry.
    p += ACPI_GHES_GESB_SIZE;
    std::copy(UEFI_CPER_SEC_PLATFORM_MEM.begin(), UEFI_CPER_SEC_PLATFORM_MEM.end(), p);
    store_le<uint32_t>(p + 16, ACPI_CPER_SEV_RECOVERABLE);
    store_le<uint16_t>(p + 20, ACPI_GHES_DATA_REVISION);
    // Validation bits, flags, FRU id and text and the timestamp stay zero.
    store_le<uint32_t>(p + 24, ACPI_GHES_MEM_CPER_LENGTH);
    // Memory error section.
    p += ACPI_GHES_DATA_LENGTH;
    store_le<uint64_t>(p + 0, UEFI_CPER_MEM_VALID_ERROR_TYPE | UEFI_CPER_MEM_VALID_PA);
    store_le<uint64_t>(p + 16, physical_address);
    return record;  // memory error type 0: not specified
}

AcpiGedState* ghes_find_ged() {
    return static_cast<AcpiGedState*>(object_resolve_path_type("", TYPE_ACPI_GED, nullptr));
}

uint64_t ghes_read_u64(hwaddr addr) {
    std::array<uint8_t, 8> bytes{};
    system_memory_read(addr, bytes);
    return load_le<uint64_t>(bytes.data());
}

void ghes_write_u64(hwaddr addr, uint64_t value) {
    std::array<uint8_t, 8> bytes{};
    store_le<uint64_t>(bytes.data(), value);
    system_memory_write(addr, bytes);
}

}  // namespace

void build_ghes_error_table(AcpiByteArray& hardware_errors, BIOSLinker* linker) {
    const size_t start = hardware_errors.size();
    for (unsigned i = 0; i < ACPI_GHES_ERROR_SOURCE_COUNT; ++i) {
        // The firmware adds the blob's own address to this offset of the status block.
        build_append_int_le(hardware_errors, ghes_block_offset(i), ACPI_GHES_ADDRESS_SIZE);
    }
    for (unsigned i = 0; i < ACPI_GHES_ERROR_SOURCE_COUNT; ++i) {
        // Set, so the first record need not wait for an acknowledgement.
        build_append_int_le(hardware_errors, 1, ACPI_GHES_ADDRESS_SIZE);
    }
    hardware_errors.resize(hardware_errors.size() + ACPI_GHES_MAX_RAW_DATA_LENGTH * ACPI_GHES_ERROR_SOURCE_COUNT, 0);
    assert(hardware_errors.size() - start == ghes_block_offset(ACPI_GHES_ERROR_SOURCE_COUNT));

    bios_linker_loader_alloc(linker, ACPI_GHES_ERRORS_FW_CFG_FILE, &hardware_errors, sizeof(uint64_t), false);
    for (unsigned i = 0; i < ACPI_GHES_ERROR_SOURCE_COUNT; ++i) {
        bios_linker_loader_add_pointer(linker, ACPI_GHES_ERRORS_FW_CFG_FILE, ghes_error_status_address_offset(i),
                                       ACPI_GHES_ADDRESS_SIZE, ACPI_GHES_ERRORS_FW_CFG_FILE, ghes_block_offset(i));
    }
    bios_linker_loader_write_pointer(linker, ACPI_GHES_DATA_ADDR_FW_CFG_FILE, 0, ACPI_GHES_ADDRESS_SIZE,
                                     ACPI_GHES_ERRORS_FW_CFG_FILE, 0);
}

void acpi_build_hest(AcpiByteArray& table_data, BIOSLinker* linker, const char* oem_id, const char* oem_table_id) {
    AcpiTable table{.sig = "HEST", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    build_append_int_le(table_data, ACPI_GHES_ERROR_SOURCE_COUNT, 4);
    build_ghes_v2(table_data, linker, ACPI_HEST_SRC_ID_SEA);
    acpi_table_end(linker, &table);
}

void acpi_ghes_add_fw_cfg(AcpiGhesState* ags, FwCfg* s, const AcpiByteArray& hardware_errors) {
    fw_cfg_add_file_readonly(s, ACPI_GHES_ERRORS_FW_CFG_FILE, hardware_errors);
    fw_cfg_add_file_callback(s, ACPI_GHES_DATA_ADDR_FW_CFG_FILE, nullptr, nullptr, nullptr,
                             {reinterpret_cast<uint8_t*>(&ags->ghes_addr_le), sizeof ags->ghes_addr_le}, false);
    ags->present = true;
}

int acpi_ghes_record_errors(uint8_t source_id, uint64_t physical_address) {
    AcpiGedState* ged = ghes_find_ged();
    assert(ged && "no generic event device");
    assert(source_id < ACPI_GHES_ERROR_SOURCE_COUNT);
    if (!physical_address) {
        return 1;
    }
    const uint64_t start = load_le<uint64_t>(&ged->ghes_state.ghes_addr_le);
    const uint64_t block = ghes_read_u64(start + ghes_error_status_address_offset(source_id));
    const hwaddr read_ack_addr = start + ghes_read_ack_offset(source_id);
    if (ghes_read_u64(read_ack_addr) == 0) {
        error_report_msg("OSPM does not acknowledge previous error, so can not record CPER for current error "
                         "anymore");
        return 1;
    }
    if (block == 0) {
        error_report_msg("can not find Generic Error Status Block");
        return 1;
    }
    // The guest writes 1 back once it has taken the record.
    ghes_write_u64(read_ack_addr, 0);
    system_memory_write(block, ghes_memory_error_record(physical_address));
    return 0;
}

bool acpi_ghes_present() {
    AcpiGedState* ged = ghes_find_ged();
    return ged && ged->ghes_state.present;
}

}  // namespace zova
