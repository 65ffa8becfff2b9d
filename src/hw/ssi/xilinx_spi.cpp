// The Xilinx XPS SPI soft core in master mode: 256-byte FIFOs each way, the Xilinx interrupt block and one
// chip-select line per slave. Transfers take no time: whenever the transmit FIFO may drain, every queued byte is
// exchanged inside the register access that allowed it. The clock and mode bits are stored and do nothing.

#include <vector>

#include "base/util/fifo8.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// A write to the data transmit register queues a byte, and spi_flush_txfifo sends the queue over
// the SSI bus unless the inhibit bit MTI is set, putting the answers in the receive FIFO for the
// guest to read. The flags in SPISR are kept in step by hand wherever a FIFO changes, while the
// latched causes in IPISR are gathered by the flush and by xlx_spi_update_irq. Register accesses
// finish by calling xlx_spi_update_irq, so that the interrupt line follows the new state.
constexpr const char* TYPE_XILINX_SPI = "xlnx.xps-spi";

// Registers are named by word index, the byte offset divided by 4, to match the addr >> 2 in
// spi_read and spi_write.
constexpr unsigned R_DGIER = 0x1c / 4;
constexpr uint32_t R_DGIER_IE = 1u << 31;
constexpr unsigned R_IPISR = 0x20 / 4;
constexpr uint32_t IRQ_DRR_NOT_EMPTY = 1u << 8;
constexpr uint32_t IRQ_DRR_OVERRUN = 1u << 5;
constexpr uint32_t IRQ_DRR_FULL = 1u << 4;
constexpr uint32_t IRQ_DTR_EMPTY = 1u << 2;
constexpr unsigned R_IPIER = 0x28 / 4;
constexpr unsigned R_SPICR = 0x60 / 4;
constexpr uint32_t R_SPICR_TXFF_RST = 1u << 5;
constexpr uint32_t R_SPICR_RXFF_RST = 1u << 6;
constexpr uint32_t R_SPICR_MTI = 1u << 8;
constexpr unsigned R_SPISR = 0x64 / 4;
constexpr uint32_t SR_TX_FULL = 1u << 3;
constexpr uint32_t SR_TX_EMPTY = 1u << 2;
constexpr uint32_t SR_RX_FULL = 1u << 1;
constexpr uint32_t SR_RX_EMPTY = 1u << 0;
constexpr unsigned R_SPIDTR = 0x68 / 4;
constexpr unsigned R_SPIDRR = 0x6c / 4;
constexpr unsigned R_SPISSR = 0x70 / 4;
constexpr unsigned R_MAX = 0x7c / 4;
constexpr unsigned R_SRR = 0x40 / 4;
constexpr uint32_t SRR_RESET_VALUE = 0x0a;

constexpr uint32_t FIFO_CAPACITY = 256;

struct XilinxSPI : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    // The level last driven. The -1 equals neither 0 nor 1, so the first update drives the line
    // whatever the level is.
    int irqline = -1;
    uint8_t num_cs = 1;
    std::vector<IRQ*> cs_lines;
    SSIBus* spi = nullptr;
    Fifo8 rx_fifo;
    Fifo8 tx_fifo;
    uint32_t regs[R_MAX] = {};
};

[[maybe_unused]] constexpr ObjectCast<XilinxSPI> XILINX_SPI{TYPE_XILINX_SPI};

// The flags must change together with the FIFO, as a read of SPISR returns the stored bits and
// does not look at the queue.
void txfifo_reset(XilinxSPI* s) {
    fifo8_empty_out(&s->tx_fifo);
    s->regs[R_SPISR] &= ~SR_TX_FULL;
    s->regs[R_SPISR] |= SR_TX_EMPTY;
}

void rxfifo_reset(XilinxSPI* s) {
    fifo8_empty_out(&s->rx_fifo);
    s->regs[R_SPISR] |= SR_RX_EMPTY;
    s->regs[R_SPISR] &= ~SR_RX_FULL;
}

// Bit i of SPISSR goes to line i as it is, so a 1 drives the line high. Reset stores all ones,
// which leaves active-low slaves unselected.
void xlx_spi_update_cs(XilinxSPI* s) {
    for (int i = 0; i < s->num_cs; i++) {
        zova_set_irq(s->cs_lines[size_t(i)], int((s->regs[R_SPISSR] >> i) & 1));
    }
}

void xlx_spi_update_irq(XilinxSPI* s) {
    // These two follow the FIFO: toggling them off lasts only while the FIFO allows.
    uint32_t pending = s->regs[R_IPISR];
    if (!fifo8_is_empty_check(&s->rx_fifo)) {
        pending |= IRQ_DRR_NOT_EMPTY;
    }
    if (fifo8_is_full_check(&s->rx_fifo)) {
        pending |= IRQ_DRR_FULL;
    }
    // The causes are stored before the enable mask is applied, so the guest can also see in IPISR
    // the ones it has not enabled.
    s->regs[R_IPISR] = pending;
    pending &= s->regs[R_IPIER];
    const int level = (s->regs[R_DGIER] & R_DGIER_IE) && pending;
    if (level != s->irqline) {
        s->irqline = level;
        zova_set_irq(s->irq, level);
    }
}

// The registers are zeroed first, because the FIFO resets then set the two empty flags: SPISR ends
// as 0x05. SPISSR has to hold all ones before the lines are driven, or the slaves would see a low
// chip select.
void xlx_spi_do_reset(XilinxSPI* s) {
    for (uint32_t& r : s->regs) {
        r = 0;
    }
    rxfifo_reset(s);
    txfifo_reset(s);
    s->regs[R_SPISSR] = ~0u;
    xlx_spi_update_irq(s);
    xlx_spi_update_cs(s);
}

void spi_flush_txfifo(XilinxSPI* s) {
    while (!fifo8_is_empty_check(&s->tx_fifo)) {
        const uint32_t tx = fifo8_pop(&s->tx_fifo);
        const uint32_t rx = ssi_transfer(s->spi, tx);
        if (fifo8_is_full_check(&s->rx_fifo)) {
            // The byte has already gone out; only its answer is lost, and the 256 older ones stay
            // in the queue.
            s->regs[R_IPISR] |= IRQ_DRR_OVERRUN;
        } else {
            fifo8_push(&s->rx_fifo, uint8_t(rx));
            if (fifo8_is_full_check(&s->rx_fifo)) {
                s->regs[R_SPISR] |= SR_RX_FULL;
                s->regs[R_IPISR] |= IRQ_DRR_FULL;
            }
        }
        // The flags are set on each pass although the queue may still hold bytes; they are right
        // when the loop ends, since it runs until the queue is empty. With nothing queued the loop
        // body is skipped and no cause is raised.
        s->regs[R_SPISR] &= ~SR_RX_EMPTY;
        s->regs[R_SPISR] &= ~SR_TX_FULL;
        s->regs[R_SPISR] |= SR_TX_EMPTY;
        s->regs[R_IPISR] |= IRQ_DTR_EMPTY;
        s->regs[R_IPISR] |= IRQ_DRR_NOT_EMPTY;
    }
}

uint64_t spi_read(XilinxSPI* s, hwaddr addr, unsigned) {
    const unsigned reg = unsigned(addr >> 2);
    uint32_t r = 0;
    switch (reg) {
    case R_SPIDRR:
        if (fifo8_is_empty_check(&s->rx_fifo)) {
            // Returned at once: nothing has changed, so flags and interrupt need no update.
            return 0xdeadbeef;
        }
        // Taking a byte out always makes room, so the full flag can go without a look at the FIFO.
        s->regs[R_SPISR] &= ~SR_RX_FULL;
        r = fifo8_pop(&s->rx_fifo);
        if (fifo8_is_empty_check(&s->rx_fifo)) {
            s->regs[R_SPISR] |= SR_RX_EMPTY;
        }
        break;
    case R_SPISR: r = s->regs[reg]; break;
    case R_SRR: r = 0; break;
    case R_SPIDTR: r = 0; break;
    default:
        if (reg < R_MAX) {
            r = s->regs[reg];
        }
        break;
    }
    xlx_spi_update_irq(s);
    return r;
}

void spi_write(XilinxSPI* s, hwaddr addr, uint64_t val64, unsigned) {
    const unsigned reg = unsigned(addr >> 2);
    const uint32_t value = uint32_t(val64);
    switch (reg) {
    case R_SRR:
        // Other values written here are ignored.
        if (value == SRR_RESET_VALUE) {
            xlx_spi_do_reset(s);
        }
        break;
    case R_SPIDTR:
        s->regs[R_SPISR] &= ~SR_TX_EMPTY;
        // The guest can fill the FIFO only while transfers are inhibited; a byte beyond it is dropped.
        if (!fifo8_is_full_check(&s->tx_fifo)) {
            fifo8_push(&s->tx_fifo, uint8_t(value));
        }
        if (fifo8_is_full_check(&s->tx_fifo)) {
            s->regs[R_SPISR] |= SR_TX_FULL;
        }
        if (!(s->regs[R_SPICR] & R_SPICR_MTI)) {
            spi_flush_txfifo(s);
        }
        break;
    case R_SPISR: break;                         // read-only
    // With 0x104 pending, writing 0x104 clears both bits, but if a received byte is still queued,
    // xlx_spi_update_irq puts 0x100 straight back. Writing a one to a clear bit sets it.
    case R_IPISR: s->regs[reg] ^= value; break;  // toggle on write
    case R_SPICR:
        // The resets come before the flush below, so bytes thrown away by the same write are not
        // sent.
        if (value & R_SPICR_RXFF_RST) {
            rxfifo_reset(s);
        }
        if (value & R_SPICR_TXFF_RST) {
            txfifo_reset(s);
        }
        // The two reset bits act once and are not stored, so they read back as 0.
        s->regs[reg] = value & ~(R_SPICR_RXFF_RST | R_SPICR_TXFF_RST);
        // Clearing the inhibit bit releases everything queued while it was set.
        if (!(value & R_SPICR_MTI)) {
            spi_flush_txfifo(s);
        }
        break;
    case R_SPISSR:
        s->regs[reg] = value;
        xlx_spi_update_cs(s);
        break;
    default:
        if (reg < R_MAX) {
            s->regs[reg] = value;
        }
        break;
    }
    xlx_spi_update_irq(s);
}

constexpr MemoryRegionOps spi_ops{
    .read = hook<spi_read>,
    .write = hook<spi_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void xilinx_spi_realize(XilinxSPI* s, Error**) {
    s->spi = ssi_create_bus(s, "spi");
    sysbus_init_irq(s, &s->irq);
    // The vector gets its full size before the loop hands out the addresses of its elements;
    // growing it afterwards could move them.
    s->cs_lines.assign(s->num_cs, nullptr);
    for (IRQ*& line : s->cs_lines) {
        sysbus_init_irq(s, &line);
    }
    memory_region_init_with_ops(&s->mmio, s, &spi_ops, s, "xilinx-spi", R_MAX * 4);
    sysbus_init_mmio(s, &s->mmio);
    s->irqline = -1;
    fifo8_create(&s->tx_fifo, FIFO_CAPACITY);
    fifo8_create(&s->rx_fifo, FIFO_CAPACITY);
}

constexpr VMStateField xilinx_spi_fields[] = {
    VMSTATE(XilinxSPI, tx_fifo),
    VMSTATE(XilinxSPI, rx_fifo),
    VMSTATE(XilinxSPI, regs),
};
constexpr VMStateDescription xilinx_spi_vmstate{
    .name = "xilinx_spi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xilinx_spi_fields,
};

constexpr Property xilinx_spi_properties[] = {
    PROPERTY(XilinxSPI, num_cs, "num-ss-bits", 1),
};

// The reset hook is the same function that a guest's write to SRR runs, so both leave the same
// state.
void xilinx_spi_class_init(DeviceClass* dc) {
    dc->realize = hook<xilinx_spi_realize>;
    dc->reset = hook<xlx_spi_do_reset>;
    dc->vmsd = &xilinx_spi_vmstate;
    device_class_set_props(dc, xilinx_spi_properties);
}

const TypeRegistration<XilinxSPI> xilinx_spi_type{{
    .name = TYPE_XILINX_SPI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<xilinx_spi_class_init>,
}};

}  // namespace
}  // namespace zova
