// The decompressors of DMG chunks that live apart from the driver.

#pragma once

#include <cstdint>

namespace zova {

/// Decompresses `in` into exactly `out_len` bytes of `out`: 0, or negative.
using DmgUncompressFn = int (*)(const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t out_len);

/// bzip2, installed by its own file; lzfse, of which this system has none, so it stays unset.
extern DmgUncompressFn dmg_uncompress_bz2;
extern DmgUncompressFn dmg_uncompress_lzfse;

}  // namespace zova
