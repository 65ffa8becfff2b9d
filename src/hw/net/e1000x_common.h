// What the Intel gigabit controllers share: register names, descriptor layouts and the operations on a
// controller's register file that both the 8254x and the 82574 models use. The register file is an array of
// 32-bit words indexed by byte offset / 4; the callers hold the big lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/util/byte_order.h"

namespace zova {

struct NICState;
struct PCIDevice;
struct Timer;

/// Register indices: byte offset in the memory BAR / 4.
enum E1000Reg : unsigned {
    CTRL = 0x00000 >> 2,
    STATUS = 0x00008 >> 2,
    EECD = 0x00010 >> 2,
    EERD = 0x00014 >> 2,
    MDIC = 0x00020 >> 2,
    VET = 0x00038 >> 2,
    ICR = 0x000C0 >> 2,
    ITR = 0x000C4 >> 2,
    ICS = 0x000C8 >> 2,
    IMS = 0x000D0 >> 2,
    IMC = 0x000D8 >> 2,
    RCTL = 0x00100 >> 2,
    TCTL = 0x00400 >> 2,
    AIT = 0x00458 >> 2,
    LEDCTL = 0x00E00 >> 2,
    PBA = 0x01000 >> 2,
    RDFH = 0x02410 >> 2,
    RDFT = 0x02418 >> 2,
    RDFHS = 0x02420 >> 2,
    RDFTS = 0x02428 >> 2,
    RDFPC = 0x02430 >> 2,
    RDBAL = 0x02800 >> 2,
    RDBAH = 0x02804 >> 2,
    RDLEN = 0x02808 >> 2,
    RDH = 0x02810 >> 2,
    RDT = 0x02818 >> 2,
    RDTR = 0x02820 >> 2,
    RADV = 0x0282C >> 2,
    TDFH = 0x03410 >> 2,
    TDFT = 0x03418 >> 2,
    TDFHS = 0x03420 >> 2,
    TDFTS = 0x03428 >> 2,
    TDFPC = 0x03430 >> 2,
    TDBAL = 0x03800 >> 2,
    TDBAH = 0x03804 >> 2,
    TDLEN = 0x03808 >> 2,
    TDH = 0x03810 >> 2,
    TDT = 0x03818 >> 2,
    TXDCTL = 0x03828 >> 2,
    TADV = 0x0382C >> 2,
    CRCERRS = 0x04000 >> 2,
    ALGNERRC = 0x04004 >> 2,
    SYMERRS = 0x04008 >> 2,
    RXERRC = 0x0400C >> 2,
    MPC = 0x04010 >> 2,
    SCC = 0x04014 >> 2,
    ECOL = 0x04018 >> 2,
    MCC = 0x0401C >> 2,
    LATECOL = 0x04020 >> 2,
    COLC = 0x04028 >> 2,
    DC = 0x04030 >> 2,
    TNCRS = 0x04034 >> 2,
    SEC = 0x04038 >> 2,
    CEXTERR = 0x0403C >> 2,
    RLEC = 0x04040 >> 2,
    XONRXC = 0x04048 >> 2,
    XONTXC = 0x0404C >> 2,
    XOFFRXC = 0x04050 >> 2,
    XOFFTXC = 0x04054 >> 2,
    FCRUC = 0x04058 >> 2,
    PRC64 = 0x0405C >> 2,
    PRC127 = 0x04060 >> 2,
    PRC255 = 0x04064 >> 2,
    PRC511 = 0x04068 >> 2,
    PRC1023 = 0x0406C >> 2,
    PRC1522 = 0x04070 >> 2,
    GPRC = 0x04074 >> 2,
    BPRC = 0x04078 >> 2,
    MPRC = 0x0407C >> 2,
    GPTC = 0x04080 >> 2,
    GORCL = 0x04088 >> 2,
    GORCH = 0x0408C >> 2,
    GOTCL = 0x04090 >> 2,
    GOTCH = 0x04094 >> 2,
    RNBC = 0x040A0 >> 2,
    RUC = 0x040A4 >> 2,
    RFC = 0x040A8 >> 2,
    ROC = 0x040AC >> 2,
    RJC = 0x040B0 >> 2,
    MGTPRC = 0x040B4 >> 2,
    MGTPDC = 0x040B8 >> 2,
    MGTPTC = 0x040BC >> 2,
    TORL = 0x040C0 >> 2,
    TORH = 0x040C4 >> 2,
    TOTL = 0x040C8 >> 2,
    TOTH = 0x040CC >> 2,
    TPR = 0x040D0 >> 2,
    TPT = 0x040D4 >> 2,
    PTC64 = 0x040D8 >> 2,
    PTC127 = 0x040DC >> 2,
    PTC255 = 0x040E0 >> 2,
    PTC511 = 0x040E4 >> 2,
    PTC1023 = 0x040E8 >> 2,
    PTC1522 = 0x040EC >> 2,
    MPTC = 0x040F0 >> 2,
    BPTC = 0x040F4 >> 2,
    TSCTC = 0x040F8 >> 2,
    TSCTFC = 0x040FC >> 2,
    MTA = 0x05200 >> 2,
    RA = 0x05400 >> 2,
    VFTA = 0x05600 >> 2,
    WUC = 0x05800 >> 2,
    WUFC = 0x05808 >> 2,
    WUS = 0x05810 >> 2,
    MANC = 0x05820 >> 2,
    IPAV = 0x05838 >> 2,
    IP4AT = 0x05840 >> 2,
    IP6AT = 0x05880 >> 2,
    WUPM = 0x05A00 >> 2,
    SWSM = 0x05B50 >> 2,
    FFLT = 0x05F00 >> 2,
    FFMT = 0x09000 >> 2,
    FFVT = 0x09800 >> 2,
    PBM = 0x10000 >> 2,
};

inline constexpr size_t E1000_MTA_WORDS = 128;
inline constexpr size_t E1000_RA_ENTRIES = 16;
inline constexpr size_t E1000_VFTA_WORDS = 128;
inline constexpr size_t E1000_PHY_REGS = 32;
inline constexpr size_t E1000_EEPROM_WORDS = 64;
inline constexpr uint16_t E1000_EEPROM_SUM = 0xBABA;
/// The millisecond delay of emulated auto-negotiation.
inline constexpr int64_t E1000_AUTONEG_MS = 500;

inline constexpr uint32_t E1000_CTRL_RST = 1u << 26;
inline constexpr uint32_t E1000_CTRL_VME = 1u << 30;
inline constexpr uint32_t E1000_STATUS_LU = 1u << 1;

inline constexpr uint32_t E1000_RCTL_EN = 1u << 1;
inline constexpr uint32_t E1000_RCTL_SBP = 1u << 2;
inline constexpr uint32_t E1000_RCTL_UPE = 1u << 3;
inline constexpr uint32_t E1000_RCTL_MPE = 1u << 4;
inline constexpr uint32_t E1000_RCTL_LPE = 1u << 5;
inline constexpr unsigned E1000_RCTL_RDMTS_SHIFT = 8;
inline constexpr unsigned E1000_RCTL_MO_SHIFT = 12;
inline constexpr uint32_t E1000_RCTL_BAM = 1u << 15;
inline constexpr unsigned E1000_RCTL_BSIZE_SHIFT = 16;
inline constexpr uint32_t E1000_RCTL_VFE = 1u << 18;
inline constexpr uint32_t E1000_RCTL_BSEX = 1u << 25;
inline constexpr uint32_t E1000_RCTL_SECRC = 1u << 26;

inline constexpr uint32_t E1000_RAH_AV = 1u << 31;

// PHY registers and bits.
enum E1000PhyReg : unsigned {
    MII_BMCR = 0,
    MII_BMSR = 1,
    MII_PHYID1 = 2,
    MII_PHYID2 = 3,
    MII_ANAR = 4,
    MII_ANLPAR = 5,
    MII_ANER = 6,
    MII_CTRL1000 = 9,
    MII_STAT1000 = 10,
    M88E1000_PHY_SPEC_CTRL = 16,
    M88E1000_PHY_SPEC_STATUS = 17,
    M88E1000_EXT_PHY_SPEC_CTRL = 20,
    M88E1000_RX_ERR_CNTR = 21,
};
inline constexpr uint16_t MII_BMCR_LOOPBACK = 1u << 14;
inline constexpr uint16_t MII_BMCR_AUTOEN = 1u << 12;
inline constexpr uint16_t MII_BMCR_ANRESTART = 1u << 9;
inline constexpr uint16_t MII_BMSR_LINK_ST = 1u << 2;
inline constexpr uint16_t MII_BMSR_AN_COMP = 1u << 5;
inline constexpr uint16_t MII_ANLPAR_ACK = 1u << 14;

// Descriptor command bits, in bytes 8-11 of a transmit descriptor.
inline constexpr uint32_t E1000_TXD_CMD_EOP = 1u << 24;
inline constexpr uint32_t E1000_TXD_CMD_TCP = 1u << 24;
inline constexpr uint32_t E1000_TXD_CMD_IP = 1u << 25;
inline constexpr uint32_t E1000_TXD_CMD_TSE = 1u << 26;
inline constexpr uint32_t E1000_TXD_CMD_RS = 1u << 27;
inline constexpr uint32_t E1000_TXD_CMD_RPS = 1u << 28;
inline constexpr uint32_t E1000_TXD_CMD_DEXT = 1u << 29;
inline constexpr uint32_t E1000_TXD_CMD_VLE = 1u << 30;
inline constexpr uint32_t E1000_TXD_CMD_IDE = 1u << 31;
inline constexpr uint32_t E1000_TXD_DTYP_D = 1u << 20;
inline constexpr uint8_t E1000_TXD_STAT_DD = 1;
inline constexpr uint8_t E1000_TXD_POPTS_IXSM = 1;
inline constexpr uint8_t E1000_TXD_POPTS_TXSM = 2;

// Receive descriptor status bits.
inline constexpr uint8_t E1000_RXD_STAT_DD = 1;
inline constexpr uint8_t E1000_RXD_STAT_EOP = 2;
inline constexpr uint8_t E1000_RXD_STAT_IXSM = 4;
inline constexpr uint8_t E1000_RXD_STAT_VP = 8;

/// The 16 bytes of every descriptor, as they lie in guest memory.
struct e1000_tx_desc {
    le64 buffer_addr;
    le32 lower;  ///< Length, CSO and CMD of a legacy descriptor; length, DTYP and command of a data one.
    le32 upper;  ///< STA, CSS or POPTS, and the VLAN TCI.
};
static_assert(sizeof(e1000_tx_desc) == 16);

struct e1000_context_desc {
    uint8_t ipcss;
    uint8_t ipcso;
    le16 ipcse;
    uint8_t tucss;
    uint8_t tucso;
    le16 tucse;
    le32 cmd_and_length;
    uint8_t status;
    uint8_t hdr_len;
    le16 mss;
};
static_assert(sizeof(e1000_context_desc) == 16);

struct e1000_rx_desc {
    le64 buffer_addr;
    le16 length;
    le16 csum;
    uint8_t status;
    uint8_t errors;
    le16 special;
};
static_assert(sizeof(e1000_rx_desc) == 16);

/// A transmit context, as a context descriptor sets it.
struct e1000x_txd_props {
    uint8_t ipcss = 0;
    uint8_t ipcso = 0;
    uint16_t ipcse = 0;
    uint8_t tucss = 0;
    uint8_t tucso = 0;
    uint16_t tucse = 0;
    uint32_t paylen = 0;
    uint8_t hdr_len = 0;
    uint16_t mss = 0;
    int8_t ip = 0;
    int8_t tcp = 0;
    bool tse = false;
};

using E1000MacRegs = std::span<uint32_t>;
using E1000PhyRegs = std::span<uint16_t>;

bool e1000x_rx_ready(PCIDevice* d, E1000MacRegs mac);
bool e1000x_hw_rx_enabled(E1000MacRegs mac);
/// Counts an oversized frame in ROC; true means it is to be dropped.
bool e1000x_is_oversized(E1000MacRegs mac, size_t size);
bool e1000x_is_vlan_packet(const uint8_t* frame, uint16_t vet);
/// The exact and inexact address filters; the caller has run its VLAN, promiscuous and broadcast tests.
bool e1000x_rx_group_filter(E1000MacRegs mac, const uint8_t* frame);
inline bool e1000x_vlan_enabled(E1000MacRegs mac) { return (mac[CTRL] & E1000_CTRL_VME) != 0; }
inline bool e1000x_vlan_rx_filter_enabled(E1000MacRegs mac) { return (mac[RCTL] & E1000_RCTL_VFE) != 0; }
inline bool e1000x_is_vlan_txd(uint32_t txd_lower) { return (txd_lower & E1000_TXD_CMD_VLE) != 0; }
/// The CRC bytes counted in the lengths that the guest sees.
inline unsigned e1000x_fcs_len(E1000MacRegs mac) { return (mac[RCTL] & E1000_RCTL_SECRC) ? 0 : 4; }
uint32_t e1000x_rxbufsize(uint32_t rctl);

void e1000x_update_regs_on_link_down(E1000MacRegs mac, E1000PhyRegs phy);
void e1000x_update_regs_on_link_up(E1000MacRegs mac, E1000PhyRegs phy);
/// Drops the link and arms the caller's millisecond timer, whose handler completes the negotiation.
void e1000x_restart_autoneg(E1000MacRegs mac, E1000PhyRegs phy, Timer* timer);
void e1000x_update_regs_on_autoneg_done(E1000MacRegs mac, E1000PhyRegs phy);
void e1000x_reset_mac_addr(NICState* nic, E1000MacRegs mac, const uint8_t* addr);
/// `templ` holds `templ_size` bytes, at most the whole image.
void e1000x_core_prepare_eeprom(uint16_t* eeprom, const uint16_t* templ, size_t templ_size, uint16_t dev_id,
                                const uint8_t* macaddr);

void e1000x_inc_reg_if_not_full(E1000MacRegs mac, unsigned index);
void e1000x_grow_8reg_if_not_full(E1000MacRegs mac, unsigned index, uint64_t size);
/// `size_regs` are the six size classes, from 64 bytes up.
void e1000x_increase_size_stats(E1000MacRegs mac, const unsigned* size_regs, size_t size);
void e1000x_update_rx_total_stats(E1000MacRegs mac, size_t data_size, size_t data_fcs_size);
void e1000x_read_tx_ctx_descr(const e1000_context_desc* d, e1000x_txd_props* props);

}  // namespace zova
