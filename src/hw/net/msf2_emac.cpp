// The Ethernet MAC of the SmartFusion2: a flat register file, MII management of a built-in PHY, and a DMA engine
// that walks linked lists of 12-byte packet descriptors in the memory behind the AHB bus.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest register writes drive transmission: setting the enable bit in the transmit control
// register runs the descriptor chain before the write returns. Reception is only armed by such a
// write, and frames then arrive through calls from the network back end. Both directions share bit
// 31 of a descriptor's size word as the ownership mark: set means free to receive into, clear
// means it holds a frame. Results gather in two status registers, each with event bits and a
// packet count, from which the interrupt line is recomputed. Descriptor addresses must be written
// before the enable bits, because enabling is what reads them.
constexpr const char* TYPE_MSS_EMAC = "msf2-emac";
// The window spans 0x1a0 bytes, which makes 104 words. The same bound sizes regs, the memory
// region and the range checks, so they must move together.
constexpr unsigned R_MAX = 0x1a0 / 4;
constexpr unsigned PHY_MAX_REGS = 32;

// The values are word indices, not byte offsets: they index regs directly and match an address
// shifted right by two. Offset 0x184, for instance, becomes 97.
enum EmacReg : unsigned {
    R_CFG1 = 0x0 / 4,
    R_CFG2 = 0x4 / 4,
    R_IFG = 0x8 / 4,
    R_HALF_DUPLEX = 0xc / 4,
    R_MAX_FRAME_LENGTH = 0x10 / 4,
    R_MII_CMD = 0x24 / 4,
    R_MII_ADDR = 0x28 / 4,
    R_MII_CTL = 0x2c / 4,
    R_MII_STS = 0x30 / 4,
    R_STA1 = 0x40 / 4,
    R_STA2 = 0x44 / 4,
    R_FIFO_CFG0 = 0x48 / 4,
    R_FIFO_CFG4 = 0x58 / 4,
    R_FIFO_CFG5 = 0x5c / 4,
    R_DMA_TX_CTL = 0x180 / 4,
    R_DMA_TX_DESC = 0x184 / 4,
    R_DMA_TX_STATUS = 0x188 / 4,
    R_DMA_RX_CTL = 0x18c / 4,
    R_DMA_RX_DESC = 0x190 / 4,
    R_DMA_RX_STATUS = 0x194 / 4,
    R_DMA_IRQ_MASK = 0x198 / 4,
    R_DMA_IRQ = 0x19c / 4,
};

constexpr uint32_t R_CFG1_RESET_MASK = 1u << 31;
constexpr uint32_t R_CFG1_LB_EN_MASK = 1u << 8;
constexpr uint32_t R_CFG1_RX_EN_MASK = 1u << 2;
constexpr uint32_t R_CFG1_TX_EN_MASK = 1u << 0;
constexpr uint32_t R_MII_CMD_READ_MASK = 1u << 0;
constexpr uint32_t R_MII_ADDR_REGADDR_MASK = 0x1f;
constexpr unsigned R_MII_ADDR_PHYADDR_SHIFT = 8;
constexpr uint32_t R_MII_ADDR_PHYADDR_MASK = 0x1f;
constexpr uint32_t R_FIFO_CFG4_DROP_MULTICAST = 1u << 8;
constexpr uint32_t R_FIFO_CFG4_DROP_BROADCAST = 1u << 9;
constexpr uint32_t R_DMA_TX_CTL_EN_MASK = 1u << 0;
constexpr uint32_t R_DMA_RX_CTL_EN_MASK = 1u << 0;
constexpr uint32_t R_DMA_PKTCNT_SHIFT = 16;
constexpr uint32_t R_DMA_PKTCNT_MASK = 0xff << R_DMA_PKTCNT_SHIFT;
constexpr uint32_t R_DMA_TX_STATUS_PKT_SENT_MASK = 1u << 0;
constexpr uint32_t R_DMA_TX_STATUS_UNDERRUN_MASK = 1u << 1;
constexpr uint32_t R_DMA_RX_STATUS_PKT_RCVD_MASK = 1u << 0;
constexpr uint32_t R_DMA_RX_STATUS_OVERFLOW_MASK = 1u << 2;

constexpr uint32_t EMPTY_MASK = 1u << 31;
// Eleven bits of length give at most 2047 bytes, so a length taken through this mask fits a buffer
// of MAX_PKT_SIZE.
constexpr uint32_t PKT_SIZE = 0x7ff;
constexpr unsigned PHYADDR = 0x1;
constexpr size_t MAX_PKT_SIZE = 2048;
// A chain whose descriptors cannot be written back is walked no further than this.
constexpr int MAX_TX_DESCRIPTORS = 1024;

// PHY registers.
constexpr uint16_t MII_BMCR_RESET = 0x8000;
constexpr uint16_t MII_BMCR_AUTOEN = 0x1000;
constexpr uint16_t MII_BMSR_AN_COMP = 0x0020;
constexpr uint16_t MII_BMSR_LINK_ST = 0x0004;

ZOVA_TRACE_EVENT(msf2_emac_receive, "frame of %zu bytes into descriptor 0x%08x");
ZOVA_TRACE_EVENT(msf2_emac_transmit, "frame of %u bytes from descriptor 0x%08x");

// A host-order copy of one descriptor. The pktsize word carries both the length and EMPTY_MASK,
// and next is the guest address of the following descriptor.
struct EmacDesc {
    uint32_t pktaddr = 0;
    uint32_t pktsize = 0;
    uint32_t next = 0;
};

struct MSF2EmacState : SysBusDevice {
    MemoryRegion mmio;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    IRQ* irq = nullptr;
    NICState* nic = nullptr;
    NICConfig conf;
    // The station address in wire order, unpacked from R_STA1 and R_STA2 so that the filter can
    // compare it with a frame directly. The filter uses this one, not conf.macaddr.
    uint8_t mac_addr[6] = {};
    // The current place in the receive chain. It moves on with each stored frame, while
    // R_DMA_RX_DESC keeps the start address the guest wrote.
    uint32_t rx_desc = 0;
    uint16_t phy_regs[PHY_MAX_REGS] = {};
    uint32_t regs[R_MAX] = {};
};

// Goes through raw bytes and little-endian loads, so the result does not depend on the host's byte
// order or struct layout.
void emac_load_desc(MSF2EmacState* s, EmacDesc* d, uint32_t desc) {
    uint8_t raw[12];
    address_space_read_bytes(&s->dma_as, desc, MEMTXATTRS_UNSPECIFIED, {raw, sizeof raw});
    auto word = [&raw](int i) { return load_le<uint32_t>(raw + 4 * i); };
    d->pktaddr = word(0);
    d->pktsize = word(1);
    d->next = word(2);
}

void emac_store_desc(MSF2EmacState* s, const EmacDesc* d, uint32_t desc) {
    uint8_t raw[12];
    const uint32_t words[3] = {d->pktaddr, d->pktsize, d->next};
    for (int i = 0; i < 3; i++) {
        store_le<uint32_t>(raw + 4 * i, words[i]);
    }
    address_space_write(&s->dma_as, desc, MEMTXATTRS_UNSPECIFIED, {raw, sizeof raw});
}

// Without a NIC the link counts as down, so this can run while nic is null. It touches just the
// two link bits and leaves the rest of the status register alone.
void msf2_phy_update_link(MSF2EmacState* s) {
    // The link is up whenever the back end's is.
    if (!s->nic || zova_get_queue(s->nic)->link_down) {
        s->phy_regs[1] &= ~(MII_BMSR_AN_COMP | MII_BMSR_LINK_ST);
    } else {
        s->phy_regs[1] |= MII_BMSR_AN_COMP | MII_BMSR_LINK_ST;
    }
}

// The link update must come last, since the preset status value has one of the two link bits set
// and the other clear. 0x7968 becomes 0x796c with the link up and 0x7948 with it down.
void msf2_phy_reset(MSF2EmacState* s) {
    std::fill(std::begin(s->phy_regs), std::end(s->phy_regs), 0);
    s->phy_regs[0] = 0x1140;
    s->phy_regs[1] = 0x7968;
    s->phy_regs[2] = 0x0022;
    s->phy_regs[3] = 0x1550;
    s->phy_regs[4] = 0x01e1;
    s->phy_regs[5] = 0xcde1;
    msf2_phy_update_link(s);
}

// Serves both the device reset and the guest's own reset through R_CFG1. It leaves the interrupt
// line to the caller, and both callers go on to emac_update_irq.
void msf2_emac_do_reset(MSF2EmacState* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0);
    // The reset bit reads as set and both enable bits are clear, so no frame moves in either
    // direction until the guest writes R_CFG1.
    s->regs[R_CFG1] = 0x80000000;
    s->regs[R_CFG2] = 0x00007000;
    s->regs[R_IFG] = 0x40605060;
    s->regs[R_HALF_DUPLEX] = 0x00a1f037;
    s->regs[R_MAX_FRAME_LENGTH] = 0x00000600;
    // Bits 8 and 9 are among those set, which keeps the drop bits of R_FIFO_CFG4 without effect
    // until the guest clears them here.
    s->regs[R_FIFO_CFG5] = 0x3ffff;

    msf2_phy_reset(s);
}

// Transmit events fill the low four bits and receive events the next four, then the mask applies.
// A received frame shows as 0x10, a receive overflow as 0x40 and a transmit underrun as 0x02. The
// line is a level: it falls once the last enabled event is cleared or masked.
void emac_update_irq(MSF2EmacState* s) {
    const uint32_t intr =
        ((s->regs[R_DMA_RX_STATUS] & 0xf) << 4 | (s->regs[R_DMA_TX_STATUS] & 0xf)) & s->regs[R_DMA_IRQ_MASK];
    s->regs[R_DMA_IRQ] = intr & 0xff;
    zova_set_irq(s->irq, s->regs[R_DMA_IRQ] != 0);
}

void msf2_emac_reset(MSF2EmacState* s) {
    msf2_emac_do_reset(s);
    emac_update_irq(s);
}

void msf2_dev_reset(Device* dev) { msf2_emac_reset(static_cast<MSF2EmacState*>(dev)); }

// The count sits in bits 16 to 23 and the event bits stay untouched: 0x00030001 becomes
// 0x00040001. The final mask keeps a carry out of 255 from spilling into bit 24.
void add_to_count(uint32_t* status) {
    const uint32_t count = ((*status & R_DMA_PKTCNT_MASK) >> R_DMA_PKTCNT_SHIFT) + 1;
    *status = (*status & ~R_DMA_PKTCNT_MASK) | ((count << R_DMA_PKTCNT_SHIFT) & R_DMA_PKTCNT_MASK);
}

// Acknowledges one packet. The event bit survives until the count reaches zero, so the interrupt
// stays up while packets remain: 0x00020001 goes to 0x00010001 and then to 0. A count already at
// zero stays there instead of wrapping.
void take_from_count(uint32_t* status, uint32_t done_bit) {
    uint32_t count = (*status & R_DMA_PKTCNT_MASK) >> R_DMA_PKTCNT_SHIFT;
    if (count) {
        count--;
    }
    *status = (*status & ~R_DMA_PKTCNT_MASK) | (count << R_DMA_PKTCNT_SHIFT);
    if (count == 0) {
        *status &= ~done_bit;
    }
}

// Follows the chain from R_DMA_TX_DESC until it meets a descriptor marked empty or reaches the
// walk limit. The position is local, so the register is not advanced and the next run starts from
// whatever address it then holds. The interrupt line is left to the register write that called
// this.
void msf2_dma_tx(MSF2EmacState* s) {
    NetClientState* nc = zova_get_queue(s->nic);
    uint32_t desc = s->regs[R_DMA_TX_DESC];
    std::vector<uint8_t> buf(MAX_PKT_SIZE);
    for (int n = 0; n < MAX_TX_DESCRIPTORS; n++) {
        EmacDesc d;
        emac_load_desc(s, &d, desc);
        if (d.pktsize & EMPTY_MASK) {
            break;
        }
        const uint32_t size = d.pktsize & PKT_SIZE;
        trace_msf2_emac_transmit(size, desc);
        address_space_read_bytes(&s->dma_as, d.pktaddr, MEMTXATTRS_UNSPECIFIED, {buf.data(), size});
        // In loopback the frame is handed back to this NIC's own queue rather than sent out.
        if (s->regs[R_CFG1] & R_CFG1_LB_EN_MASK) {
            zova_receive_packet(nc, buf.data(), size);
        } else {
            zova_send_packet(nc, buf.data(), size);
        }
        // Gives the descriptor back to the guest. It also ends a circular chain after one lap, as
        // the first descriptor is found empty on return.
        d.pktsize |= EMPTY_MASK;
        emac_store_desc(s, &d, desc);
        add_to_count(&s->regs[R_DMA_TX_STATUS]);
        s->regs[R_DMA_TX_STATUS] |= R_DMA_TX_STATUS_PKT_SENT_MASK;
        desc = d.next;
    }
    // Running out of frames is the ordinary end of a run and is reported as an underrun. The
    // enable bit drops too, so the guest has to set it again for more frames.
    s->regs[R_DMA_TX_STATUS] |= R_DMA_TX_STATUS_UNDERRUN_MASK;
    s->regs[R_DMA_TX_CTL] &= ~R_DMA_TX_CTL_EN_MASK;
}

void msf2_emac_set_link(NetClientState* nc) {
    msf2_phy_update_link(static_cast<MSF2EmacState*>(zova_get_nic_opaque(nc)));
}

// The target comes from R_MII_ADDR, which the guest must therefore write before R_MII_CTL. Writes
// to a PHY address other than 1 are ignored.
void write_to_phy(MSF2EmacState* s) {
    const uint8_t reg_addr = s->regs[R_MII_ADDR] & R_MII_ADDR_REGADDR_MASK;
    const uint8_t phy_addr = (s->regs[R_MII_ADDR] >> R_MII_ADDR_PHYADDR_SHIFT) & R_MII_ADDR_PHYADDR_MASK;
    uint16_t data = uint16_t(s->regs[R_MII_CTL]);
    if (phy_addr != PHYADDR) {
        return;
    }
    // The two command bits act at once and are stripped before the value is stored, so a guest
    // polling for their end sees them clear: writing 0x9000 leaves 0 in the register. The reset
    // runs before the store, which then replaces the control value the reset had put there.
    if (reg_addr == 0) {
        if (data & MII_BMCR_RESET) {
            // The PHY resets, and the bit clears itself.
            data &= ~MII_BMCR_RESET;
            msf2_phy_reset(s);
        }
        if (data & MII_BMCR_AUTOEN) {
            // Negotiation finishes at once.
            data &= ~MII_BMCR_AUTOEN;
            s->phy_regs[1] |= MII_BMSR_AN_COMP;
        }
    }
    s->phy_regs[reg_addr] = data;
}

// An absent PHY answers all ones, so a guest that scans the bus finds one only at address 1.
uint16_t read_from_phy(MSF2EmacState* s) {
    const uint8_t reg_addr = s->regs[R_MII_ADDR] & R_MII_ADDR_REGADDR_MASK;
    const uint8_t phy_addr = (s->regs[R_MII_ADDR] >> R_MII_ADDR_PHYADDR_SHIFT) & R_MII_ADDR_PHYADDR_MASK;
    return phy_addr == PHYADDR ? s->phy_regs[reg_addr] : 0xffff;
}

// Registers with side effects have their own case and the default just stores. Each path except
// the bad offset ends in emac_update_irq, so the cases need not care about the line.
void msf2_emac_write(MSF2EmacState* s, hwaddr addr, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    addr >>= 2;
    switch (addr) {
    case R_DMA_TX_CTL:
        s->regs[addr] = value;
        if (value & R_DMA_TX_CTL_EN_MASK) {
            // The transmitter must already be on in R_CFG1. Turning it on later does not start a
            // chain by itself.
            if (s->regs[R_CFG1] & R_CFG1_TX_EN_MASK) {
                msf2_dma_tx(s);
            }
        }
        break;
    case R_DMA_RX_CTL:
        s->regs[addr] = value;
        if (value & R_DMA_RX_CTL_EN_MASK) {
            // The start address is latched before the flush, because flushing may deliver waiting
            // frames straight away and msf2_emac_receive stores them at rx_desc.
            s->rx_desc = s->regs[R_DMA_RX_DESC];
            zova_flush_queued_packets(zova_get_queue(s->nic));
        }
        break;
    case R_CFG1:
        s->regs[addr] = value;
        if (value & R_CFG1_RESET_MASK) {
            // The reset overwrites the value just stored, so enable bits set in the same write are
            // lost.
            msf2_emac_do_reset(s);
        }
        break;
    // Request bits 8 to 12 are copied to bits 16 to 20: writing 0x1f00 reads back as 0x001f1f00.
    case R_FIFO_CFG0:
        // The status bits mirror what was asked for.
        s->regs[addr] = (value & ~0x001f0000u) | ((value & 0x1f00) << 8);
        break;
    case R_DMA_TX_DESC:
        if (value & 0x3) {
            log_guest_error("Tx Descriptor address should be 32 bit aligned\n");
        }
        s->regs[addr] = value & ~3u;
        break;
    case R_DMA_RX_DESC:
        if (value & 0x3) {
            log_guest_error("Rx Descriptor address should be 32 bit aligned\n");
        }
        s->regs[addr] = value & ~3u;
        break;
    // The written value selects actions and is never stored: one bit clears the underrun, the
    // other acknowledges a single sent packet.
    case R_DMA_TX_STATUS:
        if (value & R_DMA_TX_STATUS_UNDERRUN_MASK) {
            s->regs[addr] &= ~R_DMA_TX_STATUS_UNDERRUN_MASK;
        }
        if (value & R_DMA_TX_STATUS_PKT_SENT_MASK) {
            take_from_count(&s->regs[addr], R_DMA_TX_STATUS_PKT_SENT_MASK);
        }
        break;
    case R_DMA_RX_STATUS:
        if (value & R_DMA_RX_STATUS_OVERFLOW_MASK) {
            s->regs[addr] &= ~R_DMA_RX_STATUS_OVERFLOW_MASK;
        }
        if (value & R_DMA_RX_STATUS_PKT_RCVD_MASK) {
            take_from_count(&s->regs[addr], R_DMA_RX_STATUS_PKT_RCVD_MASK);
        }
        break;
    // Writes are dropped, since this register is derived from the status and mask registers.
    case R_DMA_IRQ: break;
    case R_MII_CMD:
        // The read happens on this write and its result waits in R_MII_STS, so R_MII_ADDR has to
        // be set beforehand.
        if (value & R_MII_CMD_READ_MASK) {
            s->regs[R_MII_STS] = read_from_phy(s);
        }
        break;
    case R_MII_CTL:
        s->regs[addr] = value;
        write_to_phy(s);
        break;
    // The address is packed from the top byte down. For 00:11:22:33:44:55 the guest writes
    // 0x00112233 here and 0x44550000 to R_STA2.
    case R_STA1:
        s->regs[addr] = value;
        s->mac_addr[0] = uint8_t(value >> 24);
        s->mac_addr[1] = uint8_t(value >> 16);
        s->mac_addr[2] = uint8_t(value >> 8);
        s->mac_addr[3] = uint8_t(value);
        break;
    case R_STA2:
        s->regs[addr] = value;
        s->mac_addr[4] = uint8_t(value >> 24);
        s->mac_addr[5] = uint8_t(value >> 16);
        break;
    default:
        if (addr >= R_MAX) {
            log_guest_error("emac_write: Bad offset 0x%lx\n", static_cast<unsigned long>(addr * 4));
            return;
        }
        s->regs[addr] = value;
        break;
    }
    emac_update_irq(s);
}

uint64_t msf2_emac_read(MSF2EmacState* s, hwaddr addr, unsigned) {
    addr >>= 2;
    if (addr == R_DMA_IRQ) {
        return ((s->regs[R_DMA_RX_STATUS] & 0xf) << 4 | (s->regs[R_DMA_TX_STATUS] & 0xf)) & s->regs[R_DMA_IRQ_MASK];
    }
    if (addr >= R_MAX) {
        log_guest_error("emac_read: Bad offset 0x%lx\n", static_cast<unsigned long>(addr * 4));
        return 0;
    }
    return s->regs[addr];
}

constexpr MemoryRegionOps emac_ops{
    .read = hook<msf2_emac_read>,
    .write = hook<msf2_emac_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// Both the receiver and its DMA must be on. An overflow turns the DMA bit off, and the guest's
// write that sets it again also flushes the queue.
bool emac_can_rx(NetClientState* nc) {
    auto* s = static_cast<MSF2EmacState*>(zova_get_nic_opaque(nc));
    return (s->regs[R_CFG1] & R_CFG1_RX_EN_MASK) && (s->regs[R_DMA_RX_CTL] & R_DMA_RX_CTL_EN_MASK);
}

// Needs at least six bytes in buf. Broadcast is tested first because its address also has the
// multicast bit set. A group frame is dropped only if its bit is set in R_FIFO_CFG4 and clear in
// R_FIFO_CFG5: with 0x200 in the first, broadcasts pass under 0x3ffff and are dropped under
// 0x3fdff.
bool addr_filter_ok(MSF2EmacState* s, const uint8_t* buf) {
    static constexpr uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint32_t cfg4 = s->regs[R_FIFO_CFG4];
    const uint32_t cfg5 = s->regs[R_FIFO_CFG5];
    if (std::memcmp(buf, broadcast_addr, 6) == 0) {
        return !((cfg4 & R_FIFO_CFG4_DROP_BROADCAST) && !(cfg5 & R_FIFO_CFG4_DROP_BROADCAST));
    }
    if (buf[0] & 0x01) {
        return !((cfg4 & R_FIFO_CFG4_DROP_MULTICAST) && !(cfg5 & R_FIFO_CFG4_DROP_MULTICAST));
    }
    return std::memcmp(buf, s->mac_addr, 6) == 0;
}

// Returns the full size on each path, so the back end takes even a filtered or dropped frame as
// consumed and does not offer it again.
ssize_t msf2_emac_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<MSF2EmacState*>(zova_get_nic_opaque(nc));
    if (size > (s->regs[R_MAX_FRAME_LENGTH] & 0xffff)) {
        return ssize_t(size);
    }
    // A frame too short for its addresses cannot match any of them.
    if (size < 6 || !addr_filter_ok(s, buf)) {
        return ssize_t(size);
    }
    EmacDesc d;
    emac_load_desc(s, &d, s->rx_desc);
    if (d.pktsize & EMPTY_MASK) {
        const uint32_t pktsize = uint32_t(size) & PKT_SIZE;
        trace_msf2_emac_receive(size, s->rx_desc);
        address_space_write(&s->dma_as, d.pktaddr, MEMTXATTRS_UNSPECIFIED, {buf, pktsize});
        // The new size word has no EMPTY_MASK, which hands the descriptor to the guest. It is
        // stored after the frame data, so a descriptor marked full has its data in place.
        d.pktsize = pktsize;
        emac_store_desc(s, &d, s->rx_desc);
        add_to_count(&s->regs[R_DMA_RX_STATUS]);
        s->regs[R_DMA_RX_STATUS] |= R_DMA_RX_STATUS_PKT_RCVD_MASK;
        s->rx_desc = d.next;
    } else {
        // No free descriptor: the frame is lost and reception stops until the guest sets the
        // enable bit, which starts again from R_DMA_RX_DESC.
        s->regs[R_DMA_RX_CTL] &= ~R_DMA_RX_CTL_EN_MASK;
        s->regs[R_DMA_RX_STATUS] |= R_DMA_RX_STATUS_OVERFLOW_MASK;
    }
    emac_update_irq(s);
    return ssize_t(size);
}

constexpr NetClientInfo net_msf2_emac_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = msf2_emac_receive,
    .can_receive = emac_can_rx,
    .link_status_changed = msf2_emac_set_link,
};

// The link is checked before anything is built, so a failure here leaves nothing to undo.
void msf2_emac_realize(MSF2EmacState* s, Error** errp) {
    if (!s->dma_mr) {
        error_set_msg(errp, "MSS_EMAC 'ahb-bus' link not set");
        return;
    }
    address_space_setup(&s->dma_as, s->dma_mr, "emac-ahb");
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_msf2_emac_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

// The NIC goes before the address space, because its receive path reads and writes descriptors
// through dma_as.
void msf2_emac_unrealize(MSF2EmacState* s) {
    zova_del_nic(s->nic);
    s->nic = nullptr;
    address_space_teardown(&s->dma_as);
}

void msf2_emac_init(MSF2EmacState* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->mmio, s, &emac_ops, s, "msf2-emac", R_MAX * 4);
    sysbus_init_mmio(s, &s->mmio);
}

// rx_desc is saved beside regs because it cannot be rebuilt from them once the chain has advanced.
constexpr VMStateField msf2_emac_fields[] = {
    VMSTATE_BUFFER(MSF2EmacState, mac_addr),
    VMSTATE(MSF2EmacState, rx_desc),
    VMSTATE(MSF2EmacState, phy_regs),
    VMSTATE(MSF2EmacState, regs),
};

constexpr VMStateDescription vmstate_msf2_emac{
    .name = TYPE_MSS_EMAC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = msf2_emac_fields,
};

constexpr Property msf2_emac_properties[] = {
    PROPERTY_LINK(MSF2EmacState, dma_mr, "ahb-bus", TYPE_MEMORY_REGION),
    PROPERTY_AS(MSF2EmacState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(MSF2EmacState, conf.peers, "netdev"),
};

void msf2_emac_class_init(DeviceClass* dc) {
    dc->realize = hook<msf2_emac_realize>;
    dc->unrealize = hook<msf2_emac_unrealize>;
    dc->reset = msf2_dev_reset;
    dc->vmsd = &vmstate_msf2_emac;
    device_class_set_props(dc, msf2_emac_properties);
}

const TypeRegistration<MSF2EmacState> msf2_emac_type{{
    .name = TYPE_MSS_EMAC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<msf2_emac_init>,
    .class_init = hook<msf2_emac_class_init>,
}};

}  // namespace
}  // namespace zova
