// The OMAP2420 EAC: the audio port's registers, a transmit and a receive buffer of 1024 words and the codec
// interface. The codec runs only when the guest's codec control and the hardware-enable input both allow it;
// nothing in the system drives that input, so no voice is opened and transmitted words are dropped.

#include "hw/audio/omap_eac.h"

#include <cstdint>

#include "base/util/log.h"
#include "host/audio/audio.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"

namespace zova {

struct OmapEacState {
    MemoryRegion iomem;
    IRQ* irq = nullptr;

    uint16_t sysconfig = 0;
    uint8_t config[4] = {};
    uint8_t control = 0;
    uint8_t address = 0;
    uint16_t data = 0;
    uint8_t vtol = 0;
    uint8_t vtsl = 0;
    uint16_t mixer = 0;
    uint16_t gain[4] = {};
    uint8_t att = 0;
    uint16_t max[7] = {};

    struct {
        IRQ* txdrq = nullptr;
        IRQ* rxdrq = nullptr;
        uint32_t rxbuf[1024] = {};
        uint32_t txbuf[1024] = {};
        int rxoff = 0;
        int rxlen = 0;
        int rxavail = 0;
        int txlen = 0;
        int txavail = 0;
        int enable = 0;
        int rate = 0;

        uint16_t config[4] = {};

        ZovaSoundCard card;
        SWVoiceIn* in_voice = nullptr;
        SWVoiceOut* out_voice = nullptr;
        int hw_enable = 0;
    } codec;

    struct {
        uint8_t control = 0;
        uint16_t config = 0;
    } modem, bt;
};

namespace {

void omap_eac_interrupt_update(OmapEacState* s) { zova_set_irq(s->irq, (s->codec.config[1] >> 14) & 1); }

void omap_eac_in_dmarequest_update(OmapEacState* s) {
    zova_set_irq(s->codec.rxdrq, (s->codec.rxavail || s->codec.rxlen) && ((s->codec.config[1] >> 14) & 1));
}

void omap_eac_in_refill(OmapEacState* s) {
    // Without an input voice there is nothing to take in.
    s->codec.rxavail = 0;
}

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

void omap_eac_enable_update(OmapEacState* s) {
    s->codec.enable = !(s->codec.config[1] & 1) && (s->codec.config[1] & 2) && s->codec.hw_enable;
}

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

void omap_eac_reset(OmapEacState* s) {
    s->sysconfig = 0;
    s->config[0] = 0x0c;
    s->config[1] = 0x09;
    s->config[2] = 0xab;
    s->config[3] = 0x03;
    s->control = 0x00;
    s->address = 0x00;
    s->data = 0x0000;
    s->vtol = 0x00;
    s->vtsl = 0x00;
    s->mixer = 0x0000;
    s->gain[0] = 0xe7e7;
    s->gain[1] = 0x6767;
    s->gain[2] = 0x6767;
    s->gain[3] = 0x6767;
    s->att = 0xce;
    for (uint16_t& m : s->max) {
        m = 0;
    }
    s->modem.control = 0x00;
    s->modem.config = 0x0000;
    s->bt.control = 0x00;
    s->bt.config = 0x0000;
    s->codec.config[0] = 0x0649;
    s->codec.config[1] = 0x0000;
    s->codec.config[2] = 0x0007;
    s->codec.config[3] = 0x1ffc;
    s->codec.rxoff = 0;
    s->codec.rxlen = 0;
    s->codec.txlen = 0;
    s->codec.rxavail = 0;
    s->codec.txavail = 0;
    omap_eac_format_update(s);
    omap_eac_interrupt_update(s);
}

uint64_t omap_eac_read(OmapEacState* s, hwaddr addr, unsigned size) {
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (addr) {
    case 0x000:                               // CPCFR1
    case 0x004:                               // CPCFR2
    case 0x008:                               // CPCFR3
    case 0x00c: return s->config[addr >> 2];  // CPCFR4
    case 0x010:                               // CPTCTL
        return uint64_t(s->control | ((s->codec.rxavail + s->codec.rxlen > 0) << 7) |
                        ((s->codec.txavail > s->codec.txlen) << 5));
    case 0x014: return s->address;                    // CPTTADR
    case 0x018: return s->data & 0xff;                // CPTDATL
    case 0x01c: return s->data >> 8;                  // CPTDATH
    case 0x020: return s->vtol;                       // CPTVSLL
    case 0x024: return uint64_t(s->vtsl | (3 << 5));  // CPTVSLH: CRDY1 | CRDY2
    case 0x040: return s->modem.control;              // MPCTR
    case 0x044: return s->modem.config;               // MPMCCFR
    case 0x060: return s->bt.control;                 // BPCTR
    case 0x064: return s->bt.config;                  // BPMCCFR
    case 0x080: return s->mixer;                      // AMSCFR
    case 0x084: return s->gain[0];                    // AMVCTR
    case 0x088: return s->gain[1];                    // AM1VCTR
    case 0x08c: return s->gain[2];                    // AM2VCTR
    case 0x090: return s->gain[3];                    // AM3VCTR
    case 0x094: return s->att;                        // ASTCTR
    case 0x098: return s->max[0];                     // APD1LCR
    case 0x09c: return s->max[1];                     // APD1RCR
    case 0x0a0: return s->max[2];                     // APD2LCR
    case 0x0a4: return s->max[3];                     // APD2RCR
    case 0x0a8: return s->max[4];                     // APD3LCR
    case 0x0ac: return s->max[5];                     // APD3RCR
    case 0x0b0: return s->max[6];                     // APD4R
    case 0x0b4: return 0;                             // ADWR: the transmit register reads nothing
    case 0x0b8: {                                     // ADRDR
        if (s->codec.rxlen < 2) {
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
    case 0x0bc: return s->codec.config[0];                                               // AGCFR
    case 0x0c0: return uint64_t(s->codec.config[1] | ((s->codec.config[1] & 2) << 14));  // AGCTR
    case 0x0c4: return s->codec.config[2];                                               // AGCFR2
    case 0x0c8: return s->codec.config[3];                                               // AGCFR3
    case 0x0cc:                                                                          // MBPDMACTR
    case 0x0d0:                                                                          // MPDDMARR
    case 0x0d8:                                                                          // MPUDMARR
    case 0x0e4:                                                                          // BPDDMARR
    case 0x0ec: return 0x0000;                                                           // BPUDMARR
    case 0x100: return 0x0010;                                                           // VERSION_NUMBER
    case 0x104: return s->sysconfig;                                                     // SYSCONFIG
    case 0x108: return 1 | 0xe;  // SYSSTATUS: reset done, and three bits that always read 1
    default: break;
    }
    log_guest_error("omap_eac_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_eac_write(OmapEacState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint16_t value = uint16_t(value64);
    if (size != 2) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    switch (addr) {
    case 0x098:
    case 0x09c:
    case 0x0a0:
    case 0x0a4:
    case 0x0a8:
    case 0x0ac:
    case 0x0b0:  // APD*
    case 0x0b8:  // ADRDR
    case 0x0d0:
    case 0x0d8:
    case 0x0e4:
    case 0x0ec:  // the DMA request registers
    case 0x100:  // VERSION_NUMBER
    case 0x108:  // SYSSTATUS
        log_guest_error("omap_eac_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x000:
    case 0x004:
    case 0x008:
    case 0x00c:  // CPCFR1 to 4
        s->config[addr >> 2] = value & 0xff;
        omap_eac_format_update(s);
        return;
    case 0x010:  // CPTCTL
        s->control = value & 0x5f;
        omap_eac_interrupt_update(s);
        return;
    case 0x014: s->address = value & 0xff; return;                                       // CPTTADR
    case 0x018: s->data = uint16_t((s->data & 0xff00) | (value & 0xff)); return;         // CPTDATL
    case 0x01c: s->data = uint16_t((s->data & 0x00ff) | ((value & 0xff) << 8)); return;  // CPTDATH
    case 0x020: s->vtol = value & 0xf8; return;                                          // CPTVSLL
    case 0x024: s->vtsl = value & 0x9f; return;                                          // CPTVSLH
    case 0x040: s->modem.control = value & 0x8f; return;                                 // MPCTR
    case 0x044: s->modem.config = value & 0x7fff; return;                                // MPMCCFR
    case 0x060: s->bt.control = value & 0x8f; return;                                    // BPCTR
    case 0x064: s->bt.config = value & 0x7fff; return;                                   // BPMCCFR
    case 0x080: s->mixer = value & 0x0fff; return;                                       // AMSCFR
    case 0x084: s->gain[0] = value; return;                                              // AMVCTR
    case 0x088:
    case 0x08c:
    case 0x090: s->gain[(addr - 0x084) >> 2] = value & 0xff7f; return;  // AM1-3VCTR
    case 0x094: s->att = value & 0xff; return;                          // ASTCTR
    case 0x0b4:                                                         // ADWR
        s->codec.txbuf[s->codec.txlen++] = value;
        if (s->codec.txlen == 1024 || s->codec.txlen == s->codec.txavail) {
            if (s->codec.txavail) {
                omap_eac_out_empty(s);
            }
            // Discard what couldn't be written.
            s->codec.txlen = 0;
        }
        return;
    case 0x0bc:  // AGCFR
        s->codec.config[0] = value & 0x07ff;
        omap_eac_format_update(s);
        return;
    case 0x0c0:  // AGCTR
        s->codec.config[1] = value & 0x780f;
        omap_eac_format_update(s);
        return;
    case 0x0c4:  // AGCFR2
        s->codec.config[2] = value & 0x003f;
        omap_eac_format_update(s);
        return;
    case 0x0c8:  // AGCFR3
        s->codec.config[3] = value;
        omap_eac_format_update(s);
        return;
    case 0x0cc: return;  // MBPDMACTR
    case 0x0d4:
    case 0x0e0:
    case 0x0e8:
    case 0x0f0: return;          // ignored
    case 0x104:                  // SYSCONFIG
        if (value & (1 << 1)) {  // SOFTRESET
            omap_eac_reset(s);
        }
        s->sysconfig = value & 0x31d;
        return;
    default: break;
    }
    log_guest_error("omap_eac_write: Bad register %#08lx\n", uint64_t(addr));
}

constexpr MemoryRegionOps omap_eac_ops{
    .read = hook<omap_eac_read>,
    .write = hook<omap_eac_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

OmapEacPtr omap_eac_init(OmapTargetAgent* ta, IRQ* irq, IRQ** drq, OmapClk*, OmapClk*) {
    OmapEacPtr owner(new OmapEacState);
    OmapEacState* s = owner.get();
    s->irq = irq;
    s->codec.rxdrq = drq[1];
    s->codec.txdrq = drq[0];
    omap_eac_reset(s);
    audio_register_sound_card("OMAP EAC", &s->codec.card);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_eac_ops, s, "omap.eac", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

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
