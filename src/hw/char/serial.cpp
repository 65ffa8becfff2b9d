// The 16550A UART core. Each transmitted byte goes to the character device at once; a back end that cannot
// take it is retried through an output watch, with no baud-rate timing. The character time worked out from the
// line settings serves only the receive timeout and the delay before the modem lines are sampled again.

#include "hw/char/serial.h"

#include <cerrno>
#include <climits>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/assertions.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

constexpr uint8_t UART_LCR_DLAB = 0x80;
constexpr uint8_t UART_LCR_SBC = 0x40;
constexpr uint8_t UART_LCR_EPAR = 0x10;
constexpr uint8_t UART_LCR_PARITY = 0x08;
constexpr uint8_t UART_LCR_STOP = 0x04;

constexpr uint8_t UART_MCR_LOOP = 0x10;
constexpr uint8_t UART_MCR_OUT2 = 0x08;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_DTR = 0x01;

constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_TERI = 0x04;
// The change bits sit four places below their line bits, CTS 0x10 over 0x01 and RI 0x40 over TERI
// 0x04, which lets serial_update_msl derive them with one shift.
constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F;

constexpr uint8_t UART_IER_MSI = 0x08;
constexpr uint8_t UART_IER_RLSI = 0x04;
constexpr uint8_t UART_IER_THRI = 0x02;
constexpr uint8_t UART_IER_RDI = 0x01;

constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_ID = 0x06;
constexpr uint8_t UART_IIR_MSI = 0x00;
constexpr uint8_t UART_IIR_THRI = 0x02;
constexpr uint8_t UART_IIR_RDI = 0x04;
constexpr uint8_t UART_IIR_RLSI = 0x06;
// Under UART_IIR_ID this reads as 0x04, the same as RDI, so a timeout is not mistaken for THRI
// when IIR is read.
constexpr uint8_t UART_IIR_CTI = 0x0C;
constexpr uint8_t UART_IIR_FE = 0xC0;

constexpr uint8_t UART_LSR_TEMT = 0x40;
constexpr uint8_t UART_LSR_THRE = 0x20;
constexpr uint8_t UART_LSR_BI = 0x10;
constexpr uint8_t UART_LSR_OE = 0x02;
constexpr uint8_t UART_LSR_DR = 0x01;
constexpr uint8_t UART_LSR_INT_ANY = 0x1E;

constexpr uint8_t UART_FCR_ITL_MASK = 0xC0;
constexpr uint8_t UART_FCR_XFR = 0x04;
constexpr uint8_t UART_FCR_RFR = 0x02;
constexpr uint8_t UART_FCR_FE = 0x01;
// Leaves out XFR and RFR: they are commands that act once at the write, not settings to keep.
constexpr uint8_t UART_FCR_STORED = 0xC9;

// After this many waits for the back end, a further refusal loses the byte, so a stuck back end
// cannot hold the transmitter for good.
constexpr uint32_t MAX_XMIT_RETRY = 4;
constexpr int64_t MODEM_POLL_NS = 10'000'000;

ZOVA_TRACE_EVENT(serial_read, "read addr 0x%02x val 0x%02x");
ZOVA_TRACE_EVENT(serial_write, "write addr 0x%02x val 0x%02x");
ZOVA_TRACE_EVENT(serial_update_parameters, "baudrate=%lu parity='%c' data=%d stop=%d");

[[maybe_unused]] constexpr ObjectCast<SerialState> SERIAL{TYPE_SERIAL};
[[maybe_unused]] constexpr ObjectCast<SerialMM> SERIAL_MM{TYPE_SERIAL_MM};

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

bool fifo_on(const SerialState* s) { return (s->fcr & UART_FCR_FE) != 0; }

// Picks the one cause that IIR reports, highest priority first, and sets the line to match. It
// must run after a change to ier, lsr, msr, the receive FIFO level or either pending flag, or the
// guest sees a stale IIR and line.
void serial_update_irq(SerialState* s) {
    uint8_t id = UART_IIR_NO_INT;
    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY)) {
        id = UART_IIR_RLSI;
    } else if ((s->ier & UART_IER_RDI) && s->timeout_ipending) {
        id = UART_IIR_CTI;
    } else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR) &&
               (!fifo_on(s) || fifo8_used_count(&s->recv_fifo) >= s->recv_fifo_itl)) {
        id = UART_IIR_RDI;
    } else if ((s->ier & UART_IER_THRI) && s->thr_ipending) {
        id = UART_IIR_THRI;
    } else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA)) {
        id = UART_IIR_MSI;
    }
    // The high nibble holds the FIFO-enabled bits that serial_write_fcr sets, so it is carried
    // over.
    s->iir = uint8_t(id | (s->iir & 0xF0));
    zova_set_irq(s->irq, id != UART_IIR_NO_INT);
}

// Turns LCR, the divisor and the base clock into a request to the back end and a character time.
// With a clock of 115200, a divisor of 12 and LCR 0x03, the speed is 9600 and the frame 1 + 8 + 1
// = 10 bits, about 1.04 ms.
void serial_update_parameters(SerialState* s) {
    int frame = 1;
    char parity = 'N';
    if (s->lcr & UART_LCR_PARITY) {
        parity = (s->lcr & UART_LCR_EPAR) ? 'E' : 'O';
        frame++;
    }
    const int data_bits = (s->lcr & 0x03) + 5;
    const int stop_bits = (s->lcr & UART_LCR_STOP) ? 2 : 1;
    frame += data_bits + stop_bits;
    // A divisor of 0 is treated as the slowest speed rather than divided by; so is a base clock of 0, which the
    // base-frequency setter can be handed, since a speed of 0 has no character time.
    const float speed = s->divider == 0 || s->baudbase == 0 ? 3500.0f : float(s->baudbase) / float(s->divider);
    // The request holds an int: a base clock above its range asks for the fastest line it can name.
    const int rate = speed < 2147483648.0f ? int(speed) : INT_MAX;
    SerialSetParams ssp{.speed = rate, .parity = parity, .data_bits = data_bits, .stop_bits = stop_bits};
    s->char_transmit_time = uint64_t(float(frame) * (1e9f / speed));
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp);
    trace_serial_update_parameters(uint64_t(ssp.speed), parity, data_bits, stop_bits);
}

// Samples the modem inputs from the back end. It serves as the poll timer's callback and is also
// called directly, so it first cancels a pending poll to keep a single one armed.
void serial_update_msl(SerialState* s) {
    timer_cancel(&s->modem_status_poll);
    int flags = 0;
    if (zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_GET_TIOCM, &flags) == -ENOTSUP) {
        // poll_msl is -1 when the back end has no modem lines, 0 when they are sampled on demand
        // and 1 when the timer polls them too. At -1 the callers stop asking, and msr keeps its
        // last value.
        s->poll_msl = -1;
        return;
    }
    const uint8_t omsr = s->msr;
    uint8_t msr = s->msr & ~(UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD | UART_MSR_RI);
    if (flags & CHAR_TIOCM_CTS) {
        msr |= UART_MSR_CTS;
    }
    if (flags & CHAR_TIOCM_DSR) {
        msr |= UART_MSR_DSR;
    }
    if (flags & CHAR_TIOCM_CAR) {
        msr |= UART_MSR_DCD;
    }
    if (flags & CHAR_TIOCM_RI) {
        msr |= UART_MSR_RI;
    }
    s->msr = msr;
    if (s->msr != omsr) {
        // The low nibble is the same on both sides, so the XOR leaves just the changed lines. If
        // CTS falls, 0xB0 becomes 0xA0, the difference 0x10 shifts down to 0x01, and msr ends as
        // 0xA1.
        s->msr |= uint8_t((s->msr ^ omsr) >> 4);
        // TERI only marks the trailing edge of the ring indicator.
        if (!((omsr & UART_MSR_RI) && !(s->msr & UART_MSR_RI))) {
            s->msr &= ~UART_MSR_TERI;
        }
        serial_update_irq(s);
    }
    if (s->poll_msl) {
        timer_arm_ns(&s->modem_status_poll, now_ns() + MODEM_POLL_NS);
    }
}

void serial_xmit(SerialState* s);

gboolean serial_watch_cb(void*, GIOCondition, SerialState* s) {
    // The tag is cleared first because serial_xmit asserts that no watch is outstanding before it
    // adds one. Returning FALSE makes GLib drop this source.
    s->watch_tag = 0;
    serial_xmit(s);
    return FALSE;
}

void serial_receive1(SerialState*, const uint8_t* buf, int size);

// Sends bytes until THRE says none are left, or returns early with a watch installed when the back
// end is busy. On entry TEMT must be clear, and THRE too unless a retry is under way. TEMT is set
// only once the last byte has been sent or given up.
void serial_xmit(SerialState* s) {
    do {
        assert(!(s->lsr & UART_LSR_TEMT));
        // On a retry tsr still holds the refused byte, so loading another here would lose it.
        if (s->tsr_retry == 0) {
            assert(!(s->lsr & UART_LSR_THRE));
            if (fifo_on(s)) {
                assert(!fifo8_is_empty_check(&s->xmit_fifo));
                s->tsr = fifo8_pop(&s->xmit_fifo);
                if (fifo8_is_empty_check(&s->xmit_fifo)) {
                    s->lsr |= UART_LSR_THRE;
                }
            } else {
                s->tsr = s->thr;
                s->lsr |= UART_LSR_THRE;
            }
            // THRE rises when the byte moves to tsr, before it is written out, so the guest can
            // refill while the last byte is still on its way.
            if ((s->lsr & UART_LSR_THRE) && !s->thr_ipending) {
                s->thr_ipending = 1;
                serial_update_irq(s);
            }
        }
        if (s->mcr & UART_MCR_LOOP) {
            // Loopback feeds the byte straight to the receiver. It does not go through
            // serial_can_receive, so a guest that does not read gets an overrun.
            serial_receive1(s, &s->tsr, 1);
        } else {
            const int rc = zova_chr_fe_write(&s->chr, &s->tsr, 1);
            // A refusal is a return of 0, or -1 with EAGAIN. Other errors, a fifth refusal in a
            // row, or a watch that cannot be added fall through: the byte is dropped and sending
            // goes on.
            if ((rc == 0 || (rc == -1 && errno == EAGAIN)) && s->tsr_retry < MAX_XMIT_RETRY) {
                assert(s->watch_tag == 0);
                s->watch_tag =
                    zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<serial_watch_cb>, s);
                if (s->watch_tag > 0) {
                    s->tsr_retry++;
                    return;
                }
            }
        }
        // Reached whether the byte was sent or dropped; zero tells the next round to load a new
        // one.
        s->tsr_retry = 0;
    } while (!(s->lsr & UART_LSR_THRE));
    s->lsr |= UART_LSR_TEMT;
}

// Stores the settings without flushing anything, which is why serial_post_load can use it on
// restored FIFOs. The trigger level is left alone while FIFOs are off, as it is consulted only
// with them on.
void serial_write_fcr(SerialState* s, uint8_t val) {
    s->fcr = val & UART_FCR_STORED;
    if (val & UART_FCR_FE) {
        s->iir |= UART_IIR_FE;
        switch (val & UART_FCR_ITL_MASK) {
        case 0x00: s->recv_fifo_itl = 1; break;
        case 0x40: s->recv_fifo_itl = 4; break;
        case 0x80: s->recv_fifo_itl = 8; break;
        default: s->recv_fifo_itl = 14; break;
        }
    } else {
        s->iir &= uint8_t(~UART_IIR_FE);
    }
}

// Reads the back end's flags first so that just RTS and DTR are replaced and the others go back as
// they were.
void serial_update_tiocm(SerialState* s) {
    int flags = 0;
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_GET_TIOCM, &flags);
    flags &= ~(CHAR_TIOCM_RTS | CHAR_TIOCM_DTR);
    if (s->mcr & UART_MCR_RTS) {
        flags |= CHAR_TIOCM_RTS;
    }
    if (s->mcr & UART_MCR_DTR) {
        flags |= CHAR_TIOCM_DTR;
    }
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_TIOCM, &flags);
}

// Four character times, about 4.2 ms at 9600 baud with 10-bit frames. Each receive, and each read
// that leaves bytes behind, starts the wait again.
void serial_arm_timeout(SerialState* s) {
    timer_arm_ns(&s->fifo_timeout_timer, now_ns() + int64_t(s->char_transmit_time * 4));
}

// Tells the guest about bytes that stay below the trigger level: with a level of 8 and 3 bytes
// held, RDI would not be reported and the 3 bytes could wait indefinitely.
void serial_timeout_int(SerialState* s) {
    if (fifo8_used_count(&s->recv_fifo)) {
        s->timeout_ipending = 1;
        serial_update_irq(s);
    }
}

// Tells the back end how many bytes to offer. With a trigger level of 8, holding 3 gives 5 and
// holding 8 gives 0, so input pauses until the guest reads; serial_read_rbr then asks for more.
int serial_can_receive(SerialState* s) {
    if (fifo_on(s)) {
        const uint32_t count = fifo8_used_count(&s->recv_fifo);
        if (count < UART_FIFO_LENGTH) {
            // Offer no more than reaches the trigger level, so that the guest is told in time.
            return count <= s->recv_fifo_itl ? int(s->recv_fifo_itl - count) : 1;
        }
        return 0;
    }
    return !(s->lsr & UART_LSR_DR);
}

// Takes input from the back end and, in loopback, from serial_xmit.
void serial_receive1(SerialState* s, const uint8_t* buf, int size) {
    if (s->wakeup) {
        zova_system_wakeup_request(WakeupReason::Other, nullptr);
    }
    if (fifo_on(s)) {
        for (int i = 0; i < size; i++) {
            // With FIFOs on, an overrun loses the new byte and keeps the queued ones.
            if (fifo8_is_full_check(&s->recv_fifo)) {
                s->lsr |= UART_LSR_OE;
            } else {
                fifo8_push(&s->recv_fifo, buf[i]);
            }
        }
        s->lsr |= UART_LSR_DR;
        serial_arm_timeout(s);
    } else {
        // With FIFOs off it is the other way round: the unread byte is overwritten. Only buf[0] is
        // used, as serial_can_receive offers at most one byte in this mode.
        if (s->lsr & UART_LSR_DR) {
            s->lsr |= UART_LSR_OE;
        }
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    serial_update_irq(s);
}

// A break arrives as a zero byte with BI set. The byte goes to both rbr and the FIFO, so the guest
// finds it in either mode.
void serial_receive_break(SerialState* s) {
    s->rbr = 0;
    if (fifo8_is_full_check(&s->recv_fifo)) {
        s->lsr |= UART_LSR_OE;
    } else {
        fifo8_push(&s->recv_fifo, 0);
    }
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    serial_update_irq(s);
}

void serial_event(SerialState* s, CharEvent event) {
    if (event == CHAR_EVENT_BREAK) {
        serial_receive_break(s);
    }
}

int serial_be_change(SerialState*);

void serial_install_handlers(SerialState* s) {
    zova_chr_fe_set_handlers(&s->chr, {serial_can_receive, s}, {serial_receive1, s}, {serial_event, s},
                             {serial_be_change, s}, nullptr, true);
}

// Brings a newly attached back end to the state the guest has programmed: handlers, line settings,
// break and modem outputs.
int serial_be_change(SerialState* s) {
    serial_install_handlers(s);
    serial_update_parameters(s);
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_BREAK, &s->last_break_enable);
    // Derived anew from IER, because a -1 described the former back end. serial_update_msl puts it
    // back to -1 if this one has no modem lines either, and the outputs are then not sent.
    s->poll_msl = (s->ier & UART_IER_MSI) ? 1 : 0;
    serial_update_msl(s);
    if (s->poll_msl >= 0 && !(s->mcr & UART_MCR_LOOP)) {
        serial_update_tiocm(s);
    }
    // A byte is waiting in tsr, and its watch has to move to the new back end, or the retry that
    // resumes transmission might not come.
    if (s->watch_tag > 0) {
        g_source_remove(s->watch_tag);
        s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<serial_watch_cb>, s);
    }
    return 0;
}

void serial_reset(SerialState* s) {
    // The watch goes first: its callback would otherwise run serial_xmit with TEMT set and fail
    // the assertion there.
    if (s->watch_tag > 0) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    s->msr = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
    // With the default base clock, 115200 / 12 = 9600 baud, which is also the speed behind the
    // character time set below.
    s->divider = 12;
    s->mcr = UART_MCR_OUT2;
    s->scr = 0;
    s->tsr_retry = 0;
    s->char_transmit_time = (1'000'000'000ull / 9600) * 10;
    s->poll_msl = 0;
    s->timeout_ipending = 0;
    timer_cancel(&s->fifo_timeout_timer);
    timer_cancel(&s->modem_status_poll);
    fifo8_empty_out(&s->recv_fifo);
    fifo8_empty_out(&s->xmit_fifo);
    s->last_break_enable = 0;
    zova_set_irq(s->irq, 0);
    // Takes the real line levels where the back end has them, and sets poll_msl to -1 where it
    // does not. IER is already 0, so no interrupt results.
    serial_update_msl(s);
    // The difference between the preset levels and the sampled ones is not a change on the line,
    // so it must not be reported as one.
    s->msr &= ~UART_MSR_ANY_DELTA;
    s->thr_ipending = 0;
}

// Queues the byte and starts the transmitter if it is idle. With FIFOs off, a byte that had not
// yet reached tsr is overwritten.
void serial_write_thr(SerialState* s, uint8_t val) {
    s->thr = val;
    if (fifo_on(s)) {
        if (fifo8_is_full_check(&s->xmit_fifo)) {
            // The oldest byte makes room, as on the real part when the guest ignores THRE.
            fifo8_pop(&s->xmit_fifo);
        }
        fifo8_push(&s->xmit_fifo, val);
    }
    // Both flags are cleared before serial_xmit, which asserts on them. Writing also withdraws the
    // THR-empty interrupt, which serial_xmit may raise again at once.
    s->lsr &= ~(UART_LSR_THRE | UART_LSR_TEMT);
    s->thr_ipending = 0;
    serial_update_irq(s);
    // During a retry the watch callback resumes sending and picks up this byte after the one in
    // tsr.
    if (s->tsr_retry == 0) {
        serial_xmit(s);
    }
}

void serial_write_ier(SerialState* s, uint8_t val) {
    const uint8_t changed = (s->ier ^ val) & 0x0F;
    s->ier = val & 0x0F;
    // Modem polling runs only while the guest has the modem interrupt enabled. Without it,
    // serial_read_msr samples the lines when they are read.
    if ((changed & UART_IER_MSI) && s->poll_msl >= 0) {
        if (s->ier & UART_IER_MSI) {
            s->poll_msl = 1;
            serial_update_msl(s);
        } else {
            timer_cancel(&s->modem_status_poll);
            s->poll_msl = 0;
        }
    }
    // Enabling THRI with THRE already set raises the interrupt at once, even if an earlier IIR
    // read had dismissed it; a driver can start sending this way.
    if (changed & UART_IER_THRI) {
        s->thr_ipending = ((s->ier & UART_IER_THRI) && (s->lsr & UART_LSR_THRE)) ? 1 : 0;
    }
    if (changed) {
        serial_update_irq(s);
    }
}

// Carries out the flush commands, then stores the settings. The old fcr has to be compared before
// serial_write_fcr replaces it.
void serial_write_fcr_step(SerialState* s, uint8_t val) {
    // Switching modes flushes both sides. Suppose a retry is waiting with another byte in thr and
    // THRE clear: with FIFOs then turned on and no flush, serial_xmit would go on to load from an
    // empty transmit FIFO and fail its assertion.
    if ((val ^ s->fcr) & UART_FCR_FE) {
        val |= UART_FCR_XFR | UART_FCR_RFR;
    }
    if (val & UART_FCR_RFR) {
        s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
        timer_cancel(&s->fifo_timeout_timer);
        s->timeout_ipending = 0;
        fifo8_empty_out(&s->recv_fifo);
    }
    // The byte in tsr is not part of the FIFO: TEMT and tsr_retry stay as they are, and a byte
    // being retried is still sent.
    if (val & UART_FCR_XFR) {
        s->lsr |= UART_LSR_THRE;
        s->thr_ipending = 1;
        fifo8_empty_out(&s->xmit_fifo);
    }
    serial_write_fcr(s, val);
    serial_update_irq(s);
}

void serial_write_lcr(SerialState* s, uint8_t val) {
    s->lcr = val;
    serial_update_parameters(s);
    const int break_enable = (val & UART_LCR_SBC) ? 1 : 0;
    // The back end hears of the break condition when it changes, not at each LCR write.
    if (break_enable != s->last_break_enable) {
        s->last_break_enable = break_enable;
        int arg = break_enable;
        zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_BREAK, &arg);
    }
}

void serial_write_mcr(SerialState* s, uint8_t val) {
    const uint8_t old_mcr = s->mcr;
    s->mcr = val & 0x1F;
    // In loopback the outputs stay off the back end, and serial_read_msr answers from MCR instead.
    if (val & UART_MCR_LOOP) {
        return;
    }
    if (s->poll_msl >= 0 && old_mcr != s->mcr) {
        serial_update_tiocm(s);
        // The far end may answer the new outputs only after a character time.
        timer_arm_ns(&s->modem_status_poll, now_ns() + int64_t(s->char_transmit_time));
    }
}

// Takes a byte and recomputes what depends on the level: DR and BI once empty, the timeout while
// bytes remain, then the interrupt. An empty FIFO reads as 0.
uint8_t serial_read_rbr(SerialState* s) {
    uint8_t ret = 0;
    if (fifo_on(s)) {
        ret = fifo8_is_empty_check(&s->recv_fifo) ? 0 : fifo8_pop(&s->recv_fifo);
        if (fifo8_is_empty_check(&s->recv_fifo)) {
            s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
        } else {
            serial_arm_timeout(s);
        }
        s->timeout_ipending = 0;
    } else {
        ret = s->rbr;
        s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
    }
    serial_update_irq(s);
    // Room has opened, so a back end held off by serial_can_receive is told to offer more. In
    // loopback the input comes from the transmitter instead.
    if (!(s->mcr & UART_MCR_LOOP)) {
        zova_chr_fe_accept_input(&s->chr);
    }
    return ret;
}

uint8_t serial_read_msr(SerialState* s) {
    if (s->mcr & UART_MCR_LOOP) {
        // MCR bits 2 and 3 appear as RI and DCD, RTS as CTS and DTR as DSR. An MCR of 0x1B reads
        // back as 0x80 | 0x10 | 0x20 = 0xB0.
        return uint8_t((s->mcr & 0x0C) << 4 | (s->mcr & 0x02) << 3 | (s->mcr & 0x01) << 5);
    }
    if (s->poll_msl >= 0) {
        serial_update_msl(s);
    }
    const uint8_t ret = s->msr;
    if (s->msr & UART_MSR_ANY_DELTA) {
        // Reading acknowledges the change bits; ret was copied beforehand, so the guest still sees
        // them this once.
        s->msr &= 0xF0;
        serial_update_irq(s);
    }
    return ret;
}

// Saved state.

int serial_pre_save(SerialState* s) {
    s->fcr_vmstate = s->fcr;
    return 0;
}

// Sets both fields to -1 so that serial_post_load can tell a subsection that was absent from one
// that carried a value. For poll_msl, -1 is also the right final value, since its subsection is
// saved only when it is 0 or more.
int serial_pre_load(SerialState* s) {
    s->thr_ipending = -1;
    s->poll_msl = -1;
    return 0;
}

int serial_post_load(SerialState* s, int version_id) {
    if (!s->realized) {
        // The spare records of a card with fewer ports than its saved state has room for: nothing runs them.
        return 0;
    }
    // Before version 3 the record holds no FCR, so the port comes back with FIFOs off.
    if (version_id < 3) {
        s->fcr_vmstate = 0;
    }
    // With no subsection, the flag is what IIR implies. An IIR of 0xC2 masked with 0x06 gives
    // 0x02, THRI, so it was pending.
    if (s->thr_ipending == -1) {
        s->thr_ipending = ((s->iir & UART_IIR_ID) == UART_IIR_THRI) ? 1 : 0;
    }
    // The FIFO contents come from outside and must fit the FIFOs they describe. Checked before a watch is added,
    // which a refused load would leave behind.
    if (s->recv_fifo.num > s->recv_fifo.capacity || s->recv_fifo.head >= s->recv_fifo.capacity ||
        s->xmit_fifo.num > s->xmit_fifo.capacity || s->xmit_fifo.head >= s->xmit_fifo.capacity) {
        return -1;
    }
    // With FIFOs on, THRE is clear only while the transmit FIFO holds the bytes that follow: the transmitter would
    // otherwise go on to load a byte from an empty FIFO.
    if ((s->fcr_vmstate & UART_FCR_FE) && !(s->lsr & UART_LSR_THRE) && fifo8_is_empty_check(&s->xmit_fifo)) {
        error_report_msg("inconsistent state in serial device (transmit FIFO empty, THRE clear)");
        return -1;
    }
    // A watch belongs to the running process and cannot be saved, so a byte that was waiting gets
    // a new one here. TEMT set would mean there is no such byte, and the retry would fail the
    // assertion in serial_xmit.
    if (s->tsr_retry > 0) {
        if (s->lsr & UART_LSR_TEMT) {
            error_report_msg("inconsistent state in serial device (tsr empty, tsr_retry=%u", s->tsr_retry);
            return -1;
        }
        // At the limit, the next attempt is the last: sent or dropped.
        if (s->tsr_retry > MAX_XMIT_RETRY) {
            s->tsr_retry = MAX_XMIT_RETRY;
        }
        if (s->watch_tag > 0) {
            g_source_remove(s->watch_tag);
        }
        s->watch_tag = zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<serial_watch_cb>, s);
    } else if (!(s->lsr & UART_LSR_TEMT)) {
        // TEMT clear with no retry is a byte that nothing would send: serial_xmit returns early
        // only with a retry counted.
        error_report_msg("inconsistent state in serial device (tsr not empty, tsr_retry=0");
        return -1;
    }
    serial_write_fcr(s, s->fcr_vmstate);
    // Bit 6 of LCR is the break bit, so the next LCR write compares against the restored
    // condition.
    s->last_break_enable = (s->lcr >> 6) & 1;
    serial_update_parameters(s);
    return 0;
}

// Saved only where IIR would give the wrong answer. With THRI disabled it need not be saved,
// because serial_write_ier works the flag out again when the guest enables that interrupt.
bool serial_thr_ipending_needed(SerialState* s) {
    if (s->ier & UART_IER_THRI) {
        const bool expected = (s->iir & UART_IIR_ID) == UART_IIR_THRI;
        return s->thr_ipending != int32_t(expected);
    }
    return false;
}
// Outside a retry the transmitter has finished before the register write returns, so thr and tsr
// hold nothing left to send.
bool serial_tsr_needed(SerialState* s) { return s->tsr_retry != 0; }
bool serial_recv_fifo_needed(SerialState* s) { return !fifo8_is_empty_check(&s->recv_fifo); }
bool serial_xmit_fifo_needed(SerialState* s) { return !fifo8_is_empty_check(&s->xmit_fifo); }
bool serial_timeout_timer_needed(SerialState* s) { return timer_pending(&s->fifo_timeout_timer); }
bool serial_timeout_ipending_needed(SerialState* s) { return s->timeout_ipending != 0; }
// Absent for a back end without modem lines, which leaves the -1 from serial_pre_load in place.
bool serial_poll_needed(SerialState* s) { return s->poll_msl >= 0; }

constexpr VMStateField serial_thr_ipending_fields[] = {VMSTATE(SerialState, thr_ipending)};
constexpr VMStateDescription serial_thr_ipending_vmstate{
    .name = "serial/thr_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_thr_ipending_needed>,
    .fields = serial_thr_ipending_fields,
};

constexpr VMStateField serial_tsr_fields[] = {
    VMSTATE(SerialState, tsr_retry),
    VMSTATE(SerialState, thr),
    VMSTATE(SerialState, tsr),
};
constexpr VMStateDescription serial_tsr_vmstate{
    .name = "serial/tsr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_tsr_needed>,
    .fields = serial_tsr_fields,
};

constexpr VMStateField serial_recv_fifo_fields[] = {VMSTATE(SerialState, recv_fifo)};
constexpr VMStateDescription serial_recv_fifo_vmstate{
    .name = "serial/recv_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_recv_fifo_needed>,
    .fields = serial_recv_fifo_fields,
};

constexpr VMStateField serial_xmit_fifo_fields[] = {VMSTATE(SerialState, xmit_fifo)};
constexpr VMStateDescription serial_xmit_fifo_vmstate{
    .name = "serial/xmit_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_xmit_fifo_needed>,
    .fields = serial_xmit_fifo_fields,
};

constexpr VMStateField serial_timeout_timer_fields[] = {VMSTATE(SerialState, fifo_timeout_timer)};
constexpr VMStateDescription serial_timeout_timer_vmstate{
    .name = "serial/fifo_timeout_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_timeout_timer_needed>,
    .fields = serial_timeout_timer_fields,
};

constexpr VMStateField serial_timeout_ipending_fields[] = {VMSTATE(SerialState, timeout_ipending)};
constexpr VMStateDescription serial_timeout_ipending_vmstate{
    .name = "serial/timeout_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_timeout_ipending_needed>,
    .fields = serial_timeout_ipending_fields,
};

constexpr VMStateField serial_poll_fields[] = {
    VMSTATE(SerialState, poll_msl),
    VMSTATE(SerialState, modem_status_poll),
};
constexpr VMStateDescription serial_poll_vmstate{
    .name = "serial/poll",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<serial_poll_needed>,
    .fields = serial_poll_fields,
};

constexpr VMStateField serial_fields[] = {
    VMSTATE(SerialState, divider), VMSTATE(SerialState, rbr),
    VMSTATE(SerialState, ier),     VMSTATE(SerialState, iir),
    VMSTATE(SerialState, lcr),     VMSTATE(SerialState, mcr),
    VMSTATE(SerialState, lsr),     VMSTATE(SerialState, msr),
    VMSTATE(SerialState, scr),     VMSTATE(SerialState, fcr_vmstate).since(3),
};
constexpr const VMStateDescription* serial_subsections[] = {
    &serial_thr_ipending_vmstate, &serial_tsr_vmstate,           &serial_recv_fifo_vmstate,
    &serial_xmit_fifo_vmstate,    &serial_timeout_timer_vmstate, &serial_timeout_ipending_vmstate,
    &serial_poll_vmstate,
};

// Lifecycle.

void serial_realize(SerialState* s, Error** errp) {
    if (s->baudbase == 0) {
        error_set_msg(errp, "serial: baudbase must not be 0");
        return;
    }
    // The timers come before serial_reset, which cancels them and may sample the modem lines.
    timer_setup(&s->modem_status_poll, ZovaClockType::Virtual, SCALE_NS, {serial_update_msl, s});
    timer_setup(&s->fifo_timeout_timer, ZovaClockType::Virtual, SCALE_NS, {serial_timeout_int, s});
    zova_register_reset({serial_reset, s});
    serial_install_handlers(s);
    fifo8_create(&s->recv_fifo, UART_FIFO_LENGTH);
    fifo8_create(&s->xmit_fifo, UART_FIFO_LENGTH);
    // Comes last, since it empties the FIFOs created just above and queries the back end.
    serial_reset(s);
}

// Detaches the back end first so that no input arrives while the FIFOs go away. The reset hook is
// removed with the same function and argument pair it was registered with.
void serial_unrealize(SerialState* s) {
    zova_chr_fe_deinit(&s->chr, false);
    timer_cancel(&s->modem_status_poll);
    timer_cancel(&s->fifo_timeout_timer);
    s->recv_fifo = Fifo8();
    s->xmit_fifo = Fifo8();
    zova_unregister_reset({serial_reset, s});
}

constexpr Property serial_properties[] = {
    PROPERTY(SerialState, chr, "chardev"),
    PROPERTY(SerialState, baudbase, "baudbase", 115200),
    PROPERTY(SerialState, wakeup, "wakeup", false),
};

// Sets no saved state of its own: a container includes vmstate_serial in its own description, as
// SerialMM does below.
void serial_class_init(DeviceClass* dc) {
    // Only containers that map its registers make sense to a user.
    dc->user_creatable = false;
    dc->realize = hook<serial_realize>;
    dc->unrealize = hook<serial_unrealize>;
    device_class_set_props(dc, serial_properties);
}

const TypeRegistration<SerialState> serial_type{{
    .name = TYPE_SERIAL,
    .parent = TYPE_DEVICE,
    .class_init = hook<serial_class_init>,
}};

// The memory-mapped container.

uint64_t serial_mm_read(SerialMM* s, hwaddr addr, unsigned) {
    return serial_ioport_read(&s->serial, addr >> s->regshift, 1);
}

void serial_mm_write(SerialMM* s, hwaddr addr, uint64_t value, unsigned) {
    serial_ioport_write(&s->serial, addr >> s->regshift, value & 0xFF, 1);
}

// Indexed by the endianness property: 0 native, 1 big, 2 little. The order of the entries must
// match those values.
constexpr MemoryRegionOps serial_mm_ops[3] = {
    {.read = hook<serial_mm_read>,
     .write = hook<serial_mm_write>,
     .endianness = DEVICE_ENDIAN_NATIVE,
     .valid = {.min_access_size = 1, .max_access_size = 8},
     .impl = {.min_access_size = 1, .max_access_size = 8}},
    {.read = hook<serial_mm_read>,
     .write = hook<serial_mm_write>,
     .endianness = DEVICE_ENDIAN_BIG,
     .valid = {.min_access_size = 1, .max_access_size = 8},
     .impl = {.min_access_size = 1, .max_access_size = 8}},
    {.read = hook<serial_mm_read>,
     .write = hook<serial_mm_write>,
     .endianness = DEVICE_ENDIAN_LITTLE,
     .valid = {.min_access_size = 1, .max_access_size = 8},
     .impl = {.min_access_size = 1, .max_access_size = 8}},
};

void serial_mm_instance_init(SerialMM* s) {
    object_initialize_child(s, "serial", &s->serial, TYPE_SERIAL);
    // Makes the port's chardev, baudbase and wakeup settable on the container, which
    // serial_mm_init relies on.
    zdev_alias_all_properties(&s->serial, s);
}

void serial_mm_realize(SerialMM* s, Error** errp) {
    // Checked before the value is used as an index into the three entries of serial_mm_ops.
    if (s->endianness > DEVICE_ENDIAN_LITTLE) {
        error_set_msg(errp, "serial-mm: endianness %u is not 0, 1 or 2", unsigned(s->endianness));
        return;
    }
    // Bounds the shift below: at 32 the region is 8 << 32 bytes, which still fits in 64 bits.
    if (s->regshift > 32) {
        error_set_msg(errp, "serial-mm: regshift %u is too large", unsigned(s->regshift));
        return;
    }
    if (!zdev_realize(&s->serial, nullptr, errp)) {
        return;
    }
    // Eight registers spaced by the shift: a regshift of 2 gives 32 bytes with LSR at 0x14. The
    // length also keeps the shifted offset under 8, as the core asserts.
    memory_region_init_with_ops(&s->serial.io, s, &serial_mm_ops[s->endianness], s, "serial",
                                uint64_t{8} << s->regshift);
    sysbus_init_mmio(s, &s->serial.io);
    sysbus_init_irq(s, &s->serial.irq);
}

constexpr VMStateField serial_mm_fields[] = {VMSTATE_STRUCT(SerialMM, serial, vmstate_serial)};
constexpr VMStateDescription serial_mm_vmstate{
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = serial_mm_fields,
};

constexpr Property serial_mm_properties[] = {
    PROPERTY(SerialMM, regshift, "regshift", 0),
    PROPERTY(SerialMM, endianness, "endianness", 0),
};

void serial_mm_class_init(DeviceClass* dc) {
    dc->realize = hook<serial_mm_realize>;
    dc->vmsd = &serial_mm_vmstate;
    device_class_set_props(dc, serial_mm_properties);
}

const TypeRegistration<SerialMM> serial_mm_type{{
    .name = TYPE_SERIAL_MM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<serial_mm_instance_init>,
    .class_init = hook<serial_mm_class_init>,
}};

}  // namespace

// Outside the unnamed namespace so that other containers can embed a port. Version 2 records are
// accepted and lack just the FCR field.
const VMStateDescription vmstate_serial{
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = hook<serial_pre_load>,
    .post_load = hook<serial_post_load>,
    .pre_save = hook<serial_pre_save>,
    .fields = serial_fields,
    .subsections = serial_subsections,
};

// Register reads have side effects: they can pop a byte or acknowledge an interrupt. With DLAB
// set, offsets 0 and 1 give the divisor bytes instead and leave the receiver alone.
uint64_t serial_ioport_read(SerialState* s, hwaddr addr, unsigned size) {
    assert(size == 1 && addr < 8);
    uint8_t ret = 0;
    switch (addr) {
    case 0: ret = (s->lcr & UART_LCR_DLAB) ? uint8_t(s->divider) : serial_read_rbr(s); break;
    case 1: ret = (s->lcr & UART_LCR_DLAB) ? uint8_t(s->divider >> 8) : s->ier; break;
    case 2:
        ret = s->iir;
        // Reading IIR acknowledges the THR-empty interrupt, and only when that is the cause
        // reported. ret keeps the old value, so the guest learns the cause being dismissed.
        if ((ret & UART_IIR_ID) == UART_IIR_THRI) {
            s->thr_ipending = 0;
            serial_update_irq(s);
        }
        break;
    case 3: ret = s->lcr; break;
    case 4: ret = s->mcr; break;
    case 5:
        ret = s->lsr;
        // BI and OE are cleared by being read, which also drops the line status interrupt they
        // caused. DR stays until the data is read.
        if (s->lsr & (UART_LSR_BI | UART_LSR_OE)) {
            s->lsr &= ~(UART_LSR_BI | UART_LSR_OE);
            serial_update_irq(s);
        }
        break;
    case 6: ret = serial_read_msr(s); break;
    default: ret = s->scr; break;
    }
    trace_serial_read(unsigned(addr), unsigned(ret));
    return ret;
}

// Offsets 0 and 1 go to the divisor while DLAB is set, each replacing one byte and applying the
// new speed at once. A guest setting both bytes therefore passes through an intermediate speed.
// Writes to LSR and MSR are ignored.
void serial_ioport_write(SerialState* s, hwaddr addr, uint64_t value, unsigned size) {
    assert(size == 1 && addr < 8);
    const uint8_t val = uint8_t(value);
    trace_serial_write(unsigned(addr), unsigned(val));
    switch (addr) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = uint16_t((s->divider & 0xFF00) | val);
            serial_update_parameters(s);
        } else {
            serial_write_thr(s, val);
        }
        break;
    case 1:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = uint16_t((s->divider & 0x00FF) | (val << 8));
            serial_update_parameters(s);
        } else {
            serial_write_ier(s, val);
        }
        break;
    case 2: serial_write_fcr_step(s, val); break;
    case 3: serial_write_lcr(s, val); break;
    case 4: serial_write_mcr(s, val); break;
    case 5:
    case 6: break;
    default: s->scr = val; break;
    }
}

namespace {
uint64_t serial_io_read(SerialState* s, hwaddr addr, unsigned size) { return serial_ioport_read(s, addr, size); }
void serial_io_write(SerialState* s, hwaddr addr, uint64_t value, unsigned size) {
    serial_ioport_write(s, addr, value, size);
}
}  // namespace

// Handlers take single bytes, so a wider access is split into several, each reaching the next
// register; this is what keeps the core's size assertion true.
const MemoryRegionOps serial_io_ops{
    .read = hook<serial_io_read>,
    .write = hook<serial_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Takes effect at once and keeps the divisor: a clock of 1843200 with a divisor of 12 gives 153600
// baud.
void serial_set_frequency(SerialState* s, uint32_t frequency) {
    s->baudbase = frequency;
    serial_update_parameters(s);
}

// Creates, configures and maps a port in one call. The properties have to be set before realize,
// which checks them and sizes the region by regshift; a failure there is fatal. The interrupt and
// the mapping need what realize set up.
SerialMM* serial_mm_init(MemoryRegion* address_space, hwaddr base, int regshift, IRQ* irq, int baudbase, Chardev* chr,
                         DeviceEndian endianness) {
    SerialMM* smm = zdev_new<SerialMM>(TYPE_SERIAL_MM);
    zdev_prop_set_uint8(smm, "regshift", uint8_t(regshift));
    zdev_prop_set_uint32(smm, "baudbase", uint32_t(baudbase));
    zdev_prop_set_chr(smm, "chardev", chr);
    zdev_set_legacy_instance_id(smm, int(base), 2);
    zdev_prop_set_uint8(smm, "endianness", uint8_t(endianness));
    sysbus_realize_and_unref(smm, &error_fatal);
    sysbus_connect_irq(smm, 0, irq);
    memory_region_attach_subregion(address_space, base, sysbus_mmio_get_region(smm, 0));
    return smm;
}

}  // namespace zova
