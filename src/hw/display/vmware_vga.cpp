// The VMware SVGA II adapter: a VGA core that draws until the guest driver enables SVGA mode, then a 32-bit
// linear framebuffer in VRAM shared with the console, programmed through an index/value register pair in
// I/O space and a command FIFO in its own memory BAR. Rectangle fill and copy, screen updates and the
// hardware cursor are carried out; the other commands are skipped by their sizes.

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/vga.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/dirty_log.h"
#include "ui/console.h"
#include "ui/cursor.h"

namespace zova {
namespace {

// Port writes pick a register by index and store into `VmwareSvgaState`; a mode set that way takes
// hold only at a later console refresh. With `enable` and `config` both set, that refresh builds a
// surface over VRAM, runs the FIFO, flushes the queued rectangles and then updates the whole
// screen if it was invalidated, in that order. A SYNC write runs the same FIFO code at once, but
// its rectangles wait for the refresh unless the queue fills. Until both flags are set, refreshes
// go to the VGA core instead.
ZOVA_TRACE_EVENT(vmware_value_read, "index %d, value 0x%x");
ZOVA_TRACE_EVENT(vmware_value_write, "index %d, value 0x%x");
ZOVA_TRACE_EVENT(vmware_palette_read, "index %d, value 0x%x");
ZOVA_TRACE_EVENT(vmware_palette_write, "index %d, value 0x%x");
ZOVA_TRACE_EVENT(vmware_scratch_read, "index %d, value 0x%x");
ZOVA_TRACE_EVENT(vmware_scratch_write, "index %d, value 0x%x");
ZOVA_TRACE_EVENT(vmware_setmode, "%dx%d @ %d bpp");
ZOVA_TRACE_EVENT(vmware_verify_rect_less_than_zero, "%s: %s was < 0 (%d)");
ZOVA_TRACE_EVENT(vmware_verify_rect_greater_than_bound, "%s: %s was > %d (%d)");
ZOVA_TRACE_EVENT(vmware_verify_rect_surface_bound_exceeded, "%s: %s > %d (%s: %d, %s: %d)");
ZOVA_TRACE_EVENT(vmware_update_rect_delayed_flush, "display update FIFO full - forcing flush");

constexpr uint16_t PCI_VENDOR_ID_VMWARE = 0x15ad;
constexpr uint16_t PCI_DEVICE_ID_VMWARE_SVGA2 = 0x0405;

// The largest mode at 32 bits takes 2368 * 1770 * 4 = 16,765,440 bytes, which just fits in 16 MiB
// (16,777,216). Raising either limit needs more VRAM than the default, or `vmsvga_refresh` will
// not show the largest mode.
constexpr int SVGA_MAX_WIDTH = 2368;
constexpr int SVGA_MAX_HEIGHT = 1770;
constexpr uint32_t SVGA_ID_0 = 0x90000000;
constexpr uint32_t SVGA_ID_2 = 0x90000002;
// Register indices fall into three ranges: the numbered registers from 0, the palette from 1024 to
// 1791, and the scratch words from 1792 up to, but not including, 1792 + 32768 = 34560.
constexpr int SVGA_SCRATCH_BASE = 1792;
constexpr int SVGA_SCRATCH_SIZE = 0x8000;
constexpr int SVGA_PALETTE_BASE = 1024;
constexpr uint32_t SVGA_FIFO_SIZE = 0x10000;
// Entries in the redraw queue; a rectangle that finds it full forces a flush first.
constexpr int REDRAW_FIFO_LEN = 512;
// Bounds the work of one run, so that a guest which keeps the FIFO full cannot hold the caller for
// long. Commands left over stay in the FIFO for the next run, because STOP has only moved past
// those taken.
constexpr int SVGA_FIFO_COMMANDS_PER_RUN = 1023;
// The least distance in bytes between MIN and MAX. With MIN at 16, MAX must be 10256 or more, or
// the FIFO is not run at all.
constexpr uint32_t SVGA_FIFO_MIN_ROOM = 10240;

enum SvgaReg : int {
    SVGA_REG_ID = 0,
    SVGA_REG_ENABLE = 1,
    SVGA_REG_WIDTH = 2,
    SVGA_REG_HEIGHT = 3,
    SVGA_REG_MAX_WIDTH = 4,
    SVGA_REG_MAX_HEIGHT = 5,
    SVGA_REG_DEPTH = 6,
    SVGA_REG_BITS_PER_PIXEL = 7,
    SVGA_REG_PSEUDOCOLOR = 8,
    SVGA_REG_RED_MASK = 9,
    SVGA_REG_GREEN_MASK = 10,
    SVGA_REG_BLUE_MASK = 11,
    SVGA_REG_BYTES_PER_LINE = 12,
    SVGA_REG_FB_START = 13,
    SVGA_REG_FB_OFFSET = 14,
    SVGA_REG_VRAM_SIZE = 15,
    SVGA_REG_FB_SIZE = 16,
    SVGA_REG_CAPABILITIES = 17,
    SVGA_REG_MEM_START = 18,
    SVGA_REG_MEM_SIZE = 19,
    SVGA_REG_CONFIG_DONE = 20,
    SVGA_REG_SYNC = 21,
    SVGA_REG_BUSY = 22,
    SVGA_REG_GUEST_ID = 23,
    SVGA_REG_CURSOR_ID = 24,
    SVGA_REG_CURSOR_X = 25,
    SVGA_REG_CURSOR_Y = 26,
    SVGA_REG_CURSOR_ON = 27,
    SVGA_REG_HOST_BITS_PER_PIXEL = 28,
    SVGA_REG_SCRATCH_SIZE = 29,
    SVGA_REG_MEM_REGS = 30,
    SVGA_REG_NUM_DISPLAYS = 31,
    SVGA_REG_PITCHLOCK = 32,
};

// The cursor bits are offered only when the console can show a cursor image, see
// `SVGA_REG_CAPABILITIES` in `vmsvga_value_read`.
enum SvgaCap : uint32_t {
    SVGA_CAP_RECT_FILL = 1 << 0,
    SVGA_CAP_RECT_COPY = 1 << 1,
    SVGA_CAP_CURSOR = 1 << 5,
    SVGA_CAP_CURSOR_BYPASS = 1 << 6,
    SVGA_CAP_CURSOR_BYPASS_2 = 1 << 7,
};

enum SvgaCmd : uint32_t {
    SVGA_CMD_INVALID_CMD = 0,
    SVGA_CMD_UPDATE = 1,
    SVGA_CMD_RECT_FILL = 2,
    SVGA_CMD_RECT_COPY = 3,
    SVGA_CMD_RECT_ROP_FILL = 13,
    SVGA_CMD_RECT_ROP_COPY = 14,
    SVGA_CMD_DEFINE_CURSOR = 19,
    SVGA_CMD_DEFINE_ALPHA_CURSOR = 22,
    SVGA_CMD_DRAW_GLYPH_CLIPPED = 24,
    SVGA_CMD_UPDATE_VERBOSE = 25,
    SVGA_CMD_SURFACE_FILL = 26,
    SVGA_CMD_SURFACE_COPY = 27,
    SVGA_CMD_SURFACE_ALPHA_BLEND = 28,
    SVGA_CMD_FRONT_ROP_FILL = 29,
    SVGA_CMD_FENCE = 30,
};

// The FIFO's control words.
enum SvgaFifo : unsigned { SVGA_FIFO_MIN = 0, SVGA_FIFO_MAX = 1, SVGA_FIFO_NEXT = 2, SVGA_FIFO_STOP = 3 };

// The ports lie one byte apart although each is accessed with 32 bits, so accesses to the value
// and BIOS ports are unaligned.
enum SvgaPort : hwaddr { SVGA_INDEX_PORT = 0, SVGA_VALUE_PORT = 1, SVGA_BIOS_PORT = 2 };

// Held as the guest wrote it; the console hears of position and visibility only on a write to
// `SVGA_REG_CURSOR_ON`.
struct VmsvgaCursorState {
    int32_t id = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t on = 0;
};

// Comes unchecked from the guest when queued by an update command, so it may be negative or larger
// than the screen until `vmsvga_update_rect` has looked at it.
struct VmsvgaRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

// Device state of the SVGA side, with the VGA core embedded. `new_width`, `new_height` and
// `new_depth` describe the mode the guest asked for, which can differ from the console's current
// surface until a refresh. `fifo_min` to `fifo_stop` are copies taken at the start of a FIFO run
// and are not migrated, since the words themselves live in FIFO memory.
struct VmwareSvgaState {
    VgaCommonState vga;
    // Nonzero means the next SVGA refresh updates the whole screen, which makes queued rectangles
    // pointless.
    int32_t invalidated = 0;
    int32_t enable = 0;
    // Set by `SVGA_REG_CONFIG_DONE`; together with `enable` it decides whether SVGA or VGA draws.
    int32_t config = 0;
    VmsvgaCursorState cursor;
    int32_t index = 0;
    // Counts words, not bytes. It bounds the scratch registers and is the element count of the
    // array in the migration stream.
    int32_t scratch_size = SVGA_SCRATCH_SIZE;
    uint32_t scratch[SVGA_SCRATCH_SIZE] = {};
    int32_t new_width = 0;
    int32_t new_height = 0;
    int32_t new_depth = 0;
    uint32_t guest = 0;
    uint32_t svgaid = 0;
    int32_t syncing = 0;
    MemoryRegion fifo_ram;
    // The host address of FIFO memory, set once at realize; `fifo` takes its value when the guest
    // configures the FIFO or a configured state is loaded.
    uint8_t* fifo_ptr = nullptr;
    uint32_t fifo_size = SVGA_FIFO_SIZE;
    uint8_t* fifo = nullptr;  ///< Null until the driver says the FIFO is configured.
    uint32_t fifo_min = 0;
    uint32_t fifo_max = 0;
    uint32_t fifo_next = 0;
    uint32_t fifo_stop = 0;
    VmsvgaRect redraw_queue[REDRAW_FIFO_LEN];
    int redraw_count = 0;
    bool vram_logging = false;  ///< Whether this card has display dirty logging of VRAM on.
    PCIDevice* pci = nullptr;
};

// The I/O and life cycle callbacks receive this struct, while the console callbacks receive only
// `chip`; `chip.pci` leads back from there to the PCI device.
struct PciVmsvgaState : PCIDevice {
    VmwareSvgaState chip;
    MemoryRegion io_bar;
};

// `offset` counts bytes from the start of FIFO memory, control words included. `fifo` must not be
// null, which `vmsvga_fifo_run` makes sure of before its first read.
uint32_t fifo_word(const VmwareSvgaState* s, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, s->fifo + offset, 4);
    return v;
}

// The card writes only STOP back; the write is marked so that migration sends it.
void fifo_set_word(VmwareSvgaState* s, uint32_t offset, uint32_t v) {
    std::memcpy(s->fifo + offset, &v, 4);
    memory_region_set_dirty(&s->fifo_ram, offset, 4);
}

// Calls the VGA core only on a change, so that repeated register writes or resets do not switch
// logging on or off twice in a row.
void vmsvga_set_vram_logging(VmwareSvgaState* s, bool on) {
    if (on != s->vram_logging) {
        s->vram_logging = on;
        on ? vga_dirty_log_on(&s->vga) : vga_dirty_log_off(&s->vga);
    }
}

// Looked up afresh for each use, because a refresh may replace the surface. It can be null, and
// callers test for that.
DisplaySurface* vmsvga_surface(VmwareSvgaState* s) { return zova_console_current_surface(s->vga.console); }

// ---- Rectangles ----

bool vmsvga_rect_check(DisplaySurface* surface, const char* name, int x, int y, int w, int h) {
    // Each value is bounded on its own before the sums are formed, so `x + w` is at most 2368 +
    // 2368 = 4736 and cannot overflow. Moving the surface test forward would lose that. A width or
    // height of 0 passes.
    if (x < 0) {
        trace_vmware_verify_rect_less_than_zero(name, "x", x);
        return false;
    }
    if (x > SVGA_MAX_WIDTH) {
        trace_vmware_verify_rect_greater_than_bound(name, "x", SVGA_MAX_WIDTH, x);
        return false;
    }
    if (w < 0) {
        trace_vmware_verify_rect_less_than_zero(name, "w", w);
        return false;
    }
    if (w > SVGA_MAX_WIDTH) {
        trace_vmware_verify_rect_greater_than_bound(name, "w", SVGA_MAX_WIDTH, w);
        return false;
    }
    if (x + w > surface_width(surface)) {
        trace_vmware_verify_rect_surface_bound_exceeded(name, "width", surface_width(surface), "x", x, "w", w);
        return false;
    }
    if (y < 0) {
        trace_vmware_verify_rect_less_than_zero(name, "y", y);
        return false;
    }
    if (y > SVGA_MAX_HEIGHT) {
        trace_vmware_verify_rect_greater_than_bound(name, "y", SVGA_MAX_HEIGHT, y);
        return false;
    }
    if (h < 0) {
        trace_vmware_verify_rect_less_than_zero(name, "h", h);
        return false;
    }
    if (h > SVGA_MAX_HEIGHT) {
        trace_vmware_verify_rect_greater_than_bound(name, "h", SVGA_MAX_HEIGHT, h);
        return false;
    }
    if (y + h > surface_height(surface)) {
        trace_vmware_verify_rect_surface_bound_exceeded(name, "height", surface_height(surface), "y", y, "h", h);
        return false;
    }
    return true;
}

// Whether the rectangle, laid out in VRAM with the surface's geometry, lies inside VRAM.
bool vmsvga_rect_in_vram(VmwareSvgaState* s, DisplaySurface* surface, int x, int y, int w, int h) {
    // An empty rectangle touches no byte, and `y + h - 1` below would be -1 for one at the top.
    if (w == 0 || h == 0) {
        return true;
    }
    const uint64_t bypp = uint64_t(surface_bits_per_pixel(surface) + 7) / 8;
    // The offset just past the last pixel of the last row. With a stride of 3200 and 4 bytes per
    // pixel, a 100x50 rectangle at (10, 20) ends at 69 * 3200 + 110 * 4 = 221,240. The product is
    // taken in 64 bits so that a large stride cannot wrap it.
    const uint64_t end = uint64_t(y + h - 1) * uint64_t(surface_stride(surface)) + uint64_t(x + w) * bypp;
    return end <= s->vga.vram_size;
}

// A rectangle that fails the check is not dropped but widened to the whole surface, so a bad
// update from the guest costs time and leaves no stale pixels.
void vmsvga_update_rect(VmwareSvgaState* s, int x, int y, int w, int h) {
    DisplaySurface* surface = vmsvga_surface(s);
    if (!surface) {
        return;
    }
    if (!vmsvga_rect_check(surface, "vmsvga_update_rect", x, y, w, h)) {
        x = 0;
        y = 0;
        w = surface_width(surface);
        h = surface_height(surface);
    }
    uint8_t* dst = static_cast<uint8_t*>(surface_data(surface));
    // For a surface made by `vmsvga_refresh` the two pointers are equal and nothing is copied;
    // only the console is told.
    if (dst != s->vga.vram_host && vmsvga_rect_in_vram(s, surface, x, y, w, h)) {
        // The surface is not the framebuffer itself: copy the rows over.
        const int bypp = (surface_bits_per_pixel(surface) + 7) / 8;
        const int stride = surface_stride(surface);
        for (int line = 0; line < h; line++) {
            const size_t start = size_t(y + line) * size_t(stride) + size_t(x) * bypp;
            std::memcpy(dst + start, s->vga.vram_host + start, size_t(w) * bypp);
        }
    }
    dpy_gfx_update_area(s->vga.console, x, y, w, h);
}

void vmsvga_update_rect_flush(VmwareSvgaState* s) {
    // With a full update already due, the single rectangles would be drawn twice, so they are
    // dropped.
    if (s->invalidated) {
        s->redraw_count = 0;
        return;
    }
    for (int i = 0; i < s->redraw_count; i++) {
        const VmsvgaRect& r = s->redraw_queue[i];
        vmsvga_update_rect(s, r.x, r.y, r.w, r.h);
    }
    s->redraw_count = 0;
}

// The flush empties the queue on both of its paths, so there is a free slot afterwards. The
// rectangle is not checked here but when it is drawn.
void vmsvga_redraw_enqueue(VmwareSvgaState* s, int x, int y, int w, int h) {
    if (s->redraw_count >= REDRAW_FIFO_LEN) {
        trace_vmware_update_rect_delayed_flush();
        vmsvga_update_rect_flush(s);
    }
    s->redraw_queue[s->redraw_count++] = {x, y, w, h};
}

// Paints straight into VRAM and queues the area for the console. Returns false, with nothing
// drawn, when there is no surface or the rectangle leaves the surface or VRAM.
bool vmsvga_fill_rect(VmwareSvgaState* s, uint32_t colour, int x, int y, int w, int h) {
    DisplaySurface* surface = vmsvga_surface(s);
    if (!surface || !vmsvga_rect_check(surface, "vmsvga_fill_rect", x, y, w, h) ||
        !vmsvga_rect_in_vram(s, surface, x, y, w, h)) {
        return false;
    }
    const int bypp = (surface_bits_per_pixel(surface) + 7) / 8;
    const int stride = surface_stride(surface);
    if (h > 0 && w > 0) {
        uint8_t col[4];
        for (int i = 0; i < 4; i++) {
            // Lowest byte first, the order of pixels in VRAM: 0x00112233 is stored as 33 22 11 00.
            // Four bytes suffice for pixels of up to 32 bits.
            col[i] = uint8_t(colour >> (8 * i));
        }
        uint8_t* first = s->vga.vram_host + size_t(y) * stride + size_t(x) * bypp;
        // Only the first row is built byte by byte; the loop after it copies that row to the
        // others.
        for (int i = 0; i < w * bypp; i++) {
            first[i] = col[i % bypp];
        }
        for (int line = 1; line < h; line++) {
            std::memcpy(first + size_t(line) * stride, first, size_t(w) * bypp);
        }
    }
    vmsvga_redraw_enqueue(s, x, y, w, h);
    return true;
}

// Source and destination may overlap, since both lie in the same VRAM. Both are checked in full
// before the first byte moves, so a refused copy changes nothing.
bool vmsvga_copy_rect(VmwareSvgaState* s, int x0, int y0, int x1, int y1, int w, int h) {
    DisplaySurface* surface = vmsvga_surface(s);
    if (!surface || !vmsvga_rect_check(surface, "vmsvga_copy_rect/src", x0, y0, w, h) ||
        !vmsvga_rect_check(surface, "vmsvga_copy_rect/dst", x1, y1, w, h) ||
        !vmsvga_rect_in_vram(s, surface, x0, y0, w, h) || !vmsvga_rect_in_vram(s, surface, x1, y1, w, h)) {
        return false;
    }
    const int bypp = (surface_bits_per_pixel(surface) + 7) / 8;
    const int stride = surface_stride(surface);
    uint8_t* vram = s->vga.vram_host;
    const size_t bytes = size_t(w) * bypp;
    // Moving down, the rows go from the bottom up. Copying rows 0 to 9 onto rows 5 to 14 from the
    // top would overwrite row 5 before it had been read. Overlap within a row, as in a sideways
    // move, is left to `memmove`.
    if (y1 > y0) {
        for (int line = h - 1; line >= 0; line--) {
            std::memmove(vram + size_t(y1 + line) * stride + size_t(x1) * bypp,
                         vram + size_t(y0 + line) * stride + size_t(x0) * bypp, bytes);
        }
    } else {
        for (int line = 0; line < h; line++) {
            std::memmove(vram + size_t(y1 + line) * stride + size_t(x1) * bypp,
                         vram + size_t(y0 + line) * stride + size_t(x0) * bypp, bytes);
        }
    }
    vmsvga_redraw_enqueue(s, x1, y1, w, h);
    return true;
}

// ---- Cursor ----

struct VmsvgaCursorDefinition {
    int id = 0, hot_x = 0, hot_y = 0, width = 0, height = 0, bpp = 0;
    // Sizes are in 32-bit words. The image has room for exactly 64x64 pixels at 32 bits;
    // `vmsvga_fifo_run` checks both counts before it fills the arrays.
    uint32_t mask[1024] = {};
    uint32_t image[4096] = {};
};

// Rows of the definition are padded to 32 bits; those of a monochrome cursor only to bytes.
std::vector<uint8_t> vmsvga_mono_rows(const uint32_t* words, int width, int height) {
    // A row 20 pixels wide takes 4 bytes in the definition and 3 in the result, so the copy drops
    // the last byte of each source row.
    const size_t src_bpl = size_t((width + 31) / 32) * 4;
    const size_t dst_bpl = size_t(width + 7) / 8;
    std::vector<uint8_t> out(dst_bpl * height);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    for (int row = 0; row < height; row++) {
        std::memcpy(out.data() + row * dst_bpl, bytes + row * src_bpl, dst_bpl);
    }
    return out;
}

// Turns a definition into a console cursor and hands it over. Width, height and array contents
// must already have been checked against the array sizes, as nothing is checked here.
void vmsvga_cursor_define(VmwareSvgaState* s, const VmsvgaCursorDefinition& c) {
    ZovaCursor* qc = cursor_create(c.width, c.height);
    if (!qc) {
        return;
    }
    qc->hot_x = c.hot_x;
    qc->hot_y = c.hot_y;
    switch (c.bpp) {
    case 1: {
        const std::vector<uint8_t> image = vmsvga_mono_rows(c.image, c.width, c.height);
        const std::vector<uint8_t> mask = vmsvga_mono_rows(c.mask, c.width, c.height);
        cursor_fill_mono(qc, 0xffffff, 0x000000, image.data(), true, mask.data());
        break;
    }
    case 32: {
        const std::vector<uint8_t> mask = vmsvga_mono_rows(c.mask, c.width, c.height);
        // The mask serves as both image and mask with black for both colours, so this step settles
        // only which pixels show. The loop then ORs in the low 24 bits of each colour and leaves
        // the top byte as the fill set it.
        cursor_fill_mono(qc, 0x000000, 0x000000, mask.data(), true, mask.data());
        for (int i = 0; i < c.width * c.height; i++) {
            qc->data[i] |= c.image[i] & 0xffffff;
        }
        break;
    }
    default:
        error_print_fmt("%s: unhandled bpp %d, using fallback cursor\n", "vmsvga_cursor_define", c.bpp);
        // The half-made cursor is released before the pointer is reused, so that the release at
        // the end applies to the built-in one.
        cursor_release(qc);
        qc = cursor_builtin();
        break;
    }
    dpy_notify_cursor_image(s->vga.console, qc);
    // Drops the reference this function holds, once the console has been told.
    cursor_release(qc);
}

// ---- Command FIFO ----

void vmsvga_fifo_run(VmwareSvgaState* s) {
    // `syncing` is cleared on every way out, including this one, or a guest polling BUSY would
    // wait for ever.
    if (!s->config || !s->enable || !s->fifo) {
        s->syncing = 0;
        return;
    }
    s->fifo_min = fifo_word(s, SVGA_FIFO_MIN * 4);
    s->fifo_max = fifo_word(s, SVGA_FIFO_MAX * 4);
    s->fifo_next = fifo_word(s, SVGA_FIFO_NEXT * 4);
    s->fifo_stop = fifo_word(s, SVGA_FIFO_STOP * 4);
    // Limits and NEXT are read once and used from these copies, because the guest can rewrite the
    // words in shared memory during the run. Commands added meanwhile wait for the next run.
    const uint32_t min = s->fifo_min, max = s->fifo_max, next = s->fifo_next;
    // All four must be multiples of 4. The control words fill bytes 0 to 15, so MIN is at least
    // 16. NEXT and STOP must lie below the 65536 bytes of FIFO memory, while MAX may equal that
    // size as it is an exclusive end.
    if ((min | max | next | s->fifo_stop) & 3 || min < 16 || min >= SVGA_FIFO_SIZE || max > SVGA_FIFO_SIZE ||
        next >= SVGA_FIFO_SIZE || s->fifo_stop >= SVGA_FIFO_SIZE || max < min + SVGA_FIFO_MIN_ROOM) {
        s->syncing = 0;
        return;
    }
    // The unread bytes, allowing for wrap. With MIN 16, MAX 65536, STOP 65520 and NEXT 32 the
    // difference is -65488; adding 65520 gives 32 bytes, or 8 words: four before the end and four
    // from MIN. STOP equal to NEXT means empty.
    int64_t diff = int64_t(next) - int64_t(s->fifo_stop);
    if (diff < 0) {
        diff += max - min;
    }
    int64_t avail = diff / 4;

    // Takes one word and publishes the new STOP at once, so the guest sees the space become free.
    // It does not touch `avail`; the caller has to account for the word, before or after.
    auto read = [&]() {
        const uint32_t v = fifo_word(s, s->fifo_stop);
        s->fifo_stop += 4;
        // STOP never leaves the FIFO, even when the driver put it past MAX.
        if (s->fifo_stop >= max) {
            s->fifo_stop = min;
        }
        fifo_set_word(s, SVGA_FIFO_STOP * 4, s->fifo_stop);
        return v;
    };
    auto report = [](uint32_t cmd) {
        log_guest_error("vmsvga_fifo_run: Unknown command 0x%02x in SVGA command FIFO\n", cmd);
    };

    for (int count = 0; avail > 0 && count < SVGA_FIFO_COMMANDS_PER_RUN; count++) {
        // Taken before the command word is read, so a rewind puts the command word back too and
        // the next run parses it from the beginning.
        const uint32_t start = s->fifo_stop;
        // Takes `n` more words of the command, or rewinds to its start when the driver has not written them.
        auto need = [&](uint64_t n) {
            if (uint64_t(avail) < n) {
                s->fifo_stop = start;
                fifo_set_word(s, SVGA_FIFO_STOP * 4, start);
                avail = 0;
                return false;
            }
            // The words are counted off before they are read. Each case must therefore read
            // exactly as many as it asked for, or `avail` and STOP drift apart and the next
            // command starts at the wrong word.
            avail -= int64_t(n);
            return true;
        };
        // Consumes words without looking at them. Callers report the command only when this
        // succeeds, so one that is still incomplete is not reported on each attempt.
        auto skip = [&](uint64_t n) {
            if (!need(n)) {
                return false;
            }
            for (uint64_t i = 0; i < n; i++) {
                read();
            }
            return true;
        };

        // The loop condition guarantees this one word; anything further goes through `need`.
        const uint32_t cmd = read();
        avail--;
        switch (cmd) {
        case SVGA_CMD_INVALID_CMD:
        case SVGA_CMD_SURFACE_FILL:
        case SVGA_CMD_SURFACE_COPY:
        case SVGA_CMD_FRONT_ROP_FILL:
        case SVGA_CMD_FENCE: break;
        case SVGA_CMD_UPDATE:
        case SVGA_CMD_UPDATE_VERBOSE: {
            if (!need(4)) {
                break;
            }
            // Initializers in one declaration run from left to right, which fixes the order of the
            // words. As arguments of a single call, the reads would have no such order.
            const int x = int(read()), y = int(read()), w = int(read()), h = int(read());
            vmsvga_redraw_enqueue(s, x, y, w, h);
            break;
        }
        case SVGA_CMD_RECT_FILL: {
            if (!need(5)) {
                break;
            }
            const uint32_t colour = read();
            const int x = int(read()), y = int(read()), w = int(read()), h = int(read());
            // The operands are already consumed, so a refused fill is only logged and the loop
            // goes on with the next command.
            if (!vmsvga_fill_rect(s, colour, x, y, w, h)) {
                report(cmd);
            }
            break;
        }
        case SVGA_CMD_RECT_COPY: {
            if (!need(6)) {
                break;
            }
            const int x0 = int(read()), y0 = int(read()), x1 = int(read()), y1 = int(read());
            const int w = int(read()), h = int(read());
            if (!vmsvga_copy_rect(s, x0, y0, x1, y1, w, h)) {
                report(cmd);
            }
            break;
        }
        case SVGA_CMD_DEFINE_CURSOR: {
            if (!need(7)) {
                break;
            }
            // About 20 KiB of arrays, kept on the heap rather than the stack.
            auto c = std::make_unique<VmsvgaCursorDefinition>();
            c->id = int(read());
            c->hot_x = int(read());
            c->hot_y = int(read());
            const uint32_t width = read(), height = read();
            read();  // the AND mask's depth
            const uint32_t bpp = read();
            // Rows are rounded up to whole words: a mask 40 pixels wide takes (40 + 31) / 32 = 2
            // words per row. The first operand is widened so that the sums are done in 64 bits.
            const uint64_t mask_words = (uint64_t(width) + 31) / 32 * height;
            const uint64_t image_words = (uint64_t(width) * bpp + 31) / 32 * height;
            // A 64x64 cursor at 32 bits needs 128 mask words and 4096 image words, which exactly
            // fits. At 65x64 the image needs 4160, so its data is passed over and the command
            // reported.
            if (width > 256 || height > 256 || bpp > 32 || mask_words > std::size(c->mask) ||
                image_words > std::size(c->image)) {
                if (skip(mask_words + image_words)) {
                    report(cmd);
                }
                break;
            }
            // Asks for mask and image together, so the arrays are never filled from a half-written
            // definition.
            if (!need(mask_words + image_words)) {
                break;
            }
            for (uint64_t i = 0; i < mask_words; i++) {
                c->mask[i] = read();
            }
            for (uint64_t i = 0; i < image_words; i++) {
                c->image[i] = read();
            }
            c->width = int(width);
            c->height = int(height);
            c->bpp = int(bpp);
            vmsvga_cursor_define(s, *c);
            break;
        }
        case SVGA_CMD_DEFINE_ALPHA_CURSOR: {
            if (!need(5)) {
                break;
            }
            read();
            read();
            read();
            // Both are 64-bit, so the product of two 32-bit values cannot wrap. The data is one
            // word per pixel: 32x32 skips 1024 words.
            const uint64_t width = read(), height = read();
            if (skip(width * height)) {
                report(cmd);
            }
            break;
        }
        case SVGA_CMD_DRAW_GLYPH_CLIPPED: {
            if (!need(3)) {
                break;
            }
            read();
            read();
            // The third word is a length in bytes: 40 gives 7 + 10 = 17 further words to skip.
            const uint64_t more = 7 + read() / 4;
            if (skip(more)) {
                report(cmd);
            }
            break;
        }
        case SVGA_CMD_RECT_ROP_FILL:
            // The command has a fixed length, so its six operand words can be passed over without
            // reading a size. The next two cases work the same way.
            if (skip(6)) {
                report(cmd);
            }
            break;
        case SVGA_CMD_RECT_ROP_COPY:
            if (skip(7)) {
                report(cmd);
            }
            break;
        case SVGA_CMD_SURFACE_ALPHA_BLEND:
            if (skip(12)) {
                report(cmd);
            }
            break;
        // The length of an unknown command is not known, so only its first word is consumed and
        // the word after it is taken as the next command.
        default: report(cmd); break;
        }
    }
    s->syncing = 0;
}

// ---- Registers ----

uint32_t vmsvga_value_read(VmwareSvgaState* s) {
    DisplaySurface* surface = vmsvga_surface(s);
    const PixelFormat pf = zova_console_get_pixelformat(s->new_depth);
    uint32_t ret;
    switch (s->index) {
    case SVGA_REG_ID: ret = s->svgaid; break;
    case SVGA_REG_ENABLE: ret = uint32_t(s->enable); break;
    // A width the guest has set is returned even before a refresh applies it; while none is set,
    // the current surface answers, or 0 without one.
    case SVGA_REG_WIDTH: ret = s->new_width ? s->new_width : (surface ? surface_width(surface) : 0); break;
    case SVGA_REG_HEIGHT: ret = s->new_height ? s->new_height : (surface ? surface_height(surface) : 0); break;
    case SVGA_REG_MAX_WIDTH: ret = SVGA_MAX_WIDTH; break;
    case SVGA_REG_MAX_HEIGHT: ret = SVGA_MAX_HEIGHT; break;
    // Depth counts colour bits only, so 32 bits per pixel are reported as 24.
    case SVGA_REG_DEPTH: ret = s->new_depth == 32 ? 24 : uint32_t(s->new_depth); break;
    case SVGA_REG_BITS_PER_PIXEL:
    case SVGA_REG_HOST_BITS_PER_PIXEL: ret = uint32_t(s->new_depth); break;
    case SVGA_REG_PSEUDOCOLOR: ret = 0; break;
    case SVGA_REG_RED_MASK: ret = pf.rmask; break;
    case SVGA_REG_GREEN_MASK: ret = pf.gmask; break;
    case SVGA_REG_BLUE_MASK: ret = pf.bmask; break;
    case SVGA_REG_BYTES_PER_LINE:
        // Has to match the stride that `vmsvga_refresh` computes, since the guest draws by it: 800
        // pixels at 32 bits give 800 * 32 / 8 = 3200 bytes.
        ret = s->new_width ? uint32_t(s->new_width * s->new_depth / 8) : (surface ? surface_stride(surface) : 0);
        break;
    // BAR 1 is VRAM and BAR 2 the FIFO, as registered in `vmsvga_realize`; the addresses are
    // looked up on each read because the guest can move the BARs.
    case SVGA_REG_FB_START: ret = uint32_t(pci_get_bar_addr(s->pci, 1)); break;
    case SVGA_REG_FB_OFFSET: ret = 0; break;
    case SVGA_REG_VRAM_SIZE:
    case SVGA_REG_FB_SIZE: ret = s->vga.vram_size; break;
    case SVGA_REG_CAPABILITIES:
        ret = SVGA_CAP_RECT_FILL | SVGA_CAP_RECT_COPY;
        if (dpy_cursor_image_supported(s->vga.console)) {
            ret |= SVGA_CAP_CURSOR | SVGA_CAP_CURSOR_BYPASS | SVGA_CAP_CURSOR_BYPASS_2;
        }
        break;
    case SVGA_REG_MEM_START: ret = uint32_t(pci_get_bar_addr(s->pci, 2)); break;
    case SVGA_REG_MEM_SIZE: ret = s->fifo_size; break;
    case SVGA_REG_CONFIG_DONE: ret = uint32_t(s->config); break;
    case SVGA_REG_SYNC:
    // A SYNC write runs the FIFO before it returns and the run clears the flag, so a guest polling
    // afterwards reads 0.
    case SVGA_REG_BUSY: ret = uint32_t(s->syncing); break;
    case SVGA_REG_GUEST_ID: ret = s->guest; break;
    case SVGA_REG_CURSOR_ID: ret = uint32_t(s->cursor.id); break;
    case SVGA_REG_CURSOR_X: ret = uint32_t(s->cursor.x); break;
    case SVGA_REG_CURSOR_Y: ret = uint32_t(s->cursor.y); break;
    case SVGA_REG_CURSOR_ON: ret = uint32_t(s->cursor.on); break;
    case SVGA_REG_SCRATCH_SIZE: ret = uint32_t(s->scratch_size); break;
    case SVGA_REG_MEM_REGS:
    case SVGA_REG_NUM_DISPLAYS:
    case SVGA_REG_PITCHLOCK: ret = 0; break;
    default:
        // The index comes from the guest as 32 bits and is kept signed, so a large one turns
        // negative, fails both range tests and ends as a bad register.
        if (s->index >= SVGA_SCRATCH_BASE && s->index < SVGA_SCRATCH_BASE + s->scratch_size) {
            ret = s->scratch[s->index - SVGA_SCRATCH_BASE];
        } else if (s->index >= SVGA_PALETTE_BASE && s->index < SVGA_SCRATCH_BASE) {
            ret = 0;
        } else {
            log_guest_error("vmsvga_value_read: Bad register %02x\n", s->index);
            ret = 0;
        }
        break;
    }
    if (s->index >= SVGA_SCRATCH_BASE) {
        trace_vmware_scratch_read(s->index, ret);
    } else if (s->index >= SVGA_PALETTE_BASE) {
        trace_vmware_palette_read(s->index, ret);
    } else {
        trace_vmware_value_read(s->index, ret);
    }
    return ret;
}

// Writes to the register that the last index write selected. Values out of range leave the old
// setting in place for ID, WIDTH, HEIGHT and CURSOR_ON.
void vmsvga_value_write(VmwareSvgaState* s, uint32_t value) {
    if (s->index >= SVGA_SCRATCH_BASE) {
        trace_vmware_scratch_write(s->index, value);
    } else if (s->index >= SVGA_PALETTE_BASE) {
        trace_vmware_palette_write(s->index, value);
    } else {
        trace_vmware_value_write(s->index, value);
    }
    auto bad_register = [&] { log_guest_error("vmsvga_value_write: Bad register %02x\n", s->index); };
    switch (s->index) {
    case SVGA_REG_ID:
        // The guest proposes an interface version and reads it back; a version outside the range
        // is ignored, so the read returns the one still in force.
        if (value >= SVGA_ID_0 && value <= SVGA_ID_2) {
            s->svgaid = value;
        }
        break;
    case SVGA_REG_ENABLE:
        s->enable = value != 0;
        s->invalidated = 1;
        vga_invalidate(&s->vga);
        // VGA needs the dirty log whenever it is the one drawing, that is, unless both flags are
        // set.
        vmsvga_set_vram_logging(s, !(s->enable && s->config));
        break;
    case SVGA_REG_WIDTH:
        // Compared unsigned, so a value that would be negative is refused. 0 is accepted, but no
        // surface is made for it.
        if (value <= uint32_t(SVGA_MAX_WIDTH)) {
            s->new_width = int32_t(value);
            s->invalidated = 1;
        } else {
            log_guest_error("vmsvga_value_write: Bad width: %i\n", int(value));
        }
        break;
    case SVGA_REG_HEIGHT:
        if (value <= uint32_t(SVGA_MAX_HEIGHT)) {
            s->new_height = int32_t(value);
            s->invalidated = 1;
        } else {
            log_guest_error("vmsvga_value_write: Bad height: %i\n", int(value));
        }
        break;
    case SVGA_REG_BITS_PER_PIXEL:
        if (value != 32) {
            log_guest_error("vmsvga_value_write: Bad bits per pixel: %i bits\n", int(value));
            // Clearing `config` sends refreshes back to the VGA core and stops FIFO runs until the
            // guest configures the FIFO again.
            s->config = 0;
            s->invalidated = 1;
        }
        break;
    case SVGA_REG_CONFIG_DONE:
        if (value) {
            // Set before `config`, because the FIFO is run only with both in place.
            s->fifo = s->fifo_ptr;
            vmsvga_set_vram_logging(s, false);
        }
        s->config = value != 0;
        break;
    case SVGA_REG_SYNC:
        s->syncing = 1;
        vmsvga_fifo_run(s);
        break;
    case SVGA_REG_GUEST_ID: s->guest = value; break;
    case SVGA_REG_CURSOR_ID: s->cursor.id = int32_t(value); break;
    case SVGA_REG_CURSOR_X: s->cursor.x = int32_t(value); break;
    case SVGA_REG_CURSOR_Y: s->cursor.y = int32_t(value); break;
    case SVGA_REG_CURSOR_ON:
        if (value <= 1) {
            s->cursor.on = int32_t(value);
            // Writes to X and Y are only stored, so a move reaches the console with the next write
            // here; the guest sets the position first.
            dpy_notify_pointer(s->vga.console, s->cursor.x, s->cursor.y, s->cursor.on != 0);
        }
        break;
    case SVGA_REG_DEPTH:
    case SVGA_REG_MEM_REGS:
    case SVGA_REG_NUM_DISPLAYS:
    case SVGA_REG_PITCHLOCK: break;
    default:
        if (s->index >= SVGA_SCRATCH_BASE && s->index < SVGA_SCRATCH_BASE + s->scratch_size) {
            s->scratch[s->index - SVGA_SCRATCH_BASE] = value;
        } else if (s->index >= SVGA_PALETTE_BASE && s->index < SVGA_SCRATCH_BASE) {
            // The palette is not modelled.
        } else {
            bad_register();
        }
        break;
    }
}

uint32_t vmsvga_bios_read(VmwareSvgaState*) {
    log_unimp("vmsvga_bios_read: what are we supposed to return?\n");
    return 0xcafe;
}

void vmsvga_bios_write(VmwareSvgaState*, uint32_t data) {
    log_unimp("vmsvga_bios_write: what are we supposed to do with (%08x)?\n", data);
}

// Offsets other than the three ports read as all ones.
uint64_t vmsvga_io_read(PciVmsvgaState* d, hwaddr addr, unsigned) {
    VmwareSvgaState* s = &d->chip;
    switch (addr) {
    case SVGA_INDEX_PORT: return uint32_t(s->index);
    case SVGA_VALUE_PORT: return vmsvga_value_read(s);
    case SVGA_BIOS_PORT: return vmsvga_bios_read(s);
    default: return 0xffffffff;
    }
}

void vmsvga_io_write(PciVmsvgaState* d, hwaddr addr, uint64_t data, unsigned) {
    VmwareSvgaState* s = &d->chip;
    switch (addr) {
    // The index stays selected until the next write here, so a guest can access one register
    // repeatedly through the value port.
    case SVGA_INDEX_PORT: s->index = int32_t(data); break;
    case SVGA_VALUE_PORT: vmsvga_value_write(s, uint32_t(data)); break;
    case SVGA_BIOS_PORT: vmsvga_bios_write(s, uint32_t(data)); break;
    default: break;
    }
}

// Accesses are 4 bytes wide and must be allowed unaligned, or the value port at offset 1 and the
// BIOS port at offset 2 could not be reached.
constexpr MemoryRegionOps vmsvga_io_ops{
    .read = hook<vmsvga_io_read>,
    .write = hook<vmsvga_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = true},
};

// ---- Display ----

void vmsvga_invalidate(VmwareSvgaState* s) {
    // Looks at `enable` alone. In SVGA mode a mark is enough, since the next SVGA refresh updates
    // the whole screen for it.
    if (!s->enable) {
        vga_invalidate(&s->vga);
        return;
    }
    s->invalidated = 1;
}

void vmsvga_text_refresh(VmwareSvgaState* s, uint32_t* cells) { vga_text_refresh(&s->vga, cells); }

// The mode comes first, so that the FIFO's rectangles are checked against the surface they are
// meant for. The flush comes before `invalidated` is cleared, as it uses that flag to drop
// rectangles the full update covers.
void vmsvga_refresh(VmwareSvgaState* s) {
    if (!s->enable || !s->config) {
        vga_refresh(&s->vga);
        return;
    }
    DisplaySurface* surface = vmsvga_surface(s);
    if (!surface || s->new_width != surface_width(surface) || s->new_height != surface_height(surface) ||
        s->new_depth != surface_bits_per_pixel(surface)) {
        // In 64 bits, so that the size test cannot wrap. 800x600 at 32 bits has a stride of 3200
        // and needs 1,920,000 bytes. When the test fails, the old surface stays and the FIFO still
        // runs against it.
        const uint64_t stride = uint64_t(s->new_width) * uint64_t(s->new_depth) / 8;
        // A mode larger than VRAM, or without pixels, is not shown.
        if (s->new_width > 0 && s->new_height > 0 && stride * uint64_t(s->new_height) <= s->vga.vram_size) {
            trace_vmware_setmode(s->new_width, s->new_height, s->new_depth);
            // The surface uses VRAM itself as its pixels, so what the guest or the FIFO draws
            // there needs no copy, only an update call. VRAM must therefore outlive the surface.
            surface = zova_create_displaysurface_from(s->new_width, s->new_height,
                                                      zova_host_pixman_format(s->new_depth, true), int(stride),
                                                      s->vga.vram_host);
            dpy_gfx_replace_surface(s->vga.console, surface);
            s->invalidated = 1;
        }
    }
    vmsvga_fifo_run(s);
    vmsvga_update_rect_flush(s);
    if (s->invalidated) {
        s->invalidated = 0;
        dpy_gfx_update_whole(s->vga.console);
    }
}

// These run with the `VmwareSvgaState` passed to `graphic_console_create`, not with the PCI
// device.
constexpr GraphicHwOps vmsvga_hw_ops{
    .invalidate = hook<vmsvga_invalidate>,
    .gfx_update = hook<vmsvga_refresh>,
    .text_update = hook<vmsvga_text_refresh>,
};

// ---- Life cycle ----

void vmsvga_reset(PciVmsvgaState* d) {
    VmwareSvgaState* s = &d->chip;
    s->index = 0;
    s->enable = 0;
    s->config = 0;
    s->svgaid = SVGA_ID_2;
    s->cursor.on = 0;
    s->redraw_count = 0;
    s->syncing = 0;
    vmsvga_set_vram_logging(s, true);
}

// Rebuilds what the stream does not carry: the FIFO pointer, the logging state and a full repaint,
// since the queue of pending rectangles is not sent either.
int vmsvga_post_load(VmwareSvgaState* s, int) {
    s->invalidated = 1;
    if (s->config) {
        s->fifo = s->fifo_ptr;
    }
    vmsvga_set_vram_logging(s, !(s->enable && s->config));
    return 0;
}

void vmsvga_realize(PciVmsvgaState* d, Error**) {
    VmwareSvgaState* s = &d->chip;
    // Needed by the register reads that return BAR addresses.
    s->pci = d;
    d->config[PCI_CACHE_LINE_SIZE] = 0x08;
    d->config[PCI_LATENCY_TIMER] = 0x40;
    d->config[PCI_INTERRUPT_LINE] = 0xff;

    memory_region_init_with_ops(&d->io_bar, d, &vmsvga_io_ops, d, "vmsvga-io", 0x10);
    memory_region_flush_coalesced_on_access(&d->io_bar);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->io_bar);

    // The scratch size and the FIFO size are never changed after this.
    s->scratch_size = SVGA_SCRATCH_SIZE;
    s->vga.console = graphic_console_create(d, 0, &vmsvga_hw_ops, s);

    s->fifo_size = SVGA_FIFO_SIZE;
    memory_region_init_ram_migratable(&s->fifo_ram, d, "vmsvga.fifo", s->fifo_size, &error_fatal);
    // The memory must have been allocated by the call above; the guest reaches the same bytes
    // through BAR 2.
    s->fifo_ptr = memory_region_get_ram_ptr(&s->fifo_ram);

    vga_common_init(&s->vga, d, &error_fatal);
    // Recorded without a call to `vga_dirty_log_on`, so logging counts as already on once the core
    // is initialized. The first switch made through `vmsvga_set_vram_logging` is then the one to
    // off.
    s->vram_logging = true;
    vga_attach_legacy(&s->vga, d, pci_address_space(d), pci_address_space_io(d), true);
    // The VGA core has its own entry in the migration stream, which is why `vmsvga_fields` does
    // not list it; `vmsvga_exit` has to take it out again.
    vmstate_register(nullptr, 0, &vmstate_vga_common, &s->vga);
    // The only assignment to the depth. Guest writes to the bits-per-pixel register accept 32 but
    // store nothing, so the value holds for the life of the device.
    s->new_depth = 32;

    // Must follow `vga_common_init`, which sets up the VRAM region registered here.
    pci_register_bar(d, 1, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vga.vram);
    pci_register_bar(d, 2, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->fifo_ram);
}

// The card cannot be unplugged, but it goes with its bus or when a later step of its realize fails.
void vmsvga_exit(PciVmsvgaState* d) {
    VmwareSvgaState* s = &d->chip;
    // Takes the same description and state pointer as the registration in `vmsvga_realize`; the
    // entry must go before the state it points to does.
    vmstate_deregister(nullptr, &vmstate_vga_common, &s->vga);
    vga_detach_legacy(&s->vga);
    graphic_console_detach(s->vga.console);
    vmstate_unregister_ram_region(&s->vga.vram);
    vmstate_unregister_ram_region(&s->fifo_ram);
}

// ---- Tables and type ----

constexpr VMStateField vmsvga_internal_fields[] = {
    VMSTATE_EQUAL(VmwareSvgaState, new_depth),
    VMSTATE(VmwareSvgaState, enable),
    VMSTATE(VmwareSvgaState, config),
    VMSTATE(VmwareSvgaState, cursor.id),
    VMSTATE(VmwareSvgaState, cursor.x),
    VMSTATE(VmwareSvgaState, cursor.y),
    VMSTATE(VmwareSvgaState, cursor.on),
    VMSTATE(VmwareSvgaState, index),
    VMSTATE_VARRAY(VmwareSvgaState, scratch, scratch_size),
    VMSTATE(VmwareSvgaState, new_width),
    VMSTATE(VmwareSvgaState, new_height),
    VMSTATE(VmwareSvgaState, guest),
    VMSTATE(VmwareSvgaState, svgaid),
    VMSTATE(VmwareSvgaState, syncing),
    VMSTATE_UNUSED(4),
};
// The order and types of the fields are the stream format, so inserting or reordering one breaks
// migration with earlier streams. The depth is compared rather than loaded, as it is fixed at
// realize.
constexpr VMStateDescription vmsvga_internal_vmstate{
    .name = "vmware_vga_internal",
    .version_id = 0,
    .post_load = hook<vmsvga_post_load>,
    .fields = vmsvga_internal_fields,
};

constexpr VMStateField vmsvga_fields[] = {
    VMSTATE_PARENT(PciVmsvgaState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PciVmsvgaState, chip, vmsvga_internal_vmstate),
};
constexpr VMStateDescription vmsvga_vmstate{.name = "vmware_vga", .version_id = 0, .fields = vmsvga_fields};

// These fill fields of the embedded VGA core and have to be set before realize, where
// `vga_common_init` uses that core.
constexpr Property vmsvga_properties[] = {
    PROPERTY(PciVmsvgaState, chip.vga.vram_size_mb, "vgamem_mb", uint32_t(16)),
    PROPERTY(PciVmsvgaState, chip.vga.global_vmstate, "global-vmstate", false),
};

void vmsvga_class_init(PCIDeviceClass* k) {
    k->realize = hook<vmsvga_realize>;
    k->exit = hook<vmsvga_exit>;
    k->romfile = "vgabios-vmware.bin";
    k->vendor_id = PCI_VENDOR_ID_VMWARE;
    k->device_id = PCI_DEVICE_ID_VMWARE_SVGA2;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    k->subsystem_vendor_id = PCI_VENDOR_ID_VMWARE;
    k->subsystem_id = PCI_DEVICE_ID_VMWARE_SVGA2;
    k->reset = hook<vmsvga_reset>;
    k->vmsd = &vmsvga_vmstate;
    // Keeps the card from being plugged or unplugged while the machine runs.
    k->hotpluggable = false;
    k->categories |= DEVICE_CATEGORY_DISPLAY;
    device_class_set_props(k, vmsvga_properties);
}

// The constructor of this static object registers the type, so nothing has to call into the file
// for the device to be available.
const TypeRegistration<PciVmsvgaState> vmsvga_type{{
    .name = "vmware-svga",
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<vmsvga_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
