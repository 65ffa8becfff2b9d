// The copy-on-read filter: every read through it copies what comes from the backing chain into the node
// below it. With "bottom" it copies only what comes from the chain down to that node; the stream job
// reads through it that way and drops it again at its end.

#include <cassert>
#include <cerrno>

#include "base/async/big_lock.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/filters/copy_on_read.h"

namespace zova {
namespace {

/// Lives in the node's zeroed driver state.
struct CorFilterState : DriverState {
    BlockNode* bottom_bs;
    bool chain_frozen;
};

CorFilterState* state_of(BlockNode* bs) { return driver_state<CorFilterState>(bs); }

int cor_open(CorFilterState* state, ZDict* options, int, Error** errp) {
    BlockNode* bs = state->bs;
    std::string bottom_node;
    if (const char* name = zdict_get_string_opt(options, "bottom")) {
        bottom_node = name;
    }
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    BlockNode* child = bs->file->bs;
    bs->supported_read_flags = BDRV_REQ_PREFETCH;
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (child->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS);
    bs->supported_zero_flags =
        BDRV_REQ_DATA_UNCHANGED |
        (child->supported_zero_flags & (BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK));
    if (bottom_node.empty()) {
        return 0;
    }
    zdict_remove(options, "bottom");
    BlockNode* bottom_bs = bdrv_find_node(bottom_node.c_str());
    if (!bottom_bs) {
        error_set_msg(errp, "Bottom node '%s' not found", bottom_node.c_str());
        return -EINVAL;
    }
    if (!bottom_bs->drv) {
        error_set_msg(errp, "Bottom node '%s' not opened", bottom_node.c_str());
        return -EINVAL;
    }
    if (bottom_bs->drv->is_filter) {
        error_set_msg(errp, "Bottom node '%s' is a filter", bottom_node.c_str());
        return -EINVAL;
    }
    // What lies between must stay as it is while the filter copies from it.
    if (bdrv_freeze_backing_chain(bs, bottom_bs, errp) < 0) {
        return -EINVAL;
    }
    state->chain_frozen = true;
    bdrv_ref(bottom_bs);
    state->bottom_bs = bottom_bs;
    return 0;
}

void cor_close(CorFilterState* state) {
    BlockNode* bs = state->bs;
    if (state->chain_frozen) {
        state->chain_frozen = false;
        bdrv_unfreeze_backing_chain(bs, state->bottom_bs);
    }
    if (state->bottom_bs) {
        bdrv_unref(std::exchange(state->bottom_bs, nullptr));
    }
}

void cor_child_perm(CorFilterState* s, BdrvChild*, unsigned, BlockReopenQueue*, uint64_t perm, uint64_t shared,
                    uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    *nperm = perm & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    // An inactive node may not be written, not even with unchanged data.
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        *nperm |= BLK_PERM_WRITE_UNCHANGED;
    }
    // Its copies change nothing that anyone reads.
    *nshared = (shared & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE)) | BLK_PERM_WRITE_UNCHANGED;
}

int64_t cor_getlength(CorFilterState* s) {
    BlockNode* bs = s->bs;
    return bdrv_getlength(bs->file->bs);
}

int cor_co_preadv_part(CorFilterState* state, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                       BdrvReqFlags flags) {
    BlockNode* bs = state->bs;
    if (!state->bottom_bs) {
        return bdrv_co_preadv_part(bs->file, offset, bytes, ziov, ziov_offset, flags | BDRV_REQ_COPY_ON_READ);
    }
    BlockNode* child = bs->file->bs;
    while (bytes) {
        int64_t n = 0;
        BdrvReqFlags local_flags = flags;
        int ret = bdrv_is_allocated(child, offset, bytes, &n);
        if (ret <= 0) {
            if (ret < 0) {
                n = bytes;
            }
            BdrvChild* backing = bdrv_cow_child(child);
            ret = backing ? bdrv_is_allocated_above(backing->bs, state->bottom_bs, true, offset, n, &n) : 0;
            // When in doubt, copy.
            if (ret > 0 || ret < 0) {
                local_flags |= BDRV_REQ_COPY_ON_READ;
            }
            if (n == 0) {
                // The backing chain ends here. A prefetch is done; a read still needs the rest of its data.
                if (flags & BDRV_REQ_PREFETCH) {
                    return 0;
                }
                n = bytes;
                local_flags = flags;
            }
        }
        // A prefetch of data that need not be copied reads nothing.
        if (!(local_flags & BDRV_REQ_PREFETCH) || (local_flags & BDRV_REQ_COPY_ON_READ)) {
            ret = bdrv_co_preadv_part(bs->file, offset, n, ziov, ziov_offset, local_flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += n;
        ziov_offset += static_cast<size_t>(n);
        bytes -= n;
    }
    return 0;
}

int cor_co_pwritev_part(CorFilterState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_co_pwritev_part(bs->file, offset, bytes, ziov, ziov_offset, flags);
}

int cor_co_pwrite_zeroes(CorFilterState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int cor_co_pdiscard(CorFilterState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int cor_co_pwritev_compressed(CorFilterState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov) {
    BlockNode* bs = s->bs;
    return bdrv_co_pwritev(bs->file, offset, bytes, ziov, BDRV_REQ_COMPRESSED);
}

void cor_eject(CorFilterState* s, bool eject_flag) {
    BlockNode* bs = s->bs;
    bdrv_eject(bs->file->bs, eject_flag);
}

void cor_lock_medium(CorFilterState* s, bool locked) {
    BlockNode* bs = s->bs;
    bdrv_lock_medium(bs->file->bs, locked);
}

}  // namespace

extern const BlockDriver bdrv_copy_on_read{
    .format_name = "copy-on-read",
    .state_new = driver_state_new<CorFilterState>,
    .state_delete = driver_state_delete<CorFilterState>,
    .is_filter = true,
    .has_variable_length = true,
    .bdrv_open = hook<cor_open>,
    .bdrv_close = hook<cor_close>,
    .bdrv_child_perm = hook<cor_child_perm>,
    .bdrv_co_preadv_part = hook<cor_co_preadv_part>,
    .bdrv_co_pwritev_part = hook<cor_co_pwritev_part>,
    .bdrv_co_pwrite_zeroes = hook<cor_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<cor_co_pdiscard>,
    .bdrv_getlength = hook<cor_getlength>,
    .bdrv_co_pwritev_compressed = hook<cor_co_pwritev_compressed>,
    .bdrv_eject = hook<cor_eject>,
    .bdrv_lock_medium = hook<cor_lock_medium>,
};

void cor_filter_drop(BlockNode* cor_filter_bs) {
    assert(zova_in_main_thread());
    CorFilterState* state = state_of(cor_filter_bs);
    // The chain was frozen for the filter's copies, which are over.
    if (state->chain_frozen) {
        state->chain_frozen = false;
        bdrv_unfreeze_backing_chain(cor_filter_bs, state->bottom_bs);
    }
    bdrv_drop_filter(cor_filter_bs, &error_abort);
    bdrv_unref(cor_filter_bs);
}

}  // namespace zova
