// The OMAP I2C master: up to four bytes move through a small FIFO per step, counted against the programmed
// count, with ready bits, an interrupt line and a receive and a transmit DMA request. Revisions from 0x34 are
// the OMAP2 form: status bits are cleared by writing them, and there is no interrupt vector register.

#include "hw/i2c/omap_i2c.h"

#include <bit>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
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
    if (s->dma & RDMA_EN) {
        zova_set_irq(s->drq[0], (s->stat & RRDY) != 0);
    }
    if (s->dma & XDMA_EN) {
        zova_set_irq(s->drq[1], (s->stat & XRDY) != 0);
    }
}

void omap_i2c_fifo_run(OmapI2CState* s) {
    int ack = 1;
    if (!i2c_bus_busy(s->bus)) {
        return;
    }
    if (s->control & RM) {
        if (s->control & STP) {
            i2c_end_transfer(s->bus);
            s->control &= ~STP;
            s->count_cur = s->count;
            s->txlen = 0;
        } else if (s->control & TRX) {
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
        if (s->control & TRX) {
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
            if (s->control & STP) {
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

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField STAT_BB{12};
constexpr uint16_t STAT_CLEARED_BY_WRITE = 0x27;  // RRDY and XRDY are reset by hardware
constexpr uint16_t IE_RRDY = 1 << 3, IE_XRDY = 1 << 4;
constexpr uint32_t BUF_KEPT = RDMA_EN | XDMA_EN;
constexpr uint32_t CON_KEPT = 0xcf87;
constexpr uint32_t ADDRESS_KEPT = 0x3ff;
constexpr BitField SYSC_SRST{1};
constexpr uint32_t SYSTEST_KEPT = 0xf80f;
constexpr uint16_t SYSTEST_TOGGLED = 0xa;  // SCL_O and SDA_O, which a test read flips
constexpr uint16_t SYSTEST_READ = 0xcff0;

bool omap_i2c_is_omap2(const OmapI2CState* s) { return s->revision >= OMAP2_INTR_REV; }

uint32_t omap_i2c_rev_read(OmapI2CState* s, hwaddr, uint32_t) { return s->revision; }

uint32_t omap_i2c_ie_write(OmapI2CState* s, hwaddr, uint32_t value) {
    return value & (s->revision < OMAP2_GC_REV ? 0x1f : 0x3f);
}

uint32_t omap_i2c_stat_read(OmapI2CState* s, hwaddr, uint32_t) {
    return s->stat | uint32_t(STAT_BB.make(i2c_bus_busy(s->bus)));
}

// Only the OMAP2 controller clears status bits that are written.
void omap_i2c_stat_written(OmapI2CState* s, hwaddr offset, uint32_t, uint32_t value) {
    if (!omap_i2c_is_omap2(s)) {
        register_map_log_read_only("omap_i2c_write", offset);
        return;
    }
    s->stat &= uint16_t(~(value & STAT_CLEARED_BY_WRITE));
    omap_i2c_interrupts_update(s);
}

// The OMAP1 interrupt vector: the lowest pending source, whose bit the read clears. The OMAP2 controller has none.
uint32_t omap_i2c_iv_read(OmapI2CState* s, hwaddr offset, uint32_t) {
    if (omap_i2c_is_omap2(s)) {
        register_map_log_bad_offset("omap_i2c_read", offset, false);
        return 0;
    }
    const uint16_t pending = s->stat & s->mask;
    const int ret = pending ? std::countr_zero(pending) + 1 : 0;
    if (ret) {
        s->stat ^= uint16_t(1u << (ret - 1));
    }
    omap_i2c_interrupts_update(s);
    return uint32_t(ret);
}

uint32_t omap_i2c_syss_read(OmapI2CState* s, hwaddr, uint32_t) { return (s->control & I2C_EN) ? 1 : 0; }

void omap_i2c_buf_written(OmapI2CState* s, hwaddr, uint32_t, uint32_t value) {
    if (value & RDMA_EN) {
        s->mask &= uint8_t(~IE_RRDY);
    }
    if (value & XDMA_EN) {
        s->mask &= uint8_t(~IE_XRDY);
    }
}

uint32_t omap_i2c_cnt_read(OmapI2CState* s, hwaddr, uint32_t) { return uint32_t(s->count_cur); }

void omap_i2c_cnt_written(OmapI2CState* s, hwaddr, uint32_t, uint32_t value) { s->count = uint16_t(value); }

uint32_t omap_i2c_data_read(OmapI2CState* s, hwaddr, uint32_t) {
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
        if ((s->control & MST) && !(s->control & TRX)) {
            s->stat |= ARDY;
            s->control &= ~MST;
        }
    }
    s->stat &= ~ROVR;
    omap_i2c_fifo_run(s);
    omap_i2c_interrupts_update(s);
    return ret;
}

void omap_i2c_data_written(OmapI2CState* s, hwaddr, uint32_t, uint32_t value) {
    if (s->txlen > 2) {
        return;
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
}

// The OMAP1 controller has no system control register.
void omap_i2c_sysc_written(OmapI2CState* s, hwaddr offset, uint32_t, uint32_t value) {
    if (!omap_i2c_is_omap2(s)) {
        register_map_log_bad_offset("omap_i2c_write", offset, true);
        return;
    }
    if (SYSC_SRST.get(value)) {
        omap_i2c_reset(s);
    }
}

void omap_i2c_con_written(OmapI2CState* s, hwaddr, uint32_t, uint32_t value) {
    if (!(value & I2C_EN)) {
        if (!omap_i2c_is_omap2(s)) {
            omap_i2c_reset(s);
        }
        return;
    }
    if ((value & MST) == 0) {
        log_unimp("omap_i2c_write: I^2C slave mode not supported\n");
        return;
    }
    if ((value & MST) && (value & XA)) {
        log_unimp("omap_i2c_write: 10-bit addressing mode not supported\n");
        return;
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
}

// A read in test mode flips the clock and data outputs.
uint32_t omap_i2c_systest_read(OmapI2CState* s, hwaddr, uint32_t) {
    if (s->test & ST_EN) {
        s->test ^= SYSTEST_TOGGLED;
        return s->test;
    }
    return s->test & SYSTEST_READ;
}

void omap_i2c_systest_written(OmapI2CState* s, hwaddr, uint32_t, uint32_t value) {
    if (value & SBB && omap_i2c_is_omap2(s)) {
        s->stat |= 0x3f;
        omap_i2c_interrupts_update(s);
    }
    if (value & ST_EN) {
        log_unimp("omap_i2c_write: System Test not supported\n");
    }
}

// The controller's registers are reset by omap_i2c_reset, with the FIFO and counters that no register shows.
constexpr RegisterRow<OmapI2CState> omap_i2c_rows[] = {
    {.offset = 0x00, .name = "I2C_REV", .ro = RO, .post_read = omap_i2c_rev_read},
    {.offset = 0x04, .name = "I2C_IE", .field = register_field<&OmapI2CState::mask>, .pre_write = omap_i2c_ie_write},
    {.offset = 0x08, .name = "I2C_STAT", .post_write = omap_i2c_stat_written, .post_read = omap_i2c_stat_read},
    {.offset = 0x0c, .name = "I2C_IV", .ro = RO, .post_read = omap_i2c_iv_read},
    {.offset = 0x10, .name = "I2C_SYSS", .ro = RO, .post_read = omap_i2c_syss_read},
    {.offset = 0x14,
     .name = "I2C_BUF",
     .field = register_field<&OmapI2CState::dma>,
     .ro = ~BUF_KEPT,
     .post_write = omap_i2c_buf_written},
    {.offset = 0x18, .name = "I2C_CNT", .post_write = omap_i2c_cnt_written, .post_read = omap_i2c_cnt_read},
    {.offset = 0x1c, .name = "I2C_DATA", .post_write = omap_i2c_data_written, .post_read = omap_i2c_data_read},
    {.offset = 0x20, .name = "I2C_SYSC", .post_write = omap_i2c_sysc_written},
    {.offset = 0x24,
     .name = "I2C_CON",
     .field = register_field<&OmapI2CState::control>,
     .ro = ~CON_KEPT,
     .post_write = omap_i2c_con_written},
    {.offset = 0x28, .name = "I2C_OA", .field = register_field<&OmapI2CState::addr, 0>, .ro = ~ADDRESS_KEPT},
    {.offset = 0x2c, .name = "I2C_SA", .field = register_field<&OmapI2CState::addr, 1>, .ro = ~ADDRESS_KEPT},
    {.offset = 0x30, .name = "I2C_PSC", .field = register_field<&OmapI2CState::divider>},
    {.offset = 0x34, .name = "I2C_SCLL", .field = register_field<&OmapI2CState::times, 0>},
    {.offset = 0x38, .name = "I2C_SCLH", .field = register_field<&OmapI2CState::times, 1>},
    {.offset = 0x3c,
     .name = "I2C_SYSTEST",
     .field = register_field<&OmapI2CState::test>,
     .ro = ~SYSTEST_KEPT,
     .post_write = omap_i2c_systest_written,
     .post_read = omap_i2c_systest_read},
};
static_assert(register_rows_valid(omap_i2c_rows));

// The registers repeat every 0x800 bytes.
constexpr RegisterMap<OmapI2CState> omap_i2c_map{
    .rows = omap_i2c_rows, .read_prefix = "omap_i2c_read", .write_prefix = "omap_i2c_write", .window = 0x800};

// A byte written to the data register goes into the transmit FIFO, which holds two.
void omap_i2c_data_byte_written(OmapI2CState* s, hwaddr, uint32_t, uint32_t value) {
    if (s->txlen > 2) {
        return;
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
}

// Only the data register takes bytes, and only written.
constexpr RegisterRow<OmapI2CState> omap_i2c_byte_rows[] = {
    {.offset = 0x1c, .name = "I2C_DATA", .post_write = omap_i2c_data_byte_written},
};
static_assert(register_rows_valid(omap_i2c_byte_rows));

constexpr RegisterMap<OmapI2CState> omap_i2c_byte_map{
    .rows = omap_i2c_byte_rows, .read_prefix = "omap_i2c_readb", .write_prefix = "omap_i2c_writeb", .window = 0x800};

uint64_t omap_i2c_readfn(OmapI2CState* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 2: return register_map_read(omap_i2c_map, s, addr, size);
    default: return omap_badwidth_read16(s, addr);
    }
}

void omap_i2c_writefn(OmapI2CState* s, hwaddr addr, uint64_t value, unsigned size) {
    switch (size) {
    case 1: register_map_write(omap_i2c_byte_map, s, addr, uint32_t(value), size); return;
    case 2: register_map_write(omap_i2c_map, s, addr, uint32_t(value), size); return;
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
