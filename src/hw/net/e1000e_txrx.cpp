// The 82574 core's transmit and receive rings: descriptors in guest memory, frames through the packet builder
// and parser, receive steering, checksum and VLAN status, and the statistics of both directions.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "hw/net/e1000e_core.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "machine/memory/map_budget.h"

namespace zova {

ZOVA_TRACE_EVENT(e1000e_tx_disabled, "TX Disabled");
ZOVA_TRACE_EVENT(e1000e_tx_descr, "%p : %x %x");
ZOVA_TRACE_EVENT(e1000e_wrn_no_snap_support, "WARNING: Guest requested TX SNAP header update which is not supported");
ZOVA_TRACE_EVENT(e1000e_wrn_no_ts_support, "WARNING: Guest requested TX timestamping which is not supported");

ZOVA_TRACE_EVENT(e1000e_rx_receive_iov, "Received vector of %d fragments");
ZOVA_TRACE_EVENT(e1000e_rx_flt_vlan_match, "VID %u matched");
ZOVA_TRACE_EVENT(e1000e_rx_flt_vlan_mismatch, "VID %u mismatched");
ZOVA_TRACE_EVENT(e1000e_rx_flt_dropped, "Received packet dropped by RX filter");
ZOVA_TRACE_EVENT(e1000e_rx_rss_started, "Starting RSS processing");
ZOVA_TRACE_EVENT(e1000e_rx_rss_disabled, "RSS is disabled");
ZOVA_TRACE_EVENT(e1000e_rx_rss_ip4, "RSS IPv4: fragment %d, tcp %d, mrqc 0x%X, tcpipv4 enabled %d, ipv4 enabled %d");
ZOVA_TRACE_EVENT(e1000e_rx_rss_ip6_rfctl, "RSS IPv6: rfctl 0x%X, ex_dis: %d, new_ex_dis: %d");
ZOVA_TRACE_EVENT(
    e1000e_rx_rss_ip6,
    "RSS IPv6: ex_dis %d, new_ex_dis %d, has_ext_hdrs %d, ex_src_valid %d, ex_dst_valid %d, fragment %d, tcp %d, mrqc 0x%X, tcpipv6 enabled %d, ipv6ex enabled %d, ipv6 enabled %d");
ZOVA_TRACE_EVENT(e1000e_rx_rss_type, "RSS type is %u");
ZOVA_TRACE_EVENT(e1000e_rx_rss_dispatched_to_queue, "Packet with RSS hash 0x%x dispatched to queue %d");
ZOVA_TRACE_EVENT(e1000e_ring_free_space, "ring #%d: LEN: %u, DH: %u, DT: %u");
ZOVA_TRACE_EVENT(e1000e_rx_has_buffers, "ring #%d: free descr: %u, packet size %zu, descr buffer size %u");
ZOVA_TRACE_EVENT(e1000e_rx_descr, "Next RX descriptor: ring #%d, PA: 0x%lx, length: %u");
ZOVA_TRACE_EVENT(e1000e_rx_desc_ps_read, "buffers: [0x%lx, 0x%lx, 0x%lx, 0x%lx]");
ZOVA_TRACE_EVENT(e1000e_rx_null_descriptor, "Null RX descriptor!!");
ZOVA_TRACE_EVENT(e1000e_rx_desc_buff_write, "buffer #%u, addr: 0x%lx, offset: %u, from: %p, length: %u");
ZOVA_TRACE_EVENT(e1000e_rx_desc_ps_write, "bytes written: [%u, %u, %u, %u]");
ZOVA_TRACE_EVENT(e1000e_rx_written_to_guest, "Received packet written to guest (ICR causes %u)");
ZOVA_TRACE_EVENT(e1000e_rx_not_written_to_guest, "Received packet NOT written to guest (ICR causes %u)");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_protocols, "protocols: ip4: %d, ip6: %d, l4hdr: %d");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_vlan, "VLAN tag is 0x%X");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_rss, "RSS data: rss: 0x%X, mrq: 0x%X");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_ip_id, "the IPv4 ID is 0x%X");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_ack, "the packet is TCP ACK");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_ipv6_filtering_disabled, "IPv6 RX filtering disabled by RFCTL");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_pkt_type, "the packet type is %u");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_ipv6_sum_disabled, "IPv6 RX checksummimg disabled by RFCTL");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_no_virthdr, "the packet has no virt-header");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_virthdr_no_csum_info, "virt-header does not contain checksum info");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_status_flags, "status_flags is 0x%X");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_l3_cso_disabled, "IP4 CSO is disabled");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_l4_cso_disabled, "TCP/UDP CSO is disabled");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_l3_csum_validation_failed, "Cannot validate L3 checksum");
ZOVA_TRACE_EVENT(e1000e_rx_metadata_l4_csum_validation_failed, "Cannot validate L4 checksum");
ZOVA_TRACE_EVENT(e1000e_rx_can_recv, "Can receive");
ZOVA_TRACE_EVENT(e1000e_rx_can_recv_rings_full, "Cannot receive: all rings are full");
ZOVA_TRACE_EVENT(e1000e_rx_start_recv, "Start receiving");
ZOVA_TRACE_EVENT(e1000e_rx_set_rdt, "Setting RDT[%d] = %u");
ZOVA_TRACE_EVENT(e1000e_rx_set_rctl, "RCTL = 0x%x");
ZOVA_TRACE_EVENT(e1000e_rx_desc_buff_sizes, "buffer sizes: [%u, %u, %u, %u]");
ZOVA_TRACE_EVENT(e1000e_rx_desc_len, "RX descriptor length: %u");

namespace {

// Causes.
constexpr uint32_t E1000_ICR_TXDW = 0x00000001;
constexpr uint32_t E1000_ICR_TXQE = 0x00000002;
constexpr uint32_t E1000_ICR_RXDMT0 = 0x00000010;
constexpr uint32_t E1000_ICR_RXO = 0x00000040;
constexpr uint32_t E1000_ICR_RXT0 = 0x00000080;
constexpr uint32_t E1000_ICR_SRPD = 0x00010000;
constexpr uint32_t E1000_ICR_ACK = 0x00020000;
// Shifted left by the queue number when raised, so queue 1 uses the next bit up. Queue 0 gives
// 0x00100000 and queue 1 gives 0x00200000. E1000_ICR_TXQ0 is used the same way.
constexpr uint32_t E1000_ICR_RXQ0 = 0x00100000;
constexpr uint32_t E1000_ICR_TXQ0 = 0x00400000;

constexpr uint32_t E1000_TCTL_EN = 1u << 1;
// Lives in TARC0 or TARC1. The tail write, the TCTL write and the bottom half each test it before
// they call e1000e_start_xmit, which itself checks only TCTL.EN.
constexpr uint32_t E1000_TARC_ENABLE = 1u << 10;
constexpr uint32_t E1000_IVAR_TX_INT_EVERY_WB = 1u << 31;
constexpr uint32_t E1000_TXD_CMD_SNAP = 1u << 30;
constexpr uint32_t E1000_TXD_STA_TS = 1u << 4;

constexpr uint32_t E1000_RCTL_LBM_MAC = 1u << 6;
constexpr unsigned E1000_RCTL_DTYP_SHIFT = 10;
constexpr uint32_t E1000_RCTL_DTYP_PS = 1u << 10;
constexpr unsigned E1000_RCTL_FLXBUF_SHIFT = 27;

constexpr uint32_t E1000_RFCTL_IPV6_DIS = 1u << 10;
constexpr uint32_t E1000_RFCTL_IPV6_XSUM_DIS = 1u << 11;
constexpr uint32_t E1000_RFCTL_ACK_DIS = 1u << 12;
constexpr uint32_t E1000_RFCTL_ACK_DATA_DIS = 1u << 13;
constexpr uint32_t E1000_RFCTL_IPFRSP_DIS = 1u << 14;
constexpr uint32_t E1000_RFCTL_EXTEN = 1u << 15;
constexpr uint32_t E1000_RFCTL_IPV6_EX_DIS = 1u << 16;
constexpr uint32_t E1000_RFCTL_NEW_IPV6_EXT_DIS = 1u << 17;

constexpr uint32_t E1000_RXCSUM_IPOFLD = 1u << 8;
constexpr uint32_t E1000_RXCSUM_TUOFLD = 1u << 9;
constexpr uint32_t E1000_RXCSUM_PCSD = 1u << 13;

constexpr uint32_t E1000_MRQC_EN_TCPIPV4 = 1u << 16;
constexpr uint32_t E1000_MRQC_EN_IPV4 = 1u << 17;
constexpr uint32_t E1000_MRQC_EN_TCPIPV6 = 1u << 18;
constexpr uint32_t E1000_MRQC_EN_IPV6EX = 1u << 19;
constexpr uint32_t E1000_MRQC_EN_IPV6 = 1u << 20;

// Receive status word.
constexpr uint32_t E1000_RXD_STAT_UDPCS = 1u << 4;
constexpr uint32_t E1000_RXD_STAT_TCPCS = 1u << 5;
constexpr uint32_t E1000_RXD_STAT_IPCS = 1u << 6;
constexpr uint32_t E1000_RXD_STAT_IPIDV = 1u << 9;
constexpr uint32_t E1000_RXD_STAT_ACK = 1u << 15;
constexpr unsigned E1000_RXD_PKT_TYPE_SHIFT = 16;
// The error bits sit in the top byte of the status word, so a legacy descriptor gets them by a
// shift of 24. This one, bit 29, becomes bit 5 of the legacy error byte.
constexpr uint32_t E1000_RXDEXT_STATERR_TCPE = 1u << 29;
constexpr uint32_t E1000_RXDEXT_STATERR_IPE = 1u << 30;
constexpr uint16_t E1000_RXDPS_HDRSTAT_HDRSP = 1u << 15;

// Values the guest reads in the status word from bit 16 upwards, so they are fixed by the
// descriptor format and cannot be renumbered.
enum PacketType : uint32_t { PKT_NONE = 0, PKT_IP4 = 1, PKT_IP4_XDP = 2, PKT_IP6 = 5, PKT_IP6_XDP = 6 };

// These numbers do two jobs: they go to the guest in the low bits of the descriptor's mrq field,
// and they index hash_types in rss_parse_packet. A changed or added value needs the table changed
// with it.
enum RssType : uint32_t {
    RSS_NONE = 0,
    RSS_IPV4_TCP = 1,
    RSS_IPV4 = 2,
    RSS_IPV6_TCP = 3,
    RSS_IPV6EX = 4,
    RSS_IPV6 = 5
};

// Also the length of core->rxbuf_sizes, which write_to_rx_buffers indexes with the same counter.
constexpr size_t MAX_PS_BUFFERS = 4;
// The Ethernet minimum of 64 bytes less the 4 bytes of CRC, which incoming frames do not carry
// here.
constexpr size_t MIN_FRAME = 60;
// Two addresses of 6 bytes, the 4-byte VLAN tag and the 2-byte type behind it. receive_filter
// reads the tag at offset 14, so it needs this much in one piece.
constexpr size_t FILTER_HEADER = 18;

// With MSI-X on, causes are raised per queue; without it, the general TXDW and RXT0 causes are
// raised instead.
bool msix_on(E1000ECore* core) { return msix_enabled(core->owner); }
E1000MacRegs macregs(E1000ECore* core) { return core->mac; }

// ---- Rings ----

struct Ring {
    // Indexes into core->mac, not values: each use reads the register afresh, so a ring holds no
    // state of its own.
    unsigned dh, dt, dlen, dbah, dbal;
    unsigned idx;
};

// Ordered by queue number: e1000e_start_xmit takes its ring number as the index here and into
// core->tx and tx_waiting, and tarc_of follows the same order.
constexpr Ring tx_rings[E1000E_NUM_QUEUES] = {
    {TDH, TDT, TDLEN, TDBAH, TDBAL, 0},
    {TDH1, TDT1, TDLEN1, TDBAH1, TDBAL1, 1},
};
constexpr Ring rx_rings[E1000E_NUM_QUEUES] = {
    {RDH, RDT, RDLEN, RDBAH, RDBAL, 0},
    {RDH1, RDT1, RDLEN1, RDBAH1, RDBAL1, 1},
};
constexpr unsigned tarc_of[E1000E_NUM_QUEUES] = {TARC0, TARC1};
/// What one pass over a transmit ring takes before it lets the machine run again: a full ring is 65535 descriptors with
/// up to 64 KiB of buffer each, otherwise all sent within the tail write that starts them. A pass also ends once its
/// DMA has changed the memory map often enough. The head stays where the pass stopped meanwhile.
constexpr uint32_t TX_DESCRIPTORS_PER_PASS = 4096;
// Tested before a descriptor is read, so a pass can go over by one buffer. Sixteen buffers of
// 65535 bytes make 1048560, still 16 short of the limit, and a seventeenth is taken before the
// pass ends.
constexpr uint32_t TX_BYTES_PER_PASS = 1u << 20;

uint64_t ring_base(E1000ECore* core, const Ring& r) { return (uint64_t(core->mac[r.dbah]) << 32) + core->mac[r.dbal]; }

// The head counts units of 16 bytes whatever the descriptor format. A 32-byte receive descriptor
// therefore spans two units, and its address comes out right only because ring_advance moves by
// two for it.
uint64_t ring_head_descr(E1000ECore* core, const Ring& r) {
    return ring_base(core, r) + 16 * uint64_t(core->mac[r.dh]);
}

// Moves the head by `count` units of 16 bytes and wraps it to 0 at the ring's end. With a length
// of 4096 bytes there are 256 units: a step from 255 gives 256 * 16 = 4096, which is not below the
// length, so the head restarts at 0.
void ring_advance(E1000ECore* core, const Ring& r, unsigned count) {
    core->mac[r.dh] += count;
    if (uint64_t(core->mac[r.dh]) * 16 >= core->mac[r.dlen]) {
        core->mac[r.dh] = 0;
    }
}

// The number of 16-byte units from head to tail, which the device may still use. With 256 units,
// head 250 and tail 10, the result is 256 + 10 - 250 = 16. Equal head and tail give 0, so a guest
// can hand over at most one unit less than the whole ring.
uint32_t ring_free_descr_num(E1000ECore* core, const Ring& r) {
    const uint32_t* mac = core->mac;
    trace_e1000e_ring_free_space(int(r.idx), mac[r.dlen], mac[r.dh], mac[r.dt]);
    if (mac[r.dh] <= mac[r.dt]) {
        return mac[r.dt] - mac[r.dh];
    }
    return mac[r.dlen] / 16 + mac[r.dt] - mac[r.dh];
}

// A tail at or beyond the ring's end also counts as empty. The head wraps before it could ever
// reach such a tail, so the loops over the ring would otherwise have no end. A length of 0 makes
// the second test true for each tail value, so an unconfigured ring is empty as well.
bool ring_empty(E1000ECore* core, const Ring& r) {
    return core->mac[r.dh] == core->mac[r.dt] || core->mac[r.dt] >= core->mac[r.dlen] / 16;
}

bool ring_enabled(E1000ECore* core, const Ring& r) { return core->mac[r.dlen] > 0; }

uint32_t ring_len(E1000ECore* core, const Ring& r) { return core->mac[r.dlen]; }

// ---- Transmit ----

enum class TxKind { legacy, context, data };

// The type bit has a meaning only under DEXT, so DEXT is tested first; a descriptor without it is
// legacy whatever its type bit holds.
TxKind tx_kind(uint32_t dword2) {
    if (!(dword2 & E1000_TXD_CMD_DEXT)) {
        return TxKind::legacy;
    }
    return (dword2 & E1000_TXD_DTYP_D) ? TxKind::data : TxKind::context;
}

// Prepares the packet for segmentation or checksums just before it is sent. Segmentation needs two
// consents: `tse` from the last context descriptor and `cptse` from the packet's own data
// descriptors. It then covers the checksums too, so the POPTS bits are looked at only without it.
bool setup_tx_offloads(E1000ECore* core, E1000ETxContext* tx) {
    if (tx->props.tse && tx->cptse) {
        net_tx_pkt_build_vheader(tx->tx_pkt, true, true, tx->props.mss);
        net_tx_pkt_update_ip_checksums(tx->tx_pkt);
        e1000x_inc_reg_if_not_full(macregs(core), TSCTC);
        return true;
    }
    if (tx->sum_needed & E1000_TXD_POPTS_TXSM) {
        net_tx_pkt_build_vheader(tx->tx_pkt, false, true, 0);
    }
    if (tx->sum_needed & E1000_TXD_POPTS_IXSM) {
        net_tx_pkt_update_ip_hdr_checksum(tx->tx_pkt);
    }
    return true;
}

// Sends a parsed packet, and returns whether the sending worked, which decides if it is counted.
// The ring number is cut to the last subqueue the back end has: with max_queue_num 0, ring 1 sends
// through subqueue 0 as well.
bool tx_pkt_send(E1000ECore* core, E1000ETxContext* tx, unsigned queue_index) {
    const int target = std::min(int(queue_index), core->max_queue_num);
    NetClientState* queue = zova_get_subqueue(core->owner_nic, target);
    setup_tx_offloads(core, tx);
    net_tx_pkt_dump(tx->tx_pkt);
    // Either loopback setting is enough, the one in the PHY or the one in RCTL. The packet then
    // goes back into the receive side of the same queue and not to the network.
    if ((core->phy[0][MII_BMCR] & MII_BMCR_LOOPBACK) || (core->mac[RCTL] & E1000_RCTL_LBM_MAC)) {
        return net_tx_pkt_send_loopback(tx->tx_pkt, queue);
    }
    return net_tx_pkt_send(tx->tx_pkt, queue);
}

// Must run before the packet is reset, as length and type are read from it. The register order in
// ptc_regs is what e1000x_increase_size_stats relies on to pick a size class.
void on_tx_done_update_stats(E1000ECore* core, NetTxPkt* tx_pkt) {
    static constexpr unsigned ptc_regs[] = {PTC64, PTC127, PTC255, PTC511, PTC1023, PTC1522};
    E1000MacRegs mac = macregs(core);
    const uint32_t tot_len = net_tx_pkt_get_total_len(tx_pkt);
    e1000x_increase_size_stats(mac, ptc_regs, tot_len);
    e1000x_inc_reg_if_not_full(mac, TPT);
    e1000x_grow_8reg_if_not_full(mac, TOTL, tot_len);
    switch (net_tx_pkt_get_packet_type(tx_pkt)) {
    case ETH_PKT_BCAST: e1000x_inc_reg_if_not_full(mac, BPTC); break;
    case ETH_PKT_MCAST: e1000x_inc_reg_if_not_full(mac, MPTC); break;
    default: break;
    }
    // The "good" counters are copies of the totals, because a packet reaches this point only after
    // it was sent.
    mac[GPTC] = mac[TPT];
    mac[GOTCL] = mac[TOTL];
    mac[GOTCH] = mac[TOTH];
}

// Gathers the descriptors of one packet in `tx` and sends it at the one marked EOP. The context
// belongs to the ring and outlives the call, so a packet whose descriptors fall into two passes,
// or two tail writes, is still put together.
void process_tx_desc(E1000ECore* core, E1000ETxContext* tx, const e1000_tx_desc* dp, unsigned queue_index) {
    const uint32_t dword2 = dp->lower;
    const uint32_t dword3 = dp->upper;
    switch (tx_kind(dword2)) {
    case TxKind::context: {
        e1000_context_desc context;
        // A context descriptor has the same size as a data descriptor but its own layout, so the
        // bytes are reinterpreted by a copy. It only updates the offload settings, which stay for
        // the packets behind it, and adds no data to the packet.
        memcpy(&context, dp, sizeof context);
        e1000x_read_tx_ctx_descr(&context, &tx->props);
        if (dword2 & E1000_TXD_CMD_SNAP) {
            trace_e1000e_wrn_no_snap_support();
        }
        return;
    }
    case TxKind::data:
        // The POPTS byte is bits 8 to 15 of the upper word; the cast drops the VLAN tag above it.
        // For example 0x00640300 gives 0x03, with the tag 0x0064 left out.
        tx->sum_needed = uint8_t(dword3 >> 8);
        tx->cptse = (dword2 & E1000_TXD_CMD_TSE) != 0;
        if (dword3 & E1000_TXD_STA_TS) {
            trace_e1000e_wrn_no_ts_support();
        }
        break;
    case TxKind::legacy:
        if (dword3 & E1000_TXD_STA_TS) {
            trace_e1000e_wrn_no_ts_support();
        }
        tx->cptse = false;
        break;
    }

    // Once a fragment cannot be added, skip_cp keeps the packet's remaining fragments out too, and
    // nothing of it is sent. The later descriptors are still consumed and written back, so the
    // guest gets its ring space back.
    if (!tx->skip_cp && !net_tx_pkt_add_raw_fragment(tx->tx_pkt, dp->buffer_addr, dword2 & 0xffff)) {
        tx->skip_cp = true;
    }

    if (!(dword2 & E1000_TXD_CMD_EOP)) {
        return;
    }
    if (!tx->skip_cp && net_tx_pkt_parse(tx->tx_pkt)) {
        // Both the device-wide setting and this descriptor must ask for a tag. The tag comes from
        // the upper word of the EOP descriptor, and the EtherType from VET.
        if (e1000x_vlan_enabled(macregs(core)) && e1000x_is_vlan_txd(dword2)) {
            net_tx_pkt_setup_vlan_header_ex(tx->tx_pkt, uint16_t(dword3 >> 16), uint16_t(core->mac[VET]));
        }
        if (tx_pkt_send(core, tx, queue_index)) {
            on_tx_done_update_stats(core, tx->tx_pkt);
        }
    }
    // Reached for sent, failed and skipped packets alike. Without this, a dropped packet would
    // also suppress the next one, and its checksum requests would carry over to a legacy
    // descriptor, which sets no sum_needed of its own.
    tx->skip_cp = false;
    net_tx_pkt_reset(tx->tx_pkt);
    tx->sum_needed = 0;
    tx->cptse = false;
}

// Marks a descriptor done in guest memory and returns the cause to raise, or 0 if neither the
// descriptor nor IVAR asks for a write-back. `ide` is changed only by descriptors that are written
// back, so the last of these in a pass decides whether the interrupt may be delayed.
uint32_t txdesc_writeback(E1000ECore* core, uint64_t base, e1000_tx_desc* dp, bool* ide, unsigned queue_index) {
    const uint32_t dword2 = dp->lower;
    if (!(dword2 & E1000_TXD_CMD_RS) && !(core->mac[IVAR] & E1000_IVAR_TX_INT_EVERY_WB)) {
        return 0;
    }
    *ide = (dword2 & E1000_TXD_CMD_IDE) != 0;
    const le32 upper = uint32_t(dp->upper) | E1000_TXD_STAT_DD;
    dp->upper = upper;
    // Only the upper word goes back, so the buffer address and the command bits in guest memory
    // stay as the guest wrote them.
    pci_dma_write(core->owner, base + offsetof(e1000_tx_desc, upper), &upper, sizeof upper);
    return msix_on(core) ? E1000_ICR_TXQ0 << queue_index : E1000_ICR_TXDW;
}

// ---- Receive ----

void set_packet_type(NetRxPkt* pkt, const uint8_t* destination) {
    net_rx_pkt_set_packet_type(pkt, get_eth_packet_type(destination));
}

// Decides whether a frame is accepted. `buf` must hold the first FILTER_HEADER bytes, and the
// packet type must already be set in rx_pkt. The VLAN test comes first, so a tagged frame with an
// unlisted VLAN is refused even in promiscuous mode.
bool receive_filter(E1000ECore* core, const uint8_t* buf) {
    uint32_t* mac = core->mac;
    if (e1000x_is_vlan_packet(buf, uint16_t(mac[VET])) && e1000x_vlan_rx_filter_enabled(macregs(core))) {
        const uint16_t vid = load_be<uint16_t>(buf + 14);
        // VFTA is a bitmap of 4096 VLANs in 128 words. VLAN 100 is word 100 >> 5 = 3, bit 100 & 31
        // = 4. The masks also drop the priority bits above the 12-bit identifier, which are still
        // in `vid`.
        const uint32_t vfta = mac[VFTA + ((vid >> 5) & 0x7f)];
        if (!(vfta & (1u << (vid & 0x1f)))) {
            trace_e1000e_rx_flt_vlan_mismatch(vid);
            return false;
        }
        trace_e1000e_rx_flt_vlan_match(vid);
    }
    switch (net_rx_pkt_get_packet_type(core->rx_pkt.get())) {
    case ETH_PKT_UCAST:
        if (mac[RCTL] & E1000_RCTL_UPE) {
            return true;
        }
        break;
    case ETH_PKT_BCAST:
        if (mac[RCTL] & E1000_RCTL_BAM) {
            return true;
        }
        break;
    case ETH_PKT_MCAST:
        if (mac[RCTL] & E1000_RCTL_MPE) {
            return true;
        }
        break;
    }
    // Frames that no promiscuous or broadcast setting let through still get a chance by the
    // address filters.
    return e1000x_rx_group_filter(macregs(core), buf);
}

// The defaults describe a frame that is not hashed: queue 0, hash 0. `enabled` tells whether
// hashing was on at all, and it stays true for a frame whose protocol gives no hash.
struct RssInfo {
    bool enabled = false;
    uint32_t hash = 0;
    uint32_t type = RSS_NONE;
    unsigned queue = 0;
};

// Takes three registers. PCSD is needed because the hash shares its descriptor field with the IPv4
// ID, and EXTEN because the legacy descriptor has no such field.
bool rss_enabled(E1000ECore* core) {
    const uint32_t* mac = core->mac;
    return (mac[MRQC] & 3) == 1 && (mac[RXCSUM] & E1000_RXCSUM_PCSD) && (mac[RFCTL] & E1000_RFCTL_EXTEN);
}

// Picks the most specific hash that MRQC enables and the frame allows. A TCP frame falls back to
// the plain IP hash when the TCP one is off. So does a fragment, since the ports are not in each
// fragment and one datagram would be spread over both queues.
uint32_t rss_get_hash_type(E1000ECore* core, NetRxPkt* pkt) {
    const uint32_t* mac = core->mac;
    bool isip4, isip6, isudp, istcp;
    net_rx_pkt_get_protocols(pkt, &isip4, &isip6, &isudp, &istcp);
    if (isip4) {
        const bool fragment = net_rx_pkt_get_ip4_info(pkt)->fragment;
        trace_e1000e_rx_rss_ip4(fragment, istcp, mac[MRQC], bool(mac[MRQC] & E1000_MRQC_EN_TCPIPV4),
                                bool(mac[MRQC] & E1000_MRQC_EN_IPV4));
        if (istcp && !fragment && (mac[MRQC] & E1000_MRQC_EN_TCPIPV4)) {
            return RSS_IPV4_TCP;
        }
        if (mac[MRQC] & E1000_MRQC_EN_IPV4) {
            return RSS_IPV4;
        }
    } else if (isip6) {
        const EthIp6HdrInfo* ip6info = net_rx_pkt_get_ip6_info(pkt);
        const bool ex_dis = mac[RFCTL] & E1000_RFCTL_IPV6_EX_DIS;
        const bool new_ex_dis = mac[RFCTL] & E1000_RFCTL_NEW_IPV6_EXT_DIS;
        trace_e1000e_rx_rss_ip6_rfctl(mac[RFCTL], ex_dis, new_ex_dis);
        trace_e1000e_rx_rss_ip6(ex_dis, new_ex_dis, ip6info->has_ext_hdrs, ip6info->rss_ex_src_valid,
                                ip6info->rss_ex_dst_valid, ip6info->fragment, istcp, mac[MRQC],
                                bool(mac[MRQC] & E1000_MRQC_EN_TCPIPV6), bool(mac[MRQC] & E1000_MRQC_EN_IPV6EX),
                                bool(mac[MRQC] & E1000_MRQC_EN_IPV6));
        // Extension headers can bar an IPv6 frame from the first two hash types only. The plain
        // IPv6 type below is still open to it, if MRQC enables it.
        const bool excluded = (ex_dis && ip6info->has_ext_hdrs) ||
                              (new_ex_dis && (ip6info->rss_ex_dst_valid || ip6info->rss_ex_src_valid));
        if (!excluded) {
            if (istcp && !ip6info->fragment && (mac[MRQC] & E1000_MRQC_EN_TCPIPV6)) {
                return RSS_IPV6_TCP;
            }
            if (mac[MRQC] & E1000_MRQC_EN_IPV6EX) {
                return RSS_IPV6EX;
            }
        }
        if (mac[MRQC] & E1000_MRQC_EN_IPV6) {
            return RSS_IPV6;
        }
    }
    return RSS_NONE;
}

// Computes the hash and turns it into a receive queue by way of the redirection table. Each early
// return leaves the frame on queue 0.
RssInfo rss_parse_packet(E1000ECore* core, NetRxPkt* pkt) {
    RssInfo info;
    if (!rss_enabled(core)) {
        trace_e1000e_rx_rss_disabled();
        return info;
    }
    trace_e1000e_rx_rss_started();
    info.enabled = true;
    info.type = rss_get_hash_type(core, pkt);
    trace_e1000e_rx_rss_type(info.type);
    if (info.type == RSS_NONE) {
        return info;
    }
    // Indexed by RssType. Entry 0 is only a filler, because RSS_NONE has returned above.
    static constexpr NetRxPktRssType hash_types[] = {
        NetRxPktRssType::ip4,        NetRxPktRssType::ip4_tcp, NetRxPktRssType::ip4,
        NetRxPktRssType::ip6_ex_tcp, NetRxPktRssType::ip6_ex,  NetRxPktRssType::ip6,
    };
    uint8_t key[40];
    for (unsigned i = 0; i < 10; i++) {
        // The key is a string of bytes, with the low byte of each register first. Storing it
        // explicitly in little-endian order gives the same hash on hosts of either byte order.
        store_le<uint32_t>(key + 4 * i, core->mac[RSSRK + i]);
    }
    info.hash = net_rx_pkt_calc_rss_hash(pkt, hash_types[info.type], key);
    // The low 7 bits choose one of 128 table bytes, packed four to a register, and the top bit of
    // that byte is the queue. A hash ending in 0x45 means entry 69: register 69 / 4 = 17, byte 1,
    // thus a shift by 8.
    const unsigned entry = info.hash & 0x7f;
    const uint8_t reta_byte = uint8_t(core->mac[RETA + entry / 4] >> (8 * (entry % 4)));
    info.queue = (reta_byte & 0x80) ? 1 : 0;
    return info;
}

// Tells whether the free descriptors can take `total_size` bytes if each is filled completely.
// This is an upper bound for a split frame, which cannot use the spare room in buffer 0, so
// write_packet_to_guest tests the ring again at each descriptor.
bool has_rxbufs(E1000ECore* core, const Ring& r, size_t total_size) {
    const uint32_t units = ring_free_descr_num(core, r);
    const uint32_t per_desc = core->rx_desc_len / 16;
    // rx_desc_len is 0 until RCTL has been written with EN set. There are then no usable buffers,
    // and no division by zero.
    const uint32_t bufs = per_desc ? units / per_desc : 0;
    trace_e1000e_rx_has_buffers(int(r.idx), bufs, total_size, core->rx_desc_buf_size);
    return uint32_t(bufs * core->rx_desc_buf_size) >= total_size;
}

bool rx_use_legacy_descriptor(E1000ECore* core) { return !(core->mac[RFCTL] & E1000_RFCTL_EXTEN); }

// The packet-split format is a variant of the extended one, so the bit in RCTL has no effect while
// RFCTL selects legacy descriptors.
bool rx_use_ps_descriptor(E1000ECore* core) {
    return !rx_use_legacy_descriptor(core) && (core->mac[RCTL] & E1000_RCTL_DTYP_PS);
}

/// Where a frame is split, if it is: the header goes alone into buffer 0.
std::optional<size_t> rx_ps_header_length(E1000ECore* core, NetRxPkt* pkt) {
    if (!rx_use_ps_descriptor(core)) {
        return std::nullopt;
    }
    bool isip4, isip6, isudp, istcp;
    net_rx_pkt_get_protocols(pkt, &isip4, &isip6, &isudp, &istcp);
    bool fragment = false;
    if (isip4) {
        fragment = net_rx_pkt_get_ip4_info(pkt)->fragment;
    } else if (isip6) {
        fragment = net_rx_pkt_get_ip6_info(pkt)->fragment;
    } else {
        return std::nullopt;
    }
    // RFCTL can switch off splitting for fragments. Otherwise a fragment is split behind its IP
    // headers, because a transport header need not be present in it.
    if (fragment && (core->mac[RFCTL] & E1000_RFCTL_IPFRSP_DIS)) {
        return std::nullopt;
    }
    // The offsets count from the start of the frame, so they serve directly as the header's
    // length. Untagged TCP over IPv4 without options gives 14 + 20 + 20 = 54.
    const size_t hdr_len =
        (!fragment && (isudp || istcp)) ? net_rx_pkt_get_l5_hdr_offset(pkt) : net_rx_pkt_get_l4_hdr_offset(pkt);
    // A header that does not fit whole into buffer 0 is not split at all; the frame then fills the
    // buffers one after the other.
    if (hdr_len > core->rxbuf_sizes[0] || hdr_len > net_rx_pkt_get_total_len(pkt)) {
        return std::nullopt;
    }
    return hdr_len;
}

// With ACK_DATA_DIS set, only an acknowledgement without data counts; otherwise each TCP frame
// with the ACK flag does. Used for both the descriptor's status bit and the interrupt cause.
bool is_tcp_ack(E1000ECore* core, NetRxPkt* pkt) {
    if (!net_rx_pkt_is_tcp_ack(pkt)) {
        return false;
    }
    return !(core->mac[RFCTL] & E1000_RFCTL_ACK_DATA_DIS) || !net_rx_pkt_has_tcp_data(pkt);
}

// Checks the checksums here when the back end gave no word about them. The "checked" bits and the
// error bits are separate: a wrong checksum sets both, while one that cannot be validated sets
// neither and leaves the check to the guest.
void verify_csum_in_sw(E1000ECore* core, NetRxPkt* pkt, uint32_t* status, bool istcp, bool isudp) {
    bool csum_valid = false;
    if (core->mac[RXCSUM] & E1000_RXCSUM_IPOFLD) {
        if (net_rx_pkt_validate_l3_csum(pkt, &csum_valid)) {
            *status |= E1000_RXD_STAT_IPCS | (csum_valid ? 0 : E1000_RXDEXT_STATERR_IPE);
        } else {
            trace_e1000e_rx_metadata_l3_csum_validation_failed();
        }
    } else {
        trace_e1000e_rx_metadata_l3_cso_disabled();
    }
    if (core->mac[RXCSUM] & E1000_RXCSUM_TUOFLD) {
        if (net_rx_pkt_validate_l4_csum(pkt, &csum_valid)) {
            // UDP reports two bits, TCP just the first of them.
            const uint32_t csum_status = istcp   ? E1000_RXD_STAT_TCPCS
                                         : isudp ? E1000_RXD_STAT_TCPCS | E1000_RXD_STAT_UDPCS
                                                 : 0;
            *status |= csum_status | (csum_valid ? 0 : E1000_RXDEXT_STATERR_TCPE);
        } else {
            trace_e1000e_rx_metadata_l4_csum_validation_failed();
        }
    } else {
        trace_e1000e_rx_metadata_l4_cso_disabled();
    }
}

/// What the last descriptor of a frame reports.
struct RxMetadata {
    // Laid out as in the extended descriptor, with errors in the top bits. write_rx_descr cuts it
    // down to two bytes for the legacy format.
    uint32_t status = 0;
    uint32_t rss = 0;
    uint32_t mrq = 0;
    uint16_t vlan_tag = 0;
    uint16_t ip_id = 0;
};

// Collects what the guest is told about a frame. Descriptors before the last one report only that
// they are done; the protocol, VLAN, hash and checksum results belong to the one with EOP.
RxMetadata build_rx_metadata(E1000ECore* core, NetRxPkt* pkt, bool is_eop, const RssInfo& rss_info) {
    RxMetadata md;
    md.status = E1000_RXD_STAT_DD;
    if (!is_eop) {
        return md;
    }
    md.status |= E1000_RXD_STAT_EOP;
    const uint32_t* mac = core->mac;
    bool isip4, isip6, isudp, istcp;
    net_rx_pkt_get_protocols(pkt, &isip4, &isip6, &isudp, &istcp);
    trace_e1000e_rx_metadata_protocols(isip4, isip6, isudp || istcp);

    if (net_rx_pkt_is_vlan_stripped(pkt)) {
        md.status |= E1000_RXD_STAT_VP;
        md.vlan_tag = net_rx_pkt_get_vlan_tag(pkt);
        trace_e1000e_rx_metadata_vlan(md.vlan_tag);
    }
    // The two halves exclude each other, since hash and IPv4 ID occupy the same four bytes. PCSD
    // selects the hash even when RSS is off, and the fields are then 0.
    if (mac[RXCSUM] & E1000_RXCSUM_PCSD) {
        if (rss_info.enabled) {
            md.rss = rss_info.hash;
            // The queue goes above the type: queue 1 with RSS_IPV4_TCP gives 0x101.
            md.mrq = rss_info.queue << 8 | rss_info.type;
            trace_e1000e_rx_metadata_rss(md.rss, md.mrq);
        }
    } else if (isip4) {
        md.status |= E1000_RXD_STAT_IPIDV;
        md.ip_id = net_rx_pkt_get_ip_id(pkt);
        trace_e1000e_rx_metadata_ip_id(md.ip_id);
    }
    if (istcp && is_tcp_ack(core, pkt)) {
        md.status |= E1000_RXD_STAT_ACK;
        trace_e1000e_rx_metadata_ack();
    }

    uint32_t pkt_type = PKT_NONE;
    if (isip6 && (mac[RFCTL] & E1000_RFCTL_IPV6_DIS)) {
        trace_e1000e_rx_metadata_ipv6_filtering_disabled();
    } else if (isip4 || isip6) {
        pkt_type = (istcp || isudp) ? (isip4 ? PKT_IP4_XDP : PKT_IP6_XDP) : (isip4 ? PKT_IP4 : PKT_IP6);
    }
    trace_e1000e_rx_metadata_pkt_type(pkt_type);
    md.status |= pkt_type << E1000_RXD_PKT_TYPE_SHIFT;

    // Leaves before any checksum bit is set, so the guest sees an IPv6 frame as not checked.
    if (isip6 && (mac[RFCTL] & E1000_RFCTL_IPV6_XSUM_DIS)) {
        trace_e1000e_rx_metadata_ipv6_sum_disabled();
        return md;
    }
    // The virtio header can spare the work: a checksum the host has validated, or one that is
    // still to be completed and so belongs to trusted local data, is reported as good below. In
    // all other cases it is computed here.
    if (!net_rx_pkt_has_virt_hdr(pkt)) {
        trace_e1000e_rx_metadata_no_virthdr();
        verify_csum_in_sw(core, pkt, &md.status, istcp, isudp);
        return md;
    }
    const virtio_net_hdr* vhdr = net_rx_pkt_get_vhdr(pkt);
    if (!(vhdr->flags & (VIRTIO_NET_HDR_F_DATA_VALID | VIRTIO_NET_HDR_F_NEEDS_CSUM))) {
        trace_e1000e_rx_metadata_virthdr_no_csum_info();
        verify_csum_in_sw(core, pkt, &md.status, istcp, isudp);
        return md;
    }
    // Only IPv4 has a header checksum, so IPS status is given for it alone.
    if (isip4) {
        if (mac[RXCSUM] & E1000_RXCSUM_IPOFLD) {
            md.status |= E1000_RXD_STAT_IPCS;
        } else {
            trace_e1000e_rx_metadata_l3_cso_disabled();
        }
    }
    if (mac[RXCSUM] & E1000_RXCSUM_TUOFLD) {
        if (istcp) {
            md.status |= E1000_RXD_STAT_TCPCS;
        } else if (isudp) {
            md.status |= E1000_RXD_STAT_TCPCS | E1000_RXD_STAT_UDPCS;
        }
    } else {
        trace_e1000e_rx_metadata_l4_cso_disabled();
    }
    trace_e1000e_rx_metadata_status_flags(md.status);
    return md;
}

/// The bytes that went into each buffer of one descriptor, and the buffer being filled.
struct BufferState {
    // Sixteen bits are enough for the sizes that PSRCTL can give: the largest is 63 * 1024 =
    // 64512.
    uint16_t written[MAX_PS_BUFFERS] = {};
    unsigned cur_idx = 0;
};

/// Bytes `from` to `from + length` of the frame as it is stored: the data, then zero bytes for the CRC.
struct FrameSource {
    std::span<const iovec> iov;
    // The length of the data without the CRC. Positions from here on read as zero.
    size_t size;
};

// Spreads a stretch of the frame over a descriptor's buffers, starting at bs->cur_idx and moving
// on as each fills up. `bs` keeps its place between calls, which lets the caller store the header
// first and then the rest. Whatever is left once the last buffer is full is not stored.
void write_to_rx_buffers(E1000ECore* core, const uint64_t (&addrs)[MAX_PS_BUFFERS], BufferState* bs,
                         const FrameSource& frame, size_t from, size_t length) {
    std::array<uint8_t, 2048> chunk;
    while (length > 0 && bs->cur_idx < MAX_PS_BUFFERS) {
        const unsigned idx = bs->cur_idx;
        const uint32_t room = core->rxbuf_sizes[idx] - bs->written[idx];
        // Steps over full buffers and those of size 0. The second test covers the case where the
        // unsigned subtraction above wrapped around.
        if (room == 0 || core->rxbuf_sizes[idx] < bs->written[idx]) {
            bs->cur_idx++;
            continue;
        }
        const size_t n = std::min({size_t(room), length, chunk.size()});
        size_t copied = 0;
        // The frame's own bytes end at frame.size; the fill below turns the remainder of the
        // chunk, such as the CRC, into zeros instead of leaving old stack contents in it.
        if (from < frame.size) {
            copied = iov_to_buf_full(frame.iov, from, chunk.data(), std::min(n, frame.size - from));
        }
        std::fill(chunk.begin() + copied, chunk.begin() + n, 0);
        const uint64_t addr = addrs[idx] + bs->written[idx];
        trace_e1000e_rx_desc_buff_write(idx, addr, bs->written[idx], chunk.data(), unsigned(n));
        pci_dma_write(core->owner, addr, chunk.data(), n);
        bs->written[idx] = uint16_t(bs->written[idx] + n);
        from += n;
        length -= n;
    }
}

// Builds the write-back form in `desc`, which must have room for rx_desc_len bytes. They are
// cleared first so that fields without a value do not carry leftovers to the guest.
void write_rx_descr(E1000ECore* core, uint8_t* desc, const RxMetadata& md, const BufferState& bs, uint16_t hdr_status) {
    memset(desc, 0, core->rx_desc_len);
    if (rx_use_legacy_descriptor(core)) {
        store_le<uint16_t>(desc + 8, bs.written[0]);
        desc[12] = uint8_t(md.status);
        desc[13] = uint8_t(md.status >> 24);
        store_le<uint16_t>(desc + 14, md.vlan_tag);
        return;
    }
    store_le<uint32_t>(desc, md.mrq);
    // Without a hash result the field carries the IPv4 ID. Where hashing is on but the frame had
    // no hashable protocol, both are 0, so the choice makes no difference.
    if (md.rss || md.mrq) {
        store_le<uint32_t>(desc + 4, md.rss);
    } else {
        store_le<uint16_t>(desc + 4, md.ip_id);
    }
    store_le<uint32_t>(desc + 8, md.status);
    store_le<uint16_t>(desc + 12, bs.written[0]);
    store_le<uint16_t>(desc + 14, md.vlan_tag);
    if (rx_use_ps_descriptor(core)) {
        // The header status comes first, followed by the lengths of buffers 1 to 3 at offsets 18,
        // 20 and 22. The length of buffer 0 is already in the common part at offset 12.
        store_le<uint16_t>(desc + 16, hdr_status);
        for (unsigned i = 1; i < MAX_PS_BUFFERS; i++) {
            store_le<uint16_t>(desc + 16 + 2 * i, bs.written[i]);
        }
        trace_e1000e_rx_desc_ps_write(bs.written[0], bs.written[1], bs.written[2], bs.written[3]);
    }
}

/// Writes the frame into the ring's buffers; false when the ring ran empty first.
bool write_packet_to_guest(E1000ECore* core, NetRxPkt* pkt, const Ring& r, const RssInfo& rss_info) {
    const size_t size = net_rx_pkt_get_total_len(pkt);
    // The CRC takes up buffer space too when the guest wants it stored, so the loop below runs to
    // this length and not to `size`.
    const size_t total_size = size + e1000x_fcs_len(macregs(core));
    const FrameSource frame{net_rx_pkt_get_iovec(pkt), size};
    const std::optional<size_t> split_at = rx_ps_header_length(core, pkt);
    const bool split = split_at.has_value();
    const size_t hdr_len = split_at.value_or(0);
    const uint16_t hdr_status = split && hdr_len ? uint16_t(hdr_len | E1000_RXDPS_HDRSTAT_HDRSP) : 0;
    const bool ps = rx_use_ps_descriptor(core);
    const uint32_t ps_data_room = core->rxbuf_sizes[1] + core->rxbuf_sizes[2] + core->rxbuf_sizes[3];

    size_t desc_offset = 0;
    bool first = true;
    do {
        // Asked anew for each descriptor, as one frame can take several. Descriptors written back
        // before the ring ran out stay with the guest, and the head stays behind them.
        if (ring_empty(core, r)) {
            return false;
        }
        const uint64_t base = ring_head_descr(core, r);
        uint8_t desc[32];
        pci_dma_read(core->owner, base, desc, core->rx_desc_len);
        trace_e1000e_rx_descr(int(r.idx), base, core->rx_desc_len);
        uint64_t addrs[MAX_PS_BUFFERS] = {load_le<uint64_t>(desc), 0, 0, 0};
        if (ps) {
            for (unsigned i = 1; i < MAX_PS_BUFFERS; i++) {
                addrs[i] = load_le<uint64_t>(desc + 8 * i);
            }
            trace_e1000e_rx_desc_ps_read(addrs[0], addrs[1], addrs[2], addrs[3]);
        }

        // What this descriptor can hold: a split frame keeps buffer 0 for its header, in the first one alone.
        size_t capacity = core->rx_desc_buf_size;
        // The space left over behind the header in buffer 0 is not counted. With sizes 256, 4096,
        // 4096 and 0 and a header of 54 bytes, the first descriptor holds 8192 + 54 bytes and a
        // further one 8192.
        if (split) {
            capacity = ps_data_room + (first ? hdr_len : 0);
        }
        size_t part = std::min(total_size - desc_offset, capacity);
        BufferState bs;
        // A null address gets no data, but the descriptor is still used up and the frame moves on
        // by one descriptor's worth, so the guest sees it come back with length 0.
        if (addrs[0] == 0) {
            trace_e1000e_rx_null_descriptor();
            part = std::min(total_size - desc_offset, size_t(core->rx_desc_buf_size));
        } else if (desc_offset < size) {
            // The CRC goes behind the data only where the whole of it fits in this descriptor.
            size_t from = desc_offset;
            // Take a frame of 1022 bytes with 4 of CRC and buffers of 1024. The first descriptor
            // has part 1024, but 1024 is less than 1026, so it stores only the 1022 bytes. The
            // second has part 2, stores nothing and carries EOP.
            const size_t data_len = std::min(part, size - desc_offset);
            size_t left = data_len + (desc_offset + part >= total_size ? total_size - size : 0);
            if (split) {
                if (first) {
                    write_to_rx_buffers(core, addrs, &bs, frame, from, hdr_len);
                    from += hdr_len;
                    left -= std::min(left, hdr_len);
                }
                // Applies to each descriptor of a split frame, so buffer 0 stays empty in those
                // after the first.
                bs.cur_idx = 1;
            }
            write_to_rx_buffers(core, addrs, &bs, frame, from, left);
        }
        // Lets the loop end: a part of 0 would never move desc_offset, and each further descriptor
        // would be used up for nothing.
        if (part == 0 && desc_offset < total_size) {
            part = total_size - desc_offset;  // buffers of size 0: the rest cannot be stored anywhere
        }
        desc_offset += part;
        const bool is_eop = desc_offset >= total_size;
        const RxMetadata md = build_rx_metadata(core, pkt, is_eop, rss_info);
        // This copy goes out first with the done bit clear, since a guest that polls could
        // otherwise see the bit before the lengths beside it.
        RxMetadata not_done = md;
        not_done.status &= ~E1000_RXD_STAT_DD;
        uint8_t wb[32];
        write_rx_descr(core, wb, not_done, bs, hdr_status);
        pci_dma_write(core->owner, base, wb, core->rx_desc_len);
        // The done bit lands last, once the rest of the descriptor is in place.
        if (md.status & E1000_RXD_STAT_DD) {
            // The status lies at a different offset and has a different width in the two formats,
            // matching write_rx_descr: one byte at 12, or a word at 8.
            if (rx_use_legacy_descriptor(core)) {
                const uint8_t status = uint8_t(md.status);
                pci_dma_write(core->owner, base + 12, &status, 1);
            } else {
                const le32 status = md.status;
                pci_dma_write(core->owner, base + 8, &status, sizeof status);
            }
        }
        // The head counts 16-byte units, so this is 1 for the short formats and 2 for the
        // packet-split one.
        ring_advance(core, r, core->rx_desc_len / 16);
        first = false;
    } while (desc_offset < total_size);
    return true;
}

void update_rx_stats(E1000ECore* core, size_t data_size, size_t data_fcs_size) {
    e1000x_update_rx_total_stats(macregs(core), data_size, data_fcs_size);
    switch (net_rx_pkt_get_packet_type(core->rx_pkt.get())) {
    case ETH_PKT_BCAST: e1000x_inc_reg_if_not_full(macregs(core), BPRC); break;
    case ETH_PKT_MCAST: e1000x_inc_reg_if_not_full(macregs(core), MPRC); break;
    default: break;
    }
}

// True only at the moment when the free count equals the threshold, not below it. The shift takes
// the length in bytes straight to units: a ring of 4096 bytes with RDMTS 0 has shift 5, and 4096
// >> 5 = 128 is half of its 256 units.
bool rx_descr_threshold_hit(E1000ECore* core, const Ring& r) {
    return ring_free_descr_num(core, r) == ring_len(core, r) >> core->rxbuf_min_shift;
}

// The total for one descriptor, with unused buffers counting 0. Must run after rxbuf_sizes is
// filled in.
void calc_per_desc_buf_size(E1000ECore* core) {
    core->rx_desc_buf_size = 0;
    for (uint32_t size : core->rxbuf_sizes) {
        core->rx_desc_buf_size += size;
    }
}

void calc_rxdesclen(E1000ECore* core) {
    core->rx_desc_len = rx_use_ps_descriptor(core) ? 32 : 16;
    trace_e1000e_rx_desc_len(core->rx_desc_len);
}

}  // namespace

// ---- Transmit interfaces ----

void e1000e_start_xmit(E1000ECore* core, unsigned ring) {
    const Ring& r = tx_rings[ring];
    E1000ETxContext* tx = &core->tx[ring];
    // This pass takes over whatever was left waiting, so a bottom half that is already scheduled
    // finds nothing to do for the ring. It stays cleared if transmission is off; the TCTL write
    // that turns it on starts the rings itself.
    core->tx_waiting[ring] = false;
    if (!(core->mac[TCTL] & E1000_TCTL_EN)) {
        trace_e1000e_tx_disabled();
        return;
    }
    // Assumes that the pass will empty the ring; taken back below if it stops early.
    uint32_t causes = E1000_ICR_TXQE;
    bool ide = false;
    // A pass ends once it has done enough, and a bottom half goes on; what was written back so far is signalled.
    uint32_t descriptors = 0;
    uint32_t bytes = 0;
    const MemoryMapBudget budget;
    // Emptiness is tested before the limits. A ring whose last descriptor is also the 4096th
    // therefore ends normally, with TXQE and without a bottom half.
    while (!ring_empty(core, r)) {
        if (descriptors == TX_DESCRIPTORS_PER_PASS || bytes >= TX_BYTES_PER_PASS || budget.spent()) {
            causes &= ~uint32_t(E1000_ICR_TXQE);
            core->tx_waiting[ring] = true;
            bh_schedule(core->tx_bh);
            break;
        }
        const uint64_t base = ring_head_descr(core, r);
        e1000_tx_desc desc;
        pci_dma_read(core->owner, base, &desc, sizeof desc);
        descriptors++;
        // In a context descriptor the low bits of this word are not a buffer length, so only the
        // other kinds count towards the byte limit.
        if (tx_kind(desc.lower) != TxKind::context) {
            bytes += desc.lower & 0xffff;
        }
        trace_e1000e_tx_descr(reinterpret_cast<void*>(uintptr_t(uint64_t(desc.buffer_addr))), uint32_t(desc.lower),
                              uint32_t(desc.upper));
        // The descriptor is handled first, then reported as done, and the head moves past it last.
        // `desc` is a copy, so a guest that rewrites the ring meanwhile cannot change the command
        // bits between these steps.
        process_tx_desc(core, tx, &desc, r.idx);
        causes |= txdesc_writeback(core, base, &desc, &ide, r.idx);
        ring_advance(core, r, 1);
    }
    // Nothing to signal when the pass stopped early and no descriptor asked for a write-back.
    if (causes) {
        e1000e_tx_interrupt(core, causes, ide);
    }
}

void e1000e_resume_xmit(E1000ECore* core) {
    for (unsigned ring = 0; ring < E1000E_NUM_QUEUES; ring++) {
        if (core->tx_waiting[ring]) {
            // Cleared before the restart because e1000e_start_xmit sets it again when this pass
            // runs out too. A ring that the guest has disabled in the meantime drops out here,
            // until a write to its tail or to TCTL starts it.
            core->tx_waiting[ring] = false;
            if (core->mac[tarc_of[ring]] & E1000_TARC_ENABLE) {
                e1000e_start_xmit(core, ring);
            }
        }
    }
}

void e1000e_set_tdt(E1000ECore* core, unsigned index, uint32_t val) {
    // The tail is a 16-bit index. It is stored even while the ring is disabled, so a later TCTL
    // write finds the descriptors.
    core->mac[index] = val & 0xffff;
    const unsigned ring = index == TDT ? 0 : 1;
    if (core->mac[tarc_of[ring]] & E1000_TARC_ENABLE) {
        e1000e_start_xmit(core, ring);
    }
}

void e1000e_set_tctl(E1000ECore* core, uint32_t val) {
    // Stored before the rings are started, since e1000e_start_xmit reads the enable bit from here.
    // A write that clears the bit makes both calls return at once.
    core->mac[TCTL] = val;
    for (unsigned ring = 0; ring < E1000E_NUM_QUEUES; ring++) {
        if (core->mac[tarc_of[ring]] & E1000_TARC_ENABLE) {
            e1000e_start_xmit(core, ring);
        }
    }
}

// ---- Receive interfaces ----

void e1000e_start_recv(E1000ECore* core) {
    trace_e1000e_rx_start_recv();
    // max_queue_num is the last index and not a count, hence the inclusive bound: 0 still means
    // one queue.
    for (int i = 0; i <= core->max_queue_num; i++) {
        zova_flush_queued_packets(zova_get_subqueue(core->owner_nic, i));
    }
}

bool e1000e_core_can_receive(E1000ECore* core) {
    // Asking for a single byte means that one free descriptor with a buffer is enough, in either
    // ring. The frame's size and the ring it is steered to are not known yet;
    // e1000e_core_receive_iov tests both again.
    if (!e1000x_rx_ready(core->owner, macregs(core))) {
        return false;
    }
    for (const Ring& r : rx_rings) {
        if (ring_enabled(core, r) && has_rxbufs(core, r, 1)) {
            trace_e1000e_rx_can_recv();
            return true;
        }
    }
    trace_e1000e_rx_can_recv_rings_full();
    return false;
}

// Derives the buffer sizes, descriptor length and threshold from RCTL and then retries waiting
// frames. A write with EN clear keeps the old derived values. PSRCTL and RFCTL are read here, so
// the guest has to set them up before this write.
void e1000e_set_rx_control(E1000ECore* core, uint32_t val) {
    core->mac[RCTL] = val;
    trace_e1000e_rx_set_rctl(val);
    if (!(val & E1000_RCTL_EN)) {
        return;
    }
    // Only the packet-split case fills all four, and the sizes of an earlier setting must not
    // count in the sum.
    std::fill(std::begin(core->rxbuf_sizes), std::end(core->rxbuf_sizes), 0);
    // The first setting that is present wins: packet split, then FLXBUF, then the ordinary size
    // field. PSRCTL counts buffer 0 in units of 128 bytes and the others in units of 1024, so
    // 0x00040402 gives 256, 4096, 4096 and 0.
    if ((val >> E1000_RCTL_DTYP_SHIFT) & 3) {
        const uint32_t psrctl = core->mac[PSRCTL];
        core->rxbuf_sizes[0] = (psrctl & 0x7f) * 128;
        core->rxbuf_sizes[1] = ((psrctl >> 8) & 0x3f) * 1024;
        core->rxbuf_sizes[2] = ((psrctl >> 16) & 0x3f) * 1024;
        core->rxbuf_sizes[3] = ((psrctl >> 24) & 0x3f) * 1024;
    } else if ((val >> E1000_RCTL_FLXBUF_SHIFT) & 0xf) {
        core->rxbuf_sizes[0] = ((val >> E1000_RCTL_FLXBUF_SHIFT) & 0xf) * 1024;
    } else {
        core->rxbuf_sizes[0] = e1000x_rxbufsize(val);
    }
    trace_e1000e_rx_desc_buff_sizes(core->rxbuf_sizes[0], core->rxbuf_sizes[1], core->rxbuf_sizes[2],
                                    core->rxbuf_sizes[3]);
    calc_per_desc_buf_size(core);
    calc_rxdesclen(core);
    // The shift of 5 is 4 for turning bytes into 16-byte units and 1 for the half that RDMTS 0
    // stands for. Values 1 and 2 give a quarter and an eighth.
    core->rxbuf_min_shift = ((val >> E1000_RCTL_RDMTS_SHIFT) & 3) + 5;
    // Comes last because frames delivered from here already use the sizes worked out above.
    e1000e_start_recv(core);
}

void e1000e_set_psrctl(E1000ECore* core, uint32_t val) {
    // The size checks apply only while packet split is selected; a refused write leaves the old
    // value in place. An accepted one takes effect at the next RCTL write with EN set, where the
    // sizes are computed.
    if ((core->mac[RCTL] >> E1000_RCTL_DTYP_SHIFT) & 3) {
        if ((val & 0x7f) == 0) {
            log_guest_error("e1000e: PSRCTL.BSIZE0 cannot be zero");
            return;
        }
        if ((val & 0x3f00) == 0) {
            log_guest_error("e1000e: PSRCTL.BSIZE1 cannot be zero");
            return;
        }
    }
    core->mac[PSRCTL] = val;
}

void e1000e_set_rdt(E1000ECore* core, unsigned index, uint32_t val) {
    core->mac[index] = val & 0xffff;
    trace_e1000e_rx_set_rdt(index == RDT ? 0 : 1, val);
    // New descriptors may make room for frames that were turned away when the ring was full, so
    // they are tried again right away.
    e1000e_start_recv(core);
}

ssize_t e1000e_core_receive(E1000ECore* core, const uint8_t* buf, size_t size) {
    // iovec has no const form, so the cast is needed for the type. The frame is copied on the
    // receive path before a checksum is completed in it.
    const iovec iov{const_cast<uint8_t*>(buf), size};
    return e1000e_core_receive_iov(core, {&iov, 1});
}

// Takes one frame through padding, filters, steering and the ring, then raises the causes. The
// result is -1 while reception is off, 0 when the chosen ring has too little room, and the full
// length given, virtio header included, when the frame is used up, which includes filtered ones.
ssize_t e1000e_core_receive_iov(E1000ECore* core, std::span<const iovec> iov) {
    uint32_t* mac = core->mac;
    trace_e1000e_rx_receive_iov(int(iov.size()));
    if (!e1000x_hw_rx_enabled(macregs(core))) {
        return -1;
    }
    NetRxPkt* pkt = core->rx_pkt.get();
    const size_t total_len = iov_total_length(iov);
    size_t iov_ofs = 0;
    // Completing a checksum that the header asks for writes into the frame, so such a frame is worked on in a copy
    // of our own: the buffer is the sender's, and guest memory mapped only for reading when the frame was looped
    // back from the transmit ring.
    std::vector<uint8_t> own_copy;
    iovec own_iov;
    if (core->has_vnet) {
        // The header must be handed over before its flags are read back from the packet on the
        // next lines.
        net_rx_pkt_set_vhdr_iovec(pkt, iov);
        iov_ofs = sizeof(virtio_net_hdr);
        if (net_rx_pkt_get_vhdr(pkt)->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
            // The copy keeps the virtio header in front, so iov_ofs is right for it too. The
            // vector is declared outside this block because the packet refers to its bytes until
            // the function returns.
            own_copy.resize(total_len);
            iov_to_buf_full(iov, 0, own_copy.data(), total_len);
            own_iov = {own_copy.data(), own_copy.size()};
            iov = {&own_iov, 1};
        }
    }
    // Input shorter than the virtio header counts as an empty frame; a plain subtraction would
    // wrap to a huge size.
    size_t size = total_len > iov_ofs ? total_len - iov_ofs : 0;

    uint8_t min_buf[MIN_FRAME];
    iovec min_iov;
    uint8_t header[FILTER_HEADER];
    const uint8_t* filter_buf = nullptr;
    if (size < MIN_FRAME) {
        // Short frames are padded with zeros and counted as runts.
        iov_to_buf_full(iov, iov_ofs, min_buf, size);
        // A frame of 42 bytes gets 18 zeros. The pad also clears the buffer for an empty frame, so
        // the filters below read no undefined bytes.
        memset(min_buf + size, 0, MIN_FRAME - size);
        e1000x_inc_reg_if_not_full(macregs(core), RUC);
        min_iov = {min_buf, MIN_FRAME};
        iov = {&min_iov, 1};
        size = MIN_FRAME;
        // The padded copy starts with the frame itself and has no virtio header in front.
        iov_ofs = 0;
        filter_buf = min_buf;
    } else if (iov[0].iov_len >= iov_ofs + FILTER_HEADER) {
        // The usual case reads the header in place. Only if the first fragment is too short for it
        // are the bytes gathered from several.
        filter_buf = static_cast<const uint8_t*>(iov[0].iov_base) + iov_ofs;
    } else {
        iov_to_buf_full(iov, iov_ofs, header, FILTER_HEADER);
        filter_buf = header;
    }

    if (e1000x_is_oversized(macregs(core), size)) {
        // A dropped frame is reported as taken in full, so that the sender does not offer it
        // again.
        return ssize_t(total_len);
    }
    set_packet_type(pkt, filter_buf);
    if (!receive_filter(core, filter_buf)) {
        trace_e1000e_rx_flt_dropped();
        return ssize_t(total_len);
    }

    // Stripping happens here when VLAN handling is on, so a tagged frame may be 4 bytes shorter
    // from now on. Later lengths come from the packet and not from `size`.
    net_rx_pkt_attach_iovec_ex(pkt, iov, uint16_t(iov_ofs), e1000x_vlan_enabled(macregs(core)), uint16_t(mac[VET]));
    const RssInfo rss_info = rss_parse_packet(core, pkt);
    trace_e1000e_rx_rss_dispatched_to_queue(rss_info.hash, int(rss_info.queue));
    const Ring& r = rx_rings[rss_info.queue];

    const size_t total_size = net_rx_pkt_get_total_len(pkt) + e1000x_fcs_len(macregs(core));
    uint32_t causes = 0;
    ssize_t retval = 0;
    if (has_rxbufs(core, r, total_size)) {
        const virtio_net_hdr* vhdr = net_rx_pkt_get_vhdr(pkt);
        if (net_rx_pkt_has_virt_hdr(pkt) && (vhdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
            // The sender left this checksum unfinished, and the guest must find a complete one in
            // its buffers. It has to happen before the frame is written out.
            net_rx_pkt_fix_l4_csum(pkt);
        }
        // The frame counts as taken even if the ring ran out midway; only the statistics are left
        // alone in that case.
        if (write_packet_to_guest(core, pkt, r, rss_info)) {
            update_rx_stats(core, net_rx_pkt_get_total_len(pkt), total_size);
        }
        retval = ssize_t(total_len);
        // Small frames get a cause of their own. The comparison is strict, so RSRPD at 0 turns
        // this off.
        if (total_size < mac[RSRPD]) {
            causes |= E1000_ICR_SRPD;
        }
        if (!(mac[RFCTL] & E1000_RFCTL_ACK_DIS) && is_tcp_ack(core, pkt)) {
            causes |= E1000_ICR_ACK;
        }
        if (msix_on(core)) {
            causes |= E1000_ICR_RXQ0 << rss_info.queue;
        } else {
            causes |= E1000_ICR_RXT0;
            // Tested after the frame was written, so the count includes the descriptors it used.
            // This cause is raised only without MSI-X.
            if (rx_descr_threshold_hit(core, r)) {
                causes |= E1000_ICR_RXDMT0;
            }
        }
        trace_e1000e_rx_written_to_guest(causes);
    } else {
        // The result stays 0 here, which tells the caller that the frame was not taken, while the
        // guest learns of the overrun by the cause.
        causes |= E1000_ICR_RXO;
        trace_e1000e_rx_not_written_to_guest(causes);
    }
    e1000e_rx_interrupt(core, causes);
    return retval;
}

}  // namespace zova
