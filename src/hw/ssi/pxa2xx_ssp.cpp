// The PXA2xx synchronous serial port as an SPI master: each word written is exchanged on the bus at once, and the
// answer lands in a sixteen-word receive FIFO. The transmit FIFO is therefore always empty. Network mode, test
// mode and the time-slot registers are not modelled.

#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "hw/ssi/ssi.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// A data write masks the word, exchanges it over the SSI bus and queues the answer in rx_fifo, a
// ring described by rx_start and rx_level; a data read takes the oldest word out again. The status
// lives in sssr: pxa2xx_ssp_fifo_update derives the FIFO bits from rx_level, then calls
// pxa2xx_ssp_int_update, which works out the interrupt line from status, masks and test bits. Code
// that changes rx_level, the threshold or the enable flag must therefore end in
// pxa2xx_ssp_fifo_update, or the guest sees stale status.
constexpr uint32_t FIFO_WORDS = 16;

enum Reg : hwaddr {
    SSCR0 = 0x00,  // control 0
    SSCR1 = 0x04,  // control 1
    SSSR = 0x08,   // status
    SSITR = 0x0c,  // interrupt test
    SSDR = 0x10,   // data
    SSTO = 0x28,   // time-out
    SSPSP = 0x2c,  // programmable serial protocol
    SSTSA = 0x30,  // transmit time slots active
    SSRSA = 0x34,  // receive time slots active
    SSTSS = 0x38,  // time slot status
    SSACD = 0x3c,  // audio clock divider
};

// SSCR0
constexpr uint32_t SSCR0_SSE = 1u << 7;
constexpr uint32_t SSCR0_RIM = 1u << 22;
constexpr uint32_t SSCR0_TIM = 1u << 23;
constexpr uint32_t SSCR0_MOD = 1u << 31;
constexpr uint32_t SSCR0_FRF_MASK = 0x30;
constexpr uint32_t SSCR0_FRF_MICROWIRE = 0x20;

// SSCR1
constexpr uint32_t SSCR1_RIE = 1u << 0;
constexpr uint32_t SSCR1_TIE = 1u << 1;
constexpr uint32_t SSCR1_MWDS = 1u << 5;
constexpr uint32_t SSCR1_TEST = 0x4004;  // LBM and IFS
constexpr uint32_t SSCR1_PINTE = 1u << 18;
constexpr uint32_t SSCR1_TINTE = 1u << 19;
constexpr uint32_t SSCR1_EBCEI = 1u << 29;

// SSSR
constexpr uint32_t SSSR_TNF = 1u << 2;
constexpr uint32_t SSSR_RNE = 1u << 3;
constexpr uint32_t SSSR_TFS = 1u << 5;
constexpr uint32_t SSSR_RFS = 1u << 6;
constexpr uint32_t SSSR_ROR = 1u << 7;
constexpr uint32_t SSSR_PINT = 1u << 18;
constexpr uint32_t SSSR_TINT = 1u << 19;
constexpr uint32_t SSSR_EOC = 1u << 20;
constexpr uint32_t SSSR_TUR = 1u << 21;
constexpr uint32_t SSSR_BCE = 1u << 23;
// Bits 7, 18 to 21 and 23. The service requests TFS and RFS are not among them, so a guest cannot
// clear those by writing SSSR: they follow the FIFO.
constexpr uint32_t SSSR_RW = 0xbc0080;  // the write-one-to-clear bits

// Bits 5 to 7, the places that TFS, RFS and ROR have in SSSR, which is why a status read can
// simply OR ssitr in.
constexpr uint32_t SSITR_INT = 0xe0;

struct Pxa2xxSspState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    SSIBus* bus = nullptr;

    uint32_t enable = 0;
    uint32_t sscr[2] = {};
    uint32_t sspsp = 0;
    uint32_t ssto = 0;
    uint32_t ssitr = 0;
    uint32_t sssr = 0;
    uint8_t sstsa = 0;
    uint8_t ssrsa = 0;
    uint8_t ssacd = 0;

    uint32_t rx_fifo[FIFO_WORDS] = {};
    // From 0 to 16. The oldest word sits at rx_start, the next free slot at (rx_start + rx_level)
    // modulo 16.
    uint32_t rx_level = 0;
    uint32_t rx_start = 0;
};

[[maybe_unused]] constexpr ObjectCast<Pxa2xxSspState> PXA2XX_SSP{TYPE_PXA2XX_SSP};

/// The data size in bits that a control-0 value selects, with its extended bit.
constexpr uint32_t ssp_dss(uint32_t sscr0) { return (((sscr0 >> 16) & 0x10) | (sscr0 & 0xf)) + 1; }

// The field holds the threshold less one, giving 1 to 16 words: with 7 in bits 10 to 13, RFS comes
// on at 8 words.
uint32_t ssp_rx_threshold(const Pxa2xxSspState* s) { return ((s->sscr[1] >> 10) & 0xf) + 1; }

// Works the line out afresh from the whole state, so callers need not say what changed. RIM and
// TIM silence their source when set, whereas the SSCR1 bits enable theirs when set; the test bits
// raise the line whatever the masks say.
void pxa2xx_ssp_int_update(Pxa2xxSspState* s) {
    const uint32_t sr = s->sssr;
    bool level = (s->ssitr & SSITR_INT) != 0;
    level |= (sr & SSSR_BCE) && (s->sscr[1] & SSCR1_EBCEI);
    level |= (sr & SSSR_TUR) && !(s->sscr[0] & SSCR0_TIM);
    level |= (sr & SSSR_EOC) && (sr & (SSSR_TINT | SSSR_PINT));
    level |= (sr & SSSR_TINT) && (s->sscr[1] & SSCR1_TINTE);
    level |= (sr & SSSR_PINT) && (s->sscr[1] & SSCR1_PINTE);
    level |= (sr & SSSR_ROR) && !(s->sscr[0] & SSCR0_RIM);
    level |= (sr & SSSR_RFS) && (s->sscr[1] & SSCR1_RIE);
    level |= (sr & SSSR_TFS) && (s->sscr[1] & SSCR1_TIE);
    zova_set_irq(s->irq, level);
}

// While the port is off, RFS and RNE are not touched here: the SSCR0 write that turns it off has
// zeroed sssr beforehand.
void pxa2xx_ssp_fifo_update(Pxa2xxSspState* s) {
    s->sssr &= ~(0xffu << 8);  // the FIFO levels
    s->sssr &= ~SSSR_TFS;
    s->sssr &= ~SSSR_TNF;
    if (s->enable) {
        // The field shows the level less one: 1 word gives 0 and 16 words give 15. An empty FIFO
        // wraps to 15 as well, so RNE is what tells empty from full.
        s->sssr |= ((s->rx_level - 1) & 0xf) << 12;
        if (s->rx_level >= ssp_rx_threshold(s)) {
            s->sssr |= SSSR_RFS;
        } else {
            s->sssr &= ~SSSR_RFS;
        }
        if (s->rx_level) {
            s->sssr |= SSSR_RNE;
        } else {
            s->sssr &= ~SSSR_RNE;
        }
        // Words leave as soon as they are written.
        s->sssr |= SSSR_TFS;
        s->sssr |= SSSR_TNF;
    }
    pxa2xx_ssp_int_update(s);
}

uint64_t pxa2xx_ssp_read(Pxa2xxSspState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case SSCR0: return s->sscr[0];
    case SSCR1: return s->sscr[1];
    case SSPSP: return s->sspsp;
    case SSTO: return s->ssto;
    case SSITR: return s->ssitr;
    case SSSR: return s->sssr | s->ssitr;
    case SSDR: {
        if (!s->enable) {
            return 0xffffffff;
        }
        if (s->rx_level < 1) {
            log_guest_error("pxa2xx_ssp_read: SSP Rx Underrun\n");
            return 0xffffffff;
        }
        const uint32_t value = s->rx_fifo[s->rx_start];
        // The mask wraps 15 + 1 to 0, which works only while FIFO_WORDS is a power of two.
        s->rx_start = (s->rx_start + 1) & (FIFO_WORDS - 1);
        s->rx_level--;
        pxa2xx_ssp_fifo_update(s);
        return value;
    }
    case SSTSA: return s->sstsa;
    case SSRSA: return s->ssrsa;
    case SSACD: return s->ssacd;
    case SSTSS:
    default: log_guest_error("pxa2xx_ssp_read: Bad read offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void pxa2xx_ssp_write(Pxa2xxSspState* s, hwaddr addr, uint64_t value64, unsigned) {
    uint32_t value = uint32_t(value64);
    switch (addr) {
    case SSCR0:
        s->sscr[0] = value & 0xc7ffffff;
        s->enable = (value & SSCR0_SSE) ? 1 : 0;
        if (value & SSCR0_MOD) {
            log_unimp("pxa2xx_ssp_write: Attempt to use network mode\n");
        }
        // A size under 4 bits is only logged; later data writes still go out, masked to that size.
        if (s->enable && ssp_dss(value) < 4) {
            log_guest_error("pxa2xx_ssp_write: Wrong data size: %u bits\n", ssp_dss(value));
        }
        if (!(value & SSCR0_SSE)) {
            s->sssr = 0;
            s->ssitr = 0;
            // rx_start can stay where it is, because the next free slot is counted from it.
            s->rx_level = 0;
        }
        pxa2xx_ssp_fifo_update(s);
        break;
    case SSCR1:
        s->sscr[1] = value;
        if (value & SSCR1_TEST) {
            log_unimp("pxa2xx_ssp_write: Attempt to use SSP test mode\n");
        }
        // The receive threshold is part of SSCR1, so a new value can turn RFS on or off with no
        // word moving.
        pxa2xx_ssp_fifo_update(s);
        break;
    case SSPSP: s->sspsp = value; break;
    case SSTO: s->ssto = value; break;
    case SSITR:
        s->ssitr = value & SSITR_INT;
        pxa2xx_ssp_int_update(s);
        break;
    case SSSR:
        s->sssr &= ~(value & SSSR_RW);
        pxa2xx_ssp_int_update(s);
        break;
    case SSDR:
        // Microwire takes its width from MWDS, 16 bits or 8, and ignores the data size. In the
        // other formats a size of 8 shifts the all-ones word right by 24, leaving the mask 0xff.
        if ((s->sscr[0] & SSCR0_FRF_MASK) == SSCR0_FRF_MICROWIRE) {
            value &= (s->sscr[1] & SSCR1_MWDS) ? 0xffff : 0xff;
        } else {
            // The data size is 1 to 32 bits.
            value &= uint32_t(0xffffffffull >> (32 - ssp_dss(s->sscr[0])));
        }
        // Every word goes out at once; the answer joins the receive FIFO if it has room.
        if (s->enable) {
            // The exchange comes before the check for room: the peripherals see the word even when
            // its answer has to be dropped.
            const uint32_t reply = ssi_transfer(s->bus, value);
            if (s->rx_level < FIFO_WORDS) {
                // The slot is computed from the level before the increment: with rx_start 14 and
                // rx_level 3, the reply goes to 17 & 15 = 1 and the level becomes 4.
                s->rx_fifo[(s->rx_start + s->rx_level++) & (FIFO_WORDS - 1)] = reply;
            } else {
                // The words already queued are kept and the newest answer is lost. ROR then stays
                // on until the guest writes a one to it or turns the port off, or the device is
                // reset.
                s->sssr |= SSSR_ROR;
            }
        }
        pxa2xx_ssp_fifo_update(s);
        break;
    case SSTSA: s->sstsa = uint8_t(value); break;
    case SSRSA: s->ssrsa = uint8_t(value); break;
    case SSACD: s->ssacd = uint8_t(value); break;
    case SSTSS:
    default: log_guest_error("pxa2xx_ssp_write: Bad write offset 0x%lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_ssp_ops{
    .read = hook<pxa2xx_ssp_read>,
    .write = hook<pxa2xx_ssp_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The words in rx_fifo are left alone, as a level of 0 puts them out of a data read's reach.
void pxa2xx_ssp_reset(Pxa2xxSspState* s) {
    s->enable = 0;
    s->sscr[0] = s->sscr[1] = 0;
    s->sspsp = 0;
    s->ssto = 0;
    s->ssitr = 0;
    s->sssr = 0;
    s->sstsa = 0;
    s->ssrsa = 0;
    s->ssacd = 0;
    s->rx_start = s->rx_level = 0;
}

void pxa2xx_ssp_init(Pxa2xxSspState* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_ssp_ops, s, "pxa2xx-ssp", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    s->bus = ssi_create_bus(s, "ssi");
}

// The FIFO holds 16 words: a larger count would hand out more words than it holds and show a wrong level.
bool pxa2xx_ssp_vmstate_validate(Pxa2xxSspState* s, int) {
    return s->rx_start < FIFO_WORDS && s->rx_level <= FIFO_WORDS;
}

constexpr VMStateField pxa2xx_ssp_fields[] = {
    VMSTATE(Pxa2xxSspState, enable),   VMSTATE(Pxa2xxSspState, sscr),
    VMSTATE(Pxa2xxSspState, sspsp),    VMSTATE(Pxa2xxSspState, ssto),
    VMSTATE(Pxa2xxSspState, ssitr),    VMSTATE(Pxa2xxSspState, sssr),
    VMSTATE(Pxa2xxSspState, sstsa),    VMSTATE(Pxa2xxSspState, ssrsa),
    VMSTATE(Pxa2xxSspState, ssacd),    VMSTATE(Pxa2xxSspState, rx_level),
    VMSTATE(Pxa2xxSspState, rx_start), VMSTATE_VALIDATE("fifo is 16 bytes", hook<pxa2xx_ssp_vmstate_validate>),
    VMSTATE(Pxa2xxSspState, rx_fifo),
};
constexpr VMStateDescription pxa2xx_ssp_vmstate{
    .name = "pxa2xx-ssp",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_ssp_fields,
};

void pxa2xx_ssp_class_init(DeviceClass* dc) {
    dc->reset = hook<pxa2xx_ssp_reset>;
    dc->vmsd = &pxa2xx_ssp_vmstate;
}

const TypeRegistration<Pxa2xxSspState> pxa2xx_ssp_type{{
    .name = TYPE_PXA2XX_SSP,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_ssp_init>,
    .class_init = hook<pxa2xx_ssp_class_init>,
}};

}  // namespace
}  // namespace zova
