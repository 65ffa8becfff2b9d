// The Realtek RTL8139C+ Fast Ethernet controller on PCI. In C mode the guest transmits from four fixed slots and
// receives into one ring buffer; once it writes the C+ command register, both directions use rings of 16-byte
// descriptors with checksum offload, TCP segmentation and 802.1Q tags. A 93C46 EEPROM sits behind 9346CR, and a
// counter of PCI clocks raises a timeout interrupt. The transmit path is in rtl8139_tx.cpp.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/net/rtl8139.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates the card as register handlers over one RTL8139State. Guest accesses enter through
// rtl8139_ioport_read and rtl8139_ioport_write, are split by width, and fall back to byte handlers
// for registers with no wider case. Frames enter through rtl8139_do_receive, which filters them by
// address and stores them in the ring buffer or a C+ descriptor. Both sides set bits in IntrStatus
// and then call rtl8139_update_irq, which drives the PCI line. Whatever makes room or changes the
// receive mode should end in a flush, since the net layer may be holding frames. The saved fields
// are checked in rtl8139_post_load before the card runs on them.
constexpr const char* TYPE_RTL8139 = "rtl8139";
constexpr uint16_t PCI_VENDOR_ID_REALTEK = 0x10ec;
constexpr uint16_t PCI_DEVICE_ID_REALTEK_8139 = 0x8139;
constexpr unsigned RTL8139_IO_SIZE = 0x100;
// Reported twice, in PCI configuration space through class_init and in the PCIRevisionID register,
// so both places have to use this constant.
constexpr unsigned RTL8139_PCI_REVID = 0x20;

ZOVA_TRACE_EVENT(rtl8139_read_buffer, "Receive buffer: %s, %u bytes at 0x%08x");
ZOVA_TRACE_EVENT(rtl8139_rx_filter, "%s");
ZOVA_TRACE_EVENT(rtl8139_rx_overflow, "Receive overflow: %s, rx bufsize %u, free %u, packet %zu");
ZOVA_TRACE_EVENT(rtl8139_cplus_rx, "C+ Rx: descriptor %u at 0x%" PRIx64 " dw0 0x%08x dw1 0x%08x size %u");
ZOVA_TRACE_EVENT(rtl8139_set_irq, "Interrupt status 0x%04x mask 0x%04x level %d");
ZOVA_TRACE_EVENT(rtl8139_ioport_read, "read addr=0x%" PRIx64 " size %u val=0x%" PRIx64);
ZOVA_TRACE_EVENT(rtl8139_ioport_write, "write addr=0x%" PRIx64 " size %u val=0x%" PRIx64);
ZOVA_TRACE_EVENT(rtl8139_eeprom, "EEPROM mode %d tick %u input 0x%04x address %u");
ZOVA_TRACE_EVENT(rtl8139_reset, "Chip reset");

// Timer deadlines and TCTR_base are points on this clock, and pci_rtl8139_realize sets the timer
// up on the same one. Mixing in another clock type would make the deadlines meaningless.
int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

}  // namespace

// The line is a level worked out afresh from status and mask, so it has to be called after every
// change to IntrStatus or IntrMask; nothing else here moves the line. It stands outside the
// unnamed namespace so that other source files can call it.
void rtl8139_update_irq(RTL8139State* s) {
    const int isr = (s->IntrStatus & s->IntrMask) & 0xffff;
    trace_rtl8139_set_irq(s->IntrStatus, s->IntrMask, isr != 0);
    pci_set_irq(s, isr != 0);
}

namespace {

// ---- EEPROM ----

void prom9346_decode_command(RTL8139Eeprom* eeprom, uint8_t command) {
    switch (command >> 6) {
    case 2:  // read
        eeprom->address = command & EEPROM_9346_ADDR_MASK;
        eeprom->output = eeprom->contents[eeprom->address];
        // The data line goes low before the first data bit, which is the leading zero a 93C46
        // sends ahead of the word. Clearing the tick lets the sixteen data clocks be counted from
        // 1.
        eeprom->eedo = 0;
        eeprom->tick = 0;
        eeprom->mode = int32_t(Chip9346Mode::DataRead);
        break;
    case 1:  // write: the chip on this card keeps its contents
        eeprom->address = command & EEPROM_9346_ADDR_MASK;
        eeprom->mode = int32_t(Chip9346Mode::None);
        break;
    default:  // write enable and disable, write all, erase
        eeprom->mode = int32_t(Chip9346Mode::None);
        break;
    }
}

// Runs once per rising clock edge while the chip is selected. The tick is raised before the state
// is looked at, so a state that zeroes it sees 1 on its first clock, and the tests for 8 and 16
// match the last bit of a command or a word.
void prom9346_shift_clock(RTL8139Eeprom* eeprom) {
    const int bit = eeprom->eedi ? 1 : 0;
    ++eeprom->tick;
    trace_rtl8139_eeprom(eeprom->mode, eeprom->tick, eeprom->input, eeprom->address);
    switch (Chip9346Mode(eeprom->mode)) {
    case Chip9346Mode::EnterCommand:
        // Zeros ahead of the start bit are skipped, so the guest may clock any number of them
        // before the command.
        if (bit) {
            eeprom->mode = int32_t(Chip9346Mode::ReadCommand);
            eeprom->tick = 0;
            eeprom->input = 0;
        }
        break;
    case Chip9346Mode::ReadCommand:
        eeprom->input = (eeprom->input << 1) | (bit & 1);
        if (eeprom->tick == 8) {
            prom9346_decode_command(eeprom, eeprom->input & 0xff);
        }
        break;
    case Chip9346Mode::DataRead:
        // Data leaves with the highest bit first: bit 15 goes on the wire, then the word moves up
        // by one.
        eeprom->eedo = (eeprom->output & 0x8000) ? 1 : 0;
        eeprom->output <<= 1;
        if (eeprom->tick == 16) {
            // After the sixteenth bit the chip waits for a new start bit, so another read can
            // follow without dropping the select line.
            eeprom->mode = int32_t(Chip9346Mode::EnterCommand);
            eeprom->tick = 0;
            eeprom->input = 0;
        }
        break;
    // Clocks are ignored here until the select line falls and rises again, which is how a finished
    // or refused command ends.
    case Chip9346Mode::None: break;
    }
}

// Finds edges by comparing the new levels with the stored ones, so the old levels are read before
// they are overwritten. The levels are stored even when the chip is not selected; otherwise the
// next call would compare against a stale clock and see a false edge.
void prom9346_set_wire(RTL8139State* s, int eecs, int eesk, int eedi) {
    RTL8139Eeprom* eeprom = &s->eeprom;
    const uint8_t old_eecs = eeprom->eecs;
    const uint8_t old_eesk = eeprom->eesk;
    eeprom->eecs = eecs;
    eeprom->eesk = eesk;
    eeprom->eedi = eedi;
    // A rising select line abandons whatever was in progress and starts over at the start bit. If
    // the clock rises in the same write, that edge is still shifted in below.
    if (!old_eecs && eecs) {
        eeprom->tick = 0;
        eeprom->input = 0;
        eeprom->output = 0;
        eeprom->mode = int32_t(Chip9346Mode::EnterCommand);
    }
    if (!eecs) {
        return;
    }
    if (!old_eesk && eesk) {
        prom9346_shift_clock(eeprom);
    }
}

int prom9346_get_wire(RTL8139State* s) { return s->eeprom.eecs ? s->eeprom.eedo : 0; }

// ---- Timer ----

void rtl8139_set_next_tctr_time(RTL8139State* s) {
    const int64_t now = now_ns();
    // Moves the base on by whole wraps until less than one wrap has passed. The 32-bit count a
    // guest reads stays the same, because a whole wrap adds nothing to it.
    while (s->TCTR_base + TCTR_WRAP_NS <= now) {
        s->TCTR_base += TCTR_WRAP_NS;
    }
    // A compare value of 0 turns the timeout off, and a timer armed earlier must not fire.
    if (!s->TimerInt) {
        timer_cancel(&s->timer);
        return;
    }
    int64_t delta = int64_t(s->TimerInt) * PCI_PERIOD;
    // If the count has already passed or just reached TimerInt, the next match is one wrap later.
    // With TimerInt at 100 and the counter at 100 or 250, the deadline becomes 100 clocks after
    // the next wrap, so the timer never gets armed for the present moment and cannot fire in a
    // loop.
    if (s->TCTR_base + delta <= now) {
        delta += TCTR_WRAP_NS;
    }
    timer_arm_ns(&s->timer, s->TCTR_base + delta);
}

void rtl8139_timer(RTL8139State* s) {
    if (!s->clock_enabled) {
        return;
    }
    s->IntrStatus |= PCSTimeout;
    rtl8139_update_irq(s);
    rtl8139_set_next_tctr_time(s);
}

// ---- Reset ----

void rtl8139_reset_rxring(RTL8139State* s, uint32_t bufferSize) {
    s->RxBufferSize = bufferSize;
    s->RxBufPtr = 0;
    s->RxBufAddr = 0;
}

// Also reached from the reset bit of BasicModeCtrl, so it touches just the PHY registers. The link
// bit is taken from the net client, since a reset does not plug a cable in or out.
void rtl8139_reset_phy(RTL8139State* s) {
    s->BasicModeStatus = BMSR_RESET;
    if (!queue_of(s)->link_down) {
        s->BasicModeStatus |= BMSR_LINK;
    }
    s->NWayAdvert = ANAR_RESET;
    s->NWayLPAR = ANAR_RESET;
    s->NWayExpansion = 0x0001;
    s->CSCR = CSCR_RESET;
}

// Serves the device reset, the reset bit of ChipCmd and the reset mode of Cfg9346. It does not
// offer held frames again; rtl8139_dev_reset and rtl8139_ChipCmd_write do that once their own
// state is settled.
void rtl8139_reset(RTL8139State* s) {
    trace_rtl8139_reset();
    // The guest may have written its own address into the MAC registers; a reset brings back the
    // configured one.
    std::memcpy(s->phys, s->conf.macaddr.a.data(), 6);
    zova_format_nic_info_str(queue_of(s), s->phys);

    // Status and mask are cleared before the line is updated, so a pending interrupt is withdrawn
    // at once.
    s->IntrStatus = 0;
    s->IntrMask = 0;
    rtl8139_update_irq(s);

    for (uint32_t& status : s->TxStatus) {
        // Marks each of the four transmit slots as belonging to the guest, so it finds them free
        // to fill.
        status = TxHostOwns;
    }
    s->currTxDesc = 0;
    s->currCPlusRxDesc = 0;
    s->currCPlusTxDesc = 0;
    s->RxRingAddrLO = 0;
    s->RxRingAddrHI = 0;
    s->RxBuf = 0;
    rtl8139_reset_rxring(s, 8192);

    s->TxConfig = TXCFG_RESET;
    s->clock_enabled = 1;
    s->bChipCmdState = CmdReset;

    s->Config0 = 0x0;
    s->Config1 = 0x0c;
    s->Config3 = 0x1;
    s->Config5 = 0x0;

    s->CpCmd = 0x0;
    s->cplus_enabled = 0;

    s->BasicModeCtrl = 0x1000;
    rtl8139_reset_phy(s);

    s->TCTR = 0;
    s->TimerInt = 0;
    // Base 0 makes the counter run from the start of the virtual clock; the call below moves it up
    // to the present wrap and, with TimerInt at 0, cancels the timer.
    s->TCTR_base = 0;
    rtl8139_set_next_tctr_time(s);

    s->tally_counters = {};
}

// ---- Receive ----

bool rtl8139_can_receive(NetClientState* nc) {
    auto* s = static_cast<RTL8139State*>(zova_get_nic_opaque(nc));
    if (!s->clock_enabled || !rtl8139_receiver_enabled(s)) {
        return true;
    }
    if (rtl8139_cp_receiver_enabled(s) && (s->RxRingAddrLO || s->RxRingAddrHI)) {
        // Frames are taken or dropped at once.
        return true;
    }
    // Free bytes between the write and read pointers, where 0 stands for an empty ring and not a
    // full one. In an 8192-byte ring with the read pointer at 100 and the write pointer at 8000
    // this gives 292, too little for a full 1514-byte frame. If the guest has unmasked RxOverflow,
    // frames are let through anyway so that it gets the overflow interrupt.
    const uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
    return avail == 0 || avail >= 1514 || (s->IntrMask & RxOverflow);
}

// Writes one piece of a ring entry and moves RxBufAddr past it. The caller must have checked that
// the whole entry fits, since no test against the read pointer is made here.
void rtl8139_write_buffer(RTL8139State* s, const void* buf, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (s->RxBufAddr + size > s->RxBufferSize) {
        // The bytes that do not fit before the end. At 8000 in an 8192-byte ring, a piece of 300
        // bytes puts 192 at the end and 108 at the start, and the write pointer becomes 108.
        const uint32_t wrapped = (s->RxBufAddr + size) % s->RxBufferSize;
        // With WRAP set the chip writes past the end into the slack the driver left, except in a 64 KiB ring.
        if (wrapped && (s->RxBufferSize == 65536 || !rtl8139_rxwrap(s))) {
            // Fails when the previous piece ended exactly at the ring's end: RxBufAddr then equals
            // the size, and the whole piece goes to the start.
            if (size > wrapped) {
                pci_dma_write(s, s->RxBuf + s->RxBufAddr, bytes, size - wrapped);
            }
            pci_dma_write(s, s->RxBuf, bytes + (size - wrapped), wrapped);
            s->RxBufAddr = wrapped;
            return;
        }
    }
    pci_dma_write(s, s->RxBuf + s->RxBufAddr, bytes, size);
    // May leave the pointer at or past the ring's end; the next piece needs it so in WRAP mode,
    // and rtl8139_do_receive brings it back into range after the CRC.
    s->RxBufAddr += size;
}

// Drops a frame for which the C+ ring has no usable descriptor and tells the guest. Callers return
// the full length afterwards, so the net layer counts the frame as taken.
void rtl8139_rx_missed(RTL8139State* s) {
    s->IntrStatus |= RxOverflow;
    ++s->RxMissed;
    ++s->tally_counters.RxERR;
    ++s->tally_counters.MissPkt;
    rtl8139_update_irq(s);
}

// Filters one frame by its destination, then stores it in the C+ ring or the ring buffer. The
// return value steers the net layer: a positive length means the frame is done with, stored or
// dropped, and 0 asks for it to be held and offered again.
ssize_t rtl8139_do_receive(NetClientState* nc, const uint8_t* buf, size_t size_) {
    auto* s = static_cast<RTL8139State*>(zova_get_nic_opaque(nc));
    static constexpr uint8_t broadcast_macaddr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    size_t size = size_;
    uint32_t packet_header = 0;
    uint8_t buf1[MIN_BUF_SIZE];

    if (!s->clock_enabled || !rtl8139_receiver_enabled(s)) {
        return -1;
    }
    // Short frames are padded first, so the filter never reads past one shorter than its addresses.
    if (size < MIN_BUF_SIZE) {
        // Stripping a tag from a frame of minimum length reads up to 4 bytes past ETH_MIN_FRAME,
        // so MIN_BUF_SIZE has to be at least ETH_MIN_FRAME + 4. A frame between the two constants
        // is copied for that reason but keeps its length.
        std::memcpy(buf1, buf, size);
        std::memset(buf1 + size, 0, MIN_BUF_SIZE - size);
        buf = buf1;
        if (size < ETH_MIN_FRAME) {
            size = ETH_MIN_FRAME;
        }
    }

    if (s->RxConfig & AcceptAllPhys) {
        trace_rtl8139_rx_filter("promiscuous");
    } else if (std::memcmp(buf, broadcast_macaddr, 6) == 0) {
        if (!(s->RxConfig & AcceptBroadcast)) {
            trace_rtl8139_rx_filter("broadcast refused");
            ++s->tally_counters.RxERR;
            return ssize_t(size);
        }
        packet_header |= RxBroadcast;
        ++s->tally_counters.RxOkBrd;
    } else if (buf[0] & 0x01) {
        if (!(s->RxConfig & AcceptMulticast)) {
            trace_rtl8139_rx_filter("multicast refused");
            ++s->tally_counters.RxERR;
            return ssize_t(size);
        }
        // The top six bits of the CRC pick one of the 64 bits in the hash registers. Index 37, for
        // example, is bit 5 of mult[4].
        const unsigned index = net_crc32(buf, 6) >> 26;
        if (!(s->mult[index >> 3] & (1 << (index & 7)))) {
            trace_rtl8139_rx_filter("multicast address not in the hash");
            ++s->tally_counters.RxERR;
            return ssize_t(size);
        }
        packet_header |= RxMulticast;
        ++s->tally_counters.RxOkMul;
    } else if (std::memcmp(buf, s->phys, 6) == 0) {
        if (!(s->RxConfig & AcceptMyPhys)) {
            trace_rtl8139_rx_filter("own address refused");
            ++s->tally_counters.RxERR;
            return ssize_t(size);
        }
        packet_header |= RxPhysical;
        ++s->tally_counters.RxOkPhy;
    } else {
        trace_rtl8139_rx_filter("unknown address");
        ++s->tally_counters.RxERR;
        return ssize_t(size);
    }

    if (rtl8139_cp_receiver_enabled(s)) {
        // A ring address of 0 means that the guest has not set a ring up, so the frame is dropped
        // without an interrupt.
        if (!s->RxRingAddrLO && !s->RxRingAddrHI) {
            return ssize_t(size);
        }
        const uint32_t descriptor = s->currCPlusRxDesc;
        const uint64_t cplus_rx_ring_desc =
            rtl8139_addr64(s->RxRingAddrLO, s->RxRingAddrHI) + 16 * uint64_t(descriptor);
        // Four little-endian dwords: flags and buffer size, the tag, then the low and high halves
        // of the buffer's address.
        uint32_t words[4];
        pci_dma_read(s, cplus_rx_ring_desc, words, sizeof words);
        uint32_t rxdw0 = to_order<std::endian::little>(words[0]);
        uint32_t rxdw1 = to_order<std::endian::little>(words[1]);
        const uint64_t rx_addr =
            rtl8139_addr64(to_order<std::endian::little>(words[2]), to_order<std::endian::little>(words[3]));
        trace_rtl8139_cplus_rx(descriptor, cplus_rx_ring_desc, rxdw0, rxdw1, unsigned(size));

        // The guest has not handed this descriptor over, so its buffer must not be touched.
        // currCPlusRxDesc stays put, and the next frame tries the same descriptor.
        if (!(rxdw0 & CP_OWN)) {
            rtl8139_rx_missed(s);
            return ssize_t(size_);
        }
        const uint32_t rx_space = rxdw0 & CP_RX_BUFFER_SIZE_MASK;

        // The tag comes out of the frame into the descriptor.
        bool strip_tag = false;
        size_t stored = size;
        if ((s->CpCmd & CPlusRxVLAN) && buf[12] == 0x81 && buf[13] == 0x00) {
            strip_tag = true;
            // A 100-byte tagged frame is stored as 96 bytes: the 12 address bytes, then 84 from
            // offset 16 on. A short one is kept at the minimum length.
            stored = std::max(size - 4, ETH_MIN_FRAME);
            rxdw1 &= ~CP_RX_VLAN_TAG_MASK;
            // The two tag bytes go in as they stand on the wire, the first in the low byte. VLAN
            // 100 with priority 0 arrives as 0x00 0x64 and is stored as 0x6400.
            rxdw1 |= CP_RX_TAVA | (uint32_t(buf[14]) | uint32_t(buf[15]) << 8);
        } else {
            rxdw1 &= ~CP_RX_TAVA;
        }

        // Each frame has to fit one descriptor together with its 4 CRC bytes; it is never spread
        // over several. The check comes before any write, and the descriptor remains with the card
        // for a later frame.
        if (stored + 4 > rx_space) {
            rtl8139_rx_missed(s);
            return ssize_t(size_);
        }

        if (strip_tag) {
            pci_dma_write(s, rx_addr, buf, 12);
            pci_dma_write(s, rx_addr + 12, buf + 16, stored - 12);
        } else {
            pci_dma_write(s, rx_addr, buf, stored);
        }
        // The checksum covers the frame as it came, tag included, up to the stored length.
        const uint32_t crc = to_order<std::endian::little>(uint32_t(crc32(0, buf, unsigned(stored))));
        pci_dma_write(s, rx_addr + stored, &crc, 4);

        // The size field carries the buffer's size on the way in and the frame's length with CRC
        // on the way out, so it is cleared before the new value goes in. First and last segment
        // are both set because one descriptor holds the whole frame.
        rxdw0 &= ~(CP_OWN | CP_RX_BUFFER_SIZE_MASK);
        rxdw0 |= CP_FS | CP_LS;
        if (packet_header & RxBroadcast) {
            rxdw0 |= CP_RX_STATUS_BAR;
        }
        if (packet_header & RxMulticast) {
            rxdw0 |= CP_RX_STATUS_MAR;
        }
        if (packet_header & RxPhysical) {
            rxdw0 |= CP_RX_STATUS_PAM;
        }
        rxdw0 |= (stored + 4) & CP_RX_BUFFER_SIZE_MASK;
        const uint32_t back[2] = {to_order<std::endian::little>(rxdw0), to_order<std::endian::little>(rxdw1)};
        // The descriptor goes back after the data and the CRC. Clearing CP_OWN hands the buffer to
        // the guest, which may read it at once, so an earlier write-back would expose an
        // unfinished frame.
        pci_dma_write(s, cplus_rx_ring_desc, back, sizeof back);

        ++s->tally_counters.RxOk;
        // The guest marks the last descriptor of its ring.
        s->currCPlusRxDesc = (rxdw0 & CP_EOR) ? 0 : descriptor + 1;
    } else {
        const uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
        // The header and the CRC, rounded up to dwords.
        const size_t entry = (size + 8 + 3) & ~size_t(3);
        // An empty ring still cannot hold an entry as long as itself: such a frame would run past the ring's
        // end or over its own start, and it is dropped.
        if (entry >= s->RxBufferSize) {
            trace_rtl8139_rx_overflow("frame longer than the ring", s->RxBufferSize, avail, size);
            s->IntrStatus |= RxOverflow;
            ++s->RxMissed;
            rtl8139_update_irq(s);
            // The frame is reported as taken, because holding it would not help: it can never fit
            // this ring.
            return ssize_t(size_);
        }
        // An entry that would exactly fill the space is refused too. The write pointer would land
        // on the read pointer, and a full ring would look empty to rtl8139_RxBufferEmpty.
        if (avail != 0 && entry >= avail) {
            trace_rtl8139_rx_overflow("ring full", s->RxBufferSize, avail, size);
            s->IntrStatus |= RxOverflow;
            ++s->RxMissed;
            rtl8139_update_irq(s);
            // Leaves the frame with the net layer, to be offered again when the guest moves
            // RxBufPtr or the ring is emptied.
            return 0;
        }
        packet_header |= RxStatusOK;
        // The length in the upper half counts the CRC, so a 60-byte frame is recorded as 64.
        packet_header |= uint32_t(size + 4) << 16;
        const uint32_t header = to_order<std::endian::little>(packet_header);
        rtl8139_write_buffer(s, &header, 4);
        rtl8139_write_buffer(s, buf, uint32_t(size));
        const uint32_t crc = to_order<std::endian::little>(uint32_t(crc32(0, buf, unsigned(size))));
        rtl8139_write_buffer(s, &crc, 4);
        // Entries start on dword boundaries. The modulo also brings back a pointer that ran past
        // the end in WRAP mode: 8300 in an 8192-byte ring becomes 108.
        s->RxBufAddr = ((s->RxBufAddr + 3) & ~3u) % s->RxBufferSize;
        trace_rtl8139_read_buffer("stored", unsigned(size), s->RxBufAddr);
    }

    s->IntrStatus |= RxOK;
    rtl8139_update_irq(s);
    return ssize_t(size_);
}

ssize_t rtl8139_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    return rtl8139_do_receive(nc, buf, size);
}

// Room appears not only when the guest moves its read pointer: a reset or a new ring empties the ring, and a
// stopped receiver or clock or a C+ ring takes frames at once. Frames the net layer holds for the card are
// offered again then, or they would wait for a read pointer that a driver with an empty ring never moves.
void rtl8139_flush_if_ready(RTL8139State* s) {
    NetClientState* nc = queue_of(s);
    if (nc && rtl8139_can_receive(nc)) {
        zova_flush_queued_packets(nc);
    }
}

// The flush has to come after the reset, since it asks whether the emptied ring can take frames.
void rtl8139_dev_reset(Device* dev) {
    auto* s = static_cast<RTL8139State*>(dev);
    rtl8139_reset(s);
    rtl8139_flush_if_ready(s);
}

// Called when the host side of the link goes up or down. It mirrors the state in the PHY status,
// which the guest reads after the LinkChange interrupt.
void rtl8139_set_link_status(NetClientState* nc) {
    auto* s = static_cast<RTL8139State*>(zova_get_nic_opaque(nc));
    if (nc->link_down) {
        s->BasicModeStatus &= ~BMSR_LINK;
    } else {
        s->BasicModeStatus |= BMSR_LINK;
    }
    s->IntrStatus |= LinkChange;
    rtl8139_update_irq(s);
}

// ---- Registers ----

bool rtl8139_config_writable(RTL8139State* s) { return (s->Cfg9346 & Cfg9346_ConfigWrite) == Cfg9346_ConfigWrite; }

void rtl8139_Cfg9346_write(RTL8139State* s, uint32_t val) {
    val &= 0xff;
    // The two masks split the byte: the mode and the three input wires come from the guest, and
    // the rest, the data-out bit among them, stays as it was.
    val = (val & 0xce) | (s->Cfg9346 & 0x31);
    const uint32_t opmode = val & 0xc0;
    if (opmode == Cfg9346_Reset) {
        rtl8139_reset(s);
        // The reset mode ends by itself, so the register reads back 0 afterwards.
        val = 0;
    } else if (opmode == Cfg9346_EEPROM) {
        prom9346_set_wire(s, (val & EE_CS) != 0, (val & EE_SK) != 0, (val & EE_DI) != 0);
    }
    s->Cfg9346 = val;
}

// The data-out bit is not stored in the register but taken from the EEPROM at each read, so a
// guest sees the level that its last clock edge produced.
uint32_t rtl8139_Cfg9346_read(RTL8139State* s) {
    uint32_t ret = s->Cfg9346;
    if ((ret & 0xc0) == Cfg9346_EEPROM) {
        ret = (ret & ~uint32_t(EE_DO)) | (prom9346_get_wire(s) ? EE_DO : 0);
    }
    return ret;
}

// Ignored while the transmitter is off. The masks are complements, so bits the guest may not
// change keep their value.
void rtl8139_TxConfig_write(RTL8139State* s, uint32_t val) {
    if (!rtl8139_transmitter_enabled(s)) {
        return;
    }
    s->TxConfig = (val & 0x030f07f0) | (s->TxConfig & 0xfcf0f80f);
}

void rtl8139_ChipCmd_write(RTL8139State* s, uint32_t val) {
    val &= 0xff;
    // The reset runs first, so that enable bits in the same write still take effect on the fresh
    // state.
    if (val & CmdReset) {
        rtl8139_reset(s);
    }
    if (val & CmdRxEnb) {
        // Any write with the enable bit set restarts the C+ ring at its first descriptor, even if
        // the receiver was already on.
        s->currCPlusRxDesc = 0;
    }
    if (val & CmdTxEnb) {
        s->currCPlusTxDesc = 0;
    }
    // The reset bit reads back 0 once the command is written.
    s->bChipCmdState = (val & 0x0c) | (s->bChipCmdState & 0xe3);
    // Comes after the new command state is stored, because rtl8139_can_receive reads the
    // receiver's enable bit from it.
    rtl8139_flush_if_ready(s);
}

bool rtl8139_RxBufferEmpty(RTL8139State* s) {
    const uint32_t unread = (s->RxBufferSize + s->RxBufAddr - s->RxBufPtr) % s->RxBufferSize;
    return unread == 0;
}

uint32_t rtl8139_ChipCmd_read(RTL8139State* s) {
    uint32_t ret = s->bChipCmdState;
    if (rtl8139_RxBufferEmpty(s)) {
        ret |= RxBufEmpty;
    }
    return ret;
}

void rtl8139_BasicModeCtrl_write(RTL8139State* s, uint32_t val) {
    if (val & BMCR_RESET) {
        rtl8139_reset_phy(s);
    }
    // Only the restart of auto-negotiation is kept.
    val &= BMCR_ANRESTART;
    s->BasicModeCtrl = (s->BasicModeCtrl & ~BMCR_ANRESTART) | val;
}

// Writing a 1 clears that cause and writing a 0 leaves it, except for the INTR_READONLY bits,
// which keep their state whatever is written.
void rtl8139_IntrStatus_write(RTL8139State* s, uint32_t val) {
    uint16_t newStatus = s->IntrStatus & ~val;
    newStatus = (newStatus & ~INTR_READONLY) | (s->IntrStatus & INTR_READONLY);
    // The line drops for a moment, so that an edge follows for causes still set.
    s->IntrStatus = 0;
    rtl8139_update_irq(s);
    s->IntrStatus = newStatus;
    rtl8139_set_next_tctr_time(s);
    rtl8139_update_irq(s);
}

// Gathers one status bit from all four slots into a group of four, with slot 0 lowest because the
// loop starts at slot 3. If just slot 2 has TxStatOK set, that group is 0100 and the register
// reads 0x4000.
uint32_t rtl8139_TSAD_read(RTL8139State* s) {
    auto all = [s](uint32_t bit) {
        uint32_t ret = 0;
        for (int i = 3; i >= 0; i--) {
            ret = (ret << 1) | ((s->TxStatus[i] & bit) ? 1 : 0);
        }
        return ret;
    };
    return all(TxStatOK) << 12 | all(TxUnderrun) << 8 | all(TxAborted) << 4 | all(TxHostOwns);
}

// In C mode, writing a slot's status is what starts its transmission, so the slot's address must
// have been set before.
void rtl8139_TxStatus_write(RTL8139State* s, uint32_t txRegOffset, uint32_t val) {
    const uint32_t descriptor = txRegOffset / 4;
    if (s->cplus_enabled) {
        s->TxStatus[descriptor] = val;
        // In C+ mode the first two slots are the dump-tally-counters register.
        if (descriptor == 0 && (val & 0x8)) {
            // Slot 1 holds the upper half of the address and has to be written first, since the
            // write to slot 0 starts the dump. The low six bits are masked off as command bits,
            // which aligns the target to 64 bytes. Bit 3 is cleared after the dump to show that it
            // is done.
            const uint64_t address = uint64_t(s->TxStatus[1]) << 32 | (s->TxStatus[0] & ~0x3fu);
            rtl8139_tally_counters_dump(s, address);
            s->TxStatus[0] &= ~0x8u;
        }
        return;
    }
    // The guest's bits are taken and two bits are kept. The others, such as the outcome of the
    // last transmission, become 0, so old results do not show up against the new frame.
    s->TxStatus[descriptor] = (val & 0x003f3fff) | (s->TxStatus[descriptor] & 0x00c00000);
    rtl8139_transmit(s);
}

void rtl8139_RxConfig_write(RTL8139State* s, uint32_t val) {
    s->RxConfig = (val & 0x0f03ffbf) | (s->RxConfig & 0xf0fc0040);
    // Bits 11 and 12 choose 8, 16, 32 or 64 KiB: a value of 0x1000 gives 8192 << 2 = 32768. Each
    // write to this register, even one that changes only the filter bits, starts the ring over and
    // loses unread entries.
    rtl8139_reset_rxring(s, 8192u << ((s->RxConfig >> 11) & 0x3));
    rtl8139_flush_if_ready(s);
}

// The last stop for writes of any width that have no wider case. Registers without a case here are
// silently ignored.
void rtl8139_io_writeb(RTL8139State* s, uint32_t addr, uint32_t val) {
    addr &= 0xff;
    val &= 0xff;
    switch (addr) {
    case MAC0 ... MAC0 + 4: s->phys[addr - MAC0] = val; break;
    // The info string is rebuilt at the last byte only, so a driver that writes the address in
    // order does not publish half-changed ones.
    case MAC0 + 5:
        s->phys[addr - MAC0] = val;
        zova_format_nic_info_str(queue_of(s), s->phys);
        break;
    case MAR0 ... MAR0 + 7: s->mult[addr - MAR0] = val; break;
    case ChipCmd: rtl8139_ChipCmd_write(s, val); break;
    case TxConfig: rtl8139_TxConfig_write(s, (s->TxConfig & 0xffffff00) | val); break;
    case Cfg9346: rtl8139_Cfg9346_write(s, val); break;
    case Config0:
        if (rtl8139_config_writable(s)) {
            // In each Config register the first mask holds the bits the guest may change and the
            // second keeps the others.
            s->Config0 = (val & 0x07) | (s->Config0 & 0xf8);
        }
        break;
    case Config1:
        if (rtl8139_config_writable(s)) {
            s->Config1 = (val & 0xf3) | (s->Config1 & 0x0c);
        }
        break;
    case Config3:
        if (rtl8139_config_writable(s)) {
            s->Config3 = (val & 0x70) | (s->Config3 & 0x8f);
        }
        break;
    case Config4:
        if (rtl8139_config_writable(s)) {
            s->Config4 = (val & 0xf5) | (s->Config4 & 0x0a);
        }
        break;
    case Config5: s->Config5 = (s->Config5 & 0x80) | (val & 0x7f); break;
    case HltClk:
        if (val == 'R') {
            s->clock_enabled = 1;
        } else if (val == 'H') {
            s->clock_enabled = 0;
        }
        rtl8139_flush_if_ready(s);
        break;
    case TxThresh: s->TxThresh = val; break;
    case TxPoll:
        if (val & (1 << 6)) {
            rtl8139_cplus_transmit(s);
        }
        break;
    default: break;
    }
}

void rtl8139_io_writew(RTL8139State* s, uint32_t addr, uint32_t val) {
    addr &= 0xfe;
    val &= 0xffff;
    switch (addr) {
    case IntrMask:
        s->IntrMask = (val & ~INTR_READONLY) | (s->IntrMask & INTR_READONLY);
        rtl8139_update_irq(s);
        break;
    case IntrStatus: rtl8139_IntrStatus_write(s, val); break;
    case MultiIntr: s->MultiIntr = (s->MultiIntr & 0xf000) | (val & 0x0fff); break;
    case RxBufPtr:
        // CAPR trails the read pointer by 16 bytes.
        s->RxBufPtr = (val + 0x10) % s->RxBufferSize;
        zova_flush_queued_packets(queue_of(s));
        break;
    case BasicModeCtrl: rtl8139_BasicModeCtrl_write(s, val); break;
    case BasicModeStatus: s->BasicModeStatus = (s->BasicModeStatus & 0xff3f) | (val & 0x00c0); break;
    case NWayAdvert: s->NWayAdvert = val; break;
    case NWayLPAR: break;
    case NWayExpansion: s->NWayExpansion = val; break;
    case CpCmd:
        // Any write turns C+ mode on, even one of 0, and it stays on until rtl8139_reset.
        s->cplus_enabled = 1;
        s->CpCmd = (val & 0x007b) | (s->CpCmd & 0xff84);
        rtl8139_flush_if_ready(s);
        break;
    case IntrMitigate: break;
    default:
        // The low byte goes to the lower address, as on a little-endian bus.
        rtl8139_io_writeb(s, addr, val & 0xff);
        rtl8139_io_writeb(s, addr + 1, (val >> 8) & 0xff);
        break;
    }
}

void rtl8139_io_writel(RTL8139State* s, uint32_t addr, uint32_t val) {
    addr &= 0xfc;
    switch (addr) {
    case RxMissed: s->RxMissed = 0; break;
    case TxConfig: rtl8139_TxConfig_write(s, val); break;
    case RxConfig: rtl8139_RxConfig_write(s, val); break;
    case TxStatus0 ... TxStatus0 + 4 * 4 - 1: rtl8139_TxStatus_write(s, addr - TxStatus0, val); break;
    case TxAddr0 ... TxAddr0 + 4 * 4 - 1: s->TxAddr[(addr - TxAddr0) / 4] = val; break;
    case RxBuf: s->RxBuf = val; break;
    case RxRingAddrLO:
        s->RxRingAddrLO = val;
        rtl8139_flush_if_ready(s);
        break;
    case RxRingAddrHI:
        s->RxRingAddrHI = val;
        rtl8139_flush_if_ready(s);
        break;
    case TimerCount:
        // The written value does not matter: the counter restarts at 0, and the timeout is
        // computed anew from that point.
        s->TCTR_base = now_ns();
        rtl8139_set_next_tctr_time(s);
        break;
    case TimerInt:
        if (s->TimerInt != val) {
            s->TimerInt = val;
            rtl8139_set_next_tctr_time(s);
        }
        break;
    default:
        for (unsigned i = 0; i < 4; i++) {
            rtl8139_io_writeb(s, addr + i, (val >> (8 * i)) & 0xff);
        }
        break;
    }
}

uint32_t rtl8139_io_readb(RTL8139State* s, uint32_t addr) {
    addr &= 0xff;
    switch (addr) {
    case MAC0 ... MAC0 + 5: return s->phys[addr - MAC0];
    case MAR0 ... MAR0 + 7: return s->mult[addr - MAR0];
    case TxStatus0 ... TxStatus0 + 4 * 4 - 1: return (s->TxStatus[(addr - TxStatus0) / 4] >> (8 * (addr & 3))) & 0xff;
    case ChipCmd: return rtl8139_ChipCmd_read(s);
    case TxConfig + 3: return s->TxConfig >> 24;
    case Cfg9346: return rtl8139_Cfg9346_read(s);
    case Config0: return s->Config0;
    case Config1: return s->Config1;
    case Config3: return s->Config3;
    case Config4: return s->Config4;
    case Config5: return s->Config5;
    // The link bit is inverted here: it reads 0 while the link is up, giving 0xd0, and 1 while it
    // is down.
    case MediaStatus: return 0xd0 | (~s->BasicModeStatus & BMSR_LINK);
    case HltClk: return s->clock_enabled;
    case PCIRevisionID: return RTL8139_PCI_REVID;
    case TxThresh: return s->TxThresh;
    default: return 0;
    }
}

uint32_t rtl8139_io_readw(RTL8139State* s, uint32_t addr) {
    addr &= 0xfe;
    switch (addr) {
    case TxAddr0 ... TxAddr0 + 4 * 4 - 1: return (s->TxAddr[(addr - TxAddr0) / 4] >> (8 * (addr & 3))) & 0xffff;
    case IntrMask: return s->IntrMask;
    case IntrStatus: return s->IntrStatus;
    case MultiIntr: return s->MultiIntr;
    // Undoes the 16-byte offset that the write adds, so a guest reads back what it wrote if that
    // was in range.
    case RxBufPtr: return (s->RxBufPtr - 0x10) & 0xffff;
    case RxBufAddr: return s->RxBufAddr & 0xffff;
    case BasicModeCtrl: return s->BasicModeCtrl;
    case BasicModeStatus: return s->BasicModeStatus;
    case NWayAdvert: return s->NWayAdvert;
    case NWayLPAR: return s->NWayLPAR;
    case NWayExpansion: return s->NWayExpansion;
    case CpCmd: return s->CpCmd;
    case IntrMitigate: return 0;
    case TxSummary: return rtl8139_TSAD_read(s);
    case CSCR: return s->CSCR;
    default: return rtl8139_io_readb(s, addr) | rtl8139_io_readb(s, addr + 1) << 8;
    }
}

uint32_t rtl8139_io_readl(RTL8139State* s, uint32_t addr) {
    addr &= 0xfc;
    switch (addr) {
    case RxMissed: return s->RxMissed;
    case TxConfig: return s->TxConfig;
    case RxConfig: return s->RxConfig;
    case TxStatus0 ... TxStatus0 + 4 * 4 - 1: return s->TxStatus[(addr - TxStatus0) / 4];
    case TxAddr0 ... TxAddr0 + 4 * 4 - 1: return s->TxAddr[(addr - TxAddr0) / 4];
    case RxBuf: return s->RxBuf;
    case RxRingAddrLO: return s->RxRingAddrLO;
    case RxRingAddrHI: return s->RxRingAddrHI;
    // The counter is never stepped; it is worked out from the clock at each read. The cast to 32
    // bits gives the wrap.
    case TimerCount: return uint32_t((now_ns() - s->TCTR_base) / PCI_PERIOD);
    case TimerInt: return s->TimerInt;
    default: {
        uint32_t ret = 0;
        for (unsigned i = 0; i < 4; i++) {
            ret |= rtl8139_io_readb(s, addr + i) << (8 * i);
        }
        return ret;
    }
    }
}

uint64_t rtl8139_ioport_read(RTL8139State* s, hwaddr addr, unsigned size) {
    uint64_t val;
    switch (size) {
    case 1: val = rtl8139_io_readb(s, uint32_t(addr)); break;
    case 2: val = rtl8139_io_readw(s, uint32_t(addr)); break;
    default: val = rtl8139_io_readl(s, uint32_t(addr)); break;
    }
    trace_rtl8139_ioport_read(addr, size, val);
    return val;
}

// Sizes other than 1 and 2 are handled as dwords, which is enough because rtl8139_io_ops limits
// accesses to 4 bytes.
void rtl8139_ioport_write(RTL8139State* s, hwaddr addr, uint64_t val, unsigned size) {
    trace_rtl8139_ioport_write(addr, size, val);
    switch (size) {
    case 1: rtl8139_io_writeb(s, uint32_t(addr), uint32_t(val)); break;
    case 2: rtl8139_io_writew(s, uint32_t(addr), uint32_t(val)); break;
    default: rtl8139_io_writel(s, uint32_t(addr), uint32_t(val)); break;
    }
}

constexpr MemoryRegionOps rtl8139_io_ops{
    .read = hook<rtl8139_ioport_read>,
    .write = hook<rtl8139_ioport_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Migration ----

int rtl8139_pre_save(RTL8139State* s) {
    s->TCTR = uint32_t((now_ns() - s->TCTR_base) / PCI_PERIOD);
    s->rtl8139_mmio_io_addr_dummy = 0;
    return 0;
}

// Checks the loaded state before anything uses it, and rebuilds what is not saved as such: the
// timer, the link state and, for old streams, the C+ flag. An error makes the load fail.
int rtl8139_post_load(RTL8139State* s, int version_id) {
    const uint32_t size = s->RxBufferSize;
    // The four sizes RxConfig can select. Any other value would break the pointer arithmetic, and
    // 0 would divide by zero.
    if (size != 8192 && size != 16384 && size != 32768 && size != 65536) {
        return -EINVAL;
    }
    // These values index arrays or are cast to the EEPROM's state enum, so an out-of-range one
    // would reach outside them.
    if (s->currTxDesc > 3 || s->currCPlusTxDesc >= uint32_t(CP_TX_DESCRIPTORS) ||
        s->eeprom.address >= EEPROM_9346_SIZE || s->eeprom.mode < int32_t(Chip9346Mode::None) ||
        s->eeprom.mode > int32_t(Chip9346Mode::DataRead)) {
        return -EINVAL;
    }
    rtl8139_set_next_tctr_time(s);
    if (version_id < 4) {
        // Streams older than version 4 do not carry the flag, so C+ mode is inferred from a
        // command register that is not 0.
        s->cplus_enabled = s->CpCmd != 0;
    }
    // The link follows the PHY's status as it was saved.
    queue_of(s)->link_down = (s->BasicModeStatus & BMSR_LINK) == 0;
    return 0;
}

// The subsection has no fields; that it is present in the stream is all it says.
bool rtl8139_hotplug_ready_needed(RTL8139State*) { return zdev_machine_modified(); }

constexpr VMStateDescription vmstate_rtl8139_hotplug_ready{
    .name = "rtl8139/hotplug_ready",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<rtl8139_hotplug_ready_needed>,
};

// The order, width and number of entries are the stream's layout, so moving or removing one breaks
// loading of saved states. A new field goes in with since() and a higher version_id, as RxOkMul
// does with 5 and cplus_enabled with 4.
constexpr VMStateField rtl8139_fields[] = {
    VMSTATE_PARENT(RTL8139State, PCIDevice, vmstate_pci_device),
    VMSTATE_BUFFER(RTL8139State, phys).slice(0, 6),
    VMSTATE_BUFFER(RTL8139State, mult),
    VMSTATE(RTL8139State, TxStatus),
    VMSTATE(RTL8139State, TxAddr),
    VMSTATE(RTL8139State, RxBuf),
    VMSTATE(RTL8139State, RxBufferSize),
    VMSTATE(RTL8139State, RxBufPtr),
    VMSTATE(RTL8139State, RxBufAddr),
    VMSTATE(RTL8139State, IntrStatus),
    VMSTATE(RTL8139State, IntrMask),
    VMSTATE(RTL8139State, TxConfig),
    VMSTATE(RTL8139State, RxConfig),
    VMSTATE(RTL8139State, RxMissed),
    VMSTATE(RTL8139State, CSCR),
    VMSTATE(RTL8139State, Cfg9346),
    VMSTATE(RTL8139State, Config0),
    VMSTATE(RTL8139State, Config1),
    VMSTATE(RTL8139State, Config3),
    VMSTATE(RTL8139State, Config4),
    VMSTATE(RTL8139State, Config5),
    VMSTATE(RTL8139State, clock_enabled),
    VMSTATE(RTL8139State, bChipCmdState),
    VMSTATE(RTL8139State, MultiIntr),
    VMSTATE(RTL8139State, BasicModeCtrl),
    VMSTATE(RTL8139State, BasicModeStatus),
    VMSTATE(RTL8139State, NWayAdvert),
    VMSTATE(RTL8139State, NWayLPAR),
    VMSTATE(RTL8139State, NWayExpansion),
    VMSTATE(RTL8139State, CpCmd),
    VMSTATE(RTL8139State, TxThresh),
    VMSTATE_UNUSED(4),
    VMSTATE_BUFFER(RTL8139State, conf.macaddr.a),
    VMSTATE(RTL8139State, rtl8139_mmio_io_addr_dummy),
    VMSTATE(RTL8139State, currTxDesc),
    VMSTATE(RTL8139State, currCPlusRxDesc),
    VMSTATE(RTL8139State, currCPlusTxDesc),
    VMSTATE(RTL8139State, RxRingAddrLO),
    VMSTATE(RTL8139State, RxRingAddrHI),
    VMSTATE(RTL8139State, eeprom.contents),
    VMSTATE(RTL8139State, eeprom.mode),
    VMSTATE(RTL8139State, eeprom.tick),
    VMSTATE(RTL8139State, eeprom.address),
    VMSTATE(RTL8139State, eeprom.input),
    VMSTATE(RTL8139State, eeprom.output),
    VMSTATE(RTL8139State, eeprom.eecs),
    VMSTATE(RTL8139State, eeprom.eesk),
    VMSTATE(RTL8139State, eeprom.eedi),
    VMSTATE(RTL8139State, eeprom.eedo),
    VMSTATE(RTL8139State, TCTR),
    VMSTATE(RTL8139State, TimerInt),
    VMSTATE(RTL8139State, TCTR_base),
    VMSTATE(RTL8139State, tally_counters.TxOk),
    VMSTATE(RTL8139State, tally_counters.RxOk),
    VMSTATE(RTL8139State, tally_counters.TxERR),
    VMSTATE(RTL8139State, tally_counters.RxERR),
    VMSTATE(RTL8139State, tally_counters.MissPkt),
    VMSTATE(RTL8139State, tally_counters.FAE),
    VMSTATE(RTL8139State, tally_counters.Tx1Col),
    VMSTATE(RTL8139State, tally_counters.TxMCol),
    VMSTATE(RTL8139State, tally_counters.RxOkPhy),
    VMSTATE(RTL8139State, tally_counters.RxOkBrd),
    VMSTATE(RTL8139State, tally_counters.RxOkMul).since(5),
    VMSTATE(RTL8139State, tally_counters.TxAbt),
    VMSTATE(RTL8139State, tally_counters.TxUndrn),
    VMSTATE(RTL8139State, cplus_enabled).since(4),
};

constexpr const VMStateDescription* rtl8139_subsections[] = {&vmstate_rtl8139_hotplug_ready};

constexpr VMStateDescription vmstate_rtl8139{
    .name = "rtl8139",
    .version_id = 5,
    .minimum_version_id = 3,
    .post_load = hook<rtl8139_post_load>,
    .pre_save = hook<rtl8139_pre_save>,
    .fields = rtl8139_fields,
    .subsections = rtl8139_subsections,
};

// ---- Type ----

constexpr NetClientInfo net_rtl8139_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = rtl8139_receive,
    .can_receive = rtl8139_can_receive,
    .link_status_changed = rtl8139_set_link_status,
};

// Sets up the BARs, the EEPROM's contents, the NIC and the timer. The MAC address is settled
// before the EEPROM words and the NIC are made, because both take it from conf.
void pci_rtl8139_realize(RTL8139State* s, Error**) {
    s->config[PCI_INTERRUPT_PIN] = 1;
    // The capability pointer of the chip, though the list it points at is empty.
    s->config[PCI_CAPABILITY_LIST] = 0xdc;

    memory_region_init_with_ops(&s->bar_io, s, &rtl8139_io_ops, s, "rtl8139", RTL8139_IO_SIZE);
    // The memory BAR is an alias of the I/O one, so both reach the same handlers and registers.
    memory_region_init_as_alias(&s->bar_mem, s, "rtl8139-mem", &s->bar_io, 0, RTL8139_IO_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->bar_io);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->bar_mem);

    zova_macaddr_default_if_unset(&s->conf.macaddr);
    const uint8_t* mac = s->conf.macaddr.a.data();
    uint16_t* contents = s->eeprom.contents;
    contents[0] = 0x8129;
    contents[1] = PCI_VENDOR_ID_REALTEK;
    contents[2] = PCI_DEVICE_ID_REALTEK_8139;
    // The address is stored as three words with the first byte of each pair in the low half: bytes
    // 0x02 0x11 become 0x1102. A driver that reads the EEPROM thus finds the same address as in
    // the MAC registers after a reset.
    contents[7] = load_le<uint16_t>(mac);
    contents[8] = load_le<uint16_t>(mac + 2);
    contents[9] = load_le<uint16_t>(mac + 4);

    s->nic = zova_new_nic<NICState>(&net_rtl8139_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(queue_of(s), mac);

    s->cplus_txbuffer.clear();
    s->cplus_txbuffer_offset = 0;
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {rtl8139_timer, s});
}

// The timer is cancelled before the NIC goes away, so no callback can come in for a card that is
// half gone. Assigning an empty buffer lets go of its storage as well as its contents.
void pci_rtl8139_uninit(RTL8139State* s) {
    s->cplus_txbuffer = {};
    timer_cancel(&s->timer);
    zova_del_nic(s->nic);
    s->nic = nullptr;
}

// The boot index is added for each instance and not in the class's property list, since it is tied
// to this card's conf and its boot path.
void rtl8139_instance_init(RTL8139State* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

constexpr Property rtl8139_properties[] = {
    PROPERTY_AS(RTL8139State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(RTL8139State, conf.peers, "netdev"),
};

// Vendor and device ID come from the same constants as the EEPROM words, so a driver sees one
// identity in both places.
void rtl8139_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_rtl8139_realize>;
    k->exit = hook<pci_rtl8139_uninit>;
    k->romfile = "efi-rtl8139.rom";
    k->vendor_id = PCI_VENDOR_ID_REALTEK;
    k->device_id = PCI_DEVICE_ID_REALTEK_8139;
    k->revision = RTL8139_PCI_REVID;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->reset = rtl8139_dev_reset;
    k->vmsd = &vmstate_rtl8139;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(k, rtl8139_properties);
}

const TypeRegistration<RTL8139State, PCIDeviceClass> rtl8139_type{{
    .name = TYPE_RTL8139,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<rtl8139_instance_init>,
    .class_init = hook<rtl8139_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
