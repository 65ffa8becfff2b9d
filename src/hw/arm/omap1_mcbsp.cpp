// The OMAP310 McBSP: the data path of a serial audio port. It derives the receive and transmit rates, signals
// "ready" to the CPU and the DMA, and moves words between its data registers and the attached codec's FIFOs.
// Without a codec that drives the flow, a timer asks for one second of data at a time.

#include "hw/arm/omap1_mcbsp.h"

#include <cstdio>
#include <utility>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/audio/i2s_codec.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

/// Bytes per word for the word-length codes; the codes above 4 are reserved and taken as 32-bit words.
int word_shift(uint16_t control) {
    // The result is a shift, not a count: 1 << shift is the number of bytes. With control 0x0020
    // the code is 1, the shift is 1 and a word takes 2 bytes.
    static constexpr int shift[8] = {0, 1, 1, 2, 2, 2, 2, 2};
    return shift[(control >> 5) & 7];
}

// Looks at both directions on each call, so a receive event also pulses the transmit interrupt if
// its condition still holds. The lines are pulsed, not held, and modes 1 and 2 give no interrupt.
// Callers must have updated the status bits first.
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
    // RRDY still being set means the guest has not drained the previous data. The test has to come
    // before RRDY is set below, or RFULL would be set each time.
    if ((s->spcr[0] >> 1) & 1) {  // RRDY
        s->spcr[0] |= 1 << 2;     // RFULL
    }
    s->spcr[0] |= 1 << 1;  // RRDY
    // Unlike the interrupt, the DMA request is a level: it stays up until omap_mcbsp_rx_done
    // lowers it.
    zova_irq_raise(s->rxdrq);
    omap_mcbsp_intr_update(s);
}

void omap_mcbsp_source_tick(OmapMcbspState* s) {
    // Returning without arming the timer ends the chain of ticks, so a port with rate 0 does not
    // wake up again.
    if (!s->rx_rate) {
        return;
    }
    // Bytes left from the last tick were not read in time. They are reported, and the new count
    // replaces the old one without adding to it.
    if (s->rx_req) {
        log_guest_error("omap_mcbsp_source_tick: Rx FIFO overrun\n");
    }
    // The count is in bytes. At 8000 words a second with 16-bit words it is 8000 << 1, or 16000,
    // which the guest takes in 8000 reads of DRR1.
    s->rx_req = s->rx_rate << word_shift(s->rcr[0]);
    omap_mcbsp_rx_newdata(s);
    timer_arm_ns(&s->source_timer, now_ns() + 1000000000);
}

void omap_mcbsp_rx_start(OmapMcbspState* s) {
    // Without a codec, or with one that does not set rts, the timer paces the data. Otherwise the
    // amount queued in the codec is offered, and if that is nothing, the port waits for the codec
    // to signal through omap_mcbsp_i2s_swallow.
    if (!s->codec || !s->codec->rts) {
        omap_mcbsp_source_tick(s);
    } else if (s->codec->in.len) {
        s->rx_req = s->codec->in.len;
        omap_mcbsp_rx_newdata(s);
    }
}

// Ends the timer and nothing more: the bytes already offered can still be read.
void omap_mcbsp_rx_stop(OmapMcbspState* s) { timer_cancel(&s->source_timer); }

void omap_mcbsp_rx_done(OmapMcbspState* s) {
    s->spcr[0] &= ~(1 << 1);  // RRDY
    zova_irq_lower(s->rxdrq);
    // With RRDY now clear, receive mode 0 gives no pulse here, but the error mode and the transmit
    // side are still evaluated.
    omap_mcbsp_intr_update(s);
}

void omap_mcbsp_tx_newdata(OmapMcbspState* s) {
    s->spcr[1] |= 1 << 1;  // XRDY
    zova_irq_raise(s->txdrq);
    omap_mcbsp_intr_update(s);
}

void omap_mcbsp_sink_tick(OmapMcbspState* s) {
    // As on the receive side, a zero rate ends the chain of ticks.
    if (!s->tx_rate) {
        return;
    }
    if (s->tx_req) {
        log_guest_error("omap_mcbsp_sink_tick: Tx FIFO underrun\n");
    }
    // The number of bytes the guest may write before the next tick. A remainder from the last one
    // is logged as an underrun and replaced.
    s->tx_req = s->tx_rate << word_shift(s->xcr[0]);
    omap_mcbsp_tx_newdata(s);
    timer_arm_ns(&s->sink_timer, now_ns() + 1000000000);
}

void omap_mcbsp_tx_start(OmapMcbspState* s) {
    if (!s->codec || !s->codec->cts) {
        omap_mcbsp_sink_tick(s);
    } else if (s->codec->out.size) {
        // The codec's whole output FIFO is offered as room, in bytes. With a size of 0 nothing is
        // requested until the codec calls for data through omap_mcbsp_i2s_start.
        s->tx_req = s->codec->out.size;
        omap_mcbsp_tx_newdata(s);
    }
}

void omap_mcbsp_tx_done(OmapMcbspState* s) {
    s->spcr[1] &= ~(1 << 1);  // XRDY
    zova_irq_lower(s->txdrq);
    omap_mcbsp_intr_update(s);
    // The guest has filled the room it was given, so a codec that drives the flow is told to take
    // the bytes collected in its FIFO.
    if (s->codec && s->codec->cts) {
        s->codec->tx_swallow(s->codec->opaque);
    }
}

void omap_mcbsp_tx_stop(OmapMcbspState* s) {
    // With the room set to 0, a later write to the data register is reported as an overrun and
    // dropped. Going through omap_mcbsp_tx_done also hands the codec what was written so far.
    s->tx_req = 0;
    omap_mcbsp_tx_done(s);
    timer_cancel(&s->sink_timer);
}

int omap_mcbsp_rate(const OmapMcbspState* s, int pcr_bit, int codec_rate) {
    // The internal generator sets the rate only if both its source bit and the direction's own
    // clock bit are set; pcr_bit is 8 for receive and 9 for transmit. In other cases the codec's
    // rate applies, which callers give as 0 when there is no codec.
    if ((s->srgr[1] & (1 << 13)) && (s->pcr & (1 << pcr_bit))) {  // CLKSM, CLKRM/CLKXM
        if (s->pcr & (1 << 7)) {                                  // SCLKME: the external clock is not modelled
            return 0;
        }
        // The divisor runs from 1 to 256, so it cannot be zero. The reset value 0x0001 of SRGR1
        // gives 1500000 / 2, or 750000.
        return 1500000 / ((s->srgr[0] & 0xff) + 1);  // CLKGDV
    }
    return codec_rate;
}

void omap_mcbsp_req_update(OmapMcbspState* s) {
    // The old rates are kept because starting and stopping depend on the step between zero and
    // nonzero. Going from one nonzero rate to another restarts nothing; a running timer picks up
    // the new rate at its next tick.
    const int prev_rx_rate = s->rx_rate;
    const int prev_tx_rate = s->tx_rate;
    int rx_rate = 0;
    int tx_rate = 0;
    // A direction has a rate only when the shared generator and its own side are both out of
    // reset, so clearing GRST stops the two together.
    if (s->spcr[1] & (1 << 6)) {      // GRST
        if (s->spcr[0] & (1 << 0)) {  // RRST
            rx_rate = omap_mcbsp_rate(s, 8, s->codec ? s->codec->rx_rate : 0);
        }
        if (s->spcr[1] & (1 << 0)) {  // XRST
            tx_rate = omap_mcbsp_rate(s, 9, s->codec ? s->codec->tx_rate : 0);
        }
    }
    // The rates must be stored before the start calls below, since the first tick reads them from
    // the state. The codec is told of them before data starts to move, too.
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

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField CR1_WDLEN1{5, 3};
constexpr BitField SPCR_RST{0};               // RRST in SPCR1, XRST in SPCR2
constexpr uint16_t SPCR_READY_FULL = 0x0006;  // RRDY and RFULL, XRDY and XEMPTY
constexpr BitField SPCR2_XEMPTY{2};
constexpr uint32_t SPCR2_KEPT = 0x03f9;
constexpr BitField SPCR1_DLB{15};
constexpr uint32_t SPCR1_KEPT = 0xf8f9;
constexpr uint32_t CR1_KEPT = 0x7fe0;
constexpr BitField MCR_MCM{0, 2};  // RMCM in MCR1 (bit 0 alone), XMCM in MCR2
constexpr uint32_t PCR_KEPT = 0x7faf;

// A word of 16 bits or less is in DRR1 and DXR1 alone.
bool omap_mcbsp_long_words(uint16_t control) { return CR1_WDLEN1.get(control) >= 3; }

uint32_t omap_mcbsp_drr1_read(OmapMcbspState* s, hwaddr, uint32_t) {
    // A read takes two bytes. With fewer on offer it returns 0 and withdraws the ready state, so
    // that the request does not stay up with nothing behind it.
    if (s->rx_req < 2) {
        log_guest_error("omap_mcbsp_read: Rx FIFO underrun\n");
        omap_mcbsp_rx_done(s);
        return 0x0000;
    }
    // The count falls even if no codec supplies bytes; the guest then reads zeros at the normal
    // pace and the transfer still completes.
    s->rx_req -= 2;
    uint16_t ret = 0;
    if (s->codec && s->codec->in.len >= 2) {
        // The first byte in the FIFO is the high half: bytes 0x12 and 0x34 are read as 0x1234.
        ret = uint16_t(s->codec->in.fifo[s->codec->in.start++] << 8);
        ret |= s->codec->in.fifo[s->codec->in.start++];
        s->codec->in.len -= 2;
    }
    if (!s->rx_req) {
        omap_mcbsp_rx_done(s);
    }
    return ret;
}

uint32_t omap_mcbsp_drr2_read(OmapMcbspState* s, hwaddr offset, uint32_t value) {
    // For long words DRR2 and DRR1 each take the next two bytes, so reading DRR2 first gives the
    // upper half. For short words DRR2 reads as 0 and uses up no data.
    return omap_mcbsp_long_words(s->rcr[0]) ? omap_mcbsp_drr1_read(s, offset, value) : 0x0000;
}

void omap_mcbsp_dxr1_written(OmapMcbspState* s, hwaddr, uint32_t, uint32_t value) {
    // A write needs room for two bytes; without it the word is logged and lost.
    if (s->tx_req <= 1) {
        log_guest_error("omap_mcbsp_writeh: Tx FIFO overrun\n");
        return;
    }
    s->tx_req -= 2;
    // Bytes go to a codec that sets cts and has space. Otherwise they are dropped, but the room
    // has already been reduced, so the guest's transfer runs to its end in either case.
    if (s->codec && s->codec->cts && s->codec->out.len + 2 <= s->codec->out.size) {
        s->codec->out.fifo[s->codec->out.len++] = uint8_t(value >> 8);
        s->codec->out.fifo[s->codec->out.len++] = uint8_t(value);
    }
    if (s->tx_req < 2) {
        omap_mcbsp_tx_done(s);
    }
}

void omap_mcbsp_dxr2_written(OmapMcbspState* s, hwaddr offset, uint32_t old, uint32_t value) {
    // With short words a write to DXR2 has no effect and uses up no room.
    if (omap_mcbsp_long_words(s->xcr[0])) {
        omap_mcbsp_dxr1_written(s, offset, old, value);
    }
}

// XEMPTY follows XRST.
uint32_t omap_mcbsp_spcr2_write(OmapMcbspState*, hwaddr, uint32_t value) {
    // The mask removes the guest's bits 1 and 2, and bit 2 is then copied from bit 0: writing
    // 0x0001 gives 0x0005. XRDY is not decided here; the row's ro mask protects it.
    return (value & SPCR2_KEPT) | uint32_t(SPCR2_XEMPTY.make(SPCR_RST.get(value)));
}

void omap_mcbsp_spcr2_written(OmapMcbspState* s, hwaddr, uint32_t, uint32_t value) {
    if (!SPCR_RST.get(value)) {
        // A transmitter in reset is neither ready nor empty. The bits are cleared in the stored
        // word before the rates are worked out, as a stop or start there changes them again.
        s->spcr[1] &= uint16_t(~SPCR_READY_FULL);
    }
    omap_mcbsp_req_update(s);
}

void omap_mcbsp_spcr1_written(OmapMcbspState* s, hwaddr, uint32_t, uint32_t value) {
    if (SPCR1_DLB.get(value)) {
        log_unimp("omap_mcbsp_writeh: Digital Loopback mode enable attempt\n");
    }
    if (!SPCR_RST.get(value)) {
        // Putting the receiver into reset discards what was on offer and lowers the DMA request.
        // The rate update that follows sees RRST clear, computes rate 0 and cancels the timer.
        s->spcr[0] &= uint16_t(~SPCR_READY_FULL);
        s->rx_req = 0;
        omap_mcbsp_rx_done(s);
    }
    omap_mcbsp_req_update(s);
}

void omap_mcbsp_rate_written(OmapMcbspState* s, hwaddr, uint32_t, uint32_t) { omap_mcbsp_req_update(s); }

void omap_mcbsp_mcr2_written(OmapMcbspState*, hwaddr, uint32_t, uint32_t value) {
    // The mode is stored and logged, but the data path does not look at it, so channels are not
    // filtered.
    if (MCR_MCM.get(value)) {
        log_unimp("omap_mcbsp_writeh: Tx channel selection mode enable attempt\n");
    }
}

void omap_mcbsp_mcr1_written(OmapMcbspState*, hwaddr, uint32_t, uint32_t value) {
    if (MCR_MCM.get(value) & 1) {
        log_unimp("omap_mcbsp_writeh: Rx channel selection mode enable attempt\n");
    }
}

// 16-bit registers side by side; the channel enables come in pairs, A and B of receive and transmit, then C and
// D, and so on.
constexpr RegisterRow<OmapMcbspState> omap_mcbsp_rows[] = {
    {.offset = 0x00, .name = "DRR2", .ro = RO, .post_read = omap_mcbsp_drr2_read},
    {.offset = 0x02, .name = "DRR1", .ro = RO, .post_read = omap_mcbsp_drr1_read},
    {.offset = 0x04, .name = "DXR2", .post_write = omap_mcbsp_dxr2_written},
    {.offset = 0x06, .name = "DXR1", .post_write = omap_mcbsp_dxr1_written},
    {.offset = 0x08,
     .name = "SPCR2",
     .field = register_field<&OmapMcbspState::spcr, 1>,
     .ro = 0x0002,  // XRDY
     .pre_write = omap_mcbsp_spcr2_write,
     .post_write = omap_mcbsp_spcr2_written},
    {.offset = 0x0a,
     .name = "SPCR1",
     .field = register_field<&OmapMcbspState::spcr, 0>,
     .ro = ~SPCR1_KEPT,
     .post_write = omap_mcbsp_spcr1_written},
    {.offset = 0x0c, .name = "RCR2", .field = register_field<&OmapMcbspState::rcr, 1>},
    {.offset = 0x0e, .name = "RCR1", .field = register_field<&OmapMcbspState::rcr, 0>, .ro = ~CR1_KEPT},
    {.offset = 0x10, .name = "XCR2", .field = register_field<&OmapMcbspState::xcr, 1>},
    {.offset = 0x12, .name = "XCR1", .field = register_field<&OmapMcbspState::xcr, 0>, .ro = ~CR1_KEPT},
    {.offset = 0x14,
     .name = "SRGR2",
     .field = register_field<&OmapMcbspState::srgr, 1>,
     .reset = 0x2000,
     .post_write = omap_mcbsp_rate_written},
    {.offset = 0x16,
     .name = "SRGR1",
     .field = register_field<&OmapMcbspState::srgr, 0>,
     .reset = 0x0001,
     .post_write = omap_mcbsp_rate_written},
    {.offset = 0x18,
     .name = "MCR2",
     .field = register_field<&OmapMcbspState::mcr, 1>,
     .ro = ~uint32_t{0x03e3},
     .post_write = omap_mcbsp_mcr2_written},
    {.offset = 0x1a,
     .name = "MCR1",
     .field = register_field<&OmapMcbspState::mcr, 0>,
     .ro = ~uint32_t{0x03e1},
     .post_write = omap_mcbsp_mcr1_written},
    {.offset = 0x1c, .name = "RCERA", .field = register_field<&OmapMcbspState::rcer, 0>, .count = 2},
    {.offset = 0x20, .name = "XCERA", .field = register_field<&OmapMcbspState::xcer, 0>, .count = 2},
    {.offset = 0x24, .name = "PCR0", .field = register_field<&OmapMcbspState::pcr>, .ro = ~PCR_KEPT},
    {.offset = 0x26, .name = "RCERC", .field = register_field<&OmapMcbspState::rcer, 2>, .count = 2},
    {.offset = 0x2a, .name = "XCERC", .field = register_field<&OmapMcbspState::xcer, 2>, .count = 2},
    {.offset = 0x2e, .name = "RCERE", .field = register_field<&OmapMcbspState::rcer, 4>, .count = 2},
    {.offset = 0x32, .name = "XCERE", .field = register_field<&OmapMcbspState::xcer, 4>, .count = 2},
    {.offset = 0x36, .name = "RCERG", .field = register_field<&OmapMcbspState::rcer, 6>, .count = 2},
    {.offset = 0x3a, .name = "XCERG", .field = register_field<&OmapMcbspState::xcer, 6>, .count = 2},
};
// The second argument is the spacing: registers here sit two bytes apart, where the default used
// by the clock blocks is different.
static_assert(register_rows_valid(omap_mcbsp_rows, 2));

// The registers repeat every 0x800 bytes.
constexpr RegisterMap<OmapMcbspState> omap_mcbsp_map{.rows = omap_mcbsp_rows,
                                                     .read_prefix = "omap_mcbsp_read",
                                                     .write_prefix = "omap_mcbsp_writeh",
                                                     .step = 2,
                                                     .window = 0x800};

uint64_t omap_mcbsp_read(OmapMcbspState* s, hwaddr addr, unsigned size) {
    // The register table serves 16-bit accesses; other widths go to the common bad-width helper.
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    return register_map_read(omap_mcbsp_map, s, addr, size);
}

void omap_mcbsp_writew(OmapMcbspState* s, hwaddr addr, uint32_t value) {
    // This path does not go through the register map, so it has to fold the repeating 0x800-byte
    // window by itself.
    const hwaddr offset = addr & 0x7ff;
    if (offset == 0x04) {                  // DXR
        if (((s->xcr[0] >> 5) & 7) < 3) {  // XWDLEN1
            return;
        }
        // One 32-bit write stands for a whole long word and needs room for four bytes. With a
        // count of 8 the first write leaves 4 and the second leaves 0, which ends the transfer.
        // The bytes are queued highest first, matching a DXR2 write followed by a DXR1 write.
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
    case 2: register_map_write(omap_mcbsp_map, s, addr, uint32_t(value), size); return;
    // A 32-bit write has a meaning only at the transmit data register; omap_mcbsp_writew passes
    // other offsets to the bad-width helper.
    case 4: omap_mcbsp_writew(s, addr, uint32_t(value)); return;
    default: omap_badwidth_write16(s, addr, value); return;
    }
}

constexpr MemoryRegionOps omap_mcbsp_ops{
    .read = hook<omap_mcbsp_read>,
    .write = hook<omap_mcbsp_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Runs when the codec signals that it has input. With the receiver off the signal is ignored, and
// omap_mcbsp_rx_start picks up the queued bytes later. s->codec is set here, since the line that
// leads to this handler is created after the assignment in omap_mcbsp_attach_codec.
void omap_mcbsp_i2s_swallow(OmapMcbspState* s, int, int) {
    if (s->rx_rate) {
        s->rx_req = s->codec->in.len;
        omap_mcbsp_rx_newdata(s);
    }
}

// The transmit counterpart: the codec asks for data and its full FIFO size becomes the new room,
// replacing the old count.
void omap_mcbsp_i2s_start(OmapMcbspState* s, int, int) {
    if (s->tx_rate) {
        s->tx_req = s->codec->out.size;
        omap_mcbsp_tx_newdata(s);
    }
}

}  // namespace

void omap_mcbsp_reset(OmapMcbspState* s) {
    register_map_reset(omap_mcbsp_map, s, RegisterReset::Cold);
    s->tx_req = 0;
    s->rx_req = 0;
    // With both rates back at 0, the next nonzero rate counts as a start and gets the ports moving
    // again.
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
    // The timers have to be set up before the reset, which cancels them.
    timer_setup(&s->sink_timer, ZovaClockType::Virtual, SCALE_NS, {omap_mcbsp_sink_tick, s});
    timer_setup(&s->source_timer, ZovaClockType::Virtual, SCALE_NS, {omap_mcbsp_source_tick, s});
    omap_mcbsp_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mcbsp_ops, s, "omap-mcbsp", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_mcbsp_free(OmapMcbspState* s) {
    // The timer callbacks carry a pointer to this state, so they are cancelled before the block is
    // retired.
    timer_cancel(&s->sink_timer);
    timer_cancel(&s->source_timer);
    if (s->codec) {
        // The codec's two lines lead back to this port as well. The exchange leaves null in the
        // codec, so it holds no line to a port that is gone. The codec must still exist at this
        // point.
        zova_free_irq(std::exchange(s->codec->rx_swallow, nullptr));
        zova_free_irq(std::exchange(s->codec->tx_start, nullptr));
    }
    omap_block_retire(s, {&s->iomem});
}

void omap_mcbsp_attach_codec(OmapMcbspState* s, I2SCodec* codec) {
    // The port borrows the codec and does not free it. Attaching does not replay the current
    // rates; the codec hears of them at the next call of omap_mcbsp_req_update.
    s->codec = codec;
    codec->rx_swallow = zova_allocate_irq({omap_mcbsp_i2s_swallow, s}, 0);
    codec->tx_start = zova_allocate_irq({omap_mcbsp_i2s_start, s}, 0);
}

}  // namespace zova
