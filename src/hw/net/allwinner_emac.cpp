// The FIFO Ethernet MAC of Allwinner SoCs: frames are written word by word into one of two transmit FIFOs and
// read back word by word from a receive FIFO behind a two-word header. An RTL8201CP-style PHY sits behind a
// register pair. There is no DMA.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/fifo8.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Moves Ethernet frames between guest registers and the network backend through byte FIFOs. To
// send, the guest selects a channel, pushes words, sets the length and starts that channel, which
// gathers the bytes into one frame and raises the channel's status bit. On receive, the backend's
// callback queues a framed packet, and guest reads walk through it with a position and a remaining
// size that must stay in step with the FIFO. Finishing a packet or writing the control register
// lets waiting backend packets in. Status and enable words together decide the interrupt line.
constexpr const char* TYPE_AW_EMAC = "allwinner-emac";

enum EmacReg : hwaddr {
    EMAC_CTL_REG = 0x00,
    EMAC_TX_MODE_REG = 0x04,
    EMAC_TX_CTL0_REG = 0x0c,
    EMAC_TX_CTL1_REG = 0x10,
    EMAC_TX_INS_REG = 0x14,
    EMAC_TX_PL0_REG = 0x18,
    EMAC_TX_PL1_REG = 0x1c,
    EMAC_TX_IO_DATA_REG = 0x24,
    EMAC_RX_CTL_REG = 0x3c,
    EMAC_RX_IO_DATA_REG = 0x4c,
    EMAC_RX_FBC_REG = 0x50,
    EMAC_INT_CTL_REG = 0x54,
    EMAC_INT_STA_REG = 0x58,
    EMAC_MAC_MADR_REG = 0x84,
    EMAC_MAC_MWTD_REG = 0x88,
    EMAC_MAC_MRDD_REG = 0x8c,
};

constexpr uint32_t EMAC_CTL_RESET = 1u << 0;
constexpr uint32_t EMAC_CTL_TX_EN = 1u << 1;
constexpr uint32_t EMAC_CTL_RX_EN = 1u << 2;
constexpr uint32_t EMAC_TX_CTL_START = 1u << 0;
constexpr uint32_t EMAC_INT_RX = 1u << 8;

constexpr uint32_t EMAC_UNDOCUMENTED_MAGIC = 0x0143414d;  // "MAC\x01"
// Length goes in the low half and status in the high half: a length of 64 with status 0x80 gives
// 0x00800040.
constexpr uint32_t EMAC_RX_HEADER(uint32_t len, uint32_t status) { return (len & 0xffff) | status << 16; }
constexpr uint32_t EMAC_RX_IO_DATA_STATUS_OK = 1u << 7;

constexpr uint32_t RX_FIFO_SIZE = 32768;
constexpr uint32_t TX_FIFO_SIZE = 4096;
constexpr uint32_t NUM_TX_FIFOS = 2;
constexpr uint32_t MIN_ETH_FRAME = 60;

// PHY registers.
enum MiiReg : unsigned {
    MII_BMCR = 0,
    MII_BMSR = 1,
    MII_PHYID1 = 2,
    MII_PHYID2 = 3,
    MII_ANAR = 4,
    MII_ANLPAR = 5,
    MII_ANER = 6,
    MII_NSR = 16,
    MII_LBREMR = 17,
    MII_REC = 18,
    MII_SNRDR = 19,
    MII_TEST = 25,
};
constexpr uint16_t MII_BMCR_RESET = 1u << 15;
constexpr uint16_t MII_BMSR_AN_COMP = 1u << 5;
constexpr uint16_t MII_BMSR_LINK_ST = 1u << 2;
constexpr uint16_t RTL8201CP_REGID2 = 0x8201;

ZOVA_TRACE_EVENT(allwinner_emac_receive, "frame of %zu bytes");
ZOVA_TRACE_EVENT(allwinner_emac_transmit, "channel %u, %u bytes");

struct RTL8201CPState {
    uint16_t bmcr = 0;
    uint16_t bmsr = 0;
    uint16_t anar = 0;
    uint16_t anlpar = 0;
};

struct AwEmacState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    NICState* nic = nullptr;
    NICConfig conf;
    RTL8201CPState mii;
    uint8_t phy_addr = 0;

    uint32_t ctl = 0;
    uint32_t tx_mode = 0;
    uint32_t rx_ctl = 0;
    uint32_t int_ctl = 0;
    uint32_t int_sta = 0;
    // Set by a write to MADR and used by later MRDD reads and MWTD writes: bits 8 to 15 name the
    // PHY, bits 0 to 7 its register.
    uint32_t phy_target = 0;

    Fifo8 rx_fifo;
    uint32_t rx_num_packets = 0;
    // Payload and CRC bytes still to be read from the current frame, rounded up to whole words;
    // set when its header is read.
    uint32_t rx_packet_size = 0;
    // Byte position in the current frame: 0 means the next word is the magic, 4 the header, and
    // anything above is data.
    uint32_t rx_packet_pos = 0;

    Fifo8 tx_fifo[NUM_TX_FIFOS];
    uint32_t tx_length[NUM_TX_FIFOS] = {};
    uint32_t tx_channel = 0;
};

// A missing NIC counts as link down, so the reset paths can ask without one.
bool link_down(AwEmacState* s) { return !s->nic || zova_get_queue(s->nic)->link_down; }

// Link up adds bits to what is there, turning the reset values 0x7848 and 0x0080 into 0x786c and
// 0x01e1. Link down clears the two status bits and puts the partner word back to 0x0080.
void mii_set_link(RTL8201CPState* mii, bool link_ok) {
    if (link_ok) {
        mii->bmsr |= MII_BMSR_AN_COMP | MII_BMSR_LINK_ST;
        mii->anlpar |= 0x0161;
    } else {
        mii->bmsr &= ~(MII_BMSR_AN_COMP | MII_BMSR_LINK_ST);
        mii->anlpar = 0x0080;
    }
}

void mii_reset(RTL8201CPState* mii, bool link_ok) {
    mii->bmcr = 0x3100;
    mii->bmsr = 0x7848;
    mii->anar = 0x01e1;
    mii->anlpar = 0x0080;
    // Comes last because the assignments above overwrite the link bits; without it a PHY reset
    // would report a lost link.
    mii_set_link(mii, link_ok);
}

uint32_t aw_emac_mii_read(AwEmacState* s) {
    const uint8_t addr = (s->phy_target >> 8) & 0xff;
    const uint8_t reg = s->phy_target & 0xff;
    if (addr != s->phy_addr) {
        return 0xffff;
    }
    RTL8201CPState* mii = &s->mii;
    switch (reg) {
    case MII_BMCR: return mii->bmcr;
    case MII_BMSR: return mii->bmsr;
    case MII_PHYID1: return 0;
    case MII_PHYID2: return RTL8201CP_REGID2;
    case MII_ANAR: return mii->anar;
    case MII_ANLPAR: return mii->anlpar;
    case MII_ANER:
    case MII_NSR:
    case MII_LBREMR:
    case MII_REC:
    case MII_SNRDR:
    case MII_TEST: log_unimp("allwinner_emac: read from unimpl. mii reg 0x%x\n", reg); return 0;
    default: log_guest_error("allwinner_emac: read from invalid mii reg 0x%x\n", reg); return 0;
    }
}

void aw_emac_mii_write(AwEmacState* s, uint32_t value) {
    const uint8_t addr = (s->phy_target >> 8) & 0xff;
    const uint8_t reg = s->phy_target & 0xff;
    if (addr != s->phy_addr) {
        return;
    }
    RTL8201CPState* mii = &s->mii;
    switch (reg) {
    case MII_BMCR:
        // The reset bit is not stored: mii_reset loads 0x3100, which has it clear, so a guest
        // polling for the end of reset sees it at once.
        if (value & MII_BMCR_RESET) {
            mii_reset(mii, !link_down(s));
        } else {
            mii->bmcr = uint16_t(value);
        }
        break;
    case MII_ANAR: mii->anar = uint16_t(value); break;
    case MII_BMSR:
    case MII_PHYID1:
    case MII_PHYID2:
    case MII_ANLPAR:
    case MII_ANER: log_guest_error("allwinner_emac: write to read-only mii reg 0x%x\n", reg); break;
    case MII_NSR:
    case MII_LBREMR:
    case MII_REC:
    case MII_SNRDR:
    case MII_TEST: log_unimp("allwinner_emac: write to unimpl. mii reg 0x%x\n", reg); break;
    default: log_guest_error("allwinner_emac: write to invalid mii reg 0x%x\n", reg); break;
    }
}

// The line is a level that stays high while any enabled status bit is set, so this must run after
// a change to either word.
void aw_emac_update_irq(AwEmacState* s) { zova_set_irq(s->irq, (s->int_sta & s->int_ctl) != 0); }

void aw_emac_tx_reset(AwEmacState* s, int chan) {
    fifo8_empty_out(&s->tx_fifo[chan]);
    s->tx_length[chan] = 0;
}

// The counters describe the bytes in the FIFO, so they are cleared with it; a stale position would
// make the next frame's magic word be taken for data.
void aw_emac_rx_reset(AwEmacState* s) {
    fifo8_empty_out(&s->rx_fifo);
    s->rx_num_packets = 0;
    s->rx_packet_size = 0;
    s->rx_packet_pos = 0;
}

// Least significant byte first, so the magic 0x0143414d enters the FIFO as 4d 41 43 01.
// fifo8_pop_word reverses this.
void fifo8_push_word(Fifo8* fifo, uint32_t val) {
    for (int i = 0; i < 4; i++) {
        fifo8_push(fifo, uint8_t(val >> (8 * i)));
    }
}

uint32_t fifo8_pop_word(Fifo8* fifo) {
    uint32_t ret = 0;
    for (int i = 0; i < 4; i++) {
        ret |= uint32_t(fifo8_pop(fifo)) << (8 * i);
    }
    return ret;
}

// 1532 is what a 1518-byte frame takes: 1518 plus 12 bytes of framing is 1530, rounded up to a
// whole word. A larger frame could still pass this test, so aw_emac_receive checks the real size
// again.
bool aw_emac_can_receive(NetClientState* nc) {
    auto* s = static_cast<AwEmacState*>(zova_get_nic_opaque(nc));
    // Room for the largest frame with its header and CRC, as the guest driver expects.
    return (s->ctl & EMAC_CTL_RX_EN) && fifo8_free_space(&s->rx_fifo) >= 1532;
}

// Queues one frame as magic, header, data, zero padding, CRC and filler. Space for the whole of it
// is checked before the first push, so a refused frame leaves the FIFO untouched. The result is
// the size offered, not the padded one.
ssize_t aw_emac_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<AwEmacState*>(zova_get_nic_opaque(nc));
    Fifo8* fifo = &s->rx_fifo;
    const size_t padded_size = std::max<size_t>(size, MIN_ETH_FRAME);
    // Adds 12 bytes for magic, header and CRC, then rounds up to four: 61 bytes give 73, stored as
    // 76 with three filler bytes, while 60 give exactly 72.
    const size_t total_size = (padded_size + 15) & ~size_t(3);
    if (!(s->ctl & EMAC_CTL_RX_EN) || fifo8_free_space(fifo) < total_size) {
        return -1;
    }
    trace_allwinner_emac_receive(size);
    fifo8_push_word(fifo, EMAC_UNDOCUMENTED_MAGIC);
    // The announced length includes the CRC but not the magic, the header or the filler.
    fifo8_push_word(fifo, EMAC_RX_HEADER(uint32_t(padded_size + 4), EMAC_RX_IO_DATA_STATUS_OK));
    fifo8_push_all(fifo, {buf, size});
    uint32_t crc = uint32_t(crc32(~0u, buf, unsigned(size)));
    if (padded_size != size) {
        std::vector<uint8_t> zeros(padded_size - size);
        fifo8_push_all(fifo, zeros);
        // Continued from the running value so that the CRC also covers the padding.
        crc = uint32_t(crc32(crc, zeros.data(), unsigned(zeros.size())));
    }
    fifo8_push_word(fifo, crc);
    // Whole words.
    for (size_t pad = total_size - (padded_size + 12); pad > 0; pad--) {
        fifo8_push(fifo, 0);
    }
    s->rx_num_packets++;
    s->int_sta |= EMAC_INT_RX;
    aw_emac_update_irq(s);
    return ssize_t(size);
}

// Serves both the device reset and the guest's own reset bit. Frames waiting in the FIFOs are
// dropped, and the PHY takes its link state from the backend again.
void aw_emac_reset(AwEmacState* s) {
    s->ctl = 0;
    s->tx_mode = 0;
    s->int_ctl = 0;
    s->int_sta = 0;
    s->tx_channel = 0;
    s->phy_target = 0;
    aw_emac_tx_reset(s, 0);
    aw_emac_tx_reset(s, 1);
    aw_emac_rx_reset(s);
    mii_reset(&s->mii, !link_down(s));
    // The status and the enables are gone: the line follows, or a reset would leave it raised.
    aw_emac_update_irq(s);
}

void aw_emac_dev_reset(Device* dev) { aw_emac_reset(static_cast<AwEmacState*>(dev)); }

// A backend turned away by can_receive has to be told when it may try again; this does so only if
// the check now passes. The NIC must exist.
void aw_emac_flush_if_ready(AwEmacState* s) {
    if (aw_emac_can_receive(zova_get_queue(s->nic))) {
        zova_flush_queued_packets(zova_get_queue(s->nic));
    }
}

uint64_t aw_emac_read(AwEmacState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case EMAC_CTL_REG: return s->ctl;
    case EMAC_TX_MODE_REG: return s->tx_mode;
    case EMAC_TX_INS_REG: return s->tx_channel;
    case EMAC_RX_CTL_REG: return s->rx_ctl;
    case EMAC_RX_IO_DATA_REG: {
        if (!s->rx_num_packets || fifo8_used_count(&s->rx_fifo) < 4) {
            log_guest_error("Read IO data register when no packet available");
            return 0;
        }
        const uint32_t ret = fifo8_pop_word(&s->rx_fifo);
        // Follows the frame layout written by aw_emac_receive: the magic, the header, then data
        // until the remaining size is used up.
        switch (s->rx_packet_pos) {
        case 0: s->rx_packet_pos += 4; break;  // the magic word
        case 4:                                // the header
            s->rx_packet_pos += 4;
            // Rounded up to match the filler: a header length of 65 becomes 68, or 17 more reads.
            s->rx_packet_size = ((ret & 0xffff) + 3) & ~3u;
            break;
        default:
            s->rx_packet_size = s->rx_packet_size >= 4 ? s->rx_packet_size - 4 : 0;
            s->rx_packet_pos += 4;
            if (!s->rx_packet_size) {
                // The frame is finished: the next word will be another frame's magic, and the
                // freed space may let a waiting packet in.
                s->rx_packet_pos = 0;
                s->rx_num_packets--;
                aw_emac_flush_if_ready(s);
            }
            break;
        }
        return ret;
    }
    case EMAC_RX_FBC_REG: return s->rx_num_packets;
    case EMAC_INT_CTL_REG: return s->int_ctl;
    case EMAC_INT_STA_REG: return s->int_sta;
    case EMAC_MAC_MRDD_REG: return aw_emac_mii_read(s);
    case EMAC_TX_CTL0_REG:
    case EMAC_TX_CTL1_REG:
    case EMAC_TX_PL0_REG:
    case EMAC_TX_PL1_REG:
    case EMAC_TX_IO_DATA_REG:
    case EMAC_MAC_MADR_REG:
    case EMAC_MAC_MWTD_REG:
        log_unimp("allwinner_emac: read access to unknown register 0x%016lx\n", static_cast<unsigned long>(offset));
        return 0;
    default:
        log_unimp("allwinner_emac: read access to unknown register 0x%016lx\n", static_cast<unsigned long>(offset));
        return 0;
    }
}

void aw_emac_write(AwEmacState* s, hwaddr offset, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    switch (offset) {
    case EMAC_CTL_REG:
        if (value & EMAC_CTL_RESET) {
            aw_emac_reset(s);
            // Stored after the reset, which zeroes ctl, and without the reset bit, so the other
            // bits of the same write take effect and the guest reads the reset as finished.
            s->ctl = value & ~EMAC_CTL_RESET;
        } else {
            s->ctl = value;
        }
        aw_emac_flush_if_ready(s);
        break;
    case EMAC_TX_MODE_REG: s->tx_mode = value; break;
    case EMAC_TX_CTL0_REG:
    case EMAC_TX_CTL1_REG: {
        const unsigned chan = offset == EMAC_TX_CTL0_REG ? 0 : 1;
        if ((value & EMAC_TX_CTL_START) && (s->ctl & EMAC_CTL_TX_EN)) {
            Fifo8* fifo = &s->tx_fifo[chan];
            uint32_t len = s->tx_length[chan];
            // The length is set apart from the data, so it may exceed what was pushed; only the
            // bytes present are sent.
            if (len > fifo8_used_count(fifo)) {
                len = fifo8_used_count(fifo);
                log_guest_error("allwinner_emac: TX length > fifo data length\n");
            }
            // A start with nothing to send raises no status bit.
            if (len > 0) {
                std::vector<uint8_t> frame;
                frame.reserve(len);
                // One pop may yield fewer bytes than asked for, for instance when the data wraps
                // round the end of the ring, so pieces are gathered until the frame is complete.
                while (frame.size() < len) {
                    std::span<const uint8_t> piece = fifo8_pop_buf(fifo, uint32_t(len - frame.size()));
                    frame.insert(frame.end(), piece.begin(), piece.end());
                }
                trace_allwinner_emac_transmit(chan, len);
                zova_send_packet(zova_get_queue(s->nic), frame.data(), frame.size());
                // Also drops bytes beyond the programmed length, so they cannot lead the next
                // frame, and the guest must write a new length before the next start.
                aw_emac_tx_reset(s, int(chan));
                s->int_sta |= 1u << chan;
                aw_emac_update_irq(s);
            }
        }
        break;
    }
    // Values other than 0 and 1 select channel 0, which keeps the later index into tx_fifo in
    // range.
    case EMAC_TX_INS_REG: s->tx_channel = value < NUM_TX_FIFOS ? value : 0; break;
    case EMAC_TX_PL0_REG:
    case EMAC_TX_PL1_REG: {
        const unsigned chan = offset == EMAC_TX_PL0_REG ? 0 : 1;
        if (value > TX_FIFO_SIZE) {
            log_guest_error("allwinner_emac: invalid TX frame length %d\n", int(value));
            s->tx_length[chan] = TX_FIFO_SIZE;
        } else {
            s->tx_length[chan] = value;
        }
        break;
    }
    case EMAC_TX_IO_DATA_REG: {
        Fifo8* fifo = &s->tx_fifo[s->tx_channel];
        if (fifo8_free_space(fifo) < 4) {
            log_guest_error("allwinner_emac: TX data overruns fifo\n");
            break;
        }
        fifo8_push_word(fifo, value);
        break;
    }
    case EMAC_RX_CTL_REG: s->rx_ctl = value; break;
    case EMAC_RX_FBC_REG:
        if (value == 0) {
            aw_emac_rx_reset(s);
        }
        break;
    case EMAC_INT_CTL_REG:
        s->int_ctl = value;
        aw_emac_update_irq(s);
        break;
    case EMAC_INT_STA_REG:
        s->int_sta &= ~value;
        aw_emac_update_irq(s);
        break;
    case EMAC_MAC_MADR_REG: s->phy_target = value; break;
    case EMAC_MAC_MWTD_REG: aw_emac_mii_write(s, value); break;
    case EMAC_RX_IO_DATA_REG:
    case EMAC_MAC_MRDD_REG:
        log_unimp("allwinner_emac: write access to unknown register 0x%016lx\n", static_cast<unsigned long>(offset));
        break;
    default:
        log_unimp("allwinner_emac: write access to unknown register 0x%016lx\n", static_cast<unsigned long>(offset));
        break;
    }
}

void aw_emac_set_link(NetClientState* nc) {
    auto* s = static_cast<AwEmacState*>(zova_get_nic_opaque(nc));
    // Changes only the PHY registers; the guest learns of it by reading them, as no interrupt is
    // raised here.
    mii_set_link(&s->mii, !nc->link_down);
}

constexpr MemoryRegionOps aw_emac_mem_ops{
    .read = hook<aw_emac_read>,
    .write = hook<aw_emac_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr NetClientInfo net_aw_emac_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = aw_emac_receive,
    .can_receive = aw_emac_can_receive,
    .link_status_changed = aw_emac_set_link,
};

void aw_emac_init(AwEmacState* s) {
    memory_region_init_with_ops(&s->iomem, s, &aw_emac_mem_ops, s, "aw_emac", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void aw_emac_realize(AwEmacState* s, Error**) {
    // Must precede NIC creation, which is given this configuration, and the info string, which is
    // built from the address.
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_aw_emac_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
    fifo8_create(&s->rx_fifo, RX_FIFO_SIZE);
    fifo8_create(&s->tx_fifo[0], TX_FIFO_SIZE);
    fifo8_create(&s->tx_fifo[1], TX_FIFO_SIZE);
}

void aw_emac_unrealize(AwEmacState* s) {
    zova_del_nic(s->nic);
    s->nic = nullptr;
}

int aw_emac_post_load(AwEmacState* s, int) {
    // The channel picks a FIFO.
    if (s->tx_channel >= NUM_TX_FIFOS) {
        return -EINVAL;
    }
    // The link belongs to the side being loaded into, so the migrated PHY bits are corrected from
    // its own backend.
    aw_emac_set_link(zova_get_queue(s->nic));
    return 0;
}

constexpr VMStateField mii_fields[] = {
    VMSTATE(RTL8201CPState, bmcr),
    VMSTATE(RTL8201CPState, bmsr),
    VMSTATE(RTL8201CPState, anar),
    VMSTATE(RTL8201CPState, anlpar),
};

constexpr VMStateDescription vmstate_mii{
    .name = "rtl8201cp",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mii_fields,
};

// phy_addr is left out because it is a configured property, not state that changes at run time.
constexpr VMStateField aw_emac_fields[] = {
    VMSTATE_STRUCT(AwEmacState, mii, vmstate_mii),
    VMSTATE(AwEmacState, ctl),
    VMSTATE(AwEmacState, tx_mode),
    VMSTATE(AwEmacState, rx_ctl),
    VMSTATE(AwEmacState, int_ctl),
    VMSTATE(AwEmacState, int_sta),
    VMSTATE(AwEmacState, phy_target),
    VMSTATE(AwEmacState, rx_fifo),
    VMSTATE(AwEmacState, rx_num_packets),
    VMSTATE(AwEmacState, rx_packet_size),
    VMSTATE(AwEmacState, rx_packet_pos),
    VMSTATE(AwEmacState, tx_fifo),
    VMSTATE(AwEmacState, tx_length),
    VMSTATE(AwEmacState, tx_channel),
};

constexpr VMStateDescription vmstate_aw_emac{
    .name = "allwinner_emac",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<aw_emac_post_load>,
    .fields = aw_emac_fields,
};

constexpr Property aw_emac_properties[] = {
    PROPERTY_AS(AwEmacState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(AwEmacState, conf.peers, "netdev"),
    PROPERTY(AwEmacState, phy_addr, "phy-addr", 0),
};

void aw_emac_class_init(DeviceClass* dc) {
    dc->realize = hook<aw_emac_realize>;
    dc->unrealize = hook<aw_emac_unrealize>;
    device_class_set_props(dc, aw_emac_properties);
    dc->reset = aw_emac_dev_reset;
    dc->vmsd = &vmstate_aw_emac;
}

const TypeRegistration<AwEmacState> aw_emac_type{{
    .name = TYPE_AW_EMAC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aw_emac_init>,
    .class_init = hook<aw_emac_class_init>,
}};

}  // namespace
}  // namespace zova
