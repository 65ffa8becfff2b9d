// The OMAP2 multichannel SPI controller: each channel exchanges a word with its chip select as soon as its
// transmit register is full and its receive register has room, inside the access that allows it.

#include "hw/ssi/omap_spi.h"

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

constexpr uint32_t SPI_REV = 0x91;

// CHCONF
constexpr uint32_t DMAW = 1 << 14, DMAR = 1 << 15, TURBO = 1 << 19, FORCE = 1 << 20;
// CHSTAT
constexpr uint32_t RXS = 1 << 0, TXS = 1 << 1, EOT = 1 << 2;
// MODULCTRL
constexpr uint32_t SINGLE = 1 << 0, SYSTEST_MODE = 1 << 3;
constexpr uint32_t SYST_FILL = 1 << 11;
constexpr uint32_t IRQ_MASK = 0x1777f;

uint32_t trm(const OmapMcspiChannel* ch) { return (ch->config >> 12) & 3; }

void omap_mcspi_interrupt_update(OmapMcspiState* s) { zova_set_irq(s->irq, (s->irqst & s->irqen) != 0); }

void omap_mcspi_dmarequest_update(OmapMcspiChannel* ch) {
    const bool en = ch->control & 1;
    zova_set_irq(ch->txdrq, en && (ch->config & DMAW) && (ch->status & TXS) && trm(ch) != 1);
    zova_set_irq(ch->rxdrq, en && (ch->config & DMAR) && (ch->status & RXS) && trm(ch) != 2);
}

void omap_mcspi_transfer_run(OmapMcspiState* s, int chnum) {
    OmapMcspiChannel* ch = &s->ch[chnum];
    if (!(ch->control & 1)) {  // EN
        return;
    }
    const bool waiting =
        ((ch->status & RXS) && trm(ch) != 2 && !(ch->config & TURBO)) || ((ch->status & TXS) && trm(ch) != 1);
    if (!waiting) {
        if ((!(s->control & SINGLE) || (ch->config & FORCE)) && ch->txrx) {
            ch->rx = ch->txrx(ch->opaque, ch->tx, int((ch->config >> 7) & 0x1f) + 1);
        }
        ch->tx = 0;
        ch->status |= EOT | TXS;
        if (trm(ch) != 2) {
            ch->status |= RXS;
        }
    }
    if ((ch->status & RXS) && trm(ch) != 2 && !(ch->config & TURBO)) {
        s->irqst |= 1u << (2 + 4 * chnum);  // RX_FULL
    }
    if ((ch->status & TXS) && trm(ch) != 1) {
        s->irqst |= 1u << (4 * chnum);  // TX_EMPTY
    }
    omap_mcspi_interrupt_update(s);
    omap_mcspi_dmarequest_update(ch);
}

uint64_t omap_mcspi_read(OmapMcspiState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x00: return SPI_REV;       // MCSPI_REVISION
    case 0x10: return s->sysconfig;  // MCSPI_SYSCONFIG
    case 0x14: return 1;             // MCSPI_SYSSTATUS: reset done
    case 0x18: return s->irqst;      // MCSPI_IRQSTATUS
    case 0x1c: return s->irqen;      // MCSPI_IRQENABLE
    case 0x20: return s->wken;       // MCSPI_WAKEUPENABLE
    case 0x24: return s->systest;    // MCSPI_SYST
    case 0x28: return s->control;    // MCSPI_MODULCTRL
    default: break;
    }
    if (addr >= 0x2c && addr < 0x2c + 4 * 0x14) {
        const int ch = int((addr - 0x2c) / 0x14);
        OmapMcspiChannel* c = &s->ch[ch];
        switch ((addr - 0x2c) % 0x14) {
        case 0x00: return c->config;   // MCSPI_CHCONF
        case 0x04: return c->status;   // MCSPI_CHSTAT
        case 0x08: return c->control;  // MCSPI_CHCTRL
        case 0x0c: return c->tx;       // MCSPI_TX
        case 0x10: {                   // MCSPI_RX
            c->status &= ~RXS;
            const uint32_t ret = c->rx;
            omap_mcspi_transfer_run(s, ch);
            return ret;
        }
        default: break;
        }
    }
    log_guest_error("omap_mcspi_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_mcspi_write(OmapMcspiState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (size != 4) {
        omap_badwidth_write32(s, addr, value64);
        return;
    }
    switch (addr) {
    case 0x00:  // MCSPI_REVISION
    case 0x14:  // MCSPI_SYSSTATUS
        log_guest_error("omap_mcspi_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x10:                   // MCSPI_SYSCONFIG
        if (value & (1 << 1)) {  // SOFTRESET
            omap_mcspi_reset(s);
        }
        s->sysconfig = value & 0x31d;
        return;
    case 0x18:  // MCSPI_IRQSTATUS
        if (!((s->control & SYSTEST_MODE) && (s->systest & SYST_FILL))) {
            s->irqst &= ~value;
            omap_mcspi_interrupt_update(s);
        }
        return;
    case 0x1c:  // MCSPI_IRQENABLE
        s->irqen = value & IRQ_MASK;
        omap_mcspi_interrupt_update(s);
        return;
    case 0x20: s->wken = value & 1; return;  // MCSPI_WAKEUPENABLE
    case 0x24:                               // MCSPI_SYST
        if (s->control & SYSTEST_MODE) {
            if (value & SYST_FILL) {
                s->irqst |= IRQ_MASK;
                omap_mcspi_interrupt_update(s);
            }
        }
        s->systest = value & 0xfff;
        return;
    case 0x28:  // MCSPI_MODULCTRL
        if (value & SYSTEST_MODE) {
            if (s->systest & SYST_FILL) {
                s->irqst |= IRQ_MASK;
                omap_mcspi_interrupt_update(s);
            }
        }
        s->control = value & 0xf;
        return;
    default: break;
    }
    if (addr >= 0x2c && addr < 0x2c + 4 * 0x14) {
        const int ch = int((addr - 0x2c) / 0x14);
        OmapMcspiChannel* c = &s->ch[ch];
        switch ((addr - 0x2c) % 0x14) {
        case 0x00:  // MCSPI_CHCONF
            if ((value ^ c->config) & (DMAW | DMAR)) {
                c->config = (c->config & ~(DMAW | DMAR)) | (value & (DMAW | DMAR));
                omap_mcspi_dmarequest_update(c);
            }
            if (((value >> 12) & 3) == 3) {
                log_guest_error("omap_mcspi_write: invalid TRM value (3)\n");
            }
            if (((value >> 7) & 0x1f) < 3) {
                log_guest_error("omap_mcspi_write: invalid WL value (%lx)\n", uint64_t((value >> 7) & 0x1f));
            }
            c->config = value & 0x7fffff;
            return;
        case 0x04:  // MCSPI_CHSTAT
        case 0x10:  // MCSPI_RX
            log_guest_error("omap_mcspi_write: Read-only register %#08lx\n", uint64_t(addr));
            return;
        case 0x08:                          // MCSPI_CHCTRL
            if (value & ~c->control & 1) {  // EN
                c->control |= 1;
                omap_mcspi_transfer_run(s, ch);
            } else {
                c->control = value & 1;
            }
            return;
        case 0x0c:  // MCSPI_TX
            c->tx = value;
            c->status &= ~TXS;
            omap_mcspi_transfer_run(s, ch);
            return;
        default: break;
        }
    }
    log_guest_error("omap_mcspi_write: Bad register %#08lx\n", uint64_t(addr));
}

constexpr MemoryRegionOps omap_mcspi_ops{
    .read = hook<omap_mcspi_read>,
    .write = hook<omap_mcspi_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

void omap_mcspi_reset(OmapMcspiState* s) {
    s->sysconfig = 0;
    s->systest = 0;
    s->irqst = 0;
    s->irqen = 0;
    s->wken = 0;
    s->control = 4;
    for (OmapMcspiChannel& ch : s->ch) {
        ch.config = 0x060000;
        ch.status = 2;  // TXS
        ch.control = 0;
        zova_irq_lower(ch.txdrq);
        omap_mcspi_dmarequest_update(&ch);
    }
    omap_mcspi_interrupt_update(s);
}

OmapMcspiPtr omap_mcspi_init(OmapTargetAgent* ta, int chnum, IRQ* irq, IRQ** drq) {
    OmapMcspiPtr owner(new OmapMcspiState);
    OmapMcspiState* s = owner.get();
    s->irq = irq;
    s->chnum = chnum;
    for (int i = 0; i < chnum; i++) {
        s->ch[i].txdrq = drq[2 * i];
        s->ch[i].rxdrq = drq[2 * i + 1];
    }
    omap_mcspi_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mcspi_ops, s, "omap.mcspi", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

void omap_mcspi_free(OmapMcspiState* s) { omap_block_retire(s, {&s->iomem}); }

void omap_mcspi_attach(OmapMcspiState* s, OmapMcspiExchange txrx, void* opaque, int chipselect) {
    if (chipselect < 0 || chipselect >= s->chnum) {
        hardware_error("%s: Bad chipselect %i\n", "omap_mcspi_attach", chipselect);
    }
    s->ch[chipselect].txrx = txrx;
    s->ch[chipselect].opaque = opaque;
}

}  // namespace zova
