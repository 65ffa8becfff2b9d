// Nodes for the block tests: a memory disk whose requests yield and can be made to fail, parents that
// take chosen permissions, and host files in a temporary folder.

#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/util/iovec.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "host/block/block.h"
#include "schema/block_info.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {

/// The memory disk: `alignment`-aligned requests only, each yielding once to the loop so that
/// requests interleave. `fail_reads`/`fail_writes` make them fail with -EIO.
struct MemDisk {
    std::vector<uint8_t> data;
    uint32_t alignment = 512;
    bool fail_reads = false;
    bool fail_writes = false;
    int requests = 0;
    int zero_writes = 0;
};

inline MemDisk* mem_disk_current;

inline MemDisk* mem_disk_of(BlockNode* bs) { return *static_cast<MemDisk**>(bs->opaque); }

inline void mem_disk_yield(BlockNode* bs) {
    aio_co_schedule(bdrv_get_aio_context(bs), zova_coroutine_self());
    zova_coroutine_yield();
}

inline void mem_disk_check(MemDisk* d, int64_t offset, int64_t bytes) {
    EXPECT_EQ(offset % d->alignment, 0);
    EXPECT_EQ(bytes % d->alignment, 0);
    EXPECT_LE(static_cast<size_t>(offset + bytes), d->data.size());
    d->requests++;
}

inline const BlockDriver mem_disk_driver{
    .format_name = "mem-disk",
    .instance_size = sizeof(MemDisk*),
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            *static_cast<MemDisk**>(bs->opaque) = mem_disk_current;
            bs->supported_zero_flags = BDRV_REQ_UNMAP_OK;
            return 0;
        },
    .bdrv_refresh_limits = [](BlockNode* bs, Error**) { bs->bl.request_alignment = mem_disk_of(bs)->alignment; },
    .bdrv_co_preadv =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            MemDisk* d = mem_disk_of(bs);
            mem_disk_check(d, offset, bytes);
            mem_disk_yield(bs);
            if (d->fail_reads) {
                return -EIO;
            }
            zova_iovec_copy_from_buf(ziov, 0, d->data.data() + offset, static_cast<size_t>(bytes));
            return 0;
        },
    .bdrv_co_pwritev =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            MemDisk* d = mem_disk_of(bs);
            mem_disk_check(d, offset, bytes);
            if (d->fail_writes) {
                return -EIO;
            }
            // Copy half, yield, copy the rest: a torn write shows if anyone else gets in between.
            const size_t half = static_cast<size_t>(bytes / 2);
            zova_iovec_copy_to_buf(ziov, 0, d->data.data() + offset, half);
            mem_disk_yield(bs);
            zova_iovec_copy_to_buf(ziov, half, d->data.data() + offset + half, static_cast<size_t>(bytes) - half);
            return 0;
        },
    .bdrv_co_pwrite_zeroes =
        [](BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags) {
            MemDisk* d = mem_disk_of(bs);
            mem_disk_check(d, offset, bytes);
            d->zero_writes++;
            mem_disk_yield(bs);
            if (d->fail_writes) {
                return -EIO;
            }
            memset(d->data.data() + offset, 0, static_cast<size_t>(bytes));
            return 0;
        },
    .bdrv_co_pdiscard =
        [](BlockNode* bs, int64_t offset, int64_t bytes) {
            MemDisk* d = mem_disk_of(bs);
            mem_disk_check(d, offset, bytes);
            mem_disk_yield(bs);
            memset(d->data.data() + offset, 0, static_cast<size_t>(bytes));
            return 0;
        },
    .bdrv_co_flush_to_disk = [](BlockNode*) { return 0; },
    .bdrv_getlength = [](BlockNode* bs) { return static_cast<int64_t>(mem_disk_of(bs)->data.size()); },
};

inline std::string describe_test_parent(BdrvChild* c) { return static_cast<const char*>(c->parent); }

/// A parent that is not a node, such as a device's backend.
inline const BdrvChildClass test_parent{.get_parent_desc = describe_test_parent};

/// A temporary file of `size` bytes, removed at the end of the test.
class TempImage {
public:
    explicit TempImage(size_t size) {
        char name[] = "/tmp/zova-block-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        path_ = name;
    }
    ~TempImage() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Flat node options from JSON text.
inline Ref<ZDict> node_options(const std::string& json) {
    Ref<ZDict> dict = zobject_to<ZDict>(zobject_parse_json(json, &error_abort));
    zdict_flatten(dict.get());
    return dict;
}

inline Ref<ZDict> file_options(const std::string& path, const char* node_name = nullptr) {
    Ref<ZDict> options = node_options(R"({"driver": "file", "filename": ")" + path + "\"}");
    if (node_name) {
        zdict_put_string(options.get(), "node-name", node_name);
    }
    return options;
}

inline Ref<ZDict> raw_over_file_options(const std::string& path) {
    return node_options(R"({"driver": "raw", "discard": "unmap", "file": {"driver": "file", "filename": ")" + path +
                        "\"}}");
}

inline BlockNode* open_node(Ref<ZDict> options, int flags, Error** errp) {
    return bdrv_open(nullptr, nullptr, std::move(options), flags, errp);
}

}  // namespace zova
