// Padding of requests that do not start or end on the node's alignment: the blocks around them, read before a
// write merges its data with them, and the caller's vector gathered into one buffer where it has too many
// elements to take the padding on.

#include "host/block/core/io_internal.h"

#include <cassert>
#include <climits>
#include <cstring>

#include "base/util/error.h"

namespace zova {
namespace {

// A set `buf` marks padding as present, so it decides whether there is a buffer and a vector to
// release. Every field goes back to its initial state, which makes a second call harmless:
// `bdrv_init_padding` calls this before filling `pad`, and the destructor calls it again.
void bdrv_padding_free(BdrvPadding* pad) {
    if (pad->buf) {
        zova_vfree(pad->buf);
        zova_iovec_release(&pad->padded_vector);
    }
    pad->gathered.reset();
    pad->gathered_vector.reset();
    pad->read_into = nullptr;
    pad->buf = nullptr;
    pad->buf_len = 0;
    pad->tail_buf = nullptr;
    pad->head = pad->tail = 0;
    pad->single_read = false;
}

}  // namespace

BdrvPadding::~BdrvPadding() { bdrv_padding_free(this); }

bool bdrv_init_padding(BlockNode* bs, int64_t offset, int64_t bytes, BdrvPadding* pad) {
    const int64_t align = bdrv_request_alignment(bs);
    bdrv_check_request(offset, bytes, &error_abort);
    assert(align <= INT_MAX);
    bdrv_padding_free(pad);
    // The masks work because the alignment is a power of two. With 512, a request of 1000 bytes at
    // 500 has a head of 500; it ends at 1500, which is 476 into its block, so the tail is 36.
    pad->head = offset & (align - 1);
    pad->tail = (offset + bytes) & (align - 1);
    if (pad->tail) {
        pad->tail = align - pad->tail;
    }
    if (!pad->head && !pad->tail) {
        return false;
    }
    // An empty request at an unaligned offset would otherwise be padded to a whole block, so
    // callers have to return early for zero bytes.
    assert(bytes);
    const int64_t sum = pad->head + bytes + pad->tail;
    // Two blocks are needed only when head and tail lie in different ones. At alignment 512, 50
    // bytes at 100 fit one block (sum 512) and 24 bytes at 500 fill two adjacent blocks (sum
    // 1024); both can be read at once. For 1000 bytes at 500 the sum is 1536 against a buffer of
    // 1024, so head and tail are read separately.
    pad->buf_len = static_cast<size_t>(sum > align && pad->head && pad->tail ? 2 * align : align);
    pad->buf = static_cast<uint8_t*>(zova_blockalign(bs, pad->buf_len));
    pad->single_read = sum == static_cast<int64_t>(pad->buf_len);
    if (pad->tail) {
        pad->tail_buf = pad->buf + pad->buf_len - align;
    }
    return true;
}

int bdrv_pad_request(BlockNode* bs, ZovaIovec** ziov, size_t* ziov_offset, int64_t* offset, int64_t* bytes,
                     BdrvPadding* pad, bool* padded, BdrvReqFlags* flags, bool write) {
    if (!bdrv_init_padding(bs, *offset, *bytes, pad)) {
        if (padded) {
            *padded = false;
        }
        return 0;
    }
    // This is the first byte after the request's data, not the start of the tail block, which is
    // `tail_buf`.
    uint8_t* tail = pad->buf + pad->buf_len - pad->tail;
    int ret = zova_iovec_init_extended(&pad->padded_vector, pad->buf, static_cast<size_t>(pad->head), *ziov,
                                       *ziov_offset, static_cast<size_t>(*bytes), tail, static_cast<size_t>(pad->tail));
    // Joining fails when the vector would have too many elements. The data then goes through one
    // contiguous buffer, a single element, so the second attempt cannot fail for that reason. A
    // write is copied in now; a read is copied out by the caller once it has succeeded, through
    // `read_into`.
    if (ret < 0) {
        const size_t n = static_cast<size_t>(*bytes);
        pad->gathered.reset(static_cast<uint8_t*>(zova_try_blockalign(bs, n)));
        if (!pad->gathered) {
            bdrv_padding_free(pad);
            return -ENOMEM;
        }
        pad->gathered_vector = std::make_unique<ZovaIovec>(pad->gathered.get(), n);
        if (write) {
            zova_iovec_copy_to_buf(*ziov, *ziov_offset, pad->gathered.get(), n);
        } else {
            pad->read_into = *ziov;
            pad->read_into_offset = *ziov_offset;
        }
        ret = zova_iovec_init_extended(&pad->padded_vector, pad->buf, static_cast<size_t>(pad->head),
                                       pad->gathered_vector.get(), 0, n, tail, static_cast<size_t>(pad->tail));
        assert(ret >= 0);
    }
    *offset -= pad->head;
    *bytes += pad->head + pad->tail;
    *ziov = &pad->padded_vector;
    *ziov_offset = 0;
    if (padded) {
        *padded = true;
    }
    if (flags) {
        // The head and tail are our own memory.
        *flags &= ~BDRV_REQ_REGISTERED_BUF;
    }
    return 0;
}

// The blocks are located from the overlap range of `req`, so it has to have been widened to
// exactly the request alignment before this call. Being serialising, it also keeps overlapping
// writes out between this read and the merged write.
int bdrv_padding_rmw_read(BdrvChild* child, BdrvTrackedReq* req, BdrvPadding* pad, bool zero_middle) {
    BlockNode* bs = child->bs;
    const int64_t align = bdrv_request_alignment(bs);
    assert(req->serialising && pad->buf);
    // With `single_read` one read fills the whole buffer, even when there is a tail and no head.
    if (pad->head || pad->single_read) {
        const size_t bytes = pad->single_read ? pad->buf_len : static_cast<size_t>(align);
        ZovaIovec local(pad->buf, bytes);
        if (pad->head) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
        }
        if (pad->single_read && pad->tail) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        }
        const int ret =
            bdrv_aligned_preadv(child, req, req->overlap_offset, static_cast<int64_t>(bytes), align, &local, 0, 0);
        if (ret < 0) {
            return ret;
        }
        if (pad->head) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);
        }
        if (pad->single_read && pad->tail) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
        }
    }
    // The tail block is the last aligned block of the guarded range.
    if (!pad->single_read && pad->tail) {
        ZovaIovec local(pad->tail_buf, static_cast<size_t>(align));
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        const int ret = bdrv_aligned_preadv(child, req, req->overlap_offset + req->overlap_bytes - align, align, align,
                                            &local, 0, 0);
        if (ret < 0) {
            return ret;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
    }
    // What lies between head and tail in the buffer belongs to the request. With a two-block
    // buffer, a head of 500 and a tail of 36, that is 1024 - 536 = 488 bytes.
    if (zero_middle) {
        memset(pad->buf + pad->head, 0, pad->buf_len - static_cast<size_t>(pad->head + pad->tail));
    }
    return 0;
}

}  // namespace zova
