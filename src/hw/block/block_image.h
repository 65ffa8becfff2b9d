// For devices that keep a whole backend image in memory, such as parallel flash.

#pragma once

#include <span>

#include "base/util/error.h"

namespace zova {

struct BlockBackend;

/// Reads the whole backend into `buf`, whose size it must have. False with an error otherwise.
bool blk_check_size_and_read_all(BlockBackend* blk, std::span<uint8_t> buf, Error** errp);

}  // namespace zova
