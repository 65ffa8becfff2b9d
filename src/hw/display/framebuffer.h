// The scan-out helper of SoC display controllers, whose frame lies in guest RAM: it finds and dirty-tracks the
// RAM that holds the frame, and redraws through the device's line converter only the rows the guest changed.
// Both run in the main thread under the global lock, from the device's display refresh.

#pragma once

#include <cstdint>

#include "machine/memory/flatview.h"
#include "ui/console.h"

namespace zova {

/// Converts one row of `width` guest pixels at `src` into the surface's format at `dest`. `dest_col_pitch` is
/// the byte distance between neighbouring output pixels; a converter that writes them one after another may
/// ignore it.
using FramebufferDrawLineFn = void (*)(void* opaque, uint8_t* dest, const uint8_t* src, int width, int dest_col_pitch);

/// Makes `section` describe `rows` x `row_bytes` bytes at `base` of `root`'s address space, and `tail` bytes
/// after them that the last row's converter reads past its row, with display dirty logging on, or leaves it empty
/// when those bytes are not one piece of RAM. Releases what the previous call took.
void framebuffer_track_section(MemoryRegionSection* section, MemoryRegion* root, hwaddr base, unsigned rows,
                               unsigned row_bytes, unsigned tail = 0);

/// Gives back what framebuffer_track_section took: the dirty logging and the reference on the region's owner.
/// Does nothing to an empty section.
void framebuffer_untrack_section(MemoryRegionSection* section);

/// Draws the rows from `*first_row` on that are dirty, or all of them with `invalidate`. On return `*first_row`
/// is the first drawn row or -1, and `*last_row`, written only when some row was drawn, the last one. Negative
/// pitches draw from the far corner of the surface back.
void framebuffer_draw_dirty_rows(DisplaySurface* ds, MemoryRegionSection* section, int cols, int rows, int src_width,
                                 int dest_row_pitch, int dest_col_pitch, bool invalidate, FramebufferDrawLineFn fn,
                                 void* opaque, int* first_row, int* last_row);

}  // namespace zova
