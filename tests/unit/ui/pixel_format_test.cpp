// Pixel formats: the layouts worked out from pixman codes, the codes back from layouts, colours and glyphs.

#include <gtest/gtest.h>

#include "ui/pixel_format.h"

namespace zova {
namespace {

TEST(PixelFormat, FromPixman) {
    const PixelFormat x = zova_pixelformat_from_pixman(PIXMAN_x8r8g8b8);
    EXPECT_EQ(x.bits_per_pixel, 32);
    EXPECT_EQ(x.bytes_per_pixel, 4);
    EXPECT_EQ(x.depth, 24);
    EXPECT_EQ(x.rshift, 16);
    EXPECT_EQ(x.gshift, 8);
    EXPECT_EQ(x.bshift, 0);
    EXPECT_EQ(x.ashift, 24);
    EXPECT_EQ(x.abits, 0);
    EXPECT_EQ(x.amask, 0u);
    EXPECT_EQ(x.rmask, 0xff0000u);

    const PixelFormat r = zova_pixelformat_from_pixman(PIXMAN_r5g6b5);
    EXPECT_EQ(r.rmask, 0xf800u);
    EXPECT_EQ(r.gmask, 0x07e0u);
    EXPECT_EQ(r.bmask, 0x001fu);

    const PixelFormat b = zova_pixelformat_from_pixman(PIXMAN_b8g8r8x8);
    EXPECT_EQ(b.bshift, 24);
    EXPECT_EQ(b.gshift, 16);
    EXPECT_EQ(b.rshift, 8);
}

TEST(PixelFormat, RoundTripsAndHostFormats) {
    for (pixman_format_code_t format : {PIXMAN_x8r8g8b8, PIXMAN_r5g6b5, PIXMAN_b8g8r8x8, PIXMAN_a8b8g8r8}) {
        EXPECT_EQ(zova_pixman_get_format(zova_pixelformat_from_pixman(format)), format) << std::hex << format;
    }
    EXPECT_EQ(zova_host_pixman_format(8, true), 0);
    EXPECT_EQ(zova_host_pixman_format(16, true), PIXMAN_r5g6b5);
    EXPECT_EQ(zova_host_pixman_format(32, false), PIXMAN_b8g8r8x8);
    EXPECT_EQ(zova_host_pixman_format(16, false), 0);
    EXPECT_EQ(zova_pixman_get_type(0, 8, 0), 0);
    EXPECT_TRUE(zova_pixman_check_format(nullptr, PIXMAN_r5g6b5));
    EXPECT_FALSE(zova_pixman_check_format(nullptr, PIXMAN_a8b8g8r8));
}

TEST(PixelFormat, Fourcc) {
    constexpr uint32_t xr24 = 'X' | 'R' << 8 | '2' << 16 | '4' << 24;
    EXPECT_EQ(zova_fourcc_to_pixman(xr24), PIXMAN_x8r8g8b8);
    EXPECT_EQ(zova_pixman_to_fourcc(PIXMAN_x8r8g8b8), xr24);
    EXPECT_EQ(zova_fourcc_to_pixman(0x12345678), 0);
    EXPECT_EQ(zova_pixman_to_fourcc(PIXMAN_r5g6b5), 0u);
}

TEST(PixelFormat, Colour) {
    const pixman_color_t c = zova_pixman_color(zova_pixelformat_from_pixman(PIXMAN_r5g6b5), 0xf800 | 0x3f << 5);
    EXPECT_EQ(c.red, 0xf800);
    EXPECT_EQ(c.green, 0xfc00);
    EXPECT_EQ(c.blue, 0);
    EXPECT_EQ(c.alpha, 0);
}

TEST(PixelFormat, GlyphAndLineBuffers) {
    uint8_t font[2 * 2] = {0, 0, 0x81, 0x40};
    pixman_image_t* glyph = zova_pixman_glyph_from_vgafont(2, font, 1);
    auto* bits = reinterpret_cast<uint8_t*>(pixman_image_get_data(glyph));
    const int stride = pixman_image_get_stride(glyph);
    EXPECT_EQ(bits[0], 0xff);
    EXPECT_EQ(bits[1], 0x00);
    EXPECT_EQ(bits[7], 0xff);
    EXPECT_EQ(bits[stride + 1], 0xff);

    // A glyph drawn white on blue into the second cell of a 16x2 picture.
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 16, 2, nullptr, 0);
    const pixman_color_t white{0xffff, 0xffff, 0xffff, 0xffff}, blue{0, 0, 0xffff, 0xffff};
    zova_pixman_glyph_render(glyph, dst, &white, &blue, 1, 0, 8, 2);
    auto* px = pixman_image_get_data(dst);
    EXPECT_EQ(px[0] & 0xffffff, 0u);
    EXPECT_EQ(px[8] & 0xffffff, 0xffffffu);
    EXPECT_EQ(px[9] & 0xffffff, 0x0000ffu);

    // Through a line buffer into bytes R, G, B.
    px[3] = 0x00123456;
    pixman_image_t* line = zova_pixman_linebuf_create(ZOVA_PIXMAN_BYTES_RGB, 16);
    zova_pixman_linebuf_fill(line, dst, 16, 0, 0);
    auto* rgb = reinterpret_cast<uint8_t*>(pixman_image_get_data(line));
    EXPECT_EQ(rgb[9], 0x12);
    EXPECT_EQ(rgb[10], 0x34);
    EXPECT_EQ(rgb[11], 0x56);
    zova_pixman_linebuf_copy(dst, 16, 0, 1, line);
    EXPECT_EQ(px[pixman_image_get_stride(dst) / 4 + 3] & 0xffffff, 0x123456u);

    zova_pixman_drop_image(line);
    zova_pixman_drop_image(dst);
    zova_pixman_drop_image(glyph);
    zova_pixman_drop_image(nullptr);
}

}  // namespace
}  // namespace zova
