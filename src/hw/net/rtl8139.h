// The RTL8139C+ network card's registers, state and the functions its register file and its transmit path share.
// Private to the card's own files.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/async/timer.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "machine/memory/memory_region.h"

namespace zova {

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

inline NetClientState* queue_of(RTL8139State* s) { return zova_get_queue(s->nic); }

inline bool rtl8139_transmitter_enabled(RTL8139State* s) { return s->bChipCmdState & CmdTxEnb; }
inline bool rtl8139_receiver_enabled(RTL8139State* s) { return s->bChipCmdState & CmdRxEnb; }
inline bool rtl8139_cp_transmitter_enabled(RTL8139State* s) { return s->CpCmd & CPlusTxEnb; }
inline bool rtl8139_cp_receiver_enabled(RTL8139State* s) { return s->CpCmd & CPlusRxEnb; }
inline bool rtl8139_rxwrap(RTL8139State* s) { return s->RxConfig & RxConfigWrap; }

inline uint64_t rtl8139_addr64(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

void rtl8139_update_irq(RTL8139State* s);

// The transmit path.
void rtl8139_transmit(RTL8139State* s);
void rtl8139_cplus_transmit(RTL8139State* s);
/// Writes the tally counters to guest memory at `address`.
void rtl8139_tally_counters_dump(RTL8139State* s, uint64_t address);

}  // namespace zova
