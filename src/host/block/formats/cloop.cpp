// The cloop format (version 2.0), read-only: the disk in blocks of one uncompressed size, each compressed with
// zlib, and a table of the file offsets where each compressed block begins and ends. The last block read
// stays decompressed.

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/async/lock_guard.h"
#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"
#include "host/block/formats/image_format.h"

namespace zova {
namespace {

// Serves reads from one decompressed block held in memory. Opening validates the header and the
// offset table first, then sizes both buffers from them, so a read can load a block without
// checking its size again. A read goes sector by sector: the sector number picks a block,
// `cloop_read_block` inflates it unless it is already current, and 512 bytes are copied out. The
// buffers, the zlib stream and `current_block` are shared by the requests of a node, which take
// turns under `lock`.
constexpr char CLOOP_MAGIC[] = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
// Leaves out the terminating NUL, which is not compared.
constexpr size_t CLOOP_MAGIC_SIZE = sizeof(CLOOP_MAGIC) - 1;
static_assert(CLOOP_MAGIC_SIZE == 83);
// The largest compressed block is twice the largest block.
constexpr uint32_t MAX_BLOCK_SIZE = 64 * 1024 * 1024;
constexpr uint64_t MAX_COMPRESSED_BLOCK_SIZE = 2 * uint64_t(MAX_BLOCK_SIZE);
// Keeps (n_blocks + 1) * 8 within 2^32, which gives 536870911 blocks. MAX_OFFSETS_SIZE is the
// tighter limit: 512 MiB of 8-byte entries leaves 67108863 blocks.
constexpr uint32_t MAX_N_BLOCKS = (UINT32_MAX - 1) / sizeof(uint64_t);
constexpr uint64_t MAX_OFFSETS_SIZE = 512 * 1024 * 1024;

struct CloopState : DriverState {
    ZovaCoMutex lock;
    uint32_t block_size = 0;
    uint32_t n_blocks = 0;
    // Holds n_blocks + 1 file offsets, in host byte order once open has converted them. Block i
    // occupies the bytes from offsets[i] up to offsets[i + 1].
    std::unique_ptr<uint64_t[]> offsets;
    uint32_t sectors_per_block = 0;
    // Number of the block in `uncompressed_block`; `n_blocks`, one past the last valid number,
    // stands for none.
    uint32_t current_block = 0;
    std::unique_ptr<uint8_t[]> compressed_block;
    std::unique_ptr<uint8_t[]> uncompressed_block;
    z_stream zstream{};
    // Set once inflateInit has succeeded, so that close ends only a stream that was set up.
    bool zstream_ready = false;
};

CloopState* cloop_state(BlockNode* bs) { return driver_state<CloopState>(bs); }

int cloop_probe(const uint8_t* buf, int buf_size, const char*) {
    // A buffer shorter than the magic is matched on the bytes it has; an empty one scores 0.
    const size_t length = std::min<size_t>(CLOOP_MAGIC_SIZE, size_t(buf_size));
    return length && !memcmp(buf, CLOOP_MAGIC, length) ? 2 : 0;
}

int cloop_do_open(BlockNode* bs, ZDict* options, Error** errp) {
    CloopState* s = cloop_state(bs);
    int ret = bdrv_apply_auto_read_only(bs, nullptr, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    be32 field;
    ret = bdrv_pread(bs->file, 128, 4, &field, 0);
    if (ret < 0) {
        return ret;
    }
    s->block_size = field;
    if (s->block_size % 512) {
        error_set_msg(errp, "block_size %u must be a multiple of 512", s->block_size);
        return -EINVAL;
    }
    if (s->block_size == 0) {
        error_set_msg(errp, "block_size cannot be zero");
        return -EINVAL;
    }
    // The compressed buffer is twice the block, so the block must stay reasonable.
    if (s->block_size > MAX_BLOCK_SIZE) {
        error_set_msg(errp, "block_size %u must be %u MB or less", s->block_size, MAX_BLOCK_SIZE / (1024 * 1024));
        return -EINVAL;
    }
    ret = bdrv_pread(bs->file, 128 + 4, 4, &field, 0);
    if (ret < 0) {
        return ret;
    }
    s->n_blocks = field;
    if (s->n_blocks > MAX_N_BLOCKS) {
        error_set_msg(errp, "n_blocks %u must be %zu or less", s->n_blocks, size_t(MAX_N_BLOCKS));
        return -EINVAL;
    }
    // The table has one entry more than there are blocks, since the last block needs an end offset
    // too. The sum is widened to 64 bits before it is multiplied.
    const uint64_t offsets_size = (uint64_t(s->n_blocks) + 1) * sizeof(uint64_t);
    if (offsets_size > MAX_OFFSETS_SIZE) {
        error_set_msg(errp, "image requires too many offsets, try increasing block size");
        return -EINVAL;
    }
    // A table that would end past the end of the file is not read, from a small file that claims up to
    // 512 MiB of it.
    ret = image_format_check_table(bs->file, 128 + 4 + 4, offsets_size);
    if (ret < 0) {
        return ret;
    }
    s->offsets.reset(new (std::nothrow) uint64_t[s->n_blocks + 1]);
    if (!s->offsets) {
        error_set_msg(errp, "Could not allocate offsets table");
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, 128 + 4 + 4, int64_t(offsets_size), s->offsets.get(), 0);
    if (ret < 0) {
        return ret;
    }
    uint64_t max_compressed_block_size = 1;
    for (uint32_t i = 0; i < s->n_blocks + 1; i++) {
        s->offsets[i] = to_order<std::endian::big>(s->offsets[i]);
        if (i == 0) {
            continue;
        }
        // This test must precede the subtraction below, which would wrap to a huge size if an
        // offset went backwards. Equal offsets pass here, but such an empty block fails with -EIO
        // when it is read.
        if (s->offsets[i] < s->offsets[i - 1]) {
            error_set_msg(errp, "offsets not monotonically increasing at index %u, image file is corrupt", i);
            return -EINVAL;
        }
        const uint64_t size = s->offsets[i] - s->offsets[i - 1];
        // Bounds the buffer allocated below and lets `cloop_read_block` narrow the size to zlib's
        // 32-bit `avail_in` without loss.
        if (size > MAX_COMPRESSED_BLOCK_SIZE) {
            error_set_msg(errp, "invalid compressed block size at index %u, image file is corrupt", i);
            return -EINVAL;
        }
        // Offsets 1000, 1600 and 2100 give sizes 600 and 500, so the one buffer shared by these
        // blocks is sized from 600.
        max_compressed_block_size = std::max(max_compressed_block_size, size);
    }
    s->compressed_block.reset(new (std::nothrow) uint8_t[max_compressed_block_size + 1]);
    if (!s->compressed_block) {
        error_set_msg(errp, "Could not allocate compressed_block");
        return -ENOMEM;
    }
    s->uncompressed_block.reset(new (std::nothrow) uint8_t[s->block_size]);
    if (!s->uncompressed_block) {
        error_set_msg(errp, "Could not allocate uncompressed_block");
        return -ENOMEM;
    }
    if (inflateInit(&s->zstream) != Z_OK) {
        return -EINVAL;
    }
    s->zstream_ready = true;
    // No block has this number, so the first read of a real block has to load it.
    s->current_block = s->n_blocks;
    s->sectors_per_block = s->block_size / 512;
    bs->total_sectors = int64_t(s->n_blocks) * s->sectors_per_block;
    return 0;
}

void cloop_close(CloopState* s) {
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
    }
}

int cloop_open(CloopState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = cloop_do_open(bs, options, errp);
    if (ret < 0) {
        // `zstream_ready` is set after the last step that can fail, so a failed open has no stream
        // to end here.
        cloop_close(s);
    }
    return ret;
}

/// Makes `block_num` the decompressed block: 0, or -EIO when it does not inflate to a whole block.
int cloop_read_block(BlockNode* bs, uint32_t block_num) {
    CloopState* s = cloop_state(bs);
    // The caller asks once per sector, so a run of sectors in one block is inflated only for the
    // first of them.
    if (s->current_block == block_num) {
        return 0;
    }
    const uint64_t bytes = s->offsets[block_num + 1] - s->offsets[block_num];
    if (bdrv_pread(bs->file, int64_t(s->offsets[block_num]), int64_t(bytes), s->compressed_block.get(), 0) < 0) {
        return -EIO;
    }
    s->zstream.next_in = s->compressed_block.get();
    s->zstream.avail_in = uInt(bytes);
    s->zstream.next_out = s->uncompressed_block.get();
    s->zstream.avail_out = s->block_size;
    // Restarts the stream without allocating it again and sets `total_out` back to zero, which the
    // size check below depends on.
    if (inflateReset(&s->zstream) != Z_OK) {
        return -EIO;
    }
    const int ret = inflate(&s->zstream, Z_FINISH);
    // Z_FINISH asks for the whole block in one call. A stream that ends early, or that has more
    // data than `block_size`, is an error rather than a partial block.
    if (ret != Z_STREAM_END || s->zstream.total_out != s->block_size) {
        return -EIO;
    }
    s->current_block = block_num;
    return 0;
}

int cloop_co_preadv(CloopState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    assert(offset % BDRV_SECTOR_SIZE == 0);
    assert(bytes % BDRV_SECTOR_SIZE == 0);
    // Held for the whole request: another request could otherwise replace the block between its
    // loading and the copy.
    LockGuard guard(s->lock);
    const int64_t sector_num = offset / BDRV_SECTOR_SIZE;
    const int64_t nb_sectors = bytes / BDRV_SECTOR_SIZE;
    for (int64_t i = 0; i < nb_sectors; i++) {
        const int64_t sector = sector_num + i;
        // With 65536-byte blocks there are 128 sectors per block, so sector 300 is in block 2, at
        // sector 44 of it.
        const uint32_t block_num = uint32_t(sector / s->sectors_per_block);
        const uint32_t sector_offset_in_block = uint32_t(sector % s->sectors_per_block);
        if (cloop_read_block(bs, block_num) != 0) {
            return -EIO;
        }
        zova_iovec_copy_from_buf(ziov, size_t(i) * BDRV_SECTOR_SIZE,
                                 s->uncompressed_block.get() + size_t(sector_offset_in_block) * BDRV_SECTOR_SIZE,
                                 BDRV_SECTOR_SIZE);
    }
    return 0;
}

}  // namespace

extern const BlockDriver bdrv_cloop;
const BlockDriver bdrv_cloop{
    .format_name = "cloop",
    .state_new = driver_state_new<CloopState>,
    .state_delete = driver_state_delete<CloopState>,
    .is_format = true,
    .bdrv_open = hook<cloop_open>,
    .bdrv_close = hook<cloop_close>,
    .bdrv_refresh_limits = bdrv_sector_limits,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = cloop_probe,
    .bdrv_co_preadv = hook<cloop_co_preadv>,
    .bdrv_getlength = image_format_getlength,
};

}  // namespace zova
