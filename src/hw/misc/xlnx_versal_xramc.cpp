// One bank of the Versal XRAM with its control registers: plain RAM, an error interrupt group, and an
// implementation register that reports the bank's size. ECC, fault injection and error capture are storage only.

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Keeps a RAM bank and a register block together as one sysbus device and makes the reported size
// agree with the RAM that is created. Realize turns the size property into a small code and
// creates the RAM from the same number; reset then writes that code into the implementation
// register, over the table default. Guest writes go through the register table, where the status,
// enable and disable entries are given hooks built on one shared interrupt update. That update
// also serves as the hold phase of reset.
constexpr char TYPE_XLNX_XRAM_CTRL[] = "xlnx.versal-xramc";

constexpr hwaddr A_XRAM_ISR = 0x04;
constexpr hwaddr A_XRAM_IMR = 0x08;
constexpr hwaddr A_XRAM_IMP = 0x80;
// The last register sits at 0xff8, word index 1022, so the arrays need 0xffc / 4 = 1023 entries.
constexpr unsigned XRAM_CTRL_R_MAX = 0xffc / 4;

struct XlnxXramCtrl : SysBusDevice {
    uint64_t size = 0;
    // Derived from size in realize and read by reset, so realize must have succeeded before a
    // reset can report the configured size.
    uint32_t encoded_size = 0;
    MemoryRegion ram;
    uint32_t regs[XRAM_CTRL_R_MAX] = {};
    RegisterInfo regs_info[XRAM_CTRL_R_MAX];
    RegisterBlockPtr reg_array;
    IRQ* irq = nullptr;
};

constexpr ObjectCast<XlnxXramCtrl> XLNX_XRAM_CTRL{TYPE_XLNX_XRAM_CTRL};

XlnxXramCtrl* xram_of(RegisterInfo* reg) { return XLNX_XRAM_CTRL(reg->opaque); }

constexpr auto xram_update_irq = register_irq_group_update<&XlnxXramCtrl::irq, A_XRAM_ISR, A_XRAM_IMR>;
constexpr auto xram_isr_postw = register_post_write_update<xram_of, xram_update_irq>;
constexpr auto xram_ien_prew = register_irq_mask_clear<xram_of, A_XRAM_IMR, xram_update_irq>;
constexpr auto xram_ids_prew = register_irq_mask_set<xram_of, A_XRAM_IMR, xram_update_irq>;
// Reset needs no separate code for the line: by the hold phase the enter phase has rewritten
// status and mask, and the ordinary update recomputes from them.
constexpr auto xram_ctrl_reset_hold = xram_update_irq;

// IMR is read-only to direct writes and starts with its eleven bits set; IEN and IDS act on it
// through their pre-write hooks. The 0x4 default of XRAM_IMP matches the default size only, and
// xram_ctrl_reset_enter replaces it with the configured code.
constexpr RegisterAccessInfo xram_ctrl_regs_info[] = {
    {.name = "XRAM_ERR_CTRL", .reset = 0xf, .rsvd = 0xfffffff0, .addr = 0x0},
    {.name = "XRAM_ISR", .w1c = 0x7ff, .rsvd = 0xfffff800, .post_write = xram_isr_postw, .addr = 0x4},
    {.name = "XRAM_IMR", .ro = 0x7ff, .reset = 0x7ff, .rsvd = 0xfffff800, .addr = 0x8},
    {.name = "XRAM_IEN", .rsvd = 0xfffff800, .pre_write = xram_ien_prew, .addr = 0xc},
    {.name = "XRAM_IDS", .rsvd = 0xfffff800, .pre_write = xram_ids_prew, .addr = 0x10},
    {.name = "XRAM_ECC_CNTL", .rsvd = 0xfffffff8, .addr = 0x14},
    {.name = "XRAM_CLR_EXE", .rsvd = 0xffffff00, .addr = 0x18},
    {.name = "XRAM_CE_FFA", .ro = 0xfffff, .rsvd = 0xfff00000, .addr = 0x1c},
    {.name = "XRAM_CE_FFD0", .ro = 0xffffffff, .addr = 0x20},
    {.name = "XRAM_CE_FFD1", .ro = 0xffffffff, .addr = 0x24},
    {.name = "XRAM_CE_FFD2", .ro = 0xffffffff, .addr = 0x28},
    {.name = "XRAM_CE_FFD3", .ro = 0xffffffff, .addr = 0x2c},
    {.name = "XRAM_CE_FFE", .ro = 0xffff, .rsvd = 0xffff0000, .addr = 0x30},
    {.name = "XRAM_UE_FFA", .ro = 0xfffff, .rsvd = 0xfff00000, .addr = 0x34},
    {.name = "XRAM_UE_FFD0", .ro = 0xffffffff, .addr = 0x38},
    {.name = "XRAM_UE_FFD1", .ro = 0xffffffff, .addr = 0x3c},
    {.name = "XRAM_UE_FFD2", .ro = 0xffffffff, .addr = 0x40},
    {.name = "XRAM_UE_FFD3", .ro = 0xffffffff, .addr = 0x44},
    {.name = "XRAM_UE_FFE", .ro = 0xffff, .rsvd = 0xffff0000, .addr = 0x48},
    {.name = "XRAM_FI_D0", .addr = 0x4c},
    {.name = "XRAM_FI_D1", .addr = 0x50},
    {.name = "XRAM_FI_D2", .addr = 0x54},
    {.name = "XRAM_FI_D3", .addr = 0x58},
    {.name = "XRAM_FI_SY", .rsvd = 0xffff0000, .addr = 0x5c},
    {.name = "XRAM_RMW_UE_FFA", .ro = 0xfffff, .rsvd = 0xfff00000, .addr = 0x70},
    {.name = "XRAM_FI_CNTR", .rsvd = 0xff000000, .addr = 0x74},
    {.name = "XRAM_IMP", .ro = 0xf, .reset = 0x4, .rsvd = 0xfffffff0, .addr = 0x80},
    {.name = "XRAM_PRDY_DBG", .ro = 0xffff, .reset = 0xffff, .rsvd = 0xffff0000, .addr = 0x84},
    {.name = "XRAM_SAFETY_CHK", .addr = 0xff8},
};

void xram_ctrl_reset_enter(XlnxXramCtrl* s, ResetType) {
    register_reset_all(s->regs_info);
    // This must follow register_reset_all, which puts the table value back. Only the low four bits
    // change: for a 256 KiB bank the code is 2, so 0x4 becomes 0x2.
    s->regs[A_XRAM_IMP / 4] = (s->regs[A_XRAM_IMP / 4] & ~0xfu) | s->encoded_size;
}

void xram_ctrl_realize(XlnxXramCtrl* s, Error** errp) {
    // The code is the base-two logarithm of the size in units of 64 KiB: 512 KiB is 8 units,
    // giving 3. Other sizes have no code, so realize fails before a RAM region exists.
    switch (s->size) {
    case 64 * 1024: s->encoded_size = 0; break;
    case 128 * 1024: s->encoded_size = 1; break;
    case 256 * 1024: s->encoded_size = 2; break;
    case 512 * 1024: s->encoded_size = 3; break;
    case 1024 * 1024: s->encoded_size = 4; break;
    default: error_set_msg(errp, "Unsupported XRAM size %ld", int64_t(s->size)); return;
    }
    memory_region_init_ram_migratable(&s->ram, s, object_get_canonical_path_component(s), s->size, &error_fatal);
    // Instance init has already registered the register block, so the RAM is the second MMIO
    // region; code that maps regions by index depends on this order.
    sysbus_init_mmio(s, &s->ram);
}

// The size property is not yet set when an instance is initialised, so only the parts that do not
// depend on it are built here.
void xram_ctrl_init(XlnxXramCtrl* s) {
    s->reg_array = register_init_block32(s, xram_ctrl_regs_info, s->regs_info, s->regs, &register_ops_le32, false,
                                         XRAM_CTRL_R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq);
}

constexpr VMStateField xram_ctrl_fields[] = {VMSTATE(XlnxXramCtrl, regs)};
constexpr VMStateDescription vmstate_xram_ctrl{
    .name = TYPE_XLNX_XRAM_CTRL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xram_ctrl_fields,
};

constexpr Property xram_ctrl_properties[] = {
    PROPERTY(XlnxXramCtrl, size, "size", uint64_t(1024 * 1024)),
};

void xram_ctrl_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    rc->phases.enter = hook<xram_ctrl_reset_enter>;
    rc->phases.hold = hook<xram_ctrl_reset_hold>;
    dc->realize = hook<xram_ctrl_realize>;
    dc->vmsd = &vmstate_xram_ctrl;
    device_class_set_props(dc, xram_ctrl_properties);
}

const TypeRegistration<XlnxXramCtrl> xram_ctrl_type{{
    .name = TYPE_XLNX_XRAM_CTRL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xram_ctrl_init>,
    .class_init = hook<xram_ctrl_class_init>,
}};

}  // namespace
}  // namespace zova
