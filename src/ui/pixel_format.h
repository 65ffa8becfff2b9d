// Pixel layouts: between pixman format codes, PixelFormat descriptions and DRM four-character codes, and the
// line buffers through which pixels are converted one scan line at a time.

#pragma once

#include <pixman.h>

#include <bit>
#include <cstdint>

namespace zova {

struct DisplayChangeListener;

/// Formats named by their bytes in memory, whatever the host's byte order.
inline constexpr pixman_format_code_t ZOVA_PIXMAN_BYTES_RGB =
    std::endian::native == std::endian::little ? PIXMAN_b8g8r8 : PIXMAN_r8g8b8;
inline constexpr pixman_format_code_t ZOVA_PIXMAN_BYTES_RGBA =
    std::endian::native == std::endian::little ? PIXMAN_a8b8g8r8 : PIXMAN_r8g8b8a8;

struct PixelFormat {
    uint8_t bits_per_pixel = 0;
    uint8_t bytes_per_pixel = 0;
    uint8_t depth = 0;
    uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
    uint8_t rshift = 0, gshift = 0, bshift = 0, ashift = 0;
    uint8_t rmax = 0, gmax = 0, bmax = 0, amax = 0;
    uint8_t rbits = 0, gbits = 0, bbits = 0, abits = 0;
};

PixelFormat zova_pixelformat_from_pixman(pixman_format_code_t format);
/// 0 when no host format has that depth.
pixman_format_code_t zova_host_pixman_format(int bpp, bool native_endian);
int zova_pixman_get_type(int rshift, int gshift, int bshift);
/// 0 when pixman cannot read the layout.
pixman_format_code_t zova_pixman_get_format(const PixelFormat& pf);
bool zova_pixman_check_format(DisplayChangeListener* dcl, pixman_format_code_t format);
pixman_format_code_t zova_fourcc_to_pixman(uint32_t fourcc);
uint32_t zova_pixman_to_fourcc(pixman_format_code_t format);

pixman_image_t* zova_pixman_linebuf_create(pixman_format_code_t format, int width);
void zova_pixman_linebuf_fill(pixman_image_t* linebuf, pixman_image_t* image, int width, int x, int y);
void zova_pixman_linebuf_copy(pixman_image_t* image, int width, int x, int y, pixman_image_t* linebuf);
pixman_image_t* zova_pixman_mirror_create(pixman_format_code_t format, pixman_image_t* image);
void zova_pixman_drop_image(pixman_image_t* image);
pixman_color_t zova_pixman_color(const PixelFormat& pf, uint32_t color);

/// `font` holds `height` bytes for each of its characters, one byte a row, bit 7 leftmost.
pixman_image_t* zova_pixman_glyph_from_vgafont(int height, const uint8_t* font, unsigned ch);
void zova_pixman_glyph_render(pixman_image_t* glyph, pixman_image_t* surface, const pixman_color_t* fgcol,
                              const pixman_color_t* bgcol, int x, int y, int cw, int ch);

}  // namespace zova
