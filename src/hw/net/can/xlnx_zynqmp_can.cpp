// The CAN 2.0 controller of the ZynqMP SoC: registers described for the register API, a transmit FIFO and a
// one-frame high-priority buffer that go out when the controller is enabled, a 64-frame receive FIFO behind four
// acceptance filters, and a free-running counter for time stamps. Bit timing and error counting are not modelled.

#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/fifo32.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/can/can_bus.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Emulates a CAN controller whose behaviour hangs on register hooks. Transmit register writes push
// words into a FIFO, and transfer_fifo turns each four words into a frame for the bus or, in
// loopback, for the receive FIFO. Frames from the bus pass the acceptance filters and are stored
// as four words, which the guest pops through the receive registers. The data paths look at the
// enable bit and at the mode bits in the status register, which are derived from the mode select
// register. Code that changes a FIFO or an interrupt cause must then call can_update_irq, since
// that is where the line is driven.
constexpr const char* TYPE_XLNX_ZYNQMP_CAN = "xlnx.zynqmp-can";
constexpr unsigned XLNX_ZYNQMP_CAN_R_MAX = 0x84 / 4;
constexpr unsigned XLNX_ZYNQMP_CAN_RX_FIFO_WORDS = 256;
constexpr unsigned XLNX_ZYNQMP_CAN_TX_FIFO_WORDS = 256;
constexpr unsigned XLNX_ZYNQMP_CAN_TXHPB_WORDS = 4;
// FIFO counts are in words and are divided by this to get frames: 256 words hold 64 frames.
constexpr unsigned CAN_FRAME_SIZE = 4;  // words
constexpr uint32_t CAN_DEFAULT_CLOCK = 24 * 1000 * 1000;
// The timer counts down from this value, so a time stamp is this value minus the count.
constexpr uint32_t CAN_TIMER_MAX = 0xffff;

// Register offsets and indexes.
enum ZynqMPCanReg : unsigned {
    // The values are byte offsets divided by four and index regs and reg_info directly. Their
    // order matters: the reset loops walk ranges of them, and the transmit and filter hooks
    // compare or subtract addresses.
    R_SOFTWARE_RESET_REGISTER = 0x00 / 4,
    R_MODE_SELECT_REGISTER = 0x04 / 4,
    R_ARBITRATION_PHASE_BAUD_RATE_PRESCALER_REGISTER = 0x08 / 4,
    R_ARBITRATION_PHASE_BIT_TIMING_REGISTER = 0x0c / 4,
    R_ERROR_COUNTER_REGISTER = 0x10 / 4,
    R_ERROR_STATUS_REGISTER = 0x14 / 4,
    R_STATUS_REGISTER = 0x18 / 4,
    R_INTERRUPT_STATUS_REGISTER = 0x1c / 4,
    R_INTERRUPT_ENABLE_REGISTER = 0x20 / 4,
    R_INTERRUPT_CLEAR_REGISTER = 0x24 / 4,
    R_TIMESTAMP_REGISTER = 0x28 / 4,
    R_WIR = 0x2c / 4,
    R_TXFIFO_ID = 0x30 / 4,
    R_TXFIFO_DLC = 0x34 / 4,
    R_TXFIFO_DATA1 = 0x38 / 4,
    R_TXFIFO_DATA2 = 0x3c / 4,
    R_TXHPB_ID = 0x40 / 4,
    R_TXHPB_DLC = 0x44 / 4,
    R_TXHPB_DATA1 = 0x48 / 4,
    R_TXHPB_DATA2 = 0x4c / 4,
    R_RXFIFO_ID = 0x50 / 4,
    R_RXFIFO_DLC = 0x54 / 4,
    R_RXFIFO_DATA1 = 0x58 / 4,
    R_RXFIFO_DATA2 = 0x5c / 4,
    R_AFR = 0x60 / 4,
    // Masks and IDs alternate, so filter n, counted from zero, has its mask at R_AFMR1 + 2n and
    // its ID at R_AFIR1 + 2n. For n = 2 these are the registers at 0x74 and 0x78.
    R_AFMR1 = 0x64 / 4,
    R_AFIR1 = 0x68 / 4,
    R_AFMR2 = 0x6c / 4,
    R_AFIR2 = 0x70 / 4,
    R_AFMR3 = 0x74 / 4,
    R_AFIR3 = 0x78 / 4,
    R_AFMR4 = 0x7c / 4,
    R_AFIR4 = 0x80 / 4,
};

// Turns an index back into a byte address, which is what the hooks see in reg->access->addr.
constexpr hwaddr A(unsigned r) { return hwaddr(r) * 4; }

// SOFTWARE_RESET_REGISTER.
constexpr uint32_t SRR_SRST = 1u << 0;
constexpr uint32_t SRR_CEN = 1u << 1;
// MODE_SELECT_REGISTER.
constexpr uint32_t MSR_SLEEP = 1u << 0;
constexpr uint32_t MSR_LBACK = 1u << 1;
constexpr uint32_t MSR_SNOOP = 1u << 2;
// STATUS_REGISTER.
constexpr uint32_t SR_CONFIG = 1u << 0;
constexpr uint32_t SR_LBACK = 1u << 1;
constexpr uint32_t SR_SLEEP = 1u << 2;
constexpr uint32_t SR_NORMAL = 1u << 3;
constexpr uint32_t SR_ACFBSY = 1u << 11;
constexpr uint32_t SR_SNOOP = 1u << 12;
// INTERRUPT_STATUS_REGISTER.
constexpr uint32_t ISR_ARBLST = 1u << 0;
constexpr uint32_t ISR_TXOK = 1u << 1;
constexpr uint32_t ISR_TXFLL = 1u << 2;
constexpr uint32_t ISR_TXBFLL = 1u << 3;
constexpr uint32_t ISR_RXOK = 1u << 4;
constexpr uint32_t ISR_RXUFLW = 1u << 5;
constexpr uint32_t ISR_RXOFLW = 1u << 6;
constexpr uint32_t ISR_RXNEMP = 1u << 7;
constexpr uint32_t ISR_ERROR = 1u << 8;
constexpr uint32_t ISR_BSOFF = 1u << 9;
constexpr uint32_t ISR_SLP = 1u << 10;
constexpr uint32_t ISR_WKUP = 1u << 11;
constexpr uint32_t ISR_RXFWMFLL = 1u << 12;
constexpr uint32_t ISR_TXFWMEMP = 1u << 13;
constexpr uint32_t ISR_TXFEMP = 1u << 14;
// WIR.
constexpr unsigned WIR_RX_SHIFT = 0;
constexpr unsigned WIR_TX_SHIFT = 8;
// DLC word.
constexpr unsigned DLC_SHIFT = 28;
// The time stamp fills the low half of the word and the length its top four bits, so the two never
// overlap.
constexpr uint32_t DLC_TIMESTAMP_MASK = 0xffff;

ZOVA_TRACE_EVENT(xlnx_can_update_irq, "ISR: 0x%08x IER: 0x%08x");
ZOVA_TRACE_EVENT(xlnx_can_reset, "Resetting controller with value = 0x%08x");
ZOVA_TRACE_EVENT(xlnx_can_rx_data, "Frame: ID: 0x%08x DLC: 0x%02x DATA: 0x%016" PRIx64);
ZOVA_TRACE_EVENT(xlnx_can_tx_data, "Frame: ID: 0x%08x DLC: 0x%02x DATA: 0x%016" PRIx64);
ZOVA_TRACE_EVENT(xlnx_can_rx_fifo_filter_reject, "Frame: ID: 0x%08x DLC: 0x%02x");
ZOVA_TRACE_EVENT(xlnx_can_filter_id_pre_write, "Filter%d ID: 0x%08x");
ZOVA_TRACE_EVENT(xlnx_can_filter_mask_pre_write, "Filter%d MASK: 0x%08x");

struct XlnxZynqMPCanState : SysBusDevice {
    IRQ* irq = nullptr;
    CanBusClient bus_client;
    // Optional: without a bus, realize skips the connection and the registers still work.
    CanBus* canbus = nullptr;
    uint32_t cfg_ext_clk_freq = CAN_DEFAULT_CLOCK;
    PTimerPtr can_timer;
    // The storage behind reg_info. Hooks also change it directly when a write to one register
    // affects another.
    uint32_t regs[XLNX_ZYNQMP_CAN_R_MAX] = {};
    RegisterInfo reg_info[XLNX_ZYNQMP_CAN_R_MAX];
    RegisterBlockPtr reg_array;
    // The FIFOs hold words. Four in a row make a frame: ID, DLC word, data bytes 0 to 3, data
    // bytes 4 to 7.
    Fifo32 rx_fifo;
    Fifo32 tx_fifo;
    Fifo32 txhpb_fifo;
};

XlnxZynqMPCanState* can_of(RegisterInfo* reg) { return static_cast<XlnxZynqMPCanState*>(reg->opaque); }

std::string can_path(XlnxZynqMPCanState* s) { return object_get_canonical_path(s); }

bool cen(XlnxZynqMPCanState* s) { return s->regs[R_SOFTWARE_RESET_REGISTER] & SRR_CEN; }

// Adds the causes that follow from the FIFO levels, then drives the line from the enabled ones.
// Since a level is looked at anew on each call, a cause that the guest clears comes straight back
// while its condition still holds.
void can_update_irq(XlnxZynqMPCanState* s) {
    uint32_t& isr = s->regs[R_INTERRUPT_STATUS_REGISTER];
    // Watermarks count frames, and the comparison is strict. With the reset value 63 for both, the
    // transmit cause needs all 64 frames free, and the receive cause needs all 64 used.
    const uint32_t rx_wm = (s->regs[R_WIR] >> WIR_RX_SHIFT) & 0xff;
    const uint32_t tx_wm = (s->regs[R_WIR] >> WIR_TX_SHIFT) & 0xff;
    // These are set here and cleared only by the guest.
    if (fifo32_num_free(&s->tx_fifo) / CAN_FRAME_SIZE > tx_wm) {
        isr |= ISR_TXFWMEMP;
    }
    if (fifo32_num_used(&s->rx_fifo) / CAN_FRAME_SIZE > rx_wm) {
        isr |= ISR_RXFWMFLL;
    }
    // Counts whole frames, so once the guest has popped the first word of the only frame, this no
    // longer sets the cause.
    if (fifo32_num_used(&s->rx_fifo) >= CAN_FRAME_SIZE) {
        isr |= ISR_RXNEMP;
    }
    if (fifo32_is_empty(&s->tx_fifo)) {
        isr |= ISR_TXFEMP;
    }
    if (fifo32_is_full(&s->tx_fifo)) {
        isr |= ISR_TXFLL;
    }
    if (fifo32_is_full(&s->txhpb_fifo)) {
        isr |= ISR_TXBFLL;
    }
    // The enable register masks only the line; disabled causes are still recorded in the status.
    const uint32_t irq = isr & s->regs[R_INTERRUPT_ENABLE_REGISTER];
    trace_xlnx_can_update_irq(isr, s->regs[R_INTERRUPT_ENABLE_REGISTER]);
    zova_set_irq(s->irq, irq != 0);
}

// Runs after the new mask is stored, so enabling a cause that is already pending raises the line
// at once.
void can_ier_post_write(RegisterInfo* reg, uint64_t) { can_update_irq(can_of(reg)); }

// Each one bit written clears that cause. Returning zero means that the clear register itself
// keeps nothing.
uint64_t can_icr_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    s->regs[R_INTERRUPT_STATUS_REGISTER] &= ~uint32_t(val);
    can_update_irq(s);
    return 0;
}

void can_config_reset(XlnxZynqMPCanState* s) {
    register_reset(&s->reg_info[R_ERROR_COUNTER_REGISTER]);
    register_reset(&s->reg_info[R_ERROR_STATUS_REGISTER]);
}

// Entered whenever the reset register is written with the controller left disabled. It drops the
// event causes listed below, but keeps receive underflow and the causes that tell FIFO levels.
void can_config_mode(XlnxZynqMPCanState* s) {
    can_config_reset(s);
    s->regs[R_INTERRUPT_STATUS_REGISTER] &=
        ~(ISR_ARBLST | ISR_TXOK | ISR_RXOK | ISR_RXOFLW | ISR_ERROR | ISR_BSOFF | ISR_SLP | ISR_WKUP);
    // Cleared again in can_srr_pre_write when the controller is enabled.
    s->regs[R_STATUS_REGISTER] |= SR_CONFIG;
    can_update_irq(s);
}

// Rebuilds the mode bits of the status from the mode select register, so that at most one of the
// four is set. It must run after a change to the mode select register that is to take effect.
void update_status_register_mode_bits(XlnxZynqMPCanState* s) {
    uint32_t& sr = s->regs[R_STATUS_REGISTER];
    uint32_t& isr = s->regs[R_INTERRUPT_STATUS_REGISTER];
    const uint32_t msr = s->regs[R_MODE_SELECT_REGISTER];
    // Read before the bits are cleared below; the old value is what tells entering or leaving
    // sleep from staying in a mode.
    const bool sleep_status = sr & SR_SLEEP;
    sr &= ~(SR_LBACK | SR_SLEEP | SR_NORMAL | SR_SNOOP);
    // The order of the tests is the priority. With loopback and sleep both requested, only
    // SR_LBACK is set and the sleep and wake causes are left alone.
    if (msr & MSR_LBACK) {
        sr |= SR_LBACK;
    } else if (msr & MSR_SLEEP) {
        sr |= SR_SLEEP;
        // Entering sleep.
        if (!sleep_status) {
            isr |= ISR_SLP;
        } else {
            isr &= ~ISR_SLP;
        }
    } else if (msr & MSR_SNOOP) {
        sr |= SR_SNOOP;
    } else {
        sr |= SR_NORMAL;
        // Leaving sleep.
        if (sleep_status) {
            // Set only on the step from sleep to normal mode; going from sleep to loopback or
            // snoop does not report a wake-up.
            isr |= ISR_WKUP;
        } else {
            isr &= ~ISR_WKUP;
        }
    }
    can_update_irq(s);
}

// Withdraws the sleep request and lets the status follow. With no other mode requested this gives
// normal mode and, if the status showed sleep, the wake-up cause.
void can_exit_sleep_mode(XlnxZynqMPCanState* s) {
    s->regs[R_MODE_SELECT_REGISTER] &= ~MSR_SLEEP;
    update_status_register_mode_bits(s);
}

// Sends the whole frames in the given FIFO, oldest first. When the controller is disabled or
// snooping it returns without popping, so the words stay queued for a later call.
void transfer_fifo(XlnxZynqMPCanState* s, Fifo32* fifo) {
    const std::string path = can_path(s);
    if (!cen(s)) {
        log_guest_error("%s: Attempting to transfer data while controller is in configuration mode. Reset the "
                        "core so operations can start fresh.\n",
                        path.c_str());
        log_guest_error("%s: Controller is not enabled for data transfer.\n", path.c_str());
        can_update_irq(s);
        return;
    }
    if (s->regs[R_STATUS_REGISTER] & SR_SNOOP) {
        log_guest_error("%s: Attempting to transfer data while controller is in SNOOP MODE.\n", path.c_str());
        log_guest_error("%s: Controller is not enabled for data transfer.\n", path.c_str());
        can_update_irq(s);
        return;
    }
    // Whole frames only: a partial frame at the end stays until it is complete.
    while (fifo32_num_used(fifo) >= CAN_FRAME_SIZE) {
        uint32_t data[CAN_FRAME_SIZE];
        // The words come out in the order in which they were pushed, and their position alone
        // decides which is the ID, the length or the data.
        for (uint32_t& word : data) {
            word = fifo32_pop(fifo);
        }
        // The loopback words are stored just as they were queued: they do not pass the acceptance
        // filters and get no time stamp.
        if (s->regs[R_STATUS_REGISTER] & SR_LBACK) {
            // In loopback the frame goes back to our own receive FIFO and not to the bus.
            if (fifo32_num_free(&s->rx_fifo) >= CAN_FRAME_SIZE) {
                for (const uint32_t word : data) {
                    fifo32_push(&s->rx_fifo, word);
                }
                s->regs[R_INTERRUPT_STATUS_REGISTER] |= ISR_RXOK;
            } else {
                // With no room for four words the looped frame is lost, as it has already left the
                // transmit FIFO.
                s->regs[R_INTERRUPT_STATUS_REGISTER] |= ISR_RXOFLW;
            }
        } else {
            ZovaCanFrame frame{};
            frame.can_id = data[0];
            // The length is in the top four bits: 0x80000000 gives 8.
            frame.can_dlc = uint8_t(data[1] >> DLC_SHIFT);
            for (int i = 0; i < 4; i++) {
                // The lowest byte goes first: a first data word of 0x44332211 gives bytes 0x11,
                // 0x22, 0x33, 0x44. update_rx_fifo packs the bytes in the same order.
                frame.data[i] = uint8_t(data[2] >> (8 * i));
                frame.data[4 + i] = uint8_t(data[3] >> (8 * i));
            }
            trace_xlnx_can_tx_data(frame.can_id, frame.can_dlc, uint64_t(data[3]) << 32 | data[2]);
            can_bus_client_send(&s->bus_client, &frame, 1);
        }
    }
    s->regs[R_INTERRUPT_STATUS_REGISTER] |= ISR_TXOK;
    // Transmission ends sleep, just as incoming traffic does in xlnx_zynqmp_can_receive.
    if (s->regs[R_STATUS_REGISTER] & SR_SLEEP) {
        can_exit_sleep_mode(s);
    }
    can_update_irq(s);
}

void xlnx_zynqmp_can_reset_init(XlnxZynqMPCanState* s);

// Handles enable and reset in one write. A value with both bits set ends disabled, because the
// reset is done after the enable bit is taken over and clears it.
uint64_t can_srr_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    uint32_t& srr = s->regs[R_SOFTWARE_RESET_REGISTER];
    // Stored here and not just returned, since cen() and transfer_fifo read the register before
    // this hook has returned.
    srr = (srr & ~SRR_CEN) | (uint32_t(val) & SRR_CEN);
    if (val & SRR_SRST) {
        trace_xlnx_can_reset(uint32_t(val));
        // The reset clears CEN as well.
        xlnx_zynqmp_can_reset_init(s);
    }
    if (cen(s)) {
        s->regs[R_STATUS_REGISTER] &= ~SR_CONFIG;
        // A ptimer may be changed only between begin and commit.
        ptimer_transaction_begin(s->can_timer.get());
        ptimer_set_count(s->can_timer.get(), 0);
        ptimer_transaction_commit(s->can_timer.get());
        // The high-priority buffer goes first.
        transfer_fifo(s, &s->txhpb_fifo);
        // Frames that were queued while the controller was disabled go out here, with no further
        // write to a transmit register.
        transfer_fifo(s, &s->tx_fifo);
    } else {
        can_config_mode(s);
    }
    update_status_register_mode_bits(s);
    // The reset bit is left out, so it reads as zero after the reset is done.
    return s->regs[R_SOFTWARE_RESET_REGISTER] & SRR_CEN;
}

// While the controller is disabled any mode can be chosen. Once it is enabled, only the sleep bit
// of the value has an effect.
uint64_t can_msr_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    const std::string path = can_path(s);
    const uint32_t modes = uint32_t(val) & (MSR_SLEEP | MSR_LBACK | MSR_SNOOP);
    // Only a warning: the value is not changed, and the priority is applied when the status is
    // rebuilt.
    if (std::popcount(modes) > 1) {
        log_guest_error("%s: Attempting to config several modes simultaneously. One mode will be selected "
                        "according to their priority: LBACK > SLEEP > SNOOP.\n",
                        path.c_str());
    }
    if (!cen(s)) {
        // In configuration mode the value is kept; the status follows at the next reset register write.
        return val;
    }
    // Only sleep can change while the controller is enabled.
    s->regs[R_MODE_SELECT_REGISTER] = (s->regs[R_MODE_SELECT_REGISTER] & ~MSR_SLEEP) | (uint32_t(val) & MSR_SLEEP);
    // The request is logged and dropped, since the assignment above takes only the sleep bit.
    // Writing 2 in normal mode leaves the register at 0.
    if (val & MSR_LBACK) {
        log_guest_error("%s: Attempting to set LBACK mode without setting CEN bit as 0.\n", path.c_str());
    } else if (val & MSR_SNOOP) {
        log_guest_error("%s: Attempting to set SNOOP mode without setting CEN bit as 0.\n", path.c_str());
    }
    update_status_register_mode_bits(s);
    // What a pre-write hook returns is what gets stored, so returning val here would let the
    // refused bits in.
    return s->regs[R_MODE_SELECT_REGISTER];
}

// Returning the old value makes the write have no effect.
uint64_t can_brpr_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    // Bit timing is fixed while the controller is enabled.
    return cen(s) ? s->regs[R_ARBITRATION_PHASE_BAUD_RATE_PRESCALER_REGISTER] : val;
}

uint64_t can_btr_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    return cen(s) ? s->regs[R_ARBITRATION_PHASE_BIT_TIMING_REGISTER] : val;
}

// Bit 0 is a command and not a setting: it acts on the timer, and the register goes back to zero.
uint64_t can_tcr_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    if (val & 1) {
        ptimer_transaction_begin(s->can_timer.get());
        ptimer_set_count(s->can_timer.get(), 0);
        ptimer_transaction_commit(s->can_timer.get());
    }
    return 0;
}

// Shared by all eight transmit registers. The word is queued in write order whichever register it
// came through, so the guest has to write ID, DLC, DATA1 and DATA2 in turn for the frame to make
// sense.
void can_tx_post_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    const hwaddr addr = reg->access->addr;
    // The high-priority registers lie directly above the FIFO ones: 0x40 is past 0x3c and so
    // selects the one-frame buffer.
    const bool is_txhpb = addr > A(R_TXFIFO_DATA2);
    Fifo32* fifo = is_txhpb ? &s->txhpb_fifo : &s->tx_fifo;
    // The word is dropped and nothing is sent.
    if (fifo32_is_full(fifo)) {
        log_guest_error("%s: TX FIFO is full.\n", can_path(s).c_str());
    } else {
        fifo32_push(fifo, uint32_t(val));
        // The last word of a frame sends it, when the controller is enabled.
        if ((addr == A(R_TXFIFO_DATA2) || addr == A(R_TXHPB_DATA2)) && cen(s)) {
            transfer_fifo(s, fifo);
        }
    }
    // Needed on every path: a push can fill a FIFO or end its empty state without a transfer
    // taking place.
    can_update_irq(s);
}

// Shared by the four receive registers. Any of them pops the next word, so the guest has to read
// all four in order to stay in step with the frames.
uint64_t can_rxfifo_post_read(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    if (fifo32_is_empty(&s->rx_fifo)) {
        // The read then returns the value held in the register, and the underflow cause tells the
        // guest that it is no frame data.
        s->regs[R_INTERRUPT_STATUS_REGISTER] |= ISR_RXUFLW;
    } else {
        val = fifo32_pop(&s->rx_fifo);
    }
    can_update_irq(s);
    return val;
}

void can_filter_enable_post_write(RegisterInfo* reg, uint64_t) {
    XlnxZynqMPCanState* s = can_of(reg);
    // The busy bit is set only when all four filters are in use: 0xf sets it and 0x7 clears it.
    if ((s->regs[R_AFR] & 0xf) == 0xf) {
        s->regs[R_STATUS_REGISTER] |= SR_ACFBSY;
    } else {
        s->regs[R_STATUS_REGISTER] &= ~SR_ACFBSY;
    }
}

uint64_t can_filter_mask_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    // Mask registers are eight bytes apart: 0x74 - 0x64 = 0x10, and divided by 8 that is filter 2,
    // which is enabled by bit 2 of AFR.
    const unsigned filter_number = unsigned((reg->access->addr - A(R_AFMR1)) / 8);
    // A filter in use keeps its settings.
    if (s->regs[R_AFR] & (1u << filter_number)) {
        log_guest_error("%s: Acceptance filter %d mask is not set as corresponding UAF bit is not 0.\n",
                        can_path(s).c_str(), int(filter_number + 1));
        // Handing back the stored mask makes the refused write change nothing.
        return s->regs[R_AFMR1 + 2 * filter_number];
    }
    // The trace counts filters from zero, while the log message above counts from one as the
    // register names do.
    trace_xlnx_can_filter_mask_pre_write(int(filter_number), uint32_t(val));
    return val;
}

uint64_t can_filter_id_pre_write(RegisterInfo* reg, uint64_t val) {
    XlnxZynqMPCanState* s = can_of(reg);
    // Counted from the first ID register, four bytes above the first mask, so that a mask and its
    // ID get the same number.
    const unsigned filter_number = unsigned((reg->access->addr - A(R_AFIR1)) / 8);
    if (s->regs[R_AFR] & (1u << filter_number)) {
        log_guest_error("%s: Acceptance filter %d id is not set as corresponding UAF bit is not 0.\n",
                        can_path(s).c_str(), int(filter_number + 1));
        return s->regs[R_AFIR1 + 2 * filter_number];
    }
    trace_xlnx_can_filter_id_pre_write(int(filter_number), uint32_t(val));
    return val;
}

// Ties each register to its reset value, its bit rules and its hooks. The interrupt status is
// read-only to the guest, who clears it through the clear register. Its reset value 0x6000 is the
// two transmit-empty causes, bits 13 and 14, matching an empty FIFO. The watermark value 0x3f3f
// puts 63 in both fields.
constexpr RegisterAccessInfo can_regs_info[] = {
    {.name = "SOFTWARE_RESET_REGISTER",
     .rsvd = 0xfffffffc,
     .pre_write = hook<can_srr_pre_write>,
     .addr = A(R_SOFTWARE_RESET_REGISTER)},
    {.name = "MODE_SELECT_REGISTER",
     .rsvd = 0xfffffff8,
     .pre_write = hook<can_msr_pre_write>,
     .addr = A(R_MODE_SELECT_REGISTER)},
    {.name = "ARBITRATION_PHASE_BAUD_RATE_PRESCALER_REGISTER",
     .rsvd = 0xffffff00,
     .pre_write = hook<can_brpr_pre_write>,
     .addr = A(R_ARBITRATION_PHASE_BAUD_RATE_PRESCALER_REGISTER)},
    {.name = "ARBITRATION_PHASE_BIT_TIMING_REGISTER",
     .rsvd = 0xfffffe00,
     .pre_write = hook<can_btr_pre_write>,
     .addr = A(R_ARBITRATION_PHASE_BIT_TIMING_REGISTER)},
    {.name = "ERROR_COUNTER_REGISTER", .ro = 0xffff, .rsvd = 0xffff0000, .addr = A(R_ERROR_COUNTER_REGISTER)},
    {.name = "ERROR_STATUS_REGISTER", .w1c = 0x1f, .rsvd = 0xffffffe0, .addr = A(R_ERROR_STATUS_REGISTER)},
    {.name = "STATUS_REGISTER", .ro = 0x18ff, .reset = 0x1, .rsvd = 0xffffe700, .addr = A(R_STATUS_REGISTER)},
    {.name = "INTERRUPT_STATUS_REGISTER",
     .ro = 0x7fff,
     .reset = 0x6000,
     .rsvd = 0xffff8000,
     .addr = A(R_INTERRUPT_STATUS_REGISTER)},
    {.name = "INTERRUPT_ENABLE_REGISTER",
     .rsvd = 0xffff8000,
     .post_write = hook<can_ier_post_write>,
     .addr = A(R_INTERRUPT_ENABLE_REGISTER)},
    {.name = "INTERRUPT_CLEAR_REGISTER",
     .rsvd = 0xffff8000,
     .pre_write = hook<can_icr_pre_write>,
     .addr = A(R_INTERRUPT_CLEAR_REGISTER)},
    {.name = "TIMESTAMP_REGISTER",
     .rsvd = 0xfffffffe,
     .pre_write = hook<can_tcr_pre_write>,
     .addr = A(R_TIMESTAMP_REGISTER)},
    {.name = "WIR", .reset = 0x3f3f, .rsvd = 0xffff0000, .addr = A(R_WIR)},
    {.name = "TXFIFO_ID", .post_write = hook<can_tx_post_write>, .addr = A(R_TXFIFO_ID)},
    {.name = "TXFIFO_DLC", .rsvd = 0x0fffffff, .post_write = hook<can_tx_post_write>, .addr = A(R_TXFIFO_DLC)},
    {.name = "TXFIFO_DATA1", .post_write = hook<can_tx_post_write>, .addr = A(R_TXFIFO_DATA1)},
    {.name = "TXFIFO_DATA2", .post_write = hook<can_tx_post_write>, .addr = A(R_TXFIFO_DATA2)},
    {.name = "TXHPB_ID", .post_write = hook<can_tx_post_write>, .addr = A(R_TXHPB_ID)},
    {.name = "TXHPB_DLC", .rsvd = 0x0fffffff, .post_write = hook<can_tx_post_write>, .addr = A(R_TXHPB_DLC)},
    {.name = "TXHPB_DATA1", .post_write = hook<can_tx_post_write>, .addr = A(R_TXHPB_DATA1)},
    {.name = "TXHPB_DATA2", .post_write = hook<can_tx_post_write>, .addr = A(R_TXHPB_DATA2)},
    {.name = "RXFIFO_ID", .ro = 0xffffffff, .post_read = hook<can_rxfifo_post_read>, .addr = A(R_RXFIFO_ID)},
    {.name = "RXFIFO_DLC", .rsvd = 0x0fff0000, .post_read = hook<can_rxfifo_post_read>, .addr = A(R_RXFIFO_DLC)},
    {.name = "RXFIFO_DATA1", .post_read = hook<can_rxfifo_post_read>, .addr = A(R_RXFIFO_DATA1)},
    {.name = "RXFIFO_DATA2", .post_read = hook<can_rxfifo_post_read>, .addr = A(R_RXFIFO_DATA2)},
    {.name = "AFR", .rsvd = 0xfffffff0, .post_write = hook<can_filter_enable_post_write>, .addr = A(R_AFR)},
    {.name = "AFMR1", .pre_write = hook<can_filter_mask_pre_write>, .addr = A(R_AFMR1)},
    {.name = "AFIR1", .pre_write = hook<can_filter_id_pre_write>, .addr = A(R_AFIR1)},
    {.name = "AFMR2", .pre_write = hook<can_filter_mask_pre_write>, .addr = A(R_AFMR2)},
    {.name = "AFIR2", .pre_write = hook<can_filter_id_pre_write>, .addr = A(R_AFIR2)},
    {.name = "AFMR3", .pre_write = hook<can_filter_mask_pre_write>, .addr = A(R_AFMR3)},
    {.name = "AFIR3", .pre_write = hook<can_filter_id_pre_write>, .addr = A(R_AFIR3)},
    {.name = "AFMR4", .pre_write = hook<can_filter_mask_pre_write>, .addr = A(R_AFMR4)},
    {.name = "AFIR4", .pre_write = hook<can_filter_id_pre_write>, .addr = A(R_AFIR4)},
};

// The reset that the guest asks for through the reset register. It restores control, timing,
// status, interrupt and watermark registers, but leaves the FIFO contents and the filters as they
// are.
void xlnx_zynqmp_can_reset_init(XlnxZynqMPCanState* s) {
    for (unsigned i = R_SOFTWARE_RESET_REGISTER; i <= R_ARBITRATION_PHASE_BIT_TIMING_REGISTER; i++) {
        register_reset(&s->reg_info[i]);
    }
    // The transmit registers must stay out of this list: resetting one runs its write hook, which
    // pushes a word into a FIFO.
    for (unsigned i : {R_STATUS_REGISTER, R_INTERRUPT_STATUS_REGISTER, R_INTERRUPT_ENABLE_REGISTER,
                       R_INTERRUPT_CLEAR_REGISTER, R_WIR}) {
        register_reset(&s->reg_info[i]);
    }
}

// ---- Bus client ----

XlnxZynqMPCanState* zynqmp_can_of(CanBusClient* client) {
    // Steps back from the embedded client to the device around it, so it is valid only for a
    // client that is the bus_client of this struct.
    return reinterpret_cast<XlnxZynqMPCanState*>(reinterpret_cast<char*>(client) -
                                                 offsetof(XlnxZynqMPCanState, bus_client));
}

bool xlnx_zynqmp_can_can_receive(CanBusClient* client) {
    XlnxZynqMPCanState* s = zynqmp_can_of(client);
    // The enable bit is clear after a reset, so frames are refused until the guest sets it.
    if (!cen(s)) {
        log_guest_error("%s: Controller is disabled. Incoming messages will be discarded.\n", can_path(s).c_str());
        return false;
    }
    return true;
}

// Stores one frame if a filter accepts it and there is room. A rejected frame leaves no trace in
// the interrupt status.
void update_rx_fifo(XlnxZynqMPCanState* s, const ZovaCanFrame* frame) {
    // With no filter in use everything passes.
    bool filter_pass = (s->regs[R_AFR] & 0xf) == 0;
    // One matching filter is enough, and the loop stops at the first. Filters that are not enabled
    // are passed over.
    for (unsigned n = 0; n < 4 && !filter_pass; n++) {
        if (s->regs[R_AFR] & (1u << n)) {
            const uint32_t mask = s->regs[R_AFMR1 + 2 * n];
            const uint32_t id = s->regs[R_AFIR1 + 2 * n];
            // Only bits set in the mask are compared. With mask 0xf0 and ID 0x25, a frame with ID
            // 0x2a passes (0x20 on both sides) and one with 0x35 does not. A zero mask accepts
            // everything.
            filter_pass = (mask & frame->can_id) == (mask & id);
        }
    }
    if (!filter_pass) {
        trace_xlnx_can_rx_fifo_filter_reject(frame->can_id, frame->can_dlc);
        return;
    }
    // The stored form has room for eight data bytes, so a longer frame is dropped, and no cause is
    // set.
    if (frame->can_dlc > 8) {
        return;
    }
    // Room for the whole frame is checked first; storing part of one would shift every later frame
    // for the guest.
    if (fifo32_num_free(&s->rx_fifo) >= CAN_FRAME_SIZE) {
        // Turns the falling count into a rising stamp: a count of 0xfff0 gives 0x000f.
        const uint32_t timestamp = CAN_TIMER_MAX - uint32_t(ptimer_get_count(s->can_timer.get()));
        uint32_t data1 = 0, data2 = 0;
        for (int i = 0; i < 4; i++) {
            // Byte 0 goes into the lowest bits, the reverse of the unpacking in transfer_fifo. All
            // eight bytes are copied whatever the length says.
            data1 |= uint32_t(frame->data[i]) << (8 * i);
            data2 |= uint32_t(frame->data[4 + i]) << (8 * i);
        }
        fifo32_push(&s->rx_fifo, frame->can_id);
        // A length of 8 at time 0x1234 gives 0x80001234.
        fifo32_push(&s->rx_fifo, uint32_t(frame->can_dlc) << DLC_SHIFT | (timestamp & DLC_TIMESTAMP_MASK));
        fifo32_push(&s->rx_fifo, data1);
        fifo32_push(&s->rx_fifo, data2);
        s->regs[R_INTERRUPT_STATUS_REGISTER] |= ISR_RXOK;
        trace_xlnx_can_rx_data(frame->can_id, frame->can_dlc, uint64_t(data2) << 32 | data1);
    } else {
        // The new frame is lost and the older ones are kept.
        s->regs[R_INTERRUPT_STATUS_REGISTER] |= ISR_RXOFLW;
    }
    can_update_irq(s);
}

// Takes only the first frame of the batch and returns 1 for it, even if the filters reject it or
// the FIFO is full.
ssize_t xlnx_zynqmp_can_receive(CanBusClient* client, const ZovaCanFrame* frames, size_t frames_cnt) {
    XlnxZynqMPCanState* s = zynqmp_can_of(client);
    if (frames_cnt == 0) {
        log_guest_error("%s: Error in the data received.\n", can_path(s).c_str());
        return 0;
    }
    // Traffic wakes a sleeping controller, unless it only listens.
    if (!(s->regs[R_STATUS_REGISTER] & SR_SNOOP) && (s->regs[R_STATUS_REGISTER] & SR_SLEEP)) {
        // Done before filtering, so a frame that no filter accepts still wakes the controller.
        can_exit_sleep_mode(s);
    }
    update_rx_fifo(s, frames);
    can_update_irq(s);
    return 1;
}

constexpr CanBusClientInfo xlnx_zynqmp_can_bus_client_info{
    .can_receive = xlnx_zynqmp_can_can_receive,
    .receive = xlnx_zynqmp_can_receive,
};

int xlnx_zynqmp_can_connect_to_bus(XlnxZynqMPCanState* s, CanBus* bus) {
    // Set before the client joins, since the bus reaches the callbacks through it.
    s->bus_client.info = &xlnx_zynqmp_can_bus_client_info;
    return can_bus_insert_client(bus, &s->bus_client);
}

// ---- Device ----

void xlnx_zynqmp_can_ptimer_cb(XlnxZynqMPCanState*) {
    // The counter only provides time stamps.
}

// First phase of a device reset: receive registers, filters and the timer. The hold phase does the
// registers below R_RXFIFO_ID, so the two together cover the whole table.
void xlnx_zynqmp_can_reset_enter(XlnxZynqMPCanState* s, ResetType) {
    for (unsigned i = R_RXFIFO_ID; i <= R_AFIR4; i++) {
        register_reset(&s->reg_info[i]);
    }
    ptimer_transaction_begin(s->can_timer.get());
    ptimer_set_count(s->can_timer.get(), 0);
    ptimer_transaction_commit(s->can_timer.get());
}

void xlnx_zynqmp_can_reset_hold(XlnxZynqMPCanState* s) {
    for (unsigned i = 0; i < R_RXFIFO_ID; i++) {
        register_reset(&s->reg_info[i]);
    }
    // The FIFOs are emptied after the register loop, because that loop pushes words into the
    // transmit FIFOs.
    fifo32_reset(&s->rx_fifo);
    fifo32_reset(&s->tx_fifo);
    fifo32_reset(&s->txhpb_fifo);
    // The reset of the transmit registers pushed their values through their hooks; the causes that left behind
    // go, so that the status reads its reset value.
    register_reset(&s->reg_info[R_INTERRUPT_STATUS_REGISTER]);
    // The enable register is zero by now, so this lowers the line.
    can_update_irq(s);
}

void xlnx_zynqmp_can_realize(XlnxZynqMPCanState* s, Error** errp) {
    if (s->canbus) {
        // A failed connection returns before the FIFOs and the timer are created, so there is
        // nothing else to undo.
        if (xlnx_zynqmp_can_connect_to_bus(s, s->canbus) < 0) {
            error_set_msg(errp, "%s: xlnx_zynqmp_can_connect_to_bus failed.", can_path(s).c_str());
            return;
        }
    }
    fifo32_create(&s->rx_fifo, XLNX_ZYNQMP_CAN_RX_FIFO_WORDS);
    fifo32_create(&s->tx_fifo, XLNX_ZYNQMP_CAN_TX_FIFO_WORDS);
    fifo32_create(&s->txhpb_fifo, XLNX_ZYNQMP_CAN_TXHPB_WORDS);

    // The callback does nothing, but the timer has to exist for its count to be read when a frame
    // is stored.
    s->can_timer.reset(ptimer_init({xlnx_zynqmp_can_ptimer_cb, s}, PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD));
    ptimer_transaction_begin(s->can_timer.get());
    ptimer_set_freq(s->can_timer.get(), s->cfg_ext_clk_freq);
    // The last argument also loads the count with the limit. At the default 24 MHz the 16-bit
    // counter wraps about every 2.7 ms, so stamps can order only frames that are close together.
    ptimer_set_limit(s->can_timer.get(), CAN_TIMER_MAX, true);
    // False means not one-shot: the counter reloads and goes on.
    ptimer_run(s->can_timer.get(), false);
    ptimer_transaction_commit(s->can_timer.get());
}

void xlnx_zynqmp_can_unrealize(XlnxZynqMPCanState* s) { can_bus_remove_client(&s->bus_client); }

void xlnx_zynqmp_can_init(XlnxZynqMPCanState* s) {
    // Builds the register block from the table, with regs as its storage, in a window of 0x84
    // bytes that ends after the last filter register.
    s->reg_array = register_init_block32(s, can_regs_info, s->reg_info, s->regs, &register_ops_le32, false,
                                         XLNX_ZYNQMP_CAN_R_MAX * 4);
    // The block's region carries the type's name.
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq);
}

// Mode, status and pending causes travel within regs. The bus link and the clock frequency are
// properties of the device and are not saved.
constexpr VMStateField xlnx_zynqmp_can_fields[] = {
    VMSTATE(XlnxZynqMPCanState, rx_fifo.fifo),    VMSTATE(XlnxZynqMPCanState, tx_fifo.fifo),
    VMSTATE(XlnxZynqMPCanState, txhpb_fifo.fifo), VMSTATE(XlnxZynqMPCanState, regs),
    VMSTATE(XlnxZynqMPCanState, can_timer),
};

/// The FIFOs hold whole words: a word is taken as four bytes, and a FIFO holding part of one had a byte taken from
/// it that it did not hold.
int xlnx_zynqmp_can_post_load(XlnxZynqMPCanState* s, int) {
    for (const Fifo32* fifo : {&s->rx_fifo, &s->tx_fifo, &s->txhpb_fifo}) {
        // The FIFO underneath counts bytes: 8 is two words and is accepted, 6 is not and makes the
        // load fail.
        if (fifo8_used_count(&fifo->fifo) % 4 != 0) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateDescription vmstate_can{
    .name = TYPE_XLNX_ZYNQMP_CAN,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<xlnx_zynqmp_can_post_load>,
    .fields = xlnx_zynqmp_can_fields,
};

// The frequency is read once, in realize, so it has to be set before then.
constexpr Property xlnx_zynqmp_can_properties[] = {
    PROPERTY(XlnxZynqMPCanState, cfg_ext_clk_freq, "ext_clk_freq", CAN_DEFAULT_CLOCK),
    PROPERTY_LINK(XlnxZynqMPCanState, canbus, "canbus", TYPE_CAN_BUS),
};

void xlnx_zynqmp_can_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    // The enter phase runs before hold. The final interrupt update is in hold, when registers and
    // FIFOs have both been reset.
    rc->phases.enter = hook<xlnx_zynqmp_can_reset_enter>;
    rc->phases.hold = hook<xlnx_zynqmp_can_reset_hold>;
    dc->realize = hook<xlnx_zynqmp_can_realize>;
    dc->unrealize = hook<xlnx_zynqmp_can_unrealize>;
    device_class_set_props(dc, xlnx_zynqmp_can_properties);
    dc->vmsd = &vmstate_can;
}

const TypeRegistration<XlnxZynqMPCanState> xlnx_zynqmp_can_type{{
    .name = TYPE_XLNX_ZYNQMP_CAN,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_zynqmp_can_init>,
    .class_init = hook<xlnx_zynqmp_can_class_init>,
}};

}  // namespace
}  // namespace zova
