// The colour palette of the VNC encoders.

#include "ui/vnc/palette.h"

#include <cstring>
#include <new>

#include "base/util/hook.h"

namespace zova {
namespace {

// Colours live in an array filled in order of arrival, and a hash chains the same entries into
// buckets. Adding a colour and asking for its index walk one bucket, while finding a colour by
// index and the iteration walk the whole table, so they meet colours in bucket order, not index
// order. The hash depends on the palette's bpp, which therefore must change only through
// palette_reset: at 16 bpp 0x1234 goes to bucket 0x12 + 0x34 = 0x46.
unsigned palette_hash(uint32_t color, int bpp) {
    if (bpp == 16) {
        return ((color >> 8) + color) & 0xff;
    }
    // The low byte takes no part, which keeps 8-bit colours in one bucket: slower, still right.
    return ((color >> 16) + (color >> 8)) & 0xff;
}

PixelPaletteEntry* palette_find(const PixelPalette* palette, uint32_t color) {
    for (PixelPaletteEntry* entry = palette->table[palette_hash(color, palette->bpp)]; entry; entry = entry->next) {
        if (entry->color == color) {
            return entry;
        }
    }
    return nullptr;
}

}  // namespace

PixelPalette* palette_create(size_t max, int bpp) {
    auto* palette = new PixelPalette;
    palette_reset(palette, max, bpp);
    return palette;
}

// Rebuilding the object in place clears the size and the buckets together, so no chain still leads
// to an old entry. `max` must not exceed VNC_PALETTE_MAX_SIZE, since palette_add checks against
// `max` alone before it indexes the pool.
void palette_reset(PixelPalette* palette, size_t max, int bpp) {
    palette->~PixelPalette();
    new (palette) PixelPalette;
    palette->max = max;
    palette->bpp = bpp;
}

void palette_free(PixelPalette* palette) { delete palette; }

// With a `max` of 2, adding A, B, A and C returns 1, 2, 2 and 0: a known colour passes even when
// the palette is full.
int palette_add(PixelPalette* palette, uint32_t color) {
    if (palette_find(palette, color)) {
        return int(palette->size);
    }
    if (palette->size >= palette->max) {
        return 0;
    }
    PixelPaletteEntry* entry = &palette->pool[palette->size];
    entry->color = color;
    entry->idx = int(palette->size);
    PixelPaletteEntry** head = &palette->table[palette_hash(color, palette->bpp)];
    entry->next = *head;
    if (*head) {
        (*head)->prev = &entry->next;
    }
    entry->prev = head;
    *head = entry;
    return int(++palette->size);
}

int palette_index_of(const PixelPalette* palette, uint32_t color) {
    const PixelPaletteEntry* entry = palette_find(palette, color);
    return entry ? entry->idx : -1;
}

uint32_t palette_color_at(const PixelPalette* palette, int idx, bool* found) {
    for (const PixelPaletteEntry* head : palette->table) {
        for (const PixelPaletteEntry* entry = head; entry; entry = entry->next) {
            if (entry->idx == idx) {
                *found = true;
                return entry->color;
            }
        }
    }
    *found = false;
    return 0xffffffff;
}

size_t palette_size(const PixelPalette* palette) { return palette->size; }

void palette_foreach(const PixelPalette* palette, void (*iter)(int idx, uint32_t color, void* opaque), void* opaque) {
    for (const PixelPaletteEntry* head : palette->table) {
        for (const PixelPaletteEntry* entry = head; entry; entry = entry->next) {
            iter(entry->idx, entry->color, opaque);
        }
    }
}

namespace {

void store_color(int idx, uint32_t color, uint32_t* colors) { colors[idx] = color; }

}  // namespace

// `colors` needs room for palette_size entries. The indices have no gaps, so each slot is filled
// whatever the bucket order.
size_t palette_to_array(const PixelPalette* palette, uint32_t* colors) {
    palette_foreach(palette, hook<store_color>, colors);
    return palette->size;
}

}  // namespace zova
