// The block-node channel: reads and writes go to the node's VM-state area at the channel's own offset.

#include "migration/channel_block.h"

#include <cerrno>
#include <cstdio>

#include "base/util/error.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Adapts block-node VM-state I/O to the generic channel interface through hooks installed at class
// init. Reads and writes share one cursor, so switching from writing to reading needs a seek
// first. Creation takes a node reference, and either a successful close or finalization drops it.
ssize_t zio_channel_block_readv(ZIOChannelBlock* bioc, const iovec* iov, size_t niov, std::vector<int>*, Error** errp) {
    ZovaIovec ziov;
    zova_iovec_wrap_external(&ziov, {const_cast<iovec*>(iov), niov});
    const int ret = bdrv_readv_vmstate(bioc->bs, &ziov, bioc->offset);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "bdrv_readv_vmstate failed");
        return -1;
    }
    // Moves only after success, so a failed read leaves the position unchanged. At offset 4096,
    // buffers of 512 and 1024 bytes return 1536 and leave the offset at 5632.
    bioc->offset += int64_t(ziov.size);
    return ssize_t(ziov.size);
}

ssize_t zio_channel_block_writev(ZIOChannelBlock* bioc, const iovec* iov, size_t niov, std::span<const int>, int,
                                 Error** errp) {
    ZovaIovec ziov;
    zova_iovec_wrap_external(&ziov, {const_cast<iovec*>(iov), niov});
    const int ret = bdrv_writev_vmstate(bioc->bs, &ziov, bioc->offset);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "bdrv_writev_vmstate failed");
        return -1;
    }
    // A successful write counts as complete: the whole vector's size is added and returned, never
    // a partial count.
    bioc->offset += int64_t(ziov.size);
    return ssize_t(ziov.size);
}

int zio_channel_block_set_blocking(ZIOChannelBlock*, bool enabled, Error** errp) {
    if (!enabled) {
        error_set_msg(errp, "Non-blocking mode not supported for block devices");
        return -1;
    }
    return 0;
}

// Only moves the cursor, with no I/O; SEEK_CUR with 0 therefore reports the current position.
off_t zio_channel_block_seek(ZIOChannelBlock* bioc, off_t offset, int whence, Error** errp) {
    switch (whence) {
    case SEEK_SET: bioc->offset = offset; break;
    case SEEK_CUR: bioc->offset += offset; break;
    case SEEK_END: error_set_msg(errp, "Size of VMstate region is unknown"); return -1;
    default: assert(!"bad whence");
    }
    return bioc->offset;
}

// A repeated close succeeds without doing anything, because the first successful one cleared the
// node.
int zio_channel_block_close(ZIOChannelBlock* bioc, Error** errp) {
    if (!bioc->bs) {
        return 0;
    }
    // Flushing comes before the reference is dropped. On failure the node and offset stay as they
    // were, so close can be called again.
    const int ret = bdrv_flush(bioc->bs);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Unable to flush VMState");
        return -1;
    }
    bdrv_unref(std::exchange(bioc->bs, nullptr));
    bioc->offset = 0;
    return 0;
}

/// The node has no descriptor, so the channel has nothing to watch.
void zio_channel_block_set_aio_fd_handler(ZIOChannelBlock*, AioContext*, Callback<void()>, Callback<void()>) {}

// Covers a channel that was never closed successfully; it releases the node without flushing, so
// write errors surface only through close.
void zio_channel_block_finalize(ZIOChannelBlock* bioc) {
    if (bioc->bs) {
        bdrv_unref(std::exchange(bioc->bs, nullptr));
    }
}

void zio_channel_block_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<zio_channel_block_writev>;
    klass->io_readv = hook<zio_channel_block_readv>;
    klass->io_set_blocking = hook<zio_channel_block_set_blocking>;
    klass->io_seek = hook<zio_channel_block_seek>;
    klass->io_close = hook<zio_channel_block_close>;
    klass->io_set_aio_fd_handler = hook<zio_channel_block_set_aio_fd_handler>;
}

const TypeRegistration<ZIOChannelBlock> zio_channel_block_type{{
    .name = TYPE_ZIO_CHANNEL_BLOCK,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_finalize = hook<zio_channel_block_finalize>,
    .class_init = hook<zio_channel_block_class_init>,
}};

}  // namespace

ZIOChannelBlock* zio_channel_block_new(BlockNode* bs) {
    auto* bioc = object_new<ZIOChannelBlock>(TYPE_ZIO_CHANNEL_BLOCK);
    // The channel takes its own reference, leaving the caller's untouched.
    bdrv_ref(bs);
    bioc->bs = bs;
    return bioc;
}

}  // namespace zova
