// The PXA2xx fast infrared communications port, as a byte stream on a character device: a 64-byte receive FIFO
// with its threshold, a 64-byte transmit FIFO in which the bytes that the character device cannot take at once wait
// until it has room, and DMA requests for both directions.

#include <cstdint>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/arm/pxa.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Each value is a guest offset. ICDR is one address with two FIFOs behind it: a read pops the
// receive side, a write pushes the transmit side.
enum Reg : hwaddr {
    ICCR0 = 0x00,  // control
    ICCR1 = 0x04,
    ICCR2 = 0x08,
    ICDR = 0x0c,   // data
    ICSR0 = 0x14,  // status
    ICSR1 = 0x18,
    ICFOR = 0x1c,  // FIFO occupancy
};

constexpr uint32_t FIFO_SIZE = 64;

// Receive bytes sit in a ring kept here, transmit bytes in the CharTxFifo. After a register or
// FIFO change, pxa2xx_fir_update derives the level status bits again and sets the three output
// lines from them.
struct Pxa2xxFirState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* rx_dma = nullptr;
    IRQ* tx_dma = nullptr;
    // Copy of ICCR0 bit 0. It gates the interrupt line and the acceptance of ICDR writes.
    uint32_t enable = 0;
    CharFrontEnd chr;

    uint8_t control[3] = {};
    uint8_t status[2] = {};

    // rx_start indexes the oldest byte and rx_len counts those held, so the next free slot is
    // (rx_start + rx_len) & 63. With rx_start 62 and rx_len 3 the bytes lie in slots 62, 63 and 0,
    // and the next goes to slot 1.
    uint32_t rx_len = 0;
    uint32_t rx_start = 0;
    uint8_t rx_fifo[FIFO_SIZE] = {};
    CharTxFifo tx;
};

[[maybe_unused]] constexpr ObjectCast<Pxa2xxFirState> PXA2XX_FIR{TYPE_PXA2XX_FIR};

// Works from current state alone, so calling it again without a change gives the same levels.
void pxa2xx_fir_update(Pxa2xxFirState* s) {
    // Indexed by the low two bits of ICCR2: a value of 1 there asks for 16 bytes before RFS is
    // set.
    static constexpr uint32_t tresh[4] = {8, 16, 32, 0};

    const bool rxe = s->control[0] & (1 << 4);
    const bool rfs = rxe && s->rx_len >= tresh[s->control[2] & 3];
    // TXE, with the transmit FIFO at least half empty.
    const bool tfs = (s->control[0] & (1 << 3)) && s->tx.count <= int32_t(FIFO_SIZE / 2);
    // RFS and TFS are replaced on each call; the other bits stay latched until a register access
    // or a reset clears them.
    s->status[0] = uint8_t((s->status[0] & ~0x18) | (rfs ? 1 << 4 : 0) | (tfs ? 1 << 3 : 0));
    // RNE, and RSY while the receiver is on.
    s->status[1] = uint8_t((s->status[1] & ~0x05) | (s->rx_len ? 1 << 2 : 0) | (rxe ? 1 << 0 : 0));

    // The first four causes need their enable bit in a control register. The last group has none
    // and interrupts whenever one of its bits is set, subject to the port being enabled.
    const bool intr = ((s->control[0] & (1 << 5)) && (s->status[0] & (1 << 4))) ||  // RIE, RFS
                      ((s->control[0] & (1 << 6)) && (s->status[0] & (1 << 3))) ||  // TIE, TFS
                      ((s->control[2] & (1 << 4)) && (s->status[0] & (1 << 6))) ||  // TRAIL, EOC
                      ((s->control[0] & (1 << 2)) && (s->status[0] & (1 << 1))) ||  // TUS, TUR
                      (s->status[0] & 0x25);                                        // FRE, RAB, EIF

    // The DMA requests follow RFS and TFS without regard to RIE, TIE or the port enable, which
    // bear on the interrupt line below.
    zova_set_irq(s->rx_dma, (s->status[0] >> 4) & 1);
    zova_set_irq(s->tx_dma, (s->status[0] >> 3) & 1);
    zova_set_irq(s->irq, intr && s->enable);
}

void pxa2xx_fir_reset(Pxa2xxFirState* s) {
    s->control[0] = s->control[1] = s->control[2] = 0;
    s->status[0] = s->status[1] = 0;
    s->enable = 0;
    char_tx_fifo_clear(&s->tx);
    // With the port off nothing is requested, so lines raised before the reset fall.
    pxa2xx_fir_update(s);
}

uint64_t pxa2xx_fir_read(Pxa2xxFirState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case ICCR0: return s->control[0];
    case ICCR1: return s->control[1];
    case ICCR2: return s->control[2];
    case ICDR:
        // A data read also drops the latched bits under these masks, among them EOF and ROR, even
        // when the FIFO turns out to be empty.
        s->status[0] &= ~0x01;
        s->status[1] &= ~0x72;
        if (s->rx_len) {
            s->rx_len--;
            const uint8_t ret = s->rx_fifo[s->rx_start++];
            // Wraps the index, 63 to 0, which works because FIFO_SIZE is a power of two.
            s->rx_start &= FIFO_SIZE - 1;
            pxa2xx_fir_update(s);
            return ret;
        }
        log_guest_error("pxa2xx_fir_read: Rx FIFO underrun.\n");
        return 0;
    case ICSR0: return s->status[0];
    case ICSR1: {
        uint32_t r = s->status[1];
        // TNF and TBY are worked out at each read and not stored, because the transmit queue can
        // change between register accesses as the character device takes bytes.
        if (!char_tx_fifo_full(&s->tx, FIFO_SIZE)) {
            r |= 1 << 3;  // TNF
        }
        if (!char_tx_fifo_empty(&s->tx)) {
            r |= 1 << 1;  // TBY
        }
        return r;
    }
    case ICFOR: return s->rx_len;
    default: log_guest_error("pxa2xx_fir_read: Bad read offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void pxa2xx_fir_write(Pxa2xxFirState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    case ICCR0:
        s->control[0] = uint8_t(value);
        // Turning the receiver off discards what it held, before the update below, so that RNE
        // falls in the same step.
        if (!(value & (1 << 4))) {  // RXE
            s->rx_len = s->rx_start = 0;
        }
        s->enable = value & 1;  // ITR
        if (!s->enable) {
            s->status[0] = 0;
        }
        pxa2xx_fir_update(s);
        break;
    case ICCR1: s->control[1] = uint8_t(value); break;
    case ICCR2:
        s->control[2] = uint8_t(value & 0x3f);
        pxa2xx_fir_update(s);
        break;
    case ICDR:
        // A byte written while the port or its transmitter is off is dropped without a message.
        if (s->enable && (s->control[0] & (1 << 3))) {  // TXE
            uint8_t ch = uint8_t(value);
            if (!(s->control[2] & (1 << 2))) {  // TXP: the line's idle level is inverted
                ch = uint8_t(~ch);
            }
            if (char_tx_fifo_full(&s->tx, FIFO_SIZE)) {
                log_guest_error("pxa2xx_fir_write: Tx FIFO full, character 0x%x lost.\n", ch);
                break;
            }
            char_tx_fifo_push(&s->tx, &ch, 1);
            pxa2xx_fir_update(s);
        }
        break;
    case ICSR0:
        // Writing 1 clears a bit: 0x20 clears bit 5 and leaves the rest. RFS and TFS lie outside
        // the mask, since they follow the FIFO levels.
        s->status[0] &= ~(value & 0x66);
        pxa2xx_fir_update(s);
        break;
    case ICFOR: break;
    default: log_guest_error("pxa2xx_fir_write: Bad write offset 0x%lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_fir_ops{
    .read = hook<pxa2xx_fir_read>,
    .write = hook<pxa2xx_fir_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// Despite the name, nonzero means there is room: 63 bytes held gives 1, 64 gives 0. As the
// can-receive handler it reports 1 and not the number of free slots.
int pxa2xx_fir_is_empty(Pxa2xxFirState* s) { return s->rx_len < FIFO_SIZE; }

void pxa2xx_fir_rx(Pxa2xxFirState* s, const uint8_t* buf, int size) {
    if (!(s->control[0] & (1 << 4))) {  // RXE
        return;
    }

    while (size--) {
        // Set for each byte, as the character stream carries no frame boundaries.
        s->status[1] |= 1 << 4;  // EOF
        // On overflow the bytes already stored are kept, and the rest of the buffer is dropped
        // with ROR set.
        if (s->rx_len >= FIFO_SIZE) {
            s->status[1] |= 1 << 6;  // ROR
            break;
        }

        // With RXP clear the byte is stored inverted, the mirror of what TXP does on transmit.
        if (s->control[2] & (1 << 3)) {  // RXP
            s->rx_fifo[(s->rx_start + s->rx_len++) & (FIFO_SIZE - 1)] = *(buf++);
        } else {
            s->rx_fifo[(s->rx_start + s->rx_len++) & (FIFO_SIZE - 1)] = uint8_t(~*(buf++));
        }
    }

    pxa2xx_fir_update(s);
}

void pxa2xx_fir_event(void*, CharEvent) {}

void pxa2xx_fir_instance_init(Pxa2xxFirState* s) {
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_fir_ops, s, "pxa2xx-fir", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->rx_dma);
    sysbus_init_irq(s, &s->tx_dma);
}

// As the queue empties it can pass the half mark, 33 bytes to 32, which sets TFS and raises the
// transmit DMA request with no register access involved.
void pxa2xx_fir_tx_drained(Pxa2xxFirState* s) { pxa2xx_fir_update(s); }

void pxa2xx_fir_realize(Pxa2xxFirState* s, Error**) {
    char_tx_fifo_init(&s->tx, &s->chr, FIFO_SIZE, {pxa2xx_fir_tx_drained, s});
    zova_chr_fe_set_handlers(&s->chr, {pxa2xx_fir_is_empty, s}, {pxa2xx_fir_rx, s}, {pxa2xx_fir_event, s}, nullptr,
                             nullptr, true);
}

// rx_start indexes rx_fifo directly on an ICDR read and is masked only afterwards, so a loaded
// value of 64 or more has to be refused.
bool pxa2xx_fir_vmstate_validate(Pxa2xxFirState* s, int) { return s->rx_start < FIFO_SIZE; }

constexpr VMStateField pxa2xx_fir_fields[] = {
    VMSTATE(Pxa2xxFirState, enable),   VMSTATE(Pxa2xxFirState, control),
    VMSTATE(Pxa2xxFirState, status),   VMSTATE(Pxa2xxFirState, rx_len),
    VMSTATE(Pxa2xxFirState, rx_start), VMSTATE_VALIDATE("fifo is 64 bytes", hook<pxa2xx_fir_vmstate_validate>),
    VMSTATE(Pxa2xxFirState, rx_fifo),
};
// The transmit queue is saved in a subsection, needed only while bytes wait in it.
bool pxa2xx_fir_tx_needed(Pxa2xxFirState* s) { return !char_tx_fifo_empty(&s->tx); }

constexpr VMStateField pxa2xx_fir_tx_fields[] = {VMSTATE_STRUCT(Pxa2xxFirState, tx, char_tx_fifo_vmstate)};
constexpr VMStateDescription pxa2xx_fir_tx_vmstate{
    .name = "pxa2xx-fir/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<pxa2xx_fir_tx_needed>,
    .fields = pxa2xx_fir_tx_fields,
};
constexpr const VMStateDescription* pxa2xx_fir_subsections[] = {&pxa2xx_fir_tx_vmstate};

constexpr VMStateDescription pxa2xx_fir_vmstate{
    .name = TYPE_PXA2XX_FIR,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_fir_fields,
    .subsections = pxa2xx_fir_subsections,
};

constexpr Property pxa2xx_fir_properties[] = {
    PROPERTY(Pxa2xxFirState, chr, "chardev"),
};

void pxa2xx_fir_class_init(DeviceClass* dc) {
    dc->realize = hook<pxa2xx_fir_realize>;
    dc->vmsd = &pxa2xx_fir_vmstate;
    device_class_set_props(dc, pxa2xx_fir_properties);
    dc->reset = hook<pxa2xx_fir_reset>;
}

const TypeRegistration<Pxa2xxFirState> pxa2xx_fir_type{{
    .name = TYPE_PXA2XX_FIR,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_fir_instance_init>,
    .class_init = hook<pxa2xx_fir_class_init>,
}};

}  // namespace

Device* pxa2xx_fir_init(MemoryRegion* sysmem, hwaddr base, IRQ* irq, IRQ* rx_dma, IRQ* tx_dma, Chardev* chr) {
    Device* dev = zdev_new(TYPE_PXA2XX_FIR);
    zdev_prop_set_chr(dev, "chardev", chr);
    SysBusDevice* sbd = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(sbd, &error_fatal);
    memory_region_attach_subregion(sysmem, base, sysbus_mmio_get_region(sbd, 0));
    sysbus_connect_irq(sbd, 0, irq);
    sysbus_connect_irq(sbd, 1, rx_dma);
    sysbus_connect_irq(sbd, 2, tx_dma);
    return dev;
}

}  // namespace zova
