// The tight encoding and its tight-PNG variant: a rectangle is cut into sub-rectangles, large single-coloured
// areas go as fills, and every other sub-rectangle as two colours, a palette, full colour, gradient-filtered
// or JPEG (PNG in tight-PNG mode), each with its own header and deflate stream.

#include <png.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

// After the standard headers, which it expects to have been included.
#include <jpeglib.h>

#include "base/async/thread.h"
#include "ui/vnc/server.h"

namespace zova {
namespace {

// Encodes a rectangle by first searching it for large areas of one colour, which go out as fills,
// and cutting what is left into sub-rectangles of limited size. Each sub-rectangle is converted to
// client pixels in the tight buffer, its colours are counted, and the count, smoothness and update
// rate choose the sender. Most senders rewrite that buffer in place, so smoothness and colours
// must be measured before sending. The deflate streams live in the client state and continue from
// one rectangle to the next, while the counting palette belongs to the thread.
struct TightConfig {
    // Limits for one sub-rectangle: the area in pixels and the width in columns.
    int max_rect_size, max_rect_width;
    // Pixel counts below which two-colour coding of a small area, or the gradient filter, is not
    // considered.
    int mono_min_rect_size, gradient_min_rect_size;
    int idx_zlib_level, mono_zlib_level, raw_zlib_level, gradient_zlib_level;
    // Upper bounds for the smoothness error. The error is unsigned, so a threshold of 0 can never
    // be met and turns the gradient off for that row.
    int gradient_threshold, gradient_threshold24;
    // The palette may hold one colour per this many pixels: with 32, a 32 x 32 area may have 1024
    // / 32 = 32 colours.
    int idx_max_colors_divisor;
    // These three are read with the quality level as the row index, the other fields with the
    // compression level.
    int jpeg_quality, jpeg_threshold, jpeg_threshold24;
};

// Ten rows for levels 0 to 9. Compression and quality both index this table, so neither may exceed
// 9, apart from the quality 255 that stands for no JPEG.
constexpr TightConfig tight_conf[] = {
    {512, 32, 6, 65536, 0, 0, 0, 0, 0, 0, 4, 5, 10000, 23000},
    {2048, 128, 6, 65536, 1, 1, 1, 0, 0, 0, 8, 10, 8000, 18000},
    {6144, 256, 8, 65536, 3, 3, 2, 0, 0, 0, 24, 15, 6500, 15000},
    {10240, 1024, 12, 65536, 5, 5, 3, 0, 0, 0, 32, 25, 5000, 12000},
    {16384, 2048, 12, 65536, 6, 6, 4, 0, 0, 0, 32, 37, 4000, 10000},
    {32768, 2048, 12, 4096, 7, 7, 5, 4, 150, 380, 32, 50, 3000, 8000},
    {65536, 2048, 16, 4096, 7, 7, 6, 4, 170, 420, 48, 60, 2000, 5000},
    {65536, 2048, 16, 4096, 8, 8, 7, 5, 180, 450, 64, 70, 1000, 2500},
    {65536, 2048, 32, 8192, 9, 9, 8, 6, 190, 475, 64, 75, 500, 1200},
    {65536, 2048, 32, 8192, 9, 9, 9, 6, 200, 500, 96, 80, 200, 500},
};

// The update rates that permit and force JPEG at a quality level, and whether smooth areas may use
// it with a palette-sized or an unlimited number of colours.
struct TightJpegConfig {
    double jpeg_freq_min, jpeg_freq_threshold;
    bool jpeg_idx, jpeg_full;
};

// Indexed by quality. From level 7 upwards both flags are false, so there JPEG needs an update
// rate at or above the threshold.
constexpr TightJpegConfig tight_jpeg_conf[] = {
    {0.0, 8.0, true, true},    {0.0, 8.0, true, true},    {0.0, 8.0, true, true},  {0.0, 8.0, true, true},
    {0.0, 10.0, true, true},   {0.1, 10.0, true, true},   {0.2, 10.0, true, true}, {0.3, 12.0, false, false},
    {0.4, 14.0, false, false}, {0.5, 16.0, false, false},
};

struct TightPngConfig {
    int png_zlib_level, png_filters;
};

// Indexed by compression level; row filters are switched on from level 5.
constexpr TightPngConfig tight_png_conf[] = {
    {0, PNG_NO_FILTERS},  {1, PNG_NO_FILTERS},  {2, PNG_NO_FILTERS},  {3, PNG_NO_FILTERS},  {4, PNG_NO_FILTERS},
    {5, PNG_ALL_FILTERS}, {6, PNG_ALL_FILTERS}, {7, PNG_ALL_FILTERS}, {8, PNG_ALL_FILTERS}, {9, PNG_ALL_FILTERS},
};

// Shorter data goes out as it is and without a length, as the protocol demands; the client works
// out the size from the rectangle and the filter.
constexpr int TIGHT_MIN_TO_COMPRESS = 12;
constexpr int TIGHT_MIN_SPLIT_RECT_SIZE = 4096;
// A solid area smaller than this is not cut out, unless it covers the whole rectangle being
// searched.
constexpr int TIGHT_MIN_SOLID_SUBRECT_SIZE = 2048;
constexpr int TIGHT_MAX_SPLIT_TILE_SIZE = 16;
constexpr int TIGHT_JPEG_MIN_RECT_SIZE = 4096;
constexpr int TIGHT_DETECT_SUBROW_WIDTH = 7;
constexpr int TIGHT_DETECT_MIN_WIDTH = 8;
constexpr int TIGHT_DETECT_MIN_HEIGHT = 8;

// The first four values and the stream number form the high half of the control byte: an indexed
// rectangle on stream 2 sends (2 | 4) << 4 = 0x60. The filter values go in a byte of their own
// after it.
enum : uint8_t {
    VNC_TIGHT_EXPLICIT_FILTER = 0x04,
    VNC_TIGHT_FILL = 0x08,
    VNC_TIGHT_JPEG = 0x09,
    VNC_TIGHT_PNG = 0x0a,
    VNC_TIGHT_FILTER_COPY = 0x00,
    VNC_TIGHT_FILTER_PALETTE = 0x01,
    VNC_TIGHT_FILTER_GRADIENT = 0x02,
};

// Each thread reuses one palette. Its contents hold until the next colour count on the same
// thread, so a sender must finish with it before another sub-rectangle is counted.
thread_local PixelPalette* color_count_palette;

void tight_palette_thread_cleanup() {
    palette_free(color_count_palette);
    // With the pointer cleared, a later call on this thread would create a new palette instead of
    // using the freed one.
    color_count_palette = nullptr;
}

// Creates the palette on first use and registers its release at the same time, so the cleanup is
// added once per palette.
PixelPalette* tight_thread_palette() {
    if (!color_count_palette) {
        color_count_palette = palette_create(256, 32);
        zova_thread_at_exit_add(tight_palette_thread_cleanup);
    }
    return color_count_palette;
}

const TightConfig& conf(VncState* vs) { return tight_conf[vs->tight->compression]; }

// The client pixel value at index i of the tight buffer, in the client's byte order.
uint32_t tight_get_pixel(VncState* vs, const uint8_t* buf, size_t i) {
    const int bpp = vs->client_pf.bytes_per_pixel;
    const uint8_t* p = buf + i * size_t(bpp);
    switch (bpp) {
    case 1: return p[0];
    case 2: return vs->client_be ? load_be<uint16_t>(p) : load_le<uint16_t>(p);
    default: return vs->client_be ? load_be<uint32_t>(p) : load_le<uint32_t>(p);
    }
}

void tight_put_pixel(VncState* vs, uint8_t* p, uint32_t v) {
    switch (vs->client_pf.bytes_per_pixel) {
    case 1: p[0] = uint8_t(v); break;
    case 2:
        if (vs->client_be) {
            store_be<uint16_t>(p, uint16_t(v));
        } else {
            store_le<uint16_t>(p, uint16_t(v));
        }
        break;
    default:
        if (vs->client_be) {
            store_be<uint32_t>(p, v);
        } else {
            store_le<uint32_t>(p, v);
        }
        break;
    }
}

/// Packs `count` 4-byte pixels in place to 3 bytes each: red, green, blue.
void tight_pack24(VncState* vs, uint8_t* buf, size_t count, size_t* ret) {
    const PixelFormat& pf = vs->client_pf;
    uint8_t* out = buf;
    for (size_t i = 0; i < count; i++) {
        // The pixel is read whole before its three bytes are written. Output for pixel i starts at
        // 3 * i and input at 4 * i, so the writes do not reach pixels still to be read.
        const uint32_t pix = tight_get_pixel(vs, buf, i);
        *out++ = uint8_t(pix >> pf.rshift);
        *out++ = uint8_t(pix >> pf.gshift);
        *out++ = uint8_t(pix >> pf.bshift);
    }
    if (ret) {
        *ret = count * 3;
    }
}

// Writes the length with seven bits in each of the first two bytes and eight in the third, low
// bits first; the top bit of the first two says that another byte follows. 10000 becomes 0x90
// 0x4e. The length must stay below 4194304, the 22 bits that fit.
void tight_write_compact_length(VncState* vs, int len) {
    uint8_t buf[3];
    int bytes = 0;
    buf[bytes++] = uint8_t(len & 0x7f);
    if (len > 0x7f) {
        buf[bytes - 1] |= 0x80;
        buf[bytes++] = uint8_t((len >> 7) & 0x7f);
        if (len > 0x3fff) {
            buf[bytes - 1] |= 0x80;
            buf[bytes++] = uint8_t((len >> 14) & 0xff);
        }
    }
    vnc_write(vs, buf, size_t(bytes));
}

// Redirects the client's output into the tight buffer by swapping storage, so no bytes are copied.
// The real output is parked in tmp until tight_collect_end. Anything meant for the client, such as
// the rectangle header, must be written before this call.
void tight_collect_begin(VncState* vs) {
    TightState* t = vs->tight;
    buffer_reset_data(&t->tight);
    std::swap(t->tmp.buffer, vs->output.buffer);
    std::swap(t->tmp.capacity, vs->output.capacity);
    std::swap(t->tmp.offset, vs->output.offset);
    std::swap(t->tight.buffer, vs->output.buffer);
    std::swap(t->tight.capacity, vs->output.capacity);
    std::swap(t->tight.offset, vs->output.offset);
}

// Undoes the swaps in reverse order: the collected pixels go back to the tight buffer first, then
// the parked output returns. In the other order the pixels would end up in tmp.
void tight_collect_end(VncState* vs) {
    TightState* t = vs->tight;
    std::swap(t->tight.buffer, vs->output.buffer);
    std::swap(t->tight.capacity, vs->output.capacity);
    std::swap(t->tight.offset, vs->output.offset);
    std::swap(t->tmp.buffer, vs->output.buffer);
    std::swap(t->tmp.capacity, vs->output.capacity);
    std::swap(t->tmp.offset, vs->output.offset);
}

// Sends the first `bytes` bytes of the tight buffer through one of four deflate streams, preceded
// by the compressed length. Returns the number of bytes sent, without the length, or -1 when zlib
// fails. The control and filter bytes must already have been written.
int tight_deflate_data(VncState* vs, int stream_id, size_t bytes, int level, int strategy) {
    TightState* t = vs->tight;
    if (bytes < TIGHT_MIN_TO_COMPRESS) {
        vnc_write(vs, t->tight.buffer, bytes);
        return int(bytes);
    }
    z_stream* zstream = &t->stream[stream_id];
    // A stream is created on first use and then kept, since the client inflates each one as a
    // single continuous stream and later rectangles refer back to earlier data.
    if (!t->stream_created[stream_id]) {
        zstream->zalloc = vnc_zlib_zalloc;
        zstream->zfree = vnc_zlib_zfree;
        if (deflateInit2(zstream, level, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, strategy) != Z_OK) {
            fprintf(stderr, "VNC: error initializing zlib\n");
            return -1;
        }
        t->stream_created[stream_id] = true;
        t->levels[stream_id] = level;
    }
    // A changed level is applied to the running stream; creating a new one would break the history
    // that the client shares.
    if (t->levels[stream_id] != level) {
        if (deflateParams(zstream, level, strategy) != Z_OK) {
            return -1;
        }
        t->levels[stream_id] = level;
    }
    buffer_reset_data(&t->zlib);
    zstream->next_in = t->tight.buffer;
    zstream->avail_in = uInt(bytes);
    zstream->data_type = Z_BINARY;
    // A full output buffer means that deflate may hold more, so the loop goes on until some space
    // is left over. The output pointer is taken again on each turn, after the request for more
    // room.
    do {
        buffer_ensure_room(&t->zlib, bytes + 64);
        zstream->next_out = t->zlib.buffer + t->zlib.offset;
        zstream->avail_out = uInt(t->zlib.capacity - t->zlib.offset);
        const uInt before = zstream->avail_out;
        // The sync flush brings out all the input up to a byte boundary, so the client can decode
        // this rectangle at once, yet keeps the dictionary for the next.
        if (deflate(zstream, Z_SYNC_FLUSH) != Z_OK) {
            fprintf(stderr, "VNC: error during tight compression\n");
            return -1;
        }
        t->zlib.offset += before - zstream->avail_out;
    } while (zstream->avail_out == 0);
    const int size = int(t->zlib.offset);
    tight_write_compact_length(vs, size);
    vnc_write(vs, t->zlib.buffer, size_t(size));
    buffer_reset_data(&t->zlib);
    return size;
}

// Clients with one-byte pixels get the ordinary tight forms even in tight-PNG mode.
bool tight_png_allowed(VncState* vs) {
    return vs->client_pf.bytes_per_pixel != 1 && vs->tight->type == VNC_ENCODING_TIGHT_PNG;
}

// Smoothness.

unsigned tight_smoothness(VncState* vs, int w, int h, bool pack24) {
    const uint8_t* buf = vs->tight->tight.buffer;
    const PixelFormat& pf = vs->client_pf;
    unsigned stats[256] = {};
    unsigned pixels = 0;
    int x = 0, y = 0;
    // Samples along diagonals instead of reading every pixel. Each step compares seven neighbours
    // to the right of a diagonal point, and the next diagonal starts one short side further along.
    // A 64 x 16 area starts at columns 0, 16, 32 and 48; the last of these stops after 64 - 48 - 7
    // = 9 rows to stay inside the row.
    while (y < h && x < w) {
        for (int d = 0; d < h - y && d < w - x - TIGHT_DETECT_SUBROW_WIDTH; d++) {
            const size_t ref = size_t(y + d) * size_t(w) + size_t(x + d);
            if (pack24) {
                // In big-endian order the unused byte of a 32-bit pixel comes first, so the colour
                // bytes start at offset 1.
                const int off = vs->client_be ? 1 : 0;
                int left[3];
                for (int c = 0; c < 3; c++) {
                    left[c] = buf[ref * 4 + size_t(off + c)];
                }
                for (int dx = 1; dx <= TIGHT_DETECT_SUBROW_WIDTH; dx++) {
                    for (int c = 0; c < 3; c++) {
                        const int v = buf[(ref + size_t(dx)) * 4 + size_t(off + c)];
                        // Each channel is counted on its own here, giving three entries per pixel;
                        // the other branch counts one sum per pixel, capped at 255.
                        stats[std::abs(v - left[c])]++;
                        left[c] = v;
                    }
                    pixels++;
                }
            } else {
                uint32_t pix = tight_get_pixel(vs, buf, ref);
                int left[3] = {int((pix >> pf.rshift) & pf.rmax), int((pix >> pf.gshift) & pf.gmax),
                               int((pix >> pf.bshift) & pf.bmax)};
                for (int dx = 1; dx <= TIGHT_DETECT_SUBROW_WIDTH; dx++) {
                    pix = tight_get_pixel(vs, buf, ref + size_t(dx));
                    const int v[3] = {int((pix >> pf.rshift) & pf.rmax), int((pix >> pf.gshift) & pf.gmax),
                                      int((pix >> pf.bshift) & pf.bmax)};
                    const int diff = std::abs(v[0] - left[0]) + std::abs(v[1] - left[1]) + std::abs(v[2] - left[2]);
                    stats[std::min(255, diff)]++;
                    for (int c = 0; c < 3; c++) {
                        left[c] = v[c];
                    }
                    pixels++;
                }
            }
        }
        if (w > h) {
            x += h;
            y = 0;
        } else {
            x = 0;
            y += w;
        }
    }
    if (pixels == 0) {
        return 0;
    }
    if (pack24) {
        if (stats[0] * 33 / pixels >= 95) {
            return 0;
        }
    } else if ((stats[0] + stats[1]) * 100 / pixels >= 90) {
        return 0;
    }
    for (int c = 1; c < 8; c++) {
        if (stats[c] == 0 || stats[c] > stats[c - 1] * 2) {
            return 0;
        }
    }
    unsigned errors = 0;
    // Forms the mean square of the nonzero differences. Ten differences of 1 and five of 2 would
    // add 10 + 20 = 30, and 30 / 15 = 2.
    for (unsigned c = 1; c < 256; c++) {
        errors += stats[c] * (c * c);
    }
    // Leaves the number of nonzero entries; packed pixels have three entries each, hence the
    // factor.
    const unsigned divisor = pack24 ? 3 * pixels - stats[0] : pixels - stats[0];
    return divisor ? errors / divisor : 0;
}

unsigned tight_smoothness24(VncState* vs, int w, int h) { return tight_smoothness(vs, w, h, true); }
unsigned tight_smoothness32(VncState* vs, int w, int h) { return tight_smoothness(vs, w, h, false); }
unsigned tight_smoothness16(VncState* vs, int w, int h) { return tight_smoothness(vs, w, h, false); }

// Compares the smoothness error with a threshold from the quality row when a quality is set,
// otherwise from the compression row. Lossless displays, 8-bit pixels on either side and areas too
// small to sample are turned away first. It reads client pixels, so it must run before a sender
// changes the tight buffer.
bool tight_is_smooth(VncState* vs, int w, int h) {
    TightState* t = vs->tight;
    if (!vs->vd->lossy || PIXMAN_FORMAT_BPP(vs->vd->guest.format) == 8 || vs->client_pf.bytes_per_pixel == 1 ||
        w < TIGHT_DETECT_MIN_WIDTH || h < TIGHT_DETECT_MIN_HEIGHT) {
        return false;
    }
    const bool quality = t->quality != 255;
    if (quality) {
        if (w * h < TIGHT_JPEG_MIN_RECT_SIZE) {
            return false;
        }
    } else if (w * h < conf(vs).gradient_min_rect_size) {
        return false;
    }
    unsigned errors;
    if (vs->client_pf.bytes_per_pixel == 4 && t->pack24) {
        errors = tight_smoothness24(vs, w, h);
        return quality ? errors < unsigned(tight_conf[t->quality].jpeg_threshold24)
                       : errors < unsigned(conf(vs).gradient_threshold24);
    }
    errors = vs->client_pf.bytes_per_pixel == 4 ? tight_smoothness32(vs, w, h) : tight_smoothness16(vs, w, h);
    return quality ? errors < unsigned(tight_conf[t->quality].jpeg_threshold)
                   : errors < unsigned(conf(vs).gradient_threshold);
}

// Colour counting.

int tight_count_colors(VncState* vs, int w, int h, uint32_t* bg, uint32_t* fg, PixelPalette** palette) {
    const uint8_t* buf = vs->tight->tight.buffer;
    const size_t count = size_t(w) * size_t(h);
    int max = int(count) / conf(vs).idx_max_colors_divisor;
    // Small areas may still use two colours: at compression 5, 6 x 6 pixels give 36 / 32 = 1,
    // which is raised to 2 because 36 is at least 12.
    if (max < 2 && int(count) >= conf(vs).mono_min_rect_size) {
        max = 2;
    }
    // An index is sent as one byte, which limits the palette to 256 entries.
    if (max >= 256) {
        max = 256;
    }
    // For one-byte pixels an index would be as large as the pixel, so just the one-bit form can
    // gain anything.
    if (vs->client_pf.bytes_per_pixel == 1) {
        max = 2;
    }
    const uint32_t c0 = tight_get_pixel(vs, buf, 0);
    size_t i = 1;
    while (i < count && tight_get_pixel(vs, buf, i) == c0) {
        i++;
    }
    if (i >= count) {
        *bg = c0;
        return 1;
    }
    if (max < 2) {
        return 0;
    }
    size_t n0 = i;
    const uint32_t c1 = tight_get_pixel(vs, buf, i);
    // The first pixel of c1 is left out of n1, so the test n0 > n1 below gives a tie to c0.
    size_t n1 = 0;
    for (i++; i < count; i++) {
        const uint32_t ci = tight_get_pixel(vs, buf, i);
        if (ci == c0) {
            n0++;
        } else if (ci == c1) {
            n1++;
        } else {
            break;
        }
    }
    if (i >= count) {
        if (n0 > n1) {
            *bg = c0;
            *fg = c1;
        } else {
            *bg = c1;
            *fg = c0;
        }
        return 2;
    }
    if (max == 2) {
        return 0;
    }
    // A third colour has turned up at index i. All pixels before it are c0 or c1, so adding those
    // two lets the count continue from i without starting over.
    PixelPalette* p = tight_thread_palette();
    palette_reset(p, size_t(max), vs->client_pf.bytes_per_pixel * 8);
    *palette = p;
    palette_add(p, c0);
    palette_add(p, c1);
    uint32_t ci = tight_get_pixel(vs, buf, i);
    palette_add(p, ci);
    for (i++; i < count; i++) {
        const uint32_t next = tight_get_pixel(vs, buf, i);
        // Repeated pixels skip the palette lookup, which makes long runs cheap.
        if (next == ci) {
            continue;
        }
        ci = next;
        // A colour that the palette does not take ends the count, and the caller sees 0.
        if (!palette_add(p, ci)) {
            return 0;
        }
    }
    return int(palette_size(p));
}

// Senders.

void tight_write_color(VncState* vs, uint32_t color) {
    uint8_t buf[4];
    tight_put_pixel(vs, buf, color);
    if (vs->tight->pack24) {
        size_t len;
        tight_pack24(vs, buf, 1, &len);
        vnc_write(vs, buf, 3);
    } else {
        vnc_write(vs, buf, vs->client_pf.bytes_per_pixel);
    }
}

int tight_send_png(VncState* vs, int x, int y, int w, int h, PixelPalette* palette);

// The control byte and one colour are the whole message, with no length and no deflate stream. The
// colour is taken from the first pixel, so the tight buffer must still hold client pixels.
int tight_send_fill(VncState* vs) {
    vnc_write_u8(vs, VNC_TIGHT_FILL << 4);
    tight_write_color(vs, tight_get_pixel(vs, vs->tight->tight.buffer, 0));
    return 1;
}

int tight_send_two_color(VncState* vs, int x, int y, int w, int h, uint32_t bg, uint32_t fg) {
    TightState* t = vs->tight;
    if (tight_png_allowed(vs)) {
        // tight_count_colors fills no palette for two colours, so the PNG sender is given a
        // short-lived one.
        PixelPalette* palette = palette_create(2, vs->client_pf.bytes_per_pixel * 8);
        palette_add(palette, bg);
        palette_add(palette, fg);
        const int ret = tight_send_png(vs, x, y, w, h, palette);
        palette_free(palette);
        return ret;
    }
    const int stream = 1;
    const int level = conf(vs).mono_zlib_level;
    // Each row starts on a new byte: 10 x 4 pixels need 2 * 4 = 8 bytes, which is under 12 and
    // therefore goes out uncompressed.
    const size_t bytes = size_t((w + 7) / 8) * size_t(h);
    vnc_write_u8(vs, uint8_t((stream | VNC_TIGHT_EXPLICIT_FILTER) << 4));
    vnc_write_u8(vs, VNC_TIGHT_FILTER_PALETTE);
    // The palette size is sent less one, so 1 means two colours.
    vnc_write_u8(vs, 1);
    tight_write_color(vs, bg);
    tight_write_color(vs, fg);
    // The bitmap is written over the start of the pixels, which it never overtakes.
    uint8_t* buf = t->tight.buffer;
    size_t out = 0;
    for (int row = 0; row < h; row++) {
        uint8_t value = 0;
        int bits = 0;
        for (int col = 0; col < w; col++) {
            const uint32_t pix = tight_get_pixel(vs, buf, size_t(row) * size_t(w) + size_t(col));
            // Pixels fill a byte from its top bit down; background is 0 and foreground 1, matching
            // the order in which the two colours were sent.
            value = uint8_t(value << 1 | (pix != bg));
            if (++bits == 8) {
                buf[out++] = value;
                value = 0;
                bits = 0;
            }
        }
        if (bits) {
            // Moves the bits of an incomplete byte to the top. With a width of 10, the last two
            // bits shift left by 6.
            buf[out++] = uint8_t(value << (8 - bits));
        }
    }
    t->tight.offset = bytes;
    return tight_deflate_data(vs, stream, bytes, level, Z_DEFAULT_STRATEGY) >= 0 ? 1 : 0;
}

/// Replaces the pixels of the tight buffer by their one-byte palette indices, looking each run up once.
template <int Bytes>
void tight_index_pixels_of(VncState* vs, size_t count, PixelPalette* palette) {
    uint8_t* buf = vs->tight->tight.buffer;
    uint32_t rep = 0;
    int idx = 0;
    for (size_t i = 0; i < count; i++) {
        const uint32_t pix = tight_get_pixel(vs, buf, i);
        // The test for i == 0 is needed because rep starts as 0, which may itself be a pixel
        // value.
        if (i == 0 || pix != rep) {
            rep = pix;
            // A colour missing from the palette becomes index 0.
            idx = std::max(palette_index_of(palette, pix), 0);
        }
        // The write at byte i comes after pixel i was read, and pixels are at least two bytes wide
        // here, so later pixels are still intact.
        buf[i] = uint8_t(idx);
    }
}

void tight_index_pixels16(VncState* vs, size_t count, PixelPalette* palette) {
    tight_index_pixels_of<2>(vs, count, palette);
}

void tight_index_pixels32(VncState* vs, size_t count, PixelPalette* palette) {
    tight_index_pixels_of<4>(vs, count, palette);
}

void tight_index_pixels(VncState* vs, size_t count, PixelPalette* palette) {
    if (vs->client_pf.bytes_per_pixel == 4) {
        tight_index_pixels32(vs, count, palette);
    } else {
        tight_index_pixels16(vs, count, palette);
    }
}

struct PaletteCbPriv {
    VncState* vs;
    uint32_t* colors;
};

void tight_store_palette_entry(int idx, uint32_t color, PaletteCbPriv* priv) { priv->colors[idx] = color; }

// Sends the palette followed by one byte per pixel. The pixels in the tight buffer are gone
// afterwards, replaced by their indices.
int tight_send_indexed(VncState* vs, int x, int y, int w, int h, PixelPalette* palette) {
    if (tight_png_allowed(vs)) {
        return tight_send_png(vs, x, y, w, h, palette);
    }
    const int stream = 2;
    const int level = conf(vs).idx_zlib_level;
    const int colors = int(palette_size(palette));
    vnc_write_u8(vs, uint8_t((stream | VNC_TIGHT_EXPLICIT_FILTER) << 4));
    vnc_write_u8(vs, VNC_TIGHT_FILTER_PALETTE);
    // Sent less one so that 256 colours fit in a byte.
    vnc_write_u8(vs, uint8_t(colors - 1));
    // Entries are first stored by index and then written in index order, so the order in which the
    // palette is visited does not matter.
    uint32_t entries[256];
    PaletteCbPriv priv{vs, entries};
    palette_foreach(palette, hook<tight_store_palette_entry>, &priv);
    for (int i = 0; i < colors; i++) {
        tight_write_color(vs, entries[i]);
    }
    const size_t count = size_t(w) * size_t(h);
    tight_index_pixels(vs, count, palette);
    vs->tight->tight.offset = count;
    return tight_deflate_data(vs, stream, count, level, Z_DEFAULT_STRATEGY) >= 0 ? 1 : 0;
}

int tight_send_full_color(VncState* vs, int x, int y, int w, int h) {
    if (tight_png_allowed(vs)) {
        return tight_send_png(vs, x, y, w, h, nullptr);
    }
    const int stream = 0;
    // The explicit filter bit is left out, which tells the client that the data is unfiltered.
    vnc_write_u8(vs, stream << 4);
    size_t bytes;
    if (vs->tight->pack24) {
        tight_pack24(vs, vs->tight->tight.buffer, size_t(w) * size_t(h), &bytes);
    } else {
        bytes = size_t(w) * size_t(h) * vs->client_pf.bytes_per_pixel;
    }
    vs->tight->tight.offset = bytes;
    return tight_deflate_data(vs, stream, bytes, conf(vs).raw_zlib_level, Z_DEFAULT_STRATEGY) >= 0 ? 1 : 0;
}

// Sends each channel as its difference from a prediction made from the left, upper and upper-left
// neighbours. Smooth areas turn into small numbers, which deflate well.
int tight_send_gradient(VncState* vs, int w, int h) {
    TightState* t = vs->tight;
    if (vs->client_pf.bytes_per_pixel == 1) {
        // The coordinates can be zero because the full-colour sender uses them just for PNG, which
        // is ruled out for one-byte pixels.
        return tight_send_full_color(vs, 0, 0, w, h);
    }
    const int stream = 3;
    vnc_write_u8(vs, uint8_t((stream | VNC_TIGHT_EXPLICIT_FILTER) << 4));
    vnc_write_u8(vs, VNC_TIGHT_FILTER_GRADIENT);
    buffer_reset_data(&t->gradient);
    buffer_ensure_room(&t->gradient, size_t(w) * 3 * sizeof(int));
    auto* prev_row = reinterpret_cast<int*>(t->gradient.buffer);
    // The row above the first counts as black; the client starts from the same assumption.
    memset(prev_row, 0, size_t(w) * 3 * sizeof(int));
    const PixelFormat& pf = vs->client_pf;
    const int shift[3] = {pf.rshift, pf.gshift, pf.bshift};
    const int max[3] = {t->pack24 ? 255 : pf.rmax, t->pack24 ? 255 : pf.gmax, t->pack24 ? 255 : pf.bmax};
    const int cmax[3] = {pf.rmax, pf.gmax, pf.bmax};
    uint8_t* buf = t->tight.buffer;
    uint8_t* out24 = buf;
    for (int row = 0; row < h; row++) {
        int left[3] = {}, upperleft[3] = {};
        for (int col = 0; col < w; col++) {
            const size_t i = size_t(row) * size_t(w) + size_t(col);
            const uint32_t pix = tight_get_pixel(vs, buf, i);
            uint32_t diff_pix = 0;
            for (int c = 0; c < 3; c++) {
                // The value above must be read before `here` replaces it, since prev_row serves as
                // both the previous and the current row.
                const int upper = prev_row[col * 3 + c];
                const int here = int((pix >> shift[c]) & uint32_t(cmax[c]));
                prev_row[col * 3 + c] = here;
                // With left 100, upper 120 and upper-left 90 the prediction is 130, and a value of
                // 133 is sent as 3. The clamp keeps the prediction within the channel's range, as
                // the client does.
                const int prediction = std::clamp(left[c] + upper - upperleft[c], 0, max[c]);
                if (t->pack24) {
                    *out24++ = uint8_t(here - prediction);
                } else {
                    // The mask wraps a negative difference inside its channel, so it cannot spill
                    // into the neighbouring ones; the client adds it back with the same wrap.
                    diff_pix |= (uint32_t(here - prediction) & uint32_t(max[c])) << shift[c];
                }
                upperleft[c] = upper;
                left[c] = here;
            }
            if (!t->pack24) {
                tight_put_pixel(vs, buf + i * pf.bytes_per_pixel, diff_pix);
            }
        }
    }
    const size_t bytes = t->pack24 ? size_t(w) * size_t(h) * 3 : size_t(w) * size_t(h) * pf.bytes_per_pixel;
    t->tight.offset = bytes;
    // Z_FILTERED suits data made of small, scattered values such as these differences.
    const int ret = tight_deflate_data(vs, stream, bytes, conf(vs).gradient_zlib_level, Z_FILTERED);
    buffer_reset_data(&t->gradient);
    return ret >= 0 ? 1 : 0;
}

// JPEG.

struct JpegDest {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and the callbacks cast it
    // to the whole struct.
    jpeg_destination_mgr mgr;
    Buffer* buffer;
};

void tight_jpeg_dest_init(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    dest->mgr.next_output_byte = dest->buffer->buffer + dest->buffer->offset;
    dest->mgr.free_in_buffer = dest->buffer->capacity - dest->buffer->offset;
}

// libjpeg calls this when the whole buffer is used up, so the offset moves to the capacity before
// more room is requested. The write pointers are then set again from the buffer; TRUE tells
// libjpeg to carry on.
boolean tight_jpeg_dest_grow(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    dest->buffer->offset = dest->buffer->capacity;
    buffer_ensure_room(dest->buffer, 2048);
    tight_jpeg_dest_init(cinfo);
    return TRUE;
}

// Until now the offset has not counted the bytes in the last stretch; subtracting the free space
// gives the true length.
void tight_jpeg_dest_term(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    dest->buffer->offset = dest->buffer->capacity - dest->mgr.free_in_buffer;
}

// Compresses straight from the server framebuffer, not from the tight buffer, so x and y must be
// the real position of the area.
int tight_send_jpeg(VncState* vs, int x, int y, int w, int h, int quality) {
    TightState* t = vs->tight;
    buffer_ensure_room(&t->jpeg, 2048);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    JpegDest dest{};
    dest.buffer = &t->jpeg;
    dest.mgr.init_destination = tight_jpeg_dest_init;
    dest.mgr.empty_output_buffer = tight_jpeg_dest_grow;
    dest.mgr.term_destination = tight_jpeg_dest_term;
    cinfo.dest = &dest.mgr;
    jpeg_start_compress(&cinfo, TRUE);
    // One line of three bytes per pixel, refilled for each row, matches the three RGB components
    // declared above.
    pixman_image_t* linebuf = zova_pixman_linebuf_create(PIXMAN_b8g8r8, w);
    auto* line = reinterpret_cast<JSAMPROW>(pixman_image_get_data(linebuf));
    for (int dy = 0; dy < h; dy++) {
        zova_pixman_linebuf_fill(linebuf, vs->vd->server.fb, w, x, y + dy);
        jpeg_write_scanlines(&cinfo, &line, 1);
    }
    zova_pixman_drop_image(linebuf);
    // Finishing runs the term callback, which sets the final offset, so the length can be written
    // only after this.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    vnc_write_u8(vs, VNC_TIGHT_JPEG << 4);
    tight_write_compact_length(vs, int(t->jpeg.offset));
    vnc_write(vs, t->jpeg.buffer, t->jpeg.offset);
    buffer_reset_data(&t->jpeg);
    return 1;
}

// With an 8-bit guest format the area goes out in full colour instead of as JPEG.
int tight_send_jpeg_or_full(VncState* vs, int x, int y, int w, int h, int quality) {
    if (PIXMAN_FORMAT_BPP(vs->vd->guest.format) == 8) {
        return tight_send_full_color(vs, x, y, w, h);
    }
    return tight_send_jpeg(vs, x, y, w, h, quality);
}

// PNG.

void tight_png_write_data(png_structp png_ptr, png_bytep data, png_size_t length) {
    auto* vs = static_cast<VncState*>(png_get_io_ptr(png_ptr));
    buffer_ensure_room(&vs->tight->png, length);
    buffer_append_bytes(&vs->tight->png, data, length);
}

// Nothing to flush, as the output is gathered in memory.
void tight_png_flush(png_structp) {}

png_voidp tight_png_alloc(png_structp, png_size_t size) { return g_malloc(size); }

void tight_png_free(png_structp, png_voidp ptr) { g_free(ptr); }

struct PngPaletteCb {
    VncState* vs;
    png_colorp png_palette;
};

// Stores a client pixel as an 8-bit RGB entry. Narrower channels are scaled with rounding: a 5-bit
// 16 becomes (16 * 255 + 15) / 31 = 132, and 31 becomes 255.
void tight_png_palette_entry(int idx, uint32_t pix, PngPaletteCb* priv) {
    VncState* vs = priv->vs;
    const PixelFormat& pf = vs->client_pf;
    png_colorp color = &priv->png_palette[idx];
    const unsigned r = (pix >> pf.rshift) & pf.rmax, g = (pix >> pf.gshift) & pf.gmax, b = (pix >> pf.bshift) & pf.bmax;
    if (vs->tight->pack24) {
        color->red = png_byte(r);
        color->green = png_byte(g);
        color->blue = png_byte(b);
    } else {
        color->red = png_byte((r * 255 + pf.rmax / 2) / pf.rmax);
        color->green = png_byte((g * 255 + pf.gmax / 2) / pf.gmax);
        color->blue = png_byte((b * 255 + pf.bmax / 2) / pf.bmax);
    }
}

// With a palette the rows come from the tight buffer as one-byte indices; without one they are
// read as RGB from the server framebuffer. The image is built in the png buffer first, because its
// length precedes it on the wire.
int tight_send_png(VncState* vs, int x, int y, int w, int h, PixelPalette* palette) {
    TightState* t = vs->tight;
    png_structp png_ptr =
        png_create_write_struct_2("1.6.34", nullptr, nullptr, nullptr, nullptr, tight_png_alloc, tight_png_free);
    if (!png_ptr) {
        return 0;
    }
    png_infop info_ptr = png_create_info_struct(png_ptr);
    if (!info_ptr) {
        png_destroy_write_struct(&png_ptr, nullptr);
        return 0;
    }
    png_set_write_fn(png_ptr, vs, tight_png_write_data, tight_png_flush);
    const TightPngConfig& pconf = tight_png_conf[t->compression];
    png_set_compression_level(png_ptr, pconf.png_zlib_level);
    png_set_filter(png_ptr, PNG_FILTER_TYPE_DEFAULT, pconf.png_filters);
    png_colorp png_palette = nullptr;
    if (palette) {
        png_set_IHDR(png_ptr, info_ptr, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_palette = static_cast<png_colorp>(png_malloc(png_ptr, sizeof(*png_palette) * palette_size(palette)));
        PngPaletteCb priv{vs, png_palette};
        palette_foreach(palette, hook<tight_png_palette_entry>, &priv);
        png_set_PLTE(png_ptr, info_ptr, png_palette, int(palette_size(palette)));
        // Must come before the row loop, which copies w bytes per row and expects indices there.
        tight_index_pixels(vs, size_t(w) * size_t(h), palette);
    } else {
        png_set_IHDR(png_ptr, info_ptr, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    }
    png_write_info(png_ptr, info_ptr);
    buffer_ensure_room(&t->png, 2048);
    pixman_image_t* linebuf = zova_pixman_linebuf_create(PIXMAN_b8g8r8, w);
    auto* line = reinterpret_cast<uint8_t*>(pixman_image_get_data(linebuf));
    for (int dy = 0; dy < h; dy++) {
        if (palette) {
            memcpy(line, t->tight.buffer + size_t(dy) * size_t(w), size_t(w));
        } else {
            zova_pixman_linebuf_fill(linebuf, vs->vd->server.fb, w, x, y + dy);
        }
        png_write_row(png_ptr, line);
    }
    zova_pixman_drop_image(linebuf);
    png_write_end(png_ptr, nullptr);
    if (png_palette) {
        // Released while png_ptr still exists, since the memory came from its allocator.
        png_free(png_ptr, png_palette);
    }
    png_destroy_write_struct(&png_ptr, &info_ptr);
    vnc_write_u8(vs, VNC_TIGHT_PNG << 4);
    tight_write_compact_length(vs, int(t->png.offset));
    vnc_write(vs, t->png.buffer, t->png.offset);
    buffer_reset_data(&t->png);
    return 1;
}

// Splitting and solid areas.

int tight_send_subrect(VncState* vs, int x, int y, int w, int h) {
    TightState* t = vs->tight;
    // Goes out before the collection starts; later it would land among the pixels in the tight
    // buffer.
    vnc_write_rect_header(vs, x, y, w, h, t->type);
    tight_collect_begin(vs);
    vnc_raw_encode_rect(vs, x, y, w, h);
    tight_collect_end(vs);

    bool allow_jpeg = true, force_jpeg = false;
    // Without adaptive mode the update rate plays no part: JPEG stays allowed but is not forced.
    // At quality 7, a rate below 0.3 forbids it and one of 12 or more forces it.
    if (!vs->vd->non_adaptive && t->quality != 255) {
        const double freq = vnc_update_rate_of_rect(vs, x, y, w, h);
        allow_jpeg = freq >= tight_jpeg_conf[t->quality].jpeg_freq_min;
        force_jpeg = freq >= tight_jpeg_conf[t->quality].jpeg_freq_threshold;
        if (force_jpeg) {
            vnc_lossy_mark_rect(vs, x, y, w, h);
        }
    }
    uint32_t bg = 0, fg = 0;
    PixelPalette* palette = nullptr;
    // Counting leaves the pixels untouched, so the smoothness tests and senders below can still
    // read them.
    const int colors = tight_count_colors(vs, w, h, &bg, &fg, &palette);
    if (allow_jpeg && t->quality != 255) {
        const int jpeg_quality = tight_conf[t->quality].jpeg_quality;
        const TightJpegConfig& jconf = tight_jpeg_conf[t->quality];
        if (colors == 0) {
            if (force_jpeg || (jconf.jpeg_full && tight_is_smooth(vs, w, h))) {
                return tight_send_jpeg_or_full(vs, x, y, w, h, jpeg_quality);
            }
            return tight_send_full_color(vs, x, y, w, h);
        }
        // One or two colours go out without loss even when JPEG is forced.
        if (colors == 1) {
            return tight_send_fill(vs);
        }
        if (colors == 2) {
            return tight_send_two_color(vs, x, y, w, h, bg, fg);
        }
        // Up to 96 colours stay with the palette unless the update rate forces JPEG.
        if (force_jpeg || (colors > 96 && jconf.jpeg_idx && tight_is_smooth(vs, w, h))) {
            return tight_send_jpeg_or_full(vs, x, y, w, h, jpeg_quality);
        }
        return tight_send_indexed(vs, x, y, w, h, palette);
    }
    switch (colors) {
    case 0: return tight_is_smooth(vs, w, h) ? tight_send_gradient(vs, w, h) : tight_send_full_color(vs, x, y, w, h);
    case 1: return tight_send_fill(vs);
    case 2: return tight_send_two_color(vs, x, y, w, h, bg, fg);
    default: return tight_send_indexed(vs, x, y, w, h, palette);
    }
}

// Cuts an area along the limits of the compression level and returns the sum of the senders'
// results, one for each sub-rectangle sent. With split false the area stays whole, whatever its
// size.
int tight_send_split(VncState* vs, int x, int y, int w, int h, bool split) {
    const int max_size = conf(vs).max_rect_size, max_width = conf(vs).max_rect_width;
    if (split && (w > max_width || w * h > max_size)) {
        const int max_sub_width = std::min(w, max_width);
        // At compression 1 an area of 300 x 40 gets a width limit of 128 and a height of 2048 /
        // 128 = 16, so it becomes three columns by three rows. A narrower area gets taller pieces.
        const int max_sub_height = max_size / max_sub_width;
        int n = 0;
        for (int dy = 0; dy < h; dy += max_sub_height) {
            for (int dx = 0; dx < w; dx += max_width) {
                n += tight_send_subrect(vs, x + dx, y + dy, std::min(max_sub_width, w - dx),
                                        std::min(max_sub_height, h - dy));
            }
        }
        return n;
    }
    return tight_send_subrect(vs, x, y, w, h);
}

// Tests server pixels for a single colour. With same_color set it must also equal *color; *color
// is written just on success.
bool tight_area_is_solid(VncState* vs, int x, int y, int w, int h, uint32_t* color, bool same_color) {
    VncDisplay* vd = vs->vd;
    const int stride = vnc_server_fb_stride(vd) / 4;
    const auto* fbptr = static_cast<const uint32_t*>(vnc_server_fb_pixel_ptr(vd, x, y));
    const uint32_t c = fbptr[0];
    if (same_color && c != *color) {
        return false;
    }
    for (int dy = 0; dy < h; dy++) {
        for (int dx = 0; dx < w; dx++) {
            if (fbptr[dy * stride + dx] != c) {
                return false;
            }
        }
    }
    *color = c;
    return true;
}

// Grows a solid area to the right and downwards from a corner in steps of up to 16 pixels. Each
// strip can be at most as wide as the one above, and the largest area seen wins: strips of 64, 48
// and 16 columns give 1024, 1536 and 768 pixels, so the result is 48 x 32.
void find_best_solid_area(VncState* vs, int x, int y, int w, int h, uint32_t color, int* w_ptr, int* h_ptr) {
    int w_prev = w, w_best = 0, h_best = 0;
    for (int dy = y; dy < y + h; dy += TIGHT_MAX_SPLIT_TILE_SIZE) {
        const int dh = std::min(TIGHT_MAX_SPLIT_TILE_SIZE, y + h - dy);
        int dw = std::min(TIGHT_MAX_SPLIT_TILE_SIZE, w_prev);
        if (!tight_area_is_solid(vs, x, dy, dw, dh, &color, true)) {
            break;
        }
        int dx = x + dw;
        while (dx < x + w_prev) {
            dw = std::min(TIGHT_MAX_SPLIT_TILE_SIZE, x + w_prev - dx);
            if (!tight_area_is_solid(vs, dx, dy, dw, dh, &color, true)) {
                break;
            }
            dx += dw;
        }
        w_prev = dx - x;
        if (w_prev * (dy + dh - y) > w_best * h_best) {
            w_best = w_prev;
            h_best = dy + dh - y;
        }
    }
    *w_ptr = w_best;
    *h_ptr = h_best;
}

// Widens the area found in tile steps to its exact edges, one row or column at a time, without
// leaving the outer rectangle. Columns are tested after the rows, over the full new height, so the
// result stays a solid rectangle.
void extend_solid_area(VncState* vs, int x, int y, int w, int h, uint32_t color, int* x_ptr, int* y_ptr, int* w_ptr,
                       int* h_ptr) {
    int cx, cy;
    for (cy = *y_ptr - 1; cy >= y && tight_area_is_solid(vs, *x_ptr, cy, *w_ptr, 1, &color, true); cy--) {
    }
    *h_ptr += *y_ptr - (cy + 1);
    *y_ptr = cy + 1;
    for (cy = *y_ptr + *h_ptr; cy < y + h && tight_area_is_solid(vs, *x_ptr, cy, *w_ptr, 1, &color, true); cy++) {
    }
    *h_ptr += cy - (*y_ptr + *h_ptr);
    for (cx = *x_ptr - 1; cx >= x && tight_area_is_solid(vs, cx, *y_ptr, 1, *h_ptr, &color, true); cx--) {
    }
    *w_ptr += *x_ptr - (cx + 1);
    *x_ptr = cx + 1;
    for (cx = *x_ptr + *w_ptr; cx < x + w && tight_area_is_solid(vs, cx, *y_ptr, 1, *h_ptr, &color, true); cx++) {
    }
    *w_ptr += cx - (*x_ptr + *w_ptr);
}

int tight_encode_area(VncState* vs, int x, int y, int w, int h);

// tight_send_fill takes its colour from the tight buffer as a client pixel, so the area is
// converted to client format first.
int send_rect_solid_area(VncState* vs, int x, int y, int w, int h) {
    vnc_write_rect_header(vs, x, y, w, h, vs->tight->type);
    tight_collect_begin(vs);
    vnc_raw_encode_rect(vs, x, y, w, h);
    tight_collect_end(vs);
    return tight_send_fill(vs);
}

// Searches for a large solid area, sends what surrounds it and the area itself, and calls itself
// for the parts not yet searched. Returns the summed results of the senders.
int tight_encode_area(VncState* vs, int x, int y, int w, int h) {
    TightState* t = vs->tight;
    // Must be set before any sender runs: it decides between three and four bytes per pixel in all
    // of them.
    t->pack24 = vs->client_pf.bytes_per_pixel == 4 && vs->client_pf.rmax == 0xff && vs->client_pf.gmax == 0xff &&
                vs->client_pf.bmax == 0xff;
    if (t->quality != 255 && !vs->vd->non_adaptive) {
        if (vnc_update_rate_of_rect(vs, x, y, w, h) > tight_jpeg_conf[t->quality].jpeg_freq_threshold) {
            // An area that changes often skips the solid search and goes out in one piece.
            return tight_send_split(vs, x, y, w, h, false);
        }
    }
    if (w * h < TIGHT_MIN_SPLIT_RECT_SIZE) {
        return tight_send_split(vs, x, y, w, h, true);
    }
    // The height of one row of sub-rectangles: at compression 6 and a width of 1024, 65536 / 1024
    // = 64.
    const int max_rows = conf(vs).max_rect_size / std::min(conf(vs).max_rect_width, w);
    int n = 0;
    for (int dy = y; dy < y + h; dy += TIGHT_MAX_SPLIT_TILE_SIZE) {
        // Rows searched without success are sent once they fill a row of sub-rectangles. y and h
        // change together, so y + h and with it the end of the loop stay the same.
        if (dy - y >= max_rows) {
            n += tight_send_split(vs, x, y, w, max_rows, true);
            y += max_rows;
            h -= max_rows;
        }
        const int dh = std::min(TIGHT_MAX_SPLIT_TILE_SIZE, y + h - dy);
        for (int dx = x; dx < x + w; dx += TIGHT_MAX_SPLIT_TILE_SIZE) {
            const int dw = std::min(TIGHT_MAX_SPLIT_TILE_SIZE, x + w - dx);
            uint32_t color = 0;
            if (!tight_area_is_solid(vs, dx, dy, dw, dh, &color, false)) {
                continue;
            }
            int w_best, h_best;
            find_best_solid_area(vs, dx, dy, w - (dx - x), h - (dy - y), color, &w_best, &h_best);
            if (w_best * h_best != w * h && w_best * h_best < TIGHT_MIN_SOLID_SUBRECT_SIZE) {
                continue;
            }
            int x_best = dx, y_best = dy;
            extend_solid_area(vs, x, y, w, h, color, &x_best, &y_best, &w_best, &h_best);
            // The rows above have already been searched, so they are merely split. The parts to
            // the left, right and below may hold further solid areas and are encoded recursively.
            if (y_best != y) {
                n += tight_send_split(vs, x, y, w, y_best - y, true);
            }
            if (x_best != x) {
                n += tight_encode_area(vs, x, y_best, x_best - x, h_best);
            }
            n += send_rect_solid_area(vs, x_best, y_best, w_best, h_best);
            if (x_best + w_best != x + w) {
                n += tight_encode_area(vs, x_best + w_best, y_best, (x + w) - (x_best + w_best), h_best);
            }
            if (y_best + h_best != y + h) {
                n += tight_encode_area(vs, x, y_best + h_best, w, (y + h) - (y_best + h_best));
            }
            return n;
        }
    }
    // What remains after the search holds no solid area worth cutting out.
    return n + tight_send_split(vs, x, y, w, h, true);
}

}  // namespace

int vnc_tight_encode_rect(VncState* vs, int x, int y, int w, int h) {
    // Set before encoding because the rectangle headers and the choice of PNG both read it.
    vs->tight->type = VNC_ENCODING_TIGHT;
    return tight_encode_area(vs, x, y, w, h);
}

int vnc_tight_png_encode_rect(VncState* vs, int x, int y, int w, int h) {
    vs->tight->type = VNC_ENCODING_TIGHT_PNG;
    return tight_encode_area(vs, x, y, w, h);
}

void vnc_tight_release(VncState* vs) {
    TightState* t = vs->tight;
    for (int i = 0; i < 4; i++) {
        // Streams are created on demand, so just those that exist are ended; clearing the flag
        // prevents a second deflateEnd.
        if (t->stream_created[i]) {
            deflateEnd(&t->stream[i]);
            t->stream_created[i] = false;
        }
    }
    buffer_free(&t->tight);
    buffer_free(&t->zlib);
    buffer_free(&t->gradient);
    buffer_free(&t->jpeg);
    buffer_free(&t->png);
}

}  // namespace zova
