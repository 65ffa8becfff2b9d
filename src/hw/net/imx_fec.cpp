// The i.MX FEC and ENET Ethernet controllers: receive and transmit buffer-descriptor rings in system memory, a
// built-in PHY behind MMFR, and two interrupt lines. The ENET adds up to three transmit rings and, while 1588 mode
// is on, 32-byte enhanced descriptors with checksum insertion.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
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

// Models the controller as a register file plus descriptor rings that live in guest memory.
// Register writes drive most of the work: imx_eth_write stores or reinterprets the value, and a
// write to a transmit doorbell walks the ring inside that same write. Incoming frames go to
// imx_eth_receive, which the net layer may call only while RDAR is nonzero, so imx_eth_enable_rx
// acts as the gate between guest and host. Both directions keep their ring position in the state,
// record events in EIR, and then call imx_eth_update to recompute the interrupt lines. The FEC and
// the ENET share this code and differ through is_fec.
constexpr const char* TYPE_IMX_FEC = "imx.fec";
constexpr const char* TYPE_IMX_ENET = "imx.enet";
// Size of the register array in 32-bit words. It has to stay above the highest index in FecReg,
// which is 393.
constexpr unsigned ENET_MAX = 400;
constexpr unsigned ENET_TX_RING_NUM = 3;
// Capacity of the transmit assembly buffer, and the length limit on receive when descriptors are
// the 8-byte kind.
constexpr size_t ENET_MAX_FRAME_SIZE = 16384;
// Upper bound on the descriptors handled in one transmit pass or for one received frame, so that a
// ring laid out badly by the guest cannot keep the loop running forever.
constexpr int IMX_MAX_DESC = 1024;

// Values are word indexes, not byte offsets: the guest's offset divided by 4. RDSR is 96, so the
// guest reaches it at 0x180, and the same number indexes regs directly.
enum FecReg : unsigned {
    ENET_EIR = 1,
    ENET_EIMR = 2,
    ENET_RDAR = 4,
    ENET_TDAR = 5,
    ENET_ECR = 9,
    ENET_MMFR = 16,
    ENET_MSCR = 17,
    ENET_MIBC = 25,
    ENET_RCR = 33,
    ENET_TCR = 49,
    ENET_PALR = 57,
    ENET_PAUR = 58,
    ENET_OPD = 59,
    ENET_IAUR = 70,
    ENET_IALR = 71,
    ENET_GAUR = 72,
    ENET_GALR = 73,
    ENET_TFWR = 81,
    ENET_FRBR = 83,
    ENET_FRSR = 84,
    ENET_TDSR1 = 89,
    ENET_TDSR2 = 92,
    ENET_RDSR = 96,
    ENET_TDSR = 97,
    ENET_MRBR = 98,
    ENET_RSFL = 100,
    ENET_RSEM = 101,
    ENET_RAEM = 102,
    ENET_RAFL = 103,
    ENET_TSEM = 104,
    ENET_TAEM = 105,
    ENET_TAFL = 106,
    ENET_TIPG = 107,
    ENET_FTRL = 108,
    ENET_TACC = 112,
    ENET_RACC = 113,
    ENET_TDAR1 = 121,
    ENET_TDAR2 = 123,
    ENET_MIIGSK_CFGR = 192,
    ENET_MIIGSK_ENR = 194,
    ENET_ATCR = 256,
    ENET_ATVR = 257,
    ENET_ATOFF = 258,
    ENET_ATPER = 259,
    ENET_ATCOR = 260,
    ENET_ATINC = 261,
    ENET_ATSTMP = 262,
    ENET_TGSR = 385,
    ENET_TCSR0 = 386,
    ENET_TCCR0 = 387,
    ENET_TCSR1 = 388,
    ENET_TCCR1 = 389,
    ENET_TCSR2 = 390,
    ENET_TCCR2 = 391,
    ENET_TCSR3 = 392,
    ENET_TCCR3 = 393,
};

// EIR bits.
constexpr uint32_t ENET_INT_TXB1 = 1u << 2;
constexpr uint32_t ENET_INT_TXF1 = 1u << 3;
constexpr uint32_t ENET_INT_TXB2 = 1u << 6;
constexpr uint32_t ENET_INT_TXF2 = 1u << 7;
constexpr uint32_t ENET_INT_MII = 1u << 23;
constexpr uint32_t ENET_INT_RXB = 1u << 24;
constexpr uint32_t ENET_INT_RXF = 1u << 25;
constexpr uint32_t ENET_INT_TXB = 1u << 26;
constexpr uint32_t ENET_INT_TXF = 1u << 27;
constexpr uint32_t ENET_INT_GRA = 1u << 28;
constexpr uint32_t ENET_INT_BABT = 1u << 29;
// Events that reach both interrupt lines: bits 16 to 31 plus the buffer and frame events of rings
// 1 and 2, since 0xcc is bits 2, 3, 6 and 7. Bit 15, the timer event, is left out because it goes
// to one line only.
constexpr uint32_t ENET_INT_MAC = 0xffff00cc;
constexpr uint32_t ENET_INT_TS_TIMER = 1u << 15;

constexpr uint32_t ENET_ECR_RESET = 1u << 0;
constexpr uint32_t ENET_ECR_ETHEREN = 1u << 1;
constexpr uint32_t ENET_ECR_EN1588 = 1u << 4;
constexpr uint32_t ENET_RCR_MAX_FL_SHIFT = 16;
constexpr uint32_t ENET_RCR_MAX_FL_MASK = 0x7ff;
constexpr uint32_t ENET_TCR_GTS = 1u << 0;
constexpr uint32_t ENET_RACC_SHIFT16 = 1u << 7;
constexpr uint32_t ENET_TDAR_TDAR = 1u << 24;
constexpr uint32_t ENET_RDAR_RDAR = 1u << 24;

// Descriptor flags.
constexpr uint16_t ENET_BD_E = 1u << 15;  // R on transmit
constexpr uint16_t ENET_BD_R = 1u << 15;
// Marks the last descriptor of a ring. After it, the walk returns to the ring's base register
// instead of moving on to the next address.
constexpr uint16_t ENET_BD_W = 1u << 13;
constexpr uint16_t ENET_BD_L = 1u << 11;
constexpr uint16_t ENET_BD_LG = 1u << 5;
constexpr uint16_t ENET_BD_TR = 1u << 0;
// This bit and the PINS, IINS and RX_INT bits below are tested in the option halfword of an
// enhanced descriptor, not in flags. That is why IINS can share bit 11 with L.
constexpr uint16_t ENET_BD_TX_INT = 1u << 14;
constexpr uint16_t ENET_BD_PINS = 1u << 12;
constexpr uint16_t ENET_BD_IINS = 1u << 11;
constexpr uint16_t ENET_BD_RX_INT = 1u << 7;
constexpr uint32_t ENET_BD_BDU = 1u << 31;

// PHY.
constexpr uint32_t MII_BMCR_RESET = 1u << 15;
constexpr uint32_t MII_BMCR_AUTOEN = 1u << 12;
constexpr uint32_t MII_BMSR_AN_COMP = 1u << 5;
constexpr uint32_t MII_BMSR_LINK_ST = 1u << 2;
constexpr uint32_t PHY_INT_ENERGYON = 1u << 7;
constexpr uint32_t PHY_INT_AUTONEG_COMPLETE = 1u << 6;
constexpr uint32_t PHY_INT_DOWN = 1u << 4;

ZOVA_TRACE_EVENT(imx_eth_read, "reg[%d:%s] => 0x%08x");
ZOVA_TRACE_EVENT(imx_eth_write, "reg[%d:%s] <= 0x%08x");
ZOVA_TRACE_EVENT(imx_fec_read_bd, "tx_bd 0x%" PRIx64 " flags 0x%04x len %d data 0x%08x");
ZOVA_TRACE_EVENT(imx_enet_read_bd, "tx_bd 0x%" PRIx64 " flags 0x%04x len %d data 0x%08x option 0x%04x status 0x%04x");
ZOVA_TRACE_EVENT(imx_eth_rx_bd_full, "RX buffer is full");
ZOVA_TRACE_EVENT(imx_eth_tx_bd_busy, "TX buffer is busy");
ZOVA_TRACE_EVENT(imx_phy_read, "0x%04x <= reg[%d]");
ZOVA_TRACE_EVENT(imx_phy_write, "0x%04x => reg[%d]");
ZOVA_TRACE_EVENT(imx_phy_read_num, "read request from unknown phy address %d (phy %d)");
ZOVA_TRACE_EVENT(imx_phy_write_num, "write request to unknown phy address %d (phy %d)");
ZOVA_TRACE_EVENT(imx_phy_reset, "");
ZOVA_TRACE_EVENT(imx_phy_update_link, "%s");
ZOVA_TRACE_EVENT(imx_fec_receive, "len %zu");
ZOVA_TRACE_EVENT(imx_fec_receive_len, "rx_bd 0x%" PRIx64 " length %d");
ZOVA_TRACE_EVENT(imx_fec_receive_last, "rx frame flags 0x%04x");
ZOVA_TRACE_EVENT(imx_enet_receive, "len %zu");
ZOVA_TRACE_EVENT(imx_enet_receive_len, "rx_bd 0x%" PRIx64 " length %d");
ZOVA_TRACE_EVENT(imx_enet_receive_last, "rx frame flags 0x%04x");

// Host-side copy of one descriptor. The first three fields exist in both formats; the rest are
// loaded and stored only for the 32-byte one, and keep their zero defaults otherwise.
struct IMXENETBufDesc {
    uint16_t length = 0;
    uint16_t flags = 0;
    uint32_t data = 0;
    uint16_t status = 0;
    uint16_t option = 0;
    uint16_t checksum = 0;
    uint16_t head_proto = 0;
    uint32_t last_buffer = 0;
    uint32_t reserved[3] = {};
};

struct IMXFECState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq[2] = {};
    NICState* nic = nullptr;
    // Holds the live MAC address. Guest writes to PALR and PAUR change it here, and a reset
    // rebuilds those two registers from it, so a programmed address outlives a reset.
    NICConfig conf;
    uint32_t regs[ENET_MAX] = {};
    // Address of the next receive descriptor to use. It moves along the ring while RDSR keeps the
    // base, which is needed for wrapping and for rewinding.
    uint32_t rx_descriptor = 0;
    // Next descriptor address for each transmit ring, separate from the base addresses in TDSR,
    // TDSR1 and TDSR2.
    uint32_t tx_descriptor[ENET_TX_RING_NUM] = {};
    // Set by property. The code only checks whether it is below 2 or above 1, so rings 1 and 2
    // become available together.
    uint32_t tx_ring_num = 1;
    uint32_t phy_status = 0;
    uint32_t phy_control = 0;
    uint32_t phy_advertise = 0;
    // Latched PHY events, which accumulate until the guest reads PHY register 29 or the PHY is
    // reset.
    uint32_t phy_int = 0;
    uint32_t phy_int_mask = 0;
    uint32_t phy_num = 0;
    bool is_fec = true;
    // Assembly area for a transmit frame spread over several descriptors. Each pass of
    // imx_eth_do_tx fills it from the start, so its content means nothing between passes and is
    // not migrated.
    std::vector<uint8_t> frame = std::vector<uint8_t>(ENET_MAX_FRAME_SIZE);
};

// Used for trace output only. Registers without an entry give an empty string, so a missing name
// does not affect behaviour.
const char* imx_eth_reg_name(unsigned index) {
    switch (index) {
    case ENET_EIR: return "EIR";
    case ENET_EIMR: return "EIMR";
    case ENET_RDAR: return "RDAR";
    case ENET_TDAR: return "TDAR";
    case ENET_ECR: return "ECR";
    case ENET_MMFR: return "MMFR";
    case ENET_MSCR: return "MSCR";
    case ENET_MIBC: return "MIBC";
    case ENET_RCR: return "RCR";
    case ENET_TCR: return "TCR";
    case ENET_PALR: return "PALR";
    case ENET_PAUR: return "PAUR";
    case ENET_OPD: return "OPD";
    case ENET_TFWR: return "TFWR";
    case ENET_RDSR: return "RDSR";
    case ENET_TDSR: return "TDSR";
    case ENET_MRBR: return "MRBR";
    case ENET_FTRL: return "FTRL";
    case ENET_RACC: return "RACC";
    default: return "";
    }
}

bool is_enet(IMXFECState* s) { return !s->is_fec; }

// Alignment forced on ring base addresses: 4 bytes for the FEC, 8 for the ENET. A guest writing
// 0x1006 gets 0x1004 on the first and 0x1000 on the second.
uint32_t desc_mask(IMXFECState* s) { return s->is_fec ? ~3u : ~7u; }

// ---- Descriptors ----

void imx_fec_read_bd(IMXENETBufDesc* bd, uint32_t addr, bool enhanced) {
    uint8_t raw[32] = {};
    address_space_read_bytes(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, {raw, enhanced ? 32u : 8u});
    auto h = [&raw](int at) { return uint16_t(raw[at] | raw[at + 1] << 8); };
    auto w = [&raw](int at) { return load_le<uint32_t>(raw + at); };
    bd->length = h(0);
    bd->flags = h(2);
    bd->data = w(4);
    if (enhanced) {
        bd->status = h(8);
        bd->option = h(10);
        bd->checksum = h(12);
        bd->head_proto = h(14);
        bd->last_buffer = w(16);
        trace_imx_enet_read_bd(uint64_t(addr), bd->flags, int(bd->length), bd->data, bd->option, bd->status);
    } else {
        trace_imx_fec_read_bd(uint64_t(addr), bd->flags, int(bd->length), bd->data);
    }
}

// Inverse of imx_fec_read_bd. The enhanced argument must match the descriptor's real format,
// because it decides whether 8 or 32 bytes of guest memory are overwritten.
void imx_fec_write_bd(const IMXENETBufDesc* bd, uint32_t addr, bool enhanced) {
    uint8_t raw[32] = {};
    auto ph = [&raw](int at, uint16_t v) {
        raw[at] = uint8_t(v);
        raw[at + 1] = uint8_t(v >> 8);
    };
    auto pw = [&raw](int at, uint32_t v) {
        for (int i = 0; i < 4; i++) {
            raw[at + i] = uint8_t(v >> (8 * i));
        }
    };
    ph(0, bd->length);
    ph(2, bd->flags);
    pw(4, bd->data);
    if (enhanced) {
        ph(8, bd->status);
        ph(10, bd->option);
        ph(12, bd->checksum);
        ph(14, bd->head_proto);
        pw(16, bd->last_buffer);
        for (int i = 0; i < 3; i++) {
            pw(20 + 4 * i, bd->reserved[i]);
        }
    }
    address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, {raw, enhanced ? 32u : 8u});
}

// ---- Interrupts and the PHY ----

void imx_eth_update(IMXFECState* s) {
    const uint32_t active = s->regs[ENET_EIR] & s->regs[ENET_EIMR];
    zova_set_irq(s->irq[1], (active & (ENET_INT_MAC | ENET_INT_TS_TIMER)) != 0);
    zova_set_irq(s->irq[0], (active & ENET_INT_MAC) != 0);
}

// Copies the host link state into the PHY status and latches the matching event bits. With no NIC
// attached the link counts as down, so this can also run before the NIC exists or after it is
// gone.
void imx_phy_update_link(IMXFECState* s) {
    if (!s->nic || zova_get_queue(s->nic)->link_down) {
        trace_imx_phy_update_link("down");
        s->phy_status &= ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
        s->phy_int |= PHY_INT_DOWN;
    } else {
        trace_imx_phy_update_link("up");
        s->phy_status |= MII_BMSR_LINK_ST | MII_BMSR_AN_COMP;
        s->phy_int |= PHY_INT_ENERGYON | PHY_INT_AUTONEG_COMPLETE;
    }
    imx_eth_update(s);
}

void imx_eth_set_link(NetClientState* nc) { imx_phy_update_link(static_cast<IMXFECState*>(zova_get_nic_opaque(nc))); }

// Clears the latched events before refreshing the link, so afterwards phy_int describes the
// present link alone: 0xc0 when up, 0x10 when down. The status base 0x7809 has the link and
// negotiation-complete bits clear; with the link up it becomes 0x782d. The refresh also recomputes
// the interrupt lines.
void imx_phy_reset(IMXFECState* s) {
    trace_imx_phy_reset();
    s->phy_status = 0x7809;
    s->phy_control = 0x3000;
    s->phy_advertise = 0x01e1;
    s->phy_int_mask = 0;
    s->phy_int = 0;
    imx_phy_update_link(s);
}

uint32_t imx_phy_read(IMXFECState* s, int reg) {
    uint32_t val;
    switch (reg) {
    case 0: val = s->phy_control; break;
    case 1: val = s->phy_status; break;
    case 2: val = 0x0007; break;
    case 3: val = 0xc0d1; break;
    case 4: val = s->phy_advertise; break;
    case 5: val = 0x0f71; break;
    case 6: val = 1; break;
    // Reading has a side effect: the latched events are returned once and then cleared, so a
    // second read gives 0 unless something happened in between.
    case 29:
        val = s->phy_int;
        s->phy_int = 0;
        break;
    case 30: val = s->phy_int_mask; break;
    case 17:
    case 18:
    case 27:
    case 31:
        log_unimp("[imx.fec.phy]imx_phy_read: reg %d not implemented\n", reg);
        val = 0;
        break;
    default:
        log_guest_error("[imx.fec.phy]imx_phy_read: Bad address at offset %d\n", reg);
        val = 0;
        break;
    }
    trace_imx_phy_read(val, reg);
    return val;
}

void imx_phy_write(IMXFECState* s, int reg, uint32_t val) {
    trace_imx_phy_write(val, reg);
    switch (reg) {
    case 0:
        // The reset bit is not stored. imx_phy_reset puts the control value back to 0x3000, so the
        // guest reads the bit as already clear, and the other bits of this write are dropped.
        if (val & MII_BMCR_RESET) {
            imx_phy_reset(s);
        } else {
            s->phy_control = val & 0x7980;
            // Negotiation completes at once.
            if (s->phy_control & MII_BMCR_AUTOEN) {
                s->phy_status |= MII_BMSR_AN_COMP;
            }
        }
        break;
    // Bit 7 is forced on and unsupported bits are dropped. Writing the reset value 0x01e1 masks to
    // 0x0161 and comes back as 0x01e1.
    case 4: s->phy_advertise = (val & 0x2d7f) | 0x80; break;
    case 30: s->phy_int_mask = val & 0xff; break;
    case 17:
    case 18:
    case 27:
    case 31: log_unimp("[imx.fec.phy)imx_phy_write: reg %d not implemented\n", reg); break;
    default: log_guest_error("[imx.fec.phy]imx_phy_write: Bad address at offset %d\n", reg); break;
    }
}

// ---- Transmit ----

uint32_t tdsr_of(unsigned ring) { return ring == 0 ? ENET_TDSR : ring == 1 ? ENET_TDSR1 : ENET_TDSR2; }

// Sends the ready descriptors of one ring, starting where the last pass stopped. It ends at the
// first descriptor the guest still owns or after IMX_MAX_DESC of them; the position is saved, so a
// later doorbell continues from there.
void imx_eth_do_tx(IMXFECState* s, unsigned ring) {
    const bool enhanced = is_enet(s) && (s->regs[ENET_ECR] & ENET_ECR_EN1588);
    // Without enhanced descriptors there is a single ring, so a doorbell for ring 1 or 2 works on
    // ring 0 and reports ring 0's events.
    if (!enhanced) {
        ring = 0;
    }
    const uint32_t txb = ring == 0 ? ENET_INT_TXB : ring == 1 ? ENET_INT_TXB1 : ENET_INT_TXB2;
    const uint32_t txf = ring == 0 ? ENET_INT_TXF : ring == 1 ? ENET_INT_TXF1 : ENET_INT_TXF2;
    uint32_t addr = s->tx_descriptor[ring];
    size_t frame_size = 0;
    for (int n = 0; n < IMX_MAX_DESC; n++) {
        IMXENETBufDesc bd;
        imx_fec_read_bd(&bd, addr, enhanced);
        if (!(bd.flags & ENET_BD_R)) {
            trace_imx_eth_tx_bd_busy();
            break;
        }
        size_t len = bd.length;
        // Clips the data so that the copy below stays inside the frame buffer. With 16000 bytes
        // gathered and a 1000-byte descriptor, 384 are copied and BABT is raised. Later pieces of
        // the same frame then add 0 bytes, and the cut frame is still sent at its last descriptor.
        if (frame_size + len > ENET_MAX_FRAME_SIZE) {
            len = ENET_MAX_FRAME_SIZE - frame_size;
            s->regs[ENET_EIR] |= ENET_INT_BABT;
        }
        address_space_read_bytes(&system_address_space, bd.data, MEMTXATTRS_UNSPECIFIED,
                                 {s->frame.data() + frame_size, len});
        frame_size += len;
        // A frame is complete only here. Until then the loop just gathers pieces, and frame_size
        // carries the running length from one descriptor to the next.
        if (bd.flags & ENET_BD_L) {
            // The option bits of the last descriptor decide for the whole frame. The checksums
            // must be filled in before sending, since they are written into the assembled bytes.
            if (enhanced) {
                int csum = 0;
                if (bd.option & ENET_BD_PINS) {
                    csum |= CSUM_TCP | CSUM_UDP;
                }
                if (bd.option & ENET_BD_IINS) {
                    csum |= CSUM_IP;
                }
                if (csum) {
                    net_checksum_calculate(s->frame.data(), frame_size, csum);
                }
            }
            zova_send_packet(zova_get_queue(s->nic), s->frame.data(), frame_size);
            frame_size = 0;
            // Enhanced descriptors raise the frame event only if the guest asked for it in option;
            // 8-byte ones raise it for every frame.
            if (enhanced) {
                if (bd.option & ENET_BD_TX_INT) {
                    s->regs[ENET_EIR] |= txf;
                }
                bd.last_buffer = ENET_BD_BDU;
            } else {
                s->regs[ENET_EIR] |= txf;
            }
        }
        if (!enhanced || (bd.option & ENET_BD_TX_INT)) {
            s->regs[ENET_EIR] |= txb;
        }
        // Returning ownership comes after the buffer has been read, because from the write-back on
        // the guest may reuse both buffer and descriptor. W stays set in flags, so the wrap test
        // below still works.
        bd.flags &= ~ENET_BD_R;
        imx_fec_write_bd(&bd, addr, enhanced);
        if (bd.flags & ENET_BD_W) {
            addr = s->regs[tdsr_of(ring)];
        } else {
            addr += enhanced ? 32 : 8;
        }
    }
    s->tx_descriptor[ring] = addr;
    // One update covers the whole pass, however many descriptors added event bits.
    imx_eth_update(s);
}

// Opens or closes reception depending on whether the next descriptor is free, and RDAR records the
// answer. The 8-byte read is enough for either format because only flags are needed. flush is true
// when the guest rings the doorbell, so packets held back by the host are delivered now;
// imx_eth_receive passes false because it is itself running inside a delivery.
void imx_eth_enable_rx(IMXFECState* s, bool flush) {
    IMXENETBufDesc bd;
    imx_fec_read_bd(&bd, s->rx_descriptor, false);
    const bool rx_ring_full = !(bd.flags & ENET_BD_E);
    if (rx_ring_full) {
        trace_imx_eth_rx_bd_full();
        s->regs[ENET_RDAR] = 0;
    } else {
        s->regs[ENET_RDAR] = ENET_RDAR_RDAR;
        if (flush) {
            zova_flush_queued_packets(zova_get_queue(s->nic));
        }
    }
}

// ---- Reset and registers ----

void imx_eth_reset(IMXFECState* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0);
    const uint8_t* mac = s->conf.macaddr.a.data();
    s->regs[ENET_ECR] = 0xf0000000;
    s->regs[ENET_MIBC] = 0xc0000000;
    s->regs[ENET_RCR] = 0x05ee0001;
    s->regs[ENET_OPD] = 0x00010000;
    // The address is packed with its first byte on top. 52:54:00:12:34:56 gives PALR 0x52540012
    // and PAUR 0x34568808, where the low half of PAUR is a fixed value.
    s->regs[ENET_PALR] = uint32_t(mac[0]) << 24 | uint32_t(mac[1]) << 16 | uint32_t(mac[2]) << 8 | mac[3];
    s->regs[ENET_PAUR] = uint32_t(mac[4]) << 24 | uint32_t(mac[5]) << 16 | 0x8808;
    if (s->is_fec) {
        s->regs[ENET_FRBR] = 0x00000600;
        s->regs[ENET_FRSR] = 0x00000500;
        s->regs[ENET_MIIGSK_ENR] = 0x00000006;
    } else {
        s->regs[ENET_RAEM] = 0x00000004;
        s->regs[ENET_RAFL] = 0x00000004;
        s->regs[ENET_TAEM] = 0x00000004;
        s->regs[ENET_TAFL] = 0x00000008;
        s->regs[ENET_TIPG] = 0x0000000c;
        s->regs[ENET_FTRL] = 0x000007ff;
        s->regs[ENET_ATPER] = 0x3b9aca00;
    }
    s->rx_descriptor = 0;
    std::fill(std::begin(s->tx_descriptor), std::end(s->tx_descriptor), 0);
    imx_phy_reset(s);
}

void imx_eth_dev_reset(Device* dev) { imx_eth_reset(static_cast<IMXFECState*>(dev)); }

uint32_t imx_default_read(IMXFECState*, uint32_t index) {
    log_guest_error("[imx.fec]imx_default_read: Bad register at offset 0x%x\n", index * 4);
    return 0;
}

// Registers common to both variants are matched first, then those of the variant at hand. An index
// outside the lists never touches regs, which matters because the mapped region covers 4096 words
// while the array holds 400.
uint64_t imx_eth_read(IMXFECState* s, hwaddr offset, unsigned) {
    const uint32_t index = uint32_t(offset >> 2);
    uint32_t value;
    switch (index) {
    case ENET_EIR:
    case ENET_EIMR:
    case ENET_RDAR:
    case ENET_TDAR:
    case ENET_ECR:
    case ENET_MMFR:
    case ENET_MSCR:
    case ENET_MIBC:
    case ENET_RCR:
    case ENET_TCR:
    case ENET_PALR:
    case ENET_PAUR:
    case ENET_OPD:
    case ENET_IAUR:
    case ENET_IALR:
    case ENET_GAUR:
    case ENET_GALR:
    case ENET_TFWR:
    case ENET_RDSR:
    case ENET_TDSR:
    case ENET_MRBR: value = s->regs[index]; break;
    default:
        if (s->is_fec) {
            switch (index) {
            case ENET_FRBR:
            case ENET_FRSR:
            case ENET_MIIGSK_CFGR:
            case ENET_MIIGSK_ENR: value = s->regs[index]; break;
            default: value = imx_default_read(s, index); break;
            }
        } else {
            switch (index) {
            // Case ranges are a GNU extension. Each range here spans consecutive indexes, such as
            // 100 to 108, so a new register inserted in between becomes readable without another
            // case.
            case ENET_RSFL ... ENET_FTRL:
            case ENET_TACC:
            case ENET_RACC:
            case ENET_ATCR ... ENET_ATSTMP:
            case ENET_TGSR ... ENET_TCCR3: value = s->regs[index]; break;
            default: value = imx_default_read(s, index); break;
            }
        }
        break;
    }
    trace_imx_eth_read(int(index), imx_eth_reg_name(index), value);
    return value;
}

void imx_default_write(IMXFECState*, uint32_t index, uint32_t) {
    log_guest_error("[imx.fec]imx_default_write: Bad address at offset 0x%x\n", index * 4);
}

// Handles registers that only the FEC has. The masks keep writable bits, and some bits are forced:
// writing 0 to FRSR stores 0x400.
void imx_fec_write(IMXFECState* s, uint32_t index, uint32_t value) {
    switch (index) {
    case ENET_FRBR:
        // FRBR is read-only.
        log_guest_error("[imx.fec]imx_fec_write: Register FRBR is read only\n");
        break;
    case ENET_FRSR: s->regs[index] = (value & 0x000003fc) | 0x00000400; break;
    case ENET_MIIGSK_CFGR: s->regs[index] = value & 0x00000053; break;
    // Only bit 1 of the write counts. When it is set, the register reads back as 0x6 at once, with
    // bit 2 on as well; otherwise it becomes 0.
    case ENET_MIIGSK_ENR: s->regs[index] = (value & 0x00000002) ? 0x00000006 : 0; break;
    default: imx_default_write(s, index, value); break;
    }
}

// Stores the registers that only the ENET has, each cut to its writable bits. The timer registers
// just hold their values: no clock is started here.
void imx_enet_write(IMXFECState* s, uint32_t index, uint32_t value) {
    switch (index) {
    case ENET_RSFL:
    case ENET_RSEM:
    case ENET_RAEM:
    case ENET_RAFL:
    case ENET_TSEM:
    case ENET_TAEM:
    case ENET_TAFL: s->regs[index] = value & 0x000001ff; break;
    case ENET_TIPG: s->regs[index] = value & 0x0000001f; break;
    case ENET_FTRL: s->regs[index] = value & 0x00003fff; break;
    case ENET_TACC: s->regs[index] = value & 0x00000019; break;
    case ENET_RACC: s->regs[index] = value & 0x000000c7; break;
    case ENET_ATCR: s->regs[index] = value & 0x00002a9d; break;
    case ENET_ATVR:
    case ENET_ATOFF:
    case ENET_ATPER: s->regs[index] = value; break;
    case ENET_ATCOR: s->regs[index] = value & 0x7fffffff; break;
    case ENET_ATINC: s->regs[index] = value & 0x00007f7f; break;
    case ENET_ATSTMP: log_guest_error("[imx.fec]imx_enet_write: Register ATSTMP is read only\n"); break;
    // Write one to clear, limited to the low four bits. With 0x5 stored, writing 0x4 leaves 0x1.
    case ENET_TGSR: s->regs[index] &= ~(value & 0x0000000f); break;
    case ENET_TCSR0:
    case ENET_TCSR1:
    case ENET_TCSR2:
    case ENET_TCSR3:
        // Bit 7 is cleared by writing 1 to it, while the bits in 0x7d take the new value. With
        // 0x94 stored, writing 0x15 gives 0x95 because bit 7 survives; writing 0x95 gives 0x15.
        s->regs[index] = (value & 0x0000007d) | (s->regs[index] & ((value & 0x00000080) ^ 0xffffff82));
        break;
    case ENET_TCCR0:
    case ENET_TCCR1:
    case ENET_TCCR2:
    case ENET_TCCR3: s->regs[index] = value; break;
    default: imx_default_write(s, index, value); break;
    }
}

// Dispatches a guest write. Paths that break out of the switch finish with imx_eth_update; those
// that return skip it, so a new case that touches EIR or EIMR has to break.
void imx_eth_write(IMXFECState* s, hwaddr offset, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    const uint32_t index = uint32_t(offset >> 2);
    trace_imx_eth_write(int(index), imx_eth_reg_name(index), value);
    switch (index) {
    // Write one to clear: the guest acknowledges just the events it names, and any that arrived
    // meanwhile stay pending.
    case ENET_EIR: s->regs[index] &= ~value; break;
    case ENET_EIMR: s->regs[index] = value; break;
    case ENET_RDAR:
        // The doorbell works only while the controller is enabled. If reception is already open,
        // the write changes nothing and the ring is not examined again.
        if (s->regs[ENET_ECR] & ENET_ECR_ETHEREN) {
            if (!s->regs[index]) {
                imx_eth_enable_rx(s, true);
            }
        } else {
            s->regs[index] = 0;
        }
        break;
    case ENET_TDAR1:
    case ENET_TDAR2:
        if (s->tx_ring_num < 2) {
            log_guest_error("[imx.fec]imx_eth_write: trying to access TDAR2 or TDAR1\n");
            return;
        }
        [[fallthrough]];
    case ENET_TDAR:
        if (s->regs[ENET_ECR] & ENET_ECR_ETHEREN) {
            // The ring is processed before this write returns, so the doorbell bit is back to 0 by
            // the time the guest can read it and polling for completion ends at once.
            s->regs[index] = ENET_TDAR_TDAR;
            imx_eth_do_tx(s, index == ENET_TDAR ? 0 : index == ENET_TDAR1 ? 1 : 2);
        }
        s->regs[index] = 0;
        break;
    case ENET_ECR:
        // imx_eth_reset has already refreshed the lines through the PHY reset, so returning here
        // is enough. The rest of the written value is discarded.
        if (value & ENET_ECR_RESET) {
            imx_eth_reset(s);
            return;
        }
        s->regs[index] = value;
        // Disabling closes reception and moves every ring position back to its base register, so
        // the next enable starts at the top of the rings. Enabling by itself moves no data; the
        // guest still has to ring the doorbells.
        if (!(s->regs[index] & ENET_ECR_ETHEREN)) {
            s->regs[ENET_RDAR] = 0;
            s->rx_descriptor = s->regs[ENET_RDSR];
            s->regs[ENET_TDAR] = 0;
            s->regs[ENET_TDAR1] = 0;
            s->regs[ENET_TDAR2] = 0;
            s->tx_descriptor[0] = s->regs[ENET_TDSR];
            s->tx_descriptor[1] = s->regs[ENET_TDSR1];
            s->tx_descriptor[2] = s->regs[ENET_TDSR2];
        }
        break;
    // Runs one PHY management access, encoded in the word: bit 29 selects a read, bits 23 to 27
    // the PHY address and bits 18 to 22 the register. 0x60060000 reads register 1 of PHY 0, and
    // with the link up the register then holds 0x6006782d.
    case ENET_MMFR: {
        s->regs[index] = value;
        const int phy_addr = int((value >> 23) & 0x1f);
        const int reg = int((value >> 18) & 0x1f);
        if (value & (1u << 29)) {
            uint32_t data;
            if (uint32_t(phy_addr) == s->phy_num) {
                data = imx_phy_read(s, reg);
            } else {
                trace_imx_phy_read_num(phy_addr, int(s->phy_num));
                // An address with no PHY reads as all ones, as an undriven management bus does, so
                // a guest scanning for PHYs can tell that nothing is there.
                data = 0xffff;
            }
            s->regs[ENET_MMFR] = (value & 0xffff0000) | (data & 0xffff);
        } else if (uint32_t(phy_addr) == s->phy_num) {
            imx_phy_write(s, reg, value & 0xffff);
        } else {
            trace_imx_phy_write_num(phy_addr, int(s->phy_num));
        }
        // Raised for reads and writes and even when no PHY matched, because a driver waits for
        // this event to learn that the access is over.
        s->regs[ENET_EIR] |= ENET_INT_MII;
        break;
    }
    case ENET_MSCR: s->regs[index] = value & 0xfe; break;
    case ENET_MIBC: s->regs[index] = (value & 0x80000000) ? 0xc0000000 : 0; break;
    case ENET_RCR: s->regs[index] = value & 0x07ff003f; break;
    case ENET_TCR:
        s->regs[index] = value;
        // Transmission finishes inside the doorbell write, so nothing is in flight when a stop is
        // requested and the stop can be reported as complete right away.
        if (value & ENET_TCR_GTS) {
            s->regs[ENET_EIR] |= ENET_INT_GRA;
        }
        break;
    case ENET_PALR:
        s->regs[index] = value;
        // The configuration copy is kept in step so that the next reset restores this address.
        s->conf.macaddr.a[0] = uint8_t(value >> 24);
        s->conf.macaddr.a[1] = uint8_t(value >> 16);
        s->conf.macaddr.a[2] = uint8_t(value >> 8);
        s->conf.macaddr.a[3] = uint8_t(value);
        break;
    case ENET_PAUR:
        s->regs[index] = (value & 0xffff0000) | 0x00008808;
        s->conf.macaddr.a[4] = uint8_t(value >> 24);
        s->conf.macaddr.a[5] = uint8_t(value >> 16);
        break;
    case ENET_OPD: s->regs[index] = (value & 0x0000ffff) | 0x00010000; break;
    case ENET_IAUR:
    case ENET_IALR:
    case ENET_GAUR:
    case ENET_GALR: break;  // no hash filtering
    case ENET_TFWR: s->regs[index] = s->is_fec ? value & 0x00000003 : value & 0x0000013f; break;
    case ENET_RDSR:
        s->regs[index] = value & desc_mask(s);
        // Setting a new base also moves the current position there, even if the old ring was only
        // partly used. The TDSR registers below do the same for transmit.
        s->rx_descriptor = s->regs[index];
        break;
    case ENET_TDSR:
        s->regs[index] = value & desc_mask(s);
        s->tx_descriptor[0] = s->regs[index];
        break;
    case ENET_TDSR1:
        if (s->is_fec || s->tx_ring_num < 2) {
            log_guest_error("[imx.fec]imx_eth_write: trying to access TDSR1\n");
            return;
        }
        s->regs[index] = value & ~7u;
        s->tx_descriptor[1] = s->regs[index];
        break;
    case ENET_TDSR2:
        if (s->is_fec || s->tx_ring_num < 2) {
            log_guest_error("[imx.fec]imx_eth_write: trying to access TDSR2\n");
            return;
        }
        s->regs[index] = value & ~7u;
        s->tx_descriptor[2] = s->regs[index];
        break;
    // The mask makes the receive buffer size a multiple of 16 and at most 16368, so a chunk length
    // always fits the 16-bit length field.
    case ENET_MRBR: s->regs[index] = value & 0x00003ff0; break;
    default:
        // The variants' own registers leave the interrupts as they are.
        if (s->is_fec) {
            imx_fec_write(s, index, value);
        } else {
            imx_enet_write(s, index, value);
        }
        return;
    }
    imx_eth_update(s);
}

constexpr MemoryRegionOps imx_eth_ops{
    .read = hook<imx_eth_read>,
    .write = hook<imx_eth_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Receive ----

bool imx_eth_can_receive(NetClientState* nc) {
    auto* s = static_cast<IMXFECState*>(zova_get_nic_opaque(nc));
    return s->regs[ENET_RDAR] != 0;
}

// Builds the complete byte image of the frame first, then spreads it over the receive ring in
// pieces of up to MRBR bytes. RDAR is checked again here, so a call made while reception is closed
// writes nothing to guest memory and returns 0.
ssize_t imx_eth_receive(NetClientState* nc, const uint8_t* buf, size_t len) {
    auto* s = static_cast<IMXFECState*>(zova_get_nic_opaque(nc));
    const bool enhanced = is_enet(s) && (s->regs[ENET_ECR] & ENET_ECR_EN1588);
    const char* routine = enhanced ? "imx_enet_receive" : "imx_fec_receive";
    if (enhanced) {
        trace_imx_enet_receive(len);
    } else {
        trace_imx_fec_receive(len);
    }
    if (!s->regs[ENET_RDAR]) {
        log_guest_error("[imx.fec]%s: Unexpected packet\n", routine);
        return 0;
    }
    // The image: the frame, after two zero bytes when asked for, and its CRC, most significant byte first.
    std::vector<uint8_t> image;
    // The two leading bytes move a 14-byte Ethernet header to 16, so the payload behind it starts
    // on a 4-byte boundary.
    const bool shift16 = enhanced && (s->regs[ENET_RACC] & ENET_RACC_SHIFT16);
    if (shift16) {
        image.assign(2, 0);
    }
    image.insert(image.end(), buf, buf + len);
    const uint32_t crc = uint32_t(crc32(~0u, buf, unsigned(len)));
    const uint8_t crc_bytes[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    image.insert(image.end(), crc_bytes, crc_bytes + 4);

    uint16_t flags = 0;
    const size_t limit = enhanced ? (s->regs[ENET_FTRL] & 0x3fff) : ENET_MAX_FRAME_SIZE;
    // The lower bound on limit keeps limit - 4 from wrapping round. With FTRL at its reset value
    // of 2047, a 3000-byte frame makes a 3004-byte image, which is cut to 2043 bytes plus the 4
    // CRC bytes and marked with LG and TR.
    if (image.size() > limit && limit >= 4) {
        // Cut, keeping the CRC at the end.
        image.resize(limit - 4);
        image.insert(image.end(), crc_bytes, crc_bytes + 4);
        flags |= ENET_BD_LG | ENET_BD_TR;
    }
    // Only flags the frame as long; nothing is cut. The CRC counts: after reset the maximum is
    // 0x5ee, or 1518, so a 1514-byte frame just fits and a 1515-byte one is flagged.
    if (image.size() > ((s->regs[ENET_RCR] >> ENET_RCR_MAX_FL_SHIFT) & ENET_RCR_MAX_FL_MASK)) {
        flags |= ENET_BD_LG;
    }

    const uint32_t buf_len = s->regs[ENET_MRBR];
    uint32_t addr = s->rx_descriptor;
    size_t done = 0;
    // Uses one descriptor per chunk. A 1518-byte image with MRBR at 512 fills three, with lengths
    // 512, 512 and 494; the first two can raise RXB and the last RXF.
    for (int n = 0; done < image.size() && n < IMX_MAX_DESC; n++) {
        IMXENETBufDesc bd;
        imx_fec_read_bd(&bd, addr, enhanced);
        if (!(bd.flags & ENET_BD_E)) {
            log_guest_error("[imx.fec]%s: Lost end of frame\n", routine);
            break;
        }
        const size_t chunk = std::min<size_t>(image.size() - done, buf_len);
        bd.length = uint16_t(chunk);
        if (enhanced) {
            trace_imx_enet_receive_len(uint64_t(addr), int(bd.length));
        } else {
            trace_imx_fec_receive_len(uint64_t(addr), int(bd.length));
        }
        // The data goes out before the descriptor is written back, so a guest that sees E cleared
        // finds the buffer already filled.
        address_space_write(&system_address_space, bd.data, MEMTXATTRS_UNSPECIFIED, {image.data() + done, chunk});
        done += chunk;
        bd.flags &= ~ENET_BD_E;
        // As on transmit, 8-byte descriptors always signal, while enhanced ones do so only when
        // their option bit asks for it.
        const bool interrupt = !enhanced || (bd.option & ENET_BD_RX_INT);
        if (done == image.size()) {
            // Length and truncation flags are known for the whole frame but are reported only in
            // its last descriptor, together with L.
            bd.flags |= flags | ENET_BD_L;
            if (enhanced) {
                bd.last_buffer = ENET_BD_BDU;
                trace_imx_enet_receive_last(bd.flags);
            } else {
                trace_imx_fec_receive_last(bd.flags);
            }
            if (interrupt) {
                s->regs[ENET_EIR] |= ENET_INT_RXF;
            }
        } else if (interrupt) {
            s->regs[ENET_EIR] |= ENET_INT_RXB;
        }
        imx_fec_write_bd(&bd, addr, enhanced);
        if (bd.flags & ENET_BD_W) {
            addr = s->regs[ENET_RDSR];
        } else {
            addr += enhanced ? 32 : 8;
        }
    }
    s->rx_descriptor = addr;
    // Looks at the descriptor after the frame and closes reception if the guest has not freed it,
    // so that the next frame is held back instead of arriving without a buffer.
    imx_eth_enable_rx(s, false);
    imx_eth_update(s);
    // Reports the size of the frame as handed in, without the CRC and padding added here.
    return ssize_t(len);
}

// Dropping the pointer makes imx_phy_update_link treat the link as down from now on instead of
// using a NIC that is gone.
void imx_eth_cleanup(NetClientState* nc) {
    auto* s = static_cast<IMXFECState*>(zova_get_nic_opaque(nc));
    s->nic = nullptr;
}

constexpr NetClientInfo imx_eth_net_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = imx_eth_receive,
    .can_receive = imx_eth_can_receive,
    .cleanup = imx_eth_cleanup,
    .link_status_changed = imx_eth_set_link,
};

// The MAC address must be settled before the NIC is created and its info string formatted, since
// both take it from conf. The region spans 0x4000 bytes, far more than the registers defined;
// accesses to the rest end in the default handlers.
void imx_eth_realize(IMXFECState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &imx_eth_ops, s, TYPE_IMX_FEC, 0x400 * 16);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq[0]);
    sysbus_init_irq(s, &s->irq[1]);
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&imx_eth_net_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

void imx_eth_unrealize(IMXFECState* s) { zova_clear_nic(s->nic); }

void imx_fec_init(IMXFECState* s) { s->is_fec = true; }
// The ENET type derives from the FEC type, so this has to take effect after imx_fec_init, or the
// device would behave as a FEC.
void imx_enet_init(IMXFECState* s) { s->is_fec = false; }

// The positions of rings 1 and 2 are migrated only when those rings are enabled, so a single-ring
// device produces a stream without the subsection.
bool fec_txdescs_needed(IMXFECState* s) { return s->tx_ring_num > 1; }

// Covers elements 1 and 2. Element 0 travels in the main section, so between them the two slices
// hold the whole array.
constexpr VMStateField fec_txdescs_fields[] = {
    VMSTATE(IMXFECState, tx_descriptor).slice(1, 2).named("tx_descriptor[1]"),
};

constexpr VMStateDescription vmstate_imx_eth_txdescs{
    .name = "imx.fec/txdescs",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<fec_txdescs_needed>,
    .fields = fec_txdescs_fields,
};

// Only state that changes at run time is listed. The variant, the ring count and the PHY address
// come from the type and the properties, so both sides must be configured alike.
constexpr VMStateField imx_eth_fields[] = {
    VMSTATE(IMXFECState, regs),
    VMSTATE(IMXFECState, rx_descriptor),
    VMSTATE(IMXFECState, tx_descriptor).slice(0, 1).named("tx_descriptor[0]"),
    VMSTATE(IMXFECState, phy_status),
    VMSTATE(IMXFECState, phy_control),
    VMSTATE(IMXFECState, phy_advertise),
    VMSTATE(IMXFECState, phy_int),
    VMSTATE(IMXFECState, phy_int_mask),
};

constexpr const VMStateDescription* imx_eth_subsections[] = {&vmstate_imx_eth_txdescs};

constexpr VMStateDescription vmstate_imx_eth{
    .name = TYPE_IMX_FEC,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = imx_eth_fields,
    .subsections = imx_eth_subsections,
};

constexpr Property imx_eth_properties[] = {
    PROPERTY_AS(IMXFECState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(IMXFECState, conf.peers, "netdev"),
    PROPERTY(IMXFECState, tx_ring_num, "tx-ring-num", 1),
    PROPERTY(IMXFECState, phy_num, "phy-num", 0),
};

// Registered on the FEC type alone; the ENET type names no class_init of its own and builds on
// this one through its parent, sharing properties, reset and migration layout.
void imx_eth_class_init(DeviceClass* dc) {
    dc->vmsd = &vmstate_imx_eth;
    dc->reset = imx_eth_dev_reset;
    device_class_set_props(dc, imx_eth_properties);
    dc->realize = hook<imx_eth_realize>;
    dc->unrealize = hook<imx_eth_unrealize>;
    dc->desc = "i.MX FEC/ENET Ethernet Controller";
}

const TypeRegistration<IMXFECState> imx_fec_type{{
    .name = TYPE_IMX_FEC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx_fec_init>,
    .class_init = hook<imx_eth_class_init>,
}};

const TypeRegistration<IMXFECState> imx_enet_type{{
    .name = TYPE_IMX_ENET,
    .parent = TYPE_IMX_FEC,
    .instance_init = hook<imx_enet_init>,
}};

}  // namespace
}  // namespace zova
