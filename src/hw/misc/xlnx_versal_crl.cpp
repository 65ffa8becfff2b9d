// The Versal low-power-domain clock and reset block: PLL and clock words kept as written, an interrupt group, and
// reset registers whose edges power the real-time cores off and on and cold-reset the linked LPD peripherals.

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Guest accesses go to a block of 32-bit registers whose masks, reset values and hooks all come
// from one table. A pre-write hook compares the incoming value with the word still held in regs,
// acts on the bits that differ and returns the value to store, so regs is the only record of the
// previous reset state. The cores and peripherals acted on are links registered at instance init,
// and a link left null is skipped. On a device reset the words are reloaded in the enter phase,
// and the interrupt line is recomputed from them in the hold phase.
constexpr char TYPE_XLNX_VERSAL_CRL[] = "xlnx,versal-crl";

// These are byte offsets into the block, while regs is indexed by word, so each use divides by 4:
// A_RST_CPU_R5 at 0x300 is regs[192]. The offsets have gaps, for example at 0x340, which still
// take up a word in regs.
enum Addr : hwaddr {
    A_ERR_CTRL = 0x000,
    A_IR_STATUS = 0x004,
    A_IR_MASK = 0x008,
    A_IR_ENABLE = 0x00c,
    A_IR_DISABLE = 0x010,
    A_WPROT = 0x01c,
    A_PLL_CLK_OTHER_DMN = 0x020,
    A_RPLL_CTRL = 0x040,
    A_RPLL_CFG = 0x044,
    A_RPLL_FRAC_CFG = 0x048,
    A_PLL_STATUS = 0x050,
    A_RPLL_TO_XPD_CTRL = 0x100,
    A_LPD_TOP_SWITCH_CTRL = 0x104,
    A_LPD_LSBUS_CTRL = 0x108,
    A_CPU_R5_CTRL = 0x10c,
    A_IOU_SWITCH_CTRL = 0x114,
    A_GEM0_REF_CTRL = 0x118,
    A_GEM1_REF_CTRL = 0x11c,
    A_GEM_TSU_REF_CTRL = 0x120,
    A_USB0_BUS_REF_CTRL = 0x124,
    A_UART0_REF_CTRL = 0x128,
    A_UART1_REF_CTRL = 0x12c,
    A_SPI0_REF_CTRL = 0x130,
    A_SPI1_REF_CTRL = 0x134,
    A_CAN0_REF_CTRL = 0x138,
    A_CAN1_REF_CTRL = 0x13c,
    A_I2C0_REF_CTRL = 0x140,
    A_I2C1_REF_CTRL = 0x144,
    A_DBG_LPD_CTRL = 0x148,
    A_TIMESTAMP_REF_CTRL = 0x14c,
    A_CRL_SAFETY_CHK = 0x150,
    A_PSM_REF_CTRL = 0x154,
    A_DBG_TSTMP_CTRL = 0x158,
    A_CPM_TOPSW_REF_CTRL = 0x15c,
    A_USB3_DUAL_REF_CTRL = 0x160,
    A_RST_CPU_R5 = 0x300,
    A_RST_ADMA = 0x304,
    A_RST_GEM0 = 0x308,
    A_RST_GEM1 = 0x30c,
    A_RST_SPARE = 0x310,
    A_RST_USB0 = 0x314,
    A_RST_UART0 = 0x318,
    A_RST_UART1 = 0x31c,
    A_RST_SPI0 = 0x320,
    A_RST_SPI1 = 0x324,
    A_RST_CAN0 = 0x328,
    A_RST_CAN1 = 0x32c,
    A_RST_I2C0 = 0x330,
    A_RST_I2C1 = 0x334,
    A_RST_DBG_LPD = 0x338,
    A_RST_GPIO = 0x33c,
    A_RST_TTC = 0x344,
    A_RST_TIMESTAMP = 0x348,
    A_RST_SWDT = 0x34c,
    A_RST_OCM = 0x350,
    A_RST_IPI = 0x354,
    A_RST_FPD = 0x360,
    A_PSM_RST_MODE = 0x370,
};
// Derived from the highest offset: 0x370 / 4 + 1 = 221 words, which makes the mapped block 0x374
// bytes long. A register added above PSM_RST_MODE has to take its place here, or its word would
// fall outside regs.
constexpr unsigned CRL_R_MAX = A_PSM_RST_MODE / 4 + 1;
// Core i belongs to bit i of RST_CPU_R5, so this count also decides how many low bits of that
// register act as power switches. The higher bits are only stored.
constexpr int RPU_MAX_CPU = 2;

// The device pointers are filled from outside through the link properties that crl_init adds; this
// block creates none of the devices it resets.
struct XlnxVersalCrl : SysBusDevice {
    IRQ* irq_ir = nullptr;
    ARMCPU* cpu_r5[RPU_MAX_CPU] = {};
    Device* adma[8] = {};
    Device* uart[2] = {};
    Device* gem[2] = {};
    Device* usb = nullptr;
    uint32_t regs[CRL_R_MAX] = {};
    RegisterInfo regs_info[CRL_R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<XlnxVersalCrl> XLNX_VERSAL_CRL{TYPE_XLNX_VERSAL_CRL};

XlnxVersalCrl* crl_of(RegisterInfo* reg) { return XLNX_VERSAL_CRL(reg->opaque); }

// The update function is generated from the line and its status and mask offsets. It is shared by
// the status, enable and disable registers and by the reset hold phase, so the line is worked out
// in one place.
constexpr auto crl_update_irq = register_irq_group_update<&XlnxVersalCrl::irq_ir, A_IR_STATUS, A_IR_MASK>;

// A change of bit 0, either way, resets the device.
void crl_reset_dev(XlnxVersalCrl* s, Device* dev, hwaddr addr, uint64_t value) {
    // This must run before the new word is stored, because the old level is read from regs. With 1
    // stored, writing 0 resets the device and writing 1 afterwards resets it again, while
    // repeating the stored value does nothing.
    const bool prev = s->regs[addr / 4] & 1;
    if (dev && prev != bool(value & 1)) {
        device_cold_reset(dev);
    }
}

// A set bit holds its core off and a clear bit lets it run. From the reset value 0x17, writing
// 0x16 changes only bit 0, so core 0 is switched on and reset while core 1 stays off. Writing 0x17
// again switches core 0 off.
uint64_t crl_rst_r5_prew(RegisterInfo* reg, uint64_t value) {
    XlnxVersalCrl* s = crl_of(reg);
    const uint32_t old = s->regs[A_RST_CPU_R5 / 4];
    for (int i = 0; i < RPU_MAX_CPU; i++) {
        const uint32_t mask = 1u << i;
        // Unchanged bits must be skipped: otherwise a write that releases one core would also
        // reset the other if it were already running.
        if (!s->cpu_r5[i] || !((old ^ uint32_t(value)) & mask)) {
            continue;
        }
        // The power calls identify a core by its affinity and not by its index here, so the number
        // is read from the linked CPU itself.
        const uint64_t affinity = uint64_t(object_property_get_int(s->cpu_r5[i], "mp-affinity", nullptr));
        if (value & mask) {
            arm_set_cpu_off(affinity);
        } else {
            arm_set_cpu_on_and_reset(affinity);
        }
    }
    return value;
}

uint64_t crl_rst_adma_prew(RegisterInfo* reg, uint64_t value) {
    XlnxVersalCrl* s = crl_of(reg);
    // One register bit covers all eight channels. Each pass compares against the same old word,
    // since regs is not updated until the hook has returned.
    for (Device* adma : s->adma) {
        crl_reset_dev(s, adma, A_RST_ADMA, value);
    }
    return value;
}

// The peripheral that a reset register of a single device resets, null while it is not linked.
Device* crl_reset_target(XlnxVersalCrl* s, hwaddr addr) {
    // A further peripheral needs a case here and crl_rst_dev_prew in its table entry. With the
    // hook alone the lookup gives null and the write is merely stored.
    switch (addr) {
    case A_RST_GEM0: return s->gem[0];
    case A_RST_GEM1: return s->gem[1];
    case A_RST_USB0: return s->usb;
    case A_RST_UART0: return s->uart[0];
    case A_RST_UART1: return s->uart[1];
    default: return nullptr;
    }
}

uint64_t crl_rst_dev_prew(RegisterInfo* reg, uint64_t value) {
    XlnxVersalCrl* s = crl_of(reg);
    // The offset comes from the table entry of the register being written, which lets one hook
    // serve the GEM, USB and UART reset registers.
    const hwaddr addr = reg->access->addr;
    crl_reset_dev(s, crl_reset_target(s, addr), addr, value);
    return value;
}

// An entry without a hook is plain storage within its masks. IR_MASK is read-only to direct writes
// and changes through IR_ENABLE, which clears mask bits, and IR_DISABLE, which sets them; its
// reset value 0x1 starts the interrupt masked. Designated initializers must follow the order of
// the struct's members, so .addr stays last.
constexpr RegisterAccessInfo crl_regs_info[] = {
    {.name = "ERR_CTRL", .addr = A_ERR_CTRL},
    {.name = "IR_STATUS",
     .w1c = 0x1,
     .post_write = register_post_write_update<crl_of, crl_update_irq>,
     .addr = A_IR_STATUS},
    {.name = "IR_MASK", .ro = 0x1, .reset = 0x1, .addr = A_IR_MASK},
    {.name = "IR_ENABLE", .pre_write = register_irq_mask_clear<crl_of, A_IR_MASK, crl_update_irq>, .addr = A_IR_ENABLE},
    {.name = "IR_DISABLE", .pre_write = register_irq_mask_set<crl_of, A_IR_MASK, crl_update_irq>, .addr = A_IR_DISABLE},
    {.name = "WPROT", .addr = A_WPROT},
    {.name = "PLL_CLK_OTHER_DMN", .reset = 0x1, .rsvd = 0xe, .addr = A_PLL_CLK_OTHER_DMN},
    {.name = "RPLL_CTRL", .reset = 0x24809, .rsvd = 0xf88c00f6, .addr = A_RPLL_CTRL},
    {.name = "RPLL_CFG", .reset = 0x2000000, .rsvd = 0x1801210, .addr = A_RPLL_CFG},
    {.name = "RPLL_FRAC_CFG", .rsvd = 0x7e330000, .addr = A_RPLL_FRAC_CFG},
    {.name = "PLL_STATUS", .ro = 0x5, .reset = 0x5, .rsvd = 0xfa, .addr = A_PLL_STATUS},
    {.name = "RPLL_TO_XPD_CTRL", .reset = 0x2000100, .rsvd = 0xfdfc00ff, .addr = A_RPLL_TO_XPD_CTRL},
    {.name = "LPD_TOP_SWITCH_CTRL", .reset = 0x6000300, .rsvd = 0xf9fc00f8, .addr = A_LPD_TOP_SWITCH_CTRL},
    {.name = "LPD_LSBUS_CTRL", .reset = 0x2000800, .rsvd = 0xfdfc00f8, .addr = A_LPD_LSBUS_CTRL},
    {.name = "CPU_R5_CTRL", .reset = 0xe000300, .rsvd = 0xe1fc00f8, .addr = A_CPU_R5_CTRL},
    {.name = "IOU_SWITCH_CTRL", .reset = 0x2000500, .rsvd = 0xfdfc00f8, .addr = A_IOU_SWITCH_CTRL},
    {.name = "GEM0_REF_CTRL", .reset = 0xe000a00, .rsvd = 0xf1fc00f8, .addr = A_GEM0_REF_CTRL},
    {.name = "GEM1_REF_CTRL", .reset = 0xe000a00, .rsvd = 0xf1fc00f8, .addr = A_GEM1_REF_CTRL},
    {.name = "GEM_TSU_REF_CTRL", .reset = 0x300, .rsvd = 0xfdfc00f8, .addr = A_GEM_TSU_REF_CTRL},
    {.name = "USB0_BUS_REF_CTRL", .reset = 0x2001900, .rsvd = 0xfdfc00f8, .addr = A_USB0_BUS_REF_CTRL},
    {.name = "UART0_REF_CTRL", .reset = 0xc00, .rsvd = 0xfdfc00f8, .addr = A_UART0_REF_CTRL},
    {.name = "UART1_REF_CTRL", .reset = 0xc00, .rsvd = 0xfdfc00f8, .addr = A_UART1_REF_CTRL},
    {.name = "SPI0_REF_CTRL", .reset = 0x600, .rsvd = 0xfdfc00f8, .addr = A_SPI0_REF_CTRL},
    {.name = "SPI1_REF_CTRL", .reset = 0x600, .rsvd = 0xfdfc00f8, .addr = A_SPI1_REF_CTRL},
    {.name = "CAN0_REF_CTRL", .reset = 0xc00, .rsvd = 0xfdfc00f8, .addr = A_CAN0_REF_CTRL},
    {.name = "CAN1_REF_CTRL", .reset = 0xc00, .rsvd = 0xfdfc00f8, .addr = A_CAN1_REF_CTRL},
    {.name = "I2C0_REF_CTRL", .reset = 0xc00, .rsvd = 0xfdfc00f8, .addr = A_I2C0_REF_CTRL},
    {.name = "I2C1_REF_CTRL", .reset = 0xc00, .rsvd = 0xfdfc00f8, .addr = A_I2C1_REF_CTRL},
    {.name = "DBG_LPD_CTRL", .reset = 0x300, .rsvd = 0xfdfc00f8, .addr = A_DBG_LPD_CTRL},
    {.name = "TIMESTAMP_REF_CTRL", .reset = 0x2000c00, .rsvd = 0xfdfc00f8, .addr = A_TIMESTAMP_REF_CTRL},
    {.name = "CRL_SAFETY_CHK", .addr = A_CRL_SAFETY_CHK},
    {.name = "PSM_REF_CTRL", .reset = 0xf04, .rsvd = 0xfffc00f8, .addr = A_PSM_REF_CTRL},
    {.name = "DBG_TSTMP_CTRL", .reset = 0x300, .rsvd = 0xfdfc00f8, .addr = A_DBG_TSTMP_CTRL},
    {.name = "CPM_TOPSW_REF_CTRL", .reset = 0x300, .rsvd = 0xfdfc00f8, .addr = A_CPM_TOPSW_REF_CTRL},
    {.name = "USB3_DUAL_REF_CTRL", .reset = 0x3c00, .rsvd = 0xfdfc00f8, .addr = A_USB3_DUAL_REF_CTRL},
    {.name = "RST_CPU_R5", .reset = 0x17, .rsvd = 0x8, .pre_write = crl_rst_r5_prew, .addr = A_RST_CPU_R5},
    {.name = "RST_ADMA", .reset = 0x1, .pre_write = crl_rst_adma_prew, .addr = A_RST_ADMA},
    {.name = "RST_GEM0", .reset = 0x1, .pre_write = crl_rst_dev_prew, .addr = A_RST_GEM0},
    {.name = "RST_GEM1", .reset = 0x1, .pre_write = crl_rst_dev_prew, .addr = A_RST_GEM1},
    {.name = "RST_SPARE", .reset = 0x1, .addr = A_RST_SPARE},
    {.name = "RST_USB0", .reset = 0x1, .pre_write = crl_rst_dev_prew, .addr = A_RST_USB0},
    {.name = "RST_UART0", .reset = 0x1, .pre_write = crl_rst_dev_prew, .addr = A_RST_UART0},
    {.name = "RST_UART1", .reset = 0x1, .pre_write = crl_rst_dev_prew, .addr = A_RST_UART1},
    {.name = "RST_SPI0", .reset = 0x1, .addr = A_RST_SPI0},
    {.name = "RST_SPI1", .reset = 0x1, .addr = A_RST_SPI1},
    {.name = "RST_CAN0", .reset = 0x1, .addr = A_RST_CAN0},
    {.name = "RST_CAN1", .reset = 0x1, .addr = A_RST_CAN1},
    {.name = "RST_I2C0", .reset = 0x1, .addr = A_RST_I2C0},
    {.name = "RST_I2C1", .reset = 0x1, .addr = A_RST_I2C1},
    {.name = "RST_DBG_LPD", .reset = 0x33, .rsvd = 0xcc, .addr = A_RST_DBG_LPD},
    {.name = "RST_GPIO", .reset = 0x1, .addr = A_RST_GPIO},
    {.name = "RST_TTC", .reset = 0xf, .addr = A_RST_TTC},
    {.name = "RST_TIMESTAMP", .reset = 0x1, .addr = A_RST_TIMESTAMP},
    {.name = "RST_SWDT", .reset = 0x1, .addr = A_RST_SWDT},
    {.name = "RST_OCM", .addr = A_RST_OCM},
    {.name = "RST_IPI", .addr = A_RST_IPI},
    {.name = "RST_FPD", .reset = 0x3, .addr = A_RST_FPD},
    {.name = "PSM_RST_MODE", .reset = 0x1, .rsvd = 0xf8, .addr = A_PSM_RST_MODE},
};

void crl_init(XlnxVersalCrl* s) {
    // The block has to exist before its memory region can be exported on the next line, and it is
    // given s so that crl_of can get back from a register to the device.
    s->reg_array =
        register_init_block32(s, crl_regs_info, s->regs_info, s->regs, &register_ops_le32, false, CRL_R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq_ir);
    // The loops take references to the slots because the property keeps the slot's address and
    // writes the pointer there when the link is set. The setter check admits links only before
    // realize.
    for (ARMCPU*& cpu : s->cpu_r5) {
        object_property_add_link(s, "cpu_r5[*]", TYPE_ARM_CPU, &cpu, zdev_prop_allow_set_link_before_realize,
                                 OBJ_PROP_LINK_STRONG);
    }
    for (Device*& dev : s->adma) {
        object_property_add_link(s, "adma[*]", TYPE_DEVICE, &dev, zdev_prop_allow_set_link_before_realize,
                                 OBJ_PROP_LINK_STRONG);
    }
    for (Device*& dev : s->uart) {
        object_property_add_link(s, "uart[*]", TYPE_DEVICE, &dev, zdev_prop_allow_set_link_before_realize,
                                 OBJ_PROP_LINK_STRONG);
    }
    for (Device*& dev : s->gem) {
        object_property_add_link(s, "gem[*]", TYPE_DEVICE, &dev, zdev_prop_allow_set_link_before_realize,
                                 OBJ_PROP_LINK_STRONG);
    }
    object_property_add_link(s, "usb", TYPE_DEVICE, &s->usb, zdev_prop_allow_set_link_before_realize,
                             OBJ_PROP_LINK_STRONG);
}

// Only the register words are migrated. Their number follows CRL_R_MAX, so extending the block
// changes the saved layout and with it the version.
constexpr VMStateField crl_fields[] = {VMSTATE(XlnxVersalCrl, regs)};
constexpr VMStateDescription vmstate_crl{
    .name = TYPE_XLNX_VERSAL_CRL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = crl_fields,
};

void crl_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    // The order of the phases matters: the hold hook computes the line from the status and mask
    // words that the enter hook has just reloaded.
    rc->phases.enter = hook<register_reset_enter<XlnxVersalCrl>>;
    rc->phases.hold = hook<crl_update_irq>;
    dc->vmsd = &vmstate_crl;
}

// Constructing this object at program start registers the type. Its name must be the one that
// XLNX_VERSAL_CRL casts to.
const TypeRegistration<XlnxVersalCrl> crl_type{{
    .name = TYPE_XLNX_VERSAL_CRL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<crl_init>,
    .class_init = hook<crl_class_init>,
}};

}  // namespace
}  // namespace zova
