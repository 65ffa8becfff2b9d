// The limits of a node's requests: worked out from what its data children can do and what its driver says,
// undone with the transaction of the change that asked for them.

#include "host/block/core/block.h"

#include <algorithm>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "base/util/transaction.h"

namespace zova {
namespace {

struct RefreshLimitsState {
    BlockNode* bs;
    BlockLimits old_bl;
};

void bdrv_refresh_limits_abort(RefreshLimitsState* s) { s->bs->bl = s->old_bl; }

constexpr TranActionOps bdrv_refresh_limits_drv{
    .abort = hook<bdrv_refresh_limits_abort>,
    .clean = hook<tran_delete<RefreshLimitsState>>,
};

}  // namespace

void bdrv_sector_limits(BlockNode* bs, Error**) { bs->bl.request_alignment = BDRV_SECTOR_SIZE; }

void bdrv_refresh_limits(BlockNode* bs, Tran* tran, Error** errp) {
    assert(zova_in_main_thread());
    if (tran) {
        tran_add(tran, &bdrv_refresh_limits_drv, new RefreshLimitsState{bs, bs->bl});
    }
    bs->bl = {};
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return;
    }
    // A driver that reads only whole sectors gets them; a byte-based one may raise this in its own refresh.
    bs->bl.request_alignment =
        drv->bdrv_co_preadv || drv->bdrv_aio_preadv || drv->bdrv_co_preadv_part ? 1 : BDRV_SECTOR_SIZE;
    // Formats and filters start from what their data children can do. A child whose driver has gone has no
    // limits to give.
    bool have_limits = false;
    for (BdrvChild* c : bs->children) {
        if (!(c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED | BDRV_CHILD_COW)) || !c->bs->drv) {
            continue;
        }
        const BlockLimits& cl = c->bs->bl;
        auto min_nonzero = [](auto a, auto b) { return !a ? b : !b ? a : std::min(a, b); };
        bs->bl.discard_alignment = std::max(bs->bl.discard_alignment, cl.discard_alignment);
        bs->bl.preferred_transfer = std::max(bs->bl.preferred_transfer, cl.preferred_transfer);
        bs->bl.max_transfer = min_nonzero(bs->bl.max_transfer, cl.max_transfer);
        bs->bl.hw_max_transfer = min_nonzero(bs->bl.hw_max_transfer, cl.hw_max_transfer);
        bs->bl.hw_max_iov = min_nonzero(bs->bl.hw_max_iov, cl.hw_max_iov);
        bs->bl.min_buffer_alignment = std::max(bs->bl.min_buffer_alignment, cl.min_buffer_alignment);
        bs->bl.opt_buffer_alignment = std::max(bs->bl.opt_buffer_alignment, cl.opt_buffer_alignment);
        bs->bl.max_iov_count = min_nonzero(bs->bl.max_iov_count, cl.max_iov_count);
        have_limits = true;
    }
    if (!have_limits) {
        bs->bl.min_buffer_alignment = 512;
        bs->bl.opt_buffer_alignment = zova_real_host_page_size();
        bs->bl.max_iov_count = 1024;
    }
    // The driver's own refresh sees the merged limits. Without a transaction a failure leaves what was
    // worked out so far; with one, its abort brings back the limits from before.
    if (drv->bdrv_refresh_limits) {
        LocalError err;
        drv->bdrv_refresh_limits(bs, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    const uint32_t align = bs->bl.request_alignment;
    assert(align != 0 && (align & (align - 1)) == 0);
    if (align > BDRV_MAX_ALIGNMENT) {
        error_set_msg(errp, "Driver requires too large request alignment");
    }
}

}  // namespace zova
