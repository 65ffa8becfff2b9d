// The preallocating filter: zero writes inside the area it zeroed ahead are answered without a write, and only
// there.

#include <string>
#include <vector>

#include "base/util/units.h"
#include "host/block/core/block_int.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class PreallocateTest : public MainLoopTest {};

TEST_F(PreallocateTest, DataWrittenBelowTheEndIsNotTakenForZeroesByALaterZeroWrite) {
    TempImage file(0);
    BlockNode* bs = open_node(
        node_options(R"({"driver": "preallocate", "file": {"driver": "file", "filename": ")" + file.path() + "\"}}"),
        BDRV_O_RDWR, &error_abort);
    BdrvChild* child = bdrv_root_attach_child(bs, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                              BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
                                              const_cast<char*>("test"), &error_abort);
    // A zero write that grows the file: the filter zeroes ahead, and the range reads as zeroes.
    ASSERT_EQ(bdrv_pwrite_zeroes(child, 0, 64 * KiB, 0), 0);
    // Data below the end of what was written, then a zero write over it that reaches past that end.
    std::vector<uint8_t> data(4 * KiB, 0xab);
    ASSERT_EQ(bdrv_pwrite(child, 0, int64_t(data.size()), data.data(), 0), 0);
    ASSERT_EQ(bdrv_pwrite_zeroes(child, 0, 128 * KiB, 0), 0);
    std::vector<uint8_t> back(4 * KiB, 0xff);
    ASSERT_EQ(bdrv_pread(child, 0, int64_t(back.size()), back.data(), 0), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(4 * KiB, 0));
    bdrv_root_unref_child(child);
    // The zeroes reached the file.
    EXPECT_EQ(file.bytes(0, 4 * KiB), std::vector<uint8_t>(4 * KiB, 0));
}

}  // namespace
}  // namespace zova
