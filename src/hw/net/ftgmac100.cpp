// The FTGMAC100 gigabit Ethernet MAC of the Aspeed SoCs: descriptor rings in guest memory, transmit checksum and
// VLAN insertion offloads, receive filtering with a 64-bin multicast hash, and an integrated PHY reached through
// an MDIO register. The Aspeed MII controller is a separate block that runs MDIO operations on the PHY of a
// linked MAC. All work happens inside the register write or the net client's receive.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_FTGMAC100[] = "ftgmac100";
constexpr char TYPE_ASPEED_MII[] = "aspeed-mmi";

// Size of the transmit assembly buffer, 4 bytes above the 9216 that the receive path allows for a
// jumbo frame. The segment loop and the VLAN insertion both clamp against it, so neither may write
// past frame[].
constexpr size_t FTGMAC100_MAX_FRAME_SIZE = 9220;

// Registers.
constexpr hwaddr FTGMAC100_ISR = 0x00;
constexpr hwaddr FTGMAC100_IER = 0x04;
constexpr hwaddr FTGMAC100_MAC_MADR = 0x08;
constexpr hwaddr FTGMAC100_MAC_LADR = 0x0c;
constexpr hwaddr FTGMAC100_MATH0 = 0x10;
constexpr hwaddr FTGMAC100_MATH1 = 0x14;
constexpr hwaddr FTGMAC100_NPTXPD = 0x18;
constexpr hwaddr FTGMAC100_RXPD = 0x1c;
constexpr hwaddr FTGMAC100_NPTXR_BADR = 0x20;
constexpr hwaddr FTGMAC100_RXR_BADR = 0x24;
constexpr hwaddr FTGMAC100_HPTXPD = 0x28;
constexpr hwaddr FTGMAC100_HPTXR_BADR = 0x2c;
constexpr hwaddr FTGMAC100_ITC = 0x30;
constexpr hwaddr FTGMAC100_APTC = 0x34;
constexpr hwaddr FTGMAC100_DBLAC = 0x38;
constexpr hwaddr FTGMAC100_REVR = 0x40;
constexpr hwaddr FTGMAC100_FEAR1 = 0x44;
constexpr hwaddr FTGMAC100_TPAFCR = 0x48;
constexpr hwaddr FTGMAC100_RBSR = 0x4c;
constexpr hwaddr FTGMAC100_MACCR = 0x50;
constexpr hwaddr FTGMAC100_MACSR = 0x54;
constexpr hwaddr FTGMAC100_PHYCR = 0x60;
constexpr hwaddr FTGMAC100_PHYDATA = 0x64;
constexpr hwaddr FTGMAC100_FCR = 0x68;

// Interrupt status.
constexpr uint32_t INT_RPKT_BUF = 1u << 0;
constexpr uint32_t INT_RPKT_FIFO = 1u << 1;
constexpr uint32_t INT_NO_RXBUF = 1u << 2;
constexpr uint32_t INT_RPKT_LOST = 1u << 3;
constexpr uint32_t INT_XPKT_ETH = 1u << 4;
constexpr uint32_t INT_XPKT_FIFO = 1u << 5;
constexpr uint32_t INT_NO_NPTXBUF = 1u << 6;
constexpr uint32_t INT_XPKT_LOST = 1u << 7;
constexpr uint32_t INT_AHB_ERR = 1u << 8;

// MACCR.
constexpr uint32_t MACCR_TXDMA_EN = 1u << 0;
constexpr uint32_t MACCR_RXDMA_EN = 1u << 1;
constexpr uint32_t MACCR_TXMAC_EN = 1u << 2;
constexpr uint32_t MACCR_RXMAC_EN = 1u << 3;
constexpr uint32_t MACCR_RM_VLAN = 1u << 4;
constexpr uint32_t MACCR_JUMBO_LF = 1u << 13;
constexpr uint32_t MACCR_RX_RUNT = 1u << 14;
constexpr uint32_t MACCR_HT_MULTI_EN = 1u << 15;
constexpr uint32_t MACCR_RX_MULTIPKT = 1u << 16;
constexpr uint32_t MACCR_RX_BROADPKT = 1u << 17;
constexpr uint32_t MACCR_SW_RST = 1u << 31;

// Selects which of the two PHYCR layouts below is used to decode a write. It lives in a register
// the guest can write, and reset clears it, so the old layout applies until the guest sets it.
constexpr uint32_t REVR_NEW_MDIO_INTERFACE = 1u << 31;

// PHYCR, old interface.
constexpr uint32_t PHYCR_MIIWR = 1u << 27;
constexpr uint32_t PHYCR_MIIRD = 1u << 26;
// Register number within the old PHYCR. A read of PHY register 1 is 0x04200000: MIIRD is
// 0x04000000 and 1 << 21 is 0x00200000.
constexpr BitField PHYCR_PHYAD_REG{21, 5};
constexpr BitField PHYDATA_MIIWDATA{0, 16};
// The old interface splits PHYDATA: write data sits in the low half and read data in the high
// half. A read answer of 0x001c therefore shows up as 0x001c0000, whereas the new interface puts
// it in the low half.
constexpr BitField PHYDATA_MIIRDATA{16, 16};
// PHYCR, new interface.
constexpr uint32_t PHYCR_NEW_FIRE = 1u << 15;
constexpr uint32_t PHYCR_NEW_ST_22 = 1u << 12;
constexpr uint32_t PHYCR_NEW_OP_WRITE = 1;
constexpr uint32_t PHYCR_NEW_OP_READ = 2;
constexpr BitField PHYCR_NEW_REG{0, 5};
// A new-style read of PHY register 1 is 0x9801: fire 0x8000, ST 0x1000, operation 2 << 10 =
// 0x0800, register 1. Once it has run, PHYCR reads back as 0x1801.
constexpr BitField PHYCR_NEW_OP{10, 2};
constexpr BitField PHYCR_NEW_DATA{16, 16};
constexpr BitField PHYDATA_NEW_DATA{0, 16};

// Descriptor sizes in units of 8 bytes, and the transmit poll timer.
constexpr BitField DBLAC_TXDES_SIZE{16, 4};
constexpr BitField DBLAC_RXDES_SIZE{12, 4};
constexpr BitField APTC_TX_CNT{8, 4};

// Descriptors.
constexpr uint32_t TXDES0_TXDMA_OWN = 1u << 31;
constexpr uint32_t TXDES0_FTS = 1u << 29;
constexpr uint32_t TXDES0_LTS = 1u << 28;
constexpr uint32_t TXDES0_TXBUF_SIZE_MASK = 0x3fff;
constexpr uint32_t TXDES1_TXIC = 1u << 30;
constexpr uint32_t TXDES1_IP_CHKSUM = 1u << 19;
constexpr uint32_t TXDES1_UDP_CHKSUM = 1u << 18;
constexpr uint32_t TXDES1_TCP_CHKSUM = 1u << 17;
constexpr uint32_t TXDES1_INS_VLANTAG = 1u << 16;
constexpr uint32_t TXDES1_VLANTAG_CI_MASK = 0xffff;
// Receive ownership has the opposite sense to transmit: a set bit means the descriptor holds data
// for the driver, and the device may fill it only while the bit is clear.
constexpr uint32_t RXDES0_RXPKT_RDY = 1u << 31;
constexpr uint32_t RXDES0_FRS = 1u << 29;
constexpr uint32_t RXDES0_LRS = 1u << 28;
constexpr uint32_t RXDES0_FTL = 1u << 20;
constexpr uint32_t RXDES0_BROADCAST = 1u << 17;
constexpr uint32_t RXDES0_MULTICAST = 1u << 16;
constexpr uint32_t RXDES1_VLANTAG_AVAIL = 1u << 24;

// PHY.
constexpr uint32_t MII_BMCR = 0, MII_BMSR = 1, MII_PHYID1 = 2, MII_PHYID2 = 3, MII_ANAR = 4, MII_ANLPAR = 5,
                   MII_ANER = 6, MII_CTRL1000 = 9, MII_STAT1000 = 10;
constexpr uint32_t MII_BMCR_RESET = 1u << 15;
constexpr uint32_t MII_BMCR_AUTOEN = 1u << 12;
constexpr uint32_t MII_BMSR_AN_COMP = 1u << 5;
constexpr uint32_t MII_BMSR_LINK_ST = 1u << 2;
constexpr uint32_t PHY_INT_DOWN = 1u << 8;  // link down
constexpr uint32_t PHY_INT_UP = 1u << 11;   // link up

// Both size fields hold 2 here, giving 2 * 8 = 16 bytes for each descriptor, which is exactly
// sizeof(FTGMAC100Desc).
constexpr uint32_t FTGMAC100_DEFAULT_DBLAC = 0x00022f00;

// The first 16 bytes of a ring entry, in host byte order. des0 carries ownership, length and
// segment flags, des1 the offload or VLAN information, and des3 the guest address of the buffer;
// des2 is only carried through. The spacing in guest memory comes from DBLAC and may be larger
// than this struct.
struct FTGMAC100Desc {
    uint32_t des0, des1, des2, des3;
};

// State of one MAC together with its PHY. The rx_ring and tx_ring fields keep the ring bases for
// wrap-around, while rx_descriptor and tx_descriptor are the positions where the next walk
// resumes.
struct Ftgmac100State : SysBusDevice {
    NICState* nic = nullptr;
    // Also backs the MAC address registers: guest writes change conf.macaddr, and the unicast
    // filter compares against it directly. A device reset leaves it alone.
    NICConfig conf;
    IRQ* irq = nullptr;
    MemoryRegion iomem;
    // Scratch space in which transmit segments are gathered. It is not cleared between frames, so
    // bytes beyond the current frame_size may belong to an earlier frame.
    uint8_t frame[FTGMAC100_MAX_FRAME_SIZE] = {};
    // Derived from isr and ier by ftgmac100_update_irq; nothing else should assign it.
    uint32_t irq_state = 0;
    uint32_t isr = 0;
    uint32_t ier = 0;
    uint32_t rx_enabled = 0;
    uint32_t rx_ring = 0;
    uint32_t rx_descriptor = 0;
    uint32_t tx_ring = 0;
    uint32_t tx_descriptor = 0;
    uint32_t math[2] = {};
    uint32_t rbsr = 0;
    uint32_t itc = 0;
    uint32_t aptcr = 0;
    uint32_t dblac = 0;
    uint32_t revr = 0;
    uint32_t fear1 = 0;
    uint32_t tpafcr = 0;
    uint32_t maccr = 0;
    uint32_t phycr = 0;
    uint32_t phydata = 0;
    uint32_t fcr = 0;
    uint32_t phy_status = 0;
    uint32_t phy_control = 0;
    uint32_t phy_advertise = 0;
    uint32_t phy_int = 0;
    uint32_t phy_int_mask = 0;
    bool aspeed = false;
    // End-of-ring masks for des0. The bit position depends on the variant, so realize fills them
    // in and the ring walks test the mask instead of a constant.
    uint32_t txdes0_edotr = 0;
    uint32_t rxdes0_edorr = 0;
};

// ---- The PHY ----

void phy_update_irq(Ftgmac100State*) {
    // PHY interrupts are recorded only: no line of the MAC follows them.
}

// Recomputes the link bits from the net queue's link_down flag and latches the matching event in
// phy_int, where it stays until PHY register 19 is read or the PHY is reset.
void phy_update_link(Ftgmac100State* s) {
    if (zova_get_queue(s->nic)->link_down) {
        s->phy_status &= ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
        s->phy_int |= PHY_INT_DOWN;
    } else {
        s->phy_status |= MII_BMSR_LINK_ST | MII_BMSR_AN_COMP;
        s->phy_int |= PHY_INT_UP;
    }
    phy_update_irq(s);
}

void phy_reset(Ftgmac100State* s) {
    // This value already contains the link-up (bit 2) and autonegotiation-complete (bit 5) bits.
    s->phy_status = 0x796d;
    s->phy_control = 0x1140;
    s->phy_advertise = 0x0de1;
    s->phy_int_mask = 0;
    s->phy_int = 0;
}

// Both the MAC's own MDIO registers and the separate MII controller end up here, so a change
// affects both paths. Unknown registers are logged and read as 0.
uint16_t do_phy_read(Ftgmac100State* s, uint32_t reg) {
    switch (reg) {
    case MII_BMCR: return uint16_t(s->phy_control);
    case MII_BMSR: return uint16_t(s->phy_status);
    case MII_PHYID1: return 0x001c;
    case MII_PHYID2: return 0xc915;
    case MII_ANAR: return uint16_t(s->phy_advertise);
    case MII_ANLPAR: return 0x45e1;
    case MII_ANER: return 1;
    case MII_CTRL1000: return 0x0300;
    case MII_STAT1000: return 0x0800;
    case 18: return uint16_t(s->phy_int_mask);
    case 19: {
        const uint16_t val = uint16_t(s->phy_int);
        // Reading the interrupt register acknowledges it: the value is copied first, then cleared,
        // so a second read without a new link event returns 0.
        s->phy_int = 0;
        phy_update_irq(s);
        return val;
    }
    case 16:
    case 17:
    case 24:
    case 27:
    case 30:
    case 31: log_unimp("do_phy_read: reg %d not implemented\n", int(reg)); return 0;
    default: log_guest_error("do_phy_read: Bad address at offset %d\n", int(reg)); return 0;
    }
}

void do_phy_write(Ftgmac100State* s, uint32_t reg, uint32_t val) {
    switch (reg) {
    case MII_BMCR:
        // Reset takes precedence over the rest of the word: the other bits of the same write are
        // dropped and phy_reset supplies the new control value.
        if (val & MII_BMCR_RESET) {
            phy_reset(s);
        } else {
            // The mask keeps the settings and drops the self-clearing bits: bit 15 (reset) and bit
            // 9 (restart autonegotiation) never read back as set, so a driver polling for either
            // to clear finishes at once.
            s->phy_control = val & 0x7980;
            // Autonegotiation completes at once.
            if (val & MII_BMCR_AUTOEN) {
                s->phy_status |= MII_BMSR_AN_COMP;
            }
        }
        break;
    // Bit 7 is forced on whatever the driver writes, so writing 0 reads back as 0x0080.
    case MII_ANAR: s->phy_advertise = (val & 0x2d7f) | 0x80; break;
    case 18:
        s->phy_int_mask = val & 0xff;
        phy_update_irq(s);
        break;
    case 16:
    case 17:
    case 24:
    case 27:
    case 30:
    case 31: log_unimp("do_phy_write: reg %d not implemented\n", int(reg)); break;
    default: log_guest_error("do_phy_write: Bad address at offset %d\n", int(reg)); break;
    }
}

// Runs the operation described by the new PHYCR layout. It completes inside the register write, so
// a driver that polls the fire bit sees it clear on its first read.
void do_phy_new_ctl(Ftgmac100State* s) {
    const uint32_t ctl = s->phycr;
    if (!(ctl & PHYCR_NEW_ST_22)) {
        log_unimp("do_phy_new_ctl: unsupported ST code\n");
        return;
    }
    if (!(ctl & PHYCR_NEW_FIRE)) {
        return;
    }
    const uint32_t reg = PHYCR_NEW_REG.get(ctl);
    const uint32_t op = PHYCR_NEW_OP.get(ctl);
    if (op == PHYCR_NEW_OP_WRITE) {
        do_phy_write(s, reg, uint16_t(PHYCR_NEW_DATA.get(ctl)));
    } else if (op == PHYCR_NEW_OP_READ) {
        // Replaces only the low 16 bits of phydata, which is where this interface expects the
        // answer.
        PHYDATA_NEW_DATA.set(s->phydata, do_phy_read(s, reg));
    } else {
        log_guest_error("do_phy_new_ctl: invalid OP code %08x\n", op);
    }
    // Reached for an invalid operation code too, so a driver waiting for the fire bit does not
    // hang on a bad request.
    s->phycr &= ~PHYCR_NEW_FIRE;
}

// Old-layout counterpart of do_phy_new_ctl. The write data must already be in PHYDATA when PHYCR
// is written, because the PHYCR write starts the operation. If both request bits are set, the
// write wins and the read bit stays set.
void do_phy_ctl(Ftgmac100State* s) {
    const uint32_t reg = PHYCR_PHYAD_REG.get(s->phycr);
    if (s->phycr & PHYCR_MIIWR) {
        do_phy_write(s, reg, uint16_t(PHYDATA_MIIWDATA.get(s->phydata)));
        s->phycr &= ~PHYCR_MIIWR;
    } else if (s->phycr & PHYCR_MIIRD) {
        PHYDATA_MIIRDATA.set(s->phydata, do_phy_read(s, reg));
        s->phycr &= ~PHYCR_MIIRD;
    } else {
        log_guest_error("do_phy_ctl: no OP code %08x\n", s->phycr);
    }
}

// ---- Descriptors and the line ----

bool ftgmac100_read_bd(FTGMAC100Desc* bd, hwaddr addr) {
    uint32_t words[4];
    if (address_space_read_bytes(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED,
                                 {reinterpret_cast<uint8_t*>(words), sizeof words}) != MEMTX_OK) {
        log_guest_error("ftgmac100_read_bd: failed to read descriptor @ 0x%lx\n", uint64_t(addr));
        return false;
    }
    bd->des0 = le32toh(words[0]);
    bd->des1 = le32toh(words[1]);
    bd->des2 = le32toh(words[2]);
    bd->des3 = le32toh(words[3]);
    return true;
}

// Stores all four words, including the ones the device did not change. Bytes past the first 16 of
// a larger ring entry are left alone.
bool ftgmac100_write_bd(const FTGMAC100Desc* bd, hwaddr addr) {
    const uint32_t words[4] = {htole32(bd->des0), htole32(bd->des1), htole32(bd->des2), htole32(bd->des3)};
    if (address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED,
                            {reinterpret_cast<const uint8_t*>(words), sizeof words}) != MEMTX_OK) {
        log_guest_error("ftgmac100_write_bd: failed to write descriptor @ 0x%lx\n", uint64_t(addr));
        return false;
    }
    return true;
}

void ftgmac100_update_irq(Ftgmac100State* s) {
    // The line is a level, computed afresh from status and enable, so it drops as soon as the last
    // enabled status bit is cleared or masked. Code that changes isr or ier has to finish with a
    // call here.
    s->irq_state = (s->isr & s->ier) != 0;
    zova_set_irq(s->irq, int(s->irq_state));
}

uint32_t ftgmac100_txdes_size(const Ftgmac100State* s) { return DBLAC_TXDES_SIZE.get(s->dblac) * 8; }
uint32_t ftgmac100_rxdes_size(const Ftgmac100State* s) { return DBLAC_RXDES_SIZE.get(s->dblac) * 8; }

// The chip polls its receive ring by itself, and drivers give descriptors back in memory without a poll
// demand. So a full ring does not hold frames back, which nothing would offer again: a frame that finds no
// free descriptor is lost, with the no-buffer and lost-packet status.
bool ftgmac100_can_receive(NetClientState* nc) {
    auto* s = static_cast<Ftgmac100State*>(zova_get_nic_opaque(nc));
    // Both the DMA and the MAC half of the receiver must be on. ftgmac100_receive repeats this
    // test and has to stay in step with it.
    return (s->maccr & (MACCR_RXDMA_EN | MACCR_RXMAC_EN)) == (MACCR_RXDMA_EN | MACCR_RXMAC_EN);
}

// Has the net layer deliver frames it queued while the receiver was off. It is called after
// register writes that may have turned reception on; the check makes it harmless otherwise.
void ftgmac100_flush(Ftgmac100State* s) {
    if (ftgmac100_can_receive(zova_get_queue(s->nic))) {
        zova_flush_queued_packets(zova_get_queue(s->nic));
    }
}

// ---- Transmit ----

/// Inserts the 802.1Q tag after the addresses; returns the new length.
int ftgmac100_insert_vlan(Ftgmac100State* s, int frame_size, uint16_t vlan_tci) {
    if (frame_size < 14) {
        log_guest_error("ftgmac100_insert_vlan: frame too small for VLAN insertion : %d bytes\n", frame_size);
        s->isr |= INT_XPKT_LOST;
        return frame_size;
    }
    if (size_t(frame_size) + 4 > FTGMAC100_MAX_FRAME_SIZE) {
        log_guest_error("ftgmac100_insert_vlan: frame too big : %d bytes\n", frame_size);
        s->isr |= INT_XPKT_LOST;
        // Makes room by giving up the last four bytes of the frame: 9218 becomes 9214 here and
        // 9218 again on return, with the tag in place.
        frame_size -= 4;
    }
    uint8_t* vlan_hdr = s->frame + 12;
    // Source and destination overlap, hence memmove. For a 60-byte frame, the 48 bytes from offset
    // 12 move to offset 16, the tag fills 12 to 15 and 64 is returned.
    memmove(vlan_hdr + 4, vlan_hdr, size_t(frame_size) - 12);
    vlan_hdr[0] = 0x81;
    vlan_hdr[1] = 0x00;
    vlan_hdr[2] = uint8_t(vlan_tci >> 8);
    vlan_hdr[3] = uint8_t(vlan_tci);
    return frame_size + 4;
}

// Walks the transmit ring from tx_descriptor, gathers segments into frame[] and sends a frame at
// each descriptor marked as last. The walk ends at the first descriptor the device does not own,
// at a failed read or when the budget runs out, and everything happens before the guest's
// poll-demand write returns.
void ftgmac100_do_tx(Ftgmac100State* s, uint32_t tx_ring, uint32_t tx_descriptor) {
    int frame_size = 0;
    uint8_t* ptr = s->frame;
    uint32_t addr = tx_descriptor;
    uint32_t flags = 0;
    // A ring whose descriptors cannot be written back would be sent for ever: one pass of at most this many
    // descriptors is enough for any ring the guest can build in the register's range.
    for (int budget = 1 << 16; budget > 0; budget--) {
        FTGMAC100Desc bd{};
        // An unreadable descriptor and one still owned by the driver are treated alike: the ring
        // is empty. The first test must come first, since bd is not filled in when the read fails.
        if (!ftgmac100_read_bd(&bd, addr) || !(bd.des0 & TXDES0_TXDMA_OWN)) {
            s->isr |= INT_NO_NPTXBUF;
            break;
        }
        if (bd.des0 & TXDES0_FTS) {
            // Offload, VLAN and interrupt requests are taken from the first descriptor of a frame
            // and apply to the whole of it; des1 of later segments is ignored.
            flags = bd.des1;
        }
        int len = int(bd.des0 & TXDES0_TXBUF_SIZE_MASK);
        if (!len) {
            log_guest_error("ftgmac100_do_tx: invalid segment size\n");
        }
        if (size_t(frame_size + len) > FTGMAC100_MAX_FRAME_SIZE) {
            log_guest_error("ftgmac100_do_tx: frame too big : %d bytes\n", len);
            s->isr |= INT_XPKT_LOST;
            // Cuts the segment to the space left, so the frame goes out truncated. With 9000 bytes
            // gathered and a segment of 500, len becomes 220; further segments of the same frame
            // then become 0.
            len = int(FTGMAC100_MAX_FRAME_SIZE) - frame_size;
        }
        if (address_space_read_bytes(&system_address_space, bd.des3, MEMTXATTRS_UNSPECIFIED, {ptr, size_t(len)}) !=
            MEMTX_OK) {
            log_guest_error("ftgmac100_do_tx: failed to read packet @ 0x%x\n", bd.des3);
            s->isr |= INT_AHB_ERR;
            break;
        }
        ptr += len;
        frame_size += len;
        if (bd.des0 & TXDES0_LTS) {
            // Skips insertion if the driver already put an 802.1Q tag in the frame. The length
            // test matters because frame[] keeps old contents, so in a shorter frame bytes 12 and
            // 13 could be left over from an earlier one.
            if ((flags & TXDES1_INS_VLANTAG) && !(frame_size >= 14 && s->frame[12] == 0x81 && s->frame[13] == 0)) {
                frame_size = ftgmac100_insert_vlan(s, frame_size, uint16_t(flags & TXDES1_VLANTAG_CI_MASK));
            }
            int csum = 0;
            if (flags & TXDES1_IP_CHKSUM) {
                csum |= CSUM_IP;
            }
            if (flags & TXDES1_TCP_CHKSUM) {
                csum |= CSUM_TCP;
            }
            if (flags & TXDES1_UDP_CHKSUM) {
                csum |= CSUM_UDP;
            }
            if (csum) {
                // Works on the finished frame, after any tag has been inserted, so the length
                // passed here includes the tag.
                net_checksum_calculate(s->frame, size_t(frame_size), csum);
            }
            zova_send_packet(zova_get_queue(s->nic), s->frame, size_t(frame_size));
            ptr = s->frame;
            frame_size = 0;
            s->isr |= INT_XPKT_ETH;
        }
        // The request comes from the first descriptor's flags, so for a multi-segment frame this
        // status is raised at each of its descriptors.
        if (flags & TXDES1_TXIC) {
            s->isr |= INT_XPKT_FIFO;
        }
        // Ownership goes back to the driver only after the buffer has been read, because the
        // driver may reuse the buffer as soon as it sees the bit clear.
        bd.des0 &= ~TXDES0_TXDMA_OWN;
        ftgmac100_write_bd(&bd, addr);
        // At the marked last entry the walk returns to the ring base; otherwise it steps by the
        // size from DBLAC, which may be more than 16 bytes.
        addr = (bd.des0 & s->txdes0_edotr) ? tx_ring : addr + ftgmac100_txdes_size(s);
    }
    // Remembers where the walk stopped. After an empty ring this is the descriptor that was not
    // ready, so the next poll demand examines it again.
    s->tx_descriptor = addr;
    ftgmac100_update_irq(s);
}

// ---- Registers ----

void ftgmac100_do_reset(Ftgmac100State* s, bool sw_reset) {
    s->isr = 0;
    s->ier = 0;
    s->rx_enabled = 0;
    s->rx_ring = 0;
    s->rx_descriptor = 0;
    // 0x640 is 1600 bytes, enough to hold a standard frame with tag and FCS in one buffer.
    s->rbsr = 0x640;
    s->tx_ring = 0;
    s->tx_descriptor = 0;
    s->math[0] = 0;
    s->math[1] = 0;
    s->itc = 0;
    s->aptcr = 1;
    s->dblac = FTGMAC100_DEFAULT_DBLAC;
    s->revr = 0;
    s->fear1 = 0;
    s->tpafcr = 0xf1;
    // A software reset keeps two bits of the value just written and drops everything else,
    // including the reset bit, which thereby clears itself. Writing 0x8008020f leaves 0x00080200,
    // with all four enables off.
    s->maccr = sw_reset ? s->maccr & 0x00080200 : 0;
    s->phycr = 0;
    s->phydata = 0;
    s->fcr = 0x400;
    phy_reset(s);
}

void ftgmac100_reset(Ftgmac100State* s) { ftgmac100_do_reset(s, false); }

uint64_t ftgmac100_read(Ftgmac100State* s, hwaddr addr, unsigned) {
    // Only the low 8 address bits are decoded, so the register set repeats every 256 bytes of the
    // mapped region: offset 0x118 behaves like 0x18.
    switch (addr & 0xff) {
    case FTGMAC100_ISR: return s->isr;
    case FTGMAC100_IER: return s->ier;
    // The address is split with its first byte highest: 52:54:00:12:34:56 reads as 0x5254 here and
    // 0x00123456 from MAC_LADR.
    case FTGMAC100_MAC_MADR: return (uint32_t(s->conf.macaddr.a[0]) << 8) | s->conf.macaddr.a[1];
    case FTGMAC100_MAC_LADR:
        return (uint32_t(s->conf.macaddr.a[2]) << 24) | (uint32_t(s->conf.macaddr.a[3]) << 16) |
               (uint32_t(s->conf.macaddr.a[4]) << 8) | s->conf.macaddr.a[5];
    case FTGMAC100_MATH0: return s->math[0];
    case FTGMAC100_MATH1: return s->math[1];
    case FTGMAC100_RXR_BADR: return s->rx_ring;
    case FTGMAC100_NPTXR_BADR: return s->tx_ring;
    case FTGMAC100_ITC: return s->itc;
    case FTGMAC100_DBLAC: return s->dblac;
    case FTGMAC100_REVR: return s->revr;
    case FTGMAC100_FEAR1: return s->fear1;
    case FTGMAC100_TPAFCR: return s->tpafcr;
    case FTGMAC100_FCR: return s->fcr;
    case FTGMAC100_MACCR: return s->maccr;
    case FTGMAC100_PHYCR: return s->phycr;
    case FTGMAC100_PHYDATA: return s->phydata;
    case FTGMAC100_HPTXPD:
    case FTGMAC100_HPTXR_BADR:
    case FTGMAC100_MACSR: log_unimp("ftgmac100_read: read to unimplemented register 0x%lx\n", uint64_t(addr)); return 0;
    default: log_guest_error("ftgmac100_read: Bad address at offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

// Handles one 32-bit register write, including any transmission or PHY operation it triggers. Most
// cases leave the switch with break so that the interrupt line is refreshed at the end; a case
// that changes isr or ier must not return early.
void ftgmac100_write(Ftgmac100State* s, hwaddr addr, uint64_t value, unsigned) {
    const uint32_t v = uint32_t(value);
    switch (addr & 0xff) {
    // Write one to clear: with status 0x11, writing 0x10 leaves 0x01.
    case FTGMAC100_ISR: s->isr &= ~v; break;
    case FTGMAC100_IER: s->ier = v; break;
    case FTGMAC100_MAC_MADR:
        s->conf.macaddr.a[0] = uint8_t(v >> 8);
        s->conf.macaddr.a[1] = uint8_t(v);
        break;
    case FTGMAC100_MAC_LADR:
        s->conf.macaddr.a[2] = uint8_t(v >> 24);
        s->conf.macaddr.a[3] = uint8_t(v >> 16);
        s->conf.macaddr.a[4] = uint8_t(v >> 8);
        s->conf.macaddr.a[5] = uint8_t(v);
        break;
    case FTGMAC100_MATH0: s->math[0] = v; break;
    case FTGMAC100_MATH1: s->math[1] = v; break;
    case FTGMAC100_ITC: s->itc = v; break;
    case FTGMAC100_RBSR: s->rbsr = v; break;
    case FTGMAC100_APTC:
        s->aptcr = v;
        if (APTC_TX_CNT.get(s->aptcr)) {
            log_unimp("ftgmac100_write: no transmit polling\n");
        }
        break;
    case FTGMAC100_MACCR:
        s->maccr = v;
        // The new value must be stored before this test, since the reset derives the surviving
        // bits from s->maccr.
        if (s->maccr & MACCR_SW_RST) {
            ftgmac100_do_reset(s, true);
        }
        // Needed because this write may have just enabled reception while frames are waiting in
        // the net layer. After a software reset the enables are off, so the flush does nothing.
        ftgmac100_flush(s);
        break;
    case FTGMAC100_PHYCR:
        s->phycr = v;
        if (s->revr & REVR_NEW_MDIO_INTERFACE) {
            do_phy_new_ctl(s);
        } else {
            do_phy_ctl(s);
        }
        break;
    // Only the write half is accepted, so this also wipes an earlier answer held in the upper
    // half.
    case FTGMAC100_PHYDATA: s->phydata = v & 0xffff; break;
    case FTGMAC100_DBLAC:
        // A field value of 0 or 1 would make entries shorter than the 16 bytes that are read and
        // written, so neighbours would overlap. A rejected write leaves the previous sizes in
        // force for both rings; accepted sizes run from 16 to 120 bytes.
        if (DBLAC_TXDES_SIZE.get(v) * 8 < sizeof(FTGMAC100Desc)) {
            log_guest_error("ftgmac100_write: transmit descriptor too small: %lx bytes\n",
                            uint64_t(DBLAC_TXDES_SIZE.get(v) * 8));
            break;
        }
        if (DBLAC_RXDES_SIZE.get(v) * 8 < sizeof(FTGMAC100Desc)) {
            log_guest_error("ftgmac100_write: receive descriptor too small : %lx bytes\n",
                            uint64_t(DBLAC_RXDES_SIZE.get(v) * 8));
            break;
        }
        s->dblac = v;
        break;
    case FTGMAC100_REVR: s->revr = v; break;
    case FTGMAC100_FEAR1: s->fear1 = v; break;
    case FTGMAC100_TPAFCR: s->tpafcr = v; break;
    case FTGMAC100_FCR: s->fcr = v; break;
    case FTGMAC100_NPTXPD:
        // Both halves of the transmitter must be on; otherwise the poll demand is dropped and the
        // driver has to issue another once they are.
        if ((s->maccr & (MACCR_TXDMA_EN | MACCR_TXMAC_EN)) == (MACCR_TXDMA_EN | MACCR_TXMAC_EN)) {
            ftgmac100_do_tx(s, s->tx_ring, s->tx_descriptor);
        }
        ftgmac100_flush(s);
        break;
    case FTGMAC100_RXPD: ftgmac100_flush(s); break;
    case FTGMAC100_RXR_BADR:
        // Ring bases must be 16-byte aligned. A bad value is refused whole, keeping the old base
        // and position.
        if (v & 0xf) {
            log_guest_error("ftgmac100_write: Bad RX buffer alignment 0x%lx\n", uint64_t(v));
            return;
        }
        s->rx_ring = v;
        // Setting the base also restarts the walk at the first entry, so a driver should do this
        // only while no receive position needs to be kept.
        s->rx_descriptor = s->rx_ring;
        break;
    case FTGMAC100_NPTXR_BADR:
        if (v & 0xf) {
            log_guest_error("ftgmac100_write: Bad TX buffer alignment 0x%lx\n", uint64_t(v));
            return;
        }
        s->tx_ring = v;
        s->tx_descriptor = s->tx_ring;
        break;
    case FTGMAC100_HPTXPD:
    case FTGMAC100_HPTXR_BADR:
    case FTGMAC100_MACSR: log_unimp("ftgmac100_write: write to unimplemented register 0x%lx\n", uint64_t(addr)); break;
    default: log_guest_error("ftgmac100_write: Bad address at offset 0x%lx\n", uint64_t(addr)); break;
    }
    ftgmac100_update_irq(s);
}

constexpr MemoryRegionOps ftgmac100_ops{
    .read = hook<ftgmac100_read>,
    .write = hook<ftgmac100_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Receive ----

bool ftgmac100_filter(Ftgmac100State* s, const uint8_t* buf, size_t len) {
    // This bit turns the whole address filter off. It does not lift the 10-byte minimum, which is
    // checked before the filter is called.
    if (s->maccr & MACCR_RX_RUNT) {
        return true;  // receive all
    }
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!memcmp(buf, broadcast, 6)) {
        return s->maccr & MACCR_RX_BROADPKT;
    }
    if (buf[0] & 0x1) {
        if (s->maccr & MACCR_RX_MULTIPKT) {
            return true;
        }
        if (!(s->maccr & MACCR_HT_MULTI_EN)) {
            return false;
        }
        // The hash is bits 2 to 7 of the CRC, inverted. If the CRC's low byte is 0x14, the shift
        // gives 5 and the inversion 58, so bit 26 of math[1] decides; 0xa4 gives 41, then 22,
        // which is bit 22 of math[0].
        const uint32_t mcast_idx = (~(net_crc32_le(buf, 6) >> 2)) & 0x3f;
        return (s->math[mcast_idx / 32] >> (mcast_idx % 32)) & 1;
    }
    (void)len;
    return !memcmp(s->conf.macaddr.a.data(), buf, 6);
}

// Filters a frame, works out how much of it and its FCS to store, then spreads that over as many
// ring descriptors as the buffer size requires. Returning len reports the frame as consumed, even
// if it was dropped; -1 is returned while the receiver is off.
ssize_t ftgmac100_receive(NetClientState* nc, const uint8_t* buf, size_t len) {
    auto* s = static_cast<Ftgmac100State*>(zova_get_nic_opaque(nc));
    if ((s->maccr & (MACCR_RXDMA_EN | MACCR_RXMAC_EN)) != (MACCR_RXDMA_EN | MACCR_RXMAC_EN)) {
        return -1;
    }
    if (len < 10) {
        log_guest_error("ftgmac100_receive: dropped frame of %zd bytes\n", len);
        return ssize_t(len);
    }
    if (!ftgmac100_filter(s, buf, len)) {
        return ssize_t(len);
    }

    const uint32_t crc = uint32_t(crc32(~0u, buf, uInt(len)));
    const uint8_t crc_bytes[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    // A frame too short for an EtherType has no tag.
    const bool tagged = len >= 14 && buf[12] == 0x81 && buf[13] == 0x00;
    size_t size = len + 4;
    // The limit counts the FCS, and a tag earns four extra bytes. An untagged 1514-byte frame
    // gives 1518 and fits; one of 1515 gives 1519, is cut to 1518 and is marked too long.
    const size_t max_frame = ((s->maccr & MACCR_JUMBO_LF) ? 9216 : 1518) + (tagged ? 4 : 0);
    uint32_t flags = 0;
    if (size > max_frame) {
        log_guest_error("ftgmac100_receive: frame too big : %zd bytes\n", len);
        size = max_frame;
        flags |= RXDES0_FTL;
    }
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!memcmp(buf, broadcast, 6)) {
        flags |= RXDES0_BROADCAST;
    } else if (buf[0] & 1) {
        flags |= RXDES0_MULTICAST;
    }
    FTGMAC100Desc current{};
    // Checks the first descriptor before anything is stored, so a frame with no room at all is
    // counted as lost. Running out later, inside the loop, raises only the no-buffer status.
    if (!ftgmac100_read_bd(&current, s->rx_descriptor) || (current.des0 & RXDES0_RXPKT_RDY)) {
        s->isr |= INT_NO_RXBUF | INT_RPKT_LOST;
        ftgmac100_update_irq(s);
        return ssize_t(len);
    }
    s->isr |= INT_RPKT_FIFO;

    // The frame's bytes, then the FCS, spread over the buffers. A stripped tag leaves its 4 bytes out.
    const bool has_tag_info = tagged && len >= 18;
    const bool strip = has_tag_info && (s->maccr & MACCR_RM_VLAN);
    const size_t data_len = std::min(size, len);
    // Truncation eats the FCS first. With len 1516 and size cut to 1518, all 1516 data bytes are
    // kept and only 2 FCS bytes remain; once size falls to len or below, none do.
    const size_t crc_len = size - data_len;
    // Must equal the number of bytes the two copy loops can supply, since it sets the buffer
    // lengths and marks the last descriptor. Stripping removes 4 bytes from both sides of that
    // balance.
    size_t remaining = strip ? size - 4 : size;
    size_t offset = 0;   // into the frame
    size_t crc_off = 0;  // into the FCS
    bool first = true;
    uint32_t addr = s->rx_descriptor;
    // A ring whose descriptors cannot be written back (or with a buffer size of 0) would be walked for ever:
    // no frame needs more descriptors than the transmit walk allows for a whole ring.
    int budget = 1 << 16;
    while (remaining) {
        if (budget-- == 0) {
            log_guest_error("ftgmac100_receive: Lost end of frame\n");
            s->isr |= INT_NO_RXBUF;
            break;
        }
        if ((s->maccr & (MACCR_RXDMA_EN | MACCR_RXMAC_EN)) != (MACCR_RXDMA_EN | MACCR_RXMAC_EN)) {
            log_guest_error("ftgmac100_receive: Unexpected packet\n");
            return -1;
        }
        FTGMAC100Desc bd{};
        if (!ftgmac100_read_bd(&bd, addr) || (bd.des0 & RXDES0_RXPKT_RDY)) {
            log_guest_error("ftgmac100_receive: Lost end of frame\n");
            s->isr |= INT_NO_RXBUF;
            break;
        }
        // Example with a buffer size of 1000 and a 1514-byte untagged frame: the first descriptor
        // takes 1000 bytes, the second 514 bytes of data plus the 4 of the FCS.
        const size_t buf_len = std::min<size_t>(remaining, s->rbsr);
        // The length is added to what des0 already holds, so the driver must hand descriptors back
        // with the length bits at zero. The end-of-ring bit survives for the wrap test below.
        bd.des0 += uint32_t(buf_len);
        remaining -= buf_len;
        std::vector<uint8_t> out;
        out.reserve(buf_len);
        if (first) {
            bd.des1 = has_tag_info ? (((uint32_t(buf[14]) << 8) | buf[15]) | RXDES1_VLANTAG_AVAIL) : 0;
        }
        while (out.size() < buf_len && offset < data_len) {
            // Tested for every byte, so the tag is skipped correctly even when a buffer ends
            // exactly at offset 12.
            if (strip && offset == 12) {
                offset = 16;
            }
            out.push_back(buf[offset++]);
        }
        // Fills the room left after the data. The FCS may itself be split: with 1516-byte buffers
        // and a 1514-byte frame, two of its bytes go into the first buffer and two into the next.
        while (out.size() < buf_len && crc_off < crc_len) {
            out.push_back(crc_bytes[crc_off++]);
        }
        address_space_write(&system_address_space, bd.des3, MEMTXATTRS_UNSPECIFIED, out);
        // Set in the local copy and written back only after the buffer contents, so the driver
        // never finds a ready descriptor whose data has not been stored yet.
        bd.des0 |= RXDES0_RXPKT_RDY;
        if (first) {
            bd.des0 |= RXDES0_FRS;
            first = false;
        }
        if (!remaining) {
            // Broadcast, multicast and too-long marks are reported on the last descriptor, while
            // the tag information is in des1 of the first. A frame that fits one buffer has both
            // on the same entry.
            bd.des0 |= flags | RXDES0_LRS;
            s->isr |= INT_RPKT_BUF;
        }
        ftgmac100_write_bd(&bd, addr);
        addr = (bd.des0 & s->rxdes0_edorr) ? s->rx_ring : addr + ftgmac100_rxdes_size(s);
    }
    s->rx_descriptor = addr;
    ftgmac100_update_irq(s);
    return ssize_t(len);
}

void ftgmac100_cleanup(NetClientState* nc) {
    auto* s = static_cast<Ftgmac100State*>(zova_get_nic_opaque(nc));
    // The net layer calls this when it drops the client; clearing the pointer keeps the device
    // from holding on to it.
    s->nic = nullptr;
}

void ftgmac100_set_link(NetClientState* nc) {
    auto* s = static_cast<Ftgmac100State*>(zova_get_nic_opaque(nc));
    phy_update_link(s);
    ftgmac100_update_irq(s);
}

constexpr NetClientInfo net_ftgmac100_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = ftgmac100_receive,
    .can_receive = ftgmac100_can_receive,
    .cleanup = ftgmac100_cleanup,
    .link_status_changed = ftgmac100_set_link,
};

// Chooses the variant's descriptor layout, maps the registers and creates the network client. The
// "aspeed" property is read only here, so it has to be set before realize.
void ftgmac100_realize(Ftgmac100State* s, Error**) {
    if (s->aspeed) {
        // Aspeed parts mark the end of a ring in bit 30 of des0, the others in bit 15. Both differ
        // from the ownership bit, so the walks can still test the mark after changing ownership.
        s->txdes0_edotr = 1u << 30;
        s->rxdes0_edorr = 1u << 30;
    } else {
        s->txdes0_edotr = 1u << 15;
        s->rxdes0_edorr = 1u << 15;
    }
    memory_region_init_with_ops(&s->iomem, s, &ftgmac100_ops, s, TYPE_FTGMAC100, 0x2000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    // Has to precede the creation of the client and its info string, both of which use the address
    // from conf.
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_ftgmac100_info, &s->conf, object_get_typename(s), s->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

void ftgmac100_unrealize(Ftgmac100State* s) { zova_clear_nic(s->nic); }

// The ring positions are saved along with the bases, so a restored device resumes mid-ring. The
// frame[] buffer is left out because it is only scratch space within one transmit walk.
constexpr VMStateField ftgmac100_fields[] = {
    VMSTATE(Ftgmac100State, irq_state),     VMSTATE(Ftgmac100State, isr),
    VMSTATE(Ftgmac100State, ier),           VMSTATE(Ftgmac100State, rx_enabled),
    VMSTATE(Ftgmac100State, rx_ring),       VMSTATE(Ftgmac100State, rbsr),
    VMSTATE(Ftgmac100State, tx_ring),       VMSTATE(Ftgmac100State, rx_descriptor),
    VMSTATE(Ftgmac100State, tx_descriptor), VMSTATE(Ftgmac100State, math),
    VMSTATE(Ftgmac100State, itc),           VMSTATE(Ftgmac100State, aptcr),
    VMSTATE(Ftgmac100State, dblac),         VMSTATE(Ftgmac100State, revr),
    VMSTATE(Ftgmac100State, fear1),         VMSTATE(Ftgmac100State, tpafcr),
    VMSTATE(Ftgmac100State, maccr),         VMSTATE(Ftgmac100State, phycr),
    VMSTATE(Ftgmac100State, phydata),       VMSTATE(Ftgmac100State, fcr),
    VMSTATE(Ftgmac100State, phy_status),    VMSTATE(Ftgmac100State, phy_control),
    VMSTATE(Ftgmac100State, phy_advertise), VMSTATE(Ftgmac100State, phy_int),
    VMSTATE(Ftgmac100State, phy_int_mask),  VMSTATE(Ftgmac100State, txdes0_edotr),
    VMSTATE(Ftgmac100State, rxdes0_edorr),
};
constexpr VMStateDescription ftgmac100_vmstate{
    .name = TYPE_FTGMAC100,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ftgmac100_fields,
};

constexpr Property ftgmac100_properties[] = {
    PROPERTY(Ftgmac100State, aspeed, "aspeed", false),
    PROPERTY_AS(Ftgmac100State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(Ftgmac100State, conf.peers, "netdev"),
};

void ftgmac100_class_init(DeviceClass* dc) {
    dc->categories |= DEVICE_CATEGORY_NETWORK;
    dc->desc = "Faraday FTGMAC100 Gigabit Ethernet emulation";
    dc->realize = hook<ftgmac100_realize>;
    dc->unrealize = hook<ftgmac100_unrealize>;
    dc->reset = hook<ftgmac100_reset>;
    dc->vmsd = &ftgmac100_vmstate;
    device_class_set_props(dc, ftgmac100_properties);
}

const TypeRegistration<Ftgmac100State> ftgmac100_type{{
    .name = TYPE_FTGMAC100,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<ftgmac100_class_init>,
}};

// ---- The Aspeed MII controller ----

constexpr uint32_t ASPEED_MII_PHYCR_FIRE = 1u << 31;
constexpr uint32_t ASPEED_MII_PHYCR_ST_22 = 1u << 28;
constexpr BitField ASPEED_MII_PHYCR_OP{26, 2};
constexpr BitField ASPEED_MII_PHYCR_REG{16, 5};
constexpr BitField ASPEED_MII_PHYCR_DATA{0, 16};
constexpr uint32_t ASPEED_MII_PHYDATA_IDLE = 1u << 16;
constexpr BitField ASPEED_MII_PHYDATA_DATA{0, 16};

// Only the control and data words live here. The PHY registers themselves belong to the linked
// MAC, so both register interfaces see the same PHY state.
struct AspeedMiiState : SysBusDevice {
    Ftgmac100State* nic = nullptr;
    MemoryRegion iomem;
    uint32_t phycr = 0;
    uint32_t phydata = 0;
};

// Keeps the fire bit and the idle bit opposite to each other. Change them through this function,
// as drivers may poll either one for completion.
void aspeed_mii_transition(AspeedMiiState* s, bool fire) {
    if (fire) {
        s->phycr |= ASPEED_MII_PHYCR_FIRE;
        s->phydata &= ~ASPEED_MII_PHYDATA_IDLE;
    } else {
        s->phycr &= ~ASPEED_MII_PHYCR_FIRE;
        s->phydata |= ASPEED_MII_PHYDATA_IDLE;
    }
}

void aspeed_mii_do_phy_ctl(AspeedMiiState* s) {
    // An unsupported request is still completed, returning the controller to idle, so that a
    // driver polling for the end does not wait for ever.
    if (!(s->phycr & ASPEED_MII_PHYCR_ST_22)) {
        aspeed_mii_transition(s, false);
        log_unimp("aspeed_mii_do_phy_ctl: unsupported ST code\n");
        return;
    }
    if (!(s->phycr & ASPEED_MII_PHYCR_FIRE)) {
        return;
    }
    const uint32_t reg = ASPEED_MII_PHYCR_REG.get(s->phycr);
    const uint32_t op = ASPEED_MII_PHYCR_OP.get(s->phycr);
    if (op == PHYCR_NEW_OP_WRITE) {
        do_phy_write(s->nic, reg, uint16_t(ASPEED_MII_PHYCR_DATA.get(s->phycr)));
    } else if (op == PHYCR_NEW_OP_READ) {
        // Sets only the 16 data bits; the idle bit is still clear at this point and is raised by
        // the transition below, after the answer is in place.
        ASPEED_MII_PHYDATA_DATA.set(s->phydata, do_phy_read(s->nic, reg));
    } else {
        log_guest_error("aspeed_mii_do_phy_ctl: invalid OP code %08x\n", op);
    }
    aspeed_mii_transition(s, false);
}

// The fire bit starts an operation; it does not start another while one runs.
uint32_t aspeed_mii_phycr_write(AspeedMiiState* s, hwaddr, uint32_t value) {
    // The returned word is what gets stored, so fire survives only if it was clear before. Since
    // each operation finishes within its own write, the stored bit is normally clear by the time
    // the next write arrives.
    const bool fire = (value & ASPEED_MII_PHYCR_FIRE) && !(s->phycr & ASPEED_MII_PHYCR_FIRE);
    return (value & ~ASPEED_MII_PHYCR_FIRE) | (fire ? ASPEED_MII_PHYCR_FIRE : 0);
}

// Every write runs the operation that the control word asks for, if any.
void aspeed_mii_written(AspeedMiiState* s, hwaddr, uint32_t, uint32_t) {
    // Marks the controller busy or idle to match the stored control word before the operation
    // runs. A write to the data word arrives here too; with fire clear it starts nothing and
    // merely restores the idle bit.
    aspeed_mii_transition(s, s->phycr & ASPEED_MII_PHYCR_FIRE);
    aspeed_mii_do_phy_ctl(s);
}

// The data word keeps the PHY's answer and the idle bit.
constexpr RegisterRow<AspeedMiiState> aspeed_mii_rows[] = {
    {.offset = 0x0,
     .name = "PHYCR",
     .field = register_field<&AspeedMiiState::phycr>,
     .pre_write = aspeed_mii_phycr_write,
     .post_write = aspeed_mii_written},
    {.offset = 0x4,
     .name = "PHYDATA",
     .field = register_field<&AspeedMiiState::phydata>,
     .mask = ~uint32_t(ASPEED_MII_PHYDATA_IDLE | ASPEED_MII_PHYDATA_DATA.mask()),
     .post_write = aspeed_mii_written},
};
// The two words span 8 bytes, the same size that realize gives the memory region; adding a
// register means changing both.
static_assert(register_rows_cover(aspeed_mii_rows, 0x8));

constexpr RegisterMap<AspeedMiiState> aspeed_mii_map{
    .rows = aspeed_mii_rows, .read_prefix = "aspeed_mii_read", .write_prefix = "aspeed_mii_write"};

constexpr RegisterAccess aspeed_mii_access{.endianness = DEVICE_ENDIAN_LITTLE,
                                           .valid = {.min_access_size = 4, .max_access_size = 4}};

constexpr MemoryRegionOps aspeed_mii_ops = register_map_ops<aspeed_mii_map, aspeed_mii_access>;

void aspeed_mii_reset(AspeedMiiState* s) {
    s->phycr = 0;
    s->phydata = 0;
    // With fire clear this raises the idle bit, so after reset the data word is 0x00010000 rather
    // than 0.
    aspeed_mii_transition(s, s->phycr & ASPEED_MII_PHYCR_FIRE);
}

void aspeed_mii_realize(AspeedMiiState* s, Error** errp) {
    // The PHY functions dereference this link without checking it, so the device refuses to come
    // up without one, before any register is mapped.
    if (!s->nic) {
        error_set_msg(errp, "%s: 'nic' link not set", TYPE_ASPEED_MII);
        return;
    }
    memory_region_init_with_ops(&s->iomem, s, &aspeed_mii_ops, s, TYPE_ASPEED_MII, 0x8);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField aspeed_mii_fields[] = {VMSTATE(AspeedMiiState, phycr), VMSTATE(AspeedMiiState, phydata)};
constexpr VMStateDescription aspeed_mii_vmstate{
    .name = TYPE_ASPEED_MII,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_mii_fields,
};

constexpr Property aspeed_mii_properties[] = {
    PROPERTY_LINK(AspeedMiiState, nic, "nic", TYPE_FTGMAC100),
};

void aspeed_mii_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed MII controller";
    dc->realize = hook<aspeed_mii_realize>;
    dc->reset = hook<aspeed_mii_reset>;
    dc->vmsd = &aspeed_mii_vmstate;
    device_class_set_props(dc, aspeed_mii_properties);
}

const TypeRegistration<AspeedMiiState> aspeed_mii_type{{
    .name = TYPE_ASPEED_MII,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_mii_class_init>,
}};

}  // namespace
}  // namespace zova
