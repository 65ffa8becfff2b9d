// The ACPI description of a TPM: the TPM2 table and the AML of the physical-presence interface.

#pragma once

#include "hw/acpi/aml_build.h"

namespace zova {

/// Guest-physical base of the physical-presence memory that the AML below reads and writes.
inline constexpr uint64_t TPM_PPI_ADDR_BASE = 0xFED45000;

/// Appends the TPM2 table for the machine's one TPM, and grows `tcpalog` by the log area it points to.
void build_tpm2(AcpiByteArray& table_data, BIOSLinker* linker, AcpiByteArray& tcpalog, const char* oem_id,
                const char* oem_table_id);
/// Appends the physical-presence interface to the TPM's device node when its "ppi" property is on.
void tpm_build_ppi_acpi(Object* tpm, Aml* dev);

}  // namespace zova
