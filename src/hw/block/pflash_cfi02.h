// Parallel NOR flash with the AMD command set and the CFI query, as boards map it for their firmware: commands
// follow an unlock sequence, erases take virtual time and report through toggling status bits. While idle the
// guest reads the array directly. Big lock.

#pragma once

#include <cstdint>

#include "machine/memory/hwaddr.h"

namespace zova {

struct BlockBackend;
struct PflashCfi02;

inline constexpr char TYPE_PFLASH_CFI02[] = "cfi.pflash02";

/// Creates, realizes (errors fatal) and maps a uniform flash of `size` bytes at `base`; `size` must be a multiple
/// of `sector_len`. `nb_mappings` copies of the array fill the region; the unlock addresses are bus addresses.
PflashCfi02* pflash_cfi02_register(hwaddr base, const char* name, hwaddr size, BlockBackend* blk, uint32_t sector_len,
                                   int nb_mappings, int width, uint16_t id0, uint16_t id1, uint16_t id2, uint16_t id3,
                                   uint16_t unlock_addr0, uint16_t unlock_addr1, int big_endian);

}  // namespace zova
