// The TPM physical-presence memory: a page that the guest firmware and the operating system share to ask for
// TPM operations. Of its contents the emulator acts only on the memory-clear request, at the TPM's reset.

#pragma once

#include "base/util/host_memory.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr uint64_t TPM_PPI_ADDR_SIZE = 0x400;
/// Offset of the byte whose bit 0 asks for all guest memory to be cleared at reset.
inline constexpr uint64_t TPM_PPI_MOVV_OFFSET = 0x15a;

/// Embedded in the TPM device that owns it.
struct TPMPPI {
    MemoryRegion ram;
    AlignedBuffer buf;
};

/// Makes the memory, registers it for migration under `obj` and maps it into `m` at `addr`.
void tpm_ppi_init(TPMPPI* tpmppi, MemoryRegion* m, hwaddr addr, Object* obj);
/// With the memory-clear request set, zeroes all guest RAM and marks it dirty. Does nothing before
/// tpm_ppi_init().
void tpm_ppi_reset_memory(TPMPPI* tpmppi);

}  // namespace zova
