// The PXA2xx MultiMediaCard/SD controller. Commands run at once when the clock runs; data moves a byte at a time
// between the card and a 32-byte receive FIFO or a 32-byte transmit FIFO, which the guest or a DMA engine empties
// and fills. Read wait, the clock rate, SPI mode and the timeouts are kept but not modelled.

#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "hw/sd/pxa2xx_mmci.h"
#include "hw/sd/sd.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

namespace {

// Turns guest register accesses into SD bus commands and byte transfers. A write to the
// command-data register, or a later clock start, runs the held command through
// pxa2xx_mmci_wakequeues, which files the response and, for a data command, sets bytesleft and
// active. From then on pxa2xx_mmci_fifo_update moves bytes as FIFO accesses make room or supply
// data, and closes the transfer when bytesleft reaches zero. Events collect in status and intreq,
// and pxa2xx_mmci_int_update turns intreq into line levels. The command index, argument, block
// length and block count must be written before the access that starts the command.
constexpr char TYPE_PXA2XX_MMCI_BUS[] = "pxa2xx-mmci-bus";

ZOVA_TRACE_EVENT(pxa2xx_mmci_read, "size %d addr 0x%02x value 0x%08x");
ZOVA_TRACE_EVENT(pxa2xx_mmci_write, "size %d addr 0x%02x value 0x%08x");

enum Reg : hwaddr {
    MMC_STRPCL = 0x00,    // start/stop clock
    MMC_STAT = 0x04,      // status
    MMC_CLKRT = 0x08,     // clock rate
    MMC_SPI = 0x0c,       // SPI mode
    MMC_CMDAT = 0x10,     // command and data control
    MMC_RESTO = 0x14,     // response timeout
    MMC_RDTO = 0x18,      // read timeout
    MMC_BLKLEN = 0x1c,    // block length
    MMC_NUMBLK = 0x20,    // number of blocks
    MMC_PRTBUF = 0x24,    // partial buffer ready
    MMC_I_MASK = 0x28,    // interrupt mask
    MMC_I_REG = 0x2c,     // interrupt requests
    MMC_CMD = 0x30,       // command index
    MMC_ARGH = 0x34,      // argument, high half
    MMC_ARGL = 0x38,      // argument, low half
    MMC_RES = 0x3c,       // response FIFO
    MMC_RXFIFO = 0x40,    // receive FIFO
    MMC_TXFIFO = 0x44,    // transmit FIFO
    MMC_RDWAIT = 0x48,    // read wait
    MMC_BLKS_REM = 0x4c,  // blocks remaining
};

constexpr uint32_t STRPCL_STOP_CLK = 1u << 0;
constexpr uint32_t STRPCL_STRT_CLK = 1u << 1;

constexpr uint32_t STAT_TOUT_RES = 1u << 1;
constexpr uint32_t STAT_CLK_EN = 1u << 8;
constexpr uint32_t STAT_DATA_DONE = 1u << 11;
constexpr uint32_t STAT_PRG_DONE = 1u << 12;
constexpr uint32_t STAT_END_CMDRES = 1u << 13;

constexpr uint32_t CMDAT_RES_TYPE = 3u << 0;
constexpr uint32_t CMDAT_DATA_EN = 1u << 2;
constexpr uint32_t CMDAT_WR_RD = 1u << 3;
constexpr uint32_t CMDAT_DMA_EN = 1u << 7;
constexpr uint32_t CMDAT_STOP_TRAN = 1u << 10;

constexpr uint32_t INT_DATA_DONE = 1u << 0;
constexpr uint32_t INT_PRG_DONE = 1u << 1;
constexpr uint32_t INT_END_CMD = 1u << 2;
constexpr uint32_t INT_CLK_OFF = 1u << 4;
constexpr uint32_t INT_RXFIFO_REQ = 1u << 5;
constexpr uint32_t INT_TXFIFO_REQ = 1u << 6;

constexpr uint32_t PRTBUF_PRT_BUF = 1u << 0;

constexpr uint32_t FIFO_BYTES = 32;

// Splits intreq between the interrupt line and the two DMA lines. With DMA enabled the FIFO
// requests drive the DMA lines, whatever intmask says, and are hidden from the interrupt. A set
// mask bit blocks its request: intreq 0x21 with intmask 0x20 still raises the interrupt, through
// bit 0.
void pxa2xx_mmci_int_update(PXA2xxMMCIState* s) {
    uint32_t mask = s->intmask;
    if (s->cmdat & CMDAT_DMA_EN) {
        // The mask is a local copy, so the guest still reads back the intmask it wrote.
        mask |= INT_RXFIFO_REQ | INT_TXFIFO_REQ;
        zova_set_irq(s->rx_dma, (s->intreq & INT_RXFIFO_REQ) != 0);
        zova_set_irq(s->tx_dma, (s->intreq & INT_TXFIFO_REQ) != 0);
    }
    zova_set_irq(s->irq, (s->intreq & ~mask) != 0);
}

// Moves as many bytes as the FIFOs and bytesleft allow, then settles completion. Without an active
// transfer it changes nothing, so bytes stored too early stay in the FIFO until
// pxa2xx_mmci_wakequeues discards them.
void pxa2xx_mmci_fifo_update(PXA2xxMMCIState* s) {
    if (!s->active) {
        return;
    }

    const bool write = s->cmdat & CMDAT_WR_RD;
    if (write) {
        // Raises the first refill request of a write transfer; the loop below has nothing to send
        // in that case.
        if (s->tx_len == 0 && s->bytesleft) {
            s->intreq |= INT_TXFIFO_REQ;
        }
        // One pass either empties the FIFO or ends the transfer. Surplus bytes stay behind: with
        // bytesleft 2 and tx_len 4, two go to the card and two remain.
        while (s->bytesleft && s->tx_len) {
            // The partial-buffer toggle leaves the head in 32-63; stores go to the first 32 bytes.
            sdbus_write_byte(&s->sdbus, s->tx_fifo[s->tx_start & (FIFO_BYTES - 1)]);
            s->tx_start = (s->tx_start + 1) & (FIFO_BYTES - 1);
            s->tx_len--;
            s->bytesleft--;
            if (s->bytesleft && s->tx_len == 0) {
                s->intreq |= INT_TXFIFO_REQ;  // the guest must refill
            }
        }
    } else {
        // Reads ahead until the FIFO is full. For a 512-byte transfer the first pass takes 32
        // bytes and leaves bytesleft at 480; a later 4-byte guest read makes room for 4 more.
        while (s->bytesleft && s->rx_len < FIFO_BYTES) {
            s->rx_fifo[(s->rx_start + s->rx_len++) & (FIFO_BYTES - 1)] = sdbus_read_byte(&s->sdbus);
            s->bytesleft--;
            s->intreq |= INT_RXFIFO_REQ;
        }
    }

    // Completion counts the card's bytes, not the guest's: a read is done once its last byte is in
    // the receive FIFO, where up to 32 bytes may still wait. A block count or length of 0 gets
    // here on the first pass and completes at once.
    if (!s->bytesleft) {
        s->active = 0;
        s->intreq |= INT_DATA_DONE;
        s->status |= STAT_DATA_DONE;
        if (write) {
            s->intreq |= INT_PRG_DONE;
            s->status |= STAT_PRG_DONE;
        }
    }

    pxa2xx_mmci_int_update(s);
}

// Sends the command, files the response and starts the data phase if one is asked for. Both
// callers have the clock on and have cut status down to STAT_CLK_EN. They also update the
// interrupt lines afterwards, which the early returns here do not.
void pxa2xx_mmci_wakequeues(PXA2xxMMCIState* s) {
    s->active = 1;
    // Leftovers of an earlier transfer are dropped. The start positions may keep their values,
    // because both FIFOs are rings addressed from them.
    s->rx_len = s->tx_len = 0;
    s->cmdreq = 0;

    SDRequest request;
    request.cmd = uint8_t(s->cmd);
    request.arg = s->arg;
    request.crc = 0;  // the card does not check it
    uint8_t response[16] = {};
    int rsplen = sdbus_do_command(&s->sdbus, &request, response);
    // A negative result counts as no response, and a long one is cut to the 16-byte buffer.
    rsplen = rsplen < 0 ? 0 : (rsplen > 16 ? 16 : rsplen);
    // Raised before the response is checked, so the guest gets the end-of-command event even when
    // the response times out.
    s->intreq |= INT_END_CMD;

    std::memset(s->resp_fifo, 0, sizeof(s->resp_fifo));
    // Type 0 expects no response, so a silent card is no timeout there. For the other types a
    // short answer cancels the data phase and returns without STAT_END_CMDRES.
    switch (s->cmdat & CMDAT_RES_TYPE) {
    case 1:  // a 48-bit response
    case 3:
        if (rsplen < 4) {
            s->status |= STAT_TOUT_RES;
            s->active = 0;
            return;
        }
        break;
    case 2:  // a 136-bit response
        if (rsplen < 16) {
            s->status |= STAT_TOUT_RES;
            s->active = 0;
            return;
        }
        break;
    default: break;
    }

    // The first half-word holds the first byte alone, and each next one the two bytes that follow, high byte
    // first; the last may hold only its high byte.
    if (rsplen > 0) {
        // The bytes 11 22 33 44 (hex) become 0x0011, 0x2233, 0x4400, and a 16-byte response
        // reaches index 8, the last entry. The OR keeps the high byte that the previous round put
        // there.
        for (int k = 0; k <= (rsplen - 1) / 2; k++) {
            s->resp_fifo[k] |= response[2 * k];
            s->resp_fifo[k + 1] = uint16_t(response[2 * k + 1] << 8);
        }
    }
    s->status |= STAT_END_CMDRES;

    if (!(s->cmdat & CMDAT_DATA_EN)) {
        s->active = 0;
    } else {
        // The register masks limit the factors to 0xffff and 0xfff, so the product is at most
        // 268365825 and fits the signed field.
        s->bytesleft = s->numblk * s->blklen;
    }
    // Rewinds the read position, so that MMC_RES starts at the first half-word of this response.
    s->resp_len = 0;
    if (s->active) {
        pxa2xx_mmci_fifo_update(s);
    }
}

// Packs queued bytes into one value, the oldest in the highest place. With 11 22 33 44 queued, a
// 4-byte read gives 0x11223344; with just 11 22 it gives 0x11220000 and leaves *size at 2. An
// empty FIFO yields 0.
uint32_t pxa2xx_mmci_rxfifo_read(PXA2xxMMCIState* s, unsigned* size) {
    uint32_t value = 0;
    while (*size && s->rx_len) {
        (*size)--;
        value |= uint32_t(s->rx_fifo[s->rx_start]) << (*size * 8);
        s->rx_start = (s->rx_start + 1) & (FIFO_BYTES - 1);
        s->rx_len--;
    }
    // Cleared before the refill, because pxa2xx_mmci_fifo_update sets the request again if it
    // fetches another byte.
    s->intreq &= ~INT_RXFIFO_REQ;
    pxa2xx_mmci_fifo_update(s);
    return value;
}

uint64_t pxa2xx_mmci_read(PXA2xxMMCIState* s, hwaddr offset, unsigned size) {
    uint32_t value = 0;
    switch (offset) {
    case MMC_STRPCL:
    case MMC_PRTBUF:
    case MMC_RDWAIT: break;
    case MMC_STAT: value = s->status; break;
    case MMC_CLKRT: value = s->clkrt; break;
    case MMC_SPI: value = s->spi; break;
    case MMC_CMDAT: value = s->cmdat; break;
    case MMC_RESTO: value = s->resp_tout; break;
    case MMC_RDTO: value = s->read_tout; break;
    case MMC_BLKLEN: value = uint32_t(s->blklen); break;
    case MMC_NUMBLK:
    case MMC_BLKS_REM: value = uint32_t(s->numblk); break;
    case MMC_I_MASK: value = s->intmask; break;
    case MMC_I_REG: value = s->intreq; break;
    // CMD17 reads back as 0x51, the stored index 0x11 with bit 6 set.
    case MMC_CMD: value = uint32_t(s->cmd) | 0x40; break;
    case MMC_ARGH: value = s->arg >> 16; break;
    case MMC_ARGL: value = s->arg & 0xffff; break;
    case MMC_RES:
        // Reading has a side effect: each read steps to the next half-word. After nine, reads give
        // 0 until resp_len is rewound.
        if (s->resp_len < 9) {
            value = s->resp_fifo[s->resp_len++];
        }
        break;
    case MMC_RXFIFO: {
        unsigned left = size;
        value = pxa2xx_mmci_rxfifo_read(s, &left);
        // What the trace shows for the FIFO: the bytes asked for and not delivered, less one.
        size = uint8_t(left - 1);
        break;
    }
    default: log_guest_error("pxa2xx_mmci_read: incorrect register 0x%02lx\n", uint64_t(offset)); break;
    }
    trace_pxa2xx_mmci_read(int(size), unsigned(offset), value);
    return value;
}

// Queues the bytes highest first, so a 4-byte write of 0x11223344 sends 11 first. Bytes that find
// the FIFO full are dropped. The closing update passes the queue on to the card if a write
// transfer is active, and may raise again the request just cleared.
void pxa2xx_mmci_txfifo_write(PXA2xxMMCIState* s, uint32_t value, unsigned size) {
    if (size && s->tx_len < FIFO_BYTES) {
        while (size-- && s->tx_len < FIFO_BYTES) {
            s->tx_fifo[(s->tx_start + s->tx_len++) & (FIFO_BYTES - 1)] = uint8_t(value >> (size * 8));
        }
    }
    s->intreq &= ~INT_TXFIFO_REQ;
    pxa2xx_mmci_fifo_update(s);
}

void pxa2xx_mmci_write(PXA2xxMMCIState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    trace_pxa2xx_mmci_write(int(size), unsigned(offset), value);
    switch (offset) {
    case MMC_STRPCL:
        if (value & STRPCL_STRT_CLK) {
            s->status |= STAT_CLK_EN;
            s->intreq &= ~INT_CLK_OFF;
            // A command written while the clock was off has waited in cmdreq and runs now.
            if (s->cmdreq && !(s->cmdat & CMDAT_STOP_TRAN)) {
                s->status &= STAT_CLK_EN;
                pxa2xx_mmci_wakequeues(s);
            }
        }
        // Handled after the start bit, so a write with both bits may run a held command and still
        // ends with the clock off. Clearing active abandons a transfer in progress.
        if (value & STRPCL_STOP_CLK) {
            s->status &= ~STAT_CLK_EN;
            s->intreq |= INT_CLK_OFF;
            s->active = 0;
        }
        pxa2xx_mmci_int_update(s);
        break;
    case MMC_CLKRT: s->clkrt = value & 7; break;
    case MMC_SPI:
        s->spi = value & 0xf;
        if (value & 1) {
            log_guest_error("pxa2xx_mmci_write: attempted to use card in SPI mode\n");
        }
        break;
    case MMC_CMDAT:
        // The write cancels a running transfer first. With the clock on, the command runs within
        // this access; otherwise cmdreq holds it for the next clock start. With CMDAT_STOP_TRAN
        // set nothing is sent to the card.
        s->cmdat = value & 0x3dff;
        s->active = 0;
        s->cmdreq = 1;
        if (!(value & CMDAT_STOP_TRAN)) {
            s->status &= STAT_CLK_EN;
            if (s->status & STAT_CLK_EN) {
                pxa2xx_mmci_wakequeues(s);
            }
        }
        pxa2xx_mmci_int_update(s);
        break;
    case MMC_RESTO: s->resp_tout = value & 0x7f; break;
    case MMC_RDTO: s->read_tout = value & 0xffff; break;
    case MMC_BLKLEN: s->blklen = int32_t(value & 0xfff); break;
    case MMC_NUMBLK: s->numblk = int32_t(value & 0xffff); break;
    case MMC_PRTBUF:
        if (value & PRTBUF_PRT_BUF) {
            s->tx_start ^= 32;
            s->tx_len = 0;
        }
        pxa2xx_mmci_fifo_update(s);
        break;
    case MMC_I_MASK:
        s->intmask = value & 0x1fff;
        pxa2xx_mmci_int_update(s);
        break;
    case MMC_CMD: s->cmd = int32_t(value & 0x3f); break;
    // Each half keeps the other's bits, so the two may be written in either order.
    case MMC_ARGH: s->arg = (s->arg & 0x0000ffff) | (value << 16); break;
    case MMC_ARGL: s->arg = (s->arg & 0xffff0000) | (value & 0x0000ffff); break;
    case MMC_TXFIFO: pxa2xx_mmci_txfifo_write(s, value, size); break;
    case MMC_RDWAIT:
    case MMC_BLKS_REM: break;
    default:
        log_guest_error("pxa2xx_mmci_write: incorrect reg 0x%02lx (value 0x%08lx)\n", uint64_t(offset),
                        uint64_t(value));
        break;
    }
}

constexpr MemoryRegionOps pxa2xx_mmci_ops{
    .read = hook<pxa2xx_mmci_read>,
    .write = hook<pxa2xx_mmci_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void pxa2xx_mmci_reset(PXA2xxMMCIState* s) {
    s->status = 0;
    s->clkrt = 0;
    s->spi = 0;
    s->cmdat = 0;
    s->resp_tout = 0;
    s->read_tout = 0;
    s->blklen = 0;
    s->numblk = 0;
    s->intmask = 0;
    s->intreq = 0;
    s->cmd = 0;
    s->arg = 0;
    s->active = 0;
    s->bytesleft = 0;
    s->tx_start = s->tx_len = 0;
    s->rx_start = s->rx_len = 0;
    s->resp_len = 0;
    s->cmdreq = 0;
    std::memset(s->tx_fifo, 0, sizeof(s->tx_fifo));
    std::memset(s->rx_fifo, 0, sizeof(s->rx_fifo));
    std::memset(s->resp_fifo, 0, sizeof(s->resp_fifo));
}

// pxa2xx_mmci_init relies on what is registered here: region 0, interrupt 0 and the two named DMA
// outputs.
void pxa2xx_mmci_instance_init(PXA2xxMMCIState* s) {
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_mmci_ops, s, "pxa2xx-mmci", 0x00100000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_out_named(s, &s->rx_dma, "rx-dma", 1);
    zdev_init_gpio_out_named(s, &s->tx_dma, "tx-dma", 1);
    zbus_init(&s->sdbus, TYPE_PXA2XX_MMCI_BUS, s, "sd-bus");
}

// Rejects a stream whose positions would index outside the buffers. tx_start may reach 63, because
// the partial-buffer toggle moves it into the second half, while rx_start stays below 32. A
// resp_len of 9 is valid: the whole response has been read.
bool pxa2xx_mmci_vmstate_validate(PXA2xxMMCIState* s, int) {
    return s->tx_start < std::size(s->tx_fifo) && s->rx_start < std::size(s->rx_fifo) &&
           s->tx_len <= std::size(s->tx_fifo) && s->rx_len <= std::size(s->rx_fifo) &&
           s->resp_len <= std::size(s->resp_fifo);
}

// The order of the entries is the layout of the stream. The check must follow the positions that
// it tests.
constexpr VMStateField pxa2xx_mmci_fields[] = {
    VMSTATE(PXA2xxMMCIState, status),
    VMSTATE(PXA2xxMMCIState, clkrt),
    VMSTATE(PXA2xxMMCIState, spi),
    VMSTATE(PXA2xxMMCIState, cmdat),
    VMSTATE(PXA2xxMMCIState, resp_tout),
    VMSTATE(PXA2xxMMCIState, read_tout),
    VMSTATE(PXA2xxMMCIState, blklen),
    VMSTATE(PXA2xxMMCIState, numblk),
    VMSTATE(PXA2xxMMCIState, intmask),
    VMSTATE(PXA2xxMMCIState, intreq),
    VMSTATE(PXA2xxMMCIState, cmd),
    VMSTATE(PXA2xxMMCIState, arg),
    VMSTATE(PXA2xxMMCIState, cmdreq),
    VMSTATE(PXA2xxMMCIState, active),
    VMSTATE(PXA2xxMMCIState, bytesleft),
    VMSTATE(PXA2xxMMCIState, tx_start),
    VMSTATE(PXA2xxMMCIState, tx_len),
    VMSTATE(PXA2xxMMCIState, rx_start),
    VMSTATE(PXA2xxMMCIState, rx_len),
    VMSTATE(PXA2xxMMCIState, resp_len),
    VMSTATE_VALIDATE("fifo size incorrect", hook<pxa2xx_mmci_vmstate_validate>),
    VMSTATE(PXA2xxMMCIState, tx_fifo),
    VMSTATE(PXA2xxMMCIState, rx_fifo),
    VMSTATE(PXA2xxMMCIState, resp_fifo),
};
constexpr VMStateDescription pxa2xx_mmci_vmstate{
    .name = TYPE_PXA2XX_MMCI,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = pxa2xx_mmci_fields,
};

void pxa2xx_mmci_class_init(DeviceClass* dc) {
    dc->reset = hook<pxa2xx_mmci_reset>;
    dc->vmsd = &pxa2xx_mmci_vmstate;
}

const TypeRegistration<PXA2xxMMCIState> pxa2xx_mmci_type{{
    .name = TYPE_PXA2XX_MMCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_mmci_instance_init>,
    .class_init = hook<pxa2xx_mmci_class_init>,
}};

void pxa2xx_mmci_set_inserted(Device* host, bool inserted) { zova_set_irq(PXA2XX_MMCI(host)->coverswitch, inserted); }

void pxa2xx_mmci_set_readonly(Device* host, bool readonly) { zova_set_irq(PXA2XX_MMCI(host)->readonly, readonly); }

void pxa2xx_mmci_bus_class_init(SDBusClass* sbc) {
    sbc->set_inserted = pxa2xx_mmci_set_inserted;
    sbc->set_readonly = pxa2xx_mmci_set_readonly;
}

const TypeRegistration<SDBus, SDBusClass> pxa2xx_mmci_bus_type{{
    .name = TYPE_PXA2XX_MMCI_BUS,
    .parent = TYPE_SD_BUS,
    .class_init = hook<pxa2xx_mmci_bus_class_init>,
}};

}  // namespace

// Maps and wires the device before realizing it. The indices and line names must match those of
// pxa2xx_mmci_instance_init.
PXA2xxMMCIState* pxa2xx_mmci_init(MemoryRegion*, hwaddr base, IRQ* irq, IRQ* rx_dma, IRQ* tx_dma) {
    Device* dev = zdev_new(TYPE_PXA2XX_MMCI);
    SysBusDevice* sbd = SYS_BUS_DEVICE(dev);
    sysbus_mmio_map(sbd, 0, base);
    sysbus_connect_irq(sbd, 0, irq);
    zdev_connect_gpio_out_named(dev, "rx-dma", 0, rx_dma);
    zdev_connect_gpio_out_named(dev, "tx-dma", 0, tx_dma);
    sysbus_realize_and_unref(sbd, &error_fatal);
    return PXA2XX_MMCI(dev);
}

// Stores the lines, then drives them once with the present state. The bus callbacks report
// changes, so a card plugged in before this call would otherwise go unnoticed.
void pxa2xx_mmci_set_status_irqs(PXA2xxMMCIState* s, IRQ* readonly, IRQ* coverswitch) {
    s->readonly = readonly;
    s->coverswitch = coverswitch;
    zova_set_irq(coverswitch, sdbus_get_inserted(&s->sdbus));
    zova_set_irq(readonly, sdbus_get_readonly(&s->sdbus));
}

}  // namespace zova
