// What the tests of the image formats share: a temporary folder, creation from an option set as an image
// command gives it, opening with a named driver or by probing, requests through a backend, and the raw
// bytes of the image file for checking and damaging its layout.

#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/zapi/enum.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "schema/block_create.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {

/// A growable disk in memory whose writes fail inside [fail_start, fail_end).
struct GrowDisk {
    std::vector<uint8_t> data;
    uint64_t fail_start = 0, fail_end = 0;
    int zero_truncates = 0;  ///< Resizes asked to zero the new space, which this disk refuses.
};
inline GrowDisk* grow_disk_current;
inline GrowDisk* grow_disk_of(BlockNode* bs) { return driver_state<TestNodeState<GrowDisk>>(bs)->record; }

inline const BlockDriver grow_disk_driver{
    .format_name = "grow-disk",
    .state_new = driver_state_new<TestNodeState<GrowDisk>>,
    .state_delete = driver_state_delete<TestNodeState<GrowDisk>>,
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            driver_state<TestNodeState<GrowDisk>>(bs)->record = grow_disk_current;
            // Said to be supported, so that the refusal comes from the disk itself.
            bs->supported_resize_flags = BDRV_REQ_WRITE_ZEROES;
            return 0;
        },
    .bdrv_co_preadv =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            GrowDisk* d = grow_disk_of(bs);
            std::vector<uint8_t> buf(size_t(bytes), 0);
            if (size_t(offset) < d->data.size()) {
                memcpy(buf.data(), d->data.data() + offset, std::min(size_t(bytes), d->data.size() - size_t(offset)));
            }
            zova_iovec_copy_from_buf(ziov, 0, buf.data(), buf.size());
            return 0;
        },
    .bdrv_co_pwritev =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            GrowDisk* d = grow_disk_of(bs);
            if (uint64_t(offset) < d->fail_end && d->fail_start < uint64_t(offset + bytes)) {
                return -EIO;
            }
            if (size_t(offset + bytes) > d->data.size()) {
                d->data.resize(size_t(offset + bytes));
            }
            zova_iovec_copy_to_buf(ziov, 0, d->data.data() + offset, size_t(bytes));
            return 0;
        },
    .bdrv_co_flush_to_disk = [](BlockNode*) { return 0; },
    .bdrv_co_truncate =
        [](BlockNode* bs, int64_t offset, bool, PreallocMode, BdrvReqFlags flags, Error**) {
            if (flags & BDRV_REQ_WRITE_ZEROES) {
                grow_disk_of(bs)->zero_truncates++;
                return -ENOTSUP;
            }
            grow_disk_of(bs)->data.resize(size_t(offset));
            return 0;
        },
    .bdrv_getlength = [](BlockNode* bs) { return int64_t(grow_disk_of(bs)->data.size()); },
};

class ImageFormatTest : public MainLoopTest {
protected:
    std::string dir = [] {
        char pattern[] = "/tmp/zova-format-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    std::string image = dir + "/disk";

    ~ImageFormatTest() override {
        const std::string command = "rm -rf " + dir;
        EXPECT_EQ(system(command.c_str()), 0);
    }

    /// Creates `path` with `format` from option text such as "size=4M,static=on". 0, or the error's text
    /// in `*message` and a negative errno.
    int create(const char* format, const std::string& text, std::string* message = nullptr,
               const std::string& path = "") {
        const BlockDriver* drv = bdrv_find_format(format);
        EXPECT_TRUE(drv) << format;
        MergedOptsGroup group;
        group.name = "format-create";
        zova_opts_group_merge(&group, drv->create_opts);
        zova_opts_group_merge(&group, bdrv_find_protocol("/", true, &error_abort)->create_opts);
        UniqueOpts opts(zova_opts_parse_text(&group, text, false, &error_abort));
        LocalError err;
        const int ret = bdrv_create(drv, (path.empty() ? image : path).c_str(), opts.get(), err.out());
        if (message) {
            *message = err ? err.message() : "";
        } else {
            EXPECT_EQ(ret, 0) << (err ? err.message() : "");
        }
        return ret;
    }

    /// Runs the schema-based creation of `opts` over the existing file `path` (the image by default), in a
    /// coroutine of the main loop as the creation job does. 0, or the error's text and hint and an errno.
    int schema_create(BlockdevCreateOptions& opts, std::string* message, std::string* hint = nullptr,
                      const std::string& path = "") {
        const std::string& file_name = path.empty() ? image : path;
        std::vector<uint8_t> empty;
        if (access(file_name.c_str(), F_OK) != 0) {
            set_file_bytes(empty, file_name);
        }
        BlockNode* file = bdrv_open(file_name.c_str(), nullptr, nullptr, BDRV_O_RDWR | BDRV_O_PROTOCOL, &error_abort);
        opts.u.visit([&](auto& member) {
            if constexpr (requires { member.file; }) {
                member.file.u.template emplace<std::string>() = file->node_name;
            }
        });
        LocalError err;
        int ret = 0;
        bool done = false;
        ZovaCoroutine* co = zova_coroutine_new([&] {
            ret = bdrv_find_format(zapi_enum_name(opts.driver))->bdrv_co_create(opts, err.out());
            done = true;
            aio_wait_wake_waiters();
        });
        aio_co_enter(zova_get_aio_context(), co);
        aio_wait_while(nullptr, [&] { return !done; });
        *message = err ? err.message() : "";
        if (hint) {
            *hint = err ? err.get()->hint : "";
        }
        bdrv_unref(file);
        return ret;
    }

    /// Opens the image with `format`, or by probing when it is null.
    BlockNode* open(const char* format, int flags = BDRV_O_RDWR, Error** errp = &error_abort,
                    const std::string& path = "") {
        const std::string& file = path.empty() ? image : path;
        if (!format) {
            return bdrv_open(file.c_str(), nullptr, nullptr, flags, errp);
        }
        return open_node(node_options(std::string(R"({"driver": ")") + format +
                                      R"(", "file": {"driver": "file", "filename": ")" + file + "\"}}"),
                         flags, errp);
    }

    /// The error text of an open that must fail.
    std::string open_error(const char* format, int flags = BDRV_O_RDWR) {
        LocalError err;
        BlockNode* bs = open(format, flags, err.out());
        EXPECT_FALSE(bs);
        if (bs) {
            bdrv_unref(bs);
            return "";
        }
        return err ? err.message() : "";
    }

    /// A backend over `bs` that reads and writes it.
    BlockBackend* backend(BlockNode* bs) {
        const uint64_t perm =
            bdrv_is_read_only(bs) ? BLK_PERM_CONSISTENT_READ : BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
        return blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
    }

    std::vector<uint8_t> read(BlockBackend* blk, int64_t offset, int64_t bytes, int expect = 0) {
        std::vector<uint8_t> buf(size_t(bytes), 0xa5);
        EXPECT_EQ(blk_pread(blk, offset, bytes, buf.data(), 0), expect) << offset;
        return buf;
    }

    void write(BlockBackend* blk, int64_t offset, const std::vector<uint8_t>& data, int expect = 0) {
        EXPECT_EQ(blk_pwrite(blk, offset, int64_t(data.size()), data.data(), 0), expect) << offset;
    }

    BdrvCheckResult check(BlockNode* bs, int expect = 0, BdrvCheckMode fix = BdrvCheckMode(0)) {
        BdrvCheckResult res;
        EXPECT_EQ(bdrv_check(bs, &res, fix), expect);
        return res;
    }

    /// The status bits the driver gives for `offset`, with the length in `*pnum` and the place in `*map`.
    int status(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map = nullptr) {
        int64_t local_map = 0;
        BlockNode* file = nullptr;
        int ret = 0;
        bdrv_poll_co(bs,
                     [&] { ret = bs->drv->bdrv_co_block_status(bs, true, offset, bytes, pnum, &local_map, &file); });
        if (map) {
            *map = local_map;
        }
        return ret;
    }

    std::vector<uint8_t> file_bytes(const std::string& path = "") {
        std::ifstream in(path.empty() ? image : path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void set_file_bytes(const std::vector<uint8_t>& bytes, const std::string& path = "") {
        std::ofstream out(path.empty() ? image : path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    /// Overwrites `size` bytes at `offset` of the file with `value` in the given byte order.
    void poke(size_t offset, uint64_t value, unsigned size, bool big_endian = false, const std::string& path = "") {
        std::vector<uint8_t> bytes = file_bytes(path);
        EXPECT_LE(offset + size, bytes.size());
        if (big_endian) {
            store_le_sized(bytes.data() + offset, size, byte_swap_sized(value, size));
        } else {
            store_le_sized(bytes.data() + offset, size, value);
        }
        set_file_bytes(bytes, path);
    }

    int64_t file_size(const std::string& path = "") {
        struct stat st;
        EXPECT_EQ(stat((path.empty() ? image : path).c_str(), &st), 0);
        return st.st_size;
    }
};

/// How much more memory than it holds now the process comes to hold while `run` runs: a request that needs no
/// buffer of a cluster's size adds little.
template <typename F>
int64_t memory_growth_of(F&& run) {
    const auto status_kib = [](const char* field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) {
                return int64_t(std::stoll(line.substr(strlen(field))));
            }
        }
        return int64_t(-1);
    };
    // The high-water mark starts again from what is held now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = status_kib("VmRSS:");
    run();
    return (status_kib("VmHWM:") - before) * 1024;
}

inline uint32_t le32_at(const std::vector<uint8_t>& b, size_t offset) { return load_le<uint32_t>(b.data() + offset); }
inline uint64_t le64_at(const std::vector<uint8_t>& b, size_t offset) { return load_le<uint64_t>(b.data() + offset); }
inline uint16_t le16_at(const std::vector<uint8_t>& b, size_t offset) { return load_le<uint16_t>(b.data() + offset); }
inline uint32_t be32_at(const std::vector<uint8_t>& b, size_t offset) { return load_be<uint32_t>(b.data() + offset); }
inline uint64_t be64_at(const std::vector<uint8_t>& b, size_t offset) { return load_be<uint64_t>(b.data() + offset); }
inline uint16_t be16_at(const std::vector<uint8_t>& b, size_t offset) { return load_be<uint16_t>(b.data() + offset); }

}  // namespace zova
