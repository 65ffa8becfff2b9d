// The colour palette of the VNC encoders: indices in insertion order, the limit, and the shared buckets.

#include "ui/vnc/palette.h"

#include <gtest/gtest.h>

namespace zova {
namespace {

TEST(Palette, IndicesFollowInsertionAndTheLimitHolds) {
    PixelPalette* p = palette_create(2, 32);
    EXPECT_EQ(palette_index_of(p, 5), -1);
    bool found = true;
    EXPECT_EQ(palette_color_at(p, 0, &found), 0xffffffffu);
    EXPECT_FALSE(found);
    EXPECT_EQ(palette_add(p, 0xa), 1);
    EXPECT_EQ(palette_add(p, 0xa), 1);  // the same colour twice is one entry
    EXPECT_EQ(palette_add(p, 0xb), 2);
    EXPECT_EQ(palette_add(p, 0xc), 0);  // full
    EXPECT_EQ(palette_index_of(p, 0xa), 0);
    EXPECT_EQ(palette_index_of(p, 0xb), 1);
    EXPECT_EQ(palette_index_of(p, 0xc), -1);
    EXPECT_EQ(palette_color_at(p, 1, &found), 0xbu);
    EXPECT_TRUE(found);

    palette_reset(p, 0, 32);
    EXPECT_EQ(palette_add(p, 1), 0);
    palette_free(p);
}

TEST(Palette, ColoursSharingABucketKeepTheirIndices) {
    PixelPalette* p = palette_create(256, 16);
    // Both hash to bucket 1 with 16-bit pixels.
    EXPECT_EQ(palette_add(p, 0x0001), 1);
    EXPECT_EQ(palette_add(p, 0x0100), 2);
    EXPECT_EQ(palette_index_of(p, 0x0001), 0);
    EXPECT_EQ(palette_index_of(p, 0x0100), 1);
    palette_reset(p, 256, 8);
    for (uint32_t c = 0; c < 256; c++) {
        ASSERT_EQ(palette_add(p, 0x30 ^ c), int(c + 1));
    }
    EXPECT_EQ(palette_add(p, 0x1000), 0);
    uint32_t colours[256];
    EXPECT_EQ(palette_to_array(p, colours), 256u);
    for (uint32_t c = 0; c < 256; c++) {
        EXPECT_EQ(colours[c], 0x30 ^ c);
    }
    palette_free(p);
}

}  // namespace
}  // namespace zova
