// The OMAP2 multichannel SPI controller: each channel exchanges a word with its chip select as soon as its
// transmit register is full and its receive register has room, inside the access that allows it.

#include "hw/ssi/omap_spi.h"

#include <array>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Models the controller as a table of registers whose read and write hooks drive the transfers.
// Writes to a channel's transmit and control registers and reads of its receive register change
// the status or enable bits, then enter omap_mcspi_transfer_run, which exchanges at most one word
// and records the events. The interrupt line is worked out from the status and enable words shared
// by all channels, while the two DMA request lines belong to a channel and follow its own status.
// omap_mcspi_init must wire the lines before guest accesses arrive, and omap_mcspi_attach supplies
// the function that answers on a chip select.
constexpr uint32_t SPI_REV = 0x91;

// CHCONF
constexpr uint32_t DMAW = 1 << 14, DMAR = 1 << 15, TURBO = 1 << 19, FORCE = 1 << 20;
// CHSTAT
constexpr uint32_t RXS = 1 << 0, TXS = 1 << 1, EOT = 1 << 2;
// MODULCTRL
constexpr uint32_t SINGLE = 1 << 0, SYSTEST_MODE = 1 << 3;
constexpr uint32_t SYST_FILL = 1 << 11;
constexpr uint32_t IRQ_MASK = 0x1777f;

// The code takes 1 as receive only and 2 as transmit only: the transmit side is ignored for 1 and
// the receive side for 2.
uint32_t trm(const OmapMcspiChannel* ch) { return (ch->config >> 12) & 3; }

// The line is a level: it stays up while an enabled status bit is set, so whatever changes either
// word has to call this afterwards.
void omap_mcspi_interrupt_update(OmapMcspiState* s) { zova_set_irq(s->irq, (s->irqst & s->irqen) != 0); }

// Both requests are levels too. A disabled channel drops them, and a direction that the transfer
// mode leaves out never asks for DMA.
void omap_mcspi_dmarequest_update(OmapMcspiChannel* ch) {
    const bool en = ch->control & 1;
    zova_set_irq(ch->txdrq, en && (ch->config & DMAW) && (ch->status & TXS) && trm(ch) != 1);
    zova_set_irq(ch->rxdrq, en && (ch->config & DMAR) && (ch->status & RXS) && trm(ch) != 2);
}

// Moves one word if the channel can, then raises the events that match the resulting status. It
// also runs when no word can move, so enabling an idle channel still reports its empty transmit
// register.
void omap_mcspi_transfer_run(OmapMcspiState* s, int chnum) {
    OmapMcspiChannel* ch = &s->ch[chnum];
    if (!(ch->control & 1)) {  // EN
        return;
    }
    // A word waits while the receive register holds unread data, unless TURBO is set, or while
    // there is nothing to send. In receive-only mode an empty transmit register does not hold it
    // back, so reading one word fetches the next.
    const bool waiting =
        ((ch->status & RXS) && trm(ch) != 2 && !(ch->config & TURBO)) || ((ch->status & TXS) && trm(ch) != 1);
    if (!waiting) {
        // With SINGLE set, the peripheral is reached only while FORCE is on. Otherwise, or with
        // nothing attached, rx keeps its old value but the status still moves on, so a guest
        // polling it does not hang.
        if ((!(s->control & SINGLE) || (ch->config & FORCE)) && ch->txrx) {
            // The length field holds the word length minus one: a field of 7 gives 8 bits, and 31
            // gives 32.
            ch->rx = ch->txrx(ch->tx, int((ch->config >> 7) & 0x1f) + 1);
        }
        ch->tx = 0;
        ch->status |= EOT | TXS;
        if (trm(ch) != 2) {
            ch->status |= RXS;
        }
    }
    if ((ch->status & RXS) && trm(ch) != 2 && !(ch->config & TURBO)) {
        // A channel's events sit four bits apart: channel 1 uses bit 6 here and bit 4 for its
        // empty transmit register. Bits are only added here; a guest write to the status register
        // or a reset takes them away.
        s->irqst |= 1u << (2 + 4 * chnum);  // RX_FULL
    }
    if ((ch->status & TXS) && trm(ch) != 1) {
        s->irqst |= 1u << (4 * chnum);  // TX_EMPTY
    }
    omap_mcspi_interrupt_update(s);
    omap_mcspi_dmarequest_update(ch);
}

constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField SYSCONFIG_SOFTRESET{1};
// Bit 1, the soft reset, is left out of this mask, so the request does not stay in the register.
constexpr uint32_t SYSCONFIG_KEPT = 0x31d;
constexpr uint32_t SYST_KEPT = 0xfff;
constexpr uint32_t MODULCTRL_KEPT = 0xf;
constexpr BitField WAKEUPENABLE_WKEN{0};
constexpr BitField CHCONF_WL{7, 5};
constexpr BitField CHCONF_TRM{12, 2};
constexpr uint32_t CHCONF_KEPT = 0x7fffff;
constexpr BitField CHCTRL_EN{0};

// The reset runs before the written value is stored, so the other bits of the same write survive
// it.
uint32_t omap_mcspi_sysconfig_write(OmapMcspiState* s, hwaddr, uint32_t value) {
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_mcspi_reset(s);
    }
    return value;
}

// In system test mode with the status fill on, the status holds its bits.
bool omap_mcspi_status_held(const OmapMcspiState* s) { return (s->control & SYSTEST_MODE) && (s->systest & SYST_FILL); }

// The register clears the bits written as one, so turning the value into 0 makes a write to a held
// status clear nothing.
uint32_t omap_mcspi_irqstatus_write(OmapMcspiState* s, hwaddr, uint32_t value) {
    return omap_mcspi_status_held(s) ? 0 : value;
}

void omap_mcspi_irqstatus_written(OmapMcspiState* s, hwaddr, uint32_t, uint32_t) {
    if (!omap_mcspi_status_held(s)) {
        omap_mcspi_interrupt_update(s);
    }
}

void omap_mcspi_interrupt_written(OmapMcspiState* s, hwaddr, uint32_t, uint32_t) { omap_mcspi_interrupt_update(s); }

void omap_mcspi_fill(OmapMcspiState* s) {
    s->irqst |= IRQ_MASK;
    omap_mcspi_interrupt_update(s);
}

// The status fills as the test bit is set, with the controller in system test mode.
uint32_t omap_mcspi_syst_write(OmapMcspiState* s, hwaddr, uint32_t value) {
    // The hook runs before the store, so the new test bit is looked at in value and the mode in
    // the state. The MODULCTRL hook does the reverse, which lets the guest set the two bits in
    // either order.
    if ((s->control & SYSTEST_MODE) && (value & SYST_FILL)) {
        omap_mcspi_fill(s);
    }
    return value;
}

uint32_t omap_mcspi_modulctrl_write(OmapMcspiState* s, hwaddr, uint32_t value) {
    if ((value & SYSTEST_MODE) && (s->systest & SYST_FILL)) {
        omap_mcspi_fill(s);
    }
    return value;
}

template <int Ch>
void omap_mcspi_chconf_written(OmapMcspiState* s, hwaddr, uint32_t old, uint32_t value) {
    OmapMcspiChannel* c = &s->ch[Ch];
    // Only a change in the DMA bits recomputes the requests. At that point the new DMA bits are
    // combined with the other old settings, so the lines are judged by the previous transfer mode.
    if ((value ^ old) & (DMAW | DMAR)) {
        c->config = (old & ~(DMAW | DMAR)) | (value & (DMAW | DMAR));
        omap_mcspi_dmarequest_update(c);
    }
    if (CHCONF_TRM.get(value) == 3) {
        log_guest_error("omap_mcspi_write: invalid TRM value (3)\n");
    }
    // The field is one less than the length, so values below 3 mean words shorter than 4 bits.
    // They are logged and still stored.
    if (CHCONF_WL.get(value) < 3) {
        log_guest_error("omap_mcspi_write: invalid WL value (%lx)\n", uint64_t(CHCONF_WL.get(value)));
    }
    c->config = value & CHCONF_KEPT;
}

// Enabling a channel runs what it has to exchange.
template <int Ch>
void omap_mcspi_chctrl_written(OmapMcspiState* s, hwaddr, uint32_t old, uint32_t value) {
    OmapMcspiChannel* c = &s->ch[Ch];
    // Only a change from 0 to 1 starts a run: old 0 and value 1 pass, while writing 1 to an
    // enabled channel merely stores it again.
    if (CHCTRL_EN.get(value & ~old)) {
        // The enable bit must be in place before the run, which returns at once on a disabled
        // channel.
        c->control = old | uint32_t(CHCTRL_EN.mask());
        omap_mcspi_transfer_run(s, Ch);
    } else {
        c->control = uint32_t(CHCTRL_EN.get(value));
    }
}

template <int Ch>
void omap_mcspi_tx_written(OmapMcspiState* s, hwaddr, uint32_t, uint32_t) {
    // The word is already in tx when this runs. Clearing TXS marks it as pending; if the receive
    // register is still full it stays there until a read makes room.
    s->ch[Ch].status &= ~TXS;
    omap_mcspi_transfer_run(s, Ch);
}

template <int Ch>
uint32_t omap_mcspi_rx_read(OmapMcspiState* s, hwaddr, uint32_t value) {
    s->ch[Ch].status &= ~RXS;
    omap_mcspi_transfer_run(s, Ch);
    // The run may already have put the next word into rx, so the guest gets the value fetched
    // before it.
    return value;
}

template <int Ch, auto Member>
constexpr RegisterField<OmapMcspiState> channel_field{
    .get = [](OmapMcspiState* s, unsigned) { return s->ch[Ch].*Member; },
    .set = [](OmapMcspiState* s, unsigned, uint32_t value) { s->ch[Ch].*Member = value; },
};

using OmapMcspiRow = RegisterRow<OmapMcspiState>;

// A channel's registers, 0x14 bytes apart from 0x2c on; the four are there whatever the controller's count.
template <int Ch>
constexpr std::array<OmapMcspiRow, 5> omap_mcspi_channel_rows{{
    {.offset = 0x2c + 0x14 * Ch,
     .name = "MCSPI_CHCONF",
     .field = channel_field<Ch, &OmapMcspiChannel::config>,
     .post_write = omap_mcspi_chconf_written<Ch>},
    {.offset = 0x30 + 0x14 * Ch,
     .name = "MCSPI_CHSTAT",
     .field = channel_field<Ch, &OmapMcspiChannel::status>,
     .ro = RO},
    {.offset = 0x34 + 0x14 * Ch,
     .name = "MCSPI_CHCTRL",
     .field = channel_field<Ch, &OmapMcspiChannel::control>,
     .post_write = omap_mcspi_chctrl_written<Ch>},
    {.offset = 0x38 + 0x14 * Ch,
     .name = "MCSPI_TX",
     .field = channel_field<Ch, &OmapMcspiChannel::tx>,
     .post_write = omap_mcspi_tx_written<Ch>},
    {.offset = 0x3c + 0x14 * Ch,
     .name = "MCSPI_RX",
     .field = channel_field<Ch, &OmapMcspiChannel::rx>,
     .ro = RO,
     .post_read = omap_mcspi_rx_read<Ch>},
}};

// omap_mcspi_reset sets the registers, and leaves the channels' transmit and receive registers as they are.
constexpr OmapMcspiRow omap_mcspi_module_rows[] = {
    {.offset = 0x00, .name = "MCSPI_REVISION", .reset = SPI_REV, .ro = RO},
    {.offset = 0x10,
     .name = "MCSPI_SYSCONFIG",
     .field = register_field<&OmapMcspiState::sysconfig>,
     .ro = ~SYSCONFIG_KEPT,
     .pre_write = omap_mcspi_sysconfig_write},
    {.offset = 0x14, .name = "MCSPI_SYSSTATUS", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x18,
     .name = "MCSPI_IRQSTATUS",
     .field = register_field<&OmapMcspiState::irqst>,
     .w1c = ~uint32_t{0},
     .pre_write = omap_mcspi_irqstatus_write,
     .post_write = omap_mcspi_irqstatus_written},
    {.offset = 0x1c,
     .name = "MCSPI_IRQENABLE",
     .field = register_field<&OmapMcspiState::irqen>,
     .ro = ~IRQ_MASK,
     .post_write = omap_mcspi_interrupt_written},
    {.offset = 0x20,
     .name = "MCSPI_WAKEUPENABLE",
     .field = register_field<&OmapMcspiState::wken>,
     .ro = ~uint32_t(WAKEUPENABLE_WKEN.mask())},
    {.offset = 0x24,
     .name = "MCSPI_SYST",
     .field = register_field<&OmapMcspiState::systest>,
     .ro = ~SYST_KEPT,
     .pre_write = omap_mcspi_syst_write},
    {.offset = 0x28,
     .name = "MCSPI_MODULCTRL",
     .field = register_field<&OmapMcspiState::control>,
     .ro = ~MODULCTRL_KEPT,
     .pre_write = omap_mcspi_modulctrl_write},
};

// Joins the module rows and the four channels' rows at compile time, in ascending offset order:
// channel 1 starts at 0x40 and channel 3 ends with 0x78. A register added to a channel changes
// both the 5 here and the size of the channel's array.
constexpr auto omap_mcspi_rows = [] {
    std::array<OmapMcspiRow, std::size(omap_mcspi_module_rows) + 4 * 5> rows{};
    size_t n = 0;
    for (const OmapMcspiRow& row : omap_mcspi_module_rows) {
        rows[n++] = row;
    }
    for (const auto& channel : {omap_mcspi_channel_rows<0>, omap_mcspi_channel_rows<1>, omap_mcspi_channel_rows<2>,
                                omap_mcspi_channel_rows<3>}) {
        for (const OmapMcspiRow& row : channel) {
            rows[n++] = row;
        }
    }
    return rows;
}();
static_assert(register_rows_valid(std::span<const OmapMcspiRow>(omap_mcspi_rows)));

constexpr RegisterMap<OmapMcspiState> omap_mcspi_map{
    .rows = omap_mcspi_rows, .read_prefix = "omap_mcspi_read", .write_prefix = "omap_mcspi_write"};

constexpr MemoryRegionOps omap_mcspi_ops = register_map_ops<omap_mcspi_map, omap_access32>;

}  // namespace

// Serves both the SoC reset and the guest's soft reset. The attached exchange functions, the
// wiring and the channel count stay as they are.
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
        // The channel was disabled just above, so this lowers both request lines.
        omap_mcspi_dmarequest_update(&ch);
    }
    omap_mcspi_interrupt_update(s);
}

// chnum may be at most 4, the size of the channel array, and drq must hold twice that many
// entries: channel 1 takes drq[2] and drq[3].
OmapMcspiPtr omap_mcspi_init(OmapTargetAgent* ta, int chnum, IRQ* irq, IRQ** drq) {
    OmapMcspiPtr owner(new OmapMcspiState);
    OmapMcspiState* s = owner.get();
    s->irq = irq;
    s->chnum = chnum;
    for (int i = 0; i < chnum; i++) {
        s->ch[i].txdrq = drq[2 * i];
        s->ch[i].rxdrq = drq[2 * i + 1];
    }
    // The reset drives the interrupt and request lines, so it comes after they are stored.
    omap_mcspi_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mcspi_ops, s, "omap.mcspi", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

void omap_mcspi_free(OmapMcspiState* s) { omap_block_retire(s, {&s->iomem}); }

void omap_mcspi_attach(OmapMcspiState* s, OmapMcspiExchange txrx, int chipselect) {
    // The limit is the controller's own count and not the array size: with two channels, chip
    // select 2 is refused although its registers exist.
    if (chipselect < 0 || chipselect >= s->chnum) {
        hardware_error("%s: Bad chipselect %i\n", "omap_mcspi_attach", chipselect);
    }
    s->ch[chipselect].txrx = txrx;
}

}  // namespace zova
