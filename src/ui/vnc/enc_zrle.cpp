// The ZRLE encoding and its lossy variant ZYWRLE: 64 x 64 tiles, each solid, a packed palette, plain RLE,
// palette RLE or raw, whichever is smallest by estimate, all deflated in one piece with the client's persistent
// stream. ZYWRLE first replaces a tile that would go raw by its wavelet coefficients and encodes it again.

#include <cstdio>
#include <cstring>

#include "ui/vnc/server.h"

namespace zova {
namespace {

// The pixel writers copy bytes as they lie in memory and never swap them, because
// zrle_convert_tile has already put the tile into the client's byte order.
void zrle_write_u32(VncState* vs, uint32_t v) { vnc_write(vs, &v, 4); }
// Sends the first three bytes in memory and drops the fourth, for formats whose unused byte comes
// last.
void zrle_write_u24a(VncState* vs, uint32_t v) { vnc_write(vs, reinterpret_cast<uint8_t*>(&v), 3); }
// Skips the first byte in memory and sends the other three, for formats whose unused byte comes
// first.
void zrle_write_u24b(VncState* vs, uint32_t v) { vnc_write(vs, reinterpret_cast<uint8_t*>(&v) + 1, 3); }
void zrle_write_u16(VncState* vs, uint16_t v) { vnc_write(vs, &v, 2); }
void zrle_write_u8(VncState* vs, uint8_t v) { vnc_write_u8(vs, v); }

enum class CPixel { B8, B16, B24A, B24B, B32 };

// Index bits of a packed palette, by palette size.
constexpr int bits_per_packed_pixel[] = {0, 0, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

template <class Pixel, CPixel C>
void zrle_write_cpixel(VncState* vs, Pixel p) {
    if constexpr (C == CPixel::B8) {
        zrle_write_u8(vs, uint8_t(p));
    } else if constexpr (C == CPixel::B16) {
        zrle_write_u16(vs, uint16_t(p));
    } else if constexpr (C == CPixel::B24A) {
        zrle_write_u24a(vs, uint32_t(p));
    } else if constexpr (C == CPixel::B24B) {
        zrle_write_u24b(vs, uint32_t(p));
    } else {
        zrle_write_u32(vs, uint32_t(p));
    }
}

// Compares byte estimates and keeps the cheapest mode; a tie leaves the earlier choice. Example: a
// 64 x 64 tile with 3-byte pixels, 2 colours, 100 runs and 50 single pixels costs 12288 raw, 600
// as plain RLE, 256 as palette RLE and 518 packed, so palette RLE wins.
void zrle_choose_tile_mode(int w, int h, size_t palette_size, int bits_cpixel, int runs, int single_pixels,
                           int zywrle_level, bool* use_rle, bool* use_palette) {
    *use_rle = false;
    *use_palette = false;
    const int b = bits_cpixel / 8;
    int estimated = w * h * b;
    // A raw tile will go through the wavelet step first, so its cost is assumed to shrink: 12288
    // becomes 3072 at level 2. The 0x80 flag marks the second pass over a transformed tile, where
    // raw really means raw.
    if (zywrle_level > 0 && b != 1 && !(zywrle_level & 0x80)) {
        estimated >>= zywrle_level;
    }
    // Each run or single pixel takes one pixel value and one length byte. The extra length bytes
    // of runs above 255 pixels are not counted.
    const int plain_rle = (b + 1) * (runs + single_pixels);
    if (plain_rle < estimated) {
        *use_rle = true;
        estimated = plain_rle;
    }
    // The palette size shares the mode byte with the RLE flag 128, and an index shares its byte
    // with the run flag, so neither may exceed seven bits.
    if (palette_size > 127) {
        return;
    }
    // A run costs an index and a length byte, a single pixel just its index.
    const int palette_rle = b * int(palette_size) + 2 * runs + single_pixels;
    if (palette_rle < estimated) {
        *use_rle = true;
        *use_palette = true;
        estimated = palette_rle;
    }
    // Packed indexes have at most four bits, and the bit table ends at 16 entries.
    if (palette_size > 16) {
        return;
    }
    // The padding at the end of each row is left out of this estimate.
    const int packed = b * int(palette_size) + w * h * bits_per_packed_pixel[palette_size] / 8;
    if (packed < estimated) {
        *use_rle = false;
        *use_palette = true;
    }
}

/// The member of the family: pixel type, CPIXEL form, palette width, and the byte order of the analysis.
template <class Pixel, CPixel C, int PaletteBpp, int ZywrleBits, bool BigEndian>
void zrle_encode_tile(VncState* vs, Pixel* data, int w, int h, int zywrle_level) {
    PixelPalette* palette = &vs->zrle->palette;
    constexpr int bits_cpixel = C == CPixel::B8 ? 8 : C == CPixel::B16 ? 16 : (C == CPixel::B32 ? 32 : 24);
    const int n = w * h;
    // A sentinel ends every run inside the buffer.
    data[n] = Pixel(~data[n - 1]);
    palette_reset(palette, 256, PaletteBpp);
    int runs = 0, single_pixels = 0;
    // The first pass only counts. AAAB gives one run and one single pixel. Reading ptr[1] at the
    // last pixel hits the sentinel, which differs from it, so the inner loop needs no bounds
    // check.
    for (const Pixel* ptr = data; ptr < data + n;) {
        const Pixel pix = *ptr;
        if (ptr[1] != pix) {
            single_pixels++;
            ptr++;
        } else {
            while (*++ptr == pix) {
            }
            runs++;
        }
        // Adding once per run is enough, since the other pixels of the run have the same colour.
        palette_add(palette, pix);
    }
    // A solid tile is mode byte 1 and one colour, with no pixel data after it.
    if (palette_size(palette) == 1) {
        bool found;
        zrle_write_u8(vs, 1);
        zrle_write_cpixel<Pixel, C>(vs, Pixel(palette_color_at(palette, 0, &found)));
        return;
    }
    bool use_rle, use_palette;
    zrle_choose_tile_mode(w, h, palette_size(palette), bits_cpixel, runs, single_pixels, zywrle_level, &use_rle,
                          &use_palette);
    // Mode byte: 0 is raw, 128 plain RLE, a bare palette size means packed indexes, and 128 plus
    // the size means palette RLE.
    if (!use_palette) {
        zrle_write_u8(vs, use_rle ? 128 : 0);
    } else {
        zrle_write_u8(vs, uint8_t((use_rle ? 128 : 0) | palette_size(palette)));
        uint32_t colors[VNC_PALETTE_MAX_SIZE];
        // The indexes sent later are positions in this list, so palette_to_array and
        // palette_index_of must agree on the order.
        palette_to_array(palette, colors);
        for (size_t i = 0; i < palette_size(palette); i++) {
            zrle_write_cpixel<Pixel, C>(vs, Pixel(colors[i]));
        }
    }
    if (use_rle) {
        for (const Pixel* ptr = data; ptr < data + n;) {
            const Pixel* run_start = ptr;
            const Pixel pix = *ptr++;
            while (ptr < data + n && *ptr == pix) {
                ptr++;
            }
            int len = int(ptr - run_start);
            if (use_palette) {
                const int idx = palette_index_of(palette, pix);
                // One or two pixels go out as bare indexes, which is no longer than an index with
                // a length. A longer run sets the top bit of the index to announce the length
                // bytes.
                if (len <= 2) {
                    if (len == 2) {
                        zrle_write_u8(vs, uint8_t(idx));
                    }
                    zrle_write_u8(vs, uint8_t(idx));
                    continue;
                }
                zrle_write_u8(vs, uint8_t(idx | 128));
            } else {
                zrle_write_cpixel<Pixel, C>(vs, pix);
            }
            // The length is sent minus one, as bytes of 255 and a last byte below 255 that ends
            // it. A run of 300 gives 255, 44; a run of 256 gives 255, 0.
            len -= 1;
            while (len >= 255) {
                zrle_write_u8(vs, 255);
                len -= 255;
            }
            zrle_write_u8(vs, uint8_t(len));
        }
    } else if (use_palette) {
        // Packed palette.
        const int bppp = bits_per_packed_pixel[palette_size(palette)];
        const Pixel* ptr = data;
        for (int i = 0; i < h; i++) {
            // Every row starts on a fresh byte, so the bit state is reset here.
            uint8_t nbits = 0;
            uint8_t byte = 0;
            const Pixel* eol = ptr + w;
            while (ptr < eol) {
                const Pixel pix = *ptr++;
                const uint8_t index = uint8_t(palette_index_of(palette, pix));
                byte = uint8_t((byte << bppp) | index);
                nbits = uint8_t(nbits + bppp);
                // Index widths are 1, 2 or 4 bits, so the count reaches exactly 8 and no index
                // straddles two bytes.
                if (nbits >= 8) {
                    zrle_write_u8(vs, byte);
                    nbits = 0;
                    byte = 0;
                }
            }
            // Left-aligns the last indexes of a row. With 2-bit indexes 1, 2, 3 the byte holds
            // 011011 and is sent as 01101100.
            if (nbits > 0) {
                byte = uint8_t(byte << (8 - nbits));
                zrle_write_u8(vs, byte);
            }
        }
    } else {
        if constexpr (ZywrleBits != 0) {
            // Mode byte 0 is already out at this point. The coefficients follow as a complete tile
            // with a mode byte of its own, and the 0x80 flag keeps the nested call from
            // transforming again.
            if (zywrle_level > 0 && !(zywrle_level & 0x80)) {
                zywrle_transform(data, int(sizeof(Pixel)), BigEndian, ZywrleBits, w, h, zywrle_level, vs->zywrle_buf);
                zrle_encode_tile<Pixel, C, PaletteBpp, ZywrleBits, BigEndian>(vs, data, w, h, zywrle_level | 0x80);
                return;
            }
        }
        // Three-byte pixels lose a byte each and must be written singly; the other forms already
        // match the wire and go out as one block.
        if constexpr (C == CPixel::B24A || C == CPixel::B24B) {
            for (int i = 0; i < n; i++) {
                zrle_write_cpixel<Pixel, C>(vs, data[i]);
            }
        } else {
            vnc_write(vs, data, size_t(n) * sizeof(Pixel));
        }
    }
}

using TileFn = void (*)(VncState* vs, void* data, int w, int h, int zywrle_level);

// Gives every instantiation the same signature with an untyped data pointer, so that a member can
// be picked at run time.
template <class Pixel, CPixel C, int PaletteBpp, int ZywrleBits, bool BigEndian>
void zrle_tile(VncState* vs, void* data, int w, int h, int zywrle_level) {
    zrle_encode_tile<Pixel, C, PaletteBpp, ZywrleBits, BigEndian>(vs, static_cast<Pixel*>(data), w, h, zywrle_level);
}

// The members of the family.
const TileFn zrle_encode_tile8ne = zrle_tile<uint8_t, CPixel::B8, 8, 0, false>;
// The le and be members differ only in the byte order given to the wavelet transform.
const TileFn zrle_encode_tile15le = zrle_tile<uint16_t, CPixel::B16, 15, 15, false>;
const TileFn zrle_encode_tile15be = zrle_tile<uint16_t, CPixel::B16, 15, 15, true>;
const TileFn zrle_encode_tile16le = zrle_tile<uint16_t, CPixel::B16, 16, 16, false>;
const TileFn zrle_encode_tile16be = zrle_tile<uint16_t, CPixel::B16, 16, 16, true>;
const TileFn zrle_encode_tile24ale = zrle_tile<uint32_t, CPixel::B24A, 32, 32, false>;
const TileFn zrle_encode_tile24abe = zrle_tile<uint32_t, CPixel::B24A, 32, 32, true>;
const TileFn zrle_encode_tile24ble = zrle_tile<uint32_t, CPixel::B24B, 32, 32, false>;
const TileFn zrle_encode_tile24bbe = zrle_tile<uint32_t, CPixel::B24B, 32, 32, true>;
const TileFn zrle_encode_tile32le = zrle_tile<uint32_t, CPixel::B32, 32, 32, false>;
const TileFn zrle_encode_tile32be = zrle_tile<uint32_t, CPixel::B32, 32, 32, true>;

TileFn zrle_choose_member(VncState* vs) {
    const PixelFormat& pf = vs->client_pf;
    const bool be = vs->client_be;
    switch (pf.bytes_per_pixel) {
    case 1: return zrle_encode_tile8ne;
    case 2:
        // A green maximum below 32 means five bits of green, hence the 15-bit member.
        if (pf.gmax < 32) {
            return be ? zrle_encode_tile15be : zrle_encode_tile15le;
        }
        return be ? zrle_encode_tile16be : zrle_encode_tile16le;
    case 4: {
        // Tests whether all channels lie in the low three bytes. A red maximum of 255 at shift 16
        // gives 0xFF0000, which fits; at shift 24 it does not.
        const bool fits_in_ls3bytes = (uint32_t(pf.rmax) << pf.rshift) < (1u << 24) &&
                                      (uint32_t(pf.gmax) << pf.gshift) < (1u << 24) &&
                                      (uint32_t(pf.bmax) << pf.bshift) < (1u << 24);
        // With all shifts above 7 the lowest byte carries no colour.
        const bool fits_in_ms3bytes = pf.rshift > 7 && pf.gshift > 7 && pf.bshift > 7;
        // Little-endian with a free top byte and big-endian with a free low byte both leave the
        // fourth byte in memory unused. The opposite pairs below leave the first one unused.
        if ((fits_in_ls3bytes && !be) || (fits_in_ms3bytes && be)) {
            return be ? zrle_encode_tile24abe : zrle_encode_tile24ale;
        }
        if ((fits_in_ls3bytes && be) || (fits_in_ms3bytes && !be)) {
            return be ? zrle_encode_tile24bbe : zrle_encode_tile24ble;
        }
        return be ? zrle_encode_tile32be : zrle_encode_tile32le;
    }
    default: return nullptr;
    }
}

// Returns a pointer into the shared fb buffer, so a tile must be encoded before the next one is
// converted.
void* zrle_convert_tile(VncState* vs, int x, int y, int w, int h) {
    Buffer* fb = &vs->zrle->fb;
    buffer_reset_data(fb);
    // Four bytes per pixel covers the widest format, plus one pixel for the sentinel: 16388 bytes
    // for a full tile.
    buffer_ensure_room(fb, size_t(w * h + 1) * 4);
    // The tile's rows are collected into the fb buffer in the client's format.
    std::swap(vs->output.buffer, fb->buffer);
    std::swap(vs->output.capacity, fb->capacity);
    std::swap(vs->output.offset, fb->offset);
    vnc_raw_encode_rect(vs, x, y, w, h);
    // Must be undone before encoding, since the encoded tile belongs in the buffer that was the
    // output on entry.
    std::swap(vs->output.buffer, fb->buffer);
    std::swap(vs->output.capacity, fb->capacity);
    std::swap(vs->output.offset, fb->offset);
    buffer_ensure_room(fb, 4);  // room for the sentinel
    // Read only after the last buffer_ensure_room, which may move the memory.
    return fb->buffer;
}

int vnc_zrle_encode_area(VncState* vs, int x, int y, int w, int h) {
    ZrleState* z = vs->zrle;
    int zywrle_level = 0;
    // Lower quality gives a deeper transform: quality 4 means level 2. Without lossy mode, or at
    // quality 9 or 255, the rectangle is sent as plain ZRLE, and the changed type also goes into
    // its header.
    if (z->type == VNC_ENCODING_ZYWRLE) {
        const int quality = vs->tight->quality;
        if (!vs->vd->lossy || quality == 255 || quality == 9) {
            z->type = VNC_ENCODING_ZRLE;
        } else if (quality < 3) {
            zywrle_level = 3;
        } else if (quality < 6) {
            zywrle_level = 2;
        } else {
            zywrle_level = 1;
        }
    }
    buffer_reset_data(&z->zrle);
    // Parks the real output in tmp and makes the zrle buffer the output, so the tile writers fill
    // it unchanged. The swaps after the loop run in reverse order to restore all three buffers.
    std::swap(z->tmp.buffer, vs->output.buffer);
    std::swap(z->tmp.capacity, vs->output.capacity);
    std::swap(z->tmp.offset, vs->output.offset);
    std::swap(z->zrle.buffer, vs->output.buffer);
    std::swap(z->zrle.capacity, vs->output.capacity);
    std::swap(z->zrle.offset, vs->output.offset);
    if (TileFn tile = zrle_choose_member(vs)) {
        for (int ty = y; ty < y + h; ty += 64) {
            // Tiles at the right and bottom edges are cut to the area: a width of 100 gives tiles
            // of 64 and 36.
            const int th = std::min(64, y + h - ty);
            for (int tx = x; tx < x + w; tx += 64) {
                const int tw = std::min(64, x + w - tx);
                void* data = zrle_convert_tile(vs, tx, ty, tw, th);
                tile(vs, data, tw, th, zywrle_level);
            }
        }
    }
    std::swap(z->zrle.buffer, vs->output.buffer);
    std::swap(z->zrle.capacity, vs->output.capacity);
    std::swap(z->zrle.offset, vs->output.offset);
    std::swap(z->tmp.buffer, vs->output.buffer);
    std::swap(z->tmp.capacity, vs->output.capacity);
    std::swap(z->tmp.offset, vs->output.offset);

    buffer_reset_data(&z->zlib);
    int bytes = -1;
    z_stream* zstream = &z->stream;
    // Created on first use and then kept, because later rectangles may refer back to data
    // compressed earlier.
    if (!z->stream_created) {
        zstream->zalloc = vnc_zlib_zalloc;
        zstream->zfree = vnc_zlib_zfree;
        if (deflateInit2(zstream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            fprintf(stderr, "VNC: error initializing zlib\n");
        } else {
            z->stream_created = true;
        }
    }
    if (z->stream_created) {
        zstream->next_in = z->zrle.buffer;
        zstream->avail_in = uInt(z->zrle.offset);
        zstream->data_type = Z_BINARY;
        bytes = 0;
        do {
            // Growing the buffer may move it, so next_out is set again on every turn.
            buffer_ensure_room(&z->zlib, z->zrle.offset + 64);
            zstream->next_out = z->zlib.buffer + z->zlib.offset;
            zstream->avail_out = uInt(z->zlib.capacity - z->zlib.offset);
            const uInt before = zstream->avail_out;
            if (deflate(zstream, Z_SYNC_FLUSH) != Z_OK) {
                fprintf(stderr, "VNC: error during zrle compression\n");
                bytes = -1;
                break;
            }
            // A completely filled buffer may mean that deflate holds more output, so the loop ends
            // only when room is left over.
            z->zlib.offset += before - zstream->avail_out;
        } while (zstream->avail_out == 0);
        if (bytes == 0) {
            bytes = int(z->zlib.offset);
        }
    }
    // Written after compression, when both the final type and the length are known.
    vnc_write_rect_header(vs, x, y, w, h, z->type);
    // After a failure the rectangle announces no data, so the update still parses.
    vnc_write_u32(vs, uint32_t(std::max(bytes, 0)));
    if (bytes > 0) {
        vnc_write(vs, z->zlib.buffer, size_t(bytes));
    }
    return 1;
}

}  // namespace

int vnc_zrle_encode_rect(VncState* vs, int x, int y, int w, int h) {
    vs->zrle->type = VNC_ENCODING_ZRLE;
    return vnc_zrle_encode_area(vs, x, y, w, h);
}

// The type is set for every rectangle, so a fallback to ZRLE in the previous one does not stick.
int vnc_zywrle_encode_rect(VncState* vs, int x, int y, int w, int h) {
    vs->zrle->type = VNC_ENCODING_ZYWRLE;
    return vnc_zrle_encode_area(vs, x, y, w, h);
}

void vnc_zrle_release(VncState* vs) {
    ZrleState* z = vs->zrle;
    // deflateEnd may only run on an initialised stream; clearing the flag lets a later encode
    // create a new one.
    if (z->stream_created) {
        deflateEnd(&z->stream);
        z->stream_created = false;
    }
    buffer_free(&z->zrle);
    buffer_free(&z->fb);
    buffer_free(&z->zlib);
    buffer_free(&z->tmp);
}

}  // namespace zova
