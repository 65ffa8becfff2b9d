// ROMs: the images that are loaded before the guest starts, kept with their guest address so that every system
// reset copies them in again. Registration closes once the machine is created. Main thread, big lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine/memory/hwaddr.h"

namespace zova {

struct AddressSpace;
struct MemoryRegion;
struct Object;

/// Keeps the bytes of a file alive for the records that point into it.
struct MappedImage {
    virtual ~MappedImage() = default;
};

/// Each returns 0 or -1. A null `as` is system memory.
int rom_add_file(const char* file, const char* fw_dir, hwaddr addr, int32_t bootindex, bool option_rom,
                 MemoryRegion* mr, AddressSpace* as);
inline int rom_add_file_fixed_as(const char* file, hwaddr addr, int32_t bootindex, AddressSpace* as) {
    return rom_add_file(file, nullptr, addr, bootindex, false, nullptr, as);
}
inline int rom_add_file_fixed(const char* file, hwaddr addr, int32_t bootindex) {
    return rom_add_file(file, nullptr, addr, bootindex, false, nullptr, nullptr);
}
inline int rom_add_file_mr(const char* file, MemoryRegion* mr, int32_t bootindex) {
    return rom_add_file(file, nullptr, 0, bootindex, false, mr, nullptr);
}
inline int rom_add_vga(const char* file) { return rom_add_file(file, "vgaroms", 0, -1, true, nullptr, nullptr); }
inline int rom_add_option(const char* file, int32_t bootindex) {
    return rom_add_file(file, "genroms", 0, bootindex, true, nullptr, nullptr);
}

using FWCfgCallback = void (*)(void* opaque);

/// What the loader needs of the firmware configuration device, which a later layer provides. Without it no
/// file is exposed.
struct RomFirmwareConfigHooks {
    /// The machine's device, or null.
    Object* (*lookup)() = nullptr;
    /// Adds a named file whose bytes stay the loader's.
    void (*add_file)(Object* device, const char* name, std::span<uint8_t> data, FWCfgCallback select_cb, void* opaque,
                     bool read_only) = nullptr;
    /// A file's bytes, at `host`, have a new length: the region behind them was resized.
    void (*resized)(const char* id, uint64_t length, void* host) = nullptr;
};
void rom_set_firmware_config_hooks(const RomFirmwareConfigHooks* hooks);

/// `max_len` of 0 is the length of the data. Returns the record's own region where it has one.
MemoryRegion* rom_add_blob(const char* name, std::span<const uint8_t> data, size_t max_len, hwaddr addr,
                           const char* fw_file_name, FWCfgCallback fw_callback, void* callback_opaque, AddressSpace* as,
                           bool read_only);
inline void rom_add_blob_fixed_as(const char* name, std::span<const uint8_t> data, hwaddr addr, AddressSpace* as) {
    rom_add_blob(name, data, 0, addr, nullptr, nullptr, nullptr, as, true);
}
/// The same, taking the bytes over rather than copying them.
void rom_add_blob_fixed_as(const char* name, std::vector<uint8_t>&& data, hwaddr addr, AddressSpace* as);
inline void rom_add_blob_fixed(const char* name, std::span<const uint8_t> data, hwaddr addr) {
    rom_add_blob(name, data, 0, addr, nullptr, nullptr, nullptr, nullptr, true);
}
/// The data stays in `file`, which the record keeps.
int rom_add_elf_program(const char* name, std::shared_ptr<MappedImage> file, const uint8_t* data, size_t datasize,
                        size_t romsize, hwaddr addr, AddressSpace* as);

/// Registers `text` up to its end within `size` bytes, always ending it with a zero byte.
void pstrcpy_targphys(const char* name, hwaddr dest, int size, const char* text);

/// The bytes of a record that covers the range, or null.
uint8_t* rom_ptr(hwaddr addr, size_t size);
/// The same, also through the regions that `as` maps at `addr`.
uint8_t* rom_ptr_for_as(AddressSpace* as, hwaddr addr, size_t size);
/// Copies what the records hold of the range into `dest`, and returns how far it wrote.
size_t rom_copy(uint8_t* dest, hwaddr addr, size_t size);
/// The largest range of the window that no record covers, or (0, 0).
std::pair<hwaddr, uint64_t> rom_find_largest_gap_between(hwaddr base, size_t size);

/// Refuses overlapping records, with a report; otherwise closes registration and copies the records in at
/// every reset. Returns 0 or -1.
int rom_check_and_register_reset();

/// Records added between the two are dropped unless `commit`.
void rom_transaction_begin();
void rom_transaction_end(bool commit);

/// One line for each record.
std::string rom_list_format();

}  // namespace zova
