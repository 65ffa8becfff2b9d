// The Versal USB 2.0 subsystem: a container around the DWC3 controller, with its xHCI host, and the small control
// register block beside it, shown as two regions with the controller's interrupts and settings passed through.

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Builds one device out of two children: a controller made by type name and a small register block
// defined here. The block is table-driven: guest writes are filtered by the masks in the table,
// and the interrupt registers run hooks that end in recomputing a single line from status and
// mask. The outer device creates its children at init, so that their regions and properties can be
// aliased before settings arrive, and realizes them before it publishes the two aliases to the
// bus.
constexpr char TYPE_XILINX_VERSAL_USB2_CTRL_REGS[] = "xlnx.versal-usb2-ctrl-regs";
constexpr char TYPE_XILINX_VERSAL_USB2[] = "xlnx.versal-usb2";

enum Addr : hwaddr {
    A_BUS_FILTER = 0x30,
    A_PORT = 0x34,
    A_JITTER_ADJUST = 0x38,
    A_BIGENDIAN = 0x40,
    A_COHERENCY = 0x44,
    A_XHC_BME = 0x48,
    A_REG_CTRL = 0x60,
    A_IR_STATUS = 0x64,
    A_IR_MASK = 0x68,
    A_IR_ENABLE = 0x6c,
    A_IR_DISABLE = 0x70,
    A_USB3 = 0x78,
};
// Counts 32-bit words up to the last register: 0x78 / 4 + 1 = 31, so the arrays have 31 entries
// and the region is 31 * 4 = 0x7c bytes. A register added past A_USB3 must move this bound.
constexpr unsigned USB2_REGS_R_MAX = A_USB3 / 4 + 1;

struct VersalUsb2CtrlRegs : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq_ir = nullptr;
    uint32_t regs[USB2_REGS_R_MAX] = {};
    RegisterInfo regs_info[USB2_REGS_R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<VersalUsb2CtrlRegs> XILINX_VERSAL_USB2_CTRL_REGS{TYPE_XILINX_VERSAL_USB2_CTRL_REGS};

VersalUsb2CtrlRegs* usb2_of(RegisterInfo* reg) { return XILINX_VERSAL_USB2_CTRL_REGS(reg->opaque); }

// A set bit in IR_MASK holds back the same bit of IR_STATUS. After reset the mask is 0x3, so both
// sources are held back; writing 0x1 to IR_ENABLE leaves 0x2, and a pending status bit 0 then
// raises the line.
constexpr auto ir_update_irq = register_irq_group_update<&VersalUsb2CtrlRegs::irq_ir, A_IR_STATUS, A_IR_MASK>;

// Runs after the write, so the line follows the status that remains once the written ones have
// cleared their bits.
constexpr auto ir_status_postw = register_post_write_update<usb2_of, ir_update_irq>;

// The guest cannot write IR_MASK, whose bits are read-only; it changes the mask through this hook
// and its counterpart for IR_DISABLE, and both refresh the line at once.
constexpr auto ir_enable_prew = register_irq_mask_clear<usb2_of, A_IR_MASK, ir_update_irq>;

constexpr auto ir_disable_prew = register_irq_mask_set<usb2_of, A_IR_MASK, ir_update_irq>;

constexpr auto usb2_ctrl_regs_reset_init = register_reset_enter<VersalUsb2CtrlRegs>;

// Runs in the hold phase, after the enter phase has put the registers back to their table values,
// so the line is computed from the new state.
constexpr auto usb2_ctrl_regs_reset_hold = ir_update_irq;

constexpr RegisterAccessInfo usb2_ctrl_regs_regs_info[] = {
    {.name = "BUS_FILTER", .rsvd = 0xfffffff0, .addr = A_BUS_FILTER},
    {.name = "PORT", .rsvd = 0xffffffe0, .addr = A_PORT},
    {.name = "JITTER_ADJUST", .reset = 0x20, .rsvd = 0xffffffc0, .addr = A_JITTER_ADJUST},
    {.name = "BIGENDIAN", .rsvd = 0xfffffffe, .addr = A_BIGENDIAN},
    {.name = "COHERENCY", .rsvd = 0xfffffffe, .addr = A_COHERENCY},
    {.name = "XHC_BME", .reset = 0x1, .rsvd = 0xfffffffe, .addr = A_XHC_BME},
    {.name = "REG_CTRL", .rsvd = 0xfffffffe, .addr = A_REG_CTRL},
    {.name = "IR_STATUS", .w1c = 0x3, .rsvd = 0xfffffffc, .post_write = ir_status_postw, .addr = A_IR_STATUS},
    {.name = "IR_MASK", .ro = 0x3, .reset = 0x3, .rsvd = 0xfffffffc, .addr = A_IR_MASK},
    {.name = "IR_ENABLE", .rsvd = 0xfffffffc, .pre_write = ir_enable_prew, .addr = A_IR_ENABLE},
    {.name = "IR_DISABLE", .rsvd = 0xfffffffc, .pre_write = ir_disable_prew, .addr = A_IR_DISABLE},
    {.name = "USB3", .addr = A_USB3},
};

void usb2_ctrl_regs_init(VersalUsb2CtrlRegs* s) {
    memory_region_init_container(&s->iomem, s, TYPE_XILINX_VERSAL_USB2_CTRL_REGS, USB2_REGS_R_MAX * 4);
    s->reg_array = register_init_block32(s, usb2_ctrl_regs_regs_info, s->regs_info, s->regs, &register_ops_le32, false,
                                         USB2_REGS_R_MAX * 4);
    memory_region_attach_subregion(&s->iomem, 0, &s->reg_array->mem);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq_ir);
}

// The register array is the whole migrated state. Its length comes from USB2_REGS_R_MAX, so a
// change of that count changes the stream layout too.
constexpr VMStateField usb2_ctrl_regs_fields[] = {VMSTATE(VersalUsb2CtrlRegs, regs)};
constexpr VMStateDescription vmstate_usb2_ctrl_regs{
    .name = TYPE_XILINX_VERSAL_USB2_CTRL_REGS,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb2_ctrl_regs_fields,
};

void usb2_ctrl_regs_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    rc->phases.enter = hook<usb2_ctrl_regs_reset_init>;
    rc->phases.hold = hook<usb2_ctrl_regs_reset_hold>;
    dc->vmsd = &vmstate_usb2_ctrl_regs;
}

const TypeRegistration<VersalUsb2CtrlRegs> usb2_ctrl_regs_type{{
    .name = TYPE_XILINX_VERSAL_USB2_CTRL_REGS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<usb2_ctrl_regs_init>,
    .class_init = hook<usb2_ctrl_regs_class_init>,
}};

// The container.

struct VersalUsb2 : SysBusDevice {
    Device* dwc3 = nullptr;
    Device* usb2Ctrl = nullptr;
    MemoryRegion dwc3_mr;
    MemoryRegion usb2Ctrl_mr;
};

void versal_usb2_init(VersalUsb2* s) {
    s->dwc3 = zdev_new("usb_dwc3");
    object_property_add_child(s, "versal.dwc3", s->dwc3);
    // The child property holds its own reference, so the creation reference is dropped here and
    // the child lives on through its parent.
    object_unref(s->dwc3);
    s->usb2Ctrl = zdev_new(TYPE_XILINX_VERSAL_USB2_CTRL_REGS);
    object_property_add_child(s, "versal.usb2-ctrl", s->usb2Ctrl);
    object_unref(s->usb2Ctrl);
    memory_region_init_as_alias(&s->dwc3_mr, s, "versal.dwc3_alias", sysbus_mmio_get_region(SYS_BUS_DEVICE(s->dwc3), 0),
                                0, 0x10000);
    memory_region_init_as_alias(&s->usb2Ctrl_mr, s, "versal.usb2Ctrl_alias",
                                sysbus_mmio_get_region(SYS_BUS_DEVICE(s->usb2Ctrl), 0), 0, USB2_REGS_R_MAX * 4);
    zdev_alias_all_properties(s->dwc3, s);
    Object* xhci = object_resolve_path_component(s->dwc3, "dwc3-xhci");
    // The host's own settings, which the controller shows as its own.
    zdev_alias_all_properties(static_cast<Device*>(xhci), s);
    object_property_add_alias(s, "dma", xhci, "dma");
}

void versal_usb2_realize(VersalUsb2* s, Error** errp) {
    if (!sysbus_realize(SYS_BUS_DEVICE(s->dwc3), errp) || !sysbus_realize(SYS_BUS_DEVICE(s->usb2Ctrl), errp)) {
        return;
    }
    // The order fixes the region numbers that a board maps by: 0 is the controller, 1 the control
    // registers.
    sysbus_init_mmio(s, &s->dwc3_mr);
    sysbus_init_mmio(s, &s->usb2Ctrl_mr);
    sysbus_pass_irq(s, SYS_BUS_DEVICE(object_resolve_path_component(s->dwc3, "dwc3-xhci")));
}

void versal_usb2_class_init(DeviceClass* dc) { dc->realize = hook<versal_usb2_realize>; }

const TypeRegistration<VersalUsb2> versal_usb2_type{{
    .name = TYPE_XILINX_VERSAL_USB2,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<versal_usb2_init>,
    .class_init = hook<versal_usb2_class_init>,
}};

}  // namespace
}  // namespace zova
