// The OMAP I2C master: up to four bytes move through a small FIFO per step, counted against the programmed
// count, with ready bits, an interrupt line and a receive and a transmit DMA request. Revisions from 0x34 are
// the OMAP2 form: status bits are cleared by writing them, and there is no interrupt vector register.

#include "hw/i2c/omap_i2c.h"

#include <bit>

#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct OmapI2CState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* drq[2] = {};
    I2CBus* bus = nullptr;

    uint8_t revision = 0;
    OmapClk* iclk = nullptr;
    OmapClk* fclk = nullptr;

    uint8_t mask = 0;
    uint16_t stat = 0;
    uint16_t dma = 0;
    uint16_t count = 0;
    int count_cur = 0;
    uint32_t fifo = 0;
    int rxlen = 0;
    int txlen = 0;
    uint16_t control = 0;
    uint16_t addr[2] = {};
    uint8_t divider = 0;
    uint8_t times[2] = {};
    uint16_t test = 0;
};

namespace {

constexpr ObjectCast<OmapI2CState> OMAP_I2C{TYPE_OMAP_I2C};

// The revision from which the controller takes the OMAP2 form.
constexpr uint8_t OMAP2_INTR_REV = 0x34;
constexpr uint8_t OMAP2_GC_REV = 0x34;

enum : uint16_t {
    AL = 1 << 0,
    NACK = 1 << 1,
    ARDY = 1 << 2,
    RRDY = 1 << 3,
    XRDY = 1 << 4,
    XUDF = 1 << 10,
    ROVR = 1 << 11,
    BB = 1 << 12,
    SBD = 1 << 15,
};
enum : uint16_t {
    STT = 1 << 0,
    STP = 1 << 1,
    RM = 1 << 2,
    XA = 1 << 8,
    TRX = 1 << 9,
    MST = 1 << 10,
    BE = 1 << 14,
    I2C_EN = 1 << 15,
};
constexpr uint16_t RDMA_EN = 1 << 15, XDMA_EN = 1 << 7;
constexpr uint16_t ST_EN = 1 << 15, SBB = 1 << 11;

void omap_i2c_interrupts_update(OmapI2CState* s) {
    zova_set_irq(s->irq, (s->stat & s->mask) != 0);
    if ((s->dma >> 15) & 1) {                         // RDMA_EN
        zova_set_irq(s->drq[0], (s->stat >> 3) & 1);  // RRDY
    }
    if ((s->dma >> 7) & 1) {                          // XDMA_EN
        zova_set_irq(s->drq[1], (s->stat >> 4) & 1);  // XRDY
    }
}

void omap_i2c_fifo_run(OmapI2CState* s) {
    int ack = 1;
    if (!i2c_bus_busy(s->bus)) {
        return;
    }
    if ((s->control >> 2) & 1) {      // RM
        if ((s->control >> 1) & 1) {  // STP
            i2c_end_transfer(s->bus);
            s->control &= ~STP;
            s->count_cur = s->count;
            s->txlen = 0;
        } else if ((s->control >> 9) & 1) {  // TRX
            while (ack && s->txlen) {
                ack = i2c_send(s->bus, uint8_t(s->fifo >> ((--s->txlen) << 3))) >= 0;
            }
            s->stat |= XRDY;
        } else {
            while (s->rxlen < 4) {
                s->fifo |= uint32_t(i2c_recv(s->bus)) << ((s->rxlen++) << 3);
            }
            s->stat |= RRDY;
        }
    } else {
        if ((s->control >> 9) & 1) {  // TRX
            while (ack && s->count_cur && s->txlen) {
                ack = i2c_send(s->bus, uint8_t(s->fifo >> ((--s->txlen) << 3))) >= 0;
                s->count_cur--;
            }
            if (ack && s->count_cur) {
                s->stat |= XRDY;
            } else {
                s->stat &= ~XRDY;
            }
            if (!s->count_cur) {
                s->stat |= ARDY;
                s->control &= ~MST;
            }
        } else {
            while (s->count_cur && s->rxlen < 4) {
                s->fifo |= uint32_t(i2c_recv(s->bus)) << ((s->rxlen++) << 3);
                s->count_cur--;
            }
            if (s->rxlen) {
                s->stat |= RRDY;
            } else {
                s->stat &= ~RRDY;
            }
        }
        if (!s->count_cur) {
            if ((s->control >> 1) & 1) {  // STP
                i2c_end_transfer(s->bus);
                s->control &= ~STP;
                s->count_cur = s->count;
                s->txlen = 0;
            } else {
                s->stat |= ARDY;
                s->control &= ~MST;
            }
        }
    }
    if (!ack) {
        s->stat |= NACK;
        s->control &= ~STP;
    }
}

void omap_i2c_reset(OmapI2CState* s) {
    s->mask = 0;
    s->stat = 0;
    s->dma = 0;
    s->count = 0;
    s->count_cur = 0;
    s->fifo = 0;
    s->rxlen = 0;
    s->txlen = 0;
    s->control = 0;
    s->addr[0] = 0;
    s->addr[1] = 0;
    s->divider = 0;
    s->times[0] = 0;
    s->times[1] = 0;
    s->test = 0;
}

uint32_t omap_i2c_read(OmapI2CState* s, hwaddr addr) {
    const hwaddr offset = addr & 0x7ff;
    switch (offset) {
    case 0x00: return s->revision;                             // I2C_REV
    case 0x04: return s->mask;                                 // I2C_IE
    case 0x08: return s->stat | (i2c_bus_busy(s->bus) << 12);  // I2C_STAT
    case 0x0c:                                                 // I2C_IV
        if (s->revision >= OMAP2_INTR_REV) {
            break;
        }
        {
            const uint16_t pending = s->stat & s->mask;
            const int ret = pending ? std::countr_zero(pending) + 1 : 0;
            if (ret) {
                s->stat ^= uint16_t(1u << (ret - 1));
            }
            omap_i2c_interrupts_update(s);
            return uint32_t(ret);
        }
    case 0x10: return (s->control >> 15) & 1;  // I2C_SYSS
    case 0x14: return s->dma;                  // I2C_BUF
    case 0x18: return uint32_t(s->count_cur);  // I2C_CNT
    case 0x1c: {                               // I2C_DATA
        uint16_t ret = 0;
        if (s->control & BE) {
            ret = uint16_t(((s->fifo >> 8) & 0xff) | ((s->fifo & 0xff) << 8));
        } else {
            ret = uint16_t(s->fifo & 0xffff);
        }
        if (s->rxlen == 1) {
            s->stat |= SBD;
            s->rxlen = 0;
        } else if (s->rxlen > 1) {
            if (s->rxlen > 2) {
                s->fifo >>= 16;
            }
            s->rxlen -= 2;
        }
        if (!s->rxlen) {
            s->stat &= ~RRDY;
            if (((s->control >> 10) & 1) && !((s->control >> 9) & 1)) {  // MST, !TRX
                s->stat |= ARDY;
                s->control &= ~MST;
            }
        }
        s->stat &= ~ROVR;
        omap_i2c_fifo_run(s);
        omap_i2c_interrupts_update(s);
        return ret;
    }
    case 0x20: return 0;            // I2C_SYSC
    case 0x24: return s->control;   // I2C_CON
    case 0x28: return s->addr[0];   // I2C_OA
    case 0x2c: return s->addr[1];   // I2C_SA
    case 0x30: return s->divider;   // I2C_PSC
    case 0x34: return s->times[0];  // I2C_SCLL
    case 0x38: return s->times[1];  // I2C_SCLH
    case 0x3c:                      // I2C_SYSTEST
        if (s->test & ST_EN) {
            s->test ^= 0xa;
            return s->test;
        }
        return s->test & 0xcff0;
    default: break;
    }
    log_guest_error("omap_i2c_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_i2c_write(OmapI2CState* s, hwaddr addr, uint32_t value) {
    const hwaddr offset = addr & 0x7ff;
    switch (offset) {
    case 0x00:  // I2C_REV
    case 0x0c:  // I2C_IV
    case 0x10:  // I2C_SYSS
        log_guest_error("omap_i2c_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x04: s->mask = uint8_t(value & (s->revision < OMAP2_GC_REV ? 0x1f : 0x3f)); break;  // I2C_IE
    case 0x08:                                                                                // I2C_STAT
        if (s->revision < OMAP2_INTR_REV) {
            log_guest_error("omap_i2c_write: Read-only register %#08lx\n", uint64_t(addr));
            return;
        }
        // RRDY and XRDY are reset by hardware; only the others are cleared by writing them.
        s->stat &= uint16_t(~(value & 0x27));
        omap_i2c_interrupts_update(s);
        break;
    case 0x14:  // I2C_BUF
        s->dma = uint16_t(value & 0x8080);
        if (value & RDMA_EN) {
            s->mask &= ~(1 << 3);  // RRDY_IE
        }
        if (value & XDMA_EN) {
            s->mask &= ~(1 << 4);  // XRDY_IE
        }
        break;
    case 0x18: s->count = uint16_t(value); break;  // I2C_CNT
    case 0x1c:                                     // I2C_DATA
        if (s->txlen > 2) {
            break;
        }
        s->fifo <<= 16;
        s->txlen += 2;
        if (s->control & BE) {
            s->fifo |= value & 0xffff;
        } else {
            s->fifo |= ((value >> 8) & 0xff) | ((value & 0xff) << 8);
        }
        s->stat &= ~XUDF;
        if (s->txlen > 2) {
            s->stat &= ~XRDY;
        }
        omap_i2c_fifo_run(s);
        omap_i2c_interrupts_update(s);
        break;
    case 0x20:  // I2C_SYSC
        if (s->revision < OMAP2_INTR_REV) {
            log_guest_error("omap_i2c_write: Bad register %#08lx\n", uint64_t(addr));
            return;
        }
        if (value & 2) {
            omap_i2c_reset(s);
        }
        break;
    case 0x24:  // I2C_CON
        s->control = uint16_t(value & 0xcf87);
        if (!(value & I2C_EN)) {
            if (s->revision < OMAP2_INTR_REV) {
                omap_i2c_reset(s);
            }
            break;
        }
        if ((value & MST) == 0) {
            log_unimp("%s: I^2C slave mode not supported\n", "omap_i2c_write");
            break;
        }
        if ((value & MST) && (value & XA)) {
            log_unimp("%s: 10-bit addressing mode not supported\n", "omap_i2c_write");
            break;
        }
        if ((value & MST) && (value & STT)) {
            const int nack = !!i2c_start_transfer(s->bus, uint8_t(s->addr[1]), !(value & TRX));
            s->stat |= NACK & -nack;
            s->control &= ~STT;
            s->fifo = 0;
            if (nack) {
                s->control &= ~STP;
            } else {
                s->count_cur = s->count;
                omap_i2c_fifo_run(s);
            }
            omap_i2c_interrupts_update(s);
        }
        break;
    case 0x28: s->addr[0] = uint16_t(value & 0x3ff); break;  // I2C_OA
    case 0x2c: s->addr[1] = uint16_t(value & 0x3ff); break;  // I2C_SA
    case 0x30: s->divider = uint8_t(value); break;           // I2C_PSC
    case 0x34: s->times[0] = uint8_t(value); break;          // I2C_SCLL
    case 0x38: s->times[1] = uint8_t(value); break;          // I2C_SCLH
    case 0x3c:                                               // I2C_SYSTEST
        s->test = uint16_t(value & 0xf80f);
        if (value & SBB && s->revision >= OMAP2_INTR_REV) {
            s->stat |= 0x3f;
            omap_i2c_interrupts_update(s);
        }
        if (value & ST_EN) {
            log_unimp("%s: System Test not supported\n", "omap_i2c_write");
        }
        break;
    default: log_guest_error("omap_i2c_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

void omap_i2c_writeb(OmapI2CState* s, hwaddr addr, uint32_t value) {
    const hwaddr offset = addr & 0x7ff;
    switch (offset) {
    case 0x1c:  // I2C_DATA
        if (s->txlen > 2) {
            break;
        }
        s->fifo <<= 8;
        s->txlen += 1;
        s->fifo |= value & 0xff;
        s->stat &= ~XUDF;
        if (s->txlen > 2) {
            s->stat &= ~XRDY;
        }
        omap_i2c_fifo_run(s);
        omap_i2c_interrupts_update(s);
        break;
    default: log_guest_error("omap_i2c_writeb: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

uint64_t omap_i2c_readfn(OmapI2CState* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 2: return omap_i2c_read(s, addr);
    default: return omap_badwidth_read16(s, addr);
    }
}

void omap_i2c_writefn(OmapI2CState* s, hwaddr addr, uint64_t value, unsigned size) {
    switch (size) {
    case 1: omap_i2c_writeb(s, addr, uint32_t(value)); return;  // only the data register takes bytes
    case 2: omap_i2c_write(s, addr, uint32_t(value)); return;
    default: omap_badwidth_write16(s, addr, value); return;
    }
}

constexpr MemoryRegionOps omap_i2c_ops{
    .read = hook<omap_i2c_readfn>,
    .write = hook<omap_i2c_writefn>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void omap_i2c_init(OmapI2CState* s) {
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->drq[0]);
    sysbus_init_irq(s, &s->drq[1]);
    s->bus = i2c_init_bus(s, {});
}

void omap_i2c_realize(OmapI2CState* s, Error** errp) {
    memory_region_init_with_ops(&s->iomem, s, &omap_i2c_ops, s, "omap.i2c",
                                (s->revision < OMAP2_INTR_REV) ? 0x800 : 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    if (!s->fclk) {
        error_set_msg(errp, "omap_i2c: fclk not connected");
        return;
    }
    if (s->revision >= OMAP2_INTR_REV && !s->iclk) {
        // Note that OMAP1 doesn't have a separate interface clock.
        error_set_msg(errp, "omap_i2c: iclk not connected");
    }
}

constexpr Property omap_i2c_properties[] = {PROPERTY(OmapI2CState, revision, "revision", uint8_t(0))};

void omap_i2c_class_init(DeviceClass* dc) {
    device_class_set_props(dc, omap_i2c_properties);
    dc->reset = hook<omap_i2c_reset>;
    dc->realize = hook<omap_i2c_realize>;
    dc->user_creatable = false;
}

const TypeRegistration<OmapI2CState> omap_i2c_type{{
    .name = TYPE_OMAP_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<omap_i2c_init>,
    .class_init = hook<omap_i2c_class_init>,
}};

}  // namespace

void omap_i2c_set_iclk(Device* i2c, OmapClk* clk) { OMAP_I2C(i2c)->iclk = clk; }
void omap_i2c_set_fclk(Device* i2c, OmapClk* clk) { OMAP_I2C(i2c)->fclk = clk; }
I2CBus* omap_i2c_bus(Device* i2c) { return OMAP_I2C(i2c)->bus; }

}  // namespace zova
