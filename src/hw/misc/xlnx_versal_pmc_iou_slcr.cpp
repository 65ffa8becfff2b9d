// The I/O-unit control block of the Versal PMC: MIO pins, two I/O banks, the SD, QSPI and OSPI controllers'
// settings and the USB power registers, all storage with the hardware's reset values and masks, three mux
// registers that drive selection lines, and two interrupt groups.

#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Register writes are filtered and stored by a table-driven block, and a few hooks add effects
// outside it. The SD and flash mux hooks compare the new value with the stored word and drive a
// selection line only when its bit changes, so lines and registers have to agree from reset
// onwards. Each of the two interrupt groups has status, mask, enable, disable and trigger
// registers, and every path that alters status or mask ends in the same update function for its
// line. Instance init builds the memory region and interrupt outputs, realize adds the selection
// outputs, and reset reloads the words before it drives any line.
constexpr char TYPE_XILINX_VERSAL_PMC_IOU_SLCR[] = "xlnx.versal-pmc-iou-slcr";

// Only the registers that the code itself touches have a constant. The table spells out its
// offsets as literals, so moving one of these registers means changing both places; otherwise a
// hook would compare against the wrong word.
constexpr hwaddr A_SD0_CTRL_REG = 0x404;
constexpr hwaddr A_SD1_CTRL_REG = 0x484;
constexpr hwaddr A_OSPI_QSPI_IOU_AXI_MUX_SEL = 0x504;
constexpr hwaddr A_ISR = 0x800;
constexpr hwaddr A_IMR = 0x804;
constexpr hwaddr A_PARITY_ISR = 0x814;
constexpr hwaddr A_PARITY_IMR = 0x818;
// The last register, WPROT0, sits at 0x828, which gives 0x828 / 4 + 1 = 523 words and a region of
// 0x82c bytes.
constexpr unsigned PMC_IOU_SLCR_R_MAX = 0x828 / 4 + 1;

// The register words are the device's whole state. The IRQ pointers are outputs that the machine
// connects, and their levels follow from those words.
struct XilinxVersalPmcIouSlcr : SysBusDevice {
    // This container is what the bus maps; the register block's own region is placed inside it at
    // offset 0.
    MemoryRegion iomem;
    // Indexed by byte offset divided by 4, holes included: SD0_CTRL_REG at 0x404 is regs[257].
    uint32_t regs[PMC_IOU_SLCR_R_MAX] = {};
    RegisterInfo regs_info[PMC_IOU_SLCR_R_MAX];
    // Holds the register block whose memory region is attached to iomem, so it has to stay in
    // place for as long as the device is mapped.
    RegisterBlockPtr reg_array;
    IRQ* irq_parity_imr = nullptr;
    IRQ* irq_imr = nullptr;
    // Indexed by SD controller number, the same n that sd_ctrl_reg_prew receives.
    IRQ* sd_emmc_sel[2] = {};
    IRQ* qspi_ospi_mux_sel = nullptr;
    IRQ* ospi_mux_sel = nullptr;
};

constexpr ObjectCast<XilinxVersalPmcIouSlcr> XILINX_VERSAL_PMC_IOU_SLCR{TYPE_XILINX_VERSAL_PMC_IOU_SLCR};

// Hooks are handed only the register, so the device is recovered from the opaque pointer, through
// a cast to the device type. This relies on s being the owner passed to register_init_block32.
XilinxVersalPmcIouSlcr* slcr_of(RegisterInfo* reg) { return XILINX_VERSAL_PMC_IOU_SLCR(reg->opaque); }
// Returns a reference, so the same helper serves for reading and for updating in place. The offset
// must be a multiple of 4 and at most 0x828, as it is not checked here.
uint32_t& sreg(XilinxVersalPmcIouSlcr* s, hwaddr addr) { return s->regs[addr / 4]; }

// The parity group has its own line and its own pair of status and mask words. The offsets are
// template arguments, so the result is a plain function of the device that can be used both as a
// table hook parameter and as a direct call.
constexpr auto parity_imr_update_irq =
    register_irq_group_update<&XilinxVersalPmcIouSlcr::irq_parity_imr, A_PARITY_ISR, A_PARITY_IMR>;
constexpr auto imr_update_irq = register_irq_group_update<&XilinxVersalPmcIouSlcr::irq_imr, A_ISR, A_IMR>;

// Lets software raise parity interrupts by hand. Writing 0x5 sets bits 0 and 2 of PARITY_ISR on
// top of those already pending, and the line then follows whichever pending bits are unmasked.
uint64_t parity_itr_prew(RegisterInfo* reg, uint64_t value) {
    XilinxVersalPmcIouSlcr* s = slcr_of(reg);
    // The bits are merged with OR so that events still waiting to be acknowledged are not lost;
    // they are cleared by writing ones to the status register.
    sreg(s, A_PARITY_ISR) |= uint32_t(value);
    // The status word was changed directly and not by a guest write to PARITY_ISR, so that
    // register's post-write hook does not run and the line has to be updated here.
    parity_imr_update_irq(s);
    // The value returned is what gets stored, so the trigger register keeps nothing and a later
    // trigger starts from zero.
    return 0;
}

// Works as parity_itr_prew does, but for the ISR and IMR pair and its separate line. With IMR
// still at its reset value 0x1, writing 1 here records the event in ISR bit 0 while the line stays
// low; a later write of 1 to IER clears the mask bit and raises it.
uint64_t itr_prew(RegisterInfo* reg, uint64_t value) {
    XilinxVersalPmcIouSlcr* s = slcr_of(reg);
    sreg(s, A_ISR) |= uint32_t(value);
    imr_update_irq(s);
    return 0;
}

// Shared by both SD controllers. The caller must pass an n and an addr that belong together,
// because n picks the output line and addr picks the word holding the line's previous level.
uint64_t sd_ctrl_reg_prew(XilinxVersalPmcIouSlcr* s, int n, hwaddr addr, uint64_t value) {
    // Exclusive-or leaves bit 0 set only if the selection changes. With 0 stored, writing 1 drives
    // the line to 1, and writing 1 again makes no call. The comparison needs the old word, so this
    // has to happen before the write is stored.
    if ((sreg(s, addr) ^ uint32_t(value)) & 1) {
        zova_set_irq(s->sd_emmc_sel[n], int(value & 1));
    }
    // The value is passed on unchanged, which is what makes the next comparison see the level just
    // driven.
    return value;
}

uint64_t sd0_ctrl_reg_prew(RegisterInfo* reg, uint64_t value) {
    return sd_ctrl_reg_prew(slcr_of(reg), 0, A_SD0_CTRL_REG, value);
}

uint64_t sd1_ctrl_reg_prew(RegisterInfo* reg, uint64_t value) {
    return sd_ctrl_reg_prew(slcr_of(reg), 1, A_SD1_CTRL_REG, value);
}

// Two independent selections share this register: bit 1 drives ospi_mux_sel and bit 0 drives
// qspi_ospi_mux_sel. From the reset value 0x1, writing 0x2 changes both bits, so ospi_mux_sel goes
// to 1 first and qspi_ospi_mux_sel then goes to 0. Writing 0x3 instead would move only
// ospi_mux_sel.
uint64_t ospi_qspi_mux_sel_prew(RegisterInfo* reg, uint64_t value) {
    XilinxVersalPmcIouSlcr* s = slcr_of(reg);
    // Taken once, before either line moves, so both tests below compare with the same earlier
    // state.
    const uint32_t old = sreg(s, A_OSPI_QSPI_IOU_AXI_MUX_SEL);
    if ((old ^ uint32_t(value)) & 2) {
        // The bit is shifted down because the line takes a level of 0 or 1, not the mask value 2.
        zova_set_irq(s->ospi_mux_sel, int((value >> 1) & 1));
    }
    if ((old ^ uint32_t(value)) & 1) {
        zova_set_irq(s->qspi_ospi_mux_sel, int(value & 1));
    }
    return value;
}

// The layout is regular, which helps when checking an edit. MIO_PIN_n is at 4 * n, so pin 51 is at
// 0xcc, and its reserved mask 0xfffffc01 leaves bits 1 to 9 usable. Each BNK1 register lies 0x200
// above its BNK0 twin and each SD1 register 0x80 above its SD0 twin, though SD0_CLK_CTRL and
// SD1_CLK_CTRL differ in their masks. IMR and PARITY_IMR are read-only to direct writes; the
// enable registers clear their bits and the disable registers set them.
constexpr RegisterAccessInfo pmc_iou_slcr_regs_info[] = {
    {.name = "MIO_PIN_0", .rsvd = 0xfffffc01, .addr = 0x0},
    {.name = "MIO_PIN_1", .rsvd = 0xfffffc01, .addr = 0x4},
    {.name = "MIO_PIN_2", .rsvd = 0xfffffc01, .addr = 0x8},
    {.name = "MIO_PIN_3", .rsvd = 0xfffffc01, .addr = 0xc},
    {.name = "MIO_PIN_4", .rsvd = 0xfffffc01, .addr = 0x10},
    {.name = "MIO_PIN_5", .rsvd = 0xfffffc01, .addr = 0x14},
    {.name = "MIO_PIN_6", .rsvd = 0xfffffc01, .addr = 0x18},
    {.name = "MIO_PIN_7", .rsvd = 0xfffffc01, .addr = 0x1c},
    {.name = "MIO_PIN_8", .rsvd = 0xfffffc01, .addr = 0x20},
    {.name = "MIO_PIN_9", .rsvd = 0xfffffc01, .addr = 0x24},
    {.name = "MIO_PIN_10", .rsvd = 0xfffffc01, .addr = 0x28},
    {.name = "MIO_PIN_11", .rsvd = 0xfffffc01, .addr = 0x2c},
    {.name = "MIO_PIN_12", .rsvd = 0xfffffc01, .addr = 0x30},
    {.name = "MIO_PIN_13", .rsvd = 0xfffffc01, .addr = 0x34},
    {.name = "MIO_PIN_14", .rsvd = 0xfffffc01, .addr = 0x38},
    {.name = "MIO_PIN_15", .rsvd = 0xfffffc01, .addr = 0x3c},
    {.name = "MIO_PIN_16", .rsvd = 0xfffffc01, .addr = 0x40},
    {.name = "MIO_PIN_17", .rsvd = 0xfffffc01, .addr = 0x44},
    {.name = "MIO_PIN_18", .rsvd = 0xfffffc01, .addr = 0x48},
    {.name = "MIO_PIN_19", .rsvd = 0xfffffc01, .addr = 0x4c},
    {.name = "MIO_PIN_20", .rsvd = 0xfffffc01, .addr = 0x50},
    {.name = "MIO_PIN_21", .rsvd = 0xfffffc01, .addr = 0x54},
    {.name = "MIO_PIN_22", .rsvd = 0xfffffc01, .addr = 0x58},
    {.name = "MIO_PIN_23", .rsvd = 0xfffffc01, .addr = 0x5c},
    {.name = "MIO_PIN_24", .rsvd = 0xfffffc01, .addr = 0x60},
    {.name = "MIO_PIN_25", .rsvd = 0xfffffc01, .addr = 0x64},
    {.name = "MIO_PIN_26", .rsvd = 0xfffffc01, .addr = 0x68},
    {.name = "MIO_PIN_27", .rsvd = 0xfffffc01, .addr = 0x6c},
    {.name = "MIO_PIN_28", .rsvd = 0xfffffc01, .addr = 0x70},
    {.name = "MIO_PIN_29", .rsvd = 0xfffffc01, .addr = 0x74},
    {.name = "MIO_PIN_30", .rsvd = 0xfffffc01, .addr = 0x78},
    {.name = "MIO_PIN_31", .rsvd = 0xfffffc01, .addr = 0x7c},
    {.name = "MIO_PIN_32", .rsvd = 0xfffffc01, .addr = 0x80},
    {.name = "MIO_PIN_33", .rsvd = 0xfffffc01, .addr = 0x84},
    {.name = "MIO_PIN_34", .rsvd = 0xfffffc01, .addr = 0x88},
    {.name = "MIO_PIN_35", .rsvd = 0xfffffc01, .addr = 0x8c},
    {.name = "MIO_PIN_36", .rsvd = 0xfffffc01, .addr = 0x90},
    {.name = "MIO_PIN_37", .rsvd = 0xfffffc01, .addr = 0x94},
    {.name = "MIO_PIN_38", .rsvd = 0xfffffc01, .addr = 0x98},
    {.name = "MIO_PIN_39", .rsvd = 0xfffffc01, .addr = 0x9c},
    {.name = "MIO_PIN_40", .rsvd = 0xfffffc01, .addr = 0xa0},
    {.name = "MIO_PIN_41", .rsvd = 0xfffffc01, .addr = 0xa4},
    {.name = "MIO_PIN_42", .rsvd = 0xfffffc01, .addr = 0xa8},
    {.name = "MIO_PIN_43", .rsvd = 0xfffffc01, .addr = 0xac},
    {.name = "MIO_PIN_44", .rsvd = 0xfffffc01, .addr = 0xb0},
    {.name = "MIO_PIN_45", .rsvd = 0xfffffc01, .addr = 0xb4},
    {.name = "MIO_PIN_46", .rsvd = 0xfffffc01, .addr = 0xb8},
    {.name = "MIO_PIN_47", .rsvd = 0xfffffc01, .addr = 0xbc},
    {.name = "MIO_PIN_48", .rsvd = 0xfffffc01, .addr = 0xc0},
    {.name = "MIO_PIN_49", .rsvd = 0xfffffc01, .addr = 0xc4},
    {.name = "MIO_PIN_50", .rsvd = 0xfffffc01, .addr = 0xc8},
    {.name = "MIO_PIN_51", .rsvd = 0xfffffc01, .addr = 0xcc},
    {.name = "BNK0_EN_RX", .reset = 0x3ffffff, .rsvd = 0xfc000000, .addr = 0x100},
    {.name = "BNK0_SEL_RX0", .reset = 0xffffffff, .addr = 0x104},
    {.name = "BNK0_SEL_RX1", .reset = 0xfffff, .rsvd = 0xfff00000, .addr = 0x108},
    {.name = "BNK0_EN_RX_SCHMITT_HYST", .rsvd = 0xfc000000, .addr = 0x10c},
    {.name = "BNK0_EN_WK_PD", .rsvd = 0xfc000000, .addr = 0x110},
    {.name = "BNK0_EN_WK_PU", .reset = 0x3ffffff, .rsvd = 0xfc000000, .addr = 0x114},
    {.name = "BNK0_SEL_DRV0", .reset = 0xffffffff, .addr = 0x118},
    {.name = "BNK0_SEL_DRV1", .reset = 0xfffff, .rsvd = 0xfff00000, .addr = 0x11c},
    {.name = "BNK0_SEL_SLEW", .rsvd = 0xfc000000, .addr = 0x120},
    {.name = "BNK0_EN_DFT_OPT_INV", .rsvd = 0xfc000000, .addr = 0x124},
    {.name = "BNK0_EN_PAD2PAD_LOOPBACK", .rsvd = 0xffffe000, .addr = 0x128},
    {.name = "BNK0_RX_SPARE0", .addr = 0x12c},
    {.name = "BNK0_RX_SPARE1", .rsvd = 0xfff00000, .addr = 0x130},
    {.name = "BNK0_TX_SPARE0", .addr = 0x134},
    {.name = "BNK0_TX_SPARE1", .rsvd = 0xfff00000, .addr = 0x138},
    {.name = "BNK0_SEL_EN1P8", .rsvd = 0xfffffffe, .addr = 0x13c},
    {.name = "BNK0_EN_B_POR_DETECT", .rsvd = 0xfffffffe, .addr = 0x140},
    {.name = "BNK0_LPF_BYP_POR_DETECT", .reset = 0x1, .rsvd = 0xfffffffe, .addr = 0x144},
    {.name = "BNK0_EN_LATCH", .rsvd = 0xfffffffe, .addr = 0x148},
    {.name = "BNK0_VBG_LPF_BYP_B", .reset = 0x1, .rsvd = 0xfffffffe, .addr = 0x14c},
    {.name = "BNK0_EN_AMP_B", .rsvd = 0xfffffffc, .addr = 0x150},
    {.name = "BNK0_SPARE_BIAS", .rsvd = 0xfffffff0, .addr = 0x154},
    {.name = "BNK0_DRIVER_BIAS", .rsvd = 0xffff8000, .addr = 0x158},
    {.name = "BNK0_VMODE", .ro = 0x1, .rsvd = 0xfffffffe, .addr = 0x15c},
    {.name = "BNK0_SEL_AUX_IO_RX", .rsvd = 0xfc000000, .addr = 0x160},
    {.name = "BNK0_EN_TX_HS_MODE", .rsvd = 0xfc000000, .addr = 0x164},
    {.name = "MIO_MST_TRI0", .reset = 0x3ffffff, .rsvd = 0xfc000000, .addr = 0x200},
    {.name = "MIO_MST_TRI1", .reset = 0x3ffffff, .rsvd = 0xfc000000, .addr = 0x204},
    {.name = "BNK1_EN_RX", .reset = 0x3ffffff, .rsvd = 0xfc000000, .addr = 0x300},
    {.name = "BNK1_SEL_RX0", .reset = 0xffffffff, .addr = 0x304},
    {.name = "BNK1_SEL_RX1", .reset = 0xfffff, .rsvd = 0xfff00000, .addr = 0x308},
    {.name = "BNK1_EN_RX_SCHMITT_HYST", .rsvd = 0xfc000000, .addr = 0x30c},
    {.name = "BNK1_EN_WK_PD", .rsvd = 0xfc000000, .addr = 0x310},
    {.name = "BNK1_EN_WK_PU", .reset = 0x3ffffff, .rsvd = 0xfc000000, .addr = 0x314},
    {.name = "BNK1_SEL_DRV0", .reset = 0xffffffff, .addr = 0x318},
    {.name = "BNK1_SEL_DRV1", .reset = 0xfffff, .rsvd = 0xfff00000, .addr = 0x31c},
    {.name = "BNK1_SEL_SLEW", .rsvd = 0xfc000000, .addr = 0x320},
    {.name = "BNK1_EN_DFT_OPT_INV", .rsvd = 0xfc000000, .addr = 0x324},
    {.name = "BNK1_EN_PAD2PAD_LOOPBACK", .rsvd = 0xffffe000, .addr = 0x328},
    {.name = "BNK1_RX_SPARE0", .addr = 0x32c},
    {.name = "BNK1_RX_SPARE1", .rsvd = 0xfff00000, .addr = 0x330},
    {.name = "BNK1_TX_SPARE0", .addr = 0x334},
    {.name = "BNK1_TX_SPARE1", .rsvd = 0xfff00000, .addr = 0x338},
    {.name = "BNK1_SEL_EN1P8", .rsvd = 0xfffffffe, .addr = 0x33c},
    {.name = "BNK1_EN_B_POR_DETECT", .rsvd = 0xfffffffe, .addr = 0x340},
    {.name = "BNK1_LPF_BYP_POR_DETECT", .reset = 0x1, .rsvd = 0xfffffffe, .addr = 0x344},
    {.name = "BNK1_EN_LATCH", .rsvd = 0xfffffffe, .addr = 0x348},
    {.name = "BNK1_VBG_LPF_BYP_B", .reset = 0x1, .rsvd = 0xfffffffe, .addr = 0x34c},
    {.name = "BNK1_EN_AMP_B", .rsvd = 0xfffffffc, .addr = 0x350},
    {.name = "BNK1_SPARE_BIAS", .rsvd = 0xfffffff0, .addr = 0x354},
    {.name = "BNK1_DRIVER_BIAS", .rsvd = 0xffff8000, .addr = 0x358},
    {.name = "BNK1_VMODE", .ro = 0x1, .rsvd = 0xfffffffe, .addr = 0x35c},
    {.name = "BNK1_SEL_AUX_IO_RX", .rsvd = 0xfc000000, .addr = 0x360},
    {.name = "BNK1_EN_TX_HS_MODE", .rsvd = 0xfc000000, .addr = 0x364},
    {.name = "SD0_CLK_CTRL", .rsvd = 0xfffffff8, .addr = 0x400},
    {.name = "SD0_CTRL_REG", .rsvd = 0xfffffffe, .pre_write = sd0_ctrl_reg_prew, .addr = 0x404},
    {.name = "SD0_CONFIG_REG1", .reset = 0x3250, .rsvd = 0xffff8000, .addr = 0x410},
    {.name = "SD0_CONFIG_REG2", .reset = 0xffc, .rsvd = 0xffffc000, .addr = 0x414},
    {.name = "SD0_CONFIG_REG3", .reset = 0x407, .rsvd = 0xfffff800, .addr = 0x418},
    {.name = "SD0_INITPRESET", .reset = 0x100, .rsvd = 0xffffe000, .addr = 0x41c},
    {.name = "SD0_DSPPRESET", .reset = 0x4, .rsvd = 0xffffe000, .addr = 0x420},
    {.name = "SD0_HSPDPRESET", .reset = 0x2, .rsvd = 0xffffe000, .addr = 0x424},
    {.name = "SD0_SDR12PRESET", .reset = 0x4, .rsvd = 0xffffe000, .addr = 0x428},
    {.name = "SD0_SDR25PRESET", .reset = 0x2, .rsvd = 0xffffe000, .addr = 0x42c},
    {.name = "SD0_SDR50PRSET", .reset = 0x1, .rsvd = 0xffffe000, .addr = 0x430},
    {.name = "SD0_SDR104PRST", .rsvd = 0xffffe000, .addr = 0x434},
    {.name = "SD0_DDR50PRESET", .reset = 0x2, .rsvd = 0xffffe000, .addr = 0x438},
    {.name = "SD0_MAXCUR1P8", .rsvd = 0xffffff00, .addr = 0x43c},
    {.name = "SD0_MAXCUR3P0", .rsvd = 0xffffff00, .addr = 0x440},
    {.name = "SD0_MAXCUR3P3", .rsvd = 0xffffff00, .addr = 0x444},
    {.name = "SD0_DLL_CTRL", .ro = 0x19, .reset = 0x1, .rsvd = 0xfffffc00, .addr = 0x448},
    {.name = "SD0_CDN_CTRL", .rsvd = 0xfffffffe, .addr = 0x44c},
    {.name = "SD0_DLL_TEST", .rsvd = 0xff000000, .addr = 0x450},
    {.name = "SD0_RX_TUNING_SEL", .ro = 0x1ff, .rsvd = 0xfffffe00, .addr = 0x454},
    {.name = "SD0_DLL_DIV_MAP0", .reset = 0x50505050, .addr = 0x458},
    {.name = "SD0_DLL_DIV_MAP1", .reset = 0x50505050, .addr = 0x45c},
    {.name = "SD0_IOU_COHERENT_CTRL", .rsvd = 0xfffffff0, .addr = 0x460},
    {.name = "SD0_IOU_INTERCONNECT_ROUTE", .rsvd = 0xfffffffe, .addr = 0x464},
    {.name = "SD0_IOU_RAM", .reset = 0x24, .rsvd = 0xffffff80, .addr = 0x468},
    {.name = "SD0_IOU_INTERCONNECT_QOS", .rsvd = 0xfffffff0, .addr = 0x46c},
    {.name = "SD1_CLK_CTRL", .rsvd = 0xfffffffc, .addr = 0x480},
    {.name = "SD1_CTRL_REG", .rsvd = 0xfffffffe, .pre_write = sd1_ctrl_reg_prew, .addr = 0x484},
    {.name = "SD1_CONFIG_REG1", .reset = 0x3250, .rsvd = 0xffff8000, .addr = 0x490},
    {.name = "SD1_CONFIG_REG2", .reset = 0xffc, .rsvd = 0xffffc000, .addr = 0x494},
    {.name = "SD1_CONFIG_REG3", .reset = 0x407, .rsvd = 0xfffff800, .addr = 0x498},
    {.name = "SD1_INITPRESET", .reset = 0x100, .rsvd = 0xffffe000, .addr = 0x49c},
    {.name = "SD1_DSPPRESET", .reset = 0x4, .rsvd = 0xffffe000, .addr = 0x4a0},
    {.name = "SD1_HSPDPRESET", .reset = 0x2, .rsvd = 0xffffe000, .addr = 0x4a4},
    {.name = "SD1_SDR12PRESET", .reset = 0x4, .rsvd = 0xffffe000, .addr = 0x4a8},
    {.name = "SD1_SDR25PRESET", .reset = 0x2, .rsvd = 0xffffe000, .addr = 0x4ac},
    {.name = "SD1_SDR50PRSET", .reset = 0x1, .rsvd = 0xffffe000, .addr = 0x4b0},
    {.name = "SD1_SDR104PRST", .rsvd = 0xffffe000, .addr = 0x4b4},
    {.name = "SD1_DDR50PRESET", .reset = 0x2, .rsvd = 0xffffe000, .addr = 0x4b8},
    {.name = "SD1_MAXCUR1P8", .rsvd = 0xffffff00, .addr = 0x4bc},
    {.name = "SD1_MAXCUR3P0", .rsvd = 0xffffff00, .addr = 0x4c0},
    {.name = "SD1_MAXCUR3P3", .rsvd = 0xffffff00, .addr = 0x4c4},
    {.name = "SD1_DLL_CTRL", .ro = 0x19, .reset = 0x1, .rsvd = 0xfffffc00, .addr = 0x4c8},
    {.name = "SD1_CDN_CTRL", .rsvd = 0xfffffffe, .addr = 0x4cc},
    {.name = "SD1_DLL_TEST", .rsvd = 0xff000000, .addr = 0x4d0},
    {.name = "SD1_RX_TUNING_SEL", .ro = 0x1ff, .rsvd = 0xfffffe00, .addr = 0x4d4},
    {.name = "SD1_DLL_DIV_MAP0", .reset = 0x50505050, .addr = 0x4d8},
    {.name = "SD1_DLL_DIV_MAP1", .reset = 0x50505050, .addr = 0x4dc},
    {.name = "SD1_IOU_COHERENT_CTRL", .rsvd = 0xfffffff0, .addr = 0x4e0},
    {.name = "SD1_IOU_INTERCONNECT_ROUTE", .rsvd = 0xfffffffe, .addr = 0x4e4},
    {.name = "SD1_IOU_RAM", .reset = 0x24, .rsvd = 0xffffff80, .addr = 0x4e8},
    {.name = "SD1_IOU_INTERCONNECT_QOS", .rsvd = 0xfffffff0, .addr = 0x4ec},
    {.name = "OSPI_QSPI_IOU_AXI_MUX_SEL",
     .reset = 0x1,
     .rsvd = 0xfffffffc,
     .pre_write = ospi_qspi_mux_sel_prew,
     .addr = 0x504},
    {.name = "QSPI_IOU_COHERENT_CTRL", .rsvd = 0xfffffff0, .addr = 0x508},
    {.name = "QSPI_IOU_INTERCONNECT_ROUTE", .rsvd = 0xfffffffe, .addr = 0x50c},
    {.name = "QSPI_IOU_RAM", .reset = 0x1224, .rsvd = 0xffffc000, .addr = 0x510},
    {.name = "QSPI_IOU_INTERCONNECT_QOS", .rsvd = 0xfffffff0, .addr = 0x514},
    {.name = "OSPI_IOU_COHERENT_CTRL", .rsvd = 0xfffffff0, .addr = 0x530},
    {.name = "OSPI_IOU_INTERCONNECT_ROUTE", .rsvd = 0xfffffffe, .addr = 0x534},
    {.name = "OSPI_IOU_RAM", .reset = 0xa, .rsvd = 0xffffffc0, .addr = 0x538},
    {.name = "OSPI_IOU_INTERCONNECT_QOS", .rsvd = 0xfffffff0, .addr = 0x53c},
    {.name = "OSPI_REFCLK_DLY_CTRL", .reset = 0x13, .rsvd = 0xffffffe0, .addr = 0x540},
    {.name = "CUR_PWR_ST", .ro = 0x3, .rsvd = 0xfffffffc, .addr = 0x600},
    {.name = "CONNECT_ST", .ro = 0x1, .rsvd = 0xfffffffe, .addr = 0x604},
    {.name = "PW_STATE_REQ", .rsvd = 0xfffffffc, .addr = 0x608},
    {.name = "HOST_U2_PORT_DISABLE", .rsvd = 0xfffffffe, .addr = 0x60c},
    {.name = "DBG_U2PMU", .ro = 0xffffffff, .addr = 0x610},
    {.name = "DBG_U2PMU_EXT1", .ro = 0xffffffff, .addr = 0x614},
    {.name = "DBG_U2PMU_EXT2", .ro = 0xf, .rsvd = 0xfffffff0, .addr = 0x618},
    {.name = "PME_GEN_U2PMU", .ro = 0x1, .rsvd = 0xfffffffe, .addr = 0x61c},
    {.name = "PWR_CONFIG_USB2", .rsvd = 0xc0000000, .addr = 0x620},
    {.name = "PHY_HUB", .ro = 0x2, .rsvd = 0xfffffffc, .addr = 0x624},
    {.name = "CTRL", .addr = 0x700},
    {.name = "ISR", .w1c = 0x1, .post_write = register_post_write_update<slcr_of, imr_update_irq>, .addr = 0x800},
    {.name = "IMR", .ro = 0x1, .reset = 0x1, .addr = 0x804},
    {.name = "IER", .pre_write = register_irq_mask_clear<slcr_of, A_IMR, imr_update_irq>, .addr = 0x808},
    {.name = "IDR", .pre_write = register_irq_mask_set<slcr_of, A_IMR, imr_update_irq>, .addr = 0x80c},
    {.name = "ITR", .pre_write = itr_prew, .addr = 0x810},
    {.name = "PARITY_ISR",
     .w1c = 0x1fff,
     .post_write = register_post_write_update<slcr_of, parity_imr_update_irq>,
     .addr = 0x814},
    {.name = "PARITY_IMR", .ro = 0x1fff, .reset = 0x1fff, .addr = 0x818},
    {.name = "PARITY_IER",
     .pre_write = register_irq_mask_clear<slcr_of, A_PARITY_IMR, parity_imr_update_irq>,
     .addr = 0x81c},
    {.name = "PARITY_IDR",
     .pre_write = register_irq_mask_set<slcr_of, A_PARITY_IMR, parity_imr_update_irq>,
     .addr = 0x820},
    {.name = "PARITY_ITR", .pre_write = parity_itr_prew, .addr = 0x824},
    {.name = "WPROT0", .reset = 0x1, .addr = 0x828},
};

// Runs after the enter phase has reloaded the register words, and brings the outputs into line
// with them. Driving lines is left to this phase so that receivers do not see a change before the
// enter phase has put their own state back.
void xilinx_versal_pmc_iou_slcr_reset_hold(XilinxVersalPmcIouSlcr* s) {
    // The masks come back from reset with all their implemented bits set, 0x1fff here and 0x1 for
    // the other group, so neither group asserts its line until software enables something.
    parity_imr_update_irq(s);
    imr_update_irq(s);
    // As the mux register's reset value selects.
    zova_irq_lower(s->ospi_mux_sel);
    // The register resets to 0x1, meaning bit 1 clear and bit 0 set, hence one line low and this
    // one high. If the table's reset value changes, both calls must change with it: the write hook
    // drives only changed bits, so a line that disagreed with the register would stay wrong when
    // software wrote the value already stored.
    zova_irq_raise(s->qspi_ospi_mux_sel);
}

// Nothing in here can fail, so the error argument is left unnamed.
void xilinx_versal_pmc_iou_slcr_realize(XilinxVersalPmcIouSlcr* s, Error**) {
    // The name and index are what the machine uses to connect a line. Both SD lines share one
    // name, with index 0 for SD0 and index 1 for SD1, matching the array order.
    zdev_init_gpio_out_named(s, s->sd_emmc_sel, "sd-emmc-sel", 2);
    zdev_init_gpio_out_named(s, &s->qspi_ospi_mux_sel, "qspi-ospi-mux-sel", 1);
    zdev_init_gpio_out_named(s, &s->ospi_mux_sel, "ospi-mux-sel", 1);
}

void xilinx_versal_pmc_iou_slcr_init(XilinxVersalPmcIouSlcr* s) {
    // The container gets the same size as the register block, 0x82c bytes, so the block fills it
    // exactly.
    memory_region_init_container(&s->iomem, s, TYPE_XILINX_VERSAL_PMC_IOU_SLCR, PMC_IOU_SLCR_R_MAX * 4);
    // Ties the table, the per-register records and the storage together. The table's offsets must
    // stay below the size given here, which is the reason both arrays and the size derive from
    // PMC_IOU_SLCR_R_MAX.
    s->reg_array = register_init_block32(s, pmc_iou_slcr_regs_info, s->regs_info, s->regs, &register_ops_le32, false,
                                         PMC_IOU_SLCR_R_MAX * 4);
    // Has to follow the creation of the block, since the region being attached belongs to it.
    memory_region_attach_subregion(&s->iomem, 0, &s->reg_array->mem);
    sysbus_init_mmio(s, &s->iomem);
    // The order of these two calls fixes the interrupt numbers seen by the machine: parity is
    // output 0 and the general group is output 1. Swapping them would silently cross the two
    // interrupts.
    sysbus_init_irq(s, &s->irq_parity_imr);
    sysbus_init_irq(s, &s->irq_imr);
}

// Only the words are saved; pointers and regions are rebuilt when the device is created. The array
// length is part of the format, so adding a register beyond 0x828 changes the layout and needs a
// new version.
constexpr VMStateField pmc_iou_slcr_fields[] = {VMSTATE(XilinxVersalPmcIouSlcr, regs)};
constexpr VMStateDescription vmstate_pmc_iou_slcr{
    .name = TYPE_XILINX_VERSAL_PMC_IOU_SLCR,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pmc_iou_slcr_fields,
};

void xilinx_versal_pmc_iou_slcr_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    // Enter restores the words and hold then derives the outputs from them. Doing the second step
    // in the enter phase would mix lines from the new state with devices that have not yet been
    // reset.
    rc->phases.enter = hook<register_reset_enter<XilinxVersalPmcIouSlcr>>;
    rc->phases.hold = hook<xilinx_versal_pmc_iou_slcr_reset_hold>;
    dc->realize = hook<xilinx_versal_pmc_iou_slcr_realize>;
    dc->vmsd = &vmstate_pmc_iou_slcr;
}

// The static object registers the type at program start. Instance init runs for each device
// created, before its realize, while class init runs once for the type and installs the reset,
// realize and migration entries.
const TypeRegistration<XilinxVersalPmcIouSlcr> pmc_iou_slcr_type{{
    .name = TYPE_XILINX_VERSAL_PMC_IOU_SLCR,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xilinx_versal_pmc_iou_slcr_init>,
    .class_init = hook<xilinx_versal_pmc_iou_slcr_class_init>,
}};

}  // namespace
}  // namespace zova
