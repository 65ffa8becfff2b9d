// The wavelet analysis of ZYWRLE: a tile's pixels are replaced in place by quantised coefficients of a
// piecewise-linear Haar transform of their Y, U, V components, packed band by band, so that ZRLE then finds long
// runs of equal values.

#include <cstdint>
#include <cstring>

#include "ui/vnc/server.h"

namespace zova {
namespace {

struct ZywrleQuantTable {
    int8_t map[256];
};

/// An odd map built from the ranges of its non-negative half: each entry is (last input, output).
constexpr ZywrleQuantTable make_table(std::initializer_list<std::pair<int, int>> ranges) {
    ZywrleQuantTable t{};
    int x = 0;
    for (const auto& [last, out] : ranges) {
        for (; x <= last; x++) {
            t.map[x] = int8_t(out);
            if (x > 0) {
                t.map[256 - x] = int8_t(-out);
            }
        }
    }
    t.map[128] = 0;
    return t;
}

constexpr ZywrleQuantTable T0 = make_table({{127, 0}});
constexpr ZywrleQuantTable T1 = make_table({{22, 0},
                                            {39, 32},
                                            {50, 48},
                                            {59, 56},
                                            {67, 64},
                                            {75, 72},
                                            {81, 80},
                                            {93, 88},
                                            {98, 96},
                                            {108, 104},
                                            {117, 112},
                                            {127, 120}});
constexpr ZywrleQuantTable T2 =
    make_table({{31, 0}, {55, 48}, {71, 64}, {84, 80}, {95, 88}, {106, 104}, {115, 112}, {127, 120}});
constexpr ZywrleQuantTable T3 = make_table({{63, 0}, {127, 88}});

// For each level, the tables of the U, Y and V bytes at each step.
constexpr const ZywrleQuantTable* quant_tables[3][3][3] = {
    {{&T0, &T2, &T0}, {}, {}},
    {{&T0, &T3, &T0}, {&T1, &T1, &T1}, {}},
    {{&T0, &T3, &T0}, {&T2, &T2, &T2}, {&T1, &T1, &T1}},
};

struct PixelCodec {
    int bytes;
    bool big_endian;
    int width_bits;

    void load(const uint8_t* p, int* r, int* g, int* b) const {
        if (bytes == 4) {
            // Red, green and blue sit in the low three bytes of the value.
            *r = big_endian ? p[1] : p[2];
            *g = big_endian ? p[2] : p[1];
            *b = big_endian ? p[3] : p[0];
            return;
        }
        const int hi = big_endian ? p[0] : p[1];
        const int lo = big_endian ? p[1] : p[0];
        if (width_bits == 15) {
            *r = (hi << 1) & 0xf8;
            *g = ((hi << 6) | (lo >> 2)) & 0xf8;
            *b = (lo << 3) & 0xf8;
        } else {
            *r = hi & 0xf8;
            *g = ((hi << 5) | (lo >> 3)) & 0xfc;
            *b = (lo << 3) & 0xf8;
        }
    }

    void store(uint8_t* p, int r, int g, int b) const {
        if (bytes == 4) {
            p[big_endian ? 1 : 2] = uint8_t(r);
            p[big_endian ? 2 : 1] = uint8_t(g);
            p[big_endian ? 3 : 0] = uint8_t(b);
            return;
        }
        uint8_t hi, lo;
        if (width_bits == 15) {
            hi = uint8_t(((r & 0xf8) >> 1) | ((g & 0xf8) >> 6));
            lo = uint8_t(((b & 0xf8) >> 3) | ((g & 0xf8) << 2));
        } else {
            hi = uint8_t((r & 0xf8) | ((g & 0xfc) >> 5));
            lo = uint8_t(((b & 0xf8) >> 3) | ((g & 0xfc) << 3));
        }
        p[big_endian ? 0 : 1] = hi;
        p[big_endian ? 1 : 0] = lo;
    }

    int y_mask() const { return bytes == 4 ? ~0 : width_bits == 15 ? ~7 : ~3; }
    int uv_mask() const { return bytes == 4 ? ~0 : ~7; }
};

inline int8_t* coeff(int32_t* word) { return reinterpret_cast<int8_t*>(word); }

/// The pair transform of two signed bytes: the low value to the first, the high value to the second.
void harr(int8_t* a, int8_t* b) {
    const int x0 = *a, x1 = *b;
    int lo, hi;
    if ((x0 ^ x1) & 0x80) {
        lo = int8_t(x0 + x1);
        hi = ((lo ^ x1) & 0x80) ? x0 : -x1;
    } else {
        hi = int8_t(x0 - x1);
        lo = ((hi ^ x0) & 0x80) ? x1 : x0;
    }
    *a = int8_t(lo);
    *b = int8_t(hi);
}

void wavelet_level(int32_t* buf, int w, int h, int l) {
    const int s = 2 << l;
    const int ofs = 1 << l;
    for (int y = 0; y < h; y += ofs) {
        for (int k = 0; k < (w >> (l + 1)); k++) {
            int32_t* p0 = buf + y * w + k * s;
            int32_t* p1 = p0 + ofs;
            for (int c = 0; c < 3; c++) {
                harr(coeff(p0) + c, coeff(p1) + c);
            }
        }
    }
    for (int x = 0; x < w; x += ofs) {
        for (int k = 0; k < (h >> (l + 1)); k++) {
            int32_t* p0 = buf + k * s * w + x;
            int32_t* p1 = p0 + ofs * w;
            for (int c = 0; c < 3; c++) {
                harr(coeff(p0) + c, coeff(p1) + c);
            }
        }
    }
}

void quantize(int32_t* buf, int w, int h, int level, int l) {
    const int s = 2 << l;
    const ZywrleQuantTable* const* tables = quant_tables[level - 1][l];
    for (int r = 1; r < 4; r++) {
        const int xo = (r & 1) ? s / 2 : 0;
        const int yo = (r & 2) ? s / 2 : 0;
        for (int y = 0; y < h / s; y++) {
            for (int x = 0; x < w / s; x++) {
                int8_t* c = coeff(buf + (y * s + yo) * w + x * s + xo);
                for (int i = 0; i < 3; i++) {
                    c[i] = tables[i]->map[uint8_t(c[i])];
                }
            }
        }
    }
}

void zywrle_transform_pixels(void* tile, int bytes_per_pixel, bool big_endian, int width_bits, int W, int H, int level,
                             int32_t* buf) {
    const PixelCodec codec{bytes_per_pixel, big_endian, width_bits};
    level &= 0x7f;
    const int w = W & ~((1 << level) - 1);
    const int h = H & ~((1 << level) - 1);
    if (w == 0 || h == 0) {
        return;
    }
    auto* pixels = static_cast<uint8_t*>(tile);
    auto px = [&](int row, int col) {
        return pixels + (size_t(row) * size_t(W) + size_t(col)) * size_t(bytes_per_pixel);
    };

    // The margins outside the aligned area, in the order they are put back.
    int32_t* saved = buf + w * h;
    int nsaved = 0;
    auto save = [&](int row, int col) {
        int32_t v = 0;
        memcpy(&v, px(row, col), size_t(bytes_per_pixel));
        saved[nsaved++] = v;
    };
    for (int r = 0; r < h; r++) {
        for (int c = w; c < W; c++) {
            save(r, c);
        }
    }
    for (int r = h; r < H; r++) {
        for (int c = 0; c < w; c++) {
            save(r, c);
        }
    }
    for (int r = h; r < H; r++) {
        for (int c = w; c < W; c++) {
            save(r, c);
        }
    }

    // Colour transform to U, Y, V in bytes 0, 1, 2 of each word.
    const int ymask = codec.y_mask(), uvmask = codec.uv_mask();
    const int ystep = ymask == ~0 ? 1 : ymask == ~3 ? 4 : 8;
    const int uvstep = uvmask == ~0 ? 1 : 8;
    for (int i = 0; i < h; i++) {
        for (int j = 0; j < w; j++) {
            int R, G, B;
            codec.load(px(i, j), &R, &G, &B);
            int Y = ((R + 2 * G + B) >> 2) - 128;
            int U = (B - G) >> 1;
            int V = (R - G) >> 1;
            Y &= ymask;
            U &= uvmask;
            V &= uvmask;
            if (Y == -128) {
                Y += ystep;
            }
            if (U == -128) {
                U += uvstep;
            }
            if (V == -128) {
                V += uvstep;
            }
            int8_t* c = coeff(&buf[i * w + j]);
            c[0] = int8_t(U);
            c[1] = int8_t(Y);
            c[2] = int8_t(V);
            c[3] = 0;
        }
    }
    for (int l = 0; l < level; l++) {
        wavelet_level(buf, w, h, l);
        quantize(buf, w, h, level, l);
    }

    // Pack the bands back into the tile, highest frequencies first.
    int out = 0;
    auto put = [&](const int32_t* word) {
        const int8_t* c = coeff(const_cast<int32_t*>(word));
        codec.store(pixels + size_t(out++) * size_t(bytes_per_pixel), uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0]));
    };
    for (int l = 0; l < level; l++) {
        const int s = 2 << l;
        const int p = 1 << l;
        const int bands[3][2] = {{p, p}, {0, p}, {p, 0}};  // x and y offsets of bands 3, 2, 1
        for (const auto& band : bands) {
            for (int y = band[1]; y < h; y += s) {
                for (int x = band[0]; x < w; x += s) {
                    put(&buf[y * w + x]);
                }
            }
        }
    }
    const int s = 1 << level;
    for (int y = 0; y < h; y += s) {
        for (int x = 0; x < w; x += s) {
            put(&buf[y * w + x]);
        }
    }
    for (int i = 0; i < nsaved; i++) {
        memcpy(pixels + size_t(out++) * size_t(bytes_per_pixel), &saved[i], size_t(bytes_per_pixel));
    }
}

void zywrle_transform_32le(void* tile, int w, int h, int level, int32_t* buf) {
    zywrle_transform_pixels(tile, 4, false, 32, w, h, level, buf);
}

void zywrle_transform_32be(void* tile, int w, int h, int level, int32_t* buf) {
    zywrle_transform_pixels(tile, 4, true, 32, w, h, level, buf);
}

}  // namespace

void zywrle_transform(void* tile, int bytes_per_pixel, bool big_endian, int width_bits, int w, int h, int level,
                      int32_t* buf) {
    if (bytes_per_pixel == 4) {
        (big_endian ? zywrle_transform_32be : zywrle_transform_32le)(tile, w, h, level, buf);
    } else {
        zywrle_transform_pixels(tile, bytes_per_pixel, big_endian, width_bits, w, h, level, buf);
    }
}

}  // namespace zova
