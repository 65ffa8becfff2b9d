// The image creation and amendment commands refuse drivers that the format allow-lists do not permit for
// writing, before they look at anything else of the driver.

#include "schema/block_create.h"
#include "host/block/core/block.h"
#include "schema/block_core.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class BlockCreateTest : public MainLoopTest {
protected:
    ~BlockCreateTest() override { bdrv_format_allow_lists() = {}; }
};

TEST_F(BlockCreateTest, AllowListsDecideWhichDriversMayWrite) {
    const BlockDriver* file = bdrv_find_format("file");
    const BlockDriver* raw = bdrv_find_format("raw");
    ASSERT_TRUE(file && raw);
    EXPECT_TRUE(bdrv_is_whitelisted(file, false));  // empty lists allow everything
    bdrv_format_allow_lists() = {.read_write = {"raw"}, .read_only = {"file"}};
    EXPECT_TRUE(bdrv_is_whitelisted(raw, false));
    EXPECT_TRUE(bdrv_is_whitelisted(raw, true));
    EXPECT_FALSE(bdrv_is_whitelisted(file, false));
    EXPECT_TRUE(bdrv_is_whitelisted(file, true));
    EXPECT_FALSE(bdrv_is_whitelisted(bdrv_find_format("zcow2"), true));
}

TEST_F(BlockCreateTest, CreateAndAmendRefuseADriverNotAllowedForWriting) {
    TempImage image(4096);
    BlockNode* bs = open_node(file_options(image.path(), "amended"), BDRV_O_RDWR, &error_abort);

    BlockdevCreateOptions create{.driver = BlockdevDriver::BLOCKDEV_DRIVER_FILE,
                                 .u = BlockdevCreateOptionsFile{.filename = image.path() + ".new", .size = 4096}};
    BlockdevAmendOptions amend{.driver = BlockdevDriver::BLOCKDEV_DRIVER_FILE};
    const struct {
        BlockFormatAllowLists lists;
        const char* message;
    } cases[] = {
        // Read-only use is not enough for either command.
        {{.read_write = {"raw"}, .read_only = {"file"}}, "Driver is not whitelisted"},
        // An allowed driver goes on to the next check, which the file driver fails for amendment only.
        {{.read_write = {"file"}, .read_only = {}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "allowed");
        bdrv_format_allow_lists() = c.lists;
        LocalError err;
        zmp_x_blockdev_amend("amend-job", "amended", amend, std::nullopt, err.out());
        EXPECT_STREQ(err.message(), c.message ? c.message : "Driver does not support x-blockdev-amend");
        if (c.message) {
            err.reset();
            zmp_blockdev_create("create-job", create, err.out());
            EXPECT_STREQ(err.message(), c.message);
        }
    }
    EXPECT_EQ(access((image.path() + ".new").c_str(), F_OK), -1);
    bdrv_unref(bs);
}

}  // namespace
}  // namespace zova
