// "tusb6010": the TUSB6010 USB controller on a memory bus. It maps the MUSB core's registers and FIFOs into its
// asynchronous window beside its own 32-bit registers, folds the core's twelve lines and its own sources into one
// interrupt output with mask and polarity, and has an OTG timer and a power-up delay.

#include <cstdio>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "hw/usb/musb.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

constexpr char TYPE_TUSB6010[] = "tusb6010";

constexpr int DEVICE_CLOCK_HZ = 60000000;  // 60 MHz

// Wrapper registers
enum : hwaddr {
    REG_DEV_CONFIG = 0x800,
    REG_804 = 0x804,
    REG_808 = 0x808,
    REG_OTG_STATUS = 0x80c,
    REG_OTG_TIMER = 0x810,
    REG_814 = 0x814,
    REG_818 = 0x818,
    REG_81C = 0x81c,
    REG_820 = 0x820,
    REG_824 = 0x824,
    REG_828 = 0x828,
    REG_82C = 0x82c,
    REG_830 = 0x830,
    REG_834 = 0x834,
    REG_838 = 0x838,
    REG_CONTROL_CONFIG = 0x83c,
    REG_CORE_INTR = 0x840,
    REG_CORE_INTR_SET = 0x844,
    REG_CORE_INTR_CLEAR = 0x848,
    REG_CORE_MASK = 0x84c,
    REG_GROUP_B = 0x850,
    REG_GROUP_B_SET = 0x854,
    REG_GROUP_B_CLEAR = 0x858,
    REG_GROUP_B_MASK = 0x85c,
    REG_GROUP_C = 0x860,
    REG_GROUP_C_SET = 0x864,
    REG_GROUP_C_CLEAR = 0x868,
    REG_GROUP_C_MASK = 0x86c,
    REG_INTR = 0x870,
    REG_INTR_SET = 0x874,
    REG_INTR_CLEAR = 0x878,
    REG_INTR_MASK = 0x87c,
    REG_880 = 0x880,
    REG_884 = 0x884,
    REG_900 = 0x900,
    REG_904 = 0x904,
    REG_EP0_CONFIG = 0x908,
    REG_TX_CONFIG = 0x90c,
    REG_948 = 0x948,
    REG_RX_CONFIG = 0x94c,
    REG_CONFIG_END = 0x988,
    REG_9C4 = 0x9c4,
    REG_9C8 = 0x9c8,
    REG_9D8 = 0x9d8,
    REG_ID_LOW = 0x9f8,
    REG_ID_HIGH = 0x9fc,
};

constexpr uint32_t INTR_OTG_STATUS_CHANGE = 1 << 15;
constexpr uint32_t INTR_OTG_TIMER = 1 << 16;
constexpr uint32_t INTR_CORE_TX = 1 << 9;
constexpr uint32_t INTR_CORE_RX = 1 << 8;
constexpr uint32_t INTR_GROUP_B = 1 << 24;
constexpr uint32_t CONTROL_ACTIVE_HIGH = 1 << 17;
constexpr uint32_t DEV_CONFIG_PRODUCT_TEST = 1 << 15;

struct TUSBState : SysBusDevice {
    MemoryRegion iomem[2];
    IRQ* irq = nullptr;
    MUSBPtr musb;
    Timer otg_timer;
    Timer pwr_timer;
    int power = 0;
    uint32_t reg_9c4 = 0;
    uint16_t reg_9d8 = 0;
    uint32_t reg_818 = 0;
    uint32_t reg_81c = 0;
    uint16_t otg_status = 0;
    uint32_t dev_config = 0;
    int host_mode = 0;
    uint32_t intr = 0;
    uint32_t intr_ok = 0;
    uint32_t mask = 0;
    uint32_t core_intr = 0;
    uint32_t core_mask = 0;
    uint32_t group_c_intr = 0;
    uint32_t group_c_mask = 0;
    uint32_t reg_948 = 0;
    uint32_t group_b_intr = 0;
    uint32_t group_b_mask = 0;
    uint32_t reg_884 = 0;
    uint32_t reg_904 = 0;
    uint32_t ep0_config = 0;
    uint32_t rx_config[15] = {};
    uint32_t tx_config[15] = {};
    uint32_t reg_82c = 0;
    uint32_t reg_830_834[2] = {};
    uint32_t control_config = 0;
    uint32_t otg_timer_val = 0;
};

inline constexpr ObjectCast<TUSBState> TUSB6010{TYPE_TUSB6010};

void tusb_intr_update(TUSBState* s) {
    if (s->control_config & CONTROL_ACTIVE_HIGH) {
        zova_set_irq(s->irq, (s->intr & ~s->mask & s->intr_ok) != 0);
    } else {
        // Active low: high while nothing unmasked is pending and the power-up delay is over.
        zova_set_irq(s->irq, (!(s->intr & ~s->mask)) & s->intr_ok);
    }
}

void tusb_core_intr_update(TUSBState* s) {
    const uint32_t active = s->core_intr & ~s->core_mask;
    if (active & 0xffff) {
        s->intr |= INTR_CORE_TX;
    } else {
        s->intr &= ~INTR_CORE_TX;
    }
    if (active >> 16) {
        s->intr |= INTR_CORE_RX;
    } else {
        s->intr &= ~INTR_CORE_RX;
    }
    tusb_intr_update(s);
}

void tusb_group_b_update(TUSBState* s) {
    if (s->group_b_intr & ~s->group_b_mask) {
        s->intr |= INTR_GROUP_B;
    } else {
        s->intr &= ~INTR_GROUP_B;
    }
    tusb_intr_update(s);
}

void tusb_unknown(const char* fn, hwaddr offset) {
    log_guest_error("%s: unknown register at %03x\n", fn, unsigned(offset));
}

uint32_t tusb_async_readb(TUSBState* s, hwaddr addr) {
    switch (addr & 0xfff) {
    case 0x400 ... 0x5ff: return musb_readb(s->musb.get(), addr & 0x1ff);
    case 0x600 ... 0x7ff: return musb_readb(s->musb.get(), 0x20 + ((addr >> 3) & 0x3c));
    default: tusb_unknown(__func__, addr & 0xfff); return 0;
    }
}

uint32_t tusb_async_readh(TUSBState* s, hwaddr addr) {
    switch (addr & 0xfff) {
    case 0x400 ... 0x5ff: return musb_readh(s->musb.get(), addr & 0x1ff);
    case 0x600 ... 0x7ff: return musb_readh(s->musb.get(), 0x20 + ((addr >> 3) & 0x3c));
    default: tusb_unknown(__func__, addr & 0xfff); return 0;
    }
}

uint32_t tusb_async_readw(TUSBState* s, hwaddr addr) {
    const hwaddr offset = addr & 0xfff;
    switch (offset) {
    case 0x400 ... 0x5ff: return musb_readw(s->musb.get(), offset & 0x1ff);
    case 0x600 ... 0x7ff: return musb_readw(s->musb.get(), 0x20 + ((offset >> 3) & 0x3c));
    case REG_DEV_CONFIG: return s->dev_config;
    case REG_804:
    case REG_808: return 0;
    case REG_OTG_STATUS: return s->otg_status;
    case REG_OTG_TIMER: return s->otg_timer_val;
    case REG_814: return 0x20;
    case REG_818: return s->reg_818;
    case REG_81C: return s->reg_81c;
    case REG_820:
    case REG_828: return 0;
    case REG_82C: return s->reg_82c;
    case REG_830: return s->reg_830_834[0];
    case REG_834: return s->reg_830_834[1];
    case REG_838: return 0x20;
    case REG_CONTROL_CONFIG: return s->control_config;
    case REG_CORE_INTR:
    case REG_CORE_INTR_SET:
    case REG_CORE_INTR_CLEAR: return s->core_intr;
    case REG_CORE_MASK: return s->core_mask;
    case REG_GROUP_B:
    case REG_GROUP_B_SET:
    case REG_GROUP_B_CLEAR: return s->group_b_intr;
    case REG_GROUP_B_MASK: return s->group_b_mask;
    case REG_GROUP_C:
    case REG_GROUP_C_SET:
    case REG_GROUP_C_CLEAR: return s->group_c_intr;
    case REG_GROUP_C_MASK: return s->group_c_mask;
    case REG_INTR:
    case REG_INTR_SET:
    case REG_INTR_CLEAR: return s->intr;
    case REG_INTR_MASK: return s->mask;
    case REG_880: return 0x30;
    case REG_884: return s->reg_884;
    case REG_900: return 0x30;
    case REG_904: return s->reg_904;
    case REG_EP0_CONFIG: return s->ep0_config;
    case REG_TX_CONFIG ... REG_948 - 4: return s->tx_config[(offset - REG_TX_CONFIG) >> 2];
    case REG_948: return s->reg_948;
    case REG_RX_CONFIG ... REG_CONFIG_END - 4: return s->rx_config[(offset - REG_RX_CONFIG) >> 2];
    case REG_CONFIG_END ... REG_9C4 - 1:
    case REG_9C8: return 0;
    case REG_9C4: return s->reg_9c4;
    case REG_9D8: return s->reg_9d8;
    case REG_ID_LOW: return 0xa9453c59;
    case REG_ID_HIGH: return 0x54059adf;
    default: tusb_unknown(__func__, offset); return 0;
    }
}

void tusb_async_writeb(TUSBState* s, hwaddr addr, uint32_t value) {
    switch (addr & 0xfff) {
    case 0x400 ... 0x5ff: musb_writeb(s->musb.get(), addr & 0x1ff, value); break;
    case 0x600 ... 0x7ff: musb_writeb(s->musb.get(), 0x20 + ((addr >> 3) & 0x3c), value); break;
    default: tusb_unknown(__func__, addr & 0xfff); break;
    }
}

void tusb_async_writeh(TUSBState* s, hwaddr addr, uint32_t value) {
    switch (addr & 0xfff) {
    case 0x400 ... 0x5ff: musb_writeh(s->musb.get(), addr & 0x1ff, value); break;
    case 0x600 ... 0x7ff: musb_writeh(s->musb.get(), 0x20 + ((addr >> 3) & 0x3c), value); break;
    default: tusb_unknown(__func__, addr & 0xfff); break;
    }
}

void tusb_async_writew(TUSBState* s, hwaddr addr, uint32_t value) {
    const hwaddr offset = addr & 0xfff;
    switch (offset) {
    case 0x400 ... 0x5ff: musb_writew(s->musb.get(), offset & 0x1ff, value); break;
    case 0x600 ... 0x7ff: musb_writew(s->musb.get(), 0x20 + ((offset >> 3) & 0x3c), value); break;
    case REG_DEV_CONFIG:
        // Product test mode is not modelled: the bit is refused and the rest taken.
        if (value & DEV_CONFIG_PRODUCT_TEST) {
            error_report_msg("%s: Product Test mode not allowed\n", __func__);
            value &= ~DEV_CONFIG_PRODUCT_TEST;
        }
        s->dev_config = value;
        s->host_mode = value & 0x10000;
        break;
    case REG_804:
    case REG_808: break;
    case REG_OTG_TIMER:
        s->otg_timer_val = value;
        if (value & (1u << 31)) {
            timer_arm_ns(&s->otg_timer, zova_clock_now_ns(ZovaClockType::Virtual) +
                                            int64_t(value & 0x7ffffff) * 1000000000 / DEVICE_CLOCK_HZ);
        } else {
            timer_cancel(&s->otg_timer);
        }
        break;
    case REG_818: s->reg_818 = value; break;
    case REG_81C: s->reg_81c = value; break;
    case REG_828: break;
    case REG_82C: s->reg_82c = value; break;
    case REG_830: s->reg_830_834[0] = value; break;
    case REG_834: s->reg_830_834[1] = value; break;
    case REG_CONTROL_CONFIG:
        s->control_config = value;
        tusb_intr_update(s);
        break;
    case REG_CORE_INTR_SET:
        s->core_intr |= value;
        tusb_core_intr_update(s);
        break;
    case REG_CORE_INTR_CLEAR:
        s->core_intr &= ~value;
        tusb_core_intr_update(s);
        musb_core_intr_clear(s->musb.get(), ~value);
        break;
    case REG_CORE_MASK:
        s->core_mask = value;
        tusb_core_intr_update(s);
        break;
    case REG_GROUP_B_SET:
        s->group_b_intr |= value;
        tusb_group_b_update(s);
        break;
    case REG_GROUP_B_CLEAR:
        s->group_b_intr &= ~value;
        tusb_group_b_update(s);
        break;
    case REG_GROUP_B_MASK:
        s->group_b_mask = value;
        tusb_group_b_update(s);
        break;
    case REG_GROUP_C_SET: s->group_c_intr |= value; break;
    case REG_GROUP_C_CLEAR: s->group_c_intr &= ~value; break;
    case REG_GROUP_C_MASK: s->group_c_mask = value; break;
    case REG_INTR_SET:
        s->intr |= value;
        tusb_intr_update(s);
        break;
    case REG_INTR_CLEAR:
        s->intr &= ~value;
        tusb_intr_update(s);
        break;
    case REG_INTR_MASK:
        s->mask = value;
        tusb_intr_update(s);
        break;
    case REG_884: s->reg_884 = value; break;
    case REG_904: s->reg_904 = value; break;
    case REG_EP0_CONFIG:
        s->ep0_config = value & 0x1ff;
        musb_set_size(s->musb.get(), 0, int(value & 0x7f), (value & (1 << 7)) != 0);
        break;
    case REG_TX_CONFIG ... REG_948 - 4: {
        const int ep = int((offset - REG_TX_CONFIG) >> 2);
        s->tx_config[ep] = value;
        musb_set_size(s->musb.get(), ep + 1, int(value & 0x7fffffff), true);
        break;
    }
    case REG_948: s->reg_948 = value; break;
    case REG_RX_CONFIG ... REG_CONFIG_END - 4: {
        const int ep = int((offset - REG_RX_CONFIG) >> 2);
        s->rx_config[ep] = value;
        musb_set_size(s->musb.get(), ep + 1, int(value & 0x7fffffff), false);
        break;
    }
    case REG_CONFIG_END ... REG_9C4 - 1:
    case REG_9C8: break;
    case REG_9C4: s->reg_9c4 = value; break;
    case REG_9D8: s->reg_9d8 = uint16_t(value); break;
    case 0x004: break;  // silently ignored
    default: tusb_unknown(__func__, offset); break;
    }
}

uint64_t tusb_async_readfn(TUSBState* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 1: return tusb_async_readb(s, addr);
    case 2: return tusb_async_readh(s, addr);
    case 4: return tusb_async_readw(s, addr);
    default: return 0;
    }
}

void tusb_async_writefn(TUSBState* s, hwaddr addr, uint64_t value, unsigned size) {
    switch (size) {
    case 1: tusb_async_writeb(s, addr, uint32_t(value)); break;
    case 2: tusb_async_writeh(s, addr, uint32_t(value)); break;
    case 4: tusb_async_writew(s, addr, uint32_t(value)); break;
    default: break;
    }
}

constexpr MemoryRegionOps tusb_async_ops{
    .read = hook<tusb_async_readfn>,
    .write = hook<tusb_async_writefn>,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void tusb_otg_tick(TUSBState* s) {
    s->otg_timer_val = 0;
    s->intr |= INTR_OTG_TIMER;
    tusb_intr_update(s);
}

void tusb_power_tick(TUSBState* s) {
    if (s->power) {
        s->intr_ok = ~0u;
        tusb_intr_update(s);
    }
}

void tusb6010_power(TUSBState* s, int on) {
    if (!on) {
        s->power = 0;
    } else if (!s->power) {
        s->power = 1;
        // Interrupts come through once the chip has powered up.
        s->intr_ok = 0;
        tusb_intr_update(s);
        timer_arm_ns(&s->pwr_timer, zova_clock_now_ns(ZovaClockType::Virtual) + 500000000);
    }
}

void tusb6010_irq(Device* dev, int line, int level) {
    TUSBState* s = TUSB6010(dev);
    if (line == 0) {
        tusb6010_power(s, level);
        return;
    }
    const int core_line = line - 1;
    switch (core_line) {
    case MUSB_IRQ_RX:
    case MUSB_IRQ_TX: s->core_intr = musb_core_intr_get(s->musb.get()); [[fallthrough]];
    case MUSB_IRQ_SUSPEND:
    case MUSB_IRQ_RESUME:
    case MUSB_IRQ_RESET_BABBLE:
    case MUSB_IRQ_SOF:
    case MUSB_IRQ_CONNECT:
    case MUSB_IRQ_DISCONNECT:
    case MUSB_IRQ_SESSION_REQUEST:
    case MUSB_IRQ_VBUS_ERROR:
        if (level) {
            s->intr |= 1u << core_line;
        } else {
            s->intr &= ~(1u << core_line);
        }
        tusb_intr_update(s);
        break;
    case MUSB_LINE_VBUS: {
        const uint16_t old = s->otg_status;
        if (level) {
            s->otg_status |= 1 << 5;
        } else {
            s->otg_status &= uint16_t(~(1 << 5));
        }
        if (old != s->otg_status) {
            s->intr |= INTR_OTG_STATUS_CHANGE;
            tusb_intr_update(s);
        }
        break;
    }
    case MUSB_LINE_SESSION:
        if (level) {
            s->otg_status |= 1 << 6;
            s->otg_status &= uint16_t(~(1 << 7));
        } else {
            s->otg_status &= uint16_t(~(1 << 6));
            s->otg_status |= 1 << 7;
        }
        break;
    default: break;
    }
}

void tusb6010_reset(Device* dev) {
    TUSBState* s = TUSB6010(dev);
    s->reg_9d8 = 0xa596;
    s->otg_status = 0;
    s->power = 0;
    s->reg_818 = 0;
    s->reg_81c = 0;
    s->dev_config = 0;
    s->intr = 0;
    s->mask = 0xffffffff;
    s->core_mask = 0;
    s->group_c_intr = 0;
    s->group_c_mask = 0;
    s->reg_948 = 0;
    s->group_b_intr = 0;
    s->group_b_mask = 0;
    s->reg_884 = 0;
    s->reg_904 = 0;
    s->ep0_config = 0;
    s->reg_82c = 0;
    s->reg_830_834[0] = s->reg_830_834[1] = 0;
    s->control_config = 0;
    s->otg_timer_val = 0;
    for (int i = 0; i < 15; i++) {
        s->rx_config[i] = 0;
        s->tx_config[i] = 0;
    }
    musb_reset(s->musb.get());
}

void tusb6010_realize(TUSBState* s, Error**) {
    timer_setup(&s->otg_timer, ZovaClockType::Virtual, SCALE_NS, {tusb_otg_tick, s});
    timer_setup(&s->pwr_timer, ZovaClockType::Virtual, SCALE_NS, {tusb_power_tick, s});
    memory_region_init_with_ops(&s->iomem[1], s, &tusb_async_ops, s, "tusb-async", UINT32_MAX);
    sysbus_init_mmio(s, &s->iomem[0]);
    sysbus_init_mmio(s, &s->iomem[1]);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in(s, tusb6010_irq, MUSB_LINES + 1);
    s->musb = musb_init(s, 1);
}

void tusb6010_init(TUSBState* s) {
    // The synchronous window has no registers.
    memory_region_init_container(&s->iomem[0], s, "tusb-sync", 0);
}

void tusb6010_class_init(DeviceClass* dc) {
    dc->realize = hook<tusb6010_realize>;
    dc->reset = tusb6010_reset;
}

const TypeRegistration<TUSBState> tusb6010_type{{
    .name = TYPE_TUSB6010,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<tusb6010_init>,
    .class_init = hook<tusb6010_class_init>,
}};

}  // namespace
}  // namespace zova
