// Loading a whole backend image into a device's memory.

#include "hw/block/block_image.h"

#include <cassert>
#include <cstring>

#include "host/block/core/block_backend.h"

namespace zova {

bool blk_check_size_and_read_all(BlockBackend* blk, std::span<uint8_t> buf, Error** errp) {
    const int64_t blk_len = blk_getlength(blk);
    if (blk_len < 0) {
        error_set_msg(errp, "can't get size of block backend: %s", strerror(int(-blk_len)));
        return false;
    }
    if (uint64_t(blk_len) != buf.size()) {
        error_set_msg(errp, "device requires %lu bytes, block backend provides %lu bytes", buf.size(),
                      uint64_t(blk_len));
        return false;
    }
    // The largest single request of the block layer.
    assert(buf.size() <= 0x7ffffe00);
    const int ret = blk_pread(blk, 0, int64_t(buf.size()), buf.data(), {});
    if (ret < 0) {
        error_set_msg(errp, "can't read block backend: %s", strerror(-ret));
        return false;
    }
    return true;
}

}  // namespace zova
