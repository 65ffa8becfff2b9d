// The LUKS image format: creation, for callers that make new images.

#pragma once

#include "base/util/error.h"

namespace zova {

struct BlockdevCreateOptionsLUKS;

/// Writes a new LUKS header to the node that `opts.file` names and sizes it for `opts.size` bytes of disk.
int block_crypto_co_create_luks(const BlockdevCreateOptionsLUKS& opts, Error** errp);

}  // namespace zova
