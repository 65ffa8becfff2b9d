// The ATI Rage 128 Pro and Radeon RV100 card: the state that its register file and its 2D engine share. Only the
// card's own files include it. Everything runs under the global lock.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/timer.h"
#include "hw/display/vga.h"
#include "hw/i2c/bitbang_i2c.h"
#include "hw/pci/pci.h"

namespace zova {

// Lays out the state of the card as one PCI device object, with the guest's registers gathered in
// a plain struct of 32-bit words inside it, and names bits of those words. Code gets from a
// generic object to this one through the cast constant. The 2D entry point takes nothing but the
// card, so the parameters of an operation have to be in the register struct before it is called.
struct ZovaCursor;

inline constexpr uint16_t PCI_DEVICE_ID_ATI_RAGE128_PF = 0x5046;
inline constexpr uint16_t PCI_DEVICE_ID_ATI_RADEON_QY = 0x5159;

struct AtiVgaRegs {
    uint32_t mm_index = 0;
    uint32_t bios_scratch[8] = {};
    uint32_t gen_int_cntl = 0;
    uint32_t gen_int_status = 0;
    uint32_t crtc_gen_cntl = 0;
    uint32_t crtc_ext_cntl = 0;
    uint32_t dac_cntl = 0;
    uint32_t gpio_vga_ddc = 0;
    uint32_t gpio_dvi_ddc = 0;
    uint32_t gpio_monid = 0;
    uint32_t config_cntl = 0;
    uint32_t crtc_h_total_disp = 0;
    uint32_t crtc_h_sync_strt_wid = 0;
    uint32_t crtc_v_total_disp = 0;
    uint32_t crtc_v_sync_strt_wid = 0;
    uint32_t crtc_offset = 0;
    uint32_t crtc_offset_cntl = 0;
    uint32_t crtc_pitch = 0;
    uint32_t cur_offset = 0;
    uint32_t cur_hv_pos = 0;
    uint32_t cur_hv_offs = 0;
    uint32_t cur_color0 = 0;
    uint32_t cur_color1 = 0;
    // The 2D engine.
    uint32_t dst_offset = 0;
    uint32_t dst_pitch = 0;
    uint32_t dst_tile = 0;
    uint32_t dst_width = 0;
    uint32_t dst_height = 0;
    uint32_t src_offset = 0;
    uint32_t src_pitch = 0;
    uint32_t src_tile = 0;
    uint32_t src_x = 0;
    uint32_t src_y = 0;
    uint32_t dst_x = 0;
    uint32_t dst_y = 0;
    uint32_t dp_gui_master_cntl = 0;
    uint32_t dp_brush_bkgd_clr = 0;
    uint32_t dp_brush_frgd_clr = 0;
    uint32_t dp_src_frgd_clr = 0;
    uint32_t dp_src_bkgd_clr = 0;
    uint32_t dp_cntl = 0;
    uint32_t dp_datatype = 0;
    uint32_t dp_mix = 0;
    uint32_t dp_write_mask = 0;
    uint32_t default_offset = 0;
    uint32_t default_pitch = 0;
    uint32_t default_tile = 0;
    uint32_t default_sc_bottom_right = 0;
};

struct AtiVga : PCIDevice {
    VgaCommonState vga;
    std::optional<std::string> model;
    // Starts as the Rage 128 Pro; a card that is to be the RV100 needs PCI_DEVICE_ID_ATI_RADEON_QY
    // here.
    uint16_t dev_id = PCI_DEVICE_ID_ATI_RAGE128_PF;
    bool cursor_guest_mode = false;
    uint16_t cursor_size = 0;
    uint32_t cursor_offset = 0;
    ZovaCursor* cursor = nullptr;
    Timer vblank_timer;
    BitbangI2CInterface bbi2c;
    MemoryRegion io;
    MemoryRegion mm;
    AtiVgaRegs regs;
};

inline constexpr ObjectCast<AtiVga> ATI_VGA{"ati-vga"};

// Bits of the registers.
inline constexpr uint32_t CRTC_PIX_WIDTH_MASK = 0x700;
inline constexpr uint32_t CRTC2_CUR_EN = 1u << 16;
inline constexpr uint32_t CRTC2_EXT_DISP_EN = 1u << 24;
inline constexpr uint32_t CRTC2_EN = 1u << 25;
// This is 0x400, which lies inside CRTC_PIX_WIDTH_MASK (0x700), as does DAC_8BIT_EN (0x100). The
// masks belong to different registers, so each must be tested against its own.
inline constexpr uint32_t CRT_CRTC_DISPLAY_DIS = 1u << 10;
inline constexpr uint32_t DAC_8BIT_EN = 1u << 8;
inline constexpr uint32_t CRTC_VBLANK_INT = 1u << 0;
inline constexpr uint32_t CUR_LOCK = 1u << 31;
inline constexpr uint32_t GMC_DST_PITCH_OFFSET_CNTL = 1u << 1;
// With both direction bits clear a copy runs from right to left and from bottom to top, the order
// needed when the destination overlaps the source further down or to the right.
inline constexpr uint32_t DST_X_LEFT_TO_RIGHT = 1u << 0;
inline constexpr uint32_t DST_Y_TOP_TO_BOTTOM = 1u << 1;

/// Runs the operation that the 2D registers describe (ati_2d.cpp).
void ati_2d_blit(AtiVga* s);

}  // namespace zova
