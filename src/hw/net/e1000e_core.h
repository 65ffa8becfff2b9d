// The core of the 82574 gigabit controller: its register file, PHY and EEPROM, interrupt unit with moderation
// timers, and the transmit and receive rings. The PCI Express device embeds one and forwards its register
// accesses and net-client calls here. Everything runs in the main loop or a vCPU thread with the big lock held.

#pragma once

#include <cstddef>
#include <cstdint>

#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "hw/net/e1000x_common.h"
#include "hw/net/net_rx_pkt.h"

struct iovec;

namespace zova {

struct E1000ECore;
struct NetTxPkt;
struct NICState;
struct NetClientState;
struct PCIDevice;
struct VMStateChangeEntry;
struct VMStateDescription;

inline constexpr size_t E1000E_MAC_REGS = 0x8000;
inline constexpr unsigned E1000E_PHY_PAGES = 7;
inline constexpr unsigned E1000E_PHY_PAGE_SIZE = 32;
inline constexpr unsigned E1000E_MSIX_VEC_NUM = 5;
inline constexpr unsigned E1000E_NUM_QUEUES = 2;
inline constexpr unsigned E1000E_MAX_TX_FRAGS = 64;
inline constexpr uint16_t E1000_DEV_ID_82574L = 0x10d3;

/// Registers of the 82574 beyond those of the shared list: byte offset / 4.
enum E1000EReg : unsigned {
    CTRL_DUP = 0x00004 >> 2,
    CTRL_EXT = 0x00018 >> 2,
    FLA = 0x0001C >> 2,
    FCAL = 0x00028 >> 2,
    FCAH = 0x0002C >> 2,
    FCT = 0x00030 >> 2,
    EIAC = 0x000DC >> 2,
    IAM = 0x000E0 >> 2,
    IVAR = 0x000E4 >> 2,
    EITR = 0x000E8 >> 2,
    FCTTV = 0x00170 >> 2,
    TIPG = 0x00410 >> 2,
    EXTCNF_CTRL = 0x00F00 >> 2,
    EXTCNF_SIZE = 0x00F08 >> 2,
    POEMB = 0x00F10 >> 2,
    PBS = 0x01008 >> 2,
    EEMNGCTL = 0x01010 >> 2,
    EEMNGDATA = 0x01014 >> 2,
    FLMNGCTL = 0x01018 >> 2,
    FLMNGDATA = 0x0101C >> 2,
    FLMNGCNT = 0x01020 >> 2,
    FLASHT = 0x01028 >> 2,
    EEWR = 0x0102C >> 2,
    FLSWCTL = 0x01030 >> 2,
    FLSWDATA = 0x01034 >> 2,
    FLSWCNT = 0x01038 >> 2,
    FLOP = 0x0103C >> 2,
    FLASH_MISC = 0x01050 >> 2,
    FCRTL = 0x02160 >> 2,
    FCRTH = 0x02168 >> 2,
    PSRCTL = 0x02170 >> 2,
    RXDCTL = 0x02828 >> 2,
    RDBAL1 = 0x02900 >> 2,
    RDBAH1 = 0x02904 >> 2,
    RDLEN1 = 0x02908 >> 2,
    RDH1 = 0x02910 >> 2,
    RDT1 = 0x02918 >> 2,
    RXDCTL1 = 0x02928 >> 2,
    RSRPD = 0x02C00 >> 2,
    RAID = 0x02C08 >> 2,
    TIDV = 0x03820 >> 2,
    TARC0 = 0x03840 >> 2,
    TDBAL1 = 0x03900 >> 2,
    TDBAH1 = 0x03904 >> 2,
    TDLEN1 = 0x03908 >> 2,
    TDH1 = 0x03910 >> 2,
    TDT1 = 0x03918 >> 2,
    TXDCTL1 = 0x03928 >> 2,
    TARC1 = 0x03940 >> 2,
    IAC = 0x04100 >> 2,
    RXCSUM = 0x05000 >> 2,
    RFCTL = 0x05008 >> 2,
    MAVTV0 = 0x05010 >> 2,
    MRQC = 0x05818 >> 2,
    MFVAL = 0x05824 >> 2,
    MFUTP01 = 0x05828 >> 2,
    MFUTP23 = 0x05830 >> 2,
    MANC2H = 0x05860 >> 2,
    GCR = 0x05B00 >> 2,
    PCIE_MISC = 0x05B08 >> 2,
    GSCL_1 = 0x05B10 >> 2,
    FACTPS = 0x05B30 >> 2,
    GCR2 = 0x05B64 >> 2,
    PBACLR = 0x05B68 >> 2,
    RETA = 0x05C00 >> 2,
    RSSRK = 0x05C80 >> 2,
    FILTER_MISC = 0x05F40 >> 2,
    FTFT = 0x09400 >> 2,
    SYSTIML = 0x0B600 >> 2,
    RXCFGL = 0x0B634 >> 2,
    RXUDP = 0x0B638 >> 2,
};

/// One moderation timer: a delay held in one register, counted in `delay_resolution_ns` units.
struct E1000EIntrTimer {
    Timer timer;
    bool running = false;
    uint32_t delay_reg = 0;
    uint32_t delay_resolution_ns = 0;
    E1000ECore* core = nullptr;
};

/// The transmit context of one ring.
struct E1000ETxContext {
    e1000x_txd_props props;
    bool skip_cp = false;
    uint8_t sum_needed = 0;
    bool cptse = false;
    NetTxPkt* tx_pkt = nullptr;
};

struct E1000ECore {
    uint32_t mac[E1000E_MAC_REGS]{};
    uint16_t phy[E1000E_PHY_PAGES][E1000E_PHY_PAGE_SIZE]{};
    uint16_t eeprom[E1000_EEPROM_WORDS]{};
    uint32_t rxbuf_sizes[4]{};
    uint32_t rx_desc_buf_size = 0;
    uint32_t rxbuf_min_shift = 0;
    uint8_t rx_desc_len = 0;

    Timer autoneg_timer;
    E1000ETxContext tx[E1000E_NUM_QUEUES];
    bool tx_waiting[E1000E_NUM_QUEUES]{};  ///< A ring whose pass ran out: it goes on from `tx_bh`.
    BottomHalfPtr tx_bh;
    NetRxPktPtr rx_pkt;
    bool has_vnet = false;
    int max_queue_num = 0;

    uint32_t delayed_causes = 0;
    E1000EIntrTimer radv;
    E1000EIntrTimer rdtr;
    E1000EIntrTimer raid;
    E1000EIntrTimer tadv;
    E1000EIntrTimer tidv;
    E1000EIntrTimer itr;
    bool itr_intr_pending = false;
    E1000EIntrTimer eitr[E1000E_MSIX_VEC_NUM];
    bool eitr_intr_pending[E1000E_MSIX_VEC_NUM]{};

    VMStateChangeEntry* vmstate = nullptr;
    uint32_t itr_guest_value = 0;
    uint32_t eitr_guest_value[E1000E_MSIX_VEC_NUM]{};
    uint16_t vet = 0;
    uint8_t permanent_mac[6]{};
    NICState* owner_nic = nullptr;
    PCIDevice* owner = nullptr;
    uint32_t msi_causes_pending = 0;
};

/// The register window: `addr` is a byte offset in the 128 KiB BAR; `size` is only traced.
uint64_t e1000e_core_read(E1000ECore* core, uint64_t addr, unsigned size);
void e1000e_core_write(E1000ECore* core, uint64_t addr, uint64_t val, unsigned size);

/// The owner and NIC are set first. `templ` is the 64-word EEPROM image of `templ_size` bytes.
void e1000e_core_pci_realize(E1000ECore* core, const uint16_t* templ, uint32_t templ_size, const uint8_t* macaddr);
void e1000e_core_pci_uninit(E1000ECore* core);
void e1000e_core_reset(E1000ECore* core);
void e1000e_core_pre_save(E1000ECore* core);
int e1000e_core_post_load(E1000ECore* core);

void e1000e_core_set_link_status(E1000ECore* core);
bool e1000e_core_can_receive(E1000ECore* core);
ssize_t e1000e_core_receive(E1000ECore* core, const uint8_t* buf, size_t size);
ssize_t e1000e_core_receive_iov(E1000ECore* core, std::span<const iovec> iov);
/// Delivers what the back end holds for every queue.
void e1000e_start_recv(E1000ECore* core);

/// The saved forms of a moderation timer and of a transmit context.
extern const VMStateDescription e1000e_vmstate_intr_timer;
extern const VMStateDescription e1000e_vmstate_tx;

// Between the parts of the core.

void e1000e_set_interrupt_cause(E1000ECore* core, uint32_t val);
/// The receive and transmit delay decisions: causes may wait for the delay timers.
void e1000e_rx_interrupt(E1000ECore* core, uint32_t causes);
void e1000e_tx_interrupt(E1000ECore* core, uint32_t causes, bool ide);
void e1000e_start_xmit(E1000ECore* core, unsigned ring);
/// Goes on with the rings whose pass ran out.
void e1000e_resume_xmit(E1000ECore* core);
void e1000e_set_rx_control(E1000ECore* core, uint32_t val);
void e1000e_set_psrctl(E1000ECore* core, uint32_t val);
void e1000e_set_rdt(E1000ECore* core, unsigned index, uint32_t val);
void e1000e_set_tdt(E1000ECore* core, unsigned index, uint32_t val);
void e1000e_set_tctl(E1000ECore* core, uint32_t val);
bool e1000e_autoneg_enabled(const E1000ECore* core);

}  // namespace zova
