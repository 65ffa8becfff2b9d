// The ZynqMP full-power-domain clock and reset block: PLL and clock-control words kept as they are written, an
// interrupt group, and the APU reset register, whose per-core bits power the application cores off and on.

#include "arm/cpu/power.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Stores clock and reset words and acts on writes in two places only: the interrupt group and the
// APU reset register. The register table describes each word, and the entries with hooks run code
// before or after the store. Core power changes come from comparing a written value with the
// stored one, so regs is both what the guest reads back and the record that the next write is
// judged against. Reset restores the table defaults and then recomputes the interrupt line.
constexpr char TYPE_XLNX_ZYNQMP_CRF[] = "xlnx.zynqmp_crf";

// Byte offsets with gaps, such as 0x014 and 0x018; code that indexes regs divides them by four.
enum Addr : hwaddr {
    A_ERR_CTRL = 0x000,
    A_IR_STATUS = 0x004,
    A_IR_MASK = 0x008,
    A_IR_ENABLE = 0x00c,
    A_IR_DISABLE = 0x010,
    A_CRF_WPROT = 0x01c,
    A_APLL_CTRL = 0x020,
    A_APLL_CFG = 0x024,
    A_APLL_FRAC_CFG = 0x028,
    A_DPLL_CTRL = 0x02c,
    A_DPLL_CFG = 0x030,
    A_DPLL_FRAC_CFG = 0x034,
    A_VPLL_CTRL = 0x038,
    A_VPLL_CFG = 0x03c,
    A_VPLL_FRAC_CFG = 0x040,
    A_PLL_STATUS = 0x044,
    A_APLL_TO_LPD_CTRL = 0x048,
    A_DPLL_TO_LPD_CTRL = 0x04c,
    A_VPLL_TO_LPD_CTRL = 0x050,
    A_ACPU_CTRL = 0x060,
    A_DBG_TRACE_CTRL = 0x064,
    A_DBG_FPD_CTRL = 0x068,
    A_DP_VIDEO_REF_CTRL = 0x070,
    A_DP_AUDIO_REF_CTRL = 0x074,
    A_DP_STC_REF_CTRL = 0x07c,
    A_DDR_CTRL = 0x080,
    A_GPU_REF_CTRL = 0x084,
    A_SATA_REF_CTRL = 0x0a0,
    A_PCIE_REF_CTRL = 0x0b4,
    A_GDMA_REF_CTRL = 0x0b8,
    A_DPDMA_REF_CTRL = 0x0bc,
    A_TOPSW_MAIN_CTRL = 0x0c0,
    A_TOPSW_LSBUS_CTRL = 0x0c4,
    A_DBG_TSTMP_CTRL = 0x0f8,
    A_RST_FPD_TOP = 0x100,
    A_RST_FPD_APU = 0x104,
    A_RST_DDR_SS = 0x108,
};
// RST_DDR_SS at 0x108 is word 66, so 67 words are needed. If a register with a higher offset is
// added, this must be based on that one.
constexpr unsigned CRF_R_MAX = A_RST_DDR_SS / 4 + 1;

struct XlnxZynqmpCrf : SysBusDevice {
    IRQ* irq_ir = nullptr;
    uint32_t regs[CRF_R_MAX] = {};
    RegisterInfo regs_info[CRF_R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<XlnxZynqmpCrf> XLNX_ZYNQMP_CRF{TYPE_XLNX_ZYNQMP_CRF};

XlnxZynqmpCrf* crf_of(RegisterInfo* reg) { return XLNX_ZYNQMP_CRF(reg->opaque); }

// Status and mask are the two inputs of the line, so this one update is shared by the status
// post-write, the enable and disable hooks and the hold phase of reset.
constexpr auto ir_update_irq = register_irq_group_update<&XlnxZynqmpCrf::irq_ir, A_IR_STATUS, A_IR_MASK>;

// Runs before the store because it needs the previous word, still in regs, to find which of bits 0
// to 3 change. A bit going to 1 powers its core off, and one going to 0 powers it on with a reset.
// The register resets to 0x3d0f, with the four bits set, so a first write of 0x3d0e differs only
// in bit 0 and starts core 0 alone.
uint64_t rst_fpd_apu_prew(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpCrf* s = crf_of(reg);
    const uint32_t val = uint32_t(value);
    const uint32_t val_old = s->regs[A_RST_FPD_APU / 4];
    for (unsigned i = 0; i < 4; i++) {
        const uint32_t mask = 1u << i;
        // Unchanged bits are skipped: without this test, a write that releases one core would also
        // reset the others already running.
        if ((val ^ val_old) & mask) {
            if (val & mask) {
                arm_set_cpu_off(i);
            } else {
                arm_set_cpu_on_and_reset(i);
            }
        }
    }
    // Handed on unchanged, so bits above 3 are accepted without any effect on the cores.
    return value;
}

// Direct writes cannot change bit 0 of IR_MASK; the enable and disable entries act on it instead.
// PLL_STATUS resets to 0x3f with those bits read-only and no PLL entry has a hook, so they keep
// reading as set whatever the guest writes to the PLL words. The APU entry needs a pre-write hook,
// unlike the status entry, because the old value matters to it.
constexpr RegisterAccessInfo crf_regs_info[] = {
    {.name = "ERR_CTRL", .addr = A_ERR_CTRL},
    {.name = "IR_STATUS",
     .w1c = 0x1,
     .post_write = register_post_write_update<crf_of, ir_update_irq>,
     .addr = A_IR_STATUS},
    {.name = "IR_MASK", .ro = 0x1, .reset = 0x1, .addr = A_IR_MASK},
    {.name = "IR_ENABLE", .pre_write = register_irq_mask_clear<crf_of, A_IR_MASK, ir_update_irq>, .addr = A_IR_ENABLE},
    {.name = "IR_DISABLE", .pre_write = register_irq_mask_set<crf_of, A_IR_MASK, ir_update_irq>, .addr = A_IR_DISABLE},
    {.name = "CRF_WPROT", .addr = A_CRF_WPROT},
    {.name = "APLL_CTRL", .reset = 0x12c09, .rsvd = 0xf88c80f6, .addr = A_APLL_CTRL},
    {.name = "APLL_CFG", .rsvd = 0x1801210, .addr = A_APLL_CFG},
    {.name = "APLL_FRAC_CFG", .rsvd = 0x7e330000, .addr = A_APLL_FRAC_CFG},
    {.name = "DPLL_CTRL", .reset = 0x2c09, .rsvd = 0xf88c80f6, .addr = A_DPLL_CTRL},
    {.name = "DPLL_CFG", .rsvd = 0x1801210, .addr = A_DPLL_CFG},
    {.name = "DPLL_FRAC_CFG", .rsvd = 0x7e330000, .addr = A_DPLL_FRAC_CFG},
    {.name = "VPLL_CTRL", .reset = 0x12809, .rsvd = 0xf88c80f6, .addr = A_VPLL_CTRL},
    {.name = "VPLL_CFG", .rsvd = 0x1801210, .addr = A_VPLL_CFG},
    {.name = "VPLL_FRAC_CFG", .rsvd = 0x7e330000, .addr = A_VPLL_FRAC_CFG},
    {.name = "PLL_STATUS", .ro = 0x3f, .reset = 0x3f, .rsvd = 0xc0, .addr = A_PLL_STATUS},
    {.name = "APLL_TO_LPD_CTRL", .reset = 0x400, .rsvd = 0xc0ff, .addr = A_APLL_TO_LPD_CTRL},
    {.name = "DPLL_TO_LPD_CTRL", .reset = 0x400, .rsvd = 0xc0ff, .addr = A_DPLL_TO_LPD_CTRL},
    {.name = "VPLL_TO_LPD_CTRL", .reset = 0x400, .rsvd = 0xc0ff, .addr = A_VPLL_TO_LPD_CTRL},
    {.name = "ACPU_CTRL", .reset = 0x3000400, .rsvd = 0xfcffc0f8, .addr = A_ACPU_CTRL},
    {.name = "DBG_TRACE_CTRL", .reset = 0x2500, .rsvd = 0xfeffc0f8, .addr = A_DBG_TRACE_CTRL},
    {.name = "DBG_FPD_CTRL", .reset = 0x1002500, .rsvd = 0xfeffc0f8, .addr = A_DBG_FPD_CTRL},
    {.name = "DP_VIDEO_REF_CTRL", .reset = 0x1002300, .rsvd = 0xfec0c0f8, .addr = A_DP_VIDEO_REF_CTRL},
    {.name = "DP_AUDIO_REF_CTRL", .reset = 0x1032300, .rsvd = 0xfec0c0f8, .addr = A_DP_AUDIO_REF_CTRL},
    {.name = "DP_STC_REF_CTRL", .reset = 0x1203200, .rsvd = 0xfec0c0f8, .addr = A_DP_STC_REF_CTRL},
    {.name = "DDR_CTRL", .reset = 0x1000500, .rsvd = 0xfeffc0f8, .addr = A_DDR_CTRL},
    {.name = "GPU_REF_CTRL", .reset = 0x1500, .rsvd = 0xf8ffc0f8, .addr = A_GPU_REF_CTRL},
    {.name = "SATA_REF_CTRL", .reset = 0x1001600, .rsvd = 0xfeffc0f8, .addr = A_SATA_REF_CTRL},
    {.name = "PCIE_REF_CTRL", .reset = 0x1500, .rsvd = 0xfeffc0f8, .addr = A_PCIE_REF_CTRL},
    {.name = "GDMA_REF_CTRL", .reset = 0x1000500, .rsvd = 0xfeffc0f8, .addr = A_GDMA_REF_CTRL},
    {.name = "DPDMA_REF_CTRL", .reset = 0x1000500, .rsvd = 0xfeffc0f8, .addr = A_DPDMA_REF_CTRL},
    {.name = "TOPSW_MAIN_CTRL", .reset = 0x1000400, .rsvd = 0xfeffc0f8, .addr = A_TOPSW_MAIN_CTRL},
    {.name = "TOPSW_LSBUS_CTRL", .reset = 0x1000800, .rsvd = 0xfeffc0f8, .addr = A_TOPSW_LSBUS_CTRL},
    {.name = "DBG_TSTMP_CTRL", .reset = 0xa00, .rsvd = 0xffffc0f8, .addr = A_DBG_TSTMP_CTRL},
    {.name = "RST_FPD_TOP", .reset = 0xf9ffe, .rsvd = 0xf06001, .addr = A_RST_FPD_TOP},
    {.name = "RST_FPD_APU", .reset = 0x3d0f, .rsvd = 0xc2f0, .pre_write = rst_fpd_apu_prew, .addr = A_RST_FPD_APU},
    {.name = "RST_DDR_SS", .reset = 0xf, .rsvd = 0xf3, .addr = A_RST_DDR_SS},
};

void crf_init(XlnxZynqmpCrf* s) {
    s->reg_array =
        register_init_block32(s, crf_regs_info, s->regs_info, s->regs, &register_ops_le32, false, CRF_R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq_ir);
}

// Nothing else in the device needs saving: the interrupt line is derived from the status and mask
// words in regs.
constexpr VMStateField crf_fields[] = {VMSTATE(XlnxZynqmpCrf, regs)};
constexpr VMStateDescription vmstate_crf{
    .name = TYPE_XLNX_ZYNQMP_CRF,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = crf_fields,
};

void crf_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    // The generic helper is enough here because the device keeps no state of its own outside regs
    // that reset must restore.
    rc->phases.enter = hook<register_reset_enter<XlnxZynqmpCrf>>;
    rc->phases.hold = hook<ir_update_irq>;
    dc->vmsd = &vmstate_crf;
}

const TypeRegistration<XlnxZynqmpCrf> crf_type{{
    .name = TYPE_XLNX_ZYNQMP_CRF,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<crf_init>,
    .class_init = hook<crf_class_init>,
}};

}  // namespace
}  // namespace zova
