// Scan-out of frames in guest RAM for the SoC display controllers.

#include "hw/display/framebuffer.h"

#include <cassert>

#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Keeps the guest RAM behind a frame under display dirty logging and converts its changed rows
// onto a surface. Tracking leaves in the caller's section either a referenced, logged region or a
// null one, and drawing from a null one does nothing. The section needs a null region before its
// first use, since tracking starts by untracking. Drawing relies on the tracked range covering its
// rows.
void framebuffer_track_section(MemoryRegionSection* section, MemoryRegion* root, hwaddr base, unsigned rows,
                               unsigned row_bytes, unsigned tail) {
    const uint64_t length = uint64_t(rows) * row_bytes + tail;
    // Must precede the lookup, whose result overwrites the only record of the old reference and
    // logging.
    framebuffer_untrack_section(section);
    *section = memory_region_find_section(root, base, length);
    if (!section->mr) {
        return;
    }
    assert(section->size >= 0 && section->size < ADDRESS_SPACE_SIZE && "section size fits in 64 bits");
    // Logging is not on yet, so only the reference is dropped here; untracking would also switch
    // logging off.
    if (uint64_t(section->size) < length || !memory_region_is_ram(section->mr)) {
        memory_region_unref_owner(section->mr);
        section->mr = nullptr;
        return;
    }
    memory_region_set_log(section->mr, true, DIRTY_MEMORY_VGA);
}

void framebuffer_untrack_section(MemoryRegionSection* section) {
    if (section->mr) {
        // Logging goes off while the reference still keeps the region's owner alive.
        memory_region_set_log(section->mr, false, DIRTY_MEMORY_VGA);
        memory_region_unref_owner(section->mr);
        section->mr = nullptr;
    }
}

void framebuffer_draw_dirty_rows(DisplaySurface* ds, MemoryRegionSection* section, int cols, int rows, int src_width,
                                 int dest_row_pitch, int dest_col_pitch, bool invalidate, FramebufferDrawLineFn fn,
                                 void* opaque, int* first_row, int* last_row) {
    const int start = *first_row;
    *first_row = -1;
    MemoryRegion* mr = section->mr;
    if (!mr || start < 0 || start >= rows) {
        return;
    }
    const uint8_t* src = memory_region_get_ram_ptr(mr) + section->offset_within_region;
    hwaddr addr = section->offset_within_region;
    auto* dest = static_cast<uint8_t*>(surface_data(ds));
    // With 320 columns and a pitch of -2, drawing starts at byte 638, the row's last pixel.
    if (dest_col_pitch < 0) {
        dest += ptrdiff_t(cols - 1) * -dest_col_pitch;
    }
    if (dest_row_pitch < 0) {
        dest += ptrdiff_t(rows - 1) * -dest_row_pitch;
    }
    src += ptrdiff_t(start) * src_width;
    addr += hwaddr(start) * src_width;
    dest += ptrdiff_t(start) * dest_row_pitch;

    // Clearing before drawing leaves guest writes made meanwhile marked for the next refresh.
    const DirtySnapshot snap =
        memory_region_snapshot_and_clear_dirty(mr, addr, hwaddr(src_width) * (rows - start), DIRTY_MEMORY_VGA);
    int first = -1;
    int last = -1;
    for (int i = start; i < rows; i++) {
        if (invalidate || memory_region_snapshot_get_dirty(mr, snap, addr, src_width)) {
            fn(opaque, dest, src, cols, dest_col_pitch);
            if (first == -1) {
                first = i;
            }
            // Clean rows between first and last are skipped, yet fall inside the reported range.
            last = i;
        }
        src += src_width;
        addr += src_width;
        dest += dest_row_pitch;
    }
    if (first >= 0) {
        *first_row = first;
        *last_row = last;
    }
}

}  // namespace zova
