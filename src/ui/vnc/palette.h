// A set of at most 256 colours numbered in the order they were first added, found through 256 hash buckets:
// how the VNC encoders learn whether an area has few colours and give each a dense index. A palette has one
// user and allocates nothing after it is made.

#pragma once

#include <cstddef>
#include <cstdint>

namespace zova {

inline constexpr int VNC_PALETTE_MAX_SIZE = 256;

struct PixelPaletteEntry {
    int idx = 0;
    uint32_t color = 0;
    PixelPaletteEntry* next = nullptr;
    PixelPaletteEntry** prev = nullptr;  ///< The link that points at this entry.
};

struct PixelPalette {
    PixelPaletteEntry pool[VNC_PALETTE_MAX_SIZE];
    size_t size = 0;
    size_t max = 0;
    int bpp = 0;
    PixelPaletteEntry* table[VNC_PALETTE_MAX_SIZE] = {};
};

PixelPalette* palette_create(size_t max, int bpp);
void palette_reset(PixelPalette* palette, size_t max, int bpp);
void palette_free(PixelPalette* palette);
/// The size after the call, or 0 when the colour is new and the palette is full.
int palette_add(PixelPalette* palette, uint32_t color);
int palette_index_of(const PixelPalette* palette, uint32_t color);
/// 0xffffffff with `found` 0 when no colour has that index.
uint32_t palette_color_at(const PixelPalette* palette, int idx, bool* found);
size_t palette_size(const PixelPalette* palette);
void palette_foreach(const PixelPalette* palette, void (*iter)(int idx, uint32_t color, void* opaque), void* opaque);
size_t palette_to_array(const PixelPalette* palette, uint32_t* colors);

}  // namespace zova
