// The Xilinx eFUSE array that the ZynqMP and Versal eFUSE controllers program, optionally kept in a block device,
// and the CRC that those controllers and the battery-backed RAM check 256-bit keys with. Big lock.

#pragma once

#include <cstdint>
#include <vector>

#include "host/block/core/block_backend.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_XLNX_EFUSE[] = "xlnx,efuse";

struct XlnxEfuse : Device {
    BlockBackend* blk = nullptr;
    bool blk_ro = false;
    std::vector<uint32_t> fuse32;  ///< Row r holds bits 32r to 32r + 31.
    Device* dev = nullptr;         ///< The controller that owns the array.
    bool init_tbits = false;
    uint8_t efuse_nr = 0;
    uint32_t efuse_size = 0;
    std::vector<uint32_t> ro_bits;  ///< Sorted at realize.
};

inline constexpr ObjectCast<XlnxEfuse> XLNX_EFUSE{TYPE_XLNX_EFUSE};

/// The fuse CRC over `n` words with `zpads` zero words in front, each word with its one-based index.
uint32_t xlnx_efuse_calc_crc(const uint32_t* data, unsigned n, unsigned zpads);

bool xlnx_efuse_get_bit(XlnxEfuse* s, unsigned bit);
/// False for a bit that is read-only.
bool xlnx_efuse_set_bit(XlnxEfuse* s, unsigned bit);
/// Whether the CRC of the eight rows from `start` (a multiple of 32) is `crc`.
bool xlnx_efuse_k256_check(XlnxEfuse* s, uint32_t crc, unsigned start);
/// Bit n of the result: array n has its factory test bits, which are set first where allowed.
uint32_t xlnx_efuse_tbits_check(XlnxEfuse* s);
/// The row that holds `bit`.
uint32_t xlnx_efuse_get_row(XlnxEfuse* s, unsigned bit);

}  // namespace zova
