// The Cadence UART of the Zynq family: 16-byte receive and transmit FIFOs with trigger levels, four channel
// modes, a receive timeout and one interrupt line. The transmit FIFO goes to the back end as soon as it is
// written; what the back end cannot take yet waits for its output watch. Nothing answers while the reference
// clock is stopped or the device is held in reset.

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates a UART as a register array and two byte FIFOs that guest accesses, back-end input, a
// timer and an output watch all work on. Guest writes and received bytes are routed by the channel
// mode into the receive FIFO, the transmit FIFO or both, and cadence_uart_xmit empties the latter
// into the back end. uart_update_status derives the status register, the latched interrupts and
// the line from the FIFO counts, so it has to run after a count, a trigger level or the mask
// changes. Reset sets the registers first and then drops the FIFO contents. Loading a saved state
// checks the values before they are used as divisors or indices.
constexpr char TYPE_CADENCE_UART[] = "cadence_uart";

ZOVA_TRACE_EVENT(cadence_uart_baudrate, "baudrate %u");

// One more than the highest index in Reg: R_TTRIG is 0x44 / 4 = 17. Accesses at byte offset 0x48
// and above get a decode error.
constexpr unsigned CADENCE_UART_R_MAX = 18;
constexpr unsigned CADENCE_UART_FIFO_SIZE = 16;
constexpr uint64_t UART_DEFAULT_REF_CLK = 50'000'000;
constexpr uint64_t DEFAULT_CHAR_TX_TIME = 1041660;

// Word indices into r, written as byte offset / 4; uart_read and uart_write shift the bus offset
// right by 2 to match.
enum Reg : unsigned {
    R_CR = 0x00 / 4,
    R_MR = 0x04 / 4,
    R_IER = 0x08 / 4,
    R_IDR = 0x0c / 4,
    R_IMR = 0x10 / 4,
    R_CISR = 0x14 / 4,
    R_BRGR = 0x18 / 4,
    R_RTOR = 0x1c / 4,
    R_RTRIG = 0x20 / 4,
    R_MCR = 0x24 / 4,
    R_MSR = 0x28 / 4,
    R_SR = 0x2c / 4,
    R_TX_RX = 0x30 / 4,
    R_BDIV = 0x34 / 4,
    R_FDEL = 0x38 / 4,
    R_PMIN = 0x3c / 4,
    R_PWID = 0x40 / 4,
    R_TTRIG = 0x44 / 4,
};

// The five UART_SR_INTR_ bits have the same positions in SR and CISR, so uart_update_status copies
// them with the mask 0x1f. The transmit trigger does not: it is 0x2000 in SR and 0x400 in CISR,
// and needs its own line there.
constexpr uint32_t UART_SR_INTR_RTRIG = 0x01;
constexpr uint32_t UART_SR_INTR_REMPTY = 0x02;
constexpr uint32_t UART_SR_INTR_RFUL = 0x04;
constexpr uint32_t UART_SR_INTR_TEMPTY = 0x08;
constexpr uint32_t UART_SR_INTR_TFUL = 0x10;
constexpr uint32_t UART_SR_TTRIG = 0x2000;
constexpr uint32_t UART_INTR_ROVR = 0x20;
constexpr uint32_t UART_INTR_TOUT = 0x100;
constexpr uint32_t UART_INTR_TTRIG = 0x400;

constexpr uint32_t UART_CR_RXRST = 0x01;
constexpr uint32_t UART_CR_TXRST = 0x02;
constexpr uint32_t UART_CR_RX_EN = 0x04;
constexpr uint32_t UART_CR_RX_DIS = 0x08;
constexpr uint32_t UART_CR_TX_EN = 0x10;
constexpr uint32_t UART_CR_TX_DIS = 0x20;
constexpr uint32_t UART_CR_STARTBRK = 0x80;
constexpr uint32_t UART_CR_STOPBRK = 0x100;

constexpr uint32_t UART_MR_CLKS = 0x01;
constexpr uint32_t UART_MR_CHRL = 0x06;
constexpr uint32_t UART_MR_CHRL_SH = 1;
constexpr uint32_t UART_MR_PAR = 0x38;
constexpr uint32_t UART_MR_PAR_SH = 3;
constexpr uint32_t UART_MR_NBSTOP = 0xc0;
constexpr uint32_t UART_MR_NBSTOP_SH = 6;
constexpr uint32_t UART_MR_CHMODE = 0x300;

// These values stay in the bit position they have in MR, as uart_channel_mode masks the register
// without shifting it.
constexpr uint32_t NORMAL_MODE = 0x000;
constexpr uint32_t ECHO_MODE = 0x100;
constexpr uint32_t LOCAL_LOOPBACK = 0x200;
constexpr uint32_t REMOTE_LOOPBACK = 0x300;

constexpr uint32_t UART_DATA_BITS_6 = 0x3 << UART_MR_CHRL_SH;
constexpr uint32_t UART_DATA_BITS_7 = 0x2 << UART_MR_CHRL_SH;
constexpr uint32_t UART_PARITY_ODD = 0x1 << UART_MR_PAR_SH;
// Even parity is encoded as zero, so an MR that was never written selects it.
constexpr uint32_t UART_PARITY_EVEN = 0x0 << UART_MR_PAR_SH;
constexpr uint32_t UART_STOP_BITS_1 = 0x3 << UART_MR_NBSTOP_SH;

// With both masks applied the divisor is at most 65535 * 256 = 16776960, which fits the 32-bit
// product in uart_parameters_setup.
constexpr uint32_t UART_BRGR_MASK = 0xffff;
constexpr uint32_t UART_BDIV_MASK = 0xff;

// The two FIFOs are laid out differently. The receive FIFO is a ring; the transmit FIFO is linear,
// with its oldest byte at index 0, so that one write call can pass all of it to the back end.
struct CadenceUARTState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t r[CADENCE_UART_R_MAX] = {};
    uint8_t rx_fifo[CADENCE_UART_FIFO_SIZE] = {};
    uint8_t tx_fifo[CADENCE_UART_FIFO_SIZE] = {};
    // The slot that the next received byte takes. The read position is not stored; it lies
    // rx_count slots behind this one.
    uint32_t rx_wpos = 0;
    uint32_t rx_count = 0;
    uint32_t tx_count = 0;
    // Nanoseconds that one character takes on the line, start, parity and stop bits included. The
    // receive timeout is four times this.
    uint64_t char_tx_time = 0;
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    Timer fifo_trigger_handle;
    Clock* refclk = nullptr;
    guint watch_tag = 0;  ///< The output watch that waits for room for the transmit FIFO, when one does.
};

[[maybe_unused]] constexpr ObjectCast<CadenceUARTState> CADENCE_UART{TYPE_CADENCE_UART};

// The disable bit wins: with both RX_EN and RX_DIS set the receiver is off. Reset leaves both
// disable bits set, so the guest has to write CR before bytes move through either FIFO.
bool uart_rx_enabled(const CadenceUARTState* s) {
    return (s->r[R_CR] & (UART_CR_RX_EN | UART_CR_RX_DIS)) == UART_CR_RX_EN;
}
bool uart_tx_enabled(const CadenceUARTState* s) {
    return (s->r[R_CR] & (UART_CR_TX_EN | UART_CR_TX_DIS)) == UART_CR_TX_EN;
}
uint32_t uart_channel_mode(const CadenceUARTState* s) { return s->r[R_MR] & UART_MR_CHMODE; }

// Neither the registers nor the line answer while the reference clock is stopped or the block is in reset.
bool uart_is_accessible(CadenceUARTState* s, const char* function) {
    if (!clock_is_enabled(s->refclk) || device_is_in_reset(s)) {
        log_guest_error("%s: uart is unclocked or in reset\n", function);
        return false;
    }
    return true;
}

// SR is rebuilt from the counts on each call, so a value that the guest writes to it does not
// last. CISR only gathers bits here: a cause that the guest clears comes straight back if its
// condition still holds, because uart_write ends with this call. With both FIFOs empty and the
// reset trigger levels, SR is 0x02 | 0x08 = 0x0a.
void uart_update_status(CadenceUARTState* s) {
    s->r[R_SR] = 0;
    s->r[R_SR] |= s->rx_count == CADENCE_UART_FIFO_SIZE ? UART_SR_INTR_RFUL : 0;
    s->r[R_SR] |= !s->rx_count ? UART_SR_INTR_REMPTY : 0;
    s->r[R_SR] |= s->rx_count >= s->r[R_RTRIG] ? UART_SR_INTR_RTRIG : 0;
    s->r[R_SR] |= s->tx_count == CADENCE_UART_FIFO_SIZE ? UART_SR_INTR_TFUL : 0;
    s->r[R_SR] |= !s->tx_count ? UART_SR_INTR_TEMPTY : 0;
    s->r[R_SR] |= s->tx_count >= s->r[R_TTRIG] ? UART_SR_TTRIG : 0;
    // The FIFO-full and FIFO-empty flags above exclude one another by construction.
    s->r[R_CISR] |= s->r[R_SR] & 0x1f;
    s->r[R_CISR] |= (s->r[R_SR] & UART_SR_TTRIG) ? UART_INTR_TTRIG : 0;
    zova_set_irq(s->irq, (s->r[R_IMR] & s->r[R_CISR]) != 0);
}

// Runs when fifo_trigger_handle expires. RTOR acts as a switch: zero suppresses the interrupt, and
// any other value allows it without changing the delay.
void uart_fifo_timeout(CadenceUARTState* s) {
    if (s->r[R_RTOR]) {
        s->r[R_CISR] |= UART_INTR_TOUT;
        uart_update_status(s);
    }
}

// The count is cleared before the back end is told to go on, so that uart_can_receive then finds
// the whole FIFO free.
void uart_rx_reset(CadenceUARTState* s) {
    s->rx_wpos = 0;
    s->rx_count = 0;
    zova_chr_fe_accept_input(&s->chr);
}

// A pending output watch may stay: when it fires, cadence_uart_xmit finds a count of zero and
// returns.
void uart_tx_reset(CadenceUARTState* s) { s->tx_count = 0; }

void uart_send_breaks(CadenceUARTState* s) {
    int break_enabled = 1;
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_BREAK, &break_enabled);
}

// Derives the line settings from MR, BRGR, BDIV and the clock, passes them to the back end and
// works out the character time. After reset, at 50 MHz with MR's clock bit clear, the divisor is
// 651 * (15 + 1) = 10416 and the rate 50000000 / 10416 = 4800 baud.
void uart_parameters_setup(CadenceUARTState* s) {
    uint32_t input_clk = clock_get_hz(s->refclk);
    if (s->r[R_MR] & UART_MR_CLKS) {
        input_clk /= 8;
    }
    // BRGR is zero until the first reset: the division must not fault then.
    const uint32_t divisor = s->r[R_BRGR] * (s->r[R_BDIV] + 1);
    uint32_t baud = divisor ? input_clk / divisor : 0;
    trace_cadence_uart_baudrate(baud);

    SerialSetParams ssp{};
    ssp.speed = int(baud);
    switch (s->r[R_MR] & UART_MR_PAR) {
    case UART_PARITY_EVEN: ssp.parity = 'E'; break;
    case UART_PARITY_ODD: ssp.parity = 'O'; break;
    default: ssp.parity = 'N'; break;
    }
    switch (s->r[R_MR] & UART_MR_CHRL) {
    case UART_DATA_BITS_6: ssp.data_bits = 6; break;
    case UART_DATA_BITS_7: ssp.data_bits = 7; break;
    default: ssp.data_bits = 8; break;
    }
    ssp.stop_bits = (s->r[R_MR] & UART_MR_NBSTOP) == UART_STOP_BITS_1 ? 1 : 2;

    // One start bit, an optional parity bit, the data bits and the stop bits. Eight data bits
    // without parity and with one stop bit make 10; at 4800 baud that gives 208333 * 10 = 2083330
    // ns.
    const unsigned frame_size = 1 + (ssp.parity == 'N' ? 0 : 1) + unsigned(ssp.data_bits) + unsigned(ssp.stop_bits);
    // The rate is zero when the divisor is zero or larger than the input clock; the division below
    // needs at least 1.
    if (baud == 0) {
        baud = 1;
    }
    s->char_tx_time = (uint64_t(1'000'000'000) / baud) * frame_size;
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp);
}

// Offers the room of the fullest FIFO that uart_receive will fill in this mode. In echo mode, with
// 10 bytes received and 14 waiting to be sent, that is min(6, 2) = 2. In local loopback neither
// limit applies: the back end may send 16 bytes, and uart_receive discards them.
int uart_can_receive(CadenceUARTState* s) {
    if (!uart_is_accessible(s, "uart_can_receive")) {
        return 0;
    }
    int ret = int(CADENCE_UART_FIFO_SIZE);
    const uint32_t ch_mode = uart_channel_mode(s);
    if (ch_mode == NORMAL_MODE || ch_mode == ECHO_MODE) {
        ret = std::min(ret, int(CADENCE_UART_FIFO_SIZE - s->rx_count));
    }
    if (ch_mode == REMOTE_LOOPBACK || ch_mode == ECHO_MODE) {
        ret = std::min(ret, int(CADENCE_UART_FIFO_SIZE - s->tx_count));
    }
    return ret;
}

// Acts on a CR value that uart_write has already stored. The two FIFO reset bits clear themselves,
// so the guest reads them back as zero. A break is sent when STARTBRK is set without STOPBRK.
void uart_ctrl_update(CadenceUARTState* s) {
    if (s->r[R_CR] & UART_CR_TXRST) {
        uart_tx_reset(s);
    }
    if (s->r[R_CR] & UART_CR_RXRST) {
        uart_rx_reset(s);
    }
    s->r[R_CR] &= ~(UART_CR_TXRST | UART_CR_RXRST);
    if ((s->r[R_CR] & UART_CR_STARTBRK) && !(s->r[R_CR] & UART_CR_STOPBRK)) {
        uart_send_breaks(s);
    }
}

// Takes bytes from the back end, from a break event and, in local loopback, from the guest. A
// disabled receiver drops them without raising an interrupt.
void uart_write_rx_fifo(CadenceUARTState* s, const uint8_t* buf, int size) {
    if (!uart_rx_enabled(s)) {
        return;
    }
    if (s->rx_count == CADENCE_UART_FIFO_SIZE) {
        // Loopback writes and breaks do not ask uart_can_receive first, so they can meet a full
        // FIFO. The stored bytes are kept, the new one is lost and the overrun is latched.
        s->r[R_CISR] |= UART_INTR_ROVR;
    } else {
        for (int i = 0; i < size && s->rx_count < CADENCE_UART_FIFO_SIZE; i++) {
            s->rx_fifo[s->rx_wpos] = buf[i];
            s->rx_wpos = (s->rx_wpos + 1) % CADENCE_UART_FIFO_SIZE;
            s->rx_count++;
        }
        // Each arrival sets the deadline anew, so the timeout comes four character times after the
        // last one.
        timer_arm_ns(&s->fifo_trigger_handle, zova_clock_now_ns(ZovaClockType::Virtual) + int64_t(s->char_tx_time * 4));
    }
    uart_update_status(s);
}

void cadence_uart_cancel_watch(CadenceUARTState* s) {
    // The tag is cleared along with the source, as g_source_remove must not be given the id of a
    // source that is already gone.
    if (s->watch_tag) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
}

// Declared early because the functions form a loop: cadence_uart_xmit arms the watch, and the
// watch calls cadence_uart_xmit again.
gboolean cadence_uart_tx_watch(void*, GIOCondition, CadenceUARTState* s);

/// Waits for room in the back end, unless a watch already does; false when the back end cannot be watched.
bool cadence_uart_arm_watch(CadenceUARTState* s) {
    if (!s->watch_tag) {
        s->watch_tag =
            zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<cadence_uart_tx_watch>, s);
    }
    return s->watch_tag != 0;
}

// Sends what the back end takes now and leaves the rest at the front of tx_fifo for the watch. If
// 2 of 5 bytes are taken, the other 3 move to index 0.
void cadence_uart_xmit(CadenceUARTState* s) {
    // Without a back end the bytes have nowhere to go.
    if (!zova_chr_fe_backend_connected(&s->chr)) {
        s->tx_count = 0;
        return;
    }
    if (!s->tx_count) {
        return;
    }
    const int ret = zova_chr_fe_write(&s->chr, s->tx_fifo, int(s->tx_count));
    // A negative result leaves the count alone, so the same bytes are tried again when the watch
    // fires.
    if (ret >= 0) {
        s->tx_count -= uint32_t(ret);
        std::memmove(s->tx_fifo, s->tx_fifo + ret, s->tx_count);
    }
    // One watch waits for room however many bytes the guest adds meanwhile.
    if (s->tx_count && !cadence_uart_arm_watch(s)) {
        // No watch means that nothing would come back for these bytes, and a FIFO that stayed full
        // would block the guest; they are dropped instead.
        s->tx_count = 0;
        return;
    }
    uart_update_status(s);
}

gboolean cadence_uart_tx_watch(void*, GIOCondition, CadenceUARTState* s) {
    // Returning G_SOURCE_REMOVE ends this source, so the tag must be cleared before sending.
    // Otherwise cadence_uart_arm_watch would take the old watch for a pending one, and bytes still
    // left over would stay in the FIFO.
    s->watch_tag = 0;
    cadence_uart_xmit(s);
    return G_SOURCE_REMOVE;
}

// Appends behind the bytes already waiting and tries to send at once. Input that does not fit is
// cut: with 15 bytes waiting and 3 offered, one is stored and the overflow is latched in CISR.
void uart_write_tx_fifo(CadenceUARTState* s, const uint8_t* buf, int size) {
    if (size <= 0) {
        return;
    }
    if (uint32_t(size) > CADENCE_UART_FIFO_SIZE - s->tx_count) {
        size = int(CADENCE_UART_FIFO_SIZE - s->tx_count);
        log_guest_error("cadence_uart: TxFIFO overflow");
        s->r[R_CISR] |= UART_INTR_ROVR;
    }
    std::memcpy(s->tx_fifo + s->tx_count, buf, size_t(size));
    s->tx_count += uint32_t(size);
    cadence_uart_xmit(s);
}

// Routes back-end input by channel mode: normal to the receive FIFO, remote loopback to the
// transmit FIFO, echo to both. The transmitter's enable is checked here, the receiver's in
// uart_write_rx_fifo.
void uart_receive(CadenceUARTState* s, const uint8_t* buf, int size) {
    const uint32_t ch_mode = uart_channel_mode(s);
    if (ch_mode == NORMAL_MODE || ch_mode == ECHO_MODE) {
        uart_write_rx_fifo(s, buf, size);
    }
    if ((ch_mode == REMOTE_LOOPBACK || ch_mode == ECHO_MODE) && uart_tx_enabled(s)) {
        uart_write_tx_fifo(s, buf, size);
    }
}

void uart_event(CadenceUARTState* s, CharEvent event) {
    if (!uart_is_accessible(s, "uart_event")) {
        return;
    }
    // A break arrives as a single zero byte; other events just refresh the status.
    if (event == CHAR_EVENT_BREAK) {
        const uint8_t buf = 0;
        uart_write_rx_fifo(s, &buf, 1);
    }
    uart_update_status(s);
}

// Leaves *c untouched when the receiver is disabled, so the caller has to set it beforehand;
// uart_read sets it to zero.
void uart_read_rx_fifo(CadenceUARTState* s, uint32_t* c) {
    if (!uart_rx_enabled(s)) {
        return;
    }
    if (s->rx_count) {
        // The oldest byte lies rx_count slots behind the write position. With rx_wpos 3 and
        // rx_count 5 it is (16 + 3 - 5) % 16 = 14.
        const uint32_t rx_rpos = (CADENCE_UART_FIFO_SIZE + s->rx_wpos - s->rx_count) % CADENCE_UART_FIFO_SIZE;
        *c = s->rx_fifo[rx_rpos];
        // The slot is freed before the back end is invited to send, so that uart_can_receive
        // counts it as room.
        s->rx_count--;
        zova_chr_fe_accept_input(&s->chr);
    } else {
        *c = 0;
    }
    uart_update_status(s);
}

MemTxResult uart_write(CadenceUARTState* s, hwaddr offset, uint64_t value, unsigned, MemTxAttrs) {
    if (!uart_is_accessible(s, "uart_write")) {
        return MEMTX_ERROR;
    }
    offset >>= 2;
    if (offset >= CADENCE_UART_R_MAX) {
        return MEMTX_DECODE_ERROR;
    }
    switch (offset) {
    // IER and IDR set and clear bits of IMR and are not stored themselves; a direct write to IMR
    // is ignored. CISR is write-one-to-clear.
    case R_IER: s->r[R_IMR] |= uint32_t(value); break;
    case R_IDR: s->r[R_IMR] &= ~uint32_t(value); break;
    case R_IMR: break;
    case R_CISR: s->r[R_CISR] &= ~uint32_t(value); break;
    case R_TX_RX:
        // In echo and remote loopback modes the transmit FIFO is fed from the back end, and what
        // the guest writes is discarded.
        switch (uart_channel_mode(s)) {
        case NORMAL_MODE:
            if (uart_tx_enabled(s)) {
                const uint8_t c = uint8_t(value);
                uart_write_tx_fifo(s, &c, 1);
            }
            break;
        case LOCAL_LOOPBACK: {
            const uint8_t c = uint8_t(value);
            uart_write_rx_fifo(s, &c, 1);
            break;
        }
        default: break;
        }
        break;
    case R_BRGR:
        // A zero divisor is ignored and the old one stays, which keeps the product in
        // uart_parameters_setup from becoming zero.
        if (value & UART_BRGR_MASK) {
            s->r[offset] = uint32_t(value) & UART_BRGR_MASK;
        }
        break;
    case R_BDIV:
        // The register has 8 bits: what the cut leaves must still be a divisor of at least 4.
        if ((uint32_t(value) & UART_BDIV_MASK) >= 4) {
            s->r[offset] = uint32_t(value) & UART_BDIV_MASK;
        }
        break;
    default: s->r[offset] = uint32_t(value); break;
    }

    // Runs after the store above, because both helpers take the new value from r.
    switch (offset) {
    case R_CR: uart_ctrl_update(s); break;
    case R_MR: uart_parameters_setup(s); break;
    default: break;
    }
    uart_update_status(s);
    return MEMTX_OK;
}

// Reading TX_RX removes a byte from the receive FIFO; the other registers are read without side
// effects.
MemTxResult uart_read(CadenceUARTState* s, hwaddr offset, uint64_t* value, unsigned, MemTxAttrs) {
    if (!uart_is_accessible(s, "uart_read")) {
        return MEMTX_ERROR;
    }
    offset >>= 2;
    if (offset >= CADENCE_UART_R_MAX) {
        return MEMTX_DECODE_ERROR;
    }
    uint32_t c = 0;
    if (offset == R_TX_RX) {
        uart_read_rx_fifo(s, &c);
    } else {
        c = s->r[offset];
    }
    *value = c;
    return MEMTX_OK;
}

constexpr MemoryRegionOps uart_ops{
    .read_with_attrs = hook<uart_read>,
    .write_with_attrs = hook<uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Sets register values and leaves the line, the timer and the back end to the hold phase. CR
// becomes STOPBRK | TX_DIS | RX_DIS. Both trigger levels become 32, more than the 16 bytes a FIFO
// holds, so neither trigger fires until the guest lowers its level.
void cadence_uart_reset_enter(CadenceUARTState* s, ResetType) {
    s->r[R_CR] = 0x00000128;
    s->r[R_IMR] = 0;
    s->r[R_CISR] = 0;
    s->r[R_RTRIG] = 0x00000020;
    s->r[R_BRGR] = 0x0000028B;
    s->r[R_BDIV] = 0x0000000F;
    s->r[R_TTRIG] = 0x00000020;
}

void cadence_uart_reset_hold(CadenceUARTState* s) {
    // The receive timeout kept in RTOR must not come for bytes that the reset drops.
    timer_cancel(&s->fifo_trigger_handle);
    uart_rx_reset(s);
    uart_tx_reset(s);
    // IMR was zeroed in the enter phase, so this call lowers the line even though the empty flags
    // are latched in CISR again.
    uart_update_status(s);
}

void cadence_uart_refclk_update(CadenceUARTState* s) {
    // The baud rate follows the reference clock.
    uart_parameters_setup(s);
}

void cadence_uart_init(CadenceUARTState* s) {
    memory_region_init_with_ops(&s->iomem, s, &uart_ops, s, "uart", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->refclk = zdev_init_clock_in(
        s, "refclk", [s](ClockEvent) { cadence_uart_refclk_update(s); }, ClockUpdate);
    // A clock that nothing drives runs at the default rate.
    clock_set_hz(s->refclk, UART_DEFAULT_REF_CLK);
    // Stands in until uart_parameters_setup works out a time from the registers.
    s->char_tx_time = DEFAULT_CHAR_TX_TIME;
}

void cadence_uart_realize(CadenceUARTState* s, Error**) {
    // The timer must be ready before the handlers are installed, since the first received byte may
    // arm it.
    timer_setup(&s->fifo_trigger_handle, ZovaClockType::Virtual, SCALE_NS, [s] { uart_fifo_timeout(s); });
    zova_chr_fe_set_handlers(&s->chr, {uart_can_receive, s}, {uart_receive, s}, {uart_event, s}, nullptr, nullptr,
                             true);
}

// Runs before the fields are read: a version 3 stream then replaces this rate with its own, while
// a version 2 stream has no refclk field and keeps it.
int cadence_uart_pre_load(CadenceUARTState* s) {
    // Streams from before the clock was saved ran at the default rate.
    clock_set_hz(s->refclk, UART_DEFAULT_REF_CLK);
    return 0;
}

// A nonzero return makes the load fail. The checks come first because the calls below divide by
// the divisors and use the counts. The limits match what uart_write accepts: BRGR from 1 to 65535,
// BDIV from 4 to 255.
int cadence_uart_post_load(CadenceUARTState* s, int) {
    // The divisors come from outside and are divided by.
    if (s->r[R_BRGR] < 1 || s->r[R_BRGR] > UART_BRGR_MASK || s->r[R_BDIV] <= 3 || s->r[R_BDIV] > UART_BDIV_MASK) {
        return 1;
    }
    // So do the FIFO positions, which become indices.
    if (s->rx_wpos >= CADENCE_UART_FIFO_SIZE || s->rx_count > CADENCE_UART_FIFO_SIZE ||
        s->tx_count > CADENCE_UART_FIFO_SIZE) {
        return 1;
    }
    uart_parameters_setup(s);
    // The bytes that waited for room in the source's back end wait for this one's.
    if (s->tx_count && !cadence_uart_arm_watch(s)) {
        // Without a watch the bytes get one attempt now, and cadence_uart_xmit drops what is not
        // taken.
        cadence_uart_xmit(s);
    }
    uart_update_status(s);
    return 0;
}

// A removed UART leaves no watch that would send from it.
void cadence_uart_finalize(CadenceUARTState* s) { cadence_uart_cancel_watch(s); }

// char_tx_time and watch_tag are left out: the first follows from the registers and the clock, the
// second is an id of this process's main loop. cadence_uart_post_load restores both.
constexpr VMStateField cadence_uart_fields[] = {
    VMSTATE(CadenceUARTState, r),
    VMSTATE(CadenceUARTState, rx_fifo),
    VMSTATE(CadenceUARTState, tx_fifo),
    VMSTATE(CadenceUARTState, rx_count),
    VMSTATE(CadenceUARTState, tx_count),
    VMSTATE(CadenceUARTState, rx_wpos),
    VMSTATE(CadenceUARTState, fifo_trigger_handle),
    VMSTATE(CadenceUARTState, refclk).since(3),
};
constexpr VMStateDescription cadence_uart_vmstate{
    .name = "cadence_uart",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = hook<cadence_uart_pre_load>,
    .post_load = hook<cadence_uart_post_load>,
    .fields = cadence_uart_fields,
};

constexpr Property cadence_uart_properties[] = {
    PROPERTY(CadenceUARTState, chr, "chardev"),
};

void cadence_uart_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    // The order of the phases matters: hold refreshes the status with the mask and trigger levels
    // that enter has set.
    rc->phases.enter = hook<cadence_uart_reset_enter>;
    rc->phases.hold = hook<cadence_uart_reset_hold>;
    dc->realize = hook<cadence_uart_realize>;
    dc->vmsd = &cadence_uart_vmstate;
    device_class_set_props(dc, cadence_uart_properties);
}

const TypeRegistration<CadenceUARTState> cadence_uart_type{{
    .name = TYPE_CADENCE_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<cadence_uart_init>,
    .instance_finalize = hook<cadence_uart_finalize>,
    .class_init = hook<cadence_uart_class_init>,
}};

}  // namespace
}  // namespace zova
