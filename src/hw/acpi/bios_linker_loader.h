// The table loader's command blob: it tells the guest firmware which firmware-configuration files to load,
// where to patch in the guest addresses at which it put them, which checksums to recompute and which
// addresses to write back. Every command is 128 bytes; allocations come first, the latest one first.
//
// The linker owns its command blob and its file list; the blobs it names stay their owners'. Builds run
// under the global lock. A broken precondition is a mistake of the table builder and stops the program.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zova {

inline constexpr char ACPI_BUILD_TABLE_FILE[] = "etc/acpi/tables";
inline constexpr char ACPI_BUILD_RSDP_FILE[] = "etc/acpi/rsdp";
inline constexpr char ACPI_BUILD_TPMLOG_FILE[] = "etc/tpm/log";
inline constexpr char ACPI_BUILD_LOADER_FILE[] = "etc/table-loader";

enum BiosLinkerLoaderCommand : uint32_t {
    BIOS_LINKER_LOADER_COMMAND_ALLOCATE = 0x1,
    BIOS_LINKER_LOADER_COMMAND_ADD_POINTER = 0x2,
    BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM = 0x3,
    BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER = 0x4,
};

enum BiosLinkerLoaderZone : uint8_t {
    BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH = 0x1,
    BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG = 0x2,
};

/// The length of a file-name field, with room for the zero byte.
inline constexpr size_t BIOS_LINKER_LOADER_FILESZ = 56;
inline constexpr size_t BIOS_LINKER_LOADER_ENTRY_SIZE = 128;

struct BiosLinkerFileEntry {
    std::string name;
    std::vector<uint8_t>* blob = nullptr;  ///< Not owned.
};

struct BIOSLinker {
    std::vector<uint8_t> cmd_blob;
    std::vector<BiosLinkerFileEntry> file_list;
};

std::unique_ptr<BIOSLinker> bios_linker_loader_init();
/// The blobs that the files name are left alone.
void bios_linker_loader_cleanup(std::unique_ptr<BIOSLinker> linker);
const BiosLinkerFileEntry* bios_linker_find_file(const BIOSLinker* linker, const char* name);
void bios_linker_loader_alloc(BIOSLinker* linker, const char* file_name, std::vector<uint8_t>* file_blob,
                              uint32_t alloc_align, bool alloc_fseg);
void bios_linker_loader_add_checksum(BIOSLinker* linker, const char* file_name, unsigned start_offset, unsigned size,
                                     unsigned checksum_offset);
void bios_linker_loader_add_pointer(BIOSLinker* linker, const char* dest_file, uint32_t dst_patched_offset,
                                    uint8_t dst_patched_size, const char* src_file, uint32_t src_offset);
/// The destination is a writable firmware-configuration file, not one of the allocated ones.
void bios_linker_loader_write_pointer(BIOSLinker* linker, const char* dest_file, uint32_t dst_patched_offset,
                                      uint8_t dst_patched_size, const char* src_file, uint32_t src_offset);
/// Whether the firmware can carry out WRITE_POINTER: a firmware-configuration device with DMA.
bool bios_linker_loader_can_write_pointer();

}  // namespace zova
