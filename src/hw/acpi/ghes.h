// Hardware error reporting: the HEST with one error source notified by synchronous external abort, the blob
// that holds its error status block and read-acknowledge register in guest memory, and the writer of memory
// error records into that block. The state lives in the generic event device, which migrates it. Main thread,
// or a vCPU thread under the global lock.

#pragma once

#include <cstdint>

#include "hw/acpi/aml_build.h"
#include "machine/memory/hwaddr.h"

namespace zova {

struct BIOSLinker;
struct FwCfg;

inline constexpr char ACPI_GHES_ERRORS_FW_CFG_FILE[] = "etc/hardware_errors";
inline constexpr char ACPI_GHES_DATA_ADDR_FW_CFG_FILE[] = "etc/hardware_errors_addr";

/// The error sources this system describes; a record names one by its number.
enum AcpiGhesNotifyType : uint16_t {
    ACPI_HEST_SRC_ID_SEA = 0,
    ACPI_GHES_ERROR_SOURCE_COUNT,
};

struct AcpiGhesState {
    uint64_t ghes_addr_le = 0;  ///< Where the firmware placed the blob, little-endian; 0 until it has.
    bool present = false;
};

/// Appends the blob's layout to `hardware_errors` and the commands that place it and report its address.
void build_ghes_error_table(AcpiByteArray& hardware_errors, BIOSLinker* linker);
void acpi_build_hest(AcpiByteArray& table_data, BIOSLinker* linker, const char* oem_id, const char* oem_table_id);
/// Publishes the blob (copied) and the writable address file, which writes into `ags`.
void acpi_ghes_add_fw_cfg(AcpiGhesState* ags, FwCfg* s, const AcpiByteArray& hardware_errors);
/// Writes a memory error record at `physical_address` for error source `source_id`: 0 on success, 1 on failure.
int acpi_ghes_record_errors(uint8_t source_id, uint64_t physical_address);
bool acpi_ghes_present();

}  // namespace zova
