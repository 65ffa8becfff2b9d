// Pointer images: size limits, references, and the monochrome forms.

#include "ui/cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace zova {
namespace {

TEST(Cursor, SizeLimitAndReferences) {
    EXPECT_EQ(cursor_create(513, 1), nullptr);
    ZovaCursor* c = cursor_create(512, 512);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->refcount, 1);
    cursor_ref(c);
    cursor_release(c);
    EXPECT_EQ(c->refcount, 1);  // still alive after the first release
    cursor_release(c);
    cursor_release(nullptr);
}

TEST(Cursor, InvertingPixelsGetAnOutline) {
    // 3 x 3, every pixel masked (screen kept), the middle one set in a distinct image: it inverts the screen.
    ZovaCursor* c = cursor_create(3, 3);
    const uint8_t mask[3] = {0xe0, 0xe0, 0xe0};
    const uint8_t image[3] = {0x00, 0x40, 0x00};
    cursor_fill_mono(c, 0x00ff00, 0x0000ff, image, true, mask);
    EXPECT_EQ(c->data[4], 0xff00ff00u);
    for (int i : {1, 3, 5, 7}) {
        EXPECT_EQ(c->data[i], 0xff0000ffu) << i;
    }
    for (int i : {0, 2, 6, 8}) {
        EXPECT_EQ(c->data[i], 0u) << i;
    }
    cursor_release(c);
}

TEST(Cursor, BuiltinArrowMaskMarksItsPixels) {
    ZovaCursor* c = cursor_builtin();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 32);
    EXPECT_EQ(c->data[0], 0xff000000u);           // "X" black
    EXPECT_EQ(c->data[2 * 32 + 1], 0xffffffffu);  // "." white
    std::vector<uint8_t> mask(size_t(cursor_mono_bpl(c)) * 32);
    cursor_get_mono_mask(c, false, mask.data());
    int set = 0, opaque = 0;
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 32; x++) {
            set += mask[size_t(y * 4 + x / 8)] >> (7 - x % 8) & 1;
            opaque += (c->data[y * 32 + x] >> 24) == 0xff;
        }
    }
    EXPECT_EQ(set, opaque);
    EXPECT_GT(set, 50);
    std::vector<uint8_t> black(mask.size());
    cursor_get_mono_image(c, 0, black.data());
    EXPECT_EQ(black[0] & 0x80, 0x80);
    cursor_release(c);
    ZovaCursor* hidden = cursor_builtin_hidden();
    cursor_get_mono_mask(hidden, false, mask.data());
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 0), std::ssize(mask));
    cursor_release(hidden);
}

}  // namespace
}  // namespace zova
