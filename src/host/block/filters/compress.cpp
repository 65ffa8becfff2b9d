// The compress filter: every data write through it becomes a compressed write of the image format below,
// in whole clusters of that format.

#include <cerrno>

#include "base/util/error.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Refuses a child whose format cannot write compressed data, then forwards requests to it, adding
// BDRV_REQ_COMPRESSED to data writes. Reads, zero writes and discards go down with their flags
// unchanged. compress_refresh_limits raises the request alignment to the child's cluster size,
// which the compressed writes depend on. The filter has no state of its own beyond the node.
int compress_open(BlockNode* bs, ZDict* options, int, Error** errp) {
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    const BlockNode* child = bs->file->bs;
    // Either of the two hooks is enough. A child without a driver is refused too, and the message
    // then has no format name to print.
    if (!child->drv || (!child->drv->bdrv_co_pwritev_compressed && !child->drv->bdrv_co_pwritev_compressed_part)) {
        error_set_msg(errp, "Compression is not supported for underlying format: %s",
                      child->drv ? child->drv->format_name : "(no format)");
        return -ENOTSUP;
    }
    // BDRV_REQ_DATA_UNCHANGED is offered in any case, the other flags just where the child has
    // them, because they are handed down to it as they come.
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (BDRV_REQ_FORCE_UNIT_ACCESS & child->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_DATA_UNCHANGED |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK) & child->supported_zero_flags);
    return 0;
}

int64_t compress_getlength(BlockNode* bs) { return bdrv_getlength(bs->file->bs); }

int compress_co_preadv_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                            BdrvReqFlags flags) {
    return bdrv_co_preadv_part(bs->file, offset, bytes, ziov, ziov_offset, flags);
}

int compress_co_pwritev_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                             BdrvReqFlags flags) {
    return bdrv_co_pwritev_part(bs->file, offset, bytes, ziov, ziov_offset, flags | BDRV_REQ_COMPRESSED);
}

// Goes down without BDRV_REQ_COMPRESSED: a zero write carries no data that could be compressed.
int compress_co_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int compress_co_pdiscard(BlockNode* bs, int64_t offset, int64_t bytes) {
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

void compress_refresh_limits(BlockNode* bs, Error**) {
    // Compressed writes cover whole clusters.
    BlockDriverInfo bdi;
    // Without a child, its information or a cluster size, the alignment stays as it was; a cluster
    // size of 0 is no usable alignment.
    if (!bs->file || bdrv_get_info(bs->file->bs, &bdi) < 0 || bdi.cluster_size == 0) {
        return;
    }
    // With 65536-byte clusters, requests are aligned to 65536 bytes.
    bs->bl.request_alignment = static_cast<uint32_t>(bdi.cluster_size);
}

void compress_eject(BlockNode* bs, bool eject_flag) { bdrv_eject(bs->file->bs, eject_flag); }

void compress_lock_medium(BlockNode* bs, bool locked) { bdrv_lock_medium(bs->file->bs, locked); }

}  // namespace

extern const BlockDriver bdrv_compress;
const BlockDriver bdrv_compress{
    .format_name = "compress",
    .is_filter = true,
    .has_variable_length = true,
    .bdrv_open = compress_open,
    .bdrv_refresh_limits = compress_refresh_limits,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_co_preadv_part = compress_co_preadv_part,
    .bdrv_co_pwritev_part = compress_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = compress_co_pwrite_zeroes,
    .bdrv_co_pdiscard = compress_co_pdiscard,
    .bdrv_getlength = compress_getlength,
    .bdrv_eject = compress_eject,
    .bdrv_lock_medium = compress_lock_medium,
};

}  // namespace zova
