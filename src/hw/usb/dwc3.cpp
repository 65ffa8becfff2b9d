// "usb_dwc3": a DWC3 controller in host mode, as an xHCI controller with the DWC3 global register block beside its
// registers in one 64 KiB window. The global registers hold what the guest writes within their masks; a core soft
// reset through GCTL and the fixed user id in GUID are their only effects.

#include <iterator>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/xhci.h"
#include "hw/usb/xhci_sysbus.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Puts an xHCI host controller and a table-driven block of registers into one memory window and
// ties their resets together. Instance init builds the window, the block and the xHCI child;
// realize then realizes the child, maps its registers and fills in the hardware parameter words. A
// guest write to the block is masked by the descriptor table, lands in regs and calls a post-write
// handler where the row names one. Device reset and core soft reset both walk regs_info and then
// reset the xHCI child, but they exempt different registers.
constexpr char TYPE_USB_DWC3[] = "usb_dwc3";

// A register answers at this base plus its offset: GCTL at 0x10 is found at 0xc110, and the block
// ends before 0xc634, inside the 0x10000-byte window.
constexpr hwaddr DWC3_GLOBAL_OFFSET = 0xc100;
// The last register, GFLADJ at 0x530, is word 332, so a register at a higher offset needs this
// raised first.
constexpr int DWC3_NUM_REGS = 0x534 / 4;  // 333 words
constexpr uint32_t GCTL_CORESOFTRESET = 1 << 11;

// Word indexes in the block.
enum : hwaddr {
    // The values are byte offsets from the start of the block. Code that indexes regs divides by
    // 4, so A_GUID at 0x28 is regs[10].
    A_GSBUSCFG0 = 0x00,
    A_GSBUSCFG1 = 0x04,
    A_GTXTHRCFG = 0x08,
    A_GRXTHRCFG = 0x0c,
    A_GCTL = 0x10,
    A_GPMSTS = 0x14,
    A_GSTS = 0x18,
    A_GUCTL1 = 0x1c,
    A_GSNPSID = 0x20,
    A_GGPIO = 0x24,
    A_GUID = 0x28,
    A_GUCTL = 0x2c,
    A_GBUSERRADDRLO = 0x30,
    A_GBUSERRADDRHI = 0x34,
    A_GHWPARAMS0 = 0x40,
    A_GHWPARAMS1 = 0x44,
    A_GHWPARAMS2 = 0x48,
    A_GHWPARAMS3 = 0x4c,
    A_GHWPARAMS4 = 0x50,
    A_GHWPARAMS5 = 0x54,
    A_GHWPARAMS6 = 0x58,
    A_GHWPARAMS7 = 0x5c,
    A_GDBGFIFOSPACE = 0x60,
    A_GUCTL2 = 0x9c,
    A_GUSB2PHYCFG = 0x100,
    A_GUSB2I2CCTL = 0x140,
    A_GUSB2PHYACC_ULPI = 0x180,
    A_GTXFIFOSIZ0 = 0x200,
    A_GRXFIFOSIZ0 = 0x280,
    A_GEVNTADRLO_0 = 0x300,
    A_GHWPARAMS8 = 0x500,
    A_GTXFIFOPRIDEV = 0x510,
    A_GTXFIFOPRIHST = 0x518,
    A_GRXFIFOPRIHST = 0x51c,
    A_GDMAHLRATIO = 0x524,
    A_GFLADJ = 0x530,
};

struct USBDWC3 : SysBusDevice {
    MemoryRegion iomem;
    XhciSysbus sysbus_xhci;
    // Current values, indexed by byte offset / 4. Realize writes the hardware parameters straight
    // into it, past the read-only masks that hold off the guest.
    uint32_t regs[DWC3_NUM_REGS] = {};
    // Runs parallel to regs. The table describes 58 of the 333 slots, so a walk over this array
    // must check access for null before it reads the descriptor.
    RegisterInfo regs_info[DWC3_NUM_REGS];
    RegisterBlockPtr block;
    struct {
        // Ored into the low bits of GHWPARAMS0 at realize.
        uint8_t mode = 0;
        uint32_t dwc_usb3_user = 0;
    } cfg;
};

inline constexpr ObjectCast<USBDWC3> USB_DWC3{TYPE_USB_DWC3};

// The block is created with the device as its owner, and the post-write handlers rely on
// reg->opaque being that device.
USBDWC3* dwc3_of(RegisterInfo* reg) { return USB_DWC3(reg->opaque); }

// Runs from within the guest's write to GCTL. Registers not listed in the switch return to their
// table values, and the xHCI child is reset too, so the guest has to set up both halves again.
void reset_csr(USBDWC3* s) {
    // Everything but the registers that a core soft reset leaves alone.
    for (RegisterInfo& reg : s->regs_info) {
        if (!reg.access) {
            continue;
        }
        switch (reg.access->addr) {
        // GCTL has to survive: resetting it here would throw away the value the guest has just
        // written.
        case A_GCTL:
        case A_GSTS:
        case A_GSNPSID:
        case A_GGPIO:
        case A_GUID:
        case A_GUCTL:
        case A_GHWPARAMS0:
        case A_GHWPARAMS1:
        case A_GHWPARAMS2:
        case A_GHWPARAMS3:
        case A_GHWPARAMS4:
        case A_GHWPARAMS5:
        case A_GHWPARAMS6:
        case A_GHWPARAMS7:
        case A_GHWPARAMS8: break;
        default: register_reset(&reg); break;
        }
    }
    xhci_device_reset(&s->sysbus_xhci.xhci);
}

// Looks at the written value and not at a change of the bit, so a second write with bit 11 set
// resets again. For example, 0x30c13804 resets and 0x30c13004 does not.
void usb_dwc3_gctl_postw(RegisterInfo* reg, uint64_t value) {
    if (value & GCTL_CORESOFTRESET) {
        reset_csr(dwc3_of(reg));
    }
}

// The guest's value is already stored when this runs; overwriting the word is what keeps GUID
// fixed, and the written value is ignored.
void usb_dwc3_guid_postw(RegisterInfo* reg, uint64_t) {
    USBDWC3* s = dwc3_of(reg);
    s->regs[A_GUID / 4] = s->cfg.dwc_usb3_user;
}

constexpr uint32_t ALL = 0xffffffff;

// Bits in ro keep their value on a guest write, bits in w1c clear where the guest writes 1, and
// reset is what register_reset loads, zero where a row names none. In GSTS, ro 0xffffffcf and w1c
// 0x30 cover the whole word, so the guest can do no more than clear bits 4 and 5. In GSBUSCFG1, ro
// 0xffffe0ff leaves bits 8 to 12 writable.
constexpr RegisterAccessInfo usb_dwc3_regs_info[] = {
    {.name = "GSBUSCFG0", .ro = 0xf300, .unimp = ALL, .addr = A_GSBUSCFG0},
    {.name = "GSBUSCFG1", .ro = 0xffffe0ff, .reset = 0x300, .unimp = ALL, .addr = A_GSBUSCFG1},
    {.name = "GTXTHRCFG", .ro = 0xd000ffff, .unimp = ALL, .addr = A_GTXTHRCFG},
    {.name = "GRXTHRCFG", .ro = 0xd007e000, .unimp = ALL, .addr = A_GRXTHRCFG},
    {.name = "GCTL", .reset = 0x30c13004, .post_write = usb_dwc3_gctl_postw, .addr = A_GCTL},
    {.name = "GPMSTS", .ro = 0x0fffffff, .unimp = ALL, .addr = A_GPMSTS},
    {.name = "GSTS", .ro = 0xffffffcf, .w1c = 0x30, .reset = 0x7e800000, .unimp = ALL, .addr = A_GSTS},
    {.name = "GUCTL1", .ro = 0x7800, .reset = 0x198a, .unimp = ALL, .addr = A_GUCTL1},
    {.name = "GSNPSID", .ro = ALL, .reset = 0x5533330a, .addr = A_GSNPSID},
    {.name = "GGPIO", .ro = 0xffff, .unimp = ALL, .addr = A_GGPIO},
    {.name = "GUID", .reset = 0x12345678, .post_write = usb_dwc3_guid_postw, .addr = A_GUID},
    {.name = "GUCTL", .ro = 0x1c8000, .reset = 0x0c808010, .unimp = ALL, .addr = A_GUCTL},
    {.name = "GBUSERRADDRLO", .ro = ALL, .addr = A_GBUSERRADDRLO},
    {.name = "GBUSERRADDRHI", .ro = ALL, .addr = A_GBUSERRADDRHI},
    {.name = "GHWPARAMS0", .ro = ALL, .addr = A_GHWPARAMS0},
    {.name = "GHWPARAMS1", .ro = ALL, .addr = A_GHWPARAMS1},
    {.name = "GHWPARAMS2", .ro = ALL, .addr = A_GHWPARAMS2},
    {.name = "GHWPARAMS3", .ro = ALL, .addr = A_GHWPARAMS3},
    {.name = "GHWPARAMS4", .ro = ALL, .addr = A_GHWPARAMS4},
    {.name = "GHWPARAMS5", .ro = ALL, .addr = A_GHWPARAMS5},
    {.name = "GHWPARAMS6", .ro = ALL, .addr = A_GHWPARAMS6},
    {.name = "GHWPARAMS7", .ro = ALL, .addr = A_GHWPARAMS7},
    {.name = "GDBGFIFOSPACE", .ro = 0xfffffe00, .reset = 0xa0000, .unimp = ALL, .addr = A_GDBGFIFOSPACE},
    {.name = "GUCTL2", .ro = 0x2000, .reset = 0x40d, .unimp = ALL, .addr = A_GUCTL2},
    {.name = "GUSB2PHYCFG", .ro = 0x1e014030, .reset = 0x40102410, .unimp = ALL, .addr = A_GUSB2PHYCFG},
    {.name = "GUSB2I2CCTL", .ro = ALL, .unimp = ALL, .addr = A_GUSB2I2CCTL},
    {.name = "GUSB2PHYACC_ULPI", .ro = 0xfd000000, .unimp = ALL, .addr = A_GUSB2PHYACC_ULPI},
    {.name = "GTXFIFOSIZ0", .reset = 0x2c7000a, .unimp = ALL, .addr = A_GTXFIFOSIZ0},
    {.name = "GTXFIFOSIZ1", .reset = 0x2d10103, .unimp = ALL, .addr = A_GTXFIFOSIZ0 + 0x04},
    {.name = "GTXFIFOSIZ2", .reset = 0x3d40103, .unimp = ALL, .addr = A_GTXFIFOSIZ0 + 0x08},
    {.name = "GTXFIFOSIZ3", .reset = 0x4d70083, .unimp = ALL, .addr = A_GTXFIFOSIZ0 + 0x0c},
    {.name = "GTXFIFOSIZ4", .reset = 0x55a0083, .unimp = ALL, .addr = A_GTXFIFOSIZ0 + 0x10},
    {.name = "GTXFIFOSIZ5", .reset = 0x5dd0083, .unimp = ALL, .addr = A_GTXFIFOSIZ0 + 0x14},
    {.name = "GRXFIFOSIZ0", .reset = 0x1c20105, .unimp = ALL, .addr = A_GRXFIFOSIZ0},
    {.name = "GRXFIFOSIZ1", .reset = 0x2c70000, .unimp = ALL, .addr = A_GRXFIFOSIZ0 + 0x04},
    {.name = "GRXFIFOSIZ2", .reset = 0x2c70000, .unimp = ALL, .addr = A_GRXFIFOSIZ0 + 0x08},
    {.name = "GEVNTADRLO_0", .unimp = ALL, .addr = A_GEVNTADRLO_0},
    {.name = "GEVNTADRHI_0", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x04},
    {.name = "GEVNTSIZ_0", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x08},
    {.name = "GEVNTCOUNT_0", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x0c},
    {.name = "GEVNTADRLO_1", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x10},
    {.name = "GEVNTADRHI_1", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x14},
    {.name = "GEVNTSIZ_1", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x18},
    {.name = "GEVNTCOUNT_1", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x1c},
    {.name = "GEVNTADRLO_2", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x20},
    {.name = "GEVNTADRHI_2", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x24},
    {.name = "GEVNTSIZ_2", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x28},
    {.name = "GEVNTCOUNT_2", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x2c},
    {.name = "GEVNTADRLO_3", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x30},
    {.name = "GEVNTADRHI_3", .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x34},
    {.name = "GEVNTSIZ_3", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x38},
    {.name = "GEVNTCOUNT_3", .ro = 0x7fff0000, .unimp = ALL, .addr = A_GEVNTADRLO_0 + 0x3c},
    {.name = "GHWPARAMS8", .ro = ALL, .addr = A_GHWPARAMS8},
    {.name = "GTXFIFOPRIDEV", .ro = 0xffffffc0, .unimp = ALL, .addr = A_GTXFIFOPRIDEV},
    {.name = "GTXFIFOPRIHST", .ro = 0xfffffff8, .unimp = ALL, .addr = A_GTXFIFOPRIHST},
    {.name = "GRXFIFOPRIHST", .ro = 0xfffffff8, .unimp = ALL, .addr = A_GRXFIFOPRIHST},
    {.name = "GDMAHLRATIO", .ro = 0xffffe0e0, .unimp = ALL, .addr = A_GDMAHLRATIO},
    {.name = "GFLADJ", .ro = 0x00400040, .reset = 0x0c83f020, .rsvd = 0x40, .unimp = ALL, .addr = A_GFLADJ},
};
// Catches a row lost or added by accident; a deliberate change to the table must change the count
// too.
static_assert(std::size(usb_dwc3_regs_info) == 58);

// Goes further than the core soft reset: GCTL, GSTS, GSNPSID, GGPIO, GUID and GUCTL return to
// their table values as well.
void usb_dwc3_reset(Device* dev) {
    USBDWC3* s = USB_DWC3(dev);
    // The hardware parameters were set at realize and stay.
    for (RegisterInfo& reg : s->regs_info) {
        if (!reg.access) {
            continue;
        }
        const hwaddr addr = reg.access->addr;
        // GHWPARAMS0 to 7 are contiguous from 0x40 to 0x5c, while GHWPARAMS8 sits apart at 0x500
        // and needs its own test. Their rows carry no reset value, so a reset would zero what
        // realize wrote.
        if ((addr >= A_GHWPARAMS0 && addr <= A_GHWPARAMS7) || addr == A_GHWPARAMS8) {
            continue;
        }
        register_reset(&reg);
    }
    xhci_device_reset(&s->sysbus_xhci.xhci);
}

void usb_dwc3_realize(USBDWC3* s, Error** errp) {
    LocalError err;
    // The child comes first: if it fails, realize ends with its registers unmapped and the error
    // handed to the caller.
    if (!sysbus_realize(&s->sysbus_xhci, err.out())) {
        err.forward(errp);
        return;
    }
    memory_region_attach_subregion(&s->iomem, 0, sysbus_mmio_get_region(&s->sysbus_xhci, 0));
    sysbus_init_mmio(s, &s->iomem);

    // The base leaves the low three bits clear for the mode, so mode 1 gives 0x40204049.
    s->regs[A_GHWPARAMS0 / 4] = 0x40204048 | s->cfg.mode;
    s->regs[A_GHWPARAMS1 / 4] = 0x0222493b;
    s->regs[A_GHWPARAMS2 / 4] = 0x12345678;
    s->regs[A_GHWPARAMS3 / 4] = 0x0618c088;
    s->regs[A_GHWPARAMS4 / 4] = 0x47822004;
    s->regs[A_GHWPARAMS5 / 4] = 0x04202088;
    s->regs[A_GHWPARAMS6 / 4] = 0x07850c20;
    s->regs[A_GHWPARAMS7 / 4] = 0x0;
    s->regs[A_GHWPARAMS8 / 4] = 0x478;
}

// The container has to exist before the block is attached to it, and the child before its
// properties can be aliased.
void usb_dwc3_init(USBDWC3* s) {
    memory_region_init_container(&s->iomem, s, TYPE_USB_DWC3, 0x10000);
    s->block = register_init_block32(s, usb_dwc3_regs_info, s->regs_info, s->regs, &register_ops_le32, false,
                                     DWC3_NUM_REGS * 4);
    memory_region_attach_subregion(&s->iomem, DWC3_GLOBAL_OFFSET, &s->block->mem);
    object_initialize_child(s, "dwc3-xhci", &s->sysbus_xhci, TYPE_XHCI_SYSBUS);
    // Lets the xHCI child be configured through this device before realize.
    zdev_alias_all_properties(&s->sysbus_xhci, s);
    s->cfg.mode = 1;  // host
}

// The whole regs array travels, hardware parameters included, so loaded values replace those set
// at realize. The xHCI child is not part of this list.
constexpr VMStateField vmstate_usb_dwc3_fields[] = {
    VMSTATE(USBDWC3, regs),
    VMSTATE(USBDWC3, cfg.mode),
    VMSTATE(USBDWC3, cfg.dwc_usb3_user),
};
constexpr VMStateDescription vmstate_usb_dwc3{
    .name = "usb-dwc3",
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = vmstate_usb_dwc3_fields,
};

// The default equals the reset value of GUID in the table, so with the property unchanged GUID
// reads the same before and after a guest write.
constexpr Property usb_dwc3_properties[] = {
    PROPERTY(USBDWC3, cfg.dwc_usb3_user, "DWC_USB3_USERID", 0x12345678u),
};

void usb_dwc3_class_init(DeviceClass* dc) {
    dc->realize = hook<usb_dwc3_realize>;
    dc->reset = usb_dwc3_reset;
    dc->vmsd = &vmstate_usb_dwc3;
    device_class_set_props(dc, usb_dwc3_properties);
}

const TypeRegistration<USBDWC3> usb_dwc3_type{{
    .name = TYPE_USB_DWC3,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<usb_dwc3_init>,
    .class_init = hook<usb_dwc3_class_init>,
}};

}  // namespace
}  // namespace zova
