// The Cirrus Logic GD5446: the chip state that the register file, the memory windows, the bit-blit engine and
// its raster functions share. Only the Cirrus files include it. Everything runs under the global lock.

#pragma once

#include <cstdint>

#include "hw/display/vga.h"

namespace zova {

inline constexpr uint32_t CIRRUS_BLTBUFSIZE = 8192;
inline constexpr uint32_t CIRRUS_ID_CLGD5446 = 0xb8;
inline constexpr uint32_t CIRRUS_BUSTYPE_PCI = 0x20;
inline constexpr uint32_t CIRRUS_BUSTYPE_ISA = 0x38;

// Blit mode (GR30) bits.
inline constexpr uint8_t CIRRUS_BLTMODE_BACKWARDS = 0x01;
inline constexpr uint8_t CIRRUS_BLTMODE_MEMSYSDEST = 0x02;
inline constexpr uint8_t CIRRUS_BLTMODE_MEMSYSSRC = 0x04;
inline constexpr uint8_t CIRRUS_BLTMODE_TRANSPARENTCOMP = 0x08;
inline constexpr uint8_t CIRRUS_BLTMODE_PIXELWIDTHMASK = 0x30;
inline constexpr uint8_t CIRRUS_BLTMODE_PATTERNCOPY = 0x40;
inline constexpr uint8_t CIRRUS_BLTMODE_COLOREXPAND = 0x80;

// Blit mode extension (GR33) bits.
inline constexpr uint8_t CIRRUS_BLTMODEEXT_DWORDGRANULARITY = 0x01;
inline constexpr uint8_t CIRRUS_BLTMODEEXT_COLOREXPINV = 0x02;
inline constexpr uint8_t CIRRUS_BLTMODEEXT_SOLIDFILL = 0x04;

struct CirrusVgaState;

using CirrusBitbltRop = void (*)(CirrusVgaState* s, uint32_t dstaddr, uint32_t srcaddr, int dstpitch, int srcpitch,
                                 int bltwidth, int bltheight);
using CirrusFillRop = void (*)(CirrusVgaState* s, uint32_t dstaddr, int dstpitch, int bltwidth, int bltheight);

struct CirrusVgaState {
    VgaCommonState vga;

    MemoryRegion cirrus_vga_io;
    MemoryRegion cirrus_linear_io;
    MemoryRegion cirrus_linear_bitblt_io;
    MemoryRegion cirrus_mmio_io;
    MemoryRegion pci_bar;
    bool linear_vram = false;  ///< VRAM is mapped straight into BAR 0.
    MemoryRegion low_mem_container;
    MemoryRegion low_mem;
    MemoryRegion cirrus_bank[2];
    MemoryRegion* bus_memory = nullptr;
    uint32_t cirrus_addr_mask = 0;
    uint32_t linear_mmio_mask = 0;
    uint8_t cirrus_shadow_gr0 = 0;
    uint8_t cirrus_shadow_gr1 = 0;
    uint8_t cirrus_hidden_dac_lockindex = 0;
    uint8_t cirrus_hidden_dac_data = 0;
    uint32_t cirrus_bank_base[2] = {};
    uint32_t cirrus_bank_limit[2] = {};
    uint8_t cirrus_hidden_palette[48] = {};
    bool enable_blitter = true;

    // The blitter's latched state.
    int cirrus_blt_pixelwidth = 0;
    int cirrus_blt_width = 0;
    int cirrus_blt_height = 0;
    int cirrus_blt_dstpitch = 0;
    int cirrus_blt_srcpitch = 0;
    uint32_t cirrus_blt_fgcol = 0;
    uint32_t cirrus_blt_bgcol = 0;
    uint32_t cirrus_blt_dstaddr = 0;
    uint32_t cirrus_blt_srcaddr = 0;
    uint8_t cirrus_blt_mode = 0;
    uint8_t cirrus_blt_modeext = 0;
    CirrusBitbltRop cirrus_rop = nullptr;
    uint8_t cirrus_bltbuf[CIRRUS_BLTBUFSIZE] = {};
    uint32_t cirrus_srcptr = 0;  ///< Positions in cirrus_bltbuf.
    uint32_t cirrus_srcptr_end = 0;
    int32_t cirrus_srccounter = 0;

    // The hardware cursor's cache.
    int last_hw_cursor_size = 0;
    int last_hw_cursor_x = 0;
    int last_hw_cursor_y = 0;
    int last_hw_cursor_y_start = 0;
    int last_hw_cursor_y_end = 0;

    int real_vram_size = 0;  ///< What the chip decodes, whatever the video memory is.
    uint32_t device_id = 0;
    uint32_t bustype = 0;
};

/// Whether a CPU-to-video blit waits for data.
inline bool cirrus_blt_waiting(const CirrusVgaState* s) { return s->cirrus_srcptr != s->cirrus_srcptr_end; }

// The register file (cirrus_vga.cpp).
uint32_t cirrus_vga_read_gr(CirrusVgaState* s, unsigned index);
void cirrus_vga_write_gr(CirrusVgaState* s, unsigned index, uint32_t value);
void cirrus_memory_mapping_update(CirrusVgaState* s);

// The bit-blit engine (cirrus_blit.cpp).
void cirrus_rop_tables_init();
void cirrus_bitblt_start(CirrusVgaState* s);
void cirrus_bitblt_reset(CirrusVgaState* s);
void cirrus_write_bitblt(CirrusVgaState* s, uint32_t reg_value);
uint8_t cirrus_blt_reg_read(CirrusVgaState* s, unsigned address);
void cirrus_blt_reg_write(CirrusVgaState* s, unsigned address, uint8_t value);
/// One byte of a CPU-to-video transfer.
void cirrus_bitblt_cputovideo_byte(CirrusVgaState* s, uint8_t value);

}  // namespace zova
