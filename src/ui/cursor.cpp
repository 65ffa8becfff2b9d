// Pointer images, their monochrome forms, and the two built-in ones read from small XPM pictures.

#include "ui/cursor.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace zova {
namespace {

// 32 x 32, black outline and white fill; the rows not given are empty.
const char* const cursor_left_ptr_xpm[] = {
    "32 32 3 1",
    "X c #000000",
    ". c #ffffff",
    "  c None",
    "X                               ",
    "XX                              ",
    "X.X                             ",
    "X..X                            ",
    "X...X                           ",
    "X....X                          ",
    "X.....X                         ",
    "X......X                        ",
    "X.......X                       ",
    "X........X                      ",
    "X.....XXXXX                     ",
    "X..X..X                         ",
    "X.X X..X                        ",
    "XX  X..X                        ",
    "X    X..X                       ",
    "     X..X                       ",
    "      X..X                      ",
    "      X..X                      ",
    "       XX                       ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
};

// With a single colour, None, every pixel parses to 0, so the cursor keeps its 32 x 32 size but
// shows nothing. The pixel rows start at entry 2, right after the header and that colour.
const char* const cursor_hidden_xpm[] = {
    "32 32 1 1",
    "  c None",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
};

// Turns an XPM picture into a new cursor with one reference, or returns null after a message on
// stderr when the header or a colour does not parse. It trusts the header's counts for the number
// and length of the strings it reads, so those must match the array.
ZovaCursor* cursor_parse_xpm(const char* const* xpm) {
    unsigned width, height, colors, chars;
    if (sscanf(xpm[0], "%u %u %u %u", &width, &height, &colors, &chars) != 4) {
        fprintf(stderr, "%s: header parse error: \"%s\"\n", __func__, xpm[0]);
        return nullptr;
    }
    if (chars != 1) {
        fprintf(stderr, "%s: chars != 1 not supported\n", __func__);
        return nullptr;
    }
    // Indexed by the 7-bit key character. A character that no colour line defines keeps the value
    // 0 and gives a transparent pixel.
    uint32_t ctab[128] = {};
    // Runs on through both loops: entry 0 is the header, then come the colours, then the pixel
    // rows. With 3 colours the rows start at entry 4.
    unsigned line = 1;
    for (unsigned i = 0; i < colors; i++, line++) {
        char key;
        char name[16];
        unsigned r, g, b;
        // %c does not skip white space, which lets a space serve as a key. The 15-character limit
        // leaves room in name for the terminating zero.
        if (sscanf(xpm[line], "%c c %15s", &key, name) == 2) {
            if (sscanf(name, "#%02x%02x%02x", &r, &g, &b) == 3) {
                // Red lands in the low byte and alpha is full: "#ff8000" becomes 0xff0080ff. Black
                // and white read the same in either byte order.
                ctab[key & 0x7f] = 0xff000000 | b << 16 | g << 8 | r;
                continue;
            }
            if (strcmp(name, "None") == 0) {
                ctab[key & 0x7f] = 0;
                continue;
            }
        }
        fprintf(stderr, "%s: color parse error: \"%s\"\n", __func__, xpm[line]);
        return nullptr;
    }
    ZovaCursor* c = cursor_create(int(width), int(height));
    assert(c != NULL);
    for (unsigned y = 0; y < height; y++, line++) {
        for (unsigned x = 0; x < width; x++) {
            const uint8_t idx = uint8_t(xpm[line][x]);
            c->data[y * width + x] = ctab[idx & 0x7f];
        }
    }
    return c;
}

}  // namespace

// The new cursor has one reference, owned by the caller, and zeroed, thus fully transparent,
// pixels. A negative or too large size gives null; a zero size is accepted.
ZovaCursor* cursor_create(int width, int height) {
    if (width > CURSOR_MAX_SIZE || height > CURSOR_MAX_SIZE || width < 0 || height < 0) {
        return nullptr;
    }
    auto* c = new ZovaCursor;
    c->width = width;
    c->height = height;
    c->refcount = 1;
    c->data = new uint32_t[size_t(width) * size_t(height)]();
    return c;
}

void cursor_ref(ZovaCursor* c) { c->refcount++; }

// Accepts null. The last reference frees the pixels and then the cursor, so the caller must not
// use the pointer after giving up its own reference.
void cursor_release(ZovaCursor* c) {
    if (!c || --c->refcount > 0) {
        return;
    }
    delete[] c->data;
    delete c;
}

// Bytes in one row of a 1-bit image, rounded up: 32 pixels take 4 bytes, 33 take 5. Image and mask
// buffers need this many bytes times the height.
int cursor_mono_bpl(const ZovaCursor* c) { return (c->width + 7) / 8; }

// Builds the pixels from two bitmaps whose leftmost pixel is the top bit of each byte. With
// transparent set, a 1 in the mask means see-through; otherwise a 0 does. Other pixels become
// opaque, foreground where the image bit is 1 and background where it is 0.
void cursor_fill_mono(ZovaCursor* c, uint32_t foreground, uint32_t background, const uint8_t* image, bool transparent,
                      const uint8_t* mask) {
    // A temporary marker that cannot clash with a finished pixel, as those are either 0 or have
    // alpha 0xff.
    constexpr uint32_t inverted = 0x80000000;
    const int bpl = cursor_mono_bpl(c);
    bool expand = false;
    uint32_t* data = c->data;
    for (int y = 0; y < c->height; y++) {
        uint8_t bit = 0x80;
        for (int x = 0; x < c->width; x++, data++) {
            const bool m = mask[x / 8] & bit;
            const bool i = image[x / 8] & bit;
            if (transparent && m) {
                // Mask and image both 1 stands for inverting the screen. When the caller passes
                // one buffer as both, the two bits always agree and say nothing about inversion,
                // so such pixels stay transparent.
                if (image != mask && i) {
                    *data = inverted;
                    expand = true;
                } else {
                    *data = 0;
                }
            } else if (!transparent && !m) {
                *data = 0;
            } else {
                *data = 0xff000000 | (i ? foreground : background);
            }
            bit >>= 1;
            if (bit == 0) {
                bit = 0x80;
            }
        }
        mask += bpl;
        image += bpl;
    }
    if (!expand) {
        return;
    }
    // The pixels that invert the screen: drawn in the foreground with an outline of the background.
    data = c->data;
    const int w = c->width, h = c->height;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint32_t* p = &data[y * w + x];
            if (*p != 0) {
                continue;
            }
            // Only the four direct neighbours count, so a lone marker at (5,5) outlines (4,5),
            // (6,5), (5,4) and (5,6). The edge tests keep p[-1] and p[1] from reaching into
            // another row and p[-w] and p[w] from leaving the buffer. Outline pixels are opaque,
            // so the outline does not spread as the scan goes on.
            if ((x > 0 && p[-1] == inverted) || (x < w - 1 && p[1] == inverted) || (y > 0 && p[-w] == inverted) ||
                (y < h - 1 && p[w] == inverted)) {
                *p = 0xff000000 | background;
            }
        }
    }
    // Needs its own pass: replacing markers during the scan above would hide them from the pixels
    // to their right and below.
    for (int i = 0; i < w * h; i++) {
        if (data[i] == inverted) {
            data[i] = 0xff000000 | foreground;
        }
    }
}

// Sets a bit for each fully opaque pixel whose colour equals the foreground, ignoring the
// foreground's top byte. Any other opaque colour reads as background, so a cursor with more than
// two colours loses detail.
void cursor_get_mono_image(const ZovaCursor* c, uint32_t foreground, uint8_t* image) {
    const int bpl = cursor_mono_bpl(c);
    memset(image, 0, size_t(bpl) * size_t(c->height));
    const uint32_t* data = c->data;
    for (int y = 0; y < c->height; y++, image += bpl) {
        for (int x = 0; x < c->width; x++, data++) {
            if ((*data & 0xff000000) == 0xff000000 && (*data & 0x00ffffff) == (foreground & 0x00ffffff)) {
                // Pixel 10 goes to byte 1 as 0x80 >> 2, or 0x20.
                image[x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        }
    }
}

// The transparent flag has the same meaning as in cursor_fill_mono(), so a mask made here must be
// handed back with the same flag. Any alpha below 0xff counts as see-through.
void cursor_get_mono_mask(const ZovaCursor* c, bool transparent, uint8_t* mask) {
    const int bpl = cursor_mono_bpl(c);
    memset(mask, 0, size_t(bpl) * size_t(c->height));
    const uint32_t* data = c->data;
    for (int y = 0; y < c->height; y++, mask += bpl) {
        for (int x = 0; x < c->width; x++, data++) {
            const bool opaque = (*data & 0xff000000) == 0xff000000;
            if (transparent ? !opaque : opaque) {
                mask[x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        }
    }
}

// Each call parses the picture again and returns a separate cursor, which the caller releases.
ZovaCursor* cursor_builtin() { return cursor_parse_xpm(cursor_left_ptr_xpm); }
ZovaCursor* cursor_builtin_hidden() { return cursor_parse_xpm(cursor_hidden_xpm); }

// Prints white as '.', black as 'X' and pixels that are not fully opaque as blanks, the same
// characters as the built-in arrow picture; any other colour shows as 'o'.
void cursor_dump(const ZovaCursor* c, const char* prefix) {
    const uint32_t* data = c->data;
    for (int y = 0; y < c->height; y++) {
        fprintf(stderr, "%s: %2d: |", prefix, y);
        for (int x = 0; x < c->width; x++, data++) {
            if ((*data & 0xff000000) != 0xff000000) {
                fputc(' ', stderr);
            } else if ((*data & 0x00ffffff) == 0x00ffffff) {
                fputc('.', stderr);
            } else if ((*data & 0x00ffffff) == 0) {
                fputc('X', stderr);
            } else {
                fputc('o', stderr);
            }
        }
        fputs("|\n", stderr);
    }
}

}  // namespace zova
