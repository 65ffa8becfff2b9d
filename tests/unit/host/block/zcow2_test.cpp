// The zcow2 driver against a plain model of the disk: random operations over many image layouts, snapshots,
// writes cut short at every point, an independent reader of the same bytes, and damaged images.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/async/loop_hooks.h"
#include "base/options/opts.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zom/object.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/secret.h"
#include "schema/block_create.h"
#include "schema/block_info.h"
#include "tests/unit/host/block/image_format_fixture.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/host_command.h"
#include "tests/unit/support/temp_folder.h"

namespace zova {
namespace {

// The shell command that runs the independent reader and maker of images with `arguments`, by the interpreter
// that the build found.
std::string zcow2_image(const std::string& arguments) {
    return shell_word(ZCOW2_PYTHON) + " -B " + shell_word(ZCOW2_IMAGE_SCRIPT) + " " + arguments;
}

// A disk in memory that remembers what a flush made durable. After `cut_at` writes every request fails, as
// after a power cut; `crash_image` then gives what such a disk may hold: the durable bytes and any subset of
// the writes since the last flush.
struct CrashDisk {
    std::vector<uint8_t> data;
    std::vector<uint8_t> durable;
    struct Write {
        int64_t offset;
        std::vector<uint8_t> bytes;
        int64_t new_size;
    };
    std::vector<Write> pending;
    int64_t writes = 0;
    int64_t cut_at = -1;
    bool cut = false;

    int write(int64_t offset, const uint8_t* bytes, int64_t length) {
        if (cut || (cut_at >= 0 && writes >= cut_at)) {
            cut = true;
            return -EIO;
        }
        writes++;
        if (size_t(offset + length) > data.size()) {
            data.resize(size_t(offset + length));
        }
        Write w{offset, std::vector<uint8_t>(size_t(length)), int64_t(data.size())};
        if (bytes) {
            memcpy(data.data() + offset, bytes, size_t(length));
            memcpy(w.bytes.data(), bytes, size_t(length));
        } else {
            memset(data.data() + offset, 0, size_t(length));
        }
        pending.push_back(std::move(w));
        return 0;
    }

    std::vector<uint8_t> crash_image(std::mt19937& rng) const {
        std::vector<uint8_t> image = durable;
        for (const Write& w : pending) {
            if (rng() % 2) {
                continue;
            }
            if (image.size() < size_t(w.new_size)) {
                image.resize(size_t(w.new_size));
            }
            memcpy(image.data() + w.offset, w.bytes.data(), w.bytes.size());
        }
        return image;
    }
};

inline CrashDisk* crash_disk_current;
CrashDisk* crash_disk_of(BlockNode* bs) { return driver_state<TestNodeState<CrashDisk>>(bs)->record; }

const BlockDriver crash_disk_driver{
    .format_name = "crash-disk",
    .state_new = driver_state_new<TestNodeState<CrashDisk>>,
    .state_delete = driver_state_delete<TestNodeState<CrashDisk>>,
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            driver_state<TestNodeState<CrashDisk>>(bs)->record = crash_disk_current;
            bs->supported_zero_flags = BDRV_REQ_UNMAP_OK;
            return 0;
        },
    .bdrv_co_preadv =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            CrashDisk* d = crash_disk_of(bs);
            if (d->cut) {
                return -EIO;
            }
            std::vector<uint8_t> buf(static_cast<size_t>(bytes), 0);
            if (size_t(offset) < d->data.size()) {
                memcpy(buf.data(), d->data.data() + offset, std::min(size_t(bytes), d->data.size() - size_t(offset)));
            }
            zova_iovec_copy_from_buf(ziov, 0, buf.data(), buf.size());
            return 0;
        },
    .bdrv_co_pwritev =
        [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
            std::vector<uint8_t> buf(static_cast<size_t>(bytes));
            zova_iovec_copy_to_buf(ziov, 0, buf.data(), buf.size());
            return crash_disk_of(bs)->write(offset, buf.data(), bytes);
        },
    .bdrv_co_pwrite_zeroes = [](BlockNode* bs, int64_t offset, int64_t bytes,
                                BdrvReqFlags) { return crash_disk_of(bs)->write(offset, nullptr, bytes); },
    .bdrv_co_pdiscard = [](BlockNode* bs, int64_t offset,
                           int64_t bytes) { return crash_disk_of(bs)->write(offset, nullptr, bytes); },
    .bdrv_co_flush_to_disk =
        [](BlockNode* bs) {
            CrashDisk* d = crash_disk_of(bs);
            if (d->cut) {
                return -EIO;
            }
            d->durable = d->data;
            d->pending.clear();
            return 0;
        },
    .bdrv_co_truncate =
        [](BlockNode* bs, int64_t offset, bool, PreallocMode, BdrvReqFlags, Error**) {
            CrashDisk* d = crash_disk_of(bs);
            if (d->cut) {
                return -EIO;
            }
            // Resizing is durable at once, like the file-system metadata of a host file.
            d->data.resize(size_t(offset));
            d->durable.resize(size_t(offset));
            for (CrashDisk::Write& w : d->pending) {
                w.new_size = std::min<int64_t>(w.new_size, offset);
            }
            return 0;
        },
    .bdrv_getlength = [](BlockNode* bs) { return int64_t(crash_disk_of(bs)->data.size()); },
};

struct Layout {
    int cluster_bits;
    int refcount_bits;
    bool extended_l2;
    BlockdevZcow2Version version;
    bool lazy_refcounts;
};

std::string describe(const Layout& l) {
    return "cluster_bits " + std::to_string(l.cluster_bits) + " refcount_bits " + std::to_string(l.refcount_bits) +
           (l.extended_l2 ? " extended" : "") + (l.version == BLOCKDEV_ZCOW2_VERSION_V2 ? " v2" : "") +
           (l.lazy_refcounts ? " lazy" : "");
}

class Zcow2Test : public MainLoopTest {
protected:
    /// Runs `body` in a coroutine of the main context that counts as in flight on no node, so that it
    /// may open, drain and close nodes.
    template <class F>
    static void run_co(F body) {
        bool done = false;
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                         body();
                         done = true;
                     }));
        run_until([&] { return done; });
    }

    /// Creates an image over the node named `file_node`.
    void create(const char* file_node, uint64_t size, const Layout& l,
                PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF) {
        BlockdevCreateOptionsZcow2 opts;
        opts.preallocation = prealloc;
        opts.file.u = std::string(file_node);
        opts.size = size;
        opts.cluster_size = uint64_t{1} << l.cluster_bits;
        opts.refcount_bits = l.refcount_bits;
        opts.extended_l2 = l.extended_l2;
        opts.version = l.version;
        opts.lazy_refcounts = l.lazy_refcounts;
        int ret = 1;
        LocalError err;
        run_co([&] { ret = zcow2_co_create(opts, err.out()); });
        ASSERT_EQ(ret, 0) << err.message();
    }

    /// Creates an image of `size` bytes and layout `l` in `image`, through a file node named `file_node`, and opens
    /// it with `flags`.
    BlockNode* create_and_open(const TempImage& image, const char* file_node, uint64_t size, const Layout& l, int flags,
                               PreallocMode prealloc = PreallocMode::PREALLOC_MODE_OFF) {
        BlockNode* file = open_node(file_options(image.path(), file_node), BDRV_O_RDWR, &error_abort);
        create(file_node, size, l, prealloc);
        BlockNode* bs = open(file_node, flags, &error_abort);
        bdrv_unref(file);
        return bs;
    }
    static BlockNode* open(const char* file_node, int flags, Error** errp) {
        return open_node(
            node_options(std::string(R"({"driver": "zcow2", "discard": "unmap", "file": ")") + file_node + "\"}"),
            flags, errp);
    }

    static BlockNode* open_path(const std::string& path, int flags, Error** errp) {
        return open_node(node_options(R"({"driver": "zcow2", "discard": "unmap", "file": {"driver": "file", )"
                                      R"("filename": ")" +
                                      path + "\"}}"),
                         flags, errp);
    }

    BdrvChild* attach(BlockNode* bs, bool write) {
        const uint64_t perm = BLK_PERM_CONSISTENT_READ | (write ? BLK_PERM_WRITE | BLK_PERM_RESIZE : 0);
        return bdrv_root_attach_child(bs, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, perm,
                                      BLK_PERM_ALL, const_cast<char*>("test parent"), &error_abort);
    }

    static BdrvCheckResult check(BlockNode* bs, int fix, int* ret_out = nullptr) {
        BdrvCheckResult result;
        int ret = 1;
        bdrv_poll_co(bs, [&] { ret = zcow2_co_check(bs, &result, fix); });
        if (ret_out) {
            *ret_out = ret;
        } else {
            EXPECT_EQ(ret, 0);
        }
        return result;
    }

    static void expect_clean(BlockNode* bs, const std::string& what) {
        const BdrvCheckResult r = check(bs, 0);
        EXPECT_EQ(r.corruptions, 0) << what;
        EXPECT_EQ(r.leaks, 0) << what;
        EXPECT_EQ(r.check_errors, 0) << what;
    }

    static std::vector<uint8_t> read_all(BdrvChild* child, size_t size) {
        std::vector<uint8_t> all(size);
        EXPECT_EQ(bdrv_pread(child, 0, int64_t(size), all.data(), 0), 0);
        return all;
    }
};

/// Random operations on a guest disk, mirrored in `model`. Flushes record what must survive a crash.
struct Workload {
    BdrvChild* child;
    BlockNode* bs;
    std::vector<uint8_t>* model;
    int cluster_size;
    bool compressed_ok;
    std::mt19937 rng;
    // The model at the last flush that succeeded, and the ranges written since.
    std::vector<uint8_t> flushed;
    std::vector<std::pair<int64_t, int64_t>> since_flush;
    int failures = 0;

    void touched(int64_t offset, int64_t bytes) { since_flush.emplace_back(offset, bytes); }

    int step(bool allow_compressed) {
        const int64_t size = int64_t(model->size());
        const int op = int(rng() % 10);
        int64_t offset = int64_t(rng() % uint64_t(size));
        int64_t bytes = 1 + int64_t(rng() % uint64_t(std::min<int64_t>(size - offset, 4 * cluster_size)));
        if (rng() % 3 == 0) {
            // Whole clusters, which take other paths than partial ones.
            offset = align_down(offset, int64_t(cluster_size));
            bytes = std::min<int64_t>(size - offset, int64_t(cluster_size) * (1 + rng() % 3));
        }
        int ret = 0;
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
            std::vector<uint8_t> buf(static_cast<size_t>(bytes));
            const uint8_t pattern = uint8_t(rng());
            for (size_t i = 0; i < buf.size(); i++) {
                buf[i] = uint8_t(pattern + (i % 251) * (rng() % 4 == 0));
            }
            touched(offset, bytes);
            ret = bdrv_pwrite(child, offset, bytes, buf.data(), 0);
            if (ret == 0) {
                memcpy(model->data() + offset, buf.data(), buf.size());
            }
            break;
        }
        case 4:
            touched(offset, bytes);
            ret = bdrv_pwrite_zeroes(child, offset, bytes, (rng() % 2) ? BDRV_REQ_UNMAP_OK : 0);
            if (ret == 0) {
                memset(model->data() + offset, 0, size_t(bytes));
            }
            break;
        case 5: {
            touched(offset, bytes);
            ret = bdrv_pdiscard(child, offset, bytes);
            const int64_t start = align_up(offset, int64_t(cluster_size));
            const int64_t end = align_down(offset + bytes, int64_t(cluster_size));
            if (ret == 0 && start < end) {
                memset(model->data() + start, 0, size_t(end - start));
            }
            break;
        }
        case 6:
            if (allow_compressed && compressed_ok) {
                // Compressed data goes only to clusters with no data: discard first.
                offset = align_down(offset, int64_t(cluster_size));
                bytes = std::min<int64_t>(size - offset, cluster_size);
                touched(offset, bytes);
                if (bytes == cluster_size) {
                    ret = bdrv_pdiscard(child, offset, bytes);
                    if (ret == 0) {
                        memset(model->data() + offset, 0, size_t(bytes));
                    }
                    std::vector<uint8_t> buf(static_cast<size_t>(bytes), uint8_t(rng()));
                    for (size_t i = 0; i < buf.size(); i += 7) {
                        buf[i] = uint8_t(rng() % 3);
                    }
                    if (ret == 0) {
                        ret = bdrv_pwrite(child, offset, bytes, buf.data(), BDRV_REQ_COMPRESSED);
                    }
                    if (ret == 0) {
                        memcpy(model->data() + offset, buf.data(), buf.size());
                    }
                }
            }
            break;
        case 7: {
            std::vector<uint8_t> buf(static_cast<size_t>(bytes));
            ret = bdrv_pread(child, offset, bytes, buf.data(), 0);
            if (ret == 0 && memcmp(buf.data(), model->data() + offset, buf.size()) != 0) {
                size_t first = 0;
                while (buf[first] == (*model)[size_t(offset) + first]) {
                    first++;
                }
                ADD_FAILURE() << "read of " << bytes << " at " << offset << " disagrees with the model at "
                              << offset + int64_t(first);
            }
            break;
        }
        default:
            ret = bdrv_flush(bs);
            if (ret == 0) {
                flushed = *model;
                since_flush.clear();
            }
            break;
        }
        if (ret < 0) {
            failures++;
        }
        return ret;
    }
};

constexpr Layout layouts[] = {
    {9, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false},  {12, 1, false, BLOCKDEV_ZCOW2_VERSION_V3, false},
    {12, 64, false, BLOCKDEV_ZCOW2_VERSION_V3, true},  {16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false},
    {14, 8, true, BLOCKDEV_ZCOW2_VERSION_V3, false},   {16, 2, true, BLOCKDEV_ZCOW2_VERSION_V3, false},
    {12, 16, false, BLOCKDEV_ZCOW2_VERSION_V2, false}, {11, 4, false, BLOCKDEV_ZCOW2_VERSION_V3, false},
};

TEST_F(Zcow2Test, RandomOperationsAgreeWithModelAndLeaveTheImageClean) {
    for (const Layout& l : layouts) {
        SCOPED_TRACE(describe(l));
        const int64_t cluster = int64_t{1} << l.cluster_bits;
        // Not a multiple of the cluster size, and large enough for several L2 tables with small clusters.
        const int64_t size = std::max<int64_t>(cluster * 90, 3 * MiB / 2) + 512 * 3;
        TempImage image(0);
        BlockNode* bs = create_and_open(image, "img-file", uint64_t(size), l, BDRV_O_RDWR | BDRV_O_UNMAP);
        BdrvChild* child = attach(bs, true);
        std::vector<uint8_t> model(static_cast<size_t>(size));
        Workload w{child,        bs,   &model,
                   int(cluster), true, std::mt19937(unsigned(l.cluster_bits * 100 + l.refcount_bits)),
                   {},           {},   0};
        for (int i = 0; i < 300; i++) {
            w.step(true);
        }
        EXPECT_EQ(w.failures, 0);
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after the operations");

        // Reopened, the image reads the same and is still clean; it also survives growth and shrinking.
        bdrv_root_unref_child(child);
        bs = open_path(image.path(), BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
        child = attach(bs, true);
        EXPECT_TRUE(read_all(child, model.size()) == model);
        int ret = 1;
        LocalError err;
        const int64_t grown = size + 5 * cluster + 1024;
        bdrv_poll_co(bs, [&] { ret = bdrv_co_truncate(child, grown, false, PREALLOC_MODE_OFF, 0, err.out()); });
        ASSERT_EQ(ret, 0) << err.message();
        model.resize(size_t(grown), 0);
        w.child = child;
        w.bs = bs;
        for (int i = 0; i < 60; i++) {
            w.step(true);
        }
        const int64_t shrunk = align_down(size / 2, int64_t(512));
        bdrv_poll_co(bs, [&] { ret = bdrv_co_truncate(child, shrunk, false, PREALLOC_MODE_OFF, 0, err.out()); });
        ASSERT_EQ(ret, 0) << err.message();
        model.resize(size_t(shrunk));
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after resizing");

        // The independent reader sees the same disk.
        bdrv_root_unref_child(child);
        const std::string out = image.path() + ".raw";
        const std::string command = zcow2_image("read " + shell_word(image.path()) + " " + shell_word(out));
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(out, std::ios::binary);
        const std::vector<uint8_t> reader((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(out.c_str());
        EXPECT_TRUE(reader == model) << "the separate reader disagrees";
    }
}

TEST_F(Zcow2Test, ImagesOverABackingFileOrWithADataFileAgreeWithModel) {
    for (const Layout& l : {layouts[1], layouts[4], layouts[3]}) {
        for (const bool data_file : {false, true}) {
            SCOPED_TRACE(describe(l) + (data_file ? " with a data file" : " over a backing file"));
            const int64_t cluster = int64_t{1} << l.cluster_bits;
            const int64_t size = cluster * 40 + 512 * 5;
            TempImage image(0);
            TempImage other(data_file ? 0 : size_t(size));
            std::vector<uint8_t> model(static_cast<size_t>(size));
            if (!data_file) {
                // The backing file's bytes show through wherever the image has none of its own.
                std::mt19937 fill(5);
                for (auto& b : model) {
                    b = uint8_t(fill());
                }
                FILE* f = fopen(other.path().c_str(), "r+b");
                ASSERT_TRUE(f);
                ASSERT_EQ(fwrite(model.data(), 1, model.size(), f), model.size());
                fclose(f);
            }
            BlockNode* file = open_node(file_options(image.path(), "bd-file"), BDRV_O_RDWR, &error_abort);
            BlockNode* data =
                data_file ? open_node(file_options(other.path(), "bd-data"), BDRV_O_RDWR, &error_abort) : nullptr;
            BlockdevCreateOptionsZcow2 opts;
            opts.file.u = std::string("bd-file");
            opts.size = uint64_t(size);
            opts.cluster_size = uint64_t(cluster);
            opts.refcount_bits = l.refcount_bits;
            opts.extended_l2 = l.extended_l2;
            if (data_file) {
                BlockdevRef ref;
                ref.u = std::string("bd-data");
                opts.data_file = ref;
            } else {
                opts.backing_file = other.path();
            }
            int ret = 1;
            LocalError err;
            run_co([&] { ret = zcow2_co_create(opts, err.out()); });
            ASSERT_EQ(ret, 0) << err.message();
            const std::string child_options =
                data_file ? R"(, "data-file": "bd-data")"
                          : R"(, "backing": {"driver": "raw", "file": {"driver": "file", "filename": ")" +
                                other.path() + "\"}}";
            BlockNode* bs = open_node(
                node_options(R"({"driver": "zcow2", "discard": "unmap", "file": "bd-file")" + child_options + "}"),
                BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
            bdrv_unref(file);
            bdrv_unref(data);
            BdrvChild* child = attach(bs, true);
            EXPECT_TRUE(read_all(child, model.size()) == model);
            Workload w{child, bs, &model, int(cluster), !data_file, std::mt19937(11), {}, {}, 0};
            for (int i = 0; i < 200; i++) {
                w.step(true);
            }
            EXPECT_EQ(w.failures, 0);
            EXPECT_TRUE(read_all(child, model.size()) == model);
            expect_clean(bs, "after the operations");
            bdrv_root_unref_child(child);
        }
    }
}

TEST_F(Zcow2Test, AmendingWidthAndVersionKeepsTheDataAndTheImageClean) {
    const Layout l{12, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false};
    const int64_t cluster = 4096;
    const int64_t size = 300 * cluster;
    TempImage image(0);
    BlockNode* bs = create_and_open(image, "am-file", uint64_t(size), l, BDRV_O_RDWR | BDRV_O_UNMAP);
    BdrvChild* child = attach(bs, true);
    std::vector<uint8_t> model(static_cast<size_t>(size));
    Workload w{child, bs, &model, int(cluster), true, std::mt19937(3), {}, {}, 0};
    for (int i = 0; i < 150; i++) {
        w.step(true);
    }
    // Progress as the amendment reports it: (done, total) pairs.
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto* progress_list = &progress;
    const BlockDriverAmendStatusCB status_cb = [progress_list](BlockNode*, int64_t done, int64_t total) {
        progress_list->emplace_back(done, total);
    };
    auto amend = [&](std::initializer_list<std::pair<const char*, const char*>> settings, Error** errp) {
        UniqueOpts opts(zova_opts_create(&zcow2_amend_opts, nullptr, false, &error_abort));
        for (const auto& [name, value] : settings) {
            zova_opt_set_text(opts.get(), name, value, &error_abort);
        }
        progress.clear();
        return bdrv_amend_options(bs, opts.get(), status_cb, false, errp);
    };
    for (const char* bits : {"64", "8", "32", "16"}) {
        SCOPED_TRACE(std::string("refcount_bits ") + bits);
        LocalError err;
        ASSERT_EQ(amend({{"refcount_bits", bits}}, err.out()), 0) << err.message();
        EXPECT_EQ(zcow2_state(bs)->refcount_bits, atoi(bits));
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); i++) {
            EXPECT_LE(progress[i - 1].first, progress[i].first);
            EXPECT_LE(progress[i].first, progress[i].second);
        }
        EXPECT_EQ(progress.back().first, progress.back().second);
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after the width change");
        for (int i = 0; i < 20; i++) {
            w.step(false);
        }
    }
    // A snapshot shares every cluster: one bit cannot count that.
    SnapshotRecord sn;
    int ret = 1;
    bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &sn); });
    ASSERT_EQ(ret, 0);
    {
        LocalError err;
        EXPECT_EQ(amend({{"refcount_bits", "1"}}, err.out()), -EINVAL);
        EXPECT_NE(strstr(err.message(), "Cannot decrease refcount entry width to 1 bits"), nullptr) << err.message();
        expect_clean(bs, "after the refused width change");
    }
    bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_delete(zcow2_state(bs), sn.id_str.c_str(), nullptr, nullptr); });
    ASSERT_EQ(ret, 0);
    {
        LocalError err;
        EXPECT_EQ(amend({{"compat", "0.10"}, {"refcount_bits", "8"}}, err.out()), -EINVAL);
        ASSERT_EQ(amend({{"compat", "0.10"}}, err.out()), 0) << err.message();
    }
    EXPECT_EQ(zcow2_state(bs)->zcow_version, 2);
    EXPECT_TRUE(read_all(child, model.size()) == model);
    bdrv_root_unref_child(child);
    bs = open_path(image.path(), BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
    child = attach(bs, true);
    EXPECT_EQ(zcow2_state(bs)->zcow_version, 2);
    EXPECT_TRUE(read_all(child, model.size()) == model);
    expect_clean(bs, "after the downgrade");
    {
        LocalError err;
        ASSERT_EQ(amend({{"compat", "1.1"}, {"lazy_refcounts", "on"}}, err.out()), 0) << err.message();
        EXPECT_TRUE(zcow2_state(bs)->use_lazy_refcounts);
        // Key slots exist only on encrypted images.
        EXPECT_EQ(amend({{"encrypt.new-secret", "s0"}}, err.out()), -EINVAL);
        EXPECT_STREQ(err.message(), "Can't amend encryption options - encryption not present");
        BlockdevAmendOptions schema;
        schema.driver = BlockdevDriver::BLOCKDEV_DRIVER_ZCOW2;
        schema.u.emplace<BlockdevAmendOptionsZcow2>().encrypt.emplace().format =
            ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_LUKS;
        err.reset();
        int amended = 0;
        bdrv_poll_co(bs, [&] { amended = bs->drv->bdrv_co_amend(bs, schema, false, err.out()); });
        EXPECT_EQ(amended, -ENOTSUP);
        EXPECT_STREQ(err.message(), "image is not encrypted, can't amend");
    }
    bdrv_root_unref_child(child);
}

TEST_F(Zcow2Test, ARefusedBackingFileNameLeavesTheOldOne) {
    // With 512-byte clusters and no feature table, the name must fit behind the header in the first cluster.
    const Layout l{9, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false};
    TempImage image(0);
    BlockNode* bs = create_and_open(image, "bn-file", 64 * KiB, l, BDRV_O_RDWR);
    BdrvChild* child = attach(bs, true);
    int ret = 1;
    bdrv_poll_co(bs, [&] { ret = zcow2_change_backing_file(zcow2_state(bs), "base.img", "raw"); });
    ASSERT_EQ(ret, 0);
    const std::string long_name(600, 'x');
    bdrv_poll_co(bs, [&] { ret = zcow2_change_backing_file(zcow2_state(bs), long_name.c_str(), nullptr); });
    EXPECT_EQ(ret, -ENOSPC);
    EXPECT_EQ(*zcow2_state(bs)->image_backing_file, "base.img");
    // A later rewrite of the header still writes the old name.
    bdrv_poll_co(bs, [&] { ret = zcow2_update_header(bs); });
    EXPECT_EQ(ret, 0);
    bdrv_root_unref_child(child);
    bs = open_path(image.path(), BDRV_O_RDWR | BDRV_O_NO_BACKING, &error_abort);
    EXPECT_EQ(bs->backing_file, "base.img");
    EXPECT_EQ(bs->backing_format, "raw");
    bdrv_unref(bs);
}

TEST_F(Zcow2Test, TheBackingFileAndFormatAnImageStoresMustNameAnImageOrAPlainFile) {
    const TempFolder temp("zova-zcow2");
    TempImage base(64 * KiB);
    const std::string shared = temp.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // Writes an overlay whose header names `name` as its backing file, read with `format`.
    const auto overlay = [&](const std::string& name, const char* format) {
        auto image = std::make_unique<TempImage>(0);
        BlockNode* file = open_node(file_options(image->path(), "bf-file"), BDRV_O_RDWR, &error_abort);
        create("bf-file", 64 * KiB, layouts[1]);
        BlockNode* bs = open("bf-file", BDRV_O_RDWR | BDRV_O_NO_BACKING, &error_abort);
        bdrv_unref(file);
        int ret = 1;
        bdrv_poll_co(bs, [&] { ret = zcow2_change_backing_file(zcow2_state(bs), name.c_str(), format); });
        EXPECT_EQ(ret, 0);
        bdrv_unref(bs);
        return image;
    };
    struct Case {
        std::string name;
        const char* format;
        std::string error;  // empty: the chain opens with that driver below, or raw without one
    };
    const Case cases[] = {
        {"fat:" + shared, "vvfat", "Backing format 'vvfat' is not an image format"},
        {"null-co://", "null-co", "Backing format 'null-co' is not an image format"},
        {"null-co://", "throttle", "Backing format 'throttle' is not an image format"},
        {base.path(), "raw", ""},
        {base.path(), "file", ""},
        {base.path(), "nothing", "Unknown driver 'nothing'"},
        // The name itself picks a protocol, or gives options naming drivers, for the node that takes it.
        {"fat:" + shared, nullptr,
         "Backing file 'fat:" + shared + "' names the protocol 'fat', which an image may not choose"},
        {"null-co://", "raw", "Backing file 'null-co://' names the protocol 'null-co', which an image may not choose"},
        {"file:" + base.path(), "raw", ""},
        {R"(json:{"driver": "null-co"})", nullptr,
         "Backing file options name the driver 'null-co', which is not an image format"},
        {R"(json:{"driver": "raw", "file": {"driver": "vvfat", "dir": ")" + shared + "\"}}", nullptr,
         "Backing file options name the driver 'vvfat', which is not an image format"},
        {R"(json:{"driver": "raw", "file": {"driver": "file", "filename": ")" + base.path() + "\"}}", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + (c.format ? c.format : "-"));
        const auto image = overlay(c.name, c.format);
        LocalError err;
        BlockNode* bs = open_path(image->path(), 0, err.out());
        if (!c.error.empty()) {
            EXPECT_EQ(bs, nullptr);
            EXPECT_NE(std::string(err.message()).find("Could not open backing file: " + c.error), std::string::npos)
                << err.message();
            if (bs) {
                bdrv_unref(bs);
            }
            continue;
        }
        ASSERT_NE(bs, nullptr) << err.message();
        ASSERT_NE(bdrv_backing_chain_next(bs), nullptr);
        EXPECT_STREQ(bdrv_get_format_name(bdrv_backing_chain_next(bs)), c.format ? c.format : "raw");
        bdrv_unref(bs);
    }
    // What the user names for the backing file is theirs to choose: its format, or the driver of the node
    // that takes the stored name.
    const struct {
        const char* format;
        const char* backing;
        const char* driver;
    } chosen[] = {
        {"null-co", R"({"driver": "null-co"})", "null-co"},
        {"raw", R"({"driver": "null-co"})", "null-co"},
        {"raw", R"({"file": {"driver": "null-co"}})", "raw"},
    };
    for (const auto& c : chosen) {
        SCOPED_TRACE(c.backing);
        const auto image = overlay("null-co://", c.format);
        BlockNode* bs = open_node(node_options(R"({"driver": "zcow2", "file": {"driver": "file", "filename": ")" +
                                               image->path() + R"("}, "backing": )" + c.backing + "}"),
                                  0, &error_abort);
        EXPECT_STREQ(bdrv_get_format_name(bdrv_backing_chain_next(bs)), c.driver);
        bdrv_unref(bs);
    }
    rmdir(shared.c_str());
}

TEST_F(Zcow2Test, ZeroWritesUpToAnUnalignedEndInsideTheFirstClusterZeroEverything) {
    // 32 KiB clusters of 1 KiB subclusters; the disk ends inside the first cluster, in a subcluster.
    const Layout l{15, 16, true, BLOCKDEV_ZCOW2_VERSION_V3, false};
    for (const int64_t size : {int64_t{1536}, int64_t{2560}, int64_t{512}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        TempImage image(0);
        BlockNode* bs = create_and_open(image, "ze-file", uint64_t(size), l, BDRV_O_RDWR | BDRV_O_UNMAP);
        BdrvChild* child = attach(bs, true);
        std::vector<uint8_t> data(static_cast<size_t>(size), 0xa5);
        ASSERT_EQ(bdrv_pwrite(child, 0, size, data.data(), 0), 0);
        // From a subcluster inside the first cluster to the end of the disk, then all of it.
        const int64_t from = size > 1024 ? 1024 : 0;
        ASSERT_EQ(bdrv_pwrite_zeroes(child, from, size - from, 0), 0);
        std::fill(data.begin() + from, data.end(), 0);
        EXPECT_TRUE(read_all(child, size_t(size)) == data);
        ASSERT_EQ(bdrv_pwrite_zeroes(child, 0, size, 0), 0);
        EXPECT_TRUE(read_all(child, size_t(size)) == std::vector<uint8_t>(static_cast<size_t>(size)));
        expect_clean(bs, "after the zero write");
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2Test, PreallocatedImagesReadAsZeroesAndStayClean) {
    for (const Layout& l : {layouts[1], layouts[4]}) {
        for (const PreallocMode mode : {PREALLOC_MODE_METADATA, PREALLOC_MODE_FALLOC, PREALLOC_MODE_FULL}) {
            SCOPED_TRACE(describe(l) + " " + zapi_enum_name(mode));
            const int64_t cluster = int64_t{1} << l.cluster_bits;
            const int64_t size = cluster * 50 + 1024;
            TempImage image(0);
            BlockNode* bs = create_and_open(image, "pa-file", uint64_t(size), l, BDRV_O_RDWR | BDRV_O_UNMAP, mode);
            BdrvChild* child = attach(bs, true);
            std::vector<uint8_t> model(static_cast<size_t>(size));
            EXPECT_TRUE(read_all(child, model.size()) == model);
            expect_clean(bs, "after creation");
            // Every cluster is mapped already.
            EXPECT_NE(zcow2_state(bs)->l1_table[0], 0u);
            Workload w{child, bs, &model, int(cluster), true, std::mt19937(21), {}, {}, 0};
            for (int i = 0; i < 60; i++) {
                w.step(true);
            }
            EXPECT_EQ(w.failures, 0);
            // Growing with the same mode maps the new clusters too.
            int ret = 1;
            LocalError err;
            const int64_t grown = size + 7 * cluster + 512;
            bdrv_poll_co(bs, [&] { ret = bdrv_co_truncate(child, grown, false, mode, 0, err.out()); });
            ASSERT_EQ(ret, 0) << err.message();
            model.resize(size_t(grown), 0);
            EXPECT_TRUE(read_all(child, model.size()) == model);
            expect_clean(bs, "after growing");
            bdrv_root_unref_child(child);
        }
    }
}

TEST_F(Zcow2Test, GrowingWithMetadataFromInsideACompressedOrSharedClusterKeepsItsData) {
    // The disk ends half way into its second cluster, which holds data; growing it preallocates from there.
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed ? "compressed" : "shared with a snapshot");
        TempImage image(0);
        BlockNode* bs = create_and_open(image, "gm-file", 96 * KiB, layouts[3], BDRV_O_RDWR);
        BdrvChild* child = attach(bs, true);
        const std::vector<uint8_t> data(32 * KiB, 0x4d);
        ASSERT_EQ(bdrv_pwrite(child, 64 * KiB, 32 * KiB, data.data(), compressed ? BDRV_REQ_COMPRESSED : 0), 0);
        int ret = 1;
        if (!compressed) {
            SnapshotRecord sn;
            sn.name = "s";
            bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &sn); });
            ASSERT_EQ(ret, 0);
        }
        LocalError err;
        bdrv_poll_co(bs,
                     [&] { ret = bdrv_co_truncate(child, 256 * KiB, false, PREALLOC_MODE_METADATA, 0, err.out()); });
        ASSERT_EQ(ret, 0) << err.message();
        std::vector<uint8_t> expected(256 * KiB);
        std::copy(data.begin(), data.end(), expected.begin() + 64 * KiB);
        EXPECT_TRUE(read_all(child, expected.size()) == expected);
        expect_clean(bs, "after growing");
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2Test, RequestsFromAnOffsetIntoAVectorOfManyPartsReachEachKindOfCluster) {
    for (const Layout& layout : {layouts[1], layouts[4]}) {
        SCOPED_TRACE(describe(layout));
        const int64_t c = int64_t(1) << layout.cluster_bits;
        TempImage image(0);
        BlockNode* bs = create_and_open(image, "vo-file", 8 * c, layout, BDRV_O_RDWR);
        BdrvChild* child = attach(bs, true);
        // Data, compressed data, nothing, and zeroes over data, in the first four clusters.
        std::vector<uint8_t> model(size_t(8 * c));
        for (size_t i = 0; i < size_t(2 * c); i++) {
            model[i] = uint8_t(i < size_t(c) ? i * 13 + 1 : i % 7);
        }
        ASSERT_EQ(bdrv_pwrite(child, 0, c, model.data(), 0), 0);
        ASSERT_EQ(bdrv_pwrite(child, c, c, model.data() + c, BDRV_REQ_COMPRESSED), 0);
        ASSERT_EQ(bdrv_pwrite(child, 3 * c, c, model.data(), 0), 0);
        ASSERT_EQ(bdrv_pwrite_zeroes(child, 3 * c, c, 0), 0);
        // A vector whose first 100 bytes are not the request's, then parts of uneven lengths.
        auto vector_of = [](std::vector<uint8_t>& buf, ZovaIovec* ziov) {
            zova_iovec_alloc(ziov, 8);
            size_t at = 0;
            for (size_t len : {size_t(100), size_t(1000), size_t(3333), size_t(517)}) {
                zova_iovec_add(ziov, buf.data() + at, len);
                at += len;
            }
            zova_iovec_add(ziov, buf.data() + at, buf.size() - at);
        };
        // A write into new clusters from inside the first: its data and the copied edges land together.
        const int64_t woff = 4 * c + 300;
        const int64_t wlen = 2 * c;
        std::vector<uint8_t> wbuf(size_t(100 + wlen), 0xcc);
        for (size_t i = 100; i < wbuf.size(); i++) {
            wbuf[i] = uint8_t(i * 29 + 3);
        }
        ZovaIovec wziov;
        vector_of(wbuf, &wziov);
        int ret = 1;
        bdrv_poll_co(bs, [&] { ret = bdrv_co_pwritev_part(child, woff, wlen, &wziov, 100, 0); });
        ASSERT_EQ(ret, 0);
        std::copy(wbuf.begin() + 100, wbuf.end(), model.begin() + woff);
        // One read over all of them, from 50 bytes into the disk, leaves the vector's first 100 bytes alone.
        const int64_t rlen = 7 * c - 50;
        std::vector<uint8_t> rbuf(size_t(100 + rlen), 0xcc);
        ZovaIovec rziov;
        vector_of(rbuf, &rziov);
        bdrv_poll_co(bs, [&] { ret = bdrv_co_preadv_part(child, 50, rlen, &rziov, 100, 0); });
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(std::equal(rbuf.begin(), rbuf.begin() + 100, std::vector<uint8_t>(100, 0xcc).begin()));
        EXPECT_TRUE(std::equal(rbuf.begin() + 100, rbuf.end(), model.begin() + 50));
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after the requests");
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2Test, ReopeningChangesTheCachesAndReadOnlyMarksTheImageClean) {
    const Layout l{16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, true};
    const int64_t size = 1 * int64_t(GiB);
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "ro-file"), BDRV_O_RDWR, &error_abort);
    create("ro-file", uint64_t(size), l);
    bdrv_unref(file);
    BlockNode* bs = open_path(image.path(), BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
    // A 1 GiB disk with 64 KiB clusters: the L2 cache covers it with 2 entries, the refcount cache has 4.
    EXPECT_EQ(zcow2_state(bs)->l2_table_cache->size, 2);
    EXPECT_EQ(zcow2_state(bs)->refcount_block_cache->size, 4);
    BdrvChild* child = attach(bs, true);
    std::vector<uint8_t> data(64 * KiB, 0x42);
    ASSERT_EQ(bdrv_pwrite(child, 0, int64_t(data.size()), data.data(), 0), 0);
    // Lazy refcounts: the first allocation marked the image dirty.
    EXPECT_TRUE(zcow2_state(bs)->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
    bdrv_ref(bs);
    bdrv_root_unref_child(child);
    LocalError err;
    ASSERT_EQ(bdrv_reopen(bs, node_options(R"({"cache-size": "1M"})"), true, err.out()), 0) << err.message();
    // The L2 cache keeps what covers the disk and the refcount cache gets the rest.
    EXPECT_EQ(zcow2_state(bs)->l2_table_cache->size, 2);
    EXPECT_EQ(zcow2_state(bs)->refcount_block_cache->size, 14);
    // A refused reopen changes nothing.
    EXPECT_EQ(bdrv_reopen(bs, node_options(R"({"overlap-check": "sometimes"})"), true, err.out()), -EINVAL);
    EXPECT_NE(strstr(err.message(), "Unsupported value 'sometimes' for zcow2 option 'overlap-check'"), nullptr)
        << err.message();
    EXPECT_EQ(zcow2_state(bs)->refcount_block_cache->size, 14);
    bdrv_ref(bs);
    child = attach(bs, true);
    ASSERT_EQ(bdrv_pwrite(child, 128 * KiB, int64_t(data.size()), data.data(), 0), 0);
    bdrv_root_unref_child(child);
    // Read-only, the image is made clean: its refcounts are written and the dirty bit goes.
    err.reset();
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, err.out()), 0) << err.message();
    EXPECT_FALSE(zcow2_state(bs)->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
    child = attach(bs, false);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(bdrv_pread(child, 128 * KiB, int64_t(back.size()), back.data(), 0), 0);
    EXPECT_TRUE(back == data);
    expect_clean(bs, "after the reopens");
    bdrv_root_unref_child(child);
}

TEST_F(Zcow2Test, VmStateLiesBehindTheDiskAndSurvivesReopening) {
    const Layout l{16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false};
    const int64_t size = int64_t(GiB);
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "vm-file"), BDRV_O_RDWR, &error_abort);
    create("vm-file", uint64_t(size), l);
    bdrv_unref(file);
    BlockNode* bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
    // Each L1 entry covers 512 MiB, so two cover the disk and the VM state starts at 1 GiB.
    BlockDriverInfo bdi;
    ASSERT_EQ(bdrv_get_info(bs, &bdi), 0);
    EXPECT_EQ(bdi.vm_state_offset, int64_t(GiB));
    std::vector<uint8_t> state(3000);
    for (size_t i = 0; i < state.size(); i++) {
        state[i] = uint8_t(i * 13 + 7);
    }
    EXPECT_EQ(bdrv_vmstate_save_buf(bs, state.data(), 100, int(state.size())), int(state.size()));
    // The host file under it keeps no VM state, and a position past the limits is refused.
    EXPECT_EQ(bdrv_vmstate_save_buf(bs->file->bs, state.data(), 0, 16), -ENOTSUP);
    EXPECT_EQ(bdrv_vmstate_save_buf(bs, state.data(), BDRV_MAX_LENGTH, 16), -EIO);
    BdrvChild* child = attach(bs, false);
    EXPECT_TRUE(read_all(child, 64 * KiB) == std::vector<uint8_t>(64 * KiB));
    expect_clean(bs, "after saving VM state");
    bdrv_root_unref_child(child);
    // A raw node over the image passes the VM state down to it.
    bs = open_node(node_options(R"({"driver": "raw", "file": {"driver": "zcow2", "file": {"driver": "file", )"
                                R"("filename": ")" +
                                image.path() + "\"}}}"),
                   BDRV_O_RDWR, &error_abort);
    std::vector<uint8_t> back(state.size());
    EXPECT_EQ(bdrv_vmstate_load_buf(bs, back.data(), 100, int(back.size())), int(back.size()));
    EXPECT_TRUE(back == state);
    bdrv_unref(bs);
}

/// The big-endian number of `bytes` bytes at `at` in `data`.
uint64_t load_be_at(const std::vector<uint8_t>& data, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | data[at + size_t(i)];
    }
    return v;
}

TEST_F(Zcow2Test, AnEncryptedImageKeepsPartialWritesVmStateAndCompressedWritesThroughTheCipher) {
    object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "zcow2-key", {{"data", "twelve"}},
                          &error_abort);
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "enc-file"), BDRV_O_RDWR, &error_abort);
    BlockdevCreateOptionsZcow2 opts;
    opts.file.u = std::string("enc-file");
    opts.size = MiB;
    opts.cluster_size = 4096;
    ZCryptoBlockCreateOptions& encrypt = opts.encrypt.emplace();
    encrypt.format = ZCryptoBlockFormat::ZCRYPTO_BLOCK_FORMAT_ZCOW;
    encrypt.u.emplace<ZCryptoBlockOptionsZCow>().key_secret = "zcow2-key";
    int ret = 1;
    LocalError err;
    run_co([&] { ret = zcow2_co_create(opts, err.out()); });
    ASSERT_EQ(ret, 0) << err.message();
    bdrv_unref(file);
    const std::string options = R"({"driver": "zcow2", "encrypt.key-secret": "zcow2-key", "file": {"driver": )"
                                R"("file", "filename": ")" +
                                image.path() + "\"}}";
    BlockNode* bs = open_node(node_options(options), BDRV_O_RDWR, &error_abort);
    ASSERT_TRUE(bs->encrypted);
    BdrvChild* child = attach(bs, true);
    std::vector<uint8_t> state(1000);
    for (size_t i = 0; i < state.size(); i++) {
        state[i] = uint8_t(i * 7 + 1);
    }
    // Writes inside new clusters, whose copy-on-write regions carry the encrypted data to the file.
    for (int64_t cluster = 2; cluster < 18; cluster++) {
        ASSERT_EQ(bdrv_pwrite(child, cluster * 4096 + 100, 1000, state.data(), 0), 0);
    }
    for (int64_t cluster = 2; cluster < 18; cluster++) {
        std::vector<uint8_t> back(state.size());
        ASSERT_EQ(bdrv_pread(child, cluster * 4096 + 100, 1000, back.data(), 0), 0);
        EXPECT_TRUE(back == state) << "cluster " << cluster;
    }
    // VM state at a position and length that are no whole sectors.
    EXPECT_EQ(bdrv_vmstate_save_buf(bs, state.data(), 100, int(state.size())), int(state.size()));
    std::vector<uint8_t> back(state.size());
    EXPECT_EQ(bdrv_vmstate_load_buf(bs, back.data(), 100, int(back.size())), int(back.size()));
    EXPECT_TRUE(back == state);
    // A compressed write goes through the cipher like any other: the cluster is a plain one.
    const std::vector<uint8_t> data(4096, 0x6b);
    ASSERT_EQ(bdrv_pwrite(child, 0, 4096, data.data(), BDRV_REQ_COMPRESSED), 0);
    EXPECT_TRUE(read_all(child, 4096) == data);
    ASSERT_EQ(bdrv_flush(bs), 0);
    bdrv_root_unref_child(child);
    std::ifstream in(image.path(), std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t l2 = load_be_at(raw, size_t(load_be_at(raw, 40, 8)), 8) & 0x00fffffffffffe00ull;
    ASSERT_NE(l2, 0u);
    const uint64_t entry = load_be_at(raw, size_t(l2), 8);
    EXPECT_EQ(entry >> 62 & 1, 0u) << std::hex << entry;  // not compressed
    object_unparent(object_resolve_path_component(object_get_objects_root(), "zcow2-key"));
}

TEST_F(Zcow2Test, TheCompressFilterOverAnImageWritesItsWholeClustersCompressedButNotItsZeroes) {
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "cf-file"), BDRV_O_RDWR, &error_abort);
    create("cf-file", 4 * 64 * KiB, layouts[3]);
    BlockNode* zcow2 = open_node(node_options(R"({"driver": "zcow2", "node-name": "cf-image", "file": "cf-file"})"),
                                 BDRV_O_RDWR, &error_abort);
    bdrv_unref(file);
    BlockNode* bs = open_node(node_options(R"({"driver": "compress", "file": "cf-image"})"), BDRV_O_RDWR, &error_abort);
    bdrv_unref(zcow2);
    // The filter's requests cover whole clusters of the image below.
    EXPECT_EQ(bs->bl.request_alignment, 64 * KiB);
    BdrvChild* child = attach(bs, true);
    // 512 bytes into cluster 0 become the whole cluster, read, changed and written compressed.
    std::vector<uint8_t> expected(2 * 64 * KiB);
    std::fill(expected.begin() + 1024, expected.begin() + 1536, 0x5a);
    ASSERT_EQ(bdrv_pwrite(child, 1024, 512, expected.data() + 1024, 0), 0);
    // Cluster 1 is written compressed, then zeroed, which goes down as a zero write.
    const std::vector<uint8_t> ones(64 * KiB, 0x11);
    ASSERT_EQ(bdrv_pwrite(child, 64 * KiB, 64 * KiB, ones.data(), 0), 0);
    ASSERT_EQ(bdrv_pwrite_zeroes(child, 64 * KiB, 64 * KiB, 0), 0);
    EXPECT_TRUE(read_all(child, expected.size()) == expected);
    ASSERT_EQ(bdrv_flush(bs), 0);
    bdrv_root_unref_child(child);
    std::ifstream in(image.path(), std::ios::binary);
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t l2 = load_be_at(raw, size_t(load_be_at(raw, 40, 8)), 8) & 0x00fffffffffffe00ull;
    ASSERT_NE(l2, 0u);
    EXPECT_EQ(load_be_at(raw, size_t(l2), 8) >> 62 & 1, 1u);      // compressed
    EXPECT_EQ(load_be_at(raw, size_t(l2) + 8, 8) >> 62 & 1, 0u);  // zeroes, not compressed
    EXPECT_EQ(load_be_at(raw, size_t(l2) + 8, 8) & 1, 1u);
}

TEST_F(Zcow2Test, AnImageOfTheLuksMethodWithoutItsHeaderOpensWithoutIoAtTheDefaultAlignment) {
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "nc-file"), BDRV_O_RDWR, &error_abort);
    create("nc-file", MiB, layouts[0]);
    bdrv_unref(file);
    {
        // The encryption method in the header says LUKS; there is no crypto header extension.
        std::fstream f(image.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(35);
        f.put(2);
    }
    LocalError err;
    EXPECT_EQ(open_path(image.path(), BDRV_O_RDWR, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Missing CRYPTO header for crypt method 2");
    BlockNode* bs = open_path(image.path(), BDRV_O_NO_IO, &error_abort);
    EXPECT_TRUE(bs->encrypted);
    EXPECT_EQ(bs->bl.request_alignment, 1u);
    bdrv_unref(bs);
}

TEST_F(Zcow2Test, PersistentBitmapsNeedAVersion3ImageThatCanBeWritten) {
    struct Case {
        BlockdevZcow2Version version;
        int flags;
        uint32_t granularity;
        const char* message;  ///< Null when the bitmap can be stored.
    };
    const Case cases[] = {
        {BLOCKDEV_ZCOW2_VERSION_V3, BDRV_O_RDWR, 65536, nullptr},
        {BLOCKDEV_ZCOW2_VERSION_V2, BDRV_O_RDWR, 65536,
         "Can't make bitmap 'b0' persistent in 'img': Cannot store dirty bitmaps in zcow2 v2 files"},
        {BLOCKDEV_ZCOW2_VERSION_V3, 0, 65536, "Can't make bitmap 'b0' persistent in 'img': No write access"},
        {BLOCKDEV_ZCOW2_VERSION_V3, BDRV_O_RDWR, 256,
         "Can't make bitmap 'b0' persistent in 'img': Granularity is under minimum (512 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "storable");
        TempImage image(0);
        BlockNode* file = open_node(file_options(image.path(), "pb-file"), BDRV_O_RDWR, &error_abort);
        create("pb-file", 16 * MiB, Layout{16, 16, false, c.version, false});
        bdrv_unref(file);
        BlockNode* bs = open_node(node_options(R"({"driver": "zcow2", "node-name": "img", "file": {"driver": )"
                                               R"("file", "filename": ")" +
                                               image.path() + "\"}}"),
                                  c.flags, &error_abort);
        LocalError err;
        bool ok = false;
        int removed = 1;
        bdrv_poll_co(bs, [&] {
            ok = bs->drv->bdrv_co_can_store_new_dirty_bitmap(bs, "b0", c.granularity, err.out());
            removed = bs->drv->bdrv_co_remove_persistent_dirty_bitmap(bs, "b0", nullptr);
        });
        EXPECT_EQ(ok, c.message == nullptr);
        EXPECT_STREQ(err.message(), c.message ? c.message : "");
        // Removing a bitmap the image does not have is no error.
        EXPECT_EQ(removed, 0);
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2Test, StoredBitmapsKeepTheirBitsAcrossReopeningAndTheImageStaysClean) {
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "sb-file"), BDRV_O_RDWR, &error_abort);
    create("sb-file", 16 * MiB, Layout{16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
    bdrv_unref(file);
    BlockNode* bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
    BdrvDirtyBitmap* b0 = bdrv_create_dirty_bitmap(bs, 65536, "b0", &error_abort);
    bdrv_dirty_bitmap_set_persistence(b0, true);
    bdrv_set_dirty_bitmap(b0, 0, 1);
    bdrv_set_dirty_bitmap(b0, 10 * MiB, 3 * 65536);
    BdrvChild* root = attach(bs, true);
    const std::vector<uint8_t> data(65536, 0x77);
    ASSERT_EQ(bdrv_pwrite(root, 5 * MiB, int64_t(data.size()), data.data(), 0), 0);

    // Measuring a copy counts the written cluster and the bitmap's data, table and directory clusters.
    UniqueOpts opts(zova_opts_create(&zcow2_create_opts, nullptr, false, &error_abort));
    const std::unique_ptr<BlockMeasureInfo> measured = zcow2_measure(opts.get(), bs, &error_abort);
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->required, measured->fully_allocated - int64_t(16 * MiB) + 65536);
    EXPECT_EQ(measured->bitmaps, std::optional<int64_t>(3 * 65536));
    bdrv_root_unref_child(root);

    for (const int flags : {BDRV_O_RDWR, 0}) {
        SCOPED_TRACE(flags ? "read-write" : "read-only");
        bs = open_path(image.path(), flags, &error_abort);
        BdrvDirtyBitmap* loaded = bdrv_find_dirty_bitmap(bs, "b0");
        ASSERT_NE(loaded, nullptr);
        EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(loaded));
        EXPECT_EQ(bdrv_dirty_bitmap_readonly(loaded), flags == 0);
        // The bits set by hand and the one the write set.
        EXPECT_EQ(bdrv_get_dirty_count(loaded), 5 * 65536);
        EXPECT_TRUE(bdrv_dirty_bitmap_get(loaded, 10 * MiB + 2 * 65536));
        EXPECT_TRUE(bdrv_dirty_bitmap_get(loaded, 5 * MiB));
        EXPECT_FALSE(bdrv_dirty_bitmap_get(loaded, 65536));
        // A second bitmap of the same name cannot be made persistent.
        LocalError err;
        bool ok = true;
        bdrv_poll_co(bs, [&] { ok = bs->drv->bdrv_co_can_store_new_dirty_bitmap(bs, "b0", 65536, err.out()); });
        EXPECT_FALSE(ok);
        EXPECT_STREQ(err.message(), "Bitmap already exists: b0");
        expect_clean(bs, "with a stored bitmap");
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2Test, ARefusedReadOnlyReopenLeavesTheBitmapsWritableAndInUse) {
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "ra-file"), BDRV_O_RDWR, &error_abort);
    create("ra-file", 4 * MiB, Layout{16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
    bdrv_unref(file);
    BlockNode* bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
    bdrv_dirty_bitmap_set_persistence(bdrv_create_dirty_bitmap(bs, 65536, "b0", &error_abort), true);
    BlockReopenState state;
    state.bs = bs;
    state.flags = bs->open_flags & ~BDRV_O_RDWR;
    state.options = node_options("{}");
    ASSERT_EQ(bs->drv->bdrv_reopen_prepare(&state, nullptr, &error_abort), 0);
    BdrvDirtyBitmap* b0 = bdrv_find_dirty_bitmap(bs, "b0");
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(b0));
    bs->drv->bdrv_reopen_abort(&state);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b0));
    Zcow2BitmapList stored;
    bdrv_poll_co(bs, [&] { EXPECT_EQ(bitmap_list_load(bs, &stored, &error_abort), 0); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].flags, 3u);  // In use and recording.
    bdrv_unref(bs);
}

TEST_F(Zcow2Test, ConcurrentWritesSharingClustersAgreeWithModel) {
    // Eight coroutines write stripes of their own that share clusters, so allocations of one cluster overlap
    // and must wait for each other.
    constexpr int workers = 8;
    constexpr int64_t stripe = 700;
    for (const Layout& l : {layouts[1], layouts[4]}) {
        SCOPED_TRACE(describe(l));
        const int64_t cluster = int64_t{1} << l.cluster_bits;
        const int64_t size = cluster * 24;
        TempImage image(0);
        BlockNode* bs = create_and_open(image, "cw-file", uint64_t(size), l, BDRV_O_RDWR | BDRV_O_UNMAP);
        BdrvChild* child = attach(bs, true);
        std::vector<uint8_t> model(static_cast<size_t>(size));
        int done = 0;
        int failures = 0;
        for (int w = 0; w < workers; w++) {
            aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&, w] {
                             std::mt19937 rng(unsigned(100 + w));
                             const int64_t stripes = size / stripe;
                             for (int i = 0; i < 40; i++) {
                                 const int64_t n = w + workers * int64_t(rng() % uint64_t(stripes / workers));
                                 const int64_t offset = n * stripe + int64_t(rng() % 100);
                                 const int64_t bytes = 1 + int64_t(rng() % uint64_t(stripe - 100));
                                 std::vector<uint8_t> buf(static_cast<size_t>(bytes), uint8_t(rng() | 1));
                                 ZovaIovec ziov(buf.data(), buf.size());
                                 if (rng() % 4 == 0) {
                                     if (bdrv_co_pwrite_zeroes(child, offset, bytes, 0) < 0) {
                                         failures++;
                                     }
                                     memset(model.data() + offset, 0, buf.size());
                                     continue;
                                 }
                                 memcpy(model.data() + offset, buf.data(), buf.size());
                                 if (bdrv_co_pwritev(child, offset, bytes, &ziov, 0) < 0) {
                                     failures++;
                                 }
                             }
                             done++;
                         }));
        }
        run_until([&] { return done == workers; });
        EXPECT_EQ(failures, 0);
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after the concurrent writes");
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2Test, SnapshotsKeepTheirDataAndTheImageStaysClean) {
    for (const Layout& l : {layouts[0], layouts[3], layouts[4]}) {
        SCOPED_TRACE(describe(l));
        const int64_t cluster = int64_t{1} << l.cluster_bits;
        const int64_t size = 40 * cluster;
        TempImage image(0);
        BlockNode* bs = create_and_open(image, "snap-file", uint64_t(size), l, BDRV_O_RDWR | BDRV_O_UNMAP);
        BdrvChild* child = attach(bs, true);
        std::vector<uint8_t> model(static_cast<size_t>(size));
        Workload w{child, bs, &model, int(cluster), true, std::mt19937(7), {}, {}, 0};
        for (int i = 0; i < 80; i++) {
            w.step(true);
        }
        const std::vector<uint8_t> first = model;
        SnapshotRecord sn;
        sn.name = "first";
        int ret = 1;
        bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &sn); });
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(sn.id_str, "1");
        expect_clean(bs, "after creating the snapshot");
        for (int i = 0; i < 80; i++) {
            w.step(true);
        }
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after writing over the snapshot");

        bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_goto(zcow2_state(bs), "first", nullptr); });
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(read_all(child, first.size()) == first);
        expect_clean(bs, "after reverting");
        model = first;
        for (int i = 0; i < 40; i++) {
            w.step(true);
        }
        bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_delete(zcow2_state(bs), "1", nullptr, nullptr); });
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(read_all(child, model.size()) == model);
        expect_clean(bs, "after deleting");
        bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_goto(zcow2_state(bs), "first", nullptr); });
        EXPECT_EQ(ret, -ENOENT);
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2Test, WritesCutShortLoseNothingFlushedAndLeaveOnlyLeaks) {
    for (const Layout& l : {layouts[1], layouts[4], layouts[2], layouts[6]}) {
        SCOPED_TRACE(describe(l));
        const int64_t cluster = int64_t{1} << l.cluster_bits;
        const int64_t size = 24 * cluster + 512;
        // A first run counts the writes of the workload; then it is cut short at points all over it.
        int64_t total_writes = 0;
        for (int64_t cut = -1; cut < total_writes; cut += (cut < 0 ? 1 : std::max<int64_t>(1, total_writes / 40))) {
            SCOPED_TRACE("cut after write " + std::to_string(cut));
            CrashDisk disk;
            crash_disk_current = &disk;
            BlockNode* file = bdrv_new_open_driver(&crash_disk_driver, "crash", BDRV_O_RDWR, &error_abort);
            create("crash", uint64_t(size), l);
            disk.durable = disk.data;
            disk.pending.clear();
            disk.writes = 0;
            disk.cut_at = cut;
            BlockNode* bs = open("crash", BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
            BdrvChild* child = attach(bs, true);
            std::vector<uint8_t> model(static_cast<size_t>(size));
            Workload w{child, bs, &model, int(cluster), true, std::mt19937(99), model, {}, 0};
            for (int i = 0; i < 60; i++) {
                w.step(true);
            }
            bdrv_root_unref_child(child);
            bdrv_unref(file);
            if (cut < 0) {
                total_writes = disk.writes;
                EXPECT_EQ(w.failures, 0);
                continue;
            }
            std::mt19937 rng{static_cast<unsigned>(cut)};
            CrashDisk after;
            after.data = disk.crash_image(rng);
            crash_disk_current = &after;
            file = bdrv_new_open_driver(&crash_disk_driver, "crash", BDRV_O_RDWR, &error_abort);
            LocalError err;
            bs = open("crash", BDRV_O_RDWR | BDRV_O_UNMAP, err.out());
            ASSERT_TRUE(bs) << err.message();
            bdrv_unref(file);
            const BdrvCheckResult r = check(bs, 0);
            EXPECT_EQ(r.corruptions, 0);
            EXPECT_EQ(r.check_errors, 0);
            child = attach(bs, false);
            std::vector<bool> may_differ(static_cast<size_t>(size));
            for (const auto& [offset, bytes] : w.since_flush) {
                std::fill(may_differ.begin() + offset, may_differ.begin() + offset + bytes, true);
            }
            // Cluster by cluster: a cluster whose every byte was written after the last flush may even be
            // unreadable (compressed data half there), but nothing flushed may change.
            for (int64_t start = 0; start < size; start += cluster) {
                const int64_t len = std::min<int64_t>(cluster, size - start);
                std::vector<uint8_t> now(static_cast<size_t>(len));
                const bool unflushed =
                    std::all_of(may_differ.begin() + start, may_differ.begin() + start + len, [](bool b) { return b; });
                if (bdrv_pread(child, start, len, now.data(), 0) < 0) {
                    EXPECT_TRUE(unflushed) << "cluster at " << start << " unreadable";
                    continue;
                }
                for (int64_t i = 0; i < len; i++) {
                    if (!may_differ[size_t(start + i)] && now[size_t(i)] != w.flushed[size_t(start + i)]) {
                        ADD_FAILURE() << "flushed byte " << start + i << " was lost";
                        break;
                    }
                }
            }
            bdrv_root_unref_child(child);
        }
    }
}

TEST_F(Zcow2Test, DamagedImagesGiveErrorsOrTheCorruptionEventNeverACrash) {
    const TempFolder temp("zova-zcow2");
    const std::string folder = temp.path();
    const std::string command = zcow2_image("damaged " + shell_word(folder));
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> names = {
        "valid",
        "bad-magic",
        "version-1",
        "cluster-bits-30",
        "unknown-incompat",
        "header-length-short",
        "l1-offset-unaligned",
        "l1-size-huge",
        "l1-too-small",
        "reftable-unaligned",
        "reftable-huge",
        "l2-unaligned",
        "l2-is-header",
        "l2-at-l1",
        "l2-beyond-file",
        "data-unaligned",
        "data-is-l2",
        "data-is-refblock",
        "refblock-unaligned",
        "refblock-missing",
        "refcount-zero",
        "refcount-high",
        "compressed-garbage",
        "snapshot-table-huge",
        "snapshot-active-l1",
        "dirty",
        "dirty-reftable-reserved",
        "v2-l2-unaligned",
        "corrupt",
        "backing-name-outside",
        "extension-too-long",
    };
    std::map<std::string, bool> opened;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = std::string(folder) + "/" + name + ".zcow2";
        // A zero write as the first request, on a copy: on a version 2 image it falls back to written zeros
        // after the driver has found the damage and detached itself.
        const std::string copy = path + ".copy";
        std::filesystem::copy_file(path, copy);
        if (BlockNode* first = open_path(copy, BDRV_O_RDWR, nullptr)) {
            BdrvChild* child = attach(first, true);
            EXPECT_LE(bdrv_pwrite_zeroes(child, 512, 1024, 0), 0);
            bdrv_root_unref_child(child);
        }
        unlink(copy.c_str());
        // A discard, or a zero write that may unmap, of a cluster that is its own L2 table frees the table while
        // the request holds it: fatal corruption and an error, not a crash.
        if (name == "data-is-l2") {
            for (const bool discard : {true, false}) {
                SCOPED_TRACE(discard ? "discard" : "zero write");
                std::filesystem::copy_file(path, copy);
                BlockNode* own = open_path(copy, BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
                BdrvChild* child = attach(own, true);
                EXPECT_EQ(discard ? bdrv_pdiscard(child, 0, 64 * KiB)
                                  : bdrv_pwrite_zeroes(child, 0, 64 * KiB, BDRV_REQ_UNMAP_OK),
                          -EIO);
                EXPECT_FALSE(own->drv);
                bdrv_root_unref_child(child);
                unlink(copy.c_str());
            }
        }
        LocalError err;
        BlockNode* bs = open_path(path, BDRV_O_RDWR | BDRV_O_UNMAP, err.out());
        opened[name] = bs != nullptr;
        // Before a write finds the damage: going to a snapshot that names the active table is refused as
        // corruption.
        if (bs && name == "snapshot-active-l1") {
            int ret = 0;
            bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_goto(zcow2_state(bs), "1", nullptr); });
            EXPECT_EQ(ret, -EIO);
        }
        // A snapshot walks every table of the active L1, the header too where an entry names it.
        if (bs && name == "l2-is-header") {
            SnapshotRecord sn;
            int ret = 0;
            bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &sn); });
            EXPECT_EQ(ret, -EIO);
        }
        if (bs) {
            BdrvChild* child = attach(bs, true);
            std::vector<uint8_t> buf(256 * KiB, 0x5a);
            // Each may fail; none may crash or write where it must not.
            bdrv_pread(child, 0, 256 * KiB, buf.data(), 0);
            bdrv_pwrite(child, 4096, 128 * KiB, buf.data(), 0);
            bdrv_pwrite_zeroes(child, 0, 64 * KiB, 0);
            bdrv_pdiscard(child, 0, 64 * KiB);
            if (bs->drv) {
                int ret = 0;
                bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_goto(zcow2_state(bs), "1", nullptr); });
                check(bs, 0, &ret);
            }
            bdrv_root_unref_child(child);
        }
        unlink(path.c_str());
    }
    EXPECT_TRUE(opened["valid"]);
    for (const char* refused :
         {"bad-magic", "version-1", "cluster-bits-30", "unknown-incompat", "header-length-short", "l1-offset-unaligned",
          "l1-size-huge", "l1-too-small", "reftable-unaligned", "reftable-huge", "snapshot-table-huge", "corrupt",
          "backing-name-outside", "extension-too-long", "dirty-reftable-reserved"}) {
        EXPECT_FALSE(opened[refused]) << refused;
    }
}

TEST_F(Zcow2Test, FatalCorruptionStopsTheCacheCleaningTimerOfTheDetachedDriver) {
    static int64_t now;
    now = 1000 * int64_t(1000000);
    cpu_clock_hooks.virtual_clock_ns = [] { return now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "cc-file"), BDRV_O_RDWR, &error_abort);
    create("cc-file", 16 * MiB, {16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
    bdrv_unref(file);
    BlockNode* bs = open_node(node_options(R"({"driver": "zcow2", "cache-clean-interval": 1, )"
                                           R"("file": {"driver": "file", "filename": ")" +
                                           image.path() + "\"}}"),
                              BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, true);
    ASSERT_TRUE(zcow2_state(bs)->cache_clean_timer_set);
    bdrv_poll_co(bs, [&] { zcow2_signal_corruption(bs, true, -1, -1, "damage found by the test"); });
    EXPECT_EQ(bs->drv, nullptr);
    // The node closes with its driver detached; past the interval nothing of its state may run.
    bdrv_root_unref_child(child);
    now += 3 * int64_t(1000000000);
    aio_poll(zova_get_aio_context(), false);
    main_loop_wait(true);
    cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
}

// Fatal corruption detaches the driver while a read is in flight. The read ends, and every later request, of
// whichever kind, fails without reaching a driver that is gone.
TEST_F(Zcow2Test, RequestsAfterTheDriverIsDetachedFailCleanly) {
    TempImage image(0);
    BlockNode* file = open_node(file_options(image.path(), "gone-file"), BDRV_O_RDWR, &error_abort);
    create("gone-file", 4 * MiB, {16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
    bdrv_unref(file);
    BlockNode* bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, true);
    std::vector<uint8_t> data(4096, 7);
    bdrv_poll_co(bs, [&] {
        ZovaIovec ziov(data.data(), data.size());
        ASSERT_EQ(bdrv_co_pwritev(child, 0, 4096, &ziov, 0), 0);
    });

    bool read_done = false;
    int read_ret = 1;
    aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                     ZovaIovec ziov(data.data(), data.size());
                     read_ret = bdrv_co_preadv(child, 0, 4096, &ziov, 0);
                     read_done = true;
                 }));
    ASSERT_FALSE(read_done) << "the read waits for the file";
    bdrv_poll_co(bs, [&] { zcow2_signal_corruption(bs, true, -1, -1, "damage found by the test"); });
    ASSERT_EQ(bs->drv, nullptr);
    run_until([&] { return read_done; });
    EXPECT_LE(read_ret, 0);

    bdrv_poll_co(bs, [&] {
        ZovaIovec ziov(data.data(), data.size());
        EXPECT_EQ(bdrv_co_preadv(child, 0, 4096, &ziov, 0), -ENOMEDIUM);
        EXPECT_EQ(bdrv_co_pwritev(child, 0, 4096, &ziov, 0), -ENOMEDIUM);
        EXPECT_EQ(bdrv_co_pwrite_zeroes(child, 0, 4096, 0), -ENOMEDIUM);
        EXPECT_EQ(bdrv_co_pdiscard(child, 0, 4096), -ENOMEDIUM);
        EXPECT_EQ(bdrv_co_flush(bs), 0);
        LocalError err;
        EXPECT_EQ(bdrv_co_truncate(child, 8 * MiB, false, PREALLOC_MODE_OFF, 0, err.out()), -ENOMEDIUM);
        int64_t pnum = 0;
        EXPECT_LT(bdrv_co_block_status(bs, true, 0, 4096, &pnum, nullptr, nullptr), 0);
    });
    EXPECT_EQ(bdrv_getlength(bs), -ENOMEDIUM);
    bdrv_root_unref_child(child);
}

TEST_F(Zcow2Test, APreallocatingResizeOverClustersCountedPastTheFileEndFails) {
    const TempFolder temp("zova-zcow2");
    const std::string folder = temp.path();
    const std::string command = zcow2_image("damaged " + shell_word(folder));
    ASSERT_EQ(std::system(command.c_str()), 0);
    BlockNode* bs = open_path(std::string(folder) + "/refcount-beyond-end.zcow2", BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, true);
    for (const PreallocMode mode : {PREALLOC_MODE_FALLOC, PREALLOC_MODE_METADATA}) {
        LocalError err;
        int ret = 0;
        bdrv_poll_co(bs, [&] { ret = bdrv_co_truncate(child, 4 * MiB, false, mode, 0, err.out()); });
        EXPECT_LT(ret, 0) << int(mode);
    }
    bdrv_root_unref_child(child);
}

TEST_F(Zcow2Test, ARefcountTableNeverGrowsPastWhatAnOpenAccepts) {
    // 512-byte clusters with 64-bit refcounts: a refcount block counts 32 KiB, so a table of the largest size
    // that an open accepts counts 32 GiB. New refcount structures at 28 GiB leave less spare room than usual; at
    // 40 GiB they would need a larger table and are refused.
    const Layout l{9, 64, false, BLOCKDEV_ZCOW2_VERSION_V3, false};
    struct Case {
        uint64_t at;
        bool refused;
    };
    for (const Case c : {Case{28 * GiB, false}, Case{40 * GiB, true}}) {
        SCOPED_TRACE("at " + std::to_string(c.at >> 30) + " GiB");
        TempImage image(0);
        BlockNode* file = open_node(file_options(image.path(), "rt-file"), BDRV_O_RDWR, &error_abort);
        create("rt-file", 1 * MiB, l);
        bdrv_unref(file);
        BlockNode* bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
        BdrvChild* child = attach(bs, true);
        int64_t ret = 0;
        bdrv_poll_co(bs, [&] { ret = zcow2_refcount_area(bs, c.at, 0, false, 0, 0); });
        if (c.refused) {
            EXPECT_EQ(ret, -EFBIG);
        } else {
            EXPECT_GT(ret, int64_t(c.at));
            EXPECT_EQ(zcow2_state(bs)->refcount_table_size, 0x100000u);
        }
        bdrv_root_unref_child(child);
        LocalError err;
        bs = open_path(image.path(), BDRV_O_RDWR, err.out());
        EXPECT_TRUE(bs) << err.message();
        if (bs) {
            bdrv_unref(bs);
        }
    }
}

TEST_F(Zcow2Test, RepairFixesLeaksAndWrongRefcounts) {
    const TempFolder temp("zova-zcow2");
    const std::string folder = temp.path();
    const std::string command = zcow2_image("damaged " + shell_word(folder));
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* name : {"refcount-high", "refcount-zero", "dirty"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(folder) + "/" + name + ".zcow2";
        BlockNode* bs = open_path(path, BDRV_O_RDWR | BDRV_O_CHECK, &error_abort);
        const BdrvCheckResult before = check(bs, 0);
        if (std::string(name) == "refcount-high") {
            EXPECT_EQ(before.leaks, 1);
        } else if (std::string(name) == "refcount-zero") {
            // The refcount, and the copied flag that disagrees with it.
            EXPECT_EQ(before.corruptions, 2);
        }
        const BdrvCheckResult fixed = check(bs, BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
        EXPECT_EQ(fixed.check_errors, 0);
        expect_clean(bs, "after the repair");
        BdrvChild* child = attach(bs, false);
        std::vector<uint8_t> data(256);
        ASSERT_EQ(bdrv_pread(child, 0, 256, data.data(), 0), 0);
        for (int i = 0; i < 256; i++) {
            ASSERT_EQ(data[size_t(i)], i);
        }
        bdrv_root_unref_child(child);
        unlink(path.c_str());
    }
}

TEST_F(Zcow2Test, ARequestOverManyPiecesRunsThemTogetherAndAFailedPieceEndsItCleanly) {
    constexpr int64_t cluster = 4096;
    constexpr int clusters = 16;
    MemDisk disk;
    disk.data.resize(4 * MiB);
    mem_disk_current = &disk;
    BlockNode* md = bdrv_new_open_driver(&mem_disk_driver, "pieces-disk", BDRV_O_RDWR, &error_abort);
    create("pieces-disk", 1 * MiB, {12, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
    auto open_over_disk = [&](const std::string& debug) {
        return open_node(
            node_options(R"({"driver": "zcow2", "file": {"driver": "blkdebug", "image": "pieces-disk")" + debug + "}}"),
            BDRV_O_RDWR, &error_abort);
    };
    std::vector<uint8_t> model(size_t(clusters * cluster));
    {
        BlockNode* bs = open_over_disk("");
        BdrvChild* child = attach(bs, true);
        // Allocated from the last cluster down, so that no two neighbours lie side by side in the file, and
        // every second one only: the others are allocated by the writes below.
        for (int i = clusters - 2; i >= 0; i -= 2) {
            std::vector<uint8_t> data(size_t(cluster), uint8_t(i + 1));
            ASSERT_EQ(bdrv_pwrite(child, i * cluster, cluster, data.data(), 0), 0);
            memcpy(model.data() + i * cluster, data.data(), data.size());
        }
        disk.max_in_flight = 0;
        EXPECT_TRUE(read_all(child, model.size()) == model);
        EXPECT_GT(disk.max_in_flight, 1);
        bdrv_root_unref_child(child);
    }
    // Exactly one data write fails: the first write event arms the error and moves past the state it needs.
    // The pieces running then end as they would, and no further ones start.
    BlockNode* bs = open_over_disk(R"(, "inject-error": [{"event": "write_aio", "state": 1, "once": true}], )"
                                   R"("set-state": [{"event": "write_aio", "state": 1, "new_state": 2}])");
    BdrvChild* child = attach(bs, true);
    const std::vector<uint8_t> data(model.size(), 0xee);
    disk.max_in_flight = 0;
    EXPECT_EQ(bdrv_pwrite(child, 0, int64_t(data.size()), data.data(), 0), -EIO);
    EXPECT_GT(disk.max_in_flight, 1);
    bdrv_root_unref_child(child);

    bs = open("pieces-disk", BDRV_O_RDWR, &error_abort);
    expect_clean(bs, "after the write with a failed piece");
    child = attach(bs, true);
    const std::vector<uint8_t> after = read_all(child, model.size());
    int written = 0;
    for (int i = 0; i < clusters; i++) {
        const uint8_t* c = after.data() + i * cluster;
        const bool is_new = std::all_of(c, c + cluster, [](uint8_t b) { return b == 0xee; });
        written += is_new;
        // A piece is all new or all as it was.
        EXPECT_TRUE(is_new || memcmp(c, model.data() + i * cluster, size_t(cluster)) == 0) << "cluster " << i;
    }
    // The failed piece keeps its old data, and so do those that it stopped before they were sent.
    EXPECT_GT(written, 0);
    EXPECT_LT(written, clusters);
    bdrv_root_unref_child(child);
    bdrv_unref(md);
}

TEST_F(Zcow2Test, CopyOffloadToAndFromAnImageCopiesWhatItReads) {
    constexpr int64_t cluster = 4096;
    constexpr int64_t size = 64 * cluster;
    TempImage image(0);
    TempImage backing(size / 2);
    TempImage raw_target(size);
    {
        std::vector<uint8_t> pattern(size_t(size / 2));
        for (size_t i = 0; i < pattern.size(); i++) {
            pattern[i] = uint8_t(i * 7 + 3);
        }
        FILE* f = fopen(backing.path().c_str(), "r+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(pattern.data(), 1, pattern.size(), f), pattern.size());
        fclose(f);
    }
    BlockNode* file = open_node(file_options(image.path(), "co-file"), BDRV_O_RDWR, &error_abort);
    create("co-file", uint64_t(size), {12, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
    bdrv_unref(file);
    BlockNode* bs =
        open_node(node_options(R"({"driver": "zcow2", "file": {"driver": "file", "filename": ")" + image.path() +
                               R"("}, "backing": {"driver": "raw", "file": {"driver": "file", )"
                               R"("filename": ")" +
                               backing.path() + "\"}}}"),
                  BDRV_O_RDWR, &error_abort);
    BdrvChild* src = attach(bs, true);
    // Data of its own, zeroes over the backing file, the backing file itself, and what lies past its end.
    const std::vector<uint8_t> data(size_t(8 * cluster), 0x5c);
    ASSERT_EQ(bdrv_pwrite(src, 4 * cluster, int64_t(data.size()), data.data(), 0), 0);
    ASSERT_EQ(bdrv_pwrite_zeroes(src, 16 * cluster, 4 * cluster, 0), 0);
    const std::vector<uint8_t> expected = read_all(src, size_t(size));

    BlockNode* target = open_node(raw_over_file_options(raw_target.path()), BDRV_O_RDWR, &error_abort);
    BdrvChild* dst = attach(target, true);
    int ret = 1;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_copy_range(src, 0, dst, 0, size, 0, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(read_all(dst, size_t(size)) == expected);

    // And back into the image, at another place: the copy allocates clusters there as a write would.
    bdrv_poll_co(bs, [&] { ret = bdrv_co_copy_range(dst, 0, src, 32 * cluster, 32 * cluster, 0, 0); });
    EXPECT_EQ(ret, 0);
    std::vector<uint8_t> now = read_all(src, size_t(size));
    EXPECT_TRUE(std::equal(now.begin() + 32 * cluster, now.end(), expected.begin()));
    expect_clean(bs, "after copying into the image");

    // Compressed data cannot be copied without reading it.
    ASSERT_EQ(bdrv_pdiscard(src, 0, cluster), 0);
    ASSERT_EQ(bdrv_pwrite(src, 0, cluster, data.data(), BDRV_REQ_COMPRESSED), 0);
    bdrv_poll_co(bs, [&] { ret = bdrv_co_copy_range(src, 0, dst, 0, cluster, 0, 0); });
    EXPECT_EQ(ret, -ENOTSUP);
    bdrv_root_unref_child(dst);
    bdrv_root_unref_child(src);
}

// The debugging filter between a zcow2 image and its file: the driver and the request path raise their
// events there, so that a rule can fail or stop a request at that point.

enum class EventScenario { Write, GrowRefcounts, Cow, CowUnmerged, Compressed, Discard, Grow, Shrink, Empty, VmState };

struct EventCase {
    const char* event;
    EventScenario scenario;
    /// A failure to lower a refcount only leaks the clusters: the request itself succeeds.
    bool only_leaks = false;
};

class Zcow2EventTest : public Zcow2Test {
protected:
    static constexpr int64_t size = 16 * MiB;

    static int cluster_bits(EventScenario scenario) {
        return scenario == EventScenario::Cow || scenario == EventScenario::CowUnmerged ? 12 : 9;
    }

    /// The image over the debugging filter over the file, with `rules` (JSON list items) in force.
    BlockNode* open_debug(const std::string& rules, const std::string& extra = "") {
        LocalError err;
        BlockNode* bs = open_node(
            node_options(R"({"driver": "zcow2", "discard": "unmap", )" + extra + R"("file": {"driver": "blkdebug", )" +
                         (rules.empty() ? "" : R"("inject-error": [)" + rules + "], ") +
                         R"("image": {"driver": "file", "filename": ")" + image.path() + "\"}}}"),
            BDRV_O_RDWR | BDRV_O_UNMAP, err.out());
        EXPECT_NE(bs, nullptr) << err.message();
        return bs;
    }

    void create_image(int bits) {
        BlockNode* file = open_node(file_options(image.path(), "ev-file"), BDRV_O_RDWR, &error_abort);
        create("ev-file", uint64_t(size), {bits, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, false});
        bdrv_unref(file);
    }

    /// What the scenario needs in the image before the rule is armed.
    void prepare(EventScenario scenario) {
        const int64_t cluster = int64_t{1} << cluster_bits(scenario);
        BlockNode* bs = open_debug("");
        BdrvChild* child = attach(bs, true);
        if (scenario == EventScenario::Cow || scenario == EventScenario::CowUnmerged) {
            // Clusters shared with a snapshot, so that a partial write copies the rest of its cluster.
            const std::vector<uint8_t> data(size_t(2 * cluster), 0x3c);
            ASSERT_EQ(bdrv_pwrite(child, 0, int64_t(data.size()), data.data(), 0), 0);
            SnapshotRecord sn;
            sn.name = "base";
            int ret = 1;
            bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &sn); });
            ASSERT_EQ(ret, 0);
        } else if (scenario == EventScenario::Discard || scenario == EventScenario::Shrink ||
                   scenario == EventScenario::Empty) {
            const std::vector<uint8_t> data(64 * KiB, 0x5a);
            ASSERT_EQ(bdrv_pwrite(child, 0, int64_t(data.size()), data.data(), 0), 0);
            ASSERT_EQ(bdrv_pwrite(child, 12 * MiB, int64_t(data.size()), data.data(), 0), 0);
        }
        bdrv_root_unref_child(child);
    }

    /// The operation that passes the scenario's events: its first failure, or 0.
    static int run(EventScenario scenario, BlockNode* bs, BdrvChild* child) {
        const int64_t cluster = int64_t{1} << cluster_bits(scenario);
        const std::vector<uint8_t> data(9 * MiB, 0xa7);
        int ret = 0;
        switch (scenario) {
        case EventScenario::Write: ret = bdrv_pwrite(child, 256 * KiB, 64 * KiB, data.data(), 0); break;
        case EventScenario::GrowRefcounts:
            // More clusters than the first refcount block and the first table cluster count.
            ret = bdrv_pwrite(child, 0, int64_t(data.size()), data.data(), 0);
            break;
        case EventScenario::Cow: ret = bdrv_pwrite(child, cluster + 1024, 2048, data.data(), 0); break;
        case EventScenario::CowUnmerged: {
            // More pieces than a write may carry together with the copied regions.
            ZovaIovec ziov;
            zova_iovec_alloc(&ziov, 1023);
            for (int i = 0; i < 1022; i++) {
                zova_iovec_add(&ziov, const_cast<uint8_t*>(data.data()) + 2 * i, 2);
            }
            zova_iovec_add(&ziov, const_cast<uint8_t*>(data.data()) + 2044, 4);
            bdrv_poll_co(bs, [&] { ret = bdrv_co_pwritev(child, cluster, 2048, &ziov, 0); });
            break;
        }
        case EventScenario::Compressed:
            ret = bdrv_pwrite(child, 4 * cluster, cluster, data.data(), BDRV_REQ_COMPRESSED);
            break;
        case EventScenario::Discard: ret = bdrv_pdiscard(child, 0, 64 * KiB); break;
        case EventScenario::Grow:
            ret = bdrv_truncate(child, 4 * size, false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
            break;
        case EventScenario::Shrink:
            ret = bdrv_truncate(child, 4 * MiB, false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
            break;
        case EventScenario::Empty: ret = bdrv_make_empty(child, nullptr); break;
        case EventScenario::VmState: ret = bdrv_vmstate_save_buf(bs, data.data(), 0, 4096); break;
        }
        if (ret >= 0) {
            ret = bdrv_flush(bs);
        }
        return ret < 0 ? ret : 0;
    }

    TempImage image{0};
};

constexpr EventCase error_cases[] = {
    {"l1_update", EventScenario::Write},
    {"l2_alloc_write", EventScenario::Write},
    {"l2_update", EventScenario::Write},
    {"cluster_alloc", EventScenario::Write},
    {"refblock_alloc", EventScenario::Write},
    {"refblock_load", EventScenario::Write},
    {"refblock_update_part", EventScenario::Write},
    {"write_aio", EventScenario::Write},
    {"pwritev", EventScenario::Write},
    {"pwritev_done", EventScenario::Write},
    {"flush_to_os", EventScenario::Write},
    {"flush_to_disk", EventScenario::Write},
    {"refblock_alloc_hookup", EventScenario::GrowRefcounts},
    {"refblock_alloc_write", EventScenario::GrowRefcounts},
    {"reftable_grow", EventScenario::GrowRefcounts},
    {"refblock_alloc_write_blocks", EventScenario::GrowRefcounts},
    {"refblock_alloc_write_table", EventScenario::GrowRefcounts},
    {"refblock_alloc_switch_table", EventScenario::GrowRefcounts},
    {"l2_alloc_cow_read", EventScenario::Cow},
    {"cow_read", EventScenario::Cow},
    {"cow_write", EventScenario::CowUnmerged},
    {"cluster_alloc_bytes", EventScenario::Compressed},
    {"l2_update_compressed", EventScenario::Compressed},
    {"write_compressed", EventScenario::Compressed},
    {"cluster_free", EventScenario::Discard, true},
    {"l1_grow_alloc_table", EventScenario::Grow},
    {"l1_grow_write_table", EventScenario::Grow},
    {"l1_grow_activate_table", EventScenario::Grow},
    {"l1_shrink_write_table", EventScenario::Shrink},
    {"l1_shrink_free_l2_clusters", EventScenario::Shrink, true},
    {"empty_image_prepare", EventScenario::Empty},
    {"reftable_update", EventScenario::Empty},
    {"vmstate_save", EventScenario::VmState},
};

TEST_F(Zcow2EventTest, AnErrorAtEachMetadataEventFailsTheRequestAndLeavesAConsistentImage) {
    for (const EventCase& c : error_cases) {
        SCOPED_TRACE(c.event);
        create_image(cluster_bits(c.scenario));
        prepare(c.scenario);
        BlockNode* bs = open_debug(std::string(R"({"event": ")") + c.event + R"(", "once": true})");
        ASSERT_NE(bs, nullptr);
        BdrvChild* child = attach(bs, true);
        EXPECT_EQ(run(c.scenario, bs, child), c.only_leaks ? 0 : -EIO);
        bdrv_root_unref_child(child);

        // Opened again, the image is consistent, and can be written.
        bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
        const BdrvCheckResult r = check(bs, 0);
        EXPECT_EQ(r.corruptions, 0);
        EXPECT_EQ(r.check_errors, 0);
        if (!c.only_leaks) {
            EXPECT_EQ(r.leaks, 0);
        }
        child = attach(bs, true);
        EXPECT_EQ(run(EventScenario::Write, bs, child), 0);
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2EventTest, AnErrorAtAReadEventFailsTheReadAndChangesNothing) {
    struct ReadCase {
        const char* event;
        int64_t offset;  ///< Of the read: data, or a compressed cluster.
    };
    constexpr ReadCase cases[] = {{"read_aio", 0}, {"l2_load", 0}, {"read_compressed", 4 * KiB}};
    create_image(9);
    {
        BlockNode* bs = open_debug("");
        BdrvChild* child = attach(bs, true);
        const std::vector<uint8_t> data(512, 0x11);
        ASSERT_EQ(bdrv_pwrite(child, 0, 512, data.data(), 0), 0);
        ASSERT_EQ(bdrv_pwrite(child, 4 * KiB, 512, data.data(), BDRV_REQ_COMPRESSED), 0);
        bdrv_root_unref_child(child);
    }
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.event);
        BlockNode* bs = open_debug(std::string(R"({"event": ")") + c.event + R"(", "once": true})");
        ASSERT_NE(bs, nullptr);
        BdrvChild* child = attach(bs, false);
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(bdrv_pread(child, c.offset, 512, buf.data(), 0), -EIO);
        bdrv_root_unref_child(child);
    }
    // A rule on loading the refcount table fails the open.
    LocalError err;
    EXPECT_EQ(open_node(node_options(R"({"driver": "zcow2", "file": {"driver": "blkdebug", "inject-error": [)"
                                     R"({"event": "reftable_load"}], "image": {"driver": "file", "filename": ")" +
                                     image.path() + "\"}}}"),
                        BDRV_O_RDWR, err.out()),
              nullptr);
    BlockNode* bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
    expect_clean(bs, "after the failed reads");
    bdrv_unref(bs);
}

TEST_F(Zcow2EventTest, ASnapshotWhoseDeletionFailsStaysInTheTable) {
    create_image(12);
    {
        BlockNode* bs = open_debug("");
        SnapshotRecord sn;
        sn.name = "kept";
        int ret = 1;
        bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &sn); });
        ASSERT_EQ(ret, 0);
        bdrv_unref(bs);
    }
    // The first write after the open, the new snapshot table, fails.
    BlockNode* bs = open_debug(R"({"event": "none", "iotype": "write", "once": true, "immediately": true})");
    int ret = 1;
    bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_delete(zcow2_state(bs), nullptr, "kept", nullptr); });
    EXPECT_EQ(ret, -EIO);
    // A later table write keeps it.
    SnapshotRecord other;
    other.name = "other";
    bdrv_poll_co(bs, [&] { ret = zcow2_snapshot_create(zcow2_state(bs), &other); });
    EXPECT_EQ(ret, 0);
    bdrv_unref(bs);
    bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
    std::vector<SnapshotRecord> list;
    ASSERT_EQ(zcow2_snapshot_list(zcow2_state(bs), &list), 2);
    EXPECT_EQ(list[0].name, "kept");
    EXPECT_EQ(list[1].name, "other");
    expect_clean(bs, "after the failed deletion");
    bdrv_unref(bs);
}

TEST_F(Zcow2EventTest, AnImageWhoseMarkingCleanFailsStaysDirty) {
    // Lazy refcounts: the first write marks the image dirty. Once the data is written, L2 table writes fail.
    {
        BlockNode* file = open_node(file_options(image.path(), "lz-file"), BDRV_O_RDWR, &error_abort);
        create("lz-file", uint64_t(size), {16, 16, false, BLOCKDEV_ZCOW2_VERSION_V3, true});
        bdrv_unref(file);
    }
    BlockNode* bs = open_node(
        node_options(R"({"driver": "zcow2", "file": {"driver": "blkdebug", "set-state": [{"event": "write_aio", )"
                     R"("state": 1, "new_state": 2}], "inject-error": [{"event": "l2_update", "state": 2}], )"
                     R"("image": {"driver": "file", "filename": ")" +
                     image.path() + "\"}}}"),
        BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, true);
    const std::vector<uint8_t> data(4096, 0x21);
    ASSERT_EQ(bdrv_pwrite(child, 0, 4096, data.data(), 0), 0);
    ASSERT_TRUE(zcow2_state(bs)->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = zcow2_mark_clean(bs); });
    EXPECT_LT(ret, 0);
    // A later header rewrite must not call the image clean.
    EXPECT_TRUE(zcow2_state(bs)->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
    bdrv_root_unref_child(child);
}

TEST_F(Zcow2EventTest, DiscardsAndZeroWritesWaitForTheWriteThatAllocatesTheirCluster) {
    // A write into a new cluster stops at its data write, after it chose the cluster. A discard or zero write
    // of that cluster meanwhile must wait for it, not free the cluster that the write then links.
    for (const char* op : {"discard", "zero"}) {
        SCOPED_TRACE(op);
        create_image(12);
        BlockNode* bs = open_debug("");
        BdrvChild* child = attach(bs, true);
        ASSERT_EQ(bdrv_debug_breakpoint(bs, "write_aio", "stop"), 0);
        const std::vector<uint8_t> data(4096, 0x3c);
        int write_ret = 1, other_ret = 1;
        int finished = 0;
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                         write_ret = bdrv_pwrite(child, 8192, 4096, data.data(), 0);
                         finished++;
                     }));
        run_until([&] { return bdrv_debug_is_suspended(bs, "stop"); });
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                         other_ret = !strcmp(op, "discard") ? bdrv_pdiscard(child, 8192, 4096)
                                                            : bdrv_pwrite_zeroes(child, 8192, 4096, BDRV_REQ_UNMAP_OK);
                         finished++;
                     }));
        for (int i = 0; i < 5; i++) {
            aio_poll(zova_get_aio_context(), false);
        }
        ASSERT_EQ(bdrv_debug_resume(bs, "stop"), 0);
        run_until([&] { return finished == 2; });
        EXPECT_EQ(write_ret, 0);
        EXPECT_EQ(other_ret, 0);
        EXPECT_TRUE(read_all(child, 3 * 4096) == std::vector<uint8_t>(3 * 4096));
        expect_clean(bs, std::string("after the ") + op);
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2EventTest, APartialWriteIntoANewClusterZeroesItsRestOnlyWhereTheFileHoldsOldBytes) {
    // The rest of a new cluster past the end of the file, or over a hole that a discard made in it, reads as zero
    // already. A cluster that was freed while the file kept its bytes has to be zeroed around the data; a failure
    // of that zero write fails the write.
    constexpr int64_t cluster = 64 * KiB;
    struct Case {
        const char* what;
        bool freed_before;      ///< The write gets the cluster that a discard freed.
        bool file_keeps_bytes;  ///< The discard is not passed to the file.
    };
    constexpr Case cases[] = {{"past the end of the file", false, false},
                              {"over a freed cluster that the file dropped", true, false},
                              {"over a freed cluster whose bytes the file kept", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        create_image(16);
        const std::string discard = c.file_keeps_bytes ? R"("pass-discard-request": false, )" : "";
        if (c.freed_before) {
            BlockNode* bs = open_debug("", discard);
            BdrvChild* child = attach(bs, true);
            const std::vector<uint8_t> old(size_t(cluster), 0x5a);
            ASSERT_EQ(bdrv_pwrite(child, 2 * cluster, cluster, old.data(), 0), 0);
            ASSERT_EQ(bdrv_pdiscard(child, 2 * cluster, cluster), 0);
            bdrv_root_unref_child(child);
        }
        BlockNode* bs = open_debug(R"({"event": "cluster_alloc_space", "once": true})", discard);
        BdrvChild* child = attach(bs, true);
        const std::vector<uint8_t> data(4096, 0xc3);
        EXPECT_EQ(bdrv_pwrite(child, 5 * cluster + 4096, 4096, data.data(), 0), c.file_keeps_bytes ? -EIO : 0);
        if (c.file_keeps_bytes) {
            // The rule fires at each zeroing: without it, the write goes through.
            bdrv_root_unref_child(child);
            bs = open_debug("", discard);
            child = attach(bs, true);
            ASSERT_EQ(bdrv_pwrite(child, 5 * cluster + 4096, 4096, data.data(), 0), 0);
        }
        std::vector<uint8_t> expected(static_cast<size_t>(cluster));
        memcpy(expected.data() + 4096, data.data(), data.size());
        std::vector<uint8_t> got(size_t(cluster), 0xff);
        ASSERT_EQ(bdrv_pread(child, 5 * cluster, cluster, got.data(), 0), 0);
        EXPECT_TRUE(got == expected);
        bdrv_root_unref_child(child);
        bs = open_path(image.path(), BDRV_O_RDWR, &error_abort);
        expect_clean(bs, "after the partial write");
        child = attach(bs, false);
        ASSERT_EQ(bdrv_pread(child, 5 * cluster, cluster, got.data(), 0), 0);
        EXPECT_TRUE(got == expected);
        bdrv_root_unref_child(child);
    }
}

TEST_F(Zcow2EventTest, ARequestStoppedAtAnEventOfEachFamilyWaitsUntilResumed) {
    TempImage backing(64 * KiB);
    TempImage plain(64 * KiB);
    struct StopCase {
        const char* event;
        /// The graph: "zcow2" over the filter, "raw" over the filter, or the filter alone with a 4 KiB
        /// request alignment (so that a short write must read the rest of its block first).
        const char* graph;
        /// "write", "read", "write-read", "flush" or "short-write".
        const char* op;
    };
    constexpr StopCase cases[] = {
        {"pwritev_rmw_head", "filter", "short-write"},
        {"pwritev_rmw_after_tail", "filter", "short-write"},
        {"pwritev", "filter", "write"},
        {"cor_write", "filter-cor", "read"},
        {"write_aio", "zcow2", "write"},
        {"cluster_alloc", "zcow2", "write"},
        {"l2_update", "zcow2", "flush"},
        {"refblock_update_part", "zcow2", "flush"},
        {"flush_to_disk", "zcow2", "flush"},
        {"read_aio", "zcow2", "write-read"},
        {"read_backing_aio", "zcow2-backing", "read"},
        {"read_aio", "raw", "read"},
        {"write_aio", "raw", "write"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " on " + c.graph);
        create_image(9);
        const std::string file = R"({"driver": "file", "filename": ")" + plain.path() + "\"}";
        const std::string zcow2_over_backing =
            R"({"driver": "zcow2", "file": {"driver": "file", "filename": ")" + image.path() +
            R"("}, "backing": {"driver": "raw", "file": {"driver": "file", "filename": ")" + backing.path() + "\"}}}";
        std::string json;
        int flags = BDRV_O_RDWR;
        if (!strcmp(c.graph, "zcow2")) {
            json = R"({"driver": "zcow2", "file": {"driver": "blkdebug", "image": {"driver": "file", "filename": ")" +
                   image.path() + "\"}}}";
        } else if (!strcmp(c.graph, "zcow2-backing")) {
            json = R"({"driver": "zcow2", "file": {"driver": "blkdebug", "image": {"driver": "file", "filename": ")" +
                   image.path() + R"("}}, "backing": {"driver": "raw", "file": {"driver": "file", "filename": ")" +
                   backing.path() + "\"}}}";
        } else if (!strcmp(c.graph, "raw")) {
            json = R"({"driver": "raw", "file": {"driver": "blkdebug", "image": )" + file + "}}";
        } else if (!strcmp(c.graph, "filter")) {
            json = R"({"driver": "blkdebug", "align": 4096, "image": )" + file + "}";
        } else {
            // Copy-on-read in the filter: what the image leaves to its backing file is copied into it.
            json = R"({"driver": "blkdebug", "image": )" + zcow2_over_backing + "}";
            flags |= BDRV_O_COPY_ON_READ;
        }
        BlockNode* bs = open_node(node_options(json), flags, &error_abort);
        BdrvChild* child = attach(bs, true);
        ASSERT_EQ(bdrv_debug_breakpoint(bs, c.event, "stop"), 0);
        const std::vector<uint8_t> data(4096, 0x77);
        std::vector<uint8_t> buf(4096);
        int ret = 1;
        bool done = false;
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                         if (!strcmp(c.op, "write")) {
                             ret = bdrv_pwrite(child, 0, 4096, data.data(), 0);
                         } else if (!strcmp(c.op, "short-write")) {
                             ret = bdrv_pwrite(child, 100, 10, data.data(), 0);
                         } else if (!strcmp(c.op, "read")) {
                             ret = bdrv_pread(child, 0, 4096, buf.data(), 0);
                         } else if (!strcmp(c.op, "write-read")) {
                             ret = bdrv_pwrite(child, 0, 4096, data.data(), 0);
                             if (ret == 0) {
                                 ret = bdrv_pread(child, 0, 4096, buf.data(), 0);
                             }
                         } else {
                             ret = bdrv_pwrite(child, 0, 4096, data.data(), 0);
                             if (ret == 0) {
                                 ret = bdrv_flush(bs);
                             }
                         }
                         done = true;
                     }));
        run_until([&] { return done || bdrv_debug_is_suspended(bs, "stop"); });
        EXPECT_TRUE(bdrv_debug_is_suspended(bs, "stop"));
        EXPECT_FALSE(done);
        // Other turns of the loop leave it where it stopped.
        for (int i = 0; i < 5; i++) {
            aio_poll(zova_get_aio_context(), false);
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(bdrv_debug_resume(bs, "stop"), 0);
        run_until([&] { return done; });
        EXPECT_EQ(ret, 0);
        EXPECT_FALSE(bdrv_debug_is_suspended(bs, "stop"));
        EXPECT_EQ(bdrv_debug_resume(bs, "stop"), -ENOENT);
        bdrv_root_unref_child(child);
    }
}
}  // namespace
}  // namespace zova

namespace zova {
namespace {

using Zcow2FileTest = ImageFormatTest;

// The name of the data file in an image that someone else made names a file: never options in the "json:"
// form, nor a protocol, nor a driver that the user did not choose.
TEST_F(Zcow2FileTest, TheDataFileNameInTheImageIsOnlyEverAFileName) {
    const std::string data = dir + "/data";
    create("zcow2", "size=1M,data_file=" + data);
    const std::vector<uint8_t> original = file_bytes();
    const std::string stored(original.begin(), original.end());
    const size_t name_at = stored.find(data);
    ASSERT_NE(name_at, std::string::npos);
    ASSERT_EQ(be32_at(original, name_at - 8), ZCOW2_EXT_MAGIC_DATA_FILE);

    // The image as made opens its data file by the name it holds.
    BlockNode* bs = open("zcow2");
    EXPECT_EQ(zcow2_state(bs)->data_file->bs->filename, data);
    bdrv_unref(bs);

    for (const std::string& name : {std::string(R"(json:{"driver": "null-co", "size": 1048576})"),
                                    std::string("null-co://"), std::string("json:{\"driver\": \"raw\"}")}) {
        SCOPED_TRACE(name);
        // The extension holds the name in place of the original, and the list ends behind it.
        std::vector<uint8_t> bytes = original;
        const size_t ext = name_at - 8;
        std::fill(bytes.begin() + long(ext), bytes.begin() + long(ext) + 512, 0);
        store_be<uint32_t>(bytes.data() + ext, ZCOW2_EXT_MAGIC_DATA_FILE);
        store_be<uint32_t>(bytes.data() + ext + 4, uint32_t(name.size()));
        memcpy(bytes.data() + ext + 8, name.data(), name.size());
        set_file_bytes(bytes);
        LocalError err;
        BlockNode* opened = open("zcow2", BDRV_O_RDWR, err.out());
        EXPECT_FALSE(opened) << "opened the data file through "
                             << (opened ? zcow2_state(opened)->data_file->bs->drv->format_name : "");
        if (opened) {
            bdrv_unref(opened);
        } else {
            EXPECT_NE(std::string(err.message()).find(name), std::string::npos) << err.message();
        }
    }
}

}  // namespace
}  // namespace zova
