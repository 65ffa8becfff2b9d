// The PL022 synchronous serial port in master mode: an SPI controller with eight-word FIFOs. Transfers take no
// time: while the port is enabled each word written is exchanged on the bus at once, as far as the receive FIFO
// has room.

#include <array>
#include <cstdio>

#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Implements the port as two ring buffers that pl022_xfer connects through the SSI bus, or
// directly in loopback. A guest write to the data register queues a word and a read takes one out;
// both then call pl022_xfer, as does a write to the second control register. Whatever path is
// taken there ends in pl022_update, which derives the status, the raw interrupts and the interrupt
// line from the two FIFO lengths. The same lengths and head indexes are saved with the device
// state and checked on loading before they are used again.
constexpr char TYPE_PL022[] = "pl022";
constexpr int FIFO_WORDS = 8;

struct PL022State : SysBusDevice {
    MemoryRegion iomem;
    uint32_t cr0 = 0;
    uint32_t cr1 = 0;
    // Has one bit set for every bit of the word size chosen in CR0, and trims words on their way
    // into either FIFO.
    uint32_t bitmask = 0;
    uint32_t sr = 0;
    uint32_t cpsr = 0;
    uint32_t is = 0;
    uint32_t im = 0;
    // A head is the slot the next word goes into, from 0 to 7. The oldest word is found as (head -
    // length) & 7: head 2 with length 5 gives slot 5.
    int32_t tx_fifo_head = 0;
    int32_t rx_fifo_head = 0;
    int32_t tx_fifo_len = 0;
    int32_t rx_fifo_len = 0;
    uint16_t tx_fifo[FIFO_WORDS] = {};
    uint16_t rx_fifo[FIFO_WORDS] = {};
    IRQ* irq = nullptr;
    SSIBus* ssi = nullptr;
};

enum Reg : hwaddr {
    CR0 = 0x00,
    CR1 = 0x04,
    DR = 0x08,
    SR = 0x0c,
    CPSR = 0x10,
    IMSC = 0x14,
    RIS = 0x18,
    MIS = 0x1c,
    ICR = 0x20,
    DMACR = 0x24,
    ID0 = 0xfe0,
    ID7 = 0xffc,
};

constexpr uint32_t CR1_LBM = 1u << 0;
constexpr uint32_t CR1_SSE = 1u << 1;
constexpr uint32_t CR1_MS = 1u << 2;

constexpr uint32_t SR_TFE = 1u << 0;
constexpr uint32_t SR_TNF = 1u << 1;
constexpr uint32_t SR_RNE = 1u << 2;
constexpr uint32_t SR_RFF = 1u << 3;
constexpr uint32_t SR_BSY = 1u << 4;

constexpr uint32_t INT_ROR = 1u << 0;
constexpr uint32_t INT_RT = 1u << 1;
constexpr uint32_t INT_RX = 1u << 2;
constexpr uint32_t INT_TX = 1u << 3;

constexpr std::array<uint8_t, 8> pl022_id = {0x22, 0x10, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

// Rebuilds sr and is from nothing, so it has to run after a FIFO length changes and before the
// guest looks at either.
void pl022_update(PL022State* s) {
    s->sr = 0;
    if (s->tx_fifo_len == 0) {
        s->sr |= SR_TFE;
    }
    if (s->tx_fifo_len != FIFO_WORDS) {
        s->sr |= SR_TNF;
    }
    if (s->rx_fifo_len != 0) {
        s->sr |= SR_RNE;
    }
    if (s->rx_fifo_len == FIFO_WORDS) {
        s->sr |= SR_RFF;
    }
    if (s->tx_fifo_len) {
        s->sr |= SR_BSY;
    }
    s->is = 0;
    // The receive interrupt needs at least four waiting words and the transmit one at most four,
    // so with four words in both FIFOs both are pending.
    if (s->rx_fifo_len >= 4) {
        s->is |= INT_RX;
    }
    if (s->tx_fifo_len <= 4) {
        s->is |= INT_TX;
    }
    zova_set_irq(s->irq, (s->is & s->im) != 0);
}

void pl022_xfer(PL022State* s) {
    // A disabled port keeps its queued words, and they go out when a CR1 write sets the enable
    // bit.
    if ((s->cr1 & CR1_SSE) == 0) {
        pl022_update(s);
        return;
    }
    // Draining leaves the transmit head alone, since the shrinking length alone moves the oldest
    // slot on. Only the receive head has to be stored after the loop.
    int i = (s->tx_fifo_head - s->tx_fifo_len) & 7;
    int o = s->rx_fifo_head;
    // The FIFOs run until the transmit one is empty or the receive one full.
    while (s->tx_fifo_len && s->rx_fifo_len < FIFO_WORDS) {
        uint32_t val = s->tx_fifo[i];
        // In loopback the word returns as its own answer and the bus never sees it.
        if (!(s->cr1 & CR1_LBM)) {
            val = ssi_transfer(s->ssi, val);
        }
        s->rx_fifo[o] = uint16_t(val & s->bitmask);
        i = (i + 1) & 7;
        o = (o + 1) & 7;
        s->tx_fifo_len--;
        s->rx_fifo_len++;
    }
    s->rx_fifo_head = o;
    pl022_update(s);
}

uint64_t pl022_read(PL022State* s, hwaddr offset, unsigned) {
    if (offset >= ID0 && offset <= ID7) {
        // The ID bytes lie one to a 32-bit register: offset 0xfe8 gives index 2.
        return pl022_id[(offset - ID0) >> 2];
    }
    switch (offset) {
    case CR0: return s->cr0;
    case CR1: return s->cr1;
    case DR: {
        if (s->rx_fifo_len == 0) {
            return 0;
        }
        // The word is taken out before the transfer runs: when the FIFO was full, its slot is the
        // very one the next received word is written to.
        const uint32_t val = s->rx_fifo[(s->rx_fifo_head - s->rx_fifo_len) & 7];
        s->rx_fifo_len--;
        // The freed slot can let a transmit word go that was held back by a full receive FIFO.
        pl022_xfer(s);
        return val;
    }
    case SR: return s->sr;
    case CPSR: return s->cpsr;
    case IMSC: return s->im;
    case RIS: return s->is;
    case MIS: return s->im & s->is;
    case DMACR: return 0;  // No DMA here.
    default: log_guest_error("pl022_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void pl022_write(PL022State* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case CR0:
        s->cr0 = value;
        // The low four bits hold the word size minus one: 7 gives a mask of 0xff and 15 gives
        // 0xffff.
        s->bitmask = (1u << ((value & 15) + 1)) - 1;
        break;
    case CR1:
        s->cr1 = value;
        if ((s->cr1 & (CR1_MS | CR1_SSE)) == (CR1_MS | CR1_SSE)) {
            error_print_fmt("pl022: error: SPI peripheral mode not implemented\n");
        }
        pl022_xfer(s);
        break;
    case DR:
        // A word written to a full FIFO is dropped and nothing else changes.
        if (s->tx_fifo_len < FIFO_WORDS) {
            s->tx_fifo[s->tx_fifo_head] = uint16_t(value & s->bitmask);
            s->tx_fifo_head = (s->tx_fifo_head + 1) & 7;
            s->tx_fifo_len++;
            pl022_xfer(s);
        }
        break;
    case CPSR: s->cpsr = value & 0xff; break;
    case IMSC:
        s->im = value;
        // Unmasking a source that is already pending raises the line at once.
        pl022_update(s);
        break;
    case ICR:
        // Only the overrun and time-out bits are cleared; nothing sets them here.
        s->is &= ~(value & (INT_ROR | INT_RT));
        break;
    case DMACR:
        if (value) {
            log_unimp("pl022: DMA not implemented\n");
        }
        break;
    default: log_guest_error("pl022_write: Bad offset %x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps pl022_ops{
    .read = hook<pl022_read>,
    .write = hook<pl022_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Zero lengths are enough to empty the FIFOs; the heads may stay anywhere in the ring. The status
// and raw interrupt values are those pl022_update would derive from empty FIFOs.
void pl022_reset(PL022State* s) {
    s->rx_fifo_len = 0;
    s->tx_fifo_len = 0;
    s->im = 0;
    s->is = INT_TX;
    s->sr = SR_TFE | SR_TNF;
}

int pl022_post_load(PL022State* s, int) {
    // The heads index the arrays without a further mask. The unsigned cast turns a negative value
    // into a huge one, so a single comparison catches both ends.
    if (uint32_t(s->tx_fifo_head) >= FIFO_WORDS || uint32_t(s->rx_fifo_head) >= FIFO_WORDS) {
        return -1;
    }
    // The lengths count the transfer loop: one past the eight words, or below none, would run it for ever.
    if (uint32_t(s->tx_fifo_len) > FIFO_WORDS || uint32_t(s->rx_fifo_len) > FIFO_WORDS) {
        return -1;
    }
    return 0;
}

void pl022_init(PL022State* s) {
    // The 4 KiB region is just large enough to take in the ID registers, the last of which is at
    // 0xffc.
    memory_region_init_with_ops(&s->iomem, s, &pl022_ops, s, "pl022", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->ssi = ssi_create_bus(s, "ssi");
}

// The FIFO words travel interleaved, a transmit one and then a receive one.
#define PL022_FIFO_PAIR(n) \
    VMSTATE(PL022State, tx_fifo[n]).named("tx_fifo[" #n "]"), VMSTATE(PL022State, rx_fifo[n]).named("rx_fifo[" #n "]")

// The word mask and the heads are saved along with the registers, so a restored port goes on with
// the same word size and the same slots without working them out again.
constexpr VMStateField pl022_fields[] = {
    VMSTATE(PL022State, cr0),
    VMSTATE(PL022State, cr1),
    VMSTATE(PL022State, bitmask),
    VMSTATE(PL022State, sr),
    VMSTATE(PL022State, cpsr),
    VMSTATE(PL022State, is),
    VMSTATE(PL022State, im),
    VMSTATE(PL022State, tx_fifo_head),
    VMSTATE(PL022State, rx_fifo_head),
    VMSTATE(PL022State, tx_fifo_len),
    VMSTATE(PL022State, rx_fifo_len),
    PL022_FIFO_PAIR(0),
    PL022_FIFO_PAIR(1),
    PL022_FIFO_PAIR(2),
    PL022_FIFO_PAIR(3),
    PL022_FIFO_PAIR(4),
    PL022_FIFO_PAIR(5),
    PL022_FIFO_PAIR(6),
    PL022_FIFO_PAIR(7),
};
constexpr VMStateDescription pl022_vmstate{
    .name = "pl022_ssp",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl022_post_load>,
    .fields = pl022_fields,
};

void pl022_class_init(DeviceClass* dc) {
    dc->reset = hook<pl022_reset>;
    dc->vmsd = &pl022_vmstate;
}

const TypeRegistration<PL022State> pl022_type{{
    .name = TYPE_PL022,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl022_init>,
    .class_init = hook<pl022_class_init>,
}};

}  // namespace
}  // namespace zova
