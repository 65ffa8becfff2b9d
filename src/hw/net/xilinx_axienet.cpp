// An Ethernet MAC without DMA of its own: frames and per-frame control words travel over AXI streams to and
// from a separate DMA engine. It has address filters, receive checksum reporting, transmit checksum insertion,
// counters, and an MDIO bus with one PHY.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/interfaces.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Passes frames between the host network and a DMA engine reached over streams. A received frame
// is filtered and copied to rxmem, then axienet_eth_rx_notify pushes its control words and its
// bytes as the engine accepts them; until both are gone, eth_rx holds the next frame back. To
// send, the engine pushes control words into one sink and frame bytes into the other, which
// gathers them in txmem and sends at the end of the packet. Guest accesses go through a table of
// register rows, some with hooks that reset a side, start an MDIO transfer or select a filter.
constexpr const char* TYPE_XILINX_AXI_ENET = "xlnx.axi-ethernet";
constexpr const char* TYPE_XILINX_AXI_ENET_DATA_STREAM = "xilinx-axienet-data-stream";
constexpr const char* TYPE_XILINX_AXI_ENET_CONTROL_STREAM = "xilinx-axienet-control-stream";
constexpr unsigned CONTROL_PAYLOAD_WORDS = 5;
constexpr size_t CONTROL_PAYLOAD_SIZE = CONTROL_PAYLOAD_WORDS * 4;

// Word indexes into regs, written as byte offset over 4; enet_reg_row multiplies by 4 to get the
// offset back.
enum AxiReg : unsigned {
    R_RAF = 0x000 / 4,
    R_TPF = 0x004 / 4,
    R_IFGP = 0x008 / 4,
    R_IS = 0x00c / 4,
    R_IP = 0x010 / 4,
    R_IE = 0x014 / 4,
    R_TTAG = 0x018 / 4,
    R_RTAG = 0x01c / 4,
    R_UAWL = 0x020 / 4,
    R_UAWU = 0x024 / 4,
    R_TPID0 = 0x028 / 4,
    R_TPID1 = 0x02c / 4,
    R_PPST = 0x030 / 4,
    R_MAX = 0x034 / 4,
};

constexpr uint32_t RAF_MCAST_REJ = 1u << 1;
constexpr uint32_t RAF_BCAST_REJ = 1u << 2;
constexpr uint32_t RAF_EMCF_EN = 1u << 12;
constexpr uint32_t RAF_NEWFUNC_EN = 1u << 11;
constexpr uint32_t IS_RX_COMPLETE = 1u << 2;
constexpr uint32_t IS_RX_REJECT = 1u << 3;
constexpr uint32_t IS_TX_COMPLETE = 1u << 5;
constexpr uint32_t RCW1_VLAN = 1u << 27;
constexpr uint32_t RCW1_RX = 1u << 28;
constexpr uint32_t RCW1_FCS = 1u << 29;
constexpr uint32_t RCW1_JUM = 1u << 30;
constexpr uint32_t RCW1_RST = 1u << 31;
constexpr uint32_t TC_VLAN = 1u << 27;
constexpr uint32_t TC_TX = 1u << 28;
constexpr uint32_t TC_JUM = 1u << 30;
constexpr uint32_t TC_RST = 1u << 31;
constexpr uint32_t FMI_PM = 1u << 31;
constexpr uint32_t MC_MDIOEN = 1u << 6;
constexpr uint32_t MCR_INITIATE = 1u << 11;
constexpr uint32_t MCR_READY = 1u << 7;

// The PHY.
constexpr unsigned PHY_CTRL = 0, PHY_STATUS = 1, PHY_ANAR = 4, PHY_ANLPAR = 5, PHY_TDK_ID = 17, PHY_SPEED = 18;
constexpr uint16_t PHY_CTRL_RST = 0x8000, PHY_CTRL_ANRESTART = 0x0200;

ZOVA_TRACE_EVENT(xilinx_axienet_receive, "frame of %zu bytes");
ZOVA_TRACE_EVENT(xilinx_axienet_transmit, "frame of %zu bytes");

struct PHY {
    uint32_t regs[32] = {};
    bool link = false;
};

struct MDIOBus {
    // Indexed by the five-bit PHY address; a null slot is an address where nothing answers.
    PHY* devs[32] = {};
};

struct XilinxAXIEnet;

// An endpoint that the DMA engine pushes into. It holds nothing but the way back to its device,
// where the buffers and positions are kept.
struct XilinxAXIEnetStreamSink : Object {
    XilinxAXIEnet* enet = nullptr;
};

struct XilinxAXIEnet : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    // Names follow the stream as seen from this device: received frames leave through tx_data_dev
    // and tx_control_dev, while frames to be sent come in through rx_data_dev and rx_control_dev.
    Object* tx_data_dev = nullptr;
    Object* tx_control_dev = nullptr;
    XilinxAXIEnetStreamSink rx_data_dev;
    XilinxAXIEnetStreamSink rx_control_dev;
    NICState* nic = nullptr;
    NICConfig conf;

    // Sizes of rxmem and txmem in bytes. Of a received frame at most c_rxmem - 4 bytes are kept,
    // 4092 by default.
    uint32_t c_rxmem = 4096;
    uint32_t c_txmem = 4096;
    uint32_t c_phyaddr = 7;

    uint32_t regs[R_MAX] = {};
    uint32_t rcw[2] = {};
    uint32_t tc = 0;
    uint32_t emmc = 0;
    uint32_t phyc = 0;
    uint32_t mdio_mc = 0, mdio_mcr = 0, mdio_mwd = 0, mdio_mrd = 0;
    // An address in two words: its first four bytes with the first one lowest, then the last two
    // in the low half. ext_uaw and the entries of maddr have the same form.
    uint32_t uaw[2] = {};
    uint32_t ext_uaw[2] = {};
    uint32_t fmi = 0;
    // Four filters seen by the guest through a single two-word window; the low two bits of fmi
    // choose which.
    uint32_t maddr[4][2] = {};
    // 32768 bits, one for each value of the low 15 bits of a multicast address.
    uint32_t ext_mtable[1024] = {};

    uint64_t stats_rx_bytes = 0, stats_tx_bytes = 0, stats_rx = 0, stats_rx_bcast = 0, stats_rx_mcast = 0;

    std::vector<uint8_t> rxmem;
    // Bytes of rxmem still to be pushed, starting at rxpos. While a frame drains, the two add up
    // to its length.
    uint32_t rxsize = 0;
    uint32_t rxpos = 0;
    // Remembers that eth_rx turned a frame away, so the end of the data drain asks for it again.
    bool need_flush = false;
    uint8_t rxapp[CONTROL_PAYLOAD_SIZE] = {};
    // Control bytes still to be pushed. They are the tail of rxapp, so the next one is at
    // CONTROL_PAYLOAD_SIZE - rxappsize.
    uint32_t rxappsize = 0;

    std::vector<uint8_t> txmem;
    // Fill level of txmem, 0 between frames.
    uint32_t txpos = 0;
    // The last accepted control payload; it applies to every frame sent until another one replaces
    // it.
    uint32_t hdr[CONTROL_PAYLOAD_WORDS] = {};

    PHY phy;
    MDIOBus mdio_bus;
};

// ---- The PHY and MDIO ----

void tdk_write(PHY* phy, unsigned req, uint32_t data) {
    // The mask keeps the index within the 32 registers. The two control bits are cleared after a
    // write to any register, so writing 0x9200 to PHY_CTRL leaves 0x1000.
    phy->regs[req & 31] = data;
    // Resets and negotiation restarts finish at once.
    phy->regs[PHY_CTRL] &= ~(uint32_t(PHY_CTRL_RST) | PHY_CTRL_ANRESTART);
}

uint32_t tdk_read(PHY* phy, unsigned req) {
    const unsigned regnum = req & 0x1f;
    switch (regnum) {
    case PHY_STATUS: return phy->link ? 0x782e : 0;                   // link, autonegotiation complete
    // The default advertisement 0x01e1 gives 0x41e1.
    case PHY_ANLPAR: return (phy->regs[PHY_ANAR] & 0x01e0) | 0x4001;  // the partner takes what we advertise
    case PHY_TDK_ID: return 0x8000;
    // Worked out from the advertised modes on each read. Bit 8 advertises 100 Mbps and full duplex
    // together and so appears in both tests. The default 0x01e1 gives 0x0c00; bit 5 alone gives 0,
    // which is 10 Mbps at half duplex.
    case PHY_SPEED: {
        if (!phy->link) {
            return 0;
        }
        uint32_t r = 0;
        if (phy->regs[PHY_ANAR] & ((1 << 7) | (1 << 8))) {
            r |= 1 << 10;  // 100 Mbps
        }
        if (phy->regs[PHY_ANAR] & ((1 << 6) | (1 << 8))) {
            r |= 1 << 11;  // full duplex
        }
        return r;
    }
    default: return phy->regs[regnum];
    }
}

void tdk_init(PHY* phy) {
    phy->regs[PHY_CTRL] = 0x3100;
    phy->regs[2] = 0x0300;  // the identifier
    phy->regs[3] = 0xe400;
    phy->regs[PHY_ANAR] = 0x01e1;
    phy->link = true;
}

// A missing PHY reads as all ones, like an undriven bus, which lets a driver find the PHY by
// trying addresses.
uint16_t mdio_read_req(MDIOBus* bus, unsigned addr, unsigned reg) {
    PHY* phy = bus->devs[addr & 31];
    return phy ? uint16_t(tdk_read(phy, reg)) : 0xffff;
}

// A write to an address without a PHY is dropped without a sign.
void mdio_write_req(MDIOBus* bus, unsigned addr, unsigned reg, uint16_t data) {
    if (PHY* phy = bus->devs[addr & 31]) {
        tdk_write(phy, reg, data);
    }
}

// ---- Registers ----

void axienet_rx_reset(XilinxAXIEnet* s) { s->rcw[1] = RCW1_JUM | RCW1_FCS | RCW1_RX | RCW1_VLAN; }

// Besides restoring the control bits, with the transmitter on, this gives up a partly gathered
// frame.
void axienet_tx_reset(XilinxAXIEnet* s) {
    s->tc = TC_JUM | TC_TX | TC_VLAN;
    s->txpos = 0;
}

bool axienet_rx_resetting(XilinxAXIEnet* s) { return s->rcw[1] & RCW1_RST; }
bool axienet_rx_enabled(XilinxAXIEnet* s) { return s->rcw[1] & RCW1_RX; }
// Both bits are required; either one alone leaves just the basic filters at work.
bool axienet_extmcf_enabled(XilinxAXIEnet* s) {
    return (s->regs[R_RAF] & (RAF_EMCF_EN | RAF_NEWFUNC_EN)) == (RAF_EMCF_EN | RAF_NEWFUNC_EN);
}

void axienet_reset(XilinxAXIEnet* s) {
    axienet_rx_reset(s);
    axienet_tx_reset(s);
    s->regs[R_PPST] = 0x81;  // link up at 1 Gbit/s
    s->regs[R_IS] = 0x1c2;
    s->emmc = 0x40000000;
}

void xilinx_axienet_dev_reset(Device* dev) { axienet_reset(static_cast<XilinxAXIEnet*>(dev)); }

// The pending word is derived afresh and not accumulated. A change of R_IS or R_IE therefore shows
// on the line only after this has run.
void enet_update_irq(XilinxAXIEnet* s) {
    s->regs[R_IP] = s->regs[R_IS] & s->regs[R_IE];
    zova_set_irq(s->irq, s->regs[R_IP] != 0);
}

// Has the network layer offer again the frames that eth_rx answered with 0.
void axienet_flush(XilinxAXIEnet* s) { zova_flush_queued_packets(zova_get_queue(s->nic)); }

// The register file: any access within a word reaches the word's register. Offsets that hold nothing read 0 and
// ignore writes; the statistics counters ignore them too. Every write updates the interrupt line.

constexpr BitField MC_KEPT{0, 7};
// The divider is the low six bits of MC_KEPT; its seventh, bit 6, is MC_MDIOEN.
constexpr BitField MC_CLOCK_DIVIDE{0, 6};
constexpr BitField MCR_OP{14, 2};
constexpr BitField MCR_PHY_ADDRESS{24, 5};
constexpr BitField MCR_REGISTER{16, 5};
constexpr unsigned MCR_OP_WRITE = 1;
constexpr unsigned MCR_OP_READ = 2;
constexpr uint32_t READ_ONLY = ~uint32_t{0};

// Tells the two words of a register pair apart: 0x400 and 0x710 give 0, 0x404 and 0x714 give 1.
unsigned enet_word_half(hwaddr offset) { return unsigned(offset >> 2) & 1; }

// Computed at the moment of the read, so it does not depend on when enet_update_irq last ran.
uint32_t enet_pending_read(XilinxAXIEnet* s, hwaddr, uint32_t) { return s->regs[R_IS] & s->regs[R_IE]; }

uint32_t enet_rcw_read(XilinxAXIEnet* s, hwaddr offset, uint32_t) { return s->rcw[enet_word_half(offset)]; }

// Setting the reset bit of the second word resets the receiver and stores nothing.
void enet_rcw_write(XilinxAXIEnet* s, hwaddr offset, uint32_t, uint32_t value) {
    if (enet_word_half(offset) && (value & RCW1_RST)) {
        axienet_rx_reset(s);
    } else {
        s->rcw[enet_word_half(offset)] = value;
        // The new bits may have switched the receiver on, so waiting frames get another chance.
        axienet_flush(s);
    }
}

// Runs after the value is stored, so the reset has to replace it. Writing 0x80000000 leaves
// 0x58000000 in tc, and the reset bit does not read back as set.
void enet_tc_written(XilinxAXIEnet* s, hwaddr, uint32_t, uint32_t value) {
    if (value & TC_RST) {
        axienet_tx_reset(s);
    }
}

// Only reports the mistake; the value is kept and transfers work regardless of the divider.
void enet_mdio_control_written(XilinxAXIEnet*, hwaddr, uint32_t, uint32_t value) {
    if ((value & MC_MDIOEN) && !MC_CLOCK_DIVIDE.get(value)) {
        log_guest_error("AXIENET: MDIO enabled but MDIOCLK is zero!\n");
    }
}

// A transfer ends within the write that starts it, so the guest can always be told that the bus is
// ready.
uint32_t enet_mdio_mcr_read(XilinxAXIEnet*, hwaddr, uint32_t value) { return value | MCR_READY; }

// Carries out a whole transfer at once. The data for a write must be in MWD beforehand, and a read
// leaves its result in MRD. For example 0x07018800 has the start bit, operation 2, PHY 7 and
// register 1, so it reads the status register of the default PHY.
void enet_mdio_mcr_written(XilinxAXIEnet* s, hwaddr, uint32_t, uint32_t value) {
    if (!(value & MCR_INITIATE)) {
        return;
    }
    const unsigned op = unsigned(MCR_OP.get(value));
    const unsigned phyaddr = unsigned(MCR_PHY_ADDRESS.get(value));
    const unsigned regaddr = unsigned(MCR_REGISTER.get(value));
    switch (op) {
    case MCR_OP_WRITE: mdio_write_req(&s->mdio_bus, phyaddr, regaddr, uint16_t(s->mdio_mwd)); break;
    case MCR_OP_READ: s->mdio_mrd = mdio_read_req(&s->mdio_bus, phyaddr, regaddr); break;
    default: log_guest_error("AXIENET: invalid MDIOBus OP=%d\n", int(op)); break;
    }
}

// The filter that the index selects.
uint32_t enet_filter_read(XilinxAXIEnet* s, hwaddr offset, uint32_t) {
    // Only the low two bits index the table, so the promiscuous flag in bit 31 of fmi does not
    // disturb the choice.
    return s->maddr[s->fmi & 3][enet_word_half(offset)];
}

void enet_filter_write(XilinxAXIEnet* s, hwaddr offset, uint32_t, uint32_t value) {
    s->maddr[s->fmi & 3][enet_word_half(offset)] = value;
}

// Makes the row of a plain register, backed directly by its element of regs. The offset follows
// from the index: R_IE is 5 and lands at 0x14.
template <int Reg>
constexpr RegisterRow<XilinxAXIEnet> enet_reg_row(const char* name) {
    return {.offset = hwaddr(4 * Reg), .name = name, .field = register_field<&XilinxAXIEnet::regs, Reg>};
}

// Shows one half of a 64-bit counter as a word, half 0 being the low one.
template <uint64_t XilinxAXIEnet::*Counter>
constexpr RegisterRow<XilinxAXIEnet> enet_counter_row(hwaddr offset, const char* name, unsigned half) {
    return {.offset = offset,
            .name = name,
            .field = half ? register_half_field<Counter, 1> : register_half_field<Counter, 0>,
            .ro = READ_ONLY};
}

// RCW and AF have no field because their value depends on more than the offset: one may reset the
// receiver in place of storing, the other goes through fmi. IS clears the bits written as ones. A
// value written to IP does not last, as enet_write ends by deriving the pending word again.
constexpr RegisterRow<XilinxAXIEnet> enet_rows[] = {
    enet_reg_row<R_RAF>("RAF"),
    enet_reg_row<R_TPF>("TPF"),
    enet_reg_row<R_IFGP>("IFGP"),
    {.offset = 4 * R_IS, .name = "IS", .field = register_field<&XilinxAXIEnet::regs, R_IS>, .w1c = READ_ONLY},
    {.offset = 4 * R_IP,
     .name = "IP",
     .field = register_field<&XilinxAXIEnet::regs, R_IP>,
     .post_read = enet_pending_read},
    enet_reg_row<R_IE>("IE"),
    enet_reg_row<R_TTAG>("TTAG"),
    enet_reg_row<R_RTAG>("RTAG"),
    {.offset = 4 * R_UAWL, .name = "UAWL", .field = register_field<&XilinxAXIEnet::ext_uaw>, .count = 2},
    enet_reg_row<R_TPID0>("TPID0"),
    enet_reg_row<R_TPID1>("TPID1"),
    enet_reg_row<R_PPST>("PPST"),
    enet_counter_row<&XilinxAXIEnet::stats_rx_bytes>(0x200, "RXBL", 0),
    enet_counter_row<&XilinxAXIEnet::stats_rx_bytes>(0x204, "RXBU", 1),
    enet_counter_row<&XilinxAXIEnet::stats_tx_bytes>(0x208, "TXBL", 0),
    enet_counter_row<&XilinxAXIEnet::stats_tx_bytes>(0x20c, "TXBU", 1),
    enet_counter_row<&XilinxAXIEnet::stats_rx>(0x290, "RXFL", 0),
    enet_counter_row<&XilinxAXIEnet::stats_rx>(0x294, "RXFU", 1),
    enet_counter_row<&XilinxAXIEnet::stats_rx_bcast>(0x2a0, "RXBCSTFL", 0),
    enet_counter_row<&XilinxAXIEnet::stats_rx_bcast>(0x2a4, "RXBCSTFU", 1),
    enet_counter_row<&XilinxAXIEnet::stats_rx_mcast>(0x2a8, "RXMCSTFL", 0),
    enet_counter_row<&XilinxAXIEnet::stats_rx_mcast>(0x2ac, "RXMCSTFU", 1),
    {.offset = 0x400, .name = "RCW", .count = 2, .post_write = enet_rcw_write, .post_read = enet_rcw_read},
    {.offset = 0x408, .name = "TC", .field = register_field<&XilinxAXIEnet::tc>, .post_write = enet_tc_written},
    {.offset = 0x410, .name = "EMMC", .field = register_field<&XilinxAXIEnet::emmc>},
    {.offset = 0x414, .name = "PHYC", .field = register_field<&XilinxAXIEnet::phyc>},
    {.offset = 0x500,
     .name = "MC",
     .field = register_field<&XilinxAXIEnet::mdio_mc>,
     .mask = uint32_t(MC_KEPT.mask()),
     .post_write = enet_mdio_control_written},
    {.offset = 0x504,
     .name = "MCR",
     .field = register_field<&XilinxAXIEnet::mdio_mcr>,
     .post_write = enet_mdio_mcr_written,
     .post_read = enet_mdio_mcr_read},
    {.offset = 0x508, .name = "MWD", .field = register_field<&XilinxAXIEnet::mdio_mwd>},
    {.offset = 0x50c, .name = "MRD", .field = register_field<&XilinxAXIEnet::mdio_mrd>},
    {.offset = 0x700, .name = "UAW", .field = register_field<&XilinxAXIEnet::uaw>, .count = 2},
    {.offset = 0x708, .name = "FMI", .field = register_field<&XilinxAXIEnet::fmi>},
    {.offset = 0x710, .name = "AF", .count = 2, .post_write = enet_filter_write, .post_read = enet_filter_read},
    {.offset = 0x20000, .name = "MCAST_TABLE", .field = register_field<&XilinxAXIEnet::ext_mtable>, .count = 1024},
};
static_assert(register_rows_valid(enet_rows));

// Together with the next hook, keeps stray guest accesses out of the log.
void enet_log_nothing(const char*, hwaddr, bool) {}
void enet_ignore_read_only(const char*, hwaddr, uint32_t) {}

constexpr RegisterMap<XilinxAXIEnet> enet_map{
    .rows = enet_rows,
    .word_access = true,
    .log_bad_offset = enet_log_nothing,
    .log_read_only = enet_ignore_read_only,
};

uint64_t enet_read(XilinxAXIEnet* s, hwaddr addr, unsigned size) { return register_map_read(enet_map, s, addr, size); }

void enet_write(XilinxAXIEnet* s, hwaddr addr, uint64_t value, unsigned size) {
    register_map_write(enet_map, s, addr, uint32_t(value), size);
    enet_update_irq(s);
}

constexpr MemoryRegionOps enet_ops{
    .read = hook<enet_read>,
    .write = hook<enet_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// ---- Receive ----

bool enet_match_addr(const uint8_t* buf, uint32_t f0, uint32_t f1) {
    // The filter words keep the first address byte lowest, so 02 11 22 33 44 55 matches f0
    // 0x33221102 with f1 0x5544. The upper half of f1 plays no part.
    const uint32_t w0 = load_le<uint32_t>(buf);
    return w0 == f0 && buf[4] == (f1 & 0xff) && buf[5] == ((f1 >> 8) & 0xff);
}

// Declared ahead because the notifier names this function and the function passes the notifier on.
void axienet_eth_rx_notify(XilinxAXIEnet* s);

// Handed over with each question whether a sink has room, so that a full sink can call back and
// the drain can resume.
Callback<void()> drain_notifier(XilinxAXIEnet* s) { return {axienet_eth_rx_notify, s}; }

// Drains the current frame, control words first. It may stop at any point and be entered again
// later, since progress is kept in rxappsize, rxsize and rxpos. With nothing left to push it only
// updates the interrupt line.
void axienet_eth_rx_notify(XilinxAXIEnet* s) {
    while (s->rxappsize && stream_can_push(s->tx_control_dev, drain_notifier(s))) {
        const size_t ret =
            stream_push(s->tx_control_dev, {s->rxapp + CONTROL_PAYLOAD_SIZE - s->rxappsize, s->rxappsize}, true);
        // The minimum keeps the count from wrapping should a sink report more than it was offered.
        s->rxappsize -= uint32_t(std::min<size_t>(ret, s->rxappsize));
    }
    while (s->rxsize && stream_can_push(s->tx_data_dev, drain_notifier(s))) {
        const size_t ret = stream_push(s->tx_data_dev, {s->rxmem.data() + s->rxpos, s->rxsize}, true);
        const uint32_t taken = uint32_t(std::min<size_t>(ret, s->rxsize));
        s->rxsize -= taken;
        s->rxpos += taken;
        if (!s->rxsize) {
            s->regs[R_IS] |= IS_RX_COMPLETE;
            if (s->need_flush) {
                // Cleared before the flush, because the flush may lead back into eth_rx, which can
                // set it again and load a new frame. The loop condition then reads the new rxsize.
                s->need_flush = false;
                axienet_flush(s);
            }
        }
    }
    enet_update_irq(s);
}

ssize_t eth_rx(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<XilinxAXIEnet*>(zova_get_nic_opaque(nc));
    static constexpr uint8_t sa_bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr uint8_t sa_ipmcast[3] = {0x01, 0x00, 0x52};

    // A frame still on its way out holds the next one back.
    if (s->rxsize || s->rxappsize || axienet_rx_resetting(s) || !axienet_rx_enabled(s)) {
        // Returning 0 leaves the frame with the sender's queue. The end of the drain or a write to
        // RCW asks for it again.
        s->need_flush = true;
        return 0;
    }
    // Jumbo or VLAN sizes only when enabled.
    if (!(s->rcw[1] & RCW1_JUM) && !(s->rcw[1] & RCW1_VLAN) && size > 1518 && size <= 1522) {
        return ssize_t(size);
    }
    if (size < 6) {
        // Too short for its addresses; refused below as a runt.
        s->regs[R_IS] |= IS_RX_REJECT;
        enet_update_irq(s);
        return -1;
    }

    const bool unicast = !(buf[0] & 0x01);
    const bool broadcast = std::memcmp(buf, sa_bcast, 6) == 0;
    // The broadcast address has the group bit as well, so it must be excluded here for the two
    // cases to stay apart.
    const bool multicast = !unicast && !broadcast;
    const bool ip_multicast = std::memcmp(buf, sa_ipmcast, 3) == 0;
    auto ext_table_bit = [s, buf] {
        // Address bytes 4 and 5 of 0x81 and 0x23 give 0x0123, or 291: bit 3 of word 9. The largest
        // index, 32767, falls in word 1023, the table's last.
        const unsigned idx = ((buf[4] & 0x7f) << 8) | buf[5];
        return (s->ext_mtable[idx / 32] & (1u << (idx % 32))) != 0;
    };

    // Promiscuous mode lifts the basic filters only; the extended ones still apply when enabled. A
    // frame refused by any filter returns its size, so it counts as consumed and leaves status and
    // counters alone.
    if (s->fmi & FMI_PM) {
        if (axienet_extmcf_enabled(s)) {
            if (unicast && !enet_match_addr(buf, s->ext_uaw[0], s->ext_uaw[1])) {
                return ssize_t(size);
            }
            if (broadcast && (s->regs[R_RAF] & RAF_BCAST_REJ)) {
                return ssize_t(size);
            }
            if (multicast && (ip_multicast || !ext_table_bit())) {
                return ssize_t(size);
            }
        }
    } else {
        // Outside promiscuous mode a unicast frame must match the basic address and, with extended
        // filtering on, the extended one as well.
        if (unicast) {
            if (!enet_match_addr(buf, s->uaw[0], s->uaw[1])) {
                return ssize_t(size);
            }
            if (axienet_extmcf_enabled(s) && !enet_match_addr(buf, s->ext_uaw[0], s->ext_uaw[1])) {
                return ssize_t(size);
            }
        }
        if (broadcast && (s->regs[R_RAF] & RAF_BCAST_REJ)) {
            return ssize_t(size);
        }
        if (multicast) {
            // This bit refuses multicast before the four filters are looked at, so an entry there
            // cannot override it.
            if (s->regs[R_RAF] & RAF_MCAST_REJ) {
                return ssize_t(size);
            }
            bool match = false;
            for (const auto& entry : s->maddr) {
                if (enet_match_addr(buf, entry[0], entry[1])) {
                    match = true;
                    break;
                }
            }
            if (!match) {
                return ssize_t(size);
            }
            if (axienet_extmcf_enabled(s) && (ip_multicast || !ext_table_bit())) {
                return ssize_t(size);
            }
        }
    }

    // Placed behind the filters, so a runt of 6 to 11 bytes is reported only if its destination
    // would have been accepted.
    if (size <= 11) {
        s->regs[R_IS] |= IS_RX_REJECT;
        enet_update_irq(s);
        return -1;
    }
    trace_xilinx_axienet_receive(size);
    // A longer frame is cut so that four bytes stay free for the zeros below: with the default
    // size, 9000 bytes become 4092. The subtraction relies on realize having refused an rxmem
    // below 4.
    const size_t stored = std::min<size_t>(size, s->c_rxmem - 4);
    std::memcpy(s->rxmem.data(), buf, stored);
    std::memset(s->rxmem.data() + stored, 0, 4);
    size_t length = stored;
    // The zeros stand in for the check sequence when the guest wants it in band. They lengthen the
    // frame but add nothing to the sum.
    if (s->rcw[1] & RCW1_FCS) {
        length += 4;
    }

    // The sum of the payload, folded and not complemented.
    uint32_t csum32 = 0;
    for (size_t i = 14; i + 1 < length; i += 2) {
        csum32 += uint32_t(s->rxmem[i]) << 8 | s->rxmem[i + 1];
    }
    // An odd last byte is the high half of a final word: a payload of 01 02 03 sums to 0x0102 +
    // 0x0300 = 0x0402. The first test keeps length - 14 from wrapping for frames shorter than the
    // header.
    if (length > 14 && ((length - 14) & 1)) {
        csum32 += uint32_t(s->rxmem[length - 1]) << 8;
    }
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
    while (csum32 >> 16) {
        csum32 = (csum32 & 0xffff) + (csum32 >> 16);
    }

    uint32_t app[CONTROL_PAYLOAD_WORDS] = {};
    app[0] = 5u << 28;
    app[1] = 0;
    app[2] = 0x40;
    if (broadcast) {
        app[2] |= 1 << 3;
        s->stats_rx_bcast++;
    } else if (multicast) {
        app[2] |= 1;
        if (ip_multicast) {
            app[2] |= 1 << 1;
        }
        s->stats_rx_mcast++;
    }
    app[3] = csum32;
    // Carries the length as stored, after any cut and with the check bytes if they are in band.
    app[4] = uint32_t(length) & 0xffff;
    // The control words travel little-endian, whatever the byte order of the host.
    for (unsigned i = 0; i < CONTROL_PAYLOAD_WORDS; i++) {
        store_le<uint32_t>(s->rxapp + 4 * i, app[i]);
    }
    // Counts the delivered length, so the four check bytes are included when RCW1_FCS is set.
    s->stats_rx_bytes += length;
    s->stats_rx++;
    s->rxsize = uint32_t(length);
    s->rxpos = 0;
    // Sizes and position must be in place before the notify, which works from them alone; while
    // either size is nonzero, eth_rx turns further frames away.
    s->rxappsize = CONTROL_PAYLOAD_SIZE;
    axienet_eth_rx_notify(s);
    enet_update_irq(s);
    return ssize_t(size);
}

// ---- Transmit ----

size_t xilinx_axienet_control_stream_push(XilinxAXIEnetStreamSink* cs, std::span<const uint8_t> buf, bool eop) {
    XilinxAXIEnet* s = cs->enet;
    // The DMA engine is the guest's: a wrong payload is its mistake, and the device goes on.
    if (!eop || buf.size() != CONTROL_PAYLOAD_SIZE) {
        log_guest_error("AXI Enet requires %d byte control stream payload\n", int(CONTROL_PAYLOAD_SIZE));
        // All bytes are reported as taken so that the engine does not offer them again. The words
        // of the previous payload stay in force.
        return buf.size();
    }
    for (unsigned i = 0; i < CONTROL_PAYLOAD_WORDS; i++) {
        s->hdr[i] = load_le<uint32_t>(&buf[4 * i]);
    }
    return buf.size();
}

// Returns the full size on every path, dropped data included, so the engine has nothing to push
// again. Fragments collect in txmem until one comes with eop set.
size_t xilinx_axienet_data_stream_push(XilinxAXIEnetStreamSink* ds, std::span<const uint8_t> buf, bool eop) {
    XilinxAXIEnet* s = ds->enet;
    const size_t size = buf.size();
    if (!(s->tc & TC_TX)) {
        return size;
    }
    // Checked before the copy, so txpos cannot pass the end of txmem. A frame that gets too long
    // is given up together with what was gathered.
    if (s->txpos + size > s->c_txmem) {
        log_guest_error("xlnx.axi-ethernet: Packet larger than txmem\n");
        s->txpos = 0;
        return size;
    }
    std::memcpy(s->txmem.data() + s->txpos, buf.data(), size);
    s->txpos += uint32_t(size);
    if (!eop) {
        return size;
    }
    const size_t frame_len = s->txpos;
    uint8_t* frame = s->txmem.data();
    // Cleared ahead of the early return below, so the next frame starts at the front of txmem on
    // either path; frame_len keeps the length.
    s->txpos = 0;

    if (!(s->tc & TC_JUM) && !(s->tc & TC_VLAN) && frame_len > 1518 && frame_len <= 1522) {
        return size;
    }
    // Bit 0 of word 0 asks for the checksum. Word 1 holds the start of the sum in its upper half
    // and the place to store it in its lower half: 0x00220032 sums from byte 34 and stores at byte
    // 50.
    if (s->hdr[0] & 1) {
        const unsigned start_off = s->hdr[1] >> 16;
        const unsigned write_off = s->hdr[1] & 0xffff;
        // The sum goes in only where the frame has room for it.
        if (start_off < frame_len && write_off + 2 <= frame_len) {
            uint32_t tmp_csum = net_checksum_add(frame_len - start_off, frame + start_off);
            // The guest's seed, for instance the sum of a pseudo-header, joins before the sum is
            // folded and complemented.
            tmp_csum += s->hdr[2] & 0xffff;
            const uint16_t csum = net_checksum_finish(tmp_csum);
            // Stored byte by byte, high byte first, since write_off may be odd.
            frame[write_off] = uint8_t(csum >> 8);
            frame[write_off + 1] = uint8_t(csum);
        }
    }
    trace_xilinx_axienet_transmit(frame_len);
    zova_send_packet(zova_get_queue(s->nic), frame, frame_len);
    s->stats_tx_bytes += frame_len;
    s->regs[R_IS] |= IS_TX_COMPLETE;
    enet_update_irq(s);
    return size;
}

constexpr NetClientInfo net_xilinx_enet_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = eth_rx,
};

void xilinx_enet_realize(XilinxAXIEnet* s, Error** errp) {
    // eth_rx subtracts 4 from this unsigned size; a smaller value would wrap and let its copy run
    // past the buffer.
    if (s->c_rxmem < 4) {
        error_set_msg(errp, "%s: 'rxmem' must be at least 4", TYPE_XILINX_AXI_ENET);
        return;
    }
    object_property_add_link(&s->rx_data_dev, "enet", TYPE_XILINX_AXI_ENET, &s->rx_data_dev.enet,
                             object_property_allow_set_link, OBJ_PROP_LINK_WEAK);
    object_property_add_link(&s->rx_control_dev, "enet", TYPE_XILINX_AXI_ENET, &s->rx_control_dev.enet,
                             object_property_allow_set_link, OBJ_PROP_LINK_WEAK);
    // The push functions reach the device through enet, so realize fails when either link cannot
    // be set.
    if (!object_property_set_link(&s->rx_data_dev, "enet", s, errp) ||
        !object_property_set_link(&s->rx_control_dev, "enet", s, errp)) {
        return;
    }
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_xilinx_enet_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());

    tdk_init(&s->phy);
    // The mask keeps the slot within the bus: an address of 39 lands in slot 7.
    s->mdio_bus.devs[s->c_phyaddr & 31] = &s->phy;
    // Allocated here and not at init, because the sizes are properties and are settled by now.
    s->rxmem.assign(s->c_rxmem, 0);
    s->txmem.assign(s->c_txmem, 0);
}

void xilinx_enet_unrealize(XilinxAXIEnet* s) {
    zova_del_nic(s->nic);
    s->nic = nullptr;
}

// Creates what others connect to, namely the two sinks, the interrupt line and the register
// window. Nothing here may depend on a property, as those are set after init.
void xilinx_enet_init(XilinxAXIEnet* s) {
    object_initialize_child(s, "axistream-connected-target", &s->rx_data_dev, TYPE_XILINX_AXI_ENET_DATA_STREAM);
    object_initialize_child(s, "axistream-control-connected-target", &s->rx_control_dev,
                            TYPE_XILINX_AXI_ENET_CONTROL_STREAM);
    sysbus_init_irq(s, &s->irq);
    // The window reaches beyond the multicast table, the last register block, which ends at
    // 0x21000.
    memory_region_init_with_ops(&s->iomem, s, &enet_ops, s, "enet", 0x40000);
    sysbus_init_mmio(s, &s->iomem);
}

// The two stream links have to name the DMA engine's sinks, since axienet_eth_rx_notify pushes
// received frames to them.
constexpr Property xilinx_enet_properties[] = {
    PROPERTY(XilinxAXIEnet, c_phyaddr, "phyaddr", 7),
    PROPERTY(XilinxAXIEnet, c_rxmem, "rxmem", 0x1000),
    PROPERTY(XilinxAXIEnet, c_txmem, "txmem", 0x1000),
    PROPERTY_AS(XilinxAXIEnet, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(XilinxAXIEnet, conf.peers, "netdev"),
    PROPERTY_LINK(XilinxAXIEnet, tx_data_dev, "axistream-connected", TYPE_STREAM_SINK),
    PROPERTY_LINK(XilinxAXIEnet, tx_control_dev, "axistream-control-connected", TYPE_STREAM_SINK),
};

void xilinx_enet_class_init(DeviceClass* dc) {
    dc->realize = hook<xilinx_enet_realize>;
    dc->unrealize = hook<xilinx_enet_unrealize>;
    device_class_set_props(dc, xilinx_enet_properties);
    dc->reset = xilinx_axienet_dev_reset;
}

void xilinx_enet_control_stream_class_init(ObjectClass* klass) {
    STREAM_SINK_CLASS(klass)->push = hook<xilinx_axienet_control_stream_push>;
}

void xilinx_enet_data_stream_class_init(ObjectClass* klass) {
    STREAM_SINK_CLASS(klass)->push = hook<xilinx_axienet_data_stream_push>;
}

const TypeRegistration<XilinxAXIEnet> xilinx_enet_type{{
    .name = TYPE_XILINX_AXI_ENET,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xilinx_enet_init>,
    .class_init = hook<xilinx_enet_class_init>,
}};

// Both sinks share one struct but need a type each, because the push function belongs to the class
// and data and control are handled differently.
const TypeRegistration<XilinxAXIEnetStreamSink> xilinx_enet_data_stream_type{{
    .name = TYPE_XILINX_AXI_ENET_DATA_STREAM,
    .parent = TYPE_OBJECT,
    .class_init = hook<xilinx_enet_data_stream_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

const TypeRegistration<XilinxAXIEnetStreamSink> xilinx_enet_control_stream_type{{
    .name = TYPE_XILINX_AXI_ENET_CONTROL_STREAM,
    .parent = TYPE_OBJECT,
    .class_init = hook<xilinx_enet_control_stream_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

}  // namespace
}  // namespace zova
