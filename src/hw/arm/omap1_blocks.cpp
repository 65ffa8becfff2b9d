// The small OMAP310 register blocks that have no model of their own: the identification codes, the MPU
// interface and its I/O window, the TIPB bridges, the traffic controller's memory interface and the pin
// configuration, whose writes switch and re-parent a few clocks.

#include <cstring>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

/// A clock that the pin configuration switches, or none where the table does not model it.
OmapClk* pin_clk(OmapMpuState* s, const char* name) {
    // The table ends at the record whose name is null, so that terminator has to be there. A clock
    // matches on its name or on its alias, and the first match wins. A null table ends the loop at
    // once and counts as not found.
    for (OmapClk* clk = s->clks.get(); clk && clk->name; clk++) {
        if (!strcmp(clk->name, name) || (clk->alias && !strcmp(clk->alias, name))) {
            return clk;
        }
    }
    log_unimp("omap_pin_cfg_write: no clock %s\n", name);
    return nullptr;
}

// Callers pass the wanted state, not a toggle. A name that the clock table lacks is logged by
// pin_clk and then skipped, so an SoC with fewer clocks can still take the register write.
void pin_enable(OmapMpuState* s, const char* name, int on) {
    if (OmapClk* clk = pin_clk(s, name)) {
        omap_clk_set_enabled(clk, on);
    }
}

// ---- Identification ----

uint32_t omap_id_jtag_lsb(OmapMpuState* s, hwaddr, uint32_t) {
    // The incoming value is ignored: the word depends only on mpu_model, and the row has no field
    // behind it. Only the two models named here have codes; with another one, a guest read of the
    // register ends in hardware_error, so a new OMAP1 model needs a case both here and in
    // omap_id_jtag_msb.
    switch (s->mpu_model) {
    case omap310: return 0x03310315;
    case omap1510: return 0x03310115;
    default: hardware_error("%s: bad mpu model\n", "omap_id_read");
    }
}

// The upper half of the same code, read at 0xfffed404. Its cases must stay in step with those of
// omap_id_jtag_lsb, or a guest would get one half and fail on the other.
uint32_t omap_id_jtag_msb(OmapMpuState* s, hwaddr, uint32_t) {
    switch (s->mpu_model) {
    case omap310: return 0xfb57402f;
    case omap1510: return 0xfb47002f;
    default: hardware_error("%s: bad mpu model\n", "omap_id_read");
    }
}

// At their absolute addresses, since the windows alias a region as large as the address space. A write to one is
// logged as to a bad register.
constexpr RegisterRow<OmapMpuState> omap_id_rows[] = {
    {.offset = 0xfffe1800, .name = "DIE_ID_LSB", .reset = 0xc9581f0e, .no_write = true},
    {.offset = 0xfffe1804, .name = "DIE_ID_MSB", .reset = 0xa8858bfa, .no_write = true},
    {.offset = 0xfffed400, .name = "JTAG_ID_LSB", .no_write = true, .post_read = omap_id_jtag_lsb},
    {.offset = 0xfffed404, .name = "JTAG_ID_MSB", .no_write = true, .post_read = omap_id_jtag_msb},
};
static_assert(register_rows_valid(omap_id_rows));

constexpr RegisterMap<OmapMpuState> omap_id_map{
    .rows = omap_id_rows,
    .read_prefix = "omap_id_read",
    .write_prefix = "omap_id_write",
};

// One set of operations serves both identification windows, and only 32-bit accesses reach the
// rows; other widths go to the omap_badwidth accessors for 32 bits.
constexpr MemoryRegionOps omap_id_ops = register_map_ops<omap_id_map, omap_access32>;

// ---- MPU interface ----

constexpr uint32_t MPUI_RO = ~uint32_t{0};

// The DSP's configuration is not modelled: it reads fixed values and ignores writes.
constexpr RegisterRow<OmapMpuState> omap_mpui_rows[] = {
    {.offset = 0x00,
     .name = "CTRL",
     .field = register_field<&OmapMpuState::mpui_ctrl>,
     .reset = 0x0003ff1b,
     .ro = ~0x007fffffu},
    {.offset = 0x04, .name = "DEBUG_ADDR", .reset = 0x01ffffff, .ro = MPUI_RO},
    {.offset = 0x08, .name = "DEBUG_DATA", .reset = 0xffffffff, .ro = MPUI_RO},
    {.offset = 0x0c, .name = "DEBUG_FLAG", .reset = 0x00000800, .ro = MPUI_RO},
    {.offset = 0x10, .name = "STATUS", .ro = MPUI_RO},
    {.offset = 0x14, .name = "DSP_STATUS", .ro = MPUI_RO},
    {.offset = 0x18, .name = "DSP_BOOT_CONFIG"},
    {.offset = 0x1c, .name = "DSP_MPUI_CONFIG", .reset = 0x0000ffff},
};
static_assert(register_rows_valid(omap_mpui_rows));

constexpr RegisterMap<OmapMpuState> omap_mpui_map{
    .rows = omap_mpui_rows,
    .read_prefix = "omap_mpui_read",
    .write_prefix = "omap_mpui_write",
};

constexpr MemoryRegionOps omap_mpui_ops = register_map_ops<omap_mpui_map, omap_access32>;

// Written by hand instead of through a register map, since the window answers at a single offset.
// The width is checked first, so a 32-bit read of offset 0 gives the bad-width result and not the
// identification. A 16-bit read elsewhere is logged and gives 0.
uint64_t omap_mpui_io_read(OmapMpuState* s, hwaddr addr, unsigned size) {
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    if (addr == 0) {  // the DSP-side identification
        return 0xfe4d;
    }
    log_guest_error("omap_mpui_io_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

// No write is accepted at any width, 16 bits included: each one ends in the bad-width handler,
// which logs it and drops the value. The window therefore has no state to reset.
void omap_mpui_io_write(OmapMpuState* s, hwaddr addr, uint64_t value, unsigned) {
    omap_badwidth_write16(s, addr, value);
}

constexpr MemoryRegionOps omap_mpui_io_ops{
    .read = hook<omap_mpui_io_read>,
    .write = hook<omap_mpui_io_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- TIPB bridges ----

constexpr uint32_t RO = ~uint32_t{0};

// ENHANCED_TIPB_CNTL
constexpr BitField TIPB_ENH_WIDTH_INTR_DISABLE{1};

// Keeps width_intr as the inverse of the disable bit, so that other code can test it without
// decoding the register. A value of 0x000f, with all four writable bits set, gives 0; a value of 0
// gives 1.
void omap_tipb_bridge_enh_written(OmapTipbBridge* s, hwaddr, uint32_t, uint32_t value) {
    s->width_intr = !TIPB_ENH_WIDTH_INTR_DISABLE.get(value);
}

// The ro masks name the bits a guest cannot change: ~0x3f leaves the low six bits of
// TIPB_BUS_ALLOC writable, and ~0x3 the low two of MPU_TIPB_CNTL. The debug row spans three
// registers, 0x10, 0x14 and 0x18, which is why the next row starts at 0x1c.
constexpr RegisterRow<OmapTipbBridge> omap_tipb_bridge_rows[] = {
    {.offset = 0x00, .name = "TIPB_CNTL", .field = register_field<&OmapTipbBridge::control>, .reset = 0xffff},
    {.offset = 0x04,
     .name = "TIPB_BUS_ALLOC",
     .field = register_field<&OmapTipbBridge::alloc>,
     .reset = 0x0009,
     .ro = ~0x3fu},
    {.offset = 0x08, .name = "MPU_TIPB_CNTL", .field = register_field<&OmapTipbBridge::buffer>, .ro = ~0x3u},
    {.offset = 0x0c,
     .name = "ENHANCED_TIPB_CNTL",
     .field = register_field<&OmapTipbBridge::enh_control>,
     .reset = 0x000f,
     .ro = ~0xfu,
     .post_write = omap_tipb_bridge_enh_written},
    {.offset = 0x10, .name = "ADDRESS_DBG/DATA_DEBUG_LOW/DATA_DEBUG_HIGH", .count = 3, .reset = 0xffff, .ro = RO},
    {.offset = 0x1c, .name = "DEBUG_CNTR_SIG", .reset = 0x00f8, .ro = RO},
};
static_assert(register_rows_valid(omap_tipb_bridge_rows));

constexpr RegisterMap<OmapTipbBridge> omap_tipb_bridge_map{
    .rows = omap_tipb_bridge_rows,
    .read_prefix = "omap_tipb_bridge_read",
    .write_prefix = "omap_tipb_bridge_write",
};

// The bridge's registers are 16 bits wide, and read and written as 16 or 32 bits.
constexpr RegisterAccess omap_tipb_access{.read_size = 2,
                                          .write_size = 2,
                                          .or_wider = true,
                                          .bad_read = omap_badwidth_read16,
                                          .bad_write = omap_badwidth_write16};
constexpr MemoryRegionOps omap_tipb_bridge_ops = register_map_ops<omap_tipb_bridge_map, omap_tipb_access>;

// ---- Traffic controller memory interface ----

template <hwaddr Offset>
constexpr auto tcmi_word = register_field<&OmapMpuState::tcmi_regs, Offset / 4>;

// Each word lives in tcmi_regs at its offset divided by 4, and a row with a count takes the
// elements that follow: EMIFS_CCS at 0x10 covers elements 4 to 7, offsets 0x10 to 0x1c. The last
// row, 0x40, is element 16, the end of the 17-element array, so a row beyond it needs a larger
// array. Offsets 0x34 and 0x38 have an element but no row.
constexpr RegisterRow<OmapMpuState> omap_tcmi_rows[] = {
    {.offset = 0x00, .name = "IMIF_PRIO", .field = tcmi_word<0x00>},
    {.offset = 0x04, .name = "EMIFS_PRIO", .field = tcmi_word<0x04>},
    {.offset = 0x08, .name = "EMIFF_PRIO", .field = tcmi_word<0x08>},
    // Bit 4 reads as set.
    {.offset = 0x0c, .name = "EMIFS_CONFIG", .field = tcmi_word<0x0c>, .reset = 0x00000010, .ro = ~0xfu},
    {.offset = 0x10, .name = "EMIFS_CCS", .field = tcmi_word<0x10>, .count = 4, .reset = 0x0010fffb},
    // The refresh request clears once read.
    {.offset = 0x20, .name = "EMIFF_SDRAM_CONFIG", .field = tcmi_word<0x20>, .reset = 0x00618800, .cor = 0x1},
    {.offset = 0x24, .name = "EMIFF_MRS", .field = tcmi_word<0x24>, .reset = 0x00000037},
    {.offset = 0x28, .name = "TC_TIMEOUT", .field = tcmi_word<0x28>, .count = 3},
    {.offset = 0x3c, .name = "EMIFF_SDRAM_CONFIG_2", .field = tcmi_word<0x3c>, .reset = 0x00000003},
    {.offset = 0x40, .name = "EMIFS_CFG_DYN_WAIT", .field = tcmi_word<0x40>},
};
static_assert(register_rows_valid(omap_tcmi_rows));

constexpr RegisterMap<OmapMpuState> omap_tcmi_map{
    .rows = omap_tcmi_rows,
    .read_prefix = "omap_tcmi_read",
    .write_prefix = "omap_tcmi_write",
};

constexpr MemoryRegionOps omap_tcmi_ops = register_map_ops<omap_tcmi_map, omap_access32>;

void omap_tcmi_reset(OmapMpuState* s) { register_map_reset(omap_tcmi_map, s, RegisterReset::Cold); }

// ---- Pin configuration ----

void omap_pin_funcmux0_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    // The diff selects which bits to act on and value gives their new level. Outside compatibility
    // mode nothing is switched here, although the register itself has been stored;
    // omap_pin_comp_mode_written applies the stored word later.
    if (s->compat1509) {
        if (diff & (1 << 9)) {  // BLUETOOTH
            // Inverted: the clock runs while bit 9 is clear. With every bit in diff and a value of
            // 0, bt_mclk_out goes on and usb.clko, which follows its bit directly, goes off.
            pin_enable(s, "bt_mclk_out", (~value >> 9) & 1);
        }
        if (diff & (1 << 7)) {  // USB.CLKO
            pin_enable(s, "usb.clko", (value >> 7) & 1);
        }
    }
}

void omap_pin_funcmux1_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    // Gated like the first multiplexer word, and again with mixed polarity: bit 31 set turns
    // mcbsp3.clkx on, while bit 1 set turns clk32k_out off.
    if (s->compat1509) {
        // The mask is unsigned because bit 31 is the sign bit of an int.
        if (diff & (1u << 31)) {  // MCBSP3_CLK_HIZ_DI
            pin_enable(s, "mcbsp3.clkx", (value >> 31) & 1);
        }
        if (diff & (1 << 1)) {  // CLK32K
            pin_enable(s, "clk32k_out", (~value >> 1) & 1);
        }
    }
}

// Unlike the two multiplexer updates, this one does not look at compat1509, so a change to
// MOD_CONF_CTRL_0 takes effect in either mode.
void omap_pin_modconf1_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    struct Bit {
        int bit;
        const char* clock;
    };
    // Each bit picks the parent of one clock and does not gate it: set selects ck_48m, clear
    // selects armper_ck. Going from 0 to 0x80000000 puts only bit 31 in diff, so uart3_ck moves to
    // ck_48m and the other four keep their parents.
    static constexpr Bit bits[] = {
        {31, "uart3_ck"}, {30, "uart2_ck"}, {29, "uart1_ck"}, {23, "mmc_ck"}, {12, "com_mclk_out"}};
    for (const Bit& b : bits) {
        if ((diff >> b.bit) & 1) {
            if (OmapClk* clk = pin_clk(s, b.clock)) {
                omap_clk_set_parent(clk, omap_findclk(s, ((value >> b.bit) & 1) ? "ck_48m" : "armper_ck"));
            }
        }
    }
    // Bit 9 is kept out of the table because it switches its clock on and off instead of choosing
    // a parent.
    if (diff & (1 << 9)) {  // USB host clock enable
        pin_enable(s, "usb_hhc_ck", (value >> 9) & 1);
    }
}

// The exclusive or leaves just the bits that changed, so rewriting the same word touches no clock.
// From 0x80 to 0x280 the diff is 0x200: bt_mclk_out is switched off and usb.clko is left alone.
void omap_pin_funcmux0_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_pin_funcmux0_update(s, old ^ value, value);
}

void omap_pin_funcmux1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_pin_funcmux1_update(s, old ^ value, value);
}

// Out of compatibility mode with the 1509 the multiplexers hold; back in it, they apply at once.
constexpr uint32_t COMP_MODE_1510 = 0x0000eaef;

// The flag has to change before the updates, since they test it. The diff is all ones because
// words written while the mode was off were stored without effect, so comparing old and new would
// miss them. Only the exact value 0xeaef leaves compatibility mode, and then both calls do
// nothing; any other value, 0 included, enters it or applies the words again.
void omap_pin_comp_mode_written(OmapMpuState* s, hwaddr, uint32_t, uint32_t value) {
    s->compat1509 = (value != COMP_MODE_1510);
    omap_pin_funcmux0_update(s, ~0u, s->func_mux_ctrl[0]);
    omap_pin_funcmux1_update(s, ~0u, s->func_mux_ctrl[1]);
}

// Needs no replay when the compatibility mode changes, because its bits are applied on every write
// that changes them.
void omap_pin_modconf_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_pin_modconf1_update(s, old ^ value, value);
}

template <unsigned I>
constexpr auto func_mux = register_field<&OmapMpuState::func_mux_ctrl, I>;

// COMP_MODE_CTRL_0 sits among the multiplexer words, so from there on the array index is no longer
// the offset divided by 4: offset 0x10 is func_mux_ctrl[3], and the 11 registers of that row run
// to offset 0x38, element 13, the last of the array.
constexpr RegisterRow<OmapMpuState> omap_pin_cfg_rows[] = {
    {.offset = 0x00, .name = "FUNC_MUX_CTRL_0", .field = func_mux<0>, .post_write = omap_pin_funcmux0_written},
    {.offset = 0x04, .name = "FUNC_MUX_CTRL_1", .field = func_mux<1>, .post_write = omap_pin_funcmux1_written},
    {.offset = 0x08, .name = "FUNC_MUX_CTRL_2", .field = func_mux<2>},
    {.offset = 0x0c,
     .name = "COMP_MODE_CTRL_0",
     .field = register_field<&OmapMpuState::comp_mode_ctrl>,
     .post_write = omap_pin_comp_mode_written},
    {.offset = 0x10, .name = "FUNC_MUX_CTRL_3..D", .field = func_mux<3>, .count = 11},
    {.offset = 0x40, .name = "PULL_DWN_CTRL_0..3", .field = register_field<&OmapMpuState::pull_dwn_ctrl>, .count = 4},
    {.offset = 0x50, .name = "GATE_INH_CTRL_0", .field = register_field<&OmapMpuState::gate_inh_ctrl>},
    {.offset = 0x60, .name = "VOLTAGE_CTRL_0", .field = register_field<&OmapMpuState::voltage_ctrl>},
    {.offset = 0x70, .name = "TEST_DBG_CTRL_0", .field = register_field<&OmapMpuState::test_dbg_ctrl>},
    {.offset = 0x80,
     .name = "MOD_CONF_CTRL_0",
     .field = register_field<&OmapMpuState::mod_conf_ctrl>,
     .post_write = omap_pin_modconf_written},
};
static_assert(register_rows_valid(omap_pin_cfg_rows));

constexpr RegisterMap<OmapMpuState> omap_pin_cfg_map{
    .rows = omap_pin_cfg_rows,
    .read_prefix = "omap_pin_cfg_read",
    .write_prefix = "omap_pin_cfg_write",
};

constexpr MemoryRegionOps omap_pin_cfg_ops = register_map_ops<omap_pin_cfg_map, omap_access32>;

}  // namespace

// In this map only CTRL has a field behind it, so mpui_ctrl is the state restored here, to
// 0x0003ff1b. The bridges have their own reset, omap_tipb_bridge_reset.
void omap_mpui_reset(OmapMpuState* s) { register_map_reset(omap_mpui_map, s, RegisterReset::Cold); }

void omap_mpui_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s) {
    memory_region_init_with_ops(&s->mpui_iomem, nullptr, &omap_mpui_ops, s, "omap-mpui", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->mpui_iomem);
    omap_mpui_reset(s);
}

void omap_mpui_io_init(MemoryRegion* system_memory, OmapMpuState* s) {
    // The base address is fixed, and no reset follows because the window stores nothing.
    memory_region_init_with_ops(&s->mpui_io_iomem, nullptr, &omap_mpui_io_ops, s, "omap-mpui-io", 0x7fff);
    memory_region_attach_subregion(system_memory, 0xe1000000, &s->mpui_io_iomem);
}

void omap_tipb_bridge_reset(OmapTipbBridge* s) {
    // The record's bridge pointers are null until a bridge is created, so a caller may pass one on
    // without checking it.
    if (!s) {
        return;
    }
    register_map_reset(omap_tipb_bridge_map, s, RegisterReset::Cold);
}

// The clock argument is accepted but not used. The registers get their reset values before the
// region is mapped, so the first access already finds them. The region keeps the raw pointer,
// which stays valid when the returned pointer is moved, since the bridge itself does not move.
OmapTipbBridgePtr omap_tipb_bridge_init(MemoryRegion* system_memory, hwaddr base, IRQ* abort_irq, OmapClk*) {
    OmapTipbBridgePtr s(new OmapTipbBridge);
    s->abort = abort_irq;
    omap_tipb_bridge_reset(s.get());
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_tipb_bridge_ops, s.get(), "omap-tipb-bridge", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return s;
}

// Runs as the deleter of OmapTipbBridgePtr, and names the region so that it is retired along with
// the record that serves it.
void omap_tipb_bridge_free(OmapTipbBridge* s) { omap_block_retire(s, {&s->iomem}); }

void omap_tcmi_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s) {
    memory_region_init_with_ops(&s->tcmi_iomem, nullptr, &omap_tcmi_ops, s, "omap-tcmi", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->tcmi_iomem);
    omap_tcmi_reset(s);
}

// The order matters throughout: first the mode flag, which the multiplexer updates test, then the
// clocks, and last the stored words, from which the clock updates take their diff.
void omap_pin_cfg_reset(OmapMpuState* s) {
    // Start in compatibility mode.
    s->compat1509 = 1;
    // The old word serves as the diff because old ^ 0 is the old word: exactly the set bits are
    // about to change. A stored 0x200 thus turns bt_mclk_out back on. In a new record the words
    // are 0, so no clock is looked up or touched.
    omap_pin_funcmux0_update(s, s->func_mux_ctrl[0], 0);
    omap_pin_funcmux1_update(s, s->func_mux_ctrl[1], 0);
    omap_pin_modconf1_update(s, s->mod_conf_ctrl, 0);
    register_map_reset(omap_pin_cfg_map, s, RegisterReset::Cold);
}

void omap_pin_cfg_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s) {
    memory_region_init_with_ops(&s->pin_cfg_iomem, nullptr, &omap_pin_cfg_ops, s, "omap-pin-cfg", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->pin_cfg_iomem);
    omap_pin_cfg_reset(s);
}

void omap_id_init(MemoryRegion* system_memory, OmapMpuState* s) {
    // The windows alias a region as large as the address space, so the operations see absolute addresses.
    memory_region_init_with_ops(&s->id_iomem, nullptr, &omap_id_ops, s, "omap-id", 0x100000000ull);
    // The offset into the aliased region equals the address where the window is attached. A read
    // at 0xfffed404 therefore reaches the operations as 0xfffed404 and finds its row; if the two
    // numbers differed, no row would match. The large region itself is not attached, so it is
    // visible only through these two windows.
    memory_region_init_as_alias(&s->id_iomem_e18, nullptr, "omap-id-e18", &s->id_iomem, 0xfffe1800, 0x800);
    memory_region_attach_subregion(system_memory, 0xfffe1800, &s->id_iomem_e18);
    memory_region_init_as_alias(&s->id_iomem_ed4, nullptr, "omap-id-ed4", &s->id_iomem, 0xfffed400, 0x100);
    memory_region_attach_subregion(system_memory, 0xfffed400, &s->id_iomem_ed4);
}

namespace {

// The regions that are the SoC's own members.
template <class F>
void omap_mpu_for_each_region(OmapMpuState* s, F f) {
    // Used both to detach and to release the regions. A MemoryRegion added to OmapMpuState as a
    // member must be added here as well, or neither step will reach it.
    for (MemoryRegion* mr :
         {&s->sram, &s->clkm_iomem, &s->clkdsp_iomem, &s->ulpd_pm_iomem, &s->mpui_iomem, &s->mpui_io_iomem,
          &s->tcmi_iomem, &s->pin_cfg_iomem, &s->id_iomem, &s->id_iomem_e18, &s->id_iomem_ed4, &s->tap}) {
        f(mr);
    }
    for (MemoryRegion& mr : s->dsp_alias) {
        f(&mr);
    }
}

}  // namespace

// Blocks still held go with the record.
OmapMpuState::~OmapMpuState() {
    // The body runs before the members are destroyed, so the regions are released while the record
    // is still whole, and any block pointer not yet emptied frees its block afterwards.
    omap_mpu_for_each_region(this, memory_region_release);
    zova_free_irq(wakeup);
}

void omap_mpu_free(OmapMpuState* s) {
    // Comes first so that a system reset cannot call into a record whose blocks are already gone.
    // The handler is empty if the SoC never registered one.
    if (s->reset) {
        zova_unregister_reset(s->reset);
    }
    // The blocks go now, while what the board attached to them is still there: the display controllers before the
    // DMA controller they read through, and the hosts before the request lines they were given.
    s->lcd.reset();
    // Resetting an empty pointer does nothing, so one sequence serves both the OMAP1 and the OMAP2
    // SoCs, each of which fills only some of these members.
    s->dss.reset();
    s->eac.reset();
    s->sti.reset();
    for (OmapMcspiPtr& spi : s->mcspi) {
        spi.reset();
    }
    s->gpmc.reset();
    s->sdrc.reset();
    s->synctimer.reset();
    for (OmapGpTimerPtr& timer : s->gptimer) {
        timer.reset();
    }
    s->sysc.reset();
    s->prcm.reset();
    for (OmapMcbspPtr& mcbsp : s->mcbsp) {
        mcbsp.reset();
    }
    s->rtc.reset();
    for (OmapLpgPtr& led : s->led) {
        led.reset();
    }
    s->pwt.reset();
    s->pwl.reset();
    s->microwire.reset();
    s->mpuio.reset();
    s->mmc.reset();
    s->os_timer.reset();
    s->wdt.reset();
    for (OmapMpuTimerPtr& timer : s->timer) {
        timer.reset();
    }
    for (OmapUartPtr& uart : s->uart) {
        uart.reset();
    }
    s->dma.reset();
    for (OmapDpllPtr& dpll : s->dpll) {
        dpll.reset();
    }
    s->private_tipb.reset();
    s->public_tipb.reset();
    s->l4.reset();
    omap_mpu_for_each_region(s, [](MemoryRegion* mr) {
        // Skips members that this SoC never initialised and those that sit in no container, such
        // as id_iomem, which is reached only through its aliases.
        if (mr->klass && mr->container) {
            memory_region_del_subregion(mr->container, mr);
        }
    });
    // Readers that found a region before it was detached may still be using it, so the record,
    // which contains those regions, is destroyed only after the grace period.
    rcu_delete(s);
}

}  // namespace zova
