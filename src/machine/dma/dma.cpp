// DMA helpers.

#include "machine/dma/dma.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/trace/trace.h"
#include "base/util/iovec.h"
#include "base/util/reentrancy_guard.h"
#include "base/zom/object.h"
#include "machine/cpu/icount.h"
#include "machine/device/device.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(dma_blk_io, "dbs=%p bs=%p offset=%ld to_dev=%d");
ZOVA_TRACE_EVENT(dma_aio_cancel, "dbs=%p");
ZOVA_TRACE_EVENT(dma_complete, "dbs=%p ret=%d cb=%p");
ZOVA_TRACE_EVENT(dma_blk_cb, "dbs=%p ret=%d");
ZOVA_TRACE_EVENT(dma_map_wait, "dbs=%p");

struct DmaBlkRequest : Aiocb {
    AioContext* ctx = nullptr;
    Aiocb* inner = nullptr;
    SgList* sg = nullptr;
    uint32_t align = 1;
    uint64_t offset = 0;
    DmaDir dir = DMA_DIR_TO_DEVICE;
    int cur_index = 0;
    uint64_t cur_byte = 0;
    ZovaIovec iov;
    BottomHalfPtr bh;
    DmaIoFunc io_func = nullptr;
    void* io_opaque = nullptr;
};

void dma_blk_cb(DmaBlkRequest* dbs, int ret);

void dma_blk_unmap(DmaBlkRequest* dbs) {
    // Ending a mapping of what is not RAM writes the bounced bytes to the list.
    const ReentrancyScope dma(dbs->sg->guard);
    for (const iovec& element : dbs->iov.elements()) {
        address_space_unmap(dbs->sg->as, element.iov_base, dbs->dir == DMA_DIR_FROM_DEVICE, element.iov_len);
    }
    zova_iovec_reset(&dbs->iov);
}

void dma_complete(DmaBlkRequest* dbs, int ret) {
    trace_dma_complete(dbs, ret, static_cast<void*>(nullptr));
    assert(!dbs->inner && !dbs->bh);
    dma_blk_unmap(dbs);
    if (dbs->cb) {
        dbs->cb(ret);
    }
    zova_iovec_release(&dbs->iov);
    zova_aio_unref(dbs);
}

void reschedule_dma(DmaBlkRequest* dbs) {
    assert(!dbs->inner && dbs->bh);
    dbs->bh.reset();
    dma_blk_cb(dbs, 0);
}

/// Moves the position in the list back by `bytes`, which were taken from it.
void dma_rewind(DmaBlkRequest* dbs, uint64_t bytes) {
    while (bytes) {
        if (dbs->cur_byte == 0) {
            dbs->cur_index--;
            dbs->cur_byte = dbs->sg->entries[dbs->cur_index].len;
        }
        const uint64_t take = std::min(bytes, dbs->cur_byte);
        dbs->cur_byte -= take;
        bytes -= take;
    }
}

/// Trims the chunk at its back to a multiple of the alignment, where it is longer than that.
void dma_trim_to_alignment(DmaBlkRequest* dbs) {
    const uint64_t excess = dbs->iov.size % dbs->align;
    if (excess == 0 || excess == dbs->iov.size) {
        return;
    }
    std::vector<iovec> kept(dbs->iov.elements().begin(), dbs->iov.elements().end());
    uint64_t trim = excess;
    while (trim) {
        iovec& last = kept.back();
        if (last.iov_len <= trim) {
            address_space_unmap(dbs->sg->as, last.iov_base, dbs->dir == DMA_DIR_FROM_DEVICE, 0);
            trim -= last.iov_len;
            kept.pop_back();
        } else {
            // The mapping is ended later with the shorter length, as only that much is transferred.
            last.iov_len -= trim;
            trim = 0;
        }
    }
    zova_iovec_reset(&dbs->iov);
    for (const iovec& element : kept) {
        zova_iovec_add(&dbs->iov, element.iov_base, element.iov_len);
    }
    dma_rewind(dbs, excess);
}

bool overlaps(const ZovaIovec& iov, const std::span<uint8_t>& mem) {
    const auto* start = mem.data();
    const auto* end = start + mem.size();
    for (const iovec& element : iov.elements()) {
        const auto* base = static_cast<const uint8_t*>(element.iov_base);
        if (start < base + element.iov_len && base < end) {
            return true;
        }
    }
    return false;
}

void dma_blk_cb(DmaBlkRequest* dbs, int ret) {
    trace_dma_blk_cb(dbs, ret);
    dbs->inner = nullptr;
    dbs->offset += dbs->iov.size;
    SgList* sg = dbs->sg;

    if (dbs->cur_index == sg->count || ret < 0) {
        dma_complete(dbs, ret);
        return;
    }
    dma_blk_unmap(dbs);

    const bool is_write = dbs->dir == DMA_DIR_FROM_DEVICE;
    {
        // Mapping what is not RAM for the device to read from reads it into the bounce buffer.
        const ReentrancyScope dma(sg->guard);
        while (dbs->cur_index < sg->count) {
            const SgEntry& entry = sg->entries[dbs->cur_index];
            if (entry.len == dbs->cur_byte) {
                // An empty entry, or one that is done.
                dbs->cur_index++;
                dbs->cur_byte = 0;
                continue;
            }
            std::span<uint8_t> mem = address_space_map_range(
                sg->as, entry.base + dbs->cur_byte, entry.len - dbs->cur_byte, is_write, MEMTXATTRS_UNSPECIFIED);
            if (mem.empty()) {
                break;
            }
            // A replay must see each byte written once: overlapping pieces go into separate chunks.
            if (icount_enabled() && is_write && overlaps(dbs->iov, mem)) {
                address_space_unmap(sg->as, mem.data(), is_write, mem.size());
                break;
            }
            zova_iovec_add(&dbs->iov, mem.data(), mem.size());
            dbs->cur_byte += mem.size();
            if (dbs->cur_byte == entry.len) {
                dbs->cur_index++;
                dbs->cur_byte = 0;
            }
        }
    }

    if (dbs->iov.size == 0) {
        if (dbs->cur_index == sg->count) {
            dma_complete(dbs, 0);
            return;
        }
        trace_dma_map_wait(dbs);
        dbs->bh = aio_bh_create(
            dbs->ctx, [dbs] { reschedule_dma(dbs); }, "reschedule_dma");
        map_client_register(dbs->bh.get());
        return;
    }

    {
        const ReentrancyScope dma(sg->guard);
        dma_trim_to_alignment(dbs);
    }

    AioContextGuard guard(dbs->ctx);
    dbs->inner = dbs->io_func(
        static_cast<int64_t>(dbs->offset), &dbs->iov, [dbs](int result) { dma_blk_cb(dbs, result); }, dbs->io_opaque);
    assert(dbs->inner && "dbs->acb");
}

void dma_aio_cancel(Aiocb* acb) {
    auto* dbs = static_cast<DmaBlkRequest*>(acb);
    trace_dma_aio_cancel(dbs);
    assert(!(dbs->inner && dbs->bh));
    if (dbs->inner) {
        // The chunk's completion ends the request with its error.
        if (dbs->inner->info && dbs->inner->info->cancel_async) {
            dbs->inner->info->cancel_async(dbs->inner);
        }
        return;
    }
    if (dbs->bh) {
        // Waiting for the bounce buffer, the request holds no mapping and no chunk: it ends here, as it would
        // have at its completion, or a synchronous cancel would wait for ever for its reference.
        map_client_unregister(dbs->bh.get());
        dbs->bh.reset();
        if (dbs->cb) {
            dbs->cb(-ECANCELED);
        }
        zova_iovec_release(&dbs->iov);
        zova_aio_unref(dbs);
        return;
    }
    // With neither, the request is running its step or its completion, from which the cancel came: the step
    // issues a chunk or completes, and a completion that has begun is not run again.
}

AioContext* dma_aiocb_get_aio_context(Aiocb* acb) { return static_cast<DmaBlkRequest*>(acb)->ctx; }

constexpr AiocbInfo dma_aiocb_info{.cancel_async = dma_aio_cancel, .get_aio_context = dma_aiocb_get_aio_context};

MemTxResult dma_buf_rw(uint8_t* buffer, uint64_t len, uint64_t* residual, SgList* sg, DmaDir dir, MemTxAttrs attrs) {
    uint64_t xresidual = sg->size;
    len = std::min(len, sg->size);
    MemTxResult res = MEMTX_OK;
    for (int i = 0; len > 0; i++) {
        const SgEntry& entry = sg->entries[i];
        const uint64_t xfer = std::min(len, entry.len);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        res |= address_space_access(sg->as, entry.base, attrs, std::span(buffer, xfer), dir == DMA_DIR_FROM_DEVICE);
        buffer += xfer;
        len -= xfer;
        xresidual -= xfer;
    }
    if (residual) {
        *residual = xresidual;
    }
    return res;
}

}  // namespace

void sglist_init(SgList* sg, Device* dev, int alloc_hint, AddressSpace* as) {
    sg->entries.resize(std::max(alloc_hint, 0));
    sg->capacity = std::max(alloc_hint, 0);
    sg->count = 0;
    sg->size = 0;
    sg->dev = dev;
    object_ref(dev);
    sg->as = as;
    // The device's own registers are out of its transfers' reach; one that knows better sets another guard.
    sg->guard = dev ? &dev->mem_reentrancy_guard : nullptr;
}

void sglist_append(SgList* sg, uint64_t base, uint64_t len) {
    if (sg->count == sg->capacity) {
        sg->capacity = 2 * sg->count + 1;
        sg->entries.resize(sg->capacity);
    }
    sg->entries[sg->count] = {base, len};
    sg->size += len;
    sg->count++;
}

void sglist_destroy(SgList* sg) {
    object_unref(sg->dev);
    *sg = SgList{};
}

MemTxResult sglist_fill_from_buffer(const void* buffer, uint64_t len, uint64_t* residual, SgList* sg,
                                    MemTxAttrs attrs) {
    return dma_buf_rw(static_cast<uint8_t*>(const_cast<void*>(buffer)), len, residual, sg, DMA_DIR_FROM_DEVICE, attrs);
}

MemTxResult sglist_copy_to_buffer(void* buffer, uint64_t len, uint64_t* residual, SgList* sg, MemTxAttrs attrs) {
    return dma_buf_rw(static_cast<uint8_t*>(buffer), len, residual, sg, DMA_DIR_TO_DEVICE, attrs);
}

MemTxResult dma_memory_fill(AddressSpace* as, hwaddr addr, uint8_t byte, hwaddr len, MemTxAttrs attrs) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return address_space_fill(as, addr, byte, len, attrs);
}

Aiocb* dma_blk_io(AioContext* ctx, SgList* sg, uint64_t offset, uint32_t align, DmaIoFunc io_func, void* io_opaque,
                  AioCompletion cb, DmaDir dir) {
    auto* dbs = zova_aio_alloc<DmaBlkRequest>(&dma_aiocb_info, nullptr, cb);
    trace_dma_blk_io(dbs, io_opaque, offset, dir == DMA_DIR_TO_DEVICE);
    dbs->sg = sg;
    dbs->ctx = ctx;
    dbs->offset = offset;
    dbs->align = align ? align : 1;
    dbs->dir = dir;
    dbs->io_func = io_func;
    dbs->io_opaque = io_opaque;
    zova_iovec_alloc(&dbs->iov, sg->count);
    if (sg->size == 0) {
        // Nothing to move: the request completes without a chunk, but only once its caller holds it, since the
        // completion may clear or free what the caller stores the request in.
        dbs->bh = aio_bh_create(
            ctx, [dbs] { reschedule_dma(dbs); }, "dma_blk_empty");
        bh_schedule(dbs->bh);
        return dbs;
    }
    dma_blk_cb(dbs, 0);
    return dbs;
}

uint64_t dma_largest_aligned_mask(uint64_t start, uint64_t end, int max_addr_bits) {
    const uint64_t max_mask = max_addr_bits >= 64 ? UINT64_MAX : (uint64_t{1} << max_addr_bits) - 1;
    uint64_t alignment_mask = start ? (start & -start) - 1 : max_mask;
    alignment_mask = std::min(alignment_mask, max_mask);
    const uint64_t size_mask = std::min(end - start, max_mask);
    if (alignment_mask <= size_mask) {
        return alignment_mask;
    }
    if (end - start == UINT64_MAX) {
        return UINT64_MAX;
    }
    // The largest power of two that fits the range, less one.
    return std::bit_floor(end - start + 1) - 1;
}

}  // namespace zova
