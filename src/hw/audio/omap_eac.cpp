// The OMAP2420 EAC: the audio port's registers, a transmit and a receive buffer of 1024 words and the codec
// interface. The codec runs only when the guest's codec control and the hardware-enable input both allow it;
// nothing in the system drives that input, so no voice is opened and transmitted words are dropped.

#include "hw/audio/omap_eac.h"

#include <cstdint>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "host/audio/audio.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {

// Presents the audio port's registers through a table of rows and keeps what the guest sets in one
// record, with the codec's word buffers nested inside. Writes to the format registers end in
// omap_eac_format_update, which closes open voices and recomputes the enable flag, while ADWR
// fills the transmit buffer and ADRDR drains the receive one. The codec's config[1], behind AGCTR,
// is the shared switch that the interrupt, the receive request and the enable logic test. Reset
// has to run the table first, because the updates after it read that word.
struct OmapEacState {
    MemoryRegion iomem;
    IRQ* irq = nullptr;

    uint16_t sysconfig = 0;
    // Backs CPCFR1 to CPCFR4. A write to one of them runs the format update, though that update
    // does not look at these values.
    uint8_t config[4] = {};
    uint8_t control = 0;
    uint8_t address = 0;
    // Holds CPTDATL in its low byte and CPTDATH in its high byte. No row names it as a field, so
    // omap_eac_reset clears it by hand.
    uint16_t data = 0;
    uint8_t vtol = 0;
    uint8_t vtsl = 0;
    uint16_t mixer = 0;
    // Element 0 backs AMVCTR; elements 1 to 3 back the three words from 0x088 to 0x090.
    uint16_t gain[4] = {};
    uint8_t att = 0;
    // Backs seven read-only words, from 0x098 to 0x098 + 6 * 4 = 0x0b0.
    uint16_t max[7] = {};

    struct OmapEacCodec {
        IRQ* txdrq = nullptr;
        IRQ* rxdrq = nullptr;
        uint32_t rxbuf[1024] = {};
        uint32_t txbuf[1024] = {};
        // Read index into rxbuf. It wraps with a mask of 0x3ff, so 1023 is followed by 0, and the
        // mask has to change with the buffer's size.
        int rxoff = 0;
        // Words held in rxbuf, while rxavail counts input still to be taken in. The status bit and
        // the receive request treat either one as data.
        int rxlen = 0;
        int rxavail = 0;
        // Words waiting in txbuf, and so the index of the next free slot. It is below 1024
        // whenever a write to ADWR begins, because that handler sets it back to 0 on reaching
        // 1024.
        int txlen = 0;
        int txavail = 0;
        int enable = 0;
        int rate = 0;

        // In order AGCFR, AGCTR, AGCFR2 and AGCFR3. The AGCTR fields below are all taken from
        // element 1.
        uint16_t config[4] = {};

        ZovaSoundCard card;
        SWVoiceIn* in_voice = nullptr;
        SWVoiceOut* out_voice = nullptr;
        int hw_enable = 0;
    } codec;

    struct OmapEacPort {
        uint8_t control = 0;
        uint16_t config = 0;
    } modem, bt;
};

namespace {

using OmapEacCodec = OmapEacState::OmapEacCodec;
using OmapEacPort = OmapEacState::OmapEacPort;

// In the rows a set bit in .ro is one that the guest can't change, so RO protects the whole word
// and ~uint32_t{0xff} leaves the low byte writable.
constexpr uint32_t RO = ~uint32_t{0};
constexpr BitField CPTCTL_TXE{5};  // the transmit buffer holds room
constexpr BitField CPTCTL_RXF{7};  // the receive buffer holds data
// Bits 0 to 4 and 6. Bits 5 and 7 are left out because reads compute them from the buffers, so a
// stored bit never mixes with TXE or RXF.
constexpr uint32_t CPTCTL_KEPT = 0x5f;
constexpr BitField CPTDAT_BYTE{0, 8};
constexpr BitField CPTVSLH_CRDY{5, 2};  // both codecs ready
constexpr BitField AGCTR_DMAREN{1};
constexpr BitField AGCTR_DMAREQ{14};  // the interrupt and the receive request
constexpr BitField AGCTR_MCLK_READ{15};
constexpr BitField AGCTR_RESET{0};
constexpr BitField SYSCONFIG_SOFTRESET{1};
// Leaves out bit 1, the soft reset, so a request to reset is acted on but does not read back as
// set.
constexpr uint32_t SYSCONFIG_KEPT = 0x31d;
constexpr uint32_t SYSSTATUS_READ = 0xf;  // reset done, and three bits that always read 1

// The line follows AGCTR bit 14 alone. It is recomputed after a write to CPTCTL and at the end of
// a reset.
void omap_eac_interrupt_update(OmapEacState* s) { zova_set_irq(s->irq, int(AGCTR_DMAREQ.get(s->codec.config[1]))); }

// Asks for a receive transfer while there is data, held or still to come, and AGCTR bit 14 allows
// it. Call it after rxlen or rxavail has changed, or the line keeps its old level.
void omap_eac_in_dmarequest_update(OmapEacState* s) {
    zova_set_irq(s->codec.rxdrq, (s->codec.rxavail || s->codec.rxlen) && AGCTR_DMAREQ.get(s->codec.config[1]));
}

void omap_eac_in_refill(OmapEacState* s) {
    // Without an input voice there is nothing to take in.
    s->codec.rxavail = 0;
}

// Ends the pending batch whether or not a voice is open. Without one the words are dropped, but
// txavail is still charged for them and held at 0 or above.
void omap_eac_out_empty(OmapEacState* s) {
    if (s->codec.out_voice && s->codec.txlen) {
        AUD_write_out(s->codec.out_voice, s->codec.txbuf, size_t(s->codec.txlen) * 4);
    }
    s->codec.txavail -= s->codec.txlen;
    if (s->codec.txavail < 0) {
        s->codec.txavail = 0;
    }
    s->codec.txlen = 0;
}

// All three conditions must hold: reset bit clear, DMA enable set and hardware enable on. An AGCTR
// of 0x0002 meets the first two, and hw_enable at 0 still keeps the codec off.
void omap_eac_enable_update(OmapEacState* s) {
    s->codec.enable =
        !AGCTR_RESET.get(s->codec.config[1]) && AGCTR_DMAREN.get(s->codec.config[1]) && s->codec.hw_enable;
}

// Run after any format register changes, since an open voice was set up for the old format.
// Calling it with no voice open just trims the buffers and recomputes the enable flag.
void omap_eac_format_update(OmapEacState* s) {
    // The hardware buffers at most one sample.
    if (s->codec.rxlen) {
        s->codec.rxlen = 1;
    }
    if (s->codec.in_voice) {
        AUD_close_in(&s->codec.card, s->codec.in_voice);
        s->codec.in_voice = nullptr;
    }
    if (s->codec.out_voice) {
        // Must come before the close, as it writes the pending words to the voice that is about to
        // go.
        omap_eac_out_empty(s);
        AUD_close_out(&s->codec.card, s->codec.out_voice);
        s->codec.out_voice = nullptr;
        s->codec.txavail = 0;
    }
    // Discard what couldn't be written.
    s->codec.txlen = 0;
    omap_eac_enable_update(s);
    // The hardware-enable input is never set in this system, so the codec stays off and opens no voice.
}

// Declared early because of a circle: the soft-reset hook calls it, the rows name that hook, and
// its body needs the map built from those rows.
void omap_eac_reset(OmapEacState* s);

void omap_eac_format_written(OmapEacState* s, hwaddr, uint32_t, uint32_t) { omap_eac_format_update(s); }

// Adds the two live buffer bits to the stored ones. TXE needs more room than there are words
// waiting, so with txavail at 0 it reads 0.
uint32_t omap_eac_cptctl_read(OmapEacState* s, hwaddr, uint32_t value) {
    return value | uint32_t(CPTCTL_RXF.make(s->codec.rxavail + s->codec.rxlen > 0)) |
           uint32_t(CPTCTL_TXE.make(s->codec.txavail > s->codec.txlen));
}

void omap_eac_cptctl_written(OmapEacState* s, hwaddr, uint32_t, uint32_t) { omap_eac_interrupt_update(s); }

// The codec data register is read and written a byte at a time.
template <unsigned Byte>
uint32_t omap_eac_cptdat_read(OmapEacState* s, hwaddr, uint32_t) {
    // With data at 0x1234, byte 0 reads 0x34 and byte 1 reads 0x12.
    return CPTDAT_BYTE.get(uint32_t(s->data >> (8 * Byte)));
}

template <unsigned Byte>
void omap_eac_cptdat_written(OmapEacState* s, hwaddr, uint32_t, uint32_t value) {
    // Replaces one byte and keeps the other: writing 0x56 as byte 1 over 0x1234 uses mask 0xff00
    // and leaves 0x5634.
    const uint32_t mask = uint32_t(CPTDAT_BYTE.mask()) << (8 * Byte);
    s->data = uint16_t((s->data & ~mask) | ((CPTDAT_BYTE.get(value) << (8 * Byte)) & mask));
}

// ORs in 3 << 5 = 0x60. The row's write mask of 0x9f excludes those two bits, so the guest can't
// store them.
uint32_t omap_eac_cptvslh_read(OmapEacState*, hwaddr, uint32_t value) { return value | uint32_t(CPTVSLH_CRDY.make(3)); }

// Queues one 16-bit word in a 32-bit slot. The batch ends when the buffer is full or when it
// matches what the voice can take; with txavail at 0 that means after 1024 words, which are then
// dropped.
void omap_eac_adwr_written(OmapEacState* s, hwaddr, uint32_t, uint32_t value) {
    s->codec.txbuf[s->codec.txlen++] = uint16_t(value);
    if (s->codec.txlen == 1024 || s->codec.txlen == s->codec.txavail) {
        if (s->codec.txavail) {
            omap_eac_out_empty(s);
        }
        // Discard what couldn't be written.
        s->codec.txlen = 0;
    }
}

uint32_t omap_eac_adrdr_read(OmapEacState* s, hwaddr, uint32_t) {
    if (s->codec.rxlen < 2) {
        // Taking the last word empties the buffer, so this path tries for more input and then
        // updates the request line. With two or more words held the line stays right as it is, and
        // an empty buffer reads 0.
        if (s->codec.rxlen == 1) {
            const uint32_t ret = s->codec.rxbuf[s->codec.rxoff];
            s->codec.rxoff = (s->codec.rxoff + 1) & 0x3ff;
            s->codec.rxlen--;
            if (s->codec.rxavail) {
                omap_eac_in_refill(s);
            }
            omap_eac_in_dmarequest_update(s);
            return ret;
        }
        return 0x0000;
    }
    const uint32_t ret = s->codec.rxbuf[s->codec.rxoff];
    s->codec.rxoff = (s->codec.rxoff + 1) & 0x3ff;
    s->codec.rxlen--;
    return ret;
}

// Bit 15 mirrors the DMA enable in bit 1 and is not writable, so a stored 0x0002 reads as 0x8002.
uint32_t omap_eac_agctr_read(OmapEacState*, hwaddr, uint32_t value) {
    return value | uint32_t(AGCTR_MCLK_READ.make(AGCTR_DMAREN.get(value)));
}

// As a pre_write hook it resets first and then returns the guest's value, so the other bits of the
// same write are not lost to the reset.
uint32_t omap_eac_sysconfig_write(OmapEacState* s, hwaddr, uint32_t value) {
    if (SYSCONFIG_SOFTRESET.get(value)) {
        omap_eac_reset(s);
    }
    return value;
}

template <unsigned I>
constexpr RegisterField<OmapEacState> codec_config =
    register_nested_field<&OmapEacState::codec, &OmapEacCodec::config, I>;

// The words named IGNORED take writes and drop them, and are bad registers to a read.
constexpr RegisterRow<OmapEacState> omap_eac_rows[] = {
    {.offset = 0x000,
     .name = "CPCFR1",
     .field = register_field<&OmapEacState::config, 0>,
     .reset = 0x0c,
     .ro = ~uint32_t{0xff},
     .post_write = omap_eac_format_written},
    {.offset = 0x004,
     .name = "CPCFR2",
     .field = register_field<&OmapEacState::config, 1>,
     .reset = 0x09,
     .ro = ~uint32_t{0xff},
     .post_write = omap_eac_format_written},
    {.offset = 0x008,
     .name = "CPCFR3",
     .field = register_field<&OmapEacState::config, 2>,
     .reset = 0xab,
     .ro = ~uint32_t{0xff},
     .post_write = omap_eac_format_written},
    {.offset = 0x00c,
     .name = "CPCFR4",
     .field = register_field<&OmapEacState::config, 3>,
     .reset = 0x03,
     .ro = ~uint32_t{0xff},
     .post_write = omap_eac_format_written},
    {.offset = 0x010,
     .name = "CPTCTL",
     .field = register_field<&OmapEacState::control>,
     .ro = ~CPTCTL_KEPT,
     .post_write = omap_eac_cptctl_written,
     .post_read = omap_eac_cptctl_read},
    {.offset = 0x014, .name = "CPTTADR", .field = register_field<&OmapEacState::address>, .ro = ~uint32_t{0xff}},
    {.offset = 0x018,
     .name = "CPTDATL",
     .post_write = omap_eac_cptdat_written<0>,
     .post_read = omap_eac_cptdat_read<0>},
    {.offset = 0x01c,
     .name = "CPTDATH",
     .post_write = omap_eac_cptdat_written<1>,
     .post_read = omap_eac_cptdat_read<1>},
    {.offset = 0x020, .name = "CPTVSLL", .field = register_field<&OmapEacState::vtol>, .ro = ~uint32_t{0xf8}},
    {.offset = 0x024,
     .name = "CPTVSLH",
     .field = register_field<&OmapEacState::vtsl>,
     .ro = ~uint32_t{0x9f},
     .post_read = omap_eac_cptvslh_read},
    {.offset = 0x040,
     .name = "MPCTR",
     .field = register_nested_field<&OmapEacState::modem, &OmapEacPort::control>,
     .ro = ~uint32_t{0x8f}},
    {.offset = 0x044,
     .name = "MPMCCFR",
     .field = register_nested_field<&OmapEacState::modem, &OmapEacPort::config>,
     .ro = ~uint32_t{0x7fff}},
    {.offset = 0x060,
     .name = "BPCTR",
     .field = register_nested_field<&OmapEacState::bt, &OmapEacPort::control>,
     .ro = ~uint32_t{0x8f}},
    {.offset = 0x064,
     .name = "BPMCCFR",
     .field = register_nested_field<&OmapEacState::bt, &OmapEacPort::config>,
     .ro = ~uint32_t{0x7fff}},
    {.offset = 0x080, .name = "AMSCFR", .field = register_field<&OmapEacState::mixer>, .ro = ~uint32_t{0x0fff}},
    {.offset = 0x084, .name = "AMVCTR", .field = register_field<&OmapEacState::gain, 0>, .reset = 0xe7e7},
    {.offset = 0x088,
     .name = "AM1VCTR",  // to AM3VCTR
     .field = register_field<&OmapEacState::gain, 1>,
     .count = 3,
     .reset = 0x6767,
     .ro = ~uint32_t{0xff7f}},
    {.offset = 0x094,
     .name = "ASTCTR",
     .field = register_field<&OmapEacState::att>,
     .reset = 0xce,
     .ro = ~uint32_t{0xff}},
    {.offset = 0x098,
     .name = "APD1LCR",  // to APD4R
     .field = register_field<&OmapEacState::max>,
     .count = 7,
     .ro = RO},
    {.offset = 0x0b4, .name = "ADWR", .post_write = omap_eac_adwr_written},  // reads nothing
    {.offset = 0x0b8, .name = "ADRDR", .ro = RO, .post_read = omap_eac_adrdr_read},
    {.offset = 0x0bc,
     .name = "AGCFR",
     .field = codec_config<0>,
     .reset = 0x0649,
     .ro = ~uint32_t{0x07ff},
     .post_write = omap_eac_format_written},
    {.offset = 0x0c0,
     .name = "AGCTR",
     .field = codec_config<1>,
     .ro = ~uint32_t{0x780f},
     .post_write = omap_eac_format_written,
     .post_read = omap_eac_agctr_read},
    {.offset = 0x0c4,
     .name = "AGCFR2",
     .field = codec_config<2>,
     .reset = 0x0007,
     .ro = ~uint32_t{0x003f},
     .post_write = omap_eac_format_written},
    {.offset = 0x0c8,
     .name = "AGCFR3",
     .field = codec_config<3>,
     .reset = 0x1ffc,
     .post_write = omap_eac_format_written},
    {.offset = 0x0cc, .name = "MBPDMACTR"},
    {.offset = 0x0d0, .name = "MPDDMARR", .ro = RO},
    {.offset = 0x0d4, .name = "IGNORED", .no_read = true},
    {.offset = 0x0d8, .name = "MPUDMARR", .ro = RO},
    {.offset = 0x0e0, .name = "IGNORED", .no_read = true},
    {.offset = 0x0e4, .name = "BPDDMARR", .ro = RO},
    {.offset = 0x0e8, .name = "IGNORED", .no_read = true},
    {.offset = 0x0ec, .name = "BPUDMARR", .ro = RO},
    {.offset = 0x0f0, .name = "IGNORED", .no_read = true},
    {.offset = 0x100, .name = "VERSION_NUMBER", .reset = 0x0010, .ro = RO},
    {.offset = 0x104,
     .name = "SYSCONFIG",
     .field = register_field<&OmapEacState::sysconfig>,
     .ro = ~SYSCONFIG_KEPT,
     .pre_write = omap_eac_sysconfig_write},
    {.offset = 0x108, .name = "SYSSTATUS", .reset = SYSSTATUS_READ, .ro = RO},
};
// Checks the table while compiling, so a row that breaks the map's rules stops the build.
static_assert(register_rows_valid(omap_eac_rows));

constexpr RegisterMap<OmapEacState> omap_eac_map{
    .rows = omap_eac_rows, .read_prefix = "omap_eac_read", .write_prefix = "omap_eac_write"};

// The map goes first: it puts AGCTR back to 0, from which the two updates at the end derive a
// disabled codec and a low interrupt. The counters are zeroed before the format update so that it
// has no old words to flush.
void omap_eac_reset(OmapEacState* s) {
    register_map_reset(omap_eac_map, s, RegisterReset::Cold);
    s->data = 0x0000;
    s->codec.rxoff = 0;
    s->codec.rxlen = 0;
    s->codec.txlen = 0;
    s->codec.rxavail = 0;
    s->codec.txavail = 0;
    omap_eac_format_update(s);
    omap_eac_interrupt_update(s);
}

constexpr MemoryRegionOps omap_eac_ops = register_map_ops<omap_eac_map, omap_access16>;

}  // namespace

// The returned pointer owns the record and frees it through omap_eac_free. The two clocks are
// accepted but not used.
OmapEacPtr omap_eac_init(OmapTargetAgent* ta, IRQ* irq, IRQ** drq, OmapClk*, OmapClk*) {
    OmapEacPtr owner(new OmapEacState);
    OmapEacState* s = owner.get();
    s->irq = irq;
    s->codec.rxdrq = drq[1];
    s->codec.txdrq = drq[0];
    // Needs the interrupt line set above, since reset drives it, and comes before the region is
    // attached, so the guest's first access finds reset values.
    omap_eac_reset(s);
    audio_register_sound_card("OMAP EAC", &s->codec.card);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_eac_ops, s, "omap.eac", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

// Voices are closed while their card is still registered. The record goes to omap_block_retire
// last, and s must not be used after that.
void omap_eac_free(OmapEacState* s) {
    if (s->codec.in_voice) {
        AUD_close_in(&s->codec.card, s->codec.in_voice);
    }
    if (s->codec.out_voice) {
        AUD_close_out(&s->codec.card, s->codec.out_voice);
    }
    audio_unregister_sound_card(&s->codec.card);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
