// Nodes for the block tests: a memory disk whose requests yield and can be made to fail, parents that
// take chosen permissions, and host files in a temporary folder.

#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "schema/block_info.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {

/// The memory disk: `alignment`-aligned requests only, each yielding once to the loop so that
/// requests interleave. `fail_reads`/`fail_writes`/`fail_flushes` make them fail with -EIO.
struct MemDisk {
    std::vector<uint8_t> data;
    uint32_t alignment = 512;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_flushes = false;
    int flushes = 0;
    int requests = 0;
    int zero_writes = 0;
    /// Requests waiting in their yield now, and the most there were at once.
    int in_flight = 0;
    int max_in_flight = 0;
};

/// A test driver's state: the test's own record that the node stands for.
template <class T>
struct TestNodeState : DriverState {
    T* record = nullptr;
};

inline MemDisk* mem_disk_current;

inline MemDisk* mem_disk_of(BlockNode* bs) { return driver_state<TestNodeState<MemDisk>>(bs)->record; }

inline void mem_disk_yield(BlockNode* bs) {
    MemDisk* d = mem_disk_of(bs);
    d->max_in_flight = std::max(d->max_in_flight, ++d->in_flight);
    aio_co_schedule(bdrv_get_aio_context(bs), zova_coroutine_self());
    zova_coroutine_yield();
    d->in_flight--;
}

inline void mem_disk_check(MemDisk* d, int64_t offset, int64_t bytes) {
    EXPECT_EQ(offset % d->alignment, 0);
    EXPECT_EQ(bytes % d->alignment, 0);
    EXPECT_LE(static_cast<size_t>(offset + bytes), d->data.size());
    d->requests++;
}

inline const BlockDriver mem_disk_driver{
    .format_name = "mem-disk",
    .state_new = driver_state_new<TestNodeState<MemDisk>>,
    .state_delete = driver_state_delete<TestNodeState<MemDisk>>,
    .bdrv_reopen_prepare = [](BlockReopenState*, BlockReopenQueue*, Error**) { return 0; },
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            driver_state<TestNodeState<MemDisk>>(bs)->record = mem_disk_current;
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
    .bdrv_co_flush_to_disk =
        [](BlockNode* bs) {
            MemDisk* d = mem_disk_of(bs);
            d->flushes++;
            return d->fail_flushes ? -EIO : 0;
        },
    .bdrv_getlength = [](BlockNode* bs) { return static_cast<int64_t>(mem_disk_of(bs)->data.size()); },
};

/// A small copy-on-write format for tests: a text header in the first 4 KiB of its file ("TESTCOW", then
/// "size=", "backing=" and "fmt=" lines), guest data after it, and which 512-byte sectors the image holds kept
/// in memory. Other sectors come from the backing node, or read as zeros.
struct TestCow {
    std::vector<bool> allocated;
    int64_t size = 0;
};

constexpr int64_t TEST_COW_DATA = 4096;

inline TestCow* test_cow_of(BlockNode* bs) { return driver_state<TestNodeState<TestCow>>(bs)->record; }

/// Writes a new image of `size` bytes over `backing`, if given.
inline void test_cow_create(const std::string& path, int64_t size, const std::string& backing = "",
                            const std::string& fmt = "") {
    std::string header = "TESTCOW\nsize=" + std::to_string(size) + "\n";
    if (!backing.empty()) {
        header += "backing=" + backing + "\nfmt=" + fmt + "\n";
    }
    header.resize(TEST_COW_DATA);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(header.data(), 1, header.size(), f);
    fclose(f);
    EXPECT_EQ(truncate(path.c_str(), TEST_COW_DATA + size), 0);
}

/// Runs `body` over the stretches of [offset, offset + bytes) whose sectors agree on being allocated.
template <class F>
int test_cow_runs(TestCow* t, int64_t offset, int64_t bytes, F body) {
    while (bytes > 0) {
        const size_t first = static_cast<size_t>(offset / BDRV_SECTOR_SIZE);
        const bool allocated = t->allocated[first];
        int64_t n = BDRV_SECTOR_SIZE;
        while (n < bytes && t->allocated[first + static_cast<size_t>(n / BDRV_SECTOR_SIZE)] == allocated) {
            n += BDRV_SECTOR_SIZE;
        }
        const int ret = body(offset, n, allocated);
        if (ret < 0) {
            return ret;
        }
        offset += n;
        bytes -= n;
    }
    return 0;
}

inline const BlockDriver test_cow_driver{
    .format_name = "test-cow",
    .state_new = driver_state_new<TestNodeState<TestCow>>,
    .state_delete = driver_state_delete<TestNodeState<TestCow>>,
    .is_format = true,
    .supports_backing = true,
    .bdrv_reopen_prepare = [](BlockReopenState*, BlockReopenQueue*, Error**) { return 0; },
    .bdrv_open =
        [](BlockNode* bs, ZDict* options, int, Error** errp) {
            if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
                return -EINVAL;
            }
            char header[512] = {};
            const int ret = bdrv_pread(bs->file, 0, sizeof(header) - 1, header, 0);
            if (ret < 0 || strncmp(header, "TESTCOW\n", 8) != 0) {
                error_set_msg(errp, "Not a test image");
                return -EINVAL;
            }
            auto* t = new TestCow;
            driver_state<TestNodeState<TestCow>>(bs)->record = t;
            for (char* line = strtok(header + 8, "\n"); line; line = strtok(nullptr, "\n")) {
                if (!strncmp(line, "size=", 5)) {
                    t->size = atoll(line + 5);
                } else if (!strncmp(line, "backing=", 8)) {
                    bs->backing_file = bs->auto_backing_file = line + 8;
                } else if (!strncmp(line, "fmt=", 4)) {
                    bs->backing_format = line + 4;
                }
            }
            t->allocated.assign(static_cast<size_t>(t->size / BDRV_SECTOR_SIZE), false);
            return 0;
        },
    .bdrv_close = [](BlockNode* bs) { delete test_cow_of(bs); },
    .bdrv_change_backing_file =
        [](BlockNode*, const char*, const char*) {
            // The header is not rewritten: the names live only as long as the node.
            return 0;
        },
    .bdrv_refresh_limits = [](BlockNode* bs, Error**) { bs->bl.request_alignment = BDRV_SECTOR_SIZE; },
    .bdrv_probe = [](const uint8_t* buf, int size,
                     const char*) { return size >= 8 && memcmp(buf, "TESTCOW\n", 8) == 0 ? 100 : 0; },
    .bdrv_co_preadv =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            TestCow* t = test_cow_of(bs);
            return test_cow_runs(t, offset, bytes, [&](int64_t off, int64_t n, bool allocated) {
                ZovaIovec piece;
                zova_iovec_init_slice(&piece, ziov, static_cast<size_t>(off - offset), static_cast<size_t>(n));
                if (allocated) {
                    return bdrv_co_preadv(bs->file, TEST_COW_DATA + off, n, &piece, 0);
                }
                if (bs->backing) {
                    return bdrv_co_preadv(bs->backing, off, n, &piece, 0);
                }
                zova_iovec_fill(&piece, 0, 0, static_cast<size_t>(n));
                return 0;
            });
        },
    .bdrv_co_pwritev =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            TestCow* t = test_cow_of(bs);
            const int ret = bdrv_co_pwritev(bs->file, TEST_COW_DATA + offset, bytes, ziov, 0);
            if (ret == 0) {
                for (int64_t i = offset; i < offset + bytes; i += BDRV_SECTOR_SIZE) {
                    t->allocated[static_cast<size_t>(i / BDRV_SECTOR_SIZE)] = true;
                }
            }
            return ret;
        },
    .bdrv_co_pdiscard =
        [](BlockNode* bs, int64_t offset, int64_t bytes) {
            // Discarded sectors read as zeros, not as the backing node's data.
            return bdrv_co_pwrite_zeroes(bs->file, TEST_COW_DATA + offset, bytes, 0) < 0
                       ? -EIO
                       : (std::fill(test_cow_of(bs)->allocated.begin() + offset / BDRV_SECTOR_SIZE,
                                    test_cow_of(bs)->allocated.begin() + (offset + bytes) / BDRV_SECTOR_SIZE, true),
                          0);
        },
    .bdrv_co_block_status =
        [](BlockNode* bs, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file) {
            // Only the first run matters: the caller asks again for the rest.
            int ret = 0;
            test_cow_runs(test_cow_of(bs), offset, bytes, [&](int64_t off, int64_t n, bool allocated) {
                *pnum = n;
                if (allocated) {
                    *map = TEST_COW_DATA + off;
                    *file = bs->file->bs;
                    ret = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ALLOCATED;
                }
                return -1;
            });
            return ret;
        },
    .bdrv_co_flush_to_os = [](BlockNode*) { return 0; },
    .bdrv_getlength = [](BlockNode* bs) { return test_cow_of(bs)->size; },
};

inline std::string describe_test_parent(BdrvChild* c) { return static_cast<const char*>(c->parent); }

/// A parent that is not a node, such as a device's backend.
inline const BdrvChildClass test_parent{.get_parent_desc = describe_test_parent,
                                        .get_parent_aio_context = [](BdrvChild*) { return zova_get_aio_context(); }};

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
    /// `n` bytes of the file from `offset`, as it is now.
    std::vector<uint8_t> bytes(size_t offset, size_t n) const {
        std::ifstream file(path_, std::ios::binary);
        file.seekg(std::streamoff(offset));
        std::vector<uint8_t> out(n);
        file.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
        return out;
    }

private:
    std::string path_;
};

/// The backend of a raw drive over the file at `path`, as "-drive if=none" makes one, with an id of its own.
/// `extra` adds options, such as ",readonly=on".
inline BlockBackend* raw_drive(const std::string& path, const std::string& extra = "") {
    static int count;
    const std::string text = "if=none,format=raw,id=test-drive" + std::to_string(count++) + ",file=" + path + extra;
    return blk_by_legacy_dinfo(
        drive_new(zova_opts_parse_text(&zova_drive_opts, text, false, &error_abort), IF_NONE, &error_abort));
}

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

/// Every node, oldest first, and the named ones in the order of their names.
inline std::vector<BlockNode*> all_nodes() {
    std::vector<BlockNode*> nodes;
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        nodes.push_back(bs);
    }
    return nodes;
}
inline std::vector<BlockNode*> named_nodes() {
    std::vector<BlockNode*> nodes;
    for (BlockNode* bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        nodes.push_back(bs);
    }
    return nodes;
}

inline BlockNode* open_node(Ref<ZDict> options, int flags, Error** errp) {
    return bdrv_open(nullptr, nullptr, std::move(options), flags, errp);
}

}  // namespace zova
