// The VGA core that every VGA-compatible card embeds: video memory, the VGA register file, the legacy
// memory window at 0xa0000 with its planar, odd/even and chain-4 modes, the Bochs VBE registers, and the
// display update that turns all of it into a console's picture.
//
// A card zero-initialises the record as part of its own state, may set `vbe_size`, `shadow_forced` and
// `global_vmstate`, calls vga_common_init() from its realize, usually vga_attach_legacy(), and creates its
// console with `hw_ops`. It may replace the query and cursor hooks afterwards. Everything runs under the
// global lock.

#pragma once

#include <cstdint>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/vmstate/description.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/portio.h"

namespace zova {

struct GraphicHwOps;
struct ZovaConsole;

inline constexpr uint32_t VGA_MAX_TEXT_CELLS = 16000;
inline constexpr uint32_t VGA_MAX_INVALIDATED_LINES = 2048;

// The fields of the standard registers, which the register maps of the core and of the cards take their masks
// from.
inline constexpr BitField VGA_MSR_COLOUR_PORTS{0};
inline constexpr BitField VGA_MSR_RESERVED{4};
inline constexpr BitField VGA_FCR_KEPT{4};
inline constexpr BitField VGA_SR_INDEX{0, 3};
inline constexpr BitField VGA_SR00_RESET{0, 2};
inline constexpr BitField VGA_SR01_DOTS_8{0};
inline constexpr BitField VGA_SR01_SHIFT_LOAD{2};
inline constexpr BitField VGA_SR01_DOT_CLOCK_HALF{3};
inline constexpr BitField VGA_SR01_SHIFT_FOUR{4};
inline constexpr BitField VGA_SR01_SCREEN_OFF{5};
inline constexpr BitField VGA_SR02_MAP_MASK{0, 4};
inline constexpr BitField VGA_SR03_CHARACTER_MAPS{0, 6};
inline constexpr BitField VGA_SR04_EXTENDED_MEMORY{1};
inline constexpr BitField VGA_SR04_ODD_EVEN_OFF{2};
inline constexpr BitField VGA_SR04_CHAIN_4{3};
inline constexpr BitField VGA_GR_INDEX{0, 4};
inline constexpr BitField VGA_GR_PLANES{0, 4};
inline constexpr BitField VGA_GR03_ROTATE{0, 3};
inline constexpr BitField VGA_GR03_FUNCTION{3, 2};
inline constexpr BitField VGA_GR04_READ_MAP{0, 2};
inline constexpr BitField VGA_GR05_WRITE_MODE{0, 2};
inline constexpr BitField VGA_GR05_READ_MODE{3};
inline constexpr BitField VGA_GR05_HOST_ODD_EVEN{4};
inline constexpr BitField VGA_GR05_SHIFT_INTERLEAVE{5};
inline constexpr BitField VGA_GR05_SHIFT_256{6};
inline constexpr BitField VGA_GR06_GRAPHICS{0};
inline constexpr BitField VGA_GR06_CHAIN_ODD_EVEN{1};
inline constexpr BitField VGA_GR06_MEMORY_MAP{2, 2};
inline constexpr BitField VGA_AR_INDEX{0, 6};
inline constexpr BitField VGA_AR_INDEX_REGISTER{0, 5};
inline constexpr BitField VGA_AR_PALETTE_COLOUR{0, 6};
inline constexpr BitField VGA_AR10_RESERVED{4};
inline constexpr BitField VGA_AR12_PLANES{0, 4};
inline constexpr BitField VGA_AR12_VIDEO_STATUS{4, 2};
inline constexpr BitField VGA_AR13_PEL_PANNING{0, 4};
inline constexpr BitField VGA_AR14_COLOUR_SELECT{0, 4};
inline constexpr BitField VGA_CR07_LINE_COMPARE_8{4};
inline constexpr BitField VGA_CR11_LOCK_CR0_CR7{7};

/// The precise retrace method's timing, computed from the CRT controller registers.
struct VgaRetraceTiming {
    int64_t ticks_per_char = 0;  ///< Nanoseconds.
    int64_t total_chars = 0;
    int32_t htotal = 0;
    int32_t hstart = 0;
    int32_t hend = 0;
    int32_t vstart = 0;
    int32_t vend = 0;
    int32_t freq = 0;
};

struct VgaCommonState {
    MemoryRegion* legacy_space = nullptr;  ///< Null when the card has no legacy window.
    uint8_t* vram_host = nullptr;
    MemoryRegion vram;
    uint32_t vram_size = 0;
    uint32_t vram_size_mb = 0;  ///< The card's "vgamem_mb"; vga_common_init rounds it.
    uint32_t vbe_size = 0;      ///< What scan-out may address; 0 before init means `vram_size`.
    uint32_t vbe_size_mask = 0;
    uint32_t latch = 0;
    bool chain4_mapped = false;
    MemoryRegion chain4_alias;
    MemoryRegion lowmem;  ///< The legacy window's byte handlers.
    uint8_t sr_index = 0;
    uint8_t sr[256] = {};
    uint8_t sr_shadow[256] = {};  ///< What the sequencer shows while VBE is enabled.
    uint8_t gr_index = 0;
    uint8_t gr[256] = {};
    uint8_t ar_index = 0;
    uint8_t ar[21] = {};
    int32_t ar_flip_flop = 0;
    uint8_t cr_index = 0;
    uint8_t cr[256] = {};
    uint8_t msr = 0;
    uint8_t fcr = 0;
    uint8_t st00 = 0;
    uint8_t st01 = 0;
    uint8_t dac_state = 0;
    uint8_t dac_sub_index = 0;
    uint8_t dac_read_index = 0;
    uint8_t dac_write_index = 0;
    uint8_t dac_cache[3] = {};
    int32_t dac_8bit_mode = 0;
    uint8_t palette[768] = {};
    int32_t bank_offset = 0;

    /// Bits per pixel of the current mode; 0 for the VGA palette modes.
    int (*bpp_query)(VgaCommonState* s) = nullptr;
    /// Line offset in bytes, start address in 32-bit words, line compare.
    void (*offsets_query)(VgaCommonState* s, uint32_t* line_offset, uint32_t* start_addr,
                          uint32_t* line_compare) = nullptr;
    void (*resolution_query)(VgaCommonState* s, int* width, int* height) = nullptr;

    PortioList vga_ports;
    PortioList vbe_ports;
    uint16_t vbe_index = 0;
    uint16_t vbe_regs[11] = {};
    uint32_t vbe_start_addr = 0;
    uint32_t vbe_line_offset = 0;
    uint32_t vbe_bank_mask = 0;

    // The display update's state.
    ZovaConsole* console = nullptr;
    uint32_t font_offset[2] = {};
    int32_t screen_mode = -1;
    uint8_t last_shift_mode = 0;
    uint8_t last_double_scan = 0;
    uint32_t line_offset = 0;
    uint32_t line_compare = 0;
    uint32_t start_addr = 0;
    uint32_t planes_written = 0;
    uint32_t last_line_offset = 0;
    uint8_t last_cw = 0;
    uint8_t last_ch = 0;
    uint32_t last_width = 0;
    uint32_t last_height = 0;
    uint32_t last_scr_width = 0;
    uint32_t last_scr_height = 0;
    uint32_t last_depth = 0;
    bool last_byteswap = false;
    bool shadow_forced = false;  ///< Never share VRAM with the console.
    uint8_t text_cursor_start = 0;
    uint8_t text_cursor_end = 0;
    bool cursor_phase_on = false;
    int64_t cursor_blink_deadline = 0;
    uint32_t text_cursor_offset = 0;
    const GraphicHwOps* hw_ops = nullptr;
    bool text_full_pending = false;
    bool gfx_full_pending = false;
    bool big_endian_fb = false;
    bool default_big_endian_fb = false;
    bool global_vmstate = false;
    uint32_t invalidated_lines[VGA_MAX_INVALIDATED_LINES / 32] = {};
    uint32_t hw_cursor_x = 0;
    uint32_t hw_cursor_y = 0;
    /// Called before a graphics redraw into a private surface.
    void (*cursor_invalidate)(VgaCommonState* s) = nullptr;
    /// Called with each redrawn line's 32-bit pixels and its number.
    void (*cursor_draw_line)(VgaCommonState* s, uint8_t* line, int y) = nullptr;
    uint32_t palette_cache[256] = {};
    uint32_t text_cell_cache[VGA_MAX_TEXT_CELLS] = {};

    /// The value of input status 1 at each read.
    uint8_t (*retrace)(VgaCommonState* s) = nullptr;
    /// After a timing register changed.
    void (*retrace_setup)(VgaCommonState* s) = nullptr;
    VgaRetraceTiming retrace_timing;
    uint8_t is_vbe_vmstate = 0;
};

/// Cards include it as a nested record.
extern const VMStateDescription vmstate_vga_common;
extern const GraphicHwOps vga_hw_ops;

// ---- Set-up ----

bool vga_common_init(VgaCommonState* s, Object* owner, Error** errp);
/// Maps the legacy window into `legacy_space`, and with `with_vga_ports` the VGA ports into `io_space`; the VBE
/// ports are always added. Also registers the system reset handler.
void vga_attach_legacy(VgaCommonState* s, Object* owner, MemoryRegion* legacy_space, MemoryRegion* io_space,
                       bool with_vga_ports);
/// Undoes vga_attach_legacy, for a card that goes.
void vga_detach_legacy(VgaCommonState* s);
void vga_reset_state(VgaCommonState* s);

// ---- Guest accesses, also for cards that show the registers elsewhere ----

/// `port` is the absolute I/O address 0x3b0-0x3df.
uint32_t vga_register_read(VgaCommonState* s, uint32_t port);
void vga_register_write(VgaCommonState* s, uint32_t port, uint32_t value);
bool vga_port_inactive(const VgaCommonState* s, uint32_t port);
/// A write to port 0x3c0: the attribute controller's index, or the register it selects, in turn.
void vga_attribute_write(VgaCommonState* s, uint8_t val);
/// A read of port 0x3c1: the attribute register the index selects, 0 past the last.
uint8_t vga_attribute_read(VgaCommonState* s);
/// Input status 1 (port 0x3ba or 0x3da); reading it also puts the attribute flip-flop back to the index phase.
uint8_t vga_input_status_read(VgaCommonState* s);
/// Writes of ports 0x3c7 and 0x3c8: the palette entry that the DAC's reads, or its writes, start at.
void vga_dac_read_start(VgaCommonState* s, uint8_t index);
void vga_dac_write_start(VgaCommonState* s, uint8_t index);
uint32_t vbe_index_read(VgaCommonState* s, uint32_t port);
void vbe_index_write(VgaCommonState* s, uint32_t port, uint32_t value);
uint32_t vbe_data_read(VgaCommonState* s, uint32_t port);
void vbe_data_write(VgaCommonState* s, uint32_t port, uint32_t value);
/// `address` is the offset within the legacy window.
uint32_t vga_mem_readb(VgaCommonState* s, hwaddr address);
void vga_mem_writeb(VgaCommonState* s, hwaddr address, uint32_t value);
void vga_update_memory_access(VgaCommonState* s);
bool vbe_enabled(const VgaCommonState* s);
/// Sequencer register `index`, or its shadow while VBE is enabled.
uint8_t vga_seq(const VgaCommonState* s, unsigned index);

// ---- Display update ----

void vga_invalidate(VgaCommonState* s);
void vga_refresh(VgaCommonState* s);
void vga_text_refresh(VgaCommonState* s, uint32_t* cells);
/// Lines `first` to `last` - 1 are redrawn at the next refresh whatever memory says.
void vga_invalidate_lines(VgaCommonState* s, int first, int last);
void vga_dirty_log_on(VgaCommonState* s);
void vga_dirty_log_off(VgaCommonState* s);
/// Fills the global lookup tables once.
void vga_tables_init();

}  // namespace zova
