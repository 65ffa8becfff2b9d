// Scatter-gather block requests through a backend.

#include "host/block/core/dma_block.h"

#include "host/block/core/block_backend.h"

namespace zova {
namespace {

// Lets the generic dma_blk_io run a scatter-gather request against a backend: two small adapters
// give the backend's vectored reads and writes the signature it calls, with the backend itself
// travelling as the opaque pointer.
Aiocb* dma_blk_read_io(int64_t offset, ZovaIovec* iov, AioCompletion cb, void* opaque) {
    return blk_aio_preadv(static_cast<BlockBackend*>(opaque), offset, iov, 0, cb);
}

Aiocb* dma_blk_write_io(int64_t offset, ZovaIovec* iov, AioCompletion cb, void* opaque) {
    return blk_aio_pwritev(static_cast<BlockBackend*>(opaque), offset, iov, 0, cb);
}

}  // namespace

// The direction is named from the device's side: reading the backend moves data from the device
// into guest memory, writing moves it out.
Aiocb* dma_blk_read_sglist(BlockBackend* blk, SgList* sg, uint64_t offset, uint32_t align, AioCompletion cb) {
    return dma_blk_io(blk_get_aio_context(blk), sg, offset, align, dma_blk_read_io, blk, cb, DMA_DIR_FROM_DEVICE);
}

Aiocb* dma_blk_write_sglist(BlockBackend* blk, SgList* sg, uint64_t offset, uint32_t align, AioCompletion cb) {
    return dma_blk_io(blk_get_aio_context(blk), sg, offset, align, dma_blk_write_io, blk, cb, DMA_DIR_TO_DEVICE);
}

void dma_sglist_acct_start(BlockBackend* blk, BlockAcctCookie* cookie, SgList* sg, BlockAcctType type) {
    block_acct_start(blk_get_stats(blk), cookie, static_cast<int64_t>(sg->size), type);
}

}  // namespace zova
