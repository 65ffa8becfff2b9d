// The pieces of the request path that its files share: the checks and tracking of requests, the calls into a
// driver's own slots, the padding of requests that are not aligned, and the aligned reads and writes that the
// other kinds of request are built on. Nothing outside the block core includes this.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/async/aiocb.h"
#include "base/async/coroutine.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"

namespace zova {

// Requests and their tracking (io_request.cpp).

inline uint32_t bdrv_request_alignment(const BlockNode* bs) { return std::max<uint32_t>(bs->bl.request_alignment, 1); }

/// The 32-bit check of reads, writes of data and copies: also -EIO past the largest single request.
int bdrv_check_request32(int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset);
/// Widens the range that `req` guards to `align` and makes it serialising. Needs `requests_lock`.
void bdrv_tracked_request_widen(BdrvTrackedReq* req, uint64_t align);
/// The request that `self` must wait for, if any. Needs `requests_lock`.
///
/// A request waits for an older one, or for a newer one that is already under way. Those under way never
/// wait again, and waits among waiting requests point to older ones only, so no two requests can wait for
/// each other in a circle.
BdrvTrackedReq* bdrv_find_conflicting_request(BdrvTrackedReq* self);
/// Waits until no overlapping request needs this one to wait. Needs `requests_lock`.
void bdrv_wait_conflicts_locked(BdrvTrackedReq* self);
/// Waits for the serialising requests that overlap `req`. Free while the node has none.
void bdrv_wait_conflicts(BdrvTrackedReq* req);
void bdrv_tracked_request_add(BdrvTrackedReq* req, BlockNode* bs, int64_t offset, int64_t bytes, BdrvTrackedType type);
void bdrv_tracked_request_remove(BdrvTrackedReq* req);

/// A tracked request for the life of the object.
class BdrvTrackedRequestGuard {
public:
    BdrvTrackedRequestGuard(BlockNode* bs, int64_t offset, int64_t bytes, BdrvTrackedType type) {
        bdrv_tracked_request_add(&req_, bs, offset, bytes, type);
    }
    BdrvTrackedRequestGuard(const BdrvTrackedRequestGuard&) = delete;
    BdrvTrackedRequestGuard& operator=(const BdrvTrackedRequestGuard&) = delete;
    ~BdrvTrackedRequestGuard() { bdrv_tracked_request_remove(&req_); }

    BdrvTrackedReq* get() { return &req_; }

private:
    BdrvTrackedReq req_;
};

/// Holds a request in the node's in-flight count.
class BdrvInFlightGuard {
public:
    explicit BdrvInFlightGuard(BlockNode* bs) : bs_(bs) { bdrv_in_flight_inc(bs_); }
    BdrvInFlightGuard(const BdrvInFlightGuard&) = delete;
    BdrvInFlightGuard& operator=(const BdrvInFlightGuard&) = delete;
    ~BdrvInFlightGuard() { bdrv_in_flight_dec(bs_); }

private:
    BlockNode* bs_;
};

/// The alignment at which a serialising request guards its range: the image's clusters, else the request
/// alignment.
int64_t bdrv_serialising_alignment(BlockNode* bs);

// The driver's own slots (io_driver.cpp).

/// Waits in the coroutine for a callback-style driver request.
template <class Submit>
int bdrv_driver_aio_wait(Submit submit) {
    struct Wait {
        ZovaCoroutine* co;
        int ret;
        bool done;
    } wait{zova_coroutine_self(), -EINPROGRESS, false};
    Aiocb* acb = submit(AioCompletion([w = &wait](int ret) {
        w->ret = ret;
        w->done = true;
        aio_co_resume(w->co);
    }));
    if (!acb) {
        return -EIO;
    }
    while (!wait.done) {
        zova_coroutine_yield();
    }
    return wait.ret;
}

/// The driver's read, through the first of its read operations that it fills.
int bdrv_driver_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                       BdrvReqFlags flags);
/// The driver's write, through the first of its write operations that it fills. Forced unit access that the
/// driver lacks becomes a flush.
int bdrv_driver_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags);
/// A compressed write, which the driver takes whole.
int bdrv_driver_pwritev_compressed(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset);
bool bdrv_driver_can_read(const BlockDriver* drv);
bool bdrv_driver_can_write(const BlockDriver* drv);

// Padding of requests that are not aligned (io_padding.cpp).

/// The blocks around a request that does not start or end on the node's alignment.
struct BdrvPadding {
    BdrvPadding() = default;
    BdrvPadding(const BdrvPadding&) = delete;
    BdrvPadding& operator=(const BdrvPadding&) = delete;
    ~BdrvPadding();

    uint8_t* buf = nullptr;
    size_t buf_len = 0;
    uint8_t* tail_buf = nullptr;  ///< The tail block, inside `buf`.
    int64_t head = 0;             ///< Bytes added before the request.
    int64_t tail = 0;             ///< Bytes added after it.
    bool single_read = false;     ///< Head and tail lie in one buffer, read at once.
    ZovaIovec padded_vector;      ///< The head, the caller's data and the tail.

    // A caller's vector with too many elements to take the padding on is gathered into one buffer.
    AlignedBuffer gathered;
    std::unique_ptr<ZovaIovec> gathered_vector;
    ZovaIovec* read_into = nullptr;  ///< For a read, where the gathered data goes afterwards.
    size_t read_into_offset = 0;
};

/// Whether [offset, offset + bytes) needs padding, with `pad` filled in and its buffer allocated if so.
bool bdrv_init_padding(BlockNode* bs, int64_t offset, int64_t bytes, BdrvPadding* pad);
/// Pads a read or a write of data: the request grows to whole blocks, over `padded_vector`. Fails only when
/// memory runs out, before anything was done.
int bdrv_pad_request(BlockNode* bs, ZovaIovec** ziov, size_t* ziov_offset, int64_t* offset, int64_t* bytes,
                     BdrvPadding* pad, bool* padded, BdrvReqFlags* flags, bool write);
/// Reads the partial blocks that a write merges with its data: the debugging filter can stop or fail the read
/// of the head block and of the tail block (one read may serve both). With `zero_middle` the part of the
/// buffer that the request covers is zeroed, for zero writes.
int bdrv_padding_rmw_read(BdrvChild* child, BdrvTrackedReq* req, BdrvPadding* pad, bool zero_middle);

// Aligned reads and writes (io_read.cpp, io_write.cpp).

/// The largest piece of a read or write that goes to the driver at once, a multiple of `align`.
int64_t bdrv_transfer_limit(const BlockNode* bs, int64_t align);
/// Passes an aligned read to the driver, in pieces of at most `max_transfer`, copying on read where asked.
/// Bytes past the end of the node read as zeros.
int bdrv_aligned_preadv(BdrvChild* child, BdrvTrackedReq* req, int64_t offset, int64_t bytes, int64_t align,
                        ZovaIovec* ziov, size_t ziov_offset, BdrvReqFlags flags);
/// Checks a write-type request against the node and waits for the requests it must follow.
int bdrv_co_write_req_prepare(BdrvChild* child, int64_t offset, int64_t bytes, BdrvTrackedReq* req, BdrvReqFlags flags);
/// Accounts for a write-type request that has ended, well or not.
void bdrv_co_write_req_complete(BdrvChild* child, int64_t offset, int64_t bytes, BdrvTrackedReq* req, int ret);
/// Zero writes: the driver's own where it has one, else written zeros from a bounce buffer.
int bdrv_co_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int bdrv_check_write_allowed(BlockNode* bs);

}  // namespace zova
