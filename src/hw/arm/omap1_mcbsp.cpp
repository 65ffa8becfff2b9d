// The OMAP310 McBSP: the data path of a serial audio port. It derives the receive and transmit rates, signals
// "ready" to the CPU and the DMA, and moves words between its data registers and the attached codec's FIFOs.
// Without a codec that drives the flow, a timer asks for one second of data at a time.

#include "hw/arm/omap1_mcbsp.h"

#include <cstdio>
#include <utility>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/audio/i2s_codec.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

/// Bytes per word for the word-length codes; the codes above 4 are reserved and taken as 32-bit words.
int word_shift(uint16_t control) {
    static constexpr int shift[8] = {0, 1, 1, 2, 2, 2, 2, 2};
    return shift[(control >> 5) & 7];
}

void omap_mcbsp_intr_update(OmapMcbspState* s) {
    int irq = 0;
    switch ((s->spcr[0] >> 4) & 3) {             // RINTM
    case 0: irq = (s->spcr[0] >> 1) & 1; break;  // RRDY
    case 3: irq = (s->spcr[0] >> 3) & 1; break;  // RSYNCERR
    default: irq = 0; break;
    }
    if (irq) {
        zova_irq_pulse(s->rxirq);
    }
    switch ((s->spcr[1] >> 4) & 3) {             // XINTM
    case 0: irq = (s->spcr[1] >> 1) & 1; break;  // XRDY
    case 3: irq = (s->spcr[1] >> 3) & 1; break;  // XSYNCERR
    default: irq = 0; break;
    }
    if (irq) {
        zova_irq_pulse(s->txirq);
    }
}

void omap_mcbsp_rx_newdata(OmapMcbspState* s) {
    if ((s->spcr[0] >> 1) & 1) {  // RRDY
        s->spcr[0] |= 1 << 2;     // RFULL
    }
    s->spcr[0] |= 1 << 1;  // RRDY
    zova_irq_raise(s->rxdrq);
    omap_mcbsp_intr_update(s);
}

void omap_mcbsp_source_tick(OmapMcbspState* s) {
    if (!s->rx_rate) {
        return;
    }
    if (s->rx_req) {
        log_guest_error("omap_mcbsp_source_tick: Rx FIFO overrun\n");
    }
    s->rx_req = s->rx_rate << word_shift(s->rcr[0]);
    omap_mcbsp_rx_newdata(s);
    timer_arm_ns(&s->source_timer, now_ns() + 1000000000);
}

void omap_mcbsp_rx_start(OmapMcbspState* s) {
    if (!s->codec || !s->codec->rts) {
        omap_mcbsp_source_tick(s);
    } else if (s->codec->in.len) {
        s->rx_req = s->codec->in.len;
        omap_mcbsp_rx_newdata(s);
    }
}

void omap_mcbsp_rx_stop(OmapMcbspState* s) { timer_cancel(&s->source_timer); }

void omap_mcbsp_rx_done(OmapMcbspState* s) {
    s->spcr[0] &= ~(1 << 1);  // RRDY
    zova_irq_lower(s->rxdrq);
    omap_mcbsp_intr_update(s);
}

void omap_mcbsp_tx_newdata(OmapMcbspState* s) {
    s->spcr[1] |= 1 << 1;  // XRDY
    zova_irq_raise(s->txdrq);
    omap_mcbsp_intr_update(s);
}

void omap_mcbsp_sink_tick(OmapMcbspState* s) {
    if (!s->tx_rate) {
        return;
    }
    if (s->tx_req) {
        log_guest_error("omap_mcbsp_sink_tick: Tx FIFO underrun\n");
    }
    s->tx_req = s->tx_rate << word_shift(s->xcr[0]);
    omap_mcbsp_tx_newdata(s);
    timer_arm_ns(&s->sink_timer, now_ns() + 1000000000);
}

void omap_mcbsp_tx_start(OmapMcbspState* s) {
    if (!s->codec || !s->codec->cts) {
        omap_mcbsp_sink_tick(s);
    } else if (s->codec->out.size) {
        s->tx_req = s->codec->out.size;
        omap_mcbsp_tx_newdata(s);
    }
}

void omap_mcbsp_tx_done(OmapMcbspState* s) {
    s->spcr[1] &= ~(1 << 1);  // XRDY
    zova_irq_lower(s->txdrq);
    omap_mcbsp_intr_update(s);
    if (s->codec && s->codec->cts) {
        s->codec->tx_swallow(s->codec->opaque);
    }
}

void omap_mcbsp_tx_stop(OmapMcbspState* s) {
    s->tx_req = 0;
    omap_mcbsp_tx_done(s);
    timer_cancel(&s->sink_timer);
}

int omap_mcbsp_rate(const OmapMcbspState* s, int pcr_bit, int codec_rate) {
    if ((s->srgr[1] & (1 << 13)) && (s->pcr & (1 << pcr_bit))) {  // CLKSM, CLKRM/CLKXM
        if (s->pcr & (1 << 7)) {                                  // SCLKME: the external clock is not modelled
            return 0;
        }
        return 1500000 / ((s->srgr[0] & 0xff) + 1);  // CLKGDV
    }
    return codec_rate;
}

void omap_mcbsp_req_update(OmapMcbspState* s) {
    const int prev_rx_rate = s->rx_rate;
    const int prev_tx_rate = s->tx_rate;
    int rx_rate = 0;
    int tx_rate = 0;
    if (s->spcr[1] & (1 << 6)) {      // GRST
        if (s->spcr[0] & (1 << 0)) {  // RRST
            rx_rate = omap_mcbsp_rate(s, 8, s->codec ? s->codec->rx_rate : 0);
        }
        if (s->spcr[1] & (1 << 0)) {  // XRST
            tx_rate = omap_mcbsp_rate(s, 9, s->codec ? s->codec->tx_rate : 0);
        }
    }
    s->tx_rate = tx_rate;
    s->rx_rate = rx_rate;
    if (s->codec && s->codec->set_rate) {
        s->codec->set_rate(s->codec->opaque, s->rx_rate, s->tx_rate);
    }
    if (!prev_tx_rate && s->tx_rate) {
        omap_mcbsp_tx_start(s);
    } else if (prev_tx_rate && !s->tx_rate) {
        omap_mcbsp_tx_stop(s);
    }
    if (!prev_rx_rate && s->rx_rate) {
        omap_mcbsp_rx_start(s);
    } else if (prev_rx_rate && !s->rx_rate) {
        omap_mcbsp_rx_stop(s);
    }
}

uint64_t omap_mcbsp_read(OmapMcbspState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (offset) {
    case 0x00:                             // DRR2
        if (((s->rcr[0] >> 5) & 7) < 3) {  // RWDLEN1
            return 0x0000;
        }
        [[fallthrough]];
    case 0x02:  // DRR1
        if (s->rx_req < 2) {
            log_guest_error("omap_mcbsp_read: Rx FIFO underrun\n");
            omap_mcbsp_rx_done(s);
        } else {
            s->rx_req -= 2;
            uint16_t ret = 0;
            if (s->codec && s->codec->in.len >= 2) {
                ret = uint16_t(s->codec->in.fifo[s->codec->in.start++] << 8);
                ret |= s->codec->in.fifo[s->codec->in.start++];
                s->codec->in.len -= 2;
            }
            if (!s->rx_req) {
                omap_mcbsp_rx_done(s);
            }
            return ret;
        }
        return 0x0000;
    case 0x04:                     // DXR2
    case 0x06: return 0x0000;      // DXR1
    case 0x08: return s->spcr[1];  // SPCR2
    case 0x0a: return s->spcr[0];  // SPCR1
    case 0x0c: return s->rcr[1];   // RCR2
    case 0x0e: return s->rcr[0];   // RCR1
    case 0x10: return s->xcr[1];   // XCR2
    case 0x12: return s->xcr[0];   // XCR1
    case 0x14: return s->srgr[1];  // SRGR2
    case 0x16: return s->srgr[0];  // SRGR1
    case 0x18: return s->mcr[1];   // MCR2
    case 0x1a: return s->mcr[0];   // MCR1
    case 0x1c: return s->rcer[0];  // RCERA
    case 0x1e: return s->rcer[1];  // RCERB
    case 0x20: return s->xcer[0];  // XCERA
    case 0x22: return s->xcer[1];  // XCERB
    case 0x24: return s->pcr;      // PCR0
    case 0x26: return s->rcer[2];  // RCERC
    case 0x28: return s->rcer[3];  // RCERD
    case 0x2a: return s->xcer[2];  // XCERC
    case 0x2c: return s->xcer[3];  // XCERD
    case 0x2e: return s->rcer[4];  // RCERE
    case 0x30: return s->rcer[5];  // RCERF
    case 0x32: return s->xcer[4];  // XCERE
    case 0x34: return s->xcer[5];  // XCERF
    case 0x36: return s->rcer[6];  // RCERG
    case 0x38: return s->rcer[7];  // RCERH
    case 0x3a: return s->xcer[6];  // XCERG
    case 0x3c: return s->xcer[7];  // XCERH
    default: break;
    }
    log_guest_error("omap_mcbsp_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_mcbsp_writeh(OmapMcbspState* s, hwaddr addr, uint32_t value) {
    const hwaddr offset = addr & 0x7ff;
    switch (offset) {
    case 0x00:  // DRR2
    case 0x02:  // DRR1
        log_guest_error("omap_mcbsp_writeh: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x04:                             // DXR2
        if (((s->xcr[0] >> 5) & 7) < 3) {  // XWDLEN1
            return;
        }
        [[fallthrough]];
    case 0x06:  // DXR1
        if (s->tx_req > 1) {
            s->tx_req -= 2;
            if (s->codec && s->codec->cts && s->codec->out.len + 2 <= s->codec->out.size) {
                s->codec->out.fifo[s->codec->out.len++] = uint8_t(value >> 8);
                s->codec->out.fifo[s->codec->out.len++] = uint8_t(value);
            }
            if (s->tx_req < 2) {
                omap_mcbsp_tx_done(s);
            }
        } else {
            log_guest_error("omap_mcbsp_writeh: Tx FIFO overrun\n");
        }
        return;
    case 0x08:  // SPCR2
        s->spcr[1] &= 0x0002;
        s->spcr[1] |= uint16_t(0x03f9 & value);
        s->spcr[1] |= uint16_t((value & 1) << 2);  // XEMPTY := XRST
        if (~value & 1) {                          // XRST
            s->spcr[1] &= ~6;
        }
        omap_mcbsp_req_update(s);
        return;
    case 0x0a:  // SPCR1
        s->spcr[0] &= 0x0006;
        s->spcr[0] |= uint16_t(0xf8f9 & value);
        if (value & (1 << 15)) {  // DLB
            log_unimp("%s: Digital Loopback mode enable attempt\n", "omap_mcbsp_writeh");
        }
        if (~value & 1) {  // RRST
            s->spcr[0] &= ~6;
            s->rx_req = 0;
            omap_mcbsp_rx_done(s);
        }
        omap_mcbsp_req_update(s);
        return;
    case 0x0c: s->rcr[1] = uint16_t(value & 0xffff); return;  // RCR2
    case 0x0e: s->rcr[0] = uint16_t(value & 0x7fe0); return;  // RCR1
    case 0x10: s->xcr[1] = uint16_t(value & 0xffff); return;  // XCR2
    case 0x12: s->xcr[0] = uint16_t(value & 0x7fe0); return;  // XCR1
    case 0x14:                                                // SRGR2
        s->srgr[1] = uint16_t(value & 0xffff);
        omap_mcbsp_req_update(s);
        return;
    case 0x16:  // SRGR1
        s->srgr[0] = uint16_t(value & 0xffff);
        omap_mcbsp_req_update(s);
        return;
    case 0x18:  // MCR2
        s->mcr[1] = uint16_t(value & 0x03e3);
        if (value & 3) {  // XMCM
            log_unimp("%s: Tx channel selection mode enable attempt\n", "omap_mcbsp_writeh");
        }
        return;
    case 0x1a:  // MCR1
        s->mcr[0] = uint16_t(value & 0x03e1);
        if (value & 1) {  // RMCM
            log_unimp("%s: Rx channel selection mode enable attempt\n", "omap_mcbsp_writeh");
        }
        return;
    case 0x1c: s->rcer[0] = uint16_t(value); return;
    case 0x1e: s->rcer[1] = uint16_t(value); return;
    case 0x20: s->xcer[0] = uint16_t(value); return;
    case 0x22: s->xcer[1] = uint16_t(value); return;
    case 0x24: s->pcr = uint16_t(value & 0x7faf); return;  // PCR0
    case 0x26: s->rcer[2] = uint16_t(value); return;
    case 0x28: s->rcer[3] = uint16_t(value); return;
    case 0x2a: s->xcer[2] = uint16_t(value); return;
    case 0x2c: s->xcer[3] = uint16_t(value); return;
    case 0x2e: s->rcer[4] = uint16_t(value); return;
    case 0x30: s->rcer[5] = uint16_t(value); return;
    case 0x32: s->xcer[4] = uint16_t(value); return;
    case 0x34: s->xcer[5] = uint16_t(value); return;
    case 0x36: s->rcer[6] = uint16_t(value); return;
    case 0x38: s->rcer[7] = uint16_t(value); return;
    case 0x3a: s->xcer[6] = uint16_t(value); return;
    case 0x3c: s->xcer[7] = uint16_t(value); return;
    default: log_guest_error("omap_mcbsp_writeh: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

void omap_mcbsp_writew(OmapMcbspState* s, hwaddr addr, uint32_t value) {
    const hwaddr offset = addr & 0x7ff;
    if (offset == 0x04) {                  // DXR
        if (((s->xcr[0] >> 5) & 7) < 3) {  // XWDLEN1
            return;
        }
        if (s->tx_req > 3) {
            s->tx_req -= 4;
            if (s->codec && s->codec->cts && s->codec->out.len + 4 <= s->codec->out.size) {
                s->codec->out.fifo[s->codec->out.len++] = uint8_t(value >> 24);
                s->codec->out.fifo[s->codec->out.len++] = uint8_t(value >> 16);
                s->codec->out.fifo[s->codec->out.len++] = uint8_t(value >> 8);
                s->codec->out.fifo[s->codec->out.len++] = uint8_t(value);
            }
            if (s->tx_req < 4) {
                omap_mcbsp_tx_done(s);
            }
        } else {
            log_guest_error("omap_mcbsp_writew: Tx FIFO overrun\n");
        }
        return;
    }
    omap_badwidth_write16(s, addr, value);
}

void omap_mcbsp_write(OmapMcbspState* s, hwaddr addr, uint64_t value, unsigned size) {
    switch (size) {
    case 2: omap_mcbsp_writeh(s, addr, uint32_t(value)); return;
    case 4: omap_mcbsp_writew(s, addr, uint32_t(value)); return;
    default: omap_badwidth_write16(s, addr, value); return;
    }
}

constexpr MemoryRegionOps omap_mcbsp_ops{
    .read = hook<omap_mcbsp_read>,
    .write = hook<omap_mcbsp_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_mcbsp_i2s_swallow(OmapMcbspState* s, int, int) {
    if (s->rx_rate) {
        s->rx_req = s->codec->in.len;
        omap_mcbsp_rx_newdata(s);
    }
}

void omap_mcbsp_i2s_start(OmapMcbspState* s, int, int) {
    if (s->tx_rate) {
        s->tx_req = s->codec->out.size;
        omap_mcbsp_tx_newdata(s);
    }
}

}  // namespace

void omap_mcbsp_reset(OmapMcbspState* s) {
    s->spcr.fill(0);
    s->rcr.fill(0);
    s->xcr.fill(0);
    s->srgr[0] = 0x0001;
    s->srgr[1] = 0x2000;
    s->mcr.fill(0);
    s->pcr = 0;
    s->rcer.fill(0);
    s->xcer.fill(0);
    s->tx_req = 0;
    s->rx_req = 0;
    s->tx_rate = 0;
    s->rx_rate = 0;
    timer_cancel(&s->source_timer);
    timer_cancel(&s->sink_timer);
}

OmapMcbspPtr omap_mcbsp_init(MemoryRegion* system_memory, hwaddr base, IRQ* txirq, IRQ* rxirq, IRQ* txdma, IRQ* rxdma,
                             OmapClk*) {
    OmapMcbspPtr owner(new OmapMcbspState);
    OmapMcbspState* s = owner.get();
    s->txirq = txirq;
    s->rxirq = rxirq;
    s->txdrq = txdma;
    s->rxdrq = rxdma;
    timer_setup(&s->sink_timer, ZovaClockType::Virtual, SCALE_NS, {omap_mcbsp_sink_tick, s});
    timer_setup(&s->source_timer, ZovaClockType::Virtual, SCALE_NS, {omap_mcbsp_source_tick, s});
    omap_mcbsp_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mcbsp_ops, s, "omap-mcbsp", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_mcbsp_free(OmapMcbspState* s) {
    timer_cancel(&s->sink_timer);
    timer_cancel(&s->source_timer);
    if (s->codec) {
        zova_free_irq(std::exchange(s->codec->rx_swallow, nullptr));
        zova_free_irq(std::exchange(s->codec->tx_start, nullptr));
    }
    omap_block_retire(s, {&s->iomem});
}

void omap_mcbsp_attach_codec(OmapMcbspState* s, I2SCodec* codec) {
    s->codec = codec;
    codec->rx_swallow = zova_allocate_irq({omap_mcbsp_i2s_swallow, s}, 0);
    codec->tx_start = zova_allocate_irq({omap_mcbsp_i2s_start, s}, 0);
}

}  // namespace zova
