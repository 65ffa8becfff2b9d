// The LAN9118 Ethernet controller. The guest pushes command words and frame data into the transmit data FIFO
// and pops frame data and status words from the receive FIFOs. The MAC's registers and the PHY are reached
// through command and data register pairs; a small serial EEPROM holds the MAC address. With "mode_16bit" the
// bus is 16 bits wide, and two half-word accesses make one register access.

#include "hw/net/lan9118.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/async/clock.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/config.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Interrupt bits of INT_STS and INT_EN.
constexpr uint32_t SW_INT = 1u << 31;
// lan9118_receive never sets this bit. do_mac_write raises it when the guest clears MAC_CR_RXEN
// while it was set, as notice that reception has ended.
constexpr uint32_t RXSTOP_INT = 1u << 24;
constexpr uint32_t TX_IOC_INT = 1u << 21;
constexpr uint32_t GPT_INT = 1u << 19;
constexpr uint32_t PHY_INT = 1u << 18;
constexpr uint32_t RXE_INT = 1u << 14;
constexpr uint32_t TDFO_INT = 1u << 10;
constexpr uint32_t TSFF_INT = 1u << 8;
constexpr uint32_t TSFL_INT = 1u << 7;
constexpr uint32_t RXDF_INT = 1u << 6;
constexpr uint32_t RSFL_INT = 1u << 3;

// Bits of IRQ_CFG. The guest can write IRQ_EN, IRQ_POL and IRQ_TYPE; IRQ_INT is worked out by
// lan9118_update and a register write leaves it alone.
constexpr uint32_t IRQ_INT = 0x00001000;
constexpr uint32_t IRQ_EN = 0x00000100;
constexpr uint32_t IRQ_POL = 0x00000010;
constexpr uint32_t IRQ_TYPE = 0x00000001;

// Flags of transmit command A, the first word of each segment. tx_fifo_push masks the word with
// 0x831f37ff before storing it, and all three flags survive that mask.
constexpr uint32_t TX_CMD_A_IOC = 1u << 31;
constexpr uint32_t TX_CMD_A_FIRST_SEG = 1u << 13;
constexpr uint32_t TX_CMD_A_LAST_SEG = 1u << 12;

// MAC_CR bits.
constexpr uint32_t MAC_CR_RXALL = 0x80000000;
// The address filter bits from here to MAC_CR_BCAST are tested in lan9118_filter. Note that
// MAC_CR_BCAST works in the negative: set, it rejects broadcast frames.
constexpr uint32_t MAC_CR_MCPAS = 0x00080000;
constexpr uint32_t MAC_CR_PRMS = 0x00040000;
constexpr uint32_t MAC_CR_INVFILT = 0x00020000;
constexpr uint32_t MAC_CR_HO = 0x00008000;
constexpr uint32_t MAC_CR_HPFILT = 0x00002000;
constexpr uint32_t MAC_CR_BCAST = 0x00000800;
constexpr uint32_t MAC_CR_RXEN = 0x00000004;

// A change of this bit in GPT_CFG starts or stops the timer; the low 16 bits of the same register
// are the count to load.
constexpr uint32_t GPT_TIMER_EN = 0x20000000;

constexpr int TX_FIFO_WORDS = 4608;
// Must stay a power of two, because the head and the insert position of the transmit status ring
// wrap by masking with this size less one.
constexpr int TX_STATUS_FIFO_SIZE = 512;
// This and RX_FIFO_MAX are array capacities. The receive rings wrap at rx_status_fifo_size and
// rx_fifo_size, which lan9118_reset sets to the smaller 176 and 2640.
constexpr int RX_STATUS_FIFO_MAX = 896;
constexpr int RX_FIFO_MAX = 3360;
// Slots for the sizes of queued frames. The shortest accepted frame, 14 bytes, takes five FIFO
// words with its CRC, so even a FIFO of 3360 words holds 672 frames at most and the queue cannot
// run into itself.
constexpr int RX_PACKET_SIZES = 1024;
constexpr int TX_DATA_BYTES = 2048;

/// A free-running counter ticks every 40 ns.
constexpr int64_t FREE_RUN_NS = 40;

// Byte offsets in the register window. The data ports have no entry here: offsets below 0x20 pop
// receive data and 0x20 to 0x3f push transmit data, and both are handled before the register
// switches.
enum Reg : hwaddr {
    RX_STATUS_FIFO = 0x40,
    RX_STATUS_FIFO_PEEK = 0x44,
    TX_STATUS_FIFO = 0x48,
    TX_STATUS_FIFO_PEEK = 0x4c,
    ID_REV = 0x50,
    IRQ_CFG = 0x54,
    INT_STS = 0x58,
    INT_EN = 0x5c,
    BYTE_TEST = 0x64,
    FIFO_INT = 0x68,
    RX_CFG = 0x6c,
    TX_CFG = 0x70,
    HW_CFG = 0x74,
    RX_DP_CTRL = 0x78,
    RX_FIFO_INF = 0x7c,
    TX_FIFO_INF = 0x80,
    PMT_CTRL = 0x84,
    GPIO_CFG = 0x88,
    GPT_CFG = 0x8c,
    GPT_CNT = 0x90,
    WORD_SWAP = 0x98,
    FREE_RUN = 0x9c,
    RX_DROP = 0xa0,
    MAC_CSR_CMD = 0xa4,
    MAC_CSR_DATA = 0xa8,
    AFC_CFG = 0xac,
    E2P_CMD = 0xb0,
    E2P_DATA = 0xb4,
};

// Indexes of the MAC's own registers. They are not on the bus: the guest puts the index in the low
// four bits of MAC_CSR_CMD and the value passes through MAC_CSR_DATA.
enum MacReg : int {
    MAC_CR = 1,
    MAC_ADDRH = 2,
    MAC_ADDRL = 3,
    MAC_HASHH = 4,
    MAC_HASHL = 5,
    MAC_MII_ACC = 6,
    MAC_MII_DATA = 7,
    MAC_FLOW = 8,
    MAC_VLAN1 = 9,
};

// What the next word pushed to the transmit port means: command A, then command B, then data. The
// values are stored in the migration stream and lan9118_post_load checks their range, so keep the
// numbering contiguous.
enum TxState : uint32_t { TX_IDLE = 0, TX_B = 1, TX_DATA = 2 };

/// The frame that the transmit state machine is assembling.
struct LAN9118Packet {
    // Kept as a plain integer so that it can be migrated; it holds a TxState.
    uint32_t state = TX_IDLE;
    uint32_t cmd_a = 0;
    uint32_t cmd_b = 0;
    // Bytes of the current segment still to come, at most 0x7ff at the start. It counts down to
    // zero as data words arrive.
    int32_t buffer_size = 0;
    // Bytes still to be skipped in front of the segment's data, 0 to 31 at the start.
    int32_t offset = 0;
    // Whole words of padding still expected after the data, 0 to 7.
    int32_t pad = 0;
    int32_t fifo_used = 0;
    // Bytes assembled so far over all segments of the frame. Command B of a first segment sets it
    // back to zero; it stops at TX_DATA_BYTES.
    int32_t len = 0;
    std::array<uint8_t, TX_DATA_BYTES> data{};
};

// Adds no fields. net_lan9118_info gives its size as sizeof(NICState), so a field added here needs
// that entry changed too.
struct LAN9118Nic : NICState {};

// All state of one controller. Each ring is a head index plus a count of used entries, so the
// insert position is head plus used, wrapped. Most of the fields are part of the migration stream
// through lan9118_fields.
struct LAN9118State : SysBusDevice {
    LAN9118Nic* nic = nullptr;
    NICConfig conf;
    IRQ* irq = nullptr;
    MemoryRegion mmio;
    PTimerPtr timer;

    // Guest settings together with the derived IRQ_INT bit, which lan9118_update rewrites from
    // int_sts and int_en.
    uint32_t irq_cfg = 0;
    uint32_t int_sts = 0;
    uint32_t int_en = 0;
    uint32_t fifo_int = 0;
    uint32_t rx_cfg = 0;
    uint32_t tx_cfg = 0;
    uint32_t hw_cfg = 0;
    uint32_t pmt_ctrl = 0;
    uint32_t gpio_cfg = 0;
    uint32_t gpt_cfg = 0;
    uint32_t word_swap = 0;
    // Value of free_run_now at the last reset; reading FREE_RUN gives the ticks since then.
    uint32_t free_timer_start = 0;
    uint32_t mac_cmd = 0;
    uint32_t mac_data = 0;
    uint32_t afc_cfg = 0;
    uint32_t e2p_cmd = 0;
    uint32_t e2p_data = 0;

    uint32_t mac_cr = 0;
    uint32_t mac_hashh = 0;
    uint32_t mac_hashl = 0;
    uint32_t mac_mii_acc = 0;
    uint32_t mac_mii_data = 0;
    uint32_t mac_flow = 0;

    uint32_t phy_status = 0;
    uint32_t phy_control = 0;
    uint32_t phy_advertise = 0;
    // Pending PHY events. Reading PHY register 29 returns and clears them; whichever of them
    // phy_int_mask lets through are summed up as PHY_INT in int_sts.
    uint32_t phy_int = 0;
    uint32_t phy_int_mask = 0;

    // Set and cleared by EEPROM commands 2 and 1. While it is zero, the write and erase commands
    // leave the array as it is.
    int32_t eeprom_writable = 0;
    // Byte 0 must be 0xa5 for the contents to count; bytes 1 to 6 then hold the MAC address that
    // each reset loads.
    std::array<uint8_t, 128> eeprom{};

    int32_t tx_fifo_size = 0;
    LAN9118Packet tx_packet;

    int32_t tx_status_fifo_used = 0;
    int32_t tx_status_fifo_head = 0;
    std::array<uint32_t, TX_STATUS_FIFO_SIZE> tx_status_fifo{};

    // Number of slots in use as a ring, not the number of statuses waiting, which is
    // rx_status_fifo_used.
    int32_t rx_status_fifo_size = 0;
    int32_t rx_status_fifo_used = 0;
    int32_t rx_status_fifo_head = 0;
    std::array<uint32_t, RX_STATUS_FIFO_MAX> rx_status_fifo{};

    int32_t rx_fifo_size = 0;
    // Counted in 32-bit words, as are rx_fifo_size and rx_fifo_head.
    int32_t rx_fifo_used = 0;
    int32_t rx_fifo_head = 0;
    std::array<uint32_t, RX_FIFO_MAX> rx_fifo{};

    // Queue of frame lengths in words, which tells rx_fifo_pop where one frame ends in rx_fifo. It
    // grows downwards: both indexes step from 0 to 1023, and equal indexes mean an empty queue.
    int32_t rx_packet_size_head = 0;
    int32_t rx_packet_size_tail = 0;
    std::array<int32_t, RX_PACKET_SIZES> rx_packet_size{};

    // Progress through the frame being read: zero words to hand out first, data words left, then
    // padding words left. All three at zero means that the next pop must start a new frame.
    int32_t rxp_offset = 0;
    int32_t rxp_size = 0;
    int32_t rxp_pad = 0;
    uint32_t rx_drop = 0;  ///< Frames lost to full receive FIFOs since RX_DROP was last read.

    // Pairing state for 16-bit accesses: the word last addressed, the half-words seen for it, and
    // the halves themselves. Reads and writes are paired independently of each other.
    uint32_t write_word_prev_offset = 0;
    uint32_t write_word_n = 0;
    uint16_t write_word_l = 0;
    uint16_t write_word_h = 0;
    uint32_t read_word_prev_offset = 0;
    uint32_t read_word_n = 0;
    // The register value latched by the first half-word read, from which the second half is
    // served.
    uint32_t read_long = 0;

    // Device property. It chooses the memory callbacks when the device is realized and the value
    // of HW_CFG at reset.
    uint32_t mode_16bit = 0;
};

// Cut to 32 bits, so it wraps about every 172 seconds (2^32 times 40 ns). The reader subtracts
// free_timer_start in unsigned arithmetic, which stays correct over one wrap.
uint32_t free_run_now() { return uint32_t(zova_clock_now_ns(ZovaClockType::Virtual) / FREE_RUN_NS); }

// Works out the interrupt line from int_sts, int_en and irq_cfg. Code that changes one of these
// calls it to bring the line up to date; calling it with nothing changed does no harm.
void lan9118_update(LAN9118State* s) {
    if (s->int_sts & s->int_en) {
        s->irq_cfg |= IRQ_INT;
    } else {
        s->irq_cfg &= ~IRQ_INT;
    }
    // IRQ_INT shows a pending interrupt even with IRQ_EN clear; IRQ_EN gates just the line.
    int level = (s->irq_cfg & IRQ_EN) && (s->irq_cfg & IRQ_INT);
    // The line is active high only when both bits are set. With either one clear, an idle device
    // drives 1 and a pending, enabled interrupt drives 0.
    if ((s->irq_cfg & IRQ_TYPE) == 0 || (s->irq_cfg & IRQ_POL) == 0) {
        level = !level;  // Active low.
    }
    zova_set_irq(s->irq, level);
}

void lan9118_mac_changed(LAN9118State* s) {
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

// Copies the MAC address out of the EEPROM if byte 0 carries the 0xa5 mark. Without the mark the
// current address stays in force.
void lan9118_reload_eeprom(LAN9118State* s) {
    if (s->eeprom[0] != 0xa5) {
        s->e2p_cmd &= ~0x10u;
        return;
    }
    std::copy_n(&s->eeprom[1], 6, s->conf.macaddr.a.begin());
    s->e2p_cmd |= 0x10;
    lan9118_mac_changed(s);
}

// Folds the PHY's masked events into the single PHY_INT bit. The bit also falls again here, once
// the events are read or masked. It updates the line itself because a link change can arrive
// outside a register access.
void phy_update_irq(LAN9118State* s) {
    if (s->phy_int & s->phy_int_mask) {
        s->int_sts |= PHY_INT;
    } else {
        s->int_sts &= ~PHY_INT;
    }
    lan9118_update(s);
}

// Sets status and events from the network backend's present link state. It needs s->nic, so it
// cannot run before lan9118_realize has created it.
void phy_update_link(LAN9118State* s) {
    if (zova_get_queue(s->nic)->link_down) {
        s->phy_status &= ~0x0024u;
        s->phy_int |= 0x10;  // Link down.
    } else {
        s->phy_status |= 0x0024;
        s->phy_int |= 0xc0;  // Link up, autonegotiation done.
    }
    phy_update_irq(s);
}

// Called by the network layer when the backend's link goes up or down.
void lan9118_set_link(NetClientState* nc) { phy_update_link(static_cast<LAN9118State*>(zova_get_nic_opaque(nc))); }

void phy_reset(LAN9118State* s) {
    s->phy_status = 0x7809;
    s->phy_control = 0x3000;
    s->phy_advertise = 0x01e1;
    s->phy_int_mask = 0;
    s->phy_int = 0;
    // Comes last because it adds the link bits to the fresh phy_status and leaves a link event in
    // phy_int. With the mask just cleared, that event raises no interrupt until the guest unmasks
    // it.
    phy_update_link(s);
}

// Serves both as the device reset and as the guest's software reset through HW_CFG bit 0. It needs
// the nic and the timer made by lan9118_realize. The EEPROM contents survive, and so do the
// interrupt type and polarity, which describe how the line is wired.
void lan9118_reset(LAN9118State* s) {
    s->irq_cfg &= (IRQ_TYPE | IRQ_POL);
    s->int_sts = 0;
    s->int_en = 0;
    s->fifo_int = 0x48000000;
    s->rx_cfg = 0;
    s->tx_cfg = 0;
    // Bit 2 tells the guest the bus width: set for 32 bits, clear for 16. Later writes to HW_CFG
    // preserve it.
    s->hw_cfg = s->mode_16bit ? 0x00050000 : 0x00050004;
    s->pmt_ctrl &= 0x45;
    s->gpio_cfg = 0;
    s->tx_fifo_size = TX_FIFO_WORDS;
    s->tx_packet.state = TX_IDLE;
    s->tx_packet.fifo_used = 0;
    s->tx_packet.cmd_a = 0xffffffff;
    s->tx_packet.cmd_b = 0xffffffff;
    s->tx_packet.len = 0;
    // The heads of the rings can stay where they are: with a count of zero, the next entry goes in
    // at the head.
    s->tx_status_fifo_used = 0;
    s->rx_status_fifo_size = 176;
    s->rx_status_fifo_used = 0;
    s->rx_fifo_size = 2640;
    s->rx_fifo_used = 0;
    // Equal indexes empty the size queue, and the zero stored in the head slot marks it as holding
    // no frame.
    s->rx_packet_size_tail = s->rx_packet_size_head;
    s->rx_packet_size[s->rx_packet_size_head] = 0;
    s->rxp_offset = 0;
    s->rxp_size = 0;
    s->rxp_pad = 0;
    s->rx_drop = 0;
    s->mac_cmd = 0;
    s->mac_data = 0;
    s->afc_cfg = 0;
    s->e2p_cmd = 0;
    s->e2p_data = 0;
    s->free_timer_start = free_run_now();

    // The timer may be changed only between begin and commit, which apply the stop and the new
    // count together.
    ptimer_transaction_begin(s->timer.get());
    ptimer_stop(s->timer.get());
    ptimer_set_count(s->timer.get(), 0xffff);
    ptimer_transaction_commit(s->timer.get());
    s->gpt_cfg = 0xffff;

    // Promiscuous, but with MAC_CR_RXEN clear, so no frame is accepted until the guest turns the
    // receiver on.
    s->mac_cr = MAC_CR_PRMS;
    s->mac_hashh = 0;
    s->mac_hashl = 0;
    s->mac_mii_acc = 0;
    s->mac_mii_data = 0;
    s->mac_flow = 0;

    // Forgets a half-finished pair of 16-bit accesses, so the next access counts as a first half.
    s->read_word_n = 0;
    s->write_word_n = 0;

    phy_reset(s);
    s->eeprom_writable = 0;
    // Must follow the clearing of e2p_cmd, since it records its outcome there. An address that the
    // guest set through the MAC registers is replaced here by the one in the EEPROM.
    lan9118_reload_eeprom(s);
}

// Appends one word. The caller must have checked for room: with used below size and head below
// size, their sum is less than twice the size and one subtraction is enough to wrap.
void rx_fifo_push(LAN9118State* s, uint32_t value) {
    int fifo_pos = s->rx_fifo_head + s->rx_fifo_used;
    if (fifo_pos >= s->rx_fifo_size) {
        fifo_pos -= s->rx_fifo_size;
    }
    s->rx_fifo[fifo_pos] = value;
    s->rx_fifo_used++;
}

/// Whether the frame's destination passes the address filter.
bool lan9118_filter(LAN9118State* s, const uint8_t* addr) {
    // The tests go from broad to narrow and the first that applies decides: promiscuous,
    // broadcast, all multicast, exact match, hash.
    if (s->mac_cr & MAC_CR_PRMS) {
        return true;
    }
    if (addr[0] == 0xff && addr[1] == 0xff && addr[2] == 0xff && addr[3] == 0xff && addr[4] == 0xff &&
        addr[5] == 0xff) {
        return (s->mac_cr & MAC_CR_BCAST) == 0;
    }
    bool multicast = addr[0] & 1;
    if (multicast ? (s->mac_cr & MAC_CR_MCPAS) : false) {
        return true;
    }
    // Multicast and unicast each have their own bit for choosing the hash: MAC_CR_HPFILT for
    // multicast, MAC_CR_HO for unicast. MAC_CR_INVFILT turns the result round for the exact match
    // but not for the hash.
    if (multicast ? (s->mac_cr & MAC_CR_HPFILT) == 0 : (s->mac_cr & MAC_CR_HO) == 0) {
        // Perfect filtering.
        const bool match = std::equal(addr, addr + 6, s->conf.macaddr.a.begin());
        return (s->mac_cr & MAC_CR_INVFILT) ? !match : match;
    }
    // The top six bits of the CRC pick one of 64 filter bits. A hash of 37 (0x25) has bit 5 set,
    // so it takes the high register, and its low five bits select bit 5 there.
    const uint32_t hash = net_crc32(addr, 6) >> 26;
    return (((hash & 0x20) ? s->mac_hashh : s->mac_hashl) >> (hash & 0x1f)) & 1;
}

// A frame that finds the receive FIFOs full is lost, and the chip tells of it: RX_DROP counts it (up to its
// largest value) and RXDF_INT is raised; drivers add the count to their statistics.
ssize_t lan9118_rx_dropped(LAN9118State* s) {
    // Stops at the largest value instead of wrapping to zero, which would look like no loss at
    // all.
    if (s->rx_drop != UINT32_MAX) {
        s->rx_drop++;
    }
    s->int_sts |= RXDF_INT;
    lan9118_update(s);
    return -1;
}

// Takes one frame from the network. All checks come before the first push, so a frame is stored
// whole or not at all. Stored, it leaves three traces that must agree: words in rx_fifo, its
// length in rx_packet_size and one status word.
ssize_t lan9118_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    LAN9118State* s = static_cast<LAN9118State*>(zova_get_nic_opaque(nc));
    if ((s->mac_cr & MAC_CR_RXEN) == 0) {
        return -1;
    }
    // The lower limit is the length of an Ethernet header, which also makes the six address bytes
    // readable for the filter. The upper limit keeps the length well within its field in the
    // status word.
    if (size >= 2048 || size < 14) {
        return -1;
    }
    // A frame that does not fit is dropped, as the hardware does when its FIFOs are full.
    if (s->rx_status_fifo_used == s->rx_status_fifo_size) {
        return lan9118_rx_dropped(s);
    }
    const bool filter = lan9118_filter(s, buf);
    if (!filter && (s->mac_cr & MAC_CR_RXALL) == 0) {
        // A frame the filter rejects is reported as taken, without a drop count or an interrupt.
        // With MAC_CR_RXALL it is stored anyway and marked in its status.
        return ssize_t(size);
    }
    const int offset = int((s->rx_cfg >> 8) & 0x1f);
    // Words for the leading bytes, the frame and the four CRC bytes, rounded up. With 2 leading
    // bytes and 60 of frame, (60 + 3 + 2) >> 2 is 16 and one more makes 17, which holds the 66
    // bytes.
    const int n = int(((size + 3 + offset) >> 2) + 1);
    if (s->rx_fifo_size - s->rx_fifo_used < n) {
        return lan9118_rx_dropped(s);
    }
    const uint32_t crc = uint32_t(crc32(~0u, buf, unsigned(size)));
    // The stream is the leading zero bytes, the frame, and its CRC most significant byte first.
    uint32_t val = 0;
    int byte = offset;
    auto put = [&](uint8_t b) {
        // New bytes enter at the top and push older ones down, so after four bytes the first one
        // sits in the low byte of the word.
        val = (val >> 8) | uint32_t(b) << 24;
        if (++byte == 4) {
            rx_fifo_push(s, val);
            val = 0;
            byte = 0;
        }
    };
    for (size_t i = 0; i < size; i++) {
        put(buf[i]);
    }
    for (int i = 0; i < 4; i++) {
        put(uint8_t(crc >> (24 - 8 * i)));
    }
    if (byte) {
        // Moves a partial word down to the low bytes. With 2 bytes left they occupy the upper
        // half, and a shift by 16 brings them to the lower half with zeros above.
        val >>= ((4 - byte) * 8);
        rx_fifo_push(s, val);
    }
    // Queued in words, the unit in which rx_fifo_pop counts. The tail then steps down, from 0
    // round to 1023.
    s->rx_packet_size[s->rx_packet_size_tail] = n;
    s->rx_packet_size_tail = (s->rx_packet_size_tail + RX_PACKET_SIZES - 1) % RX_PACKET_SIZES;

    // The length in the status includes the CRC: a frame of 60 bytes gives 64 << 16, or
    // 0x00400000.
    uint32_t status = uint32_t(size + 4) << 16;
    // Broadcast is tested first because a broadcast address also has the multicast bit set.
    if (buf[0] == 0xff && buf[1] == 0xff && buf[2] == 0xff && buf[3] == 0xff && buf[4] == 0xff && buf[5] == 0xff) {
        status |= 0x00002000;
    } else if (buf[0] & 1) {
        status |= 0x00000400;
    }
    if (!filter) {
        status |= 0x40000000;
    }
    int fifo_pos = s->rx_status_fifo_head + s->rx_status_fifo_used;
    if (fifo_pos >= s->rx_status_fifo_size) {
        fifo_pos -= s->rx_status_fifo_size;
    }
    s->rx_status_fifo[fifo_pos] = status;
    s->rx_status_fifo_used++;
    // The interrupt needs more statuses than the level in the low byte of FIFO_INT. Reset leaves
    // the level at zero, so the first frame raises it.
    if (s->rx_status_fifo_used > int32_t(s->fifo_int & 0xff)) {
        s->int_sts |= RSFL_INT;
    }
    lan9118_update(s);
    return ssize_t(size);
}

// Returns the next word that the guest sees at the data port: zero words for the offset, then the
// frame, then zero words of padding. When the current frame is used up it takes the next length
// from the queue.
uint32_t rx_fifo_pop(LAN9118State* s) {
    // The queue of frame sizes runs down from head to tail; a slot outside it (left by RX_DUMP) holds no frame.
    if (s->rxp_size == 0 && s->rxp_pad == 0 && s->rx_packet_size_head != s->rx_packet_size_tail) {
        s->rxp_size = s->rx_packet_size[s->rx_packet_size_head];
        s->rx_packet_size[s->rx_packet_size_head] = 0;
        // The head moves on only when a real length was found.
        if (s->rxp_size != 0) {
            s->rx_packet_size_head = (s->rx_packet_size_head + RX_PACKET_SIZES - 1) % RX_PACKET_SIZES;
            s->rxp_offset = int32_t((s->rx_cfg >> 10) & 7);
            const int n = s->rxp_offset + s->rxp_size;
            // Pads the read up to a multiple of four or eight words for burst transfers. A frame
            // of 17 words with no offset gets 3 words of padding in the first case (20 in all) and
            // 7 in the second (24).
            switch (s->rx_cfg >> 30) {
            case 1: s->rxp_pad = (-n) & 3; break;
            case 2: s->rxp_pad = (-n) & 7; break;
            default: s->rxp_pad = 0; break;
            }
        }
    }
    uint32_t val = 0;
    if (s->rxp_offset > 0) {
        s->rxp_offset--;
    } else if (s->rxp_size > 0) {
        s->rxp_size--;
        val = s->rx_fifo[s->rx_fifo_head++];
        if (s->rx_fifo_head >= s->rx_fifo_size) {
            s->rx_fifo_head -= s->rx_fifo_size;
        }
        s->rx_fifo_used--;
    } else if (s->rxp_pad > 0) {
        s->rxp_pad--;
    } else {
        // The guest read with no frame left. It gets zero and the receive error interrupt.
        s->int_sts |= RXE_INT;
    }
    lan9118_update(s);
    return val;
}

/// Skips the rest of the frame being read.
void do_rx_fast_forward(LAN9118State* s) {
    s->rxp_pad = 0;
    s->rxp_offset = 0;
    if (s->rxp_size == 0) {
        // Starts the next frame.
        rx_fifo_pop(s);
        s->rxp_pad = 0;
        s->rxp_offset = 0;
    }
    // The rest of a frame is no longer than the FIFO, so a single subtraction wraps the head.
    s->rx_fifo_head += s->rxp_size;
    if (s->rx_fifo_head >= s->rx_fifo_size) {
        s->rx_fifo_head -= s->rx_fifo_size;
    }
    s->rx_fifo_used -= s->rxp_size;
    s->rxp_size = 0;
}

// Hands over the finished frame and queues a transmit status for the guest. tx_fifo_push calls it
// after the last segment's data and padding have arrived.
void do_tx_packet(LAN9118State* s) {
    // Loopback in the PHY sends the frame back to ourselves.
    if (s->phy_control & 0x4000) {
        zova_receive_packet(zova_get_queue(s->nic), s->tx_packet.data.data(), size_t(s->tx_packet.len));
    } else {
        zova_send_packet(zova_get_queue(s->nic), s->tx_packet.data.data(), size_t(s->tx_packet.len));
    }
    // Done before the check for a full status FIFO, so that the data FIFO counts as empty even
    // when no status can be stored.
    s->tx_packet.fifo_used = 0;
    if (s->tx_status_fifo_used == TX_STATUS_FIFO_SIZE) {
        return;  // The status is lost; the frame went.
    }
    // The packet tag; every status bit is clear.
    const uint32_t status = s->tx_packet.cmd_b & 0xffff0000;
    int n = (s->tx_status_fifo_head + s->tx_status_fifo_used) & (TX_STATUS_FIFO_SIZE - 1);
    s->tx_status_fifo[n] = status;
    s->tx_status_fifo_used++;
    // The level for transmit statuses is in bits 16 to 23 of FIFO_INT; as on the receive side, the
    // count must exceed it.
    if (s->tx_status_fifo_used > int32_t((s->fifo_int >> 16) & 0xff)) {
        s->int_sts |= TSFL_INT;
    }
    if (s->tx_status_fifo_used == TX_STATUS_FIFO_SIZE) {
        s->int_sts |= TSFF_INT;
    }
}

// Takes the oldest status. On an empty FIFO it returns whatever the head slot holds and moves
// nothing, so the guest has to look at the count in RX_FIFO_INF first.
uint32_t rx_status_fifo_pop(LAN9118State* s) {
    const uint32_t val = s->rx_status_fifo[s->rx_status_fifo_head];
    if (s->rx_status_fifo_used != 0) {
        s->rx_status_fifo_used--;
        s->rx_status_fifo_head++;
        if (s->rx_status_fifo_head >= s->rx_status_fifo_size) {
            s->rx_status_fifo_head -= s->rx_status_fifo_size;
        }
        // The level interrupt is recomputed by the next update of the status.
    }
    return val;
}

// Like the receive side, an empty FIFO yields the old contents of the head slot and stays
// unchanged.
uint32_t tx_status_fifo_pop(LAN9118State* s) {
    const uint32_t val = s->tx_status_fifo[s->tx_status_fifo_head];
    if (s->tx_status_fifo_used != 0) {
        s->tx_status_fifo_used--;
        s->tx_status_fifo_head = (s->tx_status_fifo_head + 1) & (TX_STATUS_FIFO_SIZE - 1);
    }
    return val;
}

// Consumes one word from the guest and advances the transmit state machine. Each segment is
// command A, command B and then data; segments are gathered in tx_packet until one flagged as last
// completes the frame.
void tx_fifo_push(LAN9118State* s, uint32_t val) {
    // A full FIFO loses the word: the overflow interrupt is flagged and the state machine does not
    // move.
    if (s->tx_packet.fifo_used == s->tx_fifo_size) {
        s->int_sts |= TDFO_INT;
        return;
    }
    LAN9118Packet& p = s->tx_packet;
    switch (p.state) {
    case TX_IDLE:
        p.cmd_a = val & 0x831f37ff;
        p.fifo_used++;
        p.state = TX_B;
        // Bits 0 to 10 give the segment's length in bytes and bits 16 to 20 the number of bytes to
        // skip before it.
        p.buffer_size = int32_t(extract32(p.cmd_a, 0, 11));
        p.offset = int32_t(extract32(p.cmd_a, 16, 5));
        break;
    case TX_B:
        // For a later segment the word just advances the state, so the tag in cmd_b and the bytes
        // gathered so far carry over.
        if (p.cmd_a & TX_CMD_A_FIRST_SEG) {
            // Only the first segment has a command B.
            p.cmd_b = val;
            p.fifo_used++;
            // Words that the offset and the data occupy, rounded up. An offset of 2 and 5 bytes of
            // data take 2 words, so alignment to four words adds 2 words of padding and alignment
            // to eight adds 6.
            const int n = (p.buffer_size + p.offset + 3) >> 2;
            switch ((p.cmd_a >> 24) & 3) {
            case 1: p.pad = (-n) & 3; break;
            case 2: p.pad = (-n) & 7; break;
            default: p.pad = 0; break;
            }
            p.len = 0;
        }
        p.state = TX_DATA;
        break;
    case TX_DATA:
        // A word that lies wholly within the offset is skipped; the last 0 to 3 bytes of offset
        // are removed from the next word below.
        if (p.offset >= 4) {
            p.offset -= 4;
            break;
        }
        if (p.buffer_size <= 0 && p.pad != 0) {
            p.pad--;
        } else {
            // Takes no more bytes than the segment has left. With offset 2 and size 5, the first
            // word drops two bytes and stores two, and the second has n = 3 and stores the last
            // three.
            int n = std::min(4, p.buffer_size + p.offset);
            while (p.offset) {
                val >>= 8;
                n--;
                p.offset--;
            }
            // Bytes beyond the buffer of one frame are dropped rather than stored out of it.
            while (n--) {
                if (p.len < TX_DATA_BYTES) {
                    p.data[size_t(p.len++)] = uint8_t(val);
                }
                val >>= 8;
                p.buffer_size--;
            }
            p.fifo_used++;
        }
        // Checked after each word, so the segment ends on the very word that brings both the data
        // and the padding to zero.
        if (p.buffer_size <= 0 && p.pad == 0) {
            if (p.cmd_a & TX_CMD_A_LAST_SEG) {
                do_tx_packet(s);
            }
            // Raised for any segment that asks for it, whether or not it ends the frame.
            if (p.cmd_a & TX_CMD_A_IOC) {
                s->int_sts |= TX_IOC_INT;
            }
            p.state = TX_IDLE;
        }
        break;
    }
}

// Reads a PHY register on behalf of MAC_MII_ACC. Register 29 has a side effect: it clears the
// pending events and may lower the interrupt. An unknown register is logged and reads as zero.
uint32_t do_phy_read(LAN9118State* s, int reg) {
    switch (reg) {
    case 0: return s->phy_control;
    case 1: return s->phy_status;
    case 2: return 0x0007;
    case 3: return 0xc0d1;
    case 4: return s->phy_advertise;
    case 5: return 0x0f71;
    case 6: return 1;
    case 29: {
        const uint32_t val = s->phy_int;
        s->phy_int = 0;
        phy_update_irq(s);
        return val;
    }
    case 30: return s->phy_int_mask;
    default: log_guest_error("lan9118: error: PHY read reg %d\n", reg); return 0;
    }
}

void do_phy_write(LAN9118State* s, int reg, uint32_t val) {
    switch (reg) {
    case 0:
        // A reset request overrides the rest of the value: phy_reset puts back the default control
        // word and the other bits are ignored.
        if (val & 0x8000) {
            phy_reset(s);
            break;
        }
        s->phy_control = val & 0x7980;
        // Autonegotiation completes at once.
        if (val & 0x1000) {
            s->phy_status |= 0x0020;
        }
        break;
    case 4: s->phy_advertise = (val & 0x2d7f) | 0x80; break;
    case 30:
        s->phy_int_mask = val & 0xff;
        phy_update_irq(s);
        break;
    default: log_guest_error("lan9118: error: PHY write reg %d = 0x%04x\n", reg, unsigned(val)); break;
    }
}

// Writes a MAC register with the value the guest left in MAC_CSR_DATA. It runs when MAC_CSR_CMD
// starts a write, and lan9118_writel updates the interrupt line afterwards.
void do_mac_write(LAN9118State* s, int reg, uint32_t val) {
    switch (reg) {
    case MAC_CR:
        // Only the step from enabled to disabled raises the interrupt; clearing a bit that is
        // already clear does not.
        if ((s->mac_cr & MAC_CR_RXEN) != 0 && (val & MAC_CR_RXEN) == 0) {
            s->int_sts |= RXSTOP_INT;
        }
        s->mac_cr = val & ~0x7f404213u;
        break;
    // The address is split low byte first. For the bytes 1, 2, 3, 4, 5, 6, MAC_ADDRL is 0x04030201
    // and MAC_ADDRH is 0x0605. Writing either half takes effect at once but does not reach the
    // EEPROM.
    case MAC_ADDRH:
        s->conf.macaddr.a[4] = uint8_t(val);
        s->conf.macaddr.a[5] = uint8_t(val >> 8);
        lan9118_mac_changed(s);
        break;
    case MAC_ADDRL:
        for (int i = 0; i < 4; i++) {
            s->conf.macaddr.a[size_t(i)] = uint8_t(val >> (8 * i));
        }
        lan9118_mac_changed(s);
        break;
    case MAC_HASHH: s->mac_hashh = val; break;
    case MAC_HASHL: s->mac_hashl = val; break;
    case MAC_MII_ACC:
        // Bit 0 is not stored. The transfer is finished when the write returns, so a guest that
        // polls this bit finds it clear.
        s->mac_mii_acc = val & 0xffc2;
        // Bit 1 selects a write and bits 6 to 10 the PHY register: 0x102 writes register 4. The
        // data must already be in mac_mii_data; a read leaves its result there.
        if (val & 2) {
            do_phy_write(s, int((val >> 6) & 0x1f), s->mac_mii_data);
        } else {
            s->mac_mii_data = do_phy_read(s, int((val >> 6) & 0x1f));
        }
        break;
    case MAC_MII_DATA: s->mac_mii_data = val & 0xffff; break;
    case MAC_FLOW: s->mac_flow = val & 0xffff0000; break;
    case MAC_VLAN1: break;  // Writing it has no effect here.
    default: log_guest_error("lan9118: Unimplemented MAC register write: %d = 0x%x\n", reg, unsigned(val)); break;
    }
}

uint32_t do_mac_read(LAN9118State* s, int reg) {
    const auto& mac = s->conf.macaddr.a;
    switch (reg) {
    case MAC_CR: return s->mac_cr;
    case MAC_ADDRH: return uint32_t(mac[4]) | uint32_t(mac[5]) << 8;
    case MAC_ADDRL: return load_le<uint32_t>(mac.data());
    case MAC_HASHH: return s->mac_hashh;
    case MAC_HASHL: return s->mac_hashl;
    case MAC_MII_ACC: return s->mac_mii_acc;
    case MAC_MII_DATA: return s->mac_mii_data;
    case MAC_FLOW: return s->mac_flow;
    default: log_guest_error("lan9118: Unimplemented MAC register read: %d\n", reg); return 0;
    }
}

// Carries out an EEPROM command at once. The caller cuts cmd to three bits and addr to seven, so
// the cases cover each command and the address fits the 128 bytes.
void lan9118_eeprom_cmd(LAN9118State* s, int cmd, int addr) {
    s->e2p_cmd = (s->e2p_cmd & 0x10) | uint32_t(cmd) << 28 | uint32_t(addr);
    switch (cmd) {
    case 0: s->e2p_data = s->eeprom[size_t(addr)]; break;
    case 1: s->eeprom_writable = 0; break;
    case 2: s->eeprom_writable = 1; break;
    case 3:
        if (s->eeprom_writable) {
            // Programming can only clear bits, so a byte must be erased to 0xff first. Writing
            // 0x3c to an erased byte gives 0x3c; writing 0x0f over that gives 0x0c.
            s->eeprom[size_t(addr)] &= uint8_t(s->e2p_data);
        }
        break;
    case 4:
        if (s->eeprom_writable) {
            for (uint8_t& b : s->eeprom) {
                b &= uint8_t(s->e2p_data);
            }
        }
        break;
    case 5:
        if (s->eeprom_writable) {
            s->eeprom[size_t(addr)] = 0xff;
        }
        break;
    case 6:
        if (s->eeprom_writable) {
            s->eeprom.fill(0xff);
        }
        break;
    // New EEPROM contents become the active address only through this command or a reset.
    case 7: lan9118_reload_eeprom(s); break;
    }
}

// Runs when the general purpose timer expires.
void lan9118_tick(LAN9118State* s) {
    if (s->int_en & GPT_INT) {
        s->int_sts |= GPT_INT;
    }
    // The timer reloads itself.
    lan9118_update(s);
}

// Performs one full register write. Both bus widths end here, and after a register case the
// interrupt line is brought up to date once at the end.
void lan9118_writel(LAN9118State* s, hwaddr offset, uint64_t val64) {
    uint32_t val = uint32_t(val64);
    offset &= 0xff;
    if (offset >= 0x20 && offset < 0x40) {
        // The TX data port.
        tx_fifo_push(s, val);
        return;
    }
    switch (offset) {
    case IRQ_CFG:
        val &= (IRQ_EN | IRQ_POL | IRQ_TYPE);
        // IRQ_INT is kept from the old value, since the guest may not set or clear it.
        s->irq_cfg = (s->irq_cfg & IRQ_INT) | val;
        break;
    // Writing a one clears that status bit; zeros leave bits alone.
    case INT_STS: s->int_sts &= ~val; break;
    case INT_EN:
        s->int_en = val & ~0x7c001000u;
        // Enabling SW_INT also sets its status bit, which lets software raise an interrupt by
        // itself.
        s->int_sts |= val & SW_INT;
        break;
    case FIFO_INT: s->fifo_int = val; break;
    case RX_CFG:
        if (val & 0x8000) {
            // RX_DUMP: everything received is dropped, also what was half read.
            s->rx_fifo_used = 0;
            s->rx_status_fifo_used = 0;
            s->rx_packet_size_tail = s->rx_packet_size_head;
            s->rx_packet_size[s->rx_packet_size_head] = 0;
            s->rxp_offset = 0;
            s->rxp_size = 0;
            s->rxp_pad = 0;
        }
        // The mask leaves out the dump bit, so it reads back as zero once the dump is done.
        s->rx_cfg = val & 0xcfff1ff0;
        break;
    case TX_CFG:
        if (val & 0x8000) {
            // Bit 15 discards the waiting statuses and bit 14 the frame being assembled. Neither
            // is stored, so both read back as zero.
            s->tx_status_fifo_used = 0;
        }
        if (val & 0x4000) {
            s->tx_packet.state = TX_IDLE;
            s->tx_packet.fifo_used = 0;
            s->tx_packet.cmd_a = 0xffffffff;
        }
        s->tx_cfg = val & 6;
        break;
    case HW_CFG:
        if (val & 1) {
            lan9118_reset(s);  // SRST
        } else {
            s->hw_cfg = (val & 0x003f300) | (s->hw_cfg & 0x4);
        }
        break;
    case RX_DP_CTRL:
        if (val & 0x80000000) {
            do_rx_fast_forward(s);
        }
        break;
    case PMT_CTRL:
        // Bit 10 resets the PHY alone and is not kept in pmt_ctrl.
        if (val & 0x400) {
            phy_reset(s);
        }
        s->pmt_ctrl &= ~0x34eu;
        s->pmt_ctrl |= (val & 0x34e);
        break;
    case GPIO_CFG: s->gpio_cfg = val & 0x7777071f; break;
    case GPT_CFG:
        // Starts or stops the timer when the enable bit changes. At 10000 counts a second, a load
        // of 1000 lasts about 100 ms. Stopping puts the count back to 0xffff.
        if ((s->gpt_cfg ^ val) & GPT_TIMER_EN) {
            ptimer_transaction_begin(s->timer.get());
            if (val & GPT_TIMER_EN) {
                ptimer_set_count(s->timer.get(), val & 0xffff);
                ptimer_run(s->timer.get(), false);
            } else {
                ptimer_stop(s->timer.get());
                ptimer_set_count(s->timer.get(), 0xffff);
            }
            ptimer_transaction_commit(s->timer.get());
        }
        s->gpt_cfg = val & (GPT_TIMER_EN | 0xffff);
        break;
    case WORD_SWAP: s->word_swap = val; break;  // Kept; the byte order of the bus does not change.
    case MAC_CSR_CMD:
        // Bit 31, which starts the access, is not stored. The access completes within this write,
        // so the guest sees it finished on its first poll.
        s->mac_cmd = val & 0x4000000f;
        if (val & 0x80000000) {
            if (val & 0x40000000) {
                s->mac_data = do_mac_read(s, int(val & 0xf));
            } else {
                do_mac_write(s, int(val & 0xf), s->mac_data);
            }
        }
        break;
    case MAC_CSR_DATA: s->mac_data = val; break;
    case AFC_CFG: s->afc_cfg = val & 0x00ffffff; break;
    case E2P_CMD: lan9118_eeprom_cmd(s, int((val >> 28) & 7), int(val & 0x7f)); break;
    case E2P_DATA: s->e2p_data = val & 0xff; break;
    default: log_guest_error("lan9118_write: Bad reg 0x%x = %x\n", unsigned(offset), unsigned(val)); break;
    }
    lan9118_update(s);
}

// Performs one full register read. Several registers change when read, among them the data port,
// both status FIFOs and RX_DROP, so one guest access must lead to one call here.
uint64_t lan9118_readl(LAN9118State* s, hwaddr offset) {
    if (offset < 0x20) {
        return rx_fifo_pop(s);
    }
    switch (offset) {
    case RX_STATUS_FIFO: return rx_status_fifo_pop(s);
    // Peeking returns the head entry and leaves the ring as it was.
    case RX_STATUS_FIFO_PEEK: return s->rx_status_fifo[s->rx_status_fifo_head];
    case TX_STATUS_FIFO: return tx_status_fifo_pop(s);
    case TX_STATUS_FIFO_PEEK: return s->tx_status_fifo[s->tx_status_fifo_head];
    case ID_REV: return 0x01180001;
    case IRQ_CFG: return s->irq_cfg;
    case INT_STS: return s->int_sts;
    case INT_EN: return s->int_en;
    case BYTE_TEST: return 0x87654321;
    case FIFO_INT: return s->fifo_int;
    case RX_CFG: return s->rx_cfg;
    case TX_CFG: return s->tx_cfg;
    case HW_CFG: return s->hw_cfg;
    case RX_DP_CTRL: return 0;
    // The status count goes in the upper half and the data in bytes in the lower: 2 statuses and
    // 32 words read as 0x00020080.
    case RX_FIFO_INF: return uint32_t(s->rx_status_fifo_used) << 16 | uint32_t(s->rx_fifo_used) << 2;
    case TX_FIFO_INF:
        return uint32_t(s->tx_status_fifo_used) << 16 | uint32_t(s->tx_fifo_size - s->tx_packet.fifo_used);
    case PMT_CTRL: return s->pmt_ctrl;
    case GPIO_CFG: return s->gpio_cfg;
    case GPT_CFG: return s->gpt_cfg;
    case GPT_CNT: return ptimer_get_count(s->timer.get());
    case WORD_SWAP: return s->word_swap;
    case FREE_RUN: return free_run_now() - s->free_timer_start;
    case RX_DROP: return std::exchange(s->rx_drop, 0);  // cleared by the read
    case MAC_CSR_CMD: return s->mac_cmd;
    case MAC_CSR_DATA: return s->mac_data;
    case AFC_CFG: return s->afc_cfg;
    case E2P_CMD: return s->e2p_cmd;
    case E2P_DATA: return s->e2p_data;
    default: log_guest_error("lan9118_read: Bad reg 0x%x\n", unsigned(offset)); return 0;
    }
}

void lan9118_write(LAN9118State* s, hwaddr offset, uint64_t val, unsigned) { lan9118_writel(s, offset, val); }

uint64_t lan9118_read(LAN9118State* s, hwaddr offset, unsigned) { return lan9118_readl(s, offset); }

/// Two half-words written to the same word make one register write.
void lan9118_writew(LAN9118State* s, hwaddr offset, uint16_t val) {
    if (s->write_word_prev_offset != (offset & ~3u)) {
        // A new word: the pairing starts again.
        s->write_word_n = 0;
        s->write_word_prev_offset = uint32_t(offset & ~3u);
    }
    if (offset & 2) {
        s->write_word_h = val;
    } else {
        s->write_word_l = val;
    }
    s->write_word_n++;
    // The halves may come in either order. Writing 0x5678 at offset 0x54 and 0x1234 at 0x56 makes
    // one write of 0x12345678 to 0x54. Clearing the count lets the next pair go to the same
    // offset, as happens when data is pushed through one port address.
    if (s->write_word_n == 2) {
        s->write_word_n = 0;
        lan9118_writel(s, offset & ~3u, uint32_t(s->write_word_h) << 16 | s->write_word_l);
    }
}

/// The first half-word read of a word reads the register; the second comes from the latched value.
uint32_t lan9118_readw(LAN9118State* s, hwaddr offset) {
    uint32_t val;
    if (s->read_word_prev_offset != (offset & ~3u)) {
        s->read_word_n = 0;
        s->read_word_prev_offset = uint32_t(offset & ~3u);
    }
    s->read_word_n++;
    // Reading the register once per pair matters for the FIFO ports, where a second call would pop
    // another word. For ID_REV, offset 0x50 gives 0x0001 and 0x52 gives 0x0118 from the same
    // latched value.
    if (s->read_word_n == 1) {
        s->read_long = uint32_t(lan9118_readl(s, offset & ~3u));
    } else {
        s->read_word_n = 0;
    }
    val = (offset & 2) ? s->read_long >> 16 : s->read_long & 0xffff;
    return val;
}

// With the 16-bit bus, half-words go through the pairing and full words go straight to the
// register. Other sizes are logged and ignored.
void lan9118_16bit_mode_write(LAN9118State* s, hwaddr offset, uint64_t val, unsigned size) {
    switch (size) {
    case 2: lan9118_writew(s, offset, uint16_t(val)); return;
    case 4: lan9118_writel(s, offset, val); return;
    }
    log_guest_error("lan9118_write: Bad size 0x%x\n", size);
}

uint64_t lan9118_16bit_mode_read(LAN9118State* s, hwaddr offset, unsigned size) {
    switch (size) {
    case 2: return lan9118_readw(s, offset);
    case 4: return lan9118_readl(s, offset);
    }
    log_guest_error("lan9118_read: Bad size 0x%x\n", size);
    return 0;
}

constexpr MemoryRegionOps lan9118_mem_ops{
    .read = hook<lan9118_read>,
    .write = hook<lan9118_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr MemoryRegionOps lan9118_16bit_mem_ops{
    .read = hook<lan9118_16bit_mode_read>,
    .write = hook<lan9118_16bit_mode_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr NetClientInfo net_lan9118_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = lan9118_receive,
    .link_status_changed = lan9118_set_link,
};

// Builds the device. The address is settled before the nic is created and before it is copied to
// the EEPROM, so the first reset loads the same address back.
void lan9118_realize(LAN9118State* s, Error**) {
    memory_region_init_with_ops(&s->mmio, s, s->mode_16bit ? &lan9118_16bit_mem_ops : &lan9118_mem_ops, s,
                                "lan9118-mmio", 0x100);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<LAN9118Nic>(&net_lan9118_info, &s->conf, object_get_typename(s),
                                      s->id.empty() ? nullptr : s->id.c_str(), s);
    lan9118_mac_changed(s);
    s->eeprom[0] = 0xa5;
    std::copy_n(s->conf.macaddr.a.begin(), 6, &s->eeprom[1]);
    s->pmt_ctrl = 1;
    s->tx_fifo_size = TX_FIFO_WORDS;
    // The callback keeps a bare pointer to the device, which owns the timer.
    s->timer.reset(ptimer_init([s] { lan9118_tick(s); }, 0));
    ptimer_transaction_begin(s->timer.get());
    ptimer_set_freq(s->timer.get(), 10000);
    // Expiry reloads the counter from this limit, the largest value of the 16-bit count.
    ptimer_set_limit(s->timer.get(), 0xffff, true);
    ptimer_transaction_commit(s->timer.get());
}

void lan9118_unrealize(LAN9118State* s) { zova_del_nic(s->nic); }

// Takes 64-bit values so that signed and unsigned fields can both be checked without a sign
// change.
bool in_range(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// Every loaded size, head and count indexes one of the FIFOs or bounds a walk over them.
int lan9118_post_load(LAN9118State* s, int) {
    const LAN9118Packet& p = s->tx_packet;
    if (!in_range(s->tx_fifo_size, 1, TX_FIFO_WORDS) || !in_range(p.state, TX_IDLE, TX_DATA) ||
        !in_range(p.fifo_used, 0, s->tx_fifo_size) || !in_range(p.len, 0, TX_DATA_BYTES) ||
        !in_range(p.buffer_size, 0, 0x7ff) || !in_range(p.offset, 0, 31) || !in_range(p.pad, 0, 7) ||
        !in_range(s->tx_status_fifo_used, 0, TX_STATUS_FIFO_SIZE) ||
        !in_range(s->tx_status_fifo_head, 0, TX_STATUS_FIFO_SIZE - 1) ||
        !in_range(s->rx_status_fifo_size, 1, RX_STATUS_FIFO_MAX) ||
        !in_range(s->rx_status_fifo_used, 0, s->rx_status_fifo_size) ||
        !in_range(s->rx_status_fifo_head, 0, s->rx_status_fifo_size - 1) ||
        !in_range(s->rx_fifo_size, 1, RX_FIFO_MAX) || !in_range(s->rx_fifo_used, 0, s->rx_fifo_size) ||
        !in_range(s->rx_fifo_head, 0, s->rx_fifo_size - 1) ||
        !in_range(s->rx_packet_size_head, 0, RX_PACKET_SIZES - 1) ||
        !in_range(s->rx_packet_size_tail, 0, RX_PACKET_SIZES - 1) || !in_range(s->rxp_offset, 0, 31) ||
        !in_range(s->rxp_pad, 0, 7)) {
        return -EINVAL;
    }
    // The frame being read and the frames queued behind it hold no more words than the FIFO does.
    int64_t words = s->rxp_size;
    // Follows the same downward order as rx_fifo_pop. With both indexes in range the walk meets
    // the tail after at most 1023 steps, and the 64-bit sum cannot overflow even with the largest
    // sizes.
    for (int i = s->rx_packet_size_head; i != s->rx_packet_size_tail; i = (i + RX_PACKET_SIZES - 1) % RX_PACKET_SIZES) {
        if (s->rx_packet_size[i] < 0) {
            return -EINVAL;
        }
        words += s->rx_packet_size[i];
    }
    // Each data word popped lowers rx_fifo_used by one. If the lengths added up to more than that
    // count, it would go below zero.
    if (s->rxp_size < 0 || words > s->rx_fifo_used) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField lan9118_packet_fields[] = {
    VMSTATE(LAN9118Packet, state),       VMSTATE(LAN9118Packet, cmd_a),  VMSTATE(LAN9118Packet, cmd_b),
    VMSTATE(LAN9118Packet, buffer_size), VMSTATE(LAN9118Packet, offset), VMSTATE(LAN9118Packet, pad),
    VMSTATE(LAN9118Packet, fifo_used),   VMSTATE(LAN9118Packet, len),    VMSTATE(LAN9118Packet, data),
};
constexpr VMStateDescription lan9118_packet_vmstate{
    .name = "lan9118_packet",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = lan9118_packet_fields,
};

// The order is that of the stream, so it must not be rearranged. Fields marked since(2) are absent
// from a version 1 stream, which is still accepted.
constexpr VMStateField lan9118_fields[] = {
    VMSTATE(LAN9118State, timer),
    VMSTATE(LAN9118State, irq_cfg),
    VMSTATE(LAN9118State, int_sts),
    VMSTATE(LAN9118State, int_en),
    VMSTATE(LAN9118State, fifo_int),
    VMSTATE(LAN9118State, rx_cfg),
    VMSTATE(LAN9118State, tx_cfg),
    VMSTATE(LAN9118State, hw_cfg),
    VMSTATE(LAN9118State, pmt_ctrl),
    VMSTATE(LAN9118State, gpio_cfg),
    VMSTATE(LAN9118State, gpt_cfg),
    VMSTATE(LAN9118State, word_swap),
    VMSTATE(LAN9118State, free_timer_start),
    VMSTATE(LAN9118State, mac_cmd),
    VMSTATE(LAN9118State, mac_data),
    VMSTATE(LAN9118State, afc_cfg),
    VMSTATE(LAN9118State, e2p_cmd),
    VMSTATE(LAN9118State, e2p_data),
    VMSTATE(LAN9118State, mac_cr),
    VMSTATE(LAN9118State, mac_hashh),
    VMSTATE(LAN9118State, mac_hashl),
    VMSTATE(LAN9118State, mac_mii_acc),
    VMSTATE(LAN9118State, mac_mii_data),
    VMSTATE(LAN9118State, mac_flow),
    VMSTATE(LAN9118State, phy_status),
    VMSTATE(LAN9118State, phy_control),
    VMSTATE(LAN9118State, phy_advertise),
    VMSTATE(LAN9118State, phy_int),
    VMSTATE(LAN9118State, phy_int_mask),
    VMSTATE(LAN9118State, eeprom_writable),
    VMSTATE(LAN9118State, eeprom),
    VMSTATE(LAN9118State, tx_fifo_size),
    VMSTATE_STRUCT(LAN9118State, tx_packet, lan9118_packet_vmstate),
    VMSTATE(LAN9118State, tx_status_fifo_used),
    VMSTATE(LAN9118State, tx_status_fifo_head),
    VMSTATE(LAN9118State, tx_status_fifo),
    VMSTATE(LAN9118State, rx_status_fifo_size),
    VMSTATE(LAN9118State, rx_status_fifo_used),
    VMSTATE(LAN9118State, rx_status_fifo_head),
    VMSTATE(LAN9118State, rx_status_fifo),
    VMSTATE(LAN9118State, rx_fifo_size),
    VMSTATE(LAN9118State, rx_fifo_used),
    VMSTATE(LAN9118State, rx_fifo_head),
    VMSTATE(LAN9118State, rx_fifo),
    VMSTATE(LAN9118State, rx_packet_size_head),
    VMSTATE(LAN9118State, rx_packet_size_tail),
    VMSTATE(LAN9118State, rx_packet_size),
    VMSTATE(LAN9118State, rxp_offset),
    VMSTATE(LAN9118State, rxp_size),
    VMSTATE(LAN9118State, rxp_pad),
    VMSTATE(LAN9118State, write_word_prev_offset).since(2),
    VMSTATE(LAN9118State, write_word_n).since(2),
    VMSTATE(LAN9118State, write_word_l).since(2),
    VMSTATE(LAN9118State, write_word_h).since(2),
    VMSTATE(LAN9118State, read_word_prev_offset).since(2),
    VMSTATE(LAN9118State, read_word_n).since(2),
    VMSTATE(LAN9118State, read_long).since(2),
    VMSTATE(LAN9118State, mode_16bit).since(2),
};
// The drop count travels in a subsection of its own, sent only when it is not zero, so the main
// field list and its version are unaffected by it.
bool lan9118_rx_drop_needed(LAN9118State* s) { return s->rx_drop != 0; }

constexpr VMStateField lan9118_rx_drop_fields[] = {VMSTATE(LAN9118State, rx_drop)};

constexpr VMStateDescription lan9118_rx_drop_vmstate{
    .name = "lan9118/rx_drop",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<lan9118_rx_drop_needed>,
    .fields = lan9118_rx_drop_fields,
};

constexpr const VMStateDescription* lan9118_subsections[] = {&lan9118_rx_drop_vmstate};

constexpr VMStateDescription lan9118_vmstate{
    .name = "lan9118",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<lan9118_post_load>,
    .fields = lan9118_fields,
    .subsections = lan9118_subsections,
};

constexpr Property lan9118_properties[] = {
    PROPERTY_AS(LAN9118State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(LAN9118State, conf.peers, "netdev"),
    PROPERTY(LAN9118State, mode_16bit, "mode_16bit", 0),
};

void lan9118_class_init(DeviceClass* dc) {
    dc->reset = hook<lan9118_reset>;
    dc->realize = hook<lan9118_realize>;
    dc->unrealize = hook<lan9118_unrealize>;
    dc->vmsd = &lan9118_vmstate;
    device_class_set_props(dc, lan9118_properties);
}

const TypeRegistration<LAN9118State> lan9118_type{{
    .name = TYPE_LAN9118,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<lan9118_class_init>,
}};

}  // namespace

// Creates a controller for a board, maps its registers at base and wires its interrupt. The nic
// properties must be set before the device is realized, which uses them; mapping and wiring come
// after, since lan9118_realize registers the region and the interrupt.
void lan9118_init(NICDescription* nd, hwaddr base, IRQ* irq) {
    zova_check_nic_model(nd, "lan9118");
    SysBusDevice* dev = sysbus_new(TYPE_LAN9118);
    zdev_set_nic_properties(dev, nd);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    sysbus_connect_irq(dev, 0, irq);
}

}  // namespace zova
