// The flags of a record of the "ram" section, in the low bits of its header word under the page offset.

#pragma once

#include <cstdint>

namespace zova {

enum : uint64_t {
    RAM_SAVE_FLAG_ZERO = 0x02,
    RAM_SAVE_FLAG_MEM_SIZE = 0x04,
    RAM_SAVE_FLAG_PAGE = 0x08,
    RAM_SAVE_FLAG_EOS = 0x10,
    RAM_SAVE_FLAG_CONTINUE = 0x20,
    RAM_SAVE_FLAG_XBZRLE = 0x40,
    RAM_SAVE_FLAG_HOOK = 0x80,  ///< Kept for RAM transport hooks; none is ever installed.
    RAM_SAVE_FLAG_COMPRESS_PAGE = 0x100,
};

/// The encoding byte of an XBZRLE record.
inline constexpr uint8_t ENCODING_FLAG_XBZRLE = 0x01;

}  // namespace zova
