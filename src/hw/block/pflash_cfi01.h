// Parallel NOR flash with the Intel command set and the CFI query, as boards map it for their firmware.
// While in read-array mode the guest reads the array directly; any command switches the region to the
// device until the flash is back in read-array mode. Big lock.

#pragma once

#include <cstdint>
#include <string>

#include "machine/memory/hwaddr.h"

namespace zova {

struct BlockBackend;
struct DriveInfo;
struct MemoryRegion;
struct Object;
struct PflashCfi01;

inline constexpr char TYPE_PFLASH_CFI01[] = "cfi.pflash01";

/// Creates, realizes (errors fatal) and maps a bank at `base` in system memory. `size` must be a multiple of
/// `sector_len`.
PflashCfi01* pflash_cfi01_register(hwaddr base, const char* name, hwaddr size, BlockBackend* blk, uint32_t sector_len,
                                   int width, uint16_t id0, uint16_t id1, uint16_t id2, uint16_t id3, int big_endian);
/// A bank of two 16-bit parts side by side, the firmware flash of the ARM reference boards: a child of `owner`
/// named `name`, whose drive `owner` shows as its property `alias_prop_name`. The board realizes it with
/// pflash_cfi01_map_bank once it knows the bank's drive.
PflashCfi01* pflash_cfi01_create_bank(Object* owner, const char* name, const char* alias_prop_name,
                                      uint64_t sector_len);
/// Sizes a bank from pflash_cfi01_create_bank to `size`, a multiple of its sector length, realizes it (errors
/// fatal) and maps it at `base` in `sysmem`.
void pflash_cfi01_map_bank(PflashCfi01* fl, hwaddr base, hwaddr size, MemoryRegion* sysmem);
BlockBackend* pflash_cfi01_get_blk(PflashCfi01* fl);
MemoryRegion* pflash_cfi01_get_memory(PflashCfi01* fl);
/// Gives a bank the board made the drive of a -drive if=pflash option. Exits when the bank already has one.
void pflash_cfi01_legacy_drive(PflashCfi01* fl, DriveInfo* dinfo);
/// Loads the -bios image `firmware`, if one is named, into a bank that has no drive; exits when the bank has one
/// or the image cannot be found or loaded. Returns whether the bank holds firmware, from the image or its drive.
bool pflash_cfi01_load_firmware(PflashCfi01* fl, const std::string& firmware);

}  // namespace zova
