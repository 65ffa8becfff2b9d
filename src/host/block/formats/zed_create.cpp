// Creation of zed images: the header, the backing file name after it and an empty L1 table in the second
// cluster.

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/image_format.h"
#include "host/block/formats/zed.h"
#include "schema/block_create.h"

namespace zova {

// Validates the requested geometry and then writes a new image through a BlockBackend of its own:
// the header at offset 0, the backing file name right behind it and a zeroed L1 table from the
// second cluster on. bdrv_zed_co_create_opts is the way in for string options; it converts them
// with the option and rename tables below, rounds the size up and hands over to
// bdrv_zed_co_create. That function opens the file only once the geometry has passed, and from
// then on gives the backend back on success and failure alike.
int bdrv_zed_co_create(const BlockdevCreateOptions& create_options, Error** errp) {
    const BlockdevCreateOptionsZed& opts = *create_options.u.get_if<BlockdevCreateOptionsZed>();
    const uint64_t cluster_size = opts.cluster_size.value_or(ZED_DEFAULT_CLUSTER_SIZE);
    const int64_t table_size = opts.table_size.value_or(ZED_DEFAULT_TABLE_SIZE);
    // The upper bound is tested on the 64-bit value before the cast: 2^32 + 65536 would be cut to
    // 65536 and pass.
    if (cluster_size > ZED_MAX_CLUSTER_SIZE || !zed_check_cluster_size(uint32_t(cluster_size))) {
        error_set_msg(errp, "ZED cluster size must be within range [%u, %u] and power of 2", ZED_MIN_CLUSTER_SIZE,
                      ZED_MAX_CLUSTER_SIZE);
        return -EINVAL;
    }
    // The range is tested before the cast here too, since 4 - 2^32 would turn into 4.
    if (table_size < 1 || table_size > ZED_MAX_TABLE_SIZE || !zed_check_table_size(uint32_t(table_size))) {
        error_set_msg(errp, "ZED table size must be within range [%u, %u] and power of 2", ZED_MIN_TABLE_SIZE,
                      ZED_MAX_TABLE_SIZE);
        return -EINVAL;
    }
    if (!zed_check_image_size(opts.size, uint32_t(cluster_size), uint32_t(table_size))) {
        error_set_msg(errp,
                      "ZED image size must be a non-zero multiple of cluster size and less than %" PRIu64 " bytes",
                      zed_max_image_size(uint32_t(cluster_size), uint32_t(table_size)));
        return -EINVAL;
    }
    BlockBackend* blk = nullptr;
    if (const int ret = image_format_create_open(opts.file, &blk, errp); ret < 0) {
        return ret;
    }
    // Old content is cut off first, so none of it is left beyond what is written below.
    int ret = blk_co_truncate(blk, 0, true, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    ZedHeader header;
    header.magic = ZED_MAGIC;
    header.cluster_size = uint32_t(cluster_size);
    header.table_size = uint32_t(table_size);
    // One cluster is set aside for the header, which is why the L1 table starts at cluster_size.
    header.header_size = 1;
    header.l1_table_offset = cluster_size;
    header.image_size = opts.size;
    if (opts.backing_file) {
        header.features |= ZED_F_BACKING_FILE;
        // Only an explicit raw format sets the flag; another format, or none given, leaves it
        // clear.
        if (opts.backing_fmt == BlockdevDriver::BLOCKDEV_DRIVER_RAW) {
            header.features |= ZED_F_BACKING_FORMAT_NO_PROBE;
        }
        // The name "base.zed" gets offset 64 and size 8, so it fills bytes 64 to 71.
        header.backing_filename_offset = ZED_HEADER_SIZE;
        header.backing_filename_size = uint32_t(opts.backing_file->size());
    }
    uint8_t raw[ZED_HEADER_SIZE];
    zed_header_cpu_to_le(header, raw);
    ret = blk_co_pwrite(blk, 0, sizeof(raw), raw, 0);
    if (ret >= 0 && opts.backing_file) {
        ret = blk_co_pwrite(blk, ZED_HEADER_SIZE, int64_t(opts.backing_file->size()), opts.backing_file->data(), 0);
    }
    if (ret >= 0) {
        // The defaults need 65536 * 4 = 262144 bytes, but the largest geometry needs 1 GiB in one
        // buffer. The nothrow allocation turns a failure into -ENOMEM, so the backend is still
        // released below.
        const size_t l1_bytes = size_t(cluster_size) * size_t(table_size);
        std::unique_ptr<uint8_t[]> l1(new (std::nothrow) uint8_t[l1_bytes]);
        if (!l1) {
            ret = -ENOMEM;
        } else {
            memset(l1.get(), 0, l1_bytes);
            ret = blk_co_pwrite(blk, int64_t(cluster_size), int64_t(l1_bytes), l1.get(), 0);
        }
    }
    // A failed write skips the later ones, so ret still holds the first error here.
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to create ZED image");
    }
    blk_unref(blk);
    return ret < 0 ? ret : 0;
}

namespace {

// The cluster size text repeats ZED_DEFAULT_CLUSTER_SIZE and has to change with it. The table size
// has no default here; bdrv_zed_co_create fills it in.
constexpr ZovaOptDesc zed_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {BLOCK_OPT_BACKING_FILE, ZOVA_OPT_STR, "File name of a base image"},
    {"backing_fmt", ZOVA_OPT_STR, "Image format of the base image"},
    {"cluster_size", ZOVA_OPT_SIZE, "Cluster size (in bytes)", "65536"},
    {"table_size", ZOVA_OPT_SIZE, "L1/L2 table size (in clusters)"},
};
}  // namespace

constinit ZovaOptsGroup zed_create_opts{.name = "zed-create-opts", .desc = zed_create_opt_descs};

namespace {

// Option names are spelled with underscores, the names they map to with hyphens.
constexpr ZDictRename zed_create_renames[] = {
    {"backing_file", "backing-file"},
    {"backing_fmt", "backing-fmt"},
    {"cluster_size", "cluster-size"},
    {"table_size", "table-size"},
};

}  // namespace

int bdrv_zed_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // Held until this function returns, so a node stored here outlives the creation below.
    Ref<BlockNode> file;
    std::optional<BlockdevCreateOptions> create;
    const int created = image_format_create_options("zed", filename, opts, &zed_create_opts, zed_create_renames, {},
                                                    &create, &file, errp);
    if (created < 0) {
        return created;
    }
    auto& zed = *create->u.get_if<BlockdevCreateOptionsZed>();
    // Rounding up makes an odd size pass the alignment check: with 512-byte sectors, 1000 becomes
    // 1024.
    zed.size = align_up<uint64_t>(zed.size, BDRV_SECTOR_SIZE);
    const int ret = bdrv_zed_co_create(*create, errp);
    return ret;
}

}  // namespace zova
