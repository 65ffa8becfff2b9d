// The KD7354A UART: a data register that sends at once while the character device takes bytes, a transmit FIFO in
// which those that it cannot take wait until it has room, a receive FIFO that the guest pops a byte at a time, line
// settings passed on to the character device, and a receive timeout of some character times.

#include "hw/char/kd7354a_uart.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/char_tx_fifo.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the UART as a table of 32-bit registers beside a receive ring and a queue of bytes
// waiting to be sent. Guest accesses go through the read and write maps, whose hooks pop received
// bytes, push sent ones and renew the line settings. The character device comes in through the
// can-receive, receive and event callbacks, and a virtual-clock timer marks a quiet spell after
// received bytes. These paths record their outcome in STS0, STS1 and STS2, and
// kd7354a_uart_update_irq derives the interrupt level from the registers, so counts and status
// bits must be current before it is called.
enum Reg : unsigned {
    UART_TXD,
    UART_RXD,
    UART_STS0,
    UART_STS1,
    UART_IEN,
    UART_ICLR,
    UART_CTRL0,
    UART_CTRL1,
    UART_CTRL2,
    UART_CKD0,
    UART_CKD1,
    UART_STS2,
    UART_DSPWAIT,
    UART_SFCTL,
    UART_XCMD,
    UART_ESCAPE,
    UART_VERSION,
    UART_REG_COUNT,
};

// Indexed by Reg, so the order must follow the enum. STS0 starts as 0x9802, which is TX_DONE,
// RX_FULL_EMPTY, RX_STORING and TX; CTRL0 starts as 0x3c, which kd7354a_uart_set_params reads as 8
// data bits, no parity and 1 stop bit.
constexpr std::array<uint32_t, UART_REG_COUNT> reset_values = {
    0, 0, 0x9802, 0, 0, 0, 0x3c, 0, 0x8, 0x54a, 0x54a, 0, 1, 0, 0x1113, 0x77, 0x700,
};

constexpr uint32_t BIT(int n) { return 1u << n; }

// UART_STS0.
constexpr uint32_t STS0_RX_THRESHOLD = BIT(0);
constexpr uint32_t STS0_TX = BIT(1);
constexpr uint32_t STS0_RX_OVERRUN = BIT(4);
constexpr uint32_t STS0_RX_MORE = BIT(5);
constexpr uint32_t STS0_BREAK = BIT(7);
constexpr uint32_t STS0_RX_STORING = BIT(11);
// One bit serves both ends: fifo_store sets it when the ring becomes full, kd7354a_uart_pop when
// it is empty.
constexpr uint32_t STS0_RX_FULL_EMPTY = BIT(12);
constexpr uint32_t STS0_RX_TIMEOUT = BIT(13);
constexpr uint32_t STS0_BIT14 = BIT(14);
constexpr uint32_t STS0_TX_DONE = BIT(15);
// UART_STS2.
constexpr uint32_t STS2_RX_THRESHOLD = BIT(0);
constexpr uint32_t STS2_TX = BIT(1);
constexpr uint32_t STS2_RX_TIMEOUT = BIT(13);
// UART_IEN.
constexpr uint32_t IEN_RX = BIT(0);
constexpr uint32_t IEN_TX = BIT(1);
constexpr uint32_t IEN_BREAK = BIT(7);
constexpr uint32_t IEN_TIMEOUT = BIT(13);
// UART_CTRL0.
constexpr uint32_t CTRL0_DIRECT = BIT(15);

// STS1 packs both counts: received bytes in bits 0 to 6, waiting transmit bytes in bits 8 to 15.
constexpr uint32_t STS1_RX_COUNT = 0x7f;
constexpr uint32_t STS1_TX_COUNT = 0xff00;

constexpr uint32_t UART_SPEED = 115200;

// A ring buffer: sp is where the next byte is stored, rp where the next one is taken, and equal
// positions mean empty. It therefore holds at most size - 1 bytes, 15 for the default of 16. Both
// positions must stay below size, because they index data without a further check.
struct KD7354AUARTFifo {
    std::vector<uint8_t> data;
    uint32_t sp = 0;
    uint32_t rp = 0;
    uint32_t size = 16;
};

struct KD7354AUARTState : SysBusDevice {
    MemoryRegion iomem;
    std::array<uint32_t, UART_REG_COUNT> reg{};
    KD7354AUARTFifo rx;
    KD7354AUARTFifo tx;
    Timer timeout_timer;
    // Nanoseconds that one character takes on the line, the unit of the receive timeout.
    // kd7354a_uart_set_params recomputes it from CTRL0.
    uint64_t wordtime = 1041666;
    CharFrontEnd chr;
    IRQ* irq = nullptr;
    uint32_t channel = 0;
    uint32_t rx_size = 16;
    uint32_t tx_size = 16;
    /// The bytes that the character device has not taken yet; `tx` keeps only the configured size.
    CharTxFifo tx_pending;
};

constexpr ObjectCast<KD7354AUARTState> KD7354A_UART{TYPE_KD7354A_UART};

bool direct_mode(const KD7354AUARTState* s) { return s->reg[UART_CTRL0] & CTRL0_DIRECT; }

/// How many bytes the transmit FIFO holds, as many as the transmit count can show.
int32_t kd7354a_uart_tx_depth(const KD7354AUARTState* s) {
    return int32_t(std::min<uint32_t>(s->tx_size, uint32_t(CharTxFifo::MAX_DEPTH)));
}

// The second branch covers a store position that has wrapped: with size 16, sp 2 and rp 14 the
// count is 2 + 16 - 14 = 4.
uint32_t fifo_count(const KD7354AUARTFifo& f) { return f.sp >= f.rp ? f.sp - f.rp : f.sp + f.size - f.rp; }

/// One slot always stays free, so that a full FIFO cannot look empty.
uint32_t fifo_room(const KD7354AUARTFifo& f) { return f.size - 1 - fifo_count(f); }

// Also allocates the buffer, so size must be set first; until this has run, data is empty and
// nothing may be stored.
void fifo_reset(KD7354AUARTFifo& f) {
    f.data.assign(f.size, 0);
    f.sp = 0;
    f.rp = 0;
}

void kd7354a_uart_update_irq(KD7354AUARTState* s);

/// The transmit count follows the waiting bytes, and the done bit says that none wait.
void kd7354a_uart_update_tx(KD7354AUARTState* s) {
    // The count is replaced in place so that the receive count in the low bits survives: 3 waiting
    // bytes put 0x300 into STS1.
    uint32_t* r = s->reg.data();
    r[UART_STS1] = (r[UART_STS1] & ~STS1_TX_COUNT) | ((uint32_t(s->tx_pending.count) << 8) & STS1_TX_COUNT);
    if (char_tx_fifo_empty(&s->tx_pending)) {
        r[UART_STS0] |= STS0_TX_DONE;
    } else {
        r[UART_STS0] &= ~STS0_TX_DONE;
    }
}

// The callback given to the transmit queue at realize. STS0_TX comes back only once nothing waits,
// while the count in STS1 is refreshed for a partly drained queue too. That refresh must precede
// the interrupt update, which compares the count with the threshold.
void kd7354a_uart_tx_drained(KD7354AUARTState* s) {
    if (char_tx_fifo_empty(&s->tx_pending)) {
        s->reg[UART_STS0] |= STS0_TX;
    }
    kd7354a_uart_update_tx(s);
    kd7354a_uart_update_irq(s);
}

void kd7354a_uart_update_irq(KD7354AUARTState* s) {
    uint32_t* r = s->reg.data();
    // The transmit threshold is bits 8 to 14 of CTRL2 and the comparison is strict: a threshold of
    // 4 is met by 3 waiting bytes but not by 4, and a threshold of 0 is never met.
    if ((r[UART_IEN] & IEN_TX) && ((r[UART_STS1] & STS1_TX_COUNT) >> 8) < ((r[UART_CTRL2] >> 8) & 0x7f)) {
        r[UART_STS0] |= STS0_TX;
        r[UART_STS2] |= STS2_TX;
        // With receive interrupts off there is nothing more to evaluate. With them on, control
        // falls through, and the STS0_TX bit just set keeps the line high at the end.
        if (!(r[UART_IEN] & IEN_RX)) {
            zova_set_irq(s->irq, 1);
            return;
        }
    }
    // Strictly more than the threshold in the low byte of CTRL2: with the reset value of 8, the
    // ninth byte meets it. The timeout is then cancelled, since the guest is being told about the
    // bytes already.
    if ((r[UART_IEN] & IEN_RX) && (r[UART_STS1] & STS1_RX_COUNT) > (r[UART_CTRL2] & 0xff)) {
        r[UART_STS2] |= STS2_RX_THRESHOLD;
        r[UART_STS0] |= STS0_RX_THRESHOLD;
        timer_cancel(&s->timeout_timer);
    }
    zova_set_irq(s->irq, r[UART_STS0] != 0);
}

// Pushes the deadline out again on each receive, so the timer measures the quiet time since the
// latest bytes. The length is bits 9 to 13 of CTRL1 in characters, 0 to 31, where 0 turns the
// timeout off. With 10 characters of 86805 ns each, it fires 868050 ns after the last receive.
void kd7354a_uart_timeout_restart(KD7354AUARTState* s) {
    const uint32_t t = (s->reg[UART_CTRL1] >> 9) & 0x1f;
    if (t == 0) {
        timer_cancel(&s->timeout_timer);
        return;
    }
    timer_arm_ns(&s->timeout_timer, zova_clock_now_ns(ZovaClockType::Virtual) + int64_t(t * s->wordtime));
}

void kd7354a_uart_timeout(KD7354AUARTState* s) {
    // With the timeout interrupt disabled, the expiry still counts if the ring is neither marked
    // full nor empty, that is, if it holds some bytes.
    if ((s->reg[UART_IEN] & IEN_TIMEOUT) || !(s->reg[UART_STS0] & STS0_RX_FULL_EMPTY)) {
        s->reg[UART_STS0] |= STS0_RX_TIMEOUT;
        s->reg[UART_STS2] |= STS2_RX_TIMEOUT;
        if (!direct_mode(s)) {
            kd7354a_uart_update_irq(s);
        }
    }
}

// Decodes the line format from CTRL0: bit 1 enables parity and bit 0 makes it odd, bits 2 and 3
// give 5 to 8 data bits, and bits 4 and 5 give one stop bit when both are set, otherwise two. The
// speed is UART_SPEED whatever the clock dividers hold.
void kd7354a_uart_set_params(KD7354AUARTState* s) {
    const uint32_t ctrl0 = s->reg[UART_CTRL0];
    SerialSetParams ssp{};
    ssp.speed = int(UART_SPEED);
    ssp.parity = !(ctrl0 & 2) ? 'N' : (ctrl0 & 1) ? 'O' : 'E';
    ssp.data_bits = int(((ctrl0 >> 2) & 3) + 5);
    ssp.stop_bits = ((ctrl0 >> 4) & 3) == 3 ? 1 : 2;
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp);
    // Start bit, optional parity bit, data bits and stop bits. For the reset value 0x3c that is 1
    // + 0 + 8 + 1 = 10 bits, and 10 * 1000000000 / 115200 gives 86805 ns.
    const uint64_t frame = 1 + ((ctrl0 & 2) ? 1 : 0) + uint64_t(ssp.data_bits) + uint64_t(ssp.stop_bits);
    s->wordtime = frame * NANOSECONDS_PER_SECOND / UART_SPEED;
}

// The caller must have made sure there is room. Storing into a full ring would move sp onto rp,
// and the ring would then count as empty. Both callers, receive and break, check fifo_room first.
void fifo_store(KD7354AUARTState* s, uint8_t value) {
    KD7354AUARTFifo& f = s->rx;
    f.data[f.sp] = value;
    f.sp = (f.sp + 1) % f.size;
    s->reg[UART_STS1] = (s->reg[UART_STS1] & ~STS1_RX_COUNT) | (fifo_count(f) & STS1_RX_COUNT);
    if (fifo_room(f) == 0) {
        s->reg[UART_STS0] &= ~STS0_BIT14;
        s->reg[UART_STS0] |= STS0_RX_FULL_EMPTY;
    }
}

// Offers exactly the free slots, so a full ring or direct mode holds the back end off.
// kd7354a_uart_pop asks it to try again once a slot is free.
int kd7354a_uart_can_receive(KD7354AUARTState* s) { return direct_mode(s) ? 0 : int(fifo_room(s->rx)); }

void kd7354a_uart_receive(KD7354AUARTState* s, const uint8_t* buf, int size) {
    s->reg[UART_STS0] |= STS0_RX_STORING;
    // Direct mode bypasses the ring: the first byte goes straight to the RXD register and the rest
    // of the buffer is not used.
    if (direct_mode(s)) {
        if (size > 0) {
            s->reg[UART_RXD] = buf[0];
        }
        s->reg[UART_STS0] &= ~STS0_RX_STORING;
        return;
    }
    uint32_t n = uint32_t(std::max(size, 0));
    // More bytes than announced room are cut rather than wrapped: the first ones that fit are
    // kept, the others are dropped and the overrun bit records it.
    if (n > fifo_room(s->rx)) {
        s->reg[UART_STS0] |= STS0_RX_OVERRUN | STS0_RX_STORING;
        n = fifo_room(s->rx);
    }
    for (uint32_t i = 0; i < n; i++) {
        fifo_store(s, buf[i]);
    }
    kd7354a_uart_timeout_restart(s);
    s->reg[UART_STS0] &= ~STS0_RX_STORING;
}

// Events other than a break are ignored, and so is a break while its interrupt is disabled. An
// accepted break puts a 0 byte into the ring, so the guest finds it in order among the received
// data, and sets STS0_BREAK even if that byte did not fit.
void kd7354a_uart_event(KD7354AUARTState* s, CharEvent event) {
    if (event != CHAR_EVENT_BREAK || !(s->reg[UART_IEN] & IEN_BREAK)) {
        return;
    }
    // A break needs room in the FIFO as any byte does; without it, it overruns.
    if (fifo_room(s->rx) == 0) {
        s->reg[UART_STS0] |= STS0_RX_OVERRUN;
    } else {
        fifo_store(s, 0);
    }
    s->reg[UART_STS0] |= STS0_BREAK;
    if (!direct_mode(s)) {
        kd7354a_uart_update_irq(s);
    }
}

// Takes the oldest byte and brings the receive count and the status bits in line with what is
// left. An empty ring and direct mode both give 0, so the guest has to tell a real 0 byte from no
// data by the status registers.
uint32_t kd7354a_uart_pop(KD7354AUARTState* s) {
    if (direct_mode(s)) {
        return 0;
    }
    KD7354AUARTFifo& f = s->rx;
    uint32_t value = 0;
    if (fifo_count(f) == 0) {
        s->reg[UART_STS0] |= STS0_RX_FULL_EMPTY;
        s->reg[UART_STS0] &= ~STS0_RX_MORE;
    } else {
        value = f.data[f.rp];
        f.rp = (f.rp + 1) % f.size;
        const uint32_t count = fifo_count(f);
        s->reg[UART_STS1] = (s->reg[UART_STS1] & ~STS1_RX_COUNT) | (count & STS1_RX_COUNT);
        if (count == 0) {
            s->reg[UART_STS0] &= ~STS0_BIT14;
            s->reg[UART_STS0] |= STS0_RX_FULL_EMPTY;
            s->reg[UART_STS0] &= ~STS0_RX_MORE;
        } else {
            // Bytes remain and a slot was just freed, so the ring is neither full nor empty now.
            s->reg[UART_STS0] &= ~STS0_RX_FULL_EMPTY;
            s->reg[UART_STS0] |= STS0_RX_MORE;
        }
    }
    // Must follow the move of rp: the back end may ask kd7354a_uart_can_receive again, and only
    // then does that report the freed slot.
    zova_chr_fe_accept_input(&s->chr);
    return value;
}

// ---- Registers ----
//
// A read anywhere within a word gives the word's register; only a read of RXD at its own offset takes a byte from
// the receive FIFO. Writes reach a register only at its own offset. Other offsets read 0 and ignore writes.

constexpr hwaddr RXD_OFFSET = 0x04;
// The clear bits sit at the same positions as the STS0 and STS2 bits they clear.
constexpr uint32_t ICLR_TX = BIT(1);
constexpr uint32_t ICLR_RX_TIMEOUT = BIT(13);

template <unsigned Reg>
constexpr auto uart_reg = register_field<&KD7354AUARTState::reg, Reg>;

// Runs after the row has fetched the stored word. At offset 4 the popped byte replaces that word;
// at offset 5, for instance, the stored word is returned and the ring stays as it is.
uint32_t kd7354a_uart_rxd_read(KD7354AUARTState* s, hwaddr offset, uint32_t value) {
    return offset == RXD_OFFSET ? kd7354a_uart_pop(s) : value;
}

// The last row stands for the 15 registers from STS0 through VERSION, which read back as stored. A
// register added to the enum falls into it through UART_REG_COUNT.
constexpr RegisterRow<KD7354AUARTState> kd7354a_uart_read_rows[] = {
    {.offset = 4 * UART_TXD, .name = "TXD", .field = uart_reg<UART_TXD>},
    {.offset = 4 * UART_RXD, .name = "RXD", .field = uart_reg<UART_RXD>, .post_read = kd7354a_uart_rxd_read},
    {.offset = 4 * UART_STS0, .name = "REGISTERS", .field = uart_reg<UART_STS0>, .count = UART_REG_COUNT - UART_STS0},
};
static_assert(register_rows_cover(kd7354a_uart_read_rows, 4 * UART_REG_COUNT));

// Without a connected back end the byte is discarded and the status keeps saying ready, so a guest
// that polls does not hang. With one, the byte goes to the queue, and the status afterwards shows
// whether it left at once or still waits.
void kd7354a_uart_txd_write(KD7354AUARTState* s, hwaddr, uint32_t, uint32_t value) {
    if (!zova_chr_fe_backend_connected(&s->chr)) {
        return;
    }
    uint32_t* r = s->reg.data();
    const uint8_t ch = uint8_t(value);
    // Checked before any status bit changes, so a lost byte leaves the registers as they were.
    if (char_tx_fifo_full(&s->tx_pending, kd7354a_uart_tx_depth(s))) {
        log_guest_error("kd7354a_uart_write: UART%u: transmit FIFO full, character 0x%x lost\n", s->channel, ch);
        return;
    }
    // Cleared before the push, because the push may send the byte straight away; clearing
    // afterwards could wipe out the ready state that results from it.
    r[UART_STS0] &= ~(STS0_TX | STS0_TX_DONE);
    char_tx_fifo_push(&s->tx_pending, &ch, 1);
    if (char_tx_fifo_empty(&s->tx_pending)) {
        r[UART_STS0] |= STS0_TX;
    }
    // The order matters: the interrupt update reads the transmit count that this call writes.
    kd7354a_uart_update_tx(s);
    kd7354a_uart_update_irq(s);
}

void kd7354a_uart_irq_written(KD7354AUARTState* s, hwaddr, uint32_t, uint32_t) { kd7354a_uart_update_irq(s); }

// Clears the chosen status bits, then evaluates the interrupt afresh, so a condition that still
// holds comes straight back: with IEN_TX set, a threshold of 4 and nothing waiting, STS0_TX is set
// again before the write returns.
void kd7354a_uart_iclr_written(KD7354AUARTState* s, hwaddr, uint32_t, uint32_t value) {
    uint32_t* r = s->reg.data();
    if (value & ICLR_TX) {
        r[UART_STS0] &= ~STS0_TX;
        r[UART_STS2] &= ~STS2_TX;
        kd7354a_uart_update_tx(s);  // the count stays what waits
    }
    if (value & ICLR_RX_TIMEOUT) {
        r[UART_STS0] &= ~(STS0_RX_STORING | STS0_RX_TIMEOUT);
        r[UART_STS2] &= ~STS2_RX_TIMEOUT;
    }
    kd7354a_uart_update_irq(s);
}

void kd7354a_uart_params_written(KD7354AUARTState* s, hwaddr, uint32_t, uint32_t) {
    // The registers are all zero until the first reset loads CKD0 with 0x54a; while it is 0, no
    // settings go to the back end.
    if (s->reg[UART_CKD0]) {
        kd7354a_uart_set_params(s);
    }
}

// CTRL0 and the clock dividers only gain bits.
template <unsigned Reg>
constexpr RegisterRow<KD7354AUARTState> kd7354a_uart_gaining_row(const char* name) {
    // The set alias ORs the written value into the register: writing 0x3 to a CTRL0 of 0x3c gives
    // 0x3f, which is 8 data bits with odd parity. A bit once set, direct mode included, stays
    // until reset.
    return {.offset = 4 * Reg,
            .name = name,
            .field = uart_reg<Reg>,
            .alias = RegisterAlias::Set,
            .post_write = kd7354a_uart_params_written};
}

constexpr RegisterRow<KD7354AUARTState> kd7354a_uart_write_rows[] = {
    {.offset = 4 * UART_TXD, .name = "TXD", .post_write = kd7354a_uart_txd_write},
    {.offset = 4 * UART_IEN, .name = "IEN", .field = uart_reg<UART_IEN>, .post_write = kd7354a_uart_irq_written},
    {.offset = 4 * UART_ICLR, .name = "ICLR", .field = uart_reg<UART_ICLR>, .post_write = kd7354a_uart_iclr_written},
    kd7354a_uart_gaining_row<UART_CTRL0>("CTRL0"),
    {.offset = 4 * UART_CTRL1, .name = "CTRL1", .field = uart_reg<UART_CTRL1>},
    {.offset = 4 * UART_CTRL2, .name = "CTRL2", .field = uart_reg<UART_CTRL2>},
    kd7354a_uart_gaining_row<UART_CKD0>("CKD0"),
    kd7354a_uart_gaining_row<UART_CKD1>("CKD1"),
};
static_assert(register_rows_valid(kd7354a_uart_write_rows));

// Given to both maps so that accesses to offsets without a row pass silently.
void kd7354a_uart_log_nothing(const char*, hwaddr, bool) {}

// Word access is what lets narrow reads inside a word find its row. The write map leaves it out,
// so there the offset must match exactly.
constexpr RegisterMap<KD7354AUARTState> kd7354a_uart_read_map{
    .rows = kd7354a_uart_read_rows, .word_access = true, .log_bad_offset = kd7354a_uart_log_nothing};
constexpr RegisterMap<KD7354AUARTState> kd7354a_uart_write_map{.rows = kd7354a_uart_write_rows,
                                                               .log_bad_offset = kd7354a_uart_log_nothing};

uint64_t kd7354a_uart_read(KD7354AUARTState* s, hwaddr offset, unsigned size) {
    return register_map_read(kd7354a_uart_read_map, s, offset, size);
}

void kd7354a_uart_write(KD7354AUARTState* s, hwaddr offset, uint64_t value, unsigned size) {
    register_map_write(kd7354a_uart_write_map, s, offset, uint32_t(value), size);
}

constexpr MemoryRegionOps kd7354a_uart_ops{
    .read = hook<kd7354a_uart_read>,
    .write = hook<kd7354a_uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Runs before the properties are set, so only the parts that do not depend on them belong here;
// the FIFOs wait for realize. The region's 0x44 bytes are the 17 registers of 4 bytes each.
void kd7354a_uart_init(KD7354AUARTState* s) {
    s->wordtime = 1041666;
    memory_region_init_with_ops(&s->iomem, s, &kd7354a_uart_ops, s, TYPE_KD7354A_UART, 0x44);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void kd7354a_uart_realize(KD7354AUARTState* s, Error** errp) {
    // With one slot kept free, a ring of size 1 could never hold a byte, and size 0 would make the
    // modulo in fifo_store divide by zero.
    if (s->rx_size < 2 || s->tx_size < 2) {
        error_set_msg(errp, "FIFO sizes must be at least 2");
        return;
    }
    s->rx.size = s->rx_size;
    s->tx.size = s->tx_size;
    fifo_reset(s->rx);
    fifo_reset(s->tx);
    char_tx_fifo_init(&s->tx_pending, &s->chr, kd7354a_uart_tx_depth(s), {kd7354a_uart_tx_drained, s});
    timer_setup(&s->timeout_timer, ZovaClockType::Virtual, SCALE_NS, [s] { kd7354a_uart_timeout(s); });
    // Comes last because the back end may deliver bytes from here on, and the receive path needs
    // the ring's buffer and the timer to be ready.
    zova_chr_fe_set_handlers(&s->chr, {kd7354a_uart_can_receive, s}, {kd7354a_uart_receive, s}, {kd7354a_uart_event, s},
                             nullptr, nullptr, true);
}

void kd7354a_uart_reset(KD7354AUARTState* s) {
    s->reg = reset_values;
    fifo_reset(s->rx);
    fifo_reset(s->tx);
    char_tx_fifo_clear(&s->tx_pending);
    // Back to the state of power-on: the line low until the guest's first interrupt update, and no receive
    // timeout left over for bytes the reset dropped.
    timer_cancel(&s->timeout_timer);
    // Set directly rather than through kd7354a_uart_update_irq, which would raise the line, since
    // STS0 is 0x9802 after a reset.
    zova_set_irq(s->irq, 0);
}

/// The FIFO positions index its buffer.
int kd7354a_uart_post_load(KD7354AUARTState* s, int) {
    // The size is not in the stream but comes from this device's own property, so positions saved
    // by a device with a larger FIFO can lie outside this one.
    if (s->rx.sp >= s->rx.size || s->rx.rp >= s->rx.size) {
        return -EINVAL;
    }
    // Neither the character time nor the back end's settings are saved, so both are rebuilt from
    // CTRL0. This has to precede the timeout restart, which multiplies by the character time.
    if (s->reg[UART_CKD0]) {
        kd7354a_uart_set_params(s);
    }
    // The timer's deadline is not saved either, so a full timeout period starts anew after
    // loading.
    kd7354a_uart_timeout_restart(s);
    return 0;
}

constexpr VMStateField kd7354a_uart_fifo_fields[] = {
    VMSTATE(KD7354AUARTFifo, sp),
    VMSTATE(KD7354AUARTFifo, rp),
    VMSTATE(KD7354AUARTFifo, data),
};
constexpr VMStateDescription kd7354a_uart_fifo_vmstate{
    .name = "kd7354a.uart.fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = kd7354a_uart_fifo_fields,
};

// The waiting bytes travel in a subsection of their own, which is written only when there are
// some.
bool kd7354a_uart_tx_needed(KD7354AUARTState* s) { return !char_tx_fifo_empty(&s->tx_pending); }

constexpr VMStateField kd7354a_uart_tx_fields[] = {
    VMSTATE_STRUCT(KD7354AUARTState, tx_pending, char_tx_fifo_vmstate),
};
constexpr VMStateDescription kd7354a_uart_tx_vmstate{
    .name = "kd7354a.uart/tx",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<kd7354a_uart_tx_needed>,
    .fields = kd7354a_uart_tx_fields,
};
constexpr const VMStateDescription* kd7354a_uart_subsections[] = {&kd7354a_uart_tx_vmstate};

constexpr VMStateField kd7354a_uart_fields[] = {
    VMSTATE_STRUCT(KD7354AUARTState, rx, kd7354a_uart_fifo_vmstate),
    VMSTATE(KD7354AUARTState, reg),
};
constexpr VMStateDescription kd7354a_uart_vmstate{
    .name = TYPE_KD7354A_UART,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<kd7354a_uart_post_load>,
    .fields = kd7354a_uart_fields,
    .subsections = kd7354a_uart_subsections,
};

constexpr Property kd7354a_uart_properties[] = {
    PROPERTY(KD7354AUARTState, chr, "chardev"),
    PROPERTY(KD7354AUARTState, channel, "channel", 0),
    PROPERTY(KD7354AUARTState, rx_size, "rx-size", 16),
    PROPERTY(KD7354AUARTState, tx_size, "tx-size", 16),
};

void kd7354a_uart_class_init(DeviceClass* dc) {
    dc->realize = hook<kd7354a_uart_realize>;
    dc->reset = hook<kd7354a_uart_reset>;
    dc->vmsd = &kd7354a_uart_vmstate;
    device_class_set_props(dc, kd7354a_uart_properties);
}

const TypeRegistration<KD7354AUARTState> kd7354a_uart_type{{
    .name = TYPE_KD7354A_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<kd7354a_uart_init>,
    .class_init = hook<kd7354a_uart_class_init>,
}};

}  // namespace

// The properties have to be set before realize, which allocates the FIFOs from them. One size
// serves both directions, and a size below 2 makes realize fail, which ends the program through
// error_fatal.
Device* kd7354a_uart_create(hwaddr addr, uint32_t fifo_size, uint32_t channel, Chardev* chr, IRQ* irq) {
    KD7354AUARTState* dev = KD7354A_UART(sysbus_new(TYPE_KD7354A_UART));
    zdev_prop_set_chr(dev, "chardev", chr);
    zdev_prop_set_uint32(dev, "channel", channel);
    zdev_prop_set_uint32(dev, "rx-size", fifo_size);
    zdev_prop_set_uint32(dev, "tx-size", fifo_size);
    sysbus_realize_and_unref(dev, &error_fatal);
    if (addr != hwaddr(-1)) {
        sysbus_mmio_map(dev, 0, addr);
    }
    sysbus_connect_irq(dev, 0, irq);
    return dev;
}

}  // namespace zova
