// The VGA core: the register file, video memory with the legacy window's access modes, retrace emulation,
// the Bochs VBE registers and the saved state. The display update is in vga_draw.cpp.

#include "hw/display/vga.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/vbe.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/settings.h"
#include "ui/console.h"

namespace zova {

// Guest accesses come in as bytes in the legacy memory window, as VGA ports, or through the VBE
// index and data ports. Ports resolve through tables of register rows, a second table serving each
// indexed controller, and hooks on the rows recompute what depends on a register. A VBE mode is
// clamped and then translated into ordinary VGA register values plus a shadow sequencer. Changes
// of sequencer, memory map or bank end in vga_update_memory_access, which chooses between direct
// memory and the byte handlers. Everything lives in VgaCommonState; vga_common_init has to run
// before vga_attach_legacy puts the device on the bus.
ZOVA_TRACE_EVENT(vga_std_read_io, "addr 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(vga_std_write_io, "addr 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(vga_vbe_read, "index 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(vga_vbe_write, "index 0x%x, val 0x%x");

namespace {

// Writable bits of the sequencer and graphics controller registers.
constexpr uint8_t seq_write_mask[8] = {
    uint8_t(VGA_SR00_RESET.mask()),
    uint8_t(VGA_SR01_DOTS_8.mask() | VGA_SR01_SHIFT_LOAD.mask() | VGA_SR01_DOT_CLOCK_HALF.mask() |
            VGA_SR01_SHIFT_FOUR.mask() | VGA_SR01_SCREEN_OFF.mask()),
    uint8_t(VGA_SR02_MAP_MASK.mask()),
    uint8_t(VGA_SR03_CHARACTER_MAPS.mask()),
    uint8_t(VGA_SR04_EXTENDED_MEMORY.mask() | VGA_SR04_ODD_EVEN_OFF.mask() | VGA_SR04_CHAIN_4.mask()),
    0x00,
    0x00,
    0xff,
};
// The entries after index 8 are not listed and are therefore 0, so registers 9 to 15 keep none of
// the bits written to them.
constexpr uint8_t gfx_write_mask[16] = {
    uint8_t(VGA_GR_PLANES.mask()),
    uint8_t(VGA_GR_PLANES.mask()),
    uint8_t(VGA_GR_PLANES.mask()),
    uint8_t(VGA_GR03_ROTATE.mask() | VGA_GR03_FUNCTION.mask()),
    uint8_t(VGA_GR04_READ_MAP.mask()),
    uint8_t(VGA_GR05_WRITE_MODE.mask() | VGA_GR05_READ_MODE.mask() | VGA_GR05_HOST_ODD_EVEN.mask() |
            VGA_GR05_SHIFT_INTERLEAVE.mask() | VGA_GR05_SHIFT_256.mask()),
    uint8_t(VGA_GR06_GRAPHICS.mask() | VGA_GR06_CHAIN_ODD_EVEN.mask() | VGA_GR06_MEMORY_MAP.mask()),
    uint8_t(VGA_GR_PLANES.mask()),
    0xff,
};
// The masks are built from bit fields declared elsewhere; these checks stop the build if a changed
// declaration would alter which bits the guest can write.
static_assert(seq_write_mask[1] == 0x3d && seq_write_mask[4] == 0x0e && gfx_write_mask[3] == 0x1f &&
              gfx_write_mask[5] == 0x7b && gfx_write_mask[6] == 0x0f);

// For each set bit i of the index, byte i of the word is 0xff.
constexpr auto plane_byte_mask = [] {
    // Index 5, planes 0 and 2, gives 0x00ff00ff. A 32-bit word of video memory holds one byte of
    // each of the four planes, so a single AND or XOR with an entry acts on the chosen planes
    // together.
    std::array<uint32_t, 16> t{};
    for (unsigned i = 0; i < 16; i++) {
        for (unsigned b = 0; b < 4; b++) {
            if (i & (1u << b)) {
                t[i] |= 0xffu << (8 * b);
            }
        }
    }
    return t;
}();

// In hertz, picked by bits 2 and 3 of the miscellaneous output register. Selections 2 and 3 use
// the same clock as 0.
constexpr uint32_t precise_dot_clocks[4] = {25175000, 28322000, 25175000, 25175000};

constexpr unsigned VGA_MEMORY_MAP_SHIFT = 2;
constexpr uint8_t VGA_SR02_ALL_PLANES = 0x0f;
constexpr uint8_t VGA_SR04_CHN_4M = 0x08;

// Reads one byte of each plane as a word, plane p in bits 8p to 8p+7. The caller checks the range;
// memcpy avoids alignment and aliasing rules on the byte buffer.
uint32_t vram_load32(const VgaCommonState* s, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, s->vram_host + offset, 4);
    return v;
}

void vram_store32(VgaCommonState* s, uint32_t offset, uint32_t v) { std::memcpy(s->vram_host + offset, &v, 4); }

// ---- Retrace ----

uint8_t vga_retrace_dumb(VgaCommonState* s) { return s->st01 ^ 0x09; }

// The toggling method has no timing to prepare. The empty function lets the register hooks call
// retrace_setup without asking which method is in use.
void vga_retrace_dumb_setup(VgaCommonState*) {}

// Turns the CRT controller registers into a frame measured in character times, which
// vga_retrace_precise then compares with the clock. It has to run again when a register it reads
// for the frame size or clock changes, which is why several write hooks call it.
void vga_retrace_precise_setup(VgaCommonState* s) {
    VgaRetraceTiming* r = &s->retrace_timing;
    // The register holds the total minus 5. Bit 3 of the clocking mode halves the dot clock, and
    // the doubled count stands for the longer line.
    int htotal_chars = s->cr[0x00] + 5;
    if (vga_seq(s, 1) & 8) {
        htotal_chars <<= 1;
    }
    // Bits 8 and 9 come from bits 0 and 5 of CR07, and the register holds the total minus 2. CR06
    // = 0xbf with CR07 = 0x1f gives 0x1bf + 2 = 449 lines.
    const int vtotal = (s->cr[0x06] | (((s->cr[0x07] & 1) | ((s->cr[0x07] >> 4) & 2)) << 8)) + 2;
    const int vstart = s->cr[0x10] | ((((s->cr[0x07] >> 2) & 1) | ((s->cr[0x07] >> 6) & 2)) << 8);
    const int vend = vstart + (s->cr[0x11] & 0x0f) + 1;
    const int hstart = s->cr[0x04] + ((s->cr[0x05] >> 5) & 3);
    const int hend = hstart + (s->cr[0x05] & 0x1f) + 1;
    const int dots = (s->msr & 1) ? 8 : 9;
    const int64_t chars_per_sec = precise_dot_clocks[(s->msr >> 2) & 3] / dots;

    r->total_chars = int64_t(vtotal) * htotal_chars;
    // Nanoseconds for one character, rounded down. The 28.322 MHz clock with 9 dots makes 3146888
    // characters a second, so 317 ns each.
    r->ticks_per_char = 1000000000 / chars_per_sec;
    r->vstart = vstart;
    r->vend = vend;
    r->hstart = hstart;
    r->hend = hend;
    r->htotal = htotal_chars;
    r->freq = 0;
}

uint8_t vga_retrace_precise(VgaCommonState* s) {
    const VgaRetraceTiming* r = &s->retrace_timing;
    uint8_t val = s->st01;
    // Before the first set-up, and after a reset has cleared the timing, there is no frame to
    // divide by. The status bits are toggled instead, so a guest that polls for a change still
    // sees one.
    if (r->total_chars == 0 || r->ticks_per_char == 0 || r->htotal == 0) {
        return val ^ 0x09;
    }
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    const int64_t c = (now / r->ticks_per_char) % r->total_chars;
    const int64_t line = c / r->htotal;
    const int64_t cpos = c % r->htotal;
    val &= ~0x09;
    // Vertical retrace sets bits 0 and 3 together, horizontal retrace bit 0 alone. Both ends of
    // the ranges are included.
    if (line >= r->vstart && line <= r->vend) {
        val |= 0x09;
    } else if (cpos >= r->hstart && cpos <= r->hend) {
        val |= 0x01;
    }
    return val;
}

// ---- VBE ----

void vbe_clamp_registers(VgaCommonState* s) {
    // The order matters: depth and virtual width give the line length, the line length limits the
    // height, and height and line length limit the offsets. Values are adjusted in place, so the
    // guest reads back what is really in force.
    uint16_t* r = s->vbe_regs;
    // Depth.
    switch (r[VBE_DISPI_INDEX_BPP]) {
    case 4:
    case 8:
    case 15:
    case 16:
    case 24:
    case 32: break;
    default: r[VBE_DISPI_INDEX_BPP] = 8; break;
    }
    // A 15-bit pixel still takes up two bytes.
    const uint32_t bits = r[VBE_DISPI_INDEX_BPP] == 15 ? 16 : r[VBE_DISPI_INDEX_BPP];

    // Horizontal.
    r[VBE_DISPI_INDEX_XRES] &= ~7u;
    if (r[VBE_DISPI_INDEX_XRES] == 0) {
        r[VBE_DISPI_INDEX_XRES] = 8;
    }
    if (r[VBE_DISPI_INDEX_XRES] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_XRES] = VBE_DISPI_MAX_XRES;
    }
    r[VBE_DISPI_INDEX_VIRT_WIDTH] &= ~7u;
    if (r[VBE_DISPI_INDEX_VIRT_WIDTH] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_VIRT_WIDTH] = VBE_DISPI_MAX_XRES;
    }
    // The virtual width may not be narrower than the visible one. Enabling a mode stores 0 here
    // first, which therefore ends up as the visible width.
    if (r[VBE_DISPI_INDEX_VIRT_WIDTH] < r[VBE_DISPI_INDEX_XRES]) {
        r[VBE_DISPI_INDEX_VIRT_WIDTH] = r[VBE_DISPI_INDEX_XRES];
    }

    // Vertical.
    const uint32_t linelength = r[VBE_DISPI_INDEX_VIRT_WIDTH] * bits / 8;
    // The division is safe from zero: the virtual width is at least 8 and the depth at least 4, so
    // a line has 4 bytes or more. With 16 MiB, 1024 pixels of 32 bits make 4096 bytes a line and
    // at most 4096 lines.
    const uint32_t maxy = s->vbe_size / linelength;
    if (r[VBE_DISPI_INDEX_YRES] == 0) {
        r[VBE_DISPI_INDEX_YRES] = 1;
    }
    if (r[VBE_DISPI_INDEX_YRES] > VBE_DISPI_MAX_YRES) {
        r[VBE_DISPI_INDEX_YRES] = VBE_DISPI_MAX_YRES;
    }
    if (r[VBE_DISPI_INDEX_YRES] > maxy) {
        r[VBE_DISPI_INDEX_YRES] = uint16_t(maxy);
    }

    // Offsets.
    if (r[VBE_DISPI_INDEX_X_OFFSET] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_X_OFFSET] = VBE_DISPI_MAX_XRES;
    }
    if (r[VBE_DISPI_INDEX_Y_OFFSET] > VBE_DISPI_MAX_YRES) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = VBE_DISPI_MAX_YRES;
    }
    uint64_t offset =
        uint64_t(r[VBE_DISPI_INDEX_X_OFFSET]) * bits / 8 + uint64_t(r[VBE_DISPI_INDEX_Y_OFFSET]) * linelength;
    const uint64_t shown = uint64_t(r[VBE_DISPI_INDEX_YRES]) * linelength;
    // The vertical offset is given up first, and the horizontal one just if the frame still runs
    // past the end. With 4 MiB, 4096-byte lines and 768 rows shown, a vertical offset of 300 needs
    // 1068 lines where 1024 exist, so it becomes 0.
    if (offset + shown > s->vbe_size) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = 0;
        offset = uint64_t(r[VBE_DISPI_INDEX_X_OFFSET]) * bits / 8;
        if (offset + shown > s->vbe_size) {
            r[VBE_DISPI_INDEX_X_OFFSET] = 0;
            offset = 0;
        }
    }

    // The virtual height is what fits; the register is 16 bits wide.
    r[VBE_DISPI_INDEX_VIRT_HEIGHT] = uint16_t(std::min<uint32_t>(maxy, 0xffff));
    s->vbe_line_offset = linelength;
    // Kept in units of four bytes, one byte from each plane, while the line offset is in bytes.
    s->vbe_start_addr = uint32_t(offset / 4);
}

// Programs the VGA registers so that the ordinary graphics path draws the VBE mode.
void vbe_sync_vga_registers(VgaCommonState* s) {
    // Expects registers that vbe_clamp_registers has already been through. It also runs after
    // guest writes to the graphics and CRT controllers, so such writes cannot leave the VGA
    // registers at odds with the active VBE mode.
    const uint16_t* r = s->vbe_regs;

    // Graphics mode, memory map 1.
    s->gr[6] = (s->gr[6] & ~0x0c) | 0x05;
    s->cr[0x17] |= 3;
    // The low 8 bits are kept: 4096 bytes give 512, which is stored as 0. vga_offsets_query
    // therefore returns vbe_line_offset itself while VBE is on.
    s->cr[0x13] = uint8_t(s->vbe_line_offset >> 3);
    s->cr[0x01] = uint8_t((r[VBE_DISPI_INDEX_XRES] >> 3) - 1);
    // Ten bits of the last line number are spread over two registers. For 768 lines h is 0x2ff:
    // CR12 gets 0xff, bit 8 is clear, and bit 9 lands in bit 6 of CR07.
    const unsigned h = r[VBE_DISPI_INDEX_YRES] - 1u;
    s->cr[0x12] = uint8_t(h);
    s->cr[0x07] = uint8_t((s->cr[0x07] & ~0x42) | ((h >> 7) & 0x02) | ((h >> 3) & 0x40));
    s->cr[0x07] |= 0x10;  // line compare bit 8
    s->cr[0x18] = 0xff;
    // Bit 9 of the line compare. Together with CR18 and bit 4 of CR07 the value is 1023.
    s->cr[0x09] |= 0x40;

    unsigned shift_control;
    if (r[VBE_DISPI_INDEX_BPP] == 4) {
        shift_control = 0;
        s->sr_shadow[1] &= ~8;  // no double-width dots
    } else {
        shift_control = 2;
        // Chain-4 and the plane mask are forced in the shadow alone. The guest's own sequencer
        // values stay in sr and apply again once VBE is turned off.
        s->sr_shadow[4] |= VGA_SR04_CHN_4M;
        s->sr_shadow[2] |= VGA_SR02_ALL_PLANES;
    }
    s->gr[5] = uint8_t((s->gr[5] & ~0x60) | (shift_control << 5));
    // The mask leaves bit 6 alone, so the line compare bit set above survives.
    s->cr[0x09] &= ~0x9f;  // no double scan, one scan line a row
}

// ---- Default queries ----

int vga_bpp_query(VgaCommonState* s) { return vbe_enabled(s) ? s->vbe_regs[VBE_DISPI_INDEX_BPP] : 0; }

// In a VBE mode the line compare is 65535, beyond the largest allowed height of 12000, so no row
// reaches it. Otherwise the values are put together from the CRT controller: CR13 counts units of
// 8 bytes, so 40 means 320 bytes a line.
void vga_offsets_query(VgaCommonState* s, uint32_t* line_offset, uint32_t* start_addr, uint32_t* line_compare) {
    if (vbe_enabled(s)) {
        *line_offset = s->vbe_line_offset;
        *start_addr = s->vbe_start_addr;
        *line_compare = 65535;
        return;
    }
    *line_offset = uint32_t(s->cr[0x13]) << 3;
    *start_addr = s->cr[0x0d] | (uint32_t(s->cr[0x0c]) << 8);
    *line_compare = s->cr[0x18] | (uint32_t(s->cr[0x07] & 0x10) << 4) | (uint32_t(s->cr[0x09] & 0x40) << 3);
}

// Without VBE the registers hold the last character and the last line. CR01 = 79 gives 640 pixels;
// CR12 = 0xdf with bit 1 of CR07 set gives 0x1df + 1 = 480 lines.
void vga_resolution_query(VgaCommonState* s, int* width, int* height) {
    if (vbe_enabled(s)) {
        *width = s->vbe_regs[VBE_DISPI_INDEX_XRES];
        *height = s->vbe_regs[VBE_DISPI_INDEX_YRES];
        return;
    }
    *width = (s->cr[0x01] + 1) * 8;
    *height = (s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3)) + 1;
}

// ---- Legacy window ----

uint64_t vga_lowmem_read(VgaCommonState* s, hwaddr addr, unsigned) { return vga_mem_readb(s, addr); }

void vga_lowmem_write(VgaCommonState* s, hwaddr addr, uint64_t value, unsigned) {
    vga_mem_writeb(s, addr, uint32_t(value));
}

constexpr MemoryRegionOps vga_lowmem_ops{
    .read = hook<vga_lowmem_read>,
    .write = hook<vga_lowmem_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// The byte handlers of the legacy window.
void vga_lowmem_create(VgaCommonState* s, Object* owner) {
    // The region spans 128 KiB, the largest window the memory map can select. For the smaller maps
    // vga_mem_decode turns away the remainder.
    memory_region_init_with_ops(&s->lowmem, owner, &vga_lowmem_ops, s, "vga-lowmem", 0x20000);
    memory_region_flush_coalesced_on_access(&s->lowmem);
}

// The window's decode by memory map: false when the address lies outside it.
bool vga_mem_decode(const VgaCommonState* s, hwaddr* address) {
    // The window starts at 0xa0000, a multiple of 0x20000, so the mask accepts both an offset into
    // the window and a full address.
    hwaddr addr = *address & 0x1ffff;
    switch ((s->gr[6] >> VGA_MEMORY_MAP_SHIFT) & 3) {
    case 0: break;
    case 1:
        if (addr >= 0x10000) {
            return false;
        }
        // Banking applies to this map alone; the other three start at the beginning of video
        // memory.
        addr += uint32_t(s->bank_offset);
        break;
    case 2:
        // The address is unsigned, so one below the window wraps to a huge value and the single
        // comparison rejects it as well. In this map 0x17fff becomes 0x7fff and passes, while
        // 0x18000 becomes 0x8000 and fails.
        addr -= 0x10000;
        if (addr >= 0x8000) {
            return false;
        }
        break;
    default:
        addr -= 0x18000;
        if (addr >= 0x8000) {
            return false;
        }
        break;
    }
    *address = addr;
    return true;
}

// Offsets count from 0x3b0, so 0x04 is port 0x3b4, 0x10 to 0x1f are 0x3c0 to 0x3cf, and 0x24 is
// 0x3d4.
constexpr PortioEntry vga_port_table[] = {
    {0x04, 2, 1, hook<vga_register_read>, hook<vga_register_write>},
    {0x0a, 1, 1, hook<vga_register_read>, hook<vga_register_write>},
    {0x10, 16, 1, hook<vga_register_read>, hook<vga_register_write>},
    {0x24, 2, 1, hook<vga_register_read>, hook<vga_register_write>},
    {0x2a, 1, 1, hook<vga_register_read>, hook<vga_register_write>},
};

// Two 16-bit ports, counted from 0x1ce: the index there and the data at 0x1d0.
constexpr PortioEntry vbe_port_table[] = {
    {0x00, 1, 2, hook<vbe_index_read>, hook<vbe_index_write>},
    {0x02, 1, 2, hook<vbe_data_read>, hook<vbe_data_write>},
};

void vga_reset_handler(VgaCommonState* s) { vga_reset_state(s); }

// ---- Saved state ----

int vga_post_load(VgaCommonState* s, int) {
    // The indexes select rows of the write-mask tables: keep them to what the index registers can hold.
    s->sr_index &= 7;
    s->gr_index &= 0x0f;
    // The DAC sub-index selects one of three colour components, and the bank is a 64 KiB window into VRAM.
    if (s->dac_sub_index > 2 || s->bank_offset < 0 || uint64_t(s->bank_offset) + 0x10000 > s->vram_size) {
        return -EINVAL;
    }
    // What the register writes derive is derived again rather than taken from the stream.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    s->dac_8bit_mode = (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_8BIT_DAC) != 0;
    s->screen_mode = -1;
    // Loaded VBE registers may hold anything, so they are clamped like guest writes. The clamp has
    // to come first, because it computes the line offset that the translation reads.
    if (vbe_enabled(s)) {
        vbe_clamp_registers(s);
        vbe_sync_vga_registers(s);
    }
    // Last, since the mapping depends on the sequencer, the memory map and the bank, which have
    // their final values by now.
    vga_update_memory_access(s);
    return 0;
}

// The byte order is added to the stream just when it differs from the default, so a guest that
// never changes it saves no such section.
bool vga_endian_needed(VgaCommonState* s) { return s->big_endian_fb != s->default_big_endian_fb; }

constexpr VMStateField vga_endian_fields[] = {VMSTATE(VgaCommonState, big_endian_fb)};
constexpr VMStateDescription vga_endian_vmstate{
    .name = "vga.endian",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<vga_endian_needed>,
    .fields = vga_endian_fields,
};
constexpr const VMStateDescription* vga_subsections[] = {&vga_endian_vmstate};

// The entries set the layout of the stream, so reordering or resizing them makes it incompatible
// with streams of the same version_id. The VBE registers stop before the memory size, which is
// computed on read.
constexpr VMStateField vga_fields[] = {
    VMSTATE(VgaCommonState, latch),
    VMSTATE(VgaCommonState, sr_index),
    VMSTATE(VgaCommonState, sr).slice(0, 8),
    VMSTATE(VgaCommonState, gr_index),
    VMSTATE(VgaCommonState, gr).slice(0, 16),
    VMSTATE(VgaCommonState, ar_index),
    VMSTATE(VgaCommonState, ar),
    VMSTATE(VgaCommonState, ar_flip_flop),
    VMSTATE(VgaCommonState, cr_index),
    VMSTATE(VgaCommonState, cr),
    VMSTATE(VgaCommonState, msr),
    VMSTATE(VgaCommonState, fcr),
    VMSTATE(VgaCommonState, st00),
    VMSTATE(VgaCommonState, st01),
    VMSTATE(VgaCommonState, dac_state),
    VMSTATE(VgaCommonState, dac_sub_index),
    VMSTATE(VgaCommonState, dac_read_index),
    VMSTATE(VgaCommonState, dac_write_index),
    VMSTATE(VgaCommonState, dac_cache),
    VMSTATE(VgaCommonState, palette),
    VMSTATE(VgaCommonState, bank_offset),
    VMSTATE_EQUAL(VgaCommonState, is_vbe_vmstate),
    VMSTATE(VgaCommonState, vbe_index),
    VMSTATE(VgaCommonState, vbe_regs).slice(0, VBE_DISPI_INDEX_NB),
    VMSTATE(VgaCommonState, vbe_start_addr),
    VMSTATE(VgaCommonState, vbe_line_offset),
    VMSTATE(VgaCommonState, vbe_bank_mask),
};

}  // namespace

const VMStateDescription vmstate_vga_common{
    .name = "vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<vga_post_load>,
    .fields = vga_fields,
    .subsections = vga_subsections,
};

// The one test of whether a VBE mode is active. The queries, vga_seq and several write hooks
// change their behaviour with it.
bool vbe_enabled(const VgaCommonState* s) { return s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED; }

// Code that acts on sequencer settings should read them here rather than from sr, or it would miss
// the values forced for a VBE mode. The guest's data port reads sr directly and so gets back what
// it wrote.
uint8_t vga_seq(const VgaCommonState* s, unsigned index) {
    return vbe_enabled(s) ? s->sr_shadow[index & 0xff] : s->sr[index & 0xff];
}

// ---- Registers ----
//
// The ports are rows of a map at their own addresses; the data ports of the sequencer, the graphics, attribute and
// CRT controllers reach a map of that controller's registers by its index. Ports and indexes that hold nothing read
// 0 and take no writes, without a message.

bool vga_port_inactive(const VgaCommonState* s, uint32_t port) {
    // The CRT controller and status ports exist twice, and this bit chooses which set answers:
    // with colour selected 0x3b4 is dead and 0x3d4 works, otherwise the reverse. Ports 0x3c0 to
    // 0x3cf are not affected.
    if (VGA_MSR_COLOUR_PORTS.get(s->msr)) {
        return port >= 0x3b0 && port <= 0x3bf;
    }
    return port >= 0x3d0 && port <= 0x3df;
}

namespace {

void vga_register_ignored(const char*, hwaddr, bool) {}

// Sequencer.

void vga_seq_written(VgaCommonState* s, hwaddr, uint32_t, uint32_t) { vga_update_memory_access(s); }

// Unlike the other sequencer registers, this one holds the dot clock bit that doubles the
// horizontal total, so the retrace timing has to be computed again too.
void vga_seq_clocking_written(VgaCommonState* s, hwaddr, uint32_t, uint32_t) {
    s->retrace_setup(s);
    vga_update_memory_access(s);
}

constexpr RegisterRow<VgaCommonState> vga_seq_rows[] = {
    {.offset = 0x00,
     .name = "SR_RESET",
     .field = register_field<&VgaCommonState::sr, 0x00>,
     .mask = seq_write_mask[0],
     .post_write = vga_seq_written},
    {.offset = 0x01,
     .name = "SR_CLOCKING_MODE",
     .field = register_field<&VgaCommonState::sr, 0x01>,
     .mask = seq_write_mask[1],
     .post_write = vga_seq_clocking_written},
    {.offset = 0x02,
     .name = "SR_MAP_MASK",
     .field = register_field<&VgaCommonState::sr, 0x02>,
     .mask = seq_write_mask[2],
     .post_write = vga_seq_written},
    {.offset = 0x03,
     .name = "SR_CHARACTER_MAP",
     .field = register_field<&VgaCommonState::sr, 0x03>,
     .mask = seq_write_mask[3],
     .post_write = vga_seq_written},
    {.offset = 0x04,
     .name = "SR_MEMORY_MODE",
     .field = register_field<&VgaCommonState::sr, 0x04>,
     .mask = seq_write_mask[4],
     .post_write = vga_seq_written},
    {.offset = 0x05,
     .name = "SR_RESERVED",
     .field = register_field<&VgaCommonState::sr, 0x05>,
     .count = 2,
     .mask = seq_write_mask[5],
     .post_write = vga_seq_written},
    {.offset = 0x07,
     .name = "SR_EXTENSION",
     .field = register_field<&VgaCommonState::sr, 0x07>,
     .mask = seq_write_mask[7],
     .post_write = vga_seq_written},
};
// A build-time check that the rows leave no gap from 0 to 7, so that the sequencer indexes find a
// row.
static_assert(register_rows_cover(vga_seq_rows, 8, 1));

constexpr RegisterMap<VgaCommonState> vga_seq_map{
    .rows = vga_seq_rows, .step = 1, .log_bad_offset = vga_register_ignored};

// Graphics controller.

void vga_gfx_written(VgaCommonState* s, hwaddr, uint32_t, uint32_t) {
    // Comes before the memory update, because the translation restores the memory map bits of
    // register 6, which the mapping is built from.
    if (vbe_enabled(s)) {
        vbe_sync_vga_registers(s);
    }
    vga_update_memory_access(s);
}

constexpr RegisterRow<VgaCommonState> vga_gfx_rows[] = {
    {.offset = 0x00,
     .name = "GR_SET_RESET",
     .field = register_field<&VgaCommonState::gr, 0x00>,
     .mask = gfx_write_mask[0],
     .post_write = vga_gfx_written},
    {.offset = 0x01,
     .name = "GR_ENABLE_SET_RESET",
     .field = register_field<&VgaCommonState::gr, 0x01>,
     .mask = gfx_write_mask[1],
     .post_write = vga_gfx_written},
    {.offset = 0x02,
     .name = "GR_COLOUR_COMPARE",
     .field = register_field<&VgaCommonState::gr, 0x02>,
     .mask = gfx_write_mask[2],
     .post_write = vga_gfx_written},
    {.offset = 0x03,
     .name = "GR_DATA_ROTATE",
     .field = register_field<&VgaCommonState::gr, 0x03>,
     .mask = gfx_write_mask[3],
     .post_write = vga_gfx_written},
    {.offset = 0x04,
     .name = "GR_READ_MAP",
     .field = register_field<&VgaCommonState::gr, 0x04>,
     .mask = gfx_write_mask[4],
     .post_write = vga_gfx_written},
    {.offset = 0x05,
     .name = "GR_MODE",
     .field = register_field<&VgaCommonState::gr, 0x05>,
     .mask = gfx_write_mask[5],
     .post_write = vga_gfx_written},
    {.offset = 0x06,
     .name = "GR_MISC",
     .field = register_field<&VgaCommonState::gr, 0x06>,
     .mask = gfx_write_mask[6],
     .post_write = vga_gfx_written},
    {.offset = 0x07,
     .name = "GR_COLOUR_DONT_CARE",
     .field = register_field<&VgaCommonState::gr, 0x07>,
     .mask = gfx_write_mask[7],
     .post_write = vga_gfx_written},
    {.offset = 0x08,
     .name = "GR_BIT_MASK",
     .field = register_field<&VgaCommonState::gr, 0x08>,
     .mask = gfx_write_mask[8],
     .post_write = vga_gfx_written},
    {.offset = 0x09,
     .name = "GR_RESERVED",
     .field = register_field<&VgaCommonState::gr, 0x09>,
     .count = 7,
     .mask = gfx_write_mask[9],
     .post_write = vga_gfx_written},
};
static_assert(register_rows_cover(vga_gfx_rows, 16, 1));

constexpr RegisterMap<VgaCommonState> vga_gfx_map{
    .rows = vga_gfx_rows, .step = 1, .log_bad_offset = vga_register_ignored};

// Attribute controller, by the low 5 bits of its index.

constexpr RegisterRow<VgaCommonState> vga_attribute_rows[] = {
    {.offset = 0x00,
     .name = "AR_PALETTE",
     .field = register_field<&VgaCommonState::ar, 0x00>,
     .count = 16,
     .mask = uint32_t(VGA_AR_PALETTE_COLOUR.mask())},
    {.offset = 0x10,
     .name = "AR_MODE_CONTROL",
     .field = register_field<&VgaCommonState::ar, 0x10>,
     .mask = uint32_t(0xff & ~VGA_AR10_RESERVED.mask())},
    {.offset = 0x11, .name = "AR_OVERSCAN", .field = register_field<&VgaCommonState::ar, 0x11>, .mask = 0xff},
    {.offset = 0x12,
     .name = "AR_PLANE_ENABLE",
     .field = register_field<&VgaCommonState::ar, 0x12>,
     .mask = uint32_t(VGA_AR12_PLANES.mask() | VGA_AR12_VIDEO_STATUS.mask())},
    {.offset = 0x13,
     .name = "AR_PEL_PANNING",
     .field = register_field<&VgaCommonState::ar, 0x13>,
     .mask = uint32_t(VGA_AR13_PEL_PANNING.mask())},
    {.offset = 0x14,
     .name = "AR_COLOUR_SELECT",
     .field = register_field<&VgaCommonState::ar, 0x14>,
     .mask = uint32_t(VGA_AR14_COLOUR_SELECT.mask())},
};
// The table ends at 0x14 although a 5-bit index reaches 0x1f; the indexes above fall under the
// rule for those that hold nothing.
static_assert(register_rows_cover(vga_attribute_rows, 0x15, 1));

constexpr RegisterMap<VgaCommonState> vga_attribute_map{
    .rows = vga_attribute_rows, .step = 1, .log_bad_offset = vga_register_ignored};

// CRT controller. While CR11 locks them, registers 0-6 take no writes and register 7 only its line compare bit.

bool vga_crtc_locked(const VgaCommonState* s) { return VGA_CR11_LOCK_CR0_CR7.get(s->cr[0x11]); }

// Index 7 is let through here because its pre_write hook does the finer filtering. CR11 itself
// lies above the range, so the guest can always lift the lock.
bool vga_crtc_write_allowed(VgaCommonState* s, hwaddr index) { return index >= 7 || !vga_crtc_locked(s); }

void vga_crtc_written(VgaCommonState* s, hwaddr, uint32_t, uint32_t) {
    if (vbe_enabled(s)) {
        vbe_sync_vga_registers(s);
    }
}

// The translation may rewrite CRT controller registers, so it runs before the timing is computed
// from them.
void vga_crtc_timing_written(VgaCommonState* s, hwaddr, uint32_t, uint32_t) {
    if (vbe_enabled(s)) {
        vbe_sync_vga_registers(s);
    }
    s->retrace_setup(s);
}

uint32_t vga_crtc_overflow_check(VgaCommonState* s, hwaddr, uint32_t value) {
    // While locked, the stored value is the old one with just the line compare bit taken from the
    // guest. With CR07 at 0x1f, writing 0 leaves 0x0f.
    return vga_crtc_locked(s) ? VGA_CR07_LINE_COMPARE_8.with(s->cr[7], VGA_CR07_LINE_COMPARE_8.get(value)) : value;
}

void vga_crtc_overflow_written(VgaCommonState* s, hwaddr, uint32_t, uint32_t) {
    if (vbe_enabled(s)) {
        vbe_sync_vga_registers(s);
    }
    // Under the lock just the line compare bit can have changed, and the retrace timing does not
    // use it.
    if (!vga_crtc_locked(s)) {
        s->retrace_setup(s);
    }
}

// The index is a template argument of register_field and so has to be a constant expression, which
// a function parameter would not be.
#define VGA_CRTC_ROW(index, row_name, written)                                                                        \
    RegisterRow<VgaCommonState> {                                                                                     \
        .offset = index, .name = row_name, .field = register_field<&VgaCommonState::cr, index>, .post_write = written \
    }

constexpr RegisterRow<VgaCommonState> vga_crtc_rows[] = {
    VGA_CRTC_ROW(0x00, "CR_H_TOTAL", vga_crtc_timing_written),
    VGA_CRTC_ROW(0x01, "CR_H_DISPLAY_END", vga_crtc_written),
    VGA_CRTC_ROW(0x02, "CR_H_BLANK_START", vga_crtc_written),
    VGA_CRTC_ROW(0x03, "CR_H_BLANK_END", vga_crtc_written),
    VGA_CRTC_ROW(0x04, "CR_H_RETRACE_START", vga_crtc_timing_written),
    VGA_CRTC_ROW(0x05, "CR_H_RETRACE_END", vga_crtc_timing_written),
    VGA_CRTC_ROW(0x06, "CR_V_TOTAL", vga_crtc_timing_written),
    {.offset = 0x07,
     .name = "CR_OVERFLOW",
     .field = register_field<&VgaCommonState::cr, 0x07>,
     .pre_write = vga_crtc_overflow_check,
     .post_write = vga_crtc_overflow_written},
    VGA_CRTC_ROW(0x08, "CR_PRESET_ROW_SCAN", vga_crtc_written),
    VGA_CRTC_ROW(0x09, "CR_MAX_SCAN_LINE", vga_crtc_written),
    VGA_CRTC_ROW(0x0a, "CR_CURSOR_START", vga_crtc_written),
    VGA_CRTC_ROW(0x0b, "CR_CURSOR_END", vga_crtc_written),
    VGA_CRTC_ROW(0x0c, "CR_START_HIGH", vga_crtc_written),
    VGA_CRTC_ROW(0x0d, "CR_START_LOW", vga_crtc_written),
    VGA_CRTC_ROW(0x0e, "CR_CURSOR_HIGH", vga_crtc_written),
    VGA_CRTC_ROW(0x0f, "CR_CURSOR_LOW", vga_crtc_written),
    VGA_CRTC_ROW(0x10, "CR_V_RETRACE_START", vga_crtc_written),
    VGA_CRTC_ROW(0x11, "CR_V_RETRACE_END", vga_crtc_timing_written),
    VGA_CRTC_ROW(0x12, "CR_V_DISPLAY_END", vga_crtc_written),
    VGA_CRTC_ROW(0x13, "CR_OFFSET", vga_crtc_written),
    VGA_CRTC_ROW(0x14, "CR_UNDERLINE", vga_crtc_written),
    VGA_CRTC_ROW(0x15, "CR_V_BLANK_START", vga_crtc_written),
    VGA_CRTC_ROW(0x16, "CR_V_BLANK_END", vga_crtc_written),
    VGA_CRTC_ROW(0x17, "CR_MODE", vga_crtc_timing_written),
    VGA_CRTC_ROW(0x18, "CR_LINE_COMPARE", vga_crtc_written),
    {.offset = 0x19,
     .name = "CR_EXTENSION",
     .field = register_field<&VgaCommonState::cr, 0x19>,
     .count = 0x100 - 0x19,
     .post_write = vga_crtc_written},
};
// The last row is plain storage for 0x19 to 0xff, so the rows cover the 256 indexes and the index
// port needs no mask.
static_assert(register_rows_cover(vga_crtc_rows, 0x100, 1));

#undef VGA_CRTC_ROW

constexpr RegisterMap<VgaCommonState> vga_crtc_map{
    .rows = vga_crtc_rows, .step = 1, .write_allowed = vga_crtc_write_allowed, .log_bad_offset = vga_register_ignored};

// The ports.

uint32_t vga_crtc_data_read(VgaCommonState* s, hwaddr, uint32_t) {
    // The second step of an indexed access: the port row leads here, and the index stored earlier
    // selects a row in the controller's own map. The sequencer and graphics data ports work the
    // same way.
    return register_map_read(vga_crtc_map, s, s->cr_index, 1);
}

void vga_crtc_data_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    register_map_write(vga_crtc_map, s, s->cr_index, value, 1);
}

uint32_t vga_input_status_port_read(VgaCommonState* s, hwaddr, uint32_t) { return vga_input_status_read(s); }

// The port is shared: writing it sets the feature control, while reading it gives the input
// status. The feature control is read back at 0x3ca.
void vga_feature_control_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    s->fcr = uint8_t(value & VGA_FCR_KEPT.mask());
}

// The index can be read while the next write is expected to be an index; between index and data
// the port reads 0.
uint32_t vga_attribute_index_read(VgaCommonState* s, hwaddr, uint32_t) {
    return s->ar_flip_flop == 0 ? s->ar_index : 0;
}

void vga_attribute_port_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    vga_attribute_write(s, uint8_t(value));
}

uint32_t vga_attribute_data_read(VgaCommonState* s, hwaddr, uint32_t) { return vga_attribute_read(s); }

uint32_t vga_status0_read(VgaCommonState* s, hwaddr, uint32_t) { return s->st00; }

void vga_misc_output_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    s->msr = uint8_t(value & ~VGA_MSR_RESERVED.mask());
    // The value just stored selects the dot clock and the character width that the retrace timing
    // uses.
    s->retrace_setup(s);
}

uint32_t vga_seq_data_read(VgaCommonState* s, hwaddr, uint32_t) {
    return register_map_read(vga_seq_map, s, s->sr_index, 1);
}

void vga_seq_data_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    register_map_write(vga_seq_map, s, s->sr_index, value, 1);
}

uint32_t vga_dac_state_read(VgaCommonState* s, hwaddr, uint32_t) { return s->dac_state; }

void vga_dac_read_index_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    vga_dac_read_start(s, uint8_t(value));
}

uint32_t vga_dac_write_index_read(VgaCommonState* s, hwaddr, uint32_t) { return s->dac_write_index; }

void vga_dac_write_index_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    vga_dac_write_start(s, uint8_t(value));
}

uint32_t vga_dac_data_read(VgaCommonState* s, hwaddr, uint32_t) {
    // Three bytes make an entry, so entry 5 is read from 15, 16 and 17 in three accesses. The
    // third moves on to entry 6, which lets the guest read the palette in one run after setting
    // the index once.
    const uint32_t val = s->palette[s->dac_read_index * 3 + s->dac_sub_index];
    if (++s->dac_sub_index == 3) {
        s->dac_sub_index = 0;
        s->dac_read_index++;
    }
    return val;
}

void vga_dac_data_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    // Components wait in the cache and reach the palette together with the third write, so a
    // half-written colour never shows. Setting an index in between resets the sub-index and drops
    // the unfinished colour.
    s->dac_cache[s->dac_sub_index] = uint8_t(value);
    if (++s->dac_sub_index == 3) {
        std::memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
        s->dac_sub_index = 0;
        s->dac_write_index++;
    }
}

uint32_t vga_feature_control_read(VgaCommonState* s, hwaddr, uint32_t) { return s->fcr; }

uint32_t vga_misc_output_read(VgaCommonState* s, hwaddr, uint32_t) { return s->msr; }

uint32_t vga_gfx_data_read(VgaCommonState* s, hwaddr, uint32_t) {
    return register_map_read(vga_gfx_map, s, s->gr_index, 1);
}

void vga_gfx_data_write(VgaCommonState* s, hwaddr, uint32_t, uint32_t value) {
    register_map_write(vga_gfx_map, s, s->gr_index, value, 1);
}

// The monochrome and colour ports both use this row, so they share one stored index, and
// vga_port_inactive decides which of the two answers.
constexpr RegisterRow<VgaCommonState> vga_crtc_index_row(hwaddr port, const char* name) {
    return {.offset = port, .name = name, .field = register_field<&VgaCommonState::cr_index>};
}

constexpr RegisterRow<VgaCommonState> vga_crtc_data_row(hwaddr port, const char* name) {
    return {.offset = port, .name = name, .post_write = vga_crtc_data_write, .post_read = vga_crtc_data_read};
}

constexpr RegisterRow<VgaCommonState> vga_input_status_row(hwaddr port, const char* name) {
    return {
        .offset = port, .name = name, .post_write = vga_feature_control_write, .post_read = vga_input_status_port_read};
}

constexpr RegisterRow<VgaCommonState> vga_port_rows[] = {
    vga_crtc_index_row(0x3b4, "CRTC_INDEX_MONO"),
    vga_crtc_data_row(0x3b5, "CRTC_DATA_MONO"),
    vga_input_status_row(0x3ba, "INPUT_STATUS_1_MONO"),
    {.offset = 0x3c0,
     .name = "ATTRIBUTE_INDEX_DATA",
     .post_write = vga_attribute_port_write,
     .post_read = vga_attribute_index_read},
    {.offset = 0x3c1, .name = "ATTRIBUTE_DATA_READ", .post_read = vga_attribute_data_read},
    {.offset = 0x3c2, .name = "MISC_OUTPUT", .post_write = vga_misc_output_write, .post_read = vga_status0_read},
    {.offset = 0x3c4,
     .name = "SEQ_INDEX",
     .field = register_field<&VgaCommonState::sr_index>,
     .mask = uint32_t(VGA_SR_INDEX.mask())},
    {.offset = 0x3c5, .name = "SEQ_DATA", .post_write = vga_seq_data_write, .post_read = vga_seq_data_read},
    {.offset = 0x3c7,
     .name = "DAC_READ_INDEX",
     .post_write = vga_dac_read_index_write,
     .post_read = vga_dac_state_read},
    {.offset = 0x3c8,
     .name = "DAC_WRITE_INDEX",
     .post_write = vga_dac_write_index_write,
     .post_read = vga_dac_write_index_read},
    {.offset = 0x3c9, .name = "DAC_DATA", .post_write = vga_dac_data_write, .post_read = vga_dac_data_read},
    {.offset = 0x3ca, .name = "FEATURE_CONTROL_READ", .post_read = vga_feature_control_read},
    {.offset = 0x3cc, .name = "MISC_OUTPUT_READ", .post_read = vga_misc_output_read},
    {.offset = 0x3ce,
     .name = "GFX_INDEX",
     .field = register_field<&VgaCommonState::gr_index>,
     .mask = uint32_t(VGA_GR_INDEX.mask())},
    {.offset = 0x3cf, .name = "GFX_DATA", .post_write = vga_gfx_data_write, .post_read = vga_gfx_data_read},
    vga_crtc_index_row(0x3d4, "CRTC_INDEX_COLOUR"),
    vga_crtc_data_row(0x3d5, "CRTC_DATA_COLOUR"),
    vga_input_status_row(0x3da, "INPUT_STATUS_1_COLOUR"),
};
// Checks validity rather than cover, because the port rows have gaps, such as 0x3c3 and 0x3c6.
static_assert(register_rows_valid(vga_port_rows, 1));

constexpr RegisterMap<VgaCommonState> vga_port_map{
    .rows = vga_port_rows, .step = 1, .log_bad_offset = vga_register_ignored};

}  // namespace

// A port of the set not selected reads 0xff like an empty bus, while a port without a row in the
// selected range reads 0.
uint32_t vga_register_read(VgaCommonState* s, uint32_t port) {
    const uint32_t val = vga_port_inactive(s, port) ? 0xff : register_map_read(vga_port_map, s, port, 1);
    trace_vga_std_read_io(port, val);
    return val;
}

uint8_t vga_input_status_read(VgaCommonState* s) {
    // The result is stored back, which is what makes the simple method alternate: after a reset
    // successive reads give 0x09, 0x00, 0x09, so polling loops for either state come to an end.
    s->st01 = s->retrace(s);
    // Reading the status is how a guest brings port 0x3c0 to a known state: the next write there
    // is taken as an index.
    s->ar_flip_flop = 0;
    return s->st01;
}

uint8_t vga_attribute_read(VgaCommonState* s) {
    return uint8_t(register_map_read(vga_attribute_map, s, VGA_AR_INDEX_REGISTER.get(s->ar_index), 1));
}

void vga_attribute_write(VgaCommonState* s, uint8_t val) {
    // One port takes index and data in turn. Starting from flip-flop 0, writing 0x10 selects the
    // mode control register and the next write stores its value; the XOR below then makes the port
    // expect an index again.
    if (s->ar_flip_flop == 0) {
        s->ar_index = uint8_t(val & VGA_AR_INDEX.mask());
    } else {
        register_map_write(vga_attribute_map, s, VGA_AR_INDEX_REGISTER.get(s->ar_index), val, 1);
    }
    s->ar_flip_flop ^= 1;
}

// Starts a read run at the first component. The state value 3 is what port 0x3c7 returns from now
// on; vga_dac_write_start sets it to 0.
void vga_dac_read_start(VgaCommonState* s, uint8_t index) {
    s->dac_read_index = index;
    s->dac_sub_index = 0;
    s->dac_state = 3;
}

void vga_dac_write_start(VgaCommonState* s, uint8_t index) {
    s->dac_write_index = index;
    s->dac_sub_index = 0;
    s->dac_state = 0;
}

void vga_register_write(VgaCommonState* s, uint32_t port, uint32_t value) {
    if (vga_port_inactive(s, port)) {
        return;
    }
    trace_vga_std_write_io(port, value);
    // Cut to a byte, as the registers are 8 bits wide. What happens next depends on the port's
    // row: a masked store, a call of its hook, or nothing.
    register_map_write(vga_port_map, s, port, uint8_t(value), 1);
}

uint32_t vbe_index_read(VgaCommonState* s, uint32_t) { return s->vbe_index; }

void vbe_index_write(VgaCommonState* s, uint32_t, uint32_t value) { s->vbe_index = uint16_t(value); }

uint32_t vbe_data_read(VgaCommonState* s, uint32_t) {
    uint32_t val;
    if (s->vbe_index < VBE_DISPI_INDEX_NB) {
        // While this flag is set, width, height and depth return the largest supported values
        // instead of the current ones. The remaining registers read as usual.
        if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_GETCAPS) {
            switch (s->vbe_index) {
            case VBE_DISPI_INDEX_XRES: val = VBE_DISPI_MAX_XRES; break;
            case VBE_DISPI_INDEX_YRES: val = VBE_DISPI_MAX_YRES; break;
            case VBE_DISPI_INDEX_BPP: val = VBE_DISPI_MAX_BPP; break;
            default: val = s->vbe_regs[s->vbe_index]; break;
            }
        } else {
            val = s->vbe_regs[s->vbe_index];
        }
    } else if (s->vbe_index == VBE_DISPI_INDEX_VIDEO_MEMORY_64K) {
        // In units of 64 KiB: 16 MiB reads as 256.
        val = s->vbe_size / (64 * KiB);
    } else {
        val = 0;
    }
    trace_vga_vbe_read(s->vbe_index, val);
    return val;
}

void vbe_data_write(VgaCommonState* s, uint32_t, uint32_t value) {
    const unsigned index = s->vbe_index;
    if (index > VBE_DISPI_INDEX_VIDEO_MEMORY_64K) {
        return;
    }
    trace_vga_vbe_write(index, value);
    const uint16_t val = uint16_t(value);
    uint16_t* r = s->vbe_regs;
    switch (index) {
    case VBE_DISPI_INDEX_ID:
        // The guest probes for interface versions by writing an ID and reading it back; one
        // outside the supported range leaves the old value in place.
        if (val >= VBE_DISPI_ID0 && val <= VBE_DISPI_ID5) {
            r[index] = val;
        }
        break;
    case VBE_DISPI_INDEX_XRES:
    case VBE_DISPI_INDEX_YRES:
    case VBE_DISPI_INDEX_BPP:
    case VBE_DISPI_INDEX_VIRT_WIDTH:
    case VBE_DISPI_INDEX_X_OFFSET:
    case VBE_DISPI_INDEX_Y_OFFSET:
        r[index] = val;
        // With VBE off the values are stored unchecked and may contradict each other while the
        // guest sets them one by one. They are clamped when the mode is enabled.
        if (vbe_enabled(s)) {
            vbe_clamp_registers(s);
            vbe_sync_vga_registers(s);
        }
        break;
    case VBE_DISPI_INDEX_BANK:
        // The mask wraps the bank into video memory. With 16 MiB it is 0xff, so bank 0x103 becomes
        // 3 and the window starts at 0x30000.
        r[index] = uint16_t(val & s->vbe_bank_mask);
        s->bank_offset = int32_t(r[index]) << 16;
        vga_update_memory_access(s);
        break;
    case VBE_DISPI_INDEX_ENABLE:
        // Just the step from off to on sets up a mode. Virtual width and offsets are cleared
        // first, so left-over values from an earlier mode do not carry over.
        if ((val & VBE_DISPI_ENABLED) && !vbe_enabled(s)) {
            r[VBE_DISPI_INDEX_VIRT_WIDTH] = 0;
            r[VBE_DISPI_INDEX_X_OFFSET] = 0;
            r[VBE_DISPI_INDEX_Y_OFFSET] = 0;
            r[VBE_DISPI_INDEX_ENABLE] |= VBE_DISPI_ENABLED;
            vbe_clamp_registers(s);
            vbe_sync_vga_registers(s);
            if (!(val & VBE_DISPI_NOCLEARMEM)) {
                // Has to follow the clamp, which sets the line offset and keeps height times line
                // length within vbe_size.
                std::memset(s->vram_host, 0, size_t(r[VBE_DISPI_INDEX_YRES]) * s->vbe_line_offset);
            }
        } else {
            // Reached both when VBE is turned off and when the register is written while already
            // on. The window returns to the start of video memory, and the mode is not set up
            // again.
            s->bank_offset = 0;
        }
        s->dac_8bit_mode = (val & VBE_DISPI_8BIT_DAC) != 0;
        r[index] = val;
        vga_update_memory_access(s);
        break;
    default:
        // The virtual height is derived and the memory size cannot be changed.
        break;
    }
}

// ---- Video memory ----

uint32_t vga_mem_readb(VgaCommonState* s, hwaddr address) {
    if (!vga_mem_decode(s, &address)) {
        return 0xff;
    }
    // In chain-4 the address picks the byte directly, and the latch keeps its old value.
    if (vga_seq(s, 4) & VGA_SR04_CHN_4M) {
        return address < s->vram_size ? s->vram_host[address] : 0xff;
    }
    if (VGA_GR05_HOST_ODD_EVEN.get(s->gr[5])) {
        // The low address bit selects the even or odd plane of a pair, and bit 1 of the read map
        // selects the pair. Address 0x101 with read map 0 is plane 1 at offset 0x200 | 1 = 0x201.
        const unsigned plane = (s->gr[4] & 2) | (address & 1);
        const hwaddr offset = ((address & ~hwaddr{1}) << 1) | plane;
        return offset < s->vram_size ? s->vram_host[offset] : 0xff;
    }
    if (address * 4 >= s->vram_size) {
        return 0xff;
    }
    // A planar read also loads the latch with a byte of each plane. Later writes combine with it,
    // so it must be filled whichever read mode is used.
    s->latch = vram_load32(s, uint32_t(address * 4));
    if (!(s->gr[5] & 0x08)) {
        // Read mode 0: the byte of the selected plane.
        return (s->latch >> ((s->gr[4] & 3) * 8)) & 0xff;
    }
    // Read mode 1: where all enabled planes match the colour compare value.
    uint32_t t = (s->latch ^ plane_byte_mask[s->gr[2] & 0x0f]) & plane_byte_mask[s->gr[7] & 0x0f];
    // Folds the four plane bytes into one, leaving a 1 where some plane differs; the inversion
    // then marks the matching pixels. With compare value 1, all planes enabled and a latch of
    // 0x0000000f, the difference is 0xf0 and the result 0x0f.
    t |= t >> 16;
    t |= t >> 8;
    return ~t & 0xff;
}

void vga_mem_writeb(VgaCommonState* s, hwaddr address, uint32_t value) {
    if (!vga_mem_decode(s, &address)) {
        return;
    }
    uint32_t val = value & 0xff;
    if (vga_seq(s, 4) & VGA_SR04_CHN_4M) {
        // In chain-4 the two low address bits name the plane, so the map mask can block single
        // bytes: with mask 0x01 just addresses that are multiples of 4 are written.
        const unsigned mask = 1u << (address & 3);
        if ((vga_seq(s, 2) & mask) && address < s->vram_size) {
            s->vram_host[address] = uint8_t(val);
            s->planes_written |= mask;
            memory_region_set_dirty(&s->vram, address, 1);
        }
        return;
    }
    if (VGA_GR05_HOST_ODD_EVEN.get(s->gr[5])) {
        const unsigned plane = (s->gr[4] & 2) | (address & 1);
        const unsigned mask = 1u << plane;
        if (vga_seq(s, 2) & mask) {
            const hwaddr offset = ((address & ~hwaddr{1}) << 1) | plane;
            if (offset < s->vram_size) {
                s->vram_host[offset] = uint8_t(val);
                s->planes_written |= mask;
                memory_region_set_dirty(&s->vram, offset, 1);
            }
        }
        return;
    }

    const unsigned rotate = s->gr[3] & 7;
    uint32_t bit_mask;
    const unsigned write_mode = s->gr[5] & 3;
    switch (write_mode) {
    case 0:
        // Rotates right within the byte, then copies it to the four planes: 0x81 rotated by 1 is
        // 0xc0 and becomes 0xc0c0c0c0. A rotation of 0 works too, as the part shifted by 8 is
        // masked off.
        val = ((val >> rotate) | (val << (8 - rotate))) & 0xff;
        val |= val << 8;
        val |= val << 16;
        {
            const uint32_t set_mask = plane_byte_mask[s->gr[1] & 0x0f];
            // Planes enabled in register 1 ignore the guest's byte and take all ones or all zeros
            // from register 0. With both at 1, plane 0 gets 0xff and the others keep the rotated
            // data.
            val = (val & ~set_mask) | (plane_byte_mask[s->gr[0] & 0x0f] & set_mask);
        }
        bit_mask = s->gr[8];
        break;
    // Copies the latch, filled by the last planar read, so a read and a write move 8 pixels in
    // four planes. No bit mask or logic function applies, which is why the block below is skipped
    // and bit_mask stays unset.
    case 1: val = s->latch; break;
    case 2:
        // The low four bits are a colour: each bit fills its whole plane byte with ones or zeros,
        // so 0x05 becomes 0x00ff00ff.
        val = plane_byte_mask[val & 0x0f];
        bit_mask = s->gr[8];
        break;
    default:
        // The guest's byte narrows the bit mask, and the colour comes from register 0.
        bit_mask = s->gr[8] & (((val >> rotate) | (val << (8 - rotate))) & 0xff);
        val = plane_byte_mask[s->gr[0] & 0x0f];
        break;
    }
    if (write_mode != 1) {
        // The write mask leaves 5 bits in this register, so the shift gives 0 to 3 and the default
        // case is exactly 3.
        switch (s->gr[3] >> 3) {
        case 0: break;
        case 1: val &= s->latch; break;
        case 2: val |= s->latch; break;
        default: val ^= s->latch; break;
        }
        bit_mask |= bit_mask << 8;
        bit_mask |= bit_mask << 16;
        // Bits outside the mask come from the latch, not from memory. To keep its neighbours a
        // guest has to read the address before writing it.
        val = (val & bit_mask) | (s->latch & ~bit_mask);
    }

    const unsigned mask = vga_seq(s, 2) & 0x0f;
    s->planes_written |= mask;
    if (address * 4 >= s->vram_size) {
        return;
    }
    const uint32_t write_mask = plane_byte_mask[mask];
    const uint32_t offset = uint32_t(address * 4);
    // Planes the map mask leaves out keep what is in memory: mask 0x02 gives 0x0000ff00, so just
    // the byte of plane 1 is replaced.
    vram_store32(s, offset, (vram_load32(s, offset) & ~write_mask) | (val & write_mask));
    memory_region_set_dirty(&s->vram, offset, 4);
}

// With chain-4 and all planes the window is plain memory, which guest stores reach without the byte
// handlers; plane changes can then no longer be seen, so all count as written.
void vga_update_memory_access(VgaCommonState* s) {
    // Before vga_attach_legacy, or for a device without a legacy window, there is nothing to map.
    if (!s->legacy_space) {
        return;
    }
    // The alias is removed first in any case, since the new state may need another base, size or
    // bank, or no direct mapping at all.
    if (s->chain4_mapped) {
        memory_region_del_subregion(s->legacy_space, &s->chain4_alias);
        s->chain4_mapped = false;
        s->planes_written = 0x0f;
    }
    if ((vga_seq(s, 2) & VGA_SR02_ALL_PLANES) != VGA_SR02_ALL_PLANES || !(vga_seq(s, 4) & VGA_SR04_CHN_4M)) {
        return;
    }
    hwaddr base;
    hwaddr offset = 0;
    uint64_t size;
    switch ((s->gr[6] >> VGA_MEMORY_MAP_SHIFT) & 3) {
    case 0:
        base = 0xa0000;
        size = 0x20000;
        break;
    case 1:
        base = 0xa0000;
        size = 0x10000;
        offset = uint32_t(s->bank_offset);
        break;
    case 2:
        base = 0xb0000;
        size = 0x8000;
        break;
    default:
        base = 0xb8000;
        size = 0x8000;
        break;
    }
    // An alias past the end of video memory is not mapped. Accesses then stay with the byte
    // handlers, which check each address.
    if (offset + size > s->vram_size) {
        return;
    }
    // The changes of offset, size and placement take effect together at the commit, so no
    // half-changed mapping is seen in between.
    memory_region_transaction_enter();
    memory_region_set_alias_offset(&s->chain4_alias, offset);
    memory_region_change_size(&s->chain4_alias, size);
    // Priority 2 puts the alias over the byte handlers, which sit at 1 and still answer for the
    // part of the window it leaves open.
    memory_region_attach_subregion_prio(s->legacy_space, base, &s->chain4_alias, 2);
    memory_region_transaction_commit();
    s->chain4_mapped = true;
}

// ---- Set-up and reset ----

bool vga_common_init(VgaCommonState* s, Object* owner, Error** errp) {
    vga_tables_init();

    // The size ends up as a power of two from 1 to 512 MiB: 0 becomes 1, 9 becomes 16, 600 becomes
    // 512. The bank mask relies on this, being the number of 64 KiB banks minus 1.
    if (s->vram_size_mb <= 1) {
        s->vram_size_mb = 1;
    } else if (s->vram_size_mb > 512) {
        s->vram_size_mb = 512;
    } else {
        s->vram_size_mb = std::bit_ceil(s->vram_size_mb);
    }
    s->vram_size = s->vram_size_mb * uint32_t(MiB);
    // A size set by the caller is kept, so VBE can be limited to part of the memory.
    if (!s->vbe_size) {
        s->vbe_size = s->vram_size;
    }
    s->vbe_size_mask = s->vbe_size - 1;
    s->is_vbe_vmstate = 1;

    // With global state the memory block is registered under its bare name, which can exist just
    // once, so a second such device is refused before it allocates anything.
    if (s->global_vmstate && ram_block_find_by_id("vga.vram")) {
        error_set_msg(errp, "Only one global VGA device can be used at a time");
        return false;
    }
    if (!memory_region_init_ram_nomigrate(&s->vram, owner, "vga.vram", s->vram_size, errp)) {
        return false;
    }
    if (s->global_vmstate) {
        vmstate_register_ram_region_global(&s->vram);
    } else {
        vmstate_register_ram_region(&s->vram, owner);
    }
    s->vram_host = memory_region_get_ram_ptr(&s->vram);
    // Created at the largest window size but not yet mapped; vga_update_memory_access adjusts and
    // places it.
    memory_region_init_as_alias(&s->chain4_alias, s->vram.owner, "vga.chain4", &s->vram, 0, 0x20000);

    s->bpp_query = vga_bpp_query;
    s->offsets_query = vga_offsets_query;
    s->resolution_query = vga_resolution_query;
    s->hw_ops = &vga_hw_ops;
    // The two pointers must come from the same method, as the precise reader depends on the timing
    // its set-up fills in.
    if (system_settings().vga_retrace_method == VgaRetraceMethod::Precise) {
        s->retrace = vga_retrace_precise;
        s->retrace_setup = vga_retrace_precise_setup;
    } else {
        s->retrace = vga_retrace_dumb;
        s->retrace_setup = vga_retrace_dumb_setup;
    }
    s->default_big_endian_fb = false;
    s->big_endian_fb = false;
    s->screen_mode = -1;
    vga_dirty_log_on(s);
    return true;
}

void vga_attach_legacy(VgaCommonState* s, Object* owner, MemoryRegion* legacy_space, MemoryRegion* io_space,
                       bool with_vga_ports) {
    // The handler and pointer registered here have to be the same pair that vga_detach_legacy
    // removes.
    zova_register_reset({vga_reset_handler, s});
    s->bank_offset = 0;
    s->legacy_space = legacy_space;

    vga_lowmem_create(s, owner);
    memory_region_attach_subregion_prio(legacy_space, 0xa0000, &s->lowmem, 1);
    // Stores to the window may be queued and delivered in batches. The VGA ports are marked to
    // flush that queue, so a register change does not overtake stores made before it.
    memory_region_coalesce_whole(&s->lowmem);

    if (with_vga_ports) {
        portio_list_prepare(&s->vga_ports, owner, vga_port_table, s, "vga");
        portio_list_mark_flush_coalesced(&s->vga_ports);
        portio_list_add(&s->vga_ports, io_space, 0x3b0);
    }
    portio_list_prepare(&s->vbe_ports, owner, vbe_port_table, s, "vbe");
    portio_list_add(&s->vbe_ports, io_space, 0x1ce);
}

void vga_detach_legacy(VgaCommonState* s) {
    zova_unregister_reset({vga_reset_handler, s});
    // Clearing the pointer makes later calls of vga_update_memory_access return at once, and a
    // second detach does not remove the window twice.
    if (MemoryRegion* legacy_space = std::exchange(s->legacy_space, nullptr)) {
        memory_region_del_subregion(legacy_space, &s->lowmem);
    }
    for (PortioList* ports : {&s->vga_ports, &s->vbe_ports}) {
        portio_list_unmap(ports);
        portio_list_free(ports);
    }
}

void vga_reset_state(VgaCommonState* s) {
    s->sr_index = 0;
    std::memset(s->sr, 0, sizeof(s->sr));
    std::memset(s->sr_shadow, 0, sizeof(s->sr_shadow));
    s->gr_index = 0;
    std::memset(s->gr, 0, sizeof(s->gr));
    s->ar_index = 0;
    std::memset(s->ar, 0, sizeof(s->ar));
    s->ar_flip_flop = 0;
    s->cr_index = 0;
    std::memset(s->cr, 0, sizeof(s->cr));
    s->msr = 0;
    s->fcr = 0;
    s->st00 = 0;
    s->st01 = 0;
    s->dac_state = 0;
    s->dac_sub_index = 0;
    s->dac_read_index = 0;
    s->dac_write_index = 0;
    std::memset(s->dac_cache, 0, sizeof(s->dac_cache));
    s->dac_8bit_mode = 0;
    std::memset(s->palette, 0, sizeof(s->palette));
    s->bank_offset = 0;
    s->vbe_index = 0;
    std::memset(s->vbe_regs, 0, sizeof(s->vbe_regs));
    // After the clearing, a guest that has written nothing reads the highest supported interface
    // version. The enable register is 0, so VBE is off and vga_seq reads the plain sequencer
    // registers.
    s->vbe_regs[VBE_DISPI_INDEX_ID] = VBE_DISPI_ID5;
    s->vbe_start_addr = 0;
    s->vbe_line_offset = 0;
    // 16 MiB makes 256 banks and a mask of 255.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;

    // The display update starts from scratch.
    std::memset(s->font_offset, 0, sizeof(s->font_offset));
    s->screen_mode = -1;
    s->last_shift_mode = 0;
    s->last_double_scan = 0;
    s->line_offset = 0;
    s->line_compare = 0;
    s->start_addr = 0;
    s->planes_written = 0;
    s->last_line_offset = 0;
    s->last_cw = 0;
    s->last_ch = 0;
    s->last_width = 0;
    s->last_height = 0;
    s->last_scr_width = 0;
    s->last_scr_height = 0;
    s->text_cursor_start = 0;
    s->text_cursor_end = 0;
    s->cursor_phase_on = false;
    s->cursor_blink_deadline = 0;
    s->text_cursor_offset = 0;
    std::memset(s->invalidated_lines, 0, sizeof(s->invalidated_lines));
    std::memset(s->palette_cache, 0, sizeof(s->palette_cache));
    std::memset(s->text_cell_cache, 0, sizeof(s->text_cell_cache));
    s->big_endian_fb = s->default_big_endian_fb;
    if (system_settings().vga_retrace_method == VgaRetraceMethod::Precise) {
        s->retrace_timing = {};
    }
    // Runs after the registers are cleared. With the sequencer at 0 chain-4 is off, so an alias
    // still mapped is taken away and the window goes back to the byte handlers.
    vga_update_memory_access(s);
}

}  // namespace zova
