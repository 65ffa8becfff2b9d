// Pixel layouts and the pixman helpers that convert between them.

#include "ui/pixel_format.h"

#include <cstddef>

#include "base/util/assertions.h"

namespace zova {

// Describes pixel layouts as shifts, widths and masks, translates them to and from pixman and
// four-character codes, and wraps the pixman compositing used for line buffers and font glyphs.
// The lookups that find no match return 0, which callers must check, while a code whose channel
// order has no case here stops at an assertion. Line buffers are one row high: a row is filled
// from an image, converted by pixman on the way, and can be copied back to another image. Images
// made here belong to the caller.
PixelFormat zova_pixelformat_from_pixman(pixman_format_code_t format) {
    PixelFormat pf;
    const int bpp = PIXMAN_FORMAT_BPP(format);
    pf.bits_per_pixel = static_cast<uint8_t>(bpp);
    pf.bytes_per_pixel = static_cast<uint8_t>(bpp / 8);
    pf.abits = static_cast<uint8_t>(PIXMAN_FORMAT_A(format));
    pf.rbits = static_cast<uint8_t>(PIXMAN_FORMAT_R(format));
    pf.gbits = static_cast<uint8_t>(PIXMAN_FORMAT_G(format));
    pf.bbits = static_cast<uint8_t>(PIXMAN_FORMAT_B(format));
    pf.depth = static_cast<uint8_t>(pf.abits + pf.rbits + pf.gbits + pf.bbits);
    const int r = pf.rbits, g = pf.gbits, b = pf.bbits;
    switch (PIXMAN_FORMAT_TYPE(format)) {
    // These two orders pack upward from bit 0, so unused bits end up at the top. For r5g6b5 that
    // gives blue at 0, green at 5 and red at 11.
    case PIXMAN_TYPE_ARGB:
        pf.ashift = static_cast<uint8_t>(b + g + r), pf.rshift = static_cast<uint8_t>(b + g);
        pf.gshift = static_cast<uint8_t>(b), pf.bshift = 0;
        break;
    case PIXMAN_TYPE_ABGR:
        pf.ashift = static_cast<uint8_t>(r + g + b), pf.bshift = static_cast<uint8_t>(r + g);
        pf.gshift = static_cast<uint8_t>(r), pf.rshift = 0;
        break;
    // These two orders pack downward from the top bit, so the shifts start from the pixel size.
    // For b8g8r8x8 blue is at 24, green at 16 and red at 8, with the padding below.
    case PIXMAN_TYPE_BGRA:
        pf.bshift = static_cast<uint8_t>(bpp - b), pf.gshift = static_cast<uint8_t>(bpp - (b + g));
        pf.rshift = static_cast<uint8_t>(bpp - (b + g + r)), pf.ashift = 0;
        break;
    case PIXMAN_TYPE_RGBA:
        pf.rshift = static_cast<uint8_t>(bpp - r), pf.gshift = static_cast<uint8_t>(bpp - (r + g));
        pf.bshift = static_cast<uint8_t>(bpp - (r + g + b)), pf.ashift = 0;
        break;
    default: assert_not_reached();
    }
    // A channel of no bits gets a maximum of 0 and so an empty mask. Five bits of red at shift 11
    // give 31 and 0xf800.
    pf.rmax = static_cast<uint8_t>((1u << pf.rbits) - 1);
    pf.gmax = static_cast<uint8_t>((1u << pf.gbits) - 1);
    pf.bmax = static_cast<uint8_t>((1u << pf.bbits) - 1);
    pf.amax = static_cast<uint8_t>((1u << pf.abits) - 1);
    pf.rmask = uint32_t{pf.rmax} << pf.rshift;
    pf.gmask = uint32_t{pf.gmax} << pf.gshift;
    pf.bmask = uint32_t{pf.bmax} << pf.bshift;
    pf.amask = uint32_t{pf.amax} << pf.ashift;
    return pf;
}

// Here 15 is a colour depth: x1r5g5b5 still takes 16 bits a pixel. In the foreign byte order only
// 24 and 32 have an answer.
pixman_format_code_t zova_host_pixman_format(int bpp, bool native_endian) {
    if (native_endian) {
        switch (bpp) {
        case 15: return PIXMAN_x1r5g5b5;
        case 16: return PIXMAN_r5g6b5;
        case 24: return PIXMAN_r8g8b8;
        case 32: return PIXMAN_x8r8g8b8;
        }
    } else {
        switch (bpp) {
        case 24: return PIXMAN_b8g8r8;
        case 32: return PIXMAN_b8g8r8x8;
        }
    }
    return pixman_format_code_t(0);
}

// The order of the shifts names the type, and whether the lowest channel starts at bit 0 tells
// padding above from padding below: 16, 8, 0 is ARGB, but 24, 16, 8 is RGBA. Equal or mixed shifts
// give 0.
int zova_pixman_get_type(int rshift, int gshift, int bshift) {
    if (rshift > gshift && gshift > bshift) {
        return bshift == 0 ? PIXMAN_TYPE_ARGB : PIXMAN_TYPE_RGBA;
    }
    if (rshift < gshift && gshift < bshift) {
        return rshift == 0 ? PIXMAN_TYPE_ABGR : PIXMAN_TYPE_BGRA;
    }
    return 0;
}

// The code is assembled from numbers and may name a layout pixman does not know, hence the check
// before it is returned.
pixman_format_code_t zova_pixman_get_format(const PixelFormat& pf) {
    const int type = zova_pixman_get_type(pf.rshift, pf.gshift, pf.bshift);
    const auto format =
        pixman_format_code_t(PIXMAN_FORMAT(pf.bits_per_pixel, type, pf.abits, pf.rbits, pf.gbits, pf.bbits));
    return pixman_format_supported_source(format) ? format : pixman_format_code_t(0);
}

bool zova_pixman_check_format(DisplayChangeListener*, pixman_format_code_t format) {
    switch (format) {
    case PIXMAN_x8r8g8b8:
    case PIXMAN_a8r8g8b8:
    case PIXMAN_b8g8r8x8:
    case PIXMAN_b8g8r8a8:
    case PIXMAN_r8g8b8:
    case PIXMAN_b8g8r8:
    case PIXMAN_x1r5g5b5:
    case PIXMAN_r5g6b5: return true;
    default: return false;
    }
}

namespace {

// The first character lands in the lowest byte, so XR24 becomes 0x34325258.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

struct FourccMap {
    uint32_t fourcc;
    pixman_format_code_t pixman;
};

// Searched in both directions, first match first, so a code or a format listed twice would make
// one direction ambiguous.
constexpr FourccMap fourcc_map[] = {
    {fourcc('R', 'G', '2', '4'), PIXMAN_r8g8b8},
    {fourcc('A', 'R', '2', '4'), PIXMAN_a8r8g8b8},
    {fourcc('X', 'R', '2', '4'), PIXMAN_x8r8g8b8},
};

}  // namespace

pixman_format_code_t zova_fourcc_to_pixman(uint32_t code) {
    for (const FourccMap& entry : fourcc_map) {
        if (entry.fourcc == code) {
            return entry.pixman;
        }
    }
    return pixman_format_code_t(0);
}

uint32_t zova_pixman_to_fourcc(pixman_format_code_t format) {
    for (const FourccMap& entry : fourcc_map) {
        if (entry.pixman == format) {
            return entry.fourcc;
        }
    }
    return 0;
}

// With no memory passed in, pixman allocates the row, chooses its stride and frees it with the
// last reference.
pixman_image_t* zova_pixman_linebuf_create(pixman_format_code_t format, int width) {
    pixman_image_t* image = pixman_image_create_bits(format, width, 1, nullptr, 0);
    assert(image != nullptr);
    return image;
}

// The SRC operator overwrites the buffer, alpha included, instead of blending with the previous
// row.
void zova_pixman_linebuf_fill(pixman_image_t* linebuf, pixman_image_t* image, int width, int x, int y) {
    pixman_image_composite(PIXMAN_OP_SRC, image, nullptr, linebuf, x, y, 0, 0, 0, 0, width, 1);
}

void zova_pixman_linebuf_copy(pixman_image_t* image, int width, int x, int y, pixman_image_t* linebuf) {
    pixman_image_composite(PIXMAN_OP_SRC, linebuf, nullptr, image, 0, 0, 0, 0, x, y, width, 1);
}

// Only the format and the size are set up; the pixels of the source are not copied.
pixman_image_t* zova_pixman_mirror_create(pixman_format_code_t format, pixman_image_t* image) {
    return pixman_image_create_bits(format, pixman_image_get_width(image), pixman_image_get_height(image), nullptr,
                                    pixman_image_get_stride(image));
}

void zova_pixman_drop_image(pixman_image_t* image) {
    if (image) {
        pixman_image_unref(image);
    }
}

// Channels are moved to the top of 16 bits without filling the low ones: a full five-bit red, 31,
// becomes 0xf800. A layout without alpha yields alpha 0, which matters if the colour is later
// blended.
pixman_color_t zova_pixman_color(const PixelFormat& pf, uint32_t color) {
    auto channel = [color](uint32_t mask, int shift, int bits) {
        return bits ? static_cast<uint16_t>(((color & mask) >> shift) << (16 - bits)) : uint16_t{0};
    };
    return pixman_color_t{.red = channel(pf.rmask, pf.rshift, pf.rbits),
                          .green = channel(pf.gmask, pf.gshift, pf.gbits),
                          .blue = channel(pf.bmask, pf.bshift, pf.bbits),
                          .alpha = channel(pf.amask, pf.ashift, pf.abits)};
}

// The glyph starts height * ch bytes into the font, 1040 for character 65 at height 16; the index
// is not checked. Rows are stepped by pixman's stride, not by the width.
pixman_image_t* zova_pixman_glyph_from_vgafont(int height, const uint8_t* font, unsigned ch) {
    pixman_image_t* glyph = pixman_image_create_bits(PIXMAN_a8, 8, height, nullptr, 0);
    auto* data = reinterpret_cast<uint8_t*>(pixman_image_get_data(glyph));
    const int stride = pixman_image_get_stride(glyph);
    const uint8_t* rows = font + static_cast<size_t>(height) * ch;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < 8; x++) {
            data[y * stride + x] = (rows[y] & (0x80 >> x)) ? 0xff : 0x00;
        }
    }
    return glyph;
}

// Here x and y count cells, so cell (3, 2) of 8 x 16 starts at pixel (24, 32). The background must
// go first: it replaces the whole cell, and the foreground is then blended over it with the glyph
// as mask.
void zova_pixman_glyph_render(pixman_image_t* glyph, pixman_image_t* surface, const pixman_color_t* fgcol,
                              const pixman_color_t* bgcol, int x, int y, int cw, int ch) {
    pixman_image_t* fg = pixman_image_create_solid_fill(fgcol);
    pixman_image_t* bg = pixman_image_create_solid_fill(bgcol);
    pixman_image_composite32(PIXMAN_OP_SRC, bg, nullptr, surface, 0, 0, 0, 0, cw * x, ch * y, cw, ch);
    pixman_image_composite32(PIXMAN_OP_OVER, fg, glyph, surface, 0, 0, 0, 0, cw * x, ch * y, cw, ch);
    pixman_image_unref(fg);
    pixman_image_unref(bg);
}

}  // namespace zova
