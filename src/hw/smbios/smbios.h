// The SMBIOS structure table and its entry point, shaped by -smbios options and the board's defaults, and
// built once when the board asks for them. Process-wide; options are taken while the command line is parsed
// and the tables are made at machine-creation-done, both on the main thread.

#pragma once

#include <cstdint>
#include <vector>

#include "machine/memory/memory_region.h"

namespace zova {

struct Error;
struct Machine;
struct ZovaOpts;

enum class SmbiosEntryPoint { Entry32, Entry64 };

struct SmbiosPhysMemArea {
    hwaddr address = 0;
    uint64_t length = 0;
};

/// One -smbios option.
void smbios_entry_add(ZovaOpts* opts, Error** errp);
/// Fills what the user left open.
void smbios_set_board_defaults(const char* manufacturer, const char* product, const char* version, bool uuid_encoded,
                               SmbiosEntryPoint ep_type);
void smbios_set_cpu_signature(uint32_t version, uint32_t features);
/// The structure table and the entry point; built on the first call, the same blobs afterwards.
void smbios_get_tables(Machine* ms, const std::vector<SmbiosPhysMemArea>& mem_array, std::vector<uint8_t>* tables,
                       std::vector<uint8_t>* anchor, Error** errp);

}  // namespace zova
