// The write threshold: an event, once per arming, when a write or discard first goes past the offset that its
// manager set, so that it can make room before the image fills.

#include "host/block/core/block.h"

#include "base/async/aio_context.h"
#include "base/util/error.h"
#include "schema/block_core.h"

namespace zova {

void bdrv_write_threshold_check(BlockNode* bs, int64_t offset, int64_t bytes) {
    const uint64_t end = static_cast<uint64_t>(offset + bytes);
    const uint64_t threshold = bs->write_threshold_offset;
    if (threshold && end > threshold) {
        // Once per arming: the manager arms it again when it has made room.
        bs->write_threshold_offset = 0;
        zapi_event_emit_block_write_threshold(bs->node_name, end - threshold, threshold);
    }
}

uint64_t bdrv_get_write_threshold(const BlockNode* bs) { return bs->write_threshold_offset; }

void bdrv_set_write_threshold(BlockNode* bs, uint64_t threshold_bytes) { bs->write_threshold_offset = threshold_bytes; }

void zmp_block_set_write_threshold(const std::string& node_name, uint64_t write_threshold, Error** errp) {
    BlockNode* bs = bdrv_find_node(node_name.c_str());
    if (!bs) {
        error_set_msg(errp, "Device '%s' not found", node_name.c_str());
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    bdrv_set_write_threshold(bs, write_threshold);
}

}  // namespace zova
