// The descriptor-DMA Ethernet MAC of Allwinner sun8i SoCs: receive and transmit lists of 16-byte descriptors in
// the memory the SoC gives it, and a small built-in PHY behind an MII command and data pair.

#include <cerrno>
#include <cinttypes>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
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

// Emulates the MAC as a register window whose writes do their work at once: a transmit, a PHY
// command or a reset is finished when emac_write returns. Outgoing frames start from a write to
// the second transmit control register, which makes emac_transmit gather owned descriptors into
// packets; incoming ones arrive through the network layer's callbacks, and emac_receive scatters
// them over the receive list. Both directions hand descriptors back through guest memory and
// remember their place in the current-descriptor fields, so a list address must be written before
// its direction is enabled. Events gather in int_sta, and update_irq derives the interrupt line
// from it and int_en.
constexpr const char* TYPE_AW_SUN8I_EMAC = "allwinner-sun8i-emac";

enum EmacReg : hwaddr {
    REG_BASIC_CTL_0 = 0x0000,
    REG_BASIC_CTL_1 = 0x0004,
    REG_INT_STA = 0x0008,
    REG_INT_EN = 0x000c,
    REG_TX_CTL_0 = 0x0010,
    REG_TX_CTL_1 = 0x0014,
    REG_TX_FLOW_CTL = 0x001c,
    REG_TX_DMA_DESC_LIST = 0x0020,
    REG_RX_CTL_0 = 0x0024,
    REG_RX_CTL_1 = 0x0028,
    REG_RX_DMA_DESC_LIST = 0x0034,
    REG_FRM_FLT = 0x0038,
    REG_RX_HASH_0 = 0x0040,
    REG_RX_HASH_1 = 0x0044,
    REG_MII_CMD = 0x0048,
    REG_MII_DATA = 0x004c,
    REG_ADDR_HIGH = 0x0050,
    REG_ADDR_LOW = 0x0054,
    REG_TX_DMA_STA = 0x00b0,
    REG_TX_CUR_DESC = 0x00b4,
    REG_TX_CUR_BUF = 0x00b8,
    REG_RX_DMA_STA = 0x00c0,
    REG_RX_CUR_DESC = 0x00c4,
    REG_RX_CUR_BUF = 0x00c8,
    REG_RGMII_STA = 0x00d0,
};

constexpr uint32_t BASIC_CTL1_SOFTRST = 1u << 0;
constexpr uint32_t INT_STA_TX = 1u << 0;
constexpr uint32_t INT_STA_RX = 1u << 8;
constexpr uint32_t INT_STA_RX_BUF_UA = 1u << 9;
constexpr uint32_t TX_CTL1_TX_DMA_START = 1u << 31;
constexpr uint32_t TX_CTL1_TX_DMA_EN = 1u << 30;
constexpr uint32_t RX_CTL0_RX_EN = 1u << 31;
constexpr uint32_t RX_CTL1_RX_DMA_START = 1u << 31;
constexpr uint32_t RX_CTL1_RX_DMA_EN = 1u << 30;
constexpr uint32_t RX_CTL1_RX_MD = 1u << 1;
constexpr uint32_t MII_CMD_PHY_ADDR_SHIFT = 12;
constexpr uint32_t MII_CMD_PHY_ADDR_MASK = 0xf000;
constexpr uint32_t MII_CMD_PHY_REG_SHIFT = 4;
constexpr uint32_t MII_CMD_PHY_REG_MASK = 0xf0;
constexpr uint32_t MII_CMD_PHY_RW = 1u << 1;
constexpr uint32_t MII_CMD_PHY_BUSY = 1u << 0;

constexpr uint32_t DESC_STATUS_CTL = 1u << 31;
// Eleven bits, so one descriptor covers at most 2047 bytes and longer frames must span several.
constexpr uint32_t DESC_STATUS2_BUF_SIZE_MASK = 0x7ff;
constexpr uint32_t RX_DESC_STATUS_FIRST = 1u << 9;
constexpr uint32_t RX_DESC_STATUS_LAST = 1u << 8;
// The length sits in bits 16 to 29: 1518 bytes (0x5ee) is stored as 0x05ee0000.
constexpr uint32_t RX_DESC_STATUS_FRM_LEN_MASK = 0x3fff0000;
constexpr unsigned RX_DESC_STATUS_FRM_LEN_SHIFT = 16;
constexpr uint32_t RX_DESC_STATUS2_RX_INT_CTL = 1u << 31;
constexpr uint32_t TX_DESC_STATUS2_LAST_DESC = 1u << 30;
constexpr uint32_t TX_DESC_STATUS2_CHECKSUM_MASK = 0x3u << 27;

constexpr uint32_t MII_REG_CR_RESET = 1u << 15;
constexpr uint32_t MII_REG_CR_AUTO_NEG_RESTART = 1u << 9;
constexpr uint32_t MII_REG_ST_LINK_UP = 1u << 2;
constexpr uint32_t MII_REG_CR = 0, MII_REG_ST = 1, MII_REG_ID_HIGH = 2, MII_REG_ID_LOW = 3, MII_REG_ADV = 4,
                   MII_REG_LPA = 5;
// The link bit (bit 2) is clear here; mii_set_link adds it, so the register reads 0xfe2c with the
// link up.
constexpr uint32_t MII_REG_ST_DEFAULT = 0xfe28;
constexpr uint32_t MII_REG_CR_DEFAULT = 0x3100;

// Serves twice: as the smallest buffer a receive descriptor must have to be picked, and as the
// floor for the frame length reported to the guest.
constexpr uint32_t FRAME_MIN_LEN = 64;
// Limit for one transmitted frame, gathered from all its descriptors, not for a single buffer.
constexpr size_t TX_FRAME_MAX = 2048;
// A list whose links loop without returning to where a walk began is followed no further than this.
constexpr int MAX_DESC_WALK = 1024;

ZOVA_TRACE_EVENT(allwinner_sun8i_emac_read, "offset 0x%" PRIx64 " value 0x%" PRIx64);
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_write, "offset 0x%" PRIx64 " value 0x%" PRIx64);
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_reset, "HW reset");
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_set_link, "Set link: active=%u");
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_receive, "RX packet: desc=0x%x paddr=0x%x bytes=%u");
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_transmit, "TX packet: desc=0x%x paddr=0x%x bytes=%u");
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_mii_read_reg, "MII read: reg=0x%x value=0x%x");
ZOVA_TRACE_EVENT(allwinner_sun8i_emac_mii_write_reg, "MII write: reg=0x%x value=0x%x");

// Host-order copy of the four little-endian words of a descriptor, in their memory order. Changes
// reach the guest only through desc_write.
struct FrameDescriptor {
    uint32_t status = 0;
    uint32_t status2 = 0;
    uint32_t addr = 0;
    uint32_t next = 0;
};

// Register contents plus the links to the network layer and to DMA memory. Registers that always
// read as zero have no field.
struct AwSun8iEmacState : SysBusDevice {
    MemoryRegion iomem;
    // Region that all descriptor and frame accesses go through, by way of dma_as. It comes from
    // the "dma-memory" link, and emac_realize refuses to go on without it.
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    IRQ* irq = nullptr;
    NICState* nic = nullptr;
    NICConfig conf;
    // Compared with a 4-bit field of the MII command, so the PHY answers only if this is 0 to 15.
    uint8_t mii_phy_addr = 0;
    uint32_t mii_cmd = 0;
    uint32_t mii_data = 0;
    uint32_t mii_cr = 0;
    uint32_t mii_st = 0;
    uint32_t mii_adv = 0;
    uint32_t basic_ctl0 = 0;
    uint32_t basic_ctl1 = 0;
    uint32_t int_en = 0;
    uint32_t int_sta = 0;
    uint32_t frm_flt = 0;
    uint32_t rx_ctl0 = 0;
    uint32_t rx_ctl1 = 0;
    // Where receive starts over when no free descriptor follows the one just filled; rx_desc_curr
    // is the place that moves.
    uint32_t rx_desc_head = 0;
    uint32_t rx_desc_curr = 0;
    uint32_t tx_ctl0 = 0;
    uint32_t tx_ctl1 = 0;
    uint32_t tx_desc_head = 0;
    // Next descriptor to transmit, kept between register writes so that a later start goes on
    // where the last one stopped. Zero means there is no list.
    uint32_t tx_desc_curr = 0;
    uint32_t tx_flowctl = 0;
};

// The null test matters for a reset that runs while no NIC exists, before emac_realize or after
// emac_unrealize: the link then counts as down.
bool link_up(AwSun8iEmacState* s) { return s->nic && !zova_get_queue(s->nic)->link_down; }

void mii_set_link(AwSun8iEmacState* s, bool link_active) {
    if (link_active) {
        s->mii_st |= MII_REG_ST_LINK_UP;
    } else {
        s->mii_st &= ~MII_REG_ST_LINK_UP;
    }
}

// The caller passes the link state because the default status drops it. A full device reset asks
// the network layer, while a PHY reset by the guest carries over the bit it had.
void mii_reset(AwSun8iEmacState* s, bool link_active) {
    s->mii_cr = MII_REG_CR_DEFAULT;
    s->mii_st = MII_REG_ST_DEFAULT;
    s->mii_adv = 0;
    mii_set_link(s, link_active);
}

// Runs the command held in the field of the same name, with mii_data as its operand or result. A
// guest therefore writes the data register before a write command and reads it after a read
// command. For example, command 0x0042 selects PHY 0 and register 4 with the write bit set, so
// mii_data goes to mii_adv.
void mii_cmd(AwSun8iEmacState* s) {
    const uint8_t addr = (s->mii_cmd & MII_CMD_PHY_ADDR_MASK) >> MII_CMD_PHY_ADDR_SHIFT;
    const uint8_t reg = (s->mii_cmd & MII_CMD_PHY_REG_MASK) >> MII_CMD_PHY_REG_SHIFT;
    // A command for another PHY address has no effect, and mii_data keeps its old value.
    if (addr != s->mii_phy_addr) {
        return;
    }
    if (s->mii_cmd & MII_CMD_PHY_RW) {
        switch (reg) {
        case MII_REG_CR:
            if (s->mii_data & MII_REG_CR_RESET) {
                mii_reset(s, (s->mii_st & MII_REG_ST_LINK_UP) != 0);
            } else {
                // Reset and auto-negotiation restart are requests that finish at once, so they are
                // not stored and a guest polling them sees them clear: writing 0x3300 leaves
                // 0x3100.
                s->mii_cr = s->mii_data & ~(MII_REG_CR_RESET | MII_REG_CR_AUTO_NEG_RESTART);
            }
            break;
        case MII_REG_ADV: s->mii_adv = s->mii_data; break;
        // The identifiers and the link partner's abilities are read-only constants, so writes to
        // them are dropped without a log message.
        case MII_REG_ID_HIGH:
        case MII_REG_ID_LOW:
        case MII_REG_LPA: break;
        default: log_unimp("allwinner-h3-emac: write access to unknown MII register 0x%x\n", reg); break;
        }
        trace_allwinner_sun8i_emac_mii_write_reg(reg, s->mii_data);
        return;
    }
    switch (reg) {
    case MII_REG_CR: s->mii_data = s->mii_cr; break;
    case MII_REG_ST: s->mii_data = s->mii_st; break;
    case MII_REG_ID_HIGH: s->mii_data = 0x0044; break;
    case MII_REG_ID_LOW: s->mii_data = 0x1400; break;
    case MII_REG_ADV: s->mii_data = s->mii_adv; break;
    case MII_REG_LPA: s->mii_data = 0x0de0; break;
    default:
        log_unimp("allwinner-h3-emac: read access to unknown MII register 0x%x\n", reg);
        s->mii_data = 0;
        break;
    }
    trace_allwinner_sun8i_emac_mii_read_reg(reg, s->mii_data);
}

// The line is a level: it stays high while any enabled status bit is set. Call this after every
// change to int_sta or int_en, or the line keeps its old state.
void update_irq(AwSun8iEmacState* s) { zova_set_irq(s->irq, (s->int_sta & s->int_en) != 0); }

void desc_read(AwSun8iEmacState* s, uint32_t addr, FrameDescriptor* desc) {
    uint8_t raw[16];
    address_space_read_bytes(&s->dma_as, addr, MEMTXATTRS_UNSPECIFIED, {raw, sizeof raw});
    auto word = [&raw](int i) { return load_le<uint32_t>(raw + 4 * i); };
    desc->status = word(0);
    desc->status2 = word(1);
    desc->addr = word(2);
    desc->next = word(3);
}

// Writes all 16 bytes back, so addr and next must still hold what desc_read found, or the guest's
// list is broken.
void desc_write(AwSun8iEmacState* s, uint32_t addr, const FrameDescriptor* desc) {
    const uint32_t words[4] = {desc->status, desc->status2, desc->addr, desc->next};
    uint8_t raw[16];
    for (int i = 0; i < 4; i++) {
        store_le<uint32_t>(raw + 4 * i, words[i]);
    }
    address_space_write(&s->dma_as, addr, MEMTXATTRS_UNSPECIFIED, {raw, sizeof raw});
}

// Bit 31 of the status gives the descriptor to the device; clearing it gives it back to the
// driver. A min_buf_size of 0 turns the size test off.
bool desc_owned(const FrameDescriptor* desc, size_t min_buf_size) {
    return (desc->status & DESC_STATUS_CTL) &&
           (min_buf_size == 0 || (desc->status2 & DESC_STATUS2_BUF_SIZE_MASK) >= min_buf_size);
}

// The first owned descriptor with room for `min_buf_size` bytes from `start_addr` on, or 0.
uint32_t next_desc(AwSun8iEmacState* s, FrameDescriptor* desc, uint32_t start_addr, size_t min_buf_size) {
    uint32_t desc_addr = start_addr;
    for (int n = 0; n < MAX_DESC_WALK; n++) {
        desc_read(s, desc_addr, desc);
        if (desc_owned(desc, min_buf_size)) {
            return desc_addr;
        }
        desc_addr = desc->next;
        if (desc_addr == 0 || desc_addr == start_addr) {
            break;
        }
    }
    return 0;
}

// The walk starts at the remembered place but does not store what it finds; emac_receive moves
// rx_desc_curr itself.
uint32_t rx_desc(AwSun8iEmacState* s, FrameDescriptor* desc) {
    return next_desc(s, desc, s->rx_desc_curr, FRAME_MIN_LEN);
}

// Drivers give receive descriptors back in memory, with no register write that could tell the device. So a
// list without a free descriptor does not hold frames back, which nothing would offer again: a frame that
// finds none is lost with the buffer-unavailable status, as on the chip.
bool emac_can_receive(NetClientState* nc) {
    auto* s = static_cast<AwSun8iEmacState*>(zova_get_nic_opaque(nc));
    return (s->rx_ctl0 & RX_CTL0_RX_EN) != 0;
}

// Spreads one frame over as many free descriptors as it needs. With 1024-byte buffers, a 1514-byte
// frame puts 1024 bytes in the first, marked as first with length 1024, and 490 in the second,
// marked as last with length 490 + 4 = 494. Once reception is enabled, the full size is returned
// even for a frame that was dropped or cut short, so the network layer counts it as taken.
ssize_t emac_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<AwSun8iEmacState*>(zova_get_nic_opaque(nc));
    if (!(s->rx_ctl0 & RX_CTL0_RX_EN)) {
        return -1;
    }
    FrameDescriptor desc;
    // Without a free descriptor the frame is lost; the list is looked at again from the same place for the next.
    if (const uint32_t found = rx_desc(s, &desc)) {
        s->rx_desc_curr = found;
    } else {
        s->int_sta |= INT_STA_RX_BUF_UA;
        update_irq(s);
        return ssize_t(size);
    }
    size_t bytes_left = size;
    bool first = true;
    // Each descriptor that gets here has at least FRAME_MIN_LEN bytes of room, because next_desc
    // skips smaller ones, so every round makes progress.
    while (s->rx_desc_curr && bytes_left > 0) {
        const size_t buf_size = desc.status2 & DESC_STATUS2_BUF_SIZE_MASK;
        size_t desc_bytes;
        // A buffer that holds the rest of the frame ends it, even without room for the four CRC bytes it counts.
        if (buf_size < bytes_left) {
            desc_bytes = buf_size;
            desc.status &= ~RX_DESC_STATUS_FRM_LEN_MASK;
            desc.status |= uint32_t(desc_bytes << RX_DESC_STATUS_FRM_LEN_SHIFT) & RX_DESC_STATUS_FRM_LEN_MASK;
        } else {
            desc_bytes = bytes_left;
            desc.status |= RX_DESC_STATUS_LAST;
            desc.status &= ~RX_DESC_STATUS_FRM_LEN_MASK;
            // The reported length counts four CRC bytes that are not written to the buffer, and
            // short frames are raised to the minimum first: 60 bytes are reported as 68, 1514 as
            // 1518.
            const size_t frame_len = bytes_left < FRAME_MIN_LEN ? FRAME_MIN_LEN + 4 : bytes_left + 4;
            desc.status |= uint32_t(frame_len << RX_DESC_STATUS_FRM_LEN_SHIFT) & RX_DESC_STATUS_FRM_LEN_MASK;
        }
        if (first) {
            desc.status |= RX_DESC_STATUS_FIRST;
            first = false;
        }
        address_space_write(&s->dma_as, desc.addr, MEMTXATTRS_UNSPECIFIED, {buf, desc_bytes});
        // Ownership goes back only after the frame bytes are in guest memory; in the other order
        // the driver could find a finished descriptor with old data behind it.
        desc.status &= ~DESC_STATUS_CTL;
        desc_write(s, s->rx_desc_curr, &desc);
        trace_allwinner_sun8i_emac_receive(s->rx_desc_curr, desc.addr, unsigned(desc_bytes));

        // The bit works in reverse: when set, this descriptor raises no receive status. One
        // descriptor of the frame with it clear is enough.
        if (!(desc.status2 & RX_DESC_STATUS2_RX_INT_CTL)) {
            s->int_sta |= INT_STA_RX;
        }
        bytes_left -= desc_bytes;
        buf += desc_bytes;
        // Also runs after the last piece, which leaves rx_desc_curr on a free descriptor for the
        // next frame. If that piece used up the list, the branch below sets the buffer-unavailable
        // status although this frame was stored whole.
        s->rx_desc_curr = next_desc(s, &desc, desc.next, FRAME_MIN_LEN);
        if (!s->rx_desc_curr) {
            // The list ran out: the rest of the frame is lost.
            s->rx_desc_curr = s->rx_desc_head;
            s->int_sta |= INT_STA_RX_BUF_UA;
            break;
        }
    }
    s->rx_ctl1 &= ~RX_CTL1_RX_DMA_START;
    // One update covers all descriptors of the frame, since the status bits were only gathered in
    // the loop.
    update_irq(s);
    return ssize_t(size);
}

// Sends frames from tx_desc_curr on until it meets a descriptor the driver still owns. Pieces are
// joined in packet_buf until one carries the last-descriptor bit: buffers of 54 and 1460 bytes go
// out as one packet of 1514. Each descriptor is released before the next is read, so a ring ends
// by itself on coming back to one already sent.
void emac_transmit(AwSun8iEmacState* s) {
    FrameDescriptor desc;
    std::vector<uint8_t> packet_buf(TX_FRAME_MAX);
    size_t total_size = 0;
    int packet_cnt = 0;
    uint32_t desc_addr = 0;
    if (s->tx_desc_curr) {
        desc_read(s, s->tx_desc_curr, &desc);
        desc_addr = (desc.status & DESC_STATUS_CTL) ? s->tx_desc_curr : 0;
    }
    for (int n = 0; desc_addr && n < MAX_DESC_WALK; n++) {
        const size_t bytes = desc.status2 & DESC_STATUS2_BUF_SIZE_MASK;
        // A frame that would outgrow the buffer stops here, the descriptor left as it is.
        if (total_size + bytes > TX_FRAME_MAX) {
            // For instance, 1500 bytes gathered and a next piece of 600 would make 2100, above
            // 2048. tx_desc_curr stays on the refused descriptor.
            break;
        }
        address_space_read_bytes(&s->dma_as, desc.addr, MEMTXATTRS_UNSPECIFIED,
                                 {packet_buf.data() + total_size, bytes});
        total_size += bytes;
        trace_allwinner_sun8i_emac_transmit(desc_addr, desc.addr, unsigned(bytes));
        if (desc.status2 & TX_DESC_STATUS2_LAST_DESC) {
            // Either of the two bits asks for checksums, and then all kinds are filled in. This
            // has to wait for the last piece, as the sums cover the joined frame.
            if (desc.status2 & TX_DESC_STATUS2_CHECKSUM_MASK) {
                net_checksum_calculate(packet_buf.data(), total_size, CSUM_ALL);
            }
            zova_send_packet(zova_get_queue(s->nic), packet_buf.data(), total_size);
            packet_cnt++;
            total_size = 0;
        }
        // Released only after its buffer was copied, because the driver may reuse the memory as
        // soon as it sees the bit clear.
        desc.status &= ~DESC_STATUS_CTL;
        desc_write(s, desc_addr, &desc);
        s->tx_desc_curr = desc.next;
        desc_read(s, s->tx_desc_curr, &desc);
        // A next link of 0 ends the loop whatever was read at address 0, since desc_addr becomes 0
        // in both cases.
        desc_addr = (desc.status & DESC_STATUS_CTL) ? s->tx_desc_curr : 0;
    }
    // The transmit status is raised once per call, however many frames went out, and not at all if
    // no frame was completed.
    if (packet_cnt > 0) {
        s->int_sta |= INT_STA_TX;
        s->tx_ctl1 &= ~TX_CTL1_TX_DMA_START;
        update_irq(s);
    }
}

// Shared by the device reset and the guest's soft reset. The MAC address and the PHY address are
// kept, as they come from the device's configuration.
void emac_reset(AwSun8iEmacState* s) {
    trace_allwinner_sun8i_emac_reset();
    s->mii_cmd = 0;
    s->mii_data = 0;
    s->basic_ctl0 = 0;
    s->basic_ctl1 = 0x08000000;
    s->int_en = 0;
    s->int_sta = 0;
    s->frm_flt = 0;
    s->rx_ctl0 = 0;
    s->rx_ctl1 = RX_CTL1_RX_MD;
    s->rx_desc_head = 0;
    s->rx_desc_curr = 0;
    s->tx_ctl0 = 0;
    s->tx_ctl1 = 0;
    s->tx_desc_head = 0;
    s->tx_desc_curr = 0;
    s->tx_flowctl = 0;
    mii_reset(s, link_up(s));
    // The status and the enables are gone: the line follows, or a soft reset would leave it raised.
    update_irq(s);
}

void emac_dev_reset(Device* dev) { emac_reset(static_cast<AwSun8iEmacState*>(dev)); }

// Offers frames the network layer held back while emac_can_receive said no. Without this call they
// would wait even though reception is possible again.
void flush_if_ready(AwSun8iEmacState* s) {
    NetClientState* nc = zova_get_queue(s->nic);
    if (emac_can_receive(nc)) {
        zova_flush_queued_packets(nc);
    }
}

uint64_t emac_read(AwSun8iEmacState* s, hwaddr offset, unsigned) {
    uint64_t value = 0;
    FrameDescriptor desc;
    switch (offset) {
    case REG_BASIC_CTL_0: value = s->basic_ctl0; break;
    case REG_BASIC_CTL_1: value = s->basic_ctl1; break;
    case REG_INT_STA: value = s->int_sta; break;
    case REG_INT_EN: value = s->int_en; break;
    case REG_TX_CTL_0: value = s->tx_ctl0; break;
    case REG_TX_CTL_1: value = s->tx_ctl1; break;
    case REG_TX_FLOW_CTL: value = s->tx_flowctl; break;
    case REG_TX_DMA_DESC_LIST: value = s->tx_desc_head; break;
    case REG_RX_CTL_0: value = s->rx_ctl0; break;
    case REG_RX_CTL_1: value = s->rx_ctl1; break;
    case REG_RX_DMA_DESC_LIST: value = s->rx_desc_head; break;
    case REG_FRM_FLT: value = s->frm_flt; break;
    case REG_RX_HASH_0:
    case REG_RX_HASH_1: break;
    case REG_MII_CMD: value = s->mii_cmd; break;
    case REG_MII_DATA: value = s->mii_data; break;
    // The address is stored low byte first across the two registers: 02:00:00:12:34:56 reads as
    // 0x12000002 in the low one and 0x5634 here.
    case REG_ADDR_HIGH: value = uint32_t(s->conf.macaddr.a[5]) << 8 | s->conf.macaddr.a[4]; break;
    case REG_ADDR_LOW:
        value = uint32_t(s->conf.macaddr.a[3]) << 24 | uint32_t(s->conf.macaddr.a[2]) << 16 |
                uint32_t(s->conf.macaddr.a[1]) << 8 | s->conf.macaddr.a[0];
        break;
    case REG_TX_DMA_STA:
    case REG_RX_DMA_STA:
    case REG_RGMII_STA: break;
    case REG_TX_CUR_DESC: value = s->tx_desc_curr; break;
    case REG_TX_CUR_BUF:
        // The buffer address is not kept in a register but fetched from the current descriptor in
        // guest memory on each read, and it is 0 without a current descriptor.
        if (s->tx_desc_curr) {
            desc_read(s, s->tx_desc_curr, &desc);
            value = desc.addr;
        }
        break;
    case REG_RX_CUR_DESC: value = s->rx_desc_curr; break;
    case REG_RX_CUR_BUF:
        if (s->rx_desc_curr) {
            desc_read(s, s->rx_desc_curr, &desc);
            value = desc.addr;
        }
        break;
    default:
        log_unimp("allwinner-h3-emac: read access to unknown EMAC register 0x%016lx\n",
                  static_cast<unsigned long>(offset));
        break;
    }
    trace_allwinner_sun8i_emac_read(uint64_t(offset), value);
    return value;
}

void emac_write(AwSun8iEmacState* s, hwaddr offset, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    trace_allwinner_sun8i_emac_write(uint64_t(offset), val64);
    switch (offset) {
    case REG_BASIC_CTL_0: s->basic_ctl0 = value; break;
    case REG_BASIC_CTL_1:
        if (value & BASIC_CTL1_SOFTRST) {
            emac_reset(s);
            // Must follow emac_reset, which overwrites basic_ctl1. The reset bit is left out so
            // that a guest polling it sees the reset finished.
            s->basic_ctl1 = value & ~BASIC_CTL1_SOFTRST;
        } else {
            s->basic_ctl1 = value;
        }
        // Has an effect only without a soft reset: emac_reset clears the receive enable, so
        // emac_can_receive then says no.
        flush_if_ready(s);
        break;
    case REG_INT_STA:
        // Writing a one clears that bit: status 0x101 with 0x100 written leaves 0x001, so the
        // transmit event stays pending.
        s->int_sta &= ~value;
        update_irq(s);
        break;
    case REG_INT_EN:
        s->int_en = value;
        update_irq(s);
        break;
    case REG_TX_CTL_0: s->tx_ctl0 = value; break;
    case REG_TX_CTL_1:
        // Stored before the transmit runs, because emac_transmit clears the start bit in this
        // field; storing afterwards would bring it back.
        s->tx_ctl1 = value;
        if (value & TX_CTL1_TX_DMA_EN) {
            emac_transmit(s);
        }
        break;
    case REG_TX_FLOW_CTL: s->tx_flowctl = value; break;
    // A new list address also moves the current position, so work under way in the old list is not
    // resumed.
    case REG_TX_DMA_DESC_LIST: s->tx_desc_head = s->tx_desc_curr = value; break;
    case REG_RX_CTL_0: s->rx_ctl0 = value; break;
    case REG_RX_CTL_1:
        // RX_MD is forced on whatever the guest writes, matching its state after reset.
        s->rx_ctl1 = value | RX_CTL1_RX_MD;
        if (value & RX_CTL1_RX_DMA_EN) {
            flush_if_ready(s);
        }
        break;
    case REG_RX_DMA_DESC_LIST: s->rx_desc_head = s->rx_desc_curr = value; break;
    case REG_FRM_FLT: s->frm_flt = value; break;
    case REG_RX_HASH_0:
    case REG_RX_HASH_1: break;
    case REG_MII_CMD:
        // The command completes within this write, so the busy bit is never stored and a guest
        // waiting for it to clear goes on at once.
        s->mii_cmd = value & ~MII_CMD_PHY_BUSY;
        mii_cmd(s);
        break;
    case REG_MII_DATA: s->mii_data = value; break;
    case REG_ADDR_HIGH:
        s->conf.macaddr.a[4] = uint8_t(value);
        s->conf.macaddr.a[5] = uint8_t(value >> 8);
        break;
    case REG_ADDR_LOW:
        for (int i = 0; i < 4; i++) {
            s->conf.macaddr.a[i] = uint8_t(value >> (8 * i));
        }
        break;
    // Status and current-position registers are read-only; writes to them are ignored without a
    // log message.
    case REG_TX_DMA_STA:
    case REG_TX_CUR_DESC:
    case REG_TX_CUR_BUF:
    case REG_RX_DMA_STA:
    case REG_RX_CUR_DESC:
    case REG_RX_CUR_BUF:
    case REG_RGMII_STA: break;
    default:
        log_unimp("allwinner-h3-emac: write access to unknown EMAC register 0x%016lx\n",
                  static_cast<unsigned long>(offset));
        break;
    }
}

// Changes only the PHY status bit and raises no interrupt, so a guest learns of a link change by
// reading the MII status register.
void emac_set_link(NetClientState* nc) {
    auto* s = static_cast<AwSun8iEmacState*>(zova_get_nic_opaque(nc));
    trace_allwinner_sun8i_emac_set_link(unsigned(!nc->link_down));
    mii_set_link(s, !nc->link_down);
}

// Registers are accessed as whole aligned 32-bit words, which is why emac_read and emac_write
// ignore the access size.
constexpr MemoryRegionOps emac_mem_ops{
    .read = hook<emac_read>,
    .write = hook<emac_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
    .impl = {.min_access_size = 4},
};

constexpr NetClientInfo net_allwinner_sun8i_emac_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = emac_receive,
    .can_receive = emac_can_receive,
    .link_status_changed = emac_set_link,
};

// Sets up what does not depend on properties; the DMA memory and the network back end wait for
// emac_realize.
void emac_init(AwSun8iEmacState* s) {
    memory_region_init_with_ops(&s->iomem, s, &emac_mem_ops, s, TYPE_AW_SUN8I_EMAC, 0x10000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void emac_realize(AwSun8iEmacState* s, Error** errp) {
    if (!s->dma_mr) {
        error_set_msg(errp, "allwinner-sun8i-emac 'dma-memory' link not set");
        return;
    }
    // The address space and the MAC address must be ready before the NIC is created: received
    // frames are written through the first, and the NIC is built from the configuration holding
    // the second.
    address_space_setup(&s->dma_as, s->dma_mr, "emac-dma");
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_allwinner_sun8i_emac_info, &s->conf, object_get_typename(s),
                                    DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

void emac_unrealize(AwSun8iEmacState* s) {
    // The NIC goes first, so that no frame can arrive once the address space it would be written
    // through is torn down. Clearing the pointer makes link_up report a down link from then on.
    zova_del_nic(s->nic);
    s->nic = nullptr;
    address_space_teardown(&s->dma_as);
}

int emac_post_load(AwSun8iEmacState* s, int) {
    // The link belongs to the network back end on this side, not to the saved state, so the link
    // bit loaded in mii_st is replaced by the current one.
    emac_set_link(zova_get_queue(s->nic));
    return 0;
}

// Both current-descriptor positions are saved beside the list heads, so a restored device goes on
// in the middle of a list instead of from its start.
constexpr VMStateField emac_fields[] = {
    VMSTATE(AwSun8iEmacState, mii_phy_addr), VMSTATE(AwSun8iEmacState, mii_cmd),
    VMSTATE(AwSun8iEmacState, mii_data),     VMSTATE(AwSun8iEmacState, mii_cr),
    VMSTATE(AwSun8iEmacState, mii_st),       VMSTATE(AwSun8iEmacState, mii_adv),
    VMSTATE(AwSun8iEmacState, basic_ctl0),   VMSTATE(AwSun8iEmacState, basic_ctl1),
    VMSTATE(AwSun8iEmacState, int_en),       VMSTATE(AwSun8iEmacState, int_sta),
    VMSTATE(AwSun8iEmacState, frm_flt),      VMSTATE(AwSun8iEmacState, rx_ctl0),
    VMSTATE(AwSun8iEmacState, rx_ctl1),      VMSTATE(AwSun8iEmacState, rx_desc_head),
    VMSTATE(AwSun8iEmacState, rx_desc_curr), VMSTATE(AwSun8iEmacState, tx_ctl0),
    VMSTATE(AwSun8iEmacState, tx_ctl1),      VMSTATE(AwSun8iEmacState, tx_desc_head),
    VMSTATE(AwSun8iEmacState, tx_desc_curr), VMSTATE(AwSun8iEmacState, tx_flowctl),
};

constexpr VMStateDescription vmstate_aw_emac{
    .name = "allwinner-sun8i-emac",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<emac_post_load>,
    .fields = emac_fields,
};

constexpr Property emac_properties[] = {
    PROPERTY_AS(AwSun8iEmacState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(AwSun8iEmacState, conf.peers, "netdev"),
    PROPERTY(AwSun8iEmacState, mii_phy_addr, "phy-addr", 0),
    PROPERTY_LINK(AwSun8iEmacState, dma_mr, "dma-memory", TYPE_MEMORY_REGION),
};

void emac_class_init(DeviceClass* dc) {
    dc->realize = hook<emac_realize>;
    dc->unrealize = hook<emac_unrealize>;
    dc->reset = emac_dev_reset;
    dc->vmsd = &vmstate_aw_emac;
    device_class_set_props(dc, emac_properties);
}

const TypeRegistration<AwSun8iEmacState> emac_type{{
    .name = TYPE_AW_SUN8I_EMAC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<emac_init>,
    .class_init = hook<emac_class_init>,
}};

}  // namespace
}  // namespace zova
