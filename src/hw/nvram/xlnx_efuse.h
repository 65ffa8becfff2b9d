// The Xilinx eFUSE array that the ZynqMP and Versal eFUSE controllers program, optionally kept in a block device,
// and what the array shares with the battery-backed RAM: the CRC that they check 256-bit keys with, and the
// handling of the drive that backs them. Big lock.

#pragma once

#include <cstdint>
#include <vector>

#include "base/util/error.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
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

/// Whether updates can be written back to the backing drive `blk`: not where it refuses writes, and then they stay
/// in memory.
bool xlnx_backstore_writable(BlockBackend* blk);

/// The setter of a store's "drive" property, which may change on a realized store: `reload` then reads the store
/// from the new drive.
template <class Store, void (*Reload)(Store*, Error**)>
void xlnx_backstore_set_drive(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    LocalError err;
    zdev_prop_drive.set(obj, v, name, prop, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    Store* s = static_cast<Store*>(obj);
    if (s->realized) {
        Reload(s, errp);
    }
}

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
