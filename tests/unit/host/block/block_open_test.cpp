// Opening nodes from options: file names, "json:" names, references, inherited and unused options.

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "host/block/core/block_backend.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// Opens block nodes from file names, option sets and references, then compares the resulting
// graph, error text or file contents with literal expectations. Cases that must succeed pass
// error_abort, while those that must fail collect their text in a LocalError. Images are temporary
// files whose paths are spliced into the JSON options. References taken by an open are dropped
// within the same test, parents before the children they were opened over, so that node and
// reference counts can be compared.
class BlockOpenTest : public MainLoopTest {};

TEST_F(BlockOpenTest, FileNameProbesAndJsonOptionsYieldToExplicitOnes) {
    TempImage image(4096);
    // A plain file name: the format is probed, and a raw image says so.
    BlockNode* bs = bdrv_open(image.path().c_str(), nullptr, nullptr, 0, &error_abort);
    EXPECT_STREQ(bdrv_get_format_name(bs), "raw");
    EXPECT_TRUE(bs->probed);
    EXPECT_EQ(bs->filename, image.path());
    EXPECT_STREQ(bdrv_get_format_name(bs->file->bs), "file");
    bdrv_unref(bs);

    // Options in the name, overridden by an explicit one.
    const std::string json = R"(json:{"driver": "raw", "read-only": false, "file": {"driver": "file", "filename": ")" +
                             image.path() + R"("}})";
    // The name says read-only false and the flags ask for read-write, yet the explicit true wins
    // over both, so the node must come out read-only.
    bs = bdrv_open(json.c_str(), nullptr, node_options(R"({"read-only": true})"), BDRV_O_RDWR, &error_abort);
    // Naming the driver in the options leaves nothing to probe, unlike the plain file name above.
    EXPECT_FALSE(bs->probed);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    bdrv_unref(bs);

    LocalError err;
    // An array is well-formed JSON, but options need an object, so the prefix alone does not make
    // the name acceptable.
    EXPECT_EQ(bdrv_open("json:[1]", nullptr, nullptr, 0, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Invalid JSON object given");
}

TEST_F(BlockOpenTest, OpenFailuresNameTheirCause) {
    TempImage image(4096);
    // Counted before any open, so that each failure can be shown to leave no node behind,
    // including a child that was opened before its parent was refused.
    const size_t before = all_nodes().size();
    // In these rows '@' stands for the path of the temporary image, which is not known until the
    // test runs.
    const struct {
        std::string json;
        const char* message;
    } cases[] = {
        {R"({"driver": "raw", "bogus": 1, "file": {"driver": "file", "filename": "@"}})",
         "Block format 'raw' does not support the option 'bogus'"},
        {R"({"driver": "file", "filename": "@", "bogus": 1})",
         "Block protocol 'file' doesn't support the option 'bogus'"},
        {R"({"driver": "nope"})", "Unknown driver 'nope'"},
        {R"({"driver": "raw", "file": {"driver": "file", "filename": "@"}, "force-share": true})",
         "force-share=on can only be used with read-only images"},
        {R"({"driver": "raw", "detect-zeroes": "unmap", "file": {"driver": "file", "filename": "@"}})",
         "setting detect-zeroes to unmap is not allowed without setting discard operation to unmap"},
        {R"({"driver": "raw"})", "A block device must be specified for \"file\""},
        {R"({"read-only": true})", "Must specify either driver or file"},
    };
    for (const auto& c : cases) {
        std::string json = c.json;
        // One replacement is made per row, so a row can hold the path once; rows without '@', such
        // as the unknown driver, are used as they stand.
        if (const size_t at = json.find('@'); at != std::string::npos) {
            json.replace(at, 1, image.path());
        }
        LocalError err;
        // Each row is opened read-write, which is what makes the force-share row fail.
        EXPECT_EQ(open_node(node_options(json), BDRV_O_RDWR, err.out()), nullptr) << json;
        EXPECT_STREQ(err.message(), c.message) << json;
        EXPECT_EQ(all_nodes().size(), before) << json;
    }
}

TEST_F(BlockOpenTest, ReferencesAndChildrenInheritFromTheirParent) {
    TempImage image(4096);
    // This reference belongs to the test. The raw node's child link adds the second one, hence the
    // count of 2 below.
    BlockNode* file = open_node(file_options(image.path(), "file0"), BDRV_O_RDWR, &error_abort);
    BlockNode* bs = open_node(node_options(R"({"driver": "raw", "file": "file0", "cache": {"direct": false}})"),
                              BDRV_O_RDWR, &error_abort);
    EXPECT_EQ(bs->file->bs, file);
    EXPECT_EQ(file->refcnt, 2);
    // The node names its child in its own options, as a reference.
    bdrv_refresh_filename(bs);
    EXPECT_EQ(bs->filename, image.path());

    // A reference takes the node as it is: no new name or options.
    LocalError err;
    // The name "file0" exists, so it is the added option that causes the refusal.
    EXPECT_EQ(bdrv_open(nullptr, "file0", node_options(R"({"read-only": true})"), 0, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Cannot reference an existing block device with additional options or a new filename");
    // With neither name nor options the existing node comes back with one more reference: the
    // count goes from 2 to 3, then to 2 after dropping same and to 1 after dropping bs.
    BlockNode* same = bdrv_open(nullptr, "file0", nullptr, 0, &error_abort);
    EXPECT_EQ(same, file);
    bdrv_unref(same);
    bdrv_unref(bs);
    EXPECT_EQ(file->refcnt, 1);
    bdrv_unref(file);

    // A child opened inline inherits the parent's read-only state.
    bs = open_node(raw_over_file_options(image.path()), 0, &error_abort);
    // The parent was opened with flags 0, without BDRV_O_RDWR, and the child follows it.
    EXPECT_TRUE(bdrv_is_read_only(bs->file->bs));
    EXPECT_EQ(bs->file->bs->inherits_from, bs);
    bdrv_unref(bs);
}

TEST_F(BlockOpenTest, RelativeNamesResolveAgainstTheImage) {
    // The name replaces what follows the base's last slash, or what follows the protocol's colon
    // when there is no slash: "proto:/dir/image" keeps "proto:/dir/", while "proto:image" keeps
    // "proto:". An absolute name ignores the base.
    const struct {
        const char* base;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/a/b/image", "back", "/a/b/back"},
        {"/a/b/image", "/abs", "/abs"},
        {"proto:image", "back", "proto:back"},
        {"proto:/dir/image", "back", "proto:/dir/back"},
        {"image", "back", "back"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_combine(c.base, c.name), c.expected) << c.base;
    }
    LocalError err;
    // A "json:" name has no directory to resolve against, so the result is an empty string and the
    // error tells why.
    EXPECT_EQ(bdrv_get_full_backing_filename_from_filename("json:{}", "back", err.out()), "");
    EXPECT_STREQ(err.message(), "Cannot use relative backing file names for 'json:{}'");
    // A name with its own protocol prefix is already complete, so the base is left out.
    EXPECT_EQ(bdrv_get_full_backing_filename_from_filename("/x/y", "proto:z", &error_abort), "proto:z");
}

TEST_F(BlockOpenTest, NodeNamesAreChecked) {
    TempImage image(4096);
    // The two lengths sit on either side of the limit: 31 characters are accepted and 32 are
    // refused.
    BlockNode* bs = open_node(file_options(image.path(), std::string(31, 'n').c_str()), 0, &error_abort);
    LocalError err;
    EXPECT_EQ(open_node(file_options(image.path(), std::string(32, 'n').c_str()), 0, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Node name too long");
    bdrv_unref(bs);
}

TEST_F(BlockOpenTest, FileResizesPreallocateAsAsked) {
    TempImage image(0);
    const std::string json = R"({"driver": "file", "filename": ")" + image.path() + R"("})";
    BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR, &error_abort);
    struct stat st;
    struct Case {
        int64_t size;
        PreallocMode mode;
        int ret;
        const char* message;
    };
    // The order matters, as every row resizes the same file from the size the last success left.
    // It grows to 64, 256 and 512 KiB, the two refused rows change nothing, and the final row
    // shrinks it to 8192 without preallocation.
    for (const Case& c : std::vector<Case>{
             {64 * 1024, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr},
             {256 * 1024, PreallocMode::PREALLOC_MODE_FULL, 0, nullptr},
             {512 * 1024, PreallocMode::PREALLOC_MODE_FALLOC, 0, nullptr},
             {4096, PreallocMode::PREALLOC_MODE_FULL, -ENOTSUP, "Cannot use preallocation for shrinking files"},
             {1024 * 1024, PreallocMode::PREALLOC_MODE_METADATA, -ENOTSUP, "Unsupported preallocation mode: metadata"},
             {8192, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr},
         }) {
        SCOPED_TRACE(c.size);
        LocalError err;
        EXPECT_EQ(blk_truncate(blk, c.size, true, c.mode, 0, err.out()), c.ret);
        if (c.message) {
            EXPECT_STREQ(err.message(), c.message);
        } else {
            // The size is taken from the host's file system rather than from the backend, so the
            // file itself must have changed.
            ASSERT_EQ(stat(image.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_size, c.size);
            if (c.mode != PreallocMode::PREALLOC_MODE_OFF) {
                // What the file grew by has its blocks: only the first 64 KiB may be sparse.
                EXPECT_GE(int64_t{st.st_blocks} * 512, c.size - 64 * 1024);
            }
        }
    }
    blk_unref(blk);
}

TEST_F(BlockOpenTest, InvalidatingTheCacheDropsTheFilesPages) {
    TempImage image(64 * 1024);
    struct statfs fs;
    if (statfs(image.path().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "a file in memory has no cache to drop";
    }
    const std::string json =
        R"({"driver": "file", "x-check-cache-dropped": true, "filename": ")" + image.path() + R"("})";
    BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR, &error_abort);
    std::vector<uint8_t> buf(64 * 1024, 0x42);
    ASSERT_EQ(blk_pwrite(blk, 0, 64 * 1024, buf.data(), 0), 0);
    // The written pages are flushed and dropped; the check finds none of them left.
    int ret = -1;
    LocalError err;
    // Invalidation is a coroutine, so it is polled to its end here; ret starts at -1 so that a
    // result never stored cannot pass for success.
    bdrv_poll_co(blk_root_bs(blk), [&] { ret = bdrv_co_invalidate_cache(blk_root_bs(blk), err.out()); });
    EXPECT_EQ(ret, 0) << err.message();
    std::vector<uint8_t> back(64 * 1024);
    // Reading after the drop shows that the written data reached the file and was not lost with
    // its pages.
    ASSERT_EQ(blk_pread(blk, 0, 64 * 1024, back.data(), 0), 0);
    EXPECT_TRUE(back == buf);
    blk_unref(blk);
}

TEST_F(BlockOpenTest, FileZeroWritesReadBackAsZeros) {
    for (const BdrvReqFlags flags : {BdrvReqFlags{0}, BdrvReqFlags{BDRV_REQ_UNMAP_OK}}) {
        SCOPED_TRACE(flags);
        // A new image for each flag value keeps the second pass from starting on ranges the first
        // has already zeroed.
        TempImage image(0);
        std::vector<uint8_t> model(64 * 1024);
        std::mt19937 rng(3);
        for (auto& byte : model) {
            // Setting the low bit makes every byte non-zero, so a zero read back can come only
            // from a zero write. The fixed seed repeats the same data on each run.
            byte = static_cast<uint8_t>(rng() | 1);
        }
        FILE* f = fopen(image.path().c_str(), "wb");
        fwrite(model.data(), 1, model.size(), f);
        fclose(f);
        const std::string json = R"({"driver": "file", "filename": ")" + image.path() + R"("})";
        BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR, &error_abort);
        // The gaps at 4096 to 8192 and 24576 to 40960 keep their data and would show zeroing that
        // spills over. The last range ends exactly at the end of the file, 40960 + 24576 = 65536.
        for (const auto& [offset, bytes] :
             std::vector<std::pair<int64_t, int64_t>>{{0, 4096}, {8192, 16384}, {40960, 24576}}) {
            ASSERT_EQ(blk_pwrite_zeroes(blk, offset, bytes, flags), 0);
            std::fill(model.begin() + offset, model.begin() + offset + bytes, 0);
        }
        std::vector<uint8_t> back(model.size());
        ASSERT_EQ(blk_pread(blk, 0, static_cast<int64_t>(back.size()), back.data(), 0), 0);
        EXPECT_TRUE(back == model);
        // Zeroing up to the end, with or without unmapping, must not change the length.
        EXPECT_EQ(blk_getlength(blk), 64 * 1024);
        blk_unref(blk);
    }
}

}  // namespace
}  // namespace zova
