// The UART of the Samsung Exynos4210: a receive ring FIFO of configurable size, trigger levels that depend on the
// channel, a receive timeout counted in character times, an interrupt and a DMA request. A byte written to UTXH goes
// to the character device at once while it takes bytes; one that it cannot take waits in the transmit FIFO (or the
// holding register without it), which the status registers show, until the device has room.

#include "hw/char/exynos4210_uart.h"

#include <array>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_EXYNOS4210_UART[] = "exynos4210.uart";
constexpr hwaddr EXYNOS4210_UART_REGS_MEM_SIZE = 0x3c;

enum Reg : hwaddr {
    ULCON = 0x00,
    UCON = 0x04,
    UFCON = 0x08,
    UMCON = 0x0c,
    UTRSTAT = 0x10,
    UERSTAT = 0x14,
    UFSTAT = 0x18,
    UMSTAT = 0x1c,
    UTXH = 0x20,
    URXH = 0x24,
    UBRDIV = 0x28,
    UFRACVAL = 0x2c,
    UINTP = 0x30,
    UINTSP = 0x34,
    UINTM = 0x38,
};

struct RegInfo {
    const char* name;
    hwaddr offset;
    uint32_t reset;
};

constexpr RegInfo exynos4210_uart_regs[] = {
    {"ULCON", ULCON, 0},        {"UCON", UCON, 0x3000},  {"UFCON", UFCON, 0},   {"UMCON", UMCON, 0},
    {"UTRSTAT", UTRSTAT, 0x6},  {"UERSTAT", UERSTAT, 0}, {"UFSTAT", UFSTAT, 0}, {"UMSTAT", UMSTAT, 0},
    {"UTXH", UTXH, 0x5c5c5c5c}, {"URXH", URXH, 0},       {"UBRDIV", UBRDIV, 0}, {"UFRACVAL", UFRACVAL, 0},
    {"UINTP", UINTP, 0},        {"UINTSP", UINTSP, 0},   {"UINTM", UINTM, 0},
};

constexpr uint32_t ULCON_WORD_LENGTH = 0x3, ULCON_STOP_BIT = 0x4, ULCON_PARITY_ENABLE = 0x20, ULCON_PARITY_EVEN = 0x08;
constexpr uint32_t UCON_RX_MODE = 0x3, UCON_RX_DMA = 0x2, UCON_RX_TIMEOUT = 0x80, UCON_RX_TIMEOUT_EMPTY = 0x800;
constexpr uint32_t UFCON_FIFO_ENABLE = 0x1, UFCON_RX_FIFO_RESET = 0x2, UFCON_TX_FIFO_RESET = 0x4;
constexpr unsigned UFCON_RX_TRIGGER_SHIFT = 4, UFCON_TX_TRIGGER_SHIFT = 8;
constexpr uint32_t UTRSTAT_RX_DATA_READY = 0x1, UTRSTAT_TX_BUFFER_EMPTY = 0x2, UTRSTAT_TRANSMITTER_EMPTY = 0x4,
                   UTRSTAT_RX_TIMEOUT = 0x8;
constexpr uint32_t UERSTAT_BREAK = 0x8;
constexpr uint32_t UFSTAT_RX_FIFO_FULL = 0x100, UFSTAT_RX_FIFO_COUNT = 0xff, UFSTAT_TX_FIFO_COUNT_SHIFT = 16;
constexpr uint32_t UFSTAT_TX_FIFO_COUNT = 0xff0000, UFSTAT_TX_FIFO_FULL = 0x1000000;
constexpr uint32_t UINTSP_RXD = 0x1, UINTSP_ERROR = 0x2, UINTSP_TXD = 0x4;

ZOVA_TRACE_EVENT(exynos_uart_update_params,
                 "UART%d: speed: %d, parity: %c, data bits: %d, stop bits: %d wordtime: %ldns");
ZOVA_TRACE_EVENT(exynos_uart_channel_error, "Wrong UART channel number: %d");
ZOVA_TRACE_EVENT(exynos_uart_rxsize, "UART%d: Rx FIFO size: %d");
ZOVA_TRACE_EVENT(exynos_uart_dmabusy, "UART%d: DMA busy (Rx buffer empty)");
ZOVA_TRACE_EVENT(exynos_uart_dmaready, "UART%d: DMA ready");
ZOVA_TRACE_EVENT(exynos_uart_irq_raised, "UART%d: IRQ raised: 0x%08x");
ZOVA_TRACE_EVENT(exynos_uart_irq_lowered, "UART%d: IRQ lowered");
ZOVA_TRACE_EVENT(exynos_uart_write, "UART%d: <0x%04x> %s <- 0x%lx");
ZOVA_TRACE_EVENT(exynos_uart_rx_fifo_reset, "UART%d: Rx FIFO Reset");
ZOVA_TRACE_EVENT(exynos_uart_tx_fifo_reset, "UART%d: Tx FIFO Reset");
ZOVA_TRACE_EVENT(exynos_uart_tx, "UART%d: Tx 0x%02x");
ZOVA_TRACE_EVENT(exynos_uart_intclr, "UART%d: interrupts cleared: 0x%08x");
ZOVA_TRACE_EVENT(exynos_uart_ro_write, "UART%d: Trying to write into RO register: %s [0x%04x]");
ZOVA_TRACE_EVENT(exynos_uart_rx_timeout, "UART%d: Rx timeout stat=0x%x intsp=0x%x");
ZOVA_TRACE_EVENT(exynos_uart_read, "UART%d: <0x%04x> %s -> 0x%lx");
ZOVA_TRACE_EVENT(exynos_uart_rx, "UART%d: Rx 0x%02x");
ZOVA_TRACE_EVENT(exynos_uart_rx_error, "UART%d: Rx error");
ZOVA_TRACE_EVENT(exynos_uart_wo_read, "UART%d: Trying to read from WO register: %s [0x%04x]");

/// A ring of `size` bytes. Write and read positions alone cannot tell a full ring from an empty one, so a full
/// ring is also marked.
constexpr uint32_t EXYNOS4210_UART_FIFO_MAX = 256;

struct Exynos4210UartFIFO {
    std::array<uint8_t, EXYNOS4210_UART_FIFO_MAX> data = {};
    uint32_t sp = 0;
    uint32_t rp = 0;
    uint32_t size = 0;
    bool full = false;
};

struct Exynos4210UartState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t reg[EXYNOS4210_UART_REGS_MEM_SIZE / 4] = {};
    Exynos4210UartFIFO rx;
    Exynos4210UartFIFO tx;  ///< only its size: the waiting bytes are in tx_pending
    CharTxFifo tx_pending;
    Timer fifo_timeout_timer;
    uint64_t wordtime = 1041666;  ///< ns per character
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    IRQ* dmairq = nullptr;
    uint32_t channel = 0;
};

[[maybe_unused]] constexpr ObjectCast<Exynos4210UartState> EXYNOS4210_UART{TYPE_EXYNOS4210_UART};

const char* exynos4210_uart_regname(hwaddr offset) {
    for (const RegInfo& r : exynos4210_uart_regs) {
        if (r.offset == offset) {
            return r.name;
        }
    }
    return nullptr;
}

uint32_t& reg(Exynos4210UartState* s, hwaddr offset) { return s->reg[offset / 4]; }

void fifo_store(Exynos4210UartFIFO* q, uint8_t ch) {
    q->data[q->sp] = ch;
    q->sp = (q->sp + 1) % q->size;
    q->full = q->sp == q->rp;
}

uint8_t fifo_retrieve(Exynos4210UartFIFO* q) {
    const uint8_t ret = q->data[q->rp];
    q->rp = (q->rp + 1) % q->size;
    q->full = false;
    return ret;
}

uint32_t fifo_elements_number(const Exynos4210UartFIFO* q) {
    if (q->full) {
        return q->size;
    }
    return q->sp < q->rp ? q->size - q->rp + q->sp : q->sp - q->rp;
}

uint32_t fifo_empty_elements_number(const Exynos4210UartFIFO* q) { return q->size - fifo_elements_number(q); }

void fifo_reset(Exynos4210UartFIFO* q) {
    q->data.fill(0);
    q->sp = 0;
    q->rp = 0;
    q->full = false;
}

uint32_t exynos4210_uart_fifo_level(Exynos4210UartState* s, uint32_t n) {
    switch (s->channel) {
    case 0: return n * 32;
    case 1:
    case 4: return n * 8;
    case 2:
    case 3: return n * 2;
    default: trace_exynos_uart_channel_error(int(s->channel)); return 0;
    }
}

uint32_t exynos4210_uart_rx_trigger(Exynos4210UartState* s) {
    return exynos4210_uart_fifo_level(s, ((reg(s, UFCON) >> UFCON_RX_TRIGGER_SHIFT) & 7) + 1);
}

uint32_t exynos4210_uart_tx_trigger(Exynos4210UartState* s) {
    return exynos4210_uart_fifo_level(s, (reg(s, UFCON) >> UFCON_TX_TRIGGER_SHIFT) & 7);
}

void exynos4210_uart_update_dmabusy(Exynos4210UartState* s) {
    // The DMA engine is asked to wait while it would read from an empty receive FIFO, and while the receiver is
    // not in DMA mode at all: there the driver reads the FIFO itself, and a transfer already started must not
    // take its bytes, or read past them, before the receiver is switched over.
    if ((reg(s, UCON) & UCON_RX_MODE) != UCON_RX_DMA || fifo_elements_number(&s->rx) == 0) {
        zova_irq_raise(s->dmairq);
        trace_exynos_uart_dmabusy(int(s->channel));
    } else {
        zova_irq_lower(s->dmairq);
        trace_exynos_uart_dmaready(int(s->channel));
    }
}

void exynos4210_uart_update_irq(Exynos4210UartState* s) {
    if (reg(s, UFCON) & UFCON_FIFO_ENABLE) {
        const uint32_t count = uint32_t(s->tx_pending.count);
        if (count <= exynos4210_uart_tx_trigger(s)) {
            reg(s, UINTSP) |= UINTSP_TXD;
        }
        const uint32_t rx_count = fifo_elements_number(&s->rx);
        if ((rx_count && !(reg(s, UCON) & UCON_RX_TIMEOUT)) || rx_count >= exynos4210_uart_rx_trigger(s)) {
            exynos4210_uart_update_dmabusy(s);
            // In DMA mode the trigger level calls for the DMA engine, not for the driver: the driver hears only
            // of the receive timeout, which is its cue to collect what the transfer has moved.
            if ((reg(s, UCON) & UCON_RX_MODE) != UCON_RX_DMA) {
                reg(s, UINTSP) |= UINTSP_RXD;
                timer_cancel(&s->fifo_timeout_timer);
            }
        }
    } else if (reg(s, UTRSTAT) & UTRSTAT_RX_DATA_READY) {
        exynos4210_uart_update_dmabusy(s);
        reg(s, UINTSP) |= UINTSP_RXD;
    }

    reg(s, UINTP) = reg(s, UINTSP) & ~reg(s, UINTM);
    if (reg(s, UINTP)) {
        zova_irq_raise(s->irq);
        trace_exynos_uart_irq_raised(int(s->channel), reg(s, UINTP));
    } else {
        zova_irq_lower(s->irq);
        trace_exynos_uart_irq_lowered(int(s->channel));
    }
}

/// The transmit FIFO's depth, or the holding register's without it.
int32_t exynos4210_uart_tx_depth(Exynos4210UartState* s) {
    return (reg(s, UFCON) & UFCON_FIFO_ENABLE) ? int32_t(s->tx.size) : 1;
}

/// The status bits follow the waiting bytes: the count or full in UFSTAT, both empty bits in UTRSTAT, and the
/// transmit interrupt once they have all gone (with the FIFO, at its trigger level).
void exynos4210_uart_update_tx(Exynos4210UartState* s) {
    reg(s, UFSTAT) &= ~(UFSTAT_TX_FIFO_COUNT | UFSTAT_TX_FIFO_FULL);
    if (char_tx_fifo_full(&s->tx_pending, exynos4210_uart_tx_depth(s))) {
        reg(s, UFSTAT) |= UFSTAT_TX_FIFO_FULL;
    } else {
        reg(s, UFSTAT) |= (uint32_t(s->tx_pending.count) << UFSTAT_TX_FIFO_COUNT_SHIFT) & UFSTAT_TX_FIFO_COUNT;
    }
    reg(s, UTRSTAT) &= ~(UTRSTAT_TRANSMITTER_EMPTY | UTRSTAT_TX_BUFFER_EMPTY);
    if (char_tx_fifo_empty(&s->tx_pending)) {
        reg(s, UTRSTAT) |= UTRSTAT_TRANSMITTER_EMPTY | UTRSTAT_TX_BUFFER_EMPTY;
        reg(s, UINTSP) |= UINTSP_TXD;
    }
    exynos4210_uart_update_irq(s);
}

void exynos4210_uart_tx_drained(Exynos4210UartState* s) { exynos4210_uart_update_tx(s); }

void exynos4210_uart_timeout_int(Exynos4210UartState* s) {
    trace_exynos_uart_rx_timeout(int(s->channel), reg(s, UTRSTAT), reg(s, UINTSP));
    if ((reg(s, UTRSTAT) & UTRSTAT_RX_DATA_READY) || (reg(s, UCON) & UCON_RX_TIMEOUT_EMPTY)) {
        reg(s, UINTSP) |= UINTSP_RXD;
        reg(s, UTRSTAT) |= UTRSTAT_RX_TIMEOUT;
        exynos4210_uart_update_dmabusy(s);
        exynos4210_uart_update_irq(s);
    }
}

void exynos4210_uart_rx_timeout_set(Exynos4210UartState* s) {
    if (reg(s, UCON) & UCON_RX_TIMEOUT) {
        const uint32_t timeout = ((reg(s, UCON) >> 12) & 0xf) * uint32_t(s->wordtime);
        timer_arm(&s->fifo_timeout_timer, zova_clock_now_ns(ZovaClockType::Virtual) + timeout);
    } else {
        timer_cancel(&s->fifo_timeout_timer);
    }
}

// The guest clears the receive interrupt. A timeout that came while its handler ran, or bytes that came after it
// last looked at the FIFO, share the interrupt bit that it clears now, and the timer has already fired for them:
// a FIFO that still holds bytes, or a DMA transfer that an empty FIFO ends, starts a new timeout, so the guest
// hears of them. A guest acts on a timeout only after it has read the status, so this can repeat one only.
void exynos4210_uart_rx_interrupt_cleared(Exynos4210UartState* s) {
    const bool dma_on_empty = (reg(s, UCON) & UCON_RX_MODE) == UCON_RX_DMA && (reg(s, UCON) & UCON_RX_TIMEOUT_EMPTY);
    if ((reg(s, UFCON) & UFCON_FIFO_ENABLE) && (fifo_elements_number(&s->rx) || dma_on_empty)) {
        exynos4210_uart_rx_timeout_set(s);
    }
}

void exynos4210_uart_update_parameters(Exynos4210UartState* s) {
    if (reg(s, UBRDIV) == 0) {
        return;
    }
    int parity = 'N';
    if (reg(s, ULCON) & ULCON_PARITY_ENABLE) {
        parity = (reg(s, ULCON) & ULCON_PARITY_EVEN) ? 'E' : 'O';
    }
    const int stop_bits = (reg(s, ULCON) & ULCON_STOP_BIT) ? 2 : 1;
    const int data_bits = int(reg(s, ULCON) & ULCON_WORD_LENGTH) + 5;
    const uint32_t divisor = ((reg(s, UBRDIV) * 16) & 0xffff) + (reg(s, UFRACVAL) & 0x7) + 16;
    const int speed = int(24000000 / divisor);
    const int frame_size = 1 + data_bits + stop_bits;
    s->wordtime = uint64_t(NANOSECONDS_PER_SECOND) * uint64_t(frame_size) / uint64_t(speed);

    SerialSetParams ssp{.speed = speed, .parity = parity, .data_bits = data_bits, .stop_bits = stop_bits};
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp);
    trace_exynos_uart_update_params(int(s->channel), speed, char(parity), data_bits, stop_bits, int64_t(s->wordtime));
}

void exynos4210_uart_write(Exynos4210UartState* s, hwaddr offset, uint64_t val, unsigned) {
    const char* name = exynos4210_uart_regname(offset);
    trace_exynos_uart_write(int(s->channel), unsigned(offset), name ? name : "", val);
    switch (offset) {
    case ULCON:
    case UBRDIV:
    case UFRACVAL:
        reg(s, offset) = uint32_t(val);
        exynos4210_uart_update_parameters(s);
        break;
    case UFCON:
        reg(s, UFCON) = uint32_t(val);
        if (val & UFCON_RX_FIFO_RESET) {
            fifo_reset(&s->rx);
            reg(s, UFCON) &= ~UFCON_RX_FIFO_RESET;
            trace_exynos_uart_rx_fifo_reset(int(s->channel));
        }
        if (val & UFCON_TX_FIFO_RESET) {
            fifo_reset(&s->tx);
            char_tx_fifo_clear(&s->tx_pending);
            reg(s, UFCON) &= ~UFCON_TX_FIFO_RESET;
            trace_exynos_uart_tx_fifo_reset(int(s->channel));
        }
        if (!char_tx_fifo_empty(&s->tx_pending)) {
            // The FIFO's depth may have changed, and with it whether it is full.
            exynos4210_uart_update_tx(s);
        }
        break;
    case UTXH:
        if (zova_chr_fe_backend_connected(&s->chr)) {
            const uint8_t ch = uint8_t(val);
            if (char_tx_fifo_full(&s->tx_pending, exynos4210_uart_tx_depth(s))) {
                log_guest_error("exynos4210_uart_write: UART%d: transmit FIFO full, character 0x%x lost\n",
                                int(s->channel), ch);
                break;
            }
            char_tx_fifo_push(&s->tx_pending, &ch, 1);
            trace_exynos_uart_tx(int(s->channel), ch);
            exynos4210_uart_update_tx(s);
        }
        break;
    case UINTP:
        reg(s, UINTSP) &= ~uint32_t(val);
        reg(s, UINTP) &= ~uint32_t(val);
        trace_exynos_uart_intclr(int(s->channel), reg(s, UINTP));
        if (val & UINTSP_RXD) {
            exynos4210_uart_rx_interrupt_cleared(s);
        }
        exynos4210_uart_update_irq(s);
        break;
    case UTRSTAT:
        if (val & UTRSTAT_RX_TIMEOUT) {
            reg(s, UTRSTAT) &= ~UTRSTAT_RX_TIMEOUT;
        }
        break;
    case UERSTAT:
    case UFSTAT:
    case UMSTAT:
    case URXH: trace_exynos_uart_ro_write(int(s->channel), name ? name : "", unsigned(offset)); break;
    case UINTSP:
        reg(s, UINTSP) &= ~uint32_t(val);
        if (val & UINTSP_RXD) {
            exynos4210_uart_rx_interrupt_cleared(s);
        }
        break;
    case UINTM:
        reg(s, UINTM) = uint32_t(val);
        exynos4210_uart_update_irq(s);
        break;
    case UCON:
        // The DMA request follows the receive mode.
        reg(s, UCON) = uint32_t(val);
        exynos4210_uart_update_dmabusy(s);
        break;
    default: reg(s, offset) = uint32_t(val); break;
    }
}

uint64_t exynos4210_uart_read(Exynos4210UartState* s, hwaddr offset, unsigned) {
    const char* name = exynos4210_uart_regname(offset);
    uint32_t res = 0;
    switch (offset) {
    case UERSTAT:
        // Clears on read.
        res = reg(s, UERSTAT);
        reg(s, UERSTAT) = 0;
        break;
    case UFSTAT:
        reg(s, UFSTAT) &= UFSTAT_TX_FIFO_COUNT | UFSTAT_TX_FIFO_FULL;
        reg(s, UFSTAT) |= fifo_elements_number(&s->rx) & UFSTAT_RX_FIFO_COUNT;
        if (fifo_empty_elements_number(&s->rx) == 0) {
            reg(s, UFSTAT) |= UFSTAT_RX_FIFO_FULL;
            reg(s, UFSTAT) &= ~UFSTAT_RX_FIFO_COUNT;
        }
        res = reg(s, UFSTAT);
        break;
    case URXH:
        if (reg(s, UFCON) & UFCON_FIFO_ENABLE) {
            if (fifo_elements_number(&s->rx)) {
                res = fifo_retrieve(&s->rx);
                trace_exynos_uart_rx(int(s->channel), res);
                // Taking a byte restarts the receive timeout as well: a FIFO that DMA has drained still times
                // out, which is how the driver learns that the transfer has stopped short of its length.
                exynos4210_uart_rx_timeout_set(s);
                if (!fifo_elements_number(&s->rx)) {
                    reg(s, UTRSTAT) &= ~UTRSTAT_RX_DATA_READY;
                } else {
                    reg(s, UTRSTAT) |= UTRSTAT_RX_DATA_READY;
                }
            } else {
                trace_exynos_uart_rx_error(int(s->channel));
                reg(s, UINTSP) |= UINTSP_ERROR;
                exynos4210_uart_update_irq(s);
                res = 0;
            }
        } else {
            reg(s, UTRSTAT) &= ~UTRSTAT_RX_DATA_READY;
            res = reg(s, URXH);
        }
        zova_chr_fe_accept_input(&s->chr);
        exynos4210_uart_update_dmabusy(s);
        break;
    case UTXH: trace_exynos_uart_wo_read(int(s->channel), name ? name : "", unsigned(offset)); break;
    default: res = reg(s, offset); break;
    }
    trace_exynos_uart_read(int(s->channel), unsigned(offset), name ? name : "", uint64_t(res));
    return res;
}

constexpr MemoryRegionOps exynos4210_uart_ops{
    .read = hook<exynos4210_uart_read>,
    .write = hook<exynos4210_uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

int exynos4210_uart_can_receive(Exynos4210UartState* s) {
    if (reg(s, UFCON) & UFCON_FIFO_ENABLE) {
        return int(fifo_empty_elements_number(&s->rx));
    }
    return !(reg(s, UTRSTAT) & UTRSTAT_RX_DATA_READY);
}

void exynos4210_uart_receive(Exynos4210UartState* s, const uint8_t* buf, int size) {
    if (reg(s, UFCON) & UFCON_FIFO_ENABLE) {
        if (fifo_empty_elements_number(&s->rx) < uint32_t(size)) {
            size = int(fifo_empty_elements_number(&s->rx));
            reg(s, UINTSP) |= UINTSP_ERROR;
        }
        for (int i = 0; i < size; i++) {
            fifo_store(&s->rx, buf[i]);
        }
        exynos4210_uart_rx_timeout_set(s);
    } else {
        reg(s, URXH) = buf[0];
    }
    reg(s, UTRSTAT) |= UTRSTAT_RX_DATA_READY;
    exynos4210_uart_update_irq(s);
}

void exynos4210_uart_event(Exynos4210UartState* s, CharEvent event) {
    if (event == CHAR_EVENT_BREAK) {
        // A break is a zero byte with the break status.
        fifo_store(&s->rx, 0);
        reg(s, UERSTAT) |= UERSTAT_BREAK;
        exynos4210_uart_update_irq(s);
    }
}

void exynos4210_uart_reset(Exynos4210UartState* s) {
    for (const RegInfo& r : exynos4210_uart_regs) {
        reg(s, r.offset) = r.reset;
    }
    fifo_reset(&s->rx);
    fifo_reset(&s->tx);
    char_tx_fifo_clear(&s->tx_pending);
    trace_exynos_uart_rxsize(int(s->channel), int(s->rx.size));
    // The reset values leave no interrupt pending and the receive timeout off: a line raised before the reset
    // falls, and a timeout set for bytes the reset dropped does not come.
    timer_cancel(&s->fifo_timeout_timer);
    exynos4210_uart_update_irq(s);
}

int exynos4210_uart_post_load(Exynos4210UartState* s, int) {
    // The positions come from outside and become indices.
    if (s->rx.sp >= s->rx.size || s->rx.rp >= s->rx.size) {
        return -1;
    }
    exynos4210_uart_update_parameters(s);
    exynos4210_uart_rx_timeout_set(s);
    return 0;
}

void exynos4210_uart_init(Exynos4210UartState* s) {
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_uart_ops, s, TYPE_EXYNOS4210_UART,
                                EXYNOS4210_UART_REGS_MEM_SIZE);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->dmairq);
}

void exynos4210_uart_realize(Exynos4210UartState* s, Error** errp) {
    if (s->rx.size == 0 || s->tx.size == 0 || s->rx.size > EXYNOS4210_UART_FIFO_MAX ||
        s->tx.size > EXYNOS4210_UART_FIFO_MAX) {
        error_set_msg(errp, "rx-size and tx-size must be 1 to %u", EXYNOS4210_UART_FIFO_MAX);
        return;
    }
    char_tx_fifo_init(&s->tx_pending, &s->chr, int32_t(s->tx.size), {exynos4210_uart_tx_drained, s});
    timer_setup(&s->fifo_timeout_timer, ZovaClockType::Virtual, SCALE_NS, [s] { exynos4210_uart_timeout_int(s); });
    zova_chr_fe_set_handlers(&s->chr, {exynos4210_uart_can_receive, s}, {exynos4210_uart_receive, s},
                             {exynos4210_uart_event, s}, nullptr, nullptr, true);
}

bool exynos4210_uart_full_needed(Exynos4210UartState* s) { return s->rx.full; }

constexpr VMStateField exynos4210_uart_full_fields[] = {VMSTATE(Exynos4210UartState, rx.full)};
constexpr VMStateDescription exynos4210_uart_full_vmstate{
    .name = "exynos4210.uart/rx-full",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<exynos4210_uart_full_needed>,
    .fields = exynos4210_uart_full_fields,
};

bool exynos4210_uart_tx_needed(Exynos4210UartState* s) { return !char_tx_fifo_empty(&s->tx_pending); }

constexpr VMStateField exynos4210_uart_tx_fields[] = {
    VMSTATE_STRUCT(Exynos4210UartState, tx_pending, char_tx_fifo_vmstate),
};
constexpr VMStateDescription exynos4210_uart_tx_vmstate{
    .name = "exynos4210.uart/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<exynos4210_uart_tx_needed>,
    .fields = exynos4210_uart_tx_fields,
};

constexpr VMStateField exynos4210_uart_fifo_fields[] = {
    VMSTATE(Exynos4210UartFIFO, sp),
    VMSTATE(Exynos4210UartFIFO, rp),
    VMSTATE_VBUFFER(Exynos4210UartFIFO, data, size),
};
constexpr VMStateDescription exynos4210_uart_fifo_vmstate{
    .name = "exynos4210.uart.fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_uart_fifo_fields,
};

constexpr VMStateField exynos4210_uart_fields[] = {
    VMSTATE_STRUCT(Exynos4210UartState, rx, exynos4210_uart_fifo_vmstate),
    VMSTATE(Exynos4210UartState, reg),
};
constexpr const VMStateDescription* exynos4210_uart_subsections[] = {&exynos4210_uart_full_vmstate,
                                                                     &exynos4210_uart_tx_vmstate};
constexpr VMStateDescription exynos4210_uart_vmstate{
    .name = TYPE_EXYNOS4210_UART,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<exynos4210_uart_post_load>,
    .fields = exynos4210_uart_fields,
    .subsections = exynos4210_uart_subsections,
};

constexpr Property exynos4210_uart_properties[] = {
    PROPERTY(Exynos4210UartState, chr, "chardev"),
    PROPERTY(Exynos4210UartState, channel, "channel", 0),
    PROPERTY(Exynos4210UartState, rx.size, "rx-size", 16),
    PROPERTY(Exynos4210UartState, tx.size, "tx-size", 16),
};

void exynos4210_uart_class_init(DeviceClass* dc) {
    dc->realize = hook<exynos4210_uart_realize>;
    dc->reset = hook<exynos4210_uart_reset>;
    dc->vmsd = &exynos4210_uart_vmstate;
    device_class_set_props(dc, exynos4210_uart_properties);
}

const TypeRegistration<Exynos4210UartState> exynos4210_uart_type{{
    .name = TYPE_EXYNOS4210_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_uart_init>,
    .class_init = hook<exynos4210_uart_class_init>,
}};

}  // namespace

SysBusDevice* exynos4210_uart_create(hwaddr addr, int fifo_size, int channel, Chardev* chr, IRQ* irq) {
    SysBusDevice* dev = sysbus_new(TYPE_EXYNOS4210_UART);
    zdev_prop_set_chr(dev, "chardev", chr);
    zdev_prop_set_uint32(dev, "channel", uint32_t(channel));
    zdev_prop_set_uint32(dev, "rx-size", uint32_t(fifo_size));
    zdev_prop_set_uint32(dev, "tx-size", uint32_t(fifo_size));
    sysbus_realize_and_unref(dev, &error_fatal);
    if (addr != hwaddr(-1)) {
        sysbus_mmio_map(dev, 0, addr);
    }
    sysbus_connect_irq(dev, 0, irq);
    return dev;
}

}  // namespace zova
