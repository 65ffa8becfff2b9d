// The hextile encoding: a rectangle in 16 x 16 tiles, each a background colour, background and foreground
// runs, coloured runs or raw pixels. Server pixels are 32 bits; the two variants differ only in how the colour
// of a coloured run reaches the client.

#include <cstring>

#include "ui/vnc/server.h"

namespace zova {
namespace {

// Walks a rectangle tile by tile and writes for each tile a flag byte, then whatever the flags
// announce. The tile encoder counts colours up to three and picks a solid tile, foreground runs,
// coloured runs or raw pixels. The colours last sent are carried from tile to tile, so one goes
// out again when it differs or has been forgotten. The variant must be selected before a rectangle
// is encoded, because tiles are sent through a function pointer in the client state.
template <bool Generic>
void vnc_hextile_tile(VncState* vs, int x, int y, int w, int h, VncHextileColours& last) {
    VncDisplay* vd = vs->vd;
    const int stride = vnc_server_fb_stride(vd) / 4;
    const auto* row = static_cast<const uint32_t*>(vnc_server_fb_pixel_ptr(vd, x, y));
    auto pixel = [&](int i, int j) { return row[j * stride + i]; };

    // Colour census; it stops at the end of the row where a third colour shows.
    uint32_t bg = 0, fg = 0;
    int n_colors = 0, bg_count = 0, fg_count = 0;
    for (int j = 0; j < h; j++) {
        for (int i = 0; i < w; i++) {
            const uint32_t p = pixel(i, j);
            switch (n_colors) {
            case 0:
                bg = p;
                n_colors = 1;
                bg_count = 1;
                break;
            case 1:
                if (p != bg) {
                    fg = p;
                    n_colors = 2;
                } else {
                    bg_count++;
                }
                break;
            case 2:
                if (p == bg) {
                    bg_count++;
                } else if (p == fg) {
                    fg_count++;
                } else {
                    n_colors = 3;
                }
                break;
            default: break;
            }
        }
        if (n_colors > 2) {
            break;
        }
    }
    if (n_colors > 1 && fg_count > bg_count) {
        std::swap(bg, fg);
    }
    uint8_t flags = 0;
    if (last.bg != bg) {
        flags |= 0x02;
        last.bg = bg;
    }
    if (n_colors < 3 && last.fg != fg) {
        flags |= 0x04;
        last.fg = fg;
    }
    const int bpp = vs->client_pf.bytes_per_pixel;
    // Room for the worst case of 256 one-pixel runs, each a 4-byte colour plus two bytes of
    // position and size.
    uint8_t data[(4 + 2) * 256];
    size_t n_data = 0;
    int n_subtiles = 0;
    switch (n_colors) {
    case 1: break;
    case 2:
        flags |= 0x08;
        for (int j = 0; j < h; j++) {
            int start = -1;
            for (int i = 0; i <= w; i++) {
                // Column w, one past the row, counts as not foreground, which closes a run that
                // reaches the right edge.
                const bool is_fg = i < w && pixel(i, j) == fg;
                if (is_fg && start == -1) {
                    start = i;
                } else if (!is_fg && start != -1) {
                    // A run over columns 3 to 6 of row 5 closes at i = 7 and gives 0x35, then
                    // 0x30: x and y, then width less one and height less one.
                    data[n_data++] = uint8_t(start << 4 | (j & 15));
                    data[n_data++] = uint8_t((i - start - 1) << 4);
                    n_subtiles++;
                    start = -1;
                }
            }
        }
        break;
    case 3: {
        flags |= 0x18;
        // The client cannot carry a foreground over from a tile with coloured runs, so the next
        // tile that needs one must send it.
        last.fg.reset();
        for (int j = 0; j < h; j++) {
            int start = -1;
            uint32_t color = 0;
            for (int i = 0; i <= w; i++) {
                const uint32_t p = i < w ? pixel(i, j) : bg;
                // Closing comes before opening because one pixel can end a run and start the next;
                // column w reads as background and closes the last run.
                if (start != -1 && p != color) {
                    if (Generic) {
                        vnc_pixel_convert(vs, data + n_data, color);
                        n_data += size_t(bpp);
                    } else {
                        memcpy(data + n_data, &color, 4);
                        n_data += 4;
                    }
                    data[n_data++] = uint8_t(start << 4 | (j & 15));
                    data[n_data++] = uint8_t((i - start - 1) << 4);
                    n_subtiles++;
                    start = -1;
                }
                if (start == -1 && p != bg) {
                    start = i;
                    color = p;
                }
            }
        }
        // Runs that cost more than the raw pixels send the tile raw.
        if (n_data > size_t(w) * size_t(h) * 4) {
            // Raw replaces the other flags, and the client keeps no background across a raw tile,
            // so it is forgotten here.
            flags = 0x01;
            last.bg.reset();
        }
        break;
    }
    default: break;
    }
    vnc_write_u8(vs, flags);
    if (flags & 0x01) {
        for (int j = 0; j < h; j++) {
            vs->write_pixels(vs, &row[j * stride], w * 4);
        }
        return;
    }
    if (flags & 0x02) {
        vs->write_pixels(vs, &bg, 4);
    }
    if (flags & 0x04) {
        vs->write_pixels(vs, &fg, 4);
    }
    if (n_subtiles) {
        // The count fits a byte: at least one of the 256 pixels is background, which leaves at
        // most 255 runs.
        vnc_write_u8(vs, uint8_t(n_subtiles));
        vnc_write(vs, data, n_data);
    }
}

// Coloured runs carry the server pixel as it is, or converted to the client's format.
constexpr VncHextileTileFn vnc_hextile_tile_direct = vnc_hextile_tile<false>;
constexpr VncHextileTileFn vnc_hextile_tile_generic = vnc_hextile_tile<true>;

}  // namespace

void vnc_hextile_select_variant(VncState* vs, bool generic) {
    vs->hextile_send_tile = generic ? vnc_hextile_tile_generic : vnc_hextile_tile_direct;
}

int vnc_hextile_encode_rect(VncState* vs, int x, int y, int w, int h) {
    // Starts empty for each rectangle, so its first tile sends its background.
    VncHextileColours last;
    for (int j = y; j < y + h; j += 16) {
        for (int i = x; i < x + w; i += 16) {
            vs->hextile_send_tile(vs, i, j, std::min(16, x + w - i), std::min(16, y + h - j), last);
        }
    }
    return 1;
}

}  // namespace zova
