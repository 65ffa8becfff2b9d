// DMA helpers for device models: scatter-gather lists of guest memory, copies between them and host buffers,
// and block requests over a whole list that map guest RAM straight into the host's I/O vectors.

#pragma once

#include <cstdint>
#include <vector>

#include "base/async/aiocb.h"
#include "machine/memory/hwaddr.h"
#include "machine/memory/memattrs.h"

namespace zova {

struct AddressSpace;
struct AioContext;
struct Device;
struct MemReentrancyGuard;
struct ZovaIovec;

struct SgEntry {
    uint64_t base;  ///< In the list's address space.
    uint64_t len;
};

/// Owned by the device model, which keeps it until every request over it has completed.
struct SgList {
    std::vector<SgEntry> entries;
    int count = 0;
    int capacity = 0;
    uint64_t size = 0;
    Device* dev = nullptr;  ///< Referenced.
    AddressSpace* as = nullptr;
    /// The guard of the device whose transfer this is, its own unless it set another: dma_blk_io holds it around its
    /// own accesses to the list, which it makes from the chunks' completions too, so that they cannot reach the
    /// device's registers.
    MemReentrancyGuard* guard = nullptr;
};

/// As the device sees it.
enum DmaDir { DMA_DIR_TO_DEVICE = 0, DMA_DIR_FROM_DEVICE = 1 };

void sglist_init(SgList* sg, Device* dev, int alloc_hint, AddressSpace* as);
void sglist_append(SgList* sg, uint64_t base, uint64_t len);
void sglist_destroy(SgList* sg);

/// Each moves at most the list's size, and stores in `residual` the bytes of the list that were not covered.
MemTxResult sglist_fill_from_buffer(const void* buffer, uint64_t len, uint64_t* residual, SgList* sg, MemTxAttrs attrs);
MemTxResult sglist_copy_to_buffer(void* buffer, uint64_t len, uint64_t* residual, SgList* sg, MemTxAttrs attrs);

MemTxResult dma_memory_fill(AddressSpace* as, hwaddr addr, uint8_t byte, hwaddr len, MemTxAttrs attrs);

/// Issues one chunk of a request: the bytes of `iov` at `offset`. Must return a request.
using DmaIoFunc = Aiocb* (*)(int64_t offset, ZovaIovec* iov, AioCompletion cb, void* io_opaque);

/// Runs the whole list as chunks (host/block/core/dma_block.h has the forms over a block backend) at `offset` and on,
/// each a multiple of `align` where the list allows. `cb` gets 0, the first error of a chunk, or -ECANCELED.
Aiocb* dma_blk_io(AioContext* ctx, SgList* sg, uint64_t offset, uint32_t align, DmaIoFunc io_func, void* io_opaque,
                  AioCompletion cb, DmaDir dir);

/// The mask of the largest naturally aligned power-of-two range that starts at `start` and ends by `end`.
uint64_t dma_largest_aligned_mask(uint64_t start, uint64_t end, int max_addr_bits);

}  // namespace zova
