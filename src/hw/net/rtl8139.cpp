// The Realtek RTL8139C+ Fast Ethernet controller on PCI. In C mode the guest transmits from four fixed slots and
// receives into one ring buffer; once it writes the C+ command register, both directions use rings of 16-byte
// descriptors with checksum offload, TCP segmentation and 802.1Q tags. A 93C46 EEPROM sits behind 9346CR, and a
// counter of PCI clocks raises a timeout interrupt.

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
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr const char* TYPE_RTL8139 = "rtl8139";
constexpr uint16_t PCI_VENDOR_ID_REALTEK = 0x10ec;
constexpr uint16_t PCI_DEVICE_ID_REALTEK_8139 = 0x8139;
constexpr uint16_t PCI_CLASS_NETWORK_ETHERNET = 0x0200;
constexpr unsigned RTL8139_IO_SIZE = 0x100;
constexpr unsigned RTL8139_PCI_REVID = 0x20;

// Registers.
enum RTL8139Reg : uint32_t {
    MAC0 = 0x00,
    MAR0 = 0x08,
    TxStatus0 = 0x10,
    TxAddr0 = 0x20,
    RxBuf = 0x30,
    ChipCmd = 0x37,
    RxBufPtr = 0x38,
    RxBufAddr = 0x3A,
    IntrMask = 0x3C,
    IntrStatus = 0x3E,
    TxConfig = 0x40,
    RxConfig = 0x44,
    TimerCount = 0x48,
    RxMissed = 0x4C,
    Cfg9346 = 0x50,
    Config0 = 0x51,
    Config1 = 0x52,
    TimerInt = 0x54,
    MediaStatus = 0x58,
    Config3 = 0x59,
    Config4 = 0x5A,
    HltClk = 0x5B,
    PCIRevisionID = 0x5E,
    MultiIntr = 0x5C,
    TxSummary = 0x60,
    BasicModeCtrl = 0x62,
    BasicModeStatus = 0x64,
    NWayAdvert = 0x66,
    NWayLPAR = 0x68,
    NWayExpansion = 0x6A,
    CSCR = 0x74,
    Config5 = 0xD8,
    TxPoll = 0xD9,
    CpCmd = 0xE0,
    IntrMitigate = 0xE2,
    RxRingAddrLO = 0xE4,
    RxRingAddrHI = 0xE8,
    TxThresh = 0xEC,
};

// ChipCmd bits.
constexpr uint8_t CmdReset = 0x10;
constexpr uint8_t CmdRxEnb = 0x08;
constexpr uint8_t CmdTxEnb = 0x04;
constexpr uint8_t RxBufEmpty = 0x01;

// Interrupt status bits.
constexpr uint16_t RxOK = 0x0001;
constexpr uint16_t TxOK = 0x0004;
constexpr uint16_t RxOverflow = 0x0010;
constexpr uint16_t PCSTimeout = 0x4000;
constexpr uint16_t LinkChange = 0x0020;
constexpr uint16_t INTR_READONLY = 0x1e00;

// C mode transmit status bits.
constexpr uint32_t TxHostOwns = 0x2000;
constexpr uint32_t TxUnderrun = 0x4000;
constexpr uint32_t TxStatOK = 0x8000;
constexpr uint32_t TxAborted = 0x40000000;

// Receive header and configuration bits.
constexpr uint32_t RxStatusOK = 0x0001;
constexpr uint32_t RxBroadcast = 0x2000;
constexpr uint32_t RxPhysical = 0x4000;
constexpr uint32_t RxMulticast = 0x8000;
constexpr uint32_t AcceptAllPhys = 0x01;
constexpr uint32_t AcceptMyPhys = 0x02;
constexpr uint32_t AcceptMulticast = 0x04;
constexpr uint32_t AcceptBroadcast = 0x08;
constexpr uint32_t RxConfigWrap = 0x80;

constexpr uint32_t TxLoopBack = (1u << 18) | (1u << 17);
constexpr uint32_t TXCFG_RESET = 0x74800000;

// C+ command bits.
constexpr uint16_t CPlusTxEnb = 0x0001;
constexpr uint16_t CPlusRxEnb = 0x0002;
constexpr uint16_t CPlusRxVLAN = 0x0040;

// C+ descriptor bits.
constexpr uint32_t CP_OWN = 1u << 31;
constexpr uint32_t CP_EOR = 1u << 30;
constexpr uint32_t CP_FS = 1u << 29;
constexpr uint32_t CP_LS = 1u << 28;
constexpr uint32_t CP_TX_LGSEN = 1u << 27;
constexpr uint32_t CP_TC_LGSEN_MSS_SHIFT = 16;
constexpr uint32_t CP_TC_LGSEN_MSS_MASK = (1u << 11) - 1;
constexpr uint32_t CP_TX_IPCS = 1u << 18;
constexpr uint32_t CP_TX_UDPCS = 1u << 17;
constexpr uint32_t CP_TX_TCPCS = 1u << 16;
constexpr uint32_t CP_TX_BUFFER_SIZE_MASK = 0xffff;
constexpr uint32_t CP_TX_STATUS_UNF = 1u << 25;
constexpr uint32_t CP_TX_STATUS_TES = 1u << 23;
constexpr uint32_t CP_TX_STATUS_OWC = 1u << 22;
constexpr uint32_t CP_TX_STATUS_LNKF = 1u << 21;
constexpr uint32_t CP_TX_STATUS_EXC = 1u << 20;
constexpr uint32_t CP_TX_TAGC = 1u << 17;
constexpr uint32_t CP_RX_STATUS_MAR = 1u << 26;
constexpr uint32_t CP_RX_STATUS_PAM = 1u << 25;
constexpr uint32_t CP_RX_STATUS_BAR = 1u << 24;
constexpr uint32_t CP_RX_BUFFER_SIZE_MASK = (1u << 13) - 1;
constexpr uint32_t CP_RX_TAVA = 1u << 16;
constexpr uint32_t CP_RX_VLAN_TAG_MASK = 0xffff;

constexpr uint32_t CP_TX_BUFFER_SIZE = 65536;
constexpr int CP_TX_DESCRIPTORS = 64;
constexpr uint32_t TX_C_BUFFER_SIZE = 8192;

// PHY register values.
constexpr uint16_t BMCR_RESET = 0x8000;
constexpr uint16_t BMCR_ANRESTART = 0x0200;
constexpr uint16_t BMSR_RESET = 0x7829;
constexpr uint16_t BMSR_LINK = 0x0004;
constexpr uint16_t ANAR_RESET = 0x05e1;
constexpr uint16_t CSCR_RESET = 0x0340;

// 9346CR: the operating mode in bits 7-6 and the EEPROM wires below.
constexpr uint8_t Cfg9346_ConfigWrite = 0xc0;
constexpr uint8_t Cfg9346_EEPROM = 0x80;
constexpr uint8_t Cfg9346_Reset = 0x40;
constexpr uint8_t EE_CS = 0x08;
constexpr uint8_t EE_SK = 0x04;
constexpr uint8_t EE_DI = 0x02;
constexpr uint8_t EE_DO = 0x01;
constexpr unsigned EEPROM_9346_ADDR_BITS = 6;
constexpr unsigned EEPROM_9346_SIZE = 1u << EEPROM_9346_ADDR_BITS;
constexpr unsigned EEPROM_9346_ADDR_MASK = EEPROM_9346_SIZE - 1;

// The timer counts PCI clocks of 30 ns; the count wraps after 2^32 of them.
constexpr int64_t PCI_PERIOD = 30;
constexpr int64_t TCTR_WRAP_NS = PCI_PERIOD << 32;

constexpr size_t ETH_MIN_FRAME = 60;
constexpr size_t MIN_BUF_SIZE = 64;

ZOVA_TRACE_EVENT(rtl8139_read_buffer, "Receive buffer: %s, %u bytes at 0x%08x");
ZOVA_TRACE_EVENT(rtl8139_rx_filter, "%s");
ZOVA_TRACE_EVENT(rtl8139_rx_overflow, "Receive overflow: %s, rx bufsize %u, free %u, packet %zu");
ZOVA_TRACE_EVENT(rtl8139_cplus_rx, "C+ Rx: descriptor %u at 0x%" PRIx64 " dw0 0x%08x dw1 0x%08x size %u");
ZOVA_TRACE_EVENT(rtl8139_cplus_tx, "C+ Tx: descriptor %u at 0x%" PRIx64 " dw0 0x%08x dw1 0x%08x");
ZOVA_TRACE_EVENT(rtl8139_transmit, "Transmit slot %u, %u bytes from 0x%08x");
ZOVA_TRACE_EVENT(rtl8139_transfer, "Frame of %zu bytes%s%s");
ZOVA_TRACE_EVENT(rtl8139_tso, "Segmentation: mss %u, tcp header %u, data %u");
ZOVA_TRACE_EVENT(rtl8139_set_irq, "Interrupt status 0x%04x mask 0x%04x level %d");
ZOVA_TRACE_EVENT(rtl8139_ioport_read, "read addr=0x%" PRIx64 " size %u val=0x%" PRIx64);
ZOVA_TRACE_EVENT(rtl8139_ioport_write, "write addr=0x%" PRIx64 " size %u val=0x%" PRIx64);
ZOVA_TRACE_EVENT(rtl8139_eeprom, "EEPROM mode %d tick %u input 0x%04x address %u");
ZOVA_TRACE_EVENT(rtl8139_tally_dump, "Tally counters to 0x%" PRIx64);
ZOVA_TRACE_EVENT(rtl8139_reset, "Chip reset");

enum class Chip9346Mode : int32_t {
    None = 0,
    EnterCommand = 1,
    ReadCommand = 2,
    DataRead = 3,
};

struct RTL8139Eeprom {
    uint16_t contents[EEPROM_9346_SIZE] = {};
    int32_t mode = 0;
    uint32_t tick = 0;
    uint8_t address = 0;
    uint16_t input = 0;
    uint16_t output = 0;
    uint8_t eecs = 0;
    uint8_t eesk = 0;
    uint8_t eedi = 0;
    uint8_t eedo = 0;
};

struct RTL8139TallyCounters {
    uint64_t TxOk = 0;
    uint64_t RxOk = 0;
    uint64_t TxERR = 0;
    uint32_t RxERR = 0;
    uint16_t MissPkt = 0;
    uint16_t FAE = 0;
    uint32_t Tx1Col = 0;
    uint32_t TxMCol = 0;
    uint64_t RxOkPhy = 0;
    uint64_t RxOkBrd = 0;
    uint32_t RxOkMul = 0;
    uint16_t TxAbt = 0;
    uint16_t TxUndrn = 0;
};

struct RTL8139State : PCIDevice {
    uint8_t phys[8] = {};
    uint8_t mult[8] = {};
    uint32_t TxStatus[4] = {};
    uint32_t TxAddr[4] = {};
    uint32_t RxBuf = 0;
    uint32_t RxBufferSize = 0;
    uint32_t RxBufPtr = 0;
    uint32_t RxBufAddr = 0;
    uint16_t IntrStatus = 0;
    uint16_t IntrMask = 0;
    uint32_t TxConfig = 0;
    uint32_t RxConfig = 0;
    uint32_t RxMissed = 0;
    uint16_t CSCR = 0;
    uint8_t Cfg9346 = 0;
    uint8_t Config0 = 0;
    uint8_t Config1 = 0;
    uint8_t Config3 = 0;
    uint8_t Config4 = 0;
    uint8_t Config5 = 0;
    uint8_t clock_enabled = 0;
    uint8_t bChipCmdState = 0;
    uint16_t MultiIntr = 0;
    uint16_t BasicModeCtrl = 0;
    uint16_t BasicModeStatus = 0;
    uint16_t NWayAdvert = 0;
    uint16_t NWayLPAR = 0;
    uint16_t NWayExpansion = 0;
    uint16_t CpCmd = 0;
    uint8_t TxThresh = 0;

    NICState* nic = nullptr;
    NICConfig conf;

    uint32_t currTxDesc = 0;
    uint32_t cplus_enabled = 0;
    uint32_t currCPlusRxDesc = 0;
    uint32_t currCPlusTxDesc = 0;
    uint32_t RxRingAddrLO = 0;
    uint32_t RxRingAddrHI = 0;

    RTL8139Eeprom eeprom;

    uint32_t TCTR = 0;
    uint32_t TimerInt = 0;
    int64_t TCTR_base = 0;

    RTL8139TallyCounters tally_counters;

    // The C+ frame being assembled; made at first use.
    std::vector<uint8_t> cplus_txbuffer;
    uint32_t cplus_txbuffer_offset = 0;

    Timer timer;
    MemoryRegion bar_io;
    MemoryRegion bar_mem;

    int32_t rtl8139_mmio_io_addr_dummy = 0;
};

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

NetClientState* queue_of(RTL8139State* s) { return zova_get_queue(s->nic); }

bool rtl8139_transmitter_enabled(RTL8139State* s) { return s->bChipCmdState & CmdTxEnb; }
bool rtl8139_receiver_enabled(RTL8139State* s) { return s->bChipCmdState & CmdRxEnb; }
bool rtl8139_cp_transmitter_enabled(RTL8139State* s) { return s->CpCmd & CPlusTxEnb; }
bool rtl8139_cp_receiver_enabled(RTL8139State* s) { return s->CpCmd & CPlusRxEnb; }
bool rtl8139_rxwrap(RTL8139State* s) { return s->RxConfig & RxConfigWrap; }

void rtl8139_update_irq(RTL8139State* s) {
    const int isr = (s->IntrStatus & s->IntrMask) & 0xffff;
    trace_rtl8139_set_irq(s->IntrStatus, s->IntrMask, isr != 0);
    pci_set_irq(s, isr != 0);
}

// ---- EEPROM ----

void prom9346_decode_command(RTL8139Eeprom* eeprom, uint8_t command) {
    switch (command >> 6) {
    case 2:  // read
        eeprom->address = command & EEPROM_9346_ADDR_MASK;
        eeprom->output = eeprom->contents[eeprom->address];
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

void prom9346_shift_clock(RTL8139Eeprom* eeprom) {
    const int bit = eeprom->eedi ? 1 : 0;
    ++eeprom->tick;
    trace_rtl8139_eeprom(eeprom->mode, eeprom->tick, eeprom->input, eeprom->address);
    switch (Chip9346Mode(eeprom->mode)) {
    case Chip9346Mode::EnterCommand:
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
        eeprom->eedo = (eeprom->output & 0x8000) ? 1 : 0;
        eeprom->output <<= 1;
        if (eeprom->tick == 16) {
            eeprom->mode = int32_t(Chip9346Mode::EnterCommand);
            eeprom->tick = 0;
            eeprom->input = 0;
        }
        break;
    case Chip9346Mode::None: break;
    }
}

void prom9346_set_wire(RTL8139State* s, int eecs, int eesk, int eedi) {
    RTL8139Eeprom* eeprom = &s->eeprom;
    const uint8_t old_eecs = eeprom->eecs;
    const uint8_t old_eesk = eeprom->eesk;
    eeprom->eecs = eecs;
    eeprom->eesk = eesk;
    eeprom->eedi = eedi;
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
    while (s->TCTR_base + TCTR_WRAP_NS <= now) {
        s->TCTR_base += TCTR_WRAP_NS;
    }
    if (!s->TimerInt) {
        timer_cancel(&s->timer);
        return;
    }
    int64_t delta = int64_t(s->TimerInt) * PCI_PERIOD;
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

void rtl8139_reset(RTL8139State* s) {
    trace_rtl8139_reset();
    std::memcpy(s->phys, s->conf.macaddr.a.data(), 6);
    zova_format_nic_info_str(queue_of(s), s->phys);

    s->IntrStatus = 0;
    s->IntrMask = 0;
    rtl8139_update_irq(s);

    for (uint32_t& status : s->TxStatus) {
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
    const uint32_t avail = (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
    return avail == 0 || avail >= 1514 || (s->IntrMask & RxOverflow);
}

void rtl8139_write_buffer(RTL8139State* s, const void* buf, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (s->RxBufAddr + size > s->RxBufferSize) {
        const uint32_t wrapped = (s->RxBufAddr + size) % s->RxBufferSize;
        // With WRAP set the chip writes past the end into the slack the driver left, except in a 64 KiB ring.
        if (wrapped && (s->RxBufferSize == 65536 || !rtl8139_rxwrap(s))) {
            if (size > wrapped) {
                pci_dma_write(s, s->RxBuf + s->RxBufAddr, bytes, size - wrapped);
            }
            pci_dma_write(s, s->RxBuf, bytes + (size - wrapped), wrapped);
            s->RxBufAddr = wrapped;
            return;
        }
    }
    pci_dma_write(s, s->RxBuf + s->RxBufAddr, bytes, size);
    s->RxBufAddr += size;
}

uint64_t rtl8139_addr64(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

void rtl8139_rx_missed(RTL8139State* s) {
    s->IntrStatus |= RxOverflow;
    ++s->RxMissed;
    ++s->tally_counters.RxERR;
    ++s->tally_counters.MissPkt;
    rtl8139_update_irq(s);
}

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
        if (!s->RxRingAddrLO && !s->RxRingAddrHI) {
            return ssize_t(size);
        }
        const uint32_t descriptor = s->currCPlusRxDesc;
        const uint64_t cplus_rx_ring_desc =
            rtl8139_addr64(s->RxRingAddrLO, s->RxRingAddrHI) + 16 * uint64_t(descriptor);
        uint32_t words[4];
        pci_dma_read(s, cplus_rx_ring_desc, words, sizeof words);
        uint32_t rxdw0 = to_order<std::endian::little>(words[0]);
        uint32_t rxdw1 = to_order<std::endian::little>(words[1]);
        const uint64_t rx_addr =
            rtl8139_addr64(to_order<std::endian::little>(words[2]), to_order<std::endian::little>(words[3]));
        trace_rtl8139_cplus_rx(descriptor, cplus_rx_ring_desc, rxdw0, rxdw1, unsigned(size));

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
            stored = std::max(size - 4, ETH_MIN_FRAME);
            rxdw1 &= ~CP_RX_VLAN_TAG_MASK;
            rxdw1 |= CP_RX_TAVA | (uint32_t(buf[14]) | uint32_t(buf[15]) << 8);
        } else {
            rxdw1 &= ~CP_RX_TAVA;
        }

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
            return ssize_t(size_);
        }
        if (avail != 0 && entry >= avail) {
            trace_rtl8139_rx_overflow("ring full", s->RxBufferSize, avail, size);
            s->IntrStatus |= RxOverflow;
            ++s->RxMissed;
            rtl8139_update_irq(s);
            return 0;
        }
        packet_header |= RxStatusOK;
        packet_header |= uint32_t(size + 4) << 16;
        const uint32_t header = to_order<std::endian::little>(packet_header);
        rtl8139_write_buffer(s, &header, 4);
        rtl8139_write_buffer(s, buf, uint32_t(size));
        const uint32_t crc = to_order<std::endian::little>(uint32_t(crc32(0, buf, unsigned(size))));
        rtl8139_write_buffer(s, &crc, 4);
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

void rtl8139_dev_reset(Device* dev) {
    auto* s = static_cast<RTL8139State*>(dev);
    rtl8139_reset(s);
    rtl8139_flush_if_ready(s);
}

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

// ---- Transmit ----

void rtl8139_transfer_frame(RTL8139State* s, const uint8_t* buf, size_t size, const uint8_t* dot1q_buf) {
    if (!size) {
        return;
    }
    const bool tagged = dot1q_buf && size >= 12;
    const bool loopback = (s->TxConfig & TxLoopBack) == TxLoopBack;
    trace_rtl8139_transfer(size, tagged ? " tagged" : "", loopback ? " looped back" : "");
    NetClientState* nc = queue_of(s);
    if (tagged) {
        const iovec iov[3] = {
            {const_cast<uint8_t*>(buf), 12},
            {const_cast<uint8_t*>(dot1q_buf), 4},
            {const_cast<uint8_t*>(buf + 12), size - 12},
        };
        if (loopback) {
            zova_receive_packet_iov(nc, iov);
        } else {
            zova_sendv_packet(nc, iov);
        }
        return;
    }
    if (loopback) {
        zova_receive_packet(nc, buf, size);
    } else {
        zova_send_packet(nc, buf, size);
    }
}

bool rtl8139_transmit_one(RTL8139State* s, uint32_t descriptor) {
    if (!rtl8139_transmitter_enabled(s) || (s->TxStatus[descriptor] & TxHostOwns)) {
        return false;
    }
    const uint32_t txsize = s->TxStatus[descriptor] & 0x1fff;
    uint8_t txbuffer[TX_C_BUFFER_SIZE];
    trace_rtl8139_transmit(descriptor, txsize, s->TxAddr[descriptor]);
    pci_dma_read(s, s->TxAddr[descriptor], txbuffer, txsize);
    s->TxStatus[descriptor] |= TxHostOwns | TxStatOK;
    rtl8139_transfer_frame(s, txbuffer, txsize, nullptr);
    s->IntrStatus |= TxOK;
    rtl8139_update_irq(s);
    return true;
}

void rtl8139_transmit(RTL8139State* s) {
    const uint32_t descriptor = s->currTxDesc;
    if (rtl8139_transmit_one(s, descriptor)) {
        ++s->currTxDesc;
        s->currTxDesc &= 3;
    }
}

uint16_t ip_checksum(const uint8_t* data, size_t length) { return net_checksum_finish(net_checksum_add(length, data)); }

// The TCP or UDP checksum of an IPv4 payload, over the pseudo header and `length` payload bytes.
uint16_t rtl8139_l4_checksum(const uint8_t* ip, uint8_t protocol, const uint8_t* payload, uint32_t length) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    pseudo[10] = uint8_t(length >> 8);
    pseudo[11] = uint8_t(length);
    uint32_t sum = net_checksum_add(sizeof pseudo, pseudo);
    sum += net_checksum_add(length, payload);
    return net_checksum_finish(sum);
}

void put_be16(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}
uint16_t get_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr size_t ETH_HLEN = 14;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_PSH = 0x08;

// Processes an assembled C+ frame: checksums, segmentation and the tag. Returns whether the frame, as it now
// stands, still has to go out (segmentation sends its own pieces).
bool rtl8139_cplus_offload(RTL8139State* s, uint8_t* frame, size_t size, uint32_t txdw0, const uint8_t* dot1q) {
    if (!(txdw0 & (CP_TX_IPCS | CP_TX_UDPCS | CP_TX_TCPCS | CP_TX_LGSEN))) {
        return true;
    }
    if (size < ETH_HLEN + 20 || get_be16(frame + 12) != 0x0800) {
        return true;
    }
    uint8_t* ip = frame + ETH_HLEN;
    if ((ip[0] >> 4) != 4) {
        return true;
    }
    const uint32_t hlen = (ip[0] & 0x0f) * 4u;
    if (hlen < 20 || hlen > size - ETH_HLEN) {
        return true;
    }
    const uint32_t ip_data_len_total = get_be16(ip + 2);
    if (ip_data_len_total < hlen || ip_data_len_total > size - ETH_HLEN) {
        return true;
    }
    const uint32_t ip_data_len = ip_data_len_total - hlen;
    const uint8_t ip_protocol = ip[9];

    if (!(txdw0 & CP_TX_LGSEN) && (txdw0 & CP_TX_IPCS)) {
        put_be16(ip + 10, 0);
        put_be16(ip + 10, ip_checksum(ip, hlen));
    }

    if (txdw0 & CP_TX_LGSEN) {
        if (ip_protocol != IP_PROTO_TCP) {
            return true;
        }
        const uint32_t mss = (txdw0 >> CP_TC_LGSEN_MSS_SHIFT) & CP_TC_LGSEN_MSS_MASK;
        if (ip_data_len < 20 || mss == 0) {
            return true;
        }
        uint8_t* tcp = ip + hlen;
        const uint32_t tcp_hlen = (tcp[12] >> 4) * 4u;
        if (tcp_hlen < 20 || tcp_hlen > ip_data_len) {
            return true;
        }
        const uint32_t tcp_data_len = ip_data_len - tcp_hlen;
        trace_rtl8139_tso(mss, tcp_hlen, tcp_data_len);

        uint8_t saved_ip_header[60];
        std::memcpy(saved_ip_header, ip, hlen);
        const uint8_t tcp_flags = tcp[13];
        uint32_t seq = uint32_t(tcp[4]) << 24 | uint32_t(tcp[5]) << 16 | uint32_t(tcp[6]) << 8 | tcp[7];
        const uint16_t ip_id = get_be16(saved_ip_header + 4);
        uint8_t* data = tcp + tcp_hlen;

        for (uint32_t offset = 0; offset < tcp_data_len; offset += mss) {
            const bool last = offset + mss >= tcp_data_len;
            const uint32_t chunk = last ? tcp_data_len - offset : mss;
            if (offset > 0) {
                std::memmove(data, data + offset, chunk);
            }
            tcp[13] = last ? tcp_flags : uint8_t(tcp_flags & ~(TCP_FLAG_PSH | TCP_FLAG_FIN));
            tcp[4] = uint8_t(seq >> 24);
            tcp[5] = uint8_t(seq >> 16);
            tcp[6] = uint8_t(seq >> 8);
            tcp[7] = uint8_t(seq);
            put_be16(tcp + 16, 0);
            put_be16(tcp + 16, rtl8139_l4_checksum(saved_ip_header, IP_PROTO_TCP, tcp, tcp_hlen + chunk));

            std::memcpy(ip, saved_ip_header, hlen);
            put_be16(ip + 2, uint16_t(hlen + tcp_hlen + chunk));
            put_be16(ip + 4, uint16_t(ip_id + offset / mss));
            put_be16(ip + 10, 0);
            put_be16(ip + 10, ip_checksum(ip, hlen));

            rtl8139_transfer_frame(s, frame, ETH_HLEN + hlen + tcp_hlen + chunk, dot1q);
            seq += chunk;
        }
        return false;
    }

    if ((txdw0 & CP_TX_TCPCS) && ip_protocol == IP_PROTO_TCP) {
        uint8_t* tcp = ip + hlen;
        put_be16(tcp + 16, 0);
        put_be16(tcp + 16, rtl8139_l4_checksum(ip, IP_PROTO_TCP, tcp, ip_data_len));
    } else if ((txdw0 & CP_TX_UDPCS) && ip_protocol == IP_PROTO_UDP) {
        uint8_t* udp = ip + hlen;
        put_be16(udp + 6, 0);
        put_be16(udp + 6, rtl8139_l4_checksum(ip, IP_PROTO_UDP, udp, ip_data_len));
    }
    return true;
}

// Returns whether a descriptor was processed.
bool rtl8139_cplus_transmit_one(RTL8139State* s) {
    if (!rtl8139_transmitter_enabled(s) || !rtl8139_cp_transmitter_enabled(s)) {
        return false;
    }
    const uint32_t descriptor = s->currCPlusTxDesc;
    const uint64_t cplus_tx_ring_desc = rtl8139_addr64(s->TxAddr[0], s->TxAddr[1]) + 16 * uint64_t(descriptor);
    uint32_t words[4];
    pci_dma_read(s, cplus_tx_ring_desc, words, sizeof words);
    uint32_t txdw0 = to_order<std::endian::little>(words[0]);
    const uint32_t txdw1 = to_order<std::endian::little>(words[1]);
    const uint64_t tx_addr =
        rtl8139_addr64(to_order<std::endian::little>(words[2]), to_order<std::endian::little>(words[3]));
    trace_rtl8139_cplus_tx(descriptor, cplus_tx_ring_desc, txdw0, txdw1);

    if (!(txdw0 & CP_OWN)) {
        return false;
    }
    if (txdw0 & CP_FS) {
        s->cplus_txbuffer_offset = 0;
    }
    if (s->cplus_txbuffer.empty()) {
        s->cplus_txbuffer.resize(CP_TX_BUFFER_SIZE);
        s->cplus_txbuffer_offset = 0;
    }
    uint32_t txsize = txdw0 & CP_TX_BUFFER_SIZE_MASK;
    // Longer chains are cut at the end of the assembly buffer.
    if (s->cplus_txbuffer_offset + txsize >= CP_TX_BUFFER_SIZE) {
        txsize = CP_TX_BUFFER_SIZE - s->cplus_txbuffer_offset;
    }
    pci_dma_read(s, tx_addr, s->cplus_txbuffer.data() + s->cplus_txbuffer_offset, txsize);
    s->cplus_txbuffer_offset += txsize;

    if (txdw0 & CP_EOR) {
        s->currCPlusTxDesc = 0;
    } else {
        s->currCPlusTxDesc = (descriptor + 1) % CP_TX_DESCRIPTORS;
    }

    // The status bits cleared on completion overlap the MSS; the frame is processed with the guest's value.
    const uint32_t request = txdw0;
    txdw0 &= ~(CP_OWN | CP_TX_STATUS_UNF | CP_TX_STATUS_TES | CP_TX_STATUS_OWC | CP_TX_STATUS_LNKF | CP_TX_STATUS_EXC);
    const uint32_t back = to_order<std::endian::little>(txdw0);
    pci_dma_write(s, cplus_tx_ring_desc, &back, 4);

    if (!(txdw0 & CP_LS)) {
        return true;
    }

    uint8_t dot1q_buffer_space[4];
    const uint8_t* dot1q = nullptr;
    if (txdw1 & CP_TX_TAGC) {
        dot1q_buffer_space[0] = 0x81;
        dot1q_buffer_space[1] = 0x00;
        dot1q_buffer_space[2] = uint8_t(txdw1);
        dot1q_buffer_space[3] = uint8_t(txdw1 >> 8);
        dot1q = dot1q_buffer_space;
    }

    // The buffer leaves the device while the frame goes out, so that a frame looped back and answered by a
    // nested transmit assembles in a buffer of its own.
    std::vector<uint8_t> frame = std::move(s->cplus_txbuffer);
    const size_t size = s->cplus_txbuffer_offset;
    s->cplus_txbuffer.clear();
    s->cplus_txbuffer_offset = 0;

    const bool send = rtl8139_cplus_offload(s, frame.data(), size, request, dot1q);
    ++s->tally_counters.TxOk;
    if (send) {
        rtl8139_transfer_frame(s, frame.data(), size, dot1q);
    }
    if (s->cplus_txbuffer.empty()) {
        s->cplus_txbuffer = std::move(frame);
    }
    return true;
}

void rtl8139_cplus_transmit(RTL8139State* s) {
    int count = 0;
    while (count < CP_TX_DESCRIPTORS && rtl8139_cplus_transmit_one(s)) {
        ++count;
    }
    if (count) {
        s->IntrStatus |= TxOK;
        rtl8139_update_irq(s);
    }
}

void rtl8139_tally_counters_dump(RTL8139State* s, uint64_t address) {
    const RTL8139TallyCounters& t = s->tally_counters;
    uint8_t dump[64];
    auto put = [&dump](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; i++) {
            dump[offset + i] = uint8_t(value >> (8 * i));
        }
    };
    put(0, t.TxOk, 8);
    put(8, t.RxOk, 8);
    put(16, t.TxERR, 8);
    put(24, t.RxERR, 4);
    put(28, t.MissPkt, 2);
    put(30, t.FAE, 2);
    put(32, t.Tx1Col, 4);
    put(36, t.TxMCol, 4);
    put(40, t.RxOkPhy, 8);
    put(48, t.RxOkBrd, 8);
    put(56, t.RxOkMul, 4);
    put(60, t.TxAbt, 2);
    put(62, t.TxUndrn, 2);
    trace_rtl8139_tally_dump(address);
    pci_dma_write(s, address, dump, sizeof dump);
}

// ---- Registers ----

bool rtl8139_config_writable(RTL8139State* s) { return (s->Cfg9346 & Cfg9346_ConfigWrite) == Cfg9346_ConfigWrite; }

void rtl8139_Cfg9346_write(RTL8139State* s, uint32_t val) {
    val &= 0xff;
    val = (val & 0xce) | (s->Cfg9346 & 0x31);
    const uint32_t opmode = val & 0xc0;
    if (opmode == Cfg9346_Reset) {
        rtl8139_reset(s);
        val = 0;
    } else if (opmode == Cfg9346_EEPROM) {
        prom9346_set_wire(s, (val & EE_CS) != 0, (val & EE_SK) != 0, (val & EE_DI) != 0);
    }
    s->Cfg9346 = val;
}

uint32_t rtl8139_Cfg9346_read(RTL8139State* s) {
    uint32_t ret = s->Cfg9346;
    if ((ret & 0xc0) == Cfg9346_EEPROM) {
        ret = (ret & ~uint32_t(EE_DO)) | (prom9346_get_wire(s) ? EE_DO : 0);
    }
    return ret;
}

void rtl8139_TxConfig_write(RTL8139State* s, uint32_t val) {
    if (!rtl8139_transmitter_enabled(s)) {
        return;
    }
    s->TxConfig = (val & 0x030f07f0) | (s->TxConfig & 0xfcf0f80f);
}

void rtl8139_ChipCmd_write(RTL8139State* s, uint32_t val) {
    val &= 0xff;
    if (val & CmdReset) {
        rtl8139_reset(s);
    }
    if (val & CmdRxEnb) {
        s->currCPlusRxDesc = 0;
    }
    if (val & CmdTxEnb) {
        s->currCPlusTxDesc = 0;
    }
    // The reset bit reads back 0 once the command is written.
    s->bChipCmdState = (val & 0x0c) | (s->bChipCmdState & 0xe3);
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

void rtl8139_TxStatus_write(RTL8139State* s, uint32_t txRegOffset, uint32_t val) {
    const uint32_t descriptor = txRegOffset / 4;
    if (s->cplus_enabled) {
        s->TxStatus[descriptor] = val;
        // In C+ mode the first two slots are the dump-tally-counters register.
        if (descriptor == 0 && (val & 0x8)) {
            const uint64_t address = uint64_t(s->TxStatus[1]) << 32 | (s->TxStatus[0] & ~0x3fu);
            rtl8139_tally_counters_dump(s, address);
            s->TxStatus[0] &= ~0x8u;
        }
        return;
    }
    s->TxStatus[descriptor] = (val & 0x003f3fff) | (s->TxStatus[descriptor] & 0x00c00000);
    rtl8139_transmit(s);
}

void rtl8139_RxConfig_write(RTL8139State* s, uint32_t val) {
    s->RxConfig = (val & 0x0f03ffbf) | (s->RxConfig & 0xf0fc0040);
    rtl8139_reset_rxring(s, 8192u << ((s->RxConfig >> 11) & 0x3));
    rtl8139_flush_if_ready(s);
}

void rtl8139_io_writeb(RTL8139State* s, uint32_t addr, uint32_t val) {
    addr &= 0xff;
    val &= 0xff;
    switch (addr) {
    case MAC0 ... MAC0 + 4: s->phys[addr - MAC0] = val; break;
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
        s->cplus_enabled = 1;
        s->CpCmd = (val & 0x007b) | (s->CpCmd & 0xff84);
        rtl8139_flush_if_ready(s);
        break;
    case IntrMitigate: break;
    default:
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

int rtl8139_post_load(RTL8139State* s, int version_id) {
    const uint32_t size = s->RxBufferSize;
    if (size != 8192 && size != 16384 && size != 32768 && size != 65536) {
        return -EINVAL;
    }
    if (s->currTxDesc > 3 || s->currCPlusTxDesc >= uint32_t(CP_TX_DESCRIPTORS) ||
        s->eeprom.address >= EEPROM_9346_SIZE || s->eeprom.mode < int32_t(Chip9346Mode::None) ||
        s->eeprom.mode > int32_t(Chip9346Mode::DataRead)) {
        return -EINVAL;
    }
    rtl8139_set_next_tctr_time(s);
    if (version_id < 4) {
        s->cplus_enabled = s->CpCmd != 0;
    }
    // The link follows the PHY's status as it was saved.
    queue_of(s)->link_down = (s->BasicModeStatus & BMSR_LINK) == 0;
    return 0;
}

bool rtl8139_hotplug_ready_needed(RTL8139State*) { return zdev_machine_modified(); }

constexpr VMStateDescription vmstate_rtl8139_hotplug_ready{
    .name = "rtl8139/hotplug_ready",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<rtl8139_hotplug_ready_needed>,
};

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

void pci_rtl8139_realize(RTL8139State* s, Error**) {
    s->config[PCI_INTERRUPT_PIN] = 1;
    // The capability pointer of the chip, though the list it points at is empty.
    s->config[PCI_CAPABILITY_LIST] = 0xdc;

    memory_region_init_with_ops(&s->bar_io, s, &rtl8139_io_ops, s, "rtl8139", RTL8139_IO_SIZE);
    memory_region_init_as_alias(&s->bar_mem, s, "rtl8139-mem", &s->bar_io, 0, RTL8139_IO_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->bar_io);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->bar_mem);

    zova_macaddr_default_if_unset(&s->conf.macaddr);
    const uint8_t* mac = s->conf.macaddr.a.data();
    uint16_t* contents = s->eeprom.contents;
    contents[0] = 0x8129;
    contents[1] = PCI_VENDOR_ID_REALTEK;
    contents[2] = PCI_DEVICE_ID_REALTEK_8139;
    contents[7] = uint16_t(mac[0] | mac[1] << 8);
    contents[8] = uint16_t(mac[2] | mac[3] << 8);
    contents[9] = uint16_t(mac[4] | mac[5] << 8);

    s->nic = zova_new_nic<NICState>(&net_rtl8139_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(queue_of(s), mac);

    s->cplus_txbuffer.clear();
    s->cplus_txbuffer_offset = 0;
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {rtl8139_timer, s});
}

void pci_rtl8139_uninit(RTL8139State* s) {
    s->cplus_txbuffer = {};
    timer_cancel(&s->timer);
    zova_del_nic(s->nic);
    s->nic = nullptr;
}

void rtl8139_instance_init(RTL8139State* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

constexpr Property rtl8139_properties[] = {
    PROPERTY_AS(RTL8139State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(RTL8139State, conf.peers, "netdev"),
};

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
