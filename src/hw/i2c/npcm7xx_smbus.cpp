// npcm7xx-smbus: one SMBus module of the NPCM7xx BMC, an I2C master that moves a byte at a time through its data
// register or fills a 16-byte receive FIFO. Registers are bytes; offsets 0x10 to 0x1e hold two banks.

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Turns register accesses into I2C transfers with a small state machine kept in `status`. A START
// written to CTL1 prepares the bus, the next SDA write is the address, and later SDA accesses move
// data until a STOP. Receiving fetches ahead, one byte in byte mode or a batch up to the threshold
// in FIFO mode, so a stop requested meanwhile waits until software has read what was fetched. The
// helpers record results in the status registers, from which npcm7xx_smbus_update_irq derives the
// interrupt line.
inline constexpr char TYPE_NPCM7XX_SMBUS[] = "npcm7xx-smbus";

constexpr int NPCM7XX_SMBUS_NR_ADDRS = 10;
constexpr int NPCM7XX_SMBUS_FIFO_SIZE = 16;
constexpr uint8_t NPCM7XX_SMBUS_VERSION = 1;
constexpr uint8_t NPCM7XX_SMBUS_VER_FIFO_EN = 0x80;

// Offsets repeat between the banks: 0x10 is ADDR3 in bank 0 and FIF_CTS in bank 1. CST2, CST3 and
// VER lie among the banked offsets but are the same in both, so the handlers match the common
// registers first.
enum : hwaddr {
    // Common registers.
    NPCM7XX_SMB_SDA = 0x00,
    NPCM7XX_SMB_ST = 0x02,
    NPCM7XX_SMB_CST = 0x04,
    NPCM7XX_SMB_CTL1 = 0x06,
    NPCM7XX_SMB_ADDR1 = 0x08,
    NPCM7XX_SMB_CTL2 = 0x0a,
    NPCM7XX_SMB_ADDR2 = 0x0c,
    NPCM7XX_SMB_CTL3 = 0x0e,
    NPCM7XX_SMB_CST2 = 0x18,
    NPCM7XX_SMB_CST3 = 0x19,
    NPCM7XX_SMB_VER = 0x1f,
    // Bank 0.
    NPCM7XX_SMB_ADDR3 = 0x10,
    NPCM7XX_SMB_ADDR7 = 0x11,
    NPCM7XX_SMB_ADDR4 = 0x12,
    NPCM7XX_SMB_ADDR8 = 0x13,
    NPCM7XX_SMB_ADDR5 = 0x14,
    NPCM7XX_SMB_ADDR9 = 0x15,
    NPCM7XX_SMB_ADDR6 = 0x16,
    NPCM7XX_SMB_ADDR10 = 0x17,
    NPCM7XX_SMB_CTL4 = 0x1a,
    NPCM7XX_SMB_CTL5 = 0x1b,
    NPCM7XX_SMB_SCLLT = 0x1c,
    NPCM7XX_SMB_FIF_CTL = 0x1d,
    NPCM7XX_SMB_SCLHT = 0x1e,
    // Bank 1.
    NPCM7XX_SMB_FIF_CTS = 0x10,
    NPCM7XX_SMB_FAIR_PER = 0x11,
    NPCM7XX_SMB_TXF_CTL = 0x12,
    NPCM7XX_SMB_T_OUT = 0x14,
    NPCM7XX_SMB_TXF_STS = 0x1a,
    NPCM7XX_SMB_RXF_STS = 0x1c,
    NPCM7XX_SMB_RXF_CTL = 0x1e,
};

// Bits of ST. The constants carry no register name, and several in the groups below share a value,
// so each must be used with its own register.
constexpr uint8_t XMIT = 1u << 0;
constexpr uint8_t MODE = 1u << 1;
constexpr uint8_t NMATCH = 1u << 2;
constexpr uint8_t STASTR = 1u << 3;
constexpr uint8_t NEGACK = 1u << 4;
constexpr uint8_t BER = 1u << 5;
constexpr uint8_t SDAST = 1u << 6;
constexpr uint8_t STP = 1u << 7;

// BUSY and BB belong to CST, INTSTS to CST2 and EO_BUSY to CST3.
constexpr uint8_t BUSY = 1u << 0;
constexpr uint8_t BB = 1u << 1;
constexpr uint8_t INTSTS = 1u << 7;
constexpr uint8_t EO_BUSY = 1u << 7;

// Bits of CTL1. START and STOP are commands and the bits ending in INTE, STASTRE and INTEN are
// stored settings.
constexpr uint8_t START = 1u << 0;
constexpr uint8_t STOP = 1u << 1;
constexpr uint8_t INTEN = 1u << 2;
constexpr uint8_t EOBINTE = 1u << 3;
constexpr uint8_t ACK = 1u << 4;
constexpr uint8_t NMINTE = 1u << 6;
constexpr uint8_t STASTRE = 1u << 7;

// ENABLE belongs to CTL2, the other two to CTL3.
constexpr uint8_t ENABLE = 1u << 0;
constexpr uint8_t BNK_SEL = 1u << 5;
constexpr uint8_t CTL3_LINES = 0xc0;

// Bits of FIF_CTL; FIFO_EN switches between byte and FIFO mode.
constexpr uint8_t FAIR_BUSY = 1u << 0;
constexpr uint8_t FAIR_RDY = 1u << 1;
constexpr uint8_t FIFO_EN = 1u << 4;

// Bits of FIF_CTS, which mixes status, an interrupt enable and the CLR_FIFO command.
constexpr uint8_t RXF_TXE = 1u << 1;
constexpr uint8_t RFTE_IE = 1u << 3;
constexpr uint8_t CLR_FIFO = 1u << 6;
constexpr uint8_t STR = 1u << 7;

// Bit 6 is an interrupt enable in TXF_CTL and RXF_CTL and the matching threshold flag in TXF_STS
// and RXF_STS. LAST belongs to RXF_CTL, T_OUT_ST to T_OUT.
constexpr uint8_t THR_TXIE = 1u << 6;
constexpr uint8_t TX_THST = 1u << 6;
constexpr uint8_t LAST = 1u << 5;
constexpr uint8_t THR_RXIE = 1u << 6;
constexpr uint8_t RX_THST = 1u << 6;
constexpr uint8_t T_OUT_ST = 1u << 7;

// Five bits, because a full FIFO counts 16. An rxf_sts of 0x44 is four bytes with RX_THST set.
constexpr uint8_t count_of(uint8_t reg) { return reg & 0x1f; }
// The number of bytes a FIFO receive collects.
constexpr uint8_t RX_THR(uint8_t rxf_ctl) { return rxf_ctl & 0x1f; }

// IDLE also covers the time between a START and its address byte. The two STOPPING states remember
// a stop that software has requested but that has not yet reached the bus.
enum NPCM7xxSMBusStatus : int {
    NPCM7XX_SMBUS_STATUS_IDLE,
    NPCM7XX_SMBUS_STATUS_SENDING,
    NPCM7XX_SMBUS_STATUS_RECEIVING,
    NPCM7XX_SMBUS_STATUS_NEGACK,
    NPCM7XX_SMBUS_STATUS_STOPPING_LAST_RECEIVE,
    NPCM7XX_SMBUS_STATUS_STOPPING_NEGACK,
};

ZOVA_TRACE_EVENT(npcm7xx_smbus_read, "%s offset: 0x%04lx value: 0x%02lx size: %u");
ZOVA_TRACE_EVENT(npcm7xx_smbus_write, "%s offset: 0x%04lx value: 0x%02lx size: %u");
ZOVA_TRACE_EVENT(npcm7xx_smbus_start, "%s starting, success: %d");
ZOVA_TRACE_EVENT(npcm7xx_smbus_send_address, "%s sending address: 0x%02x, recv: %d, success: %d");
ZOVA_TRACE_EVENT(npcm7xx_smbus_send_byte, "%s send byte: 0x%02x, success: %d");
ZOVA_TRACE_EVENT(npcm7xx_smbus_recv_byte, "%s recv byte: 0x%02x");
ZOVA_TRACE_EVENT(npcm7xx_smbus_recv_fifo, "%s recv fifo: received %u, expected %u");
ZOVA_TRACE_EVENT(npcm7xx_smbus_nack, "%s nacking");
ZOVA_TRACE_EVENT(npcm7xx_smbus_stop, "%s stopping");

struct NPCM7xxSMBusState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    I2CBus* bus = nullptr;
    // Decides what an SDA access or a STOP means; the register bits alone do not tell an address
    // byte from data.
    NPCM7xxSMBusStatus status = NPCM7XX_SMBUS_STATUS_IDLE;

    // In byte-mode receive this is the byte already fetched and not yet read.
    uint8_t sda = 0;
    uint8_t st = 0;
    uint8_t cst = 0;
    uint8_t cst2 = 0;
    uint8_t cst3 = 0;
    uint8_t ctl1 = 0;
    uint8_t ctl2 = 0;
    uint8_t ctl3 = 0;
    uint8_t ctl4 = 0;
    uint8_t ctl5 = 0;
    uint8_t addr[NPCM7XX_SMBUS_NR_ADDRS] = {};
    uint8_t scllt = 0;
    uint8_t sclht = 0;
    uint8_t fif_ctl = 0;
    uint8_t fif_cts = 0;
    uint8_t fair_per = 0;
    uint8_t txf_ctl = 0;
    uint8_t t_out = 0;
    uint8_t txf_sts = 0;
    // Holds the number of unread bytes in bits 0 to 4 and RX_THST in bit 6.
    uint8_t rxf_sts = 0;
    uint8_t rxf_ctl = 0;
    uint8_t rx_fifo[NPCM7XX_SMBUS_FIFO_SIZE] = {};
    // Index of the oldest unread byte in rx_fifo. New bytes go in behind it, at rx_cur plus the
    // count, modulo 16.
    uint8_t rx_cur = 0;
};

std::string npcm7xx_smbus_path(NPCM7xxSMBusState* s) { return object_get_canonical_path(s); }

bool npcm7xx_smbus_fifo_mode(NPCM7xxSMBusState* s) { return s->fif_ctl & FIFO_EN; }

void npcm7xx_smbus_update_irq(NPCM7xxSMBusState* s) {
    // With INTEN clear nothing is recomputed, and both INTSTS and the line keep their last level.
    if (!(s->ctl1 & INTEN)) {
        return;
    }
    // BER, NEGACK and SDAST need no enable of their own beyond INTEN. NMATCH, EO_BUSY, the two
    // thresholds and RXF_TXE count only with their own enable bit set.
    const bool level =
        ((s->ctl1 & NMINTE) && (s->st & NMATCH)) || (s->st & BER) || (s->st & NEGACK) || (s->st & SDAST) ||
        ((s->ctl1 & STASTRE) && (s->st & SDAST)) || ((s->ctl1 & EOBINTE) && (s->cst3 & EO_BUSY)) ||
        ((s->rxf_ctl & THR_RXIE) && (s->rxf_sts & RX_THST)) || ((s->txf_ctl & THR_TXIE) && (s->txf_sts & TX_THST)) ||
        ((s->fif_cts & RFTE_IE) && (s->fif_cts & RXF_TXE));
    if (level) {
        s->cst2 |= INTSTS;
    } else {
        s->cst2 &= ~INTSTS;
    }
    zova_set_irq(s->irq, level);
}

// Changes the state only; the callers update the interrupt afterwards. The NEGACK status is what
// makes a following STOP wait until software has cleared the flag.
void npcm7xx_smbus_nack(NPCM7xxSMBusState* s) {
    s->st &= ~SDAST;
    s->st |= NEGACK;
    s->status = NPCM7XX_SMBUS_STATUS_NEGACK;
}

// Dropping the count is enough to empty the receive FIFO. The old bytes and rx_cur can stay, as
// the next fill starts at rx_cur and overwrites them.
void npcm7xx_smbus_clear_buffer(NPCM7xxSMBusState* s) {
    s->fif_cts &= ~RXF_TXE;
    s->txf_sts = 0;
    s->rxf_sts = 0;
}

void npcm7xx_smbus_send_byte(NPCM7xxSMBusState* s, uint8_t value) {
    const int rv = i2c_send(s->bus, value);
    if (rv) {
        npcm7xx_smbus_nack(s);
    } else {
        // The byte has gone out, so the data register is ready for the next one.
        s->st |= SDAST;
        if (npcm7xx_smbus_fifo_mode(s)) {
            // Nothing is queued for sending: each byte goes straight to the bus, so the transmit
            // side is empty again at once.
            s->fif_cts |= RXF_TXE;
            // The count in txf_sts stays 0, so the threshold is met only when txf_ctl asks for 0.
            // A txf_ctl of 0x40 gives TX_THST, 0x44 gives 0.
            s->txf_sts = count_of(s->txf_ctl) == count_of(s->txf_sts) ? TX_THST : 0;
        }
    }
    trace_npcm7xx_smbus_send_byte(npcm7xx_smbus_path(s).c_str(), value, !rv);
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_recv_byte(NPCM7xxSMBusState* s) {
    // Overwrites the previous byte, so npcm7xx_smbus_read_sda must take its return value before it
    // calls this.
    s->sda = i2c_recv(s->bus);
    s->st |= SDAST;
    // Every byte is acknowledged in byte mode; the read ends with the stop.
    trace_npcm7xx_smbus_recv_byte(npcm7xx_smbus_path(s).c_str(), s->sda);
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_recv_fifo(NPCM7xxSMBusState* s) {
    const uint8_t expected = RX_THR(s->rxf_ctl);
    uint8_t received = count_of(s->rxf_sts);
    // Nothing to fetch, which covers a threshold of 0 with an empty FIFO and a batch that software
    // has not begun to read.
    if (received == expected) {
        return;
    }
    // The threshold field reaches 31 but the FIFO holds 16, so the second condition keeps unread
    // bytes from being overwritten.
    while (received < expected && received < NPCM7XX_SMBUS_FIFO_SIZE) {
        const uint8_t byte = i2c_recv(s->bus);
        // Wraps around the end: with rx_cur 14 and an empty FIFO, four bytes land in slots 14, 15,
        // 0 and 1.
        s->rx_fifo[(s->rx_cur + received) % NPCM7XX_SMBUS_FIFO_SIZE] = byte;
        trace_npcm7xx_smbus_recv_byte(npcm7xx_smbus_path(s).c_str(), byte);
        received++;
    }
    trace_npcm7xx_smbus_recv_fifo(npcm7xx_smbus_path(s).c_str(), received, expected);
    // Stores the bare count and so clears an old RX_THST; the flag comes back below once the
    // threshold is reached.
    s->rxf_sts = received;
    // Reached with a threshold above 16. The FIFO is left full, but without RX_THST and without an
    // interrupt update.
    if (received < expected) {
        log_guest_error("%s: invalid rx_thr value: 0x%02x", npcm7xx_smbus_path(s).c_str(), expected);
        return;
    }
    s->rxf_sts |= RX_THST;
    // LAST marks the batch that ends the read, so the NACK follows its final byte. The bit is used
    // up here, otherwise the next batch would be refused as well.
    if (s->rxf_ctl & LAST) {
        trace_npcm7xx_smbus_nack(npcm7xx_smbus_path(s).c_str());
        i2c_nack(s->bus);
        s->rxf_ctl &= ~LAST;
    }
    // A full FIFO reports through SDAST even when the threshold interrupt is enabled. Below that,
    // SDAST is the signal only if THR_RXIE is off; with it on, RX_THST raises the interrupt
    // instead.
    if (received == NPCM7XX_SMBUS_FIFO_SIZE) {
        s->st |= SDAST;
        s->fif_cts |= RXF_TXE;
    } else if (!(s->rxf_ctl & THR_RXIE)) {
        s->st |= SDAST;
    } else {
        s->st &= ~SDAST;
    }
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_read_byte_fifo(NPCM7xxSMBusState* s) {
    const uint8_t received = count_of(s->rxf_sts);
    // An empty FIFO is refilled, but sda is not touched, so this read yields the old value and the
    // new bytes come with later reads.
    if (received == 0) {
        npcm7xx_smbus_recv_fifo(s);
        return;
    }
    s->sda = s->rx_fifo[s->rx_cur];
    s->rx_cur = (s->rx_cur + 1) % NPCM7XX_SMBUS_FIFO_SIZE;
    // The count sits in the low bits and is not 0 here, so the decrement leaves RX_THST alone:
    // 0x44 becomes 0x43.
    s->rxf_sts--;
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_receive(NPCM7xxSMBusState* s) {
    if (npcm7xx_smbus_fifo_mode(s)) {
        npcm7xx_smbus_recv_fifo(s);
    } else {
        npcm7xx_smbus_recv_byte(s);
    }
}

void npcm7xx_smbus_start(NPCM7xxSMBusState* s) {
    // A repeated start keeps the bus that the engine holds.
    const bool available = !i2c_bus_busy(s->bus) || s->status != NPCM7XX_SMBUS_STATUS_IDLE;
    if (available) {
        // MODE lets later SDA writes reach the bus, and SDAST tells software that the address byte
        // can be written.
        s->st |= MODE | XMIT | SDAST;
        s->cst |= BUSY;
        if (npcm7xx_smbus_fifo_mode(s)) {
            s->fif_cts |= RXF_TXE;
        }
    } else {
        s->st &= ~MODE;
        s->cst &= ~BUSY;
        s->st |= BER;
    }
    trace_npcm7xx_smbus_start(npcm7xx_smbus_path(s).c_str(), available);
    s->cst |= BB;
    // Makes the next SDA write an address, also after a repeated start. It must come after
    // `available` is worked out, which still needs the old status.
    s->status = NPCM7XX_SMBUS_STATUS_IDLE;
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_send_address(NPCM7xxSMBusState* s, uint8_t value) {
    const bool recv = value & 1;
    // The upper seven bits are the target and bit 0 the direction: 0xa1 starts a receive from
    // 0x50. A nonzero result means that the transfer did not start.
    const int rv = i2c_start_transfer(s->bus, value >> 1, recv);
    trace_npcm7xx_smbus_send_address(npcm7xx_smbus_path(s).c_str(), value >> 1, recv, !rv);
    if (rv) {
        log_guest_error("%s: requesting i2c bus for 0x%02x failed: %d", npcm7xx_smbus_path(s).c_str(), value, rv);
        // Failed to start the transfer.
        if (recv) {
            s->st &= ~XMIT;
        } else {
            s->st |= XMIT;
        }
        npcm7xx_smbus_nack(s);
        npcm7xx_smbus_update_irq(s);
        return;
    }

    s->st &= ~NEGACK;
    if (recv) {
        s->status = NPCM7XX_SMBUS_STATUS_RECEIVING;
        s->st &= ~XMIT;
    } else {
        s->status = NPCM7XX_SMBUS_STATUS_SENDING;
        s->st |= XMIT;
    }

    // With the stall enabled, a receive fetches nothing yet. npcm7xx_smbus_write_st does the first
    // fetch when software writes STASTR.
    if (s->ctl1 & STASTRE) {
        // Stall after the start until software clears the stall.
        s->st |= STASTR;
        if (!recv) {
            s->st |= SDAST;
        }
    } else if (recv) {
        // Set before the fetch, because npcm7xx_smbus_recv_fifo may clear SDAST again in favour of
        // the threshold interrupt. The other order would undo that.
        s->st |= SDAST;
        npcm7xx_smbus_receive(s);
    } else if (npcm7xx_smbus_fifo_mode(s)) {
        s->st |= SDAST;
        s->fif_cts |= RXF_TXE;
    }
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_execute_stop(NPCM7xxSMBusState* s) {
    i2c_end_transfer(s->bus);
    // Clearing ST also drops MODE, so SDA writes go nowhere until the next START. The FIFO count
    // is left alone, which lets npcm7xx_smbus_read_sda still deliver the last byte after the stop.
    s->st = 0;
    s->cst = 0;
    s->status = NPCM7XX_SMBUS_STATUS_IDLE;
    // Stays set until software writes 1 to it in CST3, and can raise an interrupt through EOBINTE.
    s->cst3 |= EO_BUSY;
    trace_npcm7xx_smbus_stop(npcm7xx_smbus_path(s).c_str());
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_stop(NPCM7xxSMBusState* s) {
    // Without MODE there is no transfer of ours to stop, and the request is dropped.
    if (s->st & MODE) {
        switch (s->status) {
        case NPCM7XX_SMBUS_STATUS_RECEIVING:
        case NPCM7XX_SMBUS_STATUS_STOPPING_LAST_RECEIVE:
            // The stop takes place at the next data read.
            s->status = NPCM7XX_SMBUS_STATUS_STOPPING_LAST_RECEIVE;
            break;
        case NPCM7XX_SMBUS_STATUS_NEGACK:
            // ... or when software clears the NACK.
            s->status = NPCM7XX_SMBUS_STATUS_STOPPING_NEGACK;
            break;
        // Covers sending and a START with no address yet, where no fetched data is waiting. A
        // second STOP while the first waits on a NACK also ends the transfer at once.
        default: npcm7xx_smbus_execute_stop(s); break;
        }
    }
}

uint8_t npcm7xx_smbus_read_sda(NPCM7xxSMBusState* s) {
    // In byte mode this is the answer: the byte fetched earlier, taken before the next fetch
    // replaces it. The FIFO paths load it again from sda after taking a byte out.
    uint8_t value = s->sda;
    switch (s->status) {
    case NPCM7XX_SMBUS_STATUS_STOPPING_LAST_RECEIVE:
        if (npcm7xx_smbus_fifo_mode(s)) {
            // One byte left means that this read takes the last one, so the bus is released now.
            // With three bytes left, the first two reads only drain the FIFO and the third one
            // stops.
            if (count_of(s->rxf_sts) <= 1) {
                npcm7xx_smbus_execute_stop(s);
            }
            if (count_of(s->rxf_sts) == 0) {
                log_guest_error("%s: read to SDA with an empty rx-fifo buffer, result undefined: %u",
                                npcm7xx_smbus_path(s).c_str(), s->sda);
            } else {
                npcm7xx_smbus_read_byte_fifo(s);
                value = s->sda;
            }
        } else {
            // The byte in `value` was the last one wanted, so the transfer ends without fetching
            // another.
            npcm7xx_smbus_execute_stop(s);
        }
        break;
    case NPCM7XX_SMBUS_STATUS_RECEIVING:
        if (npcm7xx_smbus_fifo_mode(s)) {
            npcm7xx_smbus_read_byte_fifo(s);
            value = s->sda;
        } else {
            // Returns the byte already held and fetches the one for the next read.
            npcm7xx_smbus_recv_byte(s);
        }
        break;
    default: break;
    }
    return value;
}

void npcm7xx_smbus_write_sda(NPCM7xxSMBusState* s, uint8_t value) {
    // The value is stored even when MODE is clear, but then nothing is sent.
    s->sda = value;
    if (s->st & MODE) {
        // The same register takes both kinds of byte: the first after a START is the address,
        // later ones are data if the target was opened for sending. Writes while receiving or
        // after a NACK are logged and not sent.
        switch (s->status) {
        case NPCM7XX_SMBUS_STATUS_IDLE: npcm7xx_smbus_send_address(s, value); break;
        case NPCM7XX_SMBUS_STATUS_SENDING: npcm7xx_smbus_send_byte(s, value); break;
        default:
            log_guest_error("%s: write to SDA in invalid status %d: %u", npcm7xx_smbus_path(s).c_str(), s->status,
                            value);
            break;
        }
    }
}

void npcm7xx_smbus_write_st(NPCM7xxSMBusState* s, uint8_t value) {
    // Writing 1 clears these flags. XMIT, MODE and SDAST are not affected by software here.
    s->st &= ~(value & (STP | BER | STASTR | NMATCH));
    // Kept apart from the other flags because clearing it also releases a stop that was waiting
    // for it. Without such a stop, the status remains NEGACK until a new START or STOP.
    if (value & NEGACK) {
        s->st &= ~NEGACK;
        if (s->status == NPCM7XX_SMBUS_STATUS_STOPPING_NEGACK) {
            npcm7xx_smbus_execute_stop(s);
        }
    }
    // Ends the stall after the address and fetches the first data. If the write above has just
    // carried out a stop, the status is IDLE and nothing is fetched.
    if ((value & STASTR) && s->status == NPCM7XX_SMBUS_STATUS_RECEIVING) {
        npcm7xx_smbus_receive(s);
    }
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_write_cst(NPCM7xxSMBusState* s, uint8_t value) {
    // Only BB can be cleared, by writing 1; BUSY follows the engine.
    s->cst &= ~(value & BB);
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_write_cst3(NPCM7xxSMBusState* s, uint8_t value) {
    s->cst3 &= ~(value & EO_BUSY);
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_write_ctl1(NPCM7xxSMBusState* s, uint8_t value) {
    // These bits are not taken from the written value. Writing 0x05, START with INTEN, to a zero
    // register stores 0x04 and then runs the start, so the command does not read back.
    constexpr uint8_t kept = START | STOP | ACK;
    // Stored before the commands run, so that they already see the new interrupt enables and
    // STASTRE. START comes before STOP if both are written.
    s->ctl1 = uint8_t((value & ~kept) | (s->ctl1 & kept));
    if (value & START) {
        npcm7xx_smbus_start(s);
    }
    if (value & STOP) {
        npcm7xx_smbus_stop(s);
    }
    npcm7xx_smbus_update_irq(s);
}

void npcm7xx_smbus_write_ctl2(NPCM7xxSMBusState* s, uint8_t value) {
    s->ctl2 = value;
    // Acts on the new value, so a write that leaves ENABLE clear wipes the control and status
    // state each time. The own addresses and CTL3 with its bank selection survive.
    if (!(s->ctl2 & ENABLE)) {
        // Disabling the module.
        s->ctl1 = 0;
        s->st = 0;
        s->cst3 &= ~EO_BUSY;
        s->cst = 0;
        npcm7xx_smbus_clear_buffer(s);
    }
}

void npcm7xx_smbus_write_ctl3(NPCM7xxSMBusState* s, uint8_t value) {
    // The top two bits cannot be written and keep their reset value 0xc0. Writing 0x20 therefore
    // gives 0xe0, which selects bank 1.
    s->ctl3 = uint8_t((value & ~CTL3_LINES) | (s->ctl3 & CTL3_LINES));
}

void npcm7xx_smbus_write_fif_ctl(NPCM7xxSMBusState* s, uint8_t value) {
    // FAIR_BUSY is read-only and FAIR_RDY is cleared by writing 1. With 0x12 stored, writing 0x12
    // leaves 0x10, while writing 0x10 keeps 0x12.
    uint8_t new_ctl = uint8_t((value & ~FAIR_BUSY) | (s->fif_ctl & FAIR_BUSY));
    if (value & FAIR_RDY) {
        new_ctl &= ~FAIR_RDY;
    } else {
        new_ctl = uint8_t((new_ctl & ~FAIR_RDY) | (s->fif_ctl & FAIR_RDY));
    }
    s->fif_ctl = new_ctl;
}

void npcm7xx_smbus_write_fif_cts(NPCM7xxSMBusState* s, uint8_t value) {
    // STR and RXF_TXE are cleared by writing 1, whereas RFTE_IE takes the written value. CLR_FIFO
    // is a command and is not stored.
    s->fif_cts &= ~(value & STR);
    s->fif_cts &= ~(value & RXF_TXE);
    s->fif_cts = uint8_t((s->fif_cts & ~RFTE_IE) | (value & RFTE_IE));
    if (value & CLR_FIFO) {
        npcm7xx_smbus_clear_buffer(s);
    }
}

void npcm7xx_smbus_write_t_out(NPCM7xxSMBusState* s, uint8_t value) {
    uint8_t t_out = value & ~T_OUT_ST;
    // T_OUT_ST survives unless 1 is written to it. With 0xbf stored, writing 0x3f keeps 0xbf and
    // writing 0xbf leaves 0x3f.
    if (!(value & T_OUT_ST) && (s->t_out & T_OUT_ST)) {
        t_out |= T_OUT_ST;
    }
    s->t_out = t_out;
}

void npcm7xx_smbus_write_txf_sts(NPCM7xxSMBusState* s, uint8_t value) { s->txf_sts &= ~(value & TX_THST); }

void npcm7xx_smbus_write_rxf_sts(NPCM7xxSMBusState* s, uint8_t value) {
    if (value & RX_THST) {
        // Clearing the threshold flag asks for the next batch. With a threshold of 4 and a drained
        // FIFO, rxf_sts goes from 0x40 to 0 and then to 0x44. If four bytes are still unread,
        // nothing is fetched and the flag stays clear.
        s->rxf_sts &= ~RX_THST;
        if (s->status == NPCM7XX_SMBUS_STATUS_RECEIVING) {
            npcm7xx_smbus_recv_fifo(s);
        }
    }
}

void npcm7xx_smbus_write_rxf_ctl(NPCM7xxSMBusState* s, uint8_t value) {
    uint8_t new_ctl = value;
    // Software can set LAST but not clear it; npcm7xx_smbus_recv_fifo does that after the NACK.
    // With 0x24 stored, writing 0x02 gives 0x22.
    if (!(value & LAST)) {
        new_ctl = uint8_t((new_ctl & ~LAST) | (s->rxf_ctl & LAST));
    }
    s->rxf_ctl = new_ctl;
}

// The own-address registers of bank 0 at 0x10..0x17, interleaved.
constexpr int npcm7xx_smbus_bank0_addr_index[] = {2, 6, 3, 7, 4, 8, 5, 9};

// Reading SDA can fetch bytes or end the transfer; the other registers are read without side
// effects. An offset that the selected bank does not have is logged and reads as 0.
uint64_t npcm7xx_smbus_read(NPCM7xxSMBusState* s, hwaddr offset, unsigned size) {
    uint64_t value = 0;
    const bool bank1 = s->ctl3 & BNK_SEL;
    bool valid = true;
    switch (offset) {
    case NPCM7XX_SMB_SDA: value = npcm7xx_smbus_read_sda(s); break;
    case NPCM7XX_SMB_ST: value = s->st; break;
    case NPCM7XX_SMB_CST: value = s->cst; break;
    case NPCM7XX_SMB_CTL1: value = s->ctl1; break;
    case NPCM7XX_SMB_ADDR1: value = s->addr[0]; break;
    case NPCM7XX_SMB_CTL2: value = s->ctl2; break;
    case NPCM7XX_SMB_ADDR2: value = s->addr[1]; break;
    case NPCM7XX_SMB_CTL3: value = s->ctl3; break;
    case NPCM7XX_SMB_CST2: value = s->cst2; break;
    case NPCM7XX_SMB_CST3: value = s->cst3; break;
    case NPCM7XX_SMB_VER: value = NPCM7XX_SMBUS_VER_FIFO_EN | NPCM7XX_SMBUS_VERSION; break;
    default:
        if (!bank1) {
            switch (offset) {
            case NPCM7XX_SMB_ADDR3 ... NPCM7XX_SMB_ADDR10:
                // Offset 0x13 gives table index 3 and so addr[7], the ADDR8 register. The write
                // handler uses the same table, so both agree on the order.
                value = s->addr[npcm7xx_smbus_bank0_addr_index[offset - NPCM7XX_SMB_ADDR3]];
                break;
            case NPCM7XX_SMB_CTL4: value = s->ctl4; break;
            case NPCM7XX_SMB_CTL5: value = s->ctl5; break;
            case NPCM7XX_SMB_SCLLT: value = s->scllt; break;
            case NPCM7XX_SMB_FIF_CTL: value = s->fif_ctl; break;
            case NPCM7XX_SMB_SCLHT: value = s->sclht; break;
            default: valid = false; break;
            }
        } else {
            switch (offset) {
            case NPCM7XX_SMB_FIF_CTS: value = s->fif_cts; break;
            case NPCM7XX_SMB_FAIR_PER: value = s->fair_per; break;
            case NPCM7XX_SMB_TXF_CTL: value = s->txf_ctl; break;
            case NPCM7XX_SMB_T_OUT: value = s->t_out; break;
            case NPCM7XX_SMB_TXF_STS: value = s->txf_sts; break;
            case NPCM7XX_SMB_RXF_STS: value = s->rxf_sts; break;
            case NPCM7XX_SMB_RXF_CTL: value = s->rxf_ctl; break;
            default: valid = false; break;
            }
        }
        break;
    }
    if (!valid) {
        log_guest_error("%s: read from invalid offset 0x%" PRIx64, npcm7xx_smbus_path(s).c_str(), uint64_t(offset));
    }
    trace_npcm7xx_smbus_read(npcm7xx_smbus_path(s).c_str(), offset, value, size);
    return value;
}

// Handled offsets return directly, so whatever reaches the end is invalid in the selected bank. A
// CTL3 write changes the bank for the accesses after it.
void npcm7xx_smbus_write(NPCM7xxSMBusState* s, hwaddr offset, uint64_t v, unsigned size) {
    const uint8_t value = uint8_t(v);
    const bool bank1 = s->ctl3 & BNK_SEL;
    trace_npcm7xx_smbus_write(npcm7xx_smbus_path(s).c_str(), offset, v, size);
    switch (offset) {
    case NPCM7XX_SMB_SDA: npcm7xx_smbus_write_sda(s, value); return;
    case NPCM7XX_SMB_ST: npcm7xx_smbus_write_st(s, value); return;
    case NPCM7XX_SMB_CST: npcm7xx_smbus_write_cst(s, value); return;
    case NPCM7XX_SMB_CTL1: npcm7xx_smbus_write_ctl1(s, value); return;
    case NPCM7XX_SMB_ADDR1: s->addr[0] = value; return;
    case NPCM7XX_SMB_CTL2: npcm7xx_smbus_write_ctl2(s, value); return;
    case NPCM7XX_SMB_ADDR2: s->addr[1] = value; return;
    case NPCM7XX_SMB_CTL3: npcm7xx_smbus_write_ctl3(s, value); return;
    case NPCM7XX_SMB_CST2:
    case NPCM7XX_SMB_VER:
        log_guest_error("%s: write to read-only reg: offset 0x%" PRIx64, npcm7xx_smbus_path(s).c_str(),
                        uint64_t(offset));
        return;
    case NPCM7XX_SMB_CST3: npcm7xx_smbus_write_cst3(s, value); return;
    default: break;
    }
    if (!bank1) {
        switch (offset) {
        case NPCM7XX_SMB_ADDR3 ... NPCM7XX_SMB_ADDR10:
            s->addr[npcm7xx_smbus_bank0_addr_index[offset - NPCM7XX_SMB_ADDR3]] = value;
            return;
        case NPCM7XX_SMB_CTL4: s->ctl4 = value; return;
        case NPCM7XX_SMB_CTL5: s->ctl5 = value; return;
        case NPCM7XX_SMB_SCLLT: s->scllt = value; return;
        case NPCM7XX_SMB_FIF_CTL: npcm7xx_smbus_write_fif_ctl(s, value); return;
        case NPCM7XX_SMB_SCLHT: s->sclht = value; return;
        default: break;
        }
    } else {
        switch (offset) {
        case NPCM7XX_SMB_FIF_CTS: npcm7xx_smbus_write_fif_cts(s, value); return;
        case NPCM7XX_SMB_FAIR_PER: s->fair_per = value; return;
        case NPCM7XX_SMB_TXF_CTL: s->txf_ctl = value; return;
        case NPCM7XX_SMB_T_OUT: npcm7xx_smbus_write_t_out(s, value); return;
        case NPCM7XX_SMB_TXF_STS: npcm7xx_smbus_write_txf_sts(s, value); return;
        case NPCM7XX_SMB_RXF_STS: npcm7xx_smbus_write_rxf_sts(s, value); return;
        case NPCM7XX_SMB_RXF_CTL: npcm7xx_smbus_write_rxf_ctl(s, value); return;
        default: break;
        }
    }
    log_guest_error("%s: write to invalid offset 0x%" PRIx64, npcm7xx_smbus_path(s).c_str(), uint64_t(offset));
}

constexpr MemoryRegionOps npcm7xx_smbus_ops{
    .read = hook<npcm7xx_smbus_read>,
    .write = hook<npcm7xx_smbus_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 1, .unaligned = false},
};

void npcm7xx_smbus_enter_reset(NPCM7xxSMBusState* s, ResetType) {
    // The data register keeps its value.
    s->st = 0;
    s->cst = 0x10;
    s->cst2 = 0;
    s->cst3 = 0;
    s->ctl1 = 0;
    s->ctl2 = 0;
    // Equal to CTL3_LINES; npcm7xx_smbus_write_ctl3 preserves these bits from here on. Bank 0 is
    // selected.
    s->ctl3 = 0xc0;
    s->ctl4 = 0x07;
    s->ctl5 = 0;
    memset(s->addr, 0, sizeof(s->addr));
    s->scllt = 0;
    s->sclht = 0;
    s->fif_ctl = 0;
    s->fif_cts = 0;
    s->fair_per = 0;
    s->txf_ctl = 0;
    s->t_out = 0x3f;
    s->txf_sts = 0;
    s->rxf_sts = 0;
    // A receive threshold of one byte, with LAST and the threshold interrupt off.
    s->rxf_ctl = 0x01;
    memset(s->rx_fifo, 0, sizeof(s->rx_fifo));
    s->rx_cur = 0;
    s->status = NPCM7XX_SMBUS_STATUS_IDLE;
}

// Lowers the line directly, since npcm7xx_smbus_update_irq does nothing once the enter phase has
// cleared INTEN.
void npcm7xx_smbus_hold_reset(NPCM7xxSMBusState* s) { zova_irq_lower(s->irq); }

void npcm7xx_smbus_init(NPCM7xxSMBusState* s) {
    sysbus_init_irq(s, &s->irq);
    // The window is 4 KiB, but the registers end at 0x1f; accesses beyond that reach the handlers
    // and are logged as invalid.
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_smbus_ops, s, "regs", 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
    s->bus = i2c_init_bus(s, "i2c-bus");
}

constexpr VMStateField npcm7xx_smbus_fields[] = {
    VMSTATE(NPCM7xxSMBusState, sda),      VMSTATE(NPCM7xxSMBusState, st),      VMSTATE(NPCM7xxSMBusState, cst),
    VMSTATE(NPCM7xxSMBusState, cst2),     VMSTATE(NPCM7xxSMBusState, cst3),    VMSTATE(NPCM7xxSMBusState, ctl1),
    VMSTATE(NPCM7xxSMBusState, ctl2),     VMSTATE(NPCM7xxSMBusState, ctl3),    VMSTATE(NPCM7xxSMBusState, ctl4),
    VMSTATE(NPCM7xxSMBusState, ctl5),     VMSTATE(NPCM7xxSMBusState, addr),    VMSTATE(NPCM7xxSMBusState, scllt),
    VMSTATE(NPCM7xxSMBusState, sclht),    VMSTATE(NPCM7xxSMBusState, fif_ctl), VMSTATE(NPCM7xxSMBusState, fif_cts),
    VMSTATE(NPCM7xxSMBusState, fair_per), VMSTATE(NPCM7xxSMBusState, txf_ctl), VMSTATE(NPCM7xxSMBusState, t_out),
    VMSTATE(NPCM7xxSMBusState, txf_sts),  VMSTATE(NPCM7xxSMBusState, rxf_sts), VMSTATE(NPCM7xxSMBusState, rxf_ctl),
    VMSTATE(NPCM7xxSMBusState, rx_fifo),  VMSTATE(NPCM7xxSMBusState, rx_cur),
};

int npcm7xx_smbus_post_load(NPCM7xxSMBusState* s, int) {
    // The FIFO index comes from the stream.
    if (s->rx_cur >= NPCM7XX_SMBUS_FIFO_SIZE) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateDescription vmstate_npcm7xx_smbus{
    .name = TYPE_NPCM7XX_SMBUS,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<npcm7xx_smbus_post_load>,
    .fields = npcm7xx_smbus_fields,
};

void npcm7xx_smbus_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx System Management Bus";
    dc->vmsd = &vmstate_npcm7xx_smbus;
    // Reset is split in two: the enter phase sets the device's own fields, and the hold phase then
    // drives the interrupt line, which leads outside the device.
    rc->phases.enter = hook<npcm7xx_smbus_enter_reset>;
    rc->phases.hold = hook<npcm7xx_smbus_hold_reset>;
}

const TypeRegistration<NPCM7xxSMBusState> npcm7xx_smbus_type{{
    .name = TYPE_NPCM7XX_SMBUS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_smbus_init>,
    .class_init = hook<npcm7xx_smbus_class_init>,
}};

}  // namespace
}  // namespace zova
