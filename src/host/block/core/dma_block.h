// Block requests over a device's scatter-gather list of guest memory, through a backend.

#pragma once

#include "host/block/core/accounting.h"
#include "machine/dma/dma.h"

namespace zova {

struct BlockBackend;

/// Reads the backend at `offset` into the list, in chunks of a multiple of `align`.
Aiocb* dma_blk_read_sglist(BlockBackend* blk, SgList* sg, uint64_t offset, uint32_t align, AioCompletion cb);
/// Writes the list to the backend at `offset`.
Aiocb* dma_blk_write_sglist(BlockBackend* blk, SgList* sg, uint64_t offset, uint32_t align, AioCompletion cb);
/// Starts the accounting of a request over the whole list.
void dma_sglist_acct_start(BlockBackend* blk, BlockAcctCookie* cookie, SgList* sg, BlockAcctType type);

}  // namespace zova
