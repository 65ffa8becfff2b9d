// The writable image formats against a plain model of the disk: random writes of random sizes at random
// offsets, read back whole, again after the image is closed and opened anew, and checked clean.

#include <random>

#include "base/util/units.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

using ImageFormatModelTest = ImageFormatTest;

TEST_F(ImageFormatModelTest, RandomWritesAgreeWithModel) {
    const struct {
        const char* format;
        const char* options;
        int64_t size;
    } layouts[] = {
        {"vdi", "size=6M", 6 * MiB},
        {"vdi", "size=6M,static=on", 6 * MiB},
        {"vpc", "size=6M,force_size=on", 6 * MiB},
        {"vpc", "size=6M,force_size=on,subformat=fixed", 6 * MiB},
        {"vhdx", "size=6M,block_size=1M", 6 * MiB},
        {"vhdx", "size=6M,block_size=1M,block_state_zero=off", 6 * MiB},
        {"zcow", "size=6M", 6 * MiB},
        {"parallels", "size=6M,cluster_size=64K", 6 * MiB},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::string(layout.format) + " " + layout.options);
        create(layout.format, layout.options);
        std::mt19937 rng(uint32_t(std::hash<std::string>{}(layout.options)));
        std::vector<uint8_t> model(size_t(layout.size), 0);
        BlockNode* bs = open(layout.format);
        BlockBackend* blk = backend(bs);
        for (int i = 0; i < 60; i++) {
            const int64_t bytes = 1 + int64_t(rng() % (i % 4 == 0 ? 3 * MiB : 20000));
            const int64_t offset = int64_t(rng() % uint64_t(layout.size - bytes + 1));
            std::vector<uint8_t> data(static_cast<size_t>(bytes));
            for (uint8_t& x : data) {
                x = uint8_t(rng());
            }
            write(blk, offset, data);
            std::copy(data.begin(), data.end(), model.begin() + offset);
            if (i % 15 == 14) {
                EXPECT_EQ(read(blk, 0, layout.size), model);
            }
        }
        blk_unref(blk);
        bdrv_unref(bs);

        bs = open(layout.format, 0);
        blk = backend(bs);
        EXPECT_EQ(read(blk, 0, layout.size), model);
        if (bs->drv->bdrv_co_check) {
            const BdrvCheckResult res = check(bs);
            EXPECT_EQ(res.corruptions, 0);
        }
        blk_unref(blk);
        bdrv_unref(bs);
    }
}

}  // namespace
}  // namespace zova
