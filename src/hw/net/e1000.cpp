// The Intel 8254x gigabit Ethernet controllers (82540EM, 82544GC, 82545EM) on PCI: the register file, the
// Microwire EEPROM, the PHY behind MDIC, interrupt causes with mitigation, link auto-negotiation, and the
// transmit and receive descriptor rings. The model segments and checksums frames itself and sends plain
// frames to its peer. A long run of the transmit ring goes on from a bottom half once a pass has sent a slice of it.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/net/e1000x_common.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/address_space.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(e1000_receiver_overrun, "Receiver overrun: dropped packet of %zu bytes, RDH=%u, RDT=%u");

constexpr const char* TYPE_E1000_BASE = "e1000-base";
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;

constexpr size_t MMIO_SIZE = 0x20000;
constexpr size_t IO_SIZE = 0x40;
// 0x8000 words, a power of two: the MMIO handlers mask the word index with MAC_REGS - 1, so an
// index cannot leave the register array.
constexpr size_t MAC_REGS = MMIO_SIZE / 4;

// Interrupt causes.
constexpr uint32_t E1000_ICR_TXDW = 0x01;
constexpr uint32_t E1000_ICR_TXQE = 0x02;
constexpr uint32_t E1000_ICR_LSC = 0x04;
constexpr uint32_t E1000_ICR_RXDMT0 = 0x10;
constexpr uint32_t E1000_ICR_RXO = 0x40;
constexpr uint32_t E1000_ICR_RXT0 = 0x80;
constexpr uint32_t E1000_ICR_MDAC = 0x200;

constexpr uint32_t E1000_TCTL_EN = 1u << 1;

// EECD bits.
constexpr uint32_t E1000_EECD_SK = 0x01;
constexpr uint32_t E1000_EECD_CS = 0x02;
constexpr uint32_t E1000_EECD_DI = 0x04;
constexpr uint32_t E1000_EECD_DO = 0x08;
constexpr uint32_t E1000_EECD_FWE_MASK = 0x30;
constexpr uint32_t E1000_EECD_REQ = 0x40;
constexpr uint32_t E1000_EECD_GNT = 0x80;
constexpr uint32_t E1000_EECD_PRES = 0x100;
constexpr unsigned EEPROM_READ_OPCODE_MICROWIRE = 6;

constexpr uint32_t E1000_EERD_START = 1;
constexpr uint32_t E1000_EERD_DONE = 0x10;
constexpr unsigned E1000_EERD_ADDR_SHIFT = 8;

// MDIC fields.
constexpr uint32_t E1000_MDIC_DATA_MASK = 0xffff;
constexpr unsigned E1000_MDIC_REG_SHIFT = 16;
constexpr unsigned E1000_MDIC_PHY_SHIFT = 21;
constexpr uint32_t E1000_MDIC_OP_WRITE = 1u << 26;
constexpr uint32_t E1000_MDIC_OP_READ = 1u << 27;
constexpr uint32_t E1000_MDIC_READY = 1u << 28;
constexpr uint32_t E1000_MDIC_INT_EN = 1u << 29;
constexpr uint32_t E1000_MDIC_ERROR = 1u << 30;

// Leaves out bits 15, 9 and 5 to 0. The restart-negotiation bit is among them, so it reads back
// clear: a write of 0x1340 is stored as 0x1140.
constexpr uint16_t PHY_CTRL_WRITE_MASK = 0x7dc0;

// Compatibility flags, one per property.
enum CompatBit : unsigned {
    // These are bit positions, which the property table takes. has_flag() takes the shifted masks
    // further down; passing it a position would test the wrong bits.
    E1000_FLAG_AUTONEG_BIT = 0,
    E1000_FLAG_MIT_BIT = 1,
    E1000_FLAG_MAC_BIT = 2,
    E1000_FLAG_TSO_BIT = 3,
    E1000_FLAG_VET_BIT = 4,
};
constexpr uint32_t E1000_FLAG_AUTONEG = 1u << E1000_FLAG_AUTONEG_BIT;
constexpr uint32_t E1000_FLAG_MIT = 1u << E1000_FLAG_MIT_BIT;
constexpr uint32_t E1000_FLAG_MAC = 1u << E1000_FLAG_MAC_BIT;
constexpr uint32_t E1000_FLAG_TSO = 1u << E1000_FLAG_TSO_BIT;
constexpr uint32_t E1000_FLAG_VET = 1u << E1000_FLAG_VET_BIT;

constexpr size_t TX_HEADER_SIZE = 256;
// One byte more than TX_FILL_LIMIT, so a buffer filled to that limit still ends inside the array.
// The whole array is part of the saved state, so its size is also a stream format.
constexpr size_t TX_DATA_SIZE = 0x10000;
/// What the 16-bit size of the transmit buffer can count.
constexpr uint32_t TX_FILL_LIMIT = 0xffff;
constexpr size_t MIN_FRAME = 60;
// Two 6-byte addresses, a 4-byte tag and the 2-byte type behind it: 12 + 4 + 2. The receive path
// needs this much in one piece to read the header directly.
constexpr size_t MIN_HEADER = 18;
/// A window of interrupt mitigation lasts at least this many 256 ns units.
constexpr uint32_t MIN_MIT_DELAY = 500;
constexpr int64_t RX_HOLD_MS = 1000;
/// What one pass over the transmit ring takes before it lets the machine run again: a lap of a full ring is 65535
/// descriptors with up to 64 KiB of buffer each, otherwise all read within the TDT write that starts it. A pass also
/// ends once its DMA has changed the memory map often enough. The head stays where the pass stopped meanwhile.
constexpr uint32_t TX_DESCRIPTORS_PER_PASS = 4096;
// Tested before a descriptor is fetched, so a pass can go over it by the last buffer, at most
// 65535 bytes.
constexpr uint32_t TX_BYTES_PER_PASS = 1u << 20;

// State of the bit-banged serial EEPROM interface. set_eecd() moves it on clock edges, and
// get_eecd() derives the data-out pin from it.
struct E1000EecdState {
    // Shift register of the bits clocked in, newest in bit 0.
    uint32_t val_in = 0;
    // Rising clock edges since chip select rose; the ninth completes a command.
    uint16_t bitnum_in = 0;
    // Index of the bit on the data-out pin, counted across the whole EEPROM: the word number times
    // 16, plus the position from the top bit.
    uint16_t bitnum_out = 0;
    uint16_t reading = 0;
    // Pin levels as last written, against which the next write is compared to find edges.
    uint32_t old_eecd = 0;
};

// A packet may span several descriptors, and this carries it from one to the next. The
// end-of-packet descriptor clears size, flags and segment count, while the two offload contexts
// stay in force until another context descriptor replaces them.
struct E1000TxState {
    // Headers of a segmented packet as the guest wrote them, copied back in front of each further
    // segment.
    uint8_t header[TX_HEADER_SIZE]{};
    uint8_t vlan_header[4]{};
    uint8_t data[TX_DATA_SIZE]{};
    // Bytes gathered in `data`. Zero also marks that the next data descriptor is the first of its
    // packet.
    uint16_t size = 0;
    uint8_t vlan_needed = 0;
    // Option bits of the packet's first data descriptor, which ask for the IP and the TCP or UDP
    // checksum.
    uint8_t sum_needed = 0;
    bool cptse = false;
    // Context for packets that are not segmented. Segmentation has its own below, so that setting
    // one up does not disturb the other.
    e1000x_txd_props props;
    e1000x_txd_props tso_props;
    // Segments of the current packet already prepared. It scales the sequence number and the IP
    // identification.
    uint16_t tso_frames = 0;
    // Set while a pass runs. DMA or a looped-back frame may lead back into the device, and
    // start_xmit() then returns instead of nesting a second pass.
    bool busy = false;
    bool pass_waiting = false;  ///< A pass ran out: the run goes on from `resume_bh`.
    uint32_t lap_start = 0;     ///< The head where the run began; it goes one lap at most.
};

struct E1000Nic : NICState {};

// Registers hold most of the state, and the transmit, receive and interrupt code work on them
// directly. Fields beside them are either derived from a register write, such as the receive
// buffer size, or exist for timing and migration.
struct E1000State : PCIDevice {
    E1000Nic* nic = nullptr;
    NICConfig conf;
    MemoryRegion mmio;
    MemoryRegion io;

    // One word for each 4 bytes of the MMIO region. Names such as TDH and ICR are word indexes, so
    // a byte offset is the name shifted left by 2.
    uint32_t mac_reg[MAC_REGS]{};
    uint16_t phy_reg[E1000_PHY_REGS]{};
    // Filled when the device is realized and left alone by reset.
    uint16_t eeprom_data[E1000_EEPROM_WORDS]{};

    // Derived from RCTL by set_rx_control(). While it is zero e1000_can_receive() refuses frames.
    uint32_t rxbuf_size = 0;
    // RDLEN shifted right by this gives the number of free descriptor bytes at which the
    // low-descriptor cause is raised.
    uint32_t rxbuf_min_shift = 0;
    E1000TxState tx;
    E1000EecdState eecd_state;

    Timer autoneg_timer;
    Timer mit_timer;
    Timer flush_queue_timer;
    BottomHalfPtr tx_bh;
    // A mitigation window is open: a new rising edge waits until e1000_mit_timer() runs.
    bool mit_timer_on = false;
    // The level last given to the PCI interrupt line, needed to tell a rising edge from a line
    // that is already high.
    bool mit_irq_level = false;
    // Nonzero once a descriptor has asked for a delayed interrupt. It lets TADV count towards the
    // next window, and opening that window clears it.
    uint32_t mit_ide = 0;

    uint32_t compat_flags = 0;
    // Tells e1000_post_load() whether the stream brought a segmentation context of its own.
    bool received_tx_tso = false;
    // Which kind of context the guest loaded last. It decides what goes into the single context
    // slot of the main section when segmentation state is not saved separately.
    bool use_tso_for_migration = false;
    // Stands in for the transmit context in the stream: filled just before saving and copied back
    // after loading.
    e1000x_txd_props mig_props;
};

struct E1000BaseClass : PCIDeviceClass {
    uint16_t phy_id2 = 0;
};

inline constexpr ObjectCast<E1000State> E1000{TYPE_E1000_BASE};
inline constexpr ClassOf<E1000BaseClass> E1000_GET_CLASS{TYPE_E1000_BASE};

E1000MacRegs mac_of(E1000State* s) { return s->mac_reg; }
E1000PhyRegs phy_of(E1000State* s) { return s->phy_reg; }
bool has_flag(const E1000State* s, uint32_t flag) { return (s->compat_flags & flag) != 0; }
NetClientState* queue_of(E1000State* s) { return zova_get_queue(s->nic); }
int64_t now_ms() { return zova_clock_now_ms(ZovaClockType::Virtual); }
int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// ---- PHY ----

enum PhyCap : uint8_t { PHY_NONE = 0, PHY_R = 1, PHY_W = 2, PHY_RW = PHY_R | PHY_W };

// Registers not named here keep capability 0, so both reading and writing them through MDIC
// reports an error.
constexpr std::array<uint8_t, E1000_PHY_REGS> phy_reg_caps = [] {
    std::array<uint8_t, E1000_PHY_REGS> caps{};
    caps[MII_BMCR] = PHY_RW;
    caps[MII_BMSR] = PHY_R;
    caps[MII_PHYID1] = PHY_R;
    caps[MII_PHYID2] = PHY_R;
    caps[MII_ANAR] = PHY_RW;
    caps[MII_ANLPAR] = PHY_R;
    caps[MII_ANER] = PHY_R;
    caps[MII_CTRL1000] = PHY_RW;
    caps[MII_STAT1000] = PHY_R;
    caps[M88E1000_PHY_SPEC_CTRL] = PHY_RW;
    caps[M88E1000_PHY_SPEC_STATUS] = PHY_R;
    caps[M88E1000_EXT_PHY_SPEC_CTRL] = PHY_RW;
    caps[M88E1000_RX_ERR_CNTR] = PHY_R;
    return caps;
}();

// Clears the whole bank first, so that registers without a value here do not keep what the guest
// wrote. The second identifier word differs between the models and comes from the class.
void phy_reset_values(E1000State* s) {
    uint16_t* phy = s->phy_reg;
    std::fill(phy, phy + E1000_PHY_REGS, 0);
    phy[MII_BMCR] = 0x1140;
    phy[MII_BMSR] = 0x794d;
    phy[MII_PHYID1] = 0x0141;
    phy[MII_PHYID2] = E1000_GET_CLASS(s)->phy_id2;
    phy[MII_ANAR] = 0x0de1;
    phy[MII_ANLPAR] = 0x01e0;
    phy[MII_CTRL1000] = 0x0e00;
    phy[MII_STAT1000] = 0x3c00;
    phy[M88E1000_PHY_SPEC_CTRL] = 0x0360;
    phy[M88E1000_PHY_SPEC_STATUS] = 0xac00;
    phy[M88E1000_EXT_PHY_SPEC_CTRL] = 0x0d60;
}

// Needs both the machine's property and the guest's enable bit. With either missing, a link change
// takes effect at once instead of after a negotiation delay.
bool have_autoneg(const E1000State* s) {
    return has_flag(s, E1000_FLAG_AUTONEG) && (s->phy_reg[MII_BMCR] & MII_BMCR_AUTOEN);
}

// ---- Interrupts ----

void set_interrupt_cause(E1000State* s, uint32_t value) {
    // Changes to the causes or the mask end up here, so the line follows ICR and IMS. `value`
    // replaces ICR; callers that add or clear causes compute the full new value first.
    uint32_t* mac = s->mac_reg;
    mac[ICR] = value;
    // ICS reads as a mirror of ICR.
    mac[ICS] = value;
    const uint32_t pending = mac[IMS] & mac[ICR];
    if (!s->mit_irq_level && pending) {
        // A rising edge: it is signalled now, and opens a window in which the next one waits.
        if (s->mit_timer_on) {
            // The line stays low and the recorded level stays false, but ICR already holds the
            // cause. When the window ends the timer calls back in, still sees a rising edge and
            // raises it.
            return;
        }
        if (has_flag(s, E1000_FLAG_MIT)) {
            uint32_t delay = 0;
            // Keeps the smallest nonzero candidate, because a zero register asks for no delay of
            // its own.
            auto consider = [&delay](uint32_t value) {
                if (value && (delay == 0 || value < delay)) {
                    delay = value;
                }
            };
            if (s->mit_ide && (pending & (E1000_ICR_TXQE | E1000_ICR_TXDW))) {
                // TADV and RADV count in units four times as long as the 256 ns used here.
                consider(mac[TADV] * 4);
            }
            if (mac[RDTR] && (pending & E1000_ICR_RXT0)) {
                consider(mac[RADV] * 4);
            }
            consider(mac[ITR]);
            // With a delayed transmit, TADV 200 and ITR 600, the candidates are 800 and 600 and
            // the window lasts 600 units, 153.6 us. TADV 32 would give 128, which is lifted to 500
            // units, 128 us.
            delay = std::max(delay, MIN_MIT_DELAY);
            s->mit_timer_on = true;
            timer_arm_ns(&s->mit_timer, now_ns() + int64_t(delay) * 256);
            s->mit_ide = 0;
        }
    }
    // Reached for falling and unchanged levels too: dropping the line never waits for a window.
    // While the line is already high, new causes just gather in ICR.
    s->mit_irq_level = pending != 0;
    pci_set_irq(s, s->mit_irq_level);
}

// Adds causes to those already pending. With 0 it adds nothing and merely recomputes the line,
// which is what a change of IMS needs.
void set_ics(E1000State* s, uint32_t causes) { set_interrupt_cause(s, s->mac_reg[ICR] | causes); }

void e1000_mit_timer(E1000State* s) {
    // Must be cleared before the call below, which would otherwise take the window as still open
    // and return without raising the line.
    s->mit_timer_on = false;
    // Raises what was held back, opening the next window.
    set_interrupt_cause(s, s->mac_reg[ICR]);
}

// ---- Link ----

void e1000_autoneg_timer(E1000State* s) {
    // The link can go down while the timer runs. Negotiation then does not complete, and no link
    // interrupt is raised from here.
    if (!queue_of(s)->link_down) {
        e1000x_update_regs_on_autoneg_done(mac_of(s), phy_of(s));
        zova_flush_queued_packets(queue_of(s));
        set_ics(s, E1000_ICR_LSC);
    }
}

void e1000_set_link_status(NetClientState* nc) {
    auto* s = static_cast<E1000State*>(zova_get_nic_opaque(nc));
    // Kept so that the link-change cause is raised only if STATUS really changed, not each time
    // the peer reports the same state again.
    const uint32_t old_status = s->mac_reg[STATUS];
    if (nc->link_down) {
        e1000x_update_regs_on_link_down(mac_of(s), phy_of(s));
    } else if (have_autoneg(s) && !(s->phy_reg[MII_BMSR] & MII_BMSR_AN_COMP)) {
        // Negotiation has to finish before the link counts as up. e1000_autoneg_timer() then
        // updates the registers, flushes the waiting frames and raises the link-change cause.
        e1000x_restart_autoneg(mac_of(s), phy_of(s), &s->autoneg_timer);
    } else {
        e1000x_update_regs_on_link_up(mac_of(s), phy_of(s));
        zova_flush_queued_packets(nc);
    }
    if (s->mac_reg[STATUS] != old_status) {
        set_ics(s, E1000_ICR_LSC);
    }
}

void e1000_flush_queue_timer(E1000State* s) { zova_flush_queued_packets(queue_of(s)); }

// ---- Transmit ----

/// Stores the Internet checksum of bytes `css` to the end (inclusive `cse`, 0 for the frame's end) at `sloc`.
void putsum(uint8_t* data, uint32_t n, uint32_t sloc, uint32_t css, uint32_t cse) {
    // `cse` is the last byte covered, so the end is one past it. For an IP header at 14 to 33, css
    // 14 and cse 33 give n = 34 and a sum over 20 bytes.
    if (cse && cse < n) {
        n = cse + 1;
    }
    // Both offsets come from the guest. The 2-byte result must fit before the end, and the start
    // must lie inside it. With n 0 the subtraction wraps, but css < n is then false and nothing is
    // stored.
    if (sloc < n - 1 && css < n) {
        uint16_t sum = net_checksum_finish(net_checksum_add(n - css, data + css));
        // In ones' complement 0 and 0xffff are the same value, but a UDP checksum field of 0 means
        // that no checksum was made.
        store_be<uint16_t>(data + sloc, sum ? sum : 0xffff);
    }
}

void inc_tx_bcast_or_mcast_count(E1000State* s, const uint8_t* frame) {
    switch (get_eth_packet_type(frame)) {
    case ETH_PKT_BCAST: e1000x_inc_reg_if_not_full(mac_of(s), BPTC); break;
    case ETH_PKT_MCAST: e1000x_inc_reg_if_not_full(mac_of(s), MPTC); break;
    default: break;
    }
}

void e1000_send_packet(E1000State* s, std::span<const iovec> frame, size_t size) {
    static constexpr unsigned ptc_regs[] = {PTC64, PTC127, PTC255, PTC511, PTC1023, PTC1522};
    NetClientState* nc = queue_of(s);
    if (s->phy_reg[MII_BMCR] & MII_BMCR_LOOPBACK) {
        // PHY loopback hands the frame to this device's own receive path, so e1000_receive_iov()
        // runs inside the transmit pass and can raise receive interrupts before it ends.
        zova_receive_packet_iov(nc, frame);
    } else {
        zova_sendv_packet(nc, frame);
    }
    E1000MacRegs mac = mac_of(s);
    inc_tx_bcast_or_mcast_count(s, s->tx.data);
    e1000x_increase_size_stats(mac, ptc_regs, iov_total_length(frame));
    e1000x_inc_reg_if_not_full(mac, TPT);
    e1000x_grow_8reg_if_not_full(mac, TOTL, size);
    // The good-packet and good-octet counters are copies of the totals, since no frame sent here
    // counts as bad. The totals must therefore be updated first.
    mac[GPTC] = mac[TPT];
    mac[GOTCL] = mac[TOTL];
    mac[GOTCH] = mac[TOTH];
}

/// Rewrites the headers of a segment: lengths, identification, sequence number and flags.
void tso_fix_headers(E1000State* s, const e1000x_txd_props* props) {
    // Works on a fresh copy of the guest's headers for each segment, so the adjustments are
    // computed from the original values and do not add up from one segment to the next.
    E1000TxState* tx = &s->tx;
    const uint16_t frames = tx->tso_frames;
    uint8_t* data = tx->data;
    unsigned css = props->ipcss;
    // The offset comes from the guest. Six bytes cover the IP length and identification fields
    // touched below.
    if (css + 6 <= tx->size) {
        if (props->ip) {
            // The IPv4 total length counts the header too. Each segment also gets the next
            // identification value.
            store_be<uint16_t>(data + css + 2, uint16_t(tx->size - css));
            store_be<uint16_t>(data + css + 4, uint16_t(load_be<uint16_t>(data + css + 4) + frames));
        } else {
            // The IPv6 payload length leaves out the fixed 40-byte header.
            store_be<uint16_t>(data + css + 4, uint16_t(tx->size - css - 40));
        }
    }
    css = props->tucss;
    const unsigned len = tx->size - css;
    if (props->tcp) {
        if (css + 14 <= tx->size) {
            // With mss 1460 the third segment has two before it, so its sequence number is 2920
            // above the guest's.
            store_be<uint32_t>(data + css + 4, load_be<uint32_t>(data + css + 4) + uint32_t(frames) * props->mss);
            // True while more data follows. For paylen 4000 and mss 1460 the rest is 4000, 2540,
            // then 1080, so the third segment is the last: it keeps its flags and counts the
            // packet in TSCTC. A packet that fits in one segment is not counted.
            if (props->paylen - uint32_t(frames) * props->mss > props->mss) {
                data[css + 13] &= uint8_t(~9);  // PSH and FIN only on the last segment
            } else if (frames) {
                e1000x_inc_reg_if_not_full(mac_of(s), TSCTC);
            }
        }
    } else if (css + 6 <= tx->size) {
        // The UDP length field, which covers the UDP header and the data of this segment.
        store_be<uint16_t>(data + css + 4, uint16_t(len));
    }
    if ((tx->sum_needed & E1000_TXD_POPTS_TXSM) && props->tucso + 2u <= tx->size) {
        // The guest put the pseudo-header sum there; the length of this segment joins it.
        uint32_t sum = load_be<uint16_t>(data + props->tucso) + len;
        // Folds the carry back in, as ones' complement addition requires: 0xfff0 + 0x20 is
        // 0x10010, which becomes 0x0011.
        sum = (sum >> 16) + (sum & 0xffff);
        store_be<uint16_t>(data + props->tucso, uint16_t(sum));
    }
    tx->tso_frames++;
}

// The order matters: header fields are rewritten first because the checksums cover them. The TCP
// or UDP sum takes in whatever stands in its own field, which is how the pseudo-header part gets
// into the result.
void xmit_seg(E1000State* s) {
    E1000TxState* tx = &s->tx;
    const e1000x_txd_props* props = tx->cptse ? &tx->tso_props : &tx->props;
    if (tx->cptse) {
        tso_fix_headers(s, props);
    }
    if (tx->sum_needed & E1000_TXD_POPTS_TXSM) {
        putsum(tx->data, tx->size, props->tucso, props->tucss, props->tucse);
    }
    if (tx->sum_needed & E1000_TXD_POPTS_IXSM) {
        putsum(tx->data, tx->size, props->ipcso, props->ipcss, props->ipcse);
    }
    // A frame shorter than its two addresses has no place for a tag and goes out without one; the
    // length of the last piece below would otherwise wrap.
    if (tx->vlan_needed && tx->size >= 12) {
        // The tag goes behind the two addresses.
        const iovec frame[] = {{tx->data, 12}, {tx->vlan_header, 4}, {tx->data + 12, size_t(tx->size) - 12}};
        e1000_send_packet(s, frame, tx->size);
    } else {
        const iovec frame[] = {{tx->data, tx->size}};
        e1000_send_packet(s, frame, tx->size);
    }
}

// Descriptors are 16 bytes and the ring is aligned to that, so the low four address bits are
// dropped. The base is read anew for each descriptor.
uint64_t tx_ring_base(E1000State* s) {
    return (uint64_t(s->mac_reg[TDBAH]) << 32 | s->mac_reg[TDBAL]) & ~uint64_t{0xf};
}
uint64_t rx_ring_base(E1000State* s) {
    return (uint64_t(s->mac_reg[RDBAH]) << 32 | s->mac_reg[RDBAL]) & ~uint64_t{0xf};
}

// Called once per data descriptor of a segmented packet. With 54 bytes of headers and mss 1460, a
// 4054-byte buffer fills 1514 bytes and is sent, takes 1460 more behind the restored headers and
// is sent again, and leaves 1134 bytes for the end-of-packet step.
void copy_tso_buffer(E1000State* s, uint64_t addr, uint32_t split_size) {
    E1000TxState* tx = &s->tx;
    const uint32_t hdr = tx->tso_props.hdr_len;
    const uint32_t msh = hdr + tx->tso_props.mss;
    do {
        uint32_t n = std::min<uint32_t>(split_size, msh - tx->size);
        // `size` has 16 bits and the buffer is finite, so a large header length plus mss must not
        // push the fill past the limit.
        n = std::min<uint32_t>(n, TX_FILL_LIMIT - tx->size);
        pci_dma_read(s, addr, tx->data + tx->size, n);
        const uint32_t size = tx->size + n;
        // True once per packet, when the header part becomes complete, even if it arrives in
        // several descriptors. The copy has to be taken before xmit_seg() rewrites the headers in
        // place.
        if (size >= hdr && tx->size < hdr && hdr <= TX_HEADER_SIZE) {
            memcpy(tx->header, tx->data, hdr);
        }
        tx->size = uint16_t(size);
        addr += n;
        if (size == msh) {
            xmit_seg(s);
            if (hdr <= TX_HEADER_SIZE) {
                memcpy(tx->data, tx->header, hdr);
            }
            // The next segment starts with its headers already in place, and its payload is read
            // in behind them.
            tx->size = uint16_t(hdr);
        }
        split_size -= n;
        // No progress is possible once the segment has no room, as with an mss of 0 or a buffer at
        // its limit. Without this the loop would never end.
        if (n == 0) {
            break;
        }
    } while (split_size);
}

// Tells context, data and legacy descriptors apart. Context descriptors only set parameters. The
// other two add their buffer to the packet, and the end-of-packet flag sends what has been
// gathered.
void process_tx_desc(E1000State* s, const e1000_tx_desc* dp) {
    E1000TxState* tx = &s->tx;
    const uint32_t txd_lower = dp->lower;
    const uint32_t dtype = txd_lower & (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D);

    s->mit_ide |= txd_lower & E1000_TXD_CMD_IDE;
    if (dtype == E1000_TXD_CMD_DEXT) {
        e1000_context_desc context;
        // A context descriptor has the same size as a data descriptor but another layout, so the
        // bytes are read again as that type.
        memcpy(&context, dp, sizeof context);
        if (txd_lower & E1000_TXD_CMD_TSE) {
            e1000x_read_tx_ctx_descr(&context, &tx->tso_props);
            s->use_tso_for_migration = true;
            tx->tso_frames = 0;
        } else {
            e1000x_read_tx_ctx_descr(&context, &tx->props);
            s->use_tso_for_migration = false;
        }
        return;
    }
    if (dtype == (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D)) {
        // The checksum options count only in the first data descriptor of a packet; later ones do
        // not change them.
        if (tx->size == 0) {
            tx->sum_needed = uint8_t(uint32_t(dp->upper) >> 8);
        }
        tx->cptse = (txd_lower & E1000_TXD_CMD_TSE) != 0;
    } else {
        tx->cptse = false;
    }

    if (e1000x_vlan_enabled(mac_of(s)) && e1000x_is_vlan_txd(txd_lower) &&
        (tx->cptse || (txd_lower & E1000_TXD_CMD_EOP))) {
        // A segmented packet may send segments before its last descriptor is seen, so the tag is
        // taken from any of its descriptors. For other packets it comes from the last one.
        tx->vlan_needed = 1;
        store_be<uint16_t>(tx->vlan_header, uint16_t(s->mac_reg[VET]));
        store_be<uint16_t>(tx->vlan_header + 2, uint16_t(uint32_t(dp->upper) >> 16));
    }

    const uint64_t addr = dp->buffer_addr;
    const uint32_t split_size = txd_lower & 0xffff;
    if (tx->cptse) {
        copy_tso_buffer(s, addr, split_size);
    } else {
        // A packet larger than the buffer is cut at 65535 bytes; further buffers then add nothing.
        const uint32_t n = std::min<uint32_t>(split_size, TX_FILL_LIMIT - tx->size);
        pci_dma_read(s, addr, tx->data + tx->size, n);
        tx->size = uint16_t(tx->size + n);
    }

    // More descriptors belong to this packet, so the gathered state stays for the next call.
    if (!(txd_lower & E1000_TXD_CMD_EOP)) {
        return;
    }
    // A segmented packet that ended before its headers were complete has nothing that could be
    // sent, and is dropped.
    if (!(tx->cptse && tx->size < tx->tso_props.hdr_len)) {
        xmit_seg(s);
    }
    tx->tso_frames = 0;
    tx->sum_needed = 0;
    tx->vlan_needed = 0;
    tx->size = 0;
    tx->cptse = false;
}

// Reports a descriptor as done if the guest asked for it, and returns the interrupt cause that
// goes with that, or 0.
uint32_t txdesc_writeback(E1000State* s, uint64_t base, e1000_tx_desc* dp) {
    const uint32_t txd_lower = dp->lower;
    if (!(txd_lower & (E1000_TXD_CMD_RS | E1000_TXD_CMD_RPS))) {
        return 0;
    }
    const uint32_t upper = (uint32_t(dp->upper) & ~0xfu) | E1000_TXD_STAT_DD;
    dp->upper = upper;
    const le32 bytes = upper;
    // Writes only the 4 bytes that hold the status, leaving the buffer address and command in
    // guest memory as they were.
    pci_dma_write(s, base + offsetof(e1000_tx_desc, upper), &bytes, sizeof bytes);
    return E1000_ICR_TXDW;
}

/// Sends from the head towards the tail until the run is done or this pass has done enough; then a bottom half goes
/// on, and only the descriptors written back so far are signalled.
void run_tx_pass(E1000State* s) {
    uint32_t* mac = s->mac_reg;
    // Set before the first DMA access, since that is the first point from which a register write
    // could come back in.
    s->tx.busy = true;
    s->tx.pass_waiting = false;
    // Assumed until the pass is cut short. A run that starts with head and tail equal still
    // reports an empty queue.
    uint32_t cause = E1000_ICR_TXQE;
    const uint32_t start = s->tx.lap_start;
    uint32_t descriptors = 0;
    uint32_t bytes = 0;
    const MemoryMapBudget budget;
    // The tail is read again each time round, so one that moves during the pass is followed
    // without another call.
    while (mac[TDH] != mac[TDT]) {
        if (descriptors == TX_DESCRIPTORS_PER_PASS || bytes >= TX_BYTES_PER_PASS || budget.spent()) {
            // Descriptors are still waiting, so the queue must not be reported empty; the pass
            // that finishes the run does that.
            cause &= ~E1000_ICR_TXQE;
            s->tx.pass_waiting = true;
            bh_schedule(s->tx_bh);
            break;
        }
        const uint64_t base = tx_ring_base(s) + uint64_t(mac[TDH]) * sizeof(e1000_tx_desc);
        e1000_tx_desc desc;
        pci_dma_read(s, base, &desc, sizeof desc);
        descriptors++;
        // A context descriptor has no buffer, and its low bits are not a buffer size, so it counts
        // as a descriptor but not towards the bytes.
        if ((desc.lower & (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D)) != E1000_TXD_CMD_DEXT) {
            bytes += desc.lower & 0xffff;
        }
        process_tx_desc(s, &desc);
        cause |= txdesc_writeback(s, base, &desc);
        // TDLEN is in bytes. With 4096, a ring of 256, the step from 255 gives 256 * 16 = 4096 and
        // the head goes back to 0.
        if (++mac[TDH] * sizeof desc >= mac[TDLEN]) {
            mac[TDH] = 0;
        }
        // A bogus ring (head beyond it, or a tail it never reaches) runs one lap at most.
        if (mac[TDH] == start || start >= mac[TDLEN] / sizeof desc) {
            // `start` belongs to the run and not to the pass, so a run split over several passes
            // is still held to one lap in total.
            break;
        }
    }
    // Cleared before the interrupt is raised, so that the device is ready for a new run by then.
    s->tx.busy = false;
    if (cause) {
        set_ics(s, cause);
    }
}

// Runs on writes to TCTL and TDT. If a run is waiting for its bottom half, this starts a new one
// from the current head with a fresh lap; run_tx_pass() clears the waiting flag, so the old bottom
// half finds nothing left to do unless this pass runs out too.
void start_xmit(E1000State* s) {
    if (!(s->mac_reg[TCTL] & E1000_TCTL_EN) || s->tx.busy) {
        return;
    }
    s->tx.lap_start = s->mac_reg[TDH];
    run_tx_pass(s);
}

/// Goes on with a run whose pass ran out; one that the guest has disabled since ends there.
void resume_xmit(E1000State* s) {
    // The run may have been finished by a register write between scheduling and now.
    if (!s->tx.pass_waiting || s->tx.busy) {
        return;
    }
    if (!(s->mac_reg[TCTL] & E1000_TCTL_EN)) {
        s->tx.pass_waiting = false;
        return;
    }
    // Keeps `lap_start` from the beginning of the run. Setting it again here would allow a bogus
    // ring another lap with each pass.
    run_tx_pass(s);
}

// ---- Receive ----

bool receive_filter(E1000State* s, const uint8_t* frame) {
    // The VLAN table is checked before the promiscuous bits, so a frame from a VLAN that is
    // filtered out is refused even in promiscuous mode.
    uint32_t* mac = s->mac_reg;
    const bool is_vlan = e1000x_is_vlan_packet(frame, uint16_t(mac[VET]));
    if (is_vlan && e1000x_vlan_rx_filter_enabled(mac_of(s))) {
        const uint16_t vid = load_be<uint16_t>(frame + 14) & 0xfff;
        // The table has one bit per VLAN, 32 to a word: VLAN 100 is bit 4 of word 3.
        if (!(mac[VFTA + (vid >> 5)] & (1u << (vid & 0x1f)))) {
            return false;
        }
    }
    // The lowest bit of the first address byte marks multicast; broadcast has it set too.
    const bool is_group = frame[0] & 1;
    if (!is_group && (mac[RCTL] & E1000_RCTL_UPE)) {
        return true;
    }
    if (is_group && (mac[RCTL] & E1000_RCTL_MPE)) {
        e1000x_inc_reg_if_not_full(mac_of(s), MPRC);
        return true;
    }
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (memcmp(frame, broadcast, sizeof broadcast) == 0 && (mac[RCTL] & E1000_RCTL_BAM)) {
        e1000x_inc_reg_if_not_full(mac_of(s), BPRC);
        return true;
    }
    // What is left is unicast without promiscuous mode, multicast, and broadcast that was not let
    // through above.
    return e1000x_rx_group_filter(mac_of(s), frame);
}

bool e1000_has_rxbufs(E1000State* s, size_t total_size) {
    const uint32_t* mac = s->mac_reg;
    // Descriptors from head up to tail belong to the device, and equal indexes mean none. With 256
    // descriptors, head 250 and tail 10 the count is 256 + 10 - 250 = 16.
    const uint32_t bufs = mac[RDT] > mac[RDH]   ? mac[RDT] - mac[RDH]
                          : mac[RDT] < mac[RDH] ? mac[RDLEN] / sizeof(e1000_rx_desc) + mac[RDT] - mac[RDH]
                                                : 0;
    // The usual frame fits one buffer, so a single free descriptor is enough.
    if (total_size <= s->rxbuf_size) {
        return mac[RDH] != mac[RDT];
    }
    return uint64_t(bufs) * s->rxbuf_size >= total_size;
}

// Tells the network layer whether to deliver now. Whatever ends one of these conditions has to
// flush the queue: the hold timer, a write of RDT or the bus master bit, or the end of
// negotiation.
bool e1000_can_receive(NetClientState* nc) {
    auto* s = static_cast<E1000State*>(zova_get_nic_opaque(nc));
    return e1000x_rx_ready(s, mac_of(s)) && s->rxbuf_size != 0 && s->mac_reg[RDH] != s->mac_reg[RDT] &&
           !timer_pending(&s->flush_queue_timer);
}

// Called both when the free buffers cannot hold a frame and when storing it used up a whole lap of
// the ring.
void receiver_overrun(E1000State* s, size_t size) {
    trace_e1000_receiver_overrun(size, s->mac_reg[RDH], s->mac_reg[RDT]);
    e1000x_inc_reg_if_not_full(mac_of(s), RNBC);
    e1000x_inc_reg_if_not_full(mac_of(s), MPC);
    set_ics(s, E1000_ICR_RXO);
}

ssize_t e1000_receive_iov(NetClientState* nc, std::span<const iovec> iov) {
    auto* s = static_cast<E1000State*>(zova_get_nic_opaque(nc));
    uint32_t* mac = s->mac_reg;
    if (!e1000x_hw_rx_enabled(mac_of(s))) {
        return -1;
    }
    // Returning 0 leaves the frame with the sender during the hold after an RCTL write;
    // e1000_flush_queue_timer() asks for it again.
    if (timer_pending(&s->flush_queue_timer)) {
        return 0;
    }

    size_t size = iov_total_length(iov);
    uint8_t min_buf[MIN_FRAME];
    iovec min_iov;
    const uint8_t* header = nullptr;
    uint8_t header_copy[MIN_HEADER];
    if (size < MIN_FRAME) {
        // Short frames are padded with zeros.
        iov_to_buf_full(iov, 0, min_buf, size);
        memset(min_buf + size, 0, MIN_FRAME - size);
        min_iov = {min_buf, MIN_FRAME};
        iov = {&min_iov, 1};
        size = MIN_FRAME;
        header = min_buf;
    } else if (iov[0].iov_len < MIN_HEADER) {
        // The first piece may be too short to hold the header, which the filter reads as plain
        // contiguous bytes.
        iov_to_buf_full(iov, 0, header_copy, MIN_HEADER);
        header = header_copy;
    } else {
        header = static_cast<const uint8_t*>(iov[0].iov_base);
    }

    if (e1000x_is_oversized(mac_of(s), size)) {
        // Oversized and filtered frames are reported as taken in full, so the sender does not try
        // them again.
        return ssize_t(size);
    }
    if (!receive_filter(s, header)) {
        return ssize_t(size);
    }

    // A stripped tag: the addresses move up over it, and reading starts 4 bytes later.
    uint16_t vlan_special = 0;
    uint8_t vlan_status = 0;
    size_t vlan_offset = 0;
    uint8_t moved_addresses[12];
    if (e1000x_vlan_enabled(mac_of(s)) && e1000x_is_vlan_packet(header, uint16_t(mac[VET]))) {
        // The tag value goes into the descriptor instead of the buffer: bytes 12 and 13 hold the
        // tag type, 14 and 15 this value.
        vlan_special = load_be<uint16_t>(header + 14);
        memcpy(moved_addresses, header, sizeof moved_addresses);
        vlan_offset = 4;
        size -= 4;
        vlan_status = E1000_RXD_STAT_VP;
    }

    // The checksum length counts in the descriptor lengths, but no checksum bytes are written.
    // With 2048-byte buffers, size 2046 and 4 extra bytes, the first descriptor gets length 2048
    // and the second length 2 with nothing copied.
    const size_t total_size = size + e1000x_fcs_len(mac_of(s));
    // Decided for the whole frame before any descriptor is touched, so a lack of buffers does not
    // leave half a frame in the ring.
    if (!e1000_has_rxbufs(s, total_size)) {
        receiver_overrun(s, total_size);
        return -1;
    }

    size_t desc_offset = 0;
    const uint32_t rdh_start = mac[RDH];
    do {
        const uint64_t base = rx_ring_base(s) + uint64_t(mac[RDH]) * sizeof(e1000_rx_desc);
        e1000_rx_desc desc;
        pci_dma_read(s, base, &desc, sizeof desc);
        desc.special = vlan_special;
        // Cleared for the first write-back, so a guest polling the ring does not take the
        // descriptor before its other fields are valid.
        desc.status &= uint8_t(~E1000_RXD_STAT_DD);
        const size_t desc_size = std::min<size_t>(total_size - desc_offset, s->rxbuf_size);
        // A descriptor with a null buffer is skipped: it is handed back as done without the
        // end-of-packet bit being added, and the frame goes on in the next one.
        if (uint64_t(desc.buffer_addr) != 0) {
            if (desc_offset < size) {
                const size_t copy_size = std::min(size - desc_offset, size_t(s->rxbuf_size));
                uint64_t addr = desc.buffer_addr;
                size_t from = desc_offset;
                size_t left = copy_size;
                // The first 12 bytes are the addresses, taken from their copy when a tag was stripped.
                if (vlan_offset && from < 12) {
                    const size_t n = std::min(left, 12 - from);
                    pci_dma_write(s, addr, moved_addresses + from, n);
                    addr += n;
                    from += n;
                    left -= n;
                }
                // The source may be scattered over many pieces, so it passes through a small
                // buffer in steps of 2048 bytes at most.
                std::array<uint8_t, 2048> chunk;
                while (left) {
                    const size_t n = std::min(left, chunk.size());
                    // `from` counts in the frame without its tag; adding the 4 stripped bytes
                    // gives the place in the source.
                    iov_to_buf_full(iov, from + vlan_offset, chunk.data(), n);
                    pci_dma_write(s, addr, chunk.data(), n);
                    addr += n;
                    from += n;
                    left -= n;
                }
            }
            desc_offset += desc_size;
            desc.length = uint16_t(desc_size);
            if (desc_offset >= total_size) {
                // Only the last descriptor of a frame ends the packet. The second bit tells the
                // driver to ignore the checksum results, as none are worked out here.
                desc.status |= E1000_RXD_STAT_EOP | E1000_RXD_STAT_IXSM;
            } else {
                desc.status &= uint8_t(~E1000_RXD_STAT_EOP);
            }
        }
        pci_dma_write(s, base, &desc, sizeof desc);
        // The done bit lands last, once the rest of the descriptor is in place.
        desc.status |= E1000_RXD_STAT_DD | vlan_status;
        pci_dma_write(s, base + offsetof(e1000_rx_desc, status), &desc.status, 1);

        if (++mac[RDH] * sizeof desc >= mac[RDLEN]) {
            mac[RDH] = 0;
        }
        // Bounds the loop when the guest sets up a ring of null buffers or a head beyond the ring,
        // neither of which would ever finish the frame.
        if (mac[RDH] == rdh_start || rdh_start >= mac[RDLEN] / sizeof desc) {
            receiver_overrun(s, total_size);
            return -1;
        }
    } while (desc_offset < total_size);

    e1000x_update_rx_total_stats(mac_of(s), size, total_size);

    uint32_t causes = E1000_ICR_RXT0;
    const uint32_t free_descs =
        mac[RDT] >= mac[RDH] ? mac[RDT] - mac[RDH] : mac[RDLEN] / sizeof(e1000_rx_desc) + mac[RDT] - mac[RDH];
    // Both sides are in bytes. With RDLEN 4096 and shift 1 the cause is raised once 128 or fewer
    // descriptors, 2048 bytes, are free.
    if (uint64_t(free_descs) * sizeof(e1000_rx_desc) <= (mac[RDLEN] >> s->rxbuf_min_shift)) {
        causes |= E1000_ICR_RXDMT0;
    }
    set_ics(s, causes);
    return ssize_t(size);
}

ssize_t e1000_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    const iovec iov{const_cast<uint8_t*>(buf), size};
    return e1000_receive_iov(nc, {&iov, 1});
}

// ---- Registers ----

enum ReadKind : uint8_t { RD_NONE, RD_R, RD_R4, RD_R11, RD_R13, RD_R16, RD_RC, RD_RC8, RD_EECD, RD_EERD, RD_ICR };
// Names what a register write does beyond storing. e1000_mmio_write() holds the one switch over
// these kinds, so a new kind needs a case there.
enum WriteKind : uint8_t {
    WR_NONE,
    WR_W,
    WR_W16,
    WR_WL,
    WR_CTRL,
    WR_EECD,
    WR_MDIC,
    WR_ICR,
    WR_ICS,
    WR_IMS,
    WR_IMC,
    WR_RCTL,
    WR_TCTL,
    WR_RDT,
    WR_TDT,
    WR_RA,
};
enum Needs : uint8_t { NEEDS_NONE = 0, NEEDS_MAC = 1, NEEDS_MIT = 2 };

// The defaults describe a register that does not exist: it reads as 0 and ignores writes.
struct RegAccess {
    ReadKind read = RD_NONE;
    WriteKind write = WR_NONE;
    uint8_t needs = NEEDS_NONE;
};

// One entry per MMIO word, so that looking up a register is a plain array access.
struct RegTable {
    std::array<RegAccess, MAC_REGS> at{};

    // Replaces whatever the entry held before, so the last call for an index counts.
    void set(unsigned index, ReadKind r, WriteKind w, uint8_t needs = NEEDS_NONE) { at[index] = {r, w, needs}; }
    /// An array of registers; the property, where one is named, is needed only by the first word.
    void array(unsigned first, unsigned count, ReadKind r, WriteKind w, uint8_t first_needs = NEEDS_NONE) {
        for (unsigned i = 0; i < count; i++) {
            set(first + i, r, w, i == 0 ? first_needs : uint8_t{NEEDS_NONE});
        }
    }
};

RegTable build_reg_table() {
    RegTable t;
    t.set(CTRL, RD_R, WR_CTRL);
    t.set(STATUS, RD_R, WR_NONE);
    t.set(EECD, RD_EECD, WR_EECD);
    t.set(EERD, RD_EERD, WR_W);
    t.set(MDIC, RD_R, WR_MDIC);
    t.set(VET, RD_R, WR_W);
    t.set(ICR, RD_ICR, WR_ICR);
    t.set(ITR, RD_R, WR_W16, NEEDS_MIT);
    t.set(ICS, RD_R, WR_ICS);
    t.set(IMS, RD_R, WR_IMS);
    t.set(IMC, RD_NONE, WR_IMC);
    t.set(RCTL, RD_R, WR_RCTL);
    t.set(TCTL, RD_R, WR_TCTL);
    t.set(AIT, RD_R16, WR_W, NEEDS_MAC);
    t.set(LEDCTL, RD_R, WR_W);
    t.set(PBA, RD_R, WR_W);
    for (unsigned r : {RDFH, RDFT, RDFHS, RDFTS, RDFPC}) {
        t.set(r, RD_R13, WR_W, NEEDS_MAC);
    }
    t.set(RDFH, RD_R13, WR_W, NEEDS_MAC);
    t.set(RDBAL, RD_R, WR_W);
    t.set(RDBAH, RD_R, WR_W);
    t.set(RDLEN, RD_R, WR_WL);
    t.set(RDH, RD_R, WR_W16);
    t.set(RDT, RD_R, WR_RDT);
    t.set(RDTR, RD_R, WR_W16, NEEDS_MIT);
    t.set(RADV, RD_R, WR_W16, NEEDS_MIT);
    t.set(TDFH, RD_R11, WR_W, NEEDS_MAC);
    t.set(TDFT, RD_R11, WR_W, NEEDS_MAC);
    for (unsigned r : {TDFHS, TDFTS, TDFPC}) {
        t.set(r, RD_R13, WR_W, NEEDS_MAC);
    }
    t.set(TDBAL, RD_R, WR_W);
    t.set(TDBAH, RD_R, WR_W);
    t.set(TDLEN, RD_R, WR_WL);
    t.set(TDH, RD_R, WR_W16);
    t.set(TDT, RD_R, WR_TDT);
    t.set(TXDCTL, RD_R, WR_W);
    t.set(TADV, RD_R, WR_W16, NEEDS_MIT);
    for (unsigned r : {CRCERRS, ALGNERRC, SYMERRS, RXERRC, MPC}) {
        t.set(r, RD_R, WR_NONE);
    }
    for (unsigned r : {SCC,    ECOL,    MCC,     LATECOL, COLC, DC,  TNCRS,  SEC,    CEXTERR, RLEC,  XONRXC,
                       XONTXC, XOFFRXC, XOFFTXC, RNBC,    RFC,  RJC, MGTPRC, MGTPDC, MGTPTC,  TSCTFC}) {
        t.set(r, RD_R, WR_NONE, NEEDS_MAC);
    }
    t.set(FCRUC, RD_R, WR_W, NEEDS_MAC);
    for (unsigned r : {PRC64, PRC127, PRC255, PRC511, PRC1023, PRC1522, BPRC, MPRC, RUC, ROC, PTC64, PTC127, PTC255,
                       PTC511, PTC1023, PTC1522, MPTC, BPTC, TSCTC}) {
        t.set(r, RD_RC, WR_NONE, NEEDS_MAC);
    }
    for (unsigned r : {GPRC, GPTC, TPR, TPT}) {
        t.set(r, RD_RC, WR_NONE);
    }
    t.set(GORCL, RD_R, WR_NONE, NEEDS_MAC);
    // This kind clears the word just below as well, so it fits only the upper half of a 64-bit
    // counter. The guest has to read the lower half first, which has no side effect.
    t.set(GORCH, RD_RC8, WR_NONE, NEEDS_MAC);
    t.set(GOTCL, RD_R, WR_NONE, NEEDS_MAC);
    t.set(GOTCH, RD_RC8, WR_NONE, NEEDS_MAC);
    t.set(TORL, RD_R, WR_NONE);
    t.set(TORH, RD_RC8, WR_NONE);
    t.set(TOTL, RD_R, WR_NONE);
    t.set(TOTH, RD_RC8, WR_NONE);
    t.array(MTA, E1000_MTA_WORDS, RD_R, WR_W);
    // Each receive address takes two words, the low four bytes and then the high two with its
    // control bits.
    t.array(RA, 2 * E1000_RA_ENTRIES, RD_R, WR_RA);
    t.array(VFTA, E1000_VFTA_WORDS, RD_R, WR_W);
    t.set(WUC, RD_R, WR_W, NEEDS_MAC);
    t.set(WUFC, RD_R, WR_W);
    t.set(WUS, RD_R, WR_W, NEEDS_MAC);
    t.set(MANC, RD_R, WR_NONE);
    t.set(IPAV, RD_R, WR_W, NEEDS_MAC);
    t.array(IP4AT, 7, RD_R, WR_W, NEEDS_MAC);
    t.array(IP6AT, 4, RD_R, WR_W, NEEDS_MAC);
    t.array(WUPM, 32, RD_R, WR_W, NEEDS_MAC);
    t.set(SWSM, RD_R, WR_W);
    t.array(FFLT, 7, RD_R11, WR_W, NEEDS_MAC);
    t.array(FFMT, 255, RD_R4, WR_W, NEEDS_MAC);
    t.array(FFVT, 255, RD_R, WR_W, NEEDS_MAC);
    t.array(PBM, 16384, RD_R, WR_W, NEEDS_MAC);
    return t;
}

// Built on first use and shared by all devices. What differs between devices, the compatibility
// flags, is tested on each access.
const RegTable& reg_table() {
    static const RegTable table = build_reg_table();
    return table;
}

// A register belonging to a property that is switched off behaves like one that does not exist.
bool reg_present(const E1000State* s, const RegAccess& access) {
    return !((access.needs & NEEDS_MAC) && !has_flag(s, E1000_FLAG_MAC)) &&
           !((access.needs & NEEDS_MIT) && !has_flag(s, E1000_FLAG_MIT));
}

uint32_t get_eecd(E1000State* s) {
    E1000EecdState* e = &s->eecd_state;
    uint32_t value = e->old_eecd | E1000_EECD_PRES | E1000_EECD_GNT;
    if (!e->reading) {
        // Outside a read command the data line stays high.
        return value | E1000_EECD_DO;
    }
    const unsigned n = e->bitnum_out;
    // Bits leave from the top of each word: index 0x35 is word 3, bit 10. The remainder keeps a
    // read that clocks on past the last word inside the array.
    const uint16_t word = s->eeprom_data[(n >> 4) % E1000_EEPROM_WORDS];
    if ((word >> (15 - (n & 0xf))) & 1) {
        value |= E1000_EECD_DO;
    }
    return value;
}

// Follows the pins one register write at a time. Data is taken in on the rising clock edge and the
// output moves on with the falling edge; nothing happens while chip select is low.
void set_eecd(E1000State* s, uint32_t value) {
    E1000EecdState* e = &s->eecd_state;
    const uint32_t oldval = e->old_eecd;
    e->old_eecd = value & (E1000_EECD_SK | E1000_EECD_CS | E1000_EECD_DI | E1000_EECD_FWE_MASK | E1000_EECD_REQ);
    if (!(value & E1000_EECD_CS)) {
        return;
    }
    if (!(oldval & E1000_EECD_CS)) {
        // Chip select rises: a new command begins.
        e->val_in = 0;
        e->bitnum_in = 0;
        e->bitnum_out = 0;
        e->reading = 0;
    }
    if (!((value ^ oldval) & E1000_EECD_SK)) {
        // No clock edge: the write may have changed the data line, which counts only when the
        // clock rises.
        return;
    }
    if (!(value & E1000_EECD_SK)) {
        e->bitnum_out++;
        return;
    }
    e->val_in = (e->val_in << 1) | ((value & E1000_EECD_DI) ? 1 : 0);
    e->bitnum_in++;
    if (e->bitnum_in == 9 && !e->reading) {
        // The nine bits are three of opcode, start bit included, and six of address. Reading word
        // 3 sends 0x183, which gives 0x30 - 1 = 0x2f. The falling edge that follows steps to 0x30,
        // the top bit of word 3. For word 0 the value wraps to 0xffff and the same edge brings it
        // to 0.
        e->bitnum_out = uint16_t(((e->val_in & 0x3f) << 4) - 1);
        e->reading = ((e->val_in >> 6) & 7) == EEPROM_READ_OPCODE_MICROWIRE;
    }
}

// The lookup happens when the guest reads the register, not when it writes the start bit. After a
// write of 0x301 a read gives word 3 in the upper half and 0x0310 in the lower.
uint32_t flash_eerd_read(E1000State* s) {
    const uint32_t eerd = s->mac_reg[EERD];
    if (!(eerd & E1000_EERD_START)) {
        return eerd;
    }
    const uint32_t r = eerd & ~E1000_EERD_START;
    const uint32_t index = r >> E1000_EERD_ADDR_SHIFT;
    if (index >= E1000_EEPROM_WORDS) {
        // An address past the end still completes, so a guest polling for the done bit does not
        // hang.
        return r | E1000_EERD_DONE;
    }
    return uint32_t(s->eeprom_data[index]) << 16 | E1000_EERD_DONE | r;
}

void set_phy_ctrl(E1000State* s, uint16_t value) {
    s->phy_reg[MII_BMCR] = value & PHY_CTRL_WRITE_MASK;
    // Tests the written value and not the stored one, from which the mask has already removed the
    // restart bit.
    if (has_flag(s, E1000_FLAG_AUTONEG) && (value & MII_BMCR_AUTOEN) && (value & MII_BMCR_ANRESTART)) {
        e1000x_restart_autoneg(mac_of(s), phy_of(s), &s->autoneg_timer);
    }
}

// The transfer completes within the register write, so the ready bit is set at once, for failed
// transfers too.
void set_mdic(E1000State* s, uint32_t value) {
    const uint32_t data = value & E1000_MDIC_DATA_MASK;
    const uint32_t addr = (value >> E1000_MDIC_REG_SHIFT) & 0x1f;
    // There is one PHY, at address 1. For another address the guest gets its previous MDIC
    // contents with the error bit.
    if (((value >> E1000_MDIC_PHY_SHIFT) & 0x1f) != 1) {
        value = s->mac_reg[MDIC] | E1000_MDIC_ERROR;
    } else if (value & E1000_MDIC_OP_READ) {
        if (!(phy_reg_caps[addr] & PHY_R)) {
            value |= E1000_MDIC_ERROR;
        } else {
            // The exclusive or clears the data field. Reading register 2 at reset, 0x08220000
            // becomes 0x08220141, and the ready bit makes it 0x18220141.
            value = (value ^ data) | s->phy_reg[addr];
        }
    } else if (value & E1000_MDIC_OP_WRITE) {
        if (!(phy_reg_caps[addr] & PHY_W)) {
            value |= E1000_MDIC_ERROR;
        } else if (addr == MII_BMCR) {
            // The control register has bits that act or clear themselves, so it cannot simply be
            // stored like the others.
            set_phy_ctrl(s, uint16_t(data));
        } else {
            s->phy_reg[addr] = uint16_t(data);
        }
    }
    s->mac_reg[MDIC] = value | E1000_MDIC_READY;
    if (value & E1000_MDIC_INT_EN) {
        set_ics(s, E1000_ICR_MDAC);
    }
}

// Keeps the values derived from RCTL in step with it; storing the register by other means would
// leave them stale.
void set_rx_control(E1000State* s, uint32_t value) {
    s->mac_reg[RCTL] = value;
    s->rxbuf_size = e1000x_rxbufsize(value);
    // The two-bit field gives shifts 1 to 4, so the low-descriptor cause comes at a half, a
    // quarter, an eighth or a sixteenth of the ring.
    s->rxbuf_min_shift = ((value >> E1000_RCTL_RDMTS_SHIFT) & 3) + 1;
    // Frames wait a second before reception resumes.
    timer_arm(&s->flush_queue_timer, now_ms() + RX_HOLD_MS);
}

uint64_t e1000_mmio_read(E1000State* s, hwaddr addr, unsigned) {
    const unsigned index = unsigned(addr >> 2) & (MAC_REGS - 1);
    const RegAccess& access = reg_table().at[index];
    if (!reg_present(s, access)) {
        return 0;
    }
    uint32_t* mac = s->mac_reg;
    switch (access.read) {
    case RD_NONE: return 0;
    case RD_R: return mac[index];
    case RD_R4: return mac[index] & 0xf;
    case RD_R11: return mac[index] & 0x7ff;
    case RD_R13: return mac[index] & 0x1fff;
    case RD_R16: return mac[index] & 0xffff;
    case RD_RC: {
        const uint32_t value = mac[index];
        mac[index] = 0;
        return value;
    }
    case RD_RC8: {
        const uint32_t value = mac[index];
        mac[index] = 0;
        mac[index - 1] = 0;
        return value;
    }
    case RD_EECD: return get_eecd(s);
    case RD_EERD: return flash_eerd_read(s);
    case RD_ICR: {
        const uint32_t value = mac[ICR];
        // Reading acknowledges every pending cause and so also drops the interrupt line. The value
        // is taken first, as this clears the register.
        set_interrupt_cause(s, 0);
        return value;
    }
    }
    return 0;
}

void e1000_mmio_write(E1000State* s, hwaddr addr, uint64_t val, unsigned) {
    const unsigned index = unsigned(addr >> 2) & (MAC_REGS - 1);
    const RegAccess& access = reg_table().at[index];
    if (!reg_present(s, access)) {
        return;
    }
    uint32_t* mac = s->mac_reg;
    const uint32_t value = uint32_t(val);
    switch (access.write) {
    case WR_NONE: break;
    case WR_W: mac[index] = value; break;
    case WR_W16: mac[index] = value & 0xffff; break;
    // Ring lengths are multiples of 128 bytes below 1 MiB, at most 65528 descriptors, so head and
    // tail fit in 16 bits.
    case WR_WL: mac[index] = value & 0x000fff80; break;
    case WR_CTRL:
        // Software reset is not acted on; the bit reads back clear.
        mac[CTRL] = value & ~E1000_CTRL_RST;
        break;
    case WR_EECD: set_eecd(s, value); break;
    case WR_MDIC: set_mdic(s, value); break;
    // Writing a 1 clears that cause; causes written as 0 stay pending.
    case WR_ICR: set_interrupt_cause(s, mac[ICR] & ~value); break;
    case WR_ICS: set_ics(s, value); break;
    case WR_IMS:
        mac[IMS] |= value;
        // A cause that was already pending may have just been unmasked, so the line has to be
        // worked out again.
        set_ics(s, 0);
        break;
    case WR_IMC:
        mac[IMS] &= ~value;
        set_ics(s, 0);
        break;
    case WR_RCTL: set_rx_control(s, value); break;
    case WR_TCTL:
    case WR_TDT:
        // The tail is an index of 16 bits, while TCTL keeps its full value. Either write can be
        // what lets transmission start.
        mac[index] = access.write == WR_TDT ? value & 0xffff : value;
        start_xmit(s);
        break;
    case WR_RDT:
        mac[RDT] = value & 0xffff;
        // New receive buffers may be what queued frames were waiting for.
        if (s->rxbuf_size && mac[RDH] != mac[RDT]) {
            zova_flush_queued_packets(queue_of(s));
        }
        break;
    case WR_RA:
        mac[index] = value;
        // The guest's address counts as complete once the upper word of the first entry is
        // written, so the description of the interface is refreshed then.
        if (index == RA + 1) {
            uint8_t address[6];
            store_le<uint32_t>(address, mac[RA]);
            store_le<uint16_t>(address + 4, uint16_t(mac[RA + 1]));
            zova_format_nic_info_str(queue_of(s), address);
        }
        break;
    }
}

// The I/O BAR exists so that the guest finds it, but it has no registers behind it.
uint64_t e1000_io_read(E1000State*, hwaddr, unsigned) { return 0; }
void e1000_io_write(E1000State*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps e1000_mmio_ops{
    .read = hook<e1000_mmio_read>,
    .write = hook<e1000_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps e1000_io_ops{
    .read = hook<e1000_io_read>,
    .write = hook<e1000_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

/// Everything but the words whose accesses act at once may be batched.
void e1000_mmio_setup(E1000State* s) {
    // Must stay in ascending order. Each range runs from the end of the previous excluded word to
    // the next one, so a word out of order would move the start back and let a later range cover
    // an excluded word.
    static constexpr hwaddr excluded[] = {MDIC << 2, ICR << 2, ICS << 2, IMS << 2, IMC << 2, TCTL << 2, TDT << 2};
    memory_region_init_with_ops(&s->mmio, s, &e1000_mmio_ops, s, "e1000-mmio", MMIO_SIZE);
    hwaddr start = 0;
    for (hwaddr word : excluded) {
        if (word > start) {
            memory_region_add_coalesced_range(&s->mmio, start, word - start);
        }
        start = word + 4;
    }
    memory_region_add_coalesced_range(&s->mmio, start, MMIO_SIZE - start);
    memory_region_init_with_ops(&s->io, s, &e1000_io_ops, s, "e1000-io", IO_SIZE);
}

// ---- Device ----

constexpr uint16_t e1000_eeprom_template[E1000_EEPROM_WORDS] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xffff, 0x0000, 0x0000, 0x0000,  //
    0x3000, 0x1000, 0x6403, 0x0000, 0x8086, 0x0000, 0x8086, 0x3040,  //
    0x0008, 0x2000, 0x7e14, 0x0048, 0x1000, 0x00d8, 0x0000, 0x2700,  //
    0x6cc9, 0x3150, 0x0722, 0x040b, 0x0984, 0x0000, 0xc000, 0x0706,  //
    0x1008, 0x0000, 0x0f04, 0x7fff, 0x4d01, 0xffff, 0xffff, 0xffff,  //
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,  //
    0x0100, 0x4000, 0x121c, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,  //
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000,
};

void e1000_reset(E1000State* s) {
    // Timers and the bottom half are stopped first: a callback left armed would act on state that
    // belongs to the time before the reset.
    timer_cancel(&s->autoneg_timer);
    timer_cancel(&s->mit_timer);
    timer_cancel(&s->flush_queue_timer);
    if (s->tx_bh) {
        bh_cancel(s->tx_bh);
    }
    s->mit_timer_on = false;
    s->mit_irq_level = false;
    s->mit_ide = 0;
    phy_reset_values(s);
    std::fill(std::begin(s->mac_reg), std::end(s->mac_reg), 0);
    uint32_t* mac = s->mac_reg;
    mac[CTRL] = 0x00140240;
    mac[STATUS] = 0x80080783;
    mac[LEDCTL] = 0x00000602;
    mac[PBA] = 0x00100030;
    mac[MANC] = 0x00222300;
    s->rxbuf_min_shift = 1;
    // The transmit buffers are cleared along with the rest of the state.
    s->tx = E1000TxState{};
    // The value given to STATUS above does not take the state of the peer into account, so a link
    // that is down has to be entered again.
    if (queue_of(s)->link_down) {
        e1000x_update_regs_on_link_down(mac_of(s), phy_of(s));
    }
    // Clearing the registers also wiped the receive address, which is restored from the
    // configuration.
    e1000x_reset_mac_addr(s->nic, mac_of(s), s->conf.macaddr.a.data());
    if (has_flag(s, E1000_FLAG_VET)) {
        mac[VET] = ETH_P_VLAN;
    }
}

void e1000_dev_reset(Device* dev) { e1000_reset(E1000(dev)); }

void e1000_write_config(PCIDevice* d, uint32_t address, uint32_t value, int len) {
    auto* s = E1000(d);
    // The default handler must run first, because the test below reads the new command value from
    // the configuration space.
    pci_default_write_config(d, address, value, len);
    // The write may start below the command register and still cover it, so the whole range is
    // tested and not just the address.
    const bool covers_command = address <= PCI_COMMAND && PCI_COMMAND < address + uint32_t(len);
    if (covers_command && (d->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        // The device reaches guest memory by bus mastering, so frames that were held back can be
        // stored from now on.
        zova_flush_queued_packets(queue_of(s));
    }
}

constexpr NetClientInfo net_e1000_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = e1000_receive,
    .receive_iov = e1000_receive_iov,
    .can_receive = e1000_can_receive,
    .link_status_changed = e1000_set_link_status,
};

// The MAC address has to be settled before the EEPROM and the network client are set up, because
// both take it from the configuration.
void pci_e1000_realize(E1000State* s, Error**) {
    s->config_write = e1000_write_config;
    s->config[PCI_CACHE_LINE_SIZE] = 0x10;
    s->config[PCI_INTERRUPT_PIN] = 1;

    e1000_mmio_setup(s);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);

    zova_macaddr_default_if_unset(&s->conf.macaddr);
    const uint8_t* macaddr = s->conf.macaddr.a.data();
    e1000x_core_prepare_eeprom(s->eeprom_data, e1000_eeprom_template, sizeof e1000_eeprom_template,
                               PCI_DEVICE_GET_CLASS(s)->device_id, macaddr);

    s->nic = zova_new_nic<E1000Nic>(&net_e1000_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(queue_of(s), macaddr);

    timer_setup(&s->autoneg_timer, ZovaClockType::Virtual, SCALE_MS, {e1000_autoneg_timer, s});
    timer_setup(&s->mit_timer, ZovaClockType::Virtual, SCALE_NS, {e1000_mit_timer, s});
    timer_setup(&s->flush_queue_timer, ZovaClockType::Virtual, SCALE_MS, {e1000_flush_queue_timer, s});
    s->tx_bh = main_loop_bh_create({resume_xmit, s}, "e1000_tx", &s->mem_reentrancy_guard);
}

void pci_e1000_uninit(E1000State* s) {
    // Timers and bottom half go before the network client, which their callbacks use.
    timer_cancel(&s->autoneg_timer);
    timer_cancel(&s->mit_timer);
    timer_cancel(&s->flush_queue_timer);
    s->tx_bh.reset();
    zova_del_nic(s->nic);
}

void e1000_instance_init(E1000State* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

// ---- Migration ----

int e1000_pre_save(E1000State* s) {
    // With the link down and negotiation on, the complete bit lets the loading side tell the link state.
    if (queue_of(s)->link_down && have_autoneg(s)) {
        s->phy_reg[MII_BMSR] |= MII_BMSR_AN_COMP;
    }
    // The main section has room for one context. If the segmentation context travels in its own
    // subsection this is the ordinary one, otherwise the one the guest loaded last.
    s->mig_props = (has_flag(s, E1000_FLAG_TSO) || !s->use_tso_for_migration) ? s->tx.props : s->tx.tso_props;
    return 0;
}

int e1000_post_load(E1000State* s, int) {
    // A shift count of the receive threshold.
    if (s->rxbuf_min_shift > 31) {
        // The value comes from the stream and is used to shift a 32-bit register, which is
        // undefined for 32 and more.
        return -EINVAL;
    }
    uint32_t* mac = s->mac_reg;
    if (!has_flag(s, E1000_FLAG_MIT)) {
        // Without the mitigation property the guest cannot reach these registers, so nothing is
        // allowed to remain in them.
        mac[ITR] = mac[RDTR] = mac[RADV] = mac[TADV] = 0;
        s->mit_irq_level = false;
    }
    s->mit_ide = 0;
    s->mit_timer_on = true;
    // Opens a window that ends almost at once. When the machine runs, the timer evaluates ICR and
    // IMS and brings the interrupt line in step with the loaded registers.
    timer_arm_ns(&s->mit_timer, now_ns() + 1);

    NetClientState* nc = queue_of(s);
    // The link state is not a field of its own in the stream and is recovered from STATUS.
    nc->link_down = (mac[STATUS] & E1000_STATUS_LU) == 0;
    // Negotiation was still under way when the state was saved. It is given its full time again,
    // and the link counts as present meanwhile so that the timer can complete it.
    if (have_autoneg(s) && !(s->phy_reg[MII_BMSR] & MII_BMSR_AN_COMP)) {
        nc->link_down = false;
        timer_arm(&s->autoneg_timer, now_ms() + E1000_AUTONEG_MS);
    }
    // Done here because the stream fills `mig_props` and not the live context.
    s->tx.props = s->mig_props;
    if (!s->received_tx_tso) {
        // A source without the segmentation subsection kept one context for both.
        s->tx.tso_props = s->mig_props;
    }
    return 0;
}

int e1000_tx_tso_post_load(E1000State* s, int) {
    // Runs only if the subsection was in the stream. e1000_post_load() depends on this being set
    // before it is called.
    s->received_tx_tso = true;
    return 0;
}

int e1000_pre_load(E1000State* s) {
    // Cleared before each load, as an earlier load into the same device may have left it set.
    s->received_tx_tso = false;
    // A stream without the pass subsection has no run waiting.
    s->tx.pass_waiting = false;
    return 0;
}

int e1000_tx_pass_post_load(E1000State* s, int) {
    if (s->tx.pass_waiting) {
        // The schedule of a bottom half is not part of the stream. Without this a waiting run
        // would stand still until the guest wrote TCTL or TDT again.
        bh_schedule(s->tx_bh);
    }
    return 0;
}

// This and the two below depend on properties alone and not on what the guest did, so the layout
// of the stream is fixed by the configuration. The transmit pass subsection is the exception.
bool e1000_mit_state_needed(E1000State* s) { return has_flag(s, E1000_FLAG_MIT); }
bool e1000_full_mac_needed(E1000State* s) { return has_flag(s, E1000_FLAG_MAC); }
bool e1000_tso_state_needed(E1000State* s) { return has_flag(s, E1000_FLAG_TSO); }
/// A transmit run saved between two passes.
bool e1000_tx_pass_needed(E1000State* s) { return s->tx.pass_waiting; }

bool is_version_1(void*, int version_id) { return version_id == 1; }

// The order of the entries is the order in the stream, here and in the tables below.
constexpr VMStateField e1000_mit_state_fields[] = {
    VMSTATE(E1000State, mac_reg).slice(RDTR, 1).named("mac_reg[RDTR]"),
    VMSTATE(E1000State, mac_reg).slice(RADV, 1).named("mac_reg[RADV]"),
    VMSTATE(E1000State, mac_reg).slice(TADV, 1).named("mac_reg[TADV]"),
    VMSTATE(E1000State, mac_reg).slice(ITR, 1).named("mac_reg[ITR]"),
    VMSTATE(E1000State, mit_irq_level),
};
constexpr VMStateDescription e1000_mit_state_vmstate{
    .name = "e1000/mit_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<e1000_mit_state_needed>,
    .fields = e1000_mit_state_fields,
};

// Covers the whole register array, including the words that the main section saves one by one.
constexpr VMStateField e1000_full_mac_fields[] = {VMSTATE(E1000State, mac_reg)};
constexpr VMStateDescription e1000_full_mac_vmstate{
    .name = "e1000/full_mac_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<e1000_full_mac_needed>,
    .fields = e1000_full_mac_fields,
};

constexpr VMStateField e1000_tx_tso_fields[] = {
    VMSTATE(E1000State, tx.tso_props.ipcss),  VMSTATE(E1000State, tx.tso_props.ipcso),
    VMSTATE(E1000State, tx.tso_props.ipcse),  VMSTATE(E1000State, tx.tso_props.tucss),
    VMSTATE(E1000State, tx.tso_props.tucso),  VMSTATE(E1000State, tx.tso_props.tucse),
    VMSTATE(E1000State, tx.tso_props.paylen), VMSTATE(E1000State, tx.tso_props.hdr_len),
    VMSTATE(E1000State, tx.tso_props.mss),    VMSTATE(E1000State, tx.tso_props.ip),
    VMSTATE(E1000State, tx.tso_props.tcp),
};
constexpr VMStateDescription e1000_tx_tso_vmstate{
    .name = "e1000/tx_tso_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<e1000_tx_tso_post_load>,
    .needed = hook<e1000_tso_state_needed>,
    .fields = e1000_tx_tso_fields,
};

// Saves one register as a one-element slice, under a name that shows which register it is.
#define E1000_MAC_REG(name) VMSTATE(E1000State, mac_reg).slice(name, 1).named("mac_reg[" #name "]")

// This is the stream format: moving, adding or removing an entry breaks loading of states saved
// before. Additions belong in a subsection, as the ones below do.
constexpr VMStateField e1000_fields[] = {
    VMSTATE_PARENT(E1000State, PCIDevice, vmstate_pci_device),
    VMSTATE_UNUSED(4).when(is_version_1),
    VMSTATE_UNUSED(4),
    VMSTATE(E1000State, rxbuf_size),
    VMSTATE(E1000State, rxbuf_min_shift),
    VMSTATE(E1000State, eecd_state.val_in),
    VMSTATE(E1000State, eecd_state.bitnum_in),
    VMSTATE(E1000State, eecd_state.bitnum_out),
    VMSTATE(E1000State, eecd_state.reading),
    VMSTATE(E1000State, eecd_state.old_eecd),
    VMSTATE(E1000State, mig_props.ipcss),
    VMSTATE(E1000State, mig_props.ipcso),
    VMSTATE(E1000State, mig_props.ipcse),
    VMSTATE(E1000State, mig_props.tucss),
    VMSTATE(E1000State, mig_props.tucso),
    VMSTATE(E1000State, mig_props.tucse),
    VMSTATE(E1000State, mig_props.paylen),
    VMSTATE(E1000State, mig_props.hdr_len),
    VMSTATE(E1000State, mig_props.mss),
    VMSTATE(E1000State, tx.size),
    VMSTATE(E1000State, tx.tso_frames),
    VMSTATE(E1000State, tx.sum_needed),
    VMSTATE(E1000State, mig_props.ip),
    VMSTATE(E1000State, mig_props.tcp),
    VMSTATE_BUFFER(E1000State, tx.header),
    VMSTATE_BUFFER(E1000State, tx.data),
    VMSTATE(E1000State, eeprom_data),
    VMSTATE(E1000State, phy_reg),
    E1000_MAC_REG(CTRL),
    E1000_MAC_REG(EECD),
    E1000_MAC_REG(EERD),
    E1000_MAC_REG(GPRC),
    E1000_MAC_REG(GPTC),
    E1000_MAC_REG(ICR),
    E1000_MAC_REG(ICS),
    E1000_MAC_REG(IMC),
    E1000_MAC_REG(IMS),
    E1000_MAC_REG(LEDCTL),
    E1000_MAC_REG(MANC),
    E1000_MAC_REG(MDIC),
    E1000_MAC_REG(MPC),
    E1000_MAC_REG(PBA),
    E1000_MAC_REG(RCTL),
    E1000_MAC_REG(RDBAH),
    E1000_MAC_REG(RDBAL),
    E1000_MAC_REG(RDH),
    E1000_MAC_REG(RDLEN),
    E1000_MAC_REG(RDT),
    E1000_MAC_REG(STATUS),
    E1000_MAC_REG(SWSM),
    E1000_MAC_REG(TCTL),
    E1000_MAC_REG(TDBAH),
    E1000_MAC_REG(TDBAL),
    E1000_MAC_REG(TDH),
    E1000_MAC_REG(TDLEN),
    E1000_MAC_REG(TDT),
    E1000_MAC_REG(TORH),
    E1000_MAC_REG(TORL),
    E1000_MAC_REG(TOTH),
    E1000_MAC_REG(TOTL),
    E1000_MAC_REG(TPR),
    E1000_MAC_REG(TPT),
    E1000_MAC_REG(TXDCTL),
    E1000_MAC_REG(WUFC),
    E1000_MAC_REG(VET),
    VMSTATE(E1000State, mac_reg).slice(RA, 2 * E1000_RA_ENTRIES).named("mac_reg[RA]"),
    VMSTATE(E1000State, mac_reg).slice(MTA, E1000_MTA_WORDS).named("mac_reg[MTA]"),
    VMSTATE(E1000State, mac_reg).slice(VFTA, E1000_VFTA_WORDS).named("mac_reg[VFTA]"),
};

#undef E1000_MAC_REG

constexpr VMStateField e1000_tx_pass_fields[] = {
    VMSTATE(E1000State, tx.pass_waiting),
    VMSTATE(E1000State, tx.lap_start),
};
constexpr VMStateDescription e1000_tx_pass_vmstate{
    .name = "e1000/tx_pass",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<e1000_tx_pass_post_load>,
    .needed = hook<e1000_tx_pass_needed>,
    .fields = e1000_tx_pass_fields,
};

constexpr const VMStateDescription* e1000_subsections[] = {&e1000_mit_state_vmstate, &e1000_full_mac_vmstate,
                                                           &e1000_tx_tso_vmstate, &e1000_tx_pass_vmstate};

// Version 1 is still accepted; it has 4 more unused bytes behind the parent state.
constexpr VMStateDescription e1000_vmstate{
    .name = "e1000",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_load = hook<e1000_pre_load>,
    .post_load = hook<e1000_post_load>,
    .pre_save = hook<e1000_pre_save>,
    .fields = e1000_fields,
    .subsections = e1000_subsections,
};

// ---- Types ----

constexpr Property e1000_properties[] = {
    PROPERTY_AS(E1000State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(E1000State, conf.peers, "netdev"),
    PROPERTY_BIT(E1000State, compat_flags, "autonegotiation", E1000_FLAG_AUTONEG_BIT, true),
    PROPERTY_BIT(E1000State, compat_flags, "mitigation", E1000_FLAG_MIT_BIT, true),
    PROPERTY_BIT(E1000State, compat_flags, "extra_mac_registers", E1000_FLAG_MAC_BIT, true),
    PROPERTY_BIT(E1000State, compat_flags, "migrate_tso_props", E1000_FLAG_TSO_BIT, true),
    PROPERTY_BIT(E1000State, compat_flags, "init-vet", E1000_FLAG_VET_BIT, true),
};

struct E1000Info {
    const char* name;
    uint16_t device_id;
    uint16_t phy_id2;
};

// Class initialization gets pointers to these entries, so the table must live as long as the
// registered types.
constexpr E1000Info e1000_devices[] = {
    {"e1000", 0x100e, 0x0c20},
    {"e1000-82544gc", 0x100c, 0x0c30},
    {"e1000-82545em", 0x100f, 0x0c20},
};

void e1000_base_class_init(E1000BaseClass* k) {
    k->realize = hook<pci_e1000_realize>;
    k->exit = hook<pci_e1000_uninit>;
    k->romfile = "efi-e1000.rom";
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->revision = 0x03;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    k->desc = "Intel Gigabit Ethernet";
    k->reset = e1000_dev_reset;
    k->vmsd = &e1000_vmstate;
    device_class_set_props(k, e1000_properties);
}

// Sets only what differs between the models; the rest comes from the shared base class.
void e1000_class_init(E1000BaseClass* k, const E1000Info* info) {
    k->device_id = info->device_id;
    k->phy_id2 = info->phy_id2;
}

// Abstract, so no device can be created from it directly: it has neither a device id nor a PHY id
// of its own.
const TypeRegistration<E1000State, E1000BaseClass> e1000_base_type{{
    .name = TYPE_E1000_BASE,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<e1000_instance_init>,
    .abstract = true,
    .class_init = hook<e1000_base_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

struct E1000Registrations {
    E1000Registrations() {
        for (const E1000Info& info : e1000_devices) {
            type_register({
                .name = info.name,
                .parent = TYPE_E1000_BASE,
                .class_init = hook<e1000_class_init>,
                .class_data = &info,
            });
        }
    }
};
// Its constructor registers the models at program start. It stands after the base type, which is
// therefore initialized before it.
const E1000Registrations e1000_registrations;

}  // namespace
}  // namespace zova
